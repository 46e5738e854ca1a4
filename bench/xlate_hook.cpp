// Cost of the translation layer's function-entry hook, which runs at every
// dispatched guest call: with both switches off, with translations loaded
// but no text in the argument registers, with registers at bytes that look
// like text but begin no source (most calls of a running game: small numbers
// and pointers into data), with a text that has no translation, with a text
// it rewrites, and with a register inside the copy a recent rewrite made.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/memory.h"
#include "psx_runtime.h"
#include "xlate/xlate.h"

namespace {

constexpr uint32_t kText = 0x80010001;
constexpr uint32_t kOtherText = 0x80010101;
constexpr uint32_t kSp = 0x801FFF00;
const uint8_t kSource[] = {0x82, 0xA0, 0x82, 0xA2, 0x82, 0xA4};
const uint8_t kOther[] = {0x83, 0x51, 0x83, 0x5B, 0x83, 0x80};

constexpr uint32_t kData = 0x80010201;  // "Ab" then a word of code-like bytes

// The table goes through the loader, as at start-up, so that everything the
// load derives from it is in place.
void set_up(bool apply) {
    XlateState& s = xlate_state();
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("bench-xlate-hook-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "translations");
    std::ofstream(dir / "translations" / "bench.toml") << "[[entry]]\nsrc_hex = \"82a082a282a4\"\nen = \"Hello\"\n";
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.language = apply ? "en" : "jp";
        s.directory = (dir / "translations").string();
        xlate_load_tables();
    }
    std::filesystem::remove_all(dir);
    s.capture.store(0);
    uint8_t* ram = mem_ram();
    std::memset(ram, 0, 0x20000);
    for (uint32_t i = 0; i < 0x100; ++i) ram[i] = uint8_t(0x21 + i % 0x5E);  // low RAM: no zeros
    std::memcpy(ram + (kText & 0x1FFFFF), kSource, sizeof kSource);
    std::memcpy(ram + (kOtherText & 0x1FFFFF), kOther, sizeof kOther);
    std::memcpy(ram + (kData & 0x1FFFFF), "Ab\x3c\x08\x01\x80", 6);
}

void run(benchmark::State& state, uint32_t a0, uint32_t a1 = 0x80010800 /* points at zeros */) {
    CpuContext ctx{};
    ctx.gpr[29] = kSp;
    for (auto _ : state) {
        ctx.gpr[4] = a0;
        ctx.gpr[5] = a1;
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

void BM_HookDataNotText(benchmark::State& state) {
    set_up(true);
    run(state, kData, kData + 2);
}
BENCHMARK(BM_HookDataNotText);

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
