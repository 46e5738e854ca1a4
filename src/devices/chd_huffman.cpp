// Bit reader, canonical Huffman decoding (shared by the compressed map and
// the huff codec) and the format's CRC-16.
#include "devices/chd_internal.h"

#include <array>
#include <cstring>

// Loads eight bytes big-endian from the one holding pos_, shifts off the bits already used and
// keeps the top ones asked for. Position 13 means byte 1 and a shift of 5. The shift is at most 7,
// so 57 bits remain, enough for any 32-bit result.
uint32_t ChdBitReader::peek(int bits) const {
    // A zero count must leave here, because the last shift would then be by 64, which is
    // undefined.
    if (bits <= 0) return 0;
    const uint64_t byte = pos_ >> 3;
    const int shift = int(pos_ & 7);
    uint64_t acc = 0;
    if (byte < size_ && size_ - byte >= 8) {
        for (int i = 0; i < 8; ++i) acc = acc << 8 | data_[byte + uint64_t(i)];
    } else {
        for (uint64_t i = 0; i < 8; ++i) acc = acc << 8 | (byte + i < size_ ? data_[byte + i] : 0);
    }
    return uint32_t((acc << shift) >> (64 - bits));
}

ChdHuffman::ChdHuffman(int num_codes, int max_bits)
    : num_codes_(num_codes), max_bits_(max_bits), lengths_(size_t(num_codes), 0) {}

// The value 1 is an escape: 1, 1 is a single length of 1, and 1, v, n is n + 3 copies of v. With
// 4-bit fields, 1, 0, 5 marks eight symbols unused. Each pass stores a length or returns, so
// exhausted input still ends the loop and overrun() can wait.
bool ChdHuffman::import_rle(ChdBitReader& bits) {
    const int field = max_bits_ >= 16 ? 5 : max_bits_ >= 8 ? 4 : 3;
    int i = 0;
    while (i < num_codes_) {
        uint32_t v = bits.read(field);
        if (v != 1) {
            lengths_[size_t(i++)] = uint8_t(v);
            continue;
        }
        v = bits.read(field);
        if (v == 1) {
            lengths_[size_t(i++)] = 1;
            continue;
        }
        const int run = int(bits.read(field)) + 3;
        if (i + run > num_codes_) return false;
        for (int k = 0; k < run; ++k) lengths_[size_t(i++)] = uint8_t(v);
    }
    return !bits.overrun() && build();
}

bool ChdHuffman::import_huffman(ChdBitReader& bits) {
    // The lengths are themselves sent with a 24-symbol code of at most 6 bits.
    ChdHuffman aux(24, 6);
    uint8_t* a = aux.lengths();
    a[0] = uint8_t(bits.read(3));
    const int first = int(bits.read(3)) + 1;
    for (int i = first; i < 24; ++i) {
        const uint32_t v = bits.read(3);
        if (v == 7) break;  // this and every later symbol unused
        a[i] = uint8_t(v);
    }
    if (bits.overrun() || !aux.build()) return false;

    // Runs repeat the previous length; long runs carry extra count bits.
    int run_bits = 0;
    // Width of num_codes_ - 9, the most a run of 9 can still need: 256 symbols give 247, so 8
    // bits.
    for (int v = num_codes_ - 9; v > 0; v >>= 1) ++run_bits;
    uint8_t prev = 0;
    int i = 0;
    while (i < num_codes_) {
        const int sym = aux.decode(bits);
        if (sym < 0 || bits.overrun()) return false;
        if (sym != 0) {
            prev = uint8_t(sym - 1);
            lengths_[size_t(i++)] = prev;
            continue;
        }
        // Three bits give runs of 2 to 9, and 9 asks for more. A run past the last symbol is cut
        // short here, while import_rle refuses it.
        int n = int(bits.read(3)) + 2;
        if (n == 9) n += int(bits.read(run_bits));
        for (; n > 0 && i < num_codes_; --n) lengths_[size_t(i++)] = prev;
    }
    return !bits.overrun() && build();
}

bool ChdHuffman::build() {
    // Canonical codes, longer codes taking the smaller values.
    std::array<uint32_t, 33> count{};
    for (int s = 0; s < num_codes_; ++s) {
        const uint8_t len = lengths_[size_t(s)];
        if (len > max_bits_) return false;
        if (len) ++count[len];
    }
    std::array<uint32_t, 33> next{};
    uint32_t code = 0;
    // Two codes of one length share a prefix one bit shorter, so an odd total is refused. Lengths
    // 1, 2, 2 give the codes 1, 00 and 01.
    for (int len = 32; len >= 1; --len) {
        next[size_t(len)] = code;
        const uint32_t total = code + count[size_t(len)];
        if (len != 1 && (total & 1)) return false;
        code = total / 2;
    }
    lookup_.assign(size_t(1) << max_bits_, 0);
    for (int s = 0; s < num_codes_; ++s) {
        const int len = lengths_[size_t(s)];
        if (!len) continue;
        const uint32_t c = next[size_t(len)]++;
        // An over-full set of lengths gives codes that do not fit.
        if (c >= (uint32_t(1) << len)) return false;
        const int spare = max_bits_ - len;
        // A code owns every index that begins with its bits: 01 in a 4-bit table fills 4 to 7.
        // Indexes left at 0 make decode() return -1.
        const size_t first = size_t(c) << spare;
        const size_t n = size_t(1) << spare;
        const uint16_t entry = uint16_t(uint32_t(s) << 5 | uint32_t(len));
        for (size_t k = 0; k < n; ++k) lookup_[first + k] = entry;
    }
    return true;
}

namespace {

// Byte-at-a-time table and seven more for eight bytes a step: table k is a
// byte's effect followed by k zero bytes.
using Crc16Tables = std::array<std::array<uint16_t, 256>, 8>;

Crc16Tables make_crc16_tables() {
    Crc16Tables t{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint16_t crc = uint16_t(b << 8);
        for (int k = 0; k < 8; ++k) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
        t[0][b] = crc;
    }
    for (size_t k = 1; k < 8; ++k)
        for (uint32_t b = 0; b < 256; ++b) {
            // Feeds one more zero byte through the plain byte step.
            const uint16_t prev = t[k - 1][b];
            t[k][b] = uint16_t(prev << 8) ^ t[0][prev >> 8];
        }
    return t;
}

const Crc16Tables kCrc16 = make_crc16_tables();

}  // namespace

// CRC is linear under XOR, so eight bytes are looked up separately and combined. The running value
// reaches only the first two. Byte 0 has seven bytes after it and takes table 7. Empty input
// returns 0xFFFF.
uint16_t chd_crc16(const uint8_t* data, size_t size) {
    uint16_t crc = 0xFFFF;
    while (size >= 8) {
        const uint16_t head = uint16_t(crc ^ (uint16_t(data[0]) << 8 | data[1]));
        crc = kCrc16[7][head >> 8] ^ kCrc16[6][head & 0xFF] ^ kCrc16[5][data[2]] ^ kCrc16[4][data[3]] ^
              kCrc16[3][data[4]] ^ kCrc16[2][data[5]] ^ kCrc16[1][data[6]] ^ kCrc16[0][data[7]];
        data += 8;
        size -= 8;
    }
    for (size_t i = 0; i < size; ++i) crc = uint16_t(crc << 8) ^ kCrc16[0][(crc >> 8) ^ data[i]];
    return crc;
}
