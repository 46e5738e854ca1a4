// Memory traces, execution rings, code-path logs, frame recording and frame
// history: the command families that follow what the guest writes, runs
// and draws frame by frame, and the recorders they arm.
//
// The recorders sit on the guest access path (dbg_note_access) and at the
// end of each host frame (dbg_frame_end); both are one flag test while
// nothing is armed. Armed:
// - the write trace: while at least one write range is set;
// - the frame access log: from record_frame until its frame has passed;
// - the frame fingerprint: for the whole run when PSX_FRAME_FINGERPRINT is
//   set (any value but one starting with '0');
// - the frame history: once a snapshot address is set, or for the whole
//   run when PSX_FRAME_HISTORY is set.
#pragma once

#include <cstdint>

struct DbgHooks;

// Reads the recorders' environment switches and fills their hooks (dbg_init).
void dbg_memtrace_fill_hooks(DbgHooks* hooks);
// Forgets every range, trace and record (tests).
void dbg_memtrace_reset();

// Frame fingerprint of one finished frame: hashes of the RAM writes (with
// the values they replaced), of their store pcs, of the I/O writes and of
// the scratchpad writes, with their counts.
struct FrameFingerprint {
    uint32_t frame;
    uint64_t wr, pc, mmio, sp;
    uint32_t wc, mc, sc;
    uint64_t cycle;
};
constexpr uint32_t kFingerprintRecords = 32768;
void dbg_fingerprint_arm(int on);
const FrameFingerprint* dbg_fingerprint_ring(uint64_t* total);

// Frame history recorder: records every finished frame from now on.
void dbg_frame_history_arm();
// The four snapshot addresses each record copies 128 bytes from (0: none).
const uint32_t* dbg_snapshot_addresses(int32_t* active);
void dbg_set_snapshot_address(int slot, uint32_t addr);

// ---- memory traces ---------------------------------------------------------
void dbg_cmd_wtrace_range(int32_t id, const char* line);
void dbg_cmd_wtrace_arm(int32_t id, const char* line);
void dbg_cmd_wtrace_disarm(int32_t id, const char* line);
void dbg_cmd_wtrace_disarm_all(int32_t id, const char* line);
void dbg_cmd_wtrace_ranges(int32_t id, const char* line);
void dbg_cmd_wtrace_stats(int32_t id, const char* line);
void dbg_cmd_wtrace_reset(int32_t id, const char* line);
void dbg_cmd_wtrace_dump(int32_t id, const char* line);
void dbg_cmd_wtrace_boot_stats(int32_t id, const char* line);
void dbg_cmd_wtrace_boot_reset(int32_t id, const char* line);
void dbg_cmd_wtrace_boot_dump(int32_t id, const char* line);
void dbg_cmd_wtrace_all_stats(int32_t id, const char* line);
void dbg_cmd_wtrace_all_reset(int32_t id, const char* line);
void dbg_cmd_wtrace_all_dump(int32_t id, const char* line);
void dbg_cmd_wtrace_trans_stats(int32_t id, const char* line);
void dbg_cmd_wtrace_trans_reset(int32_t id, const char* line);
void dbg_cmd_wtrace_trans_dump(int32_t id, const char* line);
void dbg_cmd_call_focus_stats(int32_t id, const char* line);
void dbg_cmd_call_focus_reset(int32_t id, const char* line);
void dbg_cmd_call_focus_dump(int32_t id, const char* line);
void dbg_cmd_mmio_dump(int32_t id, const char* line);
void dbg_cmd_mmio_clear(int32_t id, const char* line);
void dbg_cmd_rtrace_arm(int32_t id, const char* line);
void dbg_cmd_rtrace_ranges(int32_t id, const char* line);
void dbg_cmd_rtrace_stats(int32_t id, const char* line);
void dbg_cmd_rtrace_clear(int32_t id, const char* line);
void dbg_cmd_rtrace_dump(int32_t id, const char* line);
void dbg_cmd_gp1_dump(int32_t id, const char* line);
void dbg_cmd_capture_freeze(int32_t id, const char* line);

// ---- frame access recording and fingerprints -------------------------------
void dbg_cmd_record_frame(int32_t id, const char* line);
void dbg_cmd_record_frame_dump(int32_t id, const char* line);
void dbg_cmd_record_reads_dump(int32_t id, const char* line);
void dbg_cmd_frame_fingerprint(int32_t id, const char* line);

// ---- execution rings and the freeze check ----------------------------------
void dbg_cmd_irqctx_ring(int32_t id, const char* line);
void dbg_cmd_sp_ring(int32_t id, const char* line);
void dbg_cmd_disp_ring(int32_t id, const char* line);
void dbg_cmd_d44_ring(int32_t id, const char* line);
void dbg_cmd_present_ring(int32_t id, const char* line);
void dbg_cmd_freeze_check(int32_t id, const char* line);

// ---- freeze, watch, event-ring and dirty-RAM -------------------------------
void dbg_cmd_insn_freeze(int32_t id, const char* line);
void dbg_cmd_insn_freeze_status(int32_t id, const char* line);
void dbg_cmd_insn_freeze_target(int32_t id, const char* line);
void dbg_cmd_insn_freeze_snapshot(int32_t id, const char* line);
void dbg_cmd_dirty_insn_gate(int32_t id, const char* line);
void dbg_cmd_s3_smear_watch(int32_t id, const char* line);
void dbg_cmd_callret_watch(int32_t id, const char* line);
void dbg_cmd_ra_load_watch(int32_t id, const char* line);
void dbg_cmd_event_ring_dump(int32_t id, const char* line);
void dbg_cmd_event_ring_tail(int32_t id, const char* line);
void dbg_cmd_event_ring_clear(int32_t id, const char* line);
void dbg_cmd_dirty_ram_stats(int32_t id, const char* line);
void dbg_cmd_dirty_ram_unsupported(int32_t id, const char* line);
void dbg_cmd_chain_trace(int32_t id, const char* line);

// ---- code-path logs, function-entry tracing, lockstep, boundary probe ------
void dbg_cmd_fntrace_arm(int32_t id, const char* line);
void dbg_cmd_fntrace_arm_clear(int32_t id, const char* line);
void dbg_cmd_fntrace_armed(int32_t id, const char* line);
void dbg_cmd_fntrace_clear(int32_t id, const char* line);
void dbg_cmd_fntrace_dump(int32_t id, const char* line);
void dbg_cmd_dirty_block_log(int32_t id, const char* line);
void dbg_cmd_dirty_flow_log(int32_t id, const char* line);
void dbg_cmd_dirty_insn_log(int32_t id, const char* line);
void dbg_cmd_dirty_block_dump_file(int32_t id, const char* line);
void dbg_cmd_dirty_insn_dump_file(int32_t id, const char* line);
void dbg_cmd_lockstep(int32_t id, const char* line);
void dbg_cmd_lockstep_func(int32_t id, const char* line);
void dbg_cmd_xprobe(int32_t id, const char* line);
void dbg_cmd_xprobe_arm(int32_t id, const char* line);
void dbg_cmd_xprobe_watch(int32_t id, const char* line);

// ---- frame history, snapshots and the dirty break --------------------------
void dbg_cmd_history(int32_t id, const char* line);
void dbg_cmd_get_frame(int32_t id, const char* line);
void dbg_cmd_frame_range(int32_t id, const char* line);
void dbg_cmd_frame_timeseries(int32_t id, const char* line);
void dbg_cmd_first_failure(int32_t id, const char* line);
void dbg_cmd_read_frame_ram(int32_t id, const char* line);
void dbg_cmd_set_snapshot(int32_t id, const char* line);
void dbg_cmd_get_snapshots(int32_t id, const char* line);
void dbg_cmd_dirty_break_range(int32_t id, const char* line);
void dbg_cmd_dirty_break_clear(int32_t id, const char* line);
void dbg_cmd_dirty_break_state(int32_t id, const char* line);
