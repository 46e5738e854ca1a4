/*
 * Holds the device-event flag and forwards each record to the installed recorder.
 */
#include "debug/services/dbg_devtrace.h"

namespace {
DbgDevtraceFn g_fn = nullptr;
}

int dbg_devtrace_on = 0;

void dbg_devtrace_record_slow(uint32_t source, uint32_t value) {
    if (g_fn) g_fn(source, value);
}

void dbg_set_devtrace(DbgDevtraceFn fn) { g_fn = fn; }
