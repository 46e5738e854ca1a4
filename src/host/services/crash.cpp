#include "host/services/crash.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "debug/services/dbg.h"
#include "platform/process.h"

namespace {
CrashReportWriter g_writer = nullptr;
CrashFatalDump g_fatal_dump = nullptr;
std::atomic<bool> g_halting{false};
std::atomic<const char*> g_reason{nullptr};
void (*g_rescue)(const char*) = nullptr;
}  // namespace

void crash_set_fatal_rescue(void (*rescue)(const char* text)) { g_rescue = rescue; }

void crash_set_report_writer(CrashReportWriter writer) { g_writer = writer; }
void crash_set_fatal_dump(CrashFatalDump dump) { g_fatal_dump = dump; }

void crash_write_report(const char* reason, const char* detail) {
    if (g_writer) g_writer(reason ? reason : "", detail);
}

const char* crash_reason() { return g_reason.load(std::memory_order_acquire); }

bool crash_record_reason(const char* text) {
    const char* none = nullptr;
    return g_reason.compare_exchange_strong(none, text ? text : "(fatal)", std::memory_order_acq_rel);
}

void crash_fatal_halt(const char* text) {
    const char* t = text ? text : "(fatal)";
    if (g_rescue && !g_halting.load()) g_rescue(t);
    std::fprintf(stderr, "FATAL: %s\n", t);
    std::fflush(stderr);
    // A fault or a halt inside the first halt (the report writer, the dump,
    // an exit handler) must neither recurse nor run the exit handlers again.
    if (g_halting.exchange(true)) {
        // (Its exit handlers may not have ended the children yet.)
        platform_kill_child_groups();
        _exit(1);
    }
    g_reason.store(t, std::memory_order_release);
    crash_write_report(t, nullptr);
    if (g_fatal_dump) g_fatal_dump();
    // With a debug server listening, the halted machine stays up so its
    // rings can still be queried.
    int live = 0, port = 0;
    dbg_server_status(&live, &port);
    if (!live) std::exit(1);
    std::fprintf(stderr,
                 "FATAL: %s \xE2\x80\x94 emulation halted; TCP debug server stays live on port %d for post-mortem "
                 "ring queries.\n",
                 t, port);
    std::fflush(stderr);
    for (;;) {
        dbg_poll();
        usleep(1000);
    }
}
