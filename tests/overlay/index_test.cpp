// The manifest index: lazy loading of the best library for an address, the
// preload of BIOS-resident libraries, the load freeze and the warm-up thread.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/memory.h"
#include "host/services/hash.h"
#include "overlay/overlay_message.h"
#include "overlay/services/overlay_hooks.h"
#include "overlay_fixture.h"
#include "deadline.h"

using namespace overlay_test;

namespace {

std::string message() { return overlay_last_message(); }

// Guest code at 0x10000 the manifests' CRC stands for.
uint32_t place_code() {
    const uint32_t code[4] = {0x24020001, 0x03E00008, 0x00000000, 0x00000000};
    std::memcpy(mem_ram() + 0x10000, code, sizeof code);
    return hash_crc32(code, sizeof code);
}

struct RamGuard {
    ~RamGuard() { std::memset(mem_ram() + 0x10000, 0, 16); }
};

}  // namespace

TEST(OverlayLazyLoad, PrefersGccAndFallsBackWhenTheChosenLibraryFails) {
    CacheDir cache("lazy");
    RamGuard ram;
    LibrarySpec s{.funcs = {{0x80010000}}};
    s.crc = place_code();
    const fs::path tcc = make_library(cache.flavour("tcc") / "00010000_00000001.so", s);
    const fs::path gcc = make_library(cache.flavour("gcc") / "00010000_00000001.so", s);
    write_text(cache.flavour("gcc") / ".abi_00000015.ok", "");
    cache.init();
    ASSERT_EQ(overlay_cache_entry_count(), 2);
    EXPECT_EQ(overlay_native_entry_bit(0x10000), 1);
    // No candidate yet: the index alone knows the address.
    EXPECT_EQ(overlay_candidate_count(), 0);

    // The gcc library is damaged after the scan: the lazy load marks it
    // failed and takes the tcc one in the same call.
    write_text(gcc, "not a library");
    ::chmod(gcc.c_str(), 0644);
    EXPECT_EQ(overlay_lazy_load(0x80010000), 1) << message();
    EXPECT_EQ(overlay_cache_entry_at(0)->load_failed, 1);
    EXPECT_TRUE(overlay_library_loaded(tcc.string()));
    EXPECT_EQ(overlay_candidate_count(), 1);
    // A load empties the checked regions; an address nothing covers is
    // remembered by its region.
    EXPECT_EQ(overlay_lazy_load(0x30004), 0);
    uint32_t checked[8];
    int count = 8, active = 0, lazy = 0;
    overlay_loader_summary(&active, nullptr, nullptr, nullptr, 0, nullptr, 0, checked, &count, nullptr, &lazy);
    EXPECT_EQ(active, 1);
    EXPECT_EQ(lazy, 1);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(checked[0], 0x30000u);
}

TEST(OverlayLazyLoad, GccWinsOverTcc) {
    CacheDir cache("lazy_gcc");
    RamGuard ram;
    LibrarySpec s{.funcs = {{0x80010000}}};
    s.crc = place_code();
    make_library(cache.flavour("tcc") / "00010000_00000001.so", s);
    const fs::path gcc = make_library(cache.flavour("gcc") / "00010000_00000001.so", s);
    cache.init();
    EXPECT_EQ(overlay_lazy_load(0x10000), 1) << message();
    EXPECT_TRUE(overlay_library_loaded(gcc.string()));
    EXPECT_EQ(overlay_candidate_count(), 1);
    EXPECT_EQ(overlay_candidate_at(0)->state, 0);
    // Loaded libraries are not offered again.
    EXPECT_EQ(overlay_lazy_load(0x10000), 1);
    EXPECT_EQ(overlay_candidate_count(), 2);
    EXPECT_EQ(overlay_lazy_load(0x10000), 0);
}

TEST(OverlayLazyLoad, NothingWhileRamDiffersOrLoadsAreFrozen) {
    CacheDir cache("lazy_frozen");
    RamGuard ram;
    LibrarySpec s{.funcs = {{0x80010000}}};
    s.crc = place_code() ^ 1;
    make_library(cache.flavour("gcc") / "00010000_00000001.so", s);
    cache.init();
    EXPECT_EQ(overlay_lazy_load(0x10000), 0);

    CacheDir again("lazy_frozen2");
    s.crc ^= 1;
    make_library(again.flavour("gcc") / "00010000_00000001.so", s);
    again.init();
    overlay_set_load_freeze(1);
    EXPECT_EQ(overlay_lazy_load(0x10000), 0);
    // A rescan does nothing while frozen either.
    make_library(again.flavour("gcc") / "00010000_00000002.so", s);
    overlay_rescan();
    EXPECT_EQ(overlay_cache_entry_count(), 1);
    overlay_set_load_freeze(0);
    overlay_rescan();
    EXPECT_EQ(overlay_cache_entry_count(), 2);
    EXPECT_EQ(overlay_lazy_load(0x10000), 1) << message();
}

// A library the compile step published is registered once: the lazy load
// finds it in the loaded list whether or not the game has an id (without
// one the cache has no game folder and the step names the path without an
// empty component).
TEST(OverlayLazyLoad, APublishedLibraryIsNotLoadedAgainWithOrWithoutAGameId) {
    for (const char* id : {"GAME", ""}) {
        SCOPED_TRACE(std::string("game id \"") + id + "\"");
        CacheDir cache(std::string("published_") + id);
        cache.game_id = id;
        RamGuard ram;
        LibrarySpec s{.funcs = {{0x80010000}}};
        s.crc = place_code();
        const fs::path library = make_library(cache.flavour("gcc") / "00010000_00000001.so", s);
        cache.init();
        ASSERT_EQ(overlay_cache_entry_count(), 1);
        EXPECT_EQ(fs::exists(cache.root / "datashards"), false);
        EXPECT_EQ(fs::is_directory(cache.root / id / "datashards"), *id != '\0');

        const std::string published = fs::path(library).lexically_normal().string();
        ASSERT_EQ(published.find("//"), std::string::npos);
        OverlayPublication* record = overlay_publication_open(published);
        ASSERT_NE(record, nullptr) << message();
        ASSERT_EQ(overlay_register_published(record), 1) << message();
        ASSERT_EQ(overlay_candidate_count(), 1);
        EXPECT_EQ(overlay_lazy_load(0x10000), 0) << message();
        EXPECT_EQ(overlay_candidate_count(), 1);
        EXPECT_TRUE(overlay_library_loaded(overlay_cache_entry_at(0)->path));
    }
}

TEST(OverlayPreload, ResidentLibrariesRegisterAtInitialisation) {
    CacheDir cache("resident");
    make_library(cache.flavour("gcc") / "00001000_00000001.so",
                 {.funcs = {{0x80001000}, {0x80001010}}, .resident = true});
    make_library(cache.flavour("gcc") / "00002000_00000001.so", {.funcs = {{0x80002000}}});
    cache.init();
    EXPECT_EQ(message(), "preloaded 1 exact-guarded BIOS resident shard(s), 2 candidates");
    EXPECT_EQ(overlay_candidate_count(), 2);
    EXPECT_EQ(overlay_cache_entry_at(0)->resident, 1);
    EXPECT_EQ(overlay_cache_entry_at(1)->resident, 0);
}

namespace {

// A clock the test moves: the warm-up thread's sleep waits for the test.
struct FakeClock {
    std::mutex lock;
    std::condition_variable changed;
    uint64_t now = 1000;
    int sleepers = 0;
};
FakeClock g_fake;

uint64_t fake_now() {
    std::lock_guard<std::mutex> hold(g_fake.lock);
    return g_fake.now;
}
void fake_sleep(uint32_t ms) {
    std::unique_lock<std::mutex> hold(g_fake.lock);
    const uint64_t until = g_fake.now + ms;
    ++g_fake.sleepers;
    g_fake.changed.notify_all();
    g_fake.changed.wait(hold, [&] { return g_fake.now >= until; });
    --g_fake.sleepers;
}
const OverlayWarmClock kFake{fake_now, fake_sleep};

}  // namespace

TEST(OverlayWarmUp, WaitsFiveSecondsAndYieldsToALazyLoad) {
    CacheDir cache("warm");
    RamGuard ram;
    LibrarySpec small{.funcs = {{0x80010000}}};
    small.crc = place_code();
    const fs::path a = make_library(cache.flavour("gcc") / "00010000_00000001.so", small);
    make_library(cache.flavour("gcc") / "00010000_00000002.so", {.funcs = {{0x80010400}}});
    LibrarySpec big;
    for (uint32_t i = 0; i < 9; ++i) big.funcs.push_back({0x80010800u + 16u * i});
    make_library(cache.flavour("gcc") / "00010000_00000003.so", big);
    make_library(cache.flavour("gcc") / "00020000_00000001.so", {.funcs = {{0x80020000}}});
    overlay_warm_set_clock(&kFake);
    cache.init();
    ASSERT_EQ(overlay_cache_entry_count(), 4);
    {
        // The thread sleeps towards 6000 ms; nothing is loaded before that.
        std::unique_lock<std::mutex> hold(g_fake.lock);
        ASSERT_TRUE(g_fake.changed.wait_for(hold, kEventDeadline, [] { return g_fake.sleepers > 0; }));
    }
    // Only region 0x10000 libraries of 1 to 8 functions are queued.
    EXPECT_EQ(overlay_warm_state(0), 1);
    EXPECT_EQ(overlay_warm_state(1), 1);
    EXPECT_EQ(overlay_warm_state(2), 0);
    EXPECT_EQ(overlay_warm_state(3), 0);
    int loaded = -1, pending = -1;
    overlay_warm_counts(&loaded, &pending);
    EXPECT_EQ(loaded, 0);
    EXPECT_EQ(pending, 2);

    // The main thread needs the first library now: its slot is cancelled.
    EXPECT_EQ(overlay_lazy_load(0x10000), 1) << message();
    EXPECT_TRUE(overlay_library_loaded(a.string()));
    EXPECT_EQ(overlay_warm_state(0), 3);

    {
        std::lock_guard<std::mutex> hold(g_fake.lock);
        g_fake.now = 5999;
    }
    g_fake.changed.notify_all();
    {
        std::unique_lock<std::mutex> hold(g_fake.lock);
        ASSERT_TRUE(g_fake.changed.wait_for(hold, kEventDeadline, [] { return g_fake.sleepers > 0; }));
    }
    EXPECT_EQ(overlay_warm_state(1), 1);  // still 1 ms early
    {
        std::lock_guard<std::mutex> hold(g_fake.lock);
        g_fake.now = 6000;
    }
    g_fake.changed.notify_all();
    overlay_warm_join();
    overlay_warm_counts(&loaded, &pending);
    EXPECT_EQ(loaded, 1);
    EXPECT_EQ(pending, 0);
    EXPECT_EQ(overlay_warm_state(0), 3);  // left alone by the thread
    EXPECT_EQ(overlay_warm_state(1), 2);
    // A warm load registers nothing; releasing it frees the slot.
    EXPECT_EQ(overlay_candidate_count(), 1);
    overlay_warm_release(1);
    EXPECT_EQ(overlay_warm_state(1), 0);
    overlay_warm_set_clock(nullptr);
}

TEST(OverlayWarmUp, OffByEnvironment) {
    CacheDir cache("warm_off");
    make_library(cache.flavour("gcc") / "00010000_00000001.so", {.funcs = {{0x80010000}}});
    ::setenv("PSX_OVERLAY_IMAGE_WARM", "no", 1);
    cache.init();
    ::unsetenv("PSX_OVERLAY_IMAGE_WARM");
    EXPECT_EQ(overlay_warm_state(0), 0);
    int pending = -1;
    overlay_warm_counts(nullptr, &pending);
    EXPECT_EQ(pending, 0);
}

TEST(OverlayIndex, OverflowLeavesLaterLibrariesUnindexedAndTheInventoryListsThem) {
    CacheDir cache("overflow");
    const fs::path dir = cache.flavour("gcc");
    // Only the index reads these: the preflight marker vouches for the
    // libraries, which are never loaded.
    write_text(dir / ".abi_00000015.ok", "");
    std::string big;
    for (uint32_t i = 0; i < 65536; ++i) {
        const std::string a = hex8(0x80000000u + 4u * i);
        big += "F " + a + " 0\nR " + a + " 4\n";
    }
    write_text(dir / "00000000_00000001.so", "x");
    write_text(dir / "00000000_00000001.ranges", big);
    write_text(dir / "00100000_00000001.so", "x");
    write_text(dir / "00100000_00000001.ranges", "F 80100000 0\nR 80100000 4\n");
    for (const char* f : {"00000000_00000001.so", "00000000_00000001.ranges", "00100000_00000001.so",
                          "00100000_00000001.ranges"})
        ::chmod((dir / f).c_str(), 0644);
    ::setenv("PSX_OVERLAY_CACHE_INVENTORY", "1", 1);
    testing::internal::CaptureStderr();
    cache.init();
    const std::string err = testing::internal::GetCapturedStderr();
    ::unsetenv("PSX_OVERLAY_CACHE_INVENTORY");
    EXPECT_EQ(overlay_lazy_manifest_count(), 65536);
    EXPECT_EQ(overlay_lazy_manifest_overflow(), 1);
    EXPECT_EQ(overlay_cache_entry_at(0)->indexed_count, 65536);
    EXPECT_EQ(overlay_cache_entry_at(1)->indexed_count, 0);
    EXPECT_EQ(overlay_native_entry_bit(0x100000), 0);
    EXPECT_EQ(overlay_native_entry_bit(0x3FFFC), 1);
    // Not indexed, so never offered to a lazy load.
    EXPECT_EQ(overlay_lazy_load(0x100000), 0);
    EXPECT_TRUE(has(err, "overlay cache scan: 2 shared library file(s) indexed [arch=linux-x64]\n"
                         "  [0] 00000000_00000001.so (region=0x00000000, functions=65536)\n"
                         "  [1] 00100000_00000001.so (region=0x00100000, functions=0)\n"))
        << err;
}
