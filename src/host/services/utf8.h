// UTF-8 decoding shared by the TOML front door (which refuses malformed
// text) and the OSD (which draws a stand-in for it).
#pragma once

#include <cstddef>
#include <cstdint>

// Length of the well-formed UTF-8 sequence at `p` (reading at most `left`
// bytes, or up to a NUL in a NUL-terminated text given SIZE_MAX), its code
// point in `*code` when given; 0 when it is malformed (a stray or missing
// continuation byte, an overlong form, a surrogate, a value past U+10FFFF).
size_t utf8_decode(const unsigned char* p, size_t left, uint32_t* code);
