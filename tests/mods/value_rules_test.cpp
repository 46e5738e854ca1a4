/*
 * Checks the rules that judge manifest texts and values one at a time: ids, digests, URLs, hex
 * strings, encoding and operator names, option ranges, LUI/ORI pairs, patch ranges and target
 * matches. The larger tests hold rows of input and expected result and loop over them with EXPECT,
 * so a failing row is reported and the later rows still run. integer_option builds the integer
 * options that the two option tests share. The tests keep no state between them, so they can run
 * in any order.
 */
#include "mods/mod_manifest.h"

#include <climits>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

// The step is passed on unchecked, which lets a test build an option with a step of 0.
ManifestOption integer_option(int64_t min, int64_t max, int64_t step = 1) {
    ManifestOption o;
    o.kind = OPTION_KIND_INTEGER;
    o.min = min;
    o.max = max;
    o.step = step;
    return o;
}

// The length limit is 96 bytes: 96 letters pass and 97 fail. A dot may repeat inside an id but may
// not start or end it, while a hyphen or underscore may come first.
TEST(ModValueRules, IdRule) {
    const std::string at_limit(96, 'a');
    struct Row {
        std::string id;
        bool ok;
    } rows[] = {
        {"a", true},        {"a..b", true},      {"_x", true},          {"-x", true},        {"psx.cd-speed", true},
        {at_limit, true},   {at_limit + "a", false}, {"", false},       {".a", false},       {"a.", false},
        {"A", false},       {"a b", false},      {"caf\xc3\xa9", false}, {"a/b", false},
    };
    for (const Row& r : rows) EXPECT_EQ(is_valid_package_id(r.id), r.ok) << r.id;
}

TEST(ModValueRules, HashAndUrlTexts) {
    const std::string lower(64, 'a');
    EXPECT_TRUE(is_lowercase_sha256(lower));
    // '0' and 'f' are the outer ends of the allowed digits; the 'g' below is the first letter past
    // them.
    EXPECT_TRUE(is_lowercase_sha256(std::string(32, '0') + std::string(32, 'f')));
    EXPECT_FALSE(is_lowercase_sha256(std::string(64, 'A')));
    EXPECT_FALSE(is_lowercase_sha256(std::string(63, 'a')));
    EXPECT_FALSE(is_lowercase_sha256(std::string(65, 'a')));
    EXPECT_FALSE(is_lowercase_sha256(std::string(63, 'a') + "g"));

    struct Row {
        const char* url;
        bool ok;
    } urls[] = {{"https://", true}, {"http://", true},   {"https://x.org/a", true}, {"HTTPS://x", false},
                {"ftp://x", false}, {"https:/", false},  {"", false},               {"http:/x", false}};
    for (const Row& r : urls) EXPECT_EQ(is_http_url(r.url), r.ok) << r.url;
}

TEST(ModValueRules, HexBytes) {
    // Separators are dropped and the remaining digits are paired in order, so "ab cd_EF" gives AB
    // CD EF. An odd digit count such as "abc" is refused, and so is a "0x" prefix, because x is
    // not a digit.
    struct Row {
        const char* text;
        bool ok;
        std::vector<uint8_t> bytes;
    } rows[] = {
        {"ab cd_EF", true, {0xAB, 0xCD, 0xEF}},
        {"00\tff\n10", true, {0x00, 0xFF, 0x10}},
        {"", true, {}},
        {"__", true, {}},
        {"abc", false, {}},
        {"0g", false, {}},
        {"0x12", false, {}},
        {"a b", true, {0xAB}},  // white space may split a pair
    };
    for (const Row& r : rows) {
        // The vector starts with three bytes so that the rows expecting no bytes prove old
        // contents are replaced, not appended to. After a refusal its contents are left unchecked.
        std::vector<uint8_t> out = {1, 2, 3};
        EXPECT_EQ(parse_hex_bytes(r.text, &out), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(out, r.bytes) << r.text;
        }
    }
    EXPECT_EQ(hex_lower({}), "");
    EXPECT_EQ(hex_lower({0x00, 0xAB, 0x7F}), "00ab7f");
    // This is the published SHA-256 test vector for "abc", so the digest is compared with an
    // outside value and not with the code's own output.
    EXPECT_EQ(sha256_hex(std::vector<uint8_t>{'a', 'b', 'c'}),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Names match by exact text: "U8" fails on case, and "u16" fails because the byte order is part of
// the name. The value in v is compared only after a successful parse.
TEST(ModValueRules, EnumerationNamesAreExact) {
    uint32_t v = 99;
    EXPECT_TRUE(parse_value_encoding("mips_lui_ori_u32", &v));
    EXPECT_EQ(v, VALUE_ENCODING_MIPS_LUI_ORI_U32);
    EXPECT_TRUE(parse_value_encoding("u16le", &v));
    EXPECT_EQ(v, VALUE_ENCODING_U16LE);
    EXPECT_FALSE(parse_value_encoding("U8", &v));
    EXPECT_FALSE(parse_value_encoding("u16", &v));
    EXPECT_TRUE(parse_integer_op("ge", &v));
    EXPECT_EQ(v, INTEGER_OP_GE);
    EXPECT_FALSE(parse_integer_op("EQ", &v));
    EXPECT_FALSE(parse_integer_op("==", &v));
    EXPECT_EQ(encoding_width(VALUE_ENCODING_U8), 1u);
    EXPECT_EQ(encoding_width(VALUE_ENCODING_U32LE), 4u);
    // The value has 32 bits but is spread over two four-byte instructions, so the encoding covers
    // 8 bytes.
    EXPECT_EQ(encoding_width(VALUE_ENCODING_MIPS_LUI_ORI_U32), 8u);
    // An unknown encoding number is answered with width 0, which a caller must handle before using
    // the width.
    EXPECT_EQ(encoding_width(7), 0u);
}

// Both ends of the range must fit after the addend is applied. For example 1..256 with addend -1
// becomes 0..255 and fits one byte, although 256 alone would not.
TEST(ModValueRules, OptionFitsEncoding) {
    struct Row {
        int64_t min, max, addend;
        uint32_t encoding;
        bool fits;
    } rows[] = {
        {0, 255, 0, VALUE_ENCODING_U8, true},
        {0, 255, 1, VALUE_ENCODING_U8, false},   // 256 > 255
        {0, 255, -1, VALUE_ENCODING_U8, false},  // min + addend < 0
        {1, 256, -1, VALUE_ENCODING_U8, true},
        {0, 65535, 0, VALUE_ENCODING_U16LE, true},
        {0, 65536, 0, VALUE_ENCODING_U16LE, false},
        {0, 0xFFFFFFFFll, 0, VALUE_ENCODING_U32LE, true},
        {0, 0xFFFFFFFFll, 0, VALUE_ENCODING_MIPS_LUI_ORI_U32, true},
        {0, 0x100000000ll, 0, VALUE_ENCODING_U32LE, false},
        {0, 1, 0, 9, false},  // unknown encoding: largest value 0
        {0, 0, 0, 9, true},
        {0, INT64_MAX, 1, VALUE_ENCODING_U32LE, false},  // overflow
        {INT64_MIN, 0, -1, VALUE_ENCODING_U32LE, false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(option_fits_encoding(integer_option(r.min, r.max), r.encoding, r.addend), r.fits)
            << r.min << ".." << r.max << " + " << r.addend << " enc " << r.encoding;
    }
}

TEST(ModValueRules, OptionAcceptsValue) {
    ManifestOption boolean;
    boolean.kind = OPTION_KIND_BOOLEAN;
    ManifestOption choice;
    choice.kind = OPTION_KIND_CHOICE;
    choice.choices = {{"fast", "Fast"}, {"slow", "Slow"}};
    // With no choices listed, nothing is accepted, not even the empty text.
    ManifestOption empty_choice;
    empty_choice.kind = OPTION_KIND_CHOICE;
    // Accepts 10, 15 and 20. 12 is off the step, while 5 and 25 are on it but outside the range.
    const ManifestOption stepped = integer_option(10, 20, 5);
    // A step of 0 must give a refusal even for the minimum, and must not end in a division by
    // zero.
    const ManifestOption zero_step = integer_option(0, 10, 0);
    // The span from minimum to maximum is 2^64 - 1, too large for int64_t. The value 0 lies 2^63
    // above the minimum, which leaves 2 when divided by 3, so it is refused.
    const ManifestOption wide = integer_option(INT64_MIN, INT64_MAX, 3);
    // Values arrive as text and must be written in the one canonical way: "010" and "+15" are
    // refused although the numbers 10 and 15 are allowed.
    struct Row {
        const ManifestOption* option;
        const char* value;
        bool ok;
    } rows[] = {
        {&boolean, "true", true},   {&boolean, "false", true},   {&boolean, "True", false}, {&boolean, "1", false},
        {&choice, "fast", true},    {&choice, "Fast", false},    {&empty_choice, "", false},
        {&stepped, "10", true},     {&stepped, "15", true},      {&stepped, "20", true},    {&stepped, "12", false},
        {&stepped, "25", false},    {&stepped, "5", false},      {&stepped, "010", false},  {&stepped, "+15", false},
        {&stepped, " 15", false},   {&stepped, "15.0", false},   {&zero_step, "0", false},
        {&wide, "-9223372036854775808", true},  // difference taken unsigned
        {&wide, "9223372036854775807", true},   // (2^64 - 1) divisible by 3
        {&wide, "0", false},
    };
    for (const Row& r : rows) EXPECT_EQ(option_accepts_value(*r.option, r.value), r.ok) << r.value;
}

// The arguments are value, minimum and step, and the distance from the minimum must be a multiple
// of the step. A value below the minimum fails even with step 1.
TEST(ModValueRules, IntegerOnStep) {
    EXPECT_TRUE(integer_on_step(9, 0, 3));
    EXPECT_FALSE(integer_on_step(10, 0, 3));
    EXPECT_FALSE(integer_on_step(-1, 0, 1));
    EXPECT_FALSE(integer_on_step(5, 0, 0));
    EXPECT_TRUE(integer_on_step(INT64_MAX, INT64_MIN, 1));
}

TEST(ModValueRules, LinkedLuiOri) {
    // Read as little-endian words these are 0x3C021234 and 0x34425678: LUI puts 0x1234 in the
    // upper half of register 2, then ORI adds 0x5678 to the same register, giving 0x12345678.
    const std::vector<uint8_t> pair = {0x34, 0x12, 0x02, 0x3C, 0x78, 0x56, 0x42, 0x34};
    EXPECT_TRUE(is_linked_lui_ori(pair, 0));
    std::vector<uint8_t> other_rt = pair;
    other_rt[6] = 0x43;  // ORI into register 3
    EXPECT_FALSE(is_linked_lui_ori(other_rt, 0));
    std::vector<uint8_t> lui_r0 = pair;
    lui_r0[2] = 0x00;  // LUI of register 0
    EXPECT_FALSE(is_linked_lui_ori(lui_r0, 0));
    std::vector<uint8_t> lui_rs = pair;
    lui_rs[2] = 0x22;  // rs field not zero
    EXPECT_FALSE(is_linked_lui_ori(lui_rs, 0));
    std::vector<uint8_t> not_ori = pair;
    not_ori[7] = 0x24;  // ADDIU, not ORI
    EXPECT_FALSE(is_linked_lui_ori(not_ori, 0));
    // Seven bytes are one short of two instructions.
    EXPECT_FALSE(is_linked_lui_ori(std::vector<uint8_t>(pair.begin(), pair.begin() + 7), 0));
    std::vector<uint8_t> shifted(2 + pair.size());
    shifted[0] = 0xAA;
    shifted[1] = 0xBB;
    std::copy(pair.begin(), pair.end(), shifted.begin() + 2);
    // The pair is found at offset 2, so the offset need not be a multiple of four.
    EXPECT_TRUE(is_linked_lui_ori(shifted, 2));
    // From offset 3 only 7 of the 10 bytes remain, and offset 100 lies past the end. Both must
    // return false without reading outside the vector.
    EXPECT_FALSE(is_linked_lui_ori(shifted, 3));
    EXPECT_FALSE(is_linked_lui_ori(shifted, 100));
}

TEST(ModValueRules, SparseFieldRanges) {
    ManifestPatchField literal;
    literal.offset = 3;
    literal.replace = {1, 2, 3};
    using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
    // Each range is an offset and a length; for a literal field the length is that of the
    // replacement bytes.
    EXPECT_EQ(sparse_field_ranges(literal), (Ranges{{3, 3}}));
    ManifestPatchField dynamic;
    dynamic.offset = 4;
    // With an option set, the length comes from the encoding instead of the replacement bytes.
    dynamic.option = "x";
    dynamic.encoding = VALUE_ENCODING_U16LE;
    EXPECT_EQ(sparse_field_ranges(dynamic), (Ranges{{4, 2}}));
    dynamic.encoding = VALUE_ENCODING_MIPS_LUI_ORI_U32;
    // Only the 16-bit immediates change, and they are the first two bytes of each little-endian
    // instruction. Bytes 6-7 and 10-11 hold opcode and registers and stay outside the ranges.
    EXPECT_EQ(sparse_field_ranges(dynamic), (Ranges{{4, 2}, {8, 2}}));
}

TEST(ModValueRules, TargetMatching) {
    const std::string exe(64, 'e');
    const std::string disc(64, 'd');
    ModManifest any;
    // A target holds a game id, an executable hash and a disc hash. The id "*" fits any game, and
    // an empty hash places no demand on that file.
    any.targets = {{"*", "", ""}};
    EXPECT_TRUE(manifest_matches_target(any, "GAME-1", exe, disc));
    EXPECT_TRUE(manifest_matches_target(any, "", "", ""));

    ModManifest other;
    other.targets = {{"OTHER", "", ""}};
    EXPECT_FALSE(manifest_matches_target(other, "GAME-1", exe, disc));

    ModManifest pinned;
    pinned.targets = {{"GAME-1", exe, ""}, {"GAME-2", "", disc}};
    EXPECT_TRUE(manifest_matches_target(pinned, "GAME-1", exe, "whatever"));
    // The disc hash belongs to the GAME-2 entry, so this shows that one entry must match as a
    // whole; parts of two entries do not add up.
    EXPECT_FALSE(manifest_matches_target(pinned, "GAME-1", std::string(64, 'f'), disc));
    EXPECT_TRUE(manifest_matches_target(pinned, "GAME-2", "", disc));
    // Hashes are compared with case, so 'D' does not match 'd'.
    EXPECT_FALSE(manifest_matches_target(pinned, "GAME-2", exe, std::string(64, 'D')));
    // A manifest without targets matches nothing; it is not treated as a wildcard.
    EXPECT_FALSE(manifest_matches_target(ModManifest(), "GAME-1", exe, disc));
}

}  // namespace
