// Calls the guest core makes into the plug-in side: the per-vblank callbacks
// of the active mod plan's plug-ins (nothing runs until the mod store opens
// and installs its runner) and the function-entry hooks the interpreter
// consults.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CpuContext;

using PluginFrameRunner = void (*)();

void plugin_run_frame_hooks();
void plugin_set_frame_runner(PluginFrameRunner fn);

struct FunctionEntryHook {
    std::string key;
    uint32_t address = 0;
    void (*callback)(CpuContext* context, uint32_t address) = nullptr;
};

// What plug-in code asks of the host shell, installed by start-up: OSD text
// and the keyboard (scan-code indexed, `count` entries). Unset calls do
// nothing (no window, tests).
struct PluginHostCalls {
    void (*toast)(const char* text, int ms) = nullptr;
    void (*set_status)(const char* text) = nullptr;
    const uint8_t* (*keyboard)(int* count) = nullptr;
};
void plugin_set_host_calls(const PluginHostCalls& calls);
const PluginHostCalls& plugin_host_calls();

// Nothing in the program adds entries; the list stays empty.
std::vector<FunctionEntryHook>& plugin_entry_hook_list();
// Every hook registered for exactly `address`, in list order.
void plugin_run_entry_hooks(CpuContext* context, uint32_t address);
