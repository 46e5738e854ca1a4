/*
 * Computes CRC-32 and SHA-256, either in one call or piece by piece. The CRC works eight bytes at
 * a time from tables built on first use. SHA-256 runs init, any number of updates, then final; the
 * context holds the chaining state, the total length and an unfinished block. Its block work goes
 * through one function pointer, chosen by CPU detection on first use, and both implementations
 * give the same digest.
 */
#include "host/services/hash.h"

#include <atomic>
#include <cstring>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define HASH_HAVE_SHA_NI 1
#endif

namespace {

uint32_t g_crc_tables[8][256];
std::once_flag g_crc_once;

// Table 0 holds the effect of one byte on the reflected CRC. Each further table advances the entry
// before it by one zero byte, so table t covers a byte that has t more bytes after it in the
// group.
void build_crc_tables() {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        g_crc_tables[0][i] = c;
    }
    for (int t = 0; t < 7; ++t)
        for (int i = 0; i < 256; ++i) {
            uint32_t prev = g_crc_tables[t][i];
            g_crc_tables[t + 1][i] = (prev >> 8) ^ g_crc_tables[0][prev & 0xFF];
        }
}

inline uint32_t load_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// n must be 1 to 31: a shift by 32 would be undefined.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

constexpr uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Folds one 64-byte block into h. The message words are big-endian whatever the host, and k stands
// for the eighth working variable because h is the state array.
void sha256_compress_one(uint32_t h[8], const uint8_t* block) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 |
               uint32_t(block[4 * i + 2]) << 8 | uint32_t(block[4 * i + 3]);
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int i = 0; i < 64; ++i) {
        uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kSha256K[i] + w[i];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The order matters: each variable takes its neighbour's old value, and e must use d
        // before d is overwritten.
        k = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
    }
    h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += k;
}

void sha256_blocks_portable(uint32_t h[8], const uint8_t* p, size_t blocks) {
    for (; blocks; --blocks, p += 64) sha256_compress_one(h, p);
}

#ifdef HASH_HAVE_SHA_NI
// The SHA extensions run two rounds per instruction; several times the
// portable speed, which matters when whole disc images are verified.
__attribute__((target("sha,sse4.1,ssse3")))
void sha256_blocks_shani(uint32_t h[8], const uint8_t* p, size_t blocks) {
    // Reverses the bytes within each 32-bit lane, since SHA-256 reads its words big-endian.
    const __m128i kByteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[0]));
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[4]));
    tmp = _mm_shuffle_epi32(tmp, 0xB1);             // CDAB
    state1 = _mm_shuffle_epi32(state1, 0x1B);       // EFGH
    // The round instruction wants the state split as ABEF and CDGH rather than in memory order,
    // hence the shuffles here and their inverse after the loop.
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH
    for (; blocks; --blocks, p += 64) {
        const __m128i abef = state0, cdgh = state1;
        // A ring of the last four word groups; slot g & 3 still holds the words from 16 back until
        // the new group replaces it.
        __m128i w[4];
        for (int g = 0; g < 16; ++g) {
            __m128i cur;
            if (g < 4) {
                cur = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)), kByteSwap);
            } else {
                // w[t] = w[t-16] + s0(w[t-15]) + w[t-7] + s1(w[t-2]), four lanes at a time.
                __m128i t = _mm_sha256msg1_epu32(w[g & 3], w[(g - 3) & 3]);
                // The shift by four bytes across the two latest groups picks out w[t-7] to w[t-4].
                t = _mm_add_epi32(t, _mm_alignr_epi8(w[(g - 1) & 3], w[(g - 2) & 3], 4));
                cur = _mm_sha256msg2_epu32(t, w[(g - 1) & 3]);
            }
            w[g & 3] = cur;
            __m128i m = _mm_add_epi32(cur, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kSha256K[4 * g])));
            // Two rounds use the low two lanes of m. The result is the new ABEF, and the old ABEF
            // serves as the new CDGH, so the registers swap roles and are back in place after the
            // second pair.
            state1 = _mm_sha256rnds2_epu32(state1, state0, m);
            m = _mm_shuffle_epi32(m, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, m);
        }
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
    }
    tmp = _mm_shuffle_epi32(state0, 0x1B);          // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);       // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);    // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);       // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[0]), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[4]), state1);
}

// All three features are needed, because the accelerated function is compiled to use SSSE3 and
// SSE4.1 besides the SHA instructions (leaf 7, EBX bit 29). A CPU without leaf 7 answers false.
bool cpu_has_sha_ni() {
    unsigned a, b, c, d;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) || !(b & (1u << 29))) return false;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    return (c & (1u << 19)) && (c & (1u << 9));  // SSE4.1 and SSSE3
}
#endif

using Sha256Blocks = void (*)(uint32_t*, const uint8_t*, size_t);

// A function-local static, so detection runs once, thread-safely, even if a static initialiser
// hashes first.
std::atomic<Sha256Blocks>& sha256_impl() {
    static std::atomic<Sha256Blocks> impl{
#ifdef HASH_HAVE_SHA_NI
        cpu_has_sha_ni() ? sha256_blocks_shani :
#endif
                         sha256_blocks_portable};
    return impl;
}

inline void sha256_blocks(uint32_t h[8], const uint8_t* p, size_t blocks) {
    // Relaxed order is enough: either function is valid on any state, so a switch between two
    // calls does not change the digest.
    sha256_impl().load(std::memory_order_relaxed)(h, p, blocks);
}

}  // namespace

// Returns true only when the accelerated code is now in use; asking for it on a CPU that lacks it
// selects the portable code and returns false.
bool hash_sha256_select_portable(bool portable) {
    bool accelerated = false;
#ifdef HASH_HAVE_SHA_NI
    accelerated = cpu_has_sha_ni();
#endif
    sha256_impl().store(portable || !accelerated ? sha256_blocks_portable
#ifdef HASH_HAVE_SHA_NI
                                                 : sha256_blocks_shani
#else
                                                 : sha256_blocks_portable
#endif
    );
    return accelerated && !portable;
}

// Takes and returns the raw register: start a chain with 0xFFFFFFFF, pass each result on, and
// complement the last one. Data may be null when size is 0.
uint32_t hash_crc32_update(uint32_t reg, const void* data, uint64_t size) {
    if (size == 0) return reg;
    std::call_once(g_crc_once, build_crc_tables);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    const auto& t = g_crc_tables;
    while (size >= 8) {
        // The register overlaps the first four bytes only. The first byte has seven more after it
        // in the group, so it uses table 7, and the last uses table 0.
        uint32_t lo = reg ^ load_le32(p);
        reg = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
        p += 8;
        size -= 8;
    }
    while (size--) reg = (reg >> 8) ^ t[0][(reg ^ *p++) & 0xFF];
    return reg;
}

// Empty input gives 0, and the nine bytes "123456789" give 0xCBF43926 through one eight-byte step
// and one single-byte step.
uint32_t hash_crc32(const void* data, uint64_t size) {
    return ~hash_crc32_update(0xFFFFFFFFu, data, size);
}

void hash_sha256_init(Sha256Context* ctx) {
    static constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(ctx->h, kInit, sizeof kInit);
    ctx->total = 0;
    ctx->buffered = 0;
}

// Between calls fewer than 64 bytes stay buffered. With 50 buffered, 100 new bytes give 14 to
// finish that block, 64 hashed straight from the input and 22 kept.
void hash_sha256_update(Sha256Context* ctx, const void* data, uint64_t size) {
    if (size == 0) return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    ctx->total += size;
    if (ctx->buffered) {
        uint64_t take = 64 - ctx->buffered;
        if (take > size) take = size;
        std::memcpy(ctx->block + ctx->buffered, p, take);
        ctx->buffered += take;
        p += take;
        size -= take;
        if (ctx->buffered < 64) return;
        sha256_blocks(ctx->h, ctx->block, 1);
        ctx->buffered = 0;
    }
    if (size >= 64) {
        sha256_blocks(ctx->h, p, size / 64);
        p += size / 64 * 64;
        size %= 64;
    }
    if (size) {
        std::memcpy(ctx->block, p, size);
        ctx->buffered = size;
    }
}

// Pads and hashes copies, leaving the context unchanged, so a caller can take a digest midway and
// go on updating.
void hash_sha256_final(const Sha256Context* ctx, uint8_t digest[32]) {
    uint32_t h[8];
    std::memcpy(h, ctx->h, sizeof h);
    uint8_t tail[128] = {};
    std::memcpy(tail, ctx->block, ctx->buffered);
    tail[ctx->buffered] = 0x80;
    // The 0x80 marker and the eight length bytes need nine bytes: with 55 buffered they just fill
    // one block, with 56 a second is needed.
    size_t blocks = ctx->buffered >= 56 ? 2 : 1;
    uint64_t bits = ctx->total * 8;
    // The length in bits goes big-endian into the last eight bytes; the zeroed tail supplies the
    // padding between.
    for (int i = 0; i < 8; ++i) tail[blocks * 64 - 1 - i] = uint8_t(bits >> (8 * i));
    sha256_blocks(h, tail, blocks);
    for (int i = 0; i < 8; ++i) {
        digest[4 * i] = uint8_t(h[i] >> 24);
        digest[4 * i + 1] = uint8_t(h[i] >> 16);
        digest[4 * i + 2] = uint8_t(h[i] >> 8);
        digest[4 * i + 3] = uint8_t(h[i]);
    }
}

void hash_sha256(const void* data, uint64_t size, uint8_t digest[32]) {
    Sha256Context ctx;
    hash_sha256_init(&ctx);
    hash_sha256_update(&ctx, data, size);
    hash_sha256_final(&ctx, digest);
}
