// Temporary folders, raw DEFLATE through zlib (the tests' encoder and
// oracle) and ZIP archives written byte by byte, so that each test can
// shape exactly the archive it needs.
#pragma once

#include "config/fixture.h"
#include "host/services/hash.h"

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// A temporary folder without the project-root marker.
class ModTempDir : public TempDir {
public:
    ModTempDir() : TempDir(false) {}
};

// Copies size() bytes, so embedded zeros are kept and no terminator is added.
inline std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// zlib's raw DEFLATE (no wrapper) of `data`.
inline std::vector<uint8_t> zlib_deflate_raw(const std::vector<uint8_t>& data, int level = Z_DEFAULT_COMPRESSION,
                                             int strategy = Z_DEFAULT_STRATEGY) {
    // Zeroing leaves the allocator fields null, which makes zlib use its own; they must be set
    // before deflateInit2.
    z_stream z{};
    // The negative window size is what selects raw output, here with a 2^15-byte window.
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
    // The single Z_FINISH call needs room for the whole result, otherwise it would not return
    // Z_STREAM_END. The bound is asked after initialisation because it depends on the stream's
    // settings.
    std::vector<uint8_t> out(deflateBound(&z, data.size()) + 16);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

struct ZipSpec {
    std::string name;
    std::vector<uint8_t> data;  // uncompressed contents
    uint16_t method = 0;        // 0 stored, 8 deflate (compressed by zlib)
    uint16_t flags = 0;
    // Overrides of what the central directory declares.
    std::optional<uint32_t> crc;
    std::optional<uint32_t> compressed_size;
    std::optional<uint32_t> uncompressed_size;
    std::optional<uint32_t> local_offset;
    std::optional<std::vector<uint8_t>> payload;  // the stored bytes as written

    ZipSpec(std::string n = {}, std::vector<uint8_t> d = {}, uint16_t m = 0)
        : name(std::move(n)), data(std::move(d)), method(m) {}
    // The setters return the same object, so a spec can be built in one expression. Zero is a real
    // override, because an optional holding 0 is not empty.
    ZipSpec& set_flags(uint16_t v) { flags = v; return *this; }
    ZipSpec& set_crc(uint32_t v) { crc = v; return *this; }
    ZipSpec& set_csize(uint32_t v) { compressed_size = v; return *this; }
    ZipSpec& set_usize(uint32_t v) { uncompressed_size = v; return *this; }
    ZipSpec& set_local(uint32_t v) { local_offset = v; return *this; }
    ZipSpec& set_payload(std::vector<uint8_t> v) { payload = std::move(v); return *this; }
};

// Shapes the end record; fields left empty take the real entry count and directory offset.
struct ZipLayout {
    std::string comment;
    std::optional<uint16_t> entry_count;
    std::optional<uint32_t> dir_offset;
};

// Low byte first, and bits above 16 are dropped: 0x1234 becomes 34 12.
inline void put16(std::vector<uint8_t>* b, uint32_t v) {
    b->push_back(uint8_t(v));
    b->push_back(uint8_t(v >> 8));
}
// Low half first, so 0x04034B50 becomes 50 4B 03 04, the "PK" signature.
inline void put32(std::vector<uint8_t>* b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// Entries and directory records grow in separate buffers, because the directory must follow the
// last entry and its offset is known only then.
inline std::vector<uint8_t> build_zip(const std::vector<ZipSpec>& specs, const ZipLayout& layout = {}) {
    std::vector<uint8_t> zip;
    std::vector<uint8_t> dir;
    for (const ZipSpec& s : specs) {
        // An explicit payload wins over the method, and any method but 8 writes the data as it is.
        const std::vector<uint8_t> payload =
            s.payload ? *s.payload : (s.method == 8 ? zlib_deflate_raw(s.data) : s.data);
        // Checksum and uncompressed size come from data even when the payload is overridden.
        // Overrides of these fields reach both the local header and the directory, so the two
        // agree.
        const uint32_t crc = s.crc.value_or(hash_crc32(s.data.data(), s.data.size()));
        const uint32_t csize = s.compressed_size.value_or(static_cast<uint32_t>(payload.size()));
        const uint32_t usize = s.uncompressed_size.value_or(static_cast<uint32_t>(s.data.size()));
        // Taken before the header is appended, so it is where this entry starts.
        const uint32_t local = static_cast<uint32_t>(zip.size());
        put32(&zip, 0x04034B50);
        put16(&zip, 20);
        put16(&zip, s.flags);
        put16(&zip, s.method);
        put32(&zip, 0);
        put32(&zip, crc);
        put32(&zip, csize);
        put32(&zip, usize);
        put16(&zip, static_cast<uint32_t>(s.name.size()));
        put16(&zip, 0);
        zip.insert(zip.end(), s.name.begin(), s.name.end());
        // No data descriptor follows the payload, whatever the flags say.
        zip.insert(zip.end(), payload.begin(), payload.end());

        put32(&dir, 0x02014B50);
        put16(&dir, 20);
        put16(&dir, 20);
        put16(&dir, s.flags);
        put16(&dir, s.method);
        put32(&dir, 0);
        put32(&dir, crc);
        put32(&dir, csize);
        put32(&dir, usize);
        put16(&dir, static_cast<uint32_t>(s.name.size()));
        put16(&dir, 0);
        put16(&dir, 0);
        put16(&dir, 0);
        put16(&dir, 0);
        put32(&dir, 0);
        // This override changes only the pointer; the entry stays where it was written.
        put32(&dir, s.local_offset.value_or(local));
        dir.insert(dir.end(), s.name.begin(), s.name.end());
    }
    const uint32_t dir_offset = static_cast<uint32_t>(zip.size());
    zip.insert(zip.end(), dir.begin(), dir.end());
    // An override goes into both count fields of the end record, while the directory size below
    // stays the real one.
    const uint16_t count = layout.entry_count.value_or(static_cast<uint16_t>(specs.size()));
    put32(&zip, 0x06054B50);
    put16(&zip, 0);
    put16(&zip, 0);
    put16(&zip, count);
    put16(&zip, count);
    put32(&zip, static_cast<uint32_t>(dir.size()));
    put32(&zip, layout.dir_offset.value_or(dir_offset));
    put16(&zip, static_cast<uint32_t>(layout.comment.size()));
    zip.insert(zip.end(), layout.comment.begin(), layout.comment.end());
    return zip;
}
