/*
 * Opens files without blocking, checks the opened descriptor and only then reads. Both public open
 * functions share open_regular, whose private_file flag adds the link, owner and permission
 * checks. The whole-file readers take the plain variant, size their buffer from the length it
 * reports and fill it through platform_pread_all.
 */
#include "platform/file_read.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* kind_of(mode_t mode) {
    return S_ISDIR(mode)    ? "a directory"
           : S_ISFIFO(mode) ? "a pipe (FIFO)"
           : S_ISCHR(mode)  ? "a character device"
           : S_ISBLK(mode)  ? "a block device"
           : S_ISSOCK(mode) ? "a socket"
                            : "not a regular file";
}

}  // namespace

void PlatformFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    // Marking it empty makes a second reset, such as the destructor's, do nothing.
    fd_ = -1;
}

std::string platform_not_regular_reason(const std::filesystem::path& path) {
    struct stat st {};
    // stat follows links, so a link whose target is gone also counts as "does not exist".
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? "does not exist"
                                                   : std::string("not accessible (") + std::strerror(errno) + ")";
    return S_ISREG(st.st_mode) ? std::string() : kind_of(st.st_mode);
}

namespace {

int open_regular(const std::filesystem::path& path, uint64_t max_bytes, uint64_t* size_out, std::string* error,
                 bool private_file) {
    const std::string name = path.string();
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. O_NOFOLLOW refuses a link only as the last path
    // component; links in parent directories are still followed.
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (private_file ? O_NOFOLLOW : 0));
    if (fd < 0) {
        // The stat below may overwrite errno, so the open's own code is kept for the message.
        const int open_errno = errno;
        // What cannot even be opened may still be a kind of its own (a
        // socket refuses every open): named as the kinds that open are.
        struct stat st {};
        if (error && private_file && open_errno == ELOOP)
            *error = name + ": a symbolic link";
        else if (error && ::stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            *error = name + ": not a regular file (" + kind_of(st.st_mode) + ")";
        else if (error)
            *error = name + ": cannot open (" + std::strerror(open_errno) + ")";
        return -1;
    }
    struct stat st {};
    // Asking the descriptor rather than the path means the checks apply to the very file that was
    // opened, even if the name now points elsewhere.
    if (::fstat(fd, &st) != 0) {
        if (error) *error = name + ": cannot read its status (" + std::strerror(errno) + ")";
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        if (error) *error = name + ": not a regular file (" + kind_of(st.st_mode) + ")";
        ::close(fd);
        return -1;
    }
    if (private_file && st.st_uid != ::geteuid()) {
        if (error) *error = name + ": owned by another user (uid " + std::to_string(st.st_uid) + ")";
        ::close(fd);
        return -1;
    }
    // Mode 0644 passes; 0664 carries S_IWGRP and is refused.
    if (private_file && (st.st_mode & (S_IWGRP | S_IWOTH))) {
        if (error) *error = name + ": writable by group or others";
        ::close(fd);
        return -1;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > max_bytes) {
        if (error)
            *error = name + ": " + std::to_string(size) + " bytes, more than the " + std::to_string(max_bytes) +
                     " allowed";
        ::close(fd);
        return -1;
    }
    // Non-blocking mode was wanted only for the open. If the flags cannot be read, the descriptor
    // is returned as it is.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (size_out) *size_out = size;
    return fd;
}

}  // namespace

int platform_open_regular(const std::filesystem::path& path, uint64_t max_bytes, uint64_t* size_out,
                          std::string* error) {
    return open_regular(path, max_bytes, size_out, error, false);
}

int platform_open_private_regular(const std::filesystem::path& path, uint64_t max_bytes, uint64_t* size_out,
                                  std::string* error) {
    return open_regular(path, max_bytes, size_out, error, true);
}

int64_t platform_pread_all(int fd, void* buffer, uint64_t count, uint64_t offset) {
    auto* at = static_cast<uint8_t*>(buffer);
    uint64_t done = 0;
    while (done < count) {
        // A read may return less than asked: if 60 of 100 bytes arrive, the next call asks for 40
        // at offset + 60. pread leaves the descriptor's own file position alone.
        const ssize_t n = ::pread(fd, at + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            // Bytes already read are not reported, and errno stays set for the caller's message.
            return -1;
        }
        if (n == 0) break;
        done += static_cast<uint64_t>(n);
    }
    return static_cast<int64_t>(done);
}

namespace {

template <typename Buffer>
bool read_whole(const std::filesystem::path& path, uint64_t max_bytes, Buffer* out, std::string* error) {
    uint64_t size = 0;
    const int fd = platform_open_regular(path, max_bytes, &size, error);
    if (fd < 0) return false;
    // The size has already passed the max_bytes check, which bounds this allocation. Bytes
    // appended to the file after that check are not read.
    out->resize(size);
    const int64_t got = size ? platform_pread_all(fd, out->data(), size, 0) : 0;
    // close may change errno, so the read's code is saved first.
    const int saved = errno;
    ::close(fd);
    if (got < 0) {
        if (error) *error = path.string() + ": read failed (" + std::strerror(saved) + ")";
        out->clear();
        return false;
    }
    // A file that shrank while being read keeps what was there.
    out->resize(static_cast<size_t>(got));
    return true;
}

}  // namespace

bool platform_read_file(const std::filesystem::path& path, uint64_t max_bytes, std::vector<uint8_t>* out,
                        std::string* error) {
    return read_whole(path, max_bytes, out, error);
}

bool platform_read_text_file(const std::filesystem::path& path, uint64_t max_bytes, std::string* out,
                             std::string* error) {
    return read_whole(path, max_bytes, out, error);
}
