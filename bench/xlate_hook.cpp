// Cost of the translation layer's function-entry hook, which runs at every
// dispatched guest call: with both switches off, with translations loaded
// but no text in the argument registers, with a text that has no
// translation, with a text it rewrites, and with a register inside the copy
// a recent rewrite made.
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/memory.h"
#include "psx_runtime.h"
#include "xlate/xlate.h"

namespace {

constexpr uint32_t kText = 0x80010001;
constexpr uint32_t kOtherText = 0x80010101;
constexpr uint32_t kSp = 0x801FFF00;
const uint8_t kSource[] = {0x82, 0xA0, 0x82, 0xA2, 0x82, 0xA4};
const uint8_t kOther[] = {0x83, 0x51, 0x83, 0x5B, 0x83, 0x80};

void set_up(bool apply) {
    XlateState& s = xlate_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.table.clear();
    s.table[xlate_key_hash(kSource, sizeof kSource)] = {"Hello", XLATE_TERM_NUL};
    s.apply.store(apply ? 1 : 0);
    s.capture.store(0);
    uint8_t* ram = mem_ram();
    std::memset(ram, 0, 0x20000);
    std::memcpy(ram + (kText & 0x1FFFFF), kSource, sizeof kSource);
    std::memcpy(ram + (kOtherText & 0x1FFFFF), kOther, sizeof kOther);
}

void run(benchmark::State& state, uint32_t a0) {
    CpuContext ctx{};
    ctx.gpr[29] = kSp;
    for (auto _ : state) {
        ctx.gpr[4] = a0;
        ctx.gpr[5] = 0x80010800;  // points at zeros
        ctx.gpr[6] = 16;          // a small number: low RAM
        ctx.gpr[7] = 0x1F801810;  // an I/O address
        xlate_guest_call(&ctx, 0x80011000);
        benchmark::DoNotOptimize(ctx.gpr[4]);
    }
}

void BM_HookSwitchesOff(benchmark::State& state) {
    set_up(false);
    run(state, kText);
}
BENCHMARK(BM_HookSwitchesOff);

void BM_HookNoText(benchmark::State& state) {
    set_up(true);
    run(state, 0x80010900);
}
BENCHMARK(BM_HookNoText);

void BM_HookTextWithoutTranslation(benchmark::State& state) {
    set_up(true);
    run(state, kOtherText);
}
BENCHMARK(BM_HookTextWithoutTranslation);

void BM_HookRewrite(benchmark::State& state) {
    set_up(true);
    run(state, kText);
}
BENCHMARK(BM_HookRewrite);

// The callee of a print routine sees the copy again: the ring turns it away.
void BM_HookInsideRecentCopy(benchmark::State& state) {
    set_up(true);
    CpuContext first{};
    first.gpr[4] = kText;
    first.gpr[29] = kSp;
    xlate_guest_call(&first, 0x80011000);
    run(state, first.gpr[4] + 2);
}
BENCHMARK(BM_HookInsideRecentCopy);

}  // namespace
