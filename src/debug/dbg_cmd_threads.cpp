// Guest-thread and register trace commands. The thread-context ring is the
// kernel's own (every context save and restore); the thread-switch, restore,
// SIO pc and SIO control-register traces are filled by the guest-trace
// recorders while a debug transport is attached; the saved-register and
// probe traces have no recorder and answer empty.
#include <cstdint>
#include <cstring>

#include "core/kernel.h"
#include "debug/dbg_cmd_text.h"
#include "debug/dbg_cmd_threads.h"
#include "debug/dbg_core.h"
#include "debug/dbg_guest_traces.h"
#include "debug/dbg_rings.h"

namespace {

// Answers requests about trace rings whose records are numbered by a running sequence. A read
// command takes the ring's total, works out how many records are still held, walks a range of
// sequence numbers below the total, and formats those that pass its filters. The thread,
// saved-register and restore commands build the reply in one buffer and send it whole; the probe
// and SIO commands send it piece by piece. The rings live elsewhere, and the code here reads or
// clears them. H8 prints a 32-bit value as a quoted hex string.
#define H8 "\"0x%08X\""

using ull = unsigned long long;

// Taken as the ring's capacity when working out what is held, and also the most entries one reply
// can carry.
constexpr uint32_t kThreadCtxRing = 256;
constexpr size_t kHexArg = 32;

int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// The total keeps counting after the ring is full, so the records held are the smaller of the two.
// With a total of 1000 and a capacity of 256, 256 are held and the oldest has sequence number 1000
// - 256 = 744.
uint64_t held_of(uint64_t total, uint64_t capacity) { return total < capacity ? total : capacity; }

// An argument read in any base (0x hex, leading 0 octal, else decimal).
bool any_base(const char* line, const char* key, uint32_t* out) {
    char text[32];
    // When the key is absent, *out is left alone. Callers rely on this: they set the default first
    // and often ignore the result.
    if (!dbg_arg_str(line, key, text, sizeof text)) return false;
    *out = dbg_parse_any_base(text);
    return true;
}

// The byte_seq window shared by the window commands: [lo, hi] inclusive.
struct Window {
    int32_t centre;
    // 64 bits wide, so that adding "after" to a large centre cannot overflow and an unsigned
    // byte_seq compares correctly.
    int64_t lo, hi;
    bool contains(uint32_t v) const { return int64_t(v) >= lo && int64_t(v) <= hi; }
};

// Reads the window arguments. On failure the error reply has already been sent, so a caller must
// return without replying again. A negative byte_seq is treated as a missing one.
bool window_args(int32_t id, const char* line, Window* w) {
    w->centre = dbg_arg_int(line, "byte_seq", -1);
    if (w->centre < 0) {
        dbg_reply_error(id, "missing byte_seq");
        return false;
    }
    int32_t before = dbg_arg_int(line, "before", 8);
    if (before < 0) before = 0;
    const int32_t after = dbg_arg_int(line, "after", 16);
    // The lower end stops at 0, and a negative "after" ends the window at the centre. For byte_seq
    // 5 with the defaults 8 and 16, 5 - 8 = -3 becomes 0 and the window is [0, 21].
    w->lo = int64_t(w->centre) - before;
    if (w->lo < 0) w->lo = 0;
    w->hi = after < 0 ? int64_t(w->centre) : int64_t(w->centre) + after;
    return true;
}

// The [addr_lo, addr_hi) filter of the SIO pc commands; off unless lo < hi.
struct AddrFilter {
    uint32_t lo, hi;
    // The upper end is excluded: with lo 0x100 and hi 0x104, address 0x103 passes and 0x104 does
    // not. Equal bounds, such as two zeros, let everything through.
    bool passes(uint32_t a) const { return lo >= hi || (a >= lo && a < hi); }
};
AddrFilter addr_filter(const char* line) {
    return {dbg_arg_hex(line, "addr_lo", kHexArg, nullptr), dbg_arg_hex(line, "addr_hi", kHexArg, nullptr)};
}

}  // namespace

// ---- thread-context ring -----------------------------------------------

void dbg_cmd_thread_ctx_ring(int32_t id, const char* line) {
    // Sends the newest "count" entries, oldest of them first.
    const uint64_t total = kernel_thread_ring_total();
    const uint64_t held = held_of(total, kThreadCtxRing);
    // The request is first clamped to the ring size, then cut to what is held, so total - count
    // below cannot go under zero. dbg_min3 takes three values, hence held twice.
    const uint64_t count = dbg_min3(uint64_t(clamp(dbg_arg_int(line, "count", 64), 0, kThreadCtxRing)), held, held);
    // Allows 240 bytes per entry, more than the longest one needs, plus 256 for the opening and
    // closing text. A count of 0 still gets a usable buffer.
    DbgRawText out(240 * count + 256);
    if (!out.data) {
        dbg_reply_error(id, "oom");
        return;
    }
    out.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id, ull(total), ull(held));
    bool first = true;
    for (uint64_t seq = total - count; seq < total; ++seq) {
        const ThreadCtxEntry* e = kernel_thread_ring_get(seq);
        // The kernel can return null for a sequence number. Such entries are left out, so the
        // comma depends on "first" and not on the position.
        if (!e) continue;
        out.add("%s{\"seq\":%u,\"frame\":%u,\"op\":\"%s\",\"tcb\":" H8 ",\"resume_pc\":" H8 ",\"sp\":" H8
                ",\"ra\":" H8 ",\"sr\":" H8 ",\"epc\":" H8 "}",
                first ? "" : ",", e->sequence, e->frame, e->kind == 1 ? "restore" : "save", e->tcb, e->pc, e->sp,
                e->ra, e->sr, e->epc);
        first = false;
    }
    out.add("]}\n");
    dbg_reply_text(out.data);
}

// ---- thread-switch trace -----------------------------------------------

void dbg_cmd_thread_trace(int32_t id, const char* line) {
    // Reads the thread-switch ring with optional filters, from oldest to newest or, with "newest"
    // set, backwards from the latest record. It chooses a start, then calls visit on one sequence
    // number after another until count entries are out, the range ends or the buffer is full.
    const uint64_t total = dbg_thread_trace_total();
    const uint64_t held = held_of(total, kThreadTraceRecords);
    const uint64_t oldest = total - held;
    const uint64_t asked = uint64_t(clamp(dbg_arg_int(line, "count", 200), 0, 2048));
    const int newest = dbg_arg_int(line, "newest", 0);
    uint32_t seq_lo = 0, kind = 0, current = 0, target = 0, tcb = 0, frame_lo = 0, frame_hi = 0xFFFFFFFFu;
    const bool has_seq_lo = any_base(line, "seq_lo", &seq_lo);
    const bool by_kind = any_base(line, "kind", &kind);
    const bool by_current = any_base(line, "current_tcb", &current);
    const bool by_target = any_base(line, "target_tcb", &target);
    const bool by_tcb = any_base(line, "tcb", &tcb);
    any_base(line, "frame_lo", &frame_lo);
    any_base(line, "frame_hi", &frame_hi);
    // Tells whether some filter is in force. An explicit frame bound equal to its default counts
    // as no filter.
    const bool filtering = by_kind || by_current || by_target || by_tcb || frame_lo != 0 || frame_hi != 0xFFFFFFFFu;

    uint64_t count = asked < held ? asked : held;
    uint64_t start;
    // With seq_lo the walk covers that record onwards. A value older than the ring is raised to
    // the oldest held, one past the end gives an empty range, and count is cut to what remains.
    if (has_seq_lo) {
        start = seq_lo < oldest ? oldest : seq_lo;
        if (start > total) start = total;
        if (count > total - start) count = total - start;
    } else {
        // Without filters the last count records are the answer, so the walk can start there. With
        // a filter matches may lie anywhere, so it starts at the oldest. With 1000 records held
        // from 0 and a count of 200, that is 800 against 0.
        start = filtering ? oldest : total - count;
    }
    const size_t size = 1152 * asked + 256;
    // The mark lies 1152 bytes, one entry's share, before the end of the buffer: for 200 entries
    // the size is 230656 and the mark 229504. It is signed because a request for 0 entries makes
    // it -896.
    const int64_t stop = int64_t(1152 * asked) - 896;
    DbgRawText out(size);
    if (!out.data) {
        dbg_reply_error(id, "oom");
        return;
    }
    out.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id, ull(total), ull(held));
    // The frame bounds are both inclusive. "tcb" matches a switch either from or to that thread,
    // while current_tcb and target_tcb each test one side. Filters combine with "and".
    const auto passes = [&](const ThreadTraceRecord& r) {
        return r.frame >= frame_lo && r.frame <= frame_hi && (!by_kind || r.kind == kind) &&
               (!by_current || r.current_tcb == current) && (!by_target || r.target_tcb == target) &&
               (!by_tcb || r.current_tcb == tcb || r.target_tcb == tcb);
    };
    uint64_t emitted = 0;
    // Returns true to go on, also for a record it skipped, and false to end the walk because no
    // more text fits.
    const auto visit = [&](uint64_t seq) {
        const ThreadTraceRecord& r = *dbg_thread_trace_slot(seq);
        // A slot whose stored number differs from the one asked for does not hold that record, so
        // it is passed over.
        if (r.seq != seq || !passes(r)) return true;
        if (int64_t(out.length) > stop) return false;
        const size_t before = out.length;
        // The writer is told the buffer is 64 bytes shorter than it is, which keeps room for the
        // closing text below. An unchanged length means that nothing was added.
        out.length = thread_trace_record_json(out.data, out.length, out.size - 64, r, emitted == 0);
        if (out.length == before) return false;
        ++emitted;
        return true;
    };
    if (!newest) {
        for (uint64_t seq = start; seq < total && emitted < count; ++seq)
            if (!visit(seq)) break;
    } else {
        // Here seq is one past the record visited. The unsigned counter therefore stops at start
        // without wrapping, even when start is 0. In this direction seq_lo acts as the lower
        // limit.
        for (uint64_t seq = total; seq > start && emitted < count; --seq)
            if (!visit(seq - 1)) break;
    }
    out.add("],\"emitted\":%d,\"oldest_seq\":%llu}", int(emitted), ull(oldest));
    dbg_reply_text(out.data);
}

void dbg_cmd_thread_trace_clear(int32_t id, const char*) {
    dbg_thread_trace_clear();
    dbg_reply_ok(id);
}

// ---- saved-register trace ----------------------------------------------

namespace {

// Compares against three fixed guest addresses, so it holds only for a program that has these
// functions at exactly these places. dbg_cmd_sreg_trace_find uses it unless yield_only is 0.
bool is_yield_point(uint32_t func) { return func == 0x800171D4u || func == 0x800223E0u || func == 0x8005B40Cu; }

}  // namespace

void dbg_cmd_sreg_trace_stats(int32_t id, const char*) {
    uint64_t total = 0;
    dbg_sreg_trace(&total);
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"capacity\":%u}", id, ull(total),
              ull(held_of(total, kSregRecords)), kSregRecords);
}

void dbg_cmd_sreg_trace_clear(int32_t id, const char*) {
    dbg_sreg_trace_clear();
    dbg_reply_ok(id);
}

// Finds one record that meets the conditions, then sends it with its neighbours by sequence
// number. By default it looks for the oldest record at a yield point with s0 and s1 both zero;
// "zero" and "yield_only" set to 0 drop those conditions, and "newest" searches from the other
// end.
void dbg_cmd_sreg_trace_find(int32_t id, const char* line) {
    uint64_t total = 0;
    const SregRecord* ring = dbg_sreg_trace(&total);
    // Returns early when there is no ring or no record, so the code below may index the ring
    // freely.
    if (!ring || total == 0) {
        dbg_reply("{\"id\":%d,\"ok\":true,\"found\":false,\"total\":0,\"entries\":[]}", id);
        return;
    }
    int has_tcb = 0;
    const uint32_t tcb = dbg_arg_hex(line, "tcb", kHexArg, &has_tcb);
    uint32_t frame_lo = 0, frame_hi = 0xFFFFFFFFu;
    any_base(line, "frame_lo", &frame_lo);
    any_base(line, "frame_hi", &frame_hi);
    const int zero = dbg_arg_int(line, "zero", 1);
    const int yield_only = dbg_arg_int(line, "yield_only", 1);
    const int newest = dbg_arg_int(line, "newest", 0);
    const int32_t window = clamp(dbg_arg_int(line, "window", 24), 0, 80);
    const uint64_t held = held_of(total, kSregRecords), oldest = total - held;
    const auto tcb_ok = [&](const SregRecord& r) { return !has_tcb || r.tcb == tcb; };
    const auto matches = [&](uint64_t seq) {
        const SregRecord& r = ring[seq % kSregRecords];
        return r.seq == seq && tcb_ok(r) && r.frame >= frame_lo && r.frame <= frame_hi &&
               (!yield_only || is_yield_point(r.func)) && (!zero || (r.s[0] == 0 && r.s[1] == 0));
    };
    bool found = false;
    uint64_t match = 0;
    for (uint64_t i = 0; i < held && !found; ++i) {
        // With a total of 1000 and 256 held, the search starts at 999 and goes down when "newest"
        // is set, or at 744 and goes up otherwise.
        const uint64_t seq = newest ? total - 1 - i : oldest + i;
        if (matches(seq)) found = true, match = seq;
    }
    // Room for the match and a full window on both sides at 640 bytes each: the default window of
    // 24 gives 49 * 640 + 512 = 31872 bytes.
    DbgRawText out(size_t(2 * window + 1) * 640 + 512);
    if (!out.data) {
        dbg_reply_error(id, "oom");
        return;
    }
    out.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"oldest_seq\":%llu,\"found\":%s", id, ull(total),
            ull(held), ull(oldest), found ? "true" : "false");
    if (found) {
        out.add(",\"match_seq\":%llu,\"match_frame\":%u", ull(match), ring[match % kSregRecords].frame);
    }
    out.add(",\"entries\":[");
    if (found) {
        // Compares the distance to the oldest record, because match - window could wrap below
        // zero. With oldest 744 and a window of 24, a match at 750 starts at 744 and one at 800
        // starts at 776.
        const uint64_t lo = match - oldest > uint64_t(window) ? match - uint64_t(window) : oldest;
        // One past the last neighbour, hence the + 1, and no further than the newest record.
        const uint64_t hi = match + uint64_t(window) + 1 < total ? match + uint64_t(window) + 1 : total;
        bool first = true;
        for (uint64_t seq = lo; seq < hi && out.size - out.length > 640; ++seq) {
            const SregRecord& r = ring[seq % kSregRecords];
            // Neighbours are filtered by thread only. The frame, zero and yield conditions pick
            // the match but do not apply around it.
            if (r.seq != seq || !tcb_ok(r)) continue;
            // stk[6] follows stk[4] on purpose of the key names: index 6 is "stk40", and index 5,
            // "stk28" in the dump command, is not sent here.
            out.add("%s{\"seq\":%llu,\"frame\":%u,\"tcb\":" H8 ",\"func\":" H8 ",\"ra\":" H8 ",\"sp\":" H8 ",\"s0\":" H8
                    ",\"s1\":" H8 ",\"s2\":" H8 ",\"s3\":" H8 ",\"prev_s0\":" H8 ",\"prev_s1\":" H8 ",\"stk10\":" H8
                    ",\"stk14\":" H8 ",\"stk18\":" H8 ",\"stk1c\":" H8 ",\"stk20\":" H8 ",\"stk40\":" H8
                    ",\"task_state\":" H8 ",\"task_mode\":" H8 ",\"reason\":%u}",
                    first ? "" : ",", ull(r.seq), r.frame, r.tcb, r.func, r.ra, r.sp, r.s[0], r.s[1], r.s[2], r.s[3],
                    r.prev_s[0], r.prev_s[1], r.stk[0], r.stk[1], r.stk[2], r.stk[3], r.stk[4], r.stk[6],
                    r.task_state, r.task_mode, unsigned(r.reason));
            first = false;
        }
    }
    out.add("]}");
    dbg_reply_text(out.data);
}

// Lists records with their full register set. The start and direction are chosen as in
// dbg_cmd_thread_trace, but the filters are thread, function range and frame range.
void dbg_cmd_sreg_trace_dump(int32_t id, const char* line) {
    uint64_t total = 0;
    const SregRecord* ring = dbg_sreg_trace(&total);
    const uint64_t held = held_of(total, kSregRecords), oldest = total - held;
    // The lower limit is 1, so a request for 0 still asks for one record.
    const int32_t count = clamp(dbg_arg_int(line, "count", 256), 1, 4096);
    const int newest = dbg_arg_int(line, "newest", 0);
    uint32_t seq_lo = 0, frame_lo = 0, frame_hi = 0xFFFFFFFFu;
    const bool has_seq_lo = any_base(line, "seq_lo", &seq_lo);
    int has_tcb = 0, has_func_lo = 0, has_func_hi = 0;
    const uint32_t tcb = dbg_arg_hex(line, "tcb", kHexArg, &has_tcb);
    const uint32_t func_lo = dbg_arg_hex(line, "func_lo", kHexArg, &has_func_lo);
    const uint32_t func_hi_arg = dbg_arg_hex(line, "func_hi", kHexArg, &has_func_hi);
    // The function range excludes its upper end, unlike the frame range, which includes both.
    const uint32_t fhi = has_func_hi ? func_hi_arg : 0xFFFFFFFFu;
    any_base(line, "frame_lo", &frame_lo);
    any_base(line, "frame_hi", &frame_hi);
    const bool filtering = has_tcb || func_lo != 0 || fhi != 0xFFFFFFFFu || frame_lo != 0 || frame_hi != 0xFFFFFFFFu;
    uint64_t start;
    if (has_seq_lo) {
        start = seq_lo < oldest ? oldest : seq_lo;
        if (start > total) start = total;
    } else {
        start = filtering ? oldest : (total - oldest > uint64_t(count) ? total - uint64_t(count) : oldest);
    }
    // 1024 bytes per requested entry; the largest request, 4096, takes 4194560 bytes.
    DbgRawText out(1024 * size_t(count) + 256);
    if (!out.data) {
        dbg_reply_error(id, "oom");
        return;
    }
    out.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"oldest_seq\":%llu,\"entries\":[", id,
            ull(total), ull(held), ull(oldest));
    int emitted = 0;
    const auto visit = [&](uint64_t seq) {
        const SregRecord& r = ring[seq % kSregRecords];
        if (r.seq != seq || (has_tcb && r.tcb != tcb) || r.func < func_lo || r.func >= fhi || r.frame < frame_lo ||
            r.frame > frame_hi)
            return true;
        // An entry is written in many pieces, and add drops a piece that does not fit. Checking
        // for a whole entry's room beforehand keeps an entry from being cut in the middle.
        if (out.size - out.length <= 1024) return false;
        out.add("%s{\"seq\":%llu,\"tcb\":" H8 ",\"func\":" H8 ",\"ra\":" H8 ",\"sp\":" H8, emitted ? "," : "",
                ull(r.seq), r.tcb, r.func, r.ra, r.sp);
        for (int i = 0; i < 8; ++i) out.add(",\"s%d\":" H8, i, r.s[i]);
        for (int i = 0; i < 4; ++i) out.add(",\"prev_s%d\":" H8, i, r.prev_s[i]);
        for (int i = 0; i < 4; ++i) out.add(",\"a%d\":" H8, i, r.a[i]);
        static const char* const kStk[7] = {"stk10", "stk14", "stk18", "stk1c", "stk20", "stk28", "stk40"};
        for (int i = 0; i < 7; ++i) out.add(",\"%s\":" H8, kStk[i], r.stk[i]);
        out.add(",\"task_ptr\":" H8 ",\"task_state\":" H8 ",\"task_mode\":" H8 ",\"task_submode\":" H8
                ",\"frame\":%u,\"reason\":%u}",
                r.task_ptr, r.task_state, r.task_mode, r.task_submode, r.frame, unsigned(r.reason));
        ++emitted;
        return true;
    };
    // With no ring the walk is skipped and the reply is still complete, with an empty list.
    if (ring) {
        if (!newest) {
            for (uint64_t seq = start; seq < total && emitted < count; ++seq)
                if (!visit(seq)) break;
        } else {
            for (uint64_t seq = total; seq > start && emitted < count; --seq)
                if (!visit(seq - 1)) break;
        }
    }
    out.add("],\"emitted\":%d}", emitted);
    dbg_reply_text(out.data);
}

// ---- restore trace -------------------------------------------------------

namespace {

// Room for the longest restore record; the trace's writer adds a record
// only when it fits whole.
constexpr size_t kRestoreRecordBytes = 768;

}  // namespace

// Sends the newest "count" restore records in order. The buffer grows with the number actually
// held, not the number asked for, and the loop ends early if the writer adds nothing.
void dbg_cmd_restore_trace(int32_t id, const char* line) {
    const uint64_t total = dbg_restore_trace_total();
    const uint64_t held = held_of(total, kRestoreTraceRecords);
    const uint64_t count = dbg_min3(uint64_t(clamp(dbg_arg_int(line, "count", 200), 0, 65536)), held, held);
    DbgRawText out(kRestoreRecordBytes * count + 256);
    if (!out.data) {
        dbg_reply_error(id, "oom");
        return;
    }
    out.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id, ull(total), ull(held));
    bool first = true;
    for (uint64_t seq = total - count; seq < total; ++seq) {
        const size_t before = out.length;
        out.length = restore_trace_record_json(out.data, out.length, out.size - 64, *dbg_restore_trace_slot(seq), first);
        if (out.length == before) break;
        first = false;
    }
    out.add("]}");
    dbg_reply_text(out.data);
}

// Searches the whole held ring for records whose byte_seq lies in the window, whatever their age.
void dbg_cmd_restore_trace_window(int32_t id, const char* line) {
    Window w{};
    if (!window_args(id, line, &w)) return;
    const uint64_t total = dbg_restore_trace_total();
    const uint64_t held = held_of(total, kRestoreTraceRecords);
    // The number of matches is not known beforehand, so the buffer has a fixed size of 4194304
    // bytes. No new record is begun once the text passes kStop, 512 bytes before the end.
    constexpr size_t kSize = 4u << 20;
    constexpr size_t kStop = 4193792;
    DbgRawText out(kSize);
    if (!out.data) {
        dbg_reply_error(id, "oom");
        return;
    }
    out.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"byte_seq\":%d,\"entries\":[", id, ull(total),
            ull(held), w.centre);
    int emitted = 0;
    for (uint64_t seq = total - held; seq < total && out.length <= kStop; ++seq) {
        const RestoreTraceRecord& r = *dbg_restore_trace_slot(seq);
        if (r.seq != seq || !w.contains(r.byte_seq)) continue;
        const size_t before = out.length;
        out.length = restore_trace_record_json(out.data, out.length, out.size - 64, r, emitted == 0);
        if (out.length == before) break;
        ++emitted;
    }
    out.add("],\"emitted\":%d}", emitted);
    dbg_reply_text(out.data);
}

void dbg_cmd_restore_trace_clear(int32_t id, const char*) {
    dbg_restore_trace_clear();
    dbg_reply_ok(id);
}

// ---- probe trace ---------------------------------------------------------

void dbg_cmd_probe_trace(int32_t id, const char* line) {
    // Sends the opening, the entries and the closing as separate pieces, so it needs no buffer and
    // has no out-of-memory reply. The pieces form valid JSON only together and in this order.
    const uint64_t total = dbg_probe_trace_total();
    const uint64_t held = held_of(total, kProbeRecords);
    const uint64_t count = dbg_min3(uint64_t(clamp(dbg_arg_int(line, "count", 200), 0, 65536)), held, held);
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id, ull(total), ull(held));
    for (uint64_t i = 0; i < count; ++i) {
        const ProbeRecord& r = *dbg_probe_trace_slot(total - count + i);
        dbg_reply("%s{\"seq\":%llu,\"pc\":" H8 ",\"func\":" H8 ",\"store_pc\":" H8 ",\"byte_seq\":%u,\"ra\":" H8
                  ",\"sp\":" H8 ",\"v0\":" H8 ",\"v1\":" H8 ",\"a0\":" H8 ",\"a1\":" H8 ",\"a2\":" H8 ",\"a3\":" H8
                  ",\"sr\":" H8 ",\"epc\":" H8 ",\"istat\":" H8 ",\"imask\":" H8 ",\"frame\":%u,\"in_exc\":%u}",
                  i ? "," : "", ull(r.seq), r.pc, r.func, r.store_pc, r.byte_seq, r.ra, r.sp, r.v0, r.v1, r.a0, r.a1,
                  r.a2, r.a3, r.sr, r.epc, r.istat, r.imask, r.frame, unsigned(r.in_exc));
    }
    dbg_reply_text("]}\n");
}

void dbg_cmd_probe_clear(int32_t id, const char*) {
    dbg_probe_trace_clear();
    dbg_reply_ok(id);
}

// ---- SIO pc trace ----------------------------------------------------------

namespace {

// Writes one entry of the SIO pc trace. With comma_inside the separator is part of the entry;
// dbg_cmd_sio_pc_window passes false because it sends the comma itself beforehand.
void sio_pc_entry(const SioPcRecord& r, bool first, bool comma_inside) {
    dbg_reply("%s{\"seq\":%llu,\"pc\":" H8 ",\"func\":" H8 ",\"addr\":" H8 ",\"value\":" H8
              ",\"byte_seq\":%u,\"width\":%u}",
              comma_inside && !first ? "," : "", ull(r.seq), r.pc, r.func, r.addr, r.value, r.byte_seq,
              unsigned(r.width));
}

}  // namespace

// The address filter is applied to the newest "count" records and does not search further back, so
// the list can be shorter than count even when older records would match.
void dbg_cmd_sio_pc_trace(int32_t id, const char* line) {
    const uint64_t total = dbg_sio_pc_trace_total();
    const uint64_t held = held_of(total, kSioPcRecords);
    const uint64_t count = dbg_min3(uint64_t(clamp(dbg_arg_int(line, "count", 200), 0, int32_t(kSioPcRecords))), held, held);
    const AddrFilter filter = addr_filter(line);
    // Already sent before the walk, so "available" tells what the ring holds and not how many
    // entries follow.
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%d,\"entries\":[", id, ull(total), int(held));
    bool first = true;
    for (uint64_t seq = total - count; seq < total; ++seq) {
        const SioPcRecord& r = *dbg_sio_pc_trace_slot(seq);
        if (r.seq != seq || !filter.passes(r.addr)) continue;
        sio_pc_entry(r, first, true);
        first = false;
    }
    dbg_reply_text("]}\n");
}

// Walks the whole held ring, and a record must pass both the address filter and the byte_seq
// window. No count limits the reply; "emitted" at the end gives the number sent.
void dbg_cmd_sio_pc_window(int32_t id, const char* line) {
    Window w{};
    if (!window_args(id, line, &w)) return;
    const AddrFilter filter = addr_filter(line);
    const uint64_t total = dbg_sio_pc_trace_total();
    const uint64_t held = held_of(total, kSioPcRecords);
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"byte_seq\":%d,\"entries\":[", id, ull(total),
              ull(held), w.centre);
    int emitted = 0;
    for (uint64_t seq = total - held; seq < total; ++seq) {
        const SioPcRecord& r = *dbg_sio_pc_trace_slot(seq);
        if (r.seq != seq || !filter.passes(r.addr) || !w.contains(r.byte_seq)) continue;
        if (emitted) dbg_reply_text(",");
        sio_pc_entry(r, emitted == 0, false);
        ++emitted;
    }
    dbg_reply("],\"emitted\":%d}\n", emitted);
}

// ---- SIO control-register trace ------------------------------------------

void dbg_cmd_sio_ctrl_reg_trace(int32_t id, const char* line) {
    const uint64_t total = dbg_sio_ctrl_trace_total();
    const uint64_t held = held_of(total, kSioCtrlRecords);
    const uint64_t count = dbg_min3(uint64_t(clamp(dbg_arg_int(line, "count", 200), 0, 65536)), held, held);
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id, ull(total), ull(held));
    bool first = true;
    for (uint64_t seq = total - count; seq < total; ++seq) {
        const SioCtrlRecord& r = *dbg_sio_ctrl_trace_slot(seq);
        if (r.seq != seq) continue;
        sio_ctrl_record_json(r, first);
        first = false;
    }
    dbg_reply_text("]}\n");
}

// The window form of the trace above: it looks through the whole held ring by byte_seq, with no
// address filter and no count.
void dbg_cmd_sio_ctrl_reg_window(int32_t id, const char* line) {
    Window w{};
    if (!window_args(id, line, &w)) return;
    const uint64_t total = dbg_sio_ctrl_trace_total();
    const uint64_t held = held_of(total, kSioCtrlRecords);
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"byte_seq\":%d,\"entries\":[", id, ull(total),
              ull(held), w.centre);
    int emitted = 0;
    for (uint64_t seq = total - held; seq < total; ++seq) {
        const SioCtrlRecord& r = *dbg_sio_ctrl_trace_slot(seq);
        if (r.seq != seq || !w.contains(r.byte_seq)) continue;
        sio_ctrl_record_json(r, emitted == 0);
        ++emitted;
    }
    dbg_reply("],\"emitted\":%d}\n", emitted);
}

void dbg_cmd_sio_ctrl_reg_clear(int32_t id, const char*) {
    dbg_sio_ctrl_trace_clear();
    dbg_reply_ok(id);
}
