// Memory-op recording and replay see every guest load, the timed loads that
// generated code and the interpreter use included: while either is armed
// those loads leave their direct RAM road for the bus.
#include <gtest/gtest.h>

#include <cstring>

#include "core/interp.h"
#include "core/interp_probe.h"
#include "core/memory.h"
#include "whole_core.h"

namespace {

class Memtrace : public ::testing::Test {
protected:
    void SetUp() override {
        reset_whole_core(&ctx);
        interp_memtrace_reset();
        const uint32_t words[2] = {0x11223344, 0x55667788};
        std::memcpy(g_mem.ram + 0x1000, words, sizeof words);
        saved_road = psx_timed_load_ram;
        psx_timed_load_ram = g_mem.ram;  // generated code's inline road open
    }
    void TearDown() override {
        interp_memtrace_reset();
        psx_timed_load_ram = saved_road;
    }
    // The three load roads: generated code's inline one, and the two timed
    // loads it and the interpreter call.
    void run_loads(uint32_t* out) {
        out[0] = psx_load_timed(&ctx, 0x80001000, 8, 0, 4);
        out[1] = mem_load32_timed(&ctx, 0x80001004, 9, 0);
        out[2] = mem_load16_timed(&ctx, 0x80001002, 10, 0);
    }
    CpuContext ctx;
    const uint8_t* saved_road = nullptr;
};

TEST_F(Memtrace, TimedLoadsAreRecordedAndReplayed) {
    ASSERT_EQ(interp_memtrace_record_begin(), 1);
    EXPECT_EQ(psx_timed_load_ram, nullptr);  // the inline road is closed while armed
    uint32_t got[3] = {};
    run_loads(got);
    mem_write32(0x80001008, 0xCAFEF00D);
    uint32_t count = 0, irq = 0;
    ASSERT_EQ(interp_memtrace_record_end(&count, &irq), 1);
    EXPECT_EQ(psx_timed_load_ram, g_mem.ram);  // and open again afterwards
    EXPECT_EQ(got[0], 0x11223344u);
    EXPECT_EQ(got[1], 0x55667788u);
    EXPECT_EQ(got[2], 0x1122u);
    ASSERT_EQ(count, 4u);
    const MemtraceOp* ops = interp_memtrace_ops(nullptr);
    const MemtraceOp want[] = {
        {0, 4, 0x80001000, 0x11223344}, {0, 4, 0x80001004, 0x55667788}, {0, 2, 0x80001002, 0x1122},
        {1, 4, 0x80001008, 0xCAFEF00D}};
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(ops[i].kind, want[i].kind) << i;
        EXPECT_EQ(ops[i].size, want[i].size) << i;
        EXPECT_EQ(ops[i].address, want[i].address) << i;
        EXPECT_EQ(ops[i].value, want[i].value) << i;
    }

    // RAM changes; the replay still reads what the recorded run read, and
    // its write does not reach memory.
    std::memset(g_mem.ram + 0x1000, 0, 16);
    ASSERT_EQ(interp_memtrace_replay_begin(), 1);
    EXPECT_EQ(psx_timed_load_ram, nullptr);
    uint32_t again[3] = {};
    run_loads(again);
    mem_write32(0x80001008, 0xCAFEF00D);
    uint32_t pos = 0, kind = 0, pc = 0, addr = 0, actual = 0, expected = 0;
    EXPECT_EQ(interp_memtrace_replay_end(&pos, &kind, &pc, &addr, &actual, &expected), 1);
    EXPECT_EQ(pos, 4u);
    EXPECT_EQ(kind, 0u);
    EXPECT_EQ(again[0], got[0]);
    EXPECT_EQ(again[1], got[1]);
    EXPECT_EQ(again[2], got[2]);
    EXPECT_EQ(mem_read32(0x80001008), 0u);
}

TEST_F(Memtrace, ReplayEndsUnmatchedWhenTheRunReadsAnAddressNotRecorded) {
    ASSERT_EQ(interp_memtrace_record_begin(), 1);
    mem_load32_timed(&ctx, 0x80001000, 8, 0);
    uint32_t count = 0, irq = 0;
    ASSERT_EQ(interp_memtrace_record_end(&count, &irq), 1);
    ASSERT_EQ(interp_memtrace_replay_begin(), 1);
    EXPECT_EQ(mem_load32_timed(&ctx, 0x80001004, 8, 0), 0u);
    uint32_t pos = 0, kind = 0, pc = 0, addr = 0, actual = 0, expected = 0;
    EXPECT_EQ(interp_memtrace_replay_end(&pos, &kind, &pc, &addr, &actual, &expected), 0);
    EXPECT_EQ(kind, 1u);  // read-addr
    EXPECT_EQ(actual, 0x80001004u);
    EXPECT_EQ(expected, 0x80001000u);
}

}  // namespace
