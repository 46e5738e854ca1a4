#ifndef WIDE_H
#define WIDE_H

#include "psxhw.h"

/* A row of markers on the floor of the scene, wider than the 4:3 picture:
 * each is projected through the geometry engine and kept only when the
 * demo's own screen-edge test (on_screen_x) passes, so a 4:3 picture shows
 * none of them and a widened test shows those in the extra width. Appends
 * the kept markers to the frame's packet list after *last; returns the next
 * free word. */
u32 *wide_frame(u32 *at, u32 **last, u32 frame);

/* wide_cull.S */
int on_screen_x(s32 sx);

#endif
