// The built-in plug-ins in the running demo: packages in the "mods" folder
// beside the program switch on the enhancement plug-ins and the cheat menu;
// a loopback client drives the menu's control server while the demo runs,
// and the frame observer watches the demo's RAM change and come back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "config/setup_paths.h"
#include "core/dispatch.h"
#include "core/gte.h"
#include "core/memory.h"
#include "demo_in_process.h"
#include "devices/cdrom.h"
#include "host/load_accel.h"
#include "host/services/diag.h"
#include "deadline.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kSquareX = 0x801F0030;
constexpr uint32_t kStartCount = 0x801F0020;
constexpr uint32_t kEdgeTest = 0x80010004;  // "sltiu v0, v0, 330"
// The low 16 bits are the constant of the comparison: 0x014A is 330. The edge cheat replaces only
// that half with 0x7FFF, so the whole word becomes 0x2C427FFF and returns to this value when the
// cheat goes off.
constexpr uint32_t kEdgeTestWord = 0x2C42014A;
// Ends the run even if the client thread never finishes. The test then fails on its frame count
// check instead of hanging.
constexpr uint64_t kFrameLimit = 20000;

fs::path g_dir;
// Set by the client thread and read by observe_frame(), which asks the demo to quit. g_run_over
// carries the opposite message, from the main thread to the client.
std::atomic<bool> g_done{false};
// The run has ended: the client's waits stop at once instead of at their
// deadlines.
std::atomic<bool> g_run_over{false};
// Copies of guest memory made by the observer once per frame. The client thread reads these
// atomics and does not touch guest RAM itself.
std::atomic<uint32_t> g_square_x{0}, g_start_count{0}, g_edge_word{0};
std::atomic<uint64_t> g_frames{0};

void observe_frame() {
    // Guest RAM is read on the main thread, between frames.
    g_square_x = mem_read32(kSquareX);
    g_start_count = mem_read32(kStartCount);
    g_edge_word = mem_read32(kEdgeTest);
    g_frames = host_frame_count;
    if (g_done || host_frame_count >= kFrameLimit) cpu_request_quit();
}

// No file of this name is created. The path serves to place the program in the work folder, where
// the test puts "mods" and "bios".
std::string exe_in_work_dir() { return (g_dir / "psx-runtime").string(); }

void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// `options` goes between the feature and the plugin table, so it must consist of complete
// [[option]] tables ending in a line feed, or the following header would join its last line. The
// feature is enabled by default, so no stored player choice is needed.
std::string package(const std::string& id, const std::string& feature, const std::string& plugin,
                    const std::string& options = "") {
    return "format_version = 5\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"" + id +
           "\"\n[[target]]\ngame_id = \"*\"\n[[feature]]\nid = \"" + feature + "\"\nname = \"" + feature +
           "\"\ndefault_enabled = true\n" + options + "[[plugin]]\nfeature = \"" + feature + "\"\nid = \"" + plugin +
           "\"\n";
}

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // The port is left at 0, so the system assigns a free one, which getsockname() then reports.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A line client of the control server with long deadlines: the server only
// answers between frames of a sanitizer build on a busy machine.
class Client {
public:
    bool connect_to(int port) {
        const auto deadline = std::chrono::steady_clock::now() + kEventDeadline;
        // The server starts listening only once the demo has booted on the main thread, so early
        // attempts are expected to fail. Each attempt uses a new socket, since one whose connect()
        // failed cannot be relied on for another try.
        while (std::chrono::steady_clock::now() < deadline && !g_run_over) {
            fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
            ::close(fd_);
            // Marks the descriptor as closed so that the destructor does not close the same number
            // again.
            fd_ = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Sends `request` and returns the first `lines` reply lines.
    std::string ask(const std::string& request, int lines = 1) {
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + kEventDeadline;
        while (std::chrono::steady_clock::now() < deadline && !g_run_over) {
            int n_lines = 0;
            for (char c : got) n_lines += c == '\n';
            // Tested before the next read, so a complete reply returns without waiting for more.
            // If the server closes or the run ends first, the partial text is returned and the
            // caller's comparison shows it. Nothing polls the server here, because the running
            // demo does that.
            if (n_lines >= lines) break;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                got.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                break;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return got;
    }

private:
    int fd_ = -1;
};

// Waits until `pred` holds at a frame the observer saw; false by the deadline.
template <typename Pred>
bool wait_for_frames(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + kEventDeadline;
    while (std::chrono::steady_clock::now() < deadline && !g_run_over) {
        // Looks about every 10 milliseconds, not at each frame, so `pred` should test a state that
        // lasts. A value present for a single frame could be missed.
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(BuiltinPluginsDemo, CheatMenuAndEnhancementsInTheRunningDemo) {
    const char* t = std::getenv("KELVANE_TEST_TMP");
    // The process id keeps test programs running at the same time out of each other's folders.
    g_dir = (t && *t ? fs::path(t) : fs::temp_directory_path()) / ("mods_demo" + std::to_string(getpid()));
    fs::remove_all(g_dir);
    const fs::path packages = g_dir / "mods" / "packages";
    write_file(packages / "demo.cheats" / "1.0.0" / "manifest.toml", package("demo.cheats", "menu", "grw2.debug.menu"));
    write_file(packages / "psx.enhancement.fast-loading" / "1.0.0" / "manifest.toml",
               package("psx.enhancement.fast-loading", "fast-loading", "psx.fast-loading",
                       "[[option]]\nfeature = \"fast-loading\"\nid = \"multiplier\"\nlabel = \"x\"\ntype = "
                       "\"integer\"\nmin = 1\nmax = 64\ndefault = 8\n"));
    write_file(packages / "psx.enhancement.cd-speed" / "1.0.0" / "manifest.toml",
               package("psx.enhancement.cd-speed", "cd-speed", "psx.cd-speed",
                       "[[option]]\nfeature = \"cd-speed\"\nid = \"instant\"\nlabel = \"i\"\ntype = "
                       "\"boolean\"\ndefault = \"true\"\n"));
    write_file(packages / "psx.enhancement.pgxp" / "1.0.0" / "manifest.toml",
               package("psx.enhancement.pgxp", "pgxp", "psx.pgxp"));
    // The program looks for "mods" beside itself, and for the BIOS this
    // build ships in bios/ there: here, the work folder.
    fs::create_directories(g_dir / "bios");
    fs::copy_file(KELVANE_GUEST_BIOS, g_dir / "bios" / "openbios.bin");
    setup_set_module_file_query(exe_in_work_dir);
    g_run_over = false;
    const int port = free_port();
    // Both variables are set before the client thread starts and before the demo boots, because
    // changing the environment is unsafe while other threads may read it.
    setenv("GRW2_DEBUG_GUI_PORT", std::to_string(port).c_str(), 1);
    setenv("GRW2_DEBUG_CHEATS", "card-count", 1);

    std::string ping, setval, set_on, list, set_edge, set_edge_off, set_off, setval_count;
    bool x_written = false, edge_merged = false, edge_restored = false, x_kept = false, count_written = false;
    // The demo occupies the main thread until it quits, so the client needs its own. The results
    // are plain variables captured by reference, and the main thread reads them only after join().
    std::thread client([&] {
        Client c;
        if (c.connect_to(port)) {
            ping = c.ask("PING\n");
            setval = c.ask("SETVAL 0 40\n");
            set_on = c.ask("SET 0 1\n");
            x_written = wait_for_frames([] { return g_square_x == 40; });
            // No SET for cheat 6 is sent: it is already on through "card-count" in the
            // environment, so a new value is enough to change memory. The wait compares the low 16
            // bits only.
            setval_count = c.ask("SETVAL 6 42\n");
            count_written = wait_for_frames([] { return (g_start_count & 0xFFFF) == 42; });
            set_edge = c.ask("SET 8 1\n");
            edge_merged = wait_for_frames([] { return g_edge_word == 0x2C427FFFu; });
            set_edge_off = c.ask("SET 8 0\n");
            edge_restored = wait_for_frames([] { return g_edge_word == kEdgeTestWord; });
            set_off = c.ask("SET 0 0\n");
            // Three further frames give the demo time to show a restored value, if there were one.
            // Only then is the square's position checked to be still 40.
            const uint64_t after = g_frames + 3;
            x_kept = wait_for_frames([after] { return g_frames >= after; }) && g_square_x == 40;
            // Ten lines are the "OK 9" header and one line for each of the nine cheats.
            list = c.ask("LIST\n", 10);
        }
        // Stands outside the `if`, so a client that could not connect also ends the demo.
        g_done = true;
    });
    testing::internal::CaptureStdout();
    const int rc = run_demo_in_process(g_dir, observe_frame);
    // Has to come before join(). If the demo stopped early, the client may still be waiting for a
    // reply or a frame, and this flag ends that wait without running to its deadline.
    g_run_over = true;
    const std::string out = testing::internal::GetCapturedStdout();
    client.join();
    setup_set_module_file_query(nullptr);
    unsetenv("GRW2_DEBUG_GUI_PORT");
    unsetenv("GRW2_DEBUG_CHEATS");

    EXPECT_EQ(rc, 0) << out;
    EXPECT_LT(g_frames.load(), kFrameLimit) << out;
    EXPECT_NE(out.find("grw2.debug: debug menu active (9 cheats); press F1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("grw2.debug: 1 cheat(s) enabled from GRW2_DEBUG_CHEATS\n"), std::string::npos) << out;
    EXPECT_NE(out.find("grw2.debug: control server on 127.0.0.1:" + std::to_string(port) + "\n"),
              std::string::npos) << out;
    EXPECT_EQ(ping, "OK\n");
    EXPECT_EQ(setval, "OK 40\n");
    EXPECT_EQ(set_on, "OK\n");
    EXPECT_TRUE(x_written) << "square x " << g_square_x;
    EXPECT_EQ(setval_count, "OK 42\n");
    EXPECT_TRUE(count_written) << "start count " << g_start_count;
    EXPECT_EQ(set_edge, "OK\n");
    EXPECT_TRUE(edge_merged) << std::hex << g_edge_word;
    EXPECT_TRUE(edge_restored) << std::hex << g_edge_word;
    EXPECT_EQ(set_off, "OK\n");
    EXPECT_TRUE(x_kept) << "square x " << g_square_x;  // a plain write is not taken back
    // rfind() with position 0 can match only at the very start, so this tests a prefix. The row
    // shows value 40 within the range 0 to 304, and the cheat switched off again.
    EXPECT_EQ(list.rfind("OK 9\n0\t0\tRAM\tPlayer 1\tSquare X\tsquare-x\t1\t40\t0\t304\tX\n", 0), 0u) << list;

    // The enhancement plug-ins reached the host and the core.
    EXPECT_NE(out.find("kelvane: mod selected 8x load acceleration (0 release frames)\n"), std::string::npos) << out;
    EXPECT_TRUE(load_accel_enabled());
    // The 8 comes from the default in the package's manifest, as no player choice is stored.
    EXPECT_EQ(load_accel_multiplier(), 8);
    EXPECT_NE(out.find("kelvane: mod selected disc speed divisor 0\n"), std::string::npos) << out;
    // The cd-speed package declares "instant" but no "instant_budget", so the plug-in's own
    // default of 32 must reach the drive.
    EXPECT_EQ(cdrom_get_instant_budget(), 32);
    EXPECT_EQ(gte_precision_enabled(), 1);
    fs::remove_all(g_dir);
}

}  // namespace
