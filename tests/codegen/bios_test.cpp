// The generated code of a miniature BIOS: canonical keys, label stubs,
// kernel labels, the compiled module record, and the traps that only BIOS
// code takes (misaligned access, overflow, system calls that move on).
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codegen/harness.h"
#include "host/services/hash.h"

extern "C" const PsxGeneratedTables kvt_minibios;

namespace {

constexpr uint32_t kResults = 0x80100000u;

std::vector<uint8_t> rom_bytes() {
    std::ifstream in(CODEGEN_MINIBIOS_BIN, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint32_t crc32_of(const std::vector<uint8_t>& data) { return hash_crc32(data.data(), data.size()); }

// What the BIOS does at boot: copy the kernel and the shell to RAM.
void boot_copy(const std::vector<uint8_t>& rom) {
    for (uint32_t i = 0; i < 0x46A0; i += 4)
        harness_set_word(0x80000500u + i, uint32_t(rom[0x1E4D4 + i]) | uint32_t(rom[0x1E4D5 + i]) << 8 |
                                              uint32_t(rom[0x1E4D6 + i]) << 16 |
                                              uint32_t(rom[0x1E4D7 + i]) << 24);
    for (uint32_t i = 0; i < 0x13D44; i += 4)
        harness_set_word(0x80030000u + i, uint32_t(rom[0xA500 + i]) | uint32_t(rom[0xA501 + i]) << 8 |
                                              uint32_t(rom[0xA502 + i]) << 16 |
                                              uint32_t(rom[0xA503 + i]) << 24);
}

TEST(GeneratedBios, ResetRunsThroughShellAndKernelByCanonicalKeys) {
    const std::vector<uint8_t> rom = rom_bytes();
    ASSERT_EQ(rom.size(), 0x80000u);
    harness_reset(&kvt_minibios);
    CpuContext c;
    harness_init_context(c);
    boot_copy(rom);
    ASSERT_TRUE(harness_run_bios(c, 0xBFC00000u, 1000)) << std::hex << harness().last_unknown;
    EXPECT_EQ(harness_word(kResults), 42u);      // shell_add(20)
    EXPECT_EQ(harness_word(kResults + 4), 10u);  // kernel_sum(4)
    EXPECT_EQ(harness_word(0x80100FFCu), 0x600DC0DEu);
    EXPECT_EQ(harness().unknown_targets, 0u);
    // The last body entered names itself by its canonical key.
    EXPECT_EQ(current_func, 0x1FC00000u);
}

TEST(GeneratedBios, TableKeysModuleAndKernelLabels) {
    const PsxGeneratedTables& t = kvt_minibios;
    ASSERT_GT(t.bios_dispatch_count, 0u);
    EXPECT_EQ(t.game_dispatch_count, 0u);
    for (uint32_t i = 1; i < t.bios_dispatch_count; ++i)
        EXPECT_LT(t.bios_dispatch[i - 1].key, t.bios_dispatch[i].key);
    for (uint32_t i = 0; i < t.bios_dispatch_count; ++i) EXPECT_EQ(t.bios_dispatch[i].zero, 0u);
    // Shell by its ROM location, kernel by its RAM address, the same row
    // whichever form of the address is dispatched.
    EXPECT_NE(harness_bios_lookup(&t, 0x1FC0A500u), nullptr);
    EXPECT_EQ(harness_bios_lookup(&t, harness_canonical_key(0x80030000u)),
              harness_bios_lookup(&t, harness_canonical_key(0xBFC0A500u)));
    EXPECT_EQ(harness_bios_lookup(&t, harness_canonical_key(0x80000500u)),
              harness_bios_lookup(&t, harness_canonical_key(0xBFC1E4D4u)));

    ASSERT_EQ(t.module_count, 1u);
    const CompiledModule& m = *t.modules[0];
    const CompiledModuleInfo& info = *m.info;
    const std::vector<uint8_t> rom = rom_bytes();
    EXPECT_EQ(info.rom_size, 0x80000u);
    EXPECT_EQ(info.image_hash, uint64_t(crc32_of(rom)));
    EXPECT_EQ(info.kernel_ram_start, 0x500u);
    EXPECT_EQ(info.kernel_ram_end, 0x4BA0u);
    EXPECT_EQ(info.kernel_rom_offset, 0x1E4D4u);
    EXPECT_EQ(info.shell_anchor, 0x30000u);
    EXPECT_EQ(info.open_flag, 1u);
    EXPECT_STREQ(info.name, "OPENBIOS");
    EXPECT_STREQ(m.name, "OPENBIOS");
    EXPECT_STREQ(info.digest, m.sha256);
    ASSERT_EQ(std::strlen(m.sha256), 64u);
    for (const char* p = m.sha256; *p; ++p) EXPECT_TRUE(std::isxdigit(*p) && !std::isupper(*p));
    EXPECT_NE(m.run, nullptr);
    EXPECT_NE(m.run_until, nullptr);

    // One kernel label per kernel row, same keys, ranges inside the window.
    std::vector<uint32_t> kernel_rows;
    for (uint32_t i = 0; i < t.bios_dispatch_count; ++i)
        if (t.bios_dispatch[i].key >= 0x500u && t.bios_dispatch[i].key < 0x4BA0u)
            kernel_rows.push_back(t.bios_dispatch[i].key);
    ASSERT_EQ(m.label_count, kernel_rows.size());
    for (size_t i = 0; i < kernel_rows.size(); ++i) {
        EXPECT_EQ(m.labels[i].key, kernel_rows[i]);
        EXPECT_LE(m.labels[i].start, m.labels[i].key);
        EXPECT_GT(m.labels[i].end, m.labels[i].key);
        EXPECT_LE(m.labels[i].end, 0x4BA0u);
    }
}

// kernel_traps(a0 = address, a1 + a2 = sum): lw 0(a0); add v0, a1, a2;
// syscall; addiu v0, v0, 1; jr ra.
struct Traps : ::testing::Test {
    CpuContext c;
    const BiosDispatchEntry* row = nullptr;
    void SetUp() override {
        harness_reset(&kvt_minibios);
        harness_init_context(c);
        boot_copy(rom_bytes());
        // kernel_traps follows kernel_sum (0x500, seven instructions).
        row = harness_bios_lookup(&kvt_minibios, 0x51Cu);
        ASSERT_NE(row, nullptr);
        c.gpr[31] = 0x80001234u;
    }
};

TEST_F(Traps, MisalignedLoadReportsAndNeverReachesMemory) {
    c.gpr[4] = 0x80100001u;
    row->fn(&c);
    EXPECT_EQ(harness().address_errors, 1u);
    EXPECT_EQ(harness().ticks, 0u);  // no timed load happened
    EXPECT_EQ(harness().syscalls, 0u);
}

TEST_F(Traps, OverflowTrapsBeforeTheResultIsWritten) {
    c.gpr[4] = 0x80100000u;
    c.gpr[2] = 0x77u;
    harness_set_word(0x80100000u, 0x77u);
    c.gpr[5] = 0x7FFFFFFFu;
    c.gpr[6] = 1;
    row->fn(&c);
    EXPECT_EQ(harness().overflows, 1u);
    EXPECT_EQ(c.gpr[2], 0x77u);
    EXPECT_EQ(harness().syscalls, 0u);
}

TEST_F(Traps, SyscallGoesOnOrLeavesAtItsAddress) {
    c.gpr[4] = 0x80100000u;
    c.gpr[5] = 2;
    c.gpr[6] = 3;
    row->fn(&c);  // the runtime answers 0: go on with the next instruction
    EXPECT_EQ(harness().syscalls, 1u);
    EXPECT_EQ(harness().syscall_pc, 0x80000524u);
    EXPECT_EQ(c.gpr[2], 6u);
    EXPECT_EQ(c.pc, 0x80001234u);

    harness().syscall_result = 1;  // the runtime moved on: leave at once
    c.pc = 0;
    row->fn(&c);
    EXPECT_EQ(c.gpr[2], 5u);
    EXPECT_EQ(c.pc, 0x80000524u);

    // The instruction after the syscall is a resume label with a stub.
    const BiosDispatchEntry* resume = harness_bios_lookup(&kvt_minibios, 0x528u);
    ASSERT_NE(resume, nullptr);
    c.pc = 0;
    resume->fn(&c);
    EXPECT_EQ(c.gpr[2], 6u);
    EXPECT_EQ(c.pc, 0x80001234u);
}

}  // namespace
