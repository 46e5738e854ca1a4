// Per-pixel rules of the software rasteriser: blending, transparency, mask,
// modulation, texel fetch, the fill rule of triangles, rectangles and lines.
#include "gpu/sw_raster.h"
#include "sw_fixture.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace {

struct BlendCase {
    int mode;
    uint16_t back, front, expected;
};

TEST(SwBlend, ModesPerChannel) {
    const BlendCase cases[] = {
        // mode 0: average, rounded down
        {0, rgb15(10, 20, 31), rgb15(3, 20, 0), rgb15(6, 20, 15)},
        // mode 1: sum saturating at 31
        {1, rgb15(10, 20, 31), rgb15(3, 20, 1), rgb15(13, 31, 31)},
        // mode 2: back minus front, never below 0 (darker background gives 0)
        {2, rgb15(10, 5, 31), rgb15(3, 20, 31), rgb15(7, 0, 0)},
        // mode 3: back plus a quarter of the front
        {3, rgb15(10, 30, 0), rgb15(7, 31, 31), rgb15(11, 31, 7)},
        // the result never carries the mask bit
        {0, uint16_t(0x8000 | rgb15(2, 2, 2)), uint16_t(0x8000 | rgb15(4, 4, 4)), rgb15(3, 3, 3)},
        {7, rgb15(1, 1, 1), uint16_t(0x8000 | rgb15(9, 9, 9)), rgb15(9, 9, 9)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sw_blend(c.back, c.front, c.mode), c.expected)
            << "mode " << c.mode << " back " << c.back << " front " << c.front;
}

TEST(SwModulate, ScalesEachChannelBySixteenths) {
    EXPECT_EQ(sw_modulate(rgb15(10, 20, 31), 16, 16, 16), rgb15(10, 20, 31));
    EXPECT_EQ(sw_modulate(rgb15(10, 20, 31), 8, 0, 31), rgb15(5, 0, 31));  // 31 * 31 >> 4 saturates
    EXPECT_EQ(sw_modulate(uint16_t(0x8000 | rgb15(31, 1, 3)), 24, 24, 24), rgb15(31, 1, 4));
}

// A 15-bit texture page at x 640 (page 10) holding the texels under test.
class SwTexelTest : public SwTest {
protected:
    static constexpr int kPage15 = 10 | (2 << 7);

    // Draws one textured pixel at (5, 5) whose texel is `texel` onto `back`.
    uint16_t draw_texel(uint16_t back, uint16_t texel) {
        px(640, 0) = texel;
        px(5, 5) = back;
        sw.draw_textured_rect(5, 5, 1, 1, 0, 0, 0, 0, kPage15);
        return px(5, 5);
    }
};

TEST_F(SwTexelTest, TransparencyAndSemiTransparencyOfTexels) {
    const uint16_t back = rgb15(20, 20, 20);
    sw.set_blend(1, 0);
    // 0x0000 is transparent even with semi-transparency on.
    EXPECT_EQ(draw_texel(back, 0x0000), back);
    // 0x8000 is opaque black and, having bit 15, is blended: (20 + 0) >> 1.
    EXPECT_EQ(draw_texel(back, 0x8000), rgb15(10, 10, 10));
    // Without bit 15 the texel is drawn as is, unblended.
    EXPECT_EQ(draw_texel(back, rgb15(4, 6, 8)), rgb15(4, 6, 8));
    // Texel bit 15 never reaches the target.
    sw.set_blend(0, 0);
    EXPECT_EQ(draw_texel(back, uint16_t(0x8000 | rgb15(4, 6, 8))), rgb15(4, 6, 8));
}

TEST_F(SwTexelTest, ModulationRawAndForceMask) {
    sw.set_modulation(64, 128, 255, 0);  // 8, 16, 31 in five bits
    EXPECT_EQ(draw_texel(0, rgb15(16, 16, 16)), rgb15(8, 16, 31));
    sw.set_modulation(64, 128, 255, 1);  // raw: the texel as it is
    EXPECT_EQ(draw_texel(0, rgb15(16, 16, 16)), rgb15(16, 16, 16));
    sw.set_mask_bits(1, 0);
    EXPECT_EQ(draw_texel(0, rgb15(1, 2, 3)), 0x8000 | rgb15(1, 2, 3));
}

// Textured rectangles modulate every texel as sw_modulate does, whatever the
// colour, the depth and the raw switch.
TEST_F(SwTest, TexturedRectanglesModulateEveryTexelLikeTheRule) {
    // A 15-bit page at x 640 whose 32x32 texels run through every channel
    // value, and a 4-bit page at x 768 using a CLUT at (0, 480) of the same.
    for (int v = 0; v < 32; ++v)
        for (int u = 0; u < 32; ++u) px(640 + u, v) = uint16_t(u | ((v + u) & 31) << 5 | (31 - v) << 10 | (u & 1) << 15);
    for (int i = 0; i < 16; ++i) px(i, 480) = uint16_t(i == 0 ? 0 : (i * 2) | (31 - i) << 5 | (i + 15) << 10);
    for (int v = 0; v < 32; ++v)
        for (int u = 0; u < 8; ++u) px(768 + u, v) = uint16_t(0x3210 + 0x1111 * ((u + v) & 3));
    struct Colour {
        int r, g, b, raw;
    };
    const Colour colours[] = {{128, 128, 128, 0}, {0, 0, 0, 0}, {8, 128, 255, 0}, {255, 255, 255, 0},
                              {100, 37, 200, 0}, {100, 37, 200, 1}};
    struct Page {
        int texpage;
        int clut_x, clut_y;
    };
    const Page pages[] = {{10 | (2 << 7), 0, 0}, {12 | (0 << 7), 0, 480}};
    for (const Page& pg : pages) {
        for (const Colour& c : colours) {
            SCOPED_TRACE(::testing::Message() << "page " << pg.texpage << " colour " << c.r << "," << c.g << ","
                                              << c.b << " raw " << c.raw);
            for (int y = 100; y < 132; ++y)
                for (int x = 100; x < 132; ++x) px(x, y) = 0x1234;
            sw.set_modulation(c.r, c.g, c.b, c.raw);
            sw.draw_textured_rect(100, 100, 32, 32, 0, 0, pg.clut_x, pg.clut_y, pg.texpage);
            const SwTexture tex{pg.clut_x, pg.clut_y, pg.texpage};
            SwDrawState st{};
            st.vram = vram;
            for (int v = 0; v < 32; ++v)
                for (int u = 0; u < 32; ++u) {
                    const uint16_t texel = sw_sample_texel(st, u, v, tex);
                    const uint16_t want = texel == 0 ? 0x1234
                                          : c.raw   ? uint16_t(texel & 0x7FFF)
                                                    : sw_modulate(texel, c.r >> 3, c.g >> 3, c.b >> 3);
                    ASSERT_EQ(px(100 + u, 100 + v), want) << u << "," << v;
                }
        }
    }
}

// Every primitive kind leaves a masked target pixel alone while check-mask is
// on, and draws over an unmasked one.
TEST_F(SwTest, CheckMaskProtectsMaskedPixelsFromEveryPrimitive) {
    const struct {
        const char* name;
        void (*draw)(const RendererBackend&);
    } prims[] = {
        {"flat triangle", [](const RendererBackend& b) { b.draw_flat_triangle(0, 0, 40, 0, 0, 40, 0x1F); }},
        {"shaded triangle",
         [](const RendererBackend& b) { b.draw_shaded_triangle(0, 0, 0x1F, 40, 0, 0x1F, 0, 40, 0x1F); }},
        {"textured triangle",
         [](const RendererBackend& b) { b.draw_textured_triangle(0, 0, 0, 0, 40, 0, 8, 0, 0, 40, 0, 8, 0, 0, 10 | 256); }},
        {"shaded textured triangle",
         [](const RendererBackend& b) {
             b.draw_shaded_textured_triangle(0, 0, 0, 0, 0x808080, 40, 0, 8, 0, 0x808080, 0, 40, 0, 8, 0x808080, 0, 0,
                                             10 | 256, 0);
         }},
        {"flat rect", [](const RendererBackend& b) { b.draw_flat_rect(0, 0, 20, 20, 0x1F); }},
        {"textured rect", [](const RendererBackend& b) { b.draw_textured_rect(0, 0, 20, 20, 0, 0, 0, 0, 10 | 256); }},
        {"scaled textured rect",
         [](const RendererBackend& b) { b.draw_textured_rect_scaled(0, 0, 20, 20, 0, 0, 8, 8, 0, 0, 10 | 256); }},
        {"flat line", [](const RendererBackend& b) { b.draw_flat_line(0, 5, 20, 5, 0x1F); }},
        {"shaded line", [](const RendererBackend& b) { b.draw_shaded_line(0, 5, 0x1F, 20, 5, 0x3E0); }},
        {"copy", [](const RendererBackend& b) { b.copy_rect(100, 0, 0, 0, 20, 20); }},
    };
    for (const auto& p : prims) {
        std::memset(vram, 0, sizeof(uint16_t) * VRAM_PIXELS);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                px(640 + x, y) = rgb15(1, 2, 3);  // 15-bit texture page 10
                px(100 + x, y) = rgb15(3, 2, 1);  // copy source
            }
        px(5, 5) = 0x8000 | rgb15(7, 7, 7);
        px(6, 5) = rgb15(7, 7, 7);
        sw.set_mask_bits(0, 1);
        p.draw(sw);
        EXPECT_EQ(px(5, 5), 0x8000 | rgb15(7, 7, 7)) << p.name;
        EXPECT_NE(px(6, 5), rgb15(7, 7, 7)) << p.name;
        sw.set_mask_bits(0, 0);
    }
}

TEST_F(SwTest, ForceMaskSetsBitOnUntexturedWrites) {
    sw.set_mask_bits(1, 0);
    sw.draw_flat_rect(0, 0, 2, 1, rgb15(1, 1, 1));
    sw.set_blend(1, 1);
    sw.draw_flat_line(0, 1, 1, 1, rgb15(1, 1, 1));
    EXPECT_EQ(px(0, 0), 0x8000 | rgb15(1, 1, 1));
    EXPECT_EQ(px(1, 1), 0x8000 | rgb15(1, 1, 1));
}

// Texel addressing: 4-, 8- and 15-bit pages, CLUT lookups, the texture window.
TEST_F(SwTest, TexelFetchThroughClutsAndWindow) {
    SwDrawState st{};
    st.vram = vram;
    // 4-bit page 2 (x 128): u = 5 reads bits 4-7 of the word at x 129.
    px(129, 7) = 0x0A30;  // nibbles 0, 3, A, 0
    for (int i = 0; i < 256; ++i) px(32 + i, 300) = uint16_t(0x100 + i);
    const SwTexture t4{32, 300, 2};
    EXPECT_EQ(sw_sample_texel(st, 5, 7, t4), 0x103);
    EXPECT_EQ(sw_sample_texel(st, 6, 7, t4), 0x10A);
    // 8-bit: u = 3 reads the high byte of the word at x 129.
    const SwTexture t8{32, 300, 2 | (1 << 7)};
    EXPECT_EQ(sw_sample_texel(st, 3, 7, t8), 0x100 + 0x0A);
    EXPECT_EQ(sw_sample_texel(st, 2, 7, t8), 0x100 + 0x30);
    // 15-bit (depth 2 and 3) with texpage bit 4 selecting rows from 256.
    px(128 + 9, 256 + 7) = 0x1234;
    EXPECT_EQ(sw_sample_texel(st, 9, 7, SwTexture{0, 0, 2 | 0x10 | (2 << 7)}), 0x1234);
    EXPECT_EQ(sw_sample_texel(st, 9, 7, SwTexture{0, 0, 2 | 0x10 | (3 << 7)}), 0x1234);
    // The CLUT wraps at the right edge of VRAM.
    px(1023, 1) = 0x5555;
    px(0, 1) = 0x6666;
    px(128, 0) = 0x0010;  // index 0 then 1
    EXPECT_EQ(sw_sample_texel(st, 0, 0, SwTexture{1023, 1, 2}), 0x5555);
    EXPECT_EQ(sw_sample_texel(st, 1, 0, SwTexture{1023, 1, 2}), 0x6666);
    // Texture window: mask x 1 (8 texels), offset x 1 maps u 0..7 to 8..15.
    st.tw_mask_x = 1;
    st.tw_off_x = 1;
    px(128 + 8 + 2, 0) = 0x0777;
    EXPECT_EQ(sw_sample_texel(st, 2, 0, SwTexture{0, 0, 2 | (2 << 7)}), 0x0777);
    EXPECT_EQ(sw_sample_texel(st, 10, 0, SwTexture{0, 0, 2 | (2 << 7)}), 0x0777);
}

TEST(SwBilinear, TransparentNeighboursCarryNoWeight) {
    static uint16_t mem[VRAM_PIXELS];
    SwDrawState st{};
    st.vram = mem;
    st.umax = st.vmax = 255;
    const SwTexture tex{0, 0, 0 | (2 << 7)};
    // Texel (0, 0) red with only transparent neighbours keeps its colour.
    mem[0] = rgb15(31, 0, 0);
    EXPECT_EQ(sw_sample_bilinear(st, 0.9f, 0.9f, tex), rgb15(31, 0, 0));
    // Half way to an opaque neighbour the channels average, bit 15 by weight.
    mem[1] = uint16_t(0x8000 | rgb15(1, 0, 0));
    EXPECT_EQ(sw_sample_bilinear(st, 1.0f, 0.5f, tex), 0x8000 | rgb15(16, 0, 0));
    // A transparent base texel makes the result transparent.
    EXPECT_EQ(sw_sample_bilinear(st, 2.5f, 0.5f, tex), 0);
    // At the texel centre only the base counts.
    EXPECT_EQ(sw_sample_bilinear(st, 1.5f, 0.5f, tex), 0x8000 | rgb15(1, 0, 0));
    // The limits keep the neighbour inside the drawn texture rectangle.
    mem[2] = rgb15(0, 0, 31);
    EXPECT_NE(sw_sample_bilinear(st, 1.9f, 0.5f, tex) & 0x7C00, 0);
    st.umax = 1;
    EXPECT_EQ(sw_sample_bilinear(st, 1.9f, 0.5f, tex), 0x8000 | rgb15(1, 0, 0));
    // ... unless a texture window is active.
    st.tw_mask_y = 1;
    EXPECT_NE(sw_sample_bilinear(st, 1.9f, 0.5f, tex) & 0x7C00, 0);
}

std::set<std::pair<int, int>> drawn(const uint16_t* vram) {
    std::set<std::pair<int, int>> s;
    for (int y = 0; y < VRAM_HEIGHT; ++y)
        for (int x = 0; x < VRAM_WIDTH; ++x)
            if (vram[y * VRAM_WIDTH + x]) s.insert({x, y});
    return s;
}

TEST(SwEdge, RoundsTowardsTheInclusiveLeftEdge) {
    EXPECT_EQ(sw_edge_x(0, 0, 10, 10, 5), 5);
    EXPECT_EQ(sw_edge_x(0, 0, 10, 3, 1), 4);   // 3.33 -> 4
    EXPECT_EQ(sw_edge_x(10, 0, 0, 3, 1), 7);   // 6.67 -> 7
    EXPECT_EQ(sw_edge_x(-5, 0, -5, 9, 4), -5);
}

// The edge rule as written: the slope worked out at every row.
int plain_edge_x(int x1, int y1, int x2, int y2, int y) {
    const int64_t dy = int64_t(y2) - y1;
    if (dy == 0) return x1;
    const int64_t r = x2 > x1 ? dy - 1 : (x2 < x1 ? -(dy - 1) : 0);
    const int64_t slope = ((int64_t(x2) - x1) * (int64_t(1) << 32) + r) / dy;
    return int((int64_t(x1) * (int64_t(1) << 32) + slope * (int64_t(y) - y1) + int64_t(0xFFFFF800)) >> 32);
}

// Triangles fill, row by row, the pixels between their edges by that rule,
// inside the draw area; shaded ones the same pixels as flat ones, each
// channel interpolated along the edges, then across the row, and clamped.
TEST_F(SwTest, TrianglesFillBetweenTheirEdgesInsideTheDrawArea) {
    struct Tri {
        int x[3], y[3];
        int area[4];  // draw area x1, y1, x2, y2
    };
    const Tri tris[] = {
        {{10, 200, 60}, {5, 40, 180}, {0, 0, 1023, 511}},
        {{300, 20, 160}, {100, 7, 250}, {0, 0, 1023, 511}},        // long edge on the left
        {{50, 51, 49}, {0, 300, 150}, {0, 0, 1023, 511}},          // thin, steep
        {{0, 1023, 500}, {0, 3, 1}, {0, 0, 1023, 511}},            // wide, flat
        {{-40, 90, 30}, {-20, 30, 140}, {0, 0, 1023, 511}},        // above and left of VRAM
        {{100, 400, 250}, {50, 60, 500}, {150, 80, 320, 300}},     // clipped on all four sides
        {{150, 320, 151}, {80, 80, 300}, {150, 80, 320, 300}},     // edges on the clip edges
        {{700, 1100, 900}, {400, 450, 700}, {0, 0, 1023, 511}},    // past the right and bottom
        {{20, 20, 80}, {10, 90, 50}, {0, 0, 1023, 511}},           // vertical left edge
    };
    for (const Tri& t : tris) {
        SCOPED_TRACE(::testing::Message() << t.x[0] << "," << t.y[0] << " " << t.x[1] << "," << t.y[1] << " "
                                          << t.x[2] << "," << t.y[2]);
        int x[3] = {t.x[0], t.x[1], t.x[2]}, y[3] = {t.y[0], t.y[1], t.y[2]};
        uint16_t c[3] = {0x001F, 0x03E0, 0x7C00};
        auto swap_v = [&](int a, int b) {
            std::swap(x[a], x[b]);
            std::swap(y[a], y[b]);
            std::swap(c[a], c[b]);
        };
        if (y[1] < y[0]) swap_v(0, 1);
        if (y[2] < y[0]) swap_v(0, 2);
        if (y[2] < y[1]) swap_v(1, 2);
        auto frac = [](int num, int den) { return float(num) / (den == 0 ? 1.0f : float(den)); };
        auto chan = [](uint16_t colour, int k) { return (colour >> (5 * k)) & 31; };
        std::set<std::pair<int, int>> expected;
        std::map<std::pair<int, int>, uint16_t> shades;
        for (int row = std::max({y[0], t.area[1], 0}); row <= std::min({y[2] - 1, t.area[3], 511}); ++row) {
            int xa = plain_edge_x(x[0], y[0], x[2], y[2], row);
            const bool upper = row < y[1];
            int xb = upper ? plain_edge_x(x[0], y[0], x[1], y[1], row) : plain_edge_x(x[1], y[1], x[2], y[2], row);
            const float ta = frac(row - y[0], y[2] - y[0]);
            const float tb = upper ? frac(row - y[0], y[1] - y[0]) : frac(row - y[1], y[2] - y[1]);
            const uint16_t b0 = upper ? c[0] : c[1], b1 = upper ? c[1] : c[2];
            int ea[3], eb[3];
            for (int k = 0; k < 3; ++k) {
                ea[k] = chan(c[0], k) + int(float(chan(c[2], k) - chan(c[0], k)) * ta);
                eb[k] = chan(b0, k) + int(float(chan(b1, k) - chan(b0, k)) * tb);
            }
            if (xa > xb) {
                std::swap(xa, xb);
                std::swap(ea, eb);
            }
            for (int col = std::max({xa, t.area[0], 0}); col < std::min({xb, t.area[2] + 1, 1024}); ++col) {
                expected.insert({col, row});
                uint16_t shade = 0;
                for (int k = 0; k < 3; ++k) {
                    const int v = ea[k] + int(float(eb[k] - ea[k]) * frac(col - xa, xb - xa));
                    shade |= uint16_t(std::clamp(v, 0, 31) << (5 * k));
                }
                shades[{col, row}] = shade;
            }
        }
        ASSERT_FALSE(expected.empty());
        for (int shaded = 0; shaded < 2; ++shaded) {
            std::memset(vram, 0, sizeof(uint16_t) * VRAM_PIXELS);
            sw.set_draw_area(t.area[0], t.area[1], t.area[2], t.area[3]);
            if (shaded)
                sw.draw_shaded_triangle(t.x[0], t.y[0], 0x001F, t.x[1], t.y[1], 0x03E0, t.x[2], t.y[2], 0x7C00);
            else
                sw.draw_flat_triangle(t.x[0], t.y[0], t.x[1], t.y[1], t.x[2], t.y[2], 0x7FFF);
            EXPECT_EQ(drawn(vram), expected) << (shaded ? "shaded" : "flat");
            if (!shaded) continue;
            for (const auto& [at, shade] : shades) ASSERT_EQ(px(at.first, at.second), shade) << at.first << "," << at.second;
        }
    }
}

TEST_F(SwTest, TriangleFromRow10To20FillsRows10To19Only) {
    sw.draw_flat_triangle(0, 10, 10, 10, 0, 20, 0x7FFF);
    std::set<std::pair<int, int>> expected;
    for (int y = 10; y < 20; ++y)
        for (int x = 0; x < 20 - y; ++x) expected.insert({x, y});
    EXPECT_EQ(drawn(vram), expected);
}

// Two triangles sharing a diagonal cover a rectangle exactly once: additive
// blending of value 1 would show 2 on a doubly drawn pixel.
TEST_F(SwTest, SharedEdgesAreDrawnExactlyOnce) {
    const int quads[][8] = {
        {10, 10, 30, 10, 10, 20, 30, 20},
        {100, 50, 137, 50, 100, 83, 137, 83},
    };
    for (const auto& q : quads) {
        std::memset(vram, 0, sizeof(uint16_t) * VRAM_PIXELS);
        sw.set_blend(1, 1);
        sw.draw_flat_triangle(q[0], q[1], q[2], q[3], q[4], q[5], 1);
        sw.draw_flat_triangle(q[2], q[3], q[6], q[7], q[4], q[5], 1);
        std::set<std::pair<int, int>> expected;
        for (int y = q[1]; y < q[7]; ++y)
            for (int x = q[0]; x < q[2]; ++x) {
                expected.insert({x, y});
                ASSERT_EQ(px(x, y), 1) << x << "," << y;
            }
        EXPECT_EQ(drawn(vram), expected);
    }
}

TEST_F(SwTest, DegenerateShapesDrawNothing) {
    sw.draw_flat_triangle(0, 10, 50, 10, 90, 10, 0x7FFF);          // one row
    sw.draw_flat_rect(5, 5, 0, 10, 0x7FFF);                        // width 0
    sw.draw_flat_rect(5, 5, 10, 0, 0x7FFF);                        // height 0
    px(640, 0) = 0x7FFF;
    sw.draw_textured_triangle(0, 0, 0, 0, 10, 10, 0, 0, 20, 20, 0, 0, 0, 0, 10 | 256);  // collinear
    sw.draw_textured_rect_scaled(5, 5, 0, 5, 0, 0, 1, 1, 0, 0, 10 | 256);
    px(640, 0) = 0;
    EXPECT_TRUE(drawn(vram).empty());
}

TEST_F(SwTest, DrawAreaClipsPrimitivesButNotFills) {
    sw.set_draw_area(10, 10, 19, 19);
    sw.draw_flat_rect(0, 0, 100, 100, 1);
    sw.draw_flat_triangle(0, 0, 100, 0, 0, 100, 2);
    sw.draw_flat_line(0, 15, 100, 15, 3);
    sw.fill_rect(200, 200, 16, 2, 4);  // raw fill ignores the draw area
    int inside = 0;
    for (auto [x, y] : drawn(vram)) {
        if (y >= 200) continue;
        EXPECT_TRUE(x >= 10 && x <= 19 && y >= 10 && y <= 19) << x << "," << y;
        ++inside;
    }
    EXPECT_EQ(inside, 100);
    EXPECT_EQ(px(215, 201), 4);
}

TEST_F(SwTest, LinesIncludeBothEndsAndShadeLinearly) {
    sw.draw_flat_line(3, 3, 0, 0, 9);
    for (int i = 0; i <= 3; ++i) EXPECT_EQ(px(i, i), 9);
    EXPECT_EQ(drawn(vram).size(), 4u);
    // Steep line: one pixel per row.
    std::memset(vram, 0, sizeof(uint16_t) * VRAM_PIXELS);
    sw.draw_flat_line(10, 10, 12, 17, 1);
    EXPECT_EQ(drawn(vram).size(), 8u);
    EXPECT_EQ(px(10, 10), 1);
    EXPECT_EQ(px(12, 17), 1);
    // Shading: channel = c0 + trunc(k (c1 - c0) / n), n = 4.
    std::memset(vram, 0, sizeof(uint16_t) * VRAM_PIXELS);
    sw.draw_shaded_line(0, 0, rgb15(0, 31, 0), 4, 0, rgb15(10, 0, 0));
    const uint16_t expected[] = {rgb15(0, 31, 0), rgb15(2, 24, 0), rgb15(5, 16, 0), rgb15(7, 8, 0), rgb15(10, 0, 0)};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(px(i, 0), expected[i]) << i;
    // Pixels off VRAM are skipped, the rest is drawn.
    std::memset(vram, 0, sizeof(uint16_t) * VRAM_PIXELS);
    sw.draw_flat_line(-2, 0, 2, 0, 1);
    EXPECT_EQ(drawn(vram).size(), 3u);
}

TEST_F(SwTest, ShadedTriangleInterpolatesAndTexturedSamplesPerPixel) {
    // Vertical gradient of red 0 -> 30 over rows 0..10 (bottom row excluded).
    sw.draw_shaded_triangle(0, 0, rgb15(0, 0, 0), 40, 0, rgb15(0, 0, 0), 0, 10, rgb15(30, 0, 0));
    for (int y = 1; y < 10; ++y) EXPECT_EQ(px(0, y), rgb15(3 * y, 0, 0)) << y;
    // A textured sprite-like triangle maps u, v one to one.
    std::memset(vram, 0, sizeof(uint16_t) * VRAM_PIXELS);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) px(640 + x, y) = rgb15(x & 31, y & 31, 1);
    sw.draw_textured_triangle(100, 100, 0, 0, 132, 100, 32, 0, 100, 132, 0, 32, 0, 0, 10 | 256);
    EXPECT_EQ(px(100, 100), rgb15(0, 0, 1));
    EXPECT_EQ(px(110, 105), rgb15(10, 5, 1));
    EXPECT_EQ(px(100, 131), rgb15(0, 31, 1));
}

TEST(SwUvLimits, RectanglesAndTriangles) {
    SwDrawState st{};
    sw_rect_uv_limits(st, 10, 20, 42, 4);
    EXPECT_EQ(st.umin, 10);
    EXPECT_EQ(st.umax, 41);  // increasing: last texel is one short of the end
    EXPECT_EQ(st.vmin, 5);   // decreasing: first texel is one past the end
    EXPECT_EQ(st.vmax, 20);
    sw_rect_uv_limits(st, 250, 0, 262, 0);  // crosses a 256 boundary
    EXPECT_EQ(st.umin, 0);
    EXPECT_EQ(st.umax, 255);
    // u grows with x only; v with y only.
    const SwVertex tri[3] = {{0, 0, 0, 0, 0, 1}, {16, 0, 16, 0, 0, 1}, {0, 16, 0, 16, 0, 1}};
    sw_triangle_uv_limits(st, tri);
    EXPECT_EQ(st.umin, 0);
    EXPECT_EQ(st.umax, 15);
    EXPECT_EQ(st.vmin, 0);
    EXPECT_EQ(st.vmax, 15);
    // Mirrored in x: u falls as x grows.
    const SwVertex mir[3] = {{0, 0, 16, 0, 0, 1}, {16, 0, 0, 0, 0, 1}, {0, 16, 16, 16, 0, 1}};
    sw_triangle_uv_limits(st, mir);
    EXPECT_EQ(st.umin, 1);
    EXPECT_EQ(st.umax, 16);
}

TEST_F(SwTest, PerspectiveWeightsBendTheTextureAndAreOneShot) {
    for (int x = 0; x < 64; ++x) px(640 + x, 0) = uint16_t(x + 1);
    auto draw = [&] { sw.draw_textured_triangle(0, 0, 0, 0, 64, 0, 64, 0, 0, 1, 0, 0, 0, 0, 10 | 256); };
    draw();
    EXPECT_EQ(px(32, 0), 33);  // linear: u = 32 half way
    sw.set_vertex_w(1, 1.0f, 0.25f, 1.0f);
    draw();
    // u = (u w) / w with w = 1 -> 0.25: at x 32 u = 8 / 0.625 = 12.8.
    EXPECT_EQ(px(32, 0), 13);
    draw();
    EXPECT_EQ(px(32, 0), 33);  // consumed by the previous draw
    sw.set_vertex_w(1, 1.0f, 0.0f, 1.0f);  // a zero weight is not valid
    draw();
    EXPECT_EQ(px(32, 0), 33);
}

}  // namespace
