/* The second overlay, loaded over the first at the same address: a magenta
 * square bobbing up and down at the bottom-left edge of the picture, one
 * pixel a frame over a 16-frame cycle (each frame in 64 sub-steps, so it
 * does about as much work a frame as the first). */
#include "overlay.h"

u32 *overlay_draw(u32 *at, u32 **last, u32 frame)
{
    u32 *p = overlay_link(at, last, 3);
    u32 y = 200 + overlay_cycle_offset(frame & 15, 16, 7, 64);
    p[0] = 0x60C000C0u; /* monochrome rectangle, magenta */
    p[1] = (y << 16) | 24u;
    p[2] = (12u << 16) | 12u;
    return p + 3;
}
