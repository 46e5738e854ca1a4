#include "host/services/crash.h"

#include <cstdio>
#include <cstdlib>

namespace {
CrashReportWriter g_writer = nullptr;
bool g_halting = false;
}  // namespace

void crash_set_report_writer(CrashReportWriter writer) { g_writer = writer; }

void crash_write_report(const char* reason, const char* detail) {
    if (g_writer) g_writer(reason ? reason : "", detail);
}

void crash_fatal_halt(const char* text) {
    const char* t = text ? text : "";
    std::fprintf(stderr, "FATAL: %s\n", t);
    std::fflush(stderr);
    // Only the first fatal reason is recorded; a writer that itself halts
    // must not recurse into another report.
    if (!g_halting) {
        g_halting = true;
        crash_write_report(t, nullptr);
    }
    std::exit(1);
}
