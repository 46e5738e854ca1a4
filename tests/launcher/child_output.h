// Runs a piece of a test in a forked child with one of its output streams
// captured: for what is decided once per process (boot timing, SDL) or ends
// the process (a relaunch).
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "test_child.h"
#include "deadline.h"

struct ChildOutput {
    std::string text;
    int status = -1;  // the exit status, -1 when the child did not exit normally
    bool timed_out = false;
};

// `fd` is 1 (stdout) or 2 (stderr). The child ends with what body returns;
// one still running after `limit` (met by a sanitizer build on a busy
// 2-core machine) is killed, and the text says so after what it printed.
inline ChildOutput run_in_child(int fd, const std::function<int()>& body,
                                std::chrono::seconds limit = kEventDeadline) {
    ChildOutput r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        test_child_scrub_forked();
        dup2(fds[1], fd);
        close(fds[0]);
        close(fds[1]);
        _exit(body());
    }
    close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[512];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0) {
            if (left.count() > 0) continue;  // a signal
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        if (!p.revents) continue;
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        r.text.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    if (r.timed_out)
        r.text += "\n[test: the child was still running after " + std::to_string(limit.count()) + " s and was killed]\n";
    return r;
}
