// A display of a test's own, so window tests can run side by side: Xvfb
// picks a free display number and tells it on its standard output
// (-displayfd).
#pragma once

#include <csignal>
#include <memory>
#include <string>

#include "platform/process.h"

// The server, or null when it did not start; `display` gets ":N". It keeps
// running as it is when its last client leaves (-noreset): a server that
// resets then drops whatever connects at that moment, such as a program's
// next message box or window after the test's own short looks at the
// screen, which a loaded machine makes likely.
inline std::unique_ptr<ChildProcess> start_own_xvfb(const std::string& screen, std::string* display) {
    auto xvfb = std::make_unique<ChildProcess>();
    ProcessOptions xo;
    xo.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", screen, "-s", "0",
               "-nolisten", "tcp", "-noreset"};
    xo.output = ProcessOptions::Output::StdoutPipe;
    std::string number;
    if (!xvfb->start(xo) || !xvfb->read_line(number) || number.empty()) return nullptr;
    *display = ":" + number;
    return xvfb;
}

// The server for the length of a scope.
struct OwnDisplay {
    std::unique_ptr<ChildProcess> xvfb;
    std::string name;
    std::string screen;
    explicit OwnDisplay(std::string screen_size = "1280x1024x24") : screen(std::move(screen_size)) {}
    bool start() {
        xvfb = start_own_xvfb(screen, &name);
        return xvfb != nullptr;
    }
    ~OwnDisplay() {
        if (!xvfb) return;
        xvfb->kill_group(SIGTERM);
        xvfb->wait();
    }
};
