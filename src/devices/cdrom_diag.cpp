// The drive's diagnostic rings: plain arrays indexed by 64-bit sequence
// counters modulo their (power of two) size, filled at the points the
// controller and the read engine call, read by the debug commands.
#include "devices/cdrom_diag.h"

#include "devices/cdrom_internal.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

using namespace cdrom_detail;

namespace {

// These four rings find their slot with seq & (size - 1), which equals the remainder only for
// powers of two. The burst ring uses % and needs no such check.
static_assert((kCdromTraceEntries & (kCdromTraceEntries - 1)) == 0, "ring sizes are powers of two");
static_assert((kCdromCommandEntries & (kCdromCommandEntries - 1)) == 0, "ring sizes are powers of two");
static_assert((kCdromSectorEntries & (kCdromSectorEntries - 1)) == 0, "ring sizes are powers of two");
static_assert((kCdromTimingEntries & (kCdromTimingEntries - 1)) == 0, "ring sizes are powers of two");

CdromTraceEntry g_trace[kCdromTraceEntries];
// Counts every entry written since the last clear, not the entries still held. The next write goes
// to this count modulo the ring size, and the other totals work alike.
uint64_t g_trace_total = 0;
CdromCommandEntry g_commands[kCdromCommandEntries];
uint64_t g_command_total = 0;
CdromSectorEntry g_sectors[kCdromSectorEntries];
uint64_t g_sector_total = 0;
CdromBurst g_bursts[kCdromBurstEntries];
uint64_t g_burst_total = 0;
CdromTimingRecord g_timing[kCdromTimingEntries];
uint64_t g_timing_total = 0;

// The record whose INT1 was queued last, and whether its raise was seen.
uint64_t g_armed_seq = 0;
bool g_armed = false;
uint64_t g_held_seq = 0;

// Start of the statistics window, as a timing sequence number and a cycle time.
// cdrom_reset_timing_stats moves both, and cdrom_format_timing_stats measures from them.
uint64_t g_window_seq = 0;
uint64_t g_window_cycle = 0;

// A host word, else its function, else 0.
inline uint32_t host_word(const uint32_t* word, uint32_t (*fn)()) { return word ? *word : fn ? fn() : 0; }
uint32_t istat() { return host_word(g_host.irq_stat_word, g_host.irq_stat); }
uint32_t guest_function() { return host_word(g_host.current_function_word, g_host.current_function); }
uint32_t guest_pc() { return host_word(g_host.last_store_pc_word, g_host.last_store_pc); }

// The mask keeps the index within 0 to 7 whatever the field holds.
const CdDataSlot& current_slot() { return g_cd.slots[g_cd.current_slot & 7]; }

// A deadline of 0 means none is set and reports 0 cycles left.
int32_t left_until(uint64_t at) { return at ? int32_t(until(at)) : 0; }

// Finds a record only while it is still in the ring: null for a number not yet handed out and for
// one overwritten since. With N slots and a total of T, the numbers T - N to T - 1 are found.
// Callers must test the result.
CdromTimingRecord* timing(uint64_t seq) {
    if (seq >= g_timing_total || g_timing_total - seq > kCdromTimingEntries) return nullptr;
    return &g_timing[seq & (kCdromTimingEntries - 1)];
}

// Appends "name":value members separated by commas.
struct Members {
    // Holds the bare member list without enclosing braces. String values are appended unquoted and
    // unescaped, so they must already be valid JSON, like the late_bins array.
    std::string text;
    void add(const char* name, const std::string& value) {
        if (!text.empty()) text += ',';
        text += '"';
        text += name;
        text += "\":";
        text += value;
    }
    void add(const char* name, uint64_t v) { add(name, std::to_string(v)); }
    void add_signed(const char* name, int64_t v) { add(name, std::to_string(v)); }
    // Returns the full text length even when the copy was cut short, so a result of size or more
    // tells the caller that the buffer was too small. Whatever is copied ends in a zero byte.
    size_t copy(char* buffer, size_t size) const {
        if (buffer && size > 0) {
            size_t n = std::min(text.size(), size - 1);
            std::memcpy(buffer, text.data(), n);
            buffer[n] = '\0';
        }
        return text.size();
    }
};

}  // namespace

void cdrom_trace(char kind, int32_t value, int32_t argument, uint8_t width) {
    // The host words are read before the record is touched, so that the
    // stores into it need not be feared to change them.
    const uint32_t function = guest_function(), pc = guest_pc(), frame = host_frame(), stat = istat();
    CdromTraceEntry& e = g_trace[g_trace_total & (kCdromTraceEntries - 1)];
    const CdDataSlot& s = current_slot();
    // The slot was picked with the count before this increment, so an entry's seq always leads
    // back to its own slot.
    e.seq = g_trace_total++;
    e.value = value;
    e.argument = argument;
    e.function = function;
    e.pc = pc;
    e.frame = frame;
    e.istat = stat;
    e.kind = uint8_t(kind);
    e.width = width;
    e.index = g_cd.index;
    e.status = g_cd.status;
    e.irq_enable = g_cd.irq_enable;
    e.irq_type = g_cd.irq_type;
    e.param_count = uint8_t(g_cd.param_count);
    e.response_pos = uint8_t(g_cd.response_pos);
    e.response_len = uint8_t(g_cd.response_len);
    // Data counts as ready only when the guest has set request bit 0x80 and the current slot still
    // has unread bytes.
    e.data_ready = (g_cd.request & 0x80) && s.pos < s.length ? 1 : 0;
    e.request = g_cd.request;
    e.mode = g_cd.mode;
    e.pending_cmd = g_cd.pending_cmd;
    e.pending_active = uint8_t(g_cd.pending_active);
    e.reading = uint8_t(g_cd.reading);
    e.read_cmd = g_cd.read_cmd;
    e.slot_pos = s.pos;
    e.slot_len = s.length;
    // The deadline means something only while a command is pending, so an idle controller records
    // 0 instead of a leftover value.
    e.pending_left = g_cd.pending_active ? left_until(g_cd.pending_deadline) : 0;
    e.read_delay = g_cd.read_delay;
}

void cdrom_record_command(char kind, uint8_t command, const uint8_t* params, int count) {
    CdromCommandEntry& e = g_commands[g_command_total & (kCdromCommandEntries - 1)];
    // Cleared first because only the parameters passed are copied below; bytes of the entry that
    // used this slot before would otherwise remain.
    e = CdromCommandEntry{};
    e.seq = g_command_total++;
    e.cycle = now();
    e.frame = host_frame();
    e.function = guest_function();
    e.pc = guest_pc();
    e.istat = istat();
    e.kind = uint8_t(kind);
    e.command = command;
    // A null list counts as no parameters, and the count is held to 16 before it sizes the copy.
    const int n = params ? std::clamp(count, 0, 16) : 0;
    e.param_count = uint8_t(n);
    if (n) std::memcpy(e.params, params, size_t(n));
    e.status = g_cd.status;
    e.request = g_cd.request;
    e.irq_enable = g_cd.irq_enable;
    e.irq_type = g_cd.irq_type;
    e.mode = g_cd.mode;
    e.setloc_m = g_cd.setloc_m;
    e.setloc_s = g_cd.setloc_s;
    e.setloc_f = g_cd.setloc_f;
    e.read_m = uint8_t(g_cd.read_m);
    e.read_s = uint8_t(g_cd.read_s);
    e.read_f = uint8_t(g_cd.read_f);
    e.read_cmd = g_cd.read_cmd;
    e.reading = uint8_t(g_cd.reading);
    e.pending_cmd = g_cd.pending_cmd;
    e.pending_active = uint8_t(g_cd.pending_active);
    e.queued_cmd = g_cd.queued_cmd;
    e.queued_active = uint8_t(g_cd.queued_active);
}

// Covers trace, commands and sectors. The burst and timing rings keep their contents and sequence
// numbers.
void cdrom_diag_reset() {
    cdrom_clear_trace();
    cdrom_clear_command_history();
    cdrom_clear_sector_history();
}

// The header bytes are mode, file, channel, submode and coding. Length, frame, raw flag and
// preview come from the last-sector fields of g_cd, so the caller must have filled those for this
// sector first.
void cdrom_record_sector(int32_t lba, const uint8_t header[5], int delivered, int xa_result) {
    CdromSectorEntry& e = g_sectors[g_sector_total & (kCdromSectorEntries - 1)];
    e.seq = g_sector_total++;
    e.lba = lba;
    e.length = g_cd.last_length;
    e.frame = g_cd.last_frame;
    e.mode_reg = g_cd.mode;
    e.raw = g_cd.last_raw;
    e.sector_mode = header[0];
    e.file = header[1];
    e.channel = header[2];
    e.submode = header[3];
    e.coding = header[4];
    e.delivered = delivered ? 1 : 0;
    e.xa_result = uint8_t(xa_result);
    // Neither handed to the guest nor played: filtered out.
    e.skipped = !delivered && !xa_result ? 1 : 0;
    // Only sectors handed to the guest get a preview. The old bytes are wiped in either case,
    // because this entry is reused without being cleared as a whole.
    const int n = delivered ? std::clamp(g_cd.last_length, 0, kCdromSectorPreview) : 0;
    e.preview_length = uint16_t(n);
    std::memset(e.preview, 0, sizeof e.preview);
    if (n) std::memcpy(e.preview, g_cd.last_sector, size_t(n));
}

// A fresh burst takes a new slot; otherwise the newest record is replaced, so a burst in progress
// can be updated in place. With a total of 5, an update rewrites slot 4 (if the ring is that long)
// and a fresh burst makes the total 6. The very first call always appends, as there is nothing to
// replace and total - 1 would wrap.
void cdrom_record_burst(const CdromBurst& burst, int fresh) {
    if (fresh || g_burst_total == 0) ++g_burst_total;
    g_bursts[(g_burst_total - 1) % kCdromBurstEntries] = burst;
}

// Opens the record of one fetched sector and returns its number, the handle for the later flag and
// queue calls. A due time of 0 means no schedule, and the fetch then counts as exactly on time.
uint64_t cdrom_timing_open(uint64_t due, int32_t lba) {
    CdromTimingRecord& r = g_timing[g_timing_total & (kCdromTimingEntries - 1)];
    r = CdromTimingRecord{};
    r.seq = g_timing_total++;
    r.fetched = now();
    r.due = due ? due : r.fetched;
    r.frame = host_frame();
    r.lba = lba;
    return r.seq;
}

// Flags add up over the life of a record. If the ring has moved past it, the call does nothing.
void cdrom_timing_flag(uint64_t seq, uint8_t flags) {
    if (CdromTimingRecord* r = timing(seq)) r->flags |= flags;
}

void cdrom_timing_queued(uint64_t seq) {
    CdromTimingRecord* r = timing(seq);
    if (!r) return;
    r->flags |= kCdTimeQueued;
    r->queued = now();
    // Remembers which record the next INT1 belongs to, since the raise itself reports only a type.
    // Queuing another sector before the raise replaces this one.
    g_armed_seq = seq;
    g_armed = true;
}

void cdrom_timing_irq_raised(uint8_t type) {
    if (type != 1 || !g_armed) return;
    // Disarmed before the lookup, so a second INT1 cannot overwrite the time of the first, and a
    // record already gone from the ring does not stay armed.
    g_armed = false;
    if (CdromTimingRecord* r = timing(g_armed_seq)) {
        r->flags |= kCdTimeRaised;
        r->raised = now();
    }
}

// One number is kept, so a later hold replaces an earlier one.
void cdrom_timing_hold(uint64_t seq) { g_held_seq = seq; }
uint64_t cdrom_timing_held() { return g_held_seq; }

void cdrom_get_state(CdromDebugState* out) {
    if (!out) return;
    *out = CdromDebugState{};
    const CdDataSlot& s = current_slot();
    out->trace_count = g_trace_total;
    out->index = g_cd.index;
    out->status = g_cd.status;
    out->request = g_cd.request;
    out->irq_enable = g_cd.irq_enable;
    out->irq_type = g_cd.irq_type;
    out->mode = g_cd.mode;
    out->setloc_m = g_cd.setloc_m;
    out->setloc_s = g_cd.setloc_s;
    out->setloc_f = g_cd.setloc_f;
    out->pending_cmd = g_cd.pending_cmd;
    out->queued_cmd = g_cd.queued_cmd;
    out->queued_active = g_cd.queued_active;
    out->queued_count = g_cd.queued_count;
    out->disc_present = g_cd.disc ? 1 : 0;
    out->param_count = g_cd.param_count;
    out->response_pos = g_cd.response_pos;
    out->response_len = g_cd.response_len;
    out->slot_pos = s.pos;
    // Looks at unread bytes alone, whereas data_ready in the trace also wants request bit 0x80.
    // The two can differ for the same slot.
    out->slot_unread = s.pos < s.length ? 1 : 0;
    out->slot_len = s.length;
    out->reading = g_cd.reading;
    out->read_m = g_cd.read_m;
    out->read_s = g_cd.read_s;
    out->read_f = g_cd.read_f;
    out->read_cmd = g_cd.read_cmd;
    out->filter_file = g_cd.filter_file;
    out->filter_channel = g_cd.filter_channel;
    out->muted = g_cd.muted;
    out->read_delay = g_cd.read_delay;
    out->irq_left = left_until(g_cd.irq_deadline);
    out->pending_left = g_cd.pending_active ? left_until(g_cd.pending_deadline) : 0;
    out->pending_active = g_cd.pending_active;
    out->irq_raised = g_cd.irq_raised;
    out->held = g_cd.held;
    out->divisor = g_cd.divisor;
    out->istat = istat();
    out->last_lba = g_cd.last_lba;
    out->last_length = g_cd.last_length;
    out->last_frame = g_cd.last_frame;
    out->last_mode_reg = g_cd.last_mode_reg;
    out->last_raw = g_cd.last_raw;
    out->held_count = g_cd.counters.pended;
    out->lost = g_cd.counters.lost;
    out->lag = g_cd.counters.lag;
    out->overwritten = g_cd.counters.overwritten;
    out->stalls = g_cd.counters.stalls;
    out->stalled_cycles = g_cd.counters.stalled_cycles;
}

// Hands out the live ring, not a copy in time order. Once it has wrapped, the oldest entry sits at
// total modulo the size, and later trace calls change what the caller sees.
const CdromTraceEntry* cdrom_get_trace(uint64_t* total) {
    if (total) *total = g_trace_total;
    return g_trace;
}

const CdromCommandEntry* cdrom_get_command_history(uint64_t* total) {
    if (total) *total = g_command_total;
    return g_commands;
}

const CdromSectorEntry* cdrom_get_sector_history(uint64_t* total) {
    if (total) *total = g_sector_total;
    return g_sectors;
}

// Numbering starts again from 0, so sequence numbers noted before a clear no longer identify the
// same entries.
void cdrom_clear_trace() {
    std::memset(g_trace, 0, sizeof g_trace);
    g_trace_total = 0;
}

void cdrom_clear_command_history() {
    std::memset(g_commands, 0, sizeof g_commands);
    g_command_total = 0;
}

void cdrom_clear_sector_history() {
    std::memset(g_sectors, 0, sizeof g_sectors);
    g_sector_total = 0;
}

// Copies from the last sector read, while the slot fields in info describe the current data slot,
// which may be a different one. The info is filled in even when nothing is copied and 0 is
// returned.
size_t cdrom_dump_sector(int32_t offset, int32_t length, uint8_t* buffer, CdromDumpInfo* info) {
    if (info) {
        const CdDataSlot& s = current_slot();
        info->slot_unread = s.pos < s.length ? 1 : 0;
        info->slot_pos = s.pos;
        info->slot_len = s.length;
        info->last_lba = g_cd.last_lba;
        info->last_length = g_cd.last_length;
        info->last_frame = g_cd.last_frame;
        info->last_mode_reg = g_cd.last_mode_reg;
        info->last_raw = g_cd.last_raw;
    }
    const int32_t last = std::clamp(g_cd.last_length, 0, kCdromSlotBytes);
    if (!buffer || offset < 0 || length <= 0 || offset >= last) return 0;
    // Compares against the bytes left instead of adding offset and length, which could overflow.
    // With 2048 bytes held, offset 2000 and length 100 yield 48.
    const size_t n = size_t(std::min(length, last - offset));
    std::memcpy(buffer, g_cd.last_sector + offset, n);
    return n;
}

size_t cdrom_burst_count() { return size_t(std::min<uint64_t>(g_burst_total, kCdromBurstEntries)); }

size_t cdrom_get_bursts(CdromBurst* records, size_t n) {
    if (!records) return 0;
    const size_t count = std::min(n, cdrom_burst_count());
    // Newest first: index 0 is the record at total - 1, and the count above keeps the walk from
    // passing the oldest one held.
    for (size_t i = 0; i < count; ++i) records[i] = g_bursts[(g_burst_total - 1 - i) % kCdromBurstEntries];
    return count;
}

uint64_t cdrom_timing_record_count() { return g_timing_total; }

// Returns 0 when the record has left the ring, was never opened, or out is null.
int cdrom_get_timing_record(uint64_t seq, CdromTimingRecord* out) {
    const CdromTimingRecord* r = timing(seq);
    if (!r || !out) return 0;
    *out = *r;
    return 1;
}

// Starts a new window without emptying the ring, so open sequence numbers stay valid and their
// records can still be completed. Only the counters of the five timed operations go back to zero;
// the others in CdromCounters run on.
void cdrom_reset_timing_stats() {
    g_window_seq = g_timing_total;
    g_window_cycle = now();
    CdromCounters& c = g_cd.counters;
    c.read_start_count = c.read_start_cycles = 0;
    c.pause_count = c.pause_cycles = 0;
    c.seek_count = c.seek_cycles = 0;
    c.motor_count = c.motor_cycles = 0;
    c.stop_count = c.stop_cycles = 0;
}

// Writes the statistics of the current window as JSON members and returns their full length, as
// Members::copy does.
size_t cdrom_format_timing_stats(char* buffer, size_t size) {
    const uint64_t records = g_timing_total - std::min(g_window_seq, g_timing_total);
    // Records of the window that the ring has already overwritten. The loop skips that many: with
    // N slots and N + 10 records it starts 10 past the window start.
    const uint64_t dropped = records > kCdromTimingEntries ? records - kCdromTimingEntries : 0;
    uint64_t examined = 0, exact = 0, early = 0, late = 0, late_sum = 0, late_max = 0;
    uint64_t bins[5] = {};
    uint64_t armed = 0, arm_sum = 0, arm_max = 0;
    uint64_t exposed = 0, exp_sum = 0, exp_max = 0, exp_over = 0;
    uint64_t pended = 0, lost = 0, refills = 0;
    uint64_t earliest_due = UINT64_MAX, latest_fetch = 0;
    for (uint64_t seq = g_window_seq + dropped; seq < g_timing_total; ++seq) {
        const CdromTimingRecord& r = g_timing[seq & (kCdromTimingEntries - 1)];
        // Only records flagged as data are examined, so data_sectors can be smaller than records
        // minus dropped.
        if (!(r.flags & kCdTimeData)) continue;
        ++examined;
        if (r.fetched == r.due) ++exact;
        else if (r.fetched < r.due) ++early;
        else ++late;
        // Early fetches are counted but enter neither the sum nor the bins, since the unsigned
        // difference would wrap. The bins hold 0, 1 to 64, 65 to 1024, 1025 to 5000, and more than
        // 5000 cycles.
        if (r.fetched >= r.due) {
            const uint64_t l = r.fetched - r.due;
            late_sum += l;
            late_max = std::max(late_max, l);
            bins[l == 0 ? 0 : l <= 64 ? 1 : l <= 1024 ? 2 : l <= 5000 ? 3 : 4]++;
        }
        if (r.flags & kCdTimeQueued) {
            // A queue time before the fetch counts as no delay instead of wrapping to a huge
            // number; the raise time below is treated the same way.
            const uint64_t d = r.queued >= r.fetched ? r.queued - r.fetched : 0;
            ++armed;
            arm_sum += d;
            arm_max = std::max(arm_max, d);
        }
        if (r.flags & kCdTimeRaised) {
            const uint64_t d = r.raised >= r.fetched ? r.raised - r.fetched : 0;
            ++exposed;
            exp_sum += d;
            exp_max = std::max(exp_max, d);
            // 451584 cycles is one sector at single speed: 33,868,800 cycles per second divided by
            // 75 sectors.
            if (d > 451584) ++exp_over;
        }
        if (r.flags & kCdTimeHeld) ++pended;
        if (r.flags & kCdTimeHeldLost) ++lost;
        if (r.flags & kCdTimeDmaBusy) ++refills;
        earliest_due = std::min(earliest_due, r.due);
        latest_fetch = std::max(latest_fetch, r.fetched);
    }
    const CdromCounters& c = g_cd.counters;
    const uint64_t n = now();
    Members m;
    m.add("stream_starts", c.read_start_count);
    m.add("records", records);
    m.add("dropped", dropped);
    m.add("data_sectors", examined);
    m.add("schedule_exact", exact);
    m.add("schedule_early", early);
    m.add("schedule_late", late);
    // Divided by the late sectors alone. Exact ones add 0 to the sum, so this is the average delay
    // of those that missed their time.
    m.add("late_cycles_avg", late ? late_sum / late : 0);
    m.add("late_cycles_max", late_max);
    std::string late_bins = "[";
    for (size_t k = 0; k < sizeof bins / sizeof bins[0]; ++k) {
        if (k) late_bins += ",";
        late_bins += std::to_string(bins[k]);
    }
    late_bins += "]";
    m.add("late_bins", late_bins);
    m.add("irq_armed", armed);
    m.add("arm_delay_avg", armed ? arm_sum / armed : 0);
    m.add("arm_delay_max", arm_max);
    m.add("intc_exposed", exposed);
    m.add("exposure_delay_avg", exposed ? exp_sum / exposed : 0);
    m.add("exposure_delay_max", exp_max);
    m.add("exposure_over_1x_sector", exp_over);
    m.add("pended", pended);
    m.add("lost", lost);
    m.add("dma_refills", refills);
    // From the earliest due time to the latest fetch among the examined records. With none
    // examined, earliest_due is still UINT64_MAX, hence the test.
    m.add("data_span_cycles", examined && latest_fetch >= earliest_due ? latest_fetch - earliest_due : 0);
    m.add("window_cycles", n >= g_window_cycle ? n - g_window_cycle : 0);
    m.add("read_start_count", c.read_start_count);
    m.add("read_start_cycles", c.read_start_cycles);
    m.add("pause_count", c.pause_count);
    m.add("pause_cycles", c.pause_cycles);
    m.add("seek_count", c.seek_count);
    m.add("seek_cycles", c.seek_cycles);
    m.add("motor_count", c.motor_count);
    m.add("motor_cycles", c.motor_cycles);
    m.add("stop_count", c.stop_count);
    m.add("stop_cycles", c.stop_cycles);
    // A plain sum of the five cycle counters, so any stretch of time counted by two of them is
    // included twice.
    m.add("latency_upper_cycles",
          c.read_start_cycles + c.pause_cycles + c.seek_cycles + c.motor_cycles + c.stop_cycles);
    return m.copy(buffer, size);
}

size_t cdrom_format_warm_route_status(char* buffer, size_t size) {
    int32_t arm = -1, entries = 0, rate = 0;
    // With no active route this falls back to route 0, so arm_lba, route_entries and rate describe
    // the first configured route. Without any route they stay at -1, 0 and 0.
    int r = g_cd.route_active ? g_cd.active_route : 0;
    if (r >= 0 && r < g_cd.route_count) {
        arm = g_cd.routes[r].arm_lba;
        entries = g_cd.routes[r].count;
        rate = g_cd.routes[r].rate;
    }
    const CdromCounters& c = g_cd.counters;
    Members m;
    m.add_signed("configured", g_cd.routes_configured);
    m.add_signed("enabled", g_cd.routes_enabled);
    m.add_signed("armed", g_cd.route_armed);
    m.add_signed("active", g_cd.route_active);
    m.add_signed("routes", g_cd.route_count);
    // Printed as signed, so the -1 for no active route appears as -1 and not as a huge unsigned
    // number.
    m.add_signed("active_route", g_cd.route_active ? g_cd.active_route : -1);
    m.add_signed("arm_lba", arm);
    m.add_signed("route_entries", entries);
    m.add_signed("next_entry", g_cd.next_entry);
    m.add_signed("rate", rate);
    m.add("matches", c.route_matches);
    m.add("mismatches", c.route_mismatches);
    m.add("sectors", c.route_sectors);
    m.add("consumer_waits", c.consumer_waits);
    m.add("consumer_wait_cycles", c.consumer_wait_cycles);
    return m.copy(buffer, size);
}
