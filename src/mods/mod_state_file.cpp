// state.toml under the mods root: the player's choices per package and
// feature, read once when the store opens and written at a plan build.
#include "mods/mod_manager.h"

#include "config/toml_file.h"
#include "mods/mod_toml.h"
#include "platform/file_read.h"
#include "platform/file_write.h"

#include <system_error>

namespace fs = std::filesystem;

namespace {

// A load failure: the message, raised to the one place that adds the path.
struct StateError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

const toml::value* entry(const toml::value& table, const char* key) {
    const auto& t = table.as_table();
    auto it = t.find(key);
    return it == t.end() ? nullptr : &it->second;
}

std::map<std::string, std::string> read_scalars(const toml::value& table, const char* message) {
    std::map<std::string, std::string> out;
    for (const auto& [key, v] : table.as_table()) {
        if (v.is_string()) out[key] = v.as_string().str;
        else if (v.is_boolean()) out[key] = v.as_boolean() ? "true" : "false";
        else if (v.is_integer()) out[key] = std::to_string(v.as_integer());
        else throw StateError(message);
    }
    return out;
}

// A second table for one package (or one feature) is refused, as the ZIP
// reader refuses a second entry of one name: taking either would drop the
// player's other choice without a word, and the next save would make it final.
void read_packages(const toml::value& root, ModStateMap* states) {
    const toml::value* packages = entry(root, "package");
    if (!packages) return;
    for (const toml::value& p : packages->as_array()) {
        const std::string id = toml::find<std::string>(p, "id");
        if (!is_valid_package_id(id)) throw StateError("invalid state package id");
        if (states->count(id)) throw StateError("duplicate state package id: " + id);
        const toml::value* enabled = entry(p, "enabled");
        const toml::value* version = entry(p, "version");
        const toml::value* values = entry(p, "values");
        PackageState& s = (*states)[id];
        s.enabled_listed = enabled && enabled->is_boolean();
        s.enabled = s.enabled_listed && enabled->as_boolean();
        s.version = version && version->is_string() ? version->as_string().str : std::string();
        s.values = values ? read_scalars(*values, "state option values must be scalar")
                          : std::map<std::string, std::string>();
        s.features.clear();
    }
}

void read_features(const toml::value& root, ModStateMap* states) {
    const toml::value* features = entry(root, "feature");
    if (!features) return;
    for (const toml::value& f : features->as_array()) {
        (void)f.as_table();
        const std::string package_id = toml::find<std::string>(f, "package_id");
        const std::string id = toml::find<std::string>(f, "id");
        if (!is_valid_package_id(package_id) || !is_valid_package_id(id))
            throw StateError("invalid state feature identity");
        if (const auto it = states->find(package_id); it != states->end() && it->second.features.count(id))
            throw StateError("duplicate state feature: " + package_id + " " + id);
        FeatureState fs;
        fs.enabled = toml::find<bool>(f, "enabled");
        fs.explicit_choice = true;
        if (const toml::value* values = entry(f, "values"))
            fs.values = read_scalars(*values, "state feature option values must be scalar");
        if (const toml::value* resources = entry(f, "resources")) {
            for (const auto& [key, v] : resources->as_table()) {
                if (!is_valid_package_id(key)) throw StateError("invalid state feature resource id");
                if (!v.is_string()) throw StateError("state feature resource paths must be strings");
                fs.resources[key] = v.as_string().str;
            }
        }
        (*states)[package_id].features[id] = std::move(fs);
    }
}

// A key of a values or resources table: bare when it is made only of
// letters, digits, '-' and '_', else quoted so that a '.' stays in the key.
std::string toml_key(const std::string& key) {
    bool bare = !key.empty();
    for (const char c : key) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        bare = bare && ok;
    }
    return bare ? key : toml_quote(key);
}

void write_table(std::string* out, const char* header, const std::map<std::string, std::string>& entries) {
    if (entries.empty()) return;
    *out += header;
    *out += '\n';
    for (const auto& [key, value] : entries) *out += toml_key(key) + " = " + toml_quote(value) + "\n";
}

}  // namespace

std::string mod_state_text(const ModManager& manager) {
    std::string out = "format_version = 2\n";
    for (const auto& [id, s] : manager.states) {
        out += "\n[[package]]\nid = " + toml_quote(id) + "\n";
        if (!s.version.empty()) out += "version = " + toml_quote(s.version) + "\n";
        // Only a package without features keeps its own switch and options;
        // a feature-style package keeps them per feature.
        const ModManifest* m = mod_current_manifest(manager, id);
        if (m && m->features.size() == 1 && m->features[0].is_legacy) {
            out += std::string("enabled = ") + (s.enabled ? "true" : "false") + "\n";
            write_table(&out, "[package.values]", s.values);
        } else if (!m && manager.unreadable.count(id)) {
            // Which kind of package it is is not known this run: what was
            // read stays, for the run that can read its manifest again.
            if (s.enabled_listed) out += std::string("enabled = ") + (s.enabled ? "true" : "false") + "\n";
            write_table(&out, "[package.values]", s.values);
        }
    }
    for (const auto& [id, s] : manager.states) {
        const ModManifest* m = mod_current_manifest(manager, id);
        for (const auto& [feature_id, fs] : s.features) {
            bool enabled = fs.enabled;
            if (!fs.explicit_choice && m) {
                if (const ManifestFeature* f = find_feature(*m, feature_id)) enabled = f->default_enabled;
            }
            out += "\n[[feature]]\npackage_id = " + toml_quote(id) + "\nid = " + toml_quote(feature_id) +
                   "\nenabled = " + (enabled ? "true" : "false") + "\n";
            write_table(&out, "[feature.values]", fs.values);
            write_table(&out, "[feature.resources]", fs.resources);
        }
    }
    return out;
}

std::string toml_quote(const std::string& text) { return cfg_toml_quote(text); }

bool mod_state_load(ModManager& manager, std::string* error) {
    manager.states.clear();
    const fs::path path = manager.root / "state.toml";
    std::error_code ec;
    const fs::file_type type = fs::symlink_status(path, ec).type();
    if (type == fs::file_type::not_found) return true;
    std::string text, why;
    if (ec) {
        why = path.string() + ": cannot read state: " + ec.message();
    } else if (platform_read_text_file(path, kCfgTomlMaxBytes, &text, &why)) {
        return mod_state_parse(text, path.string(), &manager.states, error);
    }
    // The reader's refusal already leads with the path.
    if (error) *error = why;
    return false;
}

bool mod_state_parse(const std::string& text, const std::string& name, ModStateMap* states, std::string* error) {
    try {
        const toml::value root = mods_parse_toml(text, name);
        const int64_t format_version = toml::find<int64_t>(root, "format_version");
        if (format_version != 1 && format_version != 2) throw StateError("unsupported state format_version");
        read_packages(root, states);
        if (format_version == 2) read_features(root, states);
        return true;
    } catch (const std::exception& e) {
        if (error) *error = name + ": " + e.what();
        return false;
    }
}

bool mod_state_save(ModManager& manager, std::string* error) {
    std::error_code ec;
    fs::create_directories(manager.root, ec);
    if (ec) {
        if (error) *error = "cannot create mods directory: " + ec.message();
        return false;
    }
    const fs::path path = manager.root / "state.toml";
    const std::string text = mod_state_text(manager);
    // A file the next start-up would refuse is never written over the
    // player's last good one.
    if (const std::string problem = cfg_toml_text_problem(text); !problem.empty()) {
        if (error) *error = "cannot write " + path.string() + ": " + problem;
        return false;
    }
    std::string why;
    if (!platform_replace_file(path, text, &why)) {
        if (error) *error = "cannot publish state: " + why;
        return false;
    }
    return true;
}
