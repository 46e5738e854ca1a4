// Debug command of the run-time overlay capture.
#pragma once

#include <cstdint>

// overlay_capture_dump: a whole-RAM capture now; answers with the number of
// CD loads recorded.
void dbg_cmd_overlay_capture_dump(int32_t id, const char* line);
