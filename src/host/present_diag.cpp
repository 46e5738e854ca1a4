/*
 * Keeps recent frame history in three rings and prints periodic performance reports. A frame is
 * opened in the latency ring with its input stamp, later calls add the pacing and swap stamps to
 * that newest entry, and two functions turn the ring into JSON. The present and transition rings
 * take one record per push and are read back by sequence number. The performance half adds up
 * ticks by kind of work and prints differences between snapshots, once per interval and once for
 * an optional window of frames. It does nothing until diag_perf_init has found its switch on. All
 * state is file-level and has no locks.
 */
#include "host/present_diag.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/interp.h"
#include "devices/spu.h"
#include "gpu/gl_backend.h"
#include "gpu/widescreen.h"
#include "host/audio.h"
#include "host/services/diag.h"
#include "overlay/overlay_capture_engine.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_runtime.h"
#include "platform/clock.h"
#include "platform/env.h"

namespace {

// Frame number seq lives in slot seq % kLatencyRing, and count is both the number of frames begun
// and the next seq. The clock function and its frequency belong together: replacing one without
// the other makes the computed times wrong.
struct Latency {
    LatencyRingEntry ring[kLatencyRing];
    uint64_t count = 0;
    char backend[16] = "software";
    int present_mode = 0;
    uint64_t (*now)() = platform_perf_counter;
    // Ticks per second of a replacement clock; 0 means the platform's frequency is used.
    uint64_t frequency = 0;
} g_lat;

PresentRingEntry g_present[kPresentRing];
// This count and the transition count below keep growing past the ring size; the slot is the count
// modulo that size.
uint64_t g_present_count = 0;
TransitionRingEntry g_transitions[kTransitionRing];
uint64_t g_transition_count = 0;

// Gives at least 1, so the divisions that use it cannot divide by zero.
uint64_t frequency() {
    if (g_lat.frequency) return g_lat.frequency;
    const uint64_t f = platform_perf_frequency();
    return f ? f : 1;
}

// Ticks to microseconds: 25,000 ticks at 10 MHz give 2500. Working in doubles avoids an integer
// overflow in the multiplication.
double us(uint64_t ticks) { return static_cast<double>(ticks) * 1000000.0 / static_cast<double>(frequency()); }

// Returns the frame only while it is still in the ring. A slot reused by a later frame holds
// another seq and is refused. The comparison with count matters for an empty ring, where the
// zeroed slot 0 would otherwise pass as frame 0.
const LatencyRingEntry* entry(uint64_t seq) {
    const LatencyRingEntry& e = g_lat.ring[seq % kLatencyRing];
    return e.seq == seq && seq < g_lat.count ? &e : nullptr;
}

// Phases 1 to 3 are the numbers diag_frame_stamp accepts, and 0 is the input stamp. A value of 0
// in a stamp means that phase has not been recorded.
uint64_t phase_of(const LatencyRingEntry& e, int phase) {
    switch (phase) {
        case 0: return e.input;
        case 1: return e.paced;
        case 2: return e.swap_begin;
        default: return e.swap_end;
    }
}

// Lists the times in microseconds between two phases over the last window frames, or over the
// whole ring when window is 0 or less. With cross_frame the start comes from the frame before, so
// equal phases give the frame period. Frames that lack a stamp are left out, so the result can be
// shorter than the window.
std::vector<double> intervals(int window, int from, int to, bool cross_frame) {
    std::vector<double> out;
    // Capped by the number of frames begun, so the subtraction that gives the first seq cannot go
    // below zero. A window larger than the ring is harmless, as entry refuses the overwritten
    // frames.
    const uint64_t n = window <= 0 ? std::min<uint64_t>(g_lat.count, kLatencyRing)
                                   : std::min<uint64_t>(static_cast<uint64_t>(window), g_lat.count);
    for (uint64_t seq = g_lat.count - n; seq < g_lat.count && out.size() < kLatencyRing; ++seq) {
        const LatencyRingEntry* e = entry(seq);
        if (!e) continue;
        uint64_t start;
        if (cross_frame) {
            const LatencyRingEntry* prev = seq ? entry(seq - 1) : nullptr;
            // Frame 0 and the oldest frame still held have no predecessor to measure from, so a
            // full ring yields one period fewer than its size.
            if (!prev) continue;
            start = phase_of(*prev, from);
        } else {
            start = phase_of(*e, from);
        }
        const uint64_t end = phase_of(*e, to);
        // A zero stamp or an end before its start is skipped; the unsigned difference would
        // otherwise become a huge time.
        if (start && end && end >= start) out.push_back(us(end - start));
    }
    return out;
}

// Everything one report compares with the previous one (or the bench
// window's end with its start).
struct PerfSnapshot {
    uint64_t stamp, frame;
    // Needs room for kPerfWorkKinds values, because perf_snapshot copies that many.
    uint64_t work[4];
    // Guest instructions and dispatches the interpreter ran because no
    // compiled code matched.
    uint64_t dirty_insns, dirty_dispatches;
    uint32_t loads, invalidations, no_manifest, revalidations;
    uint64_t native, interp, stale;
    // This address and its count stay 0 in snapshots taken for the bench window.
    uint32_t hot_address;
    uint64_t hot_count;
    uint64_t shadow_calls, divergences;
    uint32_t first_divergence;
    uint32_t capture_triggers;
    // Printed as it stands, unlike the running counts, which are printed as differences.
    uint64_t last_dispatch_delta;
    int capture_loads;
};

// The periodic report and the bench window keep separate snapshots, so neither shifts the other's
// starting point. The inited flag records that the environment was read, and enabled gates the
// other functions.
struct Perf {
    EnvFlag on{"PSX_RUNTIME_PERF_DIAG", EnvBool::Truthy};
    bool inited = false;
    bool enabled = false;
    uint32_t interval_ms = 5000;
    // Guest work, pacer, overlay capture tick, overlay provider poll.
    uint64_t work[kPerfWorkKinds] = {};
    // Counter value at the end of the last step, or 0 before the first one has ended.
    uint64_t step_end = 0;
    bool have_last = false;
    PerfSnapshot last{};
    // SPU frames mixed (audio tap 0), audio output counters and the GL
    // upload and timing block at the previous report.
    uint64_t last_spu_frames = 0, last_underruns = 0, last_overflows = 0;
    // Elements 0 to 2 are plain counts; 3 to 5 are ticks, which the report converts to
    // milliseconds.
    uint64_t last_gl[6] = {};
    bool bench = false, bench_started = false, bench_done = false;
    uint64_t bench_start = 0, bench_end = 0;
    PerfSnapshot bench_snapshot{};
} g_perf;

// The hottest native entry is taken (its counts start again), so only the
// cadence report takes it; the bench window leaves it to the report.
void perf_snapshot(PerfSnapshot* s, uint64_t stamp, bool take_hot) {
    *s = PerfSnapshot{};
    s->stamp = stamp;
    s->frame = host_frame_count;
    std::copy(g_perf.work, g_perf.work + kPerfWorkKinds, s->work);
    s->dirty_insns = interp_dirty_instructions();
    s->dirty_dispatches = g_interp.dynamic_entries;
    // The null arguments are outputs this snapshot does not keep.
    overlay_loader_counts(&s->loads, &s->invalidations, &s->no_manifest, &s->native, &s->interp, &s->stale, nullptr,
                          nullptr, nullptr, nullptr, &s->revalidations);
    if (take_hot) overlay_hot_entry_take(&s->hot_address, &s->hot_count);
    overlay_shadow_stats(&s->shadow_calls, &s->divergences, &s->first_divergence);
    overlay_capture_trigger_stats(nullptr, &s->capture_triggers, &s->last_dispatch_delta);
    s->capture_loads = overlay_capture_load_count();
}

// Demands a leading digit because strtoull itself would accept blanks and a sign, turning a minus
// into a huge number. Text after the digits is no error here: 12x gives 12 with end at the x, and
// the caller judges the rest. On failure the outputs are left alone.
bool parse_u64(const char* text, uint64_t* out, const char** end) {
    if (!text || *text < '0' || *text > '9') return false;
    // strtoull reports overflow through errno and does not clear it on success, so an old value
    // must be removed first.
    errno = 0;
    char* e = nullptr;
    const unsigned long long v = std::strtoull(text, &e, 10);
    if (errno != 0) return false;
    *out = v;
    *end = e;
    return true;
}

}  // namespace

// A null function restores the platform clock. Stamps already in the ring are kept, so
// diag_latency_reset is needed to avoid comparing times from two clocks.
void diag_latency_set_clock(uint64_t (*now)(), uint64_t freq) {
    g_lat.now = now ? now : platform_perf_counter;
    g_lat.frequency = freq;
}

// Clears the stamps and restarts the numbering at 0. The clock, backend name and present mode stay
// as they were.
void diag_latency_reset() {
    std::memset(g_lat.ring, 0, sizeof g_lat.ring);
    g_lat.count = 0;
}

uint64_t diag_latency_count() { return g_lat.count; }

// Opens a new frame, overwriting the oldest once the ring is full. The slot is cleared first so
// that stamps of the former frame cannot pass for this one's.
void diag_latency_begin() {
    LatencyRingEntry& e = g_lat.ring[g_lat.count % kLatencyRing];
    e = LatencyRingEntry{};
    // The slot was chosen with the same count before it grows: with a count of 5, frame 5 is
    // stored and the count becomes 6.
    e.seq = g_lat.count++;
    e.input = g_lat.now();
}

// Stamps the frame opened last, so diag_latency_begin has to come first in each frame. Phase 0 is
// refused because the input stamp has its own functions, and a repeated phase keeps the later
// time.
void diag_frame_stamp(int phase) {
    if (g_lat.count == 0 || phase < 1 || phase > 3) return;
    LatencyRingEntry& e = g_lat.ring[(g_lat.count - 1) % kLatencyRing];
    const uint64_t t = g_lat.now();
    if (phase == 1) e.paced = t;
    else if (phase == 2) e.swap_begin = t;
    else e.swap_end = t;
}

// Moves the newest frame's input stamp to now. That shortens its input_to_paced and input_to_swap
// times and also shifts the frame period, which is measured from input to input.
void diag_latency_restamp_input() {
    if (g_lat.count) g_lat.ring[(g_lat.count - 1) % kLatencyRing].input = g_lat.now();
}

// Longer names are cut to 15 characters. The text goes between JSON quotes unchanged, so it must
// contain no quote or backslash.
void diag_latency_set_backend(const char* name) {
    std::snprintf(g_lat.backend, sizeof g_lat.backend, "%s", name ? name : "");
}
void diag_latency_set_present_mode(int mode) { g_lat.present_mode = mode; }

// Writes the last window frames as a JSON array, oldest first, and returns the length. Times are
// in microseconds from the input stamp of the first frame listed; a window below 1 means 120.
int diag_latency_frames_json(char* out, int size, int window) {
    if (!out || size <= 0) return 0;
    if (window < 1) window = 120;
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(window), g_lat.count);
    int pos = std::snprintf(out, static_cast<size_t>(size), "[");
    uint64_t base = 0;
    bool first = true, have_base = false;
    for (uint64_t seq = g_lat.count - n; seq < g_lat.count; ++seq) {
        const LatencyRingEntry* e = entry(seq);
        if (!e) continue;
        // Ends the list early when space runs short; the frames left out are then the newest ones.
        if (size - pos < 128) break;
        if (!have_base) {
            base = e->input;
            have_base = true;
        }
        // A missing stamp becomes -1. One earlier than the base gives 0, since the smaller of the
        // two is subtracted. At 1 MHz with a base of 1000, a stamp of 4000 gives 3000.0.
        auto rel = [&](uint64_t t) { return t ? us(t - std::min(t, base)) : -1.0; };
        pos += std::snprintf(out + pos, static_cast<size_t>(size - pos),
                             "%s{\"f\":%llu,\"input\":%.1f,\"paced\":%.1f,\"swap_begin\":%.1f,\"swap_end\":%.1f}",
                             first ? "" : ",", static_cast<unsigned long long>(e->seq), rel(e->input), rel(e->paced),
                             rel(e->swap_begin), rel(e->swap_end));
        first = false;
    }
    // Two bytes are needed, one for the bracket and one for the terminator.
    if (size - pos > 1) pos += std::snprintf(out + pos, static_cast<size_t>(size - pos), "]");
    return pos;
}

// Writes one JSON object with the mean, extremes and percentiles of four intervals over the last
// window frames, 240 by default. An interval without samples prints zeros and n of 0.
int diag_latency_summary_json(char* out, int size, int window) {
    if (!out || size <= 0) return 0;
    if (window <= 0) window = 240;
    // Each row names its two phases as phase_of numbers them. Only frame_period looks back to the
    // previous frame.
    struct Stat {
        const char* name;
        int from, to;
        bool cross;
    } stats[] = {{"frame_period", 0, 0, true},
                 {"input_to_swap", 0, 2, false},
                 {"swap_block", 2, 3, false},
                 {"input_to_paced", 0, 1, false}};
    int pos = std::snprintf(out, static_cast<size_t>(size), "{\"backend\":\"%s\",\"present_mode\":%d,\"frames\":%llu",
                            g_lat.backend, g_lat.present_mode, static_cast<unsigned long long>(g_lat.count));
    for (const Stat& s : stats) {
        std::vector<double> v = intervals(window, s.from, s.to, s.cross);
        // Sorted so that the minimum, maximum and percentiles can be picked by index.
        std::sort(v.begin(), v.end());
        double mean = 0;
        for (double x : v) mean += x;
        const size_t n = v.size();
        if (n) mean /= static_cast<double>(n);
        const double mn = n ? v.front() : 0, mx = n ? v.back() : 0;
        // Takes the element at that index without interpolation: of 10 sorted values, p50 is index
        // 5 and p95 is index 9. The factors are below 1, so the index stays inside the vector.
        const double p50 = n ? v[static_cast<size_t>(n * 0.5)] : 0;
        const double p95 = n ? v[n < 2 ? 0 : static_cast<size_t>(n * 0.95)] : 0;
        // snprintf returns the length the text would have needed, so pos can pass size. This test
        // then stops further writing, where size - pos would be negative.
        if (pos < size)
            pos += std::snprintf(out + pos, static_cast<size_t>(size - pos),
                                 ",\"%s\":{\"mean_us\":%.1f,\"min_us\":%.1f,\"max_us\":%.1f,\"p50_us\":%.1f,"
                                 "\"p95_us\":%.1f,\"n\":%d}",
                                 s.name, mean, mn, mx, p50, p95, static_cast<int>(n));
    }
    if (pos < size) pos += std::snprintf(out + pos, static_cast<size_t>(size - pos), "}");
    // Brings the result back to what the buffer holds, without the terminator, when the text was
    // cut.
    return std::min(pos, size - 1);
}

// Records one present and returns its slot in the ring, where the caller can still change it. The
// pointer refers to this record only until kPresentRing more pushes reuse the slot.
PresentRingEntry* frame_present_ring_push(int kind, int width, int height, int output_width) {
    PresentRingEntry& e = g_present[g_present_count % kPresentRing];
    e = PresentRingEntry{};
    e.frame = static_cast<uint32_t>(host_frame_count);
    e.width = static_cast<uint16_t>(width);
    e.height = static_cast<uint16_t>(height);
    e.output_width = static_cast<uint16_t>(output_width);
    e.kind = static_cast<uint8_t>(kind);
    WidescreenStatus ws{};
    ws_get_status(&ws);
    e.wide_extra = static_cast<uint16_t>(ws.nw_extra > 0 ? ws.nw_extra : 0);
    e.gameplay = static_cast<uint8_t>(ws.gameplay != 0);
    e.suppressed = static_cast<uint8_t>(ws.suppressed != 0);
    // The mark is the last frame that drew 3D (it decides suppression); the
    // two counters are the frames since the last sprite tag and since the
    // last Gouraud primitive.
    const auto since = [&](int32_t mark) {
        // Subtracts in 64 bits with the mark read as unsigned: frame 500 and mark 480 give 20. A
        // mark of -1 reads as 4294967295, and the large negative result is caught by the range
        // checks below.
        return static_cast<int64_t>(ws.frame) - static_cast<int64_t>(static_cast<uint32_t>(mark));
    };
    const int64_t d = since(ws.last_3d_frame);
    // A distance that does not fit 32 bits is stored as the largest int32; a small negative one is
    // kept.
    e.frames_since_mark = d < INT32_MIN || d > INT32_MAX ? 2147483647 : static_cast<int32_t>(d);
    const auto counter = [&](int32_t mark) {
        // Stricter than the distance above: a negative value also becomes 0xFFFF, which therefore
        // means either no usable mark or at least 65535 frames.
        const int64_t c = since(mark);
        return static_cast<uint16_t>(c < 0 || c > 0xFFFF ? 0xFFFF : c);
    };
    e.counter_a = counter(ws.last_sprite_tag_frame);
    e.counter_b = counter(ws.last_gouraud_frame);
    ++g_present_count;
    return &e;
}

uint64_t frame_present_count() { return g_present_count; }

// Only the last kPresentRing records can be read. With three more pushes than slots, seq 3 is the
// oldest accepted and seq 2 is refused. Testing seq against the count first keeps the subtraction
// from wrapping.
bool frame_present_read(uint64_t seq, PresentRingEntry* out) {
    if (seq >= g_present_count || g_present_count - seq > kPresentRing || !out) return false;
    *out = g_present[seq % kPresentRing];
    return true;
}

// Stores a record on each call and does not check that anything changed; that decision is the
// caller's. The frame count is capped, so a stored 0xFFFF means 65535 or more.
void frame_transition_push(uint8_t reading, uint8_t loading, uint8_t accelerating, uint32_t loading_frames) {
    TransitionRingEntry& e = g_transitions[g_transition_count % kTransitionRing];
    e = TransitionRingEntry{static_cast<uint32_t>(host_frame_count), static_cast<uint32_t>(platform_ticks_ms()),
                            static_cast<uint16_t>(loading_frames > 0xFFFE ? 0xFFFF : loading_frames), reading,
                            loading, accelerating};
    ++g_transition_count;
}

uint64_t frame_transition_count() { return g_transition_count; }

// Keeps the same limits as frame_present_read, for the transition ring.
bool frame_transition_read(uint64_t seq, TransitionRingEntry* out) {
    if (seq >= g_transition_count || g_transition_count - seq > kTransitionRing || !out) return false;
    *out = g_transitions[seq % kTransitionRing];
    return true;
}

// Reads the environment on the first call only; until diag_perf_reset, later calls return at once.
// An invalid interval or window is reported and ignored, leaving the default interval or no
// window.
void diag_perf_init() {
    if (g_perf.inited) return;
    g_perf.inited = true;
    g_perf.enabled = g_perf.on.get();
    if (!g_perf.enabled) return;
    if (const char* ms = std::getenv("PSX_RUNTIME_PERF_DIAG_MS")) {
        uint64_t v = 0;
        const char* end = nullptr;
        // The whole text must be a number. One outside the range is clamped and not refused, so
        // 100 becomes 250.
        if (parse_u64(ms, &v, &end) && *end == '\0')
            g_perf.interval_ms = static_cast<uint32_t>(std::clamp<uint64_t>(v, 250, 600000));
        else
            std::fprintf(stderr, "kelvane: ignoring invalid PSX_RUNTIME_PERF_DIAG_MS='%s'\n", ms);
    }
    if (const char* w = std::getenv("PSX_BENCH_WINDOW")) {
        uint64_t a = 0, b = 0;
        const char* end = nullptr;
        // The tests run left to right, so the text after the colon is parsed only once the colon
        // is known to be there. For example, 600:1200 sets the start to 600 and the end to 1200.
        if (parse_u64(w, &a, &end) && *end == ':' && parse_u64(end + 1, &b, &end) && *end == '\0' && a >= 1 &&
            b > a) {
            g_perf.bench = true;
            g_perf.bench_start = a;
            g_perf.bench_end = b;
        } else {
            std::fprintf(stderr,
                         "kelvane: ignoring invalid PSX_BENCH_WINDOW='%s' (expected start:end, start >= 1, end > "
                         "start)\n",
                         w);
        }
    }
    std::printf("kelvane: runtime perf diagnostics enabled: interval=%u ms", g_perf.interval_ms);
    if (g_perf.bench)
        std::printf(", bench=%llu:%llu", static_cast<unsigned long long>(g_perf.bench_start),
                    static_cast<unsigned long long>(g_perf.bench_end));
    std::printf("\n");
    std::fflush(stdout);
}

// Returns to the state before diag_perf_init, which must run again to re-enable anything. The old
// report values may stay, because with have_last cleared the next report only replaces them.
void diag_perf_reset() {
    g_perf.inited = g_perf.enabled = false;
    // Drops the value the flag has cached, so the next init evaluates the switch again.
    g_perf.on.cache = -1;
    g_perf.interval_ms = 5000;
    std::fill(g_perf.work, g_perf.work + kPerfWorkKinds, 0);
    g_perf.step_end = 0;
    g_perf.have_last = false;
    g_perf.bench = g_perf.bench_started = g_perf.bench_done = false;
}

// Ticks must come from the platform counter, since the report converts them with its frequency. An
// unknown kind is ignored.
void diag_perf_add_work(int which, uint64_t ticks) {
    if (g_perf.enabled && which >= 0 && which < kPerfWorkKinds) g_perf.work[which] += ticks;
}

void diag_perf_step_begin() {
    if (!g_perf.enabled) return;
    // The guest ran from the end of the previous step to now.
    const uint64_t now = platform_perf_counter();
    // Skipped before the first step has ended, when there is no earlier time to measure from.
    if (g_perf.step_end && now > g_perf.step_end) g_perf.work[kPerfGuest] += now - g_perf.step_end;
}

// Pairs with diag_perf_step_begin: the time from here to the next begin is counted as guest work.
void diag_perf_step_end() {
    if (g_perf.enabled) g_perf.step_end = platform_perf_counter();
}

// Meant to be called often: it returns until the interval has passed since the last report. The
// first call prints nothing and only sets the starting values, as rates need two points.
void diag_perf_report() {
    if (!g_perf.enabled) return;
    const uint64_t now = platform_perf_counter();
    const uint64_t f = frequency();
    if (g_perf.have_last && (now - g_perf.last.stamp) * 1000 / f < g_perf.interval_ms) return;
    PerfSnapshot cur{};
    perf_snapshot(&cur, now, true);
    SpuAudioStats spu{};
    spu_get_audio_stats(&spu);
    double fill = 0, correction = 0;
    uint64_t underruns = 0, overflows = 0;
    audio_stats(&fill, nullptr, &underruns, &overflows, &correction, nullptr, nullptr);
    uint64_t gl[6] = {};
    gl_timing_counters(gl);
    uint64_t load_total_us = 0, load_max_us = 0, load_last_us = 0;
    overlay_dll_load_time_stats(&load_total_us, &load_max_us, &load_last_us);
    if (g_perf.have_last) {
        const PerfSnapshot& was = g_perf.last;
        // Cannot be zero here, because at least the interval, itself no less than 250 ms, has
        // passed. The rates below divide by it.
        const double s = static_cast<double>(now - was.stamp) / static_cast<double>(f);
        const double guest = static_cast<double>(cur.frame - was.frame) / s;
        const double spu_hz = static_cast<double>(spu.pushed[0] - g_perf.last_spu_frames) / s;
        // Milliseconds of work per second of wall time, so 1000 would be a fully used second. At 1
        // MHz, 2,000,000 ticks of work over 5 seconds give 400.
        auto ms_per_s = [&](int i) {
            return static_cast<double>(cur.work[i] - was.work[i]) * 1000.0 / static_cast<double>(f) / s;
        };
        auto per_s = [&](uint64_t a, uint64_t b) { return static_cast<double>(a - b) / s; };
        auto gl_per_s = [&](int i) { return per_s(gl[i], g_perf.last_gl[i]); };
        // Applies only to the counters that hold ticks, elements 3 to 5.
        auto gl_ms_per_s = [&](int i) { return gl_per_s(i) * 1000.0 / static_cast<double>(f); };
        auto ull = [](uint64_t v) { return static_cast<unsigned long long>(v); };
        // Values with a plus sign before the number count from the previous report, apart from the
        // signed audio correction. The audio fill, load times, first divergence and last dispatch
        // delta are current values.
        std::printf("kelvane: runtime cadence: guest=%.2f Hz, spu=%.1f Hz, audio_fill=%.1f ms, underruns=+%llu, "
                    "overflows=+%llu, corr=%+.5f; GL upload=%.1f calls/s %.1f rect/s %.2f Mpix/s, cpu=%.1f tex=%.1f "
                    "draw=%.1f ms/s; work guest=%.1f pacer=%.1f autocapture=%.1f provider_poll=%.1f ms/s, dirty=%.0f "
                    "insn/s %.0f dispatch/s; overlay native=+%llu interp=+%llu hot_native=0x%08X/+%llu shadow=+%llu "
                    "div=+%llu first_div=0x%08X loads=+%u revalidations=+%u load_wall=%.1f ms max=%.1f last=%.1f ms; "
                    "capture triggers=+%u overlays=+%d last_dispatch_delta=%llu\n",
                    guest, spu_hz, fill, ull(underruns - g_perf.last_underruns), ull(overflows - g_perf.last_overflows),
                    correction, gl_per_s(0), gl_per_s(1), gl_per_s(2) / 1e6, gl_ms_per_s(3), gl_ms_per_s(4),
                    gl_ms_per_s(5), ms_per_s(kPerfGuest), ms_per_s(kPerfPacer), ms_per_s(kPerfCapture),
                    ms_per_s(kPerfProviderPoll), per_s(cur.dirty_insns, was.dirty_insns),
                    per_s(cur.dirty_dispatches, was.dirty_dispatches), ull(cur.native - was.native),
                    ull(cur.interp - was.interp), cur.hot_address, ull(cur.hot_count),
                    ull(cur.shadow_calls - was.shadow_calls), ull(cur.divergences - was.divergences),
                    cur.first_divergence, cur.loads - was.loads, cur.revalidations - was.revalidations,
                    static_cast<double>(load_total_us) / 1000.0, static_cast<double>(load_max_us) / 1000.0,
                    static_cast<double>(load_last_us) / 1000.0, cur.capture_triggers - was.capture_triggers,
                    cur.capture_loads - was.capture_loads, ull(cur.last_dispatch_delta));
        std::fflush(stdout);
    }
    // Every starting value moves on together, on the first call too, so that the next report's
    // rates all cover the same time span.
    g_perf.have_last = true;
    g_perf.last = cur;
    g_perf.last_spu_frames = spu.pushed[0];
    g_perf.last_underruns = underruns;
    g_perf.last_overflows = overflows;
    std::copy(gl, gl + 6, g_perf.last_gl);
}

// Compares frame numbers for equality, so it has to run while host_frame_count is exactly at the
// start and again exactly at the end; a skipped start leaves the window unopened. A window of
// 600:1200 covers 600 frames.
void diag_bench_check() {
    if (!g_perf.enabled || !g_perf.bench || g_perf.bench_done) return;
    if (!g_perf.bench_started && host_frame_count == g_perf.bench_start) {
        g_perf.bench_started = true;
        perf_snapshot(&g_perf.bench_snapshot, platform_perf_counter(), false);
    }
    // The call that opens the window cannot also close it, because init accepts only an end
    // greater than the start.
    if (!g_perf.bench_started || host_frame_count != g_perf.bench_end) return;
    PerfSnapshot e{};
    perf_snapshot(&e, platform_perf_counter(), false);
    const PerfSnapshot& b = g_perf.bench_snapshot;
    const double f = static_cast<double>(frequency());
    // Both arguments are platform counter ticks, whether time stamps or sums of work.
    auto ms = [&](uint64_t end, uint64_t start) { return static_cast<double>(end - start) * 1000.0 / f; };
    auto ull = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    std::printf("[BENCH] window=%llu:%llu frames=%llu wall_ms=%.3f guest_work_ms=%.3f pacer_ms=%.3f "
                "autocapture_main_ms=%.3f provider_poll_ms=%.3f dirty_insns=+%llu dirty_dispatches=+%llu "
                "overlay_native=+%llu overlay_interp=+%llu overlay_loads=+%u overlay_invalidations=+%u "
                "overlay_unregistered=+%u overlay_stale=+%llu overlay_revalidations=+%u capture_triggers=+%u "
                "capture_overlays=+%d capture_last_dispatch_delta=%llu\n",
                ull(g_perf.bench_start), ull(g_perf.bench_end), ull(e.frame - b.frame), ms(e.stamp, b.stamp),
                ms(e.work[kPerfGuest], b.work[kPerfGuest]), ms(e.work[kPerfPacer], b.work[kPerfPacer]),
                ms(e.work[kPerfCapture], b.work[kPerfCapture]), ms(e.work[kPerfProviderPoll], b.work[kPerfProviderPoll]),
                ull(e.dirty_insns - b.dirty_insns), ull(e.dirty_dispatches - b.dirty_dispatches),
                ull(e.native - b.native), ull(e.interp - b.interp), e.loads - b.loads,
                e.invalidations - b.invalidations, e.no_manifest - b.no_manifest, ull(e.stale - b.stale),
                e.revalidations - b.revalidations, e.capture_triggers - b.capture_triggers,
                e.capture_loads - b.capture_loads, ull(e.last_dispatch_delta));
    std::fflush(stdout);
    // Limits the result to one line until diag_perf_reset.
    g_perf.bench_done = true;
}
