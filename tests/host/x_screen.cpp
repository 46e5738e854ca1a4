#include "x_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

XScreen::XScreen(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}

XScreen::~XScreen() {
    if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

bool XScreen::grab(int* width, int* height, std::vector<unsigned char>* rgb) {
    Display* d = static_cast<Display*>(display_);
    if (!d) return false;
    const Window root = DefaultRootWindow(d);
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, root, &a)) return false;
    XImage* image = XGetImage(d, root, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                              AllPlanes, ZPixmap);
    if (!image) return false;
    *width = a.width;
    *height = a.height;
    rgb->resize(static_cast<size_t>(a.width) * a.height * 3);
    unsigned char* out = rgb->data();
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            *out++ = static_cast<unsigned char>((p & image->red_mask) >> 16);
            *out++ = static_cast<unsigned char>((p & image->green_mask) >> 8);
            *out++ = static_cast<unsigned char>(p & image->blue_mask);
        }
    XDestroyImage(image);
    return true;
}
