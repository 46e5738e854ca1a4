/*
 * Holds frames to a steady rate by waiting for an absolute deadline, and decides from the host's
 * timing settings whether driver vsync may be used as well. The next deadline is counted from the
 * previous one rather than from the moment of waking, so small delays do not add up. The wait goes
 * from coarse sleeps to a precise sleep and ends in a short spin. Its clock is passed in as a set
 * of functions, so the wait can run on another time source.
 */
#include "host/pacer.h"

#include <cmath>
#include <cstdio>

#include "platform/clock.h"

HostTiming g_host_timing;

namespace {
uint64_t default_counter() { return platform_perf_counter(); }
uint64_t default_frequency() { return platform_perf_frequency(); }
}  // namespace

const PacerClock& pacer_default_clock() {
    static const PacerClock clock{default_counter, default_frequency, host_sleep_ms, platform_sleep_until};
    return clock;
}

uint64_t pacer_period_ticks(double period_ms, uint64_t frequency) {
    const double ticks = period_ms / 1000.0 * static_cast<double>(frequency);
    // Written as a negation so that NaN gives 0 too, like zero and negative periods.
    if (!(ticks > 0.0)) return 0;
    // Converting a double of 2^64 or more to uint64_t is undefined, so it saturates first.
    if (ticks >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(ticks);
}

void pacer_wait(FramePacer* pacer, double period_ms, const PacerClock& clock) {
    if (!pacer) return;
    const uint64_t f = clock.frequency();
    const uint64_t ticks = pacer_period_ticks(period_ms, f);
    const uint64_t now = clock.counter();
    const uint64_t d = pacer->deadline;
    // Far behind (a stall, a modal menu): start a fresh cadence rather than
    // racing through a burst of catch-up frames. Saturating sums keep huge
    // periods from wrapping.
    const uint64_t late_limit = (ticks > (UINT64_MAX - d) / 12) ? UINT64_MAX : d + 12 * ticks;
    auto add = [](uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
    // A deadline of 0 means not started: the first call sets the cadence and returns without
    // waiting.
    if (d == 0 || now >= late_limit) {
        pacer->deadline = add(now, ticks);
        return;
    }
    // Slightly late: no wait, and the cadence is kept so later frames catch up. With d = 1000 and
    // 100 ticks a frame, arriving at 1150 sets 1100, while arriving at 2200 or later starts
    // afresh.
    if (now >= d) {
        pacer->deadline = add(d, ticks);
        return;
    }
    if (f != 0) {
        for (;;) {
            const uint64_t c = clock.counter();
            if (c >= d) break;
            const uint64_t remaining = d - c;
            const uint64_t slice = remaining < ticks ? remaining : ticks;
            const uint64_t ms = static_cast<uint64_t>(static_cast<long double>(slice) * 1000 / f);
            // Sleeps stop 1 ms short and the counter is read again after each: 10 ms left sleeps
            // 9. Below 2 ms the finer wait takes over.
            if (ms < 2) break;
            clock.sleep_ms(static_cast<uint32_t>(ms - 1 > 1000000 ? 1000000 : ms - 1));
        }
        // The last millisecond or two: slept on the deadline itself, but for
        // a fraction that is spun, since a wake-up may come that late.
        // Polling the counter for all of it cost a tenth of a core.
        const uint64_t spin = pacer_period_ticks(kPacerSpinMs, f);
        // The comparison keeps d - spin from wrapping below zero, and a clock may leave
        // sleep_until null.
        if (clock.sleep_until && d > spin) clock.sleep_until(d - spin);
        while (clock.counter() < d) {
        }
    }
    pacer->deadline = add(d, ticks);
}

bool pacer_panel_matches_rate(double panel_hz, double period_ms) {
    if (panel_hz <= 0.0 || period_ms <= 0.0) return false;
    const double r = 1000.0 / period_ms;
    // Within 2 percent: a 60 Hz cadence accepts 58.8 to 61.2 Hz, so a 75 Hz panel does not match.
    return std::fabs(panel_hz - r) <= 0.02 * r;
}

int pacer_panel_matches(const HostTiming& t) { return pacer_panel_matches_rate(t.panel_hz, t.period_ms); }

int pacer_driver_vsync_allowed(const HostTiming& t) {
    return t.vsync != 0 && !t.vsync_disabled_for_good && t.period_ms > 0.0 && !t.frame_interpolation &&
           pacer_panel_matches(t);
}

int pacer_vsync_mode(const HostTiming& t) {
    if (t.frame_interpolation || t.period_ms <= 0.0 || !pacer_driver_vsync_allowed(t)) return 0;
    // Returns the configured mode number itself, not just on or off.
    return t.vsync;
}

int pacer_enabled(const HostTiming& t) {
    // The OpenGL backend times its own presents while it blends frames.
    if (t.frame_interpolation && t.gl_present_ready && t.gl_blend_active) return 0;
    return t.period_ms > 0.0;
}

// The vsync test precedes the reasons for its absence, so the line agrees with
// pacer_driver_vsync_allowed.
std::string pacer_cadence_line(const HostTiming& t) {
    char line[200];
    const double p = t.period_ms, h = t.panel_hz;
    if (p <= 0.0) {
        std::snprintf(line, sizeof line, "kelvane: present cadence: uncapped (no pacer, no vsync)\n");
    } else if (pacer_driver_vsync_allowed(t)) {
        std::snprintf(line, sizeof line,
                      "kelvane: present cadence: driver vsync (%.1f Hz panel; wall-clock cap %.4f ms/frame)\n", h, p);
    } else if (t.vsync == 0 || t.frame_interpolation) {
        std::snprintf(line, sizeof line, "kelvane: present cadence: wall-clock pacer (%.4f ms/frame)\n", p);
    } else if (h > 0.0) {
        std::snprintf(line, sizeof line,
                      "kelvane: present cadence: wall-clock pacer (%.4f ms/frame); driver vsync off on %.0f Hz panel\n",
                      p, h);
    } else {
        std::snprintf(line, sizeof line,
                      "kelvane: present cadence: wall-clock pacer (%.4f ms/frame); driver vsync off (host refresh "
                      "unknown)\n",
                      p);
    }
    return line;
}

void pacer_log_cadence() {
    std::fputs(pacer_cadence_line().c_str(), stdout);
    std::fflush(stdout);
}

void pacer_adopt_panel_refresh(double panel_hz, HostTiming& t) {
    if (!(panel_hz > 0.0)) return;
    // Stored before the test, which reads it, and kept even when the rates do not match.
    t.panel_hz = panel_hz;
    if (pacer_panel_matches(t)) {
        // Takes the panel's exact rate: at 59.94 Hz a period of 16.6667 ms becomes 16.6834, so
        // pacer and panel do not drift apart.
        t.period_ms = 1000.0 / panel_hz;
        std::printf("kelvane: sync-to-host-refresh: pacing to %.1f Hz panel (%.4f ms/frame)\n", panel_hz, t.period_ms);
    } else {
        std::printf("kelvane: host panel %.1f Hz does not match guest cadence; keeping %.2f Hz pacing\n", panel_hz,
                    t.period_ms > 0.0 ? 1000.0 / t.period_ms : 0.0);
    }
}

void host_sleep_ms(uint32_t ms) {
    if (ms == 0) return;
    platform_sleep_ms(ms > kPlatformSleepCapMs ? kPlatformSleepCapMs : ms);
}

uint64_t host_clock_ms() {
    const uint64_t f = platform_perf_frequency();
    if (f == 0) return platform_ticks_ms();
    // The product with 1000 can exceed 64 bits on a long-running counter, hence the 128-bit step.
    return static_cast<uint64_t>(static_cast<unsigned __int128>(platform_perf_counter()) * 1000 / f);
}
