// The "opengl" renderer backend: draws the guest's primitives with OpenGL
// 3.3 into a scaled copy of VRAM (internal scale 1x to 4x) and keeps it
// consistent with the CPU VRAM array, which it reads back before anyone
// reads VRAM on the CPU. Until gl_init succeeds every operation runs the
// software backend alone.
#pragma once

#include <cstdint>

#include "gpu/gl_host.h"
#include "gpu/renderer.h"

// The backend record for render_provide_opengl_backend.
const RendererBackend* gl_backend_table();

// Creates every GL resource on the host's context (made current first).
// 1 on success; 0 after printing why, leaving the backend on its software
// path. Prints "kelvane: OpenGL context created (...)" and the pipeline line.
int gl_init(const GlHostContext* host);
// Reads VRAM back once more so the CPU copy survives, then forgets every GL
// resource (the host destroys the context afterwards).
void gl_shutdown();
int gl_ready();

// Dual raster: the software backend draws as well and its VRAM is the
// authority (GL is never read back).
void gl_set_dual_raster(int on);
int gl_dual_raster();

// Draws both batches and the pending uploads.
void gl_flush();
// Before any CPU read of VRAM: reads GL's picture back when GL drew since the
// last read-back.
void gl_sync_vram();
void gl_readback_vram();
// After a save-state load replaced CPU VRAM: hands all of it to GL again.
void gl_reload_vram();

// Drawn-tile bitmap (16 x 16 pixel tiles) for skipping unchanged frames.
int gl_rect_changed(int x, int y, int w, int h);
void gl_tiles_update(int x0, int y0, int x1, int y1, int set);

// Coherence event ring, for diagnosis.
struct GlCohEvent {
    uint32_t frame;
    uint16_t kind;
    int16_t x0, y0, x1, y1;
};
enum GlCohKind {
    GL_COH_UPLOAD_FLUSH = 1,
    GL_COH_FILL = 2,
    GL_COH_COPY_SRC = 3,
    GL_COH_COPY_DST = 4,
    GL_COH_DRAW = 5,
    GL_COH_DOWNSAMPLE = 6,
    GL_COH_READBACK = 7,
    GL_COH_PRESENT = 8,
    GL_COH_CPU_UPLOAD = 9,
    GL_COH_PEEK = 10,
    GL_COH_DIFF = 11,
};
void gl_coh_record(int kind, int x0, int y0, int x1, int y1);
int gl_coh_ring_entry(uint64_t seq, GlCohEvent* out);
uint64_t gl_coh_ring_total();
// The frame number stamped on new ring entries (the host's frame counter).
void gl_set_frame_number(uint64_t frame);
// The end of a frame that nothing presents (no window, so no swap): the
// frame's commands go to the driver now, or a software driver keeps frame
// after frame queued with every buffer they use.
void gl_frame_submit();

// pending: read-back pending; uploads: {count, min x0, min y0, max x1, max y1};
// dirty: {valid, x0, y0, x1, y1}. Any pointer may be null.
void gl_get_sync_state(int* pending, int* uploads, int* dirty);
// Raw 16-bit VRAM as GL holds it (after drawing what is queued).
int gl_fbo_peek(int x, int y, int w, int h, uint16_t* dst);
// Compares GL's VRAM with the CPU copy; 1 + samples written, 0 when GL is off.
int gl_vram_diff(int* count, int bounds[4], int samples[8][2], uint16_t values[8][2]);
void gl_timing_counters(uint64_t out[6]);

// Native-wide side targets: for each framebuffer x the game presents (at
// most four), a W x 512 picture (times the scale) whose middle C = W - 2M
// columns show the canonical window and whose margins show what primitives
// draw beyond it. Primitives drawn while a target is selected are drawn a
// second time into it, shifted by M - key.
// The slot of `key`, made (cleared) in the first free slot when missing;
// 0 without a wide width, when four other keys hold the slots, or when the
// framebuffer cannot be completed.
unsigned gl_wide_target_for(int key);
void gl_wide_destroy_all();
// Fast path: the canonical window of the scaled VRAM target into the
// middle of the slot `framebuffer` belonging to `key`.
void gl_wide_copy_center(unsigned framebuffer, int key);
// Fast path (on at start): only primitives reaching into the margins are
// replicated; the middle is copied when the target is read or presented.
int gl_wide_fast();
void gl_set_wide_fast(int on);
// 0 normal, 1 no replicas and no side fills, 2 replicas set up but not
// drawn, 3 replicas drawn into the scaled VRAM target; others store 0.
int gl_ws_ablate();
void gl_set_ws_ablate(int mode);
// Backdrop stretch of replicas: on/off (on at start), percentage (0 = W/C),
// threshold in pixels (24) and classifier mode (1 = the widescreen
// selector, 0 = primitives within the threshold of the canonical window).
void gl_set_backdrop_stretch(int on);
void gl_set_backdrop_pct(int pct);
void gl_set_backdrop_thresh(int pixels);
void gl_set_backdrop_classifier(int mode);
// The previous frame's figures, latched by gl_frame_roll.
struct GlStretchReport {
    int stretch_on, pct, thresh, classifier;
    uint64_t stretched, prims;  // replicas drawn stretched, primitives
    int had_target, base, width, margin;
};
void gl_backdrop_stretch_report(GlStretchReport* out);
// Once a presented (or skipped) frame: latches this frame's figures.
void gl_frame_roll();

// Debug counters: textured-batch flushes, batch breaks by reason (semi,
// semimode, set-mask, filter, backdrop, window, full), primitives, textured
// triangles.
struct GlBatchCounters {
    uint64_t texture_flushes;
    uint64_t breaks[7];
    uint64_t prims;
    uint64_t textured_tris;
};
void gl_batch_counters(GlBatchCounters* out);
