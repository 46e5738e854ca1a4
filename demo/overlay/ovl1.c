/* The first overlay: a green square gliding left and right along the
 * bottom-left edge of the picture, one pixel a frame over a 64-frame cycle.
 * Stepping that cycle every frame (overlay.h) is a few thousand
 * instructions of the kind of per-frame work overlays do, which the
 * runtime notices and compiles. */
#include "overlay.h"

u32 *overlay_draw(u32 *at, u32 **last, u32 frame)
{
    u32 *p = overlay_link(at, last, 3);
    u32 x = 8 + overlay_cycle_offset(frame & 63, 64, 31, 16);
    p[0] = 0x6000C040u; /* monochrome rectangle, green */
    p[1] = (212u << 16) | x;
    p[2] = (12u << 16) | 12u;
    return p + 3;
}
