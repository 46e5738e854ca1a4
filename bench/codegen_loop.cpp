// The loop-heavy guest program run through the dispatcher on its compiled
// functions and interpreted, in one process: guest instructions per second
// of each and their ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "codegen_diff/diff_run.h"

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

}  // namespace
