// The interpreter's per-instruction step against the real clock, cache model
// and bus: register arithmetic may take a lean path, and that path must leave
// exactly the state the full instruction sequence (interp_execute) leaves.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/clock.h"
#include "core/codepage.h"
#include "overlay/services/overlay_capture.h"
#include "core/context.h"
#include "core/dispatch.h"
#include "core/interp.h"
#include "core/irq.h"
#include "core/memory.h"
#include "whole_core.h"

namespace {

constexpr uint32_t kCode = 0x80010000;

uint32_t r_type(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa, uint32_t fn) {
    return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | fn;
}
uint32_t i_type(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
    return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}

struct Snapshot {
    uint32_t gpr[32];
    LoadScoreboard sb;
    uint64_t now, with_batch;
    uint32_t batch, next, result;
    uint32_t covered;

    bool operator==(const Snapshot& o) const { return std::memcmp(this, &o, sizeof *this) == 0; }
};

void fresh_machine(CpuContext* ctx, const std::vector<uint32_t>& prog) {
    reset_whole_core(ctx);
    cpu_sync_devices();  // a device deadline ahead, so single cycles fit before it
    interp_clear_coverage();
    std::memcpy(g_mem.ram + (kCode & 0x1FFFFF), prog.data(), prog.size() * 4);
    const uint32_t data[] = {0x11223344u, 0x80000001u, 7u, 0xFFFF8000u};
    std::memcpy(g_mem.ram + 0x20000, data, sizeof data);
}

// Runs the straight-line program twice over (the second pass hits the
// cache) through the given step, recording the state after every word.
template <typename Step>
std::vector<Snapshot> run(const std::vector<uint32_t>& prog, Step step) {
    CpuContext ctx;
    fresh_machine(&ctx, prog);
    std::vector<Snapshot> trace;
    for (int pass = 0; pass < 2; ++pass) {
        for (uint32_t i = 0; i < prog.size(); ++i) {
            const uint32_t pc = kCode + 4 * i;
            Snapshot s;
            std::memset(&s, 0, sizeof s);  // padding too: snapshots compare bytewise
            s.result = static_cast<uint32_t>(step(&ctx, pc, prog[i], &s.next));
            std::memcpy(s.gpr, ctx.gpr, sizeof s.gpr);
            s.sb = ctx.load_scoreboard;
            s.now = cpu_cycle_now();
            s.with_batch = cpu_cycles_now();
            s.batch = cpu_batch_pending;
            s.covered = overlay_exec_bitmap[(pc & 0x1FFFFF) >> 7];
            trace.push_back(s);
        }
    }
    return trace;
}

TEST(InterpLeanPathTest, ArithmeticStepsLeaveTheStateOfTheFullSequence) {
    enum { zero = 0, at = 1, t0 = 8, t1, t2, t3, t4, t5 };
    // Loads followed at once by uses of the loaded register (latency still
    // counting down), loads to r0, and every arithmetic form, r0 as target.
    const std::vector<uint32_t> prog = {
        i_type(15, zero, t0, 0x8002),   // lui   t0, 0x8002
        i_type(35, t0, t1, 0),          // lw    t1, 0(t0)
        r_type(t1, t1, t2, 0, 33),      // addu  t2, t1, t1   (uses the load at once)
        i_type(35, t0, t3, 4),          // lw    t3, 4(t0)
        r_type(0, t3, t4, 3, 3),        // sra   t4, t3, 3
        r_type(t0, t4, t5, 0, 42),      // slt   t5, t0, t4
        i_type(33, t0, t2, 12),         // lh    t2, 12(t0)
        i_type(9, zero, t4, 0x7FFF),    // addiu t4, zero, 0x7FFF (no use of t2)
        r_type(t2, t4, t5, 0, 43),      // sltu  t5, t2, t4
        i_type(35, t0, zero, 8),        // lw    zero, 8(t0)
        r_type(t5, t4, zero, 0, 39),    // nor   zero, t5, t4
        r_type(t4, t5, t1, 0, 7),       // srav  t1, t5, t4
        r_type(t4, t5, t1, 0, 4),       // sllv  t1, t5, t4
        r_type(t1, t3, t2, 0, 35),      // subu  t2, t1, t3
        i_type(10, t2, at, 0xFFFF),     // slti  at, t2, -1
        i_type(11, t2, at, 0x0010),     // sltiu at, t2, 16
        i_type(12, t3, t4, 0xF0F0),     // andi  t4, t3, 0xF0F0
        i_type(13, t4, t4, 0x000F),     // ori   t4, t4, 0x000F
        i_type(14, t4, t5, 0xFFFF),     // xori  t5, t4, 0xFFFF
        r_type(t5, t4, t0, 0, 37),      // or    t0, t5, t4
        r_type(t0, t0, t0, 0, 36),      // and   t0, t0, t0
        r_type(0, t0, t3, 31, 2),       // srl   t3, t0, 31
        0,                              // nop
    };
    const auto lean = run(prog, interp_step);
    const auto full = run(prog, interp_execute);
    ASSERT_EQ(lean.size(), full.size());
    for (size_t i = 0; i < lean.size(); ++i) EXPECT_TRUE(lean[i] == full[i]) << "after word " << i;
    EXPECT_GT(lean.back().now, lean.front().now);
}

}  // namespace
