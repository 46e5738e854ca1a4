// Fill rate of the software renderer at scale 1, in pixels per second:
// flat, gouraud and textured triangles, and sprites.
#include "gpu/renderer.h"
#include "gpu/sw_backend.h"
#include "gpu/vram.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>

namespace {

// The benchmarks call the software backend's own record directly, with no renderer selection in
// between.
const RendererBackend& sw = sw_backend_record;

// A 4-bit texture page at x 512 and its CLUT at (0, 500); a 15-bit page at 768.
void setup_vram() {
    uint16_t* vram = gpu_vram();
    std::memset(vram, 0, sizeof(uint16_t) * VRAM_PIXELS);
    sw.attach_vram(vram);
    sw.set_internal_scale(1);
    // Each 16-bit word holds four texels, so 64 words span 256. OR with 0x1111 makes every index
    // odd, so CLUT entry 0 is not used.
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 64; ++x) vram[y * VRAM_WIDTH + 512 + x] = uint16_t((x * 7 + y * 13) | 0x1111);
    // Entries run from 0x0421 to 0x4210. None is 0x0000, which the console treats as transparent.
    for (int i = 0; i < 16; ++i) vram[500 * VRAM_WIDTH + i] = uint16_t(0x0421 * (i + 1));
    // 0x4000 keeps every texel nonzero, and bit 15 stays clear: x = 3, y = 8 gives 0x4103.
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) vram[y * VRAM_WIDTH + 768 + x] = uint16_t(x | y << 5 | 0x4000);
}

// Pixels one call writes, counted on cleared VRAM.
int64_t count_pixels(const std::function<void()>& draw) {
    uint16_t* vram = gpu_vram();
    // Static because a copy of the whole VRAM is large for the stack.
    static uint16_t saved[VRAM_PIXELS];
    std::memcpy(saved, vram, sizeof(saved));
    // Only the left 512 by 480 area is cleared and counted, which spares the texture pages and the
    // CLUT on row 500. A draw must stay inside it and write nonzero colours to be counted in full.
    for (int y = 0; y < 480; ++y) std::memset(vram + y * VRAM_WIDTH, 0, 2 * 512);
    draw();
    int64_t n = 0;
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 512; ++x) n += vram[y * VRAM_WIDTH + x] != 0;
    // Puts the prepared VRAM back, so the timed loop starts from the same contents as the count
    // did.
    std::memcpy(vram, saved, sizeof(saved));
    return n;
}

void run(benchmark::State& state, const std::function<void()>& draw) {
    setup_vram();
    // Counted once, outside the timing; the rate assumes each later call writes as many pixels.
    const int64_t px = count_pixels(draw);
    for (auto _ : state) {
        draw();
        benchmark::ClobberMemory();
    }
    state.counters["pixels"] = double(px);
    state.counters["px/s"] = benchmark::Counter(double(px) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// Low bits give the page's x in units of 64, bits 7 and 8 the depth: 8 for the 4-bit page, 12 |
// 256 = 268 for the 15-bit one.
constexpr int kTex4 = (512 / 64) | (0 << 7);
constexpr int kTex15 = (768 / 64) | (2 << 7);

void BM_FlatTriangle(benchmark::State& state) {
    run(state, [] { sw.draw_flat_triangle(0, 0, 320, 0, 0, 240, 0x1234); });
}
BENCHMARK(BM_FlatTriangle);

void BM_GouraudTriangle(benchmark::State& state) {
    run(state, [] { sw.draw_shaded_triangle(0, 0, 0x001F, 320, 0, 0x03E0, 0, 240, 0x7C00); });
}
BENCHMARK(BM_GouraudTriangle);

void BM_TexturedTriangle4Bit(benchmark::State& state) {
    run(state, [] {
        // 128 is the neutral factor, leaving texel colours as they are.
        sw.set_modulation(128, 128, 128, 0);
        sw.draw_textured_triangle(0, 0, 0, 0, 320, 0, 255, 0, 0, 240, 0, 255, 0, 500, kTex4);
    });
}
BENCHMARK(BM_TexturedTriangle4Bit);

void BM_TexturedTriangle15Bit(benchmark::State& state) {
    run(state, [] {
        sw.set_modulation(128, 128, 128, 0);
        // The CLUT position is 0, 0 here since 15-bit texels are colours themselves.
        sw.draw_textured_triangle(0, 0, 0, 0, 320, 0, 255, 0, 0, 240, 0, 255, 0, 0, kTex15);
    });
}
BENCHMARK(BM_TexturedTriangle15Bit);

void BM_ShadedTexturedTriangle(benchmark::State& state) {
    run(state, [] {
        sw.draw_shaded_textured_triangle(0, 0, 0, 0, 0x808080, 320, 0, 255, 0, 0x4080C0, 0, 240, 0, 255, 0xC08040, 0,
                                         500, kTex4, 0);
    });
}
BENCHMARK(BM_ShadedTexturedTriangle);

void BM_Sprite(benchmark::State& state) {
    run(state, [] {
        sw.set_modulation(128, 128, 128, 0);
        // Sixteen 64 by 64 sprites tile a 256 by 256 square, 65,536 pixels without overlap; i = 5
        // lands at (64, 64).
        for (int i = 0; i < 16; ++i) sw.draw_textured_rect((i % 4) * 64, (i / 4) * 64, 64, 64, 0, 0, 0, 500, kTex4);
    });
}
BENCHMARK(BM_Sprite);

}  // namespace
