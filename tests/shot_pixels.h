// Reading a screenshot back in a test: the PNG decoded to RGB bytes, and
// how many pixels of a rectangle are near a colour.
#pragma once

#include <stb/stb_image.h>

#include <cstdlib>
#include <filesystem>

// A PNG decoded to 3 bytes a pixel; px is null when it could not be read.
struct Shot {
    int w = 0, h = 0;
    unsigned char* px = nullptr;
    explicit Shot(const std::filesystem::path& p) {
        int n = 0;
        px = stbi_load(p.c_str(), &w, &h, &n, 3);
    }
    ~Shot() { stbi_image_free(px); }
    Shot(const Shot&) = delete;
    Shot& operator=(const Shot&) = delete;
};

// Pixels in [x0,x1) x [y0,y1) within 40 of the colour on every channel.
inline int count_near(const unsigned char* px, int w, int x0, int y0, int x1, int y1, unsigned rgb) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const unsigned char* p = px + (static_cast<size_t>(y) * w + x) * 3;
            const int r = (rgb >> 16) & 255, g = (rgb >> 8) & 255, b = rgb & 255;
            if (std::abs(p[0] - r) < 40 && std::abs(p[1] - g) < 40 && std::abs(p[2] - b) < 40) ++n;
        }
    return n;
}

// A pixel of the demo's pad square: yellow (224, 224, 0) with no blue at
// all. Nothing else of the scene has that colour: the cube's yellow face
// keeps a quarter of its blue even in shadow, the texts are paler.
inline bool is_demo_square_pixel(const unsigned char* p) {
    return std::abs(p[0] - 224) <= 2 && std::abs(p[1] - 224) <= 2 && p[2] <= 2;
}
