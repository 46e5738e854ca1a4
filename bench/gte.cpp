// Geometry-engine command rates on one core: RTPT (three perspective
// projections) and NCDT (three lit, depth-cued colours), each as the guest
// issues it (with the engine's busy time charged to the clock), and RTPT
// again with the precision shadows recording every vertex.
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/clock.h"
#include "core/gte.h"
#include "core/irq.h"

namespace {

void fresh(CpuContext* ctx) {
    std::memset(ctx, 0, sizeof *ctx);
    ctx->load_scoreboard.last_promoted = 32;
    ctx->load_scoreboard.pending_target = 32;
    cpu_clock_reset();
    irq_reset();
    // A rotation of about 30 degrees about y, a translation into the screen,
    // the usual offsets and projection distance; three vertices of a cube.
    const uint32_t control[][2] = {
        {0, 0x0DDB}, {1, 0x0800}, {2, 0x1000}, {3, 0}, {4, 0x0DDB}, {5, 0}, {6, 0}, {7, 0x800},
        {8, 0x0800}, {9, 0}, {10, 0x1000}, {11, 0}, {12, 0x0800}, {13, 0x200}, {14, 0x200}, {15, 0x200},
        {16, 0x1000}, {17, 0}, {18, 0x1000}, {19, 0}, {20, 0x1000}, {21, 0x400}, {22, 0x400}, {23, 0x400},
        {24, 160u << 16}, {25, 120u << 16}, {26, 0x200}, {27, 0xFFFFFF00u}, {28, 0x1400000},
    };
    for (auto& c : control) gte_write_control(ctx, c[0], c[1]);
    const uint32_t data[][2] = {
        {0, 0xFF800080}, {1, 0x0080}, {2, 0x0080FF80}, {3, 0xFF80}, {4, 0x00800080}, {5, 0x0080},
        {6, 0x30808080}, {8, 0x0800},
    };
    for (auto& d : data) gte_write_data(ctx, d[0], d[1]);
}

void BM_Rtpt(benchmark::State& state) {
    CpuContext ctx;
    fresh(&ctx);
    for (auto _ : state) {
        gte_command(&ctx, 0x00080030);
        benchmark::DoNotOptimize(ctx.gte_data[14]);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["commands/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Rtpt);

void BM_Ncdt(benchmark::State& state) {
    CpuContext ctx;
    fresh(&ctx);
    for (auto _ : state) {
        gte_command(&ctx, 0x00080416);
        benchmark::DoNotOptimize(ctx.gte_data[22]);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["commands/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Ncdt);

void BM_RtptTracked(benchmark::State& state) {
    CpuContext ctx;
    fresh(&ctx);
    gte_set_vertex_cache(1);
    gte_set_precision(1);
    for (auto _ : state) {
        gte_command(&ctx, 0x00080030);
        benchmark::DoNotOptimize(ctx.gte_data[14]);
    }
    gte_set_precision(0);
    gte_set_vertex_cache(0);
    state.SetItemsProcessed(state.iterations());
    state.counters["commands/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RtptTracked);

}  // namespace
