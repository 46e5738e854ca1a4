// Shared between the decoder's units: its state, the prepared IDCT tables
// and the block and colour kernels.
#pragma once

#include "devices/mdec.h"

#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mdec_detail {

// The scale table prepared for the fast IDCT: pass 1 multiplies pairs of
// coefficient columns by broadcast pairs of S[j][i], pass 2 broadcast pairs
// of the first pass's rows by pairs of S columns.
struct IdctPlan {
    MdecScale scale;
#if defined(__SSE2__)
    __m128i pass1[8][4];       // [j][p]: (S[j][2p], S[j][2p+1]) in every lane
    __m128i pass2[4][2];       // [p][half]: (S[j][2p], S[j][2p+1]) for j = 4*half..4*half+3
#endif
};

void idct_plan(IdctPlan* plan, const MdecScale& scale);
// inT holds the coefficients transposed; rows and cols tell which rows and
// columns of the untransposed block may hold non-zero values (bit r, bit c).
void idct_run(const IdctPlan& plan, const int16_t inT[64], uint8_t rows, uint8_t cols, int16_t out[64]);

// Six decoded blocks (Cr, Cb, Y1..Y4) into 256 pixels, row by row.
void convert_macroblock15(const int16_t blocks[6][64], int signed_out, int bit15, uint8_t out[512]);
void convert_macroblock24(const int16_t blocks[6][64], int signed_out, uint8_t out[768]);

struct State {
    uint32_t command = 0;
    uint32_t expected = 0;
    uint32_t received = 0;
    std::vector<uint16_t> input;   // size is its capacity
    std::vector<uint8_t> output;   // size is its capacity
    uint32_t limit = 0;
    uint32_t read_pos = 0;
    uint8_t luma[64] = {};
    uint8_t chroma[64] = {};
    IdctPlan plan{};
    uint8_t bit15 = 0;
    uint8_t out_signed = 0;
    uint8_t depth = 3;
    uint8_t current_block = 4;
    uint8_t collecting = 0;
    uint8_t reserved = 0;
    uint8_t dma_in_enable = 0;
    uint8_t dma_out_enable = 0;
    uint32_t last_status = 0;
    uint32_t macroblocks = 0;
    uint32_t blocks_started = 0;
    uint32_t result = 0;
    uint32_t consumed = 0;
    uint32_t total = 0;
    uint32_t dma_in_words = 0;
    uint32_t words_read = 0;
    uint32_t empty_reads = 0;
    uint32_t decode_count = 0;
    uint64_t last_decode = uint64_t(-1000);
};

extern State g_mdec;

// Grows a buffer whose size is its capacity (doubling from `first`) so that
// it holds `need` entries; false when it cannot.
template <typename T>
bool grow(std::vector<T>& buf, size_t need, size_t first) {
    if (buf.size() >= need) return true;
    size_t cap = buf.empty() ? first : buf.size();
    while (cap < need) cap *= 2;
    try {
        buf.resize(cap);
    } catch (...) {
        return false;
    }
    return true;
}

constexpr size_t kInputFirst = 256;
constexpr size_t kOutputFirst = 4096;

uint64_t clock_now();

}  // namespace mdec_detail
