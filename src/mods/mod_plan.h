// Everything the enabled mod packages contribute to one boot, in the order it
// is applied. A plan with errors keeps only its errors and conflicts.
#pragma once

#include "mods/mod_manifest.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

struct ModPatchPiece {
    uint64_t offset = 0;  // from the start of the guard
    std::vector<uint8_t> bytes;
};

struct ModPatch {
    uint32_t target = PATCH_TARGET_MAIN_EXE;
    uint64_t address = 0;
    std::vector<uint8_t> expected;
    std::vector<uint8_t> replace;       // empty for a sparse patch
    std::vector<ModPatchPiece> pieces;  // sorted by offset; empty for a whole patch
    std::string package_id;
    std::string feature_id;
};

struct ModDiscOverlay {
    uint32_t target = PATCH_TARGET_DISC_RAW;
    uint64_t offset = 0;
    std::vector<uint8_t> payload;
    std::string sha256;
    std::string expected_sha256;
    std::string package_id;
    std::string feature_id;
};

struct ModDerivedDisc {
    std::string kind;
    std::filesystem::path patch;
    std::string patch_sha256;
    int64_t output_size = 0;
    std::string output_sha256;
    std::string package_id;
};

struct ModPluginRef {
    std::string plugin_id;
    std::string package_id;
    std::string feature_id;
};

struct ModResourceRef {
    std::string package_id;
    std::string feature_id;
    std::string resource_id;
    std::filesystem::path path;
};

struct ModConflict {
    std::string message;  // the same text that is appended to the errors
    std::string location;
    std::string package_id;
    std::string feature_id;
    std::string other_package_id;
    std::string other_feature_id;
};

struct ModPlan {
    bool valid = false;
    std::string plan_id;  // 64 lowercase hex digits when valid
    // The enabled package versions in dependency order. The plan owns them:
    // a rescan replaces the manager's installed index, and a plan resolved
    // before it must still read the manifests it was made from.
    std::vector<std::shared_ptr<const ModManifest>> packages;
    std::vector<ModPatch> patches;
    std::vector<ModDiscOverlay> overlays;
    std::vector<ModDerivedDisc> derived_discs;
    std::vector<ModPluginRef> plugins;
    std::vector<ModResourceRef> resources;
    std::vector<ModConflict> conflicts;
    std::vector<std::string> errors;
};
