#include "config/settings.h"

#include "config/runtime_config.h"
#include "config/toml_file.h"

#include <cstdlib>
#include <limits>

namespace fs = std::filesystem;

void cfg_settings_defaults(UserSettings& s) {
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

// Guarded readers: each takes the key only when it has the exact TOML type
// and an acceptable value; anything else leaves the default and clear flag.
const toml::value* key_of(const toml::value& t, const char* key) {
    const auto& table = t.as_table();
    auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
}

void take_bool(const toml::value& t, const char* key, SettingValue<bool>& out) {
    const toml::value* v = key_of(t, key);
    if (v && v->is_boolean()) out = {true, v->as_boolean()};
}

const std::string* string_of(const toml::value& t, const char* key) {
    const toml::value* v = key_of(t, key);
    return v && v->is_string() ? &v->as_string().str : nullptr;
}

const int64_t* int_of(const toml::value& t, const char* key) {
    const toml::value* v = key_of(t, key);
    return v && v->is_integer() ? &v->as_integer() : nullptr;
}

void take_int(const toml::value& t, const char* key, int64_t lo, int64_t hi, SettingValue<int32_t>& out) {
    const int64_t* x = int_of(t, key);
    if (x && *x >= lo && *x <= hi) out = {true, int32_t(*x)};
}

void take_nonempty(const toml::value& t, const char* key, SettingValue<std::string>& out) {
    const std::string* s = string_of(t, key);
    if (s && !s->empty()) out = {true, *s};
}

void take_path(const toml::value& t, const char* key, SettingValue<fs::path>& out) {
    const std::string* s = string_of(t, key);
    if (s && !s->empty()) out = {true, fs::path(*s)};
}

void take_word(const toml::value& t, const char* key, std::initializer_list<std::pair<const char*, int32_t>> words,
               SettingValue<int32_t>& out) {
    const std::string* s = string_of(t, key);
    if (!s) return;
    for (const auto& [word, value] : words) {
        if (*s == word) {
            out = {true, value};
            return;
        }
    }
}

// Nearest allowed value; on a tie the smaller one.
template <size_t N>
int32_t snap(int64_t x, const int32_t (&allowed)[N]) {
    int32_t best = allowed[0];
    for (int32_t a : allowed) {
        const auto d = [x](int64_t v) { return x > v ? uint64_t(x) - uint64_t(v) : uint64_t(v) - uint64_t(x); };
        if (d(a) < d(best)) best = a;
    }
    return best;
}

void read_video(UserSettings& s, const toml::value& t) {
    take_word(t, "renderer", {{"software", 0}, {"opengl", 1}, {"vulkan", 2}}, s.renderer);
    take_int(t, "supersampling", 1, 4, s.supersampling);
    take_int(t, "window_width", 640, 3840, s.window_width);
    take_bool(t, "antialiasing", s.antialiasing);
    take_word(t, "texture_filtering", {{"nearest", 0}, {"bilinear", 1}}, s.texture_filtering);
    if (const std::string* f = string_of(t, "fmv_filter")) {
        uint32_t v;
        if (cfg_parse_fmv_filter(*f, v)) s.fmv_filter = {true, int32_t(v)};
    }
    take_bool(t, "geometry_correction", s.geometry_correction);
    take_bool(t, "perspective_texturing", s.perspective_texturing);
    take_word(t, "crt_filter", {{"raw", 0}, {"crt", 1}, {"composite", 2}, {"trinitron", 3}}, s.crt_filter);
    take_bool(t, "auto_skip_fmv", s.auto_skip_fmv);
    take_bool(t, "turbo_loads", s.turbo_loads);
    take_bool(t, "fast_boot", s.fast_boot);
    take_bool(t, "bios_hle", s.bios_hle);
    if (const toml::value* v = key_of(t, "fullscreen")) {
        if (v->is_integer()) {
            const int64_t x = v->as_integer();
            s.fullscreen = {true, x >= 0 && x <= 2 ? int32_t(x) : 0};
        } else if (v->is_boolean()) {
            s.fullscreen = {true, v->as_boolean() ? 1 : 0};
        }
    }
    take_bool(t, "low_latency_input", s.low_latency_input);
    take_word(t, "vsync", {{"on", 1}, {"vsync", 1}, {"off", 0}, {"immediate", 0}, {"adaptive", -1}}, s.vsync);
    take_bool(t, "frame_interpolation", s.frame_interpolation);
    if (const int64_t* x = int_of(t, "frame_interpolation_fps")) {
        // Values beyond 32 bits are refused rather than wrapped.
        if (*x == 0 || (*x >= 90 && *x <= std::numeric_limits<int32_t>::max()))
            s.frame_interpolation_fps = {true, int32_t(*x)};
    }
    if (const std::string* a = string_of(t, "aspect_ratio")) {
        if (cfg_parse_aspect_ratio(*a, s.aspect_w, s.aspect_h)) s.has_aspect_ratio = true;
    }
    take_bool(t, "adaptive_view", s.adaptive_view);
    take_bool(t, "rewind", s.rewind);
    static const int32_t kDepths[] = {50, 100, 150, 200};
    static const int32_t kIntervals[] = {1, 4, 8, 12, 15};
    if (const int64_t* x = int_of(t, "rewind_depth")) s.rewind_depth = {true, snap(*x, kDepths)};
    if (const int64_t* x = int_of(t, "rewind_interval")) s.rewind_interval = {true, snap(*x, kIntervals)};
}

void read_audio(UserSettings& s, const toml::value& t) {
    if (const int64_t* x = int_of(t, "frequency")) {
        if (*x == 32000 || *x == 32040 || *x == 44100 || *x == 48000) s.frequency = {true, int32_t(*x)};
    }
    take_bool(t, "spu_hq", s.spu_hq);
}

void read_controller(UserSettings& s, const toml::value& t) {
    for (int n = 1; n <= kSettingsSeats; ++n) {
        const size_t i = size_t(n - 1);
        const std::string p = {'p', char('0' + n)};
        if (const std::string* d = string_of(t, (p + "_device").c_str()); d && !d->empty()) {
            s.device[i] = *d;
            s.has_device[i] = true;
        }
        if (const toml::value* v = key_of(t, (p + "_analog").c_str()); v && v->is_boolean()) {
            s.mode[i] = v->as_boolean() ? 1 : 2;
            s.has_mode[i] = true;
        }
        if (const std::string* m = string_of(t, (p + "_mode").c_str())) {
            s.mode[i] = cfg_parse_pad_mode_lenient(*m, 1);
            s.has_mode[i] = true;
        }
        if (const int64_t* x = int_of(t, (p + "_deadzone").c_str()); x && *x >= 0 && *x <= 32767) {
            s.pad_deadzone[i] = int32_t(*x);
            s.has_pad_deadzone[i] = true;
        }
    }
    take_bool(t, "multitap", s.multitap);
    take_bool(t, "multitap_analog", s.multitap_analog);
    take_int(t, "deadzone", 0, 32767, s.deadzone);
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
    if (const std::string* m = string_of(t, "mode")) {
        const std::string lower = cfg_ascii_lower(*m);
        for (const char* w : {"stock", "off", "medium", "permissive", "easy", "custom"}) {
            if (lower == w) {
                s.quillow_mode = {true, lower};
                break;
            }
        }
    }
    take_int(t, "extra_early", 0, 60, s.quillow_extra_early);
    take_int(t, "extra_late", 0, 60, s.quillow_extra_late);
}

}  // namespace

UserSettings cfg_load_settings(const fs::path& path) {
    UserSettings s;
    cfg_settings_defaults(s);
    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec)) return s;

    toml::value root;
    try {
        std::string why;
        std::optional<std::string> text = cfg_read_text_file(path, &why);
        if (!text) throw CfgTomlRefused(why);
        root = cfg_parse_toml_text(*text, path.string());
    } catch (const CfgTomlRefused& e) {
        s.parse_failed = true;
        s.refused_reason = e.what();
        return s;
    } catch (const std::exception&) {
        s.parse_failed = true;
        return s;
    }
    if (!root.is_table()) {
        s.parse_failed = true;
        return s;
    }

    auto section = [&](const char* name, auto&& reader) {
        const auto& table = root.as_table();
        auto it = table.find(name);
        if (it != table.end() && it->second.is_table()) reader(it->second);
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
        if (const int64_t* x = int_of(t, "selected"); x && *x <= std::numeric_limits<int32_t>::max())
            s.disc_selected = {true, *x <= 0 ? 1 : int32_t(*x)};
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
    return s;
}
