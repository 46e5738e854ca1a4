/*
 * Feeds flat one-colour frames to the two present filters and checks the first pixel after each
 * call. Both filters rewrite the caller's buffer in place and carry history from one call to the
 * next, so the order of the apply calls is part of each test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "host/present_filters.h"

namespace {
// The default n matches the 64 x 64 passed to apply; a frame of another size needs its own pixel
// count.
std::vector<uint32_t> frame(uint32_t colour, int n = 64 * 64) { return std::vector<uint32_t>(n, colour); }
}  // namespace

TEST(Smooth60, RepeatedFrameThenChangeShowsTheMidpoint) {
    Smooth60 s;
    // a2 is a separate copy, so the repeat has equal pixels at a different address.
    auto a = frame(0xFF000000u), a2 = a, b = frame(0xFF202020u);
    EXPECT_FALSE(s.apply(a.data(), 64, 64, true));   // first frame is remembered
    EXPECT_FALSE(s.apply(a2.data(), 64, 64, true));  // a repeat is shown unchanged
    EXPECT_EQ(a2[0], 0xFF000000u);
    EXPECT_TRUE(s.apply(b.data(), 64, 64, true));  // after the repeat: half way
    EXPECT_EQ(b[0], 0xFF101010u);
    // Without a repeat before it, a changed frame is shown as it is.
    auto c = frame(0xFF404040u);
    EXPECT_FALSE(s.apply(c.data(), 64, 64, true));
    EXPECT_EQ(c[0], 0xFF404040u);
}

TEST(Smooth60, SceneCutIsNotBlended) {
    Smooth60 s;
    auto a = frame(0xFF000000u), a2 = a, cut = frame(0xFFFFFFFFu);
    s.apply(a.data(), 64, 64, true);
    s.apply(a2.data(), 64, 64, true);
    // A repeat came before, as in the blended case, so only the size of the jump, 0x00 to 0xFF,
    // can prevent blending.
    EXPECT_FALSE(s.apply(cut.data(), 64, 64, true));
    EXPECT_EQ(cut[0], 0xFFFFFFFFu);
}

TEST(Smooth60, DisabledOrResizedForgetsTheHistory) {
    Smooth60 s;
    auto a = frame(0xFF000000u), a2 = a, b = frame(0xFF202020u);
    s.apply(a.data(), 64, 64, true);
    s.apply(a2.data(), 64, 64, true);
    // These frames would blend to 0xFF101010 if the last argument were true.
    EXPECT_FALSE(s.apply(b.data(), 64, 64, false));
    EXPECT_EQ(b[0], 0xFF202020u);
    auto small = frame(0xFF000000u, 32 * 32), small2 = small;
    s.apply(small.data(), 32, 32, true);
    s.apply(small2.data(), 32, 32, true);
    auto big = frame(0xFF202020u);
    EXPECT_FALSE(s.apply(big.data(), 64, 64, true));  // size changed: new history
}

TEST(FrameBlend, BlendsFramesOfTheSameSizeOnly) {
    FrameBlend f;
    auto a = frame(0xFF000000u), b = frame(0xFF404040u), c = frame(0xFF808080u, 32 * 32);
    f.apply(a.data(), uint32_t(a.size()));
    EXPECT_EQ(a[0], 0xFF000000u);
    f.apply(b.data(), uint32_t(b.size()));
    EXPECT_EQ(b[0], 0xFF202020u);
    f.apply(c.data(), uint32_t(c.size()));  // another size: stored unblended
    EXPECT_EQ(c[0], 0xFF808080u);
    std::vector<uint32_t> huge(FrameBlend::kMaxPixels + 1, 0xFF123456u);
    f.apply(huge.data(), uint32_t(huge.size()));
    EXPECT_EQ(huge[0], 0xFF123456u);
    // Halving drops each colour's low bit: 0x7F + 0x7F = 0xFE, while alpha stays 0xFF.
    EXPECT_EQ(blend_half(0xFFFFFFFFu, 0xFFFFFFFFu), 0xFFFEFEFEu);
}
