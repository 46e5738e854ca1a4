/*
 * Draws pixels, flat, shaded and textured triangles, and rectangles into a 16-bit target that may
 * be larger than native VRAM. A triangle is sorted by row and walked edge by edge; each row
 * becomes a half-open span, clipped to the target, whose texels are fetched, coloured and then
 * written through the mask test and blending. Texels come from the VRAM pointer in the draw state,
 * not from the target, so an enlarged target still samples the native picture. Nothing is kept
 * between calls: callers pass target and state each time. Filtered draws without a texture window
 * also read the UV limits in that state, so these must be set beforehand.
 */
#include "gpu/sw_raster.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace {

// Row stride of native VRAM in 16-bit units. The address wraps by & 1023 and & 511 in fetch assume
// this width and 512 rows.
constexpr int kVramW = 1024;
// Pixels whose interpolation is computed together before they are written.
constexpr int kChunk = 16;

// Clip rectangle intersected with the target, so spans never leave it.
struct Clip {
    // All four bounds are inclusive, so span code adds 1 to x2 for its exclusive end. An empty
    // intersection shows as x1 > x2 or y1 > y2, which the row loops and pixel tests reject without
    // a separate check.
    int x1, y1, x2, y2;
};

// For a target 1024 wide, a clip_x2 of 2000 becomes 1023 and a clip_x1 of -5 becomes 0, so later
// pointer arithmetic needs no further bounds check.
Clip clip_of(const RasterTarget& t) {
    return {std::max(t.clip_x1, 0), std::max(t.clip_y1, 0), std::min(t.clip_x2, t.width - 1),
            std::min(t.clip_y2, t.height - 1)};
}

// ORed in after blending, because sw_blend returns its result with bit 15 clear.
inline uint16_t force_bit(const SwDrawState& st) { return st.force_mask ? 0x8000 : 0; }

// The mask test comes first and looks at the pixel already in the target: if its bit 15 is set,
// the pixel is left untouched, blending included.
inline void put_untextured(uint16_t* p, uint16_t colour, const SwDrawState& st) {
    const uint16_t back = *p;
    if (st.check_mask && (back & 0x8000)) return;
    uint16_t c = colour;
    if (st.semi) c = sw_blend(back, c, st.mode);
    *p = uint16_t(c | force_bit(st));
}

// The texel's own bit 15 only selects blending; it never reaches the target.
inline void put_texel(uint16_t* p, uint16_t texel, uint16_t coloured, const SwDrawState& st) {
    // Zero means transparent, and the test uses the raw texel rather than the modulated colour. A
    // texel that modulation darkens to black is therefore still drawn, and so is 0x8000, which is
    // black with the blend bit set.
    if (texel == 0) return;
    const uint16_t back = *p;
    if (st.check_mask && (back & 0x8000)) return;
    uint16_t c = coloured;
    if (st.semi && (texel & 0x8000)) c = sw_blend(back, c, st.mode);
    *p = uint16_t(c | force_bit(st));
}

// A run of untextured pixels; the common opaque case is a plain fill.
inline void write_run(uint16_t* row, int x0, int x1, uint16_t colour, const SwDrawState& st) {
    // The run covers x0 up to but not including x1, already clipped by the caller. An empty or
    // reversed run has to stop here, since the fill below takes x1 - x0 as a count.
    if (x1 <= x0) return;
    // The fill never reads the target, so it is valid only when neither blending nor the mask test
    // needs the old pixel.
    if (!st.semi && !st.check_mask) {
        std::fill_n(row + x0, x1 - x0, uint16_t(colour | force_bit(st)));
        return;
    }
    for (int x = x0; x < x1; ++x) put_untextured(row + x, colour, st);
}

// Texture addressing resolved once per primitive.
struct TexCtx {
    const uint16_t* vram;
    // Texture window: the AND clears the coordinate bits that the window replaces and the OR puts
    // in the offset's bits.
    int u_and, u_or, v_and, v_or;
    int page_x, page_y;
    const uint16_t* clut_row;
    int clut_x;
    int depth;  // 0 4-bit, 1 8-bit, 2 15-bit
};

// The window works in units of 8 texels. With mask 3 and offset 1, u_and is ~24 and u_or is 8, so
// u = 20 becomes 4 after the AND and 12 after the OR. The offset is masked first so that it can
// set only bits that the AND has cleared.
TexCtx make_tex(const SwDrawState& st, const SwTexture& tex) {
    TexCtx c;
    c.vram = st.vram;
    c.u_and = ~(st.tw_mask_x * 8);
    c.u_or = (st.tw_off_x & st.tw_mask_x) * 8;
    c.v_and = ~(st.tw_mask_y * 8);
    c.v_or = (st.tw_off_y & st.tw_mask_y) * 8;
    c.page_x = (tex.texpage & 0xF) * 64;
    c.page_y = (tex.texpage & 0x10) ? 256 : 0;
    c.clut_row = st.vram + (tex.clut_y & 511) * kVramW;
    c.clut_x = tex.clut_x;
    // Depth values 2 and 3 are both read as 15-bit; textured_triangle_depth has to make the same
    // choice, since it picks the template from the same bits.
    const int d = (tex.texpage >> 7) & 3;
    c.depth = d >= 2 ? 2 : d;
    return c;
}

// The window is applied before the page offset, so it acts inside the page, and the final address
// wraps at the edges of VRAM. A 15-bit texel is returned directly; the lower depths give an index
// into the palette row, and that lookup wraps at column 1023 too.
template <int Depth>
inline uint16_t fetch(const TexCtx& c, int u, int v) {
    u = (u & c.u_and) | c.u_or;
    v = (v & c.v_and) | c.v_or;
    const uint16_t* row = c.vram + ((v + c.page_y) & 511) * kVramW;
    if constexpr (Depth == 0) {
        // One word holds four texels, lowest bits first: u = 6 reads word 1 and shifts by 8 to get
        // its third nibble.
        const uint16_t word = row[(c.page_x + (u >> 2)) & 1023];
        const int index = (word >> ((u & 3) * 4)) & 0xF;
        return c.clut_row[(c.clut_x + index) & 1023];
    } else if constexpr (Depth == 1) {
        const uint16_t word = row[(c.page_x + (u >> 1)) & 1023];
        const int index = (word >> ((u & 1) * 8)) & 0xFF;
        return c.clut_row[(c.clut_x + index) & 1023];
    } else {
        return row[(c.page_x + u) & 1023];
    }
}

inline uint16_t fetch_any(const TexCtx& c, int u, int v) {
    switch (c.depth) {
        case 0: return fetch<0>(c, u, v);
        case 1: return fetch<1>(c, u, v);
        default: return fetch<2>(c, u, v);
    }
}

// Blends the texel under the sample with its nearest neighbour in each direction. The weights come
// from the distance to the texel centre in 1/256 steps, so a neighbour never weighs more than the
// base texel.
template <int Depth>
uint16_t bilinear(const SwDrawState& st, const TexCtx& c, float u, float v) {
    const float fuf = std::floor(u), fvf = std::floor(v);
    const int fu = int(fuf), fv = int(fvf);
    // A fraction of 0.75 gives 192 - 128 = 64: the right neighbour gets 64/256 and the base
    // 192/256. At 0.5 the distance is 0 and the base stands alone; at 0.0 it is -128 and the left
    // neighbour counts for half.
    const int du = int((u - fuf) * 256.0f) - 128;
    const int dv = int((v - fvf) * 256.0f) - 128;
    const int wu = std::min(du < 0 ? -du : du, 128);
    const int wv = std::min(dv < 0 ? -dv : dv, 128);
    int c0 = fu & 0xFF, c1 = (du >= 0 ? fu + 1 : fu - 1) & 0xFF;
    int r0 = fv & 0xFF, r1 = (dv >= 0 ? fv + 1 : fv - 1) & 0xFF;
    // Clamping keeps the neighbours inside the area that the primitive uses, so texels next to it
    // do not bleed in. With a window on either axis the clamp is skipped for both, and fetch
    // applies the window to the wrapped coordinates instead.
    if (!st.tw_mask_x && !st.tw_mask_y) {
        c0 = std::min(std::max(c0, st.umin), st.umax);
        c1 = std::min(std::max(c1, st.umin), st.umax);
        r0 = std::min(std::max(r0, st.vmin), st.vmax);
        r1 = std::min(std::max(r1, st.vmin), st.vmax);
    }
    const uint16_t base = fetch<Depth>(c, c0, r0);
    // The base texel alone decides transparency, so filtering does not grow a shape's outline.
    // Returning here also keeps total above zero below, since an opaque base weighs at least 128 *
    // 128 = 16384.
    if (base == 0) return 0;
    const uint16_t texels[4] = {base, fetch<Depth>(c, c1, r0), fetch<Depth>(c, c0, r1), fetch<Depth>(c, c1, r1)};
    int weights[4] = {(256 - wv) * (256 - wu), (256 - wv) * wu, wv * (256 - wu), wv * wu};
    int total = 0, share = 0, sr = 0, sg = 0, sb = 0;
    for (int i = 0; i < 4; ++i) {
        // Transparent neighbours leave both the sums and the total, so an edge is not darkened by
        // mixing in their zero colour.
        if (texels[i] == 0) weights[i] = 0;
        const int w = weights[i];
        total += w;
        if (texels[i] & 0x8000) share += w;
        sr += (texels[i] & 31) * w;
        sg += ((texels[i] >> 5) & 31) * w;
        sb += ((texels[i] >> 10) & 31) * w;
    }
    uint16_t out = uint16_t((sr / total) | (sg / total) << 5 | (sb / total) << 10);
    // The blend bit cannot be averaged, so it goes by weighted majority, and a tie sets it.
    if (2 * share >= total) out |= 0x8000;
    return out;
}

inline uint16_t bilinear_any(const SwDrawState& st, const TexCtx& c, float u, float v) {
    switch (c.depth) {
        case 0: return bilinear<0>(st, c, u, v);
        case 1: return bilinear<1>(st, c, u, v);
        default: return bilinear<2>(st, c, u, v);
    }
}

inline int clamp31(int v) { return v < 0 ? 0 : (v > 31 ? 31 : v); }

// A factor of 16 leaves the channel unchanged: 20 * 16 >> 4 is 20, a factor of 8 gives 10, and 31
// * 31 >> 4 = 60 is capped at 31. Bit 15 of the texel is dropped, so callers must keep the raw
// texel for the blend decision.
inline uint16_t modulate(uint16_t texel, int r, int g, int b) {
    const int tr = std::min(31, ((texel & 31) * r) >> 4);
    const int tg = std::min(31, (((texel >> 5) & 31) * g) >> 4);
    const int tb = std::min(31, (((texel >> 10) & 31) * b) >> 4);
    return uint16_t(tr | tg << 5 | tb << 10);
}

inline uint16_t colour_texel(uint16_t texel, int r, int g, int b, bool plain) {
    return plain ? uint16_t(texel & 0x7FFF) : modulate(texel, r, g, b);
}

// Sorts by y with the three strict compare-and-swaps; attributes move along.
void sort_vertices(SwVertex v[3]) {
    if (v[1].y < v[0].y) std::swap(v[0], v[1]);
    if (v[2].y < v[0].y) std::swap(v[0], v[2]);
    if (v[2].y < v[1].y) std::swap(v[1], v[2]);
}

// A zero height comes only from a flat upper or lower half, and walk_triangle visits no row of
// such a half, so the 1 is just a harmless divisor.
inline float denom(int d) { return d == 0 ? 1.0f : float(d); }

// An edge's 32.32 slope, rounded away from zero, worked out once; x at a
// row is then a multiply and a shift.
struct Edge {
    int64_t x1, y1, slope;

    Edge(int ax, int ay, int bx, int by) : x1(ax), y1(ay), slope(0) {
        const int64_t dy = int64_t(by) - ay;
        if (dy == 0) return;
        const int64_t dx = int64_t(bx) - ax;
        // Integer division truncates towards zero; adding dy - 1 with the sign of dx turns that
        // into rounding away from zero. For dx = 1 and dy = 3 the slope is 1431655766, a third of
        // a pixel rounded up.
        const int64_t r = bx > ax ? dy - 1 : (bx < ax ? -(dy - 1) : 0);
        slope = (dx * (int64_t(1) << 32) + r) / dy;
    }
    // The added constant is just under one pixel, so the shift acts as a ceiling: x = 0.5 gives 1,
    // while an exact 1 stays 1. It stops 2048 units short of a full pixel to absorb the slope's
    // round-up, which grows by less than one unit per row and would otherwise push exact positions
    // into the next pixel.
    int x_at(int y) const {
        return int((x1 * (int64_t(1) << 32) + slope * (int64_t(y) - y1) + int64_t(0xFFFFF800)) >> 32);
    }
};

// Walks the rows of a sorted triangle inside the clip and hands each row's two
// edge positions, their parameters and the short edge's end vertices to span.
template <class Span>
void walk_triangle(const RasterTarget& t, const SwVertex v[3], Span&& span) {
    const SwVertex& top = v[0];
    const SwVertex& mid = v[1];
    const SwVertex& bot = v[2];
    if (top.y == bot.y) return;
    const Clip c = clip_of(t);
    const int ybeg = std::max(top.y, c.y1);
    // The bottom row is left out, as the right end of a span is, so triangles sharing an edge do
    // not draw its pixels twice.
    const int yend = std::min(bot.y - 1, c.y2);
    const float d_long = denom(bot.y - top.y);
    const float d_upper = denom(mid.y - top.y);
    const float d_lower = denom(bot.y - mid.y);
    const Edge long_edge(top.x, top.y, bot.x, bot.y);
    const Edge upper(top.x, top.y, mid.x, mid.y), lower(mid.x, mid.y, bot.x, bot.y);
    for (int y = ybeg; y <= yend; ++y) {
        const int xa = long_edge.x_at(y);
        // Measured from the vertex and not from the first clipped row, so clipping does not shift
        // the interpolated values.
        const float ta = float(y - top.y) / d_long;
        if (y < mid.y) {
            span(y, c, xa, ta, upper.x_at(y), float(y - top.y) / d_upper, 0, 1);
        } else {
            span(y, c, xa, ta, lower.x_at(y), float(y - mid.y) / d_lower, 1, 2);
        }
    }
}

// Per-vertex float attributes of textured triangles: u, v, r, g, b, w. With
// perspective, u and v are pre-multiplied by w.
struct TexAttr {
    // Slot 5 holds w, or 1 without perspective. The colour slots are in 0..31.
    float a[6];
};

// The four template switches remove per-pixel tests from the span loops. Attributes are
// interpolated first down the two edges and then across the row; the vertex colour here is 8 bits
// per channel, cut to 5, unlike the packed 15-bit colour in sw_raster_shaded_triangle.
template <int Depth, bool Shaded, bool Filter, bool Persp>
void textured_triangle(const RasterTarget& t, const SwDrawState& st, const SwVertex in[3], const SwTexture& tex,
                       int raw) {
    SwVertex v[3] = {in[0], in[1], in[2]};
    sort_vertices(v);
    TexAttr at[3];
    for (int i = 0; i < 3; ++i) {
        const float w = Persp ? v[i].w : 1.0f;
        at[i].a[0] = Persp ? float(v[i].u) * w : float(v[i].u);
        at[i].a[1] = Persp ? float(v[i].v) * w : float(v[i].v);
        at[i].a[2] = float((v[i].colour & 0xFF) >> 3);
        at[i].a[3] = float(((v[i].colour >> 8) & 0xFF) >> 3);
        at[i].a[4] = float(((v[i].colour >> 16) & 0xFF) >> 3);
        at[i].a[5] = w;
    }
    const TexCtx tc = make_tex(st, tex);
    // Modulation by 16 on all channels changes nothing, so it is skipped. A shaded triangle cannot
    // use this shortcut, because its factors vary by pixel.
    const bool plain = raw || (!Shaded && st.mod_r == 16 && st.mod_g == 16 && st.mod_b == 16);
    const float offset = Filter ? sw_filter_offset(t.scale) : 0.0f;
    auto span = [&](int y, const Clip& c, int xa, float ta, int xb, float tb, int s0, int s1) {
        float ea[6] = {}, eb[6] = {};
        for (int i = 0; i < 6; ++i) {
            // Skipped attributes stay zero in both edge arrays, so the differences taken below are
            // defined even where they go unused.
            if (i >= 2 && i < 5 && !Shaded) continue;
            if (i == 5 && !Persp) continue;
            ea[i] = at[0].a[i] + (at[2].a[i] - at[0].a[i]) * ta;
            eb[i] = at[s0].a[i] + (at[s1].a[i] - at[s0].a[i]) * tb;
        }
        int xl = xa, xr = xb;
        const float* L = ea;
        const float* R = eb;
        // Positions and attributes must swap together, or the texture would run backwards across
        // the row.
        if (xl > xr) {
            std::swap(xl, xr);
            std::swap(L, R);
        }
        const int x0 = std::max(xl, c.x1);
        const int x1 = std::min(xr, c.x2 + 1);
        if (x1 <= x0) return;
        // The divisor is the unclipped width, so a span cut by the clip rectangle keeps its
        // texture position. It cannot be zero here, since x1 > x0 implies xr > xl.
        const float span_d = float(xr - xl);
        float d[6];
        for (int i = 0; i < 6; ++i) d[i] = R[i] - L[i];
        uint16_t* row = t.pixels + size_t(y) * size_t(t.width);
        if constexpr (!Persp && !Filter) {
            // The interpolation of a chunk is computed first, lane by lane with
            // the same operations, so the compiler can vectorise it.
            const float l0 = L[0], l1 = L[1], l2 = L[2], l3 = L[3], l4 = L[4];
            const float d0 = d[0], d1 = d[1], d2 = d[2], d3 = d[3], d4 = d[4];
            int ui[kChunk], vi[kChunk], ri[kChunk], gi[kChunk], bi[kChunk];
            alignas(16) int lane[kChunk];  // as in shaded spans
            for (int i = 0; i < kChunk; ++i) lane[i] = x0 - xl + i;
            for (int xc = x0; xc < x1; xc += kChunk) {
                // The last chunk may be partial; all its lanes are computed, but only the first n
                // are fetched and written.
                const int n = std::min(kChunk, x1 - xc);
                for (int i = 0; i < kChunk; ++i) {
                    const float tx = float(lane[i]) / span_d;
                    lane[i] += kChunk;
                    ui[i] = int(l0 + d0 * tx) & 0xFF;
                    vi[i] = int(l1 + d1 * tx) & 0xFF;
                    if constexpr (Shaded) {
                        ri[i] = clamp31(int(l2 + d2 * tx));
                        gi[i] = clamp31(int(l3 + d3 * tx));
                        bi[i] = clamp31(int(l4 + d4 * tx));
                    }
                }
                for (int i = 0; i < n; ++i) {
                    const uint16_t texel = fetch<Depth>(tc, ui[i], vi[i]);
                    if (texel == 0) continue;
                    const uint16_t c = Shaded ? colour_texel(texel, ri[i], gi[i], bi[i], plain)
                                              : colour_texel(texel, st.mod_r, st.mod_g, st.mod_b, plain);
                    put_texel(row + xc + i, texel, c, st);
                }
            }
            return;
        }
        for (int x = x0; x < x1; ++x) {
            const float tx = float(x - xl) / span_d;
            float u, vv;
            if constexpr (Persp) {
                const float w = L[5] + d[5] * tx;
                const float uw = L[0] + d[0] * tx;
                const float vw = L[1] + d[1] * tx;
                // Dividing by the interpolated w undoes the vertex multiplication. Between u = 0
                // with w = 1 and u = 100 with w = 0.5, the midpoint has 25 / 0.75, about 33, where
                // plain interpolation would give 50. A w near zero or negative skips the division.
                if (w > 1e-12f) {
                    u = uw / w;
                    vv = vw / w;
                } else {
                    u = uw;
                    vv = vw;
                }
            } else {
                u = L[0] + d[0] * tx;
                vv = L[1] + d[1] * tx;
            }
            uint16_t texel;
            if constexpr (Filter) {
                texel = bilinear<Depth>(st, tc, u + offset, vv + offset);
            } else {
                texel = fetch<Depth>(tc, int(u) & 0xFF, int(vv) & 0xFF);
            }
            if (texel == 0) continue;
            int r = st.mod_r, g = st.mod_g, b = st.mod_b;
            if constexpr (Shaded) {
                r = clamp31(int(L[2] + d[2] * tx));
                g = clamp31(int(L[3] + d[3] * tx));
                b = clamp31(int(L[4] + d[4] * tx));
            }
            put_texel(row + x, texel, colour_texel(texel, r, g, b, plain), st);
        }
    };
    walk_triangle(t, v, span);
}

// Picks the span loop specialised for the filter and perspective switches.
template <int Depth, bool Shaded>
void textured_triangle_sel(const RasterTarget& t, const SwDrawState& st, const SwVertex v[3], const SwTexture& tex,
                           int raw) {
    const bool filter = st.filter != 0;
    const bool persp = st.persp_valid != 0;
    if (filter) {
        if (persp) textured_triangle<Depth, Shaded, true, true>(t, st, v, tex, raw);
        else textured_triangle<Depth, Shaded, true, false>(t, st, v, tex, raw);
    } else {
        if (persp) textured_triangle<Depth, Shaded, false, true>(t, st, v, tex, raw);
        else textured_triangle<Depth, Shaded, false, false>(t, st, v, tex, raw);
    }
}

// The depth becomes a template argument here, so the span loops call the matching fetch directly
// instead of switching on TexCtx::depth for each pixel.
template <bool Shaded>
void textured_triangle_depth(const RasterTarget& t, const SwDrawState& st, const SwVertex v[3], const SwTexture& tex,
                             int raw) {
    const int d = (tex.texpage >> 7) & 3;
    if (d == 0) textured_triangle_sel<0, Shaded>(t, st, v, tex, raw);
    else if (d == 1) textured_triangle_sel<1, Shaded>(t, st, v, tex, raw);
    else textured_triangle_sel<2, Shaded>(t, st, v, tex, raw);
}

// Flat modulation as three tables of 32, each channel's product already in
// place: a rectangle's texels all share one modulation colour. Each entry is
// the modulation of a texel holding that channel alone.
struct ModTable {
    // Unset until set() runs; sw_raster_textured_rect passes the table on only when it has filled
    // it.
    uint16_t r[32], g[32], b[32];

    void set(int mr, int mg, int mb) {
        for (int c = 0; c < 32; ++c) {
            r[c] = modulate(uint16_t(c), mr, mg, mb);
            g[c] = modulate(uint16_t(c << 5), mr, mg, mb);
            b[c] = modulate(uint16_t(c << 10), mr, mg, mb);
        }
    }
    // The channels do not affect each other in modulate, so ORing three lookups gives the same
    // result as one full modulation.
    uint16_t operator()(uint16_t texel) const { return r[texel & 31] | g[(texel >> 5) & 31] | b[(texel >> 10) & 31]; }
};

// One row of a textured rectangle, columns k0..k1 of the rectangle at x; a
// texel covers s target pixels. Without Modulated, texels are drawn as they
// are.
template <int Depth, bool Modulated>
void rect_row(const SwDrawState& st, const TexCtx& tc, uint16_t* row, int k0, int k1, int x, int u0, int tv, int s,
              const ModTable* mod) {
    for (int k = k0; k <= k1; ++k) {
        // At scale 2, columns 0 and 1 read u0 and columns 2 and 3 read u0 + 1. k counts from the
        // rectangle's unclipped left edge, so a clipped rectangle still starts on the right texel.
        const int u = s == 1 ? u0 + k : u0 + k / s;
        const uint16_t texel = fetch<Depth>(tc, u & 0xFF, tv);
        if (texel == 0) continue;
        put_texel(row + x + k, texel, Modulated ? (*mod)(texel) : uint16_t(texel & 0x7FFF), st);
    }
}

// A null table selects the unmodulated loop, so the test is made once per row.
template <int Depth>
void rect_row_any(const SwDrawState& st, const TexCtx& tc, uint16_t* row, int k0, int k1, int x, int u0, int tv,
                  int s, const ModTable* mod) {
    if (mod) rect_row<Depth, true>(st, tc, row, k0, k1, x, u0, tv, s, mod);
    else rect_row<Depth, false>(st, tc, row, k0, k1, x, u0, tv, s, mod);
}

// Compares the two products of the cross product, which are equal exactly when the triangle has no
// area. The textured entry points use it to reject such triangles before any setup.
bool collinear(const SwVertex v[3]) {
    return int64_t(v[1].y - v[0].y) * int64_t(v[2].x - v[0].x) ==
           int64_t(v[1].x - v[0].x) * int64_t(v[2].y - v[0].y);
}

// Filter clamp rule shared by rectangles and triangles.
void finish_limits(int& lo, int& hi) {
    if ((lo >> 8) != (hi >> 8)) {
        lo = 0;
        hi = 255;
    } else {
        lo &= 0xFF;
        hi &= 0xFF;
    }
}

// The end coordinate lies one past the last texel drawn, so it is removed from the range: 0 to 16
// gives 0..15, and the mirrored 16 to 0 gives 1..16. Equal ends keep their single texel.
void rect_axis_limits(int start, int end, int& lo, int& hi) {
    lo = std::min(start, end);
    hi = std::max(start, end);
    if (end > start && lo < hi) hi -= 1;
    if (end < start && lo < hi) lo += 1;
    finish_limits(lo, hi);
}

// Trims the excluded end as for rectangles, but only when the coordinate changes along just one
// screen axis, as in an upright sprite built from triangles. For a rotated or skewed mapping the
// full vertex range is kept.
void tri_axis_limits(int step_dx, int step_dy, int64_t area, const int c[3], int& lo, int& hi) {
    int step = 0;
    if ((step_dx != 0) != (step_dy != 0)) step = step_dx != 0 ? step_dx : step_dy;
    // The steps are numerators not yet divided by the area, so a negative area reverses their
    // sign; flipping it makes the result independent of the winding.
    if (area < 0) step = -step;
    lo = std::min({c[0], c[1], c[2]});
    hi = std::max({c[0], c[1], c[2]});
    if (area != 0 && lo < hi) {
        if (step > 0) hi -= 1;
        else if (step < 0) lo += 1;
    }
    finish_limits(lo, hi);
}

}  // namespace

// Modes 0 to 3 are average, add, subtract and add a quarter, with each channel held in 0..31. With
// back 31 and front 10, mode 0 gives 20; with back 10 and front 31, mode 3 gives 10 + 7 = 17. Any
// other mode returns the front colour unblended.
uint16_t sw_blend(uint16_t back, uint16_t front, int mode) {
    const int br = back & 31, bg = (back >> 5) & 31, bb = (back >> 10) & 31;
    const int fr = front & 31, fg = (front >> 5) & 31, fb = (front >> 10) & 31;
    int r, g, b;
    switch (mode) {
        case 0: r = (br + fr) >> 1; g = (bg + fg) >> 1; b = (bb + fb) >> 1; break;
        case 1: r = std::min(br + fr, 31); g = std::min(bg + fg, 31); b = std::min(bb + fb, 31); break;
        case 2: r = std::max(br - fr, 0); g = std::max(bg - fg, 0); b = std::max(bb - fb, 0); break;
        case 3:
            r = std::min(br + (fr >> 2), 31);
            g = std::min(bg + (fg >> 2), 31);
            b = std::min(bb + (fb >> 2), 31);
            break;
        default: return uint16_t(front & 0x7FFF);
    }
    return uint16_t(r | g << 5 | b << 10);
}

uint16_t sw_modulate(uint16_t texel, int r, int g, int b) { return modulate(texel, r, g, b); }

uint16_t sw_sample_texel(const SwDrawState& st, int u, int v, const SwTexture& tex) {
    return fetch_any(make_tex(st, tex), u & 0xFF, v & 0xFF);
}

uint16_t sw_sample_bilinear(const SwDrawState& st, float u, float v, const SwTexture& tex) {
    return bilinear_any(st, make_tex(st, tex), u, v);
}

// Moves the sample to the centre of a target pixel, less 1/64 of a texel. At scale 1 this is
// 0.484375, so the neighbours get a weight of only 4/256 and the picture stays nearly unfiltered;
// at scale 2 it is 0.234375.
float sw_filter_offset(int scale) { return 0.5f / float(std::max(scale, 1)) - 1.0f / 64.0f; }

// Must run before the filtered draw it belongs to, since the drawing functions take the state as
// const and bilinear reads these limits.
void sw_rect_uv_limits(SwDrawState& st, int u0, int v0, int u1, int v1) {
    rect_axis_limits(u0, u1, st.umin, st.umax);
    rect_axis_limits(v0, v1, st.vmin, st.vmax);
}

// The gradients are left multiplied by the area, because only their signs matter. For (0,0),
// (16,0), (0,16) with u = 0, 16, 0, the area is 256, du_dx is 256 and du_dy is 0, so u is limited
// to 0..15.
void sw_triangle_uv_limits(SwDrawState& st, const SwVertex v[3]) {
    const int64_t x0 = v[0].x, y0 = v[0].y, x1 = v[1].x, y1 = v[1].y, x2 = v[2].x, y2 = v[2].y;
    const int64_t area = (y2 - y0) * (x1 - x0) - (x2 - x0) * (y1 - y0);
    const int us[3] = {v[0].u, v[1].u, v[2].u};
    const int vs[3] = {v[0].v, v[1].v, v[2].v};
    const int64_t u0 = us[0], u1 = us[1], u2 = us[2];
    const int64_t w0 = vs[0], w1 = vs[1], w2 = vs[2];
    const int64_t du_dx = u1 * (y2 - y0) - u2 * (y1 - y0) - u0 * (y2 - y1);
    const int64_t du_dy = (x1 - x0) * u2 + (x0 - x2) * u1 + (x2 - x1) * u0;
    const int64_t dv_dx = w1 * (y2 - y0) - w2 * (y1 - y0) - w0 * (y2 - y1);
    const int64_t dv_dy = (x2 - x1) * w0 + (x1 - x0) * w2 + (x0 - x2) * w1;
    auto sgn = [](int64_t a) { return a > 0 ? 1 : (a < 0 ? -1 : 0); };
    tri_axis_limits(sgn(du_dx), sgn(du_dy), area, us, st.umin, st.umax);
    tri_axis_limits(sgn(dv_dx), sgn(dv_dy), area, vs, st.vmin, st.vmax);
}

// A horizontal edge has no slope and returns its first x. Other edges follow the same rounding as
// the triangle spans.
int sw_edge_x(int x1, int y1, int x2, int y2, int y) {
    if (y2 == y1) return x1;
    return Edge(x1, y1, x2, y2).x_at(y);
}

void sw_plot_pixel(const RasterTarget& t, const SwDrawState& st, int x, int y, uint16_t colour) {
    const Clip c = clip_of(t);
    if (x < c.x1 || x > c.x2 || y < c.y1 || y > c.y2) return;
    put_untextured(t.pixels + size_t(y) * size_t(t.width) + size_t(x), colour, st);
}

void sw_plot_texel(const RasterTarget& t, const SwDrawState& st, int x, int y, uint16_t texel, int r, int g, int b,
                   int raw) {
    const Clip c = clip_of(t);
    if (x < c.x1 || x > c.x2 || y < c.y1 || y > c.y2) return;
    put_texel(t.pixels + size_t(y) * size_t(t.width) + size_t(x), texel, colour_texel(texel, r, g, b, raw != 0), st);
}

// x and y are native coordinates: at scale 3, x = 10 covers target columns 30 to 32. Each pixel is
// clipped, mask-tested and blended by itself.
void sw_plot_scaled_block(const RasterTarget& t, const SwDrawState& st, int x, int y, uint16_t colour) {
    const int s = t.scale;
    for (int j = 0; j < s; ++j)
        for (int i = 0; i < s; ++i) sw_plot_pixel(t, st, x * s + i, y * s + j, colour);
}

void sw_raster_flat_triangle(const RasterTarget& t, const SwDrawState& st, const SwVertex in[3], uint16_t colour) {
    SwVertex v[3] = {in[0], in[1], in[2]};
    sort_vertices(v);
    walk_triangle(t, v, [&](int y, const Clip& c, int xa, float, int xb, float, int, int) {
        const int xl = std::min(xa, xb), xr = std::max(xa, xb);
        write_run(t.pixels + size_t(y) * size_t(t.width), std::max(xl, c.x1), std::min(xr, c.x2 + 1), colour, st);
    });
}

void sw_raster_shaded_triangle(const RasterTarget& t, const SwDrawState& st, const SwVertex in[3]) {
    SwVertex v[3] = {in[0], in[1], in[2]};
    sort_vertices(v);
    int ch[3][3];
    for (int i = 0; i < 3; ++i) {
        ch[i][0] = int(v[i].colour & 31);
        ch[i][1] = int((v[i].colour >> 5) & 31);
        ch[i][2] = int((v[i].colour >> 10) & 31);
    }
    walk_triangle(t, v, [&](int y, const Clip& c, int xa, float ta, int xb, float tb, int s0, int s1) {
        int ea[3], eb[3];
        for (int k = 0; k < 3; ++k) {
            // The product is truncated to an integer at the edge and again across the row, unlike
            // textured triangles, which keep edge values in float. Changing either rounding would
            // change the colours.
            ea[k] = ch[0][k] + int(float(ch[2][k] - ch[0][k]) * ta);
            eb[k] = ch[s0][k] + int(float(ch[s1][k] - ch[s0][k]) * tb);
        }
        int xl = xa, xr = xb;
        const int* L = ea;
        const int* R = eb;
        if (xl > xr) {
            std::swap(xl, xr);
            std::swap(L, R);
        }
        const int x0 = std::max(xl, c.x1);
        const int x1 = std::min(xr, c.x2 + 1);
        if (x1 <= x0) return;
        uint16_t* row = t.pixels + size_t(y) * size_t(t.width);
        const float span_d = float(xr - xl);
        const float dr = float(R[0] - L[0]), dg = float(R[1] - L[1]), db = float(R[2] - L[2]);
        const int lr = L[0], lg = L[1], lb = L[2];
        uint16_t colours[kChunk];
        // Each lane's distance from the left edge, kept as a vector that
        // steps by a chunk (rebuilding it lane by lane costs more than the
        // colours).
        alignas(16) int lane[kChunk];
        for (int i = 0; i < kChunk; ++i) lane[i] = x0 - xl + i;
        for (int xc = x0; xc < x1; xc += kChunk) {
            const int n = std::min(kChunk, x1 - xc);
            // No clamp is needed: the edge channels lie in 0..31 and, for a
            // pixel of the span, 0 <= tx < 1, so the rounded product stays
            // within the difference and the channel between the two edge
            // values. (Lanes past the span's end are computed but unused.)
            for (int i = 0; i < kChunk; ++i) {
                const float tx = float(lane[i]) / span_d;
                lane[i] += kChunk;
                const int r = lr + int(dr * tx);
                const int g = lg + int(dg * tx);
                const int b = lb + int(db * tx);
                colours[i] = uint16_t(r | g << 5 | b << 10);
            }
            if (!st.semi && !st.check_mask) {
                const uint16_t force = force_bit(st);
                for (int i = 0; i < n; ++i) row[xc + i] = uint16_t(colours[i] | force);
            } else {
                for (int i = 0; i < n; ++i) put_untextured(row + xc + i, colours[i], st);
            }
        }
    });
}

void sw_raster_textured_triangle(const RasterTarget& t, const SwDrawState& st, const SwVertex v[3],
                                 const SwTexture& tex) {
    if (collinear(v)) return;
    textured_triangle_depth<false>(t, st, v, tex, st.raw);
}

void sw_raster_shaded_textured_triangle(const RasterTarget& t, const SwDrawState& st, const SwVertex v[3],
                                        const SwTexture& tex, int raw) {
    if (collinear(v)) return;
    textured_triangle_depth<true>(t, st, v, tex, raw);
}

void sw_raster_fill(const RasterTarget& t, const SwDrawState& st, int x, int y, int w, int h, uint16_t colour) {
    if (w <= 0 || h <= 0) return;
    const Clip c = clip_of(t);
    // The far edges are computed in 64 bits, because y + h or x + w could overflow an int for
    // extreme arguments.
    const int64_t ybeg = std::max<int64_t>(y, c.y1), yend = std::min<int64_t>(int64_t(y) + h - 1, c.y2);
    const int64_t xbeg = std::max<int64_t>(x, c.x1), xend = std::min<int64_t>(int64_t(x) + w - 1, c.x2);
    if (xend < xbeg) return;
    for (int64_t yy = ybeg; yy <= yend; ++yy)
        write_run(t.pixels + size_t(yy) * size_t(t.width), int(xbeg), int(xend + 1), colour, st);
}

// Size is in target pixels, while u0 and v0 are in texels; the target's scale links the two.
// Without filtering, a row's v is computed once and rect_row steps through u.
void sw_raster_textured_rect(const RasterTarget& t, const SwDrawState& st, int x, int y, int w, int h, int u0,
                             int v0, const SwTexture& tex) {
    if (w <= 0 || h <= 0) return;
    const Clip c = clip_of(t);
    const int64_t ybeg = std::max<int64_t>(y, c.y1), yend = std::min<int64_t>(int64_t(y) + h - 1, c.y2);
    const int64_t xbeg = std::max<int64_t>(x, c.x1), xend = std::min<int64_t>(int64_t(x) + w - 1, c.x2);
    if (xend < xbeg) return;
    const TexCtx tc = make_tex(st, tex);
    const int s = std::max(t.scale, 1);
    const bool plain = st.raw || (st.mod_r == 16 && st.mod_g == 16 && st.mod_b == 16);
    ModTable mod;
    // The table is built once per rectangle; the filtered path colours its texels directly and
    // does not need it.
    if (!plain && !st.filter) mod.set(st.mod_r, st.mod_g, st.mod_b);
    const float offset = sw_filter_offset(s);
    for (int64_t yy = ybeg; yy <= yend; ++yy) {
        const int j = int(yy - y);
        uint16_t* row = t.pixels + size_t(yy) * size_t(t.width);
        if (st.filter) {
            // Here the division by the scale stays fractional, so neighbouring target pixels
            // sample different points of one texel; the nearest path below uses whole texels
            // instead.
            const float fv = float(v0) + float(j) / float(s) + offset;
            for (int64_t xx = xbeg; xx <= xend; ++xx) {
                const int k = int(xx - x);
                const float fu = float(u0) + float(k) / float(s) + offset;
                const uint16_t texel = bilinear_any(st, tc, fu, fv);
                put_texel(row + xx, texel, colour_texel(texel, st.mod_r, st.mod_g, st.mod_b, plain), st);
            }
            continue;
        }
        const int tv = (v0 + j / s) & 0xFF;
        const ModTable* m = plain ? nullptr : &mod;
        switch (tc.depth) {
            case 0: rect_row_any<0>(st, tc, row, int(xbeg - x), int(xend - x), x, u0, tv, s, m); break;
            case 1: rect_row_any<1>(st, tc, row, int(xbeg - x), int(xend - x), x, u0, tv, s, m); break;
            default: rect_row_any<2>(st, tc, row, int(xbeg - x), int(xend - x), x, u0, tv, s, m); break;
        }
    }
}

// Maps u0..u1 and v0..v1 across the given size, so the step comes from w and h and not from the
// target's scale, which affects only the filter offset. Reversed coordinates give a mirrored
// image.
void sw_raster_scaled_textured_rect(const RasterTarget& t, const SwDrawState& st, int x, int y, int w, int h,
                                    int u0, int v0, int u1, int v1, const SwTexture& tex) {
    if (w <= 0 || h <= 0) return;
    const Clip c = clip_of(t);
    const int64_t ybeg = std::max<int64_t>(y, c.y1), yend = std::min<int64_t>(int64_t(y) + h - 1, c.y2);
    const int64_t xbeg = std::max<int64_t>(x, c.x1), xend = std::min<int64_t>(int64_t(x) + w - 1, c.x2);
    if (xend < xbeg) return;
    const TexCtx tc = make_tex(st, tex);
    const float offset = sw_filter_offset(t.scale);
    for (int64_t yy = ybeg; yy <= yend; ++yy) {
        const int64_t j = yy - y;
        uint16_t* row = t.pixels + size_t(yy) * size_t(t.width);
        for (int64_t xx = xbeg; xx <= xend; ++xx) {
            const int64_t k = xx - x;
            uint16_t texel;
            if (st.filter) {
                const float fu = float(u0) + float(k) * float(u1 - u0) / float(w) + offset;
                const float fv = float(v0) + float(j) * float(v1 - v0) / float(h) + offset;
                texel = bilinear_any(st, tc, fu, fv);
            } else {
                // The far coordinate is not reached: with u0 = 0, u1 = 16 and w = 32, the last
                // column gives 31 * 16 / 32 = 15. k is 64-bit, which keeps the product from
                // overflowing before the division.
                const int tu = int((u0 + k * (u1 - u0) / w) & 0xFF);
                const int tv = int((v0 + j * (v1 - v0) / h) & 0xFF);
                texel = fetch_any(tc, tu, tv);
            }
            put_texel(row + xx, texel, colour_texel(texel, st.mod_r, st.mod_g, st.mod_b, st.raw != 0), st);
        }
    }
}

// Fills the enlarged copy from native VRAM by repeating each pixel in a scale by scale block. The
// copy must have room for 1024 * scale by 512 * scale pixels; null pointers or a scale below 1
// leave everything unchanged.
void sw_upscale_vram(uint16_t* copy, int scale, const uint16_t* vram) {
    if (!copy || !vram || scale < 1) return;
    const size_t cw = size_t(kVramW) * size_t(scale);
    // One widened row is built and then copied scale times. If the allocation fails, the slower
    // loop below writes the same pixels directly, so the function needs no error result.
    std::unique_ptr<uint16_t[]> row(new (std::nothrow) uint16_t[cw]);
    for (int y = 0; y < 512; ++y) {
        const uint16_t* src = vram + size_t(y) * kVramW;
        if (row) {
            for (int x = 0; x < kVramW; ++x) std::fill_n(row.get() + size_t(x) * scale, scale, src[x]);
            for (int j = 0; j < scale; ++j)
                std::memcpy(copy + (size_t(y) * scale + j) * cw, row.get(), cw * sizeof(uint16_t));
        } else {
            for (int j = 0; j < scale; ++j)
                for (int x = 0; x < kVramW; ++x)
                    for (int i = 0; i < scale; ++i) copy[(size_t(y) * scale + j) * cw + size_t(x) * scale + i] = src[x];
        }
    }
}
