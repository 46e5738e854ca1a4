// Streams, tables and a picture model for the motion-decoder tests.
#pragma once

#include "devices/mdec.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace mdec_test {

constexpr uint32_t kData = 0x1F801820u;
constexpr uint32_t kCtrl = 0x1F801824u;
constexpr uint16_t kEnd = 0xFE00;

// Zig-zag position to coefficient index, rows and columns exchanged.
constexpr uint8_t kZ[64] = {0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40, 33, 26, 19, 12, 5,  6,
                            13, 20, 27, 34, 41, 48, 56, 49, 42, 35, 28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58,
                            51, 44, 37, 30, 23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};

// The cosine table games upload: entry f*8+x = 2^15 c(f) cos((2x+1) f pi / 16).
inline std::vector<int16_t> standard_scale() {
    std::vector<int16_t> u(64);
    for (int f = 0; f < 8; ++f)
        for (int x = 0; x < 8; ++x)
            u[f * 8 + x] = int16_t(std::lround(32768.0 * (f ? 1.0 : std::sqrt(0.5)) *
                                              std::cos((2 * x + 1) * f * M_PI / 16.0)));
    return u;
}

// The table as the decoder stores it: S[r][c] = uploaded (c*8+r) >> 3.
inline MdecScale stored_scale(const std::vector<int16_t>& u) {
    MdecScale s;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) s.s[r][c] = int16_t(u[c * 8 + r] >> 3);
    return s;
}

// Whole words, as an encoder makes them: an odd stream loses its final end
// word (the end of input ends the block the same way) or gains padding.
inline std::vector<uint32_t> pack(std::vector<uint16_t> h) {
    if (h.size() % 2) {
        if (h.back() == 0xFE00)
            h.pop_back();
        else
            h.push_back(0xFE00);
    }
    std::vector<uint32_t> w(h.size() / 2, 0);
    for (size_t i = 0; i < h.size(); ++i) w[i / 2] |= uint32_t(h[i]) << (16 * (i % 2));
    return w;
}

inline void send(uint32_t command, const std::vector<uint32_t>& words) {
    mdec_write(kData, command);
    for (uint32_t w : words) mdec_write(kData, w);
}

inline void upload_scale(const std::vector<int16_t>& u) {
    std::vector<uint16_t> h(u.begin(), u.end());
    send(0x60000000u, pack(h));
}

// Luma table, and chroma when given: 64 bytes each in zig-zag order.
inline void upload_quant(const std::vector<uint8_t>& luma, const std::vector<uint8_t>* chroma) {
    std::vector<uint16_t> h;
    for (int i = 0; i < 32; ++i) h.push_back(uint16_t(luma[2 * i] | luma[2 * i + 1] << 8));
    if (chroma)
        for (int i = 0; i < 32; ++i) h.push_back(uint16_t((*chroma)[2 * i] | (*chroma)[2 * i + 1] << 8));
    send(chroma ? 0x40000001u : 0x40000000u, pack(h));
}

// Drains the output port.
inline std::vector<uint8_t> drain() {
    std::vector<uint8_t> out;
    while (mdec_dma_out_ready()) {
        const uint32_t w = mdec_read(kData);
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(w >> (8 * i)));
    }
    return out;
}

// Decode command for `words` parameter words: depth 0..3, signed, bit 15.
inline uint32_t decode_cmd(uint32_t depth, bool is_signed, bool bit15, uint32_t words) {
    return 0x20000000u | depth << 27 | (is_signed ? 1u << 26 : 0) | (bit15 ? 1u << 25 : 0) | words;
}

// A block as its DC value and (zig-zag position, value) pairs.
struct Block {
    int dc;
    std::vector<std::pair<int, int>> ac;
};

// Halfwords of blocks with one quantiser scale; every block gets its end
// word unless it reaches position 63.
inline std::vector<uint16_t> encode(const std::vector<Block>& blocks, int qs) {
    std::vector<uint16_t> h;
    for (const Block& b : blocks) {
        h.push_back(uint16_t(qs << 10 | (b.dc & 0x3FF)));
        int k = 0;
        for (auto [pos, v] : b.ac) {
            h.push_back(uint16_t((pos - k - 1) << 10 | (v & 0x3FF)));
            k = pos;
        }
        if (k < 63) h.push_back(kEnd);
    }
    return h;
}

// The block's pixels by the formulas alone: coefficients as the decoder
// dequantises them, then the reference IDCT.
inline void model_block(const Block& b, const uint8_t q[64], int qs, const MdecScale& s, int16_t out[64]) {
    auto bias = [](int v) { return v > 0 ? -8 : (v < 0 ? 8 : 0); };
    int16_t in[64] = {};
    in[0] = int16_t(std::clamp(q[0] ? b.dc * q[0] * 16 + bias(b.dc) : b.dc * 32, -16384, 16383));
    for (auto [k, v] : b.ac) {
        const int e = q[k] * qs;
        in[kZ[k]] = int16_t(std::clamp(e ? ((v * e) & ~7) * 2 + bias(v) : v * 32, -16384, 16383));
    }
    mdec_idct_reference(s, in, out);
}

}  // namespace mdec_test
