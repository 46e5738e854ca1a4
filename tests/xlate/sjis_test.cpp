// The Shift-JIS codec: the key hash, the full-width table, the encoders and
// the text scan over guest RAM.
#include "xlate_fixture.h"

namespace {

// Expected values computed outside this code (a few lines of Python).
TEST(XlateSjis, TextBytesAtTheClassEdges) {
    struct Case {
        uint8_t byte;
        bool text;
    } cases[] = {
        {0x00, false}, {0x1F, false}, {0x20, true},  {0x7E, true},  {0x7F, false}, {0x80, false},
        {0x81, true},  {0x9F, true},  {0xA0, false}, {0xA1, true},  {0xDF, true},  {0xE0, true},
        {0xFC, true},  {0xFD, false}, {0xFF, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sjis_is_text_byte(c.byte), c.text) << std::hex << int(c.byte);
        EXPECT_EQ(g_sjis_codec.is_text_byte(c.byte), c.text) << std::hex << int(c.byte);
    }
}

TEST(XlateHash, KnownVectors) {
    struct Case {
        std::vector<uint8_t> bytes;
        uint64_t hash;
    } cases[] = {
        {{}, 0x14650fb0739d0383ull},
        {{'a', 'b', 'c'}, 0xe16801510db89efdull},
        {{0x82, 0xA0, 0x82, 0xA2}, 0x8bd53861afcf9309ull},
        {{0x00}, 0x44bd2bd473ccf799ull},
        {{0x83, 0x51, 0x81, 0x5B, 0x83, 0x80}, 0x81c18b896bb16e64ull},
    };
    for (const Case& c : cases) EXPECT_EQ(xlate_key_hash(c.bytes.data(), c.bytes.size()), c.hash);
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = uint8_t(i);
    EXPECT_EQ(xlate_key_hash(all.data(), all.size()), 0x16d173bdfcdae583ull);
}

TEST(XlateSjis, FullWidthTable) {
    struct Case {
        uint32_t in;
        uint16_t code;
    } cases[] = {
        {'!', 0x8149}, {'"', 0x8168}, {'$', 0x8190}, {'%', 0x8193}, {'&', 0x8195}, {'\'', 0x8166},
        {'(', 0x8169}, {')', 0x816A}, {'*', 0x8196}, {'+', 0x817B}, {',', 0x8143}, {'-', 0x817C},
        {'.', 0x8144}, {'/', 0x815E}, {':', 0x8146}, {';', 0x8147}, {'<', 0x8183}, {'=', 0x8181},
        {'>', 0x8184}, {'?', 0x8148}, {'@', 0x8197}, {'[', 0x816D}, {']', 0x816E}, {'_', 0x8151},
        {'0', 0x824F}, {'9', 0x8258}, {'A', 0x8260}, {'Z', 0x8279}, {'a', 0x8281}, {'z', 0x829A},
        // No full-width form here: the full-width space.
        {' ', 0x8140}, {'#', 0x8140}, {'\\', 0x8140}, {'^', 0x8140}, {'`', 0x8140}, {'{', 0x8140},
        {'|', 0x8140}, {'}', 0x8140}, {'~', 0x8140}, {0x0A, 0x8140}, {0x7F, 0x8140}, {0xE9, 0x8140},
    };
    for (const Case& c : cases) EXPECT_EQ(sjis_fullwidth_code(c.in), c.code) << "input " << c.in;
}

TEST(XlateSjis, EncodeBothByteOrders) {
    struct Case {
        std::string text;
        std::string high_first, low_first;
    } cases[] = {
        {"Hi!", "826782898149", "678289824981"},
        {"a b", "828181408282", "818240818282"},
        {"\xC3\xA9", "8140", "4081"},                     // two-byte character: one space
        {"\xF0\x9F\x98\x80", "8140814081408140", "4081408140814081"},  // four-byte: four spaces
        {"\xEF\xBC\xA1", "8260", "6082"},                 // full-width A
        {"\xE3\x80\x80", "8140", "4081"},                 // ideographic space
        {"A\nB\x0C\r", "82600A82610C0D", "60820A61820C0D"},  // controls stay single bytes
        {"\xE3\x81", "81408140", "40814081"},             // truncated: each byte a blank
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> hi, lo;
        sjis_encode_order(c.text, hi, false);
        sjis_encode_order(c.text, lo, true);
        EXPECT_EQ(hi, hx(c.high_first)) << c.text;
        EXPECT_EQ(lo, hx(c.low_first)) << c.text;
    }
    // The default order (PSX_XLATE_LE unset in tests) is high byte first.
    std::vector<uint8_t> def;
    sjis_encode("Hi!", def);
    EXPECT_EQ(def, hx("826782898149"));
}

TEST(XlateSjis, LabelsAndMessages) {
    struct Label {
        std::string text;
        uint32_t width;
        std::string bytes;
    } labels[] = {
        {"OK", 7, "6E826A824081"},
        {"OK", 4, "6E826A82"},
        {"OKAY", 5, "6E826A82"},  // cut after the last whole character
        {"OK", 1, ""},
        {"a\nb", 6, "818240818282"},  // controls have no pairs in labels
    };
    for (const Label& l : labels) {
        std::vector<uint8_t> out{0xAA};
        sjis_encode_label(l.text, l.width, out);
        EXPECT_EQ(out, hx(l.bytes)) << l.text << " width " << l.width;
    }
    std::vector<uint8_t> msg{0xAA};
    sjis_encode_message("A\nB\x0C" "C\r", msg);
    EXPECT_EQ(msg, hx("6082 FEFF 6182 30FC 6282 10FC"));
}

TEST_F(XlateTest, ScanTable) {
    struct Case {
        uint32_t address;
        std::string bytes;
        bool ok;
        uint32_t length;
        int32_t kind;
    } cases[] = {
        {0x80010000, "82A082A200", true, 4, XLATE_TERM_NUL},
        {0x80010100, "616200", false, 0, 0},          // two visible, no pairs
        {0x80010200, "616263FFFF", true, 3, XLATE_TERM_FFFF},
        {0x80010300, "61FF626300", true, 4, XLATE_TERM_NUL},  // a lone FF is an ordinary byte
        {0x80010400, "0A616263", false, 0, 0},        // does not start with a text byte
        {0x80010500, "B1B2B300", true, 3, XLATE_TERM_NUL},    // half-width katakana count as visible
        {0x80010600, "610A0A00", false, 0, 0},        // line feeds are not visible
        // The end of the window ends the text: 0x807FFFFD is the last RAM
        // mirror's third-last byte.
        {0x807FFFFD, "616263", true, 3, XLATE_TERM_NUL},
        {0x00800000, "616263", false, 0, 0},          // outside the window
        // A lead byte or an FF in the window's last byte stands alone.
        {0x807FFFFC, "61626382", true, 4, XLATE_TERM_NUL},
        {0x807FFFFC, "616263FF", true, 4, XLATE_TERM_NUL},
        // Across a 2 MiB mirror boundary the text goes on at RAM offset 0.
        {0x801FFFFE, "8351835200", true, 4, XLATE_TERM_NUL},
        {0x801FFFFF, "8351FFFF", false, 0, 0},      // one pair, one visible
    };
    for (const Case& c : cases) {
        poke(c.address, hx(c.bytes));
        uint8_t out[kXlateScanMax];
        uint32_t length = 0;
        int32_t kind = 0;
        const bool ok = sjis_scan_string(ram(), c.address, out, &length, &kind);
        EXPECT_EQ(ok, c.ok) << std::hex << c.address;
        if (!ok || !c.ok) continue;
        EXPECT_EQ(length, c.length) << std::hex << c.address;
        EXPECT_EQ(kind, c.kind) << std::hex << c.address;
        EXPECT_EQ(std::vector<uint8_t>(out, out + length), hx(c.bytes.substr(0, 2 * length)));
    }
}

TEST_F(XlateTest, ScanStopsAt511Bytes) {
    std::vector<uint8_t> text(511, 'a');
    text.push_back(0);
    poke(0x80020000, text);
    uint8_t out[kXlateScanMax];
    uint32_t length = 0;
    int32_t kind = 0;
    ASSERT_TRUE(sjis_scan_string(ram(), 0x80020000, out, &length, &kind));
    EXPECT_EQ(length, 511u);
    text.back() = 'a';
    text.push_back(0);
    poke(0x80030000, text);
    EXPECT_FALSE(sjis_scan_string(ram(), 0x80030000, out, &length, &kind));
    // A pair that would end past the buffer is refused, not overrun.
    std::vector<uint8_t> pairs(510, 'a');
    pairs.push_back(0x82);
    pairs.push_back(0xA0);
    pairs.push_back(0);
    poke(0x80040000, pairs);
    EXPECT_FALSE(sjis_scan_string(ram(), 0x80040000, out, &length, &kind));
}

TEST(XlateSjis, Plausibility) {
    struct Case {
        std::string bytes;
        bool plausible;
    } cases[] = {
        {"82A082A2", true},                 // two hiragana
        {"82A0", false},                    // shorter than 4
        {"8351835B", true},                 // katakana
        {"616263646566", false},            // no pairs
        {"82A082A2616263646566", false},    // common bytes below half
        {"82A082A2E0A0E0A0E0A0", true},     // common kanji rows beside two kana
        {"82A082A2FA40FA40", false},        // uncommon rows above a fifth
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> b = hx(c.bytes);
        EXPECT_EQ(sjis_is_plausible(b.data(), b.size()), c.plausible) << c.bytes;
    }
}

}  // namespace
