// Monotonic time and sleeping. Everything here runs on CLOCK_MONOTONIC, so
// wall-clock adjustments never move deadlines.
#pragma once

#include <cstdint>

// Milliseconds since an arbitrary fixed point (boot), never going backwards.
uint64_t platform_ticks_ms();

// High-resolution counter in ticks of platform_perf_frequency() per second.
uint64_t platform_perf_counter();
// Ticks per second of platform_perf_counter (nanoseconds: 1,000,000,000).
uint64_t platform_perf_frequency();

// Longest single sleep, in milliseconds; longer requests are cut to it.
inline constexpr uint32_t kPlatformSleepCapMs = 1'000'000;

// Sleeps at least ms milliseconds (capped at kPlatformSleepCapMs), resuming
// after signal interruptions. 0 returns at once.
void platform_sleep_ms(uint32_t ms);

// Sleeps until platform_perf_counter() reaches deadline; returns at once when
// it already has; never sleeps longer than kPlatformSleepCapMs. Resumes after
// signal interruptions.
void platform_sleep_until(uint64_t deadline);
