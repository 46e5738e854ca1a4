// The players' page (docs/PLAYING.md) against the program's own tables: it
// must list every option of the usage text and every default key, so it
// cannot drift from what the program does.
#include <gtest/gtest.h>

#include <SDL.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/settings.h"
#include "config/setup_paths.h"
#include "host/cmdline.h"
#include "host/host_state.h"
#include "host/input.h"
#include "host/launcher_handover.h"
#include "launcher/launcher.h"
#include "host/services/keybinds_file.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> page_lines() { return read_lines(KELVANE_PLAYERS_PAGE); }

// A table row of the page that holds every one of the cells given, each
// written as code (`text`).
bool has_row(const std::vector<std::string>& lines, const std::vector<std::string>& cells) {
    for (const std::string& line : lines) {
        if (line.rfind("| ", 0) != 0) continue;
        bool all = true;
        for (const std::string& c : cells) all = all && line.find("| `" + c + "` |") != std::string::npos;
        if (all) return true;
    }
    return false;
}

std::string hotkey_text(const HostHotkeyBinding& b) {
    std::string t;
    if (b.modifiers & 0x00C0) t += "Ctrl+";
    if (b.modifiers & 0x0300) t += "Alt+";
    if (b.modifiers & 0x0003) t += "Shift+";
    return t + SDL_GetKeyName(b.keycode);
}

}  // namespace

TEST(PlayersPage, ListsEveryOptionOfTheUsageText) {
    const std::vector<std::string> lines = page_lines();
    ASSERT_FALSE(lines.empty()) << KELVANE_PLAYERS_PAGE;
    for (size_t i = 0; i < kHostOptionCount; ++i) {
        const HostOptionHelp& o = kHostOptions[i];
        const std::string row =
            std::string("| `") + o.name + "` | " + (o.value ? std::string(o.value) + " " : "") + "| " + o.text + " |";
        bool found = false;
        for (const std::string& line : lines) found = found || line == row;
        EXPECT_TRUE(found) << "the page has no row " << row;
        // The usage text holds the same line.
        EXPECT_NE(host_usage_text().find(o.text), std::string::npos) << o.name;
    }
}

TEST(PlayersPage, ListsEveryDefaultKey) {
    const std::vector<std::string> lines = page_lines();
    ASSERT_FALSE(lines.empty()) << KELVANE_PLAYERS_PAGE;
    const KeybindRow* rows = keybind_rows();
    for (int i = 0; i < kKeybindRows; ++i) {
        const int32_t code = keybind_default_code(rows[i].column);
        const std::string key = code ? SDL_GetScancodeName(static_cast<SDL_Scancode>(code)) : "None";
        EXPECT_TRUE(has_row(lines, {rows[i].name, key})) << rows[i].name << " = " << key;
    }
    host_hotkeys_clear();
    host_hotkey_defaults();
    const char* const names[kHotkeyActionCount] = {"Fullscreen", "Turbo",  "VolumeUp",     "VolumeDown",
                                                   "DisplayPerf", "Rewind", "SaveStateMenu"};
    for (int a = 0; a < kHotkeyActionCount; ++a) {
        ASSERT_EQ(host_hotkey_action_index(names[a]), a) << names[a];
        const HostHotkeyAction& action = host_hotkey_action(a);
        ASSERT_GT(action.count, 0) << names[a];
        for (int b = 0; b < action.count; ++b) {
            const std::string key = hotkey_text(action.bindings[b]);
            EXPECT_TRUE(has_row(lines, {names[a], key})) << names[a] << " = " << key;
        }
    }
}

// What the page and keybinds.ini's header say of the stick keys: ls_* and
// rs_* move the sticks of a gamepad player's port in Analog mode; a port
// on the keyboard always plays D-Pad, whatever mode it is given.
TEST(PlayersPage, TheStickKeysMoveOnlyAnAnalogGamepadPortsSticks) {
    EXPECT_TRUE(has(read_prose(KELVANE_PLAYERS_PAGE),
                    "The `ls_*` and `rs_*` keys move the sticks of a gamepad player in Analog mode; a port on the "
                    "keyboard always plays digital (D-Pad)"))
        << "the page no longer says what the stick keys do";
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("kelvane_page_keys_" + std::to_string(::getpid()) + ".ini");
    keybind_reset_defaults();
    ASSERT_TRUE(keybind_save(file.c_str()));
    std::ifstream in(file);
    std::stringstream header;
    header << in.rdbuf();
    std::filesystem::remove(file);
    EXPECT_NE(header.str().find("# analog-stick DIRECTIONS: they move the sticks of a gamepad player's\n"
                                "# port in Analog mode (a port on the keyboard always plays D-Pad).\n"),
              std::string::npos)
        << header.str();

    // ls_right is Right by default; Right held.
    static uint8_t keys[SDL_NUM_SCANCODES];
    std::memset(keys, 0, sizeof keys);
    keys[SDL_SCANCODE_RIGHT] = 1;
    input_set_keyboard_state_source([]() -> const uint8_t* { return keys; });
    const struct {
        const char* device;
        int mode;
        uint8_t analog, lx;
    } cases[] = {{"gamepad", 1, 1, 255}, {"gamepad", 2, 0, 0x80}, {"keyboard", 1, 0, 0x80}, {"keyboard", 2, 0, 0x80}};
    for (const auto& c : cases) {
        input_slot_configure(0, c.device, c.mode);
        PadReport r{};
        ASSERT_EQ(input_pad_report(0, &r), 1) << c.device;
        EXPECT_EQ(r.analog, c.analog) << c.device << " mode " << c.mode;
        EXPECT_EQ(r.lx, c.lx) << c.device << " mode " << c.mode;
    }
    input_slot_configure(0, "none", 1);
    input_set_keyboard_state_source(nullptr);
}

// The page's multitap row: start-up hands the launcher at most two players,
// so the rows it names are never shown, whatever game.toml's `players`.
TEST(PlayersPage, TheLauncherIsHandedAtMostTwoPlayers) {
    EXPECT_TRUE(has(read_prose(KELVANE_PLAYERS_PAGE),
                    "start-up hands the launcher at most two (game.toml's players = 3 or more counts as 2)"));
    const struct {
        int players, handed;
    } cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 2}, {4, 2}, {8, 2}};
    for (const auto& c : cases) {
        host_set_player_count(c.players);
        EXPECT_EQ(host_player_count(), c.handed) << c.players;
    }
    host_set_player_count(2);
}

// Every key PLAY writes into settings.toml has its row in the settings
// table (under its section, the first cell naming it; the keys of players
// 2 and on stand with player 1's), so the page cannot leave out what the
// program keeps and reads.
TEST(PlayersPage, TheSettingsTableNamesEveryKeyPlayWrites) {
    const char* base = std::getenv("KELVANE_TEST_TMP");
    const fs::path dir = fs::path(base ? base : fs::temp_directory_path().string()) /
                         ("players_page_settings_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    static std::string exe;
    exe = (dir / "psx-runtime").string();
    setup_set_module_file_query([] { return exe; });
    const HostSettings saved = g_host_settings;
    UserSettings us;
    cfg_settings_defaults(us);
    fs::path disc = dir / "game.bin";
    int selected = 1;
    std::string bios;
    bool bios_given = false;
    LauncherHandover h;
    h.argv0 = exe.c_str();
    h.state_dir = dir;
    h.disc_path = &disc;
    h.selected_disc = &selected;
    h.bios_path = &bios;
    h.bios_given = &bios_given;
    h.settings = &us;
    h.languages = {{"en", "English"}};
    h.language = "en";
    auto block = std::make_unique<LauncherHostSettings>();
    host_fill_launcher_settings(block.get(), h);
    std::snprintf(block->player_name, sizeof block->player_name, "P1");
    UserSettings snapshot = host_launcher_snapshot(h);
    host_apply_launcher_play(*block, disc.c_str(), h, snapshot);
    const fs::path written = dir / "settings.toml";
    ASSERT_TRUE(cfg_write_settings(written, snapshot));
    g_host_settings = saved;
    setup_set_module_file_query(nullptr);

    const std::vector<std::string> page = page_lines();
    std::string section, missing;
    int keys = 0;
    for (const std::string& line : read_lines(written)) {
        if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        const size_t eq = line.find(" =");
        if (section.empty() || eq == std::string::npos || line.empty() || line[0] == '#') continue;
        std::string key = line.substr(0, eq);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        if (key.size() > 3 && key[0] == 'p' && key[1] >= '2' && key[1] <= '9' && key[2] == '_') key[1] = '1';
        ++keys;
        bool found = false;
        for (const std::string& row : page) {
            if (row.rfind("| `[" + section + "] ", 0) != 0) continue;
            const std::string first = row.substr(0, row.find(" | ", 2));
            found = found || first.find("] " + key + "`") != std::string::npos ||
                    first.find("`" + key + "`") != std::string::npos;
        }
        if (!found) missing += "[" + section + "] " + key + "\n";
    }
    EXPECT_GT(keys, 20) << read_file(written);
    EXPECT_EQ(missing, "") << read_file(written);

    // The rows say what an untouched PLAY writes: no player_name while the
    // name is empty, the dead zone as its whole percent gives it back (the
    // default 3277 offered as 10 %, written as 3276), and the frame
    // interpolation this game turns off.
    auto row = [&](const std::string& head) {
        for (const std::string& r : page)
            if (r.rfind(head, 0) == 0) return r;
        return std::string();
    };
    block->player_name[0] = '\0';
    UserSettings untouched = host_launcher_snapshot(h);
    host_apply_launcher_play(*block, disc.c_str(), h, untouched);
    g_host_settings = saved;
    ASSERT_TRUE(cfg_write_settings(written, untouched));
    const std::string text = read_file(written);
    EXPECT_FALSE(has(text, "player_name")) << text;
    EXPECT_TRUE(has(row("| `[netplay] player_name`"), "leaves the key out while the name is empty"));
    UserSettings defaults;
    cfg_settings_defaults(defaults);
    const std::string dz = row("| `[controller] deadzone`");
    EXPECT_TRUE(has(text, "deadzone = " + std::to_string(untouched.deadzone.value) + "\n")) << text;
    EXPECT_TRUE(has(dz, "default " + std::to_string(defaults.deadzone.value) + ",")) << dz;
    EXPECT_TRUE(has(dz, "written as " + std::to_string(untouched.deadzone.value) + " ")) << dz;
    EXPECT_TRUE(has(row("| `[video] frame_interpolation`"), "ignored for this game"));
    fs::remove_all(dir);
}
