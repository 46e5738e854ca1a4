// The OpenGL backend against the software backend: the same GP0 words drawn
// by both, compared on the VRAM each presents to the CPU.
#include "gl_fixture.h"

#include <functional>

namespace {

uint32_t yx(int x, int y) { return uint32_t(y) << 16 | uint32_t(x & 0xFFFF); }
uint16_t rgb15(int r, int g, int b, int mask = 0) { return uint16_t(r | g << 5 | b << 10 | (mask ? 0x8000 : 0)); }

// CPU-to-VRAM transfer of w x h pixels from pixel(col, row).
std::vector<uint32_t> upload(int x, int y, int w, int h, const std::function<uint16_t(int, int)>& pixel) {
    std::vector<uint32_t> out{0xA0000000u, yx(x, y), uint32_t(h) << 16 | uint32_t(w)};
    std::vector<uint16_t> px;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) px.push_back(pixel(c, r));
    if (px.size() & 1) px.push_back(0);
    for (size_t i = 0; i < px.size(); i += 2) out.push_back(px[i] | uint32_t(px[i + 1]) << 16);
    return out;
}

uint16_t pattern(int c, int r) { return rgb15((c * 3 + r) & 31, (c + r * 5) & 31, (c ^ r) & 31, (c + r) % 7 == 0); }

void append(std::vector<uint32_t>& to, const std::vector<uint32_t>& words) { to.insert(to.end(), words.begin(), words.end()); }

// A 16 x 16 4-bit texture at (640, 0) with its CLUT at (0, 480): index 0 is
// transparent, indices 8..15 have the semi-transparency bit, index 1 is
// black with that bit (drawn, never transparent).
std::vector<uint32_t> texture_setup() {
    std::vector<uint32_t> w = upload(0, 480, 16, 1, [](int i, int) {
        if (i == 0) return uint16_t(0);
        if (i == 1) return uint16_t(0x8000);
        return rgb15(i * 2 - 1, 31 - i * 2, (i * 5) & 31, i >= 8);
    });
    append(w, upload(640, 0, 4, 16, [](int c, int r) {
        uint16_t v = 0;
        for (int n = 0; n < 4; ++n) v |= uint16_t(((c * 4 + n + r) & 15) << (n * 4));
        return v;
    }));
    // A 15-bit texture at (768, 256).
    append(w, upload(768, 256, 16, 16, [](int c, int r) { return uint16_t(pattern(c, r) | 1); }));
    return w;
}

constexpr uint32_t kTpage4 = 10;                           // (640, 0), 4-bit
constexpr uint32_t kTpage15 = 12 | 1 << 4 | 2 << 7;         // (768, 256), 15-bit
constexpr uint32_t kClut = (480u << 6 | 0u) << 16;          // CLUT field at (0, 480)

struct Case {
    const char* name;
    std::vector<uint32_t> words;
    int tolerance;  // per 5-bit channel, above scale 1
    gltest::Cover cover = gltest::Cover::exact;
    bool native_exact = true;  // at scale 1 the same to the bit
    bool native_only = false;  // compared at scale 1 only
};

std::vector<Case> cases() {
    std::vector<Case> out;
    {
        Case c{"fills, one wrapping both edges", {}, 0};
        c.words = {0x020000F8u, yx(32, 16), 32u << 16 | 64u, 0x02F81008u, yx(992, 500), 32u << 16 | 64u};
        out.push_back(c);
    }
    {
        Case c{"uploads of odd sizes, mask bits included", upload(100, 100, 37, 9, pattern), 0};
        append(c.words, upload(1010, 508, 30, 8, pattern));  // wraps both edges
        out.push_back(c);
    }
    {
        Case c{"copies, overlapping and not", upload(100, 100, 37, 9, pattern), 0};
        append(c.words, {0x80000000u, yx(100, 100), yx(300, 200), 9u << 16 | 37u});
        append(c.words, {0x80000000u, yx(100, 100), yx(104, 102), 9u << 16 | 37u});
        out.push_back(c);
    }
    {
        Case c{"copies across the VRAM edges", upload(1000, 500, 24, 12, pattern), 0};
        append(c.words, {0x80000000u, yx(1000, 500), yx(10, 10), 20u << 16 | 40u});
        append(c.words, {0x80000000u, yx(0, 0), yx(1010, 505), 10u << 16 | 30u});
        out.push_back(c);
    }
    {
        Case c{"flat rectangles inside a drawing area with an offset", {}, 0};
        c.words = {0xE3000000u | 20u << 10 | 10u, 0xE4000000u | 200u << 10 | 300u, 0xE5000000u | 5u << 11 | 7u,
                   0x60102030u, yx(0, 0), 50u << 16 | 60u, 0x60F0F0F0u, yx(250, 150), 100u << 16 | 100u,
                   0x60808080u, yx(100, 100), 1u << 16 | 1u};
        out.push_back(c);
    }
    {
        Case c{"textured sprites: 4-bit CLUT and 15-bit, raw and modulated", texture_setup(), 0};
        append(c.words, {0xE1000000u | kTpage4, 0x65000000u, yx(200, 50), kClut | 0u, 16u << 16 | 16u});
        append(c.words, {0x64808080u, yx(240, 50), kClut | 0u, 16u << 16 | 16u});
        append(c.words, {0x65000000u, yx(280, 50), kClut | 4u << 8 | 2u, 12u << 16 | 10u});  // offset u, v
        append(c.words, {0xE1000000u | kTpage15, 0x65000000u, yx(320, 50), 0u, 16u << 16 | 16u});
        // A textured triangle, affine, flat-modulated with the neutral colour.
        append(c.words, {0xE1000000u | kTpage4, 0x25808080u, yx(400, 60), kClut | 0u, yx(416, 60),
                         kTpage4 << 16 | 0x000Fu, yx(400, 76), 0x0F00u});
        out.push_back(c);
    }
    {
        Case c{"mask bit: set, then checked by every drawing but the fill", texture_setup(), 0};
        append(c.words, {0xE6000001u, 0x60FF0000u, yx(50, 50), 40u << 16 | 40u});                  // set mask
        append(c.words, {0xE6000002u, 0x6000FF00u, yx(70, 70), 40u << 16 | 40u});                 // checked
        append(c.words, {0xE1000000u | kTpage4, 0x65000000u, yx(60, 60), kClut, 16u << 16 | 16u});  // checked
        append(c.words, {0x80000000u, yx(200, 50), yx(80, 40), 30u << 16 | 30u});                  // checked
        append(c.words, {0xE6000003u, 0x600000FFu, yx(45, 85), 20u << 16 | 20u});                  // both
        append(c.words, {0xE6000000u, 0x02FFFFFFu, yx(48, 48), 8u << 16 | 16u});                  // fill wins
        append(c.words, {0x60808080u, yx(52, 49), 4u << 16 | 4u});
        out.push_back(c);
    }
    {
        // Drawing still queued when the mask test is switched on keeps the
        // test it was given: it covers the masked pixels below it.
        Case c{"queued drawing keeps the mask test of its time", upload(100, 300, 32, 8, pattern), 0};
        append(c.words, {0x2000FF00u, yx(96, 296), yx(140, 296), yx(96, 320), 0xE6000002u, 0x60FF0000u,
                         yx(200, 300), 4u << 16 | 4u});
        out.push_back(c);
    }
    {
        Case c{"flat triangles with steep, shallow and sliver edges, semi-transparent too", {}, 1,
               gltest::Cover::edges};
        c.words = {0x20F0A050u, yx(500, 300), yx(503, 470), yx(620, 301),     // steep and shallow
                   0x2040F0A0u, yx(640, 300), yx(900, 302), yx(641, 303),     // sliver
                   0x22808080u, yx(520, 320), yx(700, 420), yx(510, 460)};    // semi-transparent over both
        out.push_back(c);
    }
    {
        // Above scale 1 texels are picked on the finer grid, which is the
        // point of it: those pictures are not the native one scaled up.
        Case c{"textured triangles with steep and shallow edges, gouraud-modulated too", texture_setup(), 1,
               gltest::Cover::exact, true, true};
        append(c.words, {0xE1000000u | kTpage15, 0x25808080u, yx(500, 300), 0x0000u, yx(503, 470),
                         kTpage15 << 16 | 0x0F00u, yx(620, 301), 0x000Fu});
        append(c.words, {0x34F08040u, yx(640, 300), kClut | 0x0000u, 0x0040F080u, yx(900, 352),
                         kTpage4 << 16 | 0x000Fu, 0x00808080u, yx(641, 400), 0x0F0Fu});
        out.push_back(c);
    }
    {
        // Above scale 1 the triangles are drawn on the finer grid: edges may
        // fall a pixel apart and colours a step apart from the native ones.
        Case c{"gouraud triangle and quad", {}, 1, gltest::Cover::edges};
        c.words = {0x300000FFu, yx(10, 300), 0x0000FF00u, yx(200, 320), 0x00FF0000u, yx(60, 460),
                   0x38102030u, yx(300, 300), 0x00F08010u, yx(420, 290), 0x0000F0F0u, yx(310, 420),
                   0x00808080u, yx(430, 430)};
        out.push_back(c);
    }
    {
        Case c{"semi-transparency: the four modes, untextured and textured", texture_setup(), 1};
        append(c.words, {0x02406080u, yx(0, 200), 64u << 16 | 512u});
        for (uint32_t mode = 0; mode < 4; ++mode) {
            const int x = 10 + int(mode) * 100;
            append(c.words, {0xE1000000u | kTpage4 | mode << 5, 0x62F08040u, yx(x, 205), 20u << 16 | 30u});
            append(c.words, {0x67000000u, yx(x + 40, 205), kClut, 16u << 16 | 16u});
            append(c.words, {0x66606060u, yx(x + 40, 225), kClut, 16u << 16 | 16u});
        }
        out.push_back(c);
    }
    {
        // Textured and untextured primitives go to different batches; the
        // picture depends on them being drawn in command order.
        Case c{"interleaved textured and untextured drawing keeps command order", texture_setup(), 0};
        append(c.words, {0xE1000000u | kTpage4, 0x65000000u, yx(500, 100), kClut, 16u << 16 | 16u});
        append(c.words, {0x6000FF00u, yx(505, 105), 16u << 16 | 16u});
        append(c.words, {0x65000000u, yx(510, 110), kClut, 16u << 16 | 16u});
        append(c.words, {0x2000FFFFu, yx(500, 100), yx(530, 100), yx(500, 130)});
        append(c.words, {0x65000000u, yx(512, 96), kClut, 16u << 16 | 16u});
        // A copy reads what the batches drew before it.
        append(c.words, {0x80000000u, yx(500, 96), yx(600, 96), 40u << 16 | 40u});
        out.push_back(c);
    }
    {
        Case c{"texture window and a textured triangle mirrored in U", texture_setup(), 0};
        // Window: mask 8 texels, offset 8 on both axes.
        append(c.words, {0xE2000000u | 1u << 15 | 1u << 10 | 1u << 5 | 1u, 0xE1000000u | kTpage4, 0x65000000u,
                         yx(600, 300), kClut, 32u << 16 | 32u, 0xE2000000u});
        append(c.words, {0x25808080u, yx(600, 360), kClut | 0x000Fu, yx(616, 360), kTpage4 << 16 | 0x0000u,
                         yx(600, 376), 0x0F0Fu});
        out.push_back(c);
    }
    {
        // GL steps lines at slightly different points.
        Case c{"lines, flat and shaded", {}, 1, gltest::Cover::shifted, false};
        c.words = {0x40FFFFFFu, yx(20, 470), yx(300, 500), 0x50FF0000u, yx(320, 470), 0x000000FFu, yx(330, 505)};
        out.push_back(c);
    }
    return out;
}

class GlCompare : public GlTest, public ::testing::WithParamInterface<int> {};

TEST_P(GlCompare, SameWordsGiveTheSoftwarePicture) {
    const int scale = GetParam();
    for (const Case& c : cases()) {
        if (c.native_only && scale != 1) continue;
        SCOPED_TRACE(c.name);
        const std::vector<uint16_t> want = run_software(c.words);
        GL_OR_SKIP(scale);
        gp0(c.words);
        const std::vector<uint16_t> got = vram();
        int count = 0;
        const bool exact = scale == 1 && c.native_exact;
        const std::string where = gltest::compare(want, got, exact ? 0 : c.tolerance,
                                                  exact ? gltest::Cover::exact : c.cover, &count);
        EXPECT_EQ(count, 0) << "scale " << scale << ":" << where;
    }
}

INSTANTIATE_TEST_SUITE_P(Scales, GlCompare, ::testing::Values(1, 2, 3, 4));

}  // namespace
