// The SIO port's save-state block: registers, pads, the card protocol,
// timing, the ACK source and the rumble mappings, packed little-endian.
// Loading reads into a copy and checks every index before it replaces the
// live state.
#include <cstring>

#include "devices/sio.h"
#include "devices/sio_internal.h"
#include "savestate/services/state_cursor.h"

using namespace sio_detail;

namespace {

// Running byte offsets at which parts end: registers 10, pads 38, card 475, timing 533. The last
// part, ending at 557, joins the ACK source (8 bytes) and the rumble fields (16). Adding, removing
// or resizing a field in block_fields moves these ends, so both must change together.
constexpr uint32_t kPartEnds[5] = {10, 38, 475, 533, 557};
constexpr uint32_t kRumbleBytes = 16;

// One codec for both directions: a writer puts the fields, a reader gets
// them into the same places.
struct Put {
    // A failed put clears ok for good, since results are only ANDed in. The walk goes on after a
    // failure and the caller looks at ok once at the end.
    StateCursor* c;
    int ok = 1;
    void u8(uint8_t v) { ok &= state_put_u8(c, v); }
    void u16(uint16_t v) { ok &= state_put_u16(c, v); }
    void u32(uint32_t v) { ok &= state_put_u32(c, v); }
    void i32(int32_t v) { u32(uint32_t(v)); }
    void bytes(const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) u8(p[i]);
    }
};

struct Get {
    StateReadCursor* c;
    int ok = 1;
    void u8(uint8_t& v) { ok &= state_get_u8(c, &v); }
    void u16(uint16_t& v) { ok &= state_get_u16(c, &v); }
    void u32(uint32_t& v) { ok &= state_get_u32(c, &v); }
    void i32(int32_t& v) {
        uint32_t u = 0;
        u32(u);
        v = int32_t(u);
    }
    void bytes(uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) u8(p[i]);
    }
};

// The live transaction and a parked record share the field order; the live
// one stores its slot after the state.
template <class IO, class Txn>
void card_txn_fields(IO& io, Txn& t, bool live) {
    // A live record takes 147 bytes and a parked one 143, the difference being the four bytes of
    // the slot.
    io.i32(t.state);
    if (live) io.i32(t.slot);
    io.u8(t.command);
    io.u16(t.sector);
    io.u8(t.high);
    io.u8(t.low);
    io.bytes(t.buffer, sizeof t.buffer);
    io.i32(t.index);
    io.u8(t.checksum);
    io.u8(t.flag);
}

// The order of calls here is the save format. State is taken as mutable because one body serves
// both directions, and the request step below writes to it even when saving.
template <class IO, class State>
void block_fields(IO& io, State& s, bool with_rumble) {
    // 1. registers
    io.u8(s.tx);
    io.u8(s.rx);
    io.u16(s.stat);
    io.u16(s.mode);
    io.u16(s.ctrl);
    io.u16(s.baud);
    // 2. pads
    io.u8(s.pads[0].analog);
    io.u8(s.pads[1].analog);
    io.u8(s.connected_mask);
    io.i32(s.pad_state);
    io.i32(s.pad_port);
    io.bytes(s.reply, sizeof s.reply);
    io.u8(s.reply_size);
    io.u8(s.pad_index);
    io.u8(s.pad_command);
    io.u8(s.pads[0].config);
    io.u8(s.pads[1].config);
    for (auto& p : s.pads) {
        // The request is one byte in memory but two in the block, so "none" widens from 0xFF to
        // 0xFFFF. Going back, 0xFFFF becomes 0xFF, 0 stays 0 and other values become 1, for
        // example 0x4C.
        uint16_t request = p.request == 0xFF ? 0xFFFF : p.request;
        io.u16(request);
        p.request = request == 0xFFFF ? 0xFF : uint8_t(request ? 1 : 0);
    }
    // 3. card
    card_txn_fields(io, s.card, true);
    card_txn_fields(io, s.parked[0], false);
    card_txn_fields(io, s.parked[1], false);
    io.i32(s.selected);
    // 4. timing
    io.u32(s.active);
    io.u32(s.xfer.active);
    io.u8(s.xfer.byte);
    io.i32(s.xfer.countdown);
    io.u32(s.buffered.flag);
    io.u8(s.buffered.byte);
    io.u32(s.xfer.ack_enable);
    io.u32(s.buffered.ack_enable);
    io.u32(s.ack.active);
    io.i32(s.ack.countdown);
    io.u32(s.ack.irq_enable);
    io.u32(s.burst_kind);
    io.u32(s.burst_count);
    io.u32(s.legacy_pending);
    io.i32(s.legacy_countdown);
    io.i32(s.ack_level);
    // 5. ACK source
    io.u8(s.ack_source.kind);
    io.u8(s.ack_source.port);
    io.u8(s.ack_source.marker);
    io.u8(s.ack_source.card_state);
    io.u32(s.ack_source.trace);
    // 6. rumble
    if (!with_rumble) return;
    io.bytes(s.pads[0].mapping, 6);
    io.bytes(s.pads[1].mapping, 6);
    io.u8(s.pads[0].small_motor);
    io.u8(s.pads[1].small_motor);
    io.u8(s.pads[0].large_motor);
    io.u8(s.pads[1].large_motor);
}

// An index of 128 passes: it is one past the last buffer byte, the position once the buffer is
// full.
bool txn_sane(const CardTxn& t) { return t.state >= 0 && t.state <= 22 && t.index >= 0 && t.index <= 128; }

}  // namespace

uint32_t sio_state_size() { return kSioStateSize; }

void sio_state_part_sizes(SioStateLayout* layout) {
    if (layout) std::memcpy(layout->part_end, kPartEnds, sizeof kPartEnds);
}

int sio_save_state(StateCursor* c) {
    Put put{c};
    // block_fields rewrites the pad requests as it goes, so it works on a copy and saving leaves
    // the live port untouched.
    SioState copy = g_sio;
    block_fields(put, copy, true);
    return put.ok;
}

int sio_load_state(const uint8_t* data, size_t size) {
    // Two sizes are accepted: the full block, and one 16 bytes shorter that ends before the rumble
    // fields.
    const bool with_rumble = size == kSioStateSize;
    if (!data || (!with_rumble && size != kSioStateSize - kRumbleBytes)) return 0;
    // Starting from the live state keeps what the block doesn't carry, such as buttons, stick
    // axes, pad lock and the access counters.
    SioState s = g_sio;
    StateReadCursor cur{data, data + size};
    Get get{&cur};
    block_fields(get, s, with_rumble);
    if (!get.ok) return 0;
    // Every index the protocols use is checked; a block that fails any
    // check is refused whole.
    if (!txn_sane(s.card) || !txn_sane(s.parked[0]) || !txn_sane(s.parked[1])) return 0;
    if (s.card.slot < 0 || s.card.slot > 1) return 0;
    if (s.selected < kSelNone || s.selected > kSelCard) return 0;
    if (s.pad_state < 0 || s.pad_state > 2 || s.burst_kind > 3) return 0;
    // Parked records are stored without a slot, so it is set again from their position in the
    // array.
    s.parked[0].slot = 0;
    s.parked[1].slot = 1;
    // A reply position that doesn't fit only ends the pad exchange, while the rest of the block
    // still loads. An index equal to the size is valid: all reply bytes have been sent.
    if (s.reply_size > 8 || s.pad_index > s.reply_size) {
        s.pad_state = 0;
        s.pad_index = 0;
        s.reply_size = 0;
    }
    // A port other than 0 or 1 becomes -1, and the pad protocol goes idle so that it can't index
    // pads[] with it.
    if (s.pad_port != 0 && s.pad_port != 1) {
        s.pad_port = -1;
        s.pad_state = 0;
    }
    for (auto& p : s.pads) {
        if (p.analog > 1) p.analog = 1;
        if (p.config > 1) p.config = 1;
    }
    // Without the rumble part the copy still holds the mappings and motor levels from before the
    // load, so they are put back to defaults with both motors off.
    if (!with_rumble) {
        for (auto& p : s.pads) {
            const uint8_t defaults[6] = {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
            std::memcpy(p.mapping, defaults, 6);
            p.small_motor = p.large_motor = 0;
        }
    }
    // The sequence counter isn't stored itself and resumes from the trace number of the restored
    // ACK source.
    s.trace_seq = s.ack_source.trace;
    // This is the only write to the live state, so each refusal above leaves the port as it was.
    g_sio = s;
    return 1;
}
