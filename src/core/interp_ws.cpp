/*
 * Replaces the results of selected interpreted instructions with widescreen-adjusted ones. Callers
 * hand in a pc, and for most entry points the instruction word as well. Some sites are found by
 * scanning the code around pc for an idiom, with answers kept in three caches, while others come
 * from the kind bits the hook table reports for that pc. The arithmetic itself is done by the
 * functions in WsInterpHooks. With no hooks installed, the ALU, branch, load and store entry
 * points leave the game's own result in place.
 */
#include "core/interp_ws.h"

#include "core/codepage.h"
#include "core/interp.h"
#include "gpu/services/ws_hooks.h"
#include "psx_runtime.h"

#include <cstdlib>
#include <cstring>

namespace {

// A slot is valid only while pc, code generation and instruction word all match. An all-zero slot
// means empty.
struct IdiomEntry {
    uint32_t pc;
    uint32_t generation;
    uint32_t word;
    uint32_t result;
};

// Must stay a power of two, because the slot index is made with a mask. Addresses 0x8000 bytes
// apart share a slot and evict each other.
constexpr uint32_t kCacheSlots = 8192;
IdiomEntry g_backdrop_cache[kCacheSlots];
IdiomEntry g_width_cache[kCacheSlots];
IdiomEntry g_pair_cache[kCacheSlots];

constexpr uint32_t kRamBytes = 0x200000;

// Instruction words of [pc - before, pc + after) clipped to RAM; *index is
// pc's position. At most 257 words.
int fetch_window(uint32_t pc, uint32_t before, uint32_t after, uint32_t* words, int* index) {
    // Drops the segment bits and the low two bits, so 0x8001A954 and 0x0001A954 give the same
    // window.
    const uint32_t phys = pc & 0x1FFFFFFCu;
    if (phys >= kRamBytes) return 0;
    // Near the start of RAM the window shrinks and pc's index with it: phys 0x100 with 512 bytes
    // before gives lo 0 and index 64, not 128.
    const uint32_t lo = phys >= before ? phys - before : 0;
    const uint32_t hi = phys + after <= kRamBytes ? phys + after : kRamBytes;
    int n = 0;
    // The cap matches the callers' 257-word arrays; 512 + 516 bytes is exactly 257 words.
    for (uint32_t a = lo; a < hi && n < 257; a += 4) words[n++] = interp_fetch_word(a);
    *index = int((phys - lo) / 4);
    return n;
}

// A cache hit gives the stored result; a miss computes and stores it.
template <typename F>
uint32_t cached(IdiomEntry* cache, uint32_t pc, uint32_t word, F compute) {
    IdiomEntry& e = cache[(pc >> 2) & (kCacheSlots - 1)];
    const uint32_t gen = mem_code_page_generation();
    // The generation is compared because a result depends on neighbouring words too, which can
    // change while pc's own word stays the same. The last test stops a zeroed slot from passing as
    // a hit for pc 0 with word 0.
    if (e.pc == pc && e.generation == gen && e.word == word && (e.pc | e.word)) return e.result;
    const uint32_t r = compute();
    e = IdiomEntry{pc, gen, word, r};
    return r;
}

inline uint32_t op_of(uint32_t w) { return w >> 26; }
inline uint32_t rs_of(uint32_t w) { return (w >> 21) & 31; }
inline uint32_t rt_of(uint32_t w) { return (w >> 16) & 31; }
inline uint32_t rd_of(uint32_t w) { return (w >> 11) & 31; }
inline uint32_t fn_of(uint32_t w) { return w & 63; }
inline int32_t simm_of(uint32_t w) { return static_cast<int16_t>(w & 0xFFFF); }
inline bool is_special(uint32_t w, uint32_t fn) { return op_of(w) == 0 && fn_of(w) == fn; }

bool is_jump_or_branch(uint32_t w) {
    const uint32_t op = op_of(w);
    // Function codes 8 and 9 are jr and jalr, the register jumps that share opcode 0 with the ALU
    // instructions.
    if (op == 0) return fn_of(w) == 8 || fn_of(w) == 9;
    return op == 1 || (op >= 2 && op <= 7);
}

// The divide-by-ten idiom before a backdrop edge: a multiply by 0x66666667
// of a camera halfword, its high word shifted by 5, then a move and an add
// of the edge width. Returns pc's kind and magnitude (kind << 16 | magnitude).
uint32_t scan_backdrop(uint32_t pc) {
    uint32_t w[257];
    int at = 0;
    // The idiom spans at most 32 + 16 + 8 = 56 words, so 128 words on each side hold all of it
    // wherever pc falls inside. Outside RAM n is 0 and no site is found.
    const int n = fetch_window(pc, 512, 516, w, &at);
    const uint32_t base = (pc & 0x1FFFFFFCu) - uint32_t(at) * 4;
    struct Site {
        uint32_t addr;
        uint32_t result;
    } sites[32];
    int nsites = 0;
    // The first match for an address wins; later ones are dropped.
    auto add_site = [&](uint32_t addr, int kind, int mag) {
        for (int i = 0; i < nsites; ++i)
            if (sites[i].addr == addr) return;
        if (nsites < 32) sites[nsites++] = Site{addr, uint32_t(kind) << 16 | uint32_t(mag & 0xFFFF)};
    };
    for (int k = 0; k < n && nsites < 32; ++k) {
        if (!is_special(w[k], 24) || rs_of(w[k]) == rt_of(w[k])) continue;
        // A multiply gives the same product either way round, so both orders are tried: d must
        // hold the constant and e the loaded halfword.
        for (int order = 0; order < 2; ++order) {
            const uint32_t d = order ? rt_of(w[k]) : rs_of(w[k]);
            const uint32_t e = order ? rs_of(w[k]) : rt_of(w[k]);
            bool lui = false, ori = false, lh = false;
            // The two halves of the constant and the halfword load may come in any order relative
            // to each other within the 32 words before the multiply.
            for (int j = k - 32 < 0 ? 0 : k - 32; j < k; ++j) {
                const uint32_t x = w[j];
                if (op_of(x) == 15 && rt_of(x) == d && (x & 0xFFFF) == 0x6666) lui = true;
                if (op_of(x) == 13 && rt_of(x) == d && rs_of(x) == d && (x & 0xFFFF) == 0x6667) ori = true;
                if ((op_of(x) == 33 || op_of(x) == 37) && rt_of(x) == e && (x & 0xFFFF) == 374) lh = true;
            }
            if (!(lui && ori && lh)) continue;
            int sra = -1;
            uint32_t o = 0;
            int h = -1;
            // Wants mfhi and then an arithmetic shift of that same register, with no jump between.
            // For 800 the high word is 320, and shifting by 5 leaves 10.
            for (int j = k + 1; j <= k + 16 && j < n; ++j) {
                const uint32_t x = w[j];
                if (is_jump_or_branch(x)) break;
                if (h < 0 && is_special(x, 16)) {
                    h = int(rd_of(x));
                } else if (h >= 0 && is_special(x, 3) && rt_of(x) == uint32_t(h) && ((x >> 6) & 31) == 5) {
                    sra = j;
                    o = rd_of(x);
                    break;
                }
            }
            if (sra < 0) continue;
            int move = -1, add = -1;
            uint32_t dreg = 0;
            int32_t imm = 0;
            // o follows the register holding the running value, moving on when an addu or subu
            // combines it with another one. The move and the immediate add may come in either
            // order, and the add may read the moved copy.
            for (int j = sra + 1; j <= sra + 8 && j < n; ++j) {
                const uint32_t x = w[j];
                const bool addu = is_special(x, 33), orr = is_special(x, 37), subu = is_special(x, 35);
                if ((op_of(x) == 8 || op_of(x) == 9) && add < 0 &&
                    (rs_of(x) == o || (move >= 0 && rs_of(x) == dreg))) {
                    add = j;
                    imm = simm_of(x);
                } else if (move < 0 && (addu || orr) &&
                           ((rs_of(x) == o && rt_of(x) == 0) || (rt_of(x) == o && rs_of(x) == 0))) {
                    move = j;
                    dreg = rd_of(x);
                } else if (addu && rs_of(x) != 0 && rt_of(x) != 0 && (rs_of(x) == o || rt_of(x) == o)) {
                    o = rd_of(x);
                } else if (subu && (rs_of(x) == o || rt_of(x) == o)) {
                    o = rd_of(x);
                }
                if (move >= 0 && add >= 0) break;
            }
            if (move < 0 || add < 0 || imm == 0) continue;
            const int mag = std::abs(imm);
            // The two sites get opposite kinds. With an immediate of -16 the move is stored as
            // 0x20010 and the add as 0x10010; with +16 the kinds swap.
            add_site(base + uint32_t(move) * 4, imm <= 0 ? 2 : 1, mag);
            add_site(base + uint32_t(add) * 4, imm <= 0 ? 1 : 2, mag);
            break;
        }
    }
    const uint32_t phys = pc & 0x1FFFFFFCu;
    // Other sites in the window are discarded, since each pc is scanned and cached separately.
    for (int i = 0; i < nsites; ++i)
        if (sites[i].addr == phys) return sites[i].result;
    return 0;
}

// Returns 1 if the window holds a screen immediate pair. With need_bltz the words must also
// satisfy match_screen_w_imms at pc's position.
uint32_t scan_screen(uint32_t pc, bool need_bltz) {
    const WsInterpHooks* h = ws_interp_hooks();
    if (!h) return 0;
    uint32_t w[257];
    int at = 0;
    const int n = fetch_window(pc, 512, 512, w, &at);
    if (!n || !h->has_screen_imm_pair(w, n)) return 0;
    if (!need_bltz) return 1;
    return h->match_screen_w_imms(w, n, at) ? 1 : 0;
}

inline void put(CpuContext* ctx, uint32_t r, uint32_t v) {
    ctx->gpr[r] = v;
    // Register 0 must read as zero, so it is restored after each write instead of testing r.
    ctx->gpr[0] = 0;
}

int backdrop_step(CpuContext* ctx, const WsInterpHooks& h, uint32_t pc, uint32_t word) {
    int mag = 0;
    const int kind = interp_ws_backdrop_site(pc, word, &mag);
    if (kind != 1 && kind != 2) return 0;
    uint32_t* r = ctx->gpr;
    const uint32_t op = op_of(word);
    const uint32_t dest = op == 0 ? rd_of(word) : rt_of(word);
    // A move has register 0 as one operand, so the value comes from rt unless that is 0, then from
    // rs.
    const uint32_t value = op == 0 ? (rt_of(word) != 0 ? r[rt_of(word)] : r[rs_of(word)])
                                   : r[rs_of(word)] + static_cast<uint32_t>(simm_of(word));
    h.note_backdrop_seen();
    const int result = h.backdrop_adjust_x(int32_t(value), kind == 2, mag);
    put(ctx, dest, uint32_t(result));
    // These registers are read after put, so they already include the adjusted result if it went
    // to one of them.
    const int ext = static_cast<int16_t>(r[23] & 0xFFFF);
    // The upper half of this word is the halfword at 0x1F800176, whose offset 0x176 is the 374
    // that scan_backdrop looks for. Without a read callback cam is 0, which also skips the range
    // update below.
    const int cam = ctx->read32 ? static_cast<int16_t>(ctx->read32(0x1F800174) >> 16) : 0;
    const int cnt = ctx->read8 ? int(ctx->read8(r[16] + 3) & 0xFF) : 0;
    h.backdrop_ring_push(pc, kind, mag, int32_t(value), result, ext, cam, cnt, r[20], r[16]);
    if (cam >= 1 && cam <= 256 && ctx->read32)
        h.set_backdrop_range(r[20], r[20] + 0x400 + ctx->read32(r[20] + 4 * uint32_t(cam)));
    return 1;
}

}  // namespace

void interp_ws_clear_caches() {
    std::memset(g_backdrop_cache, 0, sizeof g_backdrop_cache);
    std::memset(g_width_cache, 0, sizeof g_width_cache);
    std::memset(g_pair_cache, 0, sizeof g_pair_cache);
}

// Unpacks the cached value: 0x20010 gives kind 2 and magnitude 16. A pc that is no site gives 0
// for both.
int interp_ws_backdrop_site(uint32_t pc, uint32_t word, int* magnitude) {
    const uint32_t r = cached(g_backdrop_cache, pc, word, [pc] { return scan_backdrop(pc); });
    if (magnitude) *magnitude = int(r & 0xFFFF);
    return int(r >> 16);
}

int interp_ws_screen_width_site(uint32_t pc, uint32_t word) {
    return int(cached(g_width_cache, pc, word, [pc] { return scan_screen(pc, true); }));
}

// Needs its own cache, as the same pc and word can give a different answer when the branch match
// is not required.
int interp_ws_screen_pair_site(uint32_t pc, uint32_t word) {
    return int(cached(g_pair_cache, pc, word, [pc] { return scan_screen(pc, false); }));
}

// Returns 1 when the destination register has been written, and 0 when nothing was changed and the
// instruction still has to be executed normally.
int interp_ws_alu(CpuContext* ctx, uint32_t pc, uint32_t word) {
    const WsInterpHooks* hp = ws_interp_hooks();
    if (!hp) return 0;
    const WsInterpHooks& h = *hp;
    uint32_t* r = ctx->gpr;
    const uint32_t op = op_of(word), fn = fn_of(word);
    const uint32_t rs = rs_of(word), rt = rt_of(word), rd = rd_of(word);
    const int32_t imm = simm_of(word);
    const int32_t a = int32_t(r[rs]);
    if (!ws_interp_candidate(pc)) return 0;

    if ((op == 8 || op == 9 || (op == 0 && (fn == 33 || fn == 37))) && h.auto_backdrop_active() &&
        backdrop_step(ctx, h, pc, word))
        return 1;

    int32_t out = 0;
    switch (op) {
        case 0:
            if (fn == 42 || fn == 43) {
                // The unmodified comparison result, passed to the hooks along with the site.
                const int game = fn == 42 ? (a < int32_t(r[rt])) : (r[rs] < r[rt]);
                if ((fn == 42 && h.aspect_cone_test(r, pc, word, game, &out)) ||
                    h.cull_keep_lookup(pc, word, game, &out)) {
                    put(ctx, rd, uint32_t(out));
                    return 1;
                }
                return 0;
            }
            // A subtract from register 0 is a negation, here pushed further down by the margin: rt
            // 160 with margin 53 gives -213.
            if ((fn == 34 || fn == 35) && rs == 0 && (h.site_kinds(pc) & WS_SITE_NEGSUB)) {
                put(ctx, rd, uint32_t(-int32_t(r[rt]) - h.margin()));
                return 1;
            }
            return 0;
        case 8:
        case 9:
            if (h.widen_angle_site(pc, word, &out)) {
                put(ctx, rt, uint32_t(out));
                return 1;
            }
            if (h.site_kinds(pc) & WS_SITE_BIAS) {
                put(ctx, rt, r[rs] + uint32_t(imm) + uint32_t(h.bias_margin()));
                return 1;
            }
            return 0;
        case 10: {
            const int game = a < imm;
            if (h.aspect_cone_test(r, pc, word, game, &out) || h.cull_keep_lookup(pc, word, game, &out)) {
                put(ctx, rt, uint32_t(out));
                return 1;
            }
            const uint32_t k = h.site_kinds(pc);
            int v;
            // Kind bits are tested in order of priority. The automatic screen-width case comes
            // last, with its window scan behind the cheaper tests.
            if (k & WS_SITE_DEPTH) v = a < h.scale_by_aspect(imm);
            else if (k & WS_SITE_SLTI_LOWER) v = h.cull_lt_narrowed(a, imm);
            else if (k & WS_SITE_SLTI) v = h.cull_lt_widened(a, imm);
            else if (h.auto_screen_x() && h.is_screen_w_imm(word & 0xFFFF) && interp_ws_screen_pair_site(pc, word))
                v = h.cull_lt_widened(a, imm);
            else return 0;
            put(ctx, rt, uint32_t(v));
            return 1;
        }
        case 11: {
            // The immediate is sign-extended and then compared unsigned, so 0xFFFF becomes
            // 0xFFFFFFFF.
            const int game = r[rs] < uint32_t(imm);
            if (h.cull_keep_lookup(pc, word, game, &out)) {
                put(ctx, rt, uint32_t(out));
                return 1;
            }
            const uint32_t k = h.site_kinds(pc);
            int v;
            if (k & WS_SITE_DEPTH) v = r[rs] < uint32_t(h.scale_by_aspect(imm));
            else if (k & WS_SITE_VXRANGE) v = h.cull_range_unsigned(a, imm);
            else if (k & WS_SITE_RANGE) v = r[rs] < uint32_t(imm) + 2u * uint32_t(h.bias_margin());
            else if (h.auto_screen_x() && h.is_screen_w_imm(word & 0xFFFF) && interp_ws_screen_pair_site(pc, word))
                v = h.cull_range_signed(a, imm);
            else return 0;
            put(ctx, rt, uint32_t(v));
            return 1;
        }
        case 15:
            if (h.is_signed_x_bound(pc, word)) {
                put(ctx, rt, uint32_t(h.scale_upper_x(int32_t((word & 0xFFFF) << 16))));
                return 1;
            }
            return 0;
        default: return 0;
    }
}

// Returns whether the branch is taken; cond stands unless pc is a recognised screen-width site.
bool interp_ws_bltz(uint32_t pc, uint32_t word, int32_t value, bool cond) {
    const WsInterpHooks* h = ws_interp_hooks();
    if (!h || !h->auto_screen_x() || !interp_ws_screen_width_site(pc, word)) return cond;
    return h->cull_negative_test(value) != 0;
}

uint32_t interp_ws_load_word(uint32_t pc, uint32_t value) {
    const WsInterpHooks* h = ws_interp_hooks();
    if (!h || !ws_site_maybe(pc)) return value;
    const uint32_t k = h->site_kinds(pc);
    // If a site has both kinds, only the unscale is applied.
    if (k & WS_SITE_PLANE_NX) return uint32_t(h->unscale_by_aspect(int32_t(value)));
    if (k & WS_SITE_XCLIP_LOAD) return uint32_t(h->clip_load_value(int32_t(value)));
    return value;
}

uint32_t interp_ws_store_half(uint32_t pc, uint32_t value) {
    const WsInterpHooks* h = ws_interp_hooks();
    if (!h || !ws_site_maybe(pc) || !(h->site_kinds(pc) & WS_SITE_BACKDROP_X)) return value;
    // Cut to 16 bits because the hook's result is signed; an untouched value is returned with its
    // upper bits as they came.
    return uint32_t(h->unsquash_x(int32_t(value))) & 0xFFFF;
}
