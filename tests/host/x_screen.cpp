#include "x_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

bool XScreen::grab(int* width, int* height, std::vector<unsigned char>* rgb) const {
    Display* d = XOpenDisplay(display_.c_str());
    if (!d) return false;
    const Window root = DefaultRootWindow(d);
    XWindowAttributes a{};
    XImage* image = XGetWindowAttributes(d, root, &a)
                        ? XGetImage(d, root, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                                    AllPlanes, ZPixmap)
                        : nullptr;
    const bool read = image != nullptr;
    if (read) {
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
    }
    XCloseDisplay(d);
    return read;
}

std::vector<XWindowBox> XScreen::windows() const {
    std::vector<XWindowBox> out;
    Display* d = XOpenDisplay(display_.c_str());
    if (!d) return out;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n; ++i) {
            XWindowAttributes a{};
            if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable)
                out.push_back({a.x, a.y, a.width, a.height});
        }
        if (children) XFree(children);
    }
    XCloseDisplay(d);
    return out;
}
