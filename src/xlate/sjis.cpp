/*
 * Recognises Shift-JIS text in guest RAM and turns UTF-8 text into two-byte full-width codes. The
 * encoders share one path: next_char folds a character into the ASCII range, sjis_fullwidth_code
 * maps it to a code, and the caller picks the byte order. They differ in line breaks and length:
 * the plain encoder keeps control bytes single, the label fills a fixed width, the message writes
 * control pairs. The scan copies guest bytes with the help of a class table, while the
 * plausibility check judges bytes already gathered.
 */
#include "xlate/sjis.h"

#include <cstdlib>

const XlateCodec g_sjis_codec = {"shift_jis", sjis_is_text_byte, sjis_scan_string, sjis_encode, sjis_is_plausible};

namespace {

constexpr bool is_lead(uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
constexpr bool is_trail(uint8_t b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }

constexpr uint16_t kFullSpace = 0x8140;

// PSX_XLATE_LE: first character "1" puts the low byte first.
bool low_byte_first() {
    // Read on the first call and kept for the process, so a later change of the variable has no
    // effect.
    static const bool le = [] {
        const char* v = std::getenv("PSX_XLATE_LE");
        return v && v[0] == '1';
    }();
    return le;
}

// Next character of a UTF-8 text from byte `p` (advanced), already folded
// to the ASCII range the full-width table knows: full-width forms become
// their ASCII letters, anything else above 0x7E and any malformed byte a
// blank.
uint32_t next_char(const std::string& s, size_t& p) {
    const size_t n = s.size();
    const uint8_t b0 = uint8_t(s[p]);
    uint32_t c;
    if (b0 < 0x80) {
        c = b0;
        p += 1;
    } else if ((b0 & 0xE0) == 0xC0 && p + 1 < n) {
        c = (uint32_t(b0 & 0x1F) << 6) | (uint8_t(s[p + 1]) & 0x3F);
        p += 2;
    } else if ((b0 & 0xF0) == 0xE0 && p + 2 < n) {
        c = (uint32_t(b0 & 0x0F) << 12) | (uint32_t(uint8_t(s[p + 1]) & 0x3F) << 6) | (uint8_t(s[p + 2]) & 0x3F);
        p += 3;
    } else {
        // A four-byte lead, a stray continuation byte or a sequence cut off by the end of the text
        // uses up one byte, so a four-byte character comes out as four blanks.
        c = 0x20;
        p += 1;
    }
    // The full-width forms run parallel to ASCII: U+FF21 - 0xFEE0 = 0x41, 'A'. Control bytes pass
    // unchanged, which the encoders need for line breaks.
    if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;
    else if (c == 0x3000 || c > 0x7E) c = 0x20;
    return c;
}

void put_low_first(std::vector<uint8_t>& out, uint16_t code) {
    out.push_back(uint8_t(code));
    out.push_back(uint8_t(code >> 8));
}

}  // namespace

bool sjis_is_text_byte(uint8_t b) { return sjis_text_byte(b); }

uint16_t sjis_fullwidth_code(uint32_t c) {
    // The offsets move each run onto its codes: '0' (0x30) gives 0x824F, 'A' (0x41) gives 0x8260.
    // Lower case starts one code further on, so 'a' (0x61) needs 0x8220 to reach 0x8281.
    if (c >= '0' && c <= '9') return uint16_t(c + 0x821F);
    if (c >= 'A' && c <= 'Z') return uint16_t(c + 0x821F);
    if (c >= 'a' && c <= 'z') return uint16_t(c + 0x8220);
    switch (c) {
    case '!': return 0x8149;
    case '"': return 0x8168;
    case '$': return 0x8190;
    case '%': return 0x8193;
    case '&': return 0x8195;
    case '\'': return 0x8166;
    case '(': return 0x8169;
    case ')': return 0x816A;
    case '*': return 0x8196;
    case '+': return 0x817B;
    case ',': return 0x8143;
    case '-': return 0x817C;
    case '.': return 0x8144;
    case '/': return 0x815E;
    case ':': return 0x8146;
    case ';': return 0x8147;
    case '<': return 0x8183;
    case '=': return 0x8181;
    case '>': return 0x8184;
    case '?': return 0x8148;
    case '@': return 0x8197;
    case '[': return 0x816D;
    case ']': return 0x816E;
    case '_': return 0x8151;
    // The space itself and characters without a case, such as '#' or '^', end here, so every
    // character yields one two-byte code.
    default: return kFullSpace;
    }
}

void sjis_encode_order(const std::string& text, std::vector<uint8_t>& out, bool low_first) {
    for (size_t p = 0; p < text.size();) {
        const uint32_t c = next_char(text, p);
        // Must come before the table look-up, which would turn these bytes into full-width spaces.
        if (c == 0x0A || c == 0x0C || c == 0x0D) {
            out.push_back(uint8_t(c));
            continue;
        }
        const uint16_t code = sjis_fullwidth_code(c);
        if (low_first) {
            put_low_first(out, code);
        } else {
            out.push_back(uint8_t(code >> 8));
            out.push_back(uint8_t(code));
        }
    }
}

void sjis_encode(const std::string& text, std::vector<uint8_t>& out) { sjis_encode_order(text, out, low_byte_first()); }

void sjis_encode_label(const std::string& text, uint32_t width, std::vector<uint8_t>& out) {
    out.clear();
    // A code cannot be split, so width 7 leaves room for three: "HP" becomes two codes and one
    // space. Longer text is cut between codes, and a line break turns into a space.
    const size_t w = width & ~1u;
    size_t p = 0;
    while (p < text.size() && out.size() + 2 <= w) put_low_first(out, sjis_fullwidth_code(next_char(text, p)));
    while (out.size() + 2 <= w) put_low_first(out, kFullSpace);
}

bool sjis_control_pair(uint8_t c, bool line_feed_pair, std::vector<uint8_t>& out) {
    switch (c) {
    case 0x0A:
        if (line_feed_pair) put_low_first(out, 0xFFFE);
        return true;
    case 0x0C: put_low_first(out, 0xFC30); return true;
    case 0x0D: put_low_first(out, 0xFC10); return true;
    default: return false;
    }
}

void sjis_encode_message(const std::string& text, std::vector<uint8_t>& out) {
    out.clear();
    for (size_t p = 0; p < text.size();) {
        const uint32_t c = next_char(text, p);
        // next_char returns at most 0x7E, so the cast to a byte loses nothing.
        if (!sjis_control_pair(uint8_t(c), true, out)) put_low_first(out, sjis_fullwidth_code(c));
    }
}

namespace {

// Byte classes of the scan, one table look-up per byte.
enum : uint8_t { kLead = 1, kTrail = 2, kVisible = 4 };
// The classes are bits because they overlap: 0x41 is both trail and visible, 0x88 both lead and
// trail.
constexpr struct ScanClasses {
    uint8_t of[256];
} kScan = [] {
    ScanClasses t{};
    for (unsigned b = 0; b < 256; ++b) {
        const uint8_t v = uint8_t(b);
        t.of[b] = uint8_t((is_lead(v) ? kLead : 0) | (is_trail(v) ? kTrail : 0) |
                          ((v >= 0xA1 && v <= 0xDF) || (v >= 0x20 && v <= 0x7E) ? kVisible : 0));
    }
    return t;
}();

}  // namespace

// Length and kind are written only on success; out may hold part of a text after a failure.
bool sjis_scan_string(const uint8_t* ram, uint32_t address, uint8_t* out, uint32_t* length, int32_t* kind) {
    if (!xlate_in_window(address) || !sjis_text_byte(xlate_ram_read(ram, address))) return false;
    // The window runs on without a gap to its end, so byte i of the text
    // lies in it exactly when i < room; the scan never looks further than
    // kXlateScanMax + 1 bytes.
    const uint32_t room = 0x800000u - (address & 0x1FFFFFFFu);
    // The one byte beyond the maximum lets an FF FF that starts at byte 511 be seen whole.
    const uint32_t avail = room < kXlateScanMax + 1 ? room : kXlateScanMax + 1;
    uint32_t used = 0, pairs = 0, visible = 0;
    int32_t end = 0;
    while (!end) {
        if (used >= kXlateScanMax) return false;
        if (used >= avail) {
            // Reached only when the window ends before the scan limit: text running up to that end
            // counts as closed by NUL.
            end = XLATE_TERM_NUL;
            break;
        }
        const uint8_t b = ram[xlate_ram_offset(address + used)];
        const bool next_in = used + 1 < avail;
        const uint8_t n = next_in ? ram[xlate_ram_offset(address + used + 1)] : 0;
        // Trail bytes exclude 00 and FF, so a pair never swallows part of a terminator. A lone FF
        // is stored like any other byte.
        if (b == 0) {
            end = XLATE_TERM_NUL;
        } else if (b == 0xFF && next_in && n == 0xFF) {
            end = XLATE_TERM_FFFF;
        } else if ((kScan.of[b] & kLead) && next_in && (kScan.of[n] & kTrail) && used + 2 <= kXlateScanMax) {
            out[used++] = b;
            out[used++] = n;
            ++pairs;
            ++visible;
        } else {
            out[used++] = b;
            if (kScan.of[b] & kVisible) ++visible;
        }
    }
    // A pair counts towards both numbers: one pair and two letters pass (visible is 3), one pair
    // and one letter do not.
    if (pairs < 2 && visible < 3) return false;
    *length = used;
    *kind = end;
    return true;
}

bool sjis_is_plausible(const uint8_t* bytes, size_t n) {
    if (n < 4) return false;
    size_t pairs = 0, common_pairs = 0, common_bytes = 0, kana = 0;
    for (size_t i = 0; i + 1 < n;) {
        const uint8_t lead = bytes[i], trail = bytes[i + 1];
        if (!is_lead(lead) || !is_trail(trail)) {
            i += 1;
            continue;
        }
        ++pairs;
        if ((lead >= 0x81 && lead <= 0x83) || (lead >= 0x88 && lead <= 0x9F) || (lead >= 0xE0 && lead <= 0xEA)) {
            ++common_pairs;
            common_bytes += 2;
            // The 0x82 row from 0x4F on also holds the digits and letters of sjis_fullwidth_code,
            // so those count here too.
            if (lead == 0x83 || (lead == 0x82 && trail >= 0x4F)) ++kana;
        }
        i += 2;
    }
    // Whole-number ratios: four fifths of the pairs must be common, and common pairs must fill
    // half of the bytes. With 10 bytes and 4 pairs, 4 common ones pass (20 >= 16, 16 >= 10), while
    // 3 fail (15 < 16).
    return kana >= 2 && pairs > 0 && common_pairs * 5 >= pairs * 4 && common_bytes * 2 >= n;
}
