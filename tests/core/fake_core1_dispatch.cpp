// Temporary stand-ins for the dispatcher, debug poll and overlay depth until
// their owners' code is in the tree. Test-only.
#include "core_test_support.h"

void (*g_test_handler)(CpuContext* ctx, uint32_t pc) = nullptr;
int g_test_restart_pending = 0;
int overlay_native_call_depth = 0;

void dispatch_enter(CpuContext* context, uint32_t pc) {
    if (g_test_handler) g_test_handler(context, pc);
}

int cpu_restart_pending() { return g_test_restart_pending; }

void dbg_poll() {}
