/*
 * Integer geometry that fits the window to the display, then the picture to the renderer's logical
 * area.
 */
#include "host/present_layout.h"

WindowSize host_window_size(int w, int aspect_w, int aspect_h, bool usable, int usable_w, int usable_h) {
    if (aspect_w <= 0 || aspect_h <= 0) {
        aspect_w = 4;
        aspect_h = 3;
    }
    usable = usable && usable_w > 0 && usable_h > 0;
    if (w <= 0) w = usable ? usable_w : 1280;
    if (w < 640) w = 640;
    if (usable) {
        if (w > usable_w) w = usable_w;
        // Too tall for the display, so height decides: 1280 wide at 4:3 needs 960 lines, and with
        // 900 usable the width becomes 1200.
        if (static_cast<long long>(w) * aspect_h / aspect_w > usable_h)
            w = static_cast<int>(static_cast<long long>(usable_h) * aspect_w / aspect_h);
    }
    return {w, static_cast<int>(static_cast<long long>(w) * aspect_h / aspect_w)};
}

int host_logical_width(int scale, int aspect_w, int aspect_h) {
    if (aspect_h <= 0) return 640 * scale;
    return scale * aspect_w * 480 / aspect_h;
}

HostRect host_present_dest(bool letterbox, int s, int logical_w, int display_height) {
    if (!letterbox) return {0, 0, logical_w, 480 * s};
    HostRect r{(logical_w - 640 * s) / 2, 0, 640 * s, 480 * s};
    // At scale 2, 120 lines give a height of 960 * 120 / 240 = 480, centred at y 240.
    if (display_height >= 1 && display_height <= 239) {
        int h = 480 * s * display_height / 240;
        if (h < 1) h = 1;
        r.h = h;
        r.y = (480 * s - h) / 2;
    }
    return r;
}
