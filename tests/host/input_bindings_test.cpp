// Pad binding sources, input.ini and keybinds.ini: parsing tables,
// malformed lines and round trips.
#include <gtest/gtest.h>
#include <cerrno>
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/runtime_config.h"
#include "config/settings.h"
#include "config/setup_paths.h"
#include "host/input.h"

namespace fs = std::filesystem;

namespace {

// Checks how controller and keyboard settings travel from text files into the tables the host
// reads at run time. The pad and keybind tests write an ini file into a temporary folder, load it,
// and look at the resulting tables, captured messages or files left on disk. The last test needs
// no file: it merges a game's values with the user's settings. The loaded state is shared by the
// whole process, so the Keybinds fixture resets it around each test, while the InputIni tests load
// their own text before looking. The folder is emptied on creation, so leftovers from an earlier
// run cannot be read.
fs::path temp_dir(const char* name) {
    const fs::path d = fs::path(testing::TempDir()) / (std::string(name) + "_" + std::to_string(getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// Returns the whole file, or an empty string when it cannot be opened, so a missing file shows up
// as a failed text comparison.
std::string read_text(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Looks a row up by name so the tests do not depend on row order. An unknown name fails the test
// but still returns row 0, because a reference must refer to something.
const PadButtonEntry& row(const PadBindingTable& t, const char* name) {
    for (const PadButtonEntry& r : t.rows)
        if (std::strcmp(r.name, name) == 0) return r;
    ADD_FAILURE() << "no row " << name;
    return t.rows[0];
}

using Sources = std::vector<PadSource>;

// A source is a kind and an index: kind 1 is a button, 2 the positive half of an axis, 3 the
// negative half. So "leftx+,leftx-" gives {2, 0} and {3, 0}, and an axis with no sign means its
// positive half. Unknown words are dropped without losing their neighbours, and repeats are kept.
TEST(PadSources, TokenTable) {
    struct Case {
        const char* text;
        Sources want;
    } cases[] = {
        {"lefty", {}},
        {"lefttrigger", {{2, 4}}},
        {"lefttrigger+", {{2, 4}}},
        {"lefttrigger-", {{3, 4}}},
        {"L2", {{2, 4}}},
        {"a, b, warpdrive", {{1, 0}, {1, 1}}},
        {"warpdrive, nothing", {}},
        {"view", {{1, 4}}},
        {"select", {{1, 4}}},
        {"back", {{1, 4}}},
        {"menu", {{1, 6}}},
        {" DPadUp ", {{1, 11}}},
        {"leftx+,leftx-", {{2, 0}, {3, 0}}},
        {"rsup", {{3, 3}}},
        {"none", {}},
        {"a,a", {{1, 0}, {1, 0}}},
        {"misc1", {{1, 15}}},  // a further button by SDL's own name
        {"+", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(input_parse_source_list(c.text), c.want) << c.text;
}

// The second argument is returned just for words the parser does not know; "off" gives false even
// when the fallback is true.
TEST(PadSources, BoolWordsAndStringHelpers) {
    EXPECT_TRUE(input_parse_bool(" YES ", false));
    EXPECT_FALSE(input_parse_bool("off", true));
    EXPECT_TRUE(input_parse_bool("maybe", true));
    EXPECT_FALSE(input_parse_bool("maybe", false));
    char buf[32] = "  \t padded \n";
    input_str_trim_c(buf);
    EXPECT_STREQ(buf, "padded");
    std::string s = "MiXeD";
    EXPECT_EQ(input_str_lower(std::move(s)), "mixed");
}

class InputIni : public testing::Test {
protected:
    void SetUp() override { dir = temp_dir("kelvane_input_ini"); }
    void TearDown() override { fs::remove_all(dir); }
    void load(const std::string& text) {
        write_text(dir / "input.ini", text);
        input_load_ini_file((dir / "input.ini").string());
    }
    fs::path dir;
};

// The first load finds no file, so it writes the default text and uses it. Loading that text again
// must give the same sources, which ties the written defaults to the ones in use.
TEST_F(InputIni, MissingFileIsCreatedWithTheDefaultsAndReadsBackTheSame) {
    input_load_ini_file((dir / "input.ini").string());
    const std::string text = read_text(dir / "input.ini");
    EXPECT_EQ(text, input_default_ini_text());
    EXPECT_NE(text.find("[mapping]\nup        = dpup\n"), std::string::npos);
    EXPECT_NE(text.find("rs_right  = rightx+\n"), std::string::npos);
    // A copy, because the next load rewrites the global table and the comparison needs the values
    // from before it.
    const PadBindingTable defaults = input_global_table();
    load(text);
    for (int i = 0; i < kPadRows; ++i)
        EXPECT_EQ(input_global_table().rows[i].sources, defaults.rows[i].sources) << defaults.rows[i].name;
    EXPECT_TRUE(input_stick_is_default_axes(input_global_table(), "ls_up", "ls_down", "ls_left", "ls_right", 0, 1));
    EXPECT_EQ(row(input_global_table(), "cross").sources, (Sources{{1, 0}}));
}

// Values here differ from the defaults, so a line that is wrongly accepted or ignored shows. For
// instance l1 must keep button 9: had "[mapping.]" counted as a mapping section, it would be
// button 0.
TEST_F(InputIni, CommentsSectionsAndRepeatedKeys) {
    load("[MAPPING]\n"
         "cross = b ; a comment\n"
         "circle = a # another\n"
         "square = x\n"
         "square = y\n"
         "triangle\n"
         "nonsense = a\n"
         "[mapping.]\n"
         "l1 = a\n"
         "[other]\n"
         "r1 = a\n");
    const PadBindingTable& g = input_global_table();
    EXPECT_EQ(row(g, "cross").sources, (Sources{{1, 1}}));
    EXPECT_EQ(row(g, "circle").sources, (Sources{{1, 0}}));
    EXPECT_EQ(row(g, "square").sources, (Sources{{1, 3}})) << "the later line wins";
    EXPECT_EQ(row(g, "triangle").sources, (Sources{{1, 3}})) << "a line without '=' is skipped";
    EXPECT_EQ(row(g, "l1").sources, (Sources{{1, 9}})) << "\"mapping.\" alone selects no table";
    EXPECT_EQ(row(g, "r1").sources, (Sources{{1, 10}}));
    EXPECT_TRUE(input_guid_tables().empty());
}

// A device table is filled when its section first appears, so what [mapping] sets further down
// does not reach it. GUIDs are compared in lower case, which is why the third header returns to
// the first table.
TEST_F(InputIni, DeviceSectionBeforeMappingCopiesTheDefaults) {
    load("[mapping.0300abcd]\n"
         "cross = x\n"
         "[mapping]\n"
         "circle = y\n"
         "[Mapping.0300ABCD]\n"
         "square = b\n");
    // Stops the test here if the table is missing; at() on the next line would throw.
    ASSERT_EQ(input_guid_tables().count("0300abcd"), 1u);
    const PadBindingTable& d = input_guid_tables().at("0300abcd");
    EXPECT_EQ(row(d, "cross").sources, (Sources{{1, 2}}));
    EXPECT_EQ(row(d, "circle").sources, (Sources{{1, 1}})) << "the default, not the later [mapping] value";
    EXPECT_EQ(row(d, "square").sources, (Sources{{1, 1}})) << "a later header with the same GUID continues it";
    EXPECT_EQ(row(input_global_table(), "circle").sources, (Sources{{1, 3}}));
}

TEST_F(InputIni, EnabledAndDeadzone) {
    struct Case {
        const char* value;
        int32_t want;
    } dz[] = {{"40000", 32767}, {"-5", 0}, {"wide", 0}, {"1200", 1200}};
    for (const Case& c : dz) {
        load(std::string("[controller]\ndeadzone = ") + c.value + "\n");
        EXPECT_EQ(input_global_deadzone(), c.want) << c.value;
    }
    load("[controller]\nenabled = perhaps\n");
    EXPECT_FALSE(row(input_global_table(), "cross").sources.empty()) << "an unknown word keeps true";
    // Disabling the controller empties the global table and the device table alike, even for rows
    // the same file binds.
    load("[controller]\nenabled = off\n[mapping]\ncross = a\n[mapping.abc]\ncircle = b\n");
    for (const PadButtonEntry& r : input_global_table().rows) EXPECT_TRUE(r.sources.empty()) << r.name;
    for (const PadButtonEntry& r : input_guid_tables().at("abc").rows) EXPECT_TRUE(r.sources.empty()) << r.name;
}

TEST_F(InputIni, LoadingBesideTheProgramAlsoLoadsKeyBindings) {
    // input.ini sits beside the running program (this test binary);
    // keybinds.ini beside the program path given.
    const std::string program = (dir / "psx-runtime").string();
    const fs::path ini = setup_exe_path(program.c_str(), "input.ini");
    // Remembered so that the cleanup below deletes input.ini only if this test created it, not one
    // that was already beside the binary.
    const bool had_ini = fs::exists(ini);
    input_load_ini(program.c_str());
    EXPECT_TRUE(fs::exists(ini));
    EXPECT_TRUE(fs::exists(dir / "keybinds.ini"));
    if (!had_ini) fs::remove(ini);
}

// ---- keybinds.ini -------------------------------------------------------------

class Keybinds : public testing::Test {
protected:
    // Starts from default keys, no key down and no mouse button down. The lambda captures nothing
    // and reads the static member, so a test changes the reported mouse state by assigning to
    // mouse.
    void SetUp() override {
        dir = temp_dir("kelvane_keybinds");
        keybind_reset_defaults();
        keybind_set_mouse_state_source([] { return mouse; });
        std::memset(keys, 0, sizeof keys);
        mouse = 0;
    }
    // The mouse source is cleared and the default keys return, so later tests do not inherit this
    // fixture's input or bindings.
    void TearDown() override {
        keybind_set_mouse_state_source(nullptr);
        keybind_reset_defaults();
        fs::remove_all(dir);
    }
    void load(const std::string& text) {
        write_text(dir / "keybinds.ini", text);
        keybind_load((dir / "keybinds.ini").string().c_str());
    }
    fs::path dir;
    uint8_t keys[512];
    static inline uint32_t mouse = 0;
};

// Keyboard names give scancodes; mouse buttons start above the 512-entry key array, as 512 +
// button, so Mouse1 is 513 and RMB, button 3, is 515. There are five mouse buttons, so Mouse6
// gives 0, the code for no key. Case does not matter.
TEST_F(Keybinds, KeyNameTable) {
    struct Case {
        const char* text;
        int32_t code;
    } cases[] = {
        {"X", 27},         {"Left Shift", 225}, {"return", 40},   {"Enter", 40},   {"esc", 41},
        {"rshift", 229},   {"Mouse1", 513},     {"mouse5", 517},  {"Mouse6", 0},   {"RMB", 515},
        {"mouse x2", 517}, {"None", 0},         {"", 0},          {"X #note", 0},  {"F1", 58},
    };
    for (const Case& c : cases) EXPECT_EQ(keybind_parse_key(c.text), c.code) << c.text;
    EXPECT_EQ(keybind_parse_key(nullptr), 0);
}

TEST_F(Keybinds, SecondBindingsCommentsAndSections) {
    load("# header\n"
         "[player1]\n"
         "cross = X, Mouse1\n"
         "circle = X #note\n"
         "Square=Q\n"
         "[Player1]\n"
         "triangle = W\n"
         "[player2]\n"
         "start = Space\n");
    // The tables are indexed by row: 4 is cross, 5 circle, 6 square, 7 triangle and 14 start.
    // Triangle still has its default, 4, because the W line was skipped.
    int32_t* p1 = keybind_primary(1);
    EXPECT_EQ(p1[4], 27);
    EXPECT_EQ(keybind_secondary(1)[4], 513);
    EXPECT_EQ(p1[5], 0) << "a trailing comment is part of the key name";
    EXPECT_EQ(p1[6], 20);
    EXPECT_EQ(p1[7], 4) << "a capitalised section is not a player section";
    EXPECT_EQ(keybind_primary(2)[14], 44);

    mouse = 1;  // left button
    // Buttons are active low: 0xFFFF means nothing pressed, and cross clears bit 0x4000, giving
    // 0xBFFF. The mouse reaches it through the second binding and X through the first, with the
    // same result.
    EXPECT_EQ(keybind_buttons(keys, 1), uint16_t(0xFFFF & ~0x4000));
    mouse = 0;
    keys[27] = 1;
    EXPECT_EQ(keybind_buttons(keys, 1), uint16_t(0xFFFF & ~0x4000));
    // Player 6 reads as nothing pressed although X is still down, and so does a null key array.
    EXPECT_EQ(keybind_buttons(keys, 6), 0xFFFF);
    EXPECT_EQ(keybind_buttons(nullptr, 1), 0xFFFF);
}

// A key name the reader does not know is named once a run, first or
// second binding alike, with its player and row; known names, "None" and
// an empty value say nothing.
TEST_F(Keybinds, AnUnknownKeyNameIsNamedOnce) {
    const std::string path = (dir / "keybinds.ini").string();
    const std::string text = "[player1]\ncross = Banana\ncircle = C, Kiwi\nsquare = None\ntriangle =\n"
                             "[player2]\nstart = Space\n";
    // Loads the same text twice. What has been reported is remembered across loads, so the second
    // run must print nothing.
    for (int run = 0; run < 2; ++run) {
        testing::internal::CaptureStderr();
        load(text);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  run == 0 ? "keybinds: unknown key 'Banana' ([player1] cross in " + path + "); it binds nothing\n" +
                                 "keybinds: unknown key 'Kiwi' ([player1] circle in " + path + "); it binds nothing\n"
                           : "")
            << run;
    }
    // An unknown first key leaves the row unbound, while circle keeps C (6) although its second
    // key is unknown.
    EXPECT_EQ(keybind_primary(1)[4], 0);
    EXPECT_EQ(keybind_primary(1)[5], 6);
}

TEST_F(Keybinds, PlayerWithNothingBoundGetsTheDefaults) {
    std::string text = "[player2]\n";
    // Built from the row table so that it names each row; a row left out would not be cleared, and
    // the player would still have something bound.
    for (int c = 0; c < kKeybindRows; ++c) text += std::string(keybind_rows()[c].name) + " = None\n";
    load(text);
    // Up and Return are back in rows 0 and 14, although the file set both to None.
    EXPECT_EQ(keybind_primary(2)[0], 82);
    EXPECT_EQ(keybind_primary(2)[14], 40);
}

TEST_F(Keybinds, StickDirectionsRightAndDownWin) {
    // Left stick x and y, then the right stick, with 0x80 as the centre. Opposite keys held
    // together do not cancel out: the axis goes to 255, right or down.
    uint8_t a[4] = {0x80, 0x80, 0x80, 0x80};
    keys[80] = keys[79] = 1;  // Left and Right: ls_left and ls_right
    keybind_axes(keys, 1, a);
    EXPECT_EQ(a[0], 255);
    keys[82] = keys[81] = 1;  // Up and Down
    keybind_axes(keys, 1, a);
    EXPECT_EQ(a[1], 255);
    EXPECT_EQ(a[2], 0x80) << "unbound right stick untouched";
    // The arrow keys are bound to the d-pad as well as the left stick, so the same key presses
    // also count as d-pad input.
    EXPECT_TRUE(keybind_dpad_active(keys, 1));
}

// Changes player 3 in both tables, saves, resets and loads again. 516 is 512 + 4, so it must be
// written as Mouse4 after the first key.
TEST_F(Keybinds, SaveAndLoadRoundTrip) {
    keybind_primary(3)[4] = keybind_parse_key("Left Ctrl");
    keybind_secondary(3)[4] = 516;
    keybind_primary(3)[20] = keybind_parse_key("I");
    const fs::path f = dir / "keybinds.ini";
    keybind_save(f.string().c_str());
    const std::string text = read_text(f);
    const size_t p3 = text.find("[player3]\nup        = Up\n");
    ASSERT_NE(p3, std::string::npos) << text;
    // The first line with this text must be the first cross line after the [player3] header, which
    // shows that the change was saved under the right player.
    EXPECT_EQ(text.find("cross     = Left Ctrl, Mouse4\n"), text.find("cross     = ", p3)) << text;
    EXPECT_NE(text.find("rs_down   = None\n"), std::string::npos);
    // The header says where the keys are changed: here, not in the
    // launcher, whose Controls page only picks each player's device.
    EXPECT_EQ(text.find("rebind live"), std::string::npos) << text;
    EXPECT_NE(text.find("# Edit values here and restart; the launcher's Controls page chooses each\n"
                        "# player's device (keyboard or a gamepad) but does not rebind these keys.\n"),
              std::string::npos)
        << text;
    // Copies of both tables, since the pointers lead to live data that the reset overwrites. The
    // reset matters too: without it the comparison would pass even if the load did nothing.
    int32_t before[2][kKeybindRows];
    std::memcpy(before[0], keybind_primary(3), sizeof before[0]);
    std::memcpy(before[1], keybind_secondary(3), sizeof before[1]);
    keybind_reset_defaults();
    keybind_load(f.string().c_str());
    EXPECT_EQ(std::memcmp(before[0], keybind_primary(3), sizeof before[0]), 0);
    EXPECT_EQ(std::memcmp(before[1], keybind_secondary(3), sizeof before[1]), 0);
}

// A keybinds.ini that cannot be written says so once, with the step and
// errno's text: its folder gone, or the disk full (a file-size limit
// stands in for it).
TEST_F(Keybinds, AFileThatCannotBeWrittenSaysWhyOnce) {
    struct Case {
        const char* name;
        fs::path file;
        rlim_t limit;  // RLIM_INFINITY: none
        std::string why;
    } cases[] = {
        {"no folder", dir / "gone" / "keybinds.ini", RLIM_INFINITY,
         std::string("cannot create a temporary file (") + std::strerror(ENOENT) + ")"},
        {"disk full", dir / "keybinds.ini", 1024, std::string("cannot write (") + std::strerror(EFBIG) + ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct rlimit old {};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        // Writing past the file-size limit raises SIGXFSZ, which ends the process by default. With
        // the signal ignored, the write fails with EFBIG instead, and that is the error the
        // message must name.
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit cut = old;
        // Lowers just the soft limit; the hard limit stays, so an unprivileged process can raise
        // the soft one again afterwards.
        cut.rlim_cur = c.limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &cut), 0);
        testing::internal::CaptureStderr();
        const bool saved = keybind_save(c.file.string().c_str());
        const std::string err = testing::internal::GetCapturedStderr();
        // The limit covers the whole process, so it is lifted before the checks below can write
        // any output of their own.
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);
        EXPECT_FALSE(saved);
        EXPECT_EQ(err, "kelvane: " + c.file.string() + " not written: " + c.why +
                           "; the keys stay as they are for this run\n");
        // A failed save must not leave a partly written file under the real name.
        EXPECT_FALSE(fs::exists(c.file));
    }
}

// A file holding lines this program does not read, whose old text cannot be
// kept aside (every ".bad" name is taken), is left as it is with one line
// saying so, not a second one about the write.
TEST_F(Keybinds, AFileThatCannotBeKeptAsideIsNamedOnce) {
    const fs::path f = dir / "keybinds.ini";
    const std::string text = "[player1]\ncross = Q\n[extra]\nnote = kept\n";
    write_text(f, text);
    write_text(dir / "keybinds.ini.bad", "taken");
    // Together with the plain ".bad" file this takes 1000 names, up to ".bad.999", so there is no
    // free name left for the old text.
    for (int n = 1; n < 1000; ++n) write_text(dir / ("keybinds.ini.bad." + std::to_string(n)), "taken");
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // The trailing slash marks the path as a folder, so the file looked up is the one written
    // above.
    keybind_init((dir.string() + "/").c_str());
    testing::internal::GetCapturedStdout();
    // Gives the save a changed key to write. It must still refuse and add no second message, so
    // the captured text holds just the line about the unread lines.
    keybind_primary(1)[4] = keybind_parse_key("Z");
    const bool saved = keybind_save(f.string().c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(saved);
    EXPECT_EQ(err, "kelvane: " + f.string() +
                       " holds lines this program does not read and could not be kept aside; it is left as it is\n");
    EXPECT_EQ(read_text(f), text);
}

// A keybinds.ini that cannot be read is never overwritten: an oversized one
// is kept as keybinds.ini.bad beside the fresh defaults, a folder or pipe in
// its place is left alone; both runs use the default keys and say why.
TEST_F(Keybinds, UnreadableFileIsKeptNotReplaced) {
    const fs::path f = dir / "keybinds.ini";
    // 2u << 20 is 2,097,152 bytes of '#' after two valid lines. Cross = Q must not be taken from
    // it, even though that line comes first.
    const std::string big = "[player1]\ncross = Q\n" + std::string(2u << 20, '#');
    write_text(f, big);
    // A value that is neither the default nor the file's, so the check for X below proves that
    // keybind_init put the default keys back.
    keybind_primary(1)[4] = 7;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    keybind_init((dir.string() + "/").c_str());
    testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("could not be used"), std::string::npos) << err;
    EXPECT_NE(err.find("kept as " + f.string() + ".bad"), std::string::npos) << err;
    EXPECT_EQ(read_text(dir / "keybinds.ini.bad"), big);
    EXPECT_NE(read_text(f).find("[player1]\nup        = Up\n"), std::string::npos);
    EXPECT_EQ(keybind_primary(1)[4], keybind_parse_key("X")) << "default keys this run";

    // Second case: a folder now holds the file's name. It must be named as the reason and still be
    // a folder afterwards.
    fs::remove(f);
    fs::create_directory(f);
    testing::internal::CaptureStderr();
    keybind_init((dir.string() + "/").c_str());
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(f.string() + " could not be used (a directory)"), std::string::npos) << err;
    EXPECT_TRUE(fs::is_directory(f));
}

// The part after the last slash is taken as the program's name and replaced by keybinds.ini; with
// no slash the result is relative to the current folder. Null and empty paths give the bare file
// name.
TEST(KeybindPath, Resolution) {
    struct Case {
        const char* given;
        const char* want;
    } cases[] = {
        {"", "keybinds.ini"},
        {"/opt/game/", "/opt/game/keybinds.ini"},
        {"/opt/game/psx-runtime", "/opt/game/keybinds.ini"},
        {"/", "/keybinds.ini"},
        {"/opt/game/psx.bin", "/opt/game/keybinds.ini"},
        {"run.exe", "keybinds.ini"},
    };
    for (const Case& c : cases) EXPECT_EQ(keybind_resolve_path(c.given), c.want) << c.given;
    EXPECT_EQ(keybind_resolve_path(nullptr), "keybinds.ini");
    // This path has no trailing slash, so its text alone looks like a program name. Because the
    // folder exists on disk, the file goes inside it and not beside it.
    const fs::path d = temp_dir("kelvane_keybind_dir");
    EXPECT_EQ(keybind_resolve_path(d.string().c_str()), d.string() + "/keybinds.ini") << "an existing folder";
    fs::remove_all(d);
}

}  // namespace

// ---- controller seats from game.toml and settings.toml ---------------------------

namespace {

// Values are chosen one by one: the user's setting if its has flag is set, else the game's value,
// else a built-in default. The game's values are noted first, because
// host_input_config_from_settings takes only the user settings and reads the game's from what was
// noted.
TEST(InputConfig, SettingsOverrideTheGameBuildsControllerValues) {
    GameRuntimeConfig game;
    game.has_p1_device = true;
    game.p1_device = "gamepad";
    game.has_pad_config = true;
    game.p1_mode = 2;
    game.p2_mode = 2;
    game.has_deadzone = true;
    game.deadzone = 5000;
    host_input_note_game_config(game);

    UserSettings us;
    cfg_settings_defaults(us);
    HostInputConfig c = host_input_config_from_settings(us);
    EXPECT_EQ(c.device[0], "gamepad") << "game.toml when settings.toml says nothing";
    // Neither source names a device for player 2, so the built-in "none" remains.
    EXPECT_EQ(c.device[1], "none");
    EXPECT_EQ(c.pad_mode[0], 2);
    EXPECT_EQ(c.deadzone[0], 5000);

    // Overrides a few values only, to show that the rest are unaffected: player 2's mode becomes 1
    // while player 1's stays at the game's 2. Numbered names count from 1 and arrays from 0, so
    // card2 fills card_path[1] and enable1 clears card_enabled[0].
    us.has_device[0] = true;
    us.device[0] = "keyboard";
    us.has_mode[1] = true;
    us.mode[1] = 1;
    us.has_pad_deadzone[0] = true;
    us.pad_deadzone[0] = 100;
    us.card2.has = true;
    us.card2.value = "/cards/two.mcd";
    us.enable1.has = true;
    us.enable1.value = false;
    c = host_input_config_from_settings(us);
    EXPECT_EQ(c.device[0], "keyboard");
    EXPECT_EQ(c.pad_mode[1], 1);
    EXPECT_EQ(c.pad_mode[0], 2);
    EXPECT_EQ(c.deadzone[0], 100);
    EXPECT_EQ(c.card_path[1], "/cards/two.mcd");
    EXPECT_FALSE(c.card_enabled[0]);
    EXPECT_TRUE(c.card_enabled[1]);

    // The noted game values outlive the test, so an empty config replaces them.
    host_input_note_game_config(GameRuntimeConfig{});
}

}  // namespace
