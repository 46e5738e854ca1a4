// The program's message boxes. SDL's X11 box draws each line of its text as
// it stands, with no wrapping, so a long paragraph makes a box wider than
// the screen whose two ends cannot be read. Every box goes through here:
// its text is wrapped first to fit the screen it opens on.
#pragma once

#include <cstdint>
#include <string>

// Cells a character takes in a box line: 1 for most, kBoxWideCells for the
// East Asian wide ones (CJK, kana, Hangul, full-width forms), which the
// box's fonts draw well over twice as wide.
inline constexpr int kBoxWideCells = 3;
int box_char_cells(uint32_t code_point);

// `text` with each line broken at spaces into lines of at most `columns`
// cells (a space where a line breaks becomes the line feed). The words and
// the line feeds already there stay as they are; a word longer than a line
// is broken at the line's width, never inside a UTF-8 sequence (a byte
// that begins none counts as one character).
std::string box_wrap_text(const std::string& text, int columns);

// The cells a box line may hold on a screen `screen_width` px wide, so that
// the box, its frame included, fits with a margin on each side.
int box_columns_for_screen(int screen_width);

// The width of the screen an unowned box opens on (the first display's
// usable area); 0 when it cannot be told.
int box_screen_width();

// Shows a box (SDL_MESSAGEBOX_INFORMATION / _WARNING / _ERROR) with `text`
// wrapped for the screen, and waits for the player's answer on a thread of
// its own, so that a stop signal gives up waiting (the box's thread may
// outlive the call). A box SDL could not open is tried again where the
// environment names a display, paced as a video start (video_start.h).
// False when a stop signal ended the wait or the tries; otherwise *shown
// (when given) holds SDL's result: 0 when the box was shown.
bool box_show(uint32_t flags, const std::string& caption, const std::string& text, int* shown = nullptr);
