// Fuzz target for the mod package archive reader and the DEFLATE decoder.
// `make fuzz` builds and runs it with the other harnesses; its crashers go
// to tests/fuzz/corpus/zip/, which the normal test build replays.
#include "mods/mod_zip.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The whole input as a raw DEFLATE stream, its first two bytes giving the
    // expected size (so both short and long outputs are tried).
    if (size >= 2) {
        const uint64_t expected = uint64_t(data[0]) | uint64_t(data[1]) << 8;
        std::vector<uint8_t> out;
        if (zip_inflate_raw(data + 2, size - 2, expected, &out) && out.size() != expected) __builtin_trap();
    }

    // The whole input as an archive: its directory, then each entry's data
    // decoded the way extraction does, without touching the disk.
    const std::vector<uint8_t> archive(data, data + size);
    std::vector<ZipEntry> entries;
    std::string error;
    if (!zip_read_directory(archive, &entries, &error)) return 0;
    for (const ZipEntry& e : entries) {
        std::string normal;
        const std::string checked = e.is_directory ? e.name.substr(0, e.name.size() - 1) : e.name;
        // Every name the reader lets pass has a normal form of plain elements.
        if (!mod_normalise_relative_path(checked, &normal)) __builtin_trap();
        size_t begin = 0;
        for (;;) {
            const size_t end = std::min(normal.find('/', begin), normal.size());
            const std::string element = normal.substr(begin, end - begin);
            if (element.empty() || element == "." || element == "..") __builtin_trap();
            if (end == normal.size()) break;
            begin = end + 1;
        }
        const uint64_t local = e.local_header_offset;
        if (e.is_directory || e.method != 8 || local + 30 > size) continue;
        const uint64_t start = local + 30 + (data[local + 26] | data[local + 27] << 8) +
                               (data[local + 28] | data[local + 29] << 8);
        if (start + e.compressed_size > size) continue;
        std::vector<uint8_t> out;
        if (zip_inflate_raw(data + start, e.compressed_size, e.uncompressed_size, &out) &&
            out.size() != e.uncompressed_size)
            __builtin_trap();
    }
    return 0;
}
