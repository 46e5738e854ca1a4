// Shift-JIS text as the game stores it: recognising text in guest RAM and
// turning UTF-8 translations into full-width codes. Only ASCII (and its
// full-width forms) has a full-width code here; every other character
// becomes the full-width space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Terminator kinds of a guest text.
enum : int32_t { XLATE_TERM_NONE = 0, XLATE_TERM_NUL = 1, XLATE_TERM_FFFF = 2 };

// Longest text the scan accepts is kXlateScanMax - 1 bytes.
constexpr uint32_t kXlateScanMax = 512;

// The operations the translation layer needs of a text encoding.
struct XlateCodec {
    const char* name;
    bool (*is_text_byte)(uint8_t byte);
    // Reads the text at guest address `address` of `ram` (2 MiB) into `out`
    // (kXlateScanMax bytes); false when it is not a text.
    bool (*scan)(const uint8_t* ram, uint32_t address, uint8_t* out, uint32_t* length, int32_t* kind);
    // Appends the codes of a UTF-8 text; line feed, form feed and carriage
    // return stay single bytes.
    void (*encode)(const std::string& text, std::vector<uint8_t>& out);
    // Capture filter; may be null (every text plausible).
    bool (*is_plausible)(const uint8_t* bytes, size_t length);
};

extern const XlateCodec g_sjis_codec;

// The text bytes (0x20-0x7E, 0x81-0x9F, 0xA1-0xFC) as a table: while
// capturing, the function-entry hook tests a byte per argument register at
// every guest call.
struct SjisByteTable {
    bool text[256];
};
inline constexpr SjisByteTable kSjisBytes = [] {
    SjisByteTable t{};
    for (unsigned b = 0; b < 256; ++b) t.text[b] = (b >= 0x20 && b <= 0x7E) || (b >= 0x81 && b <= 0x9F) || (b >= 0xA1 && b <= 0xFC);
    return t;
}();

inline bool sjis_text_byte(uint8_t byte) { return kSjisBytes.text[byte]; }
bool sjis_is_text_byte(uint8_t byte);
bool sjis_scan_string(const uint8_t* ram, uint32_t address, uint8_t* out, uint32_t* length, int32_t* kind);
void sjis_encode(const std::string& text, std::vector<uint8_t>& out);
// The same with the byte order given: low byte first when `low_first`.
void sjis_encode_order(const std::string& text, std::vector<uint8_t>& out, bool low_first);
bool sjis_is_plausible(const uint8_t* bytes, size_t length);
uint16_t sjis_fullwidth_code(uint32_t character);
// A label of exactly (width & ~1) bytes, low byte first, padded with
// full-width spaces; empty when width < 2.
void sjis_encode_label(const std::string& text, uint32_t width, std::vector<uint8_t>& out);
// A message, low byte first, with the control pairs for line feed (FE FF),
// form feed (30 FC) and carriage return (10 FC).
void sjis_encode_message(const std::string& text, std::vector<uint8_t>& out);

// The game's control pairs: form feed becomes 30 FC, carriage return 10 FC,
// line feed FE FF when `line_feed_pair` (else it is dropped). True when `c`
// was one of the three (and is taken care of), false for any other byte.
bool sjis_control_pair(uint8_t c, bool line_feed_pair, std::vector<uint8_t>& out);

// The guest window this layer reads and writes: the first 8 MiB of physical
// space, RAM and its mirrors, read at offset address & 0x1FFFFF.
inline bool xlate_in_window(uint32_t address) { return (address & 0x1FFFFFFFu) < 0x800000u; }
inline uint32_t xlate_ram_offset(uint32_t address) { return address & 0x1FFFFFu; }
// One guest byte; 00 outside the window.
inline uint8_t xlate_ram_read(const uint8_t* ram, uint32_t address) {
    return xlate_in_window(address) ? ram[xlate_ram_offset(address)] : 0;
}
// Writes one guest byte when it lies in the window; false otherwise.
inline bool xlate_ram_write(uint8_t* ram, uint32_t address, uint8_t value) {
    if (!xlate_in_window(address)) return false;
    ram[xlate_ram_offset(address)] = value;
    return true;
}
