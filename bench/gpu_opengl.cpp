// One frame of drawing (textured sprites and gouraud triangles, then a CPU
// read of a pixel, which draws what is queued and reads the picture back)
// through the software and the OpenGL backends at internal scales 1 and 4.
// The OpenGL context is surfaceless EGL; on a machine without a GPU it is
// Mesa's CPU rasteriser, so the ratio says little about a real GPU.
#include "gpu/gl_backend.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "gpu/sw_backend.h"
#include "gpu/vram.h"

#include <benchmark/benchmark.h>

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

void frame() {
    render_set_blend(0, 0);
    render_set_modulation(128, 128, 128, 1);
    for (int i = 0; i < 200; ++i)
        render_draw_textured_rect((i * 37) % 600, (i * 23) % 440, 32, 32, i & 127, i & 63, 0, 0, kTex15);
    for (int i = 0; i < 50; ++i) {
        const int x = (i * 53) % 500, y = (i * 31) % 400;
        render_draw_shaded_triangle(x, y, 0x001F, x + 120, y + 10, 0x03E0, x + 30, y + 90, 0x7C00);
    }
    benchmark::DoNotOptimize(render_read_pixel(1, 1));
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

}  // namespace
