// The host's records of its own frames: the frame-latency ring (input,
// pacing and present stamps), the present ring (what each present showed),
// the load-transition ring, and the optional perf and bench reports.
#pragma once

#include <cstddef>
#include <cstdint>

struct LatencyRingEntry {
    uint64_t input, paced, swap_begin, swap_end, seq;
};
constexpr uint32_t kLatencyRing = 4096;

void diag_latency_reset();
void diag_latency_begin();
// Phase 1 paced, 2 swap begin, 3 swap end; others are ignored.
void diag_frame_stamp(int phase);
void diag_latency_restamp_input();
void diag_latency_set_backend(const char* name);
void diag_latency_set_present_mode(int mode);
int diag_latency_frames_json(char* out, int size, int window);
int diag_latency_summary_json(char* out, int size, int window);
uint64_t diag_latency_count();
// Test hook: the performance-counter ticks of the stamps.
void diag_latency_set_clock(uint64_t (*now)(), uint64_t frequency);

struct PresentRingEntry {
    uint32_t frame;
    uint16_t width, height, output_width, wide_extra;
    uint8_t kind;  // 0 blank, 1 native43, 2 wide, 3 canonical
    uint8_t fallback, gameplay, suppressed;
    int32_t frames_since_mark;
    uint16_t counter_a, counter_b;
};
constexpr uint32_t kPresentRing = 4096;
PresentRingEntry* frame_present_ring_push(int kind, int width, int height, int output_width);
uint64_t frame_present_count();
bool frame_present_read(uint64_t seq, PresentRingEntry* out);

// One load-transition edge: the frame step's (reading, loading,
// accelerating) triple changed.
struct TransitionRingEntry {
    uint32_t frame;
    uint32_t ticks;           // milliseconds
    uint16_t loading_frames;  // consecutive loading frames, 0xFFFF when more
    uint8_t reading;
    uint8_t loading;
    uint8_t accelerating;
};
constexpr uint32_t kTransitionRing = 512;
void frame_transition_push(uint8_t reading, uint8_t loading, uint8_t accelerating, uint32_t loading_frames);
uint64_t frame_transition_count();
bool frame_transition_read(uint64_t seq, TransitionRingEntry* out);

// Perf and bench reports (PSX_RUNTIME_PERF_DIAG, _MS, PSX_BENCH_WINDOW).
void diag_perf_init();
// Forgets the configuration and every total (a machine started again in
// the same process, as the tests do).
void diag_perf_reset();
// The four work tick totals, added by the frame step around its work.
enum PerfWork { kPerfGuest, kPerfPacer, kPerfCapture, kPerfProviderPoll, kPerfWorkKinds };
void diag_perf_add_work(int which, uint64_t ticks);
// The frame step's start adds the guest's time since the previous step's
// end to the guest-work total.
void diag_perf_step_begin();
void diag_perf_step_end();
void diag_perf_report();
void diag_bench_check();
