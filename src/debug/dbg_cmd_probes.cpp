// Commands of the parity and device-event probes: switch them on or off,
// clear them, and print their newest records.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/dbg_commands.h"
#include "debug/dbg_core.h"
#include "debug/dbg_probes.h"

namespace {

// The two stops lie 2,048 and 256 bytes below the buffer's 12 MiB (12,582,912). A dump loop ends
// once the text has passed its stop, which leaves that space for the last entry and the closing
// members.
constexpr size_t kDumpText = 12u * 1024u * 1024u;
constexpr size_t kParityStop = 12580864;
constexpr size_t kDevtraceStop = 12582656;

// A result of at least 1 keeps the malloc sizes below from being 0 or negative.
int32_t clamp(int32_t value, int32_t limit) {
    if (value < 1) return 1;
    return value > limit ? limit : value;
}

// A 64-bit argument in any base, or fallback when absent.
uint64_t arg_u64(const char* line, const char* key, uint64_t fallback) {
    char text[64];
    if (!dbg_arg_str(line, key, text, sizeof text) || !text[0]) return fallback;
    // strtoull sets errno on overflow but does not clear it, so an old ERANGE would be taken for
    // this call's.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 0);
    // No digits were read, so a text such as "xyz" gives the fallback. Base 0 reads "0x10" as 16
    // and "010" as 8.
    if (end == text) return fallback;
    return errno == ERANGE ? ~0ull : uint64_t(v);
}

// Appends to a fixed text; a piece that does not fit is left out whole.
struct Text {
    // data belongs to the caller, who allocates and frees it. length stays below size, with the
    // terminator at data[length].
    char* data;
    size_t size, length;
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

void Text::add(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(data + length, size - length, fmt, args);
    va_end(args);
    // vsnprintf returns the full length wanted, without the terminator. With 10 bytes left a piece
    // of 9 goes in; one of 10 was cut, so the terminator is put back at the old end and wipes it
    // out.
    if (n > 0 && size_t(n) < size - length) length += size_t(n);
    else data[length] = '\0';
}

// Decides what the transitions mode of parity_dump folds together. seq, frame, cycle, value, ra
// and sp are not compared, so they can differ inside a run.
bool same_run(const ParityRecord& a, const ParityRecord& b) {
    return a.kind == b.kind && a.tcb_word1 == b.tcb_word1 && a.tcb_word2 == b.tcb_word2 &&
           std::memcmp(a.watched, b.watched, sizeof a.watched) == 0;
}

void parity_entry(Text& t, const ParityRecord& r, uint32_t reps, bool comma) {
    t.add("%s{\"seq\":%llu,\"frame\":%u,\"cycle\":%llu,\"reps\":%u,\"kind\":\"%s\",\"cur_tcb\":\"0x%08X\","
          "\"pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"epc\":\"0x%08X\",\"state\":\"0x%08X\","
          "\"target\":\"0x%08X\"",
          comma ? "," : "", static_cast<unsigned long long>(r.seq), r.frame, static_cast<unsigned long long>(r.cycle),
          reps, parity_kind_name(r.kind), r.tcb, r.value, r.ra, r.sp, r.tcb_word1, r.tcb_word2, r.site);
    // names and lists pair up by index, so wwpc prints store_value and wwt prints marker.
    const char* names[] = {"w", "wwpc", "wwt"};
    const uint32_t* lists[] = {r.watched, r.store_value, r.marker};
    for (int k = 0; k < 3; ++k) {
        t.add(",\"%s\":[", names[k]);
        for (uint32_t i = 0; i < kParityWatch; ++i) t.add("%s\"0x%08X\"", i ? "," : "", lists[k][i]);
        t.add("]");
        if (k == 1) {
            // Cycle and frame of each word's last store come before the markers.
            t.add(",\"wwcy\":[");
            for (uint32_t i = 0; i < kParityWatch; ++i)
                t.add("%s%llu", i ? "," : "", static_cast<unsigned long long>(r.store_cycle[i]));
            t.add("],\"wwf\":[");
            for (uint32_t i = 0; i < kParityWatch; ++i) t.add("%s%u", i ? "," : "", r.store_frame[i]);
            t.add("]");
        }
    }
    t.add("}");
}

}  // namespace

void dbg_cmd_parity_ctl(int32_t id, const char* line) {
    // The clear comes before the switch, so reset and arm given together clear the old records
    // first. arm is -1 when absent, and values other than 0 and 1 leave the state alone.
    if (dbg_arg_int(line, "reset", 0) != 0) dbg_parity_clear();
    const int32_t arm = dbg_arg_int(line, "arm", -1);
    if (arm == 0 || arm == 1) dbg_parity_enable(arm);
    char out[160];
    std::snprintf(out, sizeof out, "{\"id\":%d,\"ok\":true,\"armed\":%d,\"frozen\":%d,\"total\":%llu}\n", id,
                  dbg_parity_enabled(), dbg_parity_frozen(), static_cast<unsigned long long>(dbg_parity_count()));
    dbg_reply_text(out);
}

void dbg_cmd_devtrace_ctl(int32_t id, const char* line) {
    // Same rules as parity_ctl: clear first, then switch on a 0 or 1 alone.
    if (dbg_arg_int(line, "reset", 0) != 0) dbg_devtrace_clear();
    const int32_t arm = dbg_arg_int(line, "arm", -1);
    if (arm == 0 || arm == 1) dbg_devtrace_enable(arm);
    char out[128];
    std::snprintf(out, sizeof out, "{\"id\":%d,\"ok\":true,\"armed\":%d,\"total\":%llu}\n", id, dbg_devtrace_enabled(),
                  static_cast<unsigned long long>(dbg_devtrace_count()));
    dbg_reply_text(out);
}

void dbg_cmd_parity_dump(int32_t id, const char* line) {
    const int32_t count = clamp(dbg_arg_int(line, "count", int32_t(kParityRecords)), int32_t(kParityRecords));
    const bool transitions = dbg_arg_int(line, "transitions", 0) != 0;
    auto* records = static_cast<ParityRecord*>(std::malloc(size_t(count) * sizeof(ParityRecord)));
    char* text = records ? static_cast<char*>(std::malloc(kDumpText)) : nullptr;
    // The text is allocated only after the records, so on failure it is null here and the records
    // are all there is to free.
    if (!records || !text) {
        std::free(records);
        dbg_reply_error(id, "oom");
        return;
    }
    const uint32_t n = dbg_parity_copy(records, uint32_t(count));
    Text t{text, kDumpText, 0};
    text[0] = '\0';
    t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"armed\":%d,\"frozen\":%d,\"count\":%u,\"entries\":[", id,
          static_cast<unsigned long long>(dbg_parity_count()), dbg_parity_enabled(), dbg_parity_frozen(), n);
    uint32_t emitted = 0, reps = 1;
    for (uint32_t i = 0; i < n && t.length <= kParityStop; ++i) {
        const ParityRecord& r = records[i];
        // A record equal to the next one is counted and skipped, so a run prints once, as its last
        // record. Three equal dispatches followed by a different one give one entry with reps 3.
        // The check on i + 1 keeps the read inside the copied records and lets the final one print
        // with its count.
        if (transitions && r.kind == PARITY_DISPATCH && i + 1 < n && same_run(r, records[i + 1])) {
            ++reps;
            continue;
        }
        parity_entry(t, r, transitions && r.kind == PARITY_DISPATCH ? reps : 1, emitted > 0);
        ++emitted;
        reps = 1;
    }
    // emitted falls short of count when runs are folded or the text reaches its stop.
    t.add("],\"emitted\":%u}\n", emitted);
    dbg_reply_text(text);
    std::free(text);
    std::free(records);
}

void dbg_cmd_devtrace_dump(int32_t id, const char* line) {
    const int32_t count = clamp(dbg_arg_int(line, "count", 65536), int32_t(kDevtraceRecords));
    const uint64_t lo = arg_u64(line, "cyc_lo", 0), hi = arg_u64(line, "cyc_hi", ~0ull);
    const int32_t src = dbg_arg_int(line, "src", -1);
    auto* records = static_cast<DevtraceRecord*>(std::malloc(size_t(count) * sizeof(DevtraceRecord)));
    char* text = records ? static_cast<char*>(std::malloc(kDumpText)) : nullptr;
    if (!records || !text) {
        std::free(records);
        dbg_reply_error(id, "oom");
        return;
    }
    // The filters run on the records copied here, so count limits how many are searched, not how
    // many match; emitted can be far below it.
    const uint32_t n = dbg_devtrace_copy(records, uint32_t(count));
    Text t{text, kDumpText, 0};
    text[0] = '\0';
    t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"armed\":%d,\"count\":%u,\"events\":[", id,
          static_cast<unsigned long long>(dbg_devtrace_count()), dbg_devtrace_enabled(), n);
    uint32_t emitted = 0;
    for (uint32_t i = 0; i < n && t.length <= kDevtraceStop; ++i) {
        const DevtraceRecord& r = records[i];
        // cyc_lo is included and cyc_hi is not: bounds of 100 and 200 keep cycle 199 but drop 200.
        if (r.cycle < lo || r.cycle >= hi) continue;
        if (src >= 0 && r.source != uint32_t(src)) continue;
        t.add("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"srcn\":%u,\"src\":\"%s\",\"detail\":%u}",
              emitted ? "," : "", static_cast<unsigned long long>(r.seq), static_cast<unsigned long long>(r.cycle),
              r.frame, r.source, irq_source_name(r.source), r.value);
        ++emitted;
    }
    t.add("],\"emitted\":%u}\n", emitted);
    dbg_reply_text(text);
    std::free(text);
    std::free(records);
}
