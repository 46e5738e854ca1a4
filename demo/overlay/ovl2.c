/* The second overlay, loaded over the first at the same address: a magenta
 * square bobbing up and down at the bottom-left edge of the picture. */
#include "overlay.h"

u32 *overlay_draw(u32 *at, u32 **last, u32 frame)
{
    u32 *p = overlay_link(at, last, 3);
    u32 t = frame & 15;
    u32 y = 200 + (t < 8 ? t : 15 - t);
    p[0] = 0x60C000C0u; /* monochrome rectangle, magenta */
    p[1] = (y << 16) | 24u;
    p[2] = (12u << 16) | 12u;
    return p + 3;
}
