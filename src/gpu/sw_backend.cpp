/*
 * Renders triangles, rectangles and lines into 1024 by 512 native VRAM, then repeats them in up to
 * two further targets: an enlarged copy of VRAM and the selected wide side buffer, which has
 * margins beyond the displayed picture. All state lives in the one global g, and callers reach the
 * operations through sw_backend_record. VRAM must be attached before drawing, and scale and wide
 * width set before a side buffer is selected, since changing either frees it. Raw fills, copies,
 * uploads and pixel writes update VRAM and the copy but not the side buffers.
 */
#include "gpu/sw_backend.h"

#include "gpu/sw_raster.h"
#include "gpu/vram.h"
#include "gpu/widescreen.h"
#include "platform/env.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

constexpr int kW = 1024;
constexpr int kH = 512;
constexpr int kWideSlots = 4;
// Side buffers beyond this many pixels count as an allocation failure; it
// keeps every size product inside int.
constexpr int64_t kMaxWidePixels = int64_t(64) << 20;

// One side buffer, owned by its slot. The key is the native x of the picture's left edge; a slot
// is free when pixels is null.
struct WideSlot {
    uint16_t* pixels;
    int key;
};

struct SwBackend {
    // Borrowed from the caller and never freed here, unlike the copy and the side buffers.
    uint16_t* vram = nullptr;
    int scale = 1;
    // Non-null exactly when scale is above 1; sw_set_internal_scale keeps the two in step.
    uint16_t* copy = nullptr;

    // Inclusive bounds in native pixels, kept inside VRAM by sw_set_draw_area.
    int area_x1 = 0, area_y1 = 0, area_x2 = kW - 1, area_y2 = kH - 1;
    int offset_x = 0, offset_y = 0;
    // Texture filter off, modulation neutral, filter clamps the full page.
    SwDrawState ds{nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 16, 16, 16, 0, 0, 0, 0, 255, 255, 0, 1.0f, 1.0f, 1.0f};

    int subpix_valid = 0;
    // Three x, y pairs in 16.16 fixed point, in native pixels, ordered like the vertices of the
    // next triangle.
    int subpix[6] = {};
    int persp_sets = 0;

    WideSlot slots[kWideSlots] = {{nullptr, -1}, {nullptr, -1}, {nullptr, -1}, {nullptr, -1}};
    // Full width and the margin on each side, both in native pixels; the picture between them is
    // wide_w - 2 * wide_m wide.
    int wide_w = 0, wide_m = 0;
    // Points into one of the slots, so it must be dropped whenever the slots are freed.
    uint16_t* selected = nullptr;
    int selected_key = -1;

    int backdrop_stretch = 1;
    int backdrop_pct = 0;

    // One bit per VRAM row: 8 words of 64 bits cover the 512 rows.
    uint64_t dirty[8] = {};
    // Starts at 1 so that sw_dirty_count reports all rows before the first clear, while the bitmap
    // itself is still empty.
    int dirty_saturated = 1;
    int dirty_tracking = 0;
    int dirty_verify = -1;
};

SwBackend g;

// Row buffers of copy_rect: one native row and the scaled blocks of that row.
uint16_t g_row_buf[kW];
// Sixteen entries per pixel fit the largest block, 4 by 4 at scale 4. A higher scale limit would
// need a larger buffer.
uint16_t g_block_buf[kW * 16];

void reset_draw_state() {
    g.area_x1 = 0;
    g.area_y1 = 0;
    g.area_x2 = kW - 1;
    g.area_y2 = kH - 1;
    g.offset_x = g.offset_y = 0;
    g.ds.semi = 0;
    g.ds.mode = 0;
    g.ds.force_mask = g.ds.check_mask = 0;
    g.ds.tw_mask_x = g.ds.tw_mask_y = g.ds.tw_off_x = g.ds.tw_off_y = 0;
    g.ds.mod_r = g.ds.mod_g = g.ds.mod_b = 16;
    g.ds.raw = 0;
    g.ds.filter = 0;
}

// ---- dirty rows -----------------------------------------------------------

void dirty_mark_row(int row) {
    if (!g.dirty_tracking) return;
    // The mask also wraps negative rows: -1 becomes 511.
    row &= kH - 1;
    g.dirty[row >> 6] |= uint64_t(1) << (row & 63);
}

void dirty_mark_rows(int y, int h) {
    if (!g.dirty_tracking || h <= 0) return;
    // From 512 rows on, wrapping reaches every row. Shorter spans wrap row by row: y 510 with h 4
    // marks 510, 511, 0 and 1.
    if (h > kH - 1) {
        sw_dirty_mark_all();
        return;
    }
    for (int i = 0; i < h; ++i) dirty_mark_row(y + i);
}

// ---- targets --------------------------------------------------------------

RasterTarget native_target() { return {g.vram, kW, kH, 1, g.area_x1, g.area_y1, g.area_x2, g.area_y2}; }

RasterTarget copy_target() {
    const int s = g.scale;
    // The inclusive far edge must take in the whole last block: area_x2 319 at scale 2 gives 639,
    // where 319 * 2 = 638 would lose a column.
    return {g.copy, kW * s, kH * s, s, g.area_x1 * s, g.area_y1 * s, (g.area_x2 + 1) * s - 1, (g.area_y2 + 1) * s - 1};
}

RasterTarget side_target() {
    const int s = g.scale;
    // Horizontal clipping spans the full buffer instead of the draw area, otherwise nothing could
    // be drawn into the margins. Vertical clipping still follows the draw area.
    return {g.selected, g.wide_w * s, kH * s, s, 0, g.area_y1 * s, g.wide_w * s - 1, (g.area_y2 + 1) * s - 1};
}

// ---- side buffers ---------------------------------------------------------

void free_wide_buffers() {
    for (auto& slot : g.slots) {
        delete[] slot.pixels;
        slot.pixels = nullptr;
        slot.key = -1;
    }
    g.selected = nullptr;
}

// Multiplied in 64 bits so that an oversized width reaches the limit check in wide_buffer_for
// without overflowing.
int64_t wide_pixels() { return int64_t(g.wide_w) * g.scale * kH * g.scale; }

// Looks up without allocating, so reading back an unknown key reports nothing and takes no slot.
uint16_t* wide_find(int key) {
    if (g.wide_w <= 0) return nullptr;
    for (auto& slot : g.slots)
        if (slot.pixels && slot.key == key) return slot.pixels;
    return nullptr;
}

// Finds the buffer for a key or allocates a zeroed one in a free slot. Nothing is evicted: with
// all four slots taken, a fifth key gets null until a scale or width change frees them.
uint16_t* wide_buffer_for(int key) {
    if (g.wide_w <= 0) return nullptr;
    if (uint16_t* found = wide_find(key)) return found;
    const int64_t n = wide_pixels();
    if (n > kMaxWidePixels) return nullptr;
    for (auto& slot : g.slots) {
        if (slot.pixels) continue;
        slot.pixels = new (std::nothrow) uint16_t[size_t(n)]();
        if (!slot.pixels) return nullptr;
        slot.key = key;
        return slot.pixels;
    }
    return nullptr;
}

// Stretch of the current primitive into the side buffer; factor 0 = none.
struct Stretch {
    double factor = 0.0;
    double centre = 0.0;
};

// Scales about the middle of the picture. With wide_w 426 and margin 53 the picture is 320 wide,
// so the automatic factor is 426 / 320 = 1.33125; a backdrop_pct of 150 would make it 1.5 instead.
Stretch backdrop_stretch() {
    Stretch st;
    const int inner = g.wide_w - 2 * g.wide_m;
    if (!g.backdrop_stretch || g.wide_w <= 0 || !g.selected) return st;
    if (ws_backdrop_stretch_select() == 0 || inner <= 0) return st;
    st.factor = g.backdrop_pct > 0 ? g.backdrop_pct / 100.0 : double(g.wide_w) / double(inner);
    st.centre = g.selected_key + inner / 2.0;
    return st;
}

// Native x of the displayed framebuffer to a side-buffer column (target space).
int side_x(int x, const Stretch& st) {
    int64_t xm;
    if (st.factor != 0.0) {
        // With key 0, width 426 and margin 53, the centre is 160: x 0 maps to -53 and then column
        // 0, x 320 maps to 373 and then column 426, so the picture's edges meet the buffer's
        // edges.
        const double v = (double(x) - st.centre) * st.factor + st.centre;
        xm = int64_t(std::round(v)) - g.selected_key + g.wide_m;  // round: half away from zero
    } else {
        xm = int64_t(x) - g.selected_key + g.wide_m;
    }
    return int(xm * g.scale);
}

int round_16_16(int64_t v) { return int(v >= 0 ? (v + 0x8000) >> 16 : -((0x8000 - v) >> 16)); }

// ---- triangles ------------------------------------------------------------

enum TriKind { TRI_FLAT, TRI_SHADED, TRI_TEXTURED, TRI_SHADED_TEXTURED };

void raster_tri(TriKind kind, const RasterTarget& t, const SwVertex v[3], uint16_t colour, const SwTexture& tex,
                int raw) {
    switch (kind) {
        case TRI_FLAT: sw_raster_flat_triangle(t, g.ds, v, colour); break;
        case TRI_SHADED: sw_raster_shaded_triangle(t, g.ds, v); break;
        case TRI_TEXTURED: sw_raster_textured_triangle(t, g.ds, v, tex); break;
        case TRI_SHADED_TEXTURED: sw_raster_shaded_textured_triangle(t, g.ds, v, tex, raw); break;
    }
}

// Common path of the four triangle kinds. It draws native, copy and side buffer in turn from the
// same vertices, and uses up the subpixel positions and weights set for this one triangle.
void draw_triangle(TriKind kind, SwVertex v[3], uint16_t colour, const SwTexture& tex, int raw) {
    const bool textured = kind == TRI_TEXTURED || kind == TRI_SHADED_TEXTURED;
    // A textured triangle of zero area is skipped on every target; flat and shaded ones go on to
    // the rasteriser. The products are 64-bit because large coordinates could overflow int.
    if (g.vram && !(textured && int64_t(v[1].y - v[0].y) * (v[2].x - v[0].x) ==
                                     int64_t(v[1].x - v[0].x) * (v[2].y - v[0].y))) {
        if (textured && g.ds.filter) sw_triangle_uv_limits(g.ds, v);
        // Replaces the 1.0 that the entry points put in as a placeholder with the weights from
        // sw_set_vertex_w.
        v[0].w = g.ds.w0;
        v[1].w = g.ds.w1;
        v[2].w = g.ds.w2;
        raster_tri(kind, native_target(), v, colour, tex, raw);
        const int ytop = std::min({v[0].y, v[1].y, v[2].y}), ybot = std::max({v[0].y, v[1].y, v[2].y});
        // Marks just the rows inside the draw area, taking ybot as exclusive. A triangle from y 10
        // to 50 with area rows 20 to 39 gives start 20 and height min(50, 40) - 20 = 20. One
        // wholly outside gives a height of zero or less and marks nothing.
        dirty_mark_rows(std::max(ytop, g.area_y1), std::min(ybot, g.area_y2 + 1) - std::max(ytop, g.area_y1));
        const int s = g.scale;
        if (g.copy) {
            SwVertex cv[3] = {v[0], v[1], v[2]};
            for (int i = 0; i < 3; ++i) {
                if (g.subpix_valid) {
                    // Scaling before rounding keeps the fraction: 10.25 at scale 4 lands on 41,
                    // while the whole-pixel path would give 40.
                    cv[i].x = round_16_16(int64_t(s) * g.subpix[2 * i]);
                    cv[i].y = round_16_16(int64_t(s) * g.subpix[2 * i + 1]);
                } else {
                    cv[i].x = v[i].x * s;
                    cv[i].y = v[i].y * s;
                }
            }
            raster_tri(kind, copy_target(), cv, colour, tex, raw);
        }
        if (g.selected) {
            const Stretch st = backdrop_stretch();
            SwVertex sv[3] = {v[0], v[1], v[2]};
            for (int i = 0; i < 3; ++i) {
                if (g.subpix_valid) {
                    // Subpixel positions are only shifted to the buffer's origin; the backdrop
                    // stretch applies to the whole-pixel path below.
                    sv[i].x = round_16_16(int64_t(s) * g.subpix[2 * i]) + s * (g.wide_m - g.selected_key);
                    sv[i].y = round_16_16(int64_t(s) * g.subpix[2 * i + 1]);
                } else {
                    sv[i].x = side_x(v[i].x, st);
                    sv[i].y = v[i].y * s;
                }
            }
            raster_tri(kind, side_target(), sv, colour, tex, raw);
        }
    }
    // Cleared even when the triangle was skipped, so its positions and weights cannot leak into
    // the next one.
    g.subpix_valid = 0;
    g.ds.persp_valid = 0;
}

// ---- operations -----------------------------------------------------------

void sw_attach_vram(uint16_t* vram) {
    g.vram = vram;
    // The draw state carries its own pointer to the same array, so both must change together.
    g.ds.vram = vram;
    reset_draw_state();
}

void sw_set_internal_scale(int scale) {
    delete[] g.copy;
    g.copy = nullptr;
    // Side buffers are sized by the scale, so the old ones no longer fit. This also drops the
    // selection, and the wide target must be selected again.
    free_wide_buffers();
    g.scale = std::clamp(scale, 1, 4);
    if (g.scale > 1) {
        g.copy = new (std::nothrow) uint16_t[size_t(kW) * g.scale * kH * g.scale]();
        // Without memory for the copy, fall back to native drawing; callers can see it through
        // sw_get_internal_scale.
        if (!g.copy) g.scale = 1;
    }
}

int sw_get_internal_scale() { return g.scale; }
void sw_set_texture_filter(int on) { g.ds.filter = on ? 1 : 0; }
int sw_get_texture_filter() { return g.ds.filter; }

void sw_set_blend(int semi_enabled, int mode) {
    g.ds.semi = semi_enabled ? 1 : 0;
    g.ds.mode = mode & 3;
}

void sw_set_mask_bits(int force_mask, int check_mask) {
    g.ds.force_mask = force_mask ? 1 : 0;
    g.ds.check_mask = check_mask ? 1 : 0;
}

void sw_set_texture_window(uint32_t window) {
    g.ds.tw_mask_x = int(window & 31);
    g.ds.tw_mask_y = int((window >> 5) & 31);
    g.ds.tw_off_x = int((window >> 10) & 31);
    g.ds.tw_off_y = int((window >> 15) & 31);
}

void sw_set_modulation(int r, int g_, int b, int raw) {
    // Reduces 8-bit factors to 5 bits: 0x80 becomes 16, the neutral value that reset_draw_state
    // uses.
    g.ds.mod_r = (r & 0xFF) >> 3;
    g.ds.mod_g = (g_ & 0xFF) >> 3;
    g.ds.mod_b = (b & 0xFF) >> 3;
    g.ds.raw = raw ? 1 : 0;
}

void sw_set_subpixel_vertices(int enabled, int x0, int y0, int x1, int y1, int x2, int y2) {
    // Holds for the next triangle only, so it must be called before each triangle that wants it.
    g.subpix_valid = enabled ? 1 : 0;
    g.subpix[0] = x0;
    g.subpix[1] = y0;
    g.subpix[2] = x1;
    g.subpix[3] = y1;
    g.subpix[4] = x2;
    g.subpix[5] = y2;
}

void sw_set_vertex_w(int enabled, float w0, float w1, float w2) {
    // One weight that is zero, negative or NaN turns perspective off for the whole triangle.
    g.ds.persp_valid = (enabled && w0 > 0.0f && w1 > 0.0f && w2 > 0.0f) ? 1 : 0;
    g.ds.w0 = w0;
    g.ds.w1 = w1;
    g.ds.w2 = w2;
    if (g.ds.persp_valid) ++g.persp_sets;
}

// Raw fill with wrap at the VRAM edges; ignores blending, mask and draw area.
void sw_fill_rect(int x, int y, int w, int h, uint16_t colour) {
    if (!g.vram || w <= 0 || h <= 0) return;
    // Wrapping makes anything wider or taller than VRAM repeat itself.
    w = std::min(w, kW);
    h = std::min(h, kH);
    const int x0 = x & (kW - 1);
    // Splits the span at the right edge: x 1000 with w 48 fills 24 pixels from column 1000, then
    // 24 from column 0.
    const int len1 = std::min(w, kW - x0);
    const int len2 = w - len1;
    const int s = g.scale;
    const size_t cw = size_t(kW) * s;
    for (int i = 0; i < h; ++i) {
        const int row = (y + i) & (kH - 1);
        uint16_t* p = g.vram + size_t(row) * kW;
        std::fill_n(p + x0, len1, colour);
        if (len2 > 0) std::fill_n(p, len2, colour);
        if (g.copy) {
            for (int j = 0; j < s; ++j) {
                uint16_t* c = g.copy + (size_t(row) * s + j) * cw;
                std::fill_n(c + size_t(x0) * s, size_t(len1) * s, colour);
                if (len2 > 0) std::fill_n(c, size_t(len2) * s, colour);
            }
        }
    }
    dirty_mark_rows(y, h);
}

void sw_copy_rect(int src_x, int src_y, int dst_x, int dst_y, int w, int h) {
    if (!g.vram || w <= 0 || h <= 0) return;
    w = std::min(w, kW);  // the row buffer holds one VRAM row
    h = std::min(h, kH);
    const int s = g.scale;
    const size_t cw = size_t(kW) * s;
    const uint16_t force = g.ds.force_mask ? 0x8000 : 0;
    for (int r = 0; r < h; ++r) {
        const int sy = (src_y + r) & (kH - 1);
        const int dy = (dst_y + r) & (kH - 1);
        const uint16_t* srow = g.vram + size_t(sy) * kW;
        // The whole row is read before any of it is written, so an overlapping copy within a row
        // does not feed on itself: A B C D moved right by one gives A A B C, not A A A A. Across
        // rows the copy runs top down, so later rows do see earlier writes.
        for (int i = 0; i < w; ++i) g_row_buf[i] = srow[(src_x + i) & (kW - 1)];
        if (g.copy) {
            // The enlarged blocks are buffered too, to keep their finer detail; rebuilding them
            // from native pixels would lose it.
            for (int i = 0; i < w; ++i) {
                const size_t sx = size_t((src_x + i) & (kW - 1)) * s;
                for (int b = 0; b < s; ++b)
                    for (int a = 0; a < s; ++a)
                        g_block_buf[(size_t(i) * s + b) * s + a] = g.copy[(size_t(sy) * s + b) * cw + sx + a];
            }
        }
        uint16_t* drow = g.vram + size_t(dy) * kW;
        for (int i = 0; i < w; ++i) {
            const int dx = (dst_x + i) & (kW - 1);
            // The native pixel's mask bit decides for its whole enlarged block, which keeps the
            // copy in step with VRAM.
            if (g.ds.check_mask && (drow[dx] & 0x8000)) continue;
            drow[dx] = uint16_t(g_row_buf[i] | force);
            if (g.copy) {
                for (int b = 0; b < s; ++b)
                    for (int a = 0; a < s; ++a)
                        g.copy[(size_t(dy) * s + b) * cw + size_t(dx) * s + a] =
                            uint16_t(g_block_buf[(size_t(i) * s + b) * s + a] | force);
            }
        }
        dirty_mark_row(dy);
    }
}

void sw_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour) {
    SwVertex v[3] = {{x0, y0, 0, 0, 0, 1.0f}, {x1, y1, 0, 0, 0, 1.0f}, {x2, y2, 0, 0, 0, 1.0f}};
    draw_triangle(TRI_FLAT, v, colour, SwTexture{}, 0);
}

void sw_draw_shaded_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2, uint16_t c2) {
    SwVertex v[3] = {{x0, y0, 0, 0, c0, 1.0f}, {x1, y1, 0, 0, c1, 1.0f}, {x2, y2, 0, 0, c2, 1.0f}};
    draw_triangle(TRI_SHADED, v, 0, SwTexture{}, 0);
}

void sw_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2,
                               int v2, int clut_x, int clut_y, int texpage) {
    SwVertex v[3] = {{x0, y0, u0, v0, 0, 1.0f}, {x1, y1, u1, v1, 0, 1.0f}, {x2, y2, u2, v2, 0, 1.0f}};
    draw_triangle(TRI_TEXTURED, v, 0, SwTexture{clut_x, clut_y, texpage}, g.ds.raw);
}

void sw_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1,
                                      uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, int clut_x, int clut_y,
                                      int texpage, int raw) {
    SwVertex v[3] = {{x0, y0, u0, v0, c0, 1.0f}, {x1, y1, u1, v1, c1, 1.0f}, {x2, y2, u2, v2, c2, 1.0f}};
    draw_triangle(TRI_SHADED_TEXTURED, v, 0, SwTexture{clut_x, clut_y, texpage}, raw);
}

void sw_draw_flat_rect(int x, int y, int w, int h, uint16_t colour) {
    if (!g.vram) return;
    sw_raster_fill(native_target(), g.ds, x, y, w, h, colour);
    const int s = g.scale;
    if (g.copy) sw_raster_fill(copy_target(), g.ds, x * s, y * s, w * s, h * s, colour);
    if (g.selected) {
        const int inner = g.wide_w - 2 * g.wide_m;
        // A rectangle spanning the whole picture is taken to the full buffer width, margins
        // included. With key 0 and a 320-wide picture, x 0 and w 320 qualifies, while w 319 does
        // not.
        if (inner > 0 && x <= g.selected_key && int64_t(x) + w >= int64_t(g.selected_key) + inner) {
            sw_raster_fill(side_target(), g.ds, 0, y * s, g.wide_w * s, h * s, colour);
        } else {
            const Stretch st = backdrop_stretch();
            // Maps both edges and takes the difference instead of scaling the width, so
            // neighbouring rectangles round their shared edge alike and leave no gap.
            const int l = side_x(x, st), r = side_x(x + w, st);
            sw_raster_fill(side_target(), g.ds, l, y * s, r - l, h * s, colour);
        }
    }
    // These are the rows as requested, not cut to the draw area, so rows that did not change may
    // be marked as well.
    dirty_mark_rows(y, h);
}

void sw_draw_textured_rect(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y, int texpage) {
    if (!g.vram) return;
    if (g.ds.filter) sw_rect_uv_limits(g.ds, u, v, u + w, v + h);
    const SwTexture tex{clut_x, clut_y, texpage};
    sw_raster_textured_rect(native_target(), g.ds, x, y, w, h, u, v, tex);
    const int s = g.scale;
    if (g.copy) sw_raster_textured_rect(copy_target(), g.ds, x * s, y * s, w * s, h * s, u, v, tex);
    if (g.selected) {
        const Stretch st = backdrop_stretch();
        // Only a stretch needs the scaled sampler, which fits the w by h texels to the new width;
        // otherwise the side buffer gets the same call as the copy, shifted to its origin.
        if (st.factor != 0.0) {
            const int l = side_x(x, st), r = side_x(x + w, st);
            sw_raster_scaled_textured_rect(side_target(), g.ds, l, y * s, r - l, h * s, u, v, u + w, v + h, tex);
        } else {
            sw_raster_textured_rect(side_target(), g.ds, (g.wide_m + x - g.selected_key) * s, y * s, w * s, h * s, u,
                                    v, tex);
        }
    }
    dirty_mark_rows(y, h);
}

void sw_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x, int clut_y,
                                  int texpage) {
    if (!g.vram || w <= 0 || h <= 0) return;
    if (g.ds.filter) sw_rect_uv_limits(g.ds, u0, v0, u1, v1);
    const SwTexture tex{clut_x, clut_y, texpage};
    sw_raster_scaled_textured_rect(native_target(), g.ds, x, y, w, h, u0, v0, u1, v1, tex);
    const int s = g.scale;
    if (g.copy) sw_raster_scaled_textured_rect(copy_target(), g.ds, x * s, y * s, w * s, h * s, u0, v0, u1, v1, tex);
    if (g.selected) {
        const Stretch st = backdrop_stretch();
        // Without a stretch side_x only shifts and scales, so this one path serves both cases.
        const int l = side_x(x, st), r = side_x(x + w, st);
        sw_raster_scaled_textured_rect(side_target(), g.ds, l, y * s, r - l, h * s, u0, v0, u1, v1, tex);
    }
    dirty_mark_rows(y, h);
}

// One native line pixel: native VRAM, its block in the copy and, with a side
// buffer selected, its block there (side buffers are not stretched for lines).
void plot_line_pixel(int x, int y, uint16_t colour) {
    const RasterTarget nt = native_target();
    if (x >= 0 && x < kW && y >= 0 && y < kH) {
        sw_plot_pixel(nt, g.ds, x, y, colour);
        if (x >= nt.clip_x1 && x <= nt.clip_x2 && y >= nt.clip_y1 && y <= nt.clip_y2) dirty_mark_row(y);
    }
    // Runs even for pixels outside VRAM. The side buffer below depends on that: with key 0 and
    // margin 53, x -10 has no native pixel but lands in column 43.
    if (g.copy) sw_plot_scaled_block(copy_target(), g.ds, x, y, colour);
    if (g.selected) {
        const RasterTarget st = side_target();
        const int s = g.scale;
        const int bx = (g.wide_m + x - g.selected_key) * s, by = y * s;
        for (int j = 0; j < s; ++j)
            for (int i = 0; i < s; ++i) sw_plot_pixel(st, g.ds, bx + i, by + j, colour);
    }
}

void sw_draw_flat_line(int x0, int y0, int x1, int y1, uint16_t colour) {
    if (!g.vram) return;
    sw_line_walk(x0, y0, x1, y1, [&](int x, int y, int, int) { plot_line_pixel(x, y, colour); });
}

void sw_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
    if (!g.vram) return;
    const int r0 = c0 & 31, g0 = (c0 >> 5) & 31, b0 = (c0 >> 10) & 31;
    const int r1 = c1 & 31, g1 = (c1 >> 5) & 31, b1 = (c1 >> 10) & 31;
    sw_line_walk(x0, y0, x1, y1, [&](int x, int y, int k, int n) {
        // Blends each 5-bit channel from c0 at k = 0 to c1 at k = n, truncating: red 0 to 31 over
        // n = 4 gives 0, 7, 15, 23, 31. It relies on the walker passing a nonzero n.
        const int r = r0 + k * (r1 - r0) / n;
        const int gg = g0 + k * (g1 - g0) / n;
        const int b = b0 + k * (b1 - b0) / n;
        plot_line_pixel(x, y, uint16_t(r | gg << 5 | b << 10));
    });
}

// Output rows must hold whole, aligned pixels; the count must fit the int result.
bool out_ok(const uint32_t* out, int stride_bytes, int64_t w, int64_t h) {
    return out && stride_bytes % 4 == 0 && int64_t(stride_bytes) >= w * 4 && w * h <= INT32_MAX;
}

inline uint32_t* out_row(uint32_t* out, int stride_bytes, int i) {
    // The stride is divided into whole pixels, which is exact because out_ok demands a multiple of
    // 4.
    return out + int64_t(i) * (stride_bytes / 4);
}

int sw_read_rect_rgb(uint32_t* out, int stride_bytes, int x, int y, int w, int h) {
    if (!g.vram || w <= 0 || h <= 0 || !out_ok(out, stride_bytes, w, h)) return 0;
    for (int i = 0; i < h; ++i) {
        const uint16_t* row = g.vram + size_t((y + i) & (kH - 1)) * kW;
        uint32_t* o = out_row(out, stride_bytes, i);
        for (int j = 0; j < w; ++j) o[j] = vram_pixel_to_rgb(row[(x + j) & (kW - 1)]);
    }
    return w * h;
}

inline int wrap(int64_t v, int64_t m) {
    // The remainder keeps the sign of v, so -3 mod 1024 is -3 and becomes 1021. A bit mask would
    // not do here, since at scale 3 the width 3072 is no power of two.
    const int64_t r = v % m;
    return int(r < 0 ? r + m : r);
}

int sw_read_rect_rgb_scaled(uint32_t* out, int stride_bytes, int x, int y, int w, int h) {
    if (!g.copy) return sw_read_rect_rgb(out, stride_bytes, x, y, w, h);
    const int s = g.scale;
    // Checks the scaled size in 64 bits first; once it passes, the int products below cannot
    // overflow.
    if (w <= 0 || h <= 0 || !out_ok(out, stride_bytes, int64_t(w) * s, int64_t(h) * s)) return 0;
    const int ws = w * s, hs = h * s;
    const int cw = kW * s, ch = kH * s;
    for (int i = 0; i < hs; ++i) {
        const uint16_t* row = g.copy + size_t(wrap(int64_t(y) * s + i, ch)) * cw;
        uint32_t* o = out_row(out, stride_bytes, i);
        for (int j = 0; j < ws; ++j) o[j] = vram_pixel_to_rgb(row[wrap(int64_t(x) * s + j, cw)]);
    }
    return ws * hs;
}

// Callers must pass coordinates already wrapped into VRAM and make sure that the copy exists.
void write_copy_block(int x, int y, uint16_t value) {
    const int s = g.scale;
    const size_t cw = size_t(kW) * s;
    for (int b = 0; b < s; ++b)
        std::fill_n(g.copy + (size_t(y) * s + b) * cw + size_t(x) * s, s, value);
}

void sw_write_pixel(int x, int y, uint16_t value) {
    if (!g.vram) return;
    x &= kW - 1;
    y &= kH - 1;
    g.vram[size_t(y) * kW + x] = value;
    if (g.copy) write_copy_block(x, y, value);
    dirty_mark_row(y);
}

uint16_t sw_read_pixel(int x, int y) {
    if (!g.vram) return 0;
    return g.vram[size_t(y & (kH - 1)) * kW + (x & (kW - 1))];
}

void sw_upload_rect(int x, int y, int w, int h, const uint16_t* src) {
    if (!src || !g.vram || w <= 0 || h <= 0) return;
    if (x == 0 && y == 0 && w == kW && h == kH) {
        std::memcpy(g.vram, src, sizeof(uint16_t) * kW * kH);
        sw_dirty_mark_all();
        // A full upload replaces everything, so the copy is rebuilt in one go instead of block by
        // block.
        if (g.copy) sw_upscale_vram(g.copy, g.scale, g.vram);
        return;
    }
    // Whole rows can be copied only when nothing wraps and there is no copy to update; all else
    // takes the pixel loop below.
    if (!g.copy && x >= 0 && y >= 0 && x + w <= kW && y + h <= kH) {
        for (int j = 0; j < h; ++j) {
            std::memcpy(g.vram + size_t(y + j) * kW + x, src + size_t(j) * w, sizeof(uint16_t) * w);
            dirty_mark_row(y + j);
        }
        return;
    }
    for (int j = 0; j < h; ++j) {
        const int row = (y + j) & (kH - 1);
        for (int i = 0; i < w; ++i) {
            const int col = (x + i) & (kW - 1);
            // The source is packed at w pixels per row whatever wraps. With w above 1024 several
            // source pixels hit one column, and the last one stays.
            const uint16_t value = src[size_t(j) * w + i];
            g.vram[size_t(row) * kW + col] = value;
            if (g.copy) write_copy_block(col, row, value);
        }
        dirty_mark_row(row);
    }
}

void sw_download_rect(int x, int y, int w, int h, uint16_t* dst) {
    if (!dst || !g.vram || w <= 0 || h <= 0) return;
    if (x == 0 && y == 0 && w == kW && h == kH) {
        std::memcpy(dst, g.vram, sizeof(uint16_t) * kW * kH);
        return;
    }
    if (x >= 0 && y >= 0 && x + w <= kW && y + h <= kH) {
        for (int j = 0; j < h; ++j) std::memcpy(dst + size_t(j) * w, g.vram + size_t(y + j) * kW + x, sizeof(uint16_t) * w);
        return;
    }
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i)
            dst[size_t(j) * w + i] = g.vram[size_t((y + j) & (kH - 1)) * kW + ((x + i) & (kW - 1))];
}

void sw_set_draw_area(int x1, int y1, int x2, int y2) {
    // Each bound is clamped on its own, so an inverted pair stays inverted.
    g.area_x1 = std::clamp(x1, 0, kW - 1);
    g.area_y1 = std::clamp(y1, 0, kH - 1);
    g.area_x2 = std::clamp(x2, 0, kW - 1);
    g.area_y2 = std::clamp(y2, 0, kH - 1);
}

void sw_get_draw_area(int* x1, int* y1, int* x2, int* y2) {
    if (x1) *x1 = g.area_x1;
    if (y1) *y1 = g.area_y1;
    if (x2) *x2 = g.area_x2;
    if (y2) *y2 = g.area_y2;
}

void sw_set_draw_offset(int x, int y) {
    g.offset_x = x;
    g.offset_y = y;
}

void sw_set_wide_geometry(int width, int margin) {
    if (width > 0) {
        // Only the width sets the buffer size, so a new margin alone keeps the buffers and their
        // contents.
        if (width != g.wide_w) free_wide_buffers();
        g.wide_w = width;
        g.wide_m = margin;
    } else {
        free_wide_buffers();
        g.wide_w = g.wide_m = 0;
    }
}

void sw_select_wide_target(int key_x) {
    // May be null when wide mode is off, the slots are full or memory runs out; drawing then just
    // skips the side buffer.
    g.selected = wide_buffer_for(key_x);
    g.selected_key = key_x;
}

// Ends side drawing but keeps the pixels, so selecting the same key again continues on them.
void sw_clear_wide_target() { g.selected = nullptr; }

// Side-buffer rows that native rows y..y + h - 1 cover, cut at the bottom.
void wide_rows(int y, int h, int* first, int* last) {
    // Both results are inclusive and nothing wraps: y -2 with h 10 at scale 2 gives rows 0 to 15.
    // A span wholly outside gives last below first, so the callers' loops do not run.
    const int s = g.scale;
    *first = int(std::max<int64_t>(0, int64_t(y) * s));
    *last = int(int64_t(s) * std::min<int64_t>(kH, int64_t(y) + h) - 1);
}

void sw_fill_wide_rows(int key_x, int y, int h, uint16_t colour) {
    uint16_t* buf = wide_buffer_for(key_x);
    if (!buf) return;
    int first, last;
    wide_rows(y, h, &first, &last);
    const size_t bw = size_t(g.wide_w) * g.scale;
    for (int r = first; r <= last; ++r) std::fill_n(buf + size_t(r) * bw, bw, colour);
}

void sw_fill_wide_margins(int key_x, int y, int h, uint16_t colour, int sides) {
    uint16_t* buf = wide_buffer_for(key_x);
    if (!buf) return;
    const int s = g.scale;
    const int ms = g.wide_m * s, bw = g.wide_w * s;
    // Margins must exist and leave some picture between them, or the two fills would meet or
    // overlap.
    if (ms <= 0 || 2 * ms >= bw) return;
    int first, last;
    wide_rows(y, h, &first, &last);
    for (int r = first; r <= last; ++r) {
        uint16_t* row = buf + size_t(r) * bw;
        // Bit 0 of sides is the left margin, bit 1 the right. With width 426, margin 53 and scale
        // 2 they are columns 0 to 105 and 746 to 851.
        if (sides & 1) std::fill_n(row, ms, colour);
        if (sides & 2) std::fill_n(row + (bw - ms), ms, colour);
    }
}

int sw_read_wide_rows_rgb(uint32_t* out, int stride_bytes, int key_x, int y, int h) {
    const uint16_t* buf = wide_find(key_x);
    if (!buf || g.wide_w <= 0 || h <= 0) return 0;
    const int s = g.scale, bw = g.wide_w * s, rows = kH * s;
    if (!out_ok(out, stride_bytes, bw, int64_t(h) * s)) return 0;
    const int hs = h * s;
    for (int i = 0; i < hs; ++i) {
        // Rows beyond the top or bottom repeat the edge row, where VRAM reads would wrap around.
        const int r = int(std::clamp<int64_t>(int64_t(y) * s + i, 0, rows - 1));
        const uint16_t* row = buf + size_t(r) * bw;
        uint32_t* o = out_row(out, stride_bytes, i);
        for (int j = 0; j < bw; ++j) o[j] = vram_pixel_to_rgb(row[j]);
    }
    return bw * hs;
}

int sw_read_wide_buffer_rgb(uint32_t* out, int capacity, int* out_w, int* out_h, int key_x) {
    const uint16_t* buf = wide_find(key_x);
    if (!buf || !out) return 0;
    const int s = g.scale, bw = g.wide_w * s, bh = kH * s;
    // The capacity counts pixels, not bytes, and the output is packed without a stride. The sizes
    // are written only on success.
    if (int64_t(capacity) < int64_t(bw) * bh) return 0;
    for (size_t i = 0; i < size_t(bw) * bh; ++i) out[i] = vram_pixel_to_rgb(buf[i]);
    if (out_w) *out_w = bw;
    if (out_h) *out_h = bh;
    return bw * bh;
}

}  // namespace

// Filled by position, so the order must match RendererBackend. Entries of equal signature, such as
// sw_set_blend and sw_set_mask_bits, could be swapped without a compile error.
const RendererBackend sw_backend_record = {
    "software",
    sw_attach_vram,
    sw_set_internal_scale,
    sw_get_internal_scale,
    sw_set_texture_filter,
    sw_get_texture_filter,
    sw_set_blend,
    sw_set_mask_bits,
    sw_set_texture_window,
    sw_set_modulation,
    sw_set_subpixel_vertices,
    sw_set_vertex_w,
    sw_fill_rect,
    sw_copy_rect,
    sw_draw_flat_triangle,
    sw_draw_shaded_triangle,
    sw_draw_textured_triangle,
    sw_draw_shaded_textured_triangle,
    sw_draw_flat_rect,
    sw_draw_textured_rect,
    sw_draw_textured_rect_scaled,
    sw_draw_flat_line,
    sw_draw_shaded_line,
    sw_read_rect_rgb,
    sw_read_rect_rgb_scaled,
    sw_write_pixel,
    sw_read_pixel,
    sw_upload_rect,
    sw_download_rect,
    sw_set_draw_area,
    sw_get_draw_area,
    sw_set_draw_offset,
    sw_set_wide_geometry,
    sw_select_wide_target,
    sw_clear_wide_target,
    sw_fill_wide_rows,
    sw_fill_wide_margins,
    sw_read_wide_rows_rgb,
    sw_read_wide_buffer_rgb,
};

void sw_dirty_mark_all() {
    if (!g.dirty_tracking) return;
    for (auto& w : g.dirty) w = ~uint64_t(0);
    g.dirty_saturated = 1;
}

int sw_dirty_tracking() { return g.dirty_tracking; }

// Counts accepted weight sets, not triangles drawn: a set whose triangle is then skipped still
// counts.
int sw_weighted_triangles() { return g.persp_sets; }

int sw_dirty_count() {
    if (!g.dirty_tracking || g.dirty_saturated) return kH;
    int n = 0;
    for (uint64_t w : g.dirty) n += __builtin_popcountll(w);
    return n;
}

// The live bitmap, not a snapshot: row 70 is bit 6 of word 1, and later marks and clears show
// through.
const uint64_t* sw_dirty_rows() { return g.dirty; }

void sw_dirty_clear() {
    if (!g.dirty_tracking) return;
    for (auto& w : g.dirty) w = 0;
    g.dirty_saturated = 0;
}

int sw_dirty_verify() {
    return env_bool("PSX_NET_VRAM_DIRTY_VERIFY", EnvBool::Truthy, g.dirty_verify) ? 1 : 0;
}

void sw_set_backdrop_stretch(int on, int pct) {
    g.backdrop_stretch = on ? 1 : 0;
    // Zero, which negative values also become, selects the factor derived from the buffer and
    // picture widths.
    g.backdrop_pct = pct < 0 ? 0 : (pct > 1000 ? 1000 : pct);  // at most ten times the width
}

void sw_get_backdrop_stretch(int* on, int* pct) {
    if (on) *on = g.backdrop_stretch;
    if (pct) *pct = g.backdrop_pct;
}
