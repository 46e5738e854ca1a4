/*
 * Checks what can be read back from the GPU: display pixels in 15 and 24 bits, the screen filter
 * applied to them, and the diagnostic records and counters. Pixel tests write VRAM directly
 * through px() or gpu_vram() and then read through a DisplayArea. Record tests install GpuLinks
 * functions that supply a frame number, registers and memory from fixed values, send commands and
 * query the logs. Logs and counters are shared by the whole process, so these tests measure
 * against a snapshot or allow for entries already present.
 */
#include "gpu_fixture.h"

#include "gpu/gpu_state.h"
#include "gpu/screen_filter.h"

#include <cstdlib>
#include <map>

namespace {

using GpuReadback = GpuTest;

TEST_F(GpuReadback, Row24UnpacksBytesAndPadsPastTheRowEnd) {
    // Row 3 bytes 2000..2047 hold 0, 1, 2, ...
    uint8_t* row = reinterpret_cast<uint8_t*>(gpu_vram() + 3 * VRAM_WIDTH);
    for (int i = 2000; i < 2048; ++i) row[i] = uint8_t(i - 2000);
    // Display x 1000 is counted in 16-bit pixels, so the row starts at byte 2000. The 48 bytes
    // left make 16 pixels of three bytes, and pixels 16 to 19 have no data.
    DisplayArea a{1000, 1, 320, 240, 1, 0};
    uint32_t out[20];
    // Row 2 of an area that starts at y 1 is VRAM row 3.
    gpu_read_display_row24(&a, 2, out, 20);
    // The first byte in memory is red: bytes 0, 1, 2 become 0x000102 below an opaque alpha.
    EXPECT_EQ(out[0], 0xFF000102u);
    EXPECT_EQ(out[15], 0xFF2D2E2Fu);
    for (int i = 16; i < 20; ++i) EXPECT_EQ(out[i], 0xFF000000u) << i;
    // Display pixels read the same bytes; past the row they are black.
    uint8_t r, g, b;
    gpu_display_pixel_rgb(&a, 1, 2, &r, &g, &b);
    EXPECT_EQ((r << 16 | g << 8 | b), 0x030405);
    EXPECT_EQ(gpu_read_display_pixel(&a, 16, 2), 0xFF000000u);
    // Rows wrap at 512.
    DisplayArea wrapped{1000, 510, 320, 240, 1, 0};
    // 510 + 5 = 515, which wraps to row 3, the row filled above.
    gpu_read_display_row24(&wrapped, 5, out, 1);
    EXPECT_EQ(out[0], 0xFF000102u);
}

TEST_F(GpuReadback, VisibleWidth24FollowsTheUploadEdge) {
    EXPECT_EQ(gpu_visible_width24(0, 320), 320u);  // 15-bit mode: unchanged
    // Switches the display to 24-bit colour.
    gpu_write_gp1(0x08000010u);
    EXPECT_EQ(gpu_visible_width24(0, 320), 0u);  // nothing uploaded
    EXPECT_EQ(gpu_visible_width24(0, 0), 0u);
    // An upload 480 halfwords wide is 960 bytes, or 320 pixels of three bytes. One row takes 240
    // words, as each word carries two halfwords.
    gp0({0xA0000000u, 0u, 1u << 16 | 480u});
    for (int i = 0; i < 240; ++i) gpu_write_gp0(0);
    EXPECT_EQ(gpu_visible_width24(0, 320), 320u);
    // Sets the edge directly: 240 halfwords are 480 bytes, so 160 pixels are visible.
    g_gpu.edge24 = 240;
    EXPECT_EQ(gpu_visible_width24(0, 320), 160u);
    // A display that starts to the right of the edge shows nothing; the difference must not go
    // negative and wrap.
    EXPECT_EQ(gpu_visible_width24(300, 320), 0u);
    gpu_clear_upload_edge24();
    EXPECT_EQ(gpu_visible_width24(0, 320), 0u);
}

TEST_F(GpuReadback, PeekOutsideVramDoesNotReachTheBackend) {
    // Makes backend reads appear in rec::calls, which is what lets the test see that none took
    // place.
    rec::log_reads = true;
    px(5, 6) = 0x1234;
    EXPECT_EQ(gpu_peek_vram(1024, 0), 0);
    EXPECT_EQ(gpu_peek_vram(0, 512), 0);
    EXPECT_EQ(gpu_peek_vram(0xFFFFFFFF, 0), 0);
    EXPECT_TRUE(rec::calls.empty());
    EXPECT_EQ(gpu_peek_vram(5, 6), 0x1234);
    EXPECT_EQ(rec::calls.size(), 1u);
}

TEST_F(GpuReadback, FifteenBitPixelsGoThroughTheScreenFilter) {
    px(10, 20) = 0x7FFF;
    // Black with bit 15 set: the filter must give it the same level as plain black.
    px(11, 20) = 0x8000;
    DisplayArea a{10, 20, 320, 240, 0, 0};
    gpu_set_screen_filter(7);  // out of range: raw
    EXPECT_EQ(gpu_screen_filter(), 0u);
    // Without a filter each 5-bit channel is shifted left by 3, so 31 becomes 248 (F8).
    EXPECT_EQ(gpu_read_display_pixel(&a, 0, 0), 0xFFF8F8F8u);
    struct Case {
        uint32_t kind;
        // Expected output levels for channel values 0 and 31. The filters raise black and lower
        // white, so neither end comes out as 0 or 255.
        uint8_t black, white;
    } cases[] = {{1, 13, 246}, {2, 29, 244}, {3, 7, 249}};
    for (const Case& c : cases) {
        gpu_set_screen_filter(c.kind);
        const uint32_t w = c.white, k = c.black;
        EXPECT_EQ(gpu_read_display_pixel(&a, 0, 0), 0xFF000000u | w << 16 | w << 8 | w) << c.kind;
        EXPECT_EQ(gpu_read_display_pixel(&a, 1, 0), 0xFF000000u | k << 16 | k << 8 | k) << c.kind;
    }
    gpu_set_screen_filter(0);
}

TEST_F(GpuReadback, ScreenFilterRebuildsOnlyOnChangeAndHonoursPsxScreen) {
    DisplayArea a{0, 0, 320, 240, 0, 0};
    px(0, 0) = 0x7FFF;
    gpu_set_screen_filter(1);
    // Reads once so that any rebuild caused by the new filter is already in the count taken next.
    gpu_read_display_pixel(&a, 0, 0);
    const uint64_t rebuilds = screen_rebuild_count();
    gpu_set_screen_filter(1);
    gpu_read_display_pixel(&a, 0, 0);
    EXPECT_EQ(screen_rebuild_count(), rebuilds);

    ::setenv("PSX_SCREEN", "trinitron", 1);
    // Setting the same kind again would rebuild nothing and so miss the new variable; going to 2
    // and back forces it.
    gpu_set_screen_filter(2);
    gpu_set_screen_filter(1);  // changed and back: stale again
    // F9 is 249, the white level of filter 3 in the test above, although filter 1 is selected: the
    // variable overrides the choice.
    EXPECT_EQ(gpu_read_display_pixel(&a, 0, 0), 0xFFF9F9F9u);
    ::setenv("PSX_SCREEN", "vivid", 1);
    gpu_set_screen_filter(0);
    gpu_set_screen_filter(1);
    // F6 is 246, the white level filter 1 has without the variable.
    EXPECT_EQ(gpu_read_display_pixel(&a, 0, 0), 0xFFF6F6F6u);
    ::unsetenv("PSX_SCREEN");
    gpu_set_screen_filter(0);

    uint32_t kind = 99;
    EXPECT_TRUE(screen_filter_parse("composite", &kind));
    EXPECT_EQ(kind, 2u);
    // An unknown name and a null pointer are both refused.
    EXPECT_FALSE(screen_filter_parse("CRT", &kind));
    EXPECT_FALSE(screen_filter_parse(nullptr, &kind));
}

TEST(ScreenFilterMath, MatrixHelpersInvertAndMapWhiteToWhite) {
    // Chromaticity pairs x, y for red, green and blue.
    const Primaries p{0.63, 0.34, 0.31, 0.595, 0.155, 0.07};
    const Mat3 m = rgb_to_xyz_matrix(p, 0.3127, 0.329);
    const Mat3 id = mat3_multiply(m, mat3_inverse(m));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(id.m[i][j], i == j ? 1.0 : 0.0, 1e-12);
    // Both spaces share the white point, so (1,1,1) stays (1,1,1).
    const Mat3 c = colour_space_matrix(p, Primaries{0.64, 0.33, 0.30, 0.60, 0.15, 0.06});
    // A row sum is the channel that results from input (1,1,1).
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(c.m[i][0] + c.m[i][1] + c.m[i][2], 1.0, 1e-12);
    // Tables exist for kinds 1 to 3; 0 is the raw display and 4 is past the end.
    EXPECT_EQ(screen_table_build(0), nullptr);
    EXPECT_EQ(screen_table_build(4), nullptr);
}

// ---- diagnostic records ---------------------------------------------------

std::map<uint32_t, uint32_t> g_ram;
uint32_t g_frame = 0;
// Reads never fail: an address missing from g_ram gives 0, which cannot pass for a call
// instruction.
int read_ram(uint32_t address, uint32_t* value) {
    auto it = g_ram.find(address);
    *value = it == g_ram.end() ? 0 : it->second;
    return 1;
}
// MIPS register numbers: 29 is the stack pointer, 31 the return address, 17 is s1.
uint32_t reg_value(int index) {
    switch (index) {
    case 29: return 0x801FFF00u;
    case 31: return 0x80012344u;
    case 17: return 0x11u;
    default: return 0;
    }
}

// A stack word counts as a caller only if a JAL sits 8 bytes before it, since the return address
// skips the JAL and its delay slot. 0x80030008 points back to the JAL at 0x80030000; 0x80020000
// points back to a word that reads 0.
TEST_F(GpuReadback, HistoryRecordsCarryWordsSourceAndCallers) {
    GpuLinks links{};
    links.frame_number = [] { return g_frame; };
    links.guest_reg = reg_value;
    links.guest_read32 = read_ram;
    gpu_set_links(&links);
    g_ram.clear();
    // Stack: a plain code address, then one whose call site is a JAL.
    g_ram[0x801FFF00u] = 0x80020000u;
    g_ram[0x801FFF04u] = 0x80030008u;
    g_ram[0x80030000u] = 0x0C000000u;  // jal
    // The ring may hold commands of earlier tests, so the frame number is built from the running
    // total to let the query by frame find just the two sent here.
    g_frame = 777 + uint32_t(gpu_cmd_ring_total());
    gpu_reset_dma_packet_index();
    gpu_note_dma_packet(0x100, 0);
    gpu_note_dma_packet(0x200, 3);
    // A packet noted with 0 after the last filled one must not move the index, which is still 1
    // when the copy is recorded.
    gpu_note_dma_packet(0x300, 0);
    gpu_set_gp0_source(0x80040000u);
    gp0({0x80000000u, 1u, 2u, 3u});
    gp0({0x01000000u});
    const uint64_t total = gpu_cmd_ring_total();
    EXPECT_GE(total, 2u);
    // Room for more than the two expected, so a surplus record would show in the returned count.
    GpuCmdRecord recs[4];
    ASSERT_EQ(gpu_cmd_ring_query(g_frame, recs, 4), 2u);
    EXPECT_EQ(recs[0].command, 0x80);
    EXPECT_EQ(recs[0].word_count, 4);
    EXPECT_EQ(recs[0].words[3], 3u);
    // Entries past the command's own words read as 0.
    EXPECT_EQ(recs[0].words[4], 0u);
    EXPECT_EQ(recs[0].source, 0x80040000u);
    EXPECT_EQ(recs[0].packet_index, 1);
    EXPECT_EQ(recs[0].ra, 0x80012344u);
    EXPECT_EQ(recs[0].sp, 0x801FFF00u);
    EXPECT_EQ(recs[0].callers[0], 0x80030008u);
    EXPECT_EQ(recs[0].callers[1], 0u);
    EXPECT_EQ(recs[1].sequence, recs[0].sequence + 1);
    EXPECT_EQ(recs[1].sp, 0u);  // only copies scan the stack
    uint32_t first, last;
    gpu_cmd_ring_span(&first, &last);
    EXPECT_EQ(last, g_frame);
    EXPECT_EQ(gpu_cmd_ring_capacity(), 1u << 20);
    EXPECT_EQ(gpu_cmd_ring_words(), 12u);
}

TEST_F(GpuReadback, UploadAndDownloadLogsAreBounded) {
    GpuLinks links{};
    links.guest_reg = reg_value;
    links.guest_read32 = read_ram;
    gpu_set_links(&links);
    // The log takes at most 128 uploads per process and earlier tests add to it, so the entry is
    // checked only if there was still room.
    const uint32_t before = gpu_upload_log_count();
    // Six pixels by one row at (6,5), which takes three data words.
    gp0({0xA0000000u, 5u << 16 | 6u, 1u << 16 | 6u, 0x11u, 0x22u, 0x33u});
    if (before < 128) {
        ASSERT_EQ(gpu_upload_log_count(), before + 1);
        uint16_t x, y, w, h;
        uint32_t w0, w1, received, sp, s1;
        ASSERT_EQ(gpu_upload_log_rect(before, &x, &y, &w, &h, &w0, &w1, &received), 1);
        EXPECT_EQ((std::vector<int>{x, y, w, h}), (std::vector<int>{6, 5, 6, 1}));
        EXPECT_EQ(w1, 0x22u);
        EXPECT_EQ(received, 3u);
        // Outputs the caller does not want may be null.
        ASSERT_EQ(gpu_upload_log_source(before, nullptr, &sp, nullptr, &s1, nullptr), 1);
        EXPECT_EQ(sp, 0x801FFF00u);
        EXPECT_EQ(s1, 0x11u);
    }
    EXPECT_EQ(gpu_upload_log_rect(128, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(gpu_upload_log_ids(0xFFFFFFFFu, nullptr, nullptr, nullptr, nullptr), 0);

    // Two pixels are one word, so a single read completes the transfer.
    auto download = [] {
        gp0({0xC0000000u, 0u, 1u << 16 | 2u});
        gpu_read_data();
    };
    while (gpu_download_log_count() < 32) download();
    uint32_t reads_before;
    // Entry 31 is the last one; its read count is where a stray read of the next download would
    // show.
    ASSERT_EQ(gpu_download_log_entry(31, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, &reads_before),
              1);
    download();  // the 33rd opens no entry and logs no reads
    EXPECT_EQ(gpu_download_log_count(), 32u);
    uint32_t reads_after;
    gpu_download_log_entry(31, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           &reads_after);
    EXPECT_EQ(reads_after, reads_before);
    EXPECT_EQ(gpu_download_log_entry(32, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr),
              0);
}

// The work count is what a stuck loop's writes do not make: NOPs and a
// repeat of the environment in force leave it; every word of a fill, a
// draw, a copy or a transfer and an environment word that changes the
// environment count.
TEST_F(GpuReadback, WorkIsADrawAFillACopyATransferOrAnEnvironmentChange) {
    const struct {
        const char* what;
        std::vector<uint32_t> words;
        // Expected growth of the work count, in command words.
        uint64_t work;
    } cases[] = {
        {"NOPs, the cache clear and the commands that do nothing",
         {0x00000000u, 0x00FFFFFFu, 0x01000000u, 0x03000000u, 0x1E000000u, 0xE0000000u, 0xE7000000u, 0xFF000000u},
         0},
        {"a fill", {0x02000000u, 0u, 0x00100010u}, 3},
        {"a flat triangle", {0x20FF0000u, 0u, 0x00100000u, 0x00000010u}, 4},
        {"a polyline to its end", {0x48000000u, 0u, 0x00100010u, 0x55555555u}, 4},
        {"a copy", {0x80000000u, 0u, 0x00100010u, 0x00010001u}, 4},
        {"an upload and its data", {0xA0000000u, 0u, 0x00010002u, 0x12345678u}, 4},
        {"a drawing offset as it stands after the reset", {0xE5000000u, 0xE5000000u}, 0},
        {"a new drawing offset three times", {0xE5000005u, 0xE5000005u, 0xE5000005u}, 1},
        {"each environment word changed once", {0xE1000001u, 0xE2000001u, 0xE3000001u, 0xE4000001u, 0xE6000001u}, 5},
        {"the draw mode's bits that change nothing here", {0xE1003001u}, 0},
    };
    // There is no reset between cases, so their order matters. The offset starts at 0 from the
    // fixture, and the last case adds only bits 12 and 13 to the draw mode the case before it left
    // at 1.
    for (const auto& c : cases) {
        const uint64_t before = gpu_gp0_work_count();
        for (uint32_t w : c.words) gpu_write_gp0(w);
        EXPECT_EQ(gpu_gp0_work_count() - before, c.work) << c.what;
    }
}

TEST_F(GpuReadback, CountersAndDrawingOffsetStatistics) {
    gpu_vblank();  // starts a frame of offset statistics
    uint64_t nop0, fill0, draw0, state0, xfer0;
    gpu_get_prim_counts(&nop0, &fill0, &draw0, &state0, &xfer0);
    const uint64_t words0 = gpu_gp0_word_count();
    const uint32_t e5 = gpu_opcode_count(0xE5);
    // The y offset is 11 bits and signed: 0x7F8 is 2040 - 2048 = -8. The nine words form one NOP,
    // a fill of three words, two offsets, a command that does nothing and a polyline start with
    // one more word.
    gp0({0x00000000u, 0x02000000u, 0u, 0u, 0xE5000000u | (0x7F8u << 11), 0xE5000000u | (20u << 11), 0x03000000u,
         0x48000000u, 0x55555555u});
    uint64_t nop, fill, draw, state, xfer;
    gpu_get_prim_counts(&nop, &fill, &draw, &state, &xfer);
    EXPECT_EQ(nop - nop0, 1u);
    EXPECT_EQ(fill - fill0, 1u);
    EXPECT_EQ(state - state0, 2u);
    EXPECT_EQ(draw - draw0, 1u);  // the polyline start
    EXPECT_EQ(xfer - xfer0, 0u);
    EXPECT_EQ(gpu_gp0_word_count() - words0, 9u);
    // Only the low 8 bits select the opcode, so 0x1E5 reads the same counter as 0xE5.
    EXPECT_EQ(gpu_opcode_count(0x1E5) - e5, 2u);
    // Ends the frame: its minimum, maximum and count move to the previous-frame values and the
    // current count restarts at 0.
    gpu_vblank();
    int32_t mn, mx, pmn, pmx;
    uint32_t cnt, pcnt;
    gpu_get_doff_stats(&mn, &mx, &cnt, &pmn, &pmx, &pcnt, nullptr);
    EXPECT_EQ(pmn, -8);
    EXPECT_EQ(pmx, 20);
    EXPECT_EQ(pcnt, 2u);
    EXPECT_EQ(cnt, 0u);
    int active, left, right;
    gpu_get_split_screen_state(&active, &left, &right);
    EXPECT_EQ(active, 0);
    EXPECT_EQ(left, 255);
}

}  // namespace
