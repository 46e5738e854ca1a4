// Code-path commands: the function-entry trace the dispatcher's entry hook
// fills, the dirty-code logs, the function- and block-level lockstep
// checks and the interpreter's boundary probe.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/entry_hook.h"
#include "core/interp_probe.h"
#include "debug/dbg_core.h"
#include "debug/dbg_dump.h"
#include "debug/dbg_memtrace.h"
#include "debug/dbg_text.h"
#include "psx_runtime.h"

// Turns debug requests into calls on the interpreter's entry trace, lockstep checker and boundary
// probe, and answers in JSON under the request's id. A handler reads its options from the raw
// request line, applies them if given, then reports the resulting state, so a request without
// options mostly serves as a query. Trace targets, trace entries and probe settings live behind
// the interpreter's functions; nothing is kept here between requests. The dirty-code handlers use
// no such source and build fixed empty results. H8 is a piece of format string: it prints a 32-bit
// value as a quoted hex string, since JSON has no hex numbers.
#define H8 "\"0x%08X\""

namespace {

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }
int32_t clamp(int32_t value, int32_t lo, int32_t hi) { return value < lo ? lo : value > hi ? hi : value; }

// A 64-bit sequence argument in any base; absent gives found 0.
uint64_t seq_arg(const char* line, const char* key, int* found) {
    // Holds 31 characters and the terminator, enough for any 64-bit value in decimal or hex.
    char text[32];
    const char* v = dbg_arg_str(line, key, text, sizeof text);
    *found = v != nullptr;
    if (!v) return 0;
    // strtoull accepts a minus sign and wraps the value, so "-5" would become
    // 18446744073709551611. Negative input is turned into 0 instead, while found still says that
    // the key was present.
    const bool negative = v[0] == '-';
    const unsigned long long n = std::strtoull(negative ? v + 1 : v, nullptr, 0);
    return negative ? 0 : uint64_t(n);
}

}  // namespace

void dbg_cmd_fntrace_arm(int32_t id, const char* line) {
    int found = 0;
    const uint32_t target = dbg_arg_hex(line, "target", 32, &found);
    if (!found) {
        dbg_reply_error(id, "missing target");
        return;
    }
    // Target 0 is the request to drop the armed targets, so address 0 itself cannot be armed here.
    if (target == 0) {
        interp_fntrace_clear();
        dbg_reply_ok(id);
        return;
    }
    interp_fntrace_arm(target);
    uint32_t armed[40];
    // The count is read back after arming, so the reply shows the list as it now stands and not
    // just the requested target.
    const uint32_t n = interp_fntrace_armed(armed, 40);
    dbg_reply("{\"id\":%d,\"ok\":true,\"target\":" H8 ",\"armed\":%u}", id, target, n);
}

void dbg_cmd_fntrace_arm_clear(int32_t id, const char*) {
    interp_fntrace_clear();
    dbg_reply_ok(id);
}

void dbg_cmd_fntrace_armed(int32_t id, const char*) {
    DbgText t(2048);
    if (!t.ok()) {
        dbg_reply_error(id, "oom");
        return;
    }
    uint32_t armed[40];
    // The return value is used as the number of filled slots, so the loop below relies on it not
    // exceeding the 40 passed in.
    const uint32_t n = interp_fntrace_armed(armed, 40);
    t.add("{\"id\":%d,\"ok\":true,\"count\":%u,\"targets\":[", id, n);
    for (uint32_t i = 0; i < n; ++i) t.add("%s" H8, i ? "," : "", armed[i]);
    t.close("]}");
    dbg_reply_text(t.text());
}

void dbg_cmd_fntrace_clear(int32_t id, const char*) {
    interp_fntrace_reset();
    dbg_reply_ok(id);
}

// Dumps trace entries whose pc lies in [target_lo, target_hi). With seq_lo or seq_hi given it
// walks that sequence window from old to new; with neither it starts at the newest entry and goes
// back. In both modes count limits the entries written, not the entries looked at.
void dbg_cmd_fntrace_dump(int32_t id, const char* line) {
    int has_lo = 0, has_hi = 0, found = 0;
    const uint32_t target_lo = dbg_arg_hex(line, "target_lo", 32, &found);
    uint32_t target_hi = dbg_arg_hex(line, "target_hi", 32, &found);
    // found was last set by the target_hi lookup, so this default depends on that key alone. The
    // upper bound is exclusive, so a pc of 0xFFFFFFFF is not matched by the default.
    if (!found) target_hi = 0xFFFFFFFFu;
    uint64_t seq_lo = seq_arg(line, "seq_lo", &has_lo);
    uint64_t seq_hi = seq_arg(line, "seq_hi", &has_hi);
    const int32_t count = clamp(dbg_arg_int(line, "count", 256), 1, int32_t(kFnTraceEntries));
    const uint64_t total = interp_fntrace_count();
    const uint64_t available = total < kFnTraceEntries ? total : kFnTraceEntries;
    const bool seq_mode = has_lo || has_hi;
    if (seq_mode) {
        // A seq_hi that is absent, zero or past the end means up to the newest entry. The order of
        // the three clamps matters: seq_lo is first raised to the oldest entry still held, then
        // cut to seq_hi, so a window that is too old or reversed becomes empty. If total were 5000
        // with 4096 available, seq_lo 100 would become 904.
        if (seq_hi == 0 || seq_hi > total) seq_hi = total;
        if (seq_lo < total - available) seq_lo = total - available;
        if (seq_lo > seq_hi) seq_lo = seq_hi;
    } else {
        seq_lo = seq_hi = 0;
    }
    // A 4 MiB text: the walk stops when the next entry would pass it.
    DbgText t(4194048, 256);
    if (!t.ok()) {
        dbg_reply_error(id, "oom");
        return;
    }
    uint32_t armed[40];
    const uint32_t n_armed = interp_fntrace_armed(armed, 40);
    t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,\"target_lo\":" H8
          ",\"target_hi\":" H8 ",\"armed\":%u,\"entries\":[",
          id, ull(total), ull(available), ull(seq_lo), ull(seq_hi), target_lo, target_hi, n_armed);
    int emitted = 0;
    // Returns whether the walk should go on. Entries that are gone or outside the pc range are
    // passed over without using up count; a refused add or the entry that reaches count ends the
    // walk.
    auto emit = [&](uint64_t s) {
        const FnTraceEntry* e = interp_fntrace_get(s);
        if (!e || e->pc < target_lo || e->pc >= target_hi) return true;
        if (!t.add("%s{\"seq\":%llu,\"target\":" H8 ",\"ra\":" H8 ",\"a0\":" H8 ",\"a1\":" H8 ",\"a2\":" H8
                   ",\"a3\":" H8 ",\"s3\":" H8 ",\"sp\":" H8 ",\"frame\":%u}",
                   emitted ? "," : "", ull(s), e->pc, e->ra, e->a0, e->a1, e->a2, e->a3, e->s3, e->sp, e->frame))
            return false;
        ++emitted;
        return emitted < count;
    };
    if (seq_mode) {
        for (uint64_t s = seq_lo; s < seq_hi && emit(s);) ++s;
    } else {
        // Sequence numbers run from 0 to total - 1, so total - 1 - k begins at the newest entry.
        // The bound on k keeps the subtraction from going below zero, also when total is 0.
        for (uint64_t k = 0; k < available && emit(total - 1 - k);) ++k;
    }
    t.close("],\"emitted\":%d}", emitted);
    dbg_reply("%s\n", t.text());
}

// ---- dirty-code logs: no component records into them ------------------------------

namespace {
// Shared answer of the three log commands. The range keys are passed in because the instruction
// log names them pc_lo and pc_hi; insn also selects the reply shape that carries changed_only,
// reduced to 0 or 1.
void dirty_log(int32_t id, const char* line, const char* lo_key, const char* hi_key, bool insn) {
    int found = 0;
    const uint32_t lo = dbg_arg_hex(line, lo_key, 32, &found);
    uint32_t hi = dbg_arg_hex(line, hi_key, 32, &found);
    // found reflects the second lookup, so only a missing upper bound opens the range to the top.
    if (!found) hi = 0xFFFFFFFFu;
    if (insn) {
        const int32_t changed = dbg_arg_int(line, "changed_only", 0) != 0 ? 1 : 0;
        dbg_reply("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"pc_lo\":" H8 ",\"pc_hi\":" H8
                  ",\"changed_only\":%d,\"entries\":[],\"emitted\":0}\n",
                  id, lo, hi, changed);
        return;
    }
    dbg_reply("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"target_lo\":" H8 ",\"target_hi\":" H8
              ",\"entries\":[],\"emitted\":0}\n",
              id, lo, hi);
}

// Writes an empty JSON array to the given path, or to the fallback when the path is absent or
// empty, and names the file used in the reply. The reason in why is not sent: a failed write is
// reported as "open failed" whatever the cause.
void dirty_dump_file(int32_t id, const char* line, const char* fallback) {
    char name[512];
    const char* given = dbg_arg_str(line, "path", name, sizeof name);
    if (!given || !*given) given = fallback;
    static const char kEmpty[] = "[]\n";
    std::string why;
    // sizeof counts the terminator, so one is taken off and three bytes are written: two brackets
    // and a newline.
    if (!dbg_dump_write(given, kEmpty, sizeof kEmpty - 1, nullptr, &why)) {
        dbg_reply("{\"id\":%d,\"ok\":false,\"error\":\"open failed\"}\n", id);
        return;
    }
    char escaped[600];
    size_t at = 0;
    escaped[0] = '\0';
    // The name comes from the request and may hold quotes or backslashes, which would break the
    // reply's JSON if left unescaped.
    dbg_json_escape(escaped, sizeof escaped, &at, given);
    dbg_reply("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":0}\n", id, escaped);
}
}  // namespace

void dbg_cmd_dirty_block_log(int32_t id, const char* line) { dirty_log(id, line, "target_lo", "target_hi", false); }
void dbg_cmd_dirty_flow_log(int32_t id, const char* line) { dirty_log(id, line, "target_lo", "target_hi", false); }
void dbg_cmd_dirty_insn_log(int32_t id, const char* line) { dirty_log(id, line, "pc_lo", "pc_hi", true); }
void dbg_cmd_dirty_block_dump_file(int32_t id, const char* line) {
    dirty_dump_file(id, line, "dirty_block_log.json");
}
void dbg_cmd_dirty_insn_dump_file(int32_t id, const char* line) { dirty_dump_file(id, line, "dirty_insn_log.json"); }

// ---- lockstep and the boundary probe ------------------------------------------------

void dbg_cmd_lockstep(int32_t id, const char* line) {
    const int32_t lo = dbg_arg_int(line, "lo", -1);
    const int32_t hi = dbg_arg_int(line, "hi", -1);
    // Both bounds must be present and non-negative to arm; -1 stands for absent, which keeps 0
    // usable as a bound. Otherwise the request only reads the current state.
    if (lo >= 0 && hi >= 0) interp_lockstep_arm(uint32_t(lo), uint32_t(hi));
    char buffer[4096];
    const size_t n = interp_lockstep_json(buffer, sizeof buffer);
    // An empty result or one that did not fit is replaced by an empty object, because cut-off JSON
    // would make the whole reply unreadable.
    if (n == 0 || n >= sizeof buffer) std::snprintf(buffer, sizeof buffer, "{}");
    dbg_reply("{\"id\":%d,\"ok\":true,\"lockstep\":%s}", id, buffer);
}

void dbg_cmd_lockstep_func(int32_t id, const char* line) {
    const int32_t lo = dbg_arg_int(line, "lo", -1);
    const int32_t hi = dbg_arg_int(line, "hi", -1);
    if (lo >= 0 && hi >= 0) interp_lockstep_set_window(uint32_t(lo), uint32_t(hi));
    // From here on the buffer is owned by this handler and must be freed after the reply, which
    // still reads from it.
    char* buffer = static_cast<char*>(std::malloc(8192));
    if (!buffer) {
        dbg_reply_error(id, "oom");
        return;
    }
    const size_t n = interp_lockstep_func_json(buffer, 8192);
    if (n == 0 || n >= 8192) std::snprintf(buffer, 8192, "{}");
    dbg_reply("{\"id\":%d,\"ok\":true,\"lockstep_func\":%s}", id, buffer);
    std::free(buffer);
}

void dbg_cmd_xprobe(int32_t id, const char*) {
    char* buffer = static_cast<char*>(std::malloc(56000));
    if (!buffer) {
        dbg_reply_error(id, "oom");
        return;
    }
    const size_t n = interp_xprobe_json(buffer, 56000);
    if (n == 0 || n >= 56000) std::snprintf(buffer, 56000, "{}");
    dbg_reply("{\"id\":%d,\"ok\":true,\"xprobe\":%s}", id, buffer);
    std::free(buffer);
}

void dbg_cmd_xprobe_arm(int32_t id, const char* line) {
    const int32_t frame_trip = dbg_arg_int(line, "frame_trip", 0);
    const int32_t stk_kb = dbg_arg_int(line, "stk_kb", 0);
    const int32_t warmup = dbg_arg_int(line, "warmup", 0);
    // Options left out are passed on as 0, and the reply repeats the values handed over.
    interp_xprobe_arm(frame_trip, stk_kb, warmup);
    dbg_reply("{\"id\":%d,\"ok\":true,\"frame_trip\":%d,\"stk_kb\":%d,\"warmup\":%d}", id, frame_trip, stk_kb,
              warmup);
}

// Replaces the watch list if targets is given, then lists what is watched, so the same command
// sets and queries.
void dbg_cmd_xprobe_watch(int32_t id, const char* line) {
    char targets[512];
    if (dbg_arg_str(line, "targets", targets, sizeof targets)) interp_xprobe_watch_set(targets);
    char list[768];
    size_t used = 0;
    list[0] = '\0';
    uint32_t count = 0, address = 0;
    // An item takes 12 characters, or 13 with its comma, so stopping at 744 leaves room in the 768
    // bytes for one more and the terminator. After 57 items 740 characters are used, a 58th brings
    // it to 753 and the loop ends; count is therefore the number listed, at most 58.
    for (uint32_t i = 0; used < 744 && interp_xprobe_watch_get(i, &address); ++i) {
        const int n = std::snprintf(list + used, sizeof list - used, "%s" H8, i ? "," : "", address);
        if (n < 0 || size_t(n) >= sizeof list - used) break;
        used += size_t(n);
        ++count;
    }
    dbg_reply("{\"id\":%d,\"ok\":true,\"count\":%u,\"watching\":[%s]%s}", id, count, list,
              count ? ""
                    : ",\"note\":\"no targets watched - the xprobe watched dump will be empty regardless of what the "
                      "game calls; pass targets=0x... to watch\"");
}
