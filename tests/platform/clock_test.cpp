#include "platform/clock.h"

#include <gtest/gtest.h>

namespace {

TEST(Clock, CountersAreMonotonicAndAgree) {
    EXPECT_EQ(platform_perf_frequency(), 1'000'000'000ull);
    const uint64_t c0 = platform_perf_counter();
    const uint64_t m0 = platform_ticks_ms();
    const uint64_t c1 = platform_perf_counter();
    EXPECT_LE(c0, c1);
    // The millisecond clock is the same clock, scaled.
    EXPECT_LE(c0 / 1'000'000ull, m0);
    EXPECT_LE(m0, c1 / 1'000'000ull + 1);
}

TEST(Clock, SleepsAtLeastTheRequestedTime) {
    const uint64_t t0 = platform_perf_counter();
    platform_sleep_ms(20);
    const uint64_t t1 = platform_perf_counter();
    EXPECT_GE(t1 - t0, 20'000'000ull);

    const uint64_t deadline = platform_perf_counter() + 15'000'000ull;
    platform_sleep_until(deadline);
    EXPECT_GE(platform_perf_counter(), deadline);
}

TEST(Clock, ZeroAndPastDeadlinesReturnAtOnce) {
    // Bounds are generous: these must not sleep at all, but CI may be loaded.
    const uint64_t t0 = platform_perf_counter();
    platform_sleep_ms(0);
    platform_sleep_until(0);
    platform_sleep_until(t0);
    EXPECT_LT(platform_perf_counter() - t0, 500'000'000ull);
}

}  // namespace
