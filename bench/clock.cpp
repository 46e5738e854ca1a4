// Cost of guest time keeping on the hot paths: the per-instruction tick, a
// load's timing, the interrupt check with nothing pending, device stepping
// across a deadline interval, and bringing the devices up to date for each
// read of a polled register.
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/clock.h"
#include "core/irq.h"
#include "core/memory.h"
#include "core/timers.h"
#include "host/machine.h"

namespace {

void fresh(CpuContext* ctx) {
    std::memset(ctx, 0, sizeof *ctx);
    ctx->load_scoreboard.last_promoted = 32;
    ctx->load_scoreboard.pending_target = 32;
    cpu_clock_reset();
    irq_reset();
    timer_reset();
}

void BM_Tick(benchmark::State& state) {
    CpuContext ctx;
    fresh(&ctx);
    uint32_t mask = 0x106;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cpu_tick(&ctx, mask));
        mask = (mask << 1) | (mask >> 31);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Tick);

void BM_RamLoadThenTicks(benchmark::State& state) {
    CpuContext ctx;
    fresh(&ctx);
    for (auto _ : state) {
        cpu_load_timing(&ctx, 0x80001000, 4, 8, 1u << 29);
        for (int i = 0; i < 4; ++i) cpu_tick(&ctx, 1u << 9);
    }
    state.SetItemsProcessed(state.iterations() * 5);
}
BENCHMARK(BM_RamLoadThenTicks);

void BM_CheckNothingPending(benchmark::State& state) {
    CpuContext ctx;
    fresh(&ctx);
    ctx.cop0[PSX_COP0_SR] = 0x401;
    for (auto _ : state) {
        cpu_tick(&ctx, 0);
        irq_check_at_pc(&ctx, 0x80010000);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckNothingPending);

void BM_StepDevicesOneInterval(benchmark::State& state) {
    CpuContext ctx;
    fresh(&ctx);
    timer_write(0x1F801108, 100);
    timer_write(0x1F801104, 0x58);  // counter 0: IRQ every 100 cycles
    for (auto _ : state) cpu_charge_cycles(0x4000);
    state.SetItemsProcessed(state.iterations() * 0x4000);
}
BENCHMARK(BM_StepDevicesOneInterval);

// A register poll on the wired machine: a few cycles of the polling loop,
// then a byte read through the bus, which brings every device up to date.
// Argument 0 reads the CD-ROM interrupt flags, a plain read after which the
// clock keeps the distance it found; 1 reads the response port, which may
// move the drive, so the next poll asks every device afresh.
void BM_RegisterPoll(benchmark::State& state) {
    CpuContext ctx;
    fresh(&ctx);
    machine_wire(nullptr);
    timer_write(0x1F801108, 5000);
    timer_write(0x1F801104, 0x58);  // counter 0: IRQ every 5,000 cycles
    const uint32_t address = state.range(0) ? 0x1F801801u : 0x1F801803u;
    for (auto _ : state) {
        cpu_batch_cycles(9);
        benchmark::DoNotOptimize(mem_read8(address));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegisterPoll)->Arg(0)->Arg(1);

}  // namespace
