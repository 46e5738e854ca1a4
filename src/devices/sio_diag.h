// The SIO port's diagnostic logs: a trace of every exchanged byte, a log of
// the ACK interrupts raised, the ring of closed memory-card transactions,
// the card hand-off log, the pacing and ACK-arming counters. None of it
// changes the emulation. The two large logs and the transaction ring are
// armed while a debug transport is attached (nothing else could read them):
// disarmed they hold no memory and cost one flag test per byte. The
// hand-off log (256 entries) and the counters are always kept. Main thread
// only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "devices/memcard.h"

constexpr uint32_t kSioTraceEntries = 1048576;
constexpr uint32_t kSioIrqEntries = 1048576;
constexpr uint32_t kCardTxnRing = 65536;
constexpr uint32_t kCardHandoffEntries = 256;

struct SioTraceEntry {
    uint32_t seq;
    uint8_t tx, rx;
    uint8_t card_before, card_after;
    uint8_t dev_before, dev_after;
    uint16_t ctrl;
    uint32_t func;
    uint8_t abort;
    uint8_t legacy_countdown;  // 255 when larger
    uint8_t in_exception;
    uint8_t counter;  // guest RAM byte at 0x00007514
    uint32_t sr;
    uint8_t slot0, slot1;  // parked card states
};

struct SioIrqEntry {
    uint32_t seq;
    uint32_t byte_seq;
    uint32_t istat_before, istat_after;
    uint32_t card_state;
    uint32_t device;
    uint32_t ctrl;
    uint32_t func;
    uint32_t counter;  // guest RAM byte at 0x00007514
    uint8_t source;    // 1 card, 2 pad
    uint8_t slot;
    uint8_t delay;  // the ACK source's marker
};

// Card hand-off kinds.
enum CardHandoffKind : uint8_t {
    kHandoffProbeAbort = 1,
    kHandoffB7Set = 2,
    kHandoffB7Clear = 3,
    kHandoffTx = 4,
    kHandoffCardAck = 5,
    kHandoffUnstick = 6,
    kHandoffSelectFlushAck = 7,
    kHandoffAckDeferred = 8,
    kHandoffNestIrqPulse = 9,
    kHandoffB7Hold = 10,
};

struct CardHandoffEntry {
    uint8_t kind;
    uint8_t byte;
    uint16_t imask;  // I_MASK & 0x7FF
    uint32_t pc;     // last store pc
    uint32_t func;
    uint32_t w1, w2, w3;  // the guest words at 0x800A6C10, 0x800B4E30, 0x800B4E38
    uint64_t cycle;
};

// Per device (card, pad, none): what a data write armed.
struct SioArmAudit {
    uint32_t tx_total, armed, no_ack, no_ackirqen;
    uint32_t ctrl_last, stat_pre_last, stat_post_last;
};

struct SioPaceState {
    uint32_t cycle_paced;
    uint32_t quantum;
    uint32_t shift_active, shift_remaining;
    uint32_t tx_buffered;
    uint32_t ack_active, ack_remaining;
    uint32_t bus_owner;  // 0 none, 1 card, 2 pad, else unknown
    uint32_t bus_byte_index;
    uint64_t tx_writes_buffered, tx_writes_dropped_busy, tx_writes_dropped_cross_device;
    uint64_t tx_buffer_promoted, tx_buffer_promoted_during_card;
    uint64_t pad_byte_processed_in_card_data, cross_device_pad_during_card;
    uint32_t timing_active;
};

struct SioBurstStats {
    uint64_t calls, iters_total, iter_max, break_idle, break_mode_clear, break_capped, fires_in_burst, last_iters;
    uint32_t last_break_reason;  // 1 idle, 2 mode clear, 3 capped, else none
};

// ---- arming ------------------------------------------------------------------
extern bool g_sio_diag_armed;
// Arming allocates the large logs (empty); disarming frees them.
void sio_diag_arm(int on);
inline bool sio_diag_armed() { return g_sio_diag_armed; }

// ---- recording (the SIO port and the card protocol) --------------------------
// One exchanged byte, after the exchange.
void sio_diag_note_byte(uint8_t tx, int32_t card_before, int32_t dev_before, int aborted);
// An ACK interrupt was raised.
void sio_diag_note_irq(uint32_t istat_before);
void sio_diag_note_txn(const CardTxnEntry& record);
void card_handoff_note(uint8_t kind, uint8_t byte);
// A data write's hand-off entry: 0x81 with select marks card traffic seen.
void card_handoff_note_tx(uint8_t byte, uint16_t ctrl);
void sio_diag_note_arm(int device, int armed, int ack, int ack_irq, uint16_t ctrl, uint16_t stat_pre,
                       uint16_t stat_post, int32_t legacy_countdown);
void sio_diag_count_buffered();
void sio_diag_count_promoted(int during_card);
void sio_diag_count_pad_in_card_data();
// Clears the hand-off log, the counters and the logs (SIO reset).
void sio_diag_reset();

// ---- reading (debug commands) ------------------------------------------------
// Ring and next write index; returns the total written (the ring is null
// while disarmed).
uint32_t sio_get_trace(const SioTraceEntry** ring, uint32_t* write_index);
uint32_t sio_get_irq_log(const SioIrqEntry** ring, uint32_t* write_index);
// Closed transactions (ring of kCardTxnRing, null while disarmed) and the
// open flag; returns how many closed.
uint32_t card_get_txn_log(const CardTxnEntry** ring, uint32_t* write_index, int* open);
const CardHandoffEntry* card_get_handoff_log(uint32_t* write_index, uint64_t* total);
uint32_t card_handoff_log_capacity();
int card_traffic_seen();
void sio_get_arm_audit(SioArmAudit out[3]);  // card, pad, none
int32_t sio_arm_audit_ack_delay();
void sio_get_pace_state(SioPaceState* out);
void sio_get_burst_stats(SioBurstStats* out);
uint16_t sio_last_ctrl_on_tx();
// The guest function running at the last card select (0x81 with select).
uint32_t sio_card_last_caller();
