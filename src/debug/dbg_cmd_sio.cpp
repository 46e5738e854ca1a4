// SIO, pad and memory-card commands: the port's registers and card
// protocol counters, the card images, the pacing snapshot and the ACK
// arming counts, raw card bytes, and the logs kept around card traffic
// (byte exchanges, ACK interrupts, I_MASK changes, hand-off events,
// transactions, card sector reads and the stores of card data).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/memory.h"
#include "debug/dbg_cmd_devices.h"
#include "debug/dbg_core.h"
#include "debug/dbg_devices_util.h"
#include "debug/dbg_rings.h"
#include "devices/memcard.h"
#include "devices/sio.h"
#include "devices/sio_diag.h"
#include "host/diag_rings.h"

using namespace dbg_dev;

namespace {

// Upper limits for the count a request may ask for. The number of entries really held lowers it
// further in each command.
constexpr int32_t kTraceLimit = 1048576;
// Must equal the length of the ring that irq_mask_trace_ring returns, because dbg_cmd_imask_trace
// wraps its index with it.
constexpr uint32_t kImaskRing = 4096;
constexpr int32_t kTxnLimit = 65536;
// Bytes in one card image (128 KiB), the bound for offset and length in dbg_cmd_card_buffer_dump.
constexpr uint32_t kCardImage = 131072;
constexpr int32_t kCardWritesLimit = 4096;

// The kind is the index into the table, so the order of the names matters. The bound follows the
// table's size: a name added at the end is picked up without another change, and a kind past the
// end gives "?".
const char* handoff_kind_name(uint8_t kind) {
    static const char* const names[] = {"?",         "probe_abort", "b7_set",          "b7_clear",
                                        "tx",        "card_ack",    "unstick",         "select_flush_ack",
                                        "ack_deferred_istat7", "nest_irq_pulse", "b7_hold"};
    return kind < sizeof names / sizeof names[0] ? names[kind] : "?";
}

const char* irq_source_name(uint8_t source) { return source == 1 ? "card" : (source == 2 ? "pad" : "unknown"); }

// Sends one object as its own piece of a longer reply. The caller sends the brackets around the
// list and the commas between the entries.
void trace_entry(const SioTraceEntry& e, bool comma) {
    dbg_reply("%s{\"seq\":%u,\"tx\":\"0x%02X\",\"rx\":\"0x%02X\",\"mc_pre\":%d,\"mc_post\":%d,\"dev_pre\":%d,"
              "\"dev_post\":%d,\"ctrl\":\"0x%04X\",\"func\":\"0x%08X\",\"abort\":%d,\"irq_cd\":%d,\"in_exc\":%d,"
              "\"ctr\":%d,\"sr\":\"0x%08X\",\"slot0\":%d,\"slot1\":%d}",
              comma ? "," : "", e.seq, unsigned(e.tx), unsigned(e.rx), int(e.card_before), int(e.card_after),
              int(e.dev_before), int(e.dev_after), unsigned(e.ctrl), e.func, int(e.abort),
              int(e.legacy_countdown), int(e.in_exception), int(e.counter), e.sr, int(e.slot0), int(e.slot1));
}

// Works like trace_entry, one object to a call. The control value is cut to 16 bits so that it
// fits its four hex digits.
void irq_entry(const SioIrqEntry& e, bool comma) {
    dbg_reply("%s{\"seq\":%u,\"src\":\"%s\",\"slot\":%u,\"delay\":%u,\"byte_seq\":%u,\"mc_state\":%u,"
              "\"active_device\":%u,\"ctrl\":\"0x%04X\",\"func\":\"0x%08X\",\"counter_7514\":%u,"
              "\"i_stat_before\":\"0x%08X\",\"i_stat_after\":\"0x%08X\"}",
              comma ? "," : "", e.seq, irq_source_name(e.source), unsigned(e.slot), unsigned(e.delay), e.byte_seq,
              e.card_state, e.device, e.ctrl & 0xFFFFu, e.func, e.counter, e.istat_before, e.istat_after);
}

// Bytes 32 to 126 stay as they are and the rest become '?': 0x4D gives M and 0x00 gives '?'. The
// hex field beside it in dbg_cmd_mc_status tells a real '?' from a replaced byte.
char printable(uint8_t c) { return c >= 32 && c <= 126 ? char(c) : '?'; }

}  // namespace

void dbg_cmd_sio_state(int32_t id, const char*) {
    // A reference, not a copy: the counters are read when the arguments of the reply below are
    // evaluated.
    const CardCounters& c = card_counters();
    dbg_reply("{\"id\":%d,\"ok\":true,\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"sio_rx\":\"0x%02X\","
              "\"pad_buttons\":\"0x%04X\",\"mc_probes\":%d,\"mc_acks\":%d,\"mc_cmds\":%d,\"mc_reads\":%d,"
              "\"mc_read_done\":%d,\"mc_last_caller\":\"0x%08X\",\"mc_aborts\":%d,\"mc_abort_state\":%d,"
              "\"mc_abort_ctrl\":\"0x%04X\",\"mc_max_state\":%d,\"tx_writes\":%d,\"tx_gated\":%d,"
              "\"last_ctrl_on_tx\":\"0x%04X\"}",
              id, unsigned(sio_get_stat()), unsigned(sio_get_ctrl()), unsigned(sio_get_rx()),
              unsigned(sio_get_pad1_buttons()), int(c.probes), int(c.acks), int(c.commands), int(c.reads),
              int(c.reads_done), sio_card_last_caller(), int(c.aborts), c.abort_state, c.abort_ctrl & 0xFFFFu,
              c.max_state, int(sio_tx_write_count()), int(sio_tx_gated_count()), unsigned(sio_last_ctrl_on_tx()));
}

void dbg_cmd_mc_status(int32_t id, const char*) {
    Text t;
    t.add("{\"id\":%d,\"ok\":true", id);
    for (int slot = 0; slot < 2; ++slot) {
        // The defaults are set again for each slot, so nothing from slot 0 can show up under slot
        // 1 if the status call leaves a value untouched.
        const char* path = nullptr;
        uint8_t magic[2] = {0, 0};
        int loaded = 0, dirty = 0;
        card_get_status(slot, &path, magic, &loaded, &dirty);
        // The object for each slot starts with a comma, which works because the id and ok fields
        // are already in the text. The whole reply is collected in t and sent once, after both
        // slots.
        t.add(",\"slot%d\":{\"present\":%s,\"dirty\":%s,\"path\":\"%s\",\"magic\":\"%c%c\",\"magic_hex\":\"%02X%02X\"}",
              slot, yes_no(loaded != 0), yes_no(dirty != 0), quote_path(path, "").c_str(), printable(magic[0]),
              printable(magic[1]), unsigned(magic[0]), unsigned(magic[1]));
    }
    t.add("}");
    dbg_reply_text(t.s.c_str());
}

void dbg_cmd_pace_state(int32_t id, const char*) {
    SioPaceState p;
    sio_get_pace_state(&p);
    // Indexed by bus_owner, so 0 is none, 1 is card and 2 is pad. A value of 3 or more is reported
    // as "unknown" instead of reading past the table.
    static const char* const owners[] = {"none", "card", "pad"};
    // The casts make the 64-bit counters match %llu on platforms where their type is not unsigned
    // long long. The order of the arguments must follow the format string exactly.
    dbg_reply("{\"id\":%d,\"ok\":true,\"sio_model\":\"%s\",\"sio_quantum_cycles\":%u,\"timing_active\":%d,"
              "\"shift_active\":%u,\"shift_remaining\":%u,\"tx_buffered\":%u,\"ack_active\":%u,\"ack_remaining\":%u,"
              "\"bus_owner\":\"%s\",\"bus_byte_index\":%u,\"tx_writes_buffered\":%llu,\"tx_writes_dropped_busy\":%llu,"
              "\"tx_writes_dropped_cross_device\":%llu,\"tx_buffer_promoted\":%llu,"
              "\"tx_buffer_promoted_during_card\":%llu,\"pad_byte_processed_in_card_data\":%llu,"
              "\"cross_device_pad_during_card\":%llu}\n",
              id, p.cycle_paced ? "cycle_paced" : "access_legacy", p.quantum, int(p.timing_active), p.shift_active,
              p.shift_remaining, p.tx_buffered, p.ack_active, p.ack_remaining,
              p.bus_owner < 3 ? owners[p.bus_owner] : "unknown", p.bus_byte_index,
              static_cast<unsigned long long>(p.tx_writes_buffered),
              static_cast<unsigned long long>(p.tx_writes_dropped_busy),
              static_cast<unsigned long long>(p.tx_writes_dropped_cross_device),
              static_cast<unsigned long long>(p.tx_buffer_promoted),
              static_cast<unsigned long long>(p.tx_buffer_promoted_during_card),
              static_cast<unsigned long long>(p.pad_byte_processed_in_card_data),
              static_cast<unsigned long long>(p.cross_device_pad_during_card));
}

void dbg_cmd_sio_burst_stats(int32_t id, const char*) {
    SioBurstStats b;
    sio_get_burst_stats(&b);
    // Indexed by last_break_reason: 1 is idle, 2 is mode_clear and 3 is capped. Zero and values
    // above 3 both give "n/a".
    static const char* const reasons[] = {"n/a", "idle", "mode_clear", "capped"};
    dbg_reply("{\"id\":%d,\"ok\":true,\"calls\":%llu,\"iters_total\":%llu,\"iter_max\":%llu,\"break_idle\":%llu,"
              "\"break_mode_clear\":%llu,\"break_capped\":%llu,\"fires_in_burst\":%llu,\"last_iters\":%llu,"
              "\"last_break_reason\":\"%s\"}\n",
              id, static_cast<unsigned long long>(b.calls), static_cast<unsigned long long>(b.iters_total),
              static_cast<unsigned long long>(b.iter_max), static_cast<unsigned long long>(b.break_idle),
              static_cast<unsigned long long>(b.break_mode_clear), static_cast<unsigned long long>(b.break_capped),
              static_cast<unsigned long long>(b.fires_in_burst), static_cast<unsigned long long>(b.last_iters),
              b.last_break_reason <= 3 ? reasons[b.last_break_reason] : "n/a");
}

void dbg_cmd_sio_arm_audit(int32_t id, const char*) {
    SioArmAudit a[3];
    sio_get_arm_audit(a);
    // The reply goes out in pieces: this opening, one object for each device, then the closing
    // braces. Leaving in between would send JSON that is not closed.
    dbg_reply("{\"id\":%d,\"ok\":true,\"countdown_after_last_card\":%d,\"by_device\":{", id, sio_arm_audit_ack_delay());
    // The order here is card, pad, none, the order of the audit array. It differs from the owner
    // table in dbg_cmd_pace_state, where none comes first.
    static const char* const names[] = {"card", "pad", "none"};
    for (int i = 0; i < 3; ++i) {
        if (i) dbg_reply_text(",");
        dbg_reply("\"%s\":{\"tx_total\":%u,\"armed\":%u,\"no_ack\":%u,\"no_ackirqen\":%u,\"ctrl_last\":\"0x%04X\","
                  "\"stat_pre_last\":\"0x%04X\",\"stat_post_last\":\"0x%04X\"}",
                  names[i], a[i].tx_total, a[i].armed, a[i].no_ack, a[i].no_ackirqen, a[i].ctrl_last & 0xFFFFu,
                  a[i].stat_pre_last & 0xFFFFu, a[i].stat_post_last & 0xFFFFu);
    }
    // The first brace closes by_device and the second closes the reply.
    dbg_reply_text("}}\n");
}

void dbg_cmd_card_buffer_dump(int32_t id, const char* line) {
    const int32_t slot = dbg_arg_int(line, "slot", 0);
    const int32_t offset = dbg_arg_int(line, "offset", 0);
    int32_t len = dbg_arg_int(line, "len", 256);
    if (slot != 0 && slot != 1) return dbg_reply_error(id, "bad slot");
    // An offset equal to the image size passes this test. The length then becomes 0, no read is
    // made, and the command answers "slot empty or read failed".
    if (offset < 0 || uint32_t(offset) > kCardImage) return dbg_reply_error(id, "bad offset");
    if (len <= 0) return dbg_reply_error(id, "bad len");
    // Shortens a request that runs past the end: offset 131000 with len 256 leaves 72 bytes.
    // Comparing with the remaining room avoids adding offset and length, which could overflow. The
    // test on offset above must come first, or the subtraction would wrap.
    if (uint32_t(len) > kCardImage - uint32_t(offset)) len = int32_t(kCardImage - uint32_t(offset));
    // The spare byte keeps the vector from being empty when the length was cut to 0.
    std::vector<uint8_t> bytes(size_t(len) + 1);
    const uint32_t got = len > 0 ? card_read_image(slot, uint32_t(offset), uint32_t(len), bytes.data()) : 0;
    // A result larger than the buffer is refused as well, since the hex loop below reads `got`
    // bytes. The len in the reply is the number of bytes read, which may be less than was asked
    // for.
    if (got == 0 || got > uint32_t(len)) return dbg_reply_error(id, "slot empty or read failed");
    Text t;
    t.add("{\"id\":%d,\"ok\":true,\"slot\":%d,\"offset\":%d,\"len\":%d,\"hex\":\"", id, slot, offset, int32_t(got));
    t.hex(bytes.data(), got, false);
    t.add("\"}");
    dbg_reply_text(t.s.c_str());
}

void dbg_cmd_imask_trace(int32_t id, const char* line) {
    int32_t count = dbg_arg_int(line, "count", 64);
    // Zero and negative counts become 1, whereas dbg_cmd_card_handoff answers them with an empty
    // list.
    if (count < 1) count = 1;
    const bool only_b7c = dbg_arg_int(line, "only_b7c", 0) != 0;
    uint32_t write_pos = 0;
    uint64_t total = 0;
    const ImaskTraceEntry* ring = irq_mask_trace_ring(&write_pos, &total);
    // n is the smallest of the entries written, the ring's length and the requested count, so
    // slots that were not yet filled are not shown.
    uint64_t n = total < kImaskRing ? total : kImaskRing;
    if (n > uint64_t(count)) n = uint64_t(count);
    // The count is sent before the filter runs. With only_b7c set, the list may hold fewer entries
    // than it says.
    dbg_reply("{\"id\":%d,\"ok\":true,\"bit7_sets\":%llu,\"bit7_clears\":%llu,\"total\":%llu,\"count\":%d,\"entries\":[",
              id, static_cast<unsigned long long>(irq_mask_sio_on_count()),
              static_cast<unsigned long long>(irq_mask_sio_off_count()), static_cast<unsigned long long>(total),
              int32_t(n));
    bool first = true;
    for (uint64_t i = 0; i < n; ++i) {
        // write_pos is the slot after the newest entry, and the walk goes from oldest to newest.
        // With write_pos = 10 and n = 64 it starts at slot 4042 and ends at slot 9. Adding the
        // ring length before subtracting n keeps the unsigned sum from going below zero.
        const ImaskTraceEntry& e = ring[(write_pos + kImaskRing - n + i) % kImaskRing];
        if (only_b7c && !e.bit7_cleared) continue;
        // The comma depends on `first`, not on i, because the filter may have skipped the leading
        // entries.
        if (!first) dbg_reply_text(",");
        // The masks are cut to 12 bits to fit their three hex digits.
        dbg_reply("{\"old\":\"0x%03X\",\"new\":\"0x%03X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"w\":%d,\"b7s\":%d,"
                  "\"b7c\":%d,\"exc\":%d}",
                  e.old_mask & 0xFFFu, e.new_mask & 0xFFFu, e.func, e.store_pc, int(e.width), int(e.bit7_set),
                  int(e.bit7_cleared), int(e.in_exception));
        first = false;
    }
    dbg_reply_text("]}\n");
}

void dbg_cmd_card_handoff(int32_t id, const char* line) {
    const int32_t count = dbg_arg_int(line, "count", 64);
    uint32_t write_index = 0;
    uint64_t total = 0;
    const CardHandoffEntry* ring = card_get_handoff_log(&write_index, &total);
    // The length of this ring is asked for at run time, unlike the fixed constants used for the
    // other logs.
    const uint32_t cap = card_handoff_log_capacity();
    // A count of zero or less gives an empty list, while the totals are still reported. Since n is
    // then not negative, the cast to unsigned in the next test keeps its value.
    int64_t n = count <= 0 ? 0 : count;
    if (uint64_t(n) > total) n = int64_t(total);
    if (n > int64_t(cap)) n = cap;
    dbg_reply("{\"id\":%d,\"ok\":true,\"armed\":%d,\"total\":%llu,\"count\":%d,\"entries\":[", id, card_traffic_seen(),
              static_cast<unsigned long long>(total), int32_t(n));
    for (int64_t i = 0; i < n; ++i) {
        // The same walk as in dbg_cmd_imask_trace, oldest first and ending just before
        // write_index. n is at most cap, so the sum cannot go below zero, and with a capacity of 0
        // the loop does not run and the modulo is not reached.
        const CardHandoffEntry& e = ring[(write_index + cap - uint32_t(n) + uint32_t(i)) % cap];
        if (i) dbg_reply_text(",");
        dbg_reply("{\"kind\":\"%s\",\"byte\":\"0x%02X\",\"imask\":\"0x%03X\",\"pc\":\"0x%08X\",\"func\":\"0x%08X\","
                  "\"a6c10\":\"0x%08X\",\"b4e30\":\"0x%08X\",\"b4e38\":\"0x%08X\",\"cyc\":%llu}",
                  handoff_kind_name(e.kind), unsigned(e.byte), unsigned(e.imask), e.pc, e.func, e.w1, e.w2, e.w3,
                  static_cast<unsigned long long>(e.cycle));
    }
    dbg_reply_text("]}\n");
}

void dbg_cmd_sio_trace(int32_t id, const char* line) {
    const int32_t count = clamp_count(dbg_arg_int(line, "count", 64), kTraceLimit);
    const SioTraceEntry* ring = nullptr;
    uint32_t write_index = 0;
    const uint32_t total = sio_get_trace(&ring, &write_index);
    // Until the ring has filled up, only `total` entries exist; after that it holds the latest
    // kSioTraceEntries.
    uint32_t n = total < kSioTraceEntries ? total : kSioTraceEntries;
    if (n > uint32_t(count)) n = uint32_t(count);
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":%u,\"count\":%d,\"entries\":[", id, total, int32_t(n));
    for (uint32_t i = 0; i < n; ++i) {
        if (i) dbg_reply_text(",");
        // The slot is worked out from the running total, which relies on entry number s being
        // stored at s modulo the ring length. When the total is five past the ring length and n =
        // 2, slots 3 and 4 are sent.
        trace_entry(ring[(total - n + i) % kSioTraceEntries], false);
    }
    dbg_reply_text("]}\n");
}

void dbg_cmd_sio_trace_window(int32_t id, const char* line) {
    const int32_t seq = dbg_arg_int(line, "seq", -1);
    // A negative seq counts as missing, because -1 is the default.
    if (seq < 0) return dbg_reply_error(id, "missing seq");
    int32_t before = dbg_arg_int(line, "before", 8);
    if (before < 0) before = 0;
    const int32_t after = dbg_arg_int(line, "after", 16);
    const SioTraceEntry* ring = nullptr;
    const uint32_t total = sio_get_trace(&ring, nullptr);
    // Number of the oldest entry still held. Earlier ones have been overwritten, and the reply
    // gives this value so that a client can see how far back it may ask.
    const uint64_t oldest = total > kSioTraceEntries ? total - kSioTraceEntries : 0;
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":%u,\"oldest\":%llu,\"seq\":%d,\"entries\":[", id, total,
              static_cast<unsigned long long>(oldest), seq);
    int32_t emitted = 0;
    if (total > 0) {
        // The window is inclusive and clipped to what the ring holds, in 64 bits so that large
        // arguments cannot overflow. With total = 10, seq = 5, before = 8 and after = 16, it runs
        // from 0 to 9. A seq past the end, such as 50, gives lo = 42 and hi = 9, so the list is
        // empty.
        int64_t lo = int64_t(seq) - before;
        if (lo < 0) lo = 0;
        if (lo < int64_t(oldest)) lo = int64_t(oldest);
        int64_t hi = after < 0 ? int64_t(seq) : int64_t(seq) + after;
        if (hi > int64_t(total) - 1) hi = int64_t(total) - 1;
        for (int64_t s = lo; s <= hi; ++s) {
            const SioTraceEntry& e = ring[uint64_t(s) % kSioTraceEntries];
            // The entry must carry the number that was looked up. A slot that holds another one is
            // left out.
            if (e.seq != uint32_t(s)) continue;
            if (emitted) dbg_reply_text(",");
            trace_entry(e, false);
            ++emitted;
        }
    }
    // The number of entries sent is known only after the loop, so it comes last in the reply.
    dbg_reply("],\"emitted\":%d}\n", emitted);
}

void dbg_cmd_sio_irq_dump(int32_t id, const char* line) {
    const int32_t count = clamp_count(dbg_arg_int(line, "count", 64), kTraceLimit);
    const int32_t src = dbg_arg_int(line, "src", -1);
    const SioIrqEntry* ring = nullptr;
    const uint32_t total = sio_get_irq_log(&ring, nullptr);
    uint32_t n = total < kSioIrqEntries ? total : kSioIrqEntries;
    if (n > uint32_t(count)) n = uint32_t(count);
    // "shown" is the size of the window searched, before the source filter. "emitted" at the end
    // is the number that passed it.
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":%u,\"shown\":%d,\"src_filter\":%d,\"entries\":[", id, total,
              int32_t(n), src);
    int32_t emitted = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const SioIrqEntry& e = ring[(total - n + i) % kSioIrqEntries];
        // A negative src accepts every source. The filter looks only at the newest n entries, so
        // finding older ones of one source takes a larger count.
        if (src >= 0 && e.source != uint32_t(src)) continue;
        if (emitted) dbg_reply_text(",");
        irq_entry(e, false);
        ++emitted;
    }
    dbg_reply("],\"emitted\":%d}\n", emitted);
}

void dbg_cmd_sio_irq_window(int32_t id, const char* line) {
    const int32_t centre = dbg_arg_int(line, "byte_seq", -1);
    if (centre < 0) return dbg_reply_error(id, "missing byte_seq");
    int32_t before = dbg_arg_int(line, "before", 8);
    if (before < 0) before = 0;
    const int32_t after = dbg_arg_int(line, "after", 16);
    const int32_t src = dbg_arg_int(line, "src", -1);
    // The range is in byte numbers, not in log positions, and includes both ends: 100 with before
    // = 8 and after = 16 covers 92 to 116. The lower end stops at 0, and a negative after ends the
    // range at the centre.
    const int64_t lo = int64_t(centre) - before < 0 ? 0 : int64_t(centre) - before;
    const int64_t hi = after < 0 ? int64_t(centre) : int64_t(centre) + after;
    const SioIrqEntry* ring = nullptr;
    const uint32_t total = sio_get_irq_log(&ring, nullptr);
    const uint32_t available = total < kSioIrqEntries ? total : kSioIrqEntries;
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":%u,\"available\":%u,\"byte_seq\":%d,\"src_filter\":%d,\"entries\":[",
              id, total, available, centre, src);
    int32_t emitted = 0;
    // Every held entry is checked, because an entry's place in this log does not follow from its
    // byte number. dbg_cmd_sio_trace_window can go straight to its slots; this command cannot.
    for (uint32_t i = 0; i < available; ++i) {
        const SioIrqEntry& e = ring[(total - available + i) % kSioIrqEntries];
        if (int64_t(e.byte_seq) < lo || int64_t(e.byte_seq) > hi) continue;
        if (src >= 0 && e.source != uint32_t(src)) continue;
        if (emitted) dbg_reply_text(",");
        irq_entry(e, false);
        ++emitted;
    }
    dbg_reply("],\"emitted\":%d}\n", emitted);
}

void dbg_cmd_card_txn_dump(int32_t id, const char* line) {
    const int32_t count = clamp_count(dbg_arg_int(line, "count", 16), kTxnLimit);
    const int32_t slot = dbg_arg_int(line, "slot", -1);
    const CardTxnEntry* ring = nullptr;
    int open = 0;
    const uint32_t closed = card_get_txn_log(&ring, nullptr, &open);
    uint32_t n = closed < kCardTxnRing ? closed : kCardTxnRing;
    if (n > uint32_t(count)) n = uint32_t(count);
    dbg_reply("{\"id\":%d,\"ok\":true,\"total_closed\":%u,\"open\":%s,\"slot_filter\":%d,\"count\":%d,\"entries\":[",
              id, closed, yes_no(open != 0), slot, int32_t(n));
    int32_t emitted = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const CardTxnEntry& r = ring[(closed - n + i) % kCardTxnRing];
        // The slot filter runs after the window is chosen, so "count" may be higher than the
        // number of closed records listed.
        if (slot >= 0 && r.slot != uint32_t(slot)) continue;
        if (emitted) dbg_reply_text(",");
        card_txn_record_json(r, 0);
        ++emitted;
    }
    // The transaction still in progress is not in the ring. It is added last, if there is one and
    // the slot filter allows it, and is marked by a second argument of 1. "count" covers closed
    // records only, so with one closed and one live record "emitted" is 2.
    if (const CardTxnEntry* live = card_get_current_txn(); live && (slot < 0 || live->slot == uint32_t(slot))) {
        if (emitted) dbg_reply_text(",");
        card_txn_record_json(*live, 1);
        ++emitted;
    }
    dbg_reply("],\"emitted\":%d}\n", emitted);
}

void dbg_cmd_card_read_summary(int32_t id, const char*) {
    const CardReadNote* notes = nullptr;
    // Without the hook the count is 0 and the reply is a valid empty list.
    const uint32_t count = g_host.card_read_ring ? g_host.card_read_ring(&notes) : 0;
    Text t;
    t.add("{\"id\":%d,\"ok\":true,\"count\":%u,\"cap\":%d,\"entries\":[", id, count, int(kCardReadNotes));
    // The list starts at index 0 and stops at kCardReadNotes even if the reported count is higher.
    // The test on notes covers a hook that gives a count but no array.
    for (uint32_t i = 0; notes && i < count && i < kCardReadNotes; ++i) {
        const CardReadNote& n = notes[i];
        t.add("%s{\"seq\":%llu,\"cyc\":%llu,\"slot\":%u,\"cmd\":\"0x%02X\",\"sector\":%u,\"checksum\":\"0x%02X\","
              "\"data_idx\":%u,\"current_func\":\"0x%08X\",\"last_store_pc\":\"0x%08X\",\"dest_ram\":\"0x%08X\","
              "\"data_peek\":\"",
              i ? "," : "", static_cast<unsigned long long>(n.seq), static_cast<unsigned long long>(n.cycle),
              unsigned(n.slot), unsigned(n.command), unsigned(n.sector), unsigned(n.checksum), unsigned(n.index),
              n.func, n.store_pc, n.dest);
        t.hex(n.data, 16, true);
        t.add("\"}");
    }
    t.add("]}");
    dbg_reply_text(t.s.c_str());
}

void dbg_cmd_card_read_summary_reset(int32_t id, const char*) {
    // With no hook there is nothing to clear, and the reply is still ok.
    if (g_host.card_read_reset) g_host.card_read_reset();
    dbg_reply("{\"id\":%d,\"ok\":true}\n", id);
}

void dbg_cmd_card_data_writes(int32_t id, const char* line) {
    const int32_t count = clamp_count(dbg_arg_int(line, "count", 256), kCardWritesLimit);
    const CardWriteMatch* ring = nullptr;
    uint64_t total = 0;
    uint32_t write_index = 0;
    // All three outputs keep their zero values when the hook is missing, which leads to an empty
    // list.
    const uint32_t avail = g_host.card_write_ring ? g_host.card_write_ring(&ring, &total, &write_index) : 0;
    const uint32_t n = avail < uint32_t(count) ? avail : uint32_t(count);
    Text t;
    t.add("{\"id\":%d,\"ok\":true,\"total_seq\":%llu,\"avail\":%u,\"count\":%d,\"entries\":[", id,
          static_cast<unsigned long long>(total), avail, int32_t(n));
    for (uint32_t i = 0; ring && i < n; ++i) {
        // write_index is the slot after the newest match. With write_index = 3 and n = 5 the walk
        // starts two slots before the end of the ring and finishes at slot 2. It needs n to be no
        // larger than kCardWriteRing, or the same slots would be listed twice.
        const CardWriteMatch& m = ring[(write_index + kCardWriteRing - n + i) % kCardWriteRing];
        t.add("%s{\"seq\":%llu,\"cyc\":%llu,\"addr\":\"0x%08X\",\"value\":\"0x%08X\",\"width\":%u,\"mc_state\":%u,"
              "\"mc_idx\":%u,\"slot\":%u,\"store_pc\":\"0x%08X\",\"func\":\"0x%08X\"}",
              i ? "," : "", static_cast<unsigned long long>(m.seq), static_cast<unsigned long long>(m.cycle),
              m.address, m.value, unsigned(m.width), unsigned(m.state), unsigned(m.index), unsigned(m.slot),
              m.store_pc, m.func);
    }
    t.add("]}");
    dbg_reply_text(t.s.c_str());
}

void dbg_cmd_card_data_writes_reset(int32_t id, const char*) {
    // As with the read summary, a missing hook is passed over and the reply is ok.
    if (g_host.card_write_reset) g_host.card_write_reset();
    dbg_reply("{\"id\":%d,\"ok\":true}\n", id);
}
