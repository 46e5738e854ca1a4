// The program run as a child until something it leaves in its folder shows
// the state a case waits for (a freeze dump, ...), then sent one signal and
// watched until it ends; each wait has a deadline that a sanitizer build on
// a busy 2-core machine meets, and a run that misses one is killed and says
// so in its output.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "test_child.h"
#include "test_files.h"
#include "deadline.h"

// The texts of the freeze dumps a run left in `dir`.
inline std::vector<std::string> freeze_dump_texts(const std::filesystem::path& dir) {
    std::vector<std::string> texts;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind("psx_freeze_dump_", 0) == 0) texts.push_back(read_file(e.path()));
    return texts;
}

// A dump's "wedge_kind_name" ("?" without one).
inline std::string freeze_dump_kind(const std::string& text) {
    const size_t at = text.find("\"wedge_kind_name\": \"");
    return at == std::string::npos ? "?" : text.substr(at + 20, text.find('"', at + 20) - at - 20);
}

struct SignalledRun {
    int code = -1;       // exit status (128 + n when signal n ended it)
    int signal = 0;      // the signal that ended it, 0 when it exited
    bool ready = false;  // `ready` held before the signal was sent
    std::string output;
};

// Starts `options`, waits until `ready()` holds (checked every 250 ms, at
// most `ready_limit`), sends `sig` once and waits at most `end_limit` for
// the end. A child that ends before it is ready is not signalled.
inline SignalledRun run_until_then_signal(const ProcessOptions& options, const std::function<bool()>& ready, int sig,
                                          std::chrono::seconds ready_limit = kEventDeadline,
                                          std::chrono::seconds end_limit = kEventDeadline) {
    SignalledRun r;
    ChildProcess child;
    if (!child.start(options)) {
        r.output = "[test: the program did not start]\n";
        return r;
    }
    // The output is read up to the program's end, not to the pipe's: what
    // it started and left running (a dialog, its child) may hold the pipe
    // for minutes, and whether they end is what a case then looks at.
    std::string output;
    std::atomic<bool> exited{false};
    std::thread reader([&] {
        const int fd = child.output_fd();
        char buf[4096];
        for (;;) {
            const bool last_look = exited.load();
            pollfd p{fd, POLLIN, 0};
            const int ready_fds = ::poll(&p, 1, last_look ? 0 : 100);
            if (ready_fds < 0 && errno == EINTR) continue;
            if (ready_fds <= 0) {
                if (last_look) break;
                continue;
            }
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i)
                if (buf[i] != '\r') output += buf[i];
        }
    });
    const auto until = std::chrono::steady_clock::now() + ready_limit;
    ProcessExit exit;
    bool ended = false;
    while (!(r.ready = ready()) && std::chrono::steady_clock::now() < until)
        if ((ended = child.wait_for(250, &exit))) break;
    std::string note;
    if (!ended) {
        if (r.ready) ::kill(child.pid(), sig);
        else note = "[test: not ready within " + std::to_string(ready_limit.count()) + " s]\n";
        if (r.ready && !child.wait_for(static_cast<int>(end_limit.count() * 1000), &exit))
            note = "[test: no end within " + std::to_string(end_limit.count()) + " s of the signal; killed]\n";
        if (!note.empty()) {
            child.kill_group(SIGKILL);
            exit = child.wait();
        }
    }
    exited = true;
    reader.join();
    if (!output.empty() && output.back() != '\n') output += "\n";
    r.code = exit.code;
    r.signal = exit.signal;
    r.output = output + note;
    return r;
}
