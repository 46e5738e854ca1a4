// The top-level run loop, the compiled-module registry and the dispatchers
// that map guest addresses to generated BIOS and game functions.
#pragma once

#include <csetjmp>
#include <cstdint>

#include "psx_runtime.h"

constexpr uint32_t kExceptionSentinel = 0x80000048u;

// ---- Run loop ----

enum RunState : int {
    kRunStateRun = 0,
    kRunStateThreadSwitch = 1,
    kRunStateRestart = 2,
    kRunStateReturned = 3,
    kRunStateQuit = 4,
};

struct RunLoopState {
    int state;
    uint32_t restart_pc;
    uint32_t switch_target_tcb;
    uint32_t switch_from_tcb;
    int running;
    int quit;
    int restart_flag;
    std::jmp_buf reentry;
};
extern RunLoopState g_run_loop;

void cpu_run(CpuContext* context);
void cpu_request_quit();
int cpu_quit_requested();
void cpu_clear_quit();
void cpu_restart_at(uint32_t pc);
int cpu_restart_pending();
void cpu_clear_restart_flag();
int dispatch_pc_resumable(uint32_t pc);
// What the dispatcher's first dispatch of pc would come to with the machine
// as it stands (RAM, code pages, kernel verdicts, tables, overlays), taking
// its own road: the call-vector stub, the interpreter-first pages, the BIOS
// rows (kernel rows only while their RAM matches the ROM), the fallback's
// verified game rows, native overlay code and interpreter, then the
// unknown-target steps. Stubs it follows are followed (a few at most); the
// override hook is left out. A loaded state is checked with it before it
// replaces the running machine.
enum DispatchResumeVerdict : int {
    kResumeRuns = 0,
    kResumeNoRestartPoint,  // 0, the exception-return sentinel, misaligned
    kResumeNoCode,          // nothing serves it: an unknown target
    kResumeKernelChanged,   // as kResumeNoCode, where a kernel row would serve RAM that matched the ROM
    kResumeInterpRefuses,   // the interpreter would stop at its first instruction
    kResumeEndsRun,         // the kernel address whose dispatch ends the run (key 0xE10)
    kResumeStubsLoop,       // stub after stub, never code
};
struct DispatchResumeCheck {
    int verdict;
    uint32_t pc;     // where it was reached (behind the stubs followed)
    uint32_t stubs;  // stubs followed to get there
    uint32_t bad_pc, bad_word;  // kResumeInterpRefuses: the instruction refused
};
DispatchResumeCheck dispatch_resume_check(const CpuContext* context, uint32_t pc);
// 1 when dispatch_resume_check says kResumeRuns.
int dispatch_pc_has_code(const CpuContext* context, uint32_t pc);
// Names the loaded state the next cpu_restart_at resumes (copied; null or
// empty: none). While that restart's first dispatch runs, a fatal halt's
// line names it (dispatch_resume_origin gives it then, null otherwise).
void dispatch_set_resume_origin(const char* what);
const char* dispatch_resume_origin();
// A load on trial: while a hook is set, every road by which the run ends
// (the top-level dispatch returning, a fatal halt, the recursion guard, an
// interpreter abort) first calls cpu_load_trial_end with what ends it, and
// cpu_load_trial_poll (a null `ended_by`) lets it look at a guest that may
// have stopped (from where no safe point comes: a handler that holds the
// vertical blank back). The hook, called only on the thread running
// cpu_run, gives the pc to restart at when it put the machine from before
// the load back (the run then goes on there), or 0 to let the run go on,
// or end, as it would.
using LoadTrialHook = uint32_t (*)(const char* ended_by);
void cpu_set_load_trial_hook(LoadTrialHook hook);
void cpu_load_trial_end(const char* ended_by);
void cpu_load_trial_poll();
// Sets the run state and jumps back to the run loop. Only valid while it runs.
[[noreturn]] void cpu_run_reenter(int state);
// High-level thread switch: records from_tcb as the switch-from TCB and
// to_tcb as the switch target, clears the restart pc and re-enters the run
// loop with state 1.
[[noreturn]] void cpu_run_thread_switch(uint32_t from_tcb, uint32_t to_tcb);

// ---- Dispatcher state ----

using DispatchOverrideFn = int (*)(CpuContext* context, uint32_t physical);

struct DispatchState {
    int depth;         // dispatch_run activations on the host stack
    int unwinding;     // a nested dispatch ended away from its return address
    DispatchOverrideFn override_hook;
    // Nonzero while the hook wants to see the call vectors (0xA0, 0xB0,
    // 0xC0) only: every other address is passed over without calling it.
    int override_vectors_only;
    uint64_t native_bios_calls;
    uint32_t last_bios_key;
    uint64_t unwind_starts;
    uint64_t unwind_hits;
    uint64_t outermost_continuations;
    uint64_t sentinel_outside_handler;
};
extern DispatchState g_dispatch;

// Accessors the interrupt delivery and the interpreter use (they save and
// restore these around nested runs).
int dispatch_depth();
void dispatch_set_depth(uint32_t depth);
// Returns the unwinding flag and clears it.
int dispatch_take_unwinding();
// Dispatch-origin word: 1 around interpreter runs, 3 around compiled game
// calls made from interpreted code, 0 otherwise.
uint32_t dispatch_origin_get();
void dispatch_origin_set(uint32_t origin);
void dispatch_set_override_hook(DispatchOverrideFn hook);
// Narrows the override hook to the call vectors (nonzero) or widens it to
// every dispatched address (0, the default).
void dispatch_set_override_vectors_only(int vectors_only);

// ---- Generated tables and module registry ----

// Hands the runtime the generated tables; call once at start-up.
void dispatch_install_tables(const PsxGeneratedTables* tables);
const PsxGeneratedTables* dispatch_tables();

int dispatch_register_module(const CompiledModule* module);
const CompiledModule* dispatch_active_module();
const CompiledModuleInfo* dispatch_module_info(); // null before registration
const KernelLabel* dispatch_kernel_labels(uint64_t* count);
// Anchors of the active module (0 when none is registered).
uint32_t dispatch_shell_anchor();
uint32_t dispatch_deliver_event_anchor();
const CompiledModule* dispatch_find_open_module();
int dispatch_has_retail_module();
void dispatch_enter(CpuContext* context, uint32_t pc);
void dispatch_enter_until(CpuContext* context, uint32_t pc, uint32_t until);

// Module entries for generated code: run is dispatch_run(context, pc, 0).
void dispatch_module_run(CpuContext* context, uint32_t pc);
void dispatch_module_run_until(CpuContext* context, uint32_t pc, uint32_t until);

// Canonical BIOS key of a guest address.
uint32_t dispatch_canonical_key(uint32_t pc);
const BiosDispatchEntry* dispatch_bios_lookup(uint32_t key);
// The dispatcher remembers per address what it decided (interpreter first or
// not, the BIOS row and whether its kernel code was blessed). Every change to
// an input of that decision calls this: the dirty pages, the bless verdicts
// and switch, the overlay floor and image bounds, the tables, the module and
// the game-entered flag.
void dispatch_outcomes_invalidate();

// ---- Game dispatcher ----

int dispatch_game_call(CpuContext* context, uint32_t addr);
int dispatch_in_game_text(uint32_t addr);
const GameDispatchEntry* dispatch_game_lookup(uint32_t addr);
int dispatch_game_has_entry(uint32_t addr);
int dispatch_game_verify(uint32_t addr);
// The row of addr when its bytes verify (dispatch_game_verify), else null;
// dispatch_game_call_verified runs such a row without looking it up and
// verifying it again (nothing may have run in between).
const GameDispatchEntry* dispatch_game_verified_row(uint32_t addr);
int dispatch_game_call_verified(CpuContext* context, uint32_t addr, const GameDispatchEntry* row);
int dispatch_game_verify_region(uint32_t addr);

// ---- Diagnostics ----

void dispatch_bail_record(uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4);
void dispatch_bail_top(uint32_t* w1, uint32_t* w3, uint32_t* w2, uint32_t* w4, uint64_t* count,
                       uint32_t* distinct);
// The first bail ever recorded (zeros before one): 1 once there is one.
int dispatch_bail_first(uint32_t* site_ra, uint32_t* wild_pc, uint32_t* frame, int* in_exception);
void dispatch_bail_reset();
