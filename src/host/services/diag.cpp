#include "host/services/diag.h"

namespace {
DiagCardWriteMatchFn g_card_match = nullptr;
}

uint64_t host_frame_count = 0;

void diag_set_card_write_match(DiagCardWriteMatchFn fn) { g_card_match = fn; }

int diag_card_write_match(uint32_t offset, uint32_t value, uint32_t width) {
    return g_card_match ? g_card_match(offset, value, width) : 0;
}
