// The one process-wide mod store: the package store on disk (mods root,
// installed index, the player's choices), the plan of this boot and the
// latest resolved plan, the sector indexes and the runtime flags. Everything
// runs on the main thread; nothing is locked.
#pragma once

#include "mods/mod_manifest.h"
#include "mods/mod_plan.h"
#include "mods/mod_state.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Version text -> manifest of that installed version.
using ModVersionMap = std::map<std::string, ModManifest>;
// Package id -> its installed versions.
using ModInstalledIndex = std::map<std::string, ModVersionMap>;
using ModStateMap = std::map<std::string, PackageState>;
// Sector number -> indices into the active plan's patches or overlays.
using ModSectorIndex = std::map<uint32_t, std::vector<size_t>>;

enum ModExePatchState : uint32_t { EXE_PATCH_PENDING = 0, EXE_PATCH_APPLIED = 1, EXE_PATCH_REJECTED = 2 };

struct ModManager {
    std::filesystem::path root;
    ModInstalledIndex installed;
    ModStateMap states;
    // Ids of installed packages whose manifest could not be read by the last
    // scan: their choices in state.toml are kept as read.
    std::set<std::string> unreadable;
    ModPlan active_plan;
    ModPlan last_plan;
    ModSectorIndex patch_raw_index;
    ModSectorIndex patch_user_index;
    ModSectorIndex overlay_raw_index;
    ModSectorIndex overlay_user_index;
    std::string game_id;
    std::string last_error;
    std::string exe_fingerprint;
    std::string disc_fingerprint;
    std::filesystem::path fingerprinted_disc;
    // Whether `disc_fingerprint` holds the hash of `fingerprinted_disc`: a
    // disc is hashed only once an enabled package needs it, since a whole
    // image can take many seconds.
    bool disc_fingerprint_taken = false;
    std::filesystem::path boot_disc_path;
    uint32_t entry_pc = 0;
    bool open = false;
    ModExePatchState exe_patch_state = EXE_PATCH_PENDING;
    bool disc_patching_enabled = false;
    bool disc_patching_disabled = false;
    // The plug-in whose callback is running (a copy: the plan it came from
    // may be replaced while the callback runs).
    std::optional<ModPluginRef> current_plugin;
};

// The one instance, made on first use.
ModManager& mod_manager();
// Puts every member back to its state at construction.
void mod_manager_init(ModManager& manager);

// ---- queries; they never fail ----
// The player's state of a package, or the default state when there is none.
const PackageState& mod_state_or_default(const ModStateMap& states, const std::string& package_id);
// The pinned version when the package's state names one (none when it is not
// installed), else the greatest installed version (the first in text order
// among versions that compare equal).
const ModManifest* mod_current_manifest(const ModManager& manager, const std::string& package_id);
const ModVersionMap* mod_find_installed(const ModManager& manager, const std::string& package_id);
bool mod_package_feature_enabled(const ModManager& manager, const std::string& package_id,
                                 const std::string& feature_id);
std::string mod_package_option_value(const ModManager& manager, const std::string& package_id,
                                     const std::string& feature_id, const std::string& option_id);
std::filesystem::path mod_package_resource_path(const ModManager& manager, const std::string& package_id,
                                                const std::string& feature_id, const std::string& resource_id);
// A disc overlay's when_feature condition among the plan's chosen manifests.
bool mod_when_feature_holds(const ManifestOverlay& condition, const std::map<std::string, const ModManifest*>& chosen,
                            const ModStateMap& states);

// ---- the package store on disk ----
// Every operation returns false with one message in `error` (when given) on
// failure; a failing file-system call gives a fixed text, ": " and the
// system's text. No file-system exception leaves them.
bool mod_install_archive(ModManager& manager, const std::filesystem::path& archive, std::string* id_out,
                         std::string* version_out, std::string* error);
// A version whose manifest cannot be read is left out of the index, its id
// goes to `unreadable`, and the manifest is named with its reason on stderr
// (once per manifest and reason in a process).
bool mod_scan_packages(ModManager& manager, std::string* error);
// Removes what installations and removals killed half-way left in the
// staging root (their processes are gone); a whole extraction that waits
// there under its archive's name stays for the player to look at. So do the
// temporaries of the mods root's files and of derived discs in its cache.
void mod_clear_stale_staging(const ModManager& manager);
bool mod_remove_version(ModManager& manager, const std::string& package_id, const std::string& version,
                        std::string* error);

// The longest version text the launcher's records hold whole.
constexpr size_t MOD_VERSION_MAX_BYTES = 31;

// ---- mutations of the player's choices (no resolution, no state.toml) ----
bool mod_select_version(ModManager& manager, const std::string& package_id, const std::string& version,
                        std::string* error);
bool mod_enable_package(ModManager& manager, const std::string& package_id, bool enabled, std::string* error);
bool mod_enable_feature(ModManager& manager, const std::string& package_id, const std::string& feature_id, bool on,
                        std::string* error);
bool mod_set_feature_option(ModManager& manager, const std::string& package_id, const std::string& feature_id,
                            const std::string& option_id, const std::string& value, std::string* error);
bool mod_set_package_option(ModManager& manager, const std::string& package_id, const std::string& option_id,
                            const std::string& value, std::string* error);
bool mod_set_feature_resource(ModManager& manager, const std::string& package_id, const std::string& feature_id,
                              const std::string& resource_id, const std::filesystem::path& path, std::string* error);
const ManifestFeature* mod_current_feature(const ModManager& manager, const std::string& package_id,
                                           const std::string& feature_id);
void mod_reset_store(ModManager& manager, const std::filesystem::path& root);

// The two steps behind enabling a feature and setting its options, on a copy
// of the package's state.
bool mod_enable_requirements(const ModManifest& manifest, PackageState& copy, const std::string& feature_id,
                             std::vector<std::string>& on_path, std::string* error);
void mod_disable_unsatisfied(const ModManifest& manifest, PackageState& copy);

// ---- state.toml under the mods root ----
bool mod_state_load(ModManager& manager, std::string* error);
bool mod_state_save(ModManager& manager, std::string* error);
// The state file's text and its reading, apart from the file: the map read
// from `text` goes into `states`, which the caller gives empty (`name` leads
// every message).
std::string mod_state_text(const ModManager& manager);
bool mod_state_parse(const std::string& text, const std::string& name, ModStateMap* states, std::string* error);
// The TOML basic string of `text`: quotes, backslashes and every control
// byte escaped.
std::string toml_quote(const std::string& text);
