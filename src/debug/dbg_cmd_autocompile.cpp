/*
 * Answers three debug commands with one JSON object each: the state of automatic overlay capture
 * and compilation, a compile run started by hand, and a rescan of the overlays. The status command
 * gathers its figures from several calls into the capture engine and pastes in the compile side's
 * own JSON, while the other two act first and then reply. Nothing is kept here between commands,
 * and the argument line goes unread.
 */
#include "debug/dbg_cmd_autocompile.h"

#include <vector>

#include "debug/dbg_core.h"
#include "overlay/overlay_capture_engine.h"
#include "overlay/overlay_compile.h"
#include "overlay/overlay_runtime.h"

void dbg_cmd_autocompile_status(int32_t id, const char*) {
    std::vector<char> compile(4096);
    overlay_autocompile_status_json(compile.data(), compile.size());
    int enabled = 0, active = 0, write_state = 0, job_pending = 0, provider_pending = 0;
    uint32_t triggers = 0, backoff = 0, futile = 0, job_attempts = 0, provider_attempts = 0;
    uint64_t pressure = 0;
    overlay_capture_trigger_stats(&enabled, &triggers, &pressure);
    overlay_capture_backoff_stats(&backoff, &futile);
    overlay_capture_writer_status(&active, &write_state, &job_pending, &job_attempts, &provider_pending,
                                  &provider_attempts);
    const uint64_t since = overlay_capture_ms_since_sample();
    // An engine switched on that has not sampled for half a minute is stuck.
    const int wedged = enabled && since > 30000 ? 1 : 0;
    // The compile text goes in without quotes as the value of "compile", so it has to be one whole
    // JSON value or the reply cannot be parsed.
    dbg_reply("{\"id\":%d,\"ok\":true,\"autocapture_enabled\":%d,\"triggers\":%u,\"futile_skips\":%u,"
              "\"backoff_mult\":%u,\"last_pressure\":%llu,\"last_insns_pressure\":%llu,\"autocapture\":{\"wedged\":%d,"
              "\"gate\":\"%s\",\"ms_since_sample\":%llu,\"capture_active\":%d,\"write_state\":%d,"
              "\"write_job_pending\":%d,\"write_job_attempts\":%u,\"provider_pending\":%d,\"provider_attempts\":%u},"
              "\"compile\":%s}\n",
              id, enabled, triggers, futile, backoff, static_cast<unsigned long long>(pressure),
              static_cast<unsigned long long>(overlay_capture_insns_pressure()), wedged, overlay_capture_gate_name(),
              static_cast<unsigned long long>(since), active, write_state, job_pending, job_attempts,
              provider_pending, provider_attempts, compile.data());
}

void dbg_cmd_autocompile_run(int32_t id, const char*) {
    const OverlayCompileProvider* ops = overlay_compile_ops();
    // With no provider, or one without a start function, this is 0 and the reply still says ok; a
    // caller has to look at "started" to learn whether a run began.
    const int started = ops && ops->start ? ops->start() : 0;
    dbg_reply("{\"id\":%d,\"ok\":true,\"started\":%d,\"backend\":\"%s\"}\n", id, started, ops ? ops->name : "");
}

void dbg_cmd_overlay_rescan(int32_t id, const char*) {
    overlay_rescan();
    dbg_reply("{\"id\":%d,\"ok\":true}\n", id);
}
