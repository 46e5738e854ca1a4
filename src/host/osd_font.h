// The on-screen display's bitmap font.
#pragma once

#include <cstddef>
#include <cstdint>

// Eight rows of the glyph for c (bit 0 of a row is its leftmost pixel);
// characters outside 0x20..0x7E give the glyph of '?'.
const uint8_t* osd_glyph(unsigned char c);
// The glyph of the UTF-8 character at *text, which is advanced past it:
// printable ASCII, dashes, typographic quotes, the ellipsis, arrows, the
// middle dot and the multiplication sign; '?' for anything else.
const uint8_t* osd_glyph_next(const char** text);
const uint8_t* osd_glyph_code(uint32_t code);
// Characters (not bytes) in UTF-8 text.
size_t osd_text_length(const char* text);
// The longest prefix of at most `bytes` bytes that ends between characters.
size_t osd_text_cut(const char* text, size_t bytes);
// Characters drawn so far with the '?' that stands for a missing glyph.
uint32_t osd_missing_glyphs();
