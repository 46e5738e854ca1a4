// Widescreen margin, field-of-view widening and the hooks at the guest's own
// culling sites: each widens a 4:3 test by the per-side margin so objects in
// the extra width are kept.
#include "gpu/services/ws_hooks.h"
#include "gpu/widescreen.h"
#include "gpu/widescreen_state.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Widens the guest's own 4:3 visibility tests by a per-side margin, so that objects in the extra
// picture width are still drawn. An instruction address is first looked up in the configured site
// lists held in g_ws, and the matching action then changes an angle, a compare or a cull result.
// The actions take their width from ws_margin, and a margin of 0 gives back the game's own answer.
// The aspect cone is the one test with memory, a small cache of objects it kept lately. The
// interpreter reaches these functions through the hook table installed at the end.
constexpr double kTwoPi = 6.283185307179586;

// The segment bits of pc are masked off, so one entry matches the cached and uncached mirrors of
// an address. Stored addresses must already be in this physical form, or they can never match.
bool in_list(const WsSiteList& t, uint32_t pc) {
    const uint32_t a = pc & 0x1FFFFFFFu;
    for (int i = 0; i < t.n; ++i)
        if (t.addr[i] == a) return true;
    return false;
}

// The instruction word must match as well as the address, so other code loaded at the same address
// is left alone.
int find_pair(const WsPairList& t, uint32_t pc, uint32_t insn) {
    const uint32_t a = pc & 0x1FFFFFFFu;
    for (int i = 0; i < t.n; ++i)
        if (t.addr[i] == a && t.expected[i] == insn) return i;
    return -1;
}

// One address may stand in several lists, so the kinds are gathered as bits and not as a single
// value.
uint32_t site_kinds(uint32_t pc) {
    const WsConfig& w = g_ws;
    uint32_t k = 0;
    if (in_list(w.bias, pc)) k |= WS_SITE_BIAS;
    if (in_list(w.slti, pc)) k |= WS_SITE_SLTI;
    if (in_list(w.range, pc)) k |= WS_SITE_RANGE;
    if (in_list(w.slti_lower, pc)) k |= WS_SITE_SLTI_LOWER;
    if (in_list(w.negsub, pc)) k |= WS_SITE_NEGSUB;
    if (in_list(w.vxrange, pc)) k |= WS_SITE_VXRANGE;
    if (in_list(w.depth, pc)) k |= WS_SITE_DEPTH;
    if (in_list(w.plane_nx, pc)) k |= WS_SITE_PLANE_NX;
    if (in_list(w.xclip_load, pc)) k |= WS_SITE_XCLIP_LOAD;
    if (in_list(w.backdrop_x, pc)) k |= WS_SITE_BACKDROP_X;
    return k;
}

// Primary opcodes 10 and 11 are SLTI and SLTIU, the MIPS compares with an immediate.
bool is_slti_family(uint32_t w) { return (w >> 26) == 10 || (w >> 26) == 11; }
bool is_h_imm(uint32_t v) {
    for (int i = 0; i < g_ws.screen_h_n; ++i)
        if (g_ws.screen_h[i] == v) return true;
    return false;
}
bool slti_with_w_imm(uint32_t w) { return is_slti_family(w) && ws_is_screen_w_imm(w & 0xFFFF); }

// An instruction word of 0, or any_word, matches on the address alone. ws_aspect_cone_decide needs
// this because it is given only the pc.
WsConeSiteState* find_cone_site(uint32_t pc, uint32_t insn, bool any_word) {
    const uint32_t a = pc & 0x1FFFFFFFu;
    for (int i = 0; i < g_ws.cone_n; ++i) {
        WsConeSiteState& s = g_ws.cone_sites[i];
        if (s.site.address == a && (any_word || insn == 0 || s.site.expected == insn)) return &s;
    }
    return nullptr;
}

// These values index both the counters of a site and cone_totals, so their order must stay that of
// the counters listed for WsAspectConeSiteInfo.
enum { kHits, kNoMargin, kGameKept, kInside, kBand, kHyst, kOutside, kQueueFull };

void count(WsConeSiteState& s, int which) {
    ++s.counters[which];
    ++g_ws.cone_totals[which];
}

// Finds or creates the entry for a site and object by probing 8 of 512 slots. Reusing a slot
// resets kept to 0, so an object that returns after eviction gets no hysteresis. The reference is
// good until a later call reuses the slot.
WsConeCacheEntry& cache_entry(uint32_t site, uint32_t object, int32_t frame) {
    WsConeCacheEntry* cache = g_ws.cone_cache;
    const uint32_t base = ((site >> 2) * 119u) ^ ((object >> 2) * uint32_t(-79));
    WsConeCacheEntry* oldest = nullptr;
    for (uint32_t j = 0; j < 8; ++j) {
        WsConeCacheEntry& e = cache[(base + j) % 512];
        // A slot with site and object both 0 is the empty marker, so that pair must not count as a
        // hit.
        if (e.site == site && e.object == object && (e.site || e.object)) {
            e.frame = frame;
            return e;
        }
        const bool empty = e.site == 0 && e.object == 0;
        // An entry not touched for more than 120 frames is taken over like an empty one; the
        // oldest live entry gives way when all 8 slots are busy.
        if (empty || frame - e.frame > 120) {
            e = WsConeCacheEntry{site, object, frame, 0};
            return e;
        }
        if (!oldest || e.frame < oldest->frame) oldest = &e;
    }
    *oldest = WsConeCacheEntry{site, object, frame, 0};
    return *oldest;
}

// 1 when the object of type `type` may still be queued.
bool queue_has_room(uint32_t object, WsConeSiteState& s) {
    const WsAspectCone& c = g_ws.cone;
    if (!object) return false;
    const int type = ws_read8(object + uint32_t(c.object_type_offset));
    // The type masks have 32 bits, so a larger type belongs to no queue and shifting by it would
    // be undefined.
    if (type >= 32) return true;
    for (int q = 0; q < 3; ++q) {
        if (!(c.queue_type_masks[q] & (1u << type))) continue;
        // The first queue whose mask holds the type decides. A missing capacity or count address
        // means that queue has no limit.
        if (!c.queue_capacities[q] || !c.queue_count_addrs[q]) return true;
        // The reserve leaves slots free for objects the game itself accepts: with capacity 40 and
        // reserve 8, there is room while the count is below 32.
        const int limit = c.queue_capacities[q] - c.queue_reserve;
        (void)s;
        return ws_read16(c.queue_count_addrs[q]) < (limit > 0 ? limit : 0);
    }
    return true;
}

}  // namespace

// Clearing the live flag lets the no-margin path in ws_aspect_cone_decide skip the memset until
// the cache is used again.
void ws_cone_clear_cache() {
    std::memset(g_ws.cone_cache, 0, sizeof g_ws.cone_cache);
    g_ws.cone_cache_live = 0;
}

// ---- margin and scales ---------------------------------------------------------

int ws_margin() {
    const WsConfig& w = g_ws;
    if (w.margin_override >= 0) return w.margin_override;
    // Cross-multiplying tests for an aspect wider than 4:3 without a division.
    if (w.mode == 2 && int64_t(w.num) * 3 > int64_t(w.den) * 4) return ws_nw_margin() + w.guard_pixels;
    if (w.sn == w.sd || ws_suppressed()) return 0;
    // Half the extra width of a 320-pixel picture, rounded to nearest: for sn/sd = 3/4 it is (1 *
    // 160 + 1) / 3 = 53 before the guard.
    return ((w.sd - w.sn) * 160 + w.sn / 2) / w.sn + w.guard_pixels;
}

// The activation guard is added only to a real margin, so that 0 still means no widening.
int ws_bias_margin() {
    const int m = ws_margin();
    return m > 0 ? m + g_ws.activation_guard_pixels : 0;
}

// Widens a half angle, at 4096 units per turn, by scaling its tangent by (160 + m) / 160. For a =
// 512 (45 degrees) and m = 53 the tangent goes from 1 to 1.331, which gives 604.
int ws_widen_angle(int a, int m) {
    if (m <= 0) return a;
    if (a == 0) return 0;
    // 1024 units is a right angle, where the tangent has no finite value, so results stop at 1023.
    if (a >= 1024) return 1023;
    const double t = std::tan(a * kTwoPi / 4096.0) * (m + 160) / 160.0;
    const long c = std::lround(std::atan(t) * 4096.0 / kTwoPi);
    return int(c < 1 ? 1 : (c > 1023 ? 1023 : c));
}

namespace {
int widen_counted(int imm) {
    WsConfig& w = g_ws;
    ++w.angle_hits;
    const int m = ws_margin();
    if (m <= 0) {
        ++w.angle_hits_no_margin;
        return imm;
    }
    const int r = ws_widen_angle(imm, m);
    // The two maxima are kept apart and cover only calls that had a margin.
    if (imm > w.angle_max_unwidened) w.angle_max_unwidened = imm;
    if (r > w.angle_max_widened) w.angle_max_widened = r;
    return r;
}
}  // namespace

int ws_widen_angle_value(int angle) { return widen_counted(angle); }

// Multiplies by the ratio of the configured aspect to 4:3. At 16:9, 300 becomes 300 * 48 / 36 =
// 400, and ws_unscale_by_aspect takes 400 back to 300.
int ws_scale_by_aspect(int v) {
    const WsConfig& w = g_ws;
    if (ws_margin() <= 0 || w.den <= 0) return v;
    return int(ws_round_div(int64_t(v) * 3 * w.num, 4LL * w.den));
}

int ws_unscale_by_aspect(int v) {
    const WsConfig& w = g_ws;
    if (ws_margin() <= 0 || w.num <= 0) return v;
    return int(ws_round_div(int64_t(v) * 4 * w.den, 3LL * w.num));
}

// Scales a right-hand bound with the full widened width: with m = 53, 320 becomes 426. The 64-bit
// product avoids overflow, and the division truncates.
int ws_scale_upper_x(int v) {
    const int m = ws_margin();
    if (m <= 0) return v;
    return int((int64_t(2 * m + 320) * v) / 320);
}

// The largest signed value stands in for the loaded clip bound, so a signed upper-limit test no
// longer rejects by screen width.
int ws_clip_load_value(int v) { return ws_margin() > 0 ? 0x7FFFFFFF : v; }
int ws_cull_result_when_wide(int value, int forced) { return ws_margin() > 0 ? (forced ? 1 : 0) : value; }

// ---- site lookups -----------------------------------------------------------------

int ws_is_bias_site(uint32_t pc) { return in_list(g_ws.bias, pc); }
int ws_is_slti_site(uint32_t pc) { return in_list(g_ws.slti, pc); }
int ws_is_range_site(uint32_t pc) { return in_list(g_ws.range, pc); }
int ws_is_slti_lower_site(uint32_t pc) { return in_list(g_ws.slti_lower, pc); }
int ws_is_negsub_site(uint32_t pc) { return in_list(g_ws.negsub, pc); }
int ws_is_vxrange_site(uint32_t pc) { return in_list(g_ws.vxrange, pc); }
int ws_is_depth_site(uint32_t pc) { return in_list(g_ws.depth, pc); }
int ws_is_plane_nx_site(uint32_t pc) { return in_list(g_ws.plane_nx, pc); }
int ws_is_xclip_load_site(uint32_t pc) { return in_list(g_ws.xclip_load, pc); }
int ws_is_backdrop_x_site(uint32_t pc) { return in_list(g_ws.backdrop_x, pc); }
int ws_is_signed_x_bound(uint32_t pc, uint32_t insn) { return find_pair(g_ws.signed_x, pc, insn) >= 0; }

int ws_is_screen_w_imm(uint32_t v) {
    for (int i = 0; i < g_ws.screen_w_n; ++i)
        if (g_ws.screen_w[i] == v) return 1;
    return 0;
}

// ---- site actions -------------------------------------------------------------------

int ws_widen_angle_site(uint32_t pc, uint32_t insn, int32_t* out) {
    if (find_pair(g_ws.angle, pc, insn) < 0) return 0;
    // Without an output this is only a query and leaves the angle counters alone.
    if (!out) return 1;
    *out = widen_counted(int16_t(insn & 0xFFFF));
    return 1;
}

int ws_cull_keep_lookup(uint32_t pc, uint32_t insn, int game_result, int32_t* out) {
    const int i = find_pair(g_ws.keep, pc, insn);
    if (i < 0) return 0;
    // With no margin the game's own result is written, so the caller can use the output whenever 1
    // is returned.
    if (out) *out = ws_margin() <= 0 ? game_result : g_ws.keep.result[i];
    return 1;
}

// The sum is made in 64 bits, since a bound near the 32-bit limit would otherwise wrap.
int ws_cull_lt_widened(int32_t a, int32_t b) { return int64_t(a) < int64_t(b) + ws_margin(); }
int ws_cull_lt_narrowed(int32_t a, int32_t b) { return int64_t(a) < int64_t(int16_t(b)) - ws_margin(); }
// One unsigned compare tests both ends, as negative values wrap to large ones. With m = 53 and b =
// 320, a = -53 gives 0 < 426 and passes, a = 372 gives 425 and passes, and a = -54 or 373 fails.
int ws_cull_range_signed(int32_t a, int32_t b) {
    const int m = ws_margin();
    return uint32_t(int32_t(int16_t(a)) + m) < uint32_t(b + 2 * m);
}
int ws_cull_range_unsigned(int32_t a, int32_t b) {
    const int m = ws_margin();
    // The sum is cut to 16 bits so that a negative coordinate held as a halfword comes back in
    // range: 0xFFFF + 53 becomes 52.
    return uint32_t((a + m) & 0xFFFF) < uint32_t(int32_t(int16_t(b)) + 2 * m);
}
int ws_cull_negative_test(int32_t a) { return a < -ws_margin(); }

// Requires a width compare and a height compare in the same window, in either order; a width
// constant alone is too weak a sign of a screen test.
int ws_has_screen_imm_pair(const uint32_t* words, int n) {
    bool w = false, h = false;
    for (int i = 0; i < n; ++i) {
        if (!is_slti_family(words[i])) continue;
        const uint32_t imm = words[i] & 0xFFFF;
        if (ws_is_screen_w_imm(imm)) w = true;
        if (is_h_imm(imm)) h = true;
    }
    return w && h;
}

// Recognises a left-edge test at words[i] that belongs with a screen-width compare, either
// directly after it or through a matching add and subtract pair.
int ws_match_screen_w_imms(const uint32_t* words, int n, int i) {
    if (i < 0 || i >= n) return 0;
    const uint32_t b = words[i];
    // Opcode 1 with a zero rt field is BLTZ.
    if ((b >> 26) != 1 || ((b >> 16) & 31) != 0) return 0;
    if (i + 1 < n && slti_with_w_imm(words[i + 1])) return 1;
    if (i < 1) return 0;
    // The second form is ADDU r, p, q, then BLTZ r, then SUBU of the same p and q within four
    // words, then a width compare within two more. It tests p + q < 0 and p - q against the width,
    // as for a centre and a half-width.
    const uint32_t add = words[i - 1];
    const uint32_t bs = (b >> 21) & 31;
    if ((add >> 26) != 0 || (add & 63) != 0x21 || ((add >> 11) & 31) != bs) return 0;
    const uint32_t ars = (add >> 21) & 31, art = (add >> 16) & 31;
    for (int k = i + 1; k <= i + 4 && k < n; ++k) {
        const uint32_t s = words[k];
        if ((s >> 26) != 0 || (s & 63) != 0x23 || ((s >> 21) & 31) != ars || ((s >> 16) & 31) != art) continue;
        for (int j = k + 1; j <= k + 2 && j < n; ++j)
            if (slti_with_w_imm(words[j])) return 1;
    }
    return 0;
}

// ---- aspect cone ------------------------------------------------------------------------

int ws_cone_contains(double x, double z, double y, double h0, double h1, double v, int threshold, double w) {
    if (threshold < 1 || threshold > 1023 || w < 0) return 0;
    const double o = std::hypot(h0, h1);
    // A forward vector with almost no horizontal part has no usable sideways direction, and o is a
    // divisor below.
    if (o < 1) return 0;
    const double d = (x * h0 + z * h1 + y * v) / 4096.0;
    if (d <= 0) return 0;
    const double c = threshold / 1024.0;
    // Turns the cosine into a tangent: threshold 512 gives c = 0.5 and t = 1.732, a half angle of
    // 60 degrees.
    const double t = std::sqrt((1 - c * c) / (c * c));
    if (std::fabs((v * h0 * x - o * o * y + v * h1 * z) / (o * 4096.0)) > t * d) return 0;
    return ((w + 160) / 160) * t * d >= std::fabs((x * h1 - z * h0) / o) ? 1 : 0;
}

int ws_aspect_cone_test(const uint32_t* gprs, uint32_t pc, uint32_t insn, int game_result, int32_t* out) {
    WsConeSiteState* s = find_cone_site(pc, insn, false);
    if (!s || !gprs) return 0;
    const WsAspectConeSite& c = s->site;
    // Coordinates are the sign-extended low halves of the registers, and the masks keep the
    // register numbers within 0 to 31.
    const int r = ws_aspect_cone_decide(pc, game_result, gprs[c.object_reg & 31], int16_t(gprs[c.x_reg & 31]),
                                        int16_t(gprs[c.z_reg & 31]), int16_t(gprs[c.y_reg & 31]));
    if (out) *out = r;
    return 1;
}

// Returns 0 to keep the object and nonzero to cull it, the same sense as game_result. An object
// the game keeps is never culled here; the cone can only rescue a rejected one.
int ws_aspect_cone_decide(uint32_t pc, int game_result, uint32_t object, int x, int z, int y) {
    WsConfig& w = g_ws;
    WsConeSiteState* s = find_cone_site(pc, 0, true);
    if (!s) return game_result;
    count(*s, kHits);
    const int m = ws_margin();
    if (m <= 0) {
        count(*s, kNoMargin);
        // Forget kept objects when the margin goes, or old flags would grant hysteresis once it
        // returns.
        if (w.cone_cache_live) ws_cone_clear_cache();
        return game_result;
    }
    w.cone_cache_live = 1;
    for (int q = 0; q < 3; ++q) {
        if (!w.cone.queue_count_addrs[q]) continue;
        const int v = ws_read16(w.cone.queue_count_addrs[q]);
        if (v > w.queue_max[q]) w.queue_max[q] = v;
    }
    WsConeCacheEntry& e = cache_entry(s->site.address, object, int32_t(ws_frame()));
    if (game_result == 0) {
        count(*s, kGameKept);
        // A game-kept object is marked too, so it gets the hysteresis when it next leaves the
        // game's own cone.
        e.kept = 1;
        return 0;
    }
    const uint32_t f = w.cone.forward_addr;
    const double h0 = int16_t(ws_read16(f)), v = int16_t(ws_read16(f + 2)), h1 = int16_t(ws_read16(f + 4));
    auto inside = [&](int wid) { return ws_cone_contains(x, z, y, h0, h1, v, s->site.cosine_threshold, wid); };
    // Three nested widths follow. With m = 61, a guard of 8 and a hysteresis of 16, objects are
    // kept out to 53 and in the band to 61, and out to 77 only if they were kept before.
    const int guard_less = m - w.guard_pixels > 0 ? m - w.guard_pixels : 0;
    int how;
    if (inside(guard_less)) {
        how = kInside;
    } else {
        if (inside(m)) {
            how = kBand;
        } else if (e.kept && inside(m + w.cone.hysteresis_pixels)) {
            how = kHyst;
        } else {
            count(*s, kOutside);
            e.kept = 0;
            return 1;
        }
        // Only objects in the band or the hysteresis zone must yield to a full queue; those inside
        // the width without the guard skip this test. Clearing kept stops hysteresis from holding
        // a refused object.
        if (s->site.queue_guard && !queue_has_room(object, *s)) {
            count(*s, kQueueFull);
            e.kept = 0;
            return 1;
        }
    }
    e.kept = 1;
    count(*s, how);
    return 0;
}

// ---- the interpreter's table --------------------------------------------------------------

void ws_install_interp_hooks() {
    // The initialisers are positional, so their order must follow the fields of WsInterpHooks. The
    // table is static because its address is handed over and must outlive this call.
    static const WsInterpHooks hooks{ws_margin,
                                     ws_bias_margin,
                                     ws_auto_screen_x,
                                     ws_auto_backdrop_active,
                                     site_kinds,
                                     ws_widen_angle_site,
                                     ws_cull_keep_lookup,
                                     ws_aspect_cone_test,
                                     ws_is_signed_x_bound,
                                     ws_is_screen_w_imm,
                                     ws_scale_by_aspect,
                                     ws_unscale_by_aspect,
                                     ws_scale_upper_x,
                                     ws_clip_load_value,
                                     ws_unsquash_x,
                                     ws_cull_lt_widened,
                                     ws_cull_lt_narrowed,
                                     ws_cull_range_signed,
                                     ws_cull_range_unsigned,
                                     ws_cull_negative_test,
                                     ws_match_screen_w_imms,
                                     ws_has_screen_imm_pair,
                                     ws_note_backdrop_seen,
                                     ws_backdrop_adjust_x,
                                     ws_backdrop_ring_push,
                                     ws_set_backdrop_range};
    ws_set_interp_hooks(&hooks);
}
