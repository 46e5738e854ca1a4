/* The demo's code overlays: one function at the overlay address that
 * appends a GPU packet to the frame's list and returns the next free word.
 * Self-contained: an overlay calls nothing of the executable. */
#ifndef DEMO_OVERLAY_H
#define DEMO_OVERLAY_H

#include "psxhw.h"

__attribute__((section(".text.overlay_draw"))) u32 *overlay_draw(u32 *at, u32 **last, u32 frame);

/* Eased sub-steps of one pixel of motion, in 1/256 pixel: slow, fast, slow. */
static const s32 overlay_ease16[16] = {2, 6, 10, 14, 18, 22, 26, 30, 30, 26, 22, 18, 14, 10, 6, 2};

/* An overlay keeps no state of its own: the offset, in whole pixels, of a
 * square that moves one pixel a frame away from its start for `turn` frames,
 * rests a frame, comes back and rests again, over a cycle of `frames`
 * frames, at frame `t` of the cycle. The whole cycle is stepped every time,
 * each frame in `substeps` eased sub-steps (a multiple of 16). */
static inline u32 overlay_cycle_offset(u32 t, u32 frames, u32 turn, u32 substeps)
{
    u32 offset = 0;
    s32 pos = 0; /* 1/(16 * substeps) pixel */
    u32 shift = substeps == 64 ? 10 : 8;
    for (u32 f = 0; f < frames; f++) {
        s32 dir = f < turn ? 1 : (f == turn || f == frames - 1) ? 0 : -1;
        if (f == t)
            offset = (u32)pos >> shift;
        for (u32 s = 0; s < substeps; s++)
            pos += dir * overlay_ease16[s & 15];
    }
    return offset;
}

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
