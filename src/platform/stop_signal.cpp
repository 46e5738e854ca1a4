#include "platform/stop_signal.h"

#include <sys/prctl.h>

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>

namespace {

volatile std::sig_atomic_t g_stop_signal = 0;

// The threads that run a wait's body: a process forked from one of them (a
// message box shown in a child of its own) dies with the program.
thread_local bool t_children_die_with_parent = false;

void on_fork_child() {
    if (t_children_die_with_parent) prctl(PR_SET_PDEATHSIG, SIGKILL);
}

struct Wait {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};

}  // namespace

int platform_stop_signal() { return g_stop_signal; }

void platform_note_stop_signal(int sig) {
    if (!g_stop_signal) g_stop_signal = sig;
}

bool platform_wait_unless_stopped(const std::function<void()>& body) {
    static std::once_flag fork_hook;
    std::call_once(fork_hook, [] { pthread_atfork(nullptr, nullptr, on_fork_child); });
    if (platform_stop_signal()) return false;
    auto wait = std::make_shared<Wait>();
    std::thread worker([wait, body] {
        t_children_die_with_parent = true;
        body();
        std::lock_guard<std::mutex> lock(wait->m);
        wait->done = true;
        wait->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(wait->m);
    // A signal handler cannot notify; the flag is looked at every 20 ms.
    while (!wait->done && !platform_stop_signal()) wait->cv.wait_for(lock, std::chrono::milliseconds(20));
    const bool finished = wait->done;
    lock.unlock();
    if (finished) {
        worker.join();
        return true;
    }
    worker.detach();
    return false;
}

void platform_run_without_sigpipe(const std::function<void()>& body) {
    sigset_t pipe_only, saved;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &saved);
    body();
    // Held back already before: not this call's to drop.
    if (sigismember(&saved, SIGPIPE)) return;
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
        const timespec now{0, 0};
        sigtimedwait(&pipe_only, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}
