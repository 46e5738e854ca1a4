/*
 * Implements the guest-facing registers and command set of the CD-ROM drive on one shared state,
 * g_cd. A write to the command register runs the command, or parks it while an earlier response is
 * unacknowledged. Commands answer through respond, which fills the response FIFO and queues one
 * interrupt; slower ones also schedule a second response. cdrom_advance raises the interrupt once
 * its deadline passes, and sends second responses and runs parked commands when the guest has
 * acknowledged. The last functions wrap the disc image and accept a null one.
 */
#include "devices/cdrom_internal.h"

#include "devices/cdrom_diag.h"
#include "devices/services/cdrom_hooks.h"
#include "host/services/diag_events.h"
#include "mods/services/mod_sector.h"
#include "platform/clock.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace cdrom_detail {

CdromState g_cd{};
CdromHost g_host{};

uint64_t host_ms() { return g_host.host_ms ? g_host.host_ms() : platform_ticks_ms(); }

// Gives 0 once `at` is reached, so the unsigned subtraction cannot wrap, and caps longer distances
// at 0x7FFFFFFF, which also fits a signed 32-bit count.
uint32_t until_from(uint64_t at, uint64_t from) {
    if (at <= from) return 0;
    return uint32_t(std::min<uint64_t>(at - from, 0x7FFFFFFFu));
}

uint32_t until(uint64_t at) { return until_from(at, now()); }

}  // namespace cdrom_detail

using namespace cdrom_detail;

namespace {

// Host event ring kinds and details this drive reports.
constexpr uint32_t kEvIstatRaise = 3;
constexpr uint32_t kEvEnq = 9;
constexpr uint32_t kEvDeq = 10;
constexpr uint32_t kDetailCommand = 17;
constexpr uint32_t kDetailResponse = 19;

// Second responses are timed from the command; these do not scale with the
// drive speed.
constexpr uint64_t kInitDelay = 131072;
constexpr uint64_t kGetIdDelay = 33868;
constexpr uint64_t kReadTocDelay = 30000000;
// Unlike the three delays above, this base goes through cdrom_read_delay, and the two seek bases
// below go through scaled_delay.
constexpr int32_t kMotorStopBase = 30000;
constexpr uint64_t kFarSeekBase = 1806336;
constexpr uint64_t kNearSeekBase = 2048;
constexpr int32_t kFarSeekSectors = 16;

// Values that survive a controller reset start here.
struct Defaults {
    // g_cd is defined earlier in this source, so it is already zeroed when this constructor runs.
    // The LBA fields start at -1 because 0 is a real sector; tests such as last_lba >= 0 depend on
    // that.
    Defaults() {
        g_cd.divisor = 1;
        g_cd.divisor_configured = 1;
        g_cd.instant_budget = 32;
        std::memcpy(g_cd.region, "SCEA", 4);
        const uint8_t unity[4] = {0x80, 0, 0, 0x80};
        std::memcpy(g_cd.volume_latch, unity, 4);
        std::memcpy(g_cd.volume_applied, unity, 4);
        g_cd.setloc_lba = -1;
        g_cd.last_lba = -1;
        g_cd.irq_enable = 0x1F;
        g_cd.status = kCdStatShellOpen;
        g_cd.armed_lba = g_cd.last_route_lba = g_cd.active_route = -1;
        g_cd.xa_file = g_cd.xa_channel = g_cd.xa_coding = 255;
    }
} g_defaults;

// Replaces the whole response FIFO and the interrupt type, so there is one response at a time and
// an unread one is lost. Paths that can run late therefore check that irq_type is 0 first. More
// than 16 bytes would overrun the FIFO, hence the clamp.
void respond(uint8_t type, const uint8_t* bytes, int count) {
    count = std::clamp(count, 0, 16);
    std::memcpy(g_cd.response, bytes, size_t(count));
    g_cd.response_pos = 0;
    g_cd.response_len = count;
    cdrom_queue_irq(type);
}

void respond(uint8_t type, std::initializer_list<uint8_t> bytes) {
    respond(type, bytes.begin(), int(bytes.size()));
}

// There is a single slot for second responses. The deadline counts from now, but
// cdrom_finish_command also waits for the first response to be acknowledged, so the answer can
// come later than `delay`.
void schedule_second(uint8_t cmd, uint64_t delay) {
    g_cd.pending_cmd = cmd;
    g_cd.pending_active = 1;
    g_cd.pending_deadline = now() + delay;
    g_cd.pending_scheduled = 1;
}

void stop_all() {
    stop_data_read();
    cdrom_cdda_stop();
    cdrom_xa_reset(true);
}

// Turns the target into a sector number: 4500 sectors a minute, 75 a second, less the 150 sectors
// before sector 0. For example 00:02:16 gives 150 + 16 - 150 = 16, and 00:00:00 gives -150, so
// callers must expect negative values.
int32_t setloc_position() {
    return int32_t(g_cd.setloc_m) * 4500 + int32_t(g_cd.setloc_s) * 75 + int32_t(g_cd.setloc_f) - 150;
}

// A non-zero divisor shortens the base, never below 500 cycles: the near seek with divisor 8 is
// 2048 / 8 = 256, raised to 500. Divisor 0 ignores the base and uses the sector budget instead:
// 564480 / 32 = 17640 cycles with the default of 32.
uint64_t scaled_delay(uint64_t base) {
    if (g_cd.divisor != 0) return std::max<uint64_t>(base / uint64_t(g_cd.divisor), 500);
    return std::max<uint64_t>(564480u / uint64_t(std::max(g_cd.instant_budget, 1)), 500);
}

// An idle drive pauses in 5000 cycles; otherwise the delay grows with the head position, and
// single speed takes exactly twice as long as double speed. At sector 45000, t is 425960, giving
// 1550544 cycles at double speed and 3101088 at single.
uint64_t pause_delay() {
    int64_t lba;
    if (g_cd.reading)
        lba = read_lba();
    else if (g_cd.status & (kCdStatReading | kCdStatPlaying))
        lba = g_cd.last_lba;
    else
        return 5000;
    // A target before 00:02:00 is negative and would become a huge delay when cast to unsigned.
    if (lba < 0) lba = 0;
    uint64_t t = uint64_t(lba) * 42596u / 4500u;
    return (g_cd.mode & kCdModeDoubleSpeed) ? t + 1124584u : 2 * t + 2249168u;
}

// Writes minute, second and frame as three BCD bytes; negative input counts as 0. Callers add 150
// themselves when they want disc time: 166 becomes 00 02 16.
void put_msf(uint8_t* out, int64_t lba_abs) {
    uint32_t a = uint32_t(std::max<int64_t>(lba_abs, 0));
    out[0] = to_bcd(a / 4500);
    out[1] = to_bcd((a % 4500) / 75);
    out[2] = to_bcd(a % 75);
}

// With fewer than three parameters the old target stays, though the caller still answers INT3. The
// distance origin has to be taken before the three fields are overwritten, because setloc_position
// reads those same fields.
void cmd_setloc(const uint8_t* p, int n) {
    if (n < 3) return;
    // Distance is measured from the last fetched sector, or from the previous
    // target when nothing was fetched yet.
    int32_t from = g_cd.last_lba >= 0 ? g_cd.last_lba : setloc_position();
    g_cd.setloc_m = uint8_t(from_bcd(p[0]));
    g_cd.setloc_s = uint8_t(from_bcd(p[1]));
    g_cd.setloc_f = uint8_t(from_bcd(p[2]));
    g_cd.setloc_pending = 1;
    g_cd.setloc_lba = setloc_position();
    int64_t distance = int64_t(from) - g_cd.setloc_lba;
    // A distance of exactly 16 sectors still counts as near: from 1000, target 1016 is near and
    // 1017 is far. The flag selects the base delay of the next seek command.
    g_cd.far_seek = (distance > kFarSeekSectors || distance < -kFarSeekSectors) ? 1 : 0;
    cdrom_route_note_setloc(g_cd.setloc_lba);
}

void cmd_play(const uint8_t* p, int n) {
    const uint8_t st = g_cd.status;
    if (!g_cd.disc) {
        respond(5, {uint8_t(st | kCdStatError)});
        return;
    }
    // A non-zero parameter names a track in BCD. Without one, play starts at the SetLoc target,
    // and the loop below picks the last track whose pregap begins at or before it, so a target
    // inside a pregap belongs to the track that follows.
    bool given = n >= 1 && p[0] != 0;
    int track;
    int32_t start;
    if (given) {
        track = int(from_bcd(p[0]));
        start = int32_t(cdrom_disc_track_start(g_cd.disc, track));
    } else {
        start = std::max(setloc_position(), 0);
        track = 0;
        int count = cdrom_disc_track_count(g_cd.disc);
        for (int t = 1; t <= count; ++t)
            if (int64_t(cdrom_disc_track_pregap(g_cd.disc, t)) <= start) track = t;
    }
    int count = cdrom_disc_track_count(g_cd.disc);
    if (track >= 1 && track <= count && cdrom_disc_track_is_audio(g_cd.disc, track)) {
        stop_data_read();
        cdrom_cdda_start(start, track);
    } else if (given) {
        // Only an explicitly requested track is refused for being missing or not audio. This
        // returns before anything is stopped, so a read in progress goes on.
        respond(5, {uint8_t(st | kCdStatError), 0x10});
        return;
    } else {
        stop_data_read();
        cdrom_cdda_stop();
    }
    g_cd.cdda_report_pending = 0;
    // Clears the motor, reading, seeking and playing bits, then sets motor and playing, so the
    // activity bits never overlap.
    g_cd.status = uint8_t((g_cd.status & 0x1D) | 0x82);
    respond(3, {g_cd.status});
}

// A repeated read command must not restart a running read. It only drops the pending target when
// there is none or when the read is already at that sector; any other case starts a new read.
void cmd_read(uint8_t cmd) {
    if (!g_cd.disc) {
        respond(5, {uint8_t(g_cd.status | kCdStatError)});
        return;
    }
    if (g_cd.reading && (!g_cd.setloc_pending || read_lba() == g_cd.setloc_lba))
        g_cd.setloc_pending = 0;
    else
        cdrom_start_read(cmd);
    respond(3, {g_cd.status});
}

// Answers INT3 with the seeking bit set, then schedules the second response that ends the seek.
// far_seek comes from the last SetLoc and is cleared when that second response is sent.
void cmd_seek(uint8_t cmd) {
    if (!g_cd.disc) {
        respond(5, {uint8_t(g_cd.status | kCdStatError | kCdStatSeekError)});
        return;
    }
    cdrom_cdda_stop();
    cdrom_xa_reset(true);
    g_cd.status = uint8_t((g_cd.status & 0x3F) | kCdStatSeeking);
    respond(3, {g_cd.status});
    uint64_t delay = scaled_delay(g_cd.far_seek ? kFarSeekBase : kNearSeekBase);
    ++g_cd.counters.seek_count;
    g_cd.counters.seek_cycles += delay;
    schedule_second(cmd, delay);
}

// Reports the position and header bytes of the last fetched sector, or the read position if none
// was fetched. A stored header mode of 0 is reported as 2.
void cmd_get_loc_l() {
    int32_t p = g_cd.last_lba >= 0 ? g_cd.last_lba : read_lba();
    uint8_t out[8];
    put_msf(out, int64_t(p) + 150);
    out[3] = g_cd.last_hdr_mode ? g_cd.last_hdr_mode : 2;
    out[4] = g_cd.last_file;
    out[5] = g_cd.last_channel;
    out[6] = g_cd.last_submode;
    out[7] = g_cd.last_coding;
    respond(3, out, 8);
}

// Takes the position from CD audio first, then the running read, the last fetched sector and
// finally the SetLoc target. Only CD audio supplies a real track and start; the other sources
// report track 1 with the start at 0.
void cmd_get_loc_p() {
    int track = 1;
    int64_t lba, start = 0;
    if (g_cd.cdda_playing) {
        track = g_cd.cdda_track;
        lba = g_cd.cdda_lba;
        start = cdrom_disc_track_start(g_cd.disc, track);
    } else if (g_cd.reading) {
        lba = read_lba();
    } else if (g_cd.last_lba >= 0) {
        lba = g_cd.last_lba;
    } else {
        lba = setloc_position();
    }
    uint8_t out[8];
    out[0] = to_bcd(uint32_t(std::max(track, 0)));
    out[1] = 0x01;
    // Track-relative time first, then disc time. While audio is still before its track start the
    // difference is negative, and put_msf reports it as 00:00:00.
    put_msf(out + 2, lba - start);
    put_msf(out + 5, lba + 150);
    respond(3, out, 8);
}

// Track 0, 0xAA or no parameter asks for the end of the disc. Only minutes and seconds are
// returned: a track starting at sector 0 gives 150, reported as 00:02.
void cmd_get_td(const uint8_t* p, int n) {
    const uint8_t st = g_cd.status;
    if (!g_cd.disc) {
        respond(5, {uint8_t(st | kCdStatError), 0x80});
        return;
    }
    uint32_t lba;
    if (n < 1 || p[0] == 0 || p[0] == 0xAA)
        lba = cdrom_disc_total_sectors(g_cd.disc);
    else
        lba = cdrom_disc_track_start(g_cd.disc, int(from_bcd(p[0])));
    uint32_t a = lba + 150;
    respond(3, {st, to_bcd(a / 4500), to_bcd((a % 4500) / 75)});
}

// Works from pending_cmd, which cdrom_finish_command leaves in place when it clears the active
// flag. The status bits change here, not at the first response, so the guest sees the new state
// only when the operation has completed.
void send_second_response() {
    uint8_t cmd = g_cd.pending_cmd;
    switch (cmd) {
    case 0x07:  // MotorOn
        g_cd.status |= kCdStatMotor;
        respond(2, {g_cd.status});
        break;
    case 0x08:  // Stop
        // Clears the motor bit along with the reading, seeking and playing bits; the first
        // response to Stop still showed the motor on.
        g_cd.status &= 0x1D;
        respond(2, {g_cd.status});
        break;
    case 0x09:  // Pause
        g_cd.status &= 0xDF;
        respond(2, {g_cd.status});
        break;
    case 0x0A:  // Init
    case 0x1E:  // ReadTOC
        respond(2, {g_cd.status});
        break;
    case 0x15:  // SeekL
    case 0x16:  // SeekP
        g_cd.far_seek = 0;
        g_cd.setloc_pending = 0;
        // Swaps the seeking bit for the reading bit although the read engine is not started.
        // pause_delay covers this state by using last_lba when the bit is set without an active
        // read.
        g_cd.status = uint8_t((g_cd.status & 0xBF) | kCdStatReading);
        respond(2, {g_cd.status});
        break;
    case 0x1A:  // GetID
        if (g_cd.disc) {
            respond(2, {g_cd.status, 0x00, 0x20, 0x00, uint8_t(g_cd.region[0]),
                        uint8_t(g_cd.region[1]), uint8_t(g_cd.region[2]),
                        uint8_t(g_cd.region[3])});
        } else {
            respond(5, {uint8_t(g_cd.status | kCdStatIdError), 0x80});
        }
        break;
    default:
        break;
    }
}

// Clears only the type bits written: acknowledging type 3 with 1 leaves 2, and the response then
// still blocks later ones. Bit 6 empties the parameter FIFO independently of that.
void acknowledge(uint8_t value) {
    uint8_t old = g_cd.irq_type;
    g_cd.irq_type = uint8_t(g_cd.irq_type & ~(value & 0x1F));
    if ((old & 0x1F) && !(g_cd.irq_type & 0x1F)) g_cd.irq_raised = 0;
    if (value & 0x40) g_cd.param_count = 0;
    // A held item is released 500 cycles after the acknowledge; a release already scheduled is not
    // pushed back by another write.
    if (g_cd.held && g_cd.release_at == 0) g_cd.release_at = now() + 500;
    // Second response before queued command: executing a command cancels a pending second
    // response. If one is due and goes out here, irq_type is set again and the queued command
    // waits for the next acknowledge.
    cdrom_finish_command();
    cdrom_run_queued_command();
}

void write_command(uint8_t value) {
    if (g_cd.irq_type == 0) {
        cdrom_execute_command(value);
        return;
    }
    // A response is still unacknowledged: hold the command (a later one
    // replaces it) and run it once the acknowledge clears the type.
    int n = std::clamp(g_cd.param_count, 0, 16);
    // The parameters move along with the command and the live FIFO is emptied, so bytes the guest
    // writes next are not added to this command's.
    g_cd.queued_cmd = value;
    std::memcpy(g_cd.queued_params, g_cd.params, size_t(n));
    g_cd.queued_count = n;
    g_cd.queued_active = 1;
    g_cd.param_count = 0;
    cdrom_trace('Q', 0, value, 1);
    cdrom_record_command('Q', value, g_cd.queued_params, n);
}

// Bits 0-1 hold the index, bit 3 means the parameter FIFO is empty and bit 4 that it has room: 0
// parameters give 0x18, 1 to 15 give 0x10, 16 give neither. Bit 5 is an unread response byte, bit
// 6 data ready, bit 7 a queued command.
uint8_t status_register() {
    uint8_t v = g_cd.index & 3;
    if (g_cd.param_count == 0)
        v |= 0x18;
    else if (g_cd.param_count < 16)
        v |= 0x10;
    if (g_cd.response_pos < g_cd.response_len) v |= 0x20;
    if (cdrom_data_ready()) v |= 0x40;
    if (g_cd.queued_active) v |= 0x80;
    return v;
}

}  // namespace

// Copies the table. Null restores an empty one, where time falls back to the platform clock and no
// interrupt line is raised.
void cdrom_set_host(const CdromHost* host) { g_host = host ? *host : CdromHost{}; }

const CdromState& cdrom_state() { return g_cd; }

// Reads have side effects: register 1 takes one byte from the response FIFO and gives 0 once it is
// used up, and register 2 reads through the data register. Use cdrom_state to look without
// disturbing the guest.
uint8_t cdrom_read(uint32_t address) {
    uint8_t v = 0;
    switch (address & 3) {
    case 0:
        v = status_register();
        break;
    case 1:
        if (g_cd.response_pos < g_cd.response_len && g_cd.response_pos >= 0)
            v = g_cd.response[g_cd.response_pos++];
        break;
    case 2:
        v = cdrom_data_register_read();
        break;
    case 3:
        // An odd index shows the pending type with the top three bits set, so type 3 reads as
        // 0xE3; an even index shows the enable mask.
        v = (g_cd.index & 1) ? uint8_t(g_cd.irq_type | 0xE0) : g_cd.irq_enable;
        break;
    }
    cdrom_trace('R', int32_t(address), v, 1);
    return v;
}

// Only the low two address bits select the register, and the index chosen by an earlier register 0
// write selects its bank.
void cdrom_write(uint32_t address, uint8_t value) {
    cdrom_trace('W', int32_t(address), value, 1);
    const uint8_t idx = g_cd.index & 3;
    switch (address & 3) {
    case 0:
        g_cd.index = value & 3;
        break;
    case 1:
        if (idx == 0) write_command(value);
        else if (idx == 3) g_cd.volume_latch[3] = value;
        break;
    case 2:
        if (idx == 0) {
            // The seventeenth and later parameters are dropped until the FIFO is emptied.
            if (g_cd.param_count < 16) g_cd.params[g_cd.param_count++] = value;
        } else if (idx == 1) {
            g_cd.irq_enable = value & 0x1F;
        } else if (idx == 2) {
            g_cd.volume_latch[0] = value;
        } else {
            g_cd.volume_latch[2] = value;
        }
        break;
    case 3:
        if (idx == 0) {
            g_cd.request = value;
            // A request without bit 7 rewinds the current slot, so the next data read starts at
            // its first byte again.
            if (!(value & 0x80)) {
                CdDataSlot& s = g_cd.slots[g_cd.current_slot & 7];
                s.pos = 0;
            }
        } else if (idx == 1) {
            acknowledge(value);
        } else if (idx == 2) {
            g_cd.volume_latch[1] = value;
        } else if (value & 0x20) {
            // The four volume bytes arrive through separate registers and take effect together
            // here, so a half-written set is never applied.
            std::memcpy(g_cd.volume_applied, g_cd.volume_latch, 4);
        }
        break;
    }
}

// Replaces the current type at once, but the interrupt itself waits 5000 cycles. The new sequence
// number separates this response from the one last raised. A type outside the enable mask is
// queued all the same, with an extra trace entry.
void cdrom_queue_irq(uint8_t type) {
    g_cd.irq_type = type;
    ++g_cd.response_seq;
    g_cd.irq_deadline = now() + 5000;
    g_cd.irq_raised = 0;
    cdrom_trace('I', 0, type, 1);
    diag_event_push_aux(kEvDeq, kDetailResponse, type);
    if (!(type & g_cd.irq_enable)) cdrom_trace('f', 0, type, 1);
}

// Interrupts the drive raised, since start-up (not saved: a diagnostic count).
static uint64_t g_irq_delivered = 0;

void cdrom_deliver_irq() {
    if (!response_waiting()) return;
    // A deadline of 0 means the response may be raised immediately.
    if (g_cd.irq_deadline != 0 && now() < g_cd.irq_deadline) return;
    if (g_host.irq_raise) g_host.irq_raise(kCdromIrqLine);
    // Records which response was raised; together with irq_raised this keeps one response from
    // being raised again on the next step.
    g_cd.raised_seq = g_cd.response_seq;
    g_cd.irq_raised = 1;
    diag_event_push(kEvIstatRaise, kCdromIrqLine);
    cdrom_trace('F', 0, g_cd.irq_type, 1);
    cdrom_timing_irq_raised(g_cd.irq_type);
    ++g_irq_delivered;
}

uint64_t cdrom_irq_delivered_count() { return g_irq_delivered; }

// Needs three things: an active second response, a passed deadline and an acknowledged first
// response. Without the last, the guest could lose a first response it had not read yet.
void cdrom_finish_command() {
    if (!g_cd.pending_active || now() < g_cd.pending_deadline || g_cd.irq_type != 0) return;
    g_cd.response_pos = g_cd.response_len = 0;
    g_cd.pending_active = 0;
    g_cd.pending_deadline = 0;
    send_second_response();
}

// Puts the held parameters back into the live FIFO, since cdrom_execute_command reads them from
// there. The active flag is cleared before the command runs, so it cannot run twice.
void cdrom_run_queued_command() {
    if (!g_cd.queued_active || g_cd.irq_type != 0) return;
    int n = std::clamp(g_cd.queued_count, 0, 16);
    std::memcpy(g_cd.params, g_cd.queued_params, size_t(n));
    g_cd.param_count = n;
    g_cd.queued_active = 0;
    g_cd.queued_count = 0;
    cdrom_execute_command(g_cd.queued_cmd);
}

void cdrom_execute_command(uint8_t cmd) {
    cdrom_trace('C', 0, cmd, 1);
    diag_event_push_aux(kEvEnq, kDetailCommand, cmd);
    // A new command cancels the second response of the previous one: Pause sent before a SeekL
    // completes means the seek's INT2 never arrives.
    if (g_cd.pending_active) {
        g_cd.pending_active = 0;
        g_cd.pending_deadline = 0;
        cdrom_trace('X', 0, g_cd.pending_cmd, 1);
    }
    uint8_t p[16];
    const int n = std::clamp(g_cd.param_count, 0, 16);
    std::memcpy(p, g_cd.params, size_t(n));
    g_cd.response_pos = g_cd.response_len = 0;
    // Status before the command. Cases that answer with `st` report this value; those that change
    // the status answer with g_cd.status instead.
    const uint8_t st = g_cd.status;

    switch (cmd) {
    case 0x01:  // GetStat
        g_cd.status |= g_cd.disc ? kCdStatMotor : kCdStatShellOpen;
        respond(3, {g_cd.status});
        break;
    case 0x02:  // SetLoc
        cmd_setloc(p, n);
        respond(3, {g_cd.status});
        break;
    case 0x03:  // Play
        cmd_play(p, n);
        break;
    case 0x06:  // ReadN
    case 0x1B:  // ReadS
        cmd_read(cmd);
        break;
    case 0x07: {  // MotorOn
        // Starting a running motor is an error. Otherwise the motor bit appears only with the
        // second response.
        if (st & kCdStatMotor) {
            respond(5, {uint8_t(st | kCdStatError), 0x20});
            break;
        }
        respond(3, {st});
        uint64_t delay = uint64_t(cdrom_read_delay(kMotorStopBase));
        ++g_cd.counters.motor_count;
        g_cd.counters.motor_cycles += delay;
        schedule_second(cmd, delay);
        break;
    }
    case 0x08: {  // Stop
        stop_all();
        // Keeps the motor bit for now; the second response clears it.
        g_cd.status &= 0x1F;
        respond(3, {g_cd.status});
        uint64_t delay = uint64_t(cdrom_read_delay(kMotorStopBase));
        ++g_cd.counters.stop_count;
        g_cd.counters.stop_cycles += delay;
        schedule_second(cmd, delay);
        break;
    }
    case 0x09: {  // Pause
        // The delay depends on where the head is, so take it before stopping.
        uint64_t delay = pause_delay();
        stop_all();
        // Clears the playing and reading bits and leaves the motor on.
        g_cd.status &= 0x5F;
        respond(3, {g_cd.status});
        ++g_cd.counters.pause_count;
        g_cd.counters.pause_cycles += delay;
        schedule_second(cmd, delay);
        break;
    }
    case 0x0A:  // Init
        stop_all();
        g_cd.status = g_cd.disc ? kCdStatMotor : kCdStatShellOpen;
        respond(3, {g_cd.status});
        schedule_second(cmd, kInitDelay);
        break;
    case 0x0B:  // Mute
        g_cd.muted = 1;
        respond(3, {st});
        break;
    case 0x0C:  // Demute
        g_cd.muted = 0;
        respond(3, {st});
        break;
    case 0x0D:  // SetFilter
        if (n >= 2) {
            g_cd.filter_file = p[0];
            g_cd.filter_channel = p[1];
            cdrom_xa_reset(false);
        }
        respond(3, {st});
        break;
    case 0x0E:  // SetMode
        if (n >= 1) {
            g_cd.mode = p[0];
            // Turning XA decoding off also ends the current XA stream.
            if (!(g_cd.mode & kCdModeXaAdpcm)) cdrom_xa_reset(true);
        }
        respond(3, {st});
        break;
    case 0x0F:  // GetParam
        respond(3, {st, g_cd.mode, 0, g_cd.filter_file, g_cd.filter_channel});
        break;
    case 0x10:  // GetLocL
        cmd_get_loc_l();
        break;
    case 0x11:  // GetLocP
        cmd_get_loc_p();
        break;
    case 0x13: {  // GetTN
        int last = std::max(cdrom_disc_track_count(g_cd.disc), 1);
        respond(3, {st, 0x01, to_bcd(uint32_t(last))});
        break;
    }
    case 0x14:  // GetTD
        cmd_get_td(p, n);
        break;
    case 0x15:  // SeekL
    case 0x16:  // SeekP
        cmd_seek(cmd);
        break;
    case 0x19:  // Test
        if (n >= 1 && p[0] == 0x20)
            respond(3, {0x94, 0x09, 0x19, 0xC0});
        else
            respond(3, {st});
        break;
    case 0x1A:  // GetID
        respond(3, {st});
        schedule_second(cmd, kGetIdDelay);
        break;
    case 0x1E:  // ReadTOC
        respond(3, {st});
        schedule_second(cmd, kReadTocDelay);
        break;
    default:
        respond(5, {uint8_t(st | kCdStatError)});
        break;
    }

    // Parameters are used up by each command, even an unknown one. The record below uses the local
    // copy `p` and `n`, so it still shows them.
    g_cd.param_count = 0;
    cdrom_deliver_irq();
    cdrom_record_command('C', cmd, p, n);
}

void cdrom_advance(uint32_t cycles) {
    // Every step comes here; each call is skipped when the state alone says
    // it would return at once.
    if (response_waiting()) cdrom_deliver_irq();
    // Comes before the queued command for the same reason as in acknowledge: running that command
    // would cancel a second response that is already due.
    if (g_cd.pending_active) cdrom_finish_command();
    if (g_cd.queued_active) cdrom_run_queued_command();
    if (g_cd.release_at) cdrom_release_held();
    if (g_cd.reading) cdrom_tick_read(cycles);
    if (g_cd.cdda_playing || g_cd.cdda_report_pending) cdrom_tick_cdda(cycles);
    if (response_waiting()) cdrom_deliver_irq();
}

// Tells the clock how far it may run before the drive needs a step. It returns 0xFFFFFFFF when
// nothing is due or when the mask lacks bit 2, the drive's line; 0 asks for a step now.
uint32_t cdrom_cycles_to_next_event(uint32_t irq_mask) {
    if (!(irq_mask & (1u << kCdromIrqLine))) return 0xFFFFFFFFu;
    uint32_t best = 0xFFFFFFFFu;
    // Asked at every device step: the clock is read once, when needed.
    uint64_t n = 0;
    bool have_now = false;
    const auto cycles_until = [&](uint64_t at) {
        if (!have_now) {
            n = now();
            have_now = true;
        }
        return until_from(at, n);
    };
    // A response already raised is no longer an event: counting it would pin
    // the distance at 0 until the guest acknowledges.
    if (response_waiting()) best = std::min(best, g_cd.irq_deadline ? cycles_until(g_cd.irq_deadline) : 0u);
    if (g_cd.pending_active) {
        // An overdue second response counts as 0 only if it can be sent. While a first response is
        // unacknowledged, time alone changes nothing, and returning 0 would hold the clock in
        // place.
        uint32_t left = cycles_until(g_cd.pending_deadline);
        if (left > 0)
            best = std::min(best, left);
        else if (g_cd.irq_type == 0)
            best = 0;
    }
    if (g_cd.release_at) best = std::min(best, cycles_until(g_cd.release_at));
    if (g_cd.reading && g_cd.read_delay > 0 && !cdrom_waiting_on_route_consumer())
        best = std::min(best, uint32_t(g_cd.read_delay));
    return best;
}

// Clears registers, FIFOs, pending and queued commands, and stops reading and audio before the
// disc is replaced. Region and volume bytes are left as they are.
void cdrom_reset_and_mount(const char* path) {
    // The guest core reaches the speed switch through its service hook.
    cdrom_set_speed_divisor_hook(&cdrom_speed_divisor_take_effect);

    g_cd.param_count = 0;
    g_cd.response_pos = g_cd.response_len = 0;
    std::memset(g_cd.params, 0, sizeof g_cd.params);
    std::memset(g_cd.response, 0, sizeof g_cd.response);
    g_cd.index = 0;
    g_cd.request = 0;
    g_cd.irq_enable = 0x1F;
    g_cd.irq_type = 0;
    g_cd.irq_raised = 0;
    g_cd.response_seq = g_cd.raised_seq = 0;
    g_cd.irq_deadline = 0;
    g_cd.mode = 0;
    g_cd.filter_file = g_cd.filter_channel = 0;
    g_cd.muted = 0;
    g_cd.pending_cmd = 0;
    g_cd.pending_active = 0;
    g_cd.pending_deadline = 0;
    g_cd.pending_scheduled = 0;
    g_cd.queued_cmd = 0;
    g_cd.queued_active = g_cd.queued_count = 0;
    std::memset(g_cd.queued_params, 0, sizeof g_cd.queued_params);
    g_cd.setloc_m = g_cd.setloc_s = g_cd.setloc_f = 0;
    g_cd.setloc_lba = -1;
    g_cd.setloc_pending = 0;
    g_cd.far_seek = 0;
    reset_read_engine();
    cdrom_cdda_stop();
    g_cd.cdda_lba = 0;
    cdrom_xa_reset(true);

    if (path) {
        // The old image is freed before the new one is opened, so a failed open leaves the drive
        // empty and the status below reports an open shell.
        cdrom_disc_free(g_cd.disc);
        g_cd.disc = disc_open_image(path);
    }
    g_cd.status = g_cd.disc ? kCdStatMotor : kCdStatShellOpen;
    cdrom_diag_reset();
    cdrom_trace('N', 0, g_cd.disc ? 1 : 0, 1);
}

// Stops all activity and signals INT3 with an empty response FIFO, without remounting the image.
void cdrom_force_reinsert() {
    stop_all();
    g_cd.status = g_cd.disc ? kCdStatMotor : kCdStatShellOpen;
    g_cd.response_pos = g_cd.response_len = 0;
    cdrom_queue_irq(3);
    cdrom_deliver_irq();
    cdrom_run_queued_command();
}

// Takes the first four characters and ignores null or shorter strings. The stored region has no
// terminator, so read it as four bytes.
void cdrom_set_region_string(const char* four) {
    if (!four || strnlen(four, 4) < 4) return;
    std::memcpy(g_cd.region, four, 4);
}

int cdrom_has_disc() { return g_cd.disc ? 1 : 0; }

// The caller owns the result and must release it with cdrom_disc_free. A failed open cleans up
// after itself and returns null.
DiscImage* disc_open_image(const char* path) {
    if (!path) return nullptr;
    auto* image = new DiscImage;
    disc_image_init(image);
    if (!disc_open(image, path)) {
        disc_image_destroy(image);
        delete image;
        return nullptr;
    }
    return image;
}

void cdrom_disc_free(DiscImage* image) {
    if (!image) return;
    disc_close(image);
    disc_image_destroy(image);
    delete image;
}

// Returns 1 only when a full raw sector was read. Patches are applied to the caller's buffer after
// the read, so the image itself stays unchanged.
int cdrom_read_raw_patched(DiscImage* image, int32_t lba, uint8_t* buffer, size_t length) {
    if (!image || !buffer || length < kDiscRawSectorBytes || lba < 0) return 0;
    if (!disc_read_raw_sector(image, uint32_t(lba), buffer)) return 0;
    mod_patch_sector(uint32_t(lba), 1, buffer, kDiscRawSectorBytes);
    return 1;
}

// No length is passed here: the buffer must hold at least kDiscUserSectorBytes.
int cdrom_read_user_patched(DiscImage* image, int32_t lba, uint8_t* buffer) {
    if (!image || !buffer || lba < 0) return 0;
    if (!disc_read_user_sector(image, uint32_t(lba), buffer)) return 0;
    mod_patch_sector(uint32_t(lba), 0, buffer, kDiscUserSectorBytes);
    return 1;
}

uint32_t cdrom_disc_total_sectors(const DiscImage* image) {
    return image ? disc_total_sectors(image) : 0;
}

// Reports one track without an image, while the sector and track position lookups report 0.
int cdrom_disc_track_count(const DiscImage* image) {
    return image ? disc_track_count(image) : 1;
}

int cdrom_disc_track_is_audio(const DiscImage* image, int n) {
    return image && disc_track_is_audio(image, n) ? 1 : 0;
}

uint32_t cdrom_disc_track_pregap(const DiscImage* image, int n) {
    return image ? disc_track_pregap_lba(image, n) : 0;
}

uint32_t cdrom_disc_track_start(const DiscImage* image, int n) {
    return image ? disc_track_start_lba(image, n) : 0;
}
