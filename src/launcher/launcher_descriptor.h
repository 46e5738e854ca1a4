// The record start-up fills for the launcher before it runs: display texts,
// the system profile, the binding-file paths, capability flags, choice lists
// and the host callbacks (BIOS check, disc probe, memory-card summary, the
// extra action, the code-generation actions, the mods table). Zero-filled by
// its owner first; a null text means the text is not given. Text pointers
// must stay valid while the launcher runs.
#pragma once

#include <cstddef>
#include <cstdint>

struct LauncherDiscInfo;   // config/setup_disc.h
struct LauncherBiosCheck;  // config/setup_bios.h
struct ModsApi;            // the mods table the mod pages call
struct NetplayOps;         // launcher/launcher_netplay.h

// Progress of a long code-generation step: fraction 0..1, or -1 for text
// only; a null text keeps the current one.
using CodegenProgressFn = void (*)(void* user, float fraction, const char* text);

// One disc of a multi-disc game (disc numbers count from 1; label is null
// when the code-generation glue fills the list).
struct DiscSetEntry {
    uint64_t number;
    const char* label;
    const char* path;
};

// What the memory-card summary callback fills: a 131,072-byte image whose
// first two bytes are "MC" is valid; used_blocks counts directory frames in
// use, used[] flags each of the 15 blocks; left_out says that what stands
// at the path is no card for the game (the run leaves the slot empty).
struct LauncherCardInfo {
    int32_t valid;
    int32_t used_blocks;
    uint8_t used[15];
    int32_t left_out;
};

using LauncherMediaSelectedFn = int (*)(void* user, const char* disc, const char* bios);
using LauncherSelectDiscSetFn = int (*)(void* user, const char* const* paths, int count, const char* bios);
using LauncherProbeDiscFn = int (*)(const char* path, LauncherDiscInfo* info);
using LauncherCardSummaryFn = int (*)(const char* path, LauncherCardInfo* info);
using LauncherCheckBiosFn = int (*)(const char* path, LauncherBiosCheck* result);
using LauncherExtraActionFn = int (*)(const char* source, char* out_path, size_t out_size, char* out_error,
                                      size_t error_size);
// generate(disc, out, out_size, err, err_size, progress, user) -> 1 / 0.
using LauncherGenerateFn = int (*)(const char* disc, char* out, size_t out_size, char* err, size_t err_size,
                                   CodegenProgressFn progress, void* user);
// Long operations without a disc (schedule a rebuild, FMV optimise, ensure
// the toolchain): (out, out_size, err, err_size, progress, user) -> 1 / 0.
using LauncherCodegenOpFn = int (*)(char* out, size_t out_size, char* err, size_t err_size,
                                    CodegenProgressFn progress, void* user);
// Short queries (toolchain status, update check, notice): (out, size) -> 1 / 0.
using LauncherCodegenQueryFn = int (*)(char* out, size_t size);

struct LauncherDescriptor {
    // ---- identity and profile ----
    const char* title;         // "Unknown Game" when null
    const char* region_label;  // "" when null
    int player_ports;          // 0 reads as 2, negative as 1, capped at 8
    const char* console_name;  // "PLAYSTATION"
    const char* system_id;     // "psx"
    const char* media_noun;    // "ROM" when null
    const char* icon_path;     // window icon image
    const char* boxart_path;

    // ---- binding files ----
    const char* hotkey_config_path;  // config.ini
    const char* keybinds_path;       // keybinds.ini

    // ---- controller ports ----
    uint32_t controller_caps[2];
    int controller_value;  // clamped 0..2: each port's initial pad type
    uint32_t hide_controller_page;

    // ---- settings rows the host supports ----
    uint32_t offers_window_size;
    uint32_t offers_renderer;
    uint32_t offers_supersampling;
    uint32_t offers_antialiasing;
    uint32_t offers_texture_filter;
    uint32_t offers_screen_model;
    uint32_t offers_frame_interpolation;
    uint32_t offers_audio_quality;
    uint32_t offers_skip_fmv;
    uint32_t capability13;
    uint32_t capability14;
    uint32_t offers_perspective_textures;
    uint32_t offers_rewind;
    uint32_t offers_vsync;
    uint32_t offers_fmv_filter;
    int bios_required;

    // ---- choice lists ----
    const char* const* language_names;
    uint32_t language_count;
    const char* const* renderer_names;
    uint32_t renderer_count;
    uint32_t host_actions_enabled;
    const char* const* host_action_names;
    int host_action_count;  // clamped 0..8
    int ff_speed_min;       // below 1 reads as 2
    int ff_speed_max;       // at least ff_speed_min

    // ---- host callbacks ----
    LauncherProbeDiscFn probe_disc;
    LauncherCardSummaryFn card_summary;
    LauncherCheckBiosFn check_bios;
    LauncherExtraActionFn extra_action;
    const ModsApi* mods_api;

    // ---- netplay (absent in this build) ----
    uint32_t netplay_enabled;
    const NetplayOps* netplay_ops;
    uint32_t netplay_requested;

    // ---- set-up and media ----
    int force_wizard;  // open on the set-up pages
    LauncherMediaSelectedFn on_media_selected;
    void* media_user_data;

    // ---- code generation, in the order the launcher reads them ----
    // action_label / action_help: the extra action's button and help line;
    // the code-generation glue replaces the conversion's texts with its own.
    const char* action_label;
    const char* action_help;
    int generate_offered;
    const char* generate_label;
    const char* generate_progress_text;
    const char* generate_done_text;
    LauncherGenerateFn generate;
    LauncherCodegenOpFn schedule_rebuild;
    int build_after_generate;
    int restart_after_build;
    const char* rebuild_progress_text;
    const char* rebuild_done_text;
    LauncherCodegenOpFn fmv_optimize;
    const char* pgo_progress_text;
    const char* pgo_done_text;
    int setup_forced;
    int toolchain_managed;
    LauncherCodegenQueryFn toolchain_status;
    LauncherCodegenOpFn toolchain_ensure;
    int codegen_present;
    LauncherCodegenQueryFn update_check;
    LauncherCodegenQueryFn toolchain_notice;

    const DiscSetEntry* disc_set;
    int disc_set_count;  // at most 8 used; stops at the first entry without a path
    LauncherSelectDiscSetFn select_disc_set;
    // What the last run's mod guards stopped (null or empty: nothing).
    const char* mods_notice;
    // Why the disc the host was given cannot be played (null or empty:
    // nothing to tell): one short line shown with the disc step, and the
    // whole account shown when it is pointed at.
    const char* media_notice;
    const char* media_notice_detail;
};
