/* The demo's code overlays: one function at the overlay address that
 * appends a GPU packet to the frame's list and returns the next free word.
 * Self-contained: an overlay calls nothing of the executable. */
#ifndef DEMO_OVERLAY_H
#define DEMO_OVERLAY_H

#include "psxhw.h"

__attribute__((section(".text.overlay_draw"))) u32 *overlay_draw(u32 *at, u32 **last, u32 frame);

/* Links the packet at `at` after the list's last one. */
static inline u32 *overlay_link(u32 *at, u32 **last, u32 words)
{
    if (*last)
        **last = (**last & 0xFF000000u) | ((u32)at & 0x00FFFFFFu);
    *last = at;
    at[0] = (words << 24) | 0x00FFFFFFu;
    return at + 1;
}

#endif
