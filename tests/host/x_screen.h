// The screen of a test's X display read straight from the server: a shot
// takes milliseconds, where starting a screenshot process takes seconds on
// a loaded machine, too slow to catch what shows for under a second. Each
// read connects anew, so nothing is left connected when the test ends its
// display.
#pragma once

#include <string>
#include <utility>
#include <vector>

// A mapped top-level window: where the server has it, whatever the program
// thinks its size is.
struct XWindowBox {
    int x = 0, y = 0, w = 0, h = 0;
};

class XScreen {
public:
    explicit XScreen(std::string display) : display_(std::move(display)) {}
    // The whole screen as RGB bytes, row by row; false when it cannot be read.
    bool grab(int* width, int* height, std::vector<unsigned char>* rgb) const;
    // The mapped children of the root window, bottom first; empty when the
    // display cannot be read.
    std::vector<XWindowBox> windows() const;

private:
    std::string display_;
};

// A stand-in for the one part of a window manager a test looks at: it
// answers the window-state requests clients send the root window (add,
// remove or toggle a state such as maximised or full screen) by setting
// the window's _NET_WM_STATE as asked, on a thread of its own while it
// lives; and, as some window managers do, a window that goes full screen
// is no longer maximised. Nothing else (no frames, placement or focus). It
// holds a connection of its own, so it goes before the display does.
class XStateKeeper {
public:
    explicit XStateKeeper(const std::string& display);
    ~XStateKeeper();
    XStateKeeper(const XStateKeeper&) = delete;
    XStateKeeper& operator=(const XStateKeeper&) = delete;
    // The requests answered so far, in order: "add", "remove" or "toggle"
    // and the states, e.g. "add _NET_WM_STATE_FULLSCREEN".
    std::vector<std::string> heard() const;

private:
    struct Impl;
    Impl* impl_;
};

// The states (_NET_WM_STATE atom names) of the mapped top-level window on
// top of the stack; empty when it has none or the display cannot be read.
std::vector<std::string> x_top_window_states(const std::string& display);
