/*
 * Holds the guest-trace flag and its own copy of the hook table, and passes each thread, restore
 * or SIO event to the matching hook.
 */
#include "debug/services/dbg_guest_trace.h"

namespace {
DbgGuestTraceHooks g_hooks{};
}

int dbg_guest_trace_on = 0;

// Null empties the table, after which events are dropped.
void dbg_set_guest_trace_hooks(const DbgGuestTraceHooks* hooks) { g_hooks = hooks ? *hooks : DbgGuestTraceHooks{}; }

void dbg_trace_thread_slow(uint32_t kind, CpuContext* context, uint32_t target_tcb, uint32_t target_pc) {
    if (g_hooks.thread) g_hooks.thread(kind, context, target_tcb, target_pc);
}
void dbg_trace_restore_slow(uint32_t kind, CpuContext* context, uint32_t jmp) {
    if (g_hooks.restore) g_hooks.restore(kind, context, jmp);
}
void dbg_trace_sio_slow(uint32_t address, uint32_t value, uint32_t width, uint32_t write, uint32_t byte_seq) {
    if (g_hooks.sio) g_hooks.sio(address, value, width, write, byte_seq);
}
