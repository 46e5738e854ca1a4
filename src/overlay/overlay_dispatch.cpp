// Native overlay dispatch: candidate validation (write sums, CRC-32 of the
// code ranges, the code-range check), the exact chain and interior entries,
// lazy loads, the negative-verdict cache, the cycle-flush protocol, the
// native call ring and the reactions to stores into registered code.
#include "overlay/overlay_dispatch.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "core/clock.h"
#include "core/codepage.h"
#include "core/dispatch.h"
#include "core/irq.h"
#include "core/memory.h"
#include "overlay/overlay_host_api.h"
#include "overlay/overlay_message.h"
#include "overlay/overlay_state.h"
#include "overlay/services/overlay_hooks.h"
#include "overlay/services/overlay_shadow.h"
#include "platform/env.h"

namespace {

// These slot counts and kRingSize must stay powers of two, because the lookups take a slot by
// masking with the count minus one.
constexpr uint32_t kVerdictSlots = 16384;
constexpr uint32_t kRangeCacheSlots = 16384;
// Native calls nested deeper than this still run and are counted, but their candidates are not
// recorded, so users of the active stack clamp the depth to it.
constexpr int kActiveMax = 64;
constexpr uint32_t kRingSize = 16384;
constexpr int kBlockMax = 64;

// One remembered miss, in a direct-mapped slot. It holds while the address and all three
// generations still match. A zeroed slot cannot match, because the dispatch's write epoch starts
// at 1 and skips 0 when it wraps.
struct Verdict {
    uint32_t address, code_gen, write_epoch, registry_epoch;
};
// Remembers which candidate covered an address. The generation ties it to the registry's range
// lists, and a hit is validated again before use, so a slot may outlive a store into the code.
struct RangeSlot {
    uint32_t address, generation;
    int32_t candidate;
};
// One started native call. Sequence numbers begin at 1, so 0 marks a slot that was not used yet.
// `returned` stays 0 while the call runs, and also when it is left by a non-local jump.
struct RingEntry {
    uint32_t address, crc, frame;
    uint64_t sequence;
    uint32_t returned;
};
struct HistSlot {
    uint32_t address;
    uint64_t count;
};

// All mutable dispatch state in one heap object, made by the first d() and dropped by
// overlay_dispatch_reset. Dropping it returns the switches, the block list, the caches and the
// counters to the defaults written here.
struct OvDispatch {
    std::vector<Verdict> verdicts = std::vector<Verdict>(kVerdictSlots);
    std::vector<RangeSlot> ranges = std::vector<RangeSlot>(kRangeCacheSlots);
    uint32_t write_epoch = 1;
    std::array<int, kActiveMax> active{};
    int active_depth = 0;
    // Address of the innermost running candidate, 0 when none runs. Each run saves the outer value
    // and puts it back.
    uint32_t in_progress = 0;
    std::vector<RingEntry> ring = std::vector<RingEntry>(kRingSize);
    uint32_t ring_counter = 0;
    uint64_t ring_sequence = 0;
    bool histogram = false;
    std::array<HistSlot, 256> hist{};
    // Masked addresses that must not run natively. An exact entry is tested by its candidate's
    // address, an interior entry by both that and the entered address.
    std::vector<uint32_t> block;
    uint64_t block_hits = 0;
    bool interior = true;
    int unit_nesting = 0;
    // -1 until overlay_try_native_run has read the environment variable, then 0 or 1.
    int unit_defer = -1;
    // The flush function of the library that is running now. Null outside native code, for a
    // library without one, or after overlay_flush_run_and_clear.
    OverlayFlushFn current_flush = nullptr;
    // Conservative event granularity: native runs step the devices cycle by
    // cycle; the clock's own setting is kept here while the outermost runs.
    bool conservative_events = false;
    // -1 while no run has changed the clock. Otherwise the setting to restore, which also tells
    // nested runs that the outermost one has already switched it.
    int clock_saved = -1;
    // Candidate-selection probe.
    uint32_t probe_address = 0;
    uint64_t probe_hits = 0;
    // -2 means no probed entry was seen yet, -1 that the lookup found no covering candidate.
    int probe_index = -2;
    uint32_t probe_chosen = 0;
    // Outcome codes, as the dispatch sets them: -1 undecided, 0 no covering candidate, 1
    // validation failed, 2 ran natively, 3 candidate refused, 4 native execution off or address
    // blocked, 5 held back for the shadow comparison.
    int probe_ranges = -1, probe_in_range = 0, probe_crc = -1, probe_outcome = -1;
    OverlayDispatchCounts n{};
};

// Null until first use. Several getters test it and answer with zeros, so that asking for a number
// does not allocate the tables.
OvDispatch* g_d = nullptr;

OvDispatch& d() {
    if (!g_d) g_d = new OvDispatch;
    return *g_d;
}

// Tells whether code may change at this address. Addresses for which this is false get neither a
// lazy load nor a remembered miss.
bool is_dynamic(uint32_t a) { return a < 0x10000 || a >= mem_overlay_floor() || mem_needs_interp(a); }

uint32_t frame_now() { return static_cast<uint32_t>(irq_vblank_count()); }

void empty_verdicts() { std::fill(d().verdicts.begin(), d().verdicts.end(), Verdict{}); }

// Validation shared by the exact chain and the interior path. `exact`: a
// mismatching candidate whose pages nobody wrote stays invalid unchecked and
// a return to validity counts as a revalidation.
bool validate(OverlayCandidate& c, bool exact) {
    OvDispatch& s = d();
    // State 0 is valid, 1 is mismatching and 2 is blacklisted. A blacklisted candidate is turned
    // away before any CRC, so matching RAM does not bring it back here.
    if (c.state == 2) return false;
    // The write sum is the cheap test: unchanged since the last check means the pages were not
    // written, and the last verdict can stand without a CRC over the code.
    const uint32_t sum = overlay_ranges_write_sum(c.range_start, c.range_length, c.range_count);
    if (sum == c.write_sum) {
        if (c.state == 0) {
            ++s.n.fast_validations;
            return true;
        }
        // An interior check goes on to the CRC even with an unchanged sum, so a candidate marked
        // invalid gets another full comparison there.
        if (exact) return false;
    }
    const uint8_t* ram = mem_ram();
    const uint32_t live = overlay_ranges_crc(ram, c.range_start, c.range_length, c.range_count);
    ++s.n.crc_checks;
    s.n.last_crc = live;
    overlay_state().last_crc = live;
    // Stored before the verdict is known, so a failure is remembered too: the next exact check
    // with the same sum returns false without a CRC.
    c.write_sum = sum;
    // A matching CRC is not enough. The code ranges must also pass their own check, so a candidate
    // can fail here while its live CRC equals the recorded one.
    const bool ok = live == c.crc && overlay_code_ranges_ok(ram, c.range_start, c.range_length, c.range_count);
    OverlayState& st = overlay_state();
    if (ok) {
        // valid_count moves on a change of state alone. Counting each successful check would let
        // it drift away from the number of candidates in state 0.
        if (c.state != 0) {
            c.state = 0;
            ++st.valid_count;
            if (exact) ++s.n.revalidations;
        }
        return true;
    }
    // crc_misses and stale rise on each failed check, invalidations on the step from valid to
    // invalid alone.
    ++s.n.crc_misses;
    if (c.state == 0) {
        ++s.n.invalidations;
        st.valid_count = std::max(0, st.valid_count - 1);
    }
    c.state = 1;
    ++s.n.stale;
    return false;
}

// The unsigned subtraction tests both bounds at once. With start 0x10000 and length 0x100, address
// 0x100FF gives 0xFF and is inside, 0x10100 gives 0x100 and is not, and 0xFFFF wraps to 0xFFFFFFFF
// and is not.
bool contains(const OverlayCandidate& c, uint32_t a) {
    for (int r = 0; r < c.range_count; ++r)
        if (a - c.range_start[r] < c.range_length[r]) return true;
    return false;
}

// Not a pure test: the last step is validate, which may change the candidate's state, its write
// sum and the counters. covers_now is the twin without effects, and the two must accept the same
// candidates.
bool covers(OverlayCandidate& c, uint32_t a) {
    if (c.state == 2 || !contains(c, a)) return false;
    // Interior entry is allowed only where the candidate's own address is the start of its lowest
    // range. A candidate with code below its entry point is passed over.
    uint32_t lowest = 0xFFFFFFFFu;
    for (int r = 0; r < c.range_count; ++r) lowest = std::min(lowest, c.range_start[r]);
    if (c.address != lowest) return false;
    return validate(c, false);
}

// Of the candidates on a's page (all of them once the page lists
// overflowed) that `covering` accepts, the highest ranked, the later on a
// tie; -1 none.
template <class Covering>
int best_covering(OverlayState& st, uint32_t a, Covering covering) {
    int best = -1;
    // The acceptance test comes before the rank comparison, so with `covers` each candidate looked
    // at is validated, not just the winner. With ranks 5, 2 and 5 at indices 1, 3 and 7 the result
    // is 7, in whatever order the list gives them.
    auto consider = [&](int i) {
        OverlayCandidate& c = st.candidates[static_cast<size_t>(i)];
        if (!covering(c)) return;
        if (best < 0 || c.rank > st.candidates[static_cast<size_t>(best)].rank ||
            (c.rank == st.candidates[static_cast<size_t>(best)].rank && i > best))
            best = i;
    };
    if (st.page_overflow) {
        for (int i = 0; i < static_cast<int>(st.candidates.size()); ++i) consider(i);
    } else {
        // Lists are kept per 4 KB page. The callers limit `a` to 0x1FFFFF, which keeps the page
        // number at 0x1FF or below.
        for (int32_t l = st.page_head[a >> 12]; l >= 0; l = st.page_links[static_cast<size_t>(l)].next)
            consider(st.page_links[static_cast<size_t>(l)].item);
    }
    return best;
}

// The candidate whose code contains `a` (interior entries), -1 none.
int range_lookup(uint32_t a) {
    // Addresses past 2 MB have no page list, so this bound must come before the lookup.
    if (a > 0x1FFFFF) return -1;
    OvDispatch& s = d();
    OverlayState& st = overlay_state();
    // The product wraps modulo 2^32 and the mask keeps 14 bits, which scatters neighbouring words:
    // address 4 lands in slot 9924 and address 8 in slot 3464.
    RangeSlot& slot = s.ranges[(static_cast<uint32_t>(-1615) * a) & (kRangeCacheSlots - 1)];
    // A hit still has to pass `covers`, since stores do not clear this cache. While it passes, the
    // other candidates are not ranked again. A stored -1 does not count as a hit, so a miss is
    // searched afresh.
    if (slot.address == a && slot.generation == st.range_generation && slot.candidate >= 0 &&
        covers(st.candidates[static_cast<size_t>(slot.candidate)], a))
        return slot.candidate;
    const int best = best_covering(st, a, [a](OverlayCandidate& c) { return covers(c, a); });
    slot = RangeSlot{a, st.range_generation, best};
    return best;
}

// Tells whether the index lists a function that starts at `a`, even if its library is not loaded.
// Different addresses can share a bucket, hence the comparison along the chain.
bool index_knows(uint32_t a) {
    OverlayState& st = overlay_state();
    for (int32_t i = st.bucket_head[overlay_hash_slot(a)]; i >= 0; i = st.index[static_cast<size_t>(i)].next_bucket)
        if ((st.index[static_cast<size_t>(i)].entry.address & 0x1FFFFFFFu) == a) return true;
    return false;
}

bool blocked(uint32_t a) { return std::find(d().block.begin(), d().block.end(), a) != d().block.end(); }

// Counts candidate starts in 256 direct-mapped slots. Two addresses that fall into one slot evict
// each other and restart the count at 1, so the totals are approximate.
void histogram_count(uint32_t a) {
    OvDispatch& s = d();
    if (!s.histogram) return;
    HistSlot& h = s.hist[((a >> 2) * 177) & 0xFF];
    if (h.address != a) h = HistSlot{a, 0};
    ++h.count;
}

// Runs candidate `ci` natively; 1 when it ran, 0 when it escaped.
int run_candidate(CpuContext* ctx, int ci, uint32_t pc, bool interior) {
    OvDispatch& s = d();
    OverlayState& st = overlay_state();
    // Nothing reads `c` after the call has returned. What is needed then is kept by value or by
    // slot number, because native code can re-enter the dispatch and load further libraries.
    const OverlayCandidate& c = st.candidates[static_cast<size_t>(ci)];
    ++s.n.calls_started;
    const uint32_t slot = s.ring_counter++ & (kRingSize - 1);
    RingEntry& ring = s.ring[slot];
    // An interior run is logged under the address entered, an exact run under the candidate's own
    // address.
    ring = RingEntry{interior ? (pc & 0x1FFFFFFFu) : c.address, c.crc, frame_now(), ++s.ring_sequence, 0};
    // Kept to recognise the slot afterwards. If 16384 further calls start meanwhile, the slot
    // belongs to another call and must not be marked as returned.
    const uint64_t sequence = ring.sequence;
    const uint32_t outer_in_progress = s.in_progress;
    s.in_progress = c.address;
    histogram_count(c.address);
    // The depth goes up even when the stack is full, so the decrement after the call balances in
    // both cases.
    const bool pushed = s.active_depth < kActiveMax;
    if (pushed) s.active[static_cast<size_t>(s.active_depth)] = ci;
    ++s.active_depth;
    ++s.n.native_runs;
    // An interior entry passes its starting point in ctx->pc. For an exact entry the pc is left as
    // the caller set it.
    if (interior) ctx->pc = pc;
    const uint32_t tier = dispatch_origin_get();
    const OverlayFlushFn previous = s.current_flush;
    // The outer library's flush runs before control passes to the inner one, and the owner's own
    // flush then takes its place until the call is over.
    if (previous) previous();
    s.current_flush = st.flush[static_cast<size_t>(c.owner)];
    dispatch_origin_set(2);
    CycleClock* const clock = cpu_clock_state();
    // Only the outermost run finds clock_saved negative, so it alone saves and restores. A nested
    // run would otherwise save the conservative setting as if it were the clock's own.
    const bool set_clock = s.conservative_events && s.clock_saved < 0;
    if (set_clock) {
        s.clock_saved = clock->conservative;
        cpu_clock_set_conservative(1);
    }
    ++overlay_native_call_depth;
    c.fn(ctx);
    --overlay_native_call_depth;
    if (set_clock) {
        cpu_clock_set_conservative(s.clock_saved);
        s.clock_saved = -1;
    }
    // Null here if the native code already went through overlay_flush_run_and_clear, which avoids
    // a second flush. The outer library's function is put back next.
    if (s.current_flush) s.current_flush();
    s.current_flush = previous;
    dispatch_origin_set(tier);
    // The pump comes after the flush and after the caller's origin is restored, but while this
    // call still counts on the active stack.
    overlay_post_call_pump(ctx);
    --s.active_depth;
    if (s.ring[slot].sequence == sequence) s.ring[slot].returned = 1;
    s.in_progress = outer_in_progress;
    // The native code gave up and the caller must carry on in the interpreter. The run is taken
    // back from native_runs and booked as a fallback, while calls_started and the ring entry keep
    // it.
    if (overlay_host_escape_take()) {
        --s.n.native_runs;
        ++s.n.interp_fallbacks;
        return 0;
    }
    return 1;
}

// Records the lookup's choice for the probed address. The dispatch fills in the CRC result and the
// outcome as it decides.
void probe_note(uint32_t a, int ci) {
    OvDispatch& s = d();
    OverlayState& st = overlay_state();
    ++s.probe_hits;
    s.probe_index = ci;
    s.probe_chosen = ci >= 0 ? st.candidates[static_cast<size_t>(ci)].address : 0;
    s.probe_ranges = ci >= 0 ? st.candidates[static_cast<size_t>(ci)].range_count : -1;
    int in_range = 0;
    // Counts containing candidates whether or not their code matches, so a positive count beside
    // index -1 means that some contain the address but none was accepted.
    for (const OverlayCandidate& c : st.candidates)
        if (c.state != 2 && contains(c, a)) ++in_range;
    s.probe_in_range = in_range;
    s.probe_crc = -1;
    s.probe_outcome = ci >= 0 ? -1 : 0;
}

}  // namespace

// Returns 1 when the code at pc was handled here, natively or by a shadow run, and 0 when the
// caller has to interpret it. The order is remembered miss, exact chain or covering candidate,
// then a lazy load and one more pass.
int overlay_dispatch_run(CpuContext* ctx, uint32_t pc) {
    if (!overlay_runtime_initialised()) return 0;
    OvDispatch& s = d();
    OverlayState& st = overlay_state();
    // Drops the top three bits so that the mirrors of one location share an entry: 0x80012340 and
    // 0xA0012340 both become 0x00012340.
    const uint32_t a = pc & 0x1FFFFFFFu;
    const bool dynamic = is_dynamic(a);
    // Addresses 0x10000 apart share a slot: 0x12340 and 0x22340 both map to 0x08D0. The stored
    // address tells them apart and the later miss replaces the earlier one.
    Verdict& verdict = s.verdicts[(a >> 2) & (kVerdictSlots - 1)];
    // 2. A remembered miss under the same three generations.
    if (dynamic && verdict.address == a && verdict.code_gen == mem_code_page_generation() &&
        verdict.write_epoch == s.write_epoch && verdict.registry_epoch == st.registry_generation) {
        ++s.n.interp_fallbacks;
        return 0;
    }
    // One successful load is allowed per call. Since the loop repeats only after such a load, its
    // body runs at most twice.
    bool lazy_done = false;
    for (;;) {
        // 3. Exact lookup.
        const int head = overlay_candidate_head(a);
        int covering = -2;  // not looked up yet
        if (head < 0) {
            // 5. No exact candidate: a covering one, or a library to load.
            if (dynamic) {
                // Loading is worth a try when nothing covers the address, or when the covering
                // candidate is refused while the index lists a function starting exactly here,
                // which could then be used instead.
                const bool knows = index_knows(a);
                if (s.interior) covering = range_lookup(a);
                const bool refused =
                    covering >= 0 && st.candidates[static_cast<size_t>(covering)].refused != 0;
                if (!lazy_done && (covering < 0 || (knows && refused))) {
                    if (overlay_lazy_load(a)) {
                        lazy_done = true;
                        // Start over from the exact lookup, because the library just loaded may
                        // have brought a candidate for this very address.
                        continue;
                    }
                }
            }
            // 6. Interior entry.
            if (s.interior) {
                // Still -2 when the address is not dynamic, as the block above was skipped.
                if (covering == -2) covering = range_lookup(a);
                const bool probed = s.probe_address != 0 && s.probe_address == a;
                if (probed) probe_note(a, covering);
                if (covering >= 0) {
                    OverlayCandidate& c = st.candidates[static_cast<size_t>(covering)];
                    // The lookup has just validated this candidate and stored its write sum, so
                    // this normally ends in the fast path.
                    const bool ok = validate(c, false);
                    if (probed) s.probe_crc = ok ? 1 : 0;
                    if (ok) {
                        if (c.refused) {
                            if (probed) s.probe_outcome = 3;
                            ++s.n.interp_fallbacks;
                            return 0;
                        }
                        // Inside a shadow run the candidate under test must run, so it passes
                        // ahead of the comparison gate, the native switch and the block list.
                        if (overlay_in_shadow() && overlay_shadow_native_candidate() == covering) {
                            if (probed) s.probe_outcome = 2;
                            return run_candidate(ctx, covering, pc, true);
                        }
                        // The comparison starts at exact entries only. Until a candidate has 32
                        // passes, or for as long as a comparison address is set, its interior
                        // entries are left to the interpreter.
                        if (overlay_diff_mode() && overlay_shadow_eligible(covering) && a >= 0x10000 &&
                            (overlay_diff_address() != 0 || c.shadow_passes < 32)) {
                            if (probed) s.probe_outcome = 5;
                            ++s.n.shadow_gated;
                            ++s.n.interp_fallbacks;
                            return 0;
                        }
                        // Both tests are made before either is counted, so an entry blocked by its
                        // own address and by its candidate's address adds two hits.
                        const bool block_c = blocked(c.address), block_a = blocked(a);
                        if (block_c) ++s.block_hits;
                        if (block_a) ++s.block_hits;
                        if (st.native_exec && !block_c && !block_a) {
                            if (probed) s.probe_outcome = 2;
                            return run_candidate(ctx, covering, pc, true);
                        }
                        if (probed) s.probe_outcome = 4;
                        ++s.n.would_run;
                        ++s.n.interp_fallbacks;
                        return 0;
                    }
                    if (probed) s.probe_outcome = 1;
                }
            }
        } else {
            // 7. The exact chain, best flavour first.
            for (int ci = head; ci >= 0; ci = st.candidates[static_cast<size_t>(ci)].next) {
                OverlayCandidate& c = st.candidates[static_cast<size_t>(ci)];
                // A flavour that does not match RAM gives way to the next in the chain. The first
                // that matches decides alone: if it is refused or blocked, no later one is tried.
                if (!validate(c, true)) continue;
                if (c.refused) {
                    ++s.n.interp_fallbacks;
                    return 0;
                }
                // With no comparison address set, a candidate with 31 passes gets another shadow
                // run and one with 32 falls through to the normal native path.
                if (overlay_diff_mode() && overlay_shadow_eligible(ci) && a >= 0x10000 && !overlay_in_shadow() &&
                    (overlay_diff_address() != 0 || c.shadow_passes < 32)) {
                    // No shadow run is started inside an exception, so this entry is interpreted
                    // and the comparison waits for a later one.
                    if (irq_in_exception()) {
                        ++s.n.shadow_gated;
                        ++s.n.interp_fallbacks;
                        return 0;
                    }
                    overlay_shadow_run(ctx, ci, pc);
                    return 1;
                }
                if (!st.native_exec) {
                    ++s.n.would_run;
                    ++s.n.interp_fallbacks;
                    return 0;
                }
                if (blocked(c.address)) {
                    ++s.block_hits;
                    ++s.n.would_run;
                    ++s.n.interp_fallbacks;
                    return 0;
                }
                return run_candidate(ctx, ci, pc, false);
            }
        }
        // 8. One more lazy load, else remember the miss.
        if (!lazy_done && dynamic && overlay_lazy_load(a)) {
            lazy_done = true;
            continue;
        }
        // The generations are read now and not on entry, since the attempts above may have moved
        // them. A later write or registry change alters one of them and so reopens the question.
        if (dynamic)
            verdict = Verdict{a, mem_code_page_generation(), s.write_epoch, st.registry_generation};
        ++s.n.interp_fallbacks;
        return 0;
    }
}

// The entry for callers that want native code or nothing. It adds the register log and the nesting
// count around overlay_dispatch_run and returns 0 if that did not run anything.
int overlay_try_native_run(CpuContext* ctx, uint32_t pc) {
    if (!overlay_runtime_initialised() || !overlay_state().native_exec) return 0;
    OvDispatch& s = d();
    const uint32_t a = pc & 0x1FFFFFFFu;
    // Requires a candidate or an index entry that starts exactly here, so an address merely inside
    // some candidate's code is turned down before any validation.
    if (overlay_candidate_head(a) < 0 && !index_knows(a)) return 0;
    OverlayRegSnapshot before;
    const bool fp = overlay_fp_log_enabled() != 0;
    // The snapshot has to be taken before the run, which changes the registers. It is dropped
    // without a record when nothing ran.
    if (fp) overlay_copy_regs(&before, ctx);
    if (s.unit_defer < 0) {
        const char* v = env_raw("PSX_OVERLAY_UNIT_DEFER");
        // On unless the variable starts with 0, N or n. An unset variable means on, and the value
        // is read once per dispatch state.
        s.unit_defer = v && (v[0] == '0' || v[0] == 'N' || v[0] == 'n') ? 0 : 1;
    }
    const int nesting = s.unit_nesting;
    if (s.unit_defer) s.unit_nesting = nesting + 1;
    const int r = overlay_dispatch_run(ctx, pc);
    s.unit_nesting = nesting;
    if (!r) return 0;
    if (fp) overlay_fp_log_record(a, &before, ctx, 1);
    return 1;
}

namespace {
// validate's verdict for RAM as it stands, from the code's CRC whatever the
// candidate remembers, and changing nothing.
bool matches_now(const OverlayCandidate& c) {
    if (c.state == 2) return false;
    const uint8_t* ram = mem_ram();
    // The full CRC is taken on each call. Using the write sum as a shortcut would mean trusting,
    // and then updating, what the candidate remembers.
    return overlay_ranges_crc(ram, c.range_start, c.range_length, c.range_count) == c.crc &&
           overlay_code_ranges_ok(ram, c.range_start, c.range_length, c.range_count);
}

// Applies the conditions of `covers` without touching the candidate. A change to one has to be
// made in the other, or the forecast and the dispatch will disagree.
bool covers_now(const OverlayCandidate& c, uint32_t a) {
    if (c.state == 2 || !contains(c, a)) return false;
    uint32_t lowest = 0xFFFFFFFFu;
    for (int r = 0; r < c.range_count; ++r) lowest = std::min(lowest, c.range_start[r]);
    return c.address == lowest && matches_now(c);
}
}  // namespace

// overlay_dispatch_run's decisions without its effects: the exact chain,
// else the covering candidate, each run only where the dispatch would run
// it. A library not loaded yet counts as none (its lazy load may fail).
int overlay_would_dispatch_run(uint32_t pc) {
    if (!overlay_runtime_initialised()) return 0;
    OvDispatch& s = d();
    OverlayState& st = overlay_state();
    const uint32_t a = pc & 0x1FFFFFFFu;
    const int head = overlay_candidate_head(a);
    if (head >= 0) {
        for (int ci = head; ci >= 0; ci = st.candidates[static_cast<size_t>(ci)].next) {
            const OverlayCandidate& c = st.candidates[static_cast<size_t>(ci)];
            // As in the dispatch, the first flavour that matches settles the answer. Only
            // mismatching ones are skipped.
            if (!matches_now(c)) continue;
            if (c.refused) return 0;
            if (overlay_diff_mode() && overlay_shadow_eligible(ci) && a >= 0x10000 && !overlay_in_shadow() &&
                (overlay_diff_address() != 0 || c.shadow_passes < 32))
                return irq_in_exception() ? 0 : 1;
            return st.native_exec && !blocked(c.address) ? 1 : 0;
        }
        // An address with an exact chain does not fall back to a covering candidate, even when the
        // whole chain mismatches. The dispatch behaves the same way.
        return 0;
    }
    if (!s.interior || a > 0x1FFFFF) return 0;
    // The range cache is left aside because using it would write to it, so each page candidate
    // that contains the address with a matching start costs a CRC.
    const int best = best_covering(st, a, [a](const OverlayCandidate& c) { return covers_now(c, a); });
    if (best < 0) return 0;
    const OverlayCandidate& c = st.candidates[static_cast<size_t>(best)];
    if (c.refused) return 0;
    if (overlay_in_shadow() && overlay_shadow_native_candidate() == best) return 1;
    if (overlay_diff_mode() && overlay_shadow_eligible(best) && a >= 0x10000 &&
        (overlay_diff_address() != 0 || c.shadow_passes < 32))
        return 0;
    return st.native_exec && !blocked(c.address) && !blocked(a) ? 1 : 0;
}

// A plain bit lookup with no validation: it tells that an entry is known at this word, not that
// its code matches RAM. The range test must come before the bit is read.
int overlay_is_native_entry_run(uint32_t pc) {
    if (!overlay_runtime_initialised()) return 0;
    const uint32_t a = pc & 0x1FFFFFFFu;
    return a < 0x200000 && (a & 3) == 0 && overlay_native_entry_bit(a);
}

void overlay_bump_write_epoch_run() {
    OvDispatch& s = d();
    // After a wrap, old verdicts could carry the same number as a new epoch, so they are wiped.
    // Zero is skipped because it marks empty slots.
    if (++s.write_epoch == 0) {
        empty_verdicts();
        s.write_epoch = 1;
    }
}

void overlay_bump_registry_epoch_run() {
    OverlayState& st = overlay_state();
    // Handles a wrap like the write epoch does. The list of checked regions is dropped on every
    // bump, not just on a wrap.
    if (++st.registry_generation == 0) {
        empty_verdicts();
        st.registry_generation = 1;
    }
    overlay_checked_regions_clear();
}

uint32_t overlay_write_epoch() { return d().write_epoch; }
uint32_t overlay_registry_epoch() { return overlay_state().registry_generation; }

// Called for a store into registered code. It looks at each recorded native call and not just the
// innermost, since the store may hit the code of an outer frame that will resume later.
void overlay_blacklist_self_modified_run(uint32_t address, uint32_t size) {
    OvDispatch& s = d();
    OverlayState& st = overlay_state();
    const uint32_t lo = address & 0x1FFFFFFFu, hi = lo + size;
    const int depth = std::min(s.active_depth, kActiveMax);
    for (int k = 0; k < depth; ++k) {
        OverlayCandidate& c = st.candidates[static_cast<size_t>(s.active[static_cast<size_t>(k)])];
        if (c.state == 2) continue;
        bool overlaps = false;
        // Both intervals are half open. A 4-byte store at 0x1000 spans 0x1000 to 0x1004: it misses
        // a range ending at 0x1000 and hits one starting at 0x1003.
        for (int r = 0; r < c.range_count; ++r)
            if (lo < c.range_start[r] + c.range_length[r] && c.range_start[r] < hi) overlaps = true;
        if (!overlaps) continue;
        if (c.state == 0) st.valid_count = std::max(0, st.valid_count - 1);
        // The running call is not stopped here. The new state makes validate and the covering
        // tests refuse later entries.
        c.state = 2;
        ++s.n.smc_blacklistings;
        s.n.smc_pc = last_store_pc;
        s.n.smc_addr = address;
        s.n.smc_size = size;
        overlay_message_set("blacklist self-mod entry 0x%08X (write 0x%08X)", c.address, address);
    }
}

void overlay_invalidate_validations_run() {
    for (OverlayCandidate& c : overlay_state().candidates) c.write_sum += 0x80000000u;
}

uint32_t overlay_native_in_progress() { return g_d ? g_d->in_progress : 0; }
int overlay_active_top() {
    if (!g_d || g_d->active_depth <= 0) return -1;
    // Gives the deepest recorded candidate. At depth 70 that is index 63, as the six calls above
    // it were not stored.
    return g_d->active[static_cast<size_t>(std::min(g_d->active_depth, kActiveMax) - 1)];
}
const char* overlay_native_library() {
    const OverlayCandidate* c = overlay_candidate_at(overlay_active_top());
    return c ? overlay_owner_library(c->owner) : nullptr;
}
void overlay_set_native_exec(int on) { overlay_state().native_exec = on != 0; }
int overlay_native_exec_get() { return overlay_state().native_exec ? 1 : 0; }
void overlay_set_interior_entry(int supported) { d().interior = supported != 0; }
int overlay_interior_entry_get() { return d().interior ? 1 : 0; }

// Returns the number of blocked addresses, unchanged if this one was already there, or -1 when the
// list is full. The address is stored masked because the dispatch compares masked addresses.
int overlay_native_block_add(uint32_t address) {
    std::vector<uint32_t>& b = d().block;
    address &= 0x1FFFFFFFu;
    if (std::find(b.begin(), b.end(), address) != b.end()) return static_cast<int>(b.size());
    if (static_cast<int>(b.size()) >= kBlockMax) return -1;
    b.push_back(address);
    return static_cast<int>(b.size());
}
void overlay_native_block_clear() {
    d().block.clear();
    d().block_hits = 0;
}
// Copies at most n addresses but returns the full count, so a caller can see that its array was
// too small.
int overlay_native_block_list(uint32_t* out, int n) {
    const std::vector<uint32_t>& b = d().block;
    for (int i = 0; i < n && i < static_cast<int>(b.size()); ++i) out[i] = b[static_cast<size_t>(i)];
    return static_cast<int>(b.size());
}
uint64_t overlay_native_block_hits() { return d().block_hits; }
int overlay_native_block_count() { return static_cast<int>(d().block.size()); }
int overlay_netplay_active() { return 0; }

void overlay_flush_run_and_clear() {
    OvDispatch& s = d();
    const OverlayFlushFn f = s.current_flush;
    // Cleared before the call, so that neither a nested request nor the end of run_candidate
    // flushes the same library again.
    s.current_flush = nullptr;
    if (f) f();
}

// A non-local jump left native frames: the calls they held are over.
void overlay_dispatch_unwound() {
    // Sets the depth to zero instead of popping one call, because the code after c.fn in
    // run_candidate was skipped for the frames that were left.
    OvDispatch& s = d();
    s.active_depth = 0;
    s.in_progress = 0;
    s.unit_nesting = 0;
    // A run left by a non-local jump gives the clock its own setting back.
    if (s.clock_saved >= 0) {
        cpu_clock_set_conservative(s.clock_saved);
        s.clock_saved = -1;
    }
}

// Takes effect at the next outermost run. One already in progress keeps its setting and restores
// the clock by its own saved value.
void overlay_set_native_event_granularity(int conservative) { d().conservative_events = conservative != 0; }
int overlay_native_event_granularity() { return d().conservative_events ? 1 : 0; }

void overlay_dispatch_counts(OverlayDispatchCounts* out) { *out = g_d ? g_d->n : OverlayDispatchCounts{}; }

// Switching in either direction clears the slots, so counts from an earlier session do not mix
// with new ones.
void overlay_entry_histogram_set(bool on) {
    d().histogram = on;
    d().hist.fill(HistSlot{});
}

void overlay_range_cache_clear() { std::fill(d().ranges.begin(), d().ranges.end(), RangeSlot{}); }

// Arms the probe for one address and clears the last result. Address 0 disarms it, because the
// dispatch tests for a non-zero probe address.
void overlay_cps_probe_arm(uint32_t address) {
    OvDispatch& s = d();
    s.probe_address = address & 0x1FFFFFFFu;
    s.probe_hits = 0;
    s.probe_index = -2;
    s.probe_chosen = 0;
    s.probe_in_range = 0;
    s.probe_ranges = -1;
    s.probe_crc = -1;
    s.probe_outcome = -1;
}

// Any output pointer may be null. The values describe the latest probed entry, while `hits` counts
// those since arming.
void overlay_cps_probe_get(uint32_t* address, uint64_t* hits, uint32_t* chosen_address, int* chosen_index,
                           int* chosen_ranges, int* crc_matched, int* outcome, int* in_range) {
    const OvDispatch& s = d();
    if (address) *address = s.probe_address;
    if (hits) *hits = s.probe_hits;
    if (chosen_address) *chosen_address = s.probe_chosen;
    if (chosen_index) *chosen_index = s.probe_index;
    if (chosen_ranges) *chosen_ranges = s.probe_ranges;
    if (crc_matched) *crc_matched = s.probe_crc;
    if (outcome) *outcome = s.probe_outcome;
    if (in_range) *in_range = s.probe_in_range;
}

// Returns the busiest slot and starts a new counting period: the counts go to zero but the
// addresses stay. Between equal counts the lower slot wins, and with the histogram off both
// results are 0.
void overlay_hot_entry_take(uint32_t* address, uint64_t* count) {
    OvDispatch& s = d();
    uint32_t best_address = 0;
    uint64_t best = 0;
    if (s.histogram)
        for (HistSlot& h : s.hist) {
            if (h.count > best) {
                best = h.count;
                best_address = h.address;
            }
        }
    for (HistSlot& h : s.hist) h.count = 0;
    if (address) *address = best_address;
    if (count) *count = best;
}

int overlay_unit_defer_depth() { return g_d ? g_d->unit_nesting : 0; }
uint64_t overlay_gen_fastpath_count() { return g_d ? g_d->n.fast_validations : 0; }

void overlay_revalidation_stats(int* valid, uint32_t* smc_blacklistings, int* candidates, int* loaded,
                                uint32_t* last_crc, uint64_t* crc_checks, uint64_t* crc_misses, uint32_t* last_crc2) {
    // Stays all zero if the dispatch state was not created yet.
    OverlayDispatchCounts n{};
    overlay_dispatch_counts(&n);
    if (valid) *valid = overlay_valid_region_count();
    if (smc_blacklistings) *smc_blacklistings = n.smc_blacklistings;
    if (candidates) *candidates = overlay_candidate_count();
    if (loaded) *loaded = overlay_runtime_initialised() ? overlay_state().loaded_count : 0;
    if (last_crc) *last_crc = n.last_crc;
    if (crc_checks) *crc_checks = n.crc_checks;
    if (crc_misses) *crc_misses = n.crc_misses;
    if (last_crc2) *last_crc2 = n.last_crc;
}

// ---- JSON views ----
namespace {
// Appends formatted text to a caller's buffer. `len` stays below `size`, so it is the position of
// the terminator and the length to return.
struct Json {
    char* out;
    size_t size, len = 0;
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (len >= size) return;
        va_list ap;
        va_start(ap, fmt);
        const int n = std::vsnprintf(out + len, size - len, fmt, ap);
        va_end(ap);
        // vsnprintf returns the length it wanted, not what it wrote. With size 10, len 6 and 8
        // characters to add, 3 fit and len becomes 9 instead of 14. A negative result leaves len
        // alone.
        if (n > 0) len = std::min(size - 1, len + static_cast<size_t>(n));
    }
    bool room(size_t reserve) const { return len + reserve < size; }
};

uint32_t live_crc(const OverlayCandidate& c) {
    return overlay_ranges_crc(mem_ram(), c.range_start, c.range_length, c.range_count);
}
}  // namespace

size_t overlay_candidates_in_range_json(char* buffer, size_t size) {
    // Three bytes hold the empty list and its terminator.
    if (!buffer || size < 3) return 0;
    Json j{buffer, size};
    j.add("[");
    const int count = overlay_candidate_count();
    int written = 0;
    for (int i = 0; i < count; ++i) {
        // Stops before an object is begun when space runs low. The list then ends early, and
        // nothing in the output says so.
        if (!j.room(160 + 1)) break;
        const OverlayCandidate& c = *overlay_candidate_at(i);
        const uint32_t live = live_crc(c);
        // Equal val_gen and gen mean that the pages were not written since the last check. `match`
        // compares the CRC alone, so it can be 1 for a candidate in state 1 that failed the
        // code-range check.
        j.add("%s{\"addr\":\"0x%08X\",\"state\":%d,\"nranges\":%d,\"crc\":\"0x%08X\",\"live\":\"0x%08X\",\"match\":%d,"
              "\"val_gen\":%u,\"gen\":%u,\"dll\":%d,\"diff_passes\":%u}",
              written++ ? "," : "", c.address, c.state, c.range_count, c.crc, live, live == c.crc ? 1 : 0,
              c.write_sum, overlay_ranges_write_sum(c.range_start, c.range_length, c.range_count), c.owner,
              c.shadow_passes);
    }
    j.add("]");
    return j.len;
}

size_t overlay_candidates_json(uint32_t address, char* buffer, size_t size) {
    if (!buffer || size < 3) return 0;
    Json j{buffer, size};
    address &= 0x1FFFFFFFu;
    j.add("[");
    const int count = overlay_candidate_count();
    int written = 0;
    for (int i = 0; i < count; ++i) {
        const OverlayCandidate& c = *overlay_candidate_at(i);
        // Lists the flavours that start exactly at this address. Candidates that merely contain it
        // are left out, and the filter comes first so that they do not use up the space test.
        if ((c.address & 0x1FFFFFFFu) != address) continue;
        if (!j.room(180 + 1)) break;
        const uint32_t live = live_crc(c);
        j.add("%s{\"index\":%d,\"addr\":\"0x%08X\",\"state\":%d,\"nranges\":%d,\"crc\":\"0x%08X\",\"live\":\"0x%08X\","
              "\"match\":%d,\"val_gen\":%u,\"gen\":%u,\"dll\":%d,\"diff_passes\":%u,\"device_touch\":%d}",
              written++ ? "," : "", i, c.address, c.state, c.range_count, c.crc, live, live == c.crc ? 1 : 0,
              c.write_sum, overlay_ranges_write_sum(c.range_start, c.range_length, c.range_count), c.owner,
              c.shadow_passes, c.refused ? 1 : 0);
    }
    j.add("]");
    return j.len;
}

size_t overlay_recovered_region_json(uint32_t address, char* buffer, size_t size) {
    if (!buffer || size < 32) return 0;
    Json j{buffer, size};
    const uint32_t a = address & 0x1FFFFFFFu;
    const bool init = overlay_runtime_initialised() != 0;
    j.add("{\"recovered_region\":\"0x%08X\",\"entries\":[", init ? overlay_recovered_region(a) : 0);
    int written = 0;
    if (init) {
        OverlayState& st = overlay_state();
        for (int32_t i = st.bucket_head[overlay_hash_slot(a)]; i >= 0;
             i = st.index[static_cast<size_t>(i)].next_bucket) {
            const OverlayIndexEntry& x = st.index[static_cast<size_t>(i)];
            if ((x.entry.address & 0x1FFFFFFFu) != a) continue;
            if (!j.room(320 + 2)) break;
            const OverlayCacheEntry& ce = st.cache[static_cast<size_t>(x.cache_index)];
            uint32_t starts[kOverlayMaxRanges];
            // Index entries may carry segment bits in their range starts, so these are masked
            // before they serve as RAM offsets and in the containment test below.
            for (int r = 0; r < x.entry.range_count; ++r) starts[r] = x.entry.range_start[r] & 0x1FFFFFFFu;
            const uint32_t live = overlay_ranges_crc(mem_ram(), starts, x.entry.range_length, x.entry.range_count);
            bool inside = false;
            for (int r = 0; r < x.entry.range_count; ++r)
                if (a - starts[r] < x.entry.range_length[r]) inside = true;
            // Reports the file name without its directories. A path without a slash is given
            // whole.
            const size_t slash = ce.path.rfind('/');
            const std::string file = slash == std::string::npos ? ce.path : ce.path.substr(slash + 1);
            j.add("%s{\"li\":%d,\"ci\":%d,\"region\":\"0x%08X\",\"file\":\"%s\",\"funcs\":%d,\"indexed\":%d,"
                  "\"loaded\":%d,\"crc\":\"0x%08X\",\"live\":\"0x%08X\",\"match\":%d,\"contains\":%d}",
                  written++ ? "," : "", i, x.cache_index, ce.region_base, file.c_str(), ce.function_count,
                  ce.indexed_count, overlay_library_loaded(ce.path) ? 1 : 0, x.entry.crc, live,
                  live == x.entry.crc ? 1 : 0, inside ? 1 : 0);
        }
    }
    j.add("]}");
    return j.len;
}

size_t overlay_native_ring_json(char* buffer, size_t size) {
    if (!buffer || size < 32) return 0;
    OvDispatch& s = d();
    Json j{buffer, size};
    j.add("{\"native_exec\":%d,\"calls_total\":%llu,\"would_run\":%llu,\"in_progress\":\"0x%08X\",\"recent\":[",
          overlay_runtime_initialised() ? overlay_native_exec_get() : 1,
          static_cast<unsigned long long>(s.n.calls_started), static_cast<unsigned long long>(s.n.would_run),
          s.in_progress);
    int written = 0;
    for (uint32_t k = 0; k < kRingSize; ++k) {
        // Walks from the newest call backwards. With a counter of 5 it visits slots 4 to 0 and
        // then 16383, where sequence 0 ends the walk. The subtraction may wrap below zero, which
        // the mask absorbs because 2^32 is a multiple of the ring size.
        const RingEntry& e = s.ring[(s.ring_counter - 1 - k) & (kRingSize - 1)];
        if (e.sequence == 0) break;
        if (!j.room(140 + 2)) break;
        j.add("%s{\"addr\":\"0x%08X\",\"crc\":\"0x%08X\",\"frame\":%u,\"seq\":%llu,\"returned\":%d}",
              written++ ? "," : "", e.address, e.crc, e.frame, static_cast<unsigned long long>(e.sequence),
              e.returned ? 1 : 0);
    }
    j.add("]}");
    return j.len;
}

// ---- the core's hooks ----
namespace {
void shard_read_hook(uint32_t a, uint32_t w) { overlay_shard_note_read_run(a, w); }
void shard_write_hook(uint32_t a, uint32_t w) { overlay_shard_note_write_run(a, w); }
// The dispatch state goes back to idle first, and then the shadow code ends its run.
void shadow_end_hook() {
    overlay_dispatch_unwound();
    overlay_shadow_end_run();
}
void shadow_event_hook(uint64_t entries) { overlay_shadow_on_event_run(entries); }
}  // namespace

void overlay_dispatch_install() {
    // Static because its address is handed to the core. The entries are positional and must follow
    // the field order of OverlayHooks: swapping two of the same signature, such as the first two,
    // would still compile.
    static const OverlayHooks hooks{overlay_dispatch_run,
                                    overlay_try_native_run,
                                    overlay_is_native_entry_run,
                                    overlay_shard_poison_thread_run,
                                    shard_read_hook,
                                    shard_write_hook,
                                    overlay_shard_poison_dma_run,
                                    overlay_bump_write_epoch_run,
                                    overlay_invalidate_validations_run,
                                    overlay_blacklist_self_modified_run,
                                    shadow_end_hook,
                                    overlay_shadow_abort_flag_run,
                                    overlay_fp_log_enabled_run,
                                    overlay_copy_regs_run,
                                    overlay_fp_log_record_run,
                                    overlay_set_load_freeze_run,
                                    overlay_bump_registry_epoch_run,
                                    overlay_would_dispatch_run};
    overlay_install_hooks(&hooks);
    overlay_set_shadow_event_hook(shadow_event_hook);
}

// Must not run while native code is active, because run_candidate holds a reference to the state
// deleted here. The next use builds a fresh one, and the environment variable is then read again.
void overlay_dispatch_reset() {
    delete g_d;
    g_d = nullptr;
    overlay_irq_reset();
    overlay_shadow_reset();
    overlay_shard_reset();
}
