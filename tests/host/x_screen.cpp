/*
 * Reads pixels, window boxes and window states from an X display through Xlib, and answers
 * _NET_WM_STATE requests in place of a window manager. The one-shot readers open a connection, ask
 * the server and close it again, reporting a display that will not open as false or an empty list.
 * XStateKeeper instead keeps one connection: its constructor sets it up and hands it to a thread,
 * and its destructor joins that thread before closing it. The thread and its callers share a stop
 * flag, which is atomic, and the list of answered requests, which a mutex guards.
 */
#include "x_screen.h"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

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
        // The cast comes first so the product is worked out in size_t, not int: 1920 by 1080 gives
        // 6,220,800 bytes.
        rgb->resize(static_cast<size_t>(a.width) * a.height * 3);
        unsigned char* out = rgb->data();
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x) {
                // The shifts fit a visual whose masks are 0xff0000, 0xff00 and 0xff: there a pixel
                // of 0x336699 gives the bytes 0x33, 0x66 and 0x99.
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

namespace {

std::vector<Atom> window_states(Display* d, Window w, Atom state) {
    std::vector<Atom> out;
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, state, 0, 64, False, XA_ATOM, &type, &format, &n, &left, &data) == Success &&
        data) {
        // Xlib hands over 32-bit items as an array of long, even where long has 64 bits, so the
        // data is read through long*. A missing or differently typed property gives an empty list.
        if (type == XA_ATOM && format == 32)
            for (unsigned long i = 0; i < n; ++i) out.push_back(static_cast<Atom>(reinterpret_cast<long*>(data)[i]));
        XFree(data);
    }
    return out;
}

// A window gone before its request is answered is no error of the test's.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

struct XStateKeeper::Impl {
    Display* d = nullptr;
    std::atomic<bool> stop{false};
    mutable std::mutex lock;
    std::vector<std::string> heard;
    std::thread thread;

    // Applies one request to the window's current states and writes the whole list back: with both
    // maximised states set, an add of full screen leaves full screen alone in the list.
    void answer(const XClientMessageEvent& m, Atom state, Atom full, Atom max_v, Atom max_h) {
        std::vector<Atom> has = window_states(d, m.window, state);
        const long action = m.data.l[0];
        std::string text = action == 1 ? "add" : action == 0 ? "remove" : "toggle";
        for (int i = 1; i <= 2; ++i) {
            const Atom a = static_cast<Atom>(m.data.l[i]);
            if (!a) continue;
            if (char* name = XGetAtomName(d, a)) {
                text += std::string(" ") + name;
                XFree(name);
            }
            const auto at = std::find(has.begin(), has.end(), a);
            const bool on = action == 1 || (action == 2 && at == has.end());
            // Erased first and added again if wanted, so adding a state already present does not
            // list it twice. The toggle has to be decided before this, as it depends on whether
            // the state was there.
            if (at != has.end()) has.erase(at);
            if (on) has.push_back(a);
            if (on && a == full)
                has.erase(std::remove_if(has.begin(), has.end(), [&](Atom s) { return s == max_v || s == max_h; }),
                          has.end());
        }
        XChangeProperty(d, m.window, state, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(has.data()), static_cast<int>(has.size()));
        XFlush(d);
        std::lock_guard<std::mutex> hold(lock);
        heard.push_back(text);
    }

    void run() {
        const Atom state = XInternAtom(d, "_NET_WM_STATE", False);
        const Atom full = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False);
        const Atom max_v = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False);
        const Atom max_h = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
        while (!stop) {
            // Events Xlib has already read into its queue would not wake poll, so the queue is
            // emptied before waiting. The 20 ms limit lets the loop notice stop when nothing
            // arrives.
            while (XPending(d) > 0) {
                XEvent e;
                XNextEvent(d, &e);
                if (e.type == ClientMessage && e.xclient.message_type == state)
                    answer(e.xclient, state, full, max_v, max_h);
            }
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            ::poll(&p, 1, 20);
        }
    }
};

XStateKeeper::XStateKeeper(const std::string& display) : impl_(new Impl) {
    impl_->d = XOpenDisplay(display.c_str());
    if (!impl_->d) return;
    XSetErrorHandler(ignore_x_error);
    // A request to the root window goes to every client listening there
    // for its children's changes.
    XSelectInput(impl_->d, DefaultRootWindow(impl_->d), SubstructureNotifyMask);
    // Waits until the server has taken the selection, so a request sent after the constructor
    // returns is heard.
    XSync(impl_->d, False);
    impl_->thread = std::thread([this] { impl_->run(); });
}

XStateKeeper::~XStateKeeper() {
    impl_->stop = true;
    // The join comes before the close because the thread uses the connection until run() returns.
    // When the display did not open there is no thread to join.
    if (impl_->thread.joinable()) impl_->thread.join();
    if (impl_->d) XCloseDisplay(impl_->d);
    delete impl_;
}

std::vector<std::string> XStateKeeper::heard() const {
    std::lock_guard<std::mutex> hold(impl_->lock);
    return impl_->heard;
}

std::vector<std::string> x_top_window_states(const std::string& display) {
    std::vector<std::string> out;
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return out;
    Window root = 0, parent = 0, *children = nullptr, top = 0;
    unsigned n = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n; ++i) {
            XWindowAttributes a{};
            // XQueryTree lists children bottom first, so the last viewable one is the top.
            if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable) top = children[i];
        }
        if (children) XFree(children);
    }
    if (top)
        for (Atom a : window_states(d, top, XInternAtom(d, "_NET_WM_STATE", False)))
            if (char* name = XGetAtomName(d, a)) {
                out.push_back(name);
                XFree(name);
            }
    XCloseDisplay(d);
    return out;
}
