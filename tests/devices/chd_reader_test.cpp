// The CHD reader on files written by the test from the documented layout:
// the forms chdman cannot make (Zstandard, hand-picked map entries, plain
// maps), the open-time checks and caps, and damaged files.
#include "devices/chd.h"
#include "devices/disc_image.h"
#include "devices/disc_probe.h"

#include "chd_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>

using namespace chdfix;

namespace {

// Mode 1 sectors with intact parity (the CD forms drop and regenerate it),
// one with damaged parity, and a run of identical hunks.
std::vector<uint8_t> mode1_frames(uint32_t count) {
    // Starts from zeros, so the bytes of a sector that the loop does not set are known. The
    // pattern mixes sector number and offset: sector 1 at i = 64 holds 5 + 704 + 1 = 710, which is
    // 198 as a byte. A sector read from the wrong place therefore shows up in a compare.
    std::vector<uint8_t> sectors(size_t(count) * kSector, 0);
    for (uint32_t n = 0; n < count; ++n) {
        uint8_t* s = sectors.data() + size_t(n) * kSector;
        sector_header(s, n, 1);
        for (uint32_t i = 0; i < 2048; ++i) s[16 + i] = uint8_t(n * 5 + i * 11 + (i >> 6));
        chd_ecc_generate(s);
        // Offset 2300 lies in the parity area (2076 to 2351), behind the user data. It is flipped
        // after chd_ecc_generate, so a codec that rebuilt parity blindly would return a different
        // byte here. With 8-frame hunks this sector sits in hunk 0.
        if (n == 3) s[2300] ^= 1;
    }
    return frames_of(sectors);
}

// Lets a unique_ptr own the C-style handle. The pointer skips its deleter when it is null, so a
// failed open that leaves FilePtr empty closes nothing.
struct FileCloser {
    void operator()(ChdFile* f) const { chd_file_close(f); }
};
using FilePtr = std::unique_ptr<ChdFile, FileCloser>;

// Fixture for tests that need a CHD on disk. A test builds the bytes from a ChdSpec, stores them
// with write(), opens them with open() and compares them through expect_hunks(); disc_opens() asks
// the disc image layer about the same file.
class ChdFileTest : public ::testing::Test {
protected:
    // Whether the disc image code opens `p` with this reader plugged in.
    static bool disc_opens(const fs::path& p) {
        // The reader hooks are set for the whole process, not for one image, so they are taken out
        // again below before a later test runs. The result is kept in `ok` because the image is
        // destroyed before the return.
        chd_install_disc_reader();
        DiscImage img;
        disc_image_init(&img);
        const bool ok = disc_open(&img, p.string());
        disc_image_destroy(&img);
        disc_set_chd_ops(nullptr);
        return ok;
    }
    // One Mode 1 track of 40 frames, zlib.
    static ChdSpec small_spec() {
        ChdSpec spec;
        spec.compressors = {kChdCodecZlib};
        spec.tracks = {cht2(1, "MODE1_RAW", 40)};
        spec.logical = mode1_frames(40);
        return spec;
    }
    fs::path write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const fs::path p = dir / name;
        fixture::write_file(p, bytes);
        return p;
    }
    // Returns the error code and hands the file to `out`, which is also reset when opening fails.
    // A null `reason` is allowed and means the text is not wanted.
    int open(const fs::path& p, FilePtr* out, std::string* reason = nullptr) {
        ChdFile* f = nullptr;
        std::string why;
        const int err = chd_file_open(p.string(), &f, &why);
        if (reason) *reason = why;
        if (err != kChdErrNone) {
            // On failure the reader must leave the handle null. Anything else would be passed to
            // the closer through `out`.
            EXPECT_EQ(f, nullptr);
        }
        // The new file is already open when the reset closes the one `out` held before, so one
        // FilePtr can serve several opens in a row.
        out->reset(f);
        return err;
    }
    // Every hunk read back equals the logical data it was written from.
    void expect_hunks(ChdFile* f, const ChdSpec& spec) {
        const uint32_t hb = spec.hunk_bytes;
        std::vector<uint8_t> want = spec.logical;
        // Rounds up to whole hunks and expects zeros in the rest: with 8-frame hunks, 44 frames
        // are compared as 48, the last four of them zero.
        want.resize((want.size() + hb - 1) / hb * hb, 0);
        std::vector<uint8_t> got(hb);
        for (uint32_t h = 0; h < want.size() / hb; ++h) {
            // A failed ASSERT leaves this helper but not the test that called it, so callers
            // should not rely on the hunks after this call.
            ASSERT_EQ(chd_file_read_hunk(f, h, got.data()), kChdErrNone) << "hunk " << h;
            ASSERT_EQ(std::memcmp(got.data(), want.data() + size_t(h) * hb, hb), 0) << "hunk " << h;
        }
    }
    fixture::TempDir dir;
};

}  // namespace

TEST(ChdPieces, Crc16CheckValue) {
    const char* digits = "123456789";
    // 0x29B1 is the well-known check value of the CRC-16 with polynomial 0x1021 and start value
    // 0xFFFF. The length 9 keeps the string's terminator out of the sum.
    EXPECT_EQ(chd_crc16(reinterpret_cast<const uint8_t*>(digits), 9), 0x29B1);
}

TEST(ChdPieces, EccOfAnEmptyMode1Sector) {
    uint8_t s[kSector] = {};
    sector_header(s, 0, 1);
    // The parity also covers the checksum at 2064, so these four bytes have to be in place before
    // chd_ecc_generate runs. Set afterwards, they would leave the parity wrong for the sector.
    const uint8_t edc[4] = {0xC5, 0x13, 0x68, 0x2B};
    std::memcpy(s + 2064, edc, 4);
    chd_ecc_generate(s);
    // Samples from both parity blocks: P runs from 2076 to 2247 with its second row at 2162, and Q
    // from 2248 to 2351 with its second row at 2300. The entry at 2348 checks the last four bytes
    // of the sector.
    const struct {
        size_t at;
        std::vector<uint8_t> bytes;
    } want[] = {
        {2076, {0x00, 0xF7, 0x00, 0xF5, 0x00, 0x00, 0x00, 0x00}},
        {2162, {0x00, 0xF5, 0x00, 0xF4}},
        {2248, {0x00, 0x41, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {2300, {0x00, 0x43, 0x00, 0x00}},
        {2348, {0x00, 0xC1, 0x00, 0x12}},
    };
    for (const auto& w : want)
        EXPECT_EQ(std::vector<uint8_t>(s + w.at, s + w.at + w.bytes.size()), w.bytes) << w.at;
    EXPECT_TRUE(chd_ecc_verify(s));
    // Byte 100 is user data, changed without making new parity, so verification has to notice a
    // single flipped bit.
    s[100] ^= 1;
    EXPECT_FALSE(chd_ecc_verify(s));

    // Mode 2 leaves the header out of the parity: another address, same parity.
    uint8_t a[kSector] = {}, b[kSector] = {};
    sector_header(a, 0, 2);
    sector_header(b, 1234, 2);
    // One byte that is not zero gives the parity something to depend on; two empty sectors could
    // match merely by being all zeros. The 276 bytes compared below are all of P and Q, 2352 -
    // 2076.
    a[500] = b[500] = 0x77;
    chd_ecc_generate(a);
    chd_ecc_generate(b);
    EXPECT_EQ(std::memcmp(a + 2076, b + 2076, 276), 0);
}

TEST(ChdPieces, MapCodeTableInRunLengthForm) {
    // Nibbles 0 0 1 1 1 0 1 1 1 1 0 5: symbols 2 and 7 one bit long, the rest unused.
    const uint8_t table[] = {0x00, 0x11, 0x10, 0x11, 0x11, 0x05, 0x40};
    ChdBitReader bits(table, sizeof table);
    ChdHuffman code(16, 8);
    // A nibble of 1 is an escape. 1 1 means the length 1 itself, and 1 v c means length v for c +
    // 3 symbols. So 0 0 fills symbols 0 and 1, 1 1 sets symbol 2, 1 0 1 clears 3 to 6, 1 1 sets 7
    // and 1 0 5 clears 8 to 15.
    ASSERT_TRUE(code.import_rle(bits));
    for (int s = 0; s < 16; ++s) EXPECT_EQ(code.lengths()[s], (s == 2 || s == 7) ? 1 : 0) << s;
    // Twelve nibbles of four bits were read, no more. Decoding has to go on at the first bit of
    // the seventh byte, so reading ahead here would spoil the two symbols below.
    EXPECT_EQ(bits.bit_position(), 48u);
    EXPECT_EQ(code.decode(bits), 2);  // 0x40: bit 0, then 1
    EXPECT_EQ(code.decode(bits), 7);

    // Lengths that claim more codes than fit are refused.
    ChdHuffman over(4, 8);
    // One bit gives two codes, 0 and 1, and four symbols ask for one each.
    for (int s = 0; s < 4; ++s) over.lengths()[s] = 1;
    EXPECT_FALSE(over.build());
}

TEST_F(ChdFileTest, FormsChdmanDoesNotWrite) {
    // 192 frames make 24 hunks of 8 frames. The mixed case describes the first 12 of them by hand.
    const std::vector<uint8_t> data = mode1_frames(8 * 24);
    const uint32_t hb = 8 * kFrame;
    struct Case {
        const char* name;
        std::array<uint32_t, 4> compressors;
        std::vector<HunkHow> how;
    } cases[] = {
        {"zstd", {kChdCodecZstd}, {}},
        {"cdzs", {kChdCodecCdZstd}, {}},
        {"huff", {kChdCodecHuff}, {}},
        {"cdzl", {kChdCodecCdZlib}, {}},
        // Second and third codec slots, stored hunks, references and runs.
        {"mixed",
         {kChdCodecZlib, kChdCodecCdZstd, kChdCodecHuff},
         {{1}, {2}, {4}, {5, 0}, {9}, {10}, {10}, {10}, {0}, {0}, {0}, {1}}},
        {"plain", {}, {}},
    };
    for (const auto& c : cases) {
        // expect_hunks prints just a hunk number, so the trace is what tells which case failed.
        SCOPED_TRACE(c.name);
        ChdSpec spec;
        spec.compressors = c.compressors;
        spec.tracks = {cht2(1, "MODE1_RAW", 8 * 24)};
        spec.logical = data;
        if (std::string(c.name) == "plain") std::memset(spec.logical.data() + 2 * hb, 0, hb);  // a zero hunk
        // References copy the data of the hunks they name.
        uint32_t last = 0;
        // The loop must go upwards, because a reference may name a hunk that is itself a copy. In
        // the mixed case hunk 3 copies 0, hunk 4 repeats that target, and hunks 5, 6 and 7 name 1,
        // 2 and 3. Hunk 7 thus takes what hunk 3 got from hunk 0.
        for (size_t h = 0; h < c.how.size(); ++h) {
            const HunkHow& w = c.how[h];
            // Type 5 carries its own target, type 9 uses the last target again and type 10 the
            // hunk after it. `last` has to be moved before the copy below uses it.
            if (w.type == 5) last = w.target;
            if (w.type == 10) ++last;
            if (w.type == 5 || w.type == 9 || w.type == 10)
                std::memcpy(spec.logical.data() + h * hb, spec.logical.data() + size_t(last) * hb, hb);
        }
        spec.how = c.how;
        FilePtr f;
        ASSERT_EQ(open(write(std::string(c.name) + ".chd", build_chd(spec)), &f), kChdErrNone);
        expect_hunks(f.get(), spec);
    }
}

TEST_F(ChdFileTest, ZstdCdImageReadsThroughTheDiscImage) {
    // A data track and an audio track with a stored pregap, in 32-frame hunks.
    std::vector<uint8_t> sectors(size_t(103) * kSector, 0);
    const std::vector<uint8_t> mode1 = mode1_frames(70);
    // The two buffers have different strides: mode1_frames returns whole CHD frames, and just the
    // first kSector bytes of each belong to the disc sector.
    for (uint32_t n = 0; n < 70; ++n) std::memcpy(sectors.data() + size_t(n) * kSector, mode1.data() + n * kFrame, kSector);
    for (uint32_t n = 70; n < 103; ++n)
        for (uint32_t i = 0; i < kSector; ++i) sectors[size_t(n) * kSector + i] = audio_byte(n, i);
    // The CHD holds the audio big-endian, after track 1's two padding frames.
    std::vector<uint8_t> logical = frames_of(std::vector<uint8_t>(sectors.begin(), sectors.begin() + 70 * kSector));
    // A track's frames begin on a multiple of four in the file, so 70 goes up to 72. From here on
    // disc sector n is file frame n + 2, and a reader that ignored the padding would return audio
    // two sectors off.
    logical.resize(size_t(72) * kFrame, 0);
    for (uint32_t n = 70; n < 103; ++n) {
        std::vector<uint8_t> frame(kFrame, 0);
        for (uint32_t i = 0; i < kSector; i += 2) {
            // Swaps the two bytes of every 16-bit sample. `sectors` keeps the order the disc image
            // must return, so the final compare also proves that the samples are swapped back.
            frame[i] = sectors[size_t(n) * kSector + i + 1];
            frame[i + 1] = sectors[size_t(n) * kSector + i];
        }
        logical.insert(logical.end(), frame.begin(), frame.end());
    }
    ChdSpec spec;
    spec.hunk_bytes = 32 * kFrame;
    spec.compressors = {kChdCodecCdZstd, kChdCodecZstd};
    spec.tracks = {cht2(1, "MODE1_RAW", 70), cht2(2, "AUDIO", 33, 5, "VAUDIO")};
    spec.logical = logical;
    // 72 + 33 = 105 frames fill four hunks of 32, the last one partly, and the two codecs take
    // turns. Hunk 2 (frames 64 to 95) holds data, padding and audio together, so its codec meets
    // sectors with and without parity.
    spec.how = {{0}, {1}, {0}, {1}};
    const fs::path p = write("zs.chd", build_chd(spec));

    chd_install_disc_reader();
    DiscImage img;
    disc_image_init(&img);
    ASSERT_TRUE(disc_open(&img, p.string()));
    // The V in VAUDIO says the 5 pregap frames are among the 33 stored ones. The pregap therefore
    // begins at 70, the track at 70 + 5 = 75, and the total stays 70 + 33 = 103.
    EXPECT_EQ(disc_track_start_lba(&img, 2), 75u);
    EXPECT_EQ(disc_track_pregap_lba(&img, 2), 70u);
    EXPECT_EQ(disc_total_sectors(&img), 103u);
    uint8_t raw[kSector];
    for (uint32_t lba = 0; lba < 103; ++lba) {
        ASSERT_TRUE(disc_read_raw_sector(&img, lba, raw)) << lba;
        ASSERT_EQ(std::memcmp(raw, sectors.data() + size_t(lba) * kSector, kSector), 0) << lba;
    }
    disc_image_destroy(&img);
    disc_set_chd_ops(nullptr);
}

TEST_F(ChdFileTest, TrackMetadataAndHunkSizeRules) {
    constexpr uint32_t kCht2 = 0x43485432u, kChtr = 0x43485452u;
    // The cases separate two layers: chd_file_open accepts all four files, and the disc image then
    // applies its own rules. Track 3 straight after track 1 breaks the numbering, and 4096 bytes
    // are not a whole number of frames.
    const struct {
        const char* name;
        uint32_t hunk_bytes;
        uint32_t tag;
        std::vector<std::string> tracks;
        bool opens;
    } cases[] = {
        {"eight.chd", 8 * kFrame, kCht2, {cht2(1, "MODE1_RAW", 50), cht2(2, "AUDIO", 20)}, true},
        {"track3.chd", 8 * kFrame, kCht2, {cht2(1, "MODE1_RAW", 50), cht2(3, "AUDIO", 20)}, false},
        {"h4096.chd", 4096, kCht2, {cht2(1, "MODE1_RAW", 50)}, false},
        {"chtr.chd", 8 * kFrame, kChtr,
         {"TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:50", "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:20"}, true},
    };
    for (const auto& c : cases) {
        ChdSpec spec;
        spec.hunk_bytes = c.hunk_bytes;
        spec.track_tag = c.tag;
        spec.compressors = {kChdCodecZlib};
        spec.tracks = c.tracks;
        // 72 frames hold the longest layout: 50 frames padded to 52, then 20. The fill value does
        // not matter, because the test opens the files without comparing sectors.
        spec.logical.assign(size_t(72) * kFrame, 0x11);
        const fs::path p = write(c.name, build_chd(spec));
        FilePtr f;
        EXPECT_EQ(open(p, &f), kChdErrNone) << c.name;  // the file itself is sound
        EXPECT_EQ(disc_opens(p), c.opens) << c.name;
    }
}

TEST_F(ChdFileTest, BrokenHeadersMapsAndMetadataAreRefused) {
    const std::vector<uint8_t> good = build_chd(small_spec());
    auto be_at = [&](size_t at, int n) {
        uint64_t v = 0;
        // The header is big-endian, so every step moves the value up one byte: 0x01 then 0x02
        // gives 0x0102.
        for (int i = 0; i < n; ++i) v = v << 8 | good[at + size_t(i)];
        return v;
    };
    const size_t map_offset = size_t(be_at(40, 8));
    // The first metadata entry directly follows the 124-byte header. Within it the edits below
    // change the 3-byte length at +5 and the 8-byte offset of the next entry at +8; the loop case
    // makes the entry its own successor.
    const size_t meta = 124;

    using Edit = std::function<void(std::vector<uint8_t>&)>;
    // One edit for each check made at opening. In the header, the version ends at byte 15, the
    // codec slots start at 16, the data size is at 32, the map offset at 40, the metadata offset
    // at 48, the hunk size at 56 and the parent's hash at 104.
    const struct {
        const char* name;
        Edit edit;
        int err;
        const char* says;
    } cases[] = {
        {"magic", [](auto& f) { f[0] = 'X'; }, kChdErrInvalidFile, "not a CHD"},
        {"short", [](auto& f) { f.resize(100); }, kChdErrInvalidFile, "shorter"},
        {"version", [](auto& f) { f[15] = 4; }, kChdErrUnsupported, "version 4"},
        {"huge hunks", [](auto& f) { put_be(f, 56, 0x7FFFFFF0u, 4); }, kChdErrInvalidFile, "hunk size"},
        {"no hunk size", [](auto& f) { put_be(f, 56, 0, 4); }, kChdErrInvalidFile, "hunk size"},
        {"huge data", [](auto& f) { put_be(f, 32, uint64_t(1) << 40, 8); }, kChdErrInvalidFile, "CD holds"},
        {"tiny hunks",
         [](auto& f) {
             // 1 GiB stays under the size cap that the 1 TiB of the case above exceeds. At 512
             // bytes a hunk it makes 2,097,152 hunks, so the limit on their number is the check
             // that answers.
             put_be(f, 32, uint64_t(1) << 30, 8);
             put_be(f, 56, 512, 4);
             put_be(f, 60, 512, 4);
         },
         kChdErrInvalidFile, "hunks, more than"},
        {"codec", [](auto& f) { put_be(f, 20, chd_tag('a', 'b', 'c', 'd'), 4); }, kChdErrUnsupported, "abcd"},
        {"parent", [](auto& f) { f[110] = 1; }, kChdErrRequiresParent, "parent CHD"},
        {"map outside", [](auto& f) { put_be(f, 40, f.size() - 8, 8); }, kChdErrCorrupt, "outside"},
        {"map truncated", [](auto& f) { f.resize(f.size() - 3); }, kChdErrCorrupt, "past the end"},
        {"map crc", [&](auto& f) { f[map_offset + 10] ^= 0x01; }, kChdErrCorrupt, "CRC"},
        {"map huge", [&](auto& f) { put_be(f, map_offset, 0x7FFFFFF0u, 4); }, kChdErrCorrupt, "past the end"},
        {"hunk past end", [&](auto& f) { put_be(f, map_offset + 4, f.size(), 6); }, kChdErrCorrupt, "past the end"},
        {"meta huge", [](auto& f) { put_be(f, meta + 5, 0xFFFFFF, 3); }, kChdErrCorrupt, "more than the 4096"},
        {"meta loop", [](auto& f) { put_be(f, meta + 8, meta, 8); }, kChdErrCorrupt, "loops"},
        {"meta outside", [](auto& f) { put_be(f, 48, f.size() - 4, 8); }, kChdErrCorrupt, "outside"},
    };
    for (const auto& c : cases) {
        // Every case edits a fresh copy, so its file has one kind of damage and the error can be
        // put down to it.
        std::vector<uint8_t> bytes = good;
        c.edit(bytes);
        // The case's index makes the file name. The subtraction works because `c` is a reference
        // into the array; with a copy the address would have nothing to do with `cases`.
        const fs::path p = write(std::string("bad_") + std::to_string(&c - cases) + ".chd", bytes);
        FilePtr f;
        std::string reason;
        EXPECT_EQ(open(p, &f, &reason), c.err) << c.name << ": " << reason;
        EXPECT_NE(reason.find(c.says), std::string::npos) << c.name << ": " << reason;
        EXPECT_FALSE(disc_opens(p)) << c.name;
    }
}

TEST_F(ChdFileTest, DamagedHunksFailTheirReadOnly) {
    ChdSpec spec = small_spec();
    spec.logical = mode1_frames(48);
    // Hunk 3 names a parent the file does not have; hunks 4 and 5 point at
    // each other.
    spec.how = {{0}, {4}, {0}, {11}, {5, 5}, {5, 4}};
    const std::vector<uint8_t> good = build_chd(spec);
    FilePtr f;
    ASSERT_EQ(open(write("good.chd", good), &f), kChdErrNone);
    // The map gives the file position of a hunk's bytes, so the damage below can be aimed at
    // chosen hunks.
    const std::vector<ChdMapEntry> map = chd_file_map(f.get());
    std::vector<uint8_t> hunk(spec.hunk_bytes);
    EXPECT_EQ(chd_file_read_hunk(f.get(), 3, hunk.data()), kChdErrRequiresParent);
    // Following 4 to 5 and back to 4 reaches no data, so the reader has to give up with an error
    // instead of going round.
    EXPECT_EQ(chd_file_read_hunk(f.get(), 4, hunk.data()), kChdErrCorrupt);
    // 48 frames are six hunks, 0 to 5, which makes 6 the first number out of range.
    EXPECT_EQ(chd_file_read_hunk(f.get(), 6, hunk.data()), kChdErrHunkOutOfRange);

    // A flipped byte of a stored hunk is caught by its CRC; of a compressed
    // one by the codec or the CRC. The hunk between them still reads.
    std::vector<uint8_t> bad = good;
    bad[map[1].offset + 1000] ^= 0x40;
    bad[map[0].offset + map[0].length / 2] ^= 0x40;
    // Opening still succeeds, because both flips hit hunk data and leave header, map and metadata
    // alone. This also closes good.chd.
    ASSERT_EQ(open(write("bad.chd", bad), &f), kChdErrNone);
    EXPECT_EQ(chd_file_read_hunk(f.get(), 1, hunk.data()), kChdErrHunkCrc);
    const int err = chd_file_read_hunk(f.get(), 0, hunk.data());
    EXPECT_TRUE(err == kChdErrHunkCrc || err == kChdErrDecompress) << err;
    // Hunk 2 uses the same codec as hunk 0, which has just failed, so nothing of the failed read
    // may carry over into this one.
    ASSERT_EQ(chd_file_read_hunk(f.get(), 2, hunk.data()), kChdErrNone);
    EXPECT_EQ(std::memcmp(hunk.data(), spec.logical.data() + 2 * size_t(spec.hunk_bytes), spec.hunk_bytes), 0);
}

TEST_F(ChdFileTest, MetadataLookupByTagAndIndex) {
    ChdSpec spec;
    spec.compressors = {kChdCodecZlib};
    spec.tracks = {cht2(1, "MODE1_RAW", 40), cht2(2, "AUDIO", 9)};
    spec.logical = mode1_frames(44);
    FilePtr f;
    ASSERT_EQ(open(write("m.chd", build_chd(spec)), &f), kChdErrNone);
    char text[256] = {};
    uint32_t len = 0;
    // The index counts entries of the given tag from zero, so 1 is the second track. Asking for
    // 255 bytes of a zeroed 256-byte buffer leaves room for a terminator, and the returned length
    // includes the entry's own.
    ASSERT_EQ(chd_file_metadata(f.get(), 0x43485432u, 1, text, 255, &len), kChdErrNone);
    EXPECT_EQ(std::string(text), spec.tracks[1]);
    EXPECT_EQ(len, spec.tracks[1].size() + 1);
    // A short buffer gets the start; the length is still the entry's.
    char small[8] = {};
    // Seven bytes are exactly "TRACK:1". The eighth byte of `small` stays zero from its
    // initialiser and ends the string.
    ASSERT_EQ(chd_file_metadata(f.get(), 0x43485432u, 0, small, 7, &len), kChdErrNone);
    EXPECT_EQ(std::string(small), "TRACK:1");
    EXPECT_EQ(len, spec.tracks[0].size() + 1);
    EXPECT_EQ(chd_file_metadata(f.get(), 0x43485432u, 2, text, 255, &len), kChdErrMetadataNotFound);
    EXPECT_EQ(chd_file_metadata(f.get(), 0x43485452u, 0, text, 255, &len), kChdErrMetadataNotFound);
}

namespace {

// A CHD the reader refuses is named once, with the reason and the path once,
// however often start-up opens and probes it.
TEST_F(ChdFileTest, ARefusedImageIsNamedOnceWithItsReason) {
    std::vector<uint8_t> not_chd = build_chd(small_spec());
    not_chd[0] = 'X';
    // These paths must be told apart by file type before any reading: opening a pipe without a
    // writer blocks, and /dev/zero has no end. The link also shows that the type is that of its
    // target.
    const fs::path fifo = dir / "pipe.chd", zero = dir / "zero.chd", folder = dir / "folder.chd";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", zero);
    fs::create_directories(folder);
    const struct {
        fs::path path;
        std::string reason;  // its start
    } cases[] = {
        {fifo, "not a regular file (a pipe (FIFO))"},
        {zero, "not a regular file (a character device)"},
        {folder, "not a regular file (a directory)"},
        {write("magic.chd", not_chd), "not a CHD"},
    };
    chd_install_disc_reader();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        // The capture spans two opens and a probe of the same path, and together they may print
        // one line. The paths differ between cases, so each case expects its own message.
        testing::internal::CaptureStderr();
        DiscImage img;
        disc_image_init(&img);
        EXPECT_FALSE(disc_open(&img, c.path.string()));
        EXPECT_FALSE(disc_open(&img, c.path.string()));
        DiscProbeResult r;
        disc_probe_image(&r, c.path, "", 0, false, false, nullptr);
        EXPECT_FALSE(r.opened);
        disc_image_destroy(&img);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string lead = "kelvane: CHD " + c.path.string() + ": " + c.reason;
        // rfind with position 0 matches at the start or not at all, so this tests a prefix; the
        // reason may go on after it. Further down, equal results from find and rfind mean the path
        // occurs once.
        EXPECT_EQ(err.rfind(lead, 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(err.find(c.path.string()), err.rfind(c.path.string())) << err;
    }
    disc_set_chd_ops(nullptr);
}

}  // namespace
