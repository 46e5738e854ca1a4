// One frame of drawing (textured sprites and gouraud triangles, then a CPU
// read of a pixel, which draws what is queued and reads the picture back)
// through the software and the OpenGL backends at internal scales 1 and 4.
// The OpenGL context is surfaceless EGL; on a machine without a GPU it is
// Mesa's CPU rasteriser, so the ratio says little about a real GPU.
#include "gpu/gl_api.h"
#include "gpu/gl_backend.h"
#include "gpu/gl_present.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "gpu/sw_backend.h"
#include "gpu/vram.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>

#include <cstring>
#include <vector>

namespace {

constexpr int kTex15 = (768 / 64) | (1 << 4) | (2 << 7);

bool select(bool opengl, int scale) {
    static bool gl_up = false;
    static int gl_scale = 0;
    if (opengl && (!gl_up || gl_scale != scale)) {
        if (gl_up) gl_shutdown();
        const GlHostContext* host = gl_egl_open();
        if (!host) return false;
        gl_backend_table()->set_internal_scale(scale);
        gl_up = gl_init(host) != 0;
        gl_scale = scale;
        if (!gl_up) return false;
    }
    render_provide_opengl_backend(opengl ? gl_backend_table() : nullptr);
    render_select_backend(opengl ? RENDERER_OPENGL : RENDERER_SOFTWARE);
    render_set_internal_scale(scale);
    gpu_reset(1);
    if (opengl) gl_reload_vram();
    uint16_t texels[256];
    for (int i = 0; i < 256; ++i) texels[i] = uint16_t(0x4000 | i * 37);
    for (int y = 0; y < 256; ++y) render_upload_rect(768, 256 + y, 256, 1, texels);
    return true;
}

// `read`: the frame ends with a CPU read of VRAM, which draws what is
// queued and brings the picture back; a windowed frame has none.
void frame(bool read = true) {
    render_set_blend(0, 0);
    render_set_modulation(128, 128, 128, 1);
    for (int i = 0; i < 200; ++i)
        render_draw_textured_rect((i * 37) % 600, (i * 23) % 440, 32, 32, i & 127, i & 63, 0, 0, kTex15);
    for (int i = 0; i < 50; ++i) {
        const int x = (i * 53) % 500, y = (i * 31) % 400;
        render_draw_shaded_triangle(x, y, 0x001F, x + 120, y + 10, 0x03E0, x + 30, y + 90, 0x7C00);
    }
    if (read) benchmark::DoNotOptimize(render_read_pixel(1, 1));
}

void BM_Frame(benchmark::State& state) {
    const bool opengl = state.range(0) != 0;
    if (!select(opengl, int(state.range(1)))) {
        state.SkipWithError("no EGL device");
        return;
    }
    for (auto _ : state) frame();
    render_select_backend(RENDERER_SOFTWARE);
}
BENCHMARK(BM_Frame)->ArgNames({"opengl", "scale"})->Args({0, 1})->Args({1, 1})->Args({0, 4})->Args({1, 4})
    ->Unit(benchmark::kMillisecond);

// Headless frames, which nothing presents or reads back: `submit` 1 ends
// each with gl_frame_submit as the headless frame step does, 0 leaves the
// commands queued in the driver. Reports the heap in use after the frames
// (every arena, the driver's allocations included) in MiB.
void BM_HeadlessFrames(benchmark::State& state) {
    if (!select(true, 1)) {
        state.SkipWithError("no EGL device");
        return;
    }
    const bool submit = state.range(0) != 0;
    double heap_mib = 0;
    for (auto _ : state) {
        for (int i = 0; i < 600; ++i) {
            frame(false);
            if (submit) gl_frame_submit();
        }
        heap_mib = double(mallinfo2().uordblks) / (1 << 20);
        gl.Finish();
    }
    state.counters["heap_mib_after"] = heap_mib;
    render_select_backend(RENDERER_SOFTWARE);
}
BENCHMARK(BM_HeadlessFrames)->ArgNames({"submit"})->Arg(1)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond);

// Native-wide: sprites inside the 4:3 window and a few reaching into the
// margins, with a 426-wide side target selected, then the wide picture read
// as the frame step reads it. The fast path (1) replicates only what reaches
// the margins and copies the middle once; the full mirror (0) draws every
// primitive twice.
void BM_WideFrame(benchmark::State& state) {
    if (!select(true, 1)) {
        state.SkipWithError("no EGL device");
        return;
    }
    gl_set_wide_fast(int(state.range(0)));
    render_set_wide_geometry(426, 53);
    std::vector<uint32_t> out(size_t(426) * 240);
    for (auto _ : state) {
        render_select_wide_target(0);
        render_set_blend(0, 0);
        render_set_modulation(128, 128, 128, 1);
        for (int i = 0; i < 200; ++i)
            render_draw_textured_rect((i * 37) % 288, (i * 23) % 208, 32, 32, i & 127, i & 63, 0, 0, kTex15);
        for (int i = 0; i < 10; ++i) {
            render_draw_textured_rect(-20, i * 20, 32, 16, 0, 0, 0, 0, kTex15);
            render_draw_textured_rect(300, i * 20, 32, 16, 0, 0, 0, 0, kTex15);
        }
        benchmark::DoNotOptimize(render_read_wide_rows_rgb(out.data(), 426 * 4, 0, 0, 240));
    }
    gl_set_wide_fast(1);
    render_set_wide_geometry(0, 0);
    render_select_backend(RENDERER_SOFTWARE);
}
BENCHMARK(BM_WideFrame)->ArgNames({"fast"})->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The frame above, then the display area presented into a 1280x960
// framebuffer standing for the window, as a windowed run does each frame;
// `filter` 0 nearest, 1 bilinear (the default: antialiasing on), 2 sharp
// bilinear, 3 bicubic (image filters 1..3 use the sharp programs); `read` 0
// is the windowed frame, which reads nothing back (the swap waits for the
// drawing instead). The renderer draws at the internal scale the window's
// run uses (1x unless supersampling is set). Reports the process's CPU time
// per frame, the rasteriser's threads included.
constexpr int kWinW = 1280, kWinH = 960;
GLuint g_win_fbo = 0, g_win_tex = 0;

void bench_window_size(int* w, int* h) {
    *w = kWinW;
    *h = kWinH;
}
unsigned bench_window_fbo() { return g_win_fbo; }
void bench_swap() { gl.Finish(); }
bool no_layer(int, const uint32_t**, int*, int*, float*) { return false; }

double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

void BM_PresentFrame(benchmark::State& state) {
    if (!select(true, 1)) {
        state.SkipWithError("no EGL device");
        return;
    }
    if (!g_win_fbo) {
        gl.GenTextures(1, &g_win_tex);
        gl.BindTexture(GL_TEXTURE_2D, g_win_tex);
        // BGRA, as an X window's back buffer is held.
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kWinW, kWinH, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
        gl.GenFramebuffers(1, &g_win_fbo);
        gl.BindFramebuffer(GL_FRAMEBUFFER, g_win_fbo);
        gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, g_win_tex, 0);
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    }
    static const GlPresentHost host = {bench_window_size, bench_window_fbo, bench_swap, no_layer,
                                       nullptr, nullptr, nullptr, nullptr, nullptr};
    gl_set_present_host(&host);
    const int filter = int(state.range(0));
    const bool read = state.range(1) != 0;
    const double cpu0 = process_cpu_seconds();
    for (auto _ : state) {
        frame(read);
        if (filter >= 2) {
            gl_set_image_filter(filter);
            std::vector<uint32_t> image(size_t(320) * 240, 0xFF336699u);
            gl_present_image(image.data(), 320, 240, 1, 1);
        } else {
            gl_present_display(0, 0, 320, 240, filter, 1);
        }
    }
    const double cpu = process_cpu_seconds() - cpu0;
    state.counters["cpu_ms_per_frame"] =
        benchmark::Counter(cpu * 1e3 / double(state.iterations()));
    gl_set_present_host(nullptr);
    render_select_backend(RENDERER_SOFTWARE);
}
BENCHMARK(BM_PresentFrame)
    ->ArgNames({"filter", "read"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({3, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
