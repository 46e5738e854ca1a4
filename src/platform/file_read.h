// The one road for files the program reads from outside (configuration,
// disc and BIOS images, cards, packages, tables): the open never blocks (a
// FIFO would otherwise hang start-up), anything but a regular file is
// refused (a link to /dev/zero would read forever), and sizes are capped
// before anything is allocated.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Opens `path` read-only when it is a regular file of at most `max_bytes`.
// Returns the descriptor (blocking mode restored, close-on-exec) and its
// size, or -1 with a one-line reason in `error` ("<path>: not a regular
// file", "<path>: 5000000 bytes, more than the 4194304 allowed", ...).
int platform_open_regular(const std::filesystem::path& path, uint64_t max_bytes, uint64_t* size_out,
                          std::string* error);

// The same for a file that code or data the program trusts comes from: the
// name itself must not be a symbolic link, and the file must belong to the
// effective user and be writable by nobody else ("<path>: a symbolic link",
// "<path>: owned by another user (uid 0)", "<path>: writable by group or
// others").
int platform_open_private_regular(const std::filesystem::path& path, uint64_t max_bytes, uint64_t* size_out,
                                  std::string* error);

// Reads a whole regular file of at most `max_bytes`. Returns true on
// success; false with the reason in `error`.
bool platform_read_file(const std::filesystem::path& path, uint64_t max_bytes, std::vector<uint8_t>* out,
                        std::string* error);
bool platform_read_text_file(const std::filesystem::path& path, uint64_t max_bytes, std::string* out,
                             std::string* error);

// Why `path` cannot be opened as a regular file: empty when it is one
// (links followed), else "does not exist", "a directory", "a pipe (FIFO)",
// "a character device", ... so that a message can say what the path is.
std::string platform_not_regular_reason(const std::filesystem::path& path);

// An open descriptor that closes itself; -1 when empty. Move-only.
class PlatformFd {
public:
    PlatformFd() = default;
    explicit PlatformFd(int fd) : fd_(fd) {}
    ~PlatformFd() { reset(); }
    PlatformFd(PlatformFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    PlatformFd& operator=(PlatformFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    PlatformFd(const PlatformFd&) = delete;
    PlatformFd& operator=(const PlatformFd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();
    // Gives the descriptor up without closing it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// Reads `count` bytes at `offset` from a descriptor, retrying short reads.
// Returns the number of bytes read (less than `count` only at end of file),
// or -1 on a read error.
int64_t platform_pread_all(int fd, void* buffer, uint64_t count, uint64_t offset);
