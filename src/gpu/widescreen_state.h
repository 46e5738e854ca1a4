// The widescreen state shared by its three units (configuration and census,
// cull-site hooks, picture layout). Internal to the GPU library and its tests.
#pragma once

#include "gpu/widescreen.h"

#include <cstdint>

constexpr int kWsSiteCap = 64;
constexpr int kWsFrameNever = -1000;

struct WsSiteList {
    uint32_t addr[kWsSiteCap];
    int n;
};

struct WsPairList {
    uint32_t addr[kWsSiteCap];
    uint32_t expected[kWsSiteCap];
    int32_t result[kWsSiteCap];
    int n;
};

struct WsConeSiteState {
    WsAspectConeSite site;
    uint64_t counters[8];
};

struct WsConeCacheEntry {
    uint32_t site;
    uint32_t object;
    int32_t frame;
    int32_t kept;
};

struct WsConfig {
    int mode;
    int num, den;
    int sn, sd;
    uint32_t sprite_anchor_addr;
    int hud_sprt_squash;
    int margin_override;

    int full_2d, gte_game_mode, precise_nclip, auto_ui_squash, clear_reveal;
    int nw_backdrop, nw_flat_backdrop, nw_phase_backdrop, nw_hud_corners, nw_textured_edges;
    int auto_screen_x, auto_backdrop;
    int hud_mode, split_view, local_half;

    int guard_pixels, activation_guard_pixels;
    int nw_textured_edge_scale;
    uint32_t nw_left_hud_lo, nw_left_hud_hi;
    uint32_t gameplay_state_addr;
    uint32_t gameplay_values[16];
    int gameplay_n;

    WsSiteList bias, slti, range, slti_lower, negsub, vxrange, depth, plane_nx, xclip_load;
    WsPairList keep, angle, signed_x;
    WsSiteList backdrop_x;  // capacity 16
    uint32_t screen_w[8];
    int screen_w_n;
    uint32_t screen_h[8];
    int screen_h_n;

    WsAspectCone cone;
    WsConeSiteState cone_sites[kWsSiteCap];
    int cone_n;
    WsConeCacheEntry cone_cache[512];
    int cone_cache_live;
    uint64_t cone_totals[8];
    int32_t queue_max[3];
    uint64_t angle_hits, angle_hits_no_margin;
    int32_t angle_max_unwidened, angle_max_widened;

    // bg2d layout
    uint32_t layer_base, ring_base, map_size_addr, layer_stride_addr;
    int ring_cols, layer_count, layer_struct_stride, packet_cap;
    int bg2d_check;

    // frame marks
    int32_t last_sprite_tag, last_gouraud, last_gte_active, last_gte_heavy_mark, heavy_gte;
    int32_t last_offscreen_mark, last_3d;
    uint32_t gte_frame;
    int gte_units, prev_gte_units;
    uint32_t offscreen_frame;
    int offscreen, prev_offscreen;

    // suppression cache
    int supp_cache_valid;
    uint32_t supp_cache_frame;
    int supp_cache_value;

    // census
    int census_on;
    uint64_t census_count;
};

extern WsConfig g_ws;

// The host frame number as the widescreen state keeps it.
uint32_t ws_frame();
// Guest reads through the GPU's bus link; 0 for an unreadable address.
uint32_t ws_read32(uint32_t address);
uint16_t ws_read16(uint32_t address);
uint8_t ws_read8(uint32_t address);
// Half-away-from-zero rounding of n / d for d > 0.
int64_t ws_round_div(int64_t n, int64_t d);
// Layout state reset (sprite tags, UI items, backdrop ring).
void ws_layout_reset();
void ws_cone_clear_cache();
void ws_fill_layout_status(WidescreenStatus* s);
void ws_install_interp_hooks();
