/*
 * Checks the rules that combine a manifest with the player's stored state: whether a feature is
 * on, which option value and resource path apply, and whether integer conditions and constraints
 * hold. Everything happens in memory. The helpers build small manifests, and each test changes a
 * PackageState and asks again, so the answers show which of default, stored value and explicit
 * choice wins. Constraint checks build on those same answers, which is why their tests rely on the
 * defaults given here.
 */
#include "mods/mod_state.h"

#include <gtest/gtest.h>

namespace {

ManifestFeature feature(const std::string& id, const std::string& name, bool default_enabled = false) {
    ManifestFeature f;
    f.id = id;
    f.name = name;
    f.default_enabled = default_enabled;
    return f;
}

// The default is passed as text for integer options too, since states hold option values as
// strings.
ManifestOption option(const std::string& feature, const std::string& id, const std::string& label,
                      const std::string& def, uint32_t kind = OPTION_KIND_INTEGER) {
    ManifestOption o;
    o.feature = feature;
    o.id = id;
    o.label = label;
    o.default_value = def;
    o.kind = kind;
    o.min = -100;
    o.max = 100;
    return o;
}

// A manifest of the older shape: its single feature has no switch of its own, and its values sit
// directly in the package state.
ModManifest legacy_manifest() {
    ModManifest m;
    ManifestFeature f = feature("legacy", "Pack");
    f.is_legacy = true;
    f.default_enabled = true;  // ignored: the package switch decides
    m.features = {f};
    m.options = {option("legacy", "speed", "Speed", "2")};
    return m;
}

// The empty texts are there on purpose. "audio" has no name and option "c" no label, and the
// message tests below rely on the two being treated differently. Only "gfx" is on by default.
ModManifest feature_manifest() {
    ModManifest m;
    m.features = {feature("gfx", "Graphics", true), feature("audio", "", false), feature("extra", "Extras", false)};
    m.options = {option("gfx", "a", "Alpha", "1"), option("gfx", "b", "Beta", "2"), option("gfx", "c", "", "3"),
                 option("audio", "mode", "Mode", "stereo", OPTION_KIND_CHOICE),
                 option("extra", "level", "Level", "1")};
    return m;
}

// The constraint is tied to "gfx", which is on by default, so it applies unless a test turns that
// feature off.
ManifestConstraint ordered(const std::vector<std::string>& options, uint32_t direction) {
    ManifestConstraint c;
    c.feature = "gfx";
    c.kind = CONSTRAINT_ORDERED_INTEGER;
    c.direction = direction;
    c.options = options;
    return c;
}

TEST(ModState, LegacyFeatureFollowsThePackageSwitch) {
    const ModManifest m = legacy_manifest();
    PackageState s;
    // The feature's own default is on, yet the result is off because the package switch is.
    EXPECT_FALSE(mod_feature_enabled(m, s, m.features[0]));
    s.enabled = true;
    EXPECT_TRUE(mod_feature_enabled(m, s, m.features[0]));
    s.values["speed"] = "7";
    EXPECT_EQ(current_option_value(m, s, "legacy", "speed"), "7");
    // Legacy features have no FeatureState and no resources.
    s.features["legacy"].resources["bios"] = "/x";
    // The entry made just above exists in the state, but for a legacy feature it is not looked at.
    EXPECT_EQ(find_feature_state(m, s, "legacy"), nullptr);
    EXPECT_TRUE(selected_resource_path(m, s, "legacy", "bios").empty());
}

TEST(ModState, ExplicitFeatureStateWinsOverDefault) {
    const ModManifest m = feature_manifest();
    PackageState s;
    EXPECT_TRUE(mod_feature_enabled(m, s, m.features[0]));
    // Only a value set: explicit clear, the default still applies.
    s.features["gfx"].values["a"] = "5";
    // Off without explicit_choice does not count as a choice, so the feature stays on until the
    // flag is set below.
    s.features["gfx"].enabled = false;
    EXPECT_TRUE(mod_feature_enabled(m, s, m.features[0]));
    s.features["gfx"].explicit_choice = true;
    EXPECT_FALSE(mod_feature_enabled(m, s, m.features[0]));
    EXPECT_FALSE(required_feature_enabled(m, s, "gfx"));
    // A feature the manifest does not have counts as not enabled.
    EXPECT_FALSE(required_feature_enabled(m, s, "missing"));
}

TEST(ModState, CurrentValuesAndResourcePaths) {
    const ModManifest m = feature_manifest();
    PackageState s;
    EXPECT_EQ(current_option_value(m, s, "gfx", "a"), "1");  // no FeatureState: default
    s.features["gfx"].values["b"] = "9";
    // The feature now has a state, but it holds only "b"; "a" still falls back to its default of
    // 1.
    EXPECT_EQ(current_option_value(m, s, "gfx", "a"), "1");
    EXPECT_EQ(current_option_value(m, s, "gfx", "b"), "9");
    // An unknown option and an unknown feature both give an empty string, not an error.
    EXPECT_EQ(current_option_value(m, s, "gfx", "nope"), "");
    EXPECT_EQ(current_option_value(m, s, "nope", "a"), "");

    EXPECT_TRUE(selected_resource_path(m, s, "gfx", "art").empty());
    s.features["gfx"].resources["art"] = "/home/p/art.png";
    EXPECT_EQ(selected_resource_path(m, s, "gfx", "art"), std::filesystem::path("/home/p/art.png"));
    EXPECT_TRUE(selected_resource_path(m, s, "gfx", "other").empty());
    s.features["ghost"].resources["art"] = "/x";
    // A stored path is not enough: "ghost" is not in the manifest, so its resource is ignored.
    EXPECT_TRUE(selected_resource_path(m, s, "ghost", "art").empty());
}

TEST(ModState, IntegerConditions) {
    const ModManifest m = feature_manifest();
    ManifestPatch p;
    EXPECT_TRUE(mod_integer_condition_holds(m, PackageState(), "audio", p));  // no condition
    p.has_when_integer = true;
    p.when_integer_option = "a";
    p.when_integer_value = 5;
    // Each value is compared with 5. Only plain integers count: as a number "007" would be greater
    // than 5, and "-0" would be less, yet both rows expect false. An empty value fails even the
    // not-equal test.
    struct Row {
        const char* value;
        uint32_t op;
        bool holds;
    } rows[] = {
        {"7", INTEGER_OP_GT, true},  {"007", INTEGER_OP_GT, false}, {"5", INTEGER_OP_EQ, true},
        {"5", INTEGER_OP_NE, false}, {"4", INTEGER_OP_LT, true},    {"5", INTEGER_OP_LE, true},
        {"5", INTEGER_OP_GE, true},  {"6", INTEGER_OP_LE, false},   {"", INTEGER_OP_NE, false},
        {"-0", INTEGER_OP_LT, false}, {"+7", INTEGER_OP_GT, false}, {"7", 6, false},
    };
    for (const Row& r : rows) {
        PackageState s;
        s.features["gfx"].values["a"] = r.value;
        p.when_integer_op = r.op;
        EXPECT_EQ(mod_integer_condition_holds(m, s, "gfx", p), r.holds) << r.value << " op " << r.op;
    }
}

TEST(ModState, OrderedIntegerMessagesNameTheFirstBrokenPair) {
    ModManifest m = feature_manifest();
    // Neighbours are compared from left to right and the first problem ends the check. For 2, 1, x
    // the first pair is already broken, so the message names Alpha and Beta; for 1, 2, x that pair
    // holds and the check gets as far as the x. Equal neighbours satisfy both directions.
    struct Row {
        const char* a;
        const char* b;
        const char* c;
        uint32_t direction;
        bool ok;
        const char* message;
    } rows[] = {
        // c exists with an empty label: the label is empty, not the id.
        {"1", "3", "2", ORDER_NONDECREASING, false, "Beta must be less than or equal to "},
        {"3", "1", "2", ORDER_NONINCREASING, false, "Beta must be greater than or equal to "},
        {"1", "x", "2", ORDER_NONDECREASING, false, "constraint references a non-integer value"},
        {"1", "2", "x", ORDER_NONDECREASING, false, "constraint references a non-integer value"},
        {"2", "1", "x", ORDER_NONDECREASING, false, "Alpha must be less than or equal to Beta"},
        {"5", "5", "5", ORDER_NONDECREASING, true, ""},
        {"5", "5", "5", ORDER_NONINCREASING, true, ""},
        {"1", "2", "3", ORDER_NONDECREASING, true, ""},
        {"2", "1", "0", ORDER_NONDECREASING, false, "Alpha must be less than or equal to Beta"},
    };
    for (const Row& r : rows) {
        PackageState s;
        // No explicit choice is set, so the feature is on through its default and the constraint
        // is really checked.
        s.features["gfx"].values = {{"a", r.a}, {"b", r.b}, {"c", r.c}};
        // The marker shows that the message is written only on failure.
        std::string message = "untouched";
        const ManifestConstraint c = ordered({"a", "b", "c"}, r.direction);
        EXPECT_EQ(check_constraint(m, s, c, &message), r.ok) << r.a << r.b << r.c;
        EXPECT_EQ(message, r.ok ? "untouched" : r.message);
    }
    // An unknown option id stands for its own label.
    std::string message;
    PackageState s;
    // "zz" is not in the manifest, but its stored value is still used: Alpha's default 1 is
    // compared with 0, and the pair breaks.
    s.features["gfx"].values["zz"] = "0";
    EXPECT_FALSE(check_ordered_integer(m, ordered({"a", "zz"}, ORDER_NONDECREASING),
                                       [&](const std::string& id) { return current_option_value(m, s, "gfx", id); },
                                       &message));
    EXPECT_EQ(message, "Alpha must be less than or equal to zz");
    // One option forms no pair, so the check holds without its value having to be an integer, and
    // no message string is needed.
    EXPECT_TRUE(check_ordered_integer(m, ordered({"a"}, ORDER_NONDECREASING),
                                      [](const std::string&) { return std::string("x"); }, nullptr));
    // Both values would be 1 and in order, so only the constraint's kind can cause this refusal,
    // which leaves the message alone.
    ManifestConstraint wrong_kind = ordered({"a", "b"}, ORDER_NONDECREASING);
    wrong_kind.kind = CONSTRAINT_REQUIRES_FEATURE;
    message = "untouched";
    EXPECT_FALSE(check_ordered_integer(m, wrong_kind, [](const std::string&) { return std::string("1"); }, &message));
    EXPECT_EQ(message, "untouched");
}

TEST(ModState, ConstraintsOfDisabledFeaturesHold) {
    const ModManifest m = feature_manifest();
    PackageState s;
    // With 9 before 1 the order is broken, but "gfx" is explicitly off and its constraint is not
    // applied.
    s.features["gfx"] = {false, true, {{"a", "9"}, {"b", "1"}}, {}};
    EXPECT_TRUE(check_constraint(m, s, ordered({"a", "b"}, ORDER_NONDECREASING), nullptr));
    ManifestConstraint orphan = ordered({"a", "b"}, ORDER_NONDECREASING);
    // A constraint whose own feature the manifest lacks holds as well.
    orphan.feature = "missing";
    EXPECT_TRUE(check_constraint(m, PackageState(), orphan, nullptr));
}

TEST(ModState, RequiresFeatureMessages) {
    const ModManifest m = feature_manifest();
    // With an empty option the constraint asks only that the feature is on; otherwise that option
    // must also have the given value.
    auto needs = [](const std::string& feature, const std::string& option = "", const std::string& value = "") {
        ManifestConstraint c;
        c.feature = "gfx";
        c.kind = CONSTRAINT_REQUIRES_FEATURE;
        c.requires_feature = feature;
        c.requires_option = option;
        c.requires_value = value;
        return c;
    };
    PackageState extras_on;
    extras_on.features["extra"] = {true, true, {}, {}};
    PackageState audio_on;
    audio_on.features["audio"] = {true, true, {{"mode", "mono"}}, {}};
    // The last row asks for an option that "extra" does not have. Its current value is empty and
    // so not 2, and the message falls back to the option's id, as it does for a feature without a
    // name.
    struct Row {
        ManifestConstraint c;
        const PackageState* state;
        bool ok;
        const char* message;
    } rows[] = {
        {needs("extra"), &extras_on, true, ""},
        {needs("extra"), &audio_on, false, "requires Extras to be enabled"},
        {needs("ghost"), &audio_on, false, "requires ghost to be enabled"},
        {needs("audio"), &extras_on, false, "requires audio to be enabled"},  // empty name: the id
        {needs("extra", "level", "1"), &extras_on, true, ""},
        {needs("extra", "level", "2"), &extras_on, false, "requires Extras Level = 2"},
        {needs("audio", "mode", "stereo"), &audio_on, false, "requires audio Mode = stereo"},
        {needs("extra", "nolabel", "2"), &extras_on, false, "requires Extras nolabel = 2"},
    };
    for (const Row& r : rows) {
        std::string message = "untouched";
        EXPECT_EQ(check_constraint(m, *r.state, r.c, &message), r.ok) << r.c.requires_feature;
        EXPECT_EQ(message, r.ok ? "untouched" : r.message);
    }
    ManifestConstraint odd = needs("extra");
    // A kind the code does not know fails with a message and is not passed over as satisfied.
    odd.kind = 9;
    std::string message;
    EXPECT_FALSE(check_constraint(m, PackageState(), odd, &message));
    EXPECT_EQ(message, "unsupported constraint kind");
}

TEST(ModState, AllConstraintsStopAtTheFirstFailure) {
    ModManifest m = feature_manifest();
    ManifestConstraint first = ordered({"a", "b"}, ORDER_NONDECREASING);
    ManifestConstraint second;
    second.feature = "gfx";
    second.kind = CONSTRAINT_REQUIRES_FEATURE;
    second.requires_feature = "extra";
    // The order matters. With the defaults a = 1 and b = 2 the first constraint holds, so the
    // report comes from the second, since "extra" is off.
    m.constraints = {first, second};
    PackageState s;
    std::string feature_id = "none";
    std::string message;
    EXPECT_FALSE(check_all_constraints(m, s, &feature_id, &message));
    EXPECT_EQ(feature_id, "gfx");
    EXPECT_EQ(message, "requires Extras to be enabled");
    // Now 3 before 2 breaks the first constraint. The second is still broken as well, but only the
    // first is reported.
    s.features["gfx"].values = {{"a", "3"}, {"b", "2"}};
    EXPECT_FALSE(check_all_constraints(m, s, &feature_id, &message));
    EXPECT_EQ(message, "Alpha must be less than or equal to Beta");
    // Clearing the values brings back the defaults, which satisfy the first constraint; turning
    // "extra" on satisfies the second.
    s.features["gfx"].values.clear();
    s.features["extra"] = {true, true, {}, {}};
    EXPECT_TRUE(check_all_constraints(m, s, nullptr, nullptr));
}

}  // namespace
