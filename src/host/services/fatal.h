// The one fatal halt: inconsistent emulation state that cannot go on ends here.
#pragma once

// Records the text as the run's fatal reason and ends the process with
// status 1. Never returns.
[[noreturn]] void crash_fatal_halt(const char* text);

// The host installs its reporting handler at start-up (null restores the
// plain one). A handler that returns is followed by the exit anyway.
typedef void (*CrashFatalHandler)(const char* text);
void crash_set_fatal_handler(CrashFatalHandler handler);
