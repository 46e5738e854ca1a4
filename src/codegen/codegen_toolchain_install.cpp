// Bringing a pack into the shared cache and making it the project's current
// toolchain, and keeping the cache healthy. Nothing is downloaded: a pack
// comes only from a zip the player picked, whose SHA-256 must be one the
// project pins, and it is unpacked with the project's own ZIP reader.
#include "codegen/codegen.h"

#include "codegen/codegen_internal.h"
#include "host/services/hash.h"
#include "mods/mod_zip.h"
#include "platform/file_read.h"
#include "platform/file_write.h"
#include "platform/process.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Matches the 1399 characters toolchain_ready keeps of a bin path. Longer paths are refused here,
// since a cut one would name another place.
constexpr size_t kPathChars = 1399;
constexpr const char* kNoticeRepair =
    "Removed a broken portable toolchain cache (compiler/linker failed a smoke test). Download the latest pack to "
    "continue.";
// Set only when no other notice is present, so the repair notice wins when both apply.
constexpr const char* kNoticeQuarantine =
    "Portable toolchain is installed but cannot compile/link (path or library error). Redownload the latest pack.";
constexpr const char* kNoDownload =
    "Toolchain download is not available on this system. Pick a cmake-clang-v1 zip, or set TOVRIN_TOOLCHAIN_DIR.";

// The callback is optional; a null one is skipped.
void progress_say(CodegenProgressFn progress, void* user, float f, const char* text) {
    if (progress) progress(user, f, text);
}

void set_err(char* err, size_t size, const std::string& text) { codegen_copy_out(err, size, text); }

// The entry itself, never what it points at.
fs::file_status lstatus(const std::string& p) {
    // The error code is dropped because the status itself tells enough: a missing entry comes back
    // as "not found" instead of throwing.
    std::error_code ec;
    return fs::symlink_status(p, ec);
}

// A link whose target is gone still counts as existing, so it can be found and removed.
bool entry_exists(const std::string& p) { return fs::exists(lstatus(p)); }

// Removes a link (not its target) or a folder with its contents; links met
// inside are removed, never followed.
void remove_entry(const std::string& p) {
    std::error_code ec;
    const fs::file_status st = lstatus(p);
    // The link test must come first. A plain file matches neither branch and stays, and errors are
    // dropped, so a caller that needs the place free learns of it at its next step.
    if (fs::is_symlink(st)) fs::remove(p, ec);
    else if (fs::is_directory(st)) fs::remove_all(p, ec);
}

bool is_or_holds_pack(const std::string& dir) {
    std::string root;
    return toolchain_pack_root(dir, &root);
}

// Hashes bytes already in memory. The 64 digits are lower case, the form toolchain_pinned_version
// compares with; a byte of 0xA7 becomes "a7".
std::string sha256_file_hex(const std::vector<uint8_t>& bytes) {
    uint8_t digest[32];
    hash_sha256(bytes.data(), bytes.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (uint8_t b : digest) {
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}

// Turns a version into a folder name for the cache: "1.0.20 beta/2" becomes "1.0.20_beta_2".
// "latest" is reserved for the entry that marks the current pack, so that name and an empty one
// become "offline".
std::string version_tag(const std::string& version) {
    std::string tag = version.substr(0, 63);
    for (char& c : tag)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') c = '_';
    tag = tag.substr(0, 79);
    if (tag.empty() || tag == "latest") tag = "offline";
    return tag;
}

bool cmake_runs(const std::string& cmake) {
    ProcessOptions opts;
    opts.argv = {cmake, "--version"};
    opts.output = ProcessOptions::Output::Null;
    // The file test stands first so that no process is started for a missing cmake.
    return path_is_file(cmake) && platform_process_run(opts, nullptr, 30000).ok();
}

// Looks at function only, not at the version: an old pack that still compiles and links is healthy
// and is neither repaired away nor quarantined.
bool bin_healthy(const std::string& bin) {
    return cmake_runs(path_join(bin, "cmake")) && toolchain_clang_probe(bin);
}

// These go together. With the marker or activated_bin left in place, toolchain_find_bin would hand
// the same pack back at the next search. The folder variables in the environment are not changed.
void forget_current() {
    CodegenState& s = codegen_state();
    toolchain_marker_delete();
    s.toolchain_bin.clear();
    s.activated_bin.clear();
    s.cmake.clear();
}

// Broken "latest" entries go first, then the record of the current pack even if nothing was
// broken, and the child environment is refreshed once that state is cleared.
void reset_step() {
    toolchain_repair_cache();
    forget_current();
    codegen_refresh_child_env();
}

}  // namespace

// ---- marker, links and activation ------------------------------------------

bool toolchain_marker_write(const std::string& bin) {
    // The folder is created when missing, and the newline ends the one line that
    // toolchain_marker_read takes.
    const CodegenState& s = codegen_state();
    if (s.project_root.empty() || bin.empty()) return false;
    if (!dir_create_all(path_join(s.project_root, "toolchain"))) return false;
    return platform_replace_file(toolchain_marker_path(), bin + "\n");
}

void toolchain_marker_delete() {
    if (codegen_state().project_root.empty()) return;
    std::error_code ec;
    fs::remove(toolchain_marker_path(), ec);
}

// An existing entry that already holds a pack is kept and reported as success, even if it points
// elsewhere. A caller that wants to change the target must remove the link first, as the installer
// does for "latest".
bool dir_junction(const std::string& link, const std::string& target) {
    if (!path_is_dir(target)) return false;
    if (entry_exists(link)) {
        if (is_or_holds_pack(link)) return true;
        remove_entry(link);
    }
    if (!dir_create_all(path_parent(link))) return false;
    std::error_code ec;
    fs::create_directory_symlink(target, link, ec);
    // Looking through the new link confirms that it leads to a folder, beyond the call having
    // succeeded.
    return !ec && path_is_dir(link);
}

bool toolchain_link_project(const std::string& dir) {
    std::string pack;
    if (!toolchain_pack_root(dir, &pack)) return false;
    const CodegenState& s = codegen_state();
    if (!s.project_root.empty()) {
        const std::string own = path_join(s.project_root, "toolchain");
        // A pack the project already has in its toolchain folder is not replaced.
        if (!is_or_holds_pack(own)) dir_junction(own, pack);
    }
    // The marker must follow the link. Written first, it would create a real toolchain folder,
    // which dir_junction would then delete together with the marker. The return value tells only
    // that a pack was found, not that link or marker could be made.
    toolchain_marker_write(path_join(pack, "bin"));
    return true;
}

// Makes a pack the current one for this process and its children, records it in the marker, and
// then tests it.
bool toolchain_activate(const std::string& dir) {
    std::string pack;
    if (!toolchain_pack_root(dir, &pack)) return false;
    const std::string bin = path_join(pack, "bin");
    if (bin.size() > kPathChars) return false;
    CodegenState& s = codegen_state();
    // Set before cmake_find runs, because toolchain_find_bin looks at this field first. A failure
    // further down leaves it, the variables and the marker set.
    s.activated_bin = bin;
    ::setenv("TOVRIN_TOOLCHAIN_DIR", pack.c_str(), 1);
    ::setenv("KELVANE_TOOLCHAIN_DIR", pack.c_str(), 1);
    toolchain_marker_write(bin);
    codegen_refresh_child_env();
    std::string cmake;
    if (!cmake_find(&cmake) || !cmake_runs(cmake)) return false;
    s.cmake = cmake.substr(0, 511);
    return toolchain_smoke_test(bin);
}

// ---- installation ----------------------------------------------------------

bool toolchain_pinned_version(const std::string& sha256, std::string* version) {
    // Finds the version pinned for a hash, which must be given in lower case; the hash in the file
    // may use either case. The first matching line with a version wins.
    const std::string& root = codegen_state().project_root;
    if (root.empty()) return false;
    std::string text;
    if (!platform_read_text_file(path_join(root, "toolchain-pins.txt"), 65536, &text, nullptr)) return false;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty() || line[0] == '#') continue;
        // "<sha256> <version>": the version is the rest of the line.
        const size_t blank = line.find(' ');
        // A line without a blank holds no version and is skipped. This also covers the lone
        // carriage return that an empty line leaves in a file with Windows line ends.
        if (blank == std::string::npos) continue;
        std::string hash = line.substr(0, blank);
        for (char& c : hash) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (hash != sha256) continue;
        std::string v = line.substr(blank + 1);
        while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
        // A hash with nothing after it pins nothing, and the search goes on.
        if (v.empty()) continue;
        *version = v;
        return true;
    }
    return false;
}

namespace {

// The whole zip, through the checked reader.
bool zip_read(const char* zip, std::vector<uint8_t>* bytes, char* err, size_t err_size) {
    if (!zip || !path_is_file(zip)) {
        char msg[1600];
        std::snprintf(msg, sizeof msg, "Toolchain zip not found: %s", zip ? zip : "");
        set_err(err, err_size, msg);
        return false;
    }
    std::string why;
    if (mod_read_file_bytes(zip, bytes, &why)) return true;
    set_err(err, err_size, "Failed to read toolchain zip (" + why + ").");
    return false;
}

}  // namespace

bool toolchain_extract_zip(const char* zip, const char* dest, char* err, size_t err_size) {
    std::vector<uint8_t> bytes;
    // The pin is not looked at here; toolchain_install_zip checks it before it calls the form that
    // takes bytes. A null destination becomes empty and is refused there.
    return zip_read(zip, &bytes, err, err_size) && toolchain_extract_zip_bytes(bytes, dest ? dest : "", err, err_size);
}

bool toolchain_extract_zip_bytes(const std::vector<uint8_t>& bytes, const std::string& d, char* err,
                                 size_t err_size) {
    if (d.empty() || path_parent(d).size() > kPathChars || !dir_create_all(path_parent(d))) {
        set_err(err, err_size, "Bad extract destination.");
        return false;
    }
    // Clears what an earlier, interrupted run may have left, so old files cannot mix with the new
    // pack. It happens before the zip directory is read, so the old content is gone even if the
    // zip proves bad.
    remove_entry(d);
    std::vector<ZipEntry> entries;
    std::string why;
    if (!zip_read_directory(bytes, &entries, &why)) {
        set_err(err, err_size, "Failed to extract toolchain zip (" + why + ").");
        return false;
    }
    // Names were checked by the reader (no absolute path, no "..", no drive);
    // a link entry could point anywhere, so a pack may hold none.
    for (const ZipEntry& e : entries) {
        // For entries made on Unix (host 3) the upper 16 bits hold the file mode. 0xA1FF0000
        // shifted gives 0xA1FF, octal 0120777, whose type bits mean a link. All entries are
        // checked before the first one is written.
        const uint32_t mode = e.external_attributes >> 16;
        if (e.made_by_host == 3 && (mode & S_IFMT) == S_IFLNK) {
            set_err(err, err_size, "Failed to extract toolchain zip (link entry refused: " + e.name + ").");
            return false;
        }
    }
    if (!zip_extract_all(bytes, entries, d, &why)) {
        remove_entry(d);
        set_err(err, err_size, "Failed to extract toolchain zip (" + why + ").");
        return false;
    }
    // Programs keep their execute permission.
    for (const ZipEntry& e : entries) {
        const uint32_t mode = e.external_attributes >> 16;
        // One execute bit is enough, and the result is 0755 whatever the other bits were: 0744
        // becomes 0755. Other hosts store no Unix mode, so their entries are left alone.
        if (e.is_directory || e.made_by_host != 3 || (mode & 0111) == 0) continue;
        std::error_code ec;
        fs::permissions(fs::path(d) / e.name, fs::perms(0755), fs::perm_options::replace, ec);
    }
    if (is_or_holds_pack(d)) return true;
    std::error_code ec;
    // The test above covers the folder and one level below it; this loop goes on from the second
    // level. toolchain_install_zip is stricter and takes a pack only from the first two places.
    for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.' || !it->is_directory(ec)) continue;
        std::error_code ec2;
        for (fs::directory_iterator jt(it->path(), ec2), jend; !ec2 && jt != jend; jt.increment(ec2))
            if (jt->is_directory(ec2) && is_or_holds_pack(jt->path().string())) return true;
    }
    set_err(err, err_size, "Toolchain zip missing bin/cmake.");
    return false;
}

// Works in stages: read and check the pin, unpack into staging, compare versions, move into the
// cache, point "latest" at it, activate, prune. Until pin and version agree, only the staging
// folder is touched, so a refused zip leaves installed packs as they were.
bool toolchain_install_zip(const char* zip, CodegenProgressFn progress, void* user, char* err, size_t err_size) {
    // The pin is checked before anything is unpacked.
    std::vector<uint8_t> bytes;
    if (!zip_read(zip, &bytes, err, err_size)) return false;
    // The bytes checked are the bytes unpacked: the file is not read again.
    const std::string sha = sha256_file_hex(bytes);
    std::string pinned;
    if (!toolchain_pinned_version(sha, &pinned)) {
        set_err(err, err_size, "Toolchain zip refused: its SHA-256 " + sha + " matches no pinned pack.");
        return false;
    }
    std::string root;
    if (!toolchain_cache_root(&root) || !dir_create_all(root)) {
        set_err(err, err_size, "Cannot resolve shared toolchain directory.");
        return false;
    }
    // Staging lies inside the cache root so that the later move can usually be a plain rename. The
    // leading dot hides it from toolchain_bin_under and from pruning.
    const std::string staging = path_join(root, ".staging-host");
    if (staging.size() > kPathChars) {
        set_err(err, err_size, "Staging path too long.");
        return false;
    }
    progress_say(progress, user, 0.45f, "Extracting portable cmake/clang\xE2\x80\xA6");
    if (!toolchain_extract_zip_bytes(bytes, staging, err, err_size)) return false;
    // Frees the zip's memory, which is not needed after unpacking.
    bytes = std::vector<uint8_t>();
    std::string pack;
    if (toolchain_is_pack(staging)) {
        pack = staging;
    } else {
        std::string bin;
        // Covers a zip that wraps the pack in one outer folder.
        if (toolchain_bin_under(staging, &bin) && toolchain_is_pack(path_parent(bin))) pack = path_parent(bin);
    }
    if (pack.empty()) {
        set_err(err, err_size, "Extracted toolchain but cmake was not found.");
        remove_entry(staging);
        return false;
    }
    std::string version;
    // The result is not tested: without a record the version stays empty and the tag becomes
    // "offline", which then has to match the pin like any other.
    toolchain_read_version_head(path_join(pack, "tovrin-toolchain.json"), 2047, &version, 63);
    const std::string tag = version_tag(version);
    // Both sides go through version_tag, so they are compared in the form used as the folder name.
    if (tag != version_tag(pinned)) {
        set_err(err, err_size, "Toolchain zip refused: it holds version " + tag + ", pinned as " + pinned + ".");
        remove_entry(staging);
        return false;
    }
    const std::string install = path_join(root, tag);
    if (install.size() > kPathChars) {
        set_err(err, err_size, "Install path too long.");
        remove_entry(staging);
        return false;
    }
    progress_say(progress, user, 0.70f, "Installing into shared toolchain cache\xE2\x80\xA6");
    // Installing a version that is already there replaces it.
    remove_entry(install);
    std::error_code ec;
    fs::rename(pack, install, ec);
    // A rename fails across filesystems, for example, so the pack is copied instead, with its
    // links kept as links. The copy's error is not read; the search for a pack in the install
    // folder below decides.
    if (ec) {
        fs::create_directories(install, ec);
        fs::copy(pack, install, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    }
    // A wrapped pack leaves its outer folder behind after the move.
    if (pack != staging) remove_entry(staging);
    std::string installed;
    if (!toolchain_pack_root(install, &installed)) {
        set_err(err, err_size, "Installed toolchain missing bin/cmake.");
        return false;
    }
    const std::string latest = path_join(root, "latest");
    // Without this dir_junction would find a pack behind the old entry, keep it, and "latest"
    // would stay on the previous version.
    remove_entry(latest);
    if (!dir_junction(latest, installed)) {
        // Where a link cannot be made, "latest" becomes a full copy.
        fs::create_directories(latest, ec);
        fs::copy(installed, latest, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    }
    progress_say(progress, user, 0.85f, "Activating toolchain\xE2\x80\xA6");
    toolchain_link_project(installed);
    // If the pack fails under its own path, it is tried once more through "latest".
    if (!toolchain_activate(installed) && !toolchain_activate(latest)) {
        set_err(err, err_size,
                "Extracted toolchain but cmake is missing or will not run (bin/cmake --version failed).");
        return false;
    }
    progress_say(progress, user, 0.92f, "Removing older toolchain installs\xE2\x80\xA6");
    // Comes last on purpose: while activation can still fail, the older packs stay on disk.
    toolchain_prune_installs(installed);
    return true;
}

// Deletes the other packs in the cache root, sparing dot names, "latest", plain files and whatever
// contains keep_in or lies in it.
void toolchain_prune_installs(const std::string& keep_in) {
    if (keep_in.empty()) return;
    std::string root_s;
    if (!toolchain_cache_root(&root_s)) return;
    // The cache root itself is judged as an entry: a link there is not ours.
    if (!fs::is_directory(lstatus(root_s))) return;
    // Both paths are made absolute and normal because they are compared by name, component by
    // component.
    const fs::path root = fs::absolute(root_s).lexically_normal();
    const fs::path keep = fs::absolute(keep_in).lexically_normal();
    // True also when both are equal. Going by component keeps "/c/1.0.20" from counting as inside
    // "/c/1.0.2", which a comparison of plain text would allow.
    auto inside = [](const fs::path& inner, const fs::path& outer) {
        auto o = outer.begin(), i = inner.begin();
        for (; o != outer.end(); ++o, ++i) {
            if (o->empty()) continue;  // trailing separator
            if (i == inner.end() || *i != *o) return false;
        }
        return true;
    };
    // If the pack to keep lies outside the root, no entry would be recognised as the one to spare,
    // so nothing is deleted.
    if (!inside(keep, root)) return;
    std::error_code ec;
    std::vector<fs::path> doomed;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path().lexically_normal();
        std::string name = p.filename().string();
        if (name.empty() || name[0] == '.') continue;
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "latest") continue;
        const fs::file_status st = it->symlink_status(ec);
        if (!fs::is_directory(st) && !fs::is_symlink(st)) continue;
        // A link that is broken or leads to something other than a folder is left in place.
        if (fs::is_symlink(st) && !fs::is_directory(fs::status(p, ec))) continue;
        if (inside(keep, p) || inside(p, keep)) continue;
        // Entries are collected first and removed after the loop, because whether a running
        // directory iterator notices deletions is unspecified.
        doomed.push_back(p);
    }
    for (const fs::path& p : doomed) remove_entry(p.string());
}

// ---- ensure ----------------------------------------------------------------

namespace {

// Returns 1 when a usable toolchain is in place, otherwise 0 with a reason in err. Mode 0 settles
// for an existing pack or a given zip, mode 2 asks for an update, and toolchain_ensure_for_build
// uses mode 1.
int ensure_common(int mode, const char* zip, bool for_build, char* err, size_t err_size, CodegenProgressFn progress,
                  void* user) {
    CodegenState& s = codegen_state();
    if (s.project_root.empty()) {
        set_err(err, err_size, "Project root is not available.");
        return 0;
    }
    codegen_refresh_child_env();
    const bool have_zip = zip && *zip;
    // An update skips this test, since a working pack is just what it wants to replace.
    if (mode != 2 || for_build) {
        if (toolchain_ready()) return 1;
        progress_say(progress, user, 0.02f, "Checking for an existing portable toolchain\xE2\x80\xA6");
    }
    // An update needs a new pack: without a download and without a zip there
    // is none, so the working one is kept rather than reset.
    if (mode == 2 && !have_zip) {
        set_err(err, err_size, kNoDownload);
        return 0;
    }
    progress_say(progress, user, 0.03f,
                 mode == 2 && !for_build ? "Preparing toolchain update\xE2\x80\xA6"
                                         : "Repairing broken toolchain cache if needed\xE2\x80\xA6");
    reset_step();
    // The reset can uncover another pack: with a broken "latest" gone, the search may reach
    // "offline" or the machine's own tools.
    if (mode != 2 && toolchain_ready()) return 1;
    std::string final_msg;
    if (have_zip) {
        progress_say(progress, user, 0.05f, "Installing toolchain from zip\xE2\x80\xA6");
        // The installer has already put its reason into err.
        if (!toolchain_install_zip(zip, progress, user, err, err_size)) return 0;
        final_msg =
            "Toolchain zip installed but cmake will not run%s. Set TOVRIN_TOOLCHAIN_DIR to a pack whose bin/cmake "
            "passes --version.";
    } else if (mode == 0) {
        set_err(err, err_size,
                "No portable toolchain found. Enable automatic download, pick a cmake-clang-v1 zip, or set "
                "TOVRIN_TOOLCHAIN_DIR.");
        return 0;
    } else {
        set_err(err, err_size, kNoDownload);
        return 0;
    }
    if (toolchain_ready()) return 1;
    // Only the zip branch gets this far, so the placeholder is present. It is filled by replace,
    // not by printf: with the default minimum the hint about the version is added, with "off" it
    // becomes empty.
    const size_t at = final_msg.find("%s");
    final_msg.replace(at, 2, *toolchain_min_version() ? " (or is below TOVRIN_TOOLCHAIN_MIN_VERSION)" : "");
    set_err(err, err_size, final_msg);
    return 0;
}

}  // namespace

int codegen_toolchain_ensure(int mode, const char* zip_or_null, char* err, size_t err_size,
                             CodegenProgressFn progress, void* user) {
    // The zip is handed on in mode 0 only. In mode 2 it is dropped, so such a call ends with the
    // kNoDownload message.
    return ensure_common(mode, mode == 0 ? zip_or_null : nullptr, false, err, err_size, progress, user);
}

bool toolchain_ensure_for_build(CodegenProgressFn progress, void* user, char* err, size_t err_size) {
    return ensure_common(1, nullptr, true, err, err_size, progress, user) == 1;
}

// ---- health ----------------------------------------------------------------

void toolchain_repair_cache() {
    // Checks the "latest" entry of each cache candidate, not only the cache used for installs.
    // Version folders beside it are not looked at.
    std::vector<std::string> cands;
    toolchain_cache_candidates(&cands, 12);
    bool broken = false;
    for (const std::string& c : cands) {
        const std::string l = path_join(c, "latest");
        if (l.size() > kPathChars || !entry_exists(l)) continue;
        std::string pack;
        if (toolchain_is_pack(l)) {
            pack = l;
        } else {
            std::string bin;
            if (toolchain_bin_under(l, &bin) && toolchain_is_pack(path_parent(bin))) pack = path_parent(bin);
        }
        // An entry in which no pack is found counts as broken too, the same as one that fails to
        // compile.
        if (!pack.empty() && bin_healthy(path_join(pack, "bin"))) continue;
        broken = true;
        remove_entry(l);  // a plain file stays
    }
    // With nothing broken, the current toolchain and its marker stay as they are. Otherwise they
    // may point into an entry just removed and are cleared.
    if (!broken) return;
    forget_current();
    codegen_state().toolchain_notice = kNoticeRepair;
}

void toolchain_quarantine_current() {
    CodegenState& s = codegen_state();
    const std::string bin = s.toolchain_bin;
    // The pack is probed again here, so one that toolchain_ready turned down only for its version
    // is neither moved nor forgotten.
    if (bin.empty() || bin_healthy(bin)) return;
    const std::string pack = path_parent(bin);
    // Only packs inside a cache folder are removed or set aside; a pack
    // elsewhere (the machine's own tools, a folder the player named) is
    // only forgotten.
    std::vector<std::string> cands;
    toolchain_cache_candidates(&cands, 12);
    bool in_cache = false;
    for (const std::string& c : cands) {
        const fs::path cp = fs::absolute(c).lexically_normal(), pp = fs::absolute(pack).lexically_normal();
        const std::string cs = cp.string(), ps = pp.string();
        // Strictly inside: the slash after the prefix keeps "/c/x2" from counting as part of
        // "/c/x", and the cache folder itself does not qualify. For "/c/x" and "/c/x/1.0" the
        // slash is at index 4.
        in_cache = in_cache || (ps.size() > cs.size() + 1 && ps.compare(0, cs.size(), cs) == 0 && ps[cs.size()] == '/');
    }
    if (in_cache && (toolchain_is_latest_entry(pack) || toolchain_is_latest_entry(bin))) {
        // When "latest" is a link, only the link goes and the version folder behind it stays.
        remove_entry(pack);
    } else if (in_cache && fs::is_directory(lstatus(pack))) {
        const std::string aside = pack + ".broken";
        // An earlier set-aside copy of the same name makes room, so at most one is kept per pack.
        remove_entry(aside);
        std::error_code ec;
        fs::rename(pack, aside, ec);
        if (ec) remove_entry(pack);
    }
    forget_current();
    if (s.toolchain_notice.empty()) s.toolchain_notice = kNoticeQuarantine;
}

int codegen_toolchain_status() {
    CodegenState& s = codegen_state();
    if (s.project_root.empty()) return 0;
    // Cleared first so that the notice tells what this call did, not an earlier one.
    s.toolchain_notice.clear();
    toolchain_repair_cache();
    // Each round tests the current pack and, if it is broken, sets it aside so that the next round
    // can find another one. Three rounds bound the number of probes.
    for (int i = 0; i < 3; ++i) {
        codegen_refresh_child_env();
        if (toolchain_ready()) return 1;
        if (s.toolchain_bin.empty()) break;
        toolchain_quarantine_current();
    }
    // A pack still recorded here was found healthy by the quarantine step but not ready, for
    // instance because it is below the minimum version.
    const std::string judged = !s.activated_bin.empty() ? s.activated_bin : s.toolchain_bin;
    if (judged.empty() || !is_or_holds_pack(path_parent(judged))) return 0;
    const std::string min = toolchain_is_system_bin(judged) ? "" : toolchain_min_version();
    if (!min.empty()) {
        std::string version;
        if (!toolchain_read_version(path_parent(judged), &version, 63) || version.empty() ||
            version_compare(version.c_str(), min.c_str()) < 0)
            return 0;
    }
    return toolchain_ready() ? 1 : 0;
}

const char* codegen_toolchain_notice() {
    const std::string& n = codegen_state().toolchain_notice;
    // The pointer leads into the shared state and holds only until the notice next changes; null
    // means there is none.
    return n.empty() ? nullptr : n.c_str();
}

int codegen_update_check(char* local, size_t local_size, char* latest, size_t latest_size) {
    // Both texts are emptied before any return, so a caller can read them whatever the outcome.
    if (local && local_size > 0) local[0] = '\0';
    if (latest && latest_size > 0) latest[0] = '\0';
    const char* skip = std::getenv("TOVRIN_TOOLCHAIN_SKIP_UPDATE");
    // Any value that does not begin with "0" skips the check, so "1" and "yes" both do.
    if (skip && *skip && *skip != '0') return 0;
    CodegenState& s = codegen_state();
    if (s.project_root.empty()) return 0;
    if (local && local_size > 0) {
        codegen_refresh_child_env();
        std::string bin = s.toolchain_bin, version;
        // A pack found here is used for this answer only and is not stored in the shared state.
        if (bin.empty()) toolchain_find_bin(&bin);
        // One character less than the buffer leaves room for the terminator.
        if (!bin.empty() && toolchain_read_version(path_parent(bin), &version, local_size - 1))
            codegen_copy_out(local, local_size, version);
    }
    // The release repository is never asked (no network access here): the
    // latest tag stays unknown, so no update is offered.
    codegen_log("no update information is available (no network access)");
    return 0;
}
