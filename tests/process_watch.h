// Finding the processes a test's program started, wherever they went, and
// telling at once whether one of them was ended: by a mark in the
// environment they all inherit (the tests' keeper, tests/child_keeper.cpp,
// ends what holds the test program's own), and by what the kernel shows
// of a process a fatal signal was sent to. What the keeper uses (the scan
// and the mark) makes plain system calls only: it runs in a process forked
// before main.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "deadline.h"
#include "test_files.h"

// A small file of /proc, whole; empty when it cannot be read.
inline std::string proc_read_small(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

struct MarkedProcess {
    pid_t pid;
    pid_t group;
    std::string name;
};

// The running processes (zombies aside) whose environment holds `entry`
// ("NAME=value"), this one aside.
inline std::vector<MarkedProcess> marked_processes(const std::string& entry) {
    std::vector<MarkedProcess> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    const pid_t self = ::getpid();
    while (const dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == self) continue;
        const std::string dir = std::string("/proc/") + e->d_name;
        const std::string env = proc_read_small(dir + "/environ");
        bool holds = false;
        for (size_t at = 0; at < env.size() && !holds;) {
            const size_t nul = env.find('\0', at);
            const size_t len = (nul == std::string::npos ? env.size() : nul) - at;
            holds = env.compare(at, len, entry) == 0;
            at += len + 1;
        }
        if (!holds) continue;
        // "pid (comm) state ppid pgrp ...": comm may hold blanks and brackets.
        const std::string stat = proc_read_small(dir + "/stat");
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        char state = 0;
        int ppid = 0, group = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &group) != 3 || state == 'Z') continue;
        found.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(group), stat.substr(open + 1, close - open - 1)});
    }
    ::closedir(proc);
    return found;
}

// The pids of the children of `parent`, whatever their state (zombies too).
inline std::vector<pid_t> child_processes(pid_t parent) {
    std::vector<pid_t> kids;
    DIR* proc = ::opendir("/proc");
    if (!proc) return kids;
    while (const dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        const std::string stat = proc_read_small(std::string("/proc/") + e->d_name + "/stat");
        const size_t close = stat.rfind(')');
        char state = 0;
        int ppid = 0;
        if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == parent)
            kids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return kids;
}

// A mark of its own for the processes a test is about to start: the entry
// "NAME=value", with this process's pid and the time as the value.
inline std::string new_environment_mark(const char* name) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::string(name) + "=" + std::to_string(::getpid()) + "." + std::to_string(now.tv_sec) + "." +
           std::to_string(now.tv_nsec);
}

// Puts the mark into this process's environment, for every program it
// starts from now on.
inline void wear_environment_mark(const std::string& entry) {
    const size_t eq = entry.find('=');
    ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
}

// Whether pid, sent a fatal signal, ends of it: for right after the event
// that follows the sending (the end of whatever sent it). Gone, a zombie,
// on its way out or running, it is waited for with the event deadline: a
// fatal signal wakes what it reaches, so it is never left asleep. One
// asleep or stopped, and not on its way out, was sent none: false at once.
inline bool process_was_killed(pid_t pid) {
    constexpr unsigned kExiting = 0x4;  // the kernel's flag of a task on its way out
    const std::string stat = proc_read_small("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    char state = 0;
    unsigned flags = 0;
    const bool read = close != std::string::npos &&
                      std::sscanf(stat.c_str() + close + 1, " %c %*d %*d %*d %*d %*d %u", &state, &flags) == 2;
    const bool asleep = read && (state == 'S' || state == 'T' || state == 't') && (flags & kExiting) == 0;
    return !asleep && process_ends(pid);
}

// What a file holds once it is `want`, or what it holds when no process
// holding `entry` runs any more (they all ended without writing it), or
// at the deadline: for a file a detached successor writes at its own pace,
// whose early end fails the test within a second.
inline std::string wait_for_file_text_while_marked(const std::filesystem::path& p, const std::string& want,
                                                   const std::string& entry) {
    const auto until = std::chrono::steady_clock::now() + kEventDeadline;
    // A process in the midst of an exec shows no environment for a moment,
    // so one scan that finds none is not yet their end: none must be seen
    // over a second of scans.
    constexpr auto kNoneFor = std::chrono::seconds(1);
    std::chrono::steady_clock::time_point none_since{};
    bool none = false;
    for (;;) {
        std::string text = proc_read_small(p.string());
        if (text == want) return text;
        const auto now = std::chrono::steady_clock::now();
        if (!marked_processes(entry).empty()) {
            none = false;
        } else if (!none) {
            none = true;
            none_since = now;
        }
        // Read again once none runs: the last of them may have written it
        // just before it ended.
        if ((none && now - none_since >= kNoneFor) || now > until) return proc_read_small(p.string());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
