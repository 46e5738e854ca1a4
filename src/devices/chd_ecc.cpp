// P and Q parity of CD-ROM data sectors over GF(2^8) (reduction polynomial
// 0x11D). The CD codecs drop sync and parity of sectors whose parity was
// intact; a reader puts them back.
#include "devices/chd_internal.h"

#include <array>
#include <cstring>

namespace {

struct GfTables {
    std::array<uint8_t, 256> mul2{};
    std::array<uint8_t, 256> div3{};  // x such that x ^ mul2[x] == index
};

GfTables make_tables() {
    GfTables t;
    for (uint32_t x = 0; x < 256; ++x) t.mul2[x] = uint8_t((x << 1) ^ ((x & 0x80) ? 0x11D : 0));
    for (uint32_t x = 0; x < 256; ++x) t.div3[uint8_t(x ^ t.mul2[x])] = uint8_t(x);
    return t;
}

const GfTables kGf = make_tables();

constexpr size_t kParityP = 2076;  // 2 x 86 bytes
constexpr size_t kParityQ = 2248;  // 2 x 52 bytes
constexpr size_t kQSpan = 2236;    // bytes 12..2247, wrapped by the diagonals

// The parity bytes from sector bytes 12.. onwards, into p (172) and q (104).
// Mode 2 leaves its four header bytes out of the sums.
void compute_parity(const uint8_t* sector, uint8_t* p, uint8_t* q) {
    uint8_t d[kQSpan];
    std::memcpy(d, sector + 12, kParityP - 12);
    if (sector[15] == 2) std::memset(d, 0, 4);

    auto pair = [](uint8_t& a, uint8_t& b) {
        a = kGf.div3[kGf.mul2[a] ^ b];
        b = uint8_t(a ^ b);
    };
    for (size_t m = 0; m < 86; ++m) {
        uint8_t a = 0, b = 0;
        for (size_t k = 0; k < 24; ++k) {
            const uint8_t v = d[m + 86 * k];
            a ^= v;
            b ^= v;
            a = kGf.mul2[a];
        }
        pair(a, b);
        p[m] = a;
        p[86 + m] = b;
    }
    // Q runs over the data and the P parity just computed.
    std::memcpy(d + (kParityP - 12), p, 172);
    for (size_t m = 0; m < 52; ++m) {
        uint8_t a = 0, b = 0;
        size_t idx = (m / 2) * 86 + (m % 2);
        for (size_t k = 0; k < 43; ++k) {
            const uint8_t v = d[idx];
            a ^= v;
            b ^= v;
            a = kGf.mul2[a];
            idx += 88;
            if (idx >= kQSpan) idx -= kQSpan;
        }
        pair(a, b);
        q[m] = a;
        q[52 + m] = b;
    }
}

}  // namespace

void chd_ecc_generate(uint8_t* sector) { compute_parity(sector, sector + kParityP, sector + kParityQ); }

bool chd_ecc_verify(const uint8_t* sector) {
    uint8_t p[172], q[104];
    compute_parity(sector, p, q);
    return std::memcmp(p, sector + kParityP, sizeof p) == 0 && std::memcmp(q, sector + kParityQ, sizeof q) == 0;
}
