// A package store in a temporary folder with its own manager, and package
// archives written by the test.
#pragma once

#include "mods/mod_manager.h"
#include "mods_fixture.h"

#include <filesystem>
#include <string>
#include <vector>

// A manifest of package `id` at `version`; `features` holds [[feature]],
// [[option]] and similar tables (none: a package without features).
inline std::string pack_manifest(const std::string& id, const std::string& version, const std::string& tables = "",
                                 const std::string& root_keys = "") {
    return "format_version = 5\nid = \"" + id + "\"\nversion = \"" + version + "\"\nname = \"Pack " + id + "\"\n" +
           root_keys + "[[target]]\ngame_id = \"*\"\n" + tables;
}

inline std::string feature_table(const std::string& id, bool default_enabled = false) {
    return "[[feature]]\nid = \"" + id + "\"\nname = \"" + id + "\"\ndefault_enabled = " +
           (default_enabled ? "true" : "false") + "\n";
}

class ModStore : public ::testing::Test {
protected:
    ModTempDir tmp;
    ModManager m;
    std::filesystem::path root;

    ModStore() {
        root = tmp.path() / "mods";
        mod_reset_store(m, root);
    }

    // An archive holding manifest.toml and `extra` entries.
    std::filesystem::path archive(const std::string& name, const std::string& manifest,
                                  std::vector<ZipSpec> extra = {}) const {
        std::vector<ZipSpec> specs = {ZipSpec("manifest.toml", bytes_of(manifest), 8)};
        for (ZipSpec& s : extra) specs.push_back(std::move(s));
        const std::vector<uint8_t> zip = build_zip(specs);
        return tmp.write("in/" + name, std::string(zip.begin(), zip.end()));
    }

    // Installs `manifest` (as archive `name`); "" on success, else the message.
    std::string install(const std::string& name, const std::string& manifest, std::vector<ZipSpec> extra = {}) {
        std::string error = "untouched";
        const bool ok = mod_install_archive(m, archive(name, manifest, std::move(extra)), nullptr, nullptr, &error);
        EXPECT_EQ(ok, error == "untouched") << error;
        return ok ? "" : error;
    }

    // Every path below the mods root, relative, sorted; "/" after folders.
    std::vector<std::string> tree() const {
        std::vector<std::string> out;
        std::error_code ec;
        if (!std::filesystem::exists(root, ec)) return out;
        for (auto it = std::filesystem::recursive_directory_iterator(root); it != decltype(it)(); ++it) {
            std::string rel = std::filesystem::relative(it->path(), root).string();
            if (it->is_directory()) rel += "/";
            out.push_back(rel);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};
