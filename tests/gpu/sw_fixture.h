// Common set-up for software renderer tests: cleared VRAM attached to the
// software backend at scale 1 with no side buffers and no pending one-shot
// vertex records.
#pragma once

#include "gpu/renderer.h"
#include "gpu/sw_backend.h"
#include "gpu/vram.h"

#include <gtest/gtest.h>

#include <cstring>

class SwTest : public ::testing::Test {
protected:
    const RendererBackend& sw = sw_backend_record;
    uint16_t* vram = gpu_vram();

    void SetUp() override { reset(1); }
    void TearDown() override { reset(1); }

    void reset(int scale) {
        std::memset(vram, 0, sizeof(uint16_t) * VRAM_PIXELS);
        sw.set_internal_scale(scale);
        sw.set_wide_geometry(0, 0);
        sw.attach_vram(vram);
        sw.set_subpixel_vertices(0, 0, 0, 0, 0, 0, 0);
        sw.set_vertex_w(0, 0, 0, 0);
        sw_set_backdrop_stretch(1, 0);
    }

    uint16_t& px(int x, int y) { return vram[y * VRAM_WIDTH + x]; }
};

inline uint16_t rgb15(int r, int g, int b) { return uint16_t(r | g << 5 | b << 10); }
