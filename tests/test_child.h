// How the tests start their children (the program, a tool, a forked piece
// of the test): in a folder of the test's own, reading nothing (standard
// input is /dev/null), and with none of the variables a developer's shell
// may hold for the program, which would steer the run, nor a display the
// test did not start itself. What would open a window, a box or a prompt
// then fails at once, saying so in the output the test prints.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

// Names (by their start) the program and its libraries read from the
// environment; a child gets those the test gives it and no others.
inline const std::vector<std::string>& test_child_dropped_variables() {
    static const std::vector<std::string> names = {
        "PSX_",   "LNG_",         "GRW",        "KELVANE_",        "RECOMP_",     "TOVRIN_", "APPIMAGE",
        "SDL_",   "DISPLAY",      "WAYLAND_",   "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"};
    return names;
}

// Options for a child running `argv` in `cwd` with `env` on top of the
// scrubbed environment; no sound device unless the test names one.
inline ProcessOptions test_child_options(std::vector<std::string> argv, const std::filesystem::path& cwd,
                                         std::vector<std::pair<std::string, std::string>> env = {}) {
    ProcessOptions o;
    o.argv = std::move(argv);
    o.cwd = cwd.string();
    bool audio = false;
    for (const auto& [name, value] : env) audio = audio || name == "SDL_AUDIODRIVER";
    o.env = std::move(env);
    if (!audio) o.env.emplace_back("SDL_AUDIODRIVER", "dummy");
    o.env_drop_prefixes = test_child_dropped_variables();
    o.inherit_stdin = false;
    return o;
}

// The same for a forked child, in the child before it runs its part:
// standard input from /dev/null and the variables above removed (the part
// sets those it needs afterwards). It dies with the thread that forked it,
// which waits for it (what it runs in turn ends by the test program's
// keeper, tests/child_keeper.cpp).
inline void test_child_scrub_forked() {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        if (null_fd != 0) ::close(null_fd);
    }
    std::vector<std::string> doomed;
    for (char** e = environ; e && *e; ++e) {
        const std::string kv = *e;
        const std::string name = kv.substr(0, kv.find('='));
        if (name == "KELVANE_TEST_TMP") continue;  // the tests' own folder, not the program's
        for (const std::string& prefix : test_child_dropped_variables())
            if (name.compare(0, prefix.size(), prefix) == 0) doomed.push_back(name);
    }
    for (const std::string& name : doomed) ::unsetenv(name.c_str());
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
}

// A child's output lines, read as they come by a thread of its own and
// handed out in order: the child never waits on a full pipe however long
// the test takes between two lines. The output ends with the child: what
// it started and left running may hold the pipe for minutes, and the test
// then looks at whether they end instead of waiting on them.
class OutputLines {
public:
    explicit OutputLines(ChildProcess& child) {
        thread_ = std::thread([this, &child] {
            const int fd = child.output_fd();
            const pid_t pid = child.pid();
            std::string line;
            char buf[4096];
            for (bool exited = false;;) {
                pollfd p{fd, POLLIN, 0};
                const int ready = ::poll(&p, 1, exited ? 0 : 100);
                if (ready < 0 && errno == EINTR) continue;
                if (ready == 0) {
                    if (exited) break;
                    // Looked at without reaping it; gone already (ECHILD)
                    // counts as ended.
                    siginfo_t info{};
                    exited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                             info.si_pid == pid;
                    continue;
                }
                const ssize_t n = ready < 0 ? -1 : ::read(fd, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                for (ssize_t i = 0; i < n; ++i) {
                    if (buf[i] == '\r') continue;
                    if (buf[i] != '\n') {
                        line += buf[i];
                        continue;
                    }
                    push(std::move(line));
                    line.clear();
                }
            }
            if (!line.empty()) push(std::move(line));
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
            cv_.notify_one();
        });
    }
    ~OutputLines() { thread_.join(); }
    OutputLines(const OutputLines&) = delete;
    OutputLines& operator=(const OutputLines&) = delete;
    // The next line; false once the output has ended and all were taken.
    bool next(std::string& line) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return ended_ || !lines_.empty(); });
        if (lines_.empty()) return false;
        line = std::move(lines_.front());
        lines_.pop_front();
        return true;
    }
    // The lines read and not yet taken, for a look ahead while the taker
    // is busy with one of them.
    std::vector<std::string> waiting() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return {lines_.begin(), lines_.end()};
    }
    // The output has ended: the child closed it, most often by ending.
    bool ended() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return ended_;
    }

private:
    void push(std::string line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
        cv_.notify_one();
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> lines_;
    bool ended_ = false;
    std::thread thread_;
};

// Starts `child` (its output not a pipe) with no descriptor left for the
// pipe of its group's watcher, the last one a start makes: the child then
// runs without a watcher, as when the program has run out of descriptors,
// and only what the program does on its way out ends what the child
// starts. For a forked piece of a test: the descriptors it holds for the
// start are given back after it, and so is its limit.
inline bool test_child_start_without_watcher(ChildProcess& child, const ProcessOptions& o) {
    rlimit old{};
    if (::getrlimit(RLIMIT_NOFILE, &old) != 0) return false;
    rlimit low = old;
    low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return false;
    std::vector<int> held;
    int fd;
    while ((fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0) held.push_back(fd);
    // All taken: two are given back, for the pipe that tells a failed start.
    bool started = errno == EMFILE && held.size() >= 2;
    if (started) {
        for (int i = 0; i < 2; ++i) {
            ::close(held.back());
            held.pop_back();
        }
        started = child.start(o);
    }
    for (int h : held) ::close(h);
    ::setrlimit(RLIMIT_NOFILE, &old);
    return started;
}
