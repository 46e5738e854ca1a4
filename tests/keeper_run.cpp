// A test that is not one of the test programs (a script, a build, a
// program of another language) runs as this program's arguments: linked
// with the keeper (child_keeper.cpp) like every test program, it becomes
// the test's command, so what the test starts ends with it and none of it
// holds ctest's output.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: test_keeper_run <program> [<argument>...]\n", stderr);
        return 2;
    }
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "test_keeper_run: cannot run %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
