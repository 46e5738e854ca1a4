#include <gtest/gtest.h>

#include "core_test_support.h"

namespace {

constexpr uint32_t kBase = 0x1F801100;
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
};

TEST_F(TimersTest, ModeWriteSetsRequestBitAndReadClearsReachedBits) {
    timer_write(reg(0, 0), 1234);
    timer_write(reg(0, 4), 0x0058);
    EXPECT_EQ(timer_read(reg(0, 4)), 0x0458u);
    EXPECT_EQ(timer_read(reg(0, 4)), 0x0458u);
    EXPECT_EQ(timer_read(reg(0, 0)), 0u) << "a mode write resets the count";

    timer_write(reg(0, 8), 5);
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
    timer_save(c, m, t, tg, rem);
    EXPECT_EQ(rem[1], 0u);
}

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
        timer_write(reg(0, 4), 0x10 | (reset_at_target ? 0x8 : 0));
        timer_write(reg(0, 0), 90);
        timer_advance(20);
        uint64_t irqs = 0;
        timer_get(0, nullptr, nullptr, nullptr, &irqs);
        EXPECT_EQ(irqs, 1u);
        EXPECT_TRUE(irq_get_stat() & (1u << 4));
        EXPECT_EQ(mode(0) & 0x30, 0u) << "one-shot clears both IRQ enables";
        EXPECT_EQ(count(0), reset_at_target ? 10 : 110);
        timer_advance(0x20000);
        timer_get(0, nullptr, nullptr, nullptr, &irqs);
        EXPECT_EQ(irqs, 1u);
    }
}

TEST_F(TimersTest, ToggleModeAlternates) {
    timer_write(reg(0, 8), 10);
    timer_write(reg(0, 4), 0x10 | 0x40 | 0x80 | 0x8);
    bool raised[3];
    uint32_t bit10[3];
    for (int i = 0; i < 3; ++i) {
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
    timer_advance(13);
    uint16_t c[3], t[3];
    uint32_t m[3], tg[3], rem[3];
    timer_save(c, m, t, tg, rem);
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

}  // namespace
