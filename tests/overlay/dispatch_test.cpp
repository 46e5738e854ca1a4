// Native overlay dispatch with libraries built by the test: the CRC check of
// the code ranges, exact and interior entries, the decline to the
// interpreter, re-checks after stores and restores, the negative-verdict
// cache, escapes, the flush protocol, the interrupt gates in their order,
// the shadow comparison catching a wrong library, the fingerprint log, the
// data-shard recorder and the JSON views.
#include <gtest/gtest.h>

#include <cstring>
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
}
)";
}

std::string manifest() {
    char b[640];
    std::snprintf(b, sizeof b,
                  "F %08X %08X\nR %08X 10\nF %08X %08X\nR %08X 20\nF %08X %08X\nR %08X 10\nF %08X %08X\nR %08X 10\n"
                  "F %08X %08X\nR %08X 10\n",
                  kFunc, ram_crc(kFunc, 16), kFunc, kWide, ram_crc(kWide, 32), kWide, kEscape,
                  ram_crc(kEscape, 16), kEscape, kIrq, ram_crc(kIrq, 16), kIrq, kWide + 8, ram_crc(kWide + 8, 16),
                  kWide + 8);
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
    std::string all(big, overlay_candidates_json(big, sizeof big));
    EXPECT_EQ(all.front(), '[');
    EXPECT_EQ(all.back(), ']');
    EXPECT_TRUE(has(all, "\"addr\":\"0x00100000\",\"state\":0,\"nranges\":1")) << all;
    EXPECT_TRUE(has(all, "\"match\":1")) << all;
    char small[150];
    const std::string cut(small, overlay_candidates_json(small, sizeof small));
    EXPECT_EQ(cut, "[]");
    EXPECT_EQ(std::string(big, overlay_candidates_in_range_json(0x80109000u, big, sizeof big)), "[]");
    const std::string one(big, overlay_candidates_in_range_json(kFunc, big, sizeof big));
    EXPECT_TRUE(has(one, "\"index\":") && has(one, "\"device_touch\":0}]")) << one;
    // An address inside the function's code range, not its entry, is covered too.
    const std::string inside(big, overlay_candidates_in_range_json(kFunc + 4, big, sizeof big));
    EXPECT_EQ(inside, one);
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
    // Refused for good: the next dispatch declines even with the comparison off.
    overlay_set_diff_mode(0);
    EXPECT_EQ(f.dispatch(kFunc), 0);
    EXPECT_EQ(counts().native_runs, 0u);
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
