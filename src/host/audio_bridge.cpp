// The audio bridge between the guest's 44,100 Hz frames and the device's
// pace: a ring of float frames read through a polyphase windowed-sinc
// filter at a fractional position, whose step a controller nudges so the
// ring's fill stays near its target. Pushes run on the main thread and
// pulls on the audio thread, both under the stream lock.
#include "host/audio.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

void audio_bridge_defaults(AudioBridgeConfig* c) {
    // A null config is ignored; otherwise every field is overwritten, so callers change individual
    // settings after this call.
    if (!c) return;
    *c = AudioBridgeConfig{2, 48000.0, 48000.0, 32, 512, 180.0, 280.0, 0.02, 0.0, 0.005, 75.0, 0.75, 1.0, {12.0, 235.0}};
}

// Checks run in the order of the returned codes, and nothing in the bridge is touched until all of
// them pass. Existing filter and ring pointers are overwritten without being freed, so a bridge
// already in use must go through audio_bridge_free first.
int audio_bridge_init(AudioBridge* b, const AudioBridgeConfig* c) {
    if (!b || !c) return 1;
    if (c->channels != 1 && c->channels != 2) return 2;
    if (c->taps < 4 || (c->taps & 1)) return 3;
    if (c->phases < 16) return 4;
    // Written as a negated comparison so that NaN is refused along with zero and negative rates.
    if (!(c->input_rate > 0) || !(c->output_rate > 0)) return 5;
    b->config = *c;
    b->half_taps = c->taps / 2;
    b->filter = nullptr;
    b->ring = nullptr;
    b->ring_frames = 0;
    b->written = 0;
    b->frames_pushed = b->frames_pulled = 0;
    b->last[0] = b->last[1] = 0.0f;
    b->underruns = 0;
    b->overflow_drops = 0;
    b->fill_ms = 0.0;
    b->reported_correction = 0.0;

    const double pi = 3.14159265358979323846;
    // The cutoff follows the lower of the two rates to keep aliasing down: 48000 to 48000 gives
    // 0.92, 96000 to 48000 gives 0.46.
    const double cutoff = 0.92 * (c->input_rate > c->output_rate ? c->output_rate / c->input_rate : 1.0);
    const size_t coefficients = size_t(c->phases) * size_t(c->taps);
    b->filter = static_cast<float*>(std::malloc(coefficients * sizeof(float)));
    if (!b->filter) return 6;
    const int half = b->half_taps;
    for (int p = 0; p < c->phases; ++p) {
        float* row = b->filter + size_t(p) * size_t(c->taps);
        double sum = 0.0;
        for (int j = 0; j < c->taps; ++j) {
            // Distance in input frames from tap j to the fractional read position. With 32 taps
            // and phase 0, tap 15 sits at 0 and tap 31 at 16, where the window is already zero.
            const double x = j - half + 1 - double(p) / c->phases;
            const double u = x / half;
            double w = 0.0;
            if (u > -1.0 && u < 1.0) {
                const double t = (u + 1.0) * pi;
                // Blackman window: u = 0 gives t = pi and a weight of 0.42 + 0.5 + 0.08 = 1.
                w = 0.42 - 0.5 * std::cos(t) + 0.08 * std::cos(2.0 * t);
            }
            const double y = x * cutoff;
            // The sinc's limit at zero is 1; computing it directly there would divide zero by
            // zero.
            const double s = (y > -1e-9 && y < 1e-9) ? 1.0 : std::sin(pi * y) / (pi * y);
            const double coefficient = s * cutoff * w;
            row[j] = float(coefficient);
            sum += coefficient;
        }
        // Each row is scaled to sum to 1, so the level does not change as the read position moves
        // between phases.
        if (sum > 1e-12) {
            const float scale = float(1.0 / sum);
            for (int j = 0; j < c->taps; ++j) row[j] *= scale;
        }
    }
    const double fill = std::max(c->target_fill_ms + 40.0, c->max_fill_ms);
    // Capacity leaves at least 40 ms above the target. With the defaults, 280 ms at 48000 Hz is
    // 13440 frames, plus 32 taps and 2, making 13474.
    b->ring_frames = c->taps + int64_t(fill * c->input_rate / 1000.0) + 2;
    b->ring = static_cast<float*>(std::calloc(size_t(b->ring_frames) * size_t(c->channels), sizeof(float)));
    if (!b->ring) {
        std::free(b->filter);
        b->filter = nullptr;
        return 7;
    }
    // The first position whose earliest tap, floor(read_pos) - half + 1, is frame 0 rather than a
    // negative index.
    b->read_pos = half - 1;
    b->filtered_error = 0.0;
    b->correction = 0.0;
    b->integral = 0.0;
    b->gain = 0.0;
    b->started = 0;
    b->step = c->input_rate / c->output_rate;
    return 0;
}

// Clearing the pointers makes a repeated free harmless and turns later pushes and pulls into
// no-ops.
void audio_bridge_free(AudioBridge* b) {
    if (!b) return;
    std::free(b->filter);
    std::free(b->ring);
    b->filter = nullptr;
    b->ring = nullptr;
}

void audio_bridge_push(AudioBridge* b, const StereoSample* frames, int count) {
    if (!b || !b->ring || !frames || count <= 0) return;
    const int ch = b->config.channels;
    for (int k = 0; k < count; ++k) {
        // When full, the reader skips one whole frame for each new one, which keeps its fractional
        // phase and favours recent audio.
        if (double(b->written) - b->read_pos >= double(b->ring_frames - 1)) {
            b->overflow_drops.fetch_add(1, std::memory_order_relaxed);
            b->read_pos += 1.0;
        }
        // written counts frames since init and does not wrap with the ring; only the slot index is
        // reduced modulo its size.
        float* slot = b->ring + size_t(b->written % uint64_t(b->ring_frames)) * size_t(ch);
        slot[0] = frames[k].left / 32768.0f;
        if (ch == 2) slot[1] = frames[k].right / 32768.0f;
        ++b->written;
    }
    b->frames_pushed += uint64_t(count);
}

// Called by audio_bridge_pull once per block, so the step stays constant within that block.
void audio_bridge_update_ratio(AudioBridge* b, int count) {
    const AudioBridgeConfig& c = b->config;
    // Clamped because read_pos starts ahead of written, which would otherwise give a negative
    // fill.
    const double fill = std::max(0.0, double(b->written) - b->read_pos) * 1000.0 / c.input_rate;
    b->fill_ms.store(fill, std::memory_order_relaxed);
    // Playback waits for the first full target fill; a later shortage does not clear the flag.
    if (fill >= c.target_fill_ms) b->started = 1;
    const double dt = std::clamp(count * 1000.0 / c.output_rate, 0.1, 100.0);
    // Relative error: a fill of 90 ms against a target of 180 gives -0.5. Inside the dead band it
    // becomes 0, so small jitter does not move the pitch.
    double e = (fill - c.target_fill_ms) / c.target_fill_ms;
    if (fill > c.target_fill_ms - c.dead_band_ms && fill < c.target_fill_ms + c.dead_band_ms) e = 0.0;
    // One-pole low-pass weighted by block length: 512 frames at 48000 Hz are about 10.7 ms, so
    // with 75 ms smoothing roughly an eighth of the difference is taken.
    b->filtered_error += dt / (dt + c.smoothing_ms) * (e - b->filtered_error);
    double d = b->filtered_error * c.kp + b->integral;
    // The integral winds only while d is not pinned in the error's direction.
    const bool advance = d > c.max_correction ? b->filtered_error < 0
                                              : !(d < -c.max_correction && b->filtered_error <= 0);
    if (advance) {
        b->integral = std::clamp(b->integral + dt / 1000.0 * c.ki * b->filtered_error, -c.max_correction,
                                 c.max_correction);
    }
    d = std::clamp(d, -c.max_correction, c.max_correction);
    // Limits how fast the pitch may drift: at 0.75 percent per second, reaching a correction of
    // 0.005 takes about two thirds of a second.
    const double slew = c.max_slew / 100.0 * dt / 1000.0;
    b->correction += std::clamp(d - b->correction, -slew, slew);
    b->reported_correction.store(b->correction, std::memory_order_relaxed);
    // A ring that is too full gives a positive correction and a larger step, so it drains faster.
    b->step = c.input_rate / c.output_rate * (1.0 + b->correction);
}

void audio_bridge_pull(AudioBridge* b, int16_t* out, int count) {
    if (!b || !b->ring || !out || count <= 0) return;
    audio_bridge_update_ratio(b, count);
    const AudioBridgeConfig& c = b->config;
    const int ch = c.channels, taps = c.taps, half = b->half_taps;
    // Gain change per frame for a 3 ms fade, 144 frames at 48000 Hz.
    const double ramp = 1.0 / (0.003 * c.output_rate);
    for (int k = 0; k < count; ++k) {
        const double i = std::floor(b->read_pos);
        double target = 0.0;
        // Every tap, from i - half + 1 to i + half, must fall on a frame already written.
        if (b->started && i + half < double(b->written) && i - half + 1 >= 0) {
            const int row = std::min(int((b->read_pos - i) * c.phases), c.phases - 1);
            const float* coef = b->filter + size_t(row) * size_t(taps);
            const uint64_t first = uint64_t(i) - uint64_t(half) + 1;
            for (int s = 0; s < ch; ++s) {
                float acc = 0.0f;
                for (int j = 0; j < taps; ++j)
                    acc += coef[j] * b->ring[size_t((first + uint64_t(j)) % uint64_t(b->ring_frames)) * size_t(ch) + s];
                // Kept so that a shortage fades out from the last sample instead of cutting to
                // zero.
                b->last[s] = acc;
            }
            b->read_pos += b->step;
            target = 1.0;
        } else if (b->started && i + half >= double(b->written)) {
            // Counts output frames lacking input, not separate gaps; read_pos stays put meanwhile.
            b->underruns.fetch_add(1, std::memory_order_relaxed);
        }
        if (b->gain < target) b->gain = std::min(target, b->gain + ramp);
        else if (b->gain > target) b->gain = std::max(target, b->gain - ramp);
        for (int s = 0; s < ch; ++s) {
            // Filter overshoot can pass full scale, so clamping must come before the 16-bit
            // conversion.
            const double v = std::clamp(double(b->last[s]) * b->gain * 32768.0, -32768.0, 32767.0);
            out[k * ch + s] = int16_t(std::lrint(v));
        }
    }
    b->frames_pulled += uint64_t(count);
}
