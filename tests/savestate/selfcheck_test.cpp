// Self-check pieces that need no running game: the masher's draws, the
// names of differing digests, and the digests themselves on a small machine.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "state_fixture.h"

#include "core/dispatch.h"
#include "core/entry_hook.h"
#include "core/kernel.h"
#include "savestate/selfcheck.h"

using namespace ssfix;

namespace {

TEST(SelfCheck, MasherDraws) {
    struct Draw {
        uint16_t word;
        uint32_t hold;
    };
    struct Case {
        uint32_t seed, rate;
        std::vector<Draw> draws;
    };
    // Worked out by hand from the xorshift rule, independently of the code.
    const Case cases[] = {
        {12648430, 75, {{0x7F7F, 1}, {0xFCBF, 3}, {0xF9FF, 3}, {0xFFFF, 0}}},
        {1, 100, {{0xF5FF, 2}, {0xDFFF, 1}, {0xDF7F, 2}, {0xFFBF, 3}}},
        {1, 1, {{0xFFFF, 1}, {0xFFFF, 2}, {0xFFFF, 1}, {0xFFFF, 0}}},
        {0xA5A5A5A5u, 50, {{0xFFFF, 0}, {0xFFBF, 3}, {0xF9FF, 1}, {0xFF5F, 1}}},
    };
    for (const Case& c : cases) {
        uint32_t seed = c.seed;
        for (size_t i = 0; i < c.draws.size(); ++i) {
            uint32_t hold = 99;
            EXPECT_EQ(selfcheck_mash_draw(&seed, c.rate, &hold), c.draws[i].word) << c.seed << " draw " << i;
            EXPECT_EQ(hold, c.draws[i].hold) << c.seed << " draw " << i;
        }
    }
}

TEST(SelfCheck, DiffPartsNamesInOrderAndSkipsCore) {
    uint32_t a[kSelfcheckDigests] = {}, b[kSelfcheckDigests] = {};
    char text[128];
    EXPECT_EQ(selfcheck_diff_parts(a, b, text, sizeof text), 0);
    EXPECT_STREQ(text, "");
    b[kDigCore] = 1;
    b[kDigSioRest] = 1;
    EXPECT_EQ(selfcheck_diff_parts(a, b, text, sizeof text), 0);
    b[kDigSioT] = 1;
    b[kDigRam] = 1;
    b[kDigCpu] = 1;
    EXPECT_EQ(selfcheck_diff_parts(a, b, text, sizeof text), 3);
    EXPECT_STREQ(text, "cpu,ram,sioT");
    for (int i = 0; i < kSelfcheckDigests; ++i) b[i] = 7;
    EXPECT_EQ(selfcheck_diff_parts(a, b, text, sizeof text), 14);
    EXPECT_STREQ(text, "cpu,clk,tim,ram,dirty,av,aux,cd,spad,dma,sioR,sioP,sioM,sioT");
    char small[8];
    EXPECT_EQ(selfcheck_diff_parts(a, b, small, sizeof small), 14);  // cut, still counted
    EXPECT_STREQ(small, "cpu,clk");
}

class SelfCheckDigest : public MachineTest {};

TEST_F(SelfCheckDigest, EachPartFollowsItsOwnBytes) {
    uint32_t before[kSelfcheckDigests], after[kSelfcheckDigests], again[kSelfcheckDigests];
    selfcheck_digest(&ctx, before);
    selfcheck_digest(&ctx, again);
    EXPECT_EQ(std::memcmp(before, again, sizeof before), 0) << "the same machine gives the same digests";
    char parts[128];
    mem_ram()[0x1234] ^= 0x40;
    selfcheck_digest(&ctx, after);
    EXPECT_EQ(selfcheck_diff_parts(before, after, parts, sizeof parts), 1);
    EXPECT_STREQ(parts, "ram");
    EXPECT_NE(before[kDigCore], after[kDigCore]);
    mem_ram()[0x1234] ^= 0x40;
    ctx.gpr[5] ^= 1;
    mem_scratchpad()[3] ^= 1;
    selfcheck_digest(&ctx, after);
    EXPECT_EQ(selfcheck_diff_parts(before, after, parts, sizeof parts), 2);
    EXPECT_STREQ(parts, "cpu,spad");
}

// The snapshot resumes the context's registers at the pc it is taken with:
// only the safe point's own pc is where they stand. When that pc is one no
// snapshot may resume at (here the kernel's low RAM, a call just made into
// it), none is taken there, never one at the return address or an earlier
// check's pc, which would run the caller with the callee's registers; the
// next safe point tries again.
TEST_F(SelfCheckDigest, TheSnapshotIsTakenOnlyWhereTheRegistersStand) {
    setenv("PSX_RB_SELFCHECK", "1", 1);
    kernel_set_hle_scheduler_default(1);
    dispatch_set_game_entry(0x80010000);
    dispatch_check_game_entry(&ctx, 0x80010000);
    selfcheck_init(&ctx, 0, 0x80010000);
    for (int i = 0; i < 900 && selfcheck_state() != 2; ++i) selfcheck_frame();
    ASSERT_EQ(selfcheck_state(), 2) << "waiting for a snapshot";
    irq_note_resume_pc(0x8000110C);  // an earlier check, at the caller's entry
    ctx.gpr[31] = 0x8000111C;         // the return address of the call
    ctx.pc = 0x8000111C;
    selfcheck_bb_edge_run(&ctx, 0x800007F0);
    EXPECT_EQ(selfcheck_state(), 2) << "a snapshot was taken away from the registers";
    selfcheck_bb_edge_run(&ctx, 0x80010040);
    EXPECT_EQ(selfcheck_state(), 3);
    selfcheck_reset();
    dispatch_set_game_entry(0);
    kernel_set_hle_scheduler_default(0);
    unsetenv("PSX_RB_SELFCHECK");
}

}  // namespace
