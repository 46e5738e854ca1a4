// Presentation for the OpenGL backend: the display area drawn straight from
// the scaled VRAM target (or a CPU-built image, or black) letter-boxed into
// the window, unchanged frames skipped, the host's on-screen layers drawn
// over it, a pending screenshot read from the window, then the swap.
// Main thread only.
#pragma once

#include <cstdint>

// What the presenter needs from the host: the window it draws into and the
// on-screen layers and screenshots that belong to the host shell.
struct GlPresentHost {
    // Size of the window's drawable in pixels.
    void (*window_size)(int* width, int* height);
    // The framebuffer that stands for the window (0 for a real window).
    unsigned (*window_framebuffer)();
    void (*swap)();
    // Layer `index` (0 toast or status line, 1 volume bar, 2 rewind strip,
    // 3 save-state menu) as 0xAARRGGBB pixels; false when not shown. The
    // strip's opacity (0..1) comes with it.
    bool (*layer)(int index, const uint32_t** pixels, int* width, int* height, float* opacity);
    // A layer is shown or one more present must erase one: no skipping.
    bool (*layers_active)();
    // The layers were drawn (the host may drop its erase request).
    void (*layers_drawn)();
    // Screenshot seam: takes the queued path (1) or finds none (0); writes
    // top-down RGB rows to it; reports the result.
    int (*take_shot)(char* path, int size);
    int (*write_shot)(const char* path, const uint8_t* rgb, int width, int height);
    void (*shot_done)(int ok);
};
void gl_set_present_host(const GlPresentHost* host);

struct GlBox {
    int x, y, w, h;
};
// The letter-box of a num:den picture in a ww x wh window (either part <= 0
// gives 4:3).
GlBox gl_letterbox(int ww, int wh, int num, int den);

void gl_set_present_aspect(int num, int den);
void gl_set_image_filter(int filter);  // 0 nearest, 1 bilinear, 2 sharp bilinear, 3 bicubic
// Bezel artwork (RGBA8 rows from the top) drawn over the whole window behind
// a picture that leaves part of it uncovered. No image or a size of 0 drops
// it (1); 0 without a ready context.
int gl_set_bezel(const uint8_t* rgba, int w, int h);
int gl_has_bezel();

// The display area (VRAM pixels) from the scaled target.
void gl_present_display(int x, int y, int w, int h, int filter, int force_4_3);
// The native-wide side target of framebuffer x = key, rows y .. y + h - 1,
// letter-boxed to the present aspect; 0 (nothing shown) without that target.
int gl_present_wide(int key, int y, int h, int filter);
// A CPU image of w x h 0xFFRRGGBB pixels (24-bit displays, fallbacks).
void gl_present_image(const uint32_t* pixels, int w, int h, int filter, int force_4_3);
// The display is off: black with the layers over it.
void gl_present_blank();
// The kept picture again (paused under the menu or the rewind view) with
// the layers over it; 0 when there is nothing to show.
int gl_represent_last();
// Layers, screenshot and swap.
void gl_frame_end();

// Temporal blending: between guest frames the display path presents frames
// blended from the last two at the host's rate (P presents a second from G
// guest frames a second, 1 <= G <= P <= 1000). mode 1 is change-adaptive.
void gl_configure_blend(int enabled, double host_hz, double requested_fps, double guest_fps, int mode);
// Held (menus, movies, 24-bit displays): frames are presented plainly.
void gl_set_blend_hold(int hold);
int gl_blend_active();
// Captures a region (VRAM pixels) of a scaled framebuffer as the newest
// frame; 0 when blending is off or held.
int gl_blend_capture(unsigned framebuffer, int x, int y, int w, int h, int filter, int force_4_3, int wide);
// One present mixing the previous and the newest captured frame.
int gl_blend_present(double alpha);
void gl_blend_status(int* enabled, int* hold, int* captured, double* host_hz, double* presents_per_s,
                     uint64_t* blended_presents);

// One record a present, kept in a ring of 4,096 for diagnosis. The GL error
// and the centre pixels are read only with PSX_GL_PRESENT_PROBE=1.
struct GlPresentRecord {
    uint32_t frame;
    uint32_t ms;
    uint8_t kind;  // 0 display, 1 wide, 2 image, 3 blank, 4 blended
    uint8_t r, g, b;  // the window's centre pixel
    uint16_t gl_error;
    int16_t src[4];  // x, y, w, h
    int16_t viewport[4];
    uint8_t src_r, src_g, src_b;
    uint8_t src_probed;
};
int gl_present_ring_entry(uint64_t seq, GlPresentRecord* out);
uint64_t gl_present_ring_total();

// After a save-state or rewind load: the next presents are never skipped.
void gl_reset_present_history();
void gl_reset_present_counters();
void gl_take_present_counters(uint64_t* skipped, uint64_t* presented, uint64_t* marked, int* countdown);
