// Interrupt controller, frame boundary and exception delivery. See irq.h.
#include "core/irq.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/clock.h"
#include "core/dispatch.h"
#include "core/fallback.h"
#include "core/idle.h"
#include "core/kernel.h"
#include "core/memory.h"
#include "core/timers.h"
#include "debug/services/dbg_devtrace.h"
#include "debug/services/dbg_guest_trace.h"
#include "host/services/diag_events.h"
#include "mods/services/plugin_hooks.h"
#include "overlay/services/overlay_shadow.h"
#include "platform/fiber.h"
#include "savestate/services/safepoint_hooks.h"

#include "debug/services/dbg.h"
#include "overlay/services/overlay_hooks.h"
#include "platform/env.h"

namespace {

constexpr uint32_t kSentinel = 0x80000048u;
constexpr uint32_t kSafePointServicePeriod = 16384;
constexpr uint32_t kSioSafePointPeriod = 256;
constexpr uint32_t kSampleCycles = 768;

// I_STAT and I_MASK live with the I/O registers of the memory bus.
inline uint32_t& i_stat() { return g_mem.i_stat; }
inline uint32_t& i_mask() { return g_mem.i_mask; }

struct InterruptState {
    uint32_t* cause = nullptr;
    uint32_t vblank_accum = 0;
    uint32_t cycles_per_frame = 564480;
    void (*vblank_hook)() = nullptr;
    uint64_t sio_trace = 0;
    uint64_t sio_change_cycle = 0;
    int in_exception = 0;
    uint32_t nested = 0;
    int return_kind = 0;  // 0 none, 1 rfe, 2 thread switch, 3 sentinel
    uint32_t delivery_epc = 0;
    std::jmp_buf* exc_jmp = nullptr;
    uint64_t exception_entries = 0;
    uint64_t holdoff = 0;
    uint32_t check_pc = 0;
    uint32_t interp_resume_pc = 0;
    int safe_point_kind = 0;
    uint32_t last_check_pc = 0;
    uint64_t last_check_cycle = ~0ull;
    uint32_t check_nesting = 0;
    uint64_t safe_points = 0;
    uint32_t checks_since_vblank = 0;
    uint64_t masked_idle = 0;
    uint32_t gate_state = 0;
    uint32_t last_seen_stat = 0;
    uint64_t vblanks = 0;
    uint64_t unwinds_cleared = 0;  // deliveries that found the dispatcher unwinding
    PlatformFiber* owner_fiber = nullptr;  // fiber on which the running delivery was made
    int fiber_unwind_status = 0;           // jump waiting for the owner fiber
    int deferred_pending = 0;
    uint32_t deferred_from = 0, deferred_to = 0;
    IrqCheckCounters counters{};
    uint64_t gate_outcomes[6] = {};
};

InterruptState g;
IrqDeviceHooks g_dev{};

// The quiet block ends handed to generated code at the last grant; those it
// has spent since are checks that only counted themselves.
uint32_t g_quiet_granted = 0;

IrqCtxEntry g_ring[kIrqCtxRingSize];
uint64_t g_ring_total = 0;


uint64_t now() { return cpu_cycles_now(); }

bool pending() { return (i_stat() & i_mask()) != 0; }

// Nothing for a check to take: no line pending and no software interrupt
// raised and enabled (CAUSE & SR bits 8-9).
bool nothing_to_deliver(const CpuContext* ctx) {
    return !pending() && (ctx->cop0[PSX_COP0_CAUSE] & ctx->cop0[PSX_COP0_SR] & 0x300u) == 0;
}

bool aligned(uint32_t pc) { return (pc & 3) == 0; }
bool in_ram(uint32_t pc) { return (pc & 0x1FFFFFFF) < 0x200000; }
bool in_rom(uint32_t pc) {
    uint32_t p = pc & 0x1FFFFFFF;
    return p >= 0x1FC00000 && p <= 0x1FC7FFFF;
}
bool resumable(uint32_t pc) { return pc != 0 && pc != kSentinel; }
bool same_addr(uint32_t a, uint32_t b) { return (a & 0x1FFFFFFF) == (b & 0x1FFFFFFF); }

uint32_t guest_word(CpuContext* ctx, uint32_t addr) { return ctx->read32 ? ctx->read32(addr) : 0; }

uint32_t current_tcb(CpuContext* ctx) { return kernel_read_current_tcb(ctx); }

uint32_t link_depth() {
    int d = dispatch_depth();
    return d > 0 ? static_cast<uint32_t>(d) : 0;
}
void link_set_depth(uint32_t d) { dispatch_set_depth(d); }

bool sample_events_possible() {
    // Off only for exactly "0".
    static const bool on = [] {
        const char* v = env_raw("PSX_SPU_SAMPLE_EVENTS");
        return !(v && std::strcmp(v, "0") == 0);
    }();
    return on && g.vblank_hook;
}

bool spu_irq_enabled() { return g_dev.spu_control && (g_dev.spu_control() & 0x40); }

int restore_mode() {
    // -1..3; unset, empty, not a number or out of range: -1.
    static const int mode = [] {
        const char* v = env_raw("PSX_SAME_THREAD_RESTORE");
        if (!v || !*v) return -1;
        char* end = nullptr;
        const long x = std::strtol(v, &end, 10);
        return end != v && x >= -1 && x <= 3 ? static_cast<int>(x) : -1;
    }();
    if (mode < 0) return selfcheck_active() ? 3 : 1;
    return mode;
}

bool latch_clear() {
    // Nonzero (the default): the interpreter resume pc is cleared for a handler run.
    static const bool on = EnvInt{"PSX_EXC_CLEAR_RESUME_LATCH", 1, INT32_MIN, INT32_MAX}.get() != 0;
    return on;
}

bool defer_switch_allowed() {
    // A handler's thread switch may wait for a safe point.
    static const bool on = EnvFlag{"PSX_DEFER_SWITCH", EnvBool::OffIfZero}.get();
    return on;
}

bool hle_scheduler_on() { return kernel_hle_scheduler_on() != 0; }

void set_current_tcb(CpuContext* ctx, uint32_t tcb) { kernel_write_current_tcb(ctx, tcb); }

void set_precise(int on) { interp_set_precise_active(on); }

[[noreturn]] void thread_switch_now(uint32_t to_tcb) {
    g.check_pc = 0;
    set_precise(0);
    cpu_run_thread_switch(0, to_tcb);
}

// A switch that a handler made and that waits for a full safe point outside
// any handler. Returns false when the check must end at once.
bool run_deferred_switch(CpuContext* ctx) {
    if (!g.deferred_pending || g.in_exception || !hle_scheduler_on()) return true;
    uint32_t from = g.deferred_from, to = g.deferred_to;
    if (!from || !to || current_tcb(ctx) != from) {
        g.deferred_pending = 0;
        return true;
    }
    uint32_t pc = g.last_check_pc;
    if (g.safe_point_kind != 0 || !pc || !aligned(pc) || !resumable(pc)) return true;
    if (overlay_shadow_abort_flag()) return false;
    g.deferred_pending = 0;
    save_context_to_tcb(ctx, from, pc);
    set_current_tcb(ctx, to);
    thread_switch_now(to);
}

void run_safe_point_services(CpuContext* ctx, uint32_t pc, bool with_poll) {
    savestate_service(ctx, pc);
    selfcheck_bb_edge(ctx, pc);
    rewind_service(ctx, pc);
    if (with_poll) dbg_poll();
}

void gate_refuse(uint32_t state, uint32_t reason) {
    if (g.gate_state != state) diag_event_push(2, reason);
    g.gate_state = state;
}

void end_check() {
    if (g.check_nesting) --g.check_nesting;
}

// The counters as if every quiet block end spent inline had been checked
// here (each was a masked idle check).
void settle_quiet() {
    const uint32_t spent = g_quiet_granted - psx_quiet_block_ends;
    g.counters.checks += spent;
    g.counters.idle_checks += spent;
    g.masked_idle += spent;
    g_quiet_granted = psx_quiet_block_ends;
}

void revoke_quiet() {
    settle_quiet();
    psx_quiet_block_ends = g_quiet_granted = 0;
    psx_quiet_limit = 0;
}

// After a quiet check (nothing pending or soft-raised): the batch's limit
// (the open batch's, or the one measured ahead for the next) while grants
// are left, else 0; the limit is 0 while charges do not batch.
void arm_quiet_limit() { psx_quiet_limit = psx_quiet_block_ends != 0 ? cpu_batch_room_limit() : 0; }

// After a quiet check: the checks that stay quiet from here while nothing
// that decides it changes, up to the next one that owes the safe-point
// services. A line or software interrupt raised later ends them through the
// quiet limit; the batch's room is for the block end to look at. None while
// the precise-slice switch is on: a quiet block end leads generated code
// past the slice gate of its target.
void grant_quiet() {
    if (g.in_exception || g.deferred_pending || g.check_nesting || g_interp.replay || !cpu_idle_skip_off() ||
        psx_precise_slice_armed) {
        psx_quiet_block_ends = g_quiet_granted = 0;
        return;
    }
    const uint32_t left = kSafePointServicePeriod - static_cast<uint32_t>(g.masked_idle % kSafePointServicePeriod);
    psx_quiet_block_ends = g_quiet_granted = left - 1;
}

// One of the quiet checks granted ahead, when one is left and there is
// nothing to deliver: it only counts itself.
inline bool quiet_check(bool nothing) {
    if (psx_quiet_block_ends == 0 || !nothing) return false;
    --psx_quiet_block_ends;
    arm_quiet_limit();
    return true;
}

struct SavedRegs {
    uint32_t gpr[32];
    uint32_t hi, lo;
};

IrqCtxEntry& new_ring_entry(CpuContext* ctx, uint32_t resume) {
    IrqCtxEntry& e = g_ring[g_ring_total % kIrqCtxRingSize];
    std::memset(&e, 0, sizeof e);
    e.seq = g_ring_total++;
    e.cycle = now();
    e.frame = static_cast<uint32_t>(g.vblanks);
    e.i_stat = i_stat();
    e.i_mask = i_mask();
    e.sr = ctx->cop0[PSX_COP0_SR];
    e.watch_word = guest_word(ctx, 0x80079D44u);
    e.dma3_busy = g_dev.dma3_busy ? static_cast<uint8_t>(g_dev.dma3_busy() != 0) : 0;
    e.has_vblank = (i_stat() & i_mask() & 1) ? 1 : 0;
    e.dma_depth = g_dev.dma_depth ? g_dev.dma_depth() : 0;
    e.epc_candidate = resume;
    e.sp = ctx->gpr[29];
    e.safe_point_kind = static_cast<uint32_t>(g.safe_point_kind);
    return e;
}

// Runs the handler from handler_addr until its run ends: by returning
// normally, or by a jump with status 1 (ended) or 2 (restart the handler run
// at the context's pc). Kept apart so that only its few volatile locals live
// across the jumps. Returns the number of restarts.
__attribute__((noinline)) uint32_t run_handler(CpuContext* ctx, uint32_t handler_addr) {
    std::jmp_buf buf;
    CpuContext* volatile c = ctx;
    volatile uint32_t handler = handler_addr;
    volatile uint32_t restarts = 0;
    g.exc_jmp = &buf;
    for (;;) {
        switch (setjmp(buf)) {
        case 0:
            dispatch_enter(c, handler);
            return restarts;
        case 1:
            link_set_depth(0);
            return restarts;
        default:
            link_set_depth(0);
            restarts = restarts + 1;
            handler = c->pc;
            break;
        }
    }
}

// Step 9 of the check: runs the guest's exception handler nested on the
// host stack. Returns when the handler's run has ended.
void deliver(CpuContext* ctx, uint32_t resume) {
    diag_event_push_aux(1, 0, resume);
    g.gate_state = 0x100;
    ++g.counters.deliveries;
    if (i_stat() & i_mask() & 1) ++g.counters.deliveries_vblank;
    if (i_stat() & i_mask() & 4) ++g.counters.deliveries_cdrom;
    IrqCtxEntry& entry = new_ring_entry(ctx, resume);
    interp_lockstep_note_irq();

    // Enter the exception: code 0 (interrupt), push the interrupt-enable stack.
    const int was_in_exception = g.in_exception;
    const uint32_t stat_at_delivery = i_stat();
    const uint32_t sr_before = ctx->cop0[PSX_COP0_SR];
    ++g.nested;
    ctx->cop0[PSX_COP0_CAUSE] &= 0xFFFFFF83u;
    g.in_exception = 1;
    irq_update_cause();
    uint32_t sr = ctx->cop0[PSX_COP0_SR];
    ctx->cop0[PSX_COP0_SR] = ((sr & 0xF) << 2) | (sr & 0xFFFFFFC0u);
    irq_rfe_seen = 0;

    // EPC: where the interrupted code goes on.
    uint32_t epc = resume;
    if (epc == 0 && cpu_restart_pending()) {
        uint32_t pc = ctx->pc;
        if (pc && aligned(pc) && (in_ram(pc) || in_rom(pc))) epc = pc;
    }
    if (epc && aligned(epc) && (in_ram(epc) || (in_rom(epc) && resumable(epc)))) {
        g.return_kind = 0;
    } else {
        // Nowhere to resume: the handler's return lands on the sentinel.
        if (ctx->write32) ctx->write32(kSentinel, 0);
        epc = kSentinel;
        g.return_kind = 3;
    }
    ctx->cop0[14] = epc;
    g.delivery_epc = epc;
    entry.epc_used = epc;

    SavedRegs saved;
    std::memcpy(saved.gpr, ctx->gpr, sizeof saved.gpr);
    saved.hi = ctx->hi;
    saved.lo = ctx->lo;
    const uint32_t tcb_at_delivery = current_tcb(ctx);
    entry.tcb_at_delivery = tcb_at_delivery;
    entry.v0_saved = saved.gpr[2];
    entry.v1_saved = saved.gpr[3];
    entry.ra_saved = saved.gpr[31];

    // Handler address: the boot ROM's vector under BEV, else the RAM vector's
    // lui/addiu pair decoded (no validation of the words).
    uint32_t handler_addr;
    if (sr_before & (1u << 22)) {
        handler_addr = 0xBFC00180u;
    } else {
        uint32_t w1 = guest_word(ctx, 0x80000080u);
        uint32_t w2 = guest_word(ctx, 0x80000084u);
        handler_addr = ((w1 & 0xFFFF) << 16) + static_cast<uint32_t>(static_cast<int16_t>(w2 & 0xFFFF));
        uint32_t rt = (w2 >> 16) & 31;
        if (rt) ctx->gpr[rt] = handler_addr;
    }

    // Save what the handler run must not inherit.
    if (dispatch_take_unwinding()) ++g.unwinds_cleared;
    const int saved_precise = interp_precise_active();
    interp_set_precise_active(0);
    const bool clear_latch = latch_clear();
    const uint32_t saved_resume = g.interp_resume_pc;
    if (clear_latch) g.interp_resume_pc = 0;
    const uint32_t saved_origin = dispatch_origin_get();
    dispatch_origin_set(3);
    const uint32_t saved_depth = link_depth();
    link_set_depth(0);
    std::jmp_buf* const saved_jmp = g.exc_jmp;
    PlatformFiber* const saved_owner = g.owner_fiber;
    const int saved_fiber_status = g.fiber_unwind_status;
    g.owner_fiber = platform_fiber_current();
    g.fiber_unwind_status = 0;
    ++g.exception_entries;

    // The handler run; its end arrives in run_handler by a jump.
    const uint32_t restarts = run_handler(ctx, handler_addr);

    // Restore the saved state. A nested delivery in between gave its own EPC.
    g.exc_jmp = saved_jmp;
    g.owner_fiber = saved_owner;
    g.fiber_unwind_status = saved_fiber_status;
    g.delivery_epc = epc;
    interp_set_precise_active(saved_precise);
    if (clear_latch) g.interp_resume_pc = saved_resume;
    dispatch_origin_set(saved_origin);
    link_set_depth(saved_depth);

    // Register restore decision.
    const uint32_t tcb_now = current_tcb(ctx);
    const int kind = g.return_kind;
    const int mode = restore_mode();
    const bool same_tcb = tcb_at_delivery != 0 && tcb_at_delivery == tcb_now;
    const bool returned = kind == 1 || kind == 2;
    bool restore = false;
    switch (mode) {
    case 1: restore = kind != 3 && g.delivery_epc && same_addr(ctx->pc, g.delivery_epc); break;
    case 2:
        restore = kind != 3 && g.delivery_epc && same_addr(ctx->pc, g.delivery_epc) && same_tcb;
        break;
    case 3: restore = returned && same_tcb; break;
    default: break;
    }
    if (g.delivery_epc == kSentinel && returned && same_tcb) {
        restore = true;
        ctx->pc = cpu_restart_pending() ? (g.check_pc ? g.check_pc : g.last_check_pc) : 0;
    }
    entry.restore_reason = static_cast<uint8_t>(mode);
    if (restore || kind == 3) {
        std::memcpy(ctx->gpr, saved.gpr, sizeof saved.gpr);
        ctx->hi = saved.hi;
        ctx->lo = saved.lo;
        entry.restored = 1;
    }
    entry.exit_pc = ctx->pc;
    entry.return_kind = static_cast<uint32_t>(kind);
    entry.restarts = restarts;
    entry.v0_exit = ctx->gpr[2];
    entry.v1_exit = ctx->gpr[3];
    entry.ra_exit = ctx->gpr[31];
    entry.tcb_at_exit = tcb_now;

    // Leave the exception.
    irq_rfe_seen = 0;
    g.return_kind = 0;
    sr = ctx->cop0[PSX_COP0_SR];
    if (!(sr & 1)) ctx->cop0[PSX_COP0_SR] = ((sr >> 2) & 0xF) | (sr & 0xFFFFFFC0u);
    g.in_exception = was_in_exception;
    if (g.nested) --g.nested;

    // Hold-off: requests the handler left standing wait longer than new ones;
    // an acknowledged or pending controller line needs none.
    const uint32_t p = i_stat() & i_mask();
    if (p && i_stat() == stat_at_delivery)
        g.holdoff = now() + 8192;
    else if ((((~i_stat()) & stat_at_delivery) | p) & 0x80)
        g.holdoff = 0;
    else
        g.holdoff = now() + 128;
    end_check();

    // A thread switch the handler made (outermost delivery, high-level
    // scheduler): taken now, or deferred to a safe point when the
    // interrupted code can resume here first.
    if (was_in_exception || !hle_scheduler_on()) return;
    if (!tcb_at_delivery || !tcb_now || tcb_at_delivery == tcb_now) return;
    if (guest_word(ctx, tcb_now) != 0x4000) return;
    if (overlay_shadow_abort_flag()) return;
    const bool immediate = !defer_switch_allowed() || (epc & 0x1FFFFFFF) < 0x10000 ||
                           (link_depth() == 0 && overlay_native_call_depth == 0) || epc == 0 ||
                           !aligned(epc) || epc == kSentinel || !resumable(epc);
    if (immediate) thread_switch_now(tcb_now);
    std::memcpy(ctx->gpr, saved.gpr, sizeof saved.gpr);
    ctx->hi = saved.hi;
    ctx->lo = saved.lo;
    ctx->cop0[PSX_COP0_SR] = sr_before;
    ctx->pc = epc;
    set_current_tcb(ctx, tcb_at_delivery);
    g.deferred_pending = 1;
    g.deferred_from = tcb_at_delivery;
    g.deferred_to = tcb_now;
    g.check_pc = 0;
}

}  // namespace

uint32_t psx_quiet_block_ends = 0;
uint32_t psx_quiet_limit = 0;
int irq_rfe_seen = 0;

// ---- registrations -----------------------------------------------------

void irq_set_device_hooks(const IrqDeviceHooks* hooks) { g_dev = hooks ? *hooks : IrqDeviceHooks{}; }
void irq_set_vblank_hook(void (*fn)()) { g.vblank_hook = fn; }

// ---- raising and querying ----------------------------------------------

void irq_raise(uint32_t n, uint32_t tag) {
    i_stat() |= 1u << (n & 31);
    irq_update_cause();
    dbg_devtrace_record(n, tag);
}

void irq_update_cause() {
    // I_STAT or I_MASK changed: a line may be pending now.
    psx_quiet_limit = 0;
    if (!g.cause) return;
    if (i_stat() & i_mask() & 0x7FF)
        *g.cause |= 0x400;
    else
        *g.cause &= ~0x400u;
}

void irq_set_cause_pointer(uint32_t* cause) {
    g.cause = cause;
    irq_update_cause();
}

uint32_t irq_get_stat() { return i_stat(); }
uint32_t irq_pending_bits() { return i_stat() & i_mask(); }
uint32_t irq_get_mask() { return i_mask(); }
void irq_set_stat(uint32_t value) {
    i_stat() = value;
    psx_quiet_limit = 0;
}
void irq_set_mask(uint32_t value) {
    i_mask() = value;
    psx_quiet_limit = 0;
}

uint32_t irq_cycles_to_next_event() {
    uint32_t d = 0xFFFFFFFFu;
    if (i_mask() & 1) d = irq_vblank_cycles_to_next();
    uint32_t t = timer_cycles_to_irq(i_mask());
    if (t < d) d = t;
    uint32_t other = cpu_devices_cycles_to_irq(i_mask());
    return other < d ? other : d;
}

// ---- frame boundary ----------------------------------------------------

void irq_vblank_advance(uint32_t cycles) {
    g.vblank_accum += cycles;
    irq_vblank_step();
}

uint32_t irq_vblank_cycles_to_next() {
    return g.vblank_accum >= g.cycles_per_frame ? 0 : g.cycles_per_frame - g.vblank_accum;
}

uint32_t irq_vblank_accum() { return g.vblank_accum; }
void irq_set_vblank_accum(uint32_t value) { g.vblank_accum = value; }
void irq_set_cycles_per_frame(uint32_t cycles) { g.cycles_per_frame = cycles ? cycles : 1; }
uint64_t irq_vblank_count() { return g.vblanks; }

void irq_vblank_step() {
    // Runs at every device step: the clock is read only when something uses
    // it (nothing before that point moves it).
    if (g_dev.sio_trace_count) {
        uint64_t c = g_dev.sio_trace_count();
        if (c != g.sio_trace) {
            g.sio_trace = c;
            g.sio_change_cycle = now();
        }
    }
    if (g.vblank_accum < g.cycles_per_frame) return;
    if (g.in_exception) {
        // The boundary waits for the handler; one that never returns holds
        // it back for good, and a load on trial looks at that.
        cpu_load_trial_poll();
        return;
    }
    const uint64_t t = now();
    // The frame's work (pads, cards, the host's frame step) reaches into the
    // devices: their distances are asked for afresh.
    cpu_devices_touched();
    while (g.vblank_accum >= g.cycles_per_frame) {
        // A memory-card transfer in flight holds the boundary back, for at
        // most ten frames after the port last showed activity.
        if (g_dev.sio_card_busy && g_dev.sio_card_busy() &&
            t - g.sio_change_cycle < 10ull * g.cycles_per_frame)
            break;
        g.vblank_accum -= g.cycles_per_frame;
        g.checks_since_vblank = 0;
        diag_event_push_aux(10, 16, static_cast<uint32_t>(t));
        diag_event_push_aux(9, 16, static_cast<uint32_t>(t + g.cycles_per_frame));
        i_stat() |= 1;
        irq_update_cause();
        dbg_devtrace_record(0, 0);
        ++g.vblanks;
        diag_event_push(3, 0);
        // The frame, in order: GPU, plug-ins, pads and cards, interrupt 0,
        // the host's frame step; then the audio pump.
        if (g_dev.gpu_vblank) g_dev.gpu_vblank();
        plugin_run_frame_hooks();
        if (g_dev.sio_vblank) g_dev.sio_vblank();
        irq_raise(0, 0);
        if (g_dev.host_frame) g_dev.host_frame();
        if (g.vblank_hook) g.vblank_hook();
    }
}

// ---- SPU sample events -------------------------------------------------

uint32_t spu_sample_event_cycles() {
    if (!sample_events_possible() || !spu_irq_enabled()) return 0xFFFFFFFFu;
    return kSampleCycles - static_cast<uint32_t>(cpu_clock_state()->now % kSampleCycles);
}

void spu_sample_event_step() {
    if (!sample_events_possible() || !spu_irq_enabled()) return;
    if (cpu_clock_state()->now % kSampleCycles == 0) g.vblank_hook();
}

// ---- the interrupt check -----------------------------------------------

namespace {
// irq_check_at_pc past its quiet check; nothing: nothing_to_deliver's answer.
void check_past_quiet(CpuContext* context, uint32_t target, bool nothing) {
    settle_quiet();
    if (!g.in_exception && !g.deferred_pending && nothing && (g.masked_idle + 1) % kSafePointServicePeriod != 0 &&
        !cpu_idle_skip_enabled()) {
        ++g.counters.checks;
        ++g.counters.idle_checks;
        ++g.masked_idle;
        end_check();
        grant_quiet();
        arm_quiet_limit();
        return;
    }
    revoke_quiet();
    uint32_t saved = g.check_pc;
    g.check_pc = target;
    irq_check_deliver(context);
    g.check_pc = saved;
}

// irq_check_at_pc's body, inline in both entries so that a block end's
// quiet check costs no second call.
inline void check_at_pc(CpuContext* context, uint32_t target) {
    // The common case at a block end, with irq_check_deliver's exact effects:
    // nothing pending or soft-raised, no handler or deferred switch, the idle
    // skip off and no service due at this check: only the counters move. An
    // open batch stays open: it ends before the next device event, so
    // committing it would change nothing that is looked at here.
    const bool nothing = nothing_to_deliver(context);
    if (!quiet_check(nothing)) check_past_quiet(context, target, nothing);
}
}  // namespace

void irq_check_at_pc(CpuContext* context, uint32_t target) { check_at_pc(context, target); }

// The block's cycles go into the batch (opening one if need be), which
// charges them through the clock at once when they reach the next device
// event: the check then sees everything that event raised.
void irq_commit_check_at_pc(CpuContext* context, uint32_t n, uint32_t target) {
    if (n) cpu_batch_cycles_here(n);
    check_at_pc(context, target);
}

int irq_checked_here(uint32_t address) {
    return g.last_check_cycle == now() && same_addr(g.last_check_pc, address);
}

void irq_check_once(CpuContext* context, uint32_t address) {
    if (irq_checked_here(address)) return;
    irq_check_at_pc(context, address);
}

void irq_check_deliver(CpuContext* ctx) {
    revoke_quiet();
    cpu_charge_cycles(0);  // commits the batch
    ++g.counters.checks;
    const uint32_t resume = g.interp_resume_pc ? g.interp_resume_pc : g.check_pc;
    auto sr = [&] { return ctx->cop0[PSX_COP0_SR]; };
    auto deliverable_by_sr = [&] { return (sr() & 0x401) == 0x401; };
    auto soft = [&] { return (ctx->cop0[PSX_COP0_CAUSE] & sr() & 0x300) != 0; };
    const bool in_exc = g.in_exception != 0;
    const bool deferred = g.deferred_pending != 0;

    if (!in_exc && !deferred && pending() && !deliverable_by_sr()) {
        ++g.counters.pending_masked;
        goto masked_idle;
    }
    if (!in_exc && !deferred && !pending() && !soft()) {
        if (cpu_idle_skip_enabled()) {
            g.last_check_pc = resume;
            g.last_check_cycle = now();
            cpu_idle_skip(ctx, g.last_check_pc);
        }
        if (!pending()) {
            ++g.counters.idle_checks;
            goto masked_idle;
        }
    }
    if (in_exc && !(sr() & 1)) return;

    g.last_check_pc = resume;
    g.last_check_cycle = now();
    ++g.check_nesting;
    ++g.safe_points;
    if (!in_exc && !deferred && pending() && deliverable_by_sr()) {
        // Fast path: an interrupt is about to be taken.
        if (g.safe_points % kSafePointServicePeriod == 0) run_safe_point_services(ctx, g.last_check_pc, true);
    } else {
        // Full safe point.
        if (g.safe_points % kSafePointServicePeriod == 0) dbg_poll();
        if (g.safe_points % kSioSafePointPeriod == 0 && g_dev.sio_vblank) g_dev.sio_vblank();
        irq_vblank_step();
        if (!pending()) cpu_idle_skip(ctx, g.last_check_pc);
        if (!in_exc) {
            if (g.safe_points % kSafePointServicePeriod == 0)
                run_safe_point_services(ctx, g.last_check_pc, false);
        }
        if (!run_deferred_switch(ctx)) {
            end_check();
            return;
        }
        if (!in_exc) ++g.checks_since_vblank;
        if (i_stat() != g.last_seen_stat) {
            g.last_seen_stat = i_stat();
            diag_event_push(4, 0);
        }
    }

    // Evaluate.
    ++g.counters.evaluations;
    if (!pending() && !soft()) {
        g.gate_state = 0;
        end_check();
        return;
    }
    if (g.in_exception) {
        int reason = -1;
        if (g.nested >= 2)
            reason = 0;
        else if (irq_rfe_seen)
            reason = 1;
        else if (g.return_kind != 0)
            reason = 2;
        else if (!(sr() & 1))
            reason = 3;
        if (reason >= 0) {
            ++g.counters.blocked_by[reason];
            gate_refuse(0x201, 1);
            end_check();
            return;
        }
    }
    if (g.holdoff) {
        if (now() < g.holdoff) {
            gate_refuse(0x202, 2);
            end_check();
            return;
        }
        g.holdoff = 0;
    }
    if (!(sr() & 1)) {
        gate_refuse(0x203, 3);
        end_check();
        return;
    }
    if (!((pending() && (sr() & 0x400)) || soft())) {
        gate_refuse(0x204, 4);
        end_check();
        return;
    }
    deliver(ctx, resume);
    return;

masked_idle:
    ++g.masked_idle;
    // The services get the address the guest resumes at, as on the other
    // paths: under the interpreter's resume pc the check pc is a stale one
    // from an earlier native check, and a snapshot taken there resumes the
    // context's registers in the wrong code.
    if (g.masked_idle % kSafePointServicePeriod == 0) run_safe_point_services(ctx, resume, true);
    end_check();
}

void irq_note_resume_pc(uint32_t pc) {
    if (pc && aligned(pc)) g.check_pc = g.last_check_pc = pc;
}

void irq_set_interp_resume_pc(uint32_t pc) { g.interp_resume_pc = pc; }
void irq_set_safe_point_kind(uint32_t kind) { g.safe_point_kind = static_cast<int>(kind); }

// ---- ending a nested handler -------------------------------------------

void irq_note_rfe(void) {
    if (!g.in_exception) return;
    irq_rfe_seen = 1;
    if (g.return_kind != 3) g.return_kind = 1;
}

void irq_return_to_check(CpuContext* context) {
    if (!irq_rfe_seen || !g.in_exception || context->pc == kSentinel || !g.exc_jmp) return;
    if (g.owner_fiber != platform_fiber_current()) return;
    irq_rfe_seen = 0;
    if (g.return_kind == 3) g.return_kind = 1;
    overlay_shadow_on_event(g.exception_entries);
    dbg_trace_restore(DBG_RFE_ESCAPE, context, 1);
    std::longjmp(*g.exc_jmp, 1);
}

void irq_exception_return(void) {
    if (g.in_exception) irq_unwind(2);
}

void irq_leave_exception() { irq_unwind(1); }

void irq_unwind(int status) {
    overlay_shadow_on_event(g.exception_entries);
    if (g.owner_fiber && platform_fiber_current() != g.owner_fiber) {
        // The frame to return to lives on another fiber: hand it the status;
        // it completes the jump when it runs again.
        g.fiber_unwind_status = status == 2 ? 2 : 1;
        platform_fiber_switch(g.owner_fiber);
        cpu_fatal_report("fiber resumed after handing over an exception return");
    }
    // Only a running handler can be left; anything else is inconsistent
    // guest state, which ends in the fatal halt like every other.
    if (!g.exc_jmp) cpu_fatal_report("exception return with no handler running");
    dbg_trace_restore(DBG_RESTORE_ESCAPE, nullptr, status == 2 ? 2 : 1);
    std::longjmp(*g.exc_jmp, status == 2 ? 2 : 1);
}

void irq_mark_thread_switch_return() {
    if (!g.in_exception) return;
    g.return_kind = 2;
    irq_rfe_seen = 0;
}

void irq_complete_fiber_unwind() {
    if (!g.fiber_unwind_status || !g.exc_jmp || g.owner_fiber != platform_fiber_current()) return;
    int status = g.fiber_unwind_status;
    g.fiber_unwind_status = 0;
    std::longjmp(*g.exc_jmp, status);
}

int irq_deferred_switch_pending() { return g.deferred_pending; }

PlatformFiber* psx_fiber_convert_thread() { return platform_fiber_convert_thread(); }
PlatformFiber* psx_fiber_create(size_t stack_bytes, void (*start)(void*), void* parameter) {
    return platform_fiber_create(stack_bytes, start, parameter);
}
PlatformFiber* psx_fiber_current() { return platform_fiber_current(); }
void psx_fiber_delete(PlatformFiber* fiber) { platform_fiber_delete(fiber); }
void psx_fiber_switch(PlatformFiber* fiber) { platform_fiber_switch(fiber); }

// ---- queries -----------------------------------------------------------

int irq_in_exception() { return g.in_exception; }
uint64_t irq_unwinds_cleared() { return __atomic_load_n(&g.unwinds_cleared, __ATOMIC_RELAXED); }
uint64_t irq_exception_entries() { return g.exception_entries; }
uint32_t irq_check_pc() { return g.check_pc; }
uint32_t irq_last_check_pc() { return g.last_check_pc; }
uint64_t irq_last_check_cycle() { return g.last_check_cycle; }
uint32_t irq_interp_resume_pc() { return g.interp_resume_pc; }
int irq_safe_point_kind() { return g.safe_point_kind; }
uint32_t irq_nested_deliveries() { return g.nested; }
uint32_t irq_gate_state() { return g.gate_state; }
uint64_t irq_holdoff_until() { return g.holdoff; }

int irq_resume_pc_safe(uint32_t pc) {
    if (g.safe_point_kind == 0) return 1;
    if (g.in_exception || overlay_native_call_depth > 0 || link_depth() > 1) return 0;
    if (pc == 0 || !aligned(pc)) return 0;
    if (g.interp_resume_pc == 0 || !same_addr(g.interp_resume_pc, pc)) return 0;
    switch (g.safe_point_kind) {
    case 1: case 2: case 3: case 4: case 6: return 1;
    default: return 0;
    }
}

int irq_can_deliver(CpuContext* context) {
    uint32_t sr = context->cop0[PSX_COP0_SR];
    if (g.deferred_pending) {
        ++g.gate_outcomes[0];
        return 1;
    }
    if (!pending()) {
        ++g.gate_outcomes[1];
        return 0;
    }
    if ((sr & 0x401) != 0x401) {
        ++g.gate_outcomes[2];
        return 0;
    }
    if (g.holdoff && now() < g.holdoff) {
        ++g.gate_outcomes[3];
        return 0;
    }
    if (!g.in_exception || (g.nested < 2 && !irq_rfe_seen && g.return_kind == 0)) {
        ++g.gate_outcomes[4];
        return 1;
    }
    ++g.gate_outcomes[5];
    return 0;
}

void irq_delivery_stats(IrqDeliveryStats* out) {
    if (!out) return;
    uint64_t t = now();
    out->safe_points = g.safe_points;
    out->checks_since_vblank = g.checks_since_vblank;
    out->in_exception = g.in_exception;
    out->holdoff_remaining = g.holdoff > t ? g.holdoff - t : 0;
    out->deliveries = g.counters.deliveries;
    out->blocked_reentries = g.counters.blocked_by[0] + g.counters.blocked_by[1] +
                             g.counters.blocked_by[2] + g.counters.blocked_by[3];
}

// The quiet block ends spent since the last grant, counted into a copy: the
// freeze watchdog reads these from its own thread while the guest runs, so a
// reader may not write the grant or the idle count (a settle racing the
// guest's own would move the safe-point services by whatever it lost).
static uint32_t quiet_spent() {
    const uint32_t granted = __atomic_load_n(&g_quiet_granted, __ATOMIC_RELAXED);
    const uint32_t left = __atomic_load_n(&psx_quiet_block_ends, __ATOMIC_RELAXED);
    return granted >= left ? granted - left : 0;
}

void irq_check_counters(IrqCheckCounters* out) {
    if (!out) return;
    const uint32_t spent = quiet_spent();
    *out = g.counters;
    out->checks += spent;
    out->idle_checks += spent;
    out->safe_points = g.safe_points;
}

void irq_gate_counters(uint64_t out[6]) { std::memcpy(out, g.gate_outcomes, sizeof g.gate_outcomes); }
uint64_t irq_idle_check_count() { return g.masked_idle + quiet_spent(); }

void irq_quiet_revoke() { revoke_quiet(); }
uint64_t irq_safe_point_count() { return g.safe_points; }

const IrqCtxEntry* irq_ctx_ring(uint64_t* total) {
    if (total) *total = g_ring_total;
    return g_ring;
}

void irq_log_rb_context(const char* tag) {
    uint64_t n = g_ring_total < kIrqCtxRingSize ? g_ring_total : kIrqCtxRingSize;
    for (uint64_t i = 0; i < n; ++i) {
        const IrqCtxEntry& e = g_ring[(g_ring_total - 1 - i) % kIrqCtxRingSize];
        if (!e.has_vblank) continue;
        std::fprintf(stderr,
                     "kelvane: rb irqctx %s vb seq=%llu cyc=%llu restored=%u same_thr=%u reason=%u "
                     "exit_pc=%08x epc=%08x v0_exit=%08x v0_saved=%08x v1_exit=%08x v1_saved=%08x\n",
                     tag ? tag : "?", (unsigned long long)e.seq, (unsigned long long)e.cycle,
                     (unsigned)e.restored,
                     (unsigned)(e.tcb_at_delivery && e.tcb_at_delivery == e.tcb_at_exit),
                     (unsigned)e.restore_reason, e.exit_pc, e.epc_used, e.v0_exit, e.v0_saved,
                     e.v1_exit, e.v1_saved);
        std::fflush(stderr);
        return;
    }
}

// ---- save states ------------------------------------------------------

namespace {
void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_u32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
}  // namespace

void irq_save_block(uint8_t out[kIrqStateBlockSize]) {
    put_u32(out, i_stat());
    put_u32(out + 4, i_mask());
    put_u32(out + 8, g.vblank_accum);
}

int irq_load_block(const uint8_t* data, size_t size) {
    if (!data || (size != 12 && size != 8)) return 0;
    i_stat() = get_u32(data);
    i_mask() = get_u32(data + 4);
    irq_set_vblank_accum(size == 12 ? get_u32(data + 8) : 0);
    return 1;
}

// ---- reset -------------------------------------------------------------

void irq_reset() {
    uint32_t* cause = g.cause;
    uint32_t cpf = g.cycles_per_frame;
    void (*hook)() = g.vblank_hook;
    revoke_quiet();
    g = InterruptState{};
    irq_rfe_seen = 0;
    i_stat() = 0;
    i_mask() = 0;
    g.cause = cause;
    g.cycles_per_frame = cpf;
    g.vblank_hook = hook;
    link_set_depth(0);
    g.sio_trace = g_dev.sio_trace_count ? g_dev.sio_trace_count() : 0;
    g.sio_change_cycle = now();
}

void irq_reset_after_load() {
    revoke_quiet();
    g.deferred_pending = 0;
    g.deferred_from = g.deferred_to = 0;
    g.owner_fiber = nullptr;
    g.fiber_unwind_status = 0;
    g.in_exception = 0;
    g.nested = 0;
    irq_rfe_seen = 0;
    g.return_kind = 0;
    g.delivery_epc = 0;
    g.exc_jmp = nullptr;
    g.holdoff = 0;
    g.check_pc = g.last_check_pc = 0;
    g.last_check_cycle = ~0ull;
    g.interp_resume_pc = 0;
    g.check_nesting = 0;
    g.safe_points = 0;
    g.masked_idle = 0;
    g.sio_trace = g_dev.sio_trace_count ? g_dev.sio_trace_count() : 0;
    g.sio_change_cycle = now();
    if (g_dev.gpu_reset_vblank_defer) g_dev.gpu_reset_vblank_defer();
}
