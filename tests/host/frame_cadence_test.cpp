// Fast forward and accelerated frames: which frames are presented and how
// long each waits, on a clock that only moves when the pacer sleeps.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/frame_cadence.h"
#include "host/osd.h"

namespace {

struct FakeClock {
    static inline uint64_t now = 0;
    static uint64_t counter() { return now++; }
    static uint64_t frequency() { return 1000000; }  // microseconds
    static void sleep(uint32_t ms) { now += uint64_t(ms) * 1000; }
    static void sleep_until(uint64_t t) { now = t > now ? t : now; }
};
const PacerClock kFake{FakeClock::counter, FakeClock::frequency, FakeClock::sleep, FakeClock::sleep_until};

uint32_t fixed_ms() { return 1000; }

}  // namespace

TEST(FastForward, SpeedSettingFallsBackToFour) {
    const struct {
        const char* text;
        int speed;
    } cases[] = {{nullptr, 4}, {"", 4},    {"max", -1}, {"MAX", -1}, {"0", -1}, {"2", 2},  {"16", 16},
                 {"3", 3},     {"17", 4},  {"1", 4},    {"-3", 4},   {"Max", 4}, {"abc", 4}, {"8x", 8}};
    for (const auto& c : cases)
        EXPECT_EQ(fast_forward_parse_speed(c.text), c.speed) << (c.text ? c.text : "(unset)");
}

// Speeds 2..4 present every 2nd frame, 5..16 and "max" every 4th; each
// frame waits period / speed, "max" never waits. After the first frame
// (which starts the cadence) each frame moves the deadline by exactly
// period / speed, and the clock has reached the deadline before a frame
// goes on.
TEST(FastForward, PacingTable) {
    const double period = 16.0;  // ms: 16,000 ticks on the fake clock
    const struct {
        int speed;
        int every;
        uint64_t ticks_per_frame;
    } cases[] = {{2, 2, 8000}, {3, 2, 5333}, {4, 2, 4000}, {5, 4, 3200}, {8, 4, 2000}, {16, 4, 1000}, {-1, 4, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speed);
        FastForward ff;
        ff.speed = c.speed;
        FramePacer pacer;
        FakeClock::now = 1000000;
        std::string shown;
        uint64_t after_first = 0;
        for (int i = 0; i < 12; ++i) {
            const uint64_t due = pacer.deadline;
            const CadenceFrame f = fast_forward_frame(ff, &pacer, period, kFake);
            EXPECT_EQ(f.waited, c.speed > 0);
            EXPECT_GE(FakeClock::now, due);
            shown += f.present ? 'P' : '.';
            if (i == 0) after_first = pacer.deadline;
        }
        EXPECT_EQ(shown, c.every == 2 ? ".P.P.P.P.P.P" : "...P...P...P");
        EXPECT_EQ(pacer.deadline - after_first, 11 * c.ticks_per_frame);
        if (c.speed < 0) {
            EXPECT_EQ(FakeClock::now, 1000000u) << "max reads no clock at all";
        }
    }
}

TEST(FastForward, ReleaseRestartsCadenceAndToast) {
    osd_reset();
    osd_set_clock(fixed_ms);
    FastForward ff;
    ff.speed = 8;
    FramePacer pacer;
    FakeClock::now = 1000;
    fast_forward_frame(ff, &pacer, 16.0, kFake);
    EXPECT_TRUE(osd_toast_visible()) << "the first turbo frame shows the speed";
    osd_reset();
    fast_forward_frame(ff, &pacer, 16.0, kFake);
    EXPECT_FALSE(osd_toast_visible()) << "once per hold";
    fast_forward_release(ff);
    EXPECT_EQ(ff.cadence, 0);
    EXPECT_FALSE(fast_forward_frame(ff, &pacer, 16.0, kFake).present) << "the cadence starts over";
    EXPECT_TRUE(osd_toast_visible()) << "a new hold shows it again";
    osd_reset();
    osd_set_clock(nullptr);
}

// No period (uncapped) means no wait at any speed.
TEST(FastForward, UncappedPeriodNeverWaits) {
    FastForward ff;
    ff.speed = 3;
    FramePacer pacer;
    EXPECT_FALSE(fast_forward_frame(ff, &pacer, 0.0, kFake).waited);
    EXPECT_EQ(pacer.deadline, 0u);
}

// Accelerated frames present one in 30; with the multiplier 0 or 1 the
// skipped ones run with no wait, with 2 or more each waits period / m.
TEST(AccelCadence, OneInThirtyAndMultiplier) {
    const struct {
        int multiplier;
        uint64_t ticks_per_frame;
    } cases[] = {{0, 0}, {1, 0}, {2, 8000}, {4, 4000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.multiplier);
        AccelCadence a;
        a.multiplier = c.multiplier;
        FramePacer pacer;
        FakeClock::now = 1000000;
        std::vector<int> presented;
        uint64_t after_first = 0;
        for (int i = 1; i <= 61; ++i) {
            if (accel_frame(a, &pacer, 16.0, kFake).present) presented.push_back(i);
            if (i == 1) after_first = pacer.deadline;
        }
        EXPECT_EQ(presented, (std::vector<int>{30, 60}));
        EXPECT_EQ(a.frames, 61u);
        EXPECT_EQ(pacer.deadline - after_first, 60 * c.ticks_per_frame);
    }
}

// A chord opens its view on the frame it becomes held, once per hold, and
// never while the rewind strip is open.
TEST(PadChords, RisingEdgesOpenTheirViews) {
    PadChords last;
    const struct {
        bool menu, rewind, strip_open;
        bool open_menu, open_rewind;
    } frames[] = {
        {false, false, false, false, false}, {true, false, false, true, false},  // menu chord pressed
        {true, false, false, false, false},                                       // still held
        {false, true, false, false, true},                                        // rewind chord pressed
        {false, true, true, false, false},  {false, false, true, false, false},
        {true, true, true, false, false},                                         // the strip is open
        {true, true, false, false, false},                                        // held since then
        {false, false, false, false, false}, {true, true, false, true, true},
    };
    int i = 0;
    for (const auto& f : frames) {
        SCOPED_TRACE(i++);
        const ChordOpen open = pad_chords_step(last, f.menu, f.rewind, f.strip_open);
        EXPECT_EQ(open.menu, f.open_menu);
        EXPECT_EQ(open.rewind, f.open_rewind);
    }
}
