#include "platform/file_write.h"

#include "platform/tell_once.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool fail(std::string* error, const std::string& what) {
    if (error) *error = what + " (" + std::strerror(errno) + ")";
    return false;
}

// The words of a refusal, for what stands at the name itself and for what
// stands at the end of a link there; static, for a signal handler's sake.
#define KELVANE_REFUSAL(what)                                    \
    "it is " what ", not a regular file, so it is left as it is", \
        "it is a link to " what ", not a regular file, so it is left as it is"

const char* refusal_for(mode_t mode, bool through_link) {
    static const struct {
        mode_t type;
        const char* here;
        const char* linked;
    } kinds[] = {
        {S_IFIFO, KELVANE_REFUSAL("a FIFO")},
        {S_IFSOCK, KELVANE_REFUSAL("a socket")},
        {S_IFCHR, KELVANE_REFUSAL("a character device")},
        {S_IFBLK, KELVANE_REFUSAL("a block device")},
        {S_IFDIR, KELVANE_REFUSAL("a directory")},
    };
    for (const auto& k : kinds)
        if ((mode & S_IFMT) == k.type) return through_link ? k.linked : k.here;
    return through_link ? "it is a link to something other than a regular file, so it is left as it is"
                        : "it is something other than a regular file, so it is left as it is";
}

#undef KELVANE_REFUSAL

}  // namespace

bool platform_write_all(int fd, const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

const char* platform_write_refusal(const char* path) {
    struct stat st {};
    if (!path || ::lstat(path, &st) != 0 || S_ISREG(st.st_mode)) return nullptr;
    if (!S_ISLNK(st.st_mode)) return refusal_for(st.st_mode, false);
    // A link to nothing (or to what cannot be looked at) is replaced, as a
    // link to a regular file is.
    if (::stat(path, &st) != 0 || S_ISREG(st.st_mode)) return nullptr;
    return refusal_for(st.st_mode, true);
}

bool platform_write_refused(const std::filesystem::path& path, std::string* error) {
    const char* refusal = platform_write_refusal(path.c_str());
    if (!refusal) return false;
    if (error)
        *error = path.string() + ": " + refusal;
    else
        platform_tell_once(path.string() + " not written: " + refusal);
    return true;
}

bool platform_replace_file(const std::filesystem::path& path, const std::string& data, std::string* error) {
    return platform_replace_file(path, data.data(), data.size(), error);
}

bool platform_replace_file(const std::filesystem::path& path, const void* data, size_t size, std::string* error) {
    return platform_replace_file(path, data, size, nullptr, error);
}

bool platform_replace_file(const std::filesystem::path& path, const void* data, size_t size,
                           const std::function<bool()>& before_rename, std::string* error) {
    static std::atomic<unsigned> counter{0};
    // A rename would put the file in place of a device, a FIFO, a socket or
    // a directory (or of a link to one): those are left alone.
    if (platform_write_refused(path, error)) return false;
    // Keep the permissions of a regular file being replaced; new files get
    // the usual 0666 less the umask.
    mode_t mode = 0666;
    struct stat st {};
    const bool existed = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (existed) mode = st.st_mode & 07777;

    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = path.string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, existed ? 0600 : mode);
        if (fd < 0 && errno != EEXIST) return fail(error, path.string() + ": cannot create a temporary file");
    }
    if (fd < 0) return fail(error, path.string() + ": no free temporary name");
    bool ok = platform_write_all(fd, data, size);
    if (ok && existed) ok = ::fchmod(fd, mode) == 0;
    if (ok) ok = ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    if (ok && before_rename) ok = before_rename();
    // Looked at again right before the rename: the data may have taken long
    // to reach the disk.
    const bool refused = ok && platform_write_refused(path, error);
    if (ok && !refused) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok || refused) {
        const int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        return refused ? false : fail(error, path.string() + ": cannot write");
    }
    return true;
}

namespace {

bool all_digits(const std::string& s) {
    if (s.empty() || s.size() > 10) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The pid a temporary of ours carries in its name, or 0 when the name is
// not one of ours; `base` (when given) gets the name it stands in for.
long temporary_pid(const std::string& name, std::string* base = nullptr) {
    const size_t last = name.rfind('.');
    if (last != std::string::npos && last > 0 && all_digits(name.substr(last + 1))) {
        const size_t pid_dot = name.rfind('.', last - 1);
        if (pid_dot != std::string::npos && pid_dot >= 4 && name.compare(pid_dot - 4, 4, ".tmp") == 0 &&
            pid_dot - 4 > 0) {
            const std::string pid = name.substr(pid_dot + 1, last - pid_dot - 1);
            if (base) *base = name.substr(0, pid_dot - 4);
            if (all_digits(pid)) return std::stol(pid);
        }
    }
    if (base) return 0;
    for (const char* old : {".pst.tmp", ".thumb.tmp"}) {
        const size_t at = name.rfind(old);
        if (at == std::string::npos || at == 0) continue;
        const std::string pid = name.substr(at + std::strlen(old));
        if (all_digits(pid)) return std::stol(pid);
    }
    return 0;
}

int remove_stale(const std::filesystem::path& dir, const std::function<bool(const std::string&)>* ours,
                 const std::vector<std::string>& fixed) {
    std::error_code ec;
    int removed = 0;
    const auto remove_regular = [&](const std::filesystem::path& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        if (::unlink(path.c_str()) == 0) ++removed;
    };
    for (std::filesystem::directory_iterator it(dir.empty() ? "." : dir, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::string base;
        const long pid = temporary_pid(name, ours ? &base : nullptr);
        if (pid <= 0 || pid > 0x7FFFFFFF || pid == long(::getpid())) continue;
        if (ours && !(*ours)(base)) continue;
        // A running process may be writing it (another instance of this
        // program); only the dead one's leftovers go.
        if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
        remove_regular(it->path());
    }
    for (const std::string& name : fixed) remove_regular((dir.empty() ? std::filesystem::path(".") : dir) / name);
    if (removed)
        std::fprintf(stderr, "kelvane: removed %d temporary file(s) that a run ended mid-write left in %s\n", removed,
                     dir.empty() ? "." : dir.c_str());
    return removed;
}

}  // namespace

int platform_remove_stale_temporaries(const std::filesystem::path& dir) { return remove_stale(dir, nullptr, {}); }

int platform_remove_stale_temporaries(const std::filesystem::path& dir,
                                      const std::function<bool(const std::string& name)>& ours,
                                      const std::vector<std::string>& fixed) {
    return remove_stale(dir, &ours, fixed);
}

std::filesystem::path platform_move_aside(const std::filesystem::path& path, const std::string& suffix) {
    for (int n = 0; n < 1000; ++n) {
        std::filesystem::path to = path;
        to += suffix;
        if (n > 0) {
            to += ".";
            to += std::to_string(n);
        }
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) return {};
        // A file system without the no-replace rename: a hard link never
        // replaces either, and dropping the old name completes the move.
        if (::link(path.c_str(), to.c_str()) == 0) {
            ::unlink(path.c_str());
            return to;
        }
        if (errno != EEXIST) return {};
    }
    return {};
}
