// The loop-heavy guest program run through the dispatcher on its compiled
// functions and interpreted, in one process: guest instructions per second
// of each and their ratio; and the compiled run beside the interpreter's
// bare step loop (fetch, step, follow the next pc) on the same program.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "codegen_diff/diff_run.h"
#include "core/interp.h"
#include "core/memory.h"

namespace {

// Seconds of the guest run alone (loading and checking are not counted).
double seconds_of(const GuestProgram& p, bool interpret, DiffOutcome& out) {
    std::string error;
    if (!diff_run(p, interpret, out, error)) std::fprintf(stderr, "run failed: %s\n", error.c_str());
    return out.run_seconds;
}

void BM_LoopCompiledVersusInterpreted(benchmark::State& state) {
    const GuestProgram* p = find_guest_program("loop");
    if (!p) {
        state.SkipWithError("guest program 'loop' not built");
        return;
    }
    double compiled_s = 0, interpreted_s = 0;
    uint64_t instructions = 0;
    for (auto _ : state) {
        DiffOutcome c, i;
        compiled_s += seconds_of(*p, false, c);
        interpreted_s += seconds_of(*p, true, i);
        instructions += i.interpreted_instructions;  // the same program both times
        benchmark::DoNotOptimize(c.ram_crc);
    }
    state.counters["compiled_MIPS"] = double(instructions) / compiled_s / 1e6;
    state.counters["interpreted_MIPS"] = double(instructions) / interpreted_s / 1e6;
    state.counters["ratio"] = interpreted_s / compiled_s;
}
BENCHMARK(BM_LoopCompiledVersusInterpreted)->Unit(benchmark::kMillisecond)->Iterations(5);

// The program from its entry with the interpreter's step loop alone, until it
// returns to ra = 0; the steps it took.
uint64_t bare_run(const GuestProgram& p, double& seconds) {
    CpuContext ctx;
    uint32_t pc = 0;
    std::string error;
    if (!diff_prepare(p, true, ctx, pc, error)) {
        std::fprintf(stderr, "set-up failed: %s\n", error.c_str());
        return 0;
    }
    uint64_t steps = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (pc != 0) {
        uint32_t next = 0;
        const int r = interp_step(&ctx, pc, interp_fetch_word(pc & 0x1FFFFFFF), &next);
        pc = r ? ctx.pc : next;
        ++steps;
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    mem_set_sr_pointer(nullptr);
    return steps;
}

void BM_LoopCompiledVersusBareInterpreter(benchmark::State& state) {
    const GuestProgram* p = find_guest_program("loop");
    if (!p) {
        state.SkipWithError("guest program 'loop' not built");
        return;
    }
    // The program's instruction count, from one interpreted run through the
    // dispatcher.
    DiffOutcome counted;
    seconds_of(*p, true, counted);
    double compiled_s = 0, bare_s = 0;
    uint64_t instructions = 0;
    for (auto _ : state) {
        DiffOutcome c;
        compiled_s += seconds_of(*p, false, c);
        double s = 0;
        // A step there takes a branch with its delay slot: the count is the
        // interpreted run's.
        if (bare_run(*p, s) == 0) {
            state.SkipWithError("the bare loop did not run");
            return;
        }
        bare_s += s;
        instructions += counted.interpreted_instructions;
        benchmark::DoNotOptimize(c.ram_crc);
    }
    state.counters["compiled_MIPS"] = double(instructions) / compiled_s / 1e6;
    state.counters["bare_interp_MIPS"] = double(instructions) / bare_s / 1e6;
    state.counters["ratio"] = bare_s / compiled_s;
}
BENCHMARK(BM_LoopCompiledVersusBareInterpreter)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
