#include "debug/dbg_cmd_autocompile.h"

#include <vector>

#include "debug/dbg_core.h"
#include "overlay/overlay_compile.h"
#include "overlay/overlay_runtime.h"

void dbg_cmd_autocompile_status(int32_t id, const char*) {
    std::vector<char> compile(4096);
    overlay_autocompile_status_json(compile.data(), compile.size());
    // The periodic-capture figures belong to the capture engine; until it
    // reports them they read as an engine that never sampled.
    dbg_reply("{\"id\":%d,\"ok\":true,\"autocapture_enabled\":%d,\"triggers\":%u,\"futile_skips\":%u,"
              "\"backoff_mult\":%u,\"last_pressure\":%llu,\"last_insns_pressure\":%llu,\"autocapture\":{\"wedged\":%d,"
              "\"gate\":\"%s\",\"ms_since_sample\":%llu,\"capture_active\":%d,\"write_state\":%d,"
              "\"write_job_pending\":%d,\"write_job_attempts\":%u,\"provider_pending\":%d,\"provider_attempts\":%u},"
              "\"compile\":%s}\n",
              id, 0, 0u, 0u, 1u, 0ull, 0ull, 0, "idle", 0ull, 0, 0, 0, 0u, 0, 0u, compile.data());
}

void dbg_cmd_autocompile_run(int32_t id, const char*) {
    const OverlayCompileProvider* ops = overlay_compile_ops();
    const int started = ops && ops->start ? ops->start() : 0;
    dbg_reply("{\"id\":%d,\"ok\":true,\"started\":%d,\"backend\":\"%s\"}\n", id, started, ops ? ops->name : "");
}

void dbg_cmd_overlay_rescan(int32_t id, const char*) {
    overlay_rescan();
    dbg_reply("{\"id\":%d,\"ok\":true}\n", id);
}
