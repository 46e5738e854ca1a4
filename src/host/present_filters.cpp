/*
 * Two in-place filters that each keep an unblended copy of an earlier frame. Smooth60 looks for
 * pictures presented twice: a repeat arms it, and the next changed picture becomes its midpoint
 * with the stored one, so A A B B is shown as A A AB B. FrameBlend averages a frame with the
 * stored one of equal pixel count. Neither stores its blended output, so blends do not accumulate.
 */
#include "host/present_filters.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

uint64_t sample_hash(const uint32_t* p, uint32_t n, uint32_t stride) {
    uint64_t hash = 0x14650FB0739D0383ull;
    for (uint32_t i = 0; i < n; i += stride) hash = (hash ^ p[i]) * 0x100000001B3ull;
    return (hash ^ n) * 0x100000001B3ull;
}

int channel_delta(uint32_t a, uint32_t b) {
    const int dr = std::abs(int((a >> 16) & 0xFF) - int((b >> 16) & 0xFF));
    const int dg = std::abs(int((a >> 8) & 0xFF) - int((b >> 8) & 0xFF));
    const int db = std::abs(int(a & 0xFF) - int(b & 0xFF));
    return dr + dg + db;
}

}  // namespace

bool Smooth60::apply(uint32_t* p, int w, int h, bool enabled) {
    if (!enabled || !p || w <= 0 || h <= 0) {
        valid_ = false;
        return false;
    }
    const uint32_t n = uint32_t(w) * uint32_t(h);
    // Large frames are hashed thinly: 320x240 is 76800 pixels, so the stride is 18 and 4267 pixels
    // are sampled.
    const uint32_t stride = n > 8191 ? n >> 12 : 1;
    const uint64_t hash = sample_hash(p, n, stride);
    if (!valid_ || w != w_ || h != h_) {
        history_.assign(p, p + n);
        hash_ = hash;
        w_ = w;
        h_ = h;
        valid_ = true;
        duplicate_pending_ = false;
        return false;
    }
    // The hash sees only the sampled pixels, so a match needs the full compare; a mismatch skips
    // that cost.
    if (hash == hash_ && std::memcmp(p, history_.data(), size_t(n) * 4) == 0) {
        duplicate_pending_ = true;
        return false;
    }
    if (!duplicate_pending_) {
        hash_ = hash;
        std::memcpy(history_.data(), p, size_t(n) * 4);
        return false;
    }
    // The previous frame repeated its predecessor: show the midpoint unless
    // this is a scene cut, where a blend would only smear two pictures.
    uint64_t sum = 0, samples = 0, big = 0;
    for (uint32_t i = 0; i < n; i += stride) {
        const int v = channel_delta(p[i], history_[i]);
        sum += uint64_t(v);
        ++samples;
        if (v > 320) ++big;
    }
    duplicate_pending_ = false;
    hash_ = hash;
    // A cut needs over three quarters of the samples to differ by more than 320, and a mean above
    // 360 out of a possible 765.
    if (samples && big * 4 > samples * 3 && sum > 360 * samples) {
        std::memcpy(history_.data(), p, size_t(n) * 4);
        return false;
    }
    if (!announced_) {
        std::printf("kelvane: 60 FPS smoothing active (guest timing preserved)\n");
        announced_ = true;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t old = history_[i];
        // Keeps the unblended pixel, so the next frame is compared with what was drawn, not with
        // what was shown.
        history_[i] = p[i];
        p[i] = blend_half(old, p[i]);
    }
    return true;
}

void FrameBlend::apply(uint32_t* p, uint32_t n) {
    if (!p || n == 0 || n > kMaxPixels) return;
    if (n == count_) {
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t cur = p[i];
            p[i] = blend_half(previous_[i], cur);
            previous_[i] = cur;
        }
        return;
    }
    std::memcpy(previous_.data(), p, size_t(n) * 4);
    count_ = n;
}
