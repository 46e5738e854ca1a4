// The parity probe and the device-event probe.
//
// The parity probe follows one guest thread: at every guest function entry
// and high-level thread switch it records, while the current thread control
// block is the armed one, the block's state words and up to six watched
// guest words with what the last store to each was, when and under which
// block. Reaching the trigger address freezes it. The device-event probe
// records every interrupt the devices raise. Both are off unless switched
// on; off, their hooks in the machine cost one flag test.
#pragma once

#include <cstdint>

#include "debug/services/dbg.h"

struct DbgHooks;

constexpr uint32_t kParityRecords = 131072;
constexpr uint32_t kParityWatch = 6;
constexpr uint32_t kDevtraceRecords = 1048576;

enum ParityKind : uint32_t {
    PARITY_DISPATCH = 0,
    PARITY_CHANGETHREAD = 1,
    PARITY_RFE = 2,
    PARITY_YIELD = 3,
    PARITY_SAVE = 4,
    PARITY_RESTORE = 5,
    PARITY_TRIGGER = 6,
};

struct ParityRecord {
    uint64_t seq;
    uint32_t frame;
    uint32_t kind;
    uint64_t cycle;
    uint32_t tcb;  // the current thread control block
    uint32_t value, ra, sp;
    uint32_t tcb_word1, tcb_word2;  // at armed block + the two offsets
    uint32_t site;
    uint32_t watched[kParityWatch];  // current values
    uint32_t store_value[kParityWatch];
    uint64_t store_cycle[kParityWatch];
    uint32_t store_frame[kParityWatch];
    uint32_t marker[kParityWatch];
};
static_assert(sizeof(ParityRecord) == 200);

struct DevtraceRecord {
    uint64_t seq, cycle;
    uint32_t frame, source, value;
};

// Sets the machine's hook flags from the probes' state; called whenever a
// probe is armed or cleared.
void dbg_probes_publish_flags();
void dbg_parity_enable(int on);
int dbg_parity_frozen();
uint64_t dbg_parity_count();
void dbg_parity_arm(uint32_t tcb, uint32_t trigger, uint32_t offset1, uint32_t offset2, const uint32_t* watch,
                    int count);
void dbg_parity_clear();
// The recorder and the store note themselves (the machine reaches them
// through dbg_parity_record and dbg_parity_note_store).
void dbg_parity_record_now(uint32_t kind, uint32_t value, uint32_t ra, uint32_t sp, uint32_t site,
                           DbgWordReader read32, CpuContext* context);
void dbg_parity_note_store_now(uint32_t address, uint32_t size, uint32_t value);
// The last min(n, count, capacity) records, oldest first; how many.
uint32_t dbg_parity_copy(ParityRecord* out, uint32_t n);
const char* parity_kind_name(uint32_t kind);

void dbg_devtrace_enable(int on);
int dbg_devtrace_enabled();
uint64_t dbg_devtrace_count();
void dbg_devtrace_clear();
void dbg_devtrace_record_now(uint32_t source, uint32_t value);
uint32_t dbg_devtrace_copy(DevtraceRecord* out, uint32_t n);
const char* irq_source_name(uint32_t source);

// Start-up arming from PSX_PARITY_TRACE, PSX_PARITY_TCB, PSX_PARITY_TRIGGER,
// PSX_PARITY_WATCH and PSX_DEVTRACE (after the CPU context is set up).
void dbg_probes_arm_from_env();

void dbg_probes_fill_hooks(DbgHooks* hooks);
void dbg_probes_install();
