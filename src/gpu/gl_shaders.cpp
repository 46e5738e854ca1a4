// The twelve GLSL 3.30 shaders of the OpenGL backend and their compile and
// link steps. None of them dithers. A 5-bit channel c is written as the 8-bit
// value c << 3, as uploads write it, so that fixed-function blending of two
// such values and the downsample (>> 3) give the software backend's results.
#include "gpu/gl_internal.h"

#include <cstdio>
#include <string>

namespace {

// Horizontal position with the side-buffer stretch terms; with the canonical
// uniforms (u_xhalf 512, u_xscale 1, u_xoff 0) VRAM maps onto NDC -1..1.
// u_shift lines GL's pixel-centre sampling up with the integer pixel grid.
#define KELVANE_GL_POSITION_TERMS                                                        \
    "uniform float u_shift;\n"                                                           \
    "uniform float u_xoff;\n"                                                            \
    "uniform float u_xhalf;\n"                                                           \
    "uniform float u_xscale;\n"                                                          \
    "uniform float u_xcenter;\n"                                                         \
    "vec2 vram_ndc(vec2 pos) {\n"                                                        \
    "    float xb = pos.x;\n"                                                            \
    "    if (u_xscale < 0.0) {\n"                                                        \
    "        float s = -u_xscale;\n"                                                     \
    "        float h = u_xhalf / s;\n"                                                   \
    "        float l = u_xcenter - h, r = u_xcenter + h;\n"                              \
    "        if (xb < l) xb = l + (xb - l) * s;\n"                                       \
    "        else if (xb > r) xb = r + (xb - r) * s;\n"                                  \
    "    } else {\n"                                                                     \
    "        xb = (xb - u_xcenter) * u_xscale + u_xcenter;\n"                            \
    "    }\n"                                                                            \
    "    return vec2((xb + u_shift + u_xoff) / u_xhalf - 1.0, (pos.y + u_shift) / 256.0 - 1.0);\n" \
    "}\n"

// The software rasteriser's edge rule: the x where an edge crosses row y is
// x1 + ceil(dx (y - y1) / dy), the integer ceiling made exact from a float
// estimate; denom keeps a flat edge from dividing by zero.
#define KELVANE_GL_SOFT_EDGES                                                            \
    "int ceil_div(int a, int b) {\n"                                                     \
    "    int q = int(floor(float(a) / float(b)));\n"                                     \
    "    if (q * b > a) q -= 1;\n"                                                       \
    "    if ((q + 1) * b <= a) q += 1;\n"                                                \
    "    return q * b == a ? q : q + 1;\n"                                               \
    "}\n"                                                                                \
    "int edge_x(ivec2 a, ivec2 b, int y) {\n"                                            \
    "    int dy = b.y - a.y;\n"                                                          \
    "    return dy == 0 ? a.x : a.x + ceil_div((b.x - a.x) * (y - a.y), dy);\n"          \
    "}\n"                                                                                \
    "float denom(int d) { return d == 0 ? 1.0 : float(d); }\n"

// The VRAM pixel (on the scaled grid) a fragment stands for, given the
// primitive's integer vertices p0..p2: in a side target the position terms
// above are undone, so that the software rasteriser's pixel rule is applied
// where the primitive lies in VRAM. A stretched primitive is stretched at its
// vertices and interpolated between them, so its fragments go back through
// the affine map that takes its vertices to their stretched places.
#define KELVANE_GL_FRAG_PIXEL                                                            \
    "uniform float u_xoff;\n"                                                             \
    "uniform float u_xhalf;\n"                                                            \
    "uniform float u_xscale;\n"                                                           \
    "uniform float u_xcenter;\n"                                                          \
    "float stretch_x(float x) {\n"                                                        \
    "    if (u_xscale < 0.0) {\n"                                                         \
    "        float s = -u_xscale;\n"                                                      \
    "        float h = u_xhalf / s;\n"                                                    \
    "        float l = u_xcenter - h, r = u_xcenter + h;\n"                               \
    "        return x < l ? l + (x - l) * s : (x > r ? r + (x - r) * s : x);\n"           \
    "    }\n"                                                                             \
    "    return (x - u_xcenter) * u_xscale + u_xcenter;\n"                                \
    "}\n"                                                                                 \
    "ivec2 frag_pixel(int scale, ivec2 p0, ivec2 p1, ivec2 p2) {\n"                       \
    "    if (u_xoff == 0.0 && u_xscale == 1.0) return ivec2(gl_FragCoord.xy);\n"          \
    "    float x = gl_FragCoord.x / float(scale) - u_shift - u_xoff;\n"                   \
    "    if (u_xscale != 1.0) {\n"                                                        \
    "        vec2 a = vec2(p0), b = vec2(p1), c = vec2(p2);\n"                            \
    "        float fa = stretch_x(a.x), fb = stretch_x(b.x), fc = stretch_x(c.x);\n"      \
    "        float det = (b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y);\n"        \
    "        float ka = 1.0, kb = 0.0;\n"                                                 \
    "        if (det != 0.0) {\n"                                                         \
    "            ka = ((fb - fa) * (c.y - a.y) - (fc - fa) * (b.y - a.y)) / det;\n"       \
    "            kb = ((b.x - a.x) * (fc - fa) - (c.x - a.x) * (fb - fa)) / det;\n"       \
    "        }\n"                                                                         \
    "        float y = gl_FragCoord.y / float(scale) - u_shift;\n"                        \
    "        if (ka != 0.0) x = (x - kb * (y - a.y) - fa) / ka + a.x;\n"                  \
    "    }\n"                                                                             \
    "    return ivec2(int(floor((x + u_shift) * float(scale))), int(gl_FragCoord.y));\n"  \
    "}\n"

const char kGeometryVs[] =
    "#version 330 core\n"
    "layout(location = 0) in vec2 a_pos;\n"
    "layout(location = 1) in vec4 a_col;\n"
    "layout(location = 2) in vec4 a_tri01;\n"
    "layout(location = 3) in vec2 a_tri2;\n"
    "layout(location = 4) in vec3 a_col0;\n"
    "layout(location = 5) in vec3 a_col1;\n"
    "layout(location = 6) in vec3 a_col2;\n"
    "layout(location = 7) in float a_soft;\n"
    "noperspective out vec4 v_col;\n"
    "flat out ivec2 v_p0;\n"
    "flat out ivec2 v_p1;\n"
    "flat out ivec2 v_p2;\n"
    "flat out ivec3 v_c0;\n"
    "flat out ivec3 v_c1;\n"
    "flat out ivec3 v_c2;\n"
    "flat out int v_soft;\n" KELVANE_GL_POSITION_TERMS
    "void main() {\n"
    "    gl_Position = vec4(vram_ndc(a_pos), 0.0, 1.0);\n"
    "    v_col = a_col;\n"
    "    v_p0 = ivec2(floor(a_tri01.xy + 0.5));\n"
    "    v_p1 = ivec2(floor(a_tri01.zw + 0.5));\n"
    "    v_p2 = ivec2(floor(a_tri2 + 0.5));\n"
    "    v_c0 = ivec3(a_col0 + 0.5);\n"
    "    v_c1 = ivec3(a_col1 + 0.5);\n"
    "    v_c2 = ivec3(a_col2 + 0.5);\n"
    "    v_soft = int(a_soft + 0.5);\n"
    "}\n";

// With soft set, the primitive is a box around a triangle, and the shader
// keeps the pixels the software rasteriser covers, giving each its colour:
// edge colours at the row and then the span colour, each truncated toward
// zero at 5 bits, with the edges placed as that rasteriser places them. It is
// worked out on the scaled grid (vertices times the scale).
const char kColorFs[] =
    "#version 330 core\n"
    "noperspective in vec4 v_col;\n"
    "flat in ivec2 v_p0;\n"
    "flat in ivec2 v_p1;\n"
    "flat in ivec2 v_p2;\n"
    "flat in ivec3 v_c0;\n"
    "flat in ivec3 v_c1;\n"
    "flat in ivec3 v_c2;\n"
    "flat in int v_soft;\n"
    "uniform float u_shift;\n"
    "out vec4 frag;\n"
    KELVANE_GL_SOFT_EDGES KELVANE_GL_FRAG_PIXEL
    "void main() {\n"
    "    if (v_soft == 0) {\n"
    "        frag = v_col;\n"
    "        return;\n"
    "    }\n"
    "    int scale = int(floor(0.5 / (u_shift + 0.015625) + 0.5));\n"
    "    ivec2 t = v_p0 * scale, m = v_p1 * scale, b = v_p2 * scale;\n"
    "    ivec2 p = frag_pixel(scale, v_p0, v_p1, v_p2);\n"
    "    int y = p.y;\n"
    "    int xa = edge_x(t, b, y);\n"
    "    ivec3 ea = v_c0 + ivec3(vec3(v_c2 - v_c0) * (float(y - t.y) / denom(b.y - t.y)));\n"
    "    int xb;\n"
    "    ivec3 eb;\n"
    "    if (y < m.y) {\n"
    "        xb = edge_x(t, m, y);\n"
    "        eb = v_c0 + ivec3(vec3(v_c1 - v_c0) * (float(y - t.y) / denom(m.y - t.y)));\n"
    "    } else {\n"
    "        xb = edge_x(m, b, y);\n"
    "        eb = v_c1 + ivec3(vec3(v_c2 - v_c1) * (float(y - m.y) / denom(b.y - m.y)));\n"
    "    }\n"
    "    ivec3 l = ea, r = eb;\n"
    "    if (xa > xb) {\n"
    "        int x = xa; xa = xb; xb = x;\n"
    "        l = eb;\n"
    "        r = ea;\n"
    "    }\n"
    "    if (y < t.y || y >= b.y || p.x < xa || p.x >= xb) discard;\n"
    "    float tx = xb > xa ? float(p.x - xa) / float(xb - xa) : 0.0;\n"
    "    ivec3 c = clamp(l + ivec3(vec3(r - l) * tx), 0, 31);\n"
    "    frag = vec4(vec3(c) * (8.0 / 255.0), v_col.a);\n"
    "}\n";

// Both UV outputs get the same a_uv; only their qualifiers differ. When a_q is above 0 the
// position is multiplied by w = 1 / a_q, which the GL divide takes out again: a_q 0.5 gives w = 2,
// so ndc 0.25 is sent as 0.5 and lands at 0.25, while the smooth output is now interpolated with
// perspective. Otherwise w is 1 and v_persp picks the affine output. Each a_tri vector holds x, y,
// u, v of one vertex, a_tri_col three packed 15-bit colours, and a_tri_w three unrounded weights
// with the soft flag in its last component.
const char kTexturedVs[] =
    "#version 330 core\n"
    "layout(location = 0) in vec2 a_pos;\n"
    "layout(location = 1) in vec2 a_uv;\n"
    "layout(location = 2) in vec4 a_col;\n"
    "layout(location = 3) in vec2 a_tpage;\n"
    "layout(location = 4) in vec2 a_clut;\n"
    "layout(location = 5) in float a_depth;\n"
    "layout(location = 6) in float a_raw;\n"
    "layout(location = 7) in vec4 a_limits;\n"
    "layout(location = 8) in float a_semi;\n"
    "layout(location = 9) in float a_q;\n"
    "layout(location = 10) in vec4 a_tri0;\n"
    "layout(location = 11) in vec4 a_tri1;\n"
    "layout(location = 12) in vec4 a_tri2;\n"
    "layout(location = 13) in vec3 a_tri_col;\n"
    "layout(location = 14) in vec4 a_tri_w;\n"
    "noperspective out vec2 v_uv_affine;\n"
    "smooth out vec2 v_uv_persp;\n"
    "noperspective out vec4 v_col;\n"
    "flat out ivec2 v_tpage;\n"
    "flat out ivec2 v_clut;\n"
    "flat out int v_depth;\n"
    "flat out int v_raw;\n"
    "flat out ivec4 v_limits;\n"
    "flat out int v_semi;\n"
    "flat out int v_persp;\n"
    "flat out ivec4 v_tri0;\n"
    "flat out ivec4 v_tri1;\n"
    "flat out ivec4 v_tri2;\n"
    "flat out ivec3 v_tri_col;\n"
    "flat out vec4 v_tri_w;\n" KELVANE_GL_POSITION_TERMS
    "void main() {\n"
    "    vec2 ndc = vram_ndc(a_pos);\n"
    "    if (a_q > 0.0) {\n"
    "        float w = 1.0 / a_q;\n"
    "        gl_Position = vec4(ndc * w, 0.0, w);\n"
    "        v_persp = 1;\n"
    "    } else {\n"
    "        gl_Position = vec4(ndc, 0.0, 1.0);\n"
    "        v_persp = 0;\n"
    "    }\n"
    "    v_uv_affine = a_uv;\n"
    "    v_uv_persp = a_uv;\n"
    "    v_col = a_col;\n"
    "    v_tpage = ivec2(a_tpage + 0.5);\n"
    "    v_clut = ivec2(a_clut + 0.5);\n"
    "    v_depth = int(a_depth + 0.5);\n"
    "    v_raw = int(a_raw + 0.5);\n"
    "    v_limits = ivec4(floor(a_limits + 0.5));\n"
    "    v_semi = int(a_semi + 0.5);\n"
    "    v_tri0 = ivec4(floor(a_tri0 + 0.5));\n"
    "    v_tri1 = ivec4(floor(a_tri1 + 0.5));\n"
    "    v_tri2 = ivec4(floor(a_tri2 + 0.5));\n"
    "    v_tri_col = ivec3(a_tri_col + 0.5);\n"
    "    v_tri_w = a_tri_w;\n"
    "}\n";

// Looks texels up in the 16-bit VRAM texture. At depth 0 a word holds four 4-bit palette indices:
// u = 5 reads word u / 4 = 1 and shifts by (5 & 3) * 4 = 4 bits. At depth 1 it holds two 8-bit
// indices, and at other depths the word is the colour. A final value of 0 is discarded, and bit 15
// is stp, which u_semipass 1 and 2 use to keep only the clear or only the set texels. Modulation
// treats 16 as neutral: texel 20 stays 20 with m = 16, while m = 31 gives 38, cut to 31.
const char kTexturedFs[] =
    "#version 330 core\n"
    "noperspective in vec2 v_uv_affine;\n"
    "smooth in vec2 v_uv_persp;\n"
    "noperspective in vec4 v_col;\n"
    "flat in ivec2 v_tpage;\n"
    "flat in ivec2 v_clut;\n"
    "flat in int v_depth;\n"
    "flat in int v_raw;\n"
    "flat in ivec4 v_limits;\n"
    "flat in int v_semi;\n"
    "flat in int v_persp;\n"
    "flat in ivec4 v_tri0;\n"
    "flat in ivec4 v_tri1;\n"
    "flat in ivec4 v_tri2;\n"
    "flat in ivec3 v_tri_col;\n"
    "flat in vec4 v_tri_w;\n"
    "uniform usampler2D u_vram;\n"
    "uniform int u_semipass;\n"
    "uniform int u_semimode;\n"
    "uniform ivec4 u_twin;\n"
    "uniform int u_maskset;\n"
    "uniform int u_filter;\n"
    "uniform float u_shift;\n"
    "out vec4 frag;\n"
    "out vec4 blend_factor;\n"
    "uint vram_at(int x, int y) { return texelFetch(u_vram, ivec2(x & 1023, y & 511), 0).r; }\n"
    "uint fetch(int u, int v) {\n"
    "    u &= 255;\n"
    "    v &= 255;\n"
    "    if ((u_twin.x | u_twin.y) != 0) {\n"
    "        u = (u & ~(u_twin.x * 8)) | ((u_twin.z & u_twin.x) * 8);\n"
    "        v = (v & ~(u_twin.y * 8)) | ((u_twin.w & u_twin.y) * 8);\n"
    "    } else if (u_filter != 0) {\n"
    "        u = clamp(u, v_limits.x, v_limits.z);\n"
    "        v = clamp(v, v_limits.y, v_limits.w);\n"
    "    }\n"
    "    if (v_depth == 0) {\n"
    "        uint p = vram_at(v_tpage.x + u / 4, v_tpage.y + v);\n"
    "        int index = int((p >> uint((u & 3) * 4)) & 0xFu);\n"
    "        return vram_at(v_clut.x + index, v_clut.y);\n"
    "    }\n"
    "    if (v_depth == 1) {\n"
    "        uint p = vram_at(v_tpage.x + u / 2, v_tpage.y + v);\n"
    "        int index = int((p >> uint((u & 1) * 8)) & 0xFFu);\n"
    "        return vram_at(v_clut.x + index, v_clut.y);\n"
    "    }\n"
    "    return vram_at(v_tpage.x + u, v_tpage.y + v);\n"
    "}\n"
    KELVANE_GL_SOFT_EDGES KELVANE_GL_FRAG_PIXEL
    "vec3 col5(int c) { return vec3(float(c & 31), float((c >> 5) & 31), float((c >> 10) & 31)); }\n"
    // Per vertex: u (or u w), v (or v w), r, g, b, w, as the software
    // rasteriser interpolates them.
    "void soft_attrs(int k, out vec3 uvw, out vec3 rgb) {\n"
    "    ivec4 t = k == 0 ? v_tri0 : (k == 1 ? v_tri1 : v_tri2);\n"
    "    int c = k == 0 ? v_tri_col.x : (k == 1 ? v_tri_col.y : v_tri_col.z);\n"
    "    float w = v_persp != 0 ? (k == 0 ? v_tri_w.x : (k == 1 ? v_tri_w.y : v_tri_w.z)) : 1.0;\n"
    "    uvw = v_persp != 0 ? vec3(float(t.z) * w, float(t.w) * w, w) : vec3(float(t.z), float(t.w), 1.0);\n"
    "    rgb = col5(c);\n"
    "}\n"
    "vec3 texel_rgb(uint t) {\n"
    "    return vec3(float(t & 31u), float((t >> 5) & 31u), float((t >> 10) & 31u));\n"
    "}\n"
    "void main() {\n"
    "    vec2 uv = v_persp != 0 ? v_uv_persp : v_uv_affine;\n"
    "    vec3 soft_rgb = vec3(0.0);\n"
    "    bool soft = v_tri_w.w > 0.5;\n"
    // The software rasteriser's pixels and values: edges at the row, then
    // the span, on the scaled grid.
    "    if (soft) {\n"
    "        int scale = int(floor(0.5 / (u_shift + 0.015625) + 0.5));\n"
    "        ivec2 t = v_tri0.xy * scale, m = v_tri1.xy * scale, b = v_tri2.xy * scale;\n"
    "        ivec2 p = frag_pixel(scale, v_tri0.xy, v_tri1.xy, v_tri2.xy);\n"
    "        int y = p.y;\n"
    "        vec3 a0, a1, a2, c0, c1, c2;\n"
    "        soft_attrs(0, a0, c0);\n"
    "        soft_attrs(1, a1, c1);\n"
    "        soft_attrs(2, a2, c2);\n"
    "        int xa = edge_x(t, b, y);\n"
    "        float ta = float(y - t.y) / denom(b.y - t.y);\n"
    "        vec3 ea = a0 + (a2 - a0) * ta, eca = c0 + (c2 - c0) * ta;\n"
    "        int xb;\n"
    "        vec3 eb, ecb;\n"
    "        if (y < m.y) {\n"
    "            xb = edge_x(t, m, y);\n"
    "            float tb = float(y - t.y) / denom(m.y - t.y);\n"
    "            eb = a0 + (a1 - a0) * tb;\n"
    "            ecb = c0 + (c1 - c0) * tb;\n"
    "        } else {\n"
    "            xb = edge_x(m, b, y);\n"
    "            float tb = float(y - m.y) / denom(b.y - m.y);\n"
    "            eb = a1 + (a2 - a1) * tb;\n"
    "            ecb = c1 + (c2 - c1) * tb;\n"
    "        }\n"
    "        vec3 l = ea, r = eb, lc = eca, rc = ecb;\n"
    "        if (xa > xb) {\n"
    "            int x = xa; xa = xb; xb = x;\n"
    "            l = eb; r = ea; lc = ecb; rc = eca;\n"
    "        }\n"
    "        if (y < t.y || y >= b.y || p.x < xa || p.x >= xb) discard;\n"
    "        float tx = float(p.x - xa) / float(xb - xa);\n"
    "        vec3 a = l + (r - l) * tx;\n"
    "        uv = a.xy;\n"
    "        if (v_persp != 0 && a.z > 1e-12) uv = a.xy / a.z;\n"
    "        soft_rgb = clamp(floor(lc + (rc - lc) * tx), 0.0, 31.0);\n"
    "    } else {\n"
    // Fragment centres sit 1/64 of a native pixel past the integer grid
    // (u_shift); the texel is the one at the grid point itself.
    "        float scale = floor(0.5 / (u_shift + 0.015625) + 0.5);\n"
    "        uv -= (dFdx(uv) + dFdy(uv)) * (scale / 64.0);\n"
    "        uv += 1.0 / 1024.0;\n"
    "    }\n"
    "    vec3 rgb;\n"
    "    bool stp;\n"
    "    if (u_filter == 0) {\n"
    "        uint t = fetch(int(floor(uv.x)), int(floor(uv.y)));\n"
    "        if (t == 0u) discard;\n"
    "        rgb = texel_rgb(t);\n"
    "        stp = (t & 0x8000u) != 0u;\n"
    "    } else {\n"
    "        uv += u_shift;\n"
    "        ivec2 i = ivec2(floor(uv));\n"
    "        vec2 f = fract(uv) - 0.5;\n"
    "        ivec2 s = ivec2(f.x < 0.0 ? -1 : 1, f.y < 0.0 ? -1 : 1);\n"
    "        f = abs(f);\n"
    "        uint c00 = fetch(i.x, i.y);\n"
    "        if (c00 == 0u) discard;\n"
    "        uint c10 = fetch(i.x + s.x, i.y);\n"
    "        uint c01 = fetch(i.x, i.y + s.y);\n"
    "        uint c11 = fetch(i.x + s.x, i.y + s.y);\n"
    "        float w00 = (1.0 - f.x) * (1.0 - f.y);\n"
    "        float w10 = c10 != 0u ? f.x * (1.0 - f.y) : 0.0;\n"
    "        float w01 = c01 != 0u ? (1.0 - f.x) * f.y : 0.0;\n"
    "        float w11 = c11 != 0u ? f.x * f.y : 0.0;\n"
    "        float total = w00 + w10 + w01 + w11;\n"
    "        rgb = (texel_rgb(c00) * w00 + texel_rgb(c10) * w10 + texel_rgb(c01) * w01 + texel_rgb(c11) * w11) / total;\n"
    "        float a = (float(c00 >> 15) * w00 + float(c10 >> 15) * w10 + float(c01 >> 15) * w01 +\n"
    "                   float(c11 >> 15) * w11) / total;\n"
    "        stp = a >= 0.5;\n"
    "    }\n"
    "    if (u_semipass == 1 && stp) discard;\n"
    "    if (u_semipass == 2 && !stp) discard;\n"
    // Modulation at 5 bits a channel, as the software backend does it.
    "    if (v_raw == 0) {\n"
    "        vec3 m = soft ? soft_rgb : floor(floor(v_col.rgb * 255.0 + 0.5) / 8.0);\n"
    "        rgb = min(floor(floor(rgb + 0.5) * m / 16.0), 31.0);\n"
    "    }\n"
    "    float dst_factor = 0.0;\n"
    "    if (u_semimode == 4 && v_semi != 0 && stp) {\n"
    "        if (v_semi == 1) { dst_factor = 0.5; rgb *= 0.5; }\n"
    "        else if (v_semi == 2) { dst_factor = 1.0; }\n"
    "        else if (v_semi == 4) { dst_factor = 1.0; rgb *= 0.25; }\n"
    "    }\n"
    "    frag = vec4(rgb * (8.0 / 255.0), u_maskset != 0 ? 1.0 : 0.0);\n"
    "    blend_factor = vec4(0.0, 0.0, 0.0, dst_factor);\n"
    "}\n";

// Maps the 1024 x 512 VRAM area onto the viewport with fixed divisors, leaving out the offset and
// stretch uniforms of vram_ndc, so it suits targets that show VRAM in its own layout. With u_shift
// at 0, the point (768, 128) goes to NDC (0.5, -0.5). It passes no texture coordinate on; the
// fragment stage has to find its source from gl_FragCoord.
const char kNativePixelVs[] =
    "#version 330 core\n"
    "layout(location = 0) in vec2 a_pos;\n"
    "uniform float u_shift;\n"
    "void main() {\n"
    "    gl_Position = vec4((a_pos.x + u_shift) / 512.0 - 1.0, (a_pos.y + u_shift) / 256.0 - 1.0, 0.0, 1.0);\n"
    "}\n";

// Copies by exact texel, without filtering. The integer division makes each block of u_src_div by
// u_src_div target pixels read one source texel: pixel (13, 7) with divisor 2 and offset (100, 0)
// reads (106, 3). The divisor must be at least 1. Pass 1 keeps texels whose mask bit is clear,
// pass 2 those whose bit is set, and other values keep both, so a caller can give each half its
// own fixed-function state, such as the stencil reference. The pass test looks at the source bit,
// before u_maskset forces the written alpha to 1.
const char kCopyFs[] =
    "#version 330 core\n"
    "uniform sampler2D u_src;\n"
    "uniform int u_stp_pass;\n"
    "uniform int u_maskset;\n"
    "uniform int u_src_div;\n"
    "uniform ivec2 u_src_off;\n"
    "out vec4 frag;\n"
    "void main() {\n"
    "    ivec2 p = ivec2(gl_FragCoord.xy);\n"
    "    vec4 c = texelFetch(u_src, p / u_src_div + u_src_off, 0);\n"
    "    bool stp = c.a >= 0.5;\n"
    "    if (u_stp_pass == 1 && stp) discard;\n"
    "    if (u_stp_pass == 2 && !stp) discard;\n"
    "    frag = vec4(c.rgb, (stp || u_maskset != 0) ? 1.0 : 0.0);\n"
    "}\n";

// Makes one triangle that covers the viewport, from the vertex number alone. Vertices 0, 1 and 2
// give p = (0,0), (2,0) and (0,2), so NDC (-1,-1), (3,-1) and (-1,3); the parts beyond 1 are
// clipped. A single triangle has no diagonal seam where two halves meet. The draw must use three
// vertices starting at 0, and although no attribute is read, a core profile context still needs a
// vertex array object bound.
const char kFullScreenVs[] =
    "#version 330 core\n"
    "void main() {\n"
    "    vec2 p = vec2((gl_VertexID << 1) & 2, gl_VertexID & 2);\n"
    "    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);\n"
    "}\n";

// Packs the scaled picture back into 15-bit VRAM words. It reads one texel of each u_scale by
// u_scale block, the one at p * u_scale, since an average would produce colours that were never
// drawn. Adding 0.5 before the conversion keeps a stored 248 from becoming 247 through float
// error, which would shift down to 30 instead of 31. Red 31, green 0, blue 1 with alpha 1 gives 31
// | 1024 | 0x8000 = 0x841F. The output is an unsigned integer, so the colour attachment must have
// an integer format.
const char kDownsampleFs[] =
    "#version 330 core\n"
    "uniform sampler2D u_hr;\n"
    "uniform int u_scale;\n"
    "out uint frag;\n"
    "void main() {\n"
    "    ivec2 p = ivec2(gl_FragCoord.xy);\n"
    "    vec4 c = texelFetch(u_hr, p * u_scale, 0);\n"
    "    uvec3 q = uvec3(c.rgb * 255.0 + 0.5) >> 3u;\n"
    "    frag = q.r | (q.g << 5u) | (q.b << 10u) | (c.a >= 0.5 ? 0x8000u : 0u);\n"
    "}\n";

// u_off: where the scratch copy's column 0 stands in the target.
const char kMaskToStencilFs[] =
    "#version 330 core\n"
    "uniform sampler2D u_src;\n"
    "uniform ivec2 u_off;\n"
    "out vec4 frag;\n"
    "void main() {\n"
    "    if (texelFetch(u_src, ivec2(gl_FragCoord.xy) - u_off, 0).a < 0.5) discard;\n"
    "    frag = vec4(0.0);\n"
    "}\n";

// The window's pictures are flat (w = 1), so perspective-correct
// interpolation of the texture coordinate gives the same values as plain
// screen-space interpolation; a software GL driver still pays a per-pixel
// divide for it, a good part of a full-window present's cost.
const char kPresentVs[] =
    "#version 330 core\n"
    "uniform vec4 u_uv_rect;\n"
    "noperspective out vec2 v_uv;\n"
    "void main() {\n"
    "    vec2 p = vec2((gl_VertexID << 1) & 2, gl_VertexID & 2);\n"
    "    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);\n"
    "    v_uv = vec2(mix(u_uv_rect.x, u_uv_rect.z, p.x), mix(u_uv_rect.y, u_uv_rect.w, 1.0 - p.y));\n"
    "}\n";

// The present shader is built once per mode with the mode as a constant:
// a software GL driver runs every branch of a uniform switch for every
// pixel, which made the plain present pay for the bicubic one.
const char kPresentFsBody[] =
    "noperspective in vec2 v_uv;\n"
    "uniform sampler2D u_tex;\n"
    "uniform vec4 u_uv_rect;\n"
    "uniform vec2 u_tex_size;\n"
    "uniform float u_sharp_scale;\n"
    "out vec4 frag;\n"
    "void main() {\n"
    "    if (SHARP_MODE == 1) {\n"
    "        float scale = max(u_sharp_scale, 1.0);\n"
    "        vec2 texel = v_uv * u_tex_size;\n"
    "        vec2 tf = floor(texel);\n"
    "        vec2 cd = (texel - tf) - 0.5;\n"
    "        float band = 0.5 - 0.5 / scale;\n"
    "        vec2 f = (cd - clamp(cd, -band, band)) * scale + 0.5;\n"
    "        vec2 uv = (tf + f) / u_tex_size;\n"
    "        uv = clamp(uv, min(u_uv_rect.xy, u_uv_rect.zw), max(u_uv_rect.xy, u_uv_rect.zw));\n"
    "        frag = texture(u_tex, uv);\n"
    "    } else if (SHARP_MODE == 2) {\n"
    "        vec2 sp = v_uv * u_tex_size;\n"
    "        vec2 t1 = floor(sp - 0.5) + 0.5;\n"
    "        vec2 f = sp - t1;\n"
    "        vec2 w0 = f * (-0.5 + f * (1.0 - 0.5 * f));\n"
    "        vec2 w1 = 1.0 + f * f * (-2.5 + 1.5 * f);\n"
    "        vec2 w2 = f * (0.5 + f * (2.0 - 1.5 * f));\n"
    "        vec2 w3 = f * f * (-0.5 + 0.5 * f);\n"
    "        vec2 w12 = w1 + w2;\n"
    "        vec2 t0 = (t1 - 1.0) / u_tex_size;\n"
    "        vec2 t12 = (t1 + w2 / w12) / u_tex_size;\n"
    "        vec2 t3 = (t1 + 2.0) / u_tex_size;\n"
    "        vec4 c = texture(u_tex, vec2(t0.x, t0.y)) * w0.x * w0.y +\n"
    "                 texture(u_tex, vec2(t12.x, t0.y)) * w12.x * w0.y +\n"
    "                 texture(u_tex, vec2(t3.x, t0.y)) * w3.x * w0.y +\n"
    "                 texture(u_tex, vec2(t0.x, t12.y)) * w0.x * w12.y +\n"
    "                 texture(u_tex, vec2(t12.x, t12.y)) * w12.x * w12.y +\n"
    "                 texture(u_tex, vec2(t3.x, t12.y)) * w3.x * w12.y +\n"
    "                 texture(u_tex, vec2(t0.x, t3.y)) * w0.x * w3.y +\n"
    "                 texture(u_tex, vec2(t12.x, t3.y)) * w12.x * w3.y +\n"
    "                 texture(u_tex, vec2(t3.x, t3.y)) * w3.x * w3.y;\n"
    "        frag = c;\n"
    "    } else {\n"
    "        frag = texture(u_tex, v_uv);\n"
    "    }\n"
    "}\n";

// GLSL wants #version ahead of any other statement, so the version line and the mode constant live
// in these heads and kPresentFsBody starts without them. Mode 0 is a single lookup, whose
// smoothness depends on the filter set on the texture.
const char kPresentFs0[] = "#version 330 core\n#define SHARP_MODE 0\n";
// Mode 1 keeps texels flat and blends only in a narrow strip between them. With scale 4, band is
// 0.5 - 0.125 = 0.375: a point 0.2 from the texel centre gives f = 0.5, the exact centre, while
// one at 0.45 gives 0.075 * 4 + 0.5 = 0.8 and so mixes in the neighbour. This relies on linear
// filtering of u_tex. A scale below 1 is raised to 1, where band is 0 and the result is ordinary
// linear filtering. The min and max in the clamp let the rectangle be given flipped.
const char kPresentFs1[] = "#version 330 core\n#define SHARP_MODE 1\n";
// Mode 2 is a Catmull-Rom filter over 4 x 4 texels, done with nine lookups. The two middle weights
// are merged into one lookup placed at w2 / w12 between their texels, so that linear filtering
// splits it in the right proportion; u_tex must therefore be filtered linearly. At f = 0.5 the
// weights are -0.0625, 0.5625, 0.5625 and -0.0625, which add up to 1, and the merged lookup lies
// half a texel past t1. The negative outer weights sharpen edges and can push a sum slightly
// outside 0..1.
const char kPresentFs2[] = "#version 330 core\n#define SHARP_MODE 2\n";

// Complete present sources, one per mode, put together when first asked for. They have static
// lifetime because gl_present_sources hands out c_str() pointers into them; changing or clearing
// an entry would leave earlier results dangling.
std::string g_present_fs[3];

// Mixes two frames, with alpha as the share of the current one. In mode 1 the share depends on how
// far the pixel changed, measured as its largest colour channel difference. Up to 0.08 u_alpha is
// used as it is; from 0.20 on only one frame shows, the current one if u_alpha is at least 0.5 and
// otherwise the previous one, so moving edges leave no double image. In between it slides: a
// change of 0.14 gives safe = 0.5, and u_alpha 0.6 then becomes 0.8.
const char kTemporalBlendFs[] =
    "#version 330 core\n"
    "noperspective in vec2 v_uv;\n"
    "uniform sampler2D u_prev;\n"
    "uniform sampler2D u_curr;\n"
    "uniform float u_alpha;\n"
    "uniform int u_blend_mode;\n"
    "out vec4 frag;\n"
    "void main() {\n"
    "    vec4 prev = texture(u_prev, v_uv);\n"
    "    vec4 curr = texture(u_curr, v_uv);\n"
    "    float alpha = u_alpha;\n"
    "    if (u_blend_mode == 1) {\n"
    "        vec3 d = abs(prev.rgb - curr.rgb);\n"
    "        float change = max(d.r, max(d.g, d.b));\n"
    "        float safe = 1.0 - smoothstep(0.08, 0.20, change);\n"
    "        alpha = mix(step(0.5, u_alpha), u_alpha, safe);\n"
    "    }\n"
    "    frag = mix(prev, curr, alpha);\n"
    "}\n";

}  // namespace

// In the soft path the vertices must come sorted by y, since v_p0, v_p1 and v_p2 serve as top,
// middle and bottom. Take (0,0), (10,5), (0,10) at scale 1. On row 2 the long edge is at x = 0 and
// the upper short edge at ceil(10 * 2 / 5) = 4, so pixels 0 to 3 are kept; right and bottom limits
// are exclusive, so row 10 is empty. If red is 0, 31, 0 at the vertices, the short edge has
// trunc(12.4) = 12 on that row and pixel 1 gets 12 / 4 = 3.
GlProgramSources gl_color_sources() { return {kGeometryVs, kColorFs}; }
// Outside the soft path the UV is moved back to the grid point: 1/64 of a native pixel is scale /
// 64 fragments, hence the derivative factor, and 1/1024 is added so that rounding cannot drop a
// whole-number coordinate to the texel before it. With u_semimode 4, frag carries the source
// already weighted and blend_factor.a the weight of the destination: v_semi 1 gives 0.5 and 0.5, 2
// gives 1 and 1, 4 gives 0.25 and 1. Opaque texels keep a destination weight of 0, so one draw can
// mix both kinds.
GlProgramSources gl_texture_sources() { return {kTexturedVs, kTexturedFs}; }
// The source position comes from the target pixel, so a copy to another place has to express the
// distance through u_src_off.
GlProgramSources gl_copy_sources() { return {kNativePixelVs, kCopyFs}; }
// The viewport decides how many words are produced, because the triangle fills it and each target
// pixel becomes one VRAM word.
GlProgramSources gl_downsample_sources() { return {kFullScreenVs, kDownsampleFs}; }
// The shader cannot write stencil values itself. It discards pixels whose mask alpha is below 0.5,
// so the stencil operation set by the caller takes effect just on the masked ones. The colour it
// puts out is 0, so colour writes have to be off if the target's picture is to survive. With
// u_off.x = 100, target column 100 reads column 0 of the source.
GlProgramSources gl_stencil_sources() { return {kFullScreenVs, kMaskToStencilFs}; }
GlProgramSources gl_present_sources(int mode) {
    // Modes outside 0..2 fall back to the plain present, which also keeps the index inside both
    // arrays.
    const int m = mode < 0 || mode > 2 ? 0 : mode;
    if (g_present_fs[m].empty()) {
        const char* heads[3] = {kPresentFs0, kPresentFs1, kPresentFs2};
        // The head is turned into a std::string first because + cannot join two C strings. After
        // this the entry is not empty, so later calls for the mode skip the work and return the
        // same text.
        g_present_fs[m] = std::string(heads[m]) + kPresentFsBody;
    }
    return {kPresentVs, g_present_fs[m].c_str()};
}
// Shares the present vertex stage, so u_uv_rect has to be set on this program too. That stage
// flips vertically: the bottom of the viewport (p.y = 0) reads v = u_uv_rect.w and the top reads
// u_uv_rect.y. Vertices with p = 2 lie outside the rectangle on purpose, so that the values at the
// viewport edge, where p = 1, are exactly its corners.
GlProgramSources gl_blend_sources() { return {kPresentVs, kTemporalBlendFs}; }

// Returns a compiled shader that the caller must delete, or 0 after printing the driver's message.
// Nothing is left allocated on failure.
GLuint gl_compile_shader(GLenum kind, const char* source) {
    const GLuint shader = gl.CreateShader(kind);
    // The null length array tells GL that the source ends at its terminating zero.
    gl.ShaderSource(shader, 1, &source, nullptr);
    gl.CompileShader(shader);
    // Starting from 0 makes a query that writes nothing count as a failure.
    GLint ok = 0;
    gl.GetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        // GL cuts a longer message to fit and ends it with a zero; clearing the buffer first keeps
        // the print valid if nothing is written.
        char log[1024] = {};
        gl.GetShaderInfoLog(shader, sizeof log, nullptr, log);
        std::printf("kelvane: GL shader compile failed: %s\n", log);
        std::fflush(stdout);
        gl.DeleteShader(shader);
        return 0;
    }
    return shader;
}

// Builds a program from two sources and returns it to the caller, or 0 if a stage does not compile
// or the link fails. dual_source is for fragment shaders that declare both frag and blend_factor,
// as the textured one does.
GLuint gl_link_program(const char* vertex, const char* fragment, int dual_source) {
    const GLuint vs = gl_compile_shader(GL_VERTEX_SHADER, vertex);
    if (!vs) return 0;
    const GLuint fs = gl_compile_shader(GL_FRAGMENT_SHADER, fragment);
    if (!fs) {
        // The vertex shader already exists at this point and no program owns it yet, so it has to
        // be released here.
        gl.DeleteShader(vs);
        return 0;
    }
    const GLuint program = gl.CreateProgram();
    gl.AttachShader(program, vs);
    gl.AttachShader(program, fs);
    if (dual_source) {
        // Both outputs go to colour number 0, frag as blend source 0 and blend_factor as source 1,
        // which is what the SRC1 blend factors read. Such bindings take effect at link time, so
        // they must come before LinkProgram. Without them the linker could give the two outputs
        // separate colour numbers.
        gl.BindFragDataLocationIndexed(program, 0, 0, "frag");
        gl.BindFragDataLocationIndexed(program, 0, 1, "blend_factor");
    }
    gl.LinkProgram(program);
    // GL only marks an attached shader for deletion, so the program keeps working and the shaders
    // go away together with it.
    gl.DeleteShader(vs);
    gl.DeleteShader(fs);
    GLint ok = 0;
    gl.GetProgramiv(program, GL_LINK_STATUS, &ok);
    if (!ok) {
        char log[1024] = {};
        gl.GetProgramInfoLog(program, sizeof log, nullptr, log);
        std::printf("kelvane: GL program link failed: %s\n", log);
        std::fflush(stdout);
        return 0;
    }
    return program;
}
