/*
 * Gathers run diagnostics where interpreted and compiled guest code meet, and writes them into
 * caller-supplied buffers as JSON. Histories and rings are fixed-size, filled as events arrive,
 * and dumped oldest first. The lockstep check builds on the memory-op trace: a compiled segment
 * runs with its bus accesses recorded, then the interpreter repeats it on a copy of the context,
 * fed from that record, and the first difference is kept. Recording and replay share one op buffer
 * and the bus hooks, so just one of them can be active at a time, and each begin needs its end.
 */
#include "core/interp_probe.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/clock.h"
#include "core/fallback.h"
#include "core/interp.h"
#include "core/interp_links.h"
#include "core/irq.h"
#include "host/crash_text.h"
#include "host/services/crash.h"
#include "host/services/diag.h"
#include "platform/env.h"

namespace {

// Narrowed to 32 bits to match the stored frame fields, where 0xFFFFFFFF stands for no frame yet.
uint32_t frame_now() { return static_cast<uint32_t>(host_frame_count); }

// A JSON view into a caller's buffer: never writes past size, always leaves
// the text terminated (when size > 0), and reports the length written.
struct JsonOut {
    char* buf;
    size_t size;
    size_t len = 0;

    JsonOut(char* b, size_t s) : buf(b), size(s) {
        if (size) buf[0] = 0;
    }
    size_t room() const { return size > len ? size - len : 0; }
    // Text that does not fit is cut, and len then stops on the terminator. With size 16 and len 10
    // there are 6 bytes of room; a 9-character text adds 5, so len becomes 15 and buf[15] is the
    // zero.
    __attribute__((format(printf, 2, 3))) void put(const char* fmt, ...) {
        if (room() <= 1) return;
        va_list ap;
        va_start(ap, fmt);
        const int n = std::vsnprintf(buf + len, room(), fmt, ap);
        va_end(ap);
        // A formatting error leaves len unchanged, so the next put overwrites whatever was
        // produced.
        if (n < 0) return;
        len += static_cast<size_t>(n) < room() ? static_cast<size_t>(n) : room() - 1;
    }
};

// ---- Hot-address histories ----

HotPcHistory g_hot_pc[3] = {
    {"reentry_interp_8001A954", {}, 0, 0, 0xFFFFFFFFu, 0},
    {"dispatch_8001A954", {}, 0, 0, 0xFFFFFFFFu, 0},
    {"dispatch_80046264", {}, 0, 0, 0xFFFFFFFFu, 0},
};

// ---- Boundary probe ----

constexpr uint32_t kA954 = 0x8001A954u;

struct XprobeState {
    // Physical addresses, with the segment bits already masked off by the list parser.
    uint32_t watch[kXprobeWatchMax];
    uint32_t watch_count;
    bool watch_read;  // the list was set or read from the environment
    bool env_read;
    // A trip value of zero or less switches that trip off; warmup is the first frame number at
    // which a trip may happen.
    int frame_trip, stk_kb_trip, warmup;
    int tripped;
    // The current frame's counters.
    uint32_t frame = 0xFFFFFFFFu;
    uint32_t crossings, hits;
    int32_t max_depth;
    uint32_t max_stack_kb;
    uint64_t frame_start;
    uint32_t first_depth_frame = 0xFFFFFFFFu;
    uint64_t first_depth_cycle = 0xFFFFFFFFu;
    XprobeEntry ring[kXprobeRingEntries];
    // Counts entries ever written and is not wrapped; the slot is this value modulo the ring size,
    // which also lets the dump work out the oldest entry still present.
    uint64_t ring_count;
    XprobeFrameSummary summary[kXprobeSummaryEntries];
    uint64_t summary_count;
};

XprobeState g_xp;

// Indexed by op code, so the order of the names is part of the record format; a code past the end
// prints as a question mark.
const char* xp_op_name(uint32_t op) {
    static const char* const names[] = {"JAL", "JALR", "JR", "J", "DD", "BR", "RES"};
    return op < 7 ? names[op] : "?";
}

// The flag is derived from both trip values and the watch list, so it has to be recomputed after
// any of them changes.
void xp_update_active() {
    g_xprobe_active = g_xp.frame_trip > 0 || g_xp.stk_kb_trip > 0 || g_xp.watch_count > 0;
}

void xp_read_watch_env() {
    if (g_xp.watch_read) return;
    // Set before the lookup, so an absent variable is also looked up just once; xp_watched comes
    // through here on every crossing it tests.
    g_xp.watch_read = true;
    if (const char* v = env_raw("PSX_XPROBE_WATCH")) g_xp.watch_count = interp_xprobe_parse_list(v, g_xp.watch, kXprobeWatchMax);
}

bool xp_watched(uint32_t target) {
    xp_read_watch_env();
    // Compares physical addresses, so 0x8001A954 and its uncached alias 0xA001A954 both match a
    // watch entry of 0x0001A954.
    const uint32_t p = target & 0x1FFFFFFFu;
    for (uint32_t i = 0; i < g_xp.watch_count; ++i)
        if (g_xp.watch[i] == p) return true;
    return false;
}

void xp_close_frame() {
    // Before the first crossing there is no frame to close, and a summary row of zeros would be
    // misleading.
    if (g_xp.frame == 0xFFFFFFFFu) return;
    g_xp.summary[g_xp.summary_count % kXprobeSummaryEntries] = {
        g_xp.frame, g_xp.crossings, g_xp.hits, g_xp.max_depth, g_xp.max_stack_kb, cpu_cycles_now() - g_xp.frame_start};
    ++g_xp.summary_count;
}

// Only the per-frame counters restart; the rings, the trip latch and the first-depth marks run
// across frames.
void xp_start_frame(uint32_t frame) {
    g_xp.frame = frame;
    g_xp.crossings = g_xp.hits = 0;
    g_xp.max_depth = 0;
    g_xp.max_stack_kb = 0;
    g_xp.frame_start = cpu_cycles_now();
}

void xp_read_env_int(const char* name, int& value) {
    if (const char* v = env_raw(name)) {
        // An unset or empty variable keeps the current value. Parsing is decimal and stops at the
        // first other character, so 0x10 reads as 0, which disables a trip.
        if (*v) value = static_cast<int>(std::strtol(v, nullptr, 10));
    }
}

// The run report embeds the histories and the probe record and may be
// written from a signal handler: these writers format by hand into the
// caller's buffer (no stdio, no allocation).
size_t room(const CrashText& o) { return o.cap > o.pos ? o.cap - o.pos : 0; }

void xp_entry_json(CrashText& o, const char* sep, const XprobeEntry& e, bool detail) {
    o.str(sep);
    o.str("{\"f\":");
    o.dec(e.frame);
    o.str(",\"cyc\":");
    o.dec(e.cycle);
    o.str(",\"op\":\"");
    o.str(xp_op_name(e.op));
    o.str("\",\"site\":");
    o.dec(e.site);
    o.str(",\"src\":");
    o.qhex32(e.source);
    o.str(",\"tgt\":");
    o.qhex32(e.target);
    o.str(",\"ds\":");
    o.qhex32(e.ds);
    o.str(",\"sp\":");
    o.qhex32(e.sp);
    o.str(",\"ra\":");
    o.qhex32(e.ra);
    o.str(",\"d\":");
    o.dec(e.depth);
    o.str(",\"stk\":");
    o.dec(e.stack_kb);
    // The interrupt status and mask are written only for the detail list, which keeps the longer
    // watched list compact.
    if (detail) {
        o.str(",\"ist\":\"");
        o.hex(e.i_stat, 1);
        o.str("\",\"imk\":\"");
        o.hex(e.i_mask, 1);
        o.str("\"");
    }
    o.str("}");
}

// ---- Call/return watch ----

struct CallRetState {
    CallRetEntry ring[kCallRetEntries];
    uint64_t sequence;
};
CallRetState g_cr;

// ---- Lockstep ----

struct LockstepState {
    // First frame of the window; the last one is g_lockstep_window_end, and both ends are
    // included.
    uint32_t start;
    uint32_t value;
    int armed;
    uint32_t entry, start_pc, start_frame;
    // irq_seen marks a segment during which an interrupt was noted, which rules out a replay.
    int irq_seen, recorded;
    // The compiled segment's entry registers (32, next pc, HI, LO).
    uint32_t entry_gpr[32], entry_hi, entry_lo;
    LockstepCounters counters;
    LockstepFuncReport report;
    // Block level: stored and reported, no check uses them.
    uint32_t block, block_window, block_value;
};
LockstepState g_ls;

// Indexed by the kind numbers that interp_lockstep_func_replay assigns, from 1 for a register
// mismatch to 11 for a step that could not be interpreted. Both must change together.
const char* func_kind_name(uint32_t k) {
    static const char* const names[] = {"none",      "gpr",       "hi",         "lo",
                                        "pc",        "write-val", "read-addr",  "write-addr",
                                        "trace-exhausted", "trace-leftover", "path-cap", "unsupported"};
    return k < 12 ? names[k] : "none";
}

void ops_json(JsonOut& o, const MemtraceOp* ops, uint32_t n) {
    // One op takes at most 23 characters, for example a comma and "W4:80012340=0000ABCD" in
    // quotes. Stopping at 48 bytes of room therefore leaves space for the caller's closing
    // brackets.
    for (uint32_t i = 0; i < n && o.room() > 48; ++i)
        o.put("%s\"%c%d:%08X=%08X\"", i ? "," : "", ops[i].kind ? 'W' : 'R', ops[i].size, ops[i].address,
              ops[i].value);
}

// ---- Memory-op trace ----

struct MemtraceState {
    int mode;  // 0 off, 1 record, 2 replay
    // count is the number of recorded ops and pos the next one a replay expects; a replay that
    // matches ends with pos equal to count.
    uint32_t count, pos;
    int overflow, diverged, exhausted, irq_seen;
    uint32_t div_kind, div_pc, div_addr, div_actual, div_expected;
    int host_depth;
    int saved_mode;  // the bus's mode while the runtime's own accesses bypass it
    const uint8_t* saved_load_ram;
    MemtraceOp ops[kMemtraceOps];
};
MemtraceState g_mt;

void mt_diverge(uint32_t kind, uint32_t addr, uint32_t actual, uint32_t expected) {
    // Only the first divergence is kept, since whatever the replay does after it follows from
    // wrong data.
    if (g_mt.diverged) return;
    g_mt.diverged = 1;
    g_mt.div_kind = kind;
    g_mt.div_pc = last_store_pc;
    g_mt.div_addr = addr;
    g_mt.div_actual = actual;
    g_mt.div_expected = expected;
}

// Arms the bus hooks; generated code's inline RAM loads are switched off so
// that every load reaches them.
void mt_arm_bus(int mode) {
    g_mem_trace.on_read = interp_memtrace_on_read;
    g_mem_trace.on_write = interp_memtrace_on_write;
    g_mem_trace.mode = mode;
    // The old pointer is kept for mt_disarm_bus. Arming twice in a row would save the null written
    // below and lose the real pointer, which is why both begin functions first require an idle
    // trace mode.
    g_mt.saved_load_ram = psx_timed_load_ram;
    psx_timed_load_ram = nullptr;
}

void mt_disarm_bus() {
    // With no trace armed the saved pointer may be stale or still null, so it is put back only
    // when the bus mode shows that hooks are in place.
    if (g_mem_trace.mode != 0) psx_timed_load_ram = g_mt.saved_load_ram;
    g_mem_trace.mode = 0;
    g_mem_trace.replay_run = 0;
    // Forgets a host-access bracket that is still open: its end then finds depth 0 and does
    // nothing, instead of bringing back the mode of a finished trace.
    g_mt.host_depth = 0;
    g_mt.saved_mode = 0;
}

}  // namespace

bool g_xprobe_active = false;
uint32_t g_callret_lo = 0, g_callret_hi = 0;
uint32_t g_lockstep_window_end = 0;

// ---- Hot-address histories ----

HotPcHistory* interp_hot_pc_history(int which) { return which >= 0 && which < 3 ? &g_hot_pc[which] : nullptr; }

// Counts hits in the current frame; the count enters the ring and the maximum only when a hit
// arrives in a different frame. Frames without hits leave no row, and the newest count is found
// only in cur_count.
void interp_hot_pc_count(HotPcHistory* h) {
    const uint32_t frame = frame_now();
    if (frame == h->cur_frame) {
        ++h->cur_count;
        return;
    }
    if (h->cur_frame != 0xFFFFFFFFu) {
        // The mask ties the ring to 32 slots, and the cycle stored is that of the first hit after
        // the frame ended, not of its last hit.
        h->ring[h->sequence & 31] = {h->cur_frame, h->cur_count, cpu_cycles_now()};
        ++h->sequence;
        if (h->cur_count > h->max_per_frame) h->max_per_frame = h->cur_count;
    }
    h->cur_frame = frame;
    h->cur_count = 1;
}

size_t interp_hot_pc_history_json(const HotPcHistory* h, char* buffer, size_t size) {
    if (size) buffer[0] = 0;
    CrashText o{buffer, size, 0};
    o.str("  \"");
    o.str(h->name);
    o.str("\": {\"max_per_frame\":");
    o.dec(h->max_per_frame);
    o.str(",\"cur_frame\":");
    o.dec(h->cur_frame);
    o.str(",\"cur_count\":");
    o.dec(h->cur_count);
    o.str(",\"history\":[");
    const uint64_t n = h->sequence < 32 ? h->sequence : 32;
    // An element with ten-digit frame and count and a 20-digit cycle is 59 characters long, so 96
    // bytes of room still hold it and the closing text.
    for (uint64_t k = 0; k < n && room(o) > 96; ++k) {
        // Starts at the oldest row kept: with sequence 40 and n 32, k 0 reads slot 8 and k 31
        // reads slot 7, the newest.
        const HotPcFrame& e = h->ring[(h->sequence - n + k) & 31];
        o.str(k ? ",{\"f\":" : "{\"f\":");
        o.dec(e.frame);
        o.str(",\"n\":");
        o.dec(e.count);
        o.str(",\"cyc\":");
        o.dec(e.cycle);
        o.str("}");
    }
    // A history whose end does not fit is left out whole.
    if (!o.str("]},\n")) {
        if (size) buffer[0] = 0;
        return 0;
    }
    return o.pos;
}

void interp_hot_pc_reset() {
    for (HotPcHistory& h : g_hot_pc) {
        const char* name = h.name;
        h = HotPcHistory{};
        h.name = name;
        // Without this mark a reset history would look as if it were in frame 0, and the next hit
        // in another frame would store an empty row for it.
        h.cur_frame = 0xFFFFFFFFu;
    }
}

size_t interp_hot_pc_json(char* buffer, size_t size) {
    size_t len = 0;
    if (size) buffer[0] = 0;
    for (const HotPcHistory& h : g_hot_pc) {
        if (size - len <= 1) break;
        // A history that does not fit adds 0 and leaves the text terminated at the same place, so
        // a shorter one after it can still be written.
        len += interp_hot_pc_history_json(&h, buffer + len, size - len);
    }
    return len;
}

// ---- Boundary probe ----

void interp_xprobe_init() {
    // The environment is read once. Later calls return here, so values set by interp_xprobe_arm
    // after that are not overwritten on each record.
    if (g_xp.env_read) return;
    g_xp.env_read = true;
    xp_read_env_int("PSX_XPROBE_FRAME_TRIP", g_xp.frame_trip);
    xp_read_env_int("PSX_XPROBE_STK_KB", g_xp.stk_kb_trip);
    xp_read_env_int("PSX_XPROBE_WARMUP", g_xp.warmup);
    xp_read_watch_env();
    xp_update_active();
}

void interp_xprobe_arm(int frame_trip, int stk_kb_trip, int warmup) {
    g_xp.frame_trip = frame_trip;
    g_xp.stk_kb_trip = stk_kb_trip;
    g_xp.warmup = warmup;
    // Clearing the latch lets the probe trip again. The counters of the running frame are kept, so
    // crossings already made count against the new limit.
    g_xp.tripped = 0;
    xp_update_active();
}

// Parses numbers separated by commas, semicolons, blanks or tabs and returns how many were stored,
// at most max; null text gives 0. Base 0 means hex needs its prefix: "0x8001A954, 32" stores
// 0x0001A954 and 32, while "8001A954" stores decimal 8001 and then stops at the letter.
uint32_t interp_xprobe_parse_list(const char* text, uint32_t* out, uint32_t max) {
    uint32_t n = 0;
    const char* s = text;
    while (s && n < max) {
        while (*s == ',' || *s == '\t' || *s == ' ' || *s == ';') ++s;
        // Testing for a digit first keeps strtoul from accepting a sign, and ends the list at the
        // terminator or at the first foreign character.
        if (*s < '0' || *s > '9') break;
        char* end = nullptr;
        const unsigned long v = std::strtoul(s, &end, 0);
        if (end == s) break;
        out[n++] = static_cast<uint32_t>(v) & 0x1FFFFFFFu;
        s = end;
    }
    return n;
}

void interp_xprobe_watch_set(const char* text) {
    // An explicit list takes precedence: marking it as read stops a later environment lookup from
    // replacing it. Null or empty text clears the list.
    g_xp.watch_read = true;
    g_xp.watch_count = interp_xprobe_parse_list(text, g_xp.watch, kXprobeWatchMax);
    xp_update_active();
}

uint32_t interp_xprobe_watch_count() {
    xp_read_watch_env();
    return g_xp.watch_count;
}

int interp_xprobe_watch_get(uint32_t index, uint32_t* out) {
    xp_read_watch_env();
    if (index >= g_xp.watch_count) return 0;
    if (out) *out = g_xp.watch[index];
    return 1;
}

int interp_xprobe_tripped() { return g_xp.tripped; }

// Counts every crossing but stores a ring entry only for a watched target or when forced. The trip
// test comes last, so the crossing that causes a trip is already in the counters and, if selected,
// in the ring.
void interp_xprobe_record(uint32_t source, uint32_t op, uint32_t site, uint32_t target, uint32_t ds, uint32_t sp,
                          uint32_t ra, int forced) {
    const uint32_t frame = frame_now();
    // The previous frame must be closed before anything is counted, or this crossing would be
    // added to the wrong summary row.
    if (frame != g_xp.frame) {
        xp_close_frame();
        xp_start_frame(frame);
    }
    const uint32_t depth = g_interp.mixed_depth;
    ++g_xp.crossings;
    if (target == kA954) ++g_xp.hits;
    if (static_cast<int32_t>(depth) > g_xp.max_depth) g_xp.max_depth = static_cast<int32_t>(depth);
    // Taken once, at the first crossing with a nonzero depth, and kept until a reset.
    if (depth > 0 && g_xp.first_depth_frame == 0xFFFFFFFFu) {
        g_xp.first_depth_frame = frame;
        g_xp.first_depth_cycle = cpu_cycles_now();
    }
    // The shift by 10 divides by 1024 and rounds down, so 5000 becomes 4.
    const uint32_t stack_kb = static_cast<uint32_t>(interp_host_stack_used() >> 10);
    if (stack_kb > g_xp.max_stack_kb) g_xp.max_stack_kb = stack_kb;
    if (forced || xp_watched(target)) {
        XprobeEntry& e = g_xp.ring[g_xp.ring_count % kXprobeRingEntries];
        // The ring stores depth in 16 bits and clamps it rather than letting it wrap: 70000 is
        // kept as 65535, not 4464. The summary keeps the unclamped maximum.
        e = {frame,
             cpu_cycles_now(),
             source,
             target,
             ds,
             sp,
             ra,
             stack_kb,
             irq_get_stat(),
             irq_get_mask(),
             static_cast<uint16_t>(depth > 0xFFFF ? 0xFFFF : depth),
             static_cast<uint8_t>(op),
             static_cast<uint8_t>(site)};
        ++g_xp.ring_count;
    }
    interp_xprobe_init();
    // A trip happens once until it is re-armed or reset, and not before the warmup frame. The
    // limits are exceeded, not reached: with frame_trip 100, crossing 101 of a frame trips.
    if (g_xp.tripped || static_cast<int64_t>(frame) < g_xp.warmup) return;
    if ((g_xp.frame_trip > 0 && g_xp.crossings > static_cast<uint32_t>(g_xp.frame_trip)) ||
        (g_xp.stk_kb_trip > 0 && stack_kb > static_cast<uint32_t>(g_xp.stk_kb_trip))) {
        g_xp.tripped = 1;
        crash_fatal_halt(
            "xprobe: interp<->compiled boundary onset trip (per-frame crossings/host-stack over armed threshold "
            "\xE2\x80\x94 see xprobe rings)");
    }
}

void interp_xprobe_note(const uint32_t* regs, uint32_t target, uint32_t source, uint32_t site) {
    // Filtering here allows the record to be forced below, so the watch list is not searched a
    // second time.
    if (!xp_watched(target)) return;
    // Adding 20 keeps these sites apart from lower site numbers in the shared ring. The ds column
    // carries register 4 for site 0 and register 2 for the others.
    interp_xprobe_record(source, kXpRes, site + 20, target, site == 0 ? regs[4] : regs[2], regs[29], regs[31], 1);
}

size_t interp_xprobe_json(char* buffer, size_t size) {
    // The current frame goes into the summary ring first; its counters run
    // on (a read mid-frame must not delay a trip).
    xp_close_frame();
    if (size) buffer[0] = 0;
    CrashText o{buffer, size, 0};
    o.str("{\n    \"tripped\": ");
    o.sdec(g_xp.tripped);
    o.str(", \"trip_frame\": ");
    o.dec(g_xp.frame);
    o.str(", \"mixed_depth_now\": ");
    o.sdec(static_cast<int>(g_interp.mixed_depth));
    o.str(",\n    \"first_depth_frame\": ");
    o.dec(g_xp.first_depth_frame);
    o.str(", \"first_depth_cycle\": ");
    o.dec(g_xp.first_depth_cycle);
    o.str(",\n    \"frame_trip\": ");
    o.sdec(g_xp.frame_trip);
    o.str(", \"stk_kb_trip\": ");
    o.sdec(g_xp.stk_kb_trip);
    o.str(", \"warmup\": ");
    o.sdec(g_xp.warmup);
    o.str(",\n");
    const uint64_t total = g_xp.ring_count;
    const uint64_t n = total < kXprobeRingEntries ? total : kXprobeRingEntries;
    // With more entries written than the ring holds, the oldest survivor is total minus the ring
    // size; the loops below walk absolute numbers and wrap only when indexing.
    const uint64_t oldest = total - n;
    o.str("    \"watched\": [");
    const char* sep = "";
    for (uint64_t s = oldest; s < total && room(o) > 240; ++s) {
        const XprobeEntry& e = g_xp.ring[s % kXprobeRingEntries];
        // The list as it is now decides, not the one in force when the entry was made. Forced
        // entries for unwatched targets are left to the detail list.
        if (e.op != kXpRes && !xp_watched(e.target)) continue;
        xp_entry_json(o, sep, e, false);
        sep = ",";
    }
    o.str("],\n    \"summary\": [");
    const uint64_t sn = g_xp.summary_count < kXprobeSummaryEntries ? g_xp.summary_count : kXprobeSummaryEntries;
    for (uint64_t k = 0; k < sn && room(o) > 160; ++k) {
        const XprobeFrameSummary& f = g_xp.summary[(g_xp.summary_count - sn + k) % kXprobeSummaryEntries];
        o.str(k ? ",{\"f\":" : "{\"f\":");
        o.dec(f.frame);
        o.str(",\"cr\":");
        o.dec(f.crossings);
        o.str(",\"a954\":");
        o.dec(f.hits_a954);
        o.str(",\"dmax\":");
        o.sdec(f.max_depth);
        o.str(",\"stk\":");
        o.dec(f.max_stack_kb);
        o.str(",\"cyc\":");
        o.dec(f.cycles);
        o.str("}");
    }
    o.str("],\n    \"detail\": [");
    // Finds the first ring entry of the current frame; if there is none, first stays at total and
    // the detail list shows just the latest entries.
    uint64_t first = total;
    for (uint64_t s = oldest; s < total; ++s)
        if (g_xp.ring[s % kXprobeRingEntries].frame == g_xp.frame) {
            first = s;
            break;
        }
    // Adds up to 24 entries of lead-in: with oldest 0, a first of 100 starts at 76, and a first of
    // 10 starts at 0.
    uint64_t from = first >= oldest + 24 ? first - 24 : oldest;
    for (uint64_t s = from; s < total && room(o) > 240; ++s)
        xp_entry_json(o, s == from ? "" : ",", g_xp.ring[s % kXprobeRingEntries], true);
    // A record whose end does not fit is left out whole.
    if (!o.str("]\n  }")) {
        if (size) buffer[0] = 0;
        return 0;
    }
    return o.pos;
}

void interp_xprobe_reset() {
    // Remembering this keeps a reset from reading the environment again: if it was read before,
    // limits and watch list stay empty until set by call; if not, the next use still reads it.
    const bool env_read = g_xp.env_read;
    std::memset(static_cast<void*>(&g_xp), 0, sizeof g_xp);
    g_xp.env_read = env_read;
    g_xp.watch_read = env_read;
    g_xp.frame = 0xFFFFFFFFu;
    g_xp.first_depth_frame = 0xFFFFFFFFu;
    g_xp.first_depth_cycle = 0xFFFFFFFFu;
    xp_update_active();
}

// ---- Function-trace freeze ----

uint32_t g_fntrace_freeze_pc = 0;
namespace {
uint32_t g_freeze_n = 0, g_freeze_hits = 0;
}

// Stores the physical address, so callers have to compare with a masked pc. Setting a new address
// restarts the hit count.
void interp_fntrace_set_freeze(uint32_t address, uint32_t n) {
    g_fntrace_freeze_pc = address & 0x1FFFFFFFu;
    g_freeze_n = n;
    g_freeze_hits = 0;
}

void interp_fntrace_freeze_state(uint32_t* n, uint32_t* hits) {
    if (n) *n = g_freeze_n;
    if (hits) *hits = g_freeze_hits;
}

void interp_fntrace_freeze_hit() {
    // Equality makes the freeze happen on exactly the n-th hit, so n 3 acts on the third and not
    // on the fourth. With n 0 the first hit already counts as 1 and does not match.
    if (++g_freeze_hits == g_freeze_n) dispatch_fn_trace_freeze();
}

// ---- Call/return watch ----

void interp_callret_watch(uint32_t lo, uint32_t hi) {
    g_callret_lo = lo;
    g_callret_hi = hi;
}

int interp_callret_begin(CpuContext* ctx, uint32_t pc, uint32_t target) {
    // The range includes lo and excludes hi; equal bounds, as at start-up, switch the watch off.
    // The -1 returned here is accepted and ignored by interp_callret_note.
    if (!(g_callret_lo < g_callret_hi) || pc < g_callret_lo || pc >= g_callret_hi) return -1;
    // Masking works as a modulo only while kCallRetEntries is a power of two.
    const int index = static_cast<int>(g_cr.sequence & (kCallRetEntries - 1));
    CallRetEntry& e = g_cr.ring[index];
    e = CallRetEntry{};
    const uint32_t* g = ctx->gpr;
    e.cycle = cpu_cycles_now();
    e.frame = frame_now();
    e.jalr_pc = pc;
    e.target = target;
    e.sp = g[29];
    e.ra = g[31];
    e.s0 = g[16];
    e.s3 = g[19];
    // These three hold the counters' starting values until the call comes back;
    // interp_callret_note turns them into differences.
    e.static_hits = g_interp.handoffs;
    e.handoffs = g_interp.overlay_handoffs;
    e.deliveries = g_precise_slice.deliveries;
    e.dispatch_key = g_dispatch.last_bios_key;
    ++g_cr.sequence;
    return index;
}

void interp_callret_note(int index, CpuContext* ctx, uint32_t code) {
    if (index < 0 || index >= static_cast<int>(kCallRetEntries)) return;
    CallRetEntry& e = g_cr.ring[index];
    const uint32_t* g = ctx->gpr;
    e.outcome = code;
    e.next_pc = ctx->pc;
    e.after_ra = g[31];
    e.after_sp = g[29];
    e.after_s0 = g[16];
    e.after_s3 = g[19];
    e.v0 = g[2];
    e.unwinding = g_dispatch.unwinding ? 1u : 0u;
    e.in_exception = static_cast<uint32_t>(irq_in_exception());
    // Start value to difference: 120 at the begin and 123 now leave 3. A second note for the same
    // index would subtract again, so each begin gets one note at most.
    e.static_hits = g_interp.handoffs - e.static_hits;
    e.handoffs = g_interp.overlay_handoffs - e.handoffs;
    e.deliveries = g_precise_slice.deliveries - e.deliveries;
}

// Hands out the live ring. The newest entry is at sequence minus 1, masked to the ring size, and
// slots not yet used are zero.
const CallRetEntry* interp_callret_ring(uint64_t* sequence) {
    if (sequence) *sequence = g_cr.sequence;
    return g_cr.ring;
}

// ---- Lockstep ----

void interp_lockstep_set_func(uint32_t value) { g_ls.value = value; }

void interp_lockstep_set_window(uint32_t start, uint32_t end) {
    g_ls.start = start;
    g_lockstep_window_end = end;
}

void interp_lockstep_func_begin(uint32_t pc, CpuContext* ctx) {
    // A stored mismatch ends checking until the next reset, so the first report is not replaced by
    // its after-effects.
    if (g_lockstep_window_end == 0 || g_ls.report.found || !ctx) return;
    // Recording needs the bus hooks for itself, so a replay, another trace or an outer armed
    // segment makes this one a skip. Nested compiled calls therefore belong to the outer segment.
    if (g_interp.replay || g_mt.mode != 0 || g_mem_trace.mode != 0 || g_ls.armed) {
        ++g_ls.counters.skipped_conflict;
        return;
    }
    if (irq_in_exception()) {
        ++g_ls.counters.skipped_irq;
        return;
    }
    const uint32_t frame = frame_now();
    if (frame < g_ls.start || frame > g_lockstep_window_end) {
        ++g_ls.counters.skipped_disabled;
        return;
    }
    const uint32_t p = pc & 0x1FFFFFFFu;
    // Only code in the 2 MB of RAM above the first 64 KB is checked; other addresses are passed
    // over without touching a counter.
    if (p >= 0x10000 && p <= 0x1FFFFF) {
        // The segment is recorded: its entry registers and every memory
        // operation the compiled code makes.
        if (!interp_memtrace_record_begin()) {
            ++g_ls.counters.skipped_conflict;
            return;
        }
        std::memcpy(g_ls.entry_gpr, ctx->gpr, sizeof g_ls.entry_gpr);
        g_ls.entry_hi = ctx->hi;
        g_ls.entry_lo = ctx->lo;
        g_ls.entry = pc;
        g_ls.start_pc = pc;
        g_ls.start_frame = frame;
        g_ls.irq_seen = 0;
        g_ls.recorded = 0;
        // Set last, because interp_memtrace_record_begin refuses to start while a segment is
        // armed.
        g_ls.armed = 1;
    }
}

void interp_lockstep_func_end(uint32_t pc, CpuContext* ctx, int result) {
    if (!g_ls.armed) return;
    uint32_t count = 0, irq = 0;
    // Recording stops before any of the checks below, so no early return can leave the bus hooks
    // in place.
    interp_memtrace_record_end(&count, &irq);
    g_ls.recorded = 1;
    if (irq) g_ls.irq_seen = 1;
    g_ls.armed = 0;
    // The end belongs to a different function than the one armed, so the recorded ops do not
    // describe a single complete segment.
    if (pc != g_ls.entry) {
        ++g_ls.counters.skipped_conflict;
        return;
    }
    if (!g_ls.recorded || result == 0 || !ctx) {
        ++g_ls.counters.skipped_unhandled;
        return;
    }
    // Each segment ends in one counter. An interrupt or a full op buffer means the record cannot
    // be replayed faithfully, and a nonzero value counts the segment without replaying it.
    if (g_ls.irq_seen)
        ++g_ls.counters.skipped_irq;
    else if (g_mt.overflow)
        ++g_ls.counters.skipped_overflow;
    else if (g_ls.value != 0)
        ++g_ls.counters.segments_checked;
    else
        interp_lockstep_func_replay(ctx, g_ls.start_frame, g_ls.entry);
}

namespace {
void lockstep_report(uint32_t kind, uint32_t frame, uint32_t entry, uint32_t pc, uint32_t addr, uint32_t expected,
                     uint32_t actual, int32_t reg, uint32_t steps) {
    LockstepFuncReport& r = g_ls.report;
    // The first report wins, which lets the caller go on to compare HI and LO after a register
    // mismatch without overwriting it.
    if (r.found) return;
    r.found = 1;
    r.kind = kind;
    r.frame = frame;
    r.entry = entry;
    r.pc = pc;
    r.addr = addr;
    r.interp_expected = expected;
    r.compiled_actual = actual;
    r.reg = reg;
    r.trace_ops = g_mt.count;
    r.replay_ops = g_mt.pos;
    r.steps = steps;
    r.div_idx = static_cast<int32_t>(g_mt.pos);
    // Only the first 48 ops are copied, so a divergence at a higher div_idx lies outside the
    // stored excerpt.
    r.op_count = g_mt.count < 48 ? g_mt.count : 48;
    std::memcpy(r.ops, g_mt.ops, r.op_count * sizeof(MemtraceOp));
}
}  // namespace

void interp_lockstep_func_replay(CpuContext* ctx, uint32_t frame, uint32_t entry) {
    // The compiled run returned to its caller (next pc 0) or left for ctx->pc.
    const uint32_t want_pc = ctx->pc != 0 ? ctx->pc : g_ls.entry_gpr[31];
    // The interpreter works on a copy started from the recorded entry registers, while ctx keeps
    // the compiled result to compare against.
    CpuContext work = *ctx;
    std::memcpy(work.gpr, g_ls.entry_gpr, sizeof work.gpr);
    work.hi = g_ls.entry_hi;
    work.lo = g_ls.entry_lo;
    work.pc = entry;
    // interp_step works on process-wide interpreter and dispatcher state, not just on the context.
    // Whatever is saved here is put back at the end, so the replay does not show up in the running
    // program.
    const uint32_t abort_flag = g_interp.abort_flag, abort_pc = g_interp.abort_pc, abort_word = g_interp.abort_word;
    const char* abort_reason = g_interp.abort_reason;
    const uint64_t abort_count = g_interp.abort_count;
    const uint32_t store_pc = last_store_pc, key = g_dispatch.last_bios_key;
    const uint32_t d_active = g_interp.delay_active, d_seen = g_interp.delay_seen_next, d_reg = g_interp.delay_reg,
                   d_value = g_interp.delay_value;
    interp_memtrace_replay_begin();

    uint32_t pc = entry, steps = 0;
    uint32_t kind = 0;
    // The stop address is tested after a step, so a segment that leaves for its own entry still
    // runs instead of ending at once.
    while (true) {
        // Bounds a replay that took another path and never reaches want_pc, such as an endless
        // loop; it is reported as path-cap.
        if (steps >= 250000) {
            kind = 10;
            break;
        }
        g_interp.abort_flag = 0;
        uint32_t next = 0;
        const int r = interp_step(&work, pc, interp_fetch_word(pc & 0x1FFFFFFFu), &next);
        ++steps;
        if (g_interp.abort_flag) {
            kind = 11;
            break;
        }
        // A nonzero result means a transfer or exception, which leaves the next pc in the context;
        // an ordinary instruction returns it through next.
        pc = r ? work.pc : next;
        if (g_mt.diverged) {
            // Translates trace kinds to report kinds: 1 becomes 6 (read-addr), 2 becomes 7
            // (write-addr) and 3 becomes 5 (write-val).
            kind = g_mt.div_kind == 1 ? 6 : g_mt.div_kind == 2 ? 7 : 5;
            break;
        }
        if (g_mt.exhausted) {
            kind = 8;
            break;
        }
        if (pc == 0) {
            kind = 11;
            break;
        }
        if (pc == want_pc) {
            // The right exit was reached, but the compiled code made more memory accesses than the
            // interpreter did.
            if (g_mt.pos != g_mt.count) kind = 9;
            break;
        }
    }
    // A load in the last step may still have its register write pending; unapplied, it would look
    // like a register mismatch.
    interp_flush_load_delay(&work);
    // The interpreter is the reference: the value the replay produced goes into interp_expected,
    // and the recorded one from the compiled run into compiled_actual.
    if (kind == 6 || kind == 7 || kind == 5)
        lockstep_report(kind, frame, entry, g_mt.div_pc, g_mt.div_addr, g_mt.div_actual, g_mt.div_expected, -1, steps);
    else if (kind != 0)
        lockstep_report(kind, frame, entry, pc, 0, 0, 0, -1, steps);
    else if (pc != want_pc)
        lockstep_report(4, frame, entry, pc, 0, pc, want_pc, -1, steps);
    else {
        // Register 0 is hardwired to zero on MIPS and needs no comparison.
        for (int i = 1; i < 32; ++i)
            if (work.gpr[i] != ctx->gpr[i]) {
                lockstep_report(1, frame, entry, pc, 0, work.gpr[i], ctx->gpr[i], i, steps);
                break;
            }
        if (work.hi != ctx->hi) lockstep_report(2, frame, entry, pc, 0, work.hi, ctx->hi, -1, steps);
        if (work.lo != ctx->lo) lockstep_report(3, frame, entry, pc, 0, work.lo, ctx->lo, -1, steps);
    }
    interp_memtrace_replay_end(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    g_interp.abort_flag = abort_flag;
    g_interp.abort_pc = abort_pc;
    g_interp.abort_word = abort_word;
    g_interp.abort_reason = abort_reason;
    g_interp.abort_count = abort_count;
    last_store_pc = store_pc;
    g_dispatch.last_bios_key = key;
    g_interp.delay_active = d_active;
    g_interp.delay_seen_next = d_seen;
    g_interp.delay_reg = d_reg;
    g_interp.delay_value = d_value;
    // Counts completed replays whatever their outcome, so a mismatch is included.
    ++g_ls.counters.segments_checked;
}

size_t interp_lockstep_func_json(char* buffer, size_t size) {
    const LockstepFuncReport& r = g_ls.report;
    const LockstepCounters& c = g_ls.counters;
    JsonOut o(buffer, size);
    o.put("{\"found\":%d,\"kind\":\"%s\",\"frame\":%u,\"entry\":\"0x%08X\",\"pc\":\"0x%08X\",\"addr\":\"0x%08X\","
          "\"interp_expected\":\"0x%08X\",\"compiled_actual\":\"0x%08X\",\"reg\":%d,\"segments_checked\":%llu,"
          "\"skipped_irq\":%llu,\"skipped_overflow\":%llu,\"skipped_unhandled\":%llu,\"skipped_conflict\":%llu,"
          "\"skipped_disabled\":%llu,\"window\":[%u,%u],\"trace_ops\":%u,\"replay_ops\":%u,\"steps\":%u,"
          "\"div_idx\":%d,\"trace\":[",
          static_cast<int>(r.found), func_kind_name(r.kind), r.frame, r.entry, r.pc, r.addr, r.interp_expected,
          r.compiled_actual, r.reg, static_cast<unsigned long long>(c.segments_checked),
          static_cast<unsigned long long>(c.skipped_irq), static_cast<unsigned long long>(c.skipped_overflow),
          static_cast<unsigned long long>(c.skipped_unhandled), static_cast<unsigned long long>(c.skipped_conflict),
          static_cast<unsigned long long>(c.skipped_disabled), g_ls.start, g_lockstep_window_end, r.trace_ops,
          r.replay_ops, r.steps, r.div_idx);
    ops_json(o, r.ops, r.op_count);
    o.put("]}");
    return o.len;
}

const LockstepCounters* interp_lockstep_counters() { return &g_ls.counters; }
const LockstepFuncReport* interp_lockstep_func_report() { return &g_ls.report; }

void interp_lockstep_set_block(uint32_t address) { g_ls.block = address; }

void interp_lockstep_arm(uint32_t window, uint32_t value) {
    g_ls.block_window = window;
    g_ls.block_value = value;
}

size_t interp_lockstep_json(char* buffer, size_t size) {
    // No block check runs, so the report stays "none".
    JsonOut o(buffer, size);
    o.put("{\"found\":%d,\"kind\":\"%s\",\"frame\":%u,\"block\":\"0x%08X\",\"pc\":\"0x%08X\",\"addr\":\"0x%08X\","
          "\"interp_expected\":\"0x%08X\",\"compiled_actual\":\"0x%08X\",\"reg\":%d,\"blocks_checked\":%llu,"
          "\"window\":[%u,%u],\"div_idx\":%d,\"trace\":[",
          0, "none", 0u, g_ls.block, 0u, 0u, 0u, 0u, -1, 0ull, g_ls.block_window, g_ls.block_value, -1);
    o.put("]}");
    return o.len;
}

// Called for an interrupt during a recording. The replay interprets the segment alone and without
// passing time, so it could not reproduce one.
void interp_lockstep_note_irq() {
    if (g_ls.armed) g_ls.irq_seen = 1;
    if (g_mt.mode == 1) g_mt.irq_seen = 1;
}

void interp_lockstep_reset() {
    g_ls = LockstepState{};
    // The window end lives outside the state struct and needs its own reset; zero makes
    // interp_lockstep_func_begin return at once.
    g_lockstep_window_end = 0;
}

// ---- Memory-op trace ----

int interp_memtrace_record_begin() {
    // Refusing a second trace protects both the op buffer and the saved load pointer.
    if (g_mt.mode != 0 || g_mem_trace.mode != 0 || g_interp.replay || g_ls.armed) return 0;
    g_mt.mode = 1;
    g_mt.count = g_mt.pos = 0;
    g_mt.overflow = g_mt.diverged = g_mt.exhausted = g_mt.irq_seen = 0;
    mt_arm_bus(1);
    return 1;
}

int interp_memtrace_record_end(uint32_t* count, uint32_t* irq) {
    // Without a recording the outputs stay untouched, so callers should initialise them. After an
    // overflow they are filled in, but the result is 0.
    if (g_mt.mode != 1) return 0;
    g_mt.mode = 0;
    mt_disarm_bus();
    if (count) *count = g_mt.count;
    if (irq) *irq = static_cast<uint32_t>(g_mt.irq_seen);
    return g_mt.overflow ? 0 : 1;
}

int interp_memtrace_replay_begin() {
    // An overflowed record lacks its tail and would end every replay as exhausted, so it is
    // refused.
    if (g_mt.mode != 0 || g_mem_trace.mode != 0 || g_mt.overflow) return 0;
    g_mt.mode = 2;
    g_mt.pos = 0;
    g_mt.diverged = g_mt.exhausted = 0;
    g_mt.div_kind = 0;
    g_interp.replay = 1;
    // The clock is told after each change of the replay flag, here and when the replay ends or is
    // reset, because no guest time passes during a replay.
    cpu_clock_batching_changed();
    irq_quiet_revoke();
    mt_arm_bus(2);
    g_mem_trace.replay_run = 1;
    return 1;
}

int interp_memtrace_replay_end(uint32_t* pos, uint32_t* kind, uint32_t* pc, uint32_t* addr, uint32_t* actual,
                               uint32_t* expected) {
    if (g_mt.mode != 2) return 0;
    g_mt.mode = 0;
    g_interp.replay = 0;
    cpu_clock_batching_changed();
    mt_disarm_bus();
    if (pos) *pos = g_mt.pos;
    if (kind) *kind = g_mt.diverged ? g_mt.div_kind : 0;
    if (pc) *pc = g_mt.div_pc;
    if (addr) *addr = g_mt.div_addr;
    if (actual) *actual = g_mt.div_actual;
    if (expected) *expected = g_mt.div_expected;
    // Success needs the whole record consumed: stopping after 9 of 10 ops gives 0 even if those 9
    // matched.
    return !g_mt.diverged && !g_mt.exhausted && g_mt.pos == g_mt.count ? 1 : 0;
}

void interp_memtrace_reset() {
    if (g_mt.mode == 2) {
        g_interp.replay = 0;
        cpu_clock_batching_changed();
    }
    g_mt.mode = 0;
    mt_disarm_bus();
}

uint32_t interp_memtrace_on_read(uint32_t address, uint32_t size, uint32_t value) {
    if (g_mt.mode == 1) {
        if (g_mt.count >= kMemtraceOps) {
            g_mt.overflow = 1;
            return value;
        }
        g_mt.ops[g_mt.count++] = {0, static_cast<uint8_t>(size), address, value};
        return value;
    }
    if (g_mt.mode != 2) return value;
    // The replay asked for more accesses than were recorded; the zero returned is a filler, and
    // the lockstep loop stops after this step.
    if (g_mt.pos >= g_mt.count) {
        g_mt.exhausted = 1;
        return 0;
    }
    const MemtraceOp& op = g_mt.ops[g_mt.pos];
    // Kind, size and address must all match in order. The value returned is the recorded one, so
    // the replay sees memory as it was before the compiled run changed it.
    if (op.kind == 0 && op.size == size && op.address == address) {
        ++g_mt.pos;
        return op.value;
    }
    // Only the addresses are reported, so both are equal when the difference was in size or in
    // reading where a write was recorded.
    mt_diverge(1, address, address, op.address);
    return 0;
}

void interp_memtrace_on_write(uint32_t address, uint32_t size, uint32_t value) {
    if (g_mt.mode == 1) {
        if (g_mt.count >= kMemtraceOps) {
            g_mt.overflow = 1;
            return;
        }
        g_mt.ops[g_mt.count++] = {1, static_cast<uint8_t>(size), address, value};
        return;
    }
    if (g_mt.mode != 2) return;
    if (g_mt.pos >= g_mt.count) {
        g_mt.exhausted = 1;
        return;
    }
    const MemtraceOp& op = g_mt.ops[g_mt.pos];
    if (op.kind == 1 && op.size == size && op.address == address) {
        ++g_mt.pos;
        // The op counts as consumed even when its value differs, so for a write-val report div_idx
        // is one past the op; for an address mismatch it is the op itself.
        if (op.value != value) mt_diverge(3, address, value, op.value);
        return;
    }
    mt_diverge(2, address, address, op.address);
}

// Points into the live buffer, which the next recording overwrites from the start.
const MemtraceOp* interp_memtrace_ops(uint32_t* count) {
    if (count) *count = g_mt.count;
    return g_mt.ops;
}

// The runtime's own guest accesses (the debug poll) pass the hooks by: the
// bus sees no trace mode until the outermost bracket closes.
void interp_host_access_begin() {
    // Only the outermost bracket saves the mode. A nested one would save the 0 already set, and
    // tracing would not resume.
    if (g_mt.host_depth++ == 0) {
        g_mt.saved_mode = g_mem_trace.mode;
        g_mem_trace.mode = 0;
    }
}

void interp_host_access_end() {
    // An end without an open bracket is ignored, including one whose trace was disarmed in
    // between.
    if (g_mt.host_depth <= 0) return;
    if (--g_mt.host_depth == 0) g_mem_trace.mode = g_mt.saved_mode;
}
