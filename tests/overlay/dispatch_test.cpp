// Native overlay dispatch with libraries built by the test: the CRC check of
// the code ranges, exact and interior entries, the decline to the
// interpreter, re-checks after stores and restores, the negative-verdict
// cache, escapes, the flush protocol, the interrupt gates in their order,
// the shadow comparison catching a wrong library, the fingerprint log, the
// data-shard recorder and the JSON views.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "core/clock.h"
#include "core/codepage.h"
#include "core/fallback.h"
#include "core/irq.h"
#include "core/memory.h"
#include "host/services/hash.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_message.h"
#include "overlay/services/overlay_hooks.h"
#include "overlay_fixture.h"

using namespace overlay_test;

namespace {

constexpr uint32_t kFunc = 0x80100000u;   // addiu v0,zero,0x77; jr ra; nop; nop
constexpr uint32_t kWide = 0x80101000u;   // eight instructions, entered inside too
constexpr uint32_t kEscape = 0x80102000u;
constexpr uint32_t kIrq = 0x80103000u;
constexpr uint32_t kRa = 0x80104000u;
constexpr uint32_t kOdd = 0x80106000u;  // a function entered at kOdd + 4, its range from kOdd

void put_words(uint32_t address, std::initializer_list<uint32_t> words) {
    uint8_t* ram = mem_ram();
    uint32_t a = address & 0x1FFFFF;
    for (uint32_t w : words) {
        std::memcpy(ram + a, &w, 4);
        a += 4;
    }
}

uint32_t ram_crc(uint32_t address, uint32_t length) { return hash_crc32(mem_ram() + (address & 0x1FFFFF), length); }

void guest_code() {
    put_words(kFunc, {0x24020077u, 0x03E00008u, 0, 0});
    put_words(kWide, {0x24020001u, 0x24020002u, 0x24020003u, 0x24020004u, 0x03E00008u, 0, 0, 0});
    put_words(kEscape, {0x24020055u, 0x03E00008u, 0, 0});
    put_words(kIrq, {0x24020066u, 0x03E00008u, 0, 0});
    put_words(kRa, {0x03E00008u, 0, 0, 0});
    put_words(kOdd, {0x24020011u, 0x24020022u, 0x03E00008u, 0});
}

// The library: each function leaves a value the interpreter would not, so a
// test sees which one ran. `wrong` plants a function whose result differs
// from its guest code in a way only the shadow comparison notices.
std::string source() {
    return R"(#include "psx_overlay_abi.h"
static const OverlayHostApi* api;
static unsigned flushes;
extern "C" {
uint32_t overlay_abi(void) { return 21u; }
void overlay_init(const OverlayHostApi* a) { api = a; }
void overlay_flush_cycles(void) { ++flushes; }
void func_80100000(CpuContext* c) { c->gpr[2] = 0x1234; c->gpr[3] = flushes; c->pc = c->gpr[31]; }
void func_80101000(CpuContext* c) {
    c->gpr[2] = c->pc == 0x80101004u ? 0x5678u : 0x4321u; c->pc = c->gpr[31]; }
void func_80101008(CpuContext* c) { c->gpr[2] = 0xB0B0; c->pc = c->gpr[31]; }
void func_80102000(CpuContext* c) { c->gpr[2] = 0x99; api->escape(c, 0, 0); c->pc = c->gpr[31]; }
void func_80103000(CpuContext* c) { api->irq_check(c); c->gpr[2] = 0x66; c->pc = c->gpr[31]; }
void func_80106004(CpuContext* c) { c->gpr[2] = 0xD0D0; c->pc = c->gpr[31]; }
}
)";
}

std::string manifest() {
    char b[640];
    std::snprintf(b, sizeof b,
                  "F %08X %08X\nR %08X 10\nF %08X %08X\nR %08X 20\nF %08X %08X\nR %08X 10\nF %08X %08X\nR %08X 10\n"
                  "F %08X %08X\nR %08X 10\nF %08X %08X\nR %08X 10\n",
                  kFunc, ram_crc(kFunc, 16), kFunc, kWide, ram_crc(kWide, 32), kWide, kEscape,
                  ram_crc(kEscape, 16), kEscape, kIrq, ram_crc(kIrq, 16), kIrq, kWide + 8, ram_crc(kWide + 8, 16),
                  kWide + 8, kOdd + 4, ram_crc(kOdd, 16), kOdd);
    return b;
}

struct Fixture {
    CacheDir cache;
    fs::path lib;
    CpuContext ctx{};
    explicit Fixture(const char* name) : cache(name) {
        mem_codepage_reset();
        guest_code();
        lib = cache.flavour("gcc") / "00100000_00000004.so";
        fs::create_directories(lib.parent_path());
        compile_library(source(), lib);
        write_text(lib.string().substr(0, lib.string().size() - 3) + ".ranges", manifest());
        cache.init();
        ctx.gpr[31] = kRa;
        ctx.cop0[12] = 0;
    }
    int dispatch(uint32_t pc) {
        ctx.pc = 0;
        ctx.gpr[2] = 0;
        return overlay_dispatch(&ctx, pc);
    }
};

OverlayDispatchCounts counts() {
    OverlayDispatchCounts n{};
    overlay_dispatch_counts(&n);
    return n;
}

}  // namespace

TEST(OverlayDispatch, MatchingCodeRunsNativelyAfterALazyLoadAndChangedCodeIsInterpreted) {
    Fixture f("native");
    // Not loaded yet: the first dispatch loads the covering library lazily.
    EXPECT_EQ(overlay_candidate_count(), 0);
    ASSERT_EQ(f.dispatch(kFunc), 1) << overlay_last_message();
    EXPECT_EQ(f.ctx.gpr[2], 0x1234u);
    EXPECT_EQ(f.ctx.pc, kRa);
    EXPECT_EQ(counts().native_runs, 1u);
    EXPECT_EQ(overlay_native_in_progress(), 0u);

    // The guest replaces the function through the bus: the watched page's
    // write count moves, the CRC no longer matches and the interpreter runs
    // the new bytes.
    mem_write32(kFunc, 0x24020088u);
    EXPECT_EQ(f.dispatch(kFunc), 0);
    EXPECT_GE(counts().crc_misses, 1u);
    EXPECT_EQ(counts().invalidations, 1u);
    f.ctx.pc = 0;
    ASSERT_EQ(dispatch_fallback(&f.ctx, kFunc, kRa), 1);
    EXPECT_EQ(f.ctx.gpr[2], 0x88u);  // interpreted
    EXPECT_EQ(f.ctx.pc, kRa);

    // Put back: valid again, counted as a revalidation.
    mem_write32(kFunc, 0x24020077u);
    EXPECT_EQ(f.dispatch(kFunc), 1);
    EXPECT_EQ(f.ctx.gpr[2], 0x1234u);
    EXPECT_EQ(counts().revalidations, 1u);
}

TEST(OverlayDispatch, ARamRestoreForcesACrcCheckEvenWithoutAWatchedWrite) {
    Fixture f("restore");
    ASSERT_EQ(f.dispatch(kFunc), 1);
    // A restore writes RAM behind the bus: without the restore hook the write
    // sums say nothing changed and the stale library would run.
    put_words(kFunc, {0x240200AAu});
    const uint64_t checks = counts().crc_checks;
    mem_after_ram_restore();
    EXPECT_EQ(f.dispatch(kFunc), 0);
    EXPECT_EQ(counts().crc_checks, checks + 1);
    // And a restore of the original bytes brings the native run back.
    put_words(kFunc, {0x24020077u});
    mem_after_ram_restore();
    EXPECT_EQ(f.dispatch(kFunc), 1);
}

// The question a loaded state's check asks, "would the dispatch run this?",
// is answered from RAM as it stands, the way the dispatch answers after a
// RAM restore, and asking changes nothing: no count, verdict or load.
TEST(OverlayDispatch, WouldDispatchAnswersAsTheDispatchAfterARestoreAndChangesNothing) {
    Fixture f("would");
    EXPECT_EQ(overlay_would_dispatch(kFunc), 0);  // not loaded: a lazy load may fail
    ASSERT_EQ(f.dispatch(kWide), 1);              // loads the library
    const struct {
        const char* name;
        uint32_t pc;
        std::function<void()> change;
        int runs;
    } cases[] = {
        {"exact entry, RAM as compiled", kFunc, [] {}, 1},
        {"exact entry, RAM changed behind the bus", kFunc, [] { put_words(kFunc, {0x240200AAu}); }, 0},
        {"interior entry, RAM as compiled", kWide + 4, [] {}, 1},
        {"interior entry, RAM changed", kWide + 4, [] { put_words(kWide + 12, {0x240200AAu}); }, 0},
        {"native execution off", kFunc, [] { overlay_set_native_exec(0); }, 0},
        {"the entry on the block list", kFunc, [] { overlay_native_block_add(kFunc & 0x1FFFFFFFu); }, 0},
        {"interior entry on the block list", kWide + 4,
         [] { overlay_native_block_add((kWide + 4) & 0x1FFFFFFFu); }, 0},
        {"inside a function whose ranges start below its entry", kOdd + 8, [] {}, 0},
        {"no overlay code there", 0x80105000u, [] {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        guest_code();
        overlay_set_native_exec(1);
        overlay_native_block_clear();
        c.change();
        const OverlayDispatchCounts before = counts();
        const int would = overlay_would_dispatch(c.pc);
        const OverlayDispatchCounts after = counts();
        EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "asking changed the counts";
        EXPECT_EQ(would, c.runs);
        mem_after_ram_restore();
        EXPECT_EQ(f.dispatch(c.pc), c.runs);
    }
}

TEST(OverlayDispatch, InteriorEntryResumesInsideTheFunction) {
    Fixture f("interior");
    ASSERT_EQ(f.dispatch(kWide), 1);
    EXPECT_EQ(f.ctx.gpr[2], 0x4321u);
    ASSERT_EQ(f.dispatch(kWide + 4), 1);
    EXPECT_EQ(f.ctx.gpr[2], 0x5678u);  // entered through the resume label
    overlay_set_interior_entry(0);
    EXPECT_EQ(f.dispatch(kWide + 4), 0);
}

// An address with a function of its own runs that function even where it
// lies inside another one: the exact chain is asked before any interior
// entry.
TEST(OverlayDispatch, ExactCandidateWinsOverAnInteriorEntry) {
    Fixture f("exact_first");
    ASSERT_EQ(f.dispatch(kWide), 1);  // loads the library
    ASSERT_EQ(f.dispatch(kWide + 8), 1);
    EXPECT_EQ(f.ctx.gpr[2], 0xB0B0u);
    // Once its own bytes change, the covering function takes the address.
    mem_write32(kWide + 8, 0x24020033u);
    ASSERT_EQ(f.dispatch(kWide + 8), 0);  // kWide's CRC covers the word too
}

TEST(OverlayDispatch, NegativeVerdictsLastUntilAStoreOrALibraryLoad) {
    Fixture f("verdict");
    const uint32_t nothing = 0x80105000u;
    put_words(nothing, {0x03E00008u, 0});
    EXPECT_EQ(f.dispatch(nothing), 0);  // lazy load found nothing: remembered
    const uint64_t fallbacks = counts().interp_fallbacks;
    const uint64_t checks = counts().crc_checks;
    EXPECT_EQ(f.dispatch(nothing), 0);
    EXPECT_EQ(counts().interp_fallbacks, fallbacks + 1);
    EXPECT_EQ(counts().crc_checks, checks);  // answered from the cache
    const uint32_t epoch = overlay_write_epoch();
    mem_write32(kFunc + 12, 0);  // a watched page: every verdict goes stale
    EXPECT_EQ(overlay_write_epoch(), epoch + 1);
    const uint32_t registry = overlay_registry_epoch();
    overlay_bump_registry_epoch();  // the self-check's call
    EXPECT_EQ(overlay_registry_epoch(), registry + 1);
}

TEST(OverlayDispatch, EscapeHandsBackToTheInterpreterAndTheRingShowsTheCall) {
    Fixture f("escape");
    EXPECT_EQ(f.dispatch(kEscape), 0);
    EXPECT_EQ(f.ctx.gpr[2], 0x99u);  // it ran, then escaped
    EXPECT_EQ(counts().native_runs, 0u);
    EXPECT_EQ(counts().calls_started, 1u);
    char json[4096];
    const size_t n = overlay_native_ring_json(json, sizeof json);
    const std::string text(json, n);
    EXPECT_TRUE(has(text, "\"calls_total\":1")) << text;
    EXPECT_TRUE(has(text, "{\"addr\":\"0x00102000\"")) << text;
    EXPECT_TRUE(has(text, "\"returned\":1}]}")) << text;
}

TEST(OverlayDispatch, FlushCallbackRunsWhenTheFunctionReturns) {
    Fixture f("flush");
    ASSERT_EQ(f.dispatch(kFunc), 1);
    const uint32_t first = f.ctx.gpr[3];
    ASSERT_EQ(f.dispatch(kFunc), 1);
    EXPECT_EQ(f.ctx.gpr[3], first + 1);  // the return of the first call flushed once
}

TEST(OverlayDispatch, NativeOffAndTheBlockListDeclineButCountWouldRun) {
    Fixture f("block");
    ASSERT_EQ(f.dispatch(kFunc), 1);
    overlay_set_native_exec(0);
    EXPECT_EQ(f.dispatch(kFunc), 0);
    overlay_set_native_exec(1);
    EXPECT_EQ(overlay_native_block_add(kFunc), 1);
    EXPECT_EQ(overlay_native_block_add(kFunc), 1);  // already listed
    EXPECT_EQ(f.dispatch(kFunc), 0);
    EXPECT_EQ(counts().would_run, 2u);
    EXPECT_EQ(overlay_native_block_hits(), 1u);
    overlay_native_block_clear();
    EXPECT_EQ(f.dispatch(kFunc), 1);
}

TEST(OverlayDispatch, ProbeRecordsTheInteriorChoiceOnly) {
    Fixture f("probe");
    ASSERT_EQ(f.dispatch(kFunc), 1);  // loads the library
    overlay_cps_probe_arm(kFunc);
    ASSERT_EQ(f.dispatch(kFunc), 1);
    uint64_t hits = 9;
    overlay_cps_probe_get(nullptr, &hits, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(hits, 0u);  // an exact candidate: never filled
    overlay_cps_probe_arm(kWide + 4);
    ASSERT_EQ(f.dispatch(kWide + 4), 1);
    int outcome = 0, in_range = 0;
    uint32_t chosen = 0;
    overlay_cps_probe_get(nullptr, &hits, &chosen, nullptr, nullptr, nullptr, &outcome, &in_range);
    EXPECT_EQ(hits, 1u);
    EXPECT_EQ(chosen, kWide & 0x1FFFFFFFu);
    EXPECT_EQ(outcome, 2);
    EXPECT_EQ(in_range, 1);
}

TEST(OverlayDispatch, JsonViewsStayClosedWhenTheBufferIsShort) {
    Fixture f("json");
    ASSERT_EQ(f.dispatch(kFunc), 1);
    char big[8192];
    std::string all(big, overlay_candidates_in_range_json(big, sizeof big));
    EXPECT_EQ(all.front(), '[');
    EXPECT_EQ(all.back(), ']');
    EXPECT_TRUE(has(all, "\"addr\":\"0x00100000\",\"state\":0,\"nranges\":1")) << all;
    EXPECT_TRUE(has(all, "\"match\":1")) << all;
    EXPECT_FALSE(has(all, "\"index\":")) << all;
    char small[150];
    const std::string cut(small, overlay_candidates_in_range_json(small, sizeof small));
    EXPECT_EQ(cut, "[]");
    EXPECT_EQ(std::string(big, overlay_candidates_json(0x80109000u, big, sizeof big)), "[]");
    const std::string one(big, overlay_candidates_json(kFunc, big, sizeof big));
    EXPECT_TRUE(has(one, "\"index\":") && has(one, "\"device_touch\":0}]")) << one;
    EXPECT_TRUE(has(one, "\"addr\":\"0x00100000\"")) << one;
    // Only candidates registered at the address: one whose code range merely
    // holds it is not listed.
    EXPECT_EQ(std::string(big, overlay_candidates_json(kFunc + 4, big, sizeof big)), "[]");
    const std::string region(big, overlay_recovered_region_json(kFunc, big, sizeof big));
    EXPECT_TRUE(has(region, "\"file\":\"00100000_00000004.so\"") && has(region, "\"contains\":1}]}")) << region;
}

TEST(OverlayIrqGates, EachGateCountsInItsOrder) {
    Fixture f("gates");
    uint64_t deferred, suppressed, nothing, sr, undeliverable, delivered;
    auto stats = [&] {
        overlay_irq_check_stats(&deferred, &suppressed, &nothing, &sr, &undeliverable, &delivered);
    };
    irq_set_stat(0);
    irq_set_mask(0);
    // Entered through the interpreter's hook: unit deferral wins over every
    // other gate, suppression included.
    overlay_set_irq_suppress(1, 0);
    f.ctx.pc = 0;
    ASSERT_EQ(overlay_try_native(&f.ctx, kIrq), 1);
    stats();
    EXPECT_EQ(deferred, 1u);
    EXPECT_EQ(suppressed, 0u);
    // Suppression comes before the pending test.
    overlay_gated_irq_check(&f.ctx, 0, false);
    stats();
    EXPECT_EQ(suppressed, 1u);
    EXPECT_EQ(nothing, 0u);
    // Rate limit 3: the 1st and 2nd are suppressed, the 3rd goes on.
    overlay_set_irq_suppress(1, 3);
    for (int i = 0; i < 3; ++i) overlay_gated_irq_check(&f.ctx, 0, false);
    stats();
    EXPECT_EQ(suppressed, 2u);
    EXPECT_EQ(nothing, 1u);
    overlay_set_irq_suppress(0, 0);
    // Nothing pending comes before the SR test (SR is 0 here).
    overlay_gated_irq_check(&f.ctx, 0, false);
    stats();
    EXPECT_EQ(nothing, 2u);
    EXPECT_EQ(sr, 0u);
    // Pending but SR off.
    irq_set_stat(1);
    irq_set_mask(1);
    overlay_gated_irq_check(&f.ctx, 0, false);
    stats();
    EXPECT_EQ(sr, 1u);
    irq_set_stat(0);
    irq_set_mask(0);
}

TEST(OverlayIrqGates, CycleBudgetAllowsOneCheckPerBudget) {
    ::setenv("PSX_OVERLAY_IRQ_BUDGET", "1000", 1);
    Fixture f("budget");
    ::unsetenv("PSX_OVERLAY_IRQ_BUDGET");
    EXPECT_EQ(std::string(overlay_last_message()), "PSX_OVERLAY_IRQ_BUDGET set: native overlay IRQ checks every 1000 guest cycle(s)");
    irq_set_stat(0);
    irq_set_mask(0);
    uint64_t suppressed = 0, nothing = 0;
    overlay_gated_irq_check(&f.ctx, 0, false);  // the first is allowed
    cpu_charge_cycles(999);
    overlay_gated_irq_check(&f.ctx, 0, false);
    overlay_irq_check_stats(nullptr, &suppressed, &nothing, nullptr, nullptr, nullptr);
    EXPECT_EQ(suppressed, 1u);
    EXPECT_EQ(nothing, 1u);
    cpu_charge_cycles(1);
    overlay_gated_irq_check(&f.ctx, 0, false);
    overlay_irq_check_stats(nullptr, &suppressed, &nothing, nullptr, nullptr, nullptr);
    EXPECT_EQ(suppressed, 1u);
    EXPECT_EQ(nothing, 2u);
}

TEST(OverlayShadow, APlantedWrongLibraryIsCaughtAndNeverRunsNatively) {
    Fixture f("shadow");
    overlay_set_diff_mode(1);
    // The library sets v0 to 0x1234; the guest code sets 0x77: the guest
    // goes on with the interpreted result and the function is refused.
    ASSERT_EQ(f.dispatch(kFunc), 1);
    EXPECT_EQ(f.ctx.gpr[2], 0x77u);
    uint64_t calls = 0, divergences = 0;
    uint32_t captured = 0;
    overlay_shadow_stats(&calls, &divergences, &captured);
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(divergences, 1u) << overlay_last_message();
    EXPECT_EQ(captured, kFunc & 0x1FFFFFFFu);
    char json[4096];
    const std::string text(json, overlay_shadow_json(json, sizeof json));
    EXPECT_TRUE(has(text, "\"kind\":2,\"index\":2,\"reg\":2,\"reg_native\":\"0x00001234\",\"reg_interp\":\"0x00000077\""))
        << text;
    const std::string detail(json, overlay_shadow_detail_json(json, sizeof json));
    EXPECT_TRUE(has(detail, "{\"r\":2,\"name\":\"v0\",\"native\":\"0x00001234\",\"interp\":\"0x00000077\"}")) << detail;
    // Refused for good: the next dispatch declines even with the comparison
    // off, and says beforehand that it would.
    overlay_set_diff_mode(0);
    EXPECT_EQ(overlay_would_dispatch(kFunc), 0);
    EXPECT_EQ(f.dispatch(kFunc), 0);
    EXPECT_EQ(counts().native_runs, 0u);
}

namespace {

// Functions of one shape (addiu v0,zero,n; jr ra; nop; nop), one per 4 KiB
// page, whose native versions leave the interpreter's registers and charge
// the interpreter's cycles (the test measures them and hands the count over
// in KV_SHADOW_COST) unless a case says otherwise.
constexpr uint32_t kCalibrate = 0x80110000u, kClean = 0x80111000u, kSlow = 0x80112000u, kExtraLoad = 0x80113000u,
                   kInterrupted = 0x80114000u;

std::string shadow_source() {
    return R"(#include <cstdint>
#include <cstdlib>
#include "psx_overlay_abi.h"
static const OverlayHostApi* api;
static uint32_t cost() { const char* v = std::getenv("KV_SHADOW_COST"); return v ? (uint32_t)std::strtoul(v, 0, 10) : 0; }
static void finish(CpuContext* c, uint32_t v, uint32_t cycles) { c->gpr[2] = v; api->charge_cycles(cycles); c->pc = c->gpr[31]; }
extern "C" {
uint32_t overlay_abi(void) { return 21u; }
void overlay_init(const OverlayHostApi* a) { api = a; }
void overlay_flush_cycles(void) {}
void func_80110000(CpuContext* c) { finish(c, 0x10, 0); }
void func_80111000(CpuContext* c) { finish(c, 0x11, cost()); }
void func_80112000(CpuContext* c) { finish(c, 0x12, cost() + 1); }
void func_80113000(CpuContext* c) { api->load32(c, 0x80115000u, 0, 0); finish(c, 0x13, cost()); }
// What the core does before it delivers an interrupt or switches threads
// (the hook's address comes in KV_SHADOW_EVENT).
void func_80114000(CpuContext* c) {
    ((int (*)(void))std::strtoull(std::getenv("KV_SHADOW_EVENT"), 0, 16))();
    finish(c, 0x14, cost());
}
}
)";
}

struct ShadowFixture {
    CacheDir cache{"shadow_kinds"};
    CpuContext ctx{};
    ShadowFixture() {
        mem_codepage_reset();
        std::string manifest;
        uint32_t n = 0x10;
        for (uint32_t a : {kCalibrate, kClean, kSlow, kExtraLoad, kInterrupted}) {
            put_words(a, {0x24020000u | n++, 0x03E00008u, 0, 0});
            manifest += "F " + hex8(a) + " " + hex8(ram_crc(a, 16)) + "\nR " + hex8(a) + " 10\n";
        }
        put_words(kRa, {0x03E00008u, 0, 0, 0});
        const fs::path lib = cache.flavour("gcc") / "00110000_00000001.so";
        fs::create_directories(lib.parent_path());
        compile_library(shadow_source(), lib);
        write_text(lib.string().substr(0, lib.string().size() - 3) + ".ranges", manifest);
        cache.init();
        char hook[32];
        std::snprintf(hook, sizeof hook, "%llx",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&overlay_shadow_abort_flag)));
        ::setenv("KV_SHADOW_EVENT", hook, 1);
        overlay_set_diff_mode(1);
    }
    ~ShadowFixture() {
        overlay_set_diff_mode(0);
        ::unsetenv("KV_SHADOW_COST");
        ::unsetenv("KV_SHADOW_EVENT");
    }
    // One dispatch from a cold instruction cache and a settled scoreboard,
    // so every call of the shape costs the interpreter the same.
    int dispatch(uint32_t pc) {
        cpu_icache_init();
        ctx = CpuContext{};
        ctx.gpr[31] = kRa;
        ctx.load_scoreboard.last_promoted = 32;
        ctx.load_scoreboard.pending_target = 32;
        return overlay_dispatch(&ctx, pc);
    }
    static std::string records() {
        static char json[65536];
        return std::string(json, overlay_shadow_json(json, sizeof json));
    }
    static int candidate(uint32_t address) { return overlay_candidate_head(address & 0x1FFFFFFFu); }
};

uint64_t shadow_calls() {
    uint64_t calls = 0;
    overlay_shadow_stats(&calls, nullptr, nullptr);
    return calls;
}

}  // namespace

// Each way a native function can differ from the interpreter is caught in
// its turn (registers first, then cycles, then an interruption; a replay
// that does not match, or no native phase at all, before any of them), the
// guest goes on with the interpreted result and the function is refused;
// one that agrees 32 times in a row is trusted and runs natively.
TEST(OverlayShadow, EachDivergenceKindRefusesAndThirtyTwoCleanPassesTrust) {
    ShadowFixture f;
    // The interpreter's cycles for the shape, from a native version that
    // charges none.
    ASSERT_EQ(f.dispatch(kCalibrate), 1);
    const std::string first = f.records();
    ASSERT_TRUE(has(first, "\"addr\":\"0x00110000\",\"kind\":15")) << first;
    const size_t n = first.find("\"cycle_native\":"), i = first.find("\"cycle_interp\":");
    const uint64_t native = std::stoull(first.substr(n + 15)), interp = std::stoull(first.substr(i + 15));
    ASSERT_GT(interp, native) << first;
    ::setenv("KV_SHADOW_COST", std::to_string(interp - native).c_str(), 1);

    struct Case {
        uint32_t address;
        int kind;
        bool blacklisted;
    };
    for (const Case& c : {Case{kSlow, 15, false}, Case{kExtraLoad, 16, false}, Case{kInterrupted, 18, true}}) {
        SCOPED_TRACE("function " + hex8(c.address) + ", kind " + std::to_string(c.kind));
        ASSERT_EQ(f.dispatch(c.address), 1);
        EXPECT_EQ(f.ctx.gpr[2], 0x10u + ((c.address >> 12) & 0xF)) << "the guest keeps the interpreted result";
        const std::string text = f.records();
        char want[64];
        std::snprintf(want, sizeof want, "\"addr\":\"0x%08X\",\"kind\":%d,", c.address & 0x1FFFFFFFu, c.kind);
        EXPECT_TRUE(has(text, want)) << text;
        const OverlayCandidate* cand = overlay_candidate_at(f.candidate(c.address));
        ASSERT_NE(cand, nullptr);
        EXPECT_EQ(cand->refused, 1);
        EXPECT_EQ(cand->shadow_passes, 0u);
        EXPECT_EQ(cand->state == 2, c.blacklisted);
        if (c.blacklisted) {
            char message[80];
            std::snprintf(message, sizeof message, "blacklist shadow scheduler divergence 0x%08X",
                          c.address & 0x1FFFFFFFu);
            EXPECT_EQ(std::string(overlay_last_message()), message);
        }
        // Refused: never shadowed or run natively again.
        const uint64_t calls = shadow_calls();
        EXPECT_EQ(f.dispatch(c.address), 0);
        EXPECT_EQ(shadow_calls(), calls);
    }

    // The clean one: 32 shadowed passes, then native runs.
    uint64_t divergences = 0;
    overlay_shadow_stats(nullptr, &divergences, nullptr);
    const uint64_t calls = shadow_calls();
    for (uint32_t pass = 1; pass <= 32; ++pass) {
        ASSERT_EQ(f.dispatch(kClean), 1);
        EXPECT_EQ(counts().native_runs, 0u) << "pass " << pass;
        EXPECT_EQ(overlay_candidate_at(f.candidate(kClean))->shadow_passes, pass) << f.records();
    }
    EXPECT_EQ(shadow_calls(), calls + 32);
    uint64_t after = 0;
    overlay_shadow_stats(nullptr, &after, nullptr);
    EXPECT_EQ(after, divergences) << f.records();
    ASSERT_EQ(f.dispatch(kClean), 1);
    EXPECT_EQ(f.ctx.gpr[2], 0x11u);
    EXPECT_EQ(counts().native_runs, 1u);
    EXPECT_EQ(shadow_calls(), calls + 32);
    EXPECT_EQ(overlay_candidate_at(f.candidate(kClean))->shadow_passes, 32u);
}

TEST(OverlayFingerprints, NativeRunsFromTheHookAreLoggedAndDumped) {
    Fixture f("fp");
    overlay_fp_log_set(1);
    f.ctx.pc = 0;
    f.ctx.gpr[4] = 0xABCD;
    ASSERT_EQ(overlay_try_native(&f.ctx, kFunc), 1);
    EXPECT_EQ(overlay_fp_count(), 1u);
    const fs::path dump = f.cache.root.parent_path() / "fp.json";
    EXPECT_EQ(overlay_fp_dump(dump.c_str()), 1u);
    std::ifstream in(dump);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(has(text, "\"addr\":\"0x00100000\"") && has(text, "\"native\":1")) << text;
    EXPECT_TRUE(has(text, "\"0x0000ABCD\"") && has(text, "\"0x00001234\"")) << text;
    EXPECT_EQ(text.substr(text.size() - 4), "]}]\n");
    overlay_fp_log_set(0);
}

TEST(OverlayShards, RecorderMarksBytesAndPoisonsOnce) {
    Fixture f("shards");
    char json[1024];
    std::string text(json, overlay_shard_stats_json(json, sizeof json));
    EXPECT_TRUE(has(text, "\"recording\":0") && has(text, "\"captures_poisoned\":0")) << text;
    overlay_shard_recording_set(1, 0x42);
    mem_write32(0x80110000u, 5);   // written first: its later read saves nothing
    (void)mem_read32(0x80110000u);
    (void)mem_read32(0x80110010u);
    uint8_t saved = 0;
    EXPECT_EQ(overlay_shard_byte(0x110000, &saved), 2);
    EXPECT_EQ(overlay_shard_byte(0x110010, &saved), 1);
    (void)mem_read32(0xBFC00000u);  // the BIOS ROM is ignored
    text.assign(json, overlay_shard_stats_json(json, sizeof json));
    EXPECT_TRUE(has(text, "\"poison_mmio\":0")) << text;
    (void)mem_read32(0x1F801810u);  // a device: poisoned, once
    overlay_shard_poison_dma_run();
    text.assign(json, overlay_shard_stats_json(json, sizeof json));
    EXPECT_TRUE(has(text, "\"captures_poisoned\":1") && has(text, "\"poison_mmio\":1") &&
                has(text, "\"poison_dma\":0") && has(text, "\"last_poison_key\":\"0x00000042\""))
        << text;
    overlay_shard_recording_set(0, 0);
}
