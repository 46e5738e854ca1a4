// Fast forward and accelerated-frame cadences. See frame_cadence.h.
#include "host/frame_cadence.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "host/osd.h"
#include "platform/env.h"

// Decides for each host frame whether it waits on the pacer and whether it is presented, and turns
// held pad chords into one-frame open requests. State lives in structs the caller passes back
// every frame. Waiting and presenting are decided separately, so a paced frame may still be
// skipped.
int fast_forward_parse_speed(const char* value) {
    if (!value || !value[0]) return 4;
    if (std::strcmp(value, "max") == 0 || std::strcmp(value, "MAX") == 0 || std::strcmp(value, "0") == 0) return -1;
    const int v = env_parse_int(value, 4, INT_MIN, INT_MAX);
    return v >= 2 && v <= 16 ? v : 4;
}

int fast_forward_speed(FastForward& ff) {
    // The parser never returns -2 (even "-2" gives 4), so each FastForward reads the environment
    // once.
    if (ff.speed == -2) ff.speed = fast_forward_parse_speed(env_raw("PSX_FAST_FORWARD_SPEED"));
    return ff.speed;
}

CadenceFrame fast_forward_frame(FastForward& ff, FramePacer* pacer, double period_ms, const PacerClock& clock) {
    const int speed = fast_forward_speed(ff);
    if (!ff.toast_shown) {
        char text[40];
        if (speed < 0)
            std::snprintf(text, sizeof text, "Fast forward: max");
        else
            std::snprintf(text, sizeof text, "Fast forward: %dx", speed);
        osd_toast(text, 900);
        ff.toast_shown = true;
    }
    CadenceFrame f{false, false};
    if (speed >= 2 && period_ms > 0) {
        pacer_wait(pacer, period_ms / speed, clock);
        f.waited = true;
    }
    const int every = speed >= 2 && speed <= 4 ? 2 : 4;
    // Counting precedes the test: from 0 at 8x, cadence runs 1, 2, 3, 0, so the fourth frame is
    // presented.
    ff.cadence = (ff.cadence + 1) % every;
    f.present = ff.cadence == 0;
    return f;
}

void fast_forward_release(FastForward& ff) {
    ff.cadence = 0;
    ff.toast_shown = false;
}

CadenceFrame accel_frame(AccelCadence& a, FramePacer* pacer, double period_ms, const PacerClock& clock) {
    ++a.frames;
    CadenceFrame f{false, false};
    if (a.multiplier >= 2 && period_ms > 0) {
        pacer_wait(pacer, period_ms / a.multiplier, clock);
        f.waited = true;
    }
    a.cadence = (a.cadence + 1) % 30;
    f.present = a.cadence == 0;
    return f;
}

ChordOpen pad_chords_step(PadChords& last, bool menu_held, bool rewind_held, bool strip_open) {
    ChordOpen open{menu_held && !last.menu && !strip_open, rewind_held && !last.rewind && !strip_open};
    // Stored even while the strip is open, so a chord held as it closes must be released before it
    // opens anything.
    last.menu = menu_held;
    last.rewind = rewind_held;
    return open;
}
