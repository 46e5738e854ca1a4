// What the GPU asks of the widescreen machinery. With widescreen off (mode 0)
// every transform is the identity and every query answers "not wide".
#pragma once

// Backdrop-stretch decision for the primitive being drawn while a side buffer
// is selected: 0 no stretch, 1 stretch, 2 outer stretch of the edges.
int ws_backdrop_stretch_select();

// 0 off, 1 x-squash, 2 native-wide.
int ws_mode();
// Widescreen held off for the current frame (cached once per frame).
int ws_suppressed();
// Drops the once-per-frame cache of ws_suppressed (GPU reset).
void ws_clear_suppressed_cache();
// The squash ratio Sn/Sd (1/1 when nothing is squashed).
void ws_squash_ratio(int* sn, int* sd);
// The clear_reveal setting.
int ws_clear_reveal();
int ws_hud_sprt_squash();

// Display geometry as the widescreen code sees it.
int ws_display_width();
int ws_display_x();
int ws_nw_margin();
// 1 and the local half's x when the drawing area is one half of a split
// picture drawn locally; else 0.
int ws_draws_to_local_half(int* x);
int ws_draws_to_display();

// Per-primitive transforms (coordinates before the drawing offset).
void ws_hud_corner_shift_xs(int* xs, const int* ys, int n);
int ws_hud_corner_shift(int x, int w);
void ws_nw_backdrop_quad(int* xs, int* ys);
void ws_ui_squash_quad(int* xs, int* ys);
// 1 and the anchor when the current packet is sprite-tagged.
int ws_sprite_tag_anchor(int* anchor);
int ws_squash_about(int x, int anchor);
int ws_hud_anchor_x(int x, int w);
// 1 when the UI squash applies to the rectangle; x and w are then updated.
int ws_ui_squash_sprite(int* x, int* w);
// 0 when the sprite is unchanged, else its new width (x may move).
int ws_ui_squash_tagged_sprite(int* x, int size);
int ws_prim_recently_tagged();

// Bookkeeping the GPU drives.
void ws_split_probe(int x1, int y1, int x2, int y2);
void ws_push_renderer_geometry();
void ws_clear_side_margins();
