// Overlay autocompile commands: the compile provider's status, starting a
// run by hand, and a rescan of the overlay cache.
#pragma once

#include <cstdint>

void dbg_cmd_autocompile_status(int32_t id, const char* line);
void dbg_cmd_autocompile_run(int32_t id, const char* line);
void dbg_cmd_overlay_rescan(int32_t id, const char* line);
