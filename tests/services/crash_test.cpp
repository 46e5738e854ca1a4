#include <gtest/gtest.h>

#include <cstdio>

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

TEST(Crash, ReportWithoutWriterDoesNothing) {
    crash_set_report_writer(nullptr);
    crash_write_report("fail_fast_unknown_dispatch", nullptr);
}

}  // namespace
