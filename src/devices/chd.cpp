// CHD files: the header, the hunk map, the metadata chain and hunk reads.
// The map is decoded once at open; hunks are read and decoded on demand
// into the caller's buffer, with one blob of scratch.
#include "devices/chd.h"

#include "devices/chd_internal.h"
#include "platform/file_read.h"

#include <cstring>
#include <unistd.h>

namespace {

// Plenty for a CD (about 450,000 frames); bounds the map's memory.
constexpr uint32_t kMaxHunks = 1u << 20;
// Self references can chain; a corrupt file could make a loop.
constexpr int kMaxSelfDepth = 64;

// Gathers a big-endian number of up to 8 bytes; CHD fields come in widths such as 3 and 6 that no
// integer type has. Bytes 01 02 03 give 0x010203. Nothing checks that the bytes exist, so each
// caller tests its buffer size first.
uint64_t be(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

// Writes from the last byte backwards, so a value wider than the field loses its high bytes
// without notice. 0x1234 in 3 bytes becomes 00 12 34.
void put_be(uint8_t* p, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        p[i] = uint8_t(v);
        v >>= 8;
    }
}

// Takes the high byte first: 0x63647A6C reads "cdzl". Bytes outside printable ASCII turn into '?',
// so a damaged tag cannot put control characters into an error message.
std::string tag_text(uint32_t tag) {
    std::string s;
    for (int i = 3; i >= 0; --i) {
        const char ch = char(tag >> (8 * i));
        s += (ch >= 0x20 && ch < 0x7F) ? ch : '?';
    }
    return s;
}

// Returns err unchanged, so a caller can record the reason and leave in one statement. The reason
// is optional, the code is not.
int fail(std::string* reason, int err, const std::string& text) {
    if (reason) *reason = text;
    return err;
}

// Fits inside [0, limit) without wrapping.
bool within(uint64_t offset, uint64_t length, uint64_t limit) {
    // The offset is tested first so that the subtraction cannot go below zero. With limit 100,
    // offset 90 passes a length of 10 but not 11; a zero length at the very end passes.
    return offset <= limit && length <= limit - offset;
}

// Only the place and size of an entry are kept at open; chd_file_metadata reads the data from the
// file when asked.
struct MetaEntry {
    uint32_t tag = 0;
    uint32_t length = 0;
    uint64_t data_offset = 0;
};

}  // namespace

// Owns the descriptor, so copies are forbidden: two of them would close it twice. Hunk reads share
// the codecs and the blob scratch, so two threads must not read hunks through one ChdFile at the
// same time.
struct ChdFile {
    int fd = -1;
    uint64_t file_size = 0;
    ChdHeader header;
    std::vector<ChdMapEntry> map;
    std::vector<MetaEntry> meta;
    ChdCodecsPtr codecs;
    std::vector<uint8_t> blob;  // one compressed hunk

    ChdFile() = default;
    ChdFile(const ChdFile&) = delete;
    ChdFile& operator=(const ChdFile&) = delete;
    ~ChdFile() {
        // A failed chd_file_open also ends up here, which is how the descriptor gets closed on its
        // error paths; a negative fd means the file was never opened.
        if (fd >= 0) ::close(fd);
    }
};

// Parses into a local header and copies it out only after the last check, so *out is untouched on
// failure. The later stages divide, multiply and allocate with these fields without testing them
// again.
int chd_parse_header(const uint8_t* b, size_t size, uint64_t file_size, ChdHeader* out, std::string* reason) {
    if (!b || !out) return kChdErrInvalidParameter;
    if (size < kChdHeaderBytes) return fail(reason, kChdErrInvalidFile, "shorter than a CHD header");
    if (std::memcmp(b, "MComprHD", 8) != 0) return fail(reason, kChdErrInvalidFile, "not a CHD file");
    ChdHeader h;
    h.length = uint32_t(be(b + 8, 4));
    h.version = uint32_t(be(b + 12, 4));
    // The version comes before the other fields because the layout read below is that of version
    // 5; another version is reported as unsupported, not as damaged.
    if (h.version != 5)
        return fail(reason, kChdErrUnsupported,
                    "CHD version " + std::to_string(h.version) + "; only version 5 is read");
    if (h.length != kChdHeaderBytes)
        return fail(reason, kChdErrInvalidFile, "header length " + std::to_string(h.length) + ", not 124");
    for (int i = 0; i < 4; ++i) h.compressors[i] = uint32_t(be(b + 16 + 4 * i, 4));
    h.logical_bytes = be(b + 32, 8);
    h.map_offset = be(b + 40, 8);
    h.meta_offset = be(b + 48, 8);
    h.hunk_bytes = uint32_t(be(b + 56, 4));
    h.unit_bytes = uint32_t(be(b + 60, 4));
    std::memcpy(h.raw_sha1, b + 64, 20);
    std::memcpy(h.sha1, b + 84, 20);
    std::memcpy(h.parent_sha1, b + 104, 20);

    // A zero hunk size would divide by zero in the hunk count below, and the upper cap bounds the
    // buffers sized from it.
    if (h.hunk_bytes == 0 || h.hunk_bytes > kChdMaxHunkBytes)
        return fail(reason, kChdErrInvalidFile,
                    "hunk size " + std::to_string(h.hunk_bytes) + " is outside 1.." + std::to_string(kChdMaxHunkBytes));
    // The map decoder divides by the unit size, so zero must not get through.
    if (h.unit_bytes == 0 || h.unit_bytes > h.hunk_bytes)
        return fail(reason, kChdErrInvalidFile, "unit size " + std::to_string(h.unit_bytes) + " does not fit its hunks");
    if (h.logical_bytes > kChdMaxLogicalBytes)
        return fail(reason, kChdErrInvalidFile,
                    std::to_string(h.logical_bytes) + " bytes of data, more than the " +
                        std::to_string(kChdMaxLogicalBytes) + " a CD holds");
    // Rounds up, so the last hunk may be only partly used: 50,000 bytes in hunks of 19,584 make 3
    // hunks. The cap on logical_bytes above keeps the sum from overflowing.
    const uint64_t hunks = (h.logical_bytes + h.hunk_bytes - 1) / h.hunk_bytes;
    if (hunks > kMaxHunks)
        return fail(reason, kChdErrInvalidFile,
                    std::to_string(hunks) + " hunks, more than the " + std::to_string(kMaxHunks) + " allowed");
    h.hunk_count = uint32_t(hunks);
    // A zero tag is an empty slot and passes here; a hunk that names such a slot is refused when
    // it is read.
    for (uint32_t tag : h.compressors)
        if (tag != 0 && !chd_codec_known(tag))
            return fail(reason, kChdErrUnsupported, "codec '" + tag_text(tag) + "' is not supported");
    // One non-zero byte in the parent hash is enough to mark the file as a delta.
    for (uint8_t v : h.parent_sha1)
        if (v != 0)
            return fail(reason, kChdErrRequiresParent,
                        "this CHD holds only its differences from a parent CHD, which is not read here; "
                        "use a complete (stand-alone) CHD");
    // Needs hunk_count, so it must follow the count above. For a compressed map this covers just
    // the 16-byte map header; load_map checks the stream behind it.
    if (h.map_offset < kChdHeaderBytes || !within(h.map_offset, chd_map_header_bytes(h), file_size))
        return fail(reason, kChdErrCorrupt, "the hunk map lies outside the file");
    *out = h;
    return kChdErrNone;
}

// An empty first codec slot means a plain map of 4 bytes a hunk, so 1,000 hunks take 4,000 bytes.
// Otherwise the map opens with a fixed 16-byte header that gives the length of the coded stream.
uint64_t chd_map_header_bytes(const ChdHeader& h) {
    return h.compressors[0] == 0 ? uint64_t(h.hunk_count) * 4 : 16;
}

namespace {

// Each entry is a block number counted in whole hunks, not a byte offset: entry 3 with 4,096-byte
// hunks means offset 12,288. The product of two 32-bit values fits 64 bits, so it cannot wrap
// before the range check.
int decode_plain_map(const ChdHeader& h, const uint8_t* b, size_t size, uint64_t file_size,
                     std::vector<ChdMapEntry>* out, std::string* reason) {
    if (size < uint64_t(h.hunk_count) * 4) return fail(reason, kChdErrCorrupt, "the hunk map is truncated");
    out->assign(h.hunk_count, ChdMapEntry{});
    for (uint32_t i = 0; i < h.hunk_count; ++i) {
        ChdMapEntry& e = (*out)[i];
        const uint64_t block = be(b + size_t(i) * 4, 4);
        // Block 0 is where the file header sits, so no hunk can live there and the value is free
        // to mean a hunk of zeros.
        if (block == 0) {
            e.kind = kChdMapZero;
            continue;
        }
        // A plain map has no checksums; this kind tells chd_file_read_hunk to return the bytes
        // without a CRC test.
        e.kind = kChdMapStoredNoCrc;
        e.length = h.hunk_bytes;
        e.offset = block * h.hunk_bytes;
        if (!within(e.offset, h.hunk_bytes, file_size))
            return fail(reason, kChdErrCorrupt, "hunk " + std::to_string(i) + " lies past the end of the file");
    }
    return kChdErrNone;
}

// Stream-only codes of the compressed map.
enum : uint32_t {
    // These codes exist only in the type list. The decoder turns them into plain self or parent
    // entries or repeated types, so they never reach a ChdMapEntry.
    kRleSmall = 7,
    kRleLarge = 8,
    kSelf0 = 9,
    kSelf1 = 10,
    kParentSelf = 11,
    kParent0 = 12,
    kParent1 = 13,
};

// Makes two passes over one bit stream, all the types and then all the fields, because that is the
// order in which they are stored. The CRC comes last, over the finished entries. On failure *out
// may hold part of a map, so callers must drop it.
int decode_compressed_map(const ChdHeader& h, const uint8_t* b, size_t size, uint64_t file_size,
                          std::vector<ChdMapEntry>* out, std::string* reason) {
    if (size < 16) return fail(reason, kChdErrCorrupt, "the hunk map is truncated");
    const uint64_t stream_len = be(b, 4);
    const uint64_t first_offset = be(b + 4, 6);
    const uint16_t map_crc = uint16_t(be(b + 10, 2));
    const int length_bits = b[12];
    const int self_bits = b[13];
    const int parent_bits = b[14];
    // The size test above makes sure that this subtraction does not wrap.
    if (stream_len > size - 16) return fail(reason, kChdErrCorrupt, "the hunk map runs past the end of the file");
    // The widths come from the file. A length above 24 bits would not fit the 3 bytes it gets in
    // the CRC form below.
    if (length_bits > 24 || self_bits > 32 || parent_bits > 32)
        return fail(reason, kChdErrCorrupt, "the hunk map has impossible field widths");

    ChdBitReader bits(b + 16, size_t(stream_len));
    ChdHuffman code(16, 8);
    if (!code.import_rle(bits)) return fail(reason, kChdErrCorrupt, "the hunk map's code table is damaged");
    const char* truncated = "the hunk map is truncated or damaged";

    // Every hunk's type first, with runs of the previous type.
    std::vector<uint8_t> types(h.hunk_count);
    // A run code ahead of any ordinary type therefore repeats type 0.
    uint32_t last = 0;
    uint32_t pending = 0;
    for (uint32_t i = 0; i < h.hunk_count; ++i) {
        // A run consumes no bits for the hunks it covers. One that is longer than the hunks left
        // simply ends with the loop.
        if (pending > 0) {
            types[i] = uint8_t(last);
            --pending;
            continue;
        }
        const int sym = code.decode(bits);
        if (sym < 0 || bits.overrun()) return fail(reason, kChdErrCorrupt, truncated);
        if (uint32_t(sym) == kRleSmall) {
            const int n = code.decode(bits);
            if (n < 0) return fail(reason, kChdErrCorrupt, truncated);
            types[i] = uint8_t(last);
            // The hunk that carries the code is part of the run, so a small run covers 3 + n
            // hunks: n = 0 gives 3 and n = 15 gives 18.
            pending = 2 + uint32_t(n);
        } else if (uint32_t(sym) == kRleLarge) {
            const int hi = code.decode(bits);
            const int lo = code.decode(bits);
            if (hi < 0 || lo < 0) return fail(reason, kChdErrCorrupt, truncated);
            types[i] = uint8_t(last);
            // Continues where the small run stops: hi = lo = 0 gives 18 pending and 19 in all, and
            // 15 with 15 gives 274.
            pending = 2 + 16 + 16 * uint32_t(hi) + uint32_t(lo);
        } else {
            types[i] = uint8_t(sym);
            // Run codes leave this alone, so two runs in a row repeat the same ordinary type.
            last = uint32_t(sym);
        }
    }

    // Then each hunk's fields.
    out->assign(h.hunk_count, ChdMapEntry{});
    // Blob offsets are not stored but summed from the lengths, so hunks must be handled in order
    // and one wrong length shifts all later blobs. From first offset 124, blobs of 500 and 300
    // bytes put the third at 924.
    uint64_t cur = first_offset;
    uint64_t last_self = 0;
    uint64_t last_parent = 0;
    const uint64_t units_per_hunk = h.hunk_bytes / h.unit_bytes;
    for (uint32_t i = 0; i < h.hunk_count; ++i) {
        ChdMapEntry& e = (*out)[i];
        switch (types[i]) {
            case 0: case 1: case 2: case 3: case kChdMapStored:
                // Stored blobs follow each other from the first offset.
                e.kind = types[i];
                // A hunk stored as it is has no length field in the stream; reading one here would
                // put every later field out of step.
                e.length = types[i] == kChdMapStored ? h.hunk_bytes : bits.read(length_bits);
                e.crc = uint16_t(bits.read(16));
                e.offset = cur;
                cur += e.length;
                break;
            case kChdMapSelf:
                e.kind = kChdMapSelf;
                // For a self reference the offset is a hunk number, not a place in the file. It is
                // remembered because the short codes below count from it.
                e.offset = last_self = bits.read(self_bits);
                break;
            case kChdMapParent:
                e.kind = kChdMapParent;
                e.offset = last_parent = bits.read(parent_bits);
                break;
            case kSelf0:
            case kSelf1:
                e.kind = kChdMapSelf;
                // Steps to the hunk after the last one referred to. If hunk 50 refers to 10 and
                // the next two carry this code, they refer to 11 and 12 without any field bits.
                if (types[i] == kSelf1) ++last_self;
                e.offset = last_self;
                break;
            case kParentSelf:
                e.kind = kChdMapParent;
                // Parent offsets count units, and this one is the hunk's own position: hunk 5 with
                // 19,584-byte hunks and 2,448-byte units gives 40.
                e.offset = last_parent = uint64_t(i) * h.hunk_bytes / h.unit_bytes;
                break;
            case kParent0:
            case kParent1:
                e.kind = kChdMapParent;
                // Moves on by one hunk measured in units, which is 8 for the sizes above.
                if (types[i] == kParent1) last_parent += units_per_hunk;
                e.offset = last_parent;
                break;
            default:
                // Run codes were resolved in the first pass, so what arrives here is a code with
                // no meaning in the map.
                return fail(reason, kChdErrCorrupt, truncated);
        }
        // Checked before the entry is relied on, as fields read past the end of the stream are not
        // real data.
        if (bits.overrun()) return fail(reason, kChdErrCorrupt, truncated);
        // Kinds up to kChdMapStored are the ones with bytes in the file; for the others the offset
        // is a hunk or unit number and must not be compared with the file size.
        if (e.kind <= kChdMapStored && !within(e.offset, e.length, file_size))
            return fail(reason, kChdErrCorrupt, "hunk " + std::to_string(i) + " lies past the end of the file");
        // Only existence is tested here. References that go round in a circle are stopped by the
        // depth limit in chd_file_read_hunk.
        if (e.kind == kChdMapSelf && e.offset >= h.hunk_count)
            return fail(reason, kChdErrCorrupt, "hunk " + std::to_string(i) + " refers to a hunk that does not exist");
    }

    // The CRC covers the decoded entries in their 12-byte form.
    std::vector<uint8_t> raw(size_t(h.hunk_count) * 12);
    // Rebuilds each entry as kind (1 byte), length (3), offset (6) and CRC (2), all big-endian.
    // Fields that a kind does not use stay zero, and the checksum depends on that.
    for (uint32_t i = 0; i < h.hunk_count; ++i) {
        const ChdMapEntry& e = (*out)[i];
        uint8_t* p = raw.data() + size_t(i) * 12;
        p[0] = e.kind;
        put_be(p + 1, e.length, 3);
        put_be(p + 4, e.offset, 6);
        put_be(p + 10, e.crc, 2);
    }
    if (chd_crc16(raw.data(), raw.size()) != map_crc)
        return fail(reason, kChdErrCorrupt, "the hunk map's CRC does not match");
    return kChdErrNone;
}

}  // namespace

int chd_decode_map(const ChdHeader& h, const uint8_t* bytes, size_t size, uint64_t file_size,
                   std::vector<ChdMapEntry>* out, std::string* reason) {
    if (!bytes || !out) return kChdErrInvalidParameter;
    // The choice must use the same test as chd_map_header_bytes, or the bytes loaded would not
    // suit the decoder.
    return h.compressors[0] == 0 ? decode_plain_map(h, bytes, size, file_size, out, reason)
                                 : decode_compressed_map(h, bytes, size, file_size, out, reason);
}

namespace {

bool read_exact(const ChdFile* f, void* out, uint64_t count, uint64_t offset) {
    // A short read counts as a failure just as an error does, so callers never see a partly filled
    // buffer as success.
    return platform_pread_all(f->fd, out, count, offset) == int64_t(count);
}

// Reads the part whose size the header fixes, then, for a compressed map, learns the stream length
// from its first 4 bytes. That length is checked against the file and the hunk count before the
// buffer grows.
int load_map(ChdFile* f, std::string* reason) {
    const ChdHeader& h = f->header;
    uint64_t length = chd_map_header_bytes(h);
    std::vector<uint8_t> bytes(length);
    if (!read_exact(f, bytes.data(), length, h.map_offset))
        return fail(reason, kChdErrRead, "the hunk map could not be read");
    if (h.compressors[0] != 0) {
        // The stream after the header: never more than its hunks can need
        // (a type code and at most 48 bits of fields each).
        const uint64_t stream = be(bytes.data(), 4);
        if (!within(h.map_offset + 16, stream, f->file_size))
            return fail(reason, kChdErrCorrupt, "the hunk map runs past the end of the file");
        // 1,000 hunks allow a stream of up to 8,064 bytes.
        if (stream > uint64_t(h.hunk_count) * 8 + 64)
            return fail(reason, kChdErrCorrupt, "the hunk map is longer than its hunks need");
        // Growing the vector keeps the 16 bytes already read, so only the stream is fetched.
        bytes.resize(size_t(16 + stream));
        if (!read_exact(f, bytes.data() + 16, stream, h.map_offset + 16))
            return fail(reason, kChdErrRead, "the hunk map could not be read");
        length = 16 + stream;
    }
    return chd_decode_map(h, bytes.data(), size_t(length), f->file_size, &f->map, reason);
}

// Walks a linked list in which each 16-byte entry head gives the file offset of the next; offset 0
// ends it, so a file without metadata passes at once.
int load_metadata(ChdFile* f, std::string* reason) {
    uint64_t at = f->header.meta_offset;
    while (at != 0) {
        // This count is also what ends a chain whose next offset points back to an earlier entry.
        if (f->meta.size() >= kChdMaxMetadataEntries)
            return fail(reason, kChdErrCorrupt, "the metadata chain is too long or loops");
        uint8_t head[16];
        if (!within(at, 16, f->file_size) || !read_exact(f, head, 16, at))
            return fail(reason, kChdErrCorrupt, "a metadata entry lies outside the file");
        MetaEntry e;
        e.tag = uint32_t(be(head, 4));
        // The length takes bytes 5 to 7 of the head; byte 4 lies between it and the tag and is
        // skipped.
        e.length = uint32_t(be(head + 5, 3));
        e.data_offset = at + 16;
        if (e.length > kChdMaxMetadataBytes)
            return fail(reason, kChdErrCorrupt,
                        "metadata entry '" + tag_text(e.tag) + "' of " + std::to_string(e.length) +
                            " bytes, more than the " + std::to_string(kChdMaxMetadataBytes) + " allowed");
        if (!within(e.data_offset, e.length, f->file_size))
            return fail(reason, kChdErrCorrupt, "a metadata entry runs past the end of the file");
        f->meta.push_back(e);
        at = be(head + 8, 8);
    }
    return kChdErrNone;
}

}  // namespace

// The order matters: the map needs the checked header, and both loaders need the file size. Until
// release() the unique_ptr owns everything, so each early return closes the file.
int chd_file_open(const std::string& path, ChdFile** out, std::string* reason) {
    if (!out) return kChdErrInvalidParameter;
    *out = nullptr;
    auto f = std::make_unique<ChdFile>();
    std::string error;
    f->fd = platform_open_regular(path, kChdMaxFileBytes, &f->file_size, &error);
    if (f->fd < 0) return fail(reason, kChdErrFileOpen, error);

    uint8_t head[kChdHeaderBytes];
    const int64_t got = platform_pread_all(f->fd, head, sizeof head, 0);
    if (got < 0) return fail(reason, kChdErrRead, "the header could not be read");
    // A file shorter than the header is not a read error; the byte count goes along and the parser
    // rejects it.
    int err = chd_parse_header(head, size_t(got), f->file_size, &f->header, reason);
    if (err == kChdErrNone) err = load_map(f.get(), reason);
    if (err == kChdErrNone) err = load_metadata(f.get(), reason);
    if (err != kChdErrNone) return err;
    // Made last because its scratch is sized from the hunk size, which has been checked by now.
    f->codecs = chd_codecs_create(f->header.hunk_bytes);
    *out = f.release();
    return kChdErrNone;
}

// Deleting null does nothing, so a failed open needs no special case.
void chd_file_close(ChdFile* file) { delete file; }

const ChdHeader* chd_file_header(const ChdFile* file) { return file ? &file->header : nullptr; }

// Unlike chd_file_header this needs a non-null file. The reference lasts until chd_file_close.
const std::vector<ChdMapEntry>& chd_file_map(const ChdFile* file) { return file->map; }

int chd_file_metadata(ChdFile* file, uint32_t tag, uint32_t index, void* out, uint32_t out_len,
                      uint32_t* result_len) {
    // A null buffer is allowed with out_len 0, which lets a caller ask for the length alone.
    if (!file || (!out && out_len > 0)) return kChdErrInvalidParameter;
    uint32_t seen = 0;
    for (const MetaEntry& e : file->meta) {
        // The counter moves only when the tag matches, so index counts within one tag. For index 1
        // the first match compares 0 and is passed over, and the second compares 1 and is used.
        if (e.tag != tag || seen++ != index) continue;
        // Cutting the data short is not an error; the caller finds out by comparing *result_len
        // with out_len.
        const uint32_t n = e.length < out_len ? e.length : out_len;
        if (n > 0 && !read_exact(file, out, n, e.data_offset)) return kChdErrRead;
        if (result_len) *result_len = e.length;
        return kChdErrNone;
    }
    return kChdErrMetadataNotFound;
}

// Follows self references to a hunk with data of its own, fetches or decodes that, then checks the
// CRC. After an error the buffer may already have been written to.
int chd_file_read_hunk(ChdFile* file, uint32_t hunk, uint8_t* buffer) {
    if (!file || !buffer) return kChdErrInvalidParameter;
    const ChdHeader& h = file->header;
    const ChdMapEntry* e = nullptr;
    for (int depth = 0;; ++depth) {
        // Inside the loop, so it covers both the caller's number and every hunk reached by
        // reference.
        if (hunk >= h.hunk_count) return kChdErrHunkOutOfRange;
        e = &file->map[hunk];
        if (e->kind != kChdMapSelf) break;
        // 64 references are followed; a 65th is taken for a loop.
        if (depth >= kMaxSelfDepth) return kChdErrCorrupt;
        hunk = uint32_t(e->offset);
    }
    switch (e->kind) {
        case kChdMapZero:
            std::memset(buffer, 0, h.hunk_bytes);
            return kChdErrNone;
        case kChdMapStoredNoCrc:
            return read_exact(file, buffer, h.hunk_bytes, e->offset) ? kChdErrNone : kChdErrRead;
        case kChdMapStored:
            if (!read_exact(file, buffer, h.hunk_bytes, e->offset)) return kChdErrRead;
            break;
        case kChdMapParent:
            // A file whose header names no parent can still hold such entries; it opens, and only
            // reading those hunks fails.
            return kChdErrRequiresParent;
        default: {
            // The map decoders leave only kinds 0 to 3 for this case, so the kind is the index of
            // a codec slot.
            const uint32_t tag = h.compressors[e->kind];
            // A writer stores a hunk as it is when coding does not make it
            // smaller; twice the hunk is far past any real blob.
            if (tag == 0 || e->length > 2 * uint64_t(h.hunk_bytes)) return kChdErrCorrupt;
            file->blob.resize(e->length);
            if (!read_exact(file, file->blob.data(), e->length, e->offset)) return kChdErrRead;
            const int err = chd_codec_decode(file->codecs.get(), tag, file->blob.data(), e->length, buffer,
                                             h.hunk_bytes);
            if (err != kChdErrNone) return err;
            break;
        }
    }
    // Taken over the decoded bytes, so it also covers what the codec rebuilt, such as sync and
    // parity. After a self reference, e is the entry of the target hunk, and so is the CRC.
    return chd_crc16(buffer, h.hunk_bytes) == e->crc ? kChdErrNone : kChdErrHunkCrc;
}

// The strings are constants that the caller must not free, and an unknown number still gets a
// text.
const char* chd_error_text(int err) {
    switch (err) {
        case kChdErrNone: return "no error";
        case kChdErrFileOpen: return "the file could not be opened";
        case kChdErrInvalidFile: return "not a valid CHD file";
        case kChdErrUnsupported: return "a CHD form this program does not read";
        case kChdErrRequiresParent: return "the CHD needs a parent CHD";
        case kChdErrCorrupt: return "the CHD is damaged";
        case kChdErrRead: return "the CHD could not be read";
        case kChdErrDecompress: return "a hunk of the CHD could not be decompressed";
        case kChdErrHunkOutOfRange: return "hunk number out of range";
        case kChdErrHunkCrc: return "a hunk of the CHD fails its checksum";
        case kChdErrInvalidParameter: return "invalid parameter";
        case kChdErrMetadataNotFound: return "metadata not found";
        default: return "unknown CHD error";
    }
}
