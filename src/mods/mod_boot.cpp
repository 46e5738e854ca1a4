#include "mods/mod_boot.h"

#include "config/toml_file.h"
#include "mods/mod_derived_disc.h"
#include "mods/mod_fingerprint.h"
#include "mods/mod_manager.h"
#include "mods/mod_patch.h"
#include "mods/mod_resolve.h"
#include "mods/plugin_registry.h"
#include "mods/services/plugin_hooks.h"
#include "platform/file_read.h"
#include "platform/stop_signal.h"

#include <cstdio>

namespace {

// No plan, no patch indexes, nothing patched yet: the state before a boot
// resolves its plan (at opening, and for a vanilla netplay session).
void forget_plan(ModManager& m) {
    m.active_plan = ModPlan{};
    m.last_plan = ModPlan{};
    m.patch_raw_index.clear();
    m.patch_user_index.clear();
    m.overlay_raw_index.clear();
    m.overlay_user_index.clear();
    m.boot_disc_path.clear();
    m.last_error.clear();
    m.exe_patch_state = EXE_PATCH_PENDING;
    m.disc_patching_enabled = false;
    m.disc_patching_disabled = false;
}

}  // namespace

bool mod_open(const std::filesystem::path& root, const std::string& game_id, uint32_t entry_pc,
              const std::filesystem::path& exe_path, std::string* error) {
    ModManager& m = mod_manager();
    forget_plan(m);
    m.exe_fingerprint.clear();
    m.disc_fingerprint.clear();
    m.fingerprinted_disc.clear();
    m.disc_fingerprint_taken = false;
    m.open = false;
    mod_reset_store(m, root);
    m.game_id = game_id;
    m.entry_pc = entry_pc & 0x1FFFFFFF;
    mod_clear_stale_staging(m);
    if (!mod_scan_packages(m, &m.last_error) || !mod_state_load(m, &m.last_error)) {
        if (error) *error = m.last_error;
        return false;
    }
    // An executable that cannot be read only leaves its fingerprint empty.
    if (!mod_image_fingerprint(exe_path, &m.exe_fingerprint, nullptr)) m.exe_fingerprint.clear();
    // The vertical-blank step reaches the active plan's plug-ins through the
    // core's hook.
    plugin_set_frame_runner(plugin_run_active_frame_hooks);
    // The dispatcher and the drive reach the active plan's patches the same way.
    mod_install_patch_hooks();
    m.open = true;
    return true;
}

namespace {

// A store without any choice and without a state file has nothing to save,
// and a file that already holds the choices is left as it is: a program
// without mods, or beside a folder it cannot write, still starts.
bool state_needs_saving(const ModManager& m) {
    std::string current;
    if (!platform_read_text_file(m.root / "state.toml", kCfgTomlMaxBytes, &current, nullptr)) return !m.states.empty();
    return current != mod_state_text(m);
}

bool build_fail(ModManager& m, std::string* error) {
    if (error) *error = m.last_error;
    return false;
}

}  // namespace

namespace {

bool any_package_enabled(const ModManager& m) {
    for (const auto& [id, versions] : m.installed) {
        (void)versions;
        const PackageState& state = mod_state_or_default(m.states, id);
        const ModManifest* manifest = select_installed_version(m.installed, id, state);
        if (manifest && package_has_enabled_feature(*manifest, state)) return true;
    }
    return false;
}

}  // namespace

void mod_take_disc_fingerprint(ModManager& m) {
    if (m.disc_fingerprint_taken || !any_package_enabled(m)) return;
    // A disc that cannot be fingerprinted only leaves the fingerprint
    // empty: packages that name one do not match it.
    if (!mod_image_fingerprint(m.fingerprinted_disc, &m.disc_fingerprint, nullptr)) m.disc_fingerprint.clear();
    m.disc_fingerprint_taken = !platform_stop_signal();
}

bool mod_build_boot_plan(const std::filesystem::path& disc_path, std::string* error) {
    ModManager& m = mod_manager();
    if (!m.open) return true;
    if (disc_path != m.fingerprinted_disc) {
        m.fingerprinted_disc = disc_path;
        m.disc_fingerprint.clear();
        m.disc_fingerprint_taken = false;
    }
    mod_take_disc_fingerprint(m);
    ModPlan plan;
    resolve_mod_plan(m, plan, m.game_id, m.exe_fingerprint, m.disc_fingerprint);
    m.last_plan = plan;
    if (!plan.valid) {
        m.last_error.clear();
        for (const std::string& e : plan.errors) m.last_error += (m.last_error.empty() ? "" : "\n") + e;
        return build_fail(m, error);
    }
    // Overlays that name the stock bytes they replace check them first.
    for (const ModDiscOverlay& o : plan.overlays) {
        if (o.expected_sha256.empty()) continue;
        std::string hash, why;
        if (!mod_stock_range_sha256(m.fingerprinted_disc, o.target, o.offset, o.payload.size(), &hash, &why) ||
            hash != o.expected_sha256) {
            m.last_error = !why.empty() ? why : o.package_id + "/" + o.feature_id + ": stock overlay range checksum failed";
            return build_fail(m, error);
        }
    }
    std::filesystem::path derived;
    if (!mod_build_derived_disc(plan, &derived, &m.last_error)) return build_fail(m, error);
    if (state_needs_saving(m) && !mod_state_save(m, &m.last_error)) return build_fail(m, error);
    m.active_plan = std::move(plan);
    mod_build_lba_indexes();
    m.boot_disc_path = derived;
    m.exe_patch_state = EXE_PATCH_PENDING;
    m.last_error.clear();
    return true;
}

bool mod_clear_for_netplay(std::string* error) {
    if (error) error->clear();
    ModManager& m = mod_manager();
    if (!m.open) return true;
    forget_plan(m);
    // Only this boot's plan goes: the player's choices stay as stored.
    std::printf("kelvane: netplay runs without mods: this boot's mod plan is cleared (mods/state.toml and the "
                "installed packages are unchanged)\n");
    return true;
}
