// The built program run as a child process in a temporary directory: each
// start-up failure ends with its line and exit status 1.
#include <gtest/gtest.h>

#include "test_files.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "gpu/screen_filter.h"
#include "host/cmdline.h"
#include "host/osd.h"
#include "devices/disc_fixture.h"
#include "game_boot.h"
#include "own_display.h"
#include "shot_pixels.h"
#include "signalled_run.h"
#include "test_child.h"
#include "x_screen.h"
#include "platform/process.h"
#include "deadline.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <csignal>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace {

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
        // The demo's files, which its game.toml names relative to the folder.
        const fs::path build = fs::path(KELVANE_DEMO_TOML).parent_path();
        fs::create_directory_symlink(build / "demo", dir / "demo");
        fs::create_directory_symlink(build / "translations", dir / "translations");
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
        args.insert(args.begin(), (dir / "psx-runtime").string());
        const ProcessOptions o = test_child_options(std::move(args), dir, std::move(env));
        Result r{-1, {}};
        const ProcessResult p =
            platform_process_run(o, [&](const std::string& line) { r.output += line + "\n"; }, kEventDeadlineMs);
        r.code = p.started && !p.timed_out ? p.exit.code : -1;
        return r;
    }
};

// Ends a watched child that has not reached its event by the deadline (a
// sanitizer build on a busy 2-core machine meets it), so that a stuck run
// fails with its output instead of running into the test harness's limit.
class Deadline {
public:
    Deadline(ChildProcess& child, std::chrono::seconds limit) {
        thread_ = std::thread([this, &child, limit] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
                passed_ = true;
                child.kill_group(SIGKILL);
            }
        });
    }
    ~Deadline() { stop(); }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    bool passed() const { return passed_; }

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::atomic<bool> passed_{false};
    std::thread thread_;
};

// Runs one of the X tools (screenshot, keys, window size) on `display` to
// its end from the run's folder, its lines added to `log`.
void x_tool(const fs::path& dir, const std::string& display, std::vector<std::string> argv, std::string& log) {
    platform_process_run(test_child_options(std::move(argv), dir, {{"DISPLAY", display}}),
                         [&](const std::string& l) { log += l + "\n"; }, kEventDeadlineMs);
}

// Kinds of the freeze dumps a run left in its folder.
std::vector<std::string> freeze_dump_kinds(const fs::path& dir) {
    std::vector<std::string> kinds;
    for (const std::string& text : freeze_dump_texts(dir)) kinds.push_back(freeze_dump_kind(text));
    return kinds;
}

}  // namespace

TEST(EndToEnd, UnreadableGameDescription) {
    RunDir d("bad_toml");
    write_file(d.dir / "broken.toml", "[game\nname = ");
    auto r = d.run({"--headless", "--game", "broken.toml"});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: failed to load --game " + (d.dir / "broken.toml").string() + ": "))
        << r.output;

    // The default game.toml beside the program fails the same way, named
    // as found: no --game was given.
    write_file(d.dir / "game.toml", "[game]\nname = 3\n");
    r = d.run({"--headless"});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: failed to load game config " + (d.dir / "game.toml").string() + ": "))
        << r.output;
    EXPECT_FALSE(has(r.output, "--game")) << r.output;
}

// A game.toml beside the program that leads to no file is refused with its
// reason, the path named once, instead of a bare BIOS boot that ends with
// an empty drive.
TEST(EndToEnd, AGameDescriptionThatIsALinkToNothingIsRefusedWithItsReason) {
    const struct {
        const char* what;
        const char* target;
        const char* reason;
    } cases[] = {
        {"dangling link", "gone.toml", "cannot open (No such file or directory)"},
        {"link loop", "game.toml", "cannot open (Too many levels of symbolic links)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunDir d("game_toml_link");
        d.add_shipped_bios();
        fs::create_symlink(c.target, d.dir / "game.toml");
        const auto r = d.run({"--headless"});
        EXPECT_EQ(r.code, 1) << r.output;
        const std::string path = (d.dir / "game.toml").string();
        EXPECT_TRUE(has(r.output, "kelvane: failed to load game config " + path + ": " + c.reason + "\n")) << r.output;
        EXPECT_FALSE(has(r.output, "there is no disc in the drive")) << r.output;
    }
}

// A build that boots its bundled BIOS offers nothing to select: with the
// image gone, the exit line says that it is missing, and where it was
// looked for, never that none was selected.
TEST(EndToEnd, NoBios) {
    RunDir d("no_bios");
    auto r = d.run({"--headless"});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: main() entered")) << r.output;
    EXPECT_TRUE(has(r.output, "Bundled BIOS Missing: ")) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: the bundled BIOS " + (d.dir / "bios" / "openbios.bin").string() +
                                  " is missing or does not match this build; exiting.\n"))
        << r.output;
    EXPECT_FALSE(has(r.output, "no BIOS selected")) << r.output;

    // A build that boots the player's BIOS asks for one; headless, it says
    // how to give it, and asks for nothing after it either.
    d.add_game_toml("openbios = true", "openbios = false");
    r = d.run({"--headless"});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "(This is NOT the game disc \xE2\x80\x94 nothing is asked for next: the disc can be "
                              "given with --disc <file>.)\n"))
        << r.output;
    EXPECT_FALSE(has(r.output, "that is asked for next")) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: no BIOS selected; exiting.\n")) << r.output;
}

TEST(EndToEnd, BiosMismatch) {
    RunDir d("mismatch");
    d.add_game_toml("openbios = true", "openbios = false");
    write_file(d.dir / "other.bin", std::string(524288, '\x5A'));
    auto r = d.run({"--headless", "--bios", "other.bin"});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "BIOS Mismatch: That BIOS (524288 bytes, CRC32 ")) << r.output;
    // The BIOS was selected; it is the activation that refuses it.
    EXPECT_TRUE(has(r.output, "kelvane: BIOS activate failed for " + (d.dir / "other.bin").string() + "\n"))
        << r.output;
    EXPECT_FALSE(has(r.output, "no BIOS selected")) << r.output;
}

TEST(EndToEnd, SettingsWithSyntaxErrorIsMovedAside) {
    RunDir d("bad_settings");
    write_file(d.dir / "settings.toml", "[video\n");
    auto r = d.run({"--headless"});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "Settings file ignored: settings.toml has a TOML syntax error at line 1, column "))
        << r.output;
    // Nothing writes a fresh file: the message says what really happens.
    EXPECT_TRUE(has(r.output, "Fix the error and put the file back as settings.toml; until then this program "
                              "starts with its defaults."))
        << r.output;
    EXPECT_FALSE(has(r.output, "a fresh settings.toml will be written")) << r.output;
    EXPECT_TRUE(fs::exists(d.dir / "settings.toml.bad"));
    EXPECT_FALSE(fs::exists(d.dir / "settings.toml"));
    // A second broken file keeps the first one: both are there afterwards.
    write_file(d.dir / "settings.toml", "[audio\n");
    r = d.run({"--headless"});
    EXPECT_TRUE(has(r.output, "The broken file was preserved as:\n" + (d.dir / "settings.toml.bad.1").string()))
        << r.output;
    EXPECT_EQ(read_file(d.dir / "settings.toml.bad"), "[video\n");
    EXPECT_EQ(read_file(d.dir / "settings.toml.bad.1"), "[audio\n");
    // The parser's sentence ends inside ours: one stop, not two.
    write_file(d.dir / "settings.toml", "[video]\n$ = 1\n");
    r = d.run({"--headless"});
    EXPECT_TRUE(has(r.output, "an invalid key appeared, so ALL settings in it were ignored this run")) << r.output;
    EXPECT_FALSE(has(r.output, "., so ALL settings")) << r.output;
}

// Mistakes in settings.toml and on the command line are named at start-up,
// one line each, before anything else can end the run.
TEST(EndToEnd, SettingsMistakesAreNamedAtStartUp) {
    RunDir d("settings_mistakes");
    write_file(d.dir / "settings.toml", "[video]\nrendrer = \"software\"\nrewind = \"yes\"\n[vidoe]\n");
    const auto r = d.run({"--headless", "--renderer", "sofware"});
    const std::string f = "kelvane: " + (d.dir / "settings.toml").string() + ": ";
    EXPECT_TRUE(has(r.output, f + "unknown key [video] rendrer ignored\n")) << r.output;
    EXPECT_TRUE(has(r.output, f + "unknown section [vidoe] ignored\n")) << r.output;
    EXPECT_TRUE(has(r.output, f + "[video] rewind = \"yes\" ignored (expected true or false); the default, false, "
                                  "is used unless game.toml sets it\n"))
        << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: --renderer sofware ignored (expected software, opengl or vulkan)")) << r.output;
}

// Which source wins: settings.toml is read first, then the features that
// mods own are switched off over it, each with its message. Read the other
// way round, the values from settings.toml would stand and no message
// would come.
TEST(EndToEnd, ModOwnedFeaturesWinOverSettings) {
    RunDir d("precedence");
    write_file(d.dir / "settings.toml",
               "[video]\nframe_interpolation = true\nauto_skip_fmv = true\naspect_ratio = \"16:9\"\n");
    const auto r = d.run({"--headless"});
    EXPECT_TRUE(has(r.output, "kelvane: Frame interpolation is mod-owned for this title; ignoring the legacy "
                              "Settings value\n"))
        << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: Skip FMVs is mod-owned on PSX; ignoring the legacy Settings value\n"))
        << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: widescreen is mod-owned on PSX; clamping display aspect 16:9 -> 4:3\n"))
        << r.output;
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
    RunDir d("no_disc");
    d.add_shipped_bios();
    d.add_game_toml("disc = ", "# disc = ");
    auto r = d.run({"--headless"});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: no disc image selected; exiting.")) << r.output;
    EXPECT_TRUE(has(r.output, "Supply it on the command line:  ")) << r.output;
}

TEST(EndToEnd, DiscThatCannotBeMounted) {
    RunDir d("unmountable");
    d.add_shipped_bios();
    // The sheet checks (its data track is there), but its audio track is an
    // empty file the drive cannot mount. (An empty image is refused before.)
    write_file(d.dir / "data.bin", std::string(2352 * 32, '\0'));
    write_file(d.dir / "silent.bin", "");
    write_file(d.dir / "two.cue",
               "FILE \"data.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
               "FILE \"silent.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n");
    auto r = d.run({"--headless", "--disc", "two.cue"});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "Disc Could Not Be Mounted: ")) << r.output;

    // An empty image is there, so it is not "not found": it holds no disc
    // to mount.
    r = d.run({"--headless", "--disc", "silent.bin"});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "Disc Could Not Be Mounted: The disc image is empty (0 bytes).\n\nSelected path:\n" +
                                  (d.dir / "silent.bin").string() + "\n"))
        << r.output;
    EXPECT_FALSE(has(r.output, "Disc Image Not Found")) << r.output;
}

// A disc the built-in BIOS cannot boot ends the run with what failed and
// status 1, not with a completed run.
TEST(EndToEnd, DiscTheBiosCannotBootSaysWhy) {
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
    RunDir d("netplay");
    d.add_shipped_bios();
    // The player's mods stay as chosen: only this boot runs without them.
    const std::string state = "format_version = 2\n[[package]]\nid = \"pack\"\nenabled = true\n";
    write_file(d.dir / "mods" / "packages" / "pack" / "1.0.0" / "manifest.toml",
               "format_version = 1\nid = \"pack\"\nversion = \"1.0.0\"\nname = \"Pack\"\n[[target]]\n"
               "game_id = \"*\"\n");
    write_file(d.dir / "mods" / "state.toml", state);
    // Without a disc there is no verified disc to play online with.
    auto r = d.run({"--headless", "--netplay"});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: netplay refused — no verified disc TOC fingerprint")) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: netplay runs without mods: this boot's mod plan is cleared (mods/state.toml "
                              "and the installed packages are unchanged)\n"))
        << r.output;
    EXPECT_FALSE(has(r.output, "mods cleared")) << r.output;
    EXPECT_EQ(read_file(d.dir / "mods" / "state.toml"), state);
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
// in bios/), waits for the game's entry and then for `readouts` FPS-readout
// lines (or fewer, once `ready`, run at each readout after the entry while
// the program runs, returns true), interrupts it with SIGINT and returns
// its exit and output.
struct DemoRun {
    int code = -1;
    std::string output;
    bool started_guest = false;
    bool no_drive = false;
    bool booted = false;  // the game's entry line came
    // The frame counts of the readouts after the game's entry.
    std::vector<unsigned long long> frame_counts;
};

// The demo executable's entry point (its header's word at 0x10), in the
// eight hex digits the program prints.
std::string demo_entry_pc() {
    const std::string exe = read_file(fs::path(KELVANE_DEMO_TOML).parent_path() / "demo" / "DEMO.EXE");
    uint32_t entry = 0;
    if (exe.size() > 0x14) std::memcpy(&entry, exe.data() + 0x10, 4);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", entry);
    return hex;
}

// Runs the demo until a line of its output, with what the run has shown
// so far, satisfies `until`; then interrupts it with SIGINT.
DemoRun run_demo_until(const RunDir& d, std::vector<std::string> args,
                       std::vector<std::pair<std::string, std::string>> env,
                       const std::function<bool(const std::string&, const DemoRun&)>& until) {
    DemoRun out;
    args.insert(args.begin(), (d.dir / "psx-runtime").string());
    // These cases watch the game itself: windowed runs go straight to it
    // (the launcher's own cases are in tests/host/launcher_e2e_test.cpp).
    env.emplace_back("PSX_NO_LAUNCHER", "1");
    ChildProcess child;
    if (!child.start(test_child_options(std::move(args), d.dir, std::move(env)))) return out;
    std::string line;
    bool interrupted = false;
    GameBoot boot;
    // A loaded 2-core sanitizer build runs the demo at two or three frames
    // a second: its opening movie alone takes a minute or two then.
    Deadline deadline(child, 2 * kEventDeadline);
    // The output is read on a thread of its own while `until` runs its
    // tools: a program whose pipe fills stops in its next write, and its
    // window with it.
    OutputLines lines(child);
    while (lines.next(line)) {
        out.output += line + "\n";
        if (has(line, "executing from PC=")) out.started_guest = true;
        if (has(line, "Disc Could Not Be Mounted")) out.no_drive = true;
        if (boot.take(line)) out.frame_counts.push_back(boot.frames.back());
        out.booted = boot.booted;
        if (!interrupted && until(line, out)) {
            interrupted = true;
            ::kill(child.pid(), SIGINT);
        }
    }
    out.code = child.wait().code;
    deadline.stop();
    if (deadline.passed()) {
        ADD_FAILURE() << "the run did not reach its event within " << (2 * kEventDeadline).count() << " s";
        out.code = -1;
    }
    return out;
}

DemoRun run_demo(const RunDir& d, std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env,
                 int readouts, const std::function<bool()>& ready = {}) {
    env.emplace_back("PSX_FPS_TELEMETRY", "1");
    return run_demo_until(d, std::move(args), std::move(env), [&](const std::string& line, const DemoRun& so_far) {
        if (!so_far.booted || frame_readout_frames(line) < 0) return false;
        return (ready && ready()) || static_cast<int>(so_far.frame_counts.size()) == readouts;
    });
}

}  // namespace

// Choices of the command line that this build passes over are named in
// one line each, and the run goes on: a BIOS (option or first word) while
// the bundled one boots, and a --memcard-dir whose cards settings.toml
// keeps elsewhere. Cards in the folder given draw no line.
TEST(EndToEnd, CommandLineChoicesThatAreNotUsedAreNamed) {
    RunDir d("unused_choices");
    d.add_shipped_bios();
    d.add_game_toml("", "");
    write_file(d.dir / "mine.bin", std::string(524288, '\x5A'));
    auto boot = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "--headless");
        return run_demo_until(d, args, {}, [](const std::string& line, const DemoRun&) {
            return has(line, "executing from PC=");
        });
    };
    const std::string bundled = " from the command line is not used; this build boots " +
                                (d.dir / "bios" / "openbios.bin").string() + "\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--bios", "mine.bin"}, std::vector<std::string>{"mine.bin"}}) {
        const DemoRun r = boot(args);
        EXPECT_TRUE(r.started_guest) << r.output;
        EXPECT_TRUE(has(r.output, "kelvane: BIOS mine.bin" + bundled)) << r.output;
    }
    const DemoRun plain = boot({});
    EXPECT_TRUE(plain.started_guest) << plain.output;
    EXPECT_FALSE(has(plain.output, "from the command line is not used")) << plain.output;

    // The cards PLAY left in settings.toml, in another folder than the one
    // given; then in that folder.
    const fs::path kept = d.dir / "kept";
    write_file(d.dir / "settings.toml", "[memcard]\ncard1 = \"" + (kept / "a.mcd").string() + "\"\n");
    const DemoRun moved = boot({"--memcard-dir", "given"});
    EXPECT_TRUE(moved.started_guest) << moved.output;
    EXPECT_TRUE(has(moved.output, "kelvane: memory cards from settings.toml [memcard] (card1 = " +
                                      (kept / "a.mcd").string() + "), not in --memcard-dir " +
                                      (d.dir / "given").string() + "\n"))
        << moved.output;
    const DemoRun inside = boot({"--memcard-dir", "kept"});
    EXPECT_TRUE(inside.started_guest) << inside.output;
    EXPECT_FALSE(has(inside.output, "kelvane: memory cards from settings.toml")) << inside.output;
}

TEST(EndToEnd, HeadlessBootRunsTheDemoUntilInterrupted) {
    RunDir d("headless_demo");
    d.add_shipped_bios();
    d.add_game_toml("", "");
    DemoRun r = run_demo(d, {"--headless"}, {}, 2);
    // (Two readouts a second apart: the frame count goes on rising.)
    EXPECT_FALSE(r.no_drive) << r.output;
    EXPECT_TRUE(r.started_guest) << r.output;
    ASSERT_EQ(r.frame_counts.size(), 2u) << r.output;
    EXPECT_GT(r.frame_counts[1], r.frame_counts[0]);
    // The game's entry is said once, at the boot executable's entry point.
    const std::string entered = "\n" + std::string(kGameEntryLine) + demo_entry_pc() + "\n";
    const size_t entered_at = r.output.find(entered);
    EXPECT_NE(entered_at, std::string::npos) << entered << r.output;
    EXPECT_EQ(r.output.find(kGameEntryLine, entered_at + entered.size()), std::string::npos) << r.output;
    // SIGINT leaves through the normal shut-down: the run returns, the exit
    // trace is written, the signal is named and the status is 0.
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: headless frontend enabled")) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: text image guard armed (")) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: SIGINT (signal 2) ended the run\n")) << r.output;
    EXPECT_FALSE(has(r.output, "execution completed")) << r.output;
    EXPECT_TRUE(fs::exists(d.dir / "psx_cps_exit_trace.json"));
    // Every run leaves its report; this one ended by the signal, with the
    // guest CPU's last state in it.
    const std::string report = read_file(d.dir / "psx_last_run_report.json");
    EXPECT_TRUE(has(report, "\"reason\": \"signal_2\"")) << report.substr(0, 400);
    EXPECT_TRUE(has(report, "\"exit_origin\": \"sigint\"")) << report.substr(0, 400);
    EXPECT_TRUE(has(report, "\"cpu\": {")) << report.substr(0, 400);
    EXPECT_TRUE(has(report, "\"native_stack\": {\"module_base\"")) << report.substr(0, 400);
    // The interpreter's hot-address histories and boundary-probe record.
    EXPECT_TRUE(has(report, "\n  \"dispatch_80046264\": {\"max_per_frame\":")) << report.substr(0, 400);
    EXPECT_TRUE(has(report, "\"xprobe\": {\n    \"tripped\": 0")) << report.substr(0, 400);
    // A healthy run is no freeze: no spin, and start-up is not a hard
    // freeze however long it took. (A sanitizer build on a busy machine may
    // really run under ten frames in two seconds: slow frames are not
    // ruled out here.)
    for (const std::string& kind : freeze_dump_kinds(d.dir)) EXPECT_EQ(kind, "slow_frames") << r.output;
}

namespace {

struct Screenshot {
    int w = 0, h = 0;
    std::vector<unsigned char> px;  // RGB
    const unsigned char* at(int x, int y) const { return &px[(static_cast<size_t>(y) * w + x) * 3]; }
};

// Runs the demo in a window on a private Xvfb display and grabs the screen
// once the first FPS readout shows that frames are being presented.
using PixelTest = std::function<bool(const unsigned char*)>;

Screenshot read_ppm(const fs::path& file) {
    Screenshot shot;
    std::ifstream in(file, std::ios::binary);
    std::string magic;
    int maxv = 0;
    in >> magic >> shot.w >> shot.h >> maxv;
    in.get();
    if (magic != "P6" || shot.w <= 0 || shot.h <= 0) return Screenshot{};
    shot.px.resize(static_cast<size_t>(shot.w) * shot.h * 3);
    in.read(reinterpret_cast<char*>(shot.px.data()), static_cast<std::streamsize>(shot.px.size()));
    return shot;
}

// Whether most of the screen (every seventh pixel sampled) passes `is`.
bool mostly(const Screenshot& s, const PixelTest& is) {
    size_t hits = 0, total = 0;
    for (size_t i = 0; i + 2 < s.px.size(); i += 3 * 7, ++total)
        if (is(&s.px[i])) ++hits;
    return total && hits * 2 > total;
}

// Holds `key` on `display` for `ms` and calls `look` again and again while
// it is held, until `look` says it saw what it waits for; returns whether
// it did.
bool look_while_key_held(const fs::path& dir, const std::string& display, const char* key, int ms,
                         const std::function<bool()>& look) {
    ChildProcess keys;
    if (!keys.start(test_child_options({"python3", KELVANE_XKEYS, std::to_string(ms), key}, dir, {{"DISPLAY", display}})))
        return false;
    bool seen = false;
    while (!seen && !keys.wait_for(0, nullptr)) seen = look();
    keys.wait();
    return seen;
}

// Runs the demo in a window on a private Xvfb display. The opening movie
// comes first, so the screen is grabbed at each FPS readout until most of
// it shows the scene's background (as `is_background` sees it).
// With `sound`, what it plays is recorded there, and the run goes on for
// `settle` more readouts once the scene shows.
Screenshot run_windowed(const RunDir& d, std::vector<std::pair<std::string, std::string>> env, DemoRun* run,
                        const PixelTest& is_background, const fs::path& sound = {}, int settle = 0) {
    Screenshot shot;
    std::string display;
    const std::unique_ptr<ChildProcess> xvfb = start_own_xvfb("800x600x24", &display);
    EXPECT_TRUE(xvfb) << "Xvfb (installed by the set-up) did not start";
    if (!xvfb) return shot;

    const fs::path file = d.dir / "screen.ppm";
    std::string shot_log;
    env.emplace_back("DISPLAY", display);
    // The system's GL and D-Bus libraries keep allocations to the end.
    env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
    if (!sound.empty()) {
        // What the program plays goes to a file through SDL's disk driver,
        // which takes a buffer every 50 ms: slower than real time, so a
        // guest slowed by a busy machine still keeps it fed.
        env.emplace_back("SDL_AUDIODRIVER", "disk");
        env.emplace_back("SDL_DISKAUDIOFILE", sound.string());
        env.emplace_back("SDL_DISKAUDIODELAY", "50");
    }
    int after = -1;  // readouts since the scene showed
    // The scene is the event waited for, one readout (a second) at a time;
    // run_demo's deadline ends a run that never gets there.
    *run = run_demo(d, {}, env, 600, [&] {
        if (after >= 0) return ++after >= settle;
        x_tool(d.dir, display, {"python3", KELVANE_XSHOT, file.string()}, shot_log);
        shot = read_ppm(file);
        if (!mostly(shot, is_background)) return false;
        after = 0;
        return settle == 0;
    });
    xvfb->kill_group(SIGTERM);
    xvfb->wait();
    EXPECT_TRUE(fs::exists(file)) << shot_log;
    run->output += shot_log;  // the screenshot tool's lines: window titles
    return shot;
}

// The demo's picture on the screen: its background fills the 320x240
// display area, so the box of background pixels is where the picture is.
struct PictureBox {
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    size_t background = 0, total = 0;
    bool found() const { return x1 >= x0 && y1 >= y0; }
    // Screen position of a display pixel (its centre).
    int sx(double x) const { return x0 + static_cast<int>((x + 0.5) * (x1 - x0 + 1) / 320.0); }
    int sy(double y) const { return y0 + static_cast<int>((y + 0.5) * (y1 - y0 + 1) / 240.0); }
};

PictureBox find_picture(const Screenshot& s, const std::function<bool(const unsigned char*)>& is_background) {
    PictureBox b;
    for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x) {
            ++b.total;
            if (!is_background(s.at(x, y))) continue;
            ++b.background;
            b.x0 = std::min(b.x0, x);
            b.y0 = std::min(b.y0, y);
            b.x1 = std::max(b.x1, x);
            b.y1 = std::max(b.y1, y);
        }
    return b;
}

}  // namespace

TEST(EndToEnd, WindowedRunPresentsTheDemo) {
    RunDir d("windowed_demo");
    d.add_shipped_bios();
    d.add_game_toml("", "");
    // Background: red and green 8, a slowly pulsing blue.
    const PixelTest background = [](const unsigned char* p) { return p[0] == 8 && p[1] == 8 && p[2] >= 40; };
    // The demo's melody starts with the scene: two more readouts of it.
    const fs::path sound = d.dir / "sound.raw";
    DemoRun r;
    const Screenshot shot = run_windowed(d, {}, &r, background, sound, 2);
    EXPECT_FALSE(r.no_drive) << r.output;
    EXPECT_EQ(r.code, 0) << r.output;
    ASSERT_GT(shot.w, 0);
    const PictureBox box = find_picture(shot, background);
    ASSERT_TRUE(box.found()) << r.output;
    EXPECT_GT(box.background * 2, box.total) << r.output;
    // The demo names its window through game.toml.
    EXPECT_TRUE(has(r.output, "window: Kelvane Demo")) << r.output;
    // 4:3 in an 800x600 window: the picture fills it.
    EXPECT_NEAR((box.x1 - box.x0 + 1) * 3, (box.y1 - box.y0 + 1) * 4, 12);
    // The spinning gouraud triangle always covers the display's centre.
    const unsigned char* centre = shot.at(box.sx(160), box.sy(120));
    EXPECT_FALSE(centre[0] == 8 && centre[1] == 8) << int(centre[0]) << "," << int(centre[1]) << "," << int(centre[2]);
    // The small rectangle at (280, 16), 24x12, blinks white and red.
    const unsigned char* rect = shot.at(box.sx(292), box.sy(22));
    const bool white = rect[0] >= 240 && rect[1] >= 240 && rect[2] >= 240;
    const bool red = rect[0] >= 240 && rect[1] <= 16 && rect[2] <= 16;
    EXPECT_TRUE(white || red) << int(rect[0]) << "," << int(rect[1]) << "," << int(rect[2]);

    // The demo's melody reached the audio device: loud, and where it plays
    // (10 ms stretches with a peak above 1,000; a slowed guest leaves gaps)
    // it crosses zero at note pitches, hundreds of hertz: not noise.
    const std::string pcm = read_file(sound);
    const size_t frames = pcm.size() / 4;
    ASSERT_GT(frames, 44100u / 4) << r.output;
    std::vector<int16_t> left(frames);
    for (size_t i = 0; i < frames; ++i)
        left[i] = static_cast<int16_t>(static_cast<uint8_t>(pcm[4 * i]) | static_cast<uint8_t>(pcm[4 * i + 1]) << 8);
    int peak = 0;
    size_t playing = 0, crossings = 0;
    for (size_t at = 0; at + 441 <= frames; at += 441) {
        int p = 0;
        for (size_t i = at; i < at + 441; ++i) p = std::max(p, std::abs(static_cast<int>(left[i])));
        peak = std::max(peak, p);
        if (p <= 1000) continue;
        ++playing;
        for (size_t i = at + 1; i < at + 441; ++i) crossings += (left[i - 1] < 0) != (left[i] < 0);
    }
    EXPECT_GT(peak, 4000) << r.output;
    ASSERT_GE(playing, 5u) << r.output;
    const double hertz = crossings / 2.0 / (playing * 0.01);
    EXPECT_GT(hertz, 100.0);
    EXPECT_LT(hertz, 1500.0);
}

namespace {

// What the screen showed at one step of a run in a window: the picture's
// box (found by the scene's background), the program's window where the X
// server has it and its window-manager states, and the last grab.
struct ScreenLook {
    PictureBox box;
    XWindowBox window;
    Screenshot shot;
    std::vector<std::string> states;
    int width() const { return box.x1 - box.x0 + 1; }
    int height() const { return box.y1 - box.y0 + 1; }
    // The whole picture is in the box: the small rectangle near its top
    // right corner (display (280, 16), 24x12, blinking white and red) is
    // where the box puts it; a picture drawn for a larger surface and cut
    // at the window's edge still fills the box with its background.
    bool whole() const {
        if (!box.found() || shot.px.empty()) return false;
        const unsigned char* p = shot.at(box.sx(292), box.sy(22));
        return (p[0] >= 240 && p[1] >= 240 && p[2] >= 240) || (p[0] >= 240 && p[1] <= 16 && p[2] <= 16);
    }
    // The whole picture fills `at` (to a few pixels).
    bool picture_at(const XWindowBox& at) const {
        return std::abs(box.x0 - at.x) <= 4 && std::abs(box.y0 - at.y) <= 4 && std::abs(width() - at.w) <= 4 &&
               std::abs(height() - at.h) <= 4 && whole();
    }
    bool window_at(const XWindowBox& at) const {
        return window.x == at.x && window.y == at.y && window.w == at.w && window.h == at.h;
    }
    bool maximised() const {
        return std::count(states.begin(), states.end(), "_NET_WM_STATE_MAXIMIZED_VERT") +
                   std::count(states.begin(), states.end(), "_NET_WM_STATE_MAXIMIZED_HORZ") ==
               2;
    }
    bool full_screen() const {
        return std::find(states.begin(), states.end(), "_NET_WM_STATE_FULLSCREEN") != states.end();
    }
};

// One step of such a run: the keys pressed first (none: what start-up
// shows), then the screen grabbed until `done` holds for what it shows.
struct ScreenStep {
    const char* name;
    std::vector<std::string> keys;  // key names for xkeys.py
    std::function<bool(const ScreenLook&)> done;
};

// The step's end: the window (when `window` is given) and the whole picture
// where they belong. A window stands at its new place before the program
// has drawn a frame for it, so the picture is waited for too.
std::function<bool(const ScreenLook&)> settled(XWindowBox picture, std::optional<XWindowBox> window = {}) {
    return [=](const ScreenLook& l) { return (!window || l.window_at(*window)) && l.picture_at(picture); };
}

// Runs the demo with the `renderer` and `video` lines in settings.toml's
// [video] on an X display of its own (`screen`, no window manager: nobody
// places a window there or gives it a frame; with `states`, a stand-in
// answers window-state requests) and, once the scene shows, takes
// the steps in order. Each step's last grab is kept as
// <renderer>_<step>.ppm in the run's folder; a step that never gets what
// it waits for ends with its last look after the event deadline.
std::vector<ScreenLook> run_window_steps(const RunDir& d, const char* renderer, const std::string& video,
                                         const char* screen_size, const std::vector<ScreenStep>& steps,
                                         DemoRun* run, std::string* log, bool states = false) {
    const PixelTest background = [](const unsigned char* p) { return p[0] == 8 && p[1] == 8 && p[2] >= 40; };
    std::vector<ScreenLook> looks(steps.size());
    write_file(d.dir / "settings.toml", std::string("[video]\n") + video + "renderer = \"" + renderer + "\"\n");
    std::string display;
    std::unique_ptr<ChildProcess> xvfb = start_own_xvfb(screen_size, &display);
    EXPECT_TRUE(xvfb) << "Xvfb (installed by the set-up) did not start";
    if (!xvfb) return looks;
    const std::vector<std::pair<std::string, std::string>> env = {{"DISPLAY", display},
                                                                  {"ASAN_OPTIONS", "detect_leaks=0"}};
    const XScreen screen(display);
    std::unique_ptr<XStateKeeper> keeper = states ? std::make_unique<XStateKeeper>(display) : nullptr;
    // The window, on top of the stack, is the last one mapped.
    auto look_at = [&](ScreenLook* look) {
        Screenshot& s = look->shot;
        if (!screen.grab(&s.w, &s.h, &s.px)) return false;
        look->box = find_picture(s, background);
        const std::vector<XWindowBox> windows = screen.windows();
        look->window = windows.empty() ? XWindowBox{} : windows.back();
        look->states = x_top_window_states(display);
        return true;
    };
    *run = run_demo(d, {}, env, 600, [&] {
        ScreenLook first;
        if (!look_at(&first) || !mostly(first.shot, background)) return false;
        for (size_t i = 0; i < steps.size(); ++i) {
            if (!steps[i].keys.empty()) {
                std::vector<std::string> argv = {"python3", KELVANE_XKEYS, "300"};
                argv.insert(argv.end(), steps[i].keys.begin(), steps[i].keys.end());
                x_tool(d.dir, display, argv, *log);
            }
            // A loaded sanitizer build takes seconds a frame.
            const auto by = std::chrono::steady_clock::now() + kEventDeadline;
            ScreenLook& look = looks[i];
            do std::this_thread::sleep_for(std::chrono::milliseconds(300));
            while (!(look_at(&look) && look.box.found() && steps[i].done(look)) &&
                   std::chrono::steady_clock::now() < by);
            const Screenshot& s = look.shot;
            std::string ppm = "P6\n" + std::to_string(s.w) + " " + std::to_string(s.h) + "\n255\n";
            ppm.append(s.px.begin(), s.px.end());
            write_file(d.dir / (std::string(renderer) + "_" + steps[i].name + ".ppm"), ppm);
        }
        return true;
    });
    if (keeper) {
        *log += "window-state requests:\n";
        for (const std::string& q : keeper->heard()) *log += "  " + q + "\n";
        keeper.reset();
    }
    xvfb->kill_group(SIGTERM);
    xvfb->wait();
    return looks;
}

// The window and the picture in it stand where `at` says.
void expect_window_at(const ScreenLook& look, const XWindowBox& at, const std::string& why) {
    EXPECT_EQ(look.window.x, at.x) << why;
    EXPECT_EQ(look.window.y, at.y) << why;
    EXPECT_EQ(look.window.w, at.w) << why;
    EXPECT_EQ(look.window.h, at.h) << why;
}

// Each renderer's case is a run of its own (a test each, so they run side
// by side and a slow one is not charged the other's time).
class EndToEndRenderer : public testing::TestWithParam<const char*> {};
std::string renderer_name(const testing::TestParamInfo<const char*>& info) { return info.param; }

}  // namespace

// The Fullscreen keys in a window on a display without a window manager
// (nobody answers a full-screen request there): Alt+Return fills the
// screen with the whole picture, Ctrl+F gives the window back its size and
// place with the whole picture in it, through either present path. The
// picture is found by its background, so a picture drawn for another size
// than the window's shows as a box of the wrong size.
TEST_P(EndToEndRenderer, FullscreenKeysFillTheScreenAndGiveTheWindowBack) {
    const char* renderer = GetParam();
    RunDir d(std::string("fullscreen_keys_") + renderer);
    d.add_shipped_bios();
    d.add_game_toml("", "");
    std::string log;
    DemoRun r;
    // The window (960x720, centred) holds the point where the key tool
    // puts the pointer, so it has the keyboard.
    const XWindowBox window{32, 24, 960, 720}, screen{0, 0, 1024, 768};
    const std::vector<ScreenLook> looks =
        run_window_steps(d, renderer, "window_width = 960\n", "1024x768x24",
                         {{"windowed", {}, settled(window)},
                          {"full", {"Alt_L", "Return"}, settled(screen)},
                          {"back", {"Control_L", "f"}, settled(window)}},
                         &r, &log);
    EXPECT_EQ(r.code, 0) << r.output;
    const ScreenLook &windowed = looks[0], &full = looks[1], &back = looks[2];
    // The window's picture: 960x720 in the middle of the screen.
    EXPECT_NEAR(windowed.width(), 960, 4) << log;
    EXPECT_NEAR(windowed.height(), 720, 4);
    EXPECT_NEAR(windowed.box.x0, 32, 4);
    EXPECT_NEAR(windowed.box.y0, 24, 4);
    EXPECT_TRUE(windowed.whole());
    // Full screen: the whole picture over the whole 1024x768 screen.
    EXPECT_NEAR(full.box.x0, 0, 4) << log << r.output;
    EXPECT_NEAR(full.box.y0, 0, 4);
    EXPECT_NEAR(full.width(), 1024, 4);
    EXPECT_NEAR(full.height(), 768, 4);
    EXPECT_TRUE(full.whole());
    // Back: the window as it was.
    EXPECT_NEAR(back.box.x0, windowed.box.x0, 4) << log << r.output;
    EXPECT_NEAR(back.box.y0, windowed.box.y0, 4);
    EXPECT_NEAR(back.width(), windowed.width(), 4);
    EXPECT_NEAR(back.height(), windowed.height(), 4);
    EXPECT_TRUE(back.whole());
}

// A window of the automatic size is maximised at start-up (1280x960 at
// 0,32 on a 1280x1024 screen without a window manager); from full screen
// (the whole screen, the picture letterboxed in it) the Fullscreen key
// puts it back at its size and place, with either present path. Where a
// window manager answers window-state requests and takes a window out of
// its maximised state when it goes full screen (a stand-in here), the
// window is maximised again once it is back.
TEST_P(EndToEndRenderer, AMaximisedWindowComesBackFromFullScreenToItsPlace) {
    const char* renderer = GetParam();
    RunDir d(std::string("fullscreen_maximised_") + renderer);
    d.add_shipped_bios();
    d.add_game_toml("", "");
    std::string log;
    DemoRun r;
    // The picture is the same in the window and in full screen: the
    // window's own size tells the steps apart.
    const XWindowBox window{0, 32, 1280, 960}, screen{0, 0, 1280, 1024};
    const auto with = [](std::function<bool(const ScreenLook&)> at, bool (ScreenLook::*state)() const) {
        return [=](const ScreenLook& l) { return at(l) && (l.*state)(); };
    };
    const std::vector<ScreenLook> looks = run_window_steps(
        d, renderer, "", "1280x1024x24",
        {{"maximised", {}, with(settled(window, window), &ScreenLook::maximised)},
         {"full", {"Alt_L", "Return"}, with(settled(window, screen), &ScreenLook::full_screen)},
         {"back", {"Control_L", "f"}, with(settled(window, window), &ScreenLook::maximised)}},
        &r, &log, true);
    EXPECT_EQ(r.code, 0) << r.output;
    const ScreenLook &maximised = looks[0], &full = looks[1], &back = looks[2];
    expect_window_at(maximised, window, log);
    expect_window_at(full, screen, log);
    expect_window_at(back, window, log + r.output);
    for (const ScreenLook* l : {&maximised, &full, &back}) {
        EXPECT_NEAR(l->box.x0, 0, 4) << log << r.output;
        EXPECT_NEAR(l->box.y0, 32, 4);
        EXPECT_NEAR(l->width(), 1280, 4);
        EXPECT_NEAR(l->height(), 960, 4);
        EXPECT_TRUE(l->whole());
    }
    EXPECT_TRUE(maximised.maximised()) << log;
    EXPECT_TRUE(full.full_screen() && !full.maximised()) << log;
    EXPECT_TRUE(back.maximised() && !back.full_screen()) << log;
}

INSTANTIATE_TEST_SUITE_P(Renderers, EndToEndRenderer, testing::Values("opengl", "software"), renderer_name);

// Full screen from start-up, either setting ("Borderless" 1, "Exclusive"
// 2), with either present path, on a display without a window manager: the
// window covers the screen and the whole picture fills it from the first
// frame; the Fullscreen key then gives the window of window_width (960x720,
// centred) with the whole picture in it, and the other Fullscreen key fills
// the screen again. Each case is a run and a test of its own.
struct FullScreenStart {
    const char* renderer;
    int mode;
};
void PrintTo(const FullScreenStart& c, std::ostream* os) { *os << c.renderer << " fullscreen = " << c.mode; }
class EndToEndFullScreenStart : public testing::TestWithParam<FullScreenStart> {};

TEST_P(EndToEndFullScreenStart, FillsTheScreenAndTheKeyGivesTheWindow) {
    const FullScreenStart c = GetParam();
    const std::string why = std::string(c.renderer) + " fullscreen = " + std::to_string(c.mode);
    RunDir d("fullscreen_start_" + std::string(c.renderer) + std::to_string(c.mode));
    d.add_shipped_bios();
    d.add_game_toml("", "");
    std::string log;
    DemoRun r;
    const XWindowBox window{32, 24, 960, 720}, screen{0, 0, 1024, 768};
    const std::vector<ScreenLook> looks = run_window_steps(
        d, c.renderer, "window_width = 960\nfullscreen = " + std::to_string(c.mode) + "\n", "1024x768x24",
        {{"start", {}, settled(screen, screen)},
         {"windowed", {"Alt_L", "Return"}, settled(window, window)},
         {"again", {"Control_L", "f"}, settled(screen, screen)}},
        &r, &log);
    EXPECT_EQ(r.code, 0) << r.output;
    for (const ScreenLook* full : {&looks[0], &looks[2]}) {
        expect_window_at(*full, screen, log);
        EXPECT_NEAR(full->box.x0, 0, 4) << log << r.output;
        EXPECT_NEAR(full->box.y0, 0, 4);
        EXPECT_NEAR(full->width(), 1024, 4);
        EXPECT_NEAR(full->height(), 768, 4);
        EXPECT_TRUE(full->whole());
    }
    const ScreenLook& windowed = looks[1];
    expect_window_at(windowed, window, log);
    EXPECT_NEAR(windowed.box.x0, 32, 4) << log << r.output;
    EXPECT_NEAR(windowed.box.y0, 24, 4);
    EXPECT_NEAR(windowed.width(), 960, 4);
    EXPECT_NEAR(windowed.height(), 720, 4);
    EXPECT_TRUE(windowed.whole());
}

INSTANTIATE_TEST_SUITE_P(Cases, EndToEndFullScreenStart,
                         testing::Values(FullScreenStart{"opengl", 1}, FullScreenStart{"software", 2},
                                         FullScreenStart{"software", 1}, FullScreenStart{"opengl", 2}),
                         [](const testing::TestParamInfo<FullScreenStart>& info) {
                             return std::string(info.param.renderer) + "_" + std::to_string(info.param.mode);
                         });

TEST(EndToEnd, ScreenColourModelFromSettingsChangesThePicture) {
    RunDir d("crt_filter");
    d.add_shipped_bios();
    d.add_game_toml("", "");
    write_file(d.dir / "settings.toml", "[video]\ncrt_filter = \"crt\"\n");
    // The background's 15-bit colours (red 1, green 1, blue 5..12) as the
    // CRT model shows them.
    ScreenColourTable* table = screen_table_build(SCREEN_CRT);
    ASSERT_NE(table, nullptr);
    std::vector<std::array<unsigned char, 3>> expected;
    for (uint16_t b = 5; b <= 12; ++b) {
        std::array<unsigned char, 3> c{};
        screen_table_lookup(table, static_cast<uint16_t>((b << 10) | (1 << 5) | 1), &c[0], &c[1], &c[2]);
        expected.push_back(c);
    }
    screen_table_free(table);
    ASSERT_FALSE(expected[0][0] == 8 && expected[0][1] == 8) << "the model must differ from raw for this test";
    const PixelTest filtered_background = [&](const unsigned char* p) {
        for (const auto& c : expected)
            if (p[0] == c[0] && p[1] == c[1] && p[2] == c[2]) return true;
        return false;
    };
    DemoRun r;
    const Screenshot shot = run_windowed(d, {}, &r, filtered_background);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: screen-colour model crt")) << r.output;
    ASSERT_GT(shot.w, 0);
    const PictureBox filtered = find_picture(shot, filtered_background);
    EXPECT_GT(filtered.background * 2, filtered.total) << r.output;
    const PictureBox raw =
        find_picture(shot, [](const unsigned char* p) { return p[0] == 8 && p[1] == 8 && p[2] >= 40; });
    EXPECT_EQ(raw.background, 0u);
}

TEST(EndToEnd, GameRuntimeSettingsReachTheDrive) {
    RunDir d("runtime_cd");
    d.add_shipped_bios();
    d.add_game_toml("openbios = true",
                    "openbios = true\n"
                    "disc_speed = \"instant\"\n"
                    "instant_max_per_frame = 7\n"
                    "turbo_loads = true\n"
                    "turbo_audio_sink = true\n"
                    "[[runtime.warm_cd_routes]]\n"
                    "arm_lba = 16\n"
                    "lbas = [17, 18]\n"
                    "instant_max_per_frame = 4\n");
    DemoRun r = run_demo(d, {"--headless"}, {}, 2);
    EXPECT_TRUE(r.started_guest) << r.output;
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: warm CD route armed at LBA 16 (2 entries, 4 sectors/frame)")) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: disc speed divisor=0 (applied post-BIOS, instant budget 7/frame)"))
        << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: game.toml [runtime] turbo_loads is DEPRECATED and ignored")) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: turbo_audio_sink enabled (opt-in)")) << r.output;
    // The demo still boots and draws with the drive in instant mode.
    ASSERT_EQ(r.frame_counts.size(), 2u) << r.output;
    EXPECT_GT(r.frame_counts[1], r.frame_counts[0]);
}

TEST(EndToEnd, GameOptionsAreSavedAtExit) {
    RunDir d("game_options");
    d.add_shipped_bios();
    d.add_game_toml("", "");
    // The BIOS's boot progress word: written during every boot, whatever
    // the game does after it.
    write_file(d.dir / "game_options.toml", "[[option]]\nname = \"boot\"\naddr = \"0x8000DFF0\"\nsize = 2\n");
    DemoRun r = run_demo(d, {"--headless"}, {}, 1);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: game options persistence armed (1 field(s)) -> " +
                                  (d.dir / "game.options").string()))
        << r.output;
    // Saved at exit from guest RAM: a value that is not zero.
    const std::string values = read_file(d.dir / "game.options");
    EXPECT_TRUE(has(values, "format_version=1")) << values;
    const size_t at = values.find("boot=");
    ASSERT_NE(at, std::string::npos) << values;
    EXPECT_GT(std::stoul(values.substr(at + 5)), 0u) << values;

    // A broken definitions file is reported and the run goes on.
    write_file(d.dir / "game_options.toml", "[[option]]\nname = \"boot\"\naddr = \"0x8000DFF0\"\nsize = 3\n");
    r = run_demo(d, {"--headless"}, {}, 1);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: game_options.toml ignored: ")) << r.output;
    EXPECT_TRUE(r.started_guest) << r.output;

    // More options than are kept: the line counts those kept and says how
    // many were left out; the values file holds the kept ones.
    std::string many;
    for (int i = 0; i < 34; ++i)
        many += "[[option]]\nname = \"o" + std::to_string(i) + "\"\naddr = \"0x8000DFF0\"\nsize = 2\n";
    write_file(d.dir / "game_options.toml", many);
    r = run_demo(d, {"--headless"}, {}, 1);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: game options persistence armed (32 field(s); 2 beyond the first 32 left "
                              "out) -> " + (d.dir / "game.options").string() + "\n"))
        << r.output;
    const std::string kept = read_file(d.dir / "game.options");
    EXPECT_TRUE(has(kept, "\no31=")) << kept;
    EXPECT_FALSE(has(kept, "\no32=")) << kept;

    // A name that would break the values file's lines refuses the file; the
    // values file is left as it was.
    write_file(d.dir / "game_options.toml", "[[option]]\nname = \"boot\\nformat_version=9\"\naddr = \"0x8000DFF0\"\n"
                                            "size = 2\n");
    r = run_demo(d, {"--headless"}, {}, 1);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: game_options.toml ignored: game_options [[option]] name "
                              "\"boot\\nformat_version=9\" holds '=' or a line break"))
        << r.output;
    EXPECT_EQ(read_file(d.dir / "game.options"), kept);
    // So does the values file's own version line taken for a name.
    write_file(d.dir / "game_options.toml", "[[option]]\nname = \"format_version\"\naddr = \"0x8000DFF0\"\nsize = 2\n");
    r = run_demo(d, {"--headless"}, {}, 1);
    EXPECT_TRUE(has(r.output, "kelvane: game_options.toml ignored: game_options [[option]] name \"format_version\" "
                              "is the name of the version line, which the values file cannot keep\n"))
        << r.output;
    EXPECT_EQ(read_file(d.dir / "game.options"), kept);

    // A values file refused at start (here as such a name left it, a second
    // version line above this program's) is kept aside whole, and the run
    // saves the options anew; the next run takes that file as it is.
    write_file(d.dir / "game_options.toml", "[[option]]\nname = \"boot\"\naddr = \"0x8000DFF0\"\nsize = 2\n");
    const std::string refused = "format_version=1\nboot=5\nformat_version=9\n";
    write_file(d.dir / "game.options", refused);
    r = run_demo(d, {"--headless"}, {}, 1);
    EXPECT_EQ(r.code, 0) << r.output;
    const fs::path values_file = d.dir / "game.options";
    EXPECT_TRUE(has(r.output, "kelvane: game options values file not used (" + values_file.string() +
                                  ": format_version 9 is newer than this program's 1); kept as " +
                                  values_file.string() + ".bad, and this run's options are saved anew\n"))
        << r.output;
    EXPECT_EQ(read_file(d.dir / "game.options.bad"), refused);
    const std::string anew = read_file(values_file);
    EXPECT_TRUE(has(anew, "\nformat_version=1\nboot=")) << anew;
    r = run_demo(d, {"--headless"}, {}, 1);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_FALSE(has(r.output, "not used (")) << r.output;
    EXPECT_FALSE(fs::exists(d.dir / "game.options.bad.1"));
    EXPECT_EQ(read_file(d.dir / "game.options.bad"), refused);
    EXPECT_TRUE(has(read_file(values_file), "\nformat_version=1\nboot=")) << read_file(values_file);
}

TEST(EndToEnd, SettingsPickTheDiscOfAMultiDiscGame) {
    RunDir d("multi_disc");
    d.add_shipped_bios();
    const std::string demo_toml = read_file(KELVANE_DEMO_TOML);
    const size_t at = demo_toml.find("disc = \"");
    ASSERT_NE(at, std::string::npos);
    const size_t end = demo_toml.find('"', at + 8);
    const std::string demo_cue = demo_toml.substr(at + 8, end - at - 8);
    // Disc 1 does not exist; disc 2 is the demo.
    d.add_game_toml(demo_toml.substr(at, end - at + 1),
                    "discs = [\"" + (d.dir / "missing.cue").string() + "\", \"" + demo_cue + "\"]");
    write_file(d.dir / "settings.toml", "[disc]\nselected = 2\n");
    DemoRun r = run_demo(d, {"--headless"}, {}, 1);
    EXPECT_TRUE(r.started_guest) << r.output;
    EXPECT_EQ(r.code, 0) << r.output;

    write_file(d.dir / "settings.toml", "[disc]\nselected = 1\n");
    const auto first = d.run({"--headless"});
    EXPECT_EQ(first.code, 1) << first.output;
    EXPECT_TRUE(has(first.output, "kelvane: no disc image selected; exiting.")) << first.output;
    EXPECT_FALSE(has(first.output, "executing from PC")) << first.output;
}

TEST(EndToEnd, ExitHaltTurnsTheEndOfTheRunIntoAFatalHalt) {
    RunDir d("exit_halt");
    d.add_shipped_bios();
    d.add_game_toml("", "");
    DemoRun r = run_demo(d, {"--headless"}, {{"PSX_EXIT_HALT", "1"}}, 1);
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "FATAL: top-level dispatch returned PC=0 (abnormal boot exit — inspect live)"))
        << r.output;
    EXPECT_FALSE(has(r.output, "kelvane runtime: execution completed")) << r.output;
    // The halt's text is the run report's reason, and its dump is written.
    const std::string report = read_file(d.dir / "psx_last_run_report.json");
    EXPECT_TRUE(has(report, "\"reason\": \"top-level dispatch returned PC=0 (abnormal boot exit")) << report;
    // (Any other dump beside it must not hide the fatal one.)
    bool dump = false;
    for (const auto& e : fs::directory_iterator(d.dir))
        if (e.path().filename().string().rfind("psx_freeze_dump_psx-runtime_", 0) == 0)
            dump = dump || has(read_file(e.path()), "\"wedge_kind_name\": \"fatal\"");
    EXPECT_TRUE(dump);
    // "0" leaves it off.
    r = run_demo(d, {"--headless"}, {{"PSX_EXIT_HALT", "0"}}, 1);
    EXPECT_EQ(r.code, 0) << r.output;
}

// A guest stuck in one loop while its interrupts go on firing and nothing is
// drawn is a freeze, and the watchdog writes its dump. The planted program
// sets the interrupt enables and branches to itself; the stand-in BIOS boots
// it from a disc of its own.
TEST(EndToEnd, APlantedSpinIsDumped) {
    RunDir d("planted_spin");
    d.add_shipped_bios();
    const uint32_t code[] = {0x400A6000u,   // mfc0 t2, SR
                             0x354A0401u,   // ori t2, t2, 0x401 (IEc, IM2)
                             0x408A6000u,   // mtc0 t2, SR
                             0x1000FFFFu,   // b .
                             0x00000000u};  // nop
    std::string exe(2048 + 2048, '\0');
    exe.replace(0, 8, "PS-X EXE");
    auto word = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) exe[at + i] = static_cast<char>(v >> (8 * i));
    };
    word(0x10, 0x80010000u);  // entry
    word(0x18, 0x80010000u);  // load address
    word(0x1C, 2048);         // text size
    word(0x30, 0x801FFFF0u);  // stack
    for (size_t i = 0; i < sizeof code / sizeof code[0]; ++i) word(2048 + 4 * i, code[i]);
    write_file(d.dir / "SPIN.EXE", exe);
    const ProcessOptions mk = test_child_options({KELVANE_PYTHON, KELVANE_MKDISC, "--iso", (d.dir / "spin.iso").string(), "--bin",
               (d.dir / "spin.bin").string(), "--cue", (d.dir / "spin.cue").string(), "--volume", "SPIN",
               "--file", "SPIN.EXE=" + (d.dir / "SPIN.EXE").string(), "--boot", "SPIN.EXE"}, d.dir);
    std::string mk_log;
    const ProcessResult made = platform_process_run(mk, [&](const std::string& l) { mk_log += l + "\n"; }, kEventDeadlineMs);
    ASSERT_TRUE(made.started && made.exit.code == 0) << mk_log;
    // The demo's description with the program and the disc replaced.
    std::string toml = read_file(KELVANE_DEMO_TOML);
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"\nexe = \"", "SPIN.EXE"},
                                     {"\ndisc = \"", "spin.cue"}}) {
        const size_t at = toml.find(key);
        ASSERT_NE(at, std::string::npos) << toml;
        const size_t end = toml.find('\n', at + 1);
        toml.replace(at + 1, end - at - 1, key.substr(1) + (d.dir / value).string() + "\"");
    }
    write_file(d.dir / "game.toml", toml);

    ChildProcess child;
    ASSERT_TRUE(child.start(test_child_options({(d.dir / "psx-runtime").string(), "--headless"}, d.dir)));
    // Read the output on a thread of its own; the watchdog's dump is the
    // event waited for, with a deadline a loaded sanitizer build meets.
    std::string output;
    std::atomic<bool> ended{false};
    std::thread reader([&] {
        std::string line;
        while (child.read_line(line)) output += line + "\n";
        ended = true;
    });
    std::vector<std::string> kinds;
    const auto deadline = std::chrono::steady_clock::now() + kEventDeadline;
    while (kinds.empty() && !ended && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        kinds = freeze_dump_kinds(d.dir);
    }
    ::kill(child.pid(), SIGINT);
    reader.join();
    child.wait();
    ASSERT_EQ(kinds.size(), 1u) << output;
    // Interpreted under the sanitizers the loop may run too slowly for ten
    // frames in two seconds: then the same stall is called slow frames.
    EXPECT_TRUE(kinds[0] == "spin_freeze" || kinds[0] == "slow_frames") << kinds[0];
    EXPECT_TRUE(has(output, "executing from PC=")) << output;
}

// A copy of the build folder's runtime files, moved elsewhere, boots its own
// executable and disc and shows the translated text: game.toml names them
// relative to the folder, and the translations are in it.
TEST(EndToEnd, ACopiedBuildFolderUsesItsOwnFiles) {
    RunDir d("copied_build");
    const fs::path build = fs::path(KELVANE_DEMO_TOML).parent_path();
    for (const char* sub : {"demo", "translations"}) {
        fs::remove(d.dir / sub);
        fs::create_directories(d.dir / sub);
    }
    for (const char* name : {"demo/DEMO.EXE", "demo/demo.cue", "demo/demo.bin", "game.toml", ".gitignore"})
        fs::copy_file(build / name, d.dir / name);
    for (const auto& e : fs::directory_iterator(build / "translations"))
        fs::copy_file(e.path(), d.dir / "translations" / e.path().filename());
    d.add_shipped_bios();
    const std::string toml = read_file(d.dir / "game.toml");
    EXPECT_TRUE(has(toml, "\nexe = \"demo/DEMO.EXE\"\n")) << toml;
    EXPECT_TRUE(has(toml, "\ndisc = \"demo/demo.cue\"\n")) << toml;
    DemoRun r = run_demo(d, {"--headless"}, {}, 1);
    EXPECT_TRUE(r.started_guest) << r.output;
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: text image guard armed (")) << r.output;
    EXPECT_TRUE(has(r.output, " from 1 file(s) in " + (d.dir / "translations").string() + " (lang=en apply=on)\n"))
        << r.output;
    // Without the translations the run says so.
    fs::remove_all(d.dir / "translations");
    r = run_demo(d, {"--headless"}, {}, 1);
    EXPECT_TRUE(has(r.output, "[xlate] no translations folder at " + (d.dir / "translations").string() +
                                  " (lang=en): the game's own text is shown\n"))
        << r.output;
}

// settings.toml's language is one of those game.toml lists; any other is
// named once and the game's own language is used.
TEST(EndToEnd, ALanguageTheGameDoesNotOfferIsNamedAndTheGamesIsUsed) {
    const struct {
        const char* language;
        const char* lang;  // in the translation line
        bool refused;
    } cases[] = {
        {"../../../../etc/passwd", "en", true},
        {"fr", "en", true},
        {"jp", "jp", false},
        {"en", "en", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        RunDir d("settings_language");
        d.add_shipped_bios();
        d.add_game_toml("", "");
        write_file(d.dir / "settings.toml", std::string("[localization]\nlanguage = \"") + c.language + "\"\n");
        DemoRun r = run_demo(d, {"--headless"}, {}, 1);
        EXPECT_TRUE(r.started_guest) << r.output;
        const std::string refusal = std::string("kelvane: settings.toml [localization] language \"") + c.language +
                                    "\" is not one of this game's (en, jp); using en\n";
        const size_t at = r.output.find(refusal);
        EXPECT_EQ(at != std::string::npos, c.refused) << r.output;
        if (c.refused) {
            EXPECT_EQ(r.output.find(refusal, at + 1), std::string::npos) << "said once";
            EXPECT_FALSE(has(r.output, std::string("lang=") + c.language)) << r.output;
        }
        EXPECT_TRUE(has(r.output, std::string("(lang=") + c.lang + " apply=")) << r.output;
    }
}

// Geometry correction from settings.toml, perspective texturing from its
// environment switch: the start-up line names both; with neither there is
// no line.
TEST(EndToEnd, PrecisionGeometrySwitchesAtStartUp) {
    RunDir d("precision_geometry");
    d.add_shipped_bios();
    d.add_game_toml("", "");
    write_file(d.dir / "settings.toml", "[video]\ngeometry_correction = true\n");
    DemoRun on = run_demo(d, {"--headless"}, {{"PSX_PERSPECTIVE_TEXTURING", "1"}}, 1);
    EXPECT_FALSE(on.no_drive) << on.output;
    EXPECT_EQ(on.code, 0) << on.output;
    EXPECT_TRUE(has(on.output, "kelvane: geometry correction on, perspective texturing on (needs [video] "
                               "supersampling >= 2 to be visible)\n"))
        << on.output;
    fs::remove(d.dir / "settings.toml");
    DemoRun off = run_demo(d, {"--headless"}, {{"PSX_PERSPECTIVE_TEXTURING", "0"}}, 1);
    EXPECT_EQ(off.code, 0) << off.output;
    EXPECT_FALSE(has(off.output, "kelvane: geometry correction")) << off.output;
}

// Translated game code runs only over the executable it was translated
// from. A game description naming a second guest program's EXE gets one line
// saying so and no text guard, so no translated game function runs; the
// demo disc still boots and runs, interpreted. (The description gives the
// demo's entry point: the second program's, from its header, is not where
// the demo starts.)
TEST(EndToEnd, AnotherProgramsExeLeavesTheGameTextToTheInterpreter) {
    RunDir d("second_exe");
    d.add_shipped_bios();
    std::string text = read_file(KELVANE_DEMO_TOML);
    const size_t at = text.find("\nexe = \"");
    ASSERT_NE(at, std::string::npos) << text;
    const size_t end = text.find('\n', at + 1);
    text.replace(at + 1, end - at - 1,
                 std::string("exe = \"") + KELVANE_SECOND_EXE + "\"\nentry_pc = \"0x" + demo_entry_pc() + "\"");
    write_file(d.dir / "game.toml", text);
    DemoRun r = run_demo(d, {"--headless"}, {}, 2);
    EXPECT_TRUE(has(r.output, "is not the executable the game code was translated from")) << r.output;
    EXPECT_FALSE(has(r.output, "text image guard armed")) << r.output;
    EXPECT_TRUE(r.started_guest) << r.output;
    ASSERT_EQ(r.frame_counts.size(), 2u) << r.output;
    EXPECT_GT(r.frame_counts[1], r.frame_counts[0]);
    EXPECT_EQ(r.code, 0) << r.output;
}


namespace {

// Pixels of the demo's square in the right-most tenth of the picture, in the
// band of rows it moves along (the letter box is pure black, the picture
// never is), by its own colour (see is_demo_square_pixel): the cube turning
// there has a yellow face too.
size_t square_at_right_edge(const Screenshot& s) {
    int left = s.w, right = -1, top = s.h, bottom = -1;
    for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x) {
            const unsigned char* p = s.at(x, y);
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
            const unsigned char* p = s.at(x, y);
            if (is_demo_square_pixel(p)) ++n;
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
    RunDir d("windowed_keys");
    d.add_shipped_bios();
    d.add_game_toml("", "");
    std::string display;
    std::unique_ptr<ChildProcess> xvfb_owner = start_own_xvfb("640x480x24", &display);
    ASSERT_TRUE(xvfb_owner) << "Xvfb (installed by the set-up) did not start";
    ChildProcess& xvfb = *xvfb_owner;
    const std::vector<std::pair<std::string, std::string>> env = {{"DISPLAY", display},
                                                                  {"ASAN_OPTIONS", "detect_leaks=0"}};
    auto tool = [&](std::vector<std::string> argv, std::string& log) { x_tool(d.dir, display, std::move(argv), log); };
    auto scene_shows = [](const Screenshot& s) {
        return mostly(s, [](const unsigned char* p) { return p[0] == 8 && p[1] == 8 && p[2] >= 40; });
    };

    const fs::path before = d.dir / "before.ppm", after = d.dir / "after.ppm";
    std::string log;
    // Past the opening movie, Right is held down until the square stands at
    // the edge (most of its 32 x 32 pixels there), the screen taken again
    // and again meanwhile: a loaded sanitizer build runs the demo at a few
    // frames a second, two pixels a frame.
    DemoRun r = run_demo(d, {}, env, 600, [&] {
        tool({"python3", KELVANE_XSHOT, before.string()}, log);
        if (!scene_shows(read_ppm(before))) return false;
        ChildProcess right;
        if (!right.start(test_child_options({"python3", KELVANE_XKEYS, "150000", "Right"}, d.dir, {{"DISPLAY", display}})))
            return true;
        do tool({"python3", KELVANE_XSHOT, after.string()}, log);
        while (square_at_right_edge(read_ppm(after)) <= 512 && !right.wait_for(0, nullptr));
        right.kill_group(SIGTERM);  // released, then it ends
        right.wait();
        return true;
    });
    EXPECT_FALSE(r.no_drive) << r.output;
    EXPECT_EQ(r.code, 0) << r.output;
    const size_t at_start = square_at_right_edge(read_ppm(before));
    const size_t at_end = square_at_right_edge(read_ppm(after));
    // The square starts in the middle: nothing of the healthy scene passes
    // for it before a key is pressed.
    EXPECT_EQ(at_start, 0u) << log;
    EXPECT_GT(at_end, 512u) << log << r.output;
    EXPECT_TRUE(fs::exists(d.dir / "input.ini"));
    EXPECT_TRUE(fs::exists(d.dir / "keybinds.ini"));
    EXPECT_EQ(card_start_count(d.dir / "card1.mcd"), 1u);

    // The second start is counted once the demo has booted; a slow build
    // takes a while to get there.
    DemoRun again = run_demo(d, {}, env, 1, [&] {
        for (int i = 0; i < 1200 && card_start_count(d.dir / "card1.mcd") < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return true;
    });
    xvfb.kill_group(SIGTERM);
    xvfb.wait();
    EXPECT_EQ(again.code, 0) << again.output;
    EXPECT_EQ(card_start_count(d.dir / "card1.mcd"), 2u) << "the card is kept across runs";
}

// Mods in a window: a bezel package's artwork fills what a 4:3 picture
// leaves of a wider window, through either present path, and the cheat
// menu's keys reach it through the window's keyboard (its control server
// reports what they did).
TEST(EndToEnd, BezelAndCheatMenuKeysInAWindow) {
    RunDir d("bezel_keys");
    d.add_shipped_bios();
    d.add_game_toml("", "");
    auto package = [&](const std::string& id, const std::string& feature, const std::string& plugin,
                       const std::string& extra) {
        write_file(d.dir / "mods" / "packages" / id / "1.0.0" / "manifest.toml",
                   "format_version = 5\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"" + id +
                       "\"\n[[target]]\ngame_id = \"*\"\n[[feature]]\nid = \"" + feature + "\"\nname = \"" +
                       feature + "\"\ndefault_enabled = true\n" + extra + "[[plugin]]\nfeature = \"" + feature +
                       "\"\nid = \"" + plugin + "\"\n");
    };
    package("demo.cheats", "menu", "grw2.debug.menu", "");
    package("demo.bezel", "tv", "psx.bezel", "[[resource]]\nfeature = \"tv\"\nid = \"artwork\"\nlabel = \"Art\"\n");
    // The artwork: two colours no part of the demo's picture has.
    std::string art = "P6\n16 16\n255\n";
    for (int i = 0; i < 256; ++i) art += (i / 16 + i % 16) % 2 ? std::string("\xC8\x00\xC8", 3) : std::string("\x5A\x00\x78", 3);
    write_file(d.dir / "bezel.ppm", art);
    write_file(d.dir / "mods" / "state.toml", "format_version = 2\n[[feature]]\npackage_id = \"demo.bezel\"\nid = \"tv\"\n"
                                              "enabled = true\n[feature.resources]\nartwork = \"" +
                                                  (d.dir / "bezel.ppm").string() + "\"\n");
    const fs::path tools = fs::path(KELVANE_XKEYS).parent_path();
    for (const char* renderer : {"opengl", "software"}) {
        std::string display;
        std::unique_ptr<ChildProcess> xvfb = start_own_xvfb("854x480x24", &display);
        ASSERT_TRUE(xvfb) << "Xvfb (installed by the set-up) did not start";
        const int port = 20000 + static_cast<int>(getpid() % 20000) + (renderer[0] == 's' ? 1 : 0);
        const std::vector<std::pair<std::string, std::string>> env = {
            {"DISPLAY", display}, {"ASAN_OPTIONS", "detect_leaks=0"}, {"GRW2_DEBUG_GUI_PORT", std::to_string(port)}};
        std::string log, status;
        auto tool = [&](std::vector<std::string> argv) { x_tool(d.dir, display, std::move(argv), log); };
        // Held and released long enough for a frame of a loaded sanitizer
        // build (a few a second) to see each: the menu acts on edges.
        auto key = [&](const char* name) {
            tool({"python3", KELVANE_XKEYS, "1200", name});
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        };
        auto ask_status = [&] {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // The menu answers between frames; a stuck one ends the wait.
            const timeval limit{60, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::string got;
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                ::send(fd, "STATUS\nLIST\n", 12, MSG_NOSIGNAL) == 12) {
                char buf[4096];
                ssize_t n;
                while (std::count(got.begin(), got.end(), '\n') < 2 + 9 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
                    got.append(buf, static_cast<size_t>(n));
            }
            ::close(fd);
            return got;
        };
        const fs::path shot = d.dir / "bezel.shot.ppm";
        // Pixels of the side columns of the wider window, and those of them
        // in the artwork's colours.
        auto side_art = [](const Screenshot& s) {
            size_t art_px = 0, side_px = 0;
            for (int y = 0; y < s.h; ++y)
                for (int x = 0; x < s.w; ++x) {
                    if (x >= 90 && x < s.w - 90) continue;
                    const unsigned char* p = s.at(x, y);
                    ++side_px;
                    art_px += p[1] < 20 && p[0] > 60 && p[2] > 90;
                }
            return std::pair<size_t, size_t>(art_px, side_px);
        };
        DemoRun r = run_demo(d, {"--renderer", renderer}, env, 600, [&] {
            tool({"python3", KELVANE_XSHOT, shot.string()});
            // The scene's dark blue fills most of the picture once it runs.
            const Screenshot s = read_ppm(shot);
            size_t blue = 0;
            for (size_t i = 0; i + 2 < s.px.size(); i += 3 * 7) blue += s.px[i] == 8 && s.px[i + 1] == 8;
            if (blue * 5 < s.px.size() / 21) return false;
            // F1, four times Page Down to "Green square", Insert, F1 (the
            // keys in the first run; both runs show the bezel).
            if (renderer[0] == 'o') {
                for (const char* k : {"F1", "Next", "Next", "Next", "Next", "Insert", "F1"}) key(k);
                status = ask_status();
            }
            // The resized window is drawn anew at the program's pace: its
            // sides are waited for.
            tool({"python3", (tools / "xresize.py").string(), "854", "480"});
            const auto drawn_by = std::chrono::steady_clock::now() + kEventDeadline;
            do {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                tool({"python3", KELVANE_XSHOT, shot.string()});
                const auto [art_px, side_px] = side_art(read_ppm(shot));
                if (art_px * 10 > side_px * 9) break;
            } while (std::chrono::steady_clock::now() < drawn_by);
            return true;
        });
        xvfb->kill_group(SIGTERM);
        xvfb->wait();
        EXPECT_EQ(r.code, 0) << r.output;
        EXPECT_TRUE(has(r.output, "kelvane: bezel artwork 16x16 from " + (d.dir / "bezel.ppm").string())) << r.output;
        if (renderer[0] == 'o') {
            EXPECT_EQ(status.rfind("OK 1 9\nOK 9\n", 0), 0u) << status << log;
            EXPECT_TRUE(has(status, "\n4\t1\tRAM\tPlayer\tGreen square\t")) << status;
        }
        // The side columns of the wider window show the artwork's colours.
        const auto [art_px, side_px] = side_art(read_ppm(shot));
        EXPECT_GT(art_px * 10, side_px * 9) << renderer << " " << art_px << "/" << side_px << log;
    }
}

// The demo draws through the OpenGL backend on a surfaceless context when
// there is no window, and falls back to software, saying so, when there is
// no GL driver to give one.
TEST(EndToEnd, HeadlessOpenGlRunsOrFallsBackToSoftware) {
    RunDir d("headless_opengl");
    d.add_shipped_bios();
    d.add_game_toml("", "");
    DemoRun r = run_demo(d, {"--headless", "--renderer", "opengl"}, {}, 2);
    if (has(r.output, "kelvane: no EGL context"))
        GTEST_SKIP() << "no EGL device on this system: " << r.output.substr(0, 400);
    EXPECT_TRUE(has(r.output, "kelvane: GL GPU pipeline ready (internal scale 1x")) << r.output;
    ASSERT_EQ(r.frame_counts.size(), 2u) << r.output;
    EXPECT_GT(r.frame_counts[1], r.frame_counts[0]);
    EXPECT_EQ(r.code, 0) << r.output;

    r = run_demo(d, {"--headless", "--renderer", "opengl"},
                 {{"__EGL_VENDOR_LIBRARY_FILENAMES", (d.dir / "no-such-vendor.json").string()}}, 1);
    EXPECT_TRUE(has(r.output,
                    "kelvane: renderer = opengl requested but unavailable \xE2\x80\x94 falling back to software"))
        << r.output;
    EXPECT_FALSE(has(r.output, "GL GPU pipeline ready")) << r.output;
    EXPECT_EQ(r.code, 0) << r.output;
}

// The rollback self-check on the running demo: a window replays the same
// frames, and a fault injected into one stored digest shows as one cold
// mismatch of RAM at the middle frame while the warm comparison passes.
TEST(EndToEnd, RollbackSelfCheckPassesAndSeesAnInjectedFault) {
    RunDir d("selfcheck");
    d.add_shipped_bios();
    d.add_game_toml("", "");
    const ProcessOptions o = test_child_options({(d.dir / "psx-runtime").string(), "--headless"}, d.dir,
                                                {{"PSX_RB_SELFCHECK", "1"},
                                                 {"PSX_RB_SELFCHECK_INTERVAL", "120"},
                                                 {"PSX_RB_SELFCHECK_SPAN", "6"},
                                                 {"PSX_RB_SELFCHECK_FAULT", "1"}});
    ChildProcess child;
    ASSERT_TRUE(child.start(o));
    std::string line, output;
    int verdicts = 0;
    bool interrupted = false;
    // Past the demo's opening movie (no window starts during it) and one
    // window, about 910 frames: the longest watch of these tests (a
    // sanitizer build on a busy machine runs two or three frames a second).
    Deadline deadline(child, 3 * kEventDeadline);
    while (child.read_line(line)) {
        output += line + "\n";
        if (has(line, "kelvane: selfcheck win#") && (has(line, " PASS ") || has(line, " FAIL "))) ++verdicts;
        if (!interrupted && verdicts == 1) {
            interrupted = true;
            ::kill(child.pid(), SIGINT);
        }
    }
    child.wait();
    deadline.stop();
    EXPECT_FALSE(deadline.passed()) << "no verdict came within " << (3 * kEventDeadline).count() << " s\n" << output;
    EXPECT_TRUE(has(output, "kelvane: selfcheck enabled interval=120 span=6 fault=1 prime=1 mash=0")) << output;
    EXPECT_FALSE(has(output, " FAIL ")) << output;
    // The first window shows both (a loaded sanitizer build takes minutes
    // for each further one).
    for (int w = 1; w <= 1; ++w) {
        const std::string win = "kelvane: selfcheck win#" + std::to_string(w);
        EXPECT_TRUE(has(output, win + " fault injected idx=3\n")) << output;
        EXPECT_TRUE(has(output, win + " COLD idx=3 parts=ram ")) << output;
        EXPECT_TRUE(has(output, win + " PASS warm-resim(#2vs#3) 6/6; cold(#1vs#2) mismatched=1/6;")) << output;
    }
}

// The mod store opens early in start-up from "mods" beside the program; a
// store that cannot be opened is reported and the run goes on without mods.
TEST(EndToEnd, ModStoreOpensBesideTheProgram) {
    RunDir d("mods");
    const std::string manifest =
        "format_version = 1\nid = \"pack\"\nversion = \"1.0.0\"\nname = \"Pack\"\n[[target]]\ngame_id = \"*\"\n";
    write_file(d.dir / "mods" / "packages" / "pack" / "1.0.0" / "manifest.toml", manifest);
    write_file(d.dir / "mods" / "state.toml", "format_version = 2\n[[package]]\nid = \"pack\"\nenabled = true\n");
    auto r = d.run({"--headless"});
    EXPECT_FALSE(has(r.output, "mods unavailable")) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: the bundled BIOS ")) << r.output;

    write_file(d.dir / "mods" / "state.toml", "format_version = 3\n");
    r = d.run({"--headless"});
    EXPECT_TRUE(has(r.output, "kelvane: mods unavailable: " + (d.dir / "mods" / "state.toml").string() +
                                  ": unsupported state format_version\n"))
        << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: the bundled BIOS ")) << r.output;  // start-up went on
    EXPECT_EQ(read_file(d.dir / "mods" / "state.toml"), "format_version = 3\n");  // the player's file is kept

    fs::remove(d.dir / "mods" / "state.toml");
    fs::rename(d.dir / "mods" / "packages" / "pack" / "1.0.0", d.dir / "mods" / "packages" / "pack" / "1.0.1");
    r = d.run({"--headless"});
    EXPECT_TRUE(has(r.output, "kelvane: mods unavailable: package path does not match manifest id/version: " +
                                  (d.dir / "mods" / "packages" / "pack" / "1.0.1" / "manifest.toml").string()))
        << r.output;
}

// Once the launcher is done the player's choices are resolved into the plan
// of this boot: a plan that cannot be applied ends the run with every
// problem, before the BIOS and the disc are looked at.
TEST(EndToEnd, ModPlanOfThisBootIsResolved) {
    RunDir d("modplan");
    const std::string pack = "format_version = 1\nid = \"pack\"\nversion = \"1.0.0\"\nname = \"Pack\"\n"
                             "[[target]]\ngame_id = \"*\"\n[[dependency]]\nid = \"base\"\nversion = \"^1.0.0\"\n";
    const std::string base = "format_version = 1\nid = \"base\"\nversion = \"2.0.0\"\nname = \"Base\"\n"
                             "[[target]]\ngame_id = \"*\"\n";
    write_file(d.dir / "mods" / "packages" / "pack" / "1.0.0" / "manifest.toml", pack);
    write_file(d.dir / "mods" / "packages" / "base" / "2.0.0" / "manifest.toml", base);
    const std::string state = "format_version = 2\n[[package]]\nid = \"pack\"\nenabled = true\n"
                              "[[package]]\nid = \"base\"\nenabled = true\n[[package]]\nid = \"gone\"\n"
                              "version = \"1.0.0\"\n[[package]]\nid = \"ghost\"\nversion = \"3.0.0\"\n";
    write_file(d.dir / "mods" / "state.toml", state);
    write_file(d.dir / "mods" / "packages" / "ghost" / "1.0.0" / "manifest.toml",
               "format_version = 1\nid = \"ghost\"\nversion = \"1.0.0\"\nname = \"G\"\n[[target]]\n"
               "game_id = \"*\"\n");
    auto r = d.run({"--headless"});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: cannot launch with selected mods: selected package/version is not "
                              "installed: ghost\npack requires base ^1.0.0\n"))
        << r.output;
    EXPECT_FALSE(has(r.output, "Bundled BIOS Missing")) << r.output;
    EXPECT_EQ(read_file(d.dir / "mods" / "state.toml"), state);  // written only by a plan that holds

    // Choices that hold: the run goes on, and they are saved.
    fs::remove_all(d.dir / "mods" / "packages" / "ghost");
    write_file(d.dir / "mods" / "packages" / "base" / "1.5.0" / "manifest.toml",
               "format_version = 1\nid = \"base\"\nversion = \"1.5.0\"\nname = \"Base\"\n[[target]]\n"
               "game_id = \"*\"\n");
    write_file(d.dir / "mods" / "state.toml",
               "format_version = 2\n[[package]]\nid = \"pack\"\nenabled = true\n[[package]]\nid = \"base\"\n"
               "enabled = true\nversion = \"1.5.0\"\n");
    r = d.run({"--headless"});
    EXPECT_FALSE(has(r.output, "cannot launch with selected mods")) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: the bundled BIOS ")) << r.output;
    EXPECT_TRUE(has(read_file(d.dir / "mods" / "state.toml"), "version = \"1.5.0\"")) << read_file(d.dir / "mods" / "state.toml");
}

namespace {

// Bytes the process has read so far (its rchar), 0 once it is gone.
uint64_t bytes_read_by(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// A CD image in the compressed-hunk format, as large as the format holds
// (about 2 GB of sectors), every hunk stored uncompressed in one block of
// zeros: small on disk, yet a hash reads every hunk through the file.
void write_large_chd(const fs::path& path) {
    constexpr uint32_t kUnit = 2448, kHunk = 8 * kUnit, kFrames = 870000, kHunks = kFrames / 8;
    const std::string track = "TRACK:1 TYPE:MODE2_RAW SUBTYPE:NONE FRAMES:" + std::to_string(kFrames) +
                              " PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0";
    const uint64_t map_at = 124, meta_at = map_at + 4ull * kHunks;
    const uint64_t block = (meta_at + 16 + track.size() + 1 + kHunk - 1) / kHunk;
    std::string file(size_t((block + 1) * kHunk), '\0');
    auto put = [&](uint64_t at, uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) file[size_t(at + i)] = char(value >> (8 * (bytes - 1 - i)));
    };
    file.replace(0, 8, "MComprHD");
    put(8, 124, 4);                         // header length
    put(12, 5, 4);                          // version; no compressors
    put(32, uint64_t(kHunks) * kHunk, 8);   // logical bytes
    put(40, map_at, 8);
    put(48, meta_at, 8);
    put(56, kHunk, 4);
    put(60, kUnit, 4);
    for (uint32_t i = 0; i < kHunks; ++i) put(map_at + 4ull * i, block, 4);
    file.replace(size_t(meta_at), 4, "CHT2");
    put(meta_at + 5, track.size() + 1, 3);  // the text and its NUL; no next entry
    file.replace(size_t(meta_at + 16), track.size(), track);
    write_file(path, file);
}

}  // namespace

// Disc images that take far longer to hash than any deadline here: a
// sparse terabyte, and a CHD whose every hunk is read from the file. Only
// an enabled package needs the disc's fingerprint: without one the run
// boots at once; with one, a stop signal sent while the image is being read
// ends the program promptly with its line, before any BIOS is loaded, and
// the hash reads little more after the signal.
TEST(EndToEnd, AHugeDiscIsHashedOnlyForAPackageAndAStopSignalEndsTheHash) {
    RunDir d("hugedisc");
    d.add_shipped_bios();
    const fs::path iso = d.dir / "huge.iso", chd = d.dir / "huge.chd";
    {
        std::ofstream(iso.string()).put('\0');
    }
    fs::resize_file(iso, uint64_t(1) << 40);
    write_large_chd(chd);
    write_file(d.dir / "mods" / "packages" / "pack" / "1.0.0" / "manifest.toml",
               "format_version = 1\nid = \"pack\"\nversion = \"1.0.0\"\nname = \"Pack\"\n[[target]]\n"
               "game_id = \"*\"\n");
    struct Case {
        bool enabled;
        const char* until;  // the line that ends the case's wait
    };
    constexpr uint64_t kSignalAt = uint64_t(256) << 20;
    for (const fs::path& disc : {iso, chd})
        for (const Case& c : {Case{false, "kelvane runtime: loading BIOS from "}, Case{true, nullptr}}) {
            SCOPED_TRACE(disc.filename().string() + (c.enabled ? ", enabled package" : ", no enabled package"));
            write_file(d.dir / "mods" / "state.toml", std::string("format_version = 2\n[[package]]\nid = \"pack\"\n") +
                                                          "enabled = " + (c.enabled ? "true" : "false") + "\n");
            ChildProcess child;
            ASSERT_TRUE(child.start(test_child_options({(d.dir / "psx-runtime").string(), "--headless", "--disc",
                                                        disc.string()},
                                                       d.dir, {})));
            Deadline deadline(child, 2 * kEventDeadline);
            std::atomic<bool> over{false};
            // The hash is under way once the program has read far more than
            // all of the demo's own files; what it reads after the signal is
            // watched until it ends.
            std::atomic<uint64_t> at_signal{0}, last{0};
            std::thread watcher([&] {
                while (!over && c.enabled) {
                    const uint64_t n = bytes_read_by(child.pid());
                    if (n > last) last = n;
                    if (at_signal == 0 && n >= kSignalAt) {
                        at_signal = n;
                        ::kill(child.pid(), SIGINT);
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            });
            std::string output, line;
            bool interrupted = false;
            OutputLines lines(child);
            while (lines.next(line)) {
                output += line + "\n";
                if (c.until && !interrupted && has(line, c.until)) {
                    interrupted = true;
                    ::kill(child.pid(), SIGINT);
                }
            }
            over = true;
            const int code = child.wait().code;
            watcher.join();
            deadline.stop();
            EXPECT_FALSE(deadline.passed()) << "the run did not end within " << (2 * kEventDeadline).count() << " s\n" << output;
            EXPECT_EQ(code, 0) << output;
            EXPECT_TRUE(has(output, "kelvane: SIGINT (signal 2) ended the run\n")) << output;
            EXPECT_EQ(has(output, "kelvane runtime: loading BIOS from "), !c.enabled) << output;
            EXPECT_FALSE(has(output, "cannot launch with selected mods")) << output;
            if (c.enabled) {
                ASSERT_GE(at_signal.load(), kSignalAt) << output;
                EXPECT_LT(last - at_signal, kSignalAt) << "the hash went on after the stop signal";
            }
        }
}

// Programs written against the console's kernel, each booted by the BIOS
// from a disc of its own: what they print through the kernel's putchar,
// puts and printf comes out on the program's standard output, and their
// own checks of the kernel's pad and root-counter calls all pass.
TEST(EndToEnd, KernelCallProgramsRunAndPrint) {
    const struct {
        const char* name;
        std::vector<std::string> lines;  // in this order, each whole
    } cases[] = {
        {"ktty",
         {"Kt", "ktty: puts A", "ktty: puts B", "<NULL>", "ktty: -42 7 3000000000 beef BEEF 10 Z str %",
          "ktty: [   42] [42   ] [-0042] [+5] [ 5] [007]",
          "ktty: [      ab] [ab      ] [ab] [   9] [0xff] [010] [0x80010000]", "ktty: [<NULL>] [] [0]",
          "ktty: count 44", "ktty: done, 0 failed"}},
        {"kpad", {"kpad: port 1 00 41 ff ff", "kpad: InitPAD2 ends the word's updates ok", "kpad: done, 0 failed"}},
        {"krcnt",
         {"krcnt: only the low 16 bits name the counter ok", "krcnt: WaitEvent sees the counter ok",
          "krcnt: done, 0 failed"}},
        {"klib", {"klib: the hook saw interrupts ok", "klib: done, 0 failed"}},
        // Counter 1 named by its event class, its interrupts counted by a
        // handler event on that class.
        {"kclass",
         {"kclass: mode set ok", "kclass: EnableRCnt ok", "kclass: about 17 events a frame ok",
          "kclass: none once disabled ok", "kclass: done, 0 failed"}},
        // Counters set up with the libraries' mode word: the mode register
        // each gives, then a handler's calls in 60 vertical blanks.
        {"ktimer",
         {"ktimer: counter 1 interrupt: horizontal retrace ok", "ktimer: counter 2 on to 0xFFFF ok",
          "ktimer: counter 2 stopped ok", "ktimer: init_timer of the retrace counter ok",
          "ktimer: counter 1 calls once per 312 lines ok", "ktimer: counter 2 calls once per 0x8000 clocks / 8 ok",
          "ktimer: counter 2 on to 0xFFFF calls once per 0x10000 clocks / 8 ok", "ktimer: no calls once disabled ok",
          "ktimer: done, 0 failed"}},
        // CR-ended status lines, CR LF and LF CR, a 600-byte run ended by
        // CR LF and a last line with no end at all.
        {"kstatus",
         {"kstatus: status 1 of 5", "kstatus: status 2 of 5", "kstatus: status 3 of 5", "kstatus: status 4 of 5",
          "kstatus: status 5 of 5", "kstatus: ended by CR LF", "kstatus: ended by LF CR",
          std::string(100, 'a') + std::string(100, 'b') + std::string(56, 'c'),
          std::string(44, 'c') + std::string(100, 'd') + std::string(100, 'e') + std::string(12, 'f'),
          std::string(88, 'f'), "kstatus: last line without an end", "kelvane runtime: execution completed, PC=0x00000000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunDir d(std::string("kernel_") + c.name);
        d.add_shipped_bios();
        const fs::path iso = fs::path(KELVANE_KERNEL_TESTS) / (std::string(c.name) + ".iso");
        ASSERT_TRUE(fs::exists(iso)) << iso;
        fs::copy_file(iso, d.dir / "disc.iso");
        const auto r = d.run({"--headless", "--disc", "disc.iso"}, {{"ASAN_OPTIONS", "detect_leaks=0"}});
        EXPECT_EQ(r.code, 0) << r.output;
        size_t from = 0;
        for (const std::string& line : c.lines) {
            const size_t at = r.output.find("\n" + line + "\n", from == 0 ? 0 : from - 1);
            EXPECT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << r.output;
            if (at != std::string::npos) from = at + line.size() + 2;
        }
        EXPECT_FALSE(has(r.output, " FAIL ")) << r.output;
        EXPECT_FALSE(has(r.output, "\r")) << r.output;
    }
}

// A program that sets the pads up with the one older call (B 15h) and
// waits each frame for its button word, in a window: holding Right on the
// keyboard (pad 1) turns its screen from blue to green.
TEST(EndToEnd, OneCallPadProgramShowsWhatThePadHolds) {
    RunDir d("kernel_kpadword");
    d.add_shipped_bios();
    const fs::path iso = fs::path(KELVANE_KERNEL_TESTS) / "kpadword.iso";
    ASSERT_TRUE(fs::exists(iso)) << iso;
    fs::copy_file(iso, d.dir / "disc.iso");
    std::string display;
    std::unique_ptr<ChildProcess> xvfb = start_own_xvfb("640x480x24", &display);
    ASSERT_TRUE(xvfb) << "Xvfb (installed by the set-up) did not start";
    const std::vector<std::pair<std::string, std::string>> env = {{"DISPLAY", display},
                                                                  {"ASAN_OPTIONS", "detect_leaks=0"}};
    std::string log;
    auto tool = [&](std::vector<std::string> argv) { x_tool(d.dir, display, std::move(argv), log); };
    const PixelTest blue = [](const unsigned char* p) { return p[0] < 16 && p[1] < 16 && p[2] > 40; };
    const PixelTest green = [](const unsigned char* p) { return p[0] < 16 && p[1] > 150 && p[2] < 16; };
    const fs::path before = d.dir / "before.ppm", after = d.dir / "after.ppm";
    bool saw_blue = false, saw_green = false;
    // Once the screen shows nothing held, Right is held for seconds at a
    // time, the screen taken while it is held, until it shows green (a
    // sanitizer build runs the program at a few frames a second). With no
    // game description no game entry is known: the screen is looked at at
    // each frame readout.
    std::vector<std::pair<std::string, std::string>> ticking = env;
    ticking.emplace_back("PSX_FPS_TELEMETRY", "1");
    DemoRun r = run_demo_until(d, {"--disc", "disc.iso"}, ticking, [&](const std::string& line, const DemoRun&) {
        if (frame_readout_frames(line) < 0) return false;
        tool({"python3", KELVANE_XSHOT, before.string()});
        saw_blue = mostly(read_ppm(before), blue);
        if (!saw_blue) return false;
        for (int hold = 0; hold < 10 && !saw_green; ++hold)
            saw_green = look_while_key_held(d.dir, display, "Right", 5000, [&] {
                tool({"python3", KELVANE_XSHOT, after.string()});
                return mostly(read_ppm(after), green);
            });
        return true;
    });
    xvfb->kill_group(SIGTERM);
    xvfb->wait();
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "\nkpadword: done, 0 failed\n")) << r.output;
    // Neither pad holds anything at first: pad 1 (the keyboard) sends all
    // its bits set, and no pad 2 is plugged in.
    EXPECT_TRUE(has(r.output, "\nkpadword: first word ffffffff\n")) << r.output;
    EXPECT_TRUE(saw_blue) << log << r.output;
    EXPECT_TRUE(saw_green) << log << r.output;
    const size_t none = r.output.find("\nkpadword: held 0000\n");
    EXPECT_NE(none, std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\nkpadword: held 0020\n", none), std::string::npos) << r.output;
}

// A display server that keeps the window's presents waiting: each present
// that waits long is counted (from the third on vsync is given up), and a
// wait long enough to stop the frames is a hard freeze, whose dump names
// the count so far. The test's own server is stopped and resumed (SIGSTOP,
// SIGCONT) to make the waits.
TEST(EndToEnd, TheHardFreezeDumpCountsThePresentsTheDisplayKeptWaiting) {
    RunDir d("slow_presents");
    d.add_shipped_bios();
    d.add_game_toml("", "");
    std::string display;
    std::unique_ptr<ChildProcess> xvfb = start_own_xvfb("640x480x24", &display);
    ASSERT_TRUE(xvfb) << "Xvfb (installed by the set-up) did not start";
    // SDL's own software renderer: its present waits for the server.
    const std::vector<std::pair<std::string, std::string>> env = {
        {"DISPLAY", display}, {"ASAN_OPTIONS", "detect_leaks=0"}, {"SDL_RENDER_DRIVER", "software"}};
    auto dump_of = [&](const char* kind) {
        for (const auto& e : fs::directory_iterator(d.dir)) {
            if (e.path().filename().string().rfind("psx_freeze_dump_", 0) != 0) continue;
            const std::string text = read_file(e.path());
            if (has(text, std::string("\"wedge_kind_name\": \"") + kind + "\"")) return text;
        }
        return std::string();
    };
    std::string frozen;
    // Once the window shows the game's scene (the BIOS's blank screen is
    // presented apart): three waits of 700 ms (a present under way waits
    // them whole), frames in between, then one wait until the watchdog has
    // written its dump.
    const XScreen screen(display);
    const PixelTest scene = [](const unsigned char* p) { return p[0] == 8 && p[1] == 8 && p[2] >= 40; };
    DemoRun r = run_demo(d, {"--renderer", "software"}, env, 600, [&] {
        Screenshot shot;
        if (!screen.grab(&shot.w, &shot.h, &shot.px) || !mostly(shot, scene)) return false;
        for (int i = 0; i < 3; ++i) {
            ::kill(xvfb->pid(), SIGSTOP);
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            ::kill(xvfb->pid(), SIGCONT);
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        }
        ::kill(xvfb->pid(), SIGSTOP);
        const auto deadline = std::chrono::steady_clock::now() + kEventDeadline;
        while ((frozen = dump_of("hard_freeze")).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::kill(xvfb->pid(), SIGCONT);
        return true;
    });
    xvfb->kill_group(SIGTERM);
    xvfb->wait();
    EXPECT_EQ(r.code, 0) << r.output;
    ASSERT_FALSE(frozen.empty()) << "no hard-freeze dump\n" << r.output;
    const size_t at = frozen.find("\"present_slow_count\": ");
    ASSERT_NE(at, std::string::npos) << frozen.substr(0, 2000);
    const int slow = std::atoi(frozen.c_str() + at + 22);
    EXPECT_GE(slow, 1) << frozen.substr(0, 2000);
    EXPECT_LE(slow, 3) << frozen.substr(0, 2000);
    EXPECT_TRUE(has(frozen, slow >= 3 ? "\"present_vsync_disabled\": 1" : "\"present_vsync_disabled\": 0"))
        << frozen.substr(0, 2000);
}

namespace {

// Near-white pixels (the OSD's text) in the window's top-left corner, where
// toasts and the status line are drawn; the demo's scene has none there.
size_t osd_text_pixels(const Screenshot& s) {
    size_t n = 0;
    for (int y = 0; y < std::min(s.h, 48); ++y)
        for (int x = 0; x < std::min(s.w, 320); ++x) {
            const unsigned char* p = s.at(x, y);
            if (p[0] > 200 && p[1] > 200 && p[2] > 200) ++n;
        }
    return n;
}

}  // namespace

// A toast's letters in the window: the Rewind hotkey (F8) with rewind off
// says "Rewind is off — enable it in Settings" at the window's top-left
// (the 640 x 480 window draws the toast one to one, 8 pixels in, its text
// 4 pixels further). The g of "Settings" hangs one glyph row (two pixels)
// below the baseline the other letters stand on, so the text spans 16
// pixel rows, not 14. The toast is grabbed from the display's server while
// it shows (1.8 s), and kept as a PNG for a look.
TEST(EndToEnd, WindowedToastDrawsDescendersBelowTheBaseline) {
    RunDir d("windowed_toast");
    d.add_shipped_bios();
    d.add_game_toml("", "");
    std::string display;
    std::unique_ptr<ChildProcess> xvfb = start_own_xvfb("640x480x24", &display);
    ASSERT_TRUE(xvfb) << "Xvfb (installed by the set-up) did not start";
    const std::vector<std::pair<std::string, std::string>> env = {{"DISPLAY", display},
                                                                  {"ASAN_OPTIONS", "detect_leaks=0"}};
    std::string log;
    auto tool = [&](std::vector<std::string> argv) { x_tool(d.dir, display, std::move(argv), log); };
    XScreen screen(display);
    // The rows of near-white text in the toast's band, and the shot that
    // had the widest text.
    Screenshot best;
    int text_top = -1, text_bottom = -1, text_right = -1;
    auto look = [&] {
        Screenshot s;
        if (!screen.grab(&s.w, &s.h, &s.px)) return false;
        int top = -1, bottom = -1, right = -1;
        for (int y = 8; y < std::min(s.h, 32); ++y)
            for (int x = 8; x < std::min(s.w, 620); ++x) {
                const unsigned char* p = s.at(x, y);
                if (p[0] <= 200 || p[1] <= 200 || p[2] <= 200) continue;
                if (top < 0) top = y;
                bottom = y;
                right = std::max(right, x);
            }
        if (right <= text_right) return false;
        best = s;
        text_top = top, text_bottom = bottom, text_right = right;
        // The whole text (37 cells, 16 pixels each) is on screen.
        return right >= 8 + 4 + 16 * 36;
    };
    DemoRun r = run_demo(d, {}, env, 30, [&] {
        // Past start-up: the readout's status line goes off (the DisplayPerf
        // key) and its toast runs out before the Rewind key is pressed.
        tool({"python3", KELVANE_XKEYS, "100", "f"});
        std::this_thread::sleep_for(std::chrono::seconds(3));
        using Clock = std::chrono::steady_clock;
        const Clock::time_point shown_by = Clock::now() + kEventDeadline;
        bool seen = false;
        while (!seen && Clock::now() < shown_by) {
            tool({"python3", KELVANE_XKEYS, "100", "F8"});
            const Clock::time_point until = Clock::now() + std::chrono::milliseconds(1800);
            while (!seen && Clock::now() < until) {
                seen = look();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        return true;
    });
    xvfb->kill_group(SIGTERM);
    xvfb->wait();
    EXPECT_EQ(r.code, 0) << r.output;
    ASSERT_GE(text_right, 8 + 4 + 16 * 36) << "no \"Rewind is off\" toast after F8\n" << log << r.output;
    {
        const fs::path kept = fs::temp_directory_path() / ("kelvane_e2e_shots_" + std::to_string(getpid()));
        fs::create_directories(kept);
        std::ofstream ppm(kept / "toast_descender.ppm", std::ios::binary);
        ppm << "P6\n" << best.w << " 48\n255\n";
        ppm.write(reinterpret_cast<const char*>(best.px.data()), static_cast<std::streamsize>(best.w) * 48 * 3);
    }
    // Capitals from glyph row 0 (y 12), the g's tail to glyph row 7 (y 27).
    EXPECT_EQ(text_top, 8 + 4);
    EXPECT_EQ(text_bottom, 8 + 4 + 2 * 7 + 1);
    // Below the baseline only the g of "Settings" (cell 35) has pixels.
    for (int y = 8 + 4 + 2 * 7; y <= text_bottom; ++y)
        for (int x = 8; x < std::min(best.w, 620); ++x) {
            const unsigned char* p = best.at(x, y);
            if (p[0] > 200 && p[1] > 200 && p[2] > 200) {
                EXPECT_TRUE(x >= 8 + 4 + 16 * 35 && x < 8 + 4 + 16 * 36) << x << "," << y;
            }
        }
}

// Holding the Turbo hotkey (Tab) in the window runs the game fast forward
// and says so on screen ("Fast forward: 2x") for 900 ms from the first
// turbo frame. A slow build presents only a few frames a second, so the
// screen is read again and again, straight from the display's server,
// while the key is held, and the key is held anew (which shows the message
// again) until one read has it.
TEST(EndToEnd, WindowedTurboKeyFastForwardsAndSaysSo) {
    RunDir d("windowed_turbo");
    d.add_shipped_bios();
    d.add_game_toml("", "");
    std::string display;
    std::unique_ptr<ChildProcess> xvfb = start_own_xvfb("640x480x24", &display);
    ASSERT_TRUE(xvfb) << "Xvfb (installed by the set-up) did not start";
    const std::vector<std::pair<std::string, std::string>> env = {
        {"DISPLAY", display},           {"ASAN_OPTIONS", "detect_leaks=0"}, {"PSX_FAST_FORWARD_SPEED", "2"},
        {"PSX_START_CONSUMER", "1"},    {"PSX_START_BISECT", "1"}};
    std::string log;
    auto tool = [&](std::vector<std::string> argv) { x_tool(d.dir, display, std::move(argv), log); };
    size_t before = 0, during = 0;
    XScreen screen(display);
    auto corner_text = [&] {
        Screenshot s;
        return screen.grab(&s.w, &s.h, &s.px) ? osd_text_pixels(s) : 0;
    };
    DemoRun r = run_demo(d, {}, env, 30, [&] {
        // Past start-up: the readout's status line goes off (the DisplayPerf
        // key) and its toast runs out; the clear corner is waited for.
        tool({"python3", KELVANE_XKEYS, "100", "f"});
        using Clock = std::chrono::steady_clock;
        const Clock::time_point clear_by = Clock::now() + kEventDeadline;
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            before = corner_text();
        } while (before >= 20 && Clock::now() < clear_by);
        // Tab is held anew until a shot has the toast (the event deadline at most).
        const Clock::time_point shown_by = Clock::now() + kEventDeadline;
        while (during <= before + 40 && Clock::now() < shown_by) {
            look_while_key_held(d.dir, display, "Tab", 2500, [&] {
                during = std::max(during, corner_text());
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return during > before + 40;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        return true;
    });
    xvfb->kill_group(SIGTERM);
    xvfb->wait();
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_LT(before, 20u) << log;
    EXPECT_GT(during, before + 40) << "no \"Fast forward: 2x\" toast while Tab was held\n" << log << r.output;
    // The Start traces follow pad 1 (the keyboard, nothing pressed) from
    // the first sampling on.
    EXPECT_TRUE(has(r.output, "kelvane: start-consumer n=1 mode=offline sim=1 slot=0 start=0 edge=- buttons=ffff "))
        << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: start-bisect n=1 mode=offline path=offline wall_ms=")) << r.output;
    EXPECT_TRUE(has(r.output, " sim=1 sdl=0 cap=0 deb=0 sio=0 latch=1 tip_hold=0 resim=0\n")) << r.output;
}

// The supersampling that settings.toml asks for is the one the renderer
// uses and the one the start-up lines name, whichever backend runs.
TEST(EndToEnd, SupersamplingLinesTellOneScale) {
    RunDir d("supersampling");
    d.add_shipped_bios();
    d.add_game_toml("", "");
    write_file(d.dir / "settings.toml", "[video]\nsupersampling = 2\ngeometry_correction = true\n");
    DemoRun r = run_demo(d, {"--headless"}, {}, 1);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: supersampling 2x (antialiasing on, texture filter nearest)\n")) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: geometry correction on, perspective texturing off\n")) << r.output;
    if (has(r.output, "GL GPU pipeline ready")) {
        EXPECT_TRUE(has(r.output, "internal scale 2x")) << r.output;
    }
}

namespace {

// The figures of each "runtime cadence" line that follow `key` (the first
// number after it), one per line.
std::vector<double> cadence_figures(const std::string& output, const std::string& key) {
    std::vector<double> out;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("kelvane: runtime cadence: ", 0) != 0) continue;
        const size_t at = line.find(key);
        if (at != std::string::npos) out.push_back(std::strtod(line.c_str() + at + key.size(), nullptr));
    }
    return out;
}

}  // namespace

// The perf report counts the SPU's mixed frames and, on OpenGL, the VRAM
// uploads and their time (the demo uploads its pictures now and then).
TEST(EndToEnd, PerfReportCountsSpuFramesAndGlUploads) {
    RunDir d("perf_report");
    d.add_shipped_bios();
    d.add_game_toml("", "");
    const std::vector<std::pair<std::string, std::string>> env = {{"PSX_RUNTIME_PERF_DIAG", "1"},
                                                                   {"PSX_RUNTIME_PERF_DIAG_MS", "250"}};
    // Four reports after the one in which the sound began (reports before
    // it may come first), on the software renderer: the default one is
    // OpenGL, whose uploads, when the machine is quick enough, fall inside
    // these reports.
    int reports = 0;
    DemoRun r = run_demo_until(d, {"--headless", "--renderer", "software"}, env, [&](const std::string& line,
                                                                                     const DemoRun&) {
        const std::vector<double> hz = cadence_figures(line, " spu=");
        return !hz.empty() && hz[0] > 0.0 && ++reports == 5;
    });
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: renderer backend requested: software\n")) << r.output;
    std::vector<double> spu = cadence_figures(r.output, " spu=");
    std::vector<double> guest = cadence_figures(r.output, " guest=");
    ASSERT_EQ(guest.size(), spu.size()) << r.output;
    const size_t started =
        size_t(std::find_if(spu.begin(), spu.end(), [](double hz) { return hz > 0.0; }) - spu.begin()) + 1;
    ASSERT_EQ(spu.size() - started, 4u) << r.output;
    // The demo mixes sound all the time: 735 SPU frames a guest frame,
    // however fast the machine runs the guest (a report spans whole frames).
    for (size_t i = started; i < spu.size(); ++i) EXPECT_NEAR(spu[i] / guest[i], 735.0, 60.0) << r.output;
    const std::vector<double> software = cadence_figures(r.output, "GL upload=");
    ASSERT_EQ(software.size(), spu.size()) << r.output;
    for (double calls : software) EXPECT_EQ(calls, 0.0) << r.output;

    // On OpenGL, until a report shows uploads.
    r = run_demo_until(d, {"--headless", "--renderer", "opengl"}, env, [&](const std::string& line, const DemoRun&) {
        const std::vector<double> calls = cadence_figures(line, "GL upload=");
        return line.rfind("kelvane: no EGL context", 0) == 0 || (!calls.empty() && calls[0] > 0.0);
    });
    if (has(r.output, "kelvane: no EGL context"))
        GTEST_SKIP() << "no EGL device on this system: " << r.output.substr(0, 400);
    EXPECT_EQ(r.code, 0) << r.output;
    std::istringstream lines(r.output);
    std::string uploads;
    for (std::string line; std::getline(lines, line);)
        if (const std::vector<double> calls = cadence_figures(line, "GL upload="); !calls.empty() && calls[0] > 0.0)
            uploads = line;
    ASSERT_FALSE(uploads.empty()) << r.output;
    // Rectangles a second follow "calls/s"; the megapixels, printed to two
    // places, read 0.00 when a busy machine runs the guest slowly.
    EXPECT_GT(cadence_figures(uploads, " calls/s ")[0], 0.0) << uploads;
    EXPECT_GT(cadence_figures(uploads, " Mpix/s, cpu=")[0] + cadence_figures(uploads, " tex=")[0], 0.0) << uploads;
    EXPECT_NEAR(cadence_figures(uploads, " spu=")[0] / cadence_figures(uploads, " guest=")[0], 735.0, 60.0) << uploads;
}

// What a run killed mid-write leaves in its working folder (the
// temporaries of the run report, the freeze dumps, the heartbeat, the exit
// trace and the crash text) goes at the next start; the same names of a
// process that still runs, and names that are not the program's, stay. The
// working folder is not the program's own: its broad clean-up does not
// reach it.
TEST(EndToEnd, AKilledRunsTemporariesGoAtTheNextStartAndALiveRunsStay) {
    RunDir d("killed_temporaries");
    d.add_shipped_bios();
    d.add_game_toml("", "");
    const fs::path work = d.dir / "work";
    fs::create_directories(work);
    const fs::path heartbeat = work / "psx_freeze_heartbeat.json";
    // Runs the demo headless from `work` until the guest runs and its
    // heartbeat is written (start-up is over), then ends it with `sig`; the
    // run's pid and output.
    auto run = [&](int sig, std::string* output) {
        ChildProcess child;
        const ProcessOptions o = test_child_options({(d.dir / "psx-runtime").string(), "--headless"}, work);
        if (!child.start(o)) return pid_t(-1);
        std::atomic<bool> running{false};
        std::thread reader([&] {
            std::string line, text;
            while (child.read_line(line)) {
                text += line + "\n";
                if (has(line, "kelvane runtime: executing from PC=")) running = true;
            }
            *output = text;
        });
        const auto ready = [&] { return running && fs::exists(heartbeat); };
        const auto until = std::chrono::steady_clock::now() + kEventDeadline;
        ProcessExit exit;
        bool ended = false;
        while (!ready() && std::chrono::steady_clock::now() < until)
            if ((ended = child.wait_for(250, &exit))) break;
        std::string note;
        if (!ended) {
            if (!ready()) note = "[test: the guest did not run within the deadline]\n";
            ::kill(child.pid(), sig);
            if (!child.wait_for(int(kEventDeadlineMs), &exit)) {
                child.kill_group(SIGKILL);
                child.wait();
            }
        }
        reader.join();
        *output += note;
        return child.pid();
    };
    std::string first;
    const pid_t killed = run(SIGKILL, &first);
    ASSERT_GT(killed, 0) << first;
    ASSERT_TRUE(fs::exists(heartbeat)) << first;
    // Where a kill lands cannot be timed: the files a kill in the middle of
    // each write leaves are put there under the killed run's pid.
    const std::string dead = std::to_string(killed), live = std::to_string(::getpid());
    const std::vector<std::string> gone = {"psx_cps_exit_trace.json.tmp." + dead + ".0",
                                           "psx_cps_exit_trace.json.tmp." + dead + ".1",
                                           "psx_freeze_heartbeat.json.tmp",
                                           "psx_last_run_report.json.tmp." + dead + ".0",
                                           "psx_freeze_dump_psx-runtime_1766600000_1.json.tmp." + dead + ".0",
                                           "psx_crash.txt.tmp." + dead + ".0",
                                           "event_ring.json.tmp." + dead + ".2"};
    const std::vector<std::string> kept = {"psx_cps_exit_trace.json.tmp." + live + ".0",
                                           "psx_last_run_report.json.tmp." + live + ".0",
                                           "psx_freeze_dump_psx-runtime_1766600000_2.json.tmp." + live + ".0",
                                           "notes.txt.tmp." + dead + ".0", "psx_freeze_dump_x.txt.tmp." + dead + ".0",
                                           "psx_freeze_heartbeat.json.tmp.old"};
    for (const auto& n : gone) write_file(work / n, "partial");
    for (const auto& n : kept) write_file(work / n, "keep");
    // The program's own folders below its own and the working folder: the
    // mods root's state file, a derived disc being built, the launcher's
    // network settings.
    const std::vector<fs::path> gone_elsewhere = {d.dir / "mods" / ("state.toml.tmp." + dead + ".0"),
                                                  d.dir / "mods" / "cache" / ("0123abcd.tmp." + dead),
                                                  work / "saves" / "netplay" / ("network settings.tmp." + dead + ".0")};
    const std::vector<fs::path> kept_elsewhere = {d.dir / "mods" / "cache" / ("0123abcd.tmp." + live),
                                                  work / "saves" / "netplay" / ("notes.tmp." + dead + ".0")};
    for (const auto& p : gone_elsewhere) {
        fs::create_directories(p.parent_path());
        write_file(p, "partial");
    }
    for (const auto& p : kept_elsewhere) write_file(p, "keep");
    fs::remove(heartbeat);
    std::string second;
    ASSERT_GT(run(SIGINT, &second), 0) << second;
    ASSERT_TRUE(fs::exists(heartbeat)) << second;
    EXPECT_TRUE(has(second, "kelvane: removed " + std::to_string(gone.size()) +
                                " temporary file(s) that a run ended mid-write left in .\n"))
        << second;
    for (const auto& n : gone) EXPECT_FALSE(fs::exists(work / n)) << n << "\n" << second;
    for (const auto& n : kept) EXPECT_TRUE(fs::exists(work / n)) << n;
    for (const auto& p : gone_elsewhere) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept_elsewhere) EXPECT_TRUE(fs::exists(p)) << p;
    // The second run ended normally and left no temporary of its own.
    for (const auto& e : fs::directory_iterator(work)) {
        const std::string name = e.path().filename().string();
        if (name.find(".tmp") == std::string::npos) continue;
        EXPECT_TRUE(std::find(kept.begin(), kept.end(), name) != kept.end()) << name << " was left";
    }

    // A program running in the folder keeps its temporaries when another
    // starts beside it.
    ChildProcess running;
    ASSERT_TRUE(running.start(test_child_options({(d.dir / "psx-runtime").string(), "--headless"}, work)));
    std::atomic<bool> guest{false};
    std::string running_output;
    std::thread reader([&] {
        std::string line;
        while (running.read_line(line)) {
            running_output += line + "\n";
            if (has(line, "kelvane runtime: executing from PC=")) guest = true;
        }
    });
    const auto until = std::chrono::steady_clock::now() + kEventDeadline;
    ProcessExit exit;
    bool ended = false;
    while (!guest && !ended && std::chrono::steady_clock::now() < until) ended = running.wait_for(250, &exit);
    const std::string own = std::to_string(running.pid());
    const std::vector<std::string> its = {"psx_cps_exit_trace.json.tmp." + own + ".0",
                                          "psx_last_run_report.json.tmp." + own + ".0",
                                          "psx_freeze_dump_psx-runtime_1766600000_3.json.tmp." + own + ".0"};
    for (const auto& n : its) write_file(work / n, "being written");
    std::string beside;
    const bool started_beside = guest && !ended && run(SIGINT, &beside) > 0;
    // (Looked at before the running one ends: its own exit replaces them.)
    std::vector<std::string> missing;
    for (const auto& n : its)
        if (!fs::exists(work / n)) missing.push_back(n);
    if (!ended) {
        ::kill(running.pid(), SIGINT);
        if (!running.wait_for(kEventDeadlineMs, &exit)) running.kill_group(SIGKILL);
    }
    reader.join();
    ASSERT_TRUE(started_beside) << running_output << beside;
    EXPECT_EQ(missing, std::vector<std::string>{}) << beside;
}

// --help, -h and --version answer and leave: status 0, the text on
// standard output, nothing started and no file written where they ran.
TEST(EndToEnd, HelpAndVersionAnswerWithoutARun) {
    struct Case {
        const char* word;
        std::string first_line;
    } cases[] = {{"--help", "Usage: psx-runtime [OPTION]... [BIOS]"},
                 {"-h", "Usage: psx-runtime [OPTION]... [BIOS]"},
                 {"--version", kHostVersionText}};
    for (const Case& c : cases) {
        RunDir d(std::string("info") + c.word);
        d.add_shipped_bios();
        d.add_game_toml("", "");
        const RunDir::Result r = d.run({"--headless", c.word});
        EXPECT_EQ(r.code, 0) << c.word << "\n" << r.output;
        EXPECT_EQ(r.output.rfind(c.first_line + "\n", 0), 0u) << r.output;
        EXPECT_FALSE(has(r.output, "main() entered")) << r.output;
        for (const char* file : {"psx_last_run_report.json", "psx_cps_exit_trace.json", "psx_freeze_heartbeat.json",
                                 "card1.mcd", "keybinds.ini"})
            EXPECT_FALSE(fs::exists(d.dir / file)) << c.word << " wrote " << file;
    }
    // Every option of the table, one a line.
    RunDir d("info_all");
    const RunDir::Result r = d.run({"--help"});
    for (size_t i = 0; i < kHostOptionCount; ++i)
        EXPECT_TRUE(has(r.output, std::string("\n  ") + kHostOptions[i].name)) << kHostOptions[i].name;
}

// Without a display (no DISPLAY, no WAYLAND_DISPLAY) SDL would open an
// invisible window: the program says so and runs headless, and a launcher
// asked for by name is refused.
TEST(EndToEnd, WithoutADisplayTheRunIsHeadless) {
    RunDir d("no_display");
    d.add_shipped_bios();
    d.add_game_toml("", "");
    auto start = [&](std::vector<std::string> args, ChildProcess& child) {
        ProcessOptions o;
        o.argv = {(d.dir / "psx-runtime").string()};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.cwd = d.dir.string();
        o.env_drop_prefixes = {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER", "PSX_NO_LAUNCHER", "PSX_HEADLESS"};
        return child.start(o);
    };
    {
        ChildProcess child;
        ASSERT_TRUE(start({}, child));
        Deadline deadline(child, kEventDeadline);
        std::string output, line;
        bool sent = false;
        while (child.read_line(line)) {
            output += line + "\n";
            if (!sent && game_entry_line(line)) {
                sent = true;
                ::kill(child.pid(), SIGINT);
            }
        }
        const int code = child.wait().code;
        deadline.stop();
        EXPECT_FALSE(deadline.passed()) << output;
        EXPECT_EQ(code, 0) << output;
        EXPECT_TRUE(has(output, "kelvane: no display (")) << output;
        EXPECT_TRUE(has(output, "); running headless, as --headless does\n")) << output;
        EXPECT_TRUE(has(output, "kelvane: headless frontend enabled\n")) << output;
        EXPECT_FALSE(has(output, "mgt:")) << output;
    }
    {
        ChildProcess child;
        ASSERT_TRUE(start({"--launcher"}, child));
        Deadline deadline(child, kEventDeadline);
        std::string output, line;
        while (child.read_line(line)) output += line + "\n";
        const int code = child.wait().code;
        deadline.stop();
        EXPECT_EQ(code, 1) << output;
        EXPECT_TRUE(has(output, "kelvane: --launcher needs a display (")) << output;
        EXPECT_FALSE(has(output, "executing from PC=")) << output;
    }
}

namespace {
bool near_colour(const unsigned char* p, int r, int g, int b, int tolerance) {
    return std::abs(p[0] - r) < tolerance && std::abs(p[1] - g) < tolerance && std::abs(p[2] - b) < tolerance;
}

// The save-state menu's opaque canvas (its header bar and background) on a
// 640x480 screen.
bool save_state_menu_shown(const Screenshot& s) {
    return s.w >= 640 && s.h >= 480 && near_colour(s.at(4, 4), 0x17, 0x1B, 0x25, 6) &&
           near_colour(s.at(4, 200), 0x0F, 0x11, 0x18, 6) && near_colour(s.at(636, 200), 0x0F, 0x11, 0x18, 6);
}

// Slot 0's state once its save has finished: the writer's temporary
// ("…_slot00.pst.tmp.<pid>.<n>") holds bytes before it takes the name.
fs::path saved_slot0_state(const fs::path& dir) {
    static const std::string kName = "_slot00.pst";
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() > kName.size() && name.compare(name.size() - kName.size(), kName.size(), kName) == 0 &&
            it->is_regular_file(ec) && it->file_size(ec) > 0)
            return it->path();
    }
    return {};
}

// F7, then the screen until it shows the save-state menu (`shot` holds the
// last look); false when it did not within the deadline.
bool open_save_state_menu(const fs::path& dir, const std::string& display, const fs::path& shot,
                          std::string& log) {
    x_tool(dir, display, {"python3", KELVANE_XKEYS, "100", "F7"}, log);
    for (const auto until = std::chrono::steady_clock::now() + kEventDeadline;
         std::chrono::steady_clock::now() < until;) {
        x_tool(dir, display, {"python3", KELVANE_XSHOT, shot.string()}, log);
        if (save_state_menu_shown(read_ppm(shot))) return true;
    }
    return false;
}
}  // namespace

// A stop signal while the game waits in one of its own modal views (the
// save-state menu, the rewind strip) ends the run as in play: the view
// closes, the run leaves with the signal's line and writes its files.
TEST(EndToEnd, AStopSignalEndsTheRunFromTheSaveStateMenuAndTheRewindStrip) {
    struct Case {
        const char* name;
        const char* key;
        // Whether the screen shows the view: the menu's opaque canvas (its
        // header bar and background) or the strip's dimmed picture.
        std::function<bool(const Screenshot&)> shown;
    } cases[] = {
        {"menu", "F7", save_state_menu_shown},
        // The strip's nearly opaque dark band over the lower part.
        {"rewind", "F8",
         [](const Screenshot& s) {
             return s.w >= 640 && s.h >= 480 && near_colour(s.at(600, 330), 0x10, 0x12, 0x18, 10) &&
                    near_colour(s.at(600, 470), 0x10, 0x12, 0x18, 10) && near_colour(s.at(40, 470), 0x10, 0x12, 0x18, 10);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunDir d(std::string("stop_in_") + c.name);
        d.add_shipped_bios();
        d.add_game_toml("", "");
        write_file(d.dir / "settings.toml", "[video]\nrewind = true\nrewind_interval = 2\n");
        std::string display;
        std::unique_ptr<ChildProcess> xvfb = start_own_xvfb("640x480x24", &display);
        ASSERT_TRUE(xvfb) << "Xvfb (installed by the set-up) did not start";
        std::string log;
        auto tool = [&](std::vector<std::string> argv) {
            ProcessOptions so;
            so.argv = std::move(argv);
            so.env = {{"DISPLAY", display}};
            platform_process_run(so, [&](const std::string& l) { log += l + "\n"; }, 20000);
        };
        const fs::path shot = d.dir / "view.ppm";
        bool opened = false;
        int readouts = 0;
        DemoRun r = run_demo(
            d, {}, {{"DISPLAY", display}, {"ASAN_OPTIONS", "detect_leaks=0"}, {"SDL_AUDIODRIVER", "dummy"}}, 1000,
            [&] {
                // A few readouts in, so the rewind strip has pictures.
                if (++readouts < 4) return false;
                const Screenshot before = [&] {
                    tool({"python3", KELVANE_XSHOT, shot.string()});
                    return read_ppm(shot);
                }();
                if (c.shown(before)) return false;  // the scene itself must not look like the view
                tool({"python3", KELVANE_XKEYS, "100", c.key});
                for (const auto until = std::chrono::steady_clock::now() + kEventDeadline;
                     !opened && std::chrono::steady_clock::now() < until;) {
                    tool({"python3", KELVANE_XSHOT, shot.string()});
                    opened = c.shown(read_ppm(shot));
                }
                return true;
            });
        xvfb->kill_group(SIGTERM);
        xvfb->wait();
        EXPECT_TRUE(opened) << log << r.output;
        EXPECT_EQ(r.code, 0) << r.output;
        EXPECT_TRUE(has(r.output, "kelvane: SIGINT (signal 2) ended the run\n")) << r.output;
        EXPECT_TRUE(fs::exists(d.dir / "psx_cps_exit_trace.json"));
        EXPECT_TRUE(has(read_file(d.dir / "psx_last_run_report.json"), "\"reason\": \"signal_2\""));
    }
}

// A save state whose clock section is all 0xFF, loaded at start-up
// (PSX_LOAD_SLOT=0, headless), would leave a guest that never reaches its
// next vertical blank: it is refused with its section named, the game goes
// on, and one SIGINT or SIGTERM ends the program with status 0, its line
// and its run report. The state is saved by the program itself, in a
// window. (A guest stuck where no frame step comes is ended by one signal
// too: see the overlay test whose native function loops for ever.)
TEST(EndToEnd, AStateWhoseClockNoRunReachesIsRefusedAndOneStopSignalEndsTheGame) {
    RunDir saved("stuck_clock_save");
    saved.add_shipped_bios();
    saved.add_game_toml("", "");
    std::string display;
    std::unique_ptr<ChildProcess> xvfb = start_own_xvfb("640x480x24", &display);
    ASSERT_TRUE(xvfb) << "Xvfb (installed by the set-up) did not start";
    std::string log;
    auto slot0 = [&] { return saved_slot0_state(saved.dir); };
    int readouts = 0;
    const fs::path shot = saved.dir / "menu.ppm";
    // A few frames in: the save-state menu (F7) and, once it shows, its
    // save key; then the slot's file.
    const DemoRun made = run_demo(saved, {}, {{"DISPLAY", display}, {"ASAN_OPTIONS", "detect_leaks=0"}}, 1000, [&] {
        if (++readouts < 2) return false;
        if (!open_save_state_menu(saved.dir, display, shot, log)) return true;
        x_tool(saved.dir, display, {"python3", KELVANE_XKEYS, "100", "s"}, log);
        const auto until = std::chrono::steady_clock::now() + kEventDeadline;
        while (slot0().empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return true;
    });
    xvfb->kill_group(SIGTERM);
    xvfb->wait();
    const fs::path state = slot0();
    ASSERT_FALSE(state.empty()) << log << made.output;
    std::string bytes = read_file(state);
    // The clock section (type 6): its 8 bytes, raw, all 0xFF.
    bool patched = false;
    uint32_t count = 0;
    ASSERT_GT(bytes.size(), 36u);
    std::memcpy(&count, bytes.data() + 28, 4);
    for (size_t at = 36, i = 0; i < count && at + 16 <= bytes.size(); ++i) {
        uint32_t type = 0, encoding = 0;
        uint64_t length = 0;
        std::memcpy(&type, bytes.data() + at, 4);
        std::memcpy(&encoding, bytes.data() + at + 4, 4);
        std::memcpy(&length, bytes.data() + at + 8, 8);
        if (type == 6 && encoding == 0 && length == 8 && at + 24 <= bytes.size()) {
            bytes.replace(at + 16, 8, std::string(8, '\xFF'));
            patched = true;
        }
        at += 16 + length;
    }
    ASSERT_TRUE(patched);

    const struct {
        int sig;
        const char* line;
        const char* reason;
        const char* origin;
    } cases[] = {
        {SIGINT, "kelvane: SIGINT (signal 2) ended the run\n", "signal_2", "sigint"},
        {SIGTERM, "kelvane: SIGTERM (signal 15) ended the run\n", "signal_15", "sigterm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        RunDir d(std::string("stuck_clock_") + std::to_string(c.sig));
        d.add_shipped_bios();
        d.add_game_toml("", "");
        write_file(d.dir / fs::relative(state, saved.dir), bytes);
        // The state is refused and the demo goes on: its frames, counted in
        // the heartbeat, are the sign.
        const fs::path heartbeat = d.dir / "psx_freeze_heartbeat.json";
        const SignalledRun r = run_until_then_signal(
            test_child_options({(d.dir / "psx-runtime").string(), "--headless"}, d.dir, {{"PSX_LOAD_SLOT", "0"}}),
            [&] {
                const std::string text = fs::exists(heartbeat) ? read_file(heartbeat) : std::string();
                const size_t at = text.find("\"frame_count\": ");
                return at != std::string::npos && std::strtoull(text.c_str() + at + 15, nullptr, 10) >= 60;
            },
            c.sig);
        ASSERT_TRUE(r.ready) << r.output;
        EXPECT_TRUE(has(r.output, "kelvane: PSX_LOAD_SLOT=0 staged\n")) << r.output;
        EXPECT_TRUE(has(r.output, "savestate: LOAD FAILED slot 0 ")) << r.output;
        EXPECT_TRUE(has(r.output, "section 6")) << r.output;
        EXPECT_FALSE(has(r.output, "savestate: LOADED slot 0")) << r.output;
        EXPECT_EQ(r.signal, 0) << r.output;
        EXPECT_EQ(r.code, 0) << r.output;
        EXPECT_TRUE(has(r.output, c.line)) << r.output;
        const std::string report = read_file(d.dir / "psx_last_run_report.json");
        EXPECT_TRUE(has(report, std::string("\"reason\": \"") + c.reason + "\"")) << report.substr(0, 600);
        EXPECT_TRUE(has(report, std::string("\"exit_origin\": \"") + c.origin + "\"")) << report.substr(0, 600);
    }
}

namespace {
// The CPU section of a state file with its resume pc replaced (when `pc`
// is not 0) and, with `interrupts_off`, its status register's interrupt
// enable cleared, stored raw; false when the file has no CPU section.
bool edit_cpu_section(std::string* bytes, uint32_t pc, bool interrupts_off) {
    uint32_t count = 0;
    if (bytes->size() < 36) return false;
    std::memcpy(&count, bytes->data() + 28, 4);
    for (size_t at = 36, i = 0; i < count && at + 16 <= bytes->size(); ++i) {
        uint32_t type = 0, encoding = 0;
        uint64_t length = 0;
        std::memcpy(&type, bytes->data() + at, 4);
        std::memcpy(&encoding, bytes->data() + at + 4, 4);
        std::memcpy(&length, bytes->data() + at + 8, 8);
        if (at + 16 + length > bytes->size()) return false;
        if (type == 1) {
            std::string cpu = bytes->substr(at + 16, length);
            if (encoding == 1) {
                uint32_t raw = 0;
                std::memcpy(&raw, cpu.data(), 4);
                std::string inflated(raw, '\0');
                uLongf got = raw;
                if (uncompress(reinterpret_cast<Bytef*>(inflated.data()), &got,
                               reinterpret_cast<const Bytef*>(cpu.data() + 4), uLong(cpu.size() - 4)) != Z_OK ||
                    got != raw)
                    return false;
                cpu = inflated;
            }
            constexpr size_t kSr = (35 + 12) * 4;
            if (cpu.size() < kSr + 4) return false;
            if (pc) std::memcpy(cpu.data() + 32 * 4, &pc, 4);
            if (interrupts_off) cpu[kSr] = char(cpu[kSr] & ~1);
            const uint32_t raw_encoding = 0;
            const uint64_t raw_length = cpu.size();
            std::string header(16, '\0');
            std::memcpy(header.data(), &type, 4);
            std::memcpy(header.data() + 4, &raw_encoding, 4);
            std::memcpy(header.data() + 8, &raw_length, 8);
            bytes->replace(at, 16 + length, header + cpu);
            return true;
        }
        at += 16 + length;
    }
    return false;
}
}  // namespace

// A damaged state loaded from the save-state menu (F7, then its load key)
// in a running window: one whose resume pc has no code is refused with its
// slot, section and reason; one whose resume pc runs a word and then leaves
// RAM is taken and undone within its trial, naming what ended it; one whose
// interrupts are off loads into a game that waits for ever, and is undone
// naming the sign of a stopped game. Either way the game goes on: its
// frames keep coming until one SIGINT ends the run with status 0. The state
// is saved in the same run first.
TEST(EndToEnd, AStateWithoutCodeAtItsResumePcIsRefusedFromTheMenuAndTheGameGoesOn) {
    const struct {
        const char* name;
        uint32_t pc;          // the resume pc put in (0: the saved one)
        bool interrupts_off;  // the status register's interrupt enable cleared
        const char* reason;   // after "_slot00.pst — "
        const char* then;     // further on in the line
        bool loaded;          // the load was taken before it was undone
    } cases[] = {
        {"scratchpad", 0x1F800000u, false, "section 1 (CPU): no code starts at resume pc=0x1F800000", "", false},
        {"last_ram_word", 0x801FFFFCu, false, "the loaded game ended ", " after the load (no code at 0x80200000 ",
         true},
        {"interrupts_off", 0, true, "the loaded game stopped ",
         " after the load: it drew nothing and took no disc sector and no pad or card byte for ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunDir d(std::string("no_code_state_") + c.name);
        d.add_shipped_bios();
        d.add_game_toml("", "");
        std::string display;
        std::unique_ptr<ChildProcess> xvfb = start_own_xvfb("640x480x24", &display);
        ASSERT_TRUE(xvfb) << "Xvfb (installed by the set-up) did not start";
        std::string log;
        auto slot0 = [&] { return saved_slot0_state(d.dir); };
        const fs::path shot = d.dir / "menu.ppm";
        auto menu_key = [&](const char* key) {
            const bool opened = open_save_state_menu(d.dir, display, shot, log);
            if (opened) x_tool(d.dir, display, {"python3", KELVANE_XKEYS, "100", key}, log);
            return opened;
        };
        enum { kPlaying, kSaved, kLoading, kRefused } phase = kPlaying;
        std::string failure;
        auto fail = [&](const char* why) {
            failure = why;
            return true;
        };
        size_t readouts = 0, refused_at = 0;
        unsigned long long loaded_at = 0;  // the frame count when the load was seen taken
        // Frames well into the demo's main loop (its boot and movie behind
        // it), where its interrupts serve its frames; and more of the game's
        // time after a load than any trial takes.
        constexpr unsigned long long kInMainLoop = 300, kPastTheTrial = 600;
        const DemoRun r = run_demo_until(
            d, {}, {{"DISPLAY", display}, {"ASAN_OPTIONS", "detect_leaks=0"}, {"PSX_FPS_TELEMETRY", "1"}},
            [&](const std::string& line, const DemoRun& so_far) {
                if (!so_far.booted || frame_readout_frames(line) < 0) return false;
                ++readouts;
                const unsigned long long frames = so_far.frame_counts.empty() ? 0 : so_far.frame_counts.back();
                switch (phase) {
                case kPlaying: {
                    if (readouts < 2 || frames < kInMainLoop) return false;
                    if (!menu_key("s")) return fail("the menu did not show for the save");
                    const auto until = std::chrono::steady_clock::now() + kEventDeadline;
                    while (slot0().empty() && std::chrono::steady_clock::now() < until)
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    const fs::path state = slot0();
                    if (state.empty()) return fail("no state was saved");
                    std::string bytes = read_file(state);
                    if (!edit_cpu_section(&bytes, c.pc, c.interrupts_off)) return fail("no CPU section");
                    write_file(state, bytes);
                    phase = kSaved;
                    return false;
                }
                case kSaved:
                    if (!menu_key("l")) return fail("the menu did not show for the load");
                    phase = kLoading;
                    return false;
                case kLoading:
                    if (!has(so_far.output, "savestate: LOAD FAILED slot 0 ")) {
                        if (!loaded_at && has(so_far.output, "savestate: LOADED slot 0")) loaded_at = frames;
                        if (loaded_at && frames >= loaded_at + kPastTheTrial) return fail("the load was kept");
                        return false;
                    }
                    phase = kRefused;
                    refused_at = so_far.frame_counts.size();
                    return false;
                case kRefused:
                    // Three more readouts: the game goes on.
                    return so_far.frame_counts.size() >= refused_at + 3;
                }
                return false;
            });
        xvfb->kill_group(SIGTERM);
        xvfb->wait();
        ASSERT_EQ(failure, "") << log << r.output;
        ASSERT_EQ(phase, kRefused) << log << r.output;
        // One line names the slot, the file, the section and the reason.
        const size_t at = r.output.find("savestate: LOAD FAILED slot 0 ");
        ASSERT_NE(at, std::string::npos) << r.output;
        const std::string line = r.output.substr(at, r.output.find('\n', at) - at);
        EXPECT_TRUE(has(line, std::string("_slot00.pst — ") + c.reason)) << line;
        EXPECT_TRUE(has(line, c.then)) << line;
        EXPECT_EQ(has(line, "; the game goes on as it was before the load"), c.loaded) << line;
        EXPECT_EQ(has(r.output, "savestate: LOADED slot 0"), c.loaded) << r.output;
        EXPECT_FALSE(has(r.output, "execution completed")) << r.output;
        EXPECT_FALSE(has(r.output, "FATAL")) << r.output;
        ASSERT_GE(refused_at, 1u);
        ASSERT_GE(r.frame_counts.size(), refused_at + 3);
        EXPECT_GT(r.frame_counts.back(), r.frame_counts[refused_at - 1]) << r.output;
        EXPECT_EQ(r.code, 0) << r.output;
        EXPECT_TRUE(has(r.output, "kelvane: SIGINT (signal 2) ended the run\n")) << r.output;
    }
}

namespace {
// Whether the menu's date line of card `card` (0..2) shows `text` in
// `colour` on the card's `background`, as the canvas draws it 1:1 on a
// 640x480 screen.
bool menu_line_shows(const Screenshot& s, int card, const char* text, uint32_t colour, uint32_t background) {
    if (s.w < 640 || s.h < 480) return false;
    std::vector<uint32_t> want(640 * 480, background);
    const int y0 = 58 + 114 * card;
    osd_draw_text(OsdCanvas{want.data(), 640, 480}, 306, y0 + 42, text, colour, 1, true);
    for (int y = y0 + 38; y < y0 + 54; ++y)
        for (int x = 300; x < 610; ++x) {
            const uint32_t c = want[size_t(y) * 640 + x];
            if (!near_colour(s.at(x, y), int(c >> 16 & 0xFF), int(c >> 8 & 0xFF), int(c & 0xFF), 24)) return false;
        }
    return true;
}
}  // namespace

// Slot files that hold no state a load can take, in a running window: the
// menu's cards say what each is (0 bytes, a pipe) where "NEW SLOT" stood,
// and Return on the pipe's card has the loader name the file and why, the
// toast's slot tied to it, and the game goes on.
TEST(EndToEnd, TheSaveStateMenuSaysWhatStandsInASlotThatCannotLoad) {
    RunDir d("menu_unloadable_slots");
    d.add_shipped_bios();
    d.add_game_toml("", "");
    std::string display;
    std::unique_ptr<ChildProcess> xvfb = start_own_xvfb("640x480x24", &display);
    ASSERT_TRUE(xvfb) << "Xvfb (installed by the set-up) did not start";
    std::string log;
    auto slot0 = [&] { return saved_slot0_state(d.dir); };
    const fs::path shot = d.dir / "menu.ppm";
    auto open_menu = [&] { return open_save_state_menu(d.dir, display, shot, log); };
    enum { kPlaying, kPlanted, kLoading, kRefused } phase = kPlaying;
    std::string failure, slot1, slot2;
    auto fail = [&](const char* why) {
        failure = why;
        return true;
    };
    size_t readouts = 0, refused_at = 0;
    const DemoRun r = run_demo_until(
        d, {}, {{"DISPLAY", display}, {"ASAN_OPTIONS", "detect_leaks=0"}, {"PSX_FPS_TELEMETRY", "1"}},
        [&](const std::string& line, const DemoRun& so_far) {
            if (!so_far.booted || frame_readout_frames(line) < 0) return false;
            ++readouts;
            switch (phase) {
            case kPlaying: {
                if (readouts < 2) return false;
                // A save first shows where the slots are and what they are named.
                if (!open_menu()) return fail("the menu did not show for the save");
                x_tool(d.dir, display, {"python3", KELVANE_XKEYS, "100", "s"}, log);
                const auto until = std::chrono::steady_clock::now() + kEventDeadline;
                while (slot0().empty() && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                const fs::path state = slot0();
                if (state.empty()) return fail("no state was saved");
                std::string name = state.string();
                name.replace(name.rfind("_slot00"), 7, "_slot01");
                slot1 = name;
                name.replace(name.rfind("_slot01"), 7, "_slot02");
                slot2 = name;
                write_file(slot1, "");
                if (::mkfifo(slot2.c_str(), 0600) != 0) return fail("no pipe could be made");
                phase = kPlanted;
                return false;
            }
            case kPlanted: {
                if (!open_menu()) return fail("the menu did not show for the load");
                x_tool(d.dir, display, {"python3", KELVANE_XKEYS, "100", "3"}, log);
                bool shown = false;
                for (const auto until = std::chrono::steady_clock::now() + kEventDeadline;
                     !shown && std::chrono::steady_clock::now() < until;) {
                    x_tool(d.dir, display, {"python3", KELVANE_XSHOT, shot.string()}, log);
                    const Screenshot s = read_ppm(shot);
                    shown = menu_line_shows(s, 0, "CANNOT LOAD: 0 bytes", 0xFFB2B8C2u, 0xFF191D27u) &&
                            menu_line_shows(s, 1, "CANNOT LOAD: a pipe (FIFO)", 0xFFFFFFFFu, 0xFF2B2830u);
                }
                if (!shown) return fail("the cards did not say what stands in slots 2 and 3");
                x_tool(d.dir, display, {"python3", KELVANE_XKEYS, "100", "Return"}, log);
                phase = kLoading;
                return false;
            }
            case kLoading:
                if (!has(so_far.output, "savestate: LOAD FAILED slot 2 ")) return false;
                phase = kRefused;
                refused_at = so_far.frame_counts.size();
                return false;
            case kRefused:
                return so_far.frame_counts.size() >= refused_at + 3;
            }
            return false;
        });
    xvfb->kill_group(SIGTERM);
    xvfb->wait();
    ASSERT_EQ(failure, "") << log << r.output;
    ASSERT_EQ(phase, kRefused) << log << r.output;
    EXPECT_TRUE(has(r.output, "savestate: LOAD FAILED slot 2 " + slot2 + " — not a regular file: a pipe"))
        << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: \"Load failed slot 3\" is save-state slot 2 (" + slot2 + ")\n")) << r.output;
    EXPECT_FALSE(has(r.output, "FATAL")) << r.output;
    ASSERT_GE(r.frame_counts.size(), refused_at + 3);
    EXPECT_EQ(r.code, 0) << r.output;
}
