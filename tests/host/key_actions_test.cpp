// What a key press does: the first rule that applies wins, in the order
// Rewind, SaveStateMenu, Ctrl+C, DisplayPerf, VolumeUp, VolumeDown,
// Fullscreen; some rules skip key repeats.
#include <gtest/gtest.h>

#include "host/input.h"

namespace {

constexpr int32_t kCtrlGroup = 0x00C0, kLCtrl = 0x0040, kRCtrl = 0x0080;
constexpr int32_t kKeyF = 102, kScanF = 9, kKeyC = 'c', kScanC = 6;

struct KeyActions : testing::Test {
    void SetUp() override { host_hotkeys_clear(); }
    void TearDown() override { host_hotkeys_load(nullptr); }
};

}  // namespace

// Two actions on one key: the earlier rule wins, and a rule that skips
// repeats hands a repeat on to the next one.
TEST_F(KeyActions, OrderOfTheRules) {
    const struct {
        int first, second;           // both bound to F (no modifiers)
        HostKeyDownAction press, repeat;
    } cases[] = {
        {kHotkeyRewind, kHotkeySaveStateMenu, kKeyDownRewind, kKeyDownNone},
        {kHotkeySaveStateMenu, kHotkeyDisplayPerf, kKeyDownSaveStateMenu, kKeyDownNone},
        {kHotkeyDisplayPerf, kHotkeyVolumeUp, kKeyDownDisplayPerf, kKeyDownVolumeUp},
        {kHotkeyVolumeUp, kHotkeyVolumeDown, kKeyDownVolumeUp, kKeyDownVolumeUp},
        {kHotkeyVolumeDown, kHotkeyFullscreen, kKeyDownVolumeDown, kKeyDownVolumeDown},
        {kHotkeyRewind, kHotkeyFullscreen, kKeyDownRewind, kKeyDownNone},
    };
    for (const auto& c : cases) {
        for (bool swapped : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.first << " " << c.second << (swapped ? " swapped" : ""));
            host_hotkeys_clear();
            // The order of the bindings does not matter, only the rules'.
            host_hotkey_add(swapped ? c.second : c.first, kKeyF, kScanF, 0);
            host_hotkey_add(swapped ? c.first : c.second, kKeyF, kScanF, 0);
            EXPECT_EQ(host_key_down_action(kKeyF, kScanF, 0, false), c.press);
            EXPECT_EQ(host_key_down_action(kKeyF, kScanF, 0, true), c.repeat);
        }
    }
}

// Ctrl+C re-inserts the disc with either Ctrl key, repeats included, after
// the two view hotkeys and before the rest.
TEST_F(KeyActions, CtrlCReinsertsTheDisc) {
    EXPECT_EQ(host_key_down_action(kKeyC, kScanC, kLCtrl, false), kKeyDownCdReinsert);
    EXPECT_EQ(host_key_down_action(kKeyC, kScanC, kRCtrl, true), kKeyDownCdReinsert);
    EXPECT_EQ(host_key_down_action(kKeyC, kScanC, 0, false), kKeyDownNone);
    host_hotkey_add(kHotkeyDisplayPerf, kKeyC, kScanC, kCtrlGroup);
    host_hotkey_add(kHotkeyFullscreen, kKeyC, kScanC, kCtrlGroup);
    EXPECT_EQ(host_key_down_action(kKeyC, kScanC, kLCtrl, false), kKeyDownCdReinsert);
    host_hotkey_add(kHotkeySaveStateMenu, kKeyC, kScanC, kCtrlGroup);
    EXPECT_EQ(host_key_down_action(kKeyC, kScanC, kLCtrl, false), kKeyDownSaveStateMenu);
    EXPECT_EQ(host_key_down_action(kKeyC, kScanC, kLCtrl, true), kKeyDownCdReinsert);
}

// The default bindings: F is the readout, Ctrl+F full screen.
TEST_F(KeyActions, DefaultBindings) {
    host_hotkeys_load(nullptr);
    EXPECT_EQ(host_key_down_action(kKeyF, kScanF, 0, false), kKeyDownDisplayPerf);
    EXPECT_EQ(host_key_down_action(kKeyF, kScanF, kLCtrl, false), kKeyDownFullscreen);
    EXPECT_EQ(host_key_down_action(kKeyF, kScanF, kLCtrl, true), kKeyDownNone);
}
