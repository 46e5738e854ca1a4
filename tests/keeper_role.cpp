// A test program in miniature for the keeper's test (platform/
// child_keeper_test.cpp): linked with the keeper like every test program,
// it starts a child that would outlive it by far, says the child's pid and
// waits to be ended. The child is started bare (a group of its own, no
// parent-death signal, no watcher), so only the keeper can end it.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

int main() {
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        ::setpgid(0, 0);
        ::execlp("sleep", "sleep", "100000", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::printf("child %d\n", static_cast<int>(child));
    std::fflush(stdout);
    for (;;) ::pause();
}
