// What a test program starts ends with it however it ends (tests/
// child_keeper.cpp): a program with the keeper (tests/keeper_role.cpp)
// starts a child leading a group of its own, as the tests start Xvfb and
// the program, and is then ended the way ctest's timeout, Ctrl+C and a
// crash end a test program.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "deadline.h"
#include "platform/process.h"
#include "process_watch.h"
#include "test_files.h"

namespace {

struct Ending {
    const char* name;
    int signal;
    bool to_group;  // to the test program's process group, as Ctrl+C sends it
    // The child's script; it says the pid of its own child ("child
    // <pid>"), which must end too.
    const char* script;
};

// The keeper's work is over once it has ended; what it ended has been
// sent its signal by then, so one left asleep fails at once. The child
// starts a sleep and says "ready" once the sleep is running as itself (a
// process in the midst of an exec shows no environment for a moment).
TEST(ChildKeeper, WhatATestProgramStartedEndsWithItByAnyRoad) {
    const std::string settled =
        "settled() { s=$(readlink -f \"$(command -v sleep)\"); until [ \"$(readlink /proc/$1/exe)\" = \"$s\" ] && "
        "grep -q . /proc/$1/environ; do sleep 0.01; done; }; ";
    const std::string plain = settled + "sleep 100000 & echo \"child $!\"; settled $!; echo ready; wait";
    // Outlives the keeper's SIGTERM: its SIGKILL after a while.
    const std::string deaf = settled + "trap '' TERM; sleep 100000 & echo \"child $!\"; settled $!; echo ready; wait";
    // Only the group's end reaches one that lost the mark.
    const std::string unmarked =
        settled + "env -u TEST_PROGRAM_RUN sleep 100000 & echo \"child $!\"; settled $!; echo ready; wait";
    for (const Ending& e : {
             Ending{"SIGKILL (a timeout)", SIGKILL, false, plain.c_str()},
             Ending{"SIGINT to the group", SIGINT, true, plain.c_str()},
             Ending{"SIGTERM to the group", SIGTERM, true, plain.c_str()},
             Ending{"SIGSEGV (a crash)", SIGSEGV, false, plain.c_str()},
             Ending{"a child and its child that ignore SIGTERM", SIGKILL, false, deaf.c_str()},
             Ending{"a child of the child without the mark", SIGINT, true, unmarked.c_str()},
         }) {
        SCOPED_TRACE(e.name);
        ChildProcess copy;
        ProcessOptions o;
        o.argv = {KELVANE_KEEPER_ROLE, e.script};
        o.output = ProcessOptions::Output::StdoutPipe;
        ASSERT_TRUE(copy.start(o));
        std::string line, all;
        std::vector<int> started;
        int keeper = 0;
        bool ready = false;
        while ((!ready || started.size() < 2) && copy.read_line(line)) {
            all += line + "\n";
            int pid = 0;
            if (std::sscanf(line.c_str(), "child %d", &pid) == 1) started.push_back(pid);
            std::sscanf(line.c_str(), "keeper %d", &keeper);
            ready = ready || line == "ready";
        }
        ASSERT_TRUE(ready && keeper > 0 && started.size() == 2) << all;
        ::kill(e.to_group ? -copy.pid() : copy.pid(), e.signal);
        copy.wait();  // a crash may end it by the sanitizer's exit, not by the signal
        ASSERT_TRUE(process_ends(keeper)) << "the keeper (pid " << keeper << ") did not end\n" << all;
        // The other roads are not tried on top of one left behind (ctest's
        // timeout would end the program first); none is left running.
        std::vector<int> outlived;
        for (const int pid : started)
            if (!process_was_killed(pid)) outlived.push_back(pid);
        for (const int pid : outlived) ::kill(pid, SIGKILL);
        ASSERT_TRUE(outlived.empty()) << "pid " << outlived.front() << " outlived the test program that started it\n"
                                      << all;
    }
}

// "pipe:[inode]", as /proc names a descriptor of a pipe.
std::string pipe_name(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? "pipe:[" + std::to_string(st.st_ino) + "]" : "";
}

std::string descriptor_name(int pid, int fd) {
    char buf[256];
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Started the way ctest starts one (its output a pipe read to its end, no
// test program above it), a test program leaves the pipe to nothing it
// started: one the keeper cannot end (out of its session, without the
// mark) holds none of it once the keeper is done, so the reader sees the
// end at once.
TEST(ChildKeeper, WhatATestProgramLeavesRunningHoldsNoneOfItsReadersPipe) {
    const std::string script =
        "setsid env -u TEST_PROGRAM_RUN sleep 100000 & echo \"child $!\"; "
        "s=$(readlink -f \"$(command -v sleep)\"); until [ \"$(readlink /proc/$!/exe)\" = \"$s\" ]; do sleep 0.01; "
        "done; echo ready; wait";
    ChildProcess copy;
    ProcessOptions o;
    o.argv = {KELVANE_KEEPER_ROLE, script};
    o.env_drop_prefixes = {"TEST_PROGRAM_RUN"};
    ASSERT_TRUE(copy.start(o));
    const std::string reader = pipe_name(copy.output_fd());
    std::string line, all;
    std::vector<int> started;
    int keeper = 0;
    bool ready = false;
    while (!ready && copy.read_line(line)) {
        all += line + "\n";
        int pid = 0;
        if (std::sscanf(line.c_str(), "child %d", &pid) == 1) started.push_back(pid);
        std::sscanf(line.c_str(), "keeper %d", &keeper);
        ready = line == "ready";
    }
    ASSERT_TRUE(ready && keeper > 0 && started.size() == 2) << all;
    const int stray = started[1];
    ::kill(copy.pid(), SIGKILL);
    copy.wait();
    const bool keeper_ended = process_ends(keeper);
    std::string held;
    for (int fd : {1, 2})
        if (descriptor_name(stray, fd) == reader) held.append(" ").append(std::to_string(fd));
    // The end of the output (after the keeper's lines), with the stray
    // still running.
    bool ended = false;
    for (pollfd more{copy.output_fd(), POLLIN, 0};
         !ended && keeper_ended && held.empty() && ::poll(&more, 1, kEventDeadlineMs) == 1;)
        if (!(ended = !copy.read_line(line))) all += line + "\n";
    ::kill(stray, SIGKILL);
    ASSERT_TRUE(keeper_ended) << "the keeper (pid " << keeper << ") did not end\n" << all;
    ASSERT_EQ(held, "") << "the stray process (pid " << stray << ") holds the reader's pipe as descriptor(s)" << held
                        << "\n" << all;
    EXPECT_TRUE(ended) << all;
}

}  // namespace
