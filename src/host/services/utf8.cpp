/*
 * Decodes one sequence: the lead byte fixes length and first bits, each continuation byte adds
 * six. E2 82 AC gives 2, 0x82, then 0x20AC.
 */
#include "host/services/utf8.h"

size_t utf8_decode(const unsigned char* p, size_t left, uint32_t* code) {
    if (left == 0) return 0;
    const unsigned char c = p[0];
    size_t n;
    uint32_t v;
    if (c < 0x80) {
        n = 1;
        v = c;
    } else if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        v = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        v = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        v = c & 0x07;
    } else {
        return 0;
    }
    if (left < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        // A NUL fails here, which stops reading at the terminator.
        if ((p[i] & 0xC0) != 0x80) return 0;
        v = v << 6 | (p[i] & 0x3F);
    }
    // Two-byte overlongs need no test, as leads C0 and C1 are refused above.
    if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF))) return 0;
    if (v >= 0xD800 && v <= 0xDFFF) return 0;
    if (code) *code = v;
    return n;
}
