// The gamepads the launcher sees: kept open from the first poll that lists
// them to the first that no longer does, so a poll costs one SDL query.
// Main thread only.
#pragma once

#include <cstdint>

struct PadListEntry {
    uint32_t instance;  // SDL joystick instance id
    char name[64];      // "Gamepad" when SDL has none
    char guid[40];
    bool has_gyro_sample;
    float gyro_z;
};

// Lists up to min(capacity, 8) connected gamepads (opening new ones and
// closing those gone); returns the count.
int pad_poll(PadListEntry* list, int capacity, bool want_gyro);
// True when no open pad has the id, or it holds no button and every axis
// lies within -7,999..7,999.
bool pad_is_idle(uint32_t instance);
// Bit i set while button i of the open pad with that id is held.
uint32_t pad_button_mask(uint32_t instance);
void pad_close_all();
