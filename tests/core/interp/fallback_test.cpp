/*
 * Checks when the dispatch fallback interprets code, when it refuses, and where it hands control
 * back. Each test places a few instructions in fake RAM, marks pages dirty or addresses as
 * compiled through g_fake, runs from a pc and then reads the registers, the logged interrupt
 * checks and the interpreter's counters. Cases that end the process run in a child, as do those
 * that need environment limits read afresh. Later tests cover cycle batching, timed loads, the
 * precise slice, and the unwinding of nested calls when the host stack runs low or a callee
 * returns elsewhere.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "core/dispatch.h"
#include "core/fallback.h"
#include "core/interp.h"
#include "core/interp_links.h"
#include "debug/services/dbg.h"
#include "fake_machine.h"
#include "mips_asm.h"

using namespace mips;

namespace {

// Gives each test a fresh machine and context. The batch counters and psx_precise_slice_armed lie
// outside that reset, so tests that change them put them right themselves.
class FallbackTest : public ::testing::Test {
protected:
    CpuContext ctx;
    void SetUp() override { fake_fallback_machine(&ctx); }
};

TEST_F(FallbackTest, SentinelOutsideHandlerLeavesWithZeroPc) {
    // A non-zero start value, so that the zero expected below must have been written by the run.
    ctx.pc = 0x1234;
    EXPECT_EQ(interp_run_from(&ctx, 0x80000048, 0), 1);
    EXPECT_EQ(ctx.pc, 0u);
    EXPECT_EQ(g_interp.sentinel_outside_handler, 1u);
}

TEST_F(FallbackTest, CleanCodeOutsideGameTextIsNotInterpreted) {
    put32(0x20000, addiu(2, 0, 5));
    // Physical 0x20000 lies below the game text, which starts at 0xCDC54, and its page is not
    // dirty, so the fallback declines with 0 and runs nothing.
    EXPECT_EQ(dispatch_fallback(&ctx, 0x80020000, 0), 0);
    EXPECT_EQ(ctx.gpr[2], 0u);
    EXPECT_EQ(g_interp.instructions, 0u);
}

TEST_F(FallbackTest, CleanGameTextWithoutRowRunsOneInstruction) {
    load_words(0x100000, {addiu(2, 0, 5), addiu(3, 0, 6)});
    // 0x100000 is inside the game text but has no row, so there is no compiled code to enter. One
    // instruction is interpreted and the pc moves on by 4, giving the dispatcher another chance at
    // the next address.
    EXPECT_EQ(dispatch_fallback(&ctx, 0x80100000, 0), 1);
    EXPECT_EQ(ctx.gpr[2], 5u);
    EXPECT_EQ(ctx.gpr[3], 0u);
    EXPECT_EQ(ctx.pc, 0x80100004u);
    EXPECT_EQ(g_fake.check_kinds.back(), 3u);  // static code reached
}

TEST_F(FallbackTest, VerifiedGameRowRunsCompiledCode) {
    // With a row for this address the fallback calls the compiled code, and the pc it leaves
    // becomes the result. The instruction count stays 0 as proof that nothing was interpreted.
    g_fake.game_rows = {0x100000};
    g_fake.on_game_call = [](CpuContext* c, uint32_t) {
        c->pc = 0x80100100;
        return 1;
    };
    EXPECT_EQ(dispatch_fallback(&ctx, 0x80100000, 0), 1);
    EXPECT_EQ(ctx.pc, 0x80100100u);
    EXPECT_EQ(g_interp.instructions, 0u);
}

TEST_F(FallbackTest, DirtyLoopYieldsAtInstructionGuard) {
    // Pages are given as physical address divided by 4 KiB, so 0x20 covers 0x20000 to 0x20FFF.
    g_fake.dirty_pages = {0x20};
    // Tight loop: addiu, branch back, delay-slot nop; counts iterations in r2.
    load_words(0x20000, {addiu(2, 2, 1), beq(0, 0, -2), nop()});
    EXPECT_EQ(dispatch_fallback(&ctx, 0x80020000, 0), 1);
    EXPECT_STREQ(interp_last_yield_reason(), "instruction guard");
    EXPECT_EQ(g_interp.guard_yields, 1u);
    // 1,000,000 loop iterations of the step loop; each branch also ran its slot.
    EXPECT_EQ(g_interp.instructions, 1000000u + 500000u);
    // One turn is two steps, the addiu and the branch with its slot, so 1,000,000 steps add 1 to
    // r2 500,000 times and end back at the loop's head.
    EXPECT_EQ(ctx.gpr[2], 500000u);
    EXPECT_EQ(ctx.pc, 0x80020000u);
}

// The debug interface's turn in the interpreter: at every 4,096th
// step of one run, where a jump or taken branch has just failed to hand
// control back; a count that falls between two of them passes.
int g_debug_polls = 0;

TEST_F(FallbackTest, DebugPollsComeEvery4096thInstructionAtATransfer) {
    DbgHooks hooks{};
    hooks.poll = [] { ++g_debug_polls; };
    dbg_install_hooks(&hooks);
    const struct {
        const char* name;
        std::vector<uint32_t> loop;
        int polls;  // over the run's 1,000,000 steps
    } cases[] = {
        // A branch runs with its delay slot in one step: a transfer every
        // 2nd step, so at 4,096, 8,192 ... 999,424.
        {"two steps a turn", {addiu(2, 2, 1), beq(0, 0, -2), nop()}, 1000000 / 4096},
        // A transfer every 3rd step: only multiples of 12,288 are both.
        {"three steps a turn", {addiu(2, 2, 1), addiu(3, 3, 1), beq(0, 0, -3), nop()}, 1000000 / 12288},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The machine is rebuilt for each case so that the step count and registers start from
        // zero; the dirty page has to be set again afterwards.
        fake_fallback_machine(&ctx);
        g_fake.dirty_pages = {0x20};
        load_words(0x20000, c.loop);
        g_debug_polls = 0;
        EXPECT_EQ(dispatch_fallback(&ctx, 0x80020000, 0), 1);
        EXPECT_STREQ(interp_last_yield_reason(), "instruction guard");
        // The integer divisions give 244 polls for the two-step loop and 81 for the three-step
        // one.
        EXPECT_EQ(g_debug_polls, c.polls);
    }
    // Removes the hooks before the local structure goes out of scope, and so that later tests run
    // without them.
    dbg_install_hooks(nullptr);
}

TEST_F(FallbackTest, StopAddressEndsRunWithStopKind) {
    g_fake.dirty_pages = {0x20};
    load_words(0x20000, {addiu(2, 0, 1), addiu(3, 0, 2), addiu(4, 0, 3)});
    // The stop address is the second instruction: the first one runs, the second does not, and an
    // interrupt check of kind 2 is logged with the stop address as its resume pc.
    EXPECT_EQ(dispatch_fallback(&ctx, 0x80020000, 0x80020004), 1);
    EXPECT_EQ(ctx.pc, 0x80020004u);
    EXPECT_EQ(ctx.gpr[3], 0u);
    ASSERT_FALSE(g_fake.check_kinds.empty());
    EXPECT_EQ(g_fake.check_kinds.back(), 2u);
    EXPECT_EQ(g_fake.checks.back(), 0x80020004u);
}

TEST_F(FallbackTest, AbortOnFirstInstructionIsUnknown) {
    g_fake.dirty_pages = {0x20};
    put32(0x20000, i_type(63, 0, 0, 0));
    // With nothing executed yet the fallback can still answer 0, leaving the caller free to treat
    // the address as unknown. The abort record stays behind for inspection.
    EXPECT_EQ(dispatch_fallback(&ctx, 0x80020000, 0), 0);
    EXPECT_EQ(g_interp.abort_flag, 1u);
    EXPECT_STREQ(g_interp.abort_reason, "primary opcode");
}

TEST_F(FallbackTest, AbortAfterFirstInstructionEndsRunAsFailure) {
    g_fake.dirty_pages = {0x20};
    load_words(0x20100, {addiu(2, 0, 1), i_type(63, 0, 0, 0)});
    // One instruction has already changed the state here, so the run cannot be declined and the
    // process exits instead. The bad word is opcode 63 shifted left by 26, or 0xFC000000, at the
    // second address. Exit code 1 tells the abort apart from a failed chdir, 3, and from a normal
    // return, 0. The child works in a scratch directory, where files with relative names would
    // land.
    EXPECT_EXIT(
        {
            const char* base = std::getenv("KELVANE_TEST_TMP");
            const auto dir = std::filesystem::path(base ? base : "/tmp") / "core_fallback_abort";
            std::filesystem::create_directories(dir);
            if (chdir(dir.c_str()) != 0) std::exit(3);
            dispatch_fallback(&ctx, 0x80020100, 0);
            std::exit(0);
        },
        ::testing::ExitedWithCode(1),
        "interpreter abort: primary opcode @ PC=0x80020104 word=0xFC000000 \\(entered at 0x80020100, 1 "
        "instructions\\)");
}

TEST_F(FallbackTest, TransferToCleanCodeHandsBack) {
    g_fake.dirty_pages = {0x20};
    // The addiu sits in the jump's delay slot, so r2 must be 9 even though control leaves for
    // clean code at once.
    load_words(0x20000, {j(0x80030000), addiu(2, 0, 9)});
    EXPECT_EQ(dispatch_fallback(&ctx, 0x80020000, 0), 1);
    EXPECT_EQ(ctx.pc, 0x80030000u);
    EXPECT_EQ(ctx.gpr[2], 9u);
    EXPECT_EQ(g_interp.last_handoff_pc, 0x80030000u);
}

TEST_F(FallbackTest, TargetAlreadyCheckedThisCycleIsNotCheckedAgain) {
    g_fake.dirty_pages = {0x20};
    load_words(0x20000, {j(0x80030000), nop()});
    // Marks the jump target as already checked in this cycle. The hand-off still takes place but
    // logs no check; with the set emptied, the same run logs exactly one.
    g_fake.checked_here = {0x80030000};
    EXPECT_EQ(dispatch_fallback(&ctx, 0x80020000, 0), 1);
    EXPECT_EQ(ctx.pc, 0x80030000u);
    EXPECT_TRUE(g_fake.checks.empty());
    g_fake.checked_here.clear();
    EXPECT_EQ(dispatch_fallback(&ctx, 0x80020000, 0), 1);
    ASSERT_EQ(g_fake.check_kinds.size(), 1u);
    EXPECT_EQ(g_fake.check_kinds[0], 1u);  // an interpreted branch target
    EXPECT_EQ(g_fake.checks[0], 0x80030000u);
}

TEST_F(FallbackTest, HandOffLeavesNoPendingLoadDelay) {
    // Page 1 is in the low range where a loaded value reaches its register one instruction late.
    // The jump follows the load directly, so the value must be settled before control leaves the
    // interpreter.
    g_fake.dirty_pages = {0x1};
    put32(0x5000, 0x77);
    load_words(0x1000, {lw(5, 0, 8), j(0x80030000), nop()});
    ctx.gpr[8] = 0x80005000;
    EXPECT_EQ(dispatch_fallback(&ctx, 0x80001000, 0), 1);
    EXPECT_EQ(ctx.gpr[5], 0x77u);
    EXPECT_EQ(g_interp.delay_active, 0u);
}

TEST_F(FallbackTest, HotEntryAndEntryBitmapCountEntries) {
    g_fake.dirty_pages = {0x2A};
    load_words(0x2A000, {j(0x80030000), nop()});
    dispatch_fallback(&ctx, 0x8002A000, 0);
    dispatch_fallback(&ctx, 0x8002A000, 0);
    // Slots are looked up by physical address. Both runs enter at 0x2A000, and each counts only
    // its jump, which gives 2 entries and 2 instructions; the entry bitmap marks that word and not
    // the next.
    const HotEntrySlot* s = interp_hot_entry(0x2A000);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->entries, 2u);
    EXPECT_EQ(s->instructions, 2u);  // the jump; its slot is counted apart
    EXPECT_EQ(interp_entry_bit(0x2A000), 1);
    EXPECT_EQ(interp_entry_bit(0x2A004), 0);
}

TEST_F(FallbackTest, RecursionGuardHaltsOnceAboveLimit) {
    // A depth of 256 equals the default limit and is let through; 257 is over it and ends the
    // process with the message.
    EXPECT_EXIT(
        {
            ::unsetenv("PSX_RECURSION_LIMIT");
            g_fake.dispatch_depth = 256;
            g_fake.dirty_pages = {0x20};
            put32(0x20000, j(0x80030000));
            dispatch_fallback(&ctx, 0x80020000, 0);
            g_fake.dispatch_depth = 257;
            dispatch_fallback(&ctx, 0x80020000, 0);
        },
        ::testing::ExitedWithCode(1), "recursion guard tripped");
}

TEST_F(FallbackTest, EnvironmentLimitsAreClamped) {
    // Limits are read once per process: each case runs in a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Values that are too small are raised to the floor: a limit of 10 becomes 32 and 10 KiB
    // becomes 64 KiB. The child reports the comparison through its exit code, 0 for a match and 2
    // otherwise.
    EXPECT_EXIT(
        {
            ::setenv("PSX_RECURSION_LIMIT", "10", 1);
            ::setenv("PSX_MIXED_STACK_KB", "10", 1);
            std::exit(interp_recursion_limit() == 32 && interp_mixed_stack_limit_bytes() == 64 * 1024 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
    // With both variables unset the defaults apply: a depth of 256 and 700 KiB of stack.
    EXPECT_EXIT(
        {
            ::unsetenv("PSX_RECURSION_LIMIT");
            ::unsetenv("PSX_MIXED_STACK_KB");
            std::exit(interp_recursion_limit() == 256 && interp_mixed_stack_limit_bytes() == 700 * 1024 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(FallbackTest, BatchOfZeroChangesNothing) {
    // A batch that is not empty keeps its limit, so the 40 set here by hand stays in force: 3 + 10
    // = 13 is held back, and 13 + 30 = 43 passes 40 and is committed whole.
    cpu_batch_pending = 3;
    cpu_batch_limit = 40;
    cpu_batch_cycles(0);
    EXPECT_EQ(cpu_batch_pending, 3u);
    EXPECT_EQ(g_fake.cycles, 0u);
    cpu_batch_cycles(10);
    EXPECT_EQ(cpu_batch_pending, 13u);
    cpu_batch_cycles(30);  // reaches the limit: commits
    EXPECT_EQ(cpu_batch_pending, 0u);
    EXPECT_EQ(g_fake.cycles, 43u);
    cpu_batch_pending = 0;
}

TEST_F(FallbackTest, TimedLoadCostDependsOnPendingTarget) {
    put32(0x5000, 0xABCD1234);
    struct Case {
        uint8_t pending;
        uint32_t target;
        uint64_t cycles;
    } cases[] = {{32, 5, 1 + 7}, {5, 5, 1 + 5}, {6, 5, 1 + 5}};
    // With no load pending, shown by target 32, the load costs 1 + 7 cycles. With one pending it
    // costs 1 + 5, whether or not it names the same register.
    for (const Case& c : cases) {
        // Starts the cycle count again from zero for each case. It also wipes RAM, so the word has
        // to be stored once more.
        SetUp();
        put32(0x5000, 0xABCD1234);
        cpu_batch_pending = 0;
        // A deadline of 0 is already due, so each batch gets a limit of 1 and any charge is
        // committed.
        g_fake.deadline = 0;  // commit every charge at once
        ctx.load_scoreboard.pending_target = c.pending;
        ctx.load_scoreboard.pending_latency = 5;
        EXPECT_EQ(mem_load32_timed(&ctx, 0x80005000, c.target, 1u << 8), 0xABCD1234u);
        EXPECT_EQ(g_fake.cycles + cpu_batch_pending, c.cycles) << int(c.pending);
        EXPECT_EQ(ctx.load_scoreboard.pending_target, c.target);
        // Offset 2 holds the upper half of the little-endian word 0xABCD1234.
        EXPECT_EQ(mem_load16_timed(&ctx, 0x80005002, c.target, 0), 0xABCDu);
    }
}

TEST_F(FallbackTest, PreciseSliceFiresOnlyWhenDue) {
    // The row marks the jump's target as compiled code, which is what lets the slice end at a
    // place that can be dispatched.
    g_fake.game_rows = {0x100010};
    load_words(0x100000, {addiu(2, 2, 1), addiu(3, 3, 1), j(0x80100010), nop()});
    g_fake.cycles_to_event = 4;
    psx_precise_slice_armed = 0;
    EXPECT_EQ(cpu_precise_slice_gate(&ctx, 0x80100000, 4, 0), 0) << "the gate is shut while the switch is off";
    EXPECT_EQ(ctx.gpr[2], 0u);
    psx_precise_slice_armed = 1;
    // An event 100 cycles away is not due within the 4 passed to the gate, so it stays shut; at 4
    // cycles it opens and the code is interpreted up to the jump's target.
    g_fake.cycles_to_event = 100;
    EXPECT_EQ(cpu_precise_slice_gate(&ctx, 0x80100000, 4, 0), 0);
    g_fake.cycles_to_event = 4;
    EXPECT_EQ(cpu_precise_slice_gate(&ctx, 0x80100000, 4, 0), 1);
    EXPECT_EQ(ctx.pc, 0x80100010u);
    EXPECT_EQ(ctx.gpr[2], 1u);
    EXPECT_EQ(g_precise_slice.stop_reason, 1u);
    EXPECT_EQ(g_precise_slice.end_dispatchable, 1u);
    // This switch is a global that the fixture does not reset, and left on it would carry over
    // into later tests.
    psx_precise_slice_armed = 0;
}

TEST_F(FallbackTest, DeliverableNowFollowsStatusBits) {
    // Bit 0 of the status register enables interrupts and bit 10 unmasks the hardware line, but
    // nothing is pending yet. Each later step changes one condition: a line raised, the enable bit
    // cleared, then a software interrupt through bit 8 of both registers. Being inside an
    // exception overrides them all.
    ctx.cop0[12] = 0x401;
    EXPECT_EQ(irq_deliverable_now(&ctx), 0);
    g_fake.pending_bits = 1;
    EXPECT_EQ(irq_deliverable_now(&ctx), 1);
    ctx.cop0[12] = 0x400;
    EXPECT_EQ(irq_deliverable_now(&ctx), 0);
    ctx.cop0[12] = 0x101;
    ctx.cop0[13] = 0x100;
    EXPECT_EQ(irq_deliverable_now(&ctx), 1);
    g_fake.in_exception = true;
    EXPECT_EQ(irq_deliverable_now(&ctx), 0);
}

}  // namespace

namespace {

// Consumes about depth * 64 KiB of host stack, then runs f.
template <typename F>
__attribute__((noinline)) void on_deep_stack(int depth, F&& f) {
    // Volatile keeps the array from being optimised away, and the write after the call keeps this
    // frame alive while f runs.
    volatile char pad[64 * 1024];
    pad[0] = static_cast<char>(depth);
    if (depth > 0)
        on_deep_stack(depth - 1, f);
    else
        f();
    pad[sizeof pad - 1] = pad[0];
}

TEST_F(FallbackTest, MixedCallNearStackLimitStartsUnwinding) {
    g_fake.game_rows = {0x100000};
    int calls = 0;
    g_fake.on_game_call = [&](CpuContext* c, uint32_t) {
        ++calls;
        c->pc = 0;
        return 1;
    };
    EXPECT_EQ(interp_call_game_mixed(&ctx, 0x80100000), 1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(g_dispatch.unwinding, 0u);
    // Depths 12 down to 0 make 13 frames of 64 KiB, about 832 KiB, which is past the default limit
    // of 700 KiB.
    on_deep_stack(12, [&] {
        EXPECT_GT(interp_host_stack_used(), uint64_t{700} * 1024);
        EXPECT_EQ(interp_call_game_mixed(&ctx, 0x80100000), 1);
    });
    EXPECT_EQ(calls, 1);  // not called: unwinding instead
    EXPECT_EQ(g_dispatch.unwinding, 1u);
    EXPECT_EQ(ctx.pc, 0x80100000u);
    g_dispatch.unwinding = 0;
}

TEST_F(FallbackTest, NestedCallReturningElsewhereUnwindsUntilItsReturnAddress) {
    g_fake.game_rows = {0x100000};
    // The compiled callee comes back with a different stack pointer.
    g_fake.on_game_call = [](CpuContext* c, uint32_t) {
        c->gpr[29] -= 16;
        c->gpr[31] = 0x80100200;
        c->pc = 0;
        return 1;
    };
    load_words(0x80020000, {jal(0x80100000), nop()});
    ctx.gpr[29] = 0x801FFF00;
    uint32_t next = 0;
    EXPECT_EQ(interp_step(&ctx, 0x80020000, interp_fetch_word(0x20000), &next), 1);
    EXPECT_EQ(g_dispatch.unwinding, 1u);
    EXPECT_EQ(ctx.pc, 0x80100200u);
    ASSERT_EQ(g_fake.bails.size(), 1u);
    // The record holds the expected return address and stack pointer, then the actual ones. The
    // return address is the jal's plus 8; the callee's stack is 16 lower, 0x801FFEF0 instead of
    // 0x801FFF00.
    EXPECT_EQ(g_fake.bails[0], (std::array<uint32_t, 4>{0x80020008, 0x801FFF00, 0x80100200, 0x801FFEF0}));
    // Once control is back at the call's return address with its stack, the
    // unwinding ends and that level resumes there.
    ctx.gpr[29] = 0x801FFF00;
    ctx.pc = 0x80020008;
    EXPECT_EQ(interp_call_return_check(&ctx, 0x80020008, 0x801FFF00), 0);
    EXPECT_EQ(g_dispatch.unwinding, 0u);
    EXPECT_EQ(ctx.pc, 0u);
}

}  // namespace
