// CHDs made by chdman from a cue/bin the test writes, read back through the
// disc image code with the project's reader plugged in: every sector of
// every form chdman 0.251 can write must equal the source.
#include "devices/chd.h"
#include "devices/disc_image.h"
#include "devices/disc_probe.h"

#include "chd_fixture.h"
#include "host/services/hash.h"

#include <gtest/gtest.h>

using namespace chdfix;
using D = TestDisc;

namespace {

struct ChdmanCase {
    const char* name;
    std::vector<std::string> args;
};
void PrintTo(const ChdmanCase& c, std::ostream* os) { *os << c.name; }

// Writes the test disc and converts it; the CHD path, or empty on failure.
fs::path make_chd(const fixture::TempDir& dir, const TestDisc& disc, const std::vector<std::string>& args) {
    fixture::write_file(dir / "disc.bin", disc.bin);
    fixture::write_text(dir / "disc.cue", test_disc_cue("disc.bin"));
    std::string log;
    const fs::path out = dir / "disc.chd";
    EXPECT_TRUE(chdman_createcd(dir / "disc.cue", out, args, &log)) << log;
    return out;
}

class ChdFromChdman : public ::testing::TestWithParam<ChdmanCase> {
protected:
    void SetUp() override {
        chd_install_disc_reader();
        disc_image_init(&img);
    }
    void TearDown() override {
        disc_image_destroy(&img);
        disc_set_chd_ops(nullptr);
    }
    fixture::TempDir dir;
    DiscImage img;
};

}  // namespace

TEST_P(ChdFromChdman, EverySectorMatchesTheSource) {
    const TestDisc disc = make_test_disc();
    const fs::path chd = make_chd(dir, disc, GetParam().args);
    ASSERT_TRUE(disc_open(&img, chd.string()));

    // Track table: the stored pregap of track 3 lies inside its frames, the
    // pregap of track 4 only on the timeline.
    ASSERT_EQ(disc_track_count(&img), 4);
    const uint32_t t3 = D::kT1 + D::kT2;
    const struct {
        int track;
        bool audio;
        uint32_t pregap, start;
    } tracks[] = {
        {1, false, 0, 0},
        {2, false, D::kT1, D::kT1},
        {3, true, t3, t3 + D::kT3Pregap},
        {4, true, D::kT4Bin, D::kT4FirstLba},
    };
    for (const auto& t : tracks) {
        EXPECT_EQ(disc_track_is_audio(&img, t.track), t.audio) << t.track;
        EXPECT_EQ(disc_track_pregap_lba(&img, t.track), t.pregap) << t.track;
        EXPECT_EQ(disc_track_start_lba(&img, t.track), t.start) << t.track;
    }
    EXPECT_EQ(disc_total_sectors(&img), D::kLeadOut);
    EXPECT_EQ(img.volume_id, "MYDISC");

    uint8_t raw[kSector];
    for (uint32_t lba = 0; lba < D::kLeadOut; ++lba) {
        ASSERT_TRUE(disc_read_raw_sector(&img, lba, raw)) << "lba " << lba;
        const std::vector<uint8_t> want = disc.expected(lba);
        ASSERT_EQ(std::memcmp(raw, want.data(), kSector), 0) << "lba " << lba;
    }
    EXPECT_FALSE(disc_read_raw_sector(&img, D::kLeadOut, raw));

    // User data: Mode 2 at byte 24, Mode 1 at byte 16.
    uint8_t user[2048];
    for (uint32_t lba : {0u, 16u, D::kBadEcc, D::kT1 - 1}) {
        ASSERT_TRUE(disc_read_user_sector(&img, lba, user));
        EXPECT_EQ(std::memcmp(user, disc.bin.data() + size_t(lba) * kSector + 24, 2048), 0) << lba;
    }
    for (uint32_t lba : {D::kT1, D::kT1 + D::kT2 - 1}) {
        ASSERT_TRUE(disc_read_user_sector(&img, lba, user));
        EXPECT_EQ(std::memcmp(user, disc.bin.data() + size_t(lba) * kSector + 16, 2048), 0) << lba;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, ChdFromChdman,
    ::testing::Values(ChdmanCase{"default", {}}, ChdmanCase{"cdzl", {"-c", "cdzl"}},
                      ChdmanCase{"cdlz", {"-c", "cdlz"}}, ChdmanCase{"cdfl", {"-c", "cdfl"}},
                      ChdmanCase{"none", {"-c", "none"}}, ChdmanCase{"zlib", {"-c", "zlib"}},
                      ChdmanCase{"lzma", {"-c", "lzma"}}, ChdmanCase{"huff", {"-c", "huff"}},
                      ChdmanCase{"flac", {"-c", "flac"}},
                      // 32 frames a hunk: the CD forms' base length takes 3 bytes.
                      ChdmanCase{"hunk32", {"-hs", "78336"}},
                      ChdmanCase{"hunk2", {"-hs", "4896", "-c", "cdlz,cdzl"}}),
    [](const ::testing::TestParamInfo<ChdmanCase>& info) { return std::string(info.param.name); });

namespace {

class ChdmanDefault : public ::testing::Test {
protected:
    void SetUp() override {
        chd_install_disc_reader();
        disc = make_test_disc();
        chd = make_chd(dir, disc, {});
    }
    void TearDown() override { disc_set_chd_ops(nullptr); }
    fixture::TempDir dir;
    TestDisc disc;
    fs::path chd;
};

struct FileCloser {
    void operator()(ChdFile* f) const { chd_file_close(f); }
};
using FilePtr = std::unique_ptr<ChdFile, FileCloser>;

FilePtr open_file(const fs::path& p) {
    ChdFile* f = nullptr;
    std::string reason;
    EXPECT_EQ(chd_file_open(p.string(), &f, &reason), kChdErrNone) << reason;
    return FilePtr(f);
}

}  // namespace

TEST_F(ChdmanDefault, StorageFormsTheReaderMustUndo) {
    FilePtr f = open_file(chd);
    ASSERT_TRUE(f);
    const ChdHeader* h = chd_file_header(f.get());
    EXPECT_EQ(h->hunk_bytes, 8 * kFrame);
    EXPECT_EQ(h->compressors[0], kChdCodecCdLzma);

    // Frames whose sync and parity chdman dropped (a set bit in the ECC
    // bitmap that starts a CD blob), and silent hunks stored as references.
    const std::vector<uint8_t> file = read_all(chd);
    int flagged = 0, refs = 0, lzma = 0, flac = 0;
    for (const ChdMapEntry& e : chd_file_map(f.get())) {
        if (e.kind == kChdMapSelf) ++refs;
        if (e.kind > 3) continue;
        if (h->compressors[e.kind] == kChdCodecCdLzma) ++lzma;
        if (h->compressors[e.kind] == kChdCodecCdFlac) ++flac;
        else if (file[e.offset] != 0) ++flagged;
    }
    EXPECT_GT(flagged, 0);
    EXPECT_GT(refs, 0);
    // Data hunks went to LZMA, audio ones to FLAC.
    EXPECT_GT(lzma, 0);
    EXPECT_GT(flac, 0);

    // Tracks start on 4-frame groups inside the CHD; their LBAs are not padded.
    const uint32_t t2_frame = (D::kT1 + 3) & ~3u;
    const uint32_t t3_frame = t2_frame + ((D::kT2 + 3) & ~3u);

    // The CHD keeps audio big-endian; reads through the disc image swap it.
    std::vector<uint8_t> hunk(h->hunk_bytes);
    const uint32_t chd_frame = t3_frame + 2;
    ASSERT_EQ(chd_file_read_hunk(f.get(), chd_frame / 8, hunk.data()), kChdErrNone);
    const uint8_t* stored = hunk.data() + (chd_frame % 8) * kFrame;
    const uint8_t* source = disc.bin.data() + size_t(D::kT1 + D::kT2 + 2) * kSector;
    for (uint32_t i = 0; i < kSector; i += 2) {
        ASSERT_EQ(stored[i], source[i + 1]) << i;
        ASSERT_EQ(stored[i + 1], source[i]) << i;
    }
    // Track 2 (37 frames) ends with 3 padding frames of zeros.
    const uint32_t pad = t2_frame + D::kT2;
    static_assert(D::kT2 % 4 == 1, "three padding frames");
    ASSERT_EQ(chd_file_read_hunk(f.get(), pad / 8, hunk.data()), kChdErrNone);
    ASSERT_LE(pad % 8 + 3, 8u);
    for (uint32_t i = 0; i < 3 * kFrame; ++i) ASSERT_EQ(hunk[(pad % 8) * kFrame + i], 0) << i;
}

TEST_F(ChdmanDefault, ProbeChecksumsTheWholeDisc) {
    std::vector<uint8_t> all;
    for (uint32_t lba = 0; lba < D::kLeadOut; ++lba) {
        const auto s = disc.expected(lba);
        all.insert(all.end(), s.begin(), s.end());
    }
    const uint32_t want = hash_crc32(all.data(), all.size());
    DiscProbeResult r;
    disc_probe_image(&r, chd, "SLES-99999", want, true, true, nullptr);
    EXPECT_TRUE(r.opened);
    EXPECT_TRUE(r.iso);
    EXPECT_EQ(r.serial, "SLES-99999");
    EXPECT_TRUE(r.crc_computed);
    EXPECT_EQ(r.crc32, want);
    EXPECT_TRUE(r.crc_matches);
    EXPECT_EQ(r.error, "");
}

TEST_F(ChdmanDefault, DamageIsRefusedWithoutACrash) {
    const std::vector<uint8_t> good = read_all(chd);
    FilePtr f = open_file(chd);
    ASSERT_TRUE(f);
    const std::vector<ChdMapEntry> map = chd_file_map(f.get());
    f.reset();

    // The compressed map sits at the end: cutting the file cuts it.
    std::vector<uint8_t> cut(good.begin(), good.end() - 5);
    fixture::write_file(dir / "cut.chd", cut);
    ChdFile* raw = nullptr;
    std::string reason;
    EXPECT_EQ(chd_file_open((dir / "cut.chd").string(), &raw, &reason), kChdErrCorrupt);
    EXPECT_EQ(raw, nullptr);
    EXPECT_NE(reason.find("map"), std::string::npos) << reason;

    // A flipped byte inside one compressed hunk fails that hunk's read only.
    std::vector<bool> referenced(map.size(), false);
    for (const ChdMapEntry& e : map)
        if (e.kind == kChdMapSelf) referenced[e.offset] = true;
    size_t victim = 0;
    while (victim < map.size() && (map[victim].kind > 3 || map[victim].length < 64 || referenced[victim])) ++victim;
    ASSERT_LT(victim, map.size());
    std::vector<uint8_t> bad = good;
    bad[map[victim].offset + map[victim].length / 2] ^= 0x10;
    fixture::write_file(dir / "flip.chd", bad);
    DiscImage img;
    disc_image_init(&img);
    ASSERT_TRUE(disc_open(&img, (dir / "flip.chd").string()));
    uint8_t sector[kSector];
    int failed = 0;
    for (uint32_t lba = 0; lba < D::kLeadOut; ++lba)
        if (!disc_read_raw_sector(&img, lba, sector)) ++failed;
    EXPECT_GT(failed, 0);
    EXPECT_LE(failed, 8);  // one hunk's frames at most
    disc_image_destroy(&img);
}
