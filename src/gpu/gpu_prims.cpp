// Decoding of GP0 drawing commands (20h-7Fh) into renderer backend calls.

#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "gpu/sw_backend.h"
#include "gpu/widescreen.h"

#include <algorithm>
#include <cstdlib>

namespace {

// Holds 0 or 1, as gpu_set_perspective_texturing stores it. While it is 0, gpu_geom_vertex_w gives
// the renderer no depth weights.
int g_perspective = 0;
// Each gpu_geom_vertex_w call adds one to g_asked and one to exactly one of the other four, so
// g_asked equals their sum. A new early return there must keep this balance.
uint64_t g_asked = 0, g_supplied = 0, g_off = 0, g_no_source = 0, g_failed = 0;

const uint32_t* P() { return g_gpu.params; }
// The mask works because GP0_PARAM_WORDS is a power of two: index 17 wraps to 1 instead of reading
// past the array.
uint32_t param(int i) { return g_gpu.params[i & (GP0_PARAM_WORDS - 1)]; }

bool native_wide() { return ws_mode() == 2 && !ws_suppressed(); }

// A display area of height 0 counts as 240 lines, so the full-screen tests never compare against
// zero.
int display_height() {
    DisplayArea a;
    gpu_get_display_area(&a);
    return a.height ? a.height : 240;
}

// Drops a triangle by its extent, not its area. With x from -512 to 511 the span is 1023 and it is
// kept; one pixel more and it is dropped.
bool tri_culled(const int* xs, const int* ys, int a, int b, int c) {
    const int minx = std::min({xs[a], xs[b], xs[c]}), maxx = std::max({xs[a], xs[b], xs[c]});
    const int miny = std::min({ys[a], ys[b], ys[c]}), maxy = std::max({ys[a], ys[b], ys[c]});
    return maxx - minx >= 1024 || maxy - miny >= 512;
}

// Packs the draw mode in the bit layout that decode_polygon unpacks. Depth 1, blend mode 2, y 1
// and x 5 give 128 + 64 + 16 + 5 = 0xD5.
int current_texpage() {
    const GpuState& s = g_gpu;
    return int(s.tex_depth << 7 | s.semi_mode << 5 | s.tex_y << 4 | s.tex_x);
}

// The palette position sits in the upper half of the word. An upper half of 0x7812 gives x = 0x12
// * 16 = 288 and y = 0x7812 >> 6 = 480.
void clut_of(uint32_t uv_word, int* cx, int* cy) {
    *cx = int((uv_word >> 16) & 0x3F) * 16;
    *cy = int((uv_word >> 22) & 0x1FF);
}

void set_modulation_from(uint32_t word) {
    render_set_modulation(int(word & 0xFF), int((word >> 8) & 0xFF), int((word >> 16) & 0xFF), int((word >> 24) & 1));
}

// Polygon commands 20h-3Fh.
void decode_polygon(uint32_t cmd) {
    GpuState& s = g_gpu;
    const uint32_t* p = P();
    const bool quad = cmd & 0x08, textured = cmd & 0x04, shaded = cmd & 0x10;
    const int n = quad ? 4 : 3;
    // Words per vertex: position, plus one for a colour when shaded and one for texture
    // coordinates when textured.
    const int stride = shaded ? (textured ? 3 : 2) : (textured ? 2 : 1);
    int vw[4], cw[4], uvw[4];
    // With shading, each vertex starts with its colour, and the first colour is the command word
    // itself. Vertex 2 of a 3Ch quad has its colour in word 6, position in 7 and texture
    // coordinates in 8. Without shading, word 0 colours the whole polygon, so vertex 2 of a 2Ch
    // quad has its position in word 5.
    for (int i = 0; i < n; ++i) {
        cw[i] = shaded ? i * stride : 0;
        vw[i] = shaded ? i * stride + 1 : 1 + i * stride;
        uvw[i] = vw[i] + 1;
    }
    const bool semi = (p[0] >> 25) & 1;
    const int raw = int((p[0] >> 24) & 1);
    int clut_x = 0, clut_y = 0, texpage = 0;
    if (textured) {
        // The palette comes from the first vertex's texture word and the texture page from the
        // second's.
        clut_of(p[uvw[0]], &clut_x, &clut_y);
        texpage = int((p[uvw[1]] >> 16) & 0x1FF);
        // The page is written back to the shared state because rectangles carry none of their own
        // and read it through current_texpage. It also sets the blend mode used below. This
        // happens before the size test, so a dropped polygon still changes the state.
        s.tex_x = uint32_t(texpage) & 0xF;
        s.tex_y = (uint32_t(texpage) >> 4) & 1;
        s.semi_mode = (uint32_t(texpage) >> 5) & 3;
        s.tex_depth = (uint32_t(texpage) >> 7) & 3;
    }
    int xs[4], ys[4], us[4] = {}, vs[4] = {};
    for (int i = 0; i < n; ++i) {
        xs[i] = gpu_sext11(p[vw[i]]);
        ys[i] = gpu_sext11(p[vw[i]] >> 16);
        if (textured) {
            us[i] = int(p[uvw[i]] & 0xFF);
            vs[i] = int((p[uvw[i]] >> 8) & 0xFF);
        }
    }
    // The halves of a quad are tested separately, so one may be drawn while the other is too
    // large.
    const bool draw_a = !tri_culled(xs, ys, 0, 1, 2);
    const bool draw_b = quad && !tri_culled(xs, ys, 1, 2, 3);
    if (!draw_a && !draw_b) return;

    const uint16_t colour15 = gpu_colour15(p[0]);
    const bool flat_quad = quad && !shaded && !textured;
    if (flat_quad) {
        // A screen-covering rectangle drawn as a quad becomes one rectangle,
        // so it needs no seams and no area test.
        if (xs[0] == xs[2] && xs[1] == xs[3] && ys[0] == ys[1] && ys[2] == ys[3] && xs[1] > xs[0] &&
            ys[2] > ys[0] && xs[0] <= 0 && ys[0] <= 0 && xs[1] >= ws_display_width() && ys[2] >= display_height()) {
            int x0 = xs[0], w = xs[1] - xs[0];
            const int h = ys[2] - ys[0];
            // The side margins are filled too when the rectangle spans the visible width. With x0
            // = 0, w = 320 and a margin of 53 it becomes x0 = -53, w = 426.
            if (native_wide() && xs[0] <= ws_display_x() && xs[1] >= ws_display_x() + ws_display_width()) {
                const int m = ws_nw_margin();
                x0 -= m;
                w += 2 * m;
            }
            render_set_blend(semi, int(s.semi_mode));
            render_draw_flat_rect(x0 + s.off_x, ys[0] + s.off_y, w, h, colour15);
            return;
        }
    }

    if (quad) {
        if (textured && !shaded) {
            int anchor = 0;
            // One anchor is fetched for the whole quad, so its four corners are adjusted about the
            // same point.
            if (ws_sprite_tag_anchor(&anchor))
                for (int i = 0; i < 4; ++i) xs[i] = ws_squash_about(xs[i], anchor);
        }
        if (textured) ws_ui_squash_quad(xs, ys);
        if (!(textured && shaded)) ws_nw_backdrop_quad(xs, ys);
    }
    // The widescreen adjustments work on command coordinates, so they must come before the drawing
    // offset is added. The area test after it needs the offset included.
    ws_hud_corner_shift_xs(xs, ys, n);
    for (int i = 0; i < n; ++i) {
        xs[i] += s.off_x;
        ys[i] += s.off_y;
    }
    if (gpu_prim_outside_area(xs, ys, n)) return;

    // Shaded textured polygons pass their colours and raw flag with the draw call instead.
    if (textured && !shaded) set_modulation_from(p[0]);
    render_set_blend(semi, int(s.semi_mode));

    if (flat_quad && semi) {
        // An exact rectangle drawn semi-transparent as two triangles would
        // blend its diagonal twice.
        const int minx = std::min({xs[0], xs[1], xs[2], xs[3]}), maxx = std::max({xs[0], xs[1], xs[2], xs[3]});
        const int miny = std::min({ys[0], ys[1], ys[2], ys[3]}), maxy = std::max({ys[0], ys[1], ys[2], ys[3]});
        unsigned seen = 0;
        bool all_corners = true;
        for (int i = 0; i < 4; ++i) {
            const bool l = xs[i] == minx, r = xs[i] == maxx, t = ys[i] == miny, b = ys[i] == maxy;
            if (!(l || r) || !(t || b)) {
                all_corners = false;
                break;
            }
            // Bits 0 to 3 stand for top left, top right, bottom left and bottom right. All four
            // must be set, so a quad with a repeated corner goes on to the triangle path.
            seen |= 1u << ((l ? 0 : 1) + (t ? 0 : 2));
        }
        if (all_corners && seen == 0xF && maxx - minx > 0 && maxy - miny > 0) {
            render_draw_flat_rect(minx, miny, maxx - minx, maxy - miny, colour15);
            return;
        }
    }

    if (quad && textured && !shaded) {
        // A rectangle call can only express u changing along x and v along y. A quad whose texture
        // is turned by 90 degrees fails this test and is drawn as triangles.
        if (ys[0] == ys[1] && ys[2] == ys[3] && xs[0] == xs[2] && xs[1] == xs[3] && us[0] == us[2] &&
            us[1] == us[3] && vs[0] == vs[1] && vs[2] == vs[3]) {
            const int width = std::abs(xs[1] - xs[0]), height = std::abs(ys[2] - ys[0]);
            if (width > 0 && height > 0) {
                // Sorts the corners so that left and top come first, each keeping its own texture
                // coordinate. With xs 50, 10 and us 40, 0 the result is left = 10, lu = 0, ru =
                // 40, the same as for the unswapped quad.
                const bool left0 = xs[0] < xs[1], top0 = ys[0] < ys[2];
                const int left = left0 ? xs[0] : xs[1], top = top0 ? ys[0] : ys[2];
                const int lu = left0 ? us[0] : us[1], ru = left0 ? us[1] : us[0];
                const int tv = top0 ? vs[0] : vs[2], bv = top0 ? vs[2] : vs[0];
                // One texel per pixel in both directions allows the plain call. A mirrored texture
                // has a negative difference and takes the scaled one.
                if (ru - lu == width && bv - tv == height)
                    render_draw_textured_rect(left, top, width, height, lu, tv, clut_x, clut_y, texpage);
                else
                    render_draw_textured_rect_scaled(left, top, width, height, lu, tv, ru, bv, clut_x, clut_y,
                                                     texpage);
                return;
            }
        }
    }

    // The quad is recorded with the offset applied and 24-bit colours, and whole even if only one
    // half is drawn below.
    if (quad && shaded && !textured && gpu_quad_capture_room()) {
        CapturedQuad q{};
        for (int i = 0; i < 4; ++i) {
            q.x[i] = xs[i];
            q.y[i] = ys[i];
            q.colour[i] = p[cw[i]] & 0xFFFFFF;
        }
        gpu_quad_capture_add(q);
    }

    auto draw = [&](int a, int b, int c) {
        const int txs[3] = {xs[a], xs[b], xs[c]}, tys[3] = {ys[a], ys[b], ys[c]};
        // This must precede gpu_geom_vertex_w, because it clears the depth weights. Untextured
        // triangles keep them cleared.
        gpu_geom_precise_vertices(vw[a], vw[b], vw[c], txs, tys);
        if (textured) gpu_geom_vertex_w(vw[a], vw[b], vw[c]);
        if (textured && shaded) {
            render_draw_shaded_textured_triangle(xs[a], ys[a], us[a], vs[a], p[cw[a]] & 0xFFFFFF, xs[b], ys[b], us[b],
                                                 vs[b], p[cw[b]] & 0xFFFFFF, xs[c], ys[c], us[c], vs[c],
                                                 p[cw[c]] & 0xFFFFFF, clut_x, clut_y, texpage, raw);
        } else if (textured) {
            render_draw_textured_triangle(xs[a], ys[a], us[a], vs[a], xs[b], ys[b], us[b], vs[b], xs[c], ys[c], us[c],
                                          vs[c], clut_x, clut_y, texpage);
        } else if (shaded) {
            render_draw_shaded_triangle(xs[a], ys[a], gpu_colour15(p[cw[a]]), xs[b], ys[b], gpu_colour15(p[cw[b]]),
                                        xs[c], ys[c], gpu_colour15(p[cw[c]]));
        } else {
            render_draw_flat_triangle(xs[a], ys[a], xs[b], ys[b], xs[c], ys[c], colour15);
        }
    };
    if (draw_a) draw(0, 1, 2);
    // The second triangle shares the edge between vertices 1 and 2 with the first.
    if (draw_b) draw(2, 1, 3);
}

void decode_line(uint32_t cmd) {
    const GpuState& s = g_gpu;
    const uint32_t* p = P();
    const bool shaded = cmd & 0x10;
    // A shaded line has its second colour in word 2, which moves the second endpoint to word 3.
    const uint32_t w0 = p[1], w1 = shaded ? p[3] : p[2];
    int xs[2] = {gpu_sext11(w0), gpu_sext11(w1)}, ys[2] = {gpu_sext11(w0 >> 16), gpu_sext11(w1 >> 16)};
    // The length limit is checked on the command's coordinates, before any shift.
    if (std::abs(xs[1] - xs[0]) >= 1024 || std::abs(ys[1] - ys[0]) >= 512) return;
    ws_hud_corner_shift_xs(xs, ys, 2);
    for (int i = 0; i < 2; ++i) {
        xs[i] += s.off_x;
        ys[i] += s.off_y;
    }
    if (gpu_prim_outside_area(xs, ys, 2)) return;
    render_set_blend(int((p[0] >> 25) & 1), int(s.semi_mode));
    if (shaded)
        render_draw_shaded_line(xs[0], ys[0], gpu_colour15(p[0]), xs[1], ys[1], gpu_colour15(p[2]));
    else
        render_draw_flat_line(xs[0], ys[0], xs[1], ys[1], gpu_colour15(p[0]));
}

// Scales a width by the squash ratio, rounding to nearest and never going below 1. At 3/4, a width
// of 10 gives (30 + 2) / 4 = 8. A denominator of zero or less is replaced by 1 before the
// division.
void squashed_width(int w, int* out) {
    int sn = 1, sd = 1;
    ws_squash_ratio(&sn, &sd);
    if (sd <= 0) sd = 1;
    *out = std::max(1, int((int64_t(w) * sn + sd / 2) / sd));
}

// Flat (60h-63h) and textured (64h-67h) rectangles of variable size.
void decode_variable_rect(bool textured) {
    const GpuState& s = g_gpu;
    const uint32_t* p = P();
    int x = gpu_sext11(p[1]), y = gpu_sext11(p[1] >> 16);
    const bool semi = (p[0] >> 25) & 1;
    int sn = 1, sd = 1;
    ws_squash_ratio(&sn, &sd);
    if (!textured) {
        // Oversized flat rectangles are clamped, while textured ones below are masked: a width of
        // 1024 becomes 1023 here and 0 there.
        int w = int(std::min<uint32_t>(p[2] & 0xFFFF, 1023)), h = int(std::min<uint32_t>(p[2] >> 16, 511));
        // The same margin widening as for a full-screen flat quad, again decided before the offset
        // is added.
        if (native_wide() && x <= ws_display_x() && x + w >= ws_display_x() + ws_display_width() && y <= 0 &&
            y + h >= display_height()) {
            const int m = ws_nw_margin();
            x -= m;
            w += 2 * m;
        }
        if (sn != sd && !ws_suppressed() && w > 0) ws_ui_squash_sprite(&x, y, &w, h);
        x += ws_hud_corner_shift(x, w);
        x += s.off_x;
        y += s.off_y;
        if (gpu_rect_outside_area(x, y, w, h)) return;
        render_set_blend(semi, int(s.semi_mode));
        render_draw_flat_rect(x, y, w, h, gpu_colour15(p[0]));
        return;
    }
    const int w = int(p[3] & 0x3FF), h = int((p[3] >> 16) & 0x1FF);
    int sw = w;
    if (sn != sd && !ws_suppressed() && w > 0) {
        int anchor = 0;
        // The first rule that applies wins: a tagged anchor, then the UI squash, then the HUD
        // squash. The UI branch is empty because its call receives x and sw by pointer.
        if (ws_sprite_tag_anchor(&anchor)) {
            x = ws_squash_about(x, anchor);
            squashed_width(w, &sw);
        } else if (ws_ui_squash_sprite(&x, y, &sw, h)) {
        } else if (ws_hud_sprt_squash()) {
            x = ws_squash_about(x, ws_hud_anchor_x(x, w));
            squashed_width(w, &sw);
        }
    }
    // The corner shift gets the squashed width, since that is the width that will be drawn.
    x += ws_hud_corner_shift(x, sw);
    x += s.off_x;
    y += s.off_y;
    // A zero width or height also ends here, because gpu_rect_outside_area reports it as outside.
    if (gpu_rect_outside_area(x, y, sw, h)) return;
    int clut_x, clut_y;
    clut_of(p[2], &clut_x, &clut_y);
    const int u = int(p[2] & 0xFF), v = int((p[2] >> 8) & 0xFF);
    set_modulation_from(p[0]);
    render_set_blend(semi, int(s.semi_mode));
    // The texture range keeps the original width, so the whole image is squeezed: w = 64 and sw =
    // 48 put 64 texels across 48 pixels.
    if (sw != w)
        render_draw_textured_rect_scaled(x, y, sw, h, u, v, u + w, v + h, clut_x, clut_y, current_texpage());
    else
        render_draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, current_texpage());
}

// Fixed-size sprites 68h-7Fh.
void decode_fixed_rect(uint32_t cmd) {
    const GpuState& s = g_gpu;
    const uint32_t* p = P();
    const bool textured = cmd & 0x04, semi = (p[0] >> 25) & 1;
    const int size = (cmd < 0x70) ? 1 : (cmd < 0x78 ? 8 : 16);
    int x = gpu_sext11(p[1]), y = gpu_sext11(p[1] >> 16);
    int squashed = ws_ui_squash_tagged_sprite(&x, y, size);
    // A result equal to the size needs no scaling and is treated like 0, which selects the plain
    // path.
    if (squashed == size) squashed = 0;
    const int width = (size == 1) ? 1 : (squashed ? squashed : size);
    if (!(size == 1 && textured)) x += ws_hud_corner_shift(x, size);
    x += s.off_x;
    y += s.off_y;
    // A flat single pixel gets a point test with inclusive bounds. Textured single pixels and flat
    // 16-pixel squares go to the renderer without an area test; the other sizes use the rectangle
    // test.
    if (size == 1 && !textured) {
        int ax1, ax2;
        gpu_area_x_range(&ax1, &ax2);
        if (x < ax1 || x > ax2 || y < int(s.area_y1) || y > int(s.area_y2)) return;
    } else if (!(size == 1 || (size == 16 && !textured))) {
        if (gpu_rect_outside_area(x, y, width, size)) return;
    }
    if (!textured) {
        render_set_blend(semi, int(s.semi_mode));
        render_draw_flat_rect(x, y, width, size, gpu_colour15(p[0]));
        return;
    }
    int clut_x, clut_y;
    clut_of(p[2], &clut_x, &clut_y);
    const int u = int(p[2] & 0xFF), v = int((p[2] >> 8) & 0xFF);
    set_modulation_from(p[0]);
    render_set_blend(semi, int(s.semi_mode));
    if (width != size)
        render_draw_textured_rect_scaled(x, y, width, size, u, v, u + size, v + size, clut_x, clut_y,
                                         current_texpage());
    else
        render_draw_textured_rect(x, y, size, size, u, v, clut_x, clut_y, current_texpage());
}

}  // namespace

// Commands outside 20h-7Fh are ignored. The command selects the packet layout, while colours and
// coordinates come from g_gpu.params, which must already be filled.
void gpu_decode_primitive(uint32_t cmd) {
    if (cmd >= 0x20 && cmd < 0x40) decode_polygon(cmd);
    else if (cmd >= 0x40 && cmd < 0x60) decode_line(cmd);
    else if (cmd >= 0x60 && cmd < 0x68) decode_variable_rect(cmd & 0x04);
    else if (cmd >= 0x68 && cmd < 0x80) decode_fixed_rect(cmd);
}

// These entry points pass only the base opcode. The semi-transparency and raw bits are still read
// from parameter word 0.
void gpu_gp0_flat_triangle() { decode_polygon(0x20); }
void gpu_gp0_textured_triangle() { decode_polygon(0x24); }
void gpu_gp0_flat_quad() { decode_polygon(0x28); }
void gpu_gp0_textured_quad() { decode_polygon(0x2C); }
void gpu_gp0_shaded_triangle() { decode_polygon(0x30); }
void gpu_gp0_shaded_textured_triangle() { decode_polygon(0x34); }
void gpu_gp0_shaded_quad() { decode_polygon(0x38); }
void gpu_gp0_shaded_textured_quad() { decode_polygon(0x3C); }
void gpu_gp0_flat_rect() { decode_variable_rect(false); }
void gpu_gp0_textured_rect() { decode_variable_rect(true); }
void gpu_gp0_textured_sprite8() { decode_fixed_rect(0x74); }
void gpu_gp0_textured_sprite16() { decode_fixed_rect(0x7C); }

// Returns the inclusive horizontal drawing range, widened in native wide mode when one of the
// picture tests passes. Either pointer may be null.
void gpu_area_x_range(int* x1, int* x2) {
    const GpuState& s = g_gpu;
    int a = int(s.area_x1), b = int(s.area_x2);
    if (native_wide()) {
        int half_x = 0;
        const bool picture = ws_draws_to_local_half(&half_x) || ws_draws_to_display() ||
                             gpu_fb_list_contains(s.area_x1);
        const int m = ws_nw_margin();
        if (picture && m > 0) {
            // The right edge must be computed before a is moved. For an area of 0 to 319, a
            // display width of 320 and a margin of 53, b becomes 0 + 53 + 319 = 372 and a becomes
            // -53.
            b = std::max(b, a + m + ws_display_width() - 1);
            a -= m;
        }
    }
    if (x1) *x1 = a;
    if (x2) *x2 = b;
}

// Compares the bounding box with the inclusive drawing area, so 0 means the shape may touch it,
// not that it must. An empty vertex list counts as outside.
int gpu_prim_outside_area(const int* xs, const int* ys, int n) {
    if (n <= 0) return 1;
    int minx = xs[0], maxx = xs[0], miny = ys[0], maxy = ys[0];
    for (int i = 1; i < n; ++i) {
        minx = std::min(minx, xs[i]);
        maxx = std::max(maxx, xs[i]);
        miny = std::min(miny, ys[i]);
        maxy = std::max(maxy, ys[i]);
    }
    int x1, x2;
    gpu_area_x_range(&x1, &x2);
    const int y1 = int(g_gpu.area_y1), y2 = int(g_gpu.area_y2);
    return maxx < x1 || x2 < minx || maxy < y1 || y2 < miny;
}

int gpu_rect_outside_area(int x, int y, int w, int h) {
    if (w <= 0 || h <= 0) return 1;
    // The far corner is the last covered pixel: x = 10 and w = 8 span 10 to 17.
    const int xs[2] = {x, x + w - 1}, ys[2] = {y, y + h - 1};
    return gpu_prim_outside_area(xs, ys, 2);
}

void gpu_geom_precise_vertices(int i0, int i1, int i2, const int* xs, const int* ys) {
    const GpuLinks& l = g_gpu_links;
    // Weights from the previous triangle must not carry over to this one.
    render_set_vertex_w(0, 0, 0, 0);
    if (!(l.gte_precision_enabled && l.gte_precision_enabled()) || !l.gte_lookup_vertex) {
        render_set_subpixel_vertices(0, 0, 0, 0, 0, 0, 0);
        return;
    }
    const int idx[3] = {i0, i1, i2};
    int32_t out_x[3], out_y[3];
    bool any = false;
    const uint32_t source = g_gpu.cmd_source;
    for (int v = 0; v < 3; ++v) {
        const uint32_t word = param(idx[v]);
        const int raw_x = gpu_sext11(word), raw_y = gpu_sext11(word >> 16);
        // Starts from the whole-pixel position in 16.16 fixed point. The shift is done unsigned
        // because coordinates can be negative.
        int32_t fx = int32_t(uint32_t(raw_x) << 16), fy = int32_t(uint32_t(raw_y) << 16);
        const uint32_t address = source == 0xFFFFFFFFu ? 0xFFFFFFFFu : source + 4u * uint32_t(idx[v] & 15);
        if (l.gte_lookup_vertex(address, word, raw_x, raw_y, &fx, &fy)) any = true;
        // Adds back what the offset and widescreen steps moved. A raw x of 100 refined to 100.25
        // and drawn at 160 gives 60 + 100.25 = 160.25.
        out_x[v] = int32_t(uint32_t(xs[v] - raw_x) << 16) + fx;
        out_y[v] = int32_t(uint32_t(ys[v] - raw_y) << 16) + fy;
    }
    // One refined vertex is enough to enable the set.
    if (any)
        render_set_subpixel_vertices(1, out_x[0], out_y[0], out_x[1], out_y[1], out_x[2], out_y[2]);
    else
        render_set_subpixel_vertices(0, 0, 0, 0, 0, 0, 0);
}

void gpu_geom_vertex_w(int i0, int i1, int i2) {
    // Cleared first, so each early return below leaves the triangle unweighted.
    render_set_vertex_w(0, 0, 0, 0);
    ++g_asked;
    if (!g_perspective) {
        ++g_off;
        return;
    }
    const uint32_t source = g_gpu.cmd_source;
    if (source == 0xFFFFFFFFu) {
        ++g_no_source;
        return;
    }
    const GpuLinks& l = g_gpu_links;
    const int idx[3] = {i0, i1, i2};
    float w[3];
    for (int v = 0; v < 3; ++v) {
        uint32_t z = 0;
        // Reduces the address to a word-aligned offset within 2 MB: 0x80012344 becomes 0x12344.
        const uint32_t address = (source + 4u * uint32_t(idx[v] & 15)) & 0x1FFFFC;
        // One vertex without a usable depth abandons the whole triangle. A zero depth would divide
        // by zero below.
        if (!l.gte_lookup_vertex_guarded || !l.gte_lookup_vertex_guarded(address, param(idx[v]), &z) ||
            (z & 0xFFFF) == 0) {
            ++g_failed;
            return;
        }
        w[v] = 1.0f / float(z & 0xFFFF);
    }
    const float top = std::max({w[0], w[1], w[2]});
    if (!(top > 0.0f)) {
        ++g_failed;
        return;
    }
    ++g_supplied;
    // Dividing by the largest weight keeps the ratios and makes the nearest vertex 1. Depths 500,
    // 1000 and 2000 give 1, 0.5 and 0.25.
    render_set_vertex_w(1, w[0] / top, w[1] / top, w[2] / top);
}

void gpu_set_perspective_texturing(int on) {
    g_perspective = on ? 1 : 0;
    // The refresh reads g_perspective, so it must follow the assignment.
    gpu_refresh_precise_gte();
}

int gpu_perspective_texturing_on() { return g_perspective; }

// The vertex cache is needed if perspective texturing, precise vertices or the precise nclip is
// on. A missing query link counts as off, and the answer is only re-evaluated when this is called.
void gpu_refresh_precise_gte() {
    const GpuLinks& l = g_gpu_links;
    if (!l.gte_set_vertex_cache) return;
    const int precise = l.gte_precision_enabled ? l.gte_precision_enabled() : 0;
    const int nclip = l.precise_nclip ? l.precise_nclip() : 0;
    l.gte_set_vertex_cache(g_perspective || precise || nclip);
}

// A null pointer skips that counter; reading does not reset them.
void gpu_geom_counters(uint64_t* asked, uint64_t* supplied, uint64_t* off, uint64_t* no_source, uint64_t* failed) {
    if (asked) *asked = g_asked;
    if (supplied) *supplied = g_supplied;
    if (off) *off = g_off;
    if (no_source) *no_source = g_no_source;
    if (failed) *failed = g_failed;
}

uint64_t gpu_geom_w_count() { return uint64_t(sw_weighted_triangles()); }
