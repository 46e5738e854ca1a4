/*
 * Drives the GPU through its GP0 and GP1 ports with raw command words and checks what comes back
 * in the status word, GPUREAD, VRAM and the recorder's text log. Several tests send one more
 * command after a transfer or polyline, because its appearance in the log proves that the port
 * went back to idle. Tests of interrupts and dispatch install their own GpuLinks, whose callbacks
 * report through file-level variables. The last group saves the port's state to a block, damages
 * chosen fields at fixed offsets and checks that a refused load leaves the status unchanged.
 */
#include "gpu_fixture.h"

#include "gpu/gpu_state.h"
#include "host/services/crash.h"
#include "savestate/services/state_cursor.h"

#include <cstdlib>
#include <cstring>
#include <tuple>

namespace {

// Shared by the interrupt tests, so each one zeroes it before counting.
uint32_t g_irq_count = 0;
void count_irq(uint32_t line, uint32_t) {
    if (line == 0) ++g_irq_count;
}

using GpuPort = GpuTest;

// Sets nearly every writable status field and then checks that GP1 command 00h brings back the
// exact word seen after the fixture's reset. The E1 word's low 11 bits land in status bits 0 to 10
// and its bit 11 in bit 15, while the two E6 bits appear as bits 11 and 12.
TEST_F(GpuPort, StatusAfterResetHasOnlyDisabledAndReadyBits) {
    EXPECT_EQ(gpu_read_status(), (1u << 23) | (1u << 26) | (1u << 28));
    gpu_write_gp1(0x04000002);  // DMA direction 2
    gpu_write_gp1(0x08000000 | 0x7F);
    gp0({0xE1000000u | 0xFFF, 0xE6000003u});
    const uint32_t s = gpu_read_status();
    EXPECT_EQ(s & 0x7FF, 0x7FFu);
    EXPECT_TRUE(s & (1u << 11) && s & (1u << 12) && s & (1u << 15));
    EXPECT_EQ((s >> 16) & 0x7F, 0x7Fu);  // hres2, hres1, vres, PAL, 24-bit, interlace
    EXPECT_EQ((s >> 29) & 3, 2u);
    EXPECT_TRUE(s & (1u << 25));
    gpu_write_gp1(0x00000000);
    EXPECT_EQ(gpu_read_status(), (1u << 23) | (1u << 26) | (1u << 28));
}

// The rows run from 0x00 to 0xFF without a gap. A length counts the command word itself: 0x24, a
// textured triangle, is 1 + 3 * 2 = 7. Polylines give -1 because only a terminator ends them, and
// 0 marks an unknown command.
TEST_F(GpuPort, CommandLengthTable) {
    struct Row {
        uint32_t first, last;
        int len;
    } rows[] = {{0x00, 0x01, 1}, {0x02, 0x02, 3},  {0x03, 0x1F, 1},  {0x20, 0x23, 4},  {0x24, 0x27, 7},
                {0x28, 0x2B, 5}, {0x2C, 0x2F, 9},  {0x30, 0x33, 6},  {0x34, 0x37, 9},  {0x38, 0x3B, 8},
                {0x3C, 0x3F, 12}, {0x40, 0x47, 3}, {0x48, 0x4F, -1}, {0x50, 0x57, 4},  {0x58, 0x5F, -1},
                {0x60, 0x63, 3}, {0x64, 0x67, 4},  {0x68, 0x6B, 2},  {0x6C, 0x6F, 3},  {0x70, 0x73, 2},
                {0x74, 0x77, 3}, {0x78, 0x7B, 2},  {0x7C, 0x7F, 3},  {0x80, 0x9F, 4},  {0xA0, 0xBF, 3},
                {0xC0, 0xDF, 3}, {0xE0, 0xEF, 1},  {0xF0, 0xFE, 0},  {0xFF, 0xFF, 1}};
    for (const Row& r : rows)
        for (uint32_t c = r.first; c <= r.last; ++c) EXPECT_EQ(gpu_gp0_command_length(c), r.len) << std::hex << c;
}

// The texts are regular expressions, hence the escaped brackets. GP1 commands are reported by
// their low six bits, so the byte 0xE0 shows up as 0x20.
TEST_F(GpuPort, UnknownAndUnimplementedCommandsHaltWithTheirTexts) {
    struct Case {
        int port;
        uint32_t word;
        const char* text;
    } cases[] = {
        {0, 0xFE123456u, "FATAL: GPU GP0 unknown command 0xFE \\(word 0xFE123456\\)"},
        {0, 0x1F000001u, "FATAL: GPU GP0 unimplemented command 0x1F \\(word 0x1F000001\\)"},
        {1, 0x09000000u, "FATAL: GPU GP1 unknown command 0x09 \\(word 0x09000000\\)"},
        {1, 0xE0000005u, "FATAL: GPU GP1 unknown command 0x20 \\(word 0xE0000005\\)"},
    };
    // The halted child leaves from the report writer, skipping the
    // sanitizer's slow exit-time leak scan.
    auto halt = [](int port, uint32_t word) {
        crash_set_report_writer([](const char*, const char*) { std::_Exit(1); });
        if (port == 0) gpu_write_gp0(word);
        else gpu_write_gp1(word);
    };
    // Each statement runs in a child process, so neither the halt nor the replaced report writer
    // affects the tests that follow.
    for (const Case& c : cases) EXPECT_EXIT(halt(c.port, c.word), ::testing::ExitedWithCode(1), c.text);
}

TEST_F(GpuPort, StateCommandsReachTheBackend) {
    gp0({0xE2012345u, 0xE3000000u | 5u << 10 | 4u, 0xE4000000u | 200u << 10 | 300u, 0xE5000000u | (0x7FFu << 11) | 10u,
         0xE6000001u});
    // Each corner command sends the whole area, so the first call still carries the 0,0 left by
    // the reset as its far corner. Offsets are 11-bit signed values, which makes 0x7FF come out as
    // -1.
    const std::vector<std::string> want = {"texwin(12345)",          "area(4,5,0,0)", "area(4,5,300,200)",
                                           "offset(10,-1)",          "mask(1,0)"};
    EXPECT_EQ(rec::calls, want);
    DrawState d;
    gpu_get_draw_state(&d);
    EXPECT_EQ(d.x2, 300);
    EXPECT_EQ(d.offset_y, -1);
    // GPU info through GP1 10h; 6 and 9..15 leave the latch alone.
    gpu_write_gp1(0x10000003);
    // The answer is the register as it was packed in the command, not the separate coordinates the
    // backend receives.
    EXPECT_EQ(gpu_read_data(), 5u << 10 | 4u);
    gpu_write_gp1(0x10000005);
    EXPECT_EQ(gpu_read_data(), 0x7FFu << 11 | 10u);
    for (uint32_t v : {6u, 9u, 15u}) {
        gpu_write_gp1(0x10000000 | v);
        EXPECT_EQ(gpu_read_data(), 0x7FFu << 11 | 10u);
    }
    gpu_write_gp1(0x10000007);
    EXPECT_EQ(gpu_read_data(), 2u);
}

TEST_F(GpuPort, UploadWrapsAtVramEdgesAndHandsTheRectangleOn) {
    // 4x2 at (1022, 511): columns 1022,1023,0,1 on rows 511 and 0.
    gp0({0xA0000000u, 511u << 16 | 1022u, 2u << 16 | 4u});
    // Two pixels travel in each word, the low half first: the words are 0x00020001, 0x00040003 and
    // so on, so row 511 gets 1 to 4 and row 0 gets 5 to 8.
    for (uint32_t i = 0; i < 4; ++i) gpu_write_gp0((2 * i + 2) << 16 | (2 * i + 1));
    EXPECT_EQ(px(1022, 511), 1);
    EXPECT_EQ(px(1023, 511), 2);
    EXPECT_EQ(px(0, 511), 3);
    EXPECT_EQ(px(1, 511), 4);
    EXPECT_EQ(px(1022, 0), 5);
    EXPECT_EQ(px(1, 0), 8);
    EXPECT_EQ(rec::calls.back(), "upload(1022,511,4,2)");
    // Back at idle: the next word is a command.
    gpu_write_gp0(0xE6000000u);
    EXPECT_EQ(rec::calls.back(), "mask(0,0)");

    // Download of the same rectangle, through GPUREAD, also wraps.
    gp0({0xC0000000u, 511u << 16 | 1022u, 2u << 16 | 4u});
    // Bit 27 says that download data is waiting. It drops once the fourth word has been taken, and
    // further reads repeat that last word.
    EXPECT_TRUE(gpu_read_status() & (1u << 27));
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(gpu_read_data(), (2 * i + 2) << 16 | (2 * i + 1));
    EXPECT_FALSE(gpu_read_status() & (1u << 27));
    EXPECT_EQ(gpu_read_data(), 8u << 16 | 7u);  // the latch
}

TEST_F(GpuPort, OddUploadIgnoresTheLastHighHalfAndMaskRulesApply) {
    px(2, 0) = 0x8000;
    gp0({0xE6000003u});  // set and check mask
    // Three pixels need two words, leaving half a word over. With the set-mask bit on, 1 and 2 are
    // stored as 0x8001 and 0x8002.
    gp0({0xA0000000u, 0u, 1u << 16 | 3u, 0x00020001u, 0xBEEF0003u});
    EXPECT_EQ(px(0, 0), 0x8001);
    EXPECT_EQ(px(1, 0), 0x8002);
    EXPECT_EQ(px(2, 0), 0x8000);  // protected by its mask bit
    EXPECT_EQ(px(3, 0), 0);       // the high half of the last word went nowhere
    EXPECT_EQ(rec::calls.back(), "upload(0,0,3,1)");
}

TEST_F(GpuPort, ZeroSizedUploadCoversAllOfVram) {
    gp0({0xA0000000u, 0u, 0u});
    // A width or height of 0 stands for the full 1024 or 512, so the transfer takes 1024 * 512 / 2
    // = 262144 words. One word is held back to show that the backend hears of the upload only when
    // it is complete.
    for (uint32_t i = 0; i < 262143; ++i) gpu_write_gp0(0x7FFF7FFFu);
    EXPECT_EQ(rec::calls.size(), 0u);
    gpu_write_gp0(0x12341234u);
    EXPECT_EQ(rec::calls.back(), "upload(0,0,1024,512)");
    EXPECT_EQ(px(1023, 511), 0x1234);
    EXPECT_EQ(px(0, 0), 0x7FFF);
}

TEST_F(GpuPort, PolylinesDrawSegmentsUntilTheTerminator) {
    open_area();
    gp0({0xE5000000u | (2u << 11) | 1u});  // offset (1, 2)
    rec::calls.clear();
    // Flat: three vertices, one segment too long in x (1024) is skipped but
    // its end still starts the next segment.
    gp0({0x480000FFu, 0x00000000u, 0x00000400u, 0x00100400u, 0x55555555u});
    // The vertex x of 0x400 is -1024 as an 11-bit signed value, and the offset of 1 makes it
    // -1023. The colour 0x0000FF becomes 001F, five bits of red.
    std::vector<std::string> want = {"blend(0,0)", "line(-1023,2,-1023,18,001F)"};
    EXPECT_EQ(rec::calls, want);
    gpu_write_gp0(0xE6000000u);
    EXPECT_EQ(rec::calls.back(), "mask(0,0)");

    // Shaded: the terminator ends it in the middle of a colour/vertex pair.
    rec::calls.clear();
    // After the first segment a third colour arrives, and the terminator takes the place of its
    // vertex, so that colour draws nothing. The second x is 0x10 + 1 = 17.
    gp0({0x5A0000FFu, 0x00000000u, 0x0000FF00u, 0x00000010u, 0x00FF0000u, 0x50005000u});
    want = {"blend(1,0)", "gline(1,2,001F,17,2,03E0)"};
    EXPECT_EQ(rec::calls, want);
    gpu_write_gp0(0xE6000002u);
    EXPECT_EQ(rec::calls.back(), "mask(0,1)");
    EXPECT_EQ(gpu_opcode_count(0x5A) >= 1, true);
}

// Width is the horizontal range divided by the mode's clocks per pixel, plus 2, rounded down to a
// multiple of 4. Mode 0x40 divides by 7: 2560 / 7 = 365, plus 2 is 367, giving 364. A range of two
// clocks would round to 0, yet 4 is expected.
TEST_F(GpuPort, DisplayAreaFollowsTheDisplayRegisters) {
    struct Case {
        uint32_t mode, hrange, vrange;
        int w, h;
    } cases[] = {
        {0x00, 0xC00u << 12 | 0x200u, 0x100u << 10 | 0x10u, 256, 240},  // 2560/10+2=258 -> 256
        {0x01, 0xC00u << 12 | 0x200u, 0x100u << 10 | 0x10u, 320, 240},
        {0x02, 0xC00u << 12 | 0x200u, 0x100u << 10 | 0x10u, 512, 240},
        {0x03, 0xC00u << 12 | 0x200u, 0x100u << 10 | 0x10u, 640, 240},
        {0x40, 0xC00u << 12 | 0x200u, 0x100u << 10 | 0x10u, 364, 240},
        {0x01, 0x200u << 12 | 0x200u, 0x10u << 10 | 0x10u, 320, 240},   // x2 <= x1, y2 <= y1: defaults
        {0x05, 0x100u << 12 | 0x200u, 0x10u << 10 | 0x100u, 320, 480},  // vertical resolution doubles
        {0x03, 0xFFFu << 12 | 0x000u, 0x3FFu << 10 | 0x000u, 640, 240},  // capped; y clamped to 16..256
        {0x08, 0x202u << 12 | 0x200u, 0x3FFu << 10 | 0x0u, 4, 288},     // PAL clamps to 20..308
    };
    for (const Case& c : cases) {
        gpu_write_gp1(0x08000000 | c.mode);
        gpu_write_gp1(0x06000000 | c.hrange);
        gpu_write_gp1(0x07000000 | c.vrange);
        DisplayArea a;
        gpu_get_display_area(&a);
        EXPECT_EQ(a.width, c.w) << std::hex << c.mode << " " << c.hrange;
        EXPECT_EQ(a.height, c.h) << std::hex << c.mode << " " << c.vrange;
    }
    gpu_write_gp1(0x05000000u | 100u << 10 | 640u);
    gpu_write_gp1(0x03000000u);
    DisplayArea a;
    gpu_get_display_area(&a);
    EXPECT_EQ(a.x, 640);
    EXPECT_EQ(a.y, 100);
    EXPECT_EQ(a.disabled, 0);
}

TEST_F(GpuPort, PollHackRaisesOnlyWhenSwitchedOnAndCountsPerFrame) {
    GpuLinks links{};
    links.irq_raise = count_irq;
    gpu_set_links(&links);
    g_irq_count = 0;
    for (int on = 0; on < 2; ++on) {
        ::setenv("PSX_POLLHACK_VBLANK", on ? "1" : "0", 1);
        // Makes the next check read the environment again; otherwise the second pass would keep
        // the first pass's answer.
        g_pollhack_flag.cache = -1;
        gpu_vblank();
        g_irq_count = 0;
        const uint32_t field = gpu_read_status() >> 31;
        for (int i = 0; i < 998; ++i) gpu_read_status();
        EXPECT_EQ(g_irq_count, 0u);
        const uint32_t s = gpu_read_status();  // the 1000th read
        EXPECT_EQ(g_irq_count, on ? 1u : 0u);
        EXPECT_EQ(s >> 31, on ? field ^ 1 : field);
    }
    ::unsetenv("PSX_POLLHACK_VBLANK");
    g_pollhack_flag.cache = -1;
}

// Starts at 7, different from the expected 4, so the test can tell the origin set during a command
// from the one restored afterwards.
uint32_t g_origin = 7;
uint32_t g_origin_seen = 0;

TEST_F(GpuPort, PortWritesRunWithDispatchOriginFour) {
    GpuLinks links{};
    links.dispatch_origin = [] { return g_origin; };
    links.set_dispatch_origin = [](uint32_t o) { g_origin = o; };
    // Used as a probe: the GPU calls it while the command runs, which is when the origin must read
    // 4.
    links.frame_number = [] {
        g_origin_seen = g_origin;  // asked while a command executes
        return 0u;
    };
    gpu_set_links(&links);
    gpu_write_gp0_port(0xE1000000u);
    EXPECT_EQ(g_origin_seen, 4u);
    EXPECT_EQ(g_origin, 7u);
}

TEST_F(GpuPort, VblankTogglesFieldAndRaisesLineZero) {
    GpuLinks links{};
    links.irq_raise = count_irq;
    gpu_set_links(&links);
    g_irq_count = 0;
    static int calls = 0;
    // The static outlives a single run, so it is zeroed here in case the test is repeated in one
    // process.
    calls = 0;
    gpu_set_vblank_callback([] { ++calls; });
    gpu_write_gp1(0x08000020u);  // interlace
    const uint32_t before = gpu_read_status();
    gpu_vblank();
    const uint32_t after = gpu_read_status();
    EXPECT_EQ((after ^ before) >> 31, 1u);
    // In interlaced mode bit 13 is the inverse of the field in bit 31.
    EXPECT_EQ((after >> 13) & 1, ((after >> 31) & 1) ^ 1);
    EXPECT_EQ(g_irq_count, 1u);
    EXPECT_EQ(calls, 1);
    // Neither SetUp nor TearDown touches this callback, so the test withdraws it itself.
    gpu_set_vblank_callback(nullptr);
}

TEST_F(GpuPort, TwentyFourBitPresentHoldAndUploadEdge) {
    gpu_write_gp1(0x08000010u);
    gpu_write_gp1(0x07000000u | 0x100u << 10 | 0x10u);
    // The width counts 16-bit units: 300 of them hold 600 bytes, or 200 pixels of three bytes, and
    // take 150 words to send.
    gp0({0xA0000000u, 0u, 1u << 16 | 300u});
    for (int i = 0; i < 150; ++i) gpu_write_gp0(0);
    EXPECT_EQ(gpu_visible_width24(0, 320), 200u);  // (300 - 0) * 2 / 3
    // Changing the vertical range forgets the uploaded edge and starts a hold of three presents.
    // Each gpu_take_present_hold call that returns non-zero uses up one of them.
    gpu_write_gp1(0x07000000u | 0x110u << 10 | 0x10u);  // a new height
    EXPECT_EQ(gpu_visible_width24(0, 320), 0u);
    int held = 0;
    while (gpu_take_present_hold()) ++held;
    EXPECT_EQ(held, 3);
}

TEST_F(GpuPort, ResetCommandBufferAbandonsAPartialCommandButNotADownload) {
    gp0({0xC0000000u, 0u, 1u << 16 | 4u});
    // Only two of the four words of a flat triangle are sent. Without the reset that follows, the
    // mask command would be swallowed as the next vertex.
    gp0({0x200000FFu, 0u});
    gpu_write_gp1(0x01000000u);
    gpu_write_gp0(0xE6000001u);
    EXPECT_EQ(rec::calls.back(), "mask(1,0)");
    EXPECT_TRUE(gpu_read_status() & (1u << 27));
}

// Each counter holds the number of vblanks since its half was last seen, with 255 as the starting
// value. The flags are written straight into g_gpu and each mark serves one vblank, which is why
// left ages to 1 when only right is marked again.
TEST_F(GpuPort, SplitScreenCountersAgeAtEachVblank) {
    g_gpu.split_w_seen = 320;
    g_gpu.split_h_seen = 240;
    g_gpu.split_left_seen = 1;
    gpu_vblank();  // a new size: both reset to 255, then the left half was seen
    int active, left, right;
    gpu_get_split_screen_state(&active, &left, &right);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(right, 255);
    g_gpu.split_right_seen = 1;
    gpu_vblank();
    gpu_get_split_screen_state(&active, &left, &right);
    EXPECT_EQ(left, 1);
    EXPECT_EQ(right, 0);
    EXPECT_EQ(active, 1);
    // Left goes from 1 to 9 and right from 0 to 8, and the split stops counting as active although
    // right is the fresher one.
    for (int i = 0; i < 8; ++i) gpu_vblank();
    EXPECT_EQ(gpu_split_screen_active(), 0);  // the left half is now 9 frames old
}

// ---- save-state block ------------------------------------------------------

std::vector<uint8_t> save_blob() {
    std::vector<uint8_t> b(gpu_state_size());
    EXPECT_EQ(gpu_save_state_blob(reinterpret_cast<uint32_t*>(b.data())), 1);
    return b;
}

bool load_blob(const std::vector<uint8_t>& b) {
    return gpu_load_state_blob(reinterpret_cast<const uint32_t*>(b.data()), uint32_t(b.size())) == 1;
}

// Offsets are in bytes from the start of the block; memcpy avoids any alignment demand, and the
// caller must keep the field inside the vector.
void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) { std::memcpy(&b[off], &v, 4); }
void put16(std::vector<uint8_t>& b, size_t off, uint16_t v) { std::memcpy(&b[off], &v, 2); }

TEST_F(GpuPort, SaveBlockRoundTripsMidCommandAndMidUpload) {
    EXPECT_EQ(gpu_state_size(), 288u);
    // With null pointers the cursor has nowhere to write and only counts, which must agree with
    // the advertised size.
    StateCursor count{nullptr, nullptr, 0};
    EXPECT_EQ(gpu_save_state(&count), 1);
    EXPECT_EQ(count.bytes, 288u);

    open_area();
    gp0({0xE1000000u | 0x2AB, 0xE5000000u | 0x3FFu << 11 | 0x7F0u});
    gpu_write_gp1(0x05000000u | 7u << 10 | 320u);
    // The upload needs three words for its six pixels and gets one, so the block is saved with
    // four pixels still to come.
    gp0({0xA0000000u, 10u << 16 | 20u, 2u << 16 | 3u, 0x00020001u});  // mid upload
    const std::vector<uint8_t> saved = save_blob();
    const uint32_t status = gpu_read_status();

    gpu_reset(0);
    EXPECT_NE(gpu_read_status(), status);
    rec::calls.clear();
    ASSERT_TRUE(load_blob(saved));
    EXPECT_EQ(gpu_read_status(), status);
    // Loading sends the drawing state to the backend again, since the recorder knows nothing of
    // what was restored.
    EXPECT_EQ(rec::calls.front(), "area(0,0,1023,511)");
    EXPECT_EQ(save_blob(), saved);
    // The restored upload continues where it stopped.
    gp0({0x00040003u, 0x00060005u});
    // This pixel was sent before the save. The 288-byte block cannot hold VRAM, so the pixel also
    // has to survive gpu_reset(0).
    EXPECT_EQ(px(20, 10), 1);
    EXPECT_EQ(px(22, 11), 6);
    EXPECT_EQ(rec::calls.back(), "upload(20,10,3,2)");
}

TEST_F(GpuPort, SaveBlockRefusesWrongSizesAndShortCursors) {
    std::vector<uint8_t> b = save_blob();
    // Makes the live status differ from the saved one, so a load that wrongly went through, even
    // in part, would show.
    gp0({0xE1000005u});
    const uint32_t status = gpu_read_status();
    for (uint32_t size : {287u, 289u, 0u}) {
        // The four extra bytes keep the buffer non-empty when the size tried is 0.
        std::vector<uint8_t> sized(size + 4, 0);
        std::memcpy(sized.data(), b.data(), std::min<size_t>(size, b.size()));
        EXPECT_EQ(gpu_load_state_blob(reinterpret_cast<const uint32_t*>(sized.data()), size), 0);
        EXPECT_EQ(gpu_read_status(), status);
    }
    uint8_t small[100];
    // Room for 100 of the 288 bytes; the read cursor below ends after 200. Both must be refused.
    StateCursor w{small, small + sizeof small, 0};
    EXPECT_EQ(gpu_save_state(&w), 0);
    StateReadCursor r{b.data(), b.data() + 200};
    EXPECT_EQ(gpu_load_state(&r), 0);
    EXPECT_EQ(gpu_read_status(), status);
}

// Each case starts from a good block and breaks it in one place, so a refusal can be put down to
// that change.
TEST_F(GpuPort, SaveBlockRefusesIndexesThePortCouldNotHaveLeft) {
    // Offsets within the block: GP0 state 140, collected 208, expected 212,
    // phase 240, upload w/h/column/row 248..254, remaining 256, download
    // active 260, download w/h/col/row 268..274, 24-bit edge 276.
    const std::vector<uint8_t> good = save_blob();
    struct Corrupt {
        size_t off;
        uint32_t value;
        int width;
    } bad[] = {
        {140, 5, 4},      {212, 17, 4},     {208, 9, 4},   {240, 3, 4},   {276, 1025, 4},
        {260, 2, 4},
    };
    gp0({0xE1000007u});
    const uint32_t status = gpu_read_status();
    for (const Corrupt& c : bad) {
        std::vector<uint8_t> b = good;
        put32(b, c.off, c.value);
        EXPECT_FALSE(load_blob(b)) << c.off;
        EXPECT_EQ(gpu_read_status(), status);
    }
    // A parameter collection with more words than the buffer.
    std::vector<uint8_t> b = good;
    put32(b, 140, 1);
    // Expected stays at 16, below the 17 refused above, but collected has reached it, so state 1
    // would be waiting for words that are no longer due.
    put32(b, 208, 16);
    put32(b, 212, 16);
    EXPECT_FALSE(load_blob(b));
    // An upload whose rectangle exceeds VRAM or whose column is past its width.
    for (auto [w, h, col] : {std::tuple{2000, 1, 0}, std::tuple{4, 600, 0}, std::tuple{4, 4, 4}, std::tuple{0, 4, 0}}) {
        b = good;
        put32(b, 140, 2);
        put16(b, 248, uint16_t(w));
        put16(b, 250, uint16_t(h));
        put16(b, 252, uint16_t(col));
        put32(b, 256, 1);
        EXPECT_FALSE(load_blob(b)) << w << "x" << h << " col " << col;
    }
    // A download likewise.
    b = good;
    put32(b, 260, 1);
    put16(b, 268, 4000);
    put16(b, 270, 1);
    EXPECT_FALSE(load_blob(b));
    EXPECT_EQ(gpu_read_status(), status);

    // Oversized register fields are cut to their widths, so the port keeps
    // to VRAM: an upload at x = 0xFFFF lands at x & 0x3FF.
    b = good;
    put32(b, 140, 2);
    put16(b, 244, 0xFFFF);
    put16(b, 246, 0xFFFF);
    put16(b, 248, 1);
    put16(b, 250, 1);
    put16(b, 252, 0);
    put16(b, 254, 0);
    put32(b, 256, 1);
    // Must stop the test on failure: without a restored upload, the word written next would be
    // taken as a command.
    ASSERT_TRUE(load_blob(b));
    gpu_write_gp0(0x1234u);
    // 0xFFFF is cut to 10 bits for x and 9 bits for y, giving 1023 and 511, and the low half of
    // the word is the single pixel.
    EXPECT_EQ(px(1023, 511), 0x1234);
}

}  // namespace
