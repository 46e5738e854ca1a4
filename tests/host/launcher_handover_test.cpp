// What start-up hands the launcher and what it takes back on Play.
#include <gtest/gtest.h>

#include "test_files.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "codegen/codegen.h"
#include "host/host_state.h"
#include "host/launcher_handover.h"
#include "launcher/child_output.h"
#include "launcher/launcher.h"

namespace fs = std::filesystem;

namespace {

struct Handover {
    UserSettings us;
    fs::path disc;
    int selected = 1;
    std::string bios;
    bool bios_given = false;
    LauncherHandover h;
    HostSettings saved = g_host_settings;
    Handover() {
        cfg_settings_defaults(us);
        const char* base = std::getenv("KELVANE_TEST_TMP");
        const fs::path dir = fs::path(base ? base : fs::temp_directory_path().string()) / "handover";
        fs::create_directories(dir);
        h.argv0 = (dir / "psx-runtime").c_str();
        argv0_ = (dir / "psx-runtime").string();
        h.argv0 = argv0_.c_str();
        h.state_dir = dir;
        h.disc_path = &disc;
        h.selected_disc = &selected;
        h.bios_path = &bios;
        h.bios_given = &bios_given;
        h.settings = &us;
    }
    ~Handover() { g_host_settings = saved; }
    std::unique_ptr<LauncherHostSettings> block() {
        auto b = std::make_unique<LauncherHostSettings>();
        host_fill_launcher_settings(b.get(), h);
        return b;
    }
    std::string argv0_;
};

}  // namespace

TEST(LauncherHandover, TheSwitchesDecideWhetherTheLauncherRuns) {
    UserSettings us;
    cfg_settings_defaults(us);
    unsetenv("PSX_NO_LAUNCHER");
    EXPECT_TRUE(host_launcher_wanted(false, false, false, us));
    EXPECT_FALSE(host_launcher_wanted(false, true, false, us));
    EXPECT_FALSE(host_launcher_wanted(false, false, true, us));
    us.skip_launcher = {true, true};
    EXPECT_FALSE(host_launcher_wanted(false, false, false, us));
    EXPECT_TRUE(host_launcher_wanted(true, false, false, us));  // --launcher wins
    us.skip_launcher = {true, false};
    setenv("PSX_NO_LAUNCHER", "", 1);  // any value, even empty
    EXPECT_FALSE(host_launcher_wanted(false, false, false, us));
    unsetenv("PSX_NO_LAUNCHER");
}

TEST(LauncherHandover, TheBlockOffersTheEffectiveValues) {
    Handover t;
    struct Case {
        int width, scale;
    } widths[] = {{1500, 4}, {0, 1}, {700, 2}};
    for (const Case& c : widths) {
        g_host_settings.window_width = c.width;
        EXPECT_EQ(t.block()->window_scale, c.scale) << c.width;
    }
    g_host_settings.aspect_w = 21;
    g_host_settings.aspect_h = 9;
    EXPECT_EQ(t.block()->aspect_choice, 2);
    g_host_settings.aspect_w = 16;
    g_host_settings.aspect_h = 10;
    EXPECT_EQ(t.block()->aspect_choice, 0);
    g_host_settings.aspect_w = 16;
    g_host_settings.aspect_h = 9;
    EXPECT_EQ(t.block()->aspect_choice, 1);
    EXPECT_EQ(t.block()->wide_16_9, 1);
    // Renderer 0 that settings.toml did not name is offered as OpenGL;
    // Vulkan only when the game offers it.
    g_host_settings.renderer = 0;
    EXPECT_EQ(t.block()->renderer, 1);
    t.us.renderer = {true, 0};
    EXPECT_EQ(t.block()->renderer, 0);
    g_host_settings.renderer = 2;
    EXPECT_EQ(t.block()->renderer, 1);
    t.h.offers_vulkan = true;
    EXPECT_EQ(t.block()->renderer, 2);
    // A configured deadzone of 3277 is offered as 10 %.
    t.us.has_pad_deadzone[0] = true;
    t.us.pad_deadzone[0] = 3277;
    EXPECT_EQ(t.block()->pad_deadzone_percent[0], 10);
    g_host_settings.fmv_filter = 3;
    EXPECT_EQ(t.block()->fmv_filter, 4);
    g_host_settings.fmv_filter = 7;
    EXPECT_EQ(t.block()->fmv_filter, 1);
    EXPECT_EQ(t.block()->mode_word, 2);
    EXPECT_EQ(t.block()->one, 1);
    EXPECT_TRUE(std::string(t.block()->card_path[1]).ends_with("card2.mcd"));
}

TEST(LauncherHandover, PlayTakesTheBlockBack) {
    Handover t;
    auto b = t.block();
    b->pad_deadzone_percent[0] = 10;
    b->pad_device_kind[0] = 1;
    b->pad_mode[0] = 1;
    b->pad_device_kind[1] = 0;
    b->aspect_choice = 2;
    b->fmv_filter = 2;
    b->window_width = 1600;
    b->rewind_depth = 0;
    b->rewind_interval = 0;
    b->rewind_pad = -5;
    UserSettings snap = t.us;
    host_apply_launcher_play(*b, "", t.h, snap);
    EXPECT_EQ(snap.pad_deadzone[0], 3276);
    EXPECT_EQ(snap.device[0], "keyboard");
    EXPECT_EQ(snap.mode[0], 2);
    EXPECT_EQ(snap.device[1], "none");
    EXPECT_EQ(snap.aspect_w, 21);
    EXPECT_EQ(snap.aspect_h, 9);
    EXPECT_EQ(g_host_settings.aspect_w, 21);
    EXPECT_EQ(snap.fmv_filter.value, 1);
    EXPECT_EQ(g_host_settings.window_width, 1600);
    EXPECT_EQ(snap.rewind_depth.value, 50);
    EXPECT_EQ(snap.rewind_interval.value, 15);
    EXPECT_EQ(snap.rewind_pad.value, 1272);
    // The open BIOS build keeps no BIOS path: the shipped image boots.
    EXPECT_FALSE(t.bios_given);
    EXPECT_EQ(t.bios, "bios/openbios.bin");
    // 16:10 is offered as 4:3 and comes back as 4:3.
    b->aspect_choice = 0;
    host_apply_launcher_play(*b, "", t.h, snap);
    EXPECT_EQ(snap.aspect_w, 4);
    EXPECT_EQ(snap.aspect_h, 3);
}

// A build job's relaunch: the code-generation successor starts with
// "--launcher" and this process ends (in a child of the test).
TEST(LauncherHandover, ARelaunchStartsTheSuccessorAndEndsTheProcess) {
    const char* base = std::getenv("KELVANE_TEST_TMP");
    const fs::path dir = fs::path(base ? base : fs::temp_directory_path().string()) / "handover_relaunch";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path successor = dir / "successor", marker = dir / "args.txt";
    {
        std::FILE* f = std::fopen(successor.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "#!/bin/sh\nprintf '%%s ' \"$@\" > '%s'\n", marker.c_str());
        std::fclose(f);
    }
    fs::permissions(successor, fs::perms::owner_all);
    const ChildOutput r = run_in_child(1, [&] {
        codegen_set_exe_path_for_test(successor.string());
        Handover t;
        UserSettings snap = t.us;
        host_launcher_apply_result(LAUNCHER_RELAUNCH, "", "", t.h, snap);
        return 99;  // never reached
    });
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_NE(r.text.find("kelvane: relaunch after generate/rebuild\n"), std::string::npos) << r.text;
    // The successor runs detached, at its own pace.
    EXPECT_EQ(wait_for_file_text(marker, "--launcher "), "--launcher ");
}
