// Cursors through which each device writes and reads its save-state block.
// Fields are packed little-endian. A writer with a null cur only counts
// bytes, so the same code sizes a block and fills it.
#pragma once

#include <cstdint>

struct StateCursor {
    uint8_t* cur;
    uint8_t* end;
    uint64_t bytes;
};

struct StateReadCursor {
    const uint8_t* cur;
    const uint8_t* end;
};

// Each put adds the width to bytes; it stores the value only when the
// cursor has room and returns 0 when it had none (a null cur counts as room).
int state_put_u8(StateCursor* c, uint8_t v);
int state_put_u16(StateCursor* c, uint16_t v);
int state_put_u32(StateCursor* c, uint32_t v);
int state_put_u64(StateCursor* c, uint64_t v);

// Each get takes the field only when enough bytes remain, else returns 0 and
// leaves the cursor and the output alone.
int state_get_u8(StateReadCursor* c, uint8_t* v);
int state_get_u16(StateReadCursor* c, uint16_t* v);
int state_get_u32(StateReadCursor* c, uint32_t* v);
int state_get_u64(StateReadCursor* c, uint64_t* v);
