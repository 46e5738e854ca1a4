// Runs a piece of a test in a forked child with one of its output streams
// captured: for what is decided once per process (boot timing, SDL) or ends
// the process (a relaunch).
#pragma once

#include <functional>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

struct ChildOutput {
    std::string text;
    int status = -1;  // the exit status, -1 when the child did not exit normally
};

// `fd` is 1 (stdout) or 2 (stderr). The child ends with what body returns.
inline ChildOutput run_in_child(int fd, const std::function<int()>& body) {
    ChildOutput r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], fd);
        close(fds[0]);
        _exit(body());
    }
    close(fds[1]);
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) r.text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    return r;
}
