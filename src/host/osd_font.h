// The on-screen display's bitmap font.
#pragma once

#include <cstdint>

// Eight rows of the glyph for c (bit 0 of a row is its leftmost pixel);
// characters outside 0x20..0x7E give the glyph of '?'.
const uint8_t* osd_glyph(unsigned char c);
