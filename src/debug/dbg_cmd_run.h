// Debug commands over the running game: the overlay runtime (loader,
// candidates, native runs, shadow comparison, interrupt gates, page dumps);
// the run-time profiles and switches (phase sampler, host stack and memory
// use, frame latency, idle skip, data shards, the VSync-wait replacement,
// translation); the watch table and scripted pad input; save states, the
// turbo switch and the removed run-control commands.
//
// Scripted input (a pad override and an input route) is applied by the
// host's frame step through the pad's own input path: dbg_scripted_pad_frame
// once per frame gives the word to drive port 1 with and advances the
// override's count and the route.
#pragma once

#include <cstddef>
#include <cstdint>

// What the host shell lends these commands: its memory-use sample ring and
// its frame-latency ring (null hooks answer empty objects).
struct DbgRunHostHooks {
    size_t (*mem_samples_json)(char* buffer, size_t size);
    int (*latency_summary_json)(char* buffer, int size, int window);
    int (*latency_frames_json)(char* buffer, int size, int count);
};
void dbg_set_run_host_hooks(const DbgRunHostHooks* hooks);

// The pad word (active low) and axes scripted input drives port 1 with.
struct DbgPadDrive {
    uint16_t buttons;
    bool axes_valid;
    uint8_t axes[4];  // lx, ly, rx, ry
};
// Once per host frame: true with the word when the override or the route
// drives the pad this frame (the override wins over a running route), and
// both advance by one frame. False when neither is set.
bool dbg_scripted_pad_frame(DbgPadDrive* out);
// The word of the frame already taken, without advancing (the pads read
// again after the pacer's wait keep it); false when none drives this frame.
bool dbg_scripted_pad_current(DbgPadDrive* out);
// Forgets the watch table, the override and the route.
void dbg_run_reset();
// The turbo switch that turbo and turbo_state set and read.
uint32_t dbg_turbo_switch();

// ---- overlay and autocompile ---------------------------------------------
void dbg_cmd_overlay_loader_status(int32_t id, const char* line);
void dbg_cmd_overlay_candidates(int32_t id, const char* line);
void dbg_cmd_overlay_native_ring(int32_t id, const char* line);
void dbg_cmd_overlay_diff_on(int32_t id, const char* line);
void dbg_cmd_overlay_diff_off(int32_t id, const char* line);
void dbg_cmd_overlay_shadow_dump(int32_t id, const char* line);
void dbg_cmd_overlay_shadow_detail(int32_t id, const char* line);
void dbg_cmd_overlay_irq_suppress_on(int32_t id, const char* line);
void dbg_cmd_overlay_irq_suppress_off(int32_t id, const char* line);
void dbg_cmd_overlay_irq_ratelimit(int32_t id, const char* line);
void dbg_cmd_overlay_native_event_granularity(int32_t id, const char* line);
void dbg_cmd_overlay_fp_dump(int32_t id, const char* line);
void dbg_cmd_overlay_native_on(int32_t id, const char* line);
void dbg_cmd_overlay_native_off(int32_t id, const char* line);
void dbg_cmd_overlay_native_block(int32_t id, const char* line);
void dbg_cmd_overlay_cps_probe(int32_t id, const char* line);
void dbg_cmd_overlay_dump(int32_t id, const char* line);

// ---- profiles and run-time switches ----------------------------------------
void dbg_cmd_xlate(int32_t id, const char* line);
void dbg_cmd_stack_profile(int32_t id, const char* line);
void dbg_cmd_ce_profile(int32_t id, const char* line);
void dbg_cmd_latency(int32_t id, const char* line);
void dbg_cmd_phase_profile(int32_t id, const char* line);
void dbg_cmd_phase_hot(int32_t id, const char* line);
void dbg_cmd_idle_skip(int32_t id, const char* line);
void dbg_cmd_starv_ring(int32_t id, const char* line);
void dbg_cmd_data_shards(int32_t id, const char* line);
void dbg_cmd_vsync_query_hle(int32_t id, const char* line);

// ---- watches and scripted input -------------------------------------------
void dbg_cmd_watch(int32_t id, const char* line);
void dbg_cmd_unwatch(int32_t id, const char* line);
void dbg_cmd_set_input(int32_t id, const char* line);
void dbg_cmd_press(int32_t id, const char* line);
void dbg_cmd_pad_status(int32_t id, const char* line);
void dbg_cmd_clear_input(int32_t id, const char* line);
void dbg_cmd_input_route_clear(int32_t id, const char* line);
void dbg_cmd_input_route_append(int32_t id, const char* line);
void dbg_cmd_input_route_start(int32_t id, const char* line);
void dbg_cmd_input_route_stop(int32_t id, const char* line);
void dbg_cmd_input_route_status(int32_t id, const char* line);

// ---- save states, turbo, removed run control -------------------------------
void dbg_cmd_savestate(int32_t id, const char* line);
void dbg_cmd_savestate_status(int32_t id, const char* line);
void dbg_cmd_turbo(int32_t id, const char* line);
void dbg_cmd_turbo_state(int32_t id, const char* line);
void dbg_cmd_pause(int32_t id, const char* line);
void dbg_cmd_continue(int32_t id, const char* line);
void dbg_cmd_step(int32_t id, const char* line);
void dbg_cmd_run_to_frame(int32_t id, const char* line);
