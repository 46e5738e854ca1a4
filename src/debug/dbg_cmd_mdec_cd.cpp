// MDEC and FMV commands; CD reads, CD timing and load-acceleration
// commands. The decoder's snapshot and trace, the drive's bursts, timing
// records and statistics and the DMA's CD read log are the devices' own;
// the FMV values, the load-acceleration switches and the load-transition
// edges are the host frame step's, reached through the device host hooks.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/entry_hook.h"
#include "debug/dbg_cmd_devices.h"
#include "debug/dbg_core.h"
#include "debug/dbg_devices_util.h"
#include "devices/cdrom.h"
#include "devices/cdrom_diag.h"
#include "devices/dma.h"
#include "devices/mdec.h"
#include "devices/sio.h"

using namespace dbg_dev;

namespace {

// The first is a default count; the other three cap how far back one reply looks, and kBurstRing
// also sizes an array on the stack.
constexpr int32_t kMdecTraceDefault = 256;
constexpr int32_t kCdReadLogRing = 65536;
constexpr int32_t kTransitionRing = 512;
constexpr int32_t kBurstRing = 128;
constexpr int32_t kTimingRing = 4096;

// The kind is used as an index, so the order of the names is the mapping: 3 gives cmd_begin.
// Anything from 12 up gives "unknown", as 0 does.
const char* mdec_kind_name(uint32_t kind) {
    static const char* const names[] = {"unknown",      "reset",     "ctrl_write",    "cmd_begin",
                                        "cmd_done",     "decode_done", "dma_in_start", "dma_in_end",
                                        "dma_out_start", "dma_out_end", "output_drained", "read_underflow"};
    return kind < sizeof names / sizeof names[0] ? names[kind] : "unknown";
}

// An lba bound: -1 (or any negative value) is no bound.
bool lba_within(int32_t lba, int32_t lo, int32_t hi) { return (lo < 0 || lba >= lo) && (hi < 0 || lba <= hi); }

}  // namespace

// ---- MDEC and FMV --------------------------------------------------------

void dbg_cmd_mdec_state(int32_t id, const char*) {
    MdecSnapshot m;
    mdec_get_state(&m);
    // Many keys differ from the fields they print: input_count is received, busy is collecting,
    // decode_stop_reason is result, dma_read_underflows is empty_reads. The arguments match the
    // format by position alone, so both have to change together.
    dbg_reply("{\"id\":%d,\"ok\":true,\"command\":\"0x%08X\",\"expected_halfwords\":%u,\"input_count\":%u,"
              "\"output_size\":%u,\"output_pos\":%u,\"output_depth\":%u,\"output_signed\":%u,\"output_bit15\":%u,"
              "\"busy\":%u,\"input_full\":%u,\"enable_dma_in\":%u,\"enable_dma_out\":%u,\"last_status\":\"0x%08X\","
              "\"decode_macroblocks\":%u,\"decode_blocks\":%u,\"decode_stop_reason\":%u,\"decode_input_pos\":%u,"
              "\"decode_input_end\":%u,\"dma_in_words\":%u,\"dma_out_words\":%u,\"dma_read_underflows\":%u,"
              "\"trace_total\":%llu}",
              id, m.command, m.expected, m.received, m.output_limit, m.read_pos, m.depth, m.output_signed, m.bit15,
              m.collecting, m.reserved, m.dma_in_enable, m.dma_out_enable, m.last_status, m.macroblocks,
              m.blocks_started, m.result, m.input_consumed, m.input_total, m.dma_in_words, m.words_read,
              m.empty_reads, static_cast<unsigned long long>(mdec_trace_count()));
}

void dbg_cmd_mdec_trace(int32_t id, const char* line) {
    const uint64_t total = mdec_trace_count();
    // Sequence numbers run from 0 and the range is half open, seq_lo up to but not including
    // seq_hi. oldest is the lowest number still in the ring: total minus the ring's size, or 0
    // while it has not filled.
    const uint64_t oldest = total > kMdecTraceEntries ? total - kMdecTraceEntries : 0;
    int have_lo = 0, have_hi = 0;
    // A negative bound turns into a huge unsigned number: as seq_hi it is cut to total, as seq_lo
    // it leaves an empty range.
    uint64_t lo = uint64_t(arg_i64(line, "seq_lo", 0, &have_lo));
    uint64_t hi = uint64_t(arg_i64(line, "seq_hi", 0, &have_hi));
    // Without seq_lo the last 256 entries are taken: for a total of 1000, lo is 744 and hi is
    // 1000. The test on total keeps the unsigned subtraction from wrapping.
    if (!have_lo) lo = total > uint64_t(kMdecTraceDefault) ? total - kMdecTraceDefault : oldest;
    if (lo < oldest) lo = oldest;
    if (!have_hi || hi > total) hi = total;
    const uint32_t count = uint32_t(clamp_count(dbg_arg_int(line, "count", kMdecTraceDefault), kMdecTraceEntries));
    std::vector<MdecTraceEntry> records(count);
    // count is both the vector's size and the limit passed on, so the two must stay equal. A
    // reversed or empty range skips the call, and the reply then has an empty entries list.
    const uint32_t got = lo < hi ? mdec_get_trace(lo, hi, records.data(), count) : 0;
    Text t;
    t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,\"entries\":[", id,
          static_cast<unsigned long long>(total), static_cast<unsigned long long>(oldest),
          static_cast<unsigned long long>(lo), static_cast<unsigned long long>(hi));
    uint32_t emitted = 0;
    for (uint32_t i = 0; i < got; ++i) {
        const MdecTraceEntry& r = records[i];
        t.add("%s{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"value\":\"0x%08X\",\"command\":\"0x%08X\","
              "\"input_count\":%u,\"expected_halfwords\":%u,\"output_size\":%u,\"output_pos\":%u,\"macroblocks\":%u,"
              "\"blocks\":%u,\"stop_reason\":%u,\"underruns\":%u}",
              emitted ? "," : "", static_cast<unsigned long long>(r.seq), r.frame, mdec_kind_name(r.kind), r.value,
              r.command, r.input_count, r.expected, r.output_size, r.output_pos, r.macroblocks, r.blocks,
              r.stop_reason, r.underruns);
        ++emitted;
    }
    t.add("],\"emitted\":%u}", emitted);
    dbg_reply_text(t.s.c_str());
}

void dbg_cmd_mdec_trace_clear(int32_t id, const char*) {
    mdec_clear_trace();
    dbg_reply_ok(id);
}

void dbg_cmd_fmv_state(int32_t id, const char*) {
    int auto_skip = 0, total_table = 0, movie_id = 0, no_xa_hold = 0;
    const char* path = nullptr;
    // The host hook may be unset. The numbers then print 0 and path stays null, for which
    // quote_path is given the text "(null)".
    if (g_host.fmv_state) g_host.fmv_state(&auto_skip, &total_table, &movie_id, &no_xa_hold, &path);
    const std::string quoted = quote_path(path, "(null)");
    MdecSnapshot m;
    mdec_get_state(&m);
    dbg_reply("{\"id\":%d,\"ok\":true,\"config_path\":\"%s\",\"auto_skip_fmv\":%d,\"fmv_skip_no_xa_hold\":%d,"
              "\"fmv_skip_total_table\":\"0x%08X\",\"fmv_skip_movie_id\":\"0x%08X\",\"mdec_decode_count\":%u,"
              "\"mdec_decode_macroblocks\":%u,\"mdec_dma_out_words\":%u,\"xa_stream_active\":%d,"
              "\"cd_dataready_fires\":%llu,\"cd_irq_delivered\":%llu,\"pad1\":\"0x%04X\"}",
              id, quoted.c_str(), auto_skip, no_xa_hold, uint32_t(total_table), uint32_t(movie_id), mdec_decode_count(),
              m.macroblocks, m.words_read, cdrom_xa_stream_active(),
              static_cast<unsigned long long>(cdrom_dataready_count()),
              static_cast<unsigned long long>(cdrom_irq_delivered_count()), unsigned(sio_get_pad1_buttons()));
}

// ---- CD reads, CD timing and load acceleration --------------------------

void dbg_cmd_cd_read_log(int32_t id, const char* line) {
    const uint32_t total = dma_cd_read_log_count();
    int64_t tail = dbg_arg_int(line, "tail", 256);
    if (tail < 0) tail = 0;
    const int32_t lba_lo = dbg_arg_int(line, "lba_lo", -1);
    const int32_t lba_hi = dbg_arg_int(line, "lba_hi", -1);
    const int32_t max_entries = dbg_arg_int(line, "max_entries", kCdReadLogRing);
    // n becomes the smallest of total, the ring cap and tail. A total of 70,000 with tail 256
    // reads indexes 69,744 to 69,999; a negative tail was raised to 0 and reads none.
    int64_t n = total;
    if (n > kCdReadLogRing) n = kCdReadLogRing;
    if (n > tail) n = tail;
    // count is the number of log entries looked at, before the address filters and max_entries, so
    // the list can be shorter.
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":%u,\"count\":%d,\"entries\":[", id, total, int32_t(n));
    int32_t printed = 0;
    // printed, not i, is held against max_entries, so skipped entries do not use up the limit; a
    // max_entries of 0 or less prints none.
    for (int64_t i = 0; i < n && printed < max_entries; ++i) {
        // lba starts at -1 so that an entry the DMA log does not fill in is dropped by the test
        // below.
        int32_t lba = -1;
        uint32_t dest = 0, size = 0;
        dma_get_cd_read_log_entry(uint32_t(total - n + i), &lba, &dest, &size);
        if (lba < 0 || !lba_within(lba, lba_lo, lba_hi)) continue;
        dbg_reply("%s{\"lba\":%d,\"dest\":\"0x%08X\",\"size\":%u}", printed ? "," : "", lba, dest, size);
        ++printed;
    }
    dbg_reply_text("]}\n");
}

void dbg_cmd_cdrom_instant_rate(int32_t id, const char* line) {
    const int32_t n = dbg_arg_int(line, "n", 0);
    // n defaults to 0, which changes nothing, so the command without it is a query. The reply
    // reads the budget back after setting it.
    if (n > 0) cdrom_set_instant_budget(n);
    dbg_reply("{\"id\":%d,\"ok\":true,\"instant_max_per_frame\":%d}\n", id, cdrom_get_instant_budget());
}

void dbg_cmd_cd_overwrite(int32_t id, const char*) {
    // A new response does replace a pending one, but nothing in this
    // program counts those overwrites: the counters print 0.
    dbg_reply("{\"id\":%d,\"ok\":true,\"overwrites\":%u,\"first\":{\"prev_int\":%u,\"new_int\":%u,\"frame\":%u},"
              "\"last\":{\"prev_int\":%u,\"new_int\":%u,\"frame\":%u}}\n",
              id, 0u, 0u, 0u, 0u, 0u, 0u, 0u);
}

void dbg_cmd_turbo_loads(int32_t id, const char* line) {
    const int32_t n = dbg_arg_int(line, "n", -1);
    // Only 0 and 1 change the switch; the default -1, or another value, makes this a query. The
    // change comes before the reply, so enabled is read after it, and a hook that is not set reads
    // as 0.
    if ((n == 0 || n == 1) && g_host.set_turbo_loads) g_host.set_turbo_loads(n);
    dbg_reply("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"load_active\":%d,\"game_started\":%d,\"turbo_frames\":%llu}\n",
              id, g_host.turbo_loads ? g_host.turbo_loads() : 0, cdrom_busy(), dispatch_game_entered(),
              static_cast<unsigned long long>(g_host.turbo_frames ? g_host.turbo_frames() : 0));
}

void dbg_cmd_turbo_audio_sink(int32_t id, const char* line) {
    const int32_t n = dbg_arg_int(line, "n", -1);
    // Works as in turbo_loads: 0 or 1 sets, anything else asks. enabled and active come from
    // separate hooks, so they need not agree.
    if ((n == 0 || n == 1) && g_host.set_turbo_audio_sink) g_host.set_turbo_audio_sink(n);
    dbg_reply("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"active\":%d,\"discarded_spu_frames\":%llu}\n", id,
              g_host.turbo_audio_sink ? g_host.turbo_audio_sink() : 0,
              g_host.turbo_audio_sink_active ? g_host.turbo_audio_sink_active() : 0,
              static_cast<unsigned long long>(g_host.discarded_spu_frames ? g_host.discarded_spu_frames() : 0));
}

void dbg_cmd_load_transitions(int32_t id, const char* line) {
    const uint64_t count = uint64_t(clamp_count(dbg_arg_int(line, "count", 128), kTransitionRing));
    const uint64_t total = g_host.transition_count ? g_host.transition_count() : 0;
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":%llu,\"edges\":[", id, static_cast<unsigned long long>(total));
    bool first = true;
    // The walk covers the last count numbers: a total of 600 with count 128 goes from 472 to 599.
    // The comparison keeps total - count from wrapping below 0.
    for (uint64_t seq = total > count ? total - count : 0; seq < total; ++seq) {
        DbgLoadTransition e;
        // An unset hook or a record that can't be read leaves a gap, so the comma depends on first
        // and not on seq.
        if (!g_host.transition_read || !g_host.transition_read(seq, &e)) continue;
        dbg_reply("%s{\"seq\":%llu,\"frame\":%u,\"host_ms\":%u,\"read\":%u,\"load\":%u,\"turbo\":%u,\"load_run\":%u}",
                  first ? "" : ",", static_cast<unsigned long long>(seq), e.frame, e.host_ms, e.read, e.load, e.turbo,
                  e.load_run);
        first = false;
    }
    dbg_reply_text("]}\n");
}

void dbg_cmd_cdrom_bursts(int32_t id, const char* line) {
    const int32_t count = clamp_count(dbg_arg_int(line, "count", 32), kBurstRing);
    // The array has room for kBurstRing entries, the same limit given to clamp_count above; the
    // two must stay equal.
    CdromBurst bursts[kBurstRing];
    const size_t got = cdrom_get_bursts(bursts, size_t(count));
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":%u,\"instant_max_per_frame\":%d,\"bursts\":[", id,
              unsigned(cdrom_burst_count()), cdrom_get_instant_budget());
    for (size_t i = 0; i < got; ++i) {
        const CdromBurst& b = bursts[i];
        // Both end frames belong to the burst, hence the + 1: frames 100 to 109 count as 10, and a
        // burst within one frame as 1. ms is a plain difference, so a short burst can show 0.
        dbg_reply("%s{\"start_frame\":%u,\"end_frame\":%u,\"frames\":%u,\"ms\":%llu,\"sectors\":%u,\"rate\":%u,"
                  "\"divisor\":%u}",
                  i ? "," : "", b.first_frame, b.last_frame, b.last_frame - b.first_frame + 1,
                  static_cast<unsigned long long>(b.last_ms - b.first_ms), b.sectors, uint32_t(b.rate),
                  uint32_t(b.divisor));
    }
    dbg_reply_text("]}\n");
}

void dbg_cmd_cdrom_timing(int32_t id, const char* line) {
    // Just the value 1 resets, and it does so before the formatting, so the reply shows the
    // statistics after the reset.
    if (dbg_arg_int(line, "reset", 0) == 1) cdrom_reset_timing_stats();
    char stats[2048];
    stats[0] = '\0';
    const size_t n = cdrom_format_timing_stats(stats, sizeof stats);
    // A statistics text cut at the buffer's end would end mid-member.
    if (n >= sizeof stats) {
        dbg_reply_error(id, "reply truncated");
        return;
    }
    // stats holds bare members with no braces around them, so it is spliced straight into the
    // object after ok.
    dbg_reply("{\"id\":%d,\"ok\":true,%s}\n", id, stats);
}

void dbg_cmd_cdrom_timing_dump(int32_t id, const char* line) {
    const uint64_t tail = uint64_t(clamp_count(dbg_arg_int(line, "tail", 1024), kTimingRing));
    const int32_t lba_lo = dbg_arg_int(line, "lba_lo", -1);
    const int32_t lba_hi = dbg_arg_int(line, "lba_hi", -1);
    const uint64_t total = cdrom_timing_record_count();
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, static_cast<unsigned long long>(total));
    bool first = true;
    // Same walk as in load_transitions: at most the last tail records, with no wrap when fewer
    // exist.
    for (uint64_t seq = total > tail ? total - tail : 0; seq < total; ++seq) {
        CdromTimingRecord r;
        // The read is tested first, because r has no values to filter on until it succeeds.
        if (!cdrom_get_timing_record(seq, &r) || !lba_within(r.lba, lba_lo, lba_hi)) continue;
        // buffer, irq_arm and intc print the fields fetched, queued and raised. The last six
        // members are bits 0 to 5 of flags, in order from data to intc_seen: flags of 0x31 print 1
        // for data, irq_armed and intc_seen and 0 for the rest.
        dbg_reply("%s{\"seq\":%llu,\"lba\":%d,\"frame\":%u,\"due\":%llu,\"buffer\":%llu,\"irq_arm\":%llu,"
                  "\"intc\":%llu,\"data\":%u,\"dma\":%u,\"pended\":%u,\"lost\":%u,\"irq_armed\":%u,\"intc_seen\":%u}",
                  first ? "" : ",", static_cast<unsigned long long>(r.seq), r.lba, r.frame,
                  static_cast<unsigned long long>(r.due), static_cast<unsigned long long>(r.fetched),
                  static_cast<unsigned long long>(r.queued), static_cast<unsigned long long>(r.raised),
                  unsigned(r.flags & 1), unsigned((r.flags >> 1) & 1), unsigned((r.flags >> 2) & 1),
                  unsigned((r.flags >> 3) & 1), unsigned((r.flags >> 4) & 1), unsigned((r.flags >> 5) & 1));
        first = false;
    }
    dbg_reply_text("]}\n");
}
