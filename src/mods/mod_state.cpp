/*
 * Works out what one package's stored state means when read against a manifest. Values come from
 * one of two places: a legacy feature uses the switch and values kept on the package itself, while
 * other features use their own entry in the feature map. Where nothing is stored, the manifest's
 * defaults stand in. The integer conditions and constraint checks read through these same lookups,
 * so they judge the effective values and not just the stored ones. Nothing here changes the state
 * or the manifest.
 */
#include "mods/mod_state.h"

#include "mods/mod_version.h"

namespace {

bool is_legacy_feature(const ModManifest& manifest, const std::string& feature_id) {
    const ManifestFeature* f = find_feature(manifest, feature_id);
    return f && f->is_legacy;
}

std::string option_label(const ModManifest& manifest, const std::string& feature_id, const std::string& option_id) {
    const ManifestOption* o = find_option(manifest, feature_id, option_id);
    return o ? o->label : option_id;
}

void set_message(std::string* message, const std::string& text) {
    if (message) *message = text;
}

}  // namespace

// An entry in the feature map can exist without a choice of on or off, so its flag counts only
// with explicit_choice set: for a feature that defaults to on, an entry with enabled false and
// explicit_choice false still gives true.
bool mod_feature_enabled(const ModManifest&, const PackageState& state, const ManifestFeature& feature) {
    if (feature.is_legacy) return state.enabled;
    auto it = state.features.find(feature.id);
    if (it != state.features.end() && it->second.explicit_choice) return it->second.enabled;
    return feature.default_enabled;
}

const ManifestFeature* find_feature(const ModManifest& manifest, const std::string& feature_id) {
    for (const ManifestFeature& f : manifest.features) {
        if (f.id == feature_id) return &f;
    }
    return nullptr;
}

// Option ids are matched within their feature, so two features may each have an option of the same
// id.
const ManifestOption* find_option(const ModManifest& manifest, const std::string& feature_id,
                                  const std::string& option_id) {
    for (const ManifestOption& o : manifest.options) {
        if (o.feature == feature_id && o.id == option_id) return &o;
    }
    return nullptr;
}

// Null for a legacy feature even if the map holds an entry under its id; callers that want its
// values read them from the package state.
const FeatureState* find_feature_state(const ModManifest& manifest, const PackageState& state,
                                       const std::string& feature_id) {
    const ManifestFeature* f = find_feature(manifest, feature_id);
    if (!f || f->is_legacy) return nullptr;
    auto it = state.features.find(feature_id);
    return it == state.features.end() ? nullptr : &it->second;
}

bool required_feature_enabled(const ModManifest& manifest, const PackageState& state, const std::string& feature_id) {
    const ManifestFeature* f = find_feature(manifest, feature_id);
    return f && mod_feature_enabled(manifest, state, *f);
}

std::string current_option_value(const ModManifest& manifest, const PackageState& state, const std::string& feature_id,
                                 const std::string& option_id) {
    const std::map<std::string, std::string>* values = nullptr;
    if (is_legacy_feature(manifest, feature_id)) {
        values = &state.values;
    } else if (const FeatureState* fs = find_feature_state(manifest, state, feature_id)) {
        values = &fs->values;
    }
    if (values) {
        auto it = values->find(option_id);
        // A stored empty string counts as a value and hides the default.
        if (it != values->end()) return it->second;
    }
    // An option the manifest does not know gives an empty string, the same as an empty default.
    const ManifestOption* o = find_option(manifest, feature_id, option_id);
    return o ? o->default_value : std::string();
}

std::filesystem::path selected_resource_path(const ModManifest& manifest, const PackageState& state,
                                             const std::string& feature_id, const std::string& resource_id) {
    // This lookup is null for a legacy feature, so such a feature gets an empty path.
    const FeatureState* fs = find_feature_state(manifest, state, feature_id);
    if (!fs) return {};
    auto it = fs->resources.find(resource_id);
    if (it == fs->resources.end()) return {};
    return std::filesystem::path(it->second);
}

bool mod_integer_condition_holds(const ModManifest& manifest, const PackageState& state, const std::string& feature_id,
                                 const ManifestPatch& patch) {
    if (!patch.has_when_integer) return true;
    int64_t v = 0;
    // Text that is not an integer fails the condition whatever the operator, so even INTEGER_OP_NE
    // does not hold then.
    if (!parse_int64_exact(current_option_value(manifest, state, feature_id, patch.when_integer_option), &v))
        return false;
    const int64_t c = patch.when_integer_value;
    switch (patch.when_integer_op) {
    case INTEGER_OP_EQ: return v == c;
    case INTEGER_OP_NE: return v != c;
    case INTEGER_OP_LT: return v < c;
    case INTEGER_OP_LE: return v <= c;
    case INTEGER_OP_GT: return v > c;
    case INTEGER_OP_GE: return v >= c;
    default: return false;
    }
}

bool check_ordered_integer(const ModManifest& manifest, const ManifestConstraint& constraint,
                           const OptionValueSource& source, std::string* message) {
    if (constraint.kind != CONSTRAINT_ORDERED_INTEGER) return false;
    const std::vector<std::string>& ids = constraint.options;
    // Compares neighbours only, which is enough to order the whole list; equal values pass. With
    // nondecreasing, 2, 5, 5 passes and 2, 5, 4 fails at i = 2 because 4 < 5. Fewer than two
    // options leave nothing to compare and pass.
    for (size_t i = 1; i < ids.size(); ++i) {
        int64_t first = 0;
        int64_t second = 0;
        if (!parse_int64_exact(source(ids[i - 1]), &first) || !parse_int64_exact(source(ids[i]), &second)) {
            set_message(message, "constraint references a non-integer value");
            return false;
        }
        const bool nondecreasing = constraint.direction == ORDER_NONDECREASING;
        const bool violated = nondecreasing ? second < first : first < second;
        if (violated) {
            set_message(message,
                        option_label(manifest, constraint.feature, ids[i - 1]) +
                            (nondecreasing ? " must be less than or equal to " : " must be greater than or equal to ") +
                            option_label(manifest, constraint.feature, ids[i]));
            return false;
        }
    }
    return true;
}

bool check_constraint(const ModManifest& manifest, const PackageState& state, const ManifestConstraint& constraint,
                      std::string* message) {
    const ManifestFeature* own = find_feature(manifest, constraint.feature);
    // A constraint binds only while its own feature is on, so one whose feature is off or unknown
    // cannot block the package.
    if (!own || !mod_feature_enabled(manifest, state, *own)) return true;
    if (constraint.kind == CONSTRAINT_ORDERED_INTEGER) {
        const OptionValueSource current = [&](const std::string& option_id) {
            return current_option_value(manifest, state, constraint.feature, option_id);
        };
        return check_ordered_integer(manifest, constraint, current, message);
    }
    if (constraint.kind == CONSTRAINT_REQUIRES_FEATURE) {
        const std::string& r = constraint.requires_feature;
        const ManifestFeature* rf = find_feature(manifest, r);
        const std::string label = rf && !rf->name.empty() ? rf->name : r;
        // Must come before the value test, because an option of a disabled feature still yields
        // its stored or default value.
        if (!required_feature_enabled(manifest, state, r)) {
            set_message(message, "requires " + label + " to be enabled");
            return false;
        }
        if (constraint.requires_option.empty()) return true;
        // Compared as text, so "1" and "01" differ.
        if (current_option_value(manifest, state, r, constraint.requires_option) == constraint.requires_value)
            return true;
        const ManifestOption* o = find_option(manifest, r, constraint.requires_option);
        const std::string olabel = o && !o->label.empty() ? o->label : constraint.requires_option;
        set_message(message, "requires " + label + " " + olabel + " = " + constraint.requires_value);
        return false;
    }
    // A kind not handled above fails, so an unknown rule is reported instead of passing unnoticed.
    set_message(message, "unsupported constraint kind");
    return false;
}

bool check_all_constraints(const ModManifest& manifest, const PackageState& state, std::string* feature_id,
                           std::string* message) {
    // Stops at the first failure in manifest order, so a package with two broken constraints
    // reports one at a time.
    for (const ManifestConstraint& c : manifest.constraints) {
        std::string text;
        if (!check_constraint(manifest, state, c, &text)) {
            if (feature_id) *feature_id = c.feature;
            if (message) *message = text;
            return false;
        }
    }
    return true;
}
