/*
 * Builds a PNG by laying out the raw rows, wrapping them in a zlib stream and writing that as one
 * chunk between the header and end chunks. The file-level call runs the same image writer into a
 * memory stream, so the target path is touched only once the picture is complete. Both working
 * buffers are owned and freed by the image writer.
 */
#include "host/services/png_write.h"

#include <cstdlib>
#include <cstring>

#include "host/services/hash.h"
#include "platform/file_write.h"

namespace {

void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The largest length a stored deflate block can give in its 16-bit field.
constexpr uint64_t kStoredBlock = 65535;

}  // namespace

uint32_t png_crc32_update(uint32_t crc, const uint8_t* data, uint32_t length) {
    return hash_crc32_update(crc, data, length);
}

uint32_t png_adler32(const uint8_t* data, uint64_t length) {
    uint32_t s1 = 1, s2 = 0;
    while (length > 0) {
        // 5552 is the longest run for which s2 cannot overflow 32 bits before the modulo, so the
        // costly reduction runs once per slice instead of once per byte.
        const uint64_t n = length < 5552 ? length : 5552;
        for (uint64_t i = 0; i < n; ++i) {
            s1 += data[i];
            s2 += s1;
        }
        s1 %= 65521;
        s2 %= 65521;
        data += n;
        length -= n;
    }
    return s2 * 65536u + s1;
}

int png_write_chunk(std::FILE* f, const char* type, const uint8_t* data, uint32_t length) {
    uint8_t head[8];
    put_be32(head, length);
    std::memcpy(head + 4, type, 4);
    // The checksum starts at the type: the length in the first four bytes is not part of it.
    uint32_t crc = png_crc32_update(0xFFFFFFFFu, head + 4, 4);
    if (length) crc = png_crc32_update(crc, data, length);
    uint8_t tail[4];
    put_be32(tail, ~crc);
    // An empty chunk skips the data write, as IEND passes a null pointer.
    return std::fwrite(head, 1, 8, f) == 8 && (!length || std::fwrite(data, 1, length, f) == length) &&
           std::fwrite(tail, 1, 4, f) == 4;
}

int png_write_image(std::FILE* f, const uint8_t* rgb, uint32_t width, uint32_t height) {
    static const uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    if (!f) return 0;
    uint8_t ihdr[13];
    put_be32(ihdr, width);
    put_be32(ihdr + 4, height);
    ihdr[8] = 8;   // bit depth
    ihdr[9] = 2;   // RGB
    ihdr[10] = 0;  // compression
    ihdr[11] = 0;  // filter method
    ihdr[12] = 0;  // no interlace
    if (std::fwrite(kSignature, 1, 8, f) != 8 || !png_write_chunk(f, "IHDR", ihdr, 13)) return 0;
    // Each row is led by one filter byte. A 2 x 2 image has rows of 7 bytes, so 14 raw bytes in
    // one block, and a stream of 14 + 4 + 7 = 25: 2 header, 5 block header, 14 data, 4 checksum.
    const uint64_t row = 3ull * width + 1;
    const uint64_t raw_size = row * height;
    const uint64_t blocks = (raw_size + kStoredBlock - 1) / kStoredBlock;
    // Header, block headers, data and checksum.
    const uint64_t stream_size = raw_size + 4 * (blocks ? blocks : 1) + (blocks ? blocks + 6 : 7);
    if (stream_size > 0xFFFFFFFFull) return 0;  // more than one chunk can hold
    uint8_t* raw = static_cast<uint8_t*>(std::malloc(raw_size ? raw_size : 1));
    if (!raw) return 0;
    for (uint32_t y = 0; y < height; ++y) {
        raw[y * row] = 0;
        std::memcpy(raw + y * row + 1, rgb + static_cast<uint64_t>(y) * width * 3, 3ull * width);
    }
    uint8_t* z = static_cast<uint8_t*>(std::malloc(stream_size));
    if (!z) {
        std::free(raw);
        return 0;
    }
    uint64_t n = 0;
    z[n++] = 0x78;
    z[n++] = 0x01;
    for (uint64_t at = 0; at < raw_size;) {
        const uint32_t len = static_cast<uint32_t>(raw_size - at < kStoredBlock ? raw_size - at : kStoredBlock);
        // The final-block flag is set on the block that reaches the end. Length and its complement
        // follow, low byte first, unlike PNG's own fields: 14 gives 0E 00 F1 FF.
        z[n++] = at + len == raw_size ? 1 : 0;
        z[n++] = static_cast<uint8_t>(len);
        z[n++] = static_cast<uint8_t>(len >> 8);
        z[n++] = static_cast<uint8_t>(~len);
        z[n++] = static_cast<uint8_t>((~len) >> 8);
        std::memcpy(z + n, raw + at, len);
        n += len;
        at += len;
    }
    put_be32(z + n, png_adler32(raw, raw_size));
    n += 4;
    std::free(raw);
    const int ok = png_write_chunk(f, "IDAT", z, static_cast<uint32_t>(n)) && png_write_chunk(f, "IEND", nullptr, 0);
    std::free(z);
    return ok;
}

int png_write_file(const char* path, const uint8_t* rgb, uint32_t width, uint32_t height) {
    if (!path || !path[0]) return 0;
    // Built in memory, then put in place by the whole-file writer: a failed
    // write leaves nothing behind, and no half file over an older picture.
    char* data = nullptr;
    size_t size = 0;
    std::FILE* f = open_memstream(&data, &size);
    if (!f) return 0;
    const int built = png_write_image(f, rgb, width, height);
    // The stream must be closed before data and size are used, since closing brings both up to
    // date.
    const bool closed = std::fclose(f) == 0;
    const bool ok = built && closed && platform_replace_file(path, data, size);
    std::free(data);
    return ok ? 1 : 0;
}
