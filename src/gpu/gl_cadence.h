// Cadence of blended presents between guest frames: with G guest frames and
// P presents a second each guest interval gets about P/G presents, each
// with the share (alpha) of the newer frame it shows. Times are
// performance-counter ticks.
#pragma once

#include <cstdint>

struct CadenceTracker {
    double next_frame = 0;    // end of the current guest interval
    double next_present = 0;
    double start = 0, end = 0;
    double period = 0;        // present period; 0 while unset
};

// Starts the guest interval beginning now (f ticks a second, 1 <= G <= P
// <= 1000); 0 and a cleared tracker otherwise.
int pacer_cadence_setup(CadenceTracker* t, double now, double f, double guest_fps, double presents_per_s);
// The next present of this interval: its time and alpha; 0 when the
// interval has no more presents.
int pacer_cadence_next_present(CadenceTracker* t, double now, uint64_t* time, double* alpha);
// The end of the interval (0 when unset).
uint64_t pacer_cadence_next_frame(const CadenceTracker* t);
void pacer_cadence_reset(CadenceTracker* t);
