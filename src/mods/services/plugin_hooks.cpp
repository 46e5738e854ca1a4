/*
 * Stores the frame runner, the host calls and the entry hooks, and calls the runner and hooks on
 * request. Each setter replaces the whole earlier value.
 */
#include "mods/services/plugin_hooks.h"

namespace {
PluginFrameRunner g_runner = nullptr;
PluginHostCalls g_host_calls;
}  // namespace

void plugin_set_host_calls(const PluginHostCalls& calls) { g_host_calls = calls; }
const PluginHostCalls& plugin_host_calls() { return g_host_calls; }

void plugin_run_frame_hooks() {
    if (g_runner) g_runner();
}

void plugin_set_frame_runner(PluginFrameRunner fn) { g_runner = fn; }

std::vector<FunctionEntryHook>& plugin_entry_hook_list() {
    static std::vector<FunctionEntryHook> list;
    return list;
}

void plugin_run_entry_hooks(CpuContext* context, uint32_t address) {
    if (!context) return;
    // This walks the live list, so a callback must not add or remove hooks.
    for (const FunctionEntryHook& hook : plugin_entry_hook_list()) {
        if (hook.address == address && hook.callback) hook.callback(context, address);
    }
}
