// Poll point and recorders of the debug command interface. Without a
// transport no request ever arrives, so the least behaviour is to do nothing.
#pragma once

#include <cstdint>

#include "psx_runtime.h"

void dbg_poll();
int dbg_parity_enabled();
void dbg_parity_record(uint32_t kind, uint32_t value, uint32_t a, uint32_t b, uint32_t extra,
                       const char* reader, CpuContext* ctx);

struct DbgHooks {
    void (*poll)();
    int (*parity_enabled)();
    void (*parity_record)(uint32_t kind, uint32_t value, uint32_t a, uint32_t b, uint32_t extra,
                          const char* reader, CpuContext* ctx);
};
void dbg_install_hooks(const DbgHooks* hooks);
