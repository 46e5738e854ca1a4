// The launcher in the built program, in a real window on an Xvfb display of
// its own: the smoke run with its boot marks, a scripted screenshot of the
// dashboard, and Play booting the demo in the same process.
#include <gtest/gtest.h>

#include "test_files.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <cstdlib>

#include <fnmatch.h>
#include <stb/stb_image.h>
#include <unistd.h>

#include "game_boot.h"
#include "hangup_display.h"
#include "own_display.h"
#include "signalled_run.h"
#include "test_child.h"
#include "shot_pixels.h"
#include "x_screen.h"
#include "config/settings.h"
#include "host/services/png_write.h"
#include "platform/process.h"
#include "deadline.h"

namespace fs = std::filesystem;

namespace {

// A folder with the program (hard-linked: it finds its files beside
// itself), the shipped BIOS and the demo's game.toml.
struct LauncherDir {
    fs::path dir;
    explicit LauncherDir(const std::string& name) {
        dir = fs::temp_directory_path() / ("kelvane_launcher_e2e_" + std::to_string(getpid())) / name;
        fs::remove_all(dir);
        fs::create_directories(dir / "bios");
        for (const auto& [from, to] : {std::pair<fs::path, fs::path>{KELVANE_RUNTIME, dir / "psx-runtime"},
                                       {KELVANE_GUEST_BIOS, dir / "bios" / "openbios.bin"}}) {
            std::error_code ec;
            fs::create_hard_link(from, to, ec);
            if (ec) fs::copy_file(from, to);
        }
        fs::copy_file(KELVANE_DEMO_TOML, dir / "game.toml");
        // The demo's files, which its game.toml names relative to the folder.
        const fs::path build = fs::path(KELVANE_DEMO_TOML).parent_path();
        fs::create_directory_symlink(build / "demo", dir / "demo");
        fs::create_directory_symlink(build / "translations", dir / "translations");
    }
    ~LauncherDir() {
        if (xvfb) {
            xvfb->kill_group(SIGTERM);
            xvfb->wait();
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::remove(dir.parent_path(), ec);
    }
    // Each run gets a display of its own: Xvfb picks a free number and
    // tells it (-displayfd), which parallel test runs cannot race for the
    // way a number guessed from lock files (xvfb-run -a) can.
    std::unique_ptr<ChildProcess> xvfb;
    std::string display;
    std::string screen = "1280x1024x24";
    bool start_display() {
        xvfb = start_own_xvfb(screen, &display);
        return xvfb != nullptr;
    }
    ProcessOptions options(std::vector<std::pair<std::string, std::string>> env, std::vector<std::string> args = {}) {
        if (!xvfb && !start_display()) ADD_FAILURE() << "Xvfb (installed by the set-up) did not start";
        env.emplace_back("DISPLAY", display);
        // The system's GL libraries keep allocations to the end.
        env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
        args.insert(args.begin(), (dir / "psx-runtime").string());
        return test_child_options(std::move(args), dir, std::move(env));
    }
    struct Result {
        int code = -1;
        std::string output;
    };
    Result run(std::vector<std::pair<std::string, std::string>> env) {
        Result r;
        const ProcessResult p =
            platform_process_run(options(std::move(env)), [&](const std::string& l) { r.output += l + "\n"; }, kEventDeadlineMs);
        r.code = p.started && !p.timed_out ? p.exit.code : -1;
        return r;
    }
};

// Reads the program's lines until `done` says so (then interrupts it, as
// Ctrl+C would) or the program ends; a run that shows neither within four
// minutes (a sanitizer build on a busy 2-core machine) is killed, and says
// so at the end of its output. The lines are read on a thread of their own,
// so the program never waits on a full pipe while `done` runs its tools.
// The run `watch` reads now, for the window waits its `done` makes: they
// look at what the program printed since and whether it ended.
struct Watched {
    ChildProcess* child = nullptr;
    OutputLines* lines = nullptr;
    const std::string* output = nullptr;
};
Watched g_watched;

std::string watch(ChildProcess& child, const std::function<bool(const std::string&)>& done,
                  ProcessExit* ended = nullptr) {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false, timed_out = false;
    std::thread deadline([&] {
        std::unique_lock<std::mutex> lock(mu);
        if (!cv.wait_for(lock, kEventDeadline, [&] { return finished; })) {
            timed_out = true;
            child.kill_group(SIGKILL);
        }
    });
    std::string output, line;
    bool interrupted = false;
    OutputLines lines(child);
    g_watched = {&child, &lines, &output};
    while (lines.next(line)) {
        output += line + "\n";
        if (!interrupted && done(line)) {
            interrupted = true;
            child.kill_group(SIGINT);
        }
    }
    g_watched = {};
    const ProcessExit e = child.wait();
    if (ended) *ended = e;
    {
        std::lock_guard<std::mutex> lock(mu);
        finished = true;
    }
    cv.notify_all();
    deadline.join();
    if (timed_out) output += "[test: no end within " + std::to_string(kEventDeadline.count()) + " s; the program was killed]\n";
    return output;
}

// Runs the launcher in `d` on `script` with HOME at `home` and the
// built-in file browser (a bare X server: no desktop session, so no desktop
// dialog even where one is installed), and reads its lines until `after_play`
// holds for one printed after PLAY launched the game; *played says whether
// PLAY did. Returns the output, empty when the program did not start.
std::string run_to_play(LauncherDir& d, const std::string& script, const fs::path& home,
                        const std::function<bool(const std::string&)>& after_play, bool* played = nullptr,
                        std::vector<std::pair<std::string, std::string>> env = {},
                        std::vector<std::string> args = {}) {
    env.insert(env.end(), {{"LNG_FORCE_USABLE_BOUNDS", "1280x720"},
                           {"LNG_SCRIPT", script},
                           {"HOME", home.string()},
                           {"XDG_CURRENT_DESKTOP", ""},
                           {"DESKTOP_SESSION", ""},
                           {"PSX_FPS_TELEMETRY", "1"}});
    ChildProcess child;
    if (!child.start(d.options(std::move(env), std::move(args)))) return "";
    bool launched = false;
    std::string output = watch(child, [&](const std::string& line) {
        if (has(line, "kelvane: launcher play: disc ")) launched = true;
        return launched && after_play(line);
    });
    if (played) *played = launched;
    return output;
}

// The tolerance rule of the pinned screenshot: the picture reduced to what
// a person sees, the mean colour of each 20 x 16 block with each channel
// cut to 8 levels, hashed (FNV-1a). Glyph edges and rounding differences
// inside a block do not change it; a moved, missing or recoloured widget
// does. This hashes the blocks whose corner is inside [x0, x1) x [y0, y1)
// and that `keep` keeps.
template <class Keep>
uint64_t blocks_hash(const unsigned char* px, int w, int h, int x0, int y0, int x1, int y1, Keep keep) {
    uint64_t hash = 1469598103934665603ull;
    for (int by = y0; by + 16 <= y1 && by + 16 <= h; by += 16)
        for (int bx = x0; bx + 20 <= x1 && bx + 20 <= w; bx += 20)
            for (int c = 0; c < 3; ++c) {
                if (!keep(bx, by)) continue;
                unsigned sum = 0;
                for (int y = by; y < by + 16; ++y)
                    for (int x = bx; x < bx + 20; ++x) sum += px[(static_cast<size_t>(y) * w + x) * 3 + c];
                hash = (hash ^ ((sum / 320) >> 5)) * 1099511628211ull;
            }
    return hash;
}

// The whole picture but the blocks of the disc's size text (which follows
// the demo disc's contents).
uint64_t coarse_hash(const unsigned char* px, int w, int h) {
    return blocks_hash(px, w, h, 0, 0, w, h,
                       [](int bx, int by) { return !(bx >= 240 && bx < 440 && by >= 112 && by < 144); });
}

}  // namespace

TEST(LauncherWindow, SmokeFramesCloseTheLauncherAndTheBootMarksArePrinted) {
    LauncherDir d("smoke");
    const auto r = d.run({{"LNG_SMOKE_FRAMES", "3"}, {"PSX_LAUNCHER_BOOT_TIMING", "1"}});
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: launcher closed; exiting.\n")) << r.output;
    EXPECT_FALSE(has(r.output, "executing from PC=")) << r.output;
    // Every mark once, in the order of a normal run.
    size_t at = 0;
    for (const char* mark : {"host:main_enter", "host:crash_handlers", "host:game_config_done",
                             "host:pre_overlay_worker", "host:before_sdl_init", "host:after_sdl_init",
                             "host:setup_checks_done", "host:before_run_window", "mgt:run_window:enter",
                             "mgt:platform_open:begin", "mgt:platform_open:window+gl_ready", "mgt:model+binds_ready",
                             "mgt:backend_run:begin", "mgt:imgui_gl_ready", "mgt:textures_loaded", "mgt:fonts_built",
                             "mgt:first_swap", "host:after_run_window"}) {
        const size_t found = r.output.find(std::string("ms  ") + mark + "\n", at);
        ASSERT_NE(found, std::string::npos) << mark << "\n" << r.output;
        at = found;
    }
    // The first mark is the origin.
    EXPECT_TRUE(has(r.output, "[boot-timing] +    0.0 ms  total     0.0 ms  host:main_enter\n")) << r.output;
}

// A stop signal ends the program while the launcher (its dashboard or the
// first-run wizard) is open: the run's line (the one the players' page
// quotes), status 0, the report naming the signal, and no game booted
// afterwards.
TEST(LauncherWindow, AStopSignalEndsTheProgramWhileTheLauncherIsOpen) {
    struct Case {
        int sig;
        const char* name;
        bool wizard;  // the game description names no disc: the wizard opens
    } cases[] = {{SIGTERM, "SIGTERM", false}, {SIGINT, "SIGINT", true}, {SIGHUP, "SIGHUP", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LauncherDir d(std::string("stop_") + c.name);
        if (c.wizard) {
            std::istringstream in(read_file(d.dir / "game.toml"));
            std::string line, out;
            while (std::getline(in, line))
                if (line.rfind("disc = ", 0) != 0) out += line + "\n";
            std::ofstream(d.dir / "game.toml") << out;
        }
        ChildProcess child;
        ASSERT_TRUE(child.start(d.options({{"PSX_LAUNCHER_BOOT_TIMING", "1"}, {"LNG_FORCE_USABLE_BOUNDS", "1280x720"}})));
        std::mutex mu;
        std::condition_variable cv;
        bool finished = false, killed = false;
        std::thread deadline([&] {
            std::unique_lock<std::mutex> lock(mu);
            if (!cv.wait_for(lock, kEventDeadline, [&] { return finished; })) {
                killed = true;
                child.kill_group(SIGKILL);
            }
        });
        std::string output, line;
        bool sent = false;
        while (child.read_line(line)) {
            output += line + "\n";
            // The launcher has drawn its first picture: it waits for the player.
            if (!sent && has(line, "mgt:first_swap")) {
                sent = true;
                ::kill(child.pid(), c.sig);
            }
        }
        const ProcessExit e = child.wait();
        {
            std::lock_guard<std::mutex> lock(mu);
            finished = true;
        }
        cv.notify_all();
        deadline.join();
        ASSERT_TRUE(sent) << output;
        EXPECT_FALSE(killed) << "still running " << kEventDeadline.count() << " s after the signal\n" << output;
        EXPECT_EQ(e.code, 0) << output;
        const std::string said = std::string("kelvane: ") + c.name + " (signal " + std::to_string(c.sig) +
                                 ") ended the run";
        EXPECT_TRUE(has(output, said + "\n")) << output;
        // The players' page quotes the line of each signal.
        EXPECT_TRUE(has(read_prose(KELVANE_PLAYERS_PAGE), "\"" + said + "\"")) << said;
        EXPECT_FALSE(has(output, "launcher closed")) << output;
        EXPECT_FALSE(has(output, "executing from PC=")) << output;
        const std::string report = read_file(d.dir / "psx_last_run_report.json");
        EXPECT_TRUE(has(report, "\"reason\": \"signal_" + std::to_string(c.sig) + "\"")) << report.substr(0, 300);
    }
}

// Ten tiny pictures under the names the launcher loads, each claiming
// 2048 x 2048 pixels (16 MiB of RGBA): together they share one budget of
// 64 MiB, so the first four are shown and each of the rest is refused with
// one line naming it, before it is decoded; the launcher opens all the same.
TEST(LauncherWindow, ThePicturesOfOneRunShareOneBudget) {
    LauncherDir d("pictures");
    std::string tga(18, '\0');
    tga[2] = 2;  // uncompressed true colour
    tga[12] = 0, tga[13] = 8, tga[14] = 0, tga[15] = 8;  // 2048 x 2048
    tga[16] = 32;
    tga[17] = 8;
    tga += std::string(100, '\x7f');
    const char* order[] = {"boxart.tga",     "pad.tga",          "pad_analog.tga",   "pad_digital.tga",
                           "brand_psx.tga",  "verdict_ok.tga",   "verdict_warn.tga", "verdict_bad.tga",
                           "verdict_none.tga", "memcard.tga"};
    for (const char* name : order) write_file(d.dir / "assets" / "img" / name, tga);
    const auto r = d.run({{"LNG_SMOKE_FRAMES", "3"}});
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: launcher closed; exiting.\n")) << r.output;
    for (size_t i = 0; i < std::size(order); ++i) {
        const std::string refusal = "assets/img/" + std::string(order[i]) +
                                    ": 2048x2048 pixels are more than the 0 KiB left of the launcher's picture "
                                    "budget; not shown\n";
        size_t count = 0;
        for (size_t at = r.output.find(order[i]); at != std::string::npos; at = r.output.find(order[i], at + 1))
            ++count;
        EXPECT_EQ(has(r.output, refusal), i >= 4) << order[i] << "\n" << r.output;
        EXPECT_EQ(count, i >= 4 ? 1u : 0u) << order[i] << "\n" << r.output;
    }
}

// Left alone, the launcher stops drawing: after its first few seconds a
// pass with nothing new neither draws nor swaps, so far fewer frames are
// drawn than the loop makes passes (every pass drew before). Counts, not
// times: the passes take what the machine gives them.
TEST(LauncherWindow, AnIdleLauncherSkipsItsDraws) {
    LauncherDir d("idle");
    const auto r = d.run({{"LNG_SMOKE_FRAMES", "800"}});
    EXPECT_EQ(r.code, 0) << r.output;
    const size_t at = r.output.find("[dbg] launcher loop: ");
    ASSERT_NE(at, std::string::npos) << r.output;
    int passes = 0, drawn = 0;
    ASSERT_EQ(std::sscanf(r.output.c_str() + at, "[dbg] launcher loop: %d passes, %d frames drawn", &passes, &drawn), 2)
        << r.output;
    EXPECT_EQ(passes, 800) << r.output;
    EXPECT_GE(drawn, 1) << r.output;
    // At most the first three seconds' passes (16 ms each at the least).
    EXPECT_LE(drawn, 3000 / 16 + 8) << r.output;
}

TEST(LauncherWindow, TheScriptShootsTheDashboardAtTheFittedSize) {
    LauncherDir d("shot");
    const fs::path shot = d.dir / "dashboard.png";
    const auto r = d.run({{"LNG_FORCE_USABLE_BOUNDS", "1280x720"},
                          {"LNG_SCRIPT", "wait:6;shot:" + shot.string() + ";shot:/nonexistent/dir/x.png"}});
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "[dbg] script: 3 commands\n")) << r.output;
    EXPECT_TRUE(has(r.output, "[dbg] shot -> " + shot.string() + " (820x656)\n")) << r.output;
    EXPECT_TRUE(has(r.output, "[dbg] shot FAILED -> /nonexistent/dir/x.png\n")) << r.output;
    // Without "quit" the script's end closes the launcher.
    EXPECT_TRUE(has(r.output, "kelvane: launcher closed; exiting.\n")) << r.output;
    int w = 0, h = 0, n = 0;
    unsigned char* px = stbi_load(shot.c_str(), &w, &h, &n, 3);
    ASSERT_NE(px, nullptr) << r.output;
    EXPECT_EQ(w, 820);
    EXPECT_EQ(h, 656);
    // The psx theme's background in the empty lower part, the accent on Play.
    auto at = [&](int x, int y) { return px + (static_cast<size_t>(y) * w + x) * 3; };
    const unsigned char* bg = at(400, 600);
    EXPECT_LE(bg[0], 0x14);
    EXPECT_LE(bg[2], 0x24);
    const unsigned char* play = at(640, 574);  // the top of its gradient
    EXPECT_NEAR(play[0], 0x2E, 8);
    EXPECT_NEAR(play[1], 0x7D, 8);
    EXPECT_NEAR(play[2], 0xFF, 8);
    // The whole picture as looked at when it was pinned: the title with
    // the console line (game.toml's region, said to be its: "NTSC-U
    // (game.toml)"), "Settings" and "Mods" at the right, the divider, the
    // game panel beside player 1 (the demo disc holds no serial or region:
    // both read "none on the disc", unmarked), the skip switch and PLAY in
    // the footer.
    EXPECT_EQ(coarse_hash(px, w, h), 0x9ec7fcd7deceb746ull) << std::hex << coarse_hash(px, w, h);
    stbi_image_free(px);
}

TEST(LauncherWindow, PlayBootsTheDemoInTheSameProcess) {
    LauncherDir d("play");
    ProcessOptions o = d.options({{"LNG_FORCE_USABLE_BOUNDS", "1280x720"},
                                  {"LNG_SCRIPT", "wait:2;click:620,594;wait:20"}});
    ChildProcess child;
    ASSERT_TRUE(child.start(o));
    bool played = false, booted = false;
    const std::string output = watch(child, [&](const std::string& line) {
        if (has(line, "kelvane: launcher play: disc ")) played = true;
        // The game's own code runs after the launcher.
        booted = booted || (played && game_entry_line(line));
        return booted;
    });
    EXPECT_TRUE(played) << output;
    EXPECT_TRUE(booted) << output;
    EXPECT_TRUE(has(output, "executing from PC=")) << output;
    EXPECT_FALSE(has(output, "launcher closed")) << output;
    // Play saved the choices beside the program.
    const std::string settings = read_file(d.dir / "settings.toml");
    EXPECT_TRUE(has(settings, "[disc]\npath = \"")) << settings;
    EXPECT_TRUE(has(settings, "demo.bin\"")) << settings;
    EXPECT_TRUE(has(settings, "p1_device = \"keyboard\"")) << settings;
    EXPECT_TRUE(has(read_file(d.dir / "disc.cfg"), "demo.bin\n"));
    EXPECT_EQ(read_file(d.dir / "bios.cfg"), "\n");
    // A Play that changed nothing keeps the multitap defaults (both on).
    EXPECT_TRUE(has(settings, "multitap  = true\nmultitap_analog = true\n")) << settings;
    EXPECT_TRUE(has(read_file(d.dir / "game.toml"), "multitap_analog = true")) << read_file(d.dir / "game.toml");
}

// What PLAY writes the next start reads back as the same choices, for
// names a TOML file must escape or that are not ASCII: the disc in a folder
// so named, a card and a player name with such text. Two program runs: the
// second reads the file PLAY wrote (no settings.toml.bad, nothing ignored)
// and boots the same disc.
TEST(LauncherWindow, NamesPlayWritesAreReadBackByTheNextStart) {
    LauncherDir d("hostile_names");
    const fs::path games = d.dir / " games \"q\" \"\"\" #[disc] = x \\ caf\xC3\xA9 \xE6\x97\xA5 ";
    fs::create_directories(games);
    for (const char* f : {"demo.cue", "demo.bin"}) fs::create_symlink(d.dir / "demo" / f, games / f);
    const fs::path card = games / "card \"1\" # = [memcard].mcd";
    const std::string player = "Pat \"\"\" # = [netplay] \\ \xC3\xA9";
    auto toml = [](const std::string& s) {
        std::string out = "\"";
        for (const char c : s) out += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
        return out + "\"";
    };
    std::ofstream(d.dir / "settings.toml") << "[disc]\npath = " << toml((games / "demo.cue").string())
                                           << "\n[memcard]\ncard1 = " << toml(card.string())
                                           << "\nenable1 = true\n[netplay]\nplayer_name = " << toml(player) << "\n";
    const fs::path bin = games / "demo.bin";
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        bool played = false;
        const std::string output = run_to_play(d, "wait:2;click:620,594;wait:600", d.dir, game_entry_line, &played);
        EXPECT_TRUE(played) << output;
        EXPECT_TRUE(has(output, "kelvane: launcher play: disc " + bin.string() + "\n")) << output;
        EXPECT_FALSE(has(output, "Settings file ignored")) << output;
        EXPECT_FALSE(fs::exists(d.dir / "settings.toml.bad"));
        const UserSettings back = cfg_load_settings(d.dir / "settings.toml");
        ASSERT_FALSE(back.parse_failed) << back.refused_reason << read_file(d.dir / "settings.toml");
        EXPECT_EQ(back.disc_path.value, bin.string());
        EXPECT_EQ(back.card1.value, card.string());
        EXPECT_EQ(back.player_name.value, player);
    }
    // A disc whose name is not UTF-8 (Latin-1 \xE9), given with --disc, is
    // refused with its reason and not taken: PLAY plays and keeps the saved
    // disc, and a third start still reads the file.
    const fs::path latin1 = d.dir / "caf\xE9";
    fs::create_directories(latin1);
    for (const char* f : {"demo.cue", "demo.bin"}) fs::create_symlink(d.dir / "demo" / f, latin1 / f);
    for (int run = 3; run <= 4; ++run) {
        SCOPED_TRACE(run);
        bool played = false;
        const std::vector<std::string> args =
            run == 3 ? std::vector<std::string>{"--launcher", "--disc", (latin1 / "demo.cue").string()}
                     : std::vector<std::string>{};
        const std::string output =
            run_to_play(d, "wait:2;click:620,594;wait:600", d.dir, game_entry_line, &played, {}, args);
        EXPECT_TRUE(played) << output;
        EXPECT_EQ(has(output, "File Name Refused: its name is not valid UTF-8 (byte 0xE9"), run == 3) << output;
        EXPECT_TRUE(has(output, "kelvane: launcher play: disc " + bin.string() + "\n")) << output;
        EXPECT_FALSE(has(output, "Settings file ignored")) << output;
        EXPECT_FALSE(fs::exists(d.dir / "settings.toml.bad"));
        EXPECT_FALSE(has(read_file(d.dir / "settings.toml"), "caf\xE9")) << read_file(d.dir / "settings.toml");
    }
}

TEST(LauncherWindow, SkipSwitchesBootTheGameWithoutTheLauncher) {
    LauncherDir d("skip");
    // skip_launcher in settings.toml; --no-launcher and PSX_NO_LAUNCHER are
    // the same test of start-up (host_launcher_wanted).
    std::ofstream(d.dir / "settings.toml") << "[launcher]\nskip_launcher = true\n";
    ProcessOptions o = d.options({{"LNG_SMOKE_FRAMES", "1"}});
    ChildProcess child;
    ASSERT_TRUE(child.start(o));
    bool booted = false;
    const std::string output = watch(child, [&](const std::string& line) {
        booted = booted || game_entry_line(line);
        return booted;
    });
    EXPECT_TRUE(booted) << output;
    EXPECT_FALSE(has(output, "launcher closed")) << output;
}

// A two-disc game: the script turns the screen model to CRT on the settings
// page, picks disc 2 in the dashboard's disc selection and plays. The game
// boots disc 2 with the CRT model in effect, and both choices are saved
// where start-up reads them next time.
TEST(LauncherWindow, ASettingAndADiscChosenInTheLauncherAreTheOnesTheGameBootsWith) {
    LauncherDir d("setting");
    const fs::path demo = fs::path(KELVANE_DEMO_TOML).parent_path() / "demo";
    fs::create_directories(d.dir / "discs");
    for (int n = 1; n <= 2; ++n) {
        const std::string name = "Demo (Disc " + std::to_string(n) + ")";
        std::error_code ec;
        fs::create_hard_link(demo / "demo.bin", d.dir / "discs" / (name + ".bin"), ec);
        if (ec) fs::copy_file(demo / "demo.bin", d.dir / "discs" / (name + ".bin"));
        std::string cue = read_file(demo / "demo.cue");
        cue.replace(cue.find("demo.bin"), 8, name + ".bin");
        std::ofstream(d.dir / "discs" / (name + ".cue")) << cue;
    }
    std::string toml = read_file(d.dir / "game.toml");
    const size_t at = toml.find("disc = \"demo/demo.cue\"");
    ASSERT_NE(at, std::string::npos);
    toml.replace(at, 22, "discs = [\"discs/Demo (Disc 1).cue\", \"discs/Demo (Disc 2).cue\"]");
    std::ofstream(d.dir / "game.toml") << toml;
    // Settings page: "Screen model" (Raw -> CRT). Dashboard: the disc
    // selection combo, its second entry, then Play (positions at the
    // fitted 820 x 656 window).
    const fs::path shot = d.dir / "settings.png";
    ProcessOptions o = d.options(
        {{"LNG_FORCE_USABLE_BOUNDS", "1280x720"},
         {"LNG_SCRIPT", "wait:2;view:settings;wait:2;click:280,526;wait:2;shot:" + shot.string() +
                            ";view:dashboard;wait:2;click:200,518;wait:2;click:100,594;wait:2;click:620,594;wait:20"}});
    ChildProcess child;
    ASSERT_TRUE(child.start(o));
    bool played = false, booted = false;
    const std::string output = watch(child, [&](const std::string& line) {
        if (has(line, "kelvane: launcher play: disc ")) played = true;
        booted = booted || (played && game_entry_line(line));
        return booted;
    });
    EXPECT_TRUE(booted) << output;
    EXPECT_TRUE(has(output, "kelvane: launcher play: disc " + (d.dir / "discs/Demo (Disc 2).bin").string())) << output;
    EXPECT_TRUE(has(output, "kelvane: screen-colour model crt")) << output;
    const std::string settings = read_file(d.dir / "settings.toml");
    EXPECT_TRUE(has(settings, "crt_filter        = \"crt\"")) << settings;
    EXPECT_TRUE(has(settings, "Demo (Disc 2).bin\"\nselected = 2\n")) << settings;
    // disc.cfg keeps the whole set, the disc played in its place.
    EXPECT_EQ(read_file(d.dir / "disc.cfg"), (d.dir / "discs/Demo (Disc 1).cue").string() + "\n" +
                                                 (d.dir / "discs/Demo (Disc 2).bin").string() + "\n");
    EXPECT_TRUE(fs::exists(shot));
}

// --disc with the launcher: the command line's disc is the launcher's
// current choice, and the disc the launcher shows, checks and hands back is
// the one that boots. demo.iso (another file of the demo than game.toml's
// demo.cue) is shown verified, played and saved; blank.iso (2 MB of zeros)
// fails the check, so the wizard names it (with why, on screen and on
// stderr) as the disc that is needed, and the one picked there boots: the
// blank image is never mounted.
TEST(LauncherWindow, TheDiscOfTheCommandLineIsTheOneTheLauncherShowsAndBoots) {
    struct Road {
        const char* name;
        const char* cli_disc;
        bool wizard;
    };
    for (const Road& road : {Road{"cli_disc", "demo/demo.iso", false}, Road{"cli_blank", "blank.iso", true}}) {
        SCOPED_TRACE(road.name);
        LauncherDir d(road.name);
        std::ofstream(d.dir / "blank.iso", std::ios::binary) << std::string(2 << 20, '\0');
        const std::string first = (d.dir / (std::string(road.name) + ".png")).string();
        // The wizard's "Browse Disc" (the browser opens beside the blank
        // image), the demo folder, demo.cue, "Use selected file", "Continue
        // to launcher"; PLAY (from the screenshots).
        const std::string script =
            "wait:5;shot:" + first +
            (road.wizard ? ";click:628,523;wait:5;click:163,350;wait:4;click:163,376;wait:2;click:163,579;wait:5;"
                           "click:223,587;wait:5"
                         : "") +
            ";click:620,594;wait:600";
        bool booted = false;
        const std::string output = run_to_play(
            d, script, d.dir, [&](const std::string& line) { return booted = game_entry_line(line); }, nullptr,
            {{"RECOMP_DISC_HINT", (d.dir / "demo/demo.cue").string()}}, {"--disc", road.cli_disc});
        ASSERT_TRUE(has(output, "[dbg] shot -> " + first)) << output;
        EXPECT_TRUE(booted) << output;
        const fs::path shown = d.dir / (road.wizard ? "demo/demo.bin" : "demo/demo.iso");
        EXPECT_TRUE(has(output, "kelvane: launcher play: disc " + shown.string() + "\n")) << output;
        // The blank image is never mounted (its probe's line is the
        // launcher's refusal, said once).
        size_t cd001 = 0;
        for (size_t at = output.find("CD001"); at != std::string::npos; at = output.find("CD001", at + 1)) ++cd001;
        EXPECT_EQ(cd001, road.wizard ? 1u : 0u) << output;
        EXPECT_TRUE(has(read_file(d.dir / "settings.toml"), "[disc]\npath = \"" + shown.string() + "\"\n"))
            << read_file(d.dir / "settings.toml");
        EXPECT_EQ(read_file(d.dir / "disc.cfg"), shown.string() + "\n");
        Shot s(first);
        ASSERT_NE(s.px, nullptr);
        // The wizard's disc row says "Needed" for the blank image, whose
        // path it shows, and the line under the introduction says why, in
        // the warning colour; the dashboard shows the command line's disc
        // verified.
        const unsigned kOk = 0x46E39B, kBad = 0xF5B23C, kText = 0xE8ECF5;
        const std::string refused = "kelvane: The disc given with --disc cannot be played: " +
                                    (d.dir / "blank.iso").string() +
                                    " \xE2\x80\x94 No ISO9660 CD001 header was found at the standard PS1 disc "
                                    "locations.\n";
        EXPECT_EQ(has(output, refused), road.wizard) << output;
        if (road.wizard) {
            EXPECT_GT(count_near(s.px, s.w, 110, 512, 180, 536, kBad), 20);
            EXPECT_GT(count_near(s.px, s.w, 190, 512, 400, 536, kText), 100);
            EXPECT_GT(count_near(s.px, s.w, 114, 138, 574, 156, kBad), 300);
        } else {
            EXPECT_GT(count_near(s.px, s.w, 160, 420, 290, 442, kOk), 50);
        }
    }
}

namespace {

// The demo's scene on the X screen (the game's window fills it): whether
// its dark blue background shows (past the opening movie), and where the
// pad's square is, drawn flat in (224, 224, 0) while Cross is up: its
// pixel count and the mean column of its pixels.
struct SquareSpot {
    bool scene = false;
    size_t pixels = 0;
    double x = 0;
};
SquareSpot find_square(const fs::path& png) {
    SquareSpot s;
    int w = 0, h = 0, n = 0;
    unsigned char* px = stbi_load(png.c_str(), &w, &h, &n, 3);
    if (!px) return s;
    double sum = 0;
    size_t background = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const unsigned char* p = px + (static_cast<size_t>(y) * w + x) * 3;
            if (p[0] == 8 && p[1] == 8 && p[2] >= 40) ++background;
            if (is_demo_square_pixel(p)) {
                ++s.pixels;
                sum += x;
            }
        }
    stbi_image_free(px);
    s.scene = background * 2 > static_cast<size_t>(w) * h;
    if (s.pixels) s.x = sum / static_cast<double>(s.pixels);
    return s;
}

}  // namespace

// Keys bound in the launcher are the game's after Play: the script binds Q
// to Triangle, D to Right and F9 to the Rewind hotkey; the files say so, and in the game started by
// Play, D moves the demo's square to the right while the arrow key that
// was Right does nothing any more.
TEST(LauncherWindow, AKeyBoundInTheLauncherMovesTheSquareAfterPlay) {
    LauncherDir d("rebind");
    d.screen = "640x480x24";
    ProcessOptions o = d.options({{"LNG_FORCE_USABLE_BOUNDS", "1280x720"},
                                  {"LNG_SCRIPT", "wait:2;capbtn:4;key:Q;capbtn:3;key:D;caphk:14;key:F9;wait:1;key:Backspace;wait:2;key:Space;wait:20"},
                                  {"PSX_FPS_TELEMETRY", "1"}});
    ChildProcess child;
    ASSERT_TRUE(child.start(o));
    std::string keys_at_play, log;
    auto tool = [&](std::vector<std::string> argv) {
        platform_process_run(test_child_options(std::move(argv), d.dir, {{"DISPLAY", d.display}}),
                             [&](const std::string& l) { log += l + "\n"; }, kEventDeadlineMs);
    };
    const fs::path before = d.dir / "before.png", still = d.dir / "still.png", after = d.dir / "after.png";
    SquareSpot a, b, c;
    bool played = false, driven = false;
    GameBoot boot;
    const std::string output = watch(child, [&](const std::string& line) {
        if (has(line, "kelvane: launcher play: disc ")) {
            played = true;
            keys_at_play = read_file(d.dir / "keybinds.ini");
        }
        // Each readout after the game's entry is a look at the screen.
        if (!boot.take(line) || !played) return false;
        // Past the opening movie the square shows; then Right (no longer
        // bound) is held, then D.
        tool({"python3", KELVANE_XSHOT, before.string()});
        a = find_square(before);
        if (!a.scene || a.pixels < 200) return false;
        tool({"python3", KELVANE_XKEYS, "1500", "Right"});
        tool({"python3", KELVANE_XSHOT, still.string()});
        b = find_square(still);
        for (int i = 0; i < 20; ++i) {
            tool({"python3", KELVANE_XKEYS, "1000", "d"});
            tool({"python3", KELVANE_XSHOT, after.string()});
            c = find_square(after);
            if (c.x > a.x + 60) break;
        }
        driven = true;
        return true;
    });
    ASSERT_TRUE(played) << output;
    EXPECT_TRUE(has(keys_at_play, "[player1]\n")) << keys_at_play;
    EXPECT_TRUE(has(keys_at_play, "\ntriangle  = Q\n")) << keys_at_play;
    EXPECT_TRUE(has(keys_at_play, "\nright     = D\n")) << keys_at_play;
    EXPECT_TRUE(has(keys_at_play, "\nls_right  = Right\n")) << keys_at_play;
    // The hotkey captured beside them went into config.ini's [KeyMap].
    EXPECT_EQ(read_file(d.dir / "config.ini"), "[KeyMap]\nRewind = F9\n");
    ASSERT_TRUE(driven) << output << log;
    EXPECT_GT(b.pixels, 200u) << log;
    EXPECT_NEAR(b.x, a.x, 4.0) << "Right is no longer the square's key\n" << log;
    EXPECT_GT(c.x, a.x + 60) << log;
    // The file still holds the binding for the next start.
    EXPECT_TRUE(has(read_file(d.dir / "keybinds.ini"), "\nright     = D\n"));
}

namespace {

// The demo's three text lines on the X screen: its light-yellow glyph
// pixels in the lower half (the frame readout sits at the top), and the
// columns of the leftmost and rightmost of them.
struct TextSpan {
    size_t pixels = 0;
    int left = 1 << 30, right = -1;
    int width() const { return pixels ? right - left + 1 : 0; }
};
TextSpan find_text(const fs::path& png) {
    TextSpan t;
    const Shot s(png);
    if (!s.px) return t;
    for (int y = s.h / 2; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x) {
            const unsigned char* p = s.px + (static_cast<size_t>(y) * s.w + x) * 3;
            if (p[0] < 200 || p[1] < 200 || std::abs(p[0] - p[1]) > 12 || p[2] < 90 || p[2] > 150) continue;
            ++t.pixels;
            t.left = std::min(t.left, x);
            t.right = std::max(t.right, x);
        }
    return t;
}

}  // namespace

// The demo's game.toml lists two languages, so the settings page shows the
// LOCALIZATION rows. The first run starts in English, its Language row is
// pressed once (Japanese, the game's own text) and PLAY stores the choice
// and boots the demo with its original lines; the second run offers the
// stored Japanese, one press gives English again, and the demo shows the
// translated lines, far wider. Each settings page was looked at when the
// row's place was pinned.
TEST(LauncherWindow, TheLanguageChosenInTheLauncherIsTheTextTheDemoShows) {
    LauncherDir d("language");
    d.screen = "640x480x24";
    struct Run {
        std::string output, settings;
        TextSpan text;
        bool played = false;
    };
    auto run = [&](const std::string& tag) {
        Run r;
        const fs::path page = d.dir / (tag + "_settings.png"), game = d.dir / (tag + "_game.png");
        // The Language row at the fitted 820 x 656 window; PLAY through
        // the keyboard (Backspace puts the focus on it, Space presses it).
        ProcessOptions o = d.options({{"LNG_FORCE_USABLE_BOUNDS", "1280x720"},
                                      {"LNG_SCRIPT", "wait:3;view:settings;wait:3;shot:" + page.string() +
                                                         ";click:652,382;wait:2;view:dashboard;wait:2;key:Backspace;"
                                                         "wait:2;key:Space;wait:600"},
                                      {"PSX_FPS_TELEMETRY", "1"}});
        ChildProcess child;
        EXPECT_TRUE(child.start(o));
        std::string log;
        GameBoot boot;
        r.output = watch(child, [&](const std::string& line) {
            if (has(line, "kelvane: launcher play: disc ")) r.played = true;
            if (!boot.take(line) || !r.played) return false;
            // Past the opening movie (the scene's background fills the
            // screen) the lines show.
            ProcessOptions so;
            so.argv = {"python3", KELVANE_XSHOT, game.string()};
            so.env = {{"DISPLAY", d.display}};
            platform_process_run(so, [&](const std::string& l) { log += l + "\n"; }, 20000);
            r.text = find_text(game);
            return find_square(game).scene && r.text.pixels >= 200;
        });
        r.output += log;
        r.settings = read_file(d.dir / "settings.toml");
        EXPECT_TRUE(fs::exists(page)) << r.output;
        return r;
    };
    const Run jp = run("first");
    ASSERT_TRUE(jp.played) << jp.output;
    EXPECT_TRUE(has(jp.settings, "[localization]\nlanguage = \"jp\"\n")) << jp.settings;
    EXPECT_TRUE(has(jp.output, "(lang=jp apply=off)")) << jp.output;
    ASSERT_GE(jp.text.pixels, 200u) << jp.output;

    const Run en = run("second");
    ASSERT_TRUE(en.played) << en.output;
    EXPECT_TRUE(has(en.settings, "[localization]\nlanguage = \"en\"\n")) << en.settings;
    ASSERT_GE(en.text.pixels, 200u) << en.output;
    // "PRESS START" is eleven characters wide, the longest original line
    // five ("hello" in kana).
    EXPECT_GT(en.text.width() * 10, jp.text.width() * 16) << en.text.width() << " vs " << jp.text.width();
}

// A first run from an empty configuration: the wizard opens because no
// disc is chosen; "Browse Disc" opens the built-in browser inside it (no
// desktop dialog here) in the folder of RECOMP_DISC_HINT with the disc
// already in the file field; "Use selected file" verifies it; "Continue
// to launcher" reaches the dashboard and Play boots the demo. Each step's
// screenshot was looked at when the positions were pinned.
TEST(LauncherWindow, TheFirstRunWizardTakesAnEmptyConfigurationToABootedDemo) {
    LauncherDir d("wizard");
    {
        // The demo's game.toml without its disc: nothing is configured.
        std::istringstream in(read_file(d.dir / "game.toml"));
        std::string line, out;
        while (std::getline(in, line))
            if (line.rfind("disc = ", 0) != 0) out += line + "\n";
        std::ofstream(d.dir / "game.toml") << out;
    }
    const fs::path disc = d.dir / "demo" / "demo.cue";
    auto shot = [&](int n) { return (d.dir / ("step" + std::to_string(n) + ".png")).string(); };
    const std::string script = "wait:5;shot:" + shot(1) +              // the wizard, disc "Needed"
                               ";click:390,497;wait:5;shot:" + shot(2) +  // the built-in browser
                               ";click:163,579;wait:5;shot:" + shot(3) +  // disc OK, verified
                               ";click:223,587;wait:5;shot:" + shot(4) +  // the dashboard
                               ";click:620,594;wait:600";
    bool played = false, booted = false;
    const std::string output = run_to_play(
        d, script, d.dir, [&](const std::string& line) { return booted = game_entry_line(line); }, &played,
        {{"RECOMP_DISC_HINT", disc.string()}});
    ASSERT_FALSE(output.empty());
    for (int n = 1; n <= 4; ++n) EXPECT_TRUE(has(output, "[dbg] shot -> " + shot(n))) << output;
    EXPECT_TRUE(played) << output;
    EXPECT_TRUE(booted) << output;
    // The picked disc (its sheet resolved to the track the host boots).
    EXPECT_TRUE(has(read_file(d.dir / "disc.cfg"), (d.dir / "demo" / "demo.").string())) << read_file(d.dir / "disc.cfg");

    const unsigned kOk = 0x46E39B, kBad = 0xF5B23C;
    {
        Shot s(shot(1));
        ASSERT_NE(s.px, nullptr);
        // "Needed" in the disc row; no "OK" there yet.
        EXPECT_GT(count_near(s.px, s.w, 110, 485, 180, 510, kBad), 20);
        EXPECT_EQ(count_near(s.px, s.w, 110, 485, 180, 510, kOk), 0);
    }
    {
        Shot s(shot(2));
        ASSERT_NE(s.px, nullptr);
        // The browser fills the wider popup: its list's border reaches x 740.
        EXPECT_EQ(s.w, 820);
    }
    {
        Shot s(shot(3));
        ASSERT_NE(s.px, nullptr);
        // "OK" in the disc row and the "Disc verified" line in the ok colour.
        EXPECT_GT(count_near(s.px, s.w, 110, 485, 140, 510, kOk), 20);
        EXPECT_GT(count_near(s.px, s.w, 330, 520, 470, 545, kOk), 50);
    }
    {
        Shot s(shot(4));
        ASSERT_NE(s.px, nullptr);
        // No popup: the dashboard's PLAY in the accent colour.
        EXPECT_GT(count_near(s.px, s.w, 600, 573, 670, 579, 0x2E7DFF), 100);
    }
}

// The Mods page end to end, against an empty store beside the program: the
// script opens "Mods", installs a package picked in the built-in browser
// (no desktop dialog on a bare X server; it starts in the program's folder
// and the script opens "packages" there), switches its feature on, steps
// its integer option twice (5 -> 9, then 13 -> 10 -> 9: minimum 1, step 4)
// and plays. The demo boots with the plan the launcher built, which
// start-up saved in the store's state file. Positions were pinned from
// the screenshots of each step.
TEST(LauncherWindow, AModInstalledAndSwitchedOnInTheLauncherIsInThePlanTheDemoBootsWith) {
    LauncherDir d("mods");
    const fs::path packages = d.dir / "packages";
    fs::create_directories(packages);
    const std::string manifest =
        "format_version = 5\nid = \"demo.freecam\"\nversion = \"1.0.0\"\nname = \"Free Camera\"\n"
        "author = \"Kelvane Demo\"\n[[target]]\ngame_id = \"*\"\n"
        "[[feature]]\nid = \"freecam\"\nname = \"Free Look\"\ngroup = \"View\"\n"
        "description = \"Moves the camera with the right stick\"\ndefault_enabled = false\n"
        "[[option]]\nfeature = \"freecam\"\nid = \"speed\"\nlabel = \"Turn speed\"\ntype = \"integer\"\n"
        "min = 1\nmax = 10\nstep = 4\ndefault = 5\n";
    {
        const ProcessOptions zo = test_child_options(
            {KELVANE_PYTHON, "-c",
             "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z: z.writestr('manifest.toml', "
             "sys.argv[2])",
             (packages / "freecam.psxmod").string(), manifest},
            d.dir);
        ASSERT_TRUE(platform_process_run(zo, [](const std::string&) {}, kEventDeadlineMs).started);
        ASSERT_TRUE(fs::exists(packages / "freecam.psxmod"));
    }
    auto shot = [&](int n) { return (d.dir / ("mods" + std::to_string(n) + ".png")).string(); };
    const std::string script = "wait:2;click:740,47;wait:3;shot:" + shot(1) +   // Mods, the features view
                               ";click:98,190;wait:4;shot:" + shot(2) +          // Install: the browser
                               ";click:163,376;wait:2;click:163,298;wait:2;click:163,579;wait:4;shot:" + shot(3) +
                               // packages, the package, installed
                               ";click:65,332;wait:3;click:759,484;wait:3;click:759,484;wait:3;shot:" + shot(4) +
                               ";click:620,594;wait:600";
    bool booted = false;
    const std::string output =
        run_to_play(d, script, packages, [&](const std::string& line) { return booted = game_entry_line(line); });
    ASSERT_FALSE(output.empty());
    for (int n = 1; n <= 4; ++n) EXPECT_TRUE(has(output, "[dbg] shot -> " + shot(n))) << output;
    EXPECT_TRUE(booted) << output;
    EXPECT_FALSE(has(output, "cannot launch with selected mods")) << output;
    // The package went into the store, its feature on, the option snapped.
    EXPECT_TRUE(fs::exists(d.dir / "mods")) << output;
    const std::string state = read_file(d.dir / "mods" / "state.toml");
    EXPECT_TRUE(has(state, "id = \"demo.freecam\"\nversion = \"1.0.0\"\n")) << state;
    EXPECT_TRUE(has(state, "id = \"freecam\"\nenabled = true\n")) << state;
    EXPECT_TRUE(has(state, "speed = \"9\"")) << state;
    {
        // The install's status line in the success colour, not the
        // warning one; the switch checked.
        Shot s(shot(3));
        ASSERT_NE(s.px, nullptr);
        EXPECT_GT(count_near(s.px, s.w, 24, 215, 460, 235, 0x46E39B), 100);
        EXPECT_EQ(count_near(s.px, s.w, 24, 215, 460, 235, 0xF5B23C), 0);
        Shot after(shot(4));
        ASSERT_NE(after.px, nullptr);
        EXPECT_GT(count_near(after.px, after.w, 50, 318, 80, 346, 0x2E7DFF), 20);
    }
}

// The demo's own package, as the build ships it beside the program, picked
// in the launcher's browser and installed from the Mods page: its features
// are on by default, so PLAY boots the demo with its patches applied at the
// game's entry.
TEST(LauncherWindow, TheDemoPackageInstalledFromTheModsPageBootsThePatchedDemo) {
    LauncherDir d("mods_patched");
    const fs::path packages = d.dir / "packages";
    fs::create_directories(packages);
    ASSERT_TRUE(fs::exists(d.dir / "demo" / "mods" / "demo-recolour.psxmod")) << d.dir;
    // Mods, Install: the browser in the program's folder; demo, mods,
    // demo-recolour.psxmod (after demo-derived); installed; PLAY.
    const std::string script = "wait:2;click:740,47;wait:3;click:98,190;wait:4;click:163,350;wait:2;"
                               "click:163,298;wait:2;click:163,324;wait:2;click:163,579;wait:4;click:620,594;wait:600";
    bool applied = false;
    const std::string output = run_to_play(
        d, script, packages, [&](const std::string& line) { return applied = has(line, "kelvane: applied mod plan "); });
    ASSERT_FALSE(output.empty());
    EXPECT_TRUE(applied) << output;
    EXPECT_FALSE(has(output, "booting unmodified")) << output;
    EXPECT_TRUE(has(read_file(d.dir / "mods" / "state.toml"), "id = \"demo-recolour\"")) << output;
}

// A tour of every page the automation reaches, one screenshot each, at the
// fitted 820 x 656 window; each picture was looked at when it was pinned
// (the coarse hash tolerates glyph edges, not a moved or missing widget).
TEST(LauncherWindow, TheTourShootsEveryPage) {
    LauncherDir d("tour");
    // Mods last: the pointer stays where it opened the page, over the
    // header's buttons, until the window grows.
    const char* const pages[] = {"dashboard", "settings", "controller", "assist_tools", "credits", "mods"};
    std::string script = "wait:3";
    for (const char* p : pages) {
        // The script names no Mods page: it is opened from the dashboard's
        // header, as a player does.
        const std::string open = std::strcmp(p, "mods") == 0 ? ";view:dashboard;wait:2;click:740,47"
                                                              : std::string(";view:") + p;
        script += open + ";wait:3;shot:" + (d.dir / (std::string(p) + ".png")).string();
    }
    // The dashboard and the settings page again in a tall window, where
    // the memory cards and the lower panels show whole.
    script += ";size:1100x960";
    for (const char* p : {"dashboard", "settings"})
        script += std::string(";view:") + p + ";wait:3;shot:" + (d.dir / (std::string("tall_") + p + ".png")).string();
    const auto r = d.run({{"LNG_FORCE_USABLE_BOUNDS", "1280x720"}, {"LNG_SCRIPT", script + ";quit"}});
    EXPECT_EQ(r.code, 0) << r.output;
    // The pictures as looked at when they were pinned (every page's header
    // names game.toml's region as that: "NTSC-U (game.toml)"): the
    // dashboard with the game panel (placeholder case, verdict, checklist) beside player
    // 1 and the memory cards, the footer's skip switch and PLAY; DISPLAY
    // beside AUDIO (its volume "this run only", and the demo's LOCALIZATION
    // row), SYSTEM (with the bundled BIOS's verdict) and HOTKEYS, VSync "not
    // applied"; the controller page with its
    // shortcut chords; the Mods page's features view with nothing
    // installed; the assist tools page; the credits.
    const struct {
        const char* page;
        uint64_t hash;
    } pinned[] = {{"dashboard", 0x9ec7fcd7deceb746ull},      {"settings", 0xa426e5bc1807feecull},
                  {"controller", 0xc9c9382f72970d04ull},     {"assist_tools", 0xaca968e5a6b51e5full},
                  {"credits", 0x6531da14deb63ab7ull},        {"tall_dashboard", 0x8d6b4440f4ce1175ull},
                  {"mods", 0xec06f4501536b7c8ull},
                  {"tall_settings", 0xab90b89c9616ba2full}};
    for (const auto& p : pinned) {
        const fs::path png = d.dir / (std::string(p.page) + ".png");
        EXPECT_TRUE(has(r.output, "[dbg] shot -> " + png.string())) << r.output;
        int w = 0, h = 0, n = 0;
        unsigned char* px = stbi_load(png.c_str(), &w, &h, &n, 3);
        ASSERT_NE(px, nullptr) << p.page;
        EXPECT_EQ(coarse_hash(px, w, h), p.hash) << p.page << " " << std::hex << coarse_hash(px, w, h);
        stbi_image_free(px);
    }
}

namespace {

// The start count the demo keeps in its save (block 1, "KDEM" then the
// count), or -1 when the card holds no save.
long demo_start_count(const fs::path& card) {
    const std::string bytes = read_file(card);
    if (bytes.size() != 131072) return -1;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(bytes.data()) + 64 * 128;
    auto word = [&](int at) { return s[at] | s[at + 1] << 8 | s[at + 2] << 16 | static_cast<unsigned>(s[at + 3]) << 24; };
    return word(0) == 0x4D45444Bu ? static_cast<long>(word(4)) : -1;
}

}  // namespace

// The memory-card panel with a desktop dialog (a stand-in program that
// answers with a path), in the tall window where card 1's "Browse" and
// "New" show; PLAY is pressed through the keyboard (Backspace puts the
// focus on it, Space presses it). Returns the program's output.
struct CardRun {
    LauncherDir d{"cards"};
    fs::path bin = d.dir / "fakebin";
    CardRun() { fs::create_directories(bin); }
    std::string play(const fs::path& answer, const std::string& clicks, const fs::path& shot) {
        std::ofstream(bin / "zenity") << "#!/bin/sh\necho '" << answer.string() << "'\n";
        fs::permissions(bin / "zenity", fs::perms::owner_all);
        ProcessOptions o = d.options({{"LNG_FORCE_USABLE_BOUNDS", "1280x720"},
                                      {"LNG_SCRIPT", "size:1100x960;wait:6;" + clicks + ";wait:6;shot:" +
                                                         shot.string() + ";key:Backspace;wait:2;key:Space;wait:600"},
                                      {"PATH", bin.string() + ":/usr/bin:/bin"},
                                      {"XDG_CURRENT_DESKTOP", "test"},
                                      {"PSX_FPS_TELEMETRY", "1"}});
        ChildProcess child;
        EXPECT_TRUE(child.start(o));
        // The demo opens its card once its opening movie is over (well
        // within 240 frames, after the game's entry); the card is written
        // back when the program ends.
        bool played = false, booted = false;
        GameBoot boot;
        const std::string output = watch(child, [&](const std::string& line) {
            if (has(line, "kelvane: launcher play: disc ")) played = true;
            const bool readout = boot.take(line);
            booted = booted || (played && readout && boot.frames.back() >= 240);
            return booted;
        });
        EXPECT_TRUE(booted) << output;
        return output;
    }
};

// "New" formats a fresh card for slot 1 and the demo booted by PLAY saves
// its first start on it, where the next start's slot shows the save.
TEST(LauncherWindow, ANewCardIsTheOneTheDemoSavesOn) {
    CardRun r;
    const fs::path fresh = r.d.dir / "saves" / "fresh.mcd";
    fs::create_directories(fresh.parent_path());
    const std::string out = r.play(fresh, "click:655,657", r.d.dir / "new.png");
    EXPECT_EQ(fs::file_size(fresh), 131072u) << out;
    EXPECT_EQ(demo_start_count(fresh), 1) << out;
    EXPECT_TRUE(has(read_file(r.d.dir / "settings.toml"), fresh.string())) << read_file(r.d.dir / "settings.toml");
}

// "Browse" picks a copy of a card holding the demo's save: the slot shows
// the save's block, the demo counts its next start on the copy, and the
// original keeps its count.
TEST(LauncherWindow, ABrowsedCopyIsTheCardTheDemoCountsOn) {
    CardRun r;
    const fs::path original = r.d.dir / "saves" / "original.mcd", copy = r.d.dir / "saves" / "copy.mcd";
    fs::create_directories(original.parent_path());
    {
        // A formatted card with the demo's save (block 1, started 5 times)
        // and its directory entry.
        std::string card(131072, '\0');
        card[0] = 'M';
        card[1] = 'C';
        auto frame = [&](int n) { return &card[static_cast<size_t>(n) * 128]; };
        for (int n = 1; n < 16; ++n) {
            char* f = frame(n);
            f[0] = static_cast<char>(0xA0);
            f[8] = f[9] = static_cast<char>(0xFF);
        }
        char* dir = frame(1);
        dir[0] = 0x51;
        dir[5] = 0x20;  // 8192 bytes
        std::memcpy(dir + 10, "BADEMO-KDEM", 11);
        for (int n = 0; n < 16; ++n) {
            unsigned char x = 0;
            for (int i = 0; i < 127; ++i) x ^= static_cast<unsigned char>(frame(n)[i]);
            frame(n)[127] = static_cast<char>(x);
        }
        std::memcpy(frame(64), "KDEM", 4);
        frame(64)[4] = 5;
        std::ofstream(original, std::ios::binary) << card;
    }
    ASSERT_EQ(demo_start_count(original), 5);
    fs::copy_file(original, copy);
    const fs::path shot = r.d.dir / "browse.png";
    const std::string out = r.play(copy, "click:524,657", shot);
    EXPECT_EQ(demo_start_count(copy), 6) << out;
    EXPECT_EQ(demo_start_count(original), 5) << out;
    // The slot read the save: its first block square is filled (accent).
    Shot s(shot);
    ASSERT_NE(s.px, nullptr);
    EXPECT_GT(count_near(s.px, s.w, 465, 612, 477, 624, 0x2E7DFF), 60);
}

// The game build's [controller] lock_device reaches the launcher: the
// dashboard's controller area stays empty (no "PLAYER 1" heading in the
// link colour, no Configure button), the game panel is still drawn.
TEST(LauncherWindow, TheGamesDeviceLockEmptiesTheDashboardsControllerArea) {
    LauncherDir d("device_lock");
    std::string toml = read_file(d.dir / "game.toml");
    const size_t table = toml.find("\n[controller]\n");
    if (table == std::string::npos)
        toml += "\n[controller]\nlock_device = true\n";
    else
        toml.insert(table + std::strlen("\n[controller]\n"), "lock_device = true\n");
    fs::remove(d.dir / "game.toml");
    std::ofstream(d.dir / "game.toml") << toml;
    // Thirty frames: time for the window to settle on a loaded machine.
    const fs::path locked = d.dir / "locked.png";
    const auto r = d.run({{"LNG_FORCE_USABLE_BOUNDS", "1280x720"}, {"LNG_SCRIPT", "wait:30;shot:" + locked.string()}});
    EXPECT_EQ(r.code, 0) << r.output;
    Shot s(locked);
    ASSERT_NE(s.px, nullptr) << r.output;
    const unsigned kLink = 0x2E7DFF, kText = 0xE8ECF5;
    EXPECT_EQ(count_near(s.px, s.w, 464, 146, 580, 166, kLink), 0) << "a player panel was drawn";
    EXPECT_EQ(count_near(s.px, s.w, 470, 380, 600, 410, kText), 0) << "a Configure button was drawn";
    EXPECT_GT(count_near(s.px, s.w, 160, 420, 290, 440, 0x3CC88C), 10) << "the game panel's verdict is missing";
}

// The players' page's files table against a player's run: the launcher,
// PLAY, the game for a few readouts, Ctrl+C. Every file and folder the run
// left beside the program (here also the current folder) and in the save
// states' subfolder is one the table names (in code, "*" for any text).
TEST(PlayersPage, TheFilesTableNamesWhatAPlayedRunLeaves) {
    LauncherDir d("files_table");
    const fs::path home = d.dir / "home";
    fs::create_directories(home);
    std::vector<std::string> ours;  // what the test put there
    for (const auto& e : fs::directory_iterator(d.dir)) ours.push_back(e.path().filename().string());
    int readouts = 0;
    bool played = false;
    GameBoot boot;
    const std::string output = run_to_play(
        d, "wait:2;click:620,594;wait:20", home,
        [&](const std::string& line) { return boot.take(line) && ++readouts >= 3; }, &played);
    ASSERT_TRUE(played) << output;
    EXPECT_GE(readouts, 3) << output;

    std::ifstream page(KELVANE_PLAYERS_PAGE);
    std::vector<std::string> patterns;
    bool in_table = false;
    for (std::string line; std::getline(page, line);) {
        if (line == "| where | files |") in_table = true;
        else if (in_table && line.rfind("|", 0) != 0) break;
        if (!in_table) continue;
        for (size_t at = line.find('`'); at != std::string::npos; at = line.find('`', at)) {
            const size_t end = line.find('`', at + 1);
            if (end == std::string::npos) break;
            patterns.push_back(line.substr(at + 1, end - at - 1));
            at = end + 1;
        }
    }
    ASSERT_GT(patterns.size(), 10u) << KELVANE_PLAYERS_PAGE;
    auto named = [&](const std::string& name) {
        for (const std::string& p : patterns)
            if (fnmatch(p.c_str(), name.c_str(), FNM_PERIOD) == 0) return true;
        return false;
    };
    size_t seen = 0;
    for (const fs::path& folder : {d.dir, d.dir / "openbios"}) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec)) {
            const std::string name = e.path().filename().string();
            if (folder == d.dir && std::find(ours.begin(), ours.end(), name) != ours.end()) continue;
            ++seen;
            const std::string shown = e.is_directory() && !e.is_symlink() ? name + "/" : name;
            EXPECT_TRUE(named(shown)) << shown << " (in " << folder.string() << ") is not in the files table";
        }
    }
    // The run left its files: the walk saw them.
    EXPECT_GT(seen, 5u) << output;
    for (const char* f : {"settings.toml", "disc.cfg", "psx_last_run_report.json", "card1.mcd"})
        EXPECT_TRUE(fs::exists(d.dir / f)) << f;
}

namespace {

// A package the build ships (demo/mods/<id>.psxmod) unpacked into the store
// beside the program, as the Mods page installs it, its features on.
void install_shipped(LauncherDir& d, const std::vector<std::string>& ids) {
    std::string state = "format_version = 2\n";
    for (const std::string& id : ids) {
        const fs::path to = d.dir / "mods" / "packages" / id / "1.0.0";
        fs::create_directories(to);
        const ProcessOptions zo = test_child_options(
            {KELVANE_PYTHON, "-c", "import sys, zipfile\nzipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])",
             (d.dir / "demo" / "mods" / (id + ".psxmod")).string(), to.string()},
            d.dir);
        ASSERT_TRUE(platform_process_run(zo, [](const std::string&) {}, kEventDeadlineMs).started);
        ASSERT_TRUE(fs::exists(to / "manifest.toml")) << to;
        state += "[[package]]\nid = \"" + id + "\"\nenabled = true\n";
    }
    std::ofstream(d.dir / "mods" / "state.toml") << state;
}

// The demo's game.toml with its disc line replaced by `line`.
void set_disc_line(LauncherDir& d, const std::string& line) {
    std::string toml = read_file(d.dir / "game.toml");
    const size_t at = toml.find("disc = \"demo/demo.cue\"");
    ASSERT_NE(at, std::string::npos);
    toml.replace(at, 22, line);
    std::ofstream(d.dir / "game.toml") << toml;
}

}  // namespace

// ---- the start-up file prompt ----
// A windowed start without the launcher whose disc is nowhere asks for one:
// the information box first, then the desktop's dialog (a stand-in zenity
// of the test's own) or, without one, the built-in browser in a window of
// its own, driven by keys. Boxes are answered with Return as a player's OK.

namespace {

// Runs xdotool on the test's display; its output goes to *out.
bool xdo(LauncherDir& d, std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    std::string text;
    const ProcessResult p = platform_process_run(test_child_options(std::move(args), d.dir, {{"DISPLAY", d.display}}),
                                                 [&](const std::string& l) { text += l + "\n"; }, kEventDeadlineMs);
    if (out) *out = text;
    return p.started && !p.timed_out && p.exit.code == 0;
}

// The id of a top-level window whose title ends with `title_end`, empty
// when none is listed (xdotool's search also fails when the display has no
// window at all). Its search by name misses the titles of SDL's message
// boxes (a UTF-8 WM_NAME), so every window is listed and its title read.
std::string find_window(LauncherDir& d, const std::string& title_end) {
    std::string ids;
    xdo(d, {"search", "--class", ".*"}, &ids);
    std::istringstream in(ids);
    for (std::string id; std::getline(in, id);) {
        std::string name;
        if (!xdo(d, {"getwindowname", id}, &name)) continue;
        while (!name.empty() && name.back() == '\n') name.pop_back();
        if (name.size() >= title_end.size() &&
            name.compare(name.size() - title_end.size(), title_end.size(), title_end) == 0)
            return id;
    }
    return "";
}

// The captions of the boxes the program shows at start-up; it prints each
// box's text as "<caption>: <text>" before it shows the box.
const char* const kStartupBoxCaptions[] = {"Disc Image Not Found", "Disc Image Warning", "game disc image needed",
                                           "PlayStation BIOS needed", "BIOS Mismatch", "File Name Refused"};

// Whether `line` is the text of a box with `caption` (its caption may follow
// the game's name).
bool box_line(const std::string& line, const std::string& caption) {
    const size_t colon = line.find(caption + ": ");
    return colon != std::string::npos && line.find(": ") == colon + caption.size();
}

// Why the watched program will not show the window it is waited for, empty
// while it may: it has ended, or it has gone on past the window (a window
// or box holds it until answered) to the next box or to the game.
std::string gone_past_window() {
    if (!g_watched.lines) return "";
    if (g_watched.lines->ended()) return "the program has ended";
    for (const std::string& line : g_watched.lines->waiting()) {
        bool next = game_entry_line(line);
        for (const char* caption : kStartupBoxCaptions) next = next || box_line(line, caption);
        if (next) return "the program went on past it, to \"" + line + "\"";
    }
    return "";
}

// That window, waited for (the event deadline at most, or until `shown_elsewhere`
// holds); empty when none showed. Inside a watched run, it stops waiting
// when the program cannot show it any more, and fails at once saying why,
// with what the program printed, and ends the program: a box whose text
// went to the output without a window is one SDL could not open (it draws
// with the X core fonts, which set-up installs).
std::string wait_window(LauncherDir& d, const std::string& title_end,
                        const std::function<bool()>& shown_elsewhere = nullptr) {
    const auto until = std::chrono::steady_clock::now() + kEventDeadline;
    while (std::chrono::steady_clock::now() < until) {
        if (shown_elsewhere && shown_elsewhere()) return "";
        const std::string id = find_window(d, title_end);
        if (!id.empty()) return id;
        const std::string why = gone_past_window();
        if (!why.empty()) {
            std::string printed = *g_watched.output;
            for (const std::string& line : g_watched.lines->waiting()) printed += line + "\n";
            ADD_FAILURE() << "[test: no window \"" << title_end << "\" showed and none will: " << why
                          << "; a box's text printed without its window is a box that could not be shown]\n"
                          << printed;
            g_watched.child->kill_group(SIGKILL);
            return "";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return "";
}

// Whether such a window is on the display.
bool window_listed(LauncherDir& d, const std::string& title_end) { return !find_window(d, title_end).empty(); }

// OK on the message box whose caption ends with `caption` (the tests judge
// what the program does next, not this driver, which a loaded display can
// keep waiting for a box that is answered later); true once the box has
// gone (from the display's list of windows, not only from the window's own
// id), or once `answered_elsewhere` says it was answered without a window
// (SDL shows a box through a zenity first on PATH when it cannot open one
// of its own). `on_shown` runs while the box's window is still open. A key
// sent before the box reads its keys is sent again.
bool answer_box(LauncherDir& d, const std::string& caption, const std::function<bool()>& answered_elsewhere = nullptr,
                const std::function<void()>& on_shown = nullptr) {
    bool elsewhere = false;
    const std::string id =
        wait_window(d, caption, [&] { return elsewhere = answered_elsewhere && answered_elsewhere(); });
    if (id.empty()) return elsewhere;
    if (on_shown) on_shown();
    const auto until = std::chrono::steady_clock::now() + kEventDeadline;
    while (std::chrono::steady_clock::now() < until) {
        // A program that has gone on past the box took the key: on a loaded
        // display its window can outlive the answer, and a key sent again
        // would answer the box that comes next.
        if (!gone_past_window().empty()) return true;
        xdo(d, {"windowfocus", id, "key", "Return"});
        for (int i = 0; i < 50; ++i) {
            if (!xdo(d, {"getwindowname", id}) && !window_listed(d, caption)) return true;
            if (!gone_past_window().empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    return false;
}

// The pixels of [x0,x1) x [y0,y1) of the screen near `rgb`, read until
// `enough` holds (`seconds` at most); the last count.
int screen_near_until(const XScreen& screen, int x0, int y0, int x1, int y1, unsigned rgb,
                      const std::function<bool(int)>& enough, int seconds = KELVANE_TEST_EVENT_SECONDS) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int n = -1;
    do {
        int w = 0, h = 0;
        std::vector<unsigned char> px;
        if (screen.grab(&w, &h, &px) && x1 <= w && y1 <= h) n = count_near(px.data(), w, x0, y0, x1, y1, rgb);
        if (enough(n)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < until);
    return n;
}

const char* const kDiscPromptTitle =
    "Kelvane Demo \xE2\x80\x94 Step 2 of 2: select Kelvane Demo disc image (.cue / .bin / .img / .iso / .car / .chd)";

// The start-up boxes the prompt tests answer, by the end of their caption.
const char* const kPromptBoxCaptions[] = {"Disc Image Not Found", "Disc Image Warning", "game disc image needed",
                                          "PlayStation BIOS needed", "BIOS Mismatch", "Disc Could Not Be Mounted"};

// The box of a mod refusal, whose words the program's own lines say first
// (the last of them names the disc the mods were checked against).
const char* const kModsBoxCaption = "Cannot Launch With Selected Mods";
bool mods_refusal_line(const std::string& line) { return line.rfind("kelvane: the mods were checked ", 0) == 0; }

// A folder whose game.toml names a disc that is not there, with a cue
// sheet whose data file is missing (a pick that does not check).
struct PromptDir {
    LauncherDir d;
    fs::path broken, demo_cue, demo_bin;
    // A stand-in zenity first on PATH (see use_stand_in): its file dialog
    // records its arguments in `args` (one a line, "---" after each run)
    // and answers the next line of `answers` (none left: cancel). Every box
    // and each file dialog is logged in `events` in the order they came:
    // "dialog" by the stand-in when it runs; "box: <caption>" by the
    // stand-in for a box SDL shows through it, which it answers "OK", or
    // "box (window): <caption>" by the test for a box in a window, while
    // it is still open. So an order is judged from one record.
    fs::path bin, args, answers, events;
    explicit PromptDir(const std::string& name) : d(name) {
        set_disc_line(d, "disc = \"discs/missing.cue\"");
        broken = d.dir / "broken.cue";
        std::ofstream(broken) << "FILE \"gone.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
        demo_cue = d.dir / "demo" / "demo.cue";
        demo_bin = d.dir / "demo" / "demo.bin";
    }
    void use_stand_in(const std::vector<fs::path>& picks) {
        bin = d.dir / "fakebin";
        args = d.dir / "zenity_args.txt";
        answers = d.dir / "answers.txt";
        events = d.dir / "zenity_events.txt";
        fs::create_directories(bin);
        std::ofstream(bin / "zenity")
            << "#!/bin/sh\nif [ \"$1\" = --question ]; then prev=; t=; for a in \"$@\"; do [ \"$prev\" = --title ] "
               "&& t=$a; prev=$a; done; printf 'box: %s\\n' \"$t\" >> '"
            << events.string() << "'; echo OK; exit 1; fi\necho dialog >> '" << events.string()
            << "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << args.string() << "'\necho --- >> '"
            << args.string() << "'\nanswer=$(head -n 1 '" << answers.string() << "')\nsed -i 1d '"
            << answers.string() << "'\n[ -n \"$answer\" ] || exit 1\nprintf '%s\\n' \"$answer\"\n";
        fs::permissions(bin / "zenity", fs::perms::owner_all);
        std::ofstream out(answers);
        for (const fs::path& p : picks) out << p.string() << "\n";
    }
    // A windowed start without the launcher, the stand-in's folder first
    // on PATH and a desktop session named.
    ProcessOptions options(std::vector<std::string> extra = {}) {
        ProcessOptions o = d.options({{"PATH", bin.string() + ":/usr/bin:/bin"}, {"XDG_CURRENT_DESKTOP", "test"}});
        o.argv.push_back("--no-launcher");
        for (std::string& a : extra) o.argv.push_back(std::move(a));
        return o;
    }
    // Runs the program until the game's own code runs (then interrupts it)
    // or it ends; every box shown is answered, and `on_line` sees each
    // line first.
    std::string run(ProcessOptions o, ProcessExit* ended, bool* booted,
                    const std::function<void(const std::string&)>& on_line = nullptr) {
        ChildProcess child;
        if (!child.start(o)) return "";
        *booted = false;
        // Boxes the stand-in answered so far, by caption: the log goes on
        // from the runs before, so what they left counts as answered.
        std::map<std::string, int> by_stand_in;
        for (const char* caption : kPromptBoxCaptions) by_stand_in[caption] = logged_boxes(caption, "box: ");
        return watch(
            child,
            [&](const std::string& line) {
                if (on_line) on_line(line);
                for (const char* caption : kPromptBoxCaptions) {
                    if (!box_line(line, caption)) continue;
                    answer_box(
                        d, caption,
                        [&] {
                            if (logged_boxes(caption, "box: ") <= by_stand_in[caption]) return false;
                            ++by_stand_in[caption];
                            return true;
                        },
                        [&] {
                            if (!events.empty()) std::ofstream(events, std::ios::app) << "box (window): " << caption << "\n";
                        });
                }
                *booted = *booted || game_entry_line(line);
                return *booted;
            },
            ended);
    }
    // How many boxes whose caption ends with `caption` the log holds under
    // `prefix`.
    int logged_boxes(const std::string& caption, const std::string& prefix) const {
        int n = 0;
        for (const std::string& l : logged())
            if (l.rfind(prefix, 0) == 0 && l.size() >= caption.size() &&
                l.compare(l.size() - caption.size(), caption.size(), caption) == 0)
                ++n;
        return n;
    }
    // Where the first box whose caption ends with `caption` stands in the
    // log, however it was answered (-1: not there).
    int box_logged_at(const std::string& caption) const {
        const std::vector<std::string> all = logged();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].rfind("box", 0) == 0 && all[i].size() >= caption.size() &&
                all[i].compare(all[i].size() - caption.size(), caption.size(), caption) == 0)
                return static_cast<int>(i);
        return -1;
    }
    // The log of events, one a line.
    std::vector<std::string> logged() const {
        std::vector<std::string> out;
        std::error_code ec;
        if (!fs::exists(events, ec)) return out;
        std::istringstream in(read_file(events));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // Where `line` first stands in the log (-1: not there).
    int logged_at(const std::string& line) const {
        const std::vector<std::string> all = logged();
        const auto it = std::find(all.begin(), all.end(), line);
        return it == all.end() ? -1 : static_cast<int>(it - all.begin());
    }
};

}  // namespace

// The desktop's dialog: a stand-in zenity first on PATH records its
// arguments and answers from a list. The information box comes before the
// dialog. The first answer (a cue sheet whose data file is missing) is
// refused and the dialog asks again; the second, the demo's cue sheet,
// boots, and disc.cfg keeps its data file. A restart boots from disc.cfg
// without asking and without a word of game.toml's missing disc; with
// disc.cfg gone, the missing disc of settings.toml is named by that file
// and a cancel ends the run with the exit line and status 1.
TEST(StartupPicker, TheDesktopDialogAsksAgainAndItsPickIsKeptForTheRestart) {
    PromptDir p("prompt_desktop");
    LauncherDir& d = p.d;
    p.use_stand_in({p.broken, p.demo_cue});

    ProcessExit ended;
    bool booted = false;
    std::string output = p.run(p.options(), &ended, &booted);
    ASSERT_FALSE(output.empty());
    EXPECT_TRUE(booted) << output;
    // The information box was shown, and answered, before the dialog ran.
    const int box_at = p.box_logged_at("game disc image needed");
    EXPECT_GE(box_at, 0) << read_file(p.events);
    EXPECT_LT(box_at, p.logged_at("dialog")) << read_file(p.events);
    EXPECT_TRUE(has(output, "Disc Image Not Found: The disc image named in game.toml does not exist.")) << output;
    EXPECT_TRUE(has(output, "\n\nSelected path:\n" + p.broken.string())) << output;
    EXPECT_FALSE(has(output, "cannot prompt")) << output;
    // Asked twice, each time with the title and both filters.
    const std::string one = std::string("--file-selection\n--title=") + kDiscPromptTitle +
                            "\n--file-filter=PS1 Disc Images (*.cue;*.bin;*.img;*.iso;*.car;*.chd) | *.cue *.bin "
                            "*.img *.iso *.car *.chd\n--file-filter=All Files (*.*) | *\n---\n";
    EXPECT_EQ(read_file(p.args), one + one);
    EXPECT_EQ(read_file(d.dir / "disc.cfg"), p.demo_bin.string() + "\n");

    // The restart boots the disc.cfg pick; the dialog is not run again, and
    // game.toml's missing disc goes unmentioned.
    output = p.run(p.options(), &ended, &booted);
    EXPECT_TRUE(booted) << output;
    EXPECT_FALSE(has(output, "game disc image needed")) << output;
    EXPECT_FALSE(has(output, "Disc Image Not Found")) << output;
    EXPECT_EQ(read_file(p.args), one + one);

    // Cancelled (the stand-in has no answer left): the exit line, status 1.
    // The missing disc is settings.toml's, and named so.
    fs::remove(d.dir / "disc.cfg");
    std::ofstream(d.dir / "settings.toml") << "[disc]\npath = \"" << (d.dir / "gone" / "mine.bin").string() << "\"\n";
    output = p.run(p.options(), &ended, &booted);
    EXPECT_FALSE(booted) << output;
    EXPECT_EQ(ended.code, 1) << output;
    EXPECT_TRUE(has(output, "Disc Image Not Found: The disc image named in settings.toml does not exist.\n\nSelected "
                            "path:\n" + (d.dir / "gone" / "mine.bin").string()))
        << output;
    EXPECT_TRUE(has(output, "kelvane: no disc image selected; exiting.\n")) << output;
    EXPECT_EQ(read_file(p.args), one + one + one);
    EXPECT_FALSE(fs::exists(d.dir / "disc.cfg"));
}

// A picked file that opens but that the BIOS cannot boot (2 MB of zeros):
// the warning is shown and the run is tried, it ends with the BIOS's line
// and status 1, and the pick is not remembered, so the next start asks
// again and the demo picked then boots. A disc disc.cfg remembers that
// cannot boot keeps its file, and the failure says what the player can do.
TEST(StartupPicker, ADiscTheBiosCannotBootIsNotRememberedAndTheNextStartAsksAgain) {
    PromptDir p("prompt_unbootable");
    LauncherDir& d = p.d;
    const fs::path blank = d.dir / "blank.iso";
    std::ofstream(blank, std::ios::binary) << std::string(2 << 20, '\0');
    p.use_stand_in({blank, p.demo_cue});
    const std::string refused = "kelvane: the BIOS could not boot the disc: the disc has no ISO 9660 file system\n";

    ProcessExit ended;
    bool booted = false;
    std::string output = p.run(p.options(), &ended, &booted);
    ASSERT_FALSE(output.empty());
    EXPECT_FALSE(booted) << output;
    EXPECT_EQ(ended.code, 1) << output;
    EXPECT_TRUE(has(output, "Disc Image Warning: ")) << output;
    EXPECT_TRUE(has(output, "The runtime will try to run it anyway.")) << output;
    EXPECT_GE(p.box_logged_at("Disc Image Warning"), 0) << read_file(p.events);
    EXPECT_TRUE(has(output, refused)) << output;
    EXPECT_TRUE(has(output, "kelvane: the disc picked in this run is not remembered: disc.cfg is removed, so the next "
                            "start asks for a disc again\n"))
        << output;
    EXPECT_FALSE(fs::exists(d.dir / "disc.cfg"));

    // The next start asks again; the demo picked there boots and is kept.
    output = p.run(p.options(), &ended, &booted);
    EXPECT_TRUE(booted) << output;
    EXPECT_TRUE(has(output, "game disc image needed")) << output;
    const std::vector<std::string> log = p.logged();
    EXPECT_EQ(std::count(log.begin(), log.end(), "dialog"), 2) << read_file(p.events);
    EXPECT_EQ(read_file(d.dir / "disc.cfg"), p.demo_bin.string() + "\n");

    // Remembered in disc.cfg and unbootable: disc.cfg stays, and the line
    // after the failure says how to be asked again.
    std::ofstream(d.dir / "disc.cfg") << blank.string() << "\n";
    output = p.run(p.options(), &ended, &booted);
    EXPECT_FALSE(booted) << output;
    EXPECT_EQ(ended.code, 1) << output;
    EXPECT_TRUE(has(output, refused)) << output;
    EXPECT_TRUE(has(output, "kelvane: that disc is the one disc.cfg remembers (" + (d.dir / "disc.cfg").string() +
                                "): delete that file to be asked for a disc at the next start, or start with --disc "
                                "<image>, or with --launcher to choose one there\n"))
        << output;
    EXPECT_EQ(read_file(d.dir / "disc.cfg"), blank.string() + "\n");
    const std::vector<std::string> after = p.logged();
    EXPECT_EQ(std::count(after.begin(), after.end(), "dialog"), 2) << read_file(p.events);
}

// disc.cfg a link to a FIFO: the dialog's pick is played, one line names
// disc.cfg, what stands there and that the choice is not kept, and the
// link and its FIFO stay. A pick the BIOS cannot boot at the next start
// leaves them too: it was never written, so there is nothing to remove.
TEST(StartupPicker, ADiscCfgThatLinksToAFifoTakesNoPickAndStays) {
    PromptDir p("prompt_fifo_cfg");
    LauncherDir& d = p.d;
    const fs::path cfg = d.dir / "disc.cfg", fifo = d.dir / "choices.fifo";
    const fs::path blank = d.dir / "blank.iso";
    std::ofstream(blank, std::ios::binary) << std::string(2 << 20, '\0');
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo.filename(), cfg);
    p.use_stand_in({p.demo_cue, blank});
    const std::string refused = "kelvane: " + cfg.string() +
                                " not written: it is a link to a FIFO, not a regular file, so it is left as it is "
                                "and the choice is not kept\n";
    const auto still_there = [&] {
        EXPECT_EQ(fs::symlink_status(cfg).type(), fs::file_type::symlink);
        EXPECT_EQ(fs::read_symlink(cfg), fifo.filename());
        EXPECT_EQ(fs::symlink_status(fifo).type(), fs::file_type::fifo);
    };

    ProcessExit ended;
    bool booted = false;
    std::string output = p.run(p.options(), &ended, &booted);
    ASSERT_FALSE(output.empty());
    EXPECT_TRUE(booted) << output;
    EXPECT_TRUE(has(output, refused)) << output;
    EXPECT_EQ(output.find(refused), output.rfind(refused)) << "said once\n" << output;
    still_there();

    output = p.run(p.options(), &ended, &booted);
    EXPECT_FALSE(booted) << output;
    EXPECT_EQ(ended.code, 1) << output;
    EXPECT_TRUE(has(output, "kelvane: the BIOS could not boot the disc")) << output;
    EXPECT_TRUE(has(output, refused)) << output;
    EXPECT_FALSE(has(output, "the disc picked in this run is not remembered")) << output;
    still_there();
}

// game.toml's [runtime] openbios = false: a build that does not boot its
// own image by itself asks for a BIOS first, as it asks for a disc. The
// information box comes before the dialog, which is titled and filtered as
// the first step; a file that no module of the build was made from is
// refused ("BIOS Mismatch") and the dialog asks again; the shipped image
// passes and bios.cfg keeps it; a restart boots without asking; with
// bios.cfg gone, a cancel ends the run with the exit line and status 1.
TEST(StartupPicker, TheBiosPromptAsksAgainAndItsPickIsKeptForTheRestart) {
    PromptDir p("prompt_bios");
    LauncherDir& d = p.d;
    // The demo's own disc, so that only the BIOS is asked for.
    std::string toml = read_file(d.dir / "game.toml");
    const std::string missing_line = "disc = \"discs/missing.cue\"";
    const size_t disc_at = toml.find(missing_line);
    ASSERT_NE(disc_at, std::string::npos);
    toml.replace(disc_at, missing_line.size(), "disc = \"demo/demo.cue\"");
    const size_t at = toml.find("openbios = true");
    ASSERT_NE(at, std::string::npos);
    toml.replace(at, 15, "openbios = false");
    std::ofstream(d.dir / "game.toml") << toml;
    const fs::path wrong = d.dir / "wrong.bin", shipped = d.dir / "bios" / "openbios.bin";
    std::ofstream(wrong, std::ios::binary) << std::string(512 * 1024, '\x5A');
    p.use_stand_in({wrong, shipped});
    const std::string caption = "Kelvane Demo \xE2\x80\x94 PlayStation BIOS needed";

    ProcessExit ended;
    bool booted = false;
    std::string output = p.run(p.options(), &ended, &booted);
    ASSERT_FALSE(output.empty());
    EXPECT_TRUE(booted) << output;
    EXPECT_TRUE(has(output, caption + ": Kelvane Demo requires a PlayStation BIOS.")) << output;
    const int box_at = p.box_logged_at("PlayStation BIOS needed");
    EXPECT_GE(box_at, 0) << read_file(p.events);
    EXPECT_LT(box_at, p.logged_at("dialog")) << read_file(p.events);
    EXPECT_TRUE(has(output, "BIOS Mismatch: That BIOS (524288 bytes, CRC32 ")) << output;
    EXPECT_GE(p.box_logged_at("BIOS Mismatch"), 0) << read_file(p.events);
    const std::string one = "--file-selection\n--title=Kelvane Demo \xE2\x80\x94 Step 1 of 2: select PlayStation BIOS "
                            "((this build ships its own BIOS))\n--file-filter=PlayStation BIOS (*.bin) | *.bin\n"
                            "--file-filter=All Files (*.*) | *\n---\n";
    EXPECT_EQ(read_file(p.args), one + one);
    EXPECT_EQ(read_file(d.dir / "bios.cfg"), shipped.string() + "\n");
    EXPECT_FALSE(has(output, "game disc image needed")) << output;

    // The restart boots the bios.cfg pick without asking.
    output = p.run(p.options(), &ended, &booted);
    EXPECT_TRUE(booted) << output;
    EXPECT_FALSE(has(output, "PlayStation BIOS needed")) << output;
    EXPECT_EQ(read_file(p.args), one + one);

    // A bios.cfg naming a file the build cannot boot: the mismatch, a line
    // naming bios.cfg, and the prompt again, whose pick boots and replaces
    // it; the restart after boots without asking.
    std::ofstream(d.dir / "bios.cfg") << wrong.string() << "\n";
    std::ofstream(p.answers) << shipped.string() << "\n";
    output = p.run(p.options(), &ended, &booted);
    EXPECT_TRUE(booted) << output;
    EXPECT_TRUE(has(output, "BIOS Mismatch: That BIOS (524288 bytes, CRC32 ")) << output;
    EXPECT_TRUE(has(output, "kelvane: that BIOS is the one bios.cfg remembers (" + (d.dir / "bios.cfg").string() +
                                "): choose another in the next window (the pick replaces it)\n"))
        << output;
    EXPECT_FALSE(has(output, "no BIOS selected")) << output;
    EXPECT_EQ(read_file(p.args), one + one + one);
    EXPECT_EQ(read_file(d.dir / "bios.cfg"), shipped.string() + "\n");
    output = p.run(p.options(), &ended, &booted);
    EXPECT_TRUE(booted) << output;
    EXPECT_FALSE(has(output, "BIOS Mismatch")) << output;
    EXPECT_EQ(read_file(p.args), one + one + one);

    // Headless with that bios.cfg: the file to mend, by its full path, and
    // how; bios.cfg stays as the player left it.
    std::ofstream(d.dir / "bios.cfg") << wrong.string() << "\n";
    {
        ProcessOptions o = d.options({});
        o.argv.push_back("--headless");
        std::string lines;
        const ProcessResult r =
            platform_process_run(o, [&](const std::string& l) { lines += l + "\n"; }, kEventDeadlineMs);
        EXPECT_EQ(r.exit.code, 1) << lines;
        EXPECT_TRUE(has(lines, "kelvane: that BIOS is the one bios.cfg remembers (" + (d.dir / "bios.cfg").string() +
                                   "): put the path of a BIOS this build accepts in that file, or start with --bios "
                                   "<file>\n"))
            << lines;
        EXPECT_TRUE(has(lines, "Supply it on the command line:  --bios <path>")) << lines;
        EXPECT_TRUE(has(lines, "kelvane: BIOS activate failed for " + wrong.string() + "\n")) << lines;
        EXPECT_FALSE(has(lines, "no BIOS selected")) << lines;
        EXPECT_FALSE(has(lines, "settings.toml's [bios] path")) << lines;
    }
    EXPECT_EQ(read_file(d.dir / "bios.cfg"), wrong.string() + "\n");

    // A BIOS given by name that the build cannot boot ends the run with the
    // line that says so (never "no BIOS selected"), and where the name came
    // from: settings.toml's [bios] path (as PLAY writes it) or --bios.
    {
        const struct {
            const char* what;
            bool settings;
            std::string from;
        } roads[] = {{"settings.toml", true,
                      "kelvane: that BIOS is settings.toml's [bios] path (" + (d.dir / "settings.toml").string() +
                          "): choose another in the launcher (start with --launcher), or start with --bios <file>\n"},
                     {"--bios", false, ""}};
        for (const auto& road : roads) {
            SCOPED_TRACE(road.what);
            std::error_code ec;
            fs::remove(d.dir / "settings.toml", ec);
            if (road.settings)
                std::ofstream(d.dir / "settings.toml") << "[bios]\npath = \"" << wrong.string() << "\"\n";
            ProcessOptions o = d.options({});
            o.argv.push_back("--headless");
            if (!road.settings) o.argv.insert(o.argv.end(), {"--bios", wrong.string()});
            std::string lines;
            const ProcessResult r =
                platform_process_run(o, [&](const std::string& l) { lines += l + "\n"; }, kEventDeadlineMs);
            EXPECT_EQ(r.exit.code, 1) << lines;
            EXPECT_TRUE(has(lines, "kelvane: BIOS activate failed for " + wrong.string() + "\n")) << lines;
            EXPECT_EQ(has(lines, "settings.toml's [bios] path"), road.settings) << lines;
            if (road.settings) {
                EXPECT_TRUE(has(lines, road.from)) << lines;
            }
            EXPECT_FALSE(has(lines, "no BIOS selected")) << lines;
        }
        fs::remove(d.dir / "settings.toml");
    }

    // Cancelled: the exit line, status 1, and no bios.cfg.
    fs::remove(d.dir / "bios.cfg");
    output = p.run(p.options(), &ended, &booted);
    EXPECT_FALSE(booted) << output;
    EXPECT_EQ(ended.code, 1) << output;
    EXPECT_TRUE(has(output, "kelvane: no BIOS selected; exiting.\n")) << output;
    EXPECT_EQ(read_file(p.args), one + one + one + one);
    EXPECT_FALSE(fs::exists(d.dir / "bios.cfg"));
}

// game.toml's openbios = false: the wizard opens for the BIOS (the demo's
// disc is there); Browse BIOS (the desktop's dialog: a stand-in zenity
// that answers the shipped image) makes it OK, and PLAY boots it and keeps
// it in bios.cfg and settings.toml. The next start without the launcher
// boots it without asking; the next launcher start, with only bios.cfg to
// go by, shows it OK: no wizard, PLAY at once boots it. Positions pinned
// from the screenshots (Browse BIOS at 346,241 in the wizard).
TEST(LauncherWindow, ABiosPickedInTheWizardIsTheOneEveryLaterStartBoots) {
    LauncherDir d("wizard_bios");
    std::string toml = read_file(d.dir / "game.toml");
    const size_t at = toml.find("openbios = true");
    ASSERT_NE(at, std::string::npos);
    toml.replace(at, 15, "openbios = false");
    std::ofstream(d.dir / "game.toml") << toml;
    const fs::path shipped = d.dir / "bios" / "openbios.bin", bin = d.dir / "fakebin";
    fs::create_directories(bin);
    std::ofstream(bin / "zenity") << "#!/bin/sh\n[ \"$1\" = --question ] && { echo OK; exit 1; }\ntouch '"
                                  << (d.dir / "dialog_ran").string() << "'\nprintf '%s\\n' '" << shipped.string()
                                  << "'\n";
    fs::permissions(bin / "zenity", fs::perms::owner_all);
    auto run = [&](const std::string& script, std::vector<std::string> args, bool* played, bool* booted) {
        *played = *booted = false;
        std::vector<std::pair<std::string, std::string>> env = {{"PATH", bin.string() + ":/usr/bin:/bin"},
                                                                {"XDG_CURRENT_DESKTOP", "test"},
                                                                {"HOME", d.dir.string()}};
        if (!script.empty()) {
            env.emplace_back("LNG_SCRIPT", script);
            env.emplace_back("LNG_FORCE_USABLE_BOUNDS", "1280x720");
        }
        ChildProcess child;
        if (!child.start(d.options(std::move(env), std::move(args)))) return std::string();
        return watch(child, [&](const std::string& line) {
            if (has(line, "kelvane: launcher play: disc ")) *played = true;
            return *booted = *booted || game_entry_line(line);
        });
    };
    const std::string shot = (d.dir / "wizard.png").string();
    bool played = false, booted = false;
    std::string output =
        run("wait:8;click:346,241;wait:8;shot:" + shot + ";click:223,587;wait:5;click:620,594;wait:600", {}, &played,
            &booted);
    ASSERT_FALSE(output.empty());
    EXPECT_TRUE(fs::exists(d.dir / "dialog_ran")) << output;
    EXPECT_TRUE(played) << output;
    EXPECT_TRUE(booted) << output;
    EXPECT_TRUE(has(output, "kelvane runtime: loading BIOS from " + shipped.string() + "\n")) << output;
    EXPECT_EQ(read_file(d.dir / "bios.cfg"), shipped.string() + "\n");
    EXPECT_TRUE(has(read_file(d.dir / "settings.toml"), "[bios]\npath = \"" + shipped.string() + "\"\n"))
        << read_file(d.dir / "settings.toml");
    {
        Shot s(shot);
        ASSERT_NE(s.px, nullptr);
        // "OK" in the BIOS row.
        EXPECT_GT(count_near(s.px, s.w, 110, 230, 140, 255, 0x46E39B), 20);
    }

    // Without the launcher: settings.toml's BIOS boots, nothing is asked.
    output = run("", {"--no-launcher"}, &played, &booted);
    EXPECT_TRUE(booted) << output;
    EXPECT_FALSE(has(output, "PlayStation BIOS needed")) << output;
    EXPECT_TRUE(has(output, "kelvane runtime: loading BIOS from " + shipped.string() + "\n")) << output;

    // The launcher with bios.cfg alone: no wizard stands before PLAY.
    fs::remove(d.dir / "settings.toml");
    output = run("wait:8;click:620,594;wait:600", {}, &played, &booted);
    EXPECT_TRUE(played) << output;
    EXPECT_TRUE(booted) << output;
    EXPECT_FALSE(has(output, "PlayStation BIOS needed")) << output;
    EXPECT_TRUE(has(output, "kelvane runtime: loading BIOS from " + shipped.string() + "\n")) << output;
}

// A picked disc that checks but that the drive cannot mount (its sheet's
// audio track is an empty file): the box, status 1, and the pick is not
// remembered, so the next start asks again (cancelled there).
TEST(StartupPicker, APickedDiscTheDriveCannotMountIsNotRemembered) {
    PromptDir p("prompt_unmountable");
    LauncherDir& d = p.d;
    const fs::path two = d.dir / "two.cue";
    std::ofstream(two) << "FILE \"demo/demo.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\nFILE "
                          "\"silent.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n";
    std::ofstream(d.dir / "silent.bin");
    p.use_stand_in({two});

    ProcessExit ended;
    bool booted = false;
    std::string output = p.run(p.options(), &ended, &booted);
    ASSERT_FALSE(output.empty());
    EXPECT_FALSE(booted) << output;
    EXPECT_EQ(ended.code, 1) << output;
    EXPECT_TRUE(has(output, "Disc Could Not Be Mounted: The disc image was found and verified, but the CD-ROM drive "
                            "could not mount it"))
        << output;
    EXPECT_TRUE(has(output, "kelvane: the disc picked in this run is not remembered: disc.cfg is removed, so the next "
                            "start asks for a disc again\n"))
        << output;
    EXPECT_FALSE(fs::exists(d.dir / "disc.cfg"));

    output = p.run(p.options(), &ended, &booted);
    EXPECT_FALSE(booted) << output;
    EXPECT_EQ(ended.code, 1) << output;
    EXPECT_TRUE(has(output, "game disc image needed")) << output;
    EXPECT_TRUE(has(output, "kelvane: no disc image selected; exiting.\n")) << output;
    const std::vector<std::string> log = p.logged();
    EXPECT_EQ(std::count(log.begin(), log.end(), "dialog"), 2) << read_file(p.events);
}

// An empty file picked is there, so its box is not "Disc Image Not Found":
// it holds no disc the drive could mount. The question comes again, and the
// demo's disc picked then boots.
TEST(StartupPicker, AnEmptyDiscPickedIsOneThatCannotBeMountedNotOneNotFound) {
    PromptDir p("prompt_empty_disc");
    const fs::path empty = p.d.dir / "empty.bin";
    std::ofstream{empty};
    p.use_stand_in({empty, p.demo_cue});
    ProcessExit ended;
    bool booted = false;
    const std::string output = p.run(p.options(), &ended, &booted);
    EXPECT_TRUE(booted) << output;
    EXPECT_TRUE(has(output, "Disc Could Not Be Mounted: The disc image is empty (0 bytes).\n\nSelected path:\n" +
                                empty.string() + "\n"))
        << output;
    // Shown in a window of its own under that caption; the one "Disc Image
    // Not Found" is game.toml's disc, which is not there.
    EXPECT_EQ(p.logged_boxes("Disc Could Not Be Mounted", "box"), 1) << read_file(p.events);
    EXPECT_EQ(p.logged_boxes("Disc Image Not Found", "box"), 1) << read_file(p.events);
    const std::vector<std::string> log = p.logged();
    EXPECT_EQ(std::count(log.begin(), log.end(), "dialog"), 2) << read_file(p.events);
}

// A disc disc.cfg remembers whose file is gone is named, with disc.cfg's
// full path, in the box beside game.toml's missing one; the prompt comes
// next, and its pick boots and is kept: the restart says nothing.
TEST(StartupPicker, ARememberedDiscThatIsGoneIsNamedWithDiscCfg) {
    PromptDir p("prompt_cfg_gone");
    LauncherDir& d = p.d;
    const std::string gone = "/mnt/usb/Game (Disc 1).cue";
    std::ofstream(d.dir / "disc.cfg") << gone << "\n";
    p.use_stand_in({p.demo_cue});

    ProcessExit ended;
    bool booted = false;
    std::string output = p.run(p.options(), &ended, &booted);
    ASSERT_FALSE(output.empty());
    EXPECT_TRUE(booted) << output;
    EXPECT_TRUE(has(output, "Disc Image Not Found: The disc image named in game.toml does not exist.")) << output;
    EXPECT_TRUE(has(output, "\n\nThe disc image named in disc.cfg (" + (d.dir / "disc.cfg").string() +
                                ") does not exist.\n\nSelected path:\n" + gone + "\n"))
        << output;
    EXPECT_EQ(p.logged_boxes("Disc Image Not Found", "box"), 1) << read_file(p.events);
    EXPECT_EQ(read_file(d.dir / "disc.cfg"), p.demo_bin.string() + "\n");

    output = p.run(p.options(), &ended, &booted);
    EXPECT_TRUE(booted) << output;
    EXPECT_FALSE(has(output, "Disc Image Not Found")) << output;
}

// Without a dialog program the built-in browser opens in a window of its
// own (skip_launcher, PATH without zenity or kdialog), driven by keys. The
// first run: the cue sheet that does not check, typed and taken with Return
// in the File field, opens the browser again; the demo's, typed and taken
// with Down to "Use selected file" and Space, boots. The second run (no
// disc.cfg): Escape cancels, with the exit line and status 1. The third: a
// stop signal closes the window and ends the run with its line. Pinned from
// the screenshots: the window's accent title line, the listing of every
// filter's files (the "All Files" filter's game.toml and settings.toml
// among them, beside the disc filter's broken.cue), the navigation frame on
// "Use selected file" once Down has moved there, and the typed path in the
// File field.
TEST(StartupPicker, TheBuiltInBrowserInAWindowOfItsOwnTakesTypedPathsAndAsksAgain) {
    PromptDir p("prompt_browser");
    LauncherDir& d = p.d;
    std::ofstream(d.dir / "settings.toml") << "[launcher]\nskip_launcher = true\n";
    const fs::path empty_bin = d.dir / "nobin";
    fs::create_directories(empty_bin);
    ASSERT_TRUE(d.start_display()) << "Xvfb (installed by the set-up) did not start";
    const XScreen screen(d.display);
    auto options = [&] {
        return d.options({{"PATH", empty_bin.string()}, {"XDG_CURRENT_DESKTOP", "test"}});
    };
    // The 900 x 640 window centred on the 1280 x 1024 screen: its title
    // line in the accent blue, the listing, the File field and "Use
    // selected file".
    const unsigned kAccent = 0x2D7BFA, kNavFrame = 0x38E1E6, kText = 0xE8ECF5;
    const int kTitle[4] = {210, 215, 980, 235}, kUse[4] = {205, 660, 400, 712}, kFile[4] = {260, 615, 1060, 648};
    enum class Key { Return, Use, Escape, Stop };
    int browsers = 0, listed_rows = -1, folders = 0;
    bool title_drawn = true, framed = true, unframed_before = true, typed_shown = true;
    // The text rows of the listing (its box spans y 390 to 604, room for
    // eight rows): runs of pixel rows holding text.
    auto text_rows = [&](const Shot& s) {
        int rows = 0;
        bool in_row = false;
        for (int y = 392; y < 602; ++y) {
            const bool text = count_near(s.px, s.w, 230, y, 700, y + 1, kText) > 0;
            if (text && !in_row) ++rows;
            in_row = text;
        }
        return rows;
    };
    auto pick = [&](const fs::path& file, Key key) {
        const std::string id = wait_window(d, kDiscPromptTitle);
        if (id.empty()) return false;
        ++browsers;
        const int title_px = screen_near_until(screen, kTitle[0], kTitle[1], kTitle[2], kTitle[3], kAccent,
                                               [](int n) { return n > 300; });
        title_drawn = title_drawn && title_px > 300;
        unframed_before = unframed_before && screen_near_until(screen, kUse[0], kUse[1], kUse[2], kUse[3], kNavFrame,
                                                               [](int) { return true; }) == 0;
        const std::string shot = (d.dir / ("browser" + std::to_string(browsers))).string();
        platform_process_run(
            test_child_options({"python3", KELVANE_XSHOT, shot + "-open.png"}, d.dir, {{"DISPLAY", d.display}}),
            [](const std::string&) {}, kEventDeadlineMs);
        if (browsers == 1) {
            const Shot s(shot + "-open.png");
            if (s.px) listed_rows = text_rows(s);
            for (const auto& e : fs::directory_iterator(d.dir)) folders += e.is_directory();
        }
        if (key == Key::Stop) return true;
        xdo(d, {"windowfocus", id});
        if (key == Key::Escape) return xdo(d, {"key", "Escape"});
        xdo(d, {"type", "--delay", "20", file.string()});
        // The typed path in the File field, in the text colour.
        typed_shown = typed_shown && screen_near_until(screen, kFile[0], kFile[1], kFile[2], kFile[3], kText,
                                                       [](int n) { return n > 300; }) > 300;
        platform_process_run(
            test_child_options({"python3", KELVANE_XSHOT, shot + "-typed.png"}, d.dir, {{"DISPLAY", d.display}}),
            [](const std::string&) {}, kEventDeadlineMs);
        if (key == Key::Return) return xdo(d, {"key", "Return"});
        // Down until the frame is on the button (a Down sent before the
        // window reads its keys moves nothing).
        int frame_px = 0;
        const auto until = std::chrono::steady_clock::now() + kEventDeadline;
        while (frame_px < 300 && std::chrono::steady_clock::now() < until) {
            xdo(d, {"key", "Down"});
            frame_px = screen_near_until(screen, kUse[0], kUse[1], kUse[2], kUse[3], kNavFrame,
                                         [](int n) { return n >= 300; }, 10);
        }
        framed = framed && frame_px >= 300;
        platform_process_run(
            test_child_options({"python3", KELVANE_XSHOT, shot + "-framed.png"}, d.dir, {{"DISPLAY", d.display}}),
            [](const std::string&) {}, kEventDeadlineMs);
        return xdo(d, {"key", "space"});
    };
    // One run: the boxes answered, each browser driven by the next key.
    auto run = [&](std::vector<std::pair<fs::path, Key>> keys, ProcessExit* ended, bool* booted) {
        ChildProcess child;
        if (!child.start(options())) return std::string();
        size_t next = 0;
        *booted = false;
        return watch(
            child,
            [&](const std::string& line) {
                bool stop = false;
                if (line.rfind("Disc Image Not Found: ", 0) == 0) answer_box(d, "Disc Image Not Found");
                if (line.rfind("Kelvane Demo \xE2\x80\x94 game disc image needed: ", 0) == 0 ||
                    (line.rfind("Disc Image Not Found: The cue sheet", 0) == 0)) {
                    if (line.rfind("Kelvane Demo", 0) == 0) answer_box(d, "game disc image needed");
                    if (next < keys.size()) {
                        EXPECT_TRUE(pick(keys[next].first, keys[next].second)) << browsers;
                        stop = keys[next].second == Key::Stop;
                        ++next;
                    }
                }
                *booted = *booted || game_entry_line(line);
                return *booted || stop;
            },
            ended);
    };

    ProcessExit ended;
    bool booted = false;
    std::string output = run({{p.broken, Key::Return}, {p.demo_cue, Key::Use}}, &ended, &booted);
    ASSERT_FALSE(output.empty());
    EXPECT_TRUE(booted) << output;
    EXPECT_EQ(browsers, 2) << output;
    EXPECT_TRUE(has(output, "\n\nSelected path:\n" + p.broken.string())) << output;
    EXPECT_FALSE(has(output, "no file picker could be shown")) << output;
    EXPECT_TRUE(title_drawn) << output;
    EXPECT_TRUE(unframed_before) << output;
    EXPECT_TRUE(framed) << output;
    EXPECT_TRUE(typed_shown) << output;
    // The folders (bios, demo, ...), then broken.cue, game.toml,
    // psx-runtime and the rest: more rows than the folders and broken.cue
    // that the disc filter alone lists.
    EXPECT_LE(folders + 2, 8);
    EXPECT_GT(listed_rows, folders + 1) << output;
    EXPECT_EQ(read_file(d.dir / "disc.cfg"), p.demo_bin.string() + "\n");

    // Escape cancels: the exit line, status 1, nothing remembered.
    fs::remove(d.dir / "disc.cfg");
    output = run({{fs::path(), Key::Escape}}, &ended, &booted);
    EXPECT_FALSE(booted) << output;
    EXPECT_EQ(browsers, 3) << output;
    EXPECT_EQ(ended.code, 1) << output;
    EXPECT_TRUE(has(output, "kelvane: no disc image selected; exiting.\n")) << output;
    EXPECT_FALSE(fs::exists(d.dir / "disc.cfg"));

    // A stop signal with the window open ends the run at once, with its line.
    output = run({{fs::path(), Key::Stop}}, &ended, &booted);
    EXPECT_FALSE(booted) << output;
    EXPECT_EQ(browsers, 4) << output;
    EXPECT_FALSE(has(output, "[test: no end within")) << output;
    EXPECT_EQ(ended.code, 0) << output;
    EXPECT_TRUE(has(output, "kelvane: SIGINT (signal 2) ended the run\n")) << output;
    EXPECT_FALSE(has(output, "no disc image selected")) << output;
}

// The launcher's own browser, Mods, Install, driven by keys in its real
// window: Escape closes it as Cancel does and installs nothing; opened
// again in a second run, a package's path typed into the File field and
// Return installs it as "Use selected file" does. Pinned from the
// screenshots: the browser's accent title line in the popup, gone after
// Escape and after Return, and the typed path in the File field.
TEST(LauncherWindow, TheModsInstallBrowserClosesOnEscapeAndTakesATypedPathOnReturn) {
    LauncherDir d("mods_keys");
    const fs::path packages = d.dir / "packages";
    fs::create_directories(packages);
    const std::string manifest = "format_version = 5\nid = \"demo.keys\"\nversion = \"1.0.0\"\nname = \"Keys\"\n"
                                 "author = \"Kelvane Demo\"\n[[target]]\ngame_id = \"*\"\n";
    const ProcessOptions zo = test_child_options(
        {KELVANE_PYTHON, "-c",
         "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z: z.writestr('manifest.toml', sys.argv[2])",
         (packages / "keys.psxmod").string(), manifest},
        d.dir);
    ASSERT_TRUE(platform_process_run(zo, [](const std::string&) {}, kEventDeadlineMs).started);
    ASSERT_TRUE(d.start_display()) << "Xvfb (installed by the set-up) did not start";
    const XScreen screen(d.display);
    const std::string shot = (d.dir / "mods_browser.png").string();
    // Mods, Install: the browser; then the test's keys.
    const std::string script = "wait:2;click:740,47;wait:3;click:98,190;wait:4;shot:" + shot + ";wait:600";
    // In the window (820 x 656, where the server put it): the popup's
    // accent title line and its File field.
    const unsigned kAccent = 0x2D7BFA, kText = 0xE8ECF5;
    const fs::path store = d.dir / "mods" / "packages" / "demo.keys";
    // One launcher run up to the browser's screenshot, then `keys` with the
    // window's place and id; the run is then interrupted.
    auto run = [&](const std::function<void(const XWindowBox&, const std::string&)>& keys) {
        ChildProcess child;
        if (!child.start(d.options({{"LNG_FORCE_USABLE_BOUNDS", "1280x720"},
                                    {"LNG_SCRIPT", script},
                                    {"HOME", packages.string()},
                                    {"XDG_CURRENT_DESKTOP", ""},
                                    {"DESKTOP_SESSION", ""}})))
            return std::string();
        return watch(child, [&](const std::string& line) {
            if (!has(line, "[dbg] shot -> " + shot)) return false;
            const std::vector<XWindowBox> boxes = screen.windows();
            std::string id;
            xdo(d, {"search", "--onlyvisible", "--class", "psx-runtime"}, &id);
            id = id.substr(0, id.find('\n'));
            if (!boxes.empty() && !id.empty()) keys(boxes.back(), id);
            return true;
        });
    };
    auto title = [&](const XWindowBox& w, const std::function<bool(int)>& enough) {
        return screen_near_until(screen, w.x + 70, w.y + 92, w.x + 300, w.y + 112, kAccent, enough);
    };

    int title_open = -1, title_after_escape = -1;
    std::string output = run([&](const XWindowBox& w, const std::string& id) {
        title_open = title(w, [](int n) { return n > 200; });
        xdo(d, {"windowfocus", id, "key", "Escape"});
        title_after_escape = title(w, [](int n) { return n == 0; });
    });
    EXPECT_GT(title_open, 200) << output;
    EXPECT_EQ(title_after_escape, 0) << output;
    EXPECT_FALSE(fs::exists(store)) << output;

    int title_again = -1, typed_px = -1, title_after_return = -1;
    bool installed = false;
    output = run([&](const XWindowBox& w, const std::string& id) {
        title_again = title(w, [](int n) { return n > 200; });
        xdo(d, {"windowfocus", id});
        xdo(d, {"type", "--delay", "20", (packages / "keys.psxmod").string()});
        typed_px = screen_near_until(screen, w.x + 120, w.y + 510, w.x + 740, w.y + 536, kText,
                                     [](int n) { return n > 300; });
        xdo(d, {"key", "Return"});
        title_after_return = title(w, [](int n) { return n == 0; });
        const auto until = std::chrono::steady_clock::now() + kEventDeadline;
        while (!(installed = fs::exists(store)) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    EXPECT_GT(title_again, 200) << output;
    EXPECT_GT(typed_px, 300) << output;
    EXPECT_EQ(title_after_return, 0) << output;
    EXPECT_TRUE(installed) << output;
}

// Headless, a display and a dialog program at hand change nothing: no
// box, no dialog, the hint names the prompt and the option, and the run
// ends with the exit line.
TEST(StartupPicker, HeadlessKeepsItsHint) {
    PromptDir p("prompt_headless");
    LauncherDir& d = p.d;
    const fs::path bin = d.dir / "fakebin";
    fs::create_directories(bin);
    std::ofstream(bin / "zenity") << "#!/bin/sh\ntouch '" << (d.dir / "zenity_ran").string() << "'\nexit 1\n";
    fs::permissions(bin / "zenity", fs::perms::owner_all);
    ProcessOptions o = d.options({{"PATH", bin.string() + ":/usr/bin:/bin"}, {"XDG_CURRENT_DESKTOP", "test"}});
    o.argv.push_back("--headless");
    std::string output;
    const ProcessResult r = platform_process_run(o, [&](const std::string& l) { output += l + "\n"; }, kEventDeadlineMs);
    EXPECT_EQ(r.exit.code, 1) << output;
    EXPECT_TRUE(has(output, std::string("Kelvane Demo \xE2\x80\x94 game disc image needed: Step 2 of 2")))
        << output;
    EXPECT_TRUE(has(output, std::string("kelvane: headless \xE2\x80\x94 cannot prompt for '") + kDiscPromptTitle +
                                "'.\n  Supply it on the command line:  --disc <path>   (or set it in game.toml).\n"))
        << output;
    EXPECT_TRUE(has(output, "kelvane: no disc image selected; exiting.\n")) << output;
    EXPECT_FALSE(fs::exists(d.dir / "zenity_ran"));
    EXPECT_FALSE(fs::exists(d.dir / "disc.cfg"));
}

namespace {
// The stand-in dialog wrote "<its pid> <its child's pid>" to `pids`: both
// must have ended with the program. One left behind is ended here.
void expect_dialog_ended(const fs::path& pids, const std::string& output) {
    std::istringstream in(read_file(pids));
    pid_t shell = 0, waiting = 0;
    ASSERT_TRUE(in >> shell >> waiting) << read_file(pids);
    const bool shell_ended = process_ends(shell), waiting_ended = shell_ended && process_ends(waiting);
    if (!waiting_ended) {
        ::kill(shell, SIGKILL);
        ::kill(waiting, SIGKILL);
    }
    ASSERT_TRUE(shell_ended) << "the dialog (pid " << shell << ") outlived the program\n" << output;
    ASSERT_TRUE(waiting_ended) << "the dialog's child (pid " << waiting << ") outlived the program\n" << output;
}
}  // namespace

// A stop signal while the desktop's dialog waits ends the program with its
// line, and the dialog with it (kill -9 too, without a line): the stand-in zenity (the boxes answered OK,
// the file dialog waiting on a child of its own, each recording its pid)
// leads a process group of its own, which a terminal's Ctrl+C would miss.
TEST(StartupPicker, AStopSignalEndsTheDesktopDialogWithTheProgram) {
    const struct {
        int sig;
        const char* line;
    } cases[] = {
        {SIGINT, "kelvane: SIGINT (signal 2) ended the run\n"},
        {SIGTERM, "kelvane: SIGTERM (signal 15) ended the run\n"},
        {SIGHUP, "kelvane: SIGHUP (signal 1) ended the run\n"},
        // Killed outright: no line, and still nothing it started is left.
        {SIGKILL, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sig);
        PromptDir p("prompt_stopped_" + std::to_string(c.sig));
        LauncherDir& d = p.d;
        const fs::path bin = d.dir / "fakebin", pids = d.dir / "dialog.pids";
        fs::create_directories(bin);
        p.events = d.dir / "zenity_events.txt";
        std::ofstream(bin / "zenity")
            << "#!/bin/sh\nif [ \"$1\" = --question ]; then prev=; t=; for a in \"$@\"; do [ \"$prev\" = --title ] "
               "&& t=$a; prev=$a; done; printf 'box: %s\\n' \"$t\" >> '"
            << p.events.string() << "'; echo OK; exit 1; fi\nsleep 600 &\necho \"$$ $!\" > '" << pids.string()
            << ".part'\nmv '" << pids.string() << ".part' '" << pids.string() << "'\nwait\n";
        fs::permissions(bin / "zenity", fs::perms::owner_all);
        ProcessOptions o = d.options({{"PATH", bin.string() + ":/usr/bin:/bin"}, {"XDG_CURRENT_DESKTOP", "test"}});
        o.argv.push_back("--no-launcher");
        // The boxes before the dialog are answered as a player would, until
        // the run has ended.
        std::atomic<bool> ended{false};
        std::thread boxes([&] {
            for (const char* caption : {"Disc Image Not Found", "game disc image needed"}) {
                bool seen = false;
                while (!ended) {
                    const std::string id = find_window(d, caption);
                    if (id.empty() && seen) break;
                    if (!id.empty()) {
                        seen = true;
                        xdo(d, {"windowfocus", id, "key", "Return"});
                    }
                    if (p.logged_boxes(caption, "box: ") > 0) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                }
            }
        });
        std::error_code ec;
        const SignalledRun r = run_until_then_signal(o, [&] { return fs::exists(pids, ec); }, c.sig);
        ended = true;
        boxes.join();
        ASSERT_TRUE(r.ready) << r.output;
        if (c.sig == SIGKILL) {
            EXPECT_EQ(r.signal, SIGKILL) << r.output;
        } else {
            EXPECT_EQ(r.signal, 0) << r.output;
            EXPECT_EQ(r.code, 0) << r.output;
            EXPECT_TRUE(has(r.output, c.line)) << r.output;
        }
        // The program ended the dialog: no line of a browser taking over.
        EXPECT_FALSE(has(r.output, "the built-in browser is used instead")) << r.output;
        // One that outlives the program fails the case at the deadline, and
        // the other signals are not tried on top.
        expect_dialog_ended(pids, r.output);
        if (HasFatalFailure()) return;
    }
}

// One stop signal while a dialog the launcher opened waits ends the
// program at once with its line, and the dialog with it, on every road
// that opens one: Browse For Disc, the wizard's Browse Disc, a memory
// card's Browse and New, Mods -> Install. The stand-in zenity waits on a
// child of its own and records both pids; the positions are those of the
// pinned screenshots of each road.
TEST(LauncherWindow, AStopSignalWhileALauncherDialogWaitsEndsTheProgramAndTheDialog) {
    const struct {
        const char* road;
        const char* script;
        bool wizard;  // game.toml without its disc: the wizard opens
        int sig;
        const char* line;
    } cases[] = {
        {"Browse For Disc", "size:1100x960;wait:6;click:224,742;wait:600", false, SIGINT,
         "kelvane: SIGINT (signal 2) ended the run\n"},
        {"the wizard's Browse Disc", "wait:5;click:390,497;wait:600", true, SIGTERM,
         "kelvane: SIGTERM (signal 15) ended the run\n"},
        {"card 1's Browse", "size:1100x960;wait:6;click:524,657;wait:600", false, SIGHUP,
         "kelvane: SIGHUP (signal 1) ended the run\n"},
        {"card 1's New", "size:1100x960;wait:6;click:655,657;wait:600", false, SIGINT,
         "kelvane: SIGINT (signal 2) ended the run\n"},
        {"Mods, Install", "wait:2;click:740,47;wait:3;click:98,190;wait:600", false, SIGTERM,
         "kelvane: SIGTERM (signal 15) ended the run\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.road);
        LauncherDir d("dialog_stopped_" + std::to_string(++n));
        if (c.wizard) {
            std::istringstream in(read_file(d.dir / "game.toml"));
            std::string line, out;
            while (std::getline(in, line))
                if (line.rfind("disc = ", 0) != 0) out += line + "\n";
            std::ofstream(d.dir / "game.toml") << out;
        }
        const fs::path bin = d.dir / "fakebin", pids = d.dir / "dialog.pids";
        fs::create_directories(bin);
        std::ofstream(bin / "zenity") << "#!/bin/sh\nsleep 600 &\necho \"$$ $!\" > '" << pids.string()
                                      << ".part'\nmv '" << pids.string() << ".part' '" << pids.string()
                                      << "'\nwait\n";
        fs::permissions(bin / "zenity", fs::perms::owner_all);
        const ProcessOptions o = d.options({{"LNG_FORCE_USABLE_BOUNDS", "1280x720"},
                                            {"LNG_SCRIPT", c.script},
                                            {"HOME", d.dir.string()},
                                            {"PATH", bin.string() + ":/usr/bin:/bin"},
                                            {"XDG_CURRENT_DESKTOP", "test"}});
        std::error_code ec;
        const SignalledRun r = run_until_then_signal(o, [&] { return fs::exists(pids, ec); }, c.sig);
        ASSERT_TRUE(r.ready) << r.output;
        EXPECT_EQ(r.signal, 0) << r.output;
        EXPECT_EQ(r.code, 0) << r.output;
        EXPECT_TRUE(has(r.output, c.line)) << r.output;
        // The program ended the dialog: no line of a browser taking over.
        EXPECT_FALSE(has(r.output, "the built-in browser is used instead")) << r.output;
        // One that outlives the program fails the case at the deadline, and
        // the other signals are not tried on top.
        expect_dialog_ended(pids, r.output);
        if (HasFatalFailure()) return;
    }
}

namespace {

// The coarse hash of one rectangle of a screenshot (the rule above, on the
// blocks inside it).
uint64_t region_hash(const fs::path& png, int x0, int y0, int x1, int y1) {
    Shot s(png);
    if (!s.px) return 0;
    return blocks_hash(s.px, s.w, s.h, x0, y0, x1, y1, [](int, int) { return true; });
}

// A region of a screenshot against its pinned hash; a mismatch prints the
// hash it has now, for pinning it again after looking at the picture.
#define EXPECT_REGION(png, x0, y0, x1, y1, pinned)                    \
    do {                                                              \
        const uint64_t now_hash = region_hash(png, x0, y0, x1, y1);   \
        EXPECT_EQ(now_hash, pinned) << std::hex << now_hash;          \
    } while (0)

}  // namespace

namespace {

// A generated build beside the program: the generator's CLI and the
// generated tables (the wizard then confirms a disc instead of generating
// one), with the build folder the program's own.
void make_generated_build(LauncherDir& d) {
    const fs::path build = fs::path(KELVANE_DEMO_TOML).parent_path();
    fs::create_directory_symlink(build / "kelvane", d.dir / "kelvane");
    fs::create_directory_symlink(build / "generated", d.dir / "generated");
}

// The same on a machine with no cmake on the PATH (this build downloads no
// toolchain) and a remembered disc that is gone, so the wizard opens on the
// BIOS and disc; the PATH to run it with.
fs::path make_generated_build_without_tools(LauncherDir& d) {
    make_generated_build(d);
    const fs::path tools = d.dir / "no_cmake";
    fs::create_directories(tools);
    fs::create_symlink(KELVANE_PYTHON, tools / "python3");
    fs::create_symlink("/bin/sh", tools / "sh");
    std::ofstream(d.dir / "settings.toml") << "[disc]\npath = \"" << (d.dir / "gone" / "demo.cue").string()
                                           << "\"\n";
    return tools;
}

}  // namespace

// Disc 2 of a set selected while its file is missing: the wizard asks for
// it; the file picked for disc 2 in the built-in browser (demo.iso, which
// shares disc 1's name) becomes disc 2, the dashboard's selection stays on
// "Disc 2", PLAY boots it, and disc.cfg keeps disc 1's file. At the next
// start the launcher opens on Disc 2 with that file, and PLAY keeps both.
// Both roads: without code generation (the host's set, disc 1 as its
// track) and a generated build (the generator's set from game.toml, disc 1
// as its sheet). Positions and the combo's pinned picture come from the
// screenshots of each step.
TEST(LauncherWindow, AFilePickedForDisc2OfASetIsDisc2AndDisc1Stays) {
    struct Road {
        const char* name;
        bool generated;
        int browse_y;          // disc 2's Browse in the wizard
        int confirm_x;         // "Continue to launcher" / "Confirm BIOS and disc"
        const char* disc1;     // disc 1 in disc.cfg
    };
    for (const Road& road : {Road{"disc2", false, 448, 223, "demo/demo.bin"},
                             Road{"disc2_generated", true, 484, 339, "demo/demo.cue"}}) {
        SCOPED_TRACE(road.name);
        LauncherDir d(road.name);
        set_disc_line(d, "discs = [\"demo/demo.cue\", \"demo/disc2.cue\"]");
        std::vector<std::pair<std::string, std::string>> env;
        if (road.generated) {
            make_generated_build(d);
            env.emplace_back("KELVANE_BUILD_DIR", d.dir.string());
        }
        std::ofstream(d.dir / "settings.toml") << "[disc]\nselected = 2\n";
        auto shot = [&](int n) { return (d.dir / ("disc2_" + std::to_string(n) + ".png")).string(); };
        // Disc 2's Browse; the demo folder, demo.iso, "Use selected file";
        // the wizard's way out; PLAY.
        const std::string script = "wait:8;shot:" + shot(1) + ";click:624," + std::to_string(road.browse_y) +
                                   ";wait:5;click:163,350;wait:4;click:163,376;wait:2;click:163,579;wait:5;shot:" +
                                   shot(2) + ";click:" + std::to_string(road.confirm_x) + ",587;wait:5;shot:" +
                                   shot(3) + ";click:620,594;wait:600";
        bool booted = false;
        const std::string output = run_to_play(
            d, script, d.dir, [&](const std::string& line) { return booted = game_entry_line(line); }, nullptr, env);
        ASSERT_FALSE(output.empty());
        for (int n = 1; n <= 3; ++n) EXPECT_TRUE(has(output, "[dbg] shot -> " + shot(n))) << output;
        EXPECT_TRUE(booted) << output;
        const std::string played = "kelvane: launcher play: disc " + (d.dir / "demo/demo.iso").string() + "\n";
        EXPECT_TRUE(has(output, played)) << output;
        const std::string kept_set = (d.dir / road.disc1).string() + "\n" + (d.dir / "demo/demo.iso").string() + "\n";
        const std::string settings = read_file(d.dir / "settings.toml");
        EXPECT_TRUE(has(settings, "demo.iso\"\nselected = 2\n")) << settings;
        EXPECT_EQ(read_file(d.dir / "disc.cfg"), kept_set);
        {
            // The wizard: "1 of 2 located" (warning colour) before the pick,
            // "2 of 2 located" (ok colour) after it.
            Shot before(shot(1)), after(shot(2));
            ASSERT_NE(before.px, nullptr);
            ASSERT_NE(after.px, nullptr);
            const int located_y = road.browse_y - 110;
            EXPECT_GT(count_near(before.px, before.w, 114, located_y, 222, located_y + 20, 0xF5B23C), 50);
            EXPECT_GT(count_near(after.px, after.w, 114, located_y, 222, located_y + 20, 0x46E39B), 50);
        }
        // The dashboard's disc combo reads "Disc 2".
        EXPECT_REGION(shot(3), 40, 496, 420, 544, 0x32873f044466b643ull);

        // The next start, with the player's own file for disc 1 (another
        // name, another folder) kept in disc.cfg beside disc 2's: nothing
        // touched but PLAY.
        const fs::path own1 = d.dir / "mine" / "Disc One.iso";
        fs::create_directories(own1.parent_path());
        fs::copy_file(d.dir / "demo/demo.iso", own1);
        const std::string own_set = own1.string() + "\n" + (d.dir / "demo/demo.iso").string() + "\n";
        std::ofstream(d.dir / "disc.cfg") << own_set;
        booted = false;
        const std::string again = run_to_play(
            d, "wait:8;shot:" + shot(4) + ";click:620,594;wait:600", d.dir,
            [&](const std::string& line) { return booted = game_entry_line(line); }, nullptr, env);
        ASSERT_TRUE(has(again, "[dbg] shot -> " + shot(4))) << again;
        EXPECT_TRUE(booted) << again;
        EXPECT_TRUE(has(again, played)) << again;
        const std::string settings_again = read_file(d.dir / "settings.toml");
        EXPECT_TRUE(has(settings_again, "demo.iso\"\nselected = 2\n")) << settings_again;
        EXPECT_EQ(read_file(d.dir / "disc.cfg"), own_set);
        EXPECT_REGION(shot(4), 40, 496, 420, 544, 0x32873f044466b643ull);
    }
}

// demo-recolour on, with a disc it does not target (the ISO: another file
// than the demo.bin it names): PLAY on the dashboard and on Settings starts
// nothing, and says so beside PLAY in the warning colour, with the plan's
// reason and the page to fix it on; on the Mods page the same line stands
// in the page's status line under its buttons. Looked at in the
// screenshots first.
TEST(LauncherWindow, APlayTheModPlanRefusesSaysWhyOnTheDashboardSettingsAndTheModsPage) {
    LauncherDir d("refused");
    set_disc_line(d, "disc = \"demo/demo.iso\"");
    install_shipped(d, {"demo-recolour"});
    auto shot = [&](const char* n) { return (d.dir / (std::string(n) + ".png")).string(); };
    const std::string script = "wait:8;shot:" + shot("before") + ";click:620,594;wait:4;shot:" + shot("dashboard") +
                               ";view:settings;wait:3;click:620,594;wait:4;shot:" + shot("settings") +
                               ";view:dashboard;wait:3;click:740,47;wait:4;click:620,594;wait:4;shot:" + shot("mods") +
                               ";quit";
    const auto r = d.run({{"LNG_FORCE_USABLE_BOUNDS", "1280x720"}, {"LNG_SCRIPT", script}, {"HOME", d.dir.string()},
                          {"XDG_CURRENT_DESKTOP", ""}});
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_FALSE(has(r.output, "kelvane: launcher play: disc ")) << r.output;
    const unsigned kBad = 0xF5B23C;
    Shot before(shot("before")), dashboard(shot("dashboard")), settings(shot("settings"));
    ASSERT_NE(before.px, nullptr) << r.output;
    ASSERT_NE(dashboard.px, nullptr) << r.output;
    ASSERT_NE(settings.px, nullptr) << r.output;
    // Between the skip switch (dashboard) or the page's left edge
    // (Settings) and PLAY: nothing before the press, the reason after it.
    EXPECT_EQ(count_near(before.px, before.w, 240, 560, 580, 650, kBad), 0);
    EXPECT_GT(count_near(dashboard.px, dashboard.w, 240, 560, 580, 650, kBad), 400);
    EXPECT_EQ(count_near(dashboard.px, dashboard.w, 0, 560, 238, 650, kBad), 0);  // clear of the switch
    EXPECT_GT(count_near(settings.px, settings.w, 60, 560, 580, 650, kBad), 400);
    // The Mods page's status line: "Cannot play with the mods chosen: ...
    // Fix it on the Mods page." over two lines, nothing beside PLAY.
    Shot mods(shot("mods"));
    ASSERT_NE(mods.px, nullptr) << r.output;
    EXPECT_REGION(shot("mods"), 20, 212, 800, 256, 0x681595ee837fdfb7ull);
    EXPECT_EQ(count_near(mods.px, mods.w, 0, 560, 580, 650, kBad), 0);
}

// demo-recolour with demo-derived on: the derived disc is not the one the
// recolour's disc patch expects, its guard stops the plan's disc changes,
// and the player is told in the game (a toast at the window's top-left,
// read straight from the X server) and at the next start of the launcher
// (beside PLAY, once). Looked at in the screenshots first.
TEST(LauncherWindow, AModChangeStoppedAtItsGuardIsToldInTheGameAndAtTheNextStart) {
    LauncherDir d("stopped");
    install_shipped(d, {"demo-recolour", "demo-derived"});
    ASSERT_TRUE(d.start_display()) << "Xvfb (installed by the set-up) did not start";
    XScreen screen(d.display);
    // Near-white OSD text in the band where the 960 x 720 window, centred
    // on the 1280 x 1024 screen, shows its toast.
    auto toast_pixels = [&] {
        int w = 0, h = 0;
        std::vector<unsigned char> px;
        if (!screen.grab(&w, &h, &px)) return 0;
        int n = 0;
        for (int y = 152; y < std::min(h, 190); ++y)
            for (int x = 160; x < std::min(w, 900); ++x) {
                const unsigned char* p = px.data() + (static_cast<size_t>(y) * w + x) * 3;
                if (p[0] > 200 && p[1] > 200 && p[2] > 200) ++n;
            }
        return n;
    };
    int seen = 0;
    bool stopped = false;
    const std::string output = run_to_play(d, "wait:8;click:620,594;wait:600", d.dir, [&](const std::string& line) {
        if (!has(line, "(expected-byte guard failed; disc overlay disabled)")) return false;
        stopped = true;
        // The toast shows for 8 s; a slow build presents a few frames a
        // second, so the screen is read until one read has it.
        const auto until = std::chrono::steady_clock::now() + kEventDeadline;
        while (seen < 300 && std::chrono::steady_clock::now() < until) {
            seen = std::max(seen, toast_pixels());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    });
    ASSERT_FALSE(output.empty());
    ASSERT_TRUE(stopped) << output;
    EXPECT_GE(seen, 300) << "no toast in the game's corner\n" << output;
    EXPECT_TRUE(fs::exists(d.dir / "mods" / "last_run_notice.txt")) << output;

    const fs::path next = d.dir / "next.png", again = d.dir / "again.png";
    for (const fs::path& shot : {next, again}) {
        const auto r = d.run({{"LNG_FORCE_USABLE_BOUNDS", "1280x720"},
                              {"LNG_SCRIPT", "wait:8;shot:" + shot.string() + ";quit"},
                              {"HOME", d.dir.string()},
                              {"XDG_CURRENT_DESKTOP", ""}});
        EXPECT_EQ(r.code, 0) << r.output;
    }
    Shot told(next), later(again);
    ASSERT_NE(told.px, nullptr);
    ASSERT_NE(later.px, nullptr);
    EXPECT_GT(count_near(told.px, told.w, 240, 560, 580, 650, 0xF5B23C), 400);
    EXPECT_EQ(count_near(later.px, later.w, 240, 560, 580, 650, 0xF5B23C), 0);  // told once
}

// A disc of a set whose file is missing, selected in the wizard's disc
// list (the tall window shows the wizard whole): the verdict says it is
// not found and names the file ("Disc not found: disc2.cue"), and the
// checklist's header row reads "Not found", where they said "Disc
// verification failed" and "Mismatch". The launcher opening on it (the
// saved selection) says the same, where it said "No disc selected" with
// File "(none)" behind it. Pinned from the screenshots.
TEST(LauncherWindow, AMissingDiscOfASetIsNamedAsNotFound) {
    LauncherDir d("missing");
    set_disc_line(d, "discs = [\"demo/demo.cue\", \"demo/disc2.cue\"]");
    std::ofstream(d.dir / "settings.toml") << "[disc]\nselected = 2\n";
    const fs::path start = d.dir / "missing_start.png", shot = d.dir / "missing.png";
    // As it opens; then the combo: Disc 1, then (the popup moved) Disc 2.
    const auto r = d.run({{"LNG_FORCE_USABLE_BOUNDS", "1280x720"},
                          {"LNG_SCRIPT", "size:1100x960;wait:8;shot:" + start.string() +
                                             ";click:550,684;wait:3;click:450,734;wait:4;"
                                             "click:550,668;wait:3;click:450,744;wait:5;shot:" + shot.string() +
                                             ";quit"},
                          {"HOME", d.dir.string()},
                          {"XDG_CURRENT_DESKTOP", ""}});
    EXPECT_EQ(r.code, 0) << r.output;
    ASSERT_TRUE(has(r.output, "[dbg] shot -> " + shot.string())) << r.output;
    // The start names the missing disc as the list's choice of it does,
    // and the dashboard's File row behind the wizard names its file.
    for (const fs::path& png : {start, shot}) {
        SCOPED_TRACE(png.filename().string());
        EXPECT_REGION(png, 260, 580, 840, 612, 0x68b425fd1ff21cf3ull);
        EXPECT_REGION(png, 260, 768, 840, 800, 0x695f2c77b238197bull);
        EXPECT_REGION(png, 40, 716, 230, 742, 0x32701dce2ceac089ull);
    }
}

// Settings in the tall window, with the generator and a build folder the
// rebuild can use: the SYSTEM panel ends after the BIOS rows, with no
// "Optimize FMV Playback" and its text, as the generator here builds
// without profile-guided optimisation. The wizard stands over the page
// (no sources generated here); the panel's right part shows beside it.
// Pinned from the screenshots of both.
TEST(LauncherWindow, SettingsOfferNoFmvOptimizationTheGeneratorCannotDo) {
    LauncherDir d("no_pgo");
    fs::create_directory_symlink(fs::path(KELVANE_DEMO_TOML).parent_path() / "kelvane", d.dir / "kelvane");
    const fs::path shot = d.dir / "system.png";
    const auto r = d.run({{"LNG_FORCE_USABLE_BOUNDS", "1280x720"},
                          {"LNG_SCRIPT", "size:1100x960;wait:8;view:settings;wait:4;shot:" + shot.string() + ";quit"},
                          {"KELVANE_BUILD_DIR", d.dir.string()},
                          {"HOME", d.dir.string()},
                          {"XDG_CURRENT_DESKTOP", ""}});
    EXPECT_EQ(r.code, 0) << r.output;
    ASSERT_TRUE(has(r.output, "[dbg] shot -> " + shot.string())) << r.output;
    EXPECT_REGION(shot, 872, 420, 1060, 760, 0xcda0397d2d680176ull);
}

// The installed-packages view with demo-derived (no features of its own:
// one under its own name) and demo-recolour (three) on: each says what to
// switch off in the Features view to remove it, wrapped in the detail
// pane. Pinned from the screenshots.
TEST(LauncherWindow, ThePackagesViewSaysWhatToSwitchOffForEachPackage) {
    LauncherDir d("package_words");
    install_shipped(d, {"demo-recolour", "demo-derived"});
    const fs::path derived = d.dir / "derived.png", recolour = d.dir / "recolour.png";
    // Mods, "Installed packages", then the second package.
    const auto r = d.run({{"LNG_FORCE_USABLE_BOUNDS", "1280x720"},
                          {"LNG_SCRIPT", "wait:8;click:740,47;wait:4;click:163,140;wait:4;shot:" + derived.string() +
                                             ";click:100,325;wait:4;shot:" + recolour.string() + ";quit"},
                          {"HOME", d.dir.string()},
                          {"XDG_CURRENT_DESKTOP", ""}});
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_REGION(derived, 360, 340, 780, 380, 0x957ae722488595beull);
    EXPECT_REGION(recolour, 360, 340, 780, 380, 0x45c85ad1a8d51537ull);
}

// Mods, "Installed packages": Remove on demo-derived (switched off) takes
// its folder under mods/packages with it and leaves state.toml as it was
// (the next PLAY writes it); then Install .psxmod through the built-in
// browser installs demo-recolour, and the status line that says so wraps
// inside the window instead of running past its right edge. Positions and
// the pinned pictures come from the screenshots of each step.
TEST(LauncherWindow, ARemovalLeavesNoFolderAndTheStatusLineWraps) {
    LauncherDir d("remove_wrap");
    install_shipped(d, {"demo-derived"});
    const std::string state = "format_version = 2\n[[package]]\nid = \"demo-derived\"\nenabled = false\n";
    write_file(d.dir / "mods" / "state.toml", state);
    auto shot = [&](int n) { return (d.dir / ("remove_wrap_" + std::to_string(n) + ".png")).string(); };
    // Mods, "Installed packages", Remove, the popup's Remove; Install
    // .psxmod, the demo folder, its mods folder, demo-recolour, "Use
    // selected file".
    const auto r = d.run({{"LNG_FORCE_USABLE_BOUNDS", "1280x720"},
                          {"LNG_SCRIPT", "wait:8;click:740,47;wait:4;click:163,140;wait:4;shot:" + shot(1) +
                                             ";click:411,350;wait:4;click:424,367;wait:4;shot:" + shot(2) +
                                             ";click:98,190;wait:4;click:150,350;wait:4;click:150,298;wait:4;"
                                             "click:150,324;wait:2;click:163,579;wait:6;shot:" + shot(3) + ";quit"},
                          {"HOME", d.dir.string()},
                          {"XDG_CURRENT_DESKTOP", ""}});
    EXPECT_EQ(r.code, 0) << r.output;
    for (int n = 1; n <= 3; ++n) ASSERT_TRUE(has(r.output, "[dbg] shot -> " + shot(n))) << r.output;
    EXPECT_FALSE(fs::exists(d.dir / "mods" / "packages" / "demo-derived")) << r.output;
    EXPECT_TRUE(fs::exists(d.dir / "mods" / "packages" / "demo-recolour" / "1.0.0" / "manifest.toml")) << r.output;
    EXPECT_EQ(read_file(d.dir / "mods" / "state.toml"), state);
    // "Package installed. Changes apply when you press PLAY." in the ok
    // colour on two lines beside the search field, inside the window.
    Shot s(shot(3));
    ASSERT_NE(s.px, nullptr);
    const unsigned kOk = 0x46E39B;
    EXPECT_GT(count_near(s.px, s.w, 500, 182, 800, 199, kOk), 300);
    EXPECT_GT(count_near(s.px, s.w, 500, 200, 800, 218, kOk), 200) << "the status is not wrapped";
    EXPECT_REGION(shot(3), 496, 176, 820, 222, 0x4d83d88342600e4ull);
}

// A player on the keyboard plays digital: the dashboard's player panel
// shows Analog greyed, and held under the pointer it says why (the click
// on it changes nothing). Pinned from the screenshots.
TEST(LauncherWindow, AKeyboardPlayersGreyedAnalogSaysWhy) {
    LauncherDir d("analog_tip");
    write_file(d.dir / "settings.toml", "[controller]\np1_device = \"keyboard\"\n");
    const fs::path panel = d.dir / "analog.png", tip = d.dir / "analog_tip.png";
    const auto r = d.run({{"LNG_FORCE_USABLE_BOUNDS", "1280x720"},
                          {"LNG_SCRIPT", "wait:8;shot:" + panel.string() + ";click:536,287;wait:60;shot:" + tip.string() + ";quit"},
                          {"HOME", d.dir.string()},
                          {"XDG_CURRENT_DESKTOP", ""}});
    EXPECT_EQ(r.code, 0) << r.output;
    for (const fs::path& shot : {panel, tip}) ASSERT_TRUE(has(r.output, "[dbg] shot -> " + shot.string())) << r.output;
    // The selector: Analog in the frame colour with muted text, D-Pad in
    // the accent; the same after the click on Analog.
    EXPECT_REGION(panel, 464, 273, 758, 301, 0xe03d2cc257b81bc8ull);
    EXPECT_REGION(tip, 464, 273, 758, 301, 0xe03d2cc257b81bc8ull);
    // The tooltip under the pointer, with its two lines.
    EXPECT_REGION(tip, 56, 312, 818, 396, 0xeda8690490413680ull);
}

// A generated build on a machine with no cmake on the PATH (this build
// downloads no toolchain) and a remembered disc that is gone: the wizard
// opens on the BIOS and disc, not on the build tools it could not leave;
// the player picks the disc (the hinted demo.cue in the built-in browser),
// confirms and plays. The tall window shows the page whole; PLAY is pressed
// back at the fitted size. Pinned from the screenshots.
TEST(LauncherWindow, AGeneratedBuildWithoutBuildToolsLetsThePlayerPickADiscAndPlay) {
    LauncherDir d("no_tools");
    const fs::path tools = make_generated_build_without_tools(d);
    const fs::path page = d.dir / "no_tools.png";
    // "Browse Disc", "Use selected file", "Confirm BIOS and disc"; PLAY.
    const std::string script = "size:1100x960;wait:8;shot:" + page.string() +
                               ";click:530,607;wait:5;click:303,765;wait:5;click:363,815;wait:5;"
                               "size:820x656;wait:5;click:620,594;wait:600";
    bool booted = false;
    const std::string output = run_to_play(
        d, script, d.dir, [&](const std::string& line) { return booted = game_entry_line(line); }, nullptr,
        {{"KELVANE_BUILD_DIR", d.dir.string()},
         {"PATH", tools.string()},
         {"RECOMP_DISC_HINT", (d.dir / "demo/demo.cue").string()}});
    ASSERT_TRUE(has(output, "[dbg] shot -> " + page.string())) << output;
    EXPECT_TRUE(booted) << output;
    EXPECT_TRUE(has(output, "kelvane: launcher play: disc " + (d.dir / "demo/demo.bin").string() + "\n")) << output;
    // The heading "Confirm BIOS and disc" and the disc row's "Needed".
    EXPECT_REGION(page, 250, 157, 450, 181, 0xf133b5d01f8d3b7eull);
    // The intro's three lines, which ask for the images that play.
    EXPECT_REGION(page, 250, 184, 850, 242, 0x04e8bdae3b572031ull);
    Shot s(page);
    ASSERT_NE(s.px, nullptr);
    EXPECT_GT(count_near(s.px, s.w, 250, 596, 320, 621, 0xF5B23C), 20);
}

// The wizard's build-tools page, shown where the machine has no cmake on
// the PATH: "Download latest portable toolchain" is clear and disabled
// (this build downloads nothing), the zip row shows, and the box held
// under the pointer says why. Pinned from the screenshots.
TEST(LauncherWindow, TheToolchainDownloadBoxIsClearDisabledAndSaysWhy) {
    LauncherDir d("toolchain");
    const fs::path build = fs::path(KELVANE_DEMO_TOML).parent_path();
    fs::create_directory_symlink(build / "kelvane", d.dir / "kelvane");
    const fs::path tools = d.dir / "no_cmake";
    fs::create_directories(tools);
    fs::create_symlink(KELVANE_PYTHON, tools / "python3");
    fs::create_symlink("/bin/sh", tools / "sh");
    const fs::path page = d.dir / "toolchain.png", tip = d.dir / "toolchain_tip.png";
    const auto r = d.run({{"LNG_FORCE_USABLE_BOUNDS", "1280x720"},
                          {"LNG_SCRIPT",
                           "wait:8;shot:" + page.string() + ";click:280,351;wait:90;shot:" + tip.string() + ";quit"},
                          {"KELVANE_BUILD_DIR", d.dir.string()},
                          {"PATH", tools.string()},
                          {"HOME", d.dir.string()},
                          {"XDG_CURRENT_DESKTOP", ""}});
    EXPECT_EQ(r.code, 0) << r.output;
    ASSERT_TRUE(has(r.output, "[dbg] shot -> " + tip.string())) << r.output;
    // The box's row, then the tooltip beneath it.
    EXPECT_REGION(page, 110, 330, 720, 372, 0x9db72ea3330b0bf8ull);
    EXPECT_REGION(tip, 224, 376, 816, 458, 0xdff3fc8c22684446ull);
    // A click on the box ticked nothing: the zip row is still there.
    EXPECT_REGION(tip, 110, 330, 720, 372, 0x9db72ea3330b0bf8ull);
}

// ---- the mod plan of the disc a start boots ----
// With game.toml's disc gone and demo-derived on (its target is demo.bin),
// every road that names demo.bin boots it with the package's derived disc:
// the plan is made for the disc the start boots, not for game.toml's. The
// launcher shows disc.cfg's disc as the choice (not a first-run setup that
// wants one) and its PLAY keeps it, so the next start without the launcher,
// settings.toml set aside, boots it again with the mods. A disc the package
// does not target is refused, naming the image the mods were checked
// against and where it was chosen.
TEST(LauncherWindow, TheModPlanIsMadeForTheDiscEachRoadBoots) {
    const auto booted_with_derived = [](const std::string& bin) {
        return [bin](const std::string& output) {
            return has(output, "kelvane: stock disc remains " + bin + "; mounting private mod cache ") &&
                   has(output, "executing from PC=") && !has(output, "cannot launch with selected mods");
        };
    };
    // Runs the program without the launcher until the game's code runs (or
    // it ends).
    const auto boot = [](LauncherDir& d, std::vector<std::string> args) {
        args.insert(args.begin(), "--no-launcher");
        ChildProcess child;
        if (!child.start(d.options({}, std::move(args)))) return std::string("[test: the program did not start]\n");
        ProcessExit ended;
        std::string output =
            watch(child, [](const std::string& line) { return has(line, "executing from PC="); }, &ended);
        return output + "[exit " + std::to_string(ended.code) + "]\n";
    };
    const auto prepare = [](LauncherDir& d) {
        set_disc_line(d, "disc = \"demo/gone.cue\"");
        install_shipped(d, {"demo-derived"});
    };
    const struct Road {
        const char* name;
        std::vector<std::string> args;
        const char* disc_cfg;  // demo/... or ""
        const char* settings;  // settings.toml's [disc] path (demo/...) or ""
    } roads[] = {
        {"disc.cfg", {}, "demo/demo.bin", ""},
        {"--disc", {"--disc", "demo/demo.bin"}, "", ""},
        {"settings.toml", {}, "", "demo/demo.bin"},
        // --disc wins over disc.cfg, and the plan follows it.
        {"--disc over disc.cfg", {"--disc", "demo/demo.bin"}, "demo/demo.iso", ""},
    };
    for (size_t i = 0; i < std::size(roads); ++i) {
        const Road& road = roads[i];
        SCOPED_TRACE(road.name);
        LauncherDir d("mod_road_" + std::to_string(i));
        prepare(d);
        if (road.disc_cfg[0]) write_file(d.dir / "disc.cfg", (d.dir / road.disc_cfg).string() + "\n");
        if (road.settings[0])
            write_file(d.dir / "settings.toml", "[disc]\npath = \"" + (d.dir / road.settings).string() + "\"\n");
        const std::string output = boot(d, road.args);
        EXPECT_TRUE(booted_with_derived((d.dir / "demo" / "demo.bin").string())(output)) << output;
    }

    // The launcher: disc.cfg's disc is the one it shows and PLAY boots.
    LauncherDir d("mod_road_launcher");
    prepare(d);
    const std::string bin = (d.dir / "demo" / "demo.bin").string();
    write_file(d.dir / "disc.cfg", bin + "\n");
    bool played = false;
    const std::string shown = (d.dir / "dashboard.png").string();
    // Without a disc the launcher would open on its set-up pages: the
    // click on PLAY then starts nothing, and the script closes it.
    std::string output = run_to_play(d, "wait:8;shot:" + shown + ";click:620,594;wait:300;quit", d.dir,
                                     [](const std::string& line) { return has(line, "executing from PC="); }, &played);
    EXPECT_TRUE(played) << output;
    EXPECT_TRUE(has(output, "kelvane: launcher play: disc " + bin + "\n")) << output;
    EXPECT_TRUE(booted_with_derived(bin)(output)) << output;
    EXPECT_EQ(read_file(d.dir / "disc.cfg"), bin + "\n");
    // The next start, settings.toml set aside: what PLAY kept in disc.cfg.
    std::error_code ec;
    fs::rename(d.dir / "settings.toml", d.dir / "settings.toml.aside", ec);
    EXPECT_FALSE(ec) << "PLAY wrote no settings.toml";
    output = boot(d, {});
    EXPECT_TRUE(booted_with_derived(bin)(output)) << output;

    // A disc the package does not target: refused, naming the image, in
    // the lines and, as the start is windowed, in a box, which holds the
    // program until it is answered.
    const std::string iso = (d.dir / "demo" / "demo.iso").string();
    {
        ChildProcess child;
        ASSERT_TRUE(child.start(d.options({}, {"--no-launcher", "--disc", "demo/demo.iso"})));
        bool boxed = false;
        ProcessExit ended;
        output = watch(
            child,
            [&](const std::string& line) {
                if (mods_refusal_line(line)) boxed = answer_box(d, kModsBoxCaption);
                return has(line, "executing from PC=");
            },
            &ended);
        EXPECT_TRUE(boxed) << output;
        EXPECT_EQ(ended.code, 1) << output;
    }
    EXPECT_TRUE(has(output, "kelvane: cannot launch with selected mods: package does not target this game/image: "
                            "demo-derived\nkelvane: the mods were checked against the disc image " +
                                iso + " (from --disc)\n"))
        << output;
    EXPECT_FALSE(has(output, "executing from PC=")) << output;
}

// A disc only the prompt gives: the mod plan is made for the disc picked,
// once it is picked. demo-derived (made for demo.bin) boots its derived disc
// from demo.bin picked; the ISO picked is refused, named as picked.
TEST(StartupPicker, TheModPlanIsMadeForTheDiscPickedAtTheStart) {
    PromptDir p("prompt_mods");
    install_shipped(p.d, {"demo-derived"});
    p.use_stand_in({p.demo_bin});
    ProcessExit ended;
    bool booted = false;
    std::string output = p.run(p.options(), &ended, &booted);
    EXPECT_TRUE(booted) << output;
    EXPECT_TRUE(has(output, "kelvane: stock disc remains " + p.demo_bin.string() + "; mounting private mod cache "))
        << output;

    std::error_code ec;
    fs::remove(p.d.dir / "disc.cfg", ec);
    const fs::path iso = p.d.dir / "demo" / "demo.iso";
    p.use_stand_in({iso});
    bool boxed = false;
    output = p.run(p.options(), &ended, &booted, [&](const std::string& line) {
        if (mods_refusal_line(line)) boxed = answer_box(p.d, kModsBoxCaption);
    });
    EXPECT_FALSE(booted) << output;
    EXPECT_TRUE(boxed) << "the refusal showed no box\n" << output;
    EXPECT_EQ(ended.code, 1) << output;
    EXPECT_TRUE(has(output, "kelvane: cannot launch with selected mods: package does not target this game/image: "
                            "demo-derived\nkelvane: the mods were checked against the disc image " +
                                iso.string() + " (picked at this start)\n"))
        << output;
}

namespace {

// The folder's game.toml with its line `from` replaced by `to`.
void replace_in_toml(LauncherDir& d, const std::string& from, const std::string& to) {
    std::string toml = read_file(d.dir / "game.toml");
    const size_t at = toml.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    toml.replace(at, from.size(), to);
    std::ofstream(d.dir / "game.toml") << toml;
}

// "openbios = true" made false: the build then boots the player's BIOS,
// and asks for one when none is given.
void ask_for_the_bios(LauncherDir& d) { replace_in_toml(d, "openbios = true", "openbios = false"); }

}  // namespace

// The plan of a disc the start takes without asking is made before the
// BIOS is chosen, so a refusal comes first, before any BIOS prompt, for
// each road that names the disc (disc.cfg, settings.toml, --disc). A
// --disc image that is not there is no disc to plan for: its refusal is
// the disc's own, never the mods'. Headless, without a BIOS (the prompt
// cannot be answered), and for the missing --disc with one.
TEST(StartupPicker, TheEarlyModPlanRefusesBeforeTheBiosPromptAndNeverForAMissingDisc) {
    const struct Road {
        const char* name;
        std::vector<std::string> args;
        const char* disc_cfg;  // demo/... or ""
        const char* settings;  // settings.toml's [disc] path (demo/...) or ""
        const char* from;      // where the refusal says the disc came from; null: no mod refusal
    } roads[] = {
        {"disc.cfg", {}, "demo/demo.iso", "", "from disc.cfg"},
        {"settings.toml", {}, "", "demo/demo.iso", "from settings.toml"},
        {"--disc", {"--disc", "demo/demo.iso"}, "", "", "from --disc"},
        {"a --disc that is not there", {"--disc", "demo/gone.iso", "--bios", "bios/openbios.bin"}, "", "", nullptr},
    };
    for (size_t i = 0; i < std::size(roads); ++i) {
        const Road& road = roads[i];
        SCOPED_TRACE(road.name);
        LauncherDir d("early_plan_" + std::to_string(i));
        set_disc_line(d, "disc = \"demo/gone.cue\"");
        ask_for_the_bios(d);
        install_shipped(d, {"demo-derived"});
        if (road.disc_cfg[0]) write_file(d.dir / "disc.cfg", (d.dir / road.disc_cfg).string() + "\n");
        if (road.settings[0])
            write_file(d.dir / "settings.toml", "[disc]\npath = \"" + (d.dir / road.settings).string() + "\"\n");
        std::vector<std::string> args = road.args;
        args.insert(args.begin(), "--headless");
        std::string lines;
        const ProcessResult r = platform_process_run(d.options({}, args),
                                                     [&](const std::string& l) { lines += l + "\n"; }, kEventDeadlineMs);
        EXPECT_FALSE(r.timed_out) << lines;
        EXPECT_EQ(r.exit.code, 1) << lines;
        if (road.from) {
            EXPECT_TRUE(has(lines, "kelvane: cannot launch with selected mods: package does not target this "
                                   "game/image: demo-derived\nkelvane: the mods were checked against the disc image " +
                                       (d.dir / "demo" / "demo.iso").string() + " (" + road.from + ")\n"))
                << lines;
            EXPECT_FALSE(has(lines, "PlayStation BIOS needed")) << lines;
            EXPECT_FALSE(has(lines, "no BIOS selected")) << lines;
        } else {
            EXPECT_FALSE(has(lines, "cannot launch with selected mods")) << lines;
            EXPECT_TRUE(has(lines, "Disc Image Not Found: ")) << lines;
            EXPECT_TRUE(has(lines, "kelvane: no disc image selected; exiting.\n")) << lines;
        }
    }
}

// The plan follows the disc that boots, not the one planned for: here the
// planned disc (game.toml's, a copy of the demo's) goes while the BIOS is
// asked for (the stand-in dialog removes it as it answers), so disc.cfg's
// disc, the ISO the package does not target, boots instead and is the one
// the mods are checked against, and refused.
TEST(StartupPicker, ADiscOtherThanThePlannedOneIsCheckedAgainstTheMods) {
    PromptDir p("prompt_replan");
    LauncherDir& d = p.d;
    const fs::path own = d.dir / "own";
    fs::create_directories(own);
    for (const char* f : {"demo.cue", "demo.bin"}) {
        std::error_code ec;
        fs::create_hard_link(d.dir / "demo" / f, own / f, ec);
        if (ec) fs::copy_file(d.dir / "demo" / f, own / f);
    }
    replace_in_toml(d, "disc = \"discs/missing.cue\"", "disc = \"own/demo.cue\"");
    ask_for_the_bios(d);
    install_shipped(d, {"demo-derived"});
    const fs::path iso = d.dir / "demo" / "demo.iso";
    write_file(d.dir / "disc.cfg", iso.string() + "\n");
    p.use_stand_in({d.dir / "bios" / "openbios.bin"});
    // The dialog takes the planned disc away before it answers.
    fs::rename(p.bin / "zenity", p.bin / "zenity-answers");
    write_file(p.bin / "zenity", "#!/bin/sh\n[ \"$1\" = --question ] || rm -f '" + (own / "demo.cue").string() +
                                     "' '" + (own / "demo.bin").string() + "'\nexec '" +
                                     (p.bin / "zenity-answers").string() + "' \"$@\"\n");
    fs::permissions(p.bin / "zenity", fs::perms::owner_all);

    ProcessExit ended;
    bool booted = false, boxed = false;
    const std::string output = p.run(p.options(), &ended, &booted, [&](const std::string& line) {
        if (mods_refusal_line(line)) boxed = answer_box(d, kModsBoxCaption);
    });
    EXPECT_FALSE(booted) << output;
    EXPECT_EQ(ended.code, 1) << output;
    EXPECT_TRUE(has(output, "kelvane: cannot launch with selected mods: package does not target this game/image: "
                            "demo-derived\nkelvane: the mods were checked against the disc image " +
                                iso.string() + " (from disc.cfg)\n"))
        << output;
    EXPECT_TRUE(boxed) << output;
    EXPECT_FALSE(fs::exists(own / "demo.bin"));
}

// A name the dialog hands back that is not UTF-8 is refused, naming the
// file the pick goes to on these roads (bios.cfg, disc.cfg; never
// settings.toml, which a pick here is not written to), and the question
// comes again: the next pick boots. The refusal's box is answered.
TEST(StartupPicker, ARefusedNameNamesTheFileThePickGoesTo) {
    const struct Road {
        const char* name;
        bool bios;  // the BIOS is asked for (else the disc)
        const char* kept;
    } roads[] = {{"the BIOS", true, "bios.cfg keeps the choice"}, {"the disc", false, "disc.cfg keeps the choice"}};
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        PromptDir p(std::string("prompt_name_") + (road.bios ? "bios" : "disc"));
        LauncherDir& d = p.d;
        if (road.bios) {
            replace_in_toml(d, "disc = \"discs/missing.cue\"", "disc = \"demo/demo.cue\"");
            ask_for_the_bios(d);
        }
        const fs::path latin1 = d.dir / "caf\xE9.bin";
        std::ofstream(latin1, std::ios::binary) << std::string(512 * 1024, '\x5A');
        p.use_stand_in({latin1, road.bios ? d.dir / "bios" / "openbios.bin" : p.demo_cue});
        ProcessExit ended;
        bool booted = false, boxed = false;
        const std::string output = p.run(p.options(), &ended, &booted, [&](const std::string& line) {
            if (box_line(line, "File Name Refused")) boxed = answer_box(d, "File Name Refused");
        });
        EXPECT_TRUE(booted) << output;
        EXPECT_TRUE(boxed) << output;
        EXPECT_TRUE(has(output, "File Name Refused: The file dialog answered with a name that is not valid UTF-8 "
                                "(byte 0xE9"))
            << output;
        EXPECT_TRUE(has(output, "); " + std::string(road.kept) +
                                    ", and the launcher's PLAY keeps it in settings.toml, which can only hold UTF-8, "
                                    "so PLAY could not keep it. Pick the file again (or rename it).\n"))
            << output;
        EXPECT_FALSE(has(output, "); settings.toml can only hold UTF-8")) << output;
    }
}

// disc.cfg is read only when the current choice is not there; one naming
// another disc is passed over, with a line naming the disc that boots and
// why: game.toml's disc is there, or its .cue is gone but the .bin beside
// it is there (which boots). A disc.cfg naming the disc that boots says
// nothing.
TEST(StartupPicker, ADiscCfgThatIsPassedOverSaysWhichDiscBootsAndWhy) {
    const struct Row {
        const char* name;
        const char* disc;      // game.toml's disc line
        const char* disc_cfg;  // relative to the folder
        std::string said;      // the line's end after "passed over: " (empty: no line)
    } rows[] = {
        {"the .cue gone, its .bin there", "disc = \"mine.cue\"", "demo/demo.iso",
         "the disc named in game.toml, {dir}/mine.cue, is gone, but {dir}/mine.bin beside it is there and boots in "
         "its place\n"},
        {"game.toml's disc there", "disc = \"demo/demo.cue\"", "demo/demo.iso",
         "the disc named in game.toml, {dir}/demo/demo.cue, is there, and it comes first\n"},
        {"disc.cfg names the disc that boots", "disc = \"demo/demo.cue\"", "demo/demo.bin", ""},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        LauncherDir d("passed_over_" + std::to_string(i));
        set_disc_line(d, row.disc);
        fs::create_symlink(d.dir / "demo" / "demo.bin", d.dir / "mine.bin");
        write_file(d.dir / "disc.cfg", (d.dir / row.disc_cfg).string() + "\n");
        std::string said = row.said;
        for (size_t at; (at = said.find("{dir}")) != std::string::npos;) said.replace(at, 5, d.dir.string());
        ChildProcess child;
        ASSERT_TRUE(child.start(d.options({}, {"--headless"})));
        ProcessExit ended;
        const std::string output =
            watch(child, [](const std::string& line) { return has(line, "executing from PC="); }, &ended);
        EXPECT_TRUE(has(output, "executing from PC=")) << output;
        const std::string line = "kelvane: disc.cfg's disc " + (d.dir / row.disc_cfg).string() + " is passed over: ";
        if (said.empty())
            EXPECT_FALSE(has(output, "is passed over")) << output;
        else
            EXPECT_TRUE(has(output, line + said)) << output;
    }
}

namespace {

// Where xdotool has the window: "Position: X,Y" and "Geometry: WxH".
bool window_geometry(LauncherDir& d, const std::string& id, XWindowBox* box) {
    std::string text;
    if (!xdo(d, {"getwindowgeometry", id}, &text)) return false;
    const size_t at = text.find("Position: "), size = text.find("Geometry: ");
    return at != std::string::npos && size != std::string::npos &&
           std::sscanf(text.c_str() + at, "Position: %d,%d", &box->x, &box->y) == 2 &&
           std::sscanf(text.c_str() + size, "Geometry: %dx%d", &box->w, &box->h) == 2;
}

}  // namespace

// Every box fits the screen it opens on, whatever its text: the BIOS
// prompt's long paragraphs, "BIOS Mismatch" and "File Name Refused" are
// wrapped for the screen, on a large one and on two small ones. The BIOS
// prompt's desktop dialog (a stand-in) answers a file the build was not
// made from, then a name that is not UTF-8, then cancels. Each box is read
// with xdotool while it is open, and its screen kept as a picture.
TEST(StartupBoxes, EveryBoxFitsTheScreenItOpensOn) {
    const char* const kCaptions[] = {"PlayStation BIOS needed", "BIOS Mismatch", "File Name Refused"};
    for (const auto& [w, h] : {std::pair<int, int>{1280, 1024}, {800, 600}, {640, 480}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        PromptDir p("boxes_fit_" + std::to_string(w));
        LauncherDir& d = p.d;
        d.screen = std::to_string(w) + "x" + std::to_string(h) + "x24";
        std::string toml = read_file(d.dir / "game.toml");
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"disc = \"discs/missing.cue\"",
                                                                           "disc = \"demo/demo.cue\""},
                                       {"openbios = true", "openbios = false"}}) {
            const size_t at = toml.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            toml.replace(at, from.size(), to);
        }
        std::ofstream(d.dir / "game.toml") << toml;
        const fs::path wrong = d.dir / "wrong.bin", latin1 = d.dir / "caf\xE9.bin";
        std::ofstream(wrong, std::ios::binary) << std::string(512 * 1024, '\x5A');
        std::ofstream(latin1, std::ios::binary) << std::string(512 * 1024, '\x5A');
        p.use_stand_in({wrong, latin1});

        ProcessOptions o = p.options();
        ChildProcess child;
        ASSERT_TRUE(child.start(o));
        std::map<std::string, XWindowBox> seen;
        const std::string output = watch(child, [&](const std::string& line) {
            for (const char* caption : kCaptions) {
                if (!box_line(line, caption)) continue;
                const bool answered = answer_box(d, caption, nullptr, [&] {
                    XWindowBox box;
                    const std::string id = find_window(d, caption);
                    if (id.empty() || !window_geometry(d, id, &box)) return;
                    seen[caption] = box;
                    int sw = 0, sh = 0;
                    std::vector<unsigned char> rgb;
                    if (XScreen(d.display).grab(&sw, &sh, &rgb))
                        png_write_file((d.dir / (std::string(caption) + ".png")).c_str(), rgb.data(), uint32_t(sw),
                                       uint32_t(sh));
                });
                EXPECT_TRUE(answered) << caption;
            }
            return false;
        });
        EXPECT_TRUE(has(output, "kelvane: no BIOS selected; exiting.")) << output;
        for (const char* caption : kCaptions) {
            SCOPED_TRACE(caption);
            ASSERT_EQ(seen.count(caption), 1u) << "the box showed in no window of its own\n"
                                               << output << "\nthe stand-in's log:\n" << read_file(p.events);
            const XWindowBox& b = seen[caption];
            EXPECT_GE(b.x, 0);
            EXPECT_GE(b.y, 0);
            EXPECT_LE(b.x + b.w, w);
            EXPECT_LE(b.y + b.h, h);
        }
        // The words are the program's, unchanged: its line of the box says
        // them whole.
        EXPECT_TRUE(has(output, "In the next window, select your PlayStation BIOS dump. This build requires the exact "
                                "image it was compiled from: (this build ships its own BIOS). Usually named "
                                "SCPH1001.BIN and exactly 512 KB. Dump from your own console or otherwise legally "
                                "obtain it.\n"))
            << output;
    }
}

// Names are shown as they are: the dashboard's File row keeps a name whose
// backslash is part of it (only '/' separates folders), the header names
// game.toml's region as that (the demo disc holds none, as its card says),
// and the built-in browser lists a Latin-1 name with one mark for its one
// stray byte and every character after it, and wraps its refusal of that
// name inside itself. Pinned from the screenshots.
TEST(LauncherWindow, TheDashboardAndTheBrowserShowNamesAsTheyAre) {
    LauncherDir d("names_shown");
    const fs::path names = d.dir / "names";
    fs::create_directories(names);
    const std::string cue = read_file(d.dir / "demo" / "demo.cue");
    const fs::path odd = names / "q\"u#o=t[e]\\\xC3\xA9\xE6\x97\xA5\xE6\x9C\xAC.cue";
    std::ofstream(odd) << cue;
    std::ofstream(names / "caf\xE9.cue") << cue;
    fs::create_symlink(d.dir / "demo" / "demo.bin", names / "demo.bin");
    std::string escaped;
    for (const char c : odd.string()) escaped += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    std::ofstream(d.dir / "settings.toml") << "[disc]\npath = \"" << escaped << "\"\n";
    auto shot = [&](int n) { return (d.dir / ("names_" + std::to_string(n) + ".png")).string(); };
    // The dashboard; "Browse For Disc"; the Latin-1 entry, "Use selected file".
    const std::string script = "size:1100x960;wait:8;shot:" + shot(1) + ";click:224,742;wait:5;shot:" + shot(2) +
                               ";click:274,417;wait:3;click:303,765;wait:4;shot:" + shot(3) + ";quit";
    const auto r = d.run({{"LNG_FORCE_USABLE_BOUNDS", "1280x720"},
                          {"LNG_SCRIPT", script},
                          {"HOME", d.dir.string()},
                          {"XDG_CURRENT_DESKTOP", ""},
                          {"DESKTOP_SESSION", ""}});
    EXPECT_EQ(r.code, 0) << r.output;
    for (int n = 1; n <= 3; ++n) ASSERT_TRUE(has(r.output, "[dbg] shot -> " + shot(n))) << r.output;
    EXPECT_FALSE(has(r.output, "Settings file ignored")) << r.output;
    // "PLAYSTATION  NTSC-U (game.toml)".
    EXPECT_REGION(shot(1), 20, 56, 320, 88, 0x9c5ff00f19c3a04bull);
    // Serial and Region "none on the disc"; File q"u#o=t[e]\é and two marks
    // (no font here draws 日本), ".cue".
    EXPECT_REGION(shot(1), 40, 584, 400, 704, 0x724d153b2999b340ull);
    // The browser's heading names every kind it lists; the listing:
    // "caf" + one mark + ".cue", demo.bin, the odd name.
    EXPECT_REGION(shot(2), 200, 236, 660, 284, 0x4a837488af0b2f20ull);
    EXPECT_REGION(shot(2), 220, 404, 620, 484, 0x66f27106efc56b5full);
    // The refusal wraps onto a second line inside the browser (its right
    // edge at 886), in the warning colour. Its words name a byte offset in
    // the test's own folder, and the File field above it that folder, so
    // neither is pinned as a picture.
    Shot s(shot(3));
    ASSERT_NE(s.px, nullptr);
    EXPECT_GT(count_near(s.px, s.w, 214, 706, 880, 728, 0xF5B23C), 50);
    EXPECT_GT(count_near(s.px, s.w, 214, 730, 880, 754, 0xF5B23C), 50);
    EXPECT_EQ(count_near(s.px, s.w, 886, 700, 1100, 760, 0xF5B23C), 0);
}

// The wizard says what is so of what the player picks: the BIOS this build
// ships, picked in the built-in browser, is named for what it is in the
// muted colour, with no warning against a retail dump's CRC; a track image
// picked for the disc gets the hint to prefer its cue sheet, wrapped onto a
// second line inside the wizard. (A track the program hands over, as it
// does for game.toml's cue sheet, gets none: the launcher's own tests.)
// Positions and colours come from the screenshots.
TEST(LauncherWindow, TheWizardSaysWhatIsSoOfTheBiosAndTheTrackPicked) {
    LauncherDir d("wizard_picks");
    const fs::path tools = make_generated_build_without_tools(d);
    const fs::path bios = d.dir / "wizard_bios.png", track = d.dir / "wizard_track.png";
    // "Browse BIOS", the bios folder, openbios.bin, "Use selected file";
    // "Browse Disc", "Use selected file" (the hint's demo.bin is in it).
    const std::string script = "size:1100x960;wait:8;click:449,351;wait:5;click:286,417;wait:3;click:286,417;"
                               "wait:3;click:303,765;wait:5;shot:" + bios.string() +
                               ";click:530,607;wait:5;click:303,765;wait:5;shot:" + track.string() + ";quit";
    const auto r = d.run({{"LNG_FORCE_USABLE_BOUNDS", "1280x720"},
                          {"LNG_SCRIPT", script},
                          {"KELVANE_BUILD_DIR", d.dir.string()},
                          {"PATH", tools.string()},
                          {"HOME", d.dir.string()},
                          {"XDG_CURRENT_DESKTOP", ""},
                          {"DESKTOP_SESSION", ""},
                          {"RECOMP_DISC_HINT", (d.dir / "demo" / "demo.bin").string()}});
    EXPECT_EQ(r.code, 0) << r.output;
    ASSERT_TRUE(has(r.output, "[dbg] shot -> " + track.string())) << r.output;
    const unsigned kOk = 0x46E39B, kBad = 0xF5B23C, kMuted = 0x8A93A6;
    Shot b(bios), t(track);
    ASSERT_NE(b.px, nullptr);
    ASSERT_NE(t.px, nullptr);
    // What colour shows where: "OK" beside the picked BIOS path and under
    // it "OpenBIOS, the BIOS this build ships (CRC OK)." muted, nothing in
    // the warning colour; the track hint's two lines, both inside the
    // popup's right edge (870).
    const struct {
        const Shot& shot;
        int x0, y0, x1, y1;
        unsigned rgb;
        bool some;  // else none
    } colours[] = {{b, 254, 342, 280, 362, kOk, true},   {b, 254, 376, 620, 396, kMuted, true},
                   {b, 254, 370, 846, 400, kBad, false}, {t, 254, 726, 846, 746, kBad, true},
                   {t, 254, 752, 846, 772, kBad, true},  {t, 846, 720, 1100, 780, kBad, false}};
    for (const auto& c : colours) {
        const int n = count_near(c.shot.px, c.shot.w, c.x0, c.y0, c.x1, c.y1, c.rgb);
        if (c.some) {
            EXPECT_GT(n, 20) << c.x0 << "," << c.y0;
        } else {
            EXPECT_EQ(n, 0) << c.x0 << "," << c.y0;
        }
    }
    EXPECT_REGION(bios, 250, 372, 850, 404, 0x2da0216cd99c473eull);
    EXPECT_REGION(track, 250, 720, 850, 780, 0xb4dc1aebe37b6c96ull);
}

// ---- memory-card slots and the settings a next start shows ----

// Card 1's "Enabled" unticked before PLAY stays unticked at the next start,
// and that start's PLAY keeps it off: after each run settings.toml says
// enable1 = false and the game never made card 1 (card 2, on, was made).
// Both pictures show the slot alike, its box with no tick (the accent
// colour a ticked box shows, as card 2's does).
TEST(LauncherWindow, ACardSlotSwitchedOffStaysOffAtTheNextStart) {
    CardRun r;
    const fs::path card1 = r.d.dir / "card1.mcd", card2 = r.d.dir / "card2.mcd";
    const fs::path shots[] = {r.d.dir / "switched_off.png", r.d.dir / "next_start.png"};
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        // The first start unticks card 1's box; the second clicks nothing.
        const std::string out = r.play(r.d.dir / "unused.mcd", run == 0 ? "click:592,506" : "wait:1", shots[run]);
        const std::string toml = read_file(r.d.dir / "settings.toml");
        const UserSettings s = cfg_load_settings(r.d.dir / "settings.toml");
        EXPECT_TRUE(s.enable1.has && !s.enable1.value) << toml;
        EXPECT_TRUE(s.enable2.has && s.enable2.value) << toml;
        EXPECT_FALSE(fs::exists(card1)) << out;
        EXPECT_TRUE(fs::exists(card2)) << out;
        Shot shot(shots[run]);
        ASSERT_NE(shot.px, nullptr) << out;
        EXPECT_EQ(count_near(shot.px, shot.w, 578, 492, 606, 520, 0x2E7DFF), 0) << "card 1 ticked";
        EXPECT_GT(count_near(shot.px, shot.w, 886, 492, 914, 520, 0x2E7DFF), 20) << "card 2 not ticked";
    }
    EXPECT_EQ(region_hash(shots[0], 440, 465, 740, 700), region_hash(shots[1], 440, 465, 740, 700));
}

// Card 2 an 18-byte file, which a run leaves out: its slot shows "No card"
// where a card's count of used blocks would be, all its squares free; card
// 1 (none yet: the game makes a blank one) shows "0 / 15". Pinned from
// the screenshot.
TEST(LauncherWindow, ACardFileTheRunLeavesOutShowsAsNoCard) {
    LauncherDir d("card_left_out");
    std::ofstream(d.dir / "card2.mcd", std::ios::binary) << std::string(18, 'x');
    const fs::path shot = d.dir / "left_out.png";
    const auto r = d.run({{"LNG_FORCE_USABLE_BOUNDS", "1280x720"},
                          {"LNG_SCRIPT", "size:1100x960;wait:6;shot:" + shot.string() + ";quit"}});
    EXPECT_EQ(r.code, 0) << r.output;
    ASSERT_TRUE(has(r.output, "[dbg] shot -> " + shot.string())) << r.output;
    EXPECT_REGION(shot, 880, 552, 1040, 584, 0x74fd36ec417f147bull);  // "No card"
    EXPECT_REGION(shot, 572, 552, 732, 584, 0x26a0e7db853377d9ull);   // "0 / 15"
    EXPECT_EQ(std::string(18, 'x'), read_file(d.dir / "card2.mcd"));
}

// "New" for card 1 answered (by the desktop dialog) with a FIFO: no
// question about replacing it; a box says the card was not made and why,
// the run's output says it too, and the FIFO stays. Pinned from the
// screenshot.
TEST(LauncherWindow, NewAnsweredWithAFifoSaysInTheWindowThatNoCardWasMade) {
    CardRun r;
    const fs::path fifo = r.d.dir / "pipe.mcd";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(r.bin / "zenity") << "#!/bin/sh\necho '" << fifo.string() << "'\n";
    fs::permissions(r.bin / "zenity", fs::perms::owner_all);
    const fs::path shot = r.d.dir / "not_made.png";
    const auto out = r.d.run({{"LNG_FORCE_USABLE_BOUNDS", "1280x720"},
                              {"LNG_SCRIPT", "size:1100x960;wait:6;click:655,657;wait:8;shot:" + shot.string() + ";quit"},
                              {"PATH", r.bin.string() + ":/usr/bin:/bin"},
                              {"XDG_CURRENT_DESKTOP", "test"}});
    EXPECT_EQ(out.code, 0) << out.output;
    EXPECT_TRUE(has(out.output, "kelvane: memory card " + fifo.string() +
                                    " not made: it is a FIFO, not a regular file, so it is left as it is\n"))
        << out.output;
    ASSERT_TRUE(has(out.output, "[dbg] shot -> " + shot.string())) << out.output;
    // The box's title, its first line (the path after it follows the test's
    // folder) and its OK.
    EXPECT_REGION(shot, 320, 376, 780, 408, 0xc7d261abef4e9078ull);
    EXPECT_REGION(shot, 340, 432, 620, 452, 0xe2de64b4d0599a26ull);
    EXPECT_REGION(shot, 340, 526, 470, 564, 0x9a82af96edf800c8ull);
    EXPECT_EQ(fs::symlink_status(fifo).type(), fs::file_type::fifo);
}

// The Antialiasing row offers what the setting holds, on or off: from Off
// a click shows the value the next start shows for what PLAY wrote, and a
// click there comes back to Off. The value's button in four pictures: Off,
// clicked (PLAY writes true), the next start, clicked (PLAY writes false).
TEST(LauncherWindow, TheAntialiasingRowOffersWhatTheNextStartShows) {
    LauncherDir d("antialiasing");
    std::ofstream(d.dir / "settings.toml") << "[video]\nantialiasing = false\n";
    const fs::path shot[] = {d.dir / "aa_off.png", d.dir / "aa_clicked.png", d.dir / "aa_next.png",
                             d.dir / "aa_back.png"};
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        // Each picture with the pointer away from the row (a click on the
        // header's empty space), so no hover colours the button.
        const std::string script = "view:settings;wait:2;click:300,85;wait:4;shot:" + shot[2 * run].string() +
                                   ";click:200,400;wait:2;click:300,85;wait:4;shot:" + shot[2 * run + 1].string() +
                                   ";view:dashboard;wait:2;click:620,594;wait:600";
        bool played = false;
        const std::string output = run_to_play(d, script, d.dir, game_entry_line, &played);
        EXPECT_TRUE(played) << output;
        const UserSettings s = cfg_load_settings(d.dir / "settings.toml");
        EXPECT_TRUE(s.antialiasing.has) << read_file(d.dir / "settings.toml");
        EXPECT_EQ(s.antialiasing.value, run == 0) << read_file(d.dir / "settings.toml");
    }
    // The button's pixels as they are ("Off" and "On" are too alike for
    // the coarse blocks): the same program on the same screen draws the
    // same text alike.
    auto value = [&](int i) {
        Shot s(shot[i]);
        std::string px;
        for (int y = 384; s.px && y < 416; ++y)
            px.append(reinterpret_cast<const char*>(s.px) + (static_cast<size_t>(y) * s.w + 150) * 3, 100 * 3);
        return px;
    };
    ASSERT_FALSE(value(0).empty());
    EXPECT_NE(value(0), value(1)) << "the click changed nothing";
    EXPECT_TRUE(value(1) == value(2)) << "the clicked value is not the one the next start shows";
    EXPECT_TRUE(value(3) == value(0)) << "the row does not come back to Off";
}

// A key name keybinds.ini does not know is named in one line for the
// launcher and the game it plays (they read the file once), and the file is
// left as the player wrote it.
TEST(LauncherWindow, AnUnknownKeyNameInKeybindsIsNamedOnceForTheLauncherAndTheGame) {
    LauncherDir d("unknown_key");
    const std::string keys = "[player1]\ncross = Banana\n";
    std::ofstream(d.dir / "keybinds.ini") << keys;
    bool played = false;
    const std::string output = run_to_play(d, "wait:2;click:620,594;wait:600", d.dir, game_entry_line, &played);
    EXPECT_TRUE(played) << output;
    const std::string line = "keybinds: unknown key 'Banana' ([player1] cross in " +
                             (d.dir / "keybinds.ini").string() + "); it binds nothing\n";
    const size_t first = output.find(line);
    EXPECT_NE(first, std::string::npos) << output;
    EXPECT_EQ(output.find(line, first + 1), std::string::npos) << "said twice\n" << output;
    EXPECT_EQ(read_file(d.dir / "keybinds.ini"), keys);
}

// ---- a display that hangs up ----
// The program's display forwards to the test's Xvfb and hangs up on chosen
// connections, as a busy X server now and then does right after accepting
// one. Each of SDL's video starts opens two: start-up's look for a display
// takes the program's 1st and 2nd, the launcher's or the game's window the
// 3rd and 4th; on the prompt's road each of its two boxes takes two more,
// so the built-in browser's window takes the 7th and 8th.

namespace {

// The launcher's road also with the launcher asked for by name
// (--launcher), and with SDL held to its x11 driver (SDL_VIDEODRIVER=x11),
// where a hang-up fails the start instead of falling back to "offscreen".
enum class Road { Launcher, LauncherByName, LauncherX11, GameWindow, Browser };

bool launcher_road(Road road) {
    return road == Road::Launcher || road == Road::LauncherByName || road == Road::LauncherX11;
}

// One run of a road through a display of the test's own that hangs up
// where `hang_up` says. With `wait_for_window`, until the road's window
// showed (then the program is interrupted) or the program went on without
// it; else until it ends or runs the game headless.
struct HangupRun {
    std::string output;
    std::string window;   // the window's id; empty: none showed
    std::string display;  // the program's DISPLAY
    int hangups = 0;      // connections hung up on
    ProcessExit ended;
};
// With `stop_at_hangups`, the program is sent SIGTERM once the display has
// hung up on that many connections.
HangupRun run_hanging_up(Road road, const std::function<bool(int)>& hang_up, bool wait_for_window,
                         int stop_at_hangups = 0) {
    HangupRun r;
    LauncherDir d("hangup");
    // The prompt's road: game.toml's disc is not there.
    if (road == Road::Browser) set_disc_line(d, "disc = \"discs/missing.cue\"");
    if (!d.start_display()) {
        ADD_FAILURE() << "Xvfb (installed by the set-up) did not start";
        return r;
    }
    HangupDisplay display(d.display, hang_up);
    if (!display.start()) {
        ADD_FAILURE() << "no display number was free for the hanging-up display";
        return r;
    }
    r.display = display.name();
    const fs::path empty_bin = d.dir / "nobin";
    fs::create_directories(empty_bin);
    // A bare server: no desktop session, no dialog program, so the prompt
    // is the built-in browser's window.
    ProcessOptions o = d.options({{"LNG_FORCE_USABLE_BOUNDS", "1280x720"},
                                  {"PSX_LAUNCHER_BOOT_TIMING", "1"},
                                  {"PATH", empty_bin.string()},
                                  {"XDG_CURRENT_DESKTOP", ""},
                                  {"DESKTOP_SESSION", ""}});
    for (auto& [name, value] : o.env)
        if (name == "DISPLAY") value = display.name();
    if (!launcher_road(road)) o.argv.push_back("--no-launcher");
    if (road == Road::LauncherByName) o.argv.push_back("--launcher");
    if (road == Road::LauncherX11) o.env.push_back({"SDL_VIDEODRIVER", "x11"});
    ChildProcess child;
    if (!child.start(o)) {
        ADD_FAILURE() << "the program did not start";
        return r;
    }
    std::atomic<bool> watched{false};
    bool stop_sent = false;
    std::thread stopper;
    if (stop_at_hangups > 0)
        stopper = std::thread([&] {
            const auto until = std::chrono::steady_clock::now() + kEventDeadline;
            while (!watched && display.hung_up() < stop_at_hangups && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (watched || display.hung_up() < stop_at_hangups) return;
            stop_sent = true;
            child.kill_group(SIGTERM);
        });
    r.output = watch(
        child,
        [&](const std::string& line) {
            // The window waited for, once the program is where it shows.
            const char* title = nullptr;
            if (launcher_road(road) && has(line, "mgt:first_swap")) title = "Kelvane Demo - Launcher";
            if (road == Road::GameWindow && game_entry_line(line)) title = "Kelvane Demo";
            if (road == Road::Browser) {
                if (line.rfind("Disc Image Not Found: ", 0) == 0) answer_box(d, "Disc Image Not Found");
                if (line.rfind("Kelvane Demo \xE2\x80\x94 game disc image needed: ", 0) == 0) {
                    answer_box(d, "game disc image needed");
                    title = kDiscPromptTitle;
                }
            }
            if (!wait_for_window) return game_entry_line(line);
            if (title) {
                r.window = wait_window(d, title);
                return true;
            }
            return game_entry_line(line) || has(line, "cannot be opened") || has(line, "no display (") ||
                   has(line, "the built-in browser has no window");
        },
        &r.ended);
    watched = true;
    if (stopper.joinable()) stopper.join();
    if (stop_at_hangups > 0 && !stop_sent)
        ADD_FAILURE() << "the display was not hung up on " << stop_at_hangups << " times:\n" << r.output;
    r.hangups = display.hung_up();
    return r;
}

const char* road_name(Road road) {
    switch (road) {
        case Road::Launcher: return "launcher";
        case Road::LauncherByName: return "launcher asked for by name";
        case Road::LauncherX11: return "launcher on SDL's x11 driver only";
        case Road::GameWindow: return "game window";
        case Road::Browser: return "built-in browser";
    }
    return "?";
}

}  // namespace

// A display that hangs up on one connection is still the one used: the
// start that met the hang-up is made afresh, and the road's window shows,
// whichever of its starts it was (start-up's look, or the window's own).
// On the prompt's road a hang-up on a box's connection (the screen's width
// asked for its text, or the box's own) leaves the box shown and answered,
// and the picker's window follows.
TEST(HangingUpDisplay, TheWindowOfEachRoadShowsWhenOneConnectionIsHungUpOn) {
    const struct {
        Road road;
        int connection;
    } cases[] = {{Road::Launcher, 1},    {Road::Launcher, 2},    {Road::Launcher, 3},    {Road::Launcher, 4},
                 {Road::LauncherX11, 1}, {Road::LauncherX11, 3}, {Road::GameWindow, 3},  {Road::GameWindow, 4},
                 {Road::Browser, 3},     {Road::Browser, 4},     {Road::Browser, 5},     {Road::Browser, 6},
                 {Road::Browser, 7},     {Road::Browser, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(road_name(c.road)) + ", connection " + std::to_string(c.connection));
        const int n = c.connection;
        const HangupRun r = run_hanging_up(c.road, [n](int k) { return k == n; }, true);
        ASSERT_FALSE(r.output.empty());
        EXPECT_EQ(r.hangups, 1) << r.output;
        EXPECT_FALSE(r.window.empty()) << r.output;
        EXPECT_FALSE(has(r.output, "cannot be opened")) << r.output;
        EXPECT_FALSE(has(r.output, "running headless")) << r.output;
        // A connection hung up on before the program wrote to it is no
        // request to stop.
        EXPECT_FALSE(has(r.output, "SIGPIPE")) << r.output;
        EXPECT_FALSE(has(r.output, "[test: no end within")) << r.output;
    }
}

// A display that hangs up on every connection (or on every one after
// start-up's look) is given up after a few tries, with one line that names
// it and says what the program does instead; the program does not wait
// with a window nobody sees.
TEST(HangingUpDisplay, ADisplayThatKeepsHangingUpIsNamedWithWhatTheProgramDoesInstead) {
    const struct {
        Road road;
        int from;  // every connection from this one on is hung up on
        int status;
        std::vector<const char*> lines;  // each once, in this order
    } cases[] = {
        {Road::Launcher, 1, 0, {"kelvane: display DISPLAY cannot be opened (*); running headless, as --headless does"}},
        {Road::Launcher,
         3,
         1,
         {"kelvane: display DISPLAY cannot be opened (*); the launcher cannot be shown, so the game starts without it",
          "kelvane: display DISPLAY cannot be opened (*); the game's window cannot be shown; exiting."}},
        {Road::LauncherByName, 1, 1, {"kelvane: --launcher needs a display: display DISPLAY cannot be opened (*); exiting."}},
        {Road::LauncherByName, 3, 1, {"kelvane: --launcher needs a display: display DISPLAY cannot be opened (*); exiting."}},
        {Road::LauncherX11, 3, 1,
         {"kelvane: display DISPLAY cannot be opened (no video driver starts; 8 tries); the launcher cannot be shown, so "
          "the game starts without it",
          "kelvane: display DISPLAY cannot be opened (no video driver starts; 8 tries); the game's window cannot be "
          "shown; exiting."}},
        {Road::GameWindow, 3, 1, {"kelvane: display DISPLAY cannot be opened (*); the game's window cannot be shown; exiting."}},
        {Road::Browser,
         7,
         1,
         {"kelvane: display DISPLAY cannot be opened (*); the built-in browser is not shown.",
          "kelvane: no disc image selected; exiting."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(road_name(c.road)) + ", from connection " + std::to_string(c.from));
        const int from = c.from;
        const HangupRun r = run_hanging_up(c.road, [from](int k) { return k >= from; }, false);
        ASSERT_FALSE(r.output.empty());
        EXPECT_FALSE(has(r.output, "[test: no end within")) << r.output;
        EXPECT_FALSE(has(r.output, "SIGPIPE")) << r.output;
        EXPECT_GT(r.hangups, 1) << r.output;
        // Headless, the game runs until the test interrupts it.
        if (c.status == 0) {
            EXPECT_TRUE(has(r.output, "kelvane: headless frontend enabled\n")) << r.output;
        }
        EXPECT_EQ(r.ended.code, c.status) << r.output;
        std::vector<std::string> said;
        std::istringstream in(r.output);
        for (std::string l; std::getline(in, l);)
            if (has(l, "cannot be opened") || has(l, "no disc image selected")) said.push_back(l);
        ASSERT_EQ(said.size(), c.lines.size()) << r.output;
        for (size_t i = 0; i < said.size(); ++i) {
            // The display named is the program's own.
            std::string pattern = c.lines[i];
            if (const size_t at = pattern.find("DISPLAY"); at != std::string::npos) pattern.replace(at, 7, r.display);
            EXPECT_EQ(fnmatch(pattern.c_str(), said[i].c_str(), 0), 0) << said[i] << "\n" << r.output;
        }
    }
}

// A stop signal while a display that keeps hanging up is being tried again
// ends the tries and the program with the signal's line: no line gives the
// display up, and nothing is started without it.
TEST(HangingUpDisplay, AStopWhileTheDisplayIsTriedAgainEndsTheProgramWithTheStopsLine) {
    const struct {
        Road road;
        int from;  // every connection from this one on is hung up on
        const char* where;
    } cases[] = {
        {Road::Launcher, 1, "start-up's look for a display"},
        {Road::Launcher, 3, "the launcher's"},
        {Road::GameWindow, 3, "the game's window's"},
        {Road::Browser, 7, "the built-in browser's"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.where) + " starts, from connection " + std::to_string(c.from));
        const int from = c.from;
        // A start opens at most two connections: a third hang-up is at
        // least the second start.
        const HangupRun r = run_hanging_up(c.road, [from](int k) { return k >= from; }, false, 3);
        ASSERT_FALSE(r.output.empty());
        EXPECT_FALSE(has(r.output, "[test: no end within")) << r.output;
        EXPECT_TRUE(has(r.output, "kelvane: SIGTERM (signal 15) ended the run\n")) << r.output;
        EXPECT_EQ(r.ended.code, 0) << r.output;
        EXPECT_FALSE(has(r.output, "cannot be opened")) << r.output;
        EXPECT_FALSE(has(r.output, "cannot be shown")) << r.output;
        EXPECT_FALSE(has(r.output, "running headless")) << r.output;
        EXPECT_FALSE(has(r.output, "no file picker could be shown")) << r.output;
        EXPECT_FALSE(has(r.output, "kelvane: headless frontend enabled")) << r.output;
        // At most the start after the third (a start opens two connections
        // at most) of the eight a display is given.
        EXPECT_LE(r.hangups, 3 + 2) << r.output;
    }
}
