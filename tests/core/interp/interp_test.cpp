/*
 * Checks the interpreter one instruction at a time: arithmetic, loads and stores, branches,
 * exceptions, coprocessor moves, calls and refusals. Tests assemble words into fake RAM, set
 * registers, and execute through step or run. A step that returns 0 continues at the address it
 * gave in next, while any other result means the pc in the context holds the outcome, or that the
 * abort record explains why nothing ran. Many tests loop over a table and call SetUp again for
 * each row, so registers, RAM and records from one row cannot reach the next.
 */
#include <gtest/gtest.h>

#include "core/fallback.h"
#include "core/interp.h"
#include "fake_machine.h"
#include "overlay/services/overlay_capture.h"
#include "mips_asm.h"

using namespace mips;

namespace {

// Leaves each page clean and the game text range empty, unlike the fallback fixture; tests that
// need dirty code set it themselves.
class InterpTest : public ::testing::Test {
protected:
    CpuContext ctx;
    void SetUp() override {
        fake_reset();
        fake_context(&ctx);
    }
    // Executes the instruction at pc through the load-delay step.
    int step(uint32_t pc, uint32_t* next) {
        // The flag outlives a step, so an earlier refusal would otherwise look like one made by
        // this instruction.
        g_interp.abort_flag = 0;
        return interp_step(&ctx, pc, interp_fetch_word(pc & 0x1FFFFFFF), next);
    }
    // Runs straight-line code at pc for n instructions.
    void run(uint32_t pc, int n) {
        for (int i = 0; i < n; ++i) {
            uint32_t next = 0;
            const int r = step(pc, &next);
            // A non-zero result means the step has set ctx.pc itself, as branches and exceptions
            // do; next counts only when the result is 0.
            pc = r ? ctx.pc : next;
        }
    }
};

TEST_F(InterpTest, LoadDelayAppliesOnlyInKernelRange) {
    struct Case {
        uint32_t base;
        bool delayed;
    } cases[] = {{0x00001000, true}, {0x80010000, false}, {0x80002000, true}};
    for (const Case& c : cases) {
        SetUp();
        put32(0x5000, 0x12345678);
        // Two readers follow the load. In the delayed ranges the first still sees the old 0x11 and
        // the second the loaded word; outside them both see the loaded word.
        load_words(c.base, {lw(5, 0, 8), addu(6, 5, 0), addu(7, 5, 0)});
        ctx.gpr[5] = 0x11;
        ctx.gpr[8] = 0x80005000;
        run(c.base, 3);
        EXPECT_EQ(ctx.gpr[6], c.delayed ? 0x11u : 0x12345678u) << std::hex << c.base;
        EXPECT_EQ(ctx.gpr[7], 0x12345678u) << std::hex << c.base;
    }
}

TEST_F(InterpTest, LwlInLoadDelaySlotMergesWithLoadedValue) {
    put32(0x5000, 0xAABBCCDD);
    put32(0x6000, 0x11223344);
    // lwl at byte offset 1: (w << 16) | (rt & 0xFFFF); rt must be the loaded word.
    // The merged value is itself delayed by one instruction.
    load_words(0x1000, {lw(5, 0, 8), lwl(5, 1, 9), nop(), nop()});
    ctx.gpr[5] = 0x99999999;
    ctx.gpr[8] = 0x5000;
    ctx.gpr[9] = 0x6000;
    run(0x1000, 4);
    // The low half 0xCCDD comes from the lw just before. Merging with the stale register would
    // give 0x9999 there; the right result is 0x3344CCDD.
    EXPECT_EQ(ctx.gpr[5], (0x11223344u << 16) | 0xCCDDu);
}

// The unusual results are fixed by the processor and raise no exception. The lowest integer
// divided by -1 gives itself with remainder 0. Division by zero leaves the dividend in HI, and LO
// is -1 for a dividend of 7 but 1 for -5; unsigned, LO is all ones. Signed division rounds towards
// zero, so -7 / 2 is -3 with remainder -1.
TEST_F(InterpTest, DivisionCornerCases) {
    struct Case {
        uint32_t word, n, d, lo, hi;
    } cases[] = {
        {sdiv(4, 5), 0x80000000u, 0xFFFFFFFFu, 0x80000000u, 0},
        {sdiv(4, 5), static_cast<uint32_t>(-5), 0, 1, static_cast<uint32_t>(-5)},
        {sdiv(4, 5), 7, 0, 0xFFFFFFFFu, 7},
        {sdiv(4, 5), static_cast<uint32_t>(-7), 2, static_cast<uint32_t>(-3), static_cast<uint32_t>(-1)},
        {divu(4, 5), 9, 0, 0xFFFFFFFFu, 9},
        {divu(4, 5), 0xFFFFFFFFu, 2, 0x7FFFFFFFu, 1},
    };
    for (const Case& c : cases) {
        SetUp();
        put32(0x80010000, c.word);
        ctx.gpr[4] = c.n;
        ctx.gpr[5] = c.d;
        run(0x80010000, 1);
        EXPECT_EQ(ctx.lo, c.lo) << std::hex << c.n << "/" << c.d;
        EXPECT_EQ(ctx.hi, c.hi) << std::hex << c.n << "/" << c.d;
        // Signed and unsigned division start the unit with the same latency, also when the divisor
        // is zero.
        EXPECT_EQ(g_fake.muldiv_cycles, 37u);
    }
}

TEST_F(InterpTest, MultiplySignedAndUnsigned) {
    // The same bits give different high words: signed, -2 * 3 is -6, so HI is all ones; unsigned,
    // 0xFFFFFFFE * 3 is 0x2FFFFFFFA, so HI is 2. LO is equal in both.
    load_words(0x80010000, {mult(4, 5), multu(4, 5)});
    ctx.gpr[4] = 0xFFFFFFFE;  // -2
    ctx.gpr[5] = 3;
    run(0x80010000, 1);
    EXPECT_EQ(ctx.hi, 0xFFFFFFFFu);
    EXPECT_EQ(ctx.lo, 0xFFFFFFFAu);
    run(0x80010004, 1);
    EXPECT_EQ(ctx.hi, 2u);
    EXPECT_EQ(ctx.lo, 0xFFFFFFFAu);
}

TEST_F(InterpTest, AluAndImmediates) {
    load_words(0x80010000, {lui(8, 0x8000), ori(8, 8, 0x0010), addiu(9, 0, -1), sltiu(10, 0, -1), slti(11, 9, 0),
                            sltu(12, 9, 8), slt(13, 9, 8), sra(14, 8, 4), andi(15, 9, 0xF0F0), subu(0, 9, 9),
                            lb(16, 0, 17), lbu(18, 0, 17), lh(19, 0, 17), lhu(20, 0, 17)});
    // Both the low byte 0xF0 and the low halfword 0x80F0 have their top bit set, so the signed
    // loads fill the upper bits with ones and the unsigned loads with zeros.
    put32(0x7000, 0x000080F0);
    ctx.gpr[17] = 0x80007000;
    run(0x80010000, 14);
    EXPECT_EQ(ctx.gpr[8], 0x80000010u);
    EXPECT_EQ(ctx.gpr[9], 0xFFFFFFFFu);
    EXPECT_EQ(ctx.gpr[10], 1u);  // 0 < 0xFFFFFFFF unsigned
    EXPECT_EQ(ctx.gpr[11], 1u);
    EXPECT_EQ(ctx.gpr[12], 0u);
    EXPECT_EQ(ctx.gpr[13], 0u);  // -1 < INT_MIN is false
    // The arithmetic shift copies the sign bit in: 0x80000010 shifted right by 4 gives 0xF8000001.
    EXPECT_EQ(ctx.gpr[14], 0xF8000001u);
    // The immediate of andi is zero-extended; with sign extension the result would be 0xFFFFF0F0.
    EXPECT_EQ(ctx.gpr[15], 0xF0F0u);
    EXPECT_EQ(ctx.gpr[0], 0u);
    EXPECT_EQ(ctx.gpr[16], 0xFFFFFFF0u);
    EXPECT_EQ(ctx.gpr[18], 0xF0u);
    EXPECT_EQ(ctx.gpr[19], 0xFFFF80F0u);
    EXPECT_EQ(ctx.gpr[20], 0x80F0u);
}

TEST_F(InterpTest, UnalignedWordLoadsAndStores) {
    // Each row: address offset, LWL result, LWR result from register 0x11223344 and word 0xAABBCCDD.
    struct Case {
        uint32_t off, lwl, lwr, swl, swr;
    } cases[] = {
        {0, 0xDD223344u, 0xAABBCCDDu, 0xAABBCC11u, 0x11223344u},
        {1, 0xCCDD3344u, 0x11AABBCCu, 0xAABB1122u, 0x223344DDu},
        {2, 0xBBCCDD44u, 0x1122AABBu, 0xAA112233u, 0x3344CCDDu},
        {3, 0xAABBCCDDu, 0x112233AAu, 0x11223344u, 0x44BBCCDDu},
    };
    for (const Case& c : cases) {
        SetUp();
        put32(0x7000, 0xAABBCCDD);
        // Each store gets a word of its own, so the SWL and SWR results both start from
        // 0xAABBCCDD.
        put32(0x7100, 0xAABBCCDD);
        put32(0x7200, 0xAABBCCDD);
        // At offset 1, LWL moves the word's low two bytes to the top and keeps 0x3344, while LWR
        // shifts the word right by 8 and keeps the top byte 0x11. The stores mirror this: SWL puts
        // 0x1122 in the low half, and SWR writes the register shifted left by 8 and keeps 0xDD.
        load_words(0x80010000, {lwl(4, static_cast<int16_t>(c.off), 8), lwr(5, static_cast<int16_t>(c.off), 8),
                                swl(6, static_cast<int16_t>(0x100 + c.off), 8),
                                swr(6, static_cast<int16_t>(0x200 + c.off), 8)});
        ctx.gpr[4] = ctx.gpr[5] = ctx.gpr[6] = 0x11223344;
        ctx.gpr[8] = 0x80007000;
        run(0x80010000, 4);
        EXPECT_EQ(ctx.gpr[4], c.lwl) << c.off;
        EXPECT_EQ(ctx.gpr[5], c.lwr) << c.off;
        EXPECT_EQ(get32(0x7100), c.swl) << c.off;
        EXPECT_EQ(get32(0x7200), c.swr) << c.off;
    }
}

TEST_F(InterpTest, BranchesRunDelaySlotAndTakeTarget) {
    load_words(0x80010000, {beq(4, 5, 3), addiu(6, 0, 7)});
    ctx.gpr[4] = ctx.gpr[5] = 1;
    uint32_t next = 0;
    EXPECT_EQ(step(0x80010000, &next), 1);
    // Branch offsets count words from the delay slot: 0x80010004 + 3 * 4 = 0x80010010.
    EXPECT_EQ(ctx.pc, 0x80010010u);
    EXPECT_EQ(ctx.gpr[6], 7u);

    // Operands are read before the delay slot changes them.
    load_words(0x80010100, {bne(4, 0, 4), addiu(4, 0, 0)});
    ctx.gpr[4] = 5;
    EXPECT_EQ(step(0x80010100, &next), 1);
    EXPECT_EQ(ctx.pc, 0x80010114u);

    load_words(0x80010200, {bltz(4, 2), nop()});
    ctx.gpr[4] = 1;
    EXPECT_EQ(step(0x80010200, &next), 1);
    // A branch not taken also ends the step with 1, leaving the pc behind its delay slot.
    EXPECT_EQ(ctx.pc, 0x80010208u);

    load_words(0x80010300, {bgezal(4, 0x10), nop()});
    // Zero counts as not negative, so the branch is taken. The link is the address after the slot,
    // and the target is 0x80010304 + 0x10 * 4.
    ctx.gpr[4] = 0;
    EXPECT_EQ(step(0x80010300, &next), 1);
    EXPECT_EQ(ctx.gpr[31], 0x80010308u);
    EXPECT_EQ(ctx.pc, 0x80010344u);

    load_words(0x80010400, {j(0x00123450), nop()});
    EXPECT_EQ(step(0x80010400, &next), 1);
    // The jump keeps the top four bits of the current address, which turns 0x00123450 into
    // 0x80123450.
    EXPECT_EQ(ctx.pc, 0x80123450u);
}

TEST_F(InterpTest, ControlTransferInDelaySlotAborts) {
    load_words(0x80010000, {beq(0, 0, 3), j(0x80010100)});
    uint32_t next = 0;
    EXPECT_EQ(step(0x80010000, &next), 1);
    EXPECT_EQ(g_interp.abort_flag, 1u);
    EXPECT_STREQ(g_interp.abort_reason, "control-transfer in delay slot");
    // The abort names the slot's address, not the branch's, since the slot holds the word that was
    // refused.
    EXPECT_EQ(g_interp.abort_pc, 0x80010004u);
}

TEST_F(InterpTest, UnsupportedInstructionsAbortWithReason) {
    struct Case {
        uint32_t word;
        const char* reason;
    } cases[] = {
        {r_type(1, 2, 3, 0, 1), "SPECIAL funct"},
        {i_type(1, 4, 5, 0), "REGIMM rt"},
        {(16u << 26) | (16u << 21) | 1, "COP0 op"},
        {(18u << 26) | (8u << 21), "COP2 op"},
        {i_type(17, 0, 0, 0), "primary opcode"},
        {i_type(63, 0, 0, 0), "primary opcode"},
    };
    for (const Case& c : cases) {
        SetUp();
        put32(0x80010000, c.word);
        // A marker value: a refused instruction must leave the context's pc as it was.
        ctx.pc = 0x1234;
        uint32_t next = 0;
        EXPECT_EQ(step(0x80010000, &next), 1);
        EXPECT_EQ(g_interp.abort_flag, 1u);
        EXPECT_STREQ(g_interp.abort_reason, c.reason);
        EXPECT_EQ(g_interp.abort_word, c.word);
        EXPECT_EQ(ctx.pc, 0x1234u);
    }
}

// interp_refuses_at answers, without running anything, whether the first
// step at pc stops with nothing run: for every primary opcode, every SPECIAL
// function, every REGIMM and coprocessor field, and transfers with each kind
// of delay slot, it agrees with the step itself.
TEST_F(InterpTest, RefusalIsForeseenExactlyAsTheStepMakesIt) {
    std::vector<std::pair<uint32_t, uint32_t>> cases;  // word, delay-slot word
    for (uint32_t op = 0; op < 64; ++op) cases.push_back({op << 26, 0});
    for (uint32_t fn = 0; fn < 64; ++fn)
        if (fn != 12 && fn != 13) cases.push_back({fn, 0});  // the kernel's system calls left out
    for (uint32_t field = 0; field < 32; ++field) {
        cases.push_back({(1u << 26) | (field << 16), 0});
        cases.push_back({(16u << 26) | (field << 21), 0});
        cases.push_back({(16u << 26) | (field << 21) | 16, 0});
        cases.push_back({(18u << 26) | (field << 21), 0});
    }
    // Pairs each of four transfers with slots that run and slots that must be refused, because a
    // transfer is only as acceptable as the instruction in its slot.
    for (uint32_t transfer : {beq(0, 0, 3), j(0x80010100), jr(0), i_type(1, 0, 1, 2)})
        for (uint32_t slot : {0u, j(0x80010100), beq(0, 0, 1), jr(31), 0xFC000000u, r_type(0, 0, 0, 0, 1),
                              (16u << 26) | (1u << 21)})
            cases.push_back({transfer, slot});
    int refused = 0;
    for (const auto& [word, slot] : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << word << " slot " << slot);
        SetUp();
        load_words(0x80010000, {word, slot, 0, 0});
        uint32_t bad_pc = 0, bad_word = 0;
        const int foreseen = interp_refuses_at(0x80010000, &bad_pc, &bad_word);
        uint32_t next = 0;
        step(0x80010000, &next);
        // Both answers must match for words that run as well as for words that are refused;
        // address and word are compared only after a refusal.
        EXPECT_EQ(foreseen, int(g_interp.abort_flag));
        if (foreseen && g_interp.abort_flag) {
            EXPECT_EQ(bad_pc, g_interp.abort_pc);
            EXPECT_EQ(bad_word, g_interp.abort_word);
        }
        refused += foreseen;
    }
    // Agreement alone would also hold if neither side ever refused anything, so a minimum number
    // of refusals is required.
    EXPECT_GT(refused, 40);
}

TEST_F(InterpTest, MisalignedAccessRaisesAddressError) {
    struct Case {
        uint32_t word;
        uint32_t code;
    } cases[] = {{sw(4, 1, 8), 5}, {sh(4, 1, 8), 5}, {lw(4, 2, 8), 4}, {lh(4, 3, 8), 4}, {jr(9), 4}};
    // Misaligned stores give code 5, misaligned loads and jump targets code 4. Each case runs with
    // both values of status bit 22, which selects the vector at 0xBFC00180 over the one at
    // 0x80000080.
    for (const Case& c : cases) {
        for (const bool bev : {false, true}) {
            SetUp();
            put32(0x80010000, c.word);
            ctx.gpr[8] = 0x80007000;
            ctx.gpr[9] = 0x80007002;
            ctx.cop0[12] = (bev ? 0x00400000u : 0) | 0x5;  // IEc, KUc-free pattern
            uint32_t next = 0;
            EXPECT_EQ(step(0x80010000, &next), 1);
            EXPECT_EQ((ctx.cop0[13] >> 2) & 31, c.code);
            // For jr too, the saved address is that of the jump itself and not the misaligned
            // target 0x80007002.
            EXPECT_EQ(ctx.cop0[14], 0x80010000u);
            EXPECT_EQ(ctx.pc, bev ? 0xBFC00180u : 0x80000080u);
            EXPECT_EQ(ctx.cop0[12] & 0x3F, 0x14u);  // pushed: old bits 0-3 in 2-5
            EXPECT_EQ(get32(0x7000), 0u);           // no store happened
        }
    }
}

TEST_F(InterpTest, AddressErrorInDelaySlotNamesTheBranch) {
    load_words(0x80010000, {beq(0, 0, 8), sw(4, 1, 8)});
    ctx.gpr[8] = 0x80007000;
    uint32_t next = 0;
    EXPECT_EQ(step(0x80010000, &next), 1);
    EXPECT_EQ(ctx.pc, 0x80000080u);
    // The saved address is the branch, so that returning from the handler runs branch and slot
    // again; bit 31 of the cause register records that the fault was in the slot.
    EXPECT_EQ(ctx.cop0[14], 0x80010000u);
    EXPECT_NE(ctx.cop0[13] & 0x80000000u, 0u);
}

TEST_F(InterpTest, CauseWritesTouchOnlySoftwareInterruptBits) {
    load_words(0x80010000, {mtc0(4, 13)});
    ctx.cop0[13] = 0x0000047C;
    ctx.gpr[4] = 0xFFFFFFFF;
    psx_quiet_limit = 64;
    run(0x80010000, 1);
    // Only bits 8 and 9 accept the write: ones turn 0x47C into 0x77C, and zeros bring back 0x47C,
    // with the hardware line and exception code untouched.
    EXPECT_EQ(ctx.cop0[13], 0x0000077Cu);
    EXPECT_EQ(psx_quiet_limit, 0u) << "no block end may pass quietly past a move to CAUSE";
    ctx.gpr[4] = 0;
    run(0x80010000, 1);
    EXPECT_EQ(ctx.cop0[13], 0x0000047Cu);
}

TEST_F(InterpTest, SoftwareInterruptBecomingDeliverableRunsCheck) {
    load_words(0x80010000, {mtc0(4, 13)});
    ctx.cop0[12] = 0x00000101;
    ctx.gpr[4] = 0x100;
    run(0x80010000, 1);
    ASSERT_EQ(g_fake.checks.size(), 1u);
    EXPECT_EQ(g_fake.checks[0], 0x80010004u);
}

TEST_F(InterpTest, RfePopsStatusAndMfc0ReadsCop0) {
    load_words(0x80010000, {rfe(), mfc0(5, 12)});
    ctx.cop0[12] = 0x0000003C;
    run(0x80010000, 2);
    // The return shifts status bits 2 to 5 down by two and leaves bits 4 and 5 in place, so 0x3C
    // becomes 0x3F.
    EXPECT_EQ(ctx.cop0[12] & 0x3F, 0x3Fu);
    EXPECT_EQ(ctx.gpr[5], ctx.cop0[12]);
    EXPECT_EQ(g_fake.rfe_notes, 1u);
}

TEST_F(InterpTest, GteMovesAndCommands) {
    put32(0x7000, 0xCAFE);
    // The value loaded into data register 7 is stored one word further on, so both directions are
    // checked against memory. The command itself is only counted.
    load_words(0x80010000, {mtc2(4, 3), mfc2(5, 3), cop2(0x180001), lwc2(7, 0, 8), swc2(7, 4, 8)});
    ctx.gpr[4] = 0x55;
    ctx.gpr[8] = 0x80007000;
    run(0x80010000, 5);
    EXPECT_EQ(ctx.gte_data[3], 0x55u);
    EXPECT_EQ(ctx.gpr[5], 0x55u);
    EXPECT_EQ(g_fake.gte_commands, 1u);
    EXPECT_EQ(ctx.gte_data[7], 0xCAFEu);
    EXPECT_EQ(get32(0x7004), 0xCAFEu);
}

TEST_F(InterpTest, JalrWithoutLinkRegisterWritesNothing) {
    load_words(0x80010000, {jalr(0, 9), nop()});
    ctx.gpr[9] = 0x80020000;
    ctx.gpr[31] = 0x1111;
    uint32_t next = 0;
    EXPECT_EQ(step(0x80010000, &next), 1);
    // Register 0 as link target discards the return address; it must not fall back to register 31.
    EXPECT_EQ(ctx.gpr[31], 0x1111u);
    EXPECT_EQ(ctx.gpr[0], 0u);
    EXPECT_EQ(ctx.pc, 0x80020000u);
}

TEST_F(InterpTest, CallIntoDirtyCodeIsInterpreted) {
    g_fake.dirty_pages = {0x20};
    put32(0x20000, addiu(2, 0, 1));
    load_words(0x80010000, {jal(0x80020000), nop(), jalr(31, 9), nop()});
    ctx.gpr[9] = 0x80020000;
    uint32_t next = 0;
    EXPECT_EQ(step(0x80010000, &next), 1);
    // For a dirty callee the step only moves the pc there and sets the link, leaving the callee to
    // the surrounding run; the second call does the same through a register.
    EXPECT_EQ(ctx.pc, 0x80020000u);
    EXPECT_EQ(ctx.gpr[31], 0x80010008u);
    EXPECT_EQ(step(0x80010008, &next), 1);
    EXPECT_EQ(ctx.pc, 0x80020000u);
    EXPECT_EQ(ctx.gpr[31], 0x80010010u);
}

TEST_F(InterpTest, CallIntoCleanCodeRunsNestedAndResumes) {
    load_words(0x80010000, {jal(0x80030000), nop()});
    // A pc of 0 is how a callee reports a normal return. The step then gives 0 and goes on after
    // the delay slot, as if the call had been a single instruction.
    g_fake.on_dispatch_enter = [](CpuContext* c, uint32_t) { c->pc = 0; };
    uint32_t next = 0;
    EXPECT_EQ(step(0x80010000, &next), 0);
    EXPECT_EQ(next, 0x80010008u);
    ASSERT_EQ(g_fake.entered.size(), 1u);
    EXPECT_EQ(g_fake.entered[0], 0x80030000u);
    // A callee that left elsewhere ends the step with its next pc.
    g_fake.on_dispatch_enter = [](CpuContext* c, uint32_t) { c->pc = 0x80040000; };
    EXPECT_EQ(step(0x80010000, &next), 1);
    EXPECT_EQ(ctx.pc, 0x80040000u);
}

TEST_F(InterpTest, InsnValidity) {
    EXPECT_FALSE(interp_insn_valid(0xFFFFFFFF));
    EXPECT_FALSE(interp_insn_valid(0xFFFFFFFD));
    EXPECT_TRUE(interp_insn_valid(addu(1, 2, 3)));
    EXPECT_FALSE(interp_insn_valid(r_type(0, 0, 0, 0, 1)));
    // Its rt field is 17, which sets bits 20 and 16 and leaves bit 17 clear.
    EXPECT_TRUE(interp_insn_valid(bgezal(1, 1)));
    EXPECT_FALSE(interp_insn_valid(i_type(1, 0, 2, 0)));  // rt 2: bit 17 set
    EXPECT_TRUE(interp_insn_valid(lwc2(1, 0, 2)));
    EXPECT_FALSE(interp_insn_valid(i_type(39, 0, 0, 0)));
}

TEST_F(InterpTest, CoverageBitmapsMarkExecutedWords) {
    load_words(0x80012340, {nop()});
    run(0x80012340, 1);
    EXPECT_TRUE(overlay_exec_bit(0x12340));
    // Coverage is kept per word at physical addresses, so the neighbour stays clear; the page
    // bitmap marks 0x12340 / 0x1000 = page 0x12.
    EXPECT_FALSE(overlay_exec_bit(0x12344));
    EXPECT_TRUE(overlay_exec_pages[0] & (1u << 0x12));
}

}  // namespace
