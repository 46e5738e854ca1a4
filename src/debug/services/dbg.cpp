#include "debug/services/dbg.h"

namespace {
DbgHooks g_hooks{};
}

void dbg_install_hooks(const DbgHooks* hooks) { g_hooks = hooks ? *hooks : DbgHooks{}; }

void dbg_poll() {
    if (g_hooks.poll) g_hooks.poll();
}
int dbg_parity_enabled() { return g_hooks.parity_enabled ? g_hooks.parity_enabled() : 0; }
void dbg_parity_record(uint32_t kind, uint32_t value, uint32_t a, uint32_t b, uint32_t extra,
                       const char* reader, CpuContext* ctx) {
    if (g_hooks.parity_record) g_hooks.parity_record(kind, value, a, b, extra, reader, ctx);
}
