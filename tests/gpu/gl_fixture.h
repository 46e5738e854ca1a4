// OpenGL backend tests run on a surfaceless EGL context (no window, no
// display server). The fixture selects the "opengl" backend over a freshly
// reset GPU at a chosen internal scale, and can run the same GP0 words
// through the software backend for comparison.
#pragma once

#include "gpu/gl_backend.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "gpu/vram.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

namespace gltest {

inline bool g_live = false;
inline int g_scale = 0;  // scale asked of the live pipeline

// Brings up the pipeline at `scale` on a fresh surfaceless context; false
// when this system has no EGL device.
inline bool start_pipeline(int scale) {
    if (g_live && g_scale == scale && gl_ready()) return true;
    if (g_live) {
        gl_shutdown();  // the context stays for the next pipeline
        g_live = false;
    }
    const GlHostContext* host = gl_egl_open();
    if (!host) return false;
    const RendererBackend* record = gl_backend_table();
    record->set_internal_scale(scale);
    if (!gl_init(host)) {
        ADD_FAILURE() << "an EGL context exists but the GL pipeline did not come up";
        return false;
    }
    g_scale = scale;
    g_live = true;
    return true;
}

// The context ends with the test program's run, before the process exits,
// so that the driver's threads are gone when the leak checker looks.
class GlEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        if (g_live) gl_shutdown();
        g_live = false;
        gl_egl_close();
    }
};
inline ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new GlEnvironment);

// Pixels of a VRAM copy that differ by more than `tolerance` in any 5-bit
// channel or in the mask bit, described for the failure message.
// With `edges` set, pixels next to the background (value 0) in either
// picture are left out: the two rasterisers may cover edges differently.
inline bool near_background(const std::vector<uint16_t>& p, size_t i) {
    const int x = int(i % VRAM_WIDTH), y = int(i / VRAM_WIDTH);
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            const int nx = x + dx, ny = y + dy;
            if (nx >= 0 && ny >= 0 && nx < VRAM_WIDTH && ny < VRAM_HEIGHT && p[size_t(ny) * VRAM_WIDTH + nx] == 0)
                return true;
        }
    return false;
}

// Whether two pixels agree in the mask bit and within `tolerance` per channel.
inline bool alike(uint16_t a, uint16_t b, int tolerance) {
    if ((a & 0x8000) != (b & 0x8000)) return false;
    for (int sh = 0; sh < 15; sh += 5)
        if (std::abs(int(a >> sh & 31) - int(b >> sh & 31)) > tolerance) return false;
    return true;
}

// Whether a value like v stands in picture p at pixel i or a neighbour.
inline bool near_value(const std::vector<uint16_t>& p, size_t i, uint16_t v, int tolerance) {
    const int x = int(i % VRAM_WIDTH), y = int(i / VRAM_WIDTH);
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            const int nx = x + dx, ny = y + dy;
            if (nx >= 0 && ny >= 0 && nx < VRAM_WIDTH && ny < VRAM_HEIGHT &&
                alike(p[size_t(ny) * VRAM_WIDTH + nx], v, tolerance))
                return true;
        }
    return false;
}

// How far the two rasterisers may disagree on which pixels a primitive covers.
enum class Cover {
    exact,
    edges,    // pixels next to the background may differ
    shifted,  // a pixel may stand one pixel away in the other picture
};

inline std::string compare(const std::vector<uint16_t>& want, const std::vector<uint16_t>& got, int tolerance,
                           Cover cover, int* count) {
    std::string text;
    int n = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        const uint16_t a = want[i], b = got[i];
        if (a == b) continue;
        if (cover == Cover::edges && (near_background(want, i) || near_background(got, i))) continue;
        if (cover == Cover::shifted && near_value(got, i, a, tolerance) && near_value(want, i, b, tolerance)) continue;
        if (alike(a, b, tolerance)) continue;
        if (++n <= 8) {
            char line[96];
            std::snprintf(line, sizeof line, " (%zu,%zu) software %04X opengl %04X;", i % VRAM_WIDTH,
                          i / VRAM_WIDTH, a, b);
            text += line;
        }
    }
    *count = n;
    return text;
}

}  // namespace gltest

class GlTest : public ::testing::Test {
protected:
    // Uses the pipeline at `scale`; skips the test when there is no EGL
    // device on this system.
    bool use_gl(int scale) {
        if (!gltest::start_pipeline(scale)) return false;
        render_provide_opengl_backend(gl_backend_table());
        render_select_backend(RENDERER_OPENGL);
        gpu_set_links(nullptr);
        gpu_reset(1);
        gl_reload_vram();  // the cleared CPU VRAM is what GL starts from
        open_area();
        return true;
    }
    void use_software() {
        render_select_backend(RENDERER_SOFTWARE);
        gpu_set_links(nullptr);
        gpu_reset(1);
        open_area();
    }
    void TearDown() override {
        render_select_backend(RENDERER_SOFTWARE);
        render_provide_opengl_backend(nullptr);
        gpu_set_links(nullptr);
        gpu_reset(1);
    }

    static void gp0(const std::vector<uint32_t>& words) {
        for (uint32_t w : words) gpu_write_gp0(w);
    }
    static void gp0(std::initializer_list<uint32_t> words) {
        for (uint32_t w : words) gpu_write_gp0(w);
    }
    static void open_area() { gp0({0xE3000000u, 0xE4000000u | 511u << 10 | 1023u, 0xE5000000u}); }
    // VRAM as the current backend presents it to the CPU.
    static std::vector<uint16_t> vram() {
        std::vector<uint16_t> out(VRAM_PIXELS);
        render_download_rect(0, 0, VRAM_WIDTH, VRAM_HEIGHT, out.data());
        return out;
    }
    static std::vector<uint16_t> run_software(const std::vector<uint32_t>& words);
};

#define GL_OR_SKIP(scale)                                                                       \
    do {                                                                                        \
        if (!use_gl(scale)) {                                                                   \
            if (::testing::Test::HasFailure()) return;                                          \
            GTEST_SKIP() << "no EGL device on this system: the OpenGL backend cannot run here"; \
        }                                                                                       \
    } while (0)

inline std::vector<uint16_t> GlTest::run_software(const std::vector<uint32_t>& words) {
    render_select_backend(RENDERER_SOFTWARE);
    gpu_set_links(nullptr);
    gpu_reset(1);
    open_area();
    gp0(words);
    return vram();
}
