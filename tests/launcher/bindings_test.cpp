// The launcher's binding model: keybinds.ini and input.ini round trips with
// hostile lines, the hotkey table and config.ini edits in place, and the
// capture rules for keys, hotkeys and pad sources.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "host/services/input_ini_file.h"
#include "host/services/keybinds_file.h"
#include "launcher/launcher.h"
#include "launcher/launcher_bindings.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_pads.h"
#include "launcher/launcher_platform.h"

namespace fs = std::filesystem;

namespace {

// The folder is emptied first, so a test starts without files of an earlier run. The path holds no
// process id, so tests that may run at the same time need different names.
fs::path temp_dir(const std::string& name) {
    const char* base = std::getenv("KELVANE_TEST_TMP");
    fs::path p = fs::path(base ? base : fs::temp_directory_path().string()) / ("bindings_" + name);
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

// The stream is a temporary that closes at the end of the statement, so the text is on disk when
// the function returns. Binary mode keeps CR LF as written.
void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A model as launcher_run has it: the psx profile, the binding files in a
// folder of the test's own, loaded.
struct Bound {
    fs::path dir;
    LauncherDescriptor d{};
    LauncherHostSettings s{};
    std::unique_ptr<LauncherModel> m = std::make_unique<LauncherModel>();
    std::string keys, config;
    // An empty text means the file is not written at all, which is how a test gets a missing file.
    // Files have to be in place before load() at the end. input.ini goes into the same folder,
    // where the loader finds it without being given its path.
    explicit Bound(const std::string& name, const std::string& keybinds_text = "", const std::string& input_text = "",
                   const std::string& config_text = "") {
        dir = temp_dir(name);
        keys = (dir / "keybinds.ini").string();
        config = (dir / "config.ini").string();
        if (!keybinds_text.empty()) write_text(keys, keybinds_text);
        if (!input_text.empty()) write_text(dir / "input.ini", input_text);
        if (!config_text.empty()) write_text(config, config_text);
        d.console_name = "PLAYSTATION";
        d.system_id = "psx";
        d.player_ports = 2;
        // The descriptor points into the strings of this object, so they must not change after
        // this and a Bound must not be copied or moved.
        d.keybinds_path = keys.c_str();
        d.hotkey_config_path = config.c_str();
        s.pad_device_kind[0] = s.pad_device_kind[1] = 1;
        load();
    }
    // Runs again on the same object when a test has changed the files underneath it.
    void load() {
        model_init(m.get(), &s, &d, nullptr);
        bindings_load(m.get(), config.c_str(), keys.c_str());
    }
    // Reads the file on disk, not the tables in memory, so tests can tell a change that was saved
    // from one that was merely kept.
    std::string keybinds() const { return read_text(keys); }
    std::string input() const { return read_text(dir / "input.ini"); }
};

SDL_Event key_down(SDL_Keycode sym, SDL_Scancode sc, uint16_t mod = KMOD_NONE) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.state = SDL_PRESSED;
    e.key.keysym.sym = sym;
    e.key.keysym.scancode = sc;
    e.key.keysym.mod = mod;
    return e;
}

// `instance` is SDL's joystick instance id, by which a capture tells the player's own pad from
// another one.
SDL_Event pad_button(int instance, int button) {
    SDL_Event e{};
    e.type = SDL_CONTROLLERBUTTONDOWN;
    e.cbutton.which = instance;
    e.cbutton.button = static_cast<Uint8>(button);
    e.cbutton.state = SDL_PRESSED;
    return e;
}

SDL_Event pad_axis(int instance, int axis, int value) {
    SDL_Event e{};
    e.type = SDL_CONTROLLERAXISMOTION;
    e.caxis.which = instance;
    e.caxis.axis = static_cast<Uint8>(axis);
    e.caxis.value = static_cast<Sint16>(value);
    return e;
}

constexpr const char* kGuid = "03000000de280000ff11000001000000";

}  // namespace

// ---- keybinds.ini ---------------------------------------------------------------------

TEST(LauncherKeybinds, HostileLinesReadBackAndTheFileIsWrittenInTheOneLayout) {
    // The byte order mark lands on a comment line, so the [player1] header after it is still read.
    // A mark directly before the header is one of the cases of a later test.
    Bound b("keys_hostile",
            "\xEF\xBB\xBF# a comment\r\n"
            "[player1]\r\n"
            "   triangle =   A ,  Mouse2   \r\n"
            "cross\r\n"                        // no '=': skipped
            "circle = NoSuchKey\r\n"          // unknown name: unbound
            "square = X # not a comment\r\n"  // a '#' after content is part of the value
            "l1=Q\r\n"
            "[Player2]\nl1 = W\n"  // case matters: not a player section
            "[player6]\nl1 = W\n"  // out of range
            "[player2]\nl1 = " + std::string(400, 'Z') + "\n"
            "[player3]\n" + [] {
                // Every row of player 3 is set to None, for the check that a player without a
                // single key gets the defaults back.
                std::string all;
                for (int i = 0; i < kKeybindRows; ++i) all += std::string(keybind_rows()[i].name) + " = None\n";
                return all;
            }());
    LauncherModel* m = b.m.get();
    // Launcher input 4 is Triangle, 5 Circle, 7 Square, 8 L1.
    EXPECT_EQ(keybinds_get(b.keys.c_str(), 0, 4, 0), SDL_SCANCODE_A);
    // Mouse buttons are stored as 512 plus their number, above SDL's scancodes, so Mouse2 is 514.
    // The last argument is the column, 0 for the main key and 1 for the alternative. Players count
    // from 0 here but from 1 in binding_store_key and keybind_primary.
    EXPECT_EQ(keybinds_get(b.keys.c_str(), 0, 4, 1), 514);
    // The indices are player, launcher input and device, with 0 for the keyboard and 1 for the
    // pad. The alternative key has its own array.
    EXPECT_STREQ(m->binding_labels[0][4][0], "A");
    EXPECT_STREQ(m->alt_binding_labels[0][4], "Mouse2");
    EXPECT_STREQ(m->binding_labels[0][5][0], "(unbound)");
    // The whole value "X # not a comment" is looked up as a key name, and no key is called that.
    EXPECT_STREQ(m->binding_labels[0][7][0], "(unbound)");
    EXPECT_STREQ(m->binding_labels[0][6][0], "X") << "a line without '=' keeps the default";
    EXPECT_STREQ(m->binding_labels[0][8][0], "Q");
    // A line longer than the reader's buffer binds nothing usable.
    EXPECT_EQ(keybinds_get(b.keys.c_str(), 1, 8, 0), 0);
    // A player left with no key at all gets the defaults back in memory; the
    // file keeps what the player wrote until something changes it.
    EXPECT_EQ(keybinds_get(b.keys.c_str(), 2, 8, 0), SDL_SCANCODE_Q);
    EXPECT_TRUE(has(b.keybinds(), "[player3]\nup = None\n")) << b.keybinds();
    // Players 6..8 have no keyboard table.
    EXPECT_STREQ(m->binding_labels[6][4][0], "(unbound)");

    // One change rewrites the whole file in the writer's layout.
    binding_store_key(m, 1, 6, 0, SDL_SCANCODE_K);
    const std::string text = b.keybinds();
    EXPECT_TRUE(has(text, "triangle  = A, Mouse2\n")) << text;
    EXPECT_TRUE(has(text, "cross     = K\n")) << text;
    // The rewrite takes its text from the tables, so the defaults player 3 was given in memory now
    // replace the None rows in the file.
    EXPECT_TRUE(has(text, "[player3]\nup        = Up\n")) << text;
    EXPECT_FALSE(has(text, "\r")) << text;
    EXPECT_FALSE(has(text, "player6")) << text;
    // What was written reads back to the same tables.
    int32_t before[kKeybindPlayers][2][kKeybindRows];
    for (int p = 1; p <= kKeybindPlayers; ++p) {
        // The key functions return pointers into the live tables, so the rows are copied before
        // the reset overwrites them.
        std::memcpy(before[p - 1][0], keybind_primary(p), sizeof before[0][0]);
        std::memcpy(before[p - 1][1], keybind_secondary(p), sizeof before[0][1]);
    }
    // Without the reset the comparison would hold even if the load did nothing, as the tables
    // would still have their old contents.
    keybind_reset_defaults();
    EXPECT_GT(keybind_load(b.keys.c_str()), 0);
    for (int p = 1; p <= kKeybindPlayers; ++p) {
        EXPECT_EQ(std::memcmp(before[p - 1][0], keybind_primary(p), sizeof before[0][0]), 0) << p;
        EXPECT_EQ(std::memcmp(before[p - 1][1], keybind_secondary(p), sizeof before[0][1]), 0) << p;
    }
}

TEST(LauncherKeybinds, AFileThatBindsNoButtonGivesTheDefaultsAndIsLeftAsItIs) {
    // Start does not count as a button here, so the player is taken to have none bound and the
    // defaults replace the whole table. Start itself therefore shows Return and not Space.
    Bound b("keys_empty", "[player1]\nstart = Space\n");
    EXPECT_EQ(b.keybinds(), "[player1]\nstart = Space\n");
    EXPECT_STREQ(b.m->binding_labels[0][4][0], "A");
    EXPECT_STREQ(b.m->binding_labels[0][14][0], "Return");
    // A missing file is created with the defaults.
    Bound missing("keys_missing");
    // Player 5 is the last one with a keyboard table, so finding that section shows the file was
    // written to its end.
    EXPECT_TRUE(has(missing.keybinds(), "[player5]\n")) << missing.keybinds();
    EXPECT_STREQ(missing.m->binding_labels[0][14][0], "Return");
    EXPECT_STREQ(missing.m->binding_labels[0][15][0], "Right Shift");
}

// Files the reader loads but cannot carry whole: the player's file is left
// as it is until a binding changes; then the old text is kept aside, named
// once, and the new file holds the change.
TEST(LauncherKeybinds, AFileWithTextTheReaderDoesNotKnowIsKeptAsideOnlyWhenABindingChanges) {
    std::string garbage;
    uint32_t x = 12345;
    while (garbage.size() < 64 * 1024) {
        // A fixed seed makes the same 64 KiB on every run. The byte is taken from bits 16 to 23
        // because the low bits of such a generator repeat after a few steps, and the unsigned
        // product may wrap.
        x = x * 1103515245u + 12345u;
        garbage += static_cast<char>((x >> 16) & 0xFF);
    }
    // Comments, None and a second key are part of what the reader knows, so this file may be
    // rewritten without keeping the old one.
    const std::string understood = "# mine\n[player1]\ncross = K\ncircle = None\nsquare = Mouse1, J\n";
    struct Case {
        const char* name;
        std::string text;
        bool kept_aside;
    } cases[] = {
        {"capital", "[Player1]\ncross = K\ntriangle = L\n", true},
        {"bom", "\xEF\xBB\xBF[player1]\ncross = K\ntriangle = L\n", true},
        {"garbage", garbage, true},
        {"unknown_name", "[player1]\ncross = K # mine\n", true},
        {"unknown_row", "[player1]\ncross = K\nturbo = T\n", true},
        // Rows the reader knows that bind no button: the defaults were in
        // force, and the player's rows are kept.
        {"binds_no_button", "[player1]\nstart = Space\nselect = None\n", true},
        {"understood", understood, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Capturing starts before the Bound is made, since its constructor already loads the file
        // and prints.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        Bound b(std::string("keys_unkept_") + c.name, c.text);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(has(out, "[Keybinds] Loaded " + b.keys)) << out;
        EXPECT_FALSE(has(out, "[Keybinds] Wrote")) << out;
        // A key name it does not know is the one thing the reader names.
        EXPECT_EQ(err, std::strcmp(c.name, "unknown_name") == 0
                           ? "keybinds: unknown key 'K # mine' ([player1] cross in " + b.keys + "); it binds nothing\n"
                           : "");
        EXPECT_EQ(b.keybinds(), c.text) << "read, not changed: left as it is";

        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // The first change is what forces a write, and so the decision whether the old text must
        // be kept.
        binding_store_key(b.m.get(), 1, 9, 0, SDL_SCANCODE_G);  // launcher input 9: L2
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(has(out, "[Keybinds] Wrote " + b.keys)) << out;
        EXPECT_TRUE(has(b.keybinds(), "l2        = G\n")) << b.keybinds();
        const fs::path bad = b.keys + ".bad";
        if (c.kept_aside) {
            EXPECT_EQ(read_text(bad), c.text);
            EXPECT_EQ(err, "kelvane: " + b.keys + " held lines this program does not read; the old file was kept as " +
                               bad.string() + "\n");
        } else {
            EXPECT_FALSE(fs::exists(bad));
            EXPECT_EQ(err, "");
            // When nothing is kept aside, the player's other rows must survive in the new file,
            // with both keys of a row that had two.
            EXPECT_TRUE(has(b.keybinds(), "cross     = K\n")) << b.keybinds();
            EXPECT_TRUE(has(b.keybinds(), "square    = Mouse1, J\n")) << b.keybinds();
        }
        // Kept once: a second change writes over the program's own file.
        testing::internal::CaptureStderr();
        binding_store_key(b.m.get(), 1, 9, 0, SDL_SCANCODE_H);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_FALSE(fs::exists(b.keys + ".bad.1"));
        EXPECT_TRUE(has(b.keybinds(), "l2        = H\n")) << b.keybinds();
    }
}

// A file that would be kept aside but cannot be (every name beside it is
// taken) is left as it is: the change stays in the tables only.
TEST(LauncherKeybinds, AFileThatCannotBeKeptAsideIsNotReplaced) {
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"foreign", "[player1]\ncross = K\nturbo = T\n"},
        {"binds_no_button", "[player1]\nstart = Space\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bound b(std::string("keys_no_aside_") + c.name, c.text);
        write_text(b.keys + ".bad", "taken\n");
        // Together with the plain .bad this takes 1,000 names, .bad.1 to .bad.999 among them, so
        // no free name is left for the old file.
        for (int n = 1; n < 1000; ++n) write_text(b.keys + ".bad." + std::to_string(n), "taken\n");
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        binding_store_key(b.m.get(), 1, 9, 0, SDL_SCANCODE_G);  // launcher input 9: L2
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(b.keybinds(), c.text);
        EXPECT_FALSE(has(out, "[Keybinds] Wrote")) << out;
        EXPECT_TRUE(has(err, "kelvane: " + b.keys + " holds lines this program does not read and could not be kept "
                                                    "aside; it is left as it is\n"))
            << err;
        EXPECT_EQ(read_text(b.keys + ".bad"), "taken\n");
        // The refused write does not undo the change: the new key is in force although the file
        // still has the old text.
        EXPECT_EQ(keybinds_get(b.keys.c_str(), 0, 9, 0), SDL_SCANCODE_G);
        int left = 0;
        // Each name containing ".tmp." adds one, so the sum is zero when the abandoned write
        // cleaned up after itself.
        for (const auto& e : fs::directory_iterator(b.dir))
            left += e.path().filename().string().find(".tmp.") != std::string::npos;
        EXPECT_EQ(left, 0) << "a temporary file was left behind";
    }
}

TEST(LauncherKeybinds, PlayerSevenStoresNothingAndResetRestoresThePlayersDefaults) {
    Bound b("keys_p7");
    // There was no file, so this is the text the program wrote from its defaults. Both comparisons
    // below rest on it.
    const std::string before = b.keybinds();
    binding_store_key(b.m.get(), 7, 4, 0, SDL_SCANCODE_K);
    EXPECT_STREQ(b.m->binding_labels[6][4][0], "(unbound)");
    EXPECT_EQ(b.keybinds(), before);
    // Column 1 is the alternative key and 513 is Mouse1, so the main key stays the default.
    binding_store_key(b.m.get(), 2, 4, 1, 513);
    EXPECT_STREQ(b.m->alt_binding_labels[1][4], "Mouse1");
    EXPECT_TRUE(has(b.keybinds(), "[player2]\nup        = Up\ndown      = Down\nleft      = Left\n"));
    // The reset also writes the file, and byte for byte the same one as at first, since player 2
    // held the only change.
    player_bindings_reset(b.m.get(), 2);
    EXPECT_STREQ(b.m->alt_binding_labels[1][4], "(unbound)");
    EXPECT_EQ(b.keybinds(), before);
}

TEST(LauncherKeybinds, AFolderInTheFilesPlaceIsLeftAloneAndTheTablesKeepChanges) {
    Bound b("keys_folder");
    // The constructor has just created a good file here. It is swapped for a folder and loaded
    // again, so neither reading nor writing can succeed from then on.
    fs::remove(b.keys);
    fs::create_directories(b.keys);
    b.load();
    EXPECT_STREQ(b.m->binding_labels[0][4][0], "A");
    binding_store_key(b.m.get(), 1, 4, 0, SDL_SCANCODE_K);
    EXPECT_TRUE(fs::is_directory(b.keys));
    EXPECT_STREQ(b.m->binding_labels[0][4][0], "K");
    EXPECT_EQ(keybinds_get(b.keys.c_str(), 0, 4, 0), SDL_SCANCODE_K);
    binding_labels_refresh(b.m.get(), 1);
    EXPECT_STREQ(b.m->binding_labels[0][4][0], "K") << "the folder is not read again";
}

// ---- hotkeys ----------------------------------------------------------------------------

TEST(LauncherHotkeys, TheTableAndLabelsFromKeyMap) {
    // Section and setting names match in any case, so [keymap] and turbo both count, while
    // Fullscreen under [Video] belongs to another section.
    Bound b("hk_labels", "", "",
            "[Video]\nFullscreen = F12\n"
            "[keymap]\n"
            "  turbo   =   Space    # held for fast forward\n"
            "; Rewind = F1\n"  // ';' does not start a comment here... but keeps the line a non-setting
            "VolumeUp =\n"
            "DisplayPerf = F2\nDisplayPerf = F3\n"
            "SolarLive = L\n"
            "Fullscreenx = F9\n");
    // Index 0 keeps its default, as F12 is in the wrong section and Fullscreenx is a different
    // name. Index 4 is Space with the trailing comment cut off, index 9 is F3 because the later of
    // two lines wins, and index 13 is the L of SolarLive.
    const char* const want[16] = {"Alt+Return", "Ctrl+R", "Shift+P", "P",        "Space", "",  "",   "",
                                  "Keypad -",   "F3",     "R",       "",         "",      "L", "F8", "F7"};
    for (int i = 0; i < 16; ++i) EXPECT_STREQ(b.m->hotkey_key_labels[i], want[i]) << i;
}

TEST(LauncherHotkeys, IniSetValueEditsOneLineInPlace) {
    const fs::path dir = temp_dir("ini_set");
    const fs::path f = dir / "config.ini";
    struct Case {
        const char* before;
        const char* after;
    } cases[] = {
        // No section: a blank line, the header and the setting at the end.
        {"[Video]\nwidth = 640\n", "[Video]\nwidth = 640\n\n[KeyMap]\nFullscreen = F11\n"},
        {"", "[KeyMap]\nFullscreen = F11\n"},
        // A commented-out setting is the place; one in another section is not.
        {"[Other]\nFullscreen = X\n[KeyMap]\n  # Fullscreen = Alt+Return\nTurbo = Tab\n",
         "[Other]\nFullscreen = X\n[KeyMap]\nFullscreen = F11\nTurbo = Tab\n"},
        // Names ignore case; the replacement has " = ".
        {"[keymap]\nfullscreen=F1\n", "[keymap]\nFullscreen = F11\n"},
        // CR LF becomes LF.
        {"[KeyMap]\r\nTurbo = Tab\r\n", "[KeyMap]\r\nTurbo = Tab\nFullscreen = F11\n"},
        // Inserted after the last non-blank line; the blank lines before the
        // next section stay after it.
        {"[KeyMap]\nTurbo = Tab\n\n\n[Next]\na = 1\n", "[KeyMap]\nTurbo = Tab\nFullscreen = F11\n\n\n[Next]\na = 1\n"},
        {"[KeyMap]\n\n[Next]\n", "[KeyMap]\nFullscreen = F11\n\n[Next]\n"},
        // A longer key that begins with the same letters is another key.
        {"[KeyMap]\nFullscreenAlt = F2\n", "[KeyMap]\nFullscreenAlt = F2\nFullscreen = F11\n"},
    };
    for (const Case& c : cases) {
        // The file is written afresh for each case, so no edit builds on the one before.
        write_text(f, c.before);
        ASSERT_TRUE(ini_set_value(f.c_str(), "KeyMap", "Fullscreen", "F11")) << c.before;
        std::string want = c.after;
        // The CR LF case: the header line loses its CR as well.
        if (has(c.before, "\r\n")) want = "[KeyMap]\nTurbo = Tab\nFullscreen = F11\n";
        EXPECT_EQ(read_text(f), want) << c.before;
    }
    // A file that cannot be written is left as it was.
    EXPECT_FALSE(ini_set_value((dir / "no" / "config.ini").c_str(), "KeyMap", "Turbo", "Tab"));
}

// A capture is begun for one row of the hotkey table and then fed SDL events until one settles it.
// Row 2 is Pause, 0 is Fullscreen, 4 is Turbo and 5 is WindowBigger, as the file shows at the end.
TEST(LauncherHotkeys, CaptureStoresModifiersAndKeyNameAndEscapeCancels) {
    Bound b("hk_capture", "", "", "[KeyMap]\nTurbo = Tab\n");
    LauncherModel* m = b.m.get();
    capture_begin_hotkey_key(m, 2);
    // Shift alone never finishes the capture.
    SDL_Event shift = key_down(SDLK_LSHIFT, SDL_SCANCODE_LSHIFT, KMOD_LSHIFT);
    // The event is reported as used although it binds nothing, so the rest of the launcher does
    // not act on it while a capture waits.
    EXPECT_TRUE(binding_capture_event(m, &shift));
    EXPECT_TRUE(m->hotkey_key_capture);
    SDL_Event p = key_down(SDLK_p, SDL_SCANCODE_P, KMOD_LSHIFT);
    EXPECT_TRUE(binding_capture_event(m, &p));
    EXPECT_FALSE(m->hotkey_key_capture);
    EXPECT_STREQ(m->hotkey_key_labels[2], "Shift+P");
    capture_begin_hotkey_key(m, 0);
    // Left and right modifiers are stored as one name, so right Ctrl and left Alt give
    // "Ctrl+Alt+", and Num Lock leaves no trace in the result.
    SDL_Event ret = key_down(SDLK_RETURN, SDL_SCANCODE_RETURN, KMOD_RCTRL | KMOD_LALT | KMOD_NUM);
    binding_capture_event(m, &ret);
    EXPECT_STREQ(m->hotkey_key_labels[0], "Ctrl+Alt+Return");
    capture_begin_hotkey_key(m, 4);
    SDL_Event esc = key_down(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE);
    binding_capture_event(m, &esc);
    EXPECT_FALSE(m->hotkey_key_capture);
    EXPECT_STREQ(m->hotkey_key_labels[4], "Tab");
    // Key 0 without modifiers unbinds the hotkey. The setting is still written, with an empty
    // value, so the file records the choice.
    hotkey_store(m, 5, 0, 0);
    EXPECT_STREQ(m->hotkey_key_labels[5], "(unbound)");
    // New settings stand after the last line of the section in the order they were stored. The
    // cancelled capture left Turbo's line alone.
    EXPECT_EQ(read_text(b.config),
              "[KeyMap]\nTurbo = Tab\nPause = Shift+P\nFullscreen = Ctrl+Alt+Return\nWindowBigger = \n");
}

// ---- input.ini ------------------------------------------------------------------------------

TEST(LauncherInputIni, FirstSourcesRepairAndCarriedSections) {
    Bound b("ini_first",
            "",
            "; my notes\n"
            "\n"
            "[controller]\n"
            "enabled = true\n"
            "\n"
            "deadzone = 4000\n"
            "[mapping]\n"
            "cross = a, b\n"
            "up = dpdown\n"
            "circle = NONE\n"
            "[mapping.bad guid]\n"
            "cross = y\n"
            "[gamepads]\n"
            "0300AA = Stick ; trailing comment\n");
    const std::string t = b.input();
    // No stick lines: rewritten on load, other sections carried over without
    // their blank lines, the first source alone kept, Up repaired.
    EXPECT_TRUE(has(t, "; my notes\n[controller]\nenabled = true\ndeadzone = 4000\n[gamepads]\n0300aa = Stick\n\n[mapping]\n"
                       "up        = dpup\n"))
        << t;
    EXPECT_TRUE(has(t, "cross     = a\n")) << t;
    EXPECT_TRUE(has(t, "circle    = none\n")) << t;
    // The file had no line for this input, so the value comes from the defaults.
    EXPECT_TRUE(has(t, "ls_up     = lefty-\n")) << t;
    // An identifier with a space in it is not a pad's, so that profile is dropped and not carried
    // over like the other sections.
    EXPECT_FALSE(has(t, "bad guid")) << t;
    // The pad named in [gamepads] had no mapping section of its own and gets one filled with
    // defaults, under its identifier in lower case.
    EXPECT_TRUE(has(t, "[mapping.0300aa]\ndeadzone  = 10\nname_custom = 0\nup        = dpup\n")) << t;
    char label[48];
    // An empty identifier asks for the global mapping. Input 6 is Cross, bound to "a" in the file.
    pad_binding_label("", 6, label, sizeof label);
    EXPECT_STREQ(label, "a");
    pad_binding_label("", 5, label, sizeof label);
    EXPECT_STREQ(label, "b") << "an unbound global source shows the default";
    // A file with stick lines and nothing to repair is left alone.
    const auto stamp = fs::last_write_time(b.dir / "input.ini");
    input_ini_reload((b.dir / "input.ini").c_str());
    // The time is compared as well as the text, because writing the same text again would show in
    // the time alone.
    EXPECT_EQ(fs::last_write_time(b.dir / "input.ini"), stamp);
    EXPECT_EQ(b.input(), t);
}

TEST(LauncherInputIni, SixteenProfilesAtMostAndForgettingFreesOne) {
    // The stick line keeps the loader from treating this as an old file that needs rewriting.
    std::string text = "[mapping]\nls_up = lefty-\n";
    // The loop makes 17 pads, 03001000 to 03001016, so the last one is the one too many.
    for (int i = 0; i < 17; ++i) text += "[mapping.0300" + std::to_string(1000 + i) + "]\nname = Pad " + std::to_string(i) + "\n";
    Bound b("ini_many", "", text);
    EXPECT_EQ(known_pad_count(), 16);
    EXPECT_EQ(pad_profile_obtain("03001016"), nullptr);
    // The 17th pad has no profile to hold this, so the call must change nothing; the file is
    // checked for its identifier at the end.
    pad_binding_set("03001016", 6, PAD_SOURCE_BUTTON, SDL_CONTROLLER_BUTTON_B, 0);
    char guid[40], name[64];
    ASSERT_TRUE(known_pad_at(3, guid, name));
    // Known pads keep the order of the file from index 0, so index 3 is the fourth, and index 16
    // is past the end.
    EXPECT_STREQ(guid, "03001003");
    EXPECT_STREQ(name, "Pad 3");
    EXPECT_FALSE(known_pad_at(16, guid, name));
    // Forgetting also saves, which is why the checks below read the file without another call.
    pad_profile_forget("03001003");
    EXPECT_EQ(known_pad_count(), 15);
    EXPECT_FALSE(has(b.input(), "03001003"));
    EXPECT_FALSE(has(b.input(), "03001016")) << "a 17th pad is not remembered";
    EXPECT_TRUE(has(b.input(), "03001015")) << b.input();
}

// ---- pad capture and assignment ---------------------------------------------------------------

TEST(LauncherPadCapture, DpadInputsTakeTheirOwnDirectionAndTriggersOnlyBelowTheSticks) {
    Bound b("pad_capture");
    LauncherModel* m = b.m.get();
    m->settings.pad_device_kind[0] = DEVICE_GAMEPAD;
    std::snprintf(m->settings.pad_device_name[0], 40, "%s", kGuid);
    // Events carry SDL's instance id, 7 here, while the model holds the id pad_id_of makes of it.
    // The capture accepts events of this pad for player 1.
    m->pad_instance[0] = static_cast<int32_t>(pad_id_of(7));
    capture_begin_pad(m, 0);  // Up
    for (SDL_Event e : {pad_button(7, SDL_CONTROLLER_BUTTON_A), pad_button(7, SDL_CONTROLLER_BUTTON_DPAD_DOWN),
                        pad_axis(7, SDL_CONTROLLER_AXIS_LEFTY, -32000), pad_button(8, SDL_CONTROLLER_BUTTON_DPAD_UP),
                        pad_axis(7, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 19999)}) {
        // The events are a wrong button, the opposite direction, a stick, the right direction on
        // another pad, and a trigger at 19,999. Each is used up but leaves the capture waiting.
        EXPECT_TRUE(binding_capture_event(m, &e));
        EXPECT_TRUE(m->capture_active) << "ignored: " << int(e.type);
    }
    SDL_Event up = pad_button(7, SDL_CONTROLLER_BUTTON_DPAD_UP);
    binding_capture_event(m, &up);
    EXPECT_FALSE(m->capture_active);
    EXPECT_STREQ(m->binding_labels[0][0][1], "dpup");

    capture_begin_pad(m, 9);  // L2
    // L2 refuses a stick even at 30,000 but takes a trigger at 20,000, so it is the kind of axis
    // that counts and not just how far it is pushed.
    SDL_Event stick = pad_axis(7, SDL_CONTROLLER_AXIS_LEFTX, 30000);
    binding_capture_event(m, &stick);
    EXPECT_TRUE(m->capture_active);
    SDL_Event trigger = pad_axis(7, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 20000);
    binding_capture_event(m, &trigger);
    EXPECT_FALSE(m->capture_active);
    EXPECT_STREQ(m->binding_labels[0][9][1], "righttrigger+");
    capture_begin_pad(m, 17);  // L-Stick Down takes a stick
    // A stick input accepts another stick and the other direction. The sign of the value gives the
    // ending, so -25,000 is stored as "righty-".
    SDL_Event down = pad_axis(7, SDL_CONTROLLER_AXIS_RIGHTY, -25000);
    binding_capture_event(m, &down);
    EXPECT_STREQ(m->binding_labels[0][17][1], "righty-");
    const std::string t = b.input();
    // Captured sources go to the pad's own profile, found by its identifier, which is created here
    // with default settings.
    EXPECT_TRUE(has(t, std::string("[mapping.") + kGuid + "]\ndeadzone  = 10\nname_custom = 0\n")) << t;
    EXPECT_TRUE(has(t, "l2        = righttrigger+\n")) << t;
    EXPECT_TRUE(has(t, "ls_down   = righty-\n")) << t;
    // The global mapping is untouched.
    EXPECT_TRUE(has(t, "[mapping]\nup        = dpup\n")) << t;
}

TEST(LauncherPadCapture, MapAllWalksTheInputsInItsOrder) {
    Bound b("pad_walk");
    LauncherModel* m = b.m.get();
    m->settings.pad_device_kind[0] = DEVICE_GAMEPAD;
    std::snprintf(m->settings.pad_device_name[0], 40, "%s", kGuid);
    m->pad_instance[0] = static_cast<int32_t>(pad_id_of(7));
    capture_begin_walk(m);
    ASSERT_TRUE(m->capture_walk);
    EXPECT_EQ(m->capture_slot, 0);
    SDL_Event up = pad_button(7, SDL_CONTROLLER_BUTTON_DPAD_UP);
    binding_capture_event(m, &up);
    // After binding Up the walk moves on at once but waits for the pad to be let go, so one press
    // cannot bind two inputs.
    EXPECT_EQ(m->capture_slot, 1);
    EXPECT_TRUE(m->capture_wait_release);
    // The pad (not open here) counts as idle: the next event ends the wait.
    SDL_Event any = pad_button(7, SDL_CONTROLLER_BUTTON_A);
    // This event ends the wait without binding anything: the loop below still finds the walk at
    // input 1.
    binding_capture_event(m, &any);
    EXPECT_FALSE(m->capture_wait_release);
    // The 23 inputs that follow Up. With it the numbers 0 to 23 occur once each, but in an order
    // of the walk's own.
    const int order[] = {1, 2, 3, 16, 17, 18, 19, 6, 5, 7, 4, 20, 21, 22, 23, 8, 9, 10, 11, 14, 15, 12, 13};
    for (int input : order) {
        ASSERT_TRUE(m->capture_active);
        EXPECT_EQ(m->capture_slot, input);
        // Cleared by hand so that the event below is bound and not spent on ending the wait.
        m->capture_wait_release = false;
        // Inputs 1 to 3 are Down, Left and Right, in the order in which SDL's buttons follow
        // DPAD_UP, and each takes just its own direction. The rest accept the same trigger again
        // and again, stick inputs included, so one source may serve several inputs.
        SDL_Event e = input <= 3 ? pad_button(7, SDL_CONTROLLER_BUTTON_DPAD_UP + input)
                                 : pad_axis(7, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 30000);
        binding_capture_event(m, &e);
    }
    // After the last input the walk ends by itself and clears both flags.
    EXPECT_FALSE(m->capture_active);
    EXPECT_FALSE(m->capture_walk);
}

TEST(LauncherPadCapture, AssignmentSharesALonePadAndForgettingTurnsBothPlayersToKeyboard) {
    Bound b("pad_assign");
    LauncherModel* m = b.m.get();
    m->settings.multitap = 1;
    m->player_count = 4;
    // Players 1 and 3 use gamepads, but a single pad is listed below, so both must be given that
    // one.
    m->settings.pad_device_kind[0] = m->settings.pad_device_kind[2] = DEVICE_GAMEPAD;
    PadListEntry pad{};
    pad.instance = 5;
    std::snprintf(pad.name, sizeof pad.name, "Test Pad");
    std::snprintf(pad.guid, sizeof pad.guid, "%s", kGuid);
    pads_auto_assign(m, &pad, 1);
    EXPECT_STREQ(m->settings.pad_device_name[0], kGuid);
    EXPECT_STREQ(m->settings.pad_device_name[2], kGuid);
    EXPECT_EQ(m->pad_instance[2], 5);
    EXPECT_STREQ(m->pad_label[0], "Test Pad");
    // The pad is remembered when the launcher ends with Play.
    EXPECT_FALSE(has(b.input(), kGuid));
    // A dead zone above 100 percent is saved as 100, which the profile check below reads back.
    m->settings.pad_deadzone_percent[0] = m->settings.pad_deadzone_percent[2] = 130;
    bindings_save_pads(m, &pad, 1);
    EXPECT_TRUE(has(b.input(), std::string("[gamepads]\n") + kGuid + " = Test Pad\n")) << b.input();
    EXPECT_TRUE(has(b.input(), std::string("[mapping.") + kGuid + "]\ndeadzone  = 100\n")) << b.input();
    player_pad_rename(m, 1, "Mine");
    // Assigning again brings the pad's own name "Test Pad" along, which must not replace the name
    // set just before.
    pads_auto_assign(m, &pad, 1);
    EXPECT_STREQ(m->pad_label[0], "Mine") << "a name the user chose stays";
    // The pad is forgotten through player 3, yet player 1 holds the same one, so both lose it and
    // its entries leave the file.
    player_pad_forget(m, 3);
    EXPECT_EQ(m->settings.pad_device_kind[0], DEVICE_KEYBOARD);
    EXPECT_EQ(m->settings.pad_device_kind[2], DEVICE_KEYBOARD);
    EXPECT_STREQ(m->settings.pad_device_name[0], "");
    EXPECT_FALSE(has(b.input(), kGuid));
    // Play with a gamepad player, no pad and no known pad: nothing written.
    m->settings.pad_device_kind[1] = DEVICE_GAMEPAD;
    const std::string before = b.input();
    // A null list is allowed with a count of 0. The player keeps an empty pad name, which leaves
    // the save below nothing to remember.
    pads_auto_assign(m, nullptr, 0);
    bindings_save_pads(m, nullptr, 0);
    EXPECT_STREQ(m->settings.pad_device_name[1], "");
    EXPECT_EQ(b.input(), before);
}
