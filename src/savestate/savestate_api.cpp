// Until save states and rewind are built: every request is refused, no
// slot holds a state and the rewind view never opens.
#include "savestate/savestate_api.h"

bool savestate_request_load(int) { return false; }
bool savestate_request_save(int) { return false; }
bool savestate_slot_exists(int) { return false; }
bool savestate_slot_mtime(int, std::time_t*) { return false; }
bool savestate_read_thumb(int, uint32_t*, int, int) { return false; }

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
