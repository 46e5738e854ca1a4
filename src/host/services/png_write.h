// The one small PNG writer: 8-bit RGB, filter None on every row, the image
// data in one IDAT holding a zlib stream of stored (uncompressed) deflate
// blocks, so no compression library is needed. Screenshots and the debug
// captures use it.
#pragma once

#include <cstdint>
#include <cstdio>

// Writes the image (height rows of width x 3 bytes, top row first) to an
// open file; 1 on success. Fails (0) when a working buffer cannot be
// allocated or a write fails; the file may then hold a partial image.
int png_write_image(std::FILE* file, const uint8_t* rgb, uint32_t width, uint32_t height);
// One chunk: big-endian length, type, data, big-endian CRC-32 of type and
// data. 0 when a write fails.
int png_write_chunk(std::FILE* file, const char* type, const uint8_t* data, uint32_t length);
// The raw CRC-32 register step (start at 0xFFFFFFFF, complement at the end).
uint32_t png_crc32_update(uint32_t crc, const uint8_t* data, uint32_t length);
// Adler-32 of the data, summed in chunks of 5,552 bytes.
uint32_t png_adler32(const uint8_t* data, uint64_t length);
// Writes the PNG to path through a temporary beside it; a failed write
// leaves no file (and an older file of that name untouched). 1 on success.
int png_write_file(const char* path, const uint8_t* rgb, uint32_t width, uint32_t height);
