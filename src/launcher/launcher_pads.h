// The gamepads the launcher sees: kept open from the first poll that lists
// them to the first that no longer does, so a poll costs one SDL query.
// Main thread only.
#pragma once

#include <cstdint>

// Pads are named by their SDL joystick instance id plus one: SDL2 counts
// ids from 0, and the binding model keeps 0 for "no pad connected".
struct PadListEntry {
    uint32_t instance;  // SDL joystick instance id + 1
    char name[64];      // "Gamepad" when SDL has none
    char guid[40];
    bool has_gyro_sample;
    float gyro_z;
};

// The pad id of an SDL event's joystick instance id.
inline uint32_t pad_id_of(int32_t sdl_instance) { return static_cast<uint32_t>(sdl_instance) + 1u; }

// Lists up to min(capacity, 8) connected gamepads (opening new ones and
// closing those gone); returns the count.
int pad_poll(PadListEntry* list, int capacity, bool want_gyro);
// True when no open pad has the id, or it holds no button and every axis
// lies within -7,999..7,999.
bool pad_is_idle(uint32_t instance);
// Bit i set while button i of the open pad with that id is held.
uint32_t pad_button_mask(uint32_t instance);
void pad_close_all();
// The list of the last poll (the pages' input-source choices).
const PadListEntry* pad_last_list(int* count);
