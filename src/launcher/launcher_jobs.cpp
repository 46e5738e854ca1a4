#include "launcher/launcher_jobs.h"

#include <atomic>
#include <thread>

#include "codegen/codegen.h"

namespace {
std::thread g_thread;
std::atomic<bool> g_done{true};
void (*g_cancel)() = codegen_cancel;
}  // namespace

bool launcher_job_start(std::function<void()> work) {
    launcher_jobs_poll();
    if (g_thread.joinable()) return false;
    g_done = false;
    g_thread = std::thread([w = std::move(work)] {
        w();
        g_done = true;
    });
    return true;
}

bool launcher_job_running() { return g_thread.joinable() && !g_done; }

void launcher_jobs_poll() {
    if (g_thread.joinable() && g_done) g_thread.join();
}

void launcher_jobs_finish() {
    if (!g_thread.joinable()) return;
    if (!g_done && g_cancel) g_cancel();
    g_thread.join();
}

void launcher_jobs_set_cancel(void (*cancel)()) { g_cancel = cancel ? cancel : codegen_cancel; }
