// The float shadow mixer: its switch, the monitor's verdicts and the
// hand-over from the canonical mix once a window has matched.
#include "spu_fixture.h"

#include <cmath>
#include <cstdlib>

using namespace spu_test;

namespace {

class SpuShadow : public SpuTest {
protected:
    void SetUp() override {
        unsetenv("PSX_AUDIO_SHADOW");
        spu_set_shadow_enabled(true);
        SpuTest::SetUp();
    }
    void TearDown() override {
        unsetenv("PSX_AUDIO_SHADOW");
        spu_set_shadow_enabled(false);
        spu_shadow_reset();
        SpuTest::TearDown();
    }
    static SpuShadowStatus status() {
        SpuShadowStatus s{};
        spu_get_shadow_status(&s);
        return s;
    }
};

TEST_F(SpuShadow, EnvironmentWinsOverTheSetting) {
    struct Case {
        const char* env;
        bool setting;
        bool on;
    } cases[] = {
        {nullptr, true, true}, {nullptr, false, false}, {"yes", false, true}, {"Tru", false, true},
        {"1", false, true},    {"no", true, false},     {"0", true, false},   {"", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env ? c.env : "unset");
        if (c.env) setenv("PSX_AUDIO_SHADOW", c.env, 1);
        else unsetenv("PSX_AUDIO_SHADOW");
        spu_set_shadow_enabled(c.setting);
        EXPECT_EQ(spu_shadow_enabled(), c.on);
    }
}

TEST_F(SpuShadow, VerdictsActivateDegradeAndCalibrate) {
    // Inactive: one good window activates (required streak 1).
    spu_shadow_judge(0.4, 1.0);
    EXPECT_FALSE(status().active);
    spu_shadow_judge(0.9, 1.0);
    EXPECT_TRUE(status().active);
    // Active: a good window lowers the failure count; the third bad one in
    // a row degrades and doubles the required streak.
    spu_shadow_judge(0.6, 2.0);
    spu_shadow_judge(0.6, 0.5);
    EXPECT_EQ(status().failures, 2);
    spu_shadow_judge(0.9, 1.0);
    EXPECT_EQ(status().failures, 1);
    spu_shadow_judge(0.1, 1.0);
    EXPECT_TRUE(status().active);
    EXPECT_EQ(status().failures, 2);
    spu_shadow_judge(0.1, 1.0);
    EXPECT_FALSE(status().active);
    EXPECT_EQ(status().degradations, 1);
    EXPECT_EQ(status().required_streak, 2);
    // Now two good windows in a row are needed; a bad one resets the streak.
    spu_shadow_judge(0.9, 1.0);
    spu_shadow_judge(0.2, 1.0);
    spu_shadow_judge(0.9, 1.0);
    EXPECT_FALSE(status().active);
    spu_shadow_judge(0.9, 1.0);
    EXPECT_TRUE(status().active);

    // Calibration: three consistent off-level windows with good
    // correlation set the gain to 1 / their mean and give no other verdict.
    spu_shadow_reset();
    spu_shadow_judge(0.8, 2.0);
    spu_shadow_judge(0.8, 2.1);
    EXPECT_FALSE(status().calibrated);
    spu_shadow_judge(0.8, 1.9);
    EXPECT_TRUE(status().calibrated);
    EXPECT_NEAR(status().gain, 0.5f, 1e-6);
    EXPECT_FALSE(status().active);
    // Calibrated: an off-level window is judged like any other.
    spu_shadow_judge(0.8, 2.0);
    EXPECT_FALSE(status().active);
    EXPECT_EQ(status().streak, 0);
}

TEST_F(SpuShadow, InconsistentCalibrationRatiosLeaveTheGain) {
    for (double r : {2.0, 3.0, 4.0, 2.0, 3.0, 4.0}) spu_shadow_judge(0.8, r);
    EXPECT_FALSE(status().calibrated);
    EXPECT_FLOAT_EQ(status().gain, 1.0f);
    // Six attempts used: the same ratios now count as bad windows.
    spu_shadow_judge(0.8, 2.0);
    EXPECT_EQ(status().streak, 0);
    spu_shadow_judge(0.8, 1.0);
    EXPECT_TRUE(status().active);
}

TEST_F(SpuShadow, TakesOverAfterAMatchingWindowAndStaysClose) {
    ASSERT_TRUE(spu_shadow_enabled());
    const int tri[28] = {0, 1, 2, 3, 4, 5, 6, 7, 6, 5, 4, 3, 2, 1, 0, -1, -2, -3, -4, -5, -6, -7, -6, -5, -4, -3, -2, -1};
    put_block(0x1000, 0x01, 0x07, {});
    for (int i = 0; i < 28; ++i) spu_ram_data()[0x1002 + i / 2] |= uint8_t((tri[i] & 0xF) << ((i & 1) ? 4 : 0));
    setup_voice(0, 0x1000, 0x0C00, 0x00FF, 0x1FC0);
    w(0x00, 0x3000);
    w(0x02, 0x2000);
    w(0x180, 0x3FFF);
    w(0x182, 0x3FFF);
    w(0x1AA, 0x8000);
    key_on(0);
    std::vector<StereoSample> out(2048);
    for (int i = 0; i < 32; ++i) spu_mix(out.data(), 2048);  // one 65,536-frame window
    EXPECT_TRUE(status().active);
    EXPECT_GT(status().last_correlation, 0.9);
    EXPECT_NEAR(status().last_ratio, 1.0, 0.05);
    // The shadow's frames replace the canonical ones from here on: other
    // samples (cubic interpolation in float), the same level.
    std::vector<StereoSample> canon(2048);
    spu_set_shadow_enabled(false);
    const spu_detail::SpuState saved = state();
    spu_mix(canon.data(), 2048);
    state() = saved;
    spu_set_shadow_enabled(true);
    spu_mix(out.data(), 2048);
    int differing = 0, peak_shadow = 0, peak_canon = 0;
    for (int i = 0; i < 2048; ++i) {
        differing += out[i].left != canon[i].left;
        peak_shadow = std::max(peak_shadow, std::abs(int(out[i].left)));
        peak_canon = std::max(peak_canon, std::abs(int(canon[i].left)));
    }
    EXPECT_GT(differing, 0);
    EXPECT_GT(peak_canon, 8000);
    EXPECT_NEAR(peak_shadow, peak_canon, peak_canon / 20);
}

}  // namespace
