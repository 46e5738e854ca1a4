/*
 * Holds one global pad mapping and a fixed table of per-GUID profiles in memory, and keeps an ini
 * file in step with them. input_ini_load sets defaults, lets input_ini_scan feed the file's lines
 * into the tables, repairs D-pad clashes and may write the file back. Functions that go through
 * ready load first and then look up or create a slot; the changing ones end in rewrite, which
 * builds the file anew from the tables and carries over foreign sections. pad_profile_find and
 * pad_profile_obtain do not load, so they see just what the tables already hold.
 */
#include "host/services/input_ini_file.h"

#include <SDL.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "platform/file_read.h"
#include "platform/file_write.h"
#include "platform/tell_once.h"

namespace {

constexpr uint64_t kMaxIniBytes = 1u << 20;

// Indexed in step with kDefaults and PadMapping::source, so the three must keep one order. The
// D-pad has to stay in the first four places, because pad_mapping_repair_dpad walks indices 0 to
// 3.
const char* const kKeys[kPadInputs] = {
    "up",    "down",    "left",    "right",    "triangle", "circle",  "cross",   "square",
    "l1",    "l2",      "r1",      "r2",       "l3",       "r3",      "start",   "select",
    "ls_up", "ls_down", "ls_left", "ls_right", "rs_up",    "rs_down", "rs_left", "rs_right",
};
const char* const kDefaults[kPadInputs] = {
    "dpup",         "dpdown",       "dpleft",    "dpright",    "y",      "b",      "a",       "x",
    "leftshoulder", "lefttrigger",  "rightshoulder", "righttrigger", "leftstick", "rightstick", "start", "back",
    "lefty-",       "lefty+",       "leftx-",    "leftx+",     "righty-", "righty+", "rightx-", "rightx+",
};

PadMapping g_global;
PadProfile g_profiles[kPadProfiles];
std::string g_path;
// True once the tables reflect g_path, even if that file was missing or refused; input_ini_load
// then returns early for the same path.
bool g_loaded = false;

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Cuts src to size - 1 characters and always terminates dst, so table fields stay valid C strings.
void copy(char* dst, size_t size, const std::string& src) { std::snprintf(dst, size, "%s", src.c_str()); }

void set_defaults(PadMapping* m) {
    for (int i = 0; i < kPadInputs; ++i) copy(m->source[i], sizeof m->source[i], kDefaults[i]);
}

// GUIDs are SDL's hex texts; anything else in their place (a header or key
// written by hand with blanks, brackets or '=') names no pad.
bool good_guid(const std::string& g) {
    // 39 characters plus the terminator fill PadProfile::guid exactly; a longer text would be cut
    // and never match in a later lookup.
    if (g.empty() || g.size() > 39) return false;
    return std::all_of(g.begin(), g.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Names are written on one line after "guid = ": control characters, and
// the comment signs the reader would cut at, become blanks.
std::string clean_name(const char* name) {
    std::string s = name ? name : "";
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == ';' || c == '#') c = ' ';
    return trim(s);
}

int input_of(const std::string& key) {
    for (int i = 0; i < kPadInputs; ++i)
        if (key == kKeys[i]) return i;
    return -1;
}

// Only the first listed source is kept in these tables.
void assign(PadMapping* m, const std::string& key, const std::string& value) {
    // A key that names no input is dropped here, and the next rewrite does not bring its line
    // back.
    const int i = input_of(key);
    if (i < 0) return;
    // "A, b" gives "a". Without a comma, find returns npos and substr takes the whole value.
    std::string v = lower(trim(value.substr(0, value.find(','))));
    if (v.size() > 47) v.resize(47);
    // An empty source is the table's form of unbound; write_text turns it back into "none".
    if (v == "none" || v == "disabled") v.clear();
    copy(m->source[i], sizeof m->source[i], v);
}

// Loads the tables even when the GUID is null or empty, so callers that ignore the result can
// still use the global mapping afterwards.
bool ready(const char* guid) {
    input_ini_load(g_path.empty() ? "input.ini" : g_path.c_str());
    return guid && guid[0];
}

// The result of the write is dropped: if it fails, the change still holds in memory for this run.
void rewrite() { input_ini_write(g_path.empty() ? "input.ini" : g_path.c_str()); }

}  // namespace

void input_ini_scan(const std::string& text, const std::function<void(const std::string&)>& header,
                    const std::function<void(const std::string&, const std::string&, const std::string&)>& setting) {
    std::istringstream in(text);
    std::string line, section;
    while (std::getline(in, line)) {
        // Comments are cut before trimming, so "[mapping] ; note" still ends with ']' and counts
        // as a header.
        const size_t cut = line.find_first_of(";#");
        if (cut != std::string::npos) line.resize(cut);
        line = trim(line);
        if (line.empty()) continue;
        // A lone "[" fails the second test, so the line has at least two characters and size() - 2
        // cannot wrap.
        if (line.front() == '[' && line.back() == ']') {
            section = lower(trim(line.substr(1, line.size() - 2)));
            if (header) header(section);
            continue;
        }
        // The first '=' splits the line, so a value may contain more of them. A line without one
        // is skipped and leaves the current section as it was.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        if (setting) setting(section, lower(trim(line.substr(0, eq))), trim(line.substr(eq + 1)));
    }
}

bool input_ini_read_text(const std::string& path, std::string* text, bool* refused) {
    std::string error;
    if (refused) *refused = false;
    if (platform_read_text_file(path, kMaxIniBytes, text, &error)) return true;
    // Callers use the text after a failure too, so it must be empty and not partly filled.
    text->clear();
    // A missing file is an ordinary first run: no message, and refused stays false, which lets
    // input_ini_load create it.
    if (platform_not_regular_reason(path) == "does not exist") return false;
    if (refused) *refused = true;
    platform_tell_once(error + "; the default pad mapping is used and the file is left as it is");
    return false;
}

const char* pad_input_key(int input) { return input >= 0 && input < kPadInputs ? kKeys[input] : nullptr; }
const char* pad_default_source(int input) { return input >= 0 && input < kPadInputs ? kDefaults[input] : ""; }
const PadMapping& pad_global_mapping() { return g_global; }

// Resets a direction whose source is another direction's default while that other direction still
// uses it. With up = dpdown and down = dpdown, up goes back to dpup. A deliberate swap, up =
// dpdown and down = dpup, is kept, since neither source is then held by its default owner.
bool pad_mapping_repair_dpad(PadMapping* m) {
    bool repaired = false;
    for (int d = 0; d < 4; ++d) {
        const char* src = m->source[d];
        if (!src[0] || std::strcmp(src, kDefaults[d]) == 0) continue;
        for (int i = 0; i < 4; ++i) {
            if (i == d || std::strcmp(src, kDefaults[i]) != 0 || std::strcmp(m->source[i], kDefaults[i]) != 0)
                continue;
            copy(m->source[d], sizeof m->source[d], kDefaults[d]);
            repaired = true;
            break;
        }
    }
    return repaired;
}

void input_ini_load(const char* path) {
    // Copied before g_path is assigned, because ready passes a pointer into g_path itself.
    const std::string p = path && *path ? path : "input.ini";
    if (g_loaded && p == g_path) return;
    g_path = p;
    // Defaults go in before the scan, so an input the file does not mention keeps its default
    // source.
    set_defaults(&g_global);
    for (PadProfile& pr : g_profiles) pr = PadProfile{};
    std::string text;
    bool refused = false;
    const bool exists = input_ini_read_text(p, &text, &refused);
    if (exists) {
        PadProfile* current = nullptr;
        input_ini_scan(
            text,
            [&](const std::string& section) {
                // Cleared at each header so that lines under a refused GUID, or under one that
                // found no free slot, are not added to the previous profile.
                current = nullptr;
                // "mapping." is 8 characters long, so at least one character must follow it. The
                // scanner has lower-cased the section, so GUIDs from the file are stored in lower
                // case.
                if (section.size() > 8 && section.compare(0, 8, "mapping.") == 0)
                    current = pad_profile_obtain(section.substr(8).c_str());
            },
            [&](const std::string& section, const std::string& key, const std::string& value) {
                if (section == "mapping") {
                    assign(&g_global, key, value);
                } else if (section.compare(0, 8, "mapping.") == 0) {
                    if (!current) return;
                    // Text that is not a number reads as 0, and 250 becomes 100.
                    if (key == "deadzone") current->deadzone = std::clamp(std::atoi(value.c_str()), 0, 100);
                    else if (key == "name_custom") current->name_custom = std::atoi(value.c_str()) != 0;
                    else if (key == "name") {
                        // A name from [gamepads] wins: it overwrites whatever is there, while this
                        // key just fills an empty name.
                        if (!current->name[0]) copy(current->name, sizeof current->name, value);
                    } else assign(&current->mapping, key, value);
                } else if (section == "gamepads") {
                    // Listing a pad here is enough to create its profile. The new slot copies the
                    // global mapping as read so far, so a [mapping] section further down does not
                    // change it.
                    if (PadProfile* pr = pad_profile_obtain(key.c_str())) copy(pr->name, sizeof pr->name, value);
                }
            });
    }
    bool repaired = pad_mapping_repair_dpad(&g_global);
    for (PadProfile& pr : g_profiles)
        if (pr.in_use) repaired |= pad_mapping_repair_dpad(&pr.mapping);
    g_loaded = true;
    // Looks at the raw text, since the tables cannot tell a default stick source from one that the
    // file spelled out.
    bool has_sticks = false;
    std::istringstream in(text);
    for (std::string line; !has_sticks && std::getline(in, line);) {
        const size_t b = line.find_first_not_of(" \t");
        has_sticks = b != std::string::npos && (line.compare(b, 3, "ls_") == 0 || line.compare(b, 3, "rs_") == 0);
    }
    // A file that is there but cannot be read is the player's: loading
    // never writes over it (a change of a binding does).
    if (refused || (exists && !repaired && has_sticks)) return;
    input_ini_write(p.c_str());
}

void input_ini_reload(const char* path) {
    // Dropping the flag forces a fresh read even for the same path; table contents that were not
    // written are lost.
    g_loaded = false;
    input_ini_load(path ? path : "input.ini");
}

namespace {

// Builds the file from the tables plus the lines of existing that lie outside the mapping and
// gamepads sections. Comments inside those own sections are not carried over, and blank lines are
// dropped everywhere.
std::string write_text(const std::string& existing) {
    std::vector<std::string> kept;
    bool own = false;
    std::istringstream in(existing);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t b = line.find_first_not_of(" \t");
        if (b != std::string::npos && line[b] == '[') {
            const size_t close = line.find(']', b);
            const std::string name = lower(line.substr(b + 1, close == std::string::npos ? std::string::npos
                                                                                         : close - b - 1));
            // Decided at the header line itself, so an own header is dropped together with its
            // lines and not duplicated by the fresh one below. Lines before the first header count
            // as foreign and are kept.
            own = name == "mapping" || name == "gamepads" || name.compare(0, 8, "mapping.") == 0;
        }
        if (!own && !line.empty()) kept.push_back(line);
    }
    std::string t;
    char buf[128];
    // The introduction and [controller] are written just when nothing was kept. On the next write
    // they are foreign lines themselves and come through the other branch, so they do not pile up.
    if (kept.empty()) {
        t += "; Kelvane input mapping. PSX buttons are active when any listed\n";
        t += "; source is pressed. Per-device overrides live in [mapping.<guid>].\n";
        t += "; [gamepads] lists previously used pads (guid = display name).\n\n";
        t += "[controller]\nenabled = true\ndevice = 0\ndeadzone = 3277\n\n";
    } else {
        for (const std::string& l : kept) t += l + "\n";
    }
    bool named = false;
    for (const PadProfile& pr : g_profiles) named |= pr.in_use && pr.name[0];
    if (named) {
        t += "[gamepads]\n";
        for (const PadProfile& pr : g_profiles)
            if (pr.in_use && pr.name[0]) t += std::string(pr.guid) + " = " + clean_name(pr.name) + "\n";
        t += "\n";
    }
    auto mapping_lines = [&](const PadMapping& m) {
        for (int i = 0; i < kPadInputs; ++i) {
            // A source has at most 47 characters, so the line fits buf. Keys are padded to 9, as
            // in "up        = dpup".
            std::snprintf(buf, sizeof buf, "%-9s = %s\n", kKeys[i], m.source[i][0] ? m.source[i] : "none");
            t += buf;
        }
    };
    t += "[mapping]\n";
    mapping_lines(g_global);
    t += "\n";
    for (const PadProfile& pr : g_profiles) {
        if (!pr.in_use) continue;
        t += "[mapping." + std::string(pr.guid) + "]\n";
        std::snprintf(buf, sizeof buf, "%-9s = %d\n%-9s = %d\n", "deadzone", std::clamp(pr.deadzone, 0, 100),
                      "name_custom", pr.name_custom ? 1 : 0);
        t += buf;
        mapping_lines(pr.mapping);
        t += "\n";
    }
    return t;
}

}  // namespace

// Needs the tables loaded first, as it does not load them itself. The old text is read again at
// each write so that edits made meanwhile to foreign sections survive; if it cannot be read, the
// text is built as for a new file.
bool input_ini_write(const char* path) {
    if (!path) return false;
    std::string existing;
    input_ini_read_text(path, &existing);
    const std::string t = write_text(existing);
    return platform_replace_file(path, t.data(), t.size());
}

std::string input_ini_default_text() {
    // write_text reads the globals, so the live tables are set aside, replaced by defaults for one
    // call and then put back. g_path, g_loaded and the file are not touched.
    const PadMapping saved = g_global;
    PadProfile saved_profiles[kPadProfiles];
    std::copy(std::begin(g_profiles), std::end(g_profiles), saved_profiles);
    set_defaults(&g_global);
    for (PadProfile& pr : g_profiles) pr = PadProfile{};
    const std::string t = write_text(std::string());
    g_global = saved;
    std::copy(std::begin(saved_profiles), std::end(saved_profiles), g_profiles);
    return t;
}

// The pointer leads into g_profiles and is not the caller's to free. Forgetting the profile or
// loading again clears the slot in place, so it should not be kept across those calls.
PadProfile* pad_profile_find(const char* guid) {
    if (!guid || !guid[0]) return nullptr;
    for (PadProfile& pr : g_profiles)
        if (pr.in_use && std::strcmp(pr.guid, guid) == 0) return &pr;
    return nullptr;
}

// Returns the existing profile or sets up the first free slot; null means a malformed GUID or a
// full table. Creating a slot does not write the file, which is left to the caller.
PadProfile* pad_profile_obtain(const char* guid) {
    if (!guid || !good_guid(guid)) return nullptr;
    if (PadProfile* pr = pad_profile_find(guid)) return pr;
    for (PadProfile& pr : g_profiles) {
        if (pr.in_use) continue;
        pr = PadProfile{};
        pr.in_use = 1;
        pr.deadzone = 10;
        copy(pr.guid, sizeof pr.guid, guid);
        // Defaults first, then the global sources that are not empty: an input unbound globally
        // starts with its default here, so global cross = none still gives the new profile "a".
        set_defaults(&pr.mapping);
        for (int i = 0; i < kPadInputs; ++i)
            if (g_global.source[i][0]) copy(pr.mapping.source[i], sizeof pr.mapping.source[i], g_global.source[i]);
        return &pr;
    }
    return nullptr;
}

int pad_profile_count() {
    input_ini_load(g_path.empty() ? "input.ini" : g_path.c_str());
    int n = 0;
    for (const PadProfile& pr : g_profiles) n += pr.in_use ? 1 : 0;
    return n;
}

bool pad_profile_at(int n, char* guid, size_t guid_size, char* name, size_t name_size) {
    input_ini_load(g_path.empty() ? "input.ini" : g_path.c_str());
    for (const PadProfile& pr : g_profiles) {
        // n counts down over used slots only, as the first test short-circuits. With slots 0 and 2
        // in use, n = 1 finds slot 2; a negative or too large n finds none.
        if (!pr.in_use || n-- != 0) continue;
        if (guid && guid_size) std::snprintf(guid, guid_size, "%s", pr.guid);
        if (name && name_size) {
            const size_t len = std::strlen(pr.guid);
            if (pr.name[0] && std::strcmp(pr.name, "Gamepad") != 0) std::snprintf(name, name_size, "%s", pr.name);
            else if (len >= 8) std::snprintf(name, name_size, "Controller \xE2\x80\xA6%s", pr.guid + len - 8);
            else std::snprintf(name, name_size, "Controller");
        }
        return true;
    }
    return false;
}

void pad_profile_name(const char* guid, char* out, size_t size) {
    if (!out || !size) return;
    out[0] = '\0';
    // The result can be ignored, because pad_profile_find handles a null or empty GUID and out is
    // already an empty string.
    ready(guid);
    if (const PadProfile* pr = pad_profile_find(guid)) std::snprintf(out, size, "%s", pr->name);
}

bool pad_profile_custom_named(const char* guid) {
    if (!ready(guid)) return false;
    const PadProfile* pr = pad_profile_find(guid);
    return pr && pr->name_custom;
}

int pad_profile_deadzone(const char* guid) {
    // 10 is also what pad_profile_obtain gives a new profile, so unknown and fresh pads report the
    // same value.
    if (!ready(guid)) return 10;
    const PadProfile* pr = pad_profile_find(guid);
    return pr ? std::clamp(pr->deadzone, 0, 100) : 10;
}

void pad_binding_label(const char* guid, int input, char* out, size_t size) {
    if (!out || !size) return;
    if (input < 0 || input >= kPadInputs) {
        std::snprintf(out, size, "(unbound)");
        return;
    }
    ready(guid);
    const PadProfile* pr = pad_profile_find(guid);
    // The first source that is not empty is shown: the profile's, then the global one, then the
    // built-in default.
    const char* s = pr && pr->mapping.source[input][0] ? pr->mapping.source[input]
                    : g_global.source[input][0]        ? g_global.source[input]
                                                       : kDefaults[input];
    std::snprintf(out, size, "%s", s[0] ? s : "(unbound)");
}

void pad_binding_set(const char* guid, int input, int kind, int code, int sign) {
    if (!ready(guid) || input < 0 || input >= kPadInputs) return;
    PadProfile* pr = pad_profile_obtain(guid);
    if (!pr) return;
    char* src = pr->mapping.source[input];
    // Cleared first, so a kind other than 1 or 2, or a button code SDL has no name for, leaves the
    // input unbound.
    src[0] = '\0';
    if (kind == 1) {
        const char* n = SDL_GameControllerGetStringForButton(static_cast<SDL_GameControllerButton>(code));
        if (n) copy(src, sizeof pr->mapping.source[input], n);
    } else if (kind == 2) {
        const char* n = SDL_GameControllerGetStringForAxis(static_cast<SDL_GameControllerAxis>(code));
        // The sign becomes the suffix the defaults use too: SDL's left Y axis with sign -1 is
        // stored as "lefty-", and a sign of 0 counts as plus.
        copy(src, sizeof pr->mapping.source[input], std::string(n ? n : "axis") + (sign < 0 ? "-" : "+"));
    }
    rewrite();
}

void pad_profile_note_name(const char* guid, const char* name, int deadzone) {
    if (!ready(guid)) return;
    PadProfile* pr = pad_profile_obtain(guid);
    if (!pr) return;
    // The generic name "Gamepad" is never stored here, and a name marked custom gives way only
    // when it is empty.
    if (name && name[0] && std::strcmp(name, "Gamepad") != 0 && (!pr->name_custom || !pr->name[0]))
        copy(pr->name, sizeof pr->name, name);
    // A negative value leaves the deadzone as it is, unlike in pad_profile_store, where it means
    // 10.
    if (deadzone >= 0) pr->deadzone = std::min(deadzone, 100);
    rewrite();
}

void pad_profile_rename(const char* guid, const char* name) {
    if (!ready(guid) || !name || !name[0]) return;
    PadProfile* pr = pad_profile_obtain(guid);
    if (!pr) return;
    copy(pr->name, sizeof pr->name, name);
    // Marks the name as chosen, which stops pad_profile_note_name from replacing it.
    pr->name_custom = 1;
    rewrite();
}

void pad_profile_store(const char* guid, const char* name, int custom, int deadzone) {
    if (!ready(guid)) return;
    PadProfile* pr = pad_profile_obtain(guid);
    if (!pr) return;
    if (name && name[0]) copy(pr->name, sizeof pr->name, name);
    pr->name_custom = custom != 0;
    pr->deadzone = deadzone < 0 ? 10 : std::min(deadzone, 100);
    rewrite();
}

void pad_profile_reset_mapping(const char* guid) {
    if (!ready(guid)) return;
    PadProfile* pr = pad_profile_obtain(guid);
    if (!pr) return;
    // Goes back to the built-in defaults and not to the global mapping a new profile starts from.
    // Name and deadzone stay.
    set_defaults(&pr->mapping);
    rewrite();
}

void pad_profile_forget(const char* guid) {
    if (!ready(guid)) return;
    // Uses find and not obtain, so an unknown GUID neither takes a slot nor causes a write. For a
    // known one, clearing in_use removes its lines from both [gamepads] and its own section at the
    // rewrite.
    PadProfile* pr = pad_profile_find(guid);
    if (!pr) return;
    *pr = PadProfile{};
    rewrite();
}
