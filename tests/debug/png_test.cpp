// The PNG encoder of the debug captures: its exact byte layout, its stored
// deflate blocks at the 65,535-byte boundary, a standard decoder's reading
// of it, and write errors reported.
#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "debug/dbg_png.h"

namespace {

// Returns the bytes the encoder writes for one image; result, when given, receives the encoder's
// own return code.
std::vector<uint8_t> encode(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h, int* result = nullptr) {
    char* data = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&data, &size);
    const int ok = dbg_png_write_rgb(f, rgb.data(), w, h);
    if (result) *result = ok;
    // open_memstream settles data and size only on a flush or close, so the copy has to follow
    // this call. The buffer stays allocated afterwards and is the caller's to free.
    std::fclose(f);
    std::vector<uint8_t> out(data, data + size);
    std::free(data);
    return out;
}

// PNG stores integers high byte first. Each byte is widened before its shift, since p[0] << 24 as
// a plain int would run into the sign bit from 0x80 up.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

struct Chunk {
    std::string type;
    std::vector<uint8_t> data;
    uint32_t crc;
};

std::vector<Chunk> chunks(const std::vector<uint8_t>& png) {
    std::vector<Chunk> out;
    // Starts past the 8-byte signature. A chunk costs 12 bytes beside its data (length, type,
    // CRC), so a dataless IEND that ends the file exactly still passes the bound.
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t n = be32(&png[at]);
        Chunk c{std::string(png.begin() + long(at) + 4, png.begin() + long(at) + 8),
                std::vector<uint8_t>(png.begin() + long(at) + 8, png.begin() + long(at) + 8 + n),
                be32(&png[at + 8 + n])};
        out.push_back(c);
        at += 12 + n;
    }
    return out;
}

TEST(DebugPng, OnePixelByteForByte) {
    int ok = 0;
    const std::vector<uint8_t> png = encode({0x11, 0x22, 0x33}, 1, 1, &ok);
    EXPECT_EQ(ok, 1);
    const std::vector<uint8_t> signature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    ASSERT_GE(png.size(), 8u);
    EXPECT_EQ(std::vector<uint8_t>(png.begin(), png.begin() + 8), signature);
    const auto c = chunks(png);
    // An ASSERT, because c[0] to c[2] are indexed below.
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].type, "IHDR");
    // Width 1 and height 1, bit depth 8, colour type 2 (RGB), then the compression, filter and
    // interlace methods, each 0.
    EXPECT_EQ(c[0].data, (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0}));
    EXPECT_EQ(c[1].type, "IDAT");
    // Header, one final stored block of LEN 4, the filtered row, Adler-32.
    const uint32_t adler = uint32_t(adler32(1, std::vector<uint8_t>{0, 0x11, 0x22, 0x33}.data(), 4));
    // LEN 4 and its complement 0xFFFB are stored low byte first, but the Adler-32 high byte first.
    // The checksum covers the four uncompressed bytes, filter byte included, and not the block
    // header.
    EXPECT_EQ(c[1].data, (std::vector<uint8_t>{0x78, 0x01, 1, 4, 0, 0xFB, 0xFF, 0, 0x11, 0x22, 0x33, uint8_t(adler >> 24),
                                               uint8_t(adler >> 16), uint8_t(adler >> 8), uint8_t(adler)}));
    EXPECT_EQ(c[2].type, "IEND");
    EXPECT_TRUE(c[2].data.empty());
    for (const Chunk& k : c) {
        // The update function carries the raw register: the caller starts it at 0xFFFFFFFF and
        // inverts once at the end, so type and data can go in as two calls. The length is not part
        // of a chunk's CRC.
        uint32_t crc = dbg_crc32_update(0xFFFFFFFFu, reinterpret_cast<const uint8_t*>(k.type.data()), 4);
        crc = ~dbg_crc32_update(crc, k.data.data(), uint32_t(k.data.size()));
        EXPECT_EQ(k.crc, crc) << k.type;
        uLong z = crc32(0, reinterpret_cast<const Bytef*>(k.type.data()), 4);
        // zlib's crc32 returns its start value when given a null pointer, which an empty vector's
        // data() may be. Without this test IEND's running CRC could be lost.
        if (!k.data.empty()) z = crc32(z, k.data.data(), uInt(k.data.size()));
        EXPECT_EQ(k.crc, uint32_t(z)) << k.type;
    }
}

// The IDAT's stored blocks: their BFINAL bits and lengths.
std::vector<std::pair<int, uint32_t>> blocks(const std::vector<uint8_t>& idat) {
    std::vector<std::pair<int, uint32_t>> out;
    // Skips the 2-byte zlib header. A block header takes 5 bytes, so the 4 checksum bytes left at
    // the end are one too few and stop the walk.
    for (size_t at = 2; at + 4 < idat.size();) {
        const uint32_t len = idat[at + 1] | uint32_t(idat[at + 2]) << 8;
        // ~len is 32 bits wide and needs the mask: for a LEN of 1 the stored complement is 0xFFFE,
        // for 65,535 it is 0.
        EXPECT_EQ((idat[at + 3] | uint32_t(idat[at + 4]) << 8), (~len & 0xFFFF));
        out.emplace_back(idat[at], len);
        at += 5 + len;
        if (out.back().first == 1) break;
    }
    return out;
}

TEST(DebugPng, StoredBlocksSplitAt65535Bytes) {
    // 65,535 filtered bytes: 15 rows of 4,369 bytes (1,456 pixels + filter).
    std::vector<uint8_t> rgb(1456 * 3 * 15);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 7);
    auto c = chunks(encode(rgb, 1456, 15));
    ASSERT_EQ(c.size(), 3u);
    // 65,535 is the most a 16-bit LEN can hold. The full block must itself be the final one, with
    // no empty block after it.
    EXPECT_EQ(blocks(c[1].data), (std::vector<std::pair<int, uint32_t>>{{1, 65535}}));

    // 65,536 filtered bytes: one row of 21,845 pixels and its filter byte.
    rgb.assign(21845 * 3, 0x5A);
    c = chunks(encode(rgb, 21845, 1));
    EXPECT_EQ(blocks(c[1].data), (std::vector<std::pair<int, uint32_t>>{{0, 65535}, {1, 1}}));

    // Any zlib inflates the stream back to the filtered rows.
    std::vector<uint8_t> inflated(65536 + 16);
    // uncompress takes n as the room available and writes back the size produced. The 16 spare
    // bytes let a slightly overlong result show in n.
    uLongf n = inflated.size();
    ASSERT_EQ(uncompress(inflated.data(), &n, c[1].data.data(), c[1].data.size()), Z_OK);
    EXPECT_EQ(n, 65536u);
    EXPECT_EQ(inflated[0], 0);
    EXPECT_EQ(inflated[65535], 0x5A);
}

TEST(DebugPng, AStandardReaderDecodesIt) {
    // Unequal sides expose swapped dimensions, and the changing bytes expose swapped channels or
    // rows.
    const uint32_t w = 37, h = 23;
    std::vector<uint8_t> rgb(w * h * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 13 + 5);
    const std::vector<uint8_t> png = encode(rgb, w, h);
    int x = 0, y = 0, comp = 0;
    uint8_t* pixels = stbi_load_from_memory(png.data(), int(png.size()), &x, &y, &comp, 3);
    ASSERT_NE(pixels, nullptr) << stbi_failure_reason();
    EXPECT_EQ(x, int(w));
    EXPECT_EQ(y, int(h));
    EXPECT_EQ(std::vector<uint8_t>(pixels, pixels + rgb.size()), rgb);
    stbi_image_free(pixels);

    // An empty image: no stored block at all, only the checksum.
    const auto c = chunks(encode({}, 0, 0));
    ASSERT_EQ(c.size(), 3u);
    // Adler-32 over no bytes keeps its start value 1, stored here right after the zlib header.
    EXPECT_EQ(c[1].data, (std::vector<uint8_t>{0x78, 0x01, 0, 0, 0, 1}));
}

TEST(DebugPng, WriteErrorsAreReported) {
    FILE* full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    // Unbuffered, so each write meets the device's "no space" error at once. With a buffer, these
    // few bytes could be held back and the error appear only at a flush or close.
    std::setvbuf(full, nullptr, _IONBF, 0);
    const uint8_t px[3] = {1, 2, 3};
    EXPECT_EQ(dbg_png_write_rgb(full, px, 1, 1), 0);
    EXPECT_EQ(dbg_png_chunk(full, "IEND", nullptr, 0), 0);
    std::fclose(full);
    EXPECT_EQ(dbg_png_write_rgb(nullptr, px, 1, 1), 0);
    EXPECT_EQ(dbg_png_write_file("/nonexistent-dir/x.png", px, 1, 1), 0);
}

}  // namespace
