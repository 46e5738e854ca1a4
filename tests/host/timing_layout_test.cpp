#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "host/pacer.h"
#include "host/present_layout.h"

namespace {

// A counter that only moves when the pacer sleeps or reads it.
struct FakeClock {
    static inline uint64_t now = 0;
    static inline uint64_t step = 0;  // ticks each counter read advances
    static inline std::vector<uint32_t> sleeps;
    static inline std::vector<uint64_t> sleeps_until;
    static inline uint64_t reads = 0;
    static uint64_t counter() {
        ++reads;
        const uint64_t t = now;
        now += step;
        return t;
    }
    static uint64_t frequency() { return 1000000; }  // microseconds
    static void sleep(uint32_t ms) {
        sleeps.push_back(ms);
        now += uint64_t(ms) * 1000;
    }
    static void sleep_until(uint64_t t) {
        sleeps_until.push_back(t);
        now = t > now ? t : now;
    }
    static void reset(uint64_t t) {
        now = t;
        step = 0;
        reads = 0;
        sleeps.clear();
        sleeps_until.clear();
    }
};
const PacerClock kFake{FakeClock::counter, FakeClock::frequency, FakeClock::sleep, FakeClock::sleep_until};
// The same clock with no sleep to a deadline.
const PacerClock kFakeSpinning{FakeClock::counter, FakeClock::frequency, FakeClock::sleep, nullptr};

}  // namespace

TEST(Pacer, FirstWaitAndLongStallResynchronise) {
    FramePacer p;
    FakeClock::reset(5000);
    pacer_wait(&p, 10.0, kFake);  // unset deadline: no wait
    EXPECT_EQ(p.deadline, 15000u);
    EXPECT_TRUE(FakeClock::sleeps.empty());

    // 13 periods late: a fresh cadence from now, no catch-up burst.
    FakeClock::reset(15000 + 13 * 10000);
    pacer_wait(&p, 10.0, kFake);
    EXPECT_EQ(p.deadline, 15000u + 13 * 10000 + 10000);
}

TEST(Pacer, SmallLatenessKeepsTheCadence) {
    FramePacer p{100000};
    FakeClock::reset(100000 + 11 * 10000);  // 11 periods late
    for (int i = 0; i < 11; ++i) pacer_wait(&p, 10.0, kFake);
    EXPECT_TRUE(FakeClock::sleeps.empty());
    EXPECT_EQ(p.deadline, 100000u + 11 * 10000);
    // Exactly on time counts as due; after that the pacer has to wait.
    pacer_wait(&p, 10.0, kFake);
    EXPECT_TRUE(FakeClock::sleeps.empty());
    FakeClock::step = 1;
    pacer_wait(&p, 10.0, kFake);
    EXPECT_FALSE(FakeClock::sleeps.empty());
}

TEST(Pacer, EarlyWaitSleepsShortOfTheDeadlineThenSpins) {
    FramePacer p{50000};
    FakeClock::reset(50000 - 16683);
    FakeClock::step = 1;
    pacer_wait(&p, 16.683350016683352, kFake);
    ASSERT_FALSE(FakeClock::sleeps.empty());
    EXPECT_EQ(FakeClock::sleeps.front(), 15u);  // 16 ms remaining, woken 1 ms early
    EXPECT_GE(FakeClock::now, 50000u);          // never returns before the deadline
    EXPECT_LT(FakeClock::now, 50000u + 2000);   // and does not oversleep
    EXPECT_EQ(p.deadline, 50000u + 16683);
}

// After the millisecond sleeps the pacer sleeps on the deadline itself,
// short of it by the spun fraction, so that it polls the counter for at
// most that long; without such a sleep it spins the whole rest.
TEST(Pacer, LastMillisecondsAreSleptButForTheSpunFraction) {
    const uint64_t spin_ticks = uint64_t(kPacerSpinMs * 1000);  // the fake counts microseconds
    const struct {
        const char* name;
        const PacerClock* clock;
        uint64_t max_reads;  // counter reads after the millisecond sleeps
    } cases[] = {{"sleep to the deadline", &kFake, spin_ticks + 2}, {"spin only", &kFakeSpinning, 2000 + 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FramePacer p{50000};
        FakeClock::reset(50000 - 16683);
        FakeClock::step = 1;
        pacer_wait(&p, 16.683350016683352, *c.clock);
        ASSERT_FALSE(FakeClock::sleeps.empty());
        EXPECT_GE(FakeClock::now, 50000u);         // never returns before the deadline
        EXPECT_LT(FakeClock::now, 50000u + 2000);  // and does not oversleep
        EXPECT_EQ(p.deadline, 50000u + 16683);
        if (c.clock->sleep_until) {
            ASSERT_EQ(FakeClock::sleeps_until.size(), 1u);
            EXPECT_EQ(FakeClock::sleeps_until[0], 50000u - spin_ticks);
        }
        // Spun reads: everything after the millisecond sleeps' own few.
        EXPECT_LE(FakeClock::reads, c.max_reads + 8);
        EXPECT_GT(FakeClock::reads, c.max_reads / 2) << "the spin ends on the deadline";
    }
}

TEST(Pacer, PeriodTicksDoNotOverflow) {
    EXPECT_EQ(pacer_period_ticks(20.0, 1000000000), 20000000u);
    EXPECT_EQ(pacer_period_ticks(0.0, 1000000000), 0u);
    EXPECT_EQ(pacer_period_ticks(1e30, 1000000000), UINT64_MAX);
    // A huge period still resynchronises without wrapping the deadline.
    FramePacer p{1000};
    FakeClock::reset(2000);
    pacer_wait(&p, 1e30, kFake);
    EXPECT_EQ(p.deadline, UINT64_MAX);
}

TEST(Pacer, PanelMatchTable) {
    struct {
        double panel, period;
        bool match;
    } cases[] = {{60.0, kNtscFramePeriodMs, true},  {58.75, kNtscFramePeriodMs, true},
                 {61.13, kNtscFramePeriodMs, true}, {61.2, kNtscFramePeriodMs, false},
                 {75.0, kNtscFramePeriodMs, false}, {144.0, kNtscFramePeriodMs, false},
                 {50.0, kPalFramePeriodMs, true},   {60.0, kPalFramePeriodMs, false},
                 {0.0, kNtscFramePeriodMs, false},  {60.0, 0.0, false}};
    for (const auto& c : cases) EXPECT_EQ(pacer_panel_matches_rate(c.panel, c.period), c.match) << c.panel;
}

TEST(Pacer, AdoptingThePanelAndVsyncDecisions) {
    HostTiming t;
    pacer_adopt_panel_refresh(60.0, t);
    EXPECT_NEAR(t.period_ms, 16.6667, 1e-4);
    EXPECT_EQ(pacer_vsync_mode(t), 1);
    EXPECT_EQ(pacer_cadence_line(t),
              "kelvane: present cadence: driver vsync (60.0 Hz panel; wall-clock cap 16.6667 ms/frame)\n");

    HostTiming fast;
    pacer_adopt_panel_refresh(144.0, fast);
    EXPECT_DOUBLE_EQ(fast.period_ms, kNtscFramePeriodMs);
    EXPECT_EQ(pacer_vsync_mode(fast), 0);
    EXPECT_EQ(pacer_cadence_line(fast),
              "kelvane: present cadence: wall-clock pacer (16.6834 ms/frame); driver vsync off on 144 Hz panel\n");

    HostTiming pal;
    pal.period_ms = kPalFramePeriodMs;
    pacer_adopt_panel_refresh(50.0, pal);
    EXPECT_DOUBLE_EQ(pal.period_ms, 20.0);

    HostTiming off = t;
    off.vsync = 0;
    EXPECT_EQ(pacer_vsync_mode(off), 0);
    EXPECT_EQ(pacer_cadence_line(off), "kelvane: present cadence: wall-clock pacer (16.6667 ms/frame)\n");

    HostTiming slow = t;
    slow.vsync_disabled_for_good = true;
    EXPECT_EQ(pacer_driver_vsync_allowed(slow), 0);

    HostTiming unknown;
    EXPECT_EQ(pacer_cadence_line(unknown), "kelvane: present cadence: wall-clock pacer (16.6834 ms/frame); driver "
                                           "vsync off (host refresh unknown)\n");
    HostTiming uncapped;
    uncapped.period_ms = 0;
    EXPECT_EQ(pacer_enabled(uncapped), 0);
    EXPECT_EQ(pacer_cadence_line(uncapped), "kelvane: present cadence: uncapped (no pacer, no vsync)\n");

    HostTiming blend;
    blend.frame_interpolation = blend.gl_present_ready = blend.gl_blend_active = true;
    EXPECT_EQ(pacer_enabled(blend), 0);
    blend.gl_blend_active = false;
    EXPECT_EQ(pacer_enabled(blend), 1);
}

TEST(Pacer, HostSleepAndClock) {
    const uint64_t a = host_clock_ms();
    host_sleep_ms(0);
    host_sleep_ms(3);
    EXPECT_GE(host_clock_ms() - a, 3u);
}

TEST(Layout, WindowSizeTable) {
    struct {
        int width, aw, ah;
        bool usable;
        int uw, uh;
        WindowSize expected;
    } cases[] = {
        {0, 4, 3, true, 1920, 1040, {1386, 1039}},
        {500, 4, 3, false, 0, 0, {640, 480}},
        {5000, 4, 3, true, 2560, 1400, {1866, 1399}},
        {0, 4, 3, false, 0, 0, {1280, 960}},
        {800, 4, 3, true, 1920, 1080, {800, 600}},
        {0, 16, 9, true, 1920, 1080, {1920, 1080}},
        {0, 4, 3, true, 0, 900, {1280, 960}},  // zero width: not usable
    };
    for (const auto& c : cases) {
        const WindowSize s = host_window_size(c.width, c.aw, c.ah, c.usable, c.uw, c.uh);
        EXPECT_EQ(s.w, c.expected.w) << c.width << " " << c.uw << "x" << c.uh;
        EXPECT_EQ(s.h, c.expected.h) << c.width << " " << c.uw << "x" << c.uh;
    }
}

TEST(Layout, LogicalWidthAndLetterbox) {
    EXPECT_EQ(host_logical_width(1, 4, 3), 640);
    EXPECT_EQ(host_logical_width(4, 4, 3), 2560);
    EXPECT_EQ(host_logical_width(1, 16, 9), 853);

    // 240 lines fill the height; 224 lines are centred in 448 of 480.
    EXPECT_EQ(host_present_dest(true, 1, 640, 240), (HostRect{0, 0, 640, 480}));
    EXPECT_EQ(host_present_dest(true, 1, 640, 224), (HostRect{0, 16, 640, 448}));
    EXPECT_EQ(host_present_dest(true, 2, 1280, 224), (HostRect{0, 32, 1280, 896}));
    EXPECT_EQ(host_present_dest(true, 1, 640, 480), (HostRect{0, 0, 640, 480}));
    EXPECT_EQ(host_present_dest(true, 1, 640, 1), (HostRect{0, 239, 640, 2}));
    // A wider logical area puts the 4:3 picture in the middle.
    EXPECT_EQ(host_present_dest(true, 1, 853, 240), (HostRect{106, 0, 640, 480}));
    // Without letter-boxing the picture fills the logical area.
    EXPECT_EQ(host_present_dest(false, 1, 853, 224), (HostRect{0, 0, 853, 480}));
}
