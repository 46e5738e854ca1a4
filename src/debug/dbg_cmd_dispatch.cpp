// Dispatch, card-trace and function-trace commands. The dispatch counters
// are the machine's own; the memory-card store trace, the card-manager
// trace, the known-dispatch table and the function entry/exit rings have no
// recorder in this program, so their commands answer with zero totals,
// empty lists or "not initialized". Only the function-trace filter is ever
// set.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/dispatch.h"
#include "debug/dbg_commands.h"
#include "debug/dbg_core.h"
#include "debug/dbg_rings.h"

namespace {

// Answers queries on dispatch counters, the recent-dispatch tail, a hashed address table and the
// card and function traces. Handlers parse the request line, read the counters and reply with JSON
// under the request's id. The dispatch figures are fetched from the machine and the debug core at
// the time of the request, while the trace state is kept in the variables below. Of that state,
// the function-trace window and its active flag carry settings from one request to the next: the
// filter command sets them, disabling lowers only the flag, and clearing keeps them.
constexpr uint32_t kKnownDispatchSlots = 4096;
constexpr int32_t kTailMax = 4096;
constexpr int32_t kCardRing = 65536;
constexpr uint64_t kFnRingCapacity = 262144;

// Nothing fills the known-dispatch table; it is probed all the same.
uint32_t g_known_dispatch[kKnownDispatchSlots] = {};

// Totals of the card traces: nothing records, clearing keeps them at 0.
uint64_t g_card_trace_total = 0;
// The next sequence number of this trace: the oldest entry in reach is worked out from it, so
// setting it to 0 restarts the numbering.
uint64_t g_card_mgr_total = 0;

// Counters and filter settings in one block. lo, hi and active are settings and survive a clear; a
// new setting has to be added to the save and restore in dbg_cmd_fn_clear, or it is wiped with the
// counters.
struct FnTrace {
    uint64_t entry_total, exit_total;
    int32_t stack_top;
    uint64_t unmatched_returns, stack_overflows, tail_calls;
    uint64_t direct_seen, direct_no_cpu, direct_filtered;
    uint32_t lo, hi;
    int32_t active;
} g_fn = {};

}  // namespace

void dbg_cmd_dispatch_stats(int32_t id, const char*) {
    // Calls the dispatcher sent to the BIOS's compiled code.
    dbg_reply("{\"id\":%d,\"ok\":true,\"static_hits\":%llu,\"miss_total\":%llu,\"miss_unique\":%d}", id,
              static_cast<unsigned long long>(g_dispatch.native_bios_calls),
              static_cast<unsigned long long>(dbg_unknown_dispatch_total()), int(dbg_unknown_dispatch_unique()));
}

// Looks an address up in the open-addressed table. An absent addr is treated as 0, which is
// reported as not found because 0 marks an empty slot. The total in the reply belongs to the
// dispatch tail, not to this table.
void dbg_cmd_dispatch_check(int32_t id, const char* line) {
    char text[32];
    const uint32_t addr = dbg_arg_str(line, "addr", text, sizeof text) ? dbg_parse_any_base(text) : 0;
    bool found = false;
    for (uint32_t i = 0; i < kKnownDispatchSlots; ++i) {
        // Linear probing from the word index of the address, wrapping at 4096: 0x80010004 / 4 is
        // 0x20004001, so the search begins at slot 1. The loop bound ends it even if the table
        // were full.
        const uint32_t slot = g_known_dispatch[(addr / 4 + i) % kKnownDispatchSlots];
        // The test for 0 is needed: when addr is 0, an empty slot compares equal and would count
        // as a hit.
        if (slot == addr && slot != 0) found = true;
        if (slot == addr || slot == 0) break;
    }
    dbg_reply("{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"found\":%s,\"total\":%llu}\n", id, addr,
              found ? "true" : "false", static_cast<unsigned long long>(dbg_dispatch_tail_total_now()));
}

void dbg_cmd_dispatch_tail(int32_t id, const char* line) {
    int32_t want = dbg_arg_int(line, "count", 64);
    if (want > kTailMax) want = kTailMax;
    // Must come before the cast to unsigned below, where a negative count would turn into a huge
    // one.
    if (want < 0) want = 0;
    // Read once, so the reported total and the entry numbers used in the loop agree.
    const uint64_t total = dbg_dispatch_tail_total_now();
    uint64_t held = total < kDispatchTailEntries ? total : kDispatchTailEntries;
    const uint64_t n = uint64_t(want) < held ? uint64_t(want) : held;
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%d,\"addrs\":[", id,
              static_cast<unsigned long long>(total), int(n));
    // The reply is sent in pieces, and only the last one carries the newline, so no other reply
    // may be sent in between. Entries go from old to new: with total 10 and n 3 they are numbers
    // 7, 8 and 9.
    for (uint64_t i = 0; i < n; ++i) {
        if (i) dbg_reply_text(",");
        dbg_reply("\"0x%08X\"", dbg_dispatch_tail_entry(total - n + i));
    }
    dbg_reply_text("]}\n");
}

void dbg_cmd_card_trace_dump(int32_t id, const char* line) {
    int32_t count = dbg_arg_int(line, "count", 200);
    if (count > kCardRing) count = kCardRing;
    char lo[32], hi[32];
    // Only the presence of a bound matters, so the second lookup is skipped once addr_lo is found.
    const bool filtered = dbg_arg_str(line, "addr_lo", lo, sizeof lo) || dbg_arg_str(line, "addr_hi", hi, sizeof hi);
    // No record is ever held: the list is empty whatever the window.
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%d,\"filtered\":%d,\"entries\":[]}\n", id,
              static_cast<unsigned long long>(g_card_trace_total), 0, filtered ? 1 : 0);
}

void dbg_cmd_card_mgr_trace(int32_t id, const char*) {
    const uint64_t total = g_card_mgr_total;
    // A full ring holds the last 65536 entries, so at a total of 70000 the oldest one in reach
    // would be number 4464. The comparison avoids wrapping below zero for smaller totals.
    const uint64_t oldest = total > uint64_t(kCardRing) ? total - uint64_t(kCardRing) : 0;
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"entries\":[]}", id,
              static_cast<unsigned long long>(total), static_cast<unsigned long long>(oldest));
}

void dbg_cmd_card_mgr_clear(int32_t id, const char*) {
    g_card_mgr_total = 0;
    dbg_reply_ok(id);
}

// Changes only the bounds that are given and turns the filter on in any case, so a request without
// bounds switches the previous window back on.
void dbg_cmd_fn_filter(int32_t id, const char* line) {
    int has_lo = 0, has_hi = 0;
    const uint32_t lo = dbg_arg_hex(line, "lo", 32, &has_lo);
    const uint32_t hi = dbg_arg_hex(line, "hi", 32, &has_hi);
    if (has_lo) g_fn.lo = lo;
    if (has_hi) g_fn.hi = hi;
    g_fn.active = 1;
    dbg_reply("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"active\":%d}\n", id, g_fn.lo, g_fn.hi,
              g_fn.active);
}

void dbg_cmd_fn_disable(int32_t id, const char*) {
    // The bounds stay in place for a later re-enable.
    g_fn.active = 0;
    dbg_reply("{\"id\":%d,\"ok\":true,\"active\":0}\n", id);
}

// Zeroes the whole block and puts the window and the active flag back, so counters restart without
// losing the filter.
void dbg_cmd_fn_clear(int32_t id, const char*) {
    const uint32_t lo = g_fn.lo, hi = g_fn.hi;
    const int32_t active = g_fn.active;
    g_fn = {};
    g_fn.lo = lo;
    g_fn.hi = hi;
    g_fn.active = active;
    dbg_reply_ok(id);
}

void dbg_cmd_fn_stats(int32_t id, const char*) {
    dbg_reply("{\"id\":%d,\"ok\":true,\"entry_total\":%llu,\"exit_total\":%llu,\"stack_top\":%d,"
              "\"unmatched_returns\":%llu,\"stack_overflows\":%llu,\"tail_calls\":%llu,\"entry_capacity\":%llu,"
              "\"exit_capacity\":%llu,\"filter_lo\":\"0x%08X\",\"filter_hi\":\"0x%08X\",\"active\":%d,"
              "\"direct_seen\":%llu,\"direct_no_cpu\":%llu,\"direct_filtered\":%llu}\n",
              id, static_cast<unsigned long long>(g_fn.entry_total), static_cast<unsigned long long>(g_fn.exit_total),
              g_fn.stack_top, static_cast<unsigned long long>(g_fn.unmatched_returns),
              static_cast<unsigned long long>(g_fn.stack_overflows), static_cast<unsigned long long>(g_fn.tail_calls),
              static_cast<unsigned long long>(kFnRingCapacity), static_cast<unsigned long long>(kFnRingCapacity),
              g_fn.lo, g_fn.hi, g_fn.active, static_cast<unsigned long long>(g_fn.direct_seen),
              static_cast<unsigned long long>(g_fn.direct_no_cpu), static_cast<unsigned long long>(g_fn.direct_filtered));
}

// The entry and exit rings are never allocated.
void dbg_cmd_fn_ring_dump(int32_t id, const char*) { dbg_reply_error(id, "not initialized"); }
