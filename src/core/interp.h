// MIPS R3000A interpreter: runs one guest instruction at a time on the shared
// CpuContext with the same timing model as compiled code, for code that has
// no usable compiled function.
#pragma once

#include <cstdint>

#include "psx_runtime.h"

struct HotEntrySlot {
    uint32_t pc;  // physical; 0 = free
    uint64_t entries;
    uint64_t instructions;
    uint64_t fresh_entries;
};

struct MidBlockAbort {
    uint32_t entry_pc, ra, sp;
    uint64_t executed;
    uint32_t abort_pc, abort_word;
    const char* reason;
};

struct ZeroNextPcRecord {
    uint32_t seen, pc, ra, in_exception, resume_pc;
};

// The interpreter's process-wide state (main thread only).
struct InterpState {
    uint32_t abort_flag;
    uint32_t abort_pc, abort_word;
    const char* abort_reason;
    uint64_t abort_count;
    MidBlockAbort mid_block;

    // Load-delay slot of the kernel range.
    uint32_t delay_active, delay_seen_next, delay_reg, delay_value;

    uint64_t instructions;
    uint64_t last_check;
    uint32_t entry_poll_counter;
    uint64_t longest_gap;
    uint32_t last_handoff_pc;

    uint64_t dynamic_entries, handoffs, overlay_handoffs, guard_yields, mid_block_aborts,
        forced_checks, restored_resumes, zero_next_pc_returns;
    uint64_t sentinel_entries, sentinel_outside_handler;
    ZeroNextPcRecord first_zero_next_pc;

    // The unwinding flag and its counters are the dispatcher's (g_dispatch):
    // one flag that every nesting level, compiled or interpreted, obeys.
    // This word mirrors it for readers of the interpreter's state; the
    // interpreter sets both and re-reads the dispatcher's on every entry.
    uint32_t unwinding;

    uint32_t precise_run_active;
    uint32_t replay;  // memory-op replay: no time, no icache, no nested calls
    uint32_t active;  // interpreter-active word
    uint32_t mixed_depth;
};

extern InterpState g_interp;

// Instructions interpreted from RAM the guest wrote (code it loaded or
// patched), published for the freeze watchdog's thread.
uint64_t interp_dirty_instructions();

// Coverage bitmaps read by the overlay capture.

// 0 = ordinary instruction (next pc in *out); 1 = control transfer or
// exception, next pc in ctx->pc (0 = leave towards the dispatcher).
int interp_step(CpuContext* ctx, uint32_t pc, uint32_t word, uint32_t* out);
int interp_execute(CpuContext* ctx, uint32_t pc, uint32_t word, uint32_t* out);
void interp_exec_delay_slot(CpuContext* ctx, uint32_t slot_pc);
uint32_t interp_fetch_word_slow(uint32_t physical);
// RAM base cached on first use (the array lives as long as the process).
const uint8_t* interp_ram_base();
extern const uint8_t* g_interp_ram;

// Little-endian word of guest code at a physical address.
inline uint32_t interp_fetch_word(uint32_t physical) {
    if (physical < 0x800000) {
        const uint8_t* ram = g_interp_ram ? g_interp_ram : interp_ram_base();
        const uint8_t* b = ram + (physical & 0x1FFFFC);
        return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
               static_cast<uint32_t>(b[3]) << 24;
    }
    return interp_fetch_word_slow(physical);
}
int interp_insn_valid(uint32_t word);
// 1 when interpreting from pc would stop at its first step, having run
// nothing: an instruction the interpreter does not execute (at pc, or in the
// delay slot of a transfer at pc, or a transfer there), or a GTE command the
// engine halts on. *bad_pc and *bad_word get that instruction. Reads guest
// code only; changes nothing.
int interp_refuses_at(uint32_t pc, uint32_t* bad_pc, uint32_t* bad_word);
// Applies a pending load-delay write now (hand-offs leave no write behind).
void interp_flush_load_delay(CpuContext* ctx);
int interp_call_return_check(CpuContext* ctx, uint32_t ret, uint32_t sp0);
// Sets or clears the unwinding flag (the dispatcher's, and its mirror here).
void interp_set_unwinding(bool on);
void interp_clear_coverage();
