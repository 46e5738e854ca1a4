// The pad binding tables (which controller inputs press which pad button)
// and their file, input.ini.
#include <SDL.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "config/setup_paths.h"
#include "host/input.h"
#include "host/services/input_ini_file.h"
#include "platform/file_write.h"

namespace {

// Turns text names of controller inputs into PadSource values and keeps them in one global table
// and in further tables by GUID. Loading restores the defaults of kRows first, then lets the
// sections of input.ini replace the sources of single rows, so what the file leaves out keeps its
// default. A GUID table begins as a copy of the global one, which makes the order of sections in
// the file count. Source lists, from the defaults and the file alike, go through
// input_parse_source_list and input_parse_source. The tables and the deadzone are shared state
// that the accessors hand out by reference.
struct RowDef {
    const char* name;
    uint16_t mask;
    uint16_t alias;
    const char* source;
};

// The order fixes the row order of every table, and there must be kPadRows entries: a missing one
// would have a null name, which the row lookups compare. The ls_ rows have no mask of their own
// but carry the matching d-pad bit as alias, so ls_up has up's 0x0010; the rs_ rows have neither.
constexpr RowDef kRows[kPadRows] = {
    {"up", 0x0010, 0, "dpup"},
    {"down", 0x0040, 0, "dpdown"},
    {"left", 0x0080, 0, "dpleft"},
    {"right", 0x0020, 0, "dpright"},
    {"cross", 0x4000, 0, "a"},
    {"circle", 0x2000, 0, "b"},
    {"square", 0x8000, 0, "x"},
    {"triangle", 0x1000, 0, "y"},
    {"l1", 0x0400, 0, "leftshoulder"},
    {"r1", 0x0800, 0, "rightshoulder"},
    {"l2", 0x0100, 0, "lefttrigger"},
    {"r2", 0x0200, 0, "righttrigger"},
    {"l3", 0x0002, 0, "leftstick"},
    {"r3", 0x0004, 0, "rightstick"},
    {"start", 0x0008, 0, "start"},
    {"select", 0x0001, 0, "back"},
    {"ls_up", 0, 0x0010, "lefty-"},
    {"ls_down", 0, 0x0040, "lefty+"},
    {"ls_left", 0, 0x0080, "leftx-"},
    {"ls_right", 0, 0x0020, "leftx+"},
    {"rs_up", 0, 0, "righty-"},
    {"rs_down", 0, 0, "righty+"},
    {"rs_left", 0, 0, "rightx-"},
    {"rs_right", 0, 0, "rightx+"},
};

PadBindingTable make_table() {
    PadBindingTable t;
    input_button_table_init(t);
    return t;
}

// Starts with names and masks but no sources; those arrive with input_reset_bindings. The names
// must be there by then, since rows are found by name.
PadBindingTable g_global = make_table();
std::unordered_map<std::string, PadBindingTable> g_guid_tables;
// About a tenth of 32767, the largest value the file reader accepts.
int32_t g_deadzone = 3277;

struct NamedSource {
    const char* name;
    int32_t index;
};

// Several spellings share an index. The numbers must agree with SDL_GameControllerButton, because
// the fallback in input_parse_source stores SDL's own value in the same field.
constexpr NamedSource kButtons[] = {
    {"a", 0},          {"b", 1},           {"x", 2},         {"y", 3},          {"back", 4},
    {"view", 4},       {"select", 4},      {"guide", 5},     {"start", 6},      {"menu", 6},
    {"leftstick", 7},  {"rightstick", 8},  {"leftshoulder", 9}, {"lb", 9},      {"l1", 9},
    {"rightshoulder", 10}, {"rb", 10},     {"r1", 10},       {"dpup", 11},      {"dpadup", 11},
    {"dpdown", 12},    {"dpaddown", 12},   {"dpleft", 13},   {"dpadleft", 13},  {"dpright", 14},
    {"dpadright", 14},
};
// Kept apart from the sticks because a trigger needs no sign in the file, while a stick axis does.
// Both use SDL's axis numbers.
constexpr NamedSource kTriggers[] = {{"lefttrigger", 4}, {"lt", 4}, {"l2", 4},
                                     {"righttrigger", 5}, {"rt", 5}, {"r2", 5}};
constexpr NamedSource kSticks[] = {{"leftx", 0}, {"lefty", 1}, {"rightx", 2}, {"righty", 3}};
// These names already contain their direction, so the kind is fixed here: right and down are the
// positive side (2), left and up the negative (3).
constexpr struct {
    const char* name;
    PadSource source;
} kAliases[] = {
    {"lsright", {2, 0}}, {"lsleft", {3, 0}}, {"lsdown", {2, 1}}, {"lsup", {3, 1}},
    {"rsright", {2, 2}}, {"rsleft", {3, 2}}, {"rsdown", {2, 3}}, {"rsup", {3, 3}},
};

template <size_t N>
const NamedSource* find_named(const NamedSource (&table)[N], const std::string& name) {
    for (const NamedSource& n : table)
        if (name == n.name) return &n;
    return nullptr;
}

// The comparison is exact, case included. Null for an unknown name lets callers pass over rows
// they do not know.
PadButtonEntry* find_row(PadBindingTable& t, const std::string& name) {
    for (PadButtonEntry& r : t.rows)
        if (name == r.name) return &r;
    return nullptr;
}

const PadButtonEntry* find_row_const(const PadBindingTable& t, const char* name) {
    for (const PadButtonEntry& r : t.rows)
        if (std::strcmp(r.name, name) == 0) return &r;
    return nullptr;
}

}  // namespace

// ---- string helpers -------------------------------------------------------------

std::string input_str_trim(const std::string& s) {
    // The bounds close in from both ends and meet on a blank string, which gives an empty result.
    // The casts are needed because isspace is undefined for negative char values.
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

std::string input_str_lower(std::string&& s) {
    std::string r = std::move(s);
    // A moved-from string has unspecified content, so the source is emptied explicitly.
    s.clear();
    for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// The end is trimmed first, so n is final when the rest moves down. For "  ab " n falls to 4 and b
// is 2, and three bytes move: the two letters and the terminator. The regions overlap, hence
// memmove.
void input_str_trim_c(char* buffer) {
    if (!buffer) return;
    size_t n = std::strlen(buffer);
    while (n > 0 && std::isspace(static_cast<unsigned char>(buffer[n - 1]))) buffer[--n] = '\0';
    size_t b = 0;
    while (buffer[b] && std::isspace(static_cast<unsigned char>(buffer[b]))) ++b;
    if (b) std::memmove(buffer, buffer + b, n - b + 1);
}

bool input_parse_bool(const std::string& text, bool current) {
    const std::string v = input_str_lower(input_str_trim(text));
    if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
    if (v == "0" || v == "false" || v == "no" || v == "off") return false;
    // Text that is neither form leaves the setting as it was.
    return current;
}

// ---- tables -----------------------------------------------------------------------

PadBindingTable& input_global_table() { return g_global; }
// Loading clears this map, so a reference to one of its tables must not be kept across
// input_load_ini_file.
std::unordered_map<std::string, PadBindingTable>& input_guid_tables() { return g_guid_tables; }
int32_t& input_global_deadzone() { return g_deadzone; }

void input_button_table_init(PadBindingTable& table) {
    for (int i = 0; i < kPadRows; ++i) {
        PadButtonEntry& r = table.rows[i];
        r.mask = kRows[i].mask;
        r.name = kRows[i].name;
        r.sources.clear();
        r.stick_dpad_alias = kRows[i].alias;
    }
}

// Touches the global table only; the tables by GUID keep what they have.
void input_reset_bindings() {
    for (PadButtonEntry& r : g_global.rows) r.sources.clear();
    for (const RowDef& d : kRows) input_set_binding(g_global, d.name, d.source);
}

// Replaces the row's sources rather than adding to them. Text with no usable token leaves the row
// empty, and an unknown row name is ignored.
void input_set_binding(PadBindingTable& table, const char* row, const std::string& text) {
    if (PadButtonEntry* r = find_row(table, row)) r->sources = input_parse_source_list(text);
}

// Writes to out only when it returns true. The lookups run from the local tables to SDL's names,
// and the first hit wins.
bool input_parse_source(const std::string& token, PadSource* out) {
    std::string t = input_str_lower(input_str_trim(token));
    if (t.empty() || t == "none" || t == "disabled") return false;
    int sign = 0;
    if (t.size() >= 2 && (t.back() == '+' || t.back() == '-')) {
        const unsigned char before = static_cast<unsigned char>(t[t.size() - 2]);
        // A sign counts only after a name character: "lefty-" becomes "lefty" with sign -1, which
        // ends as kind 3 on axis 1.
        if (std::isalnum(before) || before == '_') {
            sign = t.back() == '+' ? 1 : -1;
            t.pop_back();
        }
    }
    // A sign has no meaning for a button and is dropped, so "a+" is the same as "a".
    if (const NamedSource* n = find_named(kButtons, t)) {
        *out = {1, n->index};
        return true;
    }
    // Without a sign a trigger is taken as positive: "lt" gives kind 2 on axis 4.
    if (const NamedSource* n = find_named(kTriggers, t)) {
        *out = {sign == -1 ? 3 : 2, n->index};
        return true;
    }
    if (const NamedSource* n = find_named(kSticks, t)) {
        // A bare stick axis has no direction and is refused here. Going on would reach SDL's axis
        // lookup, which knows "leftx" and would make it the positive side.
        if (sign == 0) return false;
        *out = {sign > 0 ? 2 : 3, n->index};
        return true;
    }
    for (const auto& a : kAliases)
        if (t == a.name) {
            *out = a.source;
            return true;
        }
    // Names the tables lack may still be known to SDL, whose numbering the tables share.
    const SDL_GameControllerButton b = SDL_GameControllerGetButtonFromString(t.c_str());
    if (b != SDL_CONTROLLER_BUTTON_INVALID) {
        *out = {1, static_cast<int32_t>(b)};
        return true;
    }
    const SDL_GameControllerAxis a = SDL_GameControllerGetAxisFromString(t.c_str());
    if (a != SDL_CONTROLLER_AXIS_INVALID) {
        *out = {sign == -1 ? 3 : 2, static_cast<int32_t>(a)};
        return true;
    }
    return false;
}

// Tokens that do not parse are skipped without spoiling the rest: "a, none, lefty-" gives {1, 0}
// and {3, 1}. Order and duplicates are kept.
std::vector<PadSource> input_parse_source_list(const std::string& text) {
    std::vector<PadSource> out;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        PadSource s{};
        if (input_parse_source(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start), &s))
            out.push_back(s);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

bool input_stick_is_default_axes(const PadBindingTable& table, const char* up, const char* down, const char* left,
                                 const char* right, int x_axis, int y_axis) {
    // A second source on a row, or a missing row, already makes the stick non-default. With axes 0
    // and 1 the ls_ rows of kRows pass, as "lefty-" parses to {3, 1} for up.
    auto single = [&](const char* name, PadSource want) {
        const PadButtonEntry* r = find_row_const(table, name);
        return r && r->sources.size() == 1 && r->sources[0] == want;
    };
    return single(up, {3, y_axis}) && single(down, {2, y_axis}) && single(left, {3, x_axis}) &&
           single(right, {2, x_axis});
}

// ---- input.ini ----------------------------------------------------------------------

// The one writer's text for the default tables.
std::string input_default_ini_text() { return input_ini_default_text(); }

void input_load_ini_file(const std::string& path) {
    input_reset_bindings();
    g_guid_tables.clear();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        // The defaults are already in force in memory, so the result of the write is ignored and a
        // failure does not change this run's bindings.
        const std::string text = input_default_ini_text();
        (void)platform_replace_file(path, text.data(), text.size());
        return;
    }
    std::string text;
    if (!input_ini_read_text(path, &text)) return;
    // Only noted during the scan and applied after it, so the key works wherever it stands in the
    // file.
    bool enabled = true;
    // Points into g_guid_tables while a pad's section is read. It stays valid when further pads
    // are added, because unordered_map does not move its elements on a rehash.
    PadBindingTable* device_table = nullptr;
    input_ini_scan(
        text,
        [&](const std::string& section) {
            device_table = nullptr;
            if (section.size() > 8 && section.compare(0, 8, "mapping.") == 0) {
                // A new pad's table starts as the global one stands here.
                const std::string guid = section.substr(8);
                auto it = g_guid_tables.find(guid);
                // A [mapping] section further down no longer reaches this copy. A section repeated
                // for the same GUID goes on with the table it already has.
                if (it == g_guid_tables.end()) it = g_guid_tables.emplace(guid, g_global).first;
                device_table = &it->second;
            }
        },
        [&](const std::string& section, const std::string& key, const std::string& value) {
            if (section == "controller") {
                if (key == "enabled") {
                    enabled = input_parse_bool(value, enabled);
                } else if (key == "deadzone") {
                    long v = std::strtol(value.c_str(), nullptr, 10);
                    // Clamped to 0..32767: "-5" becomes 0 and "40000" becomes 32767. Text without
                    // a leading number also gives 0, from strtol.
                    g_deadzone = static_cast<int32_t>(v < 0 ? 0 : (v > 32767 ? 32767 : v));
                }
            } else if (section == "mapping") {
                if (PadButtonEntry* r = find_row(g_global, key)) r->sources = input_parse_source_list(value);
            } else if (device_table) {
                if (PadButtonEntry* r = find_row(*device_table, key)) r->sources = input_parse_source_list(value);
            }
        });
    if (!enabled) {
        // Only the sources go; names, masks and aliases stay, so a later load can fill the rows
        // again.
        for (PadButtonEntry& r : g_global.rows) r.sources.clear();
        for (auto& kv : g_guid_tables)
            for (PadButtonEntry& r : kv.second.rows) r.sources.clear();
    }
}

// input.ini is read afresh on each call, while the key bindings are loaded only if the resolved
// path differs from the one already loaded.
void input_load_ini(const char* program_path) {
    input_load_ini_file(setup_exe_path(program_path, "input.ini").string());
    // Bindings the launcher of this process loaded (and changed) from the
    // same file are the ones in force: a change whose write failed still
    // counts for this run.
    const std::string keys = keybind_resolve_path(program_path);
    if (keybind_loaded_path() != keys) keybind_init(program_path);
}
