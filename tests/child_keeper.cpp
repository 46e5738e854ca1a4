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
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "process_watch.h"

namespace {

// Not a name the tests' children have dropped from their environment.
constexpr char kMarkName[] = "TEST_PROGRAM_RUN";

// A group leader goes with its group; any other marked process alone (its
// group may be the one ctest or make runs in).
void end(const MarkedProcess& m, int sig) {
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

    std::vector<MarkedProcess> left = marked_processes(entry);
    for (const MarkedProcess& m : left) {
        std::fprintf(stderr, "[test harness: the test program (pid %d) ended leaving %s (pid %d) running; ended]\n",
                     static_cast<int>(owner), m.name.c_str(), static_cast<int>(m.pid));
        end(m, SIGTERM);
    }
    const timespec tick{0, 50 * 1000 * 1000};
    for (int i = 0; i < 100 && !left.empty(); ++i) {
        ::nanosleep(&tick, nullptr);
        left = marked_processes(entry);
    }
    for (const MarkedProcess& m : left) end(m, SIGKILL);
    ::_exit(0);
}

struct Keeper {
    Keeper() {
        const pid_t owner = ::getpid();
        const std::string entry = new_environment_mark(kMarkName);
        wear_environment_mark(entry);
        const pid_t pid = ::fork();
        if (pid == 0) keep(owner, entry);
        // Out of this program's group before main runs, whenever the keeper
        // itself gets to run: a signal to the group must not end it.
        if (pid > 0) ::setpgid(pid, pid);
    }
};

const Keeper g_keeper;

}  // namespace
