#include <gtest/gtest.h>

#include <cstdio>

#include "host/services/crash.h"

namespace {

TEST(CrashDeathTest, FatalHaltPrintsRunsTheReportWriterAndExits) {
    EXPECT_EXIT(crash_fatal_halt("boom 42"), ::testing::ExitedWithCode(1), "FATAL: boom 42");
    EXPECT_EXIT(
        {
            crash_set_report_writer([](const char* reason, const char*) {
                std::fprintf(stderr, "report:%s\n", reason);
            });
            crash_fatal_halt("why");
        },
        ::testing::ExitedWithCode(1), "FATAL: why\nreport:why");
}

}  // namespace
