// P and Q parity of CD-ROM data sectors over GF(2^8) (reduction polynomial
// 0x11D). The CD codecs drop sync and parity of sectors whose parity was
// intact; a reader puts them back.
#include "devices/chd_internal.h"

#include <array>
#include <cstring>

namespace {

inline uint8_t mul2(uint8_t x) { return uint8_t((x << 1) ^ ((0u - (x >> 7)) & 0x1Du)); }

// Eight multiplications by 2 at once, one per byte lane.
inline uint64_t mul2_lanes(uint64_t x) {
    const uint64_t carry = (x >> 7) & 0x0101010101010101ull;
    return ((x & 0x7F7F7F7F7F7F7F7Full) << 1) ^ (carry * 0x1D);
}

// div3[y] = x such that x ^ mul2(x) == y: closes each parity pair.
std::array<uint8_t, 256> make_div3() {
    std::array<uint8_t, 256> t{};
    for (uint32_t x = 0; x < 256; ++x) t[uint8_t(x ^ mul2(uint8_t(x)))] = uint8_t(x);
    return t;
}

const std::array<uint8_t, 256> kDiv3 = make_div3();

constexpr size_t kParityP = 2076;  // 2 x 86 bytes
constexpr size_t kParityQ = 2248;  // 2 x 52 bytes
constexpr size_t kQSpan = 2236;    // bytes 12..2247, wrapped by the diagonals

// Q diagonal m takes, at step k, byte m % 2 of 16-bit word
// (43 * (m / 2) + 44 * k) mod 1118 of bytes 12..2247: for one step the 52
// diagonals read 26 whole words.
struct QWords {
    uint16_t at[43][26];
};
QWords make_q_words() {
    QWords q{};
    for (uint32_t k = 0; k < 43; ++k)
        for (uint32_t j = 0; j < 26; ++j) q.at[k][j] = uint16_t(2 * ((43 * j + 44 * k) % 1118));
    return q;
}
const QWords kQWords = make_q_words();

// One step of n parity pairs at once (n / 8 lanes, rounded up): b ^= v,
// a = 2 (a ^ v).
template <size_t Words>
void accumulate(uint64_t (&a)[Words], uint64_t (&b)[Words], const uint8_t* v) {
    for (size_t w = 0; w < Words; ++w) {
        uint64_t x;
        std::memcpy(&x, v + 8 * w, 8);
        b[w] ^= x;
        a[w] = mul2_lanes(a[w] ^ x);
    }
}

// Closes n pairs: first = (2a ^ b) / 3, second = first ^ b.
template <size_t Words>
void close_pairs(const uint64_t (&a)[Words], const uint64_t (&b)[Words], size_t n, uint8_t* first,
                 uint8_t* second) {
    uint8_t ab[Words * 8], bb[Words * 8];
    std::memcpy(ab, a, sizeof ab);
    std::memcpy(bb, b, sizeof bb);
    for (size_t m = 0; m < n; ++m) {
        first[m] = kDiv3[uint8_t(mul2(ab[m]) ^ bb[m])];
        second[m] = uint8_t(first[m] ^ bb[m]);
    }
}

// The parity bytes from sector bytes 12.. onwards, into p (172) and q (104).
// Mode 2 leaves its four header bytes out of the sums. Each parity pair
// (a, b) over v0..vn-1: a = b = 0; per v: a ^= v, b ^= v, a *= 2; then
// a = (2a ^ b) / 3 and b ^= a.
void compute_parity(const uint8_t* sector, uint8_t* p, uint8_t* q) {
    // Two spare bytes: the P rows are read eight bytes a lane group.
    uint8_t d[kQSpan + 2] = {};
    std::memcpy(d, sector + 12, kParityP - 12);
    if (sector[15] == 2) std::memset(d, 0, 4);

    // P: 86 columns of 24 bytes, row by row.
    uint64_t pa[11] = {}, pb[11] = {};
    for (size_t k = 0; k < 24; ++k) accumulate(pa, pb, d + 86 * k);
    close_pairs(pa, pb, 86, p, p + 86);

    // Q: 52 diagonals of 43 bytes over the data and the P parity.
    std::memcpy(d + (kParityP - 12), p, 172);
    uint64_t qa[7] = {}, qb[7] = {};
    uint8_t row[56] = {};
    for (size_t k = 0; k < 43; ++k) {
        for (size_t j = 0; j < 26; ++j) std::memcpy(row + 2 * j, d + kQWords.at[k][j], 2);
        accumulate(qa, qb, row);
    }
    close_pairs(qa, qb, 52, q, q + 52);
}

}  // namespace

void chd_ecc_generate(uint8_t* sector) { compute_parity(sector, sector + kParityP, sector + kParityQ); }

bool chd_ecc_verify(const uint8_t* sector) {
    uint8_t p[172], q[104];
    compute_parity(sector, p, q);
    return std::memcmp(p, sector + kParityP, sizeof p) == 0 && std::memcmp(q, sector + kParityQ, sizeof q) == 0;
}
