/*
 * Tests the interpreter's diagnostic probes on a fake machine: per-frame hot-address counts,
 * crossings between interpreted and compiled code, watched calls, and lockstep replay of recorded
 * memory accesses. A test either feeds a probe directly or loads a small guest program and runs it
 * through dispatch_fallback, then reads counters, rings or JSON text. The probes, the fake machine
 * and host_frame_count are global state, so the fixture resets probe settings around each test.
 * Per-frame probes bucket events by host_frame_count, which must be set before the events are
 * made. Tests of a tripping probe use a child process, because a trip ends the process.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/fallback.h"
#include "core/interp.h"
#include "core/interp_links.h"
#include "core/interp_probe.h"
#include "fake_machine.h"
#include "host/services/crash.h"
#include "host/services/diag.h"
#include "mips_asm.h"

using namespace mips;

namespace {

class ProbeTest : public ::testing::Test {
protected:
    CpuContext ctx;
    // The machine is set up first, then the probes are cleared one by one, since each keeps its
    // own state and a count left over from an earlier test would break the exact numbers expected
    // below.
    void SetUp() override {
        fake_fallback_machine(&ctx);
        host_frame_count = 0;
        interp_hot_pc_reset();
        interp_xprobe_reset();
        // Zero limits disarm the boundary probe, so tests that merely cross the boundary cannot
        // end the process.
        interp_xprobe_arm(0, 0, 0);
        interp_xprobe_watch_set("");
        interp_callret_watch(0, 0);
        interp_lockstep_reset();
        interp_memtrace_reset();
        // Replaces the whole hook table after the reset, so nothing an earlier test put there
        // carries over.
        g_mem_trace = MemTraceHooks{};
    }
    // Switches off what a test may have left armed, even when an ASSERT made it return early.
    void TearDown() override {
        interp_memtrace_reset();
        interp_callret_watch(0, 0);
        interp_lockstep_reset();
        interp_xprobe_arm(0, 0, 0);
        interp_xprobe_watch_set("");
    }
};

// A frame enters the ring only when a count arrives in a later frame. Counts in frames 5, 5 and 7
// thus leave one closed entry, frame 5 with two counts, while frame 7 stays in the cur_ fields.
TEST_F(ProbeTest, HotPcHistoryClosesFramesInOrder) {
    HotPcHistory* h = interp_hot_pc_history(kHotDispatch8001A954);
    for (uint32_t frame : {5u, 5u, 7u}) {
        host_frame_count = frame;
        // Makes the clock differ per frame, 500 and then 700, so the test can tell which moment
        // the closed entry was stamped with.
        g_fake.cycles = 100 * frame;
        interp_hot_pc_count(h);
    }
    ASSERT_EQ(h->sequence, 1u);
    EXPECT_EQ(h->ring[0].frame, 5u);
    EXPECT_EQ(h->ring[0].count, 2u);
    EXPECT_EQ(h->ring[0].cycle, 700u);  // written when frame 7 began
    EXPECT_EQ(h->cur_frame, 7u);
    EXPECT_EQ(h->cur_count, 1u);
    EXPECT_EQ(h->max_per_frame, 2u);
    char buf[512];
    interp_hot_pc_history_json(h, buf, sizeof buf);
    EXPECT_STREQ(buf,
                 "  \"dispatch_8001A954\": {\"max_per_frame\":2,\"cur_frame\":7,\"cur_count\":1,\"history\":["
                 "{\"f\":5,\"n\":2,\"cyc\":700}]},\n");
}

TEST_F(ProbeTest, HotPcHistoryKeepsTheLast32FramesOldestFirst) {
    HotPcHistory* h = interp_hot_pc_history(kHotDispatch80046264);
    // Each frame counts frame % 3 + 1 times, so the maximum is 3 and frame 39 has 1. Frame 40 is
    // still open at the end, which leaves 39 closed frames for a ring of 32.
    for (uint32_t frame = 1; frame <= 40; ++frame) {
        host_frame_count = frame;
        for (uint32_t k = 0; k < frame % 3 + 1; ++k) interp_hot_pc_count(h);
    }
    EXPECT_EQ(h->sequence, 39u);
    EXPECT_EQ(h->max_per_frame, 3u);
    std::vector<char> buf(8192);
    interp_hot_pc_history_json(h, buf.data(), buf.size());
    const std::string s(buf.data());
    // Frames 8..39 are kept, 8 first; frame 7 has left the ring.
    EXPECT_NE(s.find("\"history\":[{\"f\":8,"), std::string::npos) << s;
    EXPECT_EQ(s.find("{\"f\":7,"), std::string::npos);
    EXPECT_NE(s.find("{\"f\":39,\"n\":1,"), std::string::npos);
}

TEST_F(ProbeTest, FallbackCountsTheHotAddresses) {
    g_fake.all_dirty = true;
    load_words(0x1A954, {j(0x80030000), nop()});
    load_words(0x46264, {j(0x80030000), nop()});
    g_fake.all_dirty = false;
    // Pages are physical addresses shifted right by 12: 0x1A954 is in page 0x1A and 0x46264 in
    // page 0x46. The page of 0x80030000 is left out, so the jump in each program leaves dirty code
    // and ends the interpreted run.
    g_fake.dirty_pages = {0x1A, 0x46};
    host_frame_count = 3;
    dispatch_fallback(&ctx, 0x8001A954, 0);
    dispatch_fallback(&ctx, 0x8001A954, 0);
    dispatch_fallback(&ctx, 0x80046264, 0);
    dispatch_fallback(&ctx, 0x80046268, 0);  // not a watched address
    EXPECT_EQ(interp_hot_pc_history(kHotDispatch8001A954)->cur_count, 2u);
    EXPECT_EQ(interp_hot_pc_history(kHotDispatch80046264)->cur_count, 1u);
    // Re-entry from the interpreter has a counter of its own; a dispatch from outside must not
    // touch it.
    EXPECT_EQ(interp_hot_pc_history(kHotReentryInterp8001A954)->cur_count, 0u);
    char buf[1024];
    interp_hot_pc_json(buf, sizeof buf);
    const std::string s(buf);
    // Compares positions in the text to pin the order in which the counters are printed.
    EXPECT_LT(s.find("\"reentry_interp_8001A954\""), s.find("\"dispatch_8001A954\""));
    EXPECT_LT(s.find("\"dispatch_8001A954\""), s.find("\"dispatch_80046264\""));
}

// Addresses are reduced to their low 29 bits when stored, so 0xA0001000 becomes 0x1000 and
// 0xFFFFFFFF becomes 0x1FFFFFFF. Commas, semicolons, spaces and tabs all separate numbers, and
// runs of them are skipped.
TEST_F(ProbeTest, WatchListParsing) {
    struct Case {
        const char* text;
        std::vector<uint32_t> want;
    };
    // The last case keeps a pointer into this string, so it must be complete before the table is
    // built and stay unchanged while the loop runs.
    std::string many;
    for (int i = 1; i <= 40; ++i) many += std::to_string(i) + ",";
    std::vector<uint32_t> first32;
    for (uint32_t i = 1; i <= 32; ++i) first32.push_back(i);
    const Case cases[] = {
        {"0x80010000, 0x80020000;0x3", {0x00010000, 0x00020000, 3}},
        {" \t;;0xA0001000", {0x00001000}},
        {"010 10", {8, 10}},             // a leading 0 is octal
        {"12, abc, 5", {12}},            // stops at the first non-number
        {"", {}},
        {"0xFFFFFFFF", {0x1FFFFFFF}},
        {many.c_str(), first32},         // at most 32
    };
    for (const Case& c : cases) {
        interp_xprobe_watch_set(c.text);
        std::vector<uint32_t> got;
        for (uint32_t i = 0; i < interp_xprobe_watch_count(); ++i) {
            uint32_t v = 0;
            ASSERT_EQ(interp_xprobe_watch_get(i, &v), 1);
            got.push_back(v);
        }
        EXPECT_EQ(got, c.want) << c.text;
        // A marker value: a get at an index one past the end must return 0 and leave the output
        // alone.
        uint32_t v = 0xDEAD;
        EXPECT_EQ(interp_xprobe_watch_get(interp_xprobe_watch_count(), &v), 0);
        EXPECT_EQ(v, 0xDEADu);
    }
}

// A limit of zero means no limit, not "trip at the first crossing". Counting goes on regardless:
// every frame shows 5000 crossings, and as they all target 0x8001A954, the a954 count is 5000 too.
TEST_F(ProbeTest, ZeroThresholdsNeverTrip) {
    interp_xprobe_arm(0, 0, 0);
    for (uint32_t frame = 0; frame < 3; ++frame) {
        host_frame_count = frame;
        for (int k = 0; k < 5000; ++k) interp_xprobe_record(0x80020000, kXpJal, 0, 0x8001A954, 0, 0, 0, 0);
    }
    EXPECT_EQ(interp_xprobe_tripped(), 0);
    std::vector<char> buf(1 << 16);
    interp_xprobe_json(buf.data(), buf.size());
    const std::string s(buf.data());
    EXPECT_NE(s.find("\"tripped\": 0"), std::string::npos);
    EXPECT_NE(s.find("{\"f\":0,\"cr\":5000,\"a954\":5000,"), std::string::npos) << s.substr(0, 400);
    // Frame 2 is still open when the report is made; building the report closes it into the
    // summary.
    EXPECT_NE(s.find("{\"f\":2,\"cr\":5000,"), std::string::npos);
}

// An interpreted loop (code patched at run time, so no compiled code may run
// it) calls a compiled game function on every pass: each call crosses the
// boundary. Armed at two crossings per frame, the third call halts the run.
void boundary_program(CpuContext* ctx) {
    // The loop lives in page 0x20 and is interpreted, while 0x100000 is listed as a compiled game
    // function, so each jal from one to the other is a crossing.
    g_fake.dirty_pages = {0x20};
    g_fake.game_rows = {0x100000};
    g_fake.on_game_call = [](CpuContext* c, uint32_t) {
        // v0 serves as the call counter that the tests read afterwards.
        c->gpr[2] += 1;
        c->pc = 0;  // returned to the caller
        return 1;
    };
    // t0 := 5; loop: jal game; nop; addiu t0,t0,-1; bne t0,zero,loop; nop; j clean; nop
    load_words(0x20000, {addiu(8, 0, 5), jal(0x80100000), nop(), addiu(8, 8, -1), bne(8, 0, -4), nop(),
                         j(0x80030000), nop()});
    // Register 29 is the stack pointer; it gets an address near the top of the 2 MB of RAM.
    ctx->gpr[29] = 0x801FFF00;
}

// Runs as the fatal dump of a process that is about to exit. It prints to stderr because that is
// the stream EXPECT_EXIT matches, and the static buffer keeps 64 KB off the stack.
void print_probe_report() {
    static char buf[1 << 16];
    interp_xprobe_json(buf, sizeof buf);
    std::fprintf(stderr, "%s\n", buf);
}

// The count has to exceed the limit: with a limit of 2, crossings one and two pass and the third
// trips, hence "cr":3 in the report.
TEST_F(ProbeTest, BoundaryProbeTripsOnTheFirstCrossingOverThreshold) {
    boundary_program(&ctx);
    host_frame_count = 4;
    // The statement runs in a child process, so the arming, the trip and the guest's progress
    // there do not reach the parent. If nothing trips, the child exits with 0 and the test fails.
    EXPECT_EXIT(
        {
            crash_set_fatal_dump(print_probe_report);
            interp_xprobe_arm(2, 0, 0);
            dispatch_fallback(&ctx, 0x80020000, 0);
            std::exit(0);
        },
        ::testing::ExitedWithCode(1),
        "xprobe: interp<->compiled boundary onset trip(.|\n)*\"tripped\": 1, \"trip_frame\": 4(.|\n)*"
        "\"summary\": \\[\\{\"f\":4,\"cr\":3,");
    // The run itself went through all five calls while nothing was armed.
    EXPECT_EQ(dispatch_fallback(&ctx, 0x80020000, 0), 1);
    // Exactly the parent's five calls; those made in the child left this context alone.
    EXPECT_EQ(ctx.gpr[2], 5u);
    EXPECT_EQ(interp_xprobe_tripped(), 0);
}

TEST_F(ProbeTest, BoundaryProbeWaitsOutTheWarmupAndCountsPerFrame) {
    boundary_program(&ctx);
    // The third argument is the first frame in which a trip is possible. Frame 9 comes before 10,
    // so five crossings against a limit of 2 go by.
    interp_xprobe_arm(2, 0, 10);
    host_frame_count = 9;  // before the warm-up ends: five crossings, no trip
    EXPECT_EQ(dispatch_fallback(&ctx, 0x80020000, 0), 1);
    EXPECT_EQ(interp_xprobe_tripped(), 0);
    // Each pass in a frame of its own: two crossings per frame at most.
    interp_xprobe_arm(2, 0, 0);
    // Ten crossings in total, but two in each frame. They would trip the limit of 2 if the count
    // did not start again with every frame.
    for (uint32_t f = 20; f < 25; ++f) {
        host_frame_count = f;
        interp_xprobe_record(0x80020004, kXpJal, 0, 0x80100000, 0, 0, 0, 0);
        interp_xprobe_record(0x80020004, kXpJal, 0, 0x80100000, 0, 0, 0, 0);
    }
    EXPECT_EQ(interp_xprobe_tripped(), 0);
}

TEST_F(ProbeTest, WatchedTargetsAndOverlayNotesAreRecorded) {
    // The list stores this as 0x00100000, yet the call to 0x80100000 below is recorded, so targets
    // are matched by physical address.
    interp_xprobe_watch_set("0x80100000");
    boundary_program(&ctx);
    host_frame_count = 2;
    EXPECT_EQ(dispatch_fallback(&ctx, 0x80020000, 0), 1);
    uint32_t regs[32] = {};
    regs[2] = 0x22;
    // A decoy: if the note took ds from a0 instead of v0, the report would show 0x44.
    regs[4] = 0x44;
    regs[29] = 0x801FF000;
    interp_xprobe_note(regs, 0x80100000, 0x80050000, 1);  // site 1: ds from v0
    interp_xprobe_note(regs, 0x80200000, 0x80050000, 0);  // not watched: nothing
    std::vector<char> buf(1 << 16);
    interp_xprobe_json(buf.data(), buf.size());
    const std::string s(buf.data());
    // The source is the address of the jal itself, the second word of the program, not its return
    // address.
    EXPECT_NE(s.find("\"op\":\"JAL\",\"site\":0,\"src\":\"0x80020004\",\"tgt\":\"0x80100000\""),
              std::string::npos)
        << s;
    // The note's site 1 is printed as 21, which keeps it apart from the site 0 of the interpreted
    // jal above.
    EXPECT_NE(s.find("\"op\":\"RES\",\"site\":21,\"src\":\"0x80050000\",\"tgt\":\"0x80100000\",\"ds\":\"0x00000022\""),
              std::string::npos);
    EXPECT_EQ(s.find("0x80200000"), std::string::npos);
    EXPECT_NE(s.find("\"d\":1"), std::string::npos);  // one mixed call deep
}

TEST_F(ProbeTest, JsonViewsStayBoundedWithTinyBuffers) {
    interp_xprobe_watch_set("0x8001A954");
    // 18000 crossings over 600 frames give the views plenty of text, so the small sizes below cut
    // it at different places.
    for (uint32_t f = 0; f < 600; ++f) {
        host_frame_count = f;
        for (int k = 0; k < 30; ++k) interp_xprobe_record(0x80020000, kXpJalr, 0, 0x8001A954, 1, 2, 3, 0);
        interp_hot_pc_count(interp_hot_pc_history(kHotDispatch8001A954));
    }
    interp_lockstep_set_window(1, 2);
    using View = size_t (*)(char*, size_t);
    // All the views share one contract: write at most size bytes including the terminator, and
    // return the length without it.
    const View views[] = {interp_hot_pc_json, interp_xprobe_json, interp_lockstep_func_json, interp_lockstep_json};
    for (View view : views) {
        std::vector<char> full(1 << 20);
        const size_t whole = view(full.data(), full.size());
        ASSERT_EQ(whole, std::strlen(full.data()));
        // Size 0 must write nothing, not even a terminator; size 1 has room for the terminator
        // alone.
        for (size_t size : {size_t{0}, size_t{1}, size_t{2}, size_t{17}, size_t{100}, size_t{300}, size_t{5000}}) {
            // The 16 extra bytes are a guard zone; any '#' that changes at or past size is an
            // overrun.
            std::vector<char> buf(size + 16, '#');
            const size_t n = view(buf.data(), size);
            if (size > 0) {
                EXPECT_LT(n, size);
                // Truncated text is still terminated, and the return value is what was written,
                // not what would have been needed.
                EXPECT_EQ(std::strlen(buf.data()), n);
            } else {
                EXPECT_EQ(n, 0u);
            }
            for (size_t k = size; k < buf.size(); ++k) ASSERT_EQ(buf[k], '#') << "wrote past " << size;
        }
    }
}

// A JALR inside the watch window, into a compiled game function that returns.
TEST_F(ProbeTest, CallReturnWatchRecordsInterpretedJalr) {
    g_fake.dirty_pages = {0x20};
    g_fake.game_rows = {0x100000};
    g_fake.on_game_call = [](CpuContext* c, uint32_t) {
        c->gpr[2] = 0x1234;
        // The callee changes s0, so finding 0x55 in after_s0 shows that the entry is completed
        // after the call returns.
        c->gpr[16] = 0x55;
        c->pc = 0;
        return 1;
    };
    load_words(0x20000, {jalr(31, 9), nop(), jalr(31, 9), nop(), j(0x80030000), nop()});
    ctx.gpr[9] = 0x80100000;
    ctx.gpr[29] = 0x801FFF00;
    // The second JALR is at 0x80020008, past the upper bound. It runs, but adds no entry, so the
    // sequence stays at 1.
    interp_callret_watch(0x80020000, 0x80020004);  // only the first JALR
    host_frame_count = 6;
    EXPECT_EQ(dispatch_fallback(&ctx, 0x80020000, 0), 1);
    uint64_t seq = 0;
    const CallRetEntry* ring = interp_callret_ring(&seq);
    ASSERT_EQ(seq, 1u);
    const CallRetEntry& e = ring[0];
    EXPECT_EQ(e.frame, 6u);
    EXPECT_EQ(e.jalr_pc, 0x80020000u);
    EXPECT_EQ(e.target, 0x80100000u);
    EXPECT_EQ(e.ra, 0x80020008u);  // linked before the call
    EXPECT_EQ(e.outcome, 5u);      // mixed game call, resumed at the return address
    EXPECT_EQ(e.v0, 0x1234u);
    EXPECT_EQ(e.after_s0, 0x55u);
    // Equals ra: the JALR at 0x80020000 links past its delay slot, 0x80020000 + 8, and the run
    // goes on from there.
    EXPECT_EQ(e.next_pc, 0x80020008u);
}

// Each dispatch ends in exactly one counter. Frame 20 counts as unhandled rather than disabled,
// which shows that the window 10 to 20 includes its upper end.
TEST_F(ProbeTest, LockstepCountsSegmentsItCannotCheck) {
    g_fake.game_rows = {0x100000};
    // The compiled function (nops up to 0x80100100) declines in frame 20.
    g_fake.on_game_call = [](CpuContext* c, uint32_t) {
        // Returning 0 means the compiled call did not run. The dispatch still reports success, but
        // there is no compiled segment to check.
        if (host_frame_count == 20) return 0;
        // Reports 64 words as executed, with no register or memory changed, which is just what the
        // interpreter gets from running the nops.
        c->pc = 0x80100100;
        return 1;
    };
    interp_lockstep_set_window(10, 20);
    const struct {
        uint32_t frame;
        bool in_exception;
    } calls[] = {{5, false}, {10, false}, {15, true}, {20, false}, {21, false}};
    for (const auto& c : calls) {
        host_frame_count = c.frame;
        g_fake.in_exception = c.in_exception;
        EXPECT_EQ(dispatch_fallback(&ctx, 0x80100000, 0), 1);
    }
    // Points at the live counters, so the same pointer is read again after the window changes.
    const LockstepCounters* k = interp_lockstep_counters();
    EXPECT_EQ(k->skipped_disabled, 2u);   // frames 5 and 21
    EXPECT_EQ(k->skipped_irq, 1u);        // inside an exception handler
    EXPECT_EQ(k->skipped_unhandled, 1u);  // the compiled call did not run
    EXPECT_EQ(k->segments_checked, 1u);   // frame 10, replayed without divergence
    char buf[1024];
    interp_lockstep_func_json(buf, sizeof buf);
    EXPECT_NE(std::string(buf).find("\"found\":0,\"kind\":\"none\""), std::string::npos);
    EXPECT_NE(std::string(buf).find("\"window\":[10,20]"), std::string::npos);
    // Switched off: not even counted.
    interp_lockstep_set_window(0, 0);
    host_frame_count = 5;
    dispatch_fallback(&ctx, 0x80100000, 0);
    // Frame 5 lies outside the window of 0 to 0 and would have made this 3 if that setting were
    // treated as an ordinary window. It also shows that setting a window does not clear the
    // counters.
    EXPECT_EQ(k->skipped_disabled, 2u);
}

// Records a read and a write, then replays a run that differs in one way.
TEST_F(ProbeTest, ReplayReportsEachKindOfDivergence) {
    // One access of the replayed run. For reads, value is unused, since the replay supplies the
    // data.
    struct Op {
        bool write;
        uint32_t size, address, value;
    };
    // Kind 1 is a read that differs in address or size, 2 a write address, 3 a write value. Kind 0
    // with matched 0 means that the accesses agreed but their number did not: one too many, or one
    // left over.
    struct Case {
        const char* name;
        std::vector<Op> replay;
        int matched;
        uint32_t kind, addr, actual, expected;
    };
    const Case cases[] = {
        {"same", {{false, 4, 0x1000, 0}, {true, 2, 0x2000, 0xBEEF}}, 1, 0, 0, 0, 0},
        {"read-addr", {{false, 4, 0x1004, 0}}, 0, 1, 0x1004, 0x1004, 0x1000},
        {"read-size", {{false, 2, 0x1000, 0}}, 0, 1, 0x1000, 0x1000, 0x1000},
        {"write-addr", {{false, 4, 0x1000, 0}, {true, 2, 0x2002, 0xBEEF}}, 0, 2, 0x2002, 0x2002, 0x2000},
        {"write-val", {{false, 4, 0x1000, 0}, {true, 2, 0x2000, 0xBEEE}}, 0, 3, 0x2000, 0xBEEE, 0xBEEF},
        {"exhausted", {{false, 4, 0x1000, 0}, {true, 2, 0x2000, 0xBEEF}, {false, 4, 0x3000, 0}}, 0, 0, 0, 0, 0},
        {"leftover", {{false, 4, 0x1000, 0}}, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(interp_memtrace_record_begin(), 1);
        EXPECT_EQ(interp_memtrace_record_begin(), 0);  // already recording
        // While recording, the real value passes through unchanged.
        EXPECT_EQ(interp_memtrace_on_read(0x1000, 4, 0xCAFE), 0xCAFEu);
        interp_memtrace_on_write(0x2000, 2, 0xBEEF);
        // irq starts at 1 so that the 0 checked below must have been written by the call.
        uint32_t count = 0, irq = 1;
        ASSERT_EQ(interp_memtrace_record_end(&count, &irq), 1);
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(irq, 0u);

        // Every case replays the two accesses recorded just above, starting from the first.
        ASSERT_EQ(interp_memtrace_replay_begin(), 1);
        EXPECT_EQ(g_interp.replay, 1u);
        EXPECT_EQ(g_mem_trace.mode, 2);
        for (const Op& op : c.replay) {
            if (op.write) {
                interp_memtrace_on_write(op.address, op.size, op.value);
            } else {
                // Passes 0 as the memory value, so 0xCAFE can only come from the recording. A read
                // that does not match, or comes after the last recorded access, yields 0.
                const uint32_t v = interp_memtrace_on_read(op.address, op.size, 0);
                const bool good = op.size == 4 && op.address == 0x1000;
                EXPECT_EQ(v, good ? 0xCAFEu : 0u);
            }
        }
        // kind starts at 9, a value no case expects, so a call that failed to set it would show.
        uint32_t pos = 0, kind = 9, pc = 0, addr = 0, actual = 0, expected = 0;
        EXPECT_EQ(interp_memtrace_replay_end(&pos, &kind, &pc, &addr, &actual, &expected), c.matched);
        EXPECT_EQ(kind, c.kind);
        if (c.kind) {
            EXPECT_EQ(addr, c.addr);
            EXPECT_EQ(actual, c.actual);
            EXPECT_EQ(expected, c.expected);
        }
        // Ending the replay clears both flags even after a divergence; otherwise the next case
        // could not start recording.
        EXPECT_EQ(g_interp.replay, 0u);
        EXPECT_EQ(g_mem_trace.mode, 0);
    }
}

TEST_F(ProbeTest, RecordingOverflowFailsAndBlocksReplay) {
    ASSERT_EQ(interp_memtrace_record_begin(), 1);
    // The loop bound is inclusive, so this makes one read more than the buffer holds.
    for (uint32_t i = 0; i <= kMemtraceOps; ++i) interp_memtrace_on_read(4 * i, 4, i);
    uint32_t count = 0, irq = 0;
    EXPECT_EQ(interp_memtrace_record_end(&count, &irq), 0);
    // The count stops at the capacity; the extra read marks the recording as failed instead of
    // being stored.
    EXPECT_EQ(count, kMemtraceOps);
    // A recording with accesses missing cannot be compared, so the replay is refused and its flag
    // stays clear.
    EXPECT_EQ(interp_memtrace_replay_begin(), 0);
    EXPECT_EQ(g_interp.replay, 0u);
}

// Mode 1 is recording and 0 is off. The bracket keeps a depth, and only the outermost end restores
// the mode that was active before.
TEST_F(ProbeTest, HostAccessBracketBypassesTheHooksAndNests) {
    ASSERT_EQ(interp_memtrace_record_begin(), 1);
    interp_host_access_begin();
    interp_host_access_begin();
    EXPECT_EQ(g_mem_trace.mode, 0);
    interp_host_access_end();
    EXPECT_EQ(g_mem_trace.mode, 0);
    interp_host_access_end();
    EXPECT_EQ(g_mem_trace.mode, 1);
    interp_host_access_end();  // never below zero
    EXPECT_EQ(g_mem_trace.mode, 1);
    // After the surplus end, an ordinary pair must still bring recording back.
    interp_host_access_begin();
    interp_host_access_end();
    EXPECT_EQ(g_mem_trace.mode, 1);
    uint32_t count = 0, irq = 0;
    EXPECT_EQ(interp_memtrace_record_end(&count, &irq), 1);
}

}  // namespace

namespace {

// The third of the five entries freezes the trace; the fourth and fifth must not freeze it again,
// so the count is exactly 1.
TEST_F(ProbeTest, FunctionTraceFreezesAtTheNthInterpreterEntry) {
    g_fake.dirty_pages = {0x20};
    load_words(0x20000, {j(0x80030000), nop()});
    interp_fntrace_set_freeze(0x80020000, 3);
    for (int k = 0; k < 5; ++k) dispatch_fallback(&ctx, 0xA0020000, 0);  // any segment: physical match
    EXPECT_EQ(g_fake.fn_trace_freezes, 1u);
    // Zeros switch the freeze off: five more entries leave the earlier count as it was.
    interp_fntrace_set_freeze(0, 0);
    for (int k = 0; k < 5; ++k) dispatch_fallback(&ctx, 0x80020000, 0);
    EXPECT_EQ(g_fake.fn_trace_freezes, 1u);
}

}  // namespace

namespace {

// Reading the report closes the frame into the summary, but the frame's
// counters run on: the fourth crossing still trips a limit of three.
TEST_F(ProbeTest, ReadingTheReportMidFrameDoesNotDelayATrip) {
    // The frame number stays at 8 throughout, so the three crossings before the report and the one
    // after it belong to the same frame.
    host_frame_count = 8;
    EXPECT_EXIT(
        {
            interp_xprobe_arm(3, 0, 0);
            static char buf[4096];
            for (int k = 0; k < 3; ++k) interp_xprobe_record(0x80020000, kXpJ, 0, 0x80100000, 0, 0, 0, 0);
            interp_xprobe_json(buf, sizeof buf);
            interp_xprobe_record(0x80020000, kXpJ, 0, 0x80100000, 0, 0, 0, 0);
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "xprobe: interp<->compiled boundary onset trip");
}

}  // namespace

namespace {

// A compiled game function checked against the interpreter: the fake
// compiled run below does what the guest code at 0x80100000 does, or differs
// from it in one planted way.
enum class Plant { None, WriteValue, Register, ReadAddress };
// The planted fault is a global because compiled_increment has the fixed signature of the
// game-call hook. The test sets it before each dispatch.
Plant g_plant = Plant::None;

// Mirrors the guest code access for access, one read and then one write, because the replay
// compares them in order. It sets t0 as well, since the registers are compared at the end.
int compiled_increment(CpuContext* c, uint32_t) {
    c->gpr[8] = 0x80000000;
    // The word at 0x80005008 reads as 0, so this fault makes the function store 1.
    const uint32_t a = g_plant == Plant::ReadAddress ? 0x80005008 : 0x80005000;
    uint32_t v = c->read32(a) + 1;
    // Only the register is off here: v0 becomes 0x49, while the stored word is still 0x42.
    c->gpr[2] = g_plant == Plant::Register ? v + 7 : v;
    // Applied after v0 was set, so the register is right at 0x42 and only the stored word is
    // wrong, at 0x44.
    if (g_plant == Plant::WriteValue) v += 2;
    c->write32(0x80005004, v);
    c->pc = 0;  // returned to the caller
    return 1;
}

// The dispatch runs the compiled function while recording its accesses, then interprets the guest
// code from the same entry, feeding it the recorded reads. The first difference goes into the
// report.
TEST_F(ProbeTest, LockstepReplaysACompiledFunctionInTheInterpreter) {
    g_fake.game_rows = {0x100000};
    g_fake.on_game_call = compiled_increment;
    // lui t0,0x8000; lw v0,0x5000(t0); nop; addiu v0,v0,1; sw v0,0x5004(t0); jr ra; nop
    load_words(0x100000, {lui(8, 0x8000), lw(2, 0x5000, 8), nop(), addiu(2, 2, 1), sw(2, 0x5004, 8), jr(31), nop()});
    // A reg of -1 marks a divergence in memory rather than in a register. For Plant::None the last
    // three fields are not checked.
    const struct {
        Plant plant;
        const char* kind;
        int32_t reg;
        uint32_t expected, actual;
    } cases[] = {
        {Plant::None, "none", 0, 0, 0},
        {Plant::WriteValue, "write-val", -1, 0x42, 0x44},
        {Plant::Register, "gpr", 2, 0x42, 0x49},
        {Plant::ReadAddress, "read-addr", -1, 0x80005000, 0x80005008},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        g_plant = c.plant;
        // Resets before every case, so the counter is 1 and the report belongs to this case alone.
        interp_lockstep_reset();
        interp_lockstep_set_window(0, 10);
        // The input 0x41 makes the right result 0x42; clearing the output word keeps the previous
        // case's store from passing as this one's.
        put32(0x5000, 0x41);
        put32(0x5004, 0);
        ctx.gpr[31] = 0x80030000;
        host_frame_count = 1;
        EXPECT_EQ(dispatch_fallback(&ctx, 0x80100000, 0), 1);
        // The compiled run is what stays; the replay changed no memory.
        const uint32_t stored = c.plant == Plant::WriteValue ? 0x44u : c.plant == Plant::ReadAddress ? 1u : 0x42u;
        EXPECT_EQ(get32(0x5004), stored);
        const LockstepFuncReport* r = interp_lockstep_func_report();
        // A segment that diverges counts as checked too.
        EXPECT_EQ(interp_lockstep_counters()->segments_checked, 1u);
        EXPECT_EQ(r->found, c.plant == Plant::None ? 0u : 1u);
        char buf[2048];
        interp_lockstep_func_json(buf, sizeof buf);
        EXPECT_NE(std::string(buf).find(std::string("\"kind\":\"") + c.kind + "\""), std::string::npos) << buf;
        if (c.plant != Plant::None) {
            EXPECT_EQ(r->entry, 0x80100000u);
            EXPECT_EQ(r->reg, c.reg);
            // For a wrong read address the report carries the address the interpreter wanted,
            // 0x80005000, not the one the compiled run used.
            if (c.plant == Plant::ReadAddress) {
                EXPECT_EQ(r->addr, 0x80005000u);
            } else {
                EXPECT_EQ(r->interp_expected, c.expected);
                EXPECT_EQ(r->compiled_actual, c.actual);
            }
        }
        EXPECT_EQ(g_interp.replay, 0u);
        EXPECT_EQ(g_mem_trace.mode, 0);
    }
    // Leaves no planted fault behind for a later user of compiled_increment.
    g_plant = Plant::None;
}

}  // namespace
