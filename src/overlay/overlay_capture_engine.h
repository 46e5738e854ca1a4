// The capture engine: from time to time it snapshots guest RAM together with
// the interpreter's evidence (executed words, dispatch entries) into a
// capture file for the compile step, on a low-priority writer thread; before
// a CD load overwrites executed code it preserves those pages through a
// second writer thread; it records the CD loads, and at exit it drains both
// writers and takes one last whole-RAM capture.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// Bounds of the engine's retries and queues.
constexpr uint32_t kOverlayCaptureMaxWriteAttempts = 50;   // a periodic job, then dropped
constexpr uint32_t kOverlayCaptureMaxHandoffAttempts = 50; // a refused compile start, then dropped
constexpr uint32_t kOverlayPreserveQueueMax = 32;          // queued preservations (2 MiB each)
constexpr uint32_t kOverlayPreserveMaxAttempts = 50;       // per preservation while running
constexpr uint32_t kOverlayPreserveShutdownAttempts = 5;   // per preservation once stopping
constexpr uint32_t kOverlayCdLoadMax = 4096;               // CD-load table entries
constexpr uint64_t kOverlayCdLoadMaxBytes = 64ull << 20;   // bytes the table keeps in all

// What the engine reads of the rest of the program. Start-up installs the
// host's; tests install their own clock and counters. A null member keeps
// the built-in default (frame 0, the monotonic clock, the interpreter's
// counters and RAM, drive and provider idle, provider start refused).
struct OverlayCaptureEnv {
    uint64_t (*frame)();
    uint64_t (*ms)();
    uint64_t (*dirty_dispatches)();
    uint64_t (*dirty_insns)();
    int (*cd_busy)();
    int (*game_entered)();
    int (*provider_busy)();
    int (*provider_start)();  // 1 when a compile run started
    int (*valid_regions)();
    const uint8_t* (*ram)();
};
void overlay_capture_set_env(const OverlayCaptureEnv* env);

// One capture in flight: copies of RAM and both bitmaps, the pages to emit.
struct OverlayCaptureJob {
    std::vector<uint8_t> ram;
    std::vector<uint32_t> entry, exec, selection;
    uint32_t words = 16;
    uint64_t result = 0;
    uint64_t sequence = 0;
    uint64_t next_retry_frame = 0;
    uint32_t attempts = 0;
};
// Copies RAM and the live bitmaps now; null when memory runs out.
std::unique_ptr<OverlayCaptureJob> overlay_capture_job_create(uint32_t start, uint32_t end, bool select);

// Set-up (the set-up worker).
int overlay_capture_set_store(const char* path);
void overlay_capture_set_enabled(int flag);
void overlay_capture_set_autocapture(int flag);

// Once per frame, on the main thread, before the compile provider's pump.
void overlay_capture_tick();

// Preservation and CD loads (called from CD-ROM DMA on the main thread).
void overlay_capture_do_preserve_range(uint32_t address, uint32_t length);
void overlay_capture_do_note_cd_load(uint32_t address, uint32_t length, const uint8_t* bytes);
int overlay_capture_load_count();

// Synchronous captures on the calling thread; FNV-64 or 0.
uint64_t overlay_capture_write_now(const char* reason, uint32_t start, uint32_t end, bool widen);
uint64_t overlay_capture_write_manual();

int overlay_capture_preserve_start();
int overlay_capture_preserve_enqueue(std::unique_ptr<OverlayCaptureJob> job);

// Shut-down, in this order, after the compile provider has stopped; then
// overlay_capture_write_manual.
void overlay_capture_writer_stop();
void overlay_capture_shutdown();

// Diagnostics.
const char* overlay_capture_gate_name();
void overlay_capture_backoff_stats(uint32_t* mult, uint32_t* futile);
void overlay_capture_writer_status(int* armed, int* writer_state, int* has_job, uint32_t* attempts, int* pending,
                                   uint32_t* handoff_attempts);
void overlay_capture_trigger_stats(int* autocapture, uint32_t* runs, uint64_t* dispatch_pressure);
uint64_t overlay_capture_insns_pressure();
uint64_t overlay_capture_ms_since_sample();
// Preservations waiting for the preserve writer.
uint32_t overlay_capture_preserve_queued();

// Stops both writers without writing and forgets every state (a fresh
// process as far as capture goes).
void overlay_capture_reset();
