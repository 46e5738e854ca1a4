// Start-up hand-over of game.toml's [widescreen] values to the GPU's
// widescreen state, and the values the present layout keeps from them.
#include "host/widescreen_setup.h"

#include "config/game_config.h"
#include "core/gte.h"
#include "gpu/gl_backend.h"
#include "gpu/widescreen.h"

#include <cstdio>
#include <vector>

namespace {

// Holds the few config values needed after the hand-over; the rest go straight to the setters.
// Until a game config is applied, these defaults answer the queries below: nothing is offered,
// native wide reads as true, and there is no sprite anchor or HUD squash.
struct WidescreenHostValues {
    bool have_game = false;
    bool offer = false;
    bool native_wide = true;
    uint32_t sprite_anchor_addr = 0;
    bool hud_sprt_squash = false;
} g_values;

// The setters take int counts, so vector sizes are narrowed here in one place.
int count_of(size_t n) { return static_cast<int>(n); }

}  // namespace

// Must run before host_widescreen_configure, which reads the sprite anchor and HUD squash stored
// here. A second call overwrites the stored values.
void host_apply_widescreen_config(const GameConfig& g) {
    WidescreenHostValues& h = g_values;
    h.have_game = true;
    h.offer = g.offer;
    h.native_wide = g.native_wide;
    h.sprite_anchor_addr = g.sprite_anchor_addr;
    h.hud_sprt_squash = g.hud_sprt_squash;

    ws_set_ui_squash(g.auto_ui_squash);
    ws_set_full_2d(g.full_2d);
    const Bg2dLayout& b = g.bg2d;
    ws_set_bg2d_layout(b.layer_base, b.ring_base, b.map_size_addr, b.layer_stride_addr, int(b.ring_cols),
                       int(b.layer_count), int(b.layer_struct_stride), int(b.packet_cap));
    ws_set_gte_game_mode(g.gte_game_mode);
    ws_set_precise_nclip(g.precise_nclip);
    ws_set_gameplay_state(g.gameplay_state_addr, g.gameplay_state_values.data(), count_of(g.gameplay_state_values.size()));
    ws_set_nw_hud_corners(g.nw_hud_corners);
    ws_set_nw_left_hud_packets(g.nw_left_hud_packet_lo, g.nw_left_hud_packet_hi);
    ws_set_nw_backdrop(g.nw_backdrop);
    ws_set_nw_flat_backdrop(g.nw_flat_backdrop);
    ws_set_nw_phase_backdrop(g.nw_phase_backdrop);
    ws_set_nw_textured_edges(g.nw_textured_edges, g.nw_textured_edge_scale);
    // Full mirroring replicates every primitive into the OpenGL side targets.
    gl_set_wide_fast(g.nw_full_mirror ? 0 : 1);

    // Parallel arrays: index i in both describes one site, so they must be filled in step, because
    // only one count is passed.
    std::vector<uint32_t> a, e;
    for (const SignedXBound& s : g.signed_x_bounds) {
        a.push_back(s.address);
        e.push_back(s.expected);
    }
    ws_set_signed_x_bounds(a.data(), e.data(), count_of(a.size()));
    ws_set_clear_reveal(g.clear_reveal);
    ws_set_guard(g.guard_pixels);
    ws_set_activation_guard(g.activation_guard_pixels);
    ws_set_bias_slti_range_sites(g.bias_sites.data(), count_of(g.bias_sites.size()), g.slti_sites.data(),
                                 count_of(g.slti_sites.size()), g.range_sites.data(), count_of(g.range_sites.size()));
    ws_set_slti_lower_sites(g.slti_lower_sites.data(), count_of(g.slti_lower_sites.size()));
    ws_set_negsub_sites(g.negsub_sites.data(), count_of(g.negsub_sites.size()));
    ws_set_vxrange_sites(g.vxrange_sites.data(), count_of(g.vxrange_sites.size()));
    ws_set_depth_sites(g.depth_sites.data(), count_of(g.depth_sites.size()));
    ws_set_plane_nx_sites(g.plane_nx_sites.data(), count_of(g.plane_nx_sites.size()));
    ws_set_xclip_load_sites(g.xclip_load_sites.data(), count_of(g.xclip_load_sites.size()));

    // The vectors are reused. Without clearing, the signed-bound entries would stay in front, and
    // the count taken from a would exceed the size of results.
    a.clear();
    e.clear();
    std::vector<int> results;
    for (const CullKeepSite& k : g.cull_keep) {
        a.push_back(k.address);
        e.push_back(k.expected);
        results.push_back(k.result);
    }
    ws_set_cull_keep(a.data(), e.data(), results.data(), count_of(a.size()));
    a.clear();
    e.clear();
    for (const CullAngleSite& s : g.cull_angle) {
        a.push_back(s.address);
        e.push_back(s.expected);
    }
    ws_set_angle_sites(a.data(), e.data(), count_of(a.size()));

    const AspectConeConfig& c = g.aspect_cone;
    // Value-initialised, so any member not assigned below is zero.
    WsAspectCone cone{};
    cone.forward_addr = c.forward_addr;
    cone.object_type_offset = c.object_type_offset;
    cone.hysteresis_pixels = c.hysteresis_pixels;
    cone.queue_reserve = c.queue_reserve;
    for (int q = 0; q < 3; ++q) {
        cone.queue_count_addrs[q] = c.queue_count_addrs[size_t(q)];
        cone.queue_capacities[q] = c.queue_capacities[size_t(q)];
        cone.queue_type_masks[q] = c.queue_type_masks[size_t(q)];
    }
    std::vector<WsAspectConeSite> sites;
    for (const AspectConeSite& s : g.aspect_cone_sites) {
        // A register of -1 in a site means "use the shared cone setting". With a shared x_reg of
        // 5, a site value of -1 becomes 5, while 0 stays 0 because it is a real choice.
        auto or_default = [](int32_t v, int32_t d) { return v == -1 ? d : v; };
        sites.push_back(WsAspectConeSite{s.address, s.expected, s.cosine_threshold, or_default(s.object_reg, c.object_reg),
                                         or_default(s.x_reg, c.x_reg), or_default(s.z_reg, c.z_reg),
                                         or_default(s.y_reg, c.y_reg), s.queue_guard ? 1 : 0});
    }
    ws_set_aspect_cone(&cone, sites.data(), count_of(sites.size()));
    ws_set_auto_flags(g.auto_screen_x, g.auto_backdrop);
    // One filled list is enough for the call, and the other then goes in with count 0. With both
    // empty the setter is not called at all.
    if (!g.screen_w_imms.empty() || !g.screen_h_imms.empty())
        ws_set_screen_imms(g.screen_w_imms.data(), count_of(g.screen_w_imms.size()), g.screen_h_imms.data(),
                           count_of(g.screen_h_imms.size()));
    if (!g.backdrop_x_sites.empty())
        ws_set_backdrop_x_sites(g.backdrop_x_sites.data(), count_of(g.backdrop_x_sites.size()));
}

// Stays false until a config has been applied, whatever the offer flag says.
bool host_widescreen_offered() { return g_values.have_game && g_values.offer; }
bool host_widescreen_native() { return g_values.native_wide; }

void host_widescreen_announce(int w, int h) {
    // Cross-multiplying tests for 4:3 without division: 640x480 gives 1920 on both sides and
    // prints nothing, while 16:9 gives 36 against 48 and is announced.
    if (h * 4 == w * 3) return;
    std::printf("kelvane: widescreen %d:%d (%s%s%s; engages at game entry)\n", w, h,
                g_values.native_wide ? "native-wide, present 1:1" : "GTE X-squash + stretched present",
                g_values.sprite_anchor_addr ? " + sprite tags" : "", g_values.hud_sprt_squash ? " + HUD squash" : "");
}

// Returns 0 for 4:3, 1 for GTE squash with stretched present, and 2 for native wide. Any other
// ratio counts as non-4:3, even a narrower one: 5:4 compares 15 with 16 and gets 1 or 2.
int host_widescreen_mode(int aspect_w, int aspect_h, bool native) {
    if (aspect_w * 3 == aspect_h * 4) return 0;
    return native ? 2 : 1;
}

// Only mode 1 gives the GTE the real aspect; other modes pass 4:3 there. For 16:9 in mode 2, the
// GTE gets 4:3 while ws_configure still receives 16:9.
void host_widescreen_configure(int aspect_w, int aspect_h, int mode) {
    gte_set_ws_aspect(mode == 1 ? aspect_w : 4, mode == 1 ? aspect_h : 3);
    ws_configure(aspect_w, aspect_h, g_values.sprite_anchor_addr, g_values.hud_sprt_squash ? 1 : 0, mode);
}
