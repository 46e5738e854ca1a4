/*
 * Checks how a player's choices about installed mod packages are read, changed, refused and rolled
 * back. The fixture installs one package with features and two versions of one without, and the
 * tests work on its manager m, often setting m.states or m.installed by hand to reach a state the
 * normal calls would refuse. Plain mutations report through an error string; the mod_txn_ calls
 * report through m.last_error and m.last_plan, and undo a change that fails half-way. Opening a
 * store goes through the process-wide mod_manager(), since mod_open takes no manager argument.
 */
#include "mods/mod_boot.h"
#include "mods/mod_transactions.h"
#include "store_fixture.h"

#include <thread>

namespace {

namespace fs = std::filesystem;

// Features a, b, c, d of one package: a requires b with mode = fast, c
// requires a; d has integer options lo and hi with lo <= hi; a resource of
// each kind on a.
const std::string kFeatures =
    feature_table("a") + feature_table("b") + feature_table("c") + feature_table("d") +
    "[[option]]\nfeature = \"b\"\nid = \"mode\"\nlabel = \"Mode\"\ntype = \"choice\"\ndefault = \"slow\"\n"
    "choice = [{value = \"slow\", label = \"Slow\"}, {value = \"fast\", label = \"Fast\"}]\n"
    "[[option]]\nfeature = \"d\"\nid = \"lo\"\nlabel = \"Low\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 1\n"
    "[[option]]\nfeature = \"d\"\nid = \"hi\"\nlabel = \"High\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 5\n"
    "[[constraint]]\nfeature = \"a\"\nkind = \"requires_feature\"\nrequires_feature = \"b\"\n"
    "requires_option = \"mode\"\nrequires_value = \"fast\"\n"
    "[[constraint]]\nfeature = \"c\"\nkind = \"requires_feature\"\nrequires_feature = \"a\"\n"
    "[[constraint]]\nfeature = \"d\"\nkind = \"ordered_integer\"\ndirection = \"nondecreasing\"\noptions = [\"lo\", \"hi\"]\n"
    "[[resource]]\nfeature = \"a\"\nid = \"rom\"\nlabel = \"ROM\"\n"
    "[[resource]]\nfeature = \"a\"\nid = \"dir\"\nlabel = \"Dir\"\nformat = \"folder\"\n";

// The option names no feature and the package has no [[feature]] table, so the loader files it
// under a feature called legacy. With bounds 1 to 4 and default 2, the tests can store 3 or 4 and
// expect 0 and 9 to be refused.
const std::string kLegacyOption =
    "[[option]]\nid = \"speed\"\nlabel = \"Speed\"\ntype = \"integer\"\nmin = 1\nmax = 4\ndefault = 2\n";

class ModManagerTest : public ModStore {
protected:
    // install answers "" on success. The two legacy versions are picked so that number order and
    // text order differ: 1.10.0 is newer than 1.2.0, though it sorts first as text. A failed
    // ASSERT here also stops the test body from running.
    void SetUp() override {
        ASSERT_EQ(install("f.zip", pack_manifest("feat", "1.0.0", kFeatures)), "");
        ASSERT_EQ(install("l1.zip", pack_manifest("legacy", "1.2.0", kLegacyOption)), "");
        ASSERT_EQ(install("l2.zip", pack_manifest("legacy", "1.10.0", kLegacyOption)), "");
    }
    bool on(const std::string& feature) { return mod_package_feature_enabled(m, "feat", feature); }
};

// A version stored in m.states wins over the newest installed one, and without a pin the newest is
// used. The queries answer an unknown name with null, an empty string, an empty path or false
// instead of failing.
TEST_F(ModManagerTest, QueriesFollowThePinnedOrNewestVersion) {
    EXPECT_EQ(mod_current_manifest(m, "legacy")->version, "1.10.0");
    m.states["legacy"].version = "1.2.0";
    EXPECT_EQ(mod_current_manifest(m, "legacy")->version, "1.2.0");
    m.states["legacy"].version = "2.0.0";
    // A pin on a version that is not installed gives no manifest at all; it does not fall back to
    // 1.10.0.
    EXPECT_EQ(mod_current_manifest(m, "legacy"), nullptr);
    EXPECT_EQ(mod_current_manifest(m, "nobody"), nullptr);
    m.states.clear();

    EXPECT_EQ(mod_package_option_value(m, "legacy", "legacy", "speed"), "2");
    m.states["legacy"].values["speed"] = "3";
    EXPECT_EQ(mod_package_option_value(m, "legacy", "legacy", "speed"), "3");
    EXPECT_EQ(mod_package_option_value(m, "nobody", "legacy", "speed"), "");
    m.states["feat"].features["a"].resources["rom"] = "/x/rom.bin";
    EXPECT_EQ(mod_package_resource_path(m, "feat", "a", "rom"), fs::path("/x/rom.bin"));
    EXPECT_EQ(mod_package_resource_path(m, "legacy", "legacy", "rom"), fs::path());
    EXPECT_FALSE(mod_package_feature_enabled(m, "feat", "nope"));

    // A disc overlay's condition on another package's feature.
    ManifestOverlay cond;
    EXPECT_TRUE(mod_when_feature_holds(cond, {}, m.states));
    cond.has_when_feature = true;
    cond.when_feature_package = "feat";
    cond.when_feature_feature = "a";
    // The condition asks for feat/a to be off. Its entry exists by now, because a resource path
    // was stored above, but the feature was not switched on, so the condition holds.
    cond.when_feature_enabled = false;
    const std::map<std::string, const ModManifest*> chosen = {{"feat", mod_current_manifest(m, "feat")}};
    EXPECT_TRUE(mod_when_feature_holds(cond, chosen, m.states));
    EXPECT_TRUE(mod_when_feature_holds(cond, {}, m.states));  // not chosen: off
    // Switching a on turns the same condition false. The assignment replaces the whole entry, so
    // the resource path stored above goes with it.
    m.states["feat"].features["a"] = FeatureState{true, true, {}, {}};
    EXPECT_FALSE(mod_when_feature_holds(cond, chosen, m.states));
}

// Four threads ask for the manager at once and must get one address. Each writes its own slot of
// seen and all are joined before the slots are read, so the array needs no lock.
TEST(ModManagerInstance, OneInstanceMadeOnFirstUse) {
    ModManager* seen[4] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&seen, i] { seen[i] = &mod_manager(); });
    for (std::thread& t : threads) t.join();
    for (ModManager* p : seen) EXPECT_EQ(p, &mod_manager());
    ModManager& mm = mod_manager();
    mm.last_error = "x";
    mm.entry_pc = 5;
    mod_manager_init(mm);
    EXPECT_EQ(mm.last_error, "");
    EXPECT_EQ(mm.entry_pc, 0u);
    EXPECT_FALSE(mm.open);
    EXPECT_EQ(mm.exe_patch_state, EXE_PATCH_PENDING);
}

// Switching a feature on pulls in what it requires, options included; breaking a requirement
// switches off what depends on it. The two directions are not symmetric: mending the requirement
// does not switch the dependents back on.
TEST_F(ModManagerTest, FeatureRequirementsSwitchOnAndOff) {
    std::string error;
    ASSERT_TRUE(mod_enable_feature(m, "feat", "a", true, &error)) << error;
    EXPECT_TRUE(on("a"));
    EXPECT_TRUE(on("b"));
    // b was not named in the call, yet it counts as an explicit choice, and its mode moves from
    // the default slow to the fast that a requires.
    EXPECT_TRUE(m.states["feat"].features["b"].explicit_choice);
    EXPECT_EQ(mod_package_option_value(m, "feat", "b", "mode"), "fast");
    ASSERT_TRUE(mod_enable_feature(m, "feat", "c", true, &error)) << error;

    // b's mode away from fast switches a off, and c after it in a later pass.
    ASSERT_TRUE(mod_set_feature_option(m, "feat", "b", "mode", "slow", &error)) << error;
    EXPECT_FALSE(on("a"));
    EXPECT_FALSE(on("c"));
    EXPECT_TRUE(on("b"));
    ASSERT_TRUE(mod_set_feature_option(m, "feat", "b", "mode", "fast", &error)) << error;
    EXPECT_FALSE(on("a"));  // never switched on again

    // The chain is followed two steps down from c: c needs a, and a needs b with mode fast, so all
    // three end up on.
    ASSERT_TRUE(mod_enable_feature(m, "feat", "c", true, &error)) << error;
    EXPECT_TRUE(on("a") && on("b") && on("c"));
    ASSERT_TRUE(mod_enable_feature(m, "feat", "b", false, &error)) << error;
    EXPECT_FALSE(on("a") || on("b") || on("c"));
}

// Each feature requires the other, so the walk through the requirements comes back to its start.
// It has to notice that and stop, with both features on.
TEST_F(ModManagerTest, RequirementCycleEnds) {
    const std::string cycle = feature_table("a") + feature_table("b") +
                              "[[constraint]]\nfeature = \"a\"\nkind = \"requires_feature\"\nrequires_feature = \"b\"\n"
                              "[[constraint]]\nfeature = \"b\"\nkind = \"requires_feature\"\nrequires_feature = \"a\"\n";
    ASSERT_EQ(install("cyc.zip", pack_manifest("cyc", "1.0.0", cycle)), "");
    std::string error;
    ASSERT_TRUE(mod_enable_feature(m, "cyc", "a", true, &error)) << error;
    EXPECT_TRUE(mod_package_feature_enabled(m, "cyc", "a"));
    EXPECT_TRUE(mod_package_feature_enabled(m, "cyc", "b"));
}

// Every refusal of the mutations, with the package's entry afterwards.
TEST_F(ModManagerTest, MutationRefusals) {
    ModTempDir files;
    const fs::path file = files.write("rom.bin", "rom");
    const fs::path folder = files.path();
    std::string error;
    ASSERT_TRUE(mod_set_feature_option(m, "feat", "d", "lo", "3", &error)) << error;  // d off: no check
    // lo is 3 and hi still has its default 5, so the order holds and d can go on. From here on the
    // constraint is enforced: the row that sets hi to 2 is refused, as 3 is greater than 2.
    ASSERT_TRUE(mod_enable_feature(m, "feat", "d", true, &error)) << error;
    const ModStateMap before = m.states;

    struct Row {
        const char* what;
        std::function<bool(std::string*)> call;
        std::string message;
    };
    // All rows run against the same m, one after another. Each has to leave it unchanged, or it
    // would disturb the rows after it.
    const Row rows[] = {
        {"select missing version", [&](std::string* e) { return mod_select_version(m, "legacy", "9.0.0", e); },
         "package version is not installed"},
        {"select in unknown package", [&](std::string* e) { return mod_select_version(m, "nobody", "1.0.0", e); },
         "package version is not installed"},
        {"enable unknown package", [&](std::string* e) { return mod_enable_package(m, "nobody", true, e); },
         "package is not installed"},
        {"enable feature-style package", [&](std::string* e) { return mod_enable_package(m, "feat", true, e); },
         "feature-style packages must be enabled per feature"},
        {"unknown feature", [&](std::string* e) { return mod_enable_feature(m, "feat", "zz", true, e); },
         "unknown package feature"},
        {"legacy feature", [&](std::string* e) { return mod_enable_feature(m, "legacy", "legacy", true, e); },
         "unknown package feature"},
        {"constraint still fails",
         [&](std::string* e) { return mod_set_feature_option(m, "feat", "d", "hi", "2", e); },
         "feat/d: Low must be less than or equal to High"},
        {"unknown feature option", [&](std::string* e) { return mod_set_feature_option(m, "feat", "a", "x", "1", e); },
         "unknown feature option"},
        {"invalid feature option value",
         [&](std::string* e) { return mod_set_feature_option(m, "feat", "b", "mode", "warp", e); },
         "invalid feature option value"},
        {"package option of feature-style package",
         [&](std::string* e) { return mod_set_package_option(m, "feat", "speed", "1", e); },
         "feature-style package options must name a feature"},
        {"package option, not installed",
         [&](std::string* e) { return mod_set_package_option(m, "nobody", "speed", "1", e); },
         "package/version is not installed"},
        {"unknown package option", [&](std::string* e) { return mod_set_package_option(m, "legacy", "x", "1", e); },
         "unknown package option"},
        {"invalid package option value",
         [&](std::string* e) { return mod_set_package_option(m, "legacy", "speed", "9", e); }, "invalid option value"},
        {"unknown resource", [&](std::string* e) { return mod_set_feature_resource(m, "feat", "a", "x", file, e); },
         "unknown feature resource"},
        {"empty resource path",
         [&](std::string* e) { return mod_set_feature_resource(m, "feat", "a", "rom", fs::path(), e); },
         "resource path is empty"},
        {"folder for a file", [&](std::string* e) { return mod_set_feature_resource(m, "feat", "a", "rom", folder, e); },
         "selected resource path is not a file"},
        {"file for a folder", [&](std::string* e) { return mod_set_feature_resource(m, "feat", "a", "dir", file, e); },
         "selected resource path is not a directory"},
        {"missing path",
         [&](std::string* e) { return mod_set_feature_resource(m, "feat", "a", "rom", folder / "none", e); },
         "selected resource path is not a file"},
    };
    for (const Row& r : rows) {
        error = "untouched";
        EXPECT_FALSE(r.call(&error)) << r.what;
        EXPECT_EQ(error, r.message) << r.what;
        // An unchanged size means that refused calls add no entry, not even for a package such as
        // nobody. Comparing the values of d shows that the refused hi = 2 was not kept.
        EXPECT_EQ(m.states.size(), before.size()) << r.what;
        EXPECT_EQ(m.states.at("feat").features.at("d").values, before.at("feat").features.at("d").values) << r.what;
    }

    // A pinned version that is not installed.
    m.states["legacy"].version = "7.0.0";
    // Versions of legacy are installed, but the pin points at none of them. The message therefore
    // differs from that for an unknown package, which is "package is not installed".
    EXPECT_FALSE(mod_enable_package(m, "legacy", true, &error));
    EXPECT_EQ(error, "package/version is not installed");
    m.states.erase("legacy");

    // A requirement naming a feature the manifest no longer has.
    ASSERT_EQ(install("br.zip", pack_manifest("broken", "1.0.0", feature_table("x") + feature_table("y") +
                                                                      "[[constraint]]\nfeature = \"x\"\nkind = "
                                                                      "\"requires_feature\"\nrequires_feature = \"y\"\n")),
              "");
    // The mutation itself keeps a default entry for a package it refused.
    m.installed["broken"]["1.0.0"].features.pop_back();  // y is gone from the manifest
    // The loader refuses a requirement on an unknown feature, so the package is installed sound
    // and y is then taken out of the index. Enabling x finds the requirement without its feature.
    EXPECT_FALSE(mod_enable_feature(m, "broken", "x", true, &error));
    EXPECT_EQ(error, "x: has an invalid feature requirement");
    // An entry for broken now exists but holds no feature. The transaction form undoes such a
    // leftover, as FailedTransactionsLeaveStoreAndStateUnchanged checks with package odd.
    ASSERT_TRUE(m.states.count("broken"));
    EXPECT_TRUE(m.states.at("broken").features.empty());
}

TEST_F(ModManagerTest, ChoicesThatSucceed) {
    ModTempDir files;
    const fs::path file = files.write("rom.bin", "rom");
    std::string error;
    ASSERT_TRUE(mod_select_version(m, "legacy", "1.2.0", &error)) << error;
    EXPECT_EQ(m.states["legacy"].version, "1.2.0");
    ASSERT_TRUE(mod_enable_package(m, "legacy", true, &error)) << error;
    ASSERT_TRUE(mod_set_package_option(m, "legacy", "speed", "4", &error)) << error;
    EXPECT_TRUE(m.states["legacy"].enabled);
    EXPECT_EQ(m.states["legacy"].values["speed"], "4");
    ASSERT_TRUE(mod_set_feature_resource(m, "feat", "a", "rom", file, &error)) << error;
    ASSERT_TRUE(mod_set_feature_resource(m, "feat", "a", "dir", files.path(), &error)) << error;
    EXPECT_EQ(m.states["feat"].features["a"].resources["rom"], file.string());
    EXPECT_FALSE(m.states["feat"].features["a"].explicit_choice);
    EXPECT_EQ(mod_current_feature(m, "legacy", "legacy")->is_legacy, true);
    EXPECT_EQ(mod_current_feature(m, "feat", "zz"), nullptr);

    // A name state.toml could not hold is refused instead of breaking the file.
    const fs::path odd = files.write(std::string("bad\xff.bin"), "x");
    // The byte 0xFF cannot occur in valid UTF-8. The file itself was written just before, so the
    // name alone is the reason for the refusal.
    EXPECT_FALSE(mod_set_feature_resource(m, "feat", "a", "rom", odd, &error));
    EXPECT_EQ(error, "selected resource path is not valid UTF-8");

    mod_reset_store(m, tmp.path() / "other");
    EXPECT_EQ(m.root, tmp.path() / "other");
    EXPECT_TRUE(m.installed.empty() && m.states.empty());
}

// ---- transactions ----

TEST_F(ModManagerTest, TransactionsKeepTheLastErrorAndPlan) {
    ModPlan marked;
    marked.errors = {"earlier"};
    m.last_plan = marked;
    EXPECT_FALSE(mod_txn_enable_feature(m, "nobody", "a", 1));
    EXPECT_EQ(m.last_error, "unknown package feature");
    EXPECT_EQ(m.last_plan.errors, marked.errors);  // a failure keeps the plan
    EXPECT_FALSE(m.states.count("nobody"));

    // No plan was built this run: a success leaves no plan to show.
    EXPECT_TRUE(mod_txn_enable_feature(m, "legacy", "legacy", 1));
    EXPECT_EQ(m.last_error, "");
    // mod_enable_feature refuses the feature name legacy, but the transaction accepts it and
    // switches the package itself on.
    EXPECT_TRUE(m.states["legacy"].enabled);
    EXPECT_TRUE(m.last_plan.errors.empty());
    EXPECT_FALSE(m.last_plan.valid);

    EXPECT_TRUE(mod_txn_set_feature_option(m, "legacy", "legacy", "speed", "3"));
    EXPECT_EQ(m.states["legacy"].values["speed"], "3");
    EXPECT_TRUE(mod_txn_set_feature_option(m, "feat", "b", "mode", "fast"));
    EXPECT_TRUE(mod_txn_enable_package(m, "legacy", 0));
    EXPECT_FALSE(m.states["legacy"].enabled);
    EXPECT_TRUE(mod_txn_select_version(m, "legacy", "1.2.0"));
    EXPECT_FALSE(mod_txn_set_package_option(m, "legacy", "speed", "0"));
    EXPECT_EQ(m.last_error, "invalid option value");
    EXPECT_FALSE(mod_txn_set_feature_resource(m, "feat", "a", "rom", ""));
    EXPECT_EQ(m.last_error, "resource path is empty");

    // Once a plan build has named a disc, every success resolves again.
    m.fingerprinted_disc = tmp.path() / "disc.bin";
    // The pin is on 1.2.0 from the call further up, so 1.10.0 can go without taking the chosen
    // version away.
    EXPECT_TRUE(mod_txn_remove_version(m, "legacy", "1.10.0"));
    EXPECT_EQ(m.last_error, "");
    EXPECT_TRUE(m.last_plan.valid);
    // The plan was resolved anew: it is valid and has an id of 64 characters, where the earlier
    // success had left an invalid, empty one.
    EXPECT_EQ(m.last_plan.plan_id.size(), 64u);
}

// A transaction that fails leaves the store, the choices and state.toml
// exactly as they were, also where the operation got half-way.
TEST_F(ModManagerTest, FailedTransactionsLeaveStoreAndStateUnchanged) {
    std::string error;
    ASSERT_TRUE(mod_enable_feature(m, "feat", "a", true, &error)) << error;
    ASSERT_TRUE(mod_state_save(m, &error)) << error;
    const std::string state_before = tmp.read("mods/state.toml");
    const std::vector<std::string> tree_before = tree();
    const ModStateMap states_before = m.states;
    const size_t packages_before = m.installed.size();

    // A refused feature change that would have left a default entry.
    ModManifest odd;
    // Built by hand and put straight into the index, since the loader would refuse it: x requires
    // feature y, which the package does not have.
    odd.id = "odd";
    odd.version = "1.0.0";
    odd.features = {ManifestFeature{"x", "x", "", "", "General", false, false, false}};
    odd.constraints.push_back(ManifestConstraint{"x", CONSTRAINT_REQUIRES_FEATURE, ORDER_NONDECREASING, {}, "y", "", ""});
    m.installed["odd"]["1.0.0"] = odd;
    EXPECT_FALSE(mod_txn_enable_feature(m, "odd", "x", 1));
    EXPECT_EQ(m.last_error, "x: has an invalid feature requirement");
    m.installed.erase("odd");

    // An install whose rescan fails after the version was published: the
    // new version goes again and the index is the one from before.
    const fs::path zip = archive("new.zip", pack_manifest("newpack", "1.0.0"));
    // The folder now says 1.2.1 while its manifest says 1.2.0. The archive being installed is
    // sound, but the rescan of the whole store trips over legacy, so the install must be taken
    // back.
    fs::rename(root / "packages" / "legacy" / "1.2.0", root / "packages" / "legacy" / "1.2.1");
    EXPECT_FALSE(mod_txn_install_archive(m, zip.string()));
    EXPECT_EQ(m.last_error, "package path does not match manifest id/version: " +
                                (root / "packages" / "legacy" / "1.2.1" / "manifest.toml").string());
    fs::rename(root / "packages" / "legacy" / "1.2.1", root / "packages" / "legacy" / "1.2.0");

    // An install refused outright, and a removal that cannot start.
    EXPECT_FALSE(mod_txn_install_archive(m, (tmp.path() / "missing.zip").string()));
    // A plain file takes the place of the staging folder, which makes the removal fail. It is
    // written under another name first because .staging is still there, then the two are swapped.
    tmp.write("mods/.staging.blocker", "");
    fs::rename(root / ".staging", root / ".staging.away");
    fs::rename(root / ".staging.blocker", root / ".staging");
    EXPECT_FALSE(mod_txn_remove_version(m, "legacy", "1.2.0"));
    EXPECT_EQ(m.last_error.rfind("cannot remove package version: ", 0), 0u) << m.last_error;
    fs::remove(root / ".staging");
    fs::rename(root / ".staging.away", root / ".staging");

    // Four transactions have failed by now. Files, state.toml, index and choices must all equal
    // the snapshots, with no trace of newpack or odd.
    EXPECT_EQ(tree(), tree_before);
    EXPECT_EQ(tmp.read("mods/state.toml"), state_before);
    EXPECT_EQ(m.installed.size(), packages_before);
    EXPECT_FALSE(m.installed.count("newpack"));
    ASSERT_EQ(m.states.size(), states_before.size());
    EXPECT_TRUE(mod_package_feature_enabled(m, "feat", "a"));
    EXPECT_FALSE(m.states.count("odd"));

    // The same install succeeds once the store is sound, and pins the version.
    EXPECT_TRUE(mod_txn_install_archive(m, zip.string())) << m.last_error;
    EXPECT_EQ(m.states["newpack"].version, "1.0.0");
    EXPECT_EQ(tmp.read("mods/state.toml"), state_before);  // only a plan build writes it
    EXPECT_FALSE(mod_txn_install_archive(m, zip.string()));
    EXPECT_EQ(m.last_error, "package version is already installed");
}

// ---- opening the store ----

TEST_F(ModManagerTest, OpenScansAndReadsTheState) {
    std::string error;
    tmp.write("mods/state.toml", "format_version = 2\n[[package]]\nid = \"legacy\"\nenabled = true\n");
    // mod_open works on the process-wide manager, so its results are read from mm, while the
    // packages on disk are those the fixture installed.
    ModManager& mm = mod_manager();
    mm.last_plan.errors = {"old"};
    mm.disc_patching_disabled = true;
    ASSERT_TRUE(mod_open(root, "GAME-1", 0x80010000u, tmp.path() / "none.exe", &error)) << error;
    EXPECT_TRUE(mm.open);
    // The entry 0x80010000 is kept without its top bit.
    EXPECT_EQ(mm.entry_pc, 0x00010000u);
    EXPECT_EQ(mm.game_id, "GAME-1");
    EXPECT_TRUE(mm.last_plan.errors.empty());
    EXPECT_FALSE(mm.disc_patching_disabled);
    // none.exe is not written by this test: opening succeeds without it, and the fingerprint stays
    // empty.
    EXPECT_EQ(mm.exe_fingerprint, "");
    EXPECT_EQ(mm.installed.size(), 2u);
    EXPECT_TRUE(mm.states.at("legacy").enabled);

    tmp.write("mods/state.toml", "format_version = 9\n");
    EXPECT_FALSE(mod_open(root, "GAME-1", 0, {}, &error));
    EXPECT_EQ(error, (root / "state.toml").string() + ": unsupported state format_version");
    EXPECT_EQ(mm.last_error, error);
    // A state file of an unknown format closes the manager that the first call had opened, and the
    // message goes to both error and last_error.
    EXPECT_FALSE(mm.open);

    // A package named twice closes the store, and the boot that follows
    // leaves the player's file as it was.
    const std::string twice = "format_version = 2\n[[package]]\nid = \"legacy\"\nenabled = true\n"
                              "[[package]]\nid = \"legacy\"\n";
    tmp.write("mods/state.toml", twice);
    EXPECT_FALSE(mod_open(root, "GAME-1", 0, {}, &error));
    EXPECT_EQ(error, (root / "state.toml").string() + ": duplicate state package id: legacy");
    EXPECT_FALSE(mm.open);
    EXPECT_TRUE(mod_build_boot_plan(tmp.path() / "none.cue", &error)) << error;
    // A plan build normally writes state.toml. Here it succeeds with the store closed and must
    // leave the text byte for byte as it was.
    EXPECT_EQ(tmp.read("mods/state.toml"), twice);

    // No mods folder at all opens an empty store.
    EXPECT_TRUE(mod_open(tmp.path() / "nothing", "GAME-1", 0, {}, &error));
    EXPECT_TRUE(mm.installed.empty());
    // The manager outlives the test, so it is reset for whichever test comes next in the process.
    mod_manager_init(mm);
}

}  // namespace
