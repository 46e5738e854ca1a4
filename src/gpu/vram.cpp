/*
 * Holds the zero-initialised, 64-byte-aligned pixel array and hands out its address.
 */
#include "gpu/vram.h"

namespace {
alignas(64) uint16_t g_vram[VRAM_PIXELS];
}

uint16_t* gpu_vram() { return g_vram; }
