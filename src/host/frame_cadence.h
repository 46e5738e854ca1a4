// The frame step's two cadences besides the plain wall-clock pacer: fast
// forward while the Turbo hotkey is held, and accelerated frames (loading,
// the BIOS boot skip). Each decides how long a frame waits and whether it
// is presented.
#pragma once

#include <cstdint>

#include "host/pacer.h"

// PSX_FAST_FORWARD_SPEED as written: unset or empty gives 4; "max", "MAX"
// or "0" give -1 (no pacing); 2..16 as written; anything else 4.
int fast_forward_parse_speed(const char* value);

struct FastForward {
    int speed = -2;  // -2 unread, -1 "max", else 2..16
    int cadence = 0;
    bool toast_shown = false;
};

struct CadenceFrame {
    bool waited;   // the pacer ran for this frame
    bool present;  // the frame goes on to be presented
};

// One frame with the Turbo hotkey held: the toast on the first such frame,
// a wait of period / speed (none at "max" or with no period), and every 2nd
// frame presented for speeds 2..4, every 4th for 5..16 and "max".
CadenceFrame fast_forward_frame(FastForward& ff, FramePacer* pacer, double period_ms,
                                const PacerClock& clock = pacer_default_clock());
// The hotkey is up (or the window lost focus): cadence and toast start over.
void fast_forward_release(FastForward& ff);
// The speed in force (-1 for "max"), read from the environment on first use.
int fast_forward_speed(FastForward& ff);

struct AccelCadence {
    int multiplier = 0;  // 0 or 1: unpaced; 2 or more: period / multiplier
    int cadence = 0;
    uint64_t frames = 0;
};

// One accelerated frame: a wait of period / multiplier for multipliers of 2
// or more, and one frame in 30 presented. The presented frame of an
// unpaced run is left to the ordinary pacer.
CadenceFrame accel_frame(AccelCadence& a, FramePacer* pacer, double period_ms,
                         const PacerClock& clock = pacer_default_clock());

// The two pad chords (save-state menu, rewind strip) open their views on
// the frame they become held; neither opens anything while the rewind
// strip is open. `last` keeps each chord's value from the previous frame.
struct PadChords {
    bool menu = false;
    bool rewind = false;
};
struct ChordOpen {
    bool menu;
    bool rewind;
};
ChordOpen pad_chords_step(PadChords& last, bool menu_held, bool rewind_held, bool strip_open);
