// The translation layer's hook after a CPU-to-VRAM upload completes (it may
// patch the pixels of the rectangle); nothing happens until it installs one.
#pragma once

using XlateVramUploadFn = void (*)(int x, int y, int w, int h);

void xlate_on_vram_upload(int x, int y, int w, int h);
void xlate_set_vram_upload_hook(XlateVramUploadFn fn);
