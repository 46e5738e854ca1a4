// Reader and checks for PlayStation boot executables ("PS-X EXE"): a
// 2048-byte header followed by the text the BIOS copies to its load address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

constexpr size_t kPsxExeHeaderSize = 2048;
// Header plus one word of text: the smallest file that can hold a program.
constexpr size_t kPsxExeMinSize = kPsxExeHeaderSize + 4;

// The raw header bytes; words are little-endian and read through accessors
// so the layout never depends on the host.
struct PsxExeHeader {
    uint8_t bytes[kPsxExeHeaderSize] = {};

    uint32_t word(size_t offset) const {
        return uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 |
               uint32_t(bytes[offset + 2]) << 16 | uint32_t(bytes[offset + 3]) << 24;
    }
    void set_word(size_t offset, uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[offset + size_t(i)] = uint8_t(v >> (8 * i));
    }

    uint32_t initial_pc() const { return word(0x10); }
    uint32_t initial_gp() const { return word(0x14); }
    uint32_t load_address() const { return word(0x18); }
    uint32_t text_size() const { return word(0x1C); }
    uint32_t bss_address() const { return word(0x28); }
    uint32_t bss_size() const { return word(0x2C); }
    uint32_t stack_base() const { return word(0x30); }
    uint32_t stack_offset() const { return word(0x34); }
    // First of the five reserved words.
    uint32_t reserved0() const { return word(0x38); }
};

struct PsxExeImage {
    PsxExeHeader header;        // after physical addresses became KSEG0 ones
    std::vector<uint8_t> text;  // the bytes after the header
    bool valid = false;
};

// On failure `message` holds the first broken rule; on success it is left
// alone, except for the entry-point warning (which does not fail).
PsxExeImage psxexe_read_file(const std::filesystem::path& path, std::string& message);
PsxExeImage psxexe_parse(const std::vector<uint8_t>& bytes, std::string& message);
bool psxexe_validate(const PsxExeImage& image, std::string& message);
bool psxexe_validate_header(const PsxExeHeader& header, std::string& message);
