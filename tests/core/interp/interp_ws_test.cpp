// The interpreter's widescreen steps: which hook decides at which kind of
// site (first matching row wins), the recognisers' windows and caches, and
// the backdrop idiom found in code loaded at run time.
#include <gtest/gtest.h>

#include "core/interp.h"
#include "core/interp_ws.h"
#include "fake_machine.h"
#include "gpu/services/ws_hooks.h"
#include "mips_asm.h"

#include <map>
#include <string>
#include <vector>

using namespace mips;

// A counter kept by the fake machine. A recogniser's cached answer holds only while it stays the
// same, so a test raises it to say that code was rewritten.
extern uint32_t g_fake_code_generation;

namespace {

// Distinct answers per hook, so a test can tell which one decided.
struct FakeWs {
    std::map<uint32_t, uint32_t> kinds;  // physical pc -> WsSiteKind bits
    int margin = 53;
    bool keep_site = false;
    bool auto_screen_x = false;
    bool auto_backdrop = false;
    // Shared by both scan hooks below, the BLTZ one and the width-and-height one, so tests compare
    // totals and not one recogniser's share.
    int pattern_scans = 0;
    std::vector<std::string> log;
    std::vector<int> adjust_args;
};
// Global because the hooks are lambdas without captures, which can hold no state of their own; the
// fixture replaces it whole before each test.
FakeWs g_ws_fake;

// The table is filled by position, so the lambdas must stay in the order of the WsInterpHooks
// fields. Several share a signature, and swapping two of those would still compile and only change
// the answers.
const WsInterpHooks kHooks = {
    [] { return g_ws_fake.margin; },
    [] { return g_ws_fake.margin + 7; },
    [] { return int(g_ws_fake.auto_screen_x); },
    [] { return int(g_ws_fake.auto_backdrop); },
    [](uint32_t pc) {
        // Drops the segment bits, so a site set at 0x00020000 is found when the code runs at
        // 0x80020000.
        auto it = g_ws_fake.kinds.find(pc & 0x1FFFFFFFu);
        return it == g_ws_fake.kinds.end() ? 0u : it->second;
    },
    [](uint32_t, uint32_t insn, int32_t* out) {
        // Answers just for an immediate of 512, which lets a BIAS site show either path: addiu 512
        // becomes 604, while addiu 10 goes on to the bias margin.
        if ((insn & 0xFFFF) != 512) return 0;
        *out = 604;
        return 1;
    },
    [](uint32_t, uint32_t, int, int32_t* out) {
        if (!g_ws_fake.keep_site) return 0;
        g_ws_fake.log.push_back("keep");
        *out = 1;
        return 1;
    },
    [](const uint32_t*, uint32_t, uint32_t, int, int32_t*) { return 0; },
    [](uint32_t pc, uint32_t) { return int(pc == 0x80010000u); },
    [](uint32_t v) { return int(v == 320); },
    [](int v) { return v * 2; },
    [](int v) { return v / 2; },
    [](int v) { return v + 1; },
    [](int) { return 0x7FFFFFFF; },
    [](int x) { return x + 100; },
    [](int32_t, int32_t) { g_ws_fake.log.push_back("lt_widened"); return 1; },
    [](int32_t, int32_t) { g_ws_fake.log.push_back("lt_narrowed"); return 1; },
    [](int32_t, int32_t) { g_ws_fake.log.push_back("range_signed"); return 1; },
    [](int32_t, int32_t) { g_ws_fake.log.push_back("range_unsigned"); return 1; },
    [](int32_t) { g_ws_fake.log.push_back("negative"); return 0; },
    // The BLTZ must sit at `index` with its screen-width compare right after.
    [](const uint32_t* w, int n, int index) {
        ++g_ws_fake.pattern_scans;
        return int(index + 1 < n && w[index] == bltz(4, 3) && (w[index + 1] & 0xFFFF) == 320);
    },
    [](const uint32_t* w, int n) {
        ++g_ws_fake.pattern_scans;
        bool width = false, height = false;
        for (int i = 0; i < n; ++i) {
            if ((w[i] >> 26) != 10 && (w[i] >> 26) != 11) continue;
            width |= (w[i] & 0xFFFF) == 320;
            height |= (w[i] & 0xFFFF) == 240;
        }
        return int(width && height);
    },
    [] { g_ws_fake.log.push_back("seen"); },
    [](int x, int right, int wc) {
        g_ws_fake.adjust_args = {x, right, wc};
        return right ? x + wc : x - wc;
    },
    [](uint32_t, int, int, int, int, int, int, int, uint32_t, uint32_t) { g_ws_fake.log.push_back("ring"); },
    [](uint32_t, uint32_t) {},
};

// Runs single instructions through interp_step against the fake hooks. The caches, site filter and
// hook table outlive a test, so SetUp and TearDown reset them.
class InterpWidescreen : public ::testing::Test {
protected:
    CpuContext ctx;
    void SetUp() override {
        fake_reset();
        fake_context(&ctx);
        g_ws_fake = FakeWs{};
        interp_ws_clear_caches();
        ws_site_filter_clear();
        ws_set_interp_hooks(&kHooks);
        ws_interp_set_active(1);
    }
    // A configured site of the given kinds (0: one the table names by word).
    static void site(uint32_t pc, uint32_t kinds) {
        g_ws_fake.kinds[pc & 0x1FFFFFFFu] = kinds;
        ws_site_filter_add(pc);
    }
    void TearDown() override {
        ws_site_filter_clear();
        ws_interp_set_patterns(0);
        ws_interp_set_active(0);
        ws_set_interp_hooks(nullptr);
    }
    void exec(uint32_t pc, uint32_t word) {
        // The word goes to memory as well as to the step, because the recognisers read the code
        // around pc from there.
        put32(pc, word);
        uint32_t next = 0;
        g_interp.abort_flag = 0;
        interp_step(&ctx, pc, word, &next);
    }
};

TEST_F(InterpWidescreen, SiteKindsChooseTheHookInTableOrder) {
    constexpr uint32_t pc = 0x80020000u;
    struct Case {
        const char* name;
        uint32_t word;
        uint32_t kinds;
        bool keep;
        uint32_t rs_value;
        uint32_t expected;
        const char* hook;
    };
    // In the slti rows with 500, the plain 500 < 300 gives 0, so a 1 comes from a hook, and the
    // log tells which. The range rows use the bias margin 53 + 7 = 60: the bound becomes 300 + 2 *
    // 60 = 420, which 419 is below and 420 is not. Bias gives 100 + 10 + 60 = 170, and negsub
    // takes the plain margin, 0 - 5 - 53.
    const Case cases[] = {
        {"depth before slti", slti(2, 4, 300), WS_SITE_DEPTH | WS_SITE_SLTI, false, 500, 1, ""},
        {"keep before depth", slti(2, 4, 300), WS_SITE_DEPTH, true, 100, 1, "keep"},
        {"slti-lower before slti", slti(2, 4, 300), WS_SITE_SLTI_LOWER | WS_SITE_SLTI, false, 500, 1, "lt_narrowed"},
        {"slti", slti(2, 4, 300), WS_SITE_SLTI, false, 500, 1, "lt_widened"},
        {"plain slti", slti(2, 4, 300), 0, false, 500, 0, ""},
        {"vxrange before range", sltiu(2, 4, 300), WS_SITE_VXRANGE | WS_SITE_RANGE, false, 500, 1, "range_unsigned"},
        {"range adds twice the bias margin", sltiu(2, 4, 300), WS_SITE_RANGE, false, 419, 1, ""},
        {"range edge", sltiu(2, 4, 300), WS_SITE_RANGE, false, 420, 0, ""},
        {"bias", addiu(2, 4, 10), WS_SITE_BIAS, false, 100, 170, ""},
        {"angle before bias", addiu(2, 0, 512), WS_SITE_BIAS, false, 0, 604, ""},
        {"negsub", subu(2, 0, 4), WS_SITE_NEGSUB, false, 5, uint32_t(-5 - 53), ""},
        {"keep on slt", slt(2, 4, 5), 0, true, 9, 1, "keep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp is called again for each row so that a site kind, log entry or cached answer of
        // the row before cannot decide this one.
        SetUp();
        site(pc, c.kinds);
        g_ws_fake.keep_site = c.keep;
        ctx.gpr[4] = c.rs_value;
        ctx.gpr[5] = 0;
        exec(pc, c.word);
        EXPECT_EQ(ctx.gpr[2], c.expected);
        if (*c.hook) {
            ASSERT_EQ(g_ws_fake.log.size(), 1u);
            EXPECT_EQ(g_ws_fake.log[0], c.hook);
        } else {
            EXPECT_TRUE(g_ws_fake.log.empty());
        }
    }
}

TEST_F(InterpWidescreen, LoadsStoresAndBoundsPassThroughTheirHooks) {
    put32(0x5000, 400);
    site(0x00020000u, WS_SITE_PLANE_NX);
    site(0x00020004u, WS_SITE_XCLIP_LOAD);
    site(0x00020008u, WS_SITE_BACKDROP_X);
    site(0x80010000u, 0);
    ctx.gpr[8] = 0x80005000u;
    exec(0x80020000u, lw(2, 0, 8));
    // The plane site halves the loaded 400; the clip site below replaces the same 400 with
    // 0x7FFFFFFF whatever was loaded.
    EXPECT_EQ(ctx.gpr[2], 200u);
    exec(0x80020004u, lw(3, 0, 8));
    EXPECT_EQ(ctx.gpr[3], 0x7FFFFFFFu);
    ctx.gpr[9] = 20;
    exec(0x80020008u, sh(9, 4, 8));
    EXPECT_EQ(get32(0x5004) & 0xFFFF, 120u);
    exec(0x80010000u, lui(4, 0x0140));  // the configured signed x bound
    EXPECT_EQ(ctx.gpr[4], (0x140u << 16) + 1);

    // Switched off, every instruction is plain again.
    ws_interp_set_active(0);
    exec(0x80020000u, lw(2, 0, 8));
    EXPECT_EQ(ctx.gpr[2], 400u);
    exec(0x80010000u, lui(4, 0x0140));
    EXPECT_EQ(ctx.gpr[4], 0x140u << 16);
}

TEST_F(InterpWidescreen, ScreenWidthRecognisersScanOncePerCodeGeneration) {
    g_ws_fake.auto_screen_x = true;
    ws_interp_set_patterns(1);
    const uint32_t base = 0x80030000u;
    load_words(base, {slti(2, 5, 240), nop(), bltz(4, 3), slti(2, 4, 320), nop()});
    // With -10 in r4 a plain BLTZ would branch; the fake's negative hook answers 0, so control
    // falls through past the delay slot to base + 16.
    ctx.gpr[4] = uint32_t(-10);
    ctx.gpr[31] = 0;
    uint32_t next = 0;
    // BLTZ: the widened negative test says "not left of the picture".
    ASSERT_EQ(interp_step(&ctx, base + 8, get32(base + 8), &next), 1);
    EXPECT_EQ(ctx.pc, base + 16);
    // Its delay slot, an SLTI with the screen width and a height compare
    // nearby, is widened too.
    EXPECT_EQ(g_ws_fake.log, (std::vector<std::string>{"negative", "lt_widened"}));
    EXPECT_EQ(g_ws_fake.pattern_scans, 3);
    const int scans = g_ws_fake.pattern_scans;
    // exec writes the word to memory again, yet no scan follows: the cache depends on the
    // generation counter, not on the write.
    exec(base + 12, slti(2, 4, 320));
    EXPECT_EQ(g_ws_fake.pattern_scans, scans) << "a cached answer";
    ++g_fake_code_generation;
    exec(base + 12, slti(2, 4, 320));
    EXPECT_EQ(g_ws_fake.pattern_scans, scans + 1) << "rewritten code is scanned again";

    // Without the height compare in the window the pair test fails.
    interp_ws_clear_caches();
    // With the 240 compare gone the window holds the 320 alone. The caches were cleared by hand
    // because put32 leaves the generation as it was.
    put32(base, nop());
    EXPECT_EQ(interp_ws_screen_pair_site(base + 12, slti(2, 4, 320)), 0);
}

TEST_F(InterpWidescreen, BackdropIdiomGivesItsMoveAndAddSites) {
    const uint32_t base = 0x80040000u;
    // Multiplying by 0x66666667 and keeping the high word gives 0.4 of the value, and the shift by
    // 5 makes that a division by 80: 800 gives 320 in hi and 10 in r11.
    load_words(base, {
                         lui(8, 0x6666),
                         ori(8, 8, 0x6667),
                         lh(9, 374, 16),
                         mult(8, 9),
                         mfhi(10),
                         sra(11, 10, 5),
                         addu(12, 11, 0),    // move: the right edge for a negative width
                         addiu(13, 12, -24), // add: the left edge
                         nop(),
                     });
    // Kind 2 is the move, 1 the add and 0 no site. The move has no immediate, so its magnitude 24
    // comes from the -24 of the add after it.
    const struct {
        uint32_t pc;
        int kind, magnitude;
    } cases[] = {{base + 24, 2, 24}, {base + 28, 1, 24}, {base + 12, 0, 0}};
    for (const auto& c : cases) {
        // Starts at -1 so that the 0 expected for the multiply shows that the call writes the
        // magnitude even when it finds no site.
        int mag = -1;
        EXPECT_EQ(interp_ws_backdrop_site(c.pc, get32(c.pc), &mag), c.kind) << std::hex << c.pc;
        EXPECT_EQ(mag, c.magnitude);
    }
    // Without the 0x66666667 constant nothing is recognised.
    interp_ws_clear_caches();
    put32(base + 4, ori(8, 8, 0x6668));
    int mag = 0;
    EXPECT_EQ(interp_ws_backdrop_site(base + 24, get32(base + 24), &mag), 0);
    put32(base + 4, ori(8, 8, 0x6667));
    interp_ws_clear_caches();

    // Executed while the backdrop adjustment is active, the move is replaced.
    g_ws_fake.auto_backdrop = true;
    ws_interp_set_patterns(1);
    ctx.gpr[11] = 150;
    exec(base + 24, addu(12, 11, 0));
    EXPECT_EQ(ctx.gpr[12], 174u);
    EXPECT_EQ(g_ws_fake.adjust_args, (std::vector<int>{150, 1, 24}));
    EXPECT_EQ(g_ws_fake.log, (std::vector<std::string>{"seen", "ring"}));
}

}  // namespace
