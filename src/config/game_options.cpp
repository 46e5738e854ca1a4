#include "config/game_options.h"

#include "config/file_replace.h"
#include "config/runtime_config.h"
#include "config/toml_file.h"
#include "core/entry_hook.h"
#include "core/memory.h"
#include "platform/file_read.h"
#include "platform/file_write.h"

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

GameOptionRegistry g_reg;

constexpr int kFormatVersion = 1;
// A values file holds one short line per option; more is not one.
constexpr uint64_t kOptionsFileMaxBytes = 1u << 20;

uint32_t current_value(const GameOptionSlot& s) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < s.size; ++i) v |= (mem_read8(s.addr + i) & 0xFFu) << (8 * i);
    return v;
}

// Bounded append into a fixed buffer; the running total counts what the
// whole text would take, as the formatted-print functions do.
struct JsonOut {
    char* buf;
    size_t size;
    size_t total = 0;

    size_t used() const { return total < size ? total : (size ? size - 1 : 0); }

    void raw(const char* text, size_t n) {
        if (size > 0 && total < size - 1) {
            size_t room = size - 1 - total;
            std::memcpy(buf + total, text, n < room ? n : room);
            buf[total + (n < room ? n : room)] = '\0';
        }
        total += n;
    }
    __attribute__((format(printf, 2, 3))) void put(const char* fmt, ...) {
        char tmp[256];
        va_list ap;
        va_start(ap, fmt);
        int n = std::vsnprintf(tmp, sizeof tmp, fmt, ap);
        va_end(ap);
        if (n > 0) raw(tmp, size_t(n) < sizeof tmp ? size_t(n) : sizeof tmp - 1);
    }
    // A JSON string body: quotes, backslashes and control bytes escaped.
    void escaped(const char* s, bool slashes) {
        for (; *s; ++s) {
            unsigned char c = static_cast<unsigned char>(*s);
            if (slashes && c == '\\') c = '/';
            if (c == '"' || c == '\\') {
                char e[2] = {'\\', char(c)};
                raw(e, 2);
            } else if (c < 0x20) {
                char e[8];
                std::snprintf(e, sizeof e, "\\u%04x", c);
                raw(e, 6);
            } else {
                char ch = char(c);
                raw(&ch, 1);
            }
        }
    }
};

// The TOML library holds an integer beyond the 64-bit range at its end
// without a word: a bound read as either end is read again from its text.
int64_t bound_of(const toml::value& v, const std::string& label) {
    const int64_t n = cfg_toml_int(v);
    if (n != INT64_MAX && n != INT64_MIN) return n;
    const toml::source_location at = v.location();
    const std::string& line = at.line_str();
    const size_t from = at.column() > 0 ? at.column() - 1 : 0;
    std::string text = from < line.size() ? line.substr(from, at.region()) : std::string();
    std::string digits;
    for (char c : text)
        if (c != '_') digits += c;
    int base = 10;
    size_t skip = 0;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'o' || digits[1] == 'b')) {
        base = digits[1] == 'x' ? 16 : digits[1] == 'o' ? 8 : 2;
        skip = 2;
    }
    errno = 0;
    if (base == 10) {
        (void)std::strtoll(digits.c_str(), nullptr, 10);
    } else if (std::strtoull(digits.c_str() + skip, nullptr, base) > uint64_t(INT64_MAX)) {
        errno = ERANGE;
    }
    if (errno == ERANGE) throw std::runtime_error(fmt::format("{} {} is beyond the 64-bit range", label, text));
    return n;
}

// What the values file cannot keep of a name, or empty: it keeps one
// "name=value" line per option, a line starting with '#' is a comment, the
// name "format_version" is its own version line, and the registry keeps a
// name as a C string of at most 31 bytes.
std::string name_problem(const std::string& name) {
    if (name.find_first_of("=\n\r") != std::string::npos) return "holds '=' or a line break";
    if (name.find('\0') != std::string::npos) return "holds a NUL byte";
    if (!name.empty() && name[0] == '#') return "starts with '#' (a comment line there)";
    if (name == "format_version") return "is the name of the version line";
    return "";
}

}  // namespace

const GameOptionRegistry& cfg_options_registry() { return g_reg; }

std::vector<GameOptionDef> cfg_load_game_option_defs(const fs::path& path) {
    std::vector<GameOptionDef> out;
    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec)) return out;
    std::string why;
    std::optional<std::string> text = cfg_read_text_file(path, &why);
    if (!text) throw std::runtime_error(fmt::format("cannot read {}", why));
    const toml::value root = cfg_parse_toml_text(*text, path.string());
    const toml::value* options = cfg_toml_get(root, "option");
    if (!options) return out;
    for (const toml::value& t : cfg_toml_array(*options)) {
        GameOptionDef d;
        d.name = cfg_toml_str(cfg_toml_need(t, "name"));
        if (const std::string problem = name_problem(d.name); !problem.empty())
            throw std::runtime_error(fmt::format(
                "game_options [[option]] name {:?} {}, which the values file cannot keep", d.name, problem));
        // Two names cut to the same 31 bytes would be one line there (a
        // name given twice is one option's line, taken by the first).
        constexpr size_t kept = sizeof GameOptionSlot::name - 1;
        for (const GameOptionDef& e : out)
            if (e.name != d.name && e.name.compare(0, kept, d.name, 0, kept) == 0)
                throw std::runtime_error(fmt::format(
                    "game_options [[option]] names {:?} and {:?} are the same in their first {} bytes, all of a "
                    "name the values file keeps",
                    e.name, d.name, kept));
        d.addr = cfg_parse_hex_u32(cfg_toml_str(cfg_toml_need(t, "addr")),
                                   fmt::format("game_options [[option]] '{}' addr", d.name));
        const int32_t size = int32_t(uint32_t(uint64_t(cfg_toml_int(cfg_toml_need(t, "size")))));
        if (size != 1 && size != 2)
            throw std::runtime_error(fmt::format("game_options [[option]] '{}' size must be 1 or 2: {}", d.name, size));
        d.size = size;
        if (const toml::value* v = cfg_toml_get(t, "init_store_pc"))
            d.init_store_pc = cfg_parse_hex_u32(cfg_toml_str(*v), fmt::format("game_options '{}' init_store_pc", d.name));
        if (const toml::value* mx = cfg_toml_get(t, "max")) {
            d.max = bound_of(*mx, fmt::format("game_options '{}' max", d.name));
            if (const toml::value* mn = cfg_toml_get(t, "min"))
                d.min = bound_of(*mn, fmt::format("game_options '{}' min", d.name));
            if (d.max < d.min)
                throw std::runtime_error(
                    fmt::format("game_options '{}' max ({}) < min ({})", d.name, d.max, d.min));
            d.bounded = true;
        }
        out.push_back(std::move(d));
    }
    return out;
}

void cfg_options_register(const char* path, const uint32_t* addrs, const int32_t* sizes,
                          const char* const* names, const int32_t* mins, const int32_t* maxs, int count) {
    // A registration replaces the last one whole: nothing of its file's
    // reading is reported for this one.
    g_reg = GameOptionRegistry{};
    if (!path || !*path || count <= 0 || !addrs || !sizes || !names) return;
    std::snprintf(g_reg.path, sizeof g_reg.path, "%s", path);
    const int n = count < kGameOptionSlots ? count : kGameOptionSlots;
    for (int i = 0; i < n; ++i) {
        GameOptionSlot& s = g_reg.slots[i];
        s = GameOptionSlot{};
        s.addr = addrs[i];
        s.size = sizes[i] == 2 ? 2 : 1;
        std::snprintf(s.name, sizeof s.name, "%s", names[i] ? names[i] : "");
        s.min = mins ? mins[i] : INT32_MIN;
        s.max = maxs ? maxs[i] : INT32_MAX;
    }
    g_reg.count = n;
    cfg_options_load_values();
}

int cfg_options_register_defs(const std::string& path, const std::vector<GameOptionDef>& defs) {
    std::vector<uint32_t> addrs;
    std::vector<int32_t> sizes, mins, maxs;
    std::vector<const char*> names;
    // Values are read saturated to 32 bits: a bound beyond that range is
    // held at its end, which keeps what it allows of the values that can be.
    const auto bound = [](int64_t v) { return int32_t(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v); };
    for (const GameOptionDef& d : defs) {
        addrs.push_back(d.addr);
        sizes.push_back(d.size);
        names.push_back(d.name.c_str());
        mins.push_back(d.bounded ? bound(d.min) : INT32_MIN);
        maxs.push_back(d.bounded ? bound(d.max) : INT32_MAX);
    }
    cfg_options_register(path.c_str(), addrs.data(), sizes.data(), names.data(), mins.data(), maxs.data(),
                         static_cast<int>(defs.size()));
    return g_reg.count;
}

namespace {

// A values file this run cannot use is moved aside, kept for the player,
// so that the exit writes the options anew instead of never again.
// `reason` starts with the file's name.
void values_file_refused(const std::string& reason) {
    const fs::path bad = platform_move_aside(g_reg.path, ".bad");
    g_reg.set_aside = !bad.empty();
    if (g_reg.set_aside)
        std::fprintf(stderr, "kelvane: game options values file not used (%s); kept as %s, and this run's "
                     "options are saved anew\n", reason.c_str(), bad.string().c_str());
    else
        std::fprintf(stderr, "kelvane: game options values file not used (%s); it could not be moved aside, "
                     "so it is left as it is\n", reason.c_str());
}

}  // namespace

void cfg_options_load_values() {
    g_reg.have_values = g_reg.file_opened = g_reg.matched = g_reg.rejected = g_reg.version_rejected = 0;
    g_reg.set_aside = 0;
    for (GameOptionSlot& s : g_reg.slots) s.valid = 0;
    // Only a regular file of a sane size is read: a pipe would block, a
    // device never end.
    std::string text, why;
    if (!platform_read_text_file(g_reg.path, kOptionsFileMaxBytes, &text, &why)) {
        std::error_code ec;
        if (fs::symlink_status(g_reg.path, ec).type() != fs::file_type::not_found && !ec) values_file_refused(why);
        return;
    }
    g_reg.file_opened = 1;
    int matched = 0;
    char line[256];
    // Lines are taken as a line-reading buffer of 256 bytes would give them:
    // longer lines come in pieces.
    size_t at = 0;
    auto next_piece = [&] {
        if (at >= text.size()) return false;
        size_t n = 0;
        while (n < sizeof line - 1 && at < text.size()) {
            line[n++] = text[at++];
            if (line[n - 1] == '\n') break;
        }
        line[n] = '\0';
        return true;
    };
    while (next_piece()) {
        if (line[0] == '#' || line[0] == '\n' || line[0] == '\r') continue;
        char* eq = std::strchr(line, '=');
        if (!eq) continue;
        *eq = '\0';
        errno = 0;
        long long v = std::strtoll(eq + 1, nullptr, 0);
        const int32_t value = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int32_t(v);
        if (std::strcmp(line, "format_version") == 0) {
            if (value > kFormatVersion) {
                g_reg.version_rejected = 1;
                values_file_refused(fmt::format("{}: format_version {} is newer than this program's {}", g_reg.path,
                                                value, kFormatVersion));
                return;
            }
            continue;
        }
        for (int i = 0; i < g_reg.count; ++i) {
            GameOptionSlot& s = g_reg.slots[i];
            if (std::strcmp(s.name, line) != 0) continue;
            if (value >= s.min && value <= s.max) {
                s.loaded = value;
                s.valid = 1;
                ++matched;
            } else {
                ++g_reg.rejected;
            }
            break;
        }
    }
    g_reg.matched = matched;
    g_reg.have_values = matched > 0;
}

void cfg_options_save_at_exit() {
    if (g_reg.count <= 0) return;
    // A values file of a newer format, or one that is there but could not
    // be read at start, is never replaced by this run's values (once moved
    // aside it is no longer there).
    std::error_code ec;
    if ((g_reg.version_rejected && !g_reg.set_aside) ||
        (!g_reg.file_opened && (std::filesystem::exists(g_reg.path, ec) || ec)))
        return;
    uint32_t values[kGameOptionSlots];
    bool all_zero = true;
    for (int i = 0; i < g_reg.count; ++i) {
        values[i] = current_value(g_reg.slots[i]);
        if (values[i] != 0) all_zero = false;
    }
    // Zeros are what the variables hold before the game has run: they are
    // written only over values read at start when the game has actually
    // started, so an early exit never wipes the saved values.
    if (all_zero && (!g_reg.have_values || !dispatch_game_entered())) return;
    std::string text = "# Persistent game options (issue #5). Written by the runtime on exit.\n";
    text += "format_version=" + std::to_string(kFormatVersion) + "\n";
    for (int i = 0; i < g_reg.count; ++i)
        text += std::string(g_reg.slots[i].name) + "=" + std::to_string(values[i]) + "\n";
    (void)cfg_replace_file(g_reg.path, text);
}

int cfg_options_status_json(char* buffer, size_t size) {
    JsonOut out{buffer, buffer ? size : 0};
    if (out.size > 0) buffer[0] = '\0';
    out.put("{\"count\":%d,\"have_file\":%d,\"fopen\":%d,\"matched\":%d,\"rejected\":%d,"
               "\"version_rejected\":%d,\"format_version\":%d,\"path\":\"",
               g_reg.count, g_reg.have_values, g_reg.file_opened, g_reg.matched, g_reg.rejected,
               g_reg.version_rejected, kFormatVersion);
    out.escaped(g_reg.path, true);
    out.raw("\",\"fields\":[", 12);
    for (int i = 0; i < g_reg.count && out.total < out.size; ++i) {
        const GameOptionSlot& s = g_reg.slots[i];
        out.raw(i ? ",{\"name\":\"" : "{\"name\":\"", i ? 10 : 9);
        out.escaped(s.name, false);
        out.put("\",\"addr\":\"0x%08X\",\"size\":%d,\"min\":%d,\"max\":%d,\"loaded\":%u,\"valid\":%d,\"cur\":%u}",
                   s.addr, s.size, s.min, s.max, uint32_t(s.loaded), s.valid, current_value(s));
    }
    out.raw("]}", 2);
    return out.total > size_t(INT_MAX) ? INT_MAX : int(out.total);
}
