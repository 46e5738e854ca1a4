/*
 * Runs guest code by choosing, for each address, between a verified compiled game function, native
 * overlay code and stepping the interpreter. dispatch_fallback wraps interp_run_from in
 * as_fallback and then settles overdue interrupt checks in after_run. Control travels in ctx->pc:
 * a result of 1 means the run went on somewhere, with ctx->pc saying where, and 0 means the
 * address was not taken. The precise slices further down step single instructions so that an
 * interrupt is taken at an instruction boundary. Counters and flags are shared through g_interp
 * and g_dispatch.
 */
#include "core/fallback.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/clock.h"
#include "core/dispatch.h"
#include "core/entry_hook.h"
#include "core/interp_links.h"
#include "core/interp_probe.h"
#include "core/kernel.h"
#include "core/timed_load.h"
#include "debug/services/dbg.h"
#include "host/services/crash.h"
#include "mods/services/plugin_hooks.h"
#include "overlay/services/overlay_capture.h"
#include "overlay/services/overlay_hooks.h"
#include "platform/fiber.h"
#include "platform/env.h"

PreciseSliceRecord g_precise_slice{};

// The flag exists twice, once for the dispatcher and once for the interpreter, and both must
// change together here; as_fallback copies the dispatcher's over again at each entry.
void interp_set_unwinding(bool on) {
    g_dispatch.unwinding = on ? 1 : 0;
    g_interp.unwinding = on ? 1u : 0u;
}

int interp_precise_active() { return g_interp.precise_run_active ? 1 : 0; }
void interp_set_precise_active(int on) { g_interp.precise_run_active = on ? 1u : 0u; }
int interp_replay_active() { return g_interp.replay ? 1 : 0; }

namespace {

constexpr uint32_t kSentinel = 0x80000048u;
// Must stay a power of two, since the probes wrap with kHotSlots - 1 as a mask.
constexpr uint32_t kHotSlots = 1u << 18;

// Open-addressed table keyed by physical address, where pc 0 marks a free slot.
HotEntrySlot g_hot[kHotSlots];
bool g_guard_tripped = false;
// The address the dispatcher was asked to run when the guard tripped.
uint32_t g_guard_func = 0;
const char* g_last_yield_reason = "";

// Environment switches, read once; the per-entry ones keep their values
// where the entry path reads them without a call.
EnvFlag g_precise_slice_env{"PSX_PRECISE_SLICE", EnvBool::OnIfOne};

// Finds the slot of p or claims the first free one, probing linearly from (-34383 * p) modulo the
// table size; p = 0x10000, for example, starts at slot 0x10000. After 128 occupied slots it gives
// up with null, so callers must test the result; the run then goes uncounted.
HotEntrySlot* hot_slot(uint32_t p) {
    for (uint32_t i = 0; i < 128; ++i) {
        HotEntrySlot& s = g_hot[(i - 34383u * p) & (kHotSlots - 1)];
        if (s.pc == p) return &s;
        if (s.pc == 0) {
            s = HotEntrySlot{};
            s.pc = p;
            return &s;
        }
    }
    return nullptr;
}

// Every return of interp_run_from that hands control to compiled code or the
// dispatcher leaves no load-delay write pending.
// Written by the guest's thread only, read by the freeze watchdog.
std::atomic<uint64_t> g_dirty_instructions{0};

// Common exit of an interpreted run: credits the j instructions to the slot, remembers ctx->pc so
// that re-entry at the same address is not counted as fresh, and flushes the load delay, because
// whatever runs next does not know of a pending register write.
int hand_off(CpuContext* ctx, HotEntrySlot* slot, uint64_t j) {
    ++g_interp.handoffs;
    if (slot) slot->instructions += j;
    g_interp.last_handoff_pc = ctx->pc;
    interp_flush_load_delay(ctx);
    return 1;
}

// Delivers interrupts with `resume` as the address to come back to. The previous resume address is
// put back, so a check made inside another leaves the outer one's intact; the kind simply returns
// to 0.
void check_with(CpuContext* ctx, uint32_t kind, uint32_t resume) {
    const uint32_t saved = irq_interp_resume_pc();
    irq_set_safe_point_kind(kind);
    irq_set_interp_resume_pc(resume);
    irq_check_deliver(ctx);
    irq_set_safe_point_kind(0);
    irq_set_interp_resume_pc(saved);
}

// The mask keeps the opcode and the rs field, which together identify mtc0; rd then sits in bits
// 11 to 15. For 0x40806000 rd is 12, the status register; 13 is the cause register.
bool is_mtc0_sr_or_cause(uint32_t word) {
    if ((word & 0xFFE00000u) != 0x40800000u) return false;
    const uint32_t rd = (word >> 11) & 31;
    return rd == 12 || rd == 13;
}

}  // namespace

// Relaxed order is enough: the value is a lone counter and no other data is published through it.
uint64_t interp_dirty_instructions() { return g_dirty_instructions.load(std::memory_order_relaxed); }

uint32_t interp_recursion_func() { return __atomic_load_n(&g_guard_func, __ATOMIC_RELAXED); }

uint32_t interp_recursion_limit() {
    static const uint32_t limit = static_cast<uint32_t>(EnvInt{"PSX_RECURSION_LIMIT", 256, 32, 0x7FFFFFFF}.get());
    return limit;
}

// The default of 700 KiB gives 716800 bytes, and the upper bound of 0x3FFFFF KiB gives 0xFFFFFC00,
// just under the 32-bit limit.
uint32_t interp_mixed_stack_limit_bytes() {
    // KiB, bounded so that the byte count fits 32 bits.
    static const uint32_t bytes = static_cast<uint32_t>(EnvInt{"PSX_MIXED_STACK_KB", 700, 64, 0x3FFFFF}.get()) * 1024u;
    return bytes;
}

// Assumes a stack that grows downwards: the distance from its high end to this frame. A frame not
// below the high end gives 0 instead of a wrapped difference.
uint64_t interp_host_stack_used() {
    const StackBounds b = platform_current_stack_bounds();
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    return b.high > here ? b.high - here : 0;
}

const HotEntrySlot* interp_hot_table(uint32_t* count) {
    if (count) *count = kHotSlots;
    return g_hot;
}

// Read-only twin of hot_slot and bound to the same hash and probe length. A free slot ends the
// search because claimed slots are not released one by one, so a chain has no holes.
const HotEntrySlot* interp_hot_entry(uint32_t physical) {
    for (uint32_t i = 0; i < 128; ++i) {
        const HotEntrySlot& s = g_hot[(i - 34383u * physical) & (kHotSlots - 1)];
        if (s.pc == physical) return &s;
        if (s.pc == 0) return nullptr;
    }
    return nullptr;
}

int interp_entry_bit(uint32_t physical) { return overlay_entry_bit(physical); }

const char* interp_last_yield_reason() { return g_last_yield_reason; }

uint32_t interp_exec_mode() { return g_interp.active; }

// Moves the last check up to the present instruction count, which makes the gap zero, and restarts
// the 64-entry cycle of the entry poll.
void interp_reset_check_counters() {
    g_interp.last_check = g_interp.instructions;
    g_interp.entry_poll_counter = 0;
}

// Drops a pending load-delay write by clearing its flags; unlike the flush in hand_off, this is
// for state that is to be forgotten.
void interp_reset_load_delay() {
    g_interp.delay_active = 0;
    g_interp.delay_seen_next = 0;
}

// Checks interrupts on arrival at t. Returns 1 when the caller must stop, because an unwind has
// begun or ctx->pc now points elsewhere, and 0 with ctx->pc = t when it may go on.
int interp_check_at_target(CpuContext* ctx, uint32_t t, uint32_t kind) {
    g_interp.last_check = g_interp.instructions;
    if (!irq_checked_here(t)) check_with(ctx, kind, t);
    if (g_dispatch.unwinding) return 1;
    // A pc of 0 after the check names no address to continue at, so the run resumes at t.
    if (ctx->pc == 0 && t != 0) {
        ctx->pc = t;
        ++g_interp.restored_resumes;
    }
    // Segment bits are ignored: 0x80012340 and 0x00012340 are the same place, and the assignment
    // below puts back t's own form.
    if (ctx->pc != 0 && ((ctx->pc ^ t) & 0x1FFFFFFF) != 0) return 1;
    ctx->pc = t;
    return 0;
}

// The check needs ctx->pc at the return address, but a caller that carries on gets that address
// through *out and its own ctx->pc back. When 1 is returned, ctx->pc stays where the check left it
// and *out is not written.
int interp_resume_at(CpuContext* ctx, uint32_t ret, uint32_t* out) {
    const uint32_t prev = ctx->pc;
    ctx->pc = ret;
    if (interp_check_at_target(ctx, ret, 5)) return 1;
    ctx->pc = prev;
    *out = ret;
    return 0;
}

uint32_t g_interp_static_outcome = 0;

// Calls target and expects to come back at ret. The outcome is 11 when an unwind is under way, 12
// when ctx->pc names some other place to go on, and 13 when pc is still 0, the plain return. Just
// that last case proceeds to the interrupt check at ret.
int interp_call_static(CpuContext* ctx, uint32_t target, uint32_t ret, uint32_t* out) {
    ctx->pc = 0;
    const uint32_t origin = dispatch_origin_get();
    dispatch_origin_set(3);
    dispatch_enter_until(ctx, target, ret);
    dispatch_origin_set(origin);
    g_interp_static_outcome = g_dispatch.unwinding ? 11 : ctx->pc != 0 ? 12 : 13;
    if (g_interp_static_outcome != 13) return 1;
    return interp_resume_at(ctx, ret, out);
}

namespace {
// A compiled game call made from the fallback or from interpreted code: one
// crossing of the interpreted/compiled boundary (op: how it was reached; row:
// the target's row, verified just before).
[[gnu::always_inline]] inline int call_game(CpuContext* ctx, uint32_t target, const GameDispatchEntry* row,
                                            uint32_t source, uint32_t op) {
    // Depth and origin are restored on the way out, so calls that cross the boundary again from
    // inside the compiled function nest correctly.
    ++g_interp.mixed_depth;
    if (g_xprobe_active)
        interp_xprobe_record(source, op, 0, target, ctx->gpr[4], ctx->gpr[29], ctx->gpr[31], 0);
    if (g_lockstep_window_end) interp_lockstep_func_begin(target, ctx);
    const uint32_t origin = dispatch_origin_get();
    dispatch_origin_set(3);
    const int r = dispatch_game_call_verified(ctx, target, row);
    dispatch_origin_set(origin);
    if (g_lockstep_window_end) interp_lockstep_func_end(target, ctx, r);
    --g_interp.mixed_depth;
    return r;
}
}  // namespace

int interp_call_game_mixed(CpuContext* ctx, uint32_t target) { return interp_call_game_mixed_from(ctx, target, 0, kXpJ); }

// Returns 0 when target has no verified row, which leaves the caller to interpret it. A result of
// 1 does not prove that the function ran: it may also mean that an unwind was started.
int interp_call_game_mixed_from(CpuContext* ctx, uint32_t target, uint32_t source, uint32_t op) {
    if (target == 0x8001A954u) interp_hot_pc_count(interp_hot_pc_history(kHotReentryInterp8001A954));
    const GameDispatchEntry* row = dispatch_game_verified_row(target);
    if (!row) return 0;
    static const bool guard_on = EnvFlag{"PSX_MIXED_OWNER", EnvBool::OffIfZero}.get();
    // Interpreted and compiled code calling each other pile up host frames. Past the limit the
    // call is not made: target is left in ctx->pc and the unwind flag makes the frames above
    // return, so that guest execution can continue there on a shallower stack. An unwind already
    // in progress is not counted twice.
    if (guard_on && interp_host_stack_used() > interp_mixed_stack_limit_bytes()) {
        ctx->pc = target;
        if (!g_dispatch.unwinding) ++g_dispatch.unwind_starts;
        interp_set_unwinding(true);
        return 1;
    }
    return call_game(ctx, target, row, source, op);
}

// Tests whether an interrupt would be taken at this instant, without taking it. Hardware
// interrupts need status bit 0x400 and software ones a matching pair in 0x300, both with the
// enable bit 1 set. With a hardware interrupt pending, status 0x401 gives 1 and status 0x001 gives
// 0; status 0x101 with cause 0x100 gives 1 through the software path.
int irq_deliverable_now(CpuContext* ctx) {
    const uint32_t sr = ctx->cop0[12];
    const bool soft = (ctx->cop0[13] & sr & 0x300) != 0;
    if (irq_pending_bits() == 0 && !soft) return 0;
    if (irq_in_exception() || !(sr & 1)) return 0;
    if (sr & 0x400) return 1;
    return soft ? 1 : 0;
}

namespace {
// Decisions 1 to 13; *fp_stage tells the fingerprint log how the run ended:
// 0 before the overlay decision, 1 run natively, 2 interpreted.
int run_from(CpuContext* ctx, uint32_t pc, uint32_t stop, int* fp_stage) {
    const uint32_t p = pc & 0x1FFFFFFF;
    // 1. Exception-return sentinel.
    if (pc == kSentinel) {
        ++g_interp.sentinel_entries;
        ctx->pc = 0;
        if (irq_in_exception()) irq_leave_exception();
        ++g_interp.sentinel_outside_handler;
        return 1;
    }
    // 2. Compiled game function whose bytes still match.
    if (const GameDispatchEntry* row = dispatch_game_verified_row(pc)) {
        // A result of 0 falls through to the later steps, which may still find another way to run
        // the address.
        if (call_game(ctx, pc, row, pc, kXpDd)) return 1;
    }
    const bool in_game = dispatch_in_game_text(pc) != 0;
    // 4. The function trace freezes at the n-th entry of an armed address.
    if (g_fntrace_freeze_pc != 0 && p == g_fntrace_freeze_pc) interp_fntrace_freeze_hit();
    // 5. Native overlay code.
    *fp_stage = 1;
    // The stage is set before the attempt so that the fingerprint is labelled native if this call
    // takes the address, and interpreted otherwise.
    if (overlay_dispatch(ctx, pc)) return 1;
    *fp_stage = 2;
    // 6. Clean code outside the game text is never interpreted from here.
    bool dirty = mem_needs_interp(p) != 0;
    // Unmodified game text goes on even so: it may be an address inside a function, where no
    // compiled row begins.
    if (!dirty && !in_game) return 0;
    if (p < 0x10000 || p >= mem_overlay_floor() || dirty) ++g_interp.dynamic_entries;

    g_interp.abort_flag = 0;
    plugin_run_entry_hooks(ctx, pc);
    HotEntrySlot* slot = hot_slot(p);
    if (slot) ++slot->entries;
    overlay_note_entry(p);
    // Fresh means that this entry does not merely continue the previous run: a run handed off at
    // 0x80012340 and re-entered there is not fresh. The remembered pc is cleared afterwards so
    // that it excuses one entry at most.
    if (slot && pc != g_interp.last_handoff_pc) ++slot->fresh_entries;
    g_interp.last_handoff_pc = 0;

    uint32_t page = p >> 12;

    // 11. Entry poll: give pending interrupts a chance before interpreting.
    static const bool entry_poll = EnvFlag{"PSX_DIRTY_ENTRY_POLL", EnvBool::OffIfZero}.get();
    if (entry_poll) {
        // 0x401 is the hardware interrupt mask bit plus the global enable. With nothing
        // deliverable the poll still runs on every 64th counted entry; a pending interrupt skips
        // the counter.
        const bool pending = irq_pending_bits() != 0 && !irq_in_exception() && (ctx->cop0[12] & 0x401) == 0x401;
        if (pending || ((++g_interp.entry_poll_counter) & 63) == 0) {
            ctx->pc = pc;
            g_interp.last_check = g_interp.instructions;
            irq_check_at_pc(ctx, pc);
            if (ctx->pc == 0) ctx->pc = pc;
            // The check sent the guest elsewhere, so the run ends with no instruction executed;
            // the same address in another segment does not count as elsewhere.
            if (((ctx->pc ^ pc) & 0x1FFFFFFF) != 0) return hand_off(ctx, slot, 0);
        }
    }

    // 12. The interpreter loop.
    uint32_t cur = pc;
    // Instructions completed in this run. It decides below whether an abort can still be reported
    // as "not taken".
    uint64_t j = 0;
    for (uint32_t iter = 0; iter < kInterpInstructionGuard; ++iter) {
        const uint32_t word = interp_fetch_word(cur & 0x1FFFFFFF);
        uint32_t next = 0;
        g_interp.abort_flag = 0;
        // A nonzero result means control was transferred and the target is in ctx->pc; with 0 the
        // following address is in next.
        const int r = interp_step(ctx, cur, word, &next);
        if (g_interp.abort_flag) {
            // No instruction has completed yet, so the address can still be refused and left to
            // the caller. Later on that is impossible, as part of the block has already taken
            // effect.
            if (j == 0) return 0;
            ++g_interp.mid_block_aborts;
            g_interp.mid_block = MidBlockAbort{pc,
                                               ctx->gpr[31],
                                               ctx->gpr[29],
                                               j,
                                               g_interp.abort_pc,
                                               g_interp.abort_word,
                                               g_interp.abort_reason};
            if (slot) slot->instructions += j;
            // The guest cannot go on past an instruction nobody can run:
            // handing back "next pc 0" would end the run as if it had
            // completed, so it ends as a failure instead.
            char text[192];
            std::snprintf(text, sizeof text,
                          "interpreter abort: %s @ PC=0x%08X word=0x%08X (entered at 0x%08X, %llu instructions)",
                          g_interp.abort_reason ? g_interp.abort_reason : "?", g_interp.abort_pc,
                          g_interp.abort_word, pc, static_cast<unsigned long long>(j));
            cpu_fatal_report(text);
        }
        ++g_interp.instructions;
        ++j;
        // A separate load and store is sufficient with a single writing thread and spares an
        // atomic read-modify-write per instruction.
        if (dirty)
            g_dirty_instructions.store(g_dirty_instructions.load(std::memory_order_relaxed) + 1,
                                       std::memory_order_relaxed);

        // Writing status or cause can itself make a software interrupt due, for instance setting
        // cause bit 0x100 while status is 0x101. It is delivered at once instead of at the next
        // transfer.
        if (is_mtc0_sr_or_cause(word) && (ctx->cop0[13] & ctx->cop0[12] & 0x300) && (ctx->cop0[12] & 1)) {
            const uint32_t resume = r ? ctx->pc : next;
            const uint32_t saved = irq_interp_resume_pc();
            irq_set_interp_resume_pc(resume ? resume : cur + 4);
            ctx->pc = resume ? resume : cur + 4;
            // The pending load must reach its register before delivery, or the handler would see
            // and save the old value.
            interp_flush_load_delay(ctx);
            irq_check_deliver(ctx);
            irq_set_interp_resume_pc(saved);
        }

        if (r) {
            // Tested before anything else: during an unwind ctx->pc already holds the place to
            // continue and no further check may move it.
            if (g_dispatch.unwinding) return hand_off(ctx, slot, j);
            if (irq_rfe_seen) irq_return_to_check(ctx);
            const uint32_t t = ctx->pc;
            if (t != 0 && interp_check_at_target(ctx, t, 1)) return hand_off(ctx, slot, j);
            const uint32_t tp = t & 0x1FFFFFFF;
            // Leaves the interpreter when the run began in, or now enters, the first 64 KiB, when
            // there is no target, when the caller's stop address is reached, or when the target
            // does not need interpreting.
            if (p < 0x10000 || t == 0 || t == stop || tp < 0x10000 || !mem_needs_interp(tp))
                return hand_off(ctx, slot, j);
            // Modified memory may still have native overlay code for this address. If that code
            // declines with 0, the loop tries a compiled function next and then interprets on.
            if (overlay_is_native_entry(t) && overlay_dispatch(ctx, t)) {
                ++g_interp.overlay_handoffs;
                return hand_off(ctx, slot, j);
            }
            if (in_game && interp_call_game_mixed_from(ctx, t, cur, kXpJ)) {
                ++g_interp.overlay_handoffs;
                return hand_off(ctx, slot, j);
            }
            // The target passed mem_needs_interp above, so from here the run counts as dirty
            // whatever it was at entry.
            dirty = true;
            page = tp >> 12;
            cur = t;
            // Tested on transfers alone, so the poll happens when a transfer lands on a multiple
            // of 4096 instructions.
            if ((j & 0xFFF) == 0) dbg_poll();
            continue;
        }

        const uint32_t np = next & 0x1FFFFFFF;
        // Straight-line code can also run into a compiled game function; its bytes are verified
        // before the call is attempted.
        if (in_game && dispatch_game_verify_region(next) && interp_call_game_mixed_from(ctx, next, cur, kXpBr)) {
            ++g_interp.overlay_handoffs;
            return hand_off(ctx, slot, j);
        }
        // The result of the check is not needed: ctx->pc is either the stop address or wherever
        // the check led, and the run ends in both cases.
        if (stop != 0 && next == stop) {
            ctx->pc = next;
            interp_check_at_target(ctx, next, 2);
            return hand_off(ctx, slot, j);
        }
        // Saves a memory query per instruction: a dirty run that stays on its page is taken to
        // need interpreting still. Going from 0x80100FFC to 0x80101000 changes the page from 0x100
        // to 0x101 and asks again. A run that is not dirty asks after every sequential
        // instruction.
        if (!(dirty && (np >> 12) == page)) {
            if (!mem_needs_interp(np)) {
                ctx->pc = next;
                interp_check_at_target(ctx, next, 3);
                return hand_off(ctx, slot, j);
            }
            if ((np >> 12) != page) dirty = true;
        }
        page = np >> 12;
        cur = next;
    }

    // 13. Instruction guard: yield to interrupts and events; the dispatcher
    // re-enters here at ctx->pc.
    g_interp.abort_pc = cur;
    g_interp.abort_word = interp_fetch_word(cur & 0x1FFFFFFF);
    g_last_yield_reason = "instruction guard";
    ++g_interp.guard_yields;
    ctx->pc = cur;
    // Transfers reset last_check, so a loop that branches has been checked recently; this catches
    // a long stretch without one.
    if (g_interp.instructions - g_interp.last_check >= 0x1000) {
        g_interp.last_check = g_interp.instructions;
        check_with(ctx, 4, cur);
        if (ctx->pc == 0) ctx->pc = cur;
    }
    return hand_off(ctx, slot, j);
}
}  // namespace

int interp_run_from(CpuContext* ctx, uint32_t pc, uint32_t stop) {
    // 4. Dynamic native entries leave a fingerprint of the registers before
    // and after, native or interpreted, for comparing the two offline.
    const uint32_t p = pc & 0x1FFFFFFF;
    OverlayRegSnapshot in;
    // Decided before the run, because the run itself may alter the memory state tested here and
    // the register snapshot has to exist beforehand.
    const bool fp = overlay_fp_log_enabled() && (p < 0x10000 || p >= mem_overlay_floor() || mem_needs_interp(p)) &&
                    overlay_is_native_entry(p);
    if (fp) overlay_copy_regs(&in, ctx);
    int stage = 0;
    const int r = run_from(ctx, pc, stop, &stage);
    // Stage 0 means the run ended before the overlay decision, as with the sentinel or a compiled
    // game function, and leaves no record.
    if (fp && r == 1 && stage != 0) overlay_fp_log_record(pc, &in, ctx, stage == 1 ? 1 : 0);
    return r;
}

namespace {

// Entries whose dispatches the hot-pc history counts.
constexpr uint32_t kHotDispatchA = 0x8001A954u, kHotDispatchB = 0x80046264u;

// Whether the fallback's steps before its game call leave everything as it
// is for pc: no recursion guard to trip, no game entry to notice, no hot
// entry to count, no fingerprint to log and not the exception-return
// sentinel.
bool leading_steps_idle(uint32_t pc) {
    // The depth test mirrors the guard in dispatch_fallback: with the default limit of 256, depth
    // 256 passes and 257 does not. A new step placed ahead of the game call there needs its
    // condition here as well.
    return static_cast<uint32_t>(dispatch_depth()) <= interp_recursion_limit() && !dispatch_game_entry_pending() &&
           pc != kHotDispatchA && pc != kHotDispatchB && pc != kSentinel && !overlay_fp_log_enabled();
}

// The fallback's bookkeeping after a run that went on somewhere.
inline void after_run(CpuContext* ctx, uint32_t pc) {
    if (ctx->pc == 0) {
        ++g_interp.zero_next_pc_returns;
        if (!g_interp.first_zero_next_pc.seen)
            g_interp.first_zero_next_pc = {1, pc, ctx->gpr[31], static_cast<uint32_t>(irq_in_exception()),
                                           irq_interp_resume_pc()};
    }
    // The longest gap is noted before a forced check resets the distance. Code that ran 4096
    // instructions or more without a check gets one now, so that interrupts cannot be held off
    // indefinitely.
    const uint64_t d = g_interp.instructions - g_interp.last_check;
    if (d > g_interp.longest_gap) g_interp.longest_gap = d;
    if (d >= 4096) {
        ++g_interp.forced_checks;
        g_interp.last_check = g_interp.instructions;
        const uint32_t before = ctx->pc;
        check_with(ctx, 6, ctx->pc);
        // A check that leaves pc at 0 would lose the place to continue, so it is restored; a pc
        // that was 0 beforehand stays 0.
        if (ctx->pc == 0 && before != 0) {
            ctx->pc = before;
            ++g_interp.restored_resumes;
        }
    }
}

// Runs `run` as the fallback: the dispatcher's unwinding flag taken over,
// the interpreter marked active and the dispatch origin the fallback's,
// both put back after.
template <class Run>
inline int as_fallback(Run run) {
    // The dispatcher clears its flag when it takes control back.
    g_interp.unwinding = g_dispatch.unwinding ? 1u : 0u;
    // The old values are saved rather than assumed, since fallbacks nest: interpreted code calls
    // compiled code, which can dispatch back into the fallback.
    const uint32_t active = g_interp.active;
    const uint32_t origin = dispatch_origin_get();
    g_interp.active = 1;
    dispatch_origin_set(1);
    const int r = run();
    g_interp.active = active;
    dispatch_origin_set(origin);
    return r;
}

}  // namespace

int dispatch_fallback(CpuContext* ctx, uint32_t pc, uint32_t stop) {
    // Trips once per process. The address is stored atomically because interp_recursion_func reads
    // it the same way.
    if (static_cast<uint32_t>(dispatch_depth()) > interp_recursion_limit() && !g_guard_tripped) {
        static const char kTripped[] =
            "dispatch recursion guard tripped \xE2\x80\x94 runaway self-call (see dispatch_depth + dirty_block "
            "cycle for the recursing PC)";
        // Before the guard is marked: a load undone leaves it armed.
        cpu_load_trial_end(kTripped);
        g_guard_tripped = true;
        __atomic_store_n(&g_guard_func, pc, __ATOMIC_RELAXED);
        crash_fatal_halt(kTripped);
    }
    // Has to precede the run: reaching the game clears the text-dirty state and invalidates
    // dispatch outcomes, both of which bear on how the address is then run.
    dispatch_check_game_entry(ctx, pc);
    if (pc == kHotDispatchA)
        interp_hot_pc_count(interp_hot_pc_history(kHotDispatch8001A954));
    else if (pc == kHotDispatchB)
        interp_hot_pc_count(interp_hot_pc_history(kHotDispatch80046264));
    const int r = as_fallback([&] { return interp_run_from(ctx, pc, stop); });
    if (r == 1) after_run(ctx, pc);
    return r;
}

// Short path for a caller that already holds the verified row. It returns 0 before touching any
// state when a leading step has work, and the caller must then take dispatch_fallback instead.
int dispatch_fallback_game(CpuContext* ctx, uint32_t pc, const GameDispatchEntry* row) {
    if (!leading_steps_idle(pc)) return 0;
    as_fallback([&] { return call_game(ctx, pc, row, pc, kXpDd); });
    after_run(ctx, pc);
    return 1;
}

// ---- Timed loads (the body is in core/timed_load.h) ----

// Memory-op recording and replay, which must see every read through the bus,
// null this while they are armed (core/interp_probe.cpp).
const uint8_t* psx_timed_load_ram = nullptr;
uint8_t psx_timed_load_bytes = 0;

uint32_t mem_load32_timed(CpuContext* ctx, uint32_t address, uint32_t target, uint32_t mask) {
    return timed_load32(ctx, address, target, mask);
}

uint32_t mem_load16_timed(CpuContext* ctx, uint32_t address, uint32_t target, uint32_t mask) {
    return timed_load16(ctx, address, target, mask);
}

// ---- Precise slices ----

uint8_t psx_precise_slice_armed = 0;

int cpu_precise_slice_gate(CpuContext* context, uint32_t pc, uint32_t count, uint32_t flags) {
    return psx_precise_slice_gate(context, pc, count, flags);
}

void interp_init_precise_slice() {
    psx_precise_slice_armed = g_precise_slice_env.get() ? 1 : 0;
    // Quiet block ends granted before would skip the slice gates.
    if (psx_precise_slice_armed) irq_quiet_revoke();
}

namespace {

// Tells whether a precise slice may hand back at pc. It may outside game text, in modified memory,
// or where a compiled function verifies; it may not in the middle of an unmodified compiled
// function, which has no entry there.
bool needs_stop(uint32_t pc) {
    const uint32_t p = pc & 0x1FFFFFFF;
    return !dispatch_in_game_text(pc) || mem_needs_interp(p) || dispatch_game_verify(pc);
}

}  // namespace

// Steps from ctx->pc, testing for a deliverable interrupt around every instruction, and ends at an
// address where the dispatcher can take over. The count n sets no limit. stop_reason is 1 for such
// an address, 2 for an interpreter abort, 3 for an unwind and 4 for the iteration cap.
void interp_precise_run(CpuContext* ctx, uint32_t n, uint32_t /*reason*/) {
    const uint32_t origin = dispatch_origin_get();
    const uint32_t active = g_interp.active;
    const uint32_t precise = g_interp.precise_run_active;
    dispatch_origin_set(1);
    g_interp.precise_run_active = 1;
    g_interp.active = 1;
    (void)n;

    PreciseSliceRecord& rec = g_precise_slice;
    uint32_t pc = ctx->pc;
    rec.start_pc = pc;
    rec.start_word = interp_fetch_word(pc & 0x1FFFFFFF);
    rec.stop_reason = 0;
    rec.steps = 0;
    rec.delivered = 0;

    // Records the interrupt registers first, since delivery may change them. Setting `delivered`
    // limits a slice to one delivery.
    auto deliver = [&](uint32_t at) {
        rec.istat_mask = irq_pending_bits();
        rec.istat = irq_get_stat();
        rec.imask = irq_get_mask();
        rec.sr = ctx->cop0[12];
        ctx->pc = at;
        g_interp.last_check = g_interp.instructions;
        check_with(ctx, 7, at);
        if (ctx->pc == 0) {
            ctx->pc = at;
            ++g_interp.restored_resumes;
        }
        ++rec.deliveries;
        rec.delivered = 1;
        return ctx->pc;
    };

    for (uint32_t i = 0;; ++i) {
        bool transfer = false;
        bool end_test = false;
        // An interrupt already due is taken before the first instruction, and the address it leads
        // to may end the slice with no step executed.
        if (!rec.delivered && irq_deliverable_now(ctx)) {
            pc = deliver(pc);
            end_test = true;
        } else {
            uint32_t next = 0;
            g_interp.abort_flag = 0;
            const int r = interp_step(ctx, pc, interp_fetch_word(pc & 0x1FFFFFFF), &next);
            if (g_interp.abort_flag) {
                rec.stop_reason = 2;
                pc = r ? ctx->pc : next;
                break;
            }
            ++g_interp.instructions;
            ++rec.steps;
            transfer = r != 0;
            pc = transfer ? ctx->pc : next;
            // The step may have made an interrupt due, by passing time or by writing a register;
            // it is taken here, before the next instruction.
            if (!rec.delivered && irq_deliverable_now(ctx)) pc = deliver(pc);
            ctx->pc = pc;
            if (g_dispatch.unwinding) {
                rec.stop_reason = 3;
                break;
            }
            // Before a delivery just transfers can end the slice, so straight-line code is stepped
            // through; after it any address may.
            end_test = transfer || rec.delivered;
        }
        if (end_test && needs_stop(pc)) {
            rec.stop_reason = 1;
            break;
        }
        if (i + 1 >= 200000) {
            if (!rec.stop_reason) rec.stop_reason = 4;
            break;
        }
    }
    // Compiled code knows nothing of a pending load, so the write is completed before control goes
    // back.
    interp_flush_load_delay(ctx);
    ctx->pc = pc;
    const uint32_t p = pc & 0x1FFFFFFF;
    rec.end_pc = pc;
    rec.end_in_game = dispatch_in_game_text(pc) ? 1 : 0;
    rec.end_needs_interp = mem_needs_interp(p) ? 1 : 0;
    rec.end_dispatchable = rec.end_in_game && !rec.end_needs_interp && dispatch_game_verify(pc);
    dispatch_origin_set(origin);
    g_interp.precise_run_active = precise;
    g_interp.active = active;
}

// Returns 1 when the slice ran in place of the block, with ctx->pc telling where to go on, and 0
// when the caller should run the block itself. Slices do not nest and are not started inside an
// exception.
int interp_precise_slice_check(CpuContext* ctx, uint32_t block_pc, uint32_t n, int force) {
    if (!psx_precise_slice_armed || g_interp.precise_run_active || irq_in_exception()) return 0;
    static const bool always = EnvFlag{"PSX_PRECISE_ALWAYS", EnvBool::OnIfOne}.get();
    static const uint32_t margin = static_cast<uint32_t>(EnvInt{"PSX_PRECISE_MARGIN", 0, 0, 0x7FFFFFFF}.get());
    const uint32_t e = irq_cycles_to_next_event();
    // Saturates when the sum wraps: n = 0xFFFFFFF0 with a margin of 0x20 would give 0x10 and hide
    // a near event.
    const uint32_t t = n + margin < n ? 0xFFFFFFFFu : n + margin;
    const int d = irq_deliverable_now(ctx);
    uint32_t reason;
    // An event due within the block calls for a slice: with n = 40 and no margin, an event 30
    // cycles away triggers it and one 41 away does not.
    if (always || d || e <= t) {
        reason = 1;
    } else if (force) {
        reason = 0;
    } else {
        return 0;
    }
    ++g_precise_slice.fired;
    g_precise_slice.last_deliverable = static_cast<uint32_t>(d);
    ctx->pc = block_pc;
    interp_precise_run(ctx, n, reason);
    return 1;
}

// Lockstep verification of the interpreter is not built: an interrupt taken
// during an interpreted run has nothing to note.
