// The OpenGL presenter: letter-box geometry, the blend cadence, and frames
// presented into an offscreen "window" on a surfaceless EGL context.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "gl_fixture.h"
#include "gpu/gl_api.h"
#include "gpu/gl_cadence.h"
#include "gpu/gl_internal.h"
#include "gpu/gl_present.h"

TEST(GlLetterbox, BoxForWindowAndAspect) {
    struct Case {
        int ww, wh, num, den;
        GlBox want;
    } cases[] = {
        {640, 480, 4, 3, {0, 0, 640, 480}},
        {1920, 1080, 4, 3, {240, 0, 1440, 1080}},
        {1920, 1080, 16, 9, {0, 0, 1920, 1080}},   // fills the window
        {1080, 1920, 4, 3, {0, 555, 1080, 810}},   // tall window: bars above and below
        {1920, 1080, 0, 3, {240, 0, 1440, 1080}},  // a non-positive part gives 4:3
        {1000, 1000, 4, 3, {0, 125, 1000, 750}},
        {0, 0, 4, 3, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        const GlBox b = gl_letterbox(c.ww, c.wh, c.num, c.den);
        EXPECT_EQ(b.x, c.want.x) << c.ww << "x" << c.wh << " " << c.num << ":" << c.den;
        EXPECT_EQ(b.y, c.want.y) << c.ww << "x" << c.wh << " " << c.num << ":" << c.den;
        EXPECT_EQ(b.w, c.want.w) << c.ww << "x" << c.wh << " " << c.num << ":" << c.den;
        EXPECT_EQ(b.h, c.want.h) << c.ww << "x" << c.wh << " " << c.num << ":" << c.den;
    }
}

// Guest frames at 60 Hz, each interval set up when the guest frame arrives
// and its presents taken as their times come.
TEST(GlCadence, PresentsPerGuestFrameAtHostRates) {
    const double f = 1e6;
    for (const double host : {60.0, 75.0, 120.0, 144.0}) {
        CadenceTracker t;
        double now = 1000;
        int total = 0, min_per = 1000, max_per = 0;
        const int frames = 120;
        for (int frame = 0; frame < frames; ++frame) {
            ASSERT_EQ(pacer_cadence_setup(&t, now, f, 60.0, host), 1);
            int per = 0;
            double last_alpha = -1;
            uint64_t at = 0;
            double alpha = 0;
            while (pacer_cadence_next_present(&t, now, &at, &alpha)) {
                EXPECT_GE(alpha, last_alpha) << host << " Hz: alpha falls within a guest frame";
                EXPECT_GE(static_cast<double>(at) + 1, now);
                last_alpha = alpha;
                now = std::max(now, static_cast<double>(at));
                ++per;
            }
            now = std::max(now, static_cast<double>(pacer_cadence_next_frame(&t)));
            if (frame > 0) {  // the first interval starts one present late
                min_per = std::min(min_per, per);
                max_per = std::max(max_per, per);
                total += per;
            }
        }
        const double mean = static_cast<double>(total) / (frames - 1);
        EXPECT_NEAR(mean, host / 60.0, 0.05) << host << " Hz";
        EXPECT_GE(min_per, static_cast<int>(std::floor(host / 60.0))) << host << " Hz";
        EXPECT_LE(max_per, static_cast<int>(std::ceil(host / 60.0))) << host << " Hz";
    }
}

TEST(GlCadence, RefusesRatesOutsideTheRangeAndClears) {
    struct Case {
        double g, p;
    } bad[] = {{0.5, 60}, {60, 30}, {60, 1001}, {NAN, 60}, {60, INFINITY}};
    for (const Case& c : bad) {
        CadenceTracker t;
        ASSERT_EQ(pacer_cadence_setup(&t, 100, 1e6, 60, 144), 1);
        EXPECT_EQ(pacer_cadence_setup(&t, 100, 1e6, c.g, c.p), 0) << c.g << " / " << c.p;
        uint64_t at = 0;
        double alpha = 0;
        EXPECT_EQ(pacer_cadence_next_present(&t, 100, &at, &alpha), 0);
        EXPECT_EQ(pacer_cadence_next_frame(&t), 0u);
    }
}

TEST(GlCadence, StallResynchronisesAndDropsMissedPresents) {
    CadenceTracker t;
    const double f = 1e6;
    ASSERT_EQ(pacer_cadence_setup(&t, 1000, f, 60, 120), 1);
    // Ten guest frames later: the tracker starts over from now rather than
    // catching up on presents in the past.
    const double late = 1000 + 10 * f / 60;
    ASSERT_EQ(pacer_cadence_setup(&t, late, f, 60, 120), 1);
    uint64_t at = 0;
    double alpha = 0;
    ASSERT_EQ(pacer_cadence_next_present(&t, late, &at, &alpha), 1);
    EXPECT_GE(static_cast<double>(at), late);
    EXPECT_EQ(pacer_cadence_next_frame(&t), static_cast<uint64_t>(late + f / 60 + 0.5));
}

namespace {

// An offscreen window for the presenter.
struct FakeWindow {
    GLuint fbo = 0, tex = 0;
    int w = 0, h = 0;
    int swaps = 0;
    bool active = false;
    std::vector<uint32_t> layer0;  // toast bitmap
    int layer0_w = 0, layer0_h = 0;
    std::string shot_path;
    std::vector<uint8_t> shot;
    int shot_w = 0, shot_h = 0, shot_result = -1;

    void open(int width, int height) {
        close();
        w = width;
        h = height;
        gl.GenTextures(1, &tex);
        gl.BindTexture(GL_TEXTURE_2D, tex);
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        gl.GenFramebuffers(1, &fbo);
        gl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
        gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
        gl.ClearColor(0.2f, 0.4f, 0.6f, 1.0f);  // stale contents the presenter must cover
        gl.Clear(GL_COLOR_BUFFER_BIT);
    }
    void close() {
        if (fbo) gl.DeleteFramebuffers(1, &fbo);
        if (tex) gl.DeleteTextures(1, &tex);
        fbo = tex = 0;
    }
    // RGB of window pixel (x, y) counted from the top-left.
    std::vector<uint8_t> pixel(int x, int y) const {
        uint8_t rgba[4] = {};
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
        gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
        gl.ReadPixels(x, h - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
        return {rgba[0], rgba[1], rgba[2]};
    }
};
FakeWindow g_win;

const GlPresentHost kFakeHost = {
    [](int* w, int* h) { *w = g_win.w, *h = g_win.h; },
    [] { return static_cast<unsigned>(g_win.fbo); },
    [] { ++g_win.swaps; },
    [](int index, const uint32_t** px, int* w, int* h, float*) {
        if (index != 0 || g_win.layer0.empty()) return false;
        *px = g_win.layer0.data();
        *w = g_win.layer0_w;
        *h = g_win.layer0_h;
        return true;
    },
    [] { return g_win.active || !g_win.layer0.empty(); },
    nullptr,
    [](char* path, int size) {
        if (g_win.shot_path.empty()) return 0;
        std::snprintf(path, static_cast<size_t>(size), "%s", g_win.shot_path.c_str());
        g_win.shot_path.clear();
        return 1;
    },
    [](const char*, const uint8_t* rgb, int w, int h) {
        g_win.shot.assign(rgb, rgb + static_cast<size_t>(w) * h * 3);
        g_win.shot_w = w;
        g_win.shot_h = h;
        return 1;
    },
    [](int ok) { g_win.shot_result = ok; },
};

}  // namespace

class GlPresent : public GlTest {
protected:
    void SetUp() override {
        g_win = FakeWindow{};
    }
    void start(int ww, int wh) {
        g_win.open(ww, wh);
        gl_set_present_host(&kFakeHost);
        gl_set_present_aspect(4, 3);
        gl_reset_present_history();
        gl_reset_present_counters();
    }
    void TearDown() override {
        gl_set_present_host(nullptr);
        if (gltest::g_live) g_win.close();
        GlTest::TearDown();
    }
    // A red 320 x 240 display at (0, 0) with a green square at (100, 60).
    static void draw_scene() {
        gp0({0x020000FFu, 0x00000000u, (240u << 16) | 320u});
        gp0({0x0200FF00u, (60u << 16) | 100u, (16u << 16) | 16u});
    }
};

TEST_F(GlPresent, DisplayIsLetterboxedAndFlippedUpright) {
    GL_OR_SKIP(2);
    start(800, 480);  // a 4:3 box of 640 x 480 at x = 80
    draw_scene();
    gl_present_display(0, 0, 320, 240, 0, 1);
    EXPECT_EQ(g_win.swaps, 1);
    EXPECT_EQ(g_win.pixel(40, 240), (std::vector<uint8_t>{0, 0, 0}));    // left bar
    EXPECT_EQ(g_win.pixel(760, 240), (std::vector<uint8_t>{0, 0, 0}));   // right bar
    EXPECT_EQ(g_win.pixel(81, 1), (std::vector<uint8_t>{248, 0, 0}));    // top-left of the picture
    // The square at VRAM (100..115, 60..75) lands at window (80 + 200.., 120..).
    EXPECT_EQ(g_win.pixel(80 + 200 + 8, 120 + 8), (std::vector<uint8_t>{0, 248, 0}));
    EXPECT_EQ(g_win.pixel(80 + 200 + 8, 480 - 120 - 8), (std::vector<uint8_t>{248, 0, 0}));
    // The present's record: kind, source and viewport; the ring ends at its total.
    const uint64_t total = gl_present_ring_total();
    GlPresentRecord rec{};
    ASSERT_EQ(gl_present_ring_entry(total - 1, &rec), 1);
    EXPECT_EQ(rec.kind, 0);
    EXPECT_EQ((std::vector<int>{rec.src[0], rec.src[1], rec.src[2], rec.src[3]}), (std::vector<int>{0, 0, 320, 240}));
    EXPECT_EQ((std::vector<int>{rec.viewport[0], rec.viewport[1], rec.viewport[2], rec.viewport[3]}),
              (std::vector<int>{80, 0, 640, 480}));
    EXPECT_EQ(gl_present_ring_entry(total, &rec), 0);
    gl_present_blank();
    ASSERT_EQ(gl_present_ring_entry(total, &rec), 1);
    EXPECT_EQ(rec.kind, 3);
}

TEST_F(GlPresent, UnchangedFramesAreSkippedUnlessSomethingChanged) {
    GL_OR_SKIP(1);
    start(320, 240);
    draw_scene();
    auto present = [] { gl_present_display(0, 0, 320, 240, 0, 1); };
    uint64_t skipped = 0, presented = 0;
    int countdown = 0;
    // After a load the first eight presents always happen.
    for (int i = 0; i < 8; ++i) present();
    gl_take_present_counters(&skipped, &presented, nullptr, &countdown);
    EXPECT_EQ(presented, 8u);
    EXPECT_EQ(skipped, 0u);
    EXPECT_EQ(countdown, 0);

    struct Step {
        const char* what;
        void (*act)();
        uint64_t skipped, presented;
    } steps[] = {
        {"unchanged", [] {}, 1, 0},
        {"drawing in the display", [] { gp0({0x020000FFu, (10u << 16) | 10u, (16u << 16) | 16u}); }, 0, 1},
        {"unchanged again", [] {}, 1, 0},
        {"drawing outside the display", [] { gp0({0x020000FFu, (300u << 16) | 600u, (16u << 16) | 16u}); }, 1, 0},
        {"an on-screen layer", [] { g_win.active = true; }, 0, 1},
    };
    for (const Step& s : steps) {
        s.act();
        const int swaps = g_win.swaps;
        present();
        gl_take_present_counters(&skipped, &presented, nullptr, nullptr);
        EXPECT_EQ(skipped, s.skipped) << s.what;
        EXPECT_EQ(presented, s.presented) << s.what;
        EXPECT_EQ(g_win.swaps - swaps, static_cast<int>(s.presented)) << s.what << ": a skipped frame does not swap";
    }
    g_win.active = false;
    present();  // the layer's erase
    gl_reset_present_history();
    for (int i = 0; i < 8; ++i) present();
    gl_take_present_counters(&skipped, &presented, nullptr, nullptr);
    EXPECT_EQ(skipped, 1u);
    EXPECT_EQ(presented, 8u) << "after a load the next presents are never skipped";
    present();
    gl_take_present_counters(&skipped, &presented, nullptr, nullptr);
    EXPECT_EQ(skipped, 1u);
}

TEST_F(GlPresent, ScreenshotHoldsTheVramPictureAndTheToast) {
    GL_OR_SKIP(1);
    start(320, 240);
    // A ramp of every 5-bit level in each channel, through GP0 image upload.
    gp0({0xA0000000u, 0u, (1u << 16) | 64u});
    std::vector<uint16_t> row(64);
    for (int x = 0; x < 64; ++x) {
        const uint16_t c = static_cast<uint16_t>(x & 31);
        row[x] = x < 32 ? static_cast<uint16_t>(c | (31 - c) << 5 | (c / 2) << 10) : static_cast<uint16_t>(c << 10);
    }
    for (int x = 0; x < 64; x += 2) gp0({static_cast<uint32_t>(row[x]) | static_cast<uint32_t>(row[x + 1]) << 16});
    g_win.layer0.assign(4 * 2, 0xFF00FF00u);
    g_win.layer0_w = 4;
    g_win.layer0_h = 2;
    g_win.shot_path = "shot.png";
    gl_present_display(0, 0, 320, 240, 0, 1);
    ASSERT_EQ(g_win.shot_result, 1);
    ASSERT_EQ(g_win.shot_w, 320);
    ASSERT_EQ(g_win.shot_h, 240);
    // Row 0 as the software presenter reads it for the same frame.
    const DisplayArea area{0, 0, 320, 240, 0, 0};
    for (int x = 0; x < 64; ++x) {
        const uint32_t p = gpu_read_display_pixel(&area, x, 0);
        const int want[3] = {static_cast<int>(p >> 16 & 0xFF), static_cast<int>(p >> 8 & 0xFF),
                             static_cast<int>(p & 0xFF)};
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(g_win.shot[x * 3 + c], want[c], 1) << "x " << x << " channel " << c;
    }
    // The toast: 4 x 2 at (8, 8) from the top-left.
    for (int y = 8; y < 10; ++y)
        for (int x = 8; x < 12; ++x) {
            const uint8_t* p = &g_win.shot[(static_cast<size_t>(y) * 320 + x) * 3];
            EXPECT_EQ(p[0], 0) << x << "," << y;
            EXPECT_EQ(p[1], 255) << x << "," << y;
        }
    EXPECT_NE(g_win.shot[(10 * 320 + 8) * 3 + 1], 255) << "the toast ends after its two rows";
}

TEST_F(GlPresent, ShortImagesKeepTheirLineProportion) {
    GL_OR_SKIP(1);
    start(640, 480);
    for (const int h : {320, 96}) {
        std::vector<uint32_t> img(static_cast<size_t>(64) * h, 0xFFFFFFFFu);
        gl_present_image(img.data(), 64, h, 0, 1);
        // 320 lines fill the box; 96 lines take 96/240 of it (192 rows), centred.
        const int top = h == 320 ? 0 : (480 - 192) / 2;
        const int bottom = h == 320 ? 479 : top + 191;
        EXPECT_EQ(g_win.pixel(320, top)[0], 255) << h;
        EXPECT_EQ(g_win.pixel(320, bottom)[0], 255) << h;
        if (top > 0) {
            EXPECT_EQ(g_win.pixel(320, top - 1)[0], 0) << h;
            EXPECT_EQ(g_win.pixel(320, bottom + 1)[0], 0) << h;
        }
    }
    gl_present_blank();
    EXPECT_EQ(g_win.pixel(320, 240), (std::vector<uint8_t>{0, 0, 0}));
    // The kept window comes back for the paused redraw.
    EXPECT_EQ(gl_represent_last(), 1);
    EXPECT_EQ(g_win.pixel(320, 240), (std::vector<uint8_t>{0, 0, 0}));
}

// The paused redraw shows the picture the last present showed, pixel for
// pixel, through either filter and whatever the window's size, although the
// game drew over the displayed area after that present.
TEST_F(GlPresent, PausedRedrawIsTheLastPresentedPicture) {
    GL_OR_SKIP(1);
    struct Case {
        int ww, wh, filter;
    } cases[] = {{800, 480, 0}, {800, 480, 1}, {1280, 960, 1}, {1000, 700, 1}};
    auto window = [] {
        std::vector<uint8_t> px(static_cast<size_t>(g_win.w) * g_win.h * 4);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, g_win.fbo);
        gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
        gl.ReadPixels(0, 0, g_win.w, g_win.h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
        return px;
    };
    for (const Case& c : cases) {
        start(c.ww, c.wh);
        draw_scene();
        gl_present_display(0, 0, 320, 240, c.filter, 1);
        const std::vector<uint8_t> shown = window();
        gp0({0x02FF0000u, (50u << 16) | 50u, (100u << 16) | 200u});  // blue, after the present
        g_win.open(c.ww, c.wh);                                      // stale window contents
        ASSERT_EQ(gl_represent_last(), 1);
        const std::vector<uint8_t> again = window();
        size_t differ = 0;
        for (size_t i = 0; i < shown.size(); ++i) differ += shown[i] != again[i];
        EXPECT_EQ(differ, 0u) << c.ww << "x" << c.wh << " filter " << c.filter;
        EXPECT_EQ(g_win.pixel(c.ww / 2, c.wh / 2), (std::vector<uint8_t>{248, 0, 0})) << "not the later blue";
    }
}

// Each image filter draws with its own kernel: a dark-to-bright step seen
// through nearest (a hard edge), bilinear (a ramp one texel wide), sharp
// bilinear (a ramp about one window pixel wide) and bicubic (a ramp that
// undershoots before the edge and overshoots after it).
TEST_F(GlPresent, ImageFiltersEachDrawWithTheirOwnKernel) {
    GL_OR_SKIP(1);
    start(640, 480);
    std::vector<uint32_t> img(static_cast<size_t>(16) * 240);
    for (size_t i = 0; i < img.size(); ++i) img[i] = i % 16 < 8 ? 0xFF404040u : 0xFFC0C0C0u;
    struct Row {
        int lo = 255, hi = 0, ramp = 0;  // extremes and pixels strictly between 64 and 192
    };
    auto present = [&](int image_filter) {
        if (image_filter) gl_set_image_filter(image_filter);
        gl_present_image(img.data(), 16, 240, image_filter ? 1 : 0, 1);
        Row r;
        for (int x = 0; x < 640; ++x) {
            const int v = g_win.pixel(x, 240)[0];
            r.lo = std::min(r.lo, v);
            r.hi = std::max(r.hi, v);
            if (v > 0x41 && v < 0xBF) ++r.ramp;
        }
        return r;
    };
    const Row nearest = present(0), bilinear = present(1), sharp = present(2), bicubic = present(3);
    EXPECT_EQ(nearest.ramp, 0);
    EXPECT_EQ(nearest.lo, 0x40);
    EXPECT_EQ(nearest.hi, 0xC0);
    // One texel is 40 window pixels.
    EXPECT_GE(bilinear.ramp, 30);
    EXPECT_GE(bilinear.lo, 0x40);
    EXPECT_LE(bilinear.hi, 0xC0);
    EXPECT_GE(sharp.ramp, 1);
    EXPECT_LE(sharp.ramp, 3);
    EXPECT_GE(sharp.lo, 0x40);
    EXPECT_LE(sharp.hi, 0xC0);
    EXPECT_LT(bicubic.lo, 0x3C);
    EXPECT_GT(bicubic.hi, 0xC4);
}

// The window's pictures interpolate their texture coordinate in screen
// space; for a flat picture that must be exactly what perspective-correct
// interpolation gives, pixel for pixel, at any window size and with either
// filter. The reference is the same program with the qualifier taken out,
// drawn over the same box from the same pixels.
TEST_F(GlPresent, ScreenSpaceSamplingEqualsPerspectiveCorrectSampling) {
    GL_OR_SKIP(1);
    auto strip = [](std::string text) {
        for (size_t at; (at = text.find("noperspective ")) != std::string::npos;) text.erase(at, 14);
        return text;
    };
    const GlProgramSources present = gl_present_sources(0);
    ASSERT_NE(std::string(present.vertex).find("noperspective"), std::string::npos);
    const std::string vs = strip(present.vertex), fs = strip(present.fragment);
    const GLuint reference = gl_link_program(vs.c_str(), fs.c_str(), 0);
    ASSERT_NE(reference, 0u);
    // A picture whose every texel differs from its neighbours, so that any
    // change in where a pixel samples shows.
    const int iw = 320, ih = 240;
    std::vector<uint32_t> img(static_cast<size_t>(iw) * ih);
    uint32_t seed = 12345;
    for (uint32_t& px : img) {
        seed = seed * 1664525u + 1013904223u;
        px = 0xFF000000u | (seed >> 8);
    }
    GLuint tex = 0, vao = 0;
    gl.GenTextures(1, &tex);
    gl.GenVertexArrays(1, &vao);
    gl.BindTexture(GL_TEXTURE_2D, tex);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
    gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, iw, ih, 0, GL_BGRA, GL_UNSIGNED_BYTE, img.data());
    const struct {
        int ww, wh;
    } windows[] = {{1280, 960}, {1000, 750}, {801, 601}, {1366, 1024}, {333, 250}};
    for (const auto& w : windows) {
        for (const int filter : {0, 1}) {
            start(w.ww, w.wh);
            gl_set_image_filter(1);  // bilinear when the filter flag is set
            gl_present_image(img.data(), iw, ih, filter, 1);
            std::vector<uint8_t> shown(static_cast<size_t>(w.ww) * w.wh * 4), want(shown.size());
            gl.BindFramebuffer(GL_READ_FRAMEBUFFER, g_win.fbo);
            gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
            gl.ReadPixels(0, 0, w.ww, w.wh, GL_RGBA, GL_UNSIGNED_BYTE, shown.data());
            // The reference over the same 4:3 box of a black window.
            const GlBox box = gl_letterbox(w.ww, w.wh, 4, 3);
            gl.BindFramebuffer(GL_FRAMEBUFFER, g_win.fbo);
            gl.Disable(GL_SCISSOR_TEST);
            gl.Disable(GL_BLEND);
            gl.Disable(GL_STENCIL_TEST);
            gl.ClearColor(0.0f, 0.0f, 0.0f, 1.0f);
            gl.Clear(GL_COLOR_BUFFER_BIT);
            gl.Viewport(box.x, box.y, box.w, box.h);
            gl.ActiveTexture(GL_TEXTURE0);
            gl.BindTexture(GL_TEXTURE_2D, tex);
            // The sampler the presenter sets.
            for (const GLenum name : {GL_TEXTURE_MIN_FILTER, GL_TEXTURE_MAG_FILTER})
                gl.TexParameteri(GL_TEXTURE_2D, name, filter ? GL_LINEAR : GL_NEAREST);
            for (const GLenum name : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T})
                gl.TexParameteri(GL_TEXTURE_2D, name, GL_CLAMP_TO_EDGE);
            gl.UseProgram(reference);
            gl.Uniform1i(gl.GetUniformLocation(reference, "u_tex"), 0);
            gl.Uniform4f(gl.GetUniformLocation(reference, "u_uv_rect"), 0.5f / iw, 0.5f / ih, 1.0f - 0.5f / iw,
                         1.0f - 0.5f / ih);
            gl.BindVertexArray(vao);
            gl.DrawArrays(GL_TRIANGLES, 0, 3);
            gl.ReadPixels(0, 0, w.ww, w.wh, GL_RGBA, GL_UNSIGNED_BYTE, want.data());
            gl.BindVertexArray(0);
            gl.UseProgram(0);
            gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
            size_t differ = 0, first = 0;
            for (size_t i = 0; i < shown.size(); i += 4)
                if (std::memcmp(&shown[i], &want[i], 3) != 0 && differ++ == 0) first = i / 4;
            EXPECT_EQ(differ, 0u) << w.ww << "x" << w.wh << " filter " << filter << ": first at (" << first % w.ww
                                  << ", " << first / w.ww << ")";
        }
    }
    gl.DeleteVertexArrays(1, &vao);
    gl.DeleteTextures(1, &tex);
    gl.DeleteProgram(reference);
}

TEST_F(GlPresent, BlendingMixesTheLastTwoFramesAtTheHostRate) {
    GL_OR_SKIP(1);
    start(320, 240);
    gl_configure_blend(1, 120.0, 0, 60.0, 0);
    ASSERT_EQ(gl_blend_active(), 1);
    uint64_t blended0 = 0, blended1 = 0;
    gl_blend_status(nullptr, nullptr, nullptr, nullptr, nullptr, &blended0);
    gp0({0x020000FFu, 0x00000000u, (240u << 16) | 320u});  // red
    gl_present_display(0, 0, 320, 240, 0, 1);
    gp0({0x0200FF00u, 0x00000000u, (240u << 16) | 320u});  // green
    gl_present_display(0, 0, 320, 240, 0, 1);
    int captured = 0;
    gl_blend_status(nullptr, nullptr, &captured, nullptr, nullptr, &blended1);
    EXPECT_EQ(captured, 2);
    EXPECT_GE(blended1 - blended0, 2u) << "about two blended presents a guest frame at 120 Hz";
    // Halfway between the two frames.
    ASSERT_EQ(gl_blend_present(0.5), 1);
    const std::vector<uint8_t> mid = g_win.pixel(160, 120);
    EXPECT_NEAR(mid[0], 124, 2);
    EXPECT_NEAR(mid[1], 124, 2);
    ASSERT_EQ(gl_blend_present(1.0), 1);
    EXPECT_EQ(g_win.pixel(160, 120), (std::vector<uint8_t>{0, 248, 0}));
    // Paused: the newest frame comes back, not the blend the window held.
    ASSERT_EQ(gl_blend_present(0.5), 1);
    ASSERT_EQ(gl_represent_last(), 1);
    EXPECT_EQ(g_win.pixel(160, 120), (std::vector<uint8_t>{0, 248, 0}));
    // Held: plain presents, and the history starts over.
    gl_set_blend_hold(1);
    EXPECT_EQ(gl_blend_active(), 0);
    EXPECT_EQ(gl_blend_present(0.5), 0);
    gl_set_blend_hold(0);
    gl_blend_status(nullptr, nullptr, &captured, nullptr, nullptr, nullptr);
    EXPECT_EQ(captured, 0);
    gl_configure_blend(0, 60.0, 0, 60.0, 0);
    EXPECT_EQ(gl_blend_active(), 0);
}

// The side target of a native-wide frame fills a 16:9 box: its margins
// beside the canonical picture copied from the scaled VRAM target; unchanged
// side pictures are skipped, a change in their rows is not.
TEST_F(GlPresent, WideTargetFillsThePresentAspectBox) {
    GL_OR_SKIP(1);
    start(852, 600);  // a 16:9 box of 852 x 479 at y = 60
    gl_set_present_aspect(16, 9);
    EXPECT_EQ(gl_present_wide(0, 0, 240, 0), 0) << "no wide width, no side target";
    render_set_wide_geometry(426, 53);
    render_select_wide_target(0);
    draw_scene();                                                          // red picture, green square
    gp0({0x200000FFu, (0u << 16) | uint32_t(-40 & 0xFFFF), (0u << 16) | 10u, (239u << 16) | uint32_t(-40 & 0xFFFF)});
    EXPECT_EQ(gl_present_wide(320, 0, 240, 0), 0) << "no side target for this key";
    EXPECT_EQ(g_win.swaps, 0);
    ASSERT_EQ(gl_present_wide(0, 0, 240, 0), 1);
    EXPECT_EQ(g_win.swaps, 1);
    // Window x = 2 * wide x; window y = 60 + 2 * row (a box of 479 rows).
    EXPECT_EQ(g_win.pixel(2 * 20, 62), (std::vector<uint8_t>{248, 0, 0})) << "the left margin's replica";
    EXPECT_EQ(g_win.pixel(2 * 5, 62), (std::vector<uint8_t>{0, 0, 0})) << "nothing drawn there";
    EXPECT_EQ(g_win.pixel(2 * (53 + 108), 60 + 2 * 68), (std::vector<uint8_t>{0, 248, 0})) << "the middle";
    EXPECT_EQ(g_win.pixel(426, 30), (std::vector<uint8_t>{0, 0, 0})) << "the bar above the box";
    GlPresentRecord rec{};
    ASSERT_EQ(gl_present_ring_entry(gl_present_ring_total() - 1, &rec), 1);
    EXPECT_EQ(rec.kind, 1);
    EXPECT_EQ(rec.src[2], 426);
    uint64_t skipped = 0, presented = 0;
    for (int i = 0; i < 8; ++i) gl_present_wide(0, 0, 240, 0);  // the forced presents after a load
    gl_take_present_counters(&skipped, &presented, nullptr, nullptr);
    ASSERT_EQ(skipped, 1u);
    EXPECT_EQ(presented, 8u);
    render_fill_wide_margins(0, 100, 10, 0x7C00, 2);
    gl_present_wide(0, 0, 240, 0);
    gl_take_present_counters(&skipped, &presented, nullptr, nullptr);
    EXPECT_EQ(skipped, 0u) << "a side fill in the shown rows";
    EXPECT_EQ(presented, 1u);
    EXPECT_EQ(g_win.pixel(852 - 4, 60 + 2 * 104), (std::vector<uint8_t>{0, 0, 248}));
    render_set_wide_geometry(0, 0);
}
