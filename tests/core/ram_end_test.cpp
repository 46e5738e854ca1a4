// The last bytes of RAM read the same through every load path: the bus, the
// timed loads generated code calls, and the interpreter's loads. RAM repeats
// every 2 MiB, so a value that runs past its end continues at its start,
// never into whatever memory follows the RAM array.
#include <gtest/gtest.h>

#include <cstring>

#include "core/interp.h"
#include "core/memory.h"
#include "whole_core.h"

namespace {

class RamEnd : public ::testing::Test {
protected:
    void SetUp() override {
        reset_whole_core(&ctx);
        const uint8_t head[4] = {0x11, 0x22, 0x33, 0x44}, tail[4] = {0xA1, 0xA2, 0xA3, 0xA4};
        std::memcpy(g_mem.ram, head, 4);
        std::memcpy(g_mem.ram + kRamSize - 4, tail, 4);
        std::memset(g_mem.scratch, 0xEE, sizeof g_mem.scratch);  // what lies past the array
    }
    CpuContext ctx;
};

TEST_F(RamEnd, TimedLoadsWrapAsTheBusDoes) {
    struct Case {
        uint32_t address;
        uint32_t word, half, byte;  // what the bus reads there
    };
    const Case cases[] = {
        {0x801FFFFC, 0xA4A3A2A1, 0xA2A1, 0xA1},
        {0x801FFFFD, 0x11A4A3A2, 0xA3A2, 0xA2},
        {0x801FFFFE, 0x2211A4A3, 0xA4A3, 0xA3},
        {0x801FFFFF, 0x332211A4, 0x11A4, 0xA4},
        {0x807FFFFE, 0x2211A4A3, 0xA4A3, 0xA3},  // the last mirror
        {0xA01FFFFF, 0x332211A4, 0x11A4, 0xA4},  // uncached segment
        {0x001FFFFE, 0x2211A4A3, 0xA4A3, 0xA3},
        {0xC01FFFFC, 0, 0, 0},                   // the high segment reads 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "address 0x" << c.address);
        EXPECT_EQ(mem_read32(c.address), c.word);
        EXPECT_EQ(mem_read16(c.address), c.half);
        EXPECT_EQ(mem_read8(c.address), c.byte);
        EXPECT_EQ(mem_load32_timed(&ctx, c.address, 8, 1u << 4), c.word);
        EXPECT_EQ(mem_load16_timed(&ctx, c.address, 8, 1u << 4), c.half);
        EXPECT_EQ(mem_load8_timed(&ctx, c.address, 8, 1u << 4), c.byte);
    }
}

TEST_F(RamEnd, InterpretedLoadsReadTheLastBytes) {
    constexpr uint32_t kLb = 32, kLh = 33, kLwl = 34, kLw = 35, kLbu = 36, kLhu = 37, kLwr = 38;
    struct Case {
        uint32_t op;
        uint32_t address;
        uint32_t before;  // t0 before the load (the unaligned loads merge into it)
        uint32_t after;
    };
    const Case cases[] = {
        {kLw, 0x801FFFFC, 0, 0xA4A3A2A1},
        {kLw, 0x807FFFFC, 0, 0xA4A3A2A1},
        {kLh, 0x801FFFFE, 0, 0xFFFFA4A3},
        {kLhu, 0x801FFFFE, 0, 0x0000A4A3},
        {kLb, 0x801FFFFF, 0, 0xFFFFFFA4},
        {kLbu, 0xA01FFFFF, 0, 0x000000A4},
        {kLwl, 0x801FFFFF, 0x55555555, 0xA4A3A2A1},
        {kLwl, 0x801FFFFD, 0x55555555, 0xA2A15555},
        {kLwr, 0x801FFFFE, 0x55555555, 0x5555A4A3},
        {kLwr, 0x801FFFFC, 0x55555555, 0xA4A3A2A1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "opcode " << c.op << std::hex << " at 0x" << c.address);
        ctx.gpr[4] = c.address;      // a0: the base
        ctx.gpr[8] = c.before;       // t0: the target
        const uint32_t word = (c.op << 26) | (4u << 21) | (8u << 16);  // offset 0
        uint32_t next = 0;
        g_interp.abort_flag = 0;
        EXPECT_EQ(interp_execute(&ctx, 0x80098000u, word, &next), 0);
        EXPECT_EQ(g_interp.abort_flag, 0u);
        EXPECT_EQ(ctx.gpr[8], c.after);
    }
}

}  // namespace
