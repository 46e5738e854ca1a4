// Pixel engine of the software renderer: scan conversion of triangles,
// rectangles and lines into a RasterTarget, texture sampling through CLUTs and
// the texture window, modulation, the four semi-transparency modes, the mask
// bit and the optional bilinear filter. The same routines draw native VRAM,
// the internal-resolution copy and the side buffers; texels always come from
// native VRAM.
#pragma once

#include <cstdint>

// Where a primitive lands: row-major u16 pixels with an inclusive clip
// rectangle. scale is 1 for native VRAM, the internal scale otherwise.
struct RasterTarget {
    uint16_t* pixels;
    int width, height;
    int scale;
    int clip_x1, clip_y1, clip_x2, clip_y2;
};

// Drawing state the rasteriser reads; held by the software backend.
struct SwDrawState {
    const uint16_t* vram;  // texel source: always native VRAM
    int semi;              // semi-transparency on
    int mode;              // 0..3
    int force_mask, check_mask;
    int tw_mask_x, tw_mask_y, tw_off_x, tw_off_y;  // 5 bits each, units of 8 texels
    int mod_r, mod_g, mod_b;                       // 5-bit flat modulation; 16 is neutral
    int raw;                                       // raw texture: no modulation
    int filter;                                    // bilinear texture filter
    int umin, vmin, umax, vmax;                    // filter clamps
    int persp_valid;                               // perspective weights usable
    float w0, w1, w2;
};

struct SwTexture {
    int clut_x, clut_y, texpage;
};

// One triangle vertex. colour is a 15-bit pixel for shaded triangles and a
// 24-bit 0x00BBGGRR colour for shaded-textured ones; w is the perspective
// weight (used only when the draw state says the weights are valid).
struct SwVertex {
    int x, y;
    int u, v;
    uint32_t colour;
    float w;
};

uint16_t sw_blend(uint16_t back, uint16_t front, int mode);
uint16_t sw_modulate(uint16_t texel, int r, int g, int b);
uint16_t sw_sample_texel(const SwDrawState& st, int u, int v, const SwTexture& tex);
uint16_t sw_sample_bilinear(const SwDrawState& st, float u, float v, const SwTexture& tex);
// Offset the filter adds to texture coordinates at a target scale.
float sw_filter_offset(int scale);

// Filter clamps for the coming textured draw.
void sw_rect_uv_limits(SwDrawState& st, int u0, int v0, int u1, int v1);
void sw_triangle_uv_limits(SwDrawState& st, const SwVertex v[3]);

// x of the edge (x1, y1)-(x2, y2) at row y, in 32.32 fixed point.
int sw_edge_x(int x1, int y1, int x2, int y2, int y);

// Single pixel writes, clipped to target and clip rectangle.
void sw_plot_pixel(const RasterTarget& t, const SwDrawState& st, int x, int y, uint16_t colour);
void sw_plot_texel(const RasterTarget& t, const SwDrawState& st, int x, int y, uint16_t texel, int r, int g, int b,
                   int raw);
// A native-coordinate pixel drawn as the scale x scale block of a scaled target.
void sw_plot_scaled_block(const RasterTarget& t, const SwDrawState& st, int x, int y, uint16_t colour);

void sw_raster_flat_triangle(const RasterTarget& t, const SwDrawState& st, const SwVertex v[3], uint16_t colour);
void sw_raster_shaded_triangle(const RasterTarget& t, const SwDrawState& st, const SwVertex v[3]);
void sw_raster_textured_triangle(const RasterTarget& t, const SwDrawState& st, const SwVertex v[3],
                                 const SwTexture& tex);
void sw_raster_shaded_textured_triangle(const RasterTarget& t, const SwDrawState& st, const SwVertex v[3],
                                        const SwTexture& tex, int raw);

void sw_raster_fill(const RasterTarget& t, const SwDrawState& st, int x, int y, int w, int h, uint16_t colour);
void sw_raster_textured_rect(const RasterTarget& t, const SwDrawState& st, int x, int y, int w, int h, int u0,
                             int v0, const SwTexture& tex);
void sw_raster_scaled_textured_rect(const RasterTarget& t, const SwDrawState& st, int x, int y, int w, int h,
                                    int u0, int v0, int u1, int v1, const SwTexture& tex);

// All-octant Bresenham from (x0, y0) to (x1, y1); calls plot(x, y, k, n) for
// step k of n = max(dx, dy, 1), end point included.
template <class Plot>
void sw_line_walk(int x0, int y0, int x1, int y1, Plot&& plot) {
    const int dx = x1 > x0 ? x1 - x0 : x0 - x1;
    const int dy = y1 > y0 ? y1 - y0 : y0 - y1;
    const int sx = x1 > x0 ? 1 : -1;
    const int sy = y1 > y0 ? 1 : -1;
    int n = dx > dy ? dx : dy;
    if (n < 1) n = 1;
    int err2 = 2 * (dx - dy);
    int x = x0, y = y0;
    for (int k = 0;; ++k) {
        plot(x, y, k, n);
        if (x == x1 && y == y1) break;
        const int e = err2;
        if (e >= -dy) {
            x += sx;
            err2 -= 2 * dy;
        }
        if (e <= dx) {
            y += sy;
            err2 += 2 * dx;
        }
    }
}

// Rebuilds a whole scaled copy from VRAM, each pixel becoming a scale x scale block.
void sw_upscale_vram(uint16_t* copy, int scale, const uint16_t* vram);
