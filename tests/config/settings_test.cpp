/*
 * Tests the reader for the user's settings file, which is forgiving: it returns a UserSettings
 * whatever the file holds and reports trouble inside it. A single bad value is dropped or replaced
 * and named in warnings, while a file that cannot be read or parsed sets parse_failed and leaves
 * the defaults. Most fields pair a value with a has flag, so a default can be told from a choice
 * the user made. The tests write a text to a temporary file, load it and look at values, flags and
 * warnings.
 */
#include "config/settings.h"

#include "fixture.h"

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

UserSettings load(const std::string& text) {
    // The directory has to outlive the load; the returned settings hold the values and no longer
    // need the file.
    TempDir dir;
    return cfg_load_settings(dir.write("settings.toml", text));
}

}  // namespace

TEST(SettingsReader, MissingFileGivesDefaults) {
    TempDir dir;
    // An empty path and a path to a file that does not exist are both normal, as on a first start:
    // defaults, and no parse failure.
    for (const fs::path& p : {fs::path(), dir.path() / "none.toml"}) {
        UserSettings s = cfg_load_settings(p);
        EXPECT_FALSE(s.parse_failed);
        EXPECT_FALSE(s.renderer.has);
        EXPECT_EQ(s.renderer.value, 1);
        EXPECT_EQ(s.window_width.value, 1280);
        EXPECT_TRUE(s.antialiasing.value);
        EXPECT_EQ(s.rewind_pad.value, 1272);
        EXPECT_EQ(s.save_state_menu_pad.value, 2040);
        EXPECT_EQ(s.frequency.value, 44100);
        // The arrays hold five players, counted from 0: the first defaults to the keyboard and the
        // fifth to no device.
        EXPECT_EQ(s.device[0], "keyboard");
        EXPECT_EQ(s.device[4], "none");
        EXPECT_EQ(s.pad_deadzone[2], 3277);
        EXPECT_EQ(s.language.value, "en");
        EXPECT_EQ(s.quillow_mode.value, "stock");
        EXPECT_EQ(s.aspect_w, 4);
        // The ratio is stored as two numbers, so it has a flag of its own beside them.
        EXPECT_FALSE(s.has_aspect_ratio);
    }
}

TEST(SettingsReader, BrokenFileSetsParseFailed) {
    // The third text has a good renderer line before the broken one. It must not survive: a syntax
    // error discards the whole file, as does defining a key twice.
    for (const char* text : {"[video\n", "a = 1\na = 2\n", "[video]\nrenderer = \"opengl\"\nx = \n"}) {
        UserSettings s = load(text);
        EXPECT_TRUE(s.parse_failed) << text;
        EXPECT_FALSE(s.renderer.has);
    }
    if (::geteuid() != 0) {  // root reads anything
        TempDir dir;
        fs::path p = dir.write("settings.toml", "[video]\nrenderer = 'software'\n");
        ::chmod(p.c_str(), 0);
        // A file that exists but cannot be opened counts as failed, unlike a missing one.
        EXPECT_TRUE(cfg_load_settings(p).parse_failed);
    }
}

// Every key the reader does not take as written gets one line naming the
// file, the key, the value and what is used instead; the values used are
// the same as without the lines.
TEST(SettingsReader, EachMistakeIsNamedOnItsOwnLine) {
    TempDir dir;
    const fs::path p = dir.write("settings.toml",
                                 "audio_rate = 3\n[video]\nrendrer = \"software\"\nrenderer = \"sofware\"\nrewind = \"yes\"\n"
                                 "rewind_interval = 5\nwindow_width = 100\n"
                                 "[vidoe]\nrenderer = \"software\"\n"
                                 "[audio]\nfrequency = 22050\n"
                                 "[controller]\np2_mode = \"dgital\"\np1_deadzone = 1.5\n");
    const UserSettings s = cfg_load_settings(p);
    const std::string f = p.string() + ": ";
    // The order is the reader's, not the file's: window_width is reported before rewind although
    // it comes later in the text. Unknown keys of a section follow its known ones, and stray
    // top-level keys and unknown sections come last. Ignored values leave the default in place,
    // whereas a replaced value, such as 5 becoming 4, names what is used.
    const std::vector<std::string> expected = {
        f + "[video] renderer = \"sofware\" ignored (expected \"software\", \"opengl\" or \"vulkan\"); the "
            "default, opengl, is used unless game.toml sets it",
        f + "[video] window_width = 100 ignored (expected an integer from 640 to 3840); the default, 1280, is used "
            "unless game.toml sets it",
        f + "[video] rewind = \"yes\" ignored (expected true or false); the default, false, is used unless game.toml "
            "sets it",
        f + "[video] rewind_interval = 5 is not one of 1, 4, 8, 12, 15; 4 is used",
        f + "unknown key [video] rendrer ignored",
        f + "[audio] frequency = 22050 ignored (expected 32000, 32040, 44100 or 48000); the default, 44100, is used "
            "unless game.toml sets it",
        f + "[controller] p1_deadzone = 1.5 ignored (expected an integer from 0 to 32767); the default, 3277, is "
            "used unless game.toml sets it",
        f + "[controller] p2_mode = \"dgital\" is not \"analog\" or \"digital\"; analog is used",
        f + "unknown key audio_rate outside any section ignored",
        f + "unknown section [vidoe] ignored",
    };
    // Compares the whole list, so an extra, missing or reordered warning fails.
    EXPECT_EQ(s.warnings, expected);
    EXPECT_FALSE(s.renderer.has);
    EXPECT_FALSE(s.rewind.has);
    // 5 lies between the steps 4 and 8 and goes to the nearer one.
    EXPECT_EQ(s.rewind_interval.value, 4);
    EXPECT_EQ(s.mode[1], 1);
    // A clean file says nothing.
    EXPECT_TRUE(load("[video]\nrenderer = \"software\"\nrewind_interval = 4\n").warnings.empty());
    // A syntax error names its line and column.
    const UserSettings broken = load("[video]\nrenderer = \"software\"\nrewind true\n");
    EXPECT_TRUE(broken.parse_failed);
    // rfind with position 0 tests for a prefix. The column is left open, as it depends on where
    // the TOML parser gives up.
    EXPECT_EQ(broken.syntax_error.rfind("line 3, column ", 0), 0u) << broken.syntax_error;
}

// Each row: one settings text and what it must (or must not) store.
TEST(SettingsReader, KeyTable) {
    // Stepped values go to the nearest step, and a tie goes down: a rewind_depth of 125 gives 100,
    // and a rewind_interval of 6 gives 4. Values beyond the ends take the end step, even at the
    // int64 limits. Other numbers out of range are dropped with has left false, among them
    // 4294967296 fps, which would narrow to 0. Some odd values are stored in changed form:
    // fullscreen 7 becomes 0, disc 0 becomes 1, and an unknown pad mode becomes analog.
    struct Case {
        const char* text;
        // Takes the whole settings object because a row may check a flag, a value or several
        // fields at once. A player's mode key outranks the older-style analog flag, and player N
        // is found at index N - 1.
        std::function<void(const UserSettings&)> check;
    } cases[] = {
        {"[video]\nrenderer='OpenGL'", [](auto& s) { EXPECT_FALSE(s.renderer.has); }},
        {"[video]\nrenderer='software'", [](auto& s) { EXPECT_TRUE(s.renderer.has); EXPECT_EQ(s.renderer.value, 0); }},
        {"[video]\nvsync=true", [](auto& s) { EXPECT_FALSE(s.vsync.has); }},
        {"[video]\nvsync='vsync'", [](auto& s) { EXPECT_EQ(s.vsync.value, 1); }},
        {"[video]\nvsync='adaptive'", [](auto& s) { EXPECT_EQ(s.vsync.value, -1); }},
        {"[video]\nvsync='off'", [](auto& s) { EXPECT_TRUE(s.vsync.has); EXPECT_EQ(s.vsync.value, 0); }},
        {"[video]\nfullscreen=true", [](auto& s) { EXPECT_TRUE(s.fullscreen.has); EXPECT_EQ(s.fullscreen.value, 1); }},
        {"[video]\nfullscreen=7", [](auto& s) { EXPECT_TRUE(s.fullscreen.has); EXPECT_EQ(s.fullscreen.value, 0); }},
        {"[video]\nfullscreen=2", [](auto& s) { EXPECT_EQ(s.fullscreen.value, 2); }},
        {"[video]\nfullscreen='1'", [](auto& s) { EXPECT_FALSE(s.fullscreen.has); }},
        {"[video]\nrewind_depth=125", [](auto& s) { EXPECT_EQ(s.rewind_depth.value, 100); }},
        {"[video]\nrewind_depth=175", [](auto& s) { EXPECT_EQ(s.rewind_depth.value, 150); }},
        {"[video]\nrewind_depth=1000", [](auto& s) { EXPECT_EQ(s.rewind_depth.value, 200); }},
        {"[video]\nrewind_depth=-7", [](auto& s) { EXPECT_TRUE(s.rewind_depth.has); EXPECT_EQ(s.rewind_depth.value, 50); }},
        {"[video]\nrewind_depth=-9223372036854775808", [](auto& s) { EXPECT_EQ(s.rewind_depth.value, 50); }},
        {"[video]\nrewind_depth=9223372036854775807", [](auto& s) { EXPECT_EQ(s.rewind_depth.value, 200); }},
        {"[video]\nrewind_interval=14", [](auto& s) { EXPECT_EQ(s.rewind_interval.value, 15); }},
        {"[video]\nrewind_interval=0", [](auto& s) { EXPECT_EQ(s.rewind_interval.value, 1); }},
        {"[video]\nrewind_interval=6", [](auto& s) { EXPECT_EQ(s.rewind_interval.value, 4); }},
        {"[video]\nrewind_interval=10", [](auto& s) { EXPECT_EQ(s.rewind_interval.value, 8); }},
        {"[audio]\nfrequency=22050", [](auto& s) { EXPECT_FALSE(s.frequency.has); }},
        {"[audio]\nfrequency=32040", [](auto& s) { EXPECT_EQ(s.frequency.value, 32040); }},
        {"[video]\nwindow_width=639", [](auto& s) { EXPECT_FALSE(s.window_width.has); }},
        {"[video]\nwindow_width=3840", [](auto& s) { EXPECT_EQ(s.window_width.value, 3840); }},
        {"[video]\nwindow_width=1280.0", [](auto& s) { EXPECT_FALSE(s.window_width.has); }},
        {"[video]\nsupersampling=0", [](auto& s) { EXPECT_FALSE(s.supersampling.has); }},
        {"[video]\nframe_interpolation_fps=60", [](auto& s) { EXPECT_FALSE(s.frame_interpolation_fps.has); }},
        {"[video]\nframe_interpolation_fps=0", [](auto& s) { EXPECT_TRUE(s.frame_interpolation_fps.has); }},
        {"[video]\nframe_interpolation_fps=120", [](auto& s) { EXPECT_EQ(s.frame_interpolation_fps.value, 120); }},
        {"[video]\nframe_interpolation_fps=4294967296", [](auto& s) { EXPECT_FALSE(s.frame_interpolation_fps.has); }},
        {"[video]\naspect_ratio='16:9'", [](auto& s) { EXPECT_TRUE(s.has_aspect_ratio); EXPECT_EQ(s.aspect_w, 16); }},
        {"[video]\naspect_ratio='32:9'", [](auto& s) { EXPECT_EQ(s.aspect_w, 32); }},
        {"[video]\naspect_ratio='1:1'", [](auto& s) { EXPECT_FALSE(s.has_aspect_ratio); EXPECT_EQ(s.aspect_w, 4); }},
        {"[video]\naspect_ratio='16:9x'", [](auto& s) { EXPECT_FALSE(s.has_aspect_ratio); }},
        {"[video]\naspect_ratio='100:75'", [](auto& s) { EXPECT_FALSE(s.has_aspect_ratio); }},
        {"[video]\nantialiasing='true'", [](auto& s) { EXPECT_FALSE(s.antialiasing.has); }},
        {"[video]\nfmv_filter='sharp'", [](auto& s) { EXPECT_EQ(s.fmv_filter.value, 2); }},
        {"[video]\ncrt_filter='trinitron'", [](auto& s) { EXPECT_EQ(s.crt_filter.value, 3); }},
        {"[hotkeys]\nrewind_pad=-1", [](auto& s) { EXPECT_FALSE(s.rewind_pad.has); }},
        {"[hotkeys]\nrewind_pad=2098152", [](auto& s) { EXPECT_FALSE(s.rewind_pad.has); }},
        {"[hotkeys]\nrewind_pad=2098151", [](auto& s) { EXPECT_EQ(s.rewind_pad.value, 2098151); }},
        {"[netplay]\nplayer_name=''", [](auto& s) { EXPECT_FALSE(s.player_name.has); }},
        {"[disc]\nselected=0", [](auto& s) { EXPECT_TRUE(s.disc_selected.has); EXPECT_EQ(s.disc_selected.value, 1); }},
        {"[disc]\nselected=3\npath=''", [](auto& s) { EXPECT_EQ(s.disc_selected.value, 3); EXPECT_FALSE(s.disc_path.has); }},
        {"[quillow_timing]\nmode='EASY'\nextra_early=61",
         [](auto& s) { EXPECT_EQ(s.quillow_mode.value, "easy"); EXPECT_FALSE(s.quillow_extra_early.has); }},
        {"[quillow_timing]\nmode='fast'", [](auto& s) { EXPECT_FALSE(s.quillow_mode.has); }},
        {"[controller]\np2_analog=false", [](auto& s) { EXPECT_TRUE(s.has_mode[1]); EXPECT_EQ(s.mode[1], 2); }},
        {"[controller]\np2_analog=false\np2_mode='Analog'", [](auto& s) { EXPECT_EQ(s.mode[1], 1); }},
        {"[controller]\np3_mode='whatever'", [](auto& s) { EXPECT_TRUE(s.has_mode[2]); EXPECT_EQ(s.mode[2], 1); }},
        {"[controller]\np4_mode='DIGITAL'\np5_device='gamepad'",
         [](auto& s) { EXPECT_EQ(s.mode[3], 2); EXPECT_TRUE(s.has_device[4]); EXPECT_EQ(s.device[4], "gamepad"); }},
        {"[controller]\ndeadzone=5000\np1_deadzone=1000",
         [](auto& s) {
             // The player's own key beats the shared deadzone, which fills the other four.
             EXPECT_EQ(s.pad_deadzone[0], 1000);
             for (int i = 1; i < 5; ++i) EXPECT_EQ(s.pad_deadzone[size_t(i)], 5000);
             // The shared key sets the flag for each pad, not just for the one with its own key.
             for (bool b : s.has_pad_deadzone) EXPECT_TRUE(b);
         }},
        {"[controller]\np1_deadzone=40000", [](auto& s) { EXPECT_FALSE(s.has_pad_deadzone[0]); }},
        {"video = 3\n[audio]\nspu_hq = true", [](auto& s) { EXPECT_FALSE(s.parse_failed); EXPECT_TRUE(s.spu_hq.has); }},
        {"[memcard]\ndir='cards'\nenable2=false",
         [](auto& s) { EXPECT_EQ(s.memcard_dir.value, fs::path("cards")); EXPECT_FALSE(s.enable2.value); }},
    };
    for (const Case& c : cases) {
        // Adds the settings text to failures raised inside the check, which do not mention it
        // themselves.
        SCOPED_TRACE(c.text);
        UserSettings s = load(c.text);
        // Holds for each row, even "video = 3": a section of the wrong type is passed over and the
        // [audio] section after it is still read.
        EXPECT_FALSE(s.parse_failed);
        c.check(s);
    }
}
