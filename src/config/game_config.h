// The game build's description (game.toml) as one plain value.
#pragma once

#include "config/runtime_config.h"
#include "config/widescreen_config.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// One instruction the code generator replaces.
struct RecompilerPatch {
    // Never empty after loading, and unique within the file.
    std::string id;
    // A multiple of four, stored with its segment bits. Two patches may not share a physical
    // address, even through different segments.
    uint32_t address = 0;
    // Both words are mandatory in the TOML. The loader only stores them; it does not compare
    // `expected` with the executable.
    uint32_t expected = 0;
    uint32_t replacement = 0;
    std::string note;
};

// The five addresses are set together or all stay 0. The event_horizon members are filled only
// when the five are present.
struct VsyncQueryConfig {
    uint32_t func = 0;
    uint32_t counter_addr = 0;
    uint32_t gpustat_ptr_addr = 0;
    uint32_t timer1_ptr_addr = 0;
    uint32_t timer1_cache_addr = 0;
    std::vector<uint32_t> event_horizon_sites;
    std::vector<uint32_t> event_horizon_extra_sites;
    bool event_horizon_any = false;
};

// Values taken from the boot executable's header when game.toml leaves
// them out.
struct ExeAutoDetect {
    // The other members mean something only when this is true, that is, when the header was read
    // and found valid.
    bool found = false;
    uint32_t load_address = 0;
    uint32_t entry_pc = 0;
    // Already rounded up to a multiple of 0x1000.
    uint32_t text_size = 0;
    // Zero means the header names no stack, and the loader then uses its own fallback.
    uint32_t stack_base = 0;
};

// For optional keys the initialisers here are the defaults of the file format: changing one
// changes what existing game.toml files mean when they omit that key.
struct GameConfig {
    std::filesystem::path path;          // absolute game.toml path
    std::filesystem::path project_root;  // absolute
    std::string name;
    std::string id;
    std::string region;
    int32_t players = 1;
    std::filesystem::path exe;
    uint32_t load_address = 0;
    uint32_t entry_pc = 0;
    uint32_t text_size = 0;
    // The same number is written out as the fallback in read_game_table, which assigns this member
    // on every load, so change both together.
    uint32_t stack_base = 0x801FFFF0u;
    // Holds the entries of `discs`, or the single `disc`, resolved against the project root. Empty
    // when neither key is given.
    std::vector<std::filesystem::path> discs;
    std::vector<std::string> disc_serials;
    // When false, disc_crc is just its initial 0 and not a checksum to compare with.
    bool has_disc_crc = false;
    uint32_t disc_crc = 0;
    std::string disc_sha1;
    bool netplay_require_cue = false;
    int32_t netplay_required_tracks = 0;
    bool netplay_has_required_leadout_lba = false;
    int32_t netplay_required_leadout_lba = 0;
    // Stored in lower case, as are the entries of the list below. The two keys are read
    // independently, so both may be filled.
    std::string netplay_required_disc_fp;
    std::vector<std::string> netplay_required_disc_fps;
    // Either empty or "vertical_split" after loading.
    std::string netplay_local_viewport;
    // Empty, "16:9", "21:9" or "adaptive"; not empty only if the viewport above is set as well.
    std::string netplay_local_viewport_aspect;
    std::filesystem::path seeds;
    // This and bios_config stay empty paths when their keys are absent, whereas seeds is
    // mandatory.
    std::filesystem::path bios_thunks;
    std::filesystem::path bios_config;
    std::filesystem::path out_dir;
    bool strict = true;
    // The only other value accepted is "reachable".
    std::string discovery = "whole-image";
    // The executable's file name without .bin or .exe, unless [recompiler] gives out_stem.
    std::string out_stem;
    std::vector<RecompilerPatch> patches;
    GameRuntimeConfig runtime;
    std::vector<uint32_t> sprite_tag_funcs;
    uint32_t sprite_anchor_addr = 0;
    bool hud_sprt_squash = false;
    bool auto_ui_squash = false;
    std::vector<uint32_t> data_shard_funcs;
    std::vector<uint32_t> mod_function_entry_funcs;
    std::vector<uint32_t> hot_funcs;
    bool load_charge_batch = false;
    // Becomes a copy of hot_funcs when batching is on and no list of its own is given.
    std::vector<uint32_t> load_charge_batch_funcs;
    VsyncQueryConfig vsync_query;

    // Widescreen block.
    std::vector<uint32_t> bias_sites;
    std::vector<uint32_t> range_sites;
    std::vector<uint32_t> a1_sites;
    std::vector<uint32_t> screen_x_sites;
    std::vector<uint32_t> slti_sites;
    std::vector<uint32_t> slti_lower_sites;
    std::vector<uint32_t> bltz_sites;
    std::vector<uint32_t> negsub_sites;
    std::vector<uint32_t> vxrange_sites;
    std::vector<uint32_t> depth_sites;
    std::vector<uint32_t> plane_nx_sites;
    std::vector<uint32_t> xclip_load_sites;
    std::vector<uint32_t> nclip_keep_sites;
    std::vector<uint32_t> nclip_exact_sites;
    std::vector<uint32_t> branch_keep_sites;
    std::vector<CullKeepSite> cull_keep;
    std::vector<CullAngleSite> cull_angle;
    std::vector<AspectConeSite> aspect_cone_sites;
    AspectConeConfig aspect_cone;
    int32_t guard_pixels = 0;
    int32_t activation_guard_pixels = 0;
    std::vector<uint32_t> screen_w_imms = {0x140, 0x141};
    std::vector<uint32_t> screen_h_imms = {0xE0, 0xF1};
    std::vector<uint32_t> backdrop_x_sites;
    std::vector<uint32_t> backdrop_unsquash_funcs;
    std::vector<uint32_t> dome_call_sites;
    bool auto_screen_x = false;
    bool auto_backdrop = false;
    bool full_2d = false;
    bool gte_game_mode = false;
    bool precise_nclip = false;
    uint32_t gameplay_state_addr = 0;
    std::vector<uint32_t> gameplay_state_values;
    bool native_wide = true;
    bool nw_hud_corners = false;
    uint32_t nw_left_hud_packet_lo = 0;
    uint32_t nw_left_hud_packet_hi = 0;
    bool nw_backdrop = false;
    bool clear_reveal = false;
    bool nw_flat_backdrop = false;
    bool nw_phase_backdrop = false;
    bool nw_textured_edges = false;
    int32_t nw_textured_edge_scale = 0;
    bool nw_full_mirror = false;
    std::vector<SignedXBound> signed_x_bounds;
    bool offer = true;
    // Set in load from the [video] table, although it stands among the widescreen fields.
    bool offer_vulkan = false;
    bool adaptive_view = false;
    bool offer_ultrawide = false;
    Bg2dLayout bg2d;
};

// Reads and checks the game.toml at `path`. Throws std::runtime_error with
// one message (TOML syntax, type and missing-key problems carry the TOML
// library's own text); there is no partial result.
GameConfig cfg_load_game_config(const std::filesystem::path& path);

// Fingerprint of the parts of `cfg` that shape generated overlay code
// (patches, widescreen code sites, batching lists); list order and repeats
// do not matter.
uint32_t cfg_overlay_config_hash(const GameConfig& cfg);
