// Native-wide side targets of the OpenGL backend: up to four W*S x 512S
// targets keyed by the framebuffer x they belong to, the replicas of
// primitives drawn into the selected one (shifted so that VRAM x = key lands
// at side x = M, optionally stretched when the primitive is a backdrop), the
// fast path's copy of the canonical window into the middle, and the side
// fills and reads of the renderer interface.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "gpu/gl_backend.h"
#include "gpu/gl_internal.h"
#include "gpu/widescreen.h"

namespace {

// Width of the window between the two margins: width 426 with margin 53 gives 320. It is 0 when no
// geometry is set, and callers treat any result below 1 as no window.
int canonical_width() { return g_gl.wide.width - 2 * g_gl.wide.margin; }

void delete_slot(GlWideSlot& slot) {
    if (slot.fbo) gl.DeleteFramebuffers(1, &slot.fbo);
    if (slot.tex) gl.DeleteTextures(1, &slot.tex);
    if (slot.ds) gl.DeleteRenderbuffers(1, &slot.ds);
    // Resetting the slot makes fbo 0 again, which is how the rest of the code recognises a free
    // slot.
    slot = GlWideSlot{};
}

GlWideSlot* find_slot(int key) {
    // With no geometry set there is nothing to look for. In the loop fbo is tested before key, so
    // the key value of a free slot cannot match.
    if (g_gl.wide.width <= 0) return nullptr;
    for (GlWideSlot& slot : g_gl.wide.slots)
        if (slot.fbo && slot.key == key) return &slot;
    return nullptr;
}

// Scaled rows of native rows y .. y + h - 1, cut to the target.
bool band_rows(int y, int h, int* r0, int* r1) {
    // The products are taken in 64 bits so that extreme rows from a caller cannot overflow before
    // they are cut. At scale 2, y = -4 and h = 10 give rows 0 to 11.
    const int64_t S = g_gl.scale;
    *r0 = static_cast<int>(std::max<int64_t>(0, int64_t(y) * S));
    *r1 = static_cast<int>(std::min<int64_t>((int64_t(y) + h) * S, int64_t(kGlVramH) * S));
    // False means that nothing is left, as for h = 0 or a band wholly above or below the target.
    return *r0 < *r1;
}

// Side pictures have no tiles of their own: a change in rows y0..y1 marks
// the tiles of those rows at the key's column, so that the unchanged-frame
// test of the wide present sees it.
void mark_rows(int key, int y0, int y1) {
    y0 = std::max(y0, 0);
    y1 = std::min(y1, kGlVramH - 1);
    if (y0 > y1) return;
    // A key may lie outside VRAM, but tiles exist only inside it, so the nearest column stands in.
    const int x = std::clamp(key, 0, kGlVramW - 1);
    gl_tiles_update(x, y0, x, y1, 1);
}

// Clears columns x0..x1 - 1 and scaled rows r0..r1 - 1 of a side target to
// a 15-bit colour, with alpha and stencil = its mask bit.
void clear_band(GLuint fbo, int x0, int x1, int r0, int r1, uint16_t colour) {
    const GlState& s = g_gl;
    const float mask = (colour & 0x8000) ? 1.0f : 0.0f;
    gl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
    gl.Viewport(0, 0, s.wide.width * s.scale, kGlVramH * s.scale);
    gl.Enable(GL_SCISSOR_TEST);
    gl.Scissor(x0, r0, x1 - x0, r1 - r0);
    // Clear obeys the scissor and also the write masks, so masks left over from earlier drawing
    // would keep parts of the old contents.
    gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    gl.StencilMask(0xFF);
    gl.ClearColor(gl_channel5(colour & 31), gl_channel5((colour >> 5) & 31), gl_channel5((colour >> 10) & 31), mask);
    // The stencil repeats the mask bit held in alpha, so that later mask tests agree with the
    // cleared colour.
    gl.ClearStencil((colour & 0x8000) ? 1 : 0);
    gl.Clear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    gl.Disable(GL_SCISSOR_TEST);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}

// The four locations come in the order offset, half width, scale, centre. Uniform1f acts on the
// program in use, so the program that loc belongs to must already be current.
void set_position_uniforms(const GLint* loc, float xoff, float xhalf, float xscale, float xcenter) {
    gl.Uniform1f(loc[0], xoff);
    gl.Uniform1f(loc[1], xhalf);
    gl.Uniform1f(loc[2], xscale);
    gl.Uniform1f(loc[3], xcenter);
}

// Horizontal stretch of a replica: the scale (negative: outer stretch, only
// what lies beyond the central band is pushed outward) and its centre.
void replica_stretch(int backdrop_class, float* scale, float* centre) {
    const GlWideState& w = g_gl.wide;
    const int c = canonical_width();
    *scale = 1.0f;
    *centre = 0.0f;
    // The defaults set above are the identity: vram_ndc leaves x unchanged for scale 1 and centre
    // 0.
    if (!backdrop_class || !w.stretch_on || w.width <= 0 || c <= 0) return;
    // A percentage of 0 means automatic, just enough to make the window fill the target: 426 / 320
    // = 1.33125.
    double k = w.pct > 0 ? w.pct / 100.0 : double(w.width) / double(c);
    if (backdrop_class == 2) {
        const int edges = ws_nw_textured_edge_scale();
        if (edges > 0) k = edges / 100.0;
        // The sign chooses the branch in vram_ndc. With k = 1.33125 and a half width of 213, the
        // untouched band reaches 213 / 1.33125 = 160 pixels to each side of the centre, exactly
        // the window, and a vertex 10 pixels beyond it moves to about 13.3.
        k = -k;
    }
    *scale = static_cast<float>(k);
    *centre = static_cast<float>(c / 2.0 + w.base);
}

// Reads scaled rows r0..r1 - 1 of a slot as 0xFFRRGGBB with every channel
// widened as the software read widens 5-bit values.
int read_slot_rows(const GlWideSlot& slot, uint32_t* out, int stride_bytes, int r0, int r1) {
    const GlState& s = g_gl;
    const int bw = s.wide.width * s.scale, rows = r1 - r0;
    // The pack row length below counts pixels, so a stride that is not a multiple of 4 bytes
    // cannot be expressed.
    if (!out || rows <= 0 || stride_bytes < bw * 4 || stride_bytes % 4 != 0) return 0;
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, slot.fbo);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    gl.PixelStorei(GL_PACK_ROW_LENGTH, stride_bytes / 4);
    gl.ReadPixels(0, r0, bw, rows, GL_BGRA, GL_UNSIGNED_BYTE, out);
    // The row length is context state; left set, it would change the layout of later reads.
    gl.PixelStorei(GL_PACK_ROW_LENGTH, 0);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    for (int row = 0; row < rows; ++row) {
        uint32_t* p = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(out) + size_t(row) * stride_bytes);
        for (int col = 0; col < bw; ++col) {
            const uint32_t v = p[col];
            // Alpha holds the mask bit in the target, so it is replaced by 0xFF. Bytes beyond bw
            // pixels in a wide stride stay untouched.
            p[col] = 0xFF000000u | gl_widen8(v >> 16) << 16 | gl_widen8(v >> 8) << 8 | gl_widen8(v);
        }
    }
    return bw * rows;
}

// Draws what is queued and fills the middle, ready to be read or presented.
GlWideSlot* slot_for_reading(int key) {
    if (!g_gl.ready || g_gl.wide.width <= 0) return nullptr;
    GlWideSlot* slot = find_slot(key);
    if (!slot) return nullptr;
    // Queued primitives must be drawn before the middle is copied, or both the copy and the read
    // would lack them.
    gl_flush();
    if (!gl_begin()) return nullptr;
    gl_wide_copy_center(slot->fbo, key);
    gl.Finish();
    return slot;
}

}  // namespace

// ---- targets ----

unsigned gl_wide_target_for(int key) {
    GlState& s = g_gl;
    GlWideState& w = s.wide;
    if (w.width <= 0 || !s.ready) return 0;
    // Storage is created on the first request for a key and found again here, so repeated calls
    // are cheap and keep the contents.
    if (GlWideSlot* found = find_slot(key)) return found->fbo;
    for (GlWideSlot& slot : w.slots) {
        if (slot.fbo) continue;
        if (!gl_begin()) return 0;
        const int bw = w.width * s.scale, bh = kGlVramH * s.scale;
        slot.tex = gl_make_texture(GL_RGBA8, bw, bh, GL_RGBA, GL_UNSIGNED_BYTE);
        gl.GenRenderbuffers(1, &slot.ds);
        gl.BindRenderbuffer(GL_RENDERBUFFER, slot.ds);
        gl.RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, bw, bh);
        gl.BindRenderbuffer(GL_RENDERBUFFER, 0);
        // On failure the texture and renderbuffer made above are released and the slot becomes
        // free again, so a later call can retry.
        if (!gl_make_fbo(&slot.fbo, slot.tex, slot.ds)) {
            delete_slot(slot);
            return 0;
        }
        slot.key = key;
        // Fresh GL storage has undefined contents; it starts as colour 0 with the mask bit clear.
        clear_band(slot.fbo, 0, bw, 0, bh, 0);
        return slot.fbo;
    }
    // All slots belong to other keys. None is evicted, so the caller gets 0 and goes without a
    // side target.
    return 0;
}

void gl_wide_destroy_all() {
    GlWideState& w = g_gl.wide;
    const bool live = gl_begin();
    for (GlWideSlot& slot : w.slots) {
        // GL names can only be deleted when gl_begin succeeds; otherwise the slots are just
        // forgotten.
        if (live) delete_slot(slot);
        slot = GlWideSlot{};
    }
    // The selected target was one of the slots, so its name must not be used any more.
    w.target = 0;
}

// Makes no GL call: names are dropped without being deleted, unlike gl_wide_destroy_all.
void gl_wide_reset_state() {
    GlWideState& w = g_gl.wide;
    for (GlWideSlot& slot : w.slots) slot = GlWideSlot{};
    w.width = w.margin = 0;
    w.target = 0;
    w.base = 0;
}

void gl_wide_copy_center(unsigned framebuffer, int key) {
    const GlState& s = g_gl;
    const int c = canonical_width(), S = s.scale;
    // Does nothing outside fast mode, so callers need not check the mode themselves.
    if (!s.wide.fast || c <= 0 || !framebuffer || key < 0 || key >= kGlVramW) return;
    // Only what VRAM holds: a window running past its right edge is cut.
    const int cw = std::min(c, kGlVramW - key);
    // The scissor also limits a blit, so a leftover rectangle would cut the copy.
    gl.Disable(GL_SCISSOR_TEST);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, s.hr_fbo);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, framebuffer);
    const int m = s.wide.margin;
    // Source and destination have the same size, so texels are copied one to one. A 320 wide
    // window at key 800 is cut to 1024 - 800 = 224 columns. Only colour and alpha are copied, not
    // stencil.
    gl.BlitFramebuffer(key * S, 0, (key + cw) * S, kGlVramH * S, m * S, 0, (m + cw) * S, kGlVramH * S,
                       GL_COLOR_BUFFER_BIT, GL_NEAREST);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Looks up without creating. Either output may be null, and both stay unwritten when the key has
// no slot.
bool gl_wide_slot(int key_x, GLuint* fbo, GLuint* tex) {
    const GlWideSlot* slot = find_slot(key_x);
    if (!slot) return false;
    if (fbo) *fbo = slot->fbo;
    if (tex) *tex = slot->tex;
    return true;
}

// ---- settings ----

int gl_wide_fast() { return g_gl.wide.fast ? 1 : 0; }
void gl_set_wide_fast(int on) { g_gl.wide.fast = on != 0; }
int gl_ws_ablate() { return g_gl.wide.ablate; }
// Mode 1 turns off replicas and side fills, 2 does the replica set-up but skips the draw, and 3
// leaves out binding the side target. Anything outside 0..3 becomes 0, normal work.
void gl_set_ws_ablate(int mode) { g_gl.wide.ablate = mode >= 0 && mode <= 3 ? mode : 0; }
void gl_set_backdrop_stretch(int on) { g_gl.wide.stretch_on = on ? 1 : 0; }
// Both are capped (ten times the width, VRAM's width) so that the
// coordinates computed from them stay in range.
void gl_set_backdrop_pct(int pct) { g_gl.wide.pct = pct < 0 ? 0 : (pct > 1000 ? 1000 : pct); }
void gl_set_backdrop_thresh(int pixels) { g_gl.wide.thresh = pixels < 0 ? 0 : (pixels > 1024 ? 1024 : pixels); }
void gl_set_backdrop_classifier(int mode) { g_gl.wide.classifier = mode; }

void gl_backdrop_stretch_report(GlStretchReport* out) {
    if (!out) return;
    const GlWideState& w = g_gl.wide;
    *out = GlStretchReport{w.stretch_on,   w.pct,          w.thresh,        w.classifier,    w.prev_stretched,
                           w.prev_prims,   w.prev_target,  w.prev_base,     w.prev_width,    w.prev_margin};
}

void gl_frame_roll() {
    GlWideState& w = g_gl.wide;
    // The counters are saved before they are zeroed below, so the stretch report describes a
    // finished frame rather than one still being drawn.
    w.prev_stretched = w.frame_stretched;
    w.prev_prims = w.frame_prims;
    w.prev_target = w.target != 0;
    w.prev_base = w.base;
    w.prev_width = w.width;
    w.prev_margin = w.margin;
    w.frame_stretched = w.frame_prims = 0;
    ws_stretch_counters_latch();
}

void gl_wide_count_prim() { ++g_gl.wide.frame_prims; }

// ---- replication ----

bool gl_wide_replicating() { return g_gl.ready && g_gl.wide.target && g_gl.wide.ablate != 1; }

bool gl_wide_inside(float x0, float x1) {
    const int c = canonical_width(), b = g_gl.wide.base;
    // Rounding outward makes the test strict. With base 0 and a window of 320, x1 = 319.5 rounds
    // up to 320 and counts as outside.
    return c >= 1 && std::floor(x0) >= float(b) && std::ceil(x1) < float(b + c);
}

bool gl_wide_spans_window(int x, int w) {
    const int c = canonical_width(), b = g_gl.wide.base;
    // True when the span reaches both window edges; the sum is 64-bit so that a large width cannot
    // overflow it.
    return g_gl.wide.target && c > 0 && x - b <= 0 && int64_t(x) + w - b >= c;
}

int gl_classify_backdrop(const float* xs, int count, bool textured) {
    const GlWideState& w = g_gl.wide;
    if (w.width <= 0 || !w.stretch_on) return 0;
    // The order of the tests matters: this setting catches untextured primitives before the
    // classifier, and a classifier other than 0 replaces the position test below.
    if (!textured && ws_nw_flat_backdrop_on()) return 1;
    if (w.classifier != 0) return ws_backdrop_stretch_select();
    const int c = canonical_width();
    if (c <= 0 || count <= 0 || ws_prim_recently_tagged()) return 0;
    const float lo = *std::min_element(xs, xs + count), hi = *std::max_element(xs, xs + count);
    // The whole primitive must lie within the window widened by thresh on both sides: base 0,
    // thresh 16 and width 320 accept x from -16 to 336.
    return lo >= float(w.base - w.thresh) && hi <= float(w.base + w.thresh + c) ? 1 : 0;
}

// Points the current program and the GL state at the side target and returns whether to draw. The
// uniforms are changed even when it returns false, so gl_wide_end_replica has to follow in both
// cases.
bool gl_wide_begin_replica(bool textured, int backdrop_class) {
    GlState& s = g_gl;
    GlWideState& w = s.wide;
    const int S = s.scale;
    if (w.ablate != 3) gl.BindFramebuffer(GL_FRAMEBUFFER, w.target);
    gl.Viewport(0, 0, w.width * S, kGlVramH * S);
    // Every column; the rows of the drawing area.
    const int top = std::max(s.area_y0, 0);
    // An area from -5 to 239 gives top 0 and 240 rows; one that ends above top gives 0 rows, and
    // the empty scissor then drops everything.
    const int rows = std::clamp(s.area_y1 - top + 1, 0, kGlVramH - top);
    gl.Enable(GL_SCISSOR_TEST);
    gl.Scissor(0, top * S, w.width * S, rows * S);
    float scale = 1.0f, centre = 0.0f;
    replica_stretch(backdrop_class, &scale, &centre);
    // The offset moves the window to the middle: with base 320 and margin 53 it is -267, so VRAM x
    // = 320 lands at side x = 53.
    set_position_uniforms(textured ? s.tex_u_wide : s.color_u_wide, float(w.margin - w.base), w.width / 2.0f,
                          scale, centre);
    const bool draw = w.ablate != 2;
    if (draw && scale != 1.0f) ++w.frame_stretched;
    if (draw && rows > 0) mark_rows(w.base, top, top + rows - 1);
    return draw;
}

void gl_wide_end_replica(bool textured) {
    GlState& s = g_gl;
    // Back to the canonical mapping, since the same program draws into VRAM next.
    set_position_uniforms(textured ? s.tex_u_wide : s.color_u_wide, 0.0f, 512.0f, 1.0f, 0.0f);
    gl_bind_hr(true);
}

void gl_wide_fill_full_rows(int y, int h, uint16_t colour, int blend) {
    GlState& s = g_gl;
    const GlWideState& w = s.wide;
    if (h < 1 || w.width < 1 || !w.target || !gl_begin()) return;
    const int S = s.scale;
    gl.BindFramebuffer(GL_FRAMEBUFFER, w.target);
    gl.Viewport(0, 0, w.width * S, kGlVramH * S);
    gl.Enable(GL_SCISSOR_TEST);
    gl.Scissor(0, 0, w.width * S, kGlVramH * S);
    gl_apply_blend_value(blend);
    gl_apply_stencil(s.set_mask);
    gl.UseProgram(s.color_prog);
    // Offset 0 and half the target's width make x run over the target's own columns, from 0 to its
    // width, with no reference to VRAM.
    set_position_uniforms(s.color_u_wide, 0.0f, w.width / 2.0f, 1.0f, 0.0f);
    const float x0 = 0, x1 = float(w.width), y0 = float(y), y1 = float(y + h);
    // Two triangles that share the edge from the upper right to the lower left corner. Drawing
    // them, rather than clearing, lets the blend and stencil settings apply.
    const float xs[6] = {x0, x1, x0, x1, x0, x1}, ys[6] = {y0, y0, y1, y0, y1, y1};
    GlColorVertex v[6] = {};
    for (int i = 0; i < 6; ++i) {
        v[i].x = xs[i];
        v[i].y = ys[i];
        v[i].r = gl_channel5(colour & 31);
        v[i].g = gl_channel5((colour >> 5) & 31);
        v[i].b = gl_channel5((colour >> 10) & 31);
        v[i].a = s.set_mask ? 1.0f : 0.0f;
    }
    gl.BindVertexArray(s.color_vao);
    gl.BindBuffer(GL_ARRAY_BUFFER, s.color_vbo);
    gl.BufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(sizeof v), v, GL_STREAM_DRAW);
    gl.DrawArrays(GL_TRIANGLES, 0, 6);
    // This must happen while color_prog is still in use, before the state is made neutral.
    set_position_uniforms(s.color_u_wide, 0.0f, 512.0f, 1.0f, 0.0f);
    gl_neutral_state();
    mark_rows(w.base, y, y + h - 1);
}

void gl_wide_rebuild_stencils() {
    const GlState& s = g_gl;
    for (const GlWideSlot& slot : s.wide.slots)
        if (slot.fbo) gl_rebuild_stencil(slot.fbo, s.wide.width * s.scale, kGlVramH * s.scale);
}

// ---- the seven operations ----

void gl_wide_op_set_geometry(int width, int margin) {
    GlWideState& w = g_gl.wide;
    if (!g_gl.ready) return;
    // Queued primitives were meant for the old geometry, so they are drawn before it changes.
    gl_flush_texture_batch();
    if (width > 0) {
        // Targets are allocated at width times scale, so a new width makes them useless. A change
        // of margin alone keeps them.
        if (width != w.width) gl_wide_destroy_all();
        w.width = width;
        w.margin = margin;
    } else {
        gl_wide_destroy_all();
        w.width = w.margin = 0;
    }
}

void gl_wide_op_select(int key_x) {
    GlWideState& w = g_gl.wide;
    if (!g_gl.ready) {
        w.target = 0;
        return;
    }
    gl_flush_texture_batch();
    // If no target can be had this is 0, and gl_wide_replicating then reports false although base
    // has been updated.
    w.target = gl_wide_target_for(key_x);
    w.base = key_x;
}

void gl_wide_op_clear() {
    if (!g_gl.ready) return;
    gl_flush_texture_batch();
    // Only the selection ends; the slots and their pictures stay for later reads.
    g_gl.wide.target = 0;
}

void gl_wide_op_fill_rows(int key_x, int y, int h, uint16_t colour) {
    const GlState& s = g_gl;
    if (!s.ready) return;
    gl_flush_texture_batch();
    if (s.wide.ablate == 1) return;
    const GLuint fbo = gl_wide_target_for(key_x);
    int r0 = 0, r1 = 0;
    if (!fbo || !band_rows(y, h, &r0, &r1) || !gl_begin()) return;
    clear_band(fbo, 0, s.wide.width * s.scale, r0, r1, colour);
    mark_rows(key_x, y, y + h - 1);
}

void gl_wide_op_fill_margins(int key_x, int y, int h, uint16_t colour, int sides) {
    const GlState& s = g_gl;
    if (!s.ready) return;
    gl_flush_texture_batch();
    if (s.wide.ablate == 1 || s.wide.margin <= 0) return;
    const GLuint fbo = gl_wide_target_for(key_x);
    int r0 = 0, r1 = 0;
    if (!fbo || !band_rows(y, h, &r0, &r1) || !gl_begin()) return;
    const int ms = s.wide.margin * s.scale, bw = s.wide.width * s.scale;
    // Margins that meet or overlap leave no middle, so nothing is filled.
    if (2 * ms >= bw) return;
    // Bit 0 of sides fills the left margin and bit 1 the right one, so 3 fills both.
    if (sides & 1) clear_band(fbo, 0, ms, r0, r1, colour);
    if (sides & 2) clear_band(fbo, bw - ms, bw, r0, r1, colour);
    mark_rows(key_x, y, y + h - 1);
}

int gl_wide_op_read_rows(uint32_t* out, int stride_bytes, int key_x, int y, int h) {
    const GlWideSlot* slot = slot_for_reading(key_x);
    int r0 = 0, r1 = 0;
    if (!slot || !band_rows(y, h, &r0, &r1)) return 0;
    return read_slot_rows(*slot, out, stride_bytes, r0, r1);
}

int gl_wide_op_read_buffer(uint32_t* out, int capacity, int* out_w, int* out_h, int key_x) {
    if (out_w) *out_w = 0;
    if (out_h) *out_h = 0;
    const GlState& s = g_gl;
    if (!out || capacity <= 0) return 0;
    const GlWideSlot* slot = slot_for_reading(key_x);
    if (!slot) return 0;
    const int bw = s.wide.width * s.scale;
    // capacity counts pixels. Only whole rows are delivered: with bw = 852, a capacity of 10000
    // gives 11 rows, and less than one row gives none.
    const int rows = static_cast<int>(std::min<int64_t>(kGlVramH * s.scale, capacity / bw));
    if (rows <= 0) return 0;
    const int n = read_slot_rows(*slot, out, bw * 4, 0, rows);
    if (n > 0) {
        // The sizes were zeroed on entry and are set only after a successful read, so a failed
        // call reports 0 by 0.
        if (out_w) *out_w = bw;
        if (out_h) *out_h = rows;
    }
    return n;
}
