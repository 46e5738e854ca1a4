/*
 * Paces data reads in guest cycles: a countdown fetches one sector when it expires, stores it in a
 * ring of eight slots, and the data register or DMA empties the current slot. cdrom_start_read
 * sets the position and first delay; cdrom_tick_read spends the cycles and either announces the
 * new sector with INT1, lets a running DMA flow into it, or holds the announcement until
 * cdrom_release_held sends it. Everything shares g_cd, where newest_slot is the write end of the
 * ring and current_slot the read end. The delay between sectors comes from the warm route, the
 * speed divisor or the instant budget, in that order, except for XA audio, which keeps the real
 * rate.
 */
#include "devices/cdrom_internal.h"

#include "devices/cdrom_diag.h"
#include "devices/dma.h"
#include "devices/services/cdrom_hooks.h"
#include "host/services/diag_events.h"
#include "platform/env.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

using namespace cdrom_detail;

namespace {

// Dividing this by a budget or route rate gives the sector delay. From 1129 upwards the quotient
// drops below kMinDelay, so larger rates read no faster.
constexpr int32_t kFrameCycles = 564480;
// Both first-sector delays are twice the sector delay of the same speed, which leaves one extra
// sector time for the start of a read.
constexpr int32_t kFirstSectorSingle = 903168;
constexpr int32_t kFirstSectorDouble = 451584;
constexpr int32_t kSectorSingle = 451584;
constexpr int32_t kSectorDouble = 225792;
constexpr int32_t kMinDelay = 500;
constexpr int kBurstGapFrames = 30;
constexpr int kBoostVblanks = 180;
constexpr int32_t kBoostCap = 4096;
// cdrom_load_state clamps the saved budget to its own literal 4096; change the two together.
constexpr int kMaxBudget = 4096;

constexpr uint32_t kEvEnq = 9;
constexpr uint32_t kDetailReadStart = 18;

EnvFlag g_bisect{"PSX_RB_CD_BISECT", EnvBool::Truthy};
EnvFlag g_post_load_probe{"PSX_POST_LOAD_PROBE", EnvBool::OnIfOne};
EnvFlag g_dma_trace{"PSX_CD_DMA_TRACE", EnvBool::Truthy};

bool dma_busy() { return dma_cdrom_channel_busy() != 0; }

CdDataSlot& current() { return g_cd.slots[g_cd.current_slot & 7]; }

// Something the guest has not yet taken: a held data-ready response, or an
// unacknowledged one while no DMA is draining the drive.
bool consumer_behind() { return g_cd.held || (g_cd.irq_type != 0 && !dma_busy()); }

// Falls back to 32 when no valid route is selected, and is at least 1 because callers divide by
// it.
int32_t route_rate() {
    int r = g_cd.active_route;
    if (r < 0 || r >= g_cd.route_count) return 32;
    return std::max(g_cd.routes[r].rate, 1);
}

// Forgets the progress along a route but keeps the route table and the enabled flag, so a later
// seek can arm a route again.
void end_route() {
    g_cd.route_armed = 0;
    g_cd.armed_lba = -1;
    g_cd.last_route_lba = -1;
    g_cd.route_active = 0;
    g_cd.active_route = -1;
    g_cd.next_entry = 0;
}

// Positions are plain binary here, not BCD: 0:59:74 is followed by 1:00:00. Minutes have no upper
// wrap.
void advance_read_position() {
    if (++g_cd.read_f >= 75) {
        g_cd.read_f = 0;
        if (++g_cd.read_s >= 60) {
            g_cd.read_s = 0;
            ++g_cd.read_m;
        }
    }
}

int32_t sector_delay() {
    return cdrom_route_read_delay((g_cd.mode & kCdModeDoubleSpeed) ? kSectorDouble : kSectorSingle);
}

void note_burst() {
    uint32_t frame = host_frame();
    uint64_t ms = host_ms();
    CdromBurst& b = g_cd.burst;
    // The sum is 64-bit so that it cannot wrap near the top of the frame counter. With the last
    // sector at frame 100, one at 130 still extends the burst and one at 131 starts a new one.
    const bool fresh = !g_cd.have_burst || uint64_t(b.last_frame) + kBurstGapFrames < frame;
    if (fresh) {
        b = CdromBurst{};
        b.first_frame = frame;
        b.first_ms = ms;
        g_cd.have_burst = 1;
    }
    ++b.sectors;
    b.last_frame = frame;
    b.last_ms = ms;
    b.rate = g_cd.route_active ? route_rate() : g_cd.instant_budget;
    // Divisor 0 marks rate pacing, since a route bypasses the divisor. Both fields are rewritten
    // per sector, so a burst shows the pacing of its latest one.
    b.divisor = g_cd.route_active ? 0 : g_cd.divisor;
    cdrom_record_burst(b, fresh ? 1 : 0);
}

// Callers must first see irq_type at 0, because this overwrites the response buffer. The status
// byte and current_slot are set before the interrupt is queued, so a guest reacting to it finds
// the matching sector.
void send_data_ready(uint8_t status, int slot, uint64_t record) {
    g_cd.response[0] = status;
    g_cd.response_pos = 0;
    g_cd.response_len = 1;
    g_cd.current_slot = slot & 7;
    cdrom_queue_irq(1);
    cdrom_timing_queued(record);
    cdrom_deliver_irq();
    ++g_cd.counters.data_ready;
}

// Only ever shortens waits: a command, sector or interrupt due more than kBoostCap cycles ahead is
// pulled in to that distance, and nearer ones stay. XA streams keep their sector timing.
void clamp_for_boost(bool verbose) {
    const uint64_t n = now();
    if (g_cd.pending_active && g_cd.pending_deadline > n + kBoostCap) {
        if (verbose)
            std::fprintf(stderr, "cdrom: savestate clamped pending cmd=0x%02X delay %d -> %d\n",
                         g_cd.pending_cmd, int(std::min<uint64_t>(g_cd.pending_deadline - n, 0x7FFFFFFF)),
                         int(kBoostCap));
        g_cd.pending_deadline = n + kBoostCap;
    }
    if (g_cd.reading && !g_cd.xa_active && g_cd.read_delay > kBoostCap) {
        if (verbose)
            std::fprintf(stderr, "cdrom: savestate clamped read_delay %d -> %d\n", int(g_cd.read_delay),
                         int(kBoostCap));
        g_cd.read_delay = kBoostCap;
        // The countdown and the absolute due time describe the same event and have to move
        // together, or the timing record would report a wrong due cycle.
        g_cd.next_sector_at = n + kBoostCap;
    }
    // A deadline of 0 means none is set; it can never exceed n + kBoostCap, so it stays 0.
    if (g_cd.irq_deadline > n + kBoostCap) g_cd.irq_deadline = n + kBoostCap;
}

}  // namespace

namespace cdrom_detail {

// The 150 frames are the two-second lead-in of disc addressing: 0:02:00 gives 150 - 150 = LBA 0,
// and earlier positions come out negative.
int32_t read_lba() { return g_cd.read_m * 4500 + g_cd.read_s * 75 + g_cd.read_f - 150; }

void clear_slots() {
    for (CdDataSlot& s : g_cd.slots) {
        s.length = 0;
        s.pos = 0;
    }
    g_cd.current_slot = g_cd.newest_slot = 0;
}

// Leaves the slots alone, so sectors already fetched can still be read after the read has stopped.
void stop_data_read() {
    g_cd.reading = 0;
    g_cd.read_delay = 0;
    g_cd.next_sector_at = 0;
    g_cd.held = 0;
    g_cd.release_at = 0;
}

void reset_read_engine() {
    stop_data_read();
    clear_slots();
    std::memset(g_cd.slots, 0, sizeof g_cd.slots);
    g_cd.held_slot = 0;
    g_cd.held_status = 0;
    g_cd.stall_cycles = 0;
    g_cd.read_cmd = 0;
    g_cd.read_m = g_cd.read_s = g_cd.read_f = 0;
    // Back to real speed for now; divisor_configured survives and applies again through
    // cdrom_speed_divisor_take_effect.
    g_cd.divisor = 1;
    g_cd.last_lba = -1;
    g_cd.last_length = 0;
    g_cd.last_frame = 0;
    g_cd.last_mode_reg = g_cd.last_raw = 0;
    g_cd.last_hdr_mode = g_cd.last_file = g_cd.last_channel = g_cd.last_submode =
        g_cd.last_coding = 0;
    g_cd.route_count = 0;
    g_cd.routes_configured = g_cd.routes_enabled = 0;
    end_route();
    CdromCounters& c = g_cd.counters;
    c.route_matches = c.route_mismatches = c.route_sectors = 0;
    c.consumer_waits = c.consumer_wait_cycles = 0;
}

uint8_t cdrom_data_register_read() {
    // This check also guarantees pos < length for the access below. Without a data request or
    // unread bytes the register reads 0 and the position does not move.
    if (!cdrom_data_ready()) return 0;
    CdDataSlot& s = current();
    return s.data[s.pos++];
}

void cdrom_release_held() {
    if (g_cd.release_at == 0 || now() < g_cd.release_at) return;
    // The release time is used up even if the response cannot go out. When another response is
    // still unacknowledged, held stays set and a new release time is needed.
    g_cd.release_at = 0;
    if (!g_cd.held || g_cd.irq_type != 0) return;
    g_cd.held = 0;
    send_data_ready(g_cd.held_status, g_cd.held_slot, cdrom_timing_held());
}

bool cdrom_waiting_on_route_consumer() { return g_cd.route_active && consumer_behind(); }

}  // namespace cdrom_detail

int32_t cdrom_read_delay(int32_t base) {
    if (g_cd.xa_active) return base;
    // Divisor 0 selects the instant budget instead. Example: a base of 225792 with divisor 4 gives
    // 56448 cycles.
    if (g_cd.divisor != 0) return std::max(base / g_cd.divisor, kMinDelay);
    return std::max(kFrameCycles / std::max(g_cd.instant_budget, 1), kMinDelay);
}

int32_t cdrom_route_read_delay(int32_t base) {
    // Audio streams always run at the real rate.
    if (g_cd.xa_active || (g_cd.mode & (kCdModeXaAdpcm | kCdModeXaFilter))) return base;
    // A route replaces both divisor and budget: rate 32 gives 564480 / 32 = 17640 cycles per
    // sector.
    if (g_cd.route_active) return std::max(kFrameCycles / route_rate(), kMinDelay);
    return cdrom_read_delay(base);
}

void cdrom_start_read(uint8_t cmd) {
    // Clears the data request bit, so neither the register nor DMA returns data until the guest
    // requests it again.
    g_cd.request &= 0x7F;
    cdrom_cdda_stop();
    g_cd.status &= uint8_t(~kCdStatPlaying);
    clear_slots();
    g_cd.held = 0;
    g_cd.release_at = 0;
    if (g_cd.mode & kCdModeXaAdpcm) cdrom_xa_reset(true);
    g_cd.read_m = g_cd.setloc_m;
    g_cd.read_s = g_cd.setloc_s;
    g_cd.read_f = g_cd.setloc_f;
    g_cd.setloc_pending = 0;
    g_cd.read_cmd = cmd;
    // The first delay goes through the same pacing as later ones, so a fast divisor shortens the
    // start too: double speed with divisor 2 waits 451584 / 2 = 225792 cycles.
    g_cd.read_delay = cdrom_route_read_delay((g_cd.mode & kCdModeDoubleSpeed) ? kFirstSectorDouble
                                                                              : kFirstSectorSingle);
    const uint64_t n = now();
    // read_delay is what the tick counts down; this absolute cycle becomes the due time in the
    // sector's timing record.
    g_cd.next_sector_at = n + uint64_t(g_cd.read_delay);
    g_cd.reading = 1;
    g_cd.status |= kCdStatReading;
    ++g_cd.counters.read_start_count;
    g_cd.counters.read_start_cycles += uint64_t(g_cd.read_delay);
    diag_event_push_aux(kEvEnq, kDetailReadStart, uint32_t(g_cd.read_delay));
    if (g_bisect.get()) {
        uint64_t since = g_host.cycles_since_vblank ? g_host.cycles_since_vblank() : 0;
        unsigned present = g_cd.irq_deadline ? until(g_cd.irq_deadline) : 0;
        std::fprintf(stderr,
                     "kelvane: rb cd-bisect ReadN-arm cyc=%llu csv=%u rd0=%d mode=%02x div=%d cmd=%02x "
                     "lba=%d seek=%02d:%02d:%02d irq_f=%02x present_d=%d\n",
                     (unsigned long long)n, unsigned(since), int(g_cd.read_delay), g_cd.mode,
                     int(g_cd.divisor), cmd, int(read_lba()), int(g_cd.read_m), int(g_cd.read_s),
                     int(g_cd.read_f), g_cd.irq_type, int(present));
        std::fflush(stderr);
    }
}

void cdrom_tick_read(uint32_t cycles) {
    if (!g_cd.reading) return;
    // On a route the countdown freezes for as long as the guest is behind, with no time limit, so
    // a fast route does not run over unread sectors.
    if (g_cd.route_active && consumer_behind()) {
        ++g_cd.counters.consumer_waits;
        g_cd.counters.consumer_wait_cycles += cycles;
        return;
    }
    if (!g_cd.xa_active && !(g_cd.mode & 0x68) && g_cd.divisor != 1 && consumer_behind()) {
        // A fast drive waits for the guest, but never longer than one sector
        // would take at the real rate.
        int32_t limit = (g_cd.mode & kCdModeDoubleSpeed) ? kSectorDouble : kSectorSingle;
        // Stalled cycles add up over ticks, and the test comes before the addition. With a limit
        // of 225792 and ticks of 100000, three ticks stall and the fourth lets the countdown run
        // on. The full wait is therefore the stall plus the remaining delay.
        if (g_cd.stall_cycles < limit) {
            ++g_cd.counters.stalls;
            g_cd.stall_cycles = int32_t(std::min<int64_t>(int64_t(g_cd.stall_cycles) + cycles, INT32_MAX));
            g_cd.counters.stalled_cycles += cycles;
            return;
        }
    }
    // May go below zero; the negative rest is the lateness that is credited to the next sector
    // further down.
    g_cd.read_delay = int32_t(std::max<int64_t>(int64_t(g_cd.read_delay) - cycles, INT32_MIN));
    if (g_cd.read_delay > 0) return;

    const int32_t m = g_cd.read_m, s = g_cd.read_s, f = g_cd.read_f;
    // Opened before next_sector_at and the read position change, as it records this sector's due
    // cycle and address.
    const uint64_t record = cdrom_timing_open(g_cd.next_sector_at, read_lba());
    if (g_cd.irq_type == 0) {
        if (current().pos < current().length) cdrom_trace('O', 0, current().pos, 1);
        int delivered = cdrom_fetch_sector(m, s, f);
        // The position advances in every branch, even when the sector was consumed as audio or
        // filtered out; otherwise the same sector would be fetched again.
        advance_read_position();
        if (delivered) {
            cdrom_timing_flag(record, kCdTimeData);
            send_data_ready(g_cd.status, g_cd.newest_slot, record);
        }
    } else if (dma_busy()) {
        // The running transfer simply continues into the new sector.
        if (cdrom_fetch_sector(m, s, f)) {
            // No INT1 is queued for this sector, and bytes left unread in the previous slot are
            // passed over.
            g_cd.current_slot = g_cd.newest_slot;
            cdrom_timing_flag(record, kCdTimeData | kCdTimeDmaBusy);
        }
        advance_read_position();
    } else {
        int delivered = cdrom_fetch_sector(m, s, f);
        advance_read_position();
        if (delivered) {
            // The guest's view moves to the new sector at once; only its interrupt waits for the
            // earlier response to be acknowledged.
            g_cd.current_slot = g_cd.newest_slot;
            cdrom_timing_flag(record, kCdTimeData | kCdTimeHeld);
            // There is room for one held response. A newer sector replaces it, and the older
            // record must be flagged as lost before cdrom_timing_hold puts the new one in its
            // place.
            if (g_cd.held) {
                ++g_cd.counters.lost;
                cdrom_trace('P', 0, g_cd.last_lba, 1);
                cdrom_timing_flag(cdrom_timing_held(), kCdTimeHeldLost);
            }
            cdrom_timing_hold(record);
            g_cd.held = 1;
            g_cd.held_status = g_cd.status;
            g_cd.held_slot = g_cd.newest_slot;
            ++g_cd.counters.pended;
        }
    }

    g_cd.stall_cycles = 0;
    // Recomputed for each sector, so a change of mode, divisor or route takes effect from the next
    // one.
    int32_t d = sector_delay();
    // Lateness carries into the next sector, but never makes it overdue.
    int64_t next = int64_t(g_cd.read_delay) + d;
    // With d = 17640, being 640 cycles late gives 17000, while being 20000 late would give -2360
    // and so restarts at the full 17640. The backlog is dropped, and one tick fetches at most one
    // sector.
    g_cd.read_delay = next < 1 ? d : int32_t(std::min<int64_t>(next, INT32_MAX));
    g_cd.next_sector_at = now() + uint64_t(g_cd.read_delay);
}

// Returns 1 if the sector went into a data slot, 0 if it was taken as audio or filtered out. A
// missing disc or failed read does not stop the read: the sector then counts as zeros.
int cdrom_fetch_sector(int32_t m, int32_t s, int32_t f) {
    const int32_t lba = m * 4500 + s * 75 + f - 150;
    uint8_t raw[kDiscRawSectorBytes];
    uint8_t user[kDiscUserSectorBytes];
    uint8_t header[5] = {0, 0, 0, 0, 0};
    bool have_raw = false;
    if (g_cd.disc && cdrom_read_raw_patched(g_cd.disc, lba, raw, sizeof raw)) {
        have_raw = true;
        // Offset 24 skips the 12 sync, 4 header and 8 subheader bytes of a Mode 2 frame. Byte 15
        // is the mode; for mode 2 the next four are file, channel, submode and coding.
        std::memcpy(user, raw + 24, sizeof user);
        header[0] = raw[15];
        if (raw[15] == 2) std::memcpy(header + 1, raw + 16, 4);
    } else if (!g_cd.disc || !cdrom_read_user_patched(g_cd.disc, lba, user)) {
        std::memset(user, 0, sizeof user);
    }

    int consumed = cdrom_decode_xa_sector(have_raw ? raw : nullptr, lba, header);
    // Both submode bits, realtime and audio, must be set: 0x64 qualifies, 0x48 does not. Without a
    // raw frame the header is all zero, so this is false.
    bool realtime_audio = header[0] == 2 && (header[3] & 0x44) == 0x44;
    // With the filter on, realtime audio the decoder did not take is withheld as well, so the
    // guest never sees it as data.
    bool delivered = !consumed && !((g_cd.mode & kCdModeXaFilter) && realtime_audio);

    if (delivered) {
        // The ring wraps from 7 to 0 and does not wait for the reader; replacing a slot with
        // unread bytes is only counted.
        int k = (g_cd.newest_slot + 1) & 7;
        CdDataSlot& slot = g_cd.slots[k];
        if (slot.pos < slot.length) ++g_cd.counters.overwritten;
        // A user-data sector is shorter than the slot, and last_sector and the save state copy
        // bytes beyond its length, so old contents must not remain.
        std::memset(slot.data, 0, sizeof slot.data);
        if (!(g_cd.mode & kCdModeWholeSector)) {
            std::memcpy(slot.data, user, sizeof user);
            slot.length = int32_t(sizeof user);
        } else if (have_raw) {
            // Whole-sector reads begin after the 12 sync bytes, with the header first.
            std::memcpy(slot.data, raw + 12, kCdromSlotBytes);
            slot.length = kCdromSlotBytes;
        } else {
            // No raw frame to hand out: build its header around the user data.
            slot.data[0] = to_bcd(uint32_t(std::max(m, 0)));
            slot.data[1] = to_bcd(uint32_t(std::max(s, 0)));
            slot.data[2] = to_bcd(uint32_t(std::max(f, 0)));
            slot.data[3] = 2;
            // Bytes 4 to 11, the subheader, stay zero from the memset above. The length ends with
            // the user data, so this slot is shorter than one built from a raw frame.
            std::memcpy(slot.data + 12, user, sizeof user);
            slot.length = 12 + int32_t(sizeof user);
        }
        slot.pos = 0;
        // Only the write end moves here. The caller decides when current_slot follows.
        g_cd.newest_slot = k;
        std::memcpy(g_cd.last_sector, slot.data, sizeof g_cd.last_sector);
        note_burst();
        if (g_cd.route_active) ++g_cd.counters.route_sectors;
        g_cd.last_length = slot.length;
    } else {
        // The slots stay untouched for a withheld sector; only the diagnostic copy shows its user
        // data.
        std::memset(g_cd.last_sector, 0, sizeof g_cd.last_sector);
        std::memcpy(g_cd.last_sector, user, sizeof user);
        g_cd.last_length = int32_t(sizeof user);
    }
    g_cd.last_lba = lba;
    g_cd.last_frame = host_frame();
    g_cd.last_mode_reg = g_cd.mode;
    g_cd.last_raw = have_raw ? 1 : 0;
    g_cd.last_hdr_mode = header[0];
    g_cd.last_file = header[1];
    g_cd.last_channel = header[2];
    g_cd.last_submode = header[3];
    g_cd.last_coding = header[4];
    cdrom_record_sector(lba, header, delivered ? 1 : 0, consumed);
    cdrom_trace('S', 0, lba, 1);
    if (!delivered)
        cdrom_trace('s', 0, int32_t(uint32_t(header[1]) << 24 | uint32_t(header[2]) << 16 |
                                    uint32_t(header[3]) << 8 | header[4]),
                    1);
    return delivered ? 1 : 0;
}

int cdrom_data_ready() {
    const CdDataSlot& s = current();
    bool unread = s.pos < s.length;
    // Polling has a side effect: each call that finds the current slot empty while a newer one
    // exists adds to the lag counter.
    if (!unread && g_cd.newest_slot != g_cd.current_slot) ++g_cd.counters.lag;
    return (g_cd.request & 0x80) && unread ? 1 : 0;
}

int cdrom_dma_data_ready() {
    const CdDataSlot& s = current();
    if (s.pos >= s.length && g_cd.newest_slot != g_cd.current_slot) ++g_cd.counters.lag;
    // DMA takes whole words, so a rest of one to three bytes counts as not ready.
    return (g_cd.request & 0x80) && s.length - s.pos >= 4 ? 1 : 0;
}

uint32_t cdrom_dma_read_word() {
    CdDataSlot& s = current();
    // Checks again for itself, so a transfer that runs past the data gets zero words and leaves
    // the position unchanged.
    if (!(g_cd.request & 0x80) || s.length - s.pos < 4 || s.pos < 0) return 0;
    const uint8_t* p = s.data + s.pos;
    uint32_t w = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    s.pos += 4;
    if (g_dma_trace.get()) cdrom_trace('D', 0, int32_t(w), 4);
    return w;
}

// Rounds up to whole words: a length of 2060 gives 515. With an empty slot the mode register
// decides which sector size to expect.
uint32_t cdrom_dma_sector_words() {
    const CdDataSlot& s = current();
    if (s.length > 0) return uint32_t(s.length + 3) / 4;
    return (g_cd.mode & kCdModeWholeSector) ? 585 : 512;
}

int32_t cdrom_setloc_lba() { return g_cd.setloc_lba; }

void cdrom_dma_snapshot(DmaCdromSnapshot* out) {
    if (!out) return;
    const CdDataSlot& s = current();
    // The address is that of the last sector fetched, while size and position belong to the
    // current slot; the two can differ while the guest is behind.
    out->lba = g_cd.last_lba;
    out->sector_size = uint32_t(std::max(s.length, 0));
    out->read_pos = uint32_t(std::max(s.pos, 0));
    out->mode = g_cd.mode;
    out->data_available = s.pos < s.length ? 1 : 0;
}

void cdrom_fill_dma_host(DmaHost* host) {
    if (!host) return;
    host->cdrom_dma_sector_words = &cdrom_dma_sector_words;
    host->cdrom_dma_data_ready = &cdrom_dma_data_ready;
    host->cdrom_dma_read_word = &cdrom_dma_read_word;
    host->cdrom_setloc_lba = &cdrom_setloc_lba;
    host->cdrom_get_state = &cdrom_dma_snapshot;
}

int cdrom_reading_data() { return g_cd.reading && !g_cd.xa_active ? 1 : 0; }
int cdrom_xa_stream_active() { return g_cd.xa_active ? 1 : 0; }
// Uses the same 0x68 mode mask that exempts a read from stalling in cdrom_tick_read; keep them
// equal.
int cdrom_streaming_active() {
    return g_cd.xa_active || (g_cd.reading && (g_cd.mode & 0x68)) ? 1 : 0;
}
// Stays 1 for up to 30 frames after the last delivered sector, which bridges short gaps between
// reads. An active XA stream reports 0.
int cdrom_busy() {
    if (g_cd.xa_active) return 0;
    if (g_cd.reading) return 1;
    return g_cd.have_burst && uint64_t(g_cd.burst.last_frame) + kBurstGapFrames >= host_frame() ? 1 : 0;
}
uint64_t cdrom_dataready_count() { return g_cd.counters.data_ready; }

// Only stores the choice; running reads keep their divisor until cdrom_speed_divisor_take_effect.
// Unsupported values fall back to 1, for example 3.
void cdrom_set_speed_divisor(int divisor) {
    g_cd.divisor_configured = (divisor == 0 || divisor == 2 || divisor == 4) ? divisor : 1;
}

void cdrom_speed_divisor_take_effect() { g_cd.divisor = g_cd.divisor_configured; }

void cdrom_set_instant_budget(int n) { g_cd.instant_budget = std::clamp(n, 1, kMaxBudget); }
int cdrom_get_instant_budget() { return g_cd.instant_budget; }

// Invalid arguments or a full table are ignored without a report. The list is copied, so the
// caller keeps its array. Adding a route enables routing and ends any route in progress.
void cdrom_add_warm_route(int32_t arm_lba, const int32_t* lbas, int count, int rate) {
    if (!lbas || count < 1 || count > kCdromMaxRouteEntries || arm_lba < 0 ||
        g_cd.route_count >= kCdromMaxRoutes)
        return;
    WarmCdRoute& r = g_cd.routes[g_cd.route_count++];
    r = WarmCdRoute{};
    r.arm_lba = arm_lba;
    std::copy(lbas, lbas + count, r.lbas);
    r.count = count;
    r.rate = std::clamp(rate, 1, kMaxBudget);
    g_cd.routes_configured = 1;
    g_cd.routes_enabled = 1;
    end_route();
}

void cdrom_set_warm_routes_enabled(int enabled) {
    if (enabled) {
        g_cd.routes_enabled = 1;
        return;
    }
    g_cd.routes_enabled = 0;
    end_route();
}

// Follows the guest's seeks. With arm_lba 100 and entries 200, 300, a seek to 100 arms the route,
// 200 directly after it activates it, and 300 continues it. The arm address is tested first, so it
// restarts the sequence even in the middle of a route.
void cdrom_route_note_setloc(int32_t target) {
    if (!g_cd.routes_configured || !g_cd.routes_enabled) return;
    for (int i = 0; i < g_cd.route_count; ++i) {
        if (g_cd.routes[i].arm_lba == target) {
            g_cd.route_armed = 1;
            g_cd.armed_lba = target;
            g_cd.last_route_lba = target;
            g_cd.route_active = 0;
            g_cd.active_route = -1;
            g_cd.next_entry = 0;
            return;
        }
    }
    if (!g_cd.route_active) {
        if (g_cd.route_armed) {
            int found = -1;
            // Routes may share an arm address and are told apart by their first entry; if that is
            // equal too, the one added first wins.
            for (int i = 0; i < g_cd.route_count && found < 0; ++i)
                if (g_cd.routes[i].arm_lba == g_cd.armed_lba && g_cd.routes[i].lbas[0] == target)
                    found = i;
            if (found >= 0) {
                g_cd.active_route = found;
                g_cd.route_active = 1;
                g_cd.next_entry = 1;
                g_cd.last_route_lba = target;
                ++g_cd.counters.route_matches;
            } else {
                ++g_cd.counters.route_mismatches;
            }
        }
        // Arming lasts for one seek only, whether or not it matched.
        g_cd.route_armed = 0;
        g_cd.armed_lba = -1;
        return;
    }
    // A repeated seek to the same sector, such as a retry, does not break the route.
    if (target == g_cd.last_route_lba) return;
    const WarmCdRoute& r = g_cd.routes[g_cd.active_route];
    // After the last entry next_entry equals count, so the route keeps its rate until a seek to a
    // different address ends it as a mismatch.
    if (g_cd.next_entry < r.count && target == r.lbas[g_cd.next_entry]) {
        ++g_cd.next_entry;
        g_cd.last_route_lba = target;
        return;
    }
    ++g_cd.counters.route_mismatches;
    end_route();
}

void cdrom_arm_post_load_boost() {
    const bool verbose = g_post_load_probe.get();
    g_cd.boost_vblanks = kBoostVblanks;
    clamp_for_boost(verbose);
    if (verbose)
        std::fprintf(stderr, "cdrom: savestate boost armed for %d vblanks (delay cap %d)\n", kBoostVblanks,
                     int(kBoostCap));
}

void cdrom_post_load_boost_vblank() {
    if (g_cd.boost_vblanks <= 0) return;
    // Clamps again at every vblank, because commands and sectors scheduled since the last one
    // carry their normal delays.
    clamp_for_boost(false);
    --g_cd.boost_vblanks;
}

int cdrom_post_load_boost_frames() { return g_cd.boost_vblanks; }

// Reports 1 only while the boost has something to speed up: a command still waiting or a data read
// that is not XA.
int cdrom_post_load_boost_active() {
    if (g_cd.boost_vblanks <= 0) return 0;
    bool pending = g_cd.pending_active && g_cd.pending_deadline > now();
    return pending || (g_cd.reading && !g_cd.xa_active) ? 1 : 0;
}
