// Dispatcher tests against small hand-written functions in the form the code
// generator emits: resume prologue, ticks, loads and stores through the
// context, block ends with the flush and the interrupt check, fall-through
// calls and missing targets.
#include <csetjmp>
#include <cstdlib>
#include <vector>

#include "core_fixture.h"

namespace {

std::vector<uint32_t> g_resumes;  // `pc` each body saw on entry
int g_bios_body_runs = 0;
int g_kernel_runs = 0;
int g_shell_runs = 0;

// Bodies call this before they set pc, so the interrupt check gets the address where execution
// will go on as an argument. Batched cycles are flushed first, so the check sees them.
void block_end(CpuContext* c, uint32_t target) {
    cpu_flush_batch();
    irq_check_at_pc(c, target);
}

// Declared early because game_b calls game_c directly when it runs on past its own end.
void game_c(CpuContext* c);

// 0x80020000: v0 = 1; jal 0x80020100 (link 0x80020010).
// 0x80020010 (label): v0 += 10; jr s0.
void game_a(CpuContext* c) {
    // Recorded before the prologue clears pc; afterwards an entry at the top and a resume at the
    // label would look the same.
    g_resumes.push_back(c->pc);
    // Resume prologue: a pc equal to the label jumps there, while any other value starts at the
    // entry. Both ways clear pc, so a used resume address is not left behind.
    if (c->pc == 0x80020010u) {
        c->pc = 0;
        goto L_80020010;
    }
    c->pc = 0;
    current_func = 0x80020000u;
    cpu_icache_access(c, 0x80020000u);
    c->gpr[2] = 1;
    cpu_tick(c, 1u << 2);
    // The jal is no host call: ra gets the label, pc gets the callee, and the body returns. The
    // dispatcher runs the callee and later enters this body again with pc 0x80020010.
    c->gpr[31] = 0x80020010u;
    cpu_tick(c, 1u << 31);
    block_end(c, 0x80020100u);
    c->pc = 0x80020100u;
    return;
L_80020010:
    c->gpr[2] += 10;
    cpu_tick(c, 1u << 2);
    block_end(c, c->gpr[16]);
    c->pc = c->gpr[16];
}

// 0x80020100: sw v0, 0x200(zero); lw v0, 0x200(zero); v0 *= 3; runs on into 0x80020120.
void game_b(CpuContext* c) {
    g_resumes.push_back(c->pc);
    current_func = 0x80020100u;
    last_store_pc = 0x80020100u;
    c->write32(0x200, c->gpr[2]);
    cpu_tick(c, 1u << 2);
    // Reads back the word just stored and triples it, so v0 = 1 leaves 1 in memory and 3 in the
    // register.
    c->gpr[2] = mem_load32_timed(c, 0x200, 2, 1) * 3;
    cpu_tick(c, 1u << 2);
    // Running on into the next function is a plain host call with pc 0, meaning "start at the
    // entry". There is no block end here, so no interrupt check falls between the two functions.
    c->pc = 0;
    game_c(c);
}

// 0x80020120: jr ra.
void game_c(CpuContext* c) {
    g_resumes.push_back(c->pc);
    cpu_tick(c, 1u << 31);
    block_end(c, c->gpr[31]);
    c->pc = c->gpr[31];
}

// 0x80020140: runs on into 0x80025000, which has no compiled code.
void game_d(CpuContext* c) {
    cpu_tick(c, 0);
    // The mask drops the segment bits to give the physical address: 0x80025000 becomes 0x25000.
    // The handler leaves the next address in pc, so nothing may follow this call.
    dispatch_unknown_target(c, 0x80025000u, 0x80025000u & 0x1FFFFFu);
}

// Start and size of each compiled range. They adjoin: 0x80020000 + 0x100 is the second start, and
// the last one ends at 0x80020160, which is also the end of game text in kTables.
const CodeRegion kRegions[] = {
    {0x80020000u, 0x100}, {0x80020100u, 0x20}, {0x80020120u, 0x20}, {0x80020140u, 0x20}};
// The second column is the pc a body is entered with: 0 for an entry, the label's own address for
// a resume. The third is an index into kRegions, which is why game_a's two rows share 0.
const GameDispatchEntry kGameRows[] = {
    {0x80020000u, 0, 0, 1, game_a},
    {0x80020010u, 0x80020010u, 0, 1, game_a},
    {0x80020100u, 0, 1, 1, game_b},
    {0x80020120u, 0, 2, 1, game_c},
    {0x80020140u, 0, 3, 1, game_d},
};

// BIOS reset body with a label at 0xBFC00010; each part returns to ra.
void bios_reset(CpuContext* c) {
    g_resumes.push_back(c->pc);
    ++g_bios_body_runs;
    // Same prologue idea as game_a, but the two parts leave different values in v1 (0x10 or 0), so
    // a test can tell which one ran.
    if (c->pc == 0xBFC00010u) {
        c->pc = 0;
        c->gpr[3] = 0x10;
    } else {
        c->pc = 0;
        current_func = 0x1FC00000u;
        c->gpr[3] = 0;
    }
    cpu_tick(c, 1u << 3);
    block_end(c, c->gpr[31]);
    c->pc = c->gpr[31];
}
// The BIOS rows here carry no resume address, so a label needs a stub of its own that sets pc
// before entering the shared body.
void bios_label_10(CpuContext* c) {
    c->pc = 0xBFC00010u;
    bios_reset(c);
}
void bios_missing(CpuContext* c) { dispatch_unknown_target(c, 0xBFC00100u, 0x1FC00100u); }
void bios_return(CpuContext* c) { c->pc = c->gpr[31]; }
void kernel_fn(CpuContext* c) {
    ++g_kernel_runs;
    c->pc = c->gpr[31];
}
void shell_fn(CpuContext* c) {
    ++g_shell_runs;
    c->pc = c->gpr[31];
}

// Keys are canonical, not the addresses a program jumps to: 0x540 is kernel code in RAM, and
// 0x1FC0A500 serves both the shell in ROM and its RAM copy at 0x80030000.
const BiosDispatchEntry kBiosRows[] = {
    {0x540u, 0, kernel_fn},
    {0x1FC00000u, 0, bios_reset},
    {0x1FC00010u, 0, bios_label_10},
    {0x1FC00100u, 0, bios_missing},
    {0x1FC00200u, 0, bios_return},
    {0x1FC0A500u, 0, shell_fn},
};
// The label spans 0x540 up to 0x560; the tests change words at 0x544 and 0x548, inside it.
const KernelLabel kKernelLabels[] = {{0x540u, 0x540u, 0x560u}};
// The kernel occupies RAM 0x500 up to 0x4BA0 and is copied from ROM offset 0x1E4D4; the shell's
// RAM copy starts at 0x30000. SetUp repeats the first three numbers, so change them together.
const CompiledModuleInfo kModuleInfo = {0x500,  0x4BA0, 0x1E4D4, 0x30000, 0,
                                        0x80000, 0,     "",      "TEST",  1};
// Starts from a zeroed struct, so the fields not set here stay null or zero.
CompiledModule make_module() {
    CompiledModule m{};
    m.info = &kModuleInfo;
    m.run = dispatch_module_run;
    m.run_until = dispatch_module_run_until;
    m.labels = kKernelLabels;
    m.label_count = 1;
    return m;
}
const CompiledModule kModule = make_module();
const CompiledModule* const kModules[] = {&kModule};

// The counts are written by hand and must follow their arrays: 5 game rows, 4 regions, 6 BIOS rows
// and 1 module.
const PsxGeneratedTables kTables = {
    kGameRows, 5, kRegions, 4, kBiosRows, 6, 0x20000u, 0x20160u, kModules, 1, 0x1234, 21, 10, 0, 0};

class DispatchTest : public CoreTest {
protected:
    void SetUp() override {
        // Has to come first: it clears memory and removes the installed tables, which would undo
        // the steps below.
        CoreTest::SetUp();
        g_resumes.clear();
        g_bios_body_runs = g_kernel_runs = g_shell_runs = 0;
        dispatch_install_tables(&kTables);
        ASSERT_EQ(dispatch_register_module(&kModule), 1);
        // Gives the game text non-zero, varying bytes, so flipping one bit is enough to make RAM
        // differ from the reference image. The image is copied after this loop; taken earlier it
        // would hold zeros and the compiled code would be refused.
        for (uint32_t i = 0; i < 0x160; ++i) g_mem.ram[0x20000 + i] = uint8_t(i + 3);
        uint8_t* image = new uint8_t[0x1000];
        std::memcpy(image, g_mem.ram + 0x20000, 0x1000);
        mem_set_text_image(0x20000, image, 0x1000);
        // Fills the kernel's ROM source with a pattern and then copies it to RAM, so both agree at
        // the start and kernel rows may run natively. The vectors at 0xA0 and 0xB0 lie below 0x500
        // and stay zero.
        for (uint32_t i = 0; i < 0x4BA0 - 0x500; ++i) g_mem.rom[0x1E4D4 + i] = uint8_t(i * 5);
        std::memcpy(g_mem.ram + 0x500, g_mem.rom + 0x1E4D4, 0x4BA0 - 0x500);
        ctx.gpr[29] = 0x801FFF00u;
    }
    // Dispatches pc twice, decided afresh and then remembered: each time
    // the native body (counted in *native_runs) or the fallback serves it.
    void dispatch_twice(uint32_t pc, const int* native_runs, bool native) {
        // Callers set ra to 0 first, so a native body ends the dispatch when it returns, and set
        // the fake fallback's result to 1. Without that, one dispatch could run more than one body
        // and the differences below would not be 0 or 1.
        for (int twice = 0; twice < 2; ++twice) {
            const int before = *native_runs;
            const size_t fallbacks = g_fakes.fallback_pcs.size();
            dispatch_run(&ctx, pc, 0);
            EXPECT_EQ(*native_runs - before, native ? 1 : 0);
            EXPECT_EQ(g_fakes.fallback_pcs.size() - fallbacks, native ? 0u : 1u);
        }
    }
};

TEST_F(DispatchTest, GameCallReturnsThroughItsLabelAndFallsThrough) {
    ctx.gpr[16] = 0;  // the final jr s0 ends the dispatch
    dispatch_run(&ctx, 0x80020000u, 0);
    EXPECT_EQ(ctx.gpr[2], 13u);  // (1 * 3) + 10
    // The store took v0 before it was tripled.
    EXPECT_EQ(peek32(0x200), 1u);
    EXPECT_EQ(last_store_pc, 0x80020100u);
    EXPECT_EQ(ctx.pc, 0u);
    // A at its entry, B, C by fall-through with pc 0, A resumed at its label.
    EXPECT_EQ(g_resumes, (std::vector<uint32_t>{0, 0, 0, 0x80020010u}));
    // One check per block end: A's jal, C's jr ra and A's final jr s0 with s0 = 0. B runs on into
    // C and adds none.
    EXPECT_EQ(g_fakes.checks_at, (std::vector<uint32_t>{0x80020100u, 0x80020010u, 0u}));
    EXPECT_EQ(g_fakes.checks_deliver, 1);  // the outermost activation's final check
    EXPECT_EQ(g_dispatch.depth, 0);
}

TEST_F(DispatchTest, GameRowsMatchEveryAddressFormAndSetResume) {
    // The same physical address through the cached, uncached and unmapped low segments finds one
    // row.
    for (uint32_t form : {0x80020010u, 0xA0020010u, 0x00020010u}) {
        const GameDispatchEntry* row = dispatch_game_lookup(form);
        ASSERT_NE(row, nullptr) << std::hex << form;
        EXPECT_EQ(row->addr, 0x80020010u);
    }
    // An address inside game_a that is neither its entry nor its label has no row.
    EXPECT_EQ(dispatch_game_lookup(0x80020004u), nullptr);
    ctx.gpr[16] = 0;
    // The label part adds 10 to v0, so 5 becomes 15; starting at the entry would have set v0 to 1.
    ctx.gpr[2] = 5;
    ASSERT_EQ(dispatch_game_call(&ctx, 0x80020010u), 1);
    EXPECT_EQ(g_resumes.back(), 0x80020010u);
    EXPECT_EQ(ctx.gpr[2], 15u);
    ASSERT_EQ(dispatch_game_call(&ctx, 0x80020000u), 1);
    EXPECT_EQ(g_resumes.back(), 0u);
    // dispatch_game_call runs a single body and leaves the callee in pc, where dispatch_run would
    // have gone on to game_b.
    EXPECT_EQ(ctx.pc, 0x80020100u);
    EXPECT_EQ(g_fakes.checks_once, 2);
}

TEST_F(DispatchTest, BodyEnteredWithAnUnknownLabelStartsAtItsEntry) {
    ctx.pc = 0x80020004u;  // not a label of game_a
    // Called directly, since a lookup of 0x80020004 finds no row and would not get here.
    game_a(&ctx);
    EXPECT_EQ(ctx.gpr[2], 1u);
    EXPECT_EQ(ctx.pc, 0x80020100u);
}

TEST_F(DispatchTest, ChangedGameBytesRefuseTheCompiledCode) {
    EXPECT_EQ(dispatch_game_verify(0x80020100u), 1);
    // 0x20110 lies in the region of game_b (0x20100 up to 0x20120). After the flip RAM no longer
    // equals the image, and the call returns 0 instead of running the body.
    g_mem.ram[0x20110] ^= 1;
    EXPECT_EQ(dispatch_game_verify(0x80020100u), 0);
    EXPECT_EQ(dispatch_game_call(&ctx, 0x80020100u), 0);
    // A change before a label only refuses the rows that start before it.
    g_mem.ram[0x20008] ^= 1;
    EXPECT_EQ(dispatch_game_verify(0x80020000u), 0);
    // The label's row is compared from 0x20010 on, so the changed byte at 0x20008 does not count
    // against it. The region check below covers the whole range from 0x20000 and does fail.
    EXPECT_EQ(dispatch_game_verify(0x80020010u), 1);
    EXPECT_EQ(dispatch_game_verify_region(0x80020010u), 0);
    // The end of game text is exclusive: 0x15F is the last byte inside, 0x160 is outside.
    EXPECT_EQ(dispatch_in_game_text(0x8002015Fu), 1);
    EXPECT_EQ(dispatch_in_game_text(0x80020160u), 0);
}

TEST_F(DispatchTest, BiosLabelKeysRunTheirStubAndEntryKeysStartAtTheTop) {
    dispatch_run(&ctx, 0xBFC00010u, 0);
    EXPECT_EQ(ctx.gpr[3], 0x10u);
    dispatch_run(&ctx, 0xBFC00000u, 0);
    EXPECT_EQ(ctx.gpr[3], 0u);
    // The stub hands the body its label as pc; the entry row starts it with 0, although the
    // address dispatched was 0xBFC00000.
    EXPECT_EQ(g_resumes, (std::vector<uint32_t>{0xBFC00010u, 0}));
    EXPECT_EQ(g_dispatch.native_bios_calls, 2u);
    EXPECT_EQ(g_dispatch.last_bios_key, 0x1FC00000u);
}

// The shell window maps RAM from 0x30000 to ROM from 0x1FC0A500: 0x80043D43 is 0x13D43 in and
// gives 0x1FC1E243. One byte further is outside the window and stays the plain physical address
// 0x43D44.
TEST_F(DispatchTest, CanonicalKeys) {
    struct {
        uint32_t pc, key;
    } cases[] = {
        {0x80030000u, 0x1FC0A500u}, {0xBFC0A500u, 0x1FC0A500u}, {0x80043D43u, 0x1FC1E243u},
        {0x80043D44u, 0x43D44u},    {0xBFC1E4D4u, 0x500u},      {0xBFC22B73u, 0x4B9Fu},
        {0x80600540u, 0x540u},      {0xBFC00000u, 0x1FC00000u}, {0x1F800000u, 0x1F800000u},
    };
    // Kernel ROM maps the other way, to RAM: 0xBFC22B73 is offset 0x22B73, less 0x1E4D4 is 0x469F,
    // plus 0x500 is 0x4B9F, the kernel's last byte. RAM mirrors fold by 2 MB, so 0x80600540 gives
    // 0x540, and the scratchpad address stays as it is.
    for (auto& c : cases) EXPECT_EQ(dispatch_canonical_key(c.pc), c.key) << std::hex << c.pc;
}

TEST_F(DispatchTest, EmptyTablesFindNothing) {
    static const PsxGeneratedTables empty{};
    dispatch_install_tables(&empty);
    // The smallest and the largest key must both miss cleanly when there is no row to compare
    // with.
    EXPECT_EQ(dispatch_bios_lookup(0), nullptr);
    EXPECT_EQ(dispatch_bios_lookup(0xFFFFFFFFu), nullptr);
    EXPECT_EQ(dispatch_game_lookup(0x80020000u), nullptr);
    static const BiosDispatchEntry one[] = {{0x100u, 0, bios_return}};
    static const PsxGeneratedTables single = {nullptr, 0, nullptr, 0, one, 1, 0, 0, nullptr, 0, 0, 0, 0, 0, 0};
    dispatch_install_tables(&single);
    // Lookups return a pointer into the installed array itself, hence the comparison by address.
    // The two misses after it lie on either side of the single key.
    EXPECT_EQ(dispatch_bios_lookup(0x100u), &one[0]);
    EXPECT_EQ(dispatch_bios_lookup(0x0u), nullptr);
    EXPECT_EQ(dispatch_bios_lookup(0x200u), nullptr);
}

// Lookups remember their answers, found or not, only for the tables they
// were made in.
TEST_F(DispatchTest, LookupsAnswerFromTheTablesInstalledNow) {
    static const BiosDispatchEntry a[] = {{0x100u, 0, bios_return}};
    static const BiosDispatchEntry b[] = {{0x200u, 0, bios_return}};
    // Null bodies are fine here because these rows are looked up and never run.
    static const GameDispatchEntry ga[] = {{0x80020000u, 0, 0, 0, nullptr}};
    static const GameDispatchEntry gb[] = {{0x80030000u, 0, 0, 0, nullptr}};
    static const PsxGeneratedTables ta = {ga, 1, nullptr, 0, a, 1, 0, 0, nullptr, 0, 0, 0, 0, 0, 0};
    static const PsxGeneratedTables tb = {gb, 1, nullptr, 0, b, 1, 0, 0, nullptr, 0, 0, 0, 0, 0, 0};
    // The second round returns to the first tables, when answers from both have been seen. The
    // inner loop asks again at once, so the remembered answer is checked as well as the fresh one,
    // for hits and for misses.
    for (int round = 0; round < 2; ++round) {
        dispatch_install_tables(&ta);
        for (int again = 0; again < 2; ++again) {
            EXPECT_EQ(dispatch_bios_lookup(0x100u), &a[0]);
            EXPECT_EQ(dispatch_bios_lookup(0x200u), nullptr);
            EXPECT_EQ(dispatch_game_lookup(0xA0020000u), &ga[0]);
            EXPECT_EQ(dispatch_game_lookup(0x80030000u), nullptr);
        }
        dispatch_install_tables(&tb);
        for (int again = 0; again < 2; ++again) {
            EXPECT_EQ(dispatch_bios_lookup(0x100u), nullptr);
            EXPECT_EQ(dispatch_bios_lookup(0x200u), &b[0]);
            EXPECT_EQ(dispatch_game_lookup(0x80020000u), nullptr);
            EXPECT_EQ(dispatch_game_lookup(0x00030000u), &gb[0]);
        }
    }
}

TEST_F(DispatchTest, VectorStubIsTakenWithoutLookupUntilPatched) {
    poke32(0xA0, 0x3C08BFC0u);  // lui t0, 0xBFC0
    poke32(0xA4, 0x25080200u);  // addiu t0, t0, 0x200
    poke32(0xA8, 0x01000008u);  // jr t0
    poke32(0xAC, 0);
    // The stub leads to bios_return, which jumps to ra; 0 ends the dispatch there.
    ctx.gpr[31] = 0;
    // Two units of an earlier load outstanding, and t0 still waiting: the
    // first two ticks consume the units, the last two cost a cycle each, and
    // t0's wait ends.
    LoadScoreboard& sb = ctx.load_scoreboard;
    sb.count_index = 0;
    sb.latency[0] = 2;
    sb.latency[8] = 3;
    dispatch_run(&ctx, 0x800000A0u, 0);
    // Four instructions, four ticks: two are absorbed by the outstanding load units, leaving 4 - 2
    // = 2 cycles.
    EXPECT_EQ(g_fakes.batch_cycles, 2u);
    EXPECT_EQ(sb.latency[0], 0u);
    EXPECT_EQ(sb.latency[8], 0u);
    EXPECT_EQ(g_fakes.icache_pcs, (std::vector<uint32_t>{0x800000A0u}));
    EXPECT_EQ(ctx.gpr[8], 0xBFC00200u);
    EXPECT_EQ(g_dispatch.last_bios_key, 0x1FC00200u);  // continued at the target
    EXPECT_TRUE(g_fakes.fallback_pcs.empty());

    // The changed word is the delay slot, so the three instructions that form the jump are still
    // intact. One differing word out of four is enough to give up the shortcut.
    poke32(0xAC, 0x24020001u);  // patched: no longer the standard stub
    g_fakes.tick_masks.clear();
    g_fakes.fallback_result = 1;
    dispatch_run(&ctx, 0x800000A0u, 0);
    // No tick was recorded, so the shortcut charged nothing before it handed the address to the
    // fallback.
    EXPECT_TRUE(g_fakes.tick_masks.empty());
    EXPECT_EQ(g_fakes.fallback_pcs, (std::vector<uint32_t>{0x800000A0u}));
}

TEST_F(DispatchTest, KernelCodeRunsNativelyOnlyWhileItMatchesTheRom) {
    ctx.gpr[31] = 0;
    g_fakes.fallback_result = 1;
    dispatch_run(&ctx, 0x80000540u, 0);
    EXPECT_EQ(g_kernel_runs, 1);
    last_store_pc = 0x80020000u;
    // Written through mem_write32, so the store is noticed and the earlier verdict dropped; a
    // plain poke32 would leave the kernel body running.
    mem_write32(0x80000544u, 0xFFFFFFFFu);
    dispatch_run(&ctx, 0x80000540u, 0);
    EXPECT_EQ(g_kernel_runs, 1);
    EXPECT_EQ(g_fakes.fallback_pcs, (std::vector<uint32_t>{0x80000540u}));
}

TEST_F(DispatchTest, ShellRamCopyAndRomShareARowUntilTheGameStarts) {
    ctx.gpr[31] = 0;
    dispatch_run(&ctx, 0x80030000u, 0);
    dispatch_run(&ctx, 0xBFC0A500u, 0);
    EXPECT_EQ(g_shell_runs, 2);
    // Starting the game ends the sharing. The RAM address 0x80030000 then goes to the fallback,
    // although its key had a row a moment ago.
    dispatch_set_game_entry(0x80010000u);
    dispatch_check_game_entry(&ctx, 0x80010000u);
    g_fakes.fallback_result = 1;
    dispatch_run(&ctx, 0x80030000u, 0);
    EXPECT_EQ(g_shell_runs, 2);
    EXPECT_EQ(g_fakes.fallback_pcs, (std::vector<uint32_t>{0x80030000u}));
}

TEST_F(DispatchTest, GameTextOnDirtyPagesGoesToTheFallbackFirst) {
    // Marks four bytes at 0x20000, but dirt is kept per 4 KB page, so 0x20120 is affected too. The
    // bytes themselves still equal the image; the mark alone sends the address to the fallback.
    mem_mark_code_written(0x20000, 4);
    g_fakes.fallback_result = 1;
    dispatch_run(&ctx, 0x80020120u, 0);
    ASSERT_FALSE(g_fakes.fallback_pcs.empty());
    EXPECT_EQ(g_fakes.fallback_pcs[0], 0x80020120u);
}

// The dispatcher remembers what it decided per address; each change below
// must show in the very next dispatch of an address decided before it.
TEST_F(DispatchTest, KernelBlessChangesReachTheNextDispatch) {
    ctx.gpr[31] = 0;
    g_fakes.fallback_result = 1;
    // SetUp made RAM equal to ROM, so this word serves as the ROM value in the steps below.
    const uint32_t rom_word = peek32(0x548);
    struct Step {
        const char* what;
        bool ram_differs;  // the label's RAM set unlike the ROM before the change
        void (*change)();
        bool native;
    };
    // The steps build on each other, so their order matters. The second expects a native run
    // although RAM differs: poke32 is not noticed, and the remembered verdict stands until one of
    // the later changes drops it.
    const Step steps[] = {
        {"ROM-equal kernel code", false, [] {}, true},
        {"RAM changed behind the verdict's back", true, [] {}, true},
        {"DMA write into the label", true, [] { mem_mark_code_written(0x548, 4); }, false},
        {"RAM put back, state restored", false, [] { mem_after_ram_restore(); }, true},
        {"kernel store into the label", true,
         [] {
             // Reads the word already made different and stores the same value again. RAM does not
             // change, so it is the store itself that causes the new comparison.
             uint32_t w;
             std::memcpy(&w, g_mem.ram + 0x548, 4);
             last_store_pc = 0x80020000u;
             mem_write32(0x80000548u, w);
         },
         false},
        {"RAM put back, range invalidated", false, [] { mem_bless_invalidate_range(0x540, 0x20); }, true},
    };
    uint64_t stats[6];
    mem_bless_stats(stats);
    const uint64_t positive_before = stats[3];
    int native_runs = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // The complement differs from the ROM word in every bit, whatever that word is.
        poke32(0x548, step.ram_differs ? ~rom_word : rom_word);
        step.change();
        dispatch_twice(0x80000540u, &g_kernel_runs, step.native);
        native_runs += step.native ? 2 : 0;
    }
    // Remembered answers count as blessed calls like compared ones.
    mem_bless_stats(stats);
    // Four of the six steps run natively, twice each, so both counters rise by 8. Counting here as
    // well as in native_runs shows that a remembered verdict does not bypass the statistics.
    EXPECT_EQ(stats[3] - positive_before, uint64_t(native_runs));
    EXPECT_EQ(g_dispatch.native_bios_calls, uint64_t(native_runs));
    EXPECT_EQ(g_dispatch.last_bios_key, 0x540u);
}

TEST_F(DispatchTest, DirtyPageAndBoundChangesReachTheNextDispatch) {
    // Game text over the shell's RAM copy: clean, its BIOS row serves it;
    // dirty or outside the checked bounds, the interpreter goes first.
    PsxGeneratedTables tables = kTables;
    tables.game_text_start = 0x30000u;
    tables.game_text_end = 0x30100u;
    dispatch_install_tables(&tables);
    ctx.gpr[31] = 0;
    g_fakes.fallback_result = 1;
    struct Step {
        const char* what;
        void (*change)();
        bool native;
    };
    // The BIOS row serves the page while it is clean and lies at or above the image low bound and
    // below the overlay floor. With 0x10000 and 0x98000 page 0x30000 qualifies; a floor of 0x30000
    // or a low bound of 0x40000 excludes it. Each change is undone before the next kind.
    const Step steps[] = {
        {"clean page", [] {}, true},
        {"DMA write into the page", [] { mem_mark_code_written(0x30010, 4); }, false},
        {"state load of a clean bitmap",
         [] {
             const uint32_t words[kPageWords] = {};
             mem_dirty_bitmap_load(words, kPageWords);
         },
         true},
        {"state load with the page dirty",
         [] {
             uint32_t words[kPageWords] = {};
             // One bit per 4 KB page, 32 pages to a word: page 0x30 is 48, which is word 1, bit
             // 16.
             words[0x30 >> 5] = 1u << (0x30 & 31);
             mem_dirty_bitmap_load(words, kPageWords);
         },
         false},
        {"text dirt cleared", [] { mem_clear_text_dirty(); }, true},
        {"floor lowered below the page", [] { mem_set_overlay_floor(0x30000); }, false},
        {"floor put back", [] { mem_set_overlay_floor(0x98000); }, true},
        {"image low bound above the page", [] { mem_set_image_low_bound(0x40000); }, false},
        {"image low bound put back", [] { mem_set_image_low_bound(0x10000); }, true},
        {"tables without game text there", [] { dispatch_install_tables(&kTables); }, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        dispatch_twice(0x80030000u, &g_shell_runs, step.native);
    }
    // The last step shows once the page is dirty again: it is no game text
    // any more, so its row still serves it.
    const int before = g_shell_runs;
    mem_mark_code_written(0x30010, 4);
    dispatch_run(&ctx, 0x80030000u, 0);
    EXPECT_EQ(g_shell_runs - before, 1);
}

TEST_F(DispatchTest, OverrideHookServesAnAddressAndReturnsToRa) {
    // A result of 1 means the hook served the address, and the dispatch goes on at ra, here 0. The
    // hook is a plain function pointer, so the lambda cannot capture.
    g_dispatch.override_hook = [](CpuContext*, uint32_t phys) { return phys == 0x1FC00000u ? 1 : 0; };
    ctx.gpr[31] = 0;
    dispatch_run(&ctx, 0xBFC00000u, 0);
    EXPECT_EQ(g_bios_body_runs, 0);
}

TEST_F(DispatchTest, OverrideHookNarrowedToVectorsSeesNothingElse) {
    // Static because a captureless lambda can reach it only that way; cleared because it outlives
    // a single run of the test.
    static std::vector<uint32_t> seen;
    seen.clear();
    g_dispatch.override_hook = [](CpuContext*, uint32_t phys) {
        seen.push_back(phys);
        return phys == 0xB0u ? 1 : 0;
    };
    dispatch_set_override_vectors_only(1);
    ctx.gpr[31] = 0;
    dispatch_run(&ctx, 0xBFC00000u, 0);  // not a vector: the BIOS row runs
    dispatch_run(&ctx, 0x800000B0u, 0);  // a vector: the hook serves it
    EXPECT_EQ(seen, (std::vector<uint32_t>{0xB0u}));
    EXPECT_EQ(g_bios_body_runs, 1);
    dispatch_set_override_vectors_only(0);
    // This address was already dispatched without the hook. Lifting the restriction must bring the
    // hook back into play for it, whatever was remembered.
    dispatch_run(&ctx, 0xBFC00000u, 0);
    EXPECT_EQ(seen, (std::vector<uint32_t>{0xB0u, 0x1FC00000u}));
}

// ---- run_until ----

void returns_to_ra(CpuContext* c) { c->pc = c->gpr[31]; }
// Moves sp out of main RAM before returning, so comparing stack pointers alone would not recognise
// the return.
void moves_stack_to_scratchpad(CpuContext* c) {
    c->gpr[29] = 0x1F800200u;
    c->pc = c->gpr[31];
}
void returns_nowhere_on_other_stack(CpuContext* c) {
    c->gpr[29] -= 0x100;
    c->pc = 0;
}

TEST_F(DispatchTest, RunUntilEndsAtItsReturnAddress) {
    static const BiosDispatchEntry rows[] = {
        {0x1FC01000u, 0, returns_to_ra},
        {0x1FC02000u, 0, moves_stack_to_scratchpad},
        {0x1FC03000u, 0, returns_nowhere_on_other_stack},
    };
    static const PsxGeneratedTables t = {nullptr, 0, nullptr, 0, rows, 3, 0, 0, nullptr, 0, 0, 0, 0, 0, 0};
    dispatch_install_tables(&t);

    // Same sp, next pc == until.
    ctx.gpr[31] = 0x80050000u;
    dispatch_run(&ctx, 0xBFC01000u, 0x80050000u);
    EXPECT_EQ(ctx.pc, 0u);
    // returns_to_ra makes no interrupt check of its own, so this one comes from the dispatcher as
    // it ends at the return address.
    EXPECT_EQ(g_fakes.checks_at.back(), 0x80050000u);

    // Different sp, ra == until, stack moved into the scratchpad.
    ctx.gpr[29] = 0x801FFF00u;
    ctx.gpr[31] = 0x80050000u;
    dispatch_run(&ctx, 0xBFC02000u, 0x80050000u);
    EXPECT_EQ(ctx.pc, 0u);

    // Next pc 0 on another stack: a nested activation starts unwinding and
    // leaves with the flag set and pc = ra.
    ctx.gpr[29] = 0x801FFF00u;
    ctx.gpr[31] = 0x80050000u;
    // Set by hand to look like an activation inside another one. Afterwards it is 1 again: the
    // activation took back its own level and left the outer one.
    g_dispatch.depth = 1;  // nested
    // The end address is 0x80060000 while ra is 0x80050000, so neither return test applies and the
    // body's pc of 0 on a moved stack starts the unwinding.
    dispatch_run(&ctx, 0xBFC03000u, 0x80060000u);
    EXPECT_EQ(g_dispatch.unwinding, 1);
    EXPECT_EQ(g_dispatch.unwind_starts, 1u);
    EXPECT_EQ(ctx.pc, 0x80050000u);
    EXPECT_EQ(g_dispatch.depth, 1);
}

// ---- Unknown targets ----

struct TrampolineCase {
    const char* name;
    std::vector<uint32_t> words;
    uint32_t expected_pc;
};

TEST_F(DispatchTest, TrampolinesAreDecoded) {
    ctx.gpr[9] = 0x80012340u;  // t1
    ctx.gpr[10] = 2;          // t2, jump-table index
    poke32(0x6008, 0x80077770u);  // table word 2 at 0x80006000
    // Words are MIPS instructions. addiu extends its sign and ori does not: from 0x80010000,
    // 0x8000 gives 0x80008000 with the first and 0x80018000 with the second. The jump table scales
    // index 2 by 4 and reads the word at 0x80006000 + 8.
    const TrampolineCase cases[] = {
        {"j", {0x08004000u}, 0x80010000u},
        {"jr t1", {0x01200008u}, 0x80012340u},
        {"addiu+jr", {0x24080100u, 0x01000008u, 0x00000000u}, 0x00000100u},
        {"lui+addiu+jr", {0x3C088001u, 0x25088000u, 0x01000008u}, 0x80008000u},
        {"lui+ori+jr", {0x3C088001u, 0x35088000u, 0x01000008u}, 0x80018000u},
        {"jump table",
         {0x3C088000u, 0x25086000u, 0x000A5880u, 0x010B4021u, 0x8D080000u, 0x00000000u, 0x01000008u},
         0x80077770u},
    };
    for (const TrampolineCase& c : cases) {
        for (size_t i = 0; i < c.words.size(); ++i) poke32(0x25000 + 4 * uint32_t(i), c.words[i]);
        dispatch_unknown_target(&ctx, 0x80025000u, 0x25000u);
        EXPECT_EQ(ctx.pc, c.expected_pc) << c.name;
        // Clears eight words, one more than the longest case, so a shorter pattern is not followed
        // by leftovers of the one before.
        for (uint32_t i = 0; i < 8; ++i) poke32(0x25000 + 4 * i, 0);
    }
    // The delay-slot addiu of the short form sets its register first.
    poke32(0x25000, 0x24080100u);
    poke32(0x25004, 0x01000008u);
    poke32(0x25008, 0x2405FFFFu);  // addiu a1, zero, -1
    dispatch_unknown_target(&ctx, 0x80025000u, 0x25000u);
    EXPECT_EQ(ctx.gpr[5], 0xFFFFFFFFu);
}

TEST_F(DispatchTest, MissingTargetInGeneratedCodeContinuesAtTheDecodedJump) {
    // The field 0x8048 times 4 is 0x20120, and the top bits come from the current address, giving
    // 0x80020120.
    poke32(0x25000, 0x08008048u);  // j 0x80020120
    ctx.gpr[31] = 0;
    dispatch_run(&ctx, 0x80020140u, 0);
    // game_d does not record itself, so the single entry belongs to game_c.
    EXPECT_EQ(g_resumes.size(), 1u);  // game_c ran
    EXPECT_EQ(ctx.pc, 0u);
}

TEST_F(DispatchTest, QuietEndsForZeroKeyE10AndSentinel) {
    ctx.pc = 5;
    dispatch_unknown_target(&ctx, 0, 0);
    EXPECT_EQ(ctx.pc, 0u);
    dispatch_unknown_target(&ctx, 0x80000E10u, 0xE10u);
    EXPECT_EQ(ctx.pc, 0u);

    std::jmp_buf jb;
    g_fakes.in_exception = 1;
    g_fakes.leave_exception_target = &jb;
    volatile int left = 0;
    // setjmp returns 0 at first and non-zero when the fake jumps back through
    // leave_exception_target. If the sentinel call returned normally, left would stay 0 and the
    // test would fail.
    if (setjmp(jb) == 0) {
        dispatch_unknown_target(&ctx, kExceptionSentinel, 0x48u);
    } else {
        left = 1;
    }
    EXPECT_EQ(left, 1);
    EXPECT_EQ(ctx.pc, 0u);
}

TEST_F(DispatchTest, SurviveModeEndsTheDispatchQuietly) {
    // The switch is read once per process: the case runs in a child of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 0 when both calls came back with pc cleared and with 2 when one did
    // not. A fail-fast stop exits with 1, so the three outcomes stay apart.
    EXPECT_EXIT(
        {
            setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0", 1);
            ctx.pc = 1;
            dispatch_unknown_target(&ctx, 0x80025000u, 0x25000u);  // all-zero words: undecodable
            const bool survived = ctx.pc == 0;
            // Read once: a later change of the environment changes nothing.
            unsetenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH");
            ctx.pc = 1;
            dispatch_unknown_target(&ctx, 0x80025000u, 0x25000u);
            std::exit(survived && ctx.pc == 0 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(DispatchTest, UndecodableTargetFailsFast) {
    ctx.gpr[31] = 0x80012345u;
    ctx.gpr[4] = 7;
    // The words at 0x25000 are zero and match no trampoline. The message takes a0 from register 4,
    // set to 7 above.
    EXPECT_EXIT(dispatch_unknown_target(&ctx, 0x80025000u, 0x25000u), ::testing::ExitedWithCode(1),
                "FATAL: FAIL-FAST unknown dispatch: addr=0x80025000 phys=0x00025000 ra=0x80012345 "
                "a0=0x00000007 a1=0x00000000");
}

TEST_F(DispatchTest, MisalignedTargetReportsAndHalts) {
    // Plants the bad target in RAM so that the report has a place to name; it prints the physical
    // 0x1230 as 0x80001230. The pattern in between skips the lines of the report that are not
    // checked.
    poke32(0x1230, 0x80020002u);
    EXPECT_EXIT(dispatch_unknown_target(&ctx, 0x80020002u, 0x20002u), ::testing::ExitedWithCode(1),
                "DISPATCH FATAL: misaligned target 0x80020002\n  aligned form: 0x80020000(.|\n)*"
                "RAM\\[0x80001230\\] = 0x80020002");
}

TEST_F(DispatchTest, RestartAtNonResumablePcsHalts) {
    // Neither 0 nor the exception sentinel is an address code can resume at, so a restart there
    // stops with a message instead of entering the run loop.
    EXPECT_EXIT(cpu_restart_at(0), ::testing::ExitedWithCode(1),
                "savestate restore: non-dispatchable resume PC 0x00000000");
    EXPECT_EXIT(cpu_restart_at(kExceptionSentinel), ::testing::ExitedWithCode(1),
                "savestate restore: non-dispatchable resume PC 0x80000048");
}

// ---- Run loop ----

int g_restart_calls = 0;
// The counter limits the restart to the first call; a loop that wrongly began again at the reset
// entry would end and not restart for ever.
void restarts_once(CpuContext* c) {
    if (g_restart_calls++ == 0) cpu_restart_at(0xBFC00200u);
    c->pc = 0;
}
void requests_quit(CpuContext* c) {
    c->pc = 0xBFC00300u;  // would continue, but the quit wins
    cpu_request_quit();
}

TEST_F(DispatchTest, RunLoopReturnsRestartsAndQuits) {
    static const BiosDispatchEntry rows[] = {
        {0x1FC00000u, 0, restarts_once},
        {0x1FC00200u, 0, returns_to_ra},
        {0x1FC00400u, 0, requests_quit},
    };
    static const PsxGeneratedTables t = {nullptr, 0, nullptr, 0, rows, 3, 0, 0, kModules, 1, 0, 0, 0, 0, 0};
    dispatch_install_tables(&t);
    g_restart_calls = 0;
    ctx.pc = 0xBFC00000u;
    ctx.gpr[31] = 0;
    cpu_run(&ctx);
    EXPECT_EQ(g_restart_calls, 1);
    EXPECT_EQ(g_run_loop.state, kRunStateReturned);
    EXPECT_EQ(g_run_loop.running, 0);
    EXPECT_EQ(cpu_restart_pending(), 1);
    // The last key is the restart target, not the reset entry, so the loop did go on at
    // 0xBFC00200. The depth of 0 below shows that the abandoned dispatch left no level behind.
    EXPECT_EQ(g_dispatch.last_bios_key, 0x1FC00200u);
    EXPECT_EQ(g_dispatch.depth, 0);

    ctx.pc = 0xBFC00400u;
    cpu_run(&ctx);
    EXPECT_EQ(g_run_loop.state, kRunStateQuit);
    EXPECT_EQ(cpu_quit_requested(), 1);
    EXPECT_EQ(g_dispatch.depth, 0);
}

// The new thread is made current before the switch is requested, in the order the kernel would do
// it.
void switches_thread(CpuContext*) {
    g_fakes.current_tcb = 0x200;  // the kernel made the new thread current
    cpu_run_thread_switch(0x100, 0x200);
}

TEST_F(DispatchTest, ThreadSwitchRestoresTheNewThreadThenSwitchesBack) {
    static const BiosDispatchEntry rows[] = {
        {0x1FC00000u, 0, switches_thread},
        {0x1FC00200u, 0, returns_to_ra},
    };
    static const PsxGeneratedTables t = {nullptr, 0, nullptr, 0, rows, 2, 0, 0, kModules, 1, 0, 0, 0, 0, 0};
    dispatch_install_tables(&t);
    g_fakes.tcb_resume_pc = 0xBFC00200u;
    ctx.pc = 0xBFC00000u;
    ctx.gpr[31] = 0;
    cpu_run(&ctx);
    // The order is the point: the new thread 0x200 is restored first, and when its code ends the
    // loop goes back to 0x100 and clears switch_from_tcb.
    EXPECT_EQ(g_fakes.restored_tcbs, (std::vector<uint32_t>{0x200, 0x100}));
    EXPECT_EQ(g_fakes.current_tcb, 0x100u);
    EXPECT_EQ(g_run_loop.switch_from_tcb, 0u);
    EXPECT_EQ(g_run_loop.state, kRunStateReturned);
}

TEST_F(DispatchTest, TcbWithSentinelResumeIsFatal) {
    g_fakes.current_tcb = 0x300;
    // The sentinel marks a return from an exception and is no code address, so the loop refuses a
    // thread that would resume there and names its TCB.
    g_fakes.tcb_resume_pc = kExceptionSentinel;
    EXPECT_EXIT(cpu_run(&ctx), ::testing::ExitedWithCode(1),
                "scheduler: TCB 0x00000300 has non-dispatchable resume PC 0x80000048");
}

TEST_F(DispatchTest, ModuleRegistry) {
    // A null module and one without info are both turned away with 0, and the module registered in
    // SetUp stays the active one.
    EXPECT_EQ(dispatch_register_module(nullptr), 0);
    CompiledModule no_info{};
    EXPECT_EQ(dispatch_register_module(&no_info), 0);
    EXPECT_EQ(dispatch_active_module(), &kModule);
    EXPECT_EQ(dispatch_find_open_module(), &kModule);
    EXPECT_EQ(dispatch_has_retail_module(), 0);
    EXPECT_EQ(dispatch_module_info()->kernel_rom_offset, 0x1E4D4u);
    EXPECT_EQ(dispatch_shell_anchor(), 0x30000u);
    EXPECT_EQ(dispatch_deliver_event_anchor(), 0u);
}

TEST_F(DispatchTest, BailTableCountsByKeyAndReportsTheTop) {
    // Preset to non-zero values, so the zeros below show that an empty table still writes its
    // outputs.
    uint32_t w1 = 1, w3 = 1, w2 = 1, w4 = 1, distinct = 9;
    uint64_t count = 9;
    dispatch_bail_top(&w1, &w3, &w2, &w4, &count, &distinct);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(distinct, 0u);
    EXPECT_EQ(w1, 0u);
    dispatch_bail_record(0x10, 0x20, 0x30, 0x40);
    dispatch_bail_record(0x11, 0x21, 0x31, 0x41);
    // Only the first and third numbers form the key, so this raises the count of the entry above
    // to 2 and adds no new one. The other two keep the values first recorded: w2 is 0x21, not
    // 0x99.
    dispatch_bail_record(0x11, 0x99, 0x31, 0x99);  // same key (w1, w3)
    dispatch_bail_top(&w1, &w3, &w2, &w4, &count, &distinct);
    EXPECT_EQ(w1, 0x11u);
    EXPECT_EQ(w3, 0x31u);
    EXPECT_EQ(w2, 0x21u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(distinct, 2u);
    // Outputs are optional: null pointers are skipped.
    dispatch_bail_top(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace
