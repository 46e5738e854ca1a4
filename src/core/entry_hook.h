// The hook the dispatcher runs for every guest address it dispatches, and
// the trigger that notices the BIOS handing over to the game.
#pragma once

#include <cstdint>

#include "psx_runtime.h"

struct RecentEntry {
    uint64_t cycle;
    uint32_t pc;
    uint32_t ra;
    uint32_t sp;
};

struct SpRingEntry {
    uint64_t sequence;
    uint64_t cycle;
    uint32_t last_sp;
    uint32_t sp;
    uint32_t pc;
    uint32_t ra;
    uint32_t tcb;
    uint32_t frame;
};

struct FnTraceEntry {
    uint32_t frame, pc, ra, a0, a1, a2, a3, s3, sp;
};

constexpr uint32_t kRecentEntries = 128;
constexpr uint32_t kSpRingEntries = 512;
constexpr uint32_t kFnTraceEntries = 4194304;

void dispatch_on_function_entry(CpuContext* context, uint32_t pc);
void dispatch_check_game_entry(CpuContext* context, uint32_t pc);
void dispatch_set_game_entry(uint32_t pc);
int dispatch_game_entered();
// The trigger is armed and not reached yet: dispatch_check_game_entry has
// work.
int dispatch_game_entry_pending();
uint32_t interp_parity_read_word(CpuContext* context, uint32_t address);
uint64_t interp_cycles_now();
uint32_t interp_frame_number();

// Rings, for the debug commands.
const RecentEntry* dispatch_recent_entries(uint64_t* count);
const SpRingEntry* dispatch_sp_ring(uint64_t* sequence);
const FnTraceEntry* dispatch_fn_trace(uint64_t* sequence); // null until something was traced
int dispatch_fn_trace_frozen();
// Trace selection: trace everything, or only the armed addresses.
void dispatch_fn_trace_set_all(int on);
void dispatch_fn_trace_arm(uint32_t pc);
void dispatch_fn_trace_clear();
void dispatch_fn_trace_freeze();
// Lets the trace append again (a new freeze is being set up).
void dispatch_fn_trace_thaw();
// The debug commands' view: arm(0) empties the armed list, arm(0xFFFFFFFF)
// traces every entry, any other pc is added (up to 32); clear drops both.
void interp_fntrace_arm(uint32_t pc);
void interp_fntrace_clear();
// The armed targets (0xFFFFFFFF first when every entry is traced), at most max.
uint32_t interp_fntrace_armed(uint32_t* out, uint32_t max);
uint64_t interp_fntrace_count();
// The entry of a sequence number still in the ring, or null.
const FnTraceEntry* interp_fntrace_get(uint64_t sequence);
void interp_fntrace_reset();
// Forgets the trigger, rings and trace (tests and a fresh boot).
void dispatch_entry_hook_reset();
