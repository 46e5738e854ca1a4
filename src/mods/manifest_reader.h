// Shared by the manifest loader's two halves (package, targets and features;
// payload sections): key readers of the three sorts and the rule failure.
#pragma once

#include "mods/mod_manifest.h"

#include <toml.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// A broken rule of the manifest format; its text is the message.
struct ManifestRuleError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void manifest_fail(const std::string& message) { throw ManifestRuleError(message); }

inline const toml::value* toml_entry(const toml::value& table, const char* key) {
    const auto& t = table.as_table();
    auto it = t.find(key);
    return it == t.end() ? nullptr : &it->second;
}
inline bool toml_has(const toml::value& table, const char* key) { return toml_entry(table, key) != nullptr; }

// required: missing or of another type is the library's error.
inline std::string req_string(const toml::value& t, const char* key) { return toml::find<std::string>(t, key); }
inline int64_t req_int(const toml::value& t, const char* key) { return toml::find<int64_t>(t, key); }
inline bool req_bool(const toml::value& t, const char* key) { return toml::find<bool>(t, key); }

// optional, strict: absent takes the default; another type is an error.
inline std::string opt_string(const toml::value& t, const char* key, const std::string& fallback = {}) {
    const toml::value* v = toml_entry(t, key);
    return v ? toml::get<std::string>(*v) : fallback;
}

// optional, lenient: absent or of another type takes the default.
inline std::string lenient_string(const toml::value& t, const char* key, const std::string& fallback = {}) {
    const toml::value* v = toml_entry(t, key);
    return v && v->is_string() ? v->as_string().str : fallback;
}
inline int64_t lenient_int(const toml::value& t, const char* key, int64_t fallback) {
    const toml::value* v = toml_entry(t, key);
    return v && v->is_integer() ? v->as_integer() : fallback;
}
inline bool lenient_bool(const toml::value& t, const char* key, bool fallback) {
    const toml::value* v = toml_entry(t, key);
    return v && v->is_boolean() ? v->as_boolean() : fallback;
}

// The elements of an array of tables; each must be a table.
inline std::vector<const toml::value*> table_array(const toml::value& v) {
    std::vector<const toml::value*> out;
    for (const toml::value& e : v.as_array()) {
        (void)e.as_table();
        out.push_back(&e);
    }
    return out;
}

// The first key (in byte order, the library's tables being unordered) of a
// table that is not in `allowed`, or empty when every key is allowed.
std::string first_unknown_key(const toml::value& table, const std::vector<std::string>& allowed);

// Load state shared by the sections.
struct ManifestLoad {
    ModManifest* m;
    bool has_feature_key = false;
};

// A same-feature option of the given kind, or nullptr.
const ManifestOption* manifest_option_of_kind(const ModManifest& m, const std::string& feature, const std::string& id,
                                              uint32_t kind);

// The conditions of one entry ("when_option"/"when_value" and "when").
void read_manifest_conditions(const toml::value& entry, const std::vector<ManifestOption>& options,
                              const std::string& feature, const char* context, ManifestConditions* out);

// The payload sections, in their order: patches, overlays, plug-ins, derived discs.
void read_manifest_payload(const toml::value& root, ManifestLoad* load);
