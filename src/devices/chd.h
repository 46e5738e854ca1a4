// The project's reader of CHD (version 5) compressed disc images: the
// header, the hunk map (plain or Huffman-coded), the metadata chain and
// hunk reads through the zlib, LZMA, Huffman, FLAC and Zstandard codecs and
// their CD forms (with Mode 1 / Mode 2 Form 1 ECC regeneration). Read-only;
// files that need a parent CHD are refused. Every size that comes from the
// file and decides an allocation or a read is capped first.
//
// The disc image code reaches it through the table of DiscChdOps that
// chd_install_disc_reader() plugs in.
#pragma once

#include "devices/disc_image.h"

#include <cstdint>
#include <string>

// Results of the calls below (kChdErrNone and kChdErrMetadataNotFound come
// from the disc image code, which tests for them).
constexpr int kChdErrFileOpen = 1;         // missing, not a regular file, unreadable
constexpr int kChdErrInvalidFile = 2;      // not a CHD, or a header that breaks the format
constexpr int kChdErrUnsupported = 3;      // another version, an unknown codec
constexpr int kChdErrRequiresParent = 4;   // a delta against a parent CHD
constexpr int kChdErrCorrupt = 5;          // map or metadata chain damaged
constexpr int kChdErrRead = 6;             // short or failed read
constexpr int kChdErrDecompress = 7;       // a codec refused the hunk
constexpr int kChdErrHunkOutOfRange = 8;
constexpr int kChdErrHunkCrc = 9;          // decoded hunk does not match its CRC-16
constexpr int kChdErrInvalidParameter = 10;

// Limits on sizes taken from the file. The hunk size is further capped by
// kChdMaxHunkBytes (disc_image.h).
constexpr uint64_t kChdMaxFileBytes = 8ull << 30;
// A CD of 99 minutes is about 1.1 GB of 2448-byte frames.
constexpr uint64_t kChdMaxLogicalBytes = 2ull << 30;
constexpr uint32_t kChdMaxMetadataBytes = 4096;
constexpr uint32_t kChdMaxMetadataEntries = 4096;

constexpr uint32_t kChdHeaderBytes = 124;

struct ChdHeader {
    uint32_t length = 0;
    uint32_t version = 0;
    uint32_t compressors[4] = {};
    uint64_t logical_bytes = 0;
    uint64_t map_offset = 0;
    uint64_t meta_offset = 0;
    uint32_t hunk_bytes = 0;
    uint32_t unit_bytes = 0;
    uint8_t raw_sha1[20] = {};
    uint8_t sha1[20] = {};
    uint8_t parent_sha1[20] = {};
    // Derived.
    uint32_t hunk_count = 0;
};

// Opens `path` read-only. On failure returns the error with a one-line
// reason in `reason` (when given) and leaves *out null.
int chd_file_open(const std::string& path, ChdFile** out, std::string* reason);
void chd_file_close(ChdFile* file);
const ChdHeader* chd_file_header(const ChdFile* file);

// Metadata entry `index` (counting from 0) among those with `tag`: copies at
// most out_len bytes of its data into out and sets *result_len to the
// entry's full length. kChdErrMetadataNotFound when there is none.
int chd_file_metadata(ChdFile* file, uint32_t tag, uint32_t index, void* out, uint32_t out_len,
                      uint32_t* result_len);

// Decodes hunk `hunk` into buffer (hunk_bytes long) and checks its CRC.
int chd_file_read_hunk(ChdFile* file, uint32_t hunk, uint8_t* buffer);

const char* chd_error_text(int err);

// Plugs this reader into the disc image code, so that .chd paths open.
void chd_install_disc_reader();
