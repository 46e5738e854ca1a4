#include "host/services/crash.h"

#include <cstdio>
#include <cstdlib>

namespace {
CrashReportWriter g_writer = nullptr;
}

void crash_set_report_writer(CrashReportWriter writer) { g_writer = writer; }

void crash_write_report(const char* reason, const char* detail) {
    if (g_writer) g_writer(reason ? reason : "", detail);
}

void crash_fatal_halt(const char* text) {
    const char* t = text ? text : "";
    std::fprintf(stderr, "FATAL: %s\n", t);
    std::fflush(stderr);
    crash_write_report(t, nullptr);
    std::exit(1);
}
