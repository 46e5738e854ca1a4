/*
 * Answers questions about installed packages and changes the player's choices for them, all in the
 * ModManager's memory. A query first picks the package's current manifest from `installed` and its
 * state, then looks up a feature, option or resource in it. Changes that can break feature
 * constraints are tried on a copy of the package's state, adjusted, checked as a whole and only
 * then moved into `states`. Packages with only the implicit feature keep their switch and values
 * on the package entry, while the others keep them per feature, so each kind has its own setters.
 */
#include "mods/mod_manager.h"

#include "config/toml_file.h"
#include "mods/mod_resolve.h"
#include "mods/mod_version.h"

#include <algorithm>
#include <system_error>

namespace fs = std::filesystem;

namespace {

bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// A package without [[feature]] tables has exactly the implicit feature.
bool is_legacy_package(const ModManifest& manifest) {
    // Both tests matter: the flag must be on the package's one and only feature.
    return manifest.features.size() == 1 && manifest.features[0].is_legacy;
}

// The tried copy replaces the package's entry when every constraint holds;
// otherwise the entry stays and the failing constraint is named after its
// feature.
bool commit_if_constraints_hold(const ModManifest& manifest, PackageState& entry, PackageState& copy,
                                const std::string& package_id, const std::string& feature_id, std::string* error) {
    std::string failing, message;
    // When the check names no feature, the one the caller was changing stands in for it in the
    // message.
    if (!check_all_constraints(manifest, copy, &failing, &message))
        return fail(error, package_id + "/" + (failing.empty() ? feature_id : failing) + ": " + message);
    // `copy` is moved from here, so callers must not read it after a successful commit.
    entry = std::move(copy);
    return true;
}

}  // namespace

// Looks a state up without adding an entry, which operator[] would do. An unknown package gets one
// shared default object. Other results refer into the map, so they must not be kept past the
// removal of that entry.
const PackageState& mod_state_or_default(const ModStateMap& states, const std::string& package_id) {
    static const PackageState kDefault;
    auto it = states.find(package_id);
    return it == states.end() ? kDefault : it->second;
}

ModManager& mod_manager() {
    // Created on the first call and shared by the whole program.
    static ModManager manager;
    return manager;
}

// Everything goes back to defaults, so pointers and references taken from the manager's maps
// before this call are no longer valid.
void mod_manager_init(ModManager& manager) { manager = ModManager{}; }

const ModManifest* mod_current_manifest(const ModManager& manager, const std::string& package_id) {
    // The package's state takes part in the choice of version, so the result can change after
    // mod_select_version. Callers must handle null.
    return select_installed_version(manager.installed, package_id, mod_state_or_default(manager.states, package_id));
}

const ModVersionMap* mod_find_installed(const ModManager& manager, const std::string& package_id) {
    auto it = manager.installed.find(package_id);
    // Null means that no entry exists for the package. That is a separate question from whether a
    // current manifest can be chosen, and mod_enable_package asks both.
    return it == manager.installed.end() ? nullptr : &it->second;
}

bool mod_package_feature_enabled(const ModManager& manager, const std::string& package_id,
                                 const std::string& feature_id) {
    const ModManifest* m = mod_current_manifest(manager, package_id);
    // The feature lookup is skipped without a manifest, so a non-null `f` also proves that `m` can
    // be dereferenced below. An unknown package or feature simply reads as not enabled.
    const ManifestFeature* f = m ? find_feature(*m, feature_id) : nullptr;
    return f && mod_feature_enabled(*m, mod_state_or_default(manager.states, package_id), *f);
}

std::string mod_package_option_value(const ModManager& manager, const std::string& package_id,
                                     const std::string& feature_id, const std::string& option_id) {
    const ModManifest* m = mod_current_manifest(manager, package_id);
    // No current manifest gives an empty text, with no error reported.
    if (!m) return {};
    return current_option_value(*m, mod_state_or_default(manager.states, package_id), feature_id, option_id);
}

fs::path mod_package_resource_path(const ModManager& manager, const std::string& package_id,
                                   const std::string& feature_id, const std::string& resource_id) {
    const ModManifest* m = mod_current_manifest(manager, package_id);
    // As with option values, an empty path stands for a package without a current manifest.
    if (!m) return {};
    return selected_resource_path(*m, mod_state_or_default(manager.states, package_id), feature_id, resource_id);
}

bool mod_when_feature_holds(const ManifestOverlay& condition, const std::map<std::string, const ModManifest*>& chosen,
                            const ModStateMap& states) {
    // An overlay without the condition always passes.
    if (!condition.has_when_feature) return true;
    bool enabled = false;
    auto it = chosen.find(condition.when_feature_package);
    // The manifest comes from `chosen`, not from the manager's current selection, so the answer
    // fits the set of packages being worked on. A missing or null entry leaves `enabled` false.
    if (it != chosen.end() && it->second) {
        const ManifestFeature* f = find_feature(*it->second, condition.when_feature_feature);
        if (f) enabled = mod_feature_enabled(*it->second, mod_state_or_default(states, condition.when_feature_package), *f);
    }
    // The condition can ask for either state. If it wants the feature disabled, it also holds when
    // the package was not chosen or has no such feature.
    return enabled == condition.when_feature_enabled;
}

// ---- mutations ----

bool mod_select_version(ModManager& manager, const std::string& package_id, const std::string& version,
                        std::string* error) {
    const ModVersionMap* versions = mod_find_installed(manager, package_id);
    // The version must be one of the installed ones, so the map is searched for the exact text.
    if (!versions || !versions->count(version)) return fail(error, "package version is not installed");
    // Only the version changes; feature choices and values already in the entry stay there. The
    // entry is created if the package had none.
    manager.states[package_id].version = version;
    return true;
}

bool mod_enable_package(ModManager& manager, const std::string& package_id, bool enabled, std::string* error) {
    if (!mod_find_installed(manager, package_id)) return fail(error, "package is not installed");
    const ModManifest* m = mod_current_manifest(manager, package_id);
    // An installed package can still have no manifest that fits its state, hence the second check.
    if (!m) return fail(error, "package/version is not installed");
    // The package-wide switch belongs to the implicit feature alone; other packages go through
    // mod_enable_feature.
    if (!is_legacy_package(*m)) return fail(error, "feature-style packages must be enabled per feature");
    manager.states[package_id].enabled = enabled;
    return true;
}

bool mod_enable_requirements(const ModManifest& manifest, PackageState& copy, const std::string& feature_id,
                             std::vector<std::string>& on_path, std::string* error) {
    // Only the features on the current path are remembered, so a cycle ends
    // at its second visit while a feature reached two ways is walked twice.
    if (std::find(on_path.begin(), on_path.end(), feature_id) != on_path.end()) return true;
    // `feature_id` itself is not switched on here, only what it needs; mod_enable_feature does
    // that for the first one. If A requires B and B requires C, a call for A switches on B, then
    // the nested call for B switches on C.
    on_path.push_back(feature_id);
    for (const ManifestConstraint& c : manifest.constraints) {
        if (c.kind != CONSTRAINT_REQUIRES_FEATURE || c.feature != feature_id) continue;
        const ManifestFeature* required = find_feature(manifest, c.requires_feature);
        // The implicit feature cannot be required. On this failure `copy` may already hold some of
        // the changes, so the caller must discard it.
        if (!required || required->is_legacy) return fail(error, feature_id + ": has an invalid feature requirement");
        FeatureState& fs = copy.features[c.requires_feature];
        fs.enabled = true;
        fs.explicit_choice = true;
        // A requirement may also fix an option's value, which replaces the one the player had. If
        // two requirements set the same option differently, the later one stays in `copy` and the
        // check at commit judges the result.
        if (!c.requires_option.empty()) fs.values[c.requires_option] = c.requires_value;
        if (!mod_enable_requirements(manifest, copy, c.requires_feature, on_path, error)) return false;
    }
    // Taken off again so that a sibling branch can walk this feature too. The error returns skip
    // this, which is harmless because the whole attempt is then given up.
    on_path.pop_back();
    return true;
}

void mod_disable_unsatisfied(const ModManifest& manifest, PackageState& copy) {
    // Features are only ever switched off here, so the passes end.
    for (bool changed = true; changed;) {
        // One pass may not be enough, as switching a feature off can break a constraint already
        // looked at. If C requires B, B requires A, and C's constraint is listed first, then with
        // A off the first pass drops B, the second drops C and the third finds nothing to change.
        changed = false;
        for (const ManifestConstraint& c : manifest.constraints) {
            if (c.kind != CONSTRAINT_REQUIRES_FEATURE) continue;
            const ManifestFeature* own = find_feature(manifest, c.feature);
            // Features already off need nothing, and skipping them keeps `changed` from being set
            // again for the same one.
            if (!own || own->is_legacy || !mod_feature_enabled(manifest, copy, *own)) continue;
            if (check_constraint(manifest, copy, c, nullptr)) continue;
            FeatureState& fs = copy.features[c.feature];
            fs.enabled = false;
            fs.explicit_choice = true;
            changed = true;
        }
    }
}

bool mod_enable_feature(ModManager& manager, const std::string& package_id, const std::string& feature_id, bool on,
                        std::string* error) {
    const ModManifest* m = mod_current_manifest(manager, package_id);
    const ManifestFeature* f = m ? find_feature(*m, feature_id) : nullptr;
    if (!f || f->is_legacy) return fail(error, "unknown package feature");
    // This adds a default entry if there was none, and it stays even when the change fails. That
    // does no harm, since mod_state_or_default gives the same default for a missing entry.
    PackageState& entry = manager.states[package_id];
    PackageState copy = entry;
    if (on) {
        std::vector<std::string> on_path;
        // Enabling pulls in whatever the feature requires, whereas disabling drops what depends on
        // it.
        if (!mod_enable_requirements(*m, copy, feature_id, on_path, error)) return false;
        FeatureState& fs = copy.features[feature_id];
        fs.enabled = true;
        fs.explicit_choice = true;
    } else {
        FeatureState& fs = copy.features[feature_id];
        fs.enabled = false;
        fs.explicit_choice = true;
        // Must follow the switch-off above, because the sweep judges the other features by the
        // state in `copy`.
        mod_disable_unsatisfied(*m, copy);
    }
    return commit_if_constraints_hold(*m, entry, copy, package_id, feature_id, error);
}

bool mod_set_feature_option(ModManager& manager, const std::string& package_id, const std::string& feature_id,
                            const std::string& option_id, const std::string& value, std::string* error) {
    const ModManifest* m = mod_current_manifest(manager, package_id);
    const ManifestFeature* f = m ? find_feature(*m, feature_id) : nullptr;
    // The implicit feature is refused here; its options are set through mod_set_package_option.
    const ManifestOption* o = f && !f->is_legacy ? find_option(*m, feature_id, option_id) : nullptr;
    if (!o) return fail(error, "unknown feature option");
    if (!option_accepts_value(*o, value)) return fail(error, "invalid feature option value");
    PackageState& entry = manager.states[package_id];
    PackageState copy = entry;
    copy.features[feature_id].values[option_id] = value;
    // A new value can break another feature's requirement. If A requires B with a mode of "x",
    // setting that mode to "y" switches A off rather than refusing the value. Constraints that
    // still fail make the commit refuse it.
    mod_disable_unsatisfied(*m, copy);
    return commit_if_constraints_hold(*m, entry, copy, package_id, feature_id, error);
}

bool mod_set_package_option(ModManager& manager, const std::string& package_id, const std::string& option_id,
                            const std::string& value, std::string* error) {
    const ModManifest* m = mod_current_manifest(manager, package_id);
    if (!m) return fail(error, "package/version is not installed");
    if (!is_legacy_package(*m)) return fail(error, "feature-style package options must name a feature");
    // The implicit feature's options are listed in the manifest under the feature id "legacy".
    const ManifestOption* o = find_option(*m, "legacy", option_id);
    if (!o) return fail(error, "unknown package option");
    if (!option_accepts_value(*o, value)) return fail(error, "invalid option value");
    // Stored on the package entry rather than under a feature, and written directly with no
    // constraint check.
    manager.states[package_id].values[option_id] = value;
    return true;
}

bool mod_set_feature_resource(ModManager& manager, const std::string& package_id, const std::string& feature_id,
                              const std::string& resource_id, const fs::path& path, std::string* error) {
    const ModManifest* m = mod_current_manifest(manager, package_id);
    const ManifestFeature* f = m ? find_feature(*m, feature_id) : nullptr;
    const ManifestResource* r = nullptr;
    if (f && !f->is_legacy) {
        for (const ManifestResource& each : m->resources) {
            // Both ids must match, so two features may each have a resource with the same id.
            if (each.feature == feature_id && each.id == resource_id) {
                r = &each;
                break;
            }
        }
    }
    if (!r) return fail(error, "unknown feature resource");
    if (path.empty()) return fail(error, "resource path is empty");
    // With an error code the file tests return false instead of throwing, so an unreachable path
    // ends in the ordinary refusal.
    std::error_code ec;
    if (r->format == "directory" || r->format == "folder") {
        if (!fs::is_directory(path, ec)) return fail(error, "selected resource path is not a directory");
    } else if (!fs::is_regular_file(path, ec)) {
        return fail(error, "selected resource path is not a file");
    }
    // state.toml is UTF-8 text: a name it cannot hold would make the next
    // start-up refuse the whole file.
    const std::string text = path.string();
    // The quoted path is tested as a one-line TOML document; an empty problem text means that it
    // can be stored.
    if (!cfg_toml_text_problem("p = " + toml_quote(text)).empty())
        return fail(error, "selected resource path is not valid UTF-8");
    // Only the path is kept, so a file moved or deleted later is not noticed here.
    manager.states[package_id].features[feature_id].resources[resource_id] = text;
    return true;
}

const ManifestFeature* mod_current_feature(const ModManager& manager, const std::string& package_id,
                                           const std::string& feature_id) {
    const ModManifest* m = mod_current_manifest(manager, package_id);
    // Null covers both a package without a current manifest and an unknown feature.
    return m ? find_feature(*m, feature_id) : nullptr;
}

void mod_reset_store(ModManager& manager, const fs::path& root) {
    // Only these four fields are touched, unlike in mod_manager_init. Manifest and state pointers
    // taken earlier are invalid afterwards, and nothing is loaded from the new root here.
    manager.root = root;
    manager.installed.clear();
    manager.unreadable.clear();
    manager.states.clear();
}
