// What a loaded state's resume pc is admitted with: the first dispatch there
// judged on the dispatcher's own road, with the real bus, code-page guard,
// kernel verdicts, fallback and interpreter. Each row sets the machine up,
// names the road it pins, and says what the check answers; every admitted
// row is also dispatched for real, and runs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/codepage.h"
#include "core/dispatch.h"
#include "core/entry_hook.h"
#include "core/interp.h"
#include "core/memory.h"
#include "overlay/services/overlay_hooks.h"
#include "whole_core.h"

namespace {

constexpr uint32_t kNop = 0, kAddiuV0 = 0x24020007u, kReserved = 0xFC000000u;
constexpr uint32_t kUnknownGte = 0x00;  // a COP2 command number no GTE command has
constexpr uint32_t kGame = 0x80020000u;  // a compiled game function, 16 bytes

int g_runs = 0;
void body(CpuContext* c) {
    ++g_runs;
    c->pc = 0;
}

const BiosDispatchEntry kBiosRows[] = {
    {0x540u, 0, body},         // kernel code copied from the ROM
    {0x1FC00000u, 0, body},    // the ROM itself
};
const KernelLabel kLabels[] = {{0x540u, 0x540u, 0x560u}};
const CompiledModuleInfo kInfo = {0x500, 0x4BA0, 0x1E4D4, 0x30000, 0, 0x80000, 0, "", "TEST", 1};
CompiledModule make_module() {
    CompiledModule m{};
    m.info = &kInfo;
    m.run = dispatch_module_run;
    m.run_until = dispatch_module_run_until;
    m.labels = kLabels;
    m.label_count = 1;
    return m;
}
const CompiledModule kModule = make_module();
const CompiledModule* const kModules[] = {&kModule};
const CodeRegion kRegions[] = {{kGame, 16}};
const GameDispatchEntry kGameRows[] = {{kGame, 0, 0, 1, body}};
const PsxGeneratedTables kTables = {kGameRows, 1, kRegions, 1, kBiosRows, 2, 0x20000u, 0x20100u, kModules, 1,
                                    0x1234, 21, 10, 0, 0};

// Overlay code the test says the overlay dispatch would run (its RAM match).
std::set<uint32_t> g_overlay_runs;
int would_dispatch(uint32_t pc) { return g_overlay_runs.count(pc & 0x1FFFFFFFu) ? 1 : 0; }
int dispatch_overlay(CpuContext* c, uint32_t pc) {
    if (!would_dispatch(pc)) return 0;
    ++g_runs;
    c->pc = 0;
    return 1;
}

void poke(uint32_t address, uint32_t word) { std::memcpy(g_mem.ram + (address & 0x1FFFFCu), &word, 4); }
void written(uint32_t address) { mem_mark_code_written(address & 0x1FFFFFu, 4); }
// An instruction and a return to ra (0 here: the dispatch then ends), on a
// page marked written.
void code(uint32_t address) {
    poke(address, kAddiuV0);
    poke(address + 4, 0x03E00008u);
    poke(address + 8, kNop);
    written(address);
}

class ResumeCheck : public ::testing::Test {
protected:
    CpuContext ctx;
    void SetUp() override {
        reset_whole_core(&ctx);
        dispatch_entry_hook_reset();
        mem_text_image_reset();
        mem_set_overlay_floor(0x98000);
        mem_set_image_low_bound(0x10000);
        dispatch_install_tables(&kTables);
        ASSERT_EQ(dispatch_register_module(&kModule), 1);
        // The kernel's RAM copy as the ROM holds it.
        for (uint32_t i = 0; i < 0x4BA0 - 0x500; ++i) g_mem.rom[0x1E4D4 + i] = uint8_t(i * 5 + 1);
        std::memcpy(g_mem.ram + 0x500, g_mem.rom + 0x1E4D4, 0x4BA0 - 0x500);
        // The game function: its compiled body need not be an instruction
        // the interpreter runs; the image guard compares its bytes.
        const uint32_t text[4] = {kReserved, 0x03E00008u, kNop, kNop};
        std::memcpy(g_mem.ram + 0x20000, text, sizeof text);
        uint8_t* image = new uint8_t[0x100]();
        std::memcpy(image, text, sizeof text);
        mem_set_text_image(0x20000, image, 0x100);
        g_overlay_runs.clear();
        static const OverlayHooks hooks = [] {
            OverlayHooks h{};
            h.dispatch = dispatch_overlay;
            h.would_dispatch = would_dispatch;
            return h;
        }();
        overlay_install_hooks(&hooks);
        ctx.gpr[29] = 0x801FFF00u;
        g_runs = 0;
    }
    void TearDown() override { overlay_install_hooks(nullptr); }
};

struct Row {
    const char* road;
    std::function<void(CpuContext*)> setup;
    uint32_t pc;
    int verdict;
    uint32_t at;  // where the verdict is reached (0: the pc itself)
};

std::string verdict_name(int v) {
    static const char* names[] = {"runs", "no restart point", "no code", "kernel changed", "interpreter refuses",
                                  "ends the run", "stubs loop"};
    return v >= 0 && v < 7 ? names[v] : std::to_string(v);
}

TEST_F(ResumeCheck, AdmitsWhatTheFirstDispatchRunsRoadByRoad) {
    auto stub_to = [](uint32_t at, uint32_t target) {
        poke(at, 0x3C080000u | (target >> 16));
        poke(at + 4, 0x25080000u | (target & 0xFFFF));
        poke(at + 8, 0x01000008u);
        poke(at + 12, 0);
    };
    const std::vector<Row> rows = {
        // Call vectors: the standard jump stub, then where it leads.
        {"vector stub to a kernel row that matches", [&](CpuContext*) { stub_to(0xA0, 0x540); }, 0x800000A0u,
         kResumeRuns, 0},
        {"vector stub to kernel code that changed", [&](CpuContext*) { stub_to(0xA0, 0x540), poke(0x548, 1); },
         0x800000A0u, kResumeKernelChanged, 0x00000540u},
        {"vector whose stub changed, page unwritten", [&](CpuContext*) { poke(0xB0, 0x12345678u); }, 0x800000B0u,
         kResumeNoCode, 0},
        {"vector stub with a word in its delay slot, page written: interpreted there",
         [&](CpuContext*) { stub_to(0xA0, 0x540), poke(0xAC, kAddiuV0), written(0xA0); }, 0x800000A0u, kResumeRuns,
         0x800000A0u},
        // Kernel rows, only while kernel RAM matches the ROM.
        {"kernel row, RAM as the ROM", nullptr, 0x80000540u, kResumeRuns, 0},
        {"kernel row, RAM changed, page unwritten", [](CpuContext*) { poke(0x544, 0); }, 0x80000540u,
         kResumeKernelChanged, 0},
        {"kernel row, RAM changed, page written: interpreted",
         [](CpuContext*) { code(0x540); }, 0x80000540u, kResumeRuns, 0},
        {"kernel row, a reserved word on a written page",
         [](CpuContext*) { poke(0x540, kReserved), written(0x540); }, 0x80000540u, kResumeInterpRefuses, 0},
        {"kernel RAM mirror of a row that matches", nullptr, 0x80200540u, kResumeRuns, 0},
        // Game rows, only when their code region matches.
        {"game row, region as the image", nullptr, kGame, kResumeRuns, 0},
        {"game row, region changed: the interpreter meets a reserved word", [](CpuContext*) { poke(kGame + 8, 1); },
         kGame, kResumeInterpRefuses, 0},
        {"game text without a row, page written", [](CpuContext*) { code(kGame + 0x40); },
         kGame + 0x40, kResumeRuns, 0},
        // Native overlay code, only with the overlay dispatch's RAM match.
        {"overlay entry whose RAM matches", [](CpuContext*) { g_overlay_runs.insert(0x50000); }, 0x80050000u,
         kResumeRuns, 0},
        {"overlay entry whose RAM does not", nullptr, 0x80050000u, kResumeNoCode, 0},
        // The interpreter, unless it stops at its first instruction.
        {"written page, an instruction", [](CpuContext*) { code(0x50000); }, 0x80050000u,
         kResumeRuns, 0},
        {"written page, a reserved instruction", [](CpuContext*) { poke(0x50000, kReserved), written(0x50000); },
         0x80050000u, kResumeInterpRefuses, 0},
        {"written page, an unknown GTE command",
         [](CpuContext*) { poke(0x50000, 0x4A000000u | kUnknownGte), written(0x50000); }, 0x80050000u,
         kResumeInterpRefuses, 0},
        {"written page of garbage", [](CpuContext*) { poke(0x50000, 0xFFFFFFFFu), written(0x50000); }, 0x80050000u,
         kResumeInterpRefuses, 0},
        {"written page, a branch whose delay slot jumps",
         [](CpuContext*) { poke(0x50000, 0x10000003u), poke(0x50004, 0x08000000u), written(0x50000); }, 0x80050000u,
         kResumeInterpRefuses, 0},
        {"unwritten page outside the game text", [](CpuContext*) { poke(0x50000, kAddiuV0); }, 0x80050000u,
         kResumeNoCode, 0},
        // Physical ranges and mirrors as the dispatcher finds them.
        {"RAM mirror of a written page", [](CpuContext*) { poke(0x50000, kAddiuV0), written(0x50000); },
         0x80250000u, kResumeNoCode, 0},
        {"RAM mirror at the top of the mirrors", [](CpuContext*) { poke(0x50000, kAddiuV0), written(0x50000); },
         0x80650000u, kResumeNoCode, 0},
        {"scratchpad", nullptr, 0x1F800000u, kResumeNoCode, 0},
        {"I/O ports", nullptr, 0x1F801000u, kResumeNoCode, 0},
        {"BIOS ROM row", nullptr, 0xBFC00000u, kResumeRuns, 0},
        {"BIOS ROM without a row", nullptr, 0xBFC00100u, kResumeNoCode, 0},
        // The unknown-target steps: the key that ends the run, the stubs the
        // dispatcher follows, and where they lead.
        {"key 0xE10, page unwritten", nullptr, 0x80000E10u, kResumeEndsRun, 0},
        {"key 0xE10 on a written page: interpreted", [](CpuContext*) { code(0xE10); },
         0x80000E10u, kResumeRuns, 0},
        {"jump stub to a kernel row", [](CpuContext*) { poke(0x60000, 0x08000150u); }, 0x80060000u, kResumeRuns, 0},
        {"jump stub to nothing", [](CpuContext*) { poke(0x60000, 0x08018800u); }, 0x80060000u, kResumeNoCode,
         0x80062000u},
        {"jr ra with ra 0", [](CpuContext* c) { poke(0x60000, 0x03E00008u), c->gpr[31] = 0; }, 0x80060000u,
         kResumeNoRestartPoint, 0},
        {"jr ra to the game row", [](CpuContext* c) { poke(0x60000, 0x03E00008u), c->gpr[31] = kGame; },
         0x80060000u, kResumeRuns, 0},
        {"eight stubs in a row, then a kernel row",
         [](CpuContext*) {
             for (uint32_t i = 0; i < 7; ++i) poke(0x60000 + 16 * i, 0x08000000u | ((0x60010 + 16 * i) >> 2));
             poke(0x60070, 0x08000150u);
         },
         0x80060000u, kResumeRuns, 0x80000540u},
        {"nine stubs in a row", [](CpuContext*) {
             for (uint32_t i = 0; i < 8; ++i) poke(0x60000 + 16 * i, 0x08000000u | ((0x60010 + 16 * i) >> 2));
             poke(0x60080, 0x08000150u);
         },
         0x80060000u, kResumeStubsLoop, 0},
        {"a stub that jumps to itself", [](CpuContext*) { poke(0x60000, 0x08018000u); }, 0x80060000u,
         kResumeStubsLoop, 0},
        {"a misaligned pc", nullptr, 0x80050002u, kResumeNoRestartPoint, 0},
        {"null", nullptr, 0, kResumeNoRestartPoint, 0},
        {"the exception-return sentinel", nullptr, kExceptionSentinel, kResumeNoRestartPoint, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.road);
        SetUp();
        if (r.setup) r.setup(&ctx);
        const DispatchResumeCheck c = dispatch_resume_check(&ctx, r.pc);
        EXPECT_EQ(verdict_name(c.verdict), verdict_name(r.verdict));
        EXPECT_EQ(dispatch_pc_has_code(&ctx, r.pc), r.verdict == kResumeRuns ? 1 : 0);
        if (r.at) {
            EXPECT_EQ(c.pc, r.at);
        }
        if (r.verdict == kResumeInterpRefuses) {
            uint32_t bad_pc = 0, bad_word = 0;
            ASSERT_EQ(interp_refuses_at(c.pc, &bad_pc, &bad_word), 1);
            EXPECT_EQ(c.bad_pc, bad_pc);
            EXPECT_EQ(c.bad_word, bad_word);
        }
        if (r.verdict != kResumeRuns) continue;
        // What it admits, the dispatcher runs: code runs, and the dispatch
        // ends without a fatal halt (the bodies here leave with pc 0).
        const uint64_t interpreted = g_interp.instructions;
        dispatch_run(&ctx, r.pc, 0);
        EXPECT_TRUE(g_runs > 0 || g_interp.instructions > interpreted) << "nothing ran";
    }
}

}  // namespace

namespace {

// A compiled body that loads a state: names it and restarts the guest at
// the pc the test gives, as the slot service does from a safe point.
uint32_t g_restart_pc = 0;
const char* g_origin = nullptr;
void loads_a_state(CpuContext*) {
    dispatch_set_resume_origin(g_origin);
    cpu_restart_at(g_restart_pc);
}
// A kernel body that runs on into 0x80050000.
void runs_on(CpuContext* c) { c->pc = 0x80050000u; }
// A ROM body that restarts the guest at 0x80050000 without naming a state
// (as the self-check's reload does).
void restarts_unnamed(CpuContext*) { cpu_restart_at(0x80050000u); }

const BiosDispatchEntry kLoaderRows[] = {
    {0x540u, 0, runs_on}, {0x1FC00000u, 0, loads_a_state}, {0x1FC00010u, 0, restarts_unnamed}};
const PsxGeneratedTables kLoaderTables = {kGameRows, 1, kRegions, 1, kLoaderRows, 3, 0x20000u, 0x20100u,
                                          kModules, 1, 0x1234, 21, 10, 0, 0};

// Where a fatal halt comes in the first dispatch after a state load, its line
// names the state and not the generated code; from the second dispatch on,
// or after a restart no state names, the line is the usual one.
TEST_F(ResumeCheck, AFatalHaltInTheFirstDispatchAfterALoadNamesTheState) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* kState = "the state loaded from slot 0 (s.pst)";
    const struct {
        const char* name;
        const char* origin;
        uint32_t pc;
        std::function<void()> setup;
        const char* line;  // a regular expression
    } cases[] = {
        {"nothing at the resume pc", kState, 0x80050000u, [] {},
         "FATAL: savestate: the state loaded from slot 0 \\(s\\.pst\\) cannot go on: no code at 0x80050000 "
         "\\(phys=0x00050000 "},
        {"the interpreter stops after the first instruction", kState, 0x80050000u,
         [] { poke(0x50000, kAddiuV0), poke(0x50004, kReserved), written(0x50000); },
         "FATAL: savestate: the state loaded from slot 0 \\(s\\.pst\\) cannot go on: interpreter abort: primary "
         "opcode @ PC=0x80050004"},
        {"nothing at the second dispatch", kState, 0x80000540u, [] {},
         "FATAL: FAIL-FAST unknown dispatch: addr=0x80050000 .*\n\\(recompiler discovery gap"},
        {"a restart no state names", nullptr, 0x80050000u, [] {},
         "FATAL: FAIL-FAST unknown dispatch: addr=0x80050000 .*\n\\(recompiler discovery gap"},
        {"a restart no state names, in the first dispatch after a named one", kState, 0xBFC00010u, [] {},
         "FATAL: FAIL-FAST unknown dispatch: addr=0x80050000 .*\n\\(recompiler discovery gap"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                SetUp();
                dispatch_install_tables(&kLoaderTables);
                c.setup();
                g_restart_pc = c.pc;
                g_origin = c.origin;
                // The halt leaves psx_crash.txt in the working folder.
                const char* tmp = std::getenv("KELVANE_TEST_TMP");
                if (chdir(tmp && *tmp ? tmp : testing::TempDir().c_str()) != 0) std::abort();
                ctx.pc = 0xBFC00000u;
                cpu_run(&ctx);
                std::exit(0);
            },
            testing::ExitedWithCode(1), c.line);
    }
}

}  // namespace
