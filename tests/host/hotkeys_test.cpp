// Host hotkeys: config.ini [KeyMap] parsing, defaults, modifier matching
// and labels.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/input.h"

namespace fs = std::filesystem;

namespace {

// Runs hotkey settings text through the host's loader and checks the bindings, modifier matching
// and on-screen labels that come out. The fixture's load() writes a temporary ini file and passes
// it to host_hotkeys_load, and the tests then query the resulting table by action index. That
// table outlives a single test, so TearDown loads null, which brings the default bindings back.
// Tests that start from host_hotkeys_clear instead see a table with no loaded bindings.
constexpr int32_t kShift = 0x0003, kCtrl = 0x00C0, kAlt = 0x0300;
// One-sided modifier bits as a key event reports them; each lies inside its group mask above, e.g.
// kLAlt | kRAlt == kAlt. kNumLock belongs to none of the groups.
constexpr int32_t kLAlt = 0x0100, kRAlt = 0x0200, kLCtrl = 0x0040, kRShift = 0x0002, kNumLock = 0x1000;

class Hotkeys : public testing::Test {
protected:
    // The process id keeps test processes running side by side from sharing one file.
    void SetUp() override {
        file = fs::path(testing::TempDir()) / ("kelvane_config_" + std::to_string(getpid()) + ".ini");
    }
    void TearDown() override {
        fs::remove(file);
        host_hotkeys_load(nullptr);
    }
    void load(const std::string& text) {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the loader opens it.
        std::ofstream(file) << text;
        host_hotkeys_load(file.string().c_str());
    }
    fs::path file;
};

TEST_F(Hotkeys, ParsingTable) {
    struct Case {
        const char* line;   // in [KeyMap]
        int action;
        int count;
        // Keycode, scancode, modifiers. Function keys carry their scancode in the keycode with bit
        // 30 set: F11 is scancode 68 (0x44), so 0x40000044.
        HostHotkeyBinding first;
    } cases[] = {
        {"Fullscreen = Ctrl+Shift+F11", kHotkeyFullscreen, 1, {0x40000044, 68, kCtrl | kShift}},
        {"fullscreen = shift+ctrl+F11", kHotkeyFullscreen, 1, {0x40000044, 68, kCtrl | kShift}},
        {"Turbo = None", kHotkeyTurbo, 1, {9, 43, 0}},
        {"Turbo = (unbound)", kHotkeyTurbo, 1, {9, 43, 0}},
        {"Turbo =", kHotkeyTurbo, 1, {9, 43, 0}},
        {"rewind = F9", kHotkeyRewind, 1, {0x40000042, 66, 0}},
        {"VolumeUp = Warp Key", kHotkeyVolumeUp, 1, {0x40000057, 87, 0}},
        {"DisplayPerf = Alt+P, Q, ,Tab", kHotkeyDisplayPerf, 3, {'p', 19, kAlt}},
        {"SaveStateMenu = A, B, C, D, E", kHotkeySaveStateMenu, 4, {'a', 4, 0}},
    };
    for (const Case& c : cases) {
        // Turbo = Q sits outside [KeyMap], so the rows that leave Turbo unbound must give Tab (9,
        // 43), not Q. In the lists, the blank item in "Alt+P, Q, ,Tab" is skipped, leaving 3, and
        // a fifth key is dropped, leaving 4.
        load(std::string("[Other]\nTurbo = Q\n[KeyMap]\n") + c.line + "\n");
        const HostHotkeyAction& a = host_hotkey_action(c.action);
        EXPECT_EQ(a.count, c.count) << c.line;
        EXPECT_EQ(a.bindings[0].keycode, c.first.keycode) << c.line;
        EXPECT_EQ(a.bindings[0].scancode, c.first.scancode) << c.line;
        EXPECT_EQ(a.bindings[0].modifiers, c.first.modifiers) << c.line;
    }
}

TEST_F(Hotkeys, LastLineWinsAndOtherSectionsEndTheKeyMap) {
    // The second Turbo line replaces the first instead of adding to it, so the count stays 1.
    // Rewind = F1 comes after [KeyMap] has ended and must not take effect.
    load("; comment\n[KeyMap]\nTurbo = Q\n  Turbo = W\n[Launcher]\nRewind = F1\n");
    EXPECT_EQ(host_hotkey_action(kHotkeyTurbo).count, 1);
    EXPECT_EQ(host_hotkey_action(kHotkeyTurbo).bindings[0].keycode, 'w');
    EXPECT_EQ(host_hotkey_action(kHotkeyRewind).bindings[0].scancode, 65) << "F8, the default";
}

TEST_F(Hotkeys, UnknownKeyIsReportedAndTheDefaultStays) {
    testing::internal::CaptureStderr();
    load("[keymap]\nVolumeUp = Hyperspace\n");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("host_keymap: unknown key 'Hyperspace'"), std::string::npos) << err;
    EXPECT_EQ(host_hotkey_action(kHotkeyVolumeUp).bindings[0].scancode, 87);
}

// Either side of a modifier satisfies its group and lock keys are ignored, but a missing group or
// an extra one, such as Alt here, refuses the match.
TEST_F(Hotkeys, ModifierGroupsMatchExactly) {
    load("[KeyMap]\nFullscreen = Ctrl+Shift+F11\n");
    const int32_t f11 = 0x40000044;
    EXPECT_TRUE(host_hotkey_matches(kHotkeyFullscreen, f11, 68, kLCtrl | kRShift));
    EXPECT_TRUE(host_hotkey_matches(kHotkeyFullscreen, f11, 68, kLCtrl | kRShift | kNumLock));
    EXPECT_FALSE(host_hotkey_matches(kHotkeyFullscreen, f11, 68, kLCtrl));
    EXPECT_FALSE(host_hotkey_matches(kHotkeyFullscreen, f11, 68, kLCtrl | kRShift | kLAlt));
    EXPECT_FALSE(host_hotkey_matches(7, f11, 68, kLCtrl | kRShift));

    // With the defaults, Fullscreen has both Alt+Return and Ctrl+F, while DisplayPerf has plain F,
    // so the modifiers alone decide which action key F triggers.
    host_hotkeys_load(nullptr);
    for (int32_t mods : {kLAlt, kRAlt, kLAlt | kRAlt})
        EXPECT_TRUE(host_hotkey_matches(kHotkeyFullscreen, 13, 40, mods)) << mods;
    EXPECT_TRUE(host_hotkey_matches(kHotkeyFullscreen, 102, 9, kLCtrl)) << "Ctrl+F";
    EXPECT_FALSE(host_hotkey_matches(kHotkeyFullscreen, 102, 9, 0));
    EXPECT_TRUE(host_hotkey_matches(kHotkeyDisplayPerf, 102, 9, 0)) << "F alone";
    EXPECT_FALSE(host_hotkey_matches(kHotkeyDisplayPerf, 102, 9, kLCtrl));
    EXPECT_TRUE(host_hotkey_matches(kHotkeyDisplayPerf, 0, 9, 0)) << "the scancode alone matches";

    uint8_t keys[512] = {};
    // The key array is indexed by scancode; 43 is Tab, Turbo's default. Held keys obey the same
    // exact modifier rule, so Ctrl+Tab does not count.
    keys[43] = 1;
    EXPECT_TRUE(host_hotkey_held(kHotkeyTurbo, keys, 0));
    EXPECT_FALSE(host_hotkey_held(kHotkeyTurbo, keys, kLCtrl));
    EXPECT_FALSE(host_hotkey_held(kHotkeyTurbo, nullptr, 0));
}

TEST_F(Hotkeys, AddRefusesBadActionsNullKeysAndAFifthBinding) {
    host_hotkeys_clear();
    host_hotkey_add(7, 'a', 4, 0);
    host_hotkey_add(kHotkeyTurbo, 0, 4, 0);
    for (int i = 0; i < 5; ++i) host_hotkey_add(kHotkeyTurbo, 'a' + i, 4 + i, 0);
    EXPECT_EQ(host_hotkey_action(kHotkeyTurbo).count, 4);
    EXPECT_EQ(host_hotkey_action_index("SAVESTATEMENU"), kHotkeySaveStateMenu);
    // 7 is the index returned for an unknown or null name, and the same index is refused by
    // host_hotkey_add and host_hotkey_matches.
    EXPECT_EQ(host_hotkey_action_index("Turbo2"), 7);
    EXPECT_EQ(host_hotkey_action_index(nullptr), 7);
}

TEST_F(Hotkeys, Labels) {
    char buf[64];
    host_hotkeys_clear();
    // Rewind has a label even with the table cleared, while Turbo gives an empty string.
    EXPECT_STREQ(osd_hotkey_label(kHotkeyRewind, buf, sizeof buf), "F8");
    EXPECT_STREQ(osd_hotkey_label(kHotkeyTurbo, buf, sizeof buf), "");
    host_hotkeys_load(nullptr);
    EXPECT_STREQ(osd_hotkey_label(kHotkeyFullscreen, buf, sizeof buf), "Alt+RETURN");
    EXPECT_STREQ(osd_hotkey_label(kHotkeyVolumeUp, buf, sizeof buf), "KEYPAD +");
    EXPECT_STREQ(osd_hotkey_label(kHotkeyRewind, buf, sizeof buf), "F8");
    // Room for three characters and the terminator, so "Alt+RETURN" is cut to "Alt". A null buffer
    // or an unknown action gives an empty string, not a null pointer.
    char four[4];
    EXPECT_STREQ(osd_hotkey_label(kHotkeyFullscreen, four, sizeof four), "Alt");
    EXPECT_STREQ(osd_hotkey_label(kHotkeyFullscreen, nullptr, 8), "");
    EXPECT_STREQ(osd_hotkey_label(9, buf, sizeof buf), "");
    struct Case {
        const char* key;
        // Two of these keys are also ini syntax: "Shift+;" must not lose its key as a comment, and
        // "Shift+=" must be split at the first '=' of the line.
        const char* label;
    } words[] = {{"'", "APOS"}, {"=", "EQUAL"}, {"[", "LBRK"}, {"\\", "BSLH"}, {"`", "GRAVE"},
                 {"/", "SLASH"}, {";", "SEMI"}, {"-", "MINUS"}, {".", "DOT"}};
    for (const Case& c : words) {
        load(std::string("[KeyMap]\nTurbo = Shift+") + c.key + "\n");
        EXPECT_STREQ(osd_hotkey_label(kHotkeyTurbo, buf, sizeof buf), (std::string("Shift+") + c.label).c_str())
            << c.key;
    }
}

}  // namespace
