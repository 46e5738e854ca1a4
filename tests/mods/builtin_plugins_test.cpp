// The four enhancement plug-ins: what each reads from the enhancement
// package's options and hands to the host shell or the renderer.
#include "core/gte.h"
#include "gpu/gpu.h"
#include "host/services/host_mod.h"
#include "mods/mod_manager.h"
#include "mods/plugin_registry.h"
#include "store_fixture.h"

#include <map>

namespace {

// Declares options as a choice even when a test stores numbers or booleans in them, so odd text
// such as "8x" or "  6" can be stored as it stands. package() passes no default, so `def` is empty
// there.
ManifestOption text_option(const std::string& feature, const std::string& id, const std::string& def = "") {
    ManifestOption o;
    o.feature = feature;
    o.id = id;
    o.kind = OPTION_KIND_CHOICE;
    o.default_value = def;
    return o;
}

// `m` refers to the process-wide manager, and the host settings are process-wide too. Both are
// reset before and after a test, or one test's packages and accepted settings would show up in the
// next. `open` and `active_plan.valid` are set by hand because no store is loaded from disk here.
class BuiltinPlugins : public ::testing::Test {
protected:
    ModManager& m = mod_manager();
    void SetUp() override {
        mod_manager_init(m);
        m.open = true;
        m.active_plan.valid = true;
        host_mod_settings_reset();
    }
    void TearDown() override {
        mod_manager_init(m);
        host_mod_settings_reset();
    }
    // The enhancement package `package` with feature `feature` holding the
    // given option values (stored as the player's choices).
    void package(const std::string& package, const std::string& feature,
                 const std::map<std::string, std::string>& values) {
        ModManifest man;
        man.id = package;
        man.version = "1.0.0";
        ManifestFeature f;
        f.id = feature;
        man.features = {f};
        // An option needs two halves: its declaration in the manifest here, and the chosen value
        // in the package state below. Both use the same feature and option ids, so a lookup by
        // those ids finds the pair.
        for (const auto& [id, value] : values) man.options.push_back(text_option(feature, id));
        m.installed[package]["1.0.0"] = man;
        PackageState& st = m.states[package];
        st.enabled = true;
        st.features[feature].enabled = true;
        st.features[feature].explicit_choice = true;
        for (const auto& [id, value] : values) st.features[feature].values[id] = value;
    }
};

// Text that gives no positive whole number falls back to 4, while a number that parses goes to the
// host as it is. So "8x" ends as 4, but "2000" exceeds the host's limit of 1024 and leaves the
// setting unset. A multiplier of 0 stands for uncapped and needs the exact text "true".
TEST_F(BuiltinPlugins, FastLoadingMultiplierAndUncapped) {
    const struct {
        std::map<std::string, std::string> values;
        bool set;
        uint32_t multiplier;
    } cases[] = {
        {{{"multiplier", "8"}}, true, 8},
        {{{"multiplier", "0012"}}, true, 12},   // leading zeros
        {{{"multiplier", "  6"}}, true, 6},     // leading blanks
        {{{"multiplier", "8x"}}, true, 4},      // text after the digits
        {{{"multiplier", "0"}}, true, 4},
        {{{"multiplier", "-3"}}, true, 4},
        {{{"multiplier", ""}}, true, 4},
        {{}, true, 4},                          // no package at all
        {{{"uncapped", "true"}, {"multiplier", "8"}}, true, 0},
        {{{"uncapped", "True"}, {"multiplier", "8"}}, true, 8},
        {{{"multiplier", "2000"}}, false, 0},   // refused by the host: stays unset
    };
    for (const auto& c : cases) {
        // Rows must not inherit from each other. The row without a package follows one that stored
        // a multiplier, and the last row expects has_load_accel to be false right after a row that
        // made it true.
        m.installed.clear();
        m.states.clear();
        host_mod_settings_reset();
        if (!c.values.empty()) package("psx.enhancement.fast-loading", "fast-loading", c.values);
        plugin_call_boot("psx.fast-loading");
        const HostModSettings& s = host_mod_settings();
        // The map is sorted by key, so the label is the value of the alphabetically first option.
        // For uncapped "true" with multiplier "8" it reads "8".
        const std::string what = c.values.empty() ? "(none)" : c.values.begin()->second;
        EXPECT_EQ(s.has_load_accel, c.set) << what;
        EXPECT_EQ(s.load_multiplier, c.multiplier) << what;
        EXPECT_EQ(s.load_release_frames, 0u) << what;
    }
}

// Instant mode is divisor 0 plus a budget, which is 32 when the option is absent. A budget of 300
// is passed on and refused, since the host takes at most 256. "TRUE" does not count as true, so
// that row uses its multiplier of 2 and gets budget 0.
TEST_F(BuiltinPlugins, CdSpeedInstantBudgetAndMultiplier) {
    const struct {
        std::map<std::string, std::string> values;
        bool set;
        uint32_t divisor, budget;
    } cases[] = {
        {{{"instant", "true"}, {"instant_budget", "64"}}, true, 0, 64},
        {{{"instant", "true"}}, true, 0, 32},
        {{{"instant", "true"}, {"instant_budget", "300"}}, false, 0, 0},  // refused, not 32
        {{{"instant", "TRUE"}, {"multiplier", "2"}}, true, 2, 0},
        {{{"multiplier", "16"}}, true, 16, 0},
        {{{"multiplier", "abc"}}, true, 4, 0},
    };
    for (const auto& c : cases) {
        m.installed.clear();
        m.states.clear();
        host_mod_settings_reset();
        package("psx.enhancement.cd-speed", "cd-speed", c.values);
        plugin_call_boot("psx.cd-speed");
        const HostModSettings& s = host_mod_settings();
        EXPECT_EQ(s.has_disc_speed, c.set) << c.values.begin()->second;
        EXPECT_EQ(s.disc_divisor, c.divisor) << c.values.begin()->second;
        EXPECT_EQ(s.instant_budget, c.budget) << c.values.begin()->second;
    }
}

// The refused calls come first in each group, because the has_ flags can show that nothing was
// stored only while no call has been accepted. The pairs sit on both sides of a limit: budget 256
// and 257, divisor 1024 and 1025, release frames 60 and 61.
TEST_F(BuiltinPlugins, HostRefusesOutOfRangeValues) {
    EXPECT_EQ(host_mod_set_disc_speed(0, 0), 0);
    EXPECT_EQ(host_mod_set_disc_speed(0, 257), 0);
    EXPECT_EQ(host_mod_set_disc_speed(1025, 0), 0);
    EXPECT_FALSE(host_mod_settings().has_disc_speed);
    EXPECT_EQ(host_mod_set_disc_speed(0, 256), 1);
    EXPECT_EQ(host_mod_set_disc_speed(1024, 7), 1);
    EXPECT_EQ(host_mod_settings().instant_budget, 0u);  // no budget unless instant
    EXPECT_EQ(host_mod_set_load_accel(1025, 0), 0);
    EXPECT_EQ(host_mod_set_load_accel(4, 61), 0);
    EXPECT_FALSE(host_mod_settings().has_load_accel);
    EXPECT_EQ(host_mod_set_load_accel(1024, 60), 1);
    EXPECT_EQ(host_mod_set_bezel(""), 0);
    EXPECT_EQ(host_mod_set_bezel(nullptr), 0);
    EXPECT_FALSE(host_mod_settings().has_bezel);
}

TEST_F(BuiltinPlugins, PgxpSwitchesPrecisionOn) {
    // Each switch starts opposite to the state expected after boot, so the checks pass only if the
    // plug-in really sets all three, including turning CPU mode off.
    gte_set_precision(0);
    gpu_set_perspective_texturing(0);
    gte_set_cpu_mode(1);
    plugin_call_boot("psx.pgxp");
    EXPECT_EQ(gte_precision_enabled(), 1);
    EXPECT_EQ(gpu_perspective_texturing_on(), 1);
    EXPECT_EQ(gte_cpu_mode_enabled(), 0);  // no cpu_mode option: off
    package("psx.enhancement.pgxp", "pgxp", {{"cpu_mode", "true"}});
    plugin_call_boot("psx.pgxp");
    EXPECT_EQ(gte_cpu_mode_enabled(), 1);
    // TearDown() has no call for these core switches, so the test puts them back itself.
    gte_set_precision(0);
    gpu_set_perspective_texturing(0);
    gte_set_cpu_mode(0);
}

TEST_F(BuiltinPlugins, BezelTakesItsOwnFeaturesArtwork) {
    // Run through the plan so the resource service knows the running feature.
    m.active_plan.plugins = {{"psx.bezel", "frames", "tv"}};
    m.active_plan.resources = {{"frames", "other", "artwork", "/art/other.png"}};
    testing::internal::CaptureStdout();
    plugin_run_boot_hooks();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "kelvane: bezel artwork enabled with no image selected\n");
    EXPECT_FALSE(host_mod_settings().has_bezel);

    // The entry of feature "other" stays first in the list, so this run passes only if the lookup
    // matches the running feature "tv" and does not take the first artwork of the package.
    m.active_plan.resources.push_back({"frames", "tv", "artwork", "/art/tv.png"});
    testing::internal::CaptureStdout();
    plugin_run_boot_hooks();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "kelvane: mod selected bezel artwork /art/tv.png\n");
    EXPECT_TRUE(host_mod_settings().has_bezel);
    EXPECT_EQ(host_mod_settings().bezel_path, "/art/tv.png");
}

}  // namespace
