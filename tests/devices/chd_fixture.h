// CHD fixtures: a four-track test disc (Mode 2 data with an ISO volume,
// Mode 1 data, audio with a stored pregap, audio with an unstored one) as a
// cue/bin, turned into CHDs by chdman; and a small CHD writer of our own for
// the forms chdman cannot make (Zstandard, hand-picked map entries, plain
// maps, damaged files).
#pragma once

#include "devices/chd_internal.h"
#include "disc_fixture.h"
#include "platform/process.h"
#include "deadline.h"

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

namespace chdfix {

using fixture::bcd;
namespace fs = std::filesystem;

constexpr uint32_t kFrame = 2448;
constexpr uint32_t kSector = 2352;

// ---- the test disc -------------------------------------------------------------

struct TestDisc {
    // Frames of each track in the bin, and where each starts in it.
    static constexpr uint32_t kT1 = 200;    // MODE2/2352, ISO volume, ECC intact but for one sector
    static constexpr uint32_t kT2 = 37;     // MODE1/2352
    static constexpr uint32_t kT3 = 61;     // AUDIO, first 10 frames a stored pregap
    static constexpr uint32_t kT3Pregap = 10;
    static constexpr uint32_t kT4 = 23;     // AUDIO after an unstored 150-frame pregap
    static constexpr uint32_t kT4Pregap = 150;
    static constexpr uint32_t kBadEcc = 40;  // sector whose parity is damaged
    static constexpr uint32_t kSilenceFirst = 16, kSilenceLast = 39;  // silent frames of track 3
    static constexpr uint32_t kBinFrames = kT1 + kT2 + kT3 + kT4;
    static constexpr uint32_t kT4Bin = kT1 + kT2 + kT3;          // first bin frame of track 4
    static constexpr uint32_t kT4FirstLba = kT4Bin + kT4Pregap;  // LBA of track 4's first frame
    static constexpr uint32_t kLeadOut = kBinFrames + kT4Pregap;

    std::vector<uint8_t> bin;

    // The raw sector a reader must return at `lba` (audio little-endian,
    // unstored pregap as zeros).
    std::vector<uint8_t> expected(uint32_t lba) const {
        std::vector<uint8_t> s(kSector, 0);
        uint32_t frame = lba;
        if (lba >= kT4Bin) {
            if (lba < kT4FirstLba) return s;
            frame = lba - kT4Pregap;
        }
        std::memcpy(s.data(), bin.data() + size_t(frame) * kSector, kSector);
        return s;
    }
};

inline void sector_header(uint8_t* s, uint32_t lba, uint8_t mode) {
    s[0] = 0;
    std::memset(s + 1, 0xFF, 10);
    s[11] = 0;
    const uint32_t a = lba + 150;
    s[12] = bcd(a / 4500);
    s[13] = bcd((a / 75) % 60);
    s[14] = bcd(a % 75);
    s[15] = mode;
}

inline uint8_t audio_byte(uint32_t frame, uint32_t i) {
    // Slowly varying samples with some noise: compressible, not trivial.
    return uint8_t((i & 1) ? ((frame * 3 + i / 64) & 0x3F) : uint8_t(frame * 131 + i * 29 + (i >> 5)));
}

inline TestDisc make_test_disc() {
    TestDisc d;
    d.bin.assign(size_t(TestDisc::kBinFrames) * kSector, 0);
    const auto iso = fixture::make_iso(fixture::default_cnf(), TestDisc::kT1);
    for (uint32_t n = 0; n < TestDisc::kT1; ++n) {
        uint8_t* s = d.bin.data() + size_t(n) * kSector;
        sector_header(s, n, 2);
        s[18] = s[22] = 0x08;
        std::memcpy(s + 24, iso.data() + size_t(n) * 2048, 2048);
        if (n >= 32)
            for (uint32_t i = 0; i < 2048; ++i) s[24 + i] = uint8_t(n * 7 + i * 13 + (i >> 7));
        chd_ecc_generate(s);
        if (n == TestDisc::kBadEcc) s[2100] ^= 0x5A;
    }
    for (uint32_t n = TestDisc::kT1; n < TestDisc::kT1 + TestDisc::kT2; ++n) {
        uint8_t* s = d.bin.data() + size_t(n) * kSector;
        sector_header(s, n, 1);
        for (uint32_t i = 0; i < 2048; ++i) s[16 + i] = uint8_t(n + i * 3);
        chd_ecc_generate(s);
    }
    for (uint32_t n = TestDisc::kT1 + TestDisc::kT2; n < TestDisc::kBinFrames; ++n) {
        const uint32_t in_t3 = n - (TestDisc::kT1 + TestDisc::kT2);
        if (n < TestDisc::kT4Bin && in_t3 >= TestDisc::kSilenceFirst && in_t3 <= TestDisc::kSilenceLast) continue;
        uint8_t* s = d.bin.data() + size_t(n) * kSector;
        for (uint32_t i = 0; i < kSector; ++i) s[i] = audio_byte(n, i);
    }
    return d;
}

inline std::string msf(uint32_t frames) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", frames / 4500, (frames / 75) % 60, frames % 75);
    return buf;
}

inline std::string test_disc_cue(const std::string& bin_name) {
    using D = TestDisc;
    return "FILE \"" + bin_name + "\" BINARY\n"
           "  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
           "  TRACK 02 MODE1/2352\n    INDEX 01 " + msf(D::kT1) + "\n"
           "  TRACK 03 AUDIO\n    INDEX 00 " + msf(D::kT1 + D::kT2) + "\n    INDEX 01 " +
           msf(D::kT1 + D::kT2 + D::kT3Pregap) + "\n"
           "  TRACK 04 AUDIO\n    PREGAP " + msf(D::kT4Pregap) + "\n    INDEX 01 " + msf(D::kT4Bin) + "\n";
}

// Runs chdman createcd; returns its output on failure.
inline bool chdman_createcd(const fs::path& cue, const fs::path& out, const std::vector<std::string>& extra,
                            std::string* log) {
    ProcessOptions o;
    o.argv = {KELVANE_CHDMAN, "createcd", "-i", cue.string(), "-o", out.string(), "-f"};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    o.output = ProcessOptions::Output::MergedPipe;
    std::string text;
    const ProcessResult r = platform_process_run(o, [&](const std::string& line) { text += line + "\n"; }, kEventDeadlineMs);
    if (log) *log = r.error + text;
    return r.ok() && fs::exists(out);
}

inline std::vector<uint8_t> read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- a CHD writer of our own ----------------------------------------------------

class BitWriter {
public:
    void put(uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            if (n_ % 8 == 0) bytes.push_back(0);
            if ((value >> i) & 1) bytes.back() |= uint8_t(0x80 >> (n_ % 8));
            ++n_;
        }
    }
    std::vector<uint8_t> bytes;

private:
    uint64_t n_ = 0;
};

inline void put_be(std::vector<uint8_t>& v, size_t at, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        v[at + size_t(i)] = uint8_t(value);
        value >>= 8;
    }
}
inline void append_be(std::vector<uint8_t>& v, uint64_t value, int bytes) {
    v.resize(v.size() + size_t(bytes));
    put_be(v, v.size() - size_t(bytes), value, bytes);
}

inline std::vector<uint8_t> deflate_raw(const uint8_t* src, size_t n) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> out(deflateBound(&z, uLong(n)));
    z.next_in = const_cast<Bytef*>(src);
    z.avail_in = uInt(n);
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline std::vector<uint8_t> zstd_frame(const uint8_t* src, size_t n) {
    std::vector<uint8_t> out(ZSTD_compressBound(n));
    out.resize(ZSTD_compress(out.data(), out.size(), src, n, 3));
    return out;
}

// The huff codec with every byte value an 8-bit code: the length table in
// its Huffman-coded form (an auxiliary code of two 1-bit symbols), then the
// bytes themselves.
inline std::vector<uint8_t> huff_bytes(const uint8_t* src, size_t n) {
    BitWriter w;
    w.put(1, 3);  // aux symbol 0 has length 1
    w.put(7, 3);  // aux symbols 1..7 unused
    w.put(0, 3);  // aux symbol 8 unused
    w.put(1, 3);  // aux symbol 9 (a length of 8) has length 1
    w.put(7, 3);  // no more aux symbols
    w.put(1, 1);  // one length of 8
    w.put(0, 1);  // a run of the previous length:
    w.put(7, 3);  //   7 + 2 = 9, plus
    w.put(246, 8);  //   246 more = 255
    for (size_t i = 0; i < n; ++i) w.put(src[i], 8);
    return w.bytes;
}

// cdzl / cdzs: frames whose sync and parity check out lose them.
inline std::vector<uint8_t> cd_two_stream(const uint8_t* hunk, uint32_t hunk_bytes, bool zstd) {
    const uint32_t frames = hunk_bytes / kFrame;
    std::vector<uint8_t> base(size_t(frames) * kSector), sub(size_t(frames) * 96);
    std::vector<uint8_t> bitmap((frames + 7) / 8, 0);
    static const uint8_t sync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    for (uint32_t f = 0; f < frames; ++f) {
        uint8_t* b = base.data() + size_t(f) * kSector;
        std::memcpy(b, hunk + size_t(f) * kFrame, kSector);
        std::memcpy(sub.data() + size_t(f) * 96, hunk + size_t(f) * kFrame + kSector, 96);
        if (std::memcmp(b, sync, 12) == 0 && chd_ecc_verify(b)) {
            bitmap[f / 8] |= uint8_t(1 << (f % 8));
            std::memset(b, 0, 12);
            std::memset(b + 2076, 0, 276);
        }
    }
    auto pack = [&](const std::vector<uint8_t>& v) {
        return zstd ? zstd_frame(v.data(), v.size()) : deflate_raw(v.data(), v.size());
    };
    std::vector<uint8_t> b = pack(base), s = pack(sub);
    std::vector<uint8_t> out = bitmap;
    append_be(out, b.size(), hunk_bytes < 65536 ? 2 : 3);
    out.insert(out.end(), b.begin(), b.end());
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

inline std::vector<uint8_t> encode_with(uint32_t tag, const uint8_t* hunk, uint32_t hunk_bytes) {
    switch (tag) {
        case kChdCodecZlib: return deflate_raw(hunk, hunk_bytes);
        case kChdCodecZstd: return zstd_frame(hunk, hunk_bytes);
        case kChdCodecHuff: return huff_bytes(hunk, hunk_bytes);
        case kChdCodecCdZlib: return cd_two_stream(hunk, hunk_bytes, false);
        case kChdCodecCdZstd: return cd_two_stream(hunk, hunk_bytes, true);
        default: ADD_FAILURE() << "the test writer has no encoder for this codec"; return {};
    }
}

// How one hunk is stored: a codec slot 0..3, 4 as is, 5 a reference to
// `target`, 9 / 10 a reference to the previous target / the one after it,
// 11 the parent's data at the same place.
struct HunkHow {
    uint8_t type = 0;
    uint32_t target = 0;
};

struct ChdSpec {
    uint32_t hunk_bytes = 8 * kFrame;
    uint32_t unit_bytes = kFrame;
    std::array<uint32_t, 4> compressors{};  // all 0: plain map, hunks stored as is
    std::vector<std::string> tracks;        // track metadata texts
    uint32_t track_tag = 0x43485432u;       // 'CHT2'; 'CHTR' for the older form
    std::vector<uint8_t> logical;           // the frames; padded to whole hunks
    std::vector<HunkHow> how;               // per hunk; missing entries use slot 0
};

inline std::string cht2(int track, const char* type, int frames, int pregap = 0, const char* pgtype = "MODE1") {
    return "TRACK:" + std::to_string(track) + " TYPE:" + type + " SUBTYPE:NONE FRAMES:" + std::to_string(frames) +
           " PREGAP:" + std::to_string(pregap) + " PGTYPE:" + pgtype + " PGSUB:NONE POSTGAP:0";
}

inline std::vector<uint8_t> build_chd(const ChdSpec& spec) {
    const uint32_t hb = spec.hunk_bytes;
    const uint64_t logical_bytes = spec.logical.size();
    const uint32_t hunks = uint32_t((logical_bytes + hb - 1) / hb);
    std::vector<uint8_t> data = spec.logical;
    data.resize(size_t(hunks) * hb, 0);
    const bool plain = spec.compressors[0] == 0;

    std::vector<uint8_t> f(124, 0);
    std::memcpy(f.data(), "MComprHD", 8);
    put_be(f, 8, 124, 4);
    put_be(f, 12, 5, 4);
    for (int i = 0; i < 4; ++i) put_be(f, 16 + size_t(i) * 4, spec.compressors[size_t(i)], 4);
    put_be(f, 32, logical_bytes, 8);
    put_be(f, 56, hb, 4);
    put_be(f, 60, spec.unit_bytes, 4);

    if (plain) {  // map right after the header
        put_be(f, 40, 124, 8);
        f.resize(124 + size_t(hunks) * 4, 0);
    }
    if (!spec.tracks.empty()) put_be(f, 48, f.size(), 8);
    for (size_t i = 0; i < spec.tracks.size(); ++i) {
        const std::string& t = spec.tracks[i];
        const size_t at = f.size();
        append_be(f, spec.track_tag, 4);
        append_be(f, uint64_t(0x01) << 24 | (t.size() + 1), 4);
        append_be(f, 0, 8);
        f.insert(f.end(), t.begin(), t.end());
        f.push_back(0);
        if (i + 1 < spec.tracks.size()) put_be(f, at + 8, f.size(), 8);
    }

    if (plain) {
        for (uint32_t h = 0; h < hunks; ++h) {
            const uint8_t* p = data.data() + size_t(h) * hb;
            if (std::all_of(p, p + hb, [](uint8_t b) { return b == 0; })) continue;  // entry 0: zeros
            f.resize((f.size() + hb - 1) / hb * hb, 0);
            put_be(f, 124 + size_t(h) * 4, f.size() / hb, 4);
            f.insert(f.end(), p, p + hb);
        }
        return f;
    }

    // Hunk blobs in hunk order, then the compressed map at the end.
    const uint64_t first_offset = f.size();
    struct Entry {
        uint8_t stream_type, kind;
        uint32_t length = 0;
        uint64_t offset = 0;
        uint16_t crc = 0;
    };
    std::vector<Entry> entries;
    uint32_t max_len = 0;
    uint64_t last_self = 0;
    for (uint32_t h = 0; h < hunks; ++h) {
        const HunkHow how = h < spec.how.size() ? spec.how[h] : HunkHow{};
        const uint8_t* p = data.data() + size_t(h) * hb;
        Entry e{how.type, how.type};
        if (how.type <= 3) {
            std::vector<uint8_t> blob = encode_with(spec.compressors[how.type], p, hb);
            e.length = uint32_t(blob.size());
            e.offset = f.size();
            e.crc = chd_crc16(p, hb);
            f.insert(f.end(), blob.begin(), blob.end());
            max_len = std::max(max_len, e.length);
        } else if (how.type == 4) {
            e.length = hb;
            e.offset = f.size();
            e.crc = chd_crc16(p, hb);
            f.insert(f.end(), p, p + hb);
        } else if (how.type == 11) {  // the parent's data at this hunk's place
            e.kind = 6;
            e.offset = uint64_t(h) * hb / spec.unit_bytes;
        } else {
            e.kind = 5;
            if (how.type == 5) last_self = how.target;
            if (how.type == 10) ++last_self;
            e.offset = last_self;
        }
        entries.push_back(e);
    }
    int length_bits = 1, self_bits = 1;
    while ((uint64_t(1) << length_bits) <= max_len) ++length_bits;
    while ((uint64_t(1) << self_bits) <= hunks) ++self_bits;

    BitWriter w;
    // All 16 type codes 4 bits long: code = type.
    w.put(1, 4);
    w.put(4, 4);
    w.put(13, 4);
    uint8_t last = 0;
    for (uint32_t h = 0; h < hunks;) {
        const uint8_t t = entries[h].stream_type;
        uint32_t run = 1;
        while (h + run < hunks && entries[h + run].stream_type == t) ++run;
        if (t == last && run >= 3) {
            const uint32_t n = std::min<uint32_t>(run, 274);
            if (n >= 19) {
                w.put(8, 4);
                w.put((n - 19) / 16, 4);
                w.put((n - 19) % 16, 4);
            } else {
                w.put(7, 4);
                w.put(n - 3, 4);
            }
            h += n;
        } else {
            w.put(t, 4);
            last = t;
            ++h;
        }
    }
    for (const Entry& e : entries) {
        if (e.stream_type <= 3) {
            w.put(e.length, length_bits);
            w.put(e.crc, 16);
        } else if (e.stream_type == 4) {
            w.put(e.crc, 16);
        } else if (e.stream_type == 5) {
            w.put(uint32_t(e.offset), self_bits);
        }
    }
    std::vector<uint8_t> raw(size_t(hunks) * 12);
    for (uint32_t h = 0; h < hunks; ++h) {
        const Entry& e = entries[h];
        raw[size_t(h) * 12] = e.kind;
        put_be(raw, size_t(h) * 12 + 1, e.length, 3);
        put_be(raw, size_t(h) * 12 + 4, e.offset, 6);
        put_be(raw, size_t(h) * 12 + 10, e.crc, 2);
    }
    const uint64_t map_offset = f.size();
    put_be(f, 40, map_offset, 8);
    append_be(f, w.bytes.size(), 4);
    append_be(f, first_offset, 6);
    append_be(f, chd_crc16(raw.data(), raw.size()), 2);
    f.push_back(uint8_t(length_bits));
    f.push_back(uint8_t(self_bits));
    f.push_back(0);
    f.push_back(0);
    f.insert(f.end(), w.bytes.begin(), w.bytes.end());
    return f;
}

// Frames (2448 bytes each, no subchannel) from 2352-byte sectors.
inline std::vector<uint8_t> frames_of(const std::vector<uint8_t>& sectors) {
    const size_t n = sectors.size() / kSector;
    std::vector<uint8_t> out(n * kFrame, 0);
    for (size_t i = 0; i < n; ++i) std::memcpy(out.data() + i * kFrame, sectors.data() + i * kSector, kSector);
    return out;
}

}  // namespace chdfix
