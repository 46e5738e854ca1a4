#include "overlay/services/overlay_capture.h"

namespace {
OverlayCaptureHooks g_hooks{};
}

void overlay_capture_set_hooks(const OverlayCaptureHooks* hooks) {
    g_hooks = hooks ? *hooks : OverlayCaptureHooks{};
}

void overlay_capture_preserve_range(uint32_t address, uint32_t length) {
    if (g_hooks.preserve_range) g_hooks.preserve_range(address, length);
}

void overlay_capture_note_cd_load(uint32_t address, uint32_t length, const uint8_t* bytes) {
    if (g_hooks.note_cd_load) g_hooks.note_cd_load(address, length, bytes);
}
