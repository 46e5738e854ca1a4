// Compressed images through a fake reader: the track metadata walk, pregap
// spans, frame placement inside hunks and the hunk cache.
#include "devices/disc_image.h"
#include "devices/disc_probe.h"

#include "disc_fixture.h"
#include "host/services/hash.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

using namespace fixture;

// The reader's handle stands for one of these (the real reader owns the
// name ChdFile).
struct FakeChd {
    uint32_t hunk_bytes = 19584;
    std::vector<std::string> cht2;   // one entry per track
    std::vector<std::string> chtr;   // used where cht2 has none
    std::vector<uint8_t> frames;     // 2448-byte frames in file order
    std::set<uint32_t> bad_hunks;
    int reads = 0;
    int closes = 0;
};

namespace {

std::map<std::string, FakeChd> g_files;

FakeChd* fake(ChdFile* f) { return reinterpret_cast<FakeChd*>(f); }

int fake_open(const char* path, ChdFile** out) {
    auto it = g_files.find(path);
    if (it == g_files.end()) return 1;
    *out = reinterpret_cast<ChdFile*>(&it->second);
    return 0;
}
uint32_t fake_hunk_bytes(ChdFile* f) { return fake(f)->hunk_bytes; }
int fake_metadata(ChdFile* file, uint32_t tag, uint32_t index, char* out, uint32_t len,
                  uint32_t* result) {
    FakeChd* f = fake(file);
    const auto& list = tag == 0x43485432u ? f->cht2 : f->chtr;
    if (index >= list.size() || list[index].empty()) return kChdErrMetadataNotFound;
    std::string s = list[index].substr(0, len);
    std::memcpy(out, s.data(), s.size());
    *result = uint32_t(s.size());
    return 0;
}
int fake_read_hunk(ChdFile* file, uint32_t hunk, uint8_t* buf) {
    FakeChd* f = fake(file);
    ++f->reads;
    if (f->bad_hunks.count(hunk)) return 5;
    size_t off = size_t(hunk) * f->hunk_bytes;
    std::memset(buf, 0, f->hunk_bytes);
    if (off < f->frames.size())
        std::memcpy(buf, f->frames.data() + off, std::min<size_t>(f->hunk_bytes, f->frames.size() - off));
    return 0;
}
void fake_close(ChdFile* f) { ++fake(f)->closes; }

// Frame content: the 2352 bytes of frame number n (in file order).
uint8_t frame_byte(uint32_t n, uint32_t i) { return uint8_t(n * 13 + i); }

void fill_frames(FakeChd& f, uint32_t count) {
    f.frames.assign(size_t(count) * 2448, 0);
    for (uint32_t n = 0; n < count; ++n)
        for (uint32_t i = 0; i < 2352; ++i) f.frames[size_t(n) * 2448 + i] = frame_byte(n, i);
}

std::string cht2(int track, const char* type, int frames, int pregap = 0,
                 const char* pgtype = "MODE1") {
    return "TRACK:" + std::to_string(track) + " TYPE:" + type + " SUBTYPE:NONE FRAMES:" +
           std::to_string(frames) + " PREGAP:" + std::to_string(pregap) + " PGTYPE:" + pgtype +
           " PGSUB:NONE POSTGAP:0";
}

class Chd : public ::testing::Test {
protected:
    void SetUp() override {
        DiscChdOps ops{fake_open, fake_hunk_bytes, fake_metadata, fake_read_hunk, fake_close};
        disc_set_chd_ops(&ops);
        disc_image_init(&img);
    }
    void TearDown() override {
        disc_image_destroy(&img);
        disc_set_chd_ops(nullptr);
        g_files.clear();
    }
    // Registers a fake under a real (empty) file so the path exists.
    FakeChd& add(const std::string& name) {
        std::string p = (dir / name).string();
        write_file(p, {0});
        return g_files[p];
    }
    bool open(const std::string& name) { return disc_open(&img, (dir / name).string()); }
    TempDir dir;
    DiscImage img;
};

}  // namespace

TEST_F(Chd, MetadataRules) {
    struct Case { const char* name; std::vector<std::string> meta; uint32_t hunk; bool ok; } cases[] = {
        {"ok.chd", {cht2(1, "MODE2_RAW", 100)}, 19584, true},
        {"order.chd", {cht2(1, "MODE2_RAW", 100), cht2(3, "AUDIO", 100)}, 19584, false},
        {"hunk.chd", {cht2(1, "MODE2_RAW", 100)}, 4096, false},
        {"huge.chd", {cht2(1, "MODE2_RAW", 100)}, 2448u * 4096, false},
        {"type.chd", {cht2(1, "mode2_raw", 100)}, 19584, false},
        {"frames.chd", {cht2(1, "MODE2_RAW", 0)}, 19584, false},
        {"short.chd", {"TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:100"}, 19584, false},
        {"none.chd", {}, 19584, false},
    };
    for (const auto& c : cases) {
        FakeChd& f = add(c.name);
        f.cht2 = c.meta;
        f.hunk_bytes = c.hunk;
        EXPECT_EQ(open(c.name), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_FALSE(img.open) << c.name;
            EXPECT_EQ(f.closes, 1) << c.name;  // the file is let go on failure
        }
    }
    // The older metadata form is read where the newer one is absent.
    FakeChd& old = add("old.chd");
    old.chtr = {"TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:50"};
    ASSERT_TRUE(open("old.chd"));
    EXPECT_EQ(disc_total_sectors(&img), 50u);
    EXPECT_EQ(img.image_path, (dir / "old.chd").string());
    disc_close(&img);
    EXPECT_EQ(old.closes, 1);
}

TEST_F(Chd, PregapSpansAndFramePlacement) {
    FakeChd& f = add("a.chd");
    f.cht2 = {cht2(1, "MODE2_RAW", 1000), cht2(2, "AUDIO", 300, 150, "AUDIO")};
    fill_frames(f, 1300);
    ASSERT_TRUE(open("a.chd"));
    ASSERT_EQ(disc_track_count(&img), 2);
    EXPECT_EQ(disc_track_start_lba(&img, 2), 1150u);
    EXPECT_EQ(disc_track_pregap_lba(&img, 2), 1000u);
    EXPECT_TRUE(disc_track_is_audio(&img, 2));
    EXPECT_EQ(disc_total_sectors(&img), 1450u);
    uint8_t raw[2352];
    // The unstored pregap reads as zeros.
    std::memset(raw, 0xAA, sizeof raw);
    ASSERT_TRUE(disc_read_raw_sector(&img, 1149, raw));
    EXPECT_EQ(raw[0], 0);
    EXPECT_EQ(raw[2351], 0);
    // The track's first frame is file frame 1000, with its samples swapped.
    ASSERT_TRUE(disc_read_raw_sector(&img, 1150, raw));
    EXPECT_EQ(raw[0], frame_byte(1000, 1));
    EXPECT_EQ(raw[1], frame_byte(1000, 0));
    // Data frames come out as stored; user data of Mode 2 starts at byte 24.
    ASSERT_TRUE(disc_read_raw_sector(&img, 5, raw));
    EXPECT_EQ(raw[0], frame_byte(5, 0));
    uint8_t user[2048];
    ASSERT_TRUE(disc_read_user_sector(&img, 5, user));
    EXPECT_EQ(user[0], frame_byte(5, 24));
    EXPECT_FALSE(disc_read_raw_sector(&img, 1450, raw));

    // A pregap stored inside the track's frames adds no zero span.
    FakeChd& v = add("v.chd");
    v.cht2 = {cht2(1, "MODE2_RAW", 1000), cht2(2, "AUDIO", 300, 150, "VAUDIO")};
    fill_frames(v, 1300);
    ASSERT_TRUE(open("v.chd"));
    EXPECT_EQ(disc_track_start_lba(&img, 2), 1150u);
    EXPECT_EQ(disc_track_pregap_lba(&img, 2), 1000u);
    EXPECT_EQ(disc_total_sectors(&img), 1300u);
    ASSERT_TRUE(disc_read_raw_sector(&img, 1000, raw));
    EXPECT_EQ(raw[1], frame_byte(1000, 0));
}

TEST_F(Chd, TracksStartOnFourFrameGroups) {
    FakeChd& f = add("b.chd");
    f.cht2 = {cht2(1, "MODE1_RAW", 1001), cht2(2, "MODE1_RAW", 10)};
    fill_frames(f, 1016);
    ASSERT_TRUE(open("b.chd"));
    EXPECT_EQ(disc_track_start_lba(&img, 2), 1001u);
    uint8_t raw[2352];
    ASSERT_TRUE(disc_read_raw_sector(&img, 1001, raw));
    EXPECT_EQ(raw[0], frame_byte(1004, 0));
    uint8_t user[2048];
    ASSERT_TRUE(disc_read_user_sector(&img, 1001, user));  // Mode 1: data at byte 16
    EXPECT_EQ(user[0], frame_byte(1004, 16));
}

TEST_F(Chd, HunkCacheAndReadErrors) {
    FakeChd& f = add("c.chd");
    f.cht2 = {cht2(1, "MODE2_RAW", 64)};
    fill_frames(f, 64);
    f.bad_hunks = {2};
    ASSERT_TRUE(open("c.chd"));
    int before = f.reads;
    uint8_t raw[2352];
    for (uint32_t lba = 0; lba < 16; ++lba) ASSERT_TRUE(disc_read_raw_sector(&img, lba, raw));
    EXPECT_EQ(f.reads - before, 2);  // 8 frames a hunk: each hunk read once
    EXPECT_FALSE(disc_read_raw_sector(&img, 16, raw));
    f.bad_hunks.clear();
    EXPECT_TRUE(disc_read_raw_sector(&img, 16, raw));  // tried again
    EXPECT_EQ(raw[0], frame_byte(16, 0));
}

TEST_F(Chd, ProbeCountsUnstoredPregapAsZeros) {
    // A data track whose pregap is not stored, holding an ISO volume.
    auto raw = to_raw(make_iso());
    FakeChd& f = add("g.chd");
    f.cht2 = {cht2(1, "MODE2_RAW", 32, 2, "MODE2_RAW")};
    f.frames.assign(32 * 2448, 0);
    for (size_t n = 0; n < 32; ++n) std::memcpy(f.frames.data() + n * 2448, raw.data() + n * 2352, 2352);

    // The volume sits two sectors later on this disc, so it is not found at 16.
    DiscProbeResult r;
    disc_probe_image(&r, dir / "g.chd", "", 0, false, false, nullptr);
    EXPECT_TRUE(r.opened);
    EXPECT_FALSE(r.iso);
    EXPECT_EQ(r.error, "No ISO9660 CD001 header was found in the CHD data track.");

    FakeChd& g = add("h.chd");
    g.cht2 = {cht2(1, "MODE2_RAW", 30, 2, "MODE2_RAW")};
    // h: frames are the ISO's sectors 2..31 after a 2-frame unstored pregap.
    g.frames.assign(30 * 2448, 0);
    for (size_t n = 0; n < 30; ++n)
        std::memcpy(g.frames.data() + n * 2448, raw.data() + (n + 2) * 2352, 2352);
    std::vector<uint8_t> expect(2 * 2352, 0);
    expect.insert(expect.end(), raw.begin() + 2 * 2352, raw.end());
    uint32_t want = hash_crc32(expect.data(), expect.size());
    disc_probe_image(&r, dir / "h.chd", "SLES-99999", want, true, true, nullptr);
    EXPECT_TRUE(r.iso);
    EXPECT_EQ(r.serial, "SLES-99999");
    EXPECT_EQ(r.region, "PAL");
    EXPECT_TRUE(r.id_found);
    EXPECT_TRUE(r.toc_opened);
    EXPECT_EQ(r.lead_out, 32u);
    EXPECT_TRUE(r.crc_computed);
    EXPECT_EQ(r.crc32, want);
    EXPECT_TRUE(r.crc_matches);
    EXPECT_EQ(r.error, "");
}

// A hunk that fails its checksum is named once, with the sector that met
// it, and the image keeps the reason for whoever explains a failed boot.
TEST_F(Chd, DamagedHunkIsNamedOnce) {
    FakeChd& f = add("d.chd");
    f.cht2 = {cht2(1, "MODE2_RAW", 64)};
    fill_frames(f, 64);
    f.bad_hunks = {4};
    ASSERT_TRUE(open("d.chd"));
    EXPECT_EQ(disc_image_damage(&img), "");
    uint8_t raw[2352];
    testing::internal::CaptureStderr();
    EXPECT_FALSE(disc_read_raw_sector(&img, 33, raw));
    EXPECT_FALSE(disc_read_raw_sector(&img, 34, raw));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("kelvane: CHD " + (dir / "d.chd").string() + " is damaged: hunk 4 (sector 33): "),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("kelvane: CHD"), err.rfind("kelvane: CHD")) << "said once";
    EXPECT_EQ(disc_image_damage(&img).rfind("hunk 4 (sector 33): ", 0), 0u) << disc_image_damage(&img);

    // Start-up opens one disc several times: each opening keeps the reason,
    // the player is told once.
    testing::internal::CaptureStderr();
    for (int again = 0; again < 2; ++again) {
        ASSERT_TRUE(open("d.chd"));
        EXPECT_FALSE(disc_read_raw_sector(&img, 33, raw));
        EXPECT_EQ(disc_image_damage(&img).rfind("hunk 4 (sector 33): ", 0), 0u) << disc_image_damage(&img);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
