// Widescreen: the aspect arithmetic, the margin and its hooks, suppression,
// the ordering-table UI squash and the native-wide picture.
#include "gpu_fixture.h"

#include "core/gte.h"
#include "gpu/gpu_state.h"
#include "gpu/gpu_wiring.h"
#include "gpu/services/geometry_hooks.h"
#include "gpu/services/ws_hooks.h"
#include "gpu/widescreen.h"
#include "gpu/widescreen_state.h"
#include "host/services/hash.h"
#include "psx_runtime.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Drives the widescreen module with display commands, draw commands and a small imitation of guest
// memory, then checks its return values, status fields and recorded draws. The fixture hands the
// module a frame counter and a memory reader through GpuLinks, so a test ages evidence by
// advancing the counter and sets game state by poking RAM. Each fixture test starts from a reset
// module and a 320-pixel display, because most expected numbers derive from that width. The last
// two tests work without the fixture: they install their own links and remove them before
// returning.
uint32_t g_frame = 100;
std::vector<uint8_t> g_ram(0x200000);
uint8_t g_scratch[0x400];
int g_mdec_recent = 0;

uint32_t* word_at(uint32_t address) {
    // Drops the segment bits and the two lowest address bits, so 0x80060012 and 0x00060010 reach
    // the same word. Scratchpad addresses go to their own 1 KiB array; everything else wraps
    // within 2 MiB, so no address can index outside the buffers.
    const uint32_t phys = address & 0x1FFFFFFCu;
    if (phys >= 0x1F800000u && phys < 0x1F800400u) return reinterpret_cast<uint32_t*>(g_scratch + (phys & 0x3FF));
    return reinterpret_cast<uint32_t*>(g_ram.data() + (phys & 0x1FFFFC));
}
void poke32(uint32_t a, uint32_t v) { *word_at(a) = v; }
// Bit 1 of the address picks the half of the word: 0x1F800176 writes two bytes into the word at
// scratchpad offset 0x174. Bit 0 is ignored.
void poke16(uint32_t a, uint16_t v) { std::memcpy(reinterpret_cast<uint8_t*>(word_at(a)) + (a & 2), &v, 2); }
void poke8(uint32_t a, uint8_t v) { reinterpret_cast<uint8_t*>(word_at(a))[a & 3] = v; }

// Packs a vertex with y in the upper half and x in the lower. The masks keep a negative x from
// spilling into y: V(-40, 10) is 0x000AFFD8.
constexpr uint32_t V(int x, int y) { return uint32_t(y & 0xFFFF) << 16 | uint32_t(x & 0xFFFF); }

class Widescreen : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        // Static, so the record outlives the call that passes its address. The lambdas capture
        // nothing, which lets them convert to plain function pointers; they reach the test state
        // through the globals.
        static const GpuLinks links = [] {
            GpuLinks l{};
            l.frame_number = [] { return g_frame; };
            l.guest_read32 = [](uint32_t a, uint32_t* v) {
                *v = *word_at(a);
                return 1;
            };
            return l;
        }();
        gpu_set_links(&links);
        g_frame = 100;
        std::fill(g_ram.begin(), g_ram.end(), 0);
        std::memset(g_scratch, 0, sizeof g_scratch);
        g_mdec_recent = 0;
        ws_reset();
        // Installed after the reset, so the reset cannot drop it. The probe ignores its argument
        // and answers with whatever the test has put in g_mdec_recent.
        ws_set_mdec_probe([](int) { return g_mdec_recent; });
        // A displayed 320 x 240 15-bit picture at VRAM x 0.
        gpu_write_gp1(0x08000001u);
        // The horizontal range counts GPU clocks, 8 to a pixel in this mode: (0xC60 - 0x260) / 8 =
        // 320 pixels.
        gpu_write_gp1(0x06000000u | 0xC60u << 12 | 0x260u);
        gpu_write_gp1(0x05000000u);
        gpu_write_gp1(0x03000000u);
    }
    void TearDown() override {
        ws_set_mdec_probe(nullptr);
        ws_reset();
        GpuTest::TearDown();
    }
    // Widescreen acting on every frame (a game that is all 2D).
    static void wide(int num, int den, int mode) {
        // Without this flag, a test that shows no 3D evidence would find widescreen suppressed,
        // and the margin and squash checks would see plain 4:3 behaviour.
        ws_set_full_2d(1);
        ws_configure(num, den, 0, 0, mode);
        // The suppression answer is cached, and the frame number need not have moved since it was
        // taken, so it is dropped to let the new settings count at once.
        ws_clear_suppressed_cache();
    }
};

TEST_F(Widescreen, AspectGivesSquashRatioAndMargin) {
    struct Case {
        int num, den, mode, display_width, guard;
        int sn, sd, margin;
    };
    // The squash is 4:3 divided by the target aspect: 4 * 9 / (3 * 16) = 3/4. The margin is half
    // the added width, rounded down: 320 * 4/3 is 426, which leaves 106 extra pixels or 53 a side.
    // At 21:9 the width is 560, giving 120 a side, and at 368 pixels it is 490, giving 61.
    const Case cases[] = {
        {0, 0, 1, 320, 0, 1, 1, 0},     // defaults 4:3: nothing to squash
        {16, 9, 1, 320, 0, 3, 4, 53},   // x-squash 3/4
        {16, 9, 1, 320, 8, 3, 4, 61},   // the guard widens every test
        {21, 9, 1, 320, 0, 4, 7, 120},  // 36:63 reduced
        {16, 9, 2, 320, 0, 1, 1, 53},   // native-wide: no squash, margin from the picture
        {16, 9, 2, 368, 0, 1, 1, 61},
        {4, 3, 2, 320, 0, 1, 1, 0},
        {16, 9, 0, 320, 0, 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.num << ":" << c.den << " mode " << c.mode << " W " << c.display_width);
        if (c.display_width == 368) {
            gpu_write_gp1(0x08000041u);
            // The 368-pixel mode spends 7 clocks on each pixel, so the range must be computed with
            // 7 for the measured width to come out as 368.
            gpu_write_gp1(0x06000000u | (0x260u + 368u * 7u) << 12 | 0x260u);
        } else {
            // Set again for every other row, because the 368-pixel row would otherwise leave its
            // mode behind for the rows after it.
            gpu_write_gp1(0x08000001u);
            gpu_write_gp1(0x06000000u | 0xC60u << 12 | 0x260u);
        }
        ws_set_guard(c.guard);
        wide(c.num, c.den, c.mode);
        int sn = 0, sd = 0;
        ws_squash_ratio(&sn, &sd);
        EXPECT_EQ(sn, c.sn);
        EXPECT_EQ(sd, c.sd);
        EXPECT_EQ(ws_margin(), c.margin);
        WidescreenStatus st{};
        ws_get_status(&st);
        EXPECT_EQ(st.mode, c.mode);
        // The extra width covers both sides and leaves out the guard: 2 * 53 = 106 at 320 pixels.
        // Modes other than 2 report 0.
        EXPECT_EQ(st.nw_extra, c.mode == 2 ? 2 * (c.margin - c.guard) : 0);
    }
}

TEST_F(Widescreen, AngleWidening) {
    // Angles use 4096 units to a turn, and the tangent grows by (160 + margin) / 160. For 512 (45
    // degrees) it becomes 213/160 = 1.331, whose angle is 604 units. Results stop at 1023, just
    // under a right angle, and a zero or negative margin returns the angle unchanged.
    const struct {
        int angle, margin, widened;
    } cases[] = {
        {512, 53, 604}, {256, 53, 329}, {0, 53, 0}, {1024, 53, 1023}, {3000, 53, 1023}, {300, 0, 300}, {300, -4, 300},
    };
    for (const auto& c : cases) EXPECT_EQ(ws_widen_angle(c.angle, c.margin), c.widened) << c.angle << " " << c.margin;

    // An angle site replaces ADDIU rt, zero, 512 by the widened value and counts the hit.
    const uint32_t addiu = 9u << 26 | 4u << 16 | 512u;
    // The changed word has the immediate 513. A site must match by instruction word as well as by
    // address, so this lookup fails although the address is registered.
    const uint32_t addr = 0x80012340u, wrong = addiu + 1;
    ws_set_angle_sites(&addr, &addiu, 1);
    wide(16, 9, 1);
    int32_t out = 0;
    EXPECT_EQ(ws_widen_angle_site(0x00012340u, wrong, &out), 0);
    // The site was registered at 0x80012340 and is found through 0xA0012340, so segment bits do
    // not matter. Only this successful lookup raises the hit count.
    ASSERT_EQ(ws_widen_angle_site(0xA0012340u, addiu, &out), 1);
    EXPECT_EQ(out, 604);
    WidescreenStatus st{};
    ws_get_status(&st);
    EXPECT_EQ(st.angle_hits, 1u);
    EXPECT_EQ(st.angle_max_widened, 604);
}

TEST_F(Widescreen, CullHooksWidenByTheMarginAndReduceToPlainTestsWithout) {
    wide(16, 9, 1);  // margin 53
    struct Case {
        const char* name;
        int (*hook)(int32_t, int32_t);
        int32_t a, b;
        int wide, plain;
    };
    // The values sit on either side of the moved limits. With margin 53, 372 is below 320 + 53 but
    // 373 is not, and -54 is below -53 while -53 itself is not. 0xFFD8 is -40 as a 16-bit value,
    // so it passes once the left margin is allowed. The same rows run again below with widescreen
    // off.
    const Case cases[] = {
        {"lt_widened inside margin", ws_cull_lt_widened, 372, 320, 1, 0},
        {"lt_widened beyond margin", ws_cull_lt_widened, 373, 320, 0, 0},
        {"lt_narrowed", ws_cull_lt_narrowed, -54, 0x10000, 1, 1},
        {"lt_narrowed at edge", ws_cull_lt_narrowed, -53, 0, 0, 1},
        {"range_signed left margin", ws_cull_range_signed, -40, 320, 1, 0},
        {"range_unsigned", ws_cull_range_unsigned, 0xFFD8, 320, 1, 0},
        {"negative", [](int32_t a, int32_t) { return ws_cull_negative_test(a); }, -53, 0, 0, 1},
        {"negative past margin", [](int32_t a, int32_t) { return ws_cull_negative_test(a); }, -54, 0, 1, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.hook(c.a, c.b), c.wide) << c.name << " (wide)";
    EXPECT_EQ(ws_scale_by_aspect(300), 400);
    // Scaling truncates towards zero: -301 * 4/3 is -401.33 and gives -401, not -402.
    EXPECT_EQ(ws_scale_by_aspect(-301), -401);
    EXPECT_EQ(ws_unscale_by_aspect(400), 300);
    // Here x lies in the upper half of the word: 320 * 4/3 is 426.67, cut to 426 before it is
    // shifted back.
    EXPECT_EQ(ws_scale_upper_x(320 << 16), 426 << 16);
    // When wide, the loaded clip limit is replaced by the largest signed value, so a signed
    // comparison against it cannot reject anything nearer; when plain, the loaded 5 passes
    // through.
    EXPECT_EQ(ws_clip_load_value(5), 0x7FFFFFFF);
    EXPECT_EQ(ws_cull_result_when_wide(0, 1), 1);

    ws_configure(4, 3, 0, 0, 0);
    for (const Case& c : cases) EXPECT_EQ(c.hook(c.a, c.b), c.plain) << c.name << " (plain)";
    EXPECT_EQ(ws_scale_by_aspect(300), 300);
    EXPECT_EQ(ws_clip_load_value(5), 5);
    EXPECT_EQ(ws_cull_result_when_wide(0, 1), 0);
}

TEST_F(Widescreen, SiteListsKeepTheirCapacityAndMaskAddresses) {
    std::vector<uint32_t> sites;
    // Offers 70 addresses to a list that holds 64. Index 63 is the last one kept and index 64 the
    // first one dropped; the surplus is ignored without disturbing the rest.
    for (uint32_t i = 0; i < 70; ++i) sites.push_back(0x80010000u + 4 * i);
    ws_set_depth_sites(sites.data(), int(sites.size()));
    EXPECT_TRUE(ws_is_depth_site(0x00010000u + 4 * 63));
    EXPECT_FALSE(ws_is_depth_site(0x80010000u + 4 * 64));
    EXPECT_FALSE(ws_is_slti_site(0x80010000u));
    // The interpreter's quick filter follows the tables.
    EXPECT_TRUE(ws_site_maybe(0x80010000u + 4 * 63));
    EXPECT_FALSE(ws_site_maybe(0x80010000u + 4 * 64));
    // A null list with count 0 empties the table. The quick filter has to be updated with it, or
    // the interpreter would go on seeing a site that no longer exists.
    ws_set_depth_sites(nullptr, 0);
    EXPECT_FALSE(ws_site_maybe(0x80010000u));
}

TEST_F(Widescreen, SuppressionTruthTable) {
    constexpr uint32_t kState = 0x801F0004u;
    const uint32_t playing = 0x44454D4Fu;
    struct Case {
        const char* name;
        int mode, full_2d, gte_mode, gte_units, state, is24, mdec, tag, suppressed;
    };
    // In the state column, -1 registers no gameplay state, 0 registers one whose word does not
    // match, and 1 registers a matching one. A match alone is not enough in mode 1, which still
    // wants 3D activity. A 24-bit display or a recent movie suppresses even a game marked as all
    // 2D.
    const Case cases[] = {
        {"mode 0 never suppresses", 0, 0, 0, 0, -1, 0, 0, 0, 0},
        {"no evidence of gameplay", 1, 0, 0, 0, -1, 0, 0, 0, 1},
        {"a 2D-only game", 1, 1, 0, 0, -1, 0, 0, 0, 0},
        {"gameplay state but no 3D", 1, 0, 0, 0, 1, 0, 0, 0, 1},
        {"gameplay state, GTE-driven 3D", 1, 0, 1, 9, 1, 0, 0, 0, 0},
        {"menu state", 1, 0, 1, 9, 0, 0, 0, 0, 1},
        {"GTE activity alone", 2, 0, 1, 9, -1, 0, 0, 0, 0},
        {"two GTE units are not activity", 2, 0, 1, 2, -1, 0, 0, 0, 1},
        {"24-bit movie", 1, 1, 0, 0, -1, 1, 0, 0, 1},
        {"movie decoded lately", 2, 1, 0, 0, -1, 0, 1, 0, 1},
        {"sprite tag without 3D", 1, 0, 0, 0, -1, 0, 0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from a reset module and a new frame, so evidence and cached answers from
        // the row before cannot decide this one. The probe is installed again after the reset.
        ws_reset();
        ws_set_mdec_probe([](int) { return g_mdec_recent; });
        ++g_frame;
        ws_set_full_2d(c.full_2d);
        ws_set_gte_game_mode(c.gte_mode);
        if (c.state >= 0) {
            ws_set_gameplay_state(kState, &playing, 1);
            poke32(kState, c.state ? playing : 0);
        }
        ws_configure(16, 9, c.tag ? 0x801F0010u : 0u, 0, c.mode);
        if (c.gte_units) ws_count_gte_ops(c.gte_units);
        // Bit 4 of the display mode selects 24-bit colour, which is how the movie row differs from
        // the others.
        gpu_write_gp1(c.is24 ? 0x08000011u : 0x08000001u);
        g_mdec_recent = c.mdec;
        if (c.tag) {
            CpuContext ctx{};
            ctx.gpr[4] = 0x80050000u;
            ctx.read32 = [](uint32_t) { return 0u; };
            ws_sprite_tag(&ctx);
        }
        // Drops any answer cached while the row was being set up, so the check sees all of its
        // inputs.
        ws_clear_suppressed_cache();
        EXPECT_EQ(ws_suppressed(), c.suppressed);
    }
}

TEST_F(Widescreen, ThreeDEvidenceNeedsTwoFramesOfFourOffscreenPolygons) {
    const uint32_t offscreen_tri[4] = {0x20FFFFFFu, V(-40, 10), V(30, 10), V(0, 50)};
    const uint32_t onscreen_tri[4] = {0x20FFFFFFu, V(40, 10), V(80, 10), V(60, 50)};
    // Advances the frame before drawing, so each call is a separate frame. The on-screen triangles
    // show that polygons lying wholly inside the picture add nothing to the count.
    auto frame = [&](int offscreen, int onscreen) {
        ++g_frame;
        for (int i = 0; i < offscreen; ++i) ws_note_draw_command(offscreen_tri, 0xFFFFFFFFu, 0);
        for (int i = 0; i < onscreen; ++i) ws_note_draw_command(onscreen_tri, 0xFFFFFFFFu, 0);
    };
    WidescreenStatus st{};
    frame(3, 10);
    frame(3, 10);
    ws_get_status(&st);
    EXPECT_EQ(st.last_3d_frame, kWsFrameNever);
    EXPECT_EQ(st.prev_offscreen, 3);
    // The first frame with four off-screen polygons records nothing, because the frame before it
    // had only three. The next one completes the pair and is recorded during that same frame,
    // without waiting for it to end.
    frame(4, 0);
    ws_get_status(&st);
    EXPECT_EQ(st.last_3d_frame, kWsFrameNever);
    frame(4, 0);
    ws_get_status(&st);
    EXPECT_EQ(st.last_3d_frame, int32_t(g_frame));

    // The evidence holds widescreen on for six frames after it.
    const uint32_t playing = 1;
    ws_set_gameplay_state(0x801F0004u, &playing, 1);
    poke32(0x801F0004u, 1);
    ws_configure(16, 9, 0, 0, 1);
    // The age limit is inclusive: six frames after the evidence widescreen still acts, and on the
    // seventh it is suppressed. No cache clear is needed here, since the frame number itself
    // moves.
    g_frame += 6;
    EXPECT_EQ(ws_suppressed(), 0);
    g_frame += 1;
    EXPECT_EQ(ws_suppressed(), 1);
}

TEST_F(Widescreen, CensusWritesRowsOfTheAskedFrames) {
    const uint32_t tri[4] = {0x20FFFFFFu, V(-40, 10), V(30, 12), V(0, 50)};
    // The census takes the camera position from guest memory. This halfword is signed, so 0xFFF0
    // appears as -16 in the cam_x column.
    poke16(0x1F800176u, 0xFFF0);
    ws_note_draw_command(tri, 0x80041000u, 64);
    ++g_frame;
    ws_note_draw_command(tri, 0x80041010u, 64);
    EXPECT_EQ(ws_census_total(), 2u);
    const std::string dir = std::getenv("KELVANE_TEST_TMP") ? std::getenv("KELVANE_TEST_TMP") : "/tmp";
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/ws_census.csv";
    // Both commands were counted, but only the second falls in frame 101, so one row is written.
    // Its x and y are the first vertex, xmin and xmax span all three, and base_x is the 64 passed
    // with the command.
    EXPECT_EQ(ws_census_write_csv(101, 101, path.c_str()), 1);
    std::ifstream f(path);
    std::string header, row;
    std::getline(f, header);
    std::getline(f, row);
    EXPECT_EQ(header, "frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged");
    EXPECT_EQ(row, "101,0x80041010,-16,0,-40,10,-40,30,64,0x20,0");
    // A range that selects no rows returns 0, while a file that cannot be opened returns -1, so
    // callers can tell the two apart.
    EXPECT_EQ(ws_census_write_csv(102, 101, path.c_str()), 0);
    EXPECT_EQ(ws_census_write_csv(0, 200, "/nonexistent-dir/x.csv"), -1);
}

// An ordering table in guest RAM: an empty head packet, then one packet per
// 16 x 16 textured rectangle (at 0x40004 + 20 i, its command one word on).
uint32_t build_table(const std::vector<int>& xs, int y, bool with_empty_head = true) {
    uint32_t at = 0x40000;
    const uint32_t head = at;
    if (with_empty_head) {
        // A zero length in the top byte makes this an empty packet that only links to the next
        // word.
        poke32(at, at + 4 * 1);
        at += 4;
    }
    for (size_t i = 0; i < xs.size(); ++i) {
        // Each rectangle takes 20 bytes, a link word and four command words, and 0xFFFFFF ends the
        // chain. With three items the packets sit at 0x40004, 0x40018 and 0x4002C, the addresses
        // the squash test relies on.
        const uint32_t next = i + 1 < xs.size() ? at + 20 : 0xFFFFFF;
        poke32(at, 4u << 24 | next);
        poke32(at + 4, 0x64808080u);
        poke32(at + 8, V(xs[i], y));
        poke32(at + 12, 0);
        poke32(at + 16, 16u << 16 | 16u);
        at += 20;
    }
    // With no items, the head would link to a word that was never written, so it becomes the end
    // marker instead.
    if (xs.empty()) poke32(head, 0xFFFFFF);
    return head;
}

TEST_F(Widescreen, UiItemsAreRankedGroupedAndSquashedAboutTheirAnchors) {
    ws_set_ui_squash(1);
    wide(16, 9, 1);
    // Left, middle and right HUD pieces far apart: three groups.
    const uint32_t head = build_table({8, 150, 296}, 200);
    // Ranking walks the whole table before anything is drawn, because an item's anchor depends on
    // the other items in its group.
    ws_rank_primitives(head);
    WidescreenStatus st{};
    ws_get_status(&st);
    EXPECT_EQ(st.rank, 0);
    EXPECT_EQ(st.dense, 0);
    open_area();
    // Positions move to 3/4 of their distance from the anchor and width 16 becomes 12. From the
    // left edge 8 becomes 6; from the centre, 160 - 10 * 3/4 = 152.5 gives 152; from the right
    // edge, 320 - 24 * 3/4 = 302.
    const struct {
        uint32_t packet;
        int x;
        const char* draw;
    } cases[] = {
        {0x40004, 8, "trects(6,200,12,16,0,0,16,16,clut=0,0,tp=000)"},        // about the left edge
        {0x40018, 150, "trects(152,200,12,16,0,0,16,16,clut=0,0,tp=000)"},    // about the centre
        {0x4002C, 296, "trects(302,200,12,16,0,0,16,16,clut=0,0,tp=000)"},    // about the right edge
    };
    for (const auto& c : cases) {
        rec::calls.clear();
        // The source is the address of the command word, one word past the packet's link. It ties
        // the drawn rectangle to its ranked item and so to its anchor.
        gpu_set_gp0_source(c.packet + 4);
        gp0({0x64808080u, V(c.x, 200), 0u, 16u << 16 | 16u});
        ASSERT_EQ(draws().size(), 1u);
        EXPECT_EQ(draws()[0], c.draw);
    }
    ws_get_status(&st);
    EXPECT_EQ(st.ui_squash_applied, 3u);
}

TEST_F(Widescreen, ManyUiItemsAnchorAtTheCentreAndATableWithoutEmptyPacketHasNone) {
    ws_set_ui_squash(1);
    wide(16, 9, 1);
    std::vector<int> xs;
    // Scatters 32 items over the width. That many make the table dense, so they are anchored at
    // 160 and no group takes the left edge, even though some items start there.
    for (int i = 0; i < 32; ++i) xs.push_back((i * 37) % 300);
    ws_rank_primitives(build_table(xs, 100));
    WidescreenStatus st{};
    ws_get_status(&st);
    EXPECT_EQ(st.dense, 1);
    char json[16384];
    ws_ui_groups_json(json, sizeof json);
    EXPECT_NE(std::string(json).find("\"anchor\":160"), std::string::npos);
    EXPECT_EQ(std::string(json).find("\"anchor\":0,"), std::string::npos);

    // Without an empty packet in the table there is nothing to rank from, so the rank is -1 even
    // though the table holds items.
    ws_rank_primitives(build_table({8, 150}, 100, false));
    ws_get_status(&st);
    EXPECT_EQ(st.rank, -1);
}

TEST_F(Widescreen, NativeWideBackdropStretchAndHudShift) {
    ws_set_nw_backdrop(1);
    ws_set_nw_hud_corners(1);
    wide(16, 9, 2);
    // Asserted first because every coordinate below is built on this margin. The full-width
    // backdrop grows from 0..320 to -53..373.
    ASSERT_EQ(ws_nw_margin(), 53);
    int xs[4] = {0, 320, 0, 320}, ys[4] = {0, 0, 240, 240};
    ASSERT_EQ(ws_nw_backdrop_quad(xs, ys), 1);
    EXPECT_EQ(xs[0], -53);
    EXPECT_EQ(xs[1], 373);
    int small[4] = {10, 200, 10, 200}, sys[4] = {0, 0, 40, 40};  // too short to be a backdrop
    EXPECT_EQ(ws_nw_backdrop_quad(small, sys), 0);

    const struct {
        int x, w, shift;
    } hud[] = {{8, 16, -53}, {150, 16, 0}, {300, 16, 53}};
    for (const auto& h : hud) EXPECT_EQ(ws_hud_corner_shift(h.x, h.w), h.shift) << h.x;
    // Both ends move by the same -53, so the line keeps its length of 16. The second coordinate
    // array may be null.
    int line[2] = {4, 20};
    ws_hud_corner_shift_xs(line, nullptr, 2);
    EXPECT_EQ(line[0], -49);
    EXPECT_EQ(line[1], -33);
}

TEST_F(Widescreen, HudSpriteSquashKeepsWidthOneAndBackdropMarginPinsEdges) {
    ws_configure(16, 9, 0, 1, 1);
    ws_set_full_2d(1);
    int x = 8;
    // Three quarters of 1 would truncate to 0 and make the sprite vanish, so the width is held at
    // 1.
    EXPECT_EQ(ws_ui_squash_tagged_sprite(&x, 0, 1), 1);
    // Set again because the call writes the squashed position back through the pointer.
    x = 8;
    EXPECT_EQ(ws_ui_squash_tagged_sprite(&x, 0, 16), 12);
    EXPECT_EQ(x, 6);

    ws_set_auto_flags(0, 1);
    ws_configure(16, 9, 0, 0, 2);
    // A margin of -1 pins the edges to fixed extremes whatever x is: 0x7FFF on one side and 0 on
    // the other. A margin of 10 simply moves the edge, 100 to 110.
    ws_set_backdrop_margin(-1);
    EXPECT_EQ(ws_backdrop_adjust_x(100, 1, 8), 0x7FFF);
    EXPECT_EQ(ws_backdrop_adjust_x(100, 0, 8), 0);
    ws_set_backdrop_margin(10);
    EXPECT_EQ(ws_backdrop_adjust_x(100, 1, -8), 110);
    char json[4096];
    ws_backdrop_ring_json(json, sizeof json);
    EXPECT_NE(std::string(json).find("\"seq\":3"), std::string::npos);
    // The third call passed -8, yet its ring entry shows a wc of 8.
    EXPECT_NE(std::string(json).find("\"k\":2,\"wc\":8,\"o\":100,\"fin\":110"), std::string::npos);
}

TEST_F(Widescreen, AspectConeKeepsBandAndHysteresisAndHonoursQueues) {
    // The camera looks along +z; a 45-degree cone; objects of type 3 queue
    // in queue 0 (capacity 10, reserve 2).
    constexpr uint32_t kForward = 0x80060000u, kQueue = 0x80060010u, kObjA = 0x80061000u, kObjB = 0x80062000u;
    // A unit vector along z in fixed point, where 4096 stands for 1.0.
    poke16(kForward, 0);
    poke16(kForward + 2, 0);
    poke16(kForward + 4, 4096);
    poke8(kObjA + 8, 3);
    poke8(kObjB + 8, 3);
    WsAspectCone cone{};
    cone.forward_addr = kForward;
    cone.object_type_offset = 8;
    cone.hysteresis_pixels = 20;
    cone.queue_reserve = 2;
    cone.queue_count_addrs[0] = kQueue;
    cone.queue_capacities[0] = 10;
    cone.queue_type_masks[0] = 1u << 3;
    const uint32_t slti = 10u << 26 | 2u << 16 | 724u;
    const WsAspectConeSite site{0x80013000u, slti, 724, 4, 5, 6, 7, 1};
    ws_set_aspect_cone(&cone, &site, 1);
    ws_set_guard(20);
    ws_configure(4, 3, 0, 0, 0);
    // The second argument is the game's own comparison result, handed back unchanged when there is
    // no margin. Here 1 means outside the cone and 0 means keep the object.
    EXPECT_EQ(ws_aspect_cone_decide(0x80013000u, 1, kObjA, 1250, 1000, 0), 1) << "no margin: the game decides";

    // Forces the margin although the aspect is still 4:3. With the guard of 20 this gives the
    // three limits: 53 - 20 = 33 for plain inside, 53 for the band, and 53 + 20 = 73 with the
    // hysteresis.
    ws_override_margin(53);
    // Half-angle tangent about 1.0001: the plain cone reaches x = 1000 at
    // z = 1000, 33 pixels of widening 1206, 53 pixels 1331, 73 pixels 1456.
    struct Step {
        uint32_t object;
        int x, queue_count, result;
    };
    // The order matters, because whether an object was kept carries over to later steps. Object A
    // survives at 1400 only because the step before kept it at 1250, while B at the same place has
    // no such history. The queue refuses band objects from 10 - 2 = 8 entries upwards, so 7 still
    // passes.
    const Step steps[] = {
        {kObjA, 900, 0, 0},    // inside
        {kObjA, 1250, 0, 0},   // band, queue has room
        {kObjA, 1400, 0, 0},   // kept before: hysteresis
        {kObjB, 1400, 0, 1},   // never kept: outside
        {kObjB, 1250, 8, 1},   // band with the queue at capacity - reserve
        {kObjB, 1250, 7, 0},
        {kObjA, 2000, 0, 1},   // beyond hysteresis
    };
    for (const Step& s : steps) {
        // Each step is a new frame, so the hysteresis works from an earlier frame's decision and
        // the queue count is read afresh.
        ++g_frame;
        poke16(kQueue, uint16_t(s.queue_count));
        EXPECT_EQ(ws_aspect_cone_decide(0x80013000u, 1, s.object, s.x, 1000, 0), s.result) << s.x;
    }
    WsAspectConeSiteInfo info{};
    ASSERT_EQ(ws_find_aspect_cone_site(0x00013000u, &info), 1);
    EXPECT_EQ(info.address, 0x80013000u);
    // Eight hits are the seven steps plus the earlier call without a margin. The band count comes
    // from the second and sixth steps.
    EXPECT_EQ(info.counters[0], 8u);  // hits
    EXPECT_EQ(info.counters[4], 2u);  // band
    EXPECT_EQ(info.counters[5], 1u);  // hysteresis
    EXPECT_EQ(info.counters[7], 1u);  // queue full
    WidescreenStatus st{};
    ws_get_status(&st);
    EXPECT_EQ(st.queue_max[0], 8);

    // The register form reads object and coordinates from the named registers.
    uint32_t gprs[32] = {};
    gprs[4] = kObjA;
    gprs[5] = 900;
    gprs[6] = 1000;
    int32_t out = -1;
    EXPECT_EQ(ws_aspect_cone_test(gprs, 0x80013000u, slti, 1, &out), 1);
    EXPECT_EQ(out, 0);
    // A different instruction word at a known address is not treated as a site, so the function
    // returns 0 and leaves the comparison to the caller.
    EXPECT_EQ(ws_aspect_cone_test(gprs, 0x80013000u, slti + 1, 1, &out), 0);
}

// The GTE reaches the widescreen state through the hooks the GPU wiring
// installs: its vertex counts mark GTE-driven gameplay, and precise_nclip
// asks for its precise mode.
TEST(WidescreenLinks, GteCountsAndPreciseNclipReachTheGte) {
    // Static so that the lambda below can read it without a capture, which it needs to convert to
    // a plain function pointer.
    static uint32_t frame = 50;
    GpuLinks links{};
    links.frame_number = [] { return frame; };
    // Fills in the precision hooks before the links are installed; the precise-mode checks at the
    // end go through them.
    gpu_precision_links(&links);
    gpu_set_links(&links);
    ws_reset();
    ws_set_gte_game_mode(1);
    ws_configure(16, 9, 0, 0, 1);
    EXPECT_EQ(ws_gameplay_ok(), 0);
    // Three units are enough to count as activity, whereas the truth table above shows that two
    // are not.
    ws_count_gte_ops_hook(3);  // one RTPT
    EXPECT_EQ(ws_gameplay_ok(), 1);
    frame += 46;
    EXPECT_EQ(ws_gameplay_ok(), 0) << "45 frames after the last GTE-active frame";

    // Starts from a known off state, so the following 1 can come only from the precise_nclip
    // setting.
    gte_set_vertex_cache(0);
    ws_set_precise_nclip(1);
    EXPECT_EQ(gte_vertex_cache_enabled(), 1);
    ws_set_precise_nclip(0);
    EXPECT_EQ(gte_vertex_cache_enabled(), 0);
    ws_reset();
    // The links live on this function's stack, so they are removed before it returns.
    gpu_set_links(nullptr);
}

TEST(WidescreenPicture, NativeWideSideBufferHoldsTheMargins) {
    GpuLinks links{};
    links.frame_number = [] { return 7u; };
    gpu_set_links(&links);
    render_select_backend(RENDERER_SOFTWARE);
    gpu_reset(1);
    ws_reset();
    ws_set_full_2d(1);
    gpu_write_gp1(0x08000001u);
    gpu_write_gp1(0x06000000u | 0xC60u << 12 | 0x260u);
    gpu_write_gp1(0x05000000u);
    gpu_write_gp1(0x03000000u);
    // Sets the drawing area to 0,0..319,239 with no offset. The shapes below reach past it on both
    // sides, so they show up in the margins only because native-wide drawing extends the clip
    // there.
    for (uint32_t w : {0xE3000000u, 0xE4000000u | 239u << 10 | 319u, 0xE5000000u}) gpu_write_gp0(w);
    ws_configure(16, 9, 0, 0, 2);
    ASSERT_TRUE(render_has_wide_rows());
    const uint32_t words[] = {
        0x02402010u, 0u, 240u << 16 | 320u,                       // background fill reaches the margins
        0x300000FFu, V(-50, 20), 0x0000FF00u, V(60, 120), 0x00FF0000u, V(-50, 220),   // left of the picture
        0x20F0F000u, V(300, 30), V(372, 100), V(300, 170),         // right of the picture
        0x60FFFFFFu, V(150, 110), V(20, 20),                       // centre
    };
    for (uint32_t w : words) gpu_write_gp0(w);
    // 320 plus 53 on each side gives 426, so picture column x is found at buffer column x + 53.
    const int W = 320 + ws_extra_width(), H = 240;
    ASSERT_EQ(W, 426);
    std::vector<uint32_t> rgb(size_t(W) * H);
    ASSERT_GT(render_read_wide_rows_rgb(rgb.data(), W * 4, 0, 0, H), 0);
    if (const char* dir = std::getenv("KELVANE_WS_PICTURE")) {
        std::ofstream f(std::string(dir) + "/native_wide.ppm", std::ios::binary);
        f << "P6\n" << W << " " << H << "\n255\n";
        for (uint32_t p : rgb) f.put(char(p >> 16)).put(char(p >> 8)).put(char(p));
    }
    // The fill colour 0x402010 is stored blue first and keeps 5 bits a channel: red 2, green 4,
    // blue 8. Expanding these to 8 bits repeats the top bits, giving 0x10, 0x21 and 0x42.
    const uint32_t background = 0x102142u;
    EXPECT_EQ(rgb[size_t(5) * W + 2] & 0xFFFFFF, background);            // the fill reaches the left margin
    EXPECT_EQ(rgb[size_t(5) * W + W - 2] & 0xFFFFFF, background);        // and the right one
    // The triangle is shaded, so its colour here is a blend; the spot check only asks that
    // something was drawn, and the checksum below pins the exact value.
    EXPECT_NE(rgb[size_t(120) * W + 10] & 0xFFFFFF, background);         // the triangle left of the picture
    EXPECT_EQ(rgb[size_t(100) * W + 53 + 360] & 0xFFFFFF, 0x00F7F7u);    // the one right of it
    EXPECT_EQ(rgb[size_t(120) * W + 53 + 160] & 0xFFFFFF, 0xFFFFFFu);    // the centre square, shifted by the margin
    EXPECT_EQ(hash_crc32(rgb.data(), rgb.size() * 4), 0xA093CBF5u) << std::hex << hash_crc32(rgb.data(), rgb.size() * 4);
    ws_reset();
    gpu_set_links(nullptr);
    gpu_reset(1);
}

}  // namespace
