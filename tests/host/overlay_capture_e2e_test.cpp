// The program with overlay_cache on and no libraries: the demo's code
// overlay runs in the interpreter, and the capture written at exit holds
// exactly its bytes at its address; a second run keeps the first run's
// capture; a run killed while it writes leaves only whole capture files.
#include <gtest/gtest.h>

#include "test_files.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "game_boot.h"
#include "overlay/overlay_capture_file.h"
#include "platform/process.h"
#include "test_child.h"
#include "deadline.h"

namespace fs = std::filesystem;

namespace {

// A folder holding the program, the BIOS and the demo's files, with the
// demo's game.toml (overlay_cache on) and no overlay libraries.
fs::path demo_folder() {
    const fs::path dir = fs::temp_directory_path() / ("kelvane_capture_e2e_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    place_program_and_bios(dir, KELVANE_RUNTIME, KELVANE_GUEST_BIOS);
    const fs::path build = fs::path(KELVANE_DEMO_TOML).parent_path();
    fs::create_directory_symlink(build / "demo", dir / "demo");
    fs::create_directory_symlink(build / "translations", dir / "translations");
    std::string toml = read_file(KELVANE_DEMO_TOML);
    toml.replace(toml.find("[game]\n"), 7, "[game]\nid = \"KDEMO\"\n");
    if (!has(toml, "overlay_cache = true")) toml.replace(toml.find("[runtime]\n"), 10, "[runtime]\noverlay_cache = true\n");
    write_file(dir / "game.toml", toml);
    return dir;
}

// Runs the program headless until the game's own code runs and a readout
// after that shows `frames` frames stepped, then interrupts it; with
// `kill_after_ms` >= 0 it is killed outright that long after the
// interrupt, in the middle of its shut-down. Returns the output.
std::string run_demo(const fs::path& dir, unsigned frames, int kill_after_ms = -1) {
    const ProcessOptions o =
        test_child_options({(dir / "psx-runtime").string(), "--headless"}, dir, {{"PSX_FPS_TELEMETRY", "1"}});
    ChildProcess child;
    std::string output;
    if (!child.start(o)) return output;
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    std::string output_note;
    // A run that never gets there is stopped after four minutes, saying so.
    std::thread deadline([&] {
        std::unique_lock<std::mutex> hold(lock);
        if (!finished.wait_for(hold, kEventDeadline, [&] { return done; })) {
            output_note = "[test: not there within " + std::to_string(kEventDeadline.count()) + " s; the program was killed]\n";
            ::kill(child.pid(), SIGKILL);
        }
    });
    std::thread killer;
    std::string line;
    bool interrupted = false;
    GameBoot boot;
    while (child.read_line(line)) {
        output += line + "\n";
        if (boot.take(line) && !interrupted && boot.frames.back() >= frames) {
            interrupted = true;
            ::kill(child.pid(), SIGINT);
            if (kill_after_ms >= 0) {
                const pid_t pid = child.pid();
                killer = std::thread([pid, kill_after_ms] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms));
                    ::kill(pid, SIGKILL);
                });
            }
        }
    }
    if (killer.joinable()) killer.join();
    child.wait();
    {
        std::lock_guard<std::mutex> hold(lock);
        done = true;
    }
    finished.notify_all();
    deadline.join();
    return output + output_note;
}

std::vector<OverlayCaptureRecord> parse(const fs::path& p) {
    std::vector<OverlayCaptureRecord> records;
    std::string why;
    EXPECT_TRUE(overlay_capture_parse(read_file(p), &records, &why)) << p << ": " << why;
    return records;
}

}  // namespace

TEST(OverlayCaptureEndToEnd, TheDemoOverlayIsCapturedAndASecondRunKeepsIt) {
    const fs::path dir = demo_folder();
    const fs::path store = dir / "overlay_captures.json";
    // Well past main-loop frame 20, where OVL2 replaces OVL1.
    std::string output = run_demo(dir, 150);
    ASSERT_TRUE(has(output, "kelvane: additive overlay capture store = " + store.string())) << output;
    ASSERT_TRUE(fs::exists(store)) << output;
    const std::string overlay = read_file(fs::path(KELVANE_DEMO_TOML).parent_path() / "demo" / "OVL2.BIN");
    ASSERT_GT(overlay.size(), 16u);
    const auto records = parse(store);
    // Only the overlay ran in the interpreter: one record, its page.
    ASSERT_EQ(records.size(), 1u);
    const OverlayCaptureRecord& r = records[0];
    EXPECT_EQ(r.load_addr, 0x801E0000u);
    ASSERT_EQ(r.bytes.size(), 4100u);
    EXPECT_EQ(0, std::memcmp(r.bytes.data(), overlay.data(), overlay.size()));
    ASSERT_FALSE(r.executed.empty());
    for (uint32_t pc : r.executed) EXPECT_LT(pc - 0x801E0000u, overlay.size());
    EXPECT_EQ(r.seeds, std::vector<uint32_t>{0x801E0000u});
    // The history holds the same file under its FNV-64.
    std::vector<fs::path> history;
    for (const auto& e : fs::directory_iterator(store.string() + ".d")) history.push_back(e.path());
    ASSERT_EQ(history.size(), 1u);
    const std::string first = read_file(history[0]);
    EXPECT_EQ(first, read_file(store));

    // The second run writes its own capture and keeps the first one.
    output = run_demo(dir, 150);
    ASSERT_TRUE(fs::exists(history[0])) << output;
    EXPECT_EQ(read_file(history[0]), first);
    const auto again = parse(store);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].bytes, r.bytes);

    // Killed during its last capture, twice: every capture file stays whole.
    for (int delay : {0, 3}) {
        output = run_demo(dir, 40, delay);
        for (const auto& e : fs::directory_iterator(store.string() + ".d"))
            if (e.path().extension() == ".json") parse(e.path());
        parse(store);
    }
    fs::remove_all(dir);
}
