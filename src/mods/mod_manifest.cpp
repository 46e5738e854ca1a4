/*
 * Holds the value rules that manifests and option settings are checked against: the spelling of
 * ids, hashes, URLs and hex text, which values an option takes, and whether an option's range fits
 * a patch encoding. The functions keep no state between calls and tell a refusal through their
 * return value. The name table and the two encoding switches describe the same set of encodings,
 * so a new encoding has to go into all three.
 */
#include "mods/mod_manifest.h"

#include "host/services/hash.h"
#include "mods/mod_version.h"

#include <climits>
#include <cstring>

namespace {

struct NamedCode {
    const char* name;
    uint32_t code;
};

constexpr NamedCode kEncodings[] = {
    {"u8", VALUE_ENCODING_U8},
    {"u16le", VALUE_ENCODING_U16LE},
    {"u32le", VALUE_ENCODING_U32LE},
    {"mips_lui_ori_u32", VALUE_ENCODING_MIPS_LUI_ORI_U32},
};

constexpr NamedCode kIntegerOps[] = {
    {"eq", INTEGER_OP_EQ}, {"ne", INTEGER_OP_NE}, {"lt", INTEGER_OP_LT},
    {"le", INTEGER_OP_LE}, {"gt", INTEGER_OP_GT}, {"ge", INTEGER_OP_GE},
};

// `out` is written only on a match, so the caller's value survives an unknown name. Case counts:
// "U8" does not find "u8".
template <size_t N>
bool look_up(const NamedCode (&table)[N], const std::string& text, uint32_t* out) {
    for (const NamedCode& row : table) {
        if (text == row.name) {
            *out = row.code;
            return true;
        }
    }
    return false;
}

uint64_t encoding_largest(uint32_t encoding) {
    switch (encoding) {
    case VALUE_ENCODING_U8: return 0xFFu;
    case VALUE_ENCODING_U16LE: return 0xFFFFu;
    case VALUE_ENCODING_U32LE:
    case VALUE_ENCODING_MIPS_LUI_ORI_U32: return 0xFFFFFFFFu;
    default: return 0;
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool starts_with(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The caller must have made sure that four bytes exist at `at`. Each byte is widened before its
// shift, since 0x80 or more shifted by 24 would overflow a signed int.
uint32_t read_le32(const std::vector<uint8_t>& bytes, uint64_t at) {
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
}

}  // namespace

bool is_valid_package_id(const std::string& text) {
    if (text.empty() || text.size() > 96) return false;
    if (text.front() == '.' || text.back() == '.') return false;
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool is_lowercase_sha256(const std::string& text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool is_http_url(const std::string& text) {
    return (text.size() >= 8 && starts_with(text, "https://")) || (text.size() >= 7 && starts_with(text, "http://"));
}

std::string hex_lower(const std::vector<uint8_t>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const uint8_t b : bytes) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 15]);
    }
    return text;
}

std::string sha256_hex(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> digest(32);
    hash_sha256(bytes.data(), bytes.size(), digest.data());
    return hex_lower(digest);
}

// The two digits of a pair may be apart: "0A_f f" gives 0A FF. Empty text succeeds with no bytes.
// After a failure `out` keeps the pairs read so far, so it must not be used.
bool parse_hex_bytes(const std::string& text, std::vector<uint8_t>* out) {
    out->clear();
    int high = -1;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '_') continue;
        const int d = hex_digit(c);
        if (d < 0) return false;
        if (high < 0) {
            high = d;
        } else {
            out->push_back(static_cast<uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    // A digit still waiting for its partner means an odd count: "abc" stores AB and then fails
    // here.
    return high < 0;
}

bool parse_value_encoding(const std::string& text, uint32_t* out) { return look_up(kEncodings, text, out); }
bool parse_integer_op(const std::string& text, uint32_t* out) { return look_up(kIntegerOps, text, out); }

uint64_t encoding_width(uint32_t encoding) {
    switch (encoding) {
    case VALUE_ENCODING_U8: return 1;
    case VALUE_ENCODING_U16LE: return 2;
    case VALUE_ENCODING_U32LE: return 4;
    // The value has 32 bits, but it is spread over two 4-byte instructions.
    case VALUE_ENCODING_MIPS_LUI_ORI_U32: return 8;
    default: return 0;
    }
}

bool integer_on_step(int64_t value, int64_t min, int64_t step) {
    if (value < min || step < 1) return false;
    // Unsigned subtraction stays exact over the whole int64 range, where a signed one could
    // overflow. With min 5 and step 10, value 25 gives 20 and passes, while 20 gives 15 and fails.
    const uint64_t diff = static_cast<uint64_t>(value) - static_cast<uint64_t>(min);
    return diff % static_cast<uint64_t>(step) == 0;
}

// Checking the two ends is enough, as the values between them lie inside the same range. With min
// 0, max 250 and u8, an addend of 5 reaches 255 and fits; 6 reaches 256 and does not.
bool option_fits_encoding(const ManifestOption& option, uint32_t encoding, int64_t addend) {
    int64_t low = 0;
    int64_t high = 0;
    if (!safe_add_int64(option.min, addend, &low)) return false;
    if (!safe_add_int64(option.max, addend, &high)) return false;
    if (low < 0) return false;
    return static_cast<uint64_t>(high) <= encoding_largest(encoding);
}

bool option_accepts_value(const ManifestOption& option, const std::string& value) {
    switch (option.kind) {
    case OPTION_KIND_BOOLEAN: return value == "true" || value == "false";
    case OPTION_KIND_CHOICE:
        for (const ManifestChoice& c : option.choices) {
            if (c.value == value) return true;
        }
        return false;
    case OPTION_KIND_INTEGER: {
        int64_t v = 0;
        if (!parse_int64_exact(value, &v)) return false;
        // integer_on_step also refuses values below min, so only the upper bound is tested here.
        return v <= option.max && integer_on_step(v, option.min, option.step);
    }
    default: return false;
    }
}

bool is_linked_lui_ori(const std::vector<uint8_t>& bytes, uint64_t position) {
    // Position is compared first, because the unsigned subtraction would wrap if it lay past the
    // end.
    if (position > bytes.size() || bytes.size() - position < 8) return false;
    const uint32_t w0 = read_le32(bytes, position);
    const uint32_t w1 = read_le32(bytes, position + 4);
    const uint32_t rt0 = (w0 >> 16) & 31;
    // Register 0 is refused because a MIPS write to it is discarded. The words 0x3C088001 and
    // 0x35081234 pass: both use register 8 and together load 0x80011234.
    if ((w0 >> 26) != 0x0F || ((w0 >> 21) & 31) != 0 || rt0 == 0) return false;
    return (w1 >> 26) == 0x0D && ((w1 >> 21) & 31) == rt0 && ((w1 >> 16) & 31) == rt0;
}

std::vector<std::pair<uint64_t, uint64_t>> sparse_field_ranges(const ManifestPatchField& field) {
    if (!field.replace.empty()) return {{field.offset, field.replace.size()}};
    // Only the 16-bit immediates are written, the low two bytes of each little-endian word. A
    // field at offset 8 covers bytes 8-9 and 12-13, and the opcode and register bits stay.
    if (field.encoding == VALUE_ENCODING_MIPS_LUI_ORI_U32) return {{field.offset, 2}, {field.offset + 4, 2}};
    return {{field.offset, encoding_width(field.encoding)}};
}

// The targets are alternatives and one match is enough, but inside a target all three parts must
// hold. An empty hash in a target accepts any file; an empty target list matches nothing.
bool manifest_matches_target(const ModManifest& manifest, const std::string& game_id, const std::string& exe_sha256,
                             const std::string& disc_sha256) {
    for (const ManifestTarget& t : manifest.targets) {
        if ((t.game_id == "*" || t.game_id == game_id) && (t.exe_sha256.empty() || t.exe_sha256 == exe_sha256) &&
            (t.disc_sha256.empty() || t.disc_sha256 == disc_sha256))
            return true;
    }
    return false;
}
