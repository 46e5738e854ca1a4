// The run report (psx_last_run_report.json) and the process-level handlers
// that lead to it: the normal exit, the fatal halt, a crash signal and an
// abort. The report is built in a static buffer with async-signal-safe
// calls only, so the same code serves a faulting thread.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

#include <ucontext.h>

// Installs, once: the crash signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGTRAP) on an alternate stack, SIGABRT, the report writer and fatal dump
// behind the fatal halt, and the exit hook. Each signal leaves one line on
// stderr naming it and the report's file. Records the calling thread as the
// main thread and reads the module list while nothing has gone wrong yet.
void crash_install_handlers();
// Gives the calling thread an alternate signal stack (threads the host
// starts call it so a stack overflow there can still be reported).
void crash_thread_altstack();

// Why the run ended from the outside ("sdl_window_close", ...); a literal.
void crash_set_exit_origin(const char* text);
const char* crash_exit_origin();
// A signal asked the run to end (SIGINT, SIGTERM, SIGHUP, SIGUSR1,
// SIGPIPE): the exit origin becomes its name ("sigint", ...) and the
// report written at exit gives "signal_<n>" as its reason. Async-signal-safe.
void crash_note_exit_signal(int sig);
int crash_exit_signal();
// "SIGINT", ... ("signal" for one without a name here).
const char* crash_signal_name(int sig);
// Writes the report for the signal that ended the run now (a second
// signal, which then ends the process): its reason and exit origin both
// name sig. A report another thread is writing (the normal way out) is
// waited for and kept; one this thread was writing when the signal came is
// written again whole. Async-signal-safe.
void crash_report_on_exit_signal(int sig);

// Builds and writes the report. `uc`/`info` describe a crash signal (null
// otherwise). Does not record the reason.
void crash_write_report_for(const char* reason, const ucontext_t* uc, const siginfo_t* info);

// Formats at buffer + *pos; 0 (position unchanged) when it would not fit
// entirely or formatting fails, else 1 with the position advanced.
int crash_append(char* buffer, size_t capacity, size_t* pos, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Copies guest bytes from the scratchpad or RAM, clamped to the region's
// end; the number copied (0 elsewhere).
size_t crash_peek_guest(uint32_t address, uint8_t* out, int length);
// Appends the "native_stack" member (a scan of the stack from `sp` for
// return addresses into the program's code). Returns the new end.
size_t crash_native_stack_json(char* buffer, size_t capacity, size_t* pos, uintptr_t sp);

// One loaded module: where its code lies, for turning addresses into
// module + offset without calling the loader from a handler.
struct CrashModule {
    uintptr_t base;
    uintptr_t exec_lo, exec_hi;
    char name[512];
};
const CrashModule* crash_find_module(uintptr_t address);
// Bounds of the calling thread's stack when it is one the host knows.
bool crash_thread_stack(uintptr_t* lo, uintptr_t* hi);
void crash_register_thread_stack();

struct CrashText;
struct CpuContext;
// The guest CPU's registers as a JSON object (one line, or one member a
// line inside the report).
void crash_cpu_json(CrashText& t, const CpuContext& c, bool one_line);
// The guest memory windows around ra, s0, the last call's target, the
// overlay area and (when asked) the whole scratchpad.
void crash_guest_windows(CrashText& t, const CpuContext* c, bool with_scratchpad);

// True once a crash signal (a fault or an abort) is being reported: from
// then on only async-signal-safe calls may be made.
bool crash_handling_signal();

// Copies the published guest CPU context without trusting the pointer (a
// read the kernel checks); false when there is none or it is unreadable.
bool crash_copy_context(CpuContext* out);

// The report's file name.
constexpr const char* kCrashReportPath = "psx_last_run_report.json";
// Writes bytes to path through a temporary beside it and a rename, with
// async-signal-safe calls only; a planted link at the temporary's name is
// never followed. The temporary is "<path>.tmp.<pid>.0", so that a later
// start can tell a dead run's leftover from a live one's, unless
// `temporary` names it. True when the file is in place; otherwise the step
// that failed goes to *failed_step (when given) and errno holds its error
// (0 when what stands at `path` is left alone: the step says what it is,
// as platform_write_refusal words it).
bool crash_write_file_atomic(const char* path, const char* data, size_t size, const char** failed_step = nullptr,
                             const char* temporary = nullptr);
// The heartbeat's temporary, of a fixed name.
constexpr const char* kHeartbeatTemporary = "psx_freeze_heartbeat.json.tmp";
// Removes from the working folder the temporaries of the diagnostic files
// (run report, freeze dumps, heartbeat, exit trace, crash text, event ring)
// that a killed run left: those of processes that are gone, and the
// heartbeat's fixed one. Start-up calls it before anything is written.
int crash_remove_stale_temporaries();
