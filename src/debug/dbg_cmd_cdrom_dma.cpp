// CD-ROM and DMA commands: the controllers' snapshots, the last delivered
// sector, the drive's sector and command histories and event trace, the
// DMA register trace and the history of CD-ROM DMA transfers, and the warm
// CD routes. Every reply is one piece.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "debug/dbg_cmd_devices.h"
#include "debug/dbg_core.h"
#include "debug/dbg_devices_util.h"
#include "debug/dbg_rings.h"
#include "devices/cdrom.h"
#include "devices/cdrom_diag.h"
#include "devices/dma.h"

using namespace dbg_dev;

namespace {

// Both the upper limit on a sector dump's len and the size of the stack buffer it fills, so a
// request can never ask for more than the buffer holds.
constexpr int32_t kSectorDumpMax = 2340;

// Sequence number of the oldest entry a ring can still hold, where total counts the entries ever
// written. With a capacity of 256, a total of 300 gives 44 and a total of 10 gives 0; the test
// keeps the unsigned subtraction from wrapping.
uint64_t oldest_of(uint64_t total, uint64_t capacity) { return total > capacity ? total - capacity : 0; }

// A frame bound: -1 (or any negative value) is no bound.
bool frame_within(uint32_t frame, int32_t lo, int32_t hi) {
    // Both bounds are inclusive and independent: lo 100 with hi -1 accepts frame 100 and
    // everything after it. The sign is tested before the cast, since a negative bound turned
    // unsigned would become a huge frame number.
    return (lo < 0 || frame >= uint32_t(lo)) && (hi < 0 || frame <= uint32_t(hi));
}

// The letter's case matters: 'S' is a sector while 's' is a skipped one, and 'F' and 'f' differ
// likewise. A letter not listed still yields a name, so the reply stays well formed when a new
// kind is added to the trace.
const char* trace_kind_name(uint8_t letter) {
    switch (letter) {
    case 'A': return "xa_audio";
    case 'C': return "cmd";
    case 'D': return "dma";
    case 'F': return "fire_irq";
    case 'I': return "set_irq";
    case 'N': return "init";
    case 'O': return "overwrite";
    case 'R': return "read";
    case 'S': return "sector";
    case 'W': return "write";
    case 'X': return "xa_unsupported";
    case 'a': return "xa_skip";
    case 'f': return "irq_masked";
    case 's': return "sector_skip";
    default: return "unknown";
    }
}

void reply_cleared(int32_t id) { dbg_reply_ok(id); }

// A ring dump's opening, up to its entries list, and its closing.
void ring_head(Text& t, int32_t id, uint64_t total, uint64_t oldest) {
    // Leaves the entries array open. The caller adds its objects, putting a comma before each but
    // the first, and must finish with ring_close.
    t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"entries\":[", id,
          static_cast<unsigned long long>(total), static_cast<unsigned long long>(oldest));
}

void ring_close(Text& t, int32_t emitted) {
    // The count comes after the list because filters decide it only while the entries are being
    // written. This also sends the reply, so a command that ends here must not send another.
    t.add("],\"emitted\":%d}", emitted);
    dbg_reply_text(t.s.c_str());
}

}  // namespace

void dbg_cmd_cdrom_state(int32_t id, const char*) {
    CdromDebugState d;
    cdrom_get_state(&d);
    // Most figures come from the snapshot just taken; the two consumer wait counters are read from
    // the controller's own state instead.
    const CdromState& s = cdrom_state();
    // Many reply keys differ from the fields behind them: "seq" is trace_count, "irq_flag" is
    // irq_type, "int1_pended" is held_count, "ring_starved" is lag and "ring_dropped" is
    // overwritten. The arguments must keep the exact order of the format, so a new key needs its
    // value inserted at the same place.
    dbg_reply("{\"id\":%d,\"ok\":true,\"seq\":%llu,\"has_disc\":%d,\"index\":%u,\"stat\":\"0x%02X\",\"request\":\"0x%02X\","
              "\"irq_enable\":\"0x%02X\",\"irq_flag\":\"0x%02X\",\"mode\":\"0x%02X\",\"param_count\":%d,"
              "\"response_read\":%d,\"response_count\":%d,\"sector_available\":%d,\"sector_read_pos\":%d,"
              "\"sector_size\":%d,\"reading\":%d,\"read_msf\":[%d,%d,%d],\"read_cmd\":\"0x%02X\",\"read_delay\":%d,"
              "\"read_hold_cycles\":%llu,\"read_hold_events\":%llu,\"int1_pended\":%llu,\"int1_lost\":%llu,"
              "\"int1_pending_now\":%u,\"accel_consumer_waits\":%llu,\"accel_consumer_wait_cycles\":%llu,"
              "\"ring_starved\":%llu,\"ring_dropped\":%llu,\"filter_file\":%u,\"filter_channel\":%u,\"muted\":%u,"
              "\"seek_msf\":[%u,%u,%u],\"pending\":{\"cmd\":\"0x%02X\",\"active\":%d,\"delay\":%d,\"phase\":%d},"
              "\"last_sector\":{\"lba\":%d,\"size\":%d,\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u},"
              "\"i_stat\":\"0x%08X\"}",
              id, static_cast<unsigned long long>(d.trace_count), d.disc_present, unsigned(d.index),
              unsigned(d.status), unsigned(d.request), unsigned(d.irq_enable), unsigned(d.irq_type),
              unsigned(d.mode), d.param_count, d.response_pos, d.response_len, d.slot_unread, d.slot_pos, d.slot_len,
              d.reading, d.read_m, d.read_s, d.read_f, unsigned(d.read_cmd), d.read_delay,
              static_cast<unsigned long long>(d.stalled_cycles), static_cast<unsigned long long>(d.stalls),
              static_cast<unsigned long long>(d.held_count), static_cast<unsigned long long>(d.lost),
              unsigned(d.held ? 1 : 0), static_cast<unsigned long long>(s.counters.consumer_waits),
              static_cast<unsigned long long>(s.counters.consumer_wait_cycles),
              static_cast<unsigned long long>(d.lag), static_cast<unsigned long long>(d.overwritten),
              unsigned(d.filter_file), unsigned(d.filter_channel), unsigned(d.muted), unsigned(d.setloc_m),
              unsigned(d.setloc_s), unsigned(d.setloc_f), unsigned(d.pending_cmd), d.pending_active, d.pending_left,
              // Phase: 0 idle, 1 waiting for its first response, 2 for the second.
              d.pending_active ? (d.irq_raised ? 2 : 1) : 0, d.last_lba, d.last_length, d.last_frame,
              unsigned(d.last_mode_reg), unsigned(d.last_raw), d.istat);
}

void dbg_cmd_cdrom_sector_dump(int32_t id, const char* line) {
    int32_t offset = dbg_arg_int(line, "offset", 0);
    // A negative offset is treated as the start of the sector rather than refused, and the reply
    // shows the corrected value.
    if (offset < 0) offset = 0;
    const int32_t len = clamp_count(dbg_arg_int(line, "len", 128), kSectorDumpMax);
    uint8_t bytes[kSectorDumpMax];
    CdromDumpInfo info{};
    // n is the number of bytes to print and may differ from the len asked for. The buffer is not
    // cleared beforehand, so only its first n bytes may be used.
    const size_t n = cdrom_dump_sector(offset, len, bytes, &info);
    Text t;
    // "current" describes the sector slot being read and "last" the last sector, each from the
    // info filled by the same call as the bytes. "len" reports n, not the requested length.
    t.add("{\"id\":%d,\"ok\":true,\"current\":{\"available\":%d,\"read_pos\":%d,\"size\":%d},"
          "\"last\":{\"lba\":%d,\"size\":%d,\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u},\"offset\":%d,"
          "\"len\":%u,\"hex\":\"",
          id, info.slot_unread, info.slot_pos, info.slot_len, info.last_lba, info.last_length, info.last_frame,
          unsigned(info.last_mode_reg), unsigned(info.last_raw), offset, unsigned(n));
    t.hex(bytes, n, false);
    t.add("\"}");
    dbg_reply_text(t.s.c_str());
}

void dbg_cmd_cdrom_sector_history(int32_t id, const char* line) {
    // The default is 64 entries; the ring's capacity is the ceiling, since no more can be
    // retained.
    const int32_t count = clamp_count(dbg_arg_int(line, "count", 64), int32_t(kCdromSectorEntries));
    int have_lba = 0;
    // have_lba records whether the argument was given, so that sector 0 can be asked for too
    // instead of meaning no filter.
    const uint32_t want = dbg_arg_hex(line, "lba", 32, &have_lba);
    uint64_t total = 0;
    const CdromSectorEntry* ring = cdrom_get_sector_history(&total);
    const uint64_t oldest = oldest_of(total, kCdromSectorEntries);
    Text t;
    ring_head(t, id, total, oldest);
    int32_t emitted = 0;
    // Newest first; a slot whose sequence is not the one expected was
    // overwritten or cleared.
    for (uint64_t seq = total; seq > oldest && emitted < count;) {
        // seq starts one past the newest entry, so it is lowered before use. With a total of 3 and
        // oldest 0 the loop visits 2, 1 and 0, then stops without wrapping below zero.
        --seq;
        const CdromSectorEntry& e = ring[seq % kCdromSectorEntries];
        if (e.seq != seq) continue;
        // Entries passed over here do not count towards the limit, so the search goes on to older
        // ones until count matches are found or the ring is exhausted.
        if (have_lba && uint32_t(e.lba) != want) continue;
        t.add("%s{\"seq\":%llu,\"lba\":%d,\"size\":%d,\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u,"
              "\"raw_mode\":\"0x%02X\",\"xa_file\":%u,\"xa_channel\":%u,\"xa_submode\":\"0x%02X\","
              "\"xa_coding\":\"0x%02X\",\"data_delivered\":%u,\"xa_audio_delivered\":%u,\"skip_reason\":%u,"
              "\"bytes_len\":%u,\"hex\":\"",
              emitted ? "," : "", static_cast<unsigned long long>(e.seq), e.lba, e.length, e.frame,
              unsigned(e.mode_reg), unsigned(e.raw), unsigned(e.sector_mode), unsigned(e.file), unsigned(e.channel),
              unsigned(e.submode), unsigned(e.coding), unsigned(e.delivered), unsigned(e.xa_result),
              unsigned(e.skipped), unsigned(e.preview_length));
        // "bytes_len" above gives the recorded length as it stands, but the hex is cut to the size
        // of the preview array so that nothing past it is read.
        t.hex(e.preview, e.preview_length < kCdromSectorPreview ? e.preview_length : kCdromSectorPreview, false);
        t.add("\"}");
        ++emitted;
    }
    ring_close(t, emitted);
}

void dbg_cmd_cdrom_sector_history_clear(int32_t id, const char*) {
    cdrom_clear_sector_history();
    reply_cleared(id);
}

void dbg_cmd_cdrom_command_history(int32_t id, const char* line) {
    // count limits the entries that pass the frame filter, not the entries looked at, so a narrow
    // frame range can still reach far back into the ring.
    const int32_t count = clamp_count(dbg_arg_int(line, "count", 128), int32_t(kCdromCommandEntries));
    const int32_t frame_lo = dbg_arg_int(line, "frame_lo", -1);
    const int32_t frame_hi = dbg_arg_int(line, "frame_hi", -1);
    uint64_t total = 0;
    const CdromCommandEntry* ring = cdrom_get_command_history(&total);
    const uint64_t oldest = oldest_of(total, kCdromCommandEntries);
    Text t;
    ring_head(t, id, total, oldest);
    int32_t emitted = 0;
    for (uint64_t seq = total; seq > oldest && emitted < count;) {
        --seq;
        const CdromCommandEntry& e = ring[seq % kCdromCommandEntries];
        // The sequence check comes first, so the frame of a slot that holds some other entry is
        // never considered.
        if (e.seq != seq || !frame_within(e.frame, frame_lo, frame_hi)) continue;
        t.add("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"kind\":\"%s\",\"cmd\":\"0x%02X\",\"param_count\":%u,"
              "\"params\":[",
              emitted ? "," : "", static_cast<unsigned long long>(e.seq), static_cast<unsigned long long>(e.cycle),
              e.frame, e.kind == 'C' ? "exec" : (e.kind == 'Q' ? "queued" : "unknown"), unsigned(e.command),
              unsigned(e.param_count));
        // The params list stops at 16 even if the recorded count is larger, while "param_count"
        // shows the recorded value.
        const unsigned np = e.param_count < 16 ? e.param_count : 16;
        for (unsigned i = 0; i < np; ++i) t.add("%s\"0x%02X\"", i ? "," : "", unsigned(e.params[i]));
        t.add("],\"stat\":\"0x%02X\",\"request\":\"0x%02X\",\"irq_enable\":\"0x%02X\",\"irq_flag\":\"0x%02X\","
              "\"mode\":\"0x%02X\",\"seek_msf\":[%u,%u,%u],\"read_msf\":[%u,%u,%u],\"read_cmd\":\"0x%02X\","
              "\"reading\":%u,\"pending_cmd\":\"0x%02X\",\"pending\":%u,\"queued_cmd\":\"0x%02X\",\"queued\":%u,"
              "\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"i_stat\":\"0x%08X\"}",
              unsigned(e.status), unsigned(e.request), unsigned(e.irq_enable), unsigned(e.irq_type),
              unsigned(e.mode), unsigned(e.setloc_m), unsigned(e.setloc_s), unsigned(e.setloc_f),
              unsigned(e.read_m), unsigned(e.read_s), unsigned(e.read_f), unsigned(e.read_cmd),
              unsigned(e.reading), unsigned(e.pending_cmd), unsigned(e.pending_active), unsigned(e.queued_cmd),
              unsigned(e.queued_active), e.function, e.pc, e.istat);
        ++emitted;
    }
    ring_close(t, emitted);
}

void dbg_cmd_cdrom_command_history_clear(int32_t id, const char*) {
    cdrom_clear_command_history();
    reply_cleared(id);
}

void dbg_cmd_cdrom_trace_dump(int32_t id, const char* line) {
    const int32_t count = clamp_count(dbg_arg_int(line, "count", 256), int32_t(kCdromTraceEntries));
    const int32_t frame_lo = dbg_arg_int(line, "frame_lo", -1);
    const int32_t frame_hi = dbg_arg_int(line, "frame_hi", -1);
    uint64_t total = 0;
    const CdromTraceEntry* ring = cdrom_get_trace(&total);
    const uint64_t oldest = oldest_of(total, kCdromTraceEntries);
    // Here the window is cut before the frame filter, unlike the sector and command histories: a
    // total of 1000 with a count of 256 looks only at entries 744 to 999. A frame range outside
    // that window gives an empty list even if older entries match.
    uint64_t from = total > uint64_t(count) ? total - uint64_t(count) : 0;
    if (from < oldest) from = oldest;
    Text t;
    ring_head(t, id, total, oldest);
    int32_t emitted = 0;
    // Goes from old to new, so the events read in the order they happened; the two histories above
    // list the newest first.
    for (uint64_t seq = from; seq < total; ++seq) {
        const CdromTraceEntry& e = ring[seq % kCdromTraceEntries];
        if (e.seq != seq || !frame_within(e.frame, frame_lo, frame_hi)) continue;
        // "addr" carries the entry's value field and "val" its argument field; what they mean
        // depends on the kind of event.
        t.add("%s{\"seq\":%llu,\"kind\":\"%s\",\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"w\":%u,\"func\":\"0x%08X\","
              "\"pc\":\"0x%08X\",\"frame\":%u,\"i_stat\":\"0x%08X\",\"index\":%u,\"stat\":\"0x%02X\","
              "\"request\":\"0x%02X\",\"irq_enable\":\"0x%02X\",\"irq_flag\":\"0x%02X\",\"mode\":\"0x%02X\","
              "\"param\":%u,\"resp_read\":%u,\"resp_count\":%u,\"sector_avail\":%u,\"sector_pos\":%d,"
              "\"sector_size\":%d,\"pending_cmd\":\"0x%02X\",\"pending\":%u,\"pending_delay\":%d,\"reading\":%u,"
              "\"read_cmd\":\"0x%02X\",\"read_delay\":%d}",
              emitted ? "," : "", static_cast<unsigned long long>(e.seq), trace_kind_name(e.kind),
              uint32_t(e.value), uint32_t(e.argument), unsigned(e.width), e.function, e.pc, e.frame, e.istat,
              unsigned(e.index), unsigned(e.status), unsigned(e.request), unsigned(e.irq_enable),
              unsigned(e.irq_type), unsigned(e.mode), unsigned(e.param_count), unsigned(e.response_pos),
              unsigned(e.response_len), unsigned(e.data_ready), e.slot_pos, e.slot_len, unsigned(e.pending_cmd),
              unsigned(e.pending_active), e.pending_left, unsigned(e.reading), unsigned(e.read_cmd), e.read_delay);
        ++emitted;
    }
    ring_close(t, emitted);
}

void dbg_cmd_cdrom_trace_clear(int32_t id, const char*) {
    cdrom_clear_trace();
    reply_cleared(id);
}

void dbg_cmd_dma_state(int32_t id, const char*) {
    // Seven entries, one per channel; the loop below relies on the same number, and the index is
    // the channel number in the reply.
    DmaChannelState ch[7];
    dma_get_state(ch);
    Text t;
    t.add("{\"id\":%d,\"ok\":true,\"dpcr\":\"0x%08X\",\"dicr\":\"0x%08X\",\"channels\":[", id, dma_get_dpcr(),
          dma_get_dicr());
    // "remaining_words" and "cycles_accum" are the channel's remaining and budget fields.
    for (int i = 0; i < 7; ++i)
        t.add("%s{\"ch\":%d,\"madr\":\"0x%08X\",\"bcr\":\"0x%08X\",\"chcr\":\"0x%08X\",\"active\":%u,"
              "\"remaining_words\":%u,\"cycles_accum\":%u}",
              i ? "," : "", i, ch[i].madr, ch[i].bcr, ch[i].chcr, unsigned(ch[i].active), ch[i].remaining,
              ch[i].budget);
    t.add("]}");
    dbg_reply_text(t.s.c_str());
}

void dbg_cmd_dma_trace_dump(int32_t id, const char* line) {
    const int32_t count = clamp_count(dbg_arg_int(line, "count", 256), int32_t(kDmaTraceEntries));
    // The entries are copied out into a buffer of count elements, where the CD-ROM rings above are
    // read in place.
    std::vector<DmaTraceEntry> entries(static_cast<size_t>(count));
    const size_t got = dma_get_trace(entries.data(), entries.size());
    const uint64_t total = dma_trace_total();
    Text t;
    // "total" and "oldest" describe the whole trace, not the part copied, so a caller can tell how
    // much history lies outside this reply.
    ring_head(t, id, total, oldest_of(total, kDmaTraceEntries));
    for (size_t i = 0; i < got; ++i) {
        const DmaTraceEntry& e = entries[i];
        const char* kind = e.kind == 'C' ? "complete" : (e.kind == 'S' ? "start" : (e.kind == 'W' ? "write" : "unknown"));
        t.add("%s{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"ch\":%u,\"words\":%u,\"madr\":\"0x%08X\","
              "\"bcr\":\"0x%08X\",\"chcr\":\"0x%08X\",\"dpcr\":\"0x%08X\",\"dicr_before\":\"0x%08X\","
              "\"dicr_after\":\"0x%08X\",\"i_stat_before\":\"0x%08X\",\"i_stat_after\":\"0x%08X\","
              "\"func\":\"0x%08X\",\"pc\":\"0x%08X\"}",
              i ? "," : "", static_cast<unsigned long long>(e.sequence), e.frame, kind, uint32_t(e.channel), e.words,
              e.madr, e.bcr, e.chcr, e.dpcr, e.dicr_before, e.dicr_after, e.istat_before, e.istat_after, e.func,
              e.pc);
    }
    // There is no filter in this command, so every entry copied is also emitted.
    ring_close(t, int32_t(got));
}

void dbg_cmd_dma_trace_clear(int32_t id, const char*) {
    dma_clear_trace();
    reply_cleared(id);
}

void dbg_cmd_dma_cdrom_history(int32_t id, const char* line) {
    const int32_t count = clamp_count(dbg_arg_int(line, "count", 256), int32_t(kDmaCdromEntries));
    const int32_t frame_lo = dbg_arg_int(line, "frame_lo", -1);
    const int32_t frame_hi = dbg_arg_int(line, "frame_hi", -1);
    const int32_t newest = dbg_arg_int(line, "newest", 0);
    const uint64_t total = dma_cdrom_history_total();
    const uint64_t oldest = oldest_of(total, kDmaCdromEntries);
    // The retained transfers, oldest first.
    std::vector<DmaCdromEntry> kept(size_t(total - oldest));
    // The loop below is bounded by got, so elements of kept that were not filled are never
    // printed.
    const size_t got = dma_get_cdrom_history(kept.data(), kept.size());
    uint64_t from = oldest;
    // By default the list starts at the oldest retained transfer and stops after count matches.
    // With newest set it skips ahead: a total of 100 and a count of 10 start at 90. That cut comes
    // before the frame filter, so fewer than count may be emitted.
    if (newest != 0 && total >= uint64_t(count) && total - uint64_t(count) >= oldest) from = total - uint64_t(count);
    Text t;
    ring_head(t, id, total, oldest);
    int32_t emitted = 0;
    // from is a sequence number while kept starts at oldest, hence the subtraction to get an
    // index.
    for (size_t i = size_t(from - oldest); i < got && emitted < count; ++i) {
        const DmaCdromEntry& e = kept[i];
        // The filter goes by the frame in which the transfer started; one that began before
        // frame_lo is left out even if it ended inside the range.
        if (!frame_within(e.frame_start, frame_lo, frame_hi)) continue;
        t.add("%s{\"seq\":%llu,\"frame_start\":%u,\"frame_end\":%u,\"start_addr\":\"0x%08X\","
              "\"final_addr\":\"0x%08X\",\"requested_words\":%u,\"moved_words\":%u,\"bcr\":\"0x%08X\","
              "\"chcr\":\"0x%08X\",\"dpcr\":\"0x%08X\",\"dicr_start\":\"0x%08X\",\"dicr_end\":\"0x%08X\","
              "\"i_stat_start\":\"0x%08X\",\"i_stat_end\":\"0x%08X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\","
              "\"lba\":%d,\"sector_size\":%d,\"sector_read_pos_start\":%d,\"sector_read_pos_end\":%d,"
              "\"mode\":\"0x%02X\",\"sector_available_start\":%u,\"sector_available_end\":%u,\"completed\":%u,"
              "\"first_words\":",
              emitted ? "," : "", static_cast<unsigned long long>(e.sequence), e.frame_start, e.frame_end,
              e.start_addr, e.final_addr, e.requested_words, e.moved_words, e.bcr, e.chcr, e.dpcr, e.dicr_start,
              e.dicr_end, e.istat_start, e.istat_end, e.func, e.pc, e.lba, int32_t(e.sector_size),
              int32_t(e.read_pos_start), int32_t(e.read_pos_end), unsigned(e.mode), unsigned(e.available_start),
              unsigned(e.available_end), unsigned(e.completed));
        // The record keeps up to 16 words at each end of the transfer.
        const size_t ends = e.moved_words < 16 ? e.moved_words : 16;
        // 240 bytes: 13 for each of the 16 words and 32 to spare. Raising the number of words per
        // end means raising this as well.
        char words[16 * 13 + 32];
        size_t at = 0;
        hex_word_list_json(words, sizeof words, &at, e.first_words, ends);
        t.s += words;
        t.add(",\"last_words\":");
        // The first list is already copied into the reply, so the buffer is used again from its
        // start.
        at = 0;
        hex_word_list_json(words, sizeof words, &at, e.last_words, ends);
        t.s += words;
        t.add("}");
        ++emitted;
    }
    ring_close(t, emitted);
}

void dbg_cmd_warm_cd_route(int32_t id, const char* line) {
    const int32_t enable = dbg_arg_int(line, "enable", -1);
    // Only 0 and 1 change the setting. Leaving enable out gives -1, which makes the command a
    // plain query, and other values are ignored in the same way. The status is formatted
    // afterwards, so it follows any change.
    if (enable == 0 || enable == 1) cdrom_set_warm_routes_enabled(enable);
    char status[512];
    status[0] = '\0';
    const size_t n = cdrom_format_warm_route_status(status, sizeof status);
    // A length that reaches the buffer size means the text was cut. The status is pasted into the
    // object as bare members, so a cut one would break the JSON; an error is sent instead. The
    // setting made above stays in force even then.
    if (n >= sizeof status) {
        dbg_reply_error(id, "reply truncated");
        return;
    }
    dbg_reply("{\"id\":%d,\"ok\":true,%s}\n", id, status);
}
