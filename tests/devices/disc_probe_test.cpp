/*
 * Checks what probing a disc image reports: volume id, serial, region, track table, checksum,
 * fingerprint and the exact error texts. Tests build small images, run them through the probe
 * helper and compare fields of the returned result; the final test calls the serial, region, path
 * and byte-search functions directly. Opening the image, finding an ISO volume and reading the
 * track table are reported by separate flags, so one may fail while another succeeds. Error
 * messages are mostly compared word for word, so a change of wording has to be made here too.
 */
#include "devices/disc_probe.h"

#include "disc_fixture.h"
#include "host/services/hash.h"

#include <gtest/gtest.h>

using namespace fixture;

namespace {

// Gives the lower-case hex form of the digest, taking the high four bits of each byte first, so
// that expected fingerprints can be written as their source text.
std::string sha_hex(const std::string& text) {
    uint8_t d[32];
    hash_sha256(text.data(), text.size(), d);
    std::string s;
    for (uint8_t b : d) {
        s += "0123456789abcdef"[b >> 4];
        s += "0123456789abcdef"[b & 15];
    }
    return s;
}

// Returns a new result for each call, so nothing carries over when a test probes several files. By
// default no checksum is compared or computed.
DiscProbeResult probe(const std::filesystem::path& p, const std::string& id = "",
                      uint32_t crc = 0, bool compare = false, bool compute = false) {
    DiscProbeResult r;
    disc_probe_image(&r, p, id, crc, compare, compute, nullptr);
    return r;
}

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(DiscProbe, RawAndIsoGiveSerialAndRegion) {
    TempDir dir;
    auto iso = make_iso();
    write_file(dir / "g.iso", iso);
    write_file(dir / "g.bin", to_raw(iso));
    for (const char* name : {"g.bin", "g.iso"}) {
        DiscProbeResult r = probe(dir / name);
        EXPECT_TRUE(r.opened) << name;
        EXPECT_TRUE(r.iso);
        // Unlike the volume id of an opened disc image, this one keeps the space inside the name.
        EXPECT_EQ(r.volume_id, "MY DISC");
        // Comes from the BOOT line in SYSTEM.CNF: SLES_999.99 loses its dot, and the underscore
        // becomes a hyphen. The region then follows from the letters.
        EXPECT_EQ(r.serial, "SLES-99999");
        EXPECT_EQ(r.region, "PAL");
        EXPECT_TRUE(r.toc_opened);
        EXPECT_EQ(r.tracks, 1);
        EXPECT_EQ(r.lead_out, IsoLayout::kSectors);
        EXPECT_TRUE(r.netplay_ok);
        EXPECT_EQ(r.error, "");
        EXPECT_FALSE(r.crc_computed);
    }
}

TEST(DiscProbe, CrcOfWholeFile) {
    TempDir dir;
    auto raw = to_raw(make_iso());
    write_file(dir / "g.bin", raw);
    // The checksum covers the file as stored, frame headers included, so the .iso of the same disc
    // would have a different one.
    uint32_t want = hash_crc32(raw.data(), raw.size());
    DiscProbeResult r = probe(dir / "g.bin", "", want, true, true);
    EXPECT_TRUE(r.crc_computed);
    EXPECT_EQ(r.crc32, want);
    EXPECT_TRUE(r.crc_requested);
    EXPECT_TRUE(r.crc_matches);
    // Flipping a single bit of the expected value must turn the match off, while the checksum
    // itself is still computed.
    r = probe(dir / "g.bin", "", want ^ 1, true, true);
    EXPECT_TRUE(r.crc_computed);
    EXPECT_FALSE(r.crc_matches);
}

TEST(DiscProbe, GameIdSearch) {
    TempDir dir;
    write_file(dir / "g.iso", make_iso("BOOT = cdrom:\\SCES_999.99;1\n"));
    // The image contains SCES_999.99, so an id of four letters, a hyphen and five digits is also
    // matched in its on-disc spelling, whatever its case.
    DiscProbeResult r = probe(dir / "g.iso", "sces-99999");
    EXPECT_TRUE(r.id_requested);
    EXPECT_TRUE(r.id_found);
    r = probe(dir / "g.iso", "SCES-12345");
    EXPECT_FALSE(r.id_found);
    // Another length is searched only as written (upper-cased).
    r = probe(dir / "g.iso", "sces_999");
    EXPECT_TRUE(r.id_found);
    // Without the hyphen the id is nine characters long and is searched for literally, and that
    // text does not occur in the image.
    r = probe(dir / "g.iso", "SCES99999");
    EXPECT_FALSE(r.id_found);
}

TEST(DiscProbe, ShortFileHasNoDescriptor) {
    TempDir dir;
    // One byte less than 17 sectors of 2048 bytes, so the descriptor sector 16 is incomplete.
    write_file(dir / "short.iso", std::vector<uint8_t>(34815, 0));
    DiscProbeResult r = probe(dir / "short.iso");
    EXPECT_TRUE(r.opened);
    EXPECT_FALSE(r.iso);
    EXPECT_EQ(r.error, "No ISO9660 CD001 header was found at the standard PS1 disc locations.");
    EXPECT_EQ(r.region, "");
    // With no serial on the disc, the region is taken from the requested id instead.
    r = probe(dir / "short.iso", "SLUS-00001");
    EXPECT_EQ(r.region, "NTSC-U");
}

// A cut-off raw dump is not probed as a 2,048-byte image (where its volume
// descriptor would still be found at the raw offset): the probe says it is
// truncated.
TEST(DiscProbe, TruncatedRawDumpIsReportedNotOpened) {
    TempDir dir;
    std::vector<uint8_t> raw = to_raw(make_iso());
    // Removes 1177 bytes, leaving 74087, one byte under 31.5 sectors. The nearest whole size is
    // therefore rounded down to 31 sectors, or 72912 bytes.
    raw.resize(raw.size() - 2352 / 2 - 1);  // just under 31.5 sectors
    write_file(dir / "cut.bin", raw);
    DiscProbeResult r = probe(dir / "cut.bin");
    EXPECT_FALSE(r.opened);
    EXPECT_FALSE(r.iso);
    EXPECT_NE(r.error.find("is truncated: it holds raw 2,352-byte sectors, but its size (74087 bytes)"),
              std::string::npos)
        << r.error;
    EXPECT_NE(r.error.find("the nearest whole-sector size is 72912 bytes"), std::string::npos) << r.error;
}

TEST(DiscProbe, FallbackAndMissingImages) {
    TempDir dir;
    write_file(dir / "data.bin", to_raw(make_iso()));
    write_text(dir / "g.cue",
               "FILE \"data.bin\" BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n"
               "FILE \"audio.bin\" BINARY\n TRACK 02 AUDIO\n  INDEX 01 00:00:00\n");
    DiscProbeResult r = probe(dir / "g.cue");
    // audio.bin is never written, so the sheet cannot be opened as a whole. The probe falls back
    // to data.bin alone, which is why one track is reported and the serial is still found.
    EXPECT_TRUE(r.fell_back);
    EXPECT_TRUE(r.toc_opened);
    EXPECT_EQ(r.tracks, 1);
    EXPECT_EQ(r.serial, "SLES-99999");

    write_text(dir / "lost.cue", "FILE \"nothing.bin\" BINARY\n");
    // With nothing to fall back to there is no image: the sheet's own text is
    // never probed as one, and the error says what the sheet lacks.
    r = probe(dir / "lost.cue");
    EXPECT_FALSE(r.toc_opened);
    EXPECT_FALSE(r.opened);
    EXPECT_EQ(r.error, "The cue sheet \"lost.cue\" references files that are not next to it: \"nothing.bin\".");

    r = probe(dir / "absent.iso");
    EXPECT_FALSE(r.opened);
    EXPECT_FALSE(r.netplay_ok);  // follows the failed table-of-contents open
    EXPECT_EQ(r.error, "Could not open the disc image or its CUE-referenced BIN file.");
    // A folder where the image should be is named for what it is.
    fs::create_directories(dir / "folder.iso");
    r = probe(dir / "folder.iso");
    EXPECT_FALSE(r.opened);
    EXPECT_EQ(r.error, "Could not open the disc image or its CUE-referenced BIN file. " +
                           (dir / "folder.iso").string() + " is a directory, not a disc image file.");

    // The extension alone selects this message, since the file does not exist.
    r = probe(dir / "absent.chd");
    EXPECT_FALSE(r.opened);
    EXPECT_EQ(r.error, "Could not open or decode the CHD disc image.");
}

TEST(DiscProbe, TocFingerprintText) {
    TempDir dir;
    // 2048000 bytes are not a multiple of 2352, so the file counts as 1000 sectors of 2048. It is
    // all zeros, which shows that the fingerprint needs no ISO volume.
    write_file(dir / "big.iso", std::vector<uint8_t>(1000 * 2048, 0));
    DiscProbeResult r = probe(dir / "big.iso");
    EXPECT_EQ(r.lead_out, 1000u);
    // The fingerprint is the SHA-256 of this text, so changing the field order, the line ends or
    // the version line changes every fingerprint. The a field is 1 for audio tracks.
    EXPECT_EQ(r.toc_fingerprint,
              sha_hex("kelvane-toc-v1\ntracks=1\nleadout=1000\nt=1,a=0,start=0,pregap=0\n"));

    write_file(dir / "data.bin", to_raw(make_iso(default_cnf(), 1000)));
    write_file(dir / "audio.bin", audio_frames(300, 1));
    write_text(dir / "two.cue",
               "FILE \"data.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
               "FILE \"audio.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n"
               "    INDEX 01 00:02:00\n");
    r = probe(dir / "two.cue");
    EXPECT_EQ(r.tracks, 2);
    // Track 2 has its pregap on 1000, right after the data file, and starts 150 frames later on
    // 1150; the lead-out is 1000 + 300.
    EXPECT_EQ(r.toc_fingerprint,
              sha_hex("kelvane-toc-v1\ntracks=2\nleadout=1300\nt=1,a=0,start=0,pregap=0\n"
                      "t=2,a=1,start=1150,pregap=1000\n"));
}

TEST(DiscProbe, VolumeIdKeepsInnerSpaces) {
    TempDir dir;
    auto iso = make_iso();
    // Clears the whole 32-byte field first so that nothing of the old name remains. Trailing tabs
    // and spaces are trimmed, but the space between A and B stays.
    std::memset(iso.data() + 16 * 2048 + 40, ' ', 32);
    std::memcpy(iso.data() + 16 * 2048 + 40, "A B\t \t", 6);
    write_file(dir / "g.iso", iso);
    EXPECT_EQ(probe(dir / "g.iso").volume_id, "A B");
}

TEST(BootLine, SerialsFromBootLines) {
    // The cases cover both slashes, a doubled one, a subdirectory, and a first path without a
    // serial, after which the search goes on to the next "cdrom:". The last shows that the prefix
    // may sit inside a longer word and that separators in the serial are optional.
    struct Case { const char* text; const char* serial; } cases[] = {
        {"BOOT = cdrom:\\SLES_999.99;1", "SLES-99999"},
        {"BOOT=cdrom:/SCPS_999.99;1", "SCPS-99999"},
        {"BOOT = CDROM:\\\\DIR\\SLUS_123.45;1", "SLUS-12345"},
        {"BOOT = cdrom:PSX.EXE;1\nlater cdrom:\\SCUS_941.63", "SCUS-94163"},
        {"BOOT = cdrom:PSX.EXE;1", ""},
        {"cdrom:", ""},
        {"xcdrom:ABCD12345", "ABCD-12345"},
    };
    for (const auto& c : cases) {
        std::string t = c.text;
        EXPECT_EQ(disc_parse_boot_path(reinterpret_cast<const uint8_t*>(t.data()), t.size()),
                  c.serial)
            << c.text;
    }
    EXPECT_EQ(disc_normalize_serial("SLES_999.99"), "SLES-99999");
    // Lower case is accepted, and reading stops after five digits, so the trailing "1x" is
    // ignored.
    EXPECT_EQ(disc_normalize_serial("sles-999.991x"), "SLES-99999");
    EXPECT_EQ(disc_normalize_serial("SLE_9999.99"), "");
    // Only the leading letters count for the region, so the number may be incomplete or absent.
    EXPECT_EQ(disc_region_for_serial("scps-1"), "NTSC-J");
    EXPECT_EQ(disc_region_for_serial("ESPM"), "NTSC-J");
    EXPECT_EQ(disc_region_for_serial("SCE"), "");
    EXPECT_EQ(disc_region_for_serial("ABCD-12345"), "");
    // The extension is compared without regard to case but must match in full, so ".chdx" does not
    // qualify.
    EXPECT_TRUE(disc_path_is_chd("x/G.CHD"));
    EXPECT_FALSE(disc_path_is_chd("x/g.chdx"));
    EXPECT_TRUE(disc_bytes_contain(bytes_of("abc\0def"), "c"));
    EXPECT_FALSE(disc_bytes_contain(bytes_of("ab"), "abc"));
    EXPECT_FALSE(disc_bytes_contain(bytes_of("ab"), ""));
}
