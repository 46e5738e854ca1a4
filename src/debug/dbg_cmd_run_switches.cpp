// Profile and run-time switch commands, and the save-state, turbo and
// removed run-control commands. The phase sampler and the boundary-probe
// starvation ring have no recorder in this program: their commands answer
// with zero totals and empty lists. The host's memory-use and frame-latency
// rings come through the run host hooks.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/idle.h"
#include "debug/dbg_cmd_run.h"
#include "debug/dbg_cmd_text.h"
#include "debug/dbg_core.h"
#include "debug/dbg_rings.h"
#include "overlay/overlay_dispatch.h"
#include "platform/clock.h"
#include "savestate/savestate.h"
#include "savestate/savestate_api.h"
#include "xlate/xlate.h"

namespace {

// All hooks are null until the host sets them, and the commands that use them test each one before
// the call.
DbgRunHostHooks g_run_host{};

constexpr size_t kXlateBuffer = 1u << 20;
// Must stay above the longest window of phase_profile, 62 seconds, so that no two seconds of one
// window fall into the same bucket.
constexpr int kPhaseBuckets = 64;
constexpr int kHotSlots = 4096;

// The execution-phase sampler: one-second buckets and two hot-address sets.
// Nothing in this program feeds it, so it reads zero throughout.
struct PhaseBucket {
    // The stamp tells which second the bucket holds, since seconds that are 64 apart share one
    // bucket.
    uint64_t second;
    uint32_t samples, interp, native, statics, gpu, exc;
};
struct HotSlot {
    uint32_t address;
    uint64_t samples;
};
struct HotSet {
    HotSlot slots[kHotSlots];
    // total is what the shares in phase_hot are measured against, separate from the sampler's
    // overall sample count.
    uint64_t total, drops;
};
struct PhaseSampler {
    PhaseBucket buckets[kPhaseBuckets];
    uint64_t samples_total, interp_total;
    HotSet native, statics;
};
const PhaseSampler g_phase{};

// Holds just 0 or 1. Nothing in this file acts on it; other code reads it through
// dbg_turbo_switch.
uint32_t g_turbo = 0;

int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
// An empty whole gives 0.0 and not a division of zero by zero, whose result would print as text
// that JSON doesn't allow.
double share(uint64_t part, uint64_t whole) { return whole ? double(part) / double(whole) : 0.0; }

}  // namespace

// The struct is copied, so the caller's own need not outlive the call, though the functions it
// points to must. A null pointer takes all hooks away again.
void dbg_set_run_host_hooks(const DbgRunHostHooks* hooks) { g_run_host = hooks ? *hooks : DbgRunHostHooks{}; }

uint32_t dbg_turbo_switch() { return g_turbo; }

// ---- profiles ---------------------------------------------------------------

void dbg_cmd_xlate(int32_t id, const char* line) {
    char sub[32];
    // Without a sub argument the command asks for the statistics.
    const char* s = dbg_arg_str(line, "sub", sub, sizeof sub) ? sub : "stats";
    DbgRawText t(kXlateBuffer);
    if (!t.data) return dbg_reply_error(id, "oom");
    int32_t n = xlate_command(s, t.data, int32_t(t.size));
    // A negative result counts as no text and is sent as null. A length at or past the buffer is
    // pulled back to the last byte, so the terminator written below stays inside.
    if (n < 0) n = 0;
    if (n >= int32_t(t.size)) n = int32_t(t.size) - 1;
    t.data[n] = '\0';
    dbg_reply("{\"id\":%d,\"ok\":true,\"xlate\":%s}", id, n ? t.data : "null");
}

void dbg_cmd_stack_profile(int32_t id, const char*) {
    DbgRawText t(24576);
    if (!t.data) return dbg_reply_error(id, "oom");
    // A missing hook counts as zero length, which ends the text at once and makes the reply carry
    // an empty object.
    const size_t n = g_run_host.mem_samples_json ? g_run_host.mem_samples_json(t.data, t.size) : 0;
    t.data[n < t.size ? n : t.size - 1] = '\0';
    dbg_reply("{\"id\":%d,\"ok\":true,\"sp\":%s}", id, t.data[0] ? t.data : "{}");
}

void dbg_cmd_ce_profile(int32_t id, const char*) {
    DbgRawText t(49152);
    if (!t.data) return dbg_reply_error(id, "oom");
    const size_t n = dbg_stack_profile_json(t.data, t.size);
    t.data[n < t.size ? n : t.size - 1] = '\0';
    dbg_reply("{\"id\":%d,\"ok\":true,\"ce\":%s}", id, t.data[0] ? t.data : "{}");
}

void dbg_cmd_latency(int32_t id, const char* line) {
    const int32_t window = dbg_arg_int(line, "window", 240);
    const int32_t raw = dbg_arg_int(line, "raw", 0);
    const int32_t count = dbg_arg_int(line, "count", 120);
    // Both buffers are taken before raw is looked at, so a failed allocation of either refuses
    // even a request for the summary alone.
    DbgRawText summary(2048), frames(16384);
    if (!summary.data || !frames.data) return dbg_reply_error(id, "oom");
    int n = g_run_host.latency_summary_json ? g_run_host.latency_summary_json(summary.data, 2048, window) : 0;
    // A length that doesn't fit drops the whole text, since JSON cut in the middle would spoil the
    // reply: a result of 3000 for these 2048 bytes ends the text at index 0 and {} is sent.
    summary.data[n > 0 && n < 2048 ? n : 0] = '\0';
    if (raw == 0) {
        dbg_reply("{\"id\":%d,\"ok\":true,\"summary\":%s}", id, summary.data[0] ? summary.data : "{}");
        return;
    }
    n = g_run_host.latency_frames_json ? g_run_host.latency_frames_json(frames.data, 16384, count) : 0;
    frames.data[n > 0 && n < 16384 ? n : 0] = '\0';
    dbg_reply("{\"id\":%d,\"ok\":true,\"summary\":%s,\"frames\":%s}", id, summary.data[0] ? summary.data : "{}",
              frames.data[0] ? frames.data : "[]");
}

void dbg_cmd_phase_profile(int32_t id, const char* line) {
    // The window is 10 seconds by default and limited to 1 to 62, and the reply states the value
    // really used.
    const int32_t window = clamp(dbg_arg_int(line, "window", 10), 1, 62);
    const uint64_t now = platform_ticks_ms() / 1000;
    uint64_t samples = 0, interp = 0, native = 0, statics = 0, gpu = 0, exc = 0;
    // The seconds before the current one; a bucket counts only while its
    // stamp is that second.
    for (int32_t k = 1; k <= window && uint64_t(k) <= now; ++k) {
        // k starts at 1 because the current second is still filling. The loop also stops at k
        // equal to now, so this unsigned subtraction can't wrap in the first seconds of the clock.
        const uint64_t second = now - uint64_t(k);
        const PhaseBucket& b = g_phase.buckets[second % kPhaseBuckets];
        // At now = 100 the first second is 99, which lies in bucket 35. A stamp of 35 there would
        // be left from 64 seconds earlier, so the bucket is passed over.
        if (b.second != second) continue;
        samples += b.samples, interp += b.interp, native += b.native;
        statics += b.statics, gpu += b.gpu, exc += b.exc;
    }
    // exc is not part of this sum and is reported beside it. With 100 samples, of which gpu has
    // 10, statics 20, native 30 and interp 25, known is 85 and other is 15. Should known exceed
    // samples, other is 0 and doesn't wrap.
    const uint64_t known = gpu + statics + native + interp;
    const uint64_t other = samples > known ? samples - known : 0;
    dbg_reply("{\"id\":%d,\"ok\":true,\"window_s\":%d,\"samples\":%llu,\"interp_samples\":%llu,\"interp_share\":%.4f,"
              "\"native_samples\":%llu,\"native_share\":%.4f,\"static_samples\":%llu,\"static_share\":%.4f,"
              "\"gpu_samples\":%llu,\"gpu_share\":%.4f,\"other_samples\":%llu,\"other_share\":%.4f,"
              "\"exc_samples\":%llu,\"exc_share\":%.4f,\"samples_total\":%llu,\"interp_total\":%llu}",
              id, window, static_cast<unsigned long long>(samples), static_cast<unsigned long long>(interp),
              share(interp, samples), static_cast<unsigned long long>(native), share(native, samples),
              static_cast<unsigned long long>(statics), share(statics, samples), static_cast<unsigned long long>(gpu),
              share(gpu, samples), static_cast<unsigned long long>(other), share(other, samples),
              static_cast<unsigned long long>(exc), share(exc, samples),
              static_cast<unsigned long long>(g_phase.samples_total),
              static_cast<unsigned long long>(g_phase.interp_total));
}

void dbg_cmd_phase_hot(int32_t id, const char* line) {
    // The upper limit of 64 is also the size of the kept array below, so the two have to change
    // together.
    const int32_t top = clamp(dbg_arg_int(line, "top", 20), 1, 64);
    char name[16];
    // Only the first letter counts: a set name starting with a small s picks the static set, and
    // any other name, or none, picks the native one.
    const bool statics = dbg_arg_str(line, "set", name, sizeof name) && name[0] == 's';
    const HotSet& set = statics ? g_phase.statics : g_phase.native;
    // The `top` highest counts in descending order; an equal count stays
    // behind the one already kept, and does not displace the last one.
    int kept[64];
    int n = 0;
    for (int i = 0; i < kHotSlots; ++i) {
        const uint64_t c = set.slots[i].samples;
        if (c == 0) continue;
        if (n == top && c <= set.slots[kept[n - 1]].samples) continue;
        // A new entry starts in the next open place or, when the list is full, in the last one,
        // whose holder drops out. With top=2 and counts 9 and 5 kept, a count of 7 starts at index
        // 1, finds 9 not smaller and replaces the 5.
        int at = n < top ? n : n - 1;
        while (at > 0 && set.slots[kept[at - 1]].samples < c) {
            kept[at] = kept[at - 1];
            --at;
        }
        kept[at] = i;
        if (n < top) ++n;
    }
    DbgRawText t(4096);
    if (!t.data) return dbg_reply_error(id, "oom");
    t.add("{\"id\":%d,\"ok\":true,\"set\":\"%s\",\"phase_samples_total\":%llu,\"hash_drops\":%llu,\"top\":[", id,
          statics ? "static" : "native", static_cast<unsigned long long>(g_phase.samples_total),
          static_cast<unsigned long long>(set.drops));
    // Stopping at 4000 leaves 96 bytes. An entry takes about 70 at most, so the last one begun and
    // the closing brackets still fit in the buffer.
    for (int i = 0; i < n && t.length < 4000; ++i) {
        const HotSlot& s = set.slots[kept[i]];
        t.add("%s{\"addr\":\"0x%08X\",\"samples\":%llu,\"share\":%.4f}", i ? "," : "", s.address,
              static_cast<unsigned long long>(s.samples), share(s.samples, set.total));
    }
    t.add("]}");
    dbg_reply_text(t.data);
}

// ---- run-time switches ------------------------------------------------------

void dbg_cmd_idle_skip(int32_t id, const char* line) {
    const int32_t enable = dbg_arg_int(line, "enable", -1);
    // Only 0 and 1 change the switch. A missing or different value leaves it alone, so the same
    // command serves as a plain query.
    if (enable == 0 || enable == 1) cpu_idle_skip_set_enabled(enable);
    IdleSkipStats s{};
    // Read after the switch has been set, so the reply shows the state this command leaves behind.
    cpu_idle_skip_stats(&s);
    dbg_reply("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"skips\":%llu,\"cycles_skipped\":%llu,\"last_pc\":\"0x%08X\","
              "\"last_quantum\":%u}",
              id, cpu_idle_skip_enabled() ? 1 : 0, static_cast<unsigned long long>(s.skips),
              static_cast<unsigned long long>(s.cycles_skipped), s.last_pc, s.last_quantum);
}

void dbg_cmd_starv_ring(int32_t id, const char* line) {
    // Read as the command takes them; the ring itself is not kept.
    (void)clamp(dbg_arg_int(line, "count", 128), 1, 2048);
    (void)dbg_arg_int(line, "kind", -1);
    DbgRawText t(256);
    if (!t.data) return dbg_reply_error(id, "oom");
    t.add("{\"id\":%d,\"ok\":true,\"total\":0,\"returned\":0,\"entries\":[]}", id);
    dbg_reply_text(t.data);
}

void dbg_cmd_data_shards(int32_t id, const char* line) {
    const int32_t enable = dbg_arg_int(line, "enable", -1);
    if (enable == 0 || enable == 1) overlay_shard_set_enabled(uint32_t(enable));
    char members[1024];
    const size_t n = overlay_shard_stats_json(members, sizeof members);
    members[n < sizeof members ? n : sizeof members - 1] = '\0';
    // The overlay's text is a run of members without braces, placed straight into this object. The
    // comma before it is written only when there is text, or an empty answer would leave invalid
    // JSON.
    dbg_reply("{\"id\":%d,\"ok\":true%s%s}", id, members[0] ? "," : "", members);
}

void dbg_cmd_vsync_query_hle(int32_t id, const char* line) {
    const int32_t enable = dbg_arg_int(line, "enable", -1);
    const int32_t horizon = dbg_arg_int(line, "horizon", -1);
    const int32_t extra = dbg_arg_int(line, "extra", -1);
    // The three switches are set independently, each only by 0 or 1, so one request can change a
    // single one and leave the others as they are.
    if (enable == 0 || enable == 1) cpu_vsync_replace_enable(enable);
    if (horizon == 0 || horizon == 1) cpu_horizon_enable(horizon);
    if (extra == 0 || extra == 1) cpu_extra_horizon_enable(extra);
    char members[512];
    const int n = cpu_vsync_skip_json(members, sizeof members);
    // Here too a text that fails or doesn't fit is dropped whole, and the reply is then just id
    // and ok.
    members[n > 0 && size_t(n) < sizeof members ? n : 0] = '\0';
    dbg_reply("{\"id\":%d,\"ok\":true%s%s}", id, members[0] ? "," : "", members);
}

// ---- save states, turbo, removed run control --------------------------------

void dbg_cmd_savestate(int32_t id, const char* line) {
    const int32_t slot = dbg_arg_int(line, "slot", -1);
    if (slot < 0) return dbg_reply_error(id, "missing slot");
    char op[16];
    if (!dbg_arg_str(line, "op", op, sizeof op)) return dbg_reply_error(id, "missing op");
    const bool save = std::strcmp(op, "save") == 0;
    if (!save && std::strcmp(op, "load") != 0) return dbg_reply_error(id, "op must be save|load");
    // The ok reply says no more than that the request was accepted. A refusal gets one common
    // message, because the result doesn't tell which of the causes applied.
    if (!(save ? savestate_request_save(slot) : savestate_request_load(slot)))
        return dbg_reply_error(
            id, "savestate request refused (LLE run cannot load states; check slot / configuration / netplay host)");
    // op can be sent back without escaping, since at this point it is exactly save or load.
    dbg_reply("{\"id\":%d,\"ok\":true,\"op\":\"%s\",\"slot\":%d}", id, op, slot);
}

void dbg_cmd_savestate_status(int32_t id, const char*) {
    char members[256];
    // The status call's result isn't used, so the text is made empty beforehand; if nothing is
    // written, the reply goes out without extra members.
    members[0] = '\0';
    savestate_status_json(members, sizeof members);
    dbg_reply("{\"id\":%d,\"ok\":true%s%s}", id, members[0] ? "," : "", members);
}

void dbg_cmd_turbo(int32_t id, const char* line) {
    int32_t value = dbg_arg_int(line, "enabled", -1);
    // The older-style key on is read only when enabled is missing or negative, so enabled wins
    // when both are given. Any nonzero value turns the switch on and is stored as 1.
    if (value < 0) value = dbg_arg_int(line, "on", -1);
    if (value < 0) return dbg_reply_error(id, "missing enabled");
    g_turbo = value != 0 ? 1 : 0;
    dbg_reply("{\"id\":%d,\"ok\":true,\"enabled\":%u}", id, g_turbo);
}

void dbg_cmd_turbo_state(int32_t id, const char*) { dbg_reply("{\"id\":%d,\"ok\":true,\"enabled\":%u}", id, g_turbo); }

// This command and the three after it ignore their arguments and change nothing, so the game runs
// on. They answer with an error that names the replacement, so a client still sending them learns
// what to use.
void dbg_cmd_pause(int32_t id, const char*) {
    dbg_reply_error(id,
                    "pause is removed; query a ring buffer (fn_entry_tail, wtrace_dump, gpu_frame_dump, etc.) instead "
                    "of synthesizing a snapshot");
}

void dbg_cmd_continue(int32_t id, const char*) {
    dbg_reply_error(id, "continue is removed (pause is removed; nothing to resume)");
}

void dbg_cmd_step(int32_t id, const char*) {
    dbg_reply_error(id,
                    "step is removed; query a ring buffer over the window of interest instead of advancing N frames "
                    "synchronously");
}

void dbg_cmd_run_to_frame(int32_t id, const char*) {
    dbg_reply_error(id,
                    "run_to_frame is removed; use frame_range / read_frame_ram against the live frame ring buffer "
                    "instead");
}
