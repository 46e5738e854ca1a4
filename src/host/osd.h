// The on-screen display: short host messages over the game picture (a
// toast, the status line, the volume bar, the rewind strip and the
// save-state menu), each an ARGB bitmap kept here and drawn by the
// presenter without touching guest VRAM. Main thread only.
#pragma once

#include <cstdint>

struct SDL_Renderer;

// A message for `ms` milliseconds (2,000 when 0 or less); null or empty
// text is ignored; at most 63 characters are kept.
void osd_toast(const char* text, int ms);
// Sets (non-empty) or clears (null or empty) the persistent status line.
void osd_set_status(const char* text);
// Changes the master volume by delta within 0..100 and shows the bar.
int osd_volume_change(int delta);
int osd_volume_get();
void osd_volume_set(int volume);

// For the presenters.
bool osd_active();
void osd_ack_cleared();
bool osd_toast_visible();
bool osd_volume_visible();
bool osd_toast_image(const uint32_t** pixels, int* width, int* height);
bool osd_volume_image(const uint32_t** pixels, int* width, int* height);
// Draws every visible layer over the picture already in the renderer.
void osd_composite(SDL_Renderer* renderer);

// The milliseconds clock of the OSD (SDL's ticks unless a test sets one).
uint32_t osd_now();
void osd_set_clock(uint32_t (*now)());
// Forgets every message, the bar and the textures (tests).
void osd_reset();

// Drawing helpers shared with the save-state menu. Texts use the OSD font.
struct OsdCanvas {
    uint32_t* pixels;
    int width, height;
};
void osd_fill_rect(const OsdCanvas& c, int x, int y, int w, int h, uint32_t colour);
// Text at scale s (each glyph bit an s x s block, 8s per character);
// `upper` draws letters upper-cased and anything outside 0x20..0x5A as '?'.
void osd_draw_text(const OsdCanvas& c, int x, int y, const char* text, uint32_t colour, int scale, bool upper);
void osd_draw_circle(const OsdCanvas& c, int cx, int cy, int r, uint32_t colour);
