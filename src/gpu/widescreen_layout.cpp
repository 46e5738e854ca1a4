// The 2D side of widescreen: which side buffer the renderer draws into and
// how wide the picture is (native-wide), backdrops stretched over the
// margins, HUD pieces moved to the new edges, the ordering-table ranking and
// the squash of user-interface primitives about anchors (x-squash), the
// sprite-tag table and the backdrop-x adjustment at interpreted stores.
#include "gpu/gpu_state.h"
#include "gpu/renderer.h"
#include "gpu/widescreen.h"
#include "gpu/widescreen_state.h"
#include "psx_runtime.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <vector>

namespace {

// Lays out 2D drawing for the wide picture. In native-wide mode it sizes and selects the side
// buffer, stretches backdrops and moves HUD pieces outward; in squash mode it narrows UI
// primitives about an anchor. The anchors come from two sources: ws_sprite_tag records one per
// packet, and ws_rank_primitives walks the ordering table and groups its topmost items. The
// per-primitive hooks later match the current GPU command to these records by packet address, so
// the walk must come before the drawing it serves. The shared state lives in one Layout object.
struct SpriteTag {
    // The packet's word address within 2 MB of RAM; 0 marks a free slot.
    uint32_t key;
    int32_t frame;
    int16_t anchor;
};

// One candidate UI primitive from the ordering table. x is relative to the display's left edge,
// while anchor is a finished drawing coordinate; root is the index of the first item of its group.
struct UiItem {
    uint32_t key;
    int32_t x, width, y, height;
    int32_t anchor;
    uint32_t root;
    // The masked address of the command word itself, not of the packet header, since
    // item_for_current compares it with the current command's source.
    uint32_t src;
    uint16_t rank;
    uint8_t opcode;
};

struct DroppedItem {
    int32_t x, y, width, height;
    uint8_t opcode;
    uint16_t rank;
};

// One logged backdrop adjustment, kept for the JSON dump.
struct BackdropEntry {
    int32_t frame;
    uint32_t pc;
    int32_t x_before, x_after;
    uint32_t base, dl;
    int32_t kind, wc, ext, cam, cnt;
};

// Must stay a power of two, because slot numbers are wrapped with kTagSlots - 1.
constexpr int kTagSlots = 4096;
constexpr int kMaxItems = 2048;
constexpr int kRingSlots = 512;

// Indexes the rejected array; ws_ui_groups_json prints the counts by number, so the order must
// match its labels.
enum { kRejOpcode, kRejNotAxis, kRejDegenerate, kRejTooBig, kRejCap, kRejRank };

struct Layout {
    SpriteTag tags[kTagSlots];
    std::vector<UiItem> items;
    int rank = -1;
    int dense = 0;
    uint32_t rejected[6] = {};
    DroppedItem dropped[8];
    int dropped_n = 0;
    uint64_t squash_matches = 0, squash_applied = 0;
    BackdropEntry ring[kRingSlots];
    uint32_t ring_seq = 0;
    // Positive moves backdrop edges outward by that many pixels, negative opens them fully, and 0
    // leaves them unchanged.
    int backdrop_margin = 0;
    // Set when the caller has noted a backdrop itself; the next active ws_backdrop_adjust_x then
    // skips its own log entry and clears the flag.
    int backdrop_seen = 0;
    uint32_t backdrop_lo = 0, backdrop_hi = 0;
    // An empty range has lo above hi, and the impossible frame number makes the first selector
    // call start a new range.
    uint32_t src_lo = 0xFFFFFFFFu, src_hi = 0, src_frame = 0xFFFFFFFFu;
    // Primitives the stretch selector picked since the last latch, and how
    // many of them were sprite-tagged; the latched pair of the last frame.
    uint64_t matched = 0, matched_tagged = 0;
    uint64_t latched_matched = 0, latched_matched_tagged = 0;
    // The debug stretch: while its mode is above 0 the selector picks
    // exactly the primitives whose packet lies in [lo, hi] (physical) and,
    // when clut is not 0, that use that CLUT.
    int dbg_mode = 0;
    uint32_t dbg_lo = 0, dbg_hi = 0;
    uint16_t dbg_clut = 0;
};

Layout& L() {
    // Made on first use and not destroyed at exit. The parentheses zero the tag and ring arrays,
    // which have no initialisers of their own.
    static Layout* l = new Layout();
    return *l;
}

int display_height() {
    DisplayArea a{};
    gpu_get_display_area(&a);
    return a.height ? a.height : 240;
}

bool squash_live() { return g_ws.sn != g_ws.sd && !ws_suppressed(); }

// The tag entry for a packet address, probed from `slot`; null when none is
// younger than 3 frames.
const SpriteTag* find_tag(uint32_t address, uint32_t slot) {
    // Masking gives every mirror of a RAM address the same key. Address 0 cannot be looked up, as
    // it marks a free slot.
    const uint32_t key = address & 0x1FFFFCu;
    if (!key) return nullptr;
    const int32_t frame = int32_t(ws_frame());
    for (uint32_t j = 0; j < 8; ++j) {
        const SpriteTag& t = L().tags[(slot + j) & (kTagSlots - 1)];
        // The first match ends the probe even when it is too old, since ws_sprite_tag reuses the
        // slot of a key it finds.
        if (t.key == key) return frame - t.frame < 3 ? &t : nullptr;
        // A free slot ends the search, because the writer takes the first free slot on the same
        // probe path.
        if (t.key == 0) return nullptr;
    }
    return nullptr;
}

// A source of 0xFFFFFFFF means the command has no known RAM address. The tag may name the packet
// header or the command word, so the word before the source is tried first.
const SpriteTag* current_tag() {
    const uint32_t src = g_gpu.cmd_source;
    if (src == 0xFFFFFFFFu) return nullptr;
    if (const SpriteTag* t = find_tag(src - 4, ((src - 4) >> 2) & (kTagSlots - 1))) return t;
    return find_tag(src, (src >> 2) & (kTagSlots - 1));
}

// Here s is six times the centre of the piece, which lets the thirds of the screen be compared in
// integers. For W = 320, x = 10 and w = 16, s = 108 is below 640, so the piece moves left by m.
int hud_offset(int s, int W, int m) {
    if (s < 2 * W) return -m;
    if (s > 4 * W) return m;
    return 0;
}

// Also true for anything over half the width and a quarter of the height, for example more than
// 160 by 60 on a 320 by 240 picture. Such pieces are treated as backgrounds or panels and not
// squashed.
bool covers_picture(int x, int y, int w, int h) {
    const int W = ws_display_width(), H = display_height();
    const int px = ws_display_x();
    if (x <= px && x + w >= px + W && y <= 0 && y + h >= H) return true;
    return w > W / 2 && h > H / 4;
}

// Every vertex must lie on a corner of the bounding box, in any order. A box without area fails.
bool is_axis_rect(const int* xs, const int* ys) {
    const int x0 = std::min({xs[0], xs[1], xs[2], xs[3]}), x1 = std::max({xs[0], xs[1], xs[2], xs[3]});
    const int y0 = std::min({ys[0], ys[1], ys[2], ys[3]}), y1 = std::max({ys[0], ys[1], ys[2], ys[3]});
    if (x1 <= x0 || y1 <= y0) return false;
    for (int i = 0; i < 4; ++i)
        if ((xs[i] != x0 && xs[i] != x1) || (ys[i] != y0 && ys[i] != y1)) return false;
    return true;
}

const UiItem* item_for_current() {
    const uint32_t src = g_gpu.cmd_source;
    if (src == 0xFFFFFFFFu) return nullptr;
    const uint32_t key = src & 0x1FFFFCu;
    for (const UiItem& it : L().items)
        if (it.src == key) return &it;
    return nullptr;
}

// Tagged primitives are turned away because their tag carries its own anchor, and squashing them
// here too would narrow them twice.
bool item_squash_allowed(int x, int y, int w, int h) {
    if (ws_prim_recently_tagged() || !g_ws.auto_ui_squash || !squash_live()) return false;
    if (g_gpu.cmd_source == 0xFFFFFFFFu) return false;
    return !covers_picture(x, y, w, h);
}

// Rounds to nearest but keeps at least one pixel, so a thin piece does not vanish. At 3/4, 16
// becomes (48 + 2) / 4 = 12.
int squashed_size(int w) { return std::max(1, int((int64_t(g_ws.sn) * w + g_ws.sd / 2) / g_ws.sd)); }

// ---- ordering-table items --------------------------------------------------------

void collect_item(const uint32_t* words, int nwords, uint32_t address, int rank) {
    Layout& l = L();
    if (rank < 0) return;
    // Grouping compares items in pairs, so the list is capped; further ones are only counted.
    if (int(l.items.size()) >= kMaxItems) {
        ++l.rejected[kRejCap];
        return;
    }
    const uint32_t cmd = words[0] >> 24;
    int x = 0, y = 0, w = 0, h = 0;
    uint32_t tpage = 0, clut = 0;
    // Bits 0x08 and 0x04 select four vertices and a texture, so only textured quads pass.
    if (cmd >= 0x20 && cmd <= 0x3F && (cmd & 0x0C) == 0x0C) {
        const bool shaded = cmd & 0x10;
        // A shaded vertex carries a colour word besides position and texture coordinates.
        // Positions are at words 1, 3, 5 and 7 for flat quads and at 1, 4, 7 and 10 for shaded
        // ones.
        const int stride = shaded ? 3 : 2;
        const int first = shaded ? 1 : 1;
        int xs[4], ys[4];
        for (int i = 0; i < 4; ++i) {
            const int k = first + i * stride;
            if (k >= nwords) return;
            xs[i] = gpu_sext11(words[k]);
            ys[i] = gpu_sext11(words[k] >> 16);
        }
        if (!is_axis_rect(xs, ys)) {
            ++l.rejected[kRejNotAxis];
            return;
        }
        x = std::min({xs[0], xs[1], xs[2], xs[3]});
        y = std::min({ys[0], ys[1], ys[2], ys[3]});
        w = std::max({xs[0], xs[1], xs[2], xs[3]}) - x;
        h = std::max({ys[0], ys[1], ys[2], ys[3]}) - y;
        clut = words[2] >> 16;
        // The texture page sits in the high half of the second vertex's texture word: word 4 when
        // flat, word 5 when shaded.
        const int uv1 = first + 1 + stride;
        if (uv1 < nwords) tpage = (words[uv1] >> 16) & 0x1FF;
    } else if (cmd < 0x60) {
        ++l.rejected[kRejOpcode];
        return;
    } else {
        x = gpu_sext11(words[1]);
        y = gpu_sext11(words[1] >> 16);
        const bool textured = cmd & 0x04;
        if (textured) clut = words[2] >> 16;
        switch ((cmd >> 3) & 3) {
            case 0:
                if (textured) {
                    w = int(words[3] & 0x3FF);
                    h = int((words[3] >> 16) & 0x1FF);
                } else {
                    // Untextured sizes are clamped and not masked, so an oversized rectangle stays
                    // large and can be rejected by covers_picture. 0x2000000 is a height of 512 in
                    // the upper half.
                    w = int(std::min<uint32_t>(words[2] & 0xFFFF, 1023));
                    h = words[2] >= 0x2000000u ? 511 : int(words[2] >> 16);
                }
                break;
            case 1: w = h = 1; break;
            case 2: w = h = 8; break;
            default: w = h = 16; break;
        }
        if (w == 0 || h == 0) {
            ++l.rejected[kRejDegenerate];
            return;
        }
    }
    if (covers_picture(x, y, w, h)) {
        ++l.rejected[kRejTooBig];
        return;
    }
    UiItem it{};
    it.x = x - ws_display_x();
    it.width = w;
    it.y = y;
    it.height = h;
    it.src = address & 0x1FFFFCu;
    it.rank = uint16_t(rank);
    it.opcode = uint8_t(cmd);
    it.root = uint32_t(l.items.size());
    // The vertical centre is put in bands of 24 lines: y = 100 and h = 16 give 108 / 24 = 4.
    // Centres above the screen fall into band 0.
    int band = (y + h / 2) / 24;
    band = band < 0 ? 0 : (band & 31);
    const uint32_t family = (cmd >= 0x60) ? 1u : 0u;
    // Items of the same kind, texture page, band and CLUT get equal keys, which adjacent uses to
    // join glyphs of one text line. Bit 0 holds the kind, bits 3 to 7 the band, and the page
    // starts at bit 11, so they do not overlap before the mixing.
    uint32_t key = ((family | (tpage * 2048u + uint32_t(band) * 8u)) + 1u) ^ (clut * 0x9E3779B1u);
    it.key = key ? key : 1;
    l.items.push_back(it);
}

// The distance between two intervals, or 0 when they touch or overlap.
int gap(int a0, int a1, int b0, int b1) {
    if (a1 < b0) return b0 - a1;
    if (b1 < a0) return a0 - b1;
    return 0;
}

// Joins two items when they overlap in x with under 5 lines between them, or share a key within 24
// pixels, or follow each other in the list and are close both ways. The key rule needs no vertical
// test, as the key already holds the band.
bool adjacent(const UiItem& a, const UiItem& b, bool next) {
    const int hx = gap(a.x, a.x + a.width, b.x, b.x + b.width);
    const int vy = gap(a.y, a.y + a.height, b.y, b.y + b.height);
    const bool overlap_x = a.x < b.x + b.width && b.x < a.x + a.width;
    if (overlap_x && vy < 5) return true;
    if (a.key == b.key && hx < 25) return true;
    return next && hx <= 24 && vy <= 4;
}

// Shortens the path while it climbs, so later lookups take fewer steps.
uint32_t find_root(std::vector<uint32_t>& p, uint32_t i) {
    while (p[i] != i) i = p[i] = p[p[i]];
    return i;
}

// Joins neighbouring items with union-find and gives each group one anchor, so that its pieces
// keep their places relative to each other when squashed.
void group_items() {
    Layout& l = L();
    const int W = ws_display_width();
    const size_t n = l.items.size();
    auto offset_for = [W](int left, int right) {
        // The group's centre times six, compared with thirds of the width. At W = 320 a group from
        // 10 to 50 gives 180 and anchors left; one from 40 to 280 gives 960 and anchors at the
        // centre.
        const int s = 3 * (left + right);
        if (s < 2 * W) return 0;
        if (s > 4 * W) return W;
        return W / 2;
    };
    std::vector<uint32_t> parent(n);
    std::iota(parent.begin(), parent.end(), 0u);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j)
            if (adjacent(l.items[i], l.items[j], j == i + 1)) {
                const uint32_t a = find_root(parent, uint32_t(i)), b = find_root(parent, uint32_t(j));
                // The lower index becomes the root, so a group is named after its first item.
                if (a != b) parent[std::max(a, b)] = std::min(a, b);
            }
    // Extremes that any real item replaces; only the slots of group roots are used.
    std::vector<int> left(n, 1 << 30), right(n, -(1 << 30));
    for (size_t i = 0; i < n; ++i) {
        const uint32_t r = find_root(parent, uint32_t(i));
        l.items[i].root = r;
        left[r] = std::min(left[r], l.items[i].x);
        right[r] = std::max(right[r], l.items[i].x + l.items[i].width);
    }
    for (size_t i = 0; i < n; ++i) {
        const uint32_t r = l.items[i].root;
        l.items[i].anchor = ws_display_x() + offset_for(left[r], right[r]);
    }
}

// Keeps the items of the highest slot that held any, which are drawn last and so lie on top. The
// others are dropped, with the first 8 remembered for the debug dump.
void rank_items() {
    Layout& l = L();
    int top = -1;
    for (const UiItem& it : l.items) top = std::max(top, int(it.rank));
    l.rank = top;
    std::vector<UiItem> kept;
    for (const UiItem& it : l.items) {
        if (it.rank == top) {
            kept.push_back(it);
            continue;
        }
        ++l.rejected[kRejRank];
        if (l.dropped_n < 8) l.dropped[l.dropped_n++] = {it.x, it.y, it.width, it.height, it.opcode, it.rank};
    }
    l.items.swap(kept);
    // Removing items has changed the indices, so the old roots no longer point at the right
    // entries.
    for (size_t i = 0; i < l.items.size(); ++i) l.items[i].root = uint32_t(i);
    // From 32 items on, unless gte_game_mode is set, grouping is skipped and everything shares the
    // screen centre as anchor.
    if (l.items.size() < 32 || g_ws.gte_game_mode) {
        l.dense = 0;
        group_items();
    } else {
        l.dense = 1;
        for (UiItem& it : l.items) it.anchor = ws_display_x() + ws_display_width() / 2;
    }
}

// Drops the ranking results of the last ordering-table walk.
void clear_ranking(Layout& l) {
    l.items.clear();
    l.rank = -1;
    l.dense = 0;
    std::fill(std::begin(l.rejected), std::end(l.rejected), 0u);
    l.dropped_n = 0;
}

}  // namespace

void ws_layout_reset() {
    Layout& l = L();
    std::fill(std::begin(l.tags), std::end(l.tags), SpriteTag{});
    clear_ranking(l);
    l.squash_matches = l.squash_applied = 0;
    l.ring_seq = 0;
    l.backdrop_margin = 0;
    l.backdrop_seen = 0;
    l.backdrop_lo = l.backdrop_hi = 0;
}

// The ranking is dropped on either change, so no primitive is squashed until ws_rank_primitives
// has walked a table again.
void ws_set_ui_squash(int on) {
    Layout& l = L();
    g_ws.auto_ui_squash = on ? 1 : 0;
    clear_ranking(l);
    l.squash_matches = l.squash_applied = 0;
}

void ws_fill_layout_status(WidescreenStatus* s) {
    const Layout& l = L();
    s->dense = l.dense;
    s->rank = l.rank;
    s->ui_squash_matches = l.squash_matches;
    s->ui_squash_applied = l.squash_applied;
}

// ---- picture geometry ------------------------------------------------------------

int ws_display_width() {
    DisplayArea a{};
    gpu_get_display_area(&a);
    return a.width ? a.width : 320;
}

int ws_display_x() { return 0; }

// Half the extra width at the current resolution; the 4 * den term rounds to nearest. At 16:9 and
// W = 320 it is (36 + 3840) / 72 = 53. Aspects of 4:3 or narrower give 0.
int ws_nw_margin() {
    const WsConfig& w = g_ws;
    if (w.mode != 2 || int64_t(w.num) * 3 <= int64_t(w.den) * 4) return 0;
    const int64_t W = ws_display_width();
    return int((4LL * w.den + W * (3LL * w.num - 4LL * w.den)) / (8LL * w.den));
}

int ws_extend_active() { return g_ws.mode == 2 && !ws_suppressed(); }
int ws_extra_width() { return ws_extend_active() ? 2 * ws_nw_margin() : 0; }
int ws_draws_to_local_half(int*) { return 0; }

namespace {
// Gives the display's x when the drawing area touches the shown picture. It reports no overlap for
// a disabled, 24-bit or empty display, or when the picture is not extended.
int display_overlapping_area(int* x) {
    if (!ws_extend_active()) return 0;
    DisplayArea a{};
    gpu_get_display_area(&a);
    if (a.disabled || a.is_24bit || a.width <= 0 || a.height <= 0) return 0;
    const GpuState& s = g_gpu;
    // The drawing area's x2 and y2 are inclusive, while the display's end is exclusive, hence the
    // mix of <= and <.
    const bool overlap = a.x <= int(s.area_x2) && int(s.area_x1) < a.x + a.width && a.y <= int(s.area_y2) &&
                         int(s.area_y1) < a.y + a.height;
    if (!overlap) return 0;
    if (x) *x = a.x;
    return 1;
}
}  // namespace

int ws_draws_to_display() { return display_overlapping_area(nullptr); }

// The sign test comes first because the cast would turn a negative x into a large address.
int ws_is_framebuffer_x(int x) { return x >= 0 && gpu_fb_list_contains(uint32_t(x)); }

namespace {
// The extend state at the last push, compared by ws_vblank_check to find changes.
int g_pushed_extend = 0;
}  // namespace

void ws_vblank_check() {
    // The cached answer must go first, or the comparison below would still use the old suppression
    // state.
    ws_clear_suppressed_cache();
    if (ws_extend_active() != g_pushed_extend) ws_push_renderer_geometry();
}

void ws_push_renderer_geometry() {
    g_pushed_extend = ws_extend_active();
    if (!g_pushed_extend) {
        render_clear_wide_target();
        return;
    }
    const int m = ws_nw_margin();
    render_set_wide_geometry(ws_display_width() + 2 * m, m);
    int x = 0;
    // The displayed buffer is preferred. Otherwise a drawing area that starts at a known
    // framebuffer selects that one, and drawing elsewhere, such as to a texture, gets no side
    // buffer.
    if (display_overlapping_area(&x)) {
        render_select_wide_target(x);
    } else if (ws_is_framebuffer_x(int(g_gpu.area_x1))) {
        render_select_wide_target(int(g_gpu.area_x1));
    } else {
        render_clear_wide_target();
    }
}

void ws_clear_side_margins() {
    const GpuPersistent& k = g_gpu_keep;
    for (uint32_t i = 0; i < k.fb_count && i < 4; ++i) render_fill_wide_margins(int(k.fb_list[i]), 0, 512, 0, 3);
}

// Notes whether a game draws the left and right halves of the picture separately. At width 320 the
// tolerance is 10, so an area within 10 pixels of 0 to 160 marks the left half and one near 160 to
// 319 the right.
void ws_split_probe(int x1, int y1, int x2, int y2) {
    DisplayArea a{};
    gpu_get_display_area(&a);
    if (a.disabled || a.is_24bit || a.width < 256 || a.height < 128 || (a.width & 1) || a.x + a.width > 1024 ||
        a.y + a.height > 512 || x1 >= x2 || y1 >= y2)
        return;
    GpuState& s = g_gpu;
    s.split_w_seen = uint16_t(a.width);
    s.split_h_seen = uint16_t(a.height);
    const int tol = std::max(8, a.width / 32);
    const int centre = a.x + a.width / 2, right = a.x + a.width - 1;
    if (std::abs(x2 - centre) <= tol && std::abs(x1 - a.x) <= tol) s.split_left_seen = 1;
    if (std::abs(x1 - centre) <= tol && std::abs(x2 - right) <= tol) s.split_right_seen = 1;
}

// ---- per-primitive hooks -----------------------------------------------------------

void ws_prim_x_extent(const uint32_t* words, int* xmin, int* xmax) {
    const uint32_t cmd = words[0] >> 24;
    int lo = gpu_sext11(words[1]), hi = lo;
    if (cmd >= 0x20 && cmd <= 0x3F) {
        const int n = (cmd & 0x08) ? 4 : 3;
        // The words per vertex: one position, plus one if textured, plus one if shaded.
        const int stride = 1 + ((cmd >> 2) & 1) + ((cmd >> 4) & 1);
        for (int i = 1; i < n; ++i) {
            const int x = gpu_sext11(words[1 + i * stride]);
            lo = std::min(lo, x);
            hi = std::max(hi, x);
        }
    }
    if (xmin) *xmin = lo;
    if (xmax) *xmax = hi;
}

// Stretches a full-width quad over both margins, and returns 0 with the vertices untouched if it
// does not qualify.
int ws_nw_backdrop_quad(int* xs, int* ys) {
    if (!g_ws.nw_backdrop || !ws_extend_active()) return 0;
    const int m = ws_nw_margin();
    if (m <= 0) return 0;
    const int W = ws_display_width();
    const int x0 = *std::min_element(xs, xs + 4), x1 = *std::max_element(xs, xs + 4);
    const int y0 = *std::min_element(ys, ys + 4), y1 = *std::max_element(ys, ys + 4);
    // The quad must reach within 24 pixels of both picture edges and be at least 64 lines high.
    if (x0 > 24 || x1 < W - 24 || y1 - y0 < 64) return 0;
    for (int i = 0; i < 4; ++i) {
        // Each vertex must be close to a corner of the bounding box, which allows slight skew but
        // rules out slanted scenery.
        const bool near_x = xs[i] - x0 < 25 || x1 - xs[i] < 25;
        const bool near_y = ys[i] - y0 < 25 || y1 - ys[i] < 25;
        if (!near_x || !near_y) return 0;
    }
    const int cx = W / 2;
    // Scales about the centre: with W = 320 and m = 53, x = 0 becomes 160 - 213 = -53 and x = 320
    // becomes 373.
    for (int i = 0; i < 4; ++i) xs[i] = cx + int(ws_round_div(int64_t(xs[i] - cx) * (W + 2 * m), W));
    return 1;
}

namespace {
// A packet in the configured address range qualifies without the corner option; lo >= hi turns the
// range off. Tagged sprites are left out when an anchor address is set, unless hud_mode is on.
bool hud_qualifies() {
    const WsConfig& w = g_ws;
    const uint32_t src = g_gpu.cmd_source & 0x1FFFFFFFu;
    const bool in_range = w.nw_left_hud_lo < w.nw_left_hud_hi && g_gpu.cmd_source != 0xFFFFFFFFu &&
                          src >= w.nw_left_hud_lo && src < w.nw_left_hud_hi;
    if (!in_range && !w.nw_hud_corners) return false;
    if (w.sprite_anchor_addr && !w.hud_mode && ws_prim_recently_tagged()) return false;
    return true;
}
}  // namespace

// Returns the distance to move, not the new x. With W = 320 and m = 53, a piece at x = 280 of
// width 24 gives 1752, above 1280, so it moves right by 53.
int ws_hud_corner_shift(int x, int w) {
    if (!ws_extend_active()) return 0;
    const int m = ws_nw_margin();
    if (m <= 0 || !hud_qualifies()) return 0;
    return hud_offset(6 * x + 3 * w, ws_display_width(), m);
}

void ws_hud_corner_shift_xs(int* xs, const int*, int n) {
    if (n <= 0 || g_ws.sprite_anchor_addr || !ws_extend_active()) return;
    const int m = ws_nw_margin();
    if (m <= 0 || !hud_qualifies()) return;
    const int lo = *std::min_element(xs, xs + n), hi = *std::max_element(xs, xs + n);
    // The sum of the two ends is twice the centre, so three times that is on the scale hud_offset
    // expects. One offset for all vertices keeps the shape.
    const int d = hud_offset(3 * (lo + hi), ws_display_width(), m);
    for (int i = 0; i < n; ++i) xs[i] += d;
}

// The anchor stays fixed while distances from it shrink by sn/sd. At 3/4, x = 300 becomes 305
// about anchor 320, but 265 about anchor 160.
int ws_squash_about(int x, int anchor) {
    return anchor + int(ws_round_div(int64_t(x - anchor) * g_ws.sn, g_ws.sd > 0 ? g_ws.sd : 1));
}

// Picks the left edge, centre or right edge by thirds, like group_items, but for one sprite alone.
int ws_hud_anchor_x(int x, int w) {
    const int W = ws_display_width(), px = ws_display_x();
    const int s = 6 * x + 3 * w;
    if (s < 2 * W) return px;
    if (s > 4 * W) return px + W;
    return px + W / 2;
}

// Leaves the vertices unchanged unless the last ordering-table walk kept an item with this
// command's address.
void ws_ui_squash_quad(int* xs, int* ys) {
    if (!is_axis_rect(xs, ys)) return;
    const int x0 = *std::min_element(xs, xs + 4), x1 = *std::max_element(xs, xs + 4);
    const int y0 = *std::min_element(ys, ys + 4), y1 = *std::max_element(ys, ys + 4);
    if (!item_squash_allowed(x0, y0, x1 - x0, y1 - y0)) return;
    const UiItem* it = item_for_current();
    if (!it) return;
    Layout& l = L();
    ++l.squash_matches;
    for (int i = 0; i < 4; ++i) xs[i] = ws_squash_about(xs[i], it->anchor);
    ++l.squash_applied;
}

int ws_ui_squash_sprite(int* x, int y, int* w, int h) {
    if (!item_squash_allowed(*x, y, *w, h)) return 0;
    const UiItem* it = item_for_current();
    if (!it) return 0;
    Layout& l = L();
    ++l.squash_matches;
    *x = ws_squash_about(*x, it->anchor);
    *w = squashed_size(*w);
    ++l.squash_applied;
    return 1;
}

// Tries the sprite's own tag, then its ranked group, then the plain HUD squash by screen thirds.
// The order matters, as the last would pull apart the pieces of a group.
int ws_ui_squash_tagged_sprite(int* x, int y, int size) {
    if (!squash_live()) return 0;
    int anchor = 0;
    if (ws_sprite_tag_anchor(&anchor)) {
        *x = ws_squash_about(*x, anchor);
        return squashed_size(size);
    }
    int w = size;
    // The size is passed as both width and height, since these sprites are square.
    if (ws_ui_squash_sprite(x, y, &w, size)) return w;
    if (g_ws.hud_sprt_squash) {
        *x = ws_squash_about(*x, ws_hud_anchor_x(*x, size));
        return squashed_size(size);
    }
    return 0;
}

int ws_prim_recently_tagged() { return g_ws.mode != 0 && current_tag() != nullptr; }

// Unlike ws_prim_recently_tagged, this needs the squash to be in effect, as the anchor has no use
// without it.
int ws_sprite_tag_anchor(int* anchor) {
    if (!squash_live()) return 0;
    const SpriteTag* t = current_tag();
    if (!t) return 0;
    if (anchor) *anchor = t->anchor;
    return 1;
}

// Records the current anchor for the packet whose address is in the guest's register 4, so that
// its later drawing command can find it.
void ws_sprite_tag(CpuContext* ctx) {
    WsConfig& w = g_ws;
    if (!ctx || (w.mode != 1 && w.mode != 2) || !w.sprite_anchor_addr) return;
    const uint32_t key = ctx->gpr[4] & 0x1FFFFCu;
    if (!key) return;
    const int16_t anchor = int16_t(ctx->read32 ? ctx->read32(w.sprite_anchor_addr) : 0);
    const int32_t frame = int32_t(ws_frame());
    SpriteTag* tags = L().tags;
    const uint32_t slot = (ctx->gpr[4] >> 2) & (kTagSlots - 1);
    SpriteTag* use = nullptr;
    SpriteTag* stale = nullptr;
    for (uint32_t j = 0; j < 8 && !use; ++j) {
        SpriteTag& t = tags[(slot + j) & (kTagSlots - 1)];
        // The whole probe path is searched for the key or a free slot before an old entry is
        // reused; taking the old one at once could leave two entries for one packet. If nothing
        // fits, the home slot is overwritten.
        if (t.key == key || t.key == 0) use = &t;
        else if (frame - t.frame >= 3) stale = &t;
    }
    if (!use) use = stale ? stale : &tags[slot];
    *use = SpriteTag{key, frame, anchor};
    w.last_sprite_tag = frame;
}

// ---- ordering table ---------------------------------------------------------------------

void ws_rank_primitives(uint32_t head) {
    Layout& l = L();
    // Cleared before the early return, so that switching the squash off leaves no old items
    // behind.
    clear_ranking(l);
    if (!g_ws.auto_ui_squash || !squash_live()) return;
    uint32_t addr = head & 0x1FFFFCu;
    int slot = -1;
    bool passed_empty = false;
    for (int packets = 0;; ++packets) {
        // A damaged table may link back to itself. The walk gives up after 0x40000 packets and
        // discards what it gathered.
        if (packets >= 0x40000) {
            l.items.clear();
            return;
        }
        const uint32_t header = ws_read32(addr);
        const uint32_t count = header >> 24;
        // A header without data words is a table slot and raises the rank. Packets before the
        // first such header are passed over, since they have no rank yet.
        if (count == 0) {
            ++slot;
            passed_empty = true;
        } else if (passed_empty) {
            uint32_t i = 0;
            while (i < count) {
                const uint32_t a = addr + 4 + 4 * i;
                const uint32_t w0 = ws_read32(a);
                const int len = gpu_gp0_command_length(w0 >> 24);
                const uint32_t cmd = w0 >> 24;
                // Stops reading a packet at a command of unknown length, at one that runs past the
                // packet's end, or at an image upload, whose pixel data must not be read as
                // commands.
                if (len <= 0 || i + uint32_t(len) > count || (cmd >= 0xA0 && cmd <= 0xBF)) break;
                uint32_t words[12];
                const int n = std::min(len, 12);
                for (int k = 0; k < n; ++k) words[k] = ws_read32(a + 4 * uint32_t(k));
                if (cmd >= 0x20 && cmd <= 0x7F) collect_item(words, n, a, slot);
                i += uint32_t(len);
            }
        }
        const uint32_t next = header & 0xFFFFFF;
        // The end mark is tested before masking, because the masked value would look like an
        // ordinary address.
        if (next == 0xFFFFFF) break;
        addr = next & 0x1FFFFCu;
    }
    rank_items();
}

// ---- backdrops ------------------------------------------------------------------------

int ws_backdrop_stretch_select() {
    Layout& l = L();
    const uint32_t frame = ws_frame();
    const uint32_t src = g_gpu.cmd_source;
    if (l.src_frame != frame) {
        l.src_frame = frame;
        l.src_lo = 0xFFFFFFFFu;
        l.src_hi = 0;
    }
    if (src != 0xFFFFFFFFu) {
        l.src_lo = std::min(l.src_lo, src);
        l.src_hi = std::max(l.src_hi, src);
    }
    const uint32_t cmd = g_gpu.params[0] >> 24;
    const bool textured_poly = cmd >= 0x20 && cmd <= 0x3F && (cmd & 0x04);
    const int tagged = ws_prim_recently_tagged();
    // The debug choice replaces the normal rules entirely, but its picks are counted the same way.
    if (l.dbg_mode > 0) {
        const uint32_t phys = src & 0x1FFFFFFFu;
        const bool textured = textured_poly || (cmd >= 0x60 && cmd <= 0x7F && (cmd & 0x04));
        const bool in_window = src != 0xFFFFFFFFu && phys >= l.dbg_lo && phys <= l.dbg_hi;
        // Textured polygons and rectangles both carry the CLUT in the high half of word 2.
        const bool clut_ok = l.dbg_clut == 0 || (textured && uint16_t(g_gpu.params[2] >> 16) == l.dbg_clut);
        if (!in_window || !clut_ok) return 0;
        ++l.matched;
        if (tagged) ++l.matched_tagged;
        return 1;
    }
    int answer;
    const GpuPersistent& k = g_gpu_keep;
    // A shaded primitive seen earlier in this frame is taken as the start of the 3D scene, after
    // which the two backdrop rules below stop matching.
    const bool gouraud_seen = k.shaded_seen_frame == frame && k.shaded_this_frame;
    if (g_ws.nw_textured_edges && textured_poly)
        answer = 2;
    else if (g_ws.nw_phase_backdrop)
        answer = gouraud_seen ? 0 : 1;
    else
        answer = gouraud_seen ? 0 : tagged;
    if (answer > 0) {
        ++l.matched;
        if (tagged) ++l.matched_tagged;
    }
    return answer;
}

void ws_stretch_counters_latch() {
    Layout& l = L();
    l.latched_matched = l.matched;
    l.latched_matched_tagged = l.matched_tagged;
    l.matched = l.matched_tagged = 0;
}

void ws_stretch_counters(uint64_t* matched, uint64_t* matched_tagged) {
    const Layout& l = L();
    if (matched) *matched = l.latched_matched;
    if (matched_tagged) *matched_tagged = l.latched_matched_tagged;
}

// Maps an x about the picture centre by the factor in force. With W = 320, x = 0 becomes -53 in
// native-wide mode with a margin of 53, and 40 with a squash of 3/4.
int ws_unsquash_x(int x) {
    x = int16_t(x);
    const WsConfig& w = g_ws;
    const int W = ws_display_width(), c = W / 2;
    if (w.mode == 2 && ws_extend_active()) {
        const int m = ws_nw_margin();
        return c + int(ws_round_div(int64_t(x - c) * (W + 2 * m), W));
    }
    if (squash_live()) return c + int(ws_round_div(int64_t(x - c) * w.sn, w.sd));
    return x;
}

void ws_note_backdrop_seen() { L().backdrop_seen = 1; }
void ws_set_backdrop_range(uint32_t lo, uint32_t hi) {
    L().backdrop_lo = lo;
    L().backdrop_hi = hi;
}
void ws_set_backdrop_margin(int m) { L().backdrop_margin = m; }
int ws_backdrop_margin() { return L().backdrop_margin; }

void ws_backdrop_ranges(uint32_t* bd_lo, uint32_t* bd_hi, uint32_t* src_lo, uint32_t* src_hi) {
    const Layout& l = L();
    if (bd_lo) *bd_lo = l.backdrop_lo;
    if (bd_hi) *bd_hi = l.backdrop_hi;
    if (src_lo) *src_lo = l.src_lo;
    if (src_hi) *src_hi = l.src_hi;
}

void ws_set_dbg_stretch(int mode, uint32_t lo, uint32_t hi, uint16_t clut) {
    Layout& l = L();
    l.dbg_mode = mode;
    // Stored without segment bits, because the selector masks the packet address in the same way
    // before comparing.
    l.dbg_lo = lo & 0x1FFFFFFFu;
    l.dbg_hi = hi & 0x1FFFFFFFu;
    l.dbg_clut = clut;
}

void ws_dbg_stretch(int* mode, uint32_t* lo, uint32_t* hi, uint16_t* clut) {
    const Layout& l = L();
    if (mode) *mode = l.dbg_mode;
    if (lo) *lo = l.dbg_lo;
    if (hi) *hi = l.dbg_hi;
    if (clut) *clut = l.dbg_clut;
}

// Moves a backdrop's left or right limit outward. With a margin of 53, a right limit of 320
// becomes 373 and a left limit of 0 becomes -53.
int ws_backdrop_adjust_x(int x, int right, int wc) {
    Layout& l = L();
    if (!ws_auto_backdrop_active()) return x;
    const int b = l.backdrop_margin;
    int r = x;
    // A negative margin replaces the limit with the far end of its side, whatever x was.
    if (b < 0) r = right ? 0x7FFF : 0;
    else if (b > 0) r = int(std::clamp<int64_t>(right ? int64_t(x) + b : int64_t(x) - b, INT32_MIN, INT32_MAX));
    if (!l.backdrop_seen) ws_backdrop_ring_push(0, right ? 2 : 1, std::abs(wc), x, r, 0, 0, 0, 0, 0);
    l.backdrop_seen = 0;
    return r;
}

void ws_backdrop_ring_push(uint32_t pc, int kind, int wc, int x_before, int x_after, int ext, int cam, int cnt,
                           uint32_t base, uint32_t dl) {
    Layout& l = L();
    // The oldest entry is overwritten once 512 are stored, while ring_seq goes on counting.
    l.ring[l.ring_seq % kRingSlots] = BackdropEntry{int32_t(ws_frame()), pc, x_before, x_after, base, dl, kind, wc,
                                                    ext, cam, cnt};
    ++l.ring_seq;
}

// Writes a fragment without outer braces, oldest entry first, for the caller to embed.
int ws_backdrop_ring_json(char* buf, int size) {
    if (!buf || size <= 0) return 0;
    const Layout& l = L();
    const uint32_t n = std::min<uint32_t>(l.ring_seq, kRingSlots);
    int len = std::snprintf(buf, size_t(size), "\"seq\":%u,\"n\":%d,\"ents\":[", l.ring_seq, int(n));
    // Stops when 200 bytes or fewer remain, so that the list is not cut inside an entry and the
    // closing bracket still has room.
    for (uint32_t i = l.ring_seq - n, k = 0; i < l.ring_seq && len < size - 200; ++i, ++k) {
        const BackdropEntry& e = l.ring[i % kRingSlots];
        len += std::snprintf(buf + len, size_t(size - len),
                             "%s{\"f\":%u,\"pc\":\"%08x\",\"k\":%d,\"wc\":%d,\"o\":%d,\"fin\":%d,\"ext\":%d,\"cam\":%d,"
                             "\"cnt\":%d,\"base\":\"%08x\",\"dl\":\"%08x\"}",
                             k ? "," : "", uint32_t(e.frame), e.pc, e.kind, e.wc, e.x_before, e.x_after, e.ext, e.cam,
                             e.cnt, e.base, e.dl);
    }
    if (len < size) len += std::snprintf(buf + len, size_t(size - len), "]");
    return len;
}

// Dumps the last ranking as a JSON fragment without outer braces. Both lists stop early when the
// buffer runs low, so n can be larger than the number of items printed.
int ws_ui_groups_json(char* buf, int size) {
    if (!buf || size <= 0) return 0;
    const Layout& l = L();
    int len = std::snprintf(
        buf, size_t(size),
        "\"active\":%d,\"squash\":%d,\"dense\":%d,\"rank\":%d,\"disp_x\":%d,\"disp_w\":%d,\"join_gap\":%d,"
        "\"rejected\":{\"opcode\":%u,\"not_axis\":%u,\"degenerate\":%u,\"too_big\":%u,\"cap\":%u,\"rank\":%u},"
        "\"n\":%u,",
        g_ws.auto_ui_squash, squash_live() ? 1 : 0, l.dense, l.rank, ws_display_x(), ws_display_width(), 24,
        l.rejected[0], l.rejected[1], l.rejected[2], l.rejected[3], l.rejected[4], l.rejected[5],
        uint32_t(l.items.size()));
    if (len < size) len += std::snprintf(buf + len, size_t(size - len), "\"rank_dropped\":[");
    for (int i = 0; i < l.dropped_n && len < size - 120; ++i) {
        const DroppedItem& d = l.dropped[i];
        len += std::snprintf(buf + len, size_t(size - len), "%s{\"op\":\"%02x\",\"rank\":%u,\"x\":%d,\"w\":%d,\"y\":%d,\"h\":%d}",
                             i ? "," : "", d.opcode, d.rank, d.x, d.width, d.y, d.height);
    }
    if (len < size) len += std::snprintf(buf + len, size_t(size - len), "],\"items\":[");
    for (size_t i = 0; i < l.items.size() && len < size - 220; ++i) {
        const UiItem& it = l.items[i];
        len += std::snprintf(buf + len, size_t(size - len),
                             "%s{\"i\":%u,\"op\":\"%02x\",\"key\":\"%08x\",\"root\":%u,\"x\":%d,\"w\":%d,\"y\":%d,"
                             "\"h\":%d,\"band\":%u,\"family\":%u,\"anchor\":%d,\"src\":\"%08x\"}",
                             i ? "," : "", uint32_t(i), it.opcode, it.key, it.root, it.x, it.width, it.y, it.height,
                             uint32_t(std::max(0, (it.y + it.height / 2) / 24) & 31), it.opcode < 0x60 ? 1u : 2u,
                             it.anchor, it.src);
    }
    if (len < size) len += std::snprintf(buf + len, size_t(size - len), "]");
    return len;
}
