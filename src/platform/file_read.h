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

// Reads a whole regular file of at most `max_bytes`. Returns true on
// success; false with the reason in `error`.
bool platform_read_file(const std::filesystem::path& path, uint64_t max_bytes, std::vector<uint8_t>* out,
                        std::string* error);
bool platform_read_text_file(const std::filesystem::path& path, uint64_t max_bytes, std::string* out,
                             std::string* error);

// Reads `count` bytes at `offset` from a descriptor, retrying short reads.
// Returns the number of bytes read (less than `count` only at end of file),
// or -1 on a read error.
int64_t platform_pread_all(int fd, void* buffer, uint64_t count, uint64_t offset);
