// Shadow comparison: a candidate runs first for real through the
// interpreter while its memory operations are recorded, then natively on a
// copy of the starting state against the replayed operations, a shadow clock
// and shadow cache tags; the two final states must agree. 32 passes trust a
// function; any divergence refuses it for good. Also the function
// fingerprint log.
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "core/clock.h"
#include "core/dispatch.h"
#include "core/fallback.h"
#include "core/gte.h"
#include "core/interp.h"
#include "core/interp_probe.h"
#include "core/irq.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_message.h"
#include "overlay/overlay_state.h"
#include "platform/env.h"
#include "platform/file_write.h"
#include "host/services/hash.h"

namespace {

// Divergences past either limit still raise the counter but leave no record.
constexpr int kMaxRecords = 512;
constexpr int kMaxPerAddress = 16;
// Must stay a power of two, because slots are picked by masking with kFpRing - 1.
constexpr uint32_t kFpRing = 65536;

// One failed comparison. `kind` is 1 to 14 for a state difference found by compare, 15 for unequal
// cycle counts, 16 when the native phase did not run or its memory operations did not match the
// trace, and 18 when only the abort flag was raised. `hi` and `lo` are flags that tell which
// register differed; the values themselves are in native_value and interp_value.
struct Divergence {
    uint64_t sequence;
    uint32_t address, kind, index;
    uint64_t native_cycles, interp_cycles;
    uint32_t trace_ops, replay_ops, trace_kind, trace_pc, trace_addr, trace_expected, trace_actual;
    int32_t reg;
    uint32_t native_value, interp_value, hi, lo;
    int64_t ram_offset;
    uint32_t ram_native, ram_interp;
};

struct FpRecord {
    uint64_t sequence, cycle;
    uint32_t address, in_crc, out_crc, native;
    uint32_t in[34], out[34];
};

// All state of the comparison and of the fingerprint log. One run at a time uses it, so the
// saved_* fields hold a single set of values, and end_from_outside can undo a run whose stack
// frame is gone.
struct Shadow {
    int diff = 0;
    uint32_t diff_address = 0;
    int in_shadow = 0;
    // The candidate's index during the native phase and -1 otherwise, which is how the code tells
    // the two phases of a run apart.
    int native_candidate = -1;
    int abort = 0;
    uint64_t start_depth = 0;
    // Restored when a run is ended from outside.
    uint32_t saved_tier = 0, saved_unwinding = 0, saved_func = 0;
    int saved_native_exec = 1;
    OverlayIrqSaved saved_irq{};
    bool clock_swapped = false;
    uint64_t calls = 0, divergences = 0, skipped = 0;
    uint32_t escapes = 0, escapes_native = 0;
    std::vector<Divergence> records;
    bool captured = false;
    uint32_t captured_address = 0;
    uint32_t cap_native[34]{}, cap_interp[34]{};
    // -1 until the environment has been read, then 0 or 1.
    int fp = -1;
    std::vector<FpRecord> fp_ring;
    uint64_t fp_sequence = 0;
};

Shadow g;

// `out` needs room for 34 words: the general registers at 0 to 31, then hi at 32 and lo at 33.
void regs_of(const CpuContext& c, uint32_t* out) {
    std::memcpy(out, c.gpr, sizeof c.gpr);
    out[32] = c.hi;
    out[33] = c.lo;
}

// Register 0 is left out, so the CRC covers r[1] to r[33], which is 33 words or 132 bytes. The
// bytes are laid out low byte first by hand to keep the result independent of the host's byte
// order.
uint32_t regs_crc(const uint32_t* r) {
    uint8_t bytes[132];
    for (int i = 0; i < 33; ++i) {
        const uint32_t v = r[i + 1];
        bytes[i * 4] = static_cast<uint8_t>(v);
        bytes[i * 4 + 1] = static_cast<uint8_t>(v >> 8);
        bytes[i * 4 + 2] = static_cast<uint8_t>(v >> 16);
        bytes[i * 4 + 3] = static_cast<uint8_t>(v >> 24);
    }
    return hash_crc32(bytes, sizeof bytes);
}

// The first difference between the native and the interpreted state:
// kind (0 none), index, native and interpreter values.
struct Diff {
    uint32_t kind = 0, index = 0, native = 0, interp = 0;
};
// The order of the tests decides what is reported: the first difference wins and hides the later
// ones. If both pc and a register differ, only kind 1 appears. The kind numbers go into the
// records and the JSON, so renumbering them changes what readers of those see.
Diff compare(const CpuContext& n, const CpuContext& i) {
    auto word = [](uint32_t kind, uint32_t index, uint32_t a, uint32_t b) { return Diff{kind, index, a, b}; };
    if (n.pc != i.pc) return word(1, 0, n.pc, i.pc);
    for (uint32_t r = 0; r < 32; ++r)
        if (n.gpr[r] != i.gpr[r]) return word(2, r, n.gpr[r], i.gpr[r]);
    if (n.hi != i.hi) return word(3, 0, n.hi, i.hi);
    if (n.lo != i.lo) return word(4, 0, n.lo, i.lo);
    for (uint32_t r = 0; r < 32; ++r)
        if (n.cop0[r] != i.cop0[r]) return word(5, r, n.cop0[r], i.cop0[r]);
    for (uint32_t r = 0; r < 32; ++r)
        if (n.gte_data[r] != i.gte_data[r]) return word(6, r, n.gte_data[r], i.gte_data[r]);
    for (uint32_t r = 0; r < 32; ++r)
        if (n.gte_control[r] != i.gte_control[r]) return word(7, r, n.gte_control[r], i.gte_control[r]);
    if (n.muldiv_ready != i.muldiv_ready)
        return word(8, 0, static_cast<uint32_t>(n.muldiv_ready), static_cast<uint32_t>(i.muldiv_ready));
    if (n.gte_ready != i.gte_ready)
        return word(9, 0, static_cast<uint32_t>(n.gte_ready), static_cast<uint32_t>(i.gte_ready));
    const LoadScoreboard &a = n.load_scoreboard, &b = i.load_scoreboard;
    for (uint32_t r = 0; r < 33; ++r)
        if (a.latency[r] != b.latency[r]) return word(10, r, a.latency[r], b.latency[r]);
    // The indexes 33 to 35 carry on from the 33 latency slots (0 to 32), so an index names one
    // place in the scoreboard across kinds 10 to 13.
    if (a.count_index != b.count_index) return word(11, 33, a.count_index, b.count_index);
    if (a.last_promoted != b.last_promoted) return word(12, 34, a.last_promoted, b.last_promoted);
    if (a.pending_target != b.pending_target) return word(13, 35, a.pending_target, b.pending_target);
    if (a.pending_latency != b.pending_latency) return word(14, 0, a.pending_latency, b.pending_latency);
    return Diff{};
}

// Ends a run that control left by a non-local jump.
void end_from_outside() {
    if (!g.in_shadow) return;
    // Only an escape from the native phase counts against the candidate; one from the interpreted
    // phase says nothing about the native code.
    if (g.native_candidate >= 0) {
        if (OverlayCandidate* c = const_cast<OverlayCandidate*>(overlay_candidate_at(g.native_candidate))) {
            c->shadow_passes = 0;
            c->refused = 1;
        }
    }
    gte_tracking_unpause();
    // The shadow clock may be in place only for part of a run, so the flag decides whether there
    // is anything to swap out.
    if (g.clock_swapped) cpu_clock_swap_out();
    g.clock_swapped = false;
    cpu_icache_shadow_reset();
    interp_memtrace_reset();
    ++g.escapes;
    if (g.native_candidate >= 0) {
        ++g.escapes_native;
        gte_tracking_end_suspend();
    }
    dispatch_origin_set(g.saved_tier);
    g_dispatch.unwinding = static_cast<int>(g.saved_unwinding);
    current_func = g.saved_func;
    overlay_set_native_exec(g.saved_native_exec);
    overlay_irq_restore(g.saved_irq);
    // Clearing this makes a second call return at once, so the saved values are not restored
    // twice.
    g.in_shadow = 0;
    g.native_candidate = -1;
}

}  // namespace

void overlay_read_shadow_settings() {
    const char* v = env_raw("PSX_OVERLAY_DIFF");
    // Anything but exactly "0" turns the comparison on, so "00" does too.
    if (v && std::strcmp(v, "0") != 0) {
        g.diff = 1;
        overlay_message_set("PSX_OVERLAY_DIFF set: native/interp shadow diff ON from boot");
    }
    if (const char* a = env_raw("PSX_OVERLAY_DIFF_ADDR"); a && *a) {
        // Base 0 accepts hexadecimal with 0x, octal with a leading 0, and decimal. A result of 0
        // means no restriction.
        g.diff_address = static_cast<uint32_t>(std::strtoul(a, nullptr, 0));
        overlay_message_set("PSX_OVERLAY_DIFF_ADDR set: shadow diff restricted to 0x%08X", g.diff_address);
    }
}

void overlay_set_diff_mode(int on) { g.diff = on ? 1 : 0; }
int overlay_diff_mode() { return g.diff; }
uint32_t overlay_diff_address() { return g.diff_address; }
int overlay_in_shadow() { return g.in_shadow; }
int overlay_shadow_native_candidate() { return g.native_candidate; }

// Decides whether the address filter lets this candidate be compared. Without a filter all pass.
// Otherwise the candidate must start at the filter address, hold it in one of its ranges, or
// overlap the code of some candidate registered at that address, so filtering on one function also
// covers others that share its code.
bool overlay_shadow_eligible(int candidate) {
    if (g.diff_address == 0) return true;
    const uint32_t s = g.diff_address & 0x1FFFFFFFu;
    const OverlayCandidate& c = *overlay_candidate_at(candidate);
    auto inside = [](const OverlayCandidate& x, uint32_t a) {
        // One unsigned subtraction tests both ends. With start 0x1000 and length 0x100, address
        // 0x10FF gives 0xFF and is inside, 0x1100 gives 0x100 and is outside, and 0x0FFF wraps to
        // 0xFFFFFFFF and is outside.
        for (int r = 0; r < x.range_count; ++r)
            if (a - x.range_start[r] < x.range_length[r]) return true;
        return false;
    };
    if (c.address == s || inside(c, s)) return true;
    for (int ci = overlay_candidate_head(s); ci >= 0; ci = overlay_candidate_at(ci)->next) {
        const OverlayCandidate& o = *overlay_candidate_at(ci);
        // Ranges are half open: one that ends at 0x1100 does not overlap one that starts there.
        for (int r = 0; r < o.range_count; ++r)
            for (int q = 0; q < c.range_count; ++q)
                if (o.range_start[r] < c.range_start[q] + c.range_length[q] &&
                    c.range_start[q] < o.range_start[r] + o.range_length[r])
                    return true;
    }
    return false;
}

// Runs `candidate` from `pc` and leaves the interpreter's result in `ctx`, whatever the verdict.
// The native code works on a copy that is thrown away after the comparison, so a divergence
// changes the candidate's standing and the statistics but not the registers the game goes on with.
// If recording cannot start or does not complete, the call still has its interpreted effect and
// counts as skipped, with no verdict.
void overlay_shadow_run(CpuContext* ctx, int candidate, uint32_t pc) {
    OverlayCandidate& c = *const_cast<OverlayCandidate*>(overlay_candidate_at(candidate));
    // 1.
    g.in_shadow = 1;
    g.start_depth = irq_exception_entries();
    g.saved_tier = dispatch_origin_get();
    g.saved_unwinding = static_cast<uint32_t>(g_dispatch.unwinding);
    g.saved_func = current_func;
    g.saved_native_exec = overlay_native_exec_get();
    g.saved_irq = overlay_irq_save();
    // The native phase calls the candidate's function directly, so this switch being off does not
    // stop it.
    overlay_set_native_exec(0);
    overlay_irq_set_suppress_flag(1);
    g.abort = 0;
    // 2.
    const CpuContext start = *ctx;
    const uint64_t start_cycle = cpu_cycles_now();
    const uint32_t ra = start.gpr[31];
    // When either step fails the function falls through to step 4 and interprets without a
    // comparison.
    if (cpu_icache_snapshot() && interp_memtrace_record_begin()) {
        // 3a. Interpreted phase, for real.
        dispatch_fallback(ctx, pc, ra);
        uint32_t ops = 0, irq = 0;
        const int recorded = interp_memtrace_record_end(&ops, &irq);
        ++g.calls;
        const CpuContext interp = *ctx;
        const uint64_t interp_end = cpu_cycles_now();
        if (!recorded) {
            // 3b.
            ++g.skipped;
            cpu_icache_shadow_reset();
        } else {
            // 3c. Native phase on a scratch copy.
            CpuContext scratch = start;
            bool ran = false;
            const int replaying = interp_memtrace_replay_begin();
            uint64_t native_end = start_cycle;
            // Each step runs only if the one before it succeeded. clock_swapped is set between the
            // clock swap and the GTE pause, so a failed pause still gets its clock swapped out
            // below, and `ran` stays false.
            if (replaying && cpu_icache_enter_shadow() && cpu_clock_swap_in(start_cycle) &&
                (g.clock_swapped = true, gte_tracking_pause())) {
                // Saved again here, because the interpreted phase may have changed these since the
                // start of the run. The real run's outcome has to survive the native phase, so
                // these later values are put back, not the ones in `g`.
                const uint32_t func = current_func;
                const uint32_t tier = dispatch_origin_get();
                const OverlayIrqSaved irq_saved = overlay_irq_save();
                const int unwinding = g_dispatch.unwinding;
                g.native_candidate = candidate;
                overlay_flush_run_and_clear();
                const OverlayFlushFn flush = overlay_state().flush[static_cast<size_t>(c.owner)];
                dispatch_origin_set(2);
                ++overlay_native_call_depth;
                c.fn(&scratch);
                --overlay_native_call_depth;
                if (flush) flush();
                dispatch_origin_set(tier);
                // Native code may stop before the function has returned to its caller, so the rest
                // is dispatched until pc reaches ra. Only the low 29 bits are compared: pc
                // 0x00012340 matches ra 0x80012340. A zero pc, a raised unwinding flag or 8192
                // rounds also end the loop.
                for (int i = 0; g_dispatch.unwinding == 0 && i < 8192 &&
                                ((scratch.pc ^ ra) & 0x1FFFFFFFu) != 0 && scratch.pc != 0;
                     ++i) {
                    const uint32_t next = scratch.pc;
                    // Cleared first, so that a dispatch that leaves no new pc ends the loop
                    // instead of repeating the same address.
                    scratch.pc = 0;
                    dispatch_origin_set(3);
                    dispatch_enter_until(&scratch, next, ra);
                    dispatch_origin_set(tier);
                }
                ran = true;
                g.native_candidate = -1;
                gte_tracking_unpause();
                current_func = func;
                overlay_irq_restore(irq_saved);
                g_dispatch.unwinding = unwinding;
            }
            if (g.clock_swapped) {
                native_end = cpu_clock_swap_out();
                g.clock_swapped = false;
            }
            // 3d.
            cpu_icache_leave_shadow();
            uint32_t pos = 0, kind = 0, tpc = 0, taddr = 0, actual = 0, expected = 0;
            // A replay that never began counts as unmatched, which leads to kind 16 below.
            const int matched = replaying ? interp_memtrace_replay_end(&pos, &kind, &tpc, &taddr, &actual, &expected) : 0;
            cpu_icache_shadow_reset();
            // 3e. Verdict.
            Divergence rec{};
            uint32_t dkind = 0;
            if (ran && matched) {
                const Diff diff = compare(scratch, interp);
                if (diff.kind) {
                    dkind = diff.kind;
                    rec.index = diff.index;
                    rec.native_value = diff.native;
                    rec.interp_value = diff.interp;
                } else if (native_end - start_cycle != interp_end - start_cycle) {
                    // The clocks are compared as distances from the common start. If the
                    // interpreter took 120 cycles and the native code 118, the record holds 118
                    // and 120 even though the state agrees.
                    dkind = 15;
                    rec.native_value = static_cast<uint32_t>(native_end - start_cycle);
                    rec.interp_value = static_cast<uint32_t>(interp_end - start_cycle);
                } else if (g.abort) {
                    dkind = 18;
                } else if (c.shadow_passes < 32) {
                    // Stops at 32, so the count cannot overflow.
                    ++c.shadow_passes;
                }
            } else {
                dkind = 16;
            }
            if (dkind) {
                // 3f.
                ++g.divergences;
                c.shadow_passes = 0;
                c.refused = 1;
                // An abort raised in the native phase blacklists the candidate on top of refusing
                // it, whichever kind was found. valid_count drops only if the candidate was valid
                // until now; one already in mismatch was not part of it.
                if (g.abort && c.state != 2) {
                    if (c.state == 0) overlay_state().valid_count = std::max(0, overlay_state().valid_count - 1);
                    c.state = 2;
                    overlay_message_set("blacklist shadow scheduler divergence 0x%08X", c.address);
                }
                // Only the first divergence keeps its full registers, until overlay_shadow_reset.
                // If the native phase never ran, the native set is simply the starting state.
                if (!g.captured) {
                    g.captured = true;
                    g.captured_address = c.address;
                    regs_of(scratch, g.cap_native);
                    regs_of(interp, g.cap_interp);
                }
                // The limit per address keeps one failing function from filling the list: its 17th
                // divergence is not stored even when the list has room.
                const int same = static_cast<int>(std::count_if(g.records.begin(), g.records.end(), [&](const Divergence& r) {
                    return r.address == c.address;
                }));
                if (static_cast<int>(g.records.size()) < kMaxRecords && same < kMaxPerAddress) {
                    rec.sequence = g.calls;
                    rec.address = c.address;
                    rec.kind = dkind;
                    rec.native_cycles = native_end - start_cycle;
                    rec.interp_cycles = interp_end - start_cycle;
                    rec.trace_ops = ops;
                    rec.replay_ops = pos;
                    rec.trace_kind = kind;
                    rec.trace_pc = tpc;
                    rec.trace_addr = taddr;
                    rec.trace_expected = expected;
                    rec.trace_actual = actual;
                    // Set only for a general register difference; kind 5 with index 12, for
                    // example, gives -1 here and 12 in `index`.
                    rec.reg = dkind == 2 ? static_cast<int32_t>(rec.index) : -1;
                    rec.hi = dkind == 3;
                    rec.lo = dkind == 4;
                    // RAM is not compared directly, since memory operations are checked by the
                    // replay, so -1 marks the offset as unused.
                    rec.ram_offset = -1;
                    g.records.push_back(rec);
                }
            }
        }
    } else {
        // 4.
        dispatch_fallback(ctx, pc, ra);
        ++g.calls;
        ++g.skipped;
        cpu_icache_shadow_reset();
    }
    // 5.
    overlay_set_native_exec(g.saved_native_exec);
    overlay_irq_restore(g.saved_irq);
    g.in_shadow = 0;
}

void overlay_shadow_on_event_run(uint64_t exception_entries) {
    overlay_flush_run_and_clear();
    // The run is kept when more exceptions have been entered than at its start. Started at 3, it
    // goes on for a value of 4 and is ended for 3 or less.
    if (g.in_shadow && g.start_depth >= exception_entries) end_from_outside();
}

// Unlike the event path, this ends an active run without looking at the exception count.
void overlay_shadow_end_run() {
    overlay_flush_run_and_clear();
    end_from_outside();
}

int overlay_shadow_abort_flag_run() {
    // Returns 1 only in the native phase; the interpreted phase is the real run and must not be
    // cut short. The unwinding flag set below stops the dispatch loop in overlay_shadow_run, which
    // restores the flag afterwards and turns the abort into a divergence.
    if (!g.in_shadow || g.native_candidate < 0) return 0;
    g.abort = 1;
    g_dispatch.unwinding = 1;
    return 1;
}

void overlay_shadow_stats(uint64_t* calls, uint64_t* divergences, uint32_t* captured_address) {
    if (calls) *calls = g.calls;
    if (divergences) *divergences = g.divergences;
    if (captured_address) *captured_address = g.captured ? g.captured_address : 0;
}

namespace {
struct Out {
    char* b;
    size_t size, len = 0;
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        // Once the buffer is full, later calls add nothing.
        if (len + 1 >= size) return;
        va_list ap;
        va_start(ap, fmt);
        const int n = std::vsnprintf(b + len, size - len, fmt, ap);
        va_end(ap);
        // vsnprintf returns the length it wanted, not what it wrote, hence the clamp. With size
        // 100, len 90 and 20 characters to add, len becomes 99, the position of the terminator.
        if (n > 0) len = std::min(size - 1, len + static_cast<size_t>(n));
    }
};
const char* const kRegNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                   "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                   "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};
}  // namespace

// Returns the length without the terminator, or 0 with nothing written for a null buffer or one
// under 8 bytes.
size_t overlay_shadow_json(char* buffer, size_t size) {
    if (!buffer || size < 8) return 0;
    Out o{buffer, size};
    OverlayDispatchCounts n{};
    overlay_dispatch_counts(&n);
    o.add("{\"diff_mode\":%d,\"shadow_calls\":%llu,\"divergences\":%llu,\"skipped_device\":%llu,\"interior_gated\":%llu,"
          "\"in_shadow\":%d,\"native_exec\":%d,\"escapes\":%u,\"escapes_native\":%u,\"records\":[",
          g.diff, static_cast<unsigned long long>(g.calls), static_cast<unsigned long long>(g.divergences),
          static_cast<unsigned long long>(g.skipped), static_cast<unsigned long long>(n.shadow_gated), g.in_shadow,
          overlay_runtime_initialised() ? overlay_native_exec_get() : 1, g.escapes, g.escapes_native);
    int written = 0;
    for (const Divergence& r : g.records) {
        if (o.len + 200 + 2 >= size) break;
        o.add("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"kind\":%d,\"index\":%d,\"reg\":%d,\"reg_native\":\"0x%08X\","
              "\"reg_interp\":\"0x%08X\",\"hi\":%d,\"lo\":%d,\"ram_off\":%lld,\"ram_native\":\"0x%08X\",\"ram_interp\":"
              "\"0x%08X\",\"cycle_native\":%llu,\"cycle_interp\":%llu,\"trace_ops\":%u,\"replay_ops\":%u,\"trace_kind\":"
              "%d,\"trace_pc\":\"0x%08X\",\"trace_addr\":\"0x%08X\",\"trace_expected\":\"0x%08X\",\"trace_actual\":"
              "\"0x%08X\"}",
              written++ ? "," : "", static_cast<unsigned long long>(r.sequence), r.address, static_cast<int>(r.kind),
              static_cast<int>(r.index), r.reg, r.native_value, r.interp_value, static_cast<int>(r.hi),
              static_cast<int>(r.lo), static_cast<long long>(r.ram_offset), r.ram_native, r.ram_interp,
              static_cast<unsigned long long>(r.native_cycles), static_cast<unsigned long long>(r.interp_cycles),
              r.trace_ops, r.replay_ops, static_cast<int>(r.trace_kind), r.trace_pc, r.trace_addr, r.trace_expected,
              r.trace_actual);
    }
    o.add("]}");
    return o.len;
}

size_t overlay_shadow_detail_json(char* buffer, size_t size) {
    if (!buffer || size < 8) return 0;
    Out o{buffer, size};
    o.add("{\"captured\":%d,\"addr\":\"0x%08X\",\"regs\":[", g.captured ? 1 : 0, g.captured_address);
    int written = 0;
    // Only general registers that differ are listed, so the list can be empty while hi and lo,
    // which are given in any case, hold the difference.
    for (int r = 0; r < 32; ++r)
        if (g.cap_native[r] != g.cap_interp[r])
            o.add("%s{\"r\":%d,\"name\":\"%s\",\"native\":\"0x%08X\",\"interp\":\"0x%08X\"}", written++ ? "," : "", r,
                  kRegNames[r], g.cap_native[r], g.cap_interp[r]);
    o.add("],\"hi\":{\"native\":\"0x%08X\",\"interp\":\"0x%08X\"},\"lo\":{\"native\":\"0x%08X\",\"interp\":\"0x%08X\"}}",
          g.cap_native[32], g.cap_interp[32], g.cap_native[33], g.cap_interp[33]);
    return o.len;
}

// Also drops the mode and the address filter, and sets `fp` back to -1, so the log's environment
// switch is read again on the next query.
void overlay_shadow_reset() { g = Shadow{}; }

// ---- fingerprint log ----
int overlay_fp_log_enabled_run() {
    if (g.fp < 0) {
        const char* v = env_raw("PSX_OVERLAY_FP_LOG");
        g.fp = v && *v && v[0] != '0' ? 1 : 0;
    }
    return g.fp;
}

// Overrides the environment, even before its first reading, because `fp` is then no longer -1.
void overlay_fp_log_set(int on) { g.fp = on ? 1 : 0; }

void overlay_copy_regs_run(OverlayRegSnapshot* out, const CpuContext* ctx) { regs_of(*ctx, out->r); }

void overlay_fp_log_record_run(uint32_t address, const OverlayRegSnapshot* in, const CpuContext* after, int native) {
    // Allocated on first use, so a log that is off takes no such memory; the full ring is 65536
    // records of 304 bytes, about 20 MB.
    if (g.fp_ring.empty()) g.fp_ring.resize(kFpRing);
    // The oldest record is overwritten when the ring is full: sequence 65536 lands in slot 0
    // again.
    FpRecord& r = g.fp_ring[g.fp_sequence & (kFpRing - 1)];
    r.sequence = g.fp_sequence++;
    r.cycle = cpu_cycles_now();
    r.address = address & 0x1FFFFFFFu;
    std::memcpy(r.in, in->r, sizeof r.in);
    regs_of(*after, r.out);
    r.in_crc = regs_crc(r.in);
    r.out_crc = regs_crc(r.out);
    r.native = native ? 1 : 0;
}

uint64_t overlay_fp_count() { return g.fp_sequence; }

// Writes the kept records, oldest first, as a JSON array and returns how many there were, or
// 0xFFFFFFFF if the file could not be replaced. An unused log gives an empty array and 0.
uint32_t overlay_fp_dump(const char* path) {
    std::string text = "[";
    const uint64_t n = std::min<uint64_t>(g.fp_sequence, kFpRing);
    char b[160];
    for (uint64_t k = 0; k < n; ++k) {
        // With 70000 records logged, n is 65536 and the dump starts at sequence 4464, the oldest
        // one still in the ring.
        const FpRecord& r = g.fp_ring[(g.fp_sequence - n + k) & (kFpRing - 1)];
        std::snprintf(b, sizeof b,
                      "%s{\"seq\":%llu,\"cycle\":%llu,\"addr\":\"0x%08X\",\"in\":\"0x%08X\",\"out\":\"0x%08X\","
                      "\"native\":%d,\"in_regs\":[",
                      k ? ",\n" : "", static_cast<unsigned long long>(r.sequence),
                      static_cast<unsigned long long>(r.cycle), r.address, r.in_crc, r.out_crc,
                      static_cast<int>(r.native));
        text += b;
        for (int i = 0; i < 34; ++i) {
            std::snprintf(b, sizeof b, "%s\"0x%08X\"", i ? "," : "", r.in[i]);
            text += b;
        }
        text += "],\"out_regs\":[";
        for (int i = 0; i < 34; ++i) {
            std::snprintf(b, sizeof b, "%s\"0x%08X\"", i ? "," : "", r.out[i]);
            text += b;
        }
        text += "]}";
    }
    text += "]\n";
    std::string why;
    if (!platform_replace_file(path, text, &why)) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(n);
}
