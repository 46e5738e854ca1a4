// The runtime cadence report and the bench window over the demo, in this
// process, with the build's fixture library of the demo's first code
// overlay in the cache: the native runs of the overlay, its shadow runs
// (PSX_OVERLAY_DIFF), the library's load, the interpreted second overlay
// and the frame step's work appear in the lines the perf diagnostics print.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "config/game_config.h"
#include "core/dispatch.h"
#include "host/host_state.h"
#include "host/machine.h"
#include "host/present_diag.h"
#include "host/services/diag.h"
#include "host/startup.h"
#include "overlay/overlay_runtime.h"
#include "overlay/overlay_state.h"
#include "platform/big_stack.h"
#include "psx_runtime.h"

#include "fixture_library.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kBenchEnd = 900;
constexpr uint64_t kFrameLimit = 3000;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

fs::path g_capture;
bool g_quit_asked = false;

std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

// The number after `key` in a line ("+" and "0x" forms too); -1 when absent.
double value(const std::string& line, const std::string& key) {
    const size_t at = line.find(key);
    if (at == std::string::npos) return -1;
    const char* p = line.c_str() + at + key.size();
    if (*p == '+') ++p;
    return std::strtod(p, nullptr);
}
unsigned long hex_value(const std::string& line, const std::string& key) {
    const size_t at = line.find(key);
    return at == std::string::npos ? 0 : std::strtoul(line.c_str() + at + key.size(), nullptr, 16);
}

bool cadence_saw(const std::string& text, const char* key) {
    for (const std::string& l : lines_with(text, "kelvane: runtime cadence:"))
        if (value(l, key) > 0) return true;
    return false;
}

// Ends the run once the bench line is out and a cadence report has counted
// what the run is for (or at the frame limit).
const char* g_wanted = " native=";
void observe() {
    if (g_quit_asked) return;
    if (host_frame_count > kBenchEnd) {
        std::fflush(stdout);
        const std::string text = read_text(g_capture);
        if (!lines_with(text, "[BENCH]").empty() && cadence_saw(text, g_wanted)) g_quit_asked = true;
    }
    if (g_quit_asked || host_frame_count >= kFrameLimit) {
        g_quit_asked = true;
        cpu_request_quit();
    }
}

// Boots the demo with the fixture library in a cache of the test's own and
// the perf diagnostics on; returns what the run printed on stdout.
std::string run_with_perf_diagnostics(const std::string& tag) {
    const char* tmp = std::getenv("KELVANE_TEST_TMP");
    const fs::path dir = fs::path(tmp && *tmp ? tmp : fs::temp_directory_path().string()) /
                         ("kelvane_demo_cadence_" + tag + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string game_id = "KDEMOCAD" + std::to_string(::getpid());
    std::string text = read_text(KELVANE_DEMO_TOML);
    text.replace(text.find("[game]\n"), 7, "[game]\nid = \"" + game_id + "\"\n");
    const fs::path toml = fs::path(KELVANE_DEMO_TOML).parent_path() / ("game_cadence_" + std::to_string(::getpid()) + ".toml");
    std::ofstream(toml) << text;

    // The cache folder's name holds the generated code's hash, as start-up
    // installs it.
    dispatch_install_tables(&psx_generated_tables);
    install_fixture_library(toml, game_id);

    diag_perf_reset();
    ::setenv("PSX_RUNTIME_PERF_DIAG", "1", 1);
    ::setenv("PSX_RUNTIME_PERF_DIAG_MS", "250", 1);
    ::setenv("PSX_BENCH_WINDOW", ("1:" + std::to_string(kBenchEnd)).c_str(), 1);
    const fs::path state = dir / "state";
    fs::create_directories(state);
    std::vector<std::string> args = {(state / "psx-runtime").string(), "--headless", "--game", toml.string(),
                                     "--bios", KELVANE_GUEST_BIOS, "--memcard-dir", state.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    g_capture = dir / "stdout.txt";
    g_quit_asked = false;
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int out = ::open(g_capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(out, 0);
    ::dup2(out, 1);
    ::close(out);
    const fs::path old_cwd = fs::current_path();
    fs::current_path(state);
    machine_set_generated_tables(&psx_generated_tables);
    host_set_frame_observer(observe);
    const int rc = platform_run_with_big_stack(host_main, int(args.size()), argv.data());
    host_set_frame_observer(nullptr);
    fs::current_path(old_cwd);
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    EXPECT_EQ(rc, 0);
    const std::string printed = read_text(g_capture);
    ::unsetenv("PSX_RUNTIME_PERF_DIAG");
    ::unsetenv("PSX_RUNTIME_PERF_DIAG_MS");
    ::unsetenv("PSX_BENCH_WINDOW");
    overlay_runtime_reset();
    diag_perf_reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::remove_all(fs::path(KELVANE_TEST_EXE_DIR) / "cache" / game_id, ec);
    fs::remove(toml, ec);
    return printed;
}

std::string show(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
}

}  // namespace

TEST(DemoCadence, TheCadenceReportAndTheBenchWindowCountTheCompiledOverlaysNativeRuns) {
    ASSERT_TRUE(fs::exists(KELVANE_DEMO_OVERLAY_FIXTURE)) << KELVANE_DEMO_OVERLAY_FIXTURE;
    g_wanted = " native=";
    const std::string out = run_with_perf_diagnostics("native");
    const std::vector<std::string> cadence = lines_with(out, "kelvane: runtime cadence:");
    const std::vector<std::string> bench = lines_with(out, "[BENCH]");
    ASSERT_FALSE(cadence.empty()) << out.substr(0, 4000);
    ASSERT_EQ(bench.size(), 1u) << show(cadence);

    // The report that counted native runs names the overlay's entry as the
    // hottest native one; the library's load shows once, with its time.
    double native = 0, loads = 0, guest_work = 0;
    bool load_timed = false;
    for (const std::string& l : cadence) {
        native += value(l, " native=");
        loads += value(l, " loads=");
        guest_work += value(l, "work guest=");
        if (value(l, " loads=") > 0) load_timed = value(l, "load_wall=") > 0;
    }
    EXPECT_GE(native, 10) << show(cadence);
    EXPECT_EQ(loads, 1) << show(cadence);
    EXPECT_TRUE(load_timed) << show(cadence);
    EXPECT_GT(guest_work, 0) << show(cadence);
    bool hot = false;
    for (const std::string& l : cadence) {
        if (value(l, " native=") <= 0) continue;
        const size_t at = l.find("hot_native=0x");
        ASSERT_NE(at, std::string::npos) << l;
        const unsigned long address = std::strtoul(l.c_str() + at + 13, nullptr, 16);
        const size_t slash = l.find("/+", at);
        ASSERT_NE(slash, std::string::npos) << l;
        hot = hot || (address != 0 && std::strtoull(l.c_str() + slash + 2, nullptr, 10) > 0);
    }
    EXPECT_TRUE(hot) << show(cadence);

    // The window from frame 1 holds every native run, the load, the second
    // overlay's interpreted code and the frame step's work.
    const std::string& b = bench[0];
    EXPECT_EQ(value(b, "overlay_native="), native) << b << "\n" << show(cadence);
    EXPECT_EQ(value(b, "overlay_loads="), 1) << b;
    EXPECT_EQ(value(b, "overlay_invalidations="), 1) << b;
    EXPECT_GT(value(b, "dirty_insns="), 0) << b;
    EXPECT_GT(value(b, "dirty_dispatches="), 0) << b;
    EXPECT_GT(value(b, "guest_work_ms="), 0) << b;
    EXPECT_GT(value(b, "autocapture_main_ms="), 0) << b;
    EXPECT_GT(value(b, "provider_poll_ms="), 0) << b;

    // The line at the run's end counts the same instructions of code the
    // guest wrote itself.
    const std::vector<std::string> slice = lines_with(out, "kelvane runtime: [slice diag]");
    ASSERT_EQ(slice.size(), 1u) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
    EXPECT_GE(value(slice[0], " dirty_insns="), value(b, "dirty_insns=")) << slice[0] << "\n" << b;
}

TEST(DemoCadence, TheCadenceReportCountsTheShadowRunsOfTheOverlay) {
    ASSERT_TRUE(fs::exists(KELVANE_DEMO_OVERLAY_FIXTURE)) << KELVANE_DEMO_OVERLAY_FIXTURE;
    ::setenv("PSX_OVERLAY_DIFF", "1", 1);
    g_wanted = " shadow=";
    const std::string out = run_with_perf_diagnostics("shadow");
    ::unsetenv("PSX_OVERLAY_DIFF");
    const std::vector<std::string> cadence = lines_with(out, "kelvane: runtime cadence:");
    ASSERT_FALSE(cadence.empty()) << out.substr(0, 4000);
    double shadow = 0, divergences = 0;
    for (const std::string& l : cadence) {
        shadow += value(l, " shadow=");
        divergences += value(l, " div=");
        // The fixture is the overlay's own code: nothing diverges.
        EXPECT_EQ(hex_value(l, "first_div=0x"), 0ul) << l;
    }
    EXPECT_GE(shadow, 10) << show(cadence);
    EXPECT_EQ(divergences, 0) << show(cadence);
}
