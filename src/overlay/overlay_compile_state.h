// The compile provider's state, shared by the provider (overlay_compile.cpp)
// and the publication pipeline of a run (overlay_publish.cpp). Fields after
// `lock` are guarded by it unless atomic. Internal to src/overlay.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "overlay/overlay_compile.h"
#include "platform/process.h"

struct OverlayPublication;

struct OverlayPublishNode {
    OverlayPublishNode* next = nullptr;
    OverlayPublication* prepared = nullptr;
    std::string path;
};

struct OverlayPublishQueue {
    OverlayPublishNode* head = nullptr;
    OverlayPublishNode* tail = nullptr;
    size_t count = 0;
    void push(OverlayPublishNode* n) {
        n->next = nullptr;
        if (tail) tail->next = n;
        else head = n;
        tail = n;
        ++count;
    }
    OverlayPublishNode* pop() {
        OverlayPublishNode* n = head;
        if (!n) return nullptr;
        head = n->next;
        if (!head) tail = nullptr;
        n->next = nullptr;
        --count;
        return n;
    }
};

struct OverlayCompileState {
    // Configuration (set-up worker, before the main thread uses it).
    std::string command, cwd, child_cache_dir, child_captures;
    bool lock_created = false;
    int backend = kBackendTcc;

    std::atomic<int> run_state{0};  // 0 idle, 1 running, 2 finished
    std::atomic<int> last_exit{-1};
    // Atomic where the run report reads them (possibly in a signal handler).
    std::atomic<uint32_t> runs{0}, failures{0}, rescans{0};
    uint32_t consecutive = 0;
    uint64_t retry_not_before = 0;
    bool warned = false;
    std::atomic<uint32_t> published_total{0}, registered_total{0};

    // Written once under reason_lock, then only read (a crash report may
    // read it from a signal handler, so readers take no lock).
    std::mutex reason_lock;
    char degraded_reason[600] = {};
    std::atomic<bool> degraded{false};

    std::mutex lock;
    std::condition_variable cond;
    // The run's result line and failure counts.
    uint32_t shard_ok = 0, shard_failed = 0, shard_skipped = 0;
    bool result_seen = false;
    uint32_t shard_fail_total = 0;
    uint32_t queue_failures = 0, load_failures = 0, dropped_lines = 0;
    // The publication pipeline.
    OverlayPublishQueue paths, ready;
    uint32_t ready_highwater = 0;
    bool preparing = false, registering = false, reader_done = false, stop = false;
    uint32_t prep_count = 0, prep_failures = 0, prep_retries = 0, prep_giveups = 0;
    uint64_t prep_total_us = 0, prep_max_us = 0, prep_last_us = 0;
    // Line assembly and the raw output tail.
    std::string line;
    bool overlong = false;
    std::string tail;

    // The run's child and threads (main thread; the reader uses the child).
    std::unique_ptr<ChildProcess> child;
    std::thread loader, reader;
};

OverlayCompileState& overlay_compile_state();
uint64_t overlay_autocompile_now_ms();
// Counts a failed run or start: back-off and the one-time warning.
void overlay_autocompile_note_failure();
// Clears the back-off after a good run.
void overlay_autocompile_note_success();
void overlay_autocompile_degrade(const std::string& reason);

// The run's threads (overlay_publish.cpp).
void overlay_autocompile_reader_main();
void overlay_autocompile_loader_main();
// Empties both queues; false (nothing done) while a library is being
// prepared or registered.
bool overlay_autocompile_reset_queues();
// The line handler and the splitter, called under the lock.
void overlay_autocompile_parse_line_locked(const std::string& line);
void overlay_autocompile_feed_locked(const char* bytes, size_t length);
