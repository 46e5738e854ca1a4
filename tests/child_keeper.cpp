// Linked into every test program: whatever it started ends with it, however
// it ends (ctest's timeout, Ctrl+C or SIGTERM to its process group, a crash,
// SIGKILL). Each child leads a process group of its own, so a signal to the
// test's group does not reach it, and a killed test runs no destructor.
//
// Before main, the program marks its environment with a value of its own,
// which every program it starts inherits, and forks a keeper: a process in a
// group of its own that sleeps until the parent-death signal says the test
// program is gone (forked from the main thread, whose end is the program's),
// then ends every process still holding the mark (SIGTERM, so an X server
// removes its lock and the program under test ends its own children; SIGKILL
// for what is left after a few seconds) and says which on stderr.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Not a name the tests' children have dropped from their environment.
constexpr char kMarkName[] = "TEST_PROGRAM_RUN";

struct Marked {
    pid_t pid;
    pid_t group;
    std::string name;
};

std::string read_small(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

// The processes whose environment holds `entry` ("NAME=value"), this one aside.
std::vector<Marked> marked(const std::string& entry) {
    std::vector<Marked> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    const pid_t self = ::getpid();
    while (const dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == self) continue;
        const std::string dir = std::string("/proc/") + e->d_name;
        const std::string env = read_small(dir + "/environ");
        bool holds = false;
        for (size_t at = 0; at < env.size() && !holds;) {
            const size_t nul = env.find('\0', at);
            const size_t len = (nul == std::string::npos ? env.size() : nul) - at;
            holds = env.compare(at, len, entry) == 0;
            at += len + 1;
        }
        if (!holds) continue;
        // "pid (comm) state ppid pgrp ...": comm may hold blanks and brackets.
        const std::string stat = read_small(dir + "/stat");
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

// A group leader goes with its group; any other marked process alone (its
// group may be the one ctest or make runs in).
void end(const Marked& m, int sig) {
    if (m.group == m.pid) ::kill(-m.group, sig);
    ::kill(m.pid, sig);
}

[[noreturn]] void keep(pid_t owner, const std::string& entry) {
    ::setpgid(0, 0);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_IGN);
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
    }
    // Nothing else of the test program's stays open here (a pipe ctest
    // reads to its end, a display connection); stderr tells what was ended.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);

    sigset_t death;
    sigemptyset(&death);
    sigaddset(&death, SIGUSR1);
    sigprocmask(SIG_BLOCK, &death, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGUSR1);
    const timespec second{1, 0};
    while (::getppid() == owner && sigtimedwait(&death, nullptr, &second) != SIGUSR1) {
    }

    std::vector<Marked> left = marked(entry);
    for (const Marked& m : left) {
        std::fprintf(stderr, "[test harness: the test program (pid %d) ended leaving %s (pid %d) running; ended]\n",
                     static_cast<int>(owner), m.name.c_str(), static_cast<int>(m.pid));
        end(m, SIGTERM);
    }
    const timespec tick{0, 50 * 1000 * 1000};
    for (int i = 0; i < 100 && !left.empty(); ++i) {
        ::nanosleep(&tick, nullptr);
        left = marked(entry);
    }
    for (const Marked& m : left) end(m, SIGKILL);
    ::_exit(0);
}

struct Keeper {
    Keeper() {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const pid_t owner = ::getpid();
        const std::string value = std::to_string(owner) + "." + std::to_string(now.tv_sec) + "." +
                                  std::to_string(now.tv_nsec);
        ::setenv(kMarkName, value.c_str(), 1);
        const std::string entry = std::string(kMarkName) + "=" + value;
        const pid_t pid = ::fork();
        if (pid == 0) keep(owner, entry);
        // Out of this program's group before main runs, whenever the keeper
        // itself gets to run: a signal to the group must not end it.
        if (pid > 0) ::setpgid(pid, pid);
    }
};

const Keeper g_keeper;

}  // namespace
