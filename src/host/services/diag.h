// Diagnostic rings the host keeps on behalf of the emulated machine.
#pragma once

#include <cstdint>

using DiagCardWriteMatchFn = int (*)(uint32_t offset, uint32_t value, uint32_t width);

// Called for every guest RAM store; 1 when an armed one-shot match recorded
// it. Answers 0 until the host installs its ring.
int diag_card_write_match(uint32_t offset, uint32_t value, uint32_t width);
void diag_set_card_write_match(DiagCardWriteMatchFn fn);

// Host frame counter (one per emulated vertical blank); the host advances it.
extern uint64_t host_frame_count;
