// Small scenes drawn at internal scales 1 to 4. Native VRAM must not depend on
// the scale; the scaled copy is pinned by checksum after spot checks.
#include "host/services/hash.h"
#include "sw_fixture.h"

#include <vector>

namespace {

constexpr uint16_t kBackground = 0x0C63;  // rgb15(3, 3, 3)
constexpr uint16_t kFlat = 0x001F;       // red
constexpr int kTex4 = (512 / 64) | (0 << 7);
constexpr int kTex8 = (576 / 64) | (1 << 7);

class SwSceneTest : public SwTest {
protected:
    void textures() {
        // 4-bit checkerboard-ish page at x 512 with a 16-entry CLUT at (0, 480).
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 16; ++x) px(512 + x, y) = uint16_t(((x + y) & 1) ? 0x1230 : 0x0F0E);
        for (int i = 0; i < 16; ++i) px(i, 480) = i == 0 ? 0 : uint16_t(0x0421 * i | (i == 15 ? 0x8000 : 0));
        // 8-bit page at x 576 with a 256-entry CLUT at (0, 490).
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 32; ++x) px(576 + x, y) = uint16_t((x * 2 + y) | (x * 2 + y + 1) << 8);
        for (int i = 0; i < 256; ++i) px(i, 490) = uint16_t(i * 97 + 1);
    }

    void scene() {
        sw.fill_rect(0, 0, 128, 128, kBackground);
        sw.draw_flat_triangle(4, 4, 60, 10, 10, 60, kFlat);
        sw.draw_shaded_triangle(64, 4, rgb15(31, 0, 0), 124, 30, rgb15(0, 31, 0), 70, 60, rgb15(0, 0, 31));
        sw.set_modulation(128, 64, 255, 0);
        sw.draw_textured_triangle(4, 64, 0, 0, 60, 70, 40, 0, 20, 124, 10, 50, 0, 480, kTex4);
        sw.draw_shaded_textured_triangle(64, 64, 0, 0, 0xFF8040, 124, 64, 60, 0, 0x40FF80, 64, 124, 0, 60, 0x8040FF,
                                         0, 490, kTex8, 0);
        sw.set_modulation(128, 128, 128, 0);
        sw.set_blend(1, 0);
        sw.draw_flat_rect(40, 40, 48, 48, rgb15(31, 31, 31));
        sw.set_blend(0, 0);
        sw.draw_textured_rect(90, 90, 16, 16, 0, 0, 0, 480, kTex4);
        sw.draw_shaded_line(0, 127, rgb15(31, 0, 0), 127, 100, rgb15(0, 0, 31));
        sw.set_texture_filter(1);
        sw.draw_textured_rect_scaled(100, 4, 24, 24, 0, 0, 12, 12, 0, 480, kTex4);
        sw.set_texture_filter(0);
    }

    uint32_t native_crc() {
        std::vector<uint16_t> v(128 * 128);
        sw.download_rect(0, 0, 128, 128, v.data());
        return hash_crc32(v.data(), v.size() * 2);
    }

    std::vector<uint32_t> copy_pixels(int s) {
        std::vector<uint32_t> out(size_t(128 * s) * (128 * s));
        EXPECT_EQ(sw.read_rect_rgb_scaled(out.data(), 128 * s * 4, 0, 0, 128, 128), 128 * s * 128 * s);
        return out;
    }
};

TEST_F(SwSceneTest, NativeIsScaleIndependentAndCopiesArePinned) {
    const uint32_t pinned_copy[5] = {0, 0xa3b0f61f, 0x1227fe26, 0x6824f007, 0x1ffc8022};
    uint32_t native[5] = {};
    for (int s = 1; s <= 4; ++s) {
        reset(s);
        ASSERT_EQ(sw.get_internal_scale(), s);
        textures();
        // Textures reach the copy only through a full upload.
        std::vector<uint16_t> all(VRAM_PIXELS);
        sw.download_rect(0, 0, 1024, 512, all.data());
        sw.upload_rect(0, 0, 1024, 512, all.data());
        scene();
        native[s] = native_crc();
        const auto copy = copy_pixels(s);
        const int w = 128 * s;
        auto at = [&](int x, int y) { return copy[size_t(y) * w + x]; };
        // Spot checks by hand, in native coordinates scaled up.
        EXPECT_EQ(at(20 * s, 20 * s), 0xFFFF0000u) << s;                      // inside the flat triangle
        EXPECT_EQ(at(2 * s, 2 * s), 0xFF181818u) << s;                        // background 3 -> 0x18
        // Mode 0 over the background: (3 + 31) >> 1 = 17 -> 0x8C.
        EXPECT_EQ(at(45 * s + s - 1, 45 * s), 0xFF8C8C8Cu) << s;
        // 4-bit sprite: u 0 is nibble 0xE of 0x0F0E -> CLUT 14 = rgb15(14, 14, 14);
        // u 2 is nibble 0xF -> CLUT 15, whose mask bit does not blend here.
        EXPECT_EQ(at(90 * s, 90 * s + s - 1), 0xFF737373u) << s;
        EXPECT_EQ(at(92 * s + s - 1, 90 * s), 0xFF7B7B7Bu) << s;
        if (s == 1) {
            // At scale 1 the copy is native VRAM itself.
            std::vector<uint16_t> v(128 * 128);
            sw.download_rect(0, 0, 128, 128, v.data());
            for (int i = 0; i < 128 * 128; ++i) ASSERT_EQ(copy[i], vram_pixel_to_rgb(v[i])) << i;
        }
        const uint32_t crc = hash_crc32(copy.data(), copy.size() * 4);
        if (pinned_copy[s]) EXPECT_EQ(crc, pinned_copy[s]) << "scale " << s;
        else ADD_FAILURE() << "scale " << s << " copy crc 0x" << std::hex << crc << " native 0x" << native[s];
    }
    for (int s = 2; s <= 4; ++s) EXPECT_EQ(native[s], native[1]) << "scale " << s;
    EXPECT_EQ(native[1], 0x798f7c8bu) << std::hex << native[1];
}

}  // namespace
