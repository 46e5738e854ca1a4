/*
 * Builds the new content in a temporary file next to the target, since rename is atomic only
 * within one file system. Each later step runs only while ok holds. A failed write, mode change,
 * sync or close therefore skips the rename and removes the temporary.
 */
#include "platform/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

namespace {

bool write_all(int fd, const uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

}  // namespace

bool platform_replace_file(const std::filesystem::path& given, const void* data, size_t size) {
    static std::atomic<unsigned> counter{0};
    // A link stays a link: the file it points to is the one replaced.
    std::error_code ec;
    std::filesystem::path path = given;
    if (std::filesystem::is_symlink(given, ec)) {
        path = std::filesystem::weakly_canonical(given, ec);
        if (ec) return false;
    }
    // Keep the permissions of the file being replaced; new files get the
    // usual 0666 less the umask.
    mode_t mode = 0666;
    struct stat st;
    const bool existed = ::stat(path.c_str(), &st) == 0;
    if (existed) mode = st.st_mode & 07777;

    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = path.string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
        // O_EXCL makes a taken name fail with EEXIST, and the loop tries the next counter value. A
        // replacement starts as 0600, so other users cannot open it before the old mode is set.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, existed ? 0600 : mode);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    bool ok = write_all(fd, static_cast<const uint8_t*>(data), size);
    // Unlike the mode given to open, this one is not cut by the umask.
    if (ok && existed) ok = ::fchmod(fd, mode) == 0;
    if (ok) ok = ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}
