/*
 * Lists the connected game controllers through SDL and keeps a handle open for each, up to eight.
 * pad_poll drives it: it fills the caller's list, opens new pads, switches their gyro, closes
 * those no longer listed and keeps a copy of the result. The button and idle queries find a pad by
 * its id among the open handles, so they know a pad only after a poll has opened it. The handles
 * and the copied list are plain globals without a lock.
 */
#include "launcher/launcher_pads.h"

#include <SDL2/SDL.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr int kSlots = 8;
// A null `pad` marks the slot as free; sensor_on remembers whether the gyro was switched on
// through this handle.
struct OpenPad {
    uint32_t instance;
    SDL_GameController* pad;
    bool sensor_on;
};
OpenPad g_open[kSlots];
PadListEntry g_last[kSlots];
int g_last_count = 0;

OpenPad* find_open(uint32_t instance) {
    for (OpenPad& s : g_open)
        if (s.pad && s.instance == instance) return &s;
    return nullptr;
}

void close_slot(OpenPad& s) {
    // The sensor is switched off while the handle is still open; resetting the slot afterwards
    // makes it free again.
    if (s.sensor_on) SDL_GameControllerSetSensorEnabled(s.pad, SDL_SENSOR_GYRO, SDL_FALSE);
    SDL_GameControllerClose(s.pad);
    s = OpenPad{};
}

}  // namespace

int pad_poll(PadListEntry* list, int capacity, bool want_gyro) {
    const int cap = capacity < kSlots ? capacity : kSlots;
    // This early return leaves the open handles and the last list as they were.
    if (!list || cap <= 0) return 0;
    std::memset(list, 0, sizeof(PadListEntry) * static_cast<size_t>(cap));
    int count = 0;
    const int joysticks = SDL_NumJoysticks();
    for (int i = 0; i < joysticks && count < cap; ++i) {
        if (!SDL_IsGameController(i)) continue;
        PadListEntry& e = list[count++];
        e.instance = pad_id_of(SDL_JoystickGetDeviceInstanceID(i));
        const char* name = SDL_GameControllerNameForIndex(i);
        std::snprintf(e.name, sizeof e.name, "%s", name && name[0] ? name : "Gamepad");
        SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(i), e.guid, sizeof e.guid);
        OpenPad* s = find_open(e.instance);
        if (!s) {
            for (OpenPad& free_slot : g_open)
                if (!free_slot.pad) {
                    // If opening fails the slot stays free, the pad is still listed, and the next
                    // poll tries again.
                    if (SDL_GameController* pad = SDL_GameControllerOpen(i)) {
                        free_slot = OpenPad{e.instance, pad, false};
                        s = &free_slot;
                    }
                    break;
                }
        }
        if (!s) continue;  // listed, not opened
        const bool has_gyro = SDL_GameControllerHasSensor(s->pad, SDL_SENSOR_GYRO);
        // SDL returns 0 on success, so a refused sensor leaves sensor_on false and is asked for
        // again at the next poll.
        if (want_gyro && !s->sensor_on && has_gyro)
            s->sensor_on = SDL_GameControllerSetSensorEnabled(s->pad, SDL_SENSOR_GYRO, SDL_TRUE) == 0;
        else if (!want_gyro && s->sensor_on) {
            SDL_GameControllerSetSensorEnabled(s->pad, SDL_SENSOR_GYRO, SDL_FALSE);
            s->sensor_on = false;
        }
        float gyro[3] = {};
        if (want_gyro && s->sensor_on && SDL_GameControllerGetSensorData(s->pad, SDL_SENSOR_GYRO, gyro, 3) == 0) {
            e.gyro_z = gyro[2];
            e.has_gyro_sample = true;
        }
    }
    // Handles are compared with this poll's list, so a pad that a small capacity left out is
    // closed as well.
    for (OpenPad& s : g_open) {
        if (!s.pad) continue;
        bool listed = false;
        for (int i = 0; i < count; ++i) listed |= list[i].instance == s.instance;
        if (!listed) close_slot(s);
    }
    g_last_count = count;
    std::memcpy(g_last, list, sizeof(PadListEntry) * static_cast<size_t>(count));
    return count;
}

bool pad_is_idle(uint32_t instance) {
    const OpenPad* s = find_open(instance);
    if (!s) return true;
    if (pad_button_mask(instance) != 0) return false;
    for (int a = 0; a < SDL_CONTROLLER_AXIS_MAX; ++a) {
        const int v = SDL_GameControllerGetAxis(s->pad, static_cast<SDL_GameControllerAxis>(a));
        if (v < -7999 || v > 7999) return false;
    }
    return true;
}

uint32_t pad_button_mask(uint32_t instance) {
    const OpenPad* s = find_open(instance);
    if (!s) return 0;
    uint32_t mask = 0;
    // The bound of 32 keeps the shift within the mask.
    for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX && b < 32; ++b)
        if (SDL_GameControllerGetButton(s->pad, static_cast<SDL_GameControllerButton>(b))) mask |= 1u << b;
    return mask;
}

void pad_close_all() {
    for (OpenPad& s : g_open)
        if (s.pad) close_slot(s);
    g_last_count = 0;
}

// The rows belong to this module and the next poll overwrites them; a caller that needs them
// longer must copy them.
const PadListEntry* pad_last_list(int* count) {
    if (count) *count = g_last_count;
    return g_last;
}
