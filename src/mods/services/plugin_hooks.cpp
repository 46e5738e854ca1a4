#include "mods/services/plugin_hooks.h"

namespace {
PluginFrameRunner g_runner = nullptr;
}

void plugin_run_frame_hooks() {
    if (g_runner) g_runner();
}

void plugin_set_frame_runner(PluginFrameRunner fn) { g_runner = fn; }
