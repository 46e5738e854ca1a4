// Memory-trace, execution-ring, code-path and frame-history commands
// through the test transport: the range tables and their limits, the
// watches' argument rules, the function-entry trace's sequence window,
// the empty frame history, the lockstep check over a planted mismatch, the
// boundary probe's watch list, dump files confined to the dump folder, and
// one JSON object with its id from every command for bare and hostile
// arguments.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/entry_hook.h"
#include "core/interp_probe.h"
#include "core/memory.h"
#include "debug/dbg_core.h"
#include "debug/dbg_dump.h"
#include "debug/dbg_memtrace.h"
#include "debug/services/dbg.h"
#include "host/services/diag.h"
#include "json_check.h"
#include "json_reply.h"
#include "psx_runtime.h"
#include "test_transport.h"

namespace fs = std::filesystem;

namespace {

// Adds the outer braces, so the bodies in the tests are bare field lists.
std::string req(TestTransport& t, const std::string& body) { return t.request("{" + body + "}"); }

// Read only by the test that sends bare and hostile arguments. A command left out of this list
// misses that check of its reply's form.
const char* const kCommands[] = {
    "wtrace_range", "wtrace_arm", "wtrace_add", "wtrace_disarm", "wtrace_del", "wtrace_disarm_all", "wtrace_ranges",
    "wtrace_stats", "wtrace_reset", "wtrace_clear", "wtrace_dump", "wtrace_boot_stats", "wtrace_boot_reset",
    "wtrace_boot_dump", "wtrace_boot_summary", "wtrace_all_stats", "wtrace_all_reset", "wtrace_all_dump",
    "wtrace_trans_stats", "wtrace_trans_reset", "wtrace_trans_dump", "call_focus_stats", "call_focus_reset",
    "call_focus_dump", "mmio_dump", "mmio_clear", "rtrace_arm", "rtrace_ranges", "rtrace_stats", "rtrace_clear",
    "rtrace_dump", "gp1_dump", "capture_freeze", "record_frame", "record_frame_dump", "record_reads_dump",
    "frame_fingerprint", "irqctx_ring", "sp_ring", "disp_ring", "d44_ring", "present_ring", "freeze_check",
    "insn_freeze", "insn_freeze_status", "insn_freeze_target", "insn_freeze_snapshot", "dirty_insn_gate",
    "s3_smear_watch", "callret_watch", "ra_load_watch", "event_ring_dump", "event_ring_tail", "event_ring_clear",
    "dirty_ram_stats", "dirty_ram_unsupported", "chain_trace", "fntrace_arm", "fntrace_arm_clear", "fntrace_armed",
    "fntrace_clear", "fntrace_dump", "dirty_block_log", "dirty_flow_log", "dirty_insn_log", "dirty_block_dump_file",
    "dirty_insn_dump_file", "lockstep", "lockstep_func", "xprobe", "xprobe_arm", "xprobe_watch", "history",
    "get_frame", "frame_range", "frame_timeseries", "first_failure", "read_frame_ram", "set_snapshot",
    "get_snapshots", "dirty_break_range", "dirty_break_clear", "dirty_break_state"};

// Gives each test a clean start. The trace tables, rings, watches and frame counter live in the
// process and outlast a test, so they are reset both before and after. Trace state that a new test
// arms needs its reset in TearDown, which also runs when an ASSERT ends the test early.
class DebugMemtrace : public ::testing::Test {
protected:
    // Parent of the dump folder. Keeping the dumps one level down lets a test look here for a file
    // that got out through "../".
    fs::path dir;
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        dir = fs::temp_directory_path() / ("dbg_memtrace_" + std::to_string(getpid()));
        // Clears what an earlier process with the same id may have left behind.
        fs::remove_all(dir);
        fs::create_directories(dir);
        dbg_dump_set_folder(dir / "debug_dumps");
        dbg_memtrace_reset();
        // Tests that depend on the frame number set this counter themselves, since no emulation
        // loop runs here to advance it.
        host_frame_count = 0;
    }
    void TearDown() override {
        dbg_memtrace_reset();
        interp_fntrace_clear();
        interp_fntrace_reset();
        interp_lockstep_reset();
        interp_memtrace_reset();
        // Equal bounds make an empty window, which records nothing.
        interp_callret_watch(0, 0);
        interp_xprobe_watch_set("");
        interp_xprobe_arm(0, 0, 0);
        // The setting is dropped before the folder is deleted, so nothing after this test is
        // pointed at a path that is gone.
        dbg_dump_set_folder({});
        fs::remove_all(dir);
    }
};

// Fills the table of write ranges and the table of read ranges to their limit of eight, then
// follows the slots through a removal. The steps build on each other: the expected slot numbers
// hold only because the table is empty when the adds begin.
TEST_F(DebugMemtrace, WriteRangesKeepTheirLimitsAndOrder) {
    TestTransport t;
    // One range replaces the table; lo equal to hi leaves it empty.
    auto v = parse_reply(req(t, R"("cmd":"wtrace_range","id":1,"lo":"80010000","hi":"80010000")"));
    EXPECT_TRUE(v.get("ok")->boolean);
    // The segment bits are dropped: 0x80010000 is kept as 0x00010000.
    EXPECT_EQ(v.get("lo")->text, "0x00010000");
    EXPECT_EQ(parse_reply(req(t, R"("cmd":"wtrace_stats","id":2)")).get("ranges")->integer(), 0);
    EXPECT_EQ(req(t, R"("cmd":"wtrace_range","id":3,"lo":"80010000")"),
              "{\"id\":3,\"ok\":false,\"error\":\"missing hi\"}\n");
    // Ranges 0x1000-0x100F, 0x2000-0x200F and so on, each at its own start, so the order after the
    // removal can be told from lo alone. The slot returned must follow the order of adding.
    for (int i = 0; i < 8; ++i) {
        char line[128];
        std::snprintf(line, sizeof line, R"("cmd":"wtrace_add","id":%d,"lo":"%X","hi":"%X")", 10 + i,
                      0x1000 * (i + 1), 0x1000 * (i + 1) + 0xF);
        EXPECT_EQ(parse_reply(req(t, line)).get("slot")->integer(), i);
    }
    // wtrace_arm adds to the same table as wtrace_add, so it is the one refused as the ninth.
    EXPECT_EQ(req(t, R"("cmd":"wtrace_arm","id":20,"lo":"0","hi":"10")"),
              "{\"id\":20,\"ok\":false,\"error\":\"max ranges reached (8)\"}\n");
    // Removing slot 0 moves the later ranges down one place.
    EXPECT_TRUE(parse_reply(req(t, R"("cmd":"wtrace_del","id":21,"slot":0)")).get("ok")->boolean);
    v = parse_reply(req(t, R"("cmd":"wtrace_ranges","id":22)"));
    ASSERT_EQ(v.get("count")->integer(), 7);
    EXPECT_EQ(v.get("ranges")->items[0].get("lo")->text, "0x00002000");
    EXPECT_EQ(v.get("ranges")->items[1].get("lo")->text, "0x00003000");
    // Slot 7 existed while there were eight ranges; with seven left it is the first number out of
    // bounds.
    EXPECT_EQ(req(t, R"("cmd":"wtrace_disarm","id":23,"slot":7)"),
              "{\"id\":23,\"ok\":false,\"error\":\"invalid slot\"}\n");
    // Seven ranges are still armed, so the flag must stay set until the last one goes.
    EXPECT_EQ(dbg_access_armed, 1);
    EXPECT_TRUE(parse_reply(req(t, R"("cmd":"wtrace_disarm_all","id":24)")).get("ok")->boolean);
    EXPECT_EQ(dbg_access_armed, 0);  // nothing armed: the store path is one flag test again

    // A ninth read range has its own message; read ranges come in pieces.
    for (int i = 0; i < 8; ++i) req(t, R"("cmd":"rtrace_arm","id":30,"lo":"100","hi":"200")");
    EXPECT_EQ(req(t, R"("cmd":"rtrace_arm","id":31,"lo":"100","hi":"200")"),
              "{\"id\":31,\"ok\":false,\"error\":\"max ranges reached\"}\n");
    v = parse_reply(req(t, R"("cmd":"rtrace_ranges","id":32)"));
    EXPECT_EQ(v.get("ranges")->items.size(), 8u);

    // The capture-freeze frame: 0 clears it, a negative value keeps it.
    host_frame_count = 50;
    // The counter is already at 50, past frame 40, so the reply reports the capture as frozen at
    // once.
    v = parse_reply(req(t, R"("cmd":"capture_freeze","id":40,"frame":40)"));
    EXPECT_EQ(v.get("frozen")->integer(), 1);
    v = parse_reply(req(t, R"("cmd":"capture_freeze","id":41,"frame":-3)"));
    EXPECT_EQ(v.get("freeze_frame")->integer(), 40);
    v = parse_reply(req(t, R"("cmd":"capture_freeze","id":42,"frame":0)"));
    EXPECT_EQ(v.get("frozen")->integer(), 0);
}

// Stores through the mem_write functions count as the guest's, while a debug command's store to
// the same address does not. The trace total of 2 depends on both the address filter and that
// distinction.
TEST_F(DebugMemtrace, GuestStoresInARangeAreTracedAndTheRuntimesOwnAreNot) {
    TestTransport t;
    req(t, R"("cmd":"wtrace_range","id":1,"lo":"80001000","hi":"80001003")");
    // Trace entries take their pc from this variable. No guest code runs here to set it, so it is
    // planted by hand.
    last_store_pc = 0x80012340;
    host_frame_count = 7;
    mem_write32(0x80001000, 0x11223344);  // traced
    mem_write32(0x80001004, 0x55);        // outside the range
    mem_write16(0x80001002, 0xBEEF);      // traced, with the old half-word
    // write_ram is the runtime's own access: not the guest's.
    EXPECT_EQ(req(t, R"("cmd":"write_ram","id":2,"addr":"80001000","val":"00")"), "{\"id\":2,\"ok\":true}\n");
    auto v = parse_reply(req(t, R"("cmd":"wtrace_dump","id":3)"));
    // Two of the four stores count: one is outside the range, and write_ram hits 0x80001000
    // without being recorded. On failure the full dump is printed.
    ASSERT_EQ(v.get("total")->integer(), 2) << req(t, R"("cmd":"wtrace_dump","id":3)");
    const auto& e = v.get("entries")->items;
    EXPECT_EQ(e[0].get("addr")->text, "0x00001000");
    EXPECT_EQ(e[0].get("new")->text, "0x11223344");
    EXPECT_EQ(e[0].get("pc")->text, "0x80012340");
    EXPECT_EQ(e[0].get("frame")->integer(), 7);
    // The word 0x11223344 lies in memory as 44 33 22 11, so the half-word at offset 2 held 0x1122
    // before the second store.
    EXPECT_EQ(e[1].get("old")->text, "0x00001122");
    EXPECT_EQ(e[1].get("new")->text, "0x0000BEEF");
    // The width is given in bytes, 2 for a half-word.
    EXPECT_EQ(e[1].get("w")->integer(), 2);
    req(t, R"("cmd":"wtrace_clear","id":4)");
    EXPECT_EQ(parse_reply(req(t, R"("cmd":"wtrace_stats","id":5)")).get("total")->integer(), 0);
}

// Arms a recording for a frame that has not started, makes accesses before, during and after it,
// and expects only those made during it, in order. RAM, scratchpad and I/O accesses share one list
// and are told apart by kind.
TEST_F(DebugMemtrace, FrameRecordingKeepsOnlyTheArmedFrame) {
    TestTransport t;
    host_frame_count = 10;
    // Armed one frame ahead, while the counter still stands at 10.
    auto v = parse_reply(req(t, R"("cmd":"record_frame","id":1,"frame":11)"));
    EXPECT_EQ(v.get("armed_frame")->integer(), 11);
    mem_write32(0x80002000, 1);  // frame 10: not kept
    host_frame_count = 11;
    last_store_pc = 0x80010010;
    mem_write32(0x80002000, 2);
    mem_write8(0x1F800004, 3);
    mem_read32(0x1F801070);  // I_STAT
    // Ends the armed frame. The counter moves on afterwards, and the next store must no longer be
    // added.
    dbg_frame_end(11);
    host_frame_count = 12;
    mem_write32(0x80002000, 4);  // past the frame: not kept
    v = parse_reply(req(t, R"("cmd":"record_frame_dump","id":2)"));
    EXPECT_EQ(v.get("frame")->integer(), 11);
    // Three of the five accesses: the stores in frames 10 and 12 are left out.
    ASSERT_EQ(v.get("total")->integer(), 3);
    const auto& e = v.get("entries")->items;
    EXPECT_EQ(e[0].get("kind")->text, "ramw");
    EXPECT_EQ(e[0].get("val")->text, "0x00000002");
    EXPECT_EQ(e[0].get("pc")->text, "0x80010010");
    EXPECT_EQ(e[1].get("kind")->text, "spw");
    EXPECT_EQ(e[1].get("addr")->text, "0x1F800004");
    EXPECT_EQ(e[2].get("kind")->text, "mmior");
    v = parse_reply(req(t, R"("cmd":"record_reads_dump","id":3)"));
    ASSERT_EQ(v.get("entries")->items.size(), 1u);
    // The index is the place in the full recording, not in the filtered list: the I/O read is the
    // third access, so it keeps index 2 although it is the only read.
    EXPECT_EQ(v.get("entries")->items[0].get("i")->integer(), 2);
    EXPECT_EQ(v.get("entries")->items[0].get("addr")->text, "0x1F801070");
    // No entry has kind 9. A filter that matches nothing gives an empty list, not an error.
    v = parse_reply(req(t, R"("cmd":"record_frame_dump","id":4,"kind":9)"));
    EXPECT_TRUE(v.get("entries")->items.empty());
    // Without a frame the recording is disarmed and emptied.
    v = parse_reply(req(t, R"("cmd":"record_frame","id":5)"));
    EXPECT_EQ(v.get("armed_frame")->integer(), -1);
    EXPECT_EQ(parse_reply(req(t, R"("cmd":"record_frame_dump","id":6)")).get("total")->integer(), 0);
    // With no frame armed, the flag must drop as well, as it does when the last write range is
    // removed.
    EXPECT_EQ(dbg_access_armed, 0);
}

// Goes through the ways a callret_watch request can arm, refuse or disarm its window, then sets
// and reads back an instruction freeze. Each step relies on the window the step before it left, so
// the order matters.
TEST_F(DebugMemtrace, WatchArgumentRules) {
    TestTransport t;
    // An empty window is accepted but reported as not armed. The text is compared in full,
    // including the blank line after the reply.
    EXPECT_EQ(req(t, R"("cmd":"callret_watch","id":1,"lo":"80010000","hi":"80010000")"),
              "{\"id\":1,\"ok\":true,\"lo\":\"0x80010000\",\"hi\":\"0x80010000\",\"armed\":false,\"note\":\"empty "
              "window (hi <= lo) - NOT recording\"}\n\n");
    auto v = parse_reply(req(t, R"("cmd":"callret_watch","id":2,"lo":"80010000","hi":"80020000")"));
    EXPECT_TRUE(v.get("armed")->boolean);
    // A nonzero lo on its own is refused, and the window from request 2 stays in force.
    v = parse_reply(req(t, R"("cmd":"callret_watch","id":3,"lo":"80030000")"));
    EXPECT_EQ(v.get("error")->text, "lo without hi");
    EXPECT_EQ(v.get("lo")->text, "0x80010000");  // left unchanged
    // Both JSON true and the number 1 have to count as a request to disarm.
    for (const char* off : {R"("disarm":true)", R"("disarm":1)"}) {
        // Armed again on each pass; otherwise the second form would find the window already off
        // and prove nothing.
        req(t, R"("cmd":"callret_watch","id":4,"lo":"80010000","hi":"80020000")");
        v = parse_reply(req(t, std::string(R"("cmd":"callret_watch","id":5,)") + off));
        EXPECT_FALSE(v.get("armed")->boolean) << off;
        EXPECT_EQ(g_callret_hi, 0u);
    }
    req(t, R"("cmd":"callret_watch","id":6,"lo":"80010000","hi":"80020000")");
    // A lo of zero without hi is the exception to the refusal above: it disarms the window and
    // says so in its note.
    v = parse_reply(req(t, R"("cmd":"callret_watch","id":7,"lo":"0")"));
    EXPECT_NE(v.get("note")->text.find("legacy"), std::string::npos);
    EXPECT_EQ(g_callret_hi, 0u);

    v = parse_reply(req(t, R"("cmd":"insn_freeze","id":8,"addr":"80011000","nth":3)"));
    // The freeze address is kept without its segment bits, unlike the callret window, which keeps
    // the full address.
    EXPECT_EQ(v.get("freeze_addr")->text, "0x00011000");
    v = parse_reply(req(t, R"("cmd":"insn_freeze_status","id":9)"));
    EXPECT_EQ(v.get("nth")->integer(), 3);
    EXPECT_EQ(v.get("frozen")->integer(), 0);
    // Takes back the freeze this test has set, with zero for both the address and the count.
    interp_fntrace_set_freeze(0, 0);
}

// Adds and clears targets of the function trace, then asks for a window with its bounds reversed.
// Target 0 is not a function to trace but the request to clear the list.
TEST_F(DebugMemtrace, FunctionTraceSequenceWindow) {
    TestTransport t;
    EXPECT_EQ(req(t, R"("cmd":"fntrace_arm","id":1)"), "{\"id\":1,\"ok\":false,\"error\":\"missing target\"}\n");
    auto v = parse_reply(req(t, R"("cmd":"fntrace_arm","id":2,"target":"80010000")"));
    EXPECT_EQ(v.get("armed")->integer(), 1);
    v = parse_reply(req(t, R"("cmd":"fntrace_armed","id":3)"));
    ASSERT_EQ(v.get("targets")->items.size(), 1u);
    EXPECT_EQ(v.get("targets")->items[0].text, "0x80010000");
    // The clearing form answers ok only, without the armed count that a real target gets, so the
    // next request reads the count separately.
    EXPECT_EQ(req(t, R"("cmd":"fntrace_arm","id":4,"target":"0")"), "{\"id\":4,\"ok\":true}\n");
    EXPECT_EQ(parse_reply(req(t, R"("cmd":"fntrace_armed","id":5)")).get("count")->integer(), 0);
    // With seq_lo 10 above seq_hi 5 the window collapses to equal bounds and emits nothing,
    // instead of failing or swapping the two.
    v = parse_reply(req(t, R"("cmd":"fntrace_dump","id":6,"seq_lo":10,"seq_hi":5)"));
    EXPECT_EQ(v.get("seq_lo")->integer(), v.get("seq_hi")->integer());
    EXPECT_EQ(v.get("emitted")->integer(), 0);
}

// Asks for frames when none have been recorded, then checks the limits of the frame queries, a
// snapshot without a slot and the life of a dirty-break range.
TEST_F(DebugMemtrace, EmptyHistoryAndSnapshotsAndTheDirtyBreak) {
    TestTransport t;
    // An empty history is a successful answer with frame -1, not an error.
    auto v = parse_reply(req(t, R"("cmd":"first_failure","id":1)"));
    EXPECT_EQ(v.get("frame")->integer(), -1);
    EXPECT_EQ(v.get("message")->text, "no failures found");
    // Both ends are included, so 0 to 3 gives four items even though no frame was recorded.
    v = parse_reply(req(t, R"("cmd":"frame_range","id":2,"start":0,"end":3)"));
    EXPECT_EQ(v.get("frames")->items.size(), 4u);
    // 10 to 210 is 201 frames with both ends counted, one over the limit; 10 to 209 below is
    // exactly 200 and passes.
    EXPECT_EQ(req(t, R"("cmd":"frame_range","id":3,"start":10,"end":210)"),
              "{\"id\":3,\"ok\":false,\"error\":\"max 200 frames per request\"}\n");
    v = parse_reply(req(t, R"("cmd":"frame_timeseries","id":4,"start":10,"end":209)"));
    EXPECT_EQ(v.get("ts")->items.size(), 200u);
    // Leaving the slot out is treated like a bad slot number; there is no default slot.
    EXPECT_EQ(req(t, R"("cmd":"set_snapshot","id":5,"addr":"80010000")"),
              "{\"id\":5,\"ok\":false,\"error\":\"invalid slot (0-3)\"}\n");
    // Here equal bounds are an error, whereas wtrace_range accepts them as an empty table.
    EXPECT_EQ(req(t, R"("cmd":"dirty_break_range","id":6,"lo":"100","hi":"100")"),
              "{\"id\":6,\"ok\":false,\"error\":\"invalid range\"}\n");
    v = parse_reply(req(t, R"("cmd":"dirty_break_range","id":7,"lo":"100","hi":"200")"));
    EXPECT_TRUE(v.get("active")->boolean);
    req(t, R"("cmd":"dirty_break_clear","id":8)");
    v = parse_reply(req(t, R"("cmd":"dirty_break_state","id":9)"));
    EXPECT_FALSE(v.get("active")->boolean);
    // Clearing only switches the break off; the last bounds stay readable.
    EXPECT_EQ(v.get("lo")->text, "0x00000100");
}

// A compiled run whose v0 differs from what the interpreter computes from
// the same code: the function-level lockstep reports it through its command.
TEST_F(DebugMemtrace, LockstepReportsAPlantedMismatchAndTheBoundaryProbeItsWatch) {
    TestTransport t;
    // addiu v0, zero, 0x42; jr ra; nop
    const uint32_t code[] = {0x24020042u, 0x03E00008u, 0x00000000u};
    // The code has to be in guest RAM, where the interpreter fetches it for the comparison.
    for (uint32_t i = 0; i < 3; ++i) mem_write32(0x80100000u + 4 * i, code[i]);
    // Sets the window before the function is entered and confirms that no mismatch is on record
    // yet.
    auto v = parse_reply(req(t, R"("cmd":"lockstep_func","id":1,"lo":0,"hi":10)"));
    EXPECT_EQ(v.get("lockstep_func")->get("found")->integer(), 0);
    host_frame_count = 1;
    CpuContext ctx{};
    // Registers 29 and 31 are the stack pointer and the return address; the jr ra in the planted
    // code returns to 0x80030000.
    ctx.gpr[29] = 0x801FFF00u;
    ctx.gpr[31] = 0x80030000u;
    // Must come before v0 is changed, because it marks the state at function entry. From here to
    // the end call the test stands in for the compiled function.
    interp_lockstep_func_begin(0x80100000u, &ctx);
    ctx.gpr[2] = 0x49;  // the planted mismatch: the "compiled" result
    ctx.pc = 0;
    interp_lockstep_func_end(0x80100000u, &ctx, 1);
    // Sent without bounds, the command reports the result of the comparison just made.
    v = parse_reply(req(t, R"("cmd":"lockstep_func","id":2)"));
    const json::Value* r = v.get("lockstep_func");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->get("found")->integer(), 1) << req(t, R"("cmd":"lockstep_func","id":2)");
    EXPECT_EQ(r->get("kind")->text, "gpr");
    EXPECT_EQ(r->get("reg")->integer(), 2);
    // The interpreter computes zero + 0x42 in v0, which is register 2, while the context handed to
    // the end call holds 0x49.
    EXPECT_EQ(r->get("interp_expected")->text, "0x00000042");
    EXPECT_EQ(r->get("compiled_actual")->text, "0x00000049");
    // The frame-level command has a window of its own; its first item is the lo just sent.
    v = parse_reply(req(t, R"("cmd":"lockstep","id":3,"lo":5,"hi":6)"));
    EXPECT_EQ(v.get("lockstep")->get("window")->items[0].integer(), 5);

    v = parse_reply(req(t, R"("cmd":"xprobe_watch","id":4)"));
    EXPECT_EQ(v.get("count")->integer(), 0);
    EXPECT_NE(v.get("note"), nullptr);
    v = parse_reply(req(t, R"("cmd":"xprobe_watch","id":5,"targets":"0x80100000")"));
    ASSERT_EQ(v.get("count")->integer(), 1);
    // Reports a jump to the watched address by hand, since no guest code runs to reach it.
    interp_xprobe_note(ctx.gpr, 0x80100000u, 0x80050000u, 0);
    const std::string probe = req(t, R"("cmd":"xprobe","id":6)");
    // Checks that the reply is well-formed JSON; the target is then looked for in the raw text.
    parse_reply(probe);
    EXPECT_NE(probe.find("\"tgt\":\"0x80100000\""), std::string::npos) << probe;
    v = parse_reply(req(t, R"("cmd":"xprobe_arm","id":7)"));
    EXPECT_EQ(v.get("frame_trip")->integer(), 0);
}

// Writes one dump under its default name, then tries paths that lead out of the dump folder or
// into a subfolder. Each of those must be refused with an error reply and leave no file behind.
TEST_F(DebugMemtrace, DumpFilesStayInTheDumpFolder) {
    TestTransport t;
    auto v = parse_reply(req(t, R"("cmd":"dirty_block_dump_file","id":1)"));
    EXPECT_EQ(v.get("entries")->integer(), 0);
    // An empty log still produces a file. SetUp made only the parent directory, so the dump folder
    // itself must have been created along the way.
    EXPECT_TRUE(fs::exists(dir / "debug_dumps" / "dirty_block_log.json"));
    // A step up, an absolute path, a subfolder and a bare parent reference: the path argument has
    // to be a plain file name.
    for (const char* bad : {"../x.json", "/tmp/x.json", "a/b.json", ".."}) {
        for (const char* cmd : {"dirty_block_dump_file", "dirty_insn_dump_file"}) {
            const std::string r = req(t, std::string("\"cmd\":\"") + cmd + R"(","id":2,"path":")" + bad + "\"");
            EXPECT_EQ(r, "{\"id\":2,\"ok\":false,\"error\":\"open failed\"}\n\n") << bad;
        }
        // event_ring_dump words its failure differently, so it is checked apart from the other two
        // commands.
        const std::string r = req(t, std::string(R"("cmd":"event_ring_dump","id":3,"path":")") + bad + "\"");
        EXPECT_EQ(parse_reply(r).get("error")->text, "event_ring file open failed") << bad;
    }
    // This is where "../x.json" would have landed, one level above the dump folder.
    EXPECT_FALSE(fs::exists(dir / "x.json"));
}

TEST_F(DebugMemtrace, EveryCommandAnswersOneJsonObjectForBareAndHostileArguments) {
    TestTransport t;
    int id = 100;
    for (const char* name : kCommands) {
        // The first set is the bare request. The second uses values at or beyond the integer
        // limits and a list of broken targets; the third uses negative numbers, reversed bounds
        // and a path with backslashes, doubled here as JSON escapes.
        for (const char* extra :
             {"", R"(,"lo":"FFFFFFFF","hi":"FFFFFFFF","count":99999999999,"n":2147483647,"window":-1,"frame":2147483647,"start":0,"end":2147483647,"slot":99,"addr":"FFFFFFFF","len":99999,"offset":-9,"kind":-7,"seq_lo":"-1","seq_hi":"99999999999999999999","target":"FFFFFFFF","targets":",,,-1,0x","path":"")",
              R"(,"lo":-1,"hi":0,"count":-5,"n":-5,"frame":-2,"start":-1,"end":-9,"slot":-1,"addr":"","len":-1,"frame_lo":99,"frame_hi":1,"disarm":"no","path":"..\\..\\evil")"}) {
            const std::string line = std::string("{\"cmd\":\"") + name + "\",\"id\":" + std::to_string(++id) + extra + "}";
            const std::string reply = t.request(line);
            json::Value v;
            std::string why;
            // Parsed directly rather than through parse_reply, so that a failure prints the
            // request, the reply and the parser's reason before the test stops.
            ASSERT_TRUE(json::parse(reply, v, &why)) << line << "\n" << reply << "\n" << why;
            EXPECT_EQ(v.get("id")->integer(), id) << line;
            // Either value will do: a refusal is a valid answer to such arguments.
            EXPECT_NE(v.get("ok"), nullptr) << line;
        }
    }
    // The loop has sent frame_fingerprint, and TearDown has no call of its own for that arm, so it
    // is set to 0 here.
    dbg_fingerprint_arm(0);
}

// The dispatch ring and the stack-pointer ring, filled past their capacity
// by function entries: the reply holds the last `count` records, oldest
// first and newest last, each the one stored for that entry.
TEST_F(DebugMemtrace, DispatchAndStackRingsPrintTheirLastRecordsNewestLast) {
    TestTransport t;
    CpuContext ctx{};
    ctx.read32 = mem_read32;  // the stack ring notes the current thread from guest RAM
    ctx.read16 = mem_read16;
    ctx.read8 = mem_read8;
    // The rings belong to the process and may already hold entries from earlier tests, so the
    // totals are compared as differences.
    uint64_t recent_before = 0, sp_before = 0;
    dispatch_recent_entries(&recent_before);
    dispatch_sp_ring(&sp_before);
    // Entries whose stack pointer moves to another 64 KiB block every time,
    // so each adds a stack-pointer record too.
    constexpr uint32_t kCalls = kSpRingEntries + 37;
    const auto pc_of = [](uint32_t i) { return 0x80020000u + 4 * i; };
    // i % 7 picks the 64 KiB block and differs between neighbouring calls; i % 5 varies the low
    // bits. Call 8 gives 0x80110018 and call 9 gives 0x80120020.
    const auto sp_of = [](uint32_t i) { return 0x80100000u + ((i % 7) << 16) + 8 * (i % 5); };
    // Flipping bit 21 turns a block in 0x8010-0x8016 into one in 0x8030-0x8036, which no call in
    // the loop uses, so even call 0 counts as a move.
    ctx.gpr[29] = sp_of(kCalls - 1) ^ 0x00200000u;  // the block before the first entry differs
    dispatch_on_function_entry(&ctx, 0x80030000u);
    for (uint32_t i = 0; i < kCalls; ++i) {
        ctx.gpr[29] = sp_of(i);
        // A different return address for each call ties a printed record to exactly one entry.
        ctx.gpr[31] = 0x80040000u + i;
        dispatch_on_function_entry(&ctx, pc_of(i));
    }
    uint64_t recent_total = 0, sp_total = 0;
    dispatch_recent_entries(&recent_total);
    dispatch_sp_ring(&sp_total);
    // The extra one is the entry made before the loop.
    ASSERT_EQ(recent_total, recent_before + kCalls + 1);
    // At least, not exactly: the entry before the loop may add a stack record too, depending on
    // the stack pointer seen before it.
    ASSERT_GE(sp_total - sp_before, uint64_t(kCalls)) << "every entry moved the stack pointer to another block";

    // A short tail, and then the whole ring, where the reading has to go across the point of
    // wrap-around.
    for (int count : {5, int(kRecentEntries)}) {
        SCOPED_TRACE("count " + std::to_string(count));
        auto v = parse_reply(req(t, R"("cmd":"disp_ring","id":1,"count":)" + std::to_string(count)));
        EXPECT_EQ(uint64_t(v.get("total")->integer()), recent_total);
        const auto& entries = v.get("entries")->items;
        ASSERT_EQ(entries.size(), size_t(count));
        for (int k = 0; k < count; ++k) {
            // Item k of the reply is call kCalls - count + k: with count 5, item 0 is the fifth
            // from the end and item 4 is the last call made.
            const uint32_t i = kCalls - uint32_t(count) + uint32_t(k);
            char want[16];
            std::snprintf(want, sizeof want, "0x%08X", pc_of(i));
            EXPECT_EQ(entries[k].get("target")->text, want) << k;
            std::snprintf(want, sizeof want, "0x%08X", 0x80040000u + i);
            EXPECT_EQ(entries[k].get("ra")->text, want) << k;
            std::snprintf(want, sizeof want, "0x%08X", sp_of(i));
            EXPECT_EQ(entries[k].get("sp")->text, want) << k;
            // Sequence numbers start at 0, so the newest record carries total - 1.
            EXPECT_EQ(uint64_t(entries[k].get("seq")->integer()), recent_total - uint64_t(count) + uint64_t(k));
        }
    }
    // Asked for more than a ring holds: its capacity.
    auto all = parse_reply(req(t, R"("cmd":"sp_ring","id":2,"count":100000)"));
    const auto& sp = all.get("entries")->items;
    ASSERT_EQ(sp.size(), size_t(kSpRingEntries));
    EXPECT_EQ(uint64_t(all.get("total")->integer()), sp_total);
    for (uint32_t k = 0; k < kSpRingEntries; ++k) {
        // The oldest record left is call 37, so i - 1 below never drops under zero and the
        // previous stack pointer is always that of a call in the loop.
        const uint32_t i = kCalls - kSpRingEntries + k;
        char want[16];
        EXPECT_EQ(uint64_t(sp[k].get("seq")->integer()), sp_total - kSpRingEntries + k) << k;
        std::snprintf(want, sizeof want, "0x%08X", sp_of(i));
        EXPECT_EQ(sp[k].get("new_sp")->text, want) << k;
        // Each record must link to the call just before it, which shows that no move in between
        // was skipped.
        std::snprintf(want, sizeof want, "0x%08X", sp_of(i - 1));
        EXPECT_EQ(sp[k].get("prev_sp")->text, want) << k;
        std::snprintf(want, sizeof want, "0x%08X", pc_of(i));
        EXPECT_EQ(sp[k].get("target")->text, want) << k;
        std::snprintf(want, sizeof want, "0x%08X", 0x80040000u + i);
        EXPECT_EQ(sp[k].get("ra")->text, want) << k;
    }
}

}  // namespace
