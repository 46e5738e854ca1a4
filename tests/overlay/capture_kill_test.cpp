// A process killed outright while it publishes captures, again and again,
// never leaves a torn capture: the store and every history file hold one
// whole capture each.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/codepage.h"
#include "overlay/overlay_capture_file.h"

namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A capture of every page of RAM (a few MiB of text), seeded by `salt`.
std::string big_capture(uint8_t salt) {
    std::vector<uint8_t> ram(0x200000);
    for (size_t i = 0; i < ram.size(); ++i) ram[i] = uint8_t(i * 31 + salt);
    std::vector<uint32_t> exec(16384, 0x11111111u), entry(16384, 0x01010101u);
    uint32_t selection[16];
    for (uint32_t& w : selection) w = ~0u;
    return overlay_capture_encode(16, selection, entry.data(), exec.data(), ram.data());
}

}  // namespace

TEST(CaptureKill, KilledWritersLeaveOnlyWholeFiles) {
    mem_set_overlay_floor(0x31000);
    const fs::path dir = fs::temp_directory_path() / ("kelvane_capture_kill_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string store = (dir / "overlay_captures.json").string();
    const std::string a = big_capture(1), b = big_capture(2);
    uint64_t sequence = 1;
    for (int round = 0; round < 20; ++round) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            overlay_capture_file_set_store(store);
            overlay_capture_history_init(false, nullptr, "KDEMO");
            for (uint64_t n = sequence;; ++n) overlay_capture_publish(n % 2 ? a : b, "autocap", n);
        }
        // Somewhere inside a write: each takes a few milliseconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(3 + (round * 7) % 40));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status));
        sequence += 1000;
        if (fs::exists(store)) {
            const std::string s = read(store);
            EXPECT_TRUE(s == a || s == b) << "round " << round << ": the store holds " << s.size() << " bytes";
        }
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(store + ".d", ec)) {
            if (e.path().extension() != ".json") continue;  // a killed writer's temporary
            const std::string s = read(e.path());
            EXPECT_TRUE(s == a || s == b) << e.path();
        }
    }
    fs::remove_all(dir);
}
