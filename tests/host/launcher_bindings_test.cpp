// What the launcher writes is what the game reads: hotkeys, pad sources and
// keys bound through the launcher's model come back through the game's
// readers of config.ini, input.ini and keybinds.ini.
#include <gtest/gtest.h>

#include <SDL.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "host/input.h"
#include "launcher/launcher_bindings.h"
#include "launcher/launcher_model.h"

namespace fs = std::filesystem;

TEST(LauncherBindingsInGame, TheGameReadsWhatTheLauncherStored) {
    const fs::path dir = fs::path(testing::TempDir()) / ("launcher_bindings_game_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string keys = (dir / "keybinds.ini").string(), config = (dir / "config.ini").string();
    LauncherDescriptor d{};
    d.console_name = "PLAYSTATION";
    d.system_id = "psx";
    auto m = std::make_unique<LauncherModel>();
    model_init(m.get(), nullptr, &d, nullptr);
    bindings_load(m.get(), config.c_str(), keys.c_str());

    // Fullscreen on Ctrl+Shift+F11: the game's Fullscreen action matches it
    // with either Ctrl and either Shift, and not with Ctrl alone.
    hotkey_store(m.get(), 0, SDLK_F11, KMOD_LCTRL | KMOD_RSHIFT);
    hotkey_store(m.get(), 4, 0, 0);  // Turbo unbound: the game keeps Tab
    host_hotkeys_load(config.c_str());
    EXPECT_TRUE(host_hotkey_matches(kHotkeyFullscreen, SDLK_F11, SDL_SCANCODE_F11, KMOD_RCTRL | KMOD_LSHIFT));
    EXPECT_FALSE(host_hotkey_matches(kHotkeyFullscreen, SDLK_F11, SDL_SCANCODE_F11, KMOD_LCTRL));
    EXPECT_TRUE(host_hotkey_matches(kHotkeyTurbo, SDLK_TAB, SDL_SCANCODE_TAB, 0));

    // A pad source captured for one pad model is that pad's table in game.
    const char* guid = "030000005e0400008e02000014010000";
    std::snprintf(m->settings.pad_device_name[0], 40, "%s", guid);
    binding_store_pad(m.get(), 1, 6, PAD_SOURCE_BUTTON, SDL_CONTROLLER_BUTTON_B, 0);  // Cross
    binding_store_pad(m.get(), 1, 9, PAD_SOURCE_AXIS, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 1);  // L2
    input_load_ini_file((dir / "input.ini").string());
    ASSERT_EQ(input_guid_tables().count(guid), 1u);
    const PadBindingTable& t = input_guid_tables().at(guid);
    auto sources = [&](const char* name) {
        for (const PadButtonEntry& r : t.rows)
            if (std::string(r.name) == name) return r.sources;
        return std::vector<PadSource>{};
    };
    EXPECT_EQ(sources("cross"), (std::vector<PadSource>{{1, 1}}));
    EXPECT_EQ(sources("l2"), (std::vector<PadSource>{{2, 5}}));
    EXPECT_EQ(sources("circle"), (std::vector<PadSource>{{1, 1}}));
    EXPECT_TRUE(input_stick_is_default_axes(t, "ls_up", "ls_down", "ls_left", "ls_right", 0, 1));

    // Keys: Right moved to D for player 1.
    binding_store_key(m.get(), 1, 3, 0, SDL_SCANCODE_D);
    keybind_reset_defaults();
    keybind_load(keys.c_str());
    uint8_t state[512] = {};
    state[SDL_SCANCODE_D] = 1;
    EXPECT_EQ(keybind_buttons(state, 1), 0xFFFF & ~0x0020);
    state[SDL_SCANCODE_D] = 0;
    state[SDL_SCANCODE_RIGHT] = 1;
    EXPECT_EQ(keybind_buttons(state, 1), 0xFFFF);
    fs::remove_all(dir);
}
