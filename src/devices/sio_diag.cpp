// The SIO port's diagnostic logs (see sio_diag.h).
#include "devices/sio_diag.h"

#include <cstdlib>
#include <cstring>

#include "core/clock.h"
#include "core/irq.h"
#include "core/memory.h"
#include "debug/services/dbg.h"
#include "devices/sio_internal.h"
#include "psx_runtime.h"

using namespace sio_detail;

// Records the serial port's activity into ring buffers and counters and hands them to debug
// readers. Storage is split in two: g_logs holds three heap rings that exist only while armed, and
// g_kept is static and recorded at all times. A ring is written at its running total modulo its
// capacity, then the total goes up, so the write index also marks the oldest entry once the ring
// has wrapped. The flag below is set only after all three allocations succeed, which lets the ring
// recorders test it alone before they index a ring.
bool g_sio_diag_armed = false;

namespace {

constexpr uint32_t kCounterByte = 0x00007514;
constexpr uint32_t kWord1 = 0x800A6C10;
constexpr uint32_t kWord2 = 0x800B4E30;
constexpr uint32_t kWord3 = 0x800B4E38;

// The totals count entries written since arming or the last reset, not entries still held, so they
// can exceed the ring capacities.
struct Logs {
    SioTraceEntry* trace = nullptr;
    uint32_t trace_total = 0;
    SioIrqEntry* irq = nullptr;
    uint32_t irq_total = 0;
    CardTxnEntry* txn = nullptr;
    uint32_t txn_total = 0;
} g_logs;

// Lives apart from the heap rings so that disarming leaves it intact; only sio_diag_reset clears
// it.
struct Kept {
    CardHandoffEntry handoff[kCardHandoffEntries];
    uint64_t handoff_total;
    int traffic_seen;
    SioArmAudit audit[3];
    int32_t audit_ack_delay;
    uint16_t last_ctrl_on_tx;
    uint32_t last_caller;
    uint64_t buffered, promoted, promoted_card, pad_in_card_data;
} g_kept = {};

// Host-access reads: the logs never show up in the memory traces.
uint8_t counter_byte() { return mem_ram()[kCounterByte]; }

// Also serves a half-finished allocation, since free accepts null. Resetting the struct nulls the
// pointers and zeroes the totals, which is how the readers see an empty, disarmed log.
void free_logs() {
    std::free(g_logs.trace);
    std::free(g_logs.irq);
    std::free(g_logs.txn);
    g_logs = Logs{};
}

}  // namespace

// Repeating the current state does nothing, so arming twice keeps the recorded entries. If one
// allocation fails, the others are released and the port stays disarmed, with no report to the
// caller.
void sio_diag_arm(int on) {
    if (on && !g_sio_diag_armed) {
        g_logs.trace = static_cast<SioTraceEntry*>(std::calloc(kSioTraceEntries, sizeof(SioTraceEntry)));
        g_logs.irq = static_cast<SioIrqEntry*>(std::calloc(kSioIrqEntries, sizeof(SioIrqEntry)));
        g_logs.txn = static_cast<CardTxnEntry*>(std::calloc(kCardTxnRing, sizeof(CardTxnEntry)));
        if (!g_logs.trace || !g_logs.irq || !g_logs.txn) {
            free_logs();
            return;
        }
        g_sio_diag_armed = true;
    } else if (!on && g_sio_diag_armed) {
        g_sio_diag_armed = false;
        free_logs();
    }
}

// The caller passes the earlier card and device states because g_sio already holds the ones after
// the exchange.
void sio_diag_note_byte(uint8_t tx, int32_t card_before, int32_t dev_before, int aborted) {
    if (!g_sio_diag_armed) return;
    const SioState& s = g_sio;
    // The capacity is a power of two, so slots stay in sequence even when the 32-bit total wraps
    // to 0.
    SioTraceEntry& e = g_logs.trace[g_logs.trace_total % kSioTraceEntries];
    e.seq = g_logs.trace_total;
    e.tx = tx;
    e.rx = s.rx;
    e.card_before = uint8_t(card_before);
    e.card_after = uint8_t(s.card.state);
    e.dev_before = uint8_t(dev_before);
    e.dev_after = uint8_t(s.selected);
    e.ctrl = s.ctrl;
    e.func = current_func;
    e.abort = uint8_t(aborted ? 1 : 0);
    // Clamped to fit a byte: 300 is stored as 255 and -5 as 0.
    e.legacy_countdown = uint8_t(s.legacy_countdown > 254 ? 255 : (s.legacy_countdown < 0 ? 0 : s.legacy_countdown));
    e.in_exception = uint8_t(irq_in_exception() ? 1 : 0);
    e.counter = counter_byte();
    e.sr = dbg_guest_sr();
    e.slot0 = uint8_t(s.parked[0].state);
    e.slot1 = uint8_t(s.parked[1].state);
    ++g_logs.trace_total;
}

void sio_diag_note_irq(uint32_t istat_before) {
    if (!g_sio_diag_armed) return;
    const SioState& s = g_sio;
    SioIrqEntry& e = g_logs.irq[g_logs.irq_total % kSioIrqEntries];
    e.seq = g_logs.irq_total;
    e.byte_seq = s.ack_source.trace;
    e.istat_before = istat_before;
    e.istat_after = irq_get_stat();
    // Card state, source and slot come from the stored ACK source, while the device is the port's
    // selection at the time of this call.
    e.card_state = uint32_t(s.ack_source.card_state);
    e.device = uint32_t(s.selected);
    e.ctrl = s.ctrl;
    e.func = current_func;
    e.counter = counter_byte();
    e.source = s.ack_source.kind;
    e.slot = s.ack_source.port;
    e.delay = s.ack_source.marker;
    ++g_logs.irq_total;
}

void sio_diag_note_txn(const CardTxnEntry& record) {
    if (!g_sio_diag_armed) return;
    g_logs.txn[g_logs.txn_total % kCardTxnRing] = record;
    ++g_logs.txn_total;
}

// Not gated by the armed flag; from the 257th entry on, each call overwrites the oldest.
void card_handoff_note(uint8_t kind, uint8_t byte) {
    CardHandoffEntry& e = g_kept.handoff[g_kept.handoff_total % kCardHandoffEntries];
    e.kind = kind;
    e.byte = byte;
    e.imask = uint16_t(irq_get_mask() & 0x7FFu);
    e.pc = last_store_pc;
    e.func = current_func;
    // The guest words are read only in the game whose card code they
    // belong to; elsewhere RAM at these addresses is just as harmless.
    e.w1 = mem_read32(kWord1);
    e.w2 = mem_read32(kWord2);
    e.w3 = mem_read32(kWord3);
    e.cycle = cpu_cycles_now();
    ++g_kept.handoff_total;
}

void card_handoff_note_tx(uint8_t byte, uint16_t ctrl) {
    g_kept.last_ctrl_on_tx = ctrl;
    // Latches on the first 0x81 sent with control bit 1 set, and holds until reset. Testing it
    // before the filter below lets that very byte be logged too.
    if (byte == 0x81 && (ctrl & 0x2)) {
        g_kept.traffic_seen = 1;
        g_kept.last_caller = current_func;
    }
    if (!g_kept.traffic_seen) return;
    // Matches on value alone, so a 0x52 in the middle of a data block is logged as well.
    if (byte == 0x81 || byte == 0x52 || byte == 0x53 || byte == 0x57) card_handoff_note(kHandoffTx, byte);
}

void sio_diag_note_arm(int device, int armed, int ack, int ack_irq, uint16_t ctrl, uint16_t stat_pre,
                       uint16_t stat_post, int32_t legacy_countdown) {
    // Card, pad, none.
    SioArmAudit& a = g_kept.audit[device == kSelCard ? 0 : (device == kSelPad ? 1 : 2)];
    ++a.tx_total;
    if (armed) ++a.armed;
    if (!ack) ++a.no_ack;
    // Exclusive with no_ack: a byte without an ACK counts only there, whatever the interrupt
    // enable says.
    if (ack && !ack_irq) ++a.no_ackirqen;
    a.ctrl_last = ctrl;
    a.stat_pre_last = stat_pre;
    a.stat_post_last = stat_post;
    if (device == kSelCard) g_kept.audit_ack_delay = legacy_countdown;
}

void sio_diag_count_buffered() { ++g_kept.buffered; }

void sio_diag_count_promoted(int during_card) {
    ++g_kept.promoted;
    if (during_card) ++g_kept.promoted_card;
}

void sio_diag_count_pad_in_card_data() { ++g_kept.pad_in_card_data; }

void sio_diag_reset() {
    g_kept = Kept{};
    // The rings stay allocated and keep their old contents, so only the totals tell which entries
    // are valid. Sequence numbers restart at 0.
    g_logs.trace_total = g_logs.irq_total = g_logs.txn_total = 0;
}

// With a total of 1048579 the write index is 3, and slot 3 holds the oldest entry. The ring
// pointer is valid only until disarming frees it.
uint32_t sio_get_trace(const SioTraceEntry** ring, uint32_t* write_index) {
    if (ring) *ring = g_logs.trace;
    if (write_index) *write_index = g_logs.trace_total % kSioTraceEntries;
    return g_logs.trace ? g_logs.trace_total : 0;
}

uint32_t sio_get_irq_log(const SioIrqEntry** ring, uint32_t* write_index) {
    if (ring) *ring = g_logs.irq;
    if (write_index) *write_index = g_logs.irq_total % kSioIrqEntries;
    return g_logs.irq ? g_logs.irq_total : 0;
}

uint32_t card_get_txn_log(const CardTxnEntry** ring, uint32_t* write_index, int* open) {
    if (ring) *ring = g_logs.txn;
    if (write_index) *write_index = g_logs.txn_total % kCardTxnRing;
    // Asked of the card code directly, so the open flag is reported even while disarmed.
    if (open) *open = card_get_current_txn() ? 1 : 0;
    return g_logs.txn ? g_logs.txn_total : 0;
}

// The ring is static, so this pointer stays valid across arming and disarming; a reset clears its
// contents in place.
const CardHandoffEntry* card_get_handoff_log(uint32_t* write_index, uint64_t* total) {
    if (write_index) *write_index = uint32_t(g_kept.handoff_total % kCardHandoffEntries);
    if (total) *total = g_kept.handoff_total;
    return g_kept.handoff;
}

uint32_t card_handoff_log_capacity() { return kCardHandoffEntries; }

int card_traffic_seen() { return g_kept.traffic_seen; }

void sio_get_arm_audit(SioArmAudit out[3]) { std::memcpy(out, g_kept.audit, sizeof g_kept.audit); }

int32_t sio_arm_audit_ack_delay() { return g_kept.audit_ack_delay; }

void sio_get_pace_state(SioPaceState* out) {
    const SioState& s = g_sio;
    *out = SioPaceState{};
    out->cycle_paced = 1;
    out->quantum = 64;
    out->shift_active = s.xfer.active;
    // Without the clamp, a countdown of -1 would turn into 4294967295 in the unsigned field.
    out->shift_remaining = uint32_t(s.xfer.countdown > 0 ? s.xfer.countdown : 0);
    out->tx_buffered = s.buffered.flag;
    out->ack_active = s.ack.active;
    out->ack_remaining = uint32_t(s.ack.countdown > 0 ? s.ack.countdown : 0);
    // Burst kind 1 is the card, 2 the pad, 3 another device.
    out->bus_owner = s.burst_count == 0 ? 0 : s.burst_kind;
    out->bus_byte_index = s.burst_count;
    out->tx_writes_buffered = g_kept.buffered;
    out->tx_writes_dropped_busy = s.dropped;
    out->tx_writes_dropped_cross_device = 0;
    out->tx_buffer_promoted = g_kept.promoted;
    out->tx_buffer_promoted_during_card = g_kept.promoted_card;
    out->pad_byte_processed_in_card_data = g_kept.pad_in_card_data;
    out->cross_device_pad_during_card = 0;
    out->timing_active = s.active;
}

// The port serves each access on its own; it never runs access bursts.
void sio_get_burst_stats(SioBurstStats* out) { *out = SioBurstStats{}; }

uint16_t sio_last_ctrl_on_tx() { return g_kept.last_ctrl_on_tx; }

uint32_t sio_card_last_caller() { return g_kept.last_caller; }
