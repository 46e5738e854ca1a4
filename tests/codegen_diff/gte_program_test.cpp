// The geometry-engine guest program on the runtime: compiled and
// interpreted, it must leave the values worked out by hand from the
// command formulas (the same list the instruction-model check keeps).
#include <gtest/gtest.h>

#include <string>

#include "codegen/guest_programs.h"
#include "codegen_diff/diff_run.h"

namespace {

// RTPT screen words, SZ3, FLAG and MAC0; NCLIP; AVSZ3 OTZ and MAC0; SQR IR3
// and MAC1; MVMVA MAC1 and IR3; NCDS RGB2; LZCR; IRGB's IR1 and ORGB; GPF
// RGB2 and FLAG; VZ0 read back.
constexpr uint32_t kExpected[] = {0x007800A5, 0x007D00A0, 0x00780082, 0x800,      0,      0x10000, 0xAF,
                                  0x4A9,      0x4A9800,   0x1000,     0,          11,     0x1003,  0x30021864,
                                  16,         0xF80,      0x7FFF,     0x3000FFFF, 0x81F80000, 0x8000};

TEST(GteGuestProgram, CompiledAndInterpretedGiveTheHandWorkedValues) {
    const GuestProgram* p = find_guest_program("guest_gte");
    ASSERT_NE(p, nullptr) << "guest_gte was not translated";
    for (bool interpret : {false, true}) {
        SCOPED_TRACE(interpret ? "interpreted" : "compiled");
        DiffOutcome out;
        std::string error;
        ASSERT_TRUE(diff_run(*p, interpret, out, error)) << error;
        EXPECT_EQ(out.done_word, 0x600DC0DEu);
        for (size_t i = 0; i < sizeof kExpected / sizeof kExpected[0]; ++i)
            EXPECT_EQ(out.results[i], kExpected[i]) << "result word " << i;
    }
}

}  // namespace
