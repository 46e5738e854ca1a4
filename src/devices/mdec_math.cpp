// The decoder's arithmetic: the two-pass fixed-point IDCT and the colour
// conversion, each as a straightforward formula and as a vector path that
// must give the same bits (the reset compares them).
#include "devices/mdec_internal.h"

#include <algorithm>
#include <cstring>

namespace mdec_detail {

namespace {

// Reduced to 9 bits and sign-extended, as the hardware's adders wrap.
inline int32_t sext9(int32_t v) { return int32_t(uint32_t(v) << 23) >> 23; }
inline int32_t clamp8(int32_t v) { return std::clamp(v, -128, 127); }

}  // namespace

#if defined(__SSE2__)

void idct_plan(IdctPlan* plan, const MdecScale& scale) {
    plan->scale = scale;
    const auto& S = scale.s;
    auto pair = [](int16_t a, int16_t b) { return int32_t(uint32_t(uint16_t(a)) | uint32_t(uint16_t(b)) << 16); };
    for (int j = 0; j < 8; ++j)
        for (int p = 0; p < 4; ++p) plan->pass1[j][p] = _mm_set1_epi32(pair(S[j][2 * p], S[j][2 * p + 1]));
    for (int p = 0; p < 4; ++p)
        for (int h = 0; h < 2; ++h)
            plan->pass2[p][h] = _mm_setr_epi32(pair(S[4 * h][2 * p], S[4 * h][2 * p + 1]),
                                               pair(S[4 * h + 1][2 * p], S[4 * h + 1][2 * p + 1]),
                                               pair(S[4 * h + 2][2 * p], S[4 * h + 2][2 * p + 1]),
                                               pair(S[4 * h + 3][2 * p], S[4 * h + 3][2 * p + 1]));
}

void idct_run(const IdctPlan& plan, const int16_t inT[64], uint8_t rows, uint8_t cols, int16_t out[64]) {
    const __m128i round = _mm_set1_epi32(0x4000);
    // Column pairs of the coefficients that hold anything.
    __m128i lo[4], hi[4];
    uint8_t pairs = 0;
    for (int p = 0; p < 4; ++p) {
        if (!(cols & (3u << (2 * p)))) continue;
        pairs |= uint8_t(1u << p);
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(inT + 16 * p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(inT + 16 * p + 8));
        lo[p] = _mm_unpacklo_epi16(a, b);
        hi[p] = _mm_unpackhi_epi16(a, b);
    }
    // Pass 1: t[j][k] = (sum_i in[k][i] S[j][i] + 0x4000) >> 15, kept as 16 bits.
    alignas(16) int16_t t[8][8];
    for (int j = 0; j < 8; ++j) {
        __m128i acc_lo = round, acc_hi = round;
        for (int p = 0; p < 4; ++p) {
            if (!(pairs & (1u << p))) continue;
            acc_lo = _mm_add_epi32(acc_lo, _mm_madd_epi16(lo[p], plan.pass1[j][p]));
            acc_hi = _mm_add_epi32(acc_hi, _mm_madd_epi16(hi[p], plan.pass1[j][p]));
        }
        // Truncate to 16 bits (shift up and back) so the pack cannot saturate.
        acc_lo = _mm_srai_epi32(_mm_slli_epi32(_mm_srai_epi32(acc_lo, 15), 16), 16);
        acc_hi = _mm_srai_epi32(_mm_slli_epi32(_mm_srai_epi32(acc_hi, 15), 16), 16);
        _mm_store_si128(reinterpret_cast<__m128i*>(t[j]), _mm_packs_epi32(acc_lo, acc_hi));
    }
    // Pass 2: t[n][i] is zero for every i = k whose coefficient row is empty.
    uint8_t pairs2 = 0;
    for (int p = 0; p < 4; ++p)
        if (rows & (3u << (2 * p))) pairs2 |= uint8_t(1u << p);
    const __m128i lo_limit = _mm_set1_epi16(-128), hi_limit = _mm_set1_epi16(127);
    for (int n = 0; n < 8; ++n) {
        const __m128i row = _mm_load_si128(reinterpret_cast<const __m128i*>(t[n]));
        __m128i acc_lo = round, acc_hi = round;
        for (int p = 0; p < 4; ++p) {
            if (!(pairs2 & (1u << p))) continue;
            __m128i b;
            switch (p) {
                case 0: b = _mm_shuffle_epi32(row, 0x00); break;
                case 1: b = _mm_shuffle_epi32(row, 0x55); break;
                case 2: b = _mm_shuffle_epi32(row, 0xAA); break;
                default: b = _mm_shuffle_epi32(row, 0xFF); break;
            }
            acc_lo = _mm_add_epi32(acc_lo, _mm_madd_epi16(plan.pass2[p][0], b));
            acc_hi = _mm_add_epi32(acc_hi, _mm_madd_epi16(plan.pass2[p][1], b));
        }
        acc_lo = _mm_srai_epi32(_mm_slli_epi32(_mm_srai_epi32(acc_lo, 15), 23), 23);
        acc_hi = _mm_srai_epi32(_mm_slli_epi32(_mm_srai_epi32(acc_hi, 15), 23), 23);
        __m128i v = _mm_packs_epi32(acc_lo, acc_hi);
        v = _mm_min_epi16(_mm_max_epi16(v, lo_limit), hi_limit);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * n), v);
    }
}

namespace {

// The chroma terms of eight samples: (359 Cr + 128) >> 8,
// (((-88 Cb) & ~31) - 183 Cr + 128) >> 8 and (454 Cb + 128) >> 8.
struct ChromaTerms {
    __m128i r, g, b;
};

inline ChromaTerms chroma_terms(__m128i cb, __m128i cr) {
    const __m128i one = _mm_set1_epi16(1);
    auto term = [](__m128i a_lo, __m128i a_hi, __m128i k, __m128i add) {
        const __m128i l = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(a_lo, k), add), 8);
        const __m128i h = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(a_hi, k), add), 8);
        return _mm_packs_epi32(l, h);
    };
    const __m128i zero = _mm_setzero_si128();
    // 359 Cr + 128 as the pair (Cr, 1) times (359, 128); Cb likewise.
    const __m128i kr = _mm_set1_epi32(359 | (128 << 16));
    const __m128i kb = _mm_set1_epi32(454 | (128 << 16));
    // -88 Cb fits 16 bits.
    const __m128i cbt = _mm_and_si128(_mm_mullo_epi16(cb, _mm_set1_epi16(-88)), _mm_set1_epi16(~31));
    const __m128i kg = _mm_set1_epi32(int32_t(1u | (uint32_t(uint16_t(-183)) << 16)));
    return {term(_mm_unpacklo_epi16(cr, one), _mm_unpackhi_epi16(cr, one), kr, zero),
            term(_mm_unpacklo_epi16(cbt, cr), _mm_unpackhi_epi16(cbt, cr), kg, _mm_set1_epi32(128)),
            term(_mm_unpacklo_epi16(cb, one), _mm_unpackhi_epi16(cb, one), kb, zero)};
}

// Eight pixels: Y plus each term, reduced to 9 bits, clamped to -128..127.
inline void yuv8(__m128i y, const ChromaTerms& t, __m128i* r, __m128i* g, __m128i* b) {
    const __m128i lo = _mm_set1_epi16(-128), hi = _mm_set1_epi16(127);
    auto finish = [&](__m128i term) {
        __m128i v = _mm_add_epi16(y, term);
        v = _mm_srai_epi16(_mm_slli_epi16(v, 7), 7);
        return _mm_min_epi16(_mm_max_epi16(v, lo), hi);
    };
    *r = finish(t.r);
    *g = finish(t.g);
    *b = finish(t.b);
}

inline __m128i load8(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// The terms of chroma samples 4h..4h+3, each taken twice (pixel columns
// 8h..8h+7).
inline ChromaTerms chroma_half(const ChromaTerms& t, int h) {
    if (h) return {_mm_unpackhi_epi16(t.r, t.r), _mm_unpackhi_epi16(t.g, t.g), _mm_unpackhi_epi16(t.b, t.b)};
    return {_mm_unpacklo_epi16(t.r, t.r), _mm_unpacklo_epi16(t.g, t.g), _mm_unpacklo_epi16(t.b, t.b)};
}

// Signed channel values to 24-bit bytes R, G, B per pixel.
inline void store24(__m128i r, __m128i g, __m128i b, int signed_out, uint8_t* out) {
    const __m128i flip = _mm_set1_epi8(signed_out ? 0 : char(0x80));
    const __m128i rg = _mm_xor_si128(_mm_packs_epi16(r, g), flip);   // R0..R7 G0..G7
    const __m128i b0 = _mm_xor_si128(_mm_packs_epi16(b, b), flip);   // B0..B7 twice
    // Pixels as 32-bit R | G << 8 | B << 16, then written three bytes apart.
    const __m128i pairs = _mm_unpacklo_epi8(rg, _mm_srli_si128(rg, 8));          // R0 G0 R1 G1 ...
    const __m128i blue = _mm_unpacklo_epi8(b0, _mm_setzero_si128());            // B0 0 B1 0 ...
    alignas(16) uint32_t px[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(px), _mm_unpacklo_epi16(pairs, blue));
    _mm_store_si128(reinterpret_cast<__m128i*>(px + 4), _mm_unpackhi_epi16(pairs, blue));
    for (int k = 0; k < 7; ++k) std::memcpy(out + 3 * k, px + k, 4);  // the next pixel overwrites byte 4
    std::memcpy(out + 21, px + 7, 3);
}

}  // namespace

namespace {

// Walks the 16 pixel rows of a macroblock in halves of eight pixels: Y from
// the block of that quadrant, Cr and Cb from row i / 2, each sample twice.
template <typename Emit>
void for_each_half_row(const int16_t blocks[6][64], Emit emit) {
    for (int c = 0; c < 8; ++c) {
        // One chroma row serves two pixel rows.
        const ChromaTerms t = chroma_terms(load8(blocks[1] + c * 8), load8(blocks[0] + c * 8));
        const ChromaTerms halves[2] = {chroma_half(t, 0), chroma_half(t, 1)};
        for (int i = 2 * c; i < 2 * c + 2; ++i)
            for (int h = 0; h < 2; ++h) {
                const int16_t* y_row = blocks[2 + (i >= 8 ? 2 : 0) + h] + (i % 8) * 8;
                __m128i r, g, b;
                yuv8(load8(y_row), halves[h], &r, &g, &b);
                emit(i * 2 + h, r, g, b);
            }
    }
}

}  // namespace

void convert_macroblock15(const int16_t blocks[6][64], int signed_out, int bit15, uint8_t out[512]) {
    const __m128i bias = _mm_set1_epi16(132), top = _mm_set1_epi16(31);
    const __m128i xor_mask = _mm_set1_epi16(signed_out ? 0x4210 : 0);
    const __m128i or_mask = _mm_set1_epi16(bit15 ? int16_t(0x8000) : 0);
    auto five = [&](__m128i v) { return _mm_min_epi16(_mm_srli_epi16(_mm_add_epi16(v, bias), 3), top); };
    for_each_half_row(blocks, [&](int half, __m128i r, __m128i g, __m128i b) {
        __m128i px = _mm_or_si128(five(r), _mm_or_si128(_mm_slli_epi16(five(g), 5), _mm_slli_epi16(five(b), 10)));
        px = _mm_or_si128(_mm_xor_si128(px, xor_mask), or_mask);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + half * 16), px);
    });
}

void convert_macroblock24(const int16_t blocks[6][64], int signed_out, uint8_t out[768]) {
    for_each_half_row(blocks,
                      [&](int half, __m128i r, __m128i g, __m128i b) { store24(r, g, b, signed_out, out + half * 24); });
}

}  // namespace mdec_detail

void mdec_yuv_row8(const int16_t y[8], const int16_t cb[8], const int16_t cr[8], int signed_out, uint8_t out[24]) {
    using namespace mdec_detail;
    __m128i r, g, b;
    yuv8(load8(y), chroma_terms(load8(cb), load8(cr)), &r, &g, &b);
    store24(r, g, b, signed_out, out);
}

#else  // no vector unit: the formulas themselves

void idct_plan(IdctPlan* plan, const MdecScale& scale) { plan->scale = scale; }

void idct_run(const IdctPlan& plan, const int16_t inT[64], uint8_t, uint8_t, int16_t out[64]) {
    int16_t in[64];
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) in[r * 8 + c] = inT[c * 8 + r];
    mdec_idct_reference(plan.scale, in, out);
}

namespace {

inline uint8_t byte24(int v, int signed_out) { return uint8_t((v + 128) ^ (signed_out ? 0x80 : 0)); }

// Every pixel of a macroblock with its signed R, G, B.
template <typename Emit>
void for_each_pixel(const int16_t blocks[6][64], Emit emit) {
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j) {
            int r, g, b;
            const int16_t* yb = blocks[2 + (i >= 8 ? 2 : 0) + (j >= 8 ? 1 : 0)];
            const int ci = (i / 2) * 8 + j / 2;
            mdec_yuv_pixel(yb[(i % 8) * 8 + j % 8], blocks[1][ci], blocks[0][ci], &r, &g, &b);
            emit(i * 16 + j, r, g, b);
        }
}

}  // namespace

void convert_macroblock15(const int16_t blocks[6][64], int signed_out, int bit15, uint8_t out[512]) {
    for_each_pixel(blocks, [&](int n, int r, int g, int b) {
        auto five = [](int v) { return std::min((v + 132) >> 3, 31); };
        uint32_t px = uint32_t(five(r) | five(g) << 5 | five(b) << 10);
        if (signed_out) px ^= 0x4210;
        if (bit15) px |= 0x8000;
        out[n * 2] = uint8_t(px);
        out[n * 2 + 1] = uint8_t(px >> 8);
    });
}

void convert_macroblock24(const int16_t blocks[6][64], int signed_out, uint8_t out[768]) {
    for_each_pixel(blocks, [&](int n, int r, int g, int b) {
        out[n * 3] = byte24(r, signed_out);
        out[n * 3 + 1] = byte24(g, signed_out);
        out[n * 3 + 2] = byte24(b, signed_out);
    });
}

}  // namespace mdec_detail

void mdec_yuv_row8(const int16_t y[8], const int16_t cb[8], const int16_t cr[8], int signed_out, uint8_t out[24]) {
    for (int k = 0; k < 8; ++k) {
        int r, g, b;
        mdec_yuv_pixel(y[k], cb[k], cr[k], &r, &g, &b);
        out[3 * k] = mdec_detail::byte24(r, signed_out);
        out[3 * k + 1] = mdec_detail::byte24(g, signed_out);
        out[3 * k + 2] = mdec_detail::byte24(b, signed_out);
    }
}

#endif

void mdec_idct_reference(const MdecScale& scale, const int16_t in[64], int16_t out[64]) {
    const auto& S = scale.s;
    int16_t t[8][8];
    for (int j = 0; j < 8; ++j)
        for (int k = 0; k < 8; ++k) {
            int32_t sum = 0;
            for (int i = 0; i < 8; ++i) sum += int32_t(in[k * 8 + i]) * S[j][i];
            t[j][k] = int16_t((sum + 0x4000) >> 15);
        }
    for (int n = 0; n < 8; ++n)
        for (int j = 0; j < 8; ++j) {
            int32_t sum = 0;
            for (int i = 0; i < 8; ++i) sum += int32_t(t[n][i]) * S[j][i];
            out[n * 8 + j] = int16_t(mdec_detail::clamp8(mdec_detail::sext9((sum + 0x4000) >> 15)));
        }
}

void mdec_idct_fast(const MdecScale& scale, const int16_t inT[64], int16_t out[64]) {
    mdec_detail::IdctPlan plan;
    mdec_detail::idct_plan(&plan, scale);
    uint8_t rows = 0, cols = 0;
    for (int c = 0; c < 8; ++c)
        for (int r = 0; r < 8; ++r)
            if (inT[c * 8 + r]) {
                rows |= uint8_t(1u << r);
                cols |= uint8_t(1u << c);
            }
    mdec_detail::idct_run(plan, inT, rows, cols, out);
}

void mdec_yuv_pixel(int y, int cb, int cr, int* r, int* g, int* b) {
    using mdec_detail::clamp8;
    using mdec_detail::sext9;
    *r = clamp8(sext9(y + ((359 * cr + 128) >> 8)));
    *g = clamp8(sext9(y + ((((-88 * cb) & ~31) - 183 * cr + 128) >> 8)));
    *b = clamp8(sext9(y + ((454 * cb + 128) >> 8)));
}

namespace {

uint32_t lcg(uint32_t& x) {
    x = 1664525u * x + 1013904223u;
    return x;
}

}  // namespace

const char* mdec_idct_selftest() {
    MdecScale scale;
    for (int i = 0; i < 64; ++i) scale.s[i / 8][i % 8] = int16_t((i % 9) * 256 - 1024);
    uint32_t x = 0xC0FFEE;
    for (int block = 0; block < 512; ++block) {
        int16_t in[64] = {}, inT[64], ref[64], fast[64];
        if (block < 8) {
            in[0] = int16_t(100 * block);
        } else {
            for (int16_t& c : in) c = int16_t(int32_t(lcg(x) >> 16) - 32768);
        }
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c) inT[c * 8 + r] = in[r * 8 + c];
        mdec_idct_reference(scale, in, ref);
        mdec_idct_fast(scale, inT, fast);
        if (std::memcmp(ref, fast, sizeof ref) != 0) return "MDEC self-test: the fast IDCT differs from the reference";
    }
    return "";
}

const char* mdec_colour_selftest() {
    uint32_t x = 0xBADC0DEE;
    for (int row = 0; row < 256 + 64; ++row) {
        const int signed_out = row >= 256;
        int16_t y[8], cb[8], cr[8];
        for (int k = 0; k < 8; ++k) {
            y[k] = int16_t(int32_t(lcg(x) % 255) - 128);
            cb[k] = int16_t(int32_t(lcg(x) % 255) - 128);
            cr[k] = int16_t(int32_t(lcg(x) % 255) - 128);
        }
        uint8_t fast[24];
        mdec_yuv_row8(y, cb, cr, signed_out, fast);
        for (int k = 0; k < 8; ++k) {
            int c[3];
            mdec_yuv_pixel(y[k], cb[k], cr[k], &c[0], &c[1], &c[2]);
            for (int ch = 0; ch < 3; ++ch)
                if (fast[3 * k + ch] != uint8_t((c[ch] + 128) ^ (signed_out ? 0x80 : 0)))
                    return "MDEC self-test: the fast colour conversion differs from the per-pixel formula";
        }
    }
    return "";
}
