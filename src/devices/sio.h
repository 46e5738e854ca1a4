// The SIO0 serial port at 0x1F801040-0x1F80104F: two controller ports, each
// with a pad and a memory card. Byte transfers take guest time, the selected
// device answers each byte and may acknowledge it (the ACK line, interrupt
// 7). The host writes the pad inputs once per frame through the setters and
// reads the motor values the game sent. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct StateCursor;
struct StateReadCursor;

// Timing, in guest cycles.
constexpr int32_t kSioByteCycles = 1088;
constexpr int32_t kSioAckCycles = 170;
constexpr int32_t kSioCardAckRetryCycles = 16;
constexpr int32_t kSioSyncPadAckCycles = 1258;

// ---- registers and stepping ---------------------------------------------
uint32_t sio_read(uint32_t address);
void sio_write(uint32_t address, uint32_t value);
void sio_advance(uint32_t cycles);
// Cycles to the next SIO event when I_MASK enables interrupt 7, else none
// (0xFFFFFFFF).
uint32_t sio_cycles_to_next_event(uint32_t irq_mask);
void sio_sync(uint32_t cycles);
void sio_vblank();
void sio_reset();
// A card transaction is open on the live or a parked slot.
int sio_card_busy();
// Card traffic is moving (the frame boundary holds back while it does).
int sio_card_transfer_active();
// Sequence of exchanged bytes since start-up.
uint64_t sio_trace_count();

// The card unstick for one game (sio_unstick.cpp): the step, run while
// armed from register accesses, the vblank and deselects; the I_MASK hooks.
void sio_card_unstick_step();
void sio_card_unstick_reset();
int sio_card_unstick_armed();
int sio_card_unstick_force_imask();
void sio_card_unstick_on_imask_write(uint32_t old_mask, uint32_t new_mask);

// Plugs the port into the core: its registers, its clock slot.
void sio_attach_to_core();

// ---- host pad setters and readers (port 0 or 1; others ignored) ------------
void sio_set_pad_buttons(int port, uint16_t buttons);
void sio_set_pad_axes(int port, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry);
void sio_set_pad_connected(int port, int on);
void sio_set_pad_dualshock(int port, int on);
void sio_set_pad_analog(int port, int on, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry);
void sio_request_pad_analog(int port, int on);
void sio_set_pad_config_ignored(int on);
void sio_set_netplay_analog_allowed(int on);
int sio_netplay_analog_allowed();
uint16_t sio_get_pad_buttons(int port);
uint16_t sio_get_pad1_buttons();
// Left X, left Y, right X, right Y; 0x80 each for a bad port.
void sio_get_pad_axes(int port, uint8_t out[4]);
int sio_get_pad_analog_mode(int port);
int sio_pad_connected(int port);
// Motor values of a connected port, else 0.
void sio_get_pad_rumble(int port, uint8_t* small_motor, uint8_t* large_motor);

// ---- debug accessors --------------------------------------------------------
uint16_t sio_get_stat();
uint16_t sio_get_ctrl();
uint8_t sio_get_rx();
uint64_t sio_tx_write_count();
uint64_t sio_tx_gated_count();
// The bytes a device answered while the port selected one (the select line
// up): it acknowledged the byte or gave it the last byte of its reply. A
// byte sent with nothing selected, or that no device takes up, is not
// counted.
uint64_t sio_answered_byte_count();
// Legacy ACK pending and countdown, SIO_STAT, SIO_CTRL, card transaction
// open; any pointer may be null.
void sio_get_status(int32_t* pending, int32_t* countdown, uint16_t* stat, uint16_t* ctrl, int32_t* card_busy);
// The highest memory-card protocol state reached, aborted and completed
// card reads.
int32_t sio_card_max_state();
uint64_t sio_card_abort_count();
uint64_t sio_card_read_done_count();

// ---- save state (section 13) -------------------------------------------------
// Running totals of the six parts: 10, 38, 475, 533, 557.
struct SioStateLayout {
    uint32_t part_end[5];
};
constexpr uint32_t kSioStateSize = 557;
uint32_t sio_state_size();
void sio_state_part_sizes(SioStateLayout* layout);
int sio_save_state(StateCursor* c);
// Accepts the full block or one without the rumble part (16 bytes less);
// anything else, or a field out of range, is refused and changes nothing.
int sio_load_state(const uint8_t* data, size_t size);
