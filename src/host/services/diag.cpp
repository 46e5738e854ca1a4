/*
 * Forwards memory-card diagnostics from the emulated machine to functions the host installs, so
 * the callers need no link to the host's rings. Without an installed function the notes are
 * dropped and the match answers 0.
 */
#include "host/services/diag.h"

namespace {
// Plain pointers without locking: install them before another thread can make these calls.
DiagCardWriteMatchFn g_card_match = nullptr;
DiagCardWriteArmFn g_card_arm = nullptr;
DiagCardReadNoteFn g_card_read = nullptr;
}  // namespace

uint64_t host_frame_count = 0;

void diag_set_card_write_match(DiagCardWriteMatchFn fn) { g_card_match = fn; }
void diag_set_card_write_arm(DiagCardWriteArmFn fn) { g_card_arm = fn; }
void diag_set_card_read_note(DiagCardReadNoteFn fn) { g_card_read = fn; }

int diag_card_write_match(uint32_t offset, uint32_t value, uint32_t width) {
    return g_card_match ? g_card_match(offset, value, width) : 0;
}

void diag_card_write_arm(uint8_t byte, uint16_t state, uint8_t index, uint8_t slot) {
    if (g_card_arm) g_card_arm(byte, state, index, slot);
}

void diag_card_read_note(uint8_t slot, uint8_t command, uint16_t sector, uint8_t checksum, uint8_t index,
                         const uint8_t* data16) {
    if (g_card_read) g_card_read(slot, command, sector, checksum, index, data16);
}
