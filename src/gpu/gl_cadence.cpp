/*
 * Splits each guest interval into evenly spaced presents and computes their blend. Setup opens an
 * interval, then the present query repeats until it returns 0; next_present carries over, so
 * spacing holds when the rates don't divide evenly.
 */
#include "gpu/gl_cadence.h"

#include <algorithm>
#include <cmath>

int pacer_cadence_setup(CadenceTracker* t, double now, double f, double guest_fps, double presents_per_s) {
    if (!t) return 0;
    const double g = guest_fps, p = presents_per_s;
    if (f == 0 || !std::isfinite(g) || !std::isfinite(p) || g < 1 || g > p || p > 1000) {
        pacer_cadence_reset(t);
        return 0;
    }
    const double frame = std::max(f / g, 1.0);
    const double q = std::max(f / p, 1.0);
    // Continuing from the previous end, not from now, keeps late calls from adding up to drift.
    double d = t->next_frame;
    // Out of step (first use, a stall, or a clock that ran ahead): start
    // the intervals again from now.
    if (d <= 0 || d > now + frame || now > d + 4 * frame) {
        t->next_present = now + q;
        d = now;
    }
    t->start = d;
    t->end = d + frame;
    t->next_frame = d + frame;
    t->period = q;
    // Presents already missed are dropped, not caught up.
    if (now >= t->next_present + q) t->next_present += std::floor((now - t->next_present) / q) * q;
    while (now >= t->next_present + q) t->next_present += q;
    return 1;
}

int pacer_cadence_next_present(CadenceTracker* t, double now, uint64_t* time, double* alpha) {
    // The half tick absorbs rounding, so a present due at the end stays here: f 1000, G 25, P 100,
    // started at 100, gives 110, 120, 130, 140 with alpha 0.25 to 1.
    if (!t || t->period <= 0 || t->next_present > t->end + 0.5) return 0;
    const double p = t->next_present;
    t->next_present += t->period;
    // A late present takes the blend for now, capped at the interval's end.
    const double e = std::min(t->end, std::max(now, p));
    double a = t->end <= t->start ? 1.0 : (e - t->start) / (t->end - t->start);
    a = std::clamp(a, 0.0, 1.0);
    if (alpha) *alpha = a;
    if (time) *time = static_cast<uint64_t>(e + 0.5);
    return 1;
}

uint64_t pacer_cadence_next_frame(const CadenceTracker* t) {
    if (!t || t->end <= 0) return 0;
    return static_cast<uint64_t>(t->end + 0.5);
}

void pacer_cadence_reset(CadenceTracker* t) {
    if (t) *t = CadenceTracker{};
}
