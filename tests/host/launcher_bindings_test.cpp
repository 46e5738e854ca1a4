// What the launcher writes is what the game reads: hotkeys, pad sources and
// keys bound through the launcher's model come back through the game's
// readers of config.ini, input.ini and keybinds.ini.
#include <gtest/gtest.h>

#include <SDL.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

// input.ini and config.ini that are there but cannot be read: the launcher
// and the game each meet them, and together they name each file with its
// reason once; the default mapping and hotkeys are in force and loading
// leaves the player's file as it is.
TEST(LauncherBindingsInGame, ARefusedBindingFileIsNamedOnceWithItsReasonAndLeftAsItIs) {
    const fs::path top = fs::path(testing::TempDir()) / ("launcher_bindings_refused_" + std::to_string(getpid()));
    fs::remove_all(top);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string reason;
    } cases[] = {
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "not a regular file (a pipe (FIFO))"},
        {"zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         "not a regular file (a character device)"},
        {"folder", [](const fs::path& p) { fs::create_directories(p); }, "not a regular file (a directory)"},
        {"100MB",
         [](const fs::path& p) {
             std::ofstream(p) << "[KeyMap]\nTurbo = Q\n[mapping]\ncross = b\n";
             ASSERT_EQ(::truncate(p.c_str(), 100 << 20), 0);  // sparse: no disk used
         },
         "104857600 bytes, more than the 1048576 allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = top / c.name;
        fs::create_directories(dir);
        const fs::path input = dir / "input.ini", config = dir / "config.ini";
        c.make(input);
        c.make(config);
        const auto kind = [](const fs::path& p) { return fs::symlink_status(p).type(); };
        const fs::file_type input_kind = kind(input), config_kind = kind(config);
        const std::string keys = (dir / "keybinds.ini").string();
        LauncherDescriptor d{};
        d.console_name = "PLAYSTATION";
        d.system_id = "psx";
        auto m = std::make_unique<LauncherModel>();
        model_init(m.get(), nullptr, &d, nullptr);
        testing::internal::CaptureStderr();
        bindings_load(m.get(), config.c_str(), keys.c_str());
        input_load_ini_file(input.string());
        host_hotkeys_load(config.c_str());
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(said, "kelvane: " + input.string() + ": " + c.reason +
                            "; the default pad mapping is used and the file is left as it is\n"
                            "kelvane: " + config.string() + ": " + c.reason + "; the default hotkeys are used\n");
        EXPECT_EQ(kind(input), input_kind);
        EXPECT_EQ(kind(config), config_kind);
        if (input_kind == fs::file_type::regular) {
            EXPECT_EQ(fs::file_size(input), 100u << 20);
        }
        // The defaults: Tab for Turbo, "a" for Cross.
        EXPECT_TRUE(host_hotkey_matches(kHotkeyTurbo, SDLK_TAB, SDL_SCANCODE_TAB, 0));
        EXPECT_STREQ(m->hotkey_key_labels[4], "Tab");
        for (const PadButtonEntry& r : input_global_table().rows) {
            if (std::string(r.name) == "cross") {
                EXPECT_EQ(r.sources, (std::vector<PadSource>{{1, 0}}));
            }
        }
    }
    host_hotkeys_load(nullptr);
    fs::remove_all(top);
}
