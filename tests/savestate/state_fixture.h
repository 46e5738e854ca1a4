// A small machine for save-state tests: every device reset, RAM, VRAM and
// the CPU filled with patterns, and a scratch folder per test.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/dispatch.h"
#include "core/gte.h"
#include "core/irq.h"
#include "core/memory.h"
#include "core/timers.h"
#include "devices/cdrom.h"
#include "devices/dma.h"
#include "devices/mdec.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "host/services/diag.h"
#include "savestate/savestate.h"
#include "savestate/savestate_api.h"
#include "small_machine.h"

namespace ssfix {

constexpr uint32_t kBios = 0x1234ABCD;
constexpr uint32_t kEntry = 0x80010000;

inline std::filesystem::path scratch_dir(const std::string& name) {
    const char* t = std::getenv("KELVANE_TEST_TMP");
    const std::filesystem::path base = t && *t ? std::filesystem::path(t) : std::filesystem::temp_directory_path();
    const std::filesystem::path d = base / ("savestate_" + std::to_string(getpid())) / name;
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d;
}

// Makes `rows` (ROM bodies of the test's own) the compiled BIOS of the one
// active module, with the kernel `labels` its code has; they stay in use
// until the next call. What the module's registration answers.
inline int install_rom_rows(const BiosDispatchEntry* rows, size_t count, const KernelLabel* labels = nullptr,
                            size_t label_count = 0) {
    static const CompiledModuleInfo info = {0x500, 0x4BA0, 0x1E4D4, 0x30000, 0, 0x80000, 0, "", "TEST", 1};
    static CompiledModule module{};
    module.info = &info;
    module.labels = labels;
    module.label_count = label_count;
    module.run = dispatch_module_run;
    module.run_until = dispatch_module_run_until;
    static const CompiledModule* const modules[] = {&module};
    static PsxGeneratedTables tables{};
    tables.bios_dispatch = rows;
    tables.bios_dispatch_count = count;
    tables.modules = modules;
    tables.module_count = 1;
    dispatch_install_tables(&tables);
    return dispatch_register_module(&module);
}

// Runs the guest from the reset vector through the bus, in the test's
// scratch folder (where a fatal halt writes its report).
inline void run_from_reset(CpuContext& ctx) {
    const char* tmp = std::getenv("KELVANE_TEST_TMP");
    if (chdir(tmp && *tmp ? tmp : testing::TempDir().c_str()) != 0) std::abort();
    ctx.read32 = mem_read32;
    ctx.write32 = mem_write32;
    ctx.read16 = mem_read16;
    ctx.write16 = mem_write16;
    ctx.read8 = mem_read8;
    ctx.write8 = mem_write8;
    ctx.pc = 0xBFC00000u;
    cpu_run(&ctx);
}

// The whole machine as a memory blob: equal blobs, equal machines.
inline std::vector<uint8_t> snapshot(const CpuContext& ctx) {
    uint8_t* blob = nullptr;
    size_t size = 0;
    EXPECT_EQ(savestate_write_memory(&ctx, kBios, kEntry, &blob, &size), 1);
    std::vector<uint8_t> out(blob, blob + size);
    std::free(blob);
    return out;
}

inline uint32_t le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint64_t le64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

struct SectionView {
    uint32_t type, encoding;
    uint64_t length;
    size_t offset;  // of the payload
};

// The framing of a blob as written (header count of sections).
inline std::vector<SectionView> sections_of(const std::vector<uint8_t>& blob) {
    std::vector<SectionView> out;
    size_t off = kStateHeaderBytes;
    const uint32_t count = le32(blob.data() + 28);
    for (uint32_t i = 0; i < count && off + 16 <= blob.size(); ++i) {
        SectionView s{le32(&blob[off]), le32(&blob[off + 4]), le64(&blob[off + 8]), off + 16};
        out.push_back(s);
        off += 16 + size_t(s.length);
    }
    return out;
}

// The types of the sections whose payloads differ ("" when none).
inline std::string differing_sections(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    std::string out;
    const std::vector<SectionView> sa = sections_of(a), sb = sections_of(b);
    for (size_t i = 0; i < sa.size() || i < sb.size(); ++i) {
        const bool same = i < sa.size() && i < sb.size() && sa[i].type == sb[i].type &&
                          sa[i].length == sb[i].length &&
                          std::memcmp(&a[sa[i].offset], &b[sb[i].offset], size_t(sa[i].length)) == 0;
        if (!same) {
            out += ' ';
            out += std::to_string(i < sa.size() ? sa[i].type : sb[i].type);
        }
    }
    if (out.empty() && a != b) out = " header";
    return out;
}

class MachineTest : public ::testing::Test {
protected:
    CpuContext ctx{};

    void SetUp() override {
        reset_small_machine();
        savestate_reset();
        fill(1);
    }
    void TearDown() override { savestate_reset(); }

    // Distinct contents for RAM, scratchpad, VRAM and the CPU.
    void fill(uint32_t seed) {
        uint8_t* ram = mem_ram();
        for (uint32_t i = 0; i < kRamSize; ++i) ram[i] = uint8_t((i * 7 + seed) ^ (i >> 11));
        for (uint32_t i = 0; i < 1024; ++i) mem_scratchpad()[i] = uint8_t(i + seed);
        std::vector<uint16_t> vram(1024 * 512);
        for (size_t i = 0; i < vram.size(); ++i) vram[i] = uint16_t(i * 31 + seed);
        render_upload_rect(0, 0, 1024, 512, vram.data());
        for (int i = 0; i < 32; ++i) ctx.gpr[i] = seed * 0x1000 + i;
        ctx.pc = 0x80010040;
        // An instruction at the resume pc (addiu zero, zero, seed): the
        // machine resumes there through the interpreter.
        const uint32_t insn = 0x24000000u | (seed & 0xFFFF);
        std::memcpy(ram + 0x10040, &insn, 4);
        ctx.hi = seed;
        ctx.lo = ~seed;
        ctx.gte_control[0] = seed;
        gte_after_state_load(&ctx);  // the registers as the GTE keeps them
        irq_set_mask(0x0D);
        cpu_clock_set_now(cpu_cycle_now() + (1000 * seed));
    }
};

// A GP0 word that does something: a drawing offset other than the one in
// force (a NOP is no work of the game's).
inline void draw_a_word() {
    static uint32_t offset = 0;
    offset = (offset + 1) & 0x3FF;
    gpu_write_gp0(0xE5000000u | (offset ? offset : (offset = 1)));
}

// The loaded game as one that goes on through its whole trial: its clock
// the trial's length on, a frame and a drawn word on the way (the next
// look at a safe point keeps the load).
inline void play_through_trial() {
    draw_a_word();
    ++host_frame_count;
    cpu_clock_set_now(cpu_cycles_now() + LoadGoesOnRule::kTrialCycles);
}

}  // namespace ssfix
