// Resolution of the store into one mod plan: what is installed and what the
// player chose become the package versions of this boot in dependency order
// and everything they contribute, or a list of every problem found. The
// resolver never throws and never stops at the first problem.
#pragma once

#include "mods/mod_manager.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

// Fills `plan` from a default plan with the packages the player enabled for
// this game, executable and disc; reads the manager's installed index and
// states and changes nothing else.
ModPlan& resolve_mod_plan(const ModManager& manager, ModPlan& plan, const std::string& game_id,
                          const std::string& exe_fingerprint, const std::string& disc_fingerprint);

// The pinned version when the state names one (none when it is not
// installed), else the greatest installed version; among versions that
// compare equal the first in text order.
const ModManifest* select_installed_version(const ModInstalledIndex& installed, const std::string& package_id,
                                            const PackageState& state);
bool package_has_enabled_feature(const ModManifest& manifest, const PackageState& state);

// ---- payload collection ----
// The working set of one resolution: package id -> chosen manifest.
using ModEnabledSet = std::map<std::string, const ModManifest*>;

// Steps after the dependency order: collects patches, overlays, plug-ins,
// resources and derived discs of `plan.packages` and refuses duplicates and
// collisions, appending to `plan.errors` and `plan.conflicts`.
void collect_plan_payload(ModPlan& plan, const ModEnabledSet& enabled, const ModStateMap& states);

bool conditions_hold(const ModManifest& manifest, const PackageState& state, const std::string& feature_id,
                     const ManifestConditions& conditions);
// u8, u16le, u32le, least significant byte first; negative values, values
// too wide and mips_lui_ori_u32 fail.
bool encode_value_bytes(uint32_t encoding, int64_t value, std::vector<uint8_t>* out);
bool patches_identical(const ModPatch& a, const ModPatch& b);
// "main_exe", "disc_raw" or "disc_user".
const char* patch_target_name(uint32_t target);
// target ":0x" position "-0x" position + 1, lowercase hex.
std::string collision_location(uint32_t target, uint64_t position);

// ---- canonical text and plan id ----
std::string plan_canonical_text(const std::vector<std::shared_ptr<const ModManifest>>& packages,
                                const ModStateMap& states, const std::vector<ModPatch>& patches,
                                const std::vector<ModDiscOverlay>& overlays,
                                const std::vector<ModDerivedDisc>& derived_discs,
                                const std::vector<ModPluginRef>& plugins, const std::vector<ModResourceRef>& resources,
                                const std::string& disc_fingerprint);
