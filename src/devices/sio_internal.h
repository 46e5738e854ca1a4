// State shared by the SIO port and the memory-card protocol that runs on its
// byte exchange. Only sio*.cpp and memcard*.cpp include this.
#pragma once

#include <cstdint>

#include "devices/memcard.h"

namespace sio_detail {

enum : int32_t { kSelNone = 0, kSelPad = 1, kSelCard = 2 };

struct PadPortState {
    uint16_t buttons;
    uint8_t axes[4];  // left X, left Y, right X, right Y
    uint8_t dualshock;
    uint8_t analog;
    uint8_t config;
    uint8_t lock;
    uint8_t request;  // 0xFF none
    uint8_t mapping[6];
    uint8_t small_motor;
    uint8_t large_motor;
};

struct CardTxn {
    int32_t state;  // 0-22
    int32_t slot;
    uint8_t command;
    uint16_t sector;
    uint8_t high;
    uint8_t low;
    uint8_t buffer[128];
    int32_t index;
    uint8_t checksum;
    uint8_t flag;
};

struct SioState {
    uint8_t tx, rx;
    uint16_t stat, mode, ctrl, baud;
    int32_t selected;
    int32_t port;
    struct {
        uint32_t active;
        int32_t countdown;
        uint8_t byte;
        uint32_t ack_enable;
    } xfer;
    struct {
        uint32_t flag;
        uint8_t byte;
        uint32_t ack_enable;
    } buffered;
    struct {
        uint32_t active;
        int32_t countdown;
        uint32_t irq_enable;
    } ack;
    int32_t ack_level;
    uint32_t legacy_pending;
    int32_t legacy_countdown;
    uint32_t active;
    uint32_t burst_kind, burst_count;
    struct {
        uint8_t kind, port, marker, card_state;
        uint32_t trace;
    } ack_source;
    // Pad protocol.
    int32_t pad_state;  // 0 idle, 1 command, 2 data
    int32_t pad_port;
    uint8_t reply[8];
    uint8_t reply_size;
    uint8_t pad_index;
    uint8_t pad_command;
    PadPortState pads[2];
    uint8_t connected_mask;
    uint8_t config_ignored;
    uint8_t netplay_analog;
    // Card protocol: the live transaction and one parked per slot.
    CardTxn card;
    CardTxn parked[2];
    // Set by the device answering a byte when it acknowledges it.
    uint8_t acked;
    uint32_t trace_seq;
    uint64_t accesses, tx_writes, tx_gated, dropped, buffered_count;
    // Bytes a selected device took up (sio_answered_byte_count).
    uint64_t answered;
};

extern SioState g_sio;

// Clears the per-slot parked records' transaction fields (not FLAG).
void card_clear_parked();
// Resets the live transaction and both parked records (FLAG 0x08).
void card_reset_protocol();
// Closes an open record after `state_before`, given the state after the byte.
void card_note_byte(uint8_t sent, uint8_t answered, int32_t state_before);
int card_txn_is_open();
// A card transaction closed: arms the card unstick.
void sio_card_unstick_note_txn(const CardTxnEntry& record);

}  // namespace sio_detail
