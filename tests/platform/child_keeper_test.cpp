// What a test program starts ends with it however it ends (tests/
// child_keeper.cpp): a program with the keeper (tests/keeper_role.cpp)
// starts a child leading a group of its own, as the tests start Xvfb and
// the program, and is then ended the way ctest's timeout, Ctrl+C and a
// crash end a test program.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "deadline.h"
#include "platform/process.h"
#include "test_files.h"

namespace {

struct Ending {
    const char* name;
    int signal;
    bool to_group;  // to the test program's process group, as Ctrl+C sends it
};

TEST(ChildKeeper, WhatATestProgramStartedEndsWithItByAnyRoad) {
    for (const Ending& e : {Ending{"SIGKILL (a timeout)", SIGKILL, false}, Ending{"SIGINT to the group", SIGINT, true},
                            Ending{"SIGTERM to the group", SIGTERM, true}, Ending{"SIGSEGV (a crash)", SIGSEGV, false}}) {
        SCOPED_TRACE(e.name);
        ChildProcess copy;
        ProcessOptions o;
        o.argv = {KELVANE_KEEPER_ROLE};
        o.output = ProcessOptions::Output::StdoutPipe;
        ASSERT_TRUE(copy.start(o));
        std::string line;
        int started = 0;
        while (started == 0 && copy.read_line(line)) std::sscanf(line.c_str(), "child %d", &started);
        ASSERT_GT(started, 0) << line;
        ::kill(e.to_group ? -copy.pid() : copy.pid(), e.signal);
        copy.wait();  // a crash may end it by the sanitizer's exit, not by the signal
        // One left behind fails the case at the deadline; the other roads
        // are not tried on top (ctest's timeout would end the program first).
        const bool ended = process_ends(started);
        if (!ended) ::kill(-started, SIGKILL);
        ASSERT_TRUE(ended) << "pid " << started << " outlived the test program that started it";
    }
}

}  // namespace
