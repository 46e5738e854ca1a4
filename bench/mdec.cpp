// Motion-decoder rate in macroblocks per second: one 320x240 picture (300
// macroblocks) fed as the DMA feeds it and drained word by word, for movie-
// like blocks (DC and a few low-frequency coefficients), flat blocks and
// blocks with every coefficient. A 320x240 movie at 30 pictures a second
// needs 9,000 macroblocks a second.
#include "devices/mdec.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr uint32_t kMacroblocks = 300;

enum class Kind { Movie, Flat, Dense };

std::vector<uint32_t> words_of(const std::vector<uint16_t>& h) {
    std::vector<uint32_t> w((h.size() + 1) / 2, 0xFE00u << 16);
    for (size_t i = 0; i < h.size(); ++i)
        w[i / 2] = (w[i / 2] & ~(0xFFFFu << (16 * (i % 2)))) | uint32_t(h[i]) << (16 * (i % 2));
    return w;
}

// The decode command and its words for one picture.
std::vector<uint32_t> picture(Kind kind, uint32_t depth) {
    std::mt19937 rng(1);
    std::vector<uint16_t> h;
    for (uint32_t b = 0; b < kMacroblocks * 6; ++b) {
        h.push_back(uint16_t(4 << 10 | ((int(rng() % 400) - 200) & 0x3FF)));
        int pos = 0;
        const int count = kind == Kind::Flat ? 0 : kind == Kind::Dense ? 63 : int(rng() % 7);
        for (int i = 0; i < count; ++i) {
            const int run = kind == Kind::Dense ? 0 : int(rng() % 3);
            if (pos + run + 1 > 63) break;
            pos += run + 1;
            h.push_back(uint16_t(run << 10 | ((int(rng() % 41) - 20) & 0x3FF)));
        }
        if (pos < 63) h.push_back(0xFE00);
    }
    std::vector<uint32_t> w = words_of(h);
    w.insert(w.begin(), 0x20000000u | depth << 27 | uint32_t(w.size()));
    return w;
}

void setup() {
    mdec_reset();
    std::vector<uint16_t> scale(64);
    for (int f = 0; f < 8; ++f)
        for (int x = 0; x < 8; ++x)
            scale[size_t(f * 8 + x)] = uint16_t(int16_t(std::lround(32768.0 * (f ? 1.0 : std::sqrt(0.5)) *
                                                                    std::cos((2 * x + 1) * f * M_PI / 16.0))));
    mdec_write_command(0x60000000u);
    for (int i = 0; i < 64; i += 2) mdec_write_command(uint32_t(scale[size_t(i)]) | uint32_t(scale[size_t(i) + 1]) << 16);
    mdec_write_command(0x40000000u);
    for (int i = 0; i < 32; ++i) mdec_write_command(i == 0 ? 0x10101002u : 0x10101010u);
}

// drain: read the output word by word as DMA channel 1 does; otherwise a
// control reset drops it (the decode alone).
void decode(benchmark::State& state, Kind kind, uint32_t depth, bool drain) {
    setup();
    const std::vector<uint32_t> w = picture(kind, depth);
    uint32_t sink = 0, macroblocks = 0;
    for (auto _ : state) {
        mdec_dma_in_block(w.data(), uint32_t(w.size()));
        MdecSnapshot s{};
        mdec_get_state(&s);
        macroblocks = s.macroblocks;
        if (drain)
            while (mdec_dma_out_ready()) sink += mdec_dma_out_word();
        else
            mdec_write(0x1F801824u, 0x80000000u);
    }
    benchmark::DoNotOptimize(sink);
    if (macroblocks != kMacroblocks) state.SkipWithError("not every macroblock decoded");
    state.SetItemsProcessed(int64_t(state.iterations()) * kMacroblocks);
}

void BM_Mdec15BitMovie(benchmark::State& s) { decode(s, Kind::Movie, 3, false); }
void BM_Mdec15BitMovieDrained(benchmark::State& s) { decode(s, Kind::Movie, 3, true); }
void BM_Mdec24BitMovie(benchmark::State& s) { decode(s, Kind::Movie, 2, false); }
void BM_Mdec24BitMovieDrained(benchmark::State& s) { decode(s, Kind::Movie, 2, true); }
void BM_Mdec15BitFlat(benchmark::State& s) { decode(s, Kind::Flat, 3, false); }
void BM_Mdec15BitDense(benchmark::State& s) { decode(s, Kind::Dense, 3, false); }
BENCHMARK(BM_Mdec15BitMovie);
BENCHMARK(BM_Mdec15BitMovieDrained);
BENCHMARK(BM_Mdec24BitMovie);
BENCHMARK(BM_Mdec24BitMovieDrained);
BENCHMARK(BM_Mdec15BitFlat);
BENCHMARK(BM_Mdec15BitDense);

// The fast IDCT against the formula on the same dense block.
void idct(benchmark::State& state, bool fast) {
    MdecScale s;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) s.s[r][c] = int16_t(((r * 8 + c) % 9) * 256 - 1024);
    int16_t in[64], out[64];
    for (int i = 0; i < 64; ++i) in[i] = int16_t(i * 97 % 400 - 200);
    for (auto _ : state) {
        if (fast)
            mdec_idct_fast(s, in, out);
        else
            mdec_idct_reference(s, in, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
void BM_IdctReference(benchmark::State& s) { idct(s, false); }
void BM_IdctFast(benchmark::State& s) { idct(s, true); }
BENCHMARK(BM_IdctReference);
BENCHMARK(BM_IdctFast);

}  // namespace
