// Presentation of the OpenGL backend's frames into the window.
#include "gpu/gl_present.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/gl_backend.h"
#include "gpu/gl_cadence.h"
#include "gpu/gl_internal.h"
#include "platform/clock.h"
#include "platform/env.h"

namespace {

// The values 0 to 3 also go into the diagnostic records as their kind. kNone equals no kind that a
// present passes, so storing it in last_kind makes the next unchanged-frame test fail.
enum PresentKind { kNone = -1, kDisplay = 0, kWide = 1, kImage = 2, kBlank = 3 };

// Shared by the present paths. Each cached texture sits beside the size it was last specified
// with, and the two must change together: a texture is only re-specified when its stored size
// differs from the new one.
struct PresentState {
    const GlPresentHost* host = nullptr;
    int aspect_num = 4, aspect_den = 3;
    int image_filter = 0;
    int last_kind = kNone;
    int last_x = 0, last_y = 0, last_w = 0, last_h = 0;
    // Presents still to be made before an unchanged frame may be skipped. Finished presents count
    // it down to 0, and gl_reset_present_history sets it back to 8.
    int countdown = 8;
    uint64_t skipped = 0, presented = 0;
    uint64_t marked_base = 0;  // tile events already reported
    GLuint image_tex = 0;
    int image_w = 0, image_h = 0;
    GLuint osd_tex = 0;
    int osd_w = 0, osd_h = 0;
    GLuint kept_tex = 0;
    int kept_w = 0, kept_h = 0;
    bool kept = false;
    int kept_kind = 1;  // 1 a copy of the window, 2 a scaled display region
    int kept_4_3 = 0, kept_filter = 0;
    float kept_uv[4] = {0.0f, 0.0f, 1.0f, 1.0f};  // the part of the copy a redraw shows
    GLuint bezel_tex = 0;
} g_present;

// The two newest captures and the pacing of the presents mixed from them. presents and guest are
// rates per second, and both are 0 while blending is off.
struct BlendState {
    bool enabled = false, hold = false;
    int mode = 0;
    double host_hz = 0, presents = 0, guest = 0;
    GLuint tex[2] = {0, 0};
    // captured counts the usable frames and stops at 2; prev and curr are indexes into tex and
    // mean nothing while captured is 0.
    int captured = 0, prev = 0, curr = 0;
    int sw = 0, sh = 0;
    int force_4_3 = -1, wide = -1, filter = 0;
    CadenceTracker tracker;
    uint64_t captures = 0, blended = 0;
} g_blend;

// Has to stay a power of two, because slots are picked by masking with kRingSize - 1.
constexpr uint64_t kRingSize = 4096;
GlPresentRecord g_ring[kRingSize];
// Counts every record ever appended, so it is also the sequence number the next one gets. Record
// 4097 goes into slot 1, over record 1.
uint64_t g_ring_total = 0;
EnvFlag g_probe_env{"PSX_GL_PRESENT_PROBE", EnvBool::OnIfOne};

int16_t clamp16(int v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }

// Appends the record of a present (before its frame end, so that the back
// buffer still holds what was drawn).
void present_probe(int kind, int sx, int sy, int sw, int sh, const GlBox& vp) {
    GlPresentRecord& r = g_ring[g_ring_total & (kRingSize - 1)];
    r = GlPresentRecord{};
    r.frame = static_cast<uint32_t>(g_gl.frame);
    r.ms = static_cast<uint32_t>(platform_ticks_ms());
    r.kind = static_cast<uint8_t>(kind);
    const int src[4] = {sx, sy, sw, sh}, view[4] = {vp.x, vp.y, vp.w, vp.h};
    for (int i = 0; i < 4; ++i) {
        r.src[i] = clamp16(src[i]);
        r.viewport[i] = clamp16(view[i]);
    }
    ++g_ring_total;
    // Everything below reads back from GL, which makes the CPU wait for the GPU, so it runs only
    // on request. The fields above are filled for each record.
    if (!g_probe_env.get()) return;
    r.gl_error = static_cast<uint16_t>(gl.GetError());
    uint8_t px[4] = {};
    gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
    if (vp.w > 0 && vp.h > 0) {
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, g_present.host->window_framebuffer ? g_present.host->window_framebuffer() : 0);
        // The middle of the picture's box, not of the window: a box at x = 160 that is 960 wide is
        // read at column 640.
        gl.ReadPixels(vp.x + vp.w / 2, vp.y + vp.h / 2, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, px);
        r.r = px[0], r.g = px[1], r.b = px[2];
    }
    if (kind == 0 && sw > 0 && sh > 0) {
        // Source coordinates are VRAM pixels and the target is s times larger: x = 0 and w = 320
        // at scale 2 read column 320.
        const int s = g_gl.scale;
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, g_gl.hr_fbo);
        gl.ReadPixels((sx + sw / 2) * s, (sy + sh / 2) * s, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, px);
        r.src_r = px[0], r.src_g = px[1], r.src_b = px[2];
        r.src_probed = 1;
    }
}

// Drops the captures but keeps the texture names. The zeroed size can't match a real capture, so
// the next one specifies both textures again and starts from slot 0.
void forget_blend_history() {
    g_blend.captured = 0;
    g_blend.sw = g_blend.sh = 0;
    g_blend.wide = -1;
    pacer_cadence_reset(&g_blend.tracker);
}

// The host is tested here because the helpers below use g_present.host without checking it. Call
// them only after this has returned true.
bool can_present() { return g_gl.host && g_present.host && gl_begin(); }

// The outputs are zeroed before the call and clamped after it, so callers get 0 rather than a
// negative size.
void window_size(int* w, int* h) {
    *w = *h = 0;
    g_present.host->window_size(w, h);
    *w = std::max(*w, 0);
    *h = std::max(*h, 0);
}

GLuint window_fbo() { return g_present.host->window_framebuffer ? g_present.host->window_framebuffer() : 0; }

void draw_bezel(int ww, int wh, const GlBox& box);

// Default framebuffer over the whole window, no tests; black when the box
// leaves part of it uncovered (or always).
void begin_window(int ww, int wh, const GlBox& box, bool always_clear) {
    // Scissor and colour mask also limit glClear, so they are reset before the clear below;
    // otherwise parts of the old picture could stay in the bars.
    gl_neutral_state();
    gl.BindFramebuffer(GL_FRAMEBUFFER, window_fbo());
    gl.Disable(GL_SCISSOR_TEST);
    gl.Disable(GL_BLEND);
    gl.Disable(GL_STENCIL_TEST);
    gl.Disable(GL_DEPTH_TEST);
    gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    gl.Viewport(0, 0, ww, wh);
    // A 4:3 picture in a 1280x720 window has a 960x720 box at x = 160, which leaves bars and so
    // needs the clear. A box that covers the window is overdrawn completely.
    if (always_clear || box.x > 0 || box.y > 0 || box.w < ww || box.h < wh) {
        gl.ClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        gl.Clear(GL_COLOR_BUFFER_BIT);
    }
    // Goes after the clear, which would erase it, and before the caller draws the picture over it.
    draw_bezel(ww, wh, box);
}

// Leaves unit 0 active with the texture bound, and draw_textured relies on that. Filter and wrap
// are stored in the texture object, so they still hold when it is later bound to another unit.
void set_filter(GLuint texture, bool linear) {
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, texture);
    const GLint f = linear ? GL_LINEAR : GL_NEAREST;
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

// One full-viewport triangle of `texture` through the present program.
void draw_textured(GLuint texture, bool linear, const GlBox& vp, float u0, float v0, float u1, float v1, int sharp,
                   float tw, float th) {
    // sharp 1 and 2 pick entries 0 and 1 of the sharp programs; any other value takes the plain
    // one.
    const GLuint p = sharp == 1 || sharp == 2 ? g_gl.present_sharp_prog[sharp - 1] : g_gl.present_prog;
    gl.Viewport(vp.x, vp.y, vp.w, vp.h);
    set_filter(texture, linear);
    gl.UseProgram(p);
    gl.Uniform1i(gl.GetUniformLocation(p, "u_tex"), 0);
    gl.Uniform2f(gl.GetUniformLocation(p, "u_tex_size"), tw, th);
    // Window pixels per source texel: a 960 pixel wide box showing a 320 texel image gives 3.0.
    // Callers that pass a width of 0 get 1.0 instead of a division by zero.
    gl.Uniform1f(gl.GetUniformLocation(p, "u_sharp_scale"), tw > 0 ? static_cast<float>(vp.w) / tw : 1.0f);
    gl.Uniform4f(gl.GetUniformLocation(p, "u_uv_rect"), u0, v0, u1, v1);
    // The draw uses no vertex attributes, but a core profile context still needs a vertex array
    // object bound.
    gl.BindVertexArray(g_gl.empty_vao);
    gl.DrawArrays(GL_TRIANGLES, 0, 3);
}

// The artwork over the whole window, under a picture that does not cover it.
void draw_bezel(int ww, int wh, const GlBox& box) {
    if (!g_present.bezel_tex || ww <= 0 || wh <= 0) return;
    // A picture that covers the window would hide the artwork completely, so the draw is saved.
    if (box.x <= 0 && box.y <= 0 && box.w >= ww && box.h >= wh) return;
    // Image row 0 is the top: the uv rectangle runs top to bottom.
    draw_textured(g_present.bezel_tex, true, GlBox{0, 0, ww, wh}, 0.0f, 0.0f, 1.0f, 1.0f, 0, 0.0f, 0.0f);
}

// Copies a w x h region of a framebuffer into the last-frame texture,
// re-specified only when the size changes.
void copy_to_kept(GLuint framebuffer, int x, int y, int w, int h) {
    PresentState& p = g_present;
    if (!p.kept_tex) gl.GenTextures(1, &p.kept_tex);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, p.kept_tex);
    if (p.kept_w != w || p.kept_h != h) {
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        p.kept_w = w;
        p.kept_h = h;
    }
    // Only the read binding changes. The draw binding stays on the window, so present_region can
    // copy after begin_window and then draw straight away.
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
    gl.CopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, x, y, w, h);
    p.kept = true;
}

// The window as it was just drawn, for the paused redraw of pictures the
// CPU handed over.
void keep_window_frame(int ww, int wh) {
    PresentState& p = g_present;
    // Without a window area the previously kept picture stays in place.
    if (ww <= 0 || wh <= 0) return;
    copy_to_kept(window_fbo(), 0, 0, ww, wh);
    p.kept_kind = 1;
}

// The displayed region itself (VRAM row order) at the internal scale, for
// the paused redraw: a sixteenth of the window's pixels at 1x in a
// 1280x960 window, where a copy of the window cost a software GL driver a
// full-window pass every frame. `centres`: sampled from the first to the
// last texel centre, as the direct present does; the blended paths sample
// the whole capture.
void keep_region_frame(GLuint framebuffer, int x, int y, int w, int h, int force_4_3, int filter, bool centres) {
    PresentState& p = g_present;
    // The arguments are VRAM pixels; the texture gets the scaled size, so a 320x240 region at
    // scale 2 is kept as 640x480.
    const int s = g_gl.scale, sw = w * s, sh = h * s;
    if (sw <= 0 || sh <= 0) return;
    copy_to_kept(framebuffer, x * s, y * s, sw, sh);
    p.kept_kind = 2;
    p.kept_4_3 = force_4_3;
    p.kept_filter = filter;
    // The inset is half a VRAM pixel, since w and h are unscaled here: w = 320 gives 0.0015625, so
    // u runs from there to 0.9984375.
    const float du = centres ? 0.5f / static_cast<float>(w) : 0.0f, dv = centres ? 0.5f / static_cast<float>(h) : 0.0f;
    p.kept_uv[0] = du;
    p.kept_uv[1] = dv;
    p.kept_uv[2] = 1.0f - du;
    p.kept_uv[3] = 1.0f - dv;
}

// The kept region into the box, as it was presented.
void draw_kept(const GlBox& box) {
    // Depends on keep_region_frame having set the filter and uv rectangle. The window copy of kind
    // 1 is bottom-up and is drawn by gl_represent_last itself.
    const PresentState& p = g_present;
    draw_textured(p.kept_tex, p.kept_filter != 0, box, p.kept_uv[0], p.kept_uv[1], p.kept_uv[2], p.kept_uv[3], 0, 0.0f,
                  0.0f);
}

// A w x h region of `framebuffer` (VRAM row order, scaled) into the box:
// drawn from the kept copy, so that the paused redraw is the same draw.
void present_region(GLuint framebuffer, int x, int y, int w, int h, int force_4_3, int filter, const GlBox& box) {
    keep_region_frame(framebuffer, x, y, w, h, force_4_3, filter, true);
    draw_kept(box);
}

// 0xAARRGGBB pixels into `tex`, re-specified only when the size changes.
void upload_image(GLuint* tex, int* tw, int* th, const uint32_t* px, int w, int h) {
    if (!*tex) gl.GenTextures(1, tex);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, *tex);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
    if (*tw != w || *th != h) {
        // GL_BGRA bytes match 0xAARRGGBB words on a little-endian machine, so the pixels need no
        // swizzling on the CPU.
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_BGRA, GL_UNSIGNED_BYTE, px);
        *tw = w;
        *th = h;
    } else {
        gl.TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_BGRA, GL_UNSIGNED_BYTE, px);
    }
}

// Size w x h at scale k with its top-left corner at (x, y) from the
// window's top-left; cut at the window's right and bottom edges (the whole
// image fitted into what is left).
void draw_layer(const uint32_t* px, int w, int h, int x, int y, int dw, int dh, int ww, int wh) {
    PresentState& p = g_present;
    if (!px || w <= 0 || h <= 0) return;
    // Only the target size shrinks while the uv rectangle stays whole, so a layer that is too
    // large is squeezed, not cropped.
    dw = std::min(dw, ww - x);
    dh = std::min(dh, wh - y);
    if (dw <= 0 || dh <= 0) return;
    // All layers share this one texture, so each must be drawn before the next is uploaded. The
    // box that follows turns y around, as GL counts from the bottom: y = 16 and dh = 32 in a 960
    // high window give 912.
    upload_image(&p.osd_tex, &p.osd_w, &p.osd_h, px, w, h);
    // Image row 0 is the top: the uv rectangle runs top to bottom.
    draw_textured(p.osd_tex, false, GlBox{x, wh - y - dh, dw, dh}, 0.0f, 0.0f, 1.0f, 1.0f, 0, 0.0f, 0.0f);
}

void draw_layers(int ww, int wh) {
    const GlPresentHost* host = g_present.host;
    if (!host->layer || ww <= 0 || wh <= 0) return;
    // Whole-number scale, one step per 480 window lines: 960 gives 2, and a window below 480 lines
    // would give 0 and is raised to 1.
    const int k = std::clamp(wh / 480, 1, 8);
    const int d = 8 * k;
    const uint32_t* px = nullptr;
    int w = 0, h = 0;
    float opacity = 1.0f;
    if (host->layer(0, &px, &w, &h, &opacity)) draw_layer(px, w, h, d, d, w * k, h * k, ww, wh);
    if (host->layer(1, &px, &w, &h, &opacity)) {
        const int bw = w * k, bh = h * k;
        // Right-aligned with a margin of d if it fits: bw = 100 and d = 16 in a 1280 wide window
        // give x = 1164. Otherwise it starts at the left margin and draw_layer cuts its width.
        const int x = bw + d < ww ? ww - bw - d : d;
        const int y = bh < wh ? (wh - bh) / 2 : d;
        draw_layer(px, w, h, x, y, bw, bh, ww, wh);
    }
    // The calls above were handed the same variable, so it is put back to opaque in case the host
    // leaves it alone for the strip.
    opacity = 1.0f;
    if (host->layer(2, &px, &w, &h, &opacity) && h > 0) {
        // The strip's height is meant for 480 lines: h = 60 in a 960 high window becomes 120. A
        // result below 8 lines falls back to the image's own height.
        int l = h * wh / 480;
        if (l < 8) l = h;
        // Opacity changes the height, not the alpha: l = 120 at 0.5 shows 60 lines. The strip then
        // starts 60 lines above the bottom edge, and draw_layer fits the whole image into them.
        const int shown = std::min(l, static_cast<int>(std::lround(l * std::clamp(opacity, 0.0f, 1.0f))));
        if (shown > 0) draw_layer(px, w, h, 0, wh - shown, ww, l, ww, wh);
    }
    // Drawn last and stretched over the whole window, so it covers the other layers.
    if (host->layer(3, &px, &w, &h, &opacity)) draw_layer(px, w, h, 0, 0, ww, wh, ww, wh);
}

// Has to run after the layers are drawn and before the swap, because the back buffer's contents
// are undefined once it has been swapped.
void take_screenshot(int ww, int wh) {
    const GlPresentHost* host = g_present.host;
    if (!host->take_shot) return;
    char path[512];
    // From here on a path has been taken, so shot_done is called in any case if the host has it,
    // with 0 when nothing could be written.
    if (!host->take_shot(path, sizeof path)) return;
    int ok = 0;
    if (ww > 0 && wh > 0 && host->write_shot) {
        const size_t row = static_cast<size_t>(ww) * 3;
        std::vector<uint8_t> rgb(row * static_cast<size_t>(wh));
        std::vector<uint8_t> flipped(rgb.size());
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, window_fbo());
        // Rows are packed without padding to match the buffer: a 1366 pixel wide window has rows
        // of 4098 bytes, which the default alignment of 4 would pad to 4100 and so write past the
        // end.
        gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
        gl.ReadPixels(0, 0, ww, wh, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
        // GL returns the bottom row first and write_shot expects the top row first, so output row
        // 0 comes from row wh - 1.
        for (int y = 0; y < wh; ++y)
            std::memcpy(&flipped[static_cast<size_t>(y) * row], &rgb[static_cast<size_t>(wh - 1 - y) * row], row);
        ok = host->write_shot(path, flipped.data(), ww, wh);
    }
    if (host->shot_done) host->shot_done(ok);
}

// Ends image and blank presents. No source rectangle is stored because the unchanged-frame test is
// only made for display and wide presents, whose kinds differ from these.
void finish_present(int kind) {
    ++g_present.presented;
    if (g_present.countdown > 0) --g_present.countdown;
    g_present.last_kind = kind;
}

// A display or wide present done (drawn or blended): what the next one's
// unchanged-frame test compares with.
void remember_present(int kind, int x, int y, int w, int h) {
    // Doesn't count the present: direct presents add to presented in their callers, and blended
    // ones are counted in g_blend.blended.
    PresentState& p = g_present;
    if (p.countdown > 0) --p.countdown;
    p.last_kind = kind;
    p.last_x = x;
    p.last_y = y;
    p.last_w = w;
    p.last_h = h;
}

// The unchanged-frame test of the display and wide paths: the same source
// as last time, no tile changed in the columns tile_x .. tile_x + tile_w - 1
// of its rows, no layer up, no blending and no forced present pending.
// Rolls the frame either way; true when the present is skipped.
bool skip_unchanged(int kind, int x, int y, int w, int h, int tile_x, int tile_w) {
    PresentState& p = g_present;
    const bool layers = p.host->layers_active && p.host->layers_active();
    // While blending runs, an unchanged guest frame must still be captured and shown, so nothing
    // is skipped.
    const bool blending = g_blend.enabled && !g_blend.hold;
    const bool skip = p.countdown == 0 && !blending && p.last_kind == kind && p.last_x == x && p.last_y == y &&
                      p.last_w == w && p.last_h == h && !gl_rect_changed(tile_x, y, tile_w, h) && !layers;
    if (skip) ++p.skipped;
    gl_frame_roll();
    return skip;
}

// Sleeps until the counter reaches `until` (in whole milliseconds, then
// the last part by polling the counter).
void sleep_until(uint64_t until) {
    const uint64_t f = platform_perf_frequency();
    for (uint64_t now = platform_perf_counter(); now < until; now = platform_perf_counter()) {
        // Sleeping one millisecond less than remains leaves room for a late wake-up: with 5.4 ms
        // to go it sleeps 4 and polls the rest. A frequency of 0 gives 0 here, so the loop only
        // polls.
        const uint64_t ms = f ? (until - now) * 1000 / f : 0;
        if (ms > 1) platform_sleep_ms(static_cast<uint32_t>(ms - 1));
    }
}

// After a capture: the blended presents of this guest interval, each at
// its time, then the wait for the interval's end.
void blend_run() {
    const double f = static_cast<double>(platform_perf_frequency());
    const double now = static_cast<double>(platform_perf_counter());
    if (!pacer_cadence_setup(&g_blend.tracker, now, f, g_blend.guest, g_blend.presents)) return;
    uint64_t at = 0;
    double alpha = 0;
    // Each pass asks for the next present with the current time, because waiting and swapping have
    // moved the clock on. at is the counter value to wait for and alpha the mix to draw.
    while (pacer_cadence_next_present(&g_blend.tracker, static_cast<double>(platform_perf_counter()), &at, &alpha)) {
        sleep_until(at);
        gl_blend_present(alpha);
    }
    // Blocks the caller until the next guest frame is due, so with blending on this also paces the
    // guest.
    sleep_until(pacer_cadence_next_frame(&g_blend.tracker));
}

}  // namespace

void gl_configure_blend(int enabled, double host_hz, double requested_fps, double guest_fps, int mode) {
    BlendState& b = g_blend;
    // No requested rate means the host's own refresh rate.
    if (requested_fps <= 0) requested_fps = host_hz;
    // Never below the guest rate, so that each guest frame gets a present: 59.94 guest frames with
    // 30 requested give 59.94, with 144 requested they give 144.
    const double p = std::max(guest_fps, requested_fps);
    const bool on = enabled && guest_fps >= 1 && guest_fps <= 1000 && p <= 1000;
    // The tracker's timing belongs to the old rates, so a change of either rate starts over. A
    // change of mode alone keeps the captures, since it only alters how they are mixed.
    if (on != b.enabled || (on && (p != b.presents || guest_fps != b.guest))) forget_blend_history();
    b.enabled = on;
    b.host_hz = host_hz;
    if (on) {
        b.presents = p;
        b.guest = guest_fps;
        b.mode = mode == 1 ? 1 : 0;
        std::printf(
            "kelvane: GL temporal frame blending enabled: %.1f presents/s from %.3f guest frames/s on the render "
            "thread (%s blend; no motion vectors)\n",
            p, guest_fps, b.mode ? "change-adaptive" : "linear");
    } else {
        b.presents = b.guest = 0;
        std::printf("kelvane: GL temporal frame blending disabled (host %.1f Hz)\n", host_hz);
    }
    std::fflush(stdout);
}

void gl_set_blend_hold(int hold) {
    // Only a real change drops the captures, so the host may repeat the same value every frame.
    // After a hold, the frames from before it must not be mixed with new ones.
    if ((hold != 0) != g_blend.hold) forget_blend_history();
    g_blend.hold = hold != 0;
}

int gl_blend_active() { return g_gl.host && g_blend.enabled && !g_blend.hold ? 1 : 0; }

void gl_blend_status(int* enabled, int* hold, int* captured, double* host_hz, double* presents_per_s,
                     uint64_t* blended_presents) {
    // Each output pointer may be null.
    if (enabled) *enabled = g_blend.enabled;
    if (hold) *hold = g_blend.hold;
    if (captured) *captured = g_blend.captured;
    if (host_hz) *host_hz = g_blend.host_hz;
    if (presents_per_s) *presents_per_s = g_blend.presents;
    if (blended_presents) *blended_presents = g_blend.blended;
}

int gl_blend_capture(unsigned framebuffer, int x, int y, int w, int h, int filter, int force_4_3, int wide) {
    BlendState& b = g_blend;
    if (!b.enabled || b.hold || !framebuffer || w <= 0 || h <= 0 || !gl_begin()) return 0;
    const int s = g_gl.scale, sw = w * s, sh = h * s;
    // Both captures must have the same size and shape to be mixed. The filter is left out, as it
    // affects only the sampling and not the stored pixels.
    if (sw != b.sw || sh != b.sh || wide != b.wide || force_4_3 != b.force_4_3) {
        // Must come before the assignments below, because it clears sw, sh and wide.
        forget_blend_history();
        b.sw = sw;
        b.sh = sh;
        b.wide = wide;
        b.force_4_3 = force_4_3;
        for (GLuint& tex : b.tex) {
            if (!tex) gl.GenTextures(1, &tex);
            gl.BindTexture(GL_TEXTURE_2D, tex);
            gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, sw, sh, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        }
    }
    // The first capture goes to slot 0, the second to the other slot, and later ones overwrite the
    // older frame. For frames A, B and C: A in 0, B in 1, then C replaces A in 0 while prev moves
    // to 1.
    const int slot = b.captured == 0 ? 0 : b.captured == 1 ? 1 - b.curr : b.prev;
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, b.tex[slot]);
    gl.CopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, x * s, y * s, sw, sh);
    if (b.captured > 0) b.prev = b.curr;
    else b.prev = slot;  // one frame: both inputs are it
    b.curr = slot;
    b.captured = std::min(b.captured + 1, 2);
    ++b.captures;
    b.filter = filter;
    return 1;
}

int gl_blend_present(double alpha) {
    BlendState& b = g_blend;
    // One capture is enough: prev and curr are then the same slot, and both texture units get the
    // same picture.
    if (!b.enabled || b.hold || b.captured == 0 || !can_present()) return 0;
    int ww = 0, wh = 0;
    window_size(&ww, &wh);
    const GlBox box = b.force_4_3 ? gl_letterbox(ww, wh, 4, 3)
                                  : gl_letterbox(ww, wh, g_present.aspect_num, g_present.aspect_den);
    begin_window(ww, wh, box, false);
    const GLuint prog = g_gl.blend_prog;
    gl.Viewport(box.x, box.y, box.w, box.h);
    // The newest frame on unit 1, the previous one on unit 0.
    set_filter(b.tex[b.curr], b.filter != 0);
    // The newest frame already has its filter, set through unit 0 just above, so here it only
    // needs binding. The set_filter call for the previous frame then makes unit 0 active again and
    // replaces the binding there.
    gl.ActiveTexture(GL_TEXTURE1);
    gl.BindTexture(GL_TEXTURE_2D, b.tex[b.curr]);
    set_filter(b.tex[b.prev], b.filter != 0);
    gl.UseProgram(prog);
    gl.Uniform1i(gl.GetUniformLocation(prog, "u_prev"), 0);
    gl.Uniform1i(gl.GetUniformLocation(prog, "u_curr"), 1);
    gl.Uniform1f(gl.GetUniformLocation(prog, "u_alpha"), static_cast<float>(alpha));
    gl.Uniform1i(gl.GetUniformLocation(prog, "u_blend_mode"), b.mode);
    // The captures hold VRAM row order: row 0 is the picture's top.
    gl.Uniform4f(gl.GetUniformLocation(prog, "u_uv_rect"), 0.0f, 0.0f, 1.0f, 1.0f);
    gl.BindVertexArray(g_gl.empty_vao);
    gl.DrawArrays(GL_TRIANGLES, 0, 3);
    // Kind 4 marks a blended present. Its source size is in scaled pixels, unlike the VRAM sizes
    // that display and wide presents record.
    present_probe(4, 0, 0, b.sw, b.sh, box);
    gl_frame_end();
    ++b.blended;
    return 1;
}

// Keeps the pointer and not a copy, so the structure must outlive all presenting.
void gl_set_present_host(const GlPresentHost* host) { g_present.host = host; }

GlBox gl_letterbox(int ww, int wh, int num, int den) {
    if (num <= 0 || den <= 0) num = 4, den = 3;
    // Tries the full width first and falls back to the full height. For 4:3 in 1280x720 the height
    // would be 960, so the box becomes 960x720 at x = 160; in 1000x1000 it is 1000x750 at y = 125.
    // The 64-bit products can't overflow.
    int bw = ww, bh = static_cast<int>(static_cast<int64_t>(ww) * den / num);
    if (bh > wh) {
        bh = wh;
        bw = static_cast<int>(static_cast<int64_t>(num) * wh / den);
    }
    return GlBox{(ww - bw) / 2, (wh - bh) / 2, bw, bh};
}

void gl_set_present_aspect(int num, int den) {
    if (num <= 0 || den <= 0) num = 4, den = 3;
    g_present.aspect_num = num;
    g_present.aspect_den = den;
}

int gl_set_bezel(const uint8_t* rgba, int w, int h) {
    PresentState& p = g_present;
    if (!g_gl.ready || !can_present()) return 0;
    // The old artwork goes before the new arguments are checked, which is how a call without an
    // image removes it.
    if (p.bezel_tex) gl.DeleteTextures(1, &p.bezel_tex);
    p.bezel_tex = 0;
    if (!rgba || w <= 0 || h <= 0) return 1;
    gl.GenTextures(1, &p.bezel_tex);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, p.bezel_tex);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    // Back to GL's default of 4.
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
    set_filter(p.bezel_tex, true);
    // The next present must draw it, changed picture or not.
    p.last_kind = kNone;
    return 1;
}

int gl_has_bezel() { return g_present.bezel_tex ? 1 : 0; }

void gl_set_image_filter(int filter) {
    // A value out of range leaves the current filter as it was.
    if (filter >= 0 && filter <= 3) g_present.image_filter = filter;
}

void gl_frame_end() {
    if (!g_present.host || !g_gl.present_prog) return;
    int ww = 0, wh = 0;
    window_size(&ww, &wh);
    // Binds the window for drawing and reading again, since the probe and the copies move the read
    // binding to other framebuffers.
    gl.BindFramebuffer(GL_FRAMEBUFFER, window_fbo());
    // With blending off the layers overwrite what is under them, and their alpha has no effect.
    gl.Disable(GL_BLEND);
    gl.Disable(GL_STENCIL_TEST);
    gl.Disable(GL_DEPTH_TEST);
    gl.Disable(GL_SCISSOR_TEST);
    draw_layers(ww, wh);
    // Called after the layers are in the back buffer, as the host may then drop a pending request
    // to erase one.
    if (g_present.host->layers_drawn) g_present.host->layers_drawn();
    take_screenshot(ww, wh);
    if (g_present.host->swap) g_present.host->swap();
    gl.Viewport(0, 0, ww, wh);
}

void gl_present_display(int x, int y, int w, int h, int filter, int force_4_3) {
    PresentState& p = g_present;
    if (!g_gl.ready || !can_present()) return;
    gl_flush();
    if (skip_unchanged(kDisplay, x, y, w, h, x, w)) return;
    int ww = 0, wh = 0;
    window_size(&ww, &wh);
    const GlBox box = force_4_3 ? gl_letterbox(ww, wh, 4, 3) : gl_letterbox(ww, wh, p.aspect_num, p.aspect_den);
    begin_window(ww, wh, box, false);
    // With blending on, the frame is not drawn directly: it is captured, kept for the paused
    // redraw, and shown by blend_run in one or more mixed presents, each with its own swap.
    if (gl_blend_capture(g_gl.hr_fbo, x, y, w, h, filter, force_4_3, 0)) {
        keep_region_frame(g_gl.hr_fbo, x, y, w, h, force_4_3, filter, false);
        blend_run();
        // The corners are inclusive: x = 0 and w = 320 cover columns 0 to 319. An empty region has
        // no last column, hence the test.
        if (w > 0 && h > 0) gl_tiles_update(x, y, x + w - 1, y + h - 1, 0);
        remember_present(kDisplay, x, y, w, h);
        return;
    }
    if (w > 0 && h > 0) present_region(g_gl.hr_fbo, x, y, w, h, force_4_3, filter, box);
    present_probe(kDisplay, x, y, w, h, box);
    // An empty region has nothing to copy, so the cleared window is kept instead. This comes
    // before gl_frame_end so that the layers don't end up in the kept picture.
    if (w <= 0 || h <= 0) keep_window_frame(ww, wh);
    gl_frame_end();
    if (w > 0 && h > 0) gl_tiles_update(x, y, x + w - 1, y + h - 1, 0);
    ++p.presented;
    remember_present(kDisplay, x, y, w, h);
    gl_coh_record(GL_COH_PRESENT, x, y, x + w - 1, y + h - 1);
}

int gl_present_wide(int key, int y, int h, int filter) {
    PresentState& p = g_present;
    GLuint fbo = 0, tex = 0;
    // A result of 0 means nothing was drawn and no frame was rolled, so the caller can still
    // present another way.
    if (!g_gl.ready || g_gl.wide.width <= 0 || !gl_wide_slot(key, &fbo, &tex) || !can_present()) return 0;
    gl_flush();
    const int W = g_gl.wide.width;
    // Side pictures change with their rows (any column).
    if (skip_unchanged(kWide, key, y, W, h, 0, kGlVramW)) return 1;
    int ww = 0, wh = 0;
    window_size(&ww, &wh);
    const GlBox box = gl_letterbox(ww, wh, p.aspect_num, p.aspect_den);
    // Must precede both the capture and the direct present, which read this framebuffer.
    gl_wide_copy_center(fbo, key);
    begin_window(ww, wh, box, false);
    if (gl_blend_capture(fbo, 0, y, W, h, filter, 0, 1)) {
        keep_region_frame(fbo, 0, y, W, h, 0, filter, false);
        blend_run();
    } else {
        if (h > 0) present_region(fbo, 0, y, W, h, 0, filter, box);
        present_probe(kWide, 0, y, W, h, box);
        if (h <= 0) keep_window_frame(ww, wh);
        gl_frame_end();
        ++p.presented;
        gl_coh_record(GL_COH_PRESENT, 0, y, W - 1, y + h - 1);
    }
    // Covers the full VRAM width, the same columns the unchanged-frame test looks at, whichever
    // way the frame was shown.
    if (h > 0) gl_tiles_update(0, y, kGlVramW - 1, y + h - 1, 0);
    remember_present(kWide, key, y, W, h);
    return 1;
}

void gl_present_image(const uint32_t* pixels, int w, int h, int filter, int force_4_3) {
    PresentState& p = g_present;
    if (!g_gl.ready || !can_present()) return;
    gl_flush();
    // A CPU image is never captured, so without this a later blended present could mix in a frame
    // from before it.
    forget_blend_history();
    int ww = 0, wh = 0;
    window_size(&ww, &wh);
    GlBox box = force_4_3 ? gl_letterbox(ww, wh, 4, 3) : gl_letterbox(ww, wh, p.aspect_num, p.aspect_den);
    begin_window(ww, wh, box, true);
    // For example, 120 lines in a box 960 high give a height of 480, moved up by 240 to stay
    // centred. Images of 192 lines or more fill the box.
    if (h > 0 && h < 192) {
        // Short images keep their proportion to 240 lines.
        const int bh = std::max(1, h * box.h / 240);
        box.y += (box.h - bh) / 2;
        box.h = bh;
    }
    // Maps the filter setting to a draw mode: 0 becomes -1 for nearest, 1 becomes 0 for bilinear,
    // and 2 and 3 become 1 and 2, which select a sharp program. A filter argument of 0 forces
    // nearest.
    const int m = filter ? p.image_filter - 1 : -1;
    if (pixels && w > 0 && h > 0) {
        upload_image(&p.image_tex, &p.image_w, &p.image_h, pixels, w, h);
        const float fw = static_cast<float>(w), fh = static_cast<float>(h);
        const int sharp = m < 1 ? 0 : m;
        // Image row 0 is the top.
        draw_textured(p.image_tex, m >= 0, box, 0.5f / fw, 0.5f / fh, 1.0f - 0.5f / fw, 1.0f - 0.5f / fh, sharp,
                      sharp ? fw : 0.0f, sharp ? fh : 0.0f);
    }
    present_probe(kImage, 0, 0, w, h, box);
    // The picture has no region in a framebuffer to copy, so the window itself is kept, before the
    // layers are drawn over it.
    keep_window_frame(ww, wh);
    gl_frame_end();
    finish_present(kImage);
}

void gl_present_blank() {
    if (!g_gl.ready || !can_present()) return;
    forget_blend_history();
    int ww = 0, wh = 0;
    window_size(&ww, &wh);
    // The box is the whole window, so draw_bezel returns at once and the screen is black without
    // the artwork.
    begin_window(ww, wh, GlBox{0, 0, ww, wh}, true);
    present_probe(kBlank, 0, 0, 0, 0, GlBox{0, 0, ww, wh});
    keep_window_frame(ww, wh);
    gl_frame_end();
    finish_present(kBlank);
}

int gl_represent_last() {
    PresentState& p = g_present;
    if (!g_gl.ready || !can_present() || !p.kept || !p.kept_tex) return 0;
    int ww = 0, wh = 0;
    window_size(&ww, &wh);
    if (ww <= 0 || wh <= 0) return 0;
    // The box is worked out again from the current window size, so a paused picture follows a
    // resize with its proportions intact.
    if (p.kept_kind == 2) {
        const GlBox box = p.kept_4_3 ? gl_letterbox(ww, wh, 4, 3) : gl_letterbox(ww, wh, p.aspect_num, p.aspect_den);
        begin_window(ww, wh, box, false);
        draw_kept(box);
        gl_frame_end();
        ++p.presented;
        return 1;
    }
    GlBox box{0, 0, ww, wh};
    const int64_t tw = p.kept_w, th = p.kept_h;
    // Cross-multiplied to compare the shapes without rounding. A 1280x960 copy in a 1920x960
    // window fits at 1280 wide, x = 320; in 800x900 that width would be 1200, so it becomes
    // 800x600 at y = 150.
    if (tw * wh != th * ww) {
        const int fit_w = static_cast<int>(tw * wh / th);
        if (fit_w <= ww) {
            box.w = std::max(1, fit_w);
            box.x = (ww - box.w) / 2;
        } else {
            box.h = std::max(1, static_cast<int>(ww * th / tw));
            box.y = (wh - box.h) / 2;
        }
    }
    begin_window(ww, wh, box, false);
    // The copy holds the window bottom-up, as GL reads it.
    draw_textured(p.kept_tex, false, box, 0.0f, 1.0f, 1.0f, 0.0f, 0, 0.0f, 0.0f);
    gl_frame_end();
    ++p.presented;
    return 1;
}

// Several conditions of the unchanged-frame test are broken at once, and the kept picture is
// dropped, so gl_represent_last returns 0 until something new has been presented.
void gl_reset_present_history() {
    gl_tiles_update(0, 0, kGlVramW - 1, kGlVramH - 1, 1);
    g_present.last_kind = kNone;
    g_present.kept = false;
    g_present.countdown = 8;
    forget_blend_history();
}

int gl_present_ring_entry(uint64_t seq, GlPresentRecord* out) {
    // Accepts only records already written and not yet overwritten: with a total of 5000 the
    // readable ones are 904 to 4999.
    if (!out || seq >= g_ring_total || g_ring_total - seq > kRingSize) return 0;
    *out = g_ring[seq & (kRingSize - 1)];
    return 1;
}

uint64_t gl_present_ring_total() { return g_ring_total; }

void gl_reset_present_counters() {
    g_present.skipped = g_present.presented = 0;
    g_present.marked_base = g_gl.tile_events;
}

// Reading also starts a new counting period. marked is the growth of the backend's running tile
// total since the last reset, as that total itself is not cleared here.
void gl_take_present_counters(uint64_t* skipped, uint64_t* presented, uint64_t* marked, int* countdown) {
    PresentState& p = g_present;
    if (skipped) *skipped = p.skipped;
    if (presented) *presented = p.presented;
    if (marked) *marked = g_gl.tile_events - p.marked_base;
    if (countdown) *countdown = p.countdown;
    p.skipped = p.presented = 0;
    p.marked_base = g_gl.tile_events;
}

// Needs the GL context that owns the textures. Names that are 0 are ignored by glDeleteTextures,
// so textures never created do no harm.
void gl_present_release() {
    PresentState& p = g_present;
    const GLuint textures[] = {p.image_tex, p.osd_tex, p.kept_tex, g_blend.tex[0], g_blend.tex[1]};
    gl.DeleteTextures(5, textures);
    g_blend.tex[0] = g_blend.tex[1] = 0;
    forget_blend_history();
    p.image_tex = p.osd_tex = p.kept_tex = 0;
    // The sizes must go with the names: with an old size left, the next upload of that size would
    // update a new texture that has no storage yet.
    p.image_w = p.image_h = p.osd_w = p.osd_h = p.kept_w = p.kept_h = 0;
    p.kept = false;
    p.last_kind = kNone;
}
