// Dispatch fallback: runs guest code that has no usable compiled function
// (code loaded or patched at run time) in the interpreter and hands control
// back to compiled code at the first address it may run.
#pragma once

#include <cstdint>

#include "core/interp.h"
#include "psx_runtime.h"

// 0 = nothing could run at pc (the caller reports an unknown target);
// 1 = ran, next pc in ctx->pc.
void interp_lockstep_note_irq();
int dispatch_fallback(CpuContext* ctx, uint32_t pc, uint32_t stop);
// dispatch_fallback for a pc whose compiled game row is known to verify
// (row, with a body): the same steps in the same order, taken when those
// before the game call have nothing to do; 0 without doing anything
// otherwise (the caller then runs dispatch_fallback).
int dispatch_fallback_game(CpuContext* ctx, uint32_t pc, const GameDispatchEntry* row);
int interp_run_from(CpuContext* ctx, uint32_t pc, uint32_t stop);

int interp_check_at_target(CpuContext* ctx, uint32_t target, uint32_t kind);
int interp_resume_at(CpuContext* ctx, uint32_t ret, uint32_t* out);
int interp_call_static(CpuContext* ctx, uint32_t target, uint32_t ret, uint32_t* out);
// The last interp_call_static outcome: 11 unwinding, 12 the callee left
// elsewhere, 13 returned (then resumed at the return address).
extern uint32_t g_interp_static_outcome;
int interp_call_game_mixed(CpuContext* ctx, uint32_t target);
// The same, telling the boundary probe where the crossing came from (source
// pc and XprobeOp).
int interp_call_game_mixed_from(CpuContext* ctx, uint32_t target, uint32_t source, uint32_t op);

int irq_deliverable_now(CpuContext* ctx);

// The dispatch-origin word: how the code now running was reached (0 the
// dispatcher, 1 the fallback or a precise slice, 3 a compiled game call made
// from interpreted code). Interrupt delivery saves and restores it.
uint32_t dispatch_origin_get();
void dispatch_origin_set(uint32_t origin);
// The precise-run flag, which interrupt delivery saves and clears.
int interp_precise_active();
void interp_set_precise_active(int on);
// Whether a memory-op replay runs (no time is charged then).
int interp_replay_active();
void interp_precise_run(CpuContext* ctx, uint32_t count, uint32_t reason);
void interp_init_precise_slice();
void interp_reset_check_counters();
void interp_reset_load_delay();
uint32_t interp_exec_mode();

// Instructions one interp_run_from call runs before it yields.
constexpr uint32_t kInterpInstructionGuard = 1000000;

// Limits read once from the environment (exposed for tests).
uint32_t interp_recursion_limit();
// The function at which the recursion guard tripped (0 before it did).
uint32_t interp_recursion_func();
uint32_t interp_mixed_stack_limit_bytes();
// Host stack bytes in use on the stack running now (the thread's, or the
// guest-thread fiber's).
uint64_t interp_host_stack_used();

struct PreciseSliceRecord {
    uint64_t fired, deliveries;
    uint32_t last_deliverable;
    uint32_t start_pc, start_word;
    uint32_t stop_reason;  // 0 none, 1 dispatchable, 2 abort, 3 unwinding, 4 step limit
    uint32_t steps;
    uint32_t delivered;
    uint32_t end_pc, end_dispatchable, end_needs_interp, end_in_game;
    uint32_t istat_mask, sr;
    uint32_t istat, imask;  // at the delivery
};
extern PreciseSliceRecord g_precise_slice;

const HotEntrySlot* interp_hot_entry(uint32_t physical);
// The whole interpreted-entry table (slots with pc 0 are free).
const HotEntrySlot* interp_hot_table(uint32_t* count);
int interp_entry_bit(uint32_t physical);
// Reason of the last instruction-guard yield ("instruction guard").
const char* interp_last_yield_reason();
