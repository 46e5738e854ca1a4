/* The first overlay: a green square gliding left and right along the
 * bottom-left edge of the picture. */
#include "overlay.h"

u32 *overlay_draw(u32 *at, u32 **last, u32 frame)
{
    u32 *p = overlay_link(at, last, 3);
    u32 t = frame & 63;
    u32 x = 8 + (t < 32 ? t : 63 - t);
    p[0] = 0x6000C040u; /* monochrome rectangle, green */
    p[1] = (212u << 16) | x;
    p[2] = (12u << 16) | 12u;
    return p + 3;
}
