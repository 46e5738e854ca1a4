// Save and load of the whole machine to and from memory, in milliseconds
// (goal: each at most 5 ms uncompressed on one core), and a compressed file
// save for comparison. The load includes its safety copy of the running
// machine, taken before the first section is applied. Rewind: one capture
// (memory state, ring put and thumbnail; goal at most 1 ms on one core) and
// the ring's memory per second of rewind kept. A load's trial: what its kept
// copy of the machine from before the load holds, and one look of the trial
// at a safe point (it looks at every save-state and rewind service, a few
// times a frame), against the same service with no trial running.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/memory.h"
#include "savestate/rewind.h"
#include "savestate/savestate.h"
#include "savestate/small_machine.h"

namespace {

constexpr uint32_t kBios = 0x1234ABCD, kEntry = 0x80010000;

CpuContext& machine() {
    static CpuContext ctx{};
    static bool ready = false;
    if (!ready) {
        reset_small_machine();
        for (uint32_t i = 0; i < kRamSize; ++i) mem_ram()[i] = uint8_t(i * 7 ^ (i >> 9));
        // A word the machine can resume at (addiu zero, zero, 1): a load
        // refuses a state whose resume pc holds nothing that runs.
        const uint32_t insn = 0x24000001u;
        std::memcpy(mem_ram() + 0x10040, &insn, 4);
        ctx.pc = 0x80010040;
        ready = true;
    }
    return ctx;
}

// The loader's timing line goes to stderr on every load.
struct QuietStderr {
    int saved = dup(2);
    QuietStderr() {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(null);
    }
    ~QuietStderr() {
        dup2(saved, 2);
        close(saved);
    }
};

void BM_SaveToMemory(benchmark::State& state) {
    CpuContext& ctx = machine();
    size_t bytes = 0;
    for (auto _ : state) {
        uint8_t* blob = nullptr;
        if (!savestate_write_memory(&ctx, kBios, kEntry, &blob, &bytes)) state.SkipWithError("save failed");
        std::free(blob);
    }
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_SaveToMemory)->Unit(benchmark::kMillisecond);

void BM_LoadFromMemory(benchmark::State& state) {
    CpuContext& ctx = machine();
    uint8_t* blob = nullptr;
    size_t bytes = 0;
    if (!savestate_write_memory(&ctx, kBios, kEntry, &blob, &bytes)) state.SkipWithError("save failed");
    QuietStderr quiet;
    for (auto _ : state)
        if (!savestate_apply_blob(blob, bytes, kBios, kEntry, &ctx)) state.SkipWithError("load failed");
    std::free(blob);
}
BENCHMARK(BM_LoadFromMemory)->Unit(benchmark::kMillisecond);

void BM_SaveToFileCompressed(benchmark::State& state) {
    CpuContext& ctx = machine();
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("kelvane_bench_state_" + std::to_string(getpid()) + ".pst"))
                                 .string();
    for (auto _ : state)
        if (!savestate_write_file(&ctx, kBios, kEntry, path.c_str())) state.SkipWithError("save failed");
    std::error_code ec;
    state.counters["bytes"] = double(std::filesystem::file_size(path, ec));
    std::remove(path.c_str());
}
BENCHMARK(BM_SaveToFileCompressed)->Unit(benchmark::kMillisecond);

// Captures under one key replace each other, so the ring holds one blob
// and only the capture's own work is timed.
void BM_RewindCapture(benchmark::State& state) {
    CpuContext& ctx = machine();
    rewind_reset_settings();
    rewind_set_enabled(1);
    rewind_set_interval(15);
    rewind_set_depth(50);
    QuietStderr quiet;
    rewind_init(kBios, kEntry);
    rewind_frame_tick();
    for (auto _ : state)
        if (!rewind_capture(&ctx, ctx.pc)) state.SkipWithError("capture failed");
    const RewindRing* ring = rewind_ring();
    const double blob = ring ? double(rewind_ring_bytes(ring)) : 0.0;
    state.counters["blob_bytes"] = blob;
    // Captures per second at the interval, each one blob and a thumbnail.
    state.counters["ring_bytes_per_s_kept"] =
        (blob + kRewindThumbW * kRewindThumbH * 4.0) * 60.0 / double(rewind_interval());
    rewind_shutdown();
    rewind_reset_settings();
}
BENCHMARK(BM_RewindCapture)->Unit(benchmark::kMillisecond);

// Arg 0: no trial runs; arg 1: a load's trial runs (the guest's clock
// stands still, so it stays on trial; outside the run loop nothing is
// undone).
void BM_TrialLook(benchmark::State& state) {
    CpuContext& ctx = machine();
    size_t kept = 0;
    if (state.range(0)) {
        uint8_t* blob = nullptr;
        size_t bytes = 0;
        if (!savestate_write_memory(&ctx, kBios, kEntry, &blob, &bytes)) state.SkipWithError("save failed");
        {
            QuietStderr quiet;
            if (!savestate_apply_blob(blob, bytes, kBios, kEntry, &ctx)) state.SkipWithError("load failed");
        }
        std::free(blob);
        savestate_trial_begin(&ctx, ctx.pc, "bench", LoadTrialCalls{nullptr, nullptr});
        if (!savestate_trial_active()) state.SkipWithError("no trial");
        kept = bytes;
    }
    for (auto _ : state) {
        savestate_trial_tick();
        benchmark::ClobberMemory();
    }
    if (state.range(0) && !savestate_trial_active()) state.SkipWithError("the trial ended");
    state.counters["kept_bytes"] = double(kept);
    savestate_trial_keep();
}
BENCHMARK(BM_TrialLook)->Arg(0)->Arg(1);

}  // namespace
