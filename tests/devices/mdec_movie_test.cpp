// The demo's generated movie (made by tools/mdec_encode.py at build time)
// decoded through the ports and compared with the pictures it was made from.
#include "devices/mdec.h"

#include "core/clock.h"
#include "mdec_fixture.h"
#include "platform/file_read.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

using namespace mdec_test;

namespace {

// EXPECT lets a failed read go on with whatever data holds; the ASSERTs on file size in the test
// then stop before anything is indexed.
std::vector<uint8_t> read_all(const char* path) {
    std::vector<uint8_t> data;
    std::string error;
    EXPECT_TRUE(platform_read_file(path, 64u << 20, &data, &error)) << path << ": " << error;
    return data;
}

// The index counts 32-bit words, not bytes, and is not checked against the size.
uint32_t word_at(const std::vector<uint8_t>& d, size_t i) {
    uint32_t w = 0;
    std::memcpy(&w, d.data() + 4 * i, 4);
    return w;
}

}  // namespace

TEST(MdecMovie, EveryPictureOfTheDemoMovieDecodesCloseToItsSource) {
    const std::vector<uint8_t> movie = read_all(KELVANE_DEMO_MOVIE);
    const std::vector<uint8_t> source = read_all(KELVANE_DEMO_MOVIE_RGB);
    // 67 words is the fixed head: three header words, 32 words of quantiser tables and 32 words of
    // cosine table. Pictures follow, each led by its word count.
    ASSERT_GE(movie.size(), 67u * 4);
    ASSERT_EQ(word_at(movie, 0), 0x3156444Du);
    const uint32_t frames = word_at(movie, 1), width = word_at(movie, 2) & 0xFFFF, height = word_at(movie, 2) >> 16;
    ASSERT_EQ(source.size(), size_t(frames) * width * height * 3);

    cpu_clock_reset();
    mdec_reset();
    std::vector<uint32_t> tables(movie.size() / 4);
    std::memcpy(tables.data(), movie.data(), tables.size() * 4);
    // 32 words are 128 bytes, the luma table and then chroma. The next 32 words are the 64
    // halfwords of the cosine table.
    send(0x40000001u, std::vector<uint32_t>(tables.begin() + 3, tables.begin() + 35));
    send(0x60000000u, std::vector<uint32_t>(tables.begin() + 35, tables.begin() + 67));

    size_t at = 67;
    for (uint32_t f = 0; f < frames; ++f) {
        ASSERT_LT(at, tables.size());
        const uint32_t n = tables[at];
        // Checked before the iterators below are formed, since a wrong count would run past the
        // end of the vector.
        ASSERT_LE(at + 1 + n, tables.size());
        send(decode_cmd(2, false, false, n), std::vector<uint32_t>(tables.begin() + long(at) + 1,
                                                                   tables.begin() + long(at) + 1 + n));
        at += 1 + n;
        MdecSnapshot s{};
        mdec_get_state(&s);
        EXPECT_EQ(s.result, uint32_t(MDEC_RESULT_OK)) << f;
        ASSERT_EQ(s.macroblocks, (width / 16) * (height / 16)) << f;
        const std::vector<uint8_t> out = drain();
        // Macroblocks come column by column.
        double err = 0;
        const uint32_t rows = height / 16;
        for (uint32_t m = 0; m < s.macroblocks; ++m) {
            // With 15 rows, macroblock 16 is the second one of the second column: x = 16, y = 16.
            const uint32_t mx = (m / rows) * 16, my = (m % rows) * 16;
            for (uint32_t i = 0; i < 256; ++i) {
                const uint32_t x = mx + i % 16, y = my + i / 16;
                for (int c = 0; c < 3; ++c) {
                    const double d = double(out[m * 768 + i * 3 + c]) -
                                     source[(size_t(f) * width * height + size_t(y) * width + x) * 3 + size_t(c)];
                    err += d * d;
                }
            }
        }
        // 30 dB corresponds to a mean squared error of 255 x 255 / 1000, about 65. An exact match
        // divides by zero, gives infinity and still passes.
        const double psnr = 10 * std::log10(255.0 * 255.0 / (err / (double(width) * height * 3)));
        EXPECT_GT(psnr, 30.0) << "picture " << f;
    }
    // The walk over the counts has to end exactly at the last word, so leftover data fails too.
    EXPECT_EQ(at, tables.size());
}
