// The lobby in a real window (Xvfb, a display of its own) over a fake
// netplay component: the lobby list, the Host Lobby popup and the room
// after a join, each shot by the launcher's script and looked at when the
// positions and colours below were pinned.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <stb/stb_image.h>

#include "child_output.h"
#include "config/setup_disc.h"
#include "fake_netplay.h"
#include "host/services/png_write.h"
#include "launcher/launcher.h"
#include "own_display.h"
#include "shot_pixels.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

int netplay_disc(const char*, LauncherDiscInfo* info) {
    info->status = 1;
    info->netplay_ok = 1;
    std::snprintf(info->toc_fingerprint, sizeof info->toc_fingerprint, "toc");
    return 1;
}



}  // namespace

TEST(LobbyShots, TheListTheHostPopupAndTheRoom) {
    OwnDisplay display;
    ASSERT_TRUE(display.start()) << "Xvfb (installed by the set-up) did not start";
    const char* base = std::getenv("KELVANE_TEST_TMP");
    const fs::path dir = fs::path(base ? base : fs::temp_directory_path().string()) / "lobby_shots";
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto shot = [&](const char* n) { return (dir / (std::string(n) + ".png")).string(); };
    // NETPLAY, the list; Host Lobby, its popup; Cancel; Join on the first
    // row, the room.
    const std::string script = "wait:2;click:488,594;wait:4;shot:" + shot("list") + ";click:120,594;wait:4;shot:" +
                               shot("host") + ";click:228,502;wait:3;click:747,198;wait:4;shot:" + shot("room");
    const ChildOutput r = run_in_child(2, [&] {
        setenv("DISPLAY", display.name.c_str(), 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        setenv("LNG_FORCE_USABLE_BOUNDS", "1280x720", 1);
        setenv("LNG_SCRIPT", script.c_str(), 1);
        if (chdir(dir.c_str()) != 0) return 92;
        launcher_set_host_sdl(0);
        launcher_set_png_writer(png_write_file);
        std::ofstream("disc.cue") << "FILE \"disc.bin\" BINARY\n";
        FakeNetplay fake;
        fake.connected = true;
        fake.host = true;
        fake.lobbies = {lobby("srv-1", "Friday Race", 1, 2, 0, 35), lobby("srv-2", "Locked Room", 1, 4, 1, -1),
                        lobby("lan:10.0.0.7:7777", "Lan Room", 1, 4, 0, 5, 1)};
        fake.members = {member(0, "Ada", true, true, -1), member(1, "Bea", false, false, 42)};
        LocalInterface lan{};
        std::snprintf(lan.address, sizeof lan.address, "192.168.1.4");
        std::snprintf(lan.label, sizeof lan.label, "eth0");
        fake.interfaces = {lan};
        NetplayOps ops = fake.ops();
        LauncherDescriptor d{};
        d.console_name = "PLAYSTATION";
        d.system_id = "psx";
        d.title = "Lobby Test";
        d.player_ports = 2;
        d.probe_disc = netplay_disc;
        d.netplay_enabled = 1;
        d.netplay_ops = &ops;
        auto s = std::make_unique<LauncherHostSettings>();
        std::snprintf(s->player_name, sizeof s->player_name, "Ada");
        char out[512] = "";
        return launcher_run("Lobby Test", s.get(), &d, nullptr, (dir / "disc.cue").c_str(), out, sizeof out);
    });
    EXPECT_EQ(r.status, LAUNCHER_CLOSED) << r.text;
    for (const char* n : {"list", "host", "room"}) ASSERT_TRUE(fs::exists(shot(n))) << n << "\n" << r.text;
    const unsigned kText = 0xE8ECF5, kLink = 0x2E7DFF;
    {
        // The heading in the link colour, the first row's name and the
        // footer's lobby actions where Play would be.
        Shot s(shot("list"));
        ASSERT_NE(s.px, nullptr);
        EXPECT_GT(count_near(s.px, s.w, 34, 124, 120, 140, kLink), 40);
        EXPECT_GT(count_near(s.px, s.w, 24, 186, 116, 204, kText), 60);
        EXPECT_GT(count_near(s.px, s.w, 70, 578, 170, 596, kText), 40);  // "Host Lobby"
        EXPECT_EQ(count_near(s.px, s.w, 30, 566, 100, 572, 0x2E7DFF), 0);  // no Play
    }
    {
        // The popup's fields: the lobby named after the player and the
        // interface's address.
        Shot s(shot("host"));
        ASSERT_NE(s.px, nullptr);
        EXPECT_GT(count_near(s.px, s.w, 188, 205, 286, 223, kText), 60);
        EXPECT_GT(count_near(s.px, s.w, 188, 381, 286, 399, kText), 60);
    }
    {
        // Both seats' names in the Player column, Bea's latency.
        Shot s(shot("room"));
        ASSERT_NE(s.px, nullptr);
        EXPECT_GT(count_near(s.px, s.w, 200, 299, 236, 317, kText), 30);
        EXPECT_GT(count_near(s.px, s.w, 200, 341, 236, 359, kText), 30);
        EXPECT_GT(count_near(s.px, s.w, 568, 341, 620, 359, kText), 30);
    }
}
