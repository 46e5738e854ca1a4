// Display pacing and host timing: the frame period, whether driver vsync
// may take part, and the wall-clock pacer that holds the frame step until
// the next frame is due.
#pragma once

#include <cstdint>
#include <string>

constexpr double kNtscFramePeriodMs = 1000.0 / 59.94;
constexpr double kPalFramePeriodMs = 20.0;
constexpr uint32_t kNtscCyclesPerFrame = 564480;
constexpr uint32_t kPalCyclesPerFrame = 677376;

struct HostTiming {
    double period_ms = kNtscFramePeriodMs;  // 0 or less: uncapped
    double panel_hz = 0.0;                  // 0: unknown
    int vsync = 1;                          // 1 on, 0 immediate, -1 adaptive
    bool vsync_disabled_for_good = false;
    bool frame_interpolation = false;
    bool gl_present_ready = false;
    bool gl_blend_active = false;
};
// The one process-wide instance.
extern HostTiming g_host_timing;

struct FramePacer {
    uint64_t deadline = 0;  // performance-counter ticks; 0 = unset
};

// The clock the pacer runs on; the process's by default, tests bring their own.
struct PacerClock {
    uint64_t (*counter)();
    uint64_t (*frequency)();
    void (*sleep_ms)(uint32_t ms);
    // Sleeps until counter() reaches the tick given (at once when it has);
    // null: the pacer spins the rest of each wait instead.
    void (*sleep_until)(uint64_t deadline);
};
// How far short of the deadline the pacer's last sleep ends: the rest is
// spun, so the wait stays exact through a late wake-up of that much.
constexpr double kPacerSpinMs = 0.25;
const PacerClock& pacer_default_clock();

// Waits until the next deadline and advances it by one period.
void pacer_wait(FramePacer* pacer, double period_ms, const PacerClock& clock = pacer_default_clock());
// The period in counter ticks (no overflow for huge periods).
uint64_t pacer_period_ticks(double period_ms, uint64_t frequency);

bool pacer_panel_matches_rate(double panel_hz, double period_ms);
int pacer_panel_matches(const HostTiming& t = g_host_timing);
int pacer_driver_vsync_allowed(const HostTiming& t = g_host_timing);
int pacer_vsync_mode(const HostTiming& t = g_host_timing);
int pacer_enabled(const HostTiming& t = g_host_timing);
// The present-cadence line (with its line feed).
std::string pacer_cadence_line(const HostTiming& t = g_host_timing);
void pacer_log_cadence();

// Adopts the panel's refresh when it matches the guest cadence; prints the
// decision. A rate of 0 or less leaves everything as it is.
void pacer_adopt_panel_refresh(double panel_hz, HostTiming& t = g_host_timing);

void host_sleep_ms(uint32_t ms);
uint64_t host_clock_ms();
