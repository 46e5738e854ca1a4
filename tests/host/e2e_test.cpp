// The built program run as a child process in a temporary directory: each
// start-up failure ends with its line and exit status 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "devices/disc_fixture.h"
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
    // A second broken file keeps the first one: both are there afterwards.
    write_file(d.dir / "settings.toml", "[audio\n");
    r = d.run({"--headless"});
    EXPECT_TRUE(has(r.output, "The broken file was preserved as:\n" + (d.dir / "settings.toml.bad.1").string()))
        << r.output;
    EXPECT_EQ(read_file(d.dir / "settings.toml.bad"), "[video\n");
    EXPECT_EQ(read_file(d.dir / "settings.toml.bad.1"), "[audio\n");
}

// Configuration files that are pipes or links to a device, or that the TOML
// library cannot be trusted with, end start-up at once with a message.
TEST(EndToEnd, SpecialAndHostileConfigurationFilesNeverHangOrCrash) {
    RunDir d("special_files");
    ASSERT_EQ(::mkfifo((d.dir / "fifo.toml").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", d.dir / "zero.toml");
    write_file(d.dir / "deep.toml", "a = " + std::string(47000, '['));
    write_file(d.dir / "bytes.toml", std::string("\x27\x8B\x27", 3));
    struct Case {
        const char* file;
        const char* says;
    } cases[] = {
        {"fifo.toml", "not a regular file (a pipe (FIFO))"},
        {"zero.toml", "not a regular file (a character device)"},
        {"deep.toml", "nested more than 64 levels deep"},
        {"bytes.toml", "not valid UTF-8 (TOML files must be UTF-8)"},
    };
    for (const Case& c : cases) {
        auto r = d.run({"--headless", "--game", c.file});
        EXPECT_EQ(r.code, 1) << r.output;
        EXPECT_TRUE(has(r.output, "kelvane: failed to load --game " + (d.dir / c.file).string() + ": ")) << r.output;
        EXPECT_TRUE(has(r.output, c.says)) << r.output;
    }
    // The same as settings.toml: ignored with the reason, moved aside.
    for (const Case& c : cases) {
        fs::rename(d.dir / c.file, d.dir / "settings.toml");
        auto r = d.run({"--headless"});
        EXPECT_TRUE(has(r.output, "Settings file ignored: settings.toml could not be used (")) << r.output;
        EXPECT_TRUE(has(r.output, c.says)) << r.output;
        EXPECT_FALSE(fs::exists(fs::symlink_status(d.dir / "settings.toml"))) << c.file;
    }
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

// A disc the built-in BIOS cannot boot ends the run with what failed and
// status 1, not with a completed run.
TEST(EndToEnd, DiscTheBiosCannotBootSaysWhy) {
    if (!program_has_compiled_bios()) GTEST_SKIP() << "no compiled BIOS in this build";
    using fixture::IsoLayout;
    auto rename_cnf = [](std::vector<uint8_t> iso) {
        const std::string from = "SYSTEM.CNF;1";
        auto at = std::search(iso.begin(), iso.end(), from.begin(), from.end());
        if (at != iso.end()) at[9] = 'X';  // SYSTEM.CXF: no SYSTEM.CNF on the disc
        return iso;
    };
    auto exe_outside_ram = [] {
        std::vector<uint8_t> iso = fixture::make_iso("BOOT = cdrom:\\DATA.BIN;1\r\n");
        uint8_t* h = iso.data() + IsoLayout::kData * 2048;
        std::memcpy(h, "PS-X EXE", 8);
        fixture::put_le32(h + 0x18, 0x80001000);  // over the kernel
        fixture::put_le32(h + 0x1C, 2048);
        return iso;
    };
    struct Case {
        std::vector<uint8_t> iso;
        std::string says;
    } cases[] = {
        {rename_cnf(fixture::make_iso()), "disc has no SYSTEM.CNF (and no PSX.EXE to start instead)"},
        {fixture::make_iso("\x01\x02 garbage\r\nTCB = 4\r\n"),
         "SYSTEM.CNF on the disc has no BOOT line (and there is no PSX.EXE to start instead)"},
        {fixture::make_iso(), "boot executable \"\\SLES_999.99;1\" named by SYSTEM.CNF is not on the disc"},
        {fixture::make_iso("BOOT = cdrom:\\SMALL.TXT;1\r\n"), "boot executable \"\\SMALL.TXT;1\" is not a PS-X EXE"},
        {exe_outside_ram(), "boot executable \"\\DATA.BIN;1\" puts its text at 0x80001000 (2048 bytes), outside "
                            "user RAM (0x80010000 to 0x801FC000)"},
    };
    for (const Case& c : cases) {
        RunDir d("boot_failure");
        d.add_shipped_bios();
        fixture::write_file(d.dir / "disc.iso", c.iso);
        // A link planted under the exit trace's name is replaced, never
        // written through.
        write_file(d.dir / "victim.txt", "precious");
        fs::create_symlink(d.dir / "victim.txt", d.dir / "psx_cps_exit_trace.json");
        auto r = d.run({"--headless", "--disc", "disc.iso"});
        EXPECT_EQ(r.code, 1) << r.output;
        EXPECT_TRUE(has(r.output, "kelvane: the BIOS could not boot the disc: " + c.says)) << r.output;
        EXPECT_FALSE(has(r.output, "execution completed")) << r.output;
        EXPECT_EQ(read_file(d.dir / "victim.txt"), "precious");
        EXPECT_FALSE(fs::is_symlink(d.dir / "psx_cps_exit_trace.json"));
        EXPECT_TRUE(has(read_file(d.dir / "psx_cps_exit_trace.json"), "\"final_pc\": \"0x00000000\""));
    }
}

// A cue sheet or a local executable that is a pipe is never opened (the
// open would block start-up for good).
TEST(EndToEnd, PipesGivenAsDiscOrExecutableNeverBlock) {
    if (!program_has_compiled_bios()) GTEST_SKIP() << "no compiled BIOS in this build";
    RunDir d("pipes");
    d.add_shipped_bios();
    ASSERT_EQ(::mkfifo((d.dir / "pipe.cue").c_str(), 0600), 0);
    auto r = d.run({"--headless", "--disc", "pipe.cue"});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "not a regular file (a pipe (FIFO))")) << r.output;

    // A sheet whose FILE is a folder is not found, verified and then
    // unmountable: the refusal says what the FILE is.
    fs::create_directories(d.dir / "folder.bin");
    write_file(d.dir / "folder.cue", "FILE \"folder.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    r = d.run({"--headless", "--disc", "folder.cue"});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "\"folder.bin\" is a directory")) << r.output;
    EXPECT_FALSE(has(r.output, "found and verified")) << r.output;

    ASSERT_EQ(::mkfifo((d.dir / "pipe.exe").c_str(), 0600), 0);
    const std::string demo = read_file(KELVANE_DEMO_TOML);
    const size_t at = demo.find("exe = \"");
    ASSERT_NE(at, std::string::npos);
    d.add_game_toml(demo.substr(at, demo.find('\n', at) - at), "exe = \"" + (d.dir / "pipe.exe").string() + "\"");
    r = d.run({"--headless"});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "could not auto-detect from EXE header")) << r.output;
    // With the header values given, start-up gets as far as guarding the
    // executable's text (which reads the file) and on to the netplay refusal.
    d.add_game_toml(demo.substr(at, demo.find('\n', at) - at),
                    "exe = \"" + (d.dir / "pipe.exe").string() +
                        "\"\nload_address = \"0x80010000\"\nentry_pc = \"0x80010000\"\ntext_size = \"0x1000\"");
    r = d.run({"--headless", "--netplay"});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: netplay")) << r.output;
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
    // A display of our own: Xvfb picks a free number and tells it on stdout.
    ChildProcess xvfb;
    ProcessOptions xo;
    xo.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-s", "0", "-nolisten", "tcp"};
    xo.output = ProcessOptions::Output::StdoutPipe;
    ASSERT_TRUE(xvfb.start(xo));
    std::string number;
    ASSERT_TRUE(xvfb.read_line(number));
    const std::string display = ":" + number;

    const fs::path shot = d.dir / "screen.ppm";
    std::string shot_log;
    // The system's GL and D-Bus libraries keep allocations to the end.
    DemoRun r = run_demo(d, {}, {{"DISPLAY", display}, {"ASAN_OPTIONS", "detect_leaks=0"}}, 1, [&] {
        ProcessOptions so;
        so.argv = {"python3", KELVANE_XSHOT, shot.string()};
        so.env = {{"DISPLAY", display}};
        platform_process_run(so, [&](const std::string& l) { shot_log += l + "\n"; }, 20000);
    });
    xvfb.kill_group(SIGTERM);
    xvfb.wait();
    if (r.no_drive) GTEST_SKIP() << "no CD-ROM drive in this build";
    EXPECT_EQ(r.code, 0) << r.output;
    ASSERT_TRUE(fs::exists(shot)) << shot_log;

    // The demo's background (red and green 8, pulsing blue) fills the
    // letter-boxed picture: most of the screen shows it.
    std::ifstream in(shot, std::ios::binary);
    std::string magic;
    int w = 0, h = 0, maxv = 0;
    in >> magic >> w >> h >> maxv;
    in.get();
    ASSERT_EQ(magic, "P6");
    std::vector<unsigned char> px(static_cast<size_t>(w) * h * 3);
    in.read(reinterpret_cast<char*>(px.data()), static_cast<std::streamsize>(px.size()));
    size_t background = 0, total = 0;
    for (size_t i = 0; i + 2 < px.size(); i += 3 * 7) {
        ++total;
        if (px[i] == 8 && px[i + 1] == 8 && px[i + 2] >= 40) ++background;
    }
    EXPECT_GT(background * 2, total) << background << " of " << total << "\n" << r.output;
}
