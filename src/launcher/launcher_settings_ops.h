// The one way the settings and controller pages change the model's working
// settings: each button press is one operation with a fixed rule (toggle,
// cycle through a table, step with a clamp) behind its gate, and every value
// shown comes from a label operation with a fixed format. Also the
// operations that arm, advance and end a binding capture.
#pragma once

#include <cstdint>

struct LauncherModel;

// ---- settings operations ----
void model_cycle_window_scale(LauncherModel* m);
void model_cycle_fullscreen(LauncherModel* m);
void model_toggle_linear_filter(LauncherModel* m);
void model_cycle_sample_rate(LauncherModel* m);
void model_adjust_volume(LauncherModel* m, int delta);
void model_adjust_deadzone(LauncherModel* m, int player, int delta);
void model_request_skip_launcher(LauncherModel* m);
void model_confirm_skip_launcher(LauncherModel* m);
void model_cancel_skip_launcher(LauncherModel* m);
void model_cycle_window_width(LauncherModel* m);
void model_cycle_renderer(LauncherModel* m);
void model_cycle_supersampling(LauncherModel* m);
void model_cycle_antialiasing(LauncherModel* m);
void model_toggle_texture_filter(LauncherModel* m);
void model_cycle_crt_filter(LauncherModel* m);
void model_toggle_frame_interp(LauncherModel* m);
void model_cycle_interp_fps(LauncherModel* m);
void model_toggle_spu_hq(LauncherModel* m);
void model_toggle_auto_skip_fmv(LauncherModel* m);
void model_cycle_language(LauncherModel* m);
void model_toggle_card_enabled(LauncherModel* m, int slot);
void model_toggle_perspective(LauncherModel* m);
void model_toggle_multitap(LauncherModel* m);
void model_toggle_multitap_analog(LauncherModel* m);
void model_toggle_rewind(LauncherModel* m);
void model_cycle_rewind_depth(LauncherModel* m);
void model_cycle_rewind_interval(LauncherModel* m);
void model_cycle_fmv_filter(LauncherModel* m);
void model_cycle_vsync(LauncherModel* m);
void model_set_audio_device(LauncherModel* m, const char* name);

// ---- labels (texts stay valid until the next call of the same label) ----
const char* label_window_scale(const LauncherModel* m);
const char* label_fullscreen(const LauncherModel* m);
const char* label_sample_rate(const LauncherModel* m);
const char* label_window_size(const LauncherModel* m);
const char* label_renderer(const LauncherModel* m);
const char* label_supersampling(const LauncherModel* m);
const char* label_antialiasing(const LauncherModel* m);
const char* label_texture_filter(const LauncherModel* m);
const char* label_crt_filter(const LauncherModel* m);
const char* label_interp_fps(const LauncherModel* m);
const char* label_language(const LauncherModel* m);
const char* label_rewind_depth(const LauncherModel* m);
const char* label_rewind_interval(const LauncherModel* m);
const char* label_fmv_filter(const LauncherModel* m);
const char* label_vsync(const LauncherModel* m);
const char* label_audio_device(const LauncherModel* m);
const char* label_device(const LauncherModel* m, int player);
const char* label_hotkey_action(int index);

// ---- players and pads ----
void model_set_player_device(LauncherModel* m, int player, int kind, int32_t pad_id, const char* pad_label,
                             const char* pad_name);
void model_update_pad_mode(LauncherModel* m, int player);
void model_set_pad_mode(LauncherModel* m, int player, int mode);
int model_binding_slot_count(const LauncherModel* m, int player);

// ---- defaults (this host hands none over, so these do nothing here) ----
void model_request_restore(LauncherModel* m);
void model_cancel_restore(LauncherModel* m);
void model_restore_hotkeys(LauncherModel* m);
void model_restore_player_bindings(LauncherModel* m, int player);

// ---- capture control ----
// The binding walk's order of the 24 slots: D-pad, left stick, face
// buttons, right stick, shoulders, Start/Select, stick clicks.
extern const int kCaptureWalkOrder[24];
// capture_begin_key / capture_begin_hotkey_key are declared with the frame
// loop's event filter (launcher_platform.h).
int capture_begin_key_alt(LauncherModel* m, int slot, int which);
int capture_begin_pad(LauncherModel* m, int slot);
void capture_begin_walk(LauncherModel* m);
void capture_walk_advance(LauncherModel* m);
void capture_begin_hotkey_chord(LauncherModel* m, int index, bool pad);
void capture_begin_system_key(LauncherModel* m, int index);
void capture_end(LauncherModel* m);
void capture_end_hotkey_key(LauncherModel* m);
void capture_end_system_key(LauncherModel* m);
void capture_store_key_code(LauncherModel* m, int32_t code);
void capture_store_pad_code(LauncherModel* m, int32_t code);
