/*
 * Checks how cue sheets are parsed, how disc paths are compared and which file is finally mounted.
 * The parse tests write a sheet into a temporary folder, pass it to disc_parse_cue and look at the
 * files and tracks it lists. The mount tests give disc_resolve_mount an image or a sheet and check
 * the chosen path, the flags and the text meant for the user. Real files, folders and pipes are
 * created because whether a named file exists, and of what type it is, is part of the result.
 */
#include "devices/disc_cue.h"

#include "disc_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using fixture::TempDir;
using fixture::write_file;
using fixture::write_text;
namespace fs = std::filesystem;

namespace {

// The content is filler that no test looks at; callers pass sizes of whole sectors, 2352 or 2048
// bytes each.
std::vector<uint8_t> bytes(size_t n) { return std::vector<uint8_t>(n, 0x5A); }

}  // namespace

TEST(CueParse, TwoQuotedFilesWithIndexZero) {
    TempDir dir;
    write_file(dir / "Game (Disc 1) data.bin", bytes(2352));
    write_file(dir / "Game (Disc 1) audio.bin", bytes(2352));
    // The sheet has CRLF line ends and names with spaces and brackets, so a stray carriage return
    // or a name cut at a blank would fail the checks below.
    write_text(dir / "game.cue",
               "FILE \"Game (Disc 1) data.bin\" BINARY\r\n"
               "  TRACK 01 MODE2/2352\r\n"
               "    INDEX 01 00:00:00\r\n"
               "FILE \"Game (Disc 1) audio.bin\" BINARY\r\n"
               "  TRACK 02 AUDIO\r\n"
               "    INDEX 00 00:00:00\r\n"
               "    INDEX 01 00:02:00\r\n");
    CueSheet s = disc_parse_cue(dir / "game.cue");
    ASSERT_TRUE(s.read);
    ASSERT_EQ(s.files.size(), 2u);
    EXPECT_EQ(s.files[0].name, "Game (Disc 1) data.bin");
    // These come from different places: `binary` from the type word in the sheet, `exists` from
    // looking at the disk.
    EXPECT_TRUE(s.files[0].binary && s.files[0].exists);
    EXPECT_EQ(s.files[1].resolved_path, dir / "Game (Disc 1) audio.bin");
    ASSERT_EQ(s.tracks.size(), 2u);
    const CueTrackEntry& t1 = s.tracks[0];
    EXPECT_EQ(t1.track_number, 1u);
    EXPECT_FALSE(t1.audio);
    EXPECT_EQ(t1.file_index, 0u);
    EXPECT_EQ(t1.index1_frames, 0u);
    EXPECT_FALSE(t1.has_index0);
    const CueTrackEntry& t2 = s.tracks[1];
    EXPECT_EQ(t2.track_number, 2u);
    EXPECT_TRUE(t2.audio);
    EXPECT_EQ(t2.file_index, 1u);
    // Times are minutes, seconds and frames at 75 frames a second, so 00:02:00 is 2 * 75 = 150.
    // They count from the start of the track's own file, not from the start of the disc.
    EXPECT_EQ(t2.index1_frames, 150u);
    EXPECT_EQ(t2.index0_frames, 0u);
    // An INDEX 00 at time zero gives the same index0_frames as having none, so this flag is what
    // tells track 2 from track 1.
    EXPECT_TRUE(t2.has_index0);
    EXPECT_TRUE(disc_cue_usable(s));
    EXPECT_EQ(disc_cue_first_data_file(s), 0u);
}

TEST(CueParse, FileNamesResolveIgnoringCaseAndBackslashes) {
    TempDir dir;
    fs::create_directories(dir / "sub");
    write_file(dir / "sub" / "Track.Bin", bytes(2352));
    write_text(dir / "a.cue",
               "FILE \"SUB\\track.BIN\" BINARY\nTRACK 1 MODE1/2352\nINDEX 1 0:0:0\n");
    CueSheet s = disc_parse_cue(dir / "a.cue");
    ASSERT_EQ(s.files.size(), 1u);
    // The folder part is matched as written; only the file name is searched.
    EXPECT_FALSE(s.files[0].exists);
    // The folder is now spelled as on disk, while the file name still differs in case. The
    // backslash has to be taken as a folder separator for the file to be found.
    write_text(dir / "b.cue", "FILE \"sub\\track.BIN\" BINARY\n");
    s = disc_parse_cue(dir / "b.cue");
    ASSERT_EQ(s.files.size(), 1u);
    EXPECT_TRUE(s.files[0].exists);
    // The resolved path carries the spelling found on disk, Track.Bin, so it can be opened where
    // case matters.
    EXPECT_EQ(s.files[0].resolved_path, dir / "sub" / "Track.Bin");
}

TEST(CueParse, FileTypeTokens) {
    // The type word is compared whole and without regard to case, so "binary" counts and "BINARYX"
    // does not. A missing or different type still lists the file, just not as binary; a name that
    // is empty, unterminated or absent adds no entry.
    struct Case { const char* line; bool parsed; const char* name; bool binary; } cases[] = {
        {"FILE \"a.bin\" binary", true, "a.bin", true},
        {"FILE a.bin BINARY", true, "a.bin", true},
        {"FILE \"a.bin\" BINARYX", true, "a.bin", false},
        {"FILE \"a.wav\" WAVE", true, "a.wav", false},
        {"FILE \"a.mp3\" MP3", true, "a.mp3", false},
        {"FILE \"a.bin\" MOTOROLA", true, "a.bin", false},
        {"FILE \"a.bin\"", true, "a.bin", false},
        {"FILE \"\" BINARY", false, "", false},
        {"FILE \"unterminated BINARY", false, "", false},
        {"FILE    ", false, "", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_text(dir / "x.cue", std::string(c.line) + "\n");
        CueSheet s = disc_parse_cue(dir / "x.cue");
        ASSERT_EQ(s.files.size(), c.parsed ? 1u : 0u) << c.line;
        // A refused line leaves `files` empty, so files[0] below must not be touched.
        if (!c.parsed) continue;
        EXPECT_EQ(s.files[0].name, c.name) << c.line;
        EXPECT_EQ(s.files[0].binary, c.binary) << c.line;
    }
}

TEST(CueParse, RemLineMentioningFileIsAFileLine) {
    TempDir dir;
    write_file(dir / "d.bin", bytes(2352));
    // The word "file" counts in any case and in the middle of a line, and the word after it
    // becomes the name. The sheet thus gets a second FILE line between TRACK 01 and its INDEX 01.
    write_text(dir / "x.cue",
               "FILE \"d.bin\" BINARY\n"
               "TRACK 01 MODE2/2352\n"
               "REM this file was ripped\n"
               "INDEX 01 00:00:00\n");
    CueSheet s = disc_parse_cue(dir / "x.cue");
    // "was" is read as the name, and the REM line reset the current track.
    ASSERT_EQ(s.files.size(), 2u);
    EXPECT_EQ(s.files[1].name, "was");
    // A track enters the list when its INDEX 01 is read. Here that line comes when no track is
    // current any more, so track 1 is lost altogether.
    EXPECT_TRUE(s.tracks.empty());
}

TEST(CueParse, IndexLinesThatAddNothing) {
    TempDir dir;
    write_file(dir / "d.bin", bytes(2352));
    write_text(dir / "x.cue",
               "INDEX 01 00:00:00\n"            // before any TRACK and FILE
               "TRACK 01 MODE2/2352\n"
               "INDEX 01 00:00:00\n"            // before any FILE
               "FILE \"d.bin\" BINARY\n"
               "INDEX 01 00:00:00\n"            // FILE reset the track
               "TRACK 01 MODE2/2352\n"
               "INDEX 02 00:00:10\n"            // index 2 is ignored
               "INDEX 01 00:00:05\n"
               "INDEX 01 00:00:07\n"            // after the track's INDEX 01
               "TRACK 02 MODE2/2352\n"
               "INDEX 01 -1:00:00\n");          // negative time is malformed
    CueSheet s = disc_parse_cue(dir / "x.cue");
    // The one survivor is the second TRACK 01. The first lost its place at the FILE line, and
    // track 2 got no valid INDEX 01. The time is 5 frames, so the later INDEX 01 at 7 did not
    // replace it.
    ASSERT_EQ(s.tracks.size(), 1u);
    EXPECT_EQ(s.tracks[0].index1_frames, 5u);
}

TEST(CueParse, UnreadableSheet) {
    TempDir dir;
    CueSheet s = disc_parse_cue(dir / "missing.cue");
    // `read` tells a sheet that could not be loaded from one that loaded but names nothing.
    EXPECT_FALSE(s.read);
    EXPECT_FALSE(disc_cue_usable(s));
}

TEST(CueParse, FileThatIsNotARegularFileDoesNotExist) {
    TempDir dir;
    // A folder and a pipe do exist under these names, but `exists` stands for a regular file. Both
    // lines still get an entry, so a message can name them later.
    fs::create_directories(dir / "d.bin");
    ASSERT_EQ(mkfifo((dir / "p.bin").c_str(), 0600), 0);
    write_text(dir / "x.cue", "FILE \"d.bin\" BINARY\nFILE \"p.bin\" BINARY\n");
    CueSheet s = disc_parse_cue(dir / "x.cue");
    ASSERT_EQ(s.files.size(), 2u);
    EXPECT_FALSE(s.files[0].exists);
    EXPECT_FALSE(s.files[1].exists);
    EXPECT_FALSE(disc_cue_usable(s));
}

TEST(DiscPaths, Helpers) {
    EXPECT_TRUE(disc_path_has_ext("a/b/GAME.CuE", ".cue"));
    // A name that is nothing but ".cue" has no stem and does not count as having the extension.
    EXPECT_FALSE(disc_path_has_ext("a/b/.cue", ".cue"));
    EXPECT_TRUE(disc_path_is_image("x.BIN"));
    EXPECT_TRUE(disc_path_is_image("x.car"));
    // A CHD is not one of the bare images for which a sheet is looked up; disc_resolve_mount
    // passes it through unchanged.
    EXPECT_FALSE(disc_path_is_image("x.chd"));
    EXPECT_EQ(disc_path_filename("/a/b/c.bin"), "c.bin");
    EXPECT_EQ(disc_path_filename("a\\b\\c.bin"), "c.bin");
    EXPECT_TRUE(disc_str_iequal("Abc", "aBC"));
    EXPECT_FALSE(disc_str_iequal("Abc", "aBCd"));
    // The test creates neither file, so the two spellings have to match by dropping the "." from
    // the path, without help from the disk.
    EXPECT_TRUE(disc_paths_same_file("a/./b.bin", "a/b.bin"));
}

TEST(MountResolve, BareImageFindsItsSheet) {
    TempDir dir;
    write_file(dir / "game.bin", bytes(2352 * 4));
    write_file(dir / "track2.bin", bytes(2352 * 2));
    write_text(dir / "game.cue",
               "FILE \"game.bin\" BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n"
               "FILE \"track2.bin\" BINARY\n TRACK 02 AUDIO\n  INDEX 01 00:00:00\n");
    // Given the bare image, the resolver finds the sheet that names it and mounts that instead.
    // data_path still points at the image with the data track.
    DiscMountChoice c = disc_resolve_mount(dir / "game.bin");
    EXPECT_TRUE(c.via_cue);
    EXPECT_TRUE(c.cue_found);
    EXPECT_FALSE(c.fell_back);
    EXPECT_EQ(c.mount_path, dir / "game.cue");
    EXPECT_EQ(c.data_path, dir / "game.bin");
    EXPECT_EQ(c.explanation,
              "Mounting \"game.cue\" instead of \"game.bin\" so the disc's 2 tracks (including CD "
              "audio) are available.");

    // The same disc, entered by its sheet. via_cue stays true, but cue_found is false because
    // nothing had to be searched for, and with no swap there is nothing to explain.
    c = disc_resolve_mount(dir / "game.cue");
    EXPECT_TRUE(c.via_cue);
    EXPECT_FALSE(c.cue_found);
    EXPECT_EQ(c.mount_path, dir / "game.cue");
    EXPECT_EQ(c.data_path, dir / "game.bin");
    EXPECT_EQ(c.explanation, "");
}

TEST(MountResolve, SheetWithOtherStemFoundByFolderWalk) {
    TempDir dir;
    write_file(dir / "image.iso", bytes(2048 * 4));
    // The stems differ, so the link between the two is the FILE line: the sheet is picked because
    // it names image.iso.
    write_text(dir / "other.cue", "FILE \"image.iso\" BINARY\n TRACK 01 MODE1/2048\n INDEX 01 00:00:00\n");
    DiscMountChoice c = disc_resolve_mount(dir / "image.iso");
    EXPECT_TRUE(c.cue_found);
    EXPECT_EQ(c.mount_path, dir / "other.cue");
    EXPECT_EQ(c.explanation, "");  // one track: nothing to explain
}

TEST(MountResolve, MissingAudioFallsBackToData) {
    TempDir dir;
    write_file(dir / "data.bin", bytes(2352));
    write_text(dir / "g.cue",
               "FILE \"data.bin\" BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n"
               "FILE \"audio.bin\" BINARY\n TRACK 02 AUDIO\n  INDEX 01 00:00:00\n");
    DiscMountChoice c = disc_resolve_mount(dir / "g.cue");
    // One missing file makes the whole sheet unusable, even though its data track is present. The
    // data file is then mounted by itself, and the message says that the audio is lost.
    EXPECT_TRUE(c.fell_back);
    EXPECT_FALSE(c.via_cue);
    EXPECT_EQ(c.mount_path, dir / "data.bin");
    EXPECT_EQ(c.data_path, dir / "data.bin");
    EXPECT_EQ(c.explanation,
              "The cue sheet \"g.cue\" does not resolve to a usable BINARY payload; falling back "
              "to \"data.bin\". CD audio tracks described by the cue will not be available.");
}

TEST(MountResolve, MissingOnlyFileFallsBackToImageBeside) {
    TempDir dir;
    // The sheet names a file that is not there, but an image with the sheet's own stem lies beside
    // it. The match ignores the case of the extension, and the result keeps the spelling on disk.
    write_file(dir / "game.BIN", bytes(2352));
    write_text(dir / "game.cue", "FILE \"nothere.bin\" BINARY\n TRACK 01 MODE2/2352\n INDEX 01 00:00:00\n");
    DiscMountChoice c = disc_resolve_mount(dir / "game.cue");
    EXPECT_TRUE(c.fell_back);
    EXPECT_EQ(c.mount_path, dir / "game.BIN");
}

TEST(MountResolve, UnusableSheetExplanations) {
    // The texts are compared in full, so wording and order count. a.wav does not exist either, yet
    // its message is about the type, so the type is judged before the missing file. Missing files
    // are listed ahead of those of the wrong kind.
    struct Case { const char* cue; const char* text; } cases[] = {
        {"REM nothing\n", "The cue sheet \"x.cue\" names no FILE."},
        {"FILE \"a.wav\" WAVE\n",
         "The cue sheet \"x.cue\" references a non-BINARY track payload (WAVE/MP3), which has no "
         "fixed sector geometry and cannot be mounted."},
        {"FILE \"a b.bin\" BINARY\nFILE \"c.bin\" BINARY\n",
         "The cue sheet \"x.cue\" references files that are not next to it: \"a b.bin\", "
         "\"c.bin\"."},
        // Files that are there but are no image are named for what they are.
        {"FILE \"d.bin\" BINARY\nFILE \"p.bin\" BINARY\nFILE \"z.bin\" BINARY\n",
         "The cue sheet \"x.cue\" names files that are not regular disc image files: \"d.bin\" is a "
         "directory, \"p.bin\" is a pipe (FIFO), \"z.bin\" is a character device."},
        {"FILE \"gone.bin\" BINARY\nFILE \"d.bin\" BINARY\n",
         "The cue sheet \"x.cue\" references files that are not next to it: \"gone.bin\"; and it names "
         "files that are not regular disc image files: \"d.bin\" is a directory."},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // Every case gets the same three names that exist without being regular files. The other
        // names in the sheets are not created, which makes them the missing ones.
        fs::create_directories(dir / "d.bin");
        ASSERT_EQ(mkfifo((dir / "p.bin").c_str(), 0600), 0);
        fs::create_symlink("/dev/zero", dir / "z.bin");
        write_text(dir / "x.cue", c.cue);
        DiscMountChoice m = disc_resolve_mount(dir / "x.cue");
        // No regular image lies in the folder to fall back to, so the path of the sheet is handed
        // back as it was given, together with the explanation.
        EXPECT_FALSE(m.fell_back);
        EXPECT_EQ(m.mount_path, dir / "x.cue");
        EXPECT_EQ(m.explanation, c.text);
    }
    TempDir dir;
    DiscMountChoice m = disc_resolve_mount(dir / "gone.cue");
    // Just the start is compared, because the reason inside the brackets comes from the failed
    // read and its wording is not fixed here.
    EXPECT_EQ(m.explanation.rfind("The cue sheet \"gone.cue\" could not be read (", 0), 0u) << m.explanation;
    // A sheet that is itself no regular file is never opened (a pipe would block).
    ASSERT_EQ(mkfifo((dir / "pipe.cue").c_str(), 0600), 0);
    m = disc_resolve_mount(dir / "pipe.cue");
    EXPECT_NE(m.explanation.find("could not be read (" + (dir / "pipe.cue").string() +
                                 ": not a regular file (a pipe (FIFO)))."),
              std::string::npos)
        << m.explanation;
}

TEST(MountResolve, ChdAndEmptyUnchanged) {
    TempDir dir;
    // The file is not created, so the choice rests on the path alone and a missing CHD is not
    // reported at this point.
    DiscMountChoice c = disc_resolve_mount(dir / "game.chd");
    EXPECT_EQ(c.mount_path, dir / "game.chd");
    EXPECT_FALSE(c.via_cue || c.cue_found || c.fell_back);
    EXPECT_EQ(c.explanation, "");
    // An empty path means no disc was chosen, which is not an error: no flag is set and no text is
    // given.
    c = disc_resolve_mount("");
    EXPECT_FALSE(c.via_cue || c.cue_found || c.fell_back);
    EXPECT_EQ(c.explanation, "");
}
