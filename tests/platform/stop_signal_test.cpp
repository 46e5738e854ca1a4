// The stop signal and the wait that gives up on it (a message box the
// player has not answered when Ctrl+C comes).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/stop_signal.h"

namespace {

// Whether a process is gone (or only a zombie waiting for its reaper).
bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    return paren == std::string::npos || (paren + 2 < text.size() && text[paren + 2] == 'Z');
}

}  // namespace

// In a child of its own (the stop is recorded once per process): a wait
// whose body returns says so; a stop while the body waits on a process it
// started ends the wait, and that process dies with the program; a wait
// asked for after the stop starts nothing.
TEST(StopSignal, AWaitGivesUpOnAStopAndWhatItStartedDiesWithTheProgram) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        struct sigaction sa {};
        sa.sa_handler = [](int sig) { platform_note_stop_signal(sig); };
        sigemptyset(&sa.sa_mask);
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
        if (!platform_wait_unless_stopped([] {})) std::_Exit(10);
        if (platform_stop_signal() != 0) std::_Exit(11);
        auto started = std::make_shared<std::atomic<pid_t>>(0);
        std::thread signaller([started] {
            while (started->load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ::kill(::getpid(), SIGTERM);
        });
        const int out = fds[1];
        const bool finished = platform_wait_unless_stopped([started, out] {
            const pid_t box = ::fork();
            if (box == 0) {
                ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            if (::write(out, &box, sizeof box) != sizeof box) ::_exit(12);
            started->store(box);
            ::waitpid(box, nullptr, 0);  // as a modal box waits for its answer
        });
        signaller.join();
        // A second signal of another kind does not replace the first.
        ::kill(::getpid(), SIGINT);
        if (finished) std::_Exit(13);
        if (platform_stop_signal() != SIGTERM) std::_Exit(14);
        // Once the stop has come a wait starts nothing: no thread takes its
        // body, which would hold it while it waits on a pipe nobody writes
        // (as a box waits on its player).
        int gate[2];
        if (::pipe(gate) != 0) std::_Exit(15);
        auto token = std::make_shared<int>(0);
        const std::function<void()> body = [token, in = gate[0]] {
            char c;
            while (::read(in, &c, 1) < 0 && errno == EINTR) {
            }
        };
        if (platform_wait_unless_stopped(body)) std::_Exit(16);
        std::_Exit(token.use_count() == 2 ? 0 : 17);
    }
    ::close(fds[1]);
    pid_t box = 0;
    ASSERT_EQ(::read(fds[0], &box, sizeof box), static_cast<ssize_t>(sizeof box));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    bool gone = false;
    for (int i = 0; i < 1200 && !gone; ++i) {
        gone = process_gone(box);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << "the waited-for process " << box << " outlived the program";
    if (!gone) ::kill(box, SIGKILL);
}

// In a child of its own: a write to a socket whose other end has gone
// raises SIGPIPE; inside platform_run_without_sigpipe that is dropped and
// no stop is recorded, and the mask is as it was after. Outside, the same
// write is a stop. One held back by the caller before stays the caller's.
TEST(StopSignal, ASigpipeRaisedWithoutSigpipeIsDroppedAndNoStop) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct sigaction sa {};
        sa.sa_handler = [](int sig) { platform_note_stop_signal(sig); };
        sigemptyset(&sa.sa_mask);
        sigaction(SIGPIPE, &sa, nullptr);
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) std::_Exit(10);
        ::close(pair[1]);
        auto write_to_gone = [&] {
            const char c = 'x';
            return ::write(pair[0], &c, 1) < 0 && errno == EPIPE;
        };
        bool failed = false;
        platform_run_without_sigpipe([&] { failed = write_to_gone(); });
        if (!failed) std::_Exit(11);
        if (platform_stop_signal() != 0) std::_Exit(12);
        sigset_t mask;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        if (sigismember(&mask, SIGPIPE)) std::_Exit(13);
        // Held back by the caller: still pending after, taken once let go.
        sigset_t pipe_only, saved;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_only, &saved);
        platform_run_without_sigpipe([&] { write_to_gone(); });
        sigset_t pending;
        sigpending(&pending);
        if (!sigismember(&pending, SIGPIPE)) std::_Exit(14);
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        if (platform_stop_signal() != SIGPIPE) std::_Exit(15);
        std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
