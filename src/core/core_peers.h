// Functions of the clock/interrupt and kernel/interpreter units that the
// dispatcher and the memory bus call by name. Declared here until those
// units' own headers are in the tree; the signatures must stay identical.
#pragma once

#include <cstdint>

#include "psx_runtime.h"

// Cycle clock and device stepping.
void cpu_sync_devices();
uint64_t cpu_cycles_now();
void cpu_load_timing(CpuContext* context, uint32_t address, uint32_t width, uint32_t target,
                     uint32_t mask);
void cpu_mmio_wait(CpuContext* context, uint32_t physical, uint32_t width, uint32_t base,
                   uint32_t target);
int cpu_vsync_wait_hook(CpuContext* context, uint32_t address);

// Interrupt controller and exception delivery.
void irq_update_cause();
void irq_check_deliver(CpuContext* context);
void irq_check_once(CpuContext* context, uint32_t address);
void irq_return_to_check(CpuContext* context);
void irq_note_resume_pc(uint32_t pc);
[[noreturn]] void irq_leave_exception();
int irq_in_exception();

// Root counters.
uint32_t timer_read(uint32_t address);
void timer_write(uint32_t address, uint32_t value);

// Kernel services and the interpreter hand-off.
int kernel_tcb_valid(CpuContext* context, uint32_t tcb);
uint32_t restore_context_from_tcb(CpuContext* context, uint32_t tcb);
[[noreturn]] void cpu_fatal_report(const char* text);
void kernel_set_hle_modes(int tier, int boot_skip);
int dispatch_fallback(CpuContext* context, uint32_t pc, uint32_t stop_pc);
uint32_t kernel_current_tcb(CpuContext* context);
void kernel_set_current_tcb(CpuContext* context, uint32_t tcb);
// Drops the uncommitted cycle batch and leaves event stepping; used when the
// run loop is re-entered by a jump from inside a charge.
void cpu_clock_discard_batch();
