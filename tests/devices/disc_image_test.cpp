/*
 * Exercises opening disc images, reading their sectors, building track tables from cue sheets,
 * generating subchannel Q and looking up files in the ISO 9660 volume. Each test writes its files
 * into its own temporary directory, opens them through the Image wrapper and then checks both
 * return values and the fields filled in by the open. A successful open has to come first, since
 * the sector, track and directory calls all work on that state. Refused inputs are tested beside
 * accepted ones, so a change in how sizes or cue sheets are judged shows up from both sides.
 */
#include "devices/disc_image.h"

#include "disc_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace fixture;

namespace {

// Pairs init with destroy, so an early return from a failed ASSERT still releases the image. Tests
// declare it after their TempDir, and it is therefore destroyed before the directory is removed.
struct Image {
    DiscImage img;
    Image() { disc_image_init(&img); }
    ~Image() { disc_image_destroy(&img); }
    DiscImage* operator->() { return &img; }
    DiscImage* get() { return &img; }
};

std::string path_of(const TempDir& d, const char* name) { return (d / name).string(); }

}  // namespace

TEST(DiscImage, RawAndIsoSingleFiles) {
    TempDir dir;
    auto iso = make_iso();
    write_file(dir / "g.iso", iso);
    write_file(dir / "g.bin", to_raw(iso));

    for (const char* name : {"g.bin", "g.iso"}) {
        bool raw = std::string(name) == "g.bin";
        Image im;
        ASSERT_TRUE(disc_open(im.get(), path_of(dir, name))) << name;
        EXPECT_EQ(disc_total_sectors(im.get()), IsoLayout::kSectors);
        EXPECT_EQ(disc_track_count(im.get()), 1);
        EXPECT_FALSE(disc_track_is_audio(im.get(), 1));
        EXPECT_EQ(disc_track_start_lba(im.get(), 1), 0u);
        EXPECT_EQ(im->image_path, path_of(dir, name));
        // The descriptor holds "MY DISC"; the space inside the name is dropped here, whereas the
        // disc probe keeps it.
        EXPECT_EQ(im->volume_id, "MYDISC");
        EXPECT_EQ(im->root_extent, IsoLayout::kRoot);
        EXPECT_EQ(im->root_size, 2048u);

        uint8_t user[2048];
        // Works for both layouts: in the raw file the 2048 user bytes sit 24 bytes into each
        // 2352-byte frame.
        ASSERT_TRUE(disc_read_user_sector(im.get(), IsoLayout::kData, user));
        EXPECT_EQ(user[5], data_byte(5));
        uint8_t rawbuf[2352];
        // Only the raw file has whole frames to return; for the 2048-byte image the call must fail
        // instead of making up headers.
        EXPECT_EQ(disc_read_raw_sector(im.get(), 16, rawbuf), raw) << name;
        if (raw) {
            EXPECT_EQ(rawbuf[1], 0xFF);
            EXPECT_EQ(rawbuf[15], 2);
        }
        // Valid sectors are 0 to 31, so 32 is the first one past the end.
        EXPECT_FALSE(disc_read_user_sector(im.get(), IsoLayout::kSectors, user));
        // A failed read does not poison the next one.
        EXPECT_TRUE(disc_read_user_sector(im.get(), 0, user));
    }
}

TEST(DiscImage, SectorSizeFromFileSize) {
    TempDir dir;
    // When both sector sizes divide the file evenly, 2352 wins, giving 512 sectors and not 588.
    write_file(dir / "both.img", std::vector<uint8_t>(1204224, 1));  // 512 * 2352 = 588 * 2048
    write_file(dir / "odd.img", std::vector<uint8_t>(2352 * 3 + 100, 1));
    write_file(dir / "empty.img", {});
    Image a;
    ASSERT_TRUE(disc_open(a.get(), path_of(dir, "both.img")));
    EXPECT_EQ(disc_total_sectors(a.get()), 512u);
    uint8_t raw[2352];
    EXPECT_TRUE(disc_read_raw_sector(a.get(), 511, raw));
    Image b;
    ASSERT_TRUE(disc_open(b.get(), path_of(dir, "odd.img")));
    // 7156 bytes are no multiple of 2352, so the size is divided by 2048 and the partial sector
    // dropped, leaving 3 sectors.
    EXPECT_EQ(disc_total_sectors(b.get()), (2352u * 3 + 100) / 2048);
    EXPECT_FALSE(disc_read_raw_sector(b.get(), 0, raw));
    // Three sectors cannot reach the volume descriptor in sector 16. The image still opens, but
    // without volume data.
    EXPECT_EQ(b->volume_id, "");
    EXPECT_EQ(b->root_extent, 0u);
    Image c;
    EXPECT_FALSE(disc_open(c.get(), path_of(dir, "empty.img")));
}

// A raw dump cut short is no 2,048-byte image: it is refused with its size
// and the nearest whole-sector size, while a proper .iso of any size opens.
TEST(DiscImage, TruncatedRawDumpIsRefused) {
    TempDir dir;
    std::vector<uint8_t> raw = to_raw(make_iso());  // 32 raw sectors, 75,264 bytes
    // 74264 bytes are about 31.57 raw sectors, so the nearest whole size is 32 sectors, or 75264
    // bytes. The file still starts with a raw sync pattern, while plain.iso below starts with
    // zeros.
    raw.resize(raw.size() - 1000);
    write_file(dir / "cut.bin", raw);
    std::vector<uint8_t> iso = make_iso();
    iso.resize(iso.size() + 100);  // not a whole number of either sector size
    write_file(dir / "plain.iso", iso);
    Image a;
    EXPECT_FALSE(disc_open(a.get(), path_of(dir, "cut.bin")));
    EXPECT_FALSE(a->open);
    uint64_t size = 0;
    // disc_open only returns success or failure, so the message is checked by calling the layout
    // check directly on a descriptor and the size obtained with it.
    const PlatformFd fd(platform_open_regular(dir / "cut.bin", UINT64_MAX, &size, nullptr));
    ASSERT_TRUE(fd);
    EXPECT_EQ(disc_layout_problem(fd.get(), size, "cut.bin"),
              "The disc image cut.bin is truncated: it holds raw 2,352-byte sectors, but its size (74264 bytes) "
              "is not a whole number of them (the nearest whole-sector size is 75264 bytes). Dump or download "
              "the image again.");
    // Through a cue sheet the data file is checked the same way.
    write_text(dir / "cut.cue", "FILE \"cut.bin\" BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n");
    Image b;
    EXPECT_FALSE(disc_open(b.get(), path_of(dir, "cut.cue")));
    Image c;
    ASSERT_TRUE(disc_open(c.get(), path_of(dir, "plain.iso")));
    EXPECT_EQ(c->volume_id, "MYDISC");
}

TEST(DiscImage, FailedOpenLeavesImageClosed) {
    TempDir dir;
    write_file(dir / "g.bin", to_raw(make_iso()));
    Image im;
    ASSERT_TRUE(disc_open(im.get(), path_of(dir, "g.bin")));
    // Reuses an image that is already open: a failed open must not leave the earlier disc
    // readable, so the sector count drops to zero and the read and subchannel calls below fail.
    EXPECT_FALSE(disc_open(im.get(), path_of(dir, "missing.bin")));
    EXPECT_FALSE(im->open);
    EXPECT_EQ(disc_total_sectors(im.get()), 0u);
    uint8_t buf[2352];
    EXPECT_FALSE(disc_read_raw_sector(im.get(), 0, buf));
    EXPECT_FALSE(disc_read_user_sector(im.get(), 0, buf));
    bool valid = false;
    EXPECT_FALSE(disc_subchannel_q(im.get(), 0, buf, &valid));
    // Until a compressed-image reader is part of the build, .chd never opens.
    write_file(dir / "g.chd", std::vector<uint8_t>(4096, 0));
    EXPECT_FALSE(disc_open(im.get(), path_of(dir, "g.chd")));
}

TEST(DiscImage, TwoFileCueTrackTable) {
    TempDir dir;
    write_file(dir / "data.bin", to_raw(make_iso(default_cnf(), 1000)));
    write_file(dir / "audio.bin", audio_frames(300, 9));
    write_text(dir / "g.cue",
               "FILE \"data.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
               "FILE \"audio.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n"
               "    INDEX 01 00:02:00\n");
    Image im;
    ASSERT_TRUE(disc_open(im.get(), path_of(dir, "g.cue")));
    // The path recorded is that of the first data file, not of the cue sheet that was opened.
    EXPECT_EQ(im->image_path, path_of(dir, "data.bin"));
    EXPECT_EQ(disc_total_sectors(im.get()), 1300u);
    ASSERT_EQ(disc_track_count(im.get()), 2);
    EXPECT_TRUE(disc_track_is_audio(im.get(), 2));
    // audio.bin follows the 1000 sectors of data.bin, so its INDEX 00 falls on 1000. INDEX 01 at
    // 00:02:00 is 150 frames later, on 1150.
    EXPECT_EQ(disc_track_pregap_lba(im.get(), 2), 1000u);
    EXPECT_EQ(disc_track_start_lba(im.get(), 2), 1150u);
    // An unknown track number yields 0, the same value as a track that really starts at sector 0.
    EXPECT_EQ(disc_track_start_lba(im.get(), 7), 0u);
    uint8_t raw[2352];
    // Sector 1001 is the second frame of audio.bin, so reading must switch files and subtract that
    // file's first sector.
    ASSERT_TRUE(disc_read_raw_sector(im.get(), 1001, raw));
    auto expect = audio_frames(300, 9);
    EXPECT_EQ(0, std::memcmp(raw, expect.data() + 2352, 2352));
    EXPECT_EQ(im->volume_id, "MYDISC");

    // Subchannel Q inside track 2's pregap still reports track 1.
    uint8_t q[12];
    bool valid = false;
    ASSERT_TRUE(disc_subchannel_q(im.get(), 1100, q, &valid));
    // The high digit 4 marks a data track; the audio track below has 0 there. Track numbers and
    // times are in BCD.
    EXPECT_EQ(q[0], 0x41);
    EXPECT_EQ(q[1], 0x01);
    EXPECT_EQ(q[3], 0x00);
    EXPECT_EQ(q[4], 0x14);  // 1100 frames = 14 s 50 f
    EXPECT_EQ(q[5], 0x50);
    // This is sector 5882, far beyond the 1300 on the disc, yet Q must still be produced. Relative
    // to the start of track 2 it is 4732 frames: 1 minute, 3 seconds and 7 frames.
    ASSERT_TRUE(disc_subchannel_q(im.get(), 1150 + 4500 + 75 * 3 + 7, q, &valid));
    EXPECT_EQ(q[0], 0x01);
    EXPECT_EQ(q[1], 0x02);
    EXPECT_EQ(q[3], 0x01);
    EXPECT_EQ(q[4], 0x03);
    EXPECT_EQ(q[5], 0x07);
}

TEST(DiscImage, CueRefusals) {
    TempDir dir;
    write_file(dir / "d.bin", to_raw(make_iso()));
    // d.bin is a valid image, so the refusal has to come from the second FILE line. The same holds
    // for miss.cue.
    write_text(dir / "wave.cue", "FILE \"d.bin\" BINARY\nFILE \"a.wav\" WAVE\n");
    write_text(dir / "none.cue", "REM empty\n");
    write_text(dir / "miss.cue", "FILE \"d.bin\" BINARY\nFILE \"gone.bin\" BINARY\n");
    // A FIFO exists as a path but is no regular file. A plain blocking open for reading would wait
    // for a writer and hang the test.
    mkfifo((dir / "fifo.bin").c_str(), 0600);
    write_text(dir / "fifo.cue", "FILE \"fifo.bin\" BINARY\n");
    write_text(dir / "notrack.cue", "FILE \"d.bin\" BINARY\n");
    for (const char* bad : {"wave.cue", "none.cue", "miss.cue", "fifo.cue"}) {
        Image im;
        EXPECT_FALSE(disc_open(im.get(), path_of(dir, bad))) << bad;
    }
    Image im;
    // A FILE line without any TRACK is accepted and gives a single track numbered 1.
    ASSERT_TRUE(disc_open(im.get(), path_of(dir, "notrack.cue")));
    ASSERT_EQ(disc_track_count(im.get()), 1);
    EXPECT_EQ(im->tracks[0].number, 1u);
}

TEST(SubchannelQ, BytesAtLbaZero) {
    TempDir dir;
    write_file(dir / "g.iso", make_iso());
    Image im;
    ASSERT_TRUE(disc_open(im.get(), path_of(dir, "g.iso")));
    uint8_t q[12];
    bool valid = false;
    ASSERT_TRUE(disc_subchannel_q(im.get(), 0, q, &valid));
    EXPECT_TRUE(valid);
    // Relative time is zero at the start of the track, while absolute time is already two seconds
    // because of the 150-frame offset; that is the lone 0x02.
    const uint8_t expect[12] = {0x41, 0x01, 0x01, 0, 0, 0, 0, 0x02, 0, 0, 0x30, 0x20};
    EXPECT_EQ(0, std::memcmp(q, expect, 12));
    // Both output pointers are required, and either one being null makes the call fail.
    EXPECT_FALSE(disc_subchannel_q(im.get(), 0, nullptr, &valid));
    EXPECT_FALSE(disc_subchannel_q(im.get(), 0, q, nullptr));
}

TEST(Iso9660, LookupsAndListing) {
    TempDir dir;
    write_file(dir / "g.bin", to_raw(make_iso()));
    Image im;
    ASSERT_TRUE(disc_open(im.get(), path_of(dir, "g.bin")));
    auto root = disc_iso_list_path(im.get(), "");
    // The root holds six records, but the entries for itself and its parent are left out. Names
    // also lose their ";1" version suffix.
    ASSERT_EQ(root.size(), 4u);
    EXPECT_EQ(root[0].name, "DATA.BIN");
    EXPECT_TRUE(root[1].directory);

    IsoDirEntry e;
    // Lookups ignore case and accept either slash as separator, including a leading one.
    ASSERT_TRUE(disc_iso_find(im.get(), "system.cnf", &e));
    EXPECT_EQ(e.name, "SYSTEM.CNF");
    EXPECT_EQ(e.extent, IsoLayout::kCnf);
    EXPECT_TRUE(disc_iso_find(im.get(), "\\SYSTEM.CNF", &e));
    ASSERT_TRUE(disc_iso_find(im.get(), "MOVIE/intro.str", &e));
    EXPECT_EQ(e.extent, IsoLayout::kIntro);
    EXPECT_TRUE(disc_iso_find(im.get(), "movie\\INTRO.STR", &e));
    // INTRO.STR is a file, so a path that continues below it must fail rather than treat its data
    // as directory records.
    EXPECT_FALSE(disc_iso_find(im.get(), "MOVIE/INTRO.STR/X", &e));
    EXPECT_FALSE(disc_iso_find(im.get(), "A/B/C", &e));
    EXPECT_FALSE(disc_iso_find(im.get(), "NOPE.TXT", &e));
    // A zero-length directory counts as one sector.
    auto movie = disc_iso_list_path(im.get(), "movie");
    ASSERT_EQ(movie.size(), 1u);
    EXPECT_EQ(movie[0].name, "INTRO.STR");
}

TEST(Iso9660, ReadFileCapacities) {
    TempDir dir;
    write_file(dir / "g.iso", make_iso());
    Image im;
    ASSERT_TRUE(disc_open(im.get(), path_of(dir, "g.iso")));
    // The 0xEE fill acts as a guard: a byte that still holds it was not written by the read.
    std::vector<uint8_t> buf(8192, 0xEE);
    EXPECT_EQ(disc_iso_read_file(im.get(), "SMALL.TXT", buf.data(), 2047), 68u);
    EXPECT_EQ(buf[0], 'a');
    EXPECT_EQ(buf[68], 0xEE);
    // The capacity is one byte short of a sector, so copying a whole sector straight into the
    // buffer would overwrite the guard at 2047.
    EXPECT_EQ(disc_iso_read_file(im.get(), "DATA.BIN", buf.data(), 2047), 2047u);
    EXPECT_EQ(buf[2047], 0xEE);
    EXPECT_EQ(disc_iso_read_file(im.get(), "DATA.BIN", buf.data(), 5000), 5000u);
    // Checks the first byte, the first byte of the second sector and the last byte, which lies 903
    // bytes into the third.
    for (size_t i : {0u, 2048u, 4999u}) EXPECT_EQ(buf[i], data_byte(i)) << i;
    // The image holds 0xBB at this position, so an overrun would be visible.
    EXPECT_EQ(buf[5000], 0xEE);
    EXPECT_EQ(disc_iso_read_file(im.get(), "DATA.BIN", nullptr, 5000), 0u);
    EXPECT_EQ(disc_iso_read_file(im.get(), "MISSING", buf.data(), 5000), 0u);
}

TEST(Iso9660, HostileDirectoryRecords) {
    TempDir dir;
    auto iso = make_iso();
    // The root directory claims 4 GiB: the listing neither allocates that
    // much nor reads past the disc.
    put_both32(iso.data() + 16 * 2048 + 156 + 10, 0xFFFFF000u);
    // A record whose name length runs past its own record and the sector.
    uint8_t* last = iso.data() + IsoLayout::kRoot * 2048 + 2048 - 40;
    std::memset(last, 0, 40);
    last[0] = 40;
    // The name would start at byte 33 and end at 283, although the record has 40 bytes and only
    // those 40 are left in the sector.
    last[32] = 250;
    write_file(dir / "g.iso", iso);
    Image im;
    ASSERT_TRUE(disc_open(im.get(), path_of(dir, "g.iso")));
    EXPECT_EQ(im->root_size, 0xFFFFF000u);
    // The volume opens, but an impossible directory size makes the whole listing empty and lookups
    // fail, even though the first sector holds good records.
    EXPECT_TRUE(disc_iso_list_path(im.get(), "").empty());
    IsoDirEntry e;
    EXPECT_FALSE(disc_iso_find(im.get(), "SYSTEM.CNF", &e));

    auto iso2 = make_iso();
    // The pointer refers to the first image's buffer, which must stay alive until this copy. Here
    // the root size is left correct, so only the broken record differs.
    std::memcpy(iso2.data() + IsoLayout::kRoot * 2048 + 2048 - 40, last, 40);
    write_file(dir / "h.iso", iso2);
    Image im2;
    ASSERT_TRUE(disc_open(im2.get(), path_of(dir, "h.iso")));
    auto root = disc_iso_list_path(im2.get(), "");
    EXPECT_EQ(root.size(), 4u);  // the broken record gives no entry
}
