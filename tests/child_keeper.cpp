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
//
// The keeper also stands between the test program and a reader of its
// output that waits for the pipe's end (ctest, a CI job, `| tee`): the
// program writes into a pipe of the keeper's, which passes it on, and only
// the keeper holds the reader's pipe. What the program starts inherits the
// keeper's pipe, so one left running (a fault in the keeper, a process that
// got away from it) never keeps the run from ending. A terminal or a file is
// written directly, and a test program started by another one writes where
// that one said: its pipes are that test's to watch.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// One of the program's outputs passed on: the keeper reads `from` and
// writes `to` (the reader's descriptor, 1 or 2). Both outputs share one
// when they are the same pipe, which keeps their order.
struct Relay {
    int from = -1;  // the keeper's end of the program's pipe; -1 once ended
    int to = -1;    // -1 once the reader has gone: the rest is read and dropped
    int write = -1;  // the program's end, before the fork
    std::vector<int> targets;  // the program's descriptors that get `write`
};

// Passes on up to `budget` bytes waiting in `r.from`; closes it at its end.
void pass_on(Relay& r, size_t budget) {
    char buf[16384];
    while (r.from >= 0 && budget > 0) {
        const ssize_t n = ::read(r.from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) {
            ::close(r.from);
            r.from = -1;
            return;
        }
        budget -= std::min(budget, static_cast<size_t>(n));
        for (ssize_t done = 0; r.to >= 0 && done < n;) {
            const ssize_t w = ::write(r.to, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) r.to = -1;
            else done += w;
        }
    }
}

// What the program has written by the time it ended, or a bounded share of
// what its leftovers keep writing after it.
void pass_on_waiting(std::vector<Relay>& relays) {
    for (Relay& r : relays) pass_on(r, size_t{4} << 20);
}

// The reader's pipes among stdout and stderr, each with a new pipe for the
// program to write into instead (close-on-exec, at 3 or above, as the
// keeper keeps its ends across its close of everything else).
std::vector<Relay> plan_relays() {
    std::vector<Relay> relays;
    struct stat seen[3] = {};
    for (int fd = 1; fd <= 2; ++fd) {
        struct stat& st = seen[fd];
        if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) continue;
        if (fd == 2 && !relays.empty() && relays[0].to == 1 && seen[1].st_dev == st.st_dev &&
            seen[1].st_ino == st.st_ino) {
            relays[0].targets.push_back(2);
            continue;
        }
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) continue;
        if (p[0] < 3 || p[1] < 3) {
            ::close(p[0]);
            ::close(p[1]);
            continue;
        }
        Relay r;
        r.from = p[0];
        r.to = fd;
        r.write = p[1];
        r.targets.push_back(fd);
        relays.push_back(r);
    }
    return relays;
}

[[noreturn]] void keep(pid_t owner, const std::string& entry, std::vector<Relay> relays) {
    ::setpgid(0, 0);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_IGN);
    bool stdout_passed = false;
    for (const Relay& r : relays) stdout_passed = stdout_passed || r.to == 1;
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        if (!stdout_passed) ::dup2(null_fd, 1);
    }
    // Nothing else of the test program's stays open here (a display
    // connection, the program's ends of its pipes); stderr tells what was
    // ended.
    for (int fd = 3; fd < 1024; ++fd) {
        bool kept = false;
        for (const Relay& r : relays) kept = kept || fd == r.from;
        if (!kept) ::close(fd);
    }
    for (const Relay& r : relays) ::fcntl(r.from, F_SETFL, ::fcntl(r.from, F_GETFL) | O_NONBLOCK);

    sigset_t death;
    sigemptyset(&death);
    sigaddset(&death, SIGUSR1);
    sigprocmask(SIG_BLOCK, &death, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGUSR1);
    // Without it, the program's end is seen within a second all the same.
    const int death_fd = ::signalfd(-1, &death, SFD_CLOEXEC);
    while (::getppid() == owner) {
        std::vector<pollfd> watched{{death_fd, POLLIN, 0}};
        for (const Relay& r : relays) watched.push_back({r.from, POLLIN, 0});
        if (::poll(watched.data(), watched.size(), 1000) < 0 && errno != EINTR) break;
        if (watched[0].revents & POLLIN) break;
        pass_on_waiting(relays);
    }
    pass_on_waiting(relays);

    std::vector<MarkedProcess> left = marked_processes(entry);
    for (const MarkedProcess& m : left) {
        std::fprintf(stderr, "[test harness: the test program (pid %d) ended leaving %s (pid %d) running; ended]\n",
                     static_cast<int>(owner), m.name.c_str(), static_cast<int>(m.pid));
        end(m, SIGTERM);
    }
    const timespec tick{0, 50 * 1000 * 1000};
    for (int i = 0; i < 100 && !left.empty(); ++i) {
        ::nanosleep(&tick, nullptr);
        pass_on_waiting(relays);
        left = marked_processes(entry);
    }
    for (const MarkedProcess& m : left) end(m, SIGKILL);
    pass_on_waiting(relays);
    ::_exit(0);
}

struct Keeper {
    Keeper() {
        const pid_t owner = ::getpid();
        const bool nested = std::getenv(kMarkName) != nullptr;
        const std::string entry = new_environment_mark(kMarkName);
        wear_environment_mark(entry);
        std::vector<Relay> relays;
        if (!nested) relays = plan_relays();
        const pid_t pid = ::fork();
        if (pid == 0) keep(owner, entry, relays);
        // Out of this program's group before main runs, whenever the keeper
        // itself gets to run: a signal to the group must not end it.
        if (pid > 0) ::setpgid(pid, pid);
        for (const Relay& r : relays) {
            if (pid > 0)
                for (int fd : r.targets) ::dup2(r.write, fd);
            ::close(r.write);
            ::close(r.from);
        }
    }
};

const Keeper g_keeper;

}  // namespace
