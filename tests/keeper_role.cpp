// A test program in miniature for the keeper's test (platform/
// child_keeper_test.cpp): linked with the keeper like every test program,
// it says its keeper's pid ("keeper <pid>", its one child so far), starts
// a child that would outlive it by far, says the child's pid ("child
// <pid>") and waits to be ended.
// The child runs the shell script given as the one argument (which may say
// more pids of its own the same way, and says "ready" when all is set up);
// it is started bare (a group of its own, no parent-death signal, no
// watcher), so only the keeper can end it.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "process_watch.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::vector<pid_t> keeper = child_processes(::getpid());
    if (keeper.size() != 1) return 3;
    std::printf("keeper %d\n", static_cast<int>(keeper[0]));
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        ::setpgid(0, 0);
        ::execl("/bin/sh", "sh", "-c", argv[1], static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::printf("child %d\n", static_cast<int>(child));
    std::fflush(stdout);
    for (;;) ::pause();
}
