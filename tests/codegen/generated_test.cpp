// Runs the generated code of the guest test programs on the minimal machine
// and checks what they leave in RAM, plus the shape of the generated tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codegen/harness.h"

namespace {

constexpr uint32_t kResults = 0x80100000u;
constexpr uint32_t kDoneWord = 0x80100FFCu;
constexpr uint32_t kDoneMagic = 0x600DC0DEu;

struct Loaded {
    CpuContext c{};
    uint32_t entry = 0;
};

Loaded load(const GuestProgram& p) {
    harness_reset(p.tables);
    Loaded l;
    harness_init_context(l.c);
    std::string error;
    l.entry = harness_load_elf(p.elf_path, error);
    EXPECT_NE(l.entry, 0u) << error;
    return l;
}

const GuestProgram& program(const char* name) {
    const GuestProgram* p = find_guest_program(name);
    if (!p) throw std::runtime_error(std::string("guest program not built: ") + name);
    return *p;
}

uint32_t result(int n) { return harness_word(kResults + 4u * uint32_t(n)); }

// Programs that need the guest kernel's system calls or exception vector
// run only on the full runtime.
bool needs_kernel(const std::string& name) {
    return name == "guest_syscall" || name == "guest_exception";
}

TEST(GeneratedPrograms, EveryProgramRunsToItsDoneWord) {
    ASSERT_GT(kGuestProgramCount, 0u);
    for (size_t i = 0; i < kGuestProgramCount; ++i) {
        const GuestProgram& p = kGuestPrograms[i];
        if (needs_kernel(p.name)) continue;
        SCOPED_TRACE(p.name);
        Loaded l = load(p);
        uint64_t steps = 0;
        EXPECT_TRUE(harness_run(l.c, l.entry, 50'000'000, &steps));
        EXPECT_EQ(harness_word(kDoneWord), kDoneMagic);
        EXPECT_EQ(harness().unknown_targets, 0u);
        EXPECT_EQ(harness().bad_accesses, 0u);
        EXPECT_EQ(l.c.gpr[0], 0u);
        EXPECT_EQ(l.c.pc, 0u);
        // Every block ends in a commit, so nothing stays batched.
        EXPECT_EQ(harness().batched, 0u);
        EXPECT_EQ(harness().flushed, harness().ticks);
        EXPECT_GT(harness().irq_checks, 0u);
    }
}

TEST(GeneratedPrograms, ControlFlowResults) {
    Loaded l = load(program("flow"));
    ASSERT_TRUE(harness_run(l.c, l.entry, 100000));
    EXPECT_EQ(result(0), 55u);   // backward branch loop
    EXPECT_EQ(result(1), 42u);   // call resumed at its return address
    EXPECT_EQ(result(2), 8u);    // call into the middle of a function
    EXPECT_EQ(result(3), 13u);   // fall-through into the next function
    EXPECT_EQ(result(4), 1u + 0x5Cu);  // delay slot + link offset of bltzal
    EXPECT_EQ(result(5), 42u);   // jalr linking through s1
    EXPECT_EQ(result(6), 107u);  // delay slot of a branch not taken
    EXPECT_EQ(harness().syscalls, 1u);
    EXPECT_EQ(l.c.gpr[17], 0x80010000u + 0x70u);  // jalr link register
}

TEST(GeneratedPrograms, LoopWorkloadMatchesTheHostComputation) {
    Loaded l = load(program("loop"));
    ASSERT_TRUE(harness_run(l.c, l.entry, 50'000'000));
    uint32_t expected[3];
    guest_loop_reference(expected);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(result(i), expected[i]) << "result " << i;
}

TEST(GeneratedPrograms, MemoryAndArithmeticResults) {
    Loaded l = load(program("memory"));
    ASSERT_TRUE(harness_run(l.c, l.entry, 100000));
    const uint32_t expected[] = {
        0xFFFFFF80u, 0x80u, 0xFFFF8382u, 0x8382u, 0x87868584u,  // widths, extension
        0x84838281u,                                            // lwl/lwr
        0xD4111111u, 0x22A1B2C3u,                               // swl/swr
        0xC3D433D4u,                                            // sb/sh
        0xFFFFFFEBu, 0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu,     // mult, div
        0xFFFFFFFEu, 0xFFFFFFFFu, 0xFFFFFFFFu,                  // multu, divu by 0
        0x1234u,                                                // mtc0/mfc0
    };
    for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(result(int(i)), expected[i]) << "result " << i;
    EXPECT_EQ(l.c.cop0[3], 0x1234u);
}

TEST(GeneratedPrograms, LoadDelaysAcrossBlocksKeepTheirValues) {
    Loaded l = load(program("scoreboard"));
    ASSERT_TRUE(harness_run(l.c, l.entry, 100000));
    const uint32_t expected[] = {0x936B8764u, 0x185u, 0x13AFu, 0x80165FEDu, 0x5B4u, 0x8001B731u};
    for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(result(int(i)), expected[i]) << "result " << i;
}

// The build's guest test programs (when the guest material is configured)
// with the result words worked out by hand for each.
struct Expected {
    const char* name;
    std::vector<uint32_t> words;
};

const Expected kGuestExpected[] = {
    {"guest_alu", {0x00000000, 0xFFFFFFFE, 0x00000001, 0xFFFFFFFF, 0xFFFFFFFE, 0x00000000, 0, 1, 1,
                   0xFFFFFC13, 1, 0, 0x3009, 0xB039, 0xCFC6, 0xABCD0000, 0x3034, 0x303E, 0x3032, 0, 1}},
    {"guest_shifts", {0xF010, 0x080000F0, 0xF80000F0, 0x80000F01, 0xFFFFFFFF, 0x1E02, 0x40000780,
                      0xC0000780, 1, 0xFFFFFFFF, 0x80000F01}},
    {"guest_muldiv", {0xFFFFFFEB, 0xFFFFFFFF, 1, 0xFFFFFFFE, 0xFFFFFFFE, 0xFFFFFFFF, 0x55555553, 0,
                      1, 0xFFFFFFF9, 0xFFFFFFFF, 3, 0xFFFFFFFF, 3, 0x80000000, 0, 0xFFFFFFF9, 3, 0,
                      0x40000000}},
    {"guest_loadstore", {0xFFFFFF81, 0x81, 0x483, 0x483, 0x08870685, 2, 0x887, 0x85048302,
                         0x06850483, 0x87068504, 0x0A894444, 0x550C8B0A, 0xD40000D4, 0xC3D4,
                         0xC3D40000, 0xA1B2C3D4, 0xA1B2C3D4, 0x00A1B2C3, 0xB2C3D400, 0xC3D4A1B2}},
    {"guest_branches", {0xF7F, 12, 0x800100D8, 0, 0xD8, 30}},
    {"guest_calls", {42, 44, 54, 21, 24, 101, 0x40}},
    {"guest_loop", {0xD8937BA1, 2262, 0x39B12B80, 2}},
};

TEST(GeneratedPrograms, GuestTestProgramResults) {
    for (const Expected& e : kGuestExpected) {
        const GuestProgram* p = find_guest_program(e.name);
        if (!p) continue;  // guest material not configured in this build
        SCOPED_TRACE(e.name);
        Loaded l = load(*p);
        ASSERT_TRUE(harness_run(l.c, l.entry, 50'000'000));
        for (size_t i = 0; i < e.words.size(); ++i) EXPECT_EQ(result(int(i)), e.words[i]) << "word " << i;
    }
}

TEST(GeneratedTables, GameRowsAreSortedUniqueAndPointInsideTheirRegions) {
    for (size_t i = 0; i < kGuestProgramCount; ++i) {
        const PsxGeneratedTables* t = kGuestPrograms[i].tables;
        SCOPED_TRACE(kGuestPrograms[i].name);
        ASSERT_GT(t->game_dispatch_count, 0u);
        EXPECT_EQ(t->abi_tag, PSX_RUNTIME_ABI_TAG);
        EXPECT_EQ(t->codegen_version, PSX_CODEGEN_VERSION);
        EXPECT_EQ(t->bios_dispatch_count, 0u);
        EXPECT_EQ(t->module_count, 0u);
        for (uint32_t r = 0; r < t->game_dispatch_count; ++r) {
            const GameDispatchEntry& e = t->game_dispatch[r];
            if (r) {
                EXPECT_LT(t->game_dispatch[r - 1].addr & 0x1FFFFFFFu, e.addr & 0x1FFFFFFFu);
            }
            EXPECT_TRUE(e.resume == 0 || e.resume == e.addr);
            ASSERT_EQ(e.region_count, 1u);
            ASSERT_LT(e.region_index, t->code_region_count);
            const CodeRegion& reg = t->code_regions[e.region_index];
            EXPECT_GE(e.addr, reg.start);
            EXPECT_LT(e.addr, reg.start + reg.length);
            if (e.resume == 0) {
                EXPECT_EQ(e.addr, reg.start);
            }
            const uint32_t phys = e.addr & 0x1FFFFFFFu;
            EXPECT_GE(phys, t->game_text_start);
            EXPECT_LT(phys, t->game_text_end);
            EXPECT_NE(e.fn, nullptr);
        }
    }
}

TEST(GeneratedTables, LookupIgnoresTheSegment) {
    const PsxGeneratedTables* t = program("flow").tables;
    const GameDispatchEntry* k0 = harness_game_lookup(t, 0x80010000u);
    ASSERT_NE(k0, nullptr);
    EXPECT_EQ(harness_game_lookup(t, 0xA0010000u), k0);
    EXPECT_EQ(harness_game_lookup(t, 0x00010000u), k0);
    EXPECT_EQ(harness_game_lookup(t, 0x80010004u), nullptr);  // not an entry or label
}

// `triple` follows `_start`; its body doubles as a check of the resume
// prologue: an unknown pc starts at the entry, a label resumes inside.
TEST(GeneratedBodies, ResumePrologue) {
    const GuestProgram& p = program("flow");
    Loaded l = load(p);
    const GameDispatchEntry* entry = harness_game_lookup(p.tables, 0x800100A8u);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->resume, 0u);

    l.c.gpr[4] = 5;
    l.c.gpr[31] = 0x80012345u;
    l.c.pc = 0x80FF0000u;  // none of its labels
    entry->fn(&l.c);
    EXPECT_EQ(l.c.gpr[2], 15u);
    EXPECT_EQ(l.c.pc, 0x80012345u);

    // The return address after `jal triple` is a label of _start: resuming
    // there stores the result and goes on.
    const GameDispatchEntry* ret = harness_game_lookup(p.tables, 0x80010030u);
    ASSERT_NE(ret, nullptr);
    EXPECT_EQ(ret->resume, ret->addr);
    l.c.gpr[2] = 0xABCD;
    l.c.gpr[23] = kResults;
    l.c.pc = ret->resume;
    ret->fn(&l.c);
    EXPECT_EQ(result(1), 0xABCDu);
}

TEST(GeneratedBodies, TimingFlagIsSetByTheGeneratedCode) {
    EXPECT_EQ(codegen_per_instruction_timing, 1);
}

}  // namespace
