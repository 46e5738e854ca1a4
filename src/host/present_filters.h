// Picture treatments of the software present path: 60 FPS smoothing for
// games that draw 30 distinct frames a second, and the optional 50% blend
// with the previous frame. Both work in place on 0xFFRRGGBB pixels.
#pragma once

#include <cstdint>
#include <vector>

class Smooth60 {
public:
    // Returns true when this frame was shown as a blend of the last two.
    bool apply(uint32_t* pixels, int width, int height, bool enabled);
    void reset() { valid_ = false; duplicate_pending_ = false; }

private:
    std::vector<uint32_t> history_;
    uint64_t hash_ = 0;
    int w_ = 0, h_ = 0;
    bool valid_ = false;
    bool duplicate_pending_ = false;
    bool announced_ = false;
};

class FrameBlend {
public:
    static constexpr uint32_t kMaxPixels = 0x50000;
    // Blends with the stored frame when it has the same pixel count; larger
    // frames pass unblended.
    void apply(uint32_t* pixels, uint32_t count);

private:
    std::vector<uint32_t> previous_ = std::vector<uint32_t>(kMaxPixels);
    uint32_t count_ = 0;
};

inline uint32_t blend_half(uint32_t a, uint32_t b) {
    return (((a >> 1) & 0x7F7F7Fu) + ((b >> 1) & 0x7F7F7Fu)) | 0xFF000000u;
}
