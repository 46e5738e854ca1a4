// Settings operations, their labels and capture control. Each operation
// changes one field of the model's working settings (the block the host
// takes back on Play) by a fixed rule and does nothing while its gate is
// off; each label formats a value the same way every page shows it.
#include "launcher/launcher_settings_ops.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "launcher/launcher_model.h"
#include "launcher/launcher_platform.h"

namespace {

// Steps the launcher's settings, turns them into display text and runs the capture state for keys
// and pad buttons. Cycling looks the stored value up in a table or range and has a fixed successor
// for values outside it; labels apply their own fallback without changing what is stored. A device
// change also updates the pad mode. For captures, a begin function raises the flags, a store
// function writes hotkey codes while they are up, and an end function lowers them; a walk chains
// pad captures through a fixed slot order.
constexpr int kSampleRates[] = {32040, 32000, 44100, 48000};
constexpr int kWindowWidths[] = {960, 1280, 1600, 1920};
constexpr int kInterpRates[] = {0, 90, 120, 144, 165, 240};
constexpr int kRewindDepths[] = {50, 100, 150, 200};
constexpr int kRewindIntervals[] = {1, 4, 8, 12, 15, 30};
constexpr const char* kHotkeyActions[16] = {
    "Fullscreen",   "Reset",         "Pause",          "Pause (dimmed)",    "Fast-forward", "Window bigger",
    "Window smaller", "Volume up",   "Volume down",    "FPS readout",       "Toggle renderer", "Solar level up",
    "Solar level down", "Resume live solar", "Rewind", "Save states menu"};
constexpr const char* kCrtNames[] = {"Raw", "CRT", "Composite", "Trinitron"};
constexpr int kNoProfileSlots = 12;

template <size_t N>
int index_in(const int (&table)[N], int v) {
    for (size_t i = 0; i < N; ++i)
        if (table[i] == v) return static_cast<int>(i);
    return -1;
}

// The entry after `v`, wrapping; a value missing from the table counts as
// the entry at `missing_as`.
template <size_t N>
int next_in(const int (&table)[N], int v, int missing_as = 0) {
    int i = index_in(table, v);
    if (i < 0) i = missing_as;
    return table[(static_cast<size_t>(i) + 1) % N];
}

// Any non-zero value counts as on, so 5 becomes 0, and the result is 0 or 1.
void toggle(int32_t& v) { v = v ? 0 : 1; }

// printf ignores surplus arguments, so formats with one number work with b left at 0. The labels
// pass their own static buffers, so a returned text holds until the same label is asked for again.
const char* fmt(char (&buffer)[64], const char* format, int a, int b = 0) {
    std::snprintf(buffer, sizeof buffer, format, a, b);
    return buffer;
}

// Compares pointers, so a profile with equal contents at another address does not count.
bool is_psx(const LauncherModel* m) { return m->profile == system_profile_psx(); }

// Bounds the slots a capture may use: the profile's count held to 0 through kModelSlots, or
// kNoProfileSlots without a profile.
int slot_limit(const LauncherModel* m) {
    return m->profile ? std::clamp(m->profile->slot_count, 0, kModelSlots) : kNoProfileSlots;
}

// An out-of-range player lands on the nearest valid one instead of being refused, so the functions
// using this still act.
int clamp_player(int player) { return std::clamp(player, 0, kLauncherPlayers - 1); }

// The gamepad-name setting the host keeps for a player (players 1 and 2).
char* gamepad_name(LauncherModel* m, int player) {
    return player < 2 ? m->settings.pad_device_name[player] : nullptr;
}
// Gives "" for later players where the other overload gives null, so its first character can be
// read without a test. Both expect a player that is not negative.
const char* gamepad_name(const LauncherModel* m, int player) {
    return player < 2 ? m->settings.pad_device_name[player] : "";
}

}  // namespace

// Holds each slot from 0 to 23 once, so a full walk visits them all; the fifth press, at position
// 4, binds slot 16. The length must agree with the 24 in capture_walk_advance.
const int kCaptureWalkOrder[24] = {0, 1, 2, 3, 16, 17, 18, 19, 6, 5, 7, 4, 20, 21, 22, 23, 8, 9, 10, 11, 14, 15, 12, 13};

// ---- settings operations ----

void model_cycle_window_scale(LauncherModel* m) {
    if (!m) return;
    int32_t& v = m->settings.window_scale;
    // Runs from 1 to 6 and back to 1. Zero or less also goes to 1, although the label already
    // shows such a value as 1x.
    v = v <= 0 || v >= 6 ? 1 : v + 1;
}

void model_cycle_fullscreen(LauncherModel* m) {
    if (!m) return;
    int32_t& v = m->settings.fullscreen;
    // A negative value counts as Off and so moves to 1, and 2 or more wraps to Off.
    v = v < 0 ? 1 : (v >= 2 ? 0 : v + 1);
}

void model_toggle_linear_filter(LauncherModel* m) {
    if (m) toggle(m->settings.texture_filter_flag);
}

void model_cycle_sample_rate(LauncherModel* m) {
    // A rate outside the table counts as the first entry, 32040, so the next is 32000.
    if (m) m->settings.audio_frequency = next_in(kSampleRates, m->settings.audio_frequency);
}

void model_adjust_volume(LauncherModel* m, int delta) {
    if (m) m->settings.volume = std::clamp(m->settings.volume + delta, 0, 100);
}

void model_adjust_deadzone(LauncherModel* m, int player, int delta) {
    if (!m) return;
    int32_t& v = m->settings.pad_deadzone_percent[clamp_player(player)];
    v = std::clamp(v + delta, 0, 100);
}

void model_request_skip_launcher(LauncherModel* m) {
    if (!m) return;
    // Turning it off acts at once. Turning it on only opens the question, and the setting changes
    // in model_confirm_skip_launcher.
    if (m->settings.skip_launcher)
        m->settings.skip_launcher = 0;
    else
        m->skip_confirm_open = true;
}

void model_confirm_skip_launcher(LauncherModel* m) {
    if (!m) return;
    m->settings.skip_launcher = 1;
    m->skip_confirm_open = false;
}

void model_cancel_skip_launcher(LauncherModel* m) {
    if (m) m->skip_confirm_open = false;
}

void model_cycle_window_width(LauncherModel* m) {
    if (!m) return;
    int32_t& v = m->settings.window_width;
    // An unlisted width counts as 960: 1000 goes to 1280, while 1920 wraps to 960.
    v = index_in(kWindowWidths, v) < 0 ? 1280 : next_in(kWindowWidths, v);
}

void model_cycle_renderer(LauncherModel* m) {
    if (!m) return;
    int32_t& v = m->settings.renderer;
    if (m->renderer_names && m->renderer_count > 0)
        v = (std::clamp(v, -1, m->renderer_count - 1) + 1) % m->renderer_count;
    else
        v = v ? 0 : 1;
}

void model_cycle_supersampling(LauncherModel* m) {
    if (!m) return;
    int32_t& v = m->settings.supersampling;
    // Zero or less counts as 1x and goes to 2; 4 or more wraps to 1.
    v = v <= 0 ? 2 : (v >= 4 ? 1 : v + 1);
}

// The setting is on or off (settings.toml holds a boolean): the row offers
// those two and nothing a next start could not show again.
void model_cycle_antialiasing(LauncherModel* m) {
    if (m) toggle(m->settings.antialiasing);
}

void model_toggle_texture_filter(LauncherModel* m) {
    if (m) toggle(m->settings.texture_filtering);
}

void model_cycle_crt_filter(LauncherModel* m) {
    if (!m) return;
    int32_t& v = m->settings.crt_filter;
    const int n = static_cast<int>(std::size(kCrtNames));
    // A negative value counts as Raw and moves to CRT. The remainder brings a value past the table
    // back in: 9 gives 10 % 4 = 2.
    v = v < 0 ? 1 : (v + 1) % n;
}

void model_toggle_frame_interp(LauncherModel* m) {
    if (m) toggle(m->settings.frame_interpolation);
}

void model_cycle_interp_fps(LauncherModel* m) {
    if (!m) return;
    int32_t& v = m->settings.frame_interpolation_fps;
    // An unlisted rate goes to 90, as if it had been 0, the display refresh entry.
    v = index_in(kInterpRates, v) < 0 ? 90 : next_in(kInterpRates, v);
}

void model_toggle_spu_hq(LauncherModel* m) {
    if (m) toggle(m->settings.spu_hq);
}

void model_toggle_auto_skip_fmv(LauncherModel* m) {
    if (m) toggle(m->settings.auto_skip_fmv);
}

void model_cycle_language(LauncherModel* m) {
    if (!m || !m->language_names || m->language_count <= 0) return;
    // Clamped before stepping, so a stale index of 9 among three languages counts as the last and
    // wraps to 0.
    const int i = std::clamp(m->settings.language_index, 0, m->language_count - 1);
    m->settings.language_index = (i + 1) % m->language_count;
}

void model_toggle_card_enabled(LauncherModel* m, int slot) {
    if (m && (slot == 0 || slot == 1)) toggle(m->settings.card_enabled[slot]);
}

void model_toggle_perspective(LauncherModel* m) {
    if (m) toggle(m->settings.perspective_texturing);
}

void model_toggle_multitap(LauncherModel* m) {
    if (!m || !is_psx(m) || m->player_count < 3) return;
    toggle(m->settings.multitap);
    // The current player must stay among those available after the switch. With five players and
    // index 4 current, turning multitap off gives a limit of 2 and moves the index to 1.
    const int limit = m->settings.multitap ? std::min(m->player_count, 8) : 2;
    m->current_player = std::min(m->current_player, limit - 1);
}

void model_toggle_multitap_analog(LauncherModel* m) {
    if (model_multitap_analog_visible(m)) toggle(m->settings.multitap_analog);
}

void model_toggle_rewind(LauncherModel* m) {
    if (m && m->offers_rewind) toggle(m->settings.rewind);
}

void model_cycle_rewind_depth(LauncherModel* m) {
    if (!m || !m->offers_rewind) return;
    int32_t& v = m->settings.rewind_depth;
    // An unlisted depth counts as 50, the value its label shows, so the step leads to 100.
    v = index_in(kRewindDepths, v) < 0 ? 100 : next_in(kRewindDepths, v);
}

void model_cycle_rewind_interval(LauncherModel* m) {
    if (!m || !m->offers_rewind) return;
    // An unlisted interval counts as 15, which its label shows too, so the step leads to 30.
    m->settings.rewind_interval = next_in(kRewindIntervals, m->settings.rewind_interval, index_in(kRewindIntervals, 15));
}

void model_cycle_fmv_filter(LauncherModel* m) {
    if (!m || !m->offers_fmv_filter) return;
    int32_t& v = m->settings.fmv_filter;
    // Values outside 1 to 4 step to 1 just as 4 does, which fits the label, where they read as
    // Bicubic.
    v = v < 1 || v >= 4 ? 1 : v + 1;
}

void model_cycle_vsync(LauncherModel* m) {
    if (!m || !m->offers_vsync) return;
    int32_t& v = m->settings.vsync_mode;
    // The remainder takes 1 to 2, 2 to 3 and 3 to 1. Other values count as 1, the "On" that the
    // label shows for them, and go to 2.
    v = v < 1 || v > 3 ? 2 : v % 3 + 1;
}

void model_set_audio_device(LauncherModel* m, const char* name) {
    if (m) text_copy(m->settings.audio_device, sizeof m->settings.audio_device, name);
}

// ---- labels ----

const char* label_window_scale(const LauncherModel* m) {
    static char b[64];
    const int v = m ? m->settings.window_scale : 1;
    return fmt(b, "%dx", v <= 0 ? 1 : v);
}

const char* label_fullscreen(const LauncherModel* m) {
    const int v = m ? m->settings.fullscreen : 0;
    return v <= 0 ? "Off" : (v == 1 ? "Borderless" : "Exclusive");
}

const char* label_sample_rate(const LauncherModel* m) {
    static char b[64];
    return fmt(b, "%d Hz", m ? m->settings.audio_frequency : 0);
}

const char* label_window_size(const LauncherModel* m) {
    static char b[64];
    const int w = m && m->settings.window_width > 0 ? m->settings.window_width : 960;
    const int aspect = m ? m->settings.aspect_choice : 0;
    // Multiplies before dividing, as 3 / 4 alone would be 0 in integers. A width of 1280 gives
    // 960, 720 or 548 for the three aspects, fractions dropped.
    const int h = aspect <= 0 ? w * 3 / 4 : (aspect == 1 ? w * 9 / 16 : w * 9 / 21);
    return fmt(b, "%d \xC3\x97 %d", w, h);
}

const char* label_renderer(const LauncherModel* m) {
    const int v = m ? m->settings.renderer : 0;
    if (m && m->renderer_names && m->renderer_count > 0) {
        const char* name = m->renderer_names[std::clamp(v, 0, m->renderer_count - 1)];
        return name ? name : "";
    }
    return v == 0 ? "Software" : "OpenGL";
}

const char* label_supersampling(const LauncherModel* m) {
    static char b[64];
    const int v = m ? m->settings.supersampling : 1;
    // Capped to match the cycle, which treats 4 and above alike.
    return v >= 2 ? fmt(b, "%dx", std::min(v, 4)) : "1x";
}

const char* label_antialiasing(const LauncherModel* m) { return m && m->settings.antialiasing ? "On" : "Off"; }

const char* label_texture_filter(const LauncherModel* m) {
    return m && m->settings.texture_filtering ? "Bilinear" : "Nearest";
}

const char* label_crt_filter(const LauncherModel* m) {
    const int n = static_cast<int>(std::size(kCrtNames));
    return kCrtNames[std::clamp(m ? m->settings.crt_filter : 0, 0, n - 1)];
}

const char* label_interp_fps(const LauncherModel* m) {
    static char b[64];
    const int v = m ? m->settings.frame_interpolation_fps : 0;
    return v == 0 ? "Display refresh" : fmt(b, "%d fps", v);
}

const char* label_language(const LauncherModel* m) {
    if (!m || !m->language_names || m->language_count <= 0) return "";
    const char* name = m->language_names[std::clamp(m->settings.language_index, 0, m->language_count - 1)];
    return name ? name : "";
}

const char* label_rewind_depth(const LauncherModel* m) {
    static char b[64];
    const int v = m ? m->settings.rewind_depth : 0;
    return fmt(b, "%d", v <= 0 || index_in(kRewindDepths, v) < 0 ? 50 : v);
}

const char* label_rewind_interval(const LauncherModel* m) {
    static char b[64];
    const int v = m ? m->settings.rewind_interval : 0;
    return fmt(b, "%d", v <= 0 || index_in(kRewindIntervals, v) < 0 ? 15 : v);
}

const char* label_fmv_filter(const LauncherModel* m) {
    switch (m ? m->settings.fmv_filter : 0) {
        case 1: return "Nearest";
        case 2: return "Bilinear";
        case 3: return "Sharp";
        default: return "Bicubic";
    }
}

const char* label_vsync(const LauncherModel* m) {
    const int v = m ? m->settings.vsync_mode : 1;
    return v == 2 ? "Off" : (v == 3 ? "Adaptive" : "On");
}

const char* label_audio_device(const LauncherModel* m) {
    return m && m->settings.audio_device[0] ? m->settings.audio_device : "(system default)";
}

const char* label_device(const LauncherModel* m, int player) {
    if (!m) return "None";
    const int p = clamp_player(player);
    switch (m->settings.pad_device_kind[p]) {
        case 2:
            // The label of the assigned pad comes first unless it is just the generic word; then
            // the saved device name may say more, and the generic word is the last resort.
            if (m->pad_label[p][0] && std::strcmp(m->pad_label[p], "Gamepad") != 0) return m->pad_label[p];
            return gamepad_name(m, p)[0] ? gamepad_name(m, p) : "Gamepad";
        case 1: return "Keyboard";
        default: return "None";
    }
}

const char* label_hotkey_action(int index) { return index >= 0 && index < 16 ? kHotkeyActions[index] : "?"; }

// ---- players and pads ----

void model_set_player_device(LauncherModel* m, int player, int kind, int32_t pad_id, const char* pad_label,
                             const char* pad_name) {
    if (!m) return;
    const int p = clamp_player(player);
    kind = std::clamp(kind, 0, 2);
    m->settings.pad_device_kind[p] = kind;
    char* name = gamepad_name(m, p);
    // Leaving a gamepad clears its id, label and saved name, so label_device cannot show the old
    // pad if kind 2 returns with no details of its own.
    if (kind == 2) {
        m->pad_instance[p] = pad_id;
        text_copy(m->pad_label[p], sizeof m->pad_label[p], pad_label ? pad_label : "Gamepad");
        // Each player's name row has the same size, so row 0's size serves for either player.
        if (name) text_copy(name, sizeof m->settings.pad_device_name[0], pad_name);
    } else {
        m->pad_instance[p] = 0;
        m->pad_label[p][0] = '\0';
        if (name) name[0] = '\0';
    }
    // Must follow the write of pad_device_kind, from which the mode is derived.
    model_update_pad_mode(m, p);
}

void model_update_pad_mode(LauncherModel* m, int player) {
    if (!m || !m->pad_types_offered || !m->pad_types_per_player) return;
    const int p = clamp_player(player);
    const int kind = m->settings.pad_device_kind[p];
    // A keyboard gets mode 2 and a gamepad mode 1; with no device the former mode stays.
    if (kind == 1) m->settings.pad_mode[p] = 2;
    else if (kind == 2) m->settings.pad_mode[p] = 1;
}

void model_set_pad_mode(LauncherModel* m, int player, int mode) {
    if (!m || !m->pad_types_offered || !m->pad_types_per_player) return;
    const int p = std::clamp(player, 0, 1);
    // A keyboard player is held to mode 2, the same mode model_update_pad_mode gives it.
    if (m->settings.pad_device_kind[p] == 1 && mode != 2) return;
    m->settings.pad_mode[p] = mode <= 1 ? 1 : 2;
}

// The player is not looked at: the count depends on the profile alone.
int model_binding_slot_count(const LauncherModel* m, int) { return m ? slot_limit(m) : 0; }

// ---- defaults ----

void model_request_restore(LauncherModel* m) {
    // Only raises the prompt; no setting changes here.
    if (model_has_defaults(m)) m->restore_defaults_prompt = true;
}

void model_cancel_restore(LauncherModel* m) {
    if (m) m->restore_defaults_prompt = false;
}

void model_restore_hotkeys(LauncherModel* m) {
    if (!model_has_defaults(m)) return;
    // The sizes come from the destination, so the default tables must hold at least as many bytes
    // in the same layout.
    std::memcpy(m->settings.hotkey_key, m->keymap_default_keys, sizeof m->settings.hotkey_key);
    std::memcpy(m->settings.hotkey_pad, m->keymap_default_pads, sizeof m->settings.hotkey_pad);
}

// The binding tables themselves belong to the binding model; with no
// defaults handed over there is nothing to copy.
void model_restore_player_bindings(LauncherModel* m, int) { (void)model_has_defaults(m); }

// ---- capture control ----

int capture_begin_key(LauncherModel* m, int slot) { return capture_begin_key_alt(m, slot, 0); }

int capture_begin_key_alt(LauncherModel* m, int slot, int which) {
    if (!m) return 0;
    const int limit = slot_limit(m);
    // The limit is returned whether or not a capture starts, so the result does not tell success.
    // A refused slot leaves a running capture as it was.
    if (slot < 0 || slot >= limit) return limit;
    m->capture_active = true;
    m->capture_pad = false;
    m->capture_slot = slot;
    m->capture_alt = which == 1 ? 1 : 0;
    m->capture_mouse_ok = true;
    m->capture_hotkey = false;
    // Switches off the single-key captures so that one kind is active at a time. capture_walk is
    // left alone, because a walk sets it before arriving here through capture_begin_pad.
    m->hotkey_key_capture = false;
    m->system_key_capture = false;
    return limit;
}

int capture_begin_pad(LauncherModel* m, int slot) {
    const int limit = capture_begin_key(m, slot);
    // Set afterwards, since starting a key capture clears it. The slot comparison matters when the
    // slot was refused: with slot 3 still being captured, a refused 99 must not turn that capture
    // into a pad one.
    if (m && m->capture_active && m->capture_slot == slot) m->capture_pad = true;
    return limit;
}

void capture_begin_walk(LauncherModel* m) {
    if (!m || !is_psx(m)) return;
    const int p = clamp_player(m->current_player);
    // The cast picks the const overload, which gives "" and not null for players past the second.
    // Those players, and pads without a saved name, therefore cannot start a walk.
    if (m->settings.pad_device_kind[p] != 2 || !gamepad_name(static_cast<const LauncherModel*>(m), p)[0]) return;
    m->capture_walk = true;
    m->capture_walk_pos = 0;
    m->capture_wait_release = false;
    capture_begin_pad(m, kCaptureWalkOrder[0]);
}

void capture_walk_advance(LauncherModel* m) {
    if (!m || !m->capture_walk) return;
    ++m->capture_walk_pos;
    // Position 23 is the last slot; the advance after it makes 24 and ends the walk instead of
    // reading past the order table.
    if (m->capture_walk_pos >= 24) {
        capture_end(m);
        return;
    }
    // Raised for the slots after the first only, as capture_begin_walk clears it for slot one;
    // capture_end lowers it again.
    m->capture_wait_release = true;
    // The next slot in the order: press k binds the k-th slot of the walk.
    capture_begin_pad(m, kCaptureWalkOrder[m->capture_walk_pos]);
}

void capture_begin_hotkey_chord(LauncherModel* m, int index, bool pad) {
    // Refusal leaves any running capture untouched, since nothing has been changed yet.
    if (!m || !m->hotkeys_offered || index < 0 || index >= m->hotkey_pad_count) return;
    m->capture_active = true;
    m->capture_hotkey = true;
    m->capture_pad = pad;
    m->capture_slot = index;
    m->capture_alt = 0;
    m->capture_mouse_ok = false;
    // Starting a chord drops a running walk, so capture_walk_advance does nothing after this
    // press.
    m->capture_walk = false;
    m->hotkey_key_capture = false;
    m->system_key_capture = false;
}

void capture_begin_hotkey_key(LauncherModel* m, int index) {
    if (!m || index < 0 || index >= 16) return;
    // Ends a slot, chord or walk capture first. capture_end does not touch the two single-key
    // flags, so the other one is lowered by hand.
    capture_end(m);
    m->system_key_capture = false;
    m->hotkey_key_capture = true;
    m->hotkey_key_index = index;
}

void capture_begin_system_key(LauncherModel* m, int index) {
    if (!m || index < 0 || index >= 12) return;
    // Same order as for a hotkey key: the shared capture state ends, then the flags swap so that
    // only the system key is awaited.
    capture_end(m);
    m->hotkey_key_capture = false;
    m->system_key_capture = true;
    m->system_key_index = index;
}

// The single-key captures have end functions of their own and stay as they are. capture_slot and
// capture_alt keep their old values, so they mean something only while capture_active is set.
void capture_end(LauncherModel* m) {
    if (!m) return;
    m->capture_active = m->capture_pad = m->capture_walk = m->capture_hotkey = m->capture_wait_release = false;
    m->capture_walk_pos = 0;
}

void capture_end_hotkey_key(LauncherModel* m) {
    if (m) m->hotkey_key_capture = false;
}

void capture_end_system_key(LauncherModel* m) {
    if (m) m->system_key_capture = false;
}

// The player's own tables belong to the binding model, which stores a
// player's capture itself; here the hotkey tables the host takes back.
void capture_store_key_code(LauncherModel* m, int32_t code) {
    // A key arriving during a pad capture is ignored. Storing does not end the capture; the flags
    // stay up until capture_end or another begin function changes them.
    if (!m || !m->capture_active || m->capture_pad) return;
    if (m->capture_hotkey && m->capture_slot >= 0 && m->capture_slot < std::min(m->hotkey_pad_count, 8))
        m->settings.hotkey_key[m->capture_slot] = code;
}

void capture_store_pad_code(LauncherModel* m, int32_t code) {
    // The mirror of the key test: a pad code is taken only by a pad capture, so one press cannot
    // fill both tables.
    if (!m || !m->capture_active || !m->capture_pad) return;
    if (m->capture_hotkey && m->capture_slot >= 0 && m->capture_slot < std::min(m->hotkey_pad_count, 8))
        m->settings.hotkey_pad[m->capture_slot] = code;
}
