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
