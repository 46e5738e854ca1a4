/*
 * Runs the package store against real folders: archives are installed, the store is scanned,
 * versions are removed and stale staging folders are cleared. An install stages its files under
 * .staging before they appear as packages/id/version, and a removal needs the staging folder too.
 * The manager keeps an index of what is installed, so the tests compare both that index and the
 * tree on disk after each step. A second manager on the same root shows what a scan finds without
 * knowing the first one's index. Refusals are checked by their exact message wherever the system
 * or a library adds no text of its own.
 */
#include "host/services/hash.h"
#include "mods/mod_zip.h"
#include "store_fixture.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The empty staging root may stay behind after an install, so it does not count as a difference.
// Only that exact entry is dropped; anything left inside the folder still shows up in a
// comparison.
std::vector<std::string> without_staging_root(std::vector<std::string> paths) {
    paths.erase(std::remove(paths.begin(), paths.end(), ".staging/"), paths.end());
    return paths;
}

// The versions come in the order of the index, which the tests expect to be newest first. A
// package that is not installed gives an empty list.
std::vector<std::string> versions_of(const ModManager& m, const std::string& id) {
    std::vector<std::string> out;
    if (const ModVersionMap* v = mod_find_installed(m, id)) {
        for (const auto& [version, manifest] : *v) out.push_back(version);
    }
    return out;
}

TEST_F(ModStore, InstallScanAndRemoveRoundTrip) {
    // The different ending makes a cut-off or wrongly repeated unpacking of the long run visible.
    const std::vector<uint8_t> big = bytes_of(std::string(20000, 'q') + "end");
    std::string id, version, error;
    // One entry name uses a backslash; the tree below expects it as the file big.bin in the folder
    // data.
    ASSERT_TRUE(mod_install_archive(m,
                                    archive("a1.zip", pack_manifest("alpha", "1.2.0"),
                                            {ZipSpec("data/"), ZipSpec("data\\big.bin", big, 8),
                                             ZipSpec("notes/readme.txt", bytes_of("hi"))}),
                                    &id, &version, &error))
        << error;
    EXPECT_EQ(id, "alpha");
    EXPECT_EQ(version, "1.2.0");
    EXPECT_EQ(install("a2.zip", pack_manifest("alpha", "1.10.0")), "");
    EXPECT_EQ(install("b.zip", pack_manifest("beta.pack", "0.1.0-rc.1", feature_table("main", true))), "");

    // tree() sorts by text, so 1.10.0 comes before 1.2.0 here for another reason than in the
    // version lists, where 10 is greater than 2.
    const std::vector<std::string> expected = {".staging/",
                                               "packages/",
                                               "packages/alpha/",
                                               "packages/alpha/1.10.0/",
                                               "packages/alpha/1.10.0/manifest.toml",
                                               "packages/alpha/1.2.0/",
                                               "packages/alpha/1.2.0/data/",
                                               "packages/alpha/1.2.0/data/big.bin",
                                               "packages/alpha/1.2.0/manifest.toml",
                                               "packages/alpha/1.2.0/notes/",
                                               "packages/alpha/1.2.0/notes/readme.txt",
                                               "packages/beta.pack/",
                                               "packages/beta.pack/0.1.0-rc.1/",
                                               "packages/beta.pack/0.1.0-rc.1/manifest.toml"};
    EXPECT_EQ(tree(), expected);
    EXPECT_EQ(bytes_of(tmp.read("mods/packages/alpha/1.2.0/data/big.bin")), big);
    // The index must hold the final folder, not the staging folder the files were unpacked in.
    EXPECT_EQ(m.installed.at("alpha").at("1.2.0").package_dir, root / "packages" / "alpha" / "1.2.0");
    // By number 1.10.0 is newer than 1.2.0.
    EXPECT_EQ(mod_current_manifest(m, "alpha")->version, "1.10.0");

    // A fresh manager finds the same store; loose files and folders without
    // a readable manifest are passed over without a word.
    tmp.write("mods/packages/loose.txt", "x");
    tmp.write("mods/packages/alpha/loose.txt", "x");
    // This empty folder would be the newest version by its name, but without a manifest it does
    // not count.
    fs::create_directories(root / "packages" / "alpha" / "9.9.9");
    tmp.write("mods/packages/gamma/1.0.0/manifest.toml", "not toml [");
    fs::create_symlink(tmp.path() / "nowhere", root / "packages" / "dangling");
    fs::create_symlink(tmp.path() / "nowhere", root / "packages" / "alpha" / "dangling");
    // This manager starts with an empty index, so whatever it lists below comes from the scan.
    ModManager fresh;
    mod_reset_store(fresh, root);
    ASSERT_TRUE(mod_scan_packages(fresh, &error)) << error;
    EXPECT_EQ(versions_of(fresh, "alpha"), (std::vector<std::string>{"1.10.0", "1.2.0"}));
    EXPECT_EQ(versions_of(fresh, "beta.pack"), (std::vector<std::string>{"0.1.0-rc.1"}));
    // Exactly two packages: neither "gamma" nor the links may leave an empty entry behind.
    EXPECT_EQ(fresh.installed.size(), 2u);
    EXPECT_EQ(fresh.installed.at("alpha").at("1.2.0").package_dir, root / "packages" / "alpha" / "1.2.0");

    // Removal: beta's only version is active (its feature is on by default).
    EXPECT_FALSE(mod_remove_version(fresh, "beta.pack", "0.1.0-rc.1", &error));
    EXPECT_EQ(error, "cannot remove an active package version");
    // An explicit off overrides the feature's default, so the version is no longer active and can
    // be removed.
    fresh.states["beta.pack"].features["main"] = FeatureState{false, true, {}, {}};
    ASSERT_TRUE(mod_remove_version(fresh, "beta.pack", "0.1.0-rc.1", &error)) << error;
    EXPECT_FALSE(mod_find_installed(fresh, "beta.pack"));
    EXPECT_FALSE(fs::exists(root / "packages" / "beta.pack"));  // nothing of the package is left
    ASSERT_TRUE(mod_remove_version(fresh, "alpha", "1.2.0", &error)) << error;
    EXPECT_FALSE(fs::exists(root / "packages" / "alpha" / "1.2.0"));
    EXPECT_TRUE(fs::is_directory(root / "packages" / "alpha" / "1.10.0"));  // a version left keeps the folder
    EXPECT_EQ(versions_of(fresh, "alpha"), (std::vector<std::string>{"1.10.0"}));
    EXPECT_TRUE(fs::is_empty(root / ".staging"));  // the removed folder is gone, not parked
    // A new scan must agree with the index that the removals have updated in memory.
    ASSERT_TRUE(mod_scan_packages(fresh, &error)) << error;
    EXPECT_EQ(versions_of(fresh, "alpha"), (std::vector<std::string>{"1.10.0"}));
    EXPECT_EQ(fresh.installed.size(), 1u);
    // alpha's last version goes; its folder, holding the player's other
    // files, stays with them.
    ASSERT_TRUE(mod_remove_version(fresh, "alpha", "1.10.0", &error)) << error;
    EXPECT_FALSE(fs::exists(root / "packages" / "alpha" / "1.10.0"));
    EXPECT_TRUE(fs::exists(root / "packages" / "alpha" / "loose.txt"));
}

// A package folder that is a link (the player keeps the package on another
// disk) loses its last version but stays a link, and what it leads to
// stays: a removal never takes a link.
TEST_F(ModStore, ALinkedPackageFolderStaysWhenItsLastVersionGoes) {
    ASSERT_EQ(install("l.zip", pack_manifest("linked", "1.0.0")), "");
    const fs::path elsewhere = tmp.path() / "other_disk" / "linked";
    // rename does not create parent folders, so the new place needs its parent first.
    fs::create_directories(elsewhere.parent_path());
    // Both paths lie in the temporary folder, so a plain rename is enough to play the other disk.
    fs::rename(root / "packages" / "linked", elsewhere);
    fs::create_directory_symlink(elsewhere, root / "packages" / "linked");
    // Scanning with a new manager proves that the package is found through the link, not
    // remembered from the install.
    ModManager fresh;
    mod_reset_store(fresh, root);
    std::string error;
    ASSERT_TRUE(mod_scan_packages(fresh, &error)) << error;
    ASSERT_EQ(versions_of(fresh, "linked"), (std::vector<std::string>{"1.0.0"}));
    ASSERT_TRUE(mod_remove_version(fresh, "linked", "1.0.0", &error)) << error;
    EXPECT_FALSE(mod_find_installed(fresh, "linked"));
    // The version folder is removed at the place the link leads to, while the link and the folder
    // it points at remain.
    EXPECT_FALSE(fs::exists(elsewhere / "1.0.0"));
    EXPECT_TRUE(fs::is_symlink(root / "packages" / "linked"));
    EXPECT_TRUE(fs::is_directory(elsewhere));
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// The paths a manifest names lead into the published folder, not into the
// staging folder it was first read from.
TEST_F(ModStore, InstalledManifestPathsPointIntoThePackage) {
    const std::vector<uint8_t> payload = bytes_of("overlay bytes");
    // The digest is computed from the same bytes that go into the archive, so the overlay entry
    // and its payload agree.
    const std::string tables = feature_table("main") +
                               "[[overlay]]\nfeature = \"main\"\ntarget = \"disc_user\"\noffset = 2048\n"
                               "file = \"payload/data.bin\"\nsha256 = \"" +
                               sha256_hex(payload) + "\"\n";
    std::string manifest = pack_manifest("ovl", "1.0.0", tables);
    const std::string any_game = "game_id = \"*\"\n";
    // The key belongs to the [[target]] table and has to follow its game_id line directly. Added
    // through the tables argument it would land in the last table there, and as a root key it
    // would stand before the target.
    manifest.insert(manifest.find(any_game) + any_game.size(), "disc_sha256 = \"" + std::string(64, 'a') + "\"\n");
    ASSERT_EQ(install("o.zip", manifest, {ZipSpec("payload/data.bin", payload, 8)}), "");
    const ModManifest& m1 = m.installed.at("ovl").at("1.0.0");
    ASSERT_EQ(m1.overlays.size(), 1u);
    // The manifest names a path relative to the package; after the install it must be complete and
    // lead into the published folder.
    EXPECT_EQ(m1.overlays[0].file, root / "packages" / "ovl" / "1.0.0" / "payload" / "data.bin");
    EXPECT_TRUE(fs::exists(m1.overlays[0].file));
}

TEST_F(ModStore, NoPackagesFolderScansEmpty) {
    std::string error = "untouched";
    // The made-up entry shows that a scan replaces the index even when there is nothing to read.
    m.installed["stale"]["1.0.0"] = ModManifest{};
    EXPECT_TRUE(mod_scan_packages(m, &error));
    EXPECT_TRUE(m.installed.empty());
    EXPECT_EQ(error, "untouched");
    // Scanning only looks: it must not create the mods folder.
    EXPECT_FALSE(fs::exists(root));
}

// Every refusal of the installer, with what is on disk afterwards: the store
// as it was, no staging folder and the first installation untouched.
TEST_F(ModStore, InstallRefusalsLeaveTheStoreAsItWas) {
    // keep.txt marks this first installation, so that an overwrite by a later archive with the
    // same version would be noticed.
    ASSERT_EQ(install("first.zip", pack_manifest("pack", "1.0.0"), {ZipSpec("keep.txt", bytes_of("first"))}), "");
    const std::vector<std::string> before = tree();

    // "1.0.0-" takes 6 bytes, so the length comes to exactly one over the limit: with 31 allowed,
    // 26 times x gives 32.
    const std::string long_version = "1.0.0-" + std::string(MOD_VERSION_MAX_BYTES - 6 + 1, 'x');
    // The good entry stands before the bad one, so a failure in the middle of the archive must not
    // leave the earlier file behind.
    std::vector<ZipSpec> bad_crc = {ZipSpec("a.txt", bytes_of("fine")),
                                    ZipSpec("b.bin", bytes_of("payload"), 8).set_crc(0x1234)};
    fs::path not_zip = tmp.write("in/not.zip", "PK");
    fs::path huge = tmp.path() / "in" / "huge.zip";
    {
        const std::string empty;
        tmp.write("in/huge.zip", empty);
        // Stretching an empty file to one byte over the limit gives the size without writing the
        // data.
        ASSERT_EQ(::truncate(huge.c_str(), off_t(MOD_FILE_MAX_BYTES) + 1), 0);
    }
    // An empty message marks a row that is expected to install. The version with a backslash is
    // doubled twice, once for C++ and once for TOML, so the manifest's version holds a single one.
    struct Row {
        const char* what;
        fs::path archive;
        std::string message;
    };
    const fs::path fifo = tmp.path() / "in" / "pipe.psxmod";
    // Opening a FIFO that nobody writes to can block, so the installer has to refuse it without
    // waiting for data.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The entry list is empty and the count of 4097 is passed separately, one more than the limit
    // of 4096, so no thousands of entries have to be built.
    const fs::path many = tmp.write("in/many.zip", [] {
        const auto z = build_zip({}, {"", 4097, {}});
        return std::string(z.begin(), z.end());
    }());
    const auto named = [](const fs::path& archive, const std::string& why) { return archive.string() + ": " + why; };
    // Refusals of the archive itself name it once, with the reason.
    const Row rows[] = {
        {"missing archive", tmp.path() / "in" / "none.zip",
         "cannot open " + (tmp.path() / "in" / "none.zip").string() + ": No such file or directory"},
        {"a FIFO", fifo, "cannot open " + fifo.string() + ": not a regular file (a pipe (FIFO))"},
        {"too large", huge, named(huge, "archive is too large")},
        {"not a ZIP", not_zip, named(not_zip, "not a ZIP archive")},
        {"too many entries", many, named(many, "ZIP central directory is invalid: 4097 entries, more than 4096")},
        {"unsafe name", archive("u.zip", pack_manifest("pack", "2.0.0"), {ZipSpec("../evil.txt", bytes_of("x"))}),
         named(tmp.path() / "in" / "u.zip", "unsafe ZIP path: ../evil.txt")},
        {"duplicate name", archive("d.zip", pack_manifest("pack", "2.0.0"), {ZipSpec("manifest.toml", bytes_of("x"))}),
         named(tmp.path() / "in" / "d.zip", "duplicate ZIP entry: manifest.toml")},
        {"file under a file",
         archive("f.zip", pack_manifest("pack", "2.0.0"), {ZipSpec("a", bytes_of("x")), ZipSpec("a/b", bytes_of("y"))}),
         named(tmp.path() / "in" / "f.zip", "ZIP entry is both a file and a folder: a")},
        {"manifest in a folder", tmp.write("in/folder.zip", [] {
             // archive() puts a manifest.toml at the root by itself, so an archive without one has
             // to be built by hand.
             const auto z = build_zip({ZipSpec("pack/manifest.toml", bytes_of(pack_manifest("pack", "2.0.0")))});
             return std::string(z.begin(), z.end());
         }()),
         "archive root does not contain manifest.toml"},
        {"manifest in other letter case", tmp.write("in/case.zip", [] {
             // The name must match exactly; a different first letter is not accepted as the
             // manifest.
             const auto z = build_zip({ZipSpec("Manifest.toml", bytes_of(pack_manifest("pack", "2.0.0")))});
             return std::string(z.begin(), z.end());
         }()),
         "archive root does not contain manifest.toml"},
        {"bad checksum after good entries", archive("crc.zip", pack_manifest("pack", "2.0.0"), bad_crc),
         named(tmp.path() / "in" / "crc.zip", "ZIP entry checksum failed: b.bin")},
        {"version with a slash", archive("s.zip", pack_manifest("pack", "2.0.0-a/b")),
         "package id or version is not a single folder name: 2.0.0-a/b"},
        {"version with a backslash", archive("bs.zip", pack_manifest("pack", "2.0.0-a\\\\b")),
         "package id or version is not a single folder name: 2.0.0-a\\b"},
        {"version with a dot-dot", archive("dd.zip", pack_manifest("pack", "2.0.0-..")), ""},
        {"version too long", archive("long.zip", pack_manifest("pack", long_version)),
         "package version is longer than 31 bytes: " + long_version},
        {"same archive again", tmp.path() / "in" / "first.zip", "package version is already installed"},
        {"other archive, same version", archive("same.zip", pack_manifest("pack", "1.0.0", "", "author = \"b\"\n")),
         "package version is already installed"},
    };
    // The rows share one store, so each has to leave it as it was or the rows after it would start
    // from a different state.
    for (const Row& r : rows) {
        std::string error = "untouched";
        const bool ok = mod_install_archive(m, r.archive, nullptr, nullptr, &error);
        if (r.message.empty()) {  // "2.0.0-.." is one safe folder name
            EXPECT_TRUE(ok) << r.what << ": " << error;
            std::string why;
            // The one version that does install is taken out again before the common checks. Its
            // package is not enabled, so being the newest does not protect it.
            ASSERT_TRUE(mod_remove_version(m, "pack", "2.0.0-..", &why)) << why;
        } else {
            EXPECT_FALSE(ok) << r.what;
            EXPECT_EQ(error, r.message) << r.what;
        }
        EXPECT_EQ(without_staging_root(tree()), without_staging_root(before)) << r.what;
        // The index must be unchanged as well, not only the folders.
        EXPECT_EQ(versions_of(m, "pack"), (std::vector<std::string>{"1.0.0"})) << r.what;
    }
    EXPECT_EQ(tmp.read("mods/packages/pack/1.0.0/keep.txt"), "first");

    // A manifest that does not load is reported with the archive the player
    // picked, not the staged copy that is gone.
    std::string error;
    // pack_manifest already writes a name, so the added line defines the same key twice, which
    // TOML does not allow.
    const fs::path noname = archive("noname.zip", pack_manifest("pack", "3.0.0", "", "name = 1\n"));
    EXPECT_FALSE(mod_install_archive(m, noname, nullptr, nullptr, &error));
    // Only the start is compared, since the rest is the manifest loader's own text.
    EXPECT_EQ(error.rfind(noname.string() + ": manifest.toml: ", 0), 0u) << error;
    EXPECT_EQ(error.find(".staging"), std::string::npos) << error;
    EXPECT_EQ(without_staging_root(tree()), without_staging_root(before));
}

TEST_F(ModStore, StagingLeftoverBlocksOnlyItsOwnArchive) {
    const fs::path zip = archive("p.zip", pack_manifest("pack", "1.0.0"));
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(mod_read_file_bytes(zip, &bytes, nullptr));
    // The staging name is made of the CRC-32 of the archive's bytes in decimal, so the same
    // archive meets the same folder again. The test has to compute it in the same way.
    const fs::path leftover = root / ".staging" / ("install-" + std::to_string(hash_crc32(bytes.data(), bytes.size())));
    // tmp.write takes a path below the temporary folder, hence the conversion to a relative one.
    tmp.write(fs::relative(leftover / "half.txt", tmp.path()), "half");
    std::string error;
    EXPECT_FALSE(mod_install_archive(m, zip, nullptr, nullptr, &error));
    EXPECT_EQ(error, "install staging path already exists; remove " + leftover.string());
    // The leftover is neither reused nor deleted; removing it is left to the player, as the
    // message says.
    EXPECT_EQ(tmp.read(fs::relative(leftover / "half.txt", tmp.path())), "half");
    EXPECT_FALSE(fs::exists(root / "packages"));
    // Other bytes take another staging name.
    EXPECT_EQ(install("q.zip", pack_manifest("pack", "1.0.1")), "");
}

TEST_F(ModStore, FolderFailuresBecomeMessages) {
    // The mods root is a file: no staging root.
    tmp.write("mods", "a file");
    std::string error;
    // The archive itself is written to the "in" folder beside the mods root, so it can be made
    // although the root is a file.
    EXPECT_FALSE(mod_install_archive(m, archive("p.zip", pack_manifest("pack", "1.0.0")), nullptr, nullptr, &error));
    EXPECT_EQ(error.rfind("cannot create install staging root: ", 0), 0u) << error;
    // The file has to go, because the next step needs a real folder of the same name.
    fs::remove(root);

    // "packages/pack" is a file: no package folder; nothing staged is left.
    tmp.write("mods/packages/pack", "a file");
    // This failure comes after unpacking, so the staged files must be cleaned up as well.
    EXPECT_FALSE(mod_install_archive(m, archive("p.zip", pack_manifest("pack", "1.0.0")), nullptr, nullptr, &error));
    EXPECT_EQ(error.rfind("cannot create package directory: ", 0), 0u) << error;
    EXPECT_TRUE(fs::is_empty(root / ".staging"));

    // "packages" is a file: the listing cannot be opened.
    fs::remove_all(root / "packages");
    tmp.write("mods/packages", "a file");
    // A missing packages folder is an empty store, but a file in its place is an error.
    EXPECT_FALSE(mod_scan_packages(m, &error));
    EXPECT_EQ(error.rfind("cannot scan packages: ", 0), 0u) << error;
}

TEST_F(ModStore, ScanRefusesAFolderRenamedByHand) {
    ASSERT_EQ(install("a.zip", pack_manifest("aaa", "1.0.0")), "");
    ASSERT_EQ(install("p.zip", pack_manifest("pack", "1.0.0")), "");
    // The folder now says 1.0.1 while the manifest inside still says 1.0.0. The scan fails as a
    // whole and does not skip the folder.
    fs::rename(root / "packages" / "pack" / "1.0.0", root / "packages" / "pack" / "1.0.1");
    std::string error;
    EXPECT_FALSE(mod_scan_packages(m, &error));
    EXPECT_EQ(error, "package path does not match manifest id/version: " +
                         (root / "packages" / "pack" / "1.0.1" / "manifest.toml").string());
    EXPECT_EQ(versions_of(m, "aaa"), (std::vector<std::string>{"1.0.0"}));  // what was stored before
}

TEST_F(ModStore, RemovalRefusalsInTheirOrder) {
    // Both versions of "lib" satisfy this requirement, which matters for the refusal below.
    const std::string dep_on_lib = "[[dependency]]\nid = \"lib\"\nversion = \">=1.0.0\"\n";
    ASSERT_EQ(install("l1.zip", pack_manifest("lib", "1.0.0")), "");
    ASSERT_EQ(install("l2.zip", pack_manifest("lib", "2.0.0")), "");
    ASSERT_EQ(install("app.zip", pack_manifest("app", "1.0.0", dep_on_lib)), "");
    std::string error;

    // A package that is off protects nothing; lib's current 2.0.0 is off too.
    ASSERT_TRUE(mod_remove_version(m, "lib", "1.0.0", &error)) << error;
    // The version is put back because the next checks need both versions installed.
    ASSERT_EQ(install("l1b.zip", pack_manifest("lib", "1.0.0")), "");

    m.states["app"].enabled = true;
    // "lib" itself is still off, so only the dependency of the enabled "app" can cause this
    // refusal. Version 1.0.0 satisfies >=1.0.0 and is therefore held.
    EXPECT_FALSE(mod_remove_version(m, "lib", "1.0.0", &error));
    EXPECT_EQ(error, "cannot remove a version required by app");  // although 2.0.0 would do too
    // Now 2.0.0 is both active, as the newest version of an enabled package, and required by
    // "app". The message shows which check runs first.
    m.states["lib"].enabled = true;
    // The active-version check comes first.
    EXPECT_FALSE(mod_remove_version(m, "lib", "2.0.0", &error));
    EXPECT_EQ(error, "cannot remove an active package version");
    // Another version than the current one goes while the package is on,
    // unless an enabled package depends on it.
    m.states["app"].enabled = false;
    EXPECT_TRUE(mod_remove_version(m, "lib", "1.0.0", &error)) << error;
    // The second removal of the same version fails because the first took it out of the index.
    EXPECT_FALSE(mod_remove_version(m, "lib", "1.0.0", &error));
    EXPECT_EQ(error, "package version is not installed");
    // An unknown package gives the same message as an unknown version.
    EXPECT_FALSE(mod_remove_version(m, "nobody", "1.0.0", &error));
    EXPECT_EQ(error, "package version is not installed");

    // A folder already gone counts as removed.
    m.states["lib"].enabled = false;
    fs::remove_all(root / "packages" / "lib" / "2.0.0");
    EXPECT_TRUE(mod_remove_version(m, "lib", "2.0.0", &error)) << error;
    // With its last version gone, the package leaves the index altogether.
    EXPECT_FALSE(mod_find_installed(m, "lib"));

    // A removal that cannot start leaves the version whole and indexed.
    fs::remove_all(root / ".staging");
    // With a file in place of the staging folder, the version's folder has nowhere to be moved to.
    tmp.write("mods/.staging", "a file");
    // "app" was turned off above, so neither the active check nor a dependency stands in the way
    // of the removal.
    EXPECT_FALSE(mod_remove_version(m, "app", "1.0.0", &error));
    EXPECT_EQ(error.rfind("cannot remove package version: ", 0), 0u) << error;
    EXPECT_TRUE(fs::exists(root / "packages" / "app" / "1.0.0" / "manifest.toml"));
    EXPECT_EQ(versions_of(m, "app"), (std::vector<std::string>{"1.0.0"}));
}

// No state is set at all: the feature's default alone is enough to protect the version.
TEST_F(ModStore, DefaultEnabledFeatureMakesTheVersionActive) {
    ASSERT_EQ(install("f.zip", pack_manifest("feat", "1.0.0", feature_table("main", true))), "");
    std::string error;
    EXPECT_FALSE(mod_remove_version(m, "feat", "1.0.0", &error));
    EXPECT_EQ(error, "cannot remove an active package version");
}

}  // namespace

namespace {

TEST_F(ModStore, StaleTemporariesOfGoneProcessesAreCleared) {
    // A child that ends at once supplies the number of a process that existed and is gone.
    const pid_t gone = ::fork();
    // _exit ends the child without running exit handlers or flushing output copied from the
    // parent.
    if (gone == 0) _exit(0);
    // The child has to be waited for: until then it remains in the process table, and its number
    // could still pass for a running process.
    int status = 0;
    ::waitpid(gone, &status, 0);
    const std::string me = std::to_string(::getpid()), dead = std::to_string(gone);
    // The first two names carry the ended process's number in the forms install-N.part.PID.N and
    // remove-PID-N, and only these may go. The others belong to this running process, have no
    // process number, have x in its place, or lack the last part.
    for (const std::string& name : std::vector<std::string>{"install-1.part." + dead + ".0", "remove-" + dead + "-3",
                                    "install-2.part." + me + ".0", "remove-" + me + "-1", "install-3",
                                    "install-4.part.x.0", "remove-" + dead})
        fs::create_directories(root / ".staging" / name / "inner");
    // A plain file is left alone, even with the ended process's number in its name.
    tmp.write("mods/.staging/file.part." + dead + ".0", "a file, not ours");
    mod_clear_stale_staging(m);
    std::vector<std::string> left;
    // The order in which a folder is listed is not fixed, so the names are sorted before the
    // comparison.
    for (const auto& e : fs::directory_iterator(root / ".staging")) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    std::vector<std::string> kept = {"file.part." + dead + ".0", "install-2.part." + me + ".0", "install-3",
                                     "install-4.part.x.0", "remove-" + dead, "remove-" + me + "-1"};
    // This list needs sorting too, because the process numbers in the names differ from run to
    // run.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(left, kept);
}

}  // namespace
