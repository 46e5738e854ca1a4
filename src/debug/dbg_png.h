// The PNG encoder of the debug captures: the program's one PNG writer
// (stored deflate blocks, no compression library) under the names the
// capture commands use. Every write error is reported.
#pragma once

#include <cstdint>
#include <cstdio>

// One RGB image (height rows of width x 3 bytes) to an open file: 1 when
// written, 0 when a working buffer cannot be allocated or a write fails
// (the file may then hold a partial image).
int dbg_png_write_rgb(std::FILE* file, const uint8_t* pixels, uint32_t width, uint32_t height);
// One chunk: length, type, data, CRC-32 of type and data; 0 on a write error.
int dbg_png_chunk(std::FILE* file, const char* type, const uint8_t* data, uint32_t length);
// Table-driven CRC-32 step (reflected 0xEDB88320); a chunk's CRC starts at
// 0xFFFFFFFF and is inverted at the end.
uint32_t dbg_crc32_update(uint32_t crc, const uint8_t* bytes, uint32_t length);
// The image to a file at path, replacing it whole only when everything was
// written; 1 on success.
int dbg_png_write_file(const char* path, const uint8_t* pixels, uint32_t width, uint32_t height);
