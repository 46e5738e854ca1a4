/*
 * Checks the three 16-bit hardware counters by writing their registers, advancing time by a number
 * of cycles, and then reading back the count, the mode bits and the interrupt status. The counters
 * and the interrupt status are global, so the fixture resets the machine before each test, and
 * loops that run several cases reset it again. Order matters during setup, because a mode write
 * zeroes the count and sets the request bit. The early tests each pin down one mode, and the last
 * two use tables of cases to check exact arrival and independence from how time is cut up.
 */
#include <gtest/gtest.h>

#include <string>

#include "core_test_support.h"

namespace {

constexpr uint32_t kBase = 0x1F801100;
// Counters sit 16 bytes apart, with the count at offset 0, the mode at 4 and the target at 8. Mode
// bits used below: 0x8 reset at target, 0x10 IRQ at target, 0x20 IRQ at wrap, 0x40 repeat, 0x80
// toggle, 0x400 request, 0x800 target reached, 0x1000 wrapped. Counter i raises interrupt status
// bit 4 + i.
uint32_t reg(int counter, int r) { return kBase + 16u * counter + r; }

class TimersTest : public ::testing::Test {
protected:
    void SetUp() override { reset_machine(); }
    uint32_t mode(int i) {
        uint32_t m = 0;
        timer_get(i, nullptr, nullptr, &m, nullptr);
        return m;
    }
    uint16_t count(int i) {
        uint16_t c = 0;
        timer_get(i, &c, nullptr, nullptr, nullptr);
        return c;
    }
    // A fresh machine with counter i set up; the mode write comes before the
    // count, which it would reset.
    void arm(int i, uint16_t target, uint32_t mode_word, uint16_t count_word) {
        reset_machine();
        timer_write(reg(i, 8), target);
        timer_write(reg(i, 4), mode_word);
        timer_write(reg(i, 0), count_word);
    }
};

TEST_F(TimersTest, ModeWriteSetsRequestBitAndReadClearsReachedBits) {
    timer_write(reg(0, 0), 1234);
    timer_write(reg(0, 4), 0x0058);
    EXPECT_EQ(timer_read(reg(0, 4)), 0x0458u);
    EXPECT_EQ(timer_read(reg(0, 4)), 0x0458u);
    EXPECT_EQ(timer_read(reg(0, 0)), 0u) << "a mode write resets the count";

    timer_write(reg(0, 8), 5);
    // The count starts at 0 after the mode write, so 5 cycles land exactly on the target and set
    // bit 11. The first mode read returns that bit and clears it, which is why the second read
    // must not see it.
    timer_advance(5);
    EXPECT_EQ(timer_read(reg(0, 4)) & 0x800, 0x800u);
    EXPECT_EQ(timer_read(reg(0, 4)) & 0x800, 0u) << "reached-target clears on read";
    EXPECT_EQ(timer_read(reg(3, 0)), 0u) << "no fourth counter";
    EXPECT_EQ(timer_read(reg(0, 0xC)), 0u);
}

TEST_F(TimersTest, HorizontalBlankSourceTicksEvery2146Cycles) {
    timer_write(reg(1, 4), 0x100);
    timer_advance(2145);
    EXPECT_EQ(count(1), 0);
    timer_advance(1);
    EXPECT_EQ(count(1), 1);
    uint32_t rem[3];
    uint16_t c[3], t[3];
    uint32_t m[3], tg[3];
    // The save call hands out the state of all three counters at once; only the remainder matters
    // here. After 2145 + 1 cycles one whole tick has been used up, so nothing may be left over.
    timer_save(c, m, t, tg, rem);
    EXPECT_EQ(rem[1], 0u);
}

// A count already equal to its target has not reached it. It must leave and come back, so a target
// of 0 at count 0 fires after 0x10000 ticks and not at once.
TEST_F(TimersTest, ZeroTargetAtZeroCountNeedsAFullTurn) {
    timer_write(reg(2, 8), 0);
    timer_write(reg(2, 4), 0x58);  // reset at target, IRQ at target, repeat
    EXPECT_EQ(timer_cycles_to_irq(1u << 6), 0x10000u);
    timer_advance(0xFFFF);
    EXPECT_FALSE(irq_get_stat() & (1u << 6));
    timer_advance(1);
    EXPECT_TRUE(irq_get_stat() & (1u << 6));
    EXPECT_EQ(count(2), 0);
}

TEST_F(TimersTest, OneShotTargetInterrupt) {
    for (bool reset_at_target : {false, true}) {
        reset_machine();
        timer_write(reg(0, 8), 100);
        // Without 0x40 the interrupt fires once. From 90, the target 100 is met after 10 of the 20
        // cycles; the other 10 take the count to 110, or to 10 if it restarted from 0 at the
        // target.
        timer_write(reg(0, 4), 0x10 | (reset_at_target ? 0x8 : 0));
        timer_write(reg(0, 0), 90);
        timer_advance(20);
        uint64_t irqs = 0;
        timer_get(0, nullptr, nullptr, nullptr, &irqs);
        EXPECT_EQ(irqs, 1u);
        EXPECT_TRUE(irq_get_stat() & (1u << 4));
        EXPECT_EQ(mode(0) & 0x30, 0u) << "one-shot clears both IRQ enables";
        EXPECT_EQ(count(0), reset_at_target ? 10 : 110);
        // Two full 16-bit turns meet the target again with or without the reset, so an unchanged
        // total shows that the one-shot stayed spent.
        timer_advance(0x20000);
        timer_get(0, nullptr, nullptr, nullptr, &irqs);
        EXPECT_EQ(irqs, 1u);
    }
}

// The mode write leaves bit 10 set. Each arrival at the target flips it, and the interrupt is
// raised only when it goes from 1 to 0, so rounds one and three raise and round two does not.
TEST_F(TimersTest, ToggleModeAlternates) {
    timer_write(reg(0, 8), 10);
    timer_write(reg(0, 4), 0x10 | 0x40 | 0x80 | 0x8);
    bool raised[3];
    uint32_t bit10[3];
    for (int i = 0; i < 3; ++i) {
        // Status bits stay set until cleared, so without this the second round would still show
        // the first round's interrupt.
        irq_set_stat(0);
        timer_advance(10);
        raised[i] = irq_get_stat() & (1u << 4);
        bit10[i] = mode(0) & 0x400;
    }
    EXPECT_TRUE(raised[0]);
    EXPECT_EQ(bit10[0], 0u);
    EXPECT_FALSE(raised[1]);
    EXPECT_EQ(bit10[1], 0x400u);
    EXPECT_TRUE(raised[2]);
}

// The second wrap in toggle mode puts the request bit back without raising
// and without claiming the target was reached; a target crossing in the same
// state sets bit 11 as well.
TEST_F(TimersTest, ToggleModeSecondConditionSetsOnlyItsOwnReachedBit) {
    struct Case {
        const char* name;
        uint32_t mode_word;
        uint16_t target, start;
        uint32_t reached;
    } cases[] = {
        {"wrap", 0x20 | 0x40 | 0x80, 0x8000, 0xFFF0, 0x1000},
        {"target", 0x10 | 0x40 | 0x80, 0x100, 0x00F0, 0x0800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        arm(0, c.target, c.mode_word, c.start);
        irq_set_stat(0);
        timer_advance(0x10);
        EXPECT_TRUE(irq_get_stat() & (1u << 4));
        // Reading through the register also clears the reached bits, so the check after the second
        // round sees only what that round set.
        EXPECT_EQ(timer_read(reg(0, 4)) & 0x1C00, c.reached) << "first condition clears bit 10";
        irq_set_stat(0);
        timer_write(reg(0, 0), c.start);  // a count write keeps the toggle state
        timer_advance(0x10);
        EXPECT_FALSE(irq_get_stat() & (1u << 4));
        EXPECT_EQ(timer_read(reg(0, 4)) & 0x1C00, 0x400u | c.reached);
    }
}

// With repeat but no toggle bit, the request bit still reads as set after the interrupt, unlike in
// toggle mode, where the first arrival leaves it clear.
TEST_F(TimersTest, PulseModeLeavesRequestBitSet) {
    timer_write(reg(1, 8), 3);
    timer_write(reg(1, 4), 0x10 | 0x40);
    timer_advance(3);
    EXPECT_TRUE(irq_get_stat() & (1u << 5));
    EXPECT_EQ(mode(1) & 0x400, 0x400u);
}

TEST_F(TimersTest, WrapInterrupt) {
    timer_write(reg(0, 8), 0x8000);
    timer_write(reg(0, 4), 0x20 | 0x40);
    timer_write(reg(0, 0), 0xFFF0);
    // From 0xFFF0 the wrap is 0x10 ticks away. The target 0x8000 is already behind the count, so
    // it plays no part.
    EXPECT_EQ(timer_cycles_to_irq(1u << 4), 0x10u);
    timer_advance(0x10);
    EXPECT_TRUE(irq_get_stat() & (1u << 4));
    EXPECT_EQ(mode(0) & 0x1000, 0x1000u);
    EXPECT_EQ(count(0), 0);
}

TEST_F(TimersTest, CyclesToIrqCountsPrescalerRemainder) {
    timer_write(reg(2, 8), 10);
    timer_write(reg(2, 4), 0x210);  // system clock / 8, IRQ at target
    timer_advance(3);
    EXPECT_EQ(count(2), 0);
    // Ten ticks of 8 cycles need 80 cycles. The 3 already spent sit in the prescaler remainder and
    // the count is still 0, so 77 are left.
    EXPECT_EQ(timer_cycles_to_irq(1u << 6), 77u);
    EXPECT_EQ(timer_cycles_to_irq(1u << 4), 0xFFFFFFFFu) << "masked counters do not count";
    timer_advance(76);
    EXPECT_FALSE(irq_get_stat() & (1u << 6));
    timer_advance(1);
    EXPECT_TRUE(irq_get_stat() & (1u << 6));
}

TEST_F(TimersTest, SaveAndLoadRoundTrip) {
    timer_write(reg(0, 8), 77);
    timer_write(reg(0, 4), 0x1D0);
    timer_write(reg(2, 4), 0x200);
    // At one tick per 8 cycles, 13 cycles give counter 2 a count of 1 and a remainder of 5, so the
    // round trip has a nonzero remainder to carry.
    timer_advance(13);
    uint16_t c[3], t[3];
    uint32_t m[3], tg[3], rem[3];
    timer_save(c, m, t, tg, rem);
    // Wipes the live state, so that matching values afterwards can only have come from the load.
    timer_reset();
    timer_load(c, m, t, tg, rem);
    uint16_t c2[3], t2[3];
    uint32_t m2[3], tg2[3], rem2[3];
    timer_save(c2, m2, t2, tg2, rem2);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(c[i], c2[i]);
        EXPECT_EQ(m[i], m2[i]);
        EXPECT_EQ(t[i], t2[i]);
        EXPECT_EQ(rem[i], rem2[i]);
    }
    rem[2] = 1000;  // a remainder no prescaler can hold
    timer_load(c, m, t, tg, rem);
    timer_save(c2, m2, t2, tg2, rem2);
    EXPECT_LT(rem2[2], 8u);
}

// The clock hands the counters chunks of any size: most cross nothing, some
// end exactly on a target or a wrap, some cross several. However a stretch of
// time is cut up, every counter ends in the same state with the same
// interrupts as after one advance over the whole stretch.
TEST_F(TimersTest, ChunkedAdvanceMatchesOneAdvance) {
    struct Case {
        const char* what;
        int counter;
        uint32_t mode;
        uint16_t target, count;
        uint32_t cycles;
    };
    // In the first case the target is met after 10 cycles and then every 100, which makes 7
    // interrupts in 700 cycles and a final count of 90. Other cases leave a partial tick behind: 5
    // * 2146 + 17 cycles are 5 ticks with 17 left over.
    const Case cases[] = {
        {"target just ahead, reset at target, repeat", 0, 0x58, 100, 90, 700},
        {"one-shot target", 0, 0x10, 100, 95, 300},
        {"count sitting on the target", 0, 0x50, 40, 40, 0x10010},
        {"wrap IRQ with reset at target (no target IRQ)", 0, 0x68, 50, 0xFFF0, 0x200},
        {"toggle mode", 1, 0xD8, 7, 0, 500},
        {"zero target at zero count", 2, 0x58, 0, 0, 0x10005},
        {"horizontal blank source", 1, 0x158, 2, 0, 5 * 2146 + 17},
        {"system clock / 8", 2, 0x258, 9, 3, 1000},
        {"dot clock source", 0, 0x170, 20, 0, 333},
    };
    struct Snapshot {
        uint16_t count[3], target[3];
        uint32_t mode[3], toggle[3], remainder[3];
        uint64_t irqs[3];
        uint32_t stat;
    };
    // Rearms the machine before each run, so that every run of a case starts from the same state
    // and differs only in chunk size.
    auto run = [&](const Case& c, uint32_t chunk) {
        arm(c.counter, c.target, c.mode, c.count);
        for (uint32_t left = c.cycles; left > 0;) {
            // The last chunk is cut to what is left, so the total is exact: 700 cycles in chunks
            // of 9 are 77 full chunks and one of 7.
            const uint32_t n = left < chunk ? left : chunk;
            timer_advance(n);
            left -= n;
        }
        Snapshot s{};
        timer_save(s.count, s.mode, s.target, s.toggle, s.remainder);
        for (int i = 0; i < 3; ++i) timer_get(i, nullptr, nullptr, nullptr, &s.irqs[i]);
        s.stat = irq_get_stat();
        return s;
    };
    for (const Case& c : cases) {
        const Snapshot whole = run(c, c.cycles);
        // The sizes fall on and just beside the edges: 9 and 10 stop one short of and exactly on
        // the first case's target, and 2145 and 2146 do the same for one horizontal blank tick. A
        // chunk longer than the case is simply one whole advance.
        for (uint32_t chunk : {1u, 2u, 9u, 10u, 2145u, 2146u, 0x8000u}) {
            const Snapshot part = run(c, chunk);
            SCOPED_TRACE(std::string(c.what) + ", chunks of " + std::to_string(chunk));
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(part.count[i], whole.count[i]);
                EXPECT_EQ(part.mode[i], whole.mode[i]);
                EXPECT_EQ(part.toggle[i], whole.toggle[i]);
                EXPECT_EQ(part.remainder[i], whole.remainder[i]);
                EXPECT_EQ(part.irqs[i], whole.irqs[i]);
            }
            EXPECT_EQ(part.stat, whole.stat);
        }
    }
}

// The count moves straight on while no target or wrap is reached; reaching
// one sets its bit at once, and a count on its target first has to wrap.
TEST_F(TimersTest, TargetAndWrapBitsAppearExactlyOnArrival) {
    struct Case {
        const char* what;
        uint16_t target, count;
        uint32_t ticks;
        uint16_t count_after;
        uint32_t reached;  // mode bits 11-12 after the advance
    };
    const Case cases[] = {
        {"one short of the target", 100, 90, 9, 99, 0},
        {"onto the target", 100, 90, 10, 100, 0x800},
        {"past the target", 100, 90, 11, 101, 0x800},
        {"on the target, up to just before the wrap", 100, 100, 0xFF9B, 0xFFFF, 0},
        {"on the target, onto the wrap", 100, 100, 0xFF9C, 0, 0x1000},
        {"target behind, one short of the wrap", 10, 0xFFF0, 0xF, 0xFFFF, 0},
        {"target behind, onto the wrap", 10, 0xFFF0, 0x10, 0, 0x1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Mode 0 has no reset and no interrupt enabled, so the count runs on past the target and
        // the reached bits are shown not to depend on the IRQ enables. From 100, 0xFF9B ticks end
        // on 0xFFFF and one more wraps to 0.
        arm(0, c.target, 0, c.count);
        timer_advance(c.ticks);
        EXPECT_EQ(count(0), c.count_after);
        EXPECT_EQ(mode(0) & 0x1800, c.reached);
    }
}

}  // namespace
