#include "platform/clock.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include "test_child.h"
#include "test_files.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path make_temp_dir(const char* tag) {
    const char* root = std::getenv("KELVANE_TEST_TMP");
    fs::path base = root && *root ? fs::path(root) : fs::temp_directory_path();
    fs::path dir = base / (std::string("platform_") + tag + "_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::vector<std::string> run_lines(const ProcessOptions& o, ProcessResult* res = nullptr, int timeout_ms = 0) {
    std::vector<std::string> lines;
    ProcessResult r = platform_process_run(o, [&](const std::string& l) { lines.push_back(l); }, timeout_ms);
    if (res) *res = r;
    return lines;
}

TEST(Process, ArgumentsReachTheChildUntouchedAndLinesComeBackInOrder) {
    ProcessOptions o;
    // Spaces, quotes and shell syntax are plain text to the child.
    o.argv = {"printf", "%s\\n", "one two", "\"quoted\"", "$HOME;echo x", ""};
    ProcessResult r;
    auto lines = run_lines(o, &r);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.exit.code, 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"one two", "\"quoted\"", "$HOME;echo x", ""}));
}

TEST(Process, StdoutAndStderrShareOnePipeAndLinesAreNormalised) {
    ProcessOptions o;
    o.argv = {"/bin/sh", "-c", "echo out; echo err 1>&2; printf 'crlf\\r\\nlast-no-newline'"};
    ProcessResult r;
    auto lines = run_lines(o, &r);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(lines, (std::vector<std::string>{"out", "err", "crlf", "last-no-newline"}));

    // Overlong lines are cut, and the rest of that line is dropped.
    o.argv = {"/bin/sh", "-c", "printf 'abcdefghij\\nxy\\n'"};
    o.max_line = 4;
    EXPECT_EQ(run_lines(o), (std::vector<std::string>{"abcd", "xy"}));
}

TEST(Process, ExitCodesAndSignalsAreReported) {
    struct Case {
        const char* script;
        int code, signal;
    };
    const Case cases[] = {{"exit 0", 0, 0}, {"exit 3", 3, 0}, {"exit 255", 255, 0}, {"kill -TERM $$", 128 + SIGTERM, SIGTERM}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        ProcessOptions o;
        o.argv = {"/bin/sh", "-c", c.script};
        ProcessResult r = platform_process_run(o, nullptr);
        EXPECT_TRUE(r.started);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit.code, c.code);
        EXPECT_EQ(r.exit.signal, c.signal);
        EXPECT_EQ(r.ok(), c.code == 0);
    }
}

TEST(Process, EnvironmentAndWorkingDirectoryAreTheChildsOwn) {
    const fs::path dir = make_temp_dir("cwd");
    setenv("KELVANE_TEST_PROC_KEEP", "kept", 1);
    setenv("KELVANE_TEST_PROC_OVER", "parent", 1);
    ProcessOptions o;
    o.argv = {"/bin/sh", "-c", "pwd; echo \"$KELVANE_TEST_PROC_KEEP/$KELVANE_TEST_PROC_OVER/$KELVANE_TEST_PROC_NEW\""};
    o.cwd = dir.string();
    o.env = {{"KELVANE_TEST_PROC_OVER", "child"}, {"KELVANE_TEST_PROC_NEW", "a b=c"}};
    auto lines = run_lines(o);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(fs::canonical(lines[0]), fs::canonical(dir));
    EXPECT_EQ(lines[1], "kept/child/a b=c");
    // The caller's own environment and directory are untouched.
    EXPECT_STREQ(std::getenv("KELVANE_TEST_PROC_OVER"), "parent");
    EXPECT_EQ(std::getenv("KELVANE_TEST_PROC_NEW"), nullptr);
    EXPECT_NE(fs::canonical(fs::current_path()), fs::canonical(dir));
    unsetenv("KELVANE_TEST_PROC_KEEP");
    unsetenv("KELVANE_TEST_PROC_OVER");
    fs::remove_all(dir);
}

TEST(Process, ProgramsAreFoundOnTheGivenPath) {
    const fs::path dir = make_temp_dir("path");
    const fs::path tool = dir / "kelvane-test-tool";
    {
        std::ofstream(tool) << "#!/bin/sh\necho tool ran \"$1\"\n";
    }
    fs::permissions(tool, fs::perms::owner_all);
    ProcessOptions o;
    o.argv = {"kelvane-test-tool", "x"};
    o.env = {{"PATH", dir.string() + ":/usr/bin:/bin"}};
    EXPECT_EQ(run_lines(o), (std::vector<std::string>{"tool ran x"}));
    fs::remove_all(dir);
}

TEST(Process, FailuresToStartAreNeverSuccess) {
    const fs::path dir = make_temp_dir("fail");
    const fs::path not_exec = dir / "plain.txt";
    std::ofstream(not_exec) << "text\n";
    struct Case {
        std::vector<std::string> argv;
        std::string cwd;
    };
    const Case cases[] = {
        {{"kelvane-no-such-program-xyz"}, ""},
        {{"/nonexistent/dir/prog"}, ""},
        {{not_exec.string()}, ""},
        {{}, ""},
        {{"/bin/sh", "-c", "true"}, (dir / "missing").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv.empty() ? "(no argv)" : c.argv[0]);
        ProcessOptions o;
        o.argv = c.argv;
        o.cwd = c.cwd;
        ProcessResult r = platform_process_run(o, nullptr);
        EXPECT_FALSE(r.started);
        EXPECT_FALSE(r.ok());
        EXPECT_FALSE(r.error.empty());
    }
    ProcessOptions bad_env;
    bad_env.argv = {"/bin/true"};
    bad_env.env = {{"A=B", "c"}};
    EXPECT_FALSE(platform_process_run(bad_env, nullptr).started);
    fs::remove_all(dir);
}

// Running, as opposed to gone or a zombie waiting for whoever adopted it.
bool pid_alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z' && text[paren + 2] != 'X';
}

TEST(Process, TimeoutKillsTheWholeGroupIncludingGrandchildren) {
    ProcessOptions o;
    // The grandchild reports its pid first, then both sleep far past the limit.
    o.argv = {"/bin/sh", "-c", "sleep 30 & echo $!; sleep 30"};
    std::vector<std::string> lines;
    const uint64_t t0 = platform_ticks_ms();
    ProcessResult r = platform_process_run(o, [&](const std::string& l) { lines.push_back(l); }, 300);
    const uint64_t took = platform_ticks_ms() - t0;
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.exit.signal, SIGKILL);
    EXPECT_LT(took, 10'000u);  // nowhere near the 30 s sleeps
    ASSERT_EQ(lines.size(), 1u);
    const pid_t grandchild = pid_t(std::atoi(lines[0].c_str()));
    ASSERT_GT(grandchild, 0);
    // It was killed with the group; give the kernel a moment to finish it.
    for (int i = 0; i < 200 && pid_alive(grandchild); ++i) platform_sleep_ms(10);
    EXPECT_FALSE(pid_alive(grandchild));
}

TEST(Process, LeftoversDoNotOutliveTheChildOrHoldItsOutput) {
    // The child ends at once, leaving a background sleeper that still holds
    // the pipe; the run must end promptly without waiting for it.
    ProcessOptions o;
    o.argv = {"/bin/sh", "-c", "sleep 30 & echo $!; exit 4"};
    std::vector<std::string> lines;
    const uint64_t t0 = platform_ticks_ms();
    ProcessResult r = platform_process_run(o, [&](const std::string& l) { lines.push_back(l); });
    EXPECT_LT(platform_ticks_ms() - t0, 10'000u);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit.code, 4);
    ASSERT_EQ(lines.size(), 1u);
    const pid_t leftover = pid_t(std::atoi(lines[0].c_str()));
    for (int i = 0; i < 200 && pid_alive(leftover); ++i) platform_sleep_ms(10);
    EXPECT_FALSE(pid_alive(leftover));
}

TEST(Process, ChildCanBeReadLineByLineAndStoppedFromAnotherThread) {
    ChildProcess child;
    ProcessOptions o;
    o.argv = {"/bin/sh", "-c", "echo ready; exec sleep 30"};
    std::string err;
    ASSERT_TRUE(child.start(o, &err)) << err;
    EXPECT_TRUE(child.running());
    std::string line;
    ASSERT_TRUE(child.read_line(line));
    EXPECT_EQ(line, "ready");
    ProcessExit ex;
    EXPECT_FALSE(child.wait_for(20, &ex));  // still sleeping
    std::thread stopper([&] { child.kill_group(); });
    EXPECT_FALSE(child.read_line(line));  // the pipe ends when the group dies
    stopper.join();
    ex = child.wait();
    EXPECT_EQ(ex.signal, SIGKILL);
    EXPECT_FALSE(child.running());
    child.kill_group();  // after the reap: nothing, and no stray signal
}

TEST(Process, DestroyingARunningChildKillsIt) {
    pid_t pid;
    {
        ChildProcess child;
        ProcessOptions o;
        o.argv = {"sleep", "30"};
        o.output = ProcessOptions::Output::Null;
        ASSERT_TRUE(child.start(o));
        pid = child.pid();
        EXPECT_EQ(child.output_fd(), -1);
    }
    EXPECT_FALSE(pid_alive(pid));  // reaped, so gone at once
}

TEST(Process, TimeoutAlsoAppliesWithoutAPipe) {
    ProcessOptions o;
    o.argv = {"sleep", "30"};
    o.output = ProcessOptions::Output::Null;
    ProcessResult r = platform_process_run(o, nullptr, 200);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.ok());
}

TEST(Process, ShellRunIsTheOneWayToUseShellSyntax) {
    ProcessOptions o;
    o.env = {{"KELVANE_TEST_WORD", "piped"}};
    std::vector<std::string> lines;
    ProcessResult r = platform_shell_run("echo \"$KELVANE_TEST_WORD\" | tr a-z A-Z && exit 2", o,
                                         [&](const std::string& l) { lines.push_back(l); });
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exit.code, 2);
    EXPECT_EQ(lines, (std::vector<std::string>{"PIPED"}));

    // The same text as an argument vector is a program name, not shell code.
    ProcessOptions literal;
    literal.argv = {"echo hi | cat"};
    EXPECT_FALSE(platform_process_run(literal, nullptr).started);
}

}  // namespace

// A child and everything it starts end with the program however the
// program ends, kill -9 included: the program (a forked helper) starts a
// shell that starts a sleep, and is killed outright. The child is started
// from the main thread, and from a thread that ends at once (the
// parent-death signal follows the thread that forked, which must not end
// the child with that thread): the shell still answers after the thread
// has gone.
TEST(Process, AChildAndItsGroupEndWithAProgramKilledOutright) {
    for (const bool from_thread : {false, true}) {
        SCOPED_TRACE(from_thread ? "started from a thread that has ended" : "started from the main thread");
        int to_helper[2], from_helper[2];
        ASSERT_EQ(::pipe(to_helper), 0);
        ASSERT_EQ(::pipe(from_helper), 0);
        const pid_t helper = ::fork();
        ASSERT_GE(helper, 0);
        if (helper == 0) {
            ::dup2(to_helper[0], 0);
            ::close(to_helper[1]);
            ::close(from_helper[0]);
            auto* child = new ChildProcess;  // left running when this process is killed
            ProcessOptions o;
            o.argv = {"/bin/sh", "-c", "sleep 600 & echo \"$$ $!\"; read -r _; echo alive; wait"};
            o.output = ProcessOptions::Output::StdoutPipe;
            o.inherit_stdin = true;
            bool started = false;
            if (from_thread) std::thread([&] { started = child->start(o); }).join();
            else started = child->start(o);
            std::string pids, answer;
            if (!started || !child->read_line(pids)) ::_exit(3);
            pids += "\n";
            if (::write(from_helper[1], pids.data(), pids.size()) < 0) ::_exit(4);
            answer = child->read_line(answer) ? answer + "\n" : "gone\n";
            if (::write(from_helper[1], answer.data(), answer.size()) < 0) ::_exit(4);
            for (;;) ::pause();
        }
        ::close(to_helper[0]);
        ::close(from_helper[1]);
        FILE* in = ::fdopen(from_helper[0], "r");
        int shell = 0, sleeper = 0;
        char answer[16] = "";
        ASSERT_EQ(std::fscanf(in, "%d %d", &shell, &sleeper), 2);
        ASSERT_EQ(::write(to_helper[1], "go\n", 3), 3);  // the shell reads it, then answers
        ASSERT_EQ(std::fscanf(in, "%15s", answer), 1);
        EXPECT_STREQ(answer, "alive");
        ::kill(helper, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(helper, &status, 0), helper);
        EXPECT_TRUE(process_ends(shell)) << shell;
        EXPECT_TRUE(process_ends(sleeper)) << sleeper;
        std::fclose(in);
        ::close(to_helper[1]);
    }
}

// A child started without its group's watcher (no descriptor was left for
// the watcher's pipe) still ends with all it started when the program
// exits: the exit hook ends every group the program started. The program
// (a forked helper) starts a shell that starts a sleep, and exits; the
// sleep is in the shell's group and nothing else would end it.
TEST(Process, AChildWithoutItsWatcherEndsWithItsGroupWhenTheProgramExits) {
    const fs::path dir = make_temp_dir("unwatched");
    const fs::path pids = dir / "pids";
    const pid_t helper = ::fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
        // Never destroyed (its destructor would end it): only the exit hook does.
        static ChildProcess* const child = new ChildProcess;
        ProcessOptions o;
        o.argv = {"/bin/sh", "-c",
                  "sleep 600 & echo \"$$ $!\" > '" + pids.string() + ".part'; mv '" + pids.string() + ".part' '" +
                      pids.string() + "'; wait"};
        o.output = ProcessOptions::Output::Null;
        if (!test_child_start_without_watcher(*child, o)) ::_exit(3);
        const auto until = std::chrono::steady_clock::now() + kEventDeadline;
        while (read_file(pids).find('\n') == std::string::npos)
            if (std::chrono::steady_clock::now() > until) ::_exit(4);
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(helper, &status, 0), helper);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::istringstream in(read_file(pids));
    pid_t shell = 0, sleeper = 0;
    ASSERT_TRUE(in >> shell >> sleeper) << read_file(pids);
    const bool ended = process_ends(sleeper);
    if (!ended) ::kill(sleeper, SIGKILL);
    EXPECT_TRUE(ended) << "the sleep (pid " << sleeper << ") outlived the program";
    EXPECT_TRUE(process_ends(shell)) << shell;
}
