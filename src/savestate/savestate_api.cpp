// Until rewind is built the rewind view never opens. (The slot calls live
// with the slots, in slots.cpp.)
#include "savestate/savestate_api.h"

bool rewind_view_open() { return false; }
bool rewind_view_visible() { return false; }
void rewind_toggle_view() {}
void rewind_view_input(bool, bool, bool, bool, uint32_t) {}
void rewind_fade_tick(uint32_t) {}
bool rewind_strip_image(const uint32_t** pixels, int* width, int* height) {
    if (pixels) *pixels = nullptr;
    if (width) *width = 0;
    if (height) *height = 0;
    return false;
}
float rewind_strip_alpha() { return 0.0f; }
