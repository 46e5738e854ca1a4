// Loading overlay libraries: the export checks in their order, registration
// of the exported functions as candidates, and the table handed to each
// library.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "core/gte.h"
#include "core/memory.h"
#include "host/services/hash.h"
#include "overlay/overlay_host_api.h"
#include "overlay/overlay_message.h"
#include "overlay_fixture.h"

using namespace overlay_test;

namespace {

std::string message() { return overlay_last_message(); }

}  // namespace

TEST(OverlayHostTable, SlotsHoldTheRuntimeEntryPoints) {
    const OverlayHostApi* api = overlay_host_api_fill();
    ASSERT_EQ(api, overlay_host_api());
    void* const* slot = reinterpret_cast<void* const*>(api);
    for (int i = 0; i < 42; ++i) EXPECT_EQ(slot[i] == nullptr, i == 7) << "slot " << i;
    EXPECT_EQ(reinterpret_cast<void*>(api->charge_cycles), reinterpret_cast<void*>(cpu_charge_cycles));
    EXPECT_EQ(reinterpret_cast<void*>(api->load32), reinterpret_cast<void*>(mem_load32_slow));
    EXPECT_EQ(reinterpret_cast<void*>(api->gte_write_control), reinterpret_cast<void*>(gte_write_control));
    // Slot 42 is a table of five tracking hooks, not a function.
    ASSERT_NE(api->track_hooks, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(api->track_hooks->track_load), reinterpret_cast<void*>(gte_track_load));
    EXPECT_EQ(reinterpret_cast<void*>(api->track_hooks->track_hilo), reinterpret_cast<void*>(gte_track_muldiv));
    EXPECT_EQ(reinterpret_cast<void*>(api->track_hooks->track_cop2_move),
              reinterpret_cast<void*>(gte_track_cop2_move));
    // Filled once: a second fill hands out the same table unchanged.
    EXPECT_EQ(overlay_host_api_fill(), api);
}

TEST(OverlayLoader, GoodLibraryRegistersEveryManifestFunction) {
    CacheDir cache("good");
    const fs::path lib = make_library(cache.flavour("gcc") / "00010000_00000001.so",
                                      {.funcs = {{0x80010000}, {0x80010010}}, .extra = {0x80010100}});
    cache.init();
    EXPECT_EQ(overlay_load_library(lib.string(), nullptr), 2) << message();
    EXPECT_EQ(message(), "loaded " + lib.string() + " -> 2 candidates (1 no-manifest)");
    EXPECT_EQ(overlay_candidate_count(), 2);
    EXPECT_TRUE(overlay_library_loaded(lib.string()));
    EXPECT_EQ(overlay_native_entry_bit(0x10010), 1);
    EXPECT_EQ(overlay_native_entry_bit(0x10014), 0);

    // The registered function is the library's export, which overlay_init
    // saw once, with the process's table.
    const int head = overlay_candidate_head(0x10010);
    ASSERT_GE(head, 0);
    const OverlayCandidate* c = overlay_candidate_at(head);
    EXPECT_EQ(c->address, 0x10010u);
    EXPECT_EQ(c->rank, 2);
    EXPECT_EQ(c->owner, 0);
    CpuContext ctx{};
    c->fn(&ctx);
    const uintptr_t api = uintptr_t{ctx.gpr[2]} | uintptr_t{ctx.gpr[3]} << 32;
    EXPECT_EQ(api, reinterpret_cast<uintptr_t>(overlay_host_api()));
    EXPECT_EQ(ctx.gpr[4], 1u);
    EXPECT_EQ(ctx.gpr[5], 0x80010010u);
    // RAM holds zeros, not the bytes the manifest's CRC stands for.
    EXPECT_EQ(c->state, 1);
    EXPECT_EQ(overlay_valid_region_count(), 0);
}

TEST(OverlayLoader, CandidateIsValidWhenRamMatchesTheManifestCrc) {
    CacheDir cache("valid");
    uint8_t* ram = mem_ram();
    const uint32_t code[4] = {0x24020001, 0x03E00008, 0x00000000, 0x00000000};  // addiu; jr ra; nop; nop
    std::memcpy(ram + 0x10000, code, sizeof code);
    LibrarySpec s{.funcs = {{0x80010000}}};
    s.crc = hash_crc32(code, sizeof code);
    const fs::path lib = make_library(cache.flavour("gcc") / "00010000_00000001.so", s);
    cache.init();
    EXPECT_EQ(overlay_load_library(lib.string(), nullptr), 1) << message();
    EXPECT_EQ(overlay_candidate_at(0)->state, 0);
    EXPECT_EQ(overlay_valid_region_count(), 1);
    std::memset(ram + 0x10000, 0, sizeof code);
}

// Every rejection says why in the last message and, once per library, on
// stderr; the file stays for the compile step to build again.
TEST(OverlayLoader, EachFailedCheckRejectsTheWholeLibrary) {
    struct Case {
        const char* name;
        LibrarySpec spec;
        std::string message;  // '%' stands for the path named
        std::function<void(const fs::path&)> spoil = nullptr;
    };
    const Case cases[] = {
        {"abi20", {.funcs = {{0x80010000}}, .abi = 20}, " ABI/flavor mismatch in %: dll=0x14 runtime=0x15"},
        {"abi22", {.funcs = {{0x80010000}}, .abi = 22}, " ABI/flavor mismatch in %: dll=0x16 runtime=0x15"},
        // The library names a pair id the manifest does not have.
        {"pair", {.funcs = {{0x80010000}}, .pair_export = true}, "DLL/manifest pair mismatch in %"},
        // The manifest has one and the library does not.
        {"pair_line", {.funcs = {{0x80010000}}, .pair_line = true}, "DLL/manifest pair mismatch in %"},
        {"no_init", {.funcs = {{0x80010000}}, .init = false}, "no overlay_init in %"},
        {"missing_export", {.funcs = {{0x80010000}}, .unexported = {0x80010020}},
         "manifest/export mismatch in %: missing func_80010020 -- rejecting whole DLL"},
        {"no_flush", {.funcs = {{0x80010000}}, .flush = false}, "no ABI-v11 cycle flush export in %"},
        {"no_manifest", {.funcs = {{0x80010000}}, .manifest = false}, "no/empty manifest %"},
        // Damaged on disk: its header overwritten, or cut short.
        {"header", {.funcs = {{0x80010000}}}, "LoadLibrary(%) failed: %: not an x86-64 ELF shared object",
         [](const fs::path& lib) {
             std::fstream f(lib, std::ios::in | std::ios::out | std::ios::binary);
             f.write(std::string(64, '\xA5').data(), 64);
         }},
        {"truncated", {.funcs = {{0x80010000}}}, "LoadLibrary(%) failed: %: truncated section headers",
         [](const fs::path& lib) { fs::resize_file(lib, fs::file_size(lib) / 2); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CacheDir cache(c.name);
        const fs::path lib = make_library(cache.flavour("gcc") / "00010000_00000001.so", c.spec);
        if (c.spoil) c.spoil(lib);
        // The scan's preflight has passed this folder before: only the
        // loader looks at the library.
        write_text(lib.parent_path() / ".abi_00000015.ok", "");
        testing::internal::CaptureStderr();
        cache.init();
        EXPECT_EQ(overlay_load_library(lib.string(), nullptr), 0);
        const std::string first = message();
        EXPECT_EQ(overlay_load_library(lib.string(), nullptr), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        std::string expected = c.message;
        const std::string shown =
            c.spec.manifest ? lib.string() : lib.string().substr(0, lib.string().size() - 3) + ".ranges";
        for (size_t at; (at = expected.find('%')) != std::string::npos;) expected.replace(at, 1, shown);
        if (expected[0] == ' ') expected.erase(0, 1);
        // The last message keeps what fits of it; the line says it all.
        const std::string kept = expected.substr(0, kOverlayMessageBytes - 1);
        EXPECT_EQ(first.compare(0, kept.size(), kept), 0) << first;
        EXPECT_EQ(message(), first) << "the second attempt says the same";
        const std::string line = "kelvane: WARNING: overlay cache: " + expected;
        EXPECT_TRUE(has(err, line)) << err;
        EXPECT_EQ(err.find(line), err.rfind(line)) << "printed once\n" << err;
        EXPECT_EQ(overlay_candidate_count(), 0);
        EXPECT_FALSE(overlay_library_loaded(lib.string()));
        // A rejected library stays where it is.
        EXPECT_TRUE(fs::exists(lib));
    }
}

TEST(OverlayLoader, MatchingPairLoadsOnceAndItsDuplicateIsReleased) {
    CacheDir cache("pairs");
    LibrarySpec s{.funcs = {{0x80010000}}, .pair_export = true, .pair_id = 0xABCDEF, .pair_line = true,
                  .provenance = "hosted-v1"};
    const fs::path first = make_library(cache.flavour("gcc") / "00010000_00000001.so", s);
    const fs::path copy = make_library(cache.flavour("gcc") / "00010000_00000002.so", s);
    cache.init();
    EXPECT_EQ(overlay_load_library(first.string(), nullptr), 1) << message();
    EXPECT_EQ(overlay_load_library(copy.string(), nullptr), -1) << message();
    EXPECT_EQ(message(), "validated duplicate overlay pair in " + copy.string() +
                             " -- reusing canonical candidate bundle");
    EXPECT_EQ(overlay_pair_alias_count(), 1);
    EXPECT_EQ(overlay_candidate_count(), 1);
    // The duplicate joins the loaded list, so nothing loads it again.
    EXPECT_TRUE(overlay_library_loaded(copy.string()));
}

TEST(OverlayLoader, HigherFlavourHeadsTheChainAndNewestLeadsItsRank) {
    CacheDir cache("chain");
    const fs::path tcc = make_library(cache.flavour("tcc") / "00010000_00000001.so", {.funcs = {{0x80010000}}});
    const fs::path gcc1 = make_library(cache.flavour("gcc") / "00010000_00000001.so", {.funcs = {{0x80010000}}});
    const fs::path gcc2 = make_library(cache.flavour("gcc") / "00010000_00000002.so", {.funcs = {{0x80010000}}});
    cache.init();
    ASSERT_EQ(overlay_load_library(tcc.string(), nullptr), 1) << message();
    ASSERT_EQ(overlay_load_library(gcc1.string(), nullptr), 1) << message();
    EXPECT_EQ(overlay_candidate_head(0x10000), 1);
    EXPECT_EQ(overlay_candidate_at(1)->next, 0);
    ASSERT_EQ(overlay_load_library(gcc2.string(), nullptr), 1) << message();
    EXPECT_EQ(overlay_candidate_head(0x10000), 2);
    EXPECT_EQ(overlay_candidate_at(2)->next, 1);
    EXPECT_EQ(overlay_candidate_at(1)->next, 0);
    EXPECT_EQ(overlay_candidate_at(0)->next, -1);
    // Owners are the load ordinals.
    EXPECT_EQ(overlay_candidate_at(2)->owner, 2);
}

TEST(OverlayLoader, EntryOutsideTheRangeFormIsSkippedNotDropped) {
    CacheDir cache("entry_check");
    // The first function's range is written in physical form: the manifest
    // reads, but the entry fails the check before registration.
    const fs::path lib = make_library(cache.flavour("gcc") / "00010000_00000001.so",
                                      {.funcs = {{0x80010000, 0x00010000, 16}, {0x80010010}}});
    cache.init();
    EXPECT_EQ(overlay_load_library(lib.string(), nullptr), 1) << message();
    EXPECT_EQ(overlay_candidate_head(0x10000), -1);
    EXPECT_EQ(overlay_candidate_overflow(), 0u);
}

TEST(OverlayRegistry, HoldsAtMost32768CandidatesAndCountsTheRest) {
    CacheDir cache("limit");
    cache.init();
    OverlayManifestEntry e{};
    e.filled = 1;
    e.range_count = 1;
    e.range_length[0] = 4;
    for (int i = 0; i < kOverlayMaxCandidates; ++i) {
        e.address = 0x80100000u + 4u * static_cast<uint32_t>(i);
        e.range_start[0] = e.address;
        ASSERT_EQ(overlay_candidate_register(e.address & 0x1FFFFFFF, nullptr, e, 0, 2), 1) << i;
    }
    EXPECT_EQ(overlay_candidate_count(), kOverlayMaxCandidates);
    e.address = e.range_start[0] = 0x80080000u;
    EXPECT_EQ(overlay_candidate_register(0x80000, nullptr, e, 0, 2), 0);
    EXPECT_EQ(overlay_candidate_overflow(), 1u);
    EXPECT_EQ(overlay_candidate_count(), kOverlayMaxCandidates);
    EXPECT_EQ(overlay_candidate_head(0x80000), -1);
}

TEST(OverlayRegistry, LibraryThatDoesNotFitIsRefusedWholeAndSuppressed) {
    CacheDir cache("shortfall");
    LibrarySpec s;
    for (uint32_t i = 0; i < 40; ++i) s.funcs.push_back({0x80010000u + 16u * i});
    const fs::path lib = make_library(cache.flavour("gcc") / "00010000_00000001.so", s);
    cache.init();
    ASSERT_EQ(overlay_cache_entry_count(), 1);
    OverlayManifestEntry e{};
    e.filled = 1;
    e.range_count = 1;
    e.range_length[0] = 4;
    for (int i = 0; i < kOverlayMaxCandidates - 30; ++i) {
        e.address = e.range_start[0] = 0x80100000u + 4u * static_cast<uint32_t>(i);
        ASSERT_EQ(overlay_candidate_register(e.address & 0x1FFFFFFF, nullptr, e, 0, 2), 1);
    }
    EXPECT_EQ(overlay_load_library(lib.string(), nullptr), 0);
    const std::string expected = "*** CANDIDATE TABLE SHORTFALL (32768): suppressing " + lib.string() +
                                 " (40 manifest candidates, 30 slots remain); native coverage is falling back to "
                                 "the interpreter";
    EXPECT_EQ(message(), expected.substr(0, 255));  // cut to the message buffer
    EXPECT_EQ(overlay_candidate_overflow(), 40u);
    EXPECT_EQ(overlay_cache_entry_at(0)->suppressed, 1);
    EXPECT_EQ(overlay_candidate_count(), kOverlayMaxCandidates - 30);
    // Never offered again: a second try refuses at once, counting nothing.
    EXPECT_EQ(overlay_load_library(lib.string(), nullptr), 0);
    EXPECT_EQ(overlay_candidate_overflow(), 40u);
}
