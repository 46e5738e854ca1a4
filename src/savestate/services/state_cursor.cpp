/*
 * Packs and unpacks integers byte by byte, lowest byte first, whatever the host's byte order. The
 * typed calls only choose a width; the two helpers check the bounds.
 */
#include "savestate/services/state_cursor.h"

namespace {

int put(StateCursor* c, uint64_t v, unsigned width) {
    // Counted before the room check, so bytes still gives the full size needed after a failed put.
    c->bytes += width;
    if (!c->cur) return 1;
    // The order test comes first, since a negative difference would turn into a huge unsigned one
    // and pass.
    if (c->end < c->cur || uint64_t(c->end - c->cur) < width) return 0;
    for (unsigned i = 0; i < width; ++i) *c->cur++ = uint8_t(v >> (8 * i));
    return 1;
}

int get(StateReadCursor* c, uint64_t* v, unsigned width) {
    if (!c->cur || c->end < c->cur || uint64_t(c->end - c->cur) < width) return 0;
    uint64_t r = 0;
    for (unsigned i = 0; i < width; ++i) r |= uint64_t(c->cur[i]) << (8 * i);
    c->cur += width;
    *v = r;
    return 1;
}

}  // namespace

int state_put_u8(StateCursor* c, uint8_t v) { return put(c, v, 1); }
int state_put_u16(StateCursor* c, uint16_t v) { return put(c, v, 2); }
int state_put_u32(StateCursor* c, uint32_t v) { return put(c, v, 4); }
int state_put_u64(StateCursor* c, uint64_t v) { return put(c, v, 8); }

int state_get_u8(StateReadCursor* c, uint8_t* v) {
    uint64_t r;
    if (!get(c, &r, 1)) return 0;
    *v = uint8_t(r);
    return 1;
}
int state_get_u16(StateReadCursor* c, uint16_t* v) {
    uint64_t r;
    if (!get(c, &r, 2)) return 0;
    *v = uint16_t(r);
    return 1;
}
int state_get_u32(StateReadCursor* c, uint32_t* v) {
    uint64_t r;
    if (!get(c, &r, 4)) return 0;
    *v = uint32_t(r);
    return 1;
}
int state_get_u64(StateReadCursor* c, uint64_t* v) { return get(c, v, 8); }
