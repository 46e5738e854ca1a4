/*
 * Checks the CRC-32 and SHA-256 services against known digests and against themselves. CRC results
 * are compared with a slow bit-by-bit reference over generated data, and with the same data fed in
 * two pieces. The SHA-256 tests are parameterised to run on both code paths, and cover padding
 * limits, uneven feeding and repeated finals.
 */
#include "host/services/hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Reference CRC: the register starts at all ones, takes in the low bit first and is inverted at
// the end. It uses no tables, so it shares no shortcut with a faster version.
uint32_t crc_bytewise(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}

std::string hex(const uint8_t* d, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

std::string sha_hex(const std::string& msg) {
    uint8_t d[32];
    hash_sha256(msg.data(), msg.size(), d);
    return hex(d, 32);
}

// The i >> 3 term keeps the bytes from repeating every 256: v[0] is 1, but v[256] is 225.
// Misplaced blocks therefore show up in the result.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 131 + (i >> 3) * 7 + 1);
    return v;
}

}  // namespace

TEST(Crc32, CheckValueAndEmptyInput) {
    EXPECT_EQ(hash_crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(hash_crc32(nullptr, 0), 0u);
    // The update works on the raw register, with no inversion on entry or exit, so empty input
    // returns it unchanged. hash_crc32 of nothing is 0 because it inverts all ones.
    EXPECT_EQ(hash_crc32_update(0xFFFFFFFFu, nullptr, 0), 0xFFFFFFFFu);
    EXPECT_EQ(hash_crc32_update(0x12345678u, nullptr, 0), 0x12345678u);
}

TEST(Crc32, MatchesBytewiseForEveryTailLength) {
    auto data = pattern(300);
    for (size_t n : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 255u, 300u})
        EXPECT_EQ(hash_crc32(data.data(), n), crc_bytewise(data.data(), n)) << "length " << n;
    // Unaligned start.
    EXPECT_EQ(hash_crc32(data.data() + 3, 101), crc_bytewise(data.data() + 3, 101));
}

TEST(Crc32, ChainingOverPiecesEqualsWhole) {
    auto data = pattern(1000);
    // Splits at 0 and 1000 make one piece empty; 1, 7 and 999 leave a piece whose length is not a
    // multiple of eight.
    for (size_t split : {0u, 1u, 7u, 500u, 999u, 1000u}) {
        uint32_t reg = hash_crc32_update(0xFFFFFFFFu, data.data(), split);
        reg = hash_crc32_update(reg, data.data() + split, data.size() - split);
        EXPECT_EQ(~reg, hash_crc32(data.data(), data.size())) << "split " << split;
    }
}

// Every SHA-256 test runs once with the CPU's SHA extensions (where present)
// and once with the portable code.
class Sha256 : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { hash_sha256_select_portable(GetParam()); }
    // The choice of path outlives a test, so it is put back here for whatever runs next.
    void TearDown() override { hash_sha256_select_portable(false); }
};
INSTANTIATE_TEST_SUITE_P(Paths, Sha256, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "portable" : "accelerated"; });

TEST_P(Sha256, PublishedExamples) {
    EXPECT_EQ(sha_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    std::string million(1000000, 'a');
    EXPECT_EQ(sha_hex(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST_P(Sha256, FinalBlockBoundaries) {
    // 55 bytes pad into one block, 56 and more need two.
    struct Case { size_t n; const char* digest; } cases[] = {
        {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    };
    for (const auto& c : cases) EXPECT_EQ(sha_hex(std::string(c.n, 'a')), c.digest) << c.n;
}

TEST_P(Sha256, SplitFeedsMatchOneCall) {
    auto data = pattern(1000);
    uint8_t whole[32];
    hash_sha256(data.data(), data.size(), whole);
    // Pieces of 63 and 65 bytes keep straddling the 64-byte block limit, so buffered leftovers
    // must be joined with new input.
    for (size_t piece : {1u, 63u, 64u, 65u}) {
        Sha256Context ctx;
        hash_sha256_init(&ctx);
        for (size_t off = 0; off < data.size(); off += piece)
            hash_sha256_update(&ctx, data.data() + off, std::min(piece, data.size() - off));
        uint8_t d[32];
        hash_sha256_final(&ctx, d);
        EXPECT_EQ(0, std::memcmp(d, whole, 32)) << "piece " << piece;
        // Final does not disturb the context: a second final gives the same digest.
        uint8_t again[32];
        hash_sha256_final(&ctx, again);
        EXPECT_EQ(0, std::memcmp(again, whole, 32));
    }
}
