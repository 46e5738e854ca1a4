// Mod package archives: a strict subset of ZIP (stored and deflate entries,
// no encryption, no ZIP64), read whole into memory, with the package's own
// raw DEFLATE decoder and CRC-32 checks; plus the whole-file reader and the
// relative-path rule that every path a package supplies must pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Cap of an archive and of any file read by mod_read_file_bytes, and of the
// sum of an archive's expanded sizes.
constexpr uint64_t MOD_FILE_MAX_BYTES = 0x10000000;
constexpr uint32_t ZIP_MAX_ENTRIES = 4096;
constexpr size_t MOD_PATH_MAX_BYTES = 512;

struct ZipEntry {
    std::string name;  // as stored, backslashes turned into slashes
    uint16_t method = 0;
    uint32_t crc32 = 0;
    uint32_t compressed_size = 0;
    uint32_t uncompressed_size = 0;
    uint32_t local_header_offset = 0;
    bool is_directory = false;
    // Host system of the archiver (3: Unix, whose file mode sits in the
    // upper 16 bits of the external attributes).
    uint8_t made_by_host = 0;
    uint32_t external_attributes = 0;
};

// Every operation but the decoder writes its message into `error` on failure
// and leaves it alone on success.
bool mod_read_file_bytes(const std::filesystem::path& path, std::vector<uint8_t>* bytes, std::string* error);
// Refuses, besides damaged records, two entries with one name and a file
// entry that another entry treats as a folder.
bool zip_read_directory(const std::vector<uint8_t>& archive, std::vector<ZipEntry>* entries, std::string* error);
// Writes every entry into a new folder `destination` (its parents are made),
// which appears in one rename only once the extraction is whole: on failure
// it does not exist, and an existing `destination` is never replaced.
bool zip_extract_all(const std::vector<uint8_t>& archive, const std::vector<ZipEntry>& entries,
                     const std::filesystem::path& destination, std::string* error);

// Moves `from` to the free name `to` in one rename(2); a name already at
// `to` is never replaced. On failure `reason` gets the system's text.
bool mod_rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to, std::string* reason);

// Decodes one raw DEFLATE stream into exactly `expected_size` bytes; `out` is
// emptied first.
bool zip_inflate_raw(const uint8_t* input, size_t input_length, uint64_t expected_size, std::vector<uint8_t>* out);

// The rule for every relative path a package supplies: 1 to 512 bytes, no
// control byte, not absolute, no drive prefix, and no empty, "." or ".."
// element once normalised with '/' and '\' both as separators.
bool mod_path_is_safe(const std::string& path);

// The normalised form of a path that mod_path_is_safe accepts, elements
// joined with '/' (a/../b gives b); false for any path it refuses.
bool mod_normalise_relative_path(const std::string& path, std::string* normalised);
