// The launcher's table over the process-wide mod store: its slots, the
// records' truncating copies and zeroing, and what each getter picks.
#include "mods/mod_api.h"
#include "mods/mod_manager.h"
#include "store_fixture.h"

#include <cstring>

namespace {

namespace fs = std::filesystem;

// Builds manifests in memory, writes them straight into the process-wide store and reads them back
// through the table's function pointers. Every test starts from the same three package ids, one
// with two versions and one pinned to a version that is absent. Tests then change the store
// between calls and expect the next getter call to show the change, so the getters must work from
// the store's present contents. Indexes passed to the getters follow the order in which the
// helpers list features, options and links, so reordering those lists breaks the expectations. The
// last test goes through the table's changing functions and reads the error text they leave.
ManifestOption option(const std::string& feature, const std::string& id, uint32_t kind, const std::string& def,
                      const std::string& disabled_by = "") {
    ManifestOption o;
    o.feature = feature;
    o.id = id;
    o.label = "Label " + id;
    o.kind = kind;
    o.default_value = def;
    o.disabled_by = disabled_by;
    o.min = -5;
    // 1LL << 40 is 1099511627776, too large for 32 bits, so the option test would catch a record
    // that narrows the maximum.
    o.max = 1LL << 40;
    o.step = 3;
    return o;
}

// Gives every package the same shape. Feature "a" has a group but no author, while "b" has its own
// author and is hidden, so the author fallback and the flag can both be checked.
ModManifest manifest(const std::string& id, const std::string& version) {
    ModManifest m;
    m.id = id;
    m.version = version;
    m.name = "Name of " + id;
    m.author = "Pack Author";
    ManifestFeature a;
    a.id = "a";
    a.name = "Feature A";
    a.group = "Looks";
    ManifestFeature b;
    b.id = "b";
    b.name = "Feature B";
    b.author = "B's own author";
    b.hidden = true;
    m.features = {a, b};
    // Order matters here: at package level index 3 is "odd", within feature "a" index 1 is
    // "detail", and the line that adds choices relies on index 2 being "mode".
    m.options = {option("a", "master", OPTION_KIND_BOOLEAN, "false"),
                 option("a", "detail", OPTION_KIND_BOOLEAN, "false", "master"),
                 option("b", "mode", OPTION_KIND_CHOICE, "slow"), option("b", "odd", 7, "1")};
    m.options[2].choices = {{"slow", "Slow"}, {"fast", "Fast"}};
    // Ten links are more than the eight a record reports, so the count must read 8 and the last
    // entry must be "link7".
    for (int i = 0; i < 10; ++i) m.author_links.push_back({"link" + std::to_string(i), "https://x/" + std::to_string(i)});
    return m;
}

class ModsApiTest : public ::testing::Test {
protected:
    ModTempDir tmp;
    ModManager& m = mod_manager();
    const ModsApi* api = mod_api_table();
    const std::string long_id = std::string(95, 'p') + "q";  // 96 bytes, the longest id

    // The entries are added after the store has been initialised and pointed at the temporary
    // folder, because the store outlives each test object.
    void SetUp() override {
        mod_manager_init(m);
        mod_reset_store(m, tmp.path() / "mods");
        // The two versions sort differently by rule: as text "10.0.0" comes first because '1' is
        // below '9', while as versions 10 is greater than 9.
        m.installed["alpha"]["9.0.0"] = manifest("alpha", "9.0.0");
        m.installed["alpha"]["10.0.0"] = manifest("alpha", "10.0.0");
        m.installed[long_id]["1.0.0"] = manifest(long_id, "1.0.0");
        m.installed["gone"]["1.0.0"] = manifest("gone", "1.0.0");
        m.states["gone"].version = "2.0.0";  // pinned to a version no longer installed
    }
    // The store is shared by the whole process, so it is initialised again to keep these packages
    // out of later tests.
    void TearDown() override { mod_manager_init(m); }

    // Writes the state directly instead of calling the table's enable_feature. Indexing creates
    // missing package and feature states, and the package and the feature each have a flag to set.
    void enable(const std::string& package, const std::string& feature) {
        PackageState& st = m.states[package];
        st.enabled = true;
        st.features[feature].enabled = true;
        st.features[feature].explicit_choice = true;
    }
};

TEST_F(ModsApiTest, SlotsZeroTwentyTwoAndTwentyThreeAreEmpty) {
    // Reading the table as an array needs it to consist of pointer-sized members without padding,
    // so that index i is slot i. The loop's 28 must not exceed the real number of slots.
    const void* const* slots = reinterpret_cast<const void* const*>(api);
    for (int i = 0; i < 28; ++i) {
        if (i == 0 || i == 22 || i == 23)
            EXPECT_EQ(slots[i], nullptr) << i;
        else
            EXPECT_NE(slots[i], nullptr) << i;
    }
}

TEST_F(ModsApiTest, PackagesInIdOrderWithRecordsCutAndZeroed) {
    // "gone" is counted although it yields no record, so a caller must expect package_info to
    // return 0 for an index below the count.
    EXPECT_EQ(api->package_count(nullptr), 3u);
    ModPackageInfo info;
    // The fill makes bytes the getter leaves alone visible: a note with only its first byte
    // cleared would fail the memcmp below.
    std::memset(&info, 0xAB, sizeof info);
    // "alpha" first (byte order); 10.0.0 is the greater version.
    ASSERT_EQ(api->package_info(nullptr, 0, &info), 1);
    EXPECT_STREQ(info.id, "alpha");
    EXPECT_STREQ(info.version, "10.0.0");
    EXPECT_EQ(info.author_link_count, 8);
    EXPECT_STREQ(info.author_links[7].name, "link7");
    EXPECT_EQ(info.option_count, 4u);
    EXPECT_EQ(info.enabled, 0u);
    EXPECT_EQ(info.removable, 1u);
    // Must be at least as long as info.note, since memcmp reads that many bytes from it.
    const char zero[256] = {};
    EXPECT_EQ(std::memcmp(info.note, zero, sizeof info.note), 0);
    EXPECT_EQ(info.has_note, 0u);
    // "gone" has no current manifest: nothing at its position.
    std::memset(&info, 0xAB, sizeof info);
    EXPECT_EQ(api->package_info(nullptr, 1, &info), 0);
    // A refused call leaves the caller's record as it was, so the fill is still there.
    EXPECT_EQ(static_cast<unsigned char>(info.id[0]), 0xABu);
    // The 96-byte id is cut to its first 95 bytes, in both records.
    ASSERT_EQ(api->package_info(nullptr, 2, &info), 1);
    // The byte that is lost is the final 'q', which leaves 95 times 'p' and room for the
    // terminator.
    EXPECT_EQ(std::string(info.id), long_id.substr(0, 95));
    for (int bad : {-1, 3}) EXPECT_EQ(api->package_info(nullptr, bad, &info), 0);
    EXPECT_EQ(api->package_info(nullptr, 0, nullptr), 0);

    // Features: two of alpha, none of gone, two of the long id.
    EXPECT_EQ(api->feature_count(nullptr), 4u);
    ModFeatureInfo f;
    ASSERT_EQ(api->feature_info(nullptr, 2, &f), 1);
    EXPECT_EQ(std::string(f.package_id), long_id.substr(0, 95));
    EXPECT_STREQ(f.feature_id, "a");
    // Feature "a" names no author, so the record takes the package's.
    EXPECT_STREQ(f.author, "Pack Author");
    EXPECT_STREQ(f.group, "Looks");
    EXPECT_EQ(f.option_count, 2u);
    ASSERT_EQ(api->feature_info(nullptr, 1, &f), 1);
    EXPECT_STREQ(f.feature_id, "b");
    EXPECT_STREQ(f.author, "B's own author");
    EXPECT_EQ(f.hidden, 1u);
    // The fixture gives "b" no links of its own, so this count comes from the package's ten, cut
    // to eight.
    EXPECT_EQ(f.author_link_count, 8);
    EXPECT_EQ(api->feature_info(nullptr, 4, &f), 0);

    enable("alpha", "a");
    ASSERT_EQ(api->package_info(nullptr, 0, &info), 1);
    EXPECT_EQ(info.enabled, 1u);
    EXPECT_EQ(info.removable, 0u);
}

TEST_F(ModsApiTest, VersionsInTextOrderWithCurrentAndRemovable) {
    EXPECT_EQ(api->package_version_count(nullptr, "alpha"), 2u);
    EXPECT_EQ(api->package_version_count(nullptr, "nobody"), 0u);
    EXPECT_EQ(api->package_version_count(nullptr, nullptr), 0u);
    // Once the package is in use its current version stops being removable, while the other
    // version stays removable.
    enable("alpha", "b");
    ModVersionInfo v;
    ASSERT_EQ(api->package_version_info(nullptr, "alpha", 0, &v), 1);
    EXPECT_STREQ(v.version, "10.0.0");
    EXPECT_EQ(v.current, 1u);
    EXPECT_EQ(v.removable, 0u);
    ASSERT_EQ(api->package_version_info(nullptr, "alpha", 1, &v), 1);
    EXPECT_STREQ(v.version, "9.0.0");
    EXPECT_EQ(v.current, 0u);
    EXPECT_EQ(v.removable, 1u);
    EXPECT_EQ(api->package_version_info(nullptr, "alpha", 2, &v), 0);
    EXPECT_EQ(api->package_version_info(nullptr, "alpha", -1, &v), 0);
}

TEST_F(ModsApiTest, OptionsValuesKindsAndDisabledBy) {
    ModOptionInfo o;
    // Package level: all four options in manifest order, the default as value.
    ASSERT_EQ(api->package_option_info(nullptr, "alpha", 3, &o), 1);
    EXPECT_STREQ(o.id, "odd");
    EXPECT_EQ(o.kind, 2u);  // an unknown kind reads as integer
    EXPECT_EQ(o.max, 1LL << 40);
    EXPECT_EQ(o.step, 3);
    EXPECT_EQ(api->package_option_info(nullptr, "alpha", 4, &o), 0);

    // The feature's master option at "true" disables its detail option.
    ASSERT_EQ(api->feature_option_info(nullptr, "alpha", "a", 1, &o), 1);
    EXPECT_STREQ(o.id, "detail");
    // Nothing is stored for "master" yet, so its default "false" applies and "detail" stays
    // usable.
    EXPECT_EQ(o.disabled, 0u);
    enable("alpha", "a");
    m.states["alpha"].features["a"].values["master"] = "true";
    ASSERT_EQ(api->feature_option_info(nullptr, "alpha", "a", 1, &o), 1);
    EXPECT_EQ(o.disabled, 1u);
    ASSERT_EQ(api->feature_option_info(nullptr, "alpha", "a", 0, &o), 1);
    // The stored text replaces the value only; the manifest's default is still reported beside it.
    EXPECT_STREQ(o.value, "true");
    EXPECT_STREQ(o.default_value, "false");
    EXPECT_EQ(api->feature_option_info(nullptr, "alpha", "a", 2, &o), 0);

    ModChoiceInfo c;
    ASSERT_EQ(api->feature_option_choice(nullptr, "alpha", "b", "mode", 1, &c), 1);
    EXPECT_STREQ(c.value, "fast");
    EXPECT_STREQ(c.label, "Fast");
    // "mode" belongs to "b", so asking for it under "a" finds nothing, while the package-level
    // call finds it without a feature.
    EXPECT_EQ(api->feature_option_choice(nullptr, "alpha", "a", "mode", 0, &c), 0);
    EXPECT_EQ(api->package_option_choice(nullptr, "alpha", "mode", 2, &c), 0);
    ASSERT_EQ(api->package_option_choice(nullptr, "alpha", "mode", 0, &c), 1);
    EXPECT_STREQ(c.label, "Slow");
}

TEST_F(ModsApiTest, ConflictsNameTheOtherSideEitherWay) {
    ModConflict c;
    c.message = "both patch the same bytes";
    c.location = "exe 0x80010000";
    c.package_id = "alpha";
    c.feature_id = "a";
    c.other_package_id = long_id;
    c.other_feature_id = "b";
    // Conflicts are read from last_plan, not from active_plan, and this one is stored once with
    // alpha's "a" as the first side.
    m.last_plan.conflicts = {c};
    EXPECT_EQ(api->feature_conflict_count(nullptr, "alpha", "a"), 1u);
    EXPECT_EQ(api->feature_conflict_count(nullptr, long_id.c_str(), "b"), 1u);
    // Package and feature must match on the same side: "b" occurs in the conflict, but for the
    // other package.
    EXPECT_EQ(api->feature_conflict_count(nullptr, "alpha", "b"), 0u);
    ModConflictInfo info;
    ASSERT_EQ(api->feature_conflict_info(nullptr, "alpha", "a", 0, &info), 1);
    EXPECT_EQ(info.kind, 2);
    EXPECT_EQ(std::string(info.other_package), long_id.substr(0, 95));
    EXPECT_STREQ(info.other_feature, "b");
    EXPECT_STREQ(info.location, "exe 0x80010000");
    // Asked from the second side, the getter swaps the roles and names the first side as the other
    // one.
    ASSERT_EQ(api->feature_conflict_info(nullptr, long_id.c_str(), "b", 0, &info), 1);
    EXPECT_STREQ(info.other_package, "alpha");
    EXPECT_STREQ(info.other_feature, "a");
    EXPECT_EQ(api->feature_conflict_info(nullptr, "alpha", "a", 1, &info), 0);

    ModFeatureInfo f;
    ASSERT_EQ(api->feature_info(nullptr, 0, &f), 1);
    EXPECT_EQ(f.has_conflict, 1u);
    EXPECT_STREQ(f.conflict_message, "both patch the same bytes");
}

TEST_F(ModsApiTest, ResourceStatusFollowsTheSelectedPath) {
    ManifestResource file;
    file.feature = "a";
    file.id = "rom";
    file.required = true;
    // Copied after feature and required are set, so the folder resource shares them and differs
    // only in id and format.
    ManifestResource folder = file;
    folder.id = "dir";
    folder.format = "folder";
    // Only 10.0.0 gets resources, because it is the current version and the one the getters read.
    m.installed["alpha"]["10.0.0"].resources = {file, folder};
    const fs::path existing = tmp.write("art.png", "x");
    // A path of the wrong sort counts as missing: the folder given for "rom" and the file given
    // for "dir" both exist, yet neither is valid.
    struct Case {
        const char* resource;
        std::string path;
        const char* status;
        uint32_t valid;
    } cases[] = {
        {"rom", "", "Not selected", 0},
        {"rom", existing.string(), "Selected", 1},
        {"rom", (tmp.path() / "absent.png").string(), "Selected path is missing", 0},
        {"rom", tmp.path().string(), "Selected path is missing", 0},
        {"dir", existing.string(), "Selected path is missing", 0},
        {"dir", tmp.path().string(), "Selected", 1},
    };
    EXPECT_EQ(api->resource_count(nullptr, "alpha", "a"), 2u);
    for (const Case& c : cases) {
        m.states["alpha"].features["a"].resources[c.resource] = c.path;
        ModResourceInfo r;
        const int index = std::strcmp(c.resource, "rom") == 0 ? 0 : 1;
        ASSERT_EQ(api->resource_info(nullptr, "alpha", "a", index, &r), 1);
        EXPECT_STREQ(r.status, c.status) << c.resource << " " << c.path;
        EXPECT_EQ(r.valid, c.valid) << c.resource << " " << c.path;
        // The path is reported even when it is not valid, so the caller can show what was chosen.
        EXPECT_EQ(std::string(r.path), c.path);
        EXPECT_EQ(r.required, 1u);
    }
    ModResourceInfo r;
    EXPECT_EQ(api->resource_info(nullptr, "alpha", "a", 2, &r), 0);
    EXPECT_EQ(api->resource_info(nullptr, "alpha", "b", 0, &r), 0);
}

TEST_F(ModsApiTest, ChangersRefuseNullsAndReportFailures) {
    // A marker text: a call refused for a null argument must not touch the last error, whereas a
    // call that runs and fails must replace it.
    m.last_error = "before";
    EXPECT_EQ(api->install_archive(nullptr, nullptr), 0);
    EXPECT_EQ(api->enable_feature(nullptr, "alpha", nullptr, 1), 0);
    EXPECT_EQ(api->set_feature_option(nullptr, "alpha", "a", "master", nullptr), 0);
    EXPECT_EQ(api->set_feature_resource(nullptr, nullptr, "a", "rom", "/x"), 0);
    EXPECT_STREQ(api->get_last_error(nullptr), "before");  // nothing ran

    EXPECT_EQ(api->install_archive(nullptr, (tmp.path() / "missing.zip").c_str()), 0);
    EXPECT_STRNE(api->get_last_error(nullptr), "");
    EXPECT_STRNE(api->get_last_error(nullptr), "before");
    EXPECT_EQ(api->enable_feature(nullptr, "alpha", "nope", 1), 0);

    ASSERT_EQ(api->enable_feature(nullptr, "alpha", "a", 1), 1);
    // A success clears the text left by the failed call before it.
    EXPECT_STREQ(api->get_last_error(nullptr), "");
    EXPECT_TRUE(mod_package_feature_enabled(m, "alpha", "a"));

    // A closed store has no plan to build: success, nothing changes.
    m.open = false;
    EXPECT_EQ(api->rebuild_plan(nullptr, nullptr), 1);
    EXPECT_FALSE(m.active_plan.valid);
}

}  // namespace
