// Whole guest programs, assembled by the MIPS cross assembler, run through
// the dispatch fallback until they reach their stop address.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fallback.h"
#include "core/interp.h"
#include "fake_machine.h"
#include "../mips_assemble.h"

namespace {

namespace fs = std::filesystem;

// Assembles `source` for the R3000 at `origin` and returns its words (empty
// when the tools fail).
std::vector<uint32_t> assemble(const std::string& source, uint32_t origin) {
    const char* base = std::getenv("KELVANE_TEST_TMP");
    const fs::path dir = fs::path(base ? base : "/tmp") / "core_interp_program" /
                         ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return mips_assemble(source, origin, dir);
}

class InterpProgramTest : public ::testing::Test {
protected:
    CpuContext ctx;
    void SetUp() override {
        fake_reset();
        fake_context(&ctx);
        g_fake.all_dirty = true;
    }
    // Runs from pc through the fallback until the stop address.
    void run(uint32_t pc, uint32_t stop) {
        for (int guard = 0; guard < 100 && pc != stop; ++guard) {
            ASSERT_EQ(dispatch_fallback(&ctx, pc, stop), 1) << std::hex << pc;
            pc = ctx.pc;
        }
        ASSERT_EQ(pc, stop);
    }
};

TEST_F(InterpProgramTest, SortsAnArrayAndCallsASubroutine) {
    // Insertion sort of 8 signed words at 0x80030000, then a subroutine that
    // sums them with unaligned and byte accesses; results in v0 and memory.
    const std::vector<uint32_t> prog = assemble(R"(
        lui   $a0, 0x8003
        addiu $a1, $zero, 8
        jal   sort
        nop
        lui   $a0, 0x8003
        jal   sum
        addiu $a1, $zero, 8
        lui   $a0, 0x8003
        sw    $v0, 0x40($a0)
        lwl   $t0, 0x7($a0)
        lwr   $t0, 0x4($a0)
        sw    $t0, 0x44($a0)
        lb    $t1, 0x0($a0)
        sb    $t1, 0x48($a0)
        mult  $v0, $t1
        mflo  $t2
        sw    $t2, 0x4C($a0)
        addiu $t3, $zero, -7
        addiu $t4, $zero, 2
        div   $zero, $t3, $t4
        mflo  $t5
        mfhi  $t6
        sw    $t5, 0x50($a0)
        sw    $t6, 0x54($a0)
        j     done
        nop
    sort:
        addiu $t0, $zero, 1
    outer:
        slt   $at, $t0, $a1
        beq   $at, $zero, sorted
        sll   $t1, $t0, 2
        addu  $t1, $t1, $a0
        lw    $t2, 0($t1)
    inner:
        beq   $t1, $a0, place
        nop
        lw    $t3, -4($t1)
        slt   $at, $t2, $t3
        beq   $at, $zero, place
        nop
        sw    $t3, 0($t1)
        b     inner
        addiu $t1, $t1, -4
    place:
        sw    $t2, 0($t1)
        b     outer
        addiu $t0, $t0, 1
    sorted:
        jr    $ra
        nop
    sum:
        move  $v0, $zero
    loop:
        lw    $t0, 0($a0)
        addiu $a1, $a1, -1
        addu  $v0, $v0, $t0
        bgtz  $a1, loop
        addiu $a0, $a0, 4
        jr    $ra
        nop
    done:
        nop
    )",
                                                0x80020000);
    ASSERT_FALSE(prog.empty()) << "cross assembler not available";
    load_words(0x80020000, prog);
    const int32_t values[8] = {5, -3, 12, 0, -20, 7, 7, 1};
    for (uint32_t i = 0; i < 8; ++i) put32(0x30000 + 4 * i, static_cast<uint32_t>(values[i]));
    const uint32_t done = 0x80020000 + 4 * static_cast<uint32_t>(prog.size() - 1);
    ctx.gpr[29] = 0x801FFF00;
    run(0x80020000, done);
    const int32_t sorted[8] = {-20, -3, 0, 1, 5, 7, 7, 12};
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(static_cast<int32_t>(get32(0x30000 + 4 * i)), sorted[i]) << i;
    EXPECT_EQ(get32(0x30040), 9u);           // sum
    EXPECT_EQ(get32(0x30044), 0xFFFFFFFDu);  // the word at +4 (-3) read unaligned-wise
    EXPECT_EQ(g_fake_ram[0x30048], 0xECu);   // low byte of -20
    EXPECT_EQ(get32(0x3004C), static_cast<uint32_t>(9 * -20));
    EXPECT_EQ(get32(0x30050), static_cast<uint32_t>(-3));
    EXPECT_EQ(get32(0x30054), static_cast<uint32_t>(-1));
}

}  // namespace
