#include "gpu/widescreen.h"

#include "gpu/gpu.h"

// Widescreen is off (mode 0): nothing is transformed, no side buffer is ever
// selected and the picture is the displayed area as the GPU reports it.

int ws_backdrop_stretch_select() { return 0; }

int ws_mode() { return 0; }
int ws_suppressed() { return 0; }
void ws_clear_suppressed_cache() {}
void ws_squash_ratio(int* sn, int* sd) {
    if (sn) *sn = 1;
    if (sd) *sd = 1;
}
int ws_clear_reveal() { return 0; }
int ws_hud_sprt_squash() { return 0; }

int ws_display_width() {
    DisplayArea a;
    gpu_get_display_area(&a);
    return a.width;
}
int ws_display_x() {
    DisplayArea a;
    gpu_get_display_area(&a);
    return a.x;
}
int ws_nw_margin() { return 0; }
int ws_draws_to_local_half(int*) { return 0; }
int ws_draws_to_display() { return 0; }

void ws_hud_corner_shift_xs(int*, const int*, int) {}
int ws_hud_corner_shift(int, int) { return 0; }
void ws_nw_backdrop_quad(int*, int*) {}
void ws_ui_squash_quad(int*, int*) {}
int ws_sprite_tag_anchor(int*) { return 0; }
int ws_squash_about(int x, int anchor) {
    int sn = 1, sd = 1;
    ws_squash_ratio(&sn, &sd);
    const long long d = (long long)(x - anchor) * sn;
    const long long half = (d < 0) ? -(sd / 2) : sd / 2;
    return anchor + int((d + half) / sd);
}
int ws_hud_anchor_x(int x, int) { return x; }
int ws_ui_squash_sprite(int*, int*) { return 0; }
int ws_ui_squash_tagged_sprite(int*, int) { return 0; }
int ws_prim_recently_tagged() { return 0; }

void ws_split_probe(int, int, int, int) {}
void ws_push_renderer_geometry() {}
void ws_clear_side_margins() {}
