// How the runtime hosts the game build: the [localization], [runtime],
// [quillow_timing], [video], [audio] and [controller] sections of game.toml,
// plus the small value parsers that every configuration reader shares.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct LanguageEntry {
    std::string code;  // never empty
    std::string label;
};

// Sectors the CD-ROM controller serves at a fixed rate once the drive reads
// the arm LBA.
struct WarmCdRouteConfig {
    uint32_t arm_lba = 0;
    std::vector<uint32_t> lbas;
    uint32_t instant_max_per_frame = 32;
};

struct GameRuntimeConfig {
    bool has_debug_port = false;
    uint16_t debug_port = 0;
    std::string language = "en";
    std::vector<LanguageEntry> languages;
    bool has_window_title = false;
    std::string window_title;
    bool has_controller = false;
    std::string controller;
    bool has_memcard_dir = false;
    std::filesystem::path memcard_dir;
    bool has_disc_speed = false;
    std::string disc_speed;
    bool has_instant_max_per_frame = false;
    uint32_t instant_max_per_frame = 0;
    std::vector<WarmCdRouteConfig> warm_cd_routes;
    bool fast_boot = false;
    bool openbios = true;
    bool bios_hle = true;
    bool bios_hle_keep_intro = false;
    bool hle_scheduler = true;
    bool overlay_cache = false;
    bool overlay_capture_history = false;
    std::string overlay_capture_persist_dir;
    bool turbo_loads = false;
    bool has_turbo_loads = false;
    bool offer_turbo_loads = false;
    bool has_offer_turbo_loads = false;
    bool turbo_audio_sink = false;
    bool idle_skip = false;
    bool overlay_autocompile = false;
    std::string overlay_autocompile_cmd;
    bool overlay_autocompile_tcc = false;
    std::string overlay_autocompile_cmd_tcc;
    std::string overlay_backend;
    bool has_overlay_region_floor = false;
    uint32_t overlay_region_floor = 0;
    std::vector<uint32_t> overlay_native_block;
    bool has_quillow_timing = false;
    std::string quillow_timing_mode = "stock";
    int32_t quillow_extra_early = 0;
    int32_t quillow_extra_late = 0;
    uint32_t supersampling = 1;
    uint32_t window_width = 0;  // 0: not set
    bool antialiasing = true;
    bool texture_filtering_bilinear = false;
    uint32_t fmv_filter = 0;
    int32_t renderer = 1;  // 0 software, 1 opengl, 2 vulkan
    bool geometry_correction = false;
    bool perspective_texturing = false;
    bool pgxp_cpu_mode = false;
    double pgxp_tolerance = 0.5;
    bool offer_vulkan = false;
    bool low_latency_input = true;
    int32_t vsync = 1;  // 1 on, 0 off, -1 adaptive
    bool frame_interpolation = false;
    int32_t frame_interpolation_fps = 0;  // 0: follow the display
    bool offer_frame_interpolation = true;
    int32_t crt_filter = 0;
    bool auto_skip_fmv = false;
    bool offer_skip_fmv = true;
    int32_t fmv_skip_total_table = 0;
    int32_t fmv_skip_movie_id = 0;
    int32_t fmv_skip_end_total = 0;
    bool fmv_skip_no_xa = false;
    int32_t fmv_skip_no_xa_hold = 4;
    int32_t aspect_w = 4;
    int32_t aspect_h = 3;
    uint32_t buffer_ms = 180;
    bool spu_hq = false;
    bool has_pad_config = false;
    int32_t p1_mode = 1;  // 1 analog, 2 digital
    int32_t p2_mode = 1;
    bool has_p1_device = false;
    bool has_p2_device = false;
    std::string p1_device;
    std::string p2_device;
    bool lock_mode = false;
    bool lock_device = false;
    bool has_deadzone = false;
    uint32_t deadzone = 0;
    bool has_multitap_port = false;
    uint32_t multitap_port = 1;
    bool has_multitap_analog = false;
    bool multitap_analog = true;
    bool legacy_pad_config = false;
    bool has_anti_deadzone = false;
    uint32_t anti_deadzone = 0;
};

// Hex text to 32 bits: leading white space, an optional sign (a minus
// negates modulo 2^32), an optional "0x"; reading stops at the first
// non-hex character. Throws std::runtime_error naming `label` when no digit
// is read or the magnitude needs more than 32 bits.
uint32_t cfg_parse_hex_u32(const std::string& text, const std::string& label);

// "W:H" with 1..99 on each side, between 4:3 and 32:9 inclusive. On false the
// outputs are untouched.
bool cfg_parse_aspect_ratio(const std::string& text, int32_t& w, int32_t& h);

// "nearest" 0, "bilinear" 1, "sharp" 2, "bicubic" 3; exact match only.
bool cfg_parse_fmv_filter(const std::string& text, uint32_t& value);

// Pad-mode words, any letter case: "analog" 1, "digital" 2, anything else
// `fallback`. The strict form refuses "hybrid" (throws); the lenient form
// (settings.toml) reads it as analog.
int32_t cfg_parse_pad_mode(const std::string& text, int32_t fallback);
int32_t cfg_parse_pad_mode_lenient(const std::string& text, int32_t fallback);

// ASCII lower-case copy.
std::string cfg_ascii_lower(std::string s);
