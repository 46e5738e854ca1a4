#include "platform/clock.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include "process_watch.h"
#include "test_child.h"
#include "test_files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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
    // Executable files the kernel refuses to run: found and allowed, so
    // only the exec itself can tell.
    const fs::path no_interpreter = dir / "no-interpreter", not_a_program = dir / "not-a-program";
    std::ofstream(no_interpreter) << "#!/nonexistent/interpreter\necho ran\n";
    std::ofstream(not_a_program) << "\x01\x02\x03 neither a program nor a script\n";
    for (const fs::path& p : {no_interpreter, not_a_program}) fs::permissions(p, fs::perms::owner_all);
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        std::string cwd;
        std::string why;  // in the error
    };
    const std::string missing = (dir / "missing").string();
    const Case cases[] = {
        {"not on PATH", {"kelvane-no-such-program-xyz"}, "", "not found on PATH"},
        {"no such path", {"/nonexistent/dir/prog"}, "", "No such file or directory"},
        {"not executable", {not_exec.string()}, "", "Permission denied"},
        {"no program", {}, "", "no program given"},
        {"a missing working directory", {"/bin/sh", "-c", "true"}, missing,
         "No such file or directory (working directory \"" + missing + "\")"},
        {"a file as the working directory", {"/bin/sh", "-c", "true"}, not_exec.string(),
         "Not a directory (working directory \"" + not_exec.string() + "\")"},
        {"a missing interpreter", {no_interpreter.string()}, "", "No such file or directory"},
        {"a file the kernel cannot run", {not_a_program.string()}, "", "Exec format error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProcessOptions o;
        o.argv = c.argv;
        o.cwd = c.cwd;
        std::vector<std::string> lines;
        ProcessResult r = platform_process_run(o, [&](const std::string& l) { lines.push_back(l); });
        EXPECT_FALSE(r.started) << r.exit.code;
        EXPECT_FALSE(r.ok());
        EXPECT_NE(r.error.find(c.why), std::string::npos) << r.error;
        EXPECT_TRUE(lines.empty());  // nothing of it ran
    }
    ProcessOptions bad_env;
    bad_env.argv = {"/bin/true"};
    bad_env.env = {{"A=B", "c"}};
    EXPECT_FALSE(platform_process_run(bad_env, nullptr).started);
    fs::remove_all(dir);
}

// What the caller holds stays out of the child, which starts as a program
// run from a login shell would: descriptors the caller opened without
// close-on-exec (a stray copy of a pipe's end keeps that pipe from ending),
// signals it ignores or blocks (a child ignoring SIGPIPE writes on into a
// closed pipe) and its standard input (a child reading it takes what the
// player types) -- the input only when the child is given it.
TEST(Process, WhatTheCallerHoldsStaysOutOfTheChild) {
    // A signal's action as the kernel keeps it: the C library refuses to
    // set the two it keeps for its threads (32 and 33), which make, for
    // one, leaves ignored in what it runs.
    struct KernelAction {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        uint64_t mask;
    };
    const auto kernel_action = [](int sig, const KernelAction* act, KernelAction* old) {
        ::syscall(SYS_rt_sigaction, sig, act, old, sizeof act->mask);
    };
    // All of it is given back however the test ends.
    struct Held {
        int saved_stdin = -1, low = -1, high = -1;
        struct sigaction old_pipe {}, old_usr2 {};
        KernelAction old_33{};
        sigset_t old_mask{};
        ~Held() {
            ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
            ::sigaction(SIGPIPE, &old_pipe, nullptr);
            ::sigaction(SIGUSR2, &old_usr2, nullptr);
            ::syscall(SYS_rt_sigaction, 33, &old_33, nullptr, sizeof old_33.mask);
            for (const int fd : {low, high})
                if (fd >= 0) ::close(fd);
            if (saved_stdin >= 0) {
                ::dup2(saved_stdin, 0);
                ::close(saved_stdin);
            }
        }
    } held;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &held.old_pipe);
    ::sigaction(SIGUSR2, &ignore, &held.old_usr2);
    const KernelAction ignored{SIG_IGN, 0, nullptr, 0};
    kernel_action(33, &ignored, &held.old_33);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, &held.old_mask);
    // The caller's input: a pipe holding a line.
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::write(in[1], "typed\n", 6), 6);
    ::close(in[1]);
    held.saved_stdin = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(held.saved_stdin, 0);
    ASSERT_EQ(::dup2(in[0], 0), 0);  // without close-on-exec, as a standard stream is
    ::close(in[0]);
    // Two descriptors left open across exec: a low one and one far above
    // those a start opens for itself.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    const int low = held.low = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(low, 3);
    const int high = held.high = ::fcntl(low, F_DUPFD, static_cast<int>(std::min<rlim_t>(files.rlim_cur - 1, 900)));
    ASSERT_GT(high, low + 10);

    // Its signals as it starts (read by the program started, not by a
    // shell, which blocks them all while it waits for a command).
    ProcessOptions signals;
    signals.argv = {"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"};
    EXPECT_EQ(run_lines(signals), (std::vector<std::string>{"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"}));

    const std::string script = "readlink /proc/$$/fd/0; for fd in " + std::to_string(low) + " " +
                               std::to_string(high) + "; do [ -e /proc/$$/fd/$fd ] && echo \"open $fd\"; done; cat";
    struct Case {
        bool inherit_stdin;
        std::vector<std::string> lines;
    };
    std::string caller_stdin(64, '\0');
    caller_stdin.resize(std::max<ssize_t>(0, ::readlink("/proc/self/fd/0", caller_stdin.data(), caller_stdin.size())));
    // The line the pipe holds is read once, by the one child given it.
    const Case cases[] = {{false, {"/dev/null"}}, {true, {caller_stdin, "typed"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inherit_stdin ? "given the caller's input" : "input from /dev/null");
        ProcessOptions o;
        o.argv = {"/bin/sh", "-c", script};
        o.inherit_stdin = c.inherit_stdin;
        EXPECT_EQ(run_lines(o), c.lines);
    }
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

// The descriptors this process has open.
size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A child waited for, by any road, leaves nothing of itself here: no
// descriptor (the watcher's pipe, the output pipe) and no process (its
// group's watcher, a zombie) -- a program starting a child per frame or
// per pick would run out of both.
TEST(Process, AChildWaitedForLeavesNoDescriptorOrProcessBehind) {
    enum Road { Wait, WaitFor, Run, RunTimedOut, Killed, Destroyed };
    const struct {
        const char* what;
        Road road;
    } cases[] = {
        {"wait", Wait},
        {"wait_for", WaitFor},
        {"a run to its end", Run},
        {"a run timed out", RunTimedOut},
        {"killed, then waited for", Killed},
        {"destroyed running", Destroyed},
    };
    const size_t fds_before = open_descriptors();
    const std::vector<pid_t> kids_before = child_processes(::getpid());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProcessOptions o;
        o.argv = {"/bin/sh", "-c", c.road == RunTimedOut || c.road == Killed || c.road == Destroyed ? "exec sleep 30"
                                                                                                      : "echo done"};
        switch (c.road) {
            case Wait: case WaitFor: case Killed: case Destroyed: {
                ChildProcess child;
                ASSERT_TRUE(child.start(o));
                std::string line;
                if (c.road == Wait || c.road == WaitFor) {
                    EXPECT_TRUE(child.read_line(line));
                    EXPECT_EQ(line, "done");
                }
                ProcessExit ex;
                if (c.road == Wait) {
                    ex = child.wait();
                } else if (c.road == WaitFor) {
                    EXPECT_TRUE(child.wait_for(kEventDeadlineMs, &ex));
                } else if (c.road == Killed) {
                    child.kill_group();
                    ex = child.wait();
                }
                EXPECT_EQ(child.running(), c.road == Destroyed);
                break;
            }
            case Run: EXPECT_TRUE(platform_process_run(o, nullptr).ok()); break;
            case RunTimedOut: EXPECT_TRUE(platform_process_run(o, nullptr, 100).timed_out); break;
        }
        EXPECT_EQ(open_descriptors(), fds_before);
        EXPECT_EQ(child_processes(::getpid()), kids_before);
    }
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

namespace {

// Lines from a descriptor, read as they come, each waited for with the
// event deadline unless `gone()` first says that what would write it has
// ended (false then, at once, as at the end of the input).
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    bool next(std::string& line, const std::function<bool()>& gone = [] { return false; }) {
        const auto until = std::chrono::steady_clock::now() + kEventDeadline;
        for (;;) {
            const size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return true;
            }
            if (gone() || std::chrono::steady_clock::now() > until) return false;
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, 50);
            if (ready <= 0) continue;
            char chunk[256];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buf_.append(chunk, size_t(n));
        }
    }

private:
    int fd_;
    std::string buf_;
};

// A forked piece of a test, killed and reaped when the test leaves early.
struct ForkedHelper {
    pid_t pid = -1;
    ~ForkedHelper() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

}  // namespace

// A child and everything it starts end with the program however the
// program ends, kill -9 included: the program (a forked helper) starts a
// shell that starts a sleep, and is killed outright. The child is started
// from the main thread, and from a thread that ends at once (the
// parent-death signal follows the thread that forked, which must not end
// the child with that thread): the shell still answers after the thread
// has gone, and the test fails at once if it ends before.
TEST(Process, AChildAndItsGroupEndWithAProgramKilledOutright) {
    for (const bool from_thread : {false, true}) {
        SCOPED_TRACE(from_thread ? "started from a thread that has ended" : "started from the main thread");
        int to_helper[2], from_helper[2];
        ASSERT_EQ(::pipe(to_helper), 0);
        ASSERT_EQ(::pipe(from_helper), 0);
        ForkedHelper helper;
        helper.pid = ::fork();
        ASSERT_GE(helper.pid, 0);
        if (helper.pid == 0) {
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
            if (!started) ::_exit(3);
            std::string pids = "started " + std::to_string(child->pid()) + "\n", answer;
            if (::write(from_helper[1], pids.data(), pids.size()) < 0) ::_exit(4);
            if (!child->read_line(pids)) ::_exit(3);
            pids += "\n";
            if (::write(from_helper[1], pids.data(), pids.size()) < 0) ::_exit(4);
            answer = child->read_line(answer) ? answer + "\n" : "gone\n";
            if (::write(from_helper[1], answer.data(), answer.size()) < 0) ::_exit(4);
            for (;;) ::pause();
        }
        ::close(to_helper[0]);
        ::close(from_helper[1]);
        LineReader in(from_helper[0]);
        std::string line;
        int shell = 0, sleeper = 0;
        ASSERT_TRUE(in.next(line) && std::sscanf(line.c_str(), "started %d", &shell) == 1) << line;
        const auto shell_gone = [shell] { return !pid_alive(shell); };
        ASSERT_TRUE(in.next(line, shell_gone)) << "the shell (pid " << shell << ") ended before it said its pids";
        ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &shell, &sleeper), 2) << line;
        ASSERT_EQ(::write(to_helper[1], "go\n", 3), 3);  // the shell reads it, then answers
        ASSERT_TRUE(in.next(line, shell_gone)) << "the shell (pid " << shell << ") ended before it answered";
        EXPECT_EQ(line, "alive");
        ::kill(helper.pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(helper.pid, &status, 0), helper.pid);
        helper.pid = -1;
        EXPECT_TRUE(process_ends(shell)) << shell;
        EXPECT_TRUE(process_ends(sleeper)) << sleeper;
        ::close(from_helper[0]);
        ::close(to_helper[1]);
    }
}

// A child of the program's main thread is ended by the kernel as the
// program goes, even with no watcher of its group (no descriptor was left
// for the watcher's pipe) and no exit hook run (the program killed
// outright): it has been sent its end by the time the program's own end
// can be waited for, so one still asleep then fails at once.
TEST(Process, AChildOfTheMainThreadIsEndedAsAProgramKilledOutrightGoes) {
    int from_helper[2];
    ASSERT_EQ(::pipe(from_helper), 0);
    ForkedHelper helper;
    helper.pid = ::fork();
    ASSERT_GE(helper.pid, 0);
    if (helper.pid == 0) {
        ::close(from_helper[0]);
        auto* child = new ChildProcess;  // left running when this process is killed
        ProcessOptions o;
        o.argv = {"sleep", "600"};
        o.output = ProcessOptions::Output::Null;
        if (!test_child_start_without_watcher(*child, o)) ::_exit(3);
        const std::string pid = std::to_string(child->pid()) + "\n";
        if (::write(from_helper[1], pid.data(), pid.size()) < 0) ::_exit(4);
        for (;;) ::pause();
    }
    ::close(from_helper[1]);
    LineReader in(from_helper[0]);
    std::string line;
    ASSERT_TRUE(in.next(line)) << "the helper did not start its child";
    const pid_t sleeper = pid_t(std::atoi(line.c_str()));
    ASSERT_GT(sleeper, 0) << line;
    ::kill(helper.pid, SIGKILL);
    ASSERT_EQ(::waitpid(helper.pid, nullptr, 0), helper.pid);
    helper.pid = -1;
    const bool killed = process_was_killed(sleeper);
    if (!killed) ::kill(sleeper, SIGKILL);
    EXPECT_TRUE(killed) << "the sleep (pid " << sleeper << ") was not sent its end with the program";
    ::close(from_helper[0]);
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
