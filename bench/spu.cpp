// Mixing rate of the SPU with all 24 voices playing looped ADPCM and
// reverb on, in output frames per second ("items_per_second"; 44,100 is
// real time, the goal is 100x that), and of the host bridge's resampler.
#include "devices/spu.h"
#include "host/audio.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void w(uint32_t off, uint16_t v) { spu_write(0x1F801C00u + off, v); }

void start_24_voices_with_reverb() {
    spu_reset();
    uint8_t* ram = spu_ram_data();
    // Eight looping blocks of varied samples at 0x1000, the last one
    // jumping back to the first.
    for (int b = 0; b < 8; ++b) {
        uint8_t* blk = ram + 0x1000 + 16 * b;
        blk[0] = uint8_t((b % 5) << 4 | 2);
        blk[1] = uint8_t(b == 0 ? 0x04 : (b == 7 ? 0x03 : 0x00));
        for (int i = 2; i < 16; ++i) blk[i] = uint8_t(i * 37 + b * 11);
    }
    for (int v = 0; v < 24; ++v) {
        w(v * 16 + 0x0, 0x0800);
        w(v * 16 + 0x2, 0x0800);
        w(v * 16 + 0x4, uint16_t(0x0800 + v * 97));
        w(v * 16 + 0x6, 0x1000 / 8);
        w(v * 16 + 0x8, 0x206A);
        w(v * 16 + 0xA, 0x5FCC);
    }
    const uint16_t reverb[32] = {0x007D, 0x005B, 0x6D80, 0x54B8, 0xBED0, 0x0000, 0x0000, 0xBA80,
                                 0x5800, 0x5300, 0x04D6, 0x0333, 0x03F0, 0x0227, 0x0374, 0x01EF,
                                 0x0334, 0x01B5, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
                                 0x0000, 0x0000, 0x01B4, 0x0136, 0x00B8, 0x005C, 0x8000, 0x8000};
    for (int i = 0; i < 32; ++i) w(0x1C0 + 2 * i, reverb[i]);
    w(0x198, 0xFFFF);
    w(0x19A, 0x00FF);
    w(0x184, 0x3000);
    w(0x186, 0x3000);
    w(0x1A2, 0xE000);
    w(0x180, 0x3FFF);
    w(0x182, 0x3FFF);
    w(0x1AA, 0xC080);
    w(0x188, 0xFFFF);
    w(0x18A, 0x00FF);
}

// state.range(0) = 1: the SPU interrupt armed (at an address nothing
// touches), which keeps the mixer on its frame-by-frame path.
void BM_SpuMix24VoicesReverb(benchmark::State& state) {
    start_24_voices_with_reverb();
    if (state.range(0)) {
        w(0x1A4, 0x40000 / 8);
        w(0x1AA, 0xC0C0);
    }
    std::vector<StereoSample> out(2048);
    for (auto _ : state) {
        spu_mix(out.data(), int(out.size()));
        benchmark::DoNotOptimize(out.data());
    }
    SpuMixStats st{};
    spu_get_debug_status(&st);
    if (st.voices_on != 0xFFFFFF) state.SkipWithError("voices stopped playing");
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(out.size()));
    state.counters["x_realtime"] =
        benchmark::Counter(double(state.iterations()) * double(out.size()) / 44100.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SpuMix24VoicesReverb)->ArgName("irq_armed")->Arg(0)->Arg(1);

void BM_BridgePull(benchmark::State& state) {
    AudioBridgeConfig c{};
    audio_bridge_defaults(&c);
    c.input_rate = 44100.0;
    c.output_rate = 48000.0;
    static AudioBridge bridge;
    audio_bridge_init(&bridge, &c);
    std::vector<StereoSample> in(1024, StereoSample{1000, -1000});
    std::vector<int16_t> out(2 * 1024);
    for (int i = 0; i < 10; ++i) audio_bridge_push(&bridge, in.data(), int(in.size()));
    for (auto _ : state) {
        audio_bridge_push(&bridge, in.data(), 941);
        audio_bridge_pull(&bridge, out.data(), 1024);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 1024);
    audio_bridge_free(&bridge);
}
BENCHMARK(BM_BridgePull);

}  // namespace
