// The guest-thread and register traces of the debug interface that live
// beside the shared rings: the saved-register trace (never allocated: no
// recorder), the probe trace (no recorder) and the SIO control-register
// trace; and the recorders that fill the thread, restore, SIO pc and SIO
// control-register traces from the kernel, the exception unwinding and the
// SIO port while a debug transport is attached.
#pragma once

#include <cstdint>

#include "debug/dbg_rings.h"

struct SregRecord {
    uint64_t seq;
    uint32_t tcb, func, ra, sp;
    uint32_t s[8], prev_s[4], a[4];
    uint32_t stk[7];  // sp + 0x10, 0x14, 0x18, 0x1C, 0x20, 0x28, 0x40
    uint32_t task_ptr, task_state, task_mode, task_submode, frame;
    uint8_t reason;
};

struct ProbeRecord {
    uint64_t seq;
    uint32_t pc, func, store_pc, byte_seq, ra, sp, v0, v1, a0, a1, a2, a3, sr, epc, istat, imask, frame;
    uint8_t in_exc;
};

constexpr uint32_t kSregRecords = 262144;
constexpr uint32_t kSregThreadTableBytes = 1280;
constexpr uint32_t kProbeRecords = 65536;
constexpr uint32_t kSioCtrlRecords = 65536;

// Null: the saved-register trace is allocated only by a recorder.
const SregRecord* dbg_sreg_trace(uint64_t* total);
void dbg_sreg_trace_clear();

uint64_t dbg_probe_trace_total();
const ProbeRecord* dbg_probe_trace_slot(uint64_t index);
void dbg_probe_trace_clear();

uint64_t dbg_sio_ctrl_trace_total();
const SioCtrlRecord* dbg_sio_ctrl_trace_slot(uint64_t index);
void dbg_sio_ctrl_trace_clear();

// Plugs the recorders into the machine (dbg_init); arm follows the
// transport: on when it attaches, off when it detaches.
void dbg_guest_traces_install();
void dbg_guest_traces_arm(int on);
