// The float shadow mixer: while enabled, the mixer records per frame what
// each voice was about to play (four samples around its position, the
// fraction, envelope and volumes); the shadow then mixes the same voices
// with cubic interpolation in float and, once a monitor comparing its
// level envelope with the canonical mix over 65,536-frame windows has
// judged it a match, replaces the canonical frames. A shadow that stops
// matching reverts to the canonical mix, which is always computed first.
#include "devices/spu_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace spu_detail {

// The mixer fills entries from index 0 and spu_shadow reads them by the same index, so entry i
// must describe the same frame as frames[i] in that call.
ShadowFrame g_shadow_cap[kShadowFrames];
// Number of valid entries in g_shadow_cap. spu_shadow uses it as an upper bound and leaves it as
// it is; within these functions only spu_shadow_reset sets it back to zero.
int g_shadow_captured = 0;

}  // namespace spu_detail

using namespace spu_detail;

namespace {

// Three states: -1 means not yet decided, 0 off, 1 on. Writing -1 makes the next
// spu_shadow_enabled call decide again.
int g_enabled_cache = -1;
bool g_setting = false;

// 1,024 points taken every 64 frames make the 65,536-frame window, about 1.5 seconds at 44.1 kHz.
// A lag of 56 points is 3,584 frames, about 81 ms.
constexpr int kWindow = 1024;
constexpr int kDecimate = 64;
constexpr int kMaxLag = 56;

// All state of the comparison. The envelopes and the partly filled window carry over between
// spu_shadow calls, so a window may span many calls.
struct Monitor {
    float env[4];  // canonical left, right, shadow left, right
    int decimation;
    float window[kWindow][4];
    int points;
    float gain;
    // Once set, spu_shadow_judge leaves the gain alone until the next reset.
    bool calibrated;
    int attempts;
    float ratios[3];
    bool active;
    int failures;
    int streak;
    int required;
    int degradations;
    double last_correlation;
    double last_ratio;
    char reason[160];
    char last_reason[160];
};
Monitor g_mon;
float g_shadow_out[kShadowFrames][2];

// The caller keeps from + n within kWindow and n above zero; neither is checked here.
double mean(const float (*w)[4], int ch, int from, int n) {
    double s = 0;
    for (int i = 0; i < n; ++i) s += w[from + i][ch];
    return s / n;
}

// Pearson correlation of canonical channel `c` (points kMaxLag..) with the
// shadow channel `s` shifted back by `lag`; false when either side is flat.
bool pearson(int c, int s, int lag, double* out) {
    // Using 968 points for each lag keeps both index ranges inside the window: at lag 56 the
    // shadow starts at point 0, at lag 0 it ends at point 1,023.
    const int n = kWindow - kMaxLag;
    const double mc = mean(g_mon.window, c, kMaxLag, n), ms = mean(g_mon.window, s, kMaxLag - lag, n);
    double sxy = 0, sxx = 0, syy = 0;
    for (int i = 0; i < n; ++i) {
        const double x = g_mon.window[kMaxLag + i][c] - mc, y = g_mon.window[kMaxLag - lag + i][s] - ms;
        sxy += x * y;
        sxx += x * x;
        syy += y * y;
    }
    // A flat side would make the division below zero by zero or mostly rounding noise.
    if (sxx / n <= 1e-12 || syy / n <= 1e-12) return false;
    *out = sxy / std::sqrt(sxx * syy);
    return true;
}

void evaluate_window() {
    const double c = (mean(g_mon.window, 0, 0, kWindow) + mean(g_mon.window, 1, 0, kWindow)) / 2;
    // Below about 66 of 32,768 the canonical mix is too quiet to compare. Returning without a
    // verdict leaves failures and streak untouched, so silence neither helps nor hurts the shadow.
    if (c < 0.002) return;
    const double ratio = (mean(g_mon.window, 2, 0, kWindow) + mean(g_mon.window, 3, 0, kWindow)) / 2 / c;
    double variance = 0;
    for (int ch = 0; ch < 2; ++ch) {
        const double m = mean(g_mon.window, ch, 0, kWindow);
        for (int i = 0; i < kWindow; ++i) variance += (g_mon.window[i][ch] - m) * (g_mon.window[i][ch] - m);
    }
    double correlation = 0;
    // A steady level has no shape to correlate, so it counts as a full match and the level ratio
    // alone decides.
    if (variance / kWindow <= 1e-10) {
        correlation = 1;
    } else {
        bool any = false;
        // The best lag wins, since the two mixes may be offset in time. If the shadow is flat
        // while the canonical mix varies, no channel qualifies and correlation stays 0, which
        // fails the window.
        for (int lag = 0; lag <= kMaxLag; lag += 2) {
            double sum = 0, r = 0;
            int channels = 0;
            for (int ch = 0; ch < 2; ++ch) {
                if (pearson(ch, ch + 2, lag, &r)) {
                    sum += r;
                    ++channels;
                }
            }
            if (!channels) continue;
            const double avg = sum / channels;
            // The first average replaces the initial 0 even when it is negative; after that the
            // largest is kept.
            correlation = any ? std::max(correlation, avg) : avg;
            any = true;
        }
    }
    spu_shadow_judge(correlation, ratio);
}

void measure(float cl, float cr, float sl, float sr) {
    const float x[4] = {cl, cr, sl, sr};
    // One-pole smoothing of the absolute level with a time constant of about 133 frames, so the
    // windows compare loudness contours and not waveforms.
    for (int i = 0; i < 4; ++i) g_mon.env[i] += (std::fabs(x[i]) - g_mon.env[i]) * 0.0075f;
    if (++g_mon.decimation < kDecimate) return;
    g_mon.decimation = 0;
    std::memcpy(g_mon.window[g_mon.points], g_mon.env, sizeof g_mon.env);
    if (++g_mon.points < kWindow) return;
    g_mon.points = 0;
    evaluate_window();
}

// Catmull-Rom interpolation: t = 0 gives p[1], t = 1 gives p[2], and the outer two points only
// shape the slopes.
float cubic(const float p[4], float t) {
    return p[1] + t * (p[2] - p[0]) / 2 + t * t * (p[0] - 2.5f * p[1] + 2 * p[2] - p[3] / 2) +
           t * t * t * (1.5f * p[1] - p[0] / 2 - 1.5f * p[2] + p[3] / 2);
}

}  // namespace

bool spu_shadow_enabled() {
    if (g_enabled_cache < 0) {
        const char* v = std::getenv("PSX_AUDIO_SHADOW");
        // A variable that is set overrides the setting, and an empty one means off. The v[0] test
        // is needed because strchr also finds the terminating zero.
        if (v) g_enabled_cache = (v[0] && std::strchr("1OTYoty", v[0])) ? 1 : 0;
        else g_enabled_cache = g_setting ? 1 : 0;
    }
    return g_enabled_cache == 1;
}

void spu_set_shadow_enabled(bool flag) {
    g_setting = flag;
    g_enabled_cache = -1;
}

void spu_shadow_reset() {
    g_mon = Monitor{};
    // A zeroed monitor would have a gain of 0 and mute the shadow, so the gain must be set after
    // the clear.
    g_mon.gain = 1.0f;
    g_mon.required = 1;
    g_shadow_captured = 0;
    g_enabled_cache = -1;
}

void spu_shadow_judge(double correlation, double ratio) {
    g_mon.last_correlation = correlation;
    g_mon.last_ratio = ratio;
    // Good shape at a wrong level is treated as a scaling difference: such windows collect ratios
    // and return early, touching neither streak nor failures. After six attempts without agreement
    // they are judged like any other window.
    if (!g_mon.calibrated && g_mon.attempts < 6 && correlation >= 0.7 && (ratio < 0.85 || ratio > 1.15) &&
        ratio >= 0.2 && ratio <= 5) {
        g_mon.ratios[g_mon.attempts % 3] = float(ratio);
        ++g_mon.attempts;
        if (g_mon.attempts >= 3) {
            const float m = (g_mon.ratios[0] + g_mon.ratios[1] + g_mon.ratios[2]) / 3;
            bool close = true;
            // Three successive ratios must lie within 10% of their mean. For 0.50, 0.52 and 0.48
            // the mean is 0.50 and the tolerance 0.05, so a gain of 1 becomes 1 / 0.50 = 2.
            for (float r : g_mon.ratios) close = close && std::fabs(r - m) <= 0.1f * m;
            if (close) {
                g_mon.gain = std::clamp(g_mon.gain / m, 0.25f, 4.0f);
                g_mon.calibrated = true;
                g_mon.failures = 0;
            }
        }
        return;
    }
    const bool good = ratio >= 0.55 && ratio <= 1.6 && correlation >= 0.5;
    if (g_mon.active) {
        if (good) {
            // A good window takes back one failure. Bad, bad, good, bad counts 1, 2, 1, 2 and
            // stays active; one more bad window then reverts.
            if (g_mon.failures > 0) --g_mon.failures;
        } else if (g_mon.failures++ >= 2) {
            std::snprintf(g_mon.reason, sizeof g_mon.reason,
                          "shadow/canon correlation %.2f, level ratio %.2f (driver variant or unsupported feature)",
                          correlation, ratio);
            g_mon.active = false;
            g_mon.streak = 0;
            g_mon.failures = 0;
            ++g_mon.degradations;
            // Each revert doubles the good windows needed to return, 1, 2, 4, 8 and at most 16,
            // which damps flapping between the mixes.
            g_mon.required = std::min(2 * g_mon.required, 16);
        }
    } else if (good) {
        if (++g_mon.streak >= g_mon.required) {
            g_mon.active = true;
            g_mon.failures = 0;
        }
    } else {
        g_mon.streak = 0;
    }
}

void spu_shadow(StereoSample* frames, int count) {
    if (!frames || count <= 0 || !spu_shadow_enabled()) return;
    const int n = std::min(count, g_shadow_captured);
    for (int i = 0; i < n; ++i) {
        const ShadowFrame& f = g_shadow_cap[i];
        float l = 0, r = 0;
        if (f.enabled) {
            for (const ShadowVoice& v : f.voices) {
                if (!v.present) continue;
                const float y = cubic(v.p, v.t) * v.env / 32768.0f;
                // An envelope of 32,768 and a volume of 16,384 both mean unity, which keeps the
                // sum on the -1 to 1 scale that measure expects.
                l += y * v.vol_l / 16384.0f;
                r += y * v.vol_r / 16384.0f;
            }
            l *= f.main_l / 16384.0f * g_mon.gain;
            r *= f.main_r / 16384.0f * g_mon.gain;
        }
        g_shadow_out[i][0] = l;
        g_shadow_out[i][1] = r;
    }
    const bool was_active = g_mon.active;
    // Measuring must come before the overwrite below, otherwise an active shadow would be compared
    // with itself.
    for (int i = 0; i < n; ++i)
        measure(frames[i].left / 32768.0f, frames[i].right / 32768.0f, g_shadow_out[i][0], g_shadow_out[i][1]);
    if (was_active && !g_mon.active && g_mon.reason[0]) {
        std::memcpy(g_mon.last_reason, g_mon.reason, sizeof g_mon.reason);
        std::fprintf(stderr, "[spu_shadow] DEGRADED: reverting to canon SPU mix \xE2\x80\x94 %s\n", g_mon.reason);
        g_mon.reason[0] = '\0';
    }
    // Tested after measuring, so a verdict reached during this call applies to the whole call.
    if (!g_mon.active) return;
    for (int i = 0; i < n; ++i) {
        for (int c = 0; c < 2; ++c) {
            // The clamp is required: converting a float outside the int16_t range is undefined.
            const float x = std::clamp(g_shadow_out[i][c] * 32768.0f, -32768.0f, 32767.0f);
            (c ? frames[i].right : frames[i].left) = int16_t(x);
        }
    }
}

void spu_get_shadow_status(SpuShadowStatus* out) {
    if (!out) return;
    out->enabled = spu_shadow_enabled();
    // This is the monitor's last verdict, which stays as it was while the shadow is disabled.
    out->active = g_mon.active;
    out->calibrated = g_mon.calibrated;
    out->gain = g_mon.gain;
    out->failures = g_mon.failures;
    out->streak = g_mon.streak;
    out->required_streak = g_mon.required;
    out->degradations = g_mon.degradations;
    out->last_correlation = g_mon.last_correlation;
    out->last_ratio = g_mon.last_ratio;
    std::memcpy(out->last_reason, g_mon.last_reason, sizeof out->last_reason);
}
