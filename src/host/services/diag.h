// Diagnostic rings the host keeps on behalf of the emulated machine.
#pragma once

#include <cstdint>

using DiagCardWriteMatchFn = int (*)(uint32_t offset, uint32_t value, uint32_t width);
using DiagCardWriteArmFn = void (*)(uint8_t byte, uint16_t state, uint8_t index, uint8_t slot);
using DiagCardReadNoteFn = void (*)(uint8_t slot, uint8_t command, uint16_t sector, uint8_t checksum,
                                    uint8_t index, const uint8_t* data16);

// Called for every guest RAM store; 1 when an armed one-shot match recorded
// it. Answers 0 until the host installs its ring.
int diag_card_write_match(uint32_t offset, uint32_t value, uint32_t width);
void diag_set_card_write_match(DiagCardWriteMatchFn fn);
// Called by the memory-card code when the game reads a card data byte: the
// next guest store of that byte value is recorded.
void diag_card_write_arm(uint8_t byte, uint16_t state, uint8_t index, uint8_t slot);
void diag_set_card_write_arm(DiagCardWriteArmFn fn);
// One memory-card read summary (the first 16 data bytes, or null).
void diag_card_read_note(uint8_t slot, uint8_t command, uint16_t sector, uint8_t checksum, uint8_t index,
                         const uint8_t* data16);
void diag_set_card_read_note(DiagCardReadNoteFn fn);

// Host frame counter (one per emulated vertical blank); the host advances it.
extern uint64_t host_frame_count;
