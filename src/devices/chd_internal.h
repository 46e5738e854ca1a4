// Pieces of the CHD reader that tests and the fuzz harness reach directly:
// header and map decoding from bytes in memory, the bit reader and Huffman
// decoder, the hunk codecs, CRC-16 and CD sector ECC.
#pragma once

#include "devices/chd.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// ---- codec tags ------------------------------------------------------------
constexpr uint32_t chd_tag(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) << 24 | uint32_t(uint8_t(b)) << 16 | uint32_t(uint8_t(c)) << 8 |
           uint32_t(uint8_t(d));
}
constexpr uint32_t kChdCodecZlib = chd_tag('z', 'l', 'i', 'b');
constexpr uint32_t kChdCodecLzma = chd_tag('l', 'z', 'm', 'a');
constexpr uint32_t kChdCodecHuff = chd_tag('h', 'u', 'f', 'f');
constexpr uint32_t kChdCodecFlac = chd_tag('f', 'l', 'a', 'c');
constexpr uint32_t kChdCodecZstd = chd_tag('z', 's', 't', 'd');
constexpr uint32_t kChdCodecCdZlib = chd_tag('c', 'd', 'z', 'l');
constexpr uint32_t kChdCodecCdLzma = chd_tag('c', 'd', 'l', 'z');
constexpr uint32_t kChdCodecCdFlac = chd_tag('c', 'd', 'f', 'l');
constexpr uint32_t kChdCodecCdZstd = chd_tag('c', 'd', 'z', 's');

bool chd_codec_known(uint32_t tag);

// ---- header and map --------------------------------------------------------

// Map entry kinds after decoding. 0..3 = compressed with compressors[kind].
enum ChdMapKind : uint8_t {
    kChdMapCodec0 = 0,
    kChdMapCodec3 = 3,
    kChdMapStored = 4,       // hunk-bytes stored as is, with a CRC
    kChdMapSelf = 5,         // same data as hunk `offset` of this file
    kChdMapParent = 6,       // unit `offset` of the parent's data
    kChdMapStoredNoCrc = 7,  // plain map: stored as is, no CRC
    kChdMapZero = 8,         // plain map: not stored, reads as zeros
};

struct ChdMapEntry {
    uint8_t kind = 0;
    uint16_t crc = 0;
    uint32_t length = 0;  // bytes in the file (compressed or stored kinds)
    uint64_t offset = 0;  // file offset, hunk number (self) or unit number (parent)
};

// Validates the 124-byte header. file_size bounds the offsets it names.
int chd_parse_header(const uint8_t* bytes, size_t size, uint64_t file_size, ChdHeader* out,
                     std::string* reason);

// Bytes of the map that start at map_offset: the whole plain map, or the
// compressed map's 16-byte header (whose stream length says the rest).
uint64_t chd_map_header_bytes(const ChdHeader& h);

// Decodes the map held in `bytes` (read from map_offset: the plain map, or
// the compressed map's header and stream). Every stored hunk must lie inside
// file_size.
int chd_decode_map(const ChdHeader& h, const uint8_t* bytes, size_t size, uint64_t file_size,
                   std::vector<ChdMapEntry>* out, std::string* reason);

// CRC-16 as the format uses it (polynomial 0x1021, initial 0xFFFF, no final
// complement).
uint16_t chd_crc16(const uint8_t* data, size_t size);

// ---- bit reader and Huffman ------------------------------------------------

// Most significant bit first; reads past the end give zero bits and are
// noticed through overrun().
class ChdBitReader {
public:
    ChdBitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint32_t peek(int bits) const;
    uint32_t read(int bits) {
        uint32_t v = peek(bits);
        pos_ += uint64_t(bits);
        return v;
    }
    void skip(int bits) { pos_ += uint64_t(bits); }
    bool overrun() const { return pos_ > uint64_t(size_) * 8; }
    uint64_t bit_position() const { return pos_; }
    // Bytes touched so far, rounded up.
    size_t byte_position() const { return size_t((pos_ + 7) / 8); }

private:
    const uint8_t* data_;
    size_t size_;
    uint64_t pos_ = 0;
};

class ChdHuffman {
public:
    ChdHuffman(int num_codes, int max_bits);
    // Code lengths in the run-length form (the map's table).
    bool import_rle(ChdBitReader& bits);
    // Code lengths coded with a small Huffman code of their own (the huff codec).
    bool import_huffman(ChdBitReader& bits);
    // Builds the canonical codes and the lookup table from the lengths.
    bool build();
    // Next symbol, or -1 for a bit pattern no code covers.
    int decode(ChdBitReader& bits) const {
        uint16_t e = lookup_[bits.peek(max_bits_)];
        if ((e & 0x1F) == 0) return -1;
        bits.skip(e & 0x1F);
        return e >> 5;
    }
    uint8_t* lengths() { return lengths_.data(); }

private:
    int num_codes_;
    int max_bits_;
    std::vector<uint8_t> lengths_;
    std::vector<uint16_t> lookup_;  // symbol << 5 | length; length 0 = no code
};

// ---- codecs ------------------------------------------------------------------

// Decoder state kept for the life of one open file (every hunk is still an
// independent stream), plus the scratch of one hunk.
struct ChdCodecs;
struct ChdCodecsDeleter {
    void operator()(ChdCodecs* c) const;
};
using ChdCodecsPtr = std::unique_ptr<ChdCodecs, ChdCodecsDeleter>;
ChdCodecsPtr chd_codecs_create(uint32_t hunk_bytes);

// Decodes one blob with the codec `tag` into exactly hunk_bytes bytes.
int chd_codec_decode(ChdCodecs* c, uint32_t tag, const uint8_t* src, uint32_t src_len, uint8_t* dst,
                     uint32_t hunk_bytes);

// ---- CD sector ECC -------------------------------------------------------------

// Writes the P and Q parity (bytes 2076..2351) of a 2352-byte Mode 1 or
// Mode 2 Form 1 sector from its bytes 12..2075 (for Mode 2 the four header
// bytes count as zero).
void chd_ecc_generate(uint8_t* sector);
// True when the sector's stored parity equals the computed one.
bool chd_ecc_verify(const uint8_t* sector);

// Map entries of an open file (tests look at how hunks were stored).
const std::vector<ChdMapEntry>& chd_file_map(const ChdFile* file);
