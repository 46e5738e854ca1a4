// Disc audio per sector: an XA-ADPCM sector decoded (mono and stereo) and
// resampled to 44,100 Hz, and the volume matrix over a CD audio sector.
// Real time needs one XA sector per 1/9.375 s (mono 37,800 Hz) and 75 CD
// audio sectors a second.
#include "devices/cdrom_xa.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

std::vector<uint8_t> groups() {
    std::vector<uint8_t> g(kXaGroups * kXaGroupBytes);
    for (size_t i = 0; i < g.size(); ++i) g[i] = uint8_t(i * 37 + (i >> 7));
    // Parameters: every filter and a middle range.
    for (int k = 0; k < kXaGroups; ++k)
        for (int u = 0; u < 8; ++u) g[size_t(k) * kXaGroupBytes + 4 + u] = uint8_t((u & 3) << 4 | 6);
    return g;
}

void XaSectorDecodeAndResample(benchmark::State& state) {
    const bool stereo = state.range(0) != 0;
    const auto g = groups();
    std::vector<StereoSample> decoded(kXaMonoFrames), out(kXaMaxOutFrames);
    XaHistory h{};
    for (auto _ : state) {
        const int n = xa_decode_sector(g.data(), stereo, &h, decoded.data());
        benchmark::DoNotOptimize(xa_resample(decoded.data(), n, 37800, out.data()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(XaSectorDecodeAndResample)->Arg(0)->Arg(1);

void CdVolumeMatrixSector(benchmark::State& state) {
    std::vector<StereoSample> frames(kCddaFramesPerSector);
    for (int i = 0; i < kCddaFramesPerSector; ++i) frames[size_t(i)] = {int16_t(i * 91), int16_t(-i * 53)};
    const uint8_t v[4] = {0x60, 0x20, 0x10, 0x70};
    for (auto _ : state) {
        cd_volume_matrix(v, frames.data(), kCddaFramesPerSector);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CdVolumeMatrixSector);

}  // namespace
