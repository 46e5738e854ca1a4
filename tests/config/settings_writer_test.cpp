/*
 * Pins down the text a settings record is written as, that this text loads back to the same
 * values, and that one key can be changed inside an existing file. Records start from defaults()
 * and are compared as text through written(), or sent through cfg_write_settings and
 * cfg_load_settings on a file in a TempDir. Failure tests put something unwritable or unreadable
 * at the target, then check the return value and that what stood there still stands. Checks that
 * need the system to refuse access run only when the process is not root, since root passes
 * permission bits.
 */
#include "config/settings.h"

#include "fixture.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Fills the record through cfg_settings_defaults, so a test names only the fields it is about. A
// field set as {true, value} carries a flag beside its value, and the flag is what makes it a
// candidate for writing: EmptyRecord shows that a record straight from here gives no key lines.
UserSettings defaults() {
    UserSettings s;
    cfg_settings_defaults(s);
    return s;
}

// Writes the record into a fresh folder and returns the file's text, so no older file can be in
// the way or lend its content. The check is an EXPECT because gtest's ASSERT macros need a
// function that returns void; after a failed write the read still runs.
std::string written(const UserSettings& s) {
    TempDir dir;
    EXPECT_TRUE(cfg_write_settings(dir.path() / "settings.toml", s));
    return dir.read("settings.toml");
}

// The head ends after its second line with no blank line, so the expected texts begin with
// "\n[video]" to supply one. NeverWipesAFileItCouldNotRead looks only for the first words of it.
const std::string kHead =
    "# kelvane user settings - written by the launcher. Safe to hand-edit.\n"
    "# Overrides the bundled game.toml; the command line overrides this file.\n";

// A directory_iterator gives entries in no fixed order, so the name may be in either place. The
// exact count is what catches a temporary file left behind: it would make three entries.
bool only_entry_is(const fs::path& dir, const std::string& name) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names.size() == 2 && (names[0] == name || names[1] == name);  // plus the .git marker
}

}  // namespace

// [video] and [audio] are written even with no keys in them. The other sections that
// EveryKeyInOrder expects are missing here, so a section header of that kind comes only with
// something to put under it.
TEST(SettingsWriter, EmptyRecord) {
    EXPECT_EQ(written(defaults()), kHead + "\n[video]\n\n[audio]\n");
}

// The whole text is compared at once, which fixes key order, quoting, blank lines and the padding
// before each equals sign. A change to the writer's alignment or order has to be made in this text
// too.
TEST(SettingsWriter, EveryKeyInOrder) {
    UserSettings s = defaults();
    // Settings kept as numbers but written as words still get a word for a number outside the ones
    // ValueWords lists: renderer 5 gives "software", fmv_filter 7 gives "bicubic" and crt_filter 9
    // gives "raw".
    s.renderer = {true, 5};
    s.supersampling = {true, 2};
    s.window_width = {true, 1920};
    s.antialiasing = {true, false};
    s.texture_filtering = {true, 5};
    s.fmv_filter = {true, 7};
    s.geometry_correction = {true, true};
    s.perspective_texturing = {true, false};
    s.crt_filter = {true, 9};
    s.auto_skip_fmv = {true, false};
    s.turbo_loads = {true, true};  // never written
    s.fast_boot = {true, true};
    s.bios_hle = {true, false};
    s.fullscreen = {true, 2};
    s.low_latency_input = {true, true};
    s.vsync = {true, 0};
    s.frame_interpolation = {true, false};
    s.frame_interpolation_fps = {true, 120};
    // One flag covers both halves of the ratio, and the two numbers are joined into one quoted
    // value: 16 and 9 give "16:9".
    s.has_aspect_ratio = true;
    s.aspect_w = 16;
    s.aspect_h = 9;
    s.adaptive_view = {true, true};
    s.rewind = {true, true};
    s.rewind_depth = {true, 100};
    s.rewind_interval = {true, 4};
    s.frequency = {true, 48000};
    s.spu_hq = {true, true};
    s.save_state_menu_pad = {true, 2040};
    s.skip_launcher = {true, true};
    // The flag is set but the text is empty, and no player_name line is expected. [netplay] still
    // appears in the result because lobby_url has a value.
    s.player_name = {true, ""};
    s.lobby_url = {true, "http://lobby"};
    s.bios_path = {true, "/bios/scph.bin"};
    s.disc_selected = {true, 2};
    s.card2 = {true, "cards/two.mcd"};
    s.enable1 = {true, false};
    // Seats count from 0 in the record and from 1 in the file, so index 1 becomes p2_device and
    // p2_mode. Each seat value has its own flag: seat index 0 gets a deadzone line only, and seat
    // index 1 gets none. Mode 2 is written as "digital".
    s.has_device[1] = true;
    s.device[1] = "gamepad";
    s.has_mode[1] = true;
    s.mode[1] = 2;
    s.has_pad_deadzone[0] = true;
    s.pad_deadzone[0] = 1000;
    s.deadzone = {true, 5000};
    s.multitap_analog = {true, false};
    s.language = {true, "ja"};
    s.quillow_extra_late = {true, 3};
    EXPECT_EQ(written(s), kHead +
                              "\n[video]\n"
                              "renderer          = \"software\"\n"
                              "supersampling     = 2\n"
                              "window_width      = 1920\n"
                              "antialiasing      = false\n"
                              "texture_filtering = \"bilinear\"\n"
                              "fmv_filter        = \"bicubic\"\n"
                              "geometry_correction   = true\n"
                              "perspective_texturing = false\n"
                              "crt_filter        = \"raw\"\n"
                              "auto_skip_fmv     = false\n"
                              "fast_boot         = true\n"
                              "bios_hle          = false\n"
                              "fullscreen        = 2\n"
                              "low_latency_input = true\n"
                              "vsync             = \"immediate\"\n"
                              "frame_interpolation = false\n"
                              "frame_interpolation_fps = 120\n"
                              "aspect_ratio      = \"16:9\"\n"
                              "adaptive_view     = true\n"
                              "rewind            = true\n"
                              "rewind_depth      = 100\n"
                              "rewind_interval   = 4\n"
                              "\n[audio]\n"
                              "frequency = 48000\n"
                              "spu_hq = true\n"
                              "\n[hotkeys]\n"
                              "save_state_menu_pad = 2040\n"
                              "\n[launcher]\nskip_launcher = true\n"
                              "\n[netplay]\n"
                              "lobby_url = \"http://lobby\"\n"
                              "\n[bios]\npath = \"/bios/scph.bin\"\n"
                              "\n[disc]\n"
                              "selected = 2\n"
                              "\n[memcard]\n"
                              "card2   = \"cards/two.mcd\"\n"
                              "enable1 = false\n"
                              "\n[controller]\n"
                              "p1_deadzone = 1000\n"
                              "p2_device = \"gamepad\"\n"
                              "p2_mode   = \"digital\"\n"
                              "multitap_analog = false\n"
                              // the section-wide value, not seat 1's
                              "deadzone  = 5000\n"
                              "\n[localization]\n"
                              "language = \"ja\"\n"
                              "\n[quillow_timing]\n"
                              "extra_late = 3\n");
}

// A row sets four fields but looks for one line, so rows with the same numbers can check different
// lines of the same text. With the 0 in EveryKeyInOrder, vsync is covered as -1 "adaptive", 0
// "immediate" and 3 "on".
TEST(SettingsWriter, ValueWords) {
    struct Case {
        int32_t vsync, renderer, crt, fmv;
        const char* line;
    } cases[] = {
        {-1, 2, 1, 0, "vsync             = \"adaptive\""},
        {3, 1, 2, 1, "vsync             = \"on\""},
        {-1, 2, 1, 0, "renderer          = \"vulkan\""},
        {3, 1, 2, 1, "renderer          = \"opengl\""},
        {3, 1, 2, 1, "crt_filter        = \"composite\""},
        {3, 1, 3, 2, "crt_filter        = \"trinitron\""},
        {3, 1, 1, 0, "crt_filter        = \"crt\""},
        {3, 1, 2, 0, "fmv_filter        = \"nearest\""},
        {3, 1, 2, 2, "fmv_filter        = \"sharp\""},
    };
    for (const Case& c : cases) {
        UserSettings s = defaults();
        s.vsync = {true, c.vsync};
        s.renderer = {true, c.renderer};
        s.crt_filter = {true, c.crt};
        s.fmv_filter = {true, c.fmv};
        // The newline on both sides makes the search match a whole line, so extra text after the
        // value or a changed indent fails. A setting line has a newline before it because the head
        // comes first in the file.
        EXPECT_NE(written(s).find(std::string("\n") + c.line + "\n"), std::string::npos) << c.line;
    }
    // Section-wide deadzone alone, and the no-[netplay] case.
    UserSettings s = defaults();
    s.deadzone = {true, 5000};
    // An empty name is the only [netplay] value here, so the section itself must be absent.
    s.player_name = {true, ""};
    std::string text = written(s);
    // The searched text runs from the header straight into the deadzone line, so a p1_deadzone
    // line written between them would fail the check.
    EXPECT_NE(text.find("\n[controller]\ndeadzone  = 5000\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("[netplay]"), std::string::npos);
}

TEST(SettingsWriter, RoundTrip) {
    TempDir dir;
    UserSettings s = defaults();
    // TOML needs the quote, the backslash and the control character 0x01 escaped inside a basic
    // string, while the accented letters may stand as UTF-8. The space after \x01 also ends the
    // hex escape in this C++ literal.
    s.player_name = {true, "Quote \" back\\slash\ttab \x01 ünïcode"};
    s.lobby_url = {true, "wss://example/lobby?a=1"};
    s.renderer = {true, 0};
    s.vsync = {true, -1};
    s.fullscreen = {true, 1};
    s.has_aspect_ratio = true;
    s.aspect_w = 21;
    s.aspect_h = 9;
    s.disc_path = {true, "C:\\Games\\disc.cue"};
    s.memcard_dir = {true, "/saves/my cards"};
    s.has_device[0] = true;
    s.device[0] = "03000000de280000ff11000001000000";
    s.has_mode[4] = true;
    s.mode[4] = 2;
    s.quillow_mode = {true, "custom"};
    s.enable2 = {true, false};
    fs::path p = dir.path() / "nested/dir/settings.toml";  // parents are created
    ASSERT_TRUE(cfg_write_settings(p, s));
    UserSettings r = cfg_load_settings(p);
    EXPECT_FALSE(r.parse_failed);
    EXPECT_EQ(r.player_name.value, s.player_name.value);
    EXPECT_EQ(r.lobby_url.value, s.lobby_url.value);
    // A 0 or a false proves little alone, since a field that was not read could hold the same. The
    // flag is checked as well here and for enable2, to show that the key was in the file.
    EXPECT_TRUE(r.renderer.has);
    EXPECT_EQ(r.renderer.value, 0);
    EXPECT_EQ(r.vsync.value, -1);
    EXPECT_EQ(r.fullscreen.value, 1);
    EXPECT_EQ(r.aspect_w, 21);
    EXPECT_EQ(r.disc_path.value, s.disc_path.value);
    EXPECT_EQ(r.memcard_dir.value, s.memcard_dir.value);
    EXPECT_EQ(r.device[0], s.device[0]);
    EXPECT_EQ(r.mode[4], 2);
    EXPECT_EQ(r.quillow_mode.value, "custom");
    EXPECT_TRUE(r.enable2.has);
    EXPECT_FALSE(r.enable2.value);
    // This field was not set before the write, so it must come back unset: the writer may not fill
    // the file with default values, which would then read as the player's own choice.
    EXPECT_FALSE(r.supersampling.has);
}

// What a file reads as is what writing it back reads as: for every key the
// reader takes, read -> write -> read gives the same settings (compared
// through a second write, which shows every field the file can hold).
TEST(SettingsWriter, WriteThenReadGivesTheSameSettings) {
    // This text is input only and is not expected back letter for letter: the writer pads its keys
    // and puts a blank line before a section. Some values are also spelled in another form than
    // the writer's, such as fullscreen = true, where EveryKeyInOrder expects a number.
    const std::string every_key =
        "[video]\nrenderer = \"vulkan\"\nsupersampling = 3\nwindow_width = 1600\nantialiasing = false\n"
        "texture_filtering = \"nearest\"\nfmv_filter = \"sharp\"\ngeometry_correction = true\n"
        "perspective_texturing = true\ncrt_filter = \"composite\"\nauto_skip_fmv = true\nfast_boot = true\n"
        "bios_hle = true\nfullscreen = true\nlow_latency_input = false\nvsync = \"adaptive\"\n"
        "frame_interpolation = true\nframe_interpolation_fps = 144\naspect_ratio = \"16:10\"\n"
        "adaptive_view = true\nrewind = true\nrewind_depth = 150\nrewind_interval = 8\n"
        "[audio]\nfrequency = 32000\nspu_hq = true\n"
        "[hotkeys]\nrewind_pad = 12\nsave_state_menu_pad = 34\n"
        "[launcher]\nskip_launcher = true\n"
        "[netplay]\nplayer_name = \"Pat\"\nlobby_url = \"wss://lobby\"\n"
        "[bios]\npath = \"bios/a.bin\"\n"
        "[disc]\npath = \"discs/game.cue\"\nselected = 2\n"
        "[memcard]\ndir = \"cards\"\ncard1 = \"one.mcd\"\ncard2 = \"two.mcd\"\nenable1 = false\nenable2 = true\n"
        "[controller]\np1_device = \"keyboard\"\np1_mode = \"digital\"\np2_device = \"pad\"\np2_analog = true\n"
        "p3_deadzone = 7\np5_mode = \"analog\"\nmultitap = false\nmultitap_analog = false\n"
        "[localization]\nlanguage = \"fr\"\n"
        "[quillow_timing]\nmode = \"Custom\"\nextra_early = 4\nextra_late = 5\n";
    // The short cases are about deadzones: one seat alone, a section value beside a seat's own, a
    // section value of 0, and seats given out of order. The 0 must survive as a value that was
    // set, which the check on deadzone.has below makes sure of.
    const std::string cases[] = {
        every_key,
        "[controller]\np1_deadzone = 100\n",
        "[controller]\ndeadzone = 5000\np1_deadzone = 1000\n",
        "[controller]\ndeadzone = 0\n",
        "[controller]\np4_deadzone = 9\np2_deadzone = 100\n",
    };
    for (const std::string& text : cases) {
        TempDir dir;
        const fs::path file = dir.write("settings.toml", text);
        const UserSettings first = cfg_load_settings(file);
        ASSERT_FALSE(first.parse_failed) << text;
        // The first text is made in a folder of its own, and the record is then written over the
        // file it was loaded from. That second write has to replace a file that reads well, as the
        // tests further down require.
        const std::string once = written(first);
        ASSERT_TRUE(cfg_write_settings(file, first));
        const UserSettings second = cfg_load_settings(file);
        EXPECT_EQ(written(second), once) << text;
        // Comparing texts cannot show a key the writer drops, because it would be missing from
        // both of them. With p3_deadzone lost, for example, the two texts would still agree, so
        // flags and values are compared seat by seat between the two loads.
        for (size_t seat = 0; seat < kSettingsSeats; ++seat) {
            EXPECT_EQ(second.has_pad_deadzone[seat], first.has_pad_deadzone[seat]) << text << seat;
            EXPECT_EQ(second.pad_deadzone[seat], first.pad_deadzone[seat]) << text << seat;
        }
        EXPECT_EQ(second.deadzone.has, first.deadzone.has) << text;
    }
    // Seat 1's own deadzone stays seat 1's: the others keep their default.
    TempDir dir;
    const fs::path file = dir.write("settings.toml", "[controller]\np1_deadzone = 100\n");
    ASSERT_TRUE(cfg_write_settings(file, cfg_load_settings(file)));
    const UserSettings back = cfg_load_settings(file);
    EXPECT_EQ(back.pad_deadzone[0], 100);
    // If seat 1's 100 were written as the section's deadzone, the other seats could take it over.
    // They must have no flag of their own and must hold the default 3277.
    for (size_t seat = 1; seat < kSettingsSeats; ++seat) {
        EXPECT_FALSE(back.has_pad_deadzone[seat]);
        EXPECT_EQ(back.pad_deadzone[seat], 3277);
    }
}

// Every text a path or name can hold is written so that it reads back as
// itself, in every key that holds one; a value that is not valid UTF-8
// (which TOML cannot hold) is refused with the key and the byte named, and
// the old file is kept.
TEST(SettingsWriter, HostileNamesReadBackAsThemselvesOrAreRefused) {
    // The length is 1 + 300 + 1 + 290 + 4 = 596 bytes, with one folder name longer than the 255
    // bytes common file systems allow. The test itself stores the path as text and does not open
    // it.
    const std::string long_path = "/" + std::string(300, 'd') + "/" + std::string(290, 'f') + ".cue";
    const std::string names[] = {
        "/games/Quote \" in it.cue",
        "C:/Games/back\\slash\\disc.cue",
        "/games/three \"\"\" quotes '''.cue",
        "/games/# not a comment.cue",
        "/games/a = b [disc] path.cue",
        "[disc]",
        "  leading and trailing spaces  ",
        "/games/tab\there.cue",
        "/games/line\nbreak\r.cue",
        "/games/\\u00E9 written out.cue",
        "/games/caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xAE.cue",
        "/games/\x7F delete.cue",
        long_path,
        "",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        TempDir dir;
        // The same text goes into nine keys at once, so a key that is written without the escaping
        // the others get is found by its own check below.
        UserSettings s = defaults();
        s.player_name = {true, name};
        s.lobby_url = {true, name};
        s.bios_path = {true, name};
        s.disc_path = {true, name};
        s.memcard_dir = {true, name};
        s.card1 = {true, name};
        s.card2 = {true, name};
        s.has_device[2] = true;
        s.device[2] = name;
        s.language = {true, name};
        const fs::path file = dir.path() / "settings.toml";
        std::string why;
        ASSERT_TRUE(cfg_write_settings(file, s, &why)) << why;
        const UserSettings r = cfg_load_settings(file);
        // The test stops here when the file does not parse, since the value checks would then say
        // nothing useful. The reason and the file's text are printed to show which escape went
        // wrong.
        ASSERT_FALSE(r.parse_failed) << r.refused_reason << dir.read("settings.toml");
        EXPECT_EQ(r.bios_path.value, name);
        EXPECT_EQ(r.disc_path.value, name);
        EXPECT_EQ(r.memcard_dir.value, name);
        EXPECT_EQ(r.card1.value, name);
        EXPECT_EQ(r.card2.value, name);
        // (An empty device or language reads as its default.)
        if (!name.empty()) {
            EXPECT_EQ(r.device[2], name);
            EXPECT_EQ(r.language.value, name);
            EXPECT_EQ(r.player_name.value, name);
            EXPECT_EQ(r.lobby_url.value, name);
        }
    }

    // The first member only labels the trace, and the last is the section and key that the reason
    // must begin with. A setter function per row lets one loop put the bad text into different
    // fields.
    const struct {
        const char* key;
        std::function<void(UserSettings&, const std::string&)> set;
        const char* named;
    } refused[] = {
        {"disc", [](UserSettings& s, const std::string& v) { s.disc_path = {true, v}; }, "[disc] path"},
        {"card", [](UserSettings& s, const std::string& v) { s.card1 = {true, v}; }, "[memcard] card1"},
        {"bios", [](UserSettings& s, const std::string& v) { s.bios_path = {true, v}; }, "[bios] path"},
        {"player", [](UserSettings& s, const std::string& v) { s.player_name = {true, v}; }, "[netplay] player_name"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.key);
        TempDir dir;
        const fs::path file = dir.write("settings.toml", "[video]\nrenderer = \"opengl\"\n");
        UserSettings s = defaults();
        // In UTF-8 the byte 0xE9 must be followed by two continuation bytes, and here a dot
        // follows it. The reason counts bytes from 1: "/games/" takes seven and "caf" three, so
        // the bad byte is number 11.
        c.set(s, "/games/caf\xE9.cue");
        std::string why;
        EXPECT_FALSE(cfg_write_settings(file, s, &why));
        EXPECT_EQ(why, std::string(c.named) +
                           ": byte 0xE9 at byte 11 is not valid UTF-8; TOML files must be UTF-8, so the file is "
                           "kept as it was");
        // The old file is valid and could have been replaced, so its unchanged text and the lack
        // of a second file show that the refusal left nothing half done.
        EXPECT_EQ(dir.read("settings.toml"), "[video]\nrenderer = \"opengl\"\n");
        EXPECT_TRUE(only_entry_is(dir.path(), "settings.toml"));
    }
}

TEST(SettingsWriter, ReplacesAtomicallyAndReportsFailure) {
    TempDir dir;
    // Putting a new file in place of the old one would normally bring the new file's permissions
    // with it. Mode 0640 differs from the usual 0644 and from the 0600 of a private temporary
    // file, so a mode that was not carried over shows up in the stat check.
    fs::path p = dir.write("settings.toml", "[video]\nfullscreen = 0\n");
    ::chmod(p.c_str(), 0640);
    ASSERT_TRUE(cfg_write_settings(p, defaults()));
    EXPECT_TRUE(only_entry_is(dir.path(), "settings.toml"));  // no temporary left behind
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // permissions kept

    // A path under a plain file cannot be written: reported (the caller
    // names the path), nothing created.
    fs::path blocked = dir.path() / "settings.toml" / "x.toml";
    std::string why;
    EXPECT_FALSE(cfg_write_settings(blocked, defaults(), &why));
    EXPECT_EQ(why, std::string("cannot create a temporary file (") + std::strerror(ENOTDIR) +
                       "); the file is kept as it was");
    EXPECT_FALSE(cfg_update_settings(blocked, "multitap_analog", true));

    // Mode 0555 stops new entries in the folder, so no temporary file can be made there. The file
    // itself can still be opened for writing, and a fallback that wrote straight into it would
    // change "keep me". The mode goes back to 0755 before the checks that read the folder.
    if (::geteuid() != 0) {
        TempDir ro;
        fs::path q = ro.write("settings.toml", "keep me");
        ::chmod(ro.path().c_str(), 0555);
        EXPECT_FALSE(cfg_write_settings(q, defaults()));
        EXPECT_FALSE(cfg_update_settings(q, "multitap_analog", true));
        ::chmod(ro.path().c_str(), 0755);
        EXPECT_EQ(ro.read("settings.toml"), "keep me");
        EXPECT_TRUE(only_entry_is(ro.path(), "settings.toml"));
    }
}

// A device, a FIFO, a socket or a folder at the settings file's name (or
// at the end of a link there) is left as it is, and the reason says what
// stands there, before it says that the file could not be read.
TEST(SettingsWriter, ASettingsNameWhereNoFileCanGoIsLeftAsItIs) {
    TempDir dir;
    std::string not_made;
    const std::vector<InTheWay> ways = InTheWay::make_all(dir.path(), &not_made);
    // A kind of obstacle that could not be made would be skipped without a word, so the list of
    // those must be empty before the loop counts as proof.
    ASSERT_EQ(not_made, "");
    for (const InTheWay& w : ways) {
        SCOPED_TRACE(w.label);
        std::string why;
        EXPECT_FALSE(cfg_write_settings(w.path, defaults(), &why));
        // The part that says what stands at the name comes with the obstacle, and the writer adds
        // the same ending to it for each kind. still_there() is asked after the attempt, since a
        // refusal that had already removed the obstacle would be no refusal.
        EXPECT_EQ(why, w.refusal + " and the settings are not kept");
        EXPECT_TRUE(w.still_there());
    }
}

// The player's file is never replaced by what a run knows when the run
// could not read it: a broken file left in place, an unreadable one, a
// folder in the way.
TEST(SettingsWriter, NeverWipesAFileItCouldNotRead) {
    TempDir dir;
    // The header has no closing bracket, so the text does not parse. The comment line stands for
    // things a rewrite from the record would lose, since the record holds settings only.
    const std::string broken = "[video\nrenderer = \"opengl\"\n# my notes\n";
    fs::path p = dir.write("settings.toml", broken);
    EXPECT_FALSE(cfg_write_settings(p, defaults()));
    EXPECT_EQ(dir.read("settings.toml"), broken);
    EXPECT_TRUE(only_entry_is(dir.path(), "settings.toml"));
    if (::geteuid() != 0) {
        const std::string good = "[video]\nfullscreen = 1\n";
        // Mode 0 stops reading, but the folder stays writable, so renaming a new file over this
        // one would succeed. Only the writer's own refusal keeps the content. The mode is put back
        // to 0644 so that the test can read the file.
        p = dir.write("settings.toml", good);
        ::chmod(p.c_str(), 0);
        EXPECT_FALSE(cfg_write_settings(p, defaults()));
        ::chmod(p.c_str(), 0644);
        EXPECT_EQ(dir.read("settings.toml"), good);
    }
    fs::remove(p);
    // A folder now takes the same name, and it must still be a folder after the refused write.
    fs::create_directory(p);
    EXPECT_FALSE(cfg_write_settings(p, defaults()));
    EXPECT_TRUE(fs::is_directory(p));
    // A file that reads is replaced as before.
    fs::remove(p);
    dir.write("settings.toml", "[audio]\nfrequency = 48000\n");
    EXPECT_TRUE(cfg_write_settings(p, defaults()));
    // Searching backwards from position 0 can only match at the very start, so this asks whether
    // the text begins with the head.
    EXPECT_EQ(dir.read("settings.toml").rfind("# kelvane user settings", 0), 0u);
}

TEST(LineHelpers, SetsKeyAndHeaderName) {
    // The key counts as set when it stands alone before an equals sign, with or without blanks
    // around it and in either kind of matching quotes. A commented line, a longer or shorter name,
    // a dotted name, a missing equals sign or unmatched quotes do not count.
    struct Case {
        const char* line;
        bool sets;
    } cases[] = {
        {"multitap_analog = true", true}, {"multitap_analog=false", true},   {"  \tmultitap_analog =x", true},
        {"multitap_analog\t= 1", true},   {"multitap_analog   = 1", true},   {"\"multitap_analog\" = 1", true},
        {"'multitap_analog'=1", true},    {"# multitap_analog = 1", false},  {"multitap_analog_x = 1", false},
        {"multitap = 1", false},          {"multitap_analog", false},        {"x.multitap_analog = 1", false},
        {"\"multitap_analog' = 1", false},
    };
    for (const Case& c : cases) EXPECT_EQ(cfg_line_sets_key(c.line, "multitap_analog"), c.sets) << c.line;
    EXPECT_EQ(cfg_section_header_name("[controller] # pads"), "controller");
    EXPECT_EQ(cfg_section_header_name("[]"), "");
    EXPECT_EQ(cfg_section_header_name("no brackets"), "");
    EXPECT_EQ(cfg_section_header_name("]x["), "");
    // The name ends at the first closing bracket, and the second opening bracket stays in it. An
    // array table's name therefore differs from "controller", which is what the array table case
    // in GoldenTexts depends on.
    EXPECT_EQ(cfg_section_header_name("[[controller]]"), "[controller");
}

// Golden texts for the in-place updater: before, key value, after.
TEST(SettingsUpdater, GoldenTexts) {
    // The rows fix what the updater does inside [controller]. The first line that sets the key is
    // rewritten with single spaces around the equals sign, and later copies in the section go.
    // With no such line, the key is added after the section's last line that is not blank: after
    // "b = 2" and before the two blank lines that follow it. With no section, a blank line, the
    // header and the key are added at the end.
    struct Case {
        const char* what;
        std::string before;
        bool value;
        std::string after;
    } cases[] = {
        {"replace unspaced", "# top\n[game]\nname = 'x'\n\n[controller]\n# note\nmultitap_analog=false\nlock_mode = true\n",
         true, "# top\n[game]\nname = 'x'\n\n[controller]\n# note\nmultitap_analog = true\nlock_mode = true\n"},
        {"replace tab-spaced", "[controller]\nmultitap_analog\t  = true\n", false, "[controller]\nmultitap_analog = false\n"},
        {"drop later copies", "[controller]\nmultitap_analog = true\nx = 1\nmultitap_analog=true\n[video]\n", false,
         "[controller]\nmultitap_analog = false\nx = 1\n[video]\n"},
        {"comment mention", "[controller]\n# multitap_analog = true\np1_mode = 'analog'\n", true,
         "[controller]\n# multitap_analog = true\np1_mode = 'analog'\nmultitap_analog = true\n"},
        {"insert before trailing blanks", "[controller]\na = 1\nb = 2\n\n\n[video]\nx = 1\n", true,
         "[controller]\na = 1\nb = 2\nmultitap_analog = true\n\n\n[video]\nx = 1\n"},
        {"empty section", "[controller]\n\n[video]\n", false, "[controller]\nmultitap_analog = false\n\n[video]\n"},
        {"header with comment", "[controller] # pads\nlock_mode = true", true,
         "[controller] # pads\nlock_mode = true\nmultitap_analog = true"},
        {"other sections untouched", "[video]\nmultitap_analog = true\n[controller]\n", false,
         "[video]\nmultitap_analog = true\n[controller]\nmultitap_analog = false\n"},
        {"array table is not the section", "[[controller]]\nx = 1\n", true,
         "[[controller]]\nx = 1\n\n[controller]\nmultitap_analog = true\n"},
        {"no section, no final newline", "[game]\nname = 'x'", true,
         "[game]\nname = 'x'\n\n[controller]\nmultitap_analog = true\n"},
        {"no final newline kept", "[controller]\nmultitap_analog = false", true, "[controller]\nmultitap_analog = true"},
        {"crlf lines", "[controller]\r\nmultitap_analog = false\r\nx = 1\r\n", true,
         "[controller]\nmultitap_analog = true\nx = 1\n"},
        {"empty file", "", true, "\n[controller]\nmultitap_analog = true\n"},
    };
    // Line ends need care when the updater is changed. A file with \r\n comes out with \n
    // throughout, also on lines that were not touched. A missing final newline stays missing when
    // the section exists, but a section added at the end brings its own.
    for (const Case& c : cases) {
        TempDir dir;
        fs::path p = dir.write("game.toml", c.before);
        ASSERT_TRUE(cfg_update_settings(p, "multitap_analog", c.value)) << c.what;
        EXPECT_EQ(dir.read("game.toml"), c.after) << c.what;
        EXPECT_TRUE(only_entry_is(dir.path(), "game.toml")) << c.what;
    }
}

TEST(SettingsUpdater, MissingFileEmptyKeyAndUnreadableFile) {
    TempDir dir;
    fs::path p = dir.path() / "game.toml";
    // A file that does not exist is treated like an empty one: the result is the same text as the
    // "empty file" row of GoldenTexts, with its leading blank line.
    ASSERT_TRUE(cfg_update_settings(p, "multitap_analog", false));
    EXPECT_EQ(dir.read("game.toml"), "\n[controller]\nmultitap_analog = false\n");

    dir.write("game.toml", "[controller]\n");
    // An empty key has no line it could name, so the call fails and the file must keep its text,
    // without a line that has nothing before the equals sign.
    EXPECT_FALSE(cfg_update_settings(p, "", true));
    EXPECT_EQ(dir.read("game.toml"), "[controller]\n");

    if (::geteuid() != 0) {
        // Mode 0200 allows writing but not reading. An updater that took an unreadable file for a
        // missing one would replace this text with a lone [controller] section, so the two cases
        // have to be told apart.
        dir.write("game.toml", "[game]\nname='precious'\n");
        ::chmod(p.c_str(), 0200);
        EXPECT_FALSE(cfg_update_settings(p, "multitap_analog", true));
        ::chmod(p.c_str(), 0600);
        EXPECT_EQ(dir.read("game.toml"), "[game]\nname='precious'\n");
    }
}

TEST(SettingsUpdater, ResultStillLoadsAsGameToml) {
    TempDir dir;
    // The uneven spacing makes the updater rewrite the line. The flag and the value are both
    // checked after loading, since a key lost in the rewrite would leave the flag unset.
    fs::path p = dir.write("settings.toml", "[controller]\nmultitap_analog   =   false\ndeadzone = 10\n");
    ASSERT_TRUE(cfg_update_settings(p, "multitap_analog", true));
    UserSettings s = cfg_load_settings(p);
    EXPECT_FALSE(s.parse_failed);
    EXPECT_TRUE(s.multitap_analog.has);
    EXPECT_TRUE(s.multitap_analog.value);
}
