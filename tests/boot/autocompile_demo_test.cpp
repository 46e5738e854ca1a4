// Overlay autocompilation end to end, in this process: the demo runs with a
// compile command configured in game.toml; once its first code overlay has
// run interpreted for a few frames, a capture of it is handed to the
// compile provider (as the capture engine does after each capture), the
// kelvane compile step builds and publishes its library while the demo
// keeps running, the frame step registers it, and the overlay runs natively
// until the demo replaces it. Frame for frame the machine equals an
// interpreted-only run; a second run finds the library at start-up.
// And as a player runs it: the program with its bundled toolchain and the
// demo as it ships captures the overlay by itself, compiles it in the
// background and dispatches it natively; the next start does so from the
// cache, frame for frame equal to an interpreted run.
#include <gtest/gtest.h>

#include <elf.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <thread>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/dispatch.h"
#include "core/memory.h"
#include "gpu/gpu.h"
#include "host/host_state.h"
#include "host/machine.h"
#include "host/services/diag.h"
#include "host/services/hash.h"
#include "host/startup.h"
#include "overlay/overlay_compile.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_runtime.h"
#include "platform/big_stack.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "psx_runtime.h"
#include "test_files.h"
#include "deadline.h"
#include "game_boot.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kCounterOffset = 0x1F0000;  // DEMO_FRAME_COUNTER
constexpr uint32_t kMarkerOffset = 0x1F0004;
constexpr uint32_t kMarker = 0x44454D4F;
constexpr uint32_t kCaptureFrame = 3;  // OVL1 has run interpreted by then
constexpr uint32_t kSwapFrame = 20;    // DEMO_OVERLAY_SWAP_FRAME
constexpr uint32_t kLastFrame = 24;
constexpr uint64_t kBootFrameLimit = 600;
constexpr uint32_t kOverlay = 0x1E0000;

struct Mark {
    uint32_t counter, ram_crc, vram_crc;
    uint64_t cycles;
    bool operator==(const Mark& o) const {
        return counter == o.counter && ram_crc == o.ram_crc && vram_crc == o.vram_crc && cycles == o.cycles;
    }
};

struct DemoRun {
    std::vector<Mark> marks;
    uint32_t last_frame = kLastFrame;
    bool done = false;
    bool hand_off = false;   // capture and start at kCaptureFrame
    bool started = false;
    bool prepared = false;   // the library was ready before the next frame
    uint32_t registered_at = 0;  // demo frame whose step registered it
    uint64_t native_before_swap = 0;
    uint64_t native_at_end = 0;
    fs::path store;
} g_run;

uint32_t ram_word(uint32_t offset) {
    uint32_t v;
    std::memcpy(&v, mem_ram() + offset, 4);
    return v;
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string base64(const uint8_t* p, size_t n) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < n; i += 3) {
        uint32_t v = uint32_t(p[i]) << 16;
        if (i + 1 < n) v |= uint32_t(p[i + 1]) << 8;
        if (i + 2 < n) v |= p[i + 2];
        out += k[v >> 18];
        out += k[(v >> 12) & 63];
        out += i + 1 < n ? k[(v >> 6) & 63] : '=';
        out += i + 2 < n ? k[v & 63] : '=';
    }
    return out;
}

// The overlay's page as a capture file records it: the page and the word
// after it, with the overlay's entry as the dispatched address.
void write_capture(const fs::path& store) {
    const std::string tmp = store.string() + ".tmp";
    std::ofstream(tmp, std::ios::binary)
        << "[\n  {\n    \"schema\": \"kelvane overlay capture v2\",\n    \"load_addr\": \"0x801E0000\",\n"
           "    \"size\": 4100,\n    \"bytes_b64\": \""
        << base64(mem_ram() + kOverlay, 4100)
        << "\",\n    \"executed_pcs\": [\"0x801E0000\"],\n    \"dispatch_entry_pcs\": [\"0x801E0000\"],\n"
           "    \"function_entry_pcs\": [],\n    \"seeds\": [\"0x801E0000\"]\n  }\n]\n";
    fs::rename(tmp, store);
}

bool status_has(const char* part) {
    char buffer[8192];
    overlay_autocompile_status_json(buffer, sizeof buffer);
    return std::strstr(buffer, part) != nullptr;
}

void observe() {
    DemoRun& r = g_run;
    if (r.done) return;
    if (ram_word(kMarkerOffset) == kMarker) {
        const uint32_t counter = ram_word(kCounterOffset);
        r.marks.push_back(Mark{counter, hash_crc32(mem_ram(), 0x200000), hash_crc32(gpu_get_vram(), 1024 * 512 * 2),
                               cpu_cycles_now()});
        OverlayDispatchCounts n{};
        overlay_dispatch_counts(&n);
        if (counter <= kSwapFrame) r.native_before_swap = n.native_runs;
        if (!r.registered_at && overlay_autocompile_counts().registered > 0) r.registered_at = counter;
        if (r.hand_off && !r.started && counter >= kCaptureFrame) {
            write_capture(r.store);
            r.started = overlay_compile_ops()->start() == 1;
            // The emulation waits (a long frame) until the step has published
            // and the library is prepared, so the frame it is registered in
            // does not depend on the machine's speed.
            const uint64_t end = platform_ticks_ms() + kEventDeadlineMs;
            while (r.started && platform_ticks_ms() < end) {
                if (status_has("\"publish_ready\":1") || !status_has("\"state\":\"running\"")) break;
                platform_sleep_ms(5);
            }
            r.prepared = status_has("\"publish_ready\":1");
        }
        if (counter >= r.last_frame) {
            r.native_at_end = n.native_runs;
            r.done = true;
        }
    }
    if (r.done || host_frame_count >= kBootFrameLimit) {
        r.done = true;
        cpu_request_quit();
    }
}

void boot(const fs::path& dir, const fs::path& toml, bool hand_off, const fs::path& store,
          uint32_t last_frame = kLastFrame) {
    fs::create_directories(dir);
    std::vector<std::string> args = {(dir / "psx-runtime").string(), "--headless", "--game", toml.string(),
                                     "--bios", KELVANE_GUEST_BIOS, "--memcard-dir", dir.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    g_run = DemoRun{};
    g_run.hand_off = hand_off;
    g_run.store = store;
    g_run.last_frame = last_frame;
    overlay_runtime_reset();
    overlay_autocompile_reset_for_test();
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir);
    machine_set_generated_tables(&psx_generated_tables);
    host_set_frame_observer(observe);
    const int rc = platform_run_with_big_stack(host_main, int(args.size()), argv.data());
    host_set_frame_observer(nullptr);
    fs::current_path(old_cwd);
    EXPECT_EQ(rc, 0);
}

std::string toml_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

void expect_same_machine(const DemoRun& plain, const DemoRun& other, const char* what) {
    ASSERT_EQ(other.marks.size(), plain.marks.size()) << what;
    for (size_t i = 0; i < plain.marks.size(); ++i) {
        const Mark &a = plain.marks[i], &b = other.marks[i];
        ASSERT_TRUE(a == b) << what << ": vblank " << i << " of the main loop (demo frame " << a.counter << "): RAM 0x"
                            << std::hex << a.ram_crc << "/0x" << b.ram_crc << " VRAM 0x" << a.vram_crc << "/0x"
                            << b.vram_crc << std::dec << " cycles " << a.cycles << "/" << b.cycles;
    }
}

}  // namespace

TEST(AutocompileDemo, CapturedOverlayIsCompiledPublishedAndRunsNatively) {
    const char* tmp = std::getenv("KELVANE_TEST_TMP");
    const fs::path dir = fs::path(tmp && *tmp ? tmp : fs::temp_directory_path().string()) /
                         ("kelvane_autocompile_demo_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string game_id = "KDEMOAC" + std::to_string(::getpid());
    const fs::path cache = fs::path(KELVANE_TEST_EXE_DIR) / "cache";
    const fs::path store = dir / "captures it's $HOME.json";
    std::string text = read_text(KELVANE_DEMO_TOML);
    text.replace(text.find("[game]\n"), 7, "[game]\nid = \"" + game_id + "\"\n");
    // The demo's files are named relative to the build folder.
    const fs::path toml =
        fs::path(KELVANE_DEMO_TOML).parent_path() / ("game_autocompile_" + std::to_string(::getpid()) + ".toml");
    std::ofstream(toml) << text;

    // Interpreted only: no compile command, no library.
    boot(dir / "plain", toml, false, store);
    const DemoRun plain = g_run;
    ASSERT_GE(plain.marks.size(), 2u) << "the demo's main loop never ran";
    ASSERT_GE(plain.marks.back().counter, kLastFrame);
    ASSERT_EQ(plain.native_at_end, 0u);

    // The build's overlay toolchain as the configured command.
    const std::string t = KELVANE_OVERLAY_TOOLCHAIN;
    OverlayCommandParts parts{t, store.string(), cache.string(), toml.string(), true};
    const std::string command = overlay_default_compile_command(parts, "gcc");
    const size_t runtime = text.find("[runtime]\n") + 10;
    text.insert(runtime, "overlay_autocompile_cmd = \"" + toml_escape(command) + "\"\n");
    std::ofstream(toml) << text;

    boot(dir / "compiled", toml, true, store);
    const DemoRun compiled = g_run;
    ASSERT_TRUE(compiled.started) << "the provider did not start a run";
    EXPECT_TRUE(compiled.prepared);
    EXPECT_EQ(overlay_autocompile_counts().fails, 0u);
    EXPECT_EQ(overlay_autocompile_counts().registered, 1u);
    // Registered by the frame step after the capture, then native every
    // frame until the demo replaces the overlay.
    EXPECT_EQ(compiled.registered_at, kCaptureFrame + 1);
    EXPECT_GE(compiled.native_before_swap, kSwapFrame - kCaptureFrame - 2);
    EXPECT_EQ(compiled.native_at_end, compiled.native_before_swap);
    expect_same_machine(plain, compiled, "compiled in the background");

    // Next start: the library is in the cache and loads at the first call.
    boot(dir / "second", toml, false, store);
    const DemoRun second = g_run;
    EXPECT_EQ(overlay_autocompile_counts().runs, 0u);
    EXPECT_GE(second.native_before_swap, kSwapFrame - 2);
    expect_same_machine(plain, second, "loaded from the cache");

    overlay_runtime_reset();
    overlay_autocompile_reset_for_test();
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::remove_all(cache / game_id, ec);
    fs::remove(toml, ec);
}

namespace {

struct StopRun {
    bool started = false;
    bool seen = false;  // the step's pids were written
    fs::path pids;
} g_stop;

void observe_stop() {
    StopRun& r = g_stop;
    if (ram_word(kMarkerOffset) == kMarker && !r.started) {
        r.started = overlay_compile_ops()->start() == 1;
        const uint64_t end = platform_ticks_ms() + kEventDeadlineMs;
        while (r.started && !fs::exists(r.pids / "grandchild") && platform_ticks_ms() < end) platform_sleep_ms(10);
        r.seen = fs::exists(r.pids / "grandchild");
        cpu_request_quit();
    }
    if (host_frame_count >= kBootFrameLimit) cpu_request_quit();
}

bool gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace

TEST(AutocompileDemo, ProgramShutDownKillsTheRunningStepAndWhatItStarted) {
    const char* tmp = std::getenv("KELVANE_TEST_TMP");
    const fs::path dir = fs::path(tmp && *tmp ? tmp : fs::temp_directory_path().string()) /
                         ("kelvane_autocompile_stop_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path script = dir / "step.sh";
    std::ofstream(script) << "#!/bin/sh\nsleep 1000 &\necho $$ > \"$1/child\"\necho $! > \"$1/grandchild.tmp\"\n"
                             "mv \"$1/grandchild.tmp\" \"$1/grandchild\"\nexec sleep 1000\n";
    fs::permissions(script, fs::perms::owner_all);
    std::string text = read_text(KELVANE_DEMO_TOML);
    const std::string command = overlay_quote_arg(script.string()) + " " + overlay_quote_arg(dir.string());
    text.insert(text.find("[runtime]\n") + 10, "overlay_autocompile_cmd = \"" + toml_escape(command) + "\"\n");
    const fs::path toml =
        fs::path(KELVANE_DEMO_TOML).parent_path() / ("game_autocompile_stop_" + std::to_string(::getpid()) + ".toml");
    std::ofstream(toml) << text;

    g_stop = StopRun{};
    g_stop.pids = dir;
    std::vector<std::string> args = {(dir / "psx-runtime").string(), "--headless", "--game", toml.string(),
                                     "--bios", KELVANE_GUEST_BIOS, "--memcard-dir", dir.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    overlay_runtime_reset();
    overlay_autocompile_reset_for_test();
    machine_set_generated_tables(&psx_generated_tables);
    host_set_frame_observer(observe_stop);
    const int rc = platform_run_with_big_stack(host_main, int(args.size()), argv.data());
    host_set_frame_observer(nullptr);
    EXPECT_EQ(rc, 0);
    ASSERT_TRUE(g_stop.started);
    ASSERT_TRUE(g_stop.seen);
    EXPECT_EQ(overlay_autocompile_busy(), 0);
    const pid_t child = std::atoi(read_text(dir / "child").c_str());
    const pid_t grandchild = std::atoi(read_text(dir / "grandchild").c_str());
    ASSERT_GT(child, 0);
    ASSERT_GT(grandchild, 0);
    const uint64_t end = platform_ticks_ms() + kEventDeadlineMs;
    while (!(gone(child) && gone(grandchild)) && platform_ticks_ms() < end) platform_sleep_ms(10);
    EXPECT_TRUE(gone(child));
    EXPECT_TRUE(gone(grandchild));
    if (!gone(grandchild)) ::kill(grandchild, SIGKILL);
    overlay_runtime_reset();
    overlay_autocompile_reset_for_test();
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::remove(toml, ec);
}

namespace {

// The number after "key": in the run report, -1 when it is not there.
long long report_number(const std::string& report, const std::string& key) {
    const size_t at = report.find("\"" + key + "\": ");
    return at == std::string::npos ? -1 : std::atoll(report.c_str() + at + key.size() + 4);
}

// The library the compile step published for the overlay's page, if any.
fs::path published_library(const fs::path& cache) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("001E0000_", 0) == 0 && it->path().extension() == ".so") return it->path();
    }
    return {};
}

// How long a player's run goes on: until the compile step has published
// the overlay's library (a file appears), until a library this run compiled
// is registered (the program says so), each then 180 frames more before it
// is interrupted (the normal shut-down writes the run report); or until
// the program ends by itself.
enum class Until { Published, Registered, Exit };

struct PlayerRun {
    std::string output;
    ProcessExit exit;
    bool reached = false;  // published or registered, as asked
};

// Runs the program headless in `dir` as a player starts it.
PlayerRun run_player_until(const fs::path& dir, Until until) {
    PlayerRun run;
    ProcessOptions o;
    o.argv = {(dir / "psx-runtime").string(), "--headless"};
    o.cwd = dir.string();
    o.env = {{"PSX_FPS_TELEMETRY", "1"}};
    ChildProcess child;
    std::string why;
    if (!child.start(o, &why)) {
        run.output = "not started: " + why;
        return run;
    }
    // The sanitizer build on a busy machine boots in seconds and compiles
    // the page in tens of seconds; a run that gets nowhere ends after four
    // minutes.
    const uint64_t deadline = platform_ticks_ms() + kEventDeadlineMs;
    std::string line;
    bool interrupted = false, killed = false, registered = false;
    unsigned long long at_event = 0;
    GameBoot boot;
    std::thread watchdog([&] {
        while (child.running() && platform_ticks_ms() < deadline) platform_sleep_ms(100);
        if (child.running()) {
            killed = true;
            child.kill_group();
        }
    });
    while (child.read_line(line)) {
        run.output += line + "\n";
        if (line.rfind("kelvane: overlay autocompile: ", 0) == 0 && has(line, " now run natively")) registered = true;
        // The frames that count are those of readouts after the game's entry.
        if (!boot.take(line) || until == Until::Exit || interrupted) continue;
        const unsigned long long frames = boot.frames.back();
        const bool event = until == Until::Published ? !published_library(dir / "cache").empty() : registered;
        if (!run.reached && event) {
            run.reached = true;
            at_event = frames;
        }
        if (run.reached && frames >= at_event + 180) {
            interrupted = true;
            ::kill(child.pid(), SIGINT);
        }
    }
    run.exit = child.wait();
    watchdog.join();
    if (killed) run.output += "(killed at the deadline)\n";
    return run;
}

std::string run_player(const fs::path& dir, bool* published) {
    PlayerRun run = run_player_until(dir, Until::Published);
    *published = run.reached;
    return run.output;
}

// A player's folder: the program, the BIOS, the bundled toolchain beside
// the program, the demo's files and its game.toml as the build makes them
// (no game id).
void make_player_folder(const fs::path& dir) {
    fs::remove_all(dir);
    place_program_and_bios(dir, KELVANE_RUNTIME, KELVANE_GUEST_BIOS);
    fs::create_directory_symlink(KELVANE_OVERLAY_TOOLCHAIN, dir / "overlay_toolchain");
    const fs::path build = fs::path(KELVANE_DEMO_TOML).parent_path();
    fs::create_directory_symlink(build / "demo", dir / "demo");
    fs::create_directory_symlink(build / "translations", dir / "translations");
    write_file(dir / "game.toml", read_text(KELVANE_DEMO_TOML));
}

fs::path player_dir(const char* name) {
    const char* tmp = std::getenv("KELVANE_TEST_TMP");
    return fs::path(tmp && *tmp ? tmp : fs::temp_directory_path().string()) /
           (std::string(name) + "_" + std::to_string(::getpid()));
}

// A player's first run: it compiles the overlay and runs it natively.
// Returns the library.
fs::path first_compiling_run(const fs::path& dir) {
    const PlayerRun run = run_player_until(dir, Until::Published);
    EXPECT_TRUE(run.reached) << run.output;
    const std::string report = read_text(dir / "psx_last_run_report.json");
    EXPECT_GE(report_number(report, "registered"), 1) << report;
    EXPECT_GE(report_number(report, "disp_native"), 1) << report;
    return published_library(dir / "cache");
}

// The file offset of an exported function's first byte in a shared object.
uint64_t export_offset(const fs::path& library, const std::string& name) {
    const std::string f = read_text(library);
    auto get = [&](uint64_t at, auto* out) {
        if (at + sizeof *out > f.size()) return false;
        std::memcpy(out, f.data() + at, sizeof *out);
        return true;
    };
    Elf64_Ehdr eh{};
    if (!get(0, &eh)) return 0;
    std::vector<Elf64_Shdr> sh(eh.e_shnum);
    for (size_t i = 0; i < sh.size(); ++i)
        if (!get(eh.e_shoff + i * sizeof(Elf64_Shdr), &sh[i])) return 0;
    for (const Elf64_Shdr& sym : sh) {
        if (sym.sh_type != SHT_DYNSYM || sym.sh_link >= sh.size()) continue;
        const Elf64_Shdr& str = sh[sym.sh_link];
        for (uint64_t at = sym.sh_offset; at + sizeof(Elf64_Sym) <= sym.sh_offset + sym.sh_size;
             at += sizeof(Elf64_Sym)) {
            Elf64_Sym s{};
            if (!get(at, &s) || s.st_shndx == SHN_UNDEF || s.st_shndx >= sh.size()) continue;
            if (f.compare(str.sh_offset + s.st_name, name.size() + 1, name.c_str(), name.size() + 1) != 0) continue;
            const Elf64_Shdr& in = sh[s.st_shndx];
            return s.st_value - in.sh_addr + in.sh_offset;
        }
    }
    return 0;
}

void write_at(const fs::path& file, uint64_t offset, const std::string& bytes) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

TEST(AutocompileDemo, APlayersRunCapturesCompilesAndRunsTheOverlayNativelyThenAndNextTime) {
    const fs::path dir = player_dir("kelvane_player_overlay");
    make_player_folder(dir);
    const std::string text = read_text(KELVANE_DEMO_TOML);
    ASSERT_FALSE(has(text, "\nid = ")) << "the demo ships without a game id";

    // The player's run: nothing hands the provider anything but the
    // capture engine itself.
    bool published = false;
    const std::string output = run_player(dir, &published);
    ASSERT_TRUE(has(output, "kelvane: overlay autocompile enabled (gcc)")) << output;
    ASSERT_TRUE(published) << output;
    const std::string report = read_text(dir / "psx_last_run_report.json");
    EXPECT_GE(report_number(report, "runs"), 1) << report;
    EXPECT_EQ(report_number(report, "fails"), 0) << report;
    EXPECT_GE(report_number(report, "registered"), 1) << report;
    EXPECT_GE(report_number(report, "disp_native"), 1) << "the same run dispatches natively once registered\n"
                                                         << report;
    EXPECT_FALSE(fs::exists(dir / "cache" / "datashards")) << "a game without an id has no data-shard folder";

    // The next start, frame by frame against an interpreted-only one; in
    // this process the cache is the one beside the test program, so the
    // published folder goes there under a game id of this test's own (the
    // id is no part of the folder's configuration hash). Neither run
    // compiles anything, and both start with a blank memory card.
    const std::string game_id = "KPLAYER" + std::to_string(::getpid());
    const fs::path own_cache = fs::path(KELVANE_TEST_EXE_DIR) / "cache" / game_id;
    std::string with_id = text;
    with_id.replace(with_id.find("[game]\n"), 7, "[game]\nid = \"" + game_id + "\"\n");
    write_file(dir / "game.toml", with_id);
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".mcd") fs::remove(e.path());
    ::setenv("PSX_OVERLAY_AUTOCOMPILE_OFF", "1", 1);
    const fs::path store = dir / "unused.json";
    constexpr uint32_t kCompared = 60;  // well past the swap to the second overlay
    boot(dir / "plain", dir / "game.toml", false, store, kCompared);
    const DemoRun plain = g_run;
    fs::remove_all(own_cache);
    fs::create_directories(own_cache);
    fs::copy(dir / "cache" / "gcc", own_cache / "gcc", fs::copy_options::recursive);
    for (const auto& e : fs::recursive_directory_iterator(own_cache))
        if (e.is_directory()) ::chmod(e.path().c_str(), 0700);
    for (fs::path p = own_cache; p != fs::path(KELVANE_TEST_EXE_DIR); p = p.parent_path()) ::chmod(p.c_str(), 0700);
    boot(dir / "cached", dir / "game.toml", false, store, kCompared);
    const DemoRun cached = g_run;
    ::unsetenv("PSX_OVERLAY_AUTOCOMPILE_OFF");
    ASSERT_GE(plain.marks.size(), 2u) << "the demo's main loop never ran";
    ASSERT_GE(plain.marks.back().counter, kCompared);
    EXPECT_EQ(plain.native_at_end, 0u);
    EXPECT_GT(cached.native_at_end, cached.native_before_swap) << "the second overlay runs natively";
    expect_same_machine(plain, cached, "the player's next start");

    overlay_runtime_reset();
    overlay_autocompile_reset_for_test();
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::remove_all(own_cache, ec);
}

namespace {

// The lines of `output` that begin with `prefix`.
std::vector<std::string> lines_from(const std::string& output, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

// The text of `line` after `key` up to the next "; " (or the end).
std::string field_after(const std::string& line, const std::string& key, const std::string& end = "; ") {
    const size_t at = line.find(key);
    if (at == std::string::npos) return {};
    const size_t from = at + key.size();
    const size_t stop = line.find(end, from);
    return line.substr(from, stop == std::string::npos ? std::string::npos : stop - from);
}

bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

}  // namespace

// A library in the cache that the program refuses (its header overwritten,
// cut short, or writable by others) is named once with the reason, and the
// same run's compile step builds it again in its place: the overlay runs
// natively from then on, and the next start finds a good library there.
TEST(AutocompileDemo, ARefusedLibraryInThePlayersCacheIsNamedOnceAndCompiledAgainInItsPlace) {
    const fs::path dir = player_dir("kelvane_player_refused");
    make_player_folder(dir);
    const fs::path library = first_compiling_run(dir);
    ASSERT_FALSE(library.empty());
    const struct {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        const char* reason;  // the warning's words after the library's path
    } cases[] = {
        {"header overwritten", [](const fs::path& l) { write_at(l, 0, std::string(64, '\0')); },
         ": not an x86-64 ELF shared object"},
        {"truncated", [](const fs::path& l) { fs::resize_file(l, fs::file_size(l) / 2); },
         ": truncated section headers"},
        {"group-writable", [](const fs::path& l) { ::chmod(l.c_str(), 0660); }, ": writable by group or others"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil(library);
        const PlayerRun run = run_player_until(dir, Until::Registered);
        ASSERT_TRUE(run.reached) << "the overlay was not compiled again\n" << run.output;
        std::vector<std::string> named;
        for (const std::string& line : lines_from(run.output, "kelvane: WARNING: overlay cache: "))
            if (has(line, library.filename().string())) named.push_back(line);
        ASSERT_EQ(named.size(), 1u) << "the refusal is said once\n" << run.output;
        EXPECT_TRUE(has(named[0], library.filename().string() + c.reason)) << named[0];
        const std::string report = read_text(dir / "psx_last_run_report.json");
        EXPECT_EQ(report_number(report, "fails"), 0) << report;
        EXPECT_GE(report_number(report, "registered"), 1) << report;
        EXPECT_GE(report_number(report, "disp_native"), 1) << "the rebuilt library runs in the same run\n" << report;
        // Built again in its place, as a new one is published.
        EXPECT_EQ(published_library(dir / "cache"), library);
        struct stat st {};
        ASSERT_EQ(::lstat(library.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(read_text(library).substr(0, 4), "\x7f" "ELF");
        EXPECT_GT(export_offset(library, "func_801E0000"), 0u);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// A library that passes every check but holds damaged code ends the run at
// the overlay's first native call: one line on stderr names the signal, the
// library and the crash report, which names the library too. The player
// removes that library; the next start compiles it again and runs it.
TEST(AutocompileDemo, ACrashInACompiledLibraryNamesTheSignalTheReportAndTheLibraryToRemove) {
    const fs::path dir = player_dir("kelvane_player_crash");
    make_player_folder(dir);
    const fs::path library = first_compiling_run(dir);
    ASSERT_FALSE(library.empty());
    const uint64_t entry = export_offset(library, "func_801E0000");
    ASSERT_GT(entry, 0u);
    const struct {
        int signal;
        const char* name;
        std::string code;
    } cases[] = {
        {SIGTRAP, "SIGTRAP", "\xCC\xCC\xCC\xCC"},  // breakpoints
        {SIGILL, "SIGILL", "\x0F\x0B"},            // ud2
    };
    fs::path named;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_at(library, entry, c.code);
        fs::remove(dir / "psx_last_run_report.json");
        const PlayerRun run = run_player_until(dir, Until::Exit);
        EXPECT_EQ(run.exit.signal, c.signal) << run.output;
        const std::vector<std::string> said = lines_from(run.output, "kelvane: fatal signal ");
        ASSERT_EQ(said.size(), 1u) << run.output;
        const std::string& line = said[0];
        EXPECT_EQ(line.rfind(std::string("kelvane: fatal signal ") + c.name + " (" + std::to_string(c.signal) +
                                 ") while the overlay library ",
                             0),
                  0u)
            << line;
        named = field_after(line, " while the overlay library ", " ran natively; ");
        EXPECT_TRUE(same_file(named, library)) << line;
        EXPECT_TRUE(same_file(field_after(line, "; crash report: "), dir / "psx_last_run_report.json")) << line;
        EXPECT_TRUE(has(line, "; removing that library has its overlay compiled again")) << line;
        const std::string report = read_text(dir / "psx_last_run_report.json");
        EXPECT_TRUE(has(report, "\"reason\": \"seh\"")) << report.substr(0, 2000);
        EXPECT_TRUE(has(report, "\"module\": \"" + named.string() + "\"")) << "the faulting code's module";
        EXPECT_TRUE(has(report, "\"native_library\": \"" + named.string() + "\"")) << "the library that ran";
    }

    // What the player does then, as the line says.
    ASSERT_FALSE(named.empty());
    fs::remove(named);
    const PlayerRun run = run_player_until(dir, Until::Registered);
    ASSERT_TRUE(run.reached) << run.output;
    EXPECT_EQ(run.exit.signal, 0) << run.output;
    EXPECT_TRUE(lines_from(run.output, "kelvane: fatal signal ").empty()) << run.output;
    const std::string report = read_text(dir / "psx_last_run_report.json");
    EXPECT_GE(report_number(report, "disp_native"), 1) << report;
    EXPECT_EQ(read_text(dir / "psx_last_run_report.json").find("\"reason\": \"seh\""), std::string::npos);

    std::error_code ec;
    fs::remove_all(dir, ec);
}
