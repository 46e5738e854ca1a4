// A renderer backend that records every drawing call as text, and a fixture
// that puts it in place over a freshly reset GPU with no machine links.
#pragma once

#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "gpu/sw_backend.h"
#include "gpu/vram.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace rec {

// One string per recorded call, oldest first. The variables here are inline so that every test
// file including this header shares one log, and they sit at namespace scope because the
// captureless lambdas below have nowhere else to keep state.
inline std::vector<std::string> calls;
// Stays null until a backend is handed its VRAM pointer; read_pixel answers 0 until then.
inline uint16_t* vram = nullptr;
// When set, read_pixel answers from VRAM as a real backend would.
inline bool log_reads = false;

// Lines longer than 255 characters are cut by vsnprintf, which still terminates them, so a very
// long call would fail a comparison rather than overrun the buffer.
inline void log(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    calls.emplace_back(buf);
}

// The entries are matched to RendererBackend's members by position alone, so a member added or
// moved there needs the same change here. The lambdas capture nothing, which lets them convert to
// plain function pointers.
inline const RendererBackend record = {
    "recording",
    [](uint16_t* v) { vram = v; },
    [](int) {},
    [] { return 1; },
    [](int) {},
    [] { return 0; },
    [](int s, int m) { log("blend(%d,%d)", s, m); },
    [](int f, int c) { log("mask(%d,%d)", f, c); },
    [](uint32_t w) { log("texwin(%05X)", w); },
    [](int r, int g, int b, int raw) { log("mod(%d,%d,%d,%d)", r, g, b, raw); },
    [](int e, int x0, int y0, int x1, int y1, int x2, int y2) {
        // Logged only when switched on, so expected lists need no entry for calls that merely turn
        // it off.
        if (e) log("subpix(%d,%d,%d,%d,%d,%d)", x0, y0, x1, y1, x2, y2);
    },
    [](int e, float a, float b, float c) {
        if (e) log("w(%.3f,%.3f,%.3f)", a, b, c);
    },
    [](int x, int y, int w, int h, uint16_t c) { log("fill(%d,%d,%d,%d,%04X)", x, y, w, h, c); },
    [](int sx, int sy, int dx, int dy, int w, int h) { log("copy(%d,%d,%d,%d,%d,%d)", sx, sy, dx, dy, w, h); },
    [](int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c) {
        log("tri(%d,%d,%d,%d,%d,%d,%04X)", x0, y0, x1, y1, x2, y2, c);
    },
    [](int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2, uint16_t c2) {
        log("gtri(%d,%d,%04X,%d,%d,%04X,%d,%d,%04X)", x0, y0, c0, x1, y1, c1, x2, y2, c2);
    },
    [](int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2, int v2, int cx, int cy,
       int tp) {
        log("ttri(%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,clut=%d,%d,tp=%03X)", x0, y0, u0, v0, x1, y1, u1, v1, x2, y2,
            u2, v2, cx, cy, tp);
    },
    [](int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1, uint32_t c1, int x2, int y2,
       int u2, int v2, uint32_t c2, int cx, int cy, int tp, int raw) {
        log("gttri(%d,%d,%d,%d,%06X,%d,%d,%d,%d,%06X,%d,%d,%d,%d,%06X,clut=%d,%d,tp=%03X,raw=%d)", x0, y0, u0, v0,
            c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, cx, cy, tp, raw);
    },
    [](int x, int y, int w, int h, uint16_t c) { log("rect(%d,%d,%d,%d,%04X)", x, y, w, h, c); },
    [](int x, int y, int w, int h, int u, int v, int cx, int cy, int tp) {
        log("trect(%d,%d,%d,%d,%d,%d,clut=%d,%d,tp=%03X)", x, y, w, h, u, v, cx, cy, tp);
    },
    [](int x, int y, int w, int h, int u0, int v0, int u1, int v1, int cx, int cy, int tp) {
        log("trects(%d,%d,%d,%d,%d,%d,%d,%d,clut=%d,%d,tp=%03X)", x, y, w, h, u0, v0, u1, v1, cx, cy, tp);
    },
    [](int x0, int y0, int x1, int y1, uint16_t c) { log("line(%d,%d,%d,%d,%04X)", x0, y0, x1, y1, c); },
    [](int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
        log("gline(%d,%d,%04X,%d,%d,%04X)", x0, y0, c0, x1, y1, c1);
    },
    [](uint32_t*, int, int, int, int, int) { return 0; },
    [](uint32_t*, int, int, int, int, int) { return 0; },
    [](int, int, uint16_t) {},
    [](int x, int y) -> uint16_t {
        if (log_reads) log("read(%d,%d)", x, y);
        // Coordinates wrap as VRAM does: x = 1025 reads column 1 and y = 512 reads row 0.
        return vram ? vram[(y & 511) * VRAM_WIDTH + (x & 1023)] : 0;
    },
    [](int x, int y, int w, int h, const uint16_t*) { log("upload(%d,%d,%d,%d)", x, y, w, h); },
    [](int, int, int, int, uint16_t*) {},
    [](int x1, int y1, int x2, int y2) { log("area(%d,%d,%d,%d)", x1, y1, x2, y2); },
    [](int* a, int* b, int* c, int* d) { *a = *b = *c = *d = 0; },
    [](int x, int y) { log("offset(%d,%d)", x, y); },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace rec

class GpuTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The order matters: the recorder must be provided before it can be selected, and the log
        // is cleared last so that nothing the selection or the reset recorded reaches a test.
        gpu_set_links(nullptr);
        render_provide_opengl_backend(&rec::record);
        render_select_backend(RENDERER_OPENGL);
        gpu_reset(1);
        rec::calls.clear();
        rec::log_reads = false;
    }
    void TearDown() override {
        // Switches away from the recorder before withdrawing it, so the selected backend is not
        // the one being removed.
        render_select_backend(RENDERER_SOFTWARE);
        render_provide_opengl_backend(nullptr);
        gpu_set_links(nullptr);
        gpu_reset(1);
    }

    // Words go in one at a time, so a command may be split over several calls and completed later.
    static void gp0(std::initializer_list<uint32_t> words) {
        for (uint32_t w : words) gpu_write_gp0(w);
    }
    // Drawing area covering all of VRAM, no offset; the log starts empty.
    static void open_area() {
        // Corners are packed as y << 10 | x and are inclusive: 511 and 1023 name the last row and
        // column.
        gp0({0xE3000000u, 0xE4000000u | 511u << 10 | 1023u});
        rec::calls.clear();
    }
    // Returns the log without the blend and mod lines, for tests that care only about the drawing;
    // rfind with position 0 is a prefix test. Mask, area and other state lines remain.
    static std::vector<std::string> draws() {
        std::vector<std::string> out;
        for (const auto& c : rec::calls)
            if (c.rfind("blend", 0) != 0 && c.rfind("mod", 0) != 0) out.push_back(c);
        return out;
    }
    // Returns a reference, so tests can also plant pixels directly. It does not wrap: x must be 0
    // to 1023 and y 0 to 511.
    static uint16_t& px(int x, int y) { return gpu_vram()[y * VRAM_WIDTH + x]; }
};
