#ifndef DEMO_H
#define DEMO_H

#include "psxhw.h"

/* Fixed addresses other programs and tests read (see demo/README.md). */
#define DEMO_FRAME_COUNTER (*(volatile u32 *)0x801F0000)
#define DEMO_STATE (*(volatile u32 *)0x801F0004)
#define DEMO_STATE_MAIN_LOOP 0x44454D4Fu /* "DEMO" */

u32 OpenEvent(u32 cls, u32 spec, u32 mode, u32 handler);
int CloseEvent(u32 ev);
int WaitEvent(u32 ev);
int TestEvent(u32 ev);
int EnableEvent(u32 ev);
int DisableEvent(u32 ev);
int EnterCriticalSection(void);
void ExitCriticalSection(void);

/* demo.c */
void gp0(u32 w);

/* movie.c: the opening movie; movie_frame once per vertical blank until it
 * returns 0. movie_init returns 0 when there is no movie to play. */
int movie_init(void);
int movie_frame(void);

/* The music (sound.c). */
void sound_init(void);
void sound_frame(u32 frame);

/* The disc's CD audio track behind the scene (cdaudio.c). */
void cdaudio_init(void);
void cdaudio_frame(u32 frame);

#endif
