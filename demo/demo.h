#ifndef DEMO_H
#define DEMO_H

#include "psxhw.h"

/* Fixed addresses other programs and tests read (see demo/README.md). */
#define DEMO_FRAME_COUNTER (*(volatile u32 *)0x801F0000)
#define DEMO_STATE (*(volatile u32 *)0x801F0004)
#define DEMO_STATE_MAIN_LOOP 0x44454D4Fu /* "DEMO" */
/* Pad and card (demo/pad.c). */
#define DEMO_START_COUNT (*(volatile u32 *)0x801F0020)
#define DEMO_CARD_STATE (*(volatile u32 *)0x801F0024)
#define DEMO_CARD_SAVED 0x43415244u /* "CARD" */
#define DEMO_PAD_BUTTONS (*(volatile u32 *)0x801F0028)
/* The pad's square: its position and a colour that, when not 0, replaces
 * the one the cross button picks (the debug menu's cheats write them). */
#define DEMO_SQUARE_X (*(volatile u32 *)0x801F0030)
#define DEMO_SQUARE_Y (*(volatile u32 *)0x801F0034)
#define DEMO_SQUARE_COLOUR (*(volatile u32 *)0x801F0038)
/* Turns taken by the second guest thread (demo.c). */
#define DEMO_WORKER_TURNS (*(volatile u32 *)0x801F002C)

/* Code overlays (demo/overlay.c, demo/overlay/): loaded from the disc to
 * this address; the second replaces the first at this main-loop frame. */
#define DEMO_OVERLAY_ADDR 0x801E0000u
#define DEMO_OVERLAY_SWAP_FRAME 20u
void overlay_init(void);
u32 *overlay_frame(u32 *at, u32 **last, u32 frame);

/* Appends one GPU packet to the frame's list; returns the next free word. */
u32 *demo_packet(u32 *at, u32 **last, const u32 *words, u32 n);
void pad_card_init(void);
u32 *pad_frame_packets(u32 *at, u32 **last);

u32 OpenEvent(u32 cls, u32 spec, u32 mode, u32 handler);
int CloseEvent(u32 ev);
int WaitEvent(u32 ev);
int TestEvent(u32 ev);
int EnableEvent(u32 ev);
int DisableEvent(u32 ev);
u32 OpenThread(u32 pc, u32 sp, u32 gp);
int ChangeThread(u32 thread);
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

/* text.c: the demo's Shift-JIS texts; text_init once before the main
 * loop, text_frame once a frame after the scene. */
void text_init(void);
void text_frame(void);
void text_print(u32 x, u32 y, const char *s);

/* The disc's CD audio track behind the scene (cdaudio.c). */
void cdaudio_init(void);
void cdaudio_frame(u32 frame);

#endif
