// Interrupt-source trace of the debug interface: every raised line and every
// frame boundary. Records nothing until the debug subsystem installs its ring.
#pragma once

#include <cstdint>

using DbgDevtraceFn = void (*)(uint32_t source, uint32_t value);

void dbg_devtrace_record(uint32_t source, uint32_t value);
void dbg_set_devtrace(DbgDevtraceFn fn);
