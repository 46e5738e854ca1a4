// Interrupt-source trace of the debug interface: every raised line and every
// frame boundary. The debug subsystem's device-event probe sets the flag and
// the recorder while it is on; off, the hook is one test.
#pragma once

#include <cstdint>

using DbgDevtraceFn = void (*)(uint32_t source, uint32_t value);

extern int dbg_devtrace_on;
void dbg_devtrace_record_slow(uint32_t source, uint32_t value);
inline void dbg_devtrace_record(uint32_t source, uint32_t value) {
    if (__builtin_expect(dbg_devtrace_on, 0)) dbg_devtrace_record_slow(source, value);
}
void dbg_set_devtrace(DbgDevtraceFn fn);
