// When a message box is opened again: a box SDL could not open is tried
// afresh where a display is named, as many times as a video start, and a
// stop signal ends the tries. The test program refuses every box at once
// (no_modal_box.cpp), saying so on standard error; each case runs in a
// child of its own (the environment and the stop signal are the process's).
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "child_output.h"
#include "hangup_display.h"
#include "launcher/message_box.h"
#include "platform/stop_signal.h"

namespace {

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

}  // namespace

TEST(BoxShow, ABoxThatCannotBeOpenedIsTriedAgainOnlyAtANamedDisplayUntilAStop) {
    const struct {
        const char* what;
        bool named;         // DISPLAY names a display (one that hangs up on every connection)
        int stop_at;        // a stop signal once the display has taken this many connections (0: none)
        int boxes;          // boxes SDL was asked for
        int connections;    // connections the screen's width took (a stop: at least, and
                            // at most one more, met before the stop was seen)
        const char* said;   // box_show's result and *shown
    } cases[] = {
        {"no display named", false, 0, 1, 0, "result 1 -1"},
        {"a display that keeps hanging up", true, 0, 8, 8, "result 1 -1"},
        {"a stop while the display is tried again", true, 3, 0, 3, "result 0 -1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ChildOutput r = run_in_child(2, [&c] {
            ::unsetenv("WAYLAND_DISPLAY");
            ::unsetenv("DISPLAY");
            HangupDisplay display(":0", [](int) { return true; });
            if (c.named) {
                if (!display.start()) return 2;
                ::setenv("DISPLAY", display.name().c_str(), 1);
            }
            std::thread stopper;
            if (c.stop_at > 0)
                stopper = std::thread([&] {
                    const auto until = std::chrono::steady_clock::now() + kEventDeadline;
                    while (display.accepted() < c.stop_at && std::chrono::steady_clock::now() < until)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    platform_note_stop_signal(SIGTERM);
                });
            int shown = 7;
            const bool ok = box_show(0, "Caption", "Text", &shown);
            if (stopper.joinable()) stopper.join();
            std::fprintf(stderr, "result %d %d\nconnections %d\n", ok ? 1 : 0, shown, display.accepted());
            return 0;
        });
        EXPECT_EQ(r.status, 0) << r.text;
        EXPECT_EQ(count_of(r.text, "test: message box refused: Caption: Text"), c.boxes) << r.text;
        EXPECT_EQ(count_of(r.text, std::string(c.said) + "\n"), 1) << r.text;
        const size_t at = r.text.find("connections ");
        ASSERT_NE(at, std::string::npos) << r.text;
        const int connections = std::atoi(r.text.c_str() + at + 12);
        EXPECT_GE(connections, c.connections) << r.text;
        EXPECT_LE(connections, c.connections + (c.stop_at > 0 ? 1 : 0)) << r.text;
    }
}
