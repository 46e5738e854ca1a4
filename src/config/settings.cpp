/*
 * Loads a player's settings file into a UserSettings and goes on past single bad values, reporting
 * them as warnings. cfg_load_settings puts the defaults in place, parses the file, and then runs
 * one reader per section. The defaults have to come first because the warnings quote them as what
 * is used instead. The readers fetch keys through key_of, which notes the names asked for in a
 * shared ReadContext, so names left over can be reported as unknown. A file that cannot be read or
 * parsed returns the defaults with parse_failed set.
 */
#include "config/settings.h"

#include "config/runtime_config.h"
#include "config/toml_file.h"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

void cfg_settings_defaults(UserSettings& s) {
    // Assigning a fresh struct clears flags, warnings and texts of an earlier load. The lines
    // below set .value but not .has, so a default can still be told from a value the file gave.
    s = UserSettings{};
    s.renderer.value = 1;
    s.supersampling.value = 1;
    s.window_width.value = 1280;
    s.antialiasing.value = true;
    s.low_latency_input.value = true;
    s.vsync.value = 1;
    s.rewind_depth.value = 50;
    s.rewind_interval.value = 15;
    s.rewind_pad.value = 1272;
    s.save_state_menu_pad.value = 2040;
    s.frequency.value = 44100;
    s.disc_selected.value = 1;
    s.enable1.value = true;
    s.enable2.value = true;
    // Seat 0 starts on the keyboard and the others without a device. These per-seat arrays keep
    // their flags in separate has_ arrays, which stay as the reset left them.
    for (int i = 0; i < kSettingsSeats; ++i) {
        s.device[size_t(i)] = i == 0 ? "keyboard" : "none";
        s.mode[size_t(i)] = 1;
        s.pad_deadzone[size_t(i)] = 3277;
    }
    s.deadzone.value = 3277;
    s.multitap.value = true;
    s.multitap_analog.value = true;
    s.language.value = "en";
    s.quillow_mode.value = "stock";
}

namespace {

// The reading of one file: which keys of the current section the readers
// asked for (the rest are unknown) and the warnings so far.
struct ReadContext {
    std::string file;
    std::string section;
    // Names looked up in the current section, whether found or not; cleared when the next section
    // starts.
    std::set<std::string> asked;
    // Points at the list inside the UserSettings being filled; not owned.
    std::vector<std::string>* warnings = nullptr;
};
// Lets the helpers below reach the context without passing it through each reader. It points at a
// local of cfg_load_settings, which sets it before the sections run and back to null before
// returning. While it is null, warnings are dropped.
ReadContext* g_read = nullptr;

// A value as the player wrote it, on one line and not too long.
std::string shown(const toml::value& v) {
    if (v.is_table()) return "a table";
    if (v.is_array()) return "an array";
    std::string text;
    if (v.is_string()) {
        text = "\"" + v.as_string().str + "\"";
    } else if (v.is_boolean()) {
        text = v.as_boolean() ? "true" : "false";
    } else if (v.is_integer()) {
        text = std::to_string(v.as_integer());
    } else {
        // Floats and dates end up here and are printed through the library's stream operator.
        std::ostringstream out;
        out << v;
        text = out.str();
    }
    std::string clean;
    for (char c : text) {
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be -61, fall
        // below 0x20 and be escaped. A newline comes out as \x0A, so a value cannot split its
        // warning line.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            clean += fmt::format("\\x{:02X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        else
            clean += c;
        // Checked after each append, so 80 characters pass whole and the 81st brings the dots. An
        // escape adds four characters, so the text can reach 84 before them.
        if (clean.size() > 80) {
            clean += "...";
            break;
        }
    }
    return clean;
}

void warn_line(const std::string& text) {
    if (g_read && g_read->warnings) g_read->warnings->push_back(g_read->file + ": " + text);
}

// `used` says what stands instead ("the default, opengl, is used unless
// game.toml sets it").
void reject(const char* key, const toml::value& v, const std::string& expected, const std::string& used) {
    // Reports and changes nothing: the field keeps what it held, and the caller supplies the
    // wording for what applies instead.
    warn_line(fmt::format("[{}] {} = {} ignored (expected {}); {}", g_read ? g_read->section : "", key, shown(v),
                          expected, used));
}

std::string the_default(const std::string& value) {
    return "the default, " + value + ", is used unless game.toml sets it";
}
// The explicit std::string is needed: a bare const char* converts to bool in preference to
// std::string, so this overload would call itself without end. Callers wrap their literals for the
// same reason.
std::string the_default(bool value) { return the_default(std::string(value ? "true" : "false")); }
std::string the_default(int32_t value) { return the_default(std::to_string(value)); }
const char* kUnset = "the key stays unset";

// "\"a\", \"b\" or \"c\"" for the words a key takes.
std::string word_list(std::initializer_list<const char*> words) {
    std::string out;
    size_t i = 0;
    for (const char* w : words) {
        // The separator goes in front of each word but the first, and the last one gets " or ", so
        // two words have no comma.
        if (i) out += i + 1 == words.size() ? " or " : ", ";
        out += '"';
        out += w;
        out += '"';
        ++i;
    }
    return out;
}

// Guarded readers: each takes the key only when it has the exact TOML type
// and an acceptable value; anything else leaves the default and clear flag
// and says so.
const toml::value* key_of(const toml::value& t, const char* key) {
    // Recorded before the lookup, so asking for a name is what makes it known. The reject paths
    // ask again for the same key, which is harmless in a set. The table must be a real one, as
    // cfg_load_settings checks before calling a reader.
    if (g_read) g_read->asked.insert(key);
    const auto& table = t.as_table();
    auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
}

void take_bool(const toml::value& t, const char* key, SettingValue<bool>& out) {
    const toml::value* v = key_of(t, key);
    if (!v) return;
    if (v->is_boolean())
        out = {true, v->as_boolean()};
    else
        reject(key, *v, "true or false", the_default(out.value));
}

// The string at `key`; a value of another type is reported with `expected`
// and gives nullptr.
const std::string* string_of(const toml::value& t, const char* key, const std::string& expected,
                             const std::string& used) {
    const toml::value* v = key_of(t, key);
    if (!v) return nullptr;
    // The pointer refers to the string inside the parsed tree and stays good while that tree lives
    // in cfg_load_settings.
    if (v->is_string()) return &v->as_string().str;
    reject(key, *v, expected, used);
    return nullptr;
}

const int64_t* int_of(const toml::value& t, const char* key, const std::string& expected, const std::string& used) {
    const toml::value* v = key_of(t, key);
    if (!v) return nullptr;
    // The type must match exactly, so a float such as 2.0 is reported instead of converted.
    if (v->is_integer()) return &v->as_integer();
    reject(key, *v, expected, used);
    return nullptr;
}

void take_int(const toml::value& t, const char* key, int64_t lo, int64_t hi, SettingValue<int32_t>& out) {
    const std::string expected = fmt::format("an integer from {} to {}", lo, hi);
    const int64_t* x = int_of(t, key, expected, the_default(out.value));
    if (!x) return;
    // Compared as 64 bits before the cast, so 4294967297 is reported instead of wrapping to 1.
    if (*x >= lo && *x <= hi)
        out = {true, int32_t(*x)};
    else
        reject(key, *key_of(t, key), expected, the_default(out.value));
}

void take_nonempty(const toml::value& t, const char* key, SettingValue<std::string>& out) {
    // The wording is settled from the default before out can change. With an empty default there
    // is nothing to quote, so the message says the key stays unset.
    const std::string used = out.value.empty() ? std::string(kUnset) : the_default("\"" + out.value + "\"");
    const std::string* s = string_of(t, key, "a non-empty string", used);
    if (!s) return;
    if (!s->empty())
        out = {true, *s};
    else
        reject(key, *key_of(t, key), "a non-empty string", used);
}

void take_path(const toml::value& t, const char* key, SettingValue<fs::path>& out) {
    const std::string* s = string_of(t, key, "a path in a string", kUnset);
    if (!s) return;
    if (!s->empty())
        out = {true, fs::path(*s)};
    else
        reject(key, *key_of(t, key), "a path in a string", kUnset);
}

// `shown_default` names the default's word.
void take_word(const toml::value& t, const char* key, std::initializer_list<std::pair<const char*, int32_t>> words,
               const char* shown_default, SettingValue<int32_t>& out) {
    std::string expected;
    size_t i = 0;
    for (const auto& [word, value] : words) {
        (void)value;
        if (i) expected += i + 1 == words.size() ? " or " : ", ";
        expected += '"';
        expected += word;
        expected += '"';
        ++i;
    }
    const std::string used = the_default(std::string(shown_default));
    const std::string* s = string_of(t, key, expected, used);
    if (!s) return;
    for (const auto& [word, value] : words) {
        // An exact, case-sensitive match: "OpenGL" is reported, not taken as "opengl". Several
        // words may carry the same number, as "on" and "vsync" do.
        if (*s == word) {
            out = {true, value};
            return;
        }
    }
    reject(key, *key_of(t, key), expected, used);
}

// Nearest allowed value; on a tie the smaller one. A value that is not
// itself allowed is reported with the one used.
template <size_t N>
int32_t snap(const char* key, int64_t x, const int32_t (&allowed)[N]) {
    int32_t best = allowed[0];
    for (int32_t a : allowed) {
        // The distance is taken in unsigned arithmetic because x can be any 64-bit integer from
        // the file, and a signed difference could overflow near the limits.
        const auto d = [x](int64_t v) { return x > v ? uint64_t(x) - uint64_t(v) : uint64_t(v) - uint64_t(x); };
        // The strict comparison keeps the earlier entry on a tie, so the list must ascend for the
        // smaller one to win. 125 against 50, 100, 150, 200 has distances 75, 25, 25, 75 and gives
        // 100.
        if (d(a) < d(best)) best = a;
    }
    if (best != x) {
        std::string list;
        for (size_t i = 0; i < N; ++i) list += (i ? ", " : "") + std::to_string(allowed[i]);
        warn_line(fmt::format("[{}] {} = {} is not one of {}; {} is used", g_read ? g_read->section : "", key, x,
                              list, best));
    }
    return best;
}

void read_video(UserSettings& s, const toml::value& t) {
    take_word(t, "renderer", {{"software", 0}, {"opengl", 1}, {"vulkan", 2}}, "opengl", s.renderer);
    take_int(t, "supersampling", 1, 4, s.supersampling);
    take_int(t, "window_width", 640, 3840, s.window_width);
    take_bool(t, "antialiasing", s.antialiasing);
    take_word(t, "texture_filtering", {{"nearest", 0}, {"bilinear", 1}}, "nearest", s.texture_filtering);
    {
        const std::string expected = word_list({"nearest", "bilinear", "sharp", "bicubic"});
        if (const std::string* f = string_of(t, "fmv_filter", expected, the_default(std::string("nearest")))) {
            uint32_t v;
            // v is written on success only, so the other branch must not read it.
            if (cfg_parse_fmv_filter(*f, v))
                s.fmv_filter = {true, int32_t(v)};
            else
                reject("fmv_filter", *key_of(t, "fmv_filter"), expected, the_default(std::string("nearest")));
        }
    }
    take_bool(t, "geometry_correction", s.geometry_correction);
    take_bool(t, "perspective_texturing", s.perspective_texturing);
    take_word(t, "crt_filter", {{"raw", 0}, {"crt", 1}, {"composite", 2}, {"trinitron", 3}}, "raw", s.crt_filter);
    take_bool(t, "auto_skip_fmv", s.auto_skip_fmv);
    take_bool(t, "turbo_loads", s.turbo_loads);
    take_bool(t, "fast_boot", s.fast_boot);
    take_bool(t, "bios_hle", s.bios_hle);
    if (const toml::value* v = key_of(t, "fullscreen")) {
        if (v->is_integer()) {
            const int64_t x = v->as_integer();
            // A number outside 0..2 still counts as set and becomes 0, with a warning, while a
            // value that is neither integer nor boolean leaves flag and default alone.
            s.fullscreen = {true, x >= 0 && x <= 2 ? int32_t(x) : 0};
            if (x < 0 || x > 2) warn_line(fmt::format("[video] fullscreen = {} is not 0, 1 or 2; 0 is used", x));
        } else if (v->is_boolean()) {
            s.fullscreen = {true, v->as_boolean() ? 1 : 0};
        } else {
            reject("fullscreen", *v, "0, 1, 2, true or false", the_default(s.fullscreen.value));
        }
    }
    take_bool(t, "low_latency_input", s.low_latency_input);
    take_word(t, "vsync", {{"on", 1}, {"vsync", 1}, {"off", 0}, {"immediate", 0}, {"adaptive", -1}}, "on",
              s.vsync);
    take_bool(t, "frame_interpolation", s.frame_interpolation);
    {
        const char* expected = "0, or an integer of 90 or more";
        if (const int64_t* x = int_of(t, "frame_interpolation_fps", expected, the_default(0))) {
            // Values beyond 32 bits are refused rather than wrapped.
            if (*x == 0 || (*x >= 90 && *x <= std::numeric_limits<int32_t>::max()))
                s.frame_interpolation_fps = {true, int32_t(*x)};
            else
                reject("frame_interpolation_fps", *key_of(t, "frame_interpolation_fps"), expected, the_default(0));
        }
    }
    {
        const char* expected = "\"W:H\" between 4:3 and 32:9";
        const std::string used = the_default(std::string("4:3"));
        if (const std::string* a = string_of(t, "aspect_ratio", expected, used)) {
            // The parser writes both sides or neither, so a refused ratio leaves the default pair
            // in place and the flag clear.
            if (cfg_parse_aspect_ratio(*a, s.aspect_w, s.aspect_h))
                s.has_aspect_ratio = true;
            else
                reject("aspect_ratio", *key_of(t, "aspect_ratio"), expected, used);
        }
    }
    take_bool(t, "adaptive_view", s.adaptive_view);
    take_bool(t, "rewind", s.rewind);
    // Both lists ascend, as the tie rule of snap needs.
    static const int32_t kDepths[] = {50, 100, 150, 200};
    static const int32_t kIntervals[] = {1, 4, 8, 12, 15};
    // Any integer counts as set here: snap moves 60 to 50 and 1000 to 200 and warns, instead of
    // refusing the value.
    if (const int64_t* x = int_of(t, "rewind_depth", "an integer", the_default(s.rewind_depth.value)))
        s.rewind_depth = {true, snap("rewind_depth", *x, kDepths)};
    if (const int64_t* x = int_of(t, "rewind_interval", "an integer", the_default(s.rewind_interval.value)))
        s.rewind_interval = {true, snap("rewind_interval", *x, kIntervals)};
}

void read_audio(UserSettings& s, const toml::value& t) {
    {
        const char* expected = "32000, 32040, 44100 or 48000";
        if (const int64_t* x = int_of(t, "frequency", expected, the_default(s.frequency.value))) {
            // A fixed set without rounding: 44000 is refused and the default 44100 stays, unlike
            // the rewind keys, which move to the nearest value.
            if (*x == 32000 || *x == 32040 || *x == 44100 || *x == 48000)
                s.frequency = {true, int32_t(*x)};
            else
                reject("frequency", *key_of(t, "frequency"), expected, the_default(s.frequency.value));
        }
    }
    take_bool(t, "spu_hq", s.spu_hq);
}

void read_controller(UserSettings& s, const toml::value& t) {
    for (int n = 1; n <= kSettingsSeats; ++n) {
        const size_t i = size_t(n - 1);
        // Builds "p1", "p2" and so on from two characters. One digit is all it can hold, so the
        // scheme works for seats 1 to 9.
        const std::string p = {'p', char('0' + n)};
        const std::string device = p + "_device", analog = p + "_analog", mode = p + "_mode",
                          deadzone = p + "_deadzone";
        const std::string device_used = the_default("\"" + s.device[i] + "\"");
        if (const std::string* d = string_of(t, device.c_str(), "a device name", device_used)) {
            if (!d->empty()) {
                s.device[i] = *d;
                s.has_device[i] = true;
            } else {
                reject(device.c_str(), *key_of(t, device.c_str()), "a device name", device_used);
            }
        }
        if (const toml::value* v = key_of(t, analog.c_str())) {
            if (v->is_boolean()) {
                s.mode[i] = v->as_boolean() ? 1 : 2;
                s.has_mode[i] = true;
            } else {
                reject(analog.c_str(), *v, "true or false", "the seat's mode stays as it is");
            }
        }
        // Read after the _analog key, so the word wins when a seat has both: p1_analog = false
        // with p1_mode = "analog" ends as 1.
        if (const std::string* m = string_of(t, mode.c_str(), "\"analog\" or \"digital\"", "analog is used")) {
            // An unknown word still sets the seat, to analog, and the check below adds the
            // warning. "hybrid" becomes analog without one.
            s.mode[i] = cfg_parse_pad_mode_lenient(*m, 1);
            s.has_mode[i] = true;
            const std::string lower = cfg_ascii_lower(*m);
            if (lower != "analog" && lower != "digital" && lower != "hybrid")
                warn_line(fmt::format("[controller] {} = {} is not \"analog\" or \"digital\"; analog is used", mode,
                                      shown(*key_of(t, mode.c_str()))));
        }
        {
            const char* expected = "an integer from 0 to 32767";
            if (const int64_t* x = int_of(t, deadzone.c_str(), expected, the_default(s.pad_deadzone[i]))) {
                if (*x >= 0 && *x <= 32767) {
                    s.pad_deadzone[i] = int32_t(*x);
                    s.has_pad_deadzone[i] = true;
                } else {
                    reject(deadzone.c_str(), *key_of(t, deadzone.c_str()), expected, the_default(s.pad_deadzone[i]));
                }
            }
        }
    }
    take_bool(t, "multitap", s.multitap);
    take_bool(t, "multitap_analog", s.multitap_analog);
    take_int(t, "deadzone", 0, 32767, s.deadzone);
    // Runs after the seat loop so that a seat's own value has priority. deadzone = 5000 with
    // p2_deadzone = 1000 leaves 1000 for the second seat and gives 5000 to those without a value.
    // Raising their flags makes the shared value count as their own.
    if (s.deadzone.has) {
        for (size_t i = 0; i < kSettingsSeats; ++i) {
            if (!s.has_pad_deadzone[i]) {
                s.pad_deadzone[i] = s.deadzone.value;
                s.has_pad_deadzone[i] = true;
            }
        }
    }
}

void read_quillow(UserSettings& s, const toml::value& t) {
    const std::string expected = word_list({"stock", "off", "medium", "permissive", "easy", "custom"});
    if (const std::string* m = string_of(t, "mode", expected, the_default(std::string("stock")))) {
        const std::string lower = cfg_ascii_lower(*m);
        // This list repeats the words of expected and has to match them. The file's word is
        // compared and stored in lower case, so "Easy" becomes "easy".
        for (const char* w : {"stock", "off", "medium", "permissive", "easy", "custom"}) {
            if (lower == w) {
                s.quillow_mode = {true, lower};
                break;
            }
        }
        // If no word matched, has is still false from the defaults, so it doubles as the not-found
        // mark. This relies on the section being read once per load.
        if (!s.quillow_mode.has) reject("mode", *key_of(t, "mode"), expected, the_default(std::string("stock")));
    }
    take_int(t, "extra_early", 0, 60, s.quillow_extra_early);
    take_int(t, "extra_late", 0, 60, s.quillow_extra_late);
}

}  // namespace

namespace {

// "line 3, column 7: missing key-value separator `=`" from the parser's
// error (its first line, without the parser's own prefixes).
std::string syntax_error_text(const toml::exception& e) {
    std::string what = e.what();
    // find gives npos when there is no newline, and substr then keeps the whole text.
    what = what.substr(0, what.find('\n'));
    if (what.rfind("[error] ", 0) == 0) what.erase(0, 8);
    if (what.rfind("toml::", 0) == 0) {
        // The search is for a colon and a space, so the "::" inside the name does not end it. A
        // text such as "toml::f: bad key" is cut to "bad key".
        const size_t colon = what.find(": ");
        if (colon != std::string::npos) what.erase(0, colon + 2);
    }
    const toml::source_location& at = e.location();
    std::string out = fmt::format("line {}, column {}", at.line(), at.column());
    return what.empty() ? out : out + ": " + what;
}

}  // namespace

UserSettings cfg_load_settings(const fs::path& path) {
    UserSettings s;
    cfg_settings_defaults(s);
    std::error_code ec;
    // No path or no file is a normal case: the defaults come back with parse_failed unset. The ec
    // overload keeps a failed lookup from throwing, and such a lookup counts as no file.
    if (path.empty() || !fs::exists(path, ec)) return s;

    toml::value root;
    try {
        std::string why;
        std::optional<std::string> text = cfg_read_text_file(path, &why);
        // Turns an unreadable file into the exception handled just below, so the reason ends up in
        // refused_reason.
        if (!text) throw CfgTomlRefused(why);
        root = cfg_parse_toml_text(*text, path.string());
    } catch (const CfgTomlRefused& e) {
        s.parse_failed = true;
        s.refused_reason = e.what();
        return s;
    } catch (const toml::exception& e) {
        // This handler has to stand ahead of the std::exception one, which would otherwise take
        // the parser's errors too and lose the line and column.
        s.parse_failed = true;
        s.syntax_error = syntax_error_text(e);
        return s;
    } catch (const std::exception&) {
        s.parse_failed = true;
        return s;
    }
    if (!root.is_table()) {
        s.parse_failed = true;
        return s;
    }

    ReadContext context;
    context.file = path.string();
    context.warnings = &s.warnings;
    g_read = &context;
    std::set<std::string> sections;
    auto section = [&](const char* name, auto&& reader) {
        // Noted even when the file lacks the section, and before the table check, so a known name
        // with a wrong type is not reported a second time as unknown at the end.
        sections.insert(name);
        const auto& table = root.as_table();
        auto it = table.find(name);
        if (it == table.end()) return;
        if (!it->second.is_table()) {
            warn_line(fmt::format("{} = {} is not a section; [{}] is ignored", name, shown(it->second), name));
            return;
        }
        // Must be set before the reader runs, since the warnings print it. asked has to start
        // empty too, or "path" asked for in [bios] would hide an unknown "path" in a later
        // section.
        context.section = name;
        context.asked.clear();
        reader(it->second);
        // (Names sorted: the parsed table keeps no order.)
        std::set<std::string> unknown;
        for (const auto& [key, value] : it->second.as_table()) {
            (void)value;
            if (!context.asked.count(key)) unknown.insert(key);
        }
        for (const std::string& key : unknown) warn_line(fmt::format("unknown key [{}] {} ignored", name, key));
    };
    section("video", [&](const toml::value& t) { read_video(s, t); });
    section("audio", [&](const toml::value& t) { read_audio(s, t); });
    section("hotkeys", [&](const toml::value& t) {
        take_int(t, "rewind_pad", 0, 2098151, s.rewind_pad);
        take_int(t, "save_state_menu_pad", 0, 2098151, s.save_state_menu_pad);
    });
    section("launcher", [&](const toml::value& t) { take_bool(t, "skip_launcher", s.skip_launcher); });
    section("netplay", [&](const toml::value& t) {
        take_nonempty(t, "player_name", s.player_name);
        take_nonempty(t, "lobby_url", s.lobby_url);
    });
    section("bios", [&](const toml::value& t) { take_path(t, "path", s.bios_path); });
    section("disc", [&](const toml::value& t) {
        take_path(t, "path", s.disc_path);
        const char* expected = "a disc number from 1";
        if (const int64_t* x = int_of(t, "selected", expected, the_default(1))) {
            // Too large a number is refused and leaves the default, while 0 or less becomes 1,
            // counts as set and gets its own warning. 3000000000 takes the first route, -2 the
            // second.
            if (*x <= std::numeric_limits<int32_t>::max())
                s.disc_selected = {true, *x <= 0 ? 1 : int32_t(*x)};
            else
                reject("selected", *key_of(t, "selected"), expected, the_default(1));
            if (*x <= 0) warn_line(fmt::format("[disc] selected = {} is below 1; 1 is used", *x));
        }
    });
    section("memcard", [&](const toml::value& t) {
        take_path(t, "dir", s.memcard_dir);
        take_path(t, "card1", s.card1);
        take_path(t, "card2", s.card2);
        take_bool(t, "enable1", s.enable1);
        take_bool(t, "enable2", s.enable2);
    });
    section("localization", [&](const toml::value& t) { take_nonempty(t, "language", s.language); });
    section("quillow_timing", [&](const toml::value& t) { read_quillow(s, t); });
    section("controller", [&](const toml::value& t) { read_controller(s, t); });
    // The map puts the names in sorted order, so the warnings do not depend on the order of the
    // parsed table.
    std::map<std::string, bool> unknown;  // name, is a table
    for (const auto& [name, value] : root.as_table())
        if (!sections.count(name)) unknown[name] = value.is_table();
    for (const auto& [name, table] : unknown)
        warn_line(table ? fmt::format("unknown section [{}] ignored", name)
                        : fmt::format("unknown key {} outside any section ignored", name));
    // context is a local, so the pointer to it must not outlive this call.
    g_read = nullptr;
    return s;
}
