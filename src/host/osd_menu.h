// The save-state menu: the host's interface to the 12 slots, drawn into a
// 640 x 480 canvas that the presenters stretch over the window. While it is
// open the frame step holds the guest in a modal loop. Main thread only.
#pragma once

#include <cstdint>

bool osd_menu_open();
// Clamps the slot to 0..11; a change of state or slot marks the canvas.
int osd_menu_set(int open, int slot);
int osd_menu_slot();
void osd_menu_mark_dirty();
bool osd_menu_image(const uint32_t** pixels, int* width, int* height);
// Opens (remembering the key that did it) or closes the menu.
void osd_menu_toggle(int keycode);
// The key that opened the menu, 0 once it was released.
int osd_menu_opening_key();
void osd_menu_forget_opening_key();
void osd_menu_key(int keycode, int scancode, int modifiers, bool repeat);
void osd_menu_pad(uint32_t ticks);
void osd_menu_step(int delta);
void osd_menu_confirm(bool save);
// The save-state subsystem reports a finished slot save or load.
void osd_savestate_result(int is_load, int slot, int ok);

// Player 1's gamepad as the menu reads it; the input layer installs the
// reader (no gamepad until then).
struct OsdPadState {
    bool present;
    bool up, down;            // d-pad or left stick beyond +-16,000
    bool south, west, east;   // load, save, close
    bool chord;               // the save-state pad chord is held
};
void osd_menu_set_pad_reader(void (*read)(OsdPadState* out));
// Whether a key event is the save-state menu hotkey, and its label; the
// hotkey table installs both (F7 until then).
void osd_menu_set_hotkey(bool (*matches)(int keycode, int scancode, int modifiers), const char* (*label)());
// Where the input hold-off deadlines go after a menu action (the pad
// reports read them).
void osd_menu_set_holdoff_sink(void (*sink)(uint32_t short_end, uint32_t long_end));
// Sets the input hold-off deadlines (now + 90 ms and now + 700 ms).
void osd_menu_release_input();
void osd_menu_reset();
