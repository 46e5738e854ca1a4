// Per-vblank callbacks of the active mod plan's plug-ins; nothing runs until
// the mod subsystem installs its runner.
#pragma once

using PluginFrameRunner = void (*)();

void plugin_run_frame_hooks();
void plugin_set_frame_runner(PluginFrameRunner fn);
