// Which pad buttons and stick directions a player's held keys press; the
// bindings themselves and their file are host/services/keybinds_file.
#include <SDL.h>

#include "host/input.h"

namespace {

// Turns held keys and mouse buttons into a pad's button word and stick bytes through each player's
// primary and secondary bindings. The other functions test bindings through keybind_row_active,
// and null keys or a player outside 1 to kKeybindPlayers reads as nothing held.
uint32_t sdl_mouse_state() { return SDL_GetMouseState(nullptr, nullptr); }
uint32_t (*g_mouse_state)() = sdl_mouse_state;

bool good_player(int player) { return player >= 1 && player <= kKeybindPlayers; }

bool code_held(const uint8_t* keys, int32_t code) {
    // Codes 513 to 517 are mouse buttons, mapped to bits 0 to 4 of SDL's mask: 515 tests bit 2,
    // the right button.
    if (code >= 513 && code <= 517) return (g_mouse_state() >> (code - 513)) & 1u;
    if (code >= 1 && code <= 511) return keys[code] != 0;
    return false;
}

}  // namespace

void keybind_set_mouse_state_source(uint32_t (*fn)()) { g_mouse_state = fn ? fn : sdl_mouse_state; }

int keybind_row_active(const uint8_t* keys, int player, int column) {
    if (!keys || !good_player(player) || column < 0 || column >= kKeybindRows) return 0;
    return code_held(keys, keybind_primary(player)[column]) || code_held(keys, keybind_secondary(player)[column]);
}

uint16_t keybind_buttons(const uint8_t* keys, int player) {
    if (!keys || !good_player(player)) return 0xFFFF;
    uint16_t w = 0xFFFF;
    for (int i = 0; i < kKeybindRows; ++i) {
        const KeybindRow& r = keybind_rows()[i];
        // Rows with a zero mask have no button bit to clear.
        if (r.mask && keybind_row_active(keys, player, r.column)) w = static_cast<uint16_t>(w & ~r.mask);
    }
    return w;
}

void keybind_axes(const uint8_t* keys, int player, uint8_t bytes[4]) {
    if (!keys || !bytes || !good_player(player)) return;
    static const struct {
        int column, byte;
        uint8_t value;
    } kDirs[] = {{18, 0, 0}, {19, 0, 255}, {16, 1, 0}, {17, 1, 255},
                 {22, 2, 0}, {23, 2, 255}, {20, 3, 0}, {21, 3, 255}};
    // Unheld directions leave the caller's byte alone, and the later entry wins when opposites are
    // held, so 255 beats 0.
    for (const auto& d : kDirs)
        if (keybind_row_active(keys, player, d.column)) bytes[d.byte] = d.value;
}

int keybind_dpad_active(const uint8_t* keys, int player) {
    if (!keys || !good_player(player)) return 0;
    for (int c = 0; c < 4; ++c)
        if (keybind_row_active(keys, player, c)) return 1;
    return 0;
}
