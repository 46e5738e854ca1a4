// Synthetic PS-X EXE images for tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

// make_exe turns an ExeSpec into a file image: a zeroed 2048-byte header holding the magic and the
// fields, then text_bytes bytes of fill. text_size only goes into the header, so setting it apart
// from text_bytes gives an image whose header disagrees with its length.
struct ExeSpec {
    uint32_t pc = 0x80010000;
    uint32_t load = 0x80010000;
    uint32_t text_size = 0x1000;
    uint32_t bss_addr = 0;
    uint32_t bss_size = 0;
    uint32_t stack_base = 0x801FFF00;
    uint32_t reserved0 = 0;
    size_t text_bytes = 0x1000;  // bytes actually following the header
    uint8_t fill = 0x11;         // value of every text byte
};

// Writes little-endian: 0x80010000 becomes 00 00 01 80. The buffer must already reach off + 4.
inline void exe_put(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + size_t(i)] = uint8_t(v >> (8 * i));
}

inline std::vector<uint8_t> make_exe(const ExeSpec& s) {
    std::vector<uint8_t> b(2048 + s.text_bytes, s.fill);
    std::memset(b.data(), 0, 2048);
    std::memcpy(b.data(), "PS-X EXE", 8);
    exe_put(b, 0x10, s.pc);
    exe_put(b, 0x18, s.load);
    exe_put(b, 0x1C, s.text_size);
    exe_put(b, 0x28, s.bss_addr);
    exe_put(b, 0x2C, s.bss_size);
    exe_put(b, 0x30, s.stack_base);
    exe_put(b, 0x38, s.reserved0);
    return b;
}
