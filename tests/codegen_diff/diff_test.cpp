// Differential check of the generated code: every guest test program runs
// through the runtime's dispatcher twice, once on its compiled functions
// and once interpreted (its tables installed without game rows, so no
// compiled row is usable), and both runs must end with the same registers,
// RAM and cycle count.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codegen/guest_programs.h"
#include "codegen_diff/diff_run.h"

namespace {

class CompiledVersusInterpreted : public ::testing::TestWithParam<size_t> {};

TEST_P(CompiledVersusInterpreted, SameRegistersRamAndCycles) {
    const GuestProgram& p = kGuestPrograms[GetParam()];
    DiffOutcome compiled, interpreted;
    std::string error;
    ASSERT_TRUE(diff_run(p, /*interpret=*/false, compiled, error)) << error;
    ASSERT_TRUE(diff_run(p, /*interpret=*/true, interpreted, error)) << error;

    // Each run went the way it was meant to. The exception vector a program
    // writes into low RAM at run time has no compiled code: its four words
    // run interpreted on each of the two exceptions.
    const bool writes_vector = std::string(p.name) == "guest_exception";
    EXPECT_EQ(compiled.interpreted_instructions, writes_vector ? 8u : 0u);
    if (writes_vector) {
        EXPECT_EQ(compiled.results[16], 2u) << "exceptions taken";
    }
    EXPECT_GT(interpreted.interpreted_instructions, 0u);
    EXPECT_EQ(compiled.done_word, 0x600DC0DEu);

    for (int r = 0; r < 32; ++r) EXPECT_EQ(compiled.gpr[r], interpreted.gpr[r]) << "r" << r;
    for (int w = 0; w < 32; ++w) EXPECT_EQ(compiled.results[w], interpreted.results[w]) << "result word " << w;
    EXPECT_EQ(compiled.hi, interpreted.hi);
    EXPECT_EQ(compiled.lo, interpreted.lo);
    EXPECT_EQ(compiled.ram_crc, interpreted.ram_crc);
    EXPECT_EQ(compiled.cycles, interpreted.cycles);
    EXPECT_EQ(std::memcmp(&compiled.scoreboard, &interpreted.scoreboard, sizeof compiled.scoreboard), 0)
        << "load-delay state";
    EXPECT_GT(compiled.cycles, 0u);
}

INSTANTIATE_TEST_SUITE_P(GuestPrograms, CompiledVersusInterpreted,
                         ::testing::Range<size_t>(0, kGuestProgramCount),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(kGuestPrograms[info.param].name);
                         });

}  // namespace
