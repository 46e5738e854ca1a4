// Diagnostic instruments around the dispatch fallback and the interpreter:
// hot-address histories, the interpreted/compiled boundary probe, the
// call/return watch of interpreted JALRs, the function-level lockstep check
// and memory-operation recording and replay. The debug commands arm and read
// them; every probe is silent and costs a flag test while it is not armed.
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "psx_runtime.h"

// ---- Hot-address histories ----

struct HotPcFrame {
    uint32_t frame, count;
    uint64_t cycle;
};

struct HotPcHistory {
    const char* name;
    HotPcFrame ring[32];
    uint64_t sequence;
    uint32_t cur_count;
    uint32_t cur_frame;  // 0xFFFFFFFF before the first hit
    uint32_t max_per_frame;
};

enum HotPcWhich : int { kHotReentryInterp8001A954 = 0, kHotDispatch8001A954 = 1, kHotDispatch80046264 = 2 };

HotPcHistory* interp_hot_pc_history(int which);
// Counts one hit in the current frame.
void interp_hot_pc_count(HotPcHistory* history);
size_t interp_hot_pc_history_json(const HotPcHistory* history, char* buffer, size_t size);
// The three histories.
size_t interp_hot_pc_json(char* buffer, size_t size);
void interp_hot_pc_reset();

// ---- Boundary probe ----

struct XprobeEntry {
    uint32_t frame;
    uint64_t cycle;
    uint32_t source, target, ds, sp, ra, stack_kb, i_stat, i_mask;
    uint16_t depth;  // 0xFFFF when larger
    uint8_t op, site;
};

struct XprobeFrameSummary {
    uint32_t frame, crossings, hits_a954;
    int32_t max_depth;
    uint32_t max_stack_kb;
    uint64_t cycles;
};

enum XprobeOp : uint32_t { kXpJal = 0, kXpJalr = 1, kXpJr = 2, kXpJ = 3, kXpDd = 4, kXpBr = 5, kXpRes = 6 };

constexpr uint32_t kXprobeRingEntries = 16384;
constexpr uint32_t kXprobeSummaryEntries = 512;
constexpr uint32_t kXprobeWatchMax = 32;

// Whether any crossing needs recording (thresholds or a watch list).
extern bool g_xprobe_active;

void interp_xprobe_arm(int frame_trip, int stk_kb_trip, int warmup);
// Parses a list of up to max numbers into out (each & 0x1FFFFFFF); returns
// the count.
uint32_t interp_xprobe_parse_list(const char* text, uint32_t* out, uint32_t max);
void interp_xprobe_watch_set(const char* text);
uint32_t interp_xprobe_watch_count();
int interp_xprobe_watch_get(uint32_t index, uint32_t* out);
void interp_xprobe_record(uint32_t source, uint32_t op, uint32_t site, uint32_t target, uint32_t ds, uint32_t sp,
                          uint32_t ra, int forced);
void interp_xprobe_note(const uint32_t* regs, uint32_t target, uint32_t source, uint32_t site);
size_t interp_xprobe_json(char* buffer, size_t size);
// Reads the PSX_XPROBE_* switches once (start-up).
void interp_xprobe_init();
void interp_xprobe_reset();
int interp_xprobe_tripped();

// ---- Function-trace freeze ----

// Physical address (0 = off) whose n-th interpreter entry freezes the
// function-entry trace.
extern uint32_t g_fntrace_freeze_pc;
void interp_fntrace_set_freeze(uint32_t address, uint32_t n);
void interp_fntrace_freeze_hit();
void interp_fntrace_freeze_state(uint32_t* n, uint32_t* hits);

// ---- Call/return watch of interpreted JALRs ----

struct CallRetEntry {
    uint64_t cycle;
    uint32_t frame, jalr_pc, target, sp, ra, s0, s3;
    uint32_t outcome;
    uint32_t next_pc, after_ra, after_sp, after_s0, after_s3, v0;
    uint32_t unwinding, handler_returned, handler_state, in_exception;
    uint64_t static_hits, handoffs, deliveries;
    uint32_t dispatch_key;
};

constexpr uint32_t kCallRetEntries = 64;

extern uint32_t g_callret_lo, g_callret_hi;
void interp_callret_watch(uint32_t lo, uint32_t hi);
// Fills the entry before the call; returns its index, or -1 when pc is not
// watched.
int interp_callret_begin(CpuContext* ctx, uint32_t pc, uint32_t target);
void interp_callret_note(int index, CpuContext* ctx, uint32_t code);
const CallRetEntry* interp_callret_ring(uint64_t* sequence);

// ---- Function-level and block-level lockstep ----

struct MemtraceOp {
    uint8_t kind;  // 0 read, 1 write
    uint8_t size;
    uint32_t address, value;
};

struct LockstepFuncReport {
    uint32_t found, kind, frame, entry, pc, addr, interp_expected, compiled_actual;
    int32_t reg;
    uint32_t trace_ops, replay_ops, steps;
    int32_t div_idx;
    uint32_t op_count;
    MemtraceOp ops[48];
};

struct LockstepCounters {
    uint64_t segments_checked, skipped_irq, skipped_overflow, skipped_unhandled, skipped_conflict,
        skipped_disabled;
};

// Nonzero while the function-level window is set (its end is nonzero).
extern uint32_t g_lockstep_window_end;
void interp_lockstep_set_func(uint32_t value);
void interp_lockstep_set_window(uint32_t start, uint32_t end);
void interp_lockstep_func_begin(uint32_t pc, CpuContext* ctx);
void interp_lockstep_func_end(uint32_t pc, CpuContext* ctx, int result);
// Interprets the recorded segment from its entry registers against the
// recorded memory operations and compares with the compiled result in ctx.
void interp_lockstep_func_replay(CpuContext* ctx, uint32_t frame, uint32_t entry);
size_t interp_lockstep_func_json(char* buffer, size_t size);
const LockstepCounters* interp_lockstep_counters();
const LockstepFuncReport* interp_lockstep_func_report();
void interp_lockstep_set_block(uint32_t address);
void interp_lockstep_arm(uint32_t window, uint32_t value);
size_t interp_lockstep_json(char* buffer, size_t size);
void interp_lockstep_note_irq();
void interp_lockstep_reset();

// ---- Memory-operation recording and replay ----

constexpr uint32_t kMemtraceOps = 65536;

int interp_memtrace_record_begin();
int interp_memtrace_record_end(uint32_t* count, uint32_t* irq);
int interp_memtrace_replay_begin();
int interp_memtrace_replay_end(uint32_t* pos, uint32_t* kind, uint32_t* pc, uint32_t* addr, uint32_t* actual,
                               uint32_t* expected);
void interp_memtrace_reset();
uint32_t interp_memtrace_on_read(uint32_t address, uint32_t size, uint32_t value);
void interp_memtrace_on_write(uint32_t address, uint32_t size, uint32_t value);
const MemtraceOp* interp_memtrace_ops(uint32_t* count);
void interp_host_access_begin();
void interp_host_access_end();

