// Audio output: the bridge's set-up, fill and rate control, the pump's
// cycle arithmetic on a fake guest clock, gain, the output-path switch and
// the device paths on SDL's dummy driver.
#include "host/audio.h"

#include <gtest/gtest.h>

#include <SDL.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/irq.h"

namespace {

struct Bridge {
    std::unique_ptr<AudioBridge> b = std::make_unique<AudioBridge>();
    ~Bridge() { audio_bridge_free(b.get()); }
    AudioBridge* operator->() { return b.get(); }
    AudioBridge* get() { return b.get(); }
};

AudioBridgeConfig config_44k() {
    AudioBridgeConfig c{};
    audio_bridge_defaults(&c);
    c.input_rate = c.output_rate = 44100.0;
    return c;
}

void push_constant(AudioBridge* b, int count, int16_t value) {
    std::vector<StereoSample> f(size_t(count), StereoSample{value, int16_t(-value)});
    audio_bridge_push(b, f.data(), count);
}

TEST(AudioBridge, InitChecksItsArgumentsInOrder) {
    struct Case {
        const char* name;
        void (*change)(AudioBridgeConfig&);
        int result;
    } cases[] = {
        {"defaults", [](AudioBridgeConfig&) {}, 0},
        {"mono", [](AudioBridgeConfig& c) { c.channels = 1; }, 0},
        {"three channels", [](AudioBridgeConfig& c) { c.channels = 3; }, 2},
        {"channels before taps", [](AudioBridgeConfig& c) { c.channels = 0, c.taps = 31; }, 2},
        {"odd taps", [](AudioBridgeConfig& c) { c.taps = 31; }, 3},
        {"too few taps", [](AudioBridgeConfig& c) { c.taps = 2; }, 3},
        {"taps before phases", [](AudioBridgeConfig& c) { c.taps = 3, c.phases = 8; }, 3},
        {"too few phases", [](AudioBridgeConfig& c) { c.phases = 8; }, 4},
        {"phases before rates", [](AudioBridgeConfig& c) { c.phases = 15, c.input_rate = 0; }, 4},
        {"zero input rate", [](AudioBridgeConfig& c) { c.input_rate = 0; }, 5},
        {"negative output rate", [](AudioBridgeConfig& c) { c.output_rate = -48000; }, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioBridgeConfig cfg = config_44k();
        c.change(cfg);
        Bridge b;
        EXPECT_EQ(audio_bridge_init(b.get(), &cfg), c.result);
    }
    AudioBridgeConfig cfg = config_44k();
    Bridge b;
    EXPECT_EQ(audio_bridge_init(nullptr, &cfg), 1);
    EXPECT_EQ(audio_bridge_init(b.get(), nullptr), 1);
    ASSERT_EQ(audio_bridge_init(b.get(), &cfg), 0);
    EXPECT_EQ(b->ring_frames, 12382);
    EXPECT_DOUBLE_EQ(b->step, 1.0);
    EXPECT_DOUBLE_EQ(b->read_pos, 15.0);
}

TEST(AudioBridge, PlaysSilenceUntilTheTargetFillThenFadesIn) {
    AudioBridgeConfig cfg = config_44k();
    Bridge b;
    ASSERT_EQ(audio_bridge_init(b.get(), &cfg), 0);
    // 180 ms at 44.1 kHz is 7,938 frames beyond the read position.
    push_constant(b.get(), 7938 + 15 - 1, 10000);
    std::vector<int16_t> out(2 * 200);
    audio_bridge_pull(b.get(), out.data(), 200);
    EXPECT_EQ(b->started, 0);
    for (int16_t s : out) ASSERT_EQ(s, 0);
    EXPECT_EQ(b->underruns.load(), 0u);

    push_constant(b.get(), 1, 10000);
    audio_bridge_pull(b.get(), out.data(), 200);
    EXPECT_EQ(b->started, 1);
    // A 3 ms ramp (132 frames) from silence to the full level; the
    // filter keeps a constant signal constant.
    EXPECT_GT(out[0], 0);
    EXPECT_LT(out[0], 200);
    EXPECT_LT(out[2 * 60], 6000);
    EXPECT_NEAR(out[2 * 150], 10000, 3);
    EXPECT_NEAR(out[2 * 150 + 1], -10000, 3);
}

TEST(AudioBridge, StarvedBridgeCountsUnderrunsAndFadesTheHeldFrame) {
    AudioBridgeConfig cfg = config_44k();
    Bridge b;
    ASSERT_EQ(audio_bridge_init(b.get(), &cfg), 0);
    push_constant(b.get(), 8000, 10000);
    std::vector<int16_t> out(2 * 8200);
    audio_bridge_pull(b.get(), out.data(), 8200);
    EXPECT_GT(b->underruns.load(), 0u);
    // The held frame fades to silence over 3 ms instead of stopping dead.
    EXPECT_NEAR(out[2 * 7900], 10000, 3);
    EXPECT_EQ(out[2 * 8199], 0);
    int fading = 0;
    for (int i = 7900; i < 8200; ++i) fading += out[2 * i] > 100 && out[2 * i] < 9000;
    EXPECT_GT(fading, 100);
    EXPECT_LT(fading, 140);
}

TEST(AudioBridge, PushIntoAFullRingDropsTheOldestFrames) {
    AudioBridgeConfig cfg = config_44k();
    Bridge b;
    ASSERT_EQ(audio_bridge_init(b.get(), &cfg), 0);
    const int n = int(b->ring_frames) + 100;
    push_constant(b.get(), n, 1);
    const uint64_t expected = uint64_t(n) - uint64_t(b->ring_frames - 1) - uint64_t(b->half_taps - 1);
    EXPECT_EQ(b->overflow_drops.load(), expected);
    EXPECT_DOUBLE_EQ(b->read_pos, double(b->half_taps - 1 + int(expected)));
    EXPECT_EQ(b->frames_pushed, uint64_t(n));
}

// Pulls 10 ms at a time for `seconds`, topping the ring up so its fill
// stays at `fill_ms`; returns the largest change of the correction per pull.
double run_at_fill(AudioBridge* b, double fill_ms, double seconds) {
    const double target_frames = fill_ms * 44.1;
    std::vector<int16_t> out(2 * 441);
    double last = b->correction, largest = 0;
    for (int i = 0; i < int(seconds * 100); ++i) {
        const double have = double(b->written) - b->read_pos;
        if (have < target_frames) push_constant(b, int(std::lround(target_frames - have)), 100);
        audio_bridge_pull(b, out.data(), 441);
        largest = std::max(largest, std::fabs(b->correction - last));
        last = b->correction;
        EXPECT_LE(std::fabs(b->correction), 0.005 + 1e-12);
    }
    return largest;
}

TEST(AudioBridge, RateControllerSettlesAndStaysWithinItsLimits) {
    AudioBridgeConfig cfg = config_44k();
    {
        Bridge b;
        ASSERT_EQ(audio_bridge_init(b.get(), &cfg), 0);
        run_at_fill(b.get(), 180.0, 1.0);
        EXPECT_NEAR(b->correction, 0.0, 1e-9);
        EXPECT_DOUBLE_EQ(b->step, 1.0);
    }
    {
        // 10% above target settles at 0.1 x 0.02, slewing at most 0.0075/s.
        Bridge b;
        ASSERT_EQ(audio_bridge_init(b.get(), &cfg), 0);
        const double largest = run_at_fill(b.get(), 198.0, 3.0);
        EXPECT_NEAR(b->correction, 0.002, 1e-4);
        EXPECT_NEAR(b->reported_correction.load(), b->correction, 1e-12);
        EXPECT_LE(largest, 0.0075 * 0.010 + 1e-12);
        EXPECT_NEAR(b->step, 1.002, 1e-4);
        EXPECT_NEAR(b->fill_ms.load(), 198.0, 0.1);
    }
    {
        Bridge b;
        ASSERT_EQ(audio_bridge_init(b.get(), &cfg), 0);
        run_at_fill(b.get(), 275.0, 2.0);
        EXPECT_NEAR(b->correction, 0.005, 1e-9);
    }
}

// ---- pump ------------------------------------------------------------------

uint64_t g_fake_now = 0;

class AudioPump : public ::testing::Test {
protected:
    void SetUp() override {
        spu_reset();
        spu_reset_audio_taps();
        audio_pump_reset();
        g_fake_now = 1000;
        audio_set_cycle_source([] { return g_fake_now; });
    }
    void TearDown() override {
        audio_set_cycle_source(nullptr);
        audio_pump_reset();
    }
    static uint64_t mixed() {
        SpuMixStats s{};
        spu_get_debug_status(&s);
        return s.frames_mixed;
    }
    // Advances the fake clock, runs the pump, returns the frames it mixed.
    static uint64_t pump_after(uint64_t cycles, uint8_t discard = 0) {
        g_fake_now += cycles;
        const uint64_t before = mixed();
        audio_pump(discard);
        return mixed() - before;
    }
};

// Frames fall on multiples of 768 guest cycles counted from the clock's
// reset (the fixture starts the clock at 1,000): a pump mixes the frames
// whose boundaries it crossed.
TEST_F(AudioPump, CyclesBecomeFramesOnSampleBoundaries) {
    struct Step {
        uint64_t cycles;
        uint64_t frames;
    } steps[] = {
        {0, 0},                     // the first run only takes the stamp (1,000)
        {0, 0},                     // same cycle: nothing
        {535, 0},                   // 1,535: short of 1,536
        {1, 1},                     // 1,536 = 2 x 768
        {768 * 3 + 5, 3},           // 3,845
        {763, 1},                   // 4,608 = 6 x 768
        {768 * 5000 + 700, 2048},   // cut to one buffer; the rest is dropped
        {67, 0},                    // the boundaries stay where they were
        {1, 1},                     // 3,845,376 = 5,007 x 768
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.cycles);
        EXPECT_EQ(pump_after(s.cycles), s.frames);
    }
    SpuAudioStats st{};
    spu_get_audio_stats(&st);
    EXPECT_EQ(st.renders, 5u);  // event 2 for each run that mixed
}

TEST_F(AudioPump, ResyncSkipsTheTimeSinceTheLastRun) {
    audio_pump(0);
    pump_after(500);
    audio_resync_pending = 1;
    EXPECT_EQ(pump_after(768 * 100), 0u);  // to 78,300
    EXPECT_EQ(audio_resync_pending, 0);
    EXPECT_EQ(pump_after(35), 0u);
    EXPECT_EQ(pump_after(1), 1u);  // 78,336 = 102 x 768
}

// A state stored at some clock and loaded again mixes the frames the run
// that stored it mixed: the pump is brought up to the clock before the
// save, and takes up the loaded clock after the load.
TEST_F(AudioPump, StateLoadResumesOnTheSameBoundaries) {
    audio_pump(0);
    EXPECT_EQ(pump_after(700), 1u);  // 1,700: past 1,536
    g_fake_now += 300;               // 2,000: the state is stored here
    audio_before_state_save();
    std::vector<uint64_t> saved_run;
    for (uint64_t step : {100u, 400u, 768u}) saved_run.push_back(pump_after(step));
    g_fake_now = 2000;  // the load puts the clock back
    audio_after_state_load();
    std::vector<uint64_t> loaded_run;
    for (uint64_t step : {100u, 400u, 768u}) loaded_run.push_back(pump_after(step));
    EXPECT_EQ(saved_run, loaded_run);
    EXPECT_EQ(saved_run, (std::vector<uint64_t>{0, 1, 1}));  // 2,100; 2,500; 3,268
}

TEST_F(AudioPump, DiscardMixesAndCountsTheFrames) {
    audio_pump(0);
    EXPECT_EQ(pump_after(768 * 10, 1), 10u);
    EXPECT_EQ(audio_discarded_frames(), 10u);
    // The turbo sink makes the vertical-blank step discard, then arms the
    // fade-in when it ends.
    audio_set_turbo_sink(true);
    EXPECT_EQ(audio_mode, 2);
    g_fake_now += 768 * 4;
    audio_vblank_step();
    EXPECT_EQ(audio_discarded_frames(), 14u);
    audio_set_turbo_sink(false);
    EXPECT_EQ(audio_mode, 0);
    EXPECT_EQ(audio_fade_in_frames, kAudioFadeFrames);
    EXPECT_EQ(audio_underrun_rebase, 1);
    SpuAudioStats st{};
    spu_get_audio_stats(&st);
    EXPECT_EQ(st.mutes, 1u);
    EXPECT_EQ(st.unmutes, 1u);
}

TEST(AudioGain, RampAndConstantVolumeTruncateTowardZero) {
    StereoSample f[4] = {{1000, -3}, {1000, -3}, {32767, -32768}, {1000, 1000}};
    audio_gain_ramp(f, 3, 0.5f, 0.5f);
    EXPECT_EQ(f[0].left, 500);
    EXPECT_EQ(f[0].right, -1);
    EXPECT_EQ(f[2].left, 16383);
    EXPECT_EQ(f[2].right, -16384);
    EXPECT_EQ(f[3].left, 1000);  // beyond count: untouched
    StereoSample r[4] = {{1000, 1000}, {1000, 1000}, {1000, 1000}, {1000, 1000}};
    audio_gain_ramp(r, 4, 0.0f, 1.0f);
    EXPECT_EQ(r[0].left, 0);
    EXPECT_EQ(r[1].left, 250);
    EXPECT_EQ(r[2].left, 500);
    EXPECT_EQ(r[3].left, 750);
    audio_gain_ramp(r, 0, 0.0f, 0.0f);
    EXPECT_EQ(r[3].left, 750);
    audio_set_master_volume(150);
    EXPECT_EQ(audio_master_volume(), 100);
    audio_set_master_volume(-5);
    EXPECT_EQ(audio_master_volume(), 0);
    audio_set_master_volume(100);
}

TEST(AudioSwitch, LegacyModeFromTheEnvironment) {
    struct Case {
        const char* value;
        bool legacy;
    } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}};
    for (const Case& c : cases) {
        if (c.value) setenv("KELVANE_AUDIO_LEGACY", c.value, 1);
        else unsetenv("KELVANE_AUDIO_LEGACY");
        audio_legacy_mode_reset_cache();
        EXPECT_EQ(audio_legacy_mode(), c.legacy) << (c.value ? c.value : "unset");
    }
    unsetenv("KELVANE_AUDIO_LEGACY");
    audio_legacy_mode_reset_cache();
}

// ---- device paths on SDL's dummy driver -------------------------------------

class AudioDevice : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        spu_reset();
        audio_pump_reset();
        g_fake_now = 1000;
        audio_set_cycle_source([] { return g_fake_now; });
    }
    void TearDown() override {
        audio_shutdown();
        audio_set_cycle_source(nullptr);
        audio_pump_reset();
        irq_set_vblank_hook(nullptr);
        unsetenv("KELVANE_AUDIO_LEGACY");
        audio_legacy_mode_reset_cache();
    }
};

TEST_F(AudioDevice, OneStreamAtATime) {
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
    AudioStreamConfig c{44100, 0x8010, 2, 1024, 0, nullptr, nullptr};
    AudioStreamInfo info{};
    EXPECT_EQ(audio_stream_open(nullptr, &info), 0u);
    const uint32_t h = audio_stream_open(&c, &info);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(info.rate, 44100);
    EXPECT_EQ(info.format, 0x8010);
    EXPECT_EQ(info.buffer_frames, 1024);
    EXPECT_EQ(audio_stream_open(&c, &info), 0u);
    const StereoSample f[2] = {{1, 2}, {3, 4}};
    EXPECT_EQ(audio_stream_put(h, f, sizeof f), 0);
    EXPECT_EQ(audio_stream_queued(h), int(sizeof f));
    audio_stream_clear(h);
    EXPECT_EQ(audio_stream_queued(h), 0);
    audio_stream_close();
    EXPECT_EQ(audio_stream_handle(), 0u);
    EXPECT_EQ(audio_stream_put(h, f, sizeof f), -1);
    EXPECT_EQ(audio_stream_queued(h), 0);
}

TEST_F(AudioDevice, WithoutADeviceThePumpStillMixesAndSaysSoOnce) {
    // Headless: no device at all; the SPU is still mixed for its timing.
    audio_startup(false, 44100);
    EXPECT_EQ(audio_stream_handle(), 0u);
    SpuMixStats before{};
    spu_get_debug_status(&before);
    g_fake_now += 768 * 50;
    audio_vblank_step();
    SpuMixStats after{};
    spu_get_debug_status(&after);
    EXPECT_EQ(after.frames_mixed - before.frames_mixed, 50u);
    // SDL's dummy driver opens but plays nothing: one line says so.
    testing::internal::CaptureStdout();
    audio_startup(true, 44100);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "kelvane: no audio output (audio driver \"dummy\"); playing silently\n");
}

TEST_F(AudioDevice, BridgePathFeedsTheBridgeAndReportsIt) {
    audio_startup(true, 48000);
    ASSERT_NE(audio_stream_handle(), 0u);
    EXPECT_EQ(spu_tap_rate(2), 48000);
    g_fake_now += 768 * 100;
    audio_vblank_step();
    double fill = 0, target = 0, correction = 0;
    uint64_t underruns = 0, drops = 0;
    int legacy = -1, rate = 0;
    EXPECT_EQ(audio_stats(&fill, &target, &underruns, &drops, &correction, &legacy, &rate), 1);
    EXPECT_EQ(legacy, 0);
    EXPECT_EQ(rate, 48000);
    EXPECT_DOUBLE_EQ(target, 180.0);
    spu_tap_set_rate(2, 44100);
}

TEST_F(AudioDevice, LegacyPathQueuesTheMixedFrames) {
    setenv("KELVANE_AUDIO_LEGACY", "1", 1);
    audio_legacy_mode_reset_cache();
    audio_startup(true, 44100);
    ASSERT_NE(audio_stream_handle(), 0u);
    SDL_PauseAudioDevice(audio_stream_handle(), 1);  // keep the queue still
    audio_stream_clear(audio_stream_handle());
    const uint64_t host_before = spu_tap_frame_count(2);
    g_fake_now += 768 * 10;
    audio_vblank_step();
    EXPECT_EQ(audio_stream_queued(audio_stream_handle()), 40);
    EXPECT_EQ(spu_tap_frame_count(2) - host_before, 10u);
    // Over 200 ms queued: the next run's frames are dropped.
    std::vector<StereoSample> lots(8821);
    audio_stream_put(audio_stream_handle(), lots.data(), int(lots.size() * 4));
    g_fake_now += 768 * 10;
    audio_vblank_step();
    EXPECT_EQ(audio_stream_queued(audio_stream_handle()), 40 + int(lots.size() * 4));
    SpuAudioStats st{};
    spu_get_audio_stats(&st);
    EXPECT_EQ(st.skips, 1u);
}

}  // namespace
