/*
 * Checks how a fatal halt prints its text, records it as the reason, calls the report writer and
 * then the dump, and exits with code 1. The halting cases run in a child process, so their
 * handlers and reasons do not reach the last test, which relies on no reason being recorded yet.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "host/services/crash.h"

namespace {

TEST(CrashDeathTest, FatalHaltPrintsRunsTheReportWriterAndExits) {
    EXPECT_EXIT(crash_fatal_halt("boom 42"), ::testing::ExitedWithCode(1), "FATAL: boom 42");
    EXPECT_EXIT(
        {
            crash_set_report_writer([](const char* reason, const char* detail) {
                std::fprintf(stderr, "report:%s:%s\n", reason, detail ? detail : "-");
                crash_fatal_halt("again");  // a halting writer does not recurse
            });
            crash_fatal_halt("why");
        },
        ::testing::ExitedWithCode(1), "FATAL: why\nreport:why:-\nFATAL: again\n$");
}

TEST(CrashDeathTest, FatalHaltRecordsItsTextOverAnEarlierReasonAndRunsTheDumpOnce) {
    EXPECT_EXIT(
        {
            crash_record_reason("signal_6");
            crash_set_report_writer([](const char* reason, const char*) {
                std::fprintf(stderr, "report:%s reason:%s\n", reason, crash_reason());
            });
            crash_set_fatal_dump([] {
                std::fprintf(stderr, "dump\n");
                // A halt from within the dump prints its line and exits; the expected text would
                // not match if the dump ran again.
                crash_fatal_halt("inside the dump");
            });
            crash_fatal_halt("first");
        },
        ::testing::ExitedWithCode(1), "FATAL: first\nreport:first reason:first\ndump\nFATAL: inside the dump\n$");
}

TEST(Crash, ReportWithoutWriterDoesNothingAndTheFirstReasonStays) {
    crash_set_report_writer(nullptr);
    // Writing a report does not record its reason, so the slot is still free for the first
    // recorder.
    crash_write_report("fail_fast_unknown_dispatch", nullptr);
    EXPECT_EQ(crash_reason(), nullptr);
    EXPECT_TRUE(crash_record_reason("seh"));
    EXPECT_FALSE(crash_record_reason("signal_6"));
    EXPECT_STREQ(crash_reason(), "seh");
}

}  // namespace
