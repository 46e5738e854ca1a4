/*
 * Wraps changes to the mod store so that a failure becomes a message and the player's choices go
 * back to what they were. The public functions pass a lambda around a store call to run(), which
 * copies the states, catches exceptions and, after a success, brings last_plan in line with the
 * new choices. Calls that name a legacy feature are redirected to its package first. Installing
 * adds a rollback of its own, because run() restores neither the installed index nor the disk.
 */
#include "mods/mod_transactions.h"

#include "mods/mod_boot.h"
#include "mods/mod_manager.h"
#include "mods/mod_resolve.h"

#include <exception>
#include <filesystem>
#include <system_error>
#include <functional>
#include <set>

namespace {

// A failed operation leaves the player's choices as they were, also where
// the operation itself would keep a default entry it made on the way.
bool run(ModManager& m, const std::function<bool(std::string*)>& operation) {
    std::string error;
    bool ok = false;
    // Copied before the operation starts, since it may change m.states and then fail. Only the
    // states are covered: an operation that alters m.installed or the disk has to undo that
    // itself.
    ModStateMap states_before = m.states;
    // Store operations report their failures as texts; anything thrown all
    // the same (memory exhausted, say) is reported the same way instead of
    // ending the launcher.
    try {
        ok = operation(&error);
    } catch (const std::exception& e) {
        // ok is still false here, so an exception takes the same rollback path as a refusal.
        error = e.what();
    }
    if (!ok) {
        m.states = std::move(states_before);
        m.last_error = error;
        return false;
    }
    if (!m.fingerprinted_disc.empty()) {
        // A package enabled just now may need the disc's fingerprint.
        mod_take_disc_fingerprint(m);
        // Runs after the fingerprint call because it is passed m.disc_fingerprint. Its outcome is
        // not checked, so a change that brings conflicts still counts as a success.
        resolve_mod_plan(m, m.last_plan, m.game_id, m.exe_fingerprint, m.disc_fingerprint);
    } else {
        // No disc has been named, so an empty plan replaces whatever was resolved for the earlier
        // choices.
        m.last_plan = ModPlan{};
    }
    m.last_error.clear();
    return true;
}

bool is_legacy_feature(const ModManager& m, const std::string& package_id, const std::string& feature_id) {
    // An unknown feature gives null and counts as not legacy, which leaves the refusal to the
    // feature call that follows.
    const ManifestFeature* f = mod_current_feature(m, package_id, feature_id);
    return f && f->is_legacy;
}

}  // namespace

bool mod_txn_install_archive(ModManager& m, const std::string& archive_path) {
    return run(m, [&](std::string* error) {
        std::string id, version;
        if (!mod_install_archive(m, archive_path, &id, &version, error)) return false;
        // The id and version are known only after the install, so this copy already holds the new
        // version and it is taken out again. If it was the package's only version, the id goes
        // too, so that no package without versions stays in the index.
        ModInstalledIndex installed_before = m.installed;
        std::set<std::string> unreadable_before = m.unreadable;
        installed_before[id].erase(version);
        if (installed_before[id].empty()) installed_before.erase(id);
        if (mod_scan_packages(m, error) && mod_select_version(m, id, version, error)) return true;
        // The new version goes again, so that a failed install leaves the
        // store as it was.
        std::error_code ec;
        std::filesystem::remove_all(m.root / "packages" / id / version, ec);
        std::filesystem::remove(m.root / "packages" / id, ec);  // only when empty
        m.installed = std::move(installed_before);
        m.unreadable = std::move(unreadable_before);
        return false;
    });
}

bool mod_txn_remove_version(ModManager& m, const std::string& package_id, const std::string& version) {
    // mod_remove_version returns false only before the folder has left "packages", so restoring
    // the states is enough after a refusal.
    return run(m, [&](std::string* error) { return mod_remove_version(m, package_id, version, error); });
}

bool mod_txn_enable_package(ModManager& m, const std::string& package_id, int enabled) {
    return run(m, [&](std::string* error) { return mod_enable_package(m, package_id, enabled != 0, error); });
}

bool mod_txn_select_version(ModManager& m, const std::string& package_id, const std::string& version) {
    return run(m, [&](std::string* error) { return mod_select_version(m, package_id, version, error); });
}

bool mod_txn_set_package_option(ModManager& m, const std::string& package_id, const std::string& option_id,
                                const std::string& value) {
    return run(m, [&](std::string* error) { return mod_set_package_option(m, package_id, option_id, value, error); });
}

bool mod_txn_enable_feature(ModManager& m, const std::string& package_id, const std::string& feature_id, int enabled) {
    return run(m, [&](std::string* error) {
        if (is_legacy_feature(m, package_id, feature_id)) return mod_enable_package(m, package_id, enabled != 0, error);
        return mod_enable_feature(m, package_id, feature_id, enabled != 0, error);
    });
}

bool mod_txn_set_feature_option(ModManager& m, const std::string& package_id, const std::string& feature_id,
                                const std::string& option_id, const std::string& value) {
    return run(m, [&](std::string* error) {
        if (is_legacy_feature(m, package_id, feature_id))
            return mod_set_package_option(m, package_id, option_id, value, error);
        return mod_set_feature_option(m, package_id, feature_id, option_id, value, error);
    });
}

bool mod_txn_set_feature_resource(ModManager& m, const std::string& package_id, const std::string& feature_id,
                                  const std::string& resource_id, const std::string& path) {
    return run(m, [&](std::string* error) {
        return mod_set_feature_resource(m, package_id, feature_id, resource_id, path, error);
    });
}
