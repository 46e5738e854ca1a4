/*
 * Tests the motion decoder in layers: its arithmetic functions, its command and status ports, its
 * DMA connection and its save state. Most decoding tests build blocks, encode them to halfwords,
 * send them through the data port and compare the drained bytes with a model that computes the
 * same pixels from the formulas alone. Two output formats are also pinned by checksum in colour,
 * as are the unsigned monochrome ones. The fixture resets the clock and the decoder and then
 * uploads the tables; that order matters because a full reset forgets them.
 */
#include "devices/mdec.h"

#include "core/clock.h"
#include "devices/dma.h"
#include "host/services/hash.h"
#include "mdec_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>

using namespace mdec_test;
namespace fs = std::filesystem;

namespace {

// Test tables: a DC step of 2 and 16 for every other position.
std::vector<uint8_t> test_quant() {
    std::vector<uint8_t> q(64, 16);
    q[0] = 2;
    return q;
}

// Starts each test with an idle decoder and known tables, the same quantiser for luma and chroma.
// The helpers act on the one global decoder, so output that a test leaves unread is still there
// for its next call.
class Mdec : public ::testing::Test {
protected:
    void SetUp() override {
        cpu_clock_reset();
        mdec_reset();
        upload_scale(standard_scale());
        upload_quant(quant, &quant);
    }
    void TearDown() override { cpu_clock_reset(); }

    // Sends one command and empties the output. The length comes from the packed words, because
    // pack may drop a final end word or add one.
    static std::vector<uint8_t> decode(uint32_t depth, bool is_signed, bool bit15, const std::vector<uint16_t>& h) {
        const std::vector<uint32_t> w = pack(h);
        send(decode_cmd(depth, is_signed, bit15, uint32_t(w.size())), w);
        return drain();
    }
    static MdecSnapshot snap() {
        MdecSnapshot s{};
        mdec_get_state(&s);
        return s;
    }
    // The size depends on the input and output held at that moment, so it is asked for immediately
    // before saving.
    static std::vector<uint8_t> save() {
        std::vector<uint8_t> b(mdec_state_size());
        mdec_save_state(b.data());
        return b;
    }
    const std::vector<uint8_t> quant = test_quant();
};

// Two macroblocks with flat, graded and saturated blocks; the second ends
// with a coefficient at position 63 (no end word).
const std::vector<Block>& picture_blocks() {
    // Six blocks make a macroblock, in the order Cr, Cb and four luma blocks. DC and AC values
    // have to fit ten signed bits, -512 to 511, because encode masks them to that width.
    static const std::vector<Block> b = {
        {60, {{1, 10}}},         {-80, {{2, -6}}}, {200, {{1, 20}}}, {-100, {{2, 20}}}, {0, {{4, 15}, {10, -8}}},
        {400, {}},               {-120, {}},       {100, {{5, 7}}},  {300, {{3, -12}}}, {510, {{2, 4}}},
        {-510, {{1, -30}}},      {60, {{63, 5}}},
    };
    return b;
}
constexpr int kQs = 3;

uint32_t crc(const std::vector<uint8_t>& v) { return hash_crc32(v.data(), v.size()); }

// Pinned pictures were looked at once; a mismatch leaves the picture as a
// PNG in the test's temporary folder.
void expect_picture(const char* name, const std::vector<uint8_t>& bytes, int w, int h,
                    const std::vector<uint8_t>& rgb, uint32_t pinned) {
    // The checksum covers the raw decoder bytes, while rgb is only the viewable form, written when
    // the two differ.
    const uint32_t got = crc(bytes);
    if (got == pinned) return;
    const char* t = std::getenv("KELVANE_TEST_TMP");
    // An unset or empty variable falls back to the system's temporary folder.
    const fs::path dir = t && *t ? fs::path(t) : fs::temp_directory_path();
    fs::create_directories(dir);
    const fs::path png = dir / (std::string("mdec_") + name + ".png");
    stbi_write_png(png.string().c_str(), w, h, 3, rgb.data(), w * 3);
    ADD_FAILURE() << name << ": output CRC 0x" << std::hex << got << ", pinned 0x" << pinned << "; picture in " << png;
}

// Macroblock m of a colour output (bytes per pixel bpp) placed side by side.
std::vector<uint8_t> colour_rgb(const std::vector<uint8_t>& out, int mbs, int bpp) {
    std::vector<uint8_t> rgb(size_t(mbs) * 256 * 3);
    for (int m = 0; m < mbs; ++m)
        for (int i = 0; i < 16; ++i)
            for (int j = 0; j < 16; ++j) {
                const uint8_t* p = out.data() + size_t(m) * 256 * bpp + (i * 16 + j) * bpp;
                // The target is one picture mbs x 16 pixels wide. With two macroblocks, the first
                // pixel in row 1 of the second lies at pixel 1 x 32 + 16 = 48, byte 144.
                uint8_t* o = rgb.data() + (size_t(i) * mbs * 16 + m * 16 + j) * 3;
                if (bpp == 3) {
                    o[0] = p[0], o[1] = p[1], o[2] = p[2];
                } else {
                    const uint32_t px = uint32_t(p[0] | p[1] << 8);
                    // Red sits in the low five bits. Scaling by 255 / 31 maps 31 to 255 and 0 to
                    // 0, and bit 15 is ignored.
                    for (int c = 0; c < 3; ++c) o[c] = uint8_t(((px >> (5 * c)) & 31) * 255 / 31);
                }
            }
    return rgb;
}

// Pixels of macroblocks built from the blocks by the formulas alone.
std::vector<uint8_t> model_colour(const std::vector<Block>& blocks, const uint8_t* q, int qs, int depth,
                                  bool is_signed, bool bit15) {
    const MdecScale s = stored_scale(standard_scale());
    std::vector<uint8_t> out;
    // A trailing group of fewer than six blocks produces no pixels, just as the decoder drops an
    // incomplete macroblock.
    for (size_t m = 0; m + 6 <= blocks.size(); m += 6) {
        int16_t px[6][64];
        for (int b = 0; b < 6; ++b) model_block(blocks[m + b], q, qs, s, px[b]);
        for (int i = 0; i < 16; ++i)
            for (int j = 0; j < 16; ++j) {
                // Blocks 2 to 5 are the luma quarters: top left, top right, bottom left, bottom
                // right. Each chroma value covers 2 x 2 pixels. For i = 9, j = 5 the luma comes
                // from block 4 and the chroma index is 4 x 8 + 2 = 34.
                const int yb = 2 + (i >= 8 ? 2 : 0) + (j >= 8 ? 1 : 0);
                const int ci = (i / 2) * 8 + j / 2;
                int c[3];
                mdec_yuv_pixel(px[yb][(i % 8) * 8 + j % 8], px[1][ci], px[0][ci], &c[0], &c[1], &c[2]);
                if (depth == 2) {
                    // Adding 128 moves -128..127 to 0..255. Flipping the top bit for signed output
                    // turns that back into the two's complement byte.
                    for (int k = 0; k < 3; ++k) out.push_back(uint8_t((c[k] + 128) ^ (is_signed ? 0x80 : 0)));
                } else {
                    uint32_t v = 0;
                    // Rounds to five bits. The top value needs the limit: (127 + 128 + 4) >> 3 is
                    // 32, which would spill into the next colour field.
                    for (int k = 0; k < 3; ++k) v |= uint32_t(std::min((c[k] + 128 + 4) >> 3, 31)) << (5 * k);
                    // 0x4210 holds the top bit of each five-bit field, so this is the signed
                    // conversion for all three colours at once.
                    if (is_signed) v ^= 0x4210;
                    if (bit15) v |= 0x8000;
                    out.push_back(uint8_t(v));
                    out.push_back(uint8_t(v >> 8));
                }
            }
    }
    return out;
}

}  // namespace

// ---- the arithmetic ---------------------------------------------------------

TEST(MdecMath, SelfTestsPassAndFastIdctEqualsReferenceOnSparseAndDenseBlocks) {
    EXPECT_STREQ(mdec_idct_selftest(), "");
    EXPECT_STREQ(mdec_colour_selftest(), "");
    const MdecScale s = stored_scale(standard_scale());
    // A fixed seed makes a failing block number reproducible.
    std::mt19937 rng(7);
    for (int n = 0; n < 2000; ++n) {
        int16_t in[64] = {}, inT[64], ref[64], fast[64];
        // From DC only up to every coefficient, over the clamped range.
        const int count = n % 65;
        // Positions may repeat, so count is an upper limit on the nonzero coefficients. The values
        // span -16384 to 16383, the range dequantising clamps to.
        for (int i = 0; i < count; ++i) in[rng() % 64] = int16_t(int(rng() % 32768) - 16384);
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c) inT[c * 8 + r] = in[r * 8 + c];
        // The fast version expects rows and columns exchanged, hence inT; the outputs share one
        // layout and have to match bit for bit.
        mdec_idct_reference(s, in, ref);
        mdec_idct_fast(s, inT, fast);
        ASSERT_EQ(0, std::memcmp(ref, fast, sizeof ref)) << "block " << n;
    }
}

TEST(MdecMath, IdctMatchesDoublePrecisionWithinItsTwoRoundings) {
    const MdecScale s = stored_scale(standard_scale());
    std::mt19937 rng(11);
    int worst = 0;
    for (int n = 0; n < 500; ++n) {
        int16_t in[64] = {}, out[64];
        // About half of the coefficients fall into the first eight positions, and values stay
        // within 800 either way, so that many pixels avoid the clamp and can be compared.
        for (int i = 0; i < 1 + n % 12; ++i) in[rng() % 16 < 8 ? rng() % 8 : rng() % 64] = int16_t(int(rng() % 1601) - 800);
        mdec_idct_reference(s, in, out);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                // pixel(y, x) = sum in[i][m] S[x][i] S[y][m] / 2^30.
                double v = 0;
                for (int i = 0; i < 8; ++i)
                    for (int m = 0; m < 8; ++m) v += double(in[i * 8 + m]) * s.s[x][i] * s.s[y][m];
                // 1073741824 is 2^30, the scale the two multiplications by table entries leave
                // behind.
                v /= 1073741824.0;
                if (v < -127 || v > 126) continue;  // clamped or wrapped: not a rounding question
                const int d = std::abs(out[y * 8 + x] - int(std::lround(v)));
                worst = std::max(worst, d);
            }
    }
    // Integer rounding happens twice, once per pass, so one step away from the rounded exact value
    // is accepted and two are not.
    EXPECT_LE(worst, 1);
}

TEST(MdecMath, DcOnlyBlockIsFlatAtTheCoefficientOver128) {
    // With the usual table a coefficient c gives pixels c / 128 (clamped).
    const MdecScale s = stored_scale(standard_scale());
    // The ends of the clamped range are included: 16383 / 128 is almost 128 and has to stop at
    // 127, while -16384 gives exactly -128. 8000 / 128 = 62.5 falls between two values, hence the
    // tolerance of 1.
    for (int dc : {-16384, -1280, 0, 128, 8000, 16383}) {
        int16_t in[64] = {}, out[64], inT[64] = {}, fast[64];
        // Coefficient 0 stays in place when rows and columns are exchanged, so both inputs are the
        // same here.
        in[0] = inT[0] = int16_t(dc);
        mdec_idct_reference(s, in, out);
        mdec_idct_fast(s, inT, fast);
        for (int i = 0; i < 64; ++i) {
            EXPECT_NEAR(out[i], std::min(dc / 128.0, 127.0), 1.0) << dc;
            EXPECT_EQ(out[i], out[0]) << dc;
            EXPECT_EQ(fast[i], out[i]) << dc;
        }
    }
}

TEST(MdecMath, ColourFormulaWorkedValues) {
    struct Case {
        int y, cb, cr, r, g, b;
    } cases[] = {
        {127, 0, 0, 127, 127, 127},
        {-128, 0, 0, -128, -128, -128},
        // R term (35900 + 128) >> 8 = 140 clamps; G term -18172 >> 8 = -71.
        {0, 0, 100, 127, -71, 0},
        // G: (-11176 & ~31) = -11200, (-11200 + 128) >> 8 = -44. B: 100 + 225
        // = 325 passes 255 and wraps in 9 bits to -187 before the clamp.
        {100, 127, 0, 100, 56, -128},
        {127, 0, 127, -128, 36, 127},
    };
    // In the last row the red term is (359 x 127 + 128) >> 8 = 178. 127 + 178 = 305 wraps in nine
    // bits to -207 and is then clamped to -128. Green gets (-23241 + 128) >> 8 = -91, and 127 - 91
    // = 36.
    for (const Case& c : cases) {
        int r, g, b;
        mdec_yuv_pixel(c.y, c.cb, c.cr, &r, &g, &b);
        EXPECT_EQ(r, c.r) << c.y << "," << c.cb << "," << c.cr;
        EXPECT_EQ(g, c.g) << c.y << "," << c.cb << "," << c.cr;
        EXPECT_EQ(b, c.b) << c.y << "," << c.cb << "," << c.cr;
    }
}

// ---- commands and output ----------------------------------------------------

TEST_F(Mdec, WhitePixelIn15BitOutputAllFlagCombinations) {
    // Y saturated, no colour: every pixel is white.
    const std::vector<uint16_t> h = encode({{0, {}}, {0, {}}, {511, {}}, {511, {}}, {511, {}}, {511, {}}}, 1);
    struct Case {
        bool is_signed, bit15;
        uint16_t pixel;
    } cases[] = {{false, false, 0x7FFF}, {true, false, 0x3DEF}, {false, true, 0xFFFF}, {true, true, 0xBDEF}};
    // The flags act in sequence on 0x7FFF: signed output flips 0x4210 and gives 0x3DEF, then bit
    // 15 is added, which gives 0xBDEF.
    for (const Case& c : cases) {
        const std::vector<uint8_t> out = decode(3, c.is_signed, c.bit15, h);
        ASSERT_EQ(out.size(), 512u);
        for (size_t i = 0; i < out.size(); i += 2) ASSERT_EQ(uint16_t(out[i] | out[i + 1] << 8), c.pixel) << i;
    }
}

TEST_F(Mdec, ColourOutputEqualsTheFormulaModelAndIsPinned) {
    const std::vector<uint16_t> h = encode(picture_blocks(), kQs);
    struct Case {
        const char* name;
        uint32_t depth;
        bool is_signed, bit15;
        uint32_t pinned;
    } cases[] = {
        // The signed forms are held to the model only.
        {"depth15", 3, false, false, 0x98FAC9ECu},
        {"depth15_signed_bit15", 3, true, true, 0},
        {"depth24", 2, false, false, 0x6BF74053u},
        {"depth24_signed", 2, true, false, 0},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> out = decode(c.depth, c.is_signed, c.bit15, h);
        EXPECT_EQ(out, model_colour(picture_blocks(), quant.data(), kQs, int(c.depth), c.is_signed, c.bit15))
            << c.name;
        EXPECT_EQ(snap().macroblocks, 2u);
        EXPECT_EQ(snap().result, uint32_t(MDEC_RESULT_OK));
        // Two macroblocks side by side make a picture of 32 x 16 pixels. The colour converter
        // needs three bytes a pixel for depth 2 and two for depth 3.
        if (!c.is_signed) expect_picture(c.name, out, 32, 16, colour_rgb(out, 2, c.depth == 2 ? 3 : 2), c.pinned);
    }
}

TEST_F(Mdec, MonochromeDepthsGiveOneBytePerPixelPerBlock) {
    const std::vector<uint16_t> h = encode(picture_blocks(), kQs);
    const MdecScale s = stored_scale(standard_scale());
    // Both monochrome depths are expected to give the same bytes here, one per pixel, so they
    // share one pinned checksum.
    for (uint32_t depth : {0u, 1u}) {
        for (bool is_signed : {false, true}) {
            const std::vector<uint8_t> out = decode(depth, is_signed, false, h);
            ASSERT_EQ(out.size(), picture_blocks().size() * 64) << depth;
            std::vector<uint8_t> rgb(out.size() * 3);
            for (size_t b = 0; b < picture_blocks().size(); ++b) {
                int16_t px[64];
                model_block(picture_blocks()[b], quant.data(), kQs, s, px);
                for (int i = 0; i < 64; ++i) {
                    // Signed output is the pixel's low byte as it stands; unsigned output adds
                    // 128.
                    ASSERT_EQ(out[b * 64 + i], uint8_t(px[i] + (is_signed ? 0 : 128))) << b << ":" << i;
                    // Blocks side by side, 8 rows.
                    const size_t at = (size_t(i / 8) * picture_blocks().size() * 8 + b * 8 + i % 8) * 3;
                    rgb[at] = rgb[at + 1] = rgb[at + 2] = out[b * 64 + i];
                }
            }
            if (!is_signed)
                expect_picture(depth ? "depth8" : "depth4", out, int(picture_blocks().size()) * 8, 8, rgb, 0xF8C608F2u);
        }
    }
}

TEST_F(Mdec, RunPastPosition63EndsTheBlockAndTheRestIsTheNextBlock) {
    // Block 1: DC 40, then a run that jumps to 64. The words after it are
    // the second block (DC -40). Block 3 has a coefficient at 63, so its
    // block ends there and the following end word is skipped as padding.
    std::vector<uint16_t> h = {uint16_t(1 << 10 | 40), uint16_t(63 << 10 | 5), uint16_t(1 << 10 | (-40 & 0x3FF)),
                               kEnd};
    // 63 follows position 0 with a run of 62, and encode writes no end word after it. The one
    // pushed next is therefore surplus and has to be skipped before the fourth block.
    const std::vector<uint16_t> third = encode({{24, {{63, 3}}}}, 1);
    h.insert(h.end(), third.begin(), third.end());
    h.push_back(kEnd);
    h.push_back(uint16_t(1 << 10 | 16));
    h.push_back(kEnd);
    const std::vector<uint8_t> out = decode(1, true, false, h);
    ASSERT_EQ(out.size(), 4u * 64);
    const MdecScale s = stored_scale(standard_scale());
    const Block expected[] = {{40, {}}, {-40, {}}, {24, {{63, 3}}}, {16, {}}};
    for (int b = 0; b < 4; ++b) {
        int16_t px[64];
        model_block(expected[b], quant.data(), 1, s, px);
        // Depth 1 with signed output makes each byte a pixel value in two's complement, so it
        // compares directly with the model.
        for (int i = 0; i < 64; ++i) ASSERT_EQ(int8_t(out[b * 64 + i]), px[i]) << b << ":" << i;
    }
    // The nine halfwords are odd in number and the last is an end word, so pack drops it. Eight
    // halfwords are sent, and all of them, the surplus end word included, have to be consumed.
    EXPECT_EQ(snap().input_consumed, uint32_t(pack(h).size() * 2));
}

TEST_F(Mdec, TruncatedInputDropsTheMacroblockAndNamesTheBlock) {
    const std::vector<Block>& all = picture_blocks();
    const std::vector<uint16_t> whole = encode(all, kQs);
    const std::vector<Block> first_mb(all.begin(), all.begin() + 6);
    // Where each block of the second macroblock starts.
    std::vector<size_t> starts;
    // The first macroblock's length is where block 6 starts; adding each block's own encoded
    // length gives the later starts.
    size_t at = encode(first_mb, kQs).size();
    for (size_t b = 6; b < 12; ++b) {
        starts.push_back(at);
        at += encode({all[b]}, kQs).size();
    }
    // Input cut at the start of block b leaves that block without input.
    for (int b = 1; b < 6; ++b) {
        // (An odd cut loses the end word of the block before: still whole.)
        const std::vector<uint16_t> h(whole.begin(), whole.begin() + long(starts[size_t(b)]));
        const std::vector<uint8_t> out = decode(3, false, false, h);
        EXPECT_EQ(out.size(), 512u) << b;
        EXPECT_EQ(snap().macroblocks, 1u) << b;
        // The result code is the one for Cr plus the number of the block that found no input: a
        // cut before the second macroblock's third block reports MDEC_RESULT_CR + 2. The first
        // macroblock is still delivered whole.
        EXPECT_EQ(snap().result, uint32_t(MDEC_RESULT_CR) + uint32_t(b)) << b;
        EXPECT_EQ(out, model_colour(first_mb, quant.data(), kQs, 3, false, false));
    }
    // A cut exactly after a macroblock is a clean end.
    decode(3, false, false, std::vector<uint16_t>(whole.begin(), whole.begin() + long(starts[0])));
    EXPECT_EQ(snap().result, uint32_t(MDEC_RESULT_OK));
    EXPECT_EQ(snap().macroblocks, 1u);
}

TEST_F(Mdec, QuantTableWithoutChromaCopiesLuma) {
    std::vector<uint8_t> luma(64), chroma(64, 9);
    for (int i = 0; i < 64; ++i) luma[size_t(i)] = uint8_t(i + 1);
    upload_quant(luma, &chroma);
    std::vector<uint8_t> b = save();
    // In the saved state the luma table takes bytes 68 to 131 and chroma 132 to 195. The first
    // upload gives them different contents, so the copy made by the luma-only upload can be told
    // from a chroma table left unchanged.
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 68, b.begin() + 132), luma);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 132, b.begin() + 196), chroma);
    upload_quant(luma, nullptr);
    b = save();
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 132, b.begin() + 196), luma);
}

TEST_F(Mdec, StatusWordThroughACommand) {
    // Idle after reset: no parameters, block 4, depth 3, not busy.
    mdec_write(kCtrl, 0x80000000u);
    // The low half is the number of missing words minus one, so with none missing it wraps to
    // 0xFFFF.
    EXPECT_EQ(mdec_read(kCtrl), 0x8604FFFFu);
    // A decode of length 0 collects nothing.
    mdec_write(kData, decode_cmd(2, true, false, 0));
    EXPECT_EQ(mdec_read(kCtrl) & 0xFFFFu, 0xFFFFu);
    EXPECT_FALSE(snap().collecting);
    // Collecting: words remaining minus one; busy bits; DMA-in request only when idle.
    mdec_write(kCtrl, 0x60000000u);
    mdec_write(kData, decode_cmd(3, false, false, 3));
    // Three words are due, so the low half reads 2. Against the idle value, bits 29 and 28 are
    // new: busy, and the input request allowed by the control write above.
    EXPECT_EQ(mdec_read(kCtrl), 0xB6040002u);
    mdec_write(kData, 0xFE00FE00u);
    EXPECT_EQ(mdec_read(kCtrl) & 0xFFFFu, 1u);
    // Output pending: DMA-out request, not idle.
    const std::vector<uint16_t> h = encode({{0, {}}, {0, {}}, {0, {}}, {0, {}}, {0, {}}, {0, {}}}, 1);
    // Reset and both DMA enables travel in one write. The enables have to survive the reset in the
    // same word, or the requests expected below would not appear.
    mdec_write(kCtrl, 0x80000000u | 0x60000000u);
    const std::vector<uint32_t> w = pack(h);
    send(decode_cmd(3, false, false, uint32_t(w.size())), w);
    EXPECT_EQ(mdec_read(kCtrl), 0x4E04FFFFu);
    EXPECT_EQ(mdec_dma_in_ready(), 0);
    EXPECT_EQ(drain().size(), 512u);
    // Draining the output brings back bit 31 for an empty output and bit 28 for the input request,
    // while bits 30 and 27 go down.
    EXPECT_EQ(mdec_read(kCtrl), 0x9604FFFFu);
    EXPECT_EQ(snap().last_status, 0x9604FFFFu);
}

TEST_F(Mdec, ControlResetKeepsTablesAndDecodeCount) {
    const std::vector<uint16_t> h = encode(picture_blocks(), kQs);
    const std::vector<uint8_t> before = decode(3, false, false, h);
    const uint32_t decodes = mdec_decode_count();
    // Half-way through the next command, reset: the collected input goes.
    const std::vector<uint32_t> w = pack(h);
    // Depth 2, signed and bit 15 all differ from the reset state, so the checks after the reset
    // can tell that they were really put back.
    mdec_write(kData, decode_cmd(2, true, true, uint32_t(w.size())));
    mdec_write(kData, w[0]);
    mdec_write(kCtrl, 0x80000000u);
    const MdecSnapshot s = snap();
    EXPECT_EQ(s.command, 0u);
    EXPECT_EQ(s.collecting, 0u);
    EXPECT_EQ(s.received, 0u);
    EXPECT_EQ(s.depth, 3u);
    EXPECT_EQ(s.output_signed, 0u);
    EXPECT_EQ(s.macroblocks, 0u);
    // The abandoned command never ran, so it does not add to the count.
    EXPECT_EQ(mdec_decode_count(), decodes);
    // Tables survive: the same stream decodes to the same picture.
    EXPECT_EQ(decode(3, false, false, h), before);
    // The full reset forgets the scale table: everything decodes to grey.
    mdec_reset();
    const std::vector<uint8_t> grey = decode(3, false, false, h);
    // Pixels of 0 become (0 + 128 + 4) >> 3 = 16 in each field, and 16 in all three fields is
    // 0x4210.
    for (size_t i = 0; i < grey.size(); i += 2) ASSERT_EQ(uint16_t(grey[i] | grey[i + 1] << 8), 0x4210u);
    // Two decodes ran since the count was taken, one on either side of the full reset, which
    // therefore does not clear the counter.
    EXPECT_EQ(mdec_decode_count(), decodes + 2);
}

TEST_F(Mdec, ReadingWithNothingPendingGivesZeroAndIsCounted) {
    EXPECT_EQ(mdec_read(kData), 0u);
    EXPECT_EQ(mdec_dma_out_word(), 0u);
    // The register path and the DMA path share these counters, and an empty read also counts as a
    // word read.
    EXPECT_EQ(snap().empty_reads, 2u);
    EXPECT_EQ(snap().words_read, 2u);
}

TEST_F(Mdec, UsedWithinFollowsTheLastColourDecode) {
    EXPECT_EQ(mdec_used_within(0), 0);  // never decoded
    EXPECT_EQ(mdec_used_within(1000), 0);
    cpu_clock_set_now(5'000'000);
    decode(1, false, false, encode({{10, {}}}, 1));  // monochrome does not count
    EXPECT_EQ(mdec_used_within(0), 0);
    decode(3, false, false, encode(picture_blocks(), kQs));
    cpu_clock_set_now(5'000'000 + 169'344);
    // The limit for argument n is n x 338,688 + 169,344 cycles, inclusive. With n = 0 an age of
    // 169,344 passes and 169,345 does not; with n = 2 the limit is 846,720, one cycle below the
    // age tested further down.
    EXPECT_EQ(mdec_used_within(0), 1);
    cpu_clock_set_now(5'000'000 + 169'345);
    EXPECT_EQ(mdec_used_within(0), 0);
    EXPECT_EQ(mdec_used_within(1), 1);
    cpu_clock_set_now(5'000'000 + 2 * 338'688 + 169'345);
    EXPECT_EQ(mdec_used_within(2), 0);
    EXPECT_EQ(mdec_used_within(3), 1);
    mdec_reset();
    EXPECT_EQ(mdec_used_within(0), 0);
}

// ---- DMA --------------------------------------------------------------------

TEST_F(Mdec, DmaDrivenDecodeEqualsRegisterDrivenDecodeAndTakesItsTime) {
    const std::vector<uint16_t> h = encode(picture_blocks(), kQs);
    const std::vector<uint32_t> w = pack(h);
    const uint32_t cmd = decode_cmd(3, false, false, uint32_t(w.size()));
    const std::vector<uint8_t> by_register = decode(3, false, false, h);

    std::vector<uint8_t> ram(0x200000, 0);
    DmaHost host{};
    host.ram = ram.data();
    host.ram_size = uint32_t(ram.size());
    // Fills in the decoder's callbacks; RAM and its size have to be supplied here by the test.
    mdec_fill_dma_host(&host);
    dma_set_host(&host);
    dma_reset();
    // 0x88 sets the enable bits of channels 0 and 1, decoder input and output.
    dma_write(0x1F8010F0u, kDmaDpcrReset | 0x88u);
    std::memcpy(ram.data() + 0x1000, &cmd, 4);
    std::memcpy(ram.data() + 0x1004, w.data(), w.size() * 4);
    // One more word than the stream, because the command word in front of it travels by DMA as
    // well.
    const uint32_t in_words = uint32_t(w.size()) + 1, out_words = uint32_t(by_register.size() / 4);
    // Output first, as games do: it waits until the decode has run.
    dma_write(0x1F801090u, 0x8000);
    dma_write(0x1F801094u, out_words);
    dma_write(0x1F801098u, kDmaChcrStart);
    dma_write(0x1F801080u, 0x1000);
    dma_write(0x1F801084u, in_words);
    dma_write(0x1F801088u, kDmaChcrStart | kDmaChcrFromRam);
    // One cycle a word in, fourteen a word out; the cycle that brings the
    // last input word already counts for the output.
    const uint32_t decodes = mdec_decode_count();
    dma_advance(in_words - 1);
    EXPECT_EQ(mdec_decode_count(), decodes);
    dma_advance(1);
    EXPECT_EQ(mdec_decode_count(), decodes + 1);
    EXPECT_EQ(dma_read(0x1F801088u) & kDmaChcrStart, 0u);
    // The last input cycle already counted as the first output cycle, so out_words x 14 - 1 cycles
    // remain. Two less than the full product is one cycle early, and the next advance finishes.
    dma_advance(out_words * 14 - 2);
    EXPECT_NE(dma_read(0x1F801098u) & kDmaChcrStart, 0u);
    dma_advance(1);
    EXPECT_EQ(dma_read(0x1F801098u) & kDmaChcrStart, 0u);
    EXPECT_EQ(std::vector<uint8_t>(ram.begin() + 0x8000, ram.begin() + 0x8000 + long(by_register.size())),
              by_register);
    EXPECT_EQ(snap().dma_in_words, in_words);
    EXPECT_FALSE(mdec_dma_out_ready());
    // host and ram are locals, and this fixture's TearDown does not detach a DMA host, so it has
    // to happen here.
    dma_set_host(nullptr);
}

TEST_F(Mdec, DmaBlockInputStopsWhileOutputIsPending) {
    // Two decode commands back to back in one block: the second waits
    // until the first one's output has been read.
    const std::vector<uint32_t> w = pack(encode({{0, {}}, {0, {}}, {0, {}}, {0, {}}, {0, {}}, {0, {}}}, 1));
    std::vector<uint32_t> stream;
    for (int i = 0; i < 2; ++i) {
        stream.push_back(decode_cmd(3, false, false, uint32_t(w.size())));
        stream.insert(stream.end(), w.begin(), w.end());
    }
    // Six blocks of two halfwords make 6 words, so each command is 7 words with its header. Of the
    // 14 offered only 7 are taken; the return value tells the caller where to continue.
    EXPECT_EQ(mdec_dma_in_block(stream.data(), uint32_t(stream.size())), w.size() + 1);
    EXPECT_EQ(mdec_dma_in_ready(), 0);
    drain();
    EXPECT_EQ(mdec_dma_in_ready(), 1);
    const uint32_t rest = uint32_t(stream.size() - w.size() - 1);
    EXPECT_EQ(mdec_dma_in_block(stream.data() + w.size() + 1, rest), rest);
    // 512 bytes are the second picture alone, since the first was drained before the rest was
    // offered.
    EXPECT_EQ(drain().size(), 512u);
}

// ---- save state -------------------------------------------------------------

TEST_F(Mdec, SaveStateMidCommandAndWithPendingOutputResumesTheSame) {
    const std::vector<uint16_t> h = encode(picture_blocks(), kQs);
    const std::vector<uint32_t> w = pack(h);
    const std::vector<uint8_t> expected = decode(3, false, false, h);

    // Saved half-way through collecting.
    mdec_write(kData, decode_cmd(3, false, false, uint32_t(w.size())));
    for (size_t i = 0; i < w.size() / 2; ++i) mdec_write(kData, w[i]);
    const std::vector<uint8_t> mid = save();
    // 340 bytes are fixed. The collected input follows as halfwords, two per word and two bytes
    // each.
    EXPECT_EQ(mid.size(), 340u + 2 * (w.size() / 2) * 2);
    // Wipes tables and collected input, so the decode can only succeed if both come back from the
    // saved bytes.
    mdec_reset();
    ASSERT_EQ(mdec_load_state(mid.data(), uint32_t(mid.size())), 1);
    for (size_t i = w.size() / 2; i < w.size(); ++i) mdec_write(kData, w[i]);
    // Saved with output half read.
    for (int i = 0; i < 10; ++i) mdec_read(kData);
    const std::vector<uint8_t> pending = save();
    // The whole output is saved, including the 40 bytes already read; the stored read position
    // makes the drain resume after them.
    EXPECT_EQ(pending.size(), 340u + expected.size());
    mdec_reset();
    ASSERT_EQ(mdec_load_state(pending.data(), uint32_t(pending.size())), 1);
    EXPECT_EQ(drain(), std::vector<uint8_t>(expected.begin() + 40, expected.end()));
}

TEST_F(Mdec, LoadStateRefusesBadCountsAndChangesNothing) {
    decode(3, false, false, encode(picture_blocks(), kQs));
    for (int i = 0; i < 3; ++i) mdec_read(kData);
    const std::vector<uint8_t> good = save();
    auto put32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    struct Case {
        const char* what;
        size_t at;      // field offset, or SIZE_MAX for none
        uint32_t value;
        size_t cut;     // bytes dropped from the end
        size_t grow;    // bytes added after the fixed part
    } cases[] = {
        {"version", 0, 2, 0, 0},
        {"under the fixed part", SIZE_MAX, 0, good.size() - 339, 0},
        {"output missing its last byte", SIZE_MAX, 0, 1, 0},
        {"read position past the output", 48, 1030, 0, 0},
        {"output over the limit", 328, 0x800001, 0, 0},
        {"input over the limit", 324, 0x400001, 0, 0},
        {"input more than the command needs", 324, 2, 0, 4},
        {"command longer than any", 8, 0x20000, 0, 0},
    };
    // The decoder is put into a state unlike the saved one, so a load that fails after copying
    // some fields would show up in the comparison.
    mdec_reset();
    const std::vector<uint8_t> before = save();
    for (const Case& c : cases) {
        std::vector<uint8_t> b = good;
        if (c.at != SIZE_MAX) put32(b, c.at, c.value);
        // Cutting good.size() - 339 bytes leaves 339, one less than the fixed part.
        b.resize(b.size() - c.cut);
        // Input is stored directly after the fixed part. Two claimed halfwords get their four
        // bytes here, so the total length agrees and the refusal has to come from comparing the
        // input with what the command needs.
        if (c.grow) b.insert(b.begin() + 340, c.grow, uint8_t(0));
        EXPECT_EQ(mdec_load_state(b.data(), uint32_t(b.size())), 0) << c.what;
        EXPECT_EQ(save(), before) << c.what;
    }
    EXPECT_EQ(mdec_load_state(nullptr, 400), 0);
    // After all the refusals the unmodified bytes still load, and saving again gives them back
    // byte for byte.
    ASSERT_EQ(mdec_load_state(good.data(), uint32_t(good.size())), 1);
    EXPECT_EQ(save(), good);
}

TEST_F(Mdec, LoadedStateKeepsTheTimeSinceTheLastDecode) {
    // Before any decode the block says "long ago": no movie after loading.
    cpu_clock_set_now(10'000'000);
    std::vector<uint8_t> b = save();
    ASSERT_EQ(mdec_load_state(b.data(), uint32_t(b.size())), 1);
    EXPECT_EQ(mdec_used_within(0), 0);
    // A decode 100,000 cycles before the save is as recent after the load.
    decode(3, false, false, encode(picture_blocks(), kQs));
    cpu_clock_set_now(10'100'000);
    b = save();
    // The clock jumps far ahead between save and load. What has to be kept is the age of 100,000
    // cycles, not the absolute time of the decode.
    cpu_clock_set_now(50'000'000);
    ASSERT_EQ(mdec_load_state(b.data(), uint32_t(b.size())), 1);
    // 169,344 - 100,000 = 69,344 cycles are left after the load; one cycle more and the decode is
    // too old.
    cpu_clock_set_now(50'000'000 + 69'344);
    EXPECT_EQ(mdec_used_within(0), 1);
    cpu_clock_set_now(50'000'000 + 69'345);
    EXPECT_EQ(mdec_used_within(0), 0);
}
