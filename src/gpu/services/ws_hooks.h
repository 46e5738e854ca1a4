// The widescreen hooks the interpreter calls at the guest's culling, angle,
// bound and backdrop sites. The GPU installs the table at start-up; until
// then (and while widescreen cannot change any result) the interpreter runs
// its plain instructions untouched.
#pragma once

#include <cstdint>

// Site tables that hold a pc (bits of ws_site_kinds).
enum WsSiteKind : uint32_t {
    WS_SITE_BIAS = 1u << 0,
    WS_SITE_SLTI = 1u << 1,
    WS_SITE_RANGE = 1u << 2,
    WS_SITE_SLTI_LOWER = 1u << 3,
    WS_SITE_NEGSUB = 1u << 4,
    WS_SITE_VXRANGE = 1u << 5,
    WS_SITE_DEPTH = 1u << 6,
    WS_SITE_PLANE_NX = 1u << 7,
    WS_SITE_XCLIP_LOAD = 1u << 8,
    WS_SITE_BACKDROP_X = 1u << 9,
};

struct WsInterpHooks {
    int (*margin)();
    int (*bias_margin)();
    int (*auto_screen_x)();
    int (*auto_backdrop_active)();
    uint32_t (*site_kinds)(uint32_t pc);
    int (*widen_angle_site)(uint32_t pc, uint32_t insn, int32_t* out);
    int (*cull_keep_lookup)(uint32_t pc, uint32_t insn, int game_result, int32_t* out);
    int (*aspect_cone_test)(const uint32_t* gprs, uint32_t pc, uint32_t insn, int game_result, int32_t* out);
    int (*is_signed_x_bound)(uint32_t pc, uint32_t insn);
    int (*is_screen_w_imm)(uint32_t v);
    int (*scale_by_aspect)(int v);
    int (*unscale_by_aspect)(int v);
    int (*scale_upper_x)(int v);
    int (*clip_load_value)(int v);
    int (*unsquash_x)(int x);
    int (*cull_lt_widened)(int32_t a, int32_t b);
    int (*cull_lt_narrowed)(int32_t a, int32_t b);
    int (*cull_range_signed)(int32_t a, int32_t b);
    int (*cull_range_unsigned)(int32_t a, int32_t b);
    int (*cull_negative_test)(int32_t a);
    int (*match_screen_w_imms)(const uint32_t* words, int n, int index);
    int (*has_screen_imm_pair)(const uint32_t* words, int n);
    void (*note_backdrop_seen)();
    int (*backdrop_adjust_x)(int x, int right, int wc);
    void (*backdrop_ring_push)(uint32_t pc, int kind, int wc, int x_before, int x_after, int ext, int cam, int cnt,
                               uint32_t base, uint32_t dl);
    void (*set_backdrop_range)(uint32_t lo, uint32_t hi);
};

// Copies the table (null: none).
void ws_set_interp_hooks(const WsInterpHooks* hooks);
// The installed table, or null.
const WsInterpHooks* ws_interp_hooks();

// One bit per (pc >> 2) & 4095 of every configured site address: a clear
// bit means no site table holds the pc.
extern uint8_t g_ws_site_filter[512];
inline bool ws_site_maybe(uint32_t pc) { return (g_ws_site_filter[(pc >> 5) & 511] >> ((pc >> 2) & 7)) & 1; }
void ws_site_filter_clear();
void ws_site_filter_add(uint32_t pc);

// 1 while a pattern switch (auto_screen_x, auto_backdrop) may make any pc a
// site.
extern int g_ws_interp_patterns;
void ws_interp_set_patterns(int on);
// The interpreter asks the hooks about this pc at all.
inline bool ws_interp_candidate(uint32_t pc) { return g_ws_interp_patterns || ws_site_maybe(pc); }

// 1 while widescreen can change an interpreted result (a table is installed
// and the mode is not 0, or a margin is forced).
extern int g_ws_interp_on;
void ws_interp_set_active(int on);
