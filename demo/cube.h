#ifndef CUBE_H
#define CUBE_H

#include "psxhw.h"

/* Sets the geometry engine's fixed registers (translation, screen offset,
 * projection distance, lighting). */
void cube_init(void);
/* Projects, culls, lights and sorts this frame's cube faces into its own
 * ordering table and links the table into the frame's packet list after
 * *last; returns at unchanged (the faces live in the cube's own buffers). */
u32 *cube_frame(u32 *at, u32 **last, u32 frame);

#endif
