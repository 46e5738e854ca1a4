// What the debug tests over the running demo share: the demo runs headless
// in the test's process while a client thread asks through the test
// transport; the frame observer ends the run when the client is done or
// after a frame limit, so a client that never finishes fails instead of
// hanging.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "host/host_state.h"
#include "demo_in_process.h"
#include "json_check.h"
#include "psx_runtime.h"

namespace demo_client {

constexpr uint64_t kFrameLimit = 6000;
inline std::atomic<bool> g_done{false};
inline bool g_limit_hit = false;

inline void observe_frame() {
    if (host_frame_count >= kFrameLimit) g_limit_hit = true;
    if (g_done.load() || g_limit_hit) cpu_request_quit();
}

// A folder of this test process's own under the tests' temporary folder.
inline std::filesystem::path work_dir(const std::string& tag) {
    const char* t = std::getenv("KELVANE_TEST_TMP");
    return (t && *t ? std::filesystem::path(t) : std::filesystem::temp_directory_path()) /
           (tag + std::to_string(getpid()));
}

inline bool parse_json(const std::string& text, json::Value& v) {
    std::string why;
    return json::parse(text, v, &why);
}

// A fresh, empty work folder made the current one until leave() or the end
// of the scope, whichever comes first: a case that fails half-way leaves
// the next one where it started. Each case makes one first, which also
// starts its run afresh: the last case's client ended its run with g_done.
struct DemoFolder {
    std::filesystem::path dir, old;
    explicit DemoFolder(const std::string& tag) : dir(work_dir(tag)), old(std::filesystem::current_path()) {
        g_done.store(false);
        g_limit_hit = false;
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        std::filesystem::current_path(dir);
    }
    ~DemoFolder() { leave(); }
    DemoFolder(const DemoFolder&) = delete;
    DemoFolder& operator=(const DemoFolder&) = delete;
    void leave() const {
        std::error_code ec;
        std::filesystem::current_path(old, ec);
    }
};

// Runs the demo in `dir` with its output captured while `client` runs on
// its own thread (it ends the run by setting g_done); returns host_main's
// status once the client has ended too.
inline int run_with_client(const std::filesystem::path& dir, std::thread& client) {
    g_limit_hit = false;
    testing::internal::CaptureStdout();
    const int rc = run_demo_in_process(dir, observe_frame);
    testing::internal::GetCapturedStdout();
    client.join();
    return rc;
}

}  // namespace demo_client
