// The drive's save-state block: a packed little-endian stream of fixed
// length. Loading re-bases every deadline on the current cycle and keeps
// only the slot the guest was reading.
#include "devices/cdrom_internal.h"

#include <algorithm>
#include <cstring>

using namespace cdrom_detail;

namespace {

// Highest response sequence number a loaded block may carry: far beyond any
// run, far below the overflow of the counter.
constexpr int32_t kCdromMaxResponseSeq = 0x3FFFFFFF;

// Appends fields; a null buffer only counts them.
struct Writer {
    uint8_t* p;
    size_t n = 0;
    void bytes(const void* src, size_t len) {
        if (p) std::memcpy(p + n, src, len);
        n += len;
    }
    void u8(uint8_t v) { bytes(&v, 1); }
    void u32(uint32_t v) {
        uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        bytes(b, 4);
    }
    void i32(int32_t v) { u32(uint32_t(v)); }
    void u64(uint64_t v) {
        u32(uint32_t(v));
        u32(uint32_t(v >> 32));
    }
    void zeros(size_t len) {
        if (p) std::memset(p + n, 0, len);
        n += len;
    }
};

// The caller has checked the length, so every field is present.
struct Reader {
    const uint8_t* p;
    void bytes(void* dst, size_t len) {
        std::memcpy(dst, p, len);
        p += len;
    }
    uint8_t u8() { return *p++; }
    uint32_t u32() {
        uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        p += 4;
        return v;
    }
    int32_t i32() { return int32_t(u32()); }
    uint64_t u64() {
        uint64_t lo = u32();
        return lo | uint64_t(u32()) << 32;
    }
    void skip(size_t len) { p += len; }
};

size_t write_block(uint8_t* buffer) {
    Writer w{buffer};
    const CdromState& c = g_cd;
    const CdDataSlot& slot = c.slots[c.current_slot & 7];
    w.u8(c.index);
    w.u8(c.status);
    w.u8(c.request);
    w.u8(c.irq_enable);
    w.u8(c.irq_type);
    w.i32(c.irq_raised);
    w.i32(c.response_seq);
    w.i32(c.raised_seq);
    w.u32(c.irq_deadline ? until(c.irq_deadline) : 0);
    w.bytes(c.params, 16);
    w.i32(c.param_count);
    w.bytes(c.response, 16);
    w.i32(c.response_pos);
    w.i32(c.response_len);
    w.bytes(slot.data, kCdromSlotBytes);
    w.i32(slot.pos);
    w.i32(slot.pos < slot.length ? 1 : 0);
    w.i32(slot.length);
    w.bytes(c.last_sector, kCdromSlotBytes);
    w.i32(c.last_lba);
    w.i32(c.last_length);
    w.zeros(16);
    w.i32(0);
    w.u8(c.last_mode_reg);
    w.u8(c.last_raw);
    w.u8(c.last_hdr_mode);
    w.u8(c.last_file);
    w.u8(c.last_channel);
    w.u8(c.last_submode);
    w.u8(c.last_coding);
    w.u8(c.setloc_m);
    w.u8(c.setloc_s);
    w.u8(c.setloc_f);
    w.i32(c.setloc_lba);
    w.i32(c.far_seek);
    w.i32(c.reading);
    w.i32(c.read_m);
    w.i32(c.read_s);
    w.i32(c.read_f);
    w.u8(c.mode);
    w.u8(c.read_cmd);
    w.i32(c.read_delay);
    w.u8(c.filter_file);
    w.u8(c.filter_channel);
    w.u8(c.muted);
    w.i32(c.cdda_playing);
    w.i32(c.cdda_track);
    w.i32(c.cdda_lba);
    w.i32(c.cdda_countdown);
    w.i32(c.cdda_report_pending);
    w.u64(c.cdda_sectors);
    for (int32_t h : c.xa_hist) w.i32(h);
    w.u8(c.xa_file);
    w.u8(c.xa_channel);
    w.u8(c.xa_coding);
    w.i32(c.xa_active);
    w.i32(c.divisor);
    w.i32(c.divisor_configured);
    w.i32(c.instant_budget);
    w.u8(c.pending_cmd);
    w.i32(c.pending_active);
    w.u32(c.pending_active ? until(c.pending_deadline) : 0);
    w.i32(c.pending_scheduled);
    w.u8(c.queued_cmd);
    w.bytes(c.queued_params, 16);
    w.i32(c.queued_count);
    w.i32(c.queued_active);
    w.u8(c.held);
    w.u8(c.held_status);
    return w.n;
}

int32_t valid_divisor(int32_t d) { return (d == 0 || d == 1 || d == 2 || d == 4) ? d : 1; }

}  // namespace

size_t cdrom_state_size() { return write_block(nullptr); }

size_t cdrom_save_state(uint8_t* buffer) { return write_block(buffer); }

int cdrom_load_state(const uint8_t* buffer, size_t size) {
    if (!buffer || size != kCdromStateSize) return 0;
    Reader r{buffer};
    CdromState& c = g_cd;
    const uint64_t n = now();
    // Counts and positions index fixed arrays, so values a block could only
    // hold if damaged are brought back inside them.
    c.index = r.u8() & 3;
    c.status = r.u8();
    c.request = r.u8();
    c.irq_enable = r.u8() & 0x1F;
    c.irq_type = r.u8();
    c.irq_raised = r.i32();
    // Sequence numbers only grow by one per response; a damaged block must
    // not leave them where the next response overflows.
    c.response_seq = std::clamp(r.i32(), 0, kCdromMaxResponseSeq);
    c.raised_seq = std::clamp(r.i32(), 0, c.response_seq);
    int32_t irq_left = r.i32();
    c.irq_deadline = irq_left > 0 ? n + uint64_t(irq_left) : 0;
    r.bytes(c.params, 16);
    c.param_count = std::clamp(r.i32(), 0, 16);
    r.bytes(c.response, 16);
    int32_t pos = r.i32();
    c.response_len = std::clamp(r.i32(), 0, 16);
    c.response_pos = std::clamp(pos, 0, c.response_len);

    CdDataSlot& slot = c.slots[0];
    r.bytes(slot.data, kCdromSlotBytes);
    int32_t slot_pos = r.i32();
    r.skip(4);
    int32_t slot_len = r.i32();
    slot.length = (slot_len < 0 || slot_len > kCdromSlotBytes) ? 0 : slot_len;
    slot.pos = (slot_pos < 0 || slot_pos > slot.length) ? 0 : slot_pos;
    for (int i = 1; i < kCdromSlots; ++i) c.slots[i].length = c.slots[i].pos = 0;
    c.current_slot = c.newest_slot = c.held_slot = 0;
    c.release_at = 0;

    r.bytes(c.last_sector, kCdromSlotBytes);
    c.last_lba = r.i32();
    c.last_length = std::clamp(r.i32(), 0, kCdromSlotBytes);
    r.skip(16);
    c.last_frame = r.u32();
    c.last_mode_reg = r.u8();
    c.last_raw = r.u8();
    c.last_hdr_mode = r.u8();
    c.last_file = r.u8();
    c.last_channel = r.u8();
    c.last_submode = r.u8();
    c.last_coding = r.u8();
    c.setloc_m = r.u8();
    c.setloc_s = r.u8();
    c.setloc_f = r.u8();
    c.setloc_lba = r.i32();
    c.far_seek = r.i32();
    c.reading = r.i32() ? 1 : 0;
    // The read position is turned into an LBA by multiplication; keep it a
    // real disc address.
    c.read_m = std::clamp(r.i32(), 0, 99);
    c.read_s = std::clamp(r.i32(), 0, 59);
    c.read_f = std::clamp(r.i32(), 0, 74);
    c.mode = r.u8();
    c.read_cmd = r.u8();
    c.read_delay = r.i32();
    c.filter_file = r.u8();
    c.filter_channel = r.u8();
    c.muted = r.u8();
    // Play reads sectors from the LBA and counts down sector times; the XA
    // history feeds 16-bit arithmetic.
    c.cdda_playing = r.i32() ? 1 : 0;
    c.cdda_track = std::clamp(r.i32(), 0, 99);
    c.cdda_lba = std::max(r.i32(), 0);
    c.cdda_countdown = std::clamp(r.i32(), 0, kCddaSectorCycles);
    c.cdda_report_pending = r.i32() ? 1 : 0;
    c.cdda_sectors = r.u64();
    for (int32_t& h : c.xa_hist) h = std::clamp(r.i32(), -32768, 32767);
    c.xa_file = r.u8();
    c.xa_channel = r.u8();
    c.xa_coding = r.u8();
    c.xa_active = r.i32() ? 1 : 0;
    c.divisor = valid_divisor(r.i32());
    c.divisor_configured = valid_divisor(r.i32());
    c.instant_budget = std::clamp(r.i32(), 1, 4096);
    c.pending_cmd = r.u8();
    c.pending_active = r.i32() ? 1 : 0;
    int32_t pending_left = r.i32();
    c.pending_scheduled = r.i32();
    c.pending_deadline = c.pending_active ? n + uint64_t(std::max(pending_left, 0)) : 0;
    c.queued_cmd = r.u8();
    r.bytes(c.queued_params, 16);
    c.queued_count = std::clamp(r.i32(), 0, 16);
    c.queued_active = r.i32() ? 1 : 0;
    c.held = r.u8();
    c.held_status = r.u8();

    c.setloc_pending = 0;
    c.next_sector_at = c.reading && c.read_delay > 0 ? n + uint64_t(c.read_delay) : 0;
    c.stall_cycles = 0;
    return 1;
}
