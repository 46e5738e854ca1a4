// The built program run as a child process in a temporary directory: each
// start-up failure ends with its line and exit status 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/process.h"

#include <csignal>
#include <chrono>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A directory holding the program (hard-linked, so that it finds its own
// files beside itself) and whatever a case puts there.
struct RunDir {
    fs::path dir;
    // Outside the build tree: the program also looks for game.toml and the
    // BIOS in the folders above its own, and the build folder has both.
    explicit RunDir(const std::string& name) {
        dir = fs::temp_directory_path() / ("kelvane_host_e2e_" + std::to_string(getpid())) / name;
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::error_code ec;
        fs::create_hard_link(KELVANE_RUNTIME, dir / "psx-runtime", ec);
        if (ec) fs::copy_file(KELVANE_RUNTIME, dir / "psx-runtime");
    }
    ~RunDir() {
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::remove(dir.parent_path(), ec);  // only once it is empty
    }
    RunDir(const RunDir&) = delete;
    RunDir& operator=(const RunDir&) = delete;
    void add_shipped_bios() const {
        fs::create_directories(dir / "bios");
        std::error_code ec;
        fs::create_hard_link(KELVANE_GUEST_BIOS, dir / "bios" / "openbios.bin", ec);
        if (ec) fs::copy_file(KELVANE_GUEST_BIOS, dir / "bios" / "openbios.bin");
    }
    // The demo's game.toml with one line replaced (or removed with "").
    void add_game_toml(const std::string& from, const std::string& to) const {
        std::string text = read_file(KELVANE_DEMO_TOML);
        const size_t at = text.find(from);
        if (at != std::string::npos) text.replace(at, from.size(), to);
        write_file(dir / "game.toml", text);
    }

    struct Result {
        int code;
        std::string output;
    };
    Result run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) const {
        ProcessOptions o;
        o.argv = {(dir / "psx-runtime").string()};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.cwd = dir.string();
        o.env = std::move(env);
        Result r{-1, {}};
        const ProcessResult p =
            platform_process_run(o, [&](const std::string& line) { r.output += line + "\n"; }, 60000);
        r.code = p.started && !p.timed_out ? p.exit.code : -1;
        return r;
    }
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Whether this build has compiled BIOS code (it does once the generated
// modules are linked in); cases past BIOS selection need it.
bool program_has_compiled_bios() {
    static int known = -1;
    if (known < 0) {
        RunDir d("probe");
        d.add_shipped_bios();
        known = has(d.run({"--headless", "--netplay"}).output, "no BIOS selected") ? 0 : 1;
    }
    return known == 1;
}

}  // namespace

TEST(EndToEnd, UnreadableGameDescription) {
    RunDir d("bad_toml");
    write_file(d.dir / "broken.toml", "[game\nname = ");
    auto r = d.run({"--headless", "--game", "broken.toml"});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: failed to load --game " + (d.dir / "broken.toml").string() + ": "))
        << r.output;

    // The default game.toml beside the program fails the same way.
    write_file(d.dir / "game.toml", "[game]\nname = 3\n");
    r = d.run({"--headless"});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: failed to load --game " + (d.dir / "game.toml").string())) << r.output;
}

TEST(EndToEnd, NoBios) {
    RunDir d("no_bios");
    auto r = d.run({"--headless"});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: main() entered")) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: no BIOS selected; exiting.")) << r.output;
}

TEST(EndToEnd, BiosMismatch) {
    RunDir d("mismatch");
    d.add_game_toml("openbios = true", "openbios = false");
    write_file(d.dir / "other.bin", std::string(524288, '\x5A'));
    auto r = d.run({"--headless", "--bios", "other.bin"});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "BIOS Mismatch: That BIOS (524288 bytes, CRC32 ")) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: no BIOS selected; exiting.")) << r.output;
}

TEST(EndToEnd, SettingsWithSyntaxErrorIsMovedAside) {
    RunDir d("bad_settings");
    write_file(d.dir / "settings.toml", "[video\n");
    auto r = d.run({"--headless"});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "Settings file ignored: settings.toml has a TOML syntax error")) << r.output;
    EXPECT_TRUE(fs::exists(d.dir / "settings.toml.bad"));
    EXPECT_FALSE(fs::exists(d.dir / "settings.toml"));
}

TEST(EndToEnd, MemcardDirThatCannotBeCreated) {
    RunDir d("memcard");
    write_file(d.dir / "afile", "x");
    auto r = d.run({"--headless", "--memcard-dir", "afile/cards"});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: cannot create --memcard-dir " + (d.dir / "afile" / "cards").string()))
        << r.output;
}

TEST(EndToEnd, NoDiscWithGameDescription) {
    if (!program_has_compiled_bios()) GTEST_SKIP() << "no compiled BIOS in this build";
    RunDir d("no_disc");
    d.add_shipped_bios();
    d.add_game_toml("disc = ", "# disc = ");
    auto r = d.run({"--headless"});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: no disc image selected; exiting.")) << r.output;
    EXPECT_TRUE(has(r.output, "Supply it on the command line:  ")) << r.output;
}

TEST(EndToEnd, DiscThatCannotBeMounted) {
    if (!program_has_compiled_bios()) GTEST_SKIP() << "no compiled BIOS in this build";
    RunDir d("unmountable");
    d.add_shipped_bios();
    // An empty file opens, but there is nothing for the drive to mount.
    write_file(d.dir / "empty.bin", "");
    auto r = d.run({"--headless", "--disc", "empty.bin"});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "Disc Could Not Be Mounted: ")) << r.output;
}

TEST(EndToEnd, NetplayRequestIsRefused) {
    if (!program_has_compiled_bios()) GTEST_SKIP() << "no compiled BIOS in this build";
    RunDir d("netplay");
    d.add_shipped_bios();
    // Without a disc there is no verified disc to play online with.
    auto r = d.run({"--headless", "--netplay"});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: netplay refused — no verified disc TOC fingerprint")) << r.output;
    // With the demo disc the request gets as far as starting a session,
    // which this build cannot do; PSX_NETPLAY asks the same as --netplay.
    d.add_game_toml("", "");
    r = d.run({"--headless"}, {{"PSX_NETPLAY", "1"}});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: netplay start failed (-1)") || has(r.output, "kelvane: netplay refused"))
        << r.output;
    EXPECT_FALSE(has(r.output, "executing from PC")) << r.output;
}

namespace {

// Starts the program on the demo (its game.toml beside it, the shipped BIOS
// in bios/), waits for `frames` FPS-readout lines, interrupts it with
// SIGINT and returns its exit and output. `ready` runs while it is running.
struct DemoRun {
    int code = -1;
    std::string output;
    bool started_guest = false;
    bool no_drive = false;
    std::vector<unsigned long long> frame_counts;
};

DemoRun run_demo(const RunDir& d, std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env,
                 int readouts, const std::function<void()>& ready = {}) {
    DemoRun out;
    ProcessOptions o;
    o.argv = {(d.dir / "psx-runtime").string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = d.dir.string();
    o.env = std::move(env);
    o.env.emplace_back("PSX_FPS_TELEMETRY", "1");
    ChildProcess child;
    if (!child.start(o)) return out;
    std::string line;
    while (child.read_line(line)) {
        out.output += line + "\n";
        if (has(line, "executing from PC=")) out.started_guest = true;
        if (has(line, "Disc Could Not Be Mounted")) out.no_drive = true;
        const size_t at = line.find("| frames: ");
        if (line.rfind("[FPS] game:", 0) == 0 && at != std::string::npos) {
            out.frame_counts.push_back(std::stoull(line.substr(at + 10)));
            if (static_cast<int>(out.frame_counts.size()) == readouts) {
                if (ready) ready();
                ::kill(child.pid(), SIGINT);
            }
        }
    }
    out.code = child.wait().code;
    return out;
}

struct Ppm {
    int w = 0, h = 0;
    std::vector<unsigned char> px;
};

Ppm read_ppm(const fs::path& p) {
    Ppm out;
    std::ifstream in(p, std::ios::binary);
    std::string magic;
    int maxv = 0;
    in >> magic >> out.w >> out.h >> maxv;
    in.get();
    if (magic != "P6" || out.w <= 0 || out.h <= 0) return Ppm{};
    out.px.resize(static_cast<size_t>(out.w) * out.h * 3);
    in.read(reinterpret_cast<char*>(out.px.data()), static_cast<std::streamsize>(out.px.size()));
    return out;
}

// Share of the demo's background (red and green 8, pulsing blue) among
// every seventh pixel of the screen.
bool mostly_background(const Ppm& s, size_t* background, size_t* total) {
    *background = *total = 0;
    for (size_t i = 0; i + 2 < s.px.size(); i += 3 * 7) {
        ++*total;
        if (s.px[i] == 8 && s.px[i + 1] == 8 && s.px[i + 2] >= 40) ++*background;
    }
    return *total && *background * 2 > *total;
}

// Xvfb on a display of its own: it picks a free number and tells it on
// stdout.
std::unique_ptr<ChildProcess> start_own_xvfb(const std::string& screen, std::string* display) {
    auto xvfb = std::make_unique<ChildProcess>();
    ProcessOptions xo;
    xo.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", screen, "-s", "0", "-nolisten", "tcp"};
    xo.output = ProcessOptions::Output::StdoutPipe;
    std::string number;
    if (!xvfb->start(xo) || !xvfb->read_line(number) || number.empty()) return nullptr;
    *display = ":" + number;
    return xvfb;
}

}  // namespace

TEST(EndToEnd, HeadlessBootRunsTheDemoUntilInterrupted) {
    if (!program_has_compiled_bios()) GTEST_SKIP() << "no compiled BIOS in this build";
    RunDir d("headless_demo");
    d.add_shipped_bios();
    d.add_game_toml("", "");
    DemoRun r = run_demo(d, {"--headless"}, {}, 2);
    // (Two readouts a second apart: the frame count goes on rising.)
    if (r.no_drive) GTEST_SKIP() << "no CD-ROM drive in this build";
    EXPECT_TRUE(r.started_guest) << r.output;
    ASSERT_EQ(r.frame_counts.size(), 2u) << r.output;
    EXPECT_GT(r.frame_counts[1], r.frame_counts[0]);
    // SIGINT leaves through the normal shut-down: the run returns, the exit
    // trace is written and the status is 0.
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: headless frontend enabled")) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane runtime: execution completed")) << r.output;
    EXPECT_TRUE(fs::exists(d.dir / "psx_cps_exit_trace.json"));
}

TEST(EndToEnd, WindowedRunPresentsTheDemo) {
    if (!program_has_compiled_bios()) GTEST_SKIP() << "no compiled BIOS in this build";
    if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "no Xvfb";
    RunDir d("windowed_demo");
    d.add_shipped_bios();
    d.add_game_toml("", "");
    std::string display;
    std::unique_ptr<ChildProcess> xvfb_owner = start_own_xvfb("800x600x24", &display);
    ASSERT_TRUE(xvfb_owner);
    ChildProcess& xvfb = *xvfb_owner;

    const fs::path shot = d.dir / "screen.ppm";
    std::string shot_log;
    size_t background = 0, total = 0;
    // The system's GL and D-Bus libraries keep allocations to the end. The
    // boot's accelerated frames present rarely, so a busy machine may need
    // a few looks before the picture is up.
    DemoRun r = run_demo(d, {}, {{"DISPLAY", display}, {"ASAN_OPTIONS", "detect_leaks=0"}}, 1, [&] {
        for (int i = 0; i < 20; ++i) {
            ProcessOptions so;
            so.argv = {"python3", KELVANE_XSHOT, shot.string()};
            so.env = {{"DISPLAY", display}};
            platform_process_run(so, [&](const std::string& l) { shot_log += l + "\n"; }, 20000);
            if (mostly_background(read_ppm(shot), &background, &total)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    xvfb.kill_group(SIGTERM);
    xvfb.wait();
    if (r.no_drive) GTEST_SKIP() << "no CD-ROM drive in this build";
    EXPECT_EQ(r.code, 0) << r.output;
    ASSERT_TRUE(fs::exists(shot)) << shot_log;

    // The demo's background fills the letter-boxed picture: most of the
    // screen shows it.
    EXPECT_GT(background * 2, total) << background << " of " << total << "\n" << r.output;
}

namespace {

// Pixels of the demo's square (warm colour: much red, little blue) in the
// right-most tenth of the picture, in the band of rows it moves along (the
// letter box is pure black, the picture never is).
size_t square_at_right_edge(const Ppm& s) {
    int left = s.w, right = -1, top = s.h, bottom = -1;
    for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x) {
            const unsigned char* p = &s.px[(static_cast<size_t>(y) * s.w + x) * 3];
            if (p[0] | p[1] | p[2]) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    size_t n = 0;
    if (right < 0) return 0;
    const int from = right - (right - left) / 10;
    const int y0 = top + (bottom - top) * 35 / 100, y1 = top + (bottom - top) * 55 / 100;
    for (int y = y0; y <= y1; ++y)
        for (int x = from; x <= right; ++x) {
            const unsigned char* p = &s.px[(static_cast<size_t>(y) * s.w + x) * 3];
            if (p[0] > 180 && p[1] > 30 && p[2] < 100) ++n;
        }
    return n;
}

uint32_t card_start_count(const fs::path& card) {
    const std::string img = read_file(card);
    if (img.size() != 131072 || img.compare(64 * 128, 4, "KDEM") != 0) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(static_cast<unsigned char>(img[64 * 128 + 4 + i])) << (8 * i);
    return v;
}

}  // namespace

// The keyboard drives pad 1: holding Right moves the demo's square to the
// right edge. The demo counts its starts on card 1, which stays in the
// program's folder from one run to the next.
TEST(EndToEnd, WindowedRunTakesTheKeyboardAndKeepsTheCard) {
    if (!program_has_compiled_bios()) GTEST_SKIP() << "no compiled BIOS in this build";
    if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "no Xvfb";
    RunDir d("windowed_keys");
    d.add_shipped_bios();
    d.add_game_toml("", "");
    std::string display;
    std::unique_ptr<ChildProcess> xvfb_owner = start_own_xvfb("640x480x24", &display);
    ASSERT_TRUE(xvfb_owner);
    ChildProcess& xvfb = *xvfb_owner;
    const std::vector<std::pair<std::string, std::string>> env = {{"DISPLAY", display},
                                                                  {"ASAN_OPTIONS", "detect_leaks=0"}};
    auto tool = [&](std::vector<std::string> argv, std::string& log) {
        ProcessOptions so;
        so.argv = std::move(argv);
        so.env = {{"DISPLAY", display}};
        platform_process_run(so, [&](const std::string& l) { log += l + "\n"; }, 20000);
    };

    const fs::path before = d.dir / "before.ppm", after = d.dir / "after.ppm";
    std::string log;
    // Right is held a second at a time until the square reaches the edge
    // (a sanitizer build runs the demo at a fraction of full speed).
    DemoRun r = run_demo(d, {}, env, 1, [&] {
        tool({"python3", KELVANE_XSHOT, before.string()}, log);
        for (int i = 0; i < 30; ++i) {
            tool({"python3", KELVANE_XKEYS, "1000", "Right"}, log);
            tool({"python3", KELVANE_XSHOT, after.string()}, log);
            if (square_at_right_edge(read_ppm(after)) > 20) break;
        }
    });
    if (r.no_drive) {
        xvfb.kill_group(SIGTERM);
        xvfb.wait();
        GTEST_SKIP() << "no CD-ROM drive in this build";
    }
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(square_at_right_edge(read_ppm(before)), 0u) << log;
    EXPECT_GT(square_at_right_edge(read_ppm(after)), 20u) << log << r.output;
    EXPECT_TRUE(fs::exists(d.dir / "input.ini"));
    EXPECT_TRUE(fs::exists(d.dir / "keybinds.ini"));
    EXPECT_EQ(card_start_count(d.dir / "card1.mcd"), 1u);

    // The second start is counted once the demo has booted; a slow build
    // takes a while to get there.
    DemoRun again = run_demo(d, {}, env, 1, [&] {
        for (int i = 0; i < 200 && card_start_count(d.dir / "card1.mcd") < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    xvfb.kill_group(SIGTERM);
    xvfb.wait();
    EXPECT_EQ(again.code, 0) << again.output;
    EXPECT_EQ(card_start_count(d.dir / "card1.mcd"), 2u) << "the card is kept across runs";
}
