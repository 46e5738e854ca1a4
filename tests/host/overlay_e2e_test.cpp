// The program with game.toml's [runtime] overlay_cache on: the set-up worker
// scans the cache beside the program at start-up, registers a BIOS-resident
// overlay library whose function mirrors the demo's entry function, and the
// run report says so.
#include <gtest/gtest.h>

#include "test_files.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "host/services/hash.h"
#include "platform/process.h"
#include "test_child.h"

namespace fs = std::filesystem;

namespace {

std::string hex8(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}

uint32_t le32(const std::string& s, size_t at) {
    return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 | static_cast<uint8_t>(s[at + 2]) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

// Runs the program headless until the guest has shown its first frame, then
// interrupts it (the normal shut-down writes the run report).
std::string run_until_first_frame(const fs::path& dir) {
    const ProcessOptions o =
        test_child_options({(dir / "psx-runtime").string(), "--headless"}, dir, {{"PSX_FPS_TELEMETRY", "1"}});
    ChildProcess child;
    std::string output;
    if (!child.start(o)) return output;
    // A run that never shows a frame is stopped after four minutes (a
    // sanitizer build on a busy 2-core machine meets that), saying so.
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    std::string output_note;
    std::thread deadline([&] {
        std::unique_lock<std::mutex> hold(lock);
        if (!finished.wait_for(hold, std::chrono::seconds(240), [&] { return done; })) {
            output_note = "[test: no frame within 240 s; the program was killed]\n";
            ::kill(child.pid(), SIGKILL);
        }
    });
    std::string line;
    bool interrupted = false;
    while (child.read_line(line)) {
        output += line + "\n";
        if (!interrupted && line.rfind("[FPS] game:", 0) == 0) {
            interrupted = true;
            ::kill(child.pid(), SIGINT);
        }
    }
    child.wait();
    {
        std::lock_guard<std::mutex> hold(lock);
        done = true;
    }
    finished.notify_all();
    deadline.join();
    return output + output_note;
}

}  // namespace

TEST(OverlayEndToEnd, ResidentLibraryRegistersAtStartUpAndTheRunReportShowsIt) {
    const fs::path dir = fs::temp_directory_path() / ("kelvane_overlay_e2e_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    place_program_and_bios(dir, KELVANE_RUNTIME, KELVANE_GUEST_BIOS);
    // The demo's files, which its game.toml names relative to the folder.
    const fs::path build = fs::path(KELVANE_DEMO_TOML).parent_path();
    fs::create_directory_symlink(build / "demo", dir / "demo");
    fs::create_directory_symlink(build / "translations", dir / "translations");
    std::string toml = read_file(KELVANE_DEMO_TOML);
    toml.replace(toml.find("[game]\n"), 7, "[game]\nid = \"KDEMO\"\n");
    if (toml.find("overlay_cache = true") == std::string::npos)
        toml.replace(toml.find("[runtime]\n"), 10, "[runtime]\noverlay_cache = true\n");
    write_file(dir / "game.toml", toml);

    // The demo's entry function, as the executable loads it into RAM.
    const size_t exe_at = toml.find("exe = \"") + 7;
    const std::string exe = read_file(dir / toml.substr(exe_at, toml.find('"', exe_at) - exe_at));
    ASSERT_GT(exe.size(), 0x900u);
    const uint32_t entry = le32(exe, 0x10), load = le32(exe, 0x18);
    const size_t offset = 0x800 + (entry - load);
    ASSERT_LT(offset + 32, exe.size());
    const uint32_t crc = hash_crc32(exe.data() + offset, 32);

    // First run: the library sits under another build's folder, and the
    // report names this build's folder.
    const fs::path parent = dir / "cache" / "KDEMO" / "gcc" / "linux-x64";
    const std::string name = hex8((entry & 0x1FFFF000u)) + "_00000001";
    const std::string source = "#include \"psx_overlay_abi.h\"\n"
                               "extern \"C\" {\n"
                               "uint32_t overlay_abi(void) { return PSX_OVERLAY_ABI; }\n"
                               "void overlay_init(const OverlayHostApi*) {}\n"
                               "void overlay_flush_cycles(void) {}\n"
                               "void func_" + hex8(entry) + "(CpuContext* c) { c->pc = c->gpr[31]; }\n"
                               "}\n";
    const fs::path stray = parent / "cg0_00000000_gc00000000_f0";
    write_file(stray / (name + ".cpp"), source);
    ProcessOptions cc;
    cc.argv = {KELVANE_HOST_CXX, "-shared", "-fPIC", "-I", KELVANE_INCLUDE_DIR, "-o", (stray / (name + ".so")).string(),
               (stray / (name + ".cpp")).string()};
    std::string log;
    const ProcessResult built = platform_process_run(cc, [&](const std::string& l) { log += l + "\n"; }, 120000);
    ASSERT_TRUE(built.started && built.exit.code == 0) << log;
    fs::remove(stray / (name + ".cpp"));
    write_file(stray / (name + ".ranges"), "F " + hex8(entry) + " " + hex8(crc) + "\nR " + hex8(entry) + " 20\n");
    write_file(stray / (name + ".resident"), "kelvane bios resident shard v1\n");
    for (fs::path p = stray; p != dir; p = p.parent_path()) ::chmod(p.c_str(), 0700);

    std::string output = run_until_first_frame(dir);
    ASSERT_TRUE(has(output, "executing from PC=")) << output;
    std::string report = read_file(dir / "psx_last_run_report.json");
    const std::string marker = "this build reads " + parent.string() + "/";
    const size_t at = report.find(marker);
    ASSERT_NE(at, std::string::npos) << report.substr(report.find("\"overlay_loader\""), 1200);
    const std::string own = report.substr(at + marker.size(), report.find(' ', at + marker.size()) - at - marker.size());
    ASSERT_EQ(own.rfind("cg10_", 0), 0u) << own;
    EXPECT_TRUE(has(report, "\"candidates\": 0")) << report.substr(report.find("\"overlay_loader\""), 1200);
    // The cache folders the program made are the user's alone.
    struct stat st {};
    ASSERT_EQ(::stat((dir / "cache").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Second run: in this build's folder it is preloaded and registered.
    fs::rename(stray, parent / own);
    output = run_until_first_frame(dir);
    ASSERT_TRUE(has(output, "executing from PC=")) << output;
    report = read_file(dir / "psx_last_run_report.json");
    const std::string loader = report.substr(report.find("\"overlay_loader\""), 1200);
    EXPECT_TRUE(has(loader, "\"active\": 1")) << loader;
    EXPECT_TRUE(has(loader, "\"loads\": 1")) << loader;
    EXPECT_TRUE(has(loader, "\"candidates\": 1")) << loader;
    EXPECT_TRUE(has(loader, "\"last_message\": \"preloaded 1 exact-guarded BIOS resident shard(s), 1 candidates\""))
        << loader;

    // Without overlay_cache nothing of it happens.
    toml.replace(toml.find("overlay_cache = true"), 20, "overlay_cache = false");
    write_file(dir / "game.toml", toml);
    output = run_until_first_frame(dir);
    report = read_file(dir / "psx_last_run_report.json");
    EXPECT_TRUE(has(report, "\"active\": 0")) << report.substr(report.find("\"overlay_loader\""), 1200);
    EXPECT_TRUE(has(report, "\"last_message\": \"\"")) << report.substr(report.find("\"overlay_loader\""), 1200);
    std::error_code ec;
    fs::remove_all(dir, ec);
}
