// The player's choices per package and feature, and the pure functions that
// read them against one version's manifest: effective enabled flags, current
// option values, resource paths, integer conditions and constraints.
#pragma once

#include "mods/mod_manifest.h"

#include <filesystem>
#include <functional>
#include <map>
#include <string>

struct FeatureState {
    bool enabled = false;
    // Set when `enabled` was chosen by the player or read from the state
    // file; while clear the feature's default_enabled applies.
    bool explicit_choice = false;
    std::map<std::string, std::string> values;     // option id -> value text
    std::map<std::string, std::string> resources;  // resource id -> path text
};

struct PackageState {
    bool enabled = false;                       // the package switch (the legacy feature's state)
    // state.toml gave the switch as a boolean: kept as read for a package
    // whose manifest cannot be read this run.
    bool enabled_listed = false;
    std::string version;                        // pinned version; empty for the highest installed
    std::map<std::string, std::string> values;  // options of the feature "legacy"
    std::map<std::string, FeatureState> features;
};

// Option id (of the constraint's own feature) to value text.
using OptionValueSource = std::function<std::string(const std::string& option_id)>;

bool mod_feature_enabled(const ModManifest& manifest, const PackageState& state, const ManifestFeature& feature);
bool mod_integer_condition_holds(const ModManifest& manifest, const PackageState& state, const std::string& feature_id,
                                 const ManifestPatch& patch);

const ManifestFeature* find_feature(const ModManifest& manifest, const std::string& feature_id);
const ManifestOption* find_option(const ModManifest& manifest, const std::string& feature_id,
                                  const std::string& option_id);
const FeatureState* find_feature_state(const ModManifest& manifest, const PackageState& state,
                                       const std::string& feature_id);
bool required_feature_enabled(const ModManifest& manifest, const PackageState& state, const std::string& feature_id);
std::string current_option_value(const ModManifest& manifest, const PackageState& state, const std::string& feature_id,
                                 const std::string& option_id);
std::filesystem::path selected_resource_path(const ModManifest& manifest, const PackageState& state,
                                             const std::string& feature_id, const std::string& resource_id);

// Each out message is optional and is written only when the result is false.
bool check_ordered_integer(const ModManifest& manifest, const ManifestConstraint& constraint,
                           const OptionValueSource& source, std::string* message);
bool check_constraint(const ModManifest& manifest, const PackageState& state, const ManifestConstraint& constraint,
                      std::string* message);
bool check_all_constraints(const ModManifest& manifest, const PackageState& state, std::string* feature_id,
                           std::string* message);
