// The console's frame memory: one process-wide 1024 x 512 array of 16-bit
// pixels (bits 0-4 red, 5-9 green, 10-14 blue, bit 15 mask), row-major, pixel
// (x, y) at y * 1024 + x. The GPU owns it; backends draw into it once attached.
#pragma once

#include <cstdint>

constexpr int VRAM_WIDTH = 1024;
constexpr int VRAM_HEIGHT = 512;
constexpr int VRAM_PIXELS = VRAM_WIDTH * VRAM_HEIGHT;

// The one VRAM array; lives for the whole run and is reset, never freed.
uint16_t* gpu_vram();

// 0xFFRRGGBB from a VRAM pixel, each 5-bit channel widened as (c << 3) | (c >> 2).
inline uint32_t vram_pixel_to_rgb(uint16_t p) {
    uint32_t r = p & 31u, g = (p >> 5) & 31u, b = (p >> 10) & 31u;
    r = (r << 3) | (r >> 2);
    g = (g << 3) | (g >> 2);
    b = (b << 3) | (b >> 2);
    return 0xFF000000u | (r << 16) | (g << 8) | b;
}

// 15-bit VRAM colour from a 24-bit command colour 0x00BBGGRR (mask bit clear).
inline uint16_t vram_colour_from_rgb24(uint32_t c) {
    return uint16_t(((c & 0xFFu) >> 3) | (((c >> 8) & 0xFFu) >> 3) << 5 | (((c >> 16) & 0xFFu) >> 3) << 10);
}
