// Overlay autocompilation: the compile provider that runs the external
// compile step as a child process (one run at a time, in the background),
// the two threads of a run (output reader, library loader), the per-frame
// pump that registers what a run published, and the command line of the
// local overlay toolchain.
//
// The child runs in a process group of its own, through /bin/sh -c (running
// the configured command line is the point), with an environment vector
// built for it alone; stopping a run kills the whole group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// ---- backends ----
enum OverlayBackend { kBackendAuto = 0, kBackendGcc = 1, kBackendTcc = 3, kBackendAutoNoGcc = 4 };
// "gcc", "tcc", "auto-no-gcc", "auto" (exact); anything else gives fallback.
int overlay_backend_parse(const char* text, int fallback);
const char* overlay_backend_name(int kind);
// The configured backend, overridden by PSX_OVERLAY_BACKEND: 1 gcc or 3 tcc.
int overlay_resolve_backend(const std::string& configured, bool gcc_toolchain);
// A C compiler (gcc, cc or clang) on PATH; computed once per process.
int overlay_gcc_on_path();
// The same test over a given PATH value (no caching).
int overlay_gcc_on_path_in(const char* path_value);


// ---- the provider ----
struct OverlayCompileProvider {
    const char* name;
    int (*configured)();
    int (*start)();
    int (*busy)();
    void (*pump)();
};
const OverlayCompileProvider* overlay_compile_ops();
void overlay_compile_configure(const std::string& backend, bool gcc_toolchain);
// The backend the last configure chose (1 gcc, 3 tcc).
int overlay_compile_backend();

void overlay_autocompile_set_child_env(const std::string& cache_root, const std::string& captures);
void overlay_autocompile_set_command(const std::string& command, const std::string& cwd);
int overlay_autocompile_configured();
int overlay_autocompile_start();
int overlay_autocompile_busy();
void overlay_autocompile_pump();
void overlay_autocompile_stop();
// Writes the status object; returns its length (cut to size - 1).
size_t overlay_autocompile_status_json(char* buffer, size_t size);
// The degraded reason, or null while healthy.
const char* overlay_autocompile_degraded_reason();

// Counters for the run report and the OSD line.
struct OverlayCompileCounts {
    int state;  // 0 idle, 1 running, 2 done
    uint32_t runs, fails, rescans, published, registered;
    int last_exit;
};
OverlayCompileCounts overlay_autocompile_counts();

// ---- output of a run (the reader's rules, for tests) ----
constexpr size_t kAutocompileLineMax = 1023;
constexpr size_t kAutocompilePathMax = 767;
constexpr size_t kAutocompileTailBytes = 8192;
// Applies the result-line rule to one line; true with the three counts.
bool overlay_autocompile_result_line(const char* line, uint32_t* ok, uint32_t* failed, uint32_t* skipped);
// Feeds raw output bytes through the line splitter and handler of the
// current run, as the output reader does (under the provider's lock).
void overlay_autocompile_feed(const char* bytes, size_t length);
// The result recovered from the output tail at the end of a run.
bool overlay_autocompile_scan_result(const std::string& tail, uint32_t* ok, uint32_t* failed, uint32_t* skipped);

// A snapshot of the run's parse state (tests, status).
struct OverlayCompileParse {
    uint32_t ok, failed, skipped;
    bool result_seen;
    uint32_t dropped_lines, queue_failures, load_failures;
    size_t paths_queued;
    std::string tail;
};
OverlayCompileParse overlay_autocompile_parse_state();
// Forgets every run and the configuration (a fresh process, for tests).
void overlay_autocompile_reset_for_test();
// Clock of the back-off (tests); null restores the monotonic clock.
void overlay_autocompile_set_clock(uint64_t (*now_ms)());

// ---- the toolchain's command line ----
// One argument for /bin/sh: the text in single quotes, each embedded single
// quote written as '\''. Whatever the text holds, the shell sees exactly it.
std::string overlay_quote_arg(const std::string& text);
struct OverlayCommandParts {
    std::string toolchain;   // T
    std::string captures;    // S
    std::string cache_root;  // C
    std::string game_toml;   // empty: "game.toml"
    bool cps = true;
};
// The default command for "gcc" or "tcc".
std::string overlay_default_compile_command(const OverlayCommandParts& parts, const char* compiler);
