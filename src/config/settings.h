// The player's settings.toml: every key optional, each with a presence flag.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// One settings key: `has` is set only when the file gave an acceptable value;
// only then does `value` override anything.
template <class T>
struct SettingValue {
    bool has = false;
    T value{};
};

constexpr int kSettingsSeats = 5;

struct UserSettings {
    bool parse_failed = false;
    // With parse_failed: why the file could not be used when it was not a
    // TOML syntax error (not a regular file, too large, not UTF-8, nested
    // too deep); empty for a syntax error.
    std::string refused_reason;
    // With parse_failed for a syntax error: where ("line 3, column 7") and
    // the parser's one-line description.
    std::string syntax_error;
    // One line for each key the reader did not take as written: unknown
    // sections and keys, wrong types, values out of range or snapped to an
    // allowed one. Each names the file, the key, the value and what is used.
    std::vector<std::string> warnings;

    SettingValue<int32_t> renderer;  // 0 software, 1 opengl, 2 vulkan
    SettingValue<int32_t> supersampling;
    SettingValue<int32_t> window_width;
    SettingValue<bool> antialiasing;
    SettingValue<int32_t> texture_filtering;
    SettingValue<int32_t> fmv_filter;
    SettingValue<bool> geometry_correction;
    SettingValue<bool> perspective_texturing;
    SettingValue<int32_t> crt_filter;
    SettingValue<bool> auto_skip_fmv;
    SettingValue<bool> turbo_loads;
    SettingValue<bool> fast_boot;
    SettingValue<bool> bios_hle;
    SettingValue<int32_t> fullscreen;
    SettingValue<bool> low_latency_input;
    SettingValue<int32_t> vsync;
    SettingValue<bool> frame_interpolation;
    SettingValue<int32_t> frame_interpolation_fps;
    SettingValue<bool> skip_launcher;
    SettingValue<std::string> player_name;
    SettingValue<std::string> lobby_url;
    bool has_aspect_ratio = false;
    int32_t aspect_w = 4;
    int32_t aspect_h = 3;
    SettingValue<bool> adaptive_view;
    SettingValue<bool> rewind;
    SettingValue<int32_t> rewind_depth;
    SettingValue<int32_t> rewind_interval;
    SettingValue<int32_t> rewind_pad;
    SettingValue<int32_t> save_state_menu_pad;
    SettingValue<bool> spu_hq;
    SettingValue<int32_t> frequency;
    SettingValue<std::filesystem::path> bios_path;
    SettingValue<std::filesystem::path> disc_path;
    SettingValue<int32_t> disc_selected;
    SettingValue<std::filesystem::path> memcard_dir;
    SettingValue<std::filesystem::path> card1;
    SettingValue<std::filesystem::path> card2;
    SettingValue<bool> enable1;
    SettingValue<bool> enable2;

    // Controller seats; index 0 is player 1.
    std::array<bool, kSettingsSeats> has_device{};
    std::array<std::string, kSettingsSeats> device;
    std::array<bool, kSettingsSeats> has_mode{};
    std::array<int32_t, kSettingsSeats> mode{};  // 1 analog, 2 digital
    std::array<bool, kSettingsSeats> has_pad_deadzone{};
    std::array<int32_t, kSettingsSeats> pad_deadzone{};

    SettingValue<int32_t> deadzone;  // section-wide
    SettingValue<bool> multitap;
    SettingValue<bool> multitap_analog;
    SettingValue<std::string> language;
    SettingValue<std::string> quillow_mode;
    SettingValue<int32_t> quillow_extra_early;
    SettingValue<int32_t> quillow_extra_late;
};

// Fills `s` with the built-in defaults and clears every flag.
void cfg_settings_defaults(UserSettings& s);

// Reads settings.toml at `path`. Never throws: a missing file gives the
// defaults; a file that cannot be read or parsed gives the defaults with
// `parse_failed` set (and `refused_reason` when it was not a syntax error,
// `syntax_error` when it was); a bad key is left absent with a line in
// `warnings`.
UserSettings cfg_load_settings(const std::filesystem::path& path);

// Writes the whole settings file: fixed header, fixed sections, only the
// present keys. The file is replaced atomically; false when anything fails,
// with the reason in `why`: an existing file that cannot be read is left
// alone, and a value TOML cannot hold (not valid UTF-8) is never written;
// a device, a FIFO, a socket or a folder at `path` (or at the end of a link
// there) is left alone and named in `why`.
bool cfg_write_settings(const std::filesystem::path& path, const UserSettings& s, std::string* why = nullptr);

// Sets the boolean `key` of the [controller] section in the TOML file at
// `path`, leaving every other line as it was; a missing section is appended.
// False (file untouched) for an empty key, an unreadable file or a failed
// write.
bool cfg_update_settings(const std::filesystem::path& path, const std::string& key, bool value);

// True when `line` assigns `key`: after leading blanks, the key (bare or
// quoted) followed by optional blanks and '='. Comment lines never match.
bool cfg_line_sets_key(const std::string& line, const std::string& key);

// Text between the first '[' and the first ']' of `line`; empty when either
// is missing or nothing lies between them.
std::string cfg_section_header_name(const std::string& line);
