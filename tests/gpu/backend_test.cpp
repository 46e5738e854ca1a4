// Software backend operations: scale and copy, transfers with wrap, VRAM
// copies and the mask, side buffers, dirty rows, and pinned small scenes.
#include "host/services/hash.h"
#include "sw_fixture.h"

#include <cstdlib>
#include <vector>

namespace {

TEST_F(SwTest, InternalScaleIsClampedAndReadBack) {
    sw.set_internal_scale(9);
    EXPECT_EQ(sw.get_internal_scale(), 4);
    sw.set_internal_scale(0);
    EXPECT_EQ(sw.get_internal_scale(), 1);
    // No copy at scale 1: the scaled read is the native read.
    px(3, 4) = rgb15(31, 1, 16);
    uint32_t out[4];
    EXPECT_EQ(sw.read_rect_rgb_scaled(out, 8, 3, 4, 2, 2), 4);
    EXPECT_EQ(out[0], 0xFFFF0884u);
}

TEST_F(SwTest, AttachResetsDrawStateButKeepsScale) {
    sw.set_internal_scale(2);
    sw.set_texture_filter(1);
    sw.set_draw_area(5, 5, 6, 6);
    sw.set_blend(1, 2);
    sw.set_mask_bits(1, 1);
    sw.set_modulation(0, 0, 0, 0);
    sw.set_texture_window(0xFFFFF);
    sw.attach_vram(vram);
    EXPECT_EQ(sw.get_texture_filter(), 0);
    EXPECT_EQ(sw.get_internal_scale(), 2);
    int x1, y1, x2, y2;
    sw.get_draw_area(&x1, &y1, &x2, &y2);
    EXPECT_EQ(x1, 0);
    EXPECT_EQ(y1, 0);
    EXPECT_EQ(x2, 1023);
    EXPECT_EQ(y2, 511);
    // Blend, mask and modulation are neutral again: a plain texel lands as is.
    px(640, 0) = rgb15(8, 8, 8);
    px(50, 50) = 0x8000;
    sw.draw_textured_rect(50, 50, 1, 1, 0, 0, 0, 0, 10 | 256);
    EXPECT_EQ(px(50, 50), rgb15(8, 8, 8));
}

TEST_F(SwTest, DrawAreaIsClampedToVram) {
    sw.set_draw_area(-5, -1, 5000, 900);
    int x1, y1, x2, y2;
    sw.get_draw_area(&x1, &y1, &x2, &y2);
    EXPECT_EQ(x1, 0);
    EXPECT_EQ(y1, 0);
    EXPECT_EQ(x2, 1023);
    EXPECT_EQ(y2, 511);
}

TEST_F(SwTest, FillWrapsAtBothEdgesAndIgnoresMask) {
    px(1020, 511) = 0x8000;
    sw.set_mask_bits(0, 1);
    sw.set_blend(1, 1);
    sw.fill_rect(1016, 510, 16, 4, rgb15(1, 2, 3));
    int count = 0;
    for (int y = 0; y < VRAM_HEIGHT; ++y)
        for (int x = 0; x < VRAM_WIDTH; ++x) count += px(x, y) == rgb15(1, 2, 3);
    EXPECT_EQ(count, 64);
    EXPECT_EQ(px(1020, 511), rgb15(1, 2, 3));
    EXPECT_EQ(px(7, 1), rgb15(1, 2, 3));
    EXPECT_EQ(px(8, 1), 0);
    EXPECT_EQ(px(0, 2), 0);
}

TEST_F(SwTest, CopyWithinARowMovesAndAcrossRowsRepeats) {
    for (int x = 0; x < VRAM_WIDTH; ++x) px(x, 0) = uint16_t(x + 1);
    sw.copy_rect(0, 0, 1, 0, 1024, 1);
    for (int x = 0; x < VRAM_WIDTH; ++x) ASSERT_EQ(px(x, 0), uint16_t(((x + 1023) & 1023) + 1)) << x;

    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 4; ++x) px(x, 100 + y) = uint16_t(y * 10 + x + 1);
    sw.copy_rect(0, 100, 0, 101, 4, 10);
    for (int y = 100; y <= 110; ++y)
        for (int x = 0; x < 4; ++x) ASSERT_EQ(px(x, y), uint16_t(x + 1)) << x << "," << y;
}

TEST_F(SwTest, CopyHonoursMaskSwitchesUploadDoesNot) {
    px(10, 0) = rgb15(5, 5, 5);
    px(11, 0) = rgb15(6, 6, 6);
    px(20, 0) = 0x8000 | 1;  // masked destination
    px(21, 0) = 2;
    sw.set_mask_bits(1, 1);
    sw.copy_rect(10, 0, 20, 0, 2, 1);
    EXPECT_EQ(px(20, 0), 0x8000 | 1);
    EXPECT_EQ(px(21, 0), 0x8000 | rgb15(6, 6, 6));

    const uint16_t src[2] = {rgb15(7, 7, 7), rgb15(8, 8, 8)};
    sw.upload_rect(20, 0, 2, 1, src);
    EXPECT_EQ(px(20, 0), rgb15(7, 7, 7));
    EXPECT_EQ(px(21, 0), rgb15(8, 8, 8));
}

TEST_F(SwTest, UploadAndDownloadWrapAndRoundTrip) {
    const uint16_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    sw.upload_rect(1022, 511, 4, 2, src);
    EXPECT_EQ(px(1022, 511), 1);
    EXPECT_EQ(px(1023, 511), 2);
    EXPECT_EQ(px(0, 511), 3);
    EXPECT_EQ(px(1, 511), 4);
    EXPECT_EQ(px(1022, 0), 5);
    EXPECT_EQ(px(1, 0), 8);
    uint16_t back[8] = {};
    sw.download_rect(1022, 511, 4, 2, back);
    EXPECT_EQ(std::vector<uint16_t>(back, back + 8), std::vector<uint16_t>(src, src + 8));

    // Null and empty arguments are ignored.
    sw.upload_rect(0, 0, 4, 2, nullptr);
    sw.upload_rect(0, 0, 0, 2, src);
    sw.download_rect(0, 0, -1, 2, back);
    sw.download_rect(0, 0, 4, 2, nullptr);

    std::vector<uint16_t> full(VRAM_PIXELS), again(VRAM_PIXELS);
    for (size_t i = 0; i < full.size(); ++i) full[i] = uint16_t(i * 2654435761u >> 16);
    sw.upload_rect(0, 0, 1024, 512, full.data());
    sw.download_rect(0, 0, 1024, 512, again.data());
    EXPECT_EQ(full, again);
    // A rectangle inside VRAM comes back row by row.
    std::vector<uint16_t> part(30 * 7);
    sw.download_rect(100, 200, 30, 7, part.data());
    EXPECT_EQ(part[0], full[200 * 1024 + 100]);
    EXPECT_EQ(part[30 * 6 + 29], full[206 * 1024 + 129]);
}

TEST_F(SwTest, PointAccessWrapsAndReachesTheCopy) {
    reset(3);
    sw.write_pixel(1024 + 5, -1, 0x8001);
    EXPECT_EQ(px(5, 511), 0x8001);
    EXPECT_EQ(sw.read_pixel(5 - 1024, 511 + 512), 0x8001);
    uint32_t out[9];
    EXPECT_EQ(sw.read_rect_rgb_scaled(out, 12, 5, 511, 1, 1), 9);
    for (uint32_t p : out) EXPECT_EQ(p, 0xFF080000u);
}

TEST_F(SwTest, FullUploadRebuildsTheScaledCopy) {
    reset(2);
    std::vector<uint16_t> full(VRAM_PIXELS, 0);
    full[7 * 1024 + 9] = rgb15(31, 0, 0);
    sw.upload_rect(0, 0, 1024, 512, full.data());
    uint32_t out[4 * 4];
    EXPECT_EQ(sw.read_rect_rgb_scaled(out, 16, 8, 6, 2, 2), 16);
    // Native (9, 7) is the 2 x 2 block at (18..19, 14..15): rows 2, 3 and columns 2, 3 here.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(out[r * 4 + c], (r >= 2 && c >= 2) ? 0xFFFF0000u : 0xFF000000u) << r << "," << c;
}

TEST_F(SwTest, ScaledCopyTakesSubpixelVertices) {
    reset(2);
    // Native vertices at x 10; precise x 10.5 lands at 21 in the copy.
    const int half = 0x8000, ten = 10 << 16;
    auto row_start = [&](int row) {
        std::vector<uint32_t> out(64 * 2);
        sw.read_rect_rgb_scaled(out.data(), 64 * 4, 0, row / 2, 32, 1);
        const uint32_t* r = out.data() + (row & 1) * 64;
        for (int i = 0; i < 64; ++i)
            if (r[i] != 0xFF000000u) return i;
        return -1;
    };
    sw.draw_flat_triangle(10, 0, 30, 0, 10, 20, 0x7FFF);
    EXPECT_EQ(row_start(0), 20);
    reset(2);
    sw.set_subpixel_vertices(1, ten + half, 0, 30 << 16, 0, ten + half, 20 << 16);
    sw.draw_flat_triangle(10, 0, 30, 0, 10, 20, 0x7FFF);
    EXPECT_EQ(row_start(0), 21);
    EXPECT_EQ(px(10, 0), 0x7FFF);  // native uses the integer vertices
    // One-shot: the next triangle uses integer vertices again.
    reset(2);
    sw.set_subpixel_vertices(1, ten + half, 0, 30 << 16, 0, ten + half, 20 << 16);
    sw.draw_flat_triangle(100, 100, 101, 100, 100, 101, 1);
    sw.draw_flat_triangle(10, 0, 30, 0, 10, 20, 0x7FFF);
    EXPECT_EQ(row_start(0), 20);
}

TEST_F(SwTest, DirtyRowsAreNotTracked) {
    EXPECT_EQ(sw_dirty_tracking(), 0);
    sw.fill_rect(0, 0, 16, 1, 1);
    sw_dirty_clear();
    EXPECT_EQ(sw_dirty_count(), 512);
    // The verify switch is read once and kept.
    setenv("PSX_NET_VRAM_DIRTY_VERIFY", "1", 1);
    EXPECT_EQ(sw_dirty_verify(), 1);
    setenv("PSX_NET_VRAM_DIRTY_VERIFY", "0", 1);
    EXPECT_EQ(sw_dirty_verify(), 1);
    unsetenv("PSX_NET_VRAM_DIRTY_VERIFY");
}

TEST_F(SwTest, ReadsRefuseOutputsThatCannotHoldTheRows) {
    uint32_t out[8] = {};
    EXPECT_EQ(sw.read_rect_rgb(nullptr, 16, 0, 0, 2, 2), 0);
    EXPECT_EQ(sw.read_rect_rgb(out, 6, 0, 0, 1, 2), 0);   // rows not 4-byte aligned
    EXPECT_EQ(sw.read_rect_rgb(out, 4, 0, 0, 2, 2), 0);   // rows overlap
    EXPECT_EQ(sw.read_rect_rgb(out, 16, 0, 0, 2, 2), 4);  // rows with padding are fine
    EXPECT_EQ(sw.read_rect_rgb(out, 0x40000, 0, 0, 0x10000, 0x10000), 0);  // count beyond int
}

// ---- side buffers -----------------------------------------------------------

class SwWideTest : public SwTest {
protected:
    // Row `row` of the side buffer for key as 15-bit colours (0 when unreadable).
    std::vector<uint16_t> wide_row(int key, int row) {
        const int s = sw.get_internal_scale();
        std::vector<uint32_t> out(size_t(4096) * s * s);
        const int n = sw.read_wide_rows_rgb(out.data(), 4096 * 4, key, row / s, 1);
        std::vector<uint16_t> r;
        if (n <= 0) return r;
        const int w = n / s;
        for (int i = 0; i < w; ++i) {
            const uint32_t p = out[size_t(row % s) * 4096 + i];
            r.push_back(uint16_t(((p >> 19) & 31) | ((p >> 11) & 31) << 5 | ((p >> 3) & 31) << 10));
        }
        return r;
    }
};

TEST_F(SwWideTest, PrimitivesAreShiftedIntoTheSelectedSideBuffer) {
    sw.set_wide_geometry(20, 2);
    sw.select_wide_target(100);
    sw.draw_flat_rect(99, 0, 3, 1, 5);          // columns 99..101 -> 1..3
    sw.draw_flat_line(98, 1, 99, 1, 6);         // -> 0..1
    sw.draw_flat_rect(100, 2, 16, 1, 7);        // covers the whole 4:3 span: full width
    sw.draw_flat_triangle(110, 3, 112, 3, 110, 4, 8);  // -> 12..13
    std::vector<uint16_t> expect0(20, 0), expect1(20, 0), expect2(20, 7), expect3(20, 0);
    for (int c = 1; c <= 3; ++c) expect0[c] = 5;
    expect1[0] = expect1[1] = 6;
    expect3[12] = expect3[13] = 8;
    EXPECT_EQ(wide_row(100, 0), expect0);
    EXPECT_EQ(wide_row(100, 1), expect1);
    EXPECT_EQ(wide_row(100, 2), expect2);
    EXPECT_EQ(wide_row(100, 3), expect3);
    // Native VRAM got the same primitives unshifted.
    EXPECT_EQ(px(99, 0), 5);
    EXPECT_EQ(px(110, 3), 8);
    // After clearing the target nothing more reaches the buffer.
    sw.clear_wide_target();
    sw.draw_flat_rect(99, 5, 3, 1, 9);
    EXPECT_EQ(wide_row(100, 5), std::vector<uint16_t>(20, 0));
}

TEST_F(SwWideTest, SideBufferAtScaleTwo) {
    reset(2);
    sw.set_wide_geometry(20, 2);
    sw.select_wide_target(100);
    sw.draw_flat_rect(99, 3, 1, 1, 5);  // column 1 -> 2..3, rows 6..7
    std::vector<uint16_t> expect(40, 0);
    expect[2] = expect[3] = 5;
    EXPECT_EQ(wide_row(100, 6), expect);
    EXPECT_EQ(wide_row(100, 7), expect);
    EXPECT_EQ(wide_row(100, 8), std::vector<uint16_t>(40, 0));
}

TEST_F(SwWideTest, FourSlotsAtMostAndNoAllocationOnRead) {
    sw.set_wide_geometry(20, 2);
    uint32_t out[20];
    EXPECT_EQ(sw.read_wide_rows_rgb(out, sizeof(out), 7, 0, 1), 0);  // no buffer: 0, none made
    for (int key : {0, 100, 200, 300}) {
        sw.select_wide_target(key);
        sw.draw_flat_rect(key, 0, 1, 1, 1);
        EXPECT_EQ(sw.read_wide_rows_rgb(out, sizeof(out), key, 0, 1), 20) << key;
    }
    EXPECT_EQ(sw.read_wide_rows_rgb(out, sizeof(out), 7, 0, 1), 0);
    // A fifth key finds no slot: no side target, and drawing goes on natively.
    sw.select_wide_target(400);
    sw.draw_flat_rect(400, 0, 1, 1, 1);
    EXPECT_EQ(px(400, 0), 1);
    EXPECT_EQ(sw.read_wide_rows_rgb(out, sizeof(out), 400, 0, 1), 0);
    // A scale change drops every buffer.
    sw.set_internal_scale(1);
    EXPECT_EQ(sw.read_wide_rows_rgb(out, sizeof(out), 0, 0, 1), 0);
}

TEST_F(SwWideTest, RowAndMarginFills) {
    sw.set_wide_geometry(20, 3);
    sw.fill_wide_rows(0, 10, 2, 4);
    EXPECT_EQ(wide_row(0, 10), std::vector<uint16_t>(20, 4));
    EXPECT_EQ(wide_row(0, 11), std::vector<uint16_t>(20, 4));
    EXPECT_EQ(wide_row(0, 12), std::vector<uint16_t>(20, 0));
    sw.fill_wide_margins(0, 10, 1, 9, 2);  // right side only
    std::vector<uint16_t> expect(20, 4);
    expect[17] = expect[18] = expect[19] = 9;
    EXPECT_EQ(wide_row(0, 10), expect);
    // Rows outside VRAM are cut.
    sw.fill_wide_rows(0, 510, 10, 2);
    EXPECT_EQ(wide_row(0, 511), std::vector<uint16_t>(20, 2));

    // Margins that leave no middle change nothing.
    sw.set_wide_geometry(10, 5);
    sw.fill_wide_rows(0, 0, 1, 4);
    sw.fill_wide_margins(0, 0, 1, 9, 3);
    EXPECT_EQ(wide_row(0, 0), std::vector<uint16_t>(10, 4));
}

TEST_F(SwWideTest, WholeBufferReadNeedsEnoughRoom) {
    sw.set_wide_geometry(8, 1);
    sw.fill_wide_rows(0, 0, 512, 0x7FFF);
    std::vector<uint32_t> out(8 * 512);
    int w = 0, h = 0;
    EXPECT_EQ(sw.read_wide_buffer_rgb(out.data(), 8 * 512 - 1, &w, &h, 0), 0);
    EXPECT_EQ(sw.read_wide_buffer_rgb(out.data(), 8 * 512, &w, &h, 0), 8 * 512);
    EXPECT_EQ(w, 8);
    EXPECT_EQ(h, 512);
    EXPECT_EQ(out.back(), 0xFFFFFFFFu);
    EXPECT_EQ(sw.read_wide_buffer_rgb(out.data(), 8 * 512, &w, &h, 1), 0);
    // No geometry: no buffers at all.
    sw.set_wide_geometry(0, 0);
    EXPECT_EQ(sw.read_wide_buffer_rgb(out.data(), 8 * 512, &w, &h, 0), 0);
}

}  // namespace

namespace {

// Scaled-copy pixels of native rectangle (x, y, w, h) as 15-bit values.
std::vector<uint16_t> copy_rect_pixels(const RendererBackend& sw, int x, int y, int w, int h) {
    const int s = sw.get_internal_scale();
    std::vector<uint32_t> out(size_t(w * s) * (h * s));
    sw.read_rect_rgb_scaled(out.data(), w * s * 4, x, y, w, h);
    std::vector<uint16_t> r;
    for (uint32_t p : out) r.push_back(uint16_t(((p >> 19) & 31) | ((p >> 11) & 31) << 5 | ((p >> 3) & 31) << 10));
    return r;
}

TEST_F(SwTest, ScaledCopyFollowsTransfersFillsAndLines) {
    reset(2);
    // A diagonal edge leaves half-covered blocks in the copy; copying VRAM
    // moves those blocks with their detail.
    sw.draw_flat_triangle(0, 0, 8, 0, 0, 8, 0x7C00);
    const auto source = copy_rect_pixels(sw, 0, 0, 8, 8);
    sw.copy_rect(0, 0, 1020, 510, 8, 8);  // wraps both ways
    EXPECT_EQ(copy_rect_pixels(sw, 1020, 510, 8, 8), source);
    EXPECT_EQ(px(1023, 510), 0x7C00);
    EXPECT_EQ(px(0, 510), 0x7C00);

    // A raw fill across the corner reaches the copy's blocks there too.
    sw.fill_rect(1008, 511, 32, 2, 0x03E0);
    EXPECT_EQ(copy_rect_pixels(sw, 1023, 511, 2, 2), std::vector<uint16_t>(16, 0x03E0));

    // A partial upload writes whole blocks.
    const uint16_t src[2] = {0x001F, 0x0001};
    sw.upload_rect(300, 300, 2, 1, src);
    const std::vector<uint16_t> up = {0x001F, 0x001F, 0x0001, 0x0001, 0x001F, 0x001F, 0x0001, 0x0001};
    EXPECT_EQ(copy_rect_pixels(sw, 300, 300, 2, 1), up);

    // Each line pixel becomes a block.
    sw.draw_flat_line(400, 400, 401, 401, 0x7FFF);
    const std::vector<uint16_t> diag = {0x7FFF, 0x7FFF, 0, 0, 0x7FFF, 0x7FFF, 0, 0,
                                        0, 0, 0x7FFF, 0x7FFF, 0, 0, 0x7FFF, 0x7FFF};
    EXPECT_EQ(copy_rect_pixels(sw, 400, 400, 2, 2), diag);
}

}  // namespace
