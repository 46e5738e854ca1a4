/*
 * Passes the debug captures' PNG calls on to the shared writer and hands its results back
 * unchanged.
 */
#include "debug/dbg_png.h"

#include "host/services/png_write.h"

int dbg_png_write_rgb(std::FILE* file, const uint8_t* pixels, uint32_t width, uint32_t height) {
    return png_write_image(file, pixels, width, height);
}

int dbg_png_chunk(std::FILE* file, const char* type, const uint8_t* data, uint32_t length) {
    // A null file becomes the failure result 0 here, before the writer is called.
    return file ? png_write_chunk(file, type, data, length) : 0;
}

uint32_t dbg_crc32_update(uint32_t crc, const uint8_t* bytes, uint32_t length) {
    return png_crc32_update(crc, bytes, length);
}

int dbg_png_write_file(const char* path, const uint8_t* pixels, uint32_t width, uint32_t height) {
    return png_write_file(path, pixels, width, height);
}
