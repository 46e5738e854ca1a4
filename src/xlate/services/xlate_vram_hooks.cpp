/*
 * Holds one process-wide callback slot; setting another replaces it, and null turns forwarding
 * off.
 */
#include "xlate/services/xlate_vram_hooks.h"

namespace {
XlateVramUploadFn g_hook = nullptr;
}

void xlate_on_vram_upload(int x, int y, int w, int h) {
    if (g_hook) g_hook(x, y, w, h);
}

void xlate_set_vram_upload_hook(XlateVramUploadFn fn) { g_hook = fn; }
