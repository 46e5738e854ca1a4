/*
 * Forwards debug calls to a table of optional function pointers, so callers work the same with or
 * without a debugger attached. A null entry turns its call into a no-op or a fixed answer. The
 * guest register readers bypass the table and read the CPU context last set.
 */
#include "debug/services/dbg.h"

#include "psx_runtime.h"

namespace {
DbgHooks g_hooks{};
CpuContext* g_context = nullptr;
}  // namespace

// Installing or removing hooks leaves these flags as they are.
int dbg_window_armed = 0;
int dbg_access_armed = 0;
int dbg_frame_armed = 0;
int dbg_parity_on = 0;
int dbg_parity_storing = 0;

// Copies the table, so the caller's struct need not outlive the call; null empties every entry.
void dbg_install_hooks(const DbgHooks* hooks) { g_hooks = hooks ? *hooks : DbgHooks{}; }

void dbg_poll() {
    if (g_hooks.poll) g_hooks.poll();
}

// Only the fallback accepts null pointers by its own checks; an installed hook receives them as
// given.
void dbg_server_status(int* live, int* port) {
    if (g_hooks.server_status) return g_hooks.server_status(live, port);
    if (live) *live = 0;
    if (port) *port = 4370;
}

uint32_t dbg_tcp_clients_dropped() { return g_hooks.tcp_clients_dropped ? g_hooks.tcp_clients_dropped() : 0; }
uint64_t dbg_tcp_send_stall_ms() { return g_hooks.tcp_send_stall_ms ? g_hooks.tcp_send_stall_ms() : 0; }

void dbg_shutdown() {
    if (g_hooks.shutdown) g_hooks.shutdown();
}

void dbg_set_cpu_context(CpuContext* context) { g_context = context; }
CpuContext* dbg_cpu_context() { return g_context; }
// A result of 0 can mean no context is set or the register really holds 0.
uint32_t dbg_guest_ra() { return g_context ? g_context->gpr[31] : 0; }
uint32_t dbg_guest_sp() { return g_context ? g_context->gpr[29] : 0; }
uint32_t dbg_guest_sr() { return g_context ? g_context->cop0[PSX_COP0_SR] : 0; }

uint64_t dbg_dispatch_tail_total() {
    return g_hooks.dispatch_tail_total ? g_hooks.dispatch_tail_total() : 0;
}
uint32_t dbg_dispatch_tail_at(uint64_t index) {
    return g_hooks.dispatch_tail_at ? g_hooks.dispatch_tail_at(index) : 0;
}
void dbg_note_unknown_dispatch(uint32_t pc, uint32_t key, uint32_t ra, uint32_t a0, uint32_t a1) {
    if (g_hooks.note_unknown_dispatch) g_hooks.note_unknown_dispatch(pc, key, ra, a0, a1);
}
void dbg_parity_record(uint32_t kind, uint32_t value, uint32_t a, uint32_t b, uint32_t extra,
                       DbgWordReader reader, CpuContext* context) {
    if (g_hooks.parity_record) g_hooks.parity_record(kind, value, a, b, extra, reader, context);
}
// Tests the hook alone, not the parity flags above.
void dbg_parity_note_store_slow(uint32_t offset, uint32_t width, uint32_t value) {
    if (g_hooks.parity_note_store) g_hooks.parity_note_store(offset, width, value);
}
void dbg_note_window_read(uint32_t offset, uint32_t value) {
    if (g_hooks.note_window_read) g_hooks.note_window_read(offset, value);
}
void dbg_note_access_slow(uint32_t kind, uint32_t address, uint32_t value, uint32_t width, uint32_t pc) {
    if (g_hooks.note_access) g_hooks.note_access(kind, address, value, width, pc);
}
void dbg_frame_end_slow(uint64_t frame) {
    if (g_hooks.frame_end) g_hooks.frame_end(frame);
}
