// One package version's manifest.toml after loading, and the small value
// rules that the loader, the resolver, the state file and the manager share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

enum PatchTarget : uint32_t { PATCH_TARGET_MAIN_EXE = 0, PATCH_TARGET_DISC_RAW = 1, PATCH_TARGET_DISC_USER = 2 };
enum ValueEncoding : uint32_t {
    VALUE_ENCODING_U8 = 0,
    VALUE_ENCODING_U16LE = 1,
    VALUE_ENCODING_U32LE = 2,
    VALUE_ENCODING_MIPS_LUI_ORI_U32 = 3,
};
enum OptionKind : uint32_t { OPTION_KIND_BOOLEAN = 0, OPTION_KIND_CHOICE = 1, OPTION_KIND_INTEGER = 2 };
enum ConstraintKind : uint32_t { CONSTRAINT_ORDERED_INTEGER = 0, CONSTRAINT_REQUIRES_FEATURE = 1 };
enum OrderDirection : uint32_t { ORDER_NONDECREASING = 0, ORDER_NONINCREASING = 1 };
enum IntegerOp : uint32_t {
    INTEGER_OP_EQ = 0,
    INTEGER_OP_NE = 1,
    INTEGER_OP_LT = 2,
    INTEGER_OP_LE = 3,
    INTEGER_OP_GT = 4,
    INTEGER_OP_GE = 5,
};

// Option id to the value text it must hold; keys in byte order.
using ManifestConditions = std::map<std::string, std::string>;

struct ManifestAuthorLink {
    std::string name;
    std::string url;
};

struct ManifestTarget {
    std::string game_id;  // "*" matches every game
    std::string exe_sha256;
    std::string disc_sha256;
};

struct ManifestDependency {
    std::string id;
    std::string version;  // a version range; "*" when the manifest gives none
};

struct ManifestFeature {
    std::string id;
    std::string name;
    std::string author;
    std::string description;
    std::string group = "General";
    bool default_enabled = false;
    bool hidden = false;
    bool is_legacy = false;
};

struct ManifestChoice {
    std::string value;
    std::string label;
};

struct ManifestOption {
    std::string feature;
    std::string id;
    std::string label;
    std::string description;
    std::string group;
    uint32_t kind = OPTION_KIND_BOOLEAN;
    std::string default_value;  // "true"/"false", a choice value or decimal text
    int64_t min = 0;
    int64_t max = 0;
    int64_t step = 1;
    std::vector<ManifestChoice> choices;
    std::string disabled_by;
};

struct ManifestConstraint {
    std::string feature;
    uint32_t kind = CONSTRAINT_ORDERED_INTEGER;
    uint32_t direction = ORDER_NONDECREASING;
    std::vector<std::string> options;
    std::string requires_feature;
    std::string requires_option;
    std::string requires_value;
};

struct ManifestPatchField {
    uint64_t offset = 0;
    std::vector<uint8_t> replace;  // a literal field when non-empty
    std::string option;            // a dynamic field: integer option of the same feature
    uint32_t encoding = 0;
    int64_t addend = 0;
};

struct ManifestPatch {
    std::string feature;
    uint32_t target = PATCH_TARGET_MAIN_EXE;
    uint64_t address = 0;
    std::vector<uint8_t> expected;
    std::vector<uint8_t> replace;
    std::string value_option;
    uint32_t value_encoding = VALUE_ENCODING_U8;
    uint64_t value_offset = 0;
    int64_t value_addend = 0;
    bool omit_when_default = false;
    std::string when_option;
    std::string when_value;
    ManifestConditions conditions;
    bool has_when_integer = false;
    std::string when_integer_option;
    uint32_t when_integer_op = INTEGER_OP_EQ;
    int64_t when_integer_value = 0;
    std::vector<ManifestPatchField> fields;
    int64_t order = 0;
};

struct ManifestOverlay {
    std::string feature;
    uint32_t target = PATCH_TARGET_DISC_RAW;
    uint64_t offset = 0;
    std::filesystem::path file;
    std::string sha256;
    std::string expected_sha256;
    uint64_t size = 0;
    ManifestConditions conditions;
    bool has_when_feature = false;
    std::string when_feature_package;
    std::string when_feature_feature;
    bool when_feature_enabled = true;
    int64_t order = 0;
};

struct ManifestPlugin {
    std::string feature;
    std::string id;
    ManifestConditions conditions;
    int64_t order = 0;
};

struct ManifestResource {
    std::string feature;
    std::string id;
    std::string label;
    std::string description;
    std::string file_patterns;
    std::string file_description;
    std::string format = "file";
    bool required = false;
};

struct ManifestDerivedDisc {
    std::string kind;
    std::filesystem::path patch;
    std::string patch_sha256;
    int64_t output_size = 0;
    std::string output_sha256;
    std::string when_option;
    std::string when_value;
    ManifestConditions conditions;
};

struct ModManifest {
    uint32_t format_version = 0;
    std::string id;
    std::string version;
    std::string name;
    std::string author;
    std::vector<ManifestAuthorLink> author_links;
    std::string description;
    std::string license;
    std::string source_name;
    std::string source_url;
    std::string resolver = "declarative";
    std::string save_compatibility = "shared";
    std::filesystem::path package_dir;
    std::vector<ManifestTarget> targets;
    std::vector<ManifestDependency> dependencies;
    std::vector<std::string> conflicts;
    std::vector<ManifestFeature> features;
    std::vector<ManifestOption> options;
    std::vector<ManifestConstraint> constraints;
    std::vector<ManifestPatch> patches;
    std::vector<ManifestOverlay> overlays;
    std::vector<ManifestPlugin> plugins;
    std::vector<ManifestResource> resources;
    std::vector<ManifestDerivedDisc> derived_discs;
};

// Ids of packages, features, options, resources and plug-ins: 1 to 96 bytes
// of a-z 0-9 '-' '.' '_', not beginning or ending with '.'.
bool is_valid_package_id(const std::string& text);
bool is_lowercase_sha256(const std::string& text);
bool is_http_url(const std::string& text);

std::string hex_lower(const std::vector<uint8_t>& bytes);
std::string sha256_hex(const std::vector<uint8_t>& bytes);
// Hex digit pairs; white space and '_' are skipped. `out` is cleared first.
bool parse_hex_bytes(const std::string& text, std::vector<uint8_t>* out);

bool parse_value_encoding(const std::string& text, uint32_t* out);
bool parse_integer_op(const std::string& text, uint32_t* out);
// 1, 2, 4 or 8 bytes; 0 for an unknown encoding.
uint64_t encoding_width(uint32_t encoding);

bool integer_on_step(int64_t value, int64_t min, int64_t step);
bool option_fits_encoding(const ManifestOption& option, uint32_t encoding, int64_t addend);
bool option_accepts_value(const ManifestOption& option, const std::string& value);

// Whether the 8 bytes at `position` are a LUI and an ORI that load one
// 32-bit constant into one register.
bool is_linked_lui_ori(const std::vector<uint8_t>& bytes, uint64_t position);

// The (offset, length) byte ranges a sparse field writes inside the guard.
std::vector<std::pair<uint64_t, uint64_t>> sparse_field_ranges(const ManifestPatchField& field);

bool manifest_matches_target(const ModManifest& manifest, const std::string& game_id, const std::string& exe_sha256,
                             const std::string& disc_sha256);
