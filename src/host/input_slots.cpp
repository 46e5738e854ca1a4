// The two controller slots: keyboard or game controller per player, pad
// reports for the emulated ports each frame, rumble from the motor values
// the game sends, controller hot-plug, and the glue that start-up and the
// frame step call.
#include <SDL.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "config/runtime_config.h"
#include "config/settings.h"
#include "config/setup_paths.h"
#include "devices/cdrom.h"
#include "devices/memcard.h"
#include "devices/sio.h"
#include "host/host_state.h"
#include "host/input.h"
#include "host/audio.h"
#include "host/osd.h"
#include "host/osd_menu.h"
#include "host/post_load_probe.h"
#include "savestate/savestate_api.h"
#include "savestate/selfcheck.h"

namespace {

// Turns each player's chosen device into what the emulated ports read: a button word in which a
// cleared bit means pressed, and four stick bytes resting at 0x80. Start-up fills g_slots, loads
// bindings, sets dead zones and then opens pads. Each frame host_input_sample_pads builds a
// PadReport per port and hands it to the sio calls, after which input_rumble_update carries motor
// values back to the pads. Device events reopen the slots between frames. The two slots, the
// hold-off stamps and the key-state source are shared by all of this without locking.
constexpr ControllerSlot kSlotInit{0, "", 1, 3277, nullptr, -1, 0, 0, 0, 0};
ControllerSlot g_slots[2] = {kSlotInit, kSlotInit};
// Kept within 0 to 32767 by its setter; 0 means stick output grows from zero at the dead zone's
// edge.
int32_t g_anti_deadzone = 0;
// Stamps on the SDL_GetTicks clock; a zero g_holdoff_long means no hold-off is running.
uint32_t g_holdoff_short = 0, g_holdoff_long = 0;
// -1 until the environment is first read, then 0 or 1.
int g_dev_cache = -1;
int g_rumble_trace = -1;
// Controllers opened only for the all-controllers tests (PSX_DEV_INPUT and
// "any input held"); they stay open until shut-down.
std::vector<SDL_GameController*> g_extra_pads;

const uint8_t* sdl_keys() { return SDL_GetKeyboardState(nullptr); }
const uint8_t* (*g_keys)() = sdl_keys;

bool controllers_ready() { return SDL_WasInit(SDL_INIT_GAMECONTROLLER) != 0; }

std::string guid_text(int device_index) {
    char buf[40] = {};
    SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(device_index), buf, sizeof buf);
    return buf;
}

// A slot without a positive dead zone of its own uses the global one.
int32_t threshold_of(const ControllerSlot& s) { return s.deadzone > 0 ? s.deadzone : input_global_deadzone(); }

// Kind 1 is a button, kind 2 the positive half of an axis and kind 3 the negative half. The
// comparison is strict: at a threshold of 8000 a reading of 8000 is still inactive and 8001 is
// active.
bool source_active(SDL_GameController* pad, const PadSource& src, int32_t threshold) {
    if (src.kind == 1) {
        return src.index >= 0 && src.index < SDL_CONTROLLER_BUTTON_MAX &&
               SDL_GameControllerGetButton(pad, static_cast<SDL_GameControllerButton>(src.index));
    }
    if (src.index < 0 || src.index >= SDL_CONTROLLER_AXIS_MAX) return false;
    const int v = SDL_GameControllerGetAxis(pad, static_cast<SDL_GameControllerAxis>(src.index));
    return src.kind == 2 ? v > threshold : (src.kind == 3 && v < -threshold);
}

// Rows sharing a name are combined, so one active source in any of them is enough.
bool row_active(const PadBindingTable& t, const char* name, SDL_GameController* pad, int32_t threshold) {
    for (const PadButtonEntry& r : t.rows) {
        if (std::strcmp(r.name, name) != 0) continue;
        for (const PadSource& s : r.sources)
            if (source_active(pad, s, threshold)) return true;
    }
    return false;
}

// An empty GUID, or one without a table of its own, falls back to the global table, so callers
// need no null check.
const PadBindingTable& table_for_guid(const char* guid) {
    if (guid && *guid) {
        auto it = input_guid_tables().find(guid);
        if (it != input_guid_tables().end()) return it->second;
    }
    return input_global_table();
}

const PadBindingTable& slot_table(const ControllerSlot& s) { return table_for_guid(s.selector); }

void close_slot(ControllerSlot& s) {
    if (s.gamepad) {
        // Zero strengths stop motors that the last update left running; a pad that was already
        // still gets no command.
        if (s.last_small || s.last_large) SDL_GameControllerRumble(s.gamepad, 0, 0, 0);
        SDL_GameControllerClose(s.gamepad);
    }
    s.gamepad = nullptr;
    s.joystick_id = -1;
    // With motors_known cleared, the next pad in this slot is not sent a stop command for values
    // that belonged to the old one.
    s.last_small = s.last_large = s.motors_known = s.rumble_refusal_reported = 0;
}

// Expects the slot to hold no pad, since the handle is overwritten without being closed;
// input_open_gamepads checks that first. Finding nothing leaves the slot empty for a later
// attempt.
void slot_open(int index) {
    ControllerSlot& s = g_slots[index];
    const ControllerSlot& other = g_slots[1 - index];
    if (!controllers_ready()) return;
    const int n = SDL_NumJoysticks();
    int chosen = -1, first = -1;
    // Instance ids start at 0 here, so only negative ones mean "none".
    for (int i = 0; i < n; ++i) {
        if (!SDL_IsGameController(i)) continue;
        const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(i);
        // A pad already held by the other slot is skipped, so one controller cannot drive both
        // players.
        if (id < 0 || (other.gamepad && other.joystick_id == id)) continue;
        // A GUID match ends the search even when an earlier pad was usable; the first free pad
        // serves only when nothing matches.
        if (s.selector[0] && guid_text(i) == s.selector) {
            chosen = i;
            break;
        }
        if (first < 0) first = i;
    }
    if (chosen < 0) chosen = first;
    if (chosen < 0) return;
    SDL_GameController* pad = SDL_GameControllerOpen(chosen);
    if (!pad) return;
    s.gamepad = pad;
    SDL_Joystick* js = SDL_GameControllerGetJoystick(pad);
    s.joystick_id = js ? SDL_JoystickInstanceID(js) : -1;
    // From here the selector names the pad actually opened, however it was chosen, so slot_table
    // finds its bindings and a later reopening prefers the same GUID.
    std::snprintf(s.selector, sizeof s.selector, "%s", guid_text(chosen).c_str());
    const char* name = SDL_GameControllerName(pad);
    std::printf("kelvane runtime: opened controller for slot: %s\n", name ? name : "(unnamed)");
    s.motors_known = s.rumble_refusal_reported = 0;
}

// Every connected controller, opening the ones not open yet.
std::vector<SDL_GameController*> all_controllers() {
    std::vector<SDL_GameController*> out;
    if (!controllers_ready()) return out;
    const int n = SDL_NumJoysticks();
    for (int i = 0; i < n; ++i) {
        if (!SDL_IsGameController(i)) continue;
        // Looking for an open handle first matters because this runs every frame in some modes,
        // and SDL counts each open; repeated opens would need as many closes.
        SDL_GameController* pad = SDL_GameControllerFromInstanceID(SDL_JoystickGetDeviceInstanceID(i));
        if (!pad) {
            pad = SDL_GameControllerOpen(i);
            if (!pad) continue;
            // Only handles opened here are recorded; those found open belong to a slot or are in
            // the list already.
            g_extra_pads.push_back(pad);
        }
        out.push_back(pad);
    }
    return out;
}

std::string pad_guid(SDL_GameController* pad) {
    char buf[40] = {};
    SDL_Joystick* js = SDL_GameControllerGetJoystick(pad);
    if (js) SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(js), buf, sizeof buf);
    return buf;
}

// ANDing the words merges presses, since pressed bits are 0: 0xFFF7 from one pad and 0xBFFF from
// another give 0xBFF7, with both buttons down.
uint16_t dev_buttons(bool analog) {
    uint16_t w = 0xFFFF;
    for (SDL_GameController* pad : all_controllers())
        w &= input_pad_buttons(table_for_guid(pad_guid(pad).c_str()), pad, analog, input_global_deadzone());
    return w;
}

void dev_axes(uint8_t bytes[4]) {
    for (SDL_GameController* pad : all_controllers()) {
        for (int stick = 0; stick < 2; ++stick) {
            uint8_t r[2];
            input_radial_deadzone(SDL_GameControllerGetAxis(pad, static_cast<SDL_GameControllerAxis>(stick * 2)),
                                  SDL_GameControllerGetAxis(pad, static_cast<SDL_GameControllerAxis>(stick * 2 + 1)),
                                  input_global_deadzone(), g_anti_deadzone, r);
            // A centred stick leaves the caller's bytes alone, so an idle pad does not cancel
            // another's movement. When two pads push the same stick, the later one wins, with both
            // its bytes taken together.
            if (r[0] != 0x80 || r[1] != 0x80) {
                bytes[stick * 2] = r[0];
                bytes[stick * 2 + 1] = r[1];
            }
        }
    }
}

uint16_t slot_buttons(const ControllerSlot& s, int player, bool analog) {
    if (s.kind == 1) return keybind_buttons(g_keys(), player);
    // The raw dead zone is passed on because input_pad_buttons applies the global fallback itself.
    if (s.kind == 2) return input_pad_buttons(slot_table(s), s.gamepad, analog, s.deadzone);
    return 0xFFFF;
}

void slot_axes(const ControllerSlot& s, int player, uint8_t bytes[4]) {
    // Centring comes first because the code below writes only what moved, and a slot without an
    // open pad returns early.
    std::memset(bytes, 0x80, 4);
    if (s.kind == 1) {
        keybind_axes(g_keys(), player, bytes);
        return;
    }
    if (s.kind != 2 || !s.gamepad) return;
    const PadBindingTable& t = slot_table(s);
    const int32_t thr = threshold_of(s);
    static const struct {
        const char *up, *down, *left, *right;
        int x, y;
    } kSticks[2] = {{"ls_up", "ls_down", "ls_left", "ls_right", 0, 1}, {"rs_up", "rs_down", "rs_left", "rs_right", 2, 3}};
    for (int k = 0; k < 2; ++k) {
        const auto& st = kSticks[k];
        uint8_t* out = bytes + k * 2;
        // Proportional output needs the stick bound to its own two axes. With any other binding
        // each direction acts as an on/off source and gives full deflection.
        if (input_stick_is_default_axes(t, st.up, st.down, st.left, st.right, st.x, st.y)) {
            input_radial_deadzone(SDL_GameControllerGetAxis(s.gamepad, static_cast<SDL_GameControllerAxis>(st.x)),
                                  SDL_GameControllerGetAxis(s.gamepad, static_cast<SDL_GameControllerAxis>(st.y)),
                                  thr, g_anti_deadzone, out);
        } else {
            // The order settles opposing directions: right overrides left and down overrides up.
            if (row_active(t, st.left, s.gamepad, thr)) out[0] = 0;
            if (row_active(t, st.right, s.gamepad, thr)) out[0] = 255;
            if (row_active(t, st.up, s.gamepad, thr)) out[1] = 0;
            if (row_active(t, st.down, s.gamepad, thr)) out[1] = 255;
        }
    }
}

// The signed difference keeps this right when the 32-bit tick counter wraps: now 0xFFFFFFF0 and
// stamp 0x10 differ by -32, so the stamp is still ahead. It holds for stamps less than 2^31 ms
// away.
bool before(uint32_t now, uint32_t stamp) { return static_cast<int32_t>(now - stamp) < 0; }

}  // namespace

ControllerSlot* input_slot(int index) { return index == 0 || index == 1 ? &g_slots[index] : nullptr; }

// Null puts SDL's own keyboard state back.
void input_set_keyboard_state_source(const uint8_t* (*fn)()) { g_keys = fn ? fn : sdl_keys; }
void input_set_anti_deadzone(int32_t value) { g_anti_deadzone = value < 0 ? 0 : (value > 32767 ? 32767 : value); }
// Until short_end every report is neutral; from then until long_end, only while some input is
// still held. A zero long_end turns the hold-off off.
void input_set_holdoff(uint32_t short_end, uint32_t long_end) {
    g_holdoff_short = short_end;
    g_holdoff_long = long_end;
}

int input_device_kind(const std::string& text) {
    const std::string t = input_str_lower(input_str_trim(text));
    if (t.empty() || t == "none") return 0;
    return t == "keyboard" ? 1 : 2;
}

// Only records the choice; input_open_gamepads opens or closes devices and tells the ports. The
// slot's dead zone is not touched.
void input_slot_configure(int slot, const std::string& device, int pad_mode) {
    if (slot != 0 && slot != 1) return;
    ControllerSlot& s = g_slots[slot];
    s.pad_mode = pad_mode;
    s.selector[0] = '\0';
    const std::string trimmed = input_str_trim(device);
    const std::string t = input_str_lower(std::string(trimmed));
    if (t.empty() || t == "none") {
        s.kind = 0;
    } else if (t == "keyboard") {
        s.kind = 1;
    } else {
        s.kind = 2;
        // The generic words leave the selector empty, which lets slot_open take the first free
        // pad. Other text keeps its own case, because slot_open compares it with the GUID exactly.
        if (t != "auto" && t != "gamepad" && t != "controller")
            std::snprintf(s.selector, sizeof s.selector, "%s", trimmed.c_str());
    }
}

// The variable is read once, so changing it while the program runs has no effect.
int input_dev_input_enabled() {
    if (g_dev_cache < 0) {
        const char* v = std::getenv("PSX_DEV_INPUT");
        const std::string t = v ? input_str_lower(input_str_trim(v)) : std::string();
        g_dev_cache = (t == "1" || t == "true" || t == "yes" || t == "on") ? 1 : 0;
    }
    return g_dev_cache;
}

// Can be called repeatedly: a slot that already holds a pad keeps it, and an empty one tries
// again, which is how a newly plugged controller is picked up.
void input_open_gamepads() {
    for (int i = 0; i < 2; ++i) {
        ControllerSlot& s = g_slots[i];
        if (s.kind == 2) {
            if (!s.gamepad) slot_open(i);
        } else {
            close_slot(s);
        }
        const int mode = s.kind == 1 ? 2 : s.pad_mode;
        // A controller slot counts as connected even while no physical pad is open, so the game
        // does not see the port vanish on an unplug. Port 0 is also connected for PSX_DEV_INPUT
        // with no device chosen.
        sio_set_pad_connected(i, s.kind != 0 || (i == 0 && input_dev_input_enabled()));
        // Mode 1 sets both the analog and the DualShock flag, mode 2 neither, and another value
        // just DualShock. A keyboard slot counts as mode 2 whatever its pad_mode says.
        sio_set_pad_analog(i, mode == 1, 0x80, 0x80, 0x80, 0x80);
        sio_set_pad_dualshock(i, mode != 2);
    }
}

void input_close_gamepads() {
    for (ControllerSlot& s : g_slots) close_slot(s);
}

// Scales by the stick's distance from centre, not per axis, so direction is kept. With x 20000, y
// 0, a dead zone of 8000 and no anti dead zone, t is 12000/24767 or about 0.485, x becomes 15876
// and the bytes are 190 and 128.
void input_radial_deadzone(int32_t x, int32_t y, int32_t deadzone, int32_t anti_deadzone, uint8_t out[2]) {
    out[0] = out[1] = 0x80;
    const double m = std::sqrt(double(x) * x + double(y) * y);
    const double dz = deadzone < 0 ? 0 : (deadzone > 32767 ? 32767 : deadzone);
    // A dead zone of 32767 would make the divisor below zero in value, and a centred stick would
    // divide by m = 0; both return the resting bytes.
    if (dz >= 32767 || m <= dz || m <= 0) return;
    const double ad = anti_deadzone < 0 ? 0 : (anti_deadzone > 32767 ? 32767 : anti_deadzone);
    // A diagonal can exceed the range, so the length is capped: 32767 on both axes has a length of
    // about 46340, counts as full travel and gives 218 in each byte.
    double t = ((m < 32767 ? m : 32767) - dz) / (32767 - dz);
    t = t < 0 ? 0 : (t > 1 ? 1 : t);
    // The anti dead zone is where output starts just past the dead zone; full travel still reaches
    // 32767 whatever its value.
    const double scale = (t * (32767 - ad) + ad) / m;
    const int32_t comp[2] = {x, y};
    for (int i = 0; i < 2; ++i) {
        double v = std::round(scale * comp[i]);
        v = v < -32768 ? -32768 : (v > 32767 ? 32767 : v);
        // Maps the signed range to a byte: -32768 gives 0, 0 gives 0x80 and 32767 gives 255.
        out[i] = static_cast<uint8_t>((static_cast<int32_t>(v) + 32768) >> 8);
    }
}

uint16_t input_pad_buttons(const PadBindingTable& table, SDL_GameController* pad, bool analog, int32_t deadzone) {
    if (!pad) return 0xFFFF;
    const int32_t thr = deadzone > 0 ? deadzone : input_global_deadzone();
    uint16_t w = 0xFFFF;
    for (const PadButtonEntry& r : table.rows) {
        for (const PadSource& src : r.sources) {
            // In analog mode the stick axes, 0 to 3, travel in the stick bytes and must not press
            // buttons too; the trigger axes above them still do.
            if (analog && (src.kind == 2 || src.kind == 3) && src.index <= 3) continue;
            if (!source_active(pad, src, thr)) continue;
            w = static_cast<uint16_t>(w & ~r.mask);
            // In digital mode a row with an alias presses those bits as well, which lets a stick
            // act as the d-pad.
            if (!analog && r.stick_dpad_alias) w = static_cast<uint16_t>(w & ~r.stick_dpad_alias);
            break;
        }
    }
    return w;
}

// Looks at four fixed keys, player 1's key bindings and the buttons of every connected controller;
// pad sticks and triggers do not count. Calling it may open controllers through all_controllers.
int input_any_held() {
    const uint8_t* k = g_keys();
    if (k && (k[SDL_SCANCODE_RETURN] || k[SDL_SCANCODE_KP_ENTER] || k[SDL_SCANCODE_SPACE] || k[SDL_SCANCODE_L]))
        return 1;
    if (keybind_buttons(k, 1) != 0xFFFF) return 1;
    for (SDL_GameController* pad : all_controllers())
        for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX && b <= 25; ++b)
            if (SDL_GameControllerGetButton(pad, static_cast<SDL_GameControllerButton>(b))) return 1;
    return 0;
}

int input_start_held(int port) {
    if (port != 0 && port != 1) return 0;
    const ControllerSlot& s = g_slots[port];
    // Reads the pad's physical Start button, past any rebinding, while the keyboard branch follows
    // the player's bindings.
    if (s.kind == 2) return s.gamepad && SDL_GameControllerGetButton(s.gamepad, SDL_CONTROLLER_BUTTON_START);
    // Start is bit 0x0008 and reads 0 when pressed, hence the negation: 0xFFF7 gives 1.
    if (s.kind == 1) return !(keybind_buttons(g_keys(), port + 1) & 0x0008);
    return 0;
}

// Returns 0 when the port has nothing to report, leaving a neutral report with valid at 0 unless
// report is null.
int input_pad_report(int p, PadReport* report) {
    if (!report) return 0;
    *report = PadReport{0xFFFF, 0x80, 0x80, 0x80, 0x80, 0, 0};
    if (p != 0 && p != 1) return 0;
    const ControllerSlot& s = g_slots[p];
    const bool dev = input_dev_input_enabled() && p == 0;
    if (s.kind == 0 && !dev) return 0;
    const int mode = s.kind == 1 ? 2 : s.pad_mode;
    uint8_t a[4] = {0x80, 0x80, 0x80, 0x80};
    if (mode == 1) slot_axes(s, p + 1, a);
    if (g_holdoff_long) {
        const uint32_t now = SDL_GetTicks();
        // With stamps 1000 and 3000, a button held at 1500 still yields a neutral report. Once
        // everything is released after 1000, or 3000 is reached, normal reports resume.
        if (before(now, g_holdoff_long) && (before(now, g_holdoff_short) || input_any_held())) {
            report->analog = mode == 1;
            report->valid = 1;
            return 1;
        }
        // Clearing both stamps ends the hold-off for both ports, so a press before long_end counts
        // again. It also stops an old stamp from seeming to lie ahead after 2^31 ms.
        g_holdoff_short = g_holdoff_long = 0;
    }
    const bool analog = mode == 1;
    uint16_t buttons = s.kind != 0 ? slot_buttons(s, p + 1, analog) : 0xFFFF;
    // Key bindings are merged in for controller slots too, so a player can use the keyboard beside
    // a pad.
    buttons &= keybind_buttons(g_keys(), p + 1);
    if (dev) buttons &= dev_buttons(analog);
    if (analog) {
        // Held direction keys replace the slot's stick bytes, and in developer mode a moved
        // controller then replaces those.
        keybind_axes(g_keys(), p + 1, a);
        if (dev) dev_axes(a);
    } else {
        std::memset(a, 0x80, sizeof a);
    }
    *report = PadReport{buttons, a[0], a[1], a[2], a[3], uint8_t(analog), 1};
    return 1;
}

// Drives port 0 from a ready-made word. In analog mode the d-pad bits also push the left stick:
// 0xFFDF, right pressed, gives lx 255 and ly 0x80. Right wins over left and down over up.
void input_inject_word(uint16_t word) {
    sio_set_pad_buttons(0, word);
    const ControllerSlot& s = g_slots[0];
    int mode = s.pad_mode;
    if (s.kind == 1) mode = 2;
    else if (s.kind == 0 && input_dev_input_enabled()) mode = 1;
    uint8_t lx = 0x80, ly = 0x80;
    if (mode == 1) {
        const auto pressed = [&](uint16_t bit) { return !(word & bit); };
        lx = pressed(0x0020) ? 255 : (pressed(0x0080) ? 0 : 0x80);
        ly = pressed(0x0040) ? 255 : (pressed(0x0010) ? 0 : 0x80);
    }
    sio_set_pad_axes(0, lx, ly, 0x80, 0x80);
    sio_request_pad_analog(0, mode == 1);
}

void input_rumble_update() {
    if (g_rumble_trace < 0) {
        const char* v = std::getenv("PSX_RUMBLE_TRACE");
        g_rumble_trace = v && v[0] && v[0] != '0';
    }
    for (int i = 0; i < 2; ++i) {
        ControllerSlot& s = g_slots[i];
        uint8_t small = 0, large = 0;
        sio_get_pad_rumble(i, &small, &large);
        // Before the first update after a pad opens, the values count as changed whatever they
        // are.
        const bool changed = !(s.motors_known && small == s.last_small && large == s.last_large);
        // Running motors are commanded again on every update because each command lasts 100 ms; a
        // stop is sent once, when the values drop to zero.
        if (s.gamepad && (small || large || (changed && s.motors_known))) {
            const bool on = small || large;
            // Multiplying by 257 spreads a byte over SDL's 16 bits, 255 becoming 65535 and 128
            // becoming 32896. The small motor is only on or off.
            if (SDL_GameControllerRumble(s.gamepad, static_cast<Uint16>(large * 257), small ? 0xFFFF : 0,
                                         on ? 100 : 0) != 0 &&
                !s.rumble_refusal_reported) {
                std::fprintf(stderr, "kelvane runtime: controller for slot %d rejected rumble: %s\n", i + 1,
                             SDL_GetError());
                // One message per opened pad; without the flag a pad that lacks rumble would print
                // on every update while the motors run.
                s.rumble_refusal_reported = 1;
            }
        }
        if (s.gamepad && g_rumble_trace && changed)
            std::printf("kelvane rumble: slot=%d small=%u large=%u\n", i + 1, unsigned(small), unsigned(large));
        s.last_small = small;
        s.last_large = large;
        s.motors_known = 1;
    }
}

// Codes from 1000 up are a button mask plus 1000: 1272 leaves 272, bits 4 and 8, and both must be
// held. Lower codes need Back together with one button (1 to 26) or one axis direction (100 to
// 111). Extra buttons held do not spoil a match.
int input_pad_chord_held(int code) {
    SDL_GameController* pad = g_slots[0].gamepad;
    if (!pad || code == 0) return 0;
    auto held = [&](int b) {
        return b >= 0 && b < SDL_CONTROLLER_BUTTON_MAX &&
               SDL_GameControllerGetButton(pad, static_cast<SDL_GameControllerButton>(b));
    };
    if (code >= 1000) {
        const uint32_t mask = static_cast<uint32_t>(code - 1000) & 0x3FFFFFFu;
        if (mask == 0) return 0;
        for (int b = 0; b <= 25; ++b)
            if ((mask >> b) & 1u && !held(b)) return 0;
        return 1;
    }
    if (!held(SDL_CONTROLLER_BUTTON_BACK)) return 0;
    if (code >= 1 && code <= 26) return held(code - 1);
    if (code >= 100 && code <= 111) {
        // Two codes per axis, even for negative and odd for positive: 103 is axis 1 pushed above
        // 16000.
        const int axis = (code - 100) / 2;
        const int v = SDL_GameControllerGetAxis(pad, static_cast<SDL_GameControllerAxis>(axis));
        return (code & 1) ? v > 16000 : v < -16000;
    }
    return 0;
}

// ---- start-up and frame step glue --------------------------------------------------

namespace {
// The game's own controller settings, kept until host_input_config_from_settings weighs them
// against the player's. A has_ flag tells a value the game named from a mere default.
struct GameControllerDefaults {
    bool has_device[2] = {false, false};
    std::string device[2];
    bool has_mode = false;
    int mode[2] = {1, 1};
    bool has_deadzone = false;
    int32_t deadzone = 0;
    bool lock_mode = false;
    bool has_multitap_analog = false;
    bool multitap_analog = true;
    bool legacy_pad_config = false;
} g_game_controller;
}  // namespace

void host_input_note_game_config(const GameRuntimeConfig& r) {
    GameControllerDefaults& g = g_game_controller;
    g = GameControllerDefaults{};
    g.has_device[0] = r.has_p1_device;
    g.has_device[1] = r.has_p2_device;
    g.lock_mode = r.lock_mode;
    g.has_multitap_analog = r.has_multitap_analog;
    g.multitap_analog = r.multitap_analog;
    g.legacy_pad_config = r.legacy_pad_config;
    g.device[0] = r.p1_device;
    g.device[1] = r.p2_device;
    g.has_mode = r.has_pad_config;
    g.mode[0] = r.p1_mode;
    g.mode[1] = r.p2_mode;
    g.has_deadzone = r.has_deadzone;
    g.deadzone = static_cast<int32_t>(r.deadzone > 32767 ? 32767 : r.deadzone);
    // Goes straight into effect, as HostInputConfig carries no such value; a game that names none
    // resets it to 0.
    input_set_anti_deadzone(r.has_anti_deadzone ? static_cast<int32_t>(r.anti_deadzone) : 0);
}

// The player's named value wins, then the game's, then the default already held in us. Call
// host_input_note_game_config first, or the game's part is missing.
HostInputConfig host_input_config_from_settings(const UserSettings& us) {
    HostInputConfig c;
    const GameControllerDefaults& g = g_game_controller;
    for (int i = 0; i < 2; ++i) {
        const size_t k = size_t(i);
        c.device[i] = us.has_device[k] || !g.has_device[i] ? us.device[k] : g.device[i];
        // A game that locks the pad modes keeps its own.
        const int mode = g.lock_mode ? g.mode[i] : (us.has_mode[k] || !g.has_mode ? us.mode[k] : g.mode[i]);
        // Anything other than 2 becomes 1, so the slots configured from here see just those two
        // modes.
        c.pad_mode[i] = mode == 2 ? 2 : 1;
        c.deadzone[i] = us.has_pad_deadzone[k] || !g.has_deadzone ? us.pad_deadzone[k] : g.deadzone;
    }
    if (us.card1.has) c.card_path[0] = us.card1.value.string();
    if (us.card2.has) c.card_path[1] = us.card2.value.string();
    c.card_enabled[0] = !us.enable1.has || us.enable1.value;
    c.card_enabled[1] = !us.enable2.has || us.enable2.value;
    // Analog sticks on multitap seats: the player's choice over the game's;
    // never with both pads locked to digital.
    c.multitap_analog = us.multitap_analog.has ? us.multitap_analog.value
                                               : (g.has_multitap_analog ? g.multitap_analog : true);
    c.digital_locked = g.lock_mode && c.pad_mode[0] == 2 && c.pad_mode[1] == 2;
    if (c.digital_locked) c.multitap_analog = false;
    c.pad_config_ignored = g.legacy_pad_config;
    return c;
}

void host_cards_startup(const HostInputConfig& config, const std::string& state_dir) {
    sio_reset();
    const MemcardPaths paths{config.card_path[0].c_str(), config.card_enabled[0], config.card_path[1].c_str(),
                             config.card_enabled[1]};
    memcard_open(state_dir.c_str(), &paths);
    sio_set_pad_config_ignored(config.pad_config_ignored ? 1 : 0);
    sio_set_netplay_analog_allowed(config.multitap_analog ? 1 : 0);
    // The static makes registration happen once even if start-up runs again. The flush runs on a
    // normal exit, not on an abort.
    static const bool flush_registered = std::atexit(card_flush_all) == 0;
    (void)flush_registered;
}

void host_input_startup(const HostInputConfig& config, const char* argv0, bool windowed) {
    for (int i = 0; i < 2; ++i) input_slot_configure(i, config.device[i], config.pad_mode[i]);
    if (windowed) input_load_ini(argv0);
    // Set after the ini load, so the configured dead zones have the last word; slot 0's also
    // becomes the global one.
    for (int i = 0; i < 2; ++i) g_slots[i].deadzone = config.deadzone[i];
    input_global_deadzone() = g_slots[0].deadzone;
    const std::filesystem::path beside = setup_exe_path(argv0, "config.ini");
    std::error_code ec;
    // The config.ini beside the program wins over the one in the working folder. The error_code
    // overload makes a failed lookup count as absent instead of throwing.
    if (std::filesystem::exists(beside, ec)) host_hotkeys_load(beside.string().c_str());
    else if (std::filesystem::exists("config.ini", ec)) host_hotkeys_load("config.ini");
    else host_hotkeys_load(nullptr);
    // Comes last because opening needs each slot's kind and selector.
    input_open_gamepads();
}

void host_input_event(const SDL_Event& e) {
    if (e.type == SDL_CONTROLLERDEVICEADDED) {
        input_open_gamepads();
    } else if (e.type == SDL_CONTROLLERDEVICEREMOVED) {
        for (const ControllerSlot& s : g_slots)
            if (s.gamepad && s.joystick_id == e.cdevice.which) {
                input_close_gamepads();
                input_open_gamepads();
                break;
            }
    } else if (e.type == SDL_KEYDOWN) {
        const SDL_Keysym& k = e.key.keysym;
        switch (host_key_down_action(k.sym, k.scancode, k.mod, e.key.repeat != 0)) {
        case kKeyDownRewind: rewind_toggle_view(); break;
        case kKeyDownSaveStateMenu: osd_menu_toggle(k.sym); break;
        case kKeyDownCdReinsert:
            // Held down, it re-inserts on every key repeat.
            std::fputs("[DEBUG] Forzando reinserci\xF3n de CD...\n", stdout);
            std::fflush(stdout);
            cdrom_force_reinsert();
            osd_toast("CD reinsert", 1500);
            break;
        case kKeyDownDisplayPerf: frame_toggle_fps_readout(); break;
        case kKeyDownVolumeUp: audio_set_master_volume(osd_volume_change(+5)); break;
        case kKeyDownVolumeDown: audio_set_master_volume(osd_volume_change(-5)); break;
        case kKeyDownFullscreen:
            if (g_front.window) osd_toast(host_toggle_fullscreen() ? "Fullscreen" : "Windowed", 1500);
            break;
        case kKeyDownNone: break;
        }
    }
}

void host_input_frame() {
    host_input_sample_pads();
    input_rumble_update();
}

void host_input_sample_pads() {
    // One sampling number per pass for the Start traces (0 when off).
    const uint32_t sim = start_consumer_next_sim();
    for (int p = 0; p < 2; ++p) {
        PadReport r;
        // A port without a report keeps its earlier state, as none of the calls below run for it.
        if (!input_pad_report(p, &r)) continue;
        sio_set_pad_buttons(p, r.buttons);
        sio_set_pad_axes(p, r.lx, r.ly, r.rx, r.ry);
        sio_request_pad_analog(p, r.analog);
        selfcheck_record_pad(p, r.buttons, r.lx, r.ly, r.rx, r.ry, r.analog);
        if (start_consumer_enabled()) start_consumer_sample(p, sim, r.buttons);
        if (p == 0 && start_bisect_enabled()) {
            // Taken from the finished word, while input_start_held reads the device directly;
            // during a hold-off the two can differ.
            const int applied = (r.buttons & 0x0008u) == 0;
            start_bisect_sample("offline", sim, input_start_held(0), applied, applied,
                                (sio_get_pad_buttons(0) & 0x0008u) == 0, 1, 0, 0);
        }
    }
}

// Player 1's gamepad as the save-state menu reads it.
void input_menu_pad(OsdPadState* out) {
    *out = OsdPadState{};
    // Needs no pad check of its own, since the chord test returns 0 when slot 0 has no pad.
    out->chord = input_pad_chord_held(g_host_settings.save_state_menu_pad) != 0;
    SDL_GameController* pad = g_slots[0].gamepad;
    if (!pad) return;
    out->present = true;
    auto b = [&](SDL_GameControllerButton x) { return SDL_GameControllerGetButton(pad, x) != 0; };
    const int lx = SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_LEFTX);
    // Left and up both step back through the menu, right and down both forward; of the stick only
    // its X axis is read.
    out->up = b(SDL_CONTROLLER_BUTTON_DPAD_LEFT) || b(SDL_CONTROLLER_BUTTON_DPAD_UP) || lx < -16000;
    out->down = b(SDL_CONTROLLER_BUTTON_DPAD_RIGHT) || b(SDL_CONTROLLER_BUTTON_DPAD_DOWN) || lx > 16000;
    out->south = b(SDL_CONTROLLER_BUTTON_A);
    out->west = b(SDL_CONTROLLER_BUTTON_X);
    out->east = b(SDL_CONTROLLER_BUTTON_B);
}

// Run this while SDL's controller support is still up. SDL counts opens, so a pad held by both a
// slot and g_extra_pads needs both closes.
void host_input_shutdown() {
    input_close_gamepads();
    for (SDL_GameController* pad : g_extra_pads) SDL_GameControllerClose(pad);
    g_extra_pads.clear();
}
