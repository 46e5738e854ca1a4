// The package store on disk: "packages" / id / version below the mods root,
// filled from ZIP archives through ".staging", scanned into the installed
// index and emptied one version at a time.
#include "mods/mod_manager.h"
#include "mods/mod_resolve.h"

#include "host/services/hash.h"
#include "mods/mod_manifest_load.h"
#include "mods/mod_version.h"
#include "mods/mod_zip.h"
#include "platform/file_write.h"
#include "platform/tell_once.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// Clears away a failed installation; its own errors are not reported, so
// that the first error stays the one the caller sees.
void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// The loader names the staged files it read, which are gone once the
// install fails: the player is shown the archive they picked instead, as
// "<archive>: <name inside it>".
std::string name_the_archive(std::string text, const fs::path& staging, const fs::path& archive) {
    const std::string from = staging.string() + "/";
    const std::string to = archive.string() + ": ";
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A refusal of the archive itself leads with the archive the player picked,
// unless the message names it already ("cannot open <archive>: ..."). False.
bool name_archive_once(std::string* error, const fs::path& archive) {
    if (error && error->find(archive.string()) == std::string::npos) *error = archive.string() + ": " + *error;
    return false;
}

// The id and the version become folder names: each must be one safe path
// element, and the version must fit the launcher's records whole.
bool check_store_names(const ModManifest& m, std::string* error) {
    for (const std::string* text : {&m.id, &m.version}) {
        if (!mod_path_is_safe(*text) || text->find('/') != std::string::npos ||
            text->find('\\') != std::string::npos)
            return fail(error, "package id or version is not a single folder name: " + *text);
    }
    if (m.version.size() > MOD_VERSION_MAX_BYTES)
        return fail(error, "package version is longer than " + std::to_string(MOD_VERSION_MAX_BYTES) +
                               " bytes: " + m.version);
    return true;
}

// One listing of a folder, entries and their kinds, with every error of the
// walk (opening, stepping, reading an entry's kind) reported as one text.
struct Listed {
    fs::path path;
    bool is_directory = false;
};
bool list_folder(const fs::path& folder, std::vector<Listed>* out, std::error_code* ec) {
    out->clear();
    fs::directory_iterator it(folder, *ec);
    for (; !*ec && it != fs::directory_iterator(); it.increment(*ec)) {
        const fs::file_status st = it->status(*ec);
        if (st.type() == fs::file_type::not_found) ec->clear();  // a dangling link is no folder
        if (*ec) return false;
        out->push_back({it->path(), fs::is_directory(st)});
    }
    return !*ec;
}

bool any_feature_enabled(const ModManager& manager, const std::string& id, const ModManifest& manifest) {
    return package_has_enabled_feature(manifest, mod_state_or_default(manager.states, id));
}

// The process id in a temporary name of this store ("<name>.part.<pid>.<n>"
// of an extraction, "remove-<pid>-<n>" of a removal), 0 for any other name.
long temporary_owner(const std::string& name) {
    std::string digits;
    const size_t part = name.rfind(".part.");
    const size_t begin = part != std::string::npos ? part + 6 : name.rfind("remove-", 0) == 0 ? 7 : name.size();
    const size_t end = name.find(part != std::string::npos ? '.' : '-', begin);
    if (end != std::string::npos && end + 1 < name.size()) digits = name.substr(begin, end - begin);
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
    return std::stol(digits);
}

// The first line of a manifest's refusal ("<path>: <reason>"), said once in
// a process: a later scan (after an install) finds the same file again.
void name_unreadable_manifest(const std::string& why) {
    platform_tell_once("mods: " + why.substr(0, why.find('\n')) + "; the package is skipped and its choices are kept");
}

}  // namespace

void mod_clear_stale_staging(const ModManager& manager) {
    std::vector<Listed> entries;
    std::error_code ec;
    if (!list_folder(manager.root / ".staging", &entries, &ec)) entries.clear();
    for (const Listed& e : entries) {
        const long pid = temporary_owner(e.path.filename().string());
        // Only folders of processes that are gone: another copy of the
        // program may be installing right now.
        if (pid > 0 && e.is_directory && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            remove_quietly(e.path);
    }
    // The state file's temporaries, and derived discs a killed build left
    // ("<plan id>.tmp.<pid>", disc-sized), of processes that are gone.
    platform_remove_stale_temporaries(manager.root);
    entries.clear();
    if (!list_folder(manager.root / "cache", &entries, &ec)) return;
    for (const Listed& e : entries) {
        const std::string name = e.path.filename().string();
        const size_t at = name.rfind(".tmp.");
        if (at == std::string::npos || at == 0 || e.is_directory) continue;
        const std::string digits = name.substr(at + 5);
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(digits));
        struct stat st {};
        if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH &&
            ::lstat(e.path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            remove_quietly(e.path);
    }
}

bool mod_install_archive(ModManager& manager, const fs::path& archive, std::string* id_out, std::string* version_out,
                         std::string* error) {
    std::vector<uint8_t> bytes;
    if (!mod_read_file_bytes(archive, &bytes, error)) return name_archive_once(error, archive);
    std::vector<ZipEntry> entries;
    if (!zip_read_directory(bytes, &entries, error)) return name_archive_once(error, archive);
    bool has_manifest = false;
    for (const ZipEntry& e : entries) has_manifest |= !e.is_directory && e.name == "manifest.toml";
    if (!has_manifest) return fail(error, "archive root does not contain manifest.toml");

    std::error_code ec;
    const fs::path staging_root = manager.root / ".staging";
    fs::create_directories(staging_root, ec);
    if (ec) return fail(error, "cannot create install staging root: " + ec.message());
    const fs::path staging = staging_root / ("install-" + std::to_string(hash_crc32(bytes.data(), bytes.size())));
    // A leftover of an interrupted install of these very bytes is the
    // player's to look at; it is never removed here.
    if (fs::symlink_status(staging, ec).type() != fs::file_type::not_found) {
        if (ec) return fail(error, "cannot create install staging root: " + ec.message());
        return fail(error, "install staging path already exists; remove " + staging.string());
    }

    // The extraction appears under the staging name only once it is whole.
    if (!zip_extract_all(bytes, entries, staging, error)) return name_archive_once(error, archive);
    ModManifest manifest;
    if (!load_mod_manifest(staging / "manifest.toml", &manifest, error)) {
        remove_quietly(staging);
        if (error) *error = name_the_archive(*error, staging, archive);
        return false;
    }
    if (!check_store_names(manifest, error)) {
        remove_quietly(staging);
        return false;
    }
    const fs::path parent = manager.root / "packages" / manifest.id;
    const fs::path target = parent / manifest.version;
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
        remove_quietly(staging);
        if (ec) return fail(error, "cannot create package directory: " + ec.message());
        return fail(error, "package version is already installed");
    }
    fs::create_directories(parent, ec);
    if (ec) {
        remove_quietly(staging);
        return fail(error, "cannot create package directory: " + ec.message());
    }
    // One rename that never replaces: a version folder made meanwhile (or a
    // name planted there) stays as it is.
    std::string reason;
    if (!mod_rename_no_replace(staging, target, &reason)) {
        remove_quietly(staging);
        return fail(error, "cannot publish installed package: " + reason);
    }
    // Read again where it now lies, so that the paths the manifest names
    // (overlay payloads, disc patches) point into the published folder.
    ModManifest published;
    if (load_mod_manifest(target / "manifest.toml", &published, nullptr)) manifest = std::move(published);
    manifest.package_dir = target;
    if (id_out) *id_out = manifest.id;
    if (version_out) *version_out = manifest.version;
    const std::string id = manifest.id, version = manifest.version;
    manager.installed[id][version] = std::move(manifest);
    return true;
}

bool mod_scan_packages(ModManager& manager, std::string* error) {
    manager.installed.clear();
    manager.unreadable.clear();
    const fs::path packages = manager.root / "packages";
    std::error_code ec;
    if (!fs::exists(packages, ec) || ec) return true;
    std::vector<Listed> ids;
    if (!list_folder(packages, &ids, &ec)) return fail(error, "cannot scan packages: " + ec.message());
    for (const Listed& id_dir : ids) {
        if (!id_dir.is_directory) continue;
        std::vector<Listed> versions;
        if (!list_folder(id_dir.path, &versions, &ec)) return fail(error, "cannot scan packages: " + ec.message());
        for (const Listed& version_dir : versions) {
            if (!version_dir.is_directory) continue;
            const fs::path manifest_path = version_dir.path / "manifest.toml";
            // Anything in the manifest's place (a dangling link too) is a
            // manifest that cannot be read, not a folder without one.
            const fs::file_type kind = fs::symlink_status(manifest_path, ec).type();
            if (kind == fs::file_type::not_found) continue;
            if (ec) return fail(error, "cannot scan packages: " + ec.message());
            ModManifest manifest;
            std::string why;
            if (!load_mod_manifest(manifest_path, &manifest, &why)) {
                manager.unreadable.insert(id_dir.path.filename().string());
                name_unreadable_manifest(why);
                continue;
            }
            if (id_dir.path.filename().string() != manifest.id ||
                version_dir.path.filename().string() != manifest.version)
                return fail(error, "package path does not match manifest id/version: " + manifest_path.string());
            const std::string id = manifest.id, version = manifest.version;
            manager.installed[id][version] = std::move(manifest);
        }
    }
    return true;
}

bool mod_remove_version(ModManager& manager, const std::string& package_id, const std::string& version,
                        std::string* error) {
    const ModManifest* current = mod_current_manifest(manager, package_id);
    if (current && current->version == version && any_feature_enabled(manager, package_id, *current))
        return fail(error, "cannot remove an active package version");
    for (const auto& [other_id, versions] : manager.installed) {
        if (other_id == package_id) continue;
        const ModManifest* other = mod_current_manifest(manager, other_id);
        if (!other || !any_feature_enabled(manager, other_id, *other)) continue;
        for (const ManifestDependency& d : other->dependencies) {
            if (d.id == package_id && version_in_range(version, d.version))
                return fail(error, "cannot remove a version required by " + other_id);
        }
    }
    auto pkg = manager.installed.find(package_id);
    if (pkg == manager.installed.end() || !pkg->second.count(version))
        return fail(error, "package version is not installed");
    // The version leaves "packages" in one rename, into the staging root,
    // and is deleted there: a removal that fails leaves it whole, and one
    // cut short never leaves a part of it for a scan to find.
    static std::atomic<unsigned> counter{0};
    const fs::path dir = pkg->second.at(version).package_dir;
    std::error_code ec;
    if (fs::symlink_status(dir, ec).type() != fs::file_type::not_found) {  // a folder already gone counts as removed
        const fs::path staging_root = manager.root / ".staging";
        fs::create_directories(staging_root, ec);
        if (ec) return fail(error, "cannot remove package version: " + ec.message());
        const fs::path trash = staging_root / ("remove-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(counter++));
        std::string reason;
        if (!mod_rename_no_replace(dir, trash, &reason)) return fail(error, "cannot remove package version: " + reason);
        remove_quietly(trash);
    }
    // The package's own folder goes with its last version: a removal
    // leaves nothing of the package behind. Only an empty folder goes (one
    // holding anything else stays, and a link is never followed or removed).
    const fs::path id_dir = dir.parent_path();
    if (fs::symlink_status(id_dir, ec).type() == fs::file_type::directory && fs::is_empty(id_dir, ec) && !ec)
        fs::remove(id_dir, ec);
    pkg->second.erase(version);
    if (pkg->second.empty()) manager.installed.erase(pkg);
    return true;
}
