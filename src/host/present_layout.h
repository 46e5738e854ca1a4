// Window and picture geometry of the software present path, as pure
// functions of the settings and the display.
#pragma once

struct HostRect {
    int x, y, w, h;
};
inline bool operator==(const HostRect& a, const HostRect& b) {
    return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}

struct WindowSize {
    int w, h;
};

// Initial window size for a window_width setting (0 or less: automatic) at
// the aspect w:h, on a display whose usable area may be unknown.
WindowSize host_window_size(int window_width, int aspect_w, int aspect_h, bool usable, int usable_w, int usable_h);

// Logical width of the renderer: s * aspect_w * 480 / aspect_h.
int host_logical_width(int scale, int aspect_w, int aspect_h);

// Where the picture goes in the renderer's logical area (logical_w by
// 480 * scale). Letter-boxed pictures keep 4:3 in the middle and short
// displays (1..239 lines) keep their line aspect; others fill the area.
HostRect host_present_dest(bool letterbox, int scale, int logical_w, int display_height);
