#include "debug/dbg_cmd_capture.h"

#include "debug/dbg_core.h"
#include "overlay/overlay_capture_engine.h"

void dbg_cmd_overlay_capture_dump(int32_t id, const char*) {
    overlay_capture_write_manual();
    // The reply ends in its own line feed, so an empty line follows it.
    dbg_reply("{\"id\":%d,\"ok\":true,\"capture_entries\":%d}\n", id, overlay_capture_load_count());
}
