#include "overlay/overlay_leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "overlay/overlay_runtime.h"
#include "platform/file_read.h"

namespace {

constexpr const char* kRunFolder = "kelvane-ovl-";
// Deeper than anything the step makes; a tree deeper still is left whole.
constexpr int kMaxDepth = 16;

bool all_of(const std::string& s, size_t from, size_t count, const char* alphabet) {
    if (s.size() < from + count) return false;
    for (size_t i = from; i < from + count; ++i)
        if (!s[i] || !std::strchr(alphabet, s[i])) return false;
    return true;
}

constexpr const char* kDigits = "0123456789";
constexpr const char* kLowerHex = "0123456789abcdef";
constexpr const char* kUpperHex = "0123456789ABCDEF";
// What Python's temporary names are made of.
constexpr const char* kPythonRandom = "abcdefghijklmnopqrstuvwxyz0123456789_";

// "<prefix><pid>-<16 hex digits>": a run folder of the step's.
bool run_folder_name(const std::string& name, const std::string& prefix) {
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    const size_t dash = name.find('-', prefix.size());
    const size_t digits = dash == std::string::npos ? 0 : dash - prefix.size();
    return digits >= 1 && digits <= 10 && all_of(name, prefix.size(), digits, kDigits) &&
           name.size() == dash + 1 + 16 && all_of(name, dash + 1, 16, kLowerHex);
}

// "<8 hex>_<8 hex>", the name of a shard's library without its suffix.
bool shard_stem(const std::string& name, size_t at) {
    return all_of(name, at, 8, kUpperHex) && name.size() > at + 8 && name[at + 8] == '_' &&
           all_of(name, at + 9, 8, kUpperHex);
}

// ".<8 hex>_<8 hex>.<8 random characters>.so.tmp" or ".ranges.tmp": the
// earlier step's file beside the libraries.
bool old_cache_temporary_name(const std::string& name) {
    if (name.size() < 27 || name[0] != '.' || !shard_stem(name, 1) || name[18] != '.' ||
        !all_of(name, 19, 8, kPythonRandom))
        return false;
    const std::string tail = name.substr(27);
    return tail == ".so.tmp" || tail == ".ranges.tmp";
}

std::vector<std::string> entry_names(int dir) {
    std::vector<std::string> names;
    const int copy = ::dup(dir);
    if (copy < 0) return names;
    DIR* d = ::fdopendir(copy);
    if (!d) {
        ::close(copy);
        return names;
    }
    // The copy shares the position of `dir`, which an earlier listing left
    // at the end.
    ::rewinddir(d);
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    return names;
}

// Removes everything in the folder open as `dir`; a link is removed, never
// followed.
void empty_folder(int dir, int depth) {
    for (const std::string& name : entry_names(dir)) {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
            ::unlinkat(dir, name.c_str(), 0);
            continue;
        }
        if (depth >= kMaxDepth) continue;
        const PlatformFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) continue;
        empty_folder(sub.get(), depth + 1);
        ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    }
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the folder `name` in `parent` when it is this user's (not a link)
// and its lock can be taken: its run has ended. A lock that is held, or that
// this file system cannot take, keeps it.
bool remove_ended_run_folder(int parent, const std::string& name) {
    struct stat seen {};
    if (::fstatat(parent, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(seen.st_mode) ||
        seen.st_uid != ::geteuid())
        return false;
    const PlatformFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat held {};
    if (!dir || ::fstat(dir.get(), &held) != 0 || !same_file(seen, held)) return false;
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) return false;
    empty_folder(dir.get(), 0);
    // Still the folder emptied under the lock; the lock goes with the
    // descriptor, after the name.
    struct stat now {};
    return ::fstatat(parent, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, held) &&
           ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

bool remove_old_temporary(int parent, const std::string& name) {
    struct stat st {};
    return ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           st.st_uid == ::geteuid() && ::unlinkat(parent, name.c_str(), 0) == 0;
}

// One folder: the temporary folder (`in_cache` false) or a build's folder
// of the cache.
int sweep(int dir, const std::string& shown, bool in_cache) {
    const std::string run_prefix = in_cache ? std::string(".") + kRunFolder : std::string(kRunFolder);
    int removed = 0;
    for (const std::string& name : entry_names(dir)) {
        bool gone = false;
        if (run_folder_name(name, run_prefix))
            gone = remove_ended_run_folder(dir, name);
        else if (in_cache && old_cache_temporary_name(name))
            gone = remove_old_temporary(dir, name);
        if (gone) ++removed;
    }
    if (removed)
        std::fprintf(stderr, "kelvane: removed %d leftover(s) of overlay compile runs that have ended from %s\n",
                     removed, shown.c_str());
    return removed;
}

// `path` below the folder open as `dir`, one component at a time, no link
// followed and no ".." taken.
int open_below(int dir, const std::string& path) {
    int at = ::dup(dir);
    size_t from = 0;
    while (at >= 0 && from <= path.size()) {
        size_t slash = path.find('/', from);
        if (slash == std::string::npos) slash = path.size();
        const std::string part = path.substr(from, slash - from);
        from = slash + 1;
        if (part.empty() || part == ".") continue;
        const int next =
            part == ".." ? -1 : ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(at);
        at = next;
    }
    return at;
}

}  // namespace

std::string overlay_compile_temp_dir() {
    std::vector<std::string> candidates;
    for (const char* var : {"TMPDIR", "TEMP", "TMP"}) {
        const char* value = std::getenv(var);
        if (value && *value) candidates.push_back(value);
    }
    for (const char* dir : {"/tmp", "/var/tmp", "/usr/tmp"}) candidates.push_back(dir);
    for (const std::string& dir : candidates) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(dir.c_str(), W_OK | X_OK) != 0)
            continue;
        std::error_code ec;
        const std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
        if (ec) continue;
        std::string out = absolute.lexically_normal().string();
        while (out.size() > 1 && out.back() == '/') out.pop_back();
        return out;
    }
    return {};
}

int overlay_remove_ended_compile_files(const std::string& cache_root, const std::string& game_id) {
    int removed = 0;
    const std::string temp = overlay_compile_temp_dir();
    if (!temp.empty()) {
        const PlatformFd dir(::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir) removed += sweep(dir.get(), temp, false);
    }
    const PlatformFd root(::open(cache_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return removed;
    const std::string game_dir = game_id.empty() ? cache_root : cache_root + "/" + game_id;
    const PlatformFd game(game_id.empty() ? ::dup(root.get()) : open_below(root.get(), game_id));
    if (!game) return removed;
    for (const char* flavour : {"gcc", "tcc"}) {
        const std::string arch = std::string(flavour) + "/" + kOverlayFlavourDir;
        const PlatformFd builds(open_below(game.get(), arch));
        if (!builds) continue;
        for (const std::string& name : entry_names(builds.get())) {
            const PlatformFd build(
                ::openat(builds.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (build) removed += sweep(build.get(), game_dir + "/" + arch + "/" + name, true);
        }
    }
    return removed;
}
