/*
 * Fills a GameRuntimeConfig from a parsed TOML tree. cfg_read_runtime_sections resets the struct
 * and then runs one reader per section in a fixed order. An absent section or key leaves the
 * defaults in place, while a value that breaks its rule throws std::runtime_error through fail and
 * ends the read. The readers pass a present key to a small lambda by way of with, which converts
 * the value, often checks it, and for some keys raises a has_ flag that tells a written value from
 * a default. Two sections can write the language, so the order of the readers decides which one
 * wins. The text parsers above them keep no state.
 */
#include "config/runtime_config.h"

#include "config/project_root.h"
#include "config/toml_sections.h"

#include <fmt/format.h>

#include <cstdio>
#include <limits>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// The six characters isspace accepts in the C locale, written out so that the parsers below give
// the same answer under any locale and can take a negative char.
bool c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Value 0..15 of one hex digit, or -1, which cfg_parse_hex_u32 uses both as the end of the number
// and as the test for a digit after "0x".
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whole-text base-10 int32: optional leading white space and sign, then
// digits to the very end.
bool parse_whole_int32(const std::string& s, int32_t& out) {
    // White space is skipped at the front only, so " 7" parses while "7 " fails in the digit loop.
    size_t i = 0;
    while (i < s.size() && c_space(s[i])) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    // Nothing left after the sign means there is no digit, so an empty text, blanks alone and "-"
    // fail here.
    if (i == s.size()) return false;
    int64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
        // One past the int32 maximum is let through because -2147483648 is built as 2147483648 and
        // negated below. Stopping at that bound on each digit also keeps v far from the int64
        // limit, however long the text is.
        if (v > int64_t(std::numeric_limits<int32_t>::max()) + 1) return false;
    }
    if (neg) v = -v;
    // Catches the one value the loop let through without a minus sign: "2147483648" fails,
    // "-2147483648" passes.
    if (v > std::numeric_limits<int32_t>::max()) return false;
    out = int32_t(v);
    return true;
}

// Common exit for a refused value. The exception leaves the section readers at once, so keys after
// the bad one are not read.
[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error(msg); }

// Keeps the low 32 bits and reads them as signed, so an address with the top bit set fits an int32
// field: 0x80000000 becomes -2147483648 with the same bits.
int32_t low32(int64_t v) { return int32_t(uint32_t(uint64_t(v))); }

}  // namespace

// Changes its own copy, taken by value. Bytes outside A..Z, including those of UTF-8 text, pass
// unchanged whatever the locale.
std::string cfg_ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

uint32_t cfg_parse_hex_u32(const std::string& text, const std::string& label) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n && c_space(text[i])) ++i;
    bool neg = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    // The prefix is skipped only when a hex digit follows it. Otherwise the 0 is itself the number
    // and reading stops at the x, so "0x" and "0xg" give 0 rather than an error.
    if (i + 2 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') && hex_digit(text[i + 2]) >= 0)
        i += 2;
    uint64_t v = 0;
    bool any = false, too_big = false;
    for (; i < n; ++i) {
        int d = hex_digit(text[i]);
        if (d < 0) break;
        any = true;
        // v is at most 0xFFFFFFFF before this step, so the product stays below 2^36 and cannot
        // overflow. Once too_big is set, v is no longer updated and the loop just runs to the end
        // of the digits.
        if (!too_big) {
            v = v * 16 + uint64_t(d);
            if (v > 0xFFFFFFFFull) too_big = true;
        }
    }
    if (!any || too_big)
        fail(fmt::format("config field '{}': expected hex string, got '{}' ({})", label, text,
                         any ? "stoul argument out of range" : "invalid stoul argument"));
    uint32_t r = uint32_t(v);
    // Unsigned subtraction gives the negation modulo 2^32: "-1" returns 0xFFFFFFFF and "-0x10"
    // returns 0xFFFFFFF0.
    return neg ? uint32_t(0u - r) : r;
}

// Splits at the first colon and lets parse_whole_int32 judge both halves, so the second colon in
// "16:9:1" fails as a non-digit.
bool cfg_parse_aspect_ratio(const std::string& text, int32_t& w, int32_t& h) {
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
    int32_t W = 0, H = 0;
    // Both halves go into locals first, so a good width followed by a bad height leaves the
    // caller's w and h as they were.
    if (!parse_whole_int32(text.substr(0, colon), W) || !parse_whole_int32(text.substr(colon + 1), H)) return false;
    if (W < 1 || W > 99 || H < 1 || H > 99) return false;
    // Cross-multiplied so that no division rounds. 4:3 gives 12 < 12 and 32:9 gives 288 > 288,
    // both false, so the two limits pass; 5:4 gives 15 < 16 and is refused as too narrow.
    if (3 * W < 4 * H || 9 * W > 32 * H) return false;
    w = W;
    h = H;
    return true;
}

bool cfg_parse_fmv_filter(const std::string& text, uint32_t& value) {
    static const char* const kNames[] = {"nearest", "bilinear", "sharp", "bicubic"};
    // The index in kNames is the value handed back, so reordering the names changes what they
    // mean. The loop bound has to match the array length.
    for (uint32_t i = 0; i < 4; ++i) {
        if (text == kNames[i]) {
            value = i;
            return true;
        }
    }
    return false;
}

// An unknown word is not an error here. read_controller passes 1 as the fallback, so a word such
// as "foo" selects analog.
int32_t cfg_parse_pad_mode(const std::string& text, int32_t fallback) {
    const std::string t = cfg_ascii_lower(text);
    if (t == "hybrid")
        fail("[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod policy, "
             "not a game.toml value. Use \"analog\" or \"digital\" here.");
    if (t == "analog") return 1;
    if (t == "digital") return 2;
    return fallback;
}

int32_t cfg_parse_pad_mode_lenient(const std::string& text, int32_t fallback) {
    const std::string t = cfg_ascii_lower(text);
    if (t == "analog" || t == "hybrid") return 1;
    if (t == "digital") return 2;
    return fallback;
}

// Builds and checks one route completely before appending it, so a throw leaves routes as it was.
// The label opens the error messages and tells the user which table is meant.
void cfg_parse_warm_cd_route(std::vector<WarmCdRouteConfig>& routes, const toml::value& value,
                             const std::string& label) {
    (void)value.as_table();
    const toml::value* arm = cfg_toml_get(value, "arm_lba");
    const toml::value* lbas = cfg_toml_get(value, "lbas");
    if (!arm || !lbas) fail(label + " arm_lba and lbas are required");
    WarmCdRouteConfig route;
    const int64_t arm_lba = cfg_toml_int(*arm);
    // Judged on the 64-bit value, so the cast below cannot wrap a negative or huge LBA into a
    // plausible one.
    if (arm_lba < 0 || arm_lba > 0x7FFFFFFF) fail(fmt::format("{} arm_lba out of range: {}", label, arm_lba));
    route.arm_lba = uint32_t(arm_lba);
    const toml::array& list = cfg_toml_array(*lbas);
    // The lower bound also matters to the duplicate check below, which calls lbas.front() on the
    // new route and on those stored earlier.
    if (list.empty() || list.size() > 64) fail(label + " lbas must contain 1..64 entries");
    for (const toml::value& e : list) {
        const int64_t lba = cfg_toml_int(e);
        if (lba < 0 || lba > 0x7FFFFFFF) fail(fmt::format("{} LBA out of range: {}", label, lba));
        route.lbas.push_back(uint32_t(lba));
    }
    // Without this key the route keeps the struct's default of 32.
    if (const toml::value* rate = cfg_toml_get(value, "instant_max_per_frame")) {
        const int64_t r = cfg_toml_int(*rate);
        if (r < 1 || r > 4096) fail(fmt::format("{} instant_max_per_frame out of range (1..4096): {}", label, r));
        route.instant_max_per_frame = uint32_t(r);
    }
    // Two routes clash when both the arm LBA and the first listed LBA match. With the same arm,
    // lists {200, 201} and {200, 300} clash, while {200} and {201} may stand side by side.
    for (const WarmCdRouteConfig& other : routes) {
        if (other.arm_lba == route.arm_lba && other.lbas.front() == route.lbas.front())
            fail(fmt::format("{} duplicates route arm {} / first LBA {}", label, route.arm_lba, route.lbas.front()));
    }
    routes.push_back(std::move(route));
}

namespace {

// Per-key readers: do nothing when the key is absent.
template <class F>
void with(const toml::value& t, const char* key, F&& f) {
    // A null from cfg_toml_get means the key is absent and f is not called, which is how a field
    // and its has_ flag keep their defaults.
    if (const toml::value* v = cfg_toml_get(t, key)) f(*v);
}

void read_bool(const toml::value& t, const char* key, bool& out) {
    with(t, key, [&](const toml::value& v) { out = cfg_toml_bool(v); });
}

void read_bool(const toml::value& t, const char* key, bool& out, bool& has) {
    with(t, key, [&](const toml::value& v) {
        // The conversion comes before the flag, so a throw from it cannot leave the flag raised
        // without a value.
        out = cfg_toml_bool(v);
        has = true;
    });
}

void read_string(const toml::value& t, const char* key, std::string& out) {
    with(t, key, [&](const toml::value& v) { out = cfg_toml_str(v); });
}

// Integer in [lo, hi] judged on the full 64-bit value; `message` has one {}
// for the value.
int64_t ranged_int(const toml::value& v, int64_t lo, int64_t hi, const char* message) {
    const int64_t x = cfg_toml_int(v);
    // fmt::runtime is needed because the format string arrives as a parameter and not as a
    // compile-time constant. The callers' bounds fit the types they cast the result to.
    if (x < lo || x > hi) fail(fmt::format(fmt::runtime(message), x));
    return x;
}

void read_localization(GameRuntimeConfig& out, const toml::value& root) {
    const toml::value* s = cfg_toml_section(root, "localization");
    if (!s) return;
    read_string(*s, "language", out.language);
    // "default" is read second, so it wins over "language" when both are present. read_runtime
    // runs later, and its own "language" overrides both.
    read_string(*s, "default", out.language);
    const toml::value* langs = cfg_toml_get(*s, "languages");
    // A missing list, or a value that is not an array, leaves languages empty without an error.
    if (!langs || !langs->is_array()) return;
    for (const toml::value& e : langs->as_array()) {
        const toml::value* code = cfg_toml_get(e, "code");
        if (!code) continue;
        LanguageEntry entry;
        entry.code = cfg_toml_str(*code);
        // Entries without a code or with an empty one are dropped, which keeps the rule that
        // LanguageEntry::code is never empty.
        if (entry.code.empty()) continue;
        const toml::value* label = cfg_toml_get(e, "label");
        entry.label = label ? cfg_toml_str(*label) : entry.code;
        out.languages.push_back(std::move(entry));
    }
}

void read_runtime(GameRuntimeConfig& out, const toml::value& root, const fs::path& project_root) {
    const toml::value* s = cfg_toml_section(root, "runtime");
    if (!s) return;
    const toml::value& t = *s;
    read_string(t, "language", out.language);
    with(t, "debug_port", [&](const toml::value& v) {
        out.debug_port = uint16_t(ranged_int(v, 0, 65535, "[runtime] debug_port out of range (0..65535): {}"));
        out.has_debug_port = true;
    });
    with(t, "window_title", [&](const toml::value& v) {
        out.window_title = cfg_toml_str(v);
        out.has_window_title = true;
    });
    with(t, "controller", [&](const toml::value& v) {
        // Lower-cased before the comparison, so "DualShock" is accepted and stored as "dualshock".
        std::string c = cfg_ascii_lower(cfg_toml_str(v));
        if (c != "digital" && c != "dualshock")
            fail(fmt::format("[runtime] controller must be 'digital' or 'dualshock', got '{}'", c));
        out.controller = std::move(c);
        out.has_controller = true;
    });
    with(t, "memcard_dir", [&](const toml::value& v) {
        // The path operator drops project_root when the configured path is absolute, so a relative
        // directory is taken from the project and an absolute one is used as given.
        out.memcard_dir = cfg_full_path(project_root / fs::path(cfg_toml_str(v)));
        out.has_memcard_dir = true;
    });
    with(t, "disc_speed", [&](const toml::value& v) {
        out.disc_speed = cfg_toml_str(v);
        out.has_disc_speed = true;
    });
    with(t, "instant_max_per_frame", [&](const toml::value& v) {
        out.instant_max_per_frame =
            uint32_t(ranged_int(v, 1, 4096, "[runtime] instant_max_per_frame out of range (1..4096): {}"));
        out.has_instant_max_per_frame = true;
    });
    // The single-route form feeds the same list as the plural form and is read first, so its route
    // leads the list and takes part in the duplicate check against the others.
    with(t, "warm_cd_route", [&](const toml::value& v) {
        std::fputs("kelvane: warning: [runtime.warm_cd_route] is deprecated; use [[runtime.warm_cd_routes]]\n",
                   stderr);
        cfg_parse_warm_cd_route(out.warm_cd_routes, v, "[runtime.warm_cd_route]");
    });
    with(t, "warm_cd_routes", [&](const toml::value& v) {
        // The limit of 16 applies to this array; a route from the single form comes on top of it.
        if (!v.is_array() || v.as_array().empty() || v.as_array().size() > 16)
            fail("[[runtime.warm_cd_routes]] must contain 1..16 routes");
        size_t i = 0;
        for (const toml::value& e : v.as_array()) {
            if (!e.is_table()) fail("[[runtime.warm_cd_routes]] entries must be tables");
            // The index in the label counts from 0, so "entry 1" in a message is the second table.
            cfg_parse_warm_cd_route(out.warm_cd_routes, e, fmt::format("[[runtime.warm_cd_routes]] entry {}", i));
            ++i;
        }
    });
    read_bool(t, "fast_boot", out.fast_boot);
    read_bool(t, "openbios", out.openbios);
    read_bool(t, "bios_hle", out.bios_hle);
    read_bool(t, "bios_hle_keep_intro", out.bios_hle_keep_intro);
    read_bool(t, "hle_scheduler", out.hle_scheduler);
    read_bool(t, "overlay_cache", out.overlay_cache);
    read_bool(t, "overlay_capture_history", out.overlay_capture_history);
    with(t, "overlay_capture_persist_dir", [&](const toml::value& v) {
        out.overlay_capture_persist_dir = cfg_toml_str(v);
        cfg_check_project_relative_path(out.overlay_capture_persist_dir, "runtime.overlay_capture_persist_dir");
    });
    read_bool(t, "turbo_loads", out.turbo_loads, out.has_turbo_loads);
    read_bool(t, "offer_turbo_loads", out.offer_turbo_loads, out.has_offer_turbo_loads);
    read_bool(t, "turbo_audio_sink", out.turbo_audio_sink);
    read_bool(t, "idle_skip", out.idle_skip);
    with(t, "overlay_autocompile_cmd", [&](const toml::value& v) {
        out.overlay_autocompile_cmd = cfg_toml_str(v);
        // The command doubles as the switch: a non-empty string turns the flag on, an empty one
        // turns it off.
        out.overlay_autocompile = !out.overlay_autocompile_cmd.empty();
    });
    with(t, "overlay_autocompile_cmd_tcc", [&](const toml::value& v) {
        out.overlay_autocompile_cmd_tcc = cfg_toml_str(v);
        out.overlay_autocompile_tcc = !out.overlay_autocompile_cmd_tcc.empty();
    });
    read_string(t, "overlay_backend", out.overlay_backend);
    with(t, "overlay_region_floor", [&](const toml::value& v) {
        uint32_t floor;
        // A string goes through the hex parser, with or without "0x"; otherwise an integer is
        // expected and checked for 32 bits before the cast. The string "80010000" and the integer
        // 0x80010000 give the same floor.
        if (v.is_string()) {
            floor = cfg_parse_hex_u32(cfg_toml_str(v), "runtime.overlay_region_floor");
        } else {
            const int64_t x = cfg_toml_int(v);
            if (x < 0 || x > 0xFFFFFFFFll)
                fail(fmt::format("[runtime] overlay_region_floor out of range (0x10000..0x1FFFFF physical, "
                                 "KSEG0/KSEG1 prefix allowed): {}",
                                 x));
            floor = uint32_t(x);
        }
        // Dropping the top three bits turns a KSEG0 or KSEG1 address into its physical one:
        // 0x80010000 and 0xA0010000 both become 0x10000, the lowest value accepted.
        const uint32_t phys = floor & 0x1FFFFFFFu;
        if (phys < 0x10000u || phys > 0x1FFFFFu)
            fail(fmt::format("[runtime] overlay_region_floor out of range (0x10000..0x1FFFFF physical, "
                             "KSEG0/KSEG1 prefix allowed): 0x{:08X}",
                             floor));
        // Stored as written, prefix included; the masked form serves the range check alone.
        out.overlay_region_floor = floor;
        out.has_overlay_region_floor = true;
    });
    with(t, "overlay_native_block", [&](const toml::value& v) {
        // Entries are hex strings, appended in file order with duplicates kept. One entry that
        // does not parse throws and ends the whole read.
        for (const toml::value& e : cfg_toml_array(v))
            out.overlay_native_block.push_back(cfg_parse_hex_u32(cfg_toml_str(e), "runtime.overlay_native_block"));
    });
}

void read_quillow_timing(GameRuntimeConfig& out, const toml::value& root) {
    const toml::value* s = cfg_toml_section(root, "quillow_timing");
    if (!s) return;
    // Raised by the section's presence alone, even when it holds no keys.
    out.has_quillow_timing = true;
    with(*s, "mode", [&](const toml::value& v) { out.quillow_timing_mode = cfg_ascii_lower(cfg_toml_str(v)); });
    auto extra = [&](const char* key, int32_t& field) {
        with(*s, key, [&](const toml::value& v) {
            const int64_t x = cfg_toml_int(v);
            if (x < 0 || x > 60) fail(fmt::format("[quillow_timing] {} out of range (0..60): {}", key, x));
            field = int32_t(x);
        });
    };
    extra("extra_early", out.quillow_extra_early);
    extra("extra_late", out.quillow_extra_late);
}

// Exact-word choice: returns the index of `text` in `names`, or -1.
int choose(const std::string& text, std::initializer_list<const char*> names) {
    int i = 0;
    for (const char* n : names) {
        if (text == n) return i;
        ++i;
    }
    return -1;
}

void read_video(GameRuntimeConfig& out, const toml::value& root) {
    const toml::value* s = cfg_toml_section(root, "video");
    if (!s) return;
    const toml::value& t = *s;
    with(t, "supersampling", [&](const toml::value& v) {
        out.supersampling = uint32_t(ranged_int(v, 1, 4, "[video] supersampling out of range (1..4): {}"));
    });
    with(t, "window_width", [&](const toml::value& v) {
        out.window_width = uint32_t(ranged_int(v, 640, 7680, "[video] window_width out of range (640..7680): {}"));
    });
    read_bool(t, "antialiasing", out.antialiasing);
    with(t, "texture_filtering", [&](const toml::value& v) {
        const std::string& x = cfg_toml_str(v);
        if (x != "nearest" && x != "bilinear")
            fail(fmt::format("[video] texture_filtering must be \"nearest\" or \"bilinear\": {}", x));
        out.texture_filtering_bilinear = x == "bilinear";
    });
    with(t, "fmv_filter", [&](const toml::value& v) {
        const std::string& x = cfg_toml_str(v);
        if (!cfg_parse_fmv_filter(x, out.fmv_filter))
            fail(fmt::format("[video] fmv_filter must be \"nearest\", \"bilinear\", \"sharp\" or \"bicubic\": {}", x));
    });
    with(t, "renderer", [&](const toml::value& v) {
        const std::string& x = cfg_toml_str(v);
        // The position in this list is the number stored in renderer, so reordering the words
        // changes their meaning: "vulkan" is 2.
        int r = choose(x, {"software", "opengl", "vulkan"});
        if (r < 0) fail(fmt::format("[video] renderer must be \"software\", \"opengl\" or \"vulkan\": {}", x));
        out.renderer = r;
    });
    read_bool(t, "offer_vulkan", out.offer_vulkan);
    read_bool(t, "geometry_correction", out.geometry_correction);
    read_bool(t, "perspective_texturing", out.perspective_texturing);
    read_bool(t, "pgxp_cpu_mode", out.pgxp_cpu_mode);
    with(t, "pgxp_tolerance", [&](const toml::value& v) { out.pgxp_tolerance = cfg_toml_float(v); });
    with(t, "crt_filter", [&](const toml::value& v) {
        const std::string& x = cfg_toml_str(v);
        int r = choose(x, {"raw", "crt", "composite", "trinitron"});
        if (r < 0) fail(fmt::format("[video] crt_filter must be \"raw\"|\"crt\"|\"composite\"|\"trinitron\": {}", x));
        out.crt_filter = r;
    });
    read_bool(t, "auto_skip_fmv", out.auto_skip_fmv);
    read_bool(t, "offer_skip_fmv", out.offer_skip_fmv);
    // These three numbers go through low32 instead of a range check, so 0x80012340 is stored as
    // the negative int32 with the same bits.
    with(t, "fmv_skip_total_table", [&](const toml::value& v) { out.fmv_skip_total_table = low32(cfg_toml_int(v)); });
    with(t, "fmv_skip_movie_id", [&](const toml::value& v) { out.fmv_skip_movie_id = low32(cfg_toml_int(v)); });
    with(t, "fmv_skip_end_total", [&](const toml::value& v) { out.fmv_skip_end_total = low32(cfg_toml_int(v)); });
    read_bool(t, "fmv_skip_no_xa", out.fmv_skip_no_xa);
    with(t, "fmv_skip_no_xa_hold", [&](const toml::value& v) {
        // Judged on the whole value: a number beyond 32 bits is never wrapped
        // into the accepted range.
        const int64_t x = cfg_toml_int(v);
        if (x < 4 || x > 3600) fail("[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks");
        out.fmv_skip_no_xa_hold = int32_t(x);
    });
    read_bool(t, "low_latency_input", out.low_latency_input);
    with(t, "vsync", [&](const toml::value& v) {
        const std::string& x = cfg_toml_str(v);
        if (x == "on" || x == "vsync")
            out.vsync = 1;
        else if (x == "off" || x == "immediate")
            out.vsync = 0;
        else if (x == "adaptive")
            out.vsync = -1;
        else
            fail(fmt::format("[video] vsync must be \"on\"|\"off\"|\"immediate\"|\"adaptive\": {}", x));
    });
    read_bool(t, "frame_interpolation", out.frame_interpolation);
    with(t, "frame_interpolation_fps", [&](const toml::value& v) {
        const int64_t x = cfg_toml_int(v);
        // 0 is allowed apart from the range, so 1..89 and negative numbers are refused. The upper
        // bound keeps the cast to int32_t exact.
        if (x != 0 && (x < 90 || x > std::numeric_limits<int32_t>::max()))
            fail("[video] frame_interpolation_fps must be 0 (display) or >= 90");
        out.frame_interpolation_fps = int32_t(x);
    });
    read_bool(t, "offer_frame_interpolation", out.offer_frame_interpolation);
    with(t, "aspect_ratio", [&](const toml::value& v) {
        const std::string& x = cfg_toml_str(v);
        if (!cfg_parse_aspect_ratio(x, out.aspect_w, out.aspect_h))
            fail(fmt::format("[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider than 32:9 "
                             "(e.g. \"4:3\", \"16:9\"): {}",
                             x));
    });
}

void read_audio(GameRuntimeConfig& out, const toml::value& root) {
    const toml::value* s = cfg_toml_section(root, "audio");
    if (!s) return;
    with(*s, "buffer_ms", [&](const toml::value& v) {
        out.buffer_ms = uint32_t(ranged_int(v, 30, 500, "[audio] buffer_ms out of range (30..500): {}"));
    });
    read_bool(*s, "spu_hq", out.spu_hq);
}

void read_controller(GameRuntimeConfig& out, const toml::value& root) {
    const toml::value* s = cfg_toml_section(root, "controller");
    if (!s) return;
    const toml::value& t = *s;
    // Later pad-mode keys overwrite earlier ones.
    with(t, "default_analog", [&](const toml::value& v) {
        out.p1_mode = out.p2_mode = cfg_toml_bool(v) ? 1 : 2;
        out.has_pad_config = true;
    });
    with(t, "p1_analog", [&](const toml::value& v) {
        out.p1_mode = cfg_toml_bool(v) ? 1 : 2;
        out.has_pad_config = true;
    });
    with(t, "p2_analog", [&](const toml::value& v) {
        out.p2_mode = cfg_toml_bool(v) ? 1 : 2;
        out.has_pad_config = true;
    });
    // The order that counts is that of these calls, not of the file. With p1_analog = false and
    // default_mode = "analog", p1_mode goes to 2 above and back to 1 here; the p1_mode key can
    // still change it below.
    with(t, "default_mode", [&](const toml::value& v) {
        out.p1_mode = out.p2_mode = cfg_parse_pad_mode(cfg_toml_str(v), 1);
        out.has_pad_config = true;
    });
    with(t, "p1_mode", [&](const toml::value& v) {
        out.p1_mode = cfg_parse_pad_mode(cfg_toml_str(v), 1);
        out.has_pad_config = true;
    });
    with(t, "p2_mode", [&](const toml::value& v) {
        out.p2_mode = cfg_parse_pad_mode(cfg_toml_str(v), 1);
        out.has_pad_config = true;
    });
    with(t, "p1_device", [&](const toml::value& v) {
        out.p1_device = cfg_toml_str(v);
        // An empty name is stored but leaves the flag clear, so it counts as no device given.
        out.has_p1_device = !out.p1_device.empty();
    });
    with(t, "p2_device", [&](const toml::value& v) {
        out.p2_device = cfg_toml_str(v);
        out.has_p2_device = !out.p2_device.empty();
    });
    read_bool(t, "lock_mode", out.lock_mode);
    read_bool(t, "lock_device", out.lock_device);
    with(t, "deadzone", [&](const toml::value& v) {
        out.deadzone = uint32_t(ranged_int(v, 0, 32767, "[controller] deadzone out of range (0..32767): {}"));
        out.has_deadzone = true;
    });
    with(t, "multitap_port", [&](const toml::value& v) {
        out.multitap_port = uint32_t(ranged_int(v, 1, 2, "[controller] multitap_port must be 1 or 2, got {}"));
        out.has_multitap_port = true;
    });
    read_bool(t, "multitap_analog", out.multitap_analog, out.has_multitap_analog);
    read_bool(t, "legacy_pad_config", out.legacy_pad_config);
    with(t, "anti_deadzone", [&](const toml::value& v) {
        out.anti_deadzone =
            uint32_t(ranged_int(v, 0, 32767, "[controller] anti_deadzone out of range (0..32767): {}"));
        out.has_anti_deadzone = true;
    });
}

}  // namespace

void cfg_read_runtime_sections(GameRuntimeConfig& out, const toml::value& root, const fs::path& project_root) {
    // A fresh struct drops the values of an earlier read, which matters for the lists, since the
    // readers append to them. If a reader throws, out is left partly filled.
    out = GameRuntimeConfig{};
    read_localization(out, root);
    read_runtime(out, root, project_root);
    read_quillow_timing(out, root);
    read_video(out, root);
    read_audio(out, root);
    read_controller(out, root);
}
