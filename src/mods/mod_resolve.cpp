/*
 * Turns the installed packages and the player's choices into one mod plan, or into a list of
 * problems. Three passes share the set of enabled packages: the first picks one version per
 * package id, the second checks the picked packages against each other and against their stored
 * settings, and the third puts them in dependency order. An error recorded in one pass does not
 * stop the next, but payload collection and the hash that becomes the plan id run only while the
 * error list is empty.
 */
#include "mods/mod_resolve.h"

#include "mods/mod_version.h"

#include <algorithm>
#include <exception>

namespace {

constexpr const char* kBuiltinPrefix = "builtin:";

// Steps 1 to 3 of one resolution; payload and plan id follow only when these
// found nothing.
class Resolver {
public:
    Resolver(const ModManager& m, ModPlan& plan) : m_(m), plan_(plan) {}

    void select(const std::string& game_id, const std::string& exe_fp, const std::string& disc_fp) {
        for (const auto& [id, versions] : m_.installed) {
            (void)versions;
            auto st = m_.states.find(id);
            const PackageState& state = st == m_.states.end() ? default_state_ : st->second;
            const ModManifest* manifest = select_installed_version(m_.installed, id, state);
            if (!manifest) {
                // Null means the pinned version is missing or the id has no versions at all. This
                // comes before the enabled check, so a missing pin is an error even when the
                // features are switched off.
                if (st != m_.states.end()) error("selected package/version is not installed: " + id);
                continue;
            }
            // Tested before the target, so a package for another game raises no error while all
            // its features are off.
            if (!package_has_enabled_feature(*manifest, state)) continue;
            if (manifest_matches_target(*manifest, game_id, exe_fp, disc_fp)) {
                enabled_[id] = manifest;
            } else {
                error("package does not target this game/image: " + id);
            }
        }
    }

    // Needs the finished set from the selection pass, since a dependency or conflict may name an
    // id that sorts later. Two packages that list each other as conflicts give two errors, one
    // from each side.
    void validate() {
        for (const auto& [pkg, manifest] : enabled_) {
            for (const ManifestDependency& dep : manifest->dependencies) {
                auto it = enabled_.find(dep.id);
                if (it == enabled_.end()) {
                    error(pkg + " requires enabled package " + dep.id);
                } else if (!version_in_range(it->second->version, dep.version)) {
                    error(pkg + " requires " + dep.id + " " + dep.version);
                }
            }
            for (const std::string& other : manifest->conflicts) {
                if (enabled_.count(other)) error(pkg + " conflicts with " + other);
            }
            auto st = m_.states.find(pkg);
            const PackageState& state = st == m_.states.end() ? default_state_ : st->second;
            std::string feature, message;
            if (!check_all_constraints(*manifest, state, &feature, &message))
                error(pkg + "/" + feature + ": " + message);
            if (st != m_.states.end()) check_stored_values(pkg, *manifest, state);
            if (manifest->resolver.rfind(kBuiltinPrefix, 0) == 0) {
                // No built-in resolver exists in this program, so every
                // package that asks for one is refused.
                error(pkg + ": built-in resolver is unavailable: " +
                      manifest->resolver.substr(std::char_traits<char>::length(kBuiltinPrefix)));
            }
        }
    }

    void order() {
        for (const auto& entry : enabled_) visit(entry.first);
    }

    const ModEnabledSet& enabled() const { return enabled_; }

private:
    void error(std::string text) { plan_.errors.push_back(std::move(text)); }

    // Walks the manifest's options, so a stored value whose option this version lacks is ignored,
    // as are values of features that are off. An option with no stored value is skipped too,
    // because its default applies.
    void check_stored_values(const std::string& pkg, const ModManifest& manifest, const PackageState& state) {
        for (const ManifestOption& option : manifest.options) {
            const ManifestFeature* feature = find_feature(manifest, option.feature);
            if (!feature || !mod_feature_enabled(manifest, state, *feature)) continue;
            const std::map<std::string, std::string>* values = nullptr;
            if (feature->is_legacy) {
                values = &state.values;
            } else if (const FeatureState* fs = find_feature_state(manifest, state, feature->id)) {
                values = &fs->values;
            }
            if (!values) continue;
            auto v = values->find(option.id);
            if (v != values->end() && !option_accepts_value(option, v->second))
                error(pkg + "/" + option.feature + ": invalid value for " + option.id);
        }
    }

    // Depth first, dependencies in id order, so every package follows all
    // its enabled dependencies and ties are broken by id.
    void visit(const std::string& id) {
        // 0 is unseen, 1 is on the path of the current walk and 2 is placed; a new entry starts at
        // 0 because the map value-initialises it.
        int& mark = marks_[id];
        if (mark == 2) return;
        if (mark == 1) {
            // If a needs b and b needs a, visiting a marks it 1, goes to b and comes back to a,
            // which is reported here. Returning ends the recursion; both are still added
            // afterwards, but the recorded error empties the list in the end.
            error("dependency cycle includes " + id);
            return;
        }
        mark = 1;
        const ModManifest* manifest = enabled_.at(id);
        std::vector<std::string> deps;
        for (const ManifestDependency& dep : manifest->dependencies) {
            // Validation has already reported an absent dependency; skipping it keeps the at()
            // above from throwing in the nested visit.
            if (enabled_.count(dep.id)) deps.push_back(dep.id);
        }
        std::sort(deps.begin(), deps.end());
        for (const std::string& dep : deps) visit(dep);
        mark = 2;  // map nodes stay where they are while the walk inserts
        // Added only after its dependencies, and as a copy, so the plan does not depend on the
        // manager's index staying unchanged.
        plan_.packages.push_back(std::make_shared<const ModManifest>(*manifest));
    }

    const ModManager& m_;
    ModPlan& plan_;
    const PackageState default_state_{};
    ModEnabledSet enabled_;
    std::map<std::string, int> marks_;
};

// Leaves errors and conflicts in place, so the caller gets the reasons but no half-built contents.
void keep_errors_only(ModPlan& plan) {
    plan.valid = false;
    plan.plan_id.clear();
    plan.packages.clear();
    plan.patches.clear();
    plan.overlays.clear();
    plan.derived_discs.clear();
    plan.plugins.clear();
    plan.resources.clear();
}

}  // namespace

// The result points into the index and holds only while that entry lives there.
const ModManifest* select_installed_version(const ModInstalledIndex& installed, const std::string& package_id,
                                            const PackageState& state) {
    auto pkg = installed.find(package_id);
    if (pkg == installed.end()) return nullptr;
    if (!state.version.empty()) {
        auto v = pkg->second.find(state.version);
        return v == pkg->second.end() ? nullptr : &v->second;
    }
    const ModManifest* best = nullptr;
    for (const auto& [version, manifest] : pkg->second) {
        if (!best || compare_versions(version, best->version) > 0) best = &manifest;
    }
    return best;
}

bool package_has_enabled_feature(const ModManifest& manifest, const PackageState& state) {
    for (const ManifestFeature& f : manifest.features) {
        if (mod_feature_enabled(manifest, state, f)) return true;
    }
    return false;
}

ModPlan& resolve_mod_plan(const ModManager& manager, ModPlan& plan, const std::string& game_id,
                          const std::string& exe_fingerprint, const std::string& disc_fingerprint) {
    plan = ModPlan{};
    // Problems are texts in the plan; anything thrown all the same (memory
    // exhausted) becomes one more text instead of leaving the caller.
    try {
        Resolver r(manager, plan);
        r.select(game_id, exe_fingerprint, disc_fingerprint);
        r.validate();
        r.order();
        // Collection may add errors of its own, hence the second test before hashing.
        if (plan.errors.empty()) collect_plan_payload(plan, r.enabled(), manager.states);
        if (plan.errors.empty()) {
            plan.plan_id = sha256_hex(
                [&] {
                    const std::string text =
                        plan_canonical_text(plan.packages, manager.states, plan.patches, plan.overlays,
                                            plan.derived_discs, plan.plugins, plan.resources, disc_fingerprint);
                    return std::vector<uint8_t>(text.begin(), text.end());
                }());
            plan.valid = true;
            return plan;
        }
    } catch (const std::exception& e) {
        plan.errors.push_back(std::string("mod plan resolution failed: ") + e.what());
    }
    keep_errors_only(plan);
    return plan;
}
