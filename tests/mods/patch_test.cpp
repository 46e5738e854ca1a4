// The active plan applied to the running game: executable patches guarded as
// a whole at the game's entry and after state loads, and disc sectors patched
// on their way to the drive.
#include "core/memory.h"
#include "mods/mod_manager.h"
#include "mods/mod_patch.h"
#include "mods/services/mod_hooks.h"
#include "mods/services/mod_sector.h"
#include "mods/services/plugin_hooks.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kEntry = 0x80010000;
constexpr uint32_t kBase = 0x80012000;

ModPatch exe_patch(uint32_t address, std::vector<uint8_t> expected, std::vector<uint8_t> replace) {
    ModPatch p;
    p.target = PATCH_TARGET_MAIN_EXE;
    p.address = address;
    p.expected = std::move(expected);
    p.replace = std::move(replace);
    return p;
}

ModPatch disc_patch(uint32_t target, uint64_t offset, std::vector<uint8_t> expected, std::vector<uint8_t> replace) {
    ModPatch p = exe_patch(0, std::move(expected), std::move(replace));
    p.target = target;
    p.address = offset;
    return p;
}

std::vector<uint8_t> ram(uint32_t address, size_t n) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; ++i) out.push_back(uint8_t(mem_read8(address + uint32_t(i))));
    return out;
}

void poke(uint32_t address, std::vector<uint8_t> bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) mem_write8(address + uint32_t(i), bytes[i]);
}

class ModPatching : public ::testing::Test {
protected:
    ModManager& m = mod_manager();
    void SetUp() override {
        mod_manager_init(m);
        m.open = true;
        m.entry_pc = kEntry & 0x1FFFFFFF;
        m.active_plan.valid = true;
        m.active_plan.plan_id = std::string(64, 'a');
        mod_install_patch_hooks();
        poke(kBase, std::vector<uint8_t>(16, 0));
    }
    void TearDown() override {
        mod_manager_init(m);
        mod_set_exe_patcher(nullptr);
        mod_set_sector_patcher(nullptr);
    }
    void use(std::vector<ModPatch> patches, std::vector<ModDiscOverlay> overlays = {}) {
        m.active_plan.patches = std::move(patches);
        m.active_plan.overlays = std::move(overlays);
        mod_build_lba_indexes();
    }
};

// Every guard byte is read before any byte is written: a plan is applied
// whole or not at all, and patches over the same bytes are written in plan
// order.
TEST_F(ModPatching, ExecutablePatchesAreGuardedAsAWholeAtTheEntry) {
    struct Case {
        const char* name;
        std::vector<ModPatch> patches;
        ModExePatchState state;
        std::vector<uint8_t> after;  // RAM at kBase afterwards
        std::string out, err;
    };
    const std::string id(64, 'a');
    const std::vector<Case> cases = {
        {"match", {exe_patch(kBase, {0, 0}, {1, 2}), exe_patch(kBase + 4, {0}, {9})}, EXE_PATCH_APPLIED,
         {1, 2, 0, 0, 9, 0}, "kelvane: applied mod plan " + id + "\n", ""},
        {"second mismatches",
         {exe_patch(kBase, {0, 0}, {1, 2}), exe_patch(kBase + 4, {0, 7}, {9, 9})},
         EXE_PATCH_REJECTED,
         {0, 0, 0, 0, 0, 0},
         "",
         "kelvane: mod plan " + id + " rejected at 0x80012005 (expected-byte guard failed; booting unmodified)\n"},
        {"overlapping", {exe_patch(kBase, {0, 0, 0}, {1, 1, 1}), exe_patch(kBase + 1, {0}, {5})}, EXE_PATCH_APPLIED,
         {1, 5, 1, 0, 0, 0}, "kelvane: applied mod plan " + id + "\n", ""},
        {"sparse pieces", {[] {
             ModPatch p = exe_patch(kBase, {0, 0, 0, 0}, {});
             p.pieces = {{1, {7}}, {3, {8}}};
             return p;
         }()},
         EXE_PATCH_APPLIED, {0, 7, 0, 8, 0, 0}, "kelvane: applied mod plan " + id + "\n", ""},
        {"no patches", {}, EXE_PATCH_APPLIED, {0, 0, 0, 0, 0, 0}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        poke(kBase, std::vector<uint8_t>(8, 0));
        use(c.patches);
        m.exe_patch_state = EXE_PATCH_PENDING;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        mod_apply_exe_patches(kEntry + 4);  // not the entry: nothing happens
        EXPECT_EQ(m.exe_patch_state, EXE_PATCH_PENDING);
        mod_apply_exe_patches(kEntry | 0xA0000000u);  // any segment of the entry
        mod_apply_exe_patches(kEntry);                 // once only
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(m.exe_patch_state, c.state);
        EXPECT_EQ(ram(kBase, 6), c.after);
    }
}

TEST_F(ModPatching, StateLoadsWriteThePatchesAgain) {
    const std::string id(64, 'a');
    use({exe_patch(kBase, {0, 0}, {1, 2})});

    // Loaded before the entry over stock bytes: guarded, then written.
    testing::internal::CaptureStdout();
    mod_reapply_after_restore();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "kelvane: reapplied mod plan " + id + " after savestate restore\n");
    EXPECT_EQ(m.exe_patch_state, EXE_PATCH_APPLIED);
    EXPECT_EQ(ram(kBase, 2), (std::vector<uint8_t>{1, 2}));

    // Applied: a state from before the patches is rewritten without a guard.
    poke(kBase, {0x55, 0x66});
    mod_reapply_after_restore();
    EXPECT_EQ(ram(kBase, 2), (std::vector<uint8_t>{1, 2}));

    // Pending: a state holding the patched bytes passes the guard; other
    // bytes fail it, nothing is written and the entry check still runs.
    m.exe_patch_state = EXE_PATCH_PENDING;
    poke(kBase, {1, 0});
    mod_reapply_after_restore();
    EXPECT_EQ(m.exe_patch_state, EXE_PATCH_APPLIED);
    m.exe_patch_state = EXE_PATCH_PENDING;
    poke(kBase, {0, 3});
    testing::internal::CaptureStderr();
    mod_reapply_after_restore();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kelvane: mod plan " + id +
                  " rejected after savestate restore at 0x80012001 (expected-byte guard failed)\n");
    EXPECT_EQ(m.exe_patch_state, EXE_PATCH_PENDING);
    EXPECT_EQ(ram(kBase, 2), (std::vector<uint8_t>{0, 3}));

    // Rejected at the entry: no load brings the plan back.
    testing::internal::CaptureStderr();
    mod_apply_exe_patches(kEntry);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(m.exe_patch_state, EXE_PATCH_REJECTED);
    poke(kBase, {0, 0});
    mod_reapply_after_restore();
    EXPECT_EQ(ram(kBase, 2), (std::vector<uint8_t>{0, 0}));
}

// A state loaded before the entry may hold the plan's bytes already: the
// guard takes a byte the plan writes there as well as the stock one, for
// sparse patches the bytes of their pieces (the rest of the range stays
// guard only).
TEST_F(ModPatching, AStateLoadedBeforeTheEntryMayHoldSparsePatchesAlready) {
    const std::string id(64, 'a');
    ModPatch sparse = exe_patch(kBase, {0, 0, 0, 0}, {});
    sparse.pieces = {{1, {7}}, {3, {8}}};
    const struct {
        const char* name;
        std::vector<uint8_t> loaded;
        bool accepted;
    } cases[] = {
        {"stock bytes", {0, 0, 0, 0}, true},
        {"both pieces written", {0, 7, 0, 8}, true},
        {"one piece written", {0, 0, 0, 8}, true},
        {"a piece byte that is neither", {0, 7, 0, 9}, false},
        {"a guard-only byte changed", {6, 7, 0, 8}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use({sparse});
        m.exe_patch_state = EXE_PATCH_PENDING;
        poke(kBase, c.loaded);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        mod_reapply_after_restore();
        const std::string out = testing::internal::GetCapturedStdout(), err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(m.exe_patch_state, c.accepted ? EXE_PATCH_APPLIED : EXE_PATCH_PENDING) << err;
        const std::vector<uint8_t> patched = {c.loaded[0], 7, c.loaded[2], 8};
        EXPECT_EQ(ram(kBase, 4), c.accepted ? patched : c.loaded);
        EXPECT_EQ(out, c.accepted ? "kelvane: reapplied mod plan " + id + " after savestate restore\n" : "");
    }
}

// A raw sector as the disc image holds it: sync, header (mode 2), subheader,
// data and a trailer standing for EDC/ECC.
std::vector<uint8_t> raw_sector(uint8_t mode, bool form2, uint8_t fill) {
    std::vector<uint8_t> s(2352, fill);
    std::memset(s.data(), 0xFF, 12);
    s[0] = s[11] = 0;
    s[15] = mode;
    s[16] = s[20] = 0;
    s[18] = s[22] = form2 ? 0x20 : 0x08;
    for (size_t i = 2072; i < 2352; ++i) s[i] = uint8_t(0xE0 + (i & 15));
    return s;
}

// disc_raw patches apply to every raw sector; disc_user patches reach a raw
// sector only through the user data of Mode 2 Form 1. EDC/ECC bytes are
// delivered as read.
TEST_F(ModPatching, SectorPatchesByViewAndForm) {
    constexpr uint32_t kLba = 30;
    const uint64_t raw_at = uint64_t(kLba) * 2352, user_at = uint64_t(kLba) * 2048;
    use({disc_patch(PATCH_TARGET_DISC_RAW, raw_at + 100, {0x11, 0x11}, {0xA1, 0xA2}),
         disc_patch(PATCH_TARGET_DISC_USER, user_at + 10, {0x11}, {0xB1})});
    mod_enable_disc_patching();
    struct Case {
        const char* name;
        uint8_t mode;
        bool form2;
        bool user_patched;
    };
    for (const Case& c : {Case{"mode 2 form 1", 2, false, true}, Case{"mode 2 form 2", 2, true, false},
                          Case{"mode 1", 1, false, false}}) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> s = raw_sector(c.mode, c.form2, 0x11);
        const std::vector<uint8_t> before = s;
        mod_patch_sector(kLba, 1, s.data(), s.size());
        EXPECT_EQ(s[100], 0xA1);
        EXPECT_EQ(s[101], 0xA2);
        EXPECT_EQ(s[24 + 10], c.user_patched ? 0xB1 : 0x11);
        size_t changed = 0;
        for (size_t i = 0; i < s.size(); ++i) changed += s[i] != before[i];
        EXPECT_EQ(changed, c.user_patched ? 3u : 2u);
        EXPECT_TRUE(std::equal(s.begin() + 2072, s.end(), before.begin() + 2072));
    }
    // A user-data read gets the user patch; another sector nothing.
    std::vector<uint8_t> user(2048, 0x11);
    mod_patch_sector(kLba, 0, user.data(), user.size());
    EXPECT_EQ(user[10], 0xB1);
    std::vector<uint8_t> other(2048, 0x11);
    mod_patch_sector(kLba + 1, 0, other.data(), other.size());
    EXPECT_EQ(other, std::vector<uint8_t>(2048, 0x11));
}

TEST_F(ModPatching, AnOverlayAcrossTwoSectorsChangesExactlyItsBytesInEach) {
    ModDiscOverlay o;
    o.target = PATCH_TARGET_DISC_USER;
    o.offset = 5 * 2048 + 2040;
    for (int i = 0; i < 20; ++i) o.payload.push_back(uint8_t(0x40 + i));
    use({}, {o});
    mod_enable_disc_patching();
    for (const bool second_first : {false, true}) {
        SCOPED_TRACE(second_first ? "second sector read first" : "in order");
        std::vector<uint8_t> a(2048, 0), b(2048, 0);
        if (second_first) mod_patch_sector(6, 0, b.data(), b.size());
        mod_patch_sector(5, 0, a.data(), a.size());
        if (!second_first) mod_patch_sector(6, 0, b.data(), b.size());
        for (int i = 0; i < 2048; ++i) {
            EXPECT_EQ(a[i], i >= 2040 ? 0x40 + (i - 2040) : 0) << "first sector byte " << i;
            EXPECT_EQ(b[i], i < 12 ? 0x48 + i : 0) << "second sector byte " << i;
        }
    }
    // The same overlay reaches the user data of a raw Form 1 sector.
    std::vector<uint8_t> s = raw_sector(2, false, 0);
    mod_patch_sector(6, 1, s.data(), s.size());
    EXPECT_EQ(s[24], 0x48);
    EXPECT_EQ(s[24 + 11], 0x53);
    EXPECT_EQ(s[24 + 12], 0);
}

// Two patches of one sector are guarded together; the first failed guard
// turns sector patching off for the rest of the run, overlays included.
TEST_F(ModPatching, ADiscGuardMismatchStopsAllSectorPatching) {
    const std::string id(64, 'a');
    ModDiscOverlay o;
    o.target = PATCH_TARGET_DISC_USER;
    o.offset = 9 * 2048;
    o.payload = {0x77};
    use({disc_patch(PATCH_TARGET_DISC_USER, 3 * 2048 + 1, {0}, {1}),
         disc_patch(PATCH_TARGET_DISC_USER, 3 * 2048 + 8, {0}, {2})},
        {o});
    std::vector<uint8_t> s(2048, 0);
    mod_patch_sector(3, 0, s.data(), s.size());  // not enabled yet
    EXPECT_EQ(s[1], 0);
    mod_enable_disc_patching();
    s[8] = 0x5A;
    testing::internal::CaptureStderr();
    mod_patch_sector(3, 0, s.data(), s.size());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kelvane: disc mod plan " + id +
                  " rejected at LBA 3+8 (expected-byte guard failed; disc overlay disabled)\n");
    EXPECT_EQ(s[1], 0);
    std::vector<uint8_t> later(2048, 0);
    mod_patch_sector(9, 0, later.data(), later.size());
    EXPECT_EQ(later[0], 0);
}

// A guard that stops the plan's changes is told to the player: a toast
// that fits the OSD's 63 bytes in the game, and a note in the store that
// the launcher takes (once) at its next start. Both guards say so.
TEST_F(ModPatching, AGuardThatStopsTheChangesIsToldInTheGameAndKeptForTheLauncher) {
    static std::vector<std::string> toasts;
    toasts.clear();
    PluginHostCalls calls;
    calls.toast = [](const char* text, int) { toasts.push_back(text); };
    plugin_set_host_calls(calls);
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("kelvane_notice_" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    m.root = root;
    EXPECT_EQ(mod_take_last_run_notice(), "");

    ModPatch disc = disc_patch(PATCH_TARGET_DISC_USER, 3 * 2048 + 8, {0}, {2});
    disc.package_id = "demo-recolour";
    use({disc});
    mod_enable_disc_patching();
    std::vector<uint8_t> s(2048, 0);
    s[8] = 0x5A;
    testing::internal::CaptureStderr();
    mod_patch_sector(3, 0, s.data(), s.size());
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0], "Mod disc changes off: demo-recolour");
    EXPECT_EQ(mod_take_last_run_notice(),
              "Mod \"demo-recolour\" does not match this game's disc: mod changes to the disc were stopped (another "
              "mod may change the same bytes).");
    EXPECT_EQ(mod_take_last_run_notice(), "");  // told once
    mod_patch_sector(3, 0, s.data(), s.size());  // patching is off: nothing more to say
    EXPECT_EQ(toasts.size(), 1u);

    // The executable's guard at the entry, for a package with a long name:
    // the toast cuts the name to fit.
    ModPatch exe = exe_patch(kBase, {1}, {2});
    exe.package_id = std::string(80, 'x');
    use({exe});
    m.exe_patch_state = EXE_PATCH_PENDING;
    testing::internal::CaptureStderr();
    mod_exe_patch_at_entry(kEntry);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(toasts.size(), 2u);
    EXPECT_EQ(toasts[1], "Mod code changes off: " + std::string(41, 'x'));
    EXPECT_EQ(mod_take_last_run_notice(), "Mod \"" + std::string(80, 'x') +
                                              "\" does not match this game's code: mod changes to the game's code "
                                              "were stopped (another mod may change the same bytes).");

    plugin_set_host_calls(PluginHostCalls{});
    std::filesystem::remove_all(root);
}

}  // namespace
