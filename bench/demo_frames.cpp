// The demo booted headless and unpaced through the host's own start-up, run
// for a fixed number of vertical blanks: emulated frames per wall second and
// the ratio to the console's real time; the same per second of process CPU
// time, which a busy shared machine disturbs less. KELVANE_BENCH_RENDERER
// ("software" or "opengl") picks the renderer as --renderer does; the
// default is the program's own.
//
// The demo's code overlays run from compiled libraries, as in a player's
// later runs once the first has compiled them: the build's fixture libraries
// of both overlays are put in this program's overlay cache before each run.
// KELVANE_BENCH_OVERLAYS=interpreted leaves the cache empty instead, which is
// the first run before its own compile finishes (about 8,500 interpreted
// guest instructions a frame).
//
// KELVANE_BENCH_TRACE=<file> writes one line per frame (cycle count, I_STAT,
// the three counters, CRCs of RAM, VRAM and sound RAM) for comparing two
// builds that must give the same results: `cmp` the files of both. The demo
// counts its starts on the memory card kept beside this program, so a traced
// run starts from fresh cards.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/game_config.h"
#include "config/setup_paths.h"
#include "core/clock.h"
#include "core/dispatch.h"
#include "core/irq.h"
#include "core/memory.h"
#include "core/timers.h"
#include "debug/dbg_png.h"
#include "devices/spu.h"
#include "gpu/vram.h"
#include "host/host_state.h"
#include "host/services/diag.h"
#include "host/machine.h"
#include "host/startup.h"
#include "overlay/overlay_runtime.h"
#include "overlay/overlay_state.h"
#include "platform/big_stack.h"
#include "platform/process.h"
#include "psx_runtime.h"
#include "host/pacer.h"
#include "own_display.h"

namespace fs = std::filesystem;

namespace {

// Enough to cover the boot, the opening movie and several seconds of scene.
// KELVANE_BENCH_FRAMES shortens or lengthens the run (profiling under a
// slow tool wants fewer).
uint64_t env_count(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    const unsigned long long n = v ? std::strtoull(v, nullptr, 10) : 0;
    return n > 0 ? n : fallback;
}
const uint64_t kFrames = env_count("KELVANE_BENCH_FRAMES", 1200);
constexpr double kRealFramesPerSecond = 60000.0 / 1001.0;  // NTSC vertical blanks

double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The emulation thread's CPU time when the run was told to stop: the thread
// is made for the run, so its clock starts with it.
double g_emulation_cpu_seconds = 0;

FILE* g_trace = nullptr;

void trace_frame() {
    const uint32_t ram = dbg_crc32_update(0, mem_ram(), 2u << 20);
    const uint32_t vram = dbg_crc32_update(0, reinterpret_cast<const uint8_t*>(gpu_vram()), 1024u * 512u * 2u);
    const uint32_t spu = dbg_crc32_update(0, spu_ram_data(), uint32_t(spu_ram_size()));
    std::fprintf(g_trace, "%llu %llu %08X %04X %04X %04X %08X %08X %08X\n", (unsigned long long)host_frame_count,
                 (unsigned long long)cpu_cycles_now(), irq_get_stat(), timer_read(0x1F801100u),
                 timer_read(0x1F801110u), timer_read(0x1F801120u), ram, vram, spu);
}

void stop_after_frames() {
    if (g_trace) trace_frame();
    if (host_frame_count >= kFrames) {
        if (g_emulation_cpu_seconds == 0) g_emulation_cpu_seconds = thread_cpu_seconds();
        cpu_request_quit();
    }
}

bool overlays_interpreted() {
    const char* v = std::getenv("KELVANE_BENCH_OVERLAYS");
    return v && std::string(v) == "interpreted";
}

// This build's folder of the program's overlay cache holds the fixture
// libraries (with their range manifests), or nothing.
void prepare_overlay_cache() {
    overlay_runtime_reset();
    OverlayState& s = overlay_state();
    const fs::path root = setup_exe_dir(nullptr) / "cache";
    s.root = root.string();
    s.game_id.clear();
    s.config_hash = cfg_overlay_config_hash(cfg_load_game_config(KELVANE_DEMO_TOML));
    dispatch_install_tables(&psx_generated_tables);
    const fs::path folder = overlay_flavour_dir("gcc");
    overlay_runtime_reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (overlays_interpreted()) return;
    fs::create_directories(folder);
    for (fs::path p = folder; p != root.parent_path() && p.has_relative_path(); p = p.parent_path())
        ::chmod(p.c_str(), 0700);
    for (const auto& e : fs::directory_iterator(KELVANE_DEMO_OVERLAY_DIR)) {
        if (e.path().extension() != ".so") continue;
        const fs::path lib = folder / e.path().filename();
        fs::copy_file(e.path(), lib, fs::copy_options::overwrite_existing);
        fs::copy_file(fs::path(e.path()).replace_extension(".ranges"), fs::path(lib).replace_extension(".ranges"),
                      fs::copy_options::overwrite_existing);
        ::chmod(lib.c_str(), 0700);
    }
}

// The program's command line for the demo from the run folder `dir`.
std::vector<std::string> demo_args(const fs::path& dir, bool headless) {
    std::vector<std::string> args = {(dir / "psx-runtime").string(), "--game", KELVANE_DEMO_TOML, "--bios",
                                     KELVANE_GUEST_BIOS};
    if (headless) args.insert(args.begin() + 1, "--headless");
    if (const char* r = std::getenv("KELVANE_BENCH_RENDERER")) {
        args.push_back("--renderer");
        args.push_back(r);
    }
    return args;
}

std::vector<char*> c_argv(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

void BM_DemoHeadlessFrames(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / ("kelvane_bench_demo_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir);
    double seconds = 0, cpu_seconds = 0, emulation_seconds = 0;
    uint64_t frames = 0;
    for (auto _ : state) {
        std::vector<std::string> args = demo_args(dir, true);
        std::vector<char*> argv = c_argv(args);
        machine_set_generated_tables(&psx_generated_tables);
        prepare_overlay_cache();
        host_set_frame_observer(stop_after_frames);
        if (const char* t = std::getenv("KELVANE_BENCH_TRACE")) {
            g_trace = std::fopen(t, "w");
            std::error_code ec;
            const fs::path here = fs::read_symlink("/proc/self/exe", ec).parent_path();
            for (const char* card : {"card1.mcd", "card2.mcd"}) fs::remove(here / card, ec);
        }
        g_emulation_cpu_seconds = 0;
        const double c0 = process_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = platform_run_with_big_stack(host_main, int(args.size()), argv.data());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu_seconds += process_cpu_seconds() - c0;
        emulation_seconds += g_emulation_cpu_seconds;
        host_set_frame_observer(nullptr);
        if (g_trace) std::fclose(g_trace);
        g_trace = nullptr;
        if (rc != 0) {
            state.SkipWithError("the demo did not run to its end");
            break;
        }
        frames += host_frame_count;
    }
    fs::current_path(old_cwd);
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (seconds <= 0) return;
    state.counters["frames_per_s"] = double(frames) / seconds;
    state.counters["x_real_time"] = double(frames) / seconds / kRealFramesPerSecond;
    if (cpu_seconds > 0) state.counters["x_real_time_cpu"] = double(frames) / cpu_seconds / kRealFramesPerSecond;
    if (emulation_seconds > 0)
        state.counters["x_real_time_emu_thread"] = double(frames) / emulation_seconds / kRealFramesPerSecond;
}
BENCHMARK(BM_DemoHeadlessFrames)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(int64_t(env_count("KELVANE_BENCH_ITERATIONS", 3)))
    ->UseRealTime();

// The demo in a window, presented each frame as a player's run presents
// it, for KELVANE_BENCH_WINDOW_FRAMES frames (default 180,000: 50 minutes
// of the console's time, by which every ring below has filled); prints the
// memory in use at every tenth of the run and reports it at the end, in
// MiB: `heap` is what the allocator has handed out (the program's and the
// graphics driver's, every thread's), `rss` what the process holds in
// memory. The window is the automatic one on a 960x720 display of its own
// (no window manager), so 960x720. The run is not paced: what it holds
// follows the frames, not the seconds, so the minutes pass in less.
//
// What rises while the heap stays flat is the program's fixed-size
// diagnostic rings (GPU commands, sound taps and events, ...), allocated
// whole at their first record and brought into memory page by page as they
// fill; each stops growing once it has gone round once.
const uint64_t kWindowFrames = env_count("KELVANE_BENCH_WINDOW_FRAMES", 180000);

struct MemoryNow {
    double heap_mib = 0, rss_mib = 0;
};

MemoryNow memory_now() {
    MemoryNow m;
    const struct mallinfo2 mi = mallinfo2();
    m.heap_mib = double(mi.uordblks + mi.hblkhd) / (1 << 20);
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) m.rss_mib = std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return m;
}

std::vector<std::pair<uint64_t, MemoryNow>> g_memory;

void sample_memory_and_stop() {
    // The pacer's period is set during start-up; from the first frame on
    // the run goes as fast as it can.
    g_host_timing.period_ms = 0;
    const uint64_t step = kWindowFrames / 10 ? kWindowFrames / 10 : 1;
    if (host_frame_count % step == 0 || host_frame_count >= kWindowFrames) {
        const MemoryNow m = memory_now();
        g_memory.emplace_back(host_frame_count, m);
        std::printf("frame %llu: heap %.1f MiB, rss %.1f MiB\n", (unsigned long long)host_frame_count, m.heap_mib,
                    m.rss_mib);
        std::fflush(stdout);
    }
    if (host_frame_count >= kWindowFrames) cpu_request_quit();
}

void BM_DemoWindowedMemory(benchmark::State& state) {
    OwnDisplay display("960x720x24");
    if (!display.start()) {
        state.SkipWithError("Xvfb did not start (tools/setup.sh installs it)");
        return;
    }
    ::setenv("DISPLAY", display.name.c_str(), 1);
    ::setenv("PSX_NO_LAUNCHER", "1", 1);
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    const fs::path dir = fs::temp_directory_path() / ("kelvane_bench_window_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir);
    int rc = 0;
    for (auto _ : state) {
        std::vector<std::string> args = demo_args(dir, false);
        std::vector<char*> argv = c_argv(args);
        machine_set_generated_tables(&psx_generated_tables);
        prepare_overlay_cache();
        g_memory.clear();
        host_set_frame_observer(sample_memory_and_stop);
        rc = platform_run_with_big_stack(host_main, int(args.size()), argv.data());
        host_set_frame_observer(nullptr);
    }
    fs::current_path(old_cwd);
    std::error_code ec;
    fs::remove_all(dir, ec);
    ::unsetenv("DISPLAY");
    if (rc != 0 || g_memory.size() < 2) {
        state.SkipWithError("the demo did not run to its end in the window");
        return;
    }
    // The first sample and the last; the rise over the run's second half
    // tells a level from a climb.
    const MemoryNow& first = g_memory.front().second;
    const MemoryNow& half = g_memory[g_memory.size() / 2].second;
    const MemoryNow& last = g_memory.back().second;
    state.counters["heap_mib_first"] = first.heap_mib;
    state.counters["heap_mib_end"] = last.heap_mib;
    state.counters["rss_mib_first"] = first.rss_mib;
    state.counters["rss_mib_end"] = last.rss_mib;
    state.counters["rss_mib_second_half"] = last.rss_mib - half.rss_mib;
    state.counters["heap_mib_second_half"] = last.heap_mib - half.heap_mib;
}
BENCHMARK(BM_DemoWindowedMemory)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// Host instructions callgrind counted inside cpu_run for one run of `frames`
// frames; 0 when it could not run (the reason in *error).
uint64_t counted_instructions(uint64_t frames, const fs::path& out, std::string* error) {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        *error = "cannot find this program's own path";
        return 0;
    }
    ProcessOptions o;
    o.argv = {"valgrind",
              "--tool=callgrind",
              "--toggle-collect=cpu_run(CpuContext*)",
              "--callgrind-out-file=" + out.string(),
              self.string(),
              "--benchmark_filter=^BM_DemoHeadlessFrames/"};
    const char* renderer = std::getenv("KELVANE_BENCH_RENDERER");
    o.env = {{"KELVANE_BENCH_FRAMES", std::to_string(frames)},
             {"KELVANE_BENCH_ITERATIONS", "1"},
             {"KELVANE_BENCH_RENDERER", renderer ? renderer : "software"},
             {"KELVANE_BENCH_OVERLAYS", overlays_interpreted() ? "interpreted" : "compiled"}};
    o.output = ProcessOptions::Output::Null;
    const ProcessResult r = platform_process_run(o, nullptr);
    if (!r.ok()) {
        *error = r.started ? "the counted run failed" : "valgrind could not be started (tools/setup.sh installs it)";
        return 0;
    }
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("summary:", 0) == 0) return std::strtoull(line.c_str() + 8, nullptr, 10);
    *error = "no summary in the callgrind output";
    return 0;
}

void BM_DemoHostInstructionsPerFrame(benchmark::State& state) {
    const uint64_t n = env_count("KELVANE_BENCH_COUNT_FRAMES", 300);
    const fs::path dir = fs::temp_directory_path() / ("kelvane_bench_count_" + std::to_string(getpid()));
    fs::create_directories(dir);
    uint64_t once = 0, twice = 0;
    std::string error;
    for (auto _ : state) {
        once = counted_instructions(n, dir / "once.out", &error);
        if (once != 0) twice = counted_instructions(2 * n, dir / "twice.out", &error);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (once == 0 || twice == 0 || twice <= once) {
        state.SkipWithError(error.empty() ? "the longer run counted no more instructions" : error.c_str());
        return;
    }
    state.counters["host_instructions_per_frame"] = double(twice - once) / double(n);
    state.counters["host_instructions_boot_and_first_frames"] = double(once);
}
BENCHMARK(BM_DemoHostInstructionsPerFrame)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
