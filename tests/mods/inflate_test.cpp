/*
 * Tests zip_inflate_raw from two sides. Data from make_data goes through zlib_deflate_raw and must
 * come back byte for byte, while streams assembled bit by bit exercise chosen block layouts and
 * malformed input. BitWriter packs the bits, fixed_symbol and dynamic_header write deflate
 * elements with it, and inflate hands the finished bytes to the decoder along with a declared
 * output size. That size has to match what the stream produces, so most refusal cases declare the
 * size the stream would otherwise give. The random data comes from fixed seeds, which keeps
 * failures repeatable.
 */
#include "mods/mod_zip.h"
#include "mods_fixture.h"

#include <random>

namespace {

// Test data of a few characters: incompressible, runs, and text-like.
std::vector<uint8_t> make_data(size_t size, int kind, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> d(size);
    // Eight bytes per entry hold the longest word, "sector ", plus the terminating zero that the
    // copy loop below stops at.
    static const char kWords[][8] = {"mod ", "patch ", "disc ", "sector ", "\n", "guard ", "0x1F "};
    size_t i = 0;
    while (i < size) {
        if (kind == 0) {
            d[i++] = static_cast<uint8_t>(rng());
        } else if (kind == 1) {
            const uint8_t v = static_cast<uint8_t>(rng() % 3);
            // A run may have length 0; then nothing is written and the outer loop draws a new
            // value and length. The check on i cuts the last run at the requested size.
            for (size_t run = rng() % 300; run-- && i < size;) d[i++] = v;
        } else {
            for (const char* w = kWords[rng() % 7]; *w && i < size; ++w) d[i++] = static_cast<uint8_t>(*w);
        }
    }
    return d;
}

// Bit 0 of a deflate block is the final flag and bits 1 and 2 are the type, so 0x07 gives 3. This
// looks at the first block only; -1 stands for an empty stream.
int first_block_type(const std::vector<uint8_t>& stream) { return stream.empty() ? -1 : (stream[0] >> 1) & 3; }

void expect_round_trip(const std::vector<uint8_t>& data, int level, int strategy) {
    const std::vector<uint8_t> packed = zlib_deflate_raw(data, level, strategy);
    // Starts with two stale bytes, so the comparison below also proves that the decoder replaces
    // old contents, even when the data is empty.
    std::vector<uint8_t> out = {9, 9};
    ASSERT_TRUE(zip_inflate_raw(packed.data(), packed.size(), data.size(), &out))
        << "size " << data.size() << " level " << level << " strategy " << strategy;
    EXPECT_TRUE(out == data) << "size " << data.size() << " level " << level << " strategy " << strategy;
}

TEST(ModInflate, DecodesZlibOutputForEveryLevelAndStrategy) {
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    bool seen_type[3] = {};
    for (int kind = 0; kind < 3; ++kind) {
        const std::vector<uint8_t> data = make_data(40000, kind, 7u + kind);
        for (int level = 0; level <= 9; ++level) {
            for (int strategy : strategies) {
                expect_round_trip(data, level, strategy);
                const int type = first_block_type(zlib_deflate_raw(data, level, strategy));
                // The range check keeps -1 and the invalid type 3 from indexing outside the three
                // flags.
                if (type >= 0 && type < 3) seen_type[type] = true;
            }
        }
    }
    // Stored (level 0), fixed (Z_FIXED) and dynamic blocks were all decoded.
    EXPECT_TRUE(seen_type[0] && seen_type[1] && seen_type[2]);
}

TEST(ModInflate, DecodesSizesFromNothingToOneMebibyte) {
    // The sizes sit on both sides of deflate's limits: 258 is the longest match, 32768 the window,
    // and 65535 the most one stored block can hold.
    const size_t sizes[] = {0, 1, 2, 3, 257, 258, 259, 32767, 32768, 32769, 65535, 65536, 65537, 300000, 1u << 20};
    for (size_t size : sizes) {
        for (int kind = 0; kind < 3; ++kind) {
            const std::vector<uint8_t> data = make_data(size, kind, static_cast<uint32_t>(size));
            expect_round_trip(data, Z_DEFAULT_COMPRESSION, Z_DEFAULT_STRATEGY);
            expect_round_trip(data, 0, Z_DEFAULT_STRATEGY);  // stored blocks, several past 64 KiB
        }
    }
    // The densest stream zlib makes (about 1031 output bytes per input byte)
    // stays inside the decoder's expansion bound.
    expect_round_trip(std::vector<uint8_t>(1u << 20, 0), 9, Z_DEFAULT_STRATEGY);
}

// Bits least significant first; Huffman codes most significant bit first.
struct BitWriter {
    std::vector<uint8_t> bytes;
    // Holds the bits not yet forming a byte; count says how many there are and stays between 0 and
    // 7 between calls.
    uint32_t acc = 0;
    int count = 0;

    // Writes the low `bits` bits of value, lowest first, and ignores the higher ones. After put(1,
    // 1).put(1, 2) the pending bits are 1, 1, 0, so acc is 3.
    BitWriter& put(uint32_t value, int bits) {
        for (int i = 0; i < bits; ++i) {
            acc |= ((value >> i) & 1u) << count;
            if (++count == 8) {
                bytes.push_back(static_cast<uint8_t>(acc));
                acc = 0;
                count = 0;
            }
        }
        return *this;
    }
    // Sends single bits from the top down, because put alone would reverse a Huffman code.
    BitWriter& code(uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) put((value >> i) & 1u, 1);
        return *this;
    }
    BitWriter& raw(std::initializer_list<uint8_t> list) {
        for (uint8_t b : list) put(b, 8);
        return *this;
    }
    // Works on a copy and pads the last byte with zero bits. The writer is left unchanged, so
    // finish can be called repeatedly, as the refusal table does with `overlap`.
    std::vector<uint8_t> finish() {
        std::vector<uint8_t> out = bytes;
        if (count) out.push_back(static_cast<uint8_t>(acc));
        return out;
    }
};

// The fixed literal/length code.
void fixed_symbol(BitWriter* w, int sym) {
    // The ranges have different code lengths: 'a' (97) becomes 0x91 in 8 bits, 256 becomes seven
    // zero bits, and 286 becomes 0xC6 in 8 bits. Symbols 286 and 287 have codes but no valid
    // meaning, which is why the tests can write them.
    if (sym < 144) w->code(0x30 + sym, 8);
    else if (sym < 256) w->code(0x190 + sym - 144, 9);
    else if (sym < 280) w->code(sym - 256, 7);
    else w->code(0xC0 + sym - 280, 8);
}

// Writes just the three header bits, the final flag and type 1; the caller adds the symbols and
// the end-of-block code.
BitWriter fixed_block(bool final_block = true) {
    BitWriter w;
    w.put(final_block ? 1 : 0, 1).put(1, 2);
    return w;
}

// Canonical codes of a set of lengths (the RFC's construction).
std::vector<uint32_t> canonical_codes(const std::vector<int>& lengths) {
    int bl_count[16] = {};
    for (int l : lengths) bl_count[l]++;
    // Symbols of length 0 have no code; counting them would shift the first code of the longer
    // lengths.
    bl_count[0] = 0;
    uint32_t next[16] = {};
    uint32_t code = 0;
    for (int bits = 1; bits < 16; ++bits) {
        code = (code + bl_count[bits - 1]) << 1;
        next[bits] = code;
    }
    std::vector<uint32_t> codes(lengths.size());
    for (size_t i = 0; i < lengths.size(); ++i) {
        if (lengths[i]) codes[i] = next[lengths[i]]++;
    }
    return codes;
}

// A dynamic block header whose code-length code gives every one of the 19
// symbols 5 bits (an incomplete code), so code-length symbol s is written as
// s in 5 bits. `symbols` are code-length symbols with their extra bits.
BitWriter dynamic_header(int hlit, int hdist, const std::vector<std::pair<int, int>>& symbols) {
    BitWriter w;
    // The format stores the counts less their minimum: 257 literal/length codes, 1 distance code
    // and 4 code-length codes. All 19 code-length lengths are sent, hence 15 in the last field.
    w.put(1, 1).put(2, 2).put(hlit - 257, 5).put(hdist - 1, 5).put(19 - 4, 4);
    // The format lists these lengths in a shuffled symbol order, which does not matter here
    // because all of them are 5.
    for (int i = 0; i < 19; ++i) w.put(5, 3);
    for (const auto& [sym, extra] : symbols) {
        w.code(sym, 5);
        // The extra bits hold the repeat count less its minimum: 3 for symbols 16 and 17, and 11
        // for 18. Callers pass that reduced number, so {18, 82} stands for 93 zeros.
        if (sym == 16) w.put(extra, 2);
        if (sym == 17) w.put(extra, 3);
        if (sym == 18) w.put(extra, 7);
    }
    return w;
}

// Code-length symbols that spell out `lengths` one by one.
std::vector<std::pair<int, int>> plain_lengths(const std::vector<int>& lengths) {
    std::vector<std::pair<int, int>> out;
    for (int l : lengths) out.push_back({l, 0});
    return out;
}

// Without `out` the decoded bytes land in a local buffer, for callers that only care whether the
// stream is accepted.
bool inflate(const std::vector<uint8_t>& stream, uint64_t expected, std::vector<uint8_t>* out = nullptr) {
    std::vector<uint8_t> local;
    return zip_inflate_raw(stream.data(), stream.size(), expected, out ? out : &local);
}

TEST(ModInflate, StoredAndFixedBlockRefusals) {
    struct Row {
        const char* what;
        std::vector<uint8_t> stream;
        uint64_t expected;
        bool ok;
    };
    // Writes the symbols and then the `tail` codes, with no end-of-block added. In fixed({'a'})
    // the header and literal take 11 bits, leaving 5 bits of padding, too few to pass for the
    // seven-zero end-of-block code.
    auto fixed = [](std::initializer_list<int> symbols, std::initializer_list<std::pair<int, int>> tail = {}) {
        BitWriter w = fixed_block();
        for (int s : symbols) fixed_symbol(&w, s);
        for (const auto& [value, bits] : tail) w.code(value, bits);
        return w.finish();
    };
    // 'a', then length 5 (symbol 259) at distance 1 (code 0), then end.
    BitWriter overlap = fixed_block();
    fixed_symbol(&overlap, 'a');
    fixed_symbol(&overlap, 259);
    overlap.code(0, 5);
    fixed_symbol(&overlap, 256);
    BitWriter too_far = fixed_block();
    fixed_symbol(&too_far, 'a');
    // Symbol 257 is a match of length 3, so the table declares 1 + 3 = 4 bytes and the distance is
    // the only thing wrong.
    fixed_symbol(&too_far, 257);
    too_far.code(1, 5);  // distance 2 after one byte
    fixed_symbol(&too_far, 256);
    BitWriter not_final = fixed_block(false);
    // The block yields its one declared byte and ends properly, so a refusal can only come from
    // the final flag never being set.
    fixed_symbol(&not_final, 'a');
    fixed_symbol(&not_final, 256);
    std::vector<uint8_t> trailing = fixed({'a', 256});
    trailing.insert(trailing.end(), {0xDE, 0xAD});

    // Stored rows spell out the header byte, then the length and its complement, low byte first: 2
    // is 02 00 and its complement FD FF.
    const Row rows[] = {
        {"empty input", {}, 0, false},
        {"empty final stored block", {0x01, 0x00, 0x00, 0xFF, 0xFF}, 0, true},
        {"stored block", {0x01, 0x02, 0x00, 0xFD, 0xFF, 'h', 'i'}, 2, true},
        {"stored length and complement disagree", {0x01, 0x02, 0x00, 0xFC, 0xFF, 'h', 'i'}, 2, false},
        {"stored block past the expected size", {0x01, 0x02, 0x00, 0xFD, 0xFF, 'h', 'i'}, 1, false},
        {"stored block short of the expected size", {0x01, 0x02, 0x00, 0xFD, 0xFF, 'h', 'i'}, 3, false},
        {"stored data cut short", {0x01, 0x03, 0x00, 0xFC, 0xFF, 'h', 'i'}, 3, false},
        {"stored header cut short", {0x01, 0x02, 0x00, 0xFD}, 2, false},
        {"block type 3", {0x07, 0x00, 0x00}, 0, false},
        {"fixed literals", fixed({'h', 'i', 256}), 2, true},
        {"literal past the expected size", fixed({'h', 'i', 256}), 1, false},
        {"literal/length symbol 286", fixed({'a', 286}), 4, false},
        {"literal/length symbol 287", fixed({'a', 287}), 4, false},
        {"distance symbol 30", fixed({'a', 257}, {{30, 5}}), 4, false},
        {"distance symbol 31", fixed({'a', 257}, {{31, 5}}), 4, false},
        {"overlapping match repeats", overlap.finish(), 6, true},
        {"match past the expected size", overlap.finish(), 5, false},
        {"distance beyond the output", too_far.finish(), 4, false},
        {"input ends before a final block", not_final.finish(), 1, false},
        {"input after the final block is ignored", trailing, 1, true},
        {"end of block missing", fixed({'a'}), 1, false},
    };
    for (const Row& r : rows) EXPECT_EQ(inflate(r.stream, r.expected), r.ok) << r.what;

    std::vector<uint8_t> out;
    // The match copies 5 bytes from distance 1, so it must read bytes it has just written itself.
    // Decoding again with an output buffer checks the contents, which the table does not.
    ASSERT_TRUE(inflate(overlap.finish(), 6, &out));
    EXPECT_EQ(std::string(out.begin(), out.end()), "aaaaaa");
}

TEST(ModInflate, DynamicHeaderRefusals) {
    // Literal code: 'a' and end-of-block, one bit each; one distance code.
    std::vector<int> lit(257, 0);
    lit['a'] = 1;
    lit[256] = 1;
    // Literal and distance lengths go out as one sequence, as the format requires, with the sizes
    // of the two vectors as the counts. With `body` false the stream ends after the header.
    auto block = [](const std::vector<int>& lit_lengths, const std::vector<int>& dist_lengths, bool body = true) {
        std::vector<int> all = lit_lengths;
        all.insert(all.end(), dist_lengths.begin(), dist_lengths.end());
        BitWriter w = dynamic_header(static_cast<int>(lit_lengths.size()), static_cast<int>(dist_lengths.size()),
                                     plain_lengths(all));
        if (body) {
            const std::vector<uint32_t> codes = canonical_codes(lit_lengths);
            w.code(codes['a'], lit_lengths['a']).code(codes[256], lit_lengths[256]);
        }
        return w.finish();
    };
    EXPECT_TRUE(inflate(block(lit, {1}), 1)) << "the well-formed block";
    // The body holds no match, so this refusal has to come from the table itself.
    EXPECT_FALSE(inflate(block(lit, {0}), 1)) << "all distance lengths zero";
    EXPECT_FALSE(inflate(block(std::vector<int>(257, 0), {1}, false), 0)) << "all literal lengths zero";

    // Incomplete codes are accepted; a bit pattern outside them is not.
    std::vector<int> sparse(257, 0);
    // Two codes of 2 bits become 00 for 'a' and 01 for end-of-block, leaving 10 and 11 unassigned.
    sparse['a'] = 2;
    sparse[256] = 2;
    EXPECT_TRUE(inflate(block(sparse, {1}), 1)) << "incomplete literal code";
    {
        BitWriter w = dynamic_header(257, 1, plain_lengths([&] {
                                         std::vector<int> all = sparse;
                                         all.push_back(1);
                                         return all;
                                     }()));
        // Thirty one bits begin with the unassigned 11 and cover two codes of the maximum length
        // 15, so the decoder does not fail merely for lack of input.
        w.code(0x7FFF, 15).code(0x7FFF, 15);
        EXPECT_FALSE(inflate(w.finish(), 1)) << "code outside the listed symbols";
    }
    std::vector<int> crowded = lit;
    crowded['b'] = 1;  // three one-bit codes
    EXPECT_FALSE(inflate(block(crowded, {1}), 1)) << "over-subscribed code";

    // Run-length symbols of the code-length code. The table spelt with runs:
    // 4 zeros (a 0, then 16 repeating it 3 times), 93 zeros, 'a' = 1,
    // 138 + 10 + 4 zeros, the last zero 6 times more, end-of-block 1, and
    // the one distance length 1.
    const std::vector<std::pair<int, int>> head = {{0, 0}, {16, 0}, {18, 93 - 11}};
    const std::vector<std::pair<int, int>> tail = {{1, 0},  {18, 127}, {17, 7}, {0, 0}, {0, 0},
                                                   {0, 0},  {0, 0},    {16, 3}, {1, 0}};
    // `first` must cover the 97 lengths before 'a': 1 + 3 + 93. `tail` adds 1 + 138 + 10 + 4 + 6 +
    // 1 = 160, reaching 257, and `last` supplies the single distance length, 258 in total.
    auto runs = [&](std::vector<std::pair<int, int>> first, std::vector<std::pair<int, int>> last) {
        std::vector<std::pair<int, int>> syms = first;
        syms.insert(syms.end(), tail.begin(), tail.end());
        syms.insert(syms.end(), last.begin(), last.end());
        BitWriter w = dynamic_header(257, 1, syms);
        const std::vector<uint32_t> codes = canonical_codes(lit);
        w.code(codes['a'], 1).code(codes[256], 1);
        return w.finish();
    };
    EXPECT_TRUE(inflate(runs(head, {{1, 0}}), 1)) << "runs 16, 17 and 18 spell the table";
    // Still 3 + 1 + 93 = 97 lengths, so only the missing predecessor of the first repeat is wrong.
    EXPECT_FALSE(inflate(runs({{16, 0}, {0, 0}, {18, 93 - 11}}, {{1, 0}}), 1)) << "16 before any length";
    // The table is full at 258 lengths when the repeat asks for 3 more.
    EXPECT_FALSE(inflate(runs(head, {{1, 0}, {16, 0}}), 1)) << "a repeat past the count";
    // One length remains, but the shortest run of symbol 18 is 11 zeros.
    EXPECT_FALSE(inflate(runs(head, {{18, 0}}), 1)) << "a zero run past the count";
}

TEST(ModInflate, DeclaredSizeBeyondAnyExpansionIsRefusedBeforeReserving) {
    const std::vector<uint8_t> packed = zlib_deflate_raw(std::vector<uint8_t>(10, 'x'));
    std::vector<uint8_t> out;
    EXPECT_FALSE(zip_inflate_raw(packed.data(), packed.size(), 0x0FFFFFFF, &out));
    // The declared size is about 268 million bytes for ten bytes of data; a capacity below it
    // shows that the refusal came before a buffer of that size was reserved.
    EXPECT_LT(out.capacity(), 0x0FFFFFFFu);
}

}  // namespace
