// How the OpenGL backend keeps its copies of VRAM and the CPU's consistent,
// and when its batches are drawn.
#include "gl_fixture.h"

#include <functional>

namespace {

constexpr int kTpage15 = 12 | 1 << 4 | 2 << 7;  // 15-bit page at (768, 256)

uint64_t events_of(int kind, uint64_t from) {
    uint64_t n = 0;
    GlCohEvent e{};
    for (uint64_t i = from; i < gl_coh_ring_total(); ++i)
        if (gl_coh_ring_entry(i, &e) && e.kind == kind) ++n;
    return n;
}

// One texel of the 15-bit page drawn as a 1 x 1 raw sprite at (x, y).
void sample_texel(int x, int y, int u, int v) {
    render_set_blend(0, 0);
    render_set_modulation(128, 128, 128, 1);
    render_draw_textured_rect(x, y, 1, 1, u, v, 0, 0, kTpage15);
}

using GlCoherence = GlTest;

struct CoherenceCase {
    const char* name;
    std::function<void()> steps;
    int x, y;         // pixel read afterwards through read_pixel
    uint16_t expect;  // its value
};

TEST_F(GlCoherence, NoStalePixelsBetweenCpuAndGl) {
    const uint16_t texel = 0x1234, changed = 0x7C1F, drawn = 0x03E0;
    const std::vector<CoherenceCase> cases = {
        {"CPU upload, then a draw samples it",
         [&] {
             render_upload_rect(770, 260, 1, 1, &texel);
             sample_texel(10, 10, 2, 4);
         },
         10, 10, texel},
        {"point write over a texel already sampled, then a draw samples it again",
         [&] {
             render_upload_rect(770, 260, 1, 1, &texel);
             sample_texel(10, 10, 2, 4);
             render_write_pixel(770, 260, changed);
             sample_texel(11, 10, 2, 4);
         },
         11, 10, changed},
        {"GL draws into a texture page, then a draw samples it",
         [&] {
             render_draw_flat_rect(768, 256, 8, 8, drawn);
             sample_texel(12, 10, 3, 3);
         },
         12, 10, drawn},
        {"GL fills, then the CPU reads",
         [&] { render_fill_rect(64, 32, 16, 16, drawn); },
         70, 40, drawn},
        {"GL copies, then the CPU reads",
         [&] {
             render_fill_rect(64, 32, 16, 16, drawn);
             render_copy_rect(64, 32, 200, 100, 8, 8);
         },
         203, 104, drawn},
    };
    for (const CoherenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        GL_OR_SKIP(1);
        c.steps();
        EXPECT_EQ(render_read_pixel(c.x, c.y), c.expect);
    }
}

// A large CPU-to-VRAM transfer written word by word through the GP0 port
// over many frames: between its words the frames read VRAM back, and the
// rows already written must survive that, as they do in software.
TEST_F(GlCoherence, ASlowPortTransferSurvivesReadBacks) {
    std::vector<uint32_t> words = {0x02203040u, 0u, (480u << 16) | 960u,  // GL draws: a read-back is due
                                   0xA0000000u, 0u, (480u << 16) | 960u};
    for (uint32_t i = 0; i < 960u * 480u / 2; ++i) {
        const uint32_t lo = (i * 7u) & 0x7FFFu, hi = (i * 13u + 5u) & 0x7FFFu;
        words.push_back(lo | hi << 16);
    }
    const std::vector<uint16_t> want = run_software(words);
    GL_OR_SKIP(1);
    // A frame's worth of words at a time, each frame ending with a read.
    const size_t frame = 960 * 21 / 2 + 37;  // 21 rows and a bit
    size_t at = 0;
    while (at < words.size()) {
        const size_t end = std::min(words.size(), at + frame);
        gp0(std::vector<uint32_t>(words.begin() + long(at), words.begin() + long(end)));
        at = end;
        render_fill_rect(992, 500, 8, 8, 0x001F);  // drawing elsewhere
        (void)render_read_pixel(1000, 504);
    }
    std::vector<uint16_t> got = vram();
    int count = 0;
    // (The little square drawn between the frames is not in the software run.)
    for (int y = 500; y < 508; ++y)
        for (int x = 992; x < 1000; ++x) got[size_t(y) * VRAM_WIDTH + x] = want[size_t(y) * VRAM_WIDTH + x];
    const std::string where = gltest::compare(want, got, 0, gltest::Cover::exact, &count);
    EXPECT_EQ(count, 0) << where;
}

TEST_F(GlCoherence, CpuReadsReadBackOnlyAfterNewDrawing) {
    GL_OR_SKIP(1);
    render_draw_flat_rect(5, 5, 4, 4, 0x001F);
    const uint64_t start = gl_coh_ring_total();
    EXPECT_EQ(render_read_pixel(6, 6), 0x001F);
    EXPECT_EQ(events_of(GL_COH_READBACK, start), 1u);
    EXPECT_EQ(render_read_pixel(7, 7), 0x001F);
    EXPECT_EQ(events_of(GL_COH_READBACK, start), 1u) << "nothing was drawn between the two reads";
    render_draw_flat_rect(5, 5, 1, 1, 0x7C00);
    EXPECT_EQ(render_read_pixel(5, 5), 0x7C00);
    EXPECT_EQ(events_of(GL_COH_READBACK, start), 2u);
    int count = -1, bounds[4];
    EXPECT_GE(gl_vram_diff(&count, bounds, nullptr, nullptr), 1);
    EXPECT_EQ(count, 0) << "GL and CPU VRAM agree right after a read-back";
}

TEST_F(GlCoherence, UploadsMergeAndWrapAtTheEdges) {
    GL_OR_SKIP(1);
    gl_flush();
    int uploads[5];
    const uint16_t row[200] = {};
    render_upload_rect(1000, 10, 100, 2, row);  // wraps: 1000..1023 and 0..75
    gl_get_sync_state(nullptr, uploads, nullptr);
    EXPECT_EQ(uploads[0], 2);
    EXPECT_EQ(uploads[1], 0);
    EXPECT_EQ(uploads[3], 1023);
    render_upload_rect(76, 10, 4, 2, row);  // touches the second on the same rows
    render_upload_rect(1010, 10, 4, 1, row);  // inside the first
    gl_get_sync_state(nullptr, uploads, nullptr);
    EXPECT_EQ(uploads[0], 2);
    EXPECT_EQ(uploads[3], 1023);
    // Seventeen disjoint rectangles: the first sixteen are flushed.
    for (int i = 0; i < 15; ++i) render_upload_rect(i * 20, 100, 2, 2, row);
    gl_get_sync_state(nullptr, uploads, nullptr);
    EXPECT_EQ(uploads[0], 1);
    EXPECT_EQ(uploads[1], 280);
}

TEST_F(GlCoherence, MovieFramesBypassGlAndLeaveNoStalePicture) {
    GL_OR_SKIP(1);
    // Something GL drew where the movie will show.
    render_fill_rect(0, 0, 512, 256, 0x7C00);
    gpu_write_gp1(0x05000000u);  // display start (0, 0)
    gpu_write_gp1(0x08000011u);  // 24-bit colour, 320 wide
    DisplayArea a{};
    gpu_get_display_area(&a);
    ASSERT_TRUE(a.is_24bit);
    const int w = (a.width * 3 + 1) / 2, h = a.height;
    std::vector<uint16_t> frame(size_t(w) * h, 0x0421);
    render_upload_rect(0, 0, w, h, frame.data());
    uint16_t gl_px = 0;
    ASSERT_EQ(gl_fbo_peek(5, 5, 1, 1, &gl_px), 1);
    EXPECT_EQ(gl_px, 0x7C00) << "a movie frame is not handed to GL";
    // GL drawing elsewhere must not bring its stale copy back over the movie.
    render_draw_flat_rect(900, 400, 8, 8, 0x001F);
    EXPECT_EQ(render_read_pixel(5, 5), 0x0421);
    EXPECT_EQ(render_read_pixel(901, 401), 0x001F);
    // Back to 15-bit: GL's copy of the movie area starts black.
    gpu_write_gp1(0x08000001u);
    const uint16_t one = 0;
    render_upload_rect(1000, 500, 1, 1, &one);
    ASSERT_EQ(gl_fbo_peek(5, 5, 1, 1, &gl_px), 1);
    EXPECT_EQ(gl_px, 0);
    EXPECT_EQ(render_read_pixel(5, 5), 0);
    EXPECT_EQ(gl_rect_changed(0, 0, 16, 16), 1);
}

// Sampling a page that GL drew into since the last downsample brings the
// 16-bit copy up to date first; sampling any other page does not.
TEST_F(GlCoherence, DrawnTexturePagesAreDownsampledBeforeSampling) {
    GL_OR_SKIP(1);
    gl_flush();
    render_draw_flat_rect(100, 100, 8, 8, 0x001F);  // outside the page
    uint64_t start = gl_coh_ring_total();
    sample_texel(10, 10, 0, 0);
    EXPECT_EQ(events_of(GL_COH_DOWNSAMPLE, start), 0u);
    render_draw_flat_rect(780, 300, 8, 8, 0x03E0);  // inside the page
    start = gl_coh_ring_total();
    sample_texel(11, 10, 12, 44);
    EXPECT_EQ(events_of(GL_COH_DOWNSAMPLE, start), 1u);
    EXPECT_EQ(render_read_pixel(11, 10), 0x03E0);
}

TEST_F(GlCoherence, TheScaleIsClampedAndFixedOnceThePipelineExists) {
    const RendererBackend* gl_record = gl_backend_table();
    for (const auto& [asked, active] : std::vector<std::pair<int, int>>{{7, 4}, {0, 1}, {-3, 1}, {3, 3}}) {
        SCOPED_TRACE(asked);
        if (!gltest::start_pipeline(asked)) {
            if (HasFailure()) return;
            GTEST_SKIP() << "no EGL device on this system: the OpenGL backend cannot run here";
        }
        EXPECT_EQ(gl_record->get_internal_scale(), active);
        gl_record->set_internal_scale(2);
        EXPECT_EQ(gl_record->get_internal_scale(), active) << "a later request waits for the next start";
    }
}

using GlBatch = GlTest;

// 2730 opaque textured triangles with equal state fill one batch (8190
// vertices); the 2731st first draws them as a full batch.
TEST_F(GlBatch, TheFullBatchIsDrawnBeforeItsNextTriangle) {
    GL_OR_SKIP(1);
    const uint16_t texel = 0x0155;
    render_upload_rect(768, 256, 1, 1, &texel);
    render_set_blend(0, 0);
    render_set_modulation(128, 128, 128, 1);
    GlBatchCounters before{}, after{};
    auto tri = [](int i) {
        const int x = (i % 60) * 10, y = (i / 60) * 5;
        render_draw_textured_triangle(x, y, 0, 0, x + 4, y, 0, 0, x, y + 4, 0, 0, 0, 0, kTpage15);
    };
    tri(0);  // the first flushes the pending upload before it is queued
    gl_batch_counters(&before);
    for (int i = 1; i < 2730; ++i) tri(i);
    gl_batch_counters(&after);
    EXPECT_EQ(after.texture_flushes, before.texture_flushes);
    EXPECT_EQ(after.breaks[6], before.breaks[6]);
    tri(2730);
    gl_batch_counters(&after);
    EXPECT_EQ(after.texture_flushes, before.texture_flushes + 1);
    EXPECT_EQ(after.breaks[6], before.breaks[6] + 1);
    // Both the full batch and the one after it reach VRAM.
    EXPECT_EQ(render_read_pixel(0, 0), texel);
    EXPECT_EQ(render_read_pixel((2730 % 60) * 10, (2730 / 60) * 5), texel);
}

// A semi-transparent textured triangle is drawn at once; opaque ones wait.
TEST_F(GlBatch, SemiTransparentTrianglesAreDrawnOneByOne) {
    GL_OR_SKIP(1);
    const uint16_t texel = 0x8155;
    render_upload_rect(768, 256, 1, 1, &texel);
    render_set_modulation(128, 128, 128, 1);
    GlBatchCounters before{}, after{};
    render_set_blend(0, 0);
    render_draw_textured_triangle(0, 0, 0, 0, 4, 0, 0, 0, 0, 4, 0, 0, 0, 0, kTpage15);
    gl_batch_counters(&before);
    render_draw_textured_triangle(0, 8, 0, 0, 4, 8, 0, 0, 0, 12, 0, 0, 0, 0, kTpage15);
    gl_batch_counters(&after);
    EXPECT_EQ(after.texture_flushes, before.texture_flushes);
    render_set_blend(1, 1);
    render_draw_textured_triangle(0, 16, 0, 0, 4, 16, 0, 0, 0, 20, 0, 0, 0, 0, kTpage15 | 1 << 5);
    gl_batch_counters(&after);
    EXPECT_EQ(after.texture_flushes, before.texture_flushes + 2);  // the opaque batch, then itself
    EXPECT_EQ(after.breaks[0], before.breaks[0] + 1);
}

}  // namespace
