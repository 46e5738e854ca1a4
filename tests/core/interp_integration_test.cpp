// The interpreter with the real memory bus, code-page tracking, clock and
// interrupt unit: an assembled guest program loaded above the overlay floor
// runs through the dispatch fallback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/codepage.h"
#include "core/context.h"
#include "core/dispatch.h"
#include "core/fallback.h"
#include "core/interp.h"
#include "core/irq.h"
#include "core/memory.h"
#include "mips_assemble.h"
#include "whole_core.h"

namespace {

namespace fs = std::filesystem;

std::vector<uint32_t> assemble(const std::string& source, uint32_t origin) {
    const char* base = std::getenv("KELVANE_TEST_TMP");
    // A folder of the case's own: ctest runs the cases at once.
    return mips_assemble(source, origin,
                         fs::path(base ? base : "/tmp") / "core_interp_integration" /
                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

TEST(InterpIntegrationTest, OverlayCodeRunsWithRealBusAndClock) {
    CpuContext ctx;
    reset_whole_core(&ctx);
    mem_set_overlay_floor(0x98000);
    mem_set_image_low_bound(0x10000);

    // Sums the words 1..100 kept in RAM, stores the result, then spins on a
    // counter long enough to pass the instruction guard once.
    const std::vector<uint32_t> prog = assemble(R"(
        lui   $a0, 0x800A
        addiu $t0, $zero, 1
    fill:
        sw    $t0, 0($a0)
        addiu $t0, $t0, 1
        slti  $at, $t0, 101
        bne   $at, $zero, fill
        addiu $a0, $a0, 4
        lui   $a0, 0x800A
        addiu $a1, $zero, 100
        move  $v0, $zero
    sum:
        lw    $t1, 0($a0)
        addiu $a1, $a1, -1
        addu  $v0, $v0, $t1
        bgtz  $a1, sum
        addiu $a0, $a0, 4
        sw    $v0, 0($a0)
        lui   $t2, 0x0008
    spin:
        addiu $t2, $t2, -1
        bne   $t2, $zero, spin
        nop
        sw    $t2, 4($a0)
    done:
        nop
    )",
                                                0x80098000);
    ASSERT_FALSE(prog.empty()) << "cross assembler not available";
    std::memcpy(g_mem.ram + 0x98000, prog.data(), prog.size() * 4);
    const uint32_t done = 0x80098000 + 4 * static_cast<uint32_t>(prog.size() - 1);
    ASSERT_EQ(mem_needs_interp(0x98000), 1);

    uint32_t pc = 0x80098000;
    int entries = 0;
    while (pc != done && entries < 100) {
        ASSERT_EQ(dispatch_fallback(&ctx, pc, done), 1) << std::hex << pc;
        pc = ctx.pc;
        ++entries;
    }
    ASSERT_EQ(pc, done);
    uint32_t sum, zero;
    std::memcpy(&sum, g_mem.ram + 0xA0000 + 400, 4);
    std::memcpy(&zero, g_mem.ram + 0xA0000 + 404, 4);
    EXPECT_EQ(sum, 5050u);
    EXPECT_EQ(zero, 0u);
    EXPECT_GE(g_interp.guard_yields, 1u);  // the spin passed 1,000,000 steps
    EXPECT_GT(cpu_cycles_now(), g_interp.instructions);  // loads and cache misses cost extra
}

}  // namespace
