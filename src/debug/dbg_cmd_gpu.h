// Debug commands of the picture: GPU and display state and its histories;
// the geometry coprocessor and the precision-geometry switches; the
// widescreen and OpenGL knobs; screenshots, the display ring and VRAM
// peeks. They read the GPU, the renderers and the GTE at the poll point;
// the host shell's part (the present screenshot, the native-wide present
// switch) comes through the hooks below, which start-up installs.
#pragma once

#include <cstdint>

struct DbgGpuHostHooks {
    // Queues a screenshot of the next presented frame to a resolved path:
    // 1 queued, 0 refused (headless, no present readback, one pending).
    int (*request_present_shot)(const char* path);
    uint32_t (*present_shot_seq)();
    int (*present_shot_ok)();
    // The native-wide present switch; setting it recomputes the layout.
    int (*nw_mode_get)();
    void (*nw_mode_set)(int on);
};
// Copies the table (null: every member absent).
void dbg_set_gpu_host_hooks(const DbgGpuHostHooks* hooks);
const DbgGpuHostHooks& dbg_gpu_host();

// ---- GPU and display ---------------------------------------------------
void dbg_cmd_gpu_state(int32_t id, const char* line);
void dbg_cmd_gpu_opcodes(int32_t id, const char* line);
void dbg_cmd_gpu_ring_stats(int32_t id, const char* line);
void dbg_cmd_gpu_frame_dump(int32_t id, const char* line);
void dbg_cmd_a0_history(int32_t id, const char* line);
void dbg_cmd_c0_history(int32_t id, const char* line);
void dbg_cmd_capture_quads(int32_t id, const char* line);
void dbg_cmd_get_quads(int32_t id, const char* line);
void dbg_cmd_ws_aspect_cone_site(int32_t id, const char* line);
void dbg_cmd_vk_perf(int32_t id, const char* line);

// ---- GTE and geometry precision ------------------------------------------
void dbg_cmd_gte_state(int32_t id, const char* line);
void dbg_cmd_gte_ring_dump(int32_t id, const char* line);
void dbg_cmd_gte_intpl_dump(int32_t id, const char* line);
void dbg_cmd_gte_frame_stats(int32_t id, const char* line);
void dbg_cmd_gte_latch_dump(int32_t id, const char* line);
void dbg_cmd_geom_correction(int32_t id, const char* line);
void dbg_cmd_pgxp(int32_t id, const char* line);

// ---- widescreen and GL knobs -------------------------------------------
void dbg_cmd_ws_hud_mode(int32_t id, const char* line);
void dbg_cmd_kernel_bless(int32_t id, const char* line);
void dbg_cmd_ws_margin(int32_t id, const char* line);
void dbg_cmd_frame_perf(int32_t id, const char* line);
void dbg_cmd_gl_ws_ablate(int32_t id, const char* line);
void dbg_cmd_gl_interp(int32_t id, const char* line);
void dbg_cmd_gl_wide_fast(int32_t id, const char* line);
void dbg_cmd_ws_aspect(int32_t id, const char* line);
void dbg_cmd_ws_nw(int32_t id, const char* line);
void dbg_cmd_ws_backdrop_ring(int32_t id, const char* line);
void dbg_cmd_ws_ui_groups(int32_t id, const char* line);
void dbg_cmd_ws_backdrop_margin(int32_t id, const char* line);
void dbg_cmd_ws_backdrop_stretch(int32_t id, const char* line);
void dbg_cmd_ws_dbg_stretch(int32_t id, const char* line);
void dbg_cmd_ws_far_threshold(int32_t id, const char* line);
void dbg_cmd_ws_dome(int32_t id, const char* line);
void dbg_cmd_ws_dome_probe(int32_t id, const char* line);
void dbg_cmd_ws_census(int32_t id, const char* line);
void dbg_cmd_brq4_freshfix(int32_t id, const char* line);

// ---- screenshots, display ring and VRAM peeks ---------------------------
// Every picture goes into the dump folder under a plain file name.
void dbg_cmd_screenshot(int32_t id, const char* line);
void dbg_cmd_screenshot_file(int32_t id, const char* line);
void dbg_cmd_screenshot_hires(int32_t id, const char* line);
void dbg_cmd_wide_shot(int32_t id, const char* line);
void dbg_cmd_wide_full(int32_t id, const char* line);
void dbg_cmd_dump_buffer(int32_t id, const char* line);
void dbg_cmd_present_shot(int32_t id, const char* line);
void dbg_cmd_present_shot_seq(int32_t id, const char* line);
void dbg_cmd_display_ring_get(int32_t id, const char* line);
void dbg_cmd_display_ring_aux(int32_t id, const char* line);
void dbg_cmd_display_ring_stats(int32_t id, const char* line);
void dbg_cmd_vram_peek(int32_t id, const char* line);
void dbg_cmd_gl_fbo_peek(int32_t id, const char* line);
void dbg_cmd_gl_vram_diff(int32_t id, const char* line);
void dbg_cmd_gl_coh_ring(int32_t id, const char* line);
void dbg_cmd_gl_present_ring(int32_t id, const char* line);
