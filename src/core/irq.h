// The interrupt controller (I_STAT, I_MASK), the frame boundary, the SPU
// sample events and the delivery of guest interrupts at the checks that
// compiled branches make: a taken interrupt runs the guest's exception
// handler nested on the host stack, and its return jumps back into the check.
//
// irq_check_at_pc, irq_note_rfe and irq_exception_return are declared in
// psx_runtime.h (generated code calls them).
#pragma once

#include <cstddef>
#include <cstdint>

#include "psx_runtime.h"

// ---- registrations -----------------------------------------------------
// Devices, the GPU and the host reach the frame boundary through these;
// empty slots are skipped.
struct IrqDeviceHooks {
    // The GPU's own vertical-blank bookkeeping (field toggle, statistics).
    void (*gpu_vblank)();
    // The SIO port's vblank work (pad/memory-card hook); also run every
    // 256th full safe point.
    void (*sio_vblank)();
    // The host frame hook: frame step, pacing, presentation.
    void (*host_frame)();
    int (*sio_card_busy)();
    uint64_t (*sio_trace_count)();
    // SPUCNT as the SPU's register snapshot gives it (bit 6 enables the
    // sample events).
    uint32_t (*spu_control)();
    void (*gpu_reset_vblank_defer)();
    int (*dma3_busy)();
    int32_t (*dma_depth)();
};
void irq_set_device_hooks(const IrqDeviceHooks* hooks);

// Called after every frame boundary and at every SPU sample event: the
// host's audio pump.
void irq_set_vblank_hook(void (*fn)());

// ---- raising and querying ----------------------------------------------
void irq_raise(uint32_t n, uint32_t tag);
void irq_update_cause();
void irq_set_cause_pointer(uint32_t* cause);
uint32_t irq_get_stat();
// I_STAT & I_MASK.
uint32_t irq_pending_bits();
uint32_t irq_get_mask();
// I_STAT and I_MASK are the memory bus's I/O registers (it applies the
// acknowledge and mask-write rules); these are plain stores for save-state
// loads and resets.
void irq_set_stat(uint32_t value);
void irq_set_mask(uint32_t value);
uint32_t irq_cycles_to_next_event();

// ---- frame boundary ----------------------------------------------------
void irq_vblank_advance(uint32_t cycles);
uint32_t irq_vblank_cycles_to_next();
uint32_t irq_vblank_accum();
void irq_set_vblank_accum(uint32_t value);
void irq_vblank_step();
void irq_set_cycles_per_frame(uint32_t cycles);
// Frame boundaries raised by cycle pacing.
uint64_t irq_vblank_count();

// ---- SPU sample events -------------------------------------------------
uint32_t spu_sample_event_cycles();
void spu_sample_event_step();

// ---- the interrupt check -----------------------------------------------
void irq_check_once(CpuContext* context, uint32_t address);
int irq_checked_here(uint32_t address);
void irq_check_deliver(CpuContext* context);
void irq_note_resume_pc(uint32_t pc);
// Resume address and safe-point kind supplied by the interpreter hand-off
// and the precise slices before they call the check.
void irq_set_interp_resume_pc(uint32_t pc);
void irq_set_safe_point_kind(uint32_t kind);

// ---- ending a nested handler -------------------------------------------
// Set while a running handler has executed its return from exception and
// has not been left yet. irq_return_to_check does nothing while it is
// clear, so the dispatcher looks at it first instead of calling after every
// function.
extern int irq_rfe_seen;
void irq_return_to_check(CpuContext* context);
[[noreturn]] void irq_leave_exception();
[[noreturn]] void irq_unwind(int status);
// The running delivery ends by a thread switch (return kind 2, rfe not seen);
// the kernel's switch calls this before irq_leave_exception.
void irq_mark_thread_switch_return();
// On a fiber that has just been switched back to: when an exception unwind
// waits for this fiber (it owns the running exception frame), completes it
// (does not return); otherwise returns.
void irq_complete_fiber_unwind();
// A deferred thread switch is waiting for the next full safe point.
int irq_deferred_switch_pending();

// ---- host fibers (the fiber thread switch runs guest threads on them) ----
struct PlatformFiber;
PlatformFiber* psx_fiber_convert_thread();
PlatformFiber* psx_fiber_create(size_t stack_bytes, void (*start)(void*), void* parameter);
PlatformFiber* psx_fiber_current();
void psx_fiber_delete(PlatformFiber* fiber);
void psx_fiber_switch(PlatformFiber* fiber);

// ---- queries -----------------------------------------------------------
int irq_in_exception();
uint64_t irq_exception_entries();
uint32_t irq_check_pc();
uint32_t irq_last_check_pc();
uint64_t irq_last_check_cycle();
uint32_t irq_interp_resume_pc();
int irq_safe_point_kind();
int irq_resume_pc_safe(uint32_t pc);
int irq_can_deliver(CpuContext* context);
uint32_t irq_nested_deliveries();
uint32_t irq_gate_state();
uint64_t irq_holdoff_until();

struct IrqDeliveryStats {
    uint64_t safe_points;
    uint32_t checks_since_vblank;
    int in_exception;
    uint64_t holdoff_remaining;
    uint64_t deliveries;
    uint64_t blocked_reentries;
};
void irq_delivery_stats(IrqDeliveryStats* out);

struct IrqCheckCounters {
    uint64_t checks;
    uint64_t pending_masked;
    uint64_t idle_checks;
    uint64_t safe_points;
    uint64_t evaluations;
    uint64_t deliveries;
    uint64_t deliveries_vblank;
    uint64_t deliveries_cdrom;
    // Blocked nested re-entries by reason: depth, rfe seen, return kind, SR.
    uint64_t blocked_by[4];
};
void irq_check_counters(IrqCheckCounters* out);
// Outcomes of irq_can_deliver: deferred switch, nothing pending, SR, hold-off,
// allowed, nested refused.
void irq_gate_counters(uint64_t out[6]);
uint64_t irq_idle_check_count();
// Deliveries that found the dispatcher unwinding and cleared it: bails
// that ended neither at their return address nor at the outermost level.
uint64_t irq_unwinds_cleared();
uint64_t irq_safe_point_count();

// One entry per delivery, for diagnostics.
struct IrqCtxEntry {
    uint64_t seq;
    uint64_t cycle;
    uint32_t frame;
    uint32_t i_stat;
    uint32_t i_mask;
    uint32_t sr;
    uint32_t watch_word;  // guest word at 0x80079D44
    uint8_t dma3_busy;
    uint8_t has_vblank;
    uint8_t restore_reason;
    uint8_t restored;
    int32_t dma_depth;
    uint32_t epc_candidate;
    uint32_t epc_used;
    uint32_t exit_pc;
    uint32_t return_kind;
    uint32_t v0_exit, v1_exit, ra_exit;
    uint32_t v0_saved, v1_saved, ra_saved;
    uint32_t restarts;
    uint32_t sp;
    uint32_t safe_point_kind;
    uint32_t tcb_at_delivery;
    uint32_t tcb_at_exit;
    uint32_t reserved[2];
};
static_assert(sizeof(IrqCtxEntry) == 112, "IrqCtxEntry is 112 bytes");
constexpr uint32_t kIrqCtxRingSize = 4096;
// The ring and its sequence (entries seq % size).
const IrqCtxEntry* irq_ctx_ring(uint64_t* total);
void irq_log_rb_context(const char* tag);

// ---- save states ------------------------------------------------------
// The interrupt block: I_STAT, I_MASK, vblank accumulator as little-endian
// u32 words (12 bytes).
constexpr size_t kIrqStateBlockSize = 12;
void irq_save_block(uint8_t out[kIrqStateBlockSize]);
// Accepts 12 bytes, or the older 8-byte block (accumulator 0); any other
// size is refused (0) and nothing changes. The CAUSE word comes back with
// the CPU section.
int irq_load_block(const uint8_t* data, size_t size);

// ---- reset -------------------------------------------------------------
void irq_reset();
void irq_reset_after_load();
// Takes back the quiet block ends handed to generated code: for whatever
// outside the module changes what a check would decide (the idle-skip
// switch, replay).
void irq_quiet_revoke();
