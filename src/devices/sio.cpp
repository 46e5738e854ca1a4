// The SIO0 port: registers, byte timing, the acknowledge line and interrupt
// 7, device selection and the pad protocol (digital, analog, DualShock
// configuration and rumble). The card protocol is in memcard.cpp.
#include "devices/sio.h"

#include <cstring>
#include <initializer_list>

#include "core/clock.h"
#include "core/irq.h"
#include "core/memory.h"
#include "devices/memcard.h"
#include "devices/sio_diag.h"
#include "devices/sio_internal.h"
#include "debug/services/dbg.h"
#include "debug/services/dbg_guest_trace.h"
#include "host/services/diag.h"
#include "host/services/diag_events.h"
#include "platform/env.h"

namespace sio_detail {
// One state for the port and the card protocol: the code here and card_exchange_byte both put
// their answer into `rx`, `stat` and `acked`.
SioState g_sio;
}

using namespace sio_detail;

namespace {

// The literals used below are sums of these: 5 is ready and idle to send, 7 adds a received byte,
// 0x87 the acknowledge, and 0x280 is the acknowledge with the interrupt bit.
constexpr uint16_t kStatTxReady = 0x01, kStatRxReady = 0x02, kStatTxIdle = 0x04, kStatAck = 0x80,
                   kStatIrq = 0x200;
constexpr uint16_t kCtrlTxEnable = 0x01, kCtrlSelect = 0x02, kCtrlAcknowledge = 0x10, kCtrlReset = 0x40,
                   kCtrlAckIrq = 0x1000;

int g_sync_pad_cache = -1;
// All ones means no byte count was seen yet, so the next busy check takes whatever it finds as
// progress.
uint64_t g_transfer_seq_seen = ~0ull;
uint64_t g_transfer_seq_cycle = 0;

bool good_port(int port) { return port == 0 || port == 1; }

// Bit 13 of CTRL picks the port, so the result is 0 or 1.
int ctrl_port() { return (g_sio.ctrl >> 13) & 1; }

// Clears the transfer, the buffered byte, the ACK timer and the burst.
void clear_timers() {
    // The status register is left as it is; callers set the bits that fit their case.
    SioState& s = g_sio;
    s.xfer = {};
    s.buffered = {};
    s.ack = {};
    s.burst_kind = s.burst_count = 0;
    s.active = 0;
}

void pad_idle() {
    g_sio.pad_state = 0;
    g_sio.pad_index = 0;
    g_sio.reply_size = 0;
}

// Registers and protocols as after a CTRL reset.
void reset_registers() {
    SioState& s = g_sio;
    s.mode = 0;
    s.stat = kStatTxReady | kStatTxIdle;
    s.ctrl = 0;
    s.baud = 0;
    pad_idle();
    // Just the transaction ends: the card's slot and flag stay, and so do the parked flags. `rx`
    // and the pads' own settings are not touched either.
    s.card.state = 0;
    card_clear_parked();
    s.selected = kSelNone;
    s.legacy_pending = 0;
    s.legacy_countdown = 0;
    s.ack_level = 0;
    clear_timers();
}

// ---- pad protocol ----------------------------------------------------------

void set_reply(std::initializer_list<uint8_t> bytes) {
    // Bytes past the given ones read as 0. The list must fit the reply buffer; the longest used
    // here has 8 bytes.
    std::memset(g_sio.reply, 0, sizeof g_sio.reply);
    uint8_t n = 0;
    for (uint8_t b : bytes) g_sio.reply[n++] = b;
    g_sio.reply_size = n;
}

void read_reply(const PadPortState& p, uint8_t id) {
    set_reply({id, 0x5A, uint8_t(p.buttons), uint8_t(p.buttons >> 8)});
    // A digital reply is 4 bytes, an analog or configuration one 8. The axes are stored left stick
    // first but sent right stick first, hence the order 2, 3, 0, 1.
    if (p.analog || p.config) {
        g_sio.reply[4] = p.axes[2];
        g_sio.reply[5] = p.axes[3];
        g_sio.reply[6] = p.axes[0];
        g_sio.reply[7] = p.axes[1];
        g_sio.reply_size = 8;
    }
}

void config_reply(const PadPortState& p, uint8_t cmd, bool with_mapping) {
    switch (cmd) {
    case 0x45: set_reply({0xF3, 0x5A, 0x03, uint8_t(p.analog ? 1 : 0), 0x01, 0x02, 0x01, 0x00}); break;
    case 0x46: set_reply({0xF3, 0x5A, 0x00, 0x00, 0x01, 0x02, 0x00, 0x0A}); break;
    case 0x47: set_reply({0xF3, 0x5A, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00}); break;
    case 0x4C: set_reply({0xF3, 0x5A, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00}); break;
    default:
        set_reply({0xF3, 0x5A, 0, 0, 0, 0, 0, 0});
        // The reply carries the mapping as it was before: it is built at the command byte, and
        // pad_exchange_byte stores the new bytes as they come in.
        if (cmd == 0x4D && with_mapping) std::memcpy(g_sio.reply + 2, p.mapping, 6);
        break;
    }
}

// Builds the reply to a command byte; false when the pad gives none.
bool pad_command_reply(PadPortState& p, uint8_t cmd) {
    // The first reply byte tells the mode: 0xF3 in configuration, 0x73 analog, 0x41 digital.
    const uint8_t id = p.config ? 0xF3 : (p.analog ? 0x73 : 0x41);
    if (cmd == 0x42) {
        read_reply(p, id);
        return true;
    }
    // A plain pad knows 0x42 and nothing else.
    if (!p.dualshock) return false;
    if (cmd == 0x43) {
        // Outside configuration mode this command reads like 0x42. The switch into the mode comes
        // later, with the data byte that pad_exchange_byte looks at.
        if (g_sio.config_ignored || p.config) set_reply({0xF3, 0x5A, 0, 0, 0, 0, 0, 0});
        else read_reply(p, id);
        return true;
    }
    // With configuration ignored these commands get a plausible answer although the pad never
    // enters the mode; 0x44 and 0x4F get none.
    if (g_sio.config_ignored) {
        if (cmd == 0x45 || cmd == 0x46 || cmd == 0x47 || cmd == 0x4C || cmd == 0x4D) {
            config_reply(p, cmd, false);
            return true;
        }
        return false;
    }
    if (!p.config) return false;
    switch (cmd) {
    case 0x44: case 0x45: case 0x46: case 0x47: case 0x4C: case 0x4D: case 0x4F:
        config_reply(p, cmd, true);
        return true;
    default: return false;
    }
}

void pad_exchange_byte(uint8_t b) {
    SioState& s = g_sio;
    // State 0 waits for the select byte, 1 takes the command and builds the whole reply, and 2
    // sends the rest of it while acting on the bytes that come in.
    switch (s.pad_state) {
    case 0: {
        // A mode change asked for by the host takes effect here, between transactions, so a reply
        // never changes length halfway. It waits while the pad is in configuration mode or locked;
        // 0xFF means no request.
        for (PadPortState& p : s.pads) {
            if (p.request != 0xFF && !p.config && !p.lock) {
                p.analog = p.request;
                p.request = 0xFF;
            }
        }
        const int port = s.port;
        if (b == 0x01 && good_port(port) && (s.connected_mask >> port) & 1) {
            s.pad_port = port;
            s.stat |= 0x87;
            s.acked = 1;
            s.pad_state = 1;
        } else {
            // No pad at this port: without an acknowledge the state stays 0 and the game reads
            // 0xFF.
            s.stat |= 7;
        }
        s.rx = 0xFF;
        return;
    }
    case 1: {
        s.pad_command = b;
        s.pad_index = 1;
        const int p = s.pad_port;
        if (good_port(p) && ((s.connected_mask >> p) & 1) && pad_command_reply(s.pads[p], b)) {
            // The id byte answers the command itself, so the index already stands at 1 for the
            // next byte.
            s.rx = s.reply[0];
            s.pad_state = 2;
            s.stat |= 0x87;
            s.acked = 1;
        } else {
            pad_idle();
            s.rx = 0xFF;
            s.stat |= 7;
        }
        return;
    }
    default: {
        // The first byte after the command has index 1 and brings back 0x5A. The six bytes from
        // index 2 on line up with the six mapping entries.
        const uint8_t i = s.pad_index;
        if (good_port(s.pad_port)) {
            PadPortState& p = s.pads[s.pad_port];
            if (i >= 2 && i <= 7) {
                if (s.pad_command == 0x42) {
                    // An entry of 0 sends this byte to the small motor and 1 to the large one.
                    // After a reset the entries are 0xFF, so neither motor moves until the game
                    // has mapped it.
                    if (p.mapping[i - 2] == 0) p.small_motor = b;
                    else if (p.mapping[i - 2] == 1) p.large_motor = b;
                } else if (s.pad_command == 0x4D) {
                    p.mapping[i - 2] = b;
                }
            }
            if (!s.config_ignored) {
                // A 1 enters configuration mode, and any other value leaves it.
                if (s.pad_command == 0x43 && i == 2) p.config = b == 1;
                if (s.pad_command == 0x44 && i == 2) {
                    p.analog = b == 1;
                    // The game's own choice of mode cancels a request the host still has waiting.
                    p.request = 0xFF;
                }
                if (s.pad_command == 0x44 && i == 3) {
                    if (b == 3) p.lock = 1;
                    else if (b == 2) p.lock = 0;
                }
            }
        }
        if (i < s.reply_size) {
            s.rx = s.reply[i];
            s.pad_index = uint8_t(i + 1);
            // The last byte goes out without an acknowledge. In a digital poll of five exchanges
            // that is reply[3], and the pad is then ready for a new select byte.
            if (s.pad_index < s.reply_size) {
                s.stat |= 0x87;
                s.acked = 1;
            } else {
                s.stat |= 7;
                pad_idle();
            }
        } else {
            pad_idle();
            s.rx = 0xFF;
            s.stat |= 7;
        }
        return;
    }
    }
}

// ---- byte exchange -----------------------------------------------------------

void select_card_and_exchange() {
    SioState& s = g_sio;
    s.selected = kSelCard;
    // Opened before the exchange, so that card_note_byte finds a record for the select byte too.
    if (!card_txn_is_open()) card_txn_begin(s.port);
    card_exchange_byte(0x81);
}

void sio_exchange_byte(uint8_t b) {
    SioState& s = g_sio;
    // The device that takes the byte sets this again if it acknowledges. The values saved next are
    // from before the byte, for the notes at the end.
    s.acked = 0;
    const int32_t card_before = s.card.state;
    const int32_t dev_before = s.selected;
    const uint64_t aborts_before = card_counters().aborts;
    const int32_t pad_before = s.pad_state;
    bool card_byte = false;
    if (s.selected == kSelPad) {
        pad_exchange_byte(b);
    } else if (s.selected == kSelCard) {
        // While a transaction runs, every byte belongs to the card, even 0x01 or 0x81. Between
        // transactions 0x81 starts a new one, and any other byte lets go of the card.
        if (s.card.state != 0) {
            card_byte = true;
            card_exchange_byte(b);
        } else if (b == 0x81) {
            card_byte = true;
            select_card_and_exchange();
        } else {
            s.selected = kSelNone;
            s.port = ctrl_port();
            if (b == 0x01) {
                s.selected = kSelPad;
                pad_exchange_byte(b);
            } else {
                s.rx = 0xFF;
                s.stat |= 5;
            }
        }
    } else {
        // The port is taken from CTRL while no device is selected and then stays with the one that
        // answers.
        s.port = ctrl_port();
        if (b == 0x01) {
            // A pad poll in the middle of a card transaction: the card waits
            // in its slot's parked record.
            if (s.card.state != 0 && good_port(s.card.slot)) {
                s.parked[s.card.slot] = s.card;
                s.card.state = 0;
            }
            s.selected = kSelPad;
            pad_exchange_byte(1);
        } else {
            // Brings back a transaction parked by a pad poll, so the next byte can carry on where
            // it stopped.
            card_txn_restore_slot(s.port);
            if (b != 0x81) {
                if (s.card.state != 0 && s.card.slot == s.port) {
                    s.selected = kSelCard;
                    if (!card_txn_is_open()) card_txn_begin(s.port);
                    card_byte = true;
                    card_exchange_byte(b);
                } else {
                    if (s.card.state != 0) card_txn_end(kCardTxnAbortSlot);
                    s.rx = 0xFF;
                    s.stat |= 5;
                    s.card.state = 0;
                }
            } else {
                if (s.card.state != 0) {
                    // A new select in the middle of a transaction ends the old one. It must be
                    // closed before the state is cleared, because the record stores that state.
                    card_txn_end(kCardTxnAbortReselect);
                    s.card.state = 0;
                }
                s.card.slot = s.port;
                card_byte = true;
                select_card_and_exchange();
            }
        }
    }
    // Past the first two bytes the pad and the card are giving a reply:
    // its last byte is answered without an acknowledge.
    const bool replying = (dev_before == kSelPad && pad_before >= 2) || (card_byte && card_before >= 2);
    if ((s.ctrl & kCtrlSelect) && (s.acked || replying)) ++s.answered;
    // Before the diagnostics: this may close the record as an abort, and the next line tells that
    // from the changed counter.
    if (card_byte) card_note_byte(b, s.rx, card_before);
    if (sio_diag_armed()) sio_diag_note_byte(b, card_before, dev_before, card_counters().aborts != aborts_before);
    // One per exchanged byte, whoever answered; sio_card_transfer_active takes a change as
    // progress.
    ++s.trace_seq;
}

// ---- timing ------------------------------------------------------------------

void ack_complete() {
    SioState& s = g_sio;
    const bool card = s.ack_source.kind == 1 || s.selected == kSelCard;
    // The acknowledge stays visible for two reads of the status register; read_register counts
    // them down.
    s.ack_level = 2;
    s.stat |= kStatAck;
    // Kept from when the byte was written, so the interrupt still comes if the guest has turned it
    // off in CTRL since; turning it on later counts as well.
    const uint32_t irq_enable = s.ack.irq_enable;
    s.ack.active = 0;
    if (!irq_enable && !(s.ctrl & kCtrlAckIrq)) {
        if (!s.xfer.active && !s.buffered.flag) s.active = 0;
        return;
    }
    // A second interrupt 7 on top of a pending one would look like a single one to the guest. The
    // acknowledge is therefore tried again after each retry delay until the bit is clear.
    if (card && (irq_get_stat() & 0x80u)) {
        // The guest has not acknowledged the previous card interrupt yet.
        s.ack = {1, kSioCardAckRetryCycles, 1};
        s.active = 1;
        card_handoff_note(kHandoffAckDeferred, s.rx);
        return;
    }
    s.stat |= kStatIrq;
    const uint32_t istat_before = irq_get_stat();
    irq_raise(7, 0);
    diag_event_push_aux(10, 28, 0);
    if (card) card_handoff_note(kHandoffCardAck, s.rx);
    if (sio_diag_armed()) sio_diag_note_irq(istat_before);
    // `active` lets sio_advance skip an idle port, so it may drop once no transfer, waiting byte
    // or acknowledge is left.
    if (!s.xfer.active && !s.buffered.flag && !s.ack.active) s.active = 0;
}

void transfer_complete() {
    SioState& s = g_sio;
    // A pad select arriving while a card read sends its data.
    if (s.xfer.byte == 0x01 && s.card.state >= 10 && s.card.state <= 12) sio_diag_count_pad_in_card_data();
    sio_exchange_byte(s.xfer.byte);
    const uint32_t ack_enable = s.xfer.ack_enable;
    s.xfer.active = 0;
    // Remembers who answered, 1 for the card and 2 otherwise, because the selection may have
    // changed by the time the acknowledge arrives.
    s.ack_source = {uint8_t(s.selected == kSelCard ? 1 : 2), uint8_t(s.port), 170, uint8_t(s.card.state),
                    s.trace_seq};
    // A device that gave no acknowledge starts no delay, and so no interrupt follows the byte.
    if (s.acked) s.ack = {1, kSioAckCycles, ack_enable};
    if (!s.buffered.flag) {
        // The exchange has already set the acknowledge bit; it is removed here and comes back in
        // ack_complete when the delay is over.
        s.stat = uint16_t((s.stat & ~kStatAck) | 7);
        if (!s.ack.active) s.active = 0;
    } else {
        // The waiting byte gets a full byte time from here and keeps the interrupt setting it was
        // written with.
        s.xfer = {1, kSioByteCycles, s.buffered.byte, s.buffered.ack_enable};
        s.buffered = {};
        ++s.burst_count;
        s.stat = uint16_t((s.stat & ~kStatAck) | 6);
        ++s.buffered_count;
        sio_diag_count_promoted(s.burst_kind == 1);
    }
}

// At most one completion per call; cycles left after it are not carried.
void step_timers(int32_t n) {
    SioState& s = g_sio;
    // Timers that have run out already are settled first, the transfer before the acknowledge,
    // without using up any of `n`.
    const bool xfer_due = s.xfer.active && s.xfer.countdown <= 0;
    const bool ack_due = s.ack.active && s.ack.countdown <= 0;
    if (n <= 0 && !xfer_due && !ack_due) return;
    if (xfer_due) {
        transfer_complete();
        return;
    }
    if (ack_due) {
        s.ack.active = 0;
        ack_complete();
        return;
    }
    // Moves to the nearer of the two deadlines. With n 100, transfer 80 and acknowledge 30, both
    // drop by 30, the acknowledge completes and the transfer has 50 left. On a tie the transfer
    // goes first.
    int32_t step = n;
    bool xfer_done = false, ack_done = false;
    if (s.xfer.active && s.xfer.countdown <= n) {
        step = s.xfer.countdown;
        xfer_done = true;
    }
    if (s.ack.active && s.ack.countdown > 0 &&
        (s.ack.countdown < step || (s.ack.countdown == step && !xfer_done))) {
        step = s.ack.countdown;
        ack_done = true;
        xfer_done = false;
    }
    if (s.xfer.active) s.xfer.countdown -= step;
    if (s.ack.active) s.ack.countdown -= step;
    if (xfer_done) {
        transfer_complete();
    } else if (ack_done) {
        // Cleared before the call, since ack_complete may arm the timer again for a retry.
        s.ack.active = 0;
        ack_complete();
    }
}

void start_or_buffer(uint8_t b) {
    SioState& s = g_sio;
    // The first byte names the burst: 1 for a card, 2 for a pad, 3 for anything else.
    if (s.burst_count == 0) s.burst_kind = b == 0x81 ? 1 : (b == 0x01 ? 2 : 3);
    ++s.burst_count;
    const uint32_t ack_enable = (s.ctrl & kCtrlAckIrq) ? 1 : 0;
    if (!s.xfer.active) {
        s.xfer = {1, kSioByteCycles, b, ack_enable};
        s.stat &= uint16_t(~5u);
        s.active = 1;
    } else if (s.buffered.flag) {
        // One byte can wait behind the one being sent; a third is counted and lost.
        ++s.dropped;
    } else {
        s.buffered = {1, b, ack_enable};
        s.stat &= uint16_t(~4u);
        sio_diag_count_buffered();
    }
}

// The pad answers at once; the acknowledge follows a fixed delay.
void sync_pad_byte(uint8_t b) {
    SioState& s = g_sio;
    ++s.burst_count;
    // This path bypasses the byte timer, so anything still under way is discarded and the reply is
    // in `rx` when the register write returns.
    s.xfer = {};
    s.buffered = {};
    s.ack = {};
    s.burst_kind = 2;
    s.active = 0;
    const uint16_t stat_pre = s.stat;
    sio_exchange_byte(b);
    const bool acked = (s.stat & kStatAck) != 0;
    sio_diag_note_arm(s.selected, acked && (s.ctrl & kCtrlAckIrq), acked, (s.ctrl & kCtrlAckIrq) != 0, s.ctrl,
                      stat_pre, s.stat, s.legacy_countdown);
    // With the interrupt enabled, the acknowledge bit just set is hidden until the timer brings it
    // together with the interrupt. Otherwise it stays visible at once.
    if ((s.stat & kStatAck) && (s.ctrl & kCtrlAckIrq)) {
        s.ack = {1, kSioSyncPadAckCycles, 1};
        s.stat &= uint16_t(~0x85u);
        s.active = 1;
        diag_event_push_aux(9, 28, uint32_t(kSioSyncPadAckCycles));
        s.ack_source = {2, uint8_t(s.port), 170, uint8_t(s.card.state), s.trace_seq};
    } else {
        s.stat |= 5;
    }
}

void write_data(uint8_t b) {
    SioState& s = g_sio;
    ++s.tx_writes;
    s.tx = b;
    card_handoff_note_tx(b, s.ctrl);
    // With the transmitter off the byte stays in `tx` and reaches no device.
    if (!(s.ctrl & kCtrlTxEnable)) {
        ++s.tx_gated;
        return;
    }
    const bool sync_pad = env_bool("PSX_SIO_PAD_SYNC_RX", EnvBool::OnIfOne, g_sync_pad_cache);
    // Cards keep the timed path in this mode too. Pad bytes are known by the selected pad, the
    // running burst or the select byte 0x01.
    if (sync_pad && s.selected != kSelCard && (s.selected == kSelPad || s.burst_kind == 2 || b == 0x01)) {
        sync_pad_byte(b);
        return;
    }
    start_or_buffer(b);
}

// Select dropped: the devices let go of the line.
void deselect() {
    SioState& s = g_sio;
    bool rearm = false;
    int32_t rearm_countdown = 0;
    if (s.selected == kSelCard) {
        // A transfer whose time is up still counts; clear_timers below would lose it.
        if (s.xfer.active && s.xfer.countdown <= 0) transfer_complete();
        if (s.ack.active) {
            // Cleared first, so that finding it set after the call can only mean ack_complete put
            // the acknowledge off again.
            s.ack.active = 0;
            card_handoff_note(kHandoffSelectFlushAck, s.rx);
            ack_complete();
            // A card ACK deferred behind an unacknowledged interrupt survives
            // the deselect.
            if (s.ack.active) {
                rearm = true;
                rearm_countdown = s.ack.countdown < 1 ? kSioCardAckRetryCycles : s.ack.countdown;
            }
        }
        // The game let go before the last byte. The record is closed while the card state still
        // shows where.
        if (card_txn_is_open()) card_txn_end(kCardTxnAbortOther);
        // The next select loads the live transaction from the parked record, so the flag would be
        // lost without this copy.
        if (good_port(s.card.slot)) s.parked[s.card.slot].flag = s.card.flag;
    }
    s.card.state = 0;
    card_clear_parked();
    pad_idle();
    s.selected = kSelNone;
    clear_timers();
    // Has to follow clear_timers, which wipes the acknowledge. The source is marked as the card
    // because nothing is selected any more.
    if (rearm) {
        s.ack = {1, rearm_countdown, 1};
        s.ack_source.kind = 1;
        s.active = 1;
    }
    s.stat |= 5;
    sio_card_unstick_step();
}

void write_ctrl(uint16_t value) {
    SioState& s = g_sio;
    const uint16_t old = s.ctrl;
    // Stored before the steps below, because ack_complete reads the interrupt enable from it when
    // deselect runs it.
    s.ctrl = value;
    if (value & kCtrlAcknowledge) {
        s.ack_level = 0;
        s.stat &= uint16_t(~0x280u);
    }
    // Reset overrides every other bit of the write: CTRL ends up 0. The open record is closed
    // first, while the card state is still there.
    if (value & kCtrlReset) {
        if (card_txn_is_open()) card_txn_end(kCardTxnAbortReset);
        reset_registers();
        return;
    }
    if (!(old & kCtrlSelect) && (value & kCtrlSelect)) s.burst_kind = s.burst_count = 0;
    // Turning the transmitter off cancels whatever is under way. This comes before the select
    // check, so when both bits drop in one write, deselect finds no acknowledge left to deliver.
    if ((old & kCtrlTxEnable) && !(value & kCtrlTxEnable) && (s.xfer.active || s.buffered.flag || s.ack.active)) {
        s.xfer = {};
        s.buffered = {};
        s.ack = {};
        if (!(value & kCtrlSelect)) s.burst_kind = s.burst_count = 0;
        s.stat |= 5;
        s.active = 0;
    }
    if ((old & kCtrlSelect) && !(value & kCtrlSelect)) deselect();
}

// Masking the top three bits makes the mirrors equal: 0x1F801044, 0x9F801044 and 0xBF801044 all
// give 4.
uint32_t reg_offset(uint32_t address) { return (address & 0x1FFFFFFFu) - 0x1F801040u; }

}  // namespace

// ---- registers ---------------------------------------------------------------

// Every 1024th register access gives the debug interface a turn.
static void count_access() {
    if ((g_sio.accesses++ & 0x3FF) == 0x3FF) dbg_poll();
}

static uint32_t read_register(uint32_t address) {
    SioState& s = g_sio;
    sio_sync(0);
    switch (reg_offset(address)) {
    case 0x0: {
        const uint8_t v = s.rx;
        // Reading takes the received mark away but not the byte; a second read returns the same
        // value.
        s.stat &= uint16_t(~kStatRxReady);
        // The next guest store of this data byte shows where the card's
        // data goes in RAM.
        if (s.selected == kSelCard && s.card.state >= 10 && s.card.state <= 12)
            diag_card_write_arm(v, uint16_t(s.card.state), uint8_t(s.card.index), uint8_t(s.card.slot));
        return v;
    }
    case 0x4: {
        const uint16_t v = s.stat;
        // The value was copied first, so the read that uses up the level still shows the
        // acknowledge.
        if (s.ack_level > 0 && --s.ack_level == 0) s.stat &= uint16_t(~kStatAck);
        return v;
    }
    case 0x8: return s.mode;
    case 0xA: return s.ctrl;
    case 0xE: return s.baud;
    default: return 0;
    }
}

uint32_t sio_read(uint32_t address) {
    count_access();
    const uint32_t value = read_register(address);
    dbg_trace_sio(address, value, reg_offset(address) == 0 ? 1 : 2, 0, uint32_t(g_sio.tx_writes));
    return value;
}

void sio_write(uint32_t address, uint32_t value) {
    SioState& s = g_sio;
    count_access();
    dbg_trace_sio(address, value, reg_offset(address) == 0 ? 1 : 2, 1, uint32_t(s.tx_writes));
    switch (reg_offset(address)) {
    case 0x0: write_data(uint8_t(value)); break;
    case 0x8: s.mode = uint16_t(value); break;
    case 0xA: write_ctrl(uint16_t(value)); break;
    case 0xE: s.baud = uint16_t(value); break;
    default: break;
    }
    sio_sync(0);
}

void sio_sync(uint32_t cycles) {
    SioState& s = g_sio;
    // A count above the signed range would turn negative and be taken as no time at all, so it is
    // capped.
    if (cycles > 0) step_timers(int32_t(cycles > 0x7FFFFFFFu ? 0x7FFFFFFFu : cycles));
    if (s.legacy_pending && s.legacy_countdown > 0 && --s.legacy_countdown == 0) {
        s.stat |= 0x285;
        s.legacy_pending = 0;
        s.ack_level = 2;
        const uint32_t istat_before = irq_get_stat();
        irq_raise(7, 1);
        diag_event_push_aux(10, 28, 1);
        if (sio_diag_armed()) sio_diag_note_irq(istat_before);
    }
    if (sio_card_unstick_armed()) sio_card_unstick_step();
}

void sio_advance(uint32_t cycles) {
    if (cycles == 0) return;
    if (g_sio.active) step_timers(int32_t(cycles > 0x7FFFFFFFu ? 0x7FFFFFFFu : cycles));
}

uint32_t sio_cycles_to_next_event(uint32_t irq_mask) {
    // With interrupt 7 masked no deadline is reported; all ones stands for no event.
    if (!(irq_mask & 0x80u)) return 0xFFFFFFFFu;
    const SioState& s = g_sio;
    uint32_t best = 0xFFFFFFFFu;
    auto consider = [&](int32_t v) {
        // A countdown at or below 0 is not a future event; the next step_timers call settles it.
        if (v > 0 && uint32_t(v) < best) best = uint32_t(v);
    };
    if (s.legacy_pending) consider(s.legacy_countdown);
    if (s.active) {
        if (s.ack.active) consider(s.ack.countdown);
        if (s.xfer.active) consider(s.xfer.countdown);
    }
    return best;
}

void sio_vblank() {
    // Also run from the interrupt check, outside device stepping.
    cpu_devices_touched();
    sio_card_unstick_step();
}

void sio_reset() {
    SioState& s = g_sio;
    // Wipes everything, card slots and flags included, so card_reset_protocol has to come later to
    // set those up again.
    s = SioState{};
    reset_registers();
    s.rx = 0xFF;
    s.pad_port = -1;
    for (PadPortState& p : s.pads) {
        p = PadPortState{};
        // Button bits are 1 while released, so 0xFFFF is a pad with nothing pressed; 0x80 centres
        // the sticks.
        p.buttons = 0xFFFF;
        std::memset(p.axes, 0x80, sizeof p.axes);
        p.request = 0xFF;
        p.dualshock = 1;
        std::memset(p.mapping, 0xFF, sizeof p.mapping);
    }
    s.connected_mask = 0;
    card_reset_protocol();
    sio_card_unstick_reset();
    sio_diag_reset();
    g_transfer_seq_seen = ~0ull;
}

int sio_card_busy() {
    const SioState& s = g_sio;
    // Parked transactions count too, so a pad poll in the middle of a save does not make the card
    // look idle.
    return s.card.state != 0 || s.parked[0].state != 0 || s.parked[1].state != 0;
}

int sio_card_transfer_active() {
    if (!sio_card_busy()) {
        g_transfer_seq_seen = ~0ull;
        return 0;
    }
    const uint64_t now = cpu_cycles_now();
    // Any byte exchanged since the last call restarts the clock. Without one, the transfer still
    // counts as active for 5644800 cycles and as stalled after that.
    if (g_sio.trace_seq != g_transfer_seq_seen) {
        g_transfer_seq_seen = g_sio.trace_seq;
        g_transfer_seq_cycle = now;
        return 1;
    }
    return now - g_transfer_seq_cycle <= 5644800ull;
}

uint64_t sio_trace_count() { return g_sio.trace_seq; }

void sio_attach_to_core() {
    ClockDevice dev{};
    dev.cycles_to_next = &sio_cycles_to_next_event;
    dev.advance = &sio_advance;
    // From here on the clock steps the port and asks for its next deadline, and the memory
    // handlers send register accesses here.
    cpu_register_device(CLOCK_DEV_SIO, &dev);
    MemIoHandlers* io = mem_io_handlers();
    io->sio_read = &sio_read;
    io->sio_write = &sio_write;
    io->sio_sync = &sio_sync;
    io->sio_card_unstick_force_imask = &sio_card_unstick_force_imask;
    io->sio_card_unstick_on_imask_write = &sio_card_unstick_on_imask_write;
}

// ---- host pad setters ----------------------------------------------------------

void sio_set_pad_buttons(int port, uint16_t buttons) {
    if (good_port(port)) g_sio.pads[port].buttons = buttons;
}

void sio_set_pad_axes(int port, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry) {
    if (!good_port(port)) return;
    uint8_t* a = g_sio.pads[port].axes;
    a[0] = lx;
    a[1] = ly;
    a[2] = rx;
    a[3] = ry;
}

void sio_set_pad_connected(int port, int on) {
    if (!good_port(port)) return;
    if (on) {
        g_sio.connected_mask = uint8_t(g_sio.connected_mask | (1u << port));
    } else {
        g_sio.connected_mask = uint8_t(g_sio.connected_mask & ~(1u << port));
        // A pad that is unplugged loses its motor values, so it does not rumble when it comes
        // back.
        g_sio.pads[port].small_motor = g_sio.pads[port].large_motor = 0;
    }
}

void sio_set_pad_dualshock(int port, int on) {
    if (!good_port(port)) return;
    PadPortState& p = g_sio.pads[port];
    p.dualshock = on ? 1 : 0;
    // A plain pad has neither configuration mode nor motors, so anything left from those is
    // cleared.
    if (!on) p.config = p.small_motor = p.large_motor = 0;
}

void sio_set_pad_analog(int port, int on, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry) {
    if (!good_port(port)) return;
    g_sio.pads[port].analog = on ? 1 : 0;
    // Sets the mode at once and drops a waiting request, unlike sio_request_pad_analog, which
    // leaves the change to the next select byte.
    g_sio.pads[port].request = 0xFF;
    sio_set_pad_axes(port, lx, ly, rx, ry);
}

void sio_request_pad_analog(int port, int on) {
    if (!good_port(port)) return;
    PadPortState& p = g_sio.pads[port];
    const uint8_t want = on ? 1 : 0;
    // Asking for the mode the pad is in already cancels an earlier request.
    p.request = want == p.analog ? 0xFF : want;
}

void sio_set_pad_config_ignored(int on) {
    g_sio.config_ignored = on ? 1 : 0;
    // Neither pad may stay in configuration mode, since the commands that leave it are ignored
    // from now on.
    g_sio.pads[0].config = g_sio.pads[1].config = 0;
}

void sio_set_netplay_analog_allowed(int on) { g_sio.netplay_analog = on ? 1 : 0; }
int sio_netplay_analog_allowed() { return g_sio.netplay_analog; }

uint16_t sio_get_pad_buttons(int port) { return good_port(port) ? g_sio.pads[port].buttons : 0xFFFF; }
uint16_t sio_get_pad1_buttons() { return g_sio.pads[0].buttons; }

void sio_get_pad_axes(int port, uint8_t out[4]) {
    if (good_port(port)) std::memcpy(out, g_sio.pads[port].axes, 4);
    else std::memset(out, 0x80, 4);
}

int sio_get_pad_analog_mode(int port) { return good_port(port) ? g_sio.pads[port].analog : 0; }
int sio_pad_connected(int port) { return good_port(port) ? (g_sio.connected_mask >> port) & 1 : 0; }

void sio_get_pad_rumble(int port, uint8_t* small_motor, uint8_t* large_motor) {
    // Also 0 for a port out of range, which keeps the two lines below from indexing past the pads.
    const bool on = sio_pad_connected(port);
    if (small_motor) *small_motor = on ? g_sio.pads[port].small_motor : 0;
    if (large_motor) *large_motor = on ? g_sio.pads[port].large_motor : 0;
}

uint16_t sio_get_stat() { return g_sio.stat; }
uint16_t sio_get_ctrl() { return g_sio.ctrl; }
uint8_t sio_get_rx() { return g_sio.rx; }
uint64_t sio_tx_write_count() { return g_sio.tx_writes; }
uint64_t sio_answered_byte_count() { return g_sio.answered; }
uint64_t sio_tx_gated_count() { return g_sio.tx_gated; }

// Also read by the freeze watchdog's thread: each word is loaded whole.
void sio_get_status(int32_t* pending, int32_t* countdown, uint16_t* stat, uint16_t* ctrl, int32_t* card_busy) {
    // Each value is whole, but together they may come from different moments, since nothing orders
    // the loads.
    const SioState& s = g_sio;
    if (pending) *pending = int32_t(__atomic_load_n(&s.legacy_pending, __ATOMIC_RELAXED));
    if (countdown) *countdown = __atomic_load_n(&s.legacy_countdown, __ATOMIC_RELAXED);
    if (stat) *stat = __atomic_load_n(&s.stat, __ATOMIC_RELAXED);
    if (ctrl) *ctrl = __atomic_load_n(&s.ctrl, __ATOMIC_RELAXED);
    if (card_busy)
        *card_busy = __atomic_load_n(&s.card.state, __ATOMIC_RELAXED) != 0 ||
                     __atomic_load_n(&s.parked[0].state, __ATOMIC_RELAXED) != 0 ||
                     __atomic_load_n(&s.parked[1].state, __ATOMIC_RELAXED) != 0;
}

int32_t sio_card_max_state() { return __atomic_load_n(&card_counters().max_state, __ATOMIC_RELAXED); }
uint64_t sio_card_abort_count() { return card_counters().aborts; }
uint64_t sio_card_read_done_count() { return card_counters().reads_done; }
