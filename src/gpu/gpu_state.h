// The GPU's process-wide state, shared by the port, the primitive decoders
// and the diagnostics. Internal to the GPU library (and its tests).
#pragma once

#include "gpu/gpu.h"
#include "platform/env.h"

#include <cstdint>

enum GpuPortState : uint32_t {
    GP0_IDLE = 0,
    GP0_PARAMS = 1,
    GP0_UPLOAD = 2,
    GP0_POLY_FLAT = 3,
    GP0_POLY_SHADED = 4,
};

constexpr int GP0_PARAM_WORDS = 16;

struct GpuState {
    // draw mode
    uint32_t tex_x, tex_y, semi_mode, tex_depth, dither, draw_to_display, tex_disable;
    uint32_t tex_window;
    uint32_t set_mask, check_mask;
    uint32_t area_x1, area_y1, area_x2, area_y2;
    int32_t off_x, off_y;
    // display mode and control
    uint32_t hres1, hres2, vres, pal, is24, interlace, reverse;
    uint32_t disp_disabled, irq, dma_dir, field_odd, field_bit13;
    uint32_t disp_x, disp_y;
    uint32_t range_x1, range_x2, range_y1, range_y2;
    uint32_t latch;
    // GP0 port
    uint32_t gp0_state;
    uint32_t params[GP0_PARAM_WORDS];
    uint32_t collected, expected;
    uint32_t gp0_source, cmd_source;
    // polyline
    uint16_t poly_colour, poly_prev_colour;
    int32_t poly_prev_x, poly_prev_y;
    uint32_t poly_semi, poly_phase;
    // CPU-to-VRAM
    uint16_t up_x, up_y, up_w, up_h, up_col, up_row;
    uint32_t up_remaining;
    // VRAM-to-CPU
    uint32_t down_active;
    uint16_t down_x, down_y, down_w, down_h, down_col, down_row;
    // 24-bit display
    uint32_t edge24, present_hold, last_height;
    // split-screen tracking
    uint8_t split_left_seen, split_right_seen;
    uint16_t split_w_seen, split_h_seen;
    uint16_t split_w, split_h;
    uint8_t split_left_age, split_right_age;
    uint32_t stat_reads;
};

extern GpuState g_gpu;

// Kept across resets.
struct GpuPersistent {
    uint32_t fb_list[4];
    uint32_t fb_count;
    int32_t doff_min, doff_max;
    uint32_t doff_cnt;
    int32_t prev_doff_min, prev_doff_max;
    uint32_t prev_doff_cnt;
    uint32_t pollhack_raise;
    uint64_t gp0_words;
    // The words that reach the GPU and change something (gpu_gp0_work_count).
    uint64_t gp0_work;
    uint64_t class_nop, class_fill, class_draw, class_state, class_transfer;
    uint32_t opcode_counts[256];
    int16_t packet_index;
    // shaded-polygon marker
    uint32_t shaded_seen_frame;
    uint32_t last_shaded_frame;
    uint8_t shaded_this_frame;
};

extern GpuPersistent g_gpu_keep;
extern GpuLinks g_gpu_links;
extern EnvFlag g_pollhack_flag;

// Internal steps shared between the GPU units.
uint16_t gpu_colour15(uint32_t word);
int32_t gpu_sext11(uint32_t v);
uint32_t gpu_frame();
void gpu_decode_primitive(uint32_t cmd);
void gpu_record_command(const uint32_t* words, int count);
void gpu_upload_log_open(uint16_t x, uint16_t y, uint16_t w, uint16_t h);
void gpu_upload_log_word(uint32_t word);
void gpu_download_log_open(uint16_t x, uint16_t y, uint16_t w, uint16_t h);
void gpu_download_log_read(uint32_t value, int finished);
int gpu_fb_list_contains(uint32_t x);
int gpu_quad_capture_room();
void gpu_quad_capture_add(const CapturedQuad& q);
