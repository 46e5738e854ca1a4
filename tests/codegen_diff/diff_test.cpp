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

TEST(CompiledVersusInterpreted, SameRegistersRamAndCycles) {
    ASSERT_GT(kGuestProgramCount, 0u);
    for (size_t i = 0; i < kGuestProgramCount; ++i) {
        const GuestProgram& p = kGuestPrograms[i];
        SCOPED_TRACE(p.name);
        DiffOutcome compiled, interpreted;
        std::string error;
        ASSERT_TRUE(diff_run(p, /*interpret=*/false, compiled, error)) << error;
        ASSERT_TRUE(diff_run(p, /*interpret=*/true, interpreted, error)) << error;

        // Each run went the way it was meant to.
        EXPECT_EQ(compiled.interpreted_instructions, 0u);
        EXPECT_GT(interpreted.interpreted_instructions, 0u);
        EXPECT_EQ(compiled.done_word, 0x600DC0DEu);

        for (int r = 0; r < 32; ++r) EXPECT_EQ(compiled.gpr[r], interpreted.gpr[r]) << "r" << r;
        EXPECT_EQ(compiled.hi, interpreted.hi);
        EXPECT_EQ(compiled.lo, interpreted.lo);
        EXPECT_EQ(compiled.ram_crc, interpreted.ram_crc);
        EXPECT_EQ(compiled.cycles, interpreted.cycles);
        EXPECT_GT(compiled.cycles, 0u);
    }
}

}  // namespace
