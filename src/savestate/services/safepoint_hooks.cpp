/*
 * Forwards each safe-point call to the function in one shared table; a null entry makes the call
 * do nothing, and selfcheck_active() then answers 0.
 */
#include "savestate/services/safepoint_hooks.h"

namespace {
SafepointHooks g_hooks{};
}

void savestate_service(CpuContext* context, uint32_t pc) {
    if (g_hooks.savestate_service) g_hooks.savestate_service(context, pc);
}

void rewind_service(CpuContext* context, uint32_t pc) {
    if (g_hooks.rewind_service) g_hooks.rewind_service(context, pc);
}

void selfcheck_bb_edge(CpuContext* context, uint32_t pc) {
    if (g_hooks.selfcheck_bb_edge) g_hooks.selfcheck_bb_edge(context, pc);
}

int selfcheck_active() { return g_hooks.selfcheck_active ? g_hooks.selfcheck_active() : 0; }

void savestate_install_safepoint_hooks(const SafepointHooks* hooks) {
    // Copies the table, so the caller's struct need not outlive the call; null clears the hooks.
    g_hooks = hooks ? *hooks : SafepointHooks{};
}

SafepointHooks savestate_safepoint_hooks() { return g_hooks; }

void savestate_install_service_hook(void (*fn)(CpuContext* context, uint32_t pc)) { g_hooks.savestate_service = fn; }
