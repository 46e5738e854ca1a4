// The fatal halt and the run report, as the emulated machine calls them.
// The host shell installs its report writer at start-up; until then the halt
// only prints and exits.
#pragma once

// Prints "FATAL: <text>" to stderr, has the installed writer record the text
// as the run's fatal reason, and exits with status 1. Never returns.
[[noreturn]] void crash_fatal_halt(const char* text);

// Writes the run report with a reason (detail may be null); nothing while no
// writer is installed.
void crash_write_report(const char* reason, const char* detail);

using CrashReportWriter = void (*)(const char* reason, const char* detail);
void crash_set_report_writer(CrashReportWriter writer);
