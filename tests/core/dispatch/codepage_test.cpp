#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "host/services/hash.h"

namespace {

class CodePageTest : public CoreTest {
protected:
    // Registers an image of `size` bytes at `start` equal to what RAM holds.
    void arm_image_from_ram(uint32_t start, uint32_t size) {
        uint8_t* bytes = new uint8_t[size];
        std::memcpy(bytes, g_mem.ram + start, size);
        mem_set_text_image(start, bytes, size);
    }
    void fill_ram(uint32_t start, uint32_t size) {
        for (uint32_t i = 0; i < size; ++i) g_mem.ram[start + i] = uint8_t(i * 7 + 1);
    }
};

TEST_F(CodePageTest, NeedsInterpFollowsFloorLowBoundAndDirtyBits) {
    EXPECT_EQ(mem_needs_interp(0x98000), 1);
    EXPECT_EQ(mem_needs_interp(0x97FFC), 0);
    EXPECT_EQ(mem_needs_interp(0x8000), 0);
    EXPECT_EQ(mem_needs_interp(0x200000), 0);
    mem_mark_code_written(0x97000, 4);
    mem_mark_kernel_store(0x8004);
    EXPECT_EQ(mem_needs_interp(0x97FFC), 1);
    EXPECT_EQ(mem_needs_interp(0x8000), 1);
    mem_set_image_low_bound(0x20000);
    EXPECT_EQ(mem_needs_interp(0x1F000), 1);  // between 0x10000 and the low bound
}

TEST_F(CodePageTest, InterpreterWindowSwitches) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("PSX_SHELLWIN_INTERP", "1", 1);
            bool ok = mem_needs_interp(0x5AFFF) == 1 && mem_needs_interp(0x5B000) == 0 &&
                      mem_needs_interp(0x2FFFF) == 0;
            std::exit(ok ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            setenv("PSX_FORCE_INTERP", "yes", 1);
            bool ok = mem_needs_interp(0x10000) == 1 && mem_needs_interp(0xFFFC) == 0 &&
                      mem_needs_interp(0x200000) == 0;
            std::exit(ok ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(CodePageTest, MarkingIsClippedToRamAndCountsGenerations) {
    uint32_t gen = mem_code_page_generation();
    mem_mark_code_written(0x1FF000, 0xFFFFFFFFu);  // sum wraps: clipped to the last page
    EXPECT_EQ(mem_dirty_bitmap_word(15) >> 31, 1u);
    EXPECT_GT(mem_code_page_generation(), gen);
    mem_mark_code_written(0x200000, 4);  // outside RAM: ignored
    mem_mark_code_written(0x1000, 0);
    EXPECT_EQ(mem_dirty_bitmap_word(0), 0u);
    EXPECT_EQ(mem_dirty_bitmap_word(16), 0u);
    const uint32_t words[20] = {0xF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1};
    mem_dirty_bitmap_load(words, 20);
    EXPECT_EQ(mem_dirty_bitmap_word0(), 0xFu);
    EXPECT_EQ(mem_dirty_bitmap_word(15), 1u);
}

TEST_F(CodePageTest, VerifyRegionsRefusesBadListsAndComparesFromTheAddress) {
    fill_ram(0x20000, 0x1000);
    CodeRegion r{0x80020100u, 0x100};
    EXPECT_EQ(mem_verify_regions(&r, 1, 0x80020100u), 0);  // no image yet
    arm_image_from_ram(0x20000, 0x1000);
    EXPECT_EQ(mem_verify_regions(&r, 1, 0x80020100u), 1);
    EXPECT_EQ(mem_verify_regions(&r, 0, 0), 0);
    EXPECT_EQ(mem_verify_regions(nullptr, 1, 0), 0);
    uint64_t refusals = mem_text_verify_refusals();
    EXPECT_EQ(mem_verify_regions(&r, 1, 0x80020200u), 0);  // region ends before from
    EXPECT_EQ(mem_text_verify_refusals(), refusals + 1);
    CodeRegion empty{0x80020100u, 0};
    EXPECT_EQ(mem_verify_regions(&empty, 1, 0), 0);
    CodeRegion past_end{0x80020F00u, 0x200};
    EXPECT_EQ(mem_verify_regions(&past_end, 1, 0), 0);

    g_mem.ram[0x20120] ^= 0xFF;  // a change before `from` does not matter
    EXPECT_EQ(mem_verify_regions(&r, 1, 0x80020140u), 1);
    EXPECT_EQ(mem_verify_regions(&r, 1, 0x80020100u), 0);
    uint64_t count = 0;
    MemMismatchRecord rec{};
    mem_text_last_mismatch(&count, &rec);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(rec.first_diff, 0x20120u);
    EXPECT_EQ(rec.start, 0x20100u);
    EXPECT_EQ(rec.length, 0x100u);
    EXPECT_EQ(rec.ram_byte ^ rec.image_byte, 0xFF);
    EXPECT_EQ(mem_verify_regions_all(&r, 1), 0);
}

TEST_F(CodePageTest, StaticIntactComparesOnlyWhenMarkedAndMismatchesStick) {
    fill_ram(0x20000, 0x2000);
    arm_image_from_ram(0x20000, 0x2000);
    mem_set_image_low_bound(0x20000);
    EXPECT_EQ(mem_static_code_intact(0x20010), 1);
    // Dirty page whose bytes still equal the image: compared, accepted, no mark.
    mem_mark_code_written(0x20000, 4);
    EXPECT_EQ(mem_static_code_intact(0x20010), 1);
    EXPECT_EQ(mem_text_mismatch_pages(), 0u);
    // Same bytes stored again: no written-differs bit.
    uint32_t w = peek32(0x21000);
    mem_write32(0x80021000u, w);
    EXPECT_EQ(mem_text_written_word(1), 0u);
    // A differing store marks written-differs; the compare then finds it.
    mem_write32(0x80021000u, ~w);
    EXPECT_EQ(mem_text_written_word(1), 1u << 1);
    EXPECT_EQ(mem_static_code_intact(0x21000), 0);
    EXPECT_EQ(mem_text_mismatch_pages(), 1u);
    // Sticky: even with RAM restored, the page is refused without comparing.
    poke32(0x21000, w);
    EXPECT_EQ(mem_static_code_intact(0x21000), 0);
    // A patch of the image clears the mark.
    uint32_t nw = ~w;
    poke32(0x21000, nw);
    mem_text_image_patch(0x21000, reinterpret_cast<const uint8_t*>(&nw), 4);
    EXPECT_EQ(mem_text_mismatch_word(1), 0u);
    EXPECT_EQ(mem_static_code_intact(0x21000), 1);
    // Outside the image the answer is the negation of needs-interp.
    EXPECT_EQ(mem_static_code_intact(0x98000), 0);
}

TEST_F(CodePageTest, ClearTextDirtyCoversImageLowToFloor) {
    mem_set_image_low_bound(0x10000);
    mem_mark_code_written(0, 0x200000);
    mem_clear_text_dirty();
    EXPECT_EQ(mem_dirty_bitmap_word(0), 0x0000FFFFu);  // pages 0-15 stay dirty
    for (uint32_t i = 1; i < 4; ++i) EXPECT_EQ(mem_dirty_bitmap_word(i), 0u) << i;
    EXPECT_EQ(mem_dirty_bitmap_word(4), 0xFF000000u);  // from page 0x98 on
    mem_set_overlay_floor(0x10000);
    mem_mark_code_written(0, 0x200000);
    mem_clear_text_dirty();
    EXPECT_EQ(mem_dirty_bitmap_word(2), 0xFFFFFFFFu);
}

TEST_F(CodePageTest, WatchedPagesCountStores) {
    mem_watch_range(0x30000, 0x1001);
    mem_write32(0x80030004u, 1);
    mem_write8(0x80031000u, 1);
    mem_write8(0x80032000u, 1);
    EXPECT_EQ(mem_watched_write_count(0x30000, 0x2000), 2u);
    EXPECT_EQ(mem_watched_write_count(0x30000, 0), 0u);
    EXPECT_EQ(mem_watched_write_count(0x200000, 4), 0u);
    mem_after_ram_restore();
    EXPECT_EQ(mem_watched_write_count(0x30000, 0x1000), 2u);
}

// ---- Kernel bless ----

const KernelLabel kLabels[] = {
    {0x540, 0x540, 0x560},
    {0x560, 0x560, 0x580},
    {0x600, 0x600, 0x640},
};
const CompiledModuleInfo kInfo = {0x500, 0x4BA0, 0x1E4D4, 0x30000, 0, 0x80000, 0, "", "T", 1};
CompiledModule make_module() {
    CompiledModule m{};
    m.info = &kInfo;
    m.labels = kLabels;
    m.label_count = 3;
    return m;
}

class KernelBlessTest : public CodePageTest {
protected:
    void SetUp() override {
        CodePageTest::SetUp();
        module = make_module();
        ASSERT_EQ(dispatch_register_module(&module), 1);
        for (uint32_t i = 0; i < 0x4BA0 - 0x500; ++i) g_mem.rom[0x1E4D4 + i] = uint8_t(i * 13 + 5);
        std::memcpy(g_mem.ram + 0x500, g_mem.rom + 0x1E4D4, 0x4BA0 - 0x500);
    }
    CompiledModule module;
};

TEST_F(KernelBlessTest, VerdictsGateNativeKernelCode) {
    EXPECT_EQ(mem_kernel_blessed(0x540), 1);
    EXPECT_EQ(mem_kernel_blessed(0x560), 1);
    EXPECT_EQ(mem_kernel_blessed(0x544), 0);    // no such label
    EXPECT_EQ(mem_kernel_blessed(0x10000), 0);  // outside the window
    // A word store at 0x540 drops only the verdict covering it.
    uint32_t w = peek32(0x540);
    mem_write32(0x80000540u, ~w);
    uint64_t stats[6];
    mem_bless_stats(stats);
    EXPECT_EQ(stats[0], 3u);
    EXPECT_EQ(stats[1], 1u);  // 0x560 still equal
    EXPECT_EQ(stats[5], 1u);
    EXPECT_EQ(mem_kernel_blessed(0x540), 0);
    EXPECT_EQ(mem_kernel_blessed(0x560), 1);
    // Differing verdicts are cached: restoring RAM directly is not seen...
    poke32(0x540, w);
    EXPECT_EQ(mem_kernel_blessed(0x540), 0);
    // ...until a DMA write into the window drops every verdict.
    mem_mark_code_written(0x4000, 16);
    mem_bless_stats(stats);
    EXPECT_EQ(stats[1] + stats[2], 0u);
    EXPECT_EQ(mem_kernel_blessed(0x540), 1);
}

TEST_F(KernelBlessTest, SwitchOffBlessesNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("PSX_KERNEL_BLESS", "0", 1);
            std::exit(mem_kernel_blessed(0x540) == 0 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(KernelBlessDeathTest, WindowBeyondTheRomIsFatal) {
    static const CompiledModuleInfo bad = {0x500, 0x4BA0, 0x7F000, 0, 0, 0x80000, 0, "", "B", 1};
    static const KernelLabel label = {0x540, 0x540, 0x560};
    static CompiledModule m{};
    m.info = &bad;
    m.labels = &label;
    m.label_count = 1;
    reset_core_state();
    dispatch_register_module(&m);
    EXPECT_EXIT(mem_kernel_blessed(0x540), ::testing::ExitedWithCode(1),
                "FATAL: psx_bios_image kbless window \\[0x7F000,\\+0x46A0\\) exceeds the 524288-byte ROM");
}

// ---- Text guard ----

std::string temp_dir() {
    const char* dir = std::getenv("KELVANE_TEST_TMP");
    std::string d = dir ? dir : "/tmp";
    if (std::system(("mkdir -p '" + d + "'").c_str()) != 0) return "/tmp";
    return d;
}

bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool whole = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && whole;
}

TEST_F(CodePageTest, LocalExecutableArmsTheGuardAfterItsHeader) {
    std::string path = temp_dir() + "/guard_local.exe";
    std::vector<uint8_t> exe(2048 + 0x100, 0xEE);
    for (uint32_t i = 0; i < 0x100; ++i) exe[2048 + i] = uint8_t(i);
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(exe.data(), 1, exe.size(), f);
    std::fclose(f);
    testing::internal::CaptureStdout();
    mem_arm_text_guard(path.c_str(), 0x80010000u, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("text image guard armed (0x80010000..0x80010100, local EXE)"), std::string::npos);
    ASSERT_EQ(mem_text_image_armed(), 1);
    for (uint32_t i = 0; i < 0x100; ++i) g_mem.ram[0x10000 + i] = uint8_t(i);
    CodeRegion r{0x80010000u, 0x100};
    EXPECT_EQ(mem_verify_regions(&r, 1, 0), 1);
}

// With the guard armed at start-up a verified region keeps its verdict
// until a store of other bytes, a DMA mark, a restore or an image patch
// touches it; each of those makes the next check compare again.
TEST_F(CodePageTest, GuardVerdictsLastUntilAStoreDmaRestoreOrPatch) {
    std::vector<uint8_t> exe(2048 + 0x2000, 0);
    for (uint32_t i = 0; i < 0x2000; ++i) exe[2048 + i] = uint8_t(i * 3);
    const std::string path = temp_dir() + "/guard_verdicts.exe";
    ASSERT_TRUE(write_bytes(path, exe));
    testing::internal::CaptureStdout();
    mem_arm_text_guard(path.c_str(), 0x80010000u, nullptr);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(mem_text_image_armed(), 1);
    auto boot_text = [&] { std::memcpy(g_mem.ram + 0x10000, exe.data() + 2048, 0x2000); };
    boot_text();
    // Two regions on two pages, checked from inside the first.
    const CodeRegion r[] = {{0x80010F00u, 0x100}, {0x80011000u, 0x80}};
    ASSERT_EQ(mem_verify_regions(r, 2, 0x80010F40u), 1);

    // A store of the image's own bytes keeps the verdict; other bytes, on
    // either page, end it, and writing the image's bytes back earns it again.
    mem_write8(0x80011010u, uint8_t(0x1010 * 3));
    EXPECT_EQ(mem_verify_regions(r, 2, 0x80010F40u), 1);
    mem_write8(0x80011010u, 0x5A);
    EXPECT_EQ(mem_verify_regions(r, 2, 0x80010F40u), 0);
    mem_write8(0x80011010u, uint8_t(0x1010 * 3));
    EXPECT_EQ(mem_verify_regions(r, 2, 0x80010F40u), 1);
    mem_write8(0x80010F80u, 0x5A);
    EXPECT_EQ(mem_verify_regions(r, 2, 0x80010F40u), 0);
    boot_text();
    EXPECT_EQ(mem_verify_regions(r, 2, 0x80010F40u), 1);

    // Bytes changed behind the bus count once a DMA mark, a restore or a
    // patch of the image covers them (until then the kept verdict answers:
    // the running machine has no such writes).
    g_mem.ram[0x11020] ^= 0xFF;
    EXPECT_EQ(mem_verify_regions(r, 2, 0x80010F40u), 1) << "the kept verdict, without a compare";
    mem_mark_code_written(0x11020, 4);
    EXPECT_EQ(mem_verify_regions(r, 2, 0x80010F40u), 0);
    boot_text();
    ASSERT_EQ(mem_verify_regions(r, 2, 0x80010F40u), 1);
    g_mem.ram[0x10F90] ^= 0xFF;
    mem_after_ram_restore();
    EXPECT_EQ(mem_verify_regions(r, 2, 0x80010F40u), 0);
    boot_text();
    ASSERT_EQ(mem_verify_regions(r, 2, 0x80010F40u), 1);
    const uint8_t patched = 0x77;
    mem_text_image_patch(0x11000, &patched, 1);
    EXPECT_EQ(mem_verify_regions(r, 2, 0x80010F40u), 0);
    g_mem.ram[0x11000] = patched;
    EXPECT_EQ(mem_verify_regions(r, 2, 0x80010F40u), 1);
}

// A tiny in-memory "disc" for the boot-file search.
struct FakeDisc {
    std::string cnf;
    std::string boot_name;
    std::vector<uint8_t> boot;
    uint64_t reported_size;
};
FakeDisc g_disc;
void* disc_open(const char*) { return &g_disc; }
int disc_find(void*, const char* name, uint64_t* size) {
    if (g_disc.boot_name == name) {
        *size = g_disc.reported_size;
        return 1;
    }
    if (std::string(name) == "SYSTEM.CNF") {
        *size = g_disc.cnf.size();
        return 1;
    }
    return 0;
}
int64_t disc_read(void*, const char* name, uint8_t* buf, uint64_t cap) {
    if (std::string(name) == "SYSTEM.CNF") {
        uint64_t n = std::min<uint64_t>(cap, g_disc.cnf.size());
        std::memcpy(buf, g_disc.cnf.data(), n);
        return int64_t(n);
    }
    if (g_disc.boot_name == name) {
        uint64_t n = std::min<uint64_t>(cap, g_disc.boot.size());
        std::memcpy(buf, g_disc.boot.data(), n);
        return int64_t(n);
    }
    return -1;
}
void disc_close(void*) {}

TEST_F(CodePageTest, DiscBootFileFromSystemCnfArmsTheGuardWithACap) {
    const MemDiscReader reader{disc_open, disc_find, disc_read, disc_close};
    mem_set_disc_reader(&reader);
    g_disc.cnf = "BOOT = cdrom:\\\\GAME\\SLUS_123.45;1\r\nTCB = 4\r\n";
    g_disc.boot_name = "SLUS_123.45";
    g_disc.boot.assign(kMaxExeBytes + 4096, 0x5A);  // larger than any real executable
    g_disc.reported_size = 0xFFFFFFFFull;            // and a bogus directory size
    std::string exact = temp_dir() + "/guard_exact.exe";
    FILE* f = std::fopen(exact.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> header(2048, 0);
    std::fwrite(header.data(), 1, header.size(), f);  // exactly 2,048 bytes: not used
    std::fclose(f);
    testing::internal::CaptureStdout();
    mem_arm_text_guard(exact.c_str(), 0x80010000u, "disc.cue");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("text image guard armed (0x80010000..0x80210000, disc SLUS_123.45)"),
              std::string::npos)
        << out;
    EXPECT_EQ(mem_text_image_armed(), 1);
    mem_set_disc_reader(nullptr);
}

// Translated game code runs only over the executable it was translated
// from: the tables record that EXE's CRC-32 and size, and a boot executable
// that differs (here a second program with the same load address) arms
// nothing, so every text check goes to the interpreter.
TEST_F(CodePageTest, GuardArmsOnlyForTheTranslatedExecutable) {
    auto program = [](uint8_t seed) {
        std::vector<uint8_t> exe(2048 + 0x100, 0);
        std::memcpy(exe.data(), "PS-X EXE", 8);
        for (uint32_t i = 0; i < 0x100; ++i) exe[2048 + i] = uint8_t(seed + i);
        return exe;
    };
    const std::vector<uint8_t> translated = program(1), other = program(2);
    static const CodeRegion region{0x80010000u, 0x100};
    static void (*const body)(CpuContext*) = [](CpuContext*) {};
    static const GameDispatchEntry row{0x80010000u, 0, 0, 1, body};
    PsxGeneratedTables t{};
    t.game_dispatch = &row;
    t.game_dispatch_count = 1;
    t.code_regions = &region;
    t.code_region_count = 1;
    t.game_text_start = 0x10000;
    t.game_text_end = 0x10100;
    t.game_exe_crc32 = hash_crc32(translated.data(), translated.size());
    t.game_exe_size = uint32_t(translated.size());
    const PsxGeneratedTables unrecorded = [&] {
        PsxGeneratedTables u = t;
        u.game_exe_crc32 = u.game_exe_size = 0;
        return u;
    }();

    struct Case {
        const char* what;
        const PsxGeneratedTables* tables;
        const std::vector<uint8_t>* boot;  // local EXE, also what RAM holds
        bool armed;
    };
    const Case cases[] = {
        {"the translated program", &t, &translated, true},
        {"a second program", &t, &other, false},
        {"tables that name no executable", &unrecorded, &translated, false},
    };
    const std::string path = temp_dir() + "/guard_identity.exe";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_core_state();
        dispatch_install_tables(c.tables);
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(c.boot->data(), 1, c.boot->size(), f);
        std::fclose(f);
        std::memcpy(g_mem.ram + 0x10000, c.boot->data() + 2048, 0x100);  // the booted text
        testing::internal::CaptureStdout();
        mem_arm_text_guard(path.c_str(), 0x80010000u, nullptr);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(mem_text_image_armed(), c.armed ? 1 : 0) << out;
        EXPECT_EQ(dispatch_game_verify(0x80010000u), c.armed ? 1 : 0);
        const bool refused = out.find("is not the executable the game code was translated from") != std::string::npos;
        EXPECT_EQ(refused, !c.armed) << out;
        EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line: " << out;
    }
}

TEST_F(CodePageTest, NoExecutableLeavesTheGuardUnarmed) {
    testing::internal::CaptureStdout();
    mem_arm_text_guard("", 0x80010000u, "");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("WARNING: text image guard NOT armed"), std::string::npos);
    EXPECT_EQ(mem_text_image_armed(), 0);
}

}  // namespace
