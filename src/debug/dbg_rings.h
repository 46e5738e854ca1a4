// The diagnostic rings of the debug interface and their JSON writers.
//
// A ring of capacity N keeps record seq in slot seq mod N; its total is the
// count of records ever written. A reader of the last k records takes
// min(k, total, N) of them, oldest first. Rings that nothing in this
// program records into stay empty, and every reader prints their empty form.
//
// The writers come in three kinds: into a caller's text buffer (all or
// nothing per record, so the text is always whole JSON), into the reply of
// the running command (each piece through dbg_reply), and into an open
// report file ("[]" when there is nothing to print).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct CardTxnEntry;
struct DbgHooks;

// ---- records -----------------------------------------------------------

struct RestoreTraceRecord {
    uint64_t seq;
    uint32_t kind, jmp, target, cpu_pc, func, store_pc, byte_seq;
    uint32_t ra, sp, v0, v1, a0, a1, a2, a3, s0, s1, sr, epc, istat, imask, frame;
    uint8_t in_exc;
};

struct ThreadTraceRecord {
    uint64_t seq;
    uint32_t kind, current_tcb, target_tcb, current_state, target_state, current_ptr, target_pc, func, store_pc;
    uint32_t ra, sp, a0, a1, a2, a3, s0, s1, s2, s3, sr, epc;
    uint32_t saved_a0, saved_a1, saved_a2, saved_a3, saved_s0, saved_s1, saved_s2, saved_s3;
    uint32_t saved_sp, saved_ra, saved_pc, saved_sr;
    uint32_t task_ptr, task_state, task_mode, task_submode, istat, imask, frame;
    uint8_t in_exc;
};

struct SioPcRecord {
    uint64_t seq;
    uint32_t pc, func, addr, value, byte_seq;
    uint8_t width;
};

struct UnknownDispatchRecord {
    uint64_t seq;
    uint32_t addr, phys, ra, a0, a1, frame;
};

struct StackProfileEntry {
    uint32_t frame, entries, max_kb, mf;
};

struct StackTrip {
    uint32_t frame, kb;
    uint64_t base, dealloc, sp;
};

struct DirtyBlockRecord {
    uint64_t seq;
    uint32_t target, ra, a0, a1, a2, a3, t0, t1, sp, frame;
};

struct FnEntryRecord {
    uint64_t seq;
    uint32_t func, ra, a0, a1, a2, a3, t1, frame;
};

struct FrameHistoryRecord {
    uint32_t frame;
    int32_t verify;
    uint32_t sr, cause, epc, i_stat, i_mask;
    uint16_t disp_x, disp_y, disp_w, disp_h;
    uint8_t disp_off;
    uint16_t pad, sio_stat, sio_ctrl;
    uint32_t dispatch_count;
    uint64_t total_dispatches;
    char last_func[64];
    uint32_t gpr[32];
    uint32_t diff_count;
    uint8_t display_disabled;
    uint8_t ram[4][128];
};

struct WtraceRecord {
    uint64_t seq;
    uint32_t addr, old_value, new_value, ra, func, pc, cpu_pc, sp, v0, v1, a0, a1, a2, a3, t0, t1, frame, w;
};

struct WtraceAllRecord {
    uint64_t seq;
    uint32_t addr, new_value, pc, ra, frame, w;
};

struct AccessLogRecord {
    uint32_t kind;  // 4: a word read inside the armed window
    uint32_t address, value, extra0, extra1;
    uint64_t cycle;
};

struct EvcbWalkRecord {
    uint64_t seq, fn_entry_seq;
    uint32_t tag;  // 0 entry, else exit
    uint32_t evcb_base, evcb_total_bytes, entry_count, a0, a1, v0, counter_7514, flag_755A, flag_75C0, frame;
    uint32_t entries[32][7];
};

struct SioCtrlRecord {
    uint64_t seq;
    uint32_t pc, func, value, byte_seq, cpu_pc, ra, sp, v0, v1, a0, a1, a2, a3, sr, epc, istat, imask;
    uint8_t width, in_exc, ctr;
};

// ---- capacities --------------------------------------------------------

constexpr uint32_t kRestoreTraceRecords = 65536;
constexpr uint32_t kThreadTraceRecords = 65536;
constexpr uint32_t kSioPcRecords = 262144;
constexpr uint32_t kDispatchTailEntries = 65536;
constexpr uint32_t kUnknownDispatchRecords = 65536;
constexpr uint32_t kUnknownDispatchUnique = 1024;
constexpr uint32_t kStackProfileEntries = 512;
constexpr uint32_t kFnEntryRecords = 262144;
constexpr uint32_t kFrameHistoryRecords = 36000;
constexpr uint32_t kWtraceRecords = 262144;
constexpr uint32_t kWtraceAllRecords = 4194304;
constexpr uint32_t kAccessLogRecords = 400000;

// ---- the rings ---------------------------------------------------------

uint64_t dbg_restore_trace_total();
const RestoreTraceRecord* dbg_restore_trace_slot(uint64_t index);  // slot index mod capacity
void dbg_restore_trace_clear();                                   // total 0
const char* restore_trace_kind_name(uint32_t kind);

uint64_t dbg_thread_trace_total();
const ThreadTraceRecord* dbg_thread_trace_slot(uint64_t index);
void dbg_thread_trace_clear();
const char* thread_trace_kind_name(uint32_t kind);

uint64_t dbg_sio_pc_trace_total();
const SioPcRecord* dbg_sio_pc_trace_slot(uint64_t index);
void dbg_sio_pc_trace_clear();

// The slot of the next record of each trace, its seq filled in and the
// total advanced (the guest-trace recorders fill the rest).
RestoreTraceRecord* dbg_restore_trace_append();
ThreadTraceRecord* dbg_thread_trace_append();
SioPcRecord* dbg_sio_pc_trace_append();

uint64_t dbg_dispatch_tail_total_now();
uint32_t dbg_dispatch_tail_entry(uint64_t index);

// Records a jump to an address without compiled code.
void dbg_note_unknown_dispatch_now(uint32_t addr, uint32_t phys, uint32_t ra, uint32_t a0, uint32_t a1);
// Record index mod capacity (copied; a zero record when out is null-free).
UnknownDispatchRecord dbg_unknown_dispatch_at(uint64_t index);
uint64_t dbg_unknown_dispatch_total();
uint32_t dbg_unknown_dispatch_unique();
// The count kept for a physical address (0 when not in the table).
uint64_t dbg_unknown_dispatch_count_of(uint32_t phys);
void dbg_unknown_dispatch_clear();
// Slot i of the address table: its physical address (0: empty) and count.
uint32_t dbg_unknown_dispatch_slot(uint32_t slot, uint64_t* count);
void dbg_unknown_dispatch_zero_slot(uint32_t slot);
// Clears the address table and counts again the records the ring holds.
void dbg_unknown_dispatch_recount();

uint64_t dbg_dirty_block_count();
// Null: these heap rings are allocated only by a recorder, and none runs.
const FnEntryRecord* dbg_fn_entry_ring(uint64_t* total);
const FrameHistoryRecord* dbg_frame_history(uint64_t* count);
const WtraceRecord* dbg_wtrace_ring(uint64_t* total);
const WtraceAllRecord* dbg_wtrace_all_ring(uint64_t* total);

// The per-frame access log: records raw word reads in [lo, hi) while the
// current frame is the armed one (frame -1: none).
void dbg_access_log_arm(int64_t frame, uint32_t lo, uint32_t hi);
const AccessLogRecord* dbg_access_log(uint32_t* count, uint32_t* overflow);
void dbg_note_window_read_now(uint32_t address, uint32_t value);
// Any access the frame recorder keeps (kinds 0 RAM write, 1 scratchpad
// write, 2 I/O write, 3 I/O read, 4 RAM word read), while the current frame
// is the armed one; the window does not apply.
void dbg_access_log_note(uint32_t kind, uint32_t address, uint32_t value, uint32_t pc, uint32_t ra);
int64_t dbg_access_log_frame();

// The write trace's heap ring, allocated by its recorder (null when that
// fails); push stores one record with the next seq; reset empties it.
WtraceRecord* dbg_wtrace_alloc();
void dbg_wtrace_push(WtraceRecord record);
void dbg_wtrace_reset();
// The frame history's heap ring, allocated by its recorder with every slot
// invalid (null when that fails). slot gives the record of a frame for the
// recorder to fill; the count becomes frame + 1.
FrameHistoryRecord* dbg_frame_history_alloc();
FrameHistoryRecord* dbg_frame_history_slot(uint32_t frame);

// Fills the ring recorders into the machine's hooks (dbg_init).
void dbg_rings_fill_hooks(DbgHooks* hooks);

// ---- writers into a caller's buffer --------------------------------------
// Each appends one record at buffer + length (a comma first unless first),
// only when the whole record fits before size; returns the new length, or
// length unchanged when it did not fit or length has reached size.

size_t restore_trace_record_json(char* buffer, size_t length, size_t size, const RestoreTraceRecord& r, int first);
size_t thread_trace_record_json(char* buffer, size_t length, size_t size, const ThreadTraceRecord& r, int first);
// "[" then up to count words as "0x%08X" strings, stopping early when fewer
// than 16 bytes remain, then "]". The list is always closed; returns 0 when
// not even "[]" fits (nothing written), else 1.
int hex_word_list_json(char* buffer, size_t size, size_t* position, const uint32_t* words, size_t count);
// The host-stack profile object; returns its length (0 when size is too
// small for the empty form).
size_t dbg_stack_profile_json(char* buffer, size_t size);

// ---- writers into the running command's reply -------------------------

void card_txn_record_json(const CardTxnEntry& r, int live);
void evcb_walk_record_json(const EvcbWalkRecord& r);
void sio_ctrl_record_json(const SioCtrlRecord& r, int first);
const char* card_txn_end_reason_name(uint32_t reason);

// ---- writers into a report file ----------------------------------------
// Nothing with a null file; "[]" when there is nothing to print.

void dbg_dirty_block_json(FILE* file, uint64_t asked);
void dbg_fn_entry_json(FILE* file, uint64_t asked);
void dbg_frame_history_json(FILE* file, uint64_t asked);
void dbg_restore_trace_json(FILE* file, uint64_t asked);
void dbg_sio_pc_trace_json(FILE* file, uint64_t asked);
void dbg_thread_trace_json(FILE* file, uint64_t asked);
void dbg_wtrace_all_json(FILE* file, uint64_t asked);
void dbg_wtrace_json(FILE* file, uint64_t asked);
