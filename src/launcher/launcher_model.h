// The launcher's whole state for one run: what the host described, a
// working copy of the host settings the pages edit, the selected media,
// verification, set-up, toolchain and job state, the binding-capture state
// and the exit code that ends the frame loop. Operations take the model
// first and tolerate a null model.
#pragma once

#include <cstdint>

#include "config/setup_disc.h"
#include "launcher/launcher.h"
#include "launcher/launcher_netplay.h"

// A row of a profile's binding table.
struct BindingSlot {
    const char* label;
    int id;
};

// The static per-console record; only "psx" is ever selected here.
struct SystemProfile {
    const char* id;
    const char* console_name;
    const char* second_id;
    const char* media_noun;
    const BindingSlot* slots;
    int slot_count;
    const char* pad_image;
    const char* pad_analog_image;
    const char* pad_digital_image;
    int max_players;
    int mouse_bindings;  // allowed when > 1
    bool disc_based;
    const char* file_type_label;
    const char* brand_image;
    const char* brand_image2;
};

const SystemProfile* system_profile_psx();
// By console name (case-insensitive); see the .cpp for the order.
const SystemProfile* system_profile_find(const LauncherDescriptor* d);

constexpr int kModelMaxDiscs = 8;
constexpr int kModelSlots = 24;
constexpr int kPageCount = 7;  // 0 dashboard .. 6 credits

struct LauncherModel {
    // ---- identity and capabilities ----
    const char* title;
    const char* game_region;
    const char* console_name;
    const char* media_noun;
    const char* boxart_path;
    int player_count;
    int ff_speed_min, ff_speed_max;
    bool bios_required;
    bool codegen_present;
    bool setup_forced;
    bool force_wizard;
    bool toolchain_managed;
    bool generate_offered, build_after_generate, restart_after_build;
    bool hotkeys_offered;
    int hotkey_pad_count;
    const char* const* host_action_names;  // the shortcut rows' actions
    const char* const* renderer_names;
    int renderer_count;
    const char* const* language_names;
    int language_count;
    bool pad_types_offered, pad_types_per_player;
    int fixed_pad_type;
    bool device_lock;  // the game locks its controllers: no player panels
    bool offers_window_size, offers_renderer, offers_supersampling, offers_antialiasing, offers_texture_filter,
        offers_screen_model, offers_frame_interpolation, offers_audio_quality, offers_skip_fmv,
        offers_perspective_textures, offers_rewind, offers_vsync, offers_fmv_filter, offers_deadzone_rounding;
    bool netplay_available;
    const NetplayOps* netplay_ops;
    const ModsApi* mods_api;
    const char* keybinds_path;
    const char* hotkey_config_path;
    const char* icon_path;
    const char* action_label;
    const char* action_help;
    // Callbacks.
    LauncherProbeDiscFn probe_disc;
    LauncherCardSummaryFn card_summary;
    LauncherCheckBiosFn check_bios;
    LauncherMediaSelectedFn on_media_selected;
    LauncherSelectDiscSetFn select_disc_set;
    void* media_user_data;
    LauncherExtraActionFn extra_action;
    LauncherGenerateFn generate;
    LauncherCodegenOpFn schedule_rebuild;
    LauncherCodegenOpFn fmv_optimize;
    LauncherCodegenQueryFn toolchain_status;
    LauncherCodegenOpFn toolchain_ensure;
    LauncherCodegenQueryFn update_check;
    LauncherCodegenQueryFn toolchain_notice;
    // Job texts.
    const char* generate_label;
    const char* generate_progress_text;
    const char* generate_done_text;
    const char* rebuild_progress_text;
    const char* rebuild_done_text;
    const char* pgo_progress_text;
    const char* pgo_done_text;
    const SystemProfile* profile;

    // ---- media ----
    bool media_path_set;
    char media_path[kLauncherPathBytes];
    char media_display_name[128];
    // The player picked this media in the launcher (a file dialog or the
    // browser), rather than the program handing over its current choice.
    bool media_picked;
    char media_size_text[48];
    char effective_media_path[kLauncherPathBytes];
    LauncherDiscInfo disc_info;
    DiscSetEntry disc_set[kModelMaxDiscs];
    int disc_count;
    int disc_index;
    char disc_paths[kModelMaxDiscs][kLauncherPathBytes];
    char disc_labels[kModelMaxDiscs][32];
    uint16_t card_used_mask[2];
    bool card_created[2], card_valid[2], card_summary_loaded[2];
    // What stands at the slot's path is no card (the run leaves it out).
    bool card_left_out[2];
    // "New" on a path that already holds a file waits for the player's yes.
    bool card_overwrite_prompt;
    int card_overwrite_slot;
    char card_overwrite_path[kLauncherPathBytes];
    // A card "New" could not make, and why, until the player closes the box.
    bool card_failure_open;
    char card_failure_text[kLauncherPathBytes + 192];

    // ---- settings ----
    LauncherHostSettings settings;
    LauncherHostSettings settings_defaults;
    bool has_settings_defaults;
    int32_t keymap_default_keys[8];
    int32_t keymap_default_pads[8];

    // ---- BIOS ----
    bool bios_ok, bios_crc_mismatch, bios_needs_rebuild;
    char bios_message[256];
    // bios_message names a file the check refused; the choice stayed.
    bool bios_refused;
    bool bios_switch_prompt;
    char pending_bios_path[kLauncherPathBytes];
    bool bios_switch_active;
    char previous_bios_path[kLauncherPathBytes];
    bool setup_after_switch;

    // ---- flow and UI ----
    int exit_code;  // 0 running, 1 play, 2 quit, 3 relaunch
    char relaunch_path[kLauncherPathBytes];
    int view;
    int current_player;
    bool setup_visible;
    bool setup_job_done;
    bool toolchain_step_done;
    bool skip_confirm_open, generate_prompt, pgo_prompt, fmv_timing_prompt, restore_defaults_prompt;
    bool in_lobby;
    bool mods_view_packages;  // the mods page lists packages, not features
    int mods_selected_package;
    int mods_selected_feature;
    char mods_search[96];
    char mods_status[384];  // as long as play_status: PLAY's refusal is told here on the Mods page
    bool mods_status_ok;  // mods_status reports a success, not an error
    char play_status[384];  // why the last PLAY press started nothing, shown beside PLAY
    char media_notice[256];          // why the host's disc cannot be played (the descriptor's)
    char media_notice_detail[1024];  // and the whole account

    // ---- toolchain ----
    bool toolchain_auto_download;
    bool toolchain_usable, toolchain_update_available, toolchain_keep_current;
    char toolchain_installed_version[64];
    char toolchain_latest_version[64];
    char toolchain_zip_path[kLauncherPathBytes];

    // ---- job display ----
    bool job_running;
    float job_spinner;
    float job_progress;  // -1 indeterminate
    char job_title[128];
    char job_text[256];
    char job_error[256];

    // ---- binding capture ----
    int32_t pad_instance[kLauncherPlayers];
    char pad_label[kLauncherPlayers][64];
    bool capture_active, capture_pad, capture_walk, capture_wait_release, capture_mouse_ok, capture_hotkey;
    int capture_slot;
    int capture_alt;
    int capture_walk_pos;
    bool hotkey_key_capture;
    int hotkey_key_index;
    bool system_key_capture;
    int system_key_index;
    char binding_labels[kLauncherPlayers][kModelSlots][2][32];  // primary key / pad
    char alt_binding_labels[kLauncherPlayers][kModelSlots][32];
    char hotkey_key_labels[16][32];

    // ---- lobby (inert: netplay is never available) ----
    char lobby_name[64];
    char lobby_title[96];
    char lobby_port[8];
    char lobby_status[32];
    char lobby_host[32];
    int lobby_max_players;
    int lobby_player_count;
    LobbyState lobby;  // the lobby pages' own (launcher_netplay.h)
};

void model_init(LauncherModel* m, const LauncherHostSettings* host_settings, const LauncherDescriptor* d,
                const char* default_media_path);
void model_copy_settings_out(const LauncherModel* m, LauncherHostSettings* host_settings);
void model_restore_defaults(LauncherModel* m);
const char* model_result_media_path(const LauncherModel* m);
const char* model_media_path(const LauncherModel* m);
void launcher_set_page(LauncherModel* m, int page);
void model_select_player(LauncherModel* m, int player);

bool model_can_play(const LauncherModel* m);
bool model_setup_ready(const LauncherModel* m);
void model_leave_setup(LauncherModel* m);
bool model_bios_needs_generate(const LauncherModel* m);
bool model_toolchain_step_ok(const LauncherModel* m);
bool model_can_regenerate(const LauncherModel* m);
bool model_has_defaults(const LauncherModel* m);
int model_player_limit(const LauncherModel* m);
bool model_multitap_visible(const LauncherModel* m);
bool model_multitap(const LauncherModel* m);
bool model_multitap_analog_visible(const LauncherModel* m);
bool model_multitap_analog(const LauncherModel* m);
bool model_netplay_ready(const LauncherModel* m);

// Media selection, disc identity and BIOS verification (launcher_media.cpp).
// Every result is a text or verdict in the model; a rejected choice leaves
// the previous one standing.
enum Verdict { VERDICT_NONE = 0, VERDICT_OK = 1, VERDICT_WARN = 2, VERDICT_BAD = 3 };

// Makes `path` (null or empty: none) the selected media: display name, size
// text, the disc set's current disc and the disc identity.
void media_select(LauncherModel* m, const char* path);
// Re-reads disc_info through the host's probe (disc-based profiles only).
void disc_identity_refresh(LauncherModel* m);
// Recomputes the BIOS verdict from the BIOS path setting.
void bios_verify(LauncherModel* m);
// The player picked a BIOS file (empty: the built-in OpenBIOS). One that is
// not compiled into this build stages a switch and opens its prompt.
void bios_select(LauncherModel* m, const char* path);
void bios_switch_confirm(LauncherModel* m);
void bios_switch_cancel(LauncherModel* m);
void bios_switch_revert(LauncherModel* m);
void bios_switch_finish(LauncherModel* m);
void bios_use_openbios(LauncherModel* m);
// bios_message is a warning (a refused pick, a BIOS that is not ready, or
// not the validated dump) rather than a plain note.
bool bios_message_warns(const LauncherModel* m);
// Reads slot 0 or 1's card summary through the host.
void card_summary_refresh(LauncherModel* m, int slot);
// Keeps the disc set's current disc in step with the selected media.
void disc_set_sync_index(LauncherModel* m);
// Writes the selection files (disc.cfg, bios.cfg) the host boots from.
void selection_files_write(LauncherModel* m);
// Starts the prepare job (generate, then rebuild) for the selected media.
void job_start_prepare(LauncherModel* m);

// Memory-card slots. model_create_card writes a blank card at `path` and
// makes it the slot's card (nothing changes when the write fails);
// model_request_create_card is what "New" calls: a path that already names
// a file opens the overwrite prompt instead, answered by
// model_confirm_create_card or model_cancel_create_card. A card that is
// not made (a FIFO or a folder at the path, a write that failed) opens the
// failure box with the reason (card_failure_open, card_failure_text).
void model_create_card(LauncherModel* m, int slot, const char* path);
void model_request_create_card(LauncherModel* m, int slot, const char* path);
void model_confirm_create_card(LauncherModel* m);
void model_cancel_create_card(LauncherModel* m);
void model_set_card_path(LauncherModel* m, int slot, const char* path);

// Copies src into a fixed field, truncated to size - 1 and terminated; a
// null src gives the empty text.
void text_copy(char* dst, size_t size, const char* src);
