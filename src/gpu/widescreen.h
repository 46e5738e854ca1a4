// Widescreen: the configuration and run state that the GPU, the GTE, the
// interpreter and the presenter read; the per-side margin and the hooks at
// the guest's culling sites; the picture layout of native-wide mode and the
// UI squash of x-squash mode. Mode 0 (off) makes every transform the
// identity and every query answer "not wide".
#pragma once

#include <cstdint>

#include "psx_runtime.h"

// Snapshot of the widescreen state for the presenter and the debug commands.
struct WidescreenStatus {
    int32_t squash_configured;
    int32_t squash_active;
    int32_t gameplay;
    int32_t suppressed;
    int32_t margin;
    int32_t bias_margin;
    int32_t squash_num;
    int32_t squash_den;
    int32_t mode;
    int32_t nw_extra;
    uint64_t frame;
    int32_t last_sprite_tag_frame;
    int32_t last_gouraud_frame;
    int32_t prev_gte_units;
    int32_t heavy_gte_frame;
    int32_t prev_offscreen;
    int32_t last_3d_frame;
    int32_t auto_ui_squash;
    int32_t dense;
    int32_t rank;
    uint64_t ui_squash_matches;
    uint64_t ui_squash_applied;
    uint64_t cone_totals[8];
    int32_t queue_max[3];
    uint64_t angle_hits;
    uint64_t angle_hits_no_margin;
    int32_t angle_max_unwidened;
    int32_t angle_max_widened;
};

struct WsAspectConeSite {
    uint32_t address;
    uint32_t expected;
    int32_t cosine_threshold;
    int32_t object_reg, x_reg, z_reg, y_reg;
    int32_t queue_guard;
};

struct WsAspectCone {
    uint32_t forward_addr;
    int32_t object_type_offset;
    int32_t hysteresis_pixels;
    int32_t queue_reserve;
    uint32_t queue_count_addrs[3];
    int32_t queue_capacities[3];
    uint32_t queue_type_masks[3];
};

// Counters of one aspect-cone site: hits, no-margin, game-kept, inside, band,
// hysteresis, outside, queue-full.
struct WsAspectConeSiteInfo {
    uint32_t address;
    uint64_t counters[8];
};

// ---- configuration (start-up) ---------------------------------------------
void ws_configure(int num, int den, uint32_t sprite_anchor_addr, int hud_sprt_squash, int mode);
void ws_set_activation_guard(int v);
void ws_set_guard(int v);
void ws_set_angle_sites(const uint32_t* addrs, const uint32_t* expected, int n);
void ws_set_signed_x_bounds(const uint32_t* addrs, const uint32_t* expected, int n);
void ws_set_cull_keep(const uint32_t* addrs, const uint32_t* expected, const int* results, int n);
void ws_set_bias_slti_range_sites(const uint32_t* bias, int n1, const uint32_t* slti, int n2, const uint32_t* range,
                                  int n3);
void ws_set_slti_lower_sites(const uint32_t* a, int n);
void ws_set_negsub_sites(const uint32_t* a, int n);
void ws_set_vxrange_sites(const uint32_t* a, int n);
void ws_set_depth_sites(const uint32_t* a, int n);
void ws_set_plane_nx_sites(const uint32_t* a, int n);
void ws_set_xclip_load_sites(const uint32_t* a, int n);
void ws_set_aspect_cone(const WsAspectCone* cone, const WsAspectConeSite* sites, int n);
void ws_set_auto_flags(int auto_screen_x, int auto_backdrop);
void ws_set_full_2d(int on);
void ws_set_gte_game_mode(int on);
void ws_set_clear_reveal(int on);
void ws_set_nw_backdrop(int on);
void ws_set_nw_flat_backdrop(int on);
void ws_set_nw_hud_corners(int on);
void ws_set_nw_phase_backdrop(int on);
void ws_set_nw_textured_edges(int on, int scale);
void ws_set_nw_left_hud_packets(uint32_t lo, uint32_t hi);
void ws_set_ui_squash(int on);
void ws_set_precise_nclip(int on);
void ws_set_gameplay_state(uint32_t addr, const uint32_t* values, int n);
void ws_set_screen_imms(const uint32_t* w, int nw, const uint32_t* h, int nh);
void ws_set_backdrop_x_sites(const uint32_t* values, int n);
void ws_set_bg2d_layout(uint32_t layer_base, uint32_t ring_base, uint32_t map_size_addr, uint32_t layer_stride_addr,
                        int ring_cols, int layer_count, int layer_struct_stride, int packet_cap);
void ws_set_split_view(int on, int local_half);
// The movie decoder's "decoded within n frames" test (the host installs it;
// absent means never).
void ws_set_mdec_probe(int (*used_within)(int frames));
// Back to the start-up defaults (tests and a fresh machine).
void ws_reset();

// ---- run state ------------------------------------------------------------
int ws_mode();
int ws_suppressed();
int ws_gameplay_ok();
void ws_clear_suppressed_cache();
void ws_squash_ratio(int* sn, int* sd);
int ws_nclip_widen_active();
int ws_precise_nclip();
void ws_count_gte_ops(int units);
void ws_get_status(WidescreenStatus* out);
int ws_find_aspect_cone_site(uint32_t addr, WsAspectConeSiteInfo* out);
int ws_clear_reveal();
int ws_hud_sprt_squash();
int ws_nw_flat_backdrop_on();
// The nw_textured_edges stretch as a percentage (0 = none given).
int ws_nw_textured_edge_scale();
int ws_auto_screen_x();
int ws_auto_backdrop_active();

// Bookkeeping of one complete drawing command (GP0 20h-7Fh): the census
// entry and the 3D evidence.
void ws_note_draw_command(const uint32_t* words, uint32_t source, int area_x1);

// Census and debug accessors.
void ws_set_census(int on);
uint64_t ws_census_total();
// Rows written; 0 without a ring, -1 when the file cannot be written.
long ws_census_write_csv(uint32_t first_frame, uint32_t last_frame, const char* path);
void ws_override_margin(int v);
void ws_set_hud_mode(int on);
void ws_set_bg2d_check(int on);
int ws_bg2d_check_enabled();
uint64_t ws_bg2d_check_mismatches();
int ws_bg2d_check_tiles(int* mismatches);

// ---- margin and cull-site hooks ---------------------------------------------
// The entry points compiled game code calls at its configured sites
// (ws_margin, ws_bias_margin, the scales, the compares, ws_unsquash_x,
// ws_aspect_cone_decide) are declared with the generated-code interface.
int ws_widen_angle(int angle, int margin);
int ws_is_bias_site(uint32_t pc);
int ws_is_slti_site(uint32_t pc);
int ws_is_range_site(uint32_t pc);
int ws_is_slti_lower_site(uint32_t pc);
int ws_is_negsub_site(uint32_t pc);
int ws_is_vxrange_site(uint32_t pc);
int ws_is_depth_site(uint32_t pc);
int ws_is_plane_nx_site(uint32_t pc);
int ws_is_xclip_load_site(uint32_t pc);
int ws_is_backdrop_x_site(uint32_t pc);
int ws_is_signed_x_bound(uint32_t pc, uint32_t insn);
int ws_is_screen_w_imm(uint32_t v);
int ws_widen_angle_site(uint32_t pc, uint32_t insn, int32_t* out);
int ws_cull_keep_lookup(uint32_t pc, uint32_t insn, int game_result, int32_t* out);
int ws_aspect_cone_test(const uint32_t* gprs, uint32_t pc, uint32_t insn, int game_result, int32_t* out);
int ws_cone_contains(double x, double z, double y, double h0, double h1, double v, int threshold, double w);
int ws_cull_range_signed(int32_t a, int32_t b);
int ws_cull_negative_test(int32_t a);
int ws_match_screen_w_imms(const uint32_t* words, int n, int index);
int ws_has_screen_imm_pair(const uint32_t* words, int n);

// ---- picture layout, UI squash and backdrops ---------------------------------
int ws_display_width();
int ws_display_x();
int ws_nw_margin();
int ws_extend_active();
int ws_extra_width();
// 1 and the local half's x when the drawing area is one half of a split
// picture drawn locally; never in this system.
int ws_draws_to_local_half(int* x);
int ws_draws_to_display();
int ws_is_framebuffer_x(int x);

int ws_backdrop_stretch_select();
// Once a frame (the renderer's frame roll): the selector's matched and
// matched-tagged counts since the last latch become the reported pair.
void ws_stretch_counters_latch();
void ws_stretch_counters(uint64_t* matched, uint64_t* matched_tagged);
void ws_hud_corner_shift_xs(int* xs, const int* ys, int n);
int ws_hud_corner_shift(int x, int w);
int ws_nw_backdrop_quad(int* xs, int* ys);
void ws_ui_squash_quad(int* xs, int* ys);
int ws_sprite_tag_anchor(int* anchor);
int ws_squash_about(int x, int anchor);
int ws_hud_anchor_x(int x, int w);
// 1 when the UI squash applies to the rectangle; x and w are then updated.
int ws_ui_squash_sprite(int* x, int y, int* w, int h);
// 0 when the sprite is unchanged, else its new width (x may move).
int ws_ui_squash_tagged_sprite(int* x, int y, int size);
int ws_prim_recently_tagged();
void ws_prim_x_extent(const uint32_t* words, int* xmin, int* xmax);

void ws_rank_primitives(uint32_t list_head);
void ws_sprite_tag(CpuContext* ctx);

int ws_backdrop_adjust_x(int x, int right, int wc);
void ws_note_backdrop_seen();
void ws_set_backdrop_range(uint32_t lo, uint32_t hi);
void ws_backdrop_ring_push(uint32_t pc, int kind, int wc, int x_before, int x_after, int ext, int cam, int cnt,
                           uint32_t base, uint32_t dl);
void ws_set_backdrop_margin(int m);
int ws_backdrop_margin();
// The backdrop address range the interpreter set, and this frame's range of
// drawing-packet addresses the stretch selector saw.
void ws_backdrop_ranges(uint32_t* bd_lo, uint32_t* bd_hi, uint32_t* src_lo, uint32_t* src_hi);
// The debug stretch (debug commands): mode above 0 makes the stretch
// selector pick the primitives whose packet lies in [lo, hi] (physical
// addresses) and, when clut is not 0, that use that CLUT.
void ws_set_dbg_stretch(int mode, uint32_t lo, uint32_t hi, uint16_t clut);
void ws_dbg_stretch(int* mode, uint32_t* lo, uint32_t* hi, uint16_t* clut);

int ws_ui_groups_json(char* buf, int size);
int ws_backdrop_ring_json(char* buf, int size);

void ws_split_probe(int x1, int y1, int x2, int y2);
void ws_push_renderer_geometry();
// Once per vertical blank: a change of whether the picture extends (the
// suppression follows movies and gameplay) re-selects the side buffer, as a
// game need not send its drawing area again.
void ws_vblank_check();
void ws_clear_side_margins();

// Installs the widescreen hooks the GTE and the interpreter call.
void ws_install_core_hooks();
