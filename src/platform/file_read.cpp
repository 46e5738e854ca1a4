#include "platform/file_read.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int platform_open_regular(const std::filesystem::path& path, uint64_t max_bytes, uint64_t* size_out,
                          std::string* error) {
    const std::string name = path.string();
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (error) *error = name + ": cannot open (" + std::strerror(errno) + ")";
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        if (error) *error = name + ": cannot read its status (" + std::strerror(errno) + ")";
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        if (error) {
            const char* what = S_ISDIR(st.st_mode)    ? "a directory"
                               : S_ISFIFO(st.st_mode) ? "a pipe (FIFO)"
                               : S_ISCHR(st.st_mode)  ? "a character device"
                               : S_ISBLK(st.st_mode)  ? "a block device"
                               : S_ISSOCK(st.st_mode) ? "a socket"
                                                      : "not a regular file";
            *error = name + ": not a regular file (" + what + ")";
        }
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
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (size_out) *size_out = size;
    return fd;
}

int64_t platform_pread_all(int fd, void* buffer, uint64_t count, uint64_t offset) {
    auto* at = static_cast<uint8_t*>(buffer);
    uint64_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd, at + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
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
    out->resize(size);
    const int64_t got = size ? platform_pread_all(fd, out->data(), size, 0) : 0;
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
