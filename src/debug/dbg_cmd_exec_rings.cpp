// Execution rings, the present ring and the freeze check; the instruction
// freeze, the watches around the interpreter, the host's event ring and the
// statistics of code run from RAM the guest wrote. The rings are filled by
// the guest core and the host frame step; these commands read them in place.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/clock.h"
#include "core/codepage.h"
#include "core/entry_hook.h"
#include "core/fallback.h"
#include "core/interp.h"
#include "core/interp_probe.h"
#include "core/irq.h"
#include "core/memory.h"
#include "debug/dbg_core.h"
#include "debug/dbg_dump.h"
#include "debug/dbg_memtrace.h"
#include "debug/dbg_text.h"
#include "debug/services/dbg.h"
#include "devices/sio.h"
#include "devices/sio_diag.h"
#include "host/present_diag.h"
#include "host/services/diag.h"
#include "psx_runtime.h"

// Reports on execution history, freeze checks, watches and code run from RAM. The ring commands
// fetch a pointer and a running total from the owning module, index the ring with the sequence
// number modulo its size, and build JSON in a bounded text that may end early but is still closed.
// Host data comes through optional hooks, which are tested before use. The watch commands share
// the settings in g, which last between requests. The H8 format piece expects a 32-bit argument
// and prints it as a quoted hex string.
#define H8 "\"0x%08X\""

namespace {

int32_t clamp(int32_t value, int32_t lo, int32_t hi) { return value < lo ? lo : value > hi ? hi : value; }
// Drops the top three address bits, so the cached and uncached views of an address become one:
// 0x80010000 and 0xA0010000 both give 0x00010000.
uint32_t physical(uint32_t address) { return address & 0x1FFFFFFFu; }
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// The last `count` entries of a ring of `capacity` (oldest first), as
// {"id":..,"ok":true,"total":..,"entries":[..]}; `entry` writes one record
// after its separator and says whether it fitted.
template <typename Entry, typename Write>
void reply_ring_tail(int32_t id, const Entry* ring, uint64_t total, uint32_t capacity, int32_t count,
                     size_t bytes_per_entry, Write entry) {
    // count must not exceed capacity, which callers ensure by clamping; a larger one would make
    // the loop read slots twice under different sequence numbers. A total of 0 gives an empty list
    // without touching ring.
    const uint64_t n = total < uint64_t(count) ? total : uint64_t(count);
    DbgText t(size_t(n) * bytes_per_entry + 256);
    if (!t.ok()) {
        dbg_reply_error(id, "oom");
        return;
    }
    t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, ull(total));
    // s is the running sequence number, not a slot. With a total of 1000 and n of 64 it runs from
    // 936 to 999, and the modulo finds the slot.
    for (uint64_t s = total - n; s < total; ++s)
        if (!entry(t, s == total - n ? "" : ",", s, ring[s % capacity])) break;
    t.close("]}");
    dbg_reply_text(t.text());
}

// Indexed by MIPS register number, so the order must stay as it is.
const char* const kRegNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                   "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                   "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};

// Settings kept between requests. They start at zero, and a zero pair such as smear_lo and
// smear_hi is an empty range, which counts as not armed.
struct Watches {
    uint32_t freeze_target = 0;
    uint32_t gate_lo = 0, gate_hi = 0;
    uint32_t smear_lo = 0, smear_hi = 0, smear_excl = 0;
    uint32_t ra_watch = 0;
} g;

// Writes 32 name and value pairs without the surrounding braces, which the caller supplies. A null
// regs yields zeros, so the reply keeps its shape when there is no register set to show.
void reg_pairs(DbgText& t, const uint32_t* regs) {
    for (int i = 0; i < 32; ++i) t.add("%s\"%s\":" H8, i ? "," : "", kRegNames[i], regs ? regs[i] : 0u);
}

}  // namespace

// ---- execution rings --------------------------------------------------------

void dbg_cmd_irqctx_ring(int32_t id, const char* line) {
    // -1 means no bound on that side. The frame range is applied after the last count entries have
    // been picked, so a narrow range can return fewer than count even if older entries would
    // match.
    const int32_t lo = dbg_arg_int(line, "frame_lo", -1);
    const int32_t hi = dbg_arg_int(line, "frame_hi", -1);
    const int32_t count = clamp(dbg_arg_int(line, "count", 128), 1, int32_t(kIrqCtxRingSize));
    uint64_t total = 0;
    const IrqCtxEntry* ring = irq_ctx_ring(&total);
    uint64_t n = total < uint64_t(count) ? total : uint64_t(count);
    if (n > kIrqCtxRingSize) n = kIrqCtxRingSize;
    DbgText t(size_t(n) * 410 + 256, 256);
    if (!t.ok()) {
        dbg_reply_error(id, "oom");
        return;
    }
    t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, ull(total));
    int emitted = 0;
    // The ring pointer may be null, in which case the list stays empty while total is still
    // reported.
    for (uint64_t s = total - n; ring && s < total; ++s) {
        const IrqCtxEntry& e = ring[s % kIrqCtxRingSize];
        // The sign is tested before the cast: -1 as unsigned would be 4294967295 and reject every
        // frame as too low. Both bounds are inclusive.
        if ((lo >= 0 && e.frame < uint32_t(lo)) || (hi >= 0 && e.frame > uint32_t(hi))) continue;
        // Several JSON keys differ from the field behind them: d44 is watch_word, cdrom_active is
        // dma3_busy, exit_reason is return_kind and pump_site is safe_point_kind. same_thread is
        // computed here by comparing the TCB at delivery with the one at exit. Tools read the
        // keys, so rename fields rather than keys.
        if (!t.add("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"vblank\":%u,\"d44\":" H8 ",\"cdrom_active\":%u,"
                   "\"dma_depth\":%d,\"sr\":" H8 ",\"istat\":" H8 ",\"imask\":" H8 ",\"take_pc\":" H8
                   ",\"real_epc\":" H8 ",\"exit_pc\":" H8 ",\"exit_reason\":%u,\"same_thread\":%u,\"restored\":%u,"
                   "\"v0_exit\":" H8 ",\"v0_saved\":" H8 ",\"v1_exit\":" H8 ",\"v1_saved\":" H8 ",\"ra_exit\":" H8
                   ",\"ra_saved\":" H8 ",\"redirects\":%u,\"entry_sp\":" H8 ",\"pump_site\":%u}",
                   emitted ? "," : "", ull(e.seq), ull(e.cycle), e.frame, unsigned(e.has_vblank), e.watch_word,
                   unsigned(e.dma3_busy), e.dma_depth, e.sr, e.i_stat, e.i_mask, e.epc_candidate, e.epc_used,
                   e.exit_pc, e.return_kind, e.tcb_at_delivery == e.tcb_at_exit ? 1u : 0u, unsigned(e.restored),
                   e.v0_exit, e.v0_saved, e.v1_exit, e.v1_saved, e.ra_exit, e.ra_saved, e.restarts, e.sp,
                   e.safe_point_kind))
            break;
        ++emitted;
    }
    t.close("],\"emitted\":%d}", emitted);
    dbg_reply_text(t.text());
}

void dbg_cmd_sp_ring(int32_t id, const char* line) {
    // The upper limit is the ring size, as reply_ring_tail requires.
    const int32_t count = clamp(dbg_arg_int(line, "count", 64), 1, int32_t(kSpRingEntries));
    uint64_t total = 0;
    const SpRingEntry* ring = dispatch_sp_ring(&total);
    // 200 is the byte allowance per entry. With the widest numbers an entry takes 181 bytes, so a
    // new field means raising it, or the list may end before count is reached.
    reply_ring_tail(id, ring, total, kSpRingEntries, count, 200,
                    [](DbgText& t, const char* sep, uint64_t, const SpRingEntry& e) {
                        return t.add("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"prev_sp\":" H8 ",\"new_sp\":" H8
                                     ",\"target\":" H8 ",\"ra\":" H8 ",\"tcb\":" H8 "}",
                                     sep, ull(e.sequence), ull(e.cycle), e.frame, e.last_sp, e.sp, e.pc, e.ra, e.tcb);
                    });
}

void dbg_cmd_disp_ring(int32_t id, const char* line) {
    const int32_t count = clamp(dbg_arg_int(line, "count", 64), 1, int32_t(kRecentEntries));
    uint64_t total = 0;
    const RecentEntry* ring = dispatch_recent_entries(&total);
    // This record has no sequence field, so the loop's own number is printed. An entry needs at
    // most 116 bytes, two 20-digit counters included, which fits the allowance of 130.
    reply_ring_tail(id, ring, total, kRecentEntries, count, 130,
                    [](DbgText& t, const char* sep, uint64_t seq, const RecentEntry& e) {
                        return t.add("%s{\"seq\":%llu,\"cycle\":%llu,\"target\":" H8 ",\"ra\":" H8 ",\"sp\":" H8 "}",
                                     sep, ull(seq), ull(e.cycle), e.pc, e.ra, e.sp);
                    });
}

// Takes no count: it walks the whole ring from the oldest entry into a text of fixed size and
// stops at the first entry that is refused.
void dbg_cmd_d44_ring(int32_t id, const char*) {
    uint64_t total = 0;
    const WordWatchEntry* ring = mem_word_watch_ring(&total);
    const uint64_t n = total < kWordWatchSize ? total : kWordWatchSize;
    DbgText t(7936, 256);
    if (!t.ok()) {
        dbg_reply_error(id, "oom");
        return;
    }
    t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, ull(total));
    bool first = true;
    for (uint64_t s = total - n; ring && s < total; ++s) {
        const WordWatchEntry& e = ring[s % kWordWatchSize];
        if (!t.add("%s{\"seq\":%llu,\"frame\":%u,\"old\":" H8 ",\"new\":" H8 ",\"store_pc\":" H8
                   ",\"dma_depth\":%d,\"dma_ch\":%d,\"dma_madr\":" H8 ",\"dma_bcr\":" H8 "}",
                   first ? "" : ",", ull(e.sequence), e.frame, e.old_word, e.new_value, e.store_pc, e.dma_depth,
                   e.dma_channel, e.dma_address, e.dma_block_control))
            break;
        first = false;
    }
    t.close("]}");
    dbg_reply_text(t.text());
}

void dbg_cmd_present_ring(int32_t id, const char* line) {
    const int32_t n = clamp(dbg_arg_int(line, "n", 300), 1, int32_t(kPresentRing));
    const DbgHostHooks* host = dbg_host_hooks();
    // Without the counting hook the total is 0, so the loop does not run and an empty list is
    // sent.
    const uint64_t total = host->present_count ? host->present_count() : 0;
    // The text is sized from the requested n and not from the number of events held.
    DbgText t(size_t(n) * 112, 128);
    if (!t.ok()) {
        dbg_reply_error(id, "alloc failed");
        return;
    }
    // Indexed by the entry's kind, so the order must follow those values; a kind of 4 or more is
    // printed as "?".
    static const char* const kModes[] = {"blank", "native43", "wide", "canonical"};
    t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"events\":[", id, ull(total));
    bool first = true;
    // Starts at 0 when fewer than n events exist: 100 events with n at 300 would otherwise wrap
    // the unsigned subtraction.
    for (uint64_t s = total > uint64_t(n) ? total - uint64_t(n) : 0; s < total; ++s) {
        PresentRingEntry e{};
        // An event the host can no longer supply is skipped. The first flag, rather than the
        // index, therefore decides about the comma.
        if (!host->present_read || !host->present_read(s, &e)) continue;
        // Events are positional arrays of 13 values to keep them short. The ninth is a constant 0,
        // so removing it would shift the values after it for readers.
        if (!t.add("%s[%llu,%u,\"%s\",%u,%u,%u,%u,%u,0,%d,%u,%u,%u]", first ? "" : ",", ull(s), e.frame,
                   e.kind < 4 ? kModes[e.kind] : "?", unsigned(e.output_width), unsigned(e.width),
                   unsigned(e.height), unsigned(e.gameplay), unsigned(e.suppressed), e.frames_since_mark,
                   unsigned(e.wide_extra), unsigned(e.counter_a), unsigned(e.counter_b)))
            break;
        first = false;
    }
    t.close("]}");
    dbg_reply_text(t.text());
}

// ---- the freeze check ----------------------------------------------------------

namespace {
struct FuncCount {
    uint32_t func, count;
};
}  // namespace

// Collects a one-shot picture of a running or stuck machine: interrupt delivery, serial port,
// interpreter and frame counters, then a histogram of recently entered functions. The reply is
// built by successive adds to one text, with a trailing comma on the parts before the histogram,
// so their order and commas must be kept together. window limits how many recent entries the
// histogram looks at.
void dbg_cmd_freeze_check(int32_t id, const char* line) {
    const int32_t window = clamp(dbg_arg_int(line, "window", 256), 1, 65536);
    DbgText t(8128, 64);
    if (!t.ok()) {
        dbg_reply_error(id, "oom");
        return;
    }
    // The records filled by calls start zeroed, so a field the call leaves alone reads as 0.
    IrqDeliveryStats st{};
    irq_delivery_stats(&st);
    uint64_t verify_count = 0;
    MemMismatchRecord mm{};
    mem_text_last_mismatch(&verify_count, &mm);
    const DebugRequestSlot* slot = dbg_request_slot();
    // Taken once, so the reported entry total, the choice of histogram source and the range walked
    // below rest on the same number.
    uint64_t fn_total = interp_fntrace_count();
    t.add("{\"id\":%d,\"ok\":true,\"current_func\":" H8 ",\"last_store_pc\":" H8 ",\"total_checks\":%llu,"
          "\"dispatch_count\":%u,\"in_exception\":%d,\"post_exception_cooldown\":%llu,\"exception_entries\":%llu,"
          "\"exception_reentry_blocks\":%llu,",
          id, current_func, last_store_pc, ull(st.safe_points), st.checks_since_vblank, st.in_exception ? 1 : 0,
          ull(st.holdoff_remaining), ull(st.deliveries), ull(st.blocked_reentries));
    int32_t ack_pending = 0, ack_countdown = 0, card_busy = 0;
    uint16_t sio_stat = 0, sio_ctrl = 0;
    sio_get_status(&ack_pending, &ack_countdown, &sio_stat, &sio_ctrl, &card_busy);
    t.add("\"sio_irq_pending\":%d,\"sio_irq_countdown\":%d,\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\","
          "\"sio_card_active\":%d,\"i_stat\":" H8 ",\"i_mask\":" H8 ",",
          ack_pending, ack_countdown, unsigned(sio_stat), unsigned(sio_ctrl), card_busy ? 1 : 0, irq_get_stat(),
          irq_get_mask());
    // The safe resume address of interpreted code: the one the interpreter
    // hands the interrupt check in progress (0 when none).
    t.add("\"async_rfe_resume_pc\":" H8 ",\"dirty_safe_resume_pc\":" H8 ",\"async_rfe_set\":0,\"async_rfe_fire\":0,"
          "\"reach_dirty\":%llu,\"reach_traps\":0,\"reach_async\":0,\"dirty_ram_blocks\":%llu,"
          "\"dirty_ram_insns\":%llu,\"dirty_ram_aborts\":%llu,\"dirty_ram_guard_yields\":%llu,",
          0u, irq_interp_resume_pc(), ull(g_interp.dynamic_entries), ull(g_interp.dynamic_entries),
          ull(interp_dirty_instructions()), ull(g_interp.mid_block_aborts), ull(g_interp.guard_yields));
    // The last precise slice: its start, what it delivered and the
    // interrupt state at the delivery.
    const PreciseSliceRecord& ps = g_precise_slice;
    t.add("\"slice_fired\":%llu,\"slice_irq_taken\":%llu,\"slice_block\":%u,\"slice_first_pc\":" H8
          ",\"slice_first_insn\":" H8 ",\"slice_committed\":%u,\"slice_istat\":" H8 ",\"slice_imask\":" H8
          ",\"slice_sr\":" H8 ",\"slice_entry_deliverable\":%u,",
          ull(ps.fired), ull(ps.deliveries), ps.steps, ps.start_pc, ps.start_word, ps.delivered, ps.istat,
          ps.imask, ps.sr, ps.last_deliverable);
    // The log call is made with null outputs because only its return value, the total, is wanted
    // here. A client counts as connected when its socket is not negative.
    t.add("\"fn_entry_total\":%llu,\"sio_irq_total\":%u,\"sio_byte_seq\":%llu,\"mc_max_state\":%d,"
          "\"mc_aborts\":%llu,\"mc_read_done\":%llu,\"tx_writes\":%llu,\"psx_cycle_count\":%llu,"
          "\"frame_count\":%llu,\"paused\":0,\"step_count\":0,\"run_to\":0,\"client_connected\":%d,"
          "\"window\":%d,",
          ull(fn_total), sio_get_irq_log(nullptr, nullptr), ull(sio_trace_count()), sio_card_max_state(),
          ull(sio_card_abort_count()), ull(sio_card_read_done_count()), ull(sio_tx_write_count()),
          ull(cpu_cycles_now()), ull(host_frame_count), slot->client_socket >= 0 ? 1 : 0, window);
    // The recent-function histogram: over the function-entry trace when it
    // holds records, else over the dispatcher's recent-entry ring.
    FuncCount hist[16] = {};
    int held = 0;
    uint32_t fmin = 0, fmax = 0;
    uint64_t recent = 0;
    // Adds one function to the histogram. Minimum, maximum and recent cover every entry passed in,
    // including functions that find no slot, so the counts in hist may add up to less than recent.
    // The first call seeds both limits, as recent is still 0.
    auto count_func = [&](uint32_t f) {
        if (recent == 0 || f < fmin) fmin = f;
        if (recent == 0 || f > fmax) fmax = f;
        ++recent;
        for (int i = 0; i < held; ++i)
            if (hist[i].func == f) {
                ++hist[i].count;
                return;
            }
        if (held < 16) {
            hist[held++] = {f, 1};
            return;
        }
        // With 16 functions held, the lowest count is looked for, the first slot winning a tie. It
        // gives way only if its count is 1; otherwise the newcomer is dropped. If 17 functions are
        // entered once each, the 17th takes slot 0. A displaced function that returns starts again
        // at 1, so a reported count can be lower than the real one.
        int small = 0;
        for (int i = 1; i < 16; ++i)
            if (hist[i].count < hist[small].count) small = i;
        if (hist[small].count == 1) hist[small] = {f, 1};
    };
    if (fn_total > 0) {
        // A lookup that returns null adds nothing, so recent can stay below n.
        const uint64_t n = fn_total < uint64_t(window) ? fn_total : uint64_t(window);
        for (uint64_t s = fn_total - n; s < fn_total; ++s)
            if (const FnTraceEntry* e = interp_fntrace_get(s)) count_func(e->pc);
    } else {
        uint64_t total = 0;
        const RecentEntry* ring = dispatch_recent_entries(&total);
        uint64_t n = total < uint64_t(window) ? total : uint64_t(window);
        // window may be as large as 65536, so it is cut to the ring size here to avoid counting a
        // slot more than once.
        if (n > kRecentEntries) n = kRecentEntries;
        for (uint64_t s = total - n; s < total; ++s) count_func(ring[s % kRecentEntries].pc);
    }
    // Highest count first; equal counts keep their order of arrival.
    for (int i = 1; i < held; ++i)
        for (int j = i; j > 0 && hist[j].count > hist[j - 1].count; --j) std::swap(hist[j], hist[j - 1]);
    // The first run that came back with next pc 0, with the interpreter's
    // resume address at that moment; then the nested-exception gate's
    // refusals by reason: depth, rfe seen, return kind, SR.
    // nestgate_iec stays 0: a check made inside a handler with SR's IEc off
    // returns before the gate, and nothing that runs between that look and
    // the gate clears IEc (the deferred thread switch waits outside
    // handlers, the save-state service runs only outside them and restarts
    // the machine when it loads, no debug command writes SR). The member is
    // kept for the tools that read the freeze check's fields.
    const ZeroNextPcRecord& z = g_interp.first_zero_next_pc;
    IrqCheckCounters ic{};
    irq_check_counters(&ic);
    // Both limits are 0 when no function was counted, so recent_total has to be checked before
    // they are read as addresses.
    t.add("\"recent_func_min\":" H8 ",\"recent_func_max\":" H8 ",\"recent_total\":%llu,\"pczero_count\":%llu,"
          "\"pczero_addr\":" H8 ",\"pczero_ra\":" H8 ",\"pczero_in_exc\":%u,\"pczero_async_rfe\":0,"
          "\"pczero_dirty_safe\":" H8 ",\"nestgate_depth\":%llu,\"nestgate_rfepend\":%llu,"
          "\"nestgate_escreason\":%llu,\"nestgate_iec\":%llu,\"hist\":[",
          fmin, fmax, ull(recent), ull(g_interp.zero_next_pc_returns), z.pc, z.ra, z.in_exception, z.resume_pc,
          ull(ic.blocked_by[0]), ull(ic.blocked_by[1]), ull(ic.blocked_by[2]), ull(ic.blocked_by[3]));
    for (int i = 0; i < held; ++i)
        if (!t.add("%s{\"func\":" H8 ",\"count\":%u}", i ? "," : "", hist[i].func, hist[i].count)) break;
    t.close("]}");
    dbg_reply_text(t.text());
}

// ---- instruction freeze and watches --------------------------------------------

void dbg_cmd_insn_freeze(int32_t id, const char* line) {
    int found = 0;
    const uint32_t addr = dbg_arg_hex(line, "addr", 32, &found);
    const int32_t nth = dbg_arg_int(line, "nth", 1);
    // Without addr the current freeze address is kept, so a request can change nth alone. A given
    // address is reduced to its physical form, so 0x80010000 is stored and reported as 0x00010000.
    const uint32_t at = found ? physical(addr) : g_fntrace_freeze_pc;
    interp_fntrace_set_freeze(at, uint32_t(nth));
    // Comes after the new point is set, so the trace is not released while the old one still
    // applies.
    dispatch_fn_trace_thaw();
    dbg_reply("{\"id\":%d,\"ok\":true,\"freeze_addr\":" H8 ",\"nth\":%u}\n", id, at, uint32_t(nth));
}

void dbg_cmd_insn_freeze_status(int32_t id, const char*) {
    uint32_t n = 0, hits = 0;
    // The second value is the number of hits so far and appears as count; nth is the number asked
    // for.
    interp_fntrace_freeze_state(&n, &hits);
    dbg_reply("{\"id\":%d,\"ok\":true,\"freeze_addr\":" H8 ",\"nth\":%u,\"count\":%u,\"frozen\":%d,"
              "\"insn_log_seq\":0}\n",
              id, g_fntrace_freeze_pc, n, hits, dispatch_fn_trace_frozen() ? 1 : 0);
}

// Stores the target if one is given and thaws the trace in either case, so a request without a
// target still releases a frozen trace.
void dbg_cmd_insn_freeze_target(int32_t id, const char* line) {
    int found = 0;
    const uint32_t target = dbg_arg_hex(line, "target", 32, &found);
    if (found) g.freeze_target = target;
    dispatch_fn_trace_thaw();
    dbg_reply("{\"id\":%d,\"ok\":true,\"freeze_on_target\":" H8 "}\n", id, g.freeze_target);
}

// Replies with valid 0 and zeros for the instruction fields; only target carries a stored value.
// Readers must look at valid before using the registers.
void dbg_cmd_insn_freeze_snapshot(int32_t id, const char*) {
    DbgText t(2048);
    if (!t.ok()) {
        dbg_reply_error(id, "oom");
        return;
    }
    t.add("{\"id\":%d,\"ok\":true,\"valid\":0,\"pc\":" H8 ",\"insn\":" H8 ",\"tcb\":" H8 ",\"target\":" H8
          ",\"regs\":{",
          id, 0u, 0u, 0u, g.freeze_target);
    reg_pairs(t, nullptr);
    t.close("}}");
    dbg_reply("%s\n", t.text());
}

void dbg_cmd_dirty_insn_gate(int32_t id, const char* line) {
    int found = 0;
    // v and found are reused for both bounds, so each test has to follow its own lookup. A bound
    // that is not given keeps its earlier value.
    uint32_t v = dbg_arg_hex(line, "lo", 32, &found);
    if (found) g.gate_lo = v;
    v = dbg_arg_hex(line, "hi", 32, &found);
    if (found) g.gate_hi = v;
    dbg_reply("{\"id\":%d,\"ok\":true,\"gate_lo\":" H8 ",\"gate_hi\":" H8 "}\n", id, g.gate_lo, g.gate_hi);
}

void dbg_cmd_s3_smear_watch(int32_t id, const char* line) {
    int found = 0;
    const uint32_t lo = dbg_arg_hex(line, "lo", 32, &found);
    // lo decides about all three values: with it hi and excl are replaced as well, even if they
    // are absent, and without it they are ignored. This keeps bounds from different requests from
    // being mixed.
    if (found) {
        g.smear_lo = lo;
        g.smear_hi = dbg_arg_hex(line, "hi", 32, nullptr);
        g.smear_excl = dbg_arg_hex(line, "excl", 32, nullptr);
    }
    dbg_reply("{\"id\":%d,\"ok\":true,\"armed\":%s,\"lo\":" H8 ",\"hi\":" H8 ",\"excl\":" H8 ",\"valid\":0,"
              "\"pc\":" H8 ",\"insn\":" H8 ",\"s3_old\":" H8 ",\"s3_new\":" H8 ",\"call_target\":" H8 ",\"frame\":0}\n",
              id, g.smear_lo < g.smear_hi ? "true" : "false", g.smear_lo, g.smear_hi, g.smear_excl, 0u, 0u, 0u, 0u,
              0u);
}

// One command with several uses, tested in this order: disarm wins over everything, no lo dumps
// the ring, lo with hi sets the window, a nonzero lo alone is refused, and lo=0 alone disarms. A
// hi without lo is ignored and gives the dump. Moving a test would change what mixed requests do.
void dbg_cmd_callret_watch(int32_t id, const char* line) {
    char word[16];
    const char* disarm = dbg_arg_str(line, "disarm", word, sizeof word);
    // Accepts the exact word "true" or a number other than 0, so disarm=0 does not disarm.
    const bool off = disarm && (std::strcmp(disarm, "true") == 0 || dbg_parse_any_base(disarm) != 0);
    // Uses the window before this request changes it. The dump and the refusal report this state,
    // as neither alters the window.
    const bool armed_now = g_callret_lo < g_callret_hi;
    if (off) {
        // An empty window is the disarmed state, since armed means lo below hi.
        interp_callret_watch(0, 0);
        dbg_reply("{\"id\":%d,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\"}\n", id);
        return;
    }
    int has_lo = 0, has_hi = 0;
    const uint32_t lo = dbg_arg_hex(line, "lo", 32, &has_lo);
    const uint32_t hi = dbg_arg_hex(line, "hi", 32, &has_hi);
    if (!has_lo) {
        uint64_t total = 0;
        const CallRetEntry* ring = interp_callret_ring(&total);
        const uint64_t n = total < kCallRetEntries ? total : kCallRetEntries;
        // The extra 512 bytes cover the reply's opening fields, so there is room for them even
        // when the ring is empty.
        DbgText t(size_t(n + 1) * 512, 64);
        if (!t.ok()) {
            dbg_reply_error(id, "oom");
            return;
        }
        t.add("{\"id\":%d,\"ok\":true,\"armed\":%s,\"lo\":" H8 ",\"hi\":" H8 ",\"total\":%llu,\"entries\":[", id,
              armed_now ? "true" : "false", g_callret_lo, g_callret_hi, ull(total));
        bool first = true;
        for (uint64_t s = total - n; ring && s < total; ++s) {
            const CallRetEntry& e = ring[s % kCallRetEntries];
            // The _b keys hold registers from before the call and the _a keys those from after it,
            // so a register that changed across the call shows up within one entry.
            if (!t.add("%s{\"cyc\":%llu,\"f\":%u,\"pc\":" H8 ",\"tgt\":" H8 ",\"path\":%u,\"sp_b\":" H8 ",\"ra_b\":" H8
                       ",\"s0_b\":" H8 ",\"s3_b\":" H8 ",\"pc_a\":" H8 ",\"ra_a\":" H8 ",\"sp_a\":" H8 ",\"s0_a\":" H8
                       ",\"s3_a\":" H8 ",\"v0_a\":" H8 ",\"bail\":%u,\"rfe\":%u,\"esc\":%u,\"in_exc\":%u,"
                       "\"dstatic\":%u,\"dblocks\":%u,\"dexc\":%u,\"last_func\":" H8 "}",
                       first ? "" : ",", ull(e.cycle), e.frame, e.jalr_pc, e.target, e.outcome, e.sp, e.ra, e.s0,
                       e.s3, e.next_pc, e.after_ra, e.after_sp, e.after_s0, e.after_s3, e.v0, e.unwinding,
                       e.handler_returned, e.handler_state, e.in_exception, unsigned(e.static_hits),
                       unsigned(e.handoffs), unsigned(e.deliveries), e.dispatch_key))
                break;
            first = false;
        }
        t.close("]}");
        dbg_reply_text(t.text());
        return;
    }
    if (has_hi) {
        // An empty or reversed window is passed on as well and replaces the old one; the reply
        // then says armed false and adds a note.
        interp_callret_watch(lo, hi);
        const bool armed = lo < hi;
        dbg_reply("{\"id\":%d,\"ok\":true,\"lo\":" H8 ",\"hi\":" H8 ",\"armed\":%s%s}\n", id, lo, hi,
                  armed ? "true" : "false", armed ? "" : ",\"note\":\"empty window (hi <= lo) - NOT recording\"");
        return;
    }
    // Refused rather than guessed at: the window stays as it was, and the reply shows it along
    // with whether it is armed.
    if (lo != 0) {
        dbg_reply("{\"id\":%d,\"ok\":false,\"error\":\"lo without hi\",\"armed\":%s,\"lo\":" H8 ",\"hi\":" H8
                  ",\"note\":\"pass BOTH lo and hi (hi > lo) to arm, or disarm=true to stop; window left "
                  "unchanged\"}\n",
                  id, armed_now ? "true" : "false", g_callret_lo, g_callret_hi);
        return;
    }
    interp_callret_watch(0, 0);
    dbg_reply("{\"id\":%d,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\",\"note\":"
              "\"disarmed (legacy lo=0 spelling; prefer disarm=true)\"}\n",
              id);
}

// Stores the value if one is given and reports it. The load fields and registers are sent as zeros
// with valid 0, so the reply keeps a fixed shape.
void dbg_cmd_ra_load_watch(int32_t id, const char* line) {
    int found = 0;
    const uint32_t v = dbg_arg_hex(line, "value", 32, &found);
    if (found) g.ra_watch = v;
    DbgText t(2048);
    if (!t.ok()) {
        dbg_reply_error(id, "oom");
        return;
    }
    t.add("{\"id\":%d,\"ok\":true,\"watch\":" H8 ",\"valid\":0,\"load_pc\":" H8 ",\"insn\":" H8
          ",\"before_ra\":" H8 ",\"src_addr\":" H8 ",\"regs\":{",
          id, g.ra_watch, 0u, 0u, 0u, 0u);
    reg_pairs(t, nullptr);
    t.close("}}");
    dbg_reply("%s\n", t.text());
}

// ---- the host's event ring ------------------------------------------------------

// The file goes into the dump folder under a plain name; a path is refused.
void dbg_cmd_event_ring_dump(int32_t id, const char* line) {
    char name[256];
    const char* given = dbg_arg_str(line, "path", name, sizeof name);
    if (!given || !*given) given = "event_ring.json";
    std::filesystem::path path;
    std::string why;
    const DbgHostHooks* host = dbg_host_hooks();
    // The name must resolve inside the dump folder before the hook sees a path. A refused name, a
    // missing hook and a failed write all give the same error, and the reason in why is not sent.
    if (!dbg_dump_resolve(given, &path, &why) || !host->event_ring_dump) {
        dbg_reply_error(id, "event_ring file open failed");
        return;
    }
    const long n = host->event_ring_dump(path.c_str());
    if (n < 0) {
        dbg_reply_error(id, "event_ring file open failed");
        return;
    }
    DbgText t(1024);
    if (!t.ok()) {
        dbg_reply_error(id, "oom");
        return;
    }
    char escaped[600];
    size_t at = 0;
    escaped[0] = '\0';
    // Escapes the name as requested, not the resolved path, so the reply does not reveal where the
    // dump folder is.
    dbg_json_escape(escaped, sizeof escaped, &at, given);
    t.add("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":%ld}", id, escaped, n);
    dbg_reply("%s\n", t.text());
}

void dbg_cmd_event_ring_tail(int32_t id, const char* line) {
    const int32_t n = clamp(dbg_arg_int(line, "n", 64), 1, 4000);
    // Allows 256 bytes per event plus two spare units for the enclosing object; the default of 64
    // events gives 66 * 256 = 16896 bytes.
    const size_t size = size_t(n + 2) * 256;
    char* ring = static_cast<char*>(std::malloc(size));
    if (!ring) {
        dbg_reply_error(id, "alloc failed");
        return;
    }
    const DbgHostHooks* host = dbg_host_hooks();
    size_t len = host->event_ring_tail ? host->event_ring_tail(ring, size, n) : 0;
    // Covers both a missing hook and an empty result: the buffer from malloc is uninitialised, and
    // the reply below needs a terminated JSON object in it.
    if (len == 0) std::snprintf(ring, size, "{\"total\":0,\"events\":[]}");
    dbg_reply("{\"id\":%d,\"ok\":true,\"ring\":%s}", id, ring);
    std::free(ring);
}

void dbg_cmd_event_ring_clear(int32_t id, const char*) {
    const DbgHostHooks* host = dbg_host_hooks();
    // Without a hook there is nothing to clear, and the reply is the same.
    if (host->event_ring_clear) host->event_ring_clear();
    dbg_reply("{\"id\":%d,\"ok\":true,\"cleared\":true}\n", id);
}

// ---- code run from RAM the guest wrote -----------------------------------------

void dbg_cmd_dirty_ram_stats(int32_t id, const char*) {
    // Gives the totals, the hot-entry table and then bitmaps of 16 words, or 512 bits, each. The
    // table can be long and may be cut short; the parts after it are written through close, so
    // they follow in either case.
    DbgText t(30720, 2048);
    if (!t.ok()) {
        dbg_reply_error(id, "oom");
        return;
    }
    t.add("{\"id\":%d,\"ok\":true,\"blocks_run\":%llu,\"insns_run\":%llu,\"aborts\":%llu,\"guard_yields\":%llu,"
          "\"native_handoffs\":%llu,\"dirty_bitmap\":" H8 ",\"per_pc\":[",
          id, ull(g_interp.dynamic_entries), ull(interp_dirty_instructions()), ull(g_interp.mid_block_aborts),
          ull(g_interp.guard_yields), ull(g_interp.handoffs), mem_dirty_bitmap_word0());
    uint32_t slots = 0;
    const HotEntrySlot* table = interp_hot_table(&slots);
    bool first = true;
    for (uint32_t i = 0; i < slots; ++i) {
        const HotEntrySlot& s = table[i];
        // Slots with no address or no entries are unused. As they can lie between used ones, the
        // loop goes on instead of stopping.
        if (s.pc == 0 || s.entries == 0) continue;
        // The key entries does not print the field of that name: hits is s.entries, while entries
        // is s.fresh_entries.
        if (!t.add("%s{\"pc\":" H8 ",\"hits\":%llu,\"insns\":%llu,\"entries\":%llu}", first ? "" : ",", s.pc,
                   ull(s.entries), ull(s.instructions), ull(s.fresh_entries)))
            break;
        first = false;
    }
    t.close("],\"dirty_bitmap_words\":[");
    for (uint32_t i = 0; i < 16; ++i) t.close("%s" H8, i ? "," : "", mem_dirty_bitmap_word(i));
    uint64_t mismatches = 0;
    MemMismatchRecord mm{};
    // The count and the last mismatch come from one call. The record starts zeroed, so its fields
    // have defined values even if no mismatch has been stored.
    mem_text_last_mismatch(&mismatches, &mm);
    t.close("],\"text_native_blocked\":%llu,\"text_diverged_pages\":%u,\"text_exact_mismatches\":%llu,"
            "\"text_exact_last_range\":" H8 ",\"text_exact_last_len\":%u,\"text_exact_last_mismatch\":" H8
            ",\"text_exact_last_live\":\"0x%02X\",\"text_exact_last_ref\":\"0x%02X\",\"text_modified_bitmap_words\":[",
            ull(mem_text_verify_refusals()), mem_text_mismatch_pages(), ull(mismatches), mm.start, mm.length,
            mm.first_diff, unsigned(mm.ram_byte), unsigned(mm.image_byte));
    for (uint32_t i = 0; i < 16; ++i) t.close("%s" H8, i ? "," : "", mem_text_written_word(i));
    t.close("],\"text_diverged_bitmap_words\":[");
    for (uint32_t i = 0; i < 16; ++i) t.close("%s" H8, i ? "," : "", mem_text_mismatch_word(i));
    t.close("]}");
    dbg_reply("%s\n", t.text());
}

// Reports the abort counters with details of the recorded mid-block abort. aborts is the overall
// count and midblock the count for aborts inside a block, so the two can differ.
void dbg_cmd_dirty_ram_unsupported(int32_t id, const char*) {
    const MidBlockAbort& m = g_interp.mid_block;
    char reason[160];
    size_t at = 0;
    reason[0] = '\0';
    // A null reason becomes an empty string, so the escape call does not get a null pointer.
    dbg_json_escape(reason, sizeof reason, &at, m.reason ? m.reason : "");
    dbg_reply("{\"id\":%d,\"ok\":true,\"aborts\":%llu,\"midblock\":%llu,\"entry\":" H8 ",\"entry_ra\":" H8
              ",\"entry_sp\":" H8 ",\"entry_insns\":%u,\"last_pc\":" H8 ",\"last_insn\":" H8 ",\"reason\":\"%s\"}\n",
              id, ull(g_interp.abort_count), ull(g_interp.mid_block_aborts), m.entry_pc, m.ra, m.sp,
              uint32_t(m.executed), m.abort_pc, m.abort_word, reason);
}

// The reply is constant apart from the id: zero totals and an empty list in the usual trace
// layout.
void dbg_cmd_chain_trace(int32_t id, const char*) {
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}", id);
}
