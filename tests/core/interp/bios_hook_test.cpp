/*
 * Calls the kernel's BIOS call hook directly with hand-set guest registers and checks what it
 * serves, declines and logs. Tests that use the hook set the anchors first and the modes second,
 * because setting the modes is what decides which services are available. A call enters at a
 * vector address with its function number in register 9 and its arguments from register 4 up. A
 * return of 1 means the call was served, with any result in register 2; 0 leaves it to the
 * compiled BIOS. Ring counts are compared with a total read beforehand, so entries left by earlier
 * tests do not matter.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "core/bios_hook.h"
#include "core/interp_links.h"
#include "fake_machine.h"

namespace {

class BiosHookTest : public ::testing::Test {
protected:
    CpuContext ctx;
    void SetUp() override {
        fake_reset();
        fake_context(&ctx);
    }
    // The selected modes live outside the fixture and the fake machine, so they are switched off
    // here; otherwise the next test would start with this one's choice.
    void TearDown() override { kernel_set_hle_modes(0, 0); }
    // An EvCB table of n blocks at 0x9000.
    void make_events(uint32_t n) {
        // 0x80009000 is the KSEG0 view of physical 0x9000, the base that ev() uses.
        put32(0x120, 0x80009000);
        // The size is in bytes, not blocks: three blocks give 84.
        put32(0x124, n * 28);
    }
    // Field offsets are 0 class, 4 status, 8 spec, 12 mode and 16 handler, so ev(1, 4) is 0x9000 +
    // 28 + 4 = 0x9020.
    uint32_t ev(uint32_t i, uint32_t field) { return 0x9000 + i * 28 + field; }
};

// A request without its anchor is reported as unavailable instead of being switched on: the first
// row wants HLE without a DeliverEvent anchor, so the tier stays off while the boot skip it
// implies still works. Keeping the intro drops that implied skip. With no known game entry the
// skip is neither on nor reported, as in the sixth row.
TEST_F(BiosHookTest, PlanTable) {
    struct Case {
        BiosOptions o;
        HlePlan expect;
    } cases[] = {
        // hle, keep intro, fast boot, DeliverEvent anchor, shell anchor, entry known
        {{1, 0, 0, 0, 1, 1}, {0, 1, 1, 0}},
        {{1, 0, 0, 1, 1, 1}, {1, 1, 0, 0}},
        {{1, 1, 0, 0, 1, 1}, {0, 0, 1, 0}},
        {{0, 0, 1, 0, 1, 1}, {0, 1, 0, 0}},
        {{0, 0, 1, 0, 0, 1}, {0, 0, 0, 1}},
        {{1, 0, 1, 0, 1, 0}, {0, 0, 1, 0}},
        {{0, 0, 0, 1, 1, 1}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        HlePlan p;
        kernel_plan_hle_modes(&p, &c.o);
        EXPECT_EQ(p.tier_on, c.expect.tier_on);
        EXPECT_EQ(p.boot_skip_on, c.expect.boot_skip_on);
        EXPECT_EQ(p.tier_unavailable, c.expect.tier_unavailable);
        EXPECT_EQ(p.boot_skip_unavailable, c.expect.boot_skip_unavailable);
    }
}

TEST_F(BiosHookTest, ModesFollowAnchorsAndInstallHook) {
    g_fake.shell_anchor = 0x30000;
    kernel_set_hle_modes(1, 0);
    EXPECT_STREQ(kernel_hle_mode_name(), "LLE (recompiled BIOS)");
    EXPECT_EQ(g_fake.override_hook, nullptr);
    // The tier still has no anchor, so it is the boot skip alone that gets the hook installed.
    kernel_set_hle_modes(1, 1);
    EXPECT_EQ(g_fake.override_hook, &kernel_bios_call_hook);
    EXPECT_EQ(g_fake.override_vectors_only, 0);  // the shell anchor is watched for
    EXPECT_EQ(kernel_boot_skip_enabled(), 1);
    EXPECT_EQ(kernel_boot_skip_pending(), 1);
    g_fake.deliver_event_anchor = 0x1230;
    // An anchor that appears later takes effect only through another mode call, hence the repeat.
    kernel_set_hle_modes(1, 0);
    EXPECT_STREQ(kernel_hle_mode_name(), "HLE (LLE fallback)");
    EXPECT_EQ(g_fake.override_vectors_only, 1);  // no skip: the vectors are all it serves
    kernel_set_hle_modes(0, 0);
    EXPECT_EQ(g_fake.override_hook, nullptr);
}

TEST_F(BiosHookTest, BootSkipServesFirstShellCallOnly) {
    g_fake.shell_anchor = 0x30000;
    kernel_set_hle_modes(0, 1);
    // A nonzero value shows that the hook itself writes the 0 result.
    ctx.gpr[2] = 77;
    const uint64_t before = kernel_call_ring_total();
    EXPECT_EQ(g_fake.override_vectors_only, 0);
    EXPECT_EQ(kernel_bios_call_hook(&ctx, 0x30000), 1);
    EXPECT_EQ(ctx.gpr[2], 0u);
    EXPECT_EQ(g_fake.override_vectors_only, 1);  // skipped once: vectors only from now on
    EXPECT_EQ(kernel_bios_call_hook(&ctx, 0x30000), 0);
    // Two calls were made but one entry was added: the shell call that was served is logged, the
    // declined one is not.
    ASSERT_EQ(kernel_call_ring_total(), before + 1);
    EXPECT_EQ(kernel_call_ring_get(before)->kind, 2u);
    // Setting the modes again re-arms it, but never once the game runs.
    kernel_set_hle_modes(0, 1);
    g_fake.game_entered = true;
    EXPECT_EQ(kernel_bios_call_hook(&ctx, 0x30000), 0);
    EXPECT_EQ(kernel_boot_skip_pending(), 0);
}

// The hook logs a vector call even when it declines it. Eight equal calls at cycles 100 to 107
// leave one entry that keeps the first and last cycle, and repeat counts the first call too, so it
// is 8 and not 7.
TEST_F(BiosHookTest, IdenticalCallsShareOneRingEntry) {
    g_fake.shell_anchor = 0x30000;
    kernel_set_hle_modes(0, 1);
    ctx.gpr[9] = 0x3F;
    ctx.gpr[4] = 5;
    const uint64_t before = kernel_call_ring_total();
    for (int i = 0; i < 8; ++i) {
        g_fake.cycles = 100 + i;
        EXPECT_EQ(kernel_bios_call_hook(&ctx, 0xA0), 0);
    }
    ASSERT_EQ(kernel_call_ring_total(), before + 1);
    const HleCallEntry* e = kernel_call_ring_get(before);
    EXPECT_EQ(e->repeat, 8u);
    EXPECT_EQ(e->first_cycle, 100u);
    EXPECT_EQ(e->last_cycle, 107u);
    EXPECT_EQ(e->key, 0xA0u);
    EXPECT_EQ(e->function, 0x3Fu);
    ctx.gpr[4] = 6;  // a different argument makes a new entry
    kernel_bios_call_hook(&ctx, 0xA0);
    EXPECT_EQ(kernel_call_ring_total(), before + 2);
    // Valid indices end at the total minus one, so the index equal to the total has no entry.
    EXPECT_EQ(kernel_call_ring_get(before + 2), nullptr);
}

// A polling loop's calls fold into the entries they repeat, whatever its
// period, and a call last seen more than eight entries back starts anew.
TEST_F(BiosHookTest, RepeatedCallsFoldIntoTheEntryTheyRepeat) {
    g_fake.shell_anchor = 0x30000;
    kernel_set_hle_modes(0, 1);
    ctx.gpr[9] = 0x0B;
    struct Case {
        const char* name;
        std::vector<uint32_t> a0s;  // one call each
        std::vector<std::pair<uint32_t, uint32_t>> ring;  // (a0, repeat) of each new entry
    };
    // In the last case the second 1 still finds its entry, giving it a repeat of 2. The calls 3 to
    // 10 then fill the newest eight entries, so the final 1 no longer finds it and opens an
    // eleventh entry.
    const Case cases[] = {
        {"alternating", {1, 2, 1, 2, 1, 2}, {{1, 3}, {2, 3}}},
        {"period three", {1, 2, 3, 1, 2, 3, 1}, {{1, 3}, {2, 2}, {3, 2}}},
        {"period changes", {1, 2, 1, 2, 3, 1, 3, 1}, {{1, 4}, {2, 2}, {3, 2}}},
        {"out of reach",
         {1, 2, 1, 3, 4, 5, 6, 7, 8, 9, 10, 1},
         {{1, 2}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 1}, {10, 1}, {1, 1}}},
    };
    uint32_t a1 = 0x100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ctx.gpr[5] = ++a1;  // no entry of another case matches
        const uint64_t before = kernel_call_ring_total();
        for (const uint32_t a0 : c.a0s) {
            ctx.gpr[4] = a0;
            kernel_bios_call_hook(&ctx, 0xB0);
        }
        ASSERT_EQ(kernel_call_ring_total(), before + c.ring.size());
        for (size_t i = 0; i < c.ring.size(); ++i) {
            const HleCallEntry* e = kernel_call_ring_get(before + i);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->a0, c.ring[i].first) << i;
            EXPECT_EQ(e->repeat, c.ring[i].second) << i;
        }
    }
}

// Follows one event through its status values: opened 0x1000, enabled 0x2000, delivered 0x4000.
// With no handler and mode 0x2000, delivery only marks the block ready.
TEST_F(BiosHookTest, EventTierServesEventCalls) {
    g_fake.deliver_event_anchor = 0x1230;
    kernel_set_hle_modes(1, 0);
    make_events(3);
    // OpenEvent(class, spec, mode ready, no handler) takes block 0.
    ctx.gpr[9] = 0x08;
    ctx.gpr[4] = 0xF0000003;
    ctx.gpr[5] = 0x20;
    ctx.gpr[6] = 0x2000;
    ctx.gpr[7] = 0;
    EXPECT_EQ(kernel_bios_call_hook(&ctx, 0xB0), 1);
    EXPECT_EQ(ctx.gpr[2], 0xF1000000u);
    EXPECT_EQ(get32(ev(0, 4)), 0x1000u);
    // The cost is 6 cycles for each block examined plus 40; block 0 is free, so one is examined.
    EXPECT_EQ(g_fake.cycles, 6u * 1 + 40);
    // EnableEvent, DeliverEvent, TestEvent (ready once).
    ctx.gpr[9] = 0x0C;
    ctx.gpr[4] = 0xF1000000;
    EXPECT_EQ(kernel_bios_call_hook(&ctx, 0xB0), 1);
    EXPECT_EQ(get32(ev(0, 4)), 0x2000u);
    ctx.gpr[9] = 0x07;
    ctx.gpr[4] = 0xF0000003;
    ctx.gpr[5] = 0x20;
    EXPECT_EQ(kernel_bios_call_hook(&ctx, 0xB0), 1);
    EXPECT_EQ(get32(ev(0, 4)), 0x4000u);
    ctx.gpr[9] = 0x0B;
    ctx.gpr[4] = 0xF1000000;
    EXPECT_EQ(kernel_bios_call_hook(&ctx, 0xB0), 1);
    EXPECT_EQ(ctx.gpr[2], 1u);
    // The first TestEvent used up the ready state, so the same call now reports 0.
    EXPECT_EQ(kernel_bios_call_hook(&ctx, 0xB0), 1);
    EXPECT_EQ(ctx.gpr[2], 0u);
    // WaitEvent is left to the compiled BIOS.
    ctx.gpr[9] = 0x0A;
    EXPECT_EQ(kernel_bios_call_hook(&ctx, 0xB0), 0);
}

// Block 1 is written by hand as enabled (0x2000) with mode 0x1000 and a handler, the combination
// that makes DeliverEvent enter guest code instead of marking the block ready.
TEST_F(BiosHookTest, DeliverEventCallsHandlerAsGuestFunction) {
    g_fake.deliver_event_anchor = 0x1230;
    kernel_set_hle_modes(1, 0);
    make_events(2);
    put32(ev(1, 0), 0xF2000001);
    put32(ev(1, 4), 0x2000);
    put32(ev(1, 8), 0x0002);
    put32(ev(1, 12), 0x1000);
    put32(ev(1, 16), 0x80050000);
    uint32_t ra_in_handler = 0;
    g_fake.on_dispatch_enter = [&](CpuContext* c, uint32_t) { ra_in_handler = c->gpr[31]; };
    ctx.gpr[31] = 0x80011110;
    ctx.gpr[9] = 0x07;
    ctx.gpr[4] = 0xF2000001;
    ctx.gpr[5] = 0x0002;
    EXPECT_EQ(kernel_bios_call_hook(&ctx, 0xB0), 1);
    ASSERT_EQ(g_fake.entered.size(), 1u);
    EXPECT_EQ(g_fake.entered[0], 0x80050000u);
    // The handler runs with the DeliverEvent anchor as its return address, and the caller's own
    // value must be back in register 31 afterwards.
    EXPECT_EQ(ra_in_handler, 0x1230u);
    EXPECT_EQ(ctx.gpr[31], 0x80011110u);
    // Two blocks at 12 cycles each plus 36 make 60.
    EXPECT_EQ(g_fake.cycles, 12u * 2 + 36);
}

TEST_F(BiosHookTest, OpenEventWithNoFreeBlockAndBadDescriptors) {
    g_fake.deliver_event_anchor = 0x1230;
    kernel_set_hle_modes(1, 0);
    make_events(4);
    for (uint32_t i = 0; i < 4; ++i) put32(ev(i, 4), 0x1000);
    ctx.gpr[9] = 0x08;
    EXPECT_EQ(kernel_bios_call_hook(&ctx, 0xB0), 1);
    EXPECT_EQ(ctx.gpr[2], 0xFFFFFFFFu);
    // With every block taken the search covers all four: 6 * 4 + 40 = 64.
    EXPECT_EQ(g_fake.cycles, 6u * 4 + 40);
    // A descriptor past the table is not served (nothing outside it is touched).
    for (uint32_t fn : {0x09u, 0x0Bu, 0x0Cu, 0x0Du}) {
        ctx.gpr[9] = fn;
        // The low bits are the block index, and 4 is the first one past a table of blocks 0 to 3.
        ctx.gpr[4] = 0xF1000004;
        EXPECT_EQ(kernel_bios_call_hook(&ctx, 0xB0), 0) << fn;
    }
    EXPECT_EQ(get32(ev(4, 4)), 0u);
    // An unusable table is not served either.
    put32(0x124, 27);
    ctx.gpr[9] = 0x08;
    EXPECT_EQ(kernel_bios_call_hook(&ctx, 0xB0), 0);
}

}  // namespace
