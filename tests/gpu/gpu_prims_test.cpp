/*
 * Feeds raw GP0 command words to the GPU and checks what reaches the rendering backend, which is
 * recorded as text such as tri(0,0,10,0,0,10,001F). The tests on the recorder set up the drawing
 * area, write a command and compare either the whole record or draws(), which leaves out state
 * calls such as mod and blend. The geometry tests install lookup functions through GpuLinks and
 * check the weights or sub-pixel positions sent ahead of a triangle. Two tests use the software
 * backend instead: one checks the pixels in VRAM, the other a counter of weighted triangles.
 */
#include "gpu_fixture.h"

#include "gpu/gpu_state.h"
#include "host/services/hash.h"

namespace {

using GpuPrims = GpuTest;

// Packs a vertex into two 11-bit fields with y in the upper half. The mask keeps the two's
// complement of a negative coordinate: -600 is stored as 1448 and reads as -600 again once
// sign-extended from bit 10.
constexpr uint32_t V(int x, int y) { return (uint32_t(y) & 0x7FF) << 16 | (uint32_t(x) & 0x7FF); }
// u and v are not masked, so each must lie in 0..255 or it spills into the next field. The high
// half carries the CLUT on a primitive's first vertex and the texture page on a polygon's second.
constexpr uint32_t UV(int u, int v, uint32_t high = 0) { return high << 16 | uint32_t(v) << 8 | uint32_t(u); }
// The x field counts steps of 16 pixels, so 2 stands for x 32.
constexpr uint32_t kClut = 31u << 6 | 2u;  // clut x 32, y 31
constexpr uint32_t kPage = 0x0A5;          // x base 5, semi mode 1, depth 1

struct Case {
    const char* name;
    std::vector<uint32_t> words;
    // Expected draws in the order the backend gets them; an empty list means the command must be
    // dropped.
    std::vector<std::string> draws;
};

TEST_F(GpuPrims, CommandWordsBecomeBackendDraws) {
    // Size limits apply to the extent: 500 - (-600) = 1100 is culled, 500 - (-523) = 1023 passes.
    // A quad is tested per triangle, so one half can vanish alone. Oversized rectangle widths
    // differ by kind: flat clamps 2000 to 1023, textured keeps the low 10 bits, 2000 - 1024 = 976.
    // A fill moves x 37 down to 32 and widens 17 to 32.
    const Case cases[] = {
        {"flat triangle", {0x200000FF, V(0, 0), V(10, 0), V(0, 10)}, {"tri(0,0,10,0,0,10,001F)"}},
        {"triangle of x extent 1100 is culled", {0x200000FF, V(-600, 0), V(500, 0), V(0, 10)}, {}},
        {"triangle of x extent 1023 is drawn",
         {0x200000FF, V(-523, 0), V(500, 0), V(0, 10)},
         {"tri(-523,0,500,0,0,10,001F)"}},
        {"triangle of y extent 512 is culled", {0x200000FF, V(0, -12), V(5, 500), V(0, 10)}, {}},
        {"flat quad draws (P0,P1,P2) and (P2,P1,P3)",
         {0x28000000, V(0, 0), V(10, 0), V(0, 10), V(12, 12)},
         {"tri(0,0,10,0,0,10,0000)", "tri(0,10,10,0,12,12,0000)"}},
        {"quad whose first triangle fails draws only the second",
         {0x28000000, V(-1000, 0), V(100, 0), V(0, 10), V(10, 10)},
         {"tri(0,10,100,0,10,10,0000)"}},
        {"opaque exact rectangle quad stays two triangles",
         {0x28000000, V(10, 10), V(20, 10), V(10, 30), V(20, 30)},
         {"tri(10,10,20,10,10,30,0000)", "tri(10,30,20,10,20,30,0000)"}},
        {"semi-transparent rectangle quad becomes one rectangle",
         {0x2A000000, V(10, 10), V(20, 10), V(10, 30), V(20, 30)},
         {"rect(10,10,10,20,0000)"}},
        {"semi-transparent rectangle quad in another vertex order",
         {0x2A000000, V(20, 30), V(10, 10), V(20, 10), V(10, 30)},
         {"rect(10,10,10,20,0000)"}},
        {"semi-transparent non-rectangle stays triangles",
         {0x2A000000, V(10, 10), V(20, 10), V(10, 30), V(21, 30)},
         {"tri(10,10,20,10,10,30,0000)", "tri(10,30,20,10,21,30,0000)"}},
        {"screen-covering flat quad is one rectangle",
         {0x28000000, V(0, 0), V(320, 0), V(0, 240), V(320, 240)},
         {"rect(0,0,320,240,0000)"}},
        {"shaded triangle passes 15-bit colours",
         {0x300000FF, V(0, 0), 0x0000FF00, V(10, 0), 0x00FF0000, V(0, 10)},
         {"gtri(0,0,001F,10,0,03E0,0,10,7C00)"}},
        {"textured triangle",
         {0x24808080, V(0, 0), UV(1, 2, kClut), V(10, 0), UV(3, 4, kPage), V(0, 10), UV(5, 6)},
         {"ttri(0,0,1,2,10,0,3,4,0,10,5,6,clut=32,31,tp=0A5)"}},
        {"shaded textured triangle passes 24-bit colours and the raw bit",
         {0x35123456, V(0, 0), UV(1, 2, kClut), 0x00ABCDEF, V(10, 0), UV(3, 4, kPage), 0x00000001, V(0, 10),
          UV(5, 6)},
         {"gttri(0,0,1,2,123456,10,0,3,4,ABCDEF,0,10,5,6,000001,clut=32,31,tp=0A5,raw=1)"}},
        {"textured quad that is an exact sprite",
         {0x2C808080, V(10, 10), UV(0, 0, kClut), V(20, 10), UV(10, 0, kPage), V(10, 20), UV(0, 10), V(20, 20),
          UV(10, 10)},
         {"trect(10,10,10,10,0,0,clut=32,31,tp=0A5)"}},
        {"textured quad with u running right to left is a scaled sprite",
         {0x2C808080, V(10, 10), UV(20, 0, kClut), V(20, 10), UV(10, 0, kPage), V(10, 20), UV(20, 10), V(20, 20),
          UV(10, 10)},
         {"trects(10,10,10,10,20,0,10,10,clut=32,31,tp=0A5)"}},
        {"line", {0x400000FF, V(1, 2), V(30, 40)}, {"line(1,2,30,40,001F)"}},
        {"line of x extent 1024 is dropped", {0x400000FF, V(-512, 2), V(512, 2)}, {}},
        {"shaded line", {0x500000FF, V(1, 2), 0x0000FF00, V(30, 40)}, {"gline(1,2,001F,30,40,03E0)"}},
        {"flat rectangle is at most 1023 wide", {0x600000FF, V(0, 0), 10u << 16 | 2000u}, {"rect(0,0,1023,10,001F)"}},
        {"textured rectangle width keeps 10 bits",
         {0x64808080, V(0, 0), UV(1, 2, kClut), 10u << 16 | 2000u},
         {"trect(0,0,976,10,1,2,clut=32,31,tp=000)"}},
        {"flat 1x1", {0x680000FF, V(5, 6)}, {"rect(5,6,1,1,001F)"}},
        {"textured 1x1", {0x6C808080, V(5, 6), UV(1, 2, kClut)}, {"trect(5,6,1,1,1,2,clut=32,31,tp=000)"}},
        {"flat 8x8", {0x700000FF, V(5, 6)}, {"rect(5,6,8,8,001F)"}},
        {"textured 8x8", {0x74808080, V(5, 6), UV(1, 2, kClut)}, {"trect(5,6,8,8,1,2,clut=32,31,tp=000)"}},
        {"flat 16x16", {0x780000FF, V(5, 6)}, {"rect(5,6,16,16,001F)"}},
        {"textured 16x16", {0x7C808080, V(5, 6), UV(1, 2, kClut)}, {"trect(5,6,16,16,1,2,clut=32,31,tp=000)"}},
        {"fill rounds x down and width up to 16", {0x020000FF, 3u << 16 | 37u, 4u << 16 | 17u},
         {"fill(32,3,32,4,001F)"}},
        {"copy of size 0 is all of VRAM", {0x80000000, V(1, 2), V(3, 4), 0}, {"copy(1,2,3,4,1024,512)"}},
    };
    for (const Case& c : cases) {
        // The texture page outlives the command that set it. Without a reset the textured
        // rectangles, which carry no page of their own and expect tp=000, would inherit 0A5 from
        // the polygons earlier in the table.
        gpu_reset(1);
        open_area();
        for (uint32_t w : c.words) gpu_write_gp0(w);
        EXPECT_EQ(draws(), c.draws) << c.name;
    }
}

TEST_F(GpuPrims, OffsetIsAddedAndAreaRejectsWhollyOutsidePrimitives) {
    // The area runs from (10,10) to (100,100) and the offset is x 3, y 5, with y starting at bit
    // 11 of its word.
    gp0({0xE3000000u | 10u << 10 | 10u, 0xE4000000u | 100u << 10 | 100u, 0xE5000000u | 5u << 11 | 3u});
    rec::calls.clear();
    // With the offset added the triangle spans x 3..13 and y 5..15. It starts outside the area but
    // overlaps it, so it is passed on whole and unclipped.
    gp0({0x200000FF, V(0, 0), V(10, 0), V(0, 10)});
    EXPECT_EQ(draws(), std::vector<std::string>{"tri(3,5,13,5,3,15,001F)"});
    // Drops the triangle just checked, or the test for an empty list below would see it.
    rec::calls.clear();
    gp0({0x200000FF, V(200, 200), V(210, 200), V(200, 210)});
    gp0({0x400000FF, V(0, 0), V(5, 0)});  // y = 5 is above the area
    EXPECT_TRUE(draws().empty());
    // A 16x16 flat sprite outside the area still reaches the backend (which
    // clips); an 8x8 one does not; neither does a 1x1.
    gp0({0x780000FF, V(500, 500)});
    gp0({0x700000FF, V(500, 500)});
    gp0({0x680000FF, V(500, 500)});
    EXPECT_EQ(draws(), std::vector<std::string>{"rect(503,505,16,16,001F)"});
}

// Compares the whole record instead of draws(), because modulation and blend state must arrive
// before the primitive that uses them.
TEST_F(GpuPrims, BlendAndModulationPrecedeTheDraw) {
    open_area();
    gp0({0xE1000040u});  // semi-transparency mode 2
    rec::calls.clear();
    // The colour word holds red in its low byte, so 0x102030 gives mod(48,32,16). Opcode 0x26 has
    // the semi-transparency bit set and the raw bit clear, hence the 1 in blend(1,2) and the last
    // 0 in mod.
    gp0({0x26102030, V(0, 0), UV(0, 0, kClut), V(10, 0), UV(0, 0, 0x0C5), V(0, 10), UV(0, 0)});
    // The polygon's own page (mode 2 -> bits 5-6 of 0x0C5 = 2) sets the mode.
    std::vector<std::string> want = {"mod(48,32,16,0)", "blend(1,2)"};
    want.push_back("ttri(0,0,0,0,10,0,0,0,0,10,0,0,clut=32,31,tp=0C5)");
    EXPECT_EQ(rec::calls, want);
    rec::calls.clear();
    // Opcode 0x65 is raw and opaque, so the two flags swap. A rectangle has no page field: 0C5 and
    // blend mode 2 are what the polygon before it left behind.
    gp0({0x65102030, V(0, 0), UV(0, 0, kClut), 1u << 16 | 1u});
    want = {"mod(48,32,16,1)", "blend(0,2)", "trect(0,0,1,1,0,0,clut=32,31,tp=0C5)"};
    EXPECT_EQ(rec::calls, want);
}

TEST_F(GpuPrims, CulledTexturedPolygonStillSetsTheTexturePage) {
    open_area();
    // The x extent is 1100, so nothing is drawn, yet the page in the second vertex must still be
    // taken over. Later rectangles depend on it.
    gp0({0x24808080, V(-600, 0), UV(0, 0, kClut), V(500, 0), UV(0, 0, 0x1B7), V(0, 10), UV(0, 0)});
    EXPECT_TRUE(draws().empty());
    // The low nine status bits mirror the texture page.
    EXPECT_EQ(gpu_read_status() & 0x1FF, 0x1B7u);
}

// ---- geometry correction -------------------------------------------------

uint32_t g_depth[3];
// Stands in for the depth lookup and finds the vertex from the address of its command word. Word 3
// is at 0x10C, and (0x10C - 0x104) / 8 = 1.
int depth_lookup(uint32_t address, uint32_t, uint32_t* z) {
    const uint32_t slot = ((address & 0xFFFF) - 0x104) / 8;  // words 1, 3, 5 of a command at 0x100
    // The subtraction is unsigned, so an address below 0x104 wraps to a huge slot and is refused
    // here too, before g_depth is indexed.
    if (slot > 2) return 0;
    *z = g_depth[slot];
    return 1;
}
int precise_on() { return 1; }
// Returns positions in 16.16 fixed point, moved right by half a pixel (0x8000) so that they differ
// from the integer vertex.
int half_pixel_lookup(uint32_t, uint32_t, int raw_x, int raw_y, int32_t* fx, int32_t* fy) {
    *fx = (raw_x << 16) + 0x8000;
    *fy = raw_y << 16;
    return 1;
}

// Sends the same triangle four times, each time with a different outcome, and checks that each
// outcome has its own counter.
TEST_F(GpuPrims, PerspectiveWeightsComeFromRecordedDepths) {
    GpuLinks links{};
    links.gte_lookup_vertex_guarded = depth_lookup;
    gpu_set_links(&links);
    gpu_set_perspective_texturing(1);
    open_area();
    const std::vector<uint32_t> tri = {0x24808080, V(0, 0), UV(0, 0, kClut), V(10, 0), UV(0, 0, 0), V(0, 10),
                                       UV(0, 0)};
    uint64_t asked0, supplied0, off0, nosrc0, failed0;
    // The counters run on across tests, so only differences from this snapshot mean anything.
    gpu_geom_counters(&asked0, &supplied0, &off0, &nosrc0, &failed0);

    // Address of the command's first word; depth_lookup relies on its low half being 0x100.
    gpu_set_gp0_source(0x80000100);
    g_depth[0] = 100;
    g_depth[1] = 200;
    g_depth[2] = 400;
    for (uint32_t w : tri) gpu_write_gp0(w);
    // Each weight is the smallest depth divided by the vertex's own: 100/100, 100/200 and 100/400.
    // The weights come before the triangle they apply to.
    EXPECT_EQ(draws().front(), "w(1.000,0.500,0.250)");

    rec::calls.clear();
    // The lookup still returns 1 here, so the zero depth itself has to be rejected.
    g_depth[1] = 0;  // a vertex without a recorded depth
    for (uint32_t w : tri) gpu_write_gp0(w);
    EXPECT_EQ(draws().size(), 1u);
    // rfind with position 0 is a prefix test: the first entry is the plain triangle, with no
    // weights ahead of it.
    EXPECT_EQ(draws().front().rfind("ttri", 0), 0u);

    // This source value means that the words have no known address, so there is nothing to look
    // up.
    gpu_set_gp0_source(0xFFFFFFFF);
    for (uint32_t w : tri) gpu_write_gp0(w);
    gpu_set_perspective_texturing(0);
    for (uint32_t w : tri) gpu_write_gp0(w);

    uint64_t asked, supplied, off, nosrc, failed;
    gpu_geom_counters(&asked, &supplied, &off, &nosrc, &failed);
    // Four triangles asked, and the four outcomes below add up to the same number: one supplied,
    // one failed, one without a source, one with the feature off.
    EXPECT_EQ(asked - asked0, 4u);
    EXPECT_EQ(supplied - supplied0, 1u);
    EXPECT_EQ(failed - failed0, 1u);
    EXPECT_EQ(nosrc - nosrc0, 1u);
    EXPECT_EQ(off - off0, 1u);
}

TEST_F(GpuPrims, PreciseVerticesCarryOffsetsOverTheTrackedPosition) {
    GpuLinks links{};
    links.gte_precision_enabled = precise_on;
    links.gte_lookup_vertex = half_pixel_lookup;
    gpu_set_links(&links);
    open_area();
    // Drawing offset x 1, y 2. It must be added to the precise positions as well as to the integer
    // ones.
    gp0({0xE5000000u | 2u << 11 | 1u});
    rec::calls.clear();
    gp0({0x200000FF, V(0, 0), V(10, 0), V(0, 10)});
    // In 16.16 the first vertex is x (0 + 1) * 65536 + 32768 = 98304 and y 2 * 65536 = 131072. The
    // triangle itself keeps whole pixels.
    const std::vector<std::string> want = {"subpix(98304,131072,753664,131072,98304,786432)",
                                           "tri(1,2,11,2,1,12,001F)"};
    EXPECT_EQ(draws(), want);
}

TEST_F(GpuPrims, ShadedQuadCaptureHoldsAtMost32) {
    open_area();
    gpu_set_quad_capture();
    // Eight more quads than the capture holds; x tells them apart.
    for (int i = 0; i < 40; ++i)
        gp0({0x38000011, V(i, 0), 0x22, V(i + 5, 0), 0x33, V(i, 5), 0x44, V(i + 5, 5)});
    const CapturedQuad* q = nullptr;
    EXPECT_EQ(gpu_take_captured_quads(&q), 32u);
    ASSERT_NE(q, nullptr);
    // The last entry is quad 31, so the first 32 are kept and later ones dropped, not written over
    // older entries.
    EXPECT_EQ(q[31].x[0], 31);
    EXPECT_EQ(q[0].colour[3], 0x44u);
    gp0({0x38000011, V(0, 0), 0x22, V(5, 0), 0x33, V(0, 5), 0x44, V(5, 5)});
    // Taking the quads ends the capture but does not empty it, so the count stays 32.
    EXPECT_EQ(gpu_take_captured_quads(&q), 32u);  // disarmed: nothing added
}

// A command stream drawn by the software backend, pinned by the CRC-32 of
// VRAM: fill, upload, copy, flat and shaded triangles, lines and sprites.
TEST(GpuScene, SoftwareBackendImageIsStable) {
    gpu_set_links(nullptr);
    render_select_backend(RENDERER_SOFTWARE);
    gpu_reset(1);
    // Later words draw over earlier ones, so changing or reordering any of them can change the
    // checksum. The pixels checked one by one lie clear of the shapes drawn after them.
    const uint32_t words[] = {
        0xE3000000u, 0xE4000000u | 255u << 10 | 319u, 0xE5000000u, 0xE1000000u,
        0x02203040u, 0u, 240u << 16 | 320u,                                  // fill
        0xA0000000u, 300u << 16 | 400u, 2u << 16 | 4u, 0x7C1F03E0u, 0x001F7FFFu, 0x12345678u, 0x0F0F0F0Fu,
        0xA0000000u, 0u << 16 | 512u, 1u << 16 | 16u,                       // a 16-entry CLUT
        0x00000421u, 0x0C630842u, 0x14A51084u, 0x1CE718C6u, 0x25292108u, 0x2D6B294Au, 0x35AD318Cu, 0x3DEF39CEu,
        0x80000000u, 300u << 16 | 400u, 20u << 16 | 280u, 2u << 16 | 4u,     // copy
        0x200000FFu, V(10, 10), V(100, 20), V(40, 90),                       // flat triangle
        0x300000FFu, V(120, 10), 0x0000FF00u, V(200, 30), 0x00FF0000u, V(150, 100),
        0x4000FFFFu, V(0, 200), V(319, 120),                                 // line
        0x50FF0000u, V(0, 239), 0x000000FFu, V(319, 0),
        0x62808080u, V(250, 150), 40u << 16 | 50u,                           // semi rectangle
        0x7800FF00u, V(300, 220),
    };
    for (uint32_t w : words) gpu_write_gp0(w);
    // Covers all of VRAM at two bytes per pixel, including what no command touches, so leftovers
    // from elsewhere would show up.
    const uint32_t crc = hash_crc32(gpu_vram(), 2u * VRAM_PIXELS);
    const uint16_t* v = gpu_vram();
    // 0x203040 is red 0x40, green 0x30, blue 0x20. Shifted right by 3 that is 8, 6, 4, and 4 << 10
    // | 6 << 5 | 8 = 0x10C8.
    EXPECT_EQ(v[5 * VRAM_WIDTH + 5], 0x10C8);      // fill colour
    // Each upload word holds two pixels, low half first: 0x7C1F03E0 starts the row with 0x03E0.
    EXPECT_EQ(v[20 * VRAM_WIDTH + 280], 0x03E0);    // copied upload
    EXPECT_EQ(v[21 * VRAM_WIDTH + 283], 0x0F0F);
    EXPECT_EQ(v[400 * VRAM_WIDTH + 20], 0);        // outside everything
    EXPECT_EQ(crc, 0x45F691A7u) << std::hex << crc;
    gpu_reset(1);
}

}  // namespace

namespace {

uint32_t depth_100(uint32_t, uint32_t, uint32_t* z) {
    *z = 100;
    return 1;
}

// Equal depths still count as a weighted triangle: the counter follows weights being supplied, not
// their effect on the picture.
TEST(GpuGeometry, SoftwareBackendCountsWeightedTriangles) {
    GpuLinks links{};
    links.gte_lookup_vertex_guarded = [](uint32_t a, uint32_t w, uint32_t* z) { return int(depth_100(a, w, z)); };
    gpu_set_links(&links);
    render_select_backend(RENDERER_SOFTWARE);
    gpu_reset(1);
    gpu_set_perspective_texturing(1);
    gpu_set_gp0_source(0x80000100u);
    const uint64_t before = gpu_geom_w_count();
    // Sets the drawing area to (0,0)-(255,255), then sends a textured triangle with corners (0,0),
    // (10,0) and (0,10).
    for (uint32_t w : {0xE3000000u, 0xE4000000u | 255u << 10 | 255u, 0x24808080u, 0u, 0u, 10u, 0u, 10u << 16, 0u})
        gpu_write_gp0(w);
    EXPECT_EQ(gpu_geom_w_count() - before, 1u);
    // The switch and the links are global, so they are put back for the tests that follow.
    gpu_set_perspective_texturing(0);
    gpu_set_links(nullptr);
    gpu_reset(1);
}

}  // namespace
