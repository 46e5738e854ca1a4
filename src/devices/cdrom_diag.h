// The CD-ROM drive's diagnostic rings and read statistics: an event trace of
// register accesses, commands, responses and sectors; a command history; a
// sector history with the first bytes of each sector; read bursts; per-sector
// timing records with a statistics window; the warm-route status. None of it
// changes the emulation. Main thread only.
#pragma once

#include "devices/cdrom.h"

#include <cstddef>
#include <cstdint>

constexpr size_t kCdromTraceEntries = 65536;
constexpr size_t kCdromCommandEntries = 8192;
constexpr size_t kCdromSectorEntries = 8192;
constexpr size_t kCdromBurstEntries = 128;
constexpr size_t kCdromTimingEntries = 4096;
constexpr int kCdromSectorPreview = 128;

struct CdromTraceEntry {
    uint64_t seq;
    int32_t value;
    int32_t argument;
    uint32_t function, pc;  // the core's diagnostic guest words
    uint32_t frame;
    uint32_t istat;
    uint8_t kind;
    uint8_t width;
    // Snapshot of the drive.
    uint8_t index, status, irq_enable, irq_type, param_count, response_pos, response_len;
    uint8_t data_ready, request, mode, pending_cmd, pending_active, reading, read_cmd;
    int32_t slot_pos, slot_len, pending_left, read_delay;
};

struct CdromCommandEntry {
    uint64_t seq;
    uint64_t cycle;
    uint32_t frame;
    uint32_t function, pc;
    uint32_t istat;
    uint8_t kind;  // 'C' executed, 'Q' queued
    uint8_t command;
    uint8_t param_count;
    uint8_t params[16];
    uint8_t status, request, irq_enable, irq_type, mode;
    uint8_t setloc_m, setloc_s, setloc_f, read_m, read_s, read_f;
    uint8_t read_cmd, reading, pending_cmd, pending_active, queued_cmd, queued_active;
};

struct CdromSectorEntry {
    uint64_t seq;
    int32_t lba;
    int32_t length;
    uint32_t frame;
    uint8_t mode_reg, raw, sector_mode, file, channel, submode, coding;
    uint8_t delivered, xa_result, skipped;
    uint16_t preview_length;
    uint8_t preview[kCdromSectorPreview];
};

// Timing record flags.
constexpr uint8_t kCdTimeData = 0x01;
constexpr uint8_t kCdTimeDmaBusy = 0x02;
constexpr uint8_t kCdTimeHeld = 0x04;
constexpr uint8_t kCdTimeHeldLost = 0x08;
constexpr uint8_t kCdTimeQueued = 0x10;
constexpr uint8_t kCdTimeRaised = 0x20;

struct CdromTimingRecord {
    uint64_t seq;
    uint64_t due;
    uint64_t fetched;
    uint64_t queued;
    uint64_t raised;
    uint32_t frame;
    int32_t lba;
    uint8_t flags;
};

struct CdromDebugState {
    uint64_t trace_count;
    uint8_t index, status, request, irq_enable, irq_type, mode;
    uint8_t setloc_m, setloc_s, setloc_f;
    uint8_t pending_cmd, queued_cmd;
    int32_t queued_active, queued_count;
    int32_t disc_present;
    int32_t param_count, response_pos, response_len;
    int32_t slot_pos, slot_unread, slot_len;
    int32_t reading;
    int32_t read_m, read_s, read_f;
    uint8_t read_cmd, filter_file, filter_channel, muted;
    int32_t read_delay;
    int32_t irq_left, pending_left;
    int32_t pending_active, irq_raised, held;
    int32_t divisor;
    uint32_t istat;
    int32_t last_lba, last_length;
    uint32_t last_frame;
    uint8_t last_mode_reg, last_raw;
    uint64_t held_count, lost, lag, overwritten, stalls, stalled_cycles;
};

struct CdromDumpInfo {
    int32_t slot_unread, slot_pos, slot_len;
    int32_t last_lba, last_length;
    uint32_t last_frame;
    uint8_t last_mode_reg, last_raw;
};

// ---- recording (read engine and controller) -------------------------------
// Clears the trace, the command history and the sector history (reset).
void cdrom_diag_reset();
void cdrom_record_sector(int32_t lba, const uint8_t header[5], int delivered, int xa_result);
// A burst was extended (fresh = 0) or a new one started (fresh = 1).
void cdrom_record_burst(const CdromBurst& burst, int fresh);
// Opens a timing record for a sector due now; returns its sequence number.
uint64_t cdrom_timing_open(uint64_t due, int32_t lba);
void cdrom_timing_flag(uint64_t seq, uint8_t flags);
// The record's INT1 was queued now.
void cdrom_timing_queued(uint64_t seq);
// Interrupt 2 was raised now for a response of `type`.
void cdrom_timing_irq_raised(uint8_t type);
// The read engine's held data-ready response and its record.
void cdrom_timing_hold(uint64_t seq);
uint64_t cdrom_timing_held();

// ---- reading (debug commands) -------------------------------------------
void cdrom_get_state(CdromDebugState* out);
const CdromTraceEntry* cdrom_get_trace(uint64_t* total);
const CdromCommandEntry* cdrom_get_command_history(uint64_t* total);
const CdromSectorEntry* cdrom_get_sector_history(uint64_t* total);
void cdrom_clear_trace();
void cdrom_clear_command_history();
void cdrom_clear_sector_history();
size_t cdrom_dump_sector(int32_t offset, int32_t length, uint8_t* buffer, CdromDumpInfo* info);
size_t cdrom_burst_count();
// Newest first; returns the number copied.
size_t cdrom_get_bursts(CdromBurst* records, size_t n);
uint64_t cdrom_timing_record_count();
int cdrom_get_timing_record(uint64_t seq, CdromTimingRecord* out);
void cdrom_reset_timing_stats();
// JSON members without braces, truncated to `size`; returns the length
// the whole text has.
size_t cdrom_format_timing_stats(char* buffer, size_t size);
size_t cdrom_format_warm_route_status(char* buffer, size_t size);
