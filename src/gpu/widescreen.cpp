// Widescreen configuration and run state: the mode and squash ratio, the
// guest-site tables, the decision whether widescreen acts on the current
// frame, the status snapshot, the per-primitive census and the background
// tile check.
#include "gpu/widescreen.h"

#include "gpu/gpu_state.h"
#include "gpu/services/geometry_hooks.h"
#include "gpu/services/ws_hooks.h"
#include "gpu/widescreen_state.h"
#include "platform/env.h"
#include "platform/file_write.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include <sys/mman.h>

// Single shared state: the setters fill it, the run-state queries and per-command bookkeeping read
// and update it, and ws_reset replaces it whole.
WsConfig g_ws;

namespace {

EnvFlag g_force_2d{"PSX_WS_FORCE_2D", EnvBool::OnIfOne};
// Optional probe; while it is null only the 24-bit display test applies. It lives outside g_ws, so
// ws_reset leaves it installed.
int (*g_mdec_used_within)(int) = nullptr;

// One drawing command as recorded by ws_note_draw_command. Two 32-bit, seven 16-bit and two 8-bit
// fields make 24 bytes without padding; coordinates are narrowed to 16 bits.
struct CensusEntry {
    uint32_t frame;
    uint32_t src_addr;
    int16_t cam_x, cam_y;
    int16_t x, y;
    int16_t xmin, xmax;
    int16_t base_x;
    uint8_t opcode;
    uint8_t tagged;
};
static_assert(sizeof(CensusEntry) == 24, "census entries are 24 bytes");
// Ring size, 2,097,152 entries. The running census_count modulo this picks the slot, so the newest
// entry overwrites the oldest once the ring is full.
constexpr uint64_t kCensusSlots = 0x200000;
constexpr size_t kCensusBytes = kCensusSlots * sizeof(CensusEntry);
// 48 MiB that most runs never fill: mapped (zeroed, lazily backed) rather
// than allocated, so only the pages written cost memory.
CensusEntry* g_census = nullptr;

// Returns null when the mapping fails; ws_note_draw_command then switches the census off instead
// of trying again on each command.
CensusEntry* census_map() {
    void* p = mmap(nullptr, kCensusBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<CensusEntry*>(p);
}

int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The interpreter's quick test whether a pc may be a site at all.
void rebuild_site_filter() {
    const WsConfig& w = g_ws;
    // Starting from empty drops the addresses of a list that was just replaced, while an address
    // still held by another list is added back below.
    ws_site_filter_clear();
    for (const WsSiteList* t : {&w.bias, &w.slti, &w.range, &w.slti_lower, &w.negsub, &w.vxrange, &w.depth,
                                &w.plane_nx, &w.xclip_load, &w.backdrop_x})
        for (int i = 0; i < t->n; ++i) ws_site_filter_add(t->addr[i]);
    for (const WsPairList* t : {&w.keep, &w.angle, &w.signed_x})
        for (int i = 0; i < t->n; ++i) ws_site_filter_add(t->addr[i]);
    for (int i = 0; i < w.cone_n; ++i) ws_site_filter_add(w.cone_sites[i].site.address);
}

// Replaces the list. A null array or a count of zero or less empties it, and entries beyond cap
// are dropped. Masking off the top three address bits makes mirrors compare equal: 0x80012340 and
// 0xA0012340 are both stored as 0x00012340. The filter is rebuilt last, once the new count is in
// place.
void set_sites(WsSiteList& t, const uint32_t* a, int n, int cap = kWsSiteCap) {
    t.n = 0;
    n = a ? clampi(n, 0, cap) : 0;
    for (int i = 0; i < n; ++i) t.addr[i] = a[i] & 0x1FFFFFFFu;
    t.n = n;
    rebuild_site_filter();
}

// Replaces a list of addresses with their expected words. Both a and e must be given or the list
// ends up empty; without r every result is 0, otherwise any nonzero result is stored as 1.
void set_pairs(WsPairList& t, const uint32_t* a, const uint32_t* e, const int* r, int n) {
    t.n = 0;
    n = a && e ? clampi(n, 0, kWsSiteCap) : 0;
    for (int i = 0; i < n; ++i) {
        t.addr[i] = a[i] & 0x1FFFFFFFu;
        t.expected[i] = e[i];
        t.result[i] = r ? (r[i] ? 1 : 0) : 0;
    }
    t.n = n;
    rebuild_site_filter();
}

bool force_2d() { return g_force_2d.get(); }

// Once per frame: a 24-bit display or a movie decoded lately holds widescreen off.
int movie_or_24bit() {
    const uint32_t frame = ws_frame();
    // The first call in a frame settles the answer for that whole frame. A display change later in
    // the same frame shows only after ws_clear_suppressed_cache.
    if (g_ws.supp_cache_valid && g_ws.supp_cache_frame == frame) return g_ws.supp_cache_value;
    DisplayArea a{};
    gpu_get_display_area(&a);
    const int v = (a.is_24bit || (g_mdec_used_within && g_mdec_used_within(30))) ? 1 : 0;
    g_ws.supp_cache_valid = 1;
    g_ws.supp_cache_frame = frame;
    g_ws.supp_cache_value = v;
    return v;
}

// Counts untagged polygons reaching outside the screen and derives last_3d, which ws_suppressed
// uses to tell whether 3D is being drawn.
void note_offscreen_polygon(uint32_t frame) {
    WsConfig& w = g_ws;
    if (frame != w.offscreen_frame) {
        // The old count becomes prev_offscreen only if it belongs to the frame directly before.
        // Going from frame 10 to 12 gives 0, because frame 11 had no such polygon.
        w.prev_offscreen = (frame == w.offscreen_frame + 1) ? w.offscreen : 0;
        w.offscreen_frame = frame;
        w.offscreen = 0;
    }
    if (++w.offscreen == 4 && w.last_offscreen_mark != int32_t(frame)) {
        // One busy frame is not enough: last_3d moves only when the frame before was marked too.
        // Four polygons in frame 100 set the mark, four more in 101 set last_3d to 101. The test
        // must come before the mark is overwritten on the next line.
        if (uint32_t(w.last_offscreen_mark) + 1 == frame) w.last_3d = int32_t(frame);
        w.last_offscreen_mark = int32_t(frame);
    }
}

}  // namespace

uint32_t ws_frame() { return gpu_frame(); }

// Reads the aligned word containing the address. With no reader installed or a failed read the
// result is 0, which callers cannot tell from a stored zero.
uint32_t ws_read32(uint32_t address) {
    uint32_t v = 0;
    if (!g_gpu_links.guest_read32 || !g_gpu_links.guest_read32(address & ~3u, &v)) return 0;
    return v;
}

// Picks the halfword out of the little-endian word: bit 1 of the address selects a shift of 0 or
// 16, and bit 0 is ignored.
uint16_t ws_read16(uint32_t address) { return uint16_t(ws_read32(address) >> ((address & 2) * 8)); }
uint8_t ws_read8(uint32_t address) { return uint8_t(ws_read32(address) >> ((address & 3) * 8)); }

// Divides to the nearest integer with halves going away from zero, so 7/2 gives 4 and -7/2 gives
// -4. The divisor must be positive. Negative values are negated first because C++ division
// truncates towards zero.
int64_t ws_round_div(int64_t n, int64_t d) { return n >= 0 ? (n + d / 2) / d : -((d / 2 - n) / d); }

// Puts configuration and run state back to the defaults, a 4:3 picture with no squash. The census
// memory is unmapped here and mapped again by the next recorded command. The site lists become
// empty, so the interpreter's filter is cleared with them.
void ws_reset() {
    if (g_census) munmap(g_census, kCensusBytes);
    g_census = nullptr;
    g_ws = WsConfig{};
    WsConfig& w = g_ws;
    w.num = 4;
    w.den = 3;
    w.sn = w.sd = 1;
    // Negative means no override; zero would be a real forced margin.
    w.margin_override = -1;
    w.screen_w[0] = 320;
    w.screen_w[1] = 321;
    w.screen_w_n = 2;
    w.screen_h[0] = 224;
    w.screen_h[1] = 241;
    w.screen_h_n = 2;
    w.ring_cols = 64;
    w.layer_count = 3;
    w.layer_struct_stride = 84;
    w.packet_cap = 1000;
    w.bg2d_check = 1;
    w.last_sprite_tag = w.last_gouraud = w.last_gte_active = w.last_gte_heavy_mark = w.heavy_gte = kWsFrameNever;
    w.last_offscreen_mark = w.last_3d = kWsFrameNever;
    // Differs from the first real frame number, so the first count takes the new-frame branch and
    // starts from zero.
    w.gte_frame = w.offscreen_frame = 0xFFFFFFFFu;
    w.census_on = 1;
    ws_layout_reset();
    ws_site_filter_clear();
    ws_interp_set_patterns(0);
    ws_interp_set_active(0);
}

namespace {
// Runs ws_reset during static initialisation, so the defaults stand before main. g_ws and g_census
// are defined above and thus initialised earlier, but the order against other source files is not
// fixed: nothing ws_reset calls may depend on their dynamic initialisers.
struct WsInit {
    WsInit() { ws_reset(); }
} g_ws_init;
}  // namespace

// ---- setters ------------------------------------------------------------------

void ws_configure(int num, int den, uint32_t sprite_anchor_addr, int hud_sprt_squash, int mode) {
    WsConfig& w = g_ws;
    w.mode = clampi(mode, 0, 2);
    w.num = num <= 0 ? 4 : num;
    w.den = den <= 0 ? 3 : den;
    if (w.mode == 1) {
        // The squash is 4:3 divided by the wanted aspect, in lowest terms. For 16:9, a = 4*9 = 36
        // and b = 3*16 = 48, gcd 12, giving 3/4; for 4:3 it is 1/1, no squash. The products are
        // 64-bit so large inputs do not overflow before the reduction.
        const int64_t a = 4LL * w.den, b = 3LL * w.num, g = std::gcd(a, b);
        w.sn = int(a / g);
        w.sd = int(b / g);
    } else {
        // Modes 0 and 2 do not squash, so sn != sd can hold only in mode 1.
        w.sn = w.sd = 1;
    }
    w.sprite_anchor_addr = sprite_anchor_addr;
    w.hud_sprt_squash = hud_sprt_squash ? 1 : 0;
    // A forced margin keeps the interpreter side active even in mode 0; ws_override_margin applies
    // the same condition.
    ws_interp_set_active(w.mode != 0 || w.margin_override >= 0);
    ws_push_renderer_geometry();
}

void ws_set_activation_guard(int v) { g_ws.activation_guard_pixels = clampi(v, 0, 256); }
void ws_set_guard(int v) { g_ws.guard_pixels = clampi(v, 0, 256); }
void ws_set_angle_sites(const uint32_t* a, const uint32_t* e, int n) { set_pairs(g_ws.angle, a, e, nullptr, n); }
void ws_set_signed_x_bounds(const uint32_t* a, const uint32_t* e, int n) { set_pairs(g_ws.signed_x, a, e, nullptr, n); }
void ws_set_cull_keep(const uint32_t* a, const uint32_t* e, const int* r, int n) { set_pairs(g_ws.keep, a, e, r, n); }
// Replaces all three lists at once, so passing null for one of them empties it.
void ws_set_bias_slti_range_sites(const uint32_t* bias, int n1, const uint32_t* slti, int n2, const uint32_t* range,
                                  int n3) {
    set_sites(g_ws.bias, bias, n1);
    set_sites(g_ws.slti, slti, n2);
    set_sites(g_ws.range, range, n3);
}
void ws_set_slti_lower_sites(const uint32_t* a, int n) { set_sites(g_ws.slti_lower, a, n); }
void ws_set_negsub_sites(const uint32_t* a, int n) { set_sites(g_ws.negsub, a, n); }
void ws_set_vxrange_sites(const uint32_t* a, int n) { set_sites(g_ws.vxrange, a, n); }
void ws_set_depth_sites(const uint32_t* a, int n) { set_sites(g_ws.depth, a, n); }
void ws_set_plane_nx_sites(const uint32_t* a, int n) { set_sites(g_ws.plane_nx, a, n); }
void ws_set_xclip_load_sites(const uint32_t* a, int n) { set_sites(g_ws.xclip_load, a, n); }

void ws_set_aspect_cone(const WsAspectCone* cone, const WsAspectConeSite* sites, int n) {
    WsConfig& w = g_ws;
    // Clears the per-site hit counters along with the sites. Totals and queue maxima restart below
    // as well, so reported figures belong to the new sites alone.
    std::memset(w.cone_sites, 0, sizeof w.cone_sites);
    w.cone = cone ? *cone : WsAspectCone{};
    w.cone_n = sites ? clampi(n, 0, kWsSiteCap) : 0;
    for (int i = 0; i < w.cone_n; ++i) {
        w.cone_sites[i].site = sites[i];
        w.cone_sites[i].site.address &= 0x1FFFFFFFu;
    }
    rebuild_site_filter();
    ws_cone_clear_cache();
    std::memset(w.queue_max, 0, sizeof w.queue_max);
    std::memset(w.cone_totals, 0, sizeof w.cone_totals);
}

void ws_set_auto_flags(int auto_screen_x, int auto_backdrop) {
    g_ws.auto_screen_x = auto_screen_x ? 1 : 0;
    g_ws.auto_backdrop = auto_backdrop ? 1 : 0;
    // One switch serves both flags, so pattern matching stops only when both are off.
    ws_interp_set_patterns(g_ws.auto_screen_x || g_ws.auto_backdrop);
}
void ws_set_full_2d(int on) { g_ws.full_2d = on ? 1 : 0; }
void ws_set_gte_game_mode(int on) { g_ws.gte_game_mode = on ? 1 : 0; }
void ws_set_clear_reveal(int on) { g_ws.clear_reveal = on ? 1 : 0; }
void ws_set_nw_backdrop(int on) { g_ws.nw_backdrop = on ? 1 : 0; }
void ws_set_nw_flat_backdrop(int on) { g_ws.nw_flat_backdrop = on ? 1 : 0; }
void ws_set_nw_hud_corners(int on) { g_ws.nw_hud_corners = on ? 1 : 0; }
void ws_set_nw_phase_backdrop(int on) { g_ws.nw_phase_backdrop = on ? 1 : 0; }
void ws_set_nw_textured_edges(int on, int scale) {
    g_ws.nw_textured_edges = on ? 1 : 0;
    g_ws.nw_textured_edge_scale = scale;
}
void ws_set_nw_left_hud_packets(uint32_t lo, uint32_t hi) {
    g_ws.nw_left_hud_lo = lo & 0x1FFFFFFFu;
    g_ws.nw_left_hud_hi = hi & 0x1FFFFFFFu;
}

void ws_set_precise_nclip(int on) {
    g_ws.precise_nclip = on ? 1 : 0;
    gpu_refresh_precise_gte();
}

// Names a guest word and up to 16 values of it that mean gameplay. With a zero address or no
// values, ws_gameplay_ok falls back to its activity tests.
void ws_set_gameplay_state(uint32_t addr, const uint32_t* values, int n) {
    g_ws.gameplay_state_addr = addr;
    g_ws.gameplay_n = values ? clampi(n, 0, 16) : 0;
    for (int i = 0; i < g_ws.gameplay_n; ++i) g_ws.gameplay_values[i] = values[i];
}

// Unlike the site setters, a null or empty list here leaves the current values in place. At most 8
// entries of each are kept.
void ws_set_screen_imms(const uint32_t* w, int nw, const uint32_t* h, int nh) {
    if (w && nw > 0) {
        g_ws.screen_w_n = std::min(nw, 8);
        std::copy(w, w + g_ws.screen_w_n, g_ws.screen_w);
    }
    if (h && nh > 0) {
        g_ws.screen_h_n = std::min(nh, 8);
        std::copy(h, h + g_ws.screen_h_n, g_ws.screen_h);
    }
}

void ws_set_backdrop_x_sites(const uint32_t* values, int n) { set_sites(g_ws.backdrop_x, values, n, 16); }

// Stores the values unchecked. ws_bg2d_check_tiles masks columns with ring_cols - 1 and derives
// the column in a block from the ring width, so ring_cols must be a power of two of at least 16;
// zero or less is read there as 64.
void ws_set_bg2d_layout(uint32_t layer_base, uint32_t ring_base, uint32_t map_size_addr, uint32_t layer_stride_addr,
                        int ring_cols, int layer_count, int layer_struct_stride, int packet_cap) {
    WsConfig& w = g_ws;
    w.layer_base = layer_base;
    w.ring_base = ring_base;
    w.map_size_addr = map_size_addr;
    w.layer_stride_addr = layer_stride_addr;
    w.ring_cols = ring_cols;
    w.layer_count = layer_count;
    w.layer_struct_stride = layer_struct_stride;
    w.packet_cap = packet_cap;
}

void ws_set_split_view(int on, int local_half) {
    g_ws.split_view = on ? 1 : 0;
    // Only the value 1 selects this; any other number counts as 0.
    g_ws.local_half = local_half == 1;
    ws_push_renderer_geometry();
}

void ws_set_mdec_probe(int (*used_within)(int)) { g_mdec_used_within = used_within; }

// ---- run state ------------------------------------------------------------------

int ws_mode() { return g_ws.mode; }

void ws_squash_ratio(int* sn, int* sd) {
    if (sn) *sn = g_ws.sn;
    if (sd) *sd = g_ws.sd;
}

// A configured state word decides alone, whether it matches or not. Without one, full 2D or the
// environment flag passes at once, and after that recent geometry or sprite-tag activity is
// needed.
int ws_gameplay_ok() {
    const WsConfig& w = g_ws;
    if (w.gameplay_state_addr && w.gameplay_n > 0) {
        const uint32_t v = ws_read32(w.gameplay_state_addr);
        for (int i = 0; i < w.gameplay_n; ++i)
            if (v == w.gameplay_values[i]) return 1;
        return 0;
    }
    if (w.full_2d || force_2d()) return 1;
    const int32_t frame = int32_t(ws_frame());
    // With the last activity in frame 100, frame 145 still passes and 146 does not. The sprite-tag
    // test below is tighter: a tag in frame 100 lasts through 102.
    if (w.gte_game_mode && frame - w.last_gte_active <= 45) return 1;
    return frame - w.last_sprite_tag < 3 ? 1 : 0;
}

// Mode 0 returns 0 here although widescreen is off, so callers must test the mode or the squash
// ratio as well, as ws_auto_backdrop_active and ws_nclip_widen_active do.
int ws_suppressed() {
    const WsConfig& w = g_ws;
    if (w.mode == 0) return 0;
    if (!ws_gameplay_ok()) return 1;
    // Outside the 2D and geometry-driven settings, 3D must have been seen within six frames:
    // last_3d = 100 holds through frame 106 and suppresses from 107.
    if (!(w.full_2d || force_2d() || w.gte_game_mode) && ws_frame() - uint32_t(w.last_3d) > 6) return 1;
    return movie_or_24bit();
}

void ws_clear_suppressed_cache() { g_ws.supp_cache_valid = 0; }

int ws_precise_nclip() { return g_ws.precise_nclip; }
int ws_nclip_widen_active() { return g_ws.precise_nclip && g_ws.sn != g_ws.sd && !ws_suppressed(); }

// Adds up geometry work per frame and carries the total to prev_gte_units only across directly
// consecutive frames, as note_offscreen_polygon does with its count.
void ws_count_gte_ops(int units) {
    WsConfig& w = g_ws;
    const uint32_t frame = ws_frame();
    if (frame != w.gte_frame) {
        w.prev_gte_units = (frame == w.gte_frame + 1) ? w.gte_units : 0;
        w.gte_frame = frame;
        w.gte_units = 0;
    }
    w.gte_units += units;
    if (w.gte_game_mode && w.gte_units > 2) w.last_gte_active = int32_t(frame);
    // Marks a frame once when it reaches 48 units. heavy_gte moves only if the frame before was
    // marked too: 48 units in both 200 and 201 set it to 201.
    if (w.gte_units >= 48 && w.last_gte_heavy_mark != int32_t(frame)) {
        if (uint32_t(w.last_gte_heavy_mark) + 1 == frame) w.heavy_gte = int32_t(frame);
        w.last_gte_heavy_mark = int32_t(frame);
    }
}

int ws_clear_reveal() { return g_ws.clear_reveal; }
int ws_hud_sprt_squash() { return g_ws.hud_sprt_squash; }
int ws_nw_flat_backdrop_on() { return g_ws.nw_flat_backdrop; }
int ws_nw_textured_edge_scale() { return g_ws.nw_textured_edge_scale; }
int ws_auto_screen_x() { return g_ws.auto_screen_x; }
int ws_auto_backdrop_active() { return g_ws.auto_backdrop && g_ws.mode == 2 && !ws_suppressed(); }

// ---- per-command bookkeeping -------------------------------------------------------

void ws_note_draw_command(const uint32_t* words, uint32_t source, int area_x1) {
    const uint32_t cmd = words[0] >> 24;
    if (cmd < 0x20 || cmd > 0x7F) return;
    WsConfig& w = g_ws;
    const int tagged = ws_prim_recently_tagged();
    int xmin = 0, xmax = 0;
    ws_prim_x_extent(words, &xmin, &xmax);
    const uint32_t frame = ws_frame();
    if (w.census_on) {
        // Mapped on the first recorded command, so a run with the census off never reserves the
        // ring.
        if (!g_census) g_census = census_map();
        if (!g_census) {
            w.census_on = 0;
        } else {
            CensusEntry& e = g_census[w.census_count % kCensusSlots];
            e.frame = frame;
            e.src_addr = source;
            e.cam_x = int16_t(ws_read16(0x1F800176));
            e.cam_y = int16_t(ws_read16(0x1F800186));
            // The vertex word packs x in the low half and y in the high half, each an 11-bit
            // signed number.
            e.x = int16_t(gpu_sext11(words[1]));
            e.y = int16_t(gpu_sext11(words[1] >> 16));
            e.xmin = int16_t(xmin);
            e.xmax = int16_t(xmax);
            e.base_x = int16_t(area_x1);
            e.opcode = uint8_t(cmd);
            e.tagged = uint8_t(tagged);
            ++w.census_count;
        }
    }
    if (cmd >= 0x30 && cmd <= 0x3F) w.last_gouraud = int32_t(frame);
    // Only untagged polygons count, with 24 pixels of tolerance on both sides. At a display width
    // of 320, xmax 344 is still inside and 345 is not; on the left -24 is inside and -25 is not.
    if (cmd <= 0x3F && !tagged && (xmin < -24 || xmax > ws_display_width() + 24)) note_offscreen_polygon(frame);
}

// Switching off keeps the recorded entries, which can still be written out.
void ws_set_census(int on) { g_ws.census_on = on ? 1 : 0; }
uint64_t ws_census_total() { return g_ws.census_count; }

// Writes the entries of the inclusive frame range, oldest first, and returns the row count.
// Returns 0 if nothing was ever mapped, even without a path, and -1 for an empty path or a failed
// write.
long ws_census_write_csv(uint32_t first_frame, uint32_t last_frame, const char* path) {
    if (!g_census) return 0;
    if (!path || !*path) return -1;
    std::string text = "frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged\n";
    const uint64_t count = g_ws.census_count;
    const uint64_t n = std::min(count, kCensusSlots);
    long rows = 0;
    // Starts at the oldest surviving entry. After 2,097,162 commands i begins at 10, since the
    // first ten slots have been overwritten.
    for (uint64_t i = count - n; i < count; ++i) {
        const CensusEntry& e = g_census[i % kCensusSlots];
        if (e.frame < first_frame || e.frame > last_frame) continue;
        // The longest possible row is 79 characters, so it is never cut.
        char line[160];
        std::snprintf(line, sizeof line, "%u,0x%08X,%d,%d,%d,%d,%d,%d,%d,0x%02X,%u\n", e.frame, e.src_addr, e.cam_x,
                      e.cam_y, e.x, e.y, e.xmin, e.xmax, e.base_x, e.opcode, e.tagged);
        text += line;
        ++rows;
    }
    return platform_replace_file(path, text) ? rows : -1;
}

// Any negative value removes the override and is stored as -1.
void ws_override_margin(int v) {
    // A forced margin wider than VRAM means nothing; capping it keeps the
    // layout's sums within range.
    g_ws.margin_override = v < 0 ? -1 : (v > 1024 ? 1024 : v);
    ws_interp_set_active(g_ws.mode != 0 || g_ws.margin_override >= 0);
}
void ws_set_hud_mode(int on) { g_ws.hud_mode = on ? 1 : 0; }
void ws_set_bg2d_check(int on) { g_ws.bg2d_check = on ? 1 : 0; }
int ws_bg2d_check_enabled() { return g_ws.bg2d_check; }
uint64_t ws_bg2d_check_mismatches() { return 0; }

// Compares the tile entries in each layer's ring buffer with those the block map gives for the
// same screen cells. Returns the number of cells compared and reports the differing ones; a result
// of 0 means nothing was compared, not that all matched.
int ws_bg2d_check_tiles(int* mismatches) {
    const WsConfig& w = g_ws;
    int rows = 0, diff = 0;
    const int ring_cols = w.ring_cols > 0 ? w.ring_cols : 64;
    for (int i = 0; i < w.layer_count; ++i) {
        const uint32_t r = w.layer_base + uint32_t(i * w.layer_struct_stride);
        int sx = int16_t(ws_read16(r + 10)), sy = int16_t(ws_read16(r + 14));
        const int link = ws_read8(r + 82);
        // A valid link adds the linked layer's position to this one's. Values from 0x80 up or
        // beyond the layer count mean no link.
        if (link < 0x80 && link < w.layer_count) {
            const uint32_t l = w.layer_base + uint32_t(link * w.layer_struct_stride);
            sx += int16_t(ws_read16(l + 10));
            sy += int16_t(ws_read16(l + 14));
        }
        const int first = ws_read8(r + 77), last = ws_read8(r + 78);
        const int rw = ring_cols * 16;
        // 21 columns of 16 pixels cover a 320-pixel screen plus one partly visible column.
        for (int c = 0; c < 21; ++c) {
            const int px = sx + 16 * c;
            if (px < 0 || px < first * 256) continue;
            int block = px >> 8;
            // Columns past the last block wrap back by the number of blocks in the range: with
            // first 2 and last 5, block 6 becomes 2. If the layer's own position is already past
            // the end, the column is skipped.
            if (block > last) {
                if (sx >= (last + 1) * 256) continue;
                block -= last - first + 1;
            }
            const int top = sy - 16;
            const int row0 = std::max(top, 0);
            int block_row = row0 >> 8;
            // The ring is 32 tiles high, hence the 512. For row0 = 300, block_row is 1, tile_row
            // 18 and in_block 2.
            int tile_row = (row0 % 512) / 16;
            int in_block = tile_row & 15;
            const int ring_col = ((px % rw) / 16) & (ring_cols - 1);
            const int col_in_block = ((px % rw) / 16) & 15;
            const uint32_t map = ws_read32(0x1F800004), tiles = ws_read32(0x1F800008);
            const int row_len = ws_read8(w.map_size_addr);
            const int stride = ws_read16(w.layer_stride_addr);
            // Zero also stands for a failed read, so the column is skipped rather than compared
            // against addresses near zero.
            if (!map || !tiles || !row_len) continue;
            auto cell_at = [&](int brow) {
                // The map holds one byte per 256 x 256 pixel block.
                return ws_read8(map + uint32_t(i * stride + brow * row_len + block));
            };
            int cell = cell_at(block_row);
            // Rows start one tile above the position; when that lies above the map, the missing
            // row is left out of the count.
            const int count = top < 0 ? 17 : 18;
            for (int k = 0; k < count; ++k) {
                // A block is 16 x 16 two-byte entries, 512 bytes with 32 per row. Cell 3, row 2,
                // column 4 lies at 1536 + 64 + 8 = 1608.
                const uint16_t t = ws_read16(tiles + uint32_t(cell * 512 + in_block * 32 + col_in_block * 2));
                // Each layer's ring takes ring_cols * 32 entries of two bytes, hence the 64 per
                // column. tile_row runs on past 31 and is wrapped only here.
                const uint16_t g = ws_read16(w.ring_base + uint32_t(i * ring_cols * 64) +
                                             2u * uint32_t(ring_col + (tile_row & 31) * ring_cols));
                ++rows;
                if (t != g) ++diff;
                ++tile_row;
                // Crossing a block edge needs the map byte of the block below.
                if (++in_block == 16) {
                    in_block = 0;
                    cell = cell_at(++block_row);
                }
            }
        }
    }
    if (mismatches) *mismatches = diff;
    return rows;
}

void ws_get_status(WidescreenStatus* out) {
    if (!out) return;
    const WsConfig& w = g_ws;
    WidescreenStatus s{};
    // Evaluated once so that the active flags below agree with each other. The snapshot is built
    // locally and copied out whole.
    const int supp = ws_suppressed();
    s.squash_configured = w.sn != w.sd;
    s.squash_active = w.sn != w.sd && !supp;
    s.gameplay = ws_gameplay_ok();
    s.suppressed = supp;
    s.margin = ws_margin();
    s.bias_margin = ws_bias_margin();
    s.squash_num = w.sn;
    s.squash_den = w.sd;
    s.mode = w.mode;
    // The margin applies to both sides, so a margin of 50 is reported as 100.
    s.nw_extra = (w.mode == 2 && !supp) ? 2 * ws_nw_margin() : 0;
    s.frame = ws_frame();
    s.last_sprite_tag_frame = w.last_sprite_tag;
    s.last_gouraud_frame = w.last_gouraud;
    s.prev_gte_units = w.prev_gte_units;
    s.heavy_gte_frame = w.heavy_gte;
    s.prev_offscreen = w.prev_offscreen;
    s.last_3d_frame = w.last_3d;
    s.auto_ui_squash = w.auto_ui_squash;
    ws_fill_layout_status(&s);
    std::copy(w.cone_totals, w.cone_totals + 8, s.cone_totals);
    std::copy(w.queue_max, w.queue_max + 3, s.queue_max);
    s.angle_hits = w.angle_hits;
    s.angle_hits_no_margin = w.angle_hits_no_margin;
    s.angle_max_unwidened = w.angle_max_unwidened;
    s.angle_max_widened = w.angle_max_widened;
    *out = s;
}

// Any mirror of the address finds the site, and out gets it in 0x80000000 form. out may be null
// for a plain test and is left untouched on a miss.
int ws_find_aspect_cone_site(uint32_t addr, WsAspectConeSiteInfo* out) {
    const uint32_t a = addr & 0x1FFFFFFFu;
    for (int i = 0; i < g_ws.cone_n; ++i) {
        if (g_ws.cone_sites[i].site.address != a) continue;
        if (out) {
            out->address = a | 0x80000000u;
            std::copy(g_ws.cone_sites[i].counters, g_ws.cone_sites[i].counters + 8, out->counters);
        }
        return 1;
    }
    return 0;
}

void ws_install_core_hooks() {
    // Static so that the pointer handed over stays valid after this function returns.
    static const GeometryHooks hooks{gpu_refresh_precise_gte, ws_suppressed, ws_count_gte_ops};
    gpu_set_geometry_hooks(&hooks);
    ws_install_interp_hooks();
}
