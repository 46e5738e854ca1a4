// The plan of this boot: built from the open store once the launcher has
// closed, or cleared for a netplay session.
#include "mods/mod_boot.h"
#include "mods/mod_manager.h"
#include "mods/mod_manifest_load.h"
#include "mods/mod_transactions.h"
#include "store_fixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>

namespace {

namespace fs = std::filesystem;

class BootPlan : public ::testing::Test {
protected:
    ModTempDir tmp;
    ModManager& m = mod_manager();
    fs::path root;
    void SetUp() override {
        root = tmp.path() / "mods";
        const std::string manifest = pack_manifest("pack", "1.0.0", "[[patch]]\ntarget = \"main_exe\"\n"
                                                                    "address = 0x80010000\nexpected = \"00\"\n"
                                                                    "replace = \"01\"\n");
        tmp.write("mods/packages/pack/1.0.0/manifest.toml", manifest);
    }
    void TearDown() override { mod_manager_init(m); }
    void open(const std::string& state) {
        if (!state.empty()) tmp.write("mods/state.toml", state);
        std::string error;
        ASSERT_TRUE(mod_open(root, "demo", 0x80010000, tmp.path() / "none.exe", &error)) << error;
    }
};

TEST_F(BootPlan, AValidPlanBecomesActiveAndTheChoicesAreSaved) {
    open("format_version = 2\n[[package]]\nid = \"pack\"\nenabled = true\n");
    std::string error = "untouched";
    ASSERT_TRUE(mod_build_boot_plan(tmp.path() / "disc.bin", &error)) << error;
    EXPECT_EQ(error, "untouched");
    EXPECT_TRUE(m.active_plan.valid);
    EXPECT_EQ(m.active_plan.plan_id, m.last_plan.plan_id);
    ASSERT_EQ(m.active_plan.patches.size(), 1u);
    EXPECT_EQ(m.fingerprinted_disc, tmp.path() / "disc.bin");
    EXPECT_TRUE(fs::exists(root / "state.toml"));
    EXPECT_NE(tmp.read("mods/state.toml"), "format_version = 2\n[[package]]\nid = \"pack\"\nenabled = true\n");
}

TEST_F(BootPlan, AnInvalidPlanNamesEveryProblemAndKeepsTheActivePlan) {
    open("format_version = 2\n[[package]]\nid = \"pack\"\nenabled = true\n");
    ASSERT_TRUE(mod_build_boot_plan({}, nullptr));
    const std::string active = m.active_plan.plan_id;
    tmp.write("mods/packages/other/1.0.0/manifest.toml",
              pack_manifest("other", "1.0.0", "[[dependency]]\nid = \"missing\"\n", "conflicts = [\"pack\"]\n"));
    std::string error;
    ASSERT_TRUE(mod_scan_packages(m, &error)) << error;
    m.states["other"].enabled = true;
    m.states["gone"].version = "1.0.0";
    m.states["pack"].version = "2.0.0";
    EXPECT_FALSE(mod_build_boot_plan({}, &error));
    EXPECT_EQ(error, "selected package/version is not installed: pack\nother requires enabled package missing");
    EXPECT_EQ(m.last_error, error);
    EXPECT_FALSE(m.last_plan.valid);
    EXPECT_EQ(m.active_plan.plan_id, active);
}

// Without any choice there is nothing to save: no state file appears, and a
// program beside a folder it cannot write still starts.
TEST_F(BootPlan, NoChoicesWriteNoStateFile) {
    open("");
    ASSERT_TRUE(mod_build_boot_plan({}, nullptr));
    EXPECT_TRUE(m.active_plan.valid);
    EXPECT_FALSE(fs::exists(root / "state.toml"));
    m.states["pack"].enabled = true;
    ASSERT_TRUE(mod_build_boot_plan({}, nullptr));
    EXPECT_TRUE(fs::exists(root / "state.toml"));
}

TEST_F(BootPlan, ClosedStoreAndNetplay) {
    std::string error = "x";
    EXPECT_TRUE(mod_build_boot_plan({}, &error));  // closed: nothing to do
    EXPECT_TRUE(mod_clear_for_netplay(&error));
    EXPECT_EQ(error, "");
    open("format_version = 2\n[[package]]\nid = \"pack\"\nenabled = true\n");
    ASSERT_TRUE(mod_build_boot_plan({}, nullptr));
    ASSERT_TRUE(m.active_plan.valid);
    const std::string stored = tmp.read("mods/state.toml");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(mod_clear_for_netplay(&error));
    // The line says what is so: the plan goes, the stored choices stay.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "kelvane: netplay runs without mods: this boot's mod plan is cleared (mods/state.toml and the "
              "installed packages are unchanged)\n");
    EXPECT_EQ(tmp.read("mods/state.toml"), stored);
    EXPECT_TRUE(m.states.at("pack").enabled);
    EXPECT_FALSE(m.active_plan.valid);
    EXPECT_TRUE(m.active_plan.patches.empty());
    EXPECT_EQ(m.installed.count("pack"), 1u);  // the store stays
}

// A package whose manifest cannot be read this run is skipped with one line
// naming the manifest and why, and its choices in state.toml are kept as
// read: with the manifest back, the package is on again with its options.
TEST_F(BootPlan, AnUnreadableManifestIsNamedOnceAndItsPackageKeepsItsChoices) {
    const fs::path manifest = root / "packages" / "pack" / "1.0.0" / "manifest.toml";
    const std::string good = tmp.read("mods/packages/pack/1.0.0/manifest.toml");
    std::string noise;
    uint32_t x = 99;
    while (noise.size() < 3000) {
        x = x * 1103515245u + 12345u;
        noise += static_cast<char>(0x80 | ((x >> 16) & 0x7F));
    }
    struct Case {
        const char* name;
        std::function<void()> damage;
        std::string reason;
    } cases[] = {
        {"random bytes", [&] { tmp.write("mods/packages/pack/1.0.0/manifest.toml", noise); }, "not valid UTF-8"},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0); }, "not a regular file (a pipe (FIFO))"},
        {"over-size",
         [&] { tmp.write("mods/packages/pack/1.0.0/manifest.toml", good + std::string(MOD_MANIFEST_MAX_BYTES, '#')); },
         std::to_string(good.size() + MOD_MANIFEST_MAX_BYTES) + " bytes, more than the " +
             std::to_string(MOD_MANIFEST_MAX_BYTES) + " allowed"},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", manifest); },
         "not a regular file (a character device)"},
        {"folder", [&] { fs::create_directory(manifest); }, "not a regular file (a directory)"},
        {"dangling link", [&] { fs::create_symlink("gone.toml", manifest); },
         "cannot open (No such file or directory)"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        mod_manager_init(m);
        fs::remove_all(root);
        fs::create_directories(manifest.parent_path());
        c.damage();
        // Not in the writer's layout, so that the build rewrites it.
        const std::string state = "format_version = 2\n[[package]]\nid = \"pack\"\nversion = \"1.0.0\"\n"
                                  "enabled = true\n[package.values]\nspeed = \"3\"\n"
                                  "[[package]]\nid = \"solo\"\nenabled = true\n";
        testing::internal::CaptureStderr();
        open(state);
        std::string error;
        EXPECT_TRUE(mod_build_boot_plan({}, &error)) << error;
        ASSERT_TRUE(mod_scan_packages(m, &error)) << error;  // a later scan says nothing again
        const std::string err = testing::internal::GetCapturedStderr();
        // One line: the manifest, the reason (its start) and what follows.
        EXPECT_EQ(err.rfind("kelvane: mods: " + manifest.string() + ": " + c.reason, 0), 0u) << err;
        const std::string tail = "; the package is skipped and its choices are kept\n";
        EXPECT_TRUE(err.size() > tail.size() && err.compare(err.size() - tail.size(), tail.size(), tail) == 0) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(m.installed.count("pack"), 0u);
        EXPECT_NE(tmp.read("mods/state.toml"), state) << "rewritten";

        fs::remove(manifest);
        tmp.write("mods/packages/pack/1.0.0/manifest.toml", good);
        mod_manager_init(m);
        open("");
        ASSERT_EQ(m.states.count("pack"), 1u) << tmp.read("mods/state.toml");
        EXPECT_TRUE(m.states.at("pack").enabled) << tmp.read("mods/state.toml");
        EXPECT_EQ(m.states.at("pack").version, "1.0.0");
        EXPECT_EQ(m.states.at("pack").values, (std::map<std::string, std::string>{{"speed", "3"}}));
        EXPECT_FALSE(m.states.at("solo").enabled) << "a package that is not installed keeps only its id";
        EXPECT_TRUE(mod_build_boot_plan({}, &error)) << error;
        EXPECT_EQ(m.active_plan.patches.size(), 1u);
    }
}

}  // namespace

namespace {

// An overlay that names the stock bytes it replaces is checked against the
// chosen disc before the plan becomes active; a failed check leaves the
// previous plan, the sector indexes and state.toml as they were.
TEST_F(BootPlan, OverlaysCheckTheirStockBytes) {
    std::string disc(4096, '\0');
    for (size_t i = 0; i < disc.size(); ++i) disc[i] = char(i * 13);
    const fs::path disc_path = tmp.write("disc.iso", disc);
    const std::string disc_sha = sha256_hex(bytes_of(disc));
    struct Case {
        const char* name;
        uint64_t offset;
        std::string expected_sha;
        std::string error;  // empty: the plan becomes active
    };
    const std::vector<Case> cases = {
        {"no stock hash", 100, "", ""},
        {"matching", 100, sha256_hex(bytes_of(disc.substr(100, 4))), ""},
        {"other bytes", 100, sha256_hex(bytes_of("abcd")), "ov/f: stock overlay range checksum failed"},
        {"past the image", 4094, sha256_hex(bytes_of("abcd")), "overlay expected range exceeds stock image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mod_manager_init(m);
        fs::remove_all(root);
        tmp.write("mods/packages/ov/1.0.0/o.bin", "WXYZ");
        tmp.write("mods/packages/ov/1.0.0/manifest.toml",
                  "format_version = 5\nid = \"ov\"\nversion = \"1.0.0\"\nname = \"ov\"\n[[target]]\ngame_id = \"*\"\n"
                  "disc_sha256 = \"" + disc_sha + "\"\n" + feature_table("f", true) +
                      "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = " + std::to_string(c.offset) +
                      "\nfile = \"o.bin\"\nsha256 = \"" + sha256_hex(bytes_of("WXYZ")) + "\"\nexpected_sha256 = \"" +
                      c.expected_sha + "\"\n");
        const std::string state = "format_version = 2\n[[package]]\nid = \"ov\"\nenabled = true\n";
        open(state);
        std::string error;
        EXPECT_EQ(mod_build_boot_plan(disc_path, &error), c.error.empty());
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(m.active_plan.valid, c.error.empty());
        EXPECT_EQ(m.overlay_user_index.count(uint32_t(c.offset / 2048)), c.error.empty() ? 1u : 0u);
        EXPECT_EQ(tmp.read("mods/state.toml") != state, c.error.empty());  // saved only by a build that passed
    }
}

// PLAY failed on one disc and the player picked another: the next build
// fingerprints the new disc, so a package made for it matches, its plan is
// resolved anew and its stock bytes are read from it.
TEST_F(BootPlan, AnotherDiscAfterAFailedBuildIsFingerprintedAndCheckedItself) {
    std::string a(4096, '\0'), b(4096, '\0');
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = char(i * 13);
        b[i] = char(i * 7 + 1);
    }
    const fs::path disc_a = tmp.write("a.iso", a), disc_b = tmp.write("b.iso", b);
    const std::string sha_a = sha256_hex(bytes_of(a)), sha_b = sha256_hex(bytes_of(b));
    mod_manager_init(m);
    fs::remove_all(root);
    tmp.write("mods/packages/ov/1.0.0/o.bin", "WXYZ");
    tmp.write("mods/packages/ov/1.0.0/manifest.toml",
              "format_version = 5\nid = \"ov\"\nversion = \"1.0.0\"\nname = \"ov\"\n[[target]]\ngame_id = \"*\"\n"
              "disc_sha256 = \"" + sha_b + "\"\n" + feature_table("f", true) +
                  "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 100\nfile = \"o.bin\"\n"
                  "sha256 = \"" + sha256_hex(bytes_of("WXYZ")) + "\"\nexpected_sha256 = \"" +
                  sha256_hex(bytes_of(b.substr(100, 4))) + "\"\n");
    open("format_version = 2\n[[package]]\nid = \"ov\"\nenabled = true\n");

    std::string error;
    EXPECT_FALSE(mod_build_boot_plan(disc_a, &error));
    EXPECT_EQ(error, "package does not target this game/image: ov");
    EXPECT_EQ(m.fingerprinted_disc, disc_a);
    EXPECT_EQ(m.disc_fingerprint, sha_a);
    EXPECT_FALSE(m.active_plan.valid);

    ASSERT_TRUE(mod_build_boot_plan(disc_b, &error)) << error;
    EXPECT_EQ(m.fingerprinted_disc, disc_b);
    EXPECT_EQ(m.disc_fingerprint, sha_b);
    EXPECT_TRUE(m.active_plan.valid);
    EXPECT_FALSE(m.active_plan.plan_id.empty());
    EXPECT_EQ(m.active_plan.plan_id, m.last_plan.plan_id);
    ASSERT_EQ(m.active_plan.overlays.size(), 1u);
    EXPECT_EQ(m.overlay_user_index.count(0u), 1u);
}

// A whole disc image can take many seconds to hash: it is hashed only once
// an enabled package exists, whether the boot's build or the launcher's
// switch enables it, and then once for the path.
TEST_F(BootPlan, TheDiscIsHashedOnlyOnceAnEnabledPackageNeedsIt) {
    std::string image(8192, '\0');
    for (size_t i = 0; i < image.size(); ++i) image[i] = char(i * 5 + 3);
    const fs::path disc = tmp.write("game.iso", image);
    const std::string sha = sha256_hex(bytes_of(image));
    mod_manager_init(m);
    fs::remove_all(root);
    tmp.write("mods/packages/fp/1.0.0/manifest.toml",
              "format_version = 1\nid = \"fp\"\nversion = \"1.0.0\"\nname = \"fp\"\n[[target]]\ngame_id = \"*\"\n"
              "disc_sha256 = \"" + sha + "\"\n");

    // Installed but switched off: nothing needs the disc's hash.
    open("format_version = 2\n[[package]]\nid = \"fp\"\nenabled = false\n");
    std::string error;
    ASSERT_TRUE(mod_build_boot_plan(disc, &error)) << error;
    EXPECT_EQ(m.fingerprinted_disc, disc);
    EXPECT_EQ(m.disc_fingerprint, "");
    EXPECT_TRUE(m.active_plan.valid);
    EXPECT_TRUE(m.active_plan.packages.empty());

    // Switched on in the launcher: the plan it shows matches the disc.
    ASSERT_TRUE(mod_txn_enable_package(m, "fp", 1)) << m.last_error;
    EXPECT_EQ(m.disc_fingerprint, sha);
    EXPECT_TRUE(m.last_plan.valid) << (m.last_plan.errors.empty() ? "" : m.last_plan.errors[0]);
    ASSERT_EQ(m.last_plan.packages.size(), 1u);

    // The image changing under the same path is not hashed again.
    tmp.write("game.iso", std::string(8192, 'x'));
    ASSERT_TRUE(mod_build_boot_plan(disc, &error)) << error;
    EXPECT_EQ(m.disc_fingerprint, sha);
    EXPECT_EQ(m.active_plan.packages.size(), 1u);

    // Enabled from the start: the boot's build hashes it.
    mod_manager_init(m);
    tmp.write("game.iso", image);
    open("format_version = 2\n[[package]]\nid = \"fp\"\nenabled = true\n");
    ASSERT_TRUE(mod_build_boot_plan(disc, &error)) << error;
    EXPECT_EQ(m.disc_fingerprint, sha);
    EXPECT_EQ(m.active_plan.packages.size(), 1u);
}

}  // namespace
