// The fatal halt and the run report, as the emulated machine calls them.
// The host shell installs its report writer and fatal dump at start-up;
// until then the halt only prints and exits.
#pragma once

// The one exit for inconsistent emulation state. Prints "FATAL: <text>" to
// stderr; on the first call records the text as the run's reason (replacing
// one an exception or abort left), has the installed writer write the run
// report and the installed fatal dump run; then exits with status 1, or,
// while a debug server is live, prints where it listens and answers its
// requests forever (so the rings can be read post mortem). A
// second call (a fault inside the first, or a halting report writer) exits
// at once with status 1. Never returns.
[[noreturn]] void crash_fatal_halt(const char* text);
// Called with the text first by crash_fatal_halt; a rescue that can undo
// the cause does not return.
void crash_set_fatal_rescue(void (*rescue)(const char* text));

// Writes the run report with a reason (detail may be null); nothing while no
// writer is installed. Does not record the reason.
void crash_write_report(const char* reason, const char* detail);

using CrashReportWriter = void (*)(const char* reason, const char* detail);
void crash_set_report_writer(CrashReportWriter writer);
using CrashFatalDump = void (*)();
void crash_set_fatal_dump(CrashFatalDump dump);

// The reason the run ended, null until a fatal halt, crash or abort records
// one. Once set it is never cleared; the exit report and the watchdog's
// automatic dumps stand down while it is set.
const char* crash_reason();
// Records text as the reason when none is recorded yet; true when it did.
bool crash_record_reason(const char* text);
