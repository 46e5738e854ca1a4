// Operations of the neighbouring core units (memory map, dispatcher, clock,
// interrupts) that the interpreter, the fallback and the kernel services
// call. Declared in one place so that the units can be built and tested
// apart; each is defined by the unit that owns it.
#pragma once

#include <cstdint>

#include "psx_runtime.h"

// Memory map and code pages.
uint8_t* mem_ram();
int mem_needs_interp(uint32_t physical);
uint32_t mem_map_read32(uint32_t address);
uint32_t mem_overlay_floor();

// Dispatcher and run loop.
void dispatch_enter(CpuContext* ctx, uint32_t pc);
void dispatch_enter_until(CpuContext* ctx, uint32_t pc, uint32_t until);
int dispatch_game_verify(uint32_t addr);
int dispatch_game_verify_region(uint32_t addr);
int dispatch_game_call(CpuContext* ctx, uint32_t addr);
int dispatch_in_game_text(uint32_t addr);
int dispatch_depth();
void dispatch_check_game_entry(CpuContext* ctx, uint32_t pc);
int dispatch_game_entered();
void dispatch_bail_record(uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4);
// High-level thread switch: records the switch in the run loop and jumps to
// its re-entry point.
[[noreturn]] void cpu_run_thread_switch(uint32_t from_tcb, uint32_t to_tcb);

// Clock.
uint64_t cpu_cycle_now();
// The clock's state and the instruction cache's per-word fast-hit tags,
// for the interpreter's per-instruction fast paths.
struct CycleClock;
CycleClock* cpu_clock_state(void);
uint32_t* cpu_icache_tags(void);

// Interrupts and exceptions.
void irq_check_deliver(CpuContext* ctx);
int irq_in_exception();
uint32_t irq_pending_bits();  // I_STAT & I_MASK
uint32_t irq_interp_resume_pc();
void irq_set_interp_resume_pc(uint32_t pc);
void irq_set_safe_point_kind(uint32_t kind);
void irq_return_to_check(CpuContext* ctx);
void irq_update_cause();
// Leaves the running nested exception handler back to its delivery point.
[[noreturn]] void irq_leave_exception();
// Marks the running delivery as ended by a thread switch (return kind 2,
// rfe not seen) before irq_leave_exception.
void irq_mark_thread_switch_return();
// A check already ran at this address in this cycle.
int irq_checked_here(uint32_t address);
uint32_t irq_cycles_to_next_event();

// Cycle batch of the clock (committed by cpu_charge_cycles).
extern uint32_t cpu_batch_pending;
extern uint32_t cpu_batch_limit;
int cpu_in_event_stepping();
int cpu_conservative_stepping();
void cpu_add_cycles_raw(uint32_t n);

// Active compiled module and the dispatcher's override hook.
uint32_t dispatch_shell_anchor();
uint32_t dispatch_deliver_event_anchor();
using DispatchOverrideHook = int (*)(CpuContext* ctx, uint32_t addr);
void dispatch_set_override_hook(DispatchOverrideHook hook);

// After a guest-thread fiber is switched back to: when an exception unwind
// is waiting for this fiber (it owns the running exception frame), completes
// it (does not return); otherwise returns.
void irq_complete_fiber_unwind();
