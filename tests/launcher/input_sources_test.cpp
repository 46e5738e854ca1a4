// A player's input sources, as the dashboard's player panel and the
// controller page both list them: none, the keyboard, the pads the pad
// profiles know (connected or not), a disabled pad another player holds,
// and "(no gamepad connected)" when there is no pad at all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "launcher/launcher_bindings.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_picker.h"
#include "ui_harness.h"

namespace fs = std::filesystem;

namespace {

struct Sources : ::testing::Test {
    fs::path dir;
    std::string keys, config;
    LauncherDescriptor d{};
    std::unique_ptr<LauncherHostSettings> s = std::make_unique<LauncherHostSettings>();
    std::unique_ptr<LauncherModel> m = std::make_unique<LauncherModel>();
    Ui ui{launcher_theme_for_system("psx")};
    void SetUp() override {
        const char* base = std::getenv("KELVANE_TEST_TMP");
        dir = fs::path(base ? base : fs::temp_directory_path().string()) /
              ("launcher_sources_" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        keys = (dir / "keybinds.ini").string();
        config = (dir / "config.ini").string();
        d.console_name = "PLAYSTATION";
        d.system_id = "psx";
        d.player_ports = 2;
        d.keybinds_path = keys.c_str();
        d.hotkey_config_path = config.c_str();
        d.controller_caps[0] = d.controller_caps[1] = 1;
        pick_set_dialog_program_for_test("/nonexistent/zenity");
        ImGui::GetIO().DisplaySize = ImVec2(820, 1200);
    }
    // The model over an input.ini holding `input` (its pad profiles).
    void load(const std::string& input) {
        std::ofstream(dir / "input.ini") << input;
        model_init(m.get(), s.get(), &d, nullptr);
        bindings_load(m.get(), config.c_str(), keys.c_str());
    }
    void TearDown() override {
        // No pad profile is left behind for the next test.
        std::ofstream(dir / "input.ini") << "";
        bindings_load(m.get(), config.c_str(), keys.c_str());
        pick_set_dialog_program_for_test(nullptr);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Opens player p's source combo where `place` draws it (0: the
    // dashboard's player panel, 2: the controller page).
    void open_sources(int place, int p) {
        if (place == 2) model_select_player(m.get(), p);
        else launcher_set_page(m.get(), 0);
        ui.frame(m.get());
        ui.frame(m.get());  // children take their measured heights
        const std::string combo = place == 2 ? "##csrc" : "##src" + std::to_string(p);
        ASSERT_TRUE(ui.click(m.get(), combo)) << ui.labels();
        ui.frame(m.get());
    }
};

const char* place_name(int place) { return place == 2 ? "controller page" : "dashboard"; }

}  // namespace

TEST_F(Sources, WithNoPadAtAllBothPlacesSayNoGamepadIsConnected) {
    load("");
    for (int place : {0, 2}) {
        SCOPED_TRACE(place_name(place));
        open_sources(place, 0);
        EXPECT_TRUE(ui.has("None")) << ui.labels();
        EXPECT_TRUE(ui.has("Keyboard"));
        EXPECT_TRUE(ui.has("(no gamepad connected)")) << ui.labels();
        ui.press(m.get(), ImGuiKey_Escape);
    }
}

// A pad known from its profile but not plugged in is listed as
// disconnected and can be chosen; once player 1 holds it, player 2's list
// shows it disabled and a click on it changes nothing.
TEST_F(Sources, KnownPadsAreListedAndAPadAnotherPlayerHoldsIsDisabled) {
    const char* const kStick = "Stick (disconnected)##pad0";
    for (int place : {0, 2}) {
        SCOPED_TRACE(place_name(place));
        s->pad_device_kind[0] = s->pad_device_kind[1] = DEVICE_KEYBOARD;
        load("[gamepads]\n0300aa = Stick\n[mapping.0300aa]\nname = Stick\n");
        ASSERT_EQ(known_pad_count(), 1);
        open_sources(place, 0);
        EXPECT_FALSE(ui.has("(no gamepad connected)"));
        ASSERT_TRUE(ui.click(m.get(), kStick)) << ui.labels();
        EXPECT_EQ(m->settings.pad_device_kind[0], DEVICE_GAMEPAD);
        EXPECT_STREQ(m->settings.pad_device_name[0], "0300aa");

        open_sources(place, 1);
        ASSERT_TRUE(ui.has(kStick)) << ui.labels();
        ASSERT_TRUE(ui.click(m.get(), kStick));
        EXPECT_EQ(m->settings.pad_device_kind[1], DEVICE_KEYBOARD);
        EXPECT_STREQ(m->settings.pad_device_name[1], "");
        ui.press(m.get(), ImGuiKey_Escape);
    }
}
