// The OpenGL backend's native-wide side targets: slots, replicas of
// primitives in the margins, the fast path's copy of the canonical window,
// backdrop stretch, full-width rectangles, side fills and reads, and the
// same frame against the software backend's side buffer.
#include <cstring>
#include <functional>

#include "gl_fixture.h"
#include "gpu/gl_api.h"
#include "gpu/gl_internal.h"
#include "gpu/widescreen.h"

namespace {

constexpr int kW = 426, kM = 53;  // 16:9 around a 320-pixel picture: C = 320

uint32_t yx(int x, int y) { return uint32_t(y) << 16 | uint32_t(x & 0xFFFF); }

constexpr uint32_t kRed = 0xFFFF0000u, kGreen = 0xFF00FF00u, kBlue = 0xFF0000FFu, kWhite = 0xFFFFFFFFu,
                   kBlack = 0xFF000000u;

std::vector<uint32_t> flat_tri(uint32_t bgr, int x0, int y0, int x1, int y1, int x2, int y2) {
    return {0x20000000u | bgr, yx(x0, y0), yx(x1, y1), yx(x2, y2)};
}
std::vector<uint32_t> flat_rect(uint32_t bgr, int x, int y, int w, int h) {
    return {0x60000000u | bgr, yx(x, y), uint32_t(h) << 16 | uint32_t(w)};
}
// GP0 fill (VRAM only, never a side target).
std::vector<uint32_t> fill(uint32_t bgr, int x, int y, int w, int h) {
    return {0x02000000u | bgr, yx(x, y), uint32_t(h) << 16 | uint32_t(w)};
}

// Four 64-texel stripes red, green, blue, white in a 15-bit page at x 512.
std::vector<uint32_t> stripes() {
    std::vector<uint32_t> w;
    const uint32_t colours[4] = {0x0000FF, 0x00FF00, 0xFF0000, 0xFFFFFF};
    for (int i = 0; i < 4; ++i) {
        const std::vector<uint32_t> f = fill(colours[i], 512 + 64 * i, 0, 64, 256);
        w.insert(w.end(), f.begin(), f.end());
    }
    w.push_back(0xE1000000u | 8u | 2u << 7);  // texture page (512, 0), 15-bit
    return w;
}
// A raw textured rectangle sampling from u = 0.
std::vector<uint32_t> tex_rect(int x, int y, int w, int h) {
    return {0x65000000u, yx(x, y), 0u, uint32_t(h) << 16 | uint32_t(w)};
}

struct WideImage {
    int w = 0, h = 0;
    std::vector<uint32_t> px;
    uint32_t at(int x, int y) const { return px[size_t(y) * w + x]; }
};

WideImage read_wide(int key) {
    WideImage img;
    const int S = render_get_internal_scale();
    img.px.assign(size_t(kW) * S * 512 * S, 0);
    const int n = render_read_wide_buffer_rgb(img.px.data(), int(img.px.size()), &img.w, &img.h, key);
    if (n <= 0) img.px.clear();
    return img;
}

}  // namespace

class GlWide : public GlTest {
protected:
    // After GL_OR_SKIP: a fresh 426-wide side target selected for key 0.
    static void start() {
        defaults();
        render_set_wide_geometry(0, 0);
        render_set_wide_geometry(kW, kM);
        render_select_wide_target(0);
        gl_frame_roll();
    }
    static void defaults() {
        gl_set_wide_fast(1);
        gl_set_ws_ablate(0);
        gl_set_backdrop_stretch(1);
        gl_set_backdrop_pct(0);
        gl_set_backdrop_thresh(24);
        gl_set_backdrop_classifier(1);
    }
    void TearDown() override {
        if (gltest::g_live && gl_ready()) {
            defaults();
            render_set_wide_geometry(0, 0);
        }
        GlTest::TearDown();
    }
};

// A primitive inside the canonical window is not drawn into the side target
// on the fast path; the copy of the middle shows it when the target is read.
TEST_F(GlWide, FastPathCopiesTheMiddleInsteadOfReplicating) {
    GL_OR_SKIP(1);
    start();
    gl_set_backdrop_stretch(0);
    gp0(flat_tri(0x0000FF, 0, 10, 319, 10, 0, 200));
    gl_flush();           // drawn while the fast path is on
    gl_set_wide_fast(0);  // reads without the copy show the replicas alone
    WideImage img = read_wide(0);
    ASSERT_EQ(img.w, kW);
    EXPECT_EQ(img.at(kM + 20, 20) & 0xFFFFFF, 0u) << "an inside triangle was replicated";
    gl_set_wide_fast(1);
    img = read_wide(0);
    EXPECT_EQ(img.at(kM + 20, 20), kRed) << "the middle was not copied";
    EXPECT_EQ(img.at(kM - 1, 20) & 0xFFFFFF, 0u);
    // Reaching into a margin is replicated even on the fast path.
    gp0(flat_tri(0x00FF00, -30, 220, 100, 220, -30, 235));
    img = read_wide(0);
    EXPECT_EQ(img.at(kM - 20, 225), kGreen);
    // With the fast path off every primitive is replicated.
    gl_set_wide_fast(0);
    gp0(flat_tri(0xFF0000, 100, 100, 200, 100, 100, 150));
    img = read_wide(0);
    EXPECT_EQ(img.at(kM + 110, 110), kBlue);
}

// Primitives reaching beyond the canonical window land in the margins,
// shifted by M - key; the hr target keeps its own picture.
TEST_F(GlWide, SideTargetHoldsReplicatedPrimitivesInItsMargins) {
    GL_OR_SKIP(2);
    start();
    const int S = 2;
    gp0(stripes());
    struct Case {
        const char* name;
        std::vector<uint32_t> words;
        int vram_x, y;  // a pixel the primitive covers, in VRAM coordinates
        uint32_t want;
    } cases[] = {
        {"flat triangle left", flat_tri(0x0000FF, -45, 10, 60, 10, -45, 60), -40, 20, kRed},
        {"textured rectangle right", tex_rect(330, 70, 30, 20), 335, 75, kRed},
        {"shaded line left", {0x50000000u | 0x00FF00, yx(-40, 100), 0x0000FF00u, yx(10, 100)}, -30, 100, kGreen},
        {"flat rectangle right", flat_rect(0xFF0000, 340, 120, 20, 10), 350, 125, kBlue},
    };
    for (const Case& c : cases) {
        gp0(c.words);
        const WideImage img = read_wide(0);
        ASSERT_EQ(img.w, kW * S) << c.name;
        ASSERT_EQ(img.h, 512 * S) << c.name;
        EXPECT_EQ(img.at((kM + c.vram_x) * S + 1, c.y * S), c.want) << c.name;
    }
    // Another key's side target is shifted by its own base.
    render_select_wide_target(320);
    gp0(flat_tri(0xFFFFFF, 300, 300, 330, 300, 300, 330));
    const WideImage img = read_wide(320);
    ASSERT_FALSE(img.px.empty());
    EXPECT_EQ(img.at((kM - 15) * S, 305 * S), kWhite);
}

// A full-screen backdrop classified for stretch is drawn into the side
// target scaled by W / C about the canonical centre; the fast path's copy
// then puts the unstretched middle back.
TEST_F(GlWide, BackdropIsStretchedByWideOverCanonicalWidth) {
    GL_OR_SKIP(1);
    start();
    gp0(stripes());
    gl_set_backdrop_classifier(0);  // by position: within the threshold of the canonical window
    gp0(tex_rect(0, 0, 320, 240));
    gl_set_wide_fast(0);
    WideImage img = read_wide(0);
    ASSERT_EQ(img.w, kW);
    // Stripe edges at u = 64, 128, 192 land at 64 W / C = 85.2, 170.4, 255.6
    // (unstretched they would stand at M + 64 = 117, 181, 245).
    struct Probe {
        int x;
        uint32_t want;
    } stretched[] = {{2, kRed}, {60, kRed}, {100, kGreen}, {175, kBlue}, {250, kBlue}, {260, kWhite}, {420, kRed}};
    for (const Probe& p : stretched) EXPECT_EQ(img.at(p.x, 100), p.want) << "stretched, x " << p.x;
    gl_set_wide_fast(1);
    img = read_wide(0);
    const Probe copied[] = {{2, kRed}, {100, kRed}, {175, kGreen}, {240, kBlue}, {420, kRed}};
    for (const Probe& p : copied) EXPECT_EQ(img.at(p.x, 100), p.want) << "middle copied, x " << p.x;
    gl_frame_roll();
    GlStretchReport r{};
    gl_backdrop_stretch_report(&r);
    EXPECT_EQ(r.stretched, 1u) << "one batch of two triangles, one stretched replica";
    EXPECT_EQ(r.prims, 2u);
    EXPECT_EQ(r.had_target, 1);
    EXPECT_EQ(r.width, kW);
    EXPECT_EQ(r.margin, kM);
    gl_frame_roll();
    gl_backdrop_stretch_report(&r);
    EXPECT_EQ(r.stretched, 0u) << "the roll starts a new frame";
    // Stretch off: the same backdrop is replicated unstretched.
    gl_set_backdrop_stretch(0);
    gl_set_wide_fast(0);
    render_set_wide_geometry(0, 0);
    render_set_wide_geometry(kW, kM);
    render_select_wide_target(0);
    gp0(tex_rect(0, 0, 320, 240));
    img = read_wide(0);
    EXPECT_EQ(img.at(100, 100), kRed);
    EXPECT_EQ(img.at(2, 100) & 0xFFFFFF, 0u);
}

// A flat rectangle spanning the canonical window fills the side target's
// whole width, after what was queued before it and under what follows.
TEST_F(GlWide, FullWidthRectangleCoversBothMarginsInDrawingOrder) {
    GL_OR_SKIP(1);
    start();
    gl_set_wide_fast(0);
    gp0(flat_tri(0x0000FF, -50, 40, 10, 40, -50, 80));  // red into the left margin, queued first
    gp0(flat_rect(0x00FF00, 0, 50, 320, 10));            // green across the window
    gp0(flat_tri(0xFF0000, -50, 56, 10, 56, -50, 70));    // blue over it afterwards
    WideImage img = read_wide(0);
    EXPECT_EQ(img.at(5, 52), kGreen) << "the rectangle must cover the earlier triangle";
    EXPECT_EQ(img.at(kW - 1, 52), kGreen) << "across the full width";
    EXPECT_EQ(img.at(kM + 160, 52), kGreen);
    EXPECT_EQ(img.at(5, 58), kBlue) << "a later triangle lies over the rectangle";
    EXPECT_EQ(img.at(5, 45), kRed);
    // Ablation 1: neither replicas nor the full-width fill.
    render_set_wide_geometry(0, 0);
    render_set_wide_geometry(kW, kM);
    render_select_wide_target(0);
    gl_set_ws_ablate(1);
    gp0(flat_rect(0x00FF00, 0, 50, 320, 10));
    gp0(flat_tri(0x0000FF, -50, 40, 10, 40, -50, 80));
    img = read_wide(0);
    EXPECT_EQ(img.at(5, 52) & 0xFFFFFF, 0u);
    EXPECT_EQ(img.at(5, 45) & 0xFFFFFF, 0u);
}

// Four keys hold the four slots; a fifth gets none. A new width destroys
// the slots, the same width keeps them.
TEST_F(GlWide, SlotsAreKeptPerWidthAndLimitedToFour) {
    GL_OR_SKIP(1);
    start();
    const int keys[4] = {0, 320, 640, 960};
    const uint16_t colours[4] = {0x001F, 0x03E0, 0x7C00, 0x7FFF};
    for (int i = 0; i < 4; ++i) render_fill_wide_rows(keys[i], 0, 512, colours[i]);
    EXPECT_EQ(gl_wide_target_for(100), 0u) << "a fifth key while four slots are in use";
    render_fill_wide_rows(100, 0, 512, 0x001F);
    EXPECT_TRUE(read_wide(100).px.empty());
    // Selecting it leaves no side target: the draw reaches VRAM only.
    render_select_wide_target(100);
    gp0(flat_tri(0x00FF00, 100, 10, 200, 10, 100, 40));
    EXPECT_EQ(render_read_pixel(120, 15), 0x03E0);
    const uint32_t want[4] = {kRed, kGreen, kBlue, kWhite};
    for (int i = 0; i < 4; ++i) {
        const WideImage img = read_wide(keys[i]);
        ASSERT_FALSE(img.px.empty()) << keys[i];
        EXPECT_EQ(img.at(5, 300), want[i]) << keys[i];
    }
    render_set_wide_geometry(kW, kM);
    EXPECT_EQ(read_wide(320).at(5, 300), kGreen) << "the same width keeps the slots";
    render_set_wide_geometry(kW + 2, kM + 1);
    for (int key : keys) EXPECT_TRUE(read_wide(key).px.empty()) << "a new width destroys slot " << key;
    EXPECT_NE(gl_wide_target_for(100), 0u) << "a freed slot is taken by the next key";
    render_set_wide_geometry(0, 0);
    EXPECT_EQ(gl_wide_target_for(100), 0u) << "no width, no side target";
}

// Side fills carry the mask bit into alpha and stencil: with the mask test
// on, a replica leaves the masked band alone.
TEST_F(GlWide, FillsWriteMaskBitToAlphaAndStencil) {
    GL_OR_SKIP(1);
    start();
    gl_set_wide_fast(0);
    render_fill_wide_rows(0, 10, 5, 0x801F);  // red with the mask bit, rows 10..14
    render_fill_wide_margins(0, 20, 4, 0x7C00, 1);  // blue, left margin only
    GLuint fbo = 0;
    ASSERT_TRUE(gl_wide_slot(0, &fbo, nullptr));
    uint8_t rgba[4] = {};
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
    gl.ReadPixels(200, 12, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    EXPECT_EQ(rgba[3], 255) << "alpha holds the mask bit";
    gl.ReadPixels(200, 16, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    EXPECT_EQ(rgba[3], 0);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    gp0({0xE6000002u});  // check the mask bit
    gp0(flat_tri(0x00FF00, -50, 0, 400, 0, -50, 300));
    gp0({0xE6000000u});
    const WideImage img = read_wide(0);
    for (int x : {5, kM + 100, kW - 1}) EXPECT_EQ(img.at(x, 12), kRed) << "masked row, x " << x;
    EXPECT_EQ(img.at(kM + 100, 8), kGreen);
    EXPECT_EQ(img.at(kM + 100, 16), kGreen);
    // The margin fill covered the left margin only (before the triangle).
    render_fill_wide_margins(0, 30, 4, 0x7C00, 1);
    const WideImage after = read_wide(0);
    EXPECT_EQ(after.at(kM - 1, 31), kBlue);
    EXPECT_EQ(after.at(kM, 31), kGreen);
    EXPECT_EQ(after.at(kW - 30, 31), kGreen);
}

// Read sizes: the whole slot, a buffer cut to whole rows, nothing for less
// than a row; row reads clip at the bottom of VRAM.
TEST_F(GlWide, ReadsCutToCapacityAndRows) {
    GL_OR_SKIP(2);
    start();
    render_fill_wide_rows(0, 0, 512, 0x001F);
    const int row = kW * 2;
    std::vector<uint32_t> buf(size_t(row) * 1024, 0);
    struct Case {
        int capacity, want_n, want_h;
    } cases[] = {{row - 1, 0, 0}, {0, 0, 0}, {-5, 0, 0}, {row * 2 + 5, row * 2, 2}, {row * 1024, row * 1024, 1024}};
    for (const Case& c : cases) {
        int w = -1, h = -1;
        EXPECT_EQ(render_read_wide_buffer_rgb(buf.data(), c.capacity, &w, &h, 0), c.want_n) << c.capacity;
        EXPECT_EQ(h, c.want_h) << c.capacity;
        EXPECT_EQ(w, c.want_n ? row : 0) << c.capacity;
    }
    EXPECT_EQ(buf[0], kRed);
    EXPECT_EQ(render_read_wide_rows_rgb(buf.data(), row * 4, 0, 510, 10), row * 4) << "rows 510..511 at scale 2";
    EXPECT_EQ(render_read_wide_rows_rgb(buf.data(), row * 4, 0, 512, 4), 0);
    EXPECT_EQ(render_read_wide_rows_rgb(buf.data(), row * 4 - 4, 0, 0, 1), 0) << "a stride shorter than a row";
    EXPECT_EQ(render_read_wide_rows_rgb(buf.data(), row * 4, 7, 0, 1), 0) << "no slot for this key";
}

// The same frame drawn by both backends gives the same side picture,
// within one 5-bit step per channel away from primitive edges.
TEST_F(GlWide, SidePictureMatchesTheSoftwareBackend) {
    std::vector<uint32_t> scene = stripes();
    auto add = [&](const std::vector<uint32_t>& w) { scene.insert(scene.end(), w.begin(), w.end()); };
    add(flat_rect(0x203040, 0, 0, 320, 240));                                    // full-width backdrop
    add(flat_tri(0x0000F0, -50, 20, 120, 30, -40, 150));                         // into the left margin
    add({0x30000000u | 0x0000FF, yx(200, 40), 0x00FF00u, yx(380, 60), 0xFF0000u, yx(250, 200)});  // shaded, right
    add(tex_rect(-40, 160, 100, 40));                                              // textured, left
    add(flat_tri(0x808080, 100, 100, 200, 110, 150, 180));                         // inside
    auto draw = [&] {
        render_set_wide_geometry(0, 0);
        render_set_wide_geometry(kW, kM);
        render_select_wide_target(0);
        gp0(scene);
        return read_wide(0);
    };
    use_software();
    render_set_internal_scale(1);
    const WideImage want = draw();
    render_set_wide_geometry(0, 0);
    ASSERT_EQ(want.w, kW);
    GL_OR_SKIP(1);
    start();
    const WideImage got = draw();
    ASSERT_EQ(got.w, kW);
    ASSERT_EQ(got.h, want.h);
    // Within one 5-bit step in every channel.
    auto close = [](uint32_t a, uint32_t b, int steps) {
        for (int sh : {0, 8, 16})
            if (std::abs(int(a >> sh & 0xFF) / 8 - int(b >> sh & 0xFF) / 8) > steps) return false;
        return true;
    };
    // Next to a primitive's edge (a neighbour more than two steps away).
    auto near_edge = [&](const WideImage& img, int x, int y) {
        const uint32_t c = img.at(x, y);
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int nx = x + dx, ny = y + dy;
                if (nx >= 0 && ny >= 0 && nx < img.w && ny < img.h && !close(img.at(nx, ny), c, 2)) return true;
            }
        return false;
    };
    int bad = 0;
    std::string where;
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < kW; ++x) {
            const uint32_t a = want.at(x, y), b = got.at(x, y);
            if (close(a, b, 1) || near_edge(want, x, y) || near_edge(got, x, y)) continue;
            if (++bad <= 6) where += " (" + std::to_string(x) + "," + std::to_string(y) + ")";
        }
    EXPECT_EQ(bad, 0) << "pixels differing:" << where;
    EXPECT_EQ(got.at(8, 60), want.at(8, 60));
    EXPECT_EQ(got.at(8, 60), 0xFFF70000u) << "the triangle reaches the left margin";
}

// Textured edges: vertices beyond the central band are pushed outward (here
// twice as far), vertices inside it stay, and the primitive is interpolated
// between them; for a sprite and for a polygon drawn by the software pixel
// rule alike.
TEST_F(GlWide, TexturedEdgesPushOuterVerticesOutward) {
    GL_OR_SKIP(1);
    // Stripes 16 texels wide: red, green, blue, white, repeating.
    const uint32_t colours[4] = {0x0000FF, 0x00FF00, 0xFF0000, 0xFFFFFF};
    const uint32_t page = 8u | 2u << 7;
    // Raw textured quads, u = 0 at x = -64 to u = 255 at x = 191; the second
    // is no rectangle, so it is drawn as two triangles.
    struct Case {
        const char* name;
        int last_y;
    } cases[] = {{"sprite", 100}, {"polygon", 101}};
    for (const Case& c : cases) {
        start();
        for (int i = 0; i < 16; ++i) gp0(fill(colours[i % 4], 512 + 16 * i, 0, 16, 256));
        ws_set_nw_textured_edges(1, 200);
        gl_set_wide_fast(0);
        gp0({0x2D000000u, yx(-64, 0), 0u, yx(191, 0), page << 16 | 255u, yx(-64, 100), 100u << 8,
             yx(191, c.last_y), 100u << 8 | 255u});
        const WideImage img = read_wide(0);
        ws_set_nw_textured_edges(0, 0);
        ASSERT_FALSE(img.px.empty()) << c.name;
        // The band is 213 / 2 either side of x = 160: -64 goes to -181.5,
        // 191 stays, so side x X shows u = (X - 53 + 181.5) * 255 / 372.5.
        struct Probe {
            int x;
            uint32_t want, unstretched;
        } probes[] = {{13, kBlue, kGreen}, {93, kGreen, kBlue}, {150, kWhite, kBlue}};
        for (const Probe& p : probes) {
            EXPECT_EQ(img.at(p.x, 50), p.want) << c.name << ", x " << p.x;
            EXPECT_NE(p.want, p.unstretched);
        }
        gl_frame_roll();
        GlStretchReport r{};
        gl_backdrop_stretch_report(&r);
        EXPECT_GE(r.stretched, 1u) << c.name;
    }
}

// Ablation (a diagnosis aid): 1 draws no replicas, 2 sets them up without
// drawing, 3 draws them into the scaled VRAM target, shifted by M - key.
TEST_F(GlWide, AblationModesWithholdOrRedirectReplicas) {
    GL_OR_SKIP(1);
    struct Case {
        int mode;
        bool in_margin, in_vram;
    } cases[] = {{0, true, false}, {1, false, false}, {2, false, false}, {3, false, true}, {7, true, false}};
    for (const Case& c : cases) {
        gp0({0x02000000u, 0u, (511u << 16) | 1023u});  // clear VRAM
        start();
        gl_set_ws_ablate(c.mode);
        gl_set_wide_fast(0);
        gp0(flat_tri(0x0000FF, 100, 10, 160, 10, 100, 40));
        const WideImage img = read_wide(0);
        ASSERT_FALSE(img.px.empty()) << c.mode;
        EXPECT_EQ(img.at(kM + 110, 15) == kRed, c.in_margin) << "mode " << c.mode;
        // The replica's place in the scaled VRAM target with mode 3: x + 53.
        uint8_t rgba[4] = {};
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, g_gl.hr_fbo);
        gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
        gl.ReadPixels(110 + kM + 30, 15, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        EXPECT_EQ(rgba[0] == 248 && rgba[1] == 0, c.in_vram) << "mode " << c.mode;
        EXPECT_EQ(render_read_pixel(110, 15), 0x001F) << "the primitive itself, mode " << c.mode;
    }
}

// Turning the mask test on while the stencil is not known to hold the mask
// bits rebuilds it from alpha in every side target too, across the whole
// width even where a side target is wider than VRAM.
TEST_F(GlWide, MaskTestRebuildsSideStencilsFromAlpha) {
    GL_OR_SKIP(1);
    start();
    const int w = 1100, m = 390;
    render_set_wide_geometry(w, m);
    render_select_wide_target(0);
    gl_set_wide_fast(0);
    render_fill_wide_rows(0, 10, 5, 0x801F);  // red with the mask bit
    GLuint fbo = 0;
    ASSERT_TRUE(gl_wide_slot(0, &fbo, nullptr));
    gl.BindFramebuffer(GL_FRAMEBUFFER, fbo);  // the stencil forgets it
    gl.StencilMask(0xFF);
    gl.ClearStencil(0);
    gl.Clear(GL_STENCIL_BUFFER_BIT);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    g_gl.stencil_valid = false;
    gp0({0xE6000002u});
    gp0({0x2800FF00u, yx(-380, 0), yx(640, 0), yx(-380, 30), yx(640, 30)});  // green, 1020 wide
    gp0({0xE6000000u});
    std::vector<uint32_t> px(size_t(w) * 512);
    int ow = 0, oh = 0;
    ASSERT_GT(render_read_wide_buffer_rgb(px.data(), int(px.size()), &ow, &oh, 0), 0);
    ASSERT_EQ(ow, w);
    for (int x : {20, 500, 1025}) {
        EXPECT_EQ(px[size_t(12) * w + x], kRed) << "masked, x " << x;
        EXPECT_EQ(px[size_t(20) * w + x], kGreen) << "unmasked, x " << x;
    }
}
