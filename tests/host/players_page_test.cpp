// The players' page (docs/PLAYING.md) against the program's own tables: it
// must list every option of the usage text and every default key, so it
// cannot drift from what the program does.
#include <gtest/gtest.h>

#include <SDL.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/cmdline.h"
#include "host/input.h"
#include "host/services/keybinds_file.h"
#include "test_files.h"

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
