#include "platform/clock.h"

#include <cerrno>
#include <ctime>

namespace {

constexpr uint64_t kNsPerSec = 1'000'000'000ull;

uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * kNsPerSec + uint64_t(ts.tv_nsec);
}

void sleep_until_ns(uint64_t deadline) {
    timespec ts{};
    ts.tv_sec = time_t(deadline / kNsPerSec);
    ts.tv_nsec = long(deadline % kNsPerSec);
    // An absolute deadline makes a resumed sleep after EINTR exact.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

}  // namespace

uint64_t platform_ticks_ms() { return now_ns() / 1'000'000ull; }

uint64_t platform_perf_counter() { return now_ns(); }

uint64_t platform_perf_frequency() { return kNsPerSec; }

void platform_sleep_ms(uint32_t ms) {
    if (ms == 0) return;
    if (ms > kPlatformSleepCapMs) ms = kPlatformSleepCapMs;
    sleep_until_ns(now_ns() + uint64_t(ms) * 1'000'000ull);
}

void platform_sleep_until(uint64_t deadline) {
    const uint64_t now = now_ns();
    if (deadline <= now) return;
    // A deadline from a corrupt or unset counter must not hang the caller.
    const uint64_t cap = now + uint64_t(kPlatformSleepCapMs) * 1'000'000ull;
    sleep_until_ns(deadline < cap ? deadline : cap);
}
