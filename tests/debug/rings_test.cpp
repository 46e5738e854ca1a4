// The diagnostic rings and their JSON writers: every output is parsed back
// as JSON, the empty forms included.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "debug/dbg_core.h"
#include "debug/dbg_rings.h"
#include "debug/services/dbg.h"
#include "devices/memcard.h"
#include "json_check.h"

namespace {

// A parse failure is reported with the parser's reason and the first 400 characters. The test then
// goes on with whatever value v holds.
json::Value parsed(const std::string& text) {
    json::Value v;
    std::string why;
    EXPECT_TRUE(json::parse(text, v, &why)) << why << "\n" << text.substr(0, 400);
    return v;
}

std::string reply_text() {
    const DebugReplyBuffer* r = dbg_reply_buffer();
    // Taken by length, not up to a terminator. A null text gives an empty string, since
    // std::string cannot be built from a null pointer.
    return r->text ? std::string(r->text, r->length) : std::string();
}

// What a file writer writes, through a real stream.
std::string file_output(void (*writer)(FILE*, uint64_t), uint64_t asked) {
    char* data = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&data, &size);
    writer(f, asked);
    // The close settles data and size, so the string is built after it.
    std::fclose(f);
    std::string out(data, size);
    std::free(data);
    return out;
}

TEST(DebugRings, UnknownDispatchWrapsAndCountsDistinctAddresses) {
    dbg_init();
    dbg_unknown_dispatch_clear();
    // One note more than the ring's 65,536 slots, cycling over three addresses. The loop number
    // goes in as a0, so each note can be told apart.
    for (uint32_t i = 0; i < 65537; ++i) dbg_note_unknown_dispatch(0x80100000u + 4 * (i % 3), 0x100000u + 4 * (i % 3),
                                                                    0x80010000u, i, 0);
    EXPECT_EQ(dbg_unknown_dispatch_total(), 65537u);
    EXPECT_EQ(dbg_unknown_dispatch_at(0).seq, 65536u);  // the oldest slot was overwritten
    EXPECT_EQ(dbg_unknown_dispatch_at(1).seq, 1u);
    // The index wraps like the ring: 65536 is slot 0 again, now holding the last note.
    EXPECT_EQ(dbg_unknown_dispatch_at(65536).a0, 65536u);
    EXPECT_EQ(dbg_unknown_dispatch_unique(), 3u);
    // 65,537 is 3 * 21,845 + 2, so the first address comes up 21,846 times, at i = 0, 3 and so on
    // to 65,535. The counts are kept apart from the ring: the overwritten note is still included.
    EXPECT_EQ(dbg_unknown_dispatch_count_of(0x100000u), 21846u);

    // Two addresses 4,096 bytes apart share a probe start and take
    // neighbouring slots; both counts stay exact. Address 0 is never a key.
    dbg_unknown_dispatch_clear();
    for (int i = 0; i < 5; ++i) dbg_note_unknown_dispatch(0x80200000u, 0x200000u, 0, 0, 0);
    for (int i = 0; i < 2; ++i) dbg_note_unknown_dispatch(0x80201000u, 0x201000u, 0, 0, 0);
    dbg_note_unknown_dispatch(0, 0, 0, 0, 0);
    EXPECT_EQ(dbg_unknown_dispatch_count_of(0x200000u), 5u);
    EXPECT_EQ(dbg_unknown_dispatch_count_of(0x201000u), 2u);
    // The note for address 0 goes into the ring but not into the table: 5 + 2 + 1 = 8 in total,
    // yet two distinct addresses.
    EXPECT_EQ(dbg_unknown_dispatch_unique(), 2u);
    EXPECT_EQ(dbg_unknown_dispatch_total(), 8u);
    EXPECT_EQ(dbg_unknown_dispatch_at(7).frame, dbg_unknown_dispatch_at(0).frame);
    dbg_unknown_dispatch_clear();
}

TEST(DebugRings, UniqueTableFullCountsNothingMore) {
    dbg_init();
    dbg_unknown_dispatch_clear();
    // Starts at 1 because address 0 is not counted as a key. The 1,025th address finds the 1,024
    // entries taken and is dropped, so its count reads 0.
    for (uint32_t i = 1; i <= 1025; ++i) dbg_note_unknown_dispatch(0, i * 4, 0, 0, 0);
    EXPECT_EQ(dbg_unknown_dispatch_unique(), 1024u);
    EXPECT_EQ(dbg_unknown_dispatch_count_of(1025 * 4), 0u);
    dbg_unknown_dispatch_clear();
}

TEST(DebugRings, FileWritersPrintTheEmptyFormAndNothingForNoFile) {
    // Other cases of this program fill the rings (the test transport's
    // polling alone leaves SIO reads in the pc trace): empty them first.
    dbg_restore_trace_clear();
    // The writers below include these rings, and a leftover record would turn the expected "[]"
    // into a filled list.
    dbg_thread_trace_clear();
    dbg_sio_pc_trace_clear();
    void (*writers[])(FILE*, uint64_t) = {dbg_dirty_block_json,   dbg_fn_entry_json,     dbg_frame_history_json,
                                          dbg_restore_trace_json, dbg_sio_pc_trace_json, dbg_thread_trace_json,
                                          dbg_wtrace_all_json,    dbg_wtrace_json};
    for (auto w : writers) {
        EXPECT_EQ(file_output(w, 100), "[]");
        // With a null stream the writer must simply return.
        w(nullptr, 100);
    }
    EXPECT_EQ(dbg_fn_entry_ring(nullptr), nullptr);
    EXPECT_EQ(dbg_frame_history(nullptr), nullptr);
}

TEST(DebugRings, StackProfileEmptyFormAndSmallBuffers) {
    char text[4096];
    const size_t n = dbg_stack_profile_json(text, sizeof text);
    ASSERT_GT(n, 0u);
    // The returned length leaves out the terminator.
    EXPECT_EQ(std::strlen(text), n);
    const json::Value v = parsed(text);
    // This is 0xFFFFFFFF, read as unsigned because it does not fit a signed 32-bit integer.
    EXPECT_EQ(v.get("cur_frame")->unsigned_integer(), 4294967295u);
    EXPECT_EQ(v.get("frames")->kind, json::Value::Array);
    EXPECT_TRUE(v.get("frames")->items.empty());
    // Checks the raw text too: frames is the last key and its empty list closes right before the
    // object, which the parsed value does not show.
    EXPECT_NE(std::string(text).find("\"frames\":[]}"), std::string::npos);
    // Too small for the whole object: nothing, never a cut object.
    char small[40];
    EXPECT_EQ(dbg_stack_profile_json(small, sizeof small), 0u);
    // The failed call also leaves a terminated empty string, so the buffer can still be printed.
    EXPECT_STREQ(small, "");
}

// Zeroes the record first, so that the fields not set here have a defined value when they are
// written out.
RestoreTraceRecord restore_record(uint64_t seq, uint32_t kind) {
    RestoreTraceRecord r{};
    r.seq = seq;
    r.kind = kind;
    r.target = 0x80012340u;
    r.frame = 77;
    r.in_exc = 1;
    return r;
}

TEST(DebugRings, BufferWritersAppendWholeRecordsOnly) {
    std::vector<char> buffer(4096);
    size_t n = 0;
    buffer[n++] = '[';
    // The writer appends at n and returns the new length; the brackets are the caller's. The last
    // argument is 1 for the first record of a list, and with 0 a comma goes in front.
    n = restore_trace_record_json(buffer.data(), n, buffer.size(), restore_record(5, 3), 1);
    n = restore_trace_record_json(buffer.data(), n, buffer.size(), restore_record(6, 9), 0);
    buffer[n++] = ']';
    buffer[n] = '\0';
    const json::Value list = parsed(buffer.data());
    ASSERT_EQ(list.items.size(), 2u);
    EXPECT_EQ(list.items[0].get("name")->text, "restore_resume");
    // Kind 9 has no name and still gives a complete record.
    EXPECT_EQ(list.items[1].get("name")->text, "unknown");
    EXPECT_EQ(list.items[0].get("target")->text, "0x80012340");
    EXPECT_EQ(list.items[0].get("in_exc")->integer(), 1);
    // Pins the number of keys, so a field added or dropped in the writer has to be changed here
    // too.
    EXPECT_EQ(list.items[0].keys.size(), 25u);

    // A record that does not fit leaves the text as it was.
    char tiny[64] = "[";
    EXPECT_EQ(restore_trace_record_json(tiny, 1, sizeof tiny, restore_record(1, 1), 1), 1u);
    EXPECT_STREQ(tiny, "[");
    // Here the text already fills the buffer. No room at all must also count as "does not fit",
    // with the length returned unchanged.
    EXPECT_EQ(restore_trace_record_json(tiny, 64, sizeof tiny, restore_record(1, 1), 1), 64u);

    ThreadTraceRecord t{};
    t.kind = 33;
    t.saved_pc = 0xBFC00000u;
    // Starts again at 0 over the earlier list. As a first record it has no comma, so it parses on
    // its own.
    n = thread_trace_record_json(buffer.data(), 0, buffer.size(), t, 1);
    const json::Value tv = parsed(std::string(buffer.data(), n));
    EXPECT_EQ(tv.get("name")->text, "deferred_switch_stale");
    EXPECT_EQ(tv.get("saved_pc")->text, "0xBFC00000");
    EXPECT_EQ(tv.keys.size(), 43u);
    // Kind 14 has no name although the higher 33 has one: the named kinds are not contiguous.
    EXPECT_EQ(std::string(thread_trace_kind_name(14)), "unknown");
}

TEST(DebugRings, HexWordListStopsAtItsMarginAndStaysClosed) {
    const uint32_t words[] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Size 3 holds just the brackets and the terminator, 200 holds all eight words, and the sizes
    // between may cut the list. Each must still give a closed array.
    for (size_t size : {size_t(3), size_t(16), size_t(30), size_t(40), size_t(200)}) {
        std::vector<char> buffer(size);
        size_t at = 0;
        ASSERT_EQ(hex_word_list_json(buffer.data(), size, &at, words, 8), 1) << size;
        // Strictly less, which leaves a byte for the terminator.
        EXPECT_LT(at, size);
        const json::Value v = parsed(std::string(buffer.data(), at));
        EXPECT_EQ(v.kind, json::Value::Array);
        if (size == 200) {
            EXPECT_EQ(v.items.size(), 8u);
        }
        if (size == 3) {
            EXPECT_TRUE(v.items.empty());
        }
    }
    char two[2];
    size_t at = 0;
    // Two bytes cannot hold "[]" and its terminator, so the call reports 0. at is both input and
    // output, hence its reset before the next call.
    EXPECT_EQ(hex_word_list_json(two, sizeof two, &at, words, 8), 0);
    at = 0;
    char empty[8];
    // With a count of 0 the null word pointer is acceptable.
    ASSERT_EQ(hex_word_list_json(empty, sizeof empty, &at, nullptr, 0), 1);
    EXPECT_STREQ(empty, "[]");
}

TEST(DebugRings, ReplyWritersFormOneJsonObject) {
    CardTxnEntry txn{};
    txn.sequence = 9;
    txn.command = 0x52;
    txn.sector = 0x3FF;
    // More than the 256 bytes kept per direction: the count is reported as it stands, while both
    // lists stop at 256.
    txn.bytes = 300;
    txn.end_kind = 4;
    for (int i = 0; i < 256; ++i) {
        txn.sent[i] = uint8_t(i);
        // Runs downwards while sent runs upwards, so swapped lists would show: rx starts with
        // 0xFF.
        txn.answered[i] = uint8_t(255 - i);
    }
    // The record writer appends to the shared reply, so it has to run between begin and end.
    dbg_reply_begin();
    card_txn_record_json(txn, 1);
    dbg_reply_end(0);
    json::Value v = parsed(reply_text());
    EXPECT_EQ(v.get("bytes")->integer(), 300);
    EXPECT_EQ(v.get("tx")->items.size(), 256u);
    EXPECT_EQ(v.get("rx")->items.size(), 256u);
    EXPECT_EQ(v.get("rx")->items[0].text, "0xFF");
    EXPECT_EQ(v.get("end_reason")->text, "abort_slot");
    EXPECT_TRUE(v.get("live")->boolean);
    EXPECT_EQ(v.get("sector")->text, "0x03FF");

    txn.bytes = 0;  // empty lists: no stray comma
    dbg_reply_begin();
    card_txn_record_json(txn, 0);
    dbg_reply_end(0);
    v = parsed(reply_text());
    EXPECT_TRUE(v.get("tx")->items.empty());
    EXPECT_FALSE(v.get("live")->boolean);

    EvcbWalkRecord walk{};
    walk.tag = 1;
    walk.entry_count = 2;
    // The fifth word of the second entry, printed as fhandler. The other words stay zero, so a
    // wrong row or column would show.
    walk.entries[1][4] = 0x80001234u;
    dbg_reply_begin();
    evcb_walk_record_json(walk);
    dbg_reply_end(0);
    v = parsed(reply_text());
    EXPECT_EQ(v.get("tag")->text, "exit");
    ASSERT_EQ(v.get("entries")->items.size(), 2u);
    EXPECT_EQ(v.get("entries")->items[1].get("fhandler")->text, "0x80001234");
    // No entries must still give a valid empty list.
    walk.entry_count = 0;
    dbg_reply_begin();
    evcb_walk_record_json(walk);
    dbg_reply_end(0);
    EXPECT_TRUE(parsed(reply_text()).get("entries")->items.empty());

    SioCtrlRecord ctrl{};
    ctrl.seq = 3;
    ctrl.value = 0x1003;
    dbg_reply_begin();
    dbg_reply_text("[");
    // This writer supplies only the record and its separating comma; the brackets come from the
    // caller. 1 marks the first record.
    sio_ctrl_record_json(ctrl, 1);
    sio_ctrl_record_json(ctrl, 0);
    dbg_reply_text("]");
    dbg_reply_end(0);
    v = parsed(reply_text());
    ASSERT_EQ(v.items.size(), 2u);
    EXPECT_EQ(v.items[0].get("value")->text, "0x00001003");
    // The last key is present, so the record was written to its end.
    EXPECT_EQ(v.items[0].keys.back(), "ctr");
}

TEST(DebugRings, AccessLogRecordsOnlyInsideItsWindowAndFrame) {
    dbg_init();
    EXPECT_EQ(dbg_window_armed, 0);
    // count starts at 1, so that the 0 below shows the call wrote it.
    uint32_t count = 1, overflow = 1;
    dbg_access_log(&count, &overflow);
    EXPECT_EQ(count, 0u);
    // Armed for frame 0 with the upper end excluded: of the four reads, 0x1000 and 0x100C are
    // logged, while 0x0FFC and 0x1010 fall just outside.
    dbg_access_log_arm(0, 0x1000, 0x1010);
    EXPECT_EQ(dbg_window_armed, 1);
    dbg_note_window_read(0x0FFC, 1);
    dbg_note_window_read(0x1000, 2);
    dbg_note_window_read(0x100C, 3);
    dbg_note_window_read(0x1010, 4);
    const AccessLogRecord* log = dbg_access_log(&count, &overflow);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(log[0].kind, 4u);
    EXPECT_EQ(log[1].value, 3u);
    // A frame of -1 disarms the window.
    dbg_access_log_arm(-1, 0, 0);
    EXPECT_EQ(dbg_window_armed, 0);
}

}  // namespace
