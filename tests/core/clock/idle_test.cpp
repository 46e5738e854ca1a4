#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/interp.h"
#include "core/memory.h"
#include "core_test_support.h"

namespace {

uint64_t g_event_at = 0;

uint32_t event_distance(uint32_t) {
    uint64_t now = cpu_clock_state()->now;
    return g_event_at > now ? static_cast<uint32_t>(g_event_at - now) : 0xFFFFFFFFu;
}

class IdleTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_machine();
        init_context(&ctx);
        g_event_at = 0;
        cpu_idle_skip_set_enabled(1);
        cpu_clock_state()->deadline = 1ull << 40;
        cpu_idle_skip_stats(&base_);
    }

    // One pass of a loop body that takes `quantum` cycles, then its branch's
    // interrupt check at kLoopPc.
    void iterate(uint32_t quantum, int countdown_reg, bool polls_io) {
        cpu_clock_state()->now += quantum;
        if (countdown_reg > 0) ctx.gpr[countdown_reg] -= 1;
        if (polls_io) ++g_mem.io_accesses;
        cpu_idle_skip(&ctx, kLoopPc);
    }

    // Statistics since SetUp (the detector's totals run for the whole process).
    IdleSkipStats stats() {
        IdleSkipStats s;
        cpu_idle_skip_stats(&s);
        s.skips -= base_.skips;
        s.cycles_skipped -= base_.cycles_skipped;
        return s;
    }
    IdleSkipStats base_{};

    static constexpr uint32_t kLoopPc = 0x80012340;
    CpuContext ctx;
};

TEST_F(IdleTest, CountdownLoopSkipsToTheNextEnabledEvent) {
    for (uint32_t start : {1000u, 30u}) {
        SetUp();
        ctx.gpr[8] = start;
        // Five passes: one to see the pc, one to arm, then three matches.
        for (int i = 0; i < 5; ++i) iterate(20, 8, false);
        EXPECT_EQ(stats().skips, 0u);
        ClockDevice dev{event_distance, nullptr, nullptr};
        cpu_register_device(CLOCK_DEV_CDROM, &dev);
        g_event_at = cpu_clock_state()->now + 20 + 1000;
        uint32_t before = ctx.gpr[8] - 1;
        iterate(20, 8, false);  // fourth matching iteration
        IdleSkipStats s = stats();
        ASSERT_EQ(s.skips, 1u) << start;
        if (before >= 51) {
            EXPECT_EQ(ctx.gpr[8], before - 50);
            EXPECT_EQ(s.cycles_skipped, 1000u);
        } else {
            EXPECT_EQ(ctx.gpr[8], 1u) << "the countdown never runs out inside a skip";
            EXPECT_EQ(s.cycles_skipped, 20u * (before - 1));
        }
        EXPECT_EQ(s.last_pc, kLoopPc);
        EXPECT_EQ(s.last_quantum, 20u);
        EXPECT_LE(cpu_clock_state()->now, g_event_at) << "never past the event";
    }
}

TEST_F(IdleTest, IoPollingLoopNeverSkips) {
    for (int i = 0; i < 50; ++i) iterate(20, 0, true);
    EXPECT_EQ(stats().skips, 0u);
}

TEST_F(IdleTest, StoringLoopNeverSkips) {
    for (int i = 0; i < 50; ++i) {
        ++g_mem.stores;
        iterate(20, 0, false);
    }
    EXPECT_EQ(stats().skips, 0u);
}

TEST_F(IdleTest, QuantumAndBudgetLimits) {
    struct Case { uint32_t quantum; uint32_t frame; bool skips; };
    const Case cases[] = {
        {20, 40000000, false},      // 20 x 1,500,000 iterations is over budget
        {0x8001, 564480, false},    // too long to be an idle loop
        {0x8000, 564480, true},
        {20, 564480, true},
    };
    for (const Case& c : cases) {
        SetUp();
        irq_set_cycles_per_frame(c.frame);
        for (int i = 0; i < 12; ++i) iterate(c.quantum, 0, false);
        EXPECT_EQ(stats().skips > 0, c.skips) << c.quantum << " " << c.frame;
    }
}

TEST_F(IdleTest, ChangedHiLoOrTwoRegistersResetThePattern) {
    for (int i = 0; i < 12; ++i) {
        ctx.hi += 1;
        iterate(20, 0, false);
    }
    EXPECT_EQ(stats().skips, 0u);
    for (int i = 0; i < 12; ++i) {
        ctx.gpr[9] += 3;
        iterate(20, 0, false);
    }
    EXPECT_EQ(stats().skips, 0u);
}

TEST_F(IdleTest, SwitchOffOrBusyInterpreterDoesNothing) {
    cpu_idle_skip_set_enabled(0);
    for (int i = 0; i < 12; ++i) iterate(20, 0, false);
    EXPECT_EQ(stats().skips, 0u);
    cpu_idle_skip_set_enabled(1);
    g_interp.replay = 1;
    for (int i = 0; i < 12; ++i) iterate(20, 0, false);
    g_interp.replay = 0;
    g_mem_trace.mode = 1;  // memory operations recorded
    for (int i = 0; i < 12; ++i) iterate(20, 0, false);
    g_mem_trace.mode = 0;
    g_interp.unwinding = 1;
    for (int i = 0; i < 12; ++i) iterate(20, 0, false);
    g_interp.unwinding = 0;
    EXPECT_EQ(stats().skips, 0u);
}

TEST_F(IdleTest, InterruptCheckDrivesTheDetector) {
    ctx.gpr[8] = 100000;
    ctx.cop0[PSX_COP0_SR] = 0x401;
    irq_set_mask(1);
    for (int i = 0; i < 8; ++i) {
        cpu_clock_state()->now += 20;
        ctx.gpr[8] -= 1;
        irq_check_at_pc(&ctx, kLoopPc);
    }
    EXPECT_GE(stats().skips, 1u);
    EXPECT_EQ(irq_last_check_pc(), kLoopPc);
}

TEST_F(IdleTest, HorizonSiteLists) {
    size_t main_before = cpu_horizon_site_count();
    cpu_add_horizon_site(0);
    EXPECT_EQ(cpu_horizon_site_count(), main_before);
    for (uint32_t i = 0; i < 60; ++i) cpu_add_horizon_site(0x80100000 + 4 * i);
    EXPECT_EQ(cpu_horizon_site_count(), 48u) << "the 49th distinct site is ignored";
    cpu_add_extra_horizon_site(0x80200000);
    cpu_add_extra_horizon_site(0x80200000);
    EXPECT_EQ(cpu_extra_horizon_site_count(), 1u);
    EXPECT_EQ(cpu_vsync_wait_hook(&ctx, 0x80100000), 0);

    char buf[512];
    int n = cpu_vsync_skip_json(buf, sizeof buf);
    std::string json(buf, n);
    EXPECT_NE(json.find("\"horizon_sites\":48"), std::string::npos) << json;
    EXPECT_NE(json.find("\"extra_horizon_sites\":1"), std::string::npos) << json;
    EXPECT_EQ(json.front(), '"') << "members only, no braces";
    char small[16];
    EXPECT_EQ(cpu_vsync_skip_json(small, sizeof small), 15);
}

}  // namespace
