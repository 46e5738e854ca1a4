// Kernel-call, dispatch-miss and event-control-block commands. The kernel
// calls come from the BIOS call hook's own ring, the misses from the
// dispatcher's recorder, the event blocks from guest RAM as the BIOS laid
// them out. The BIOS table-call log and the event-block walk log have no
// recorder in this program: the first answers with zero totals, the second
// is never allocated.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/bios_hook.h"
#include "core/memory.h"
#include "debug/dbg_cmd_kernel.h"
#include "debug/dbg_cmd_text.h"
#include "debug/dbg_core.h"
#include "debug/dbg_rings.h"
#include "debug/services/dbg.h"
#include "host/services/diag.h"
#include "psx_runtime.h"

namespace {

// ---- the BIOS table-call log (nothing records into it) ---------------------

constexpr uint32_t kBiosCallRecords = 65536;
constexpr uint32_t kBiosCallCounters = 2048;

// One logged call. The running total, taken modulo the ring size, picks the slot, so a record's
// position alone does not tell its age.
struct BiosCallRecord {
    uint64_t seq;
    uint32_t table, index, func, a0, a1, a2, a3, ra, current_func, frame;
    uint8_t in_exc;
};
// One counter for each pair of table and index. A count of 0 marks a free slot, which the summary
// passes over.
struct BiosCallCounter {
    uint32_t table, index;
    uint64_t count;
};
BiosCallRecord g_bioscalls[kBiosCallRecords];
BiosCallCounter g_bioscall_counts[kBiosCallCounters];
uint64_t g_bioscall_total = 0;
uint32_t g_bioscall_unique = 0;

// ---- the event-block walk log (never allocated here) ---------------------

constexpr uint32_t kEvcbWalkCap = 4096;
// The snapshot command cuts its entry count to this before it fills the record's entries.
constexpr uint32_t kEvcbMaxEntries = 32;
// The ring pointer decides whether walk_dump can answer at all; the counters stand apart from it,
// so walk_stats reports them even while it is null.
struct EvcbWalkLog {
    EvcbWalkRecord* ring = nullptr;
    uint64_t total = 0, entries = 0, exits = 0, unwound = 0;
    int32_t pending_active = 0;
} g_walk;

// A guest word read byte by byte through the memory map, little-endian.
uint32_t read_word(uint32_t address) {
    uint32_t v = 0;
    // Bytes 78 56 34 12 in rising addresses give 0x12345678. The unsigned mask makes the shift by
    // 24 an unsigned one, and reading single bytes means the address need not be aligned.
    for (uint32_t i = 0; i < 4; ++i) v |= (mem_read8(address + i) & 0xFFu) << (8 * i);
    return v;
}

// "table": base 0 (any base); absent means every table.
bool table_filter(const char* line, uint32_t* table) {
    char text[32];
    // On false the output is left untouched, so the caller has to go by the result and not by the
    // value; that also lets table 0 be asked for explicitly.
    if (!dbg_arg_str(line, "table", text, sizeof text)) return false;
    *table = dbg_parse_any_base(text);
    return true;
}

}  // namespace

// ---- hle_dump ------------------------------------------------------------

void dbg_cmd_hle_dump(int32_t id, const char* line) {
    const int32_t tail = dbg_arg_int(line, "tail", 0);
    const uint64_t total = kernel_call_ring_total();
    // Without a positive tail the reply is only the status and the total, even if since or a
    // filter was given.
    if (tail <= 0) {
        dbg_reply("{\"id\":%d,\"ok\":true,\"backend\":\"%s\",\"boot_skip\":%d,\"boot_turbo_active\":%d,"
                  "\"total\":%llu}\n",
                  id, kernel_hle_mode_name(), kernel_boot_skip_enabled(), kernel_boot_skip_pending(),
                  static_cast<unsigned long long>(total));
        return;
    }
    const int32_t since = dbg_arg_int(line, "since", -1);
    const int32_t fn = dbg_arg_int(line, "fn", -1);
    const int32_t route = dbg_arg_int(line, "route", -1);
    const uint64_t oldest = total > kHleRingSize ? total - kHleRingSize : 0;
    uint64_t start;
    // A valid since takes priority over tail. One older than the ring is moved up to the oldest
    // held call, which the client can see from start in the reply; one beyond the total gives an
    // empty list. Otherwise a total of 1000 with tail 50 starts at 950, provided the ring holds
    // that many.
    if (since >= 0)
        start = uint64_t(since) < oldest ? oldest : uint64_t(since);
    else
        start = total - dbg_min3(total, kHleRingSize, uint64_t(tail));
    constexpr size_t kSize = 8u << 20;
    // This is 512 bytes below the buffer size of 8388608. The test comes before an entry is added,
    // so that remainder must hold one whole entry and the closing text; a longer entry format
    // needs a larger gap.
    constexpr size_t kStop = 8388096;
    DbgRawText out(kSize);
    if (!out.data) {
        dbg_reply_error(id, "oom");
        return;
    }
    out.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"start\":%llu,\"entries\":[", id,
            static_cast<unsigned long long>(total), static_cast<unsigned long long>(start));
    int truncated = 0;
    bool first = true;
    for (uint64_t seq = start; seq < total; ++seq) {
        // A sequence number for which the ring returns nothing is passed over without an error.
        const HleCallEntry* e = kernel_call_ring_get(seq);
        if (!e) continue;
        // Both filters come after the start was chosen, so tail 50 with a function filter can list
        // fewer than 50 calls. They also come before the size test, so truncated is set only when
        // a matching entry was left out.
        if (fn >= 0 && e->function != uint32_t(fn)) continue;
        if (route >= 0 && e->kind != uint32_t(route)) continue;
        if (out.length > kStop) {
            truncated = 1;
            break;
        }
        out.add("%s{\"seq\":%llu,\"cycle\":%llu,\"cycle_last\":%llu,\"vec\":\"0x%X\",\"fn\":\"0x%02X\","
                "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"ra\":\"0x%08X\","
                "\"v0\":\"0x%08X\",\"repeat\":%u,\"tcb\":\"0x%08X\",\"exc\":%u,\"route\":%u}",
                first ? "" : ",", static_cast<unsigned long long>(e->sequence),
                static_cast<unsigned long long>(e->first_cycle), static_cast<unsigned long long>(e->last_cycle),
                e->key, e->function, e->a0, e->a1, e->a2, e->a3, e->ra, e->result, e->repeat, e->tcb,
                unsigned(e->in_exception), unsigned(e->kind));
        // Cleared only once an entry is printed: filters may skip the first sequence numbers, and
        // a comma chosen by position would then open the array.
        first = false;
    }
    out.add("],\"truncated\":%d}\n", truncated);
    dbg_reply_text(out.data);
}

// ---- bioscall_dump ---------------------------------------------------------

void dbg_cmd_bioscall_dump(int32_t id, const char* line) {
    const int32_t tail = dbg_arg_int(line, "tail", 0);
    const int32_t index = dbg_arg_int(line, "index", -1);
    uint32_t table = 0;
    const bool by_table = table_filter(line, &table);
    // Both views below share this test. A negative index lets every index through, and by_table
    // tells an absent table from table 0.
    const auto passes = [&](uint32_t t, uint32_t i) {
        return (index < 0 || i == uint32_t(index)) && (!by_table || t == table);
    };
    constexpr size_t kSize = 2u << 20;
    DbgRawText out(kSize);
    if (!out.data) {
        dbg_reply_error(id, "oom");
        return;
    }
    bool first = true;
    if (tail <= 0) {
        // Stops 256 bytes before the end of the 2097152-byte buffer, enough for one counter row
        // and the closing text.
        constexpr size_t kStop = 2096896;
        out.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%d,\"counts\":[", id,
                static_cast<unsigned long long>(g_bioscall_total), int(g_bioscall_unique));
        // The whole array is walked, not just the first unique slots, so the used ones need not
        // lie next to each other.
        for (const BiosCallCounter& c : g_bioscall_counts) {
            if (c.count == 0 || !passes(c.table, c.index)) continue;
            if (out.length > kStop) break;
            out.add("%s{\"table\":\"0x%08X\",\"index\":%u,\"count\":%llu}", first ? "" : ",", c.table, c.index,
                    static_cast<unsigned long long>(c.count));
            first = false;
        }
    } else {
        // Call rows are longer than counter rows, so the reserve here is 512 bytes.
        constexpr size_t kStop = 2096640;
        // The smallest of the three, so n never exceeds the total and the subtraction in the loop
        // cannot go below zero. It is taken before the filters, so the reply's tail may be larger
        // than the number of rows.
        const uint64_t n = dbg_min3(g_bioscall_total, kBiosCallRecords, uint64_t(tail));
        out.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"tail\":%d,\"entries\":[", id,
                static_cast<unsigned long long>(g_bioscall_total), int(n));
        for (uint64_t i = 0; i < n; ++i) {
            // Oldest first: with a total of 70000 and n of 10, the first slot is 69990 % 65536 =
            // 4454.
            const BiosCallRecord& r = g_bioscalls[(g_bioscall_total - n + i) % kBiosCallRecords];
            if (!passes(r.table, r.index)) continue;
            if (out.length > kStop) break;
            out.add("%s{\"seq\":%llu,\"table\":\"0x%08X\",\"index\":%u,\"func\":\"0x%08X\",\"a0\":\"0x%08X\","
                    "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"ra\":\"0x%08X\",\"current_func\":\"0x%08X\","
                    "\"in_exc\":%u,\"frame\":%u}",
                    first ? "" : ",", static_cast<unsigned long long>(r.seq), r.table, r.index, r.func, r.a0, r.a1,
                    r.a2, r.a3, r.ra, r.current_func, unsigned(r.in_exc), r.frame);
            first = false;
        }
    }
    out.add("]}\n");
    dbg_reply_text(out.data);
}

// ---- unknown_dispatch_log ----------------------------------------------

void dbg_cmd_unknown_dispatch_log(int32_t id, const char* line) {
    const int32_t tail = dbg_arg_int(line, "tail", 0);
    const uint64_t total = dbg_unknown_dispatch_total();
    constexpr size_t kSize = 2u << 20;
    DbgRawText out(kSize);
    if (!out.data) {
        dbg_reply_error(id, "oom");
        return;
    }
    if (tail <= 0) {
        // The busiest addresses first, each taken out as it is printed; then
        // the table is counted again over the records the ring still holds.
        constexpr size_t kStop = 2097024;
        // The unique count is read here, before the loop starts taking slots out of the table.
        out.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%d,\"summary\":[", id,
                static_cast<unsigned long long>(total), int(dbg_unknown_dispatch_unique()));
        // Each pass scans the whole table for the largest remaining count, up to 200 rows or until
        // the buffer is nearly full.
        for (int shown = 0; shown < 200 && out.length <= kStop; ++shown) {
            uint32_t best = 0;
            uint64_t best_count = 0;
            for (uint32_t slot = 0; slot < kUnknownDispatchUnique; ++slot) {
                uint64_t count = 0;
                // An address of 0 marks an empty slot. The strict comparison gives ties to the
                // lower slot: counts 5, 9, 9 in slots 0 to 2 print in the order 1, 2, 0.
                if (dbg_unknown_dispatch_slot(slot, &count) != 0 && count > best_count) {
                    best = slot;
                    best_count = count;
                }
            }
            // No count is left, so every used slot has been printed.
            if (best_count == 0) break;
            out.add("%s{\"phys\":\"0x%08X\",\"count\":%llu}", shown ? "," : "",
                    dbg_unknown_dispatch_slot(best, nullptr), static_cast<unsigned long long>(best_count));
            // Must follow the printing, which still reads the slot's address. Without it the next
            // pass would pick the same slot again.
            dbg_unknown_dispatch_zero_slot(best);
        }
        // Every way out of the loop leads here, which matters because the loop has emptied slots
        // of the live table. As the new counts cover only held records, running the summary again
        // can show smaller numbers.
        dbg_unknown_dispatch_recount();
    } else {
        // Leaves 256 bytes for one entry and the closing text, against 128 for the shorter summary
        // rows.
        constexpr size_t kStop = 2096896;
        const uint64_t n = dbg_min3(total, kUnknownDispatchRecords, uint64_t(tail));
        out.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%d,\"tail\":%d,\"entries\":[", id,
                static_cast<unsigned long long>(total), int(dbg_unknown_dispatch_unique()), int(n));
        for (uint64_t i = 0; i < n && out.length <= kStop; ++i) {
            // Records come oldest first. Nothing is filtered here, so the comma can simply depend
            // on i.
            const UnknownDispatchRecord r = dbg_unknown_dispatch_at(total - n + i);
            out.add("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"phys\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\","
                    "\"a1\":\"0x%08X\",\"frame\":%u}",
                    i ? "," : "", static_cast<unsigned long long>(r.seq), r.addr, r.phys, r.ra, r.a0, r.a1, r.frame);
        }
    }
    out.add("]}\n");
    dbg_reply_text(out.data);
}

// ---- event control blocks ----------------------------------------------

void dbg_cmd_evcb_snapshot(int32_t id, const char*) {
    // The context supplies the register values further down, so without it no snapshot is made.
    const CpuContext* c = dbg_cpu_context();
    if (!c) {
        dbg_reply_error(id, "no cpu ptr");
        return;
    }
    constexpr uint32_t kEvcbBytes = 28;
    constexpr uint32_t kRamBytes = 0x200000;
    EvcbWalkRecord r{};
    r.seq = r.fn_entry_seq = ~uint64_t(0);  // taken now, not from the walk log
    r.tag = 0;
    r.evcb_base = read_word(0x120);
    r.evcb_total_bytes = read_word(0x124);
    // A partial block at the end is dropped: 448 bytes give 16 entries, 1000 bytes give 35, which
    // the next line cuts to 32. The size comes from guest RAM and may hold anything, so the limit
    // has to stay.
    r.entry_count = r.evcb_total_bytes / kEvcbBytes;
    if (r.entry_count > kEvcbMaxEntries) r.entry_count = kEvcbMaxEntries;
    // By the MIPS register convention, 4 and 5 are the first two arguments and 2 is the return
    // value.
    r.a0 = c->gpr[4];
    r.a1 = c->gpr[5];
    r.v0 = c->gpr[2];
    r.counter_7514 = read_word(0x7514);
    r.flag_755A = mem_read8(0x755A) & 0xFFu;
    r.flag_75C0 = read_word(0x75C0);
    r.frame = uint32_t(host_frame_count);
    // Keeps only the offset within 2 MB of RAM, so the cached and uncached views of one address
    // agree: 0x8000E028 and 0xA000E028 both become 0xE028.
    const uint32_t base = r.evcb_base & 0x1FFFFFu;
    for (uint32_t i = 0; i < r.entry_count; ++i) {
        const uint32_t at = base + i * kEvcbBytes;
        // A block must fit completely, so the last start allowed is 0x1FFFE4. The entry count is
        // not lowered on a break; the zeroed record supplies the remaining rows.
        if (at + kEvcbBytes > kRamBytes) break;  // the rest print as zeros
        // Copies the first five of a block's seven words; the last 8 bytes are not read.
        for (uint32_t w = 0; w < 5; ++w) r.entries[i][w] = read_word(at + 4 * w);
    }
    // The reply goes out in three pieces that form one JSON object, so errors have to be reported
    // before this point and nothing else may be sent in between.
    dbg_reply("{\"id\":%d,\"ok\":true,\"snapshot\":", id);
    evcb_walk_record_json(r);
    dbg_reply_text("}\n");
}

void dbg_cmd_evcb_walk_dump(int32_t id, const char* line) {
    int32_t count = dbg_arg_int(line, "count", 8);
    if (count < 1) count = 1;
    if (count > int32_t(kEvcbWalkCap)) count = int32_t(kEvcbWalkCap);
    // Tested before any output, since the loop below indexes the ring and an error could not
    // follow a reply already begun.
    if (!g_walk.ring) {
        dbg_reply_error(id, "evcb ring not allocated");
        return;
    }
    const uint64_t n = dbg_min3(g_walk.total, kEvcbWalkCap, uint64_t(count));
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entry_count\":%llu,\"exit_count\":%llu,\"shown\":%d,"
              "\"snapshots\":[",
              id, static_cast<unsigned long long>(g_walk.total), static_cast<unsigned long long>(g_walk.entries),
              static_cast<unsigned long long>(g_walk.exits), int(n));
    for (uint64_t i = 0; i < n; ++i) {
        if (i) dbg_reply_text(",");
        // Oldest first: with a total of 5000 and 8 records asked for, the first slot is 4992 %
        // 4096 = 896.
        evcb_walk_record_json(g_walk.ring[(g_walk.total - n + i) % kEvcbWalkCap]);
    }
    dbg_reply_text("]}\n");
}

void dbg_cmd_evcb_walk_stats(int32_t id, const char*) {
    // Needs no ring, so it still answers with counters and capacities when walk_dump can only
    // return an error.
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entry_count\":%llu,\"exit_count\":%llu,\"unwound_count\":%llu,"
              "\"pending_active\":%d,\"ring_cap\":%d,\"max_entries\":%d}\n",
              id, static_cast<unsigned long long>(g_walk.total), static_cast<unsigned long long>(g_walk.entries),
              static_cast<unsigned long long>(g_walk.exits), static_cast<unsigned long long>(g_walk.unwound),
              g_walk.pending_active, int(kEvcbWalkCap), int(kEvcbMaxEntries));
}
