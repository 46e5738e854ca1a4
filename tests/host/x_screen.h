// The screen of a test's X display read straight from the server, with one
// connection kept open: a shot takes milliseconds, where starting a
// screenshot process takes seconds on a loaded machine, too slow to catch
// what shows for under a second.
#pragma once

#include <memory>
#include <string>
#include <vector>

class XScreen {
public:
    explicit XScreen(const std::string& display);
    ~XScreen();
    XScreen(const XScreen&) = delete;
    XScreen& operator=(const XScreen&) = delete;
    // The whole screen as RGB bytes, row by row; false when it cannot be read.
    bool grab(int* width, int* height, std::vector<unsigned char>* rgb);

private:
    void* display_ = nullptr;
};
