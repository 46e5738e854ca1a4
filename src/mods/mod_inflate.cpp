// Raw DEFLATE (no zlib or gzip wrapper), bounded by the size the archive
// declares. Codes are decoded one bit at a time against the per-length code
// counts, with no lookup tables.
#include "mods/mod_zip.h"

namespace {

constexpr int kMaxBits = 15;
constexpr int kMaxLitLen = 288;
constexpr int kMaxDist = 32;

// The most output one input byte can give: a 258-byte match coded in one bit
// of length code and one bit of distance code, four times per byte.
constexpr uint64_t kMaxExpansion = 1032;

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                    33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Order in which the code-length code's lengths are stored.
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

struct BitReader {
    const uint8_t* in;
    size_t length;
    size_t pos = 0;
    uint64_t acc = 0;
    int count = 0;

    // Takes n (0..32) bits, least significant first; false when the input
    // runs out.
    bool bits(int n, uint32_t* out) {
        while (count < n) {
            if (pos >= length) return false;
            acc |= uint64_t(in[pos++]) << count;
            count += 8;
        }
        *out = static_cast<uint32_t>(acc & ((uint64_t(1) << n) - 1));
        acc >>= n;
        count -= n;
        return true;
    }

    // Drops the bits up to the next byte boundary and hands back whole bytes
    // still held in the accumulator, so stored data is read straight from
    // the input.
    void align() {
        acc >>= count % 8;
        count -= count % 8;
        pos -= static_cast<size_t>(count / 8);
        acc = 0;
        count = 0;
    }
};

struct Huffman {
    uint16_t count[kMaxBits + 1];
    uint16_t symbol[kMaxLitLen];
};

// Canonical code from code lengths. All-zero and over-subscribed sets fail;
// incomplete ones are accepted.
bool inflate_build_decoder(Huffman* h, const uint8_t* lengths, int n) {
    for (uint16_t& c : h->count) c = 0;
    for (int i = 0; i < n; ++i) {
        if (lengths[i] > kMaxBits) return false;
        ++h->count[lengths[i]];
    }
    if (h->count[0] == n) return false;
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
        left <<= 1;
        left -= h->count[len];
        if (left < 0) return false;
    }
    uint16_t offsets[kMaxBits + 2];
    offsets[1] = 0;
    for (int len = 1; len <= kMaxBits; ++len) offsets[len + 1] = uint16_t(offsets[len] + h->count[len]);
    for (int i = 0; i < n; ++i) {
        if (lengths[i]) h->symbol[offsets[lengths[i]]++] = uint16_t(i);
    }
    return true;
}

// One symbol, reading one bit at a time.
bool decode_symbol(BitReader* br, const Huffman& h, int* symbol) {
    int code = 0;
    int first = 0;
    int index = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
        uint32_t bit = 0;
        if (!br->bits(1, &bit)) return false;
        code |= static_cast<int>(bit);
        const int n = h.count[len];
        if (code - n < first) {
            *symbol = h.symbol[index + (code - first)];
            return true;
        }
        index += n;
        first += n;
        first <<= 1;
        code <<= 1;
    }
    return false;
}

bool inflate_stored(BitReader* br, uint64_t expected, std::vector<uint8_t>* out) {
    br->align();
    uint32_t len = 0;
    uint32_t nlen = 0;
    if (!br->bits(16, &len) || !br->bits(16, &nlen)) return false;
    if (((len + nlen) & 0xFFFF) != 0xFFFF || len != (~nlen & 0xFFFF)) return false;
    if (out->size() + len > expected) return false;
    if (br->length - br->pos < len) return false;
    out->insert(out->end(), br->in + br->pos, br->in + br->pos + len);
    br->pos += len;
    return true;
}

bool inflate_codes(BitReader* br, const Huffman& lit, const Huffman& dist, uint64_t expected,
                   std::vector<uint8_t>* out) {
    for (;;) {
        int sym = 0;
        if (!decode_symbol(br, lit, &sym)) return false;
        if (sym < 256) {
            if (out->size() >= expected) return false;
            out->push_back(static_cast<uint8_t>(sym));
            continue;
        }
        if (sym == 256) return true;
        sym -= 257;
        if (sym >= 29) return false;  // 286 and 287
        uint32_t extra = 0;
        if (!br->bits(kLengthExtra[sym], &extra)) return false;
        const uint64_t length = kLengthBase[sym] + extra;
        int dsym = 0;
        if (!decode_symbol(br, dist, &dsym)) return false;
        if (dsym >= 30) return false;
        if (!br->bits(kDistExtra[dsym], &extra)) return false;
        const uint64_t distance = kDistBase[dsym] + extra;
        if (distance > out->size()) return false;
        if (out->size() + length > expected) return false;
        // Byte by byte, so an overlapping copy repeats its pattern.
        size_t from = out->size() - static_cast<size_t>(distance);
        for (uint64_t i = 0; i < length; ++i) out->push_back((*out)[from++]);
    }
}

bool build_fixed(Huffman* lit, Huffman* dist) {
    uint8_t lengths[kMaxLitLen];
    int i = 0;
    for (; i < 144; ++i) lengths[i] = 8;
    for (; i < 256; ++i) lengths[i] = 9;
    for (; i < 280; ++i) lengths[i] = 7;
    for (; i < 288; ++i) lengths[i] = 8;
    if (!inflate_build_decoder(lit, lengths, kMaxLitLen)) return false;
    for (i = 0; i < kMaxDist; ++i) lengths[i] = 5;
    return inflate_build_decoder(dist, lengths, kMaxDist);
}

bool build_dynamic(BitReader* br, Huffman* lit, Huffman* dist) {
    uint32_t hlit = 0;
    uint32_t hdist = 0;
    uint32_t hclen = 0;
    if (!br->bits(5, &hlit) || !br->bits(5, &hdist) || !br->bits(4, &hclen)) return false;
    const int nlen = static_cast<int>(hlit) + 257;
    const int ndist = static_cast<int>(hdist) + 1;
    const int ncode = static_cast<int>(hclen) + 4;
    uint8_t lengths[kMaxLitLen + kMaxDist] = {};
    for (int i = 0; i < ncode; ++i) {
        uint32_t v = 0;
        if (!br->bits(3, &v)) return false;
        lengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(v);
    }
    Huffman lencode;
    if (!inflate_build_decoder(&lencode, lengths, 19)) return false;
    const int total = nlen + ndist;
    int index = 0;
    while (index < total) {
        int sym = 0;
        if (!decode_symbol(br, lencode, &sym)) return false;
        if (sym < 16) {
            lengths[index++] = static_cast<uint8_t>(sym);
            continue;
        }
        uint8_t value = 0;
        uint32_t repeat = 0;
        if (sym == 16) {
            if (index == 0) return false;
            value = lengths[index - 1];
            if (!br->bits(2, &repeat)) return false;
            repeat += 3;
        } else if (sym == 17) {
            if (!br->bits(3, &repeat)) return false;
            repeat += 3;
        } else {
            if (!br->bits(7, &repeat)) return false;
            repeat += 11;
        }
        if (index + static_cast<int>(repeat) > total) return false;
        while (repeat--) lengths[index++] = value;
    }
    if (!inflate_build_decoder(lit, lengths, nlen)) return false;
    return inflate_build_decoder(dist, lengths + nlen, ndist);
}

}  // namespace

bool zip_inflate_raw(const uint8_t* input, size_t input_length, uint64_t expected_size, std::vector<uint8_t>* out) {
    out->clear();
    // A declared size the input could never produce is refused before the
    // output is reserved.
    if (expected_size > static_cast<uint64_t>(input_length) * kMaxExpansion) return false;
    out->reserve(static_cast<size_t>(expected_size));
    BitReader br{input, input_length};
    Huffman lit;
    Huffman dist;
    uint32_t last = 0;
    do {
        uint32_t type = 0;
        if (!br.bits(1, &last) || !br.bits(2, &type)) return false;
        bool ok = false;
        if (type == 0) {
            ok = inflate_stored(&br, expected_size, out);
        } else if (type == 1) {
            ok = build_fixed(&lit, &dist) && inflate_codes(&br, lit, dist, expected_size, out);
        } else if (type == 2) {
            ok = build_dynamic(&br, &lit, &dist) && inflate_codes(&br, lit, dist, expected_size, out);
        }
        if (!ok) return false;
    } while (!last);
    return out->size() == expected_size;
}
