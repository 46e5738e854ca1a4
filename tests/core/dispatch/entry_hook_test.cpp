#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "savestate/services/savestate_hooks.h"

namespace {

class EntryHookTest : public CoreTest {};

int g_armed_saves = 0;

TEST_F(EntryHookTest, GameEntryFiresOnceOnTheArmedPcOrItsAlias) {
    g_armed_saves = 0;
    savestate_set_armed_writer([](CpuContext*) { ++g_armed_saves; });
    dispatch_set_game_entry(0x80010000u);
    mem_mark_code_written(0x10000, 0x88000);  // the executable's load left its pages dirty
    poke32(0, 0xDEAD);
    testing::internal::CaptureStdout();
    dispatch_on_function_entry(&ctx, 0xBFC00000u);
    EXPECT_EQ(dispatch_game_entered(), 0);
    dispatch_on_function_entry(&ctx, 0x00010000u);
    EXPECT_EQ(dispatch_game_entered(), 1);
    EXPECT_EQ(peek32(0), 0u);                // RAM head cleared
    EXPECT_EQ(mem_needs_interp(0x10000), 0);  // text pages clean again
    EXPECT_EQ(g_armed_saves, 1);
    poke32(0, 0xBEEF);
    dispatch_on_function_entry(&ctx, 0x80010000u);
    EXPECT_EQ(peek32(0), 0xBEEFu);
    EXPECT_EQ(g_armed_saves, 1);
    // The entry is said once, with the pc it was reached at.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "kelvane runtime: game entry reached at PC=0x00010000\n");
    savestate_set_armed_writer(nullptr);
}

// With stdout a pipe (block-buffered, as under a parent that reads it) the
// entry line is in the pipe as soon as the entry has fired, not at the
// next flush: a watcher waiting for it sees it when it happens.
TEST_F(EntryHookTest, TheEntryLineIsInThePipeWhenTheEntryFires) {
    std::fflush(stdout);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const int saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    dispatch_set_game_entry(0x80010000u);
    dispatch_on_function_entry(&ctx, 0x80010000u);
    // Read at once, without waiting: only what reached the pipe is there.
    ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    char buf[256];
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    const std::string got = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    EXPECT_EQ(dispatch_game_entered(), 1);
    EXPECT_EQ(got, "kelvane runtime: game entry reached at PC=0x80010000\n");
}

TEST_F(EntryHookTest, UnarmedTriggerNeverFires) {
    testing::internal::CaptureStdout();
    dispatch_on_function_entry(&ctx, 0x80010000u);
    EXPECT_EQ(dispatch_game_entered(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(EntryHookTest, StackSwitchRingSkipsTheFirstCall) {
    ctx.gpr[29] = 0x801FFF00u;
    dispatch_on_function_entry(&ctx, 0x80010000u);
    uint64_t seq = 0;
    dispatch_sp_ring(&seq);
    EXPECT_EQ(seq, 0u);
    ctx.gpr[29] = 0x801FFE00u;  // same 64 KiB: not a switch
    dispatch_on_function_entry(&ctx, 0x80010004u);
    dispatch_sp_ring(&seq);
    EXPECT_EQ(seq, 0u);
    ctx.gpr[29] = 0x1F8003F0u;
    ctx.gpr[31] = 0x80010100u;
    dispatch_on_function_entry(&ctx, 0x80010008u);
    const SpRingEntry* ring = dispatch_sp_ring(&seq);
    ASSERT_EQ(seq, 1u);
    EXPECT_EQ(ring[0].last_sp, 0x801FFF00u);  // only switches update it
    EXPECT_EQ(ring[0].sp, 0x1F8003F0u);
    EXPECT_EQ(ring[0].pc, 0x80010008u);
    EXPECT_EQ(ring[0].ra, 0x80010100u);
    uint64_t count = 0;
    const RecentEntry* recent = dispatch_recent_entries(&count);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(recent[2].pc, 0x80010008u);
}

TEST_F(EntryHookTest, TraceRecordsOnlySelectedEntriesAndFreezesAtLowPc) {
    dispatch_on_function_entry(&ctx, 0x80010000u);
    uint64_t seq = 0;
    EXPECT_EQ(dispatch_fn_trace(&seq), nullptr);
    EXPECT_EQ(seq, 0u);

    dispatch_fn_trace_arm(0x80010000u);
    dispatch_on_function_entry(&ctx, 0x80010000u);
    dispatch_on_function_entry(&ctx, 0x80010004u);  // not armed
    dispatch_fn_trace(&seq);
    EXPECT_EQ(seq, 1u);

    dispatch_fn_trace_set_all(1);
    ctx.gpr[4] = 0xA0;
    dispatch_on_function_entry(&ctx, 0x00000020u);  // recorded, then frozen
    dispatch_on_function_entry(&ctx, 0x80010000u);
    const FnTraceEntry* trace = dispatch_fn_trace(&seq);
    ASSERT_EQ(seq, 2u);
    EXPECT_EQ(trace[1].pc, 0x20u);
    EXPECT_EQ(trace[1].a0, 0xA0u);
    EXPECT_EQ(dispatch_fn_trace_frozen(), 1);
}

// The debug commands' controls: 0 empties the armed list, 0xFFFFFFFF traces
// everything, other pcs are added once each, up to 32; reset unfreezes.
TEST_F(EntryHookTest, TraceCommandsArmClearAndRead) {
    for (uint32_t i = 0; i < 40; ++i) interp_fntrace_arm(0x80010000u + 4 * i);
    interp_fntrace_arm(0x80010000u);  // already armed
    for (uint32_t i = 0; i < 40; ++i) dispatch_on_function_entry(&ctx, 0x80010000u + 4 * i);
    EXPECT_EQ(interp_fntrace_count(), 32u);
    ASSERT_NE(interp_fntrace_get(31), nullptr);
    EXPECT_EQ(interp_fntrace_get(31)->pc, 0x8001007Cu);
    EXPECT_EQ(interp_fntrace_get(32), nullptr);

    interp_fntrace_arm(0);  // the armed list emptied
    dispatch_on_function_entry(&ctx, 0x80010000u);
    EXPECT_EQ(interp_fntrace_count(), 32u);

    interp_fntrace_arm(0xFFFFFFFFu);  // everything
    dispatch_on_function_entry(&ctx, 0x80090000u);
    EXPECT_EQ(interp_fntrace_count(), 33u);
    interp_fntrace_clear();
    dispatch_on_function_entry(&ctx, 0x80090000u);
    EXPECT_EQ(interp_fntrace_count(), 33u);

    interp_fntrace_arm(0x80090000u);
    dispatch_on_function_entry(&ctx, 0x00000010u);  // a call to a low address freezes
    dispatch_on_function_entry(&ctx, 0x80090000u);
    EXPECT_EQ(interp_fntrace_count(), 33u);
    interp_fntrace_reset();
    EXPECT_EQ(interp_fntrace_count(), 0u);
    dispatch_on_function_entry(&ctx, 0x80090000u);
    EXPECT_EQ(interp_fntrace_count(), 1u);
    EXPECT_EQ(interp_fntrace_get(0)->pc, 0x80090000u);
}

TEST_F(EntryHookTest, ContinuationAfterUnwindingRecordsABail) {
    ctx.gpr[29] = 0x801FFF00u;
    g_dispatch.last_bios_key = 0x1FC00000u;
    g_dispatch.outermost_continuations = 1;
    dispatch_on_function_entry(&ctx, 0x80010000u);
    dispatch_on_function_entry(&ctx, 0x80010004u);  // unchanged: nothing new
    uint32_t w1 = 0, w3 = 0;
    uint64_t count = 0;
    dispatch_bail_top(&w1, &w3, nullptr, nullptr, &count, nullptr);
    EXPECT_EQ(w1, 0x1FC00000u);
    EXPECT_EQ(w3, 0x80010000u);
    EXPECT_EQ(count, 1u);
}

// ---- Generated-code helpers ----

TEST_F(EntryHookTest, ScoreboardHelpers) {
    LoadScoreboard& sb = ctx.load_scoreboard;
    sb.pending_target = 5;
    sb.pending_latency = 5;
    cpu_promote_load(&ctx);
    EXPECT_EQ(sb.latency[5], 5);
    EXPECT_EQ(sb.last_promoted, 5);
    EXPECT_EQ(sb.count_index, 5);
    EXPECT_EQ(sb.pending_target, 32);
    // Outstanding units are consumed instead of cycles.
    cpu_tick_plain(&ctx);
    EXPECT_EQ(sb.latency[5], 4);
    EXPECT_EQ(g_fakes.batch_cycles, 0u);
    cpu_scoreboard_clear(&ctx, (1u << 5) | 1u);
    EXPECT_EQ(sb.latency[5], 0);
    cpu_tick_plain(&ctx);
    EXPECT_EQ(g_fakes.batch_cycles, 1u);
    sb.latency[0] = 3;
    cpu_scoreboard_clear(&ctx, 1u);  // bit 0 ignored
    EXPECT_EQ(sb.latency[0], 3);
}

}  // namespace
