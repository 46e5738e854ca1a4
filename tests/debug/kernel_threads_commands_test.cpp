// Kernel-call, dispatch-miss, event-block and guest-thread trace commands
// through the test transport: the dispatch-miss summary and its recount over
// the retained records, the event blocks read from guest RAM, the selection
// and filters of the thread, SIO and window views, the empty traces in their
// shapes, and one JSON object with the request's id for every command, bare
// and with hostile arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/bios_hook.h"
#include "core/kernel.h"
#include "core/memory.h"
#include "debug/dbg_core.h"
#include "debug/dbg_rings.h"
#include "debug/services/dbg.h"
#include "devices/sio.h"
#include "json_check.h"
#include "psx_runtime.h"
#include "test_transport.h"

namespace {

// Checks the kernel, thread and SIO trace commands by filling the traces with known records, or
// writing known words to guest RAM, and then asking for them through the transport. The traces are
// global and outlive a test, so a test either clears its trace first or measures from the total it
// finds. Replies are parsed strictly here; where the exact bytes matter, the raw text is compared
// as well. Failure output is cut to 2,000 characters, because a full ring makes a very long reply.
json::Value parse_reply(const std::string& text) {
    json::Value v;
    std::string why;
    EXPECT_TRUE(json::parse(text, v, &why)) << why << "\n" << text.substr(0, 2000);
    return v;
}

// The offset counts from the start of RAM, so guest address 0x80003000 is written as 0x3000. The
// copy goes straight into the array, past the memory handlers, and works for any alignment.
void put_word(uint32_t offset, uint32_t value) { std::memcpy(mem_ram() + offset, &value, 4); }

// The commands that the last test sends in three forms each. The clearing commands are among them,
// so that test leaves several traces empty.
const char* const kCommands[] = {
    "hle_dump", "bioscall_dump", "unknown_dispatch_log", "evcb_snapshot", "evcb_walk_dump", "evcb_walk_stats",
    "thread_ctx_ring", "thread_trace", "thread_trace_clear", "sreg_trace_stats", "sreg_trace_clear",
    "sreg_trace_find", "sreg_trace_dump", "restore_trace", "restore_trace_window", "restore_trace_clear",
    "probe_trace", "probe_clear", "sio_pc_trace", "sio_pc_window", "sio_ctrl_reg_trace", "sio_ctrl_reg_window",
    "sio_ctrl_reg_clear"};

TEST(DebugKernelCommands, DispatchMissSummaryTakesTheBusiestFirstAndRecountsTheRetainedRecords) {
    TestTransport transport;
    // The totals and sequence numbers below are exact, so misses noted by earlier tests have to go
    // first.
    dbg_unknown_dispatch_clear();
    // 0x1000 and 0x2000 share a probe start; 0x1000 is the busier.
    for (int i = 0; i < 3; ++i) dbg_note_unknown_dispatch_now(0x80001000u, 0x1000u, 0, 0, 0);
    dbg_note_unknown_dispatch_now(0x80002000u, 0x2000u, 0x80010000u, 1, 2);
    // Asked twice, because answering makes the summary recount the ring. The second reply must
    // equal the first, which would fail if a recount added to the old counts.
    for (int round = 0; round < 2; ++round) {
        const json::Value v = parse_reply(transport.request(R"({"cmd":"unknown_dispatch_log","id":1})"));
        EXPECT_EQ(v.get("total")->integer(), 4);
        EXPECT_EQ(v.get("unique")->integer(), 2);
        const auto& s = v.get("summary")->items;
        ASSERT_EQ(s.size(), 2u) << round;
        EXPECT_EQ(s[0].get("phys")->text, "0x00001000");
        EXPECT_EQ(s[0].get("count")->integer(), 3);
        EXPECT_EQ(s[1].get("phys")->text, "0x00002000");
        EXPECT_EQ(s[1].get("count")->integer(), 1);
    }
    const json::Value tail = parse_reply(transport.request(R"({"cmd":"unknown_dispatch_log","id":2,"tail":2})"));
    EXPECT_EQ(tail.get("tail")->integer(), 2);
    ASSERT_EQ(tail.get("entries")->items.size(), 2u);
    // The four misses have the numbers 0 to 3, so a tail of 2 starts at 2 and ends with the single
    // miss at 0x2000, the one with a return address.
    EXPECT_EQ(tail.get("entries")->items[0].get("seq")->integer(), 2);
    EXPECT_EQ(tail.get("entries")->items[1].get("ra")->text, "0x80010000");

    // Once the ring has wrapped, the summary's recount keeps only what the
    // ring still holds: the oldest miss at 0x1000 is gone.
    for (uint32_t i = 0; i < kUnknownDispatchRecords - 3; ++i) dbg_note_unknown_dispatch_now(0x80001000u, 0x1000u, 0, 0, 0);
    // That makes two misses more than the ring holds, so numbers 0 and 1, both at 0x1000, have
    // been overwritten.
    dbg_note_unknown_dispatch_now(0x80003000u, 0x3000u, 0, 0, 0);
    json::Value v = parse_reply(transport.request(R"({"cmd":"unknown_dispatch_log","id":3})"));
    // The first reply after the wrap still shows the running count: 3 earlier misses plus the ring
    // size less 3.
    EXPECT_EQ(v.get("summary")->items[0].get("count")->integer(), int64_t(kUnknownDispatchRecords));
    v = parse_reply(transport.request(R"({"cmd":"unknown_dispatch_log","id":4})"));
    // The next reply shows the recount. Of the records still held, one is at 0x2000 and one at
    // 0x3000, and the rest are at 0x1000.
    EXPECT_EQ(v.get("summary")->items[0].get("count")->integer(), int64_t(kUnknownDispatchRecords) - 2);
    EXPECT_EQ(dbg_unknown_dispatch_count_of(0x2000u), 1u);
    EXPECT_EQ(dbg_unknown_dispatch_count_of(0x3000u), 1u);
    dbg_unknown_dispatch_clear();
}

TEST(DebugKernelCommands, KernelCallTailStartsAtTheOldestRetainedCallAndFilters) {
    TestTransport transport;
    CpuContext ctx{};
    // Measured from the current total, since kernel calls made before this test stay counted.
    const uint64_t total = kernel_call_ring_total() + 50000;
    for (uint32_t i = 0; i < 50000; ++i) {
        // In the BIOS calling convention register 9 (t1) holds the function number, while the
        // vector 0xA0 is passed to the hook separately.
        ctx.gpr[9] = 0x3F;
        ctx.gpr[4] = i;  // every call its own record
        kernel_bios_call_hook(&ctx, 0xA0);
    }
    ASSERT_EQ(kernel_call_ring_total(), total);
    const std::string bare = transport.request(R"({"cmd":"hle_dump","id":1})");
    // This reply ends in an extra newline after the usual one, unlike the short replies compared
    // whole elsewhere in these tests.
    EXPECT_EQ(bare.substr(bare.size() - 3), "}\n\n");
    EXPECT_EQ(parse_reply(bare).get("total")->integer(), int64_t(total));

    // "since" older than the ring: the walk starts at the oldest retained
    // call and runs to the newest, whatever the tail.
    json::Value v = parse_reply(transport.request(R"({"cmd":"hle_dump","id":2,"tail":100,"since":0})"));
    // The 50,000 calls are more than the ring keeps, so call 0 is long gone and the start moves up
    // to the total less the ring size. The tail of 100 has no effect here.
    EXPECT_EQ(v.get("start")->integer(), int64_t(total - kHleRingSize));
    ASSERT_EQ(v.get("entries")->items.size(), size_t(kHleRingSize));
    EXPECT_EQ(v.get("entries")->items.back().get("a0")->text, "0x0000C34F");  // 49,999
    EXPECT_EQ(v.get("truncated")->integer(), 0);

    v = parse_reply(transport.request(R"({"cmd":"hle_dump","id":3,"tail":3})"));
    EXPECT_EQ(v.get("start")->integer(), int64_t(total - 3));
    ASSERT_EQ(v.get("entries")->items.size(), 3u);
    EXPECT_EQ(v.get("entries")->items[0].get("vec")->text, "0xA0");
    EXPECT_EQ(v.get("entries")->items[0].get("fn")->text, "0x3F");
    // 64 is 0x40, one above the recorded function 0x3F, so the filter drops all three calls.
    // Filters work inside the tail and do not reach back for older matches.
    v = parse_reply(transport.request(R"({"cmd":"hle_dump","id":4,"tail":3,"fn":64})"));
    EXPECT_TRUE(v.get("entries")->items.empty());
    v = parse_reply(transport.request(R"({"cmd":"hle_dump","id":5,"tail":3,"route":1})"));
    EXPECT_TRUE(v.get("entries")->items.empty());
    // Both filters match the recorded calls here, which shows that the empty lists above came from
    // the filters and not from an empty tail.
    v = parse_reply(transport.request(R"({"cmd":"hle_dump","id":6,"tail":3,"fn":63,"route":0})"));
    EXPECT_EQ(v.get("entries")->items.size(), 3u);
}

TEST(DebugKernelCommands, EventBlocksAreReadFromGuestRam) {
    TestTransport transport;
    dbg_set_cpu_context(nullptr);
    EXPECT_EQ(transport.request(R"({"cmd":"evcb_snapshot","id":1})"),
              "{\"id\":1,\"ok\":false,\"error\":\"no cpu ptr\"}\n");
    CpuContext ctx{};
    // Register 4 is a0, which the snapshot reports next to the table.
    ctx.gpr[4] = 0xF1000000u;
    dbg_set_cpu_context(&ctx);

    // The snapshot takes the table's address from RAM word 0x120 and its size in bytes from 0x124.
    // The address is a guest one, so 0x80003000 is offset 0x3000 in RAM.
    put_word(0x120, 0x80003000u);
    put_word(0x124, 0);
    json::Value v = parse_reply(transport.request(R"({"cmd":"evcb_snapshot","id":2})"));
    // A valid address with a size of 0 is an empty table, not an error.
    EXPECT_EQ(v.get("snapshot")->get("entry_count")->integer(), 0);
    EXPECT_TRUE(v.get("snapshot")->get("entries")->items.empty());

    // 1,400 bytes are 50 blocks: 32 are shown, each from its own 28 bytes.
    put_word(0x124, 1400);
    for (uint32_t i = 0; i < 50; ++i) {
        // The block number goes into the class at offset 0 and into the handler at offset 16, so a
        // wrong stride or field offset would show in the reply.
        put_word(0x3000 + 28 * i, 0xF0000000u + i);
        put_word(0x3000 + 28 * i + 16, 0x80020000u + i);
    }
    const std::string text = transport.request(R"({"cmd":"evcb_snapshot","id":3})");
    EXPECT_EQ(text.substr(text.size() - 3), "}\n\n");
    v = parse_reply(text);
    const json::Value& snap = *v.get("snapshot");
    // The full size is still reported, so a reader can tell that 18 of the 50 blocks were not
    // listed.
    EXPECT_EQ(snap.get("evcb_total_bytes")->integer(), 1400);
    EXPECT_EQ(snap.get("a0")->text, "0xF1000000");
    ASSERT_EQ(snap.get("entries")->items.size(), 32u);
    // The last block listed is number 31, or 0x1F, read from 0x3000 + 28 * 31.
    EXPECT_EQ(snap.get("entries")->items[31].get("class")->text, "0xF000001F");
    EXPECT_EQ(snap.get("entries")->items[31].get("fhandler")->text, "0x8002001F");

    // A table at the very end of RAM: blocks that would pass it stay zero.
    put_word(0x120, 0x801FFFE0u);
    put_word(0x124, 56);
    v = parse_reply(transport.request(R"({"cmd":"evcb_snapshot","id":4})"));
    ASSERT_EQ(v.get("snapshot")->get("entries")->items.size(), 2u);
    // RAM ends at 0x80200000, 32 bytes after the table starts. Block 0 takes 28 of them, and block
    // 1 would run 24 bytes past the end.
    EXPECT_EQ(v.get("snapshot")->get("entries")->items[1].get("class")->text, "0x00000000");
    // Guest RAM is shared by the tests, so the table's address and size are put back to zero.
    put_word(0x120, 0);
    put_word(0x124, 0);
    // The registered context is a local of this test and must not stay registered after it ends.
    dbg_set_cpu_context(nullptr);

    EXPECT_EQ(transport.request(R"({"cmd":"evcb_walk_dump","id":5,"count":99})"),
              "{\"id\":5,\"ok\":false,\"error\":\"evcb ring not allocated\"}\n");
    // The statistics answer even though the ring has not been allocated, while the dump above
    // reports an error.
    v = parse_reply(transport.request(R"({"cmd":"evcb_walk_stats","id":6})"));
    EXPECT_EQ(v.get("ring_cap")->integer(), 4096);
    EXPECT_EQ(v.get("max_entries")->integer(), 32);
    EXPECT_EQ(v.get("total")->integer(), 0);
    v = parse_reply(transport.request(R"({"cmd":"bioscall_dump","id":7,"table":"0xB0"})"));
    EXPECT_EQ(v.get("total")->integer(), 0);
    EXPECT_TRUE(v.get("counts")->items.empty());
    v = parse_reply(transport.request(R"({"cmd":"bioscall_dump","id":8,"tail":5})"));
    EXPECT_TRUE(v.get("entries")->items.empty());
}

// Appends one record and fills in just the fields that the selection tests look at.
ThreadTraceRecord* thread_record(uint32_t kind, uint32_t cur, uint32_t target, uint32_t frame) {
    ThreadTraceRecord* r = dbg_thread_trace_append();
    r->kind = kind;
    r->current_tcb = cur;
    r->target_tcb = target;
    r->frame = frame;
    return r;
}

TEST(DebugThreadCommands, ThreadTraceSelectsAndFilters) {
    TestTransport transport;
    dbg_thread_trace_clear();
    // Kind 8 first, then 300 saves: "kind" scans from the oldest record,
    // not from the newest count.
    thread_record(8, 0xA000u, 0xB000u, 1);
    for (uint32_t i = 0; i < 300; ++i) thread_record(1, 0xB000u, 0xB000u, 2 + i);
    json::Value v = parse_reply(transport.request(R"({"cmd":"thread_trace","id":1,"count":5,"kind":8})"));
    ASSERT_EQ(v.get("emitted")->integer(), 1);
    EXPECT_EQ(v.get("entries")->items[0].get("name")->text, "switch_to");
    EXPECT_EQ(v.get("entries")->items[0].get("seq")->integer(), 0);

    v = parse_reply(transport.request(R"({"cmd":"thread_trace","id":2,"count":3})"));
    ASSERT_EQ(v.get("emitted")->integer(), 3);
    // Without a filter the newest three are chosen, 298 to 300, and listed oldest first.
    EXPECT_EQ(v.get("entries")->items[0].get("seq")->integer(), 298);
    v = parse_reply(transport.request(R"({"cmd":"thread_trace","id":3,"count":2,"newest":1,"tcb":"0xA000"})"));
    // Record 0 is the only one with 0xA000 in it, so one entry comes back although two were
    // allowed and "newest" was asked for.
    ASSERT_EQ(v.get("emitted")->integer(), 1);
    v = parse_reply(transport.request(R"({"cmd":"thread_trace","id":4,"count":4,"seq_lo":299})"));
    // Only 299 and 300 are left from the lower bound on; a count of 4 is a limit and not a demand.
    ASSERT_EQ(v.get("emitted")->integer(), 2);
    EXPECT_EQ(v.get("entries")->items[1].get("seq")->integer(), 300);
    v = parse_reply(transport.request(R"({"cmd":"thread_trace","id":5,"count":100,"frame_lo":"10","frame_hi":"12"})"));
    // Both ends of the frame range are included: frames 10, 11 and 12 are records 9, 10 and 11.
    ASSERT_EQ(v.get("emitted")->integer(), 3);
    EXPECT_EQ(v.get("oldest_seq")->integer(), 0);
    EXPECT_EQ(transport.request(R"({"cmd":"thread_trace_clear","id":6})"), "{\"id\":6,\"ok\":true}\n");
    v = parse_reply(transport.request(R"({"cmd":"thread_trace","id":7})"));
    // Clearing also sets the total back to 0, so numbering starts again.
    EXPECT_EQ(v.get("total")->integer(), 0);
    EXPECT_TRUE(v.get("entries")->items.empty());
}

TEST(DebugThreadCommands, ContextRingCountsAndEmptyTraces) {
    TestTransport transport;
    CpuContext ctx{};
    // The context reaches memory through these two functions, so saving and restoring work on the
    // same guest RAM that put_word fills.
    ctx.read32 = [](uint32_t a) { return mem_read32(a); };
    ctx.write32 = [](uint32_t a, uint32_t v) { mem_write32(a, v); };
    // The ring is shared with earlier tests, so only the growth is checked.
    const uint64_t before = kernel_thread_ring_total();
    put_word(0x4000 + kTcbEpc, 0x80010000u);
    // Each round adds a save and a restore, 600 records in all, which is more than the 256 the
    // command can return.
    for (int i = 0; i < 300; ++i) {
        save_context_to_tcb(&ctx, 0x80004000u, 0x80010000u);
        restore_context_from_tcb(&ctx, 0x80004000u);
    }
    json::Value v = parse_reply(transport.request(R"({"cmd":"thread_ctx_ring","id":1,"count":1000})"));
    EXPECT_EQ(uint64_t(v.get("total")->integer()), before + 600);
    ASSERT_EQ(v.get("entries")->items.size(), 256u);
    // Entries run from oldest to newest, so the last one is the final restore and the one before
    // it the matching save.
    EXPECT_EQ(v.get("entries")->items[255].get("op")->text, "restore");
    EXPECT_EQ(v.get("entries")->items[254].get("op")->text, "save");
    EXPECT_EQ(v.get("entries")->items[255].get("resume_pc")->text, "0x80010000");
    // A count of 0 is taken literally and lists nothing; it is not raised to 1.
    v = parse_reply(transport.request(R"({"cmd":"thread_ctx_ring","id":2,"count":0})"));
    EXPECT_TRUE(v.get("entries")->items.empty());

    // The transport armed the thread trace: both kernel paths recorded.
    v = parse_reply(transport.request(R"({"cmd":"thread_trace","id":3,"count":2})"));
    ASSERT_EQ(v.get("entries")->items.size(), 2u);
    EXPECT_EQ(v.get("entries")->items[0].get("name")->text, "save");
    EXPECT_EQ(v.get("entries")->items[1].get("name")->text, "restore");
    EXPECT_EQ(v.get("entries")->items[1].get("target_pc")->text, "0x80010000");

    // A search with no match is still ok, with "found" false. The whole text is compared to fix
    // the shape of that reply.
    EXPECT_EQ(transport.request(R"({"cmd":"sreg_trace_find","id":4,"tcb":"0x80004000"})"),
              "{\"id\":4,\"ok\":true,\"found\":false,\"total\":0,\"entries\":[]}\n");
    v = parse_reply(transport.request(R"({"cmd":"sreg_trace_stats","id":5})"));
    EXPECT_EQ(v.get("capacity")->integer(), 262144);
    v = parse_reply(transport.request(R"({"cmd":"sreg_trace_dump","id":6,"count":0})"));
    EXPECT_EQ(v.get("emitted")->integer(), 0);
    v = parse_reply(transport.request(R"({"cmd":"probe_trace","id":7,"count":9})"));
    EXPECT_TRUE(v.get("entries")->items.empty());
}

TEST(DebugThreadCommands, RestoreAndSioWindowsSelectByByteSequence) {
    TestTransport transport;
    dbg_restore_trace_clear();
    // Sequence numbers 0 to 9, one record each, so the number of entries in a window equals its
    // width.
    for (uint32_t i = 0; i < 10; ++i) {
        RestoreTraceRecord* r = dbg_restore_trace_append();
        r->kind = 2;
        r->byte_seq = i;
    }
    json::Value v = parse_reply(transport.request(R"({"cmd":"restore_trace_window","id":1,"byte_seq":5,"before":1,"after":2})"));
    ASSERT_EQ(v.get("emitted")->integer(), 4);  // 4, 5, 6, 7
    EXPECT_EQ(v.get("entries")->items[0].get("byte_seq")->integer(), 4);
    v = parse_reply(transport.request(R"({"cmd":"restore_trace_window","id":2,"byte_seq":5,"before":-3,"after":-1})"));
    // Negative margins count as 0, which leaves just the record at 5.
    ASSERT_EQ(v.get("emitted")->integer(), 1);
    v = parse_reply(transport.request(R"({"cmd":"restore_trace_window","id":3,"byte_seq":2,"before":99})"));
    // 2 - 99 must stop at 0 instead of wrapping to a huge number. All ten records come back, so
    // the margin used when "after" is absent reaches at least 7 further, to record 9.
    EXPECT_EQ(v.get("emitted")->integer(), 10);
    // The three window commands share one rule: the byte number is required, and a negative one is
    // treated as missing.
    for (const char* name : {"restore_trace_window", "sio_pc_window", "sio_ctrl_reg_window"}) {
        EXPECT_EQ(transport.request(std::string("{\"cmd\":\"") + name + "\",\"id\":4}"),
                  "{\"id\":4,\"ok\":false,\"error\":\"missing byte_seq\"}\n");
        EXPECT_EQ(transport.request(std::string("{\"cmd\":\"") + name + "\",\"id\":5,\"byte_seq\":-1}"),
                  "{\"id\":5,\"ok\":false,\"error\":\"missing byte_seq\"}\n");
    }
    v = parse_reply(transport.request(R"({"cmd":"restore_trace","id":6,"count":3})"));
    ASSERT_EQ(v.get("entries")->items.size(), 3u);
    // The name is derived from the record's kind, which was set to 2 above.
    EXPECT_EQ(v.get("entries")->items[2].get("name")->text, "rfe_escape");
    dbg_restore_trace_clear();

    // The transport's own polling reads the SIO status register; a write
    // to the control register lands in both SIO traces.
    sio_write(0x1F80104Au, 0x1003u);
    v = parse_reply(transport.request(R"({"cmd":"sio_ctrl_reg_trace","id":7,"count":1})"));
    ASSERT_EQ(v.get("entries")->items.size(), 1u);
    EXPECT_EQ(v.get("entries")->items[0].get("value")->text, "0x00001003");
    // The bounds are hex text and need no 0x in front. The range starts at the control register's
    // address, so the write just made must be the last entry.
    v = parse_reply(transport.request(R"({"cmd":"sio_pc_trace","id":8,"count":4096,"addr_lo":"1F80104A","addr_hi":"1F80104B"})"));
    ASSERT_GE(v.get("entries")->items.size(), 1u);
    EXPECT_EQ(v.get("entries")->items.back().get("addr")->text, "0x1F80104A");
    // lo == hi: no filter.
    v = parse_reply(transport.request(R"({"cmd":"sio_pc_trace","id":9,"count":2,"addr_lo":"1F80104A","addr_hi":"1F80104A"})"));
    // Status reads are in this trace too, so with the filter off two entries are available
    // whatever their address.
    EXPECT_EQ(v.get("entries")->items.size(), 2u);
    EXPECT_EQ(transport.request(R"({"cmd":"sio_ctrl_reg_clear","id":10})"), "{\"id\":10,\"ok\":true}\n");
    v = parse_reply(transport.request(R"({"cmd":"sio_ctrl_reg_trace","id":11})"));
    EXPECT_EQ(v.get("total")->integer(), 0);
    sio_write(0x1F80104Au, 0x0040u);  // reset the port
}

// Sends every listed command bare, with oversized numbers and with negative ones. Either result is
// accepted; what must hold is that the reply is one strict JSON object with the request's id and
// an "ok" field.
TEST(DebugKernelThreadCommands, EveryCommandAnswersOneObjectWithItsId) {
    TestTransport transport;
    int id = 0;
    for (const char* name : kCommands) {
        // The second form has counts beyond 32 bits and limits at the top of their range, and the
        // third has negative ones down to the smallest int. Every command gets the same set,
        // including keys that it has no use for.
        for (const char* extra :
             {"", R"(,"count":99999999999,"tail":2147483647,"since":2147483647,"byte_seq":2147483647,"before":2147483647,"after":2147483647,"window":99999,"addr_lo":"FFFFFFFF","addr_hi":"FFFFFFFF","seq_lo":"0xFFFFFFFF","kind":"99999999999","tcb":"FFFFFFFF","table":"-1","index":2147483647)",
              R"(,"count":-5,"tail":-2147483648,"since":-7,"fn":-1,"route":-9,"byte_seq":-1,"before":-2147483648,"after":-2147483648,"window":-1,"addr_lo":-1,"seq_lo":-1,"newest":1)"}) {
            // The id rises with each request, so a late or repeated reply to an earlier one would
            // not match.
            const std::string line = std::string("{\"cmd\":\"") + name + "\",\"id\":" + std::to_string(++id) + extra + "}";
            const json::Value v = parse_reply(transport.request(line));
            // An ASSERT, because the next line reads through this pointer.
            ASSERT_NE(v.get("id"), nullptr) << line;
            EXPECT_EQ(v.get("id")->integer(), id) << line;
            ASSERT_NE(v.get("ok"), nullptr) << line;
        }
    }
}

}  // namespace
