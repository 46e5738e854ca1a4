// Keeps the OpenGL backend's VRAM copies consistent with the CPU VRAM array:
// CPU writes reach GL through a short list of pending rectangles, GL drawing
// reaches the 16-bit texture through a downsample of the dirty rectangle, and
// GL's picture reaches the CPU through one full read-back before CPU reads.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/gl_backend.h"
#include "gpu/gl_internal.h"
#include "gpu/gpu.h"

namespace {

// Must stay a power of two: the ring index is taken by masking the running total with kRingSize -
// 1.
constexpr uint32_t kRingSize = 65536;
GlCohEvent g_ring[kRingSize];
uint64_t g_ring_total = 0;
// Running totals, filled only while perf_diag() is on: flushes, rectangles, pixels, then
// steady_clock ticks spent converting to RGBA, in texture uploads and in the draws. The ticks
// measure the GL calls on the CPU side, not the GPU's work.
uint64_t g_timing[6] = {};

// The variable is read once, on the first call. Unset, empty or starting with '0' means off, so a
// later change in the environment has no effect.
bool perf_diag() {
    static const int on = [] {
        const char* v = std::getenv("PSX_RUNTIME_PERF_DIAG");
        return v && *v && *v != '0' ? 1 : 0;
    }();
    return on != 0;
}

uint64_t ticks() {
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Corners are inclusive and are changed in place, even when the result is false because nothing of
// the rectangle lies inside VRAM.
bool clamp_rect(int* x0, int* y0, int* x1, int* y1) {
    *x0 = std::max(*x0, 0);
    *y0 = std::max(*y0, 0);
    *x1 = std::min(*x1, kGlVramW - 1);
    *y1 = std::min(*y1, kGlVramH - 1);
    return *x0 <= *x1 && *y0 <= *y1;
}

// Each tile is 16 x 16 VRAM pixels: one uint64_t per tile row, one bit per column. A tile touched
// only in part is set or cleared as a whole.
void mark_tiles(int x0, int y0, int x1, int y1, bool set) {
    if (!clamp_rect(&x0, &y0, &x1, &y1)) return;
    const int c0 = x0 >> 4, c1 = x1 >> 4;
    // Columns 1 to 3 (x 20..50) give ((1 << 3) - 1) << 1 = 0b1110. The full width is a case of its
    // own because it would shift a 64-bit value by 64, which is undefined.
    const uint64_t bits = (c1 - c0 == 63) ? ~0ull : (((1ull << (c1 - c0 + 1)) - 1) << c0);
    for (int r = y0 >> 4; r <= y1 >> 4; ++r) {
        if (set)
            g_gl.tiles[r] |= bits;
        else
            g_gl.tiles[r] &= ~bits;
    }
    if (set) ++g_gl.tile_events;
}

// Draws one pending rectangle from the RGBA copy into the hr target, mask
// bit and stencil included.
void draw_upload_rect(const GlRect& r) {
    GlState& s = g_gl;
    const int S = s.scale;
    // The scissor is in hr pixels while the vertices below stay in VRAM pixels. The + 1 turns
    // inclusive corners into a size: x 10..19 at scale 4 starts at 40 and is 40 wide.
    gl.Scissor(r.x0 * S, r.y0 * S, (r.x1 - r.x0 + 1) * S, (r.y1 - r.y0 + 1) * S);
    const float x0 = float(r.x0), y0 = float(r.y0), x1 = float(r.x1 + 1), y1 = float(r.y1 + 1);
    const float q[12] = {x0, y0, x1, y0, x0, y1, x1, y0, x0, y1, x1, y1};
    gl.BindBuffer(GL_ARRAY_BUFFER, s.copy_vbo);
    gl.BufferData(GL_ARRAY_BUFFER, sizeof q, q, GL_STREAM_DRAW);
    // The quad is drawn twice. gl_flush_uploads has set the stencil operation to GL_REPLACE, so
    // the reference value is what gets written: 0 for the fragments of pass 1, 1 for those of pass
    // 2.
    gl.StencilFunc(GL_ALWAYS, 0, 1);
    gl.Uniform1i(s.copy_u_stp_pass, 1);
    gl.DrawArrays(GL_TRIANGLES, 0, 6);
    gl.StencilFunc(GL_ALWAYS, 1, 1);
    gl.Uniform1i(s.copy_u_stp_pass, 2);
    gl.DrawArrays(GL_TRIANGLES, 0, 6);
}

// Widens r by the rectangle, or starts it.
void rect_union(GlRect& r, int x0, int y0, int x1, int y1) {
    if (r.valid) {
        r.x0 = std::min(r.x0, x0);
        r.y0 = std::min(r.y0, y0);
        r.x1 = std::max(r.x1, x1);
        r.y1 = std::max(r.y1, y1);
    } else {
        r = {x0, y0, x1, y1, 1};
    }
}

// The display area in VRAM pixels: 24-bit pixels take one and a half each.
DisplayArea display_in_vram(int* vram_width) {
    // A width of 320 gives (960 + 1) >> 1 = 480 VRAM pixels; an odd width rounds up, and the
    // result is never below 8.
    DisplayArea a{};
    gpu_get_display_area(&a);
    *vram_width = std::max(8, (a.width * 3 + 1) >> 1);
    return a;
}

// Grows region24 by the area now on display. That rectangle marks where only the CPU copy is
// current, so gl_readback_vram leaves it alone. It is cut at the VRAM edge, not wrapped.
void note_24bit_region() {
    int bw = 0;
    const DisplayArea a = display_in_vram(&bw);
    int x0 = a.x & 1023, y0 = a.y & 511;
    int x1 = x0 + bw - 1, y1 = y0 + std::max(1, a.height) - 1;
    if (clamp_rect(&x0, &y0, &x1, &y1)) rect_union(g_gl.region24, x0, y0, x1, y1);
}

// A movie frame written into a 24-bit display never goes through GL.
bool is_movie_frame(int x, int y, int w, int h) {
    int bw = 0;
    const DisplayArea a = display_in_vram(&bw);
    const int dh = a.height;
    // Transfers that fit in 256 x 256 do not count as a frame and take the ordinary upload path,
    // wherever they land.
    if (w <= 256 && h <= 256) return false;
    const int dx0 = a.x & 1023, dy0 = a.y & 511;
    const int dx1 = dx0 + bw, dy1 = dy0 + std::max(1, dh);
    const int ux0 = x & 1023, uy0 = y & 511;
    // The ends dx1 and dy1 are exclusive here, so rectangles that only touch do not overlap.
    if (!(ux0 < dx1 && ux0 + w > dx0 && uy0 < dy1 && uy0 + h > dy0)) return false;
    // For a 320 x 240 display (bw 480) this accepts heights 232..256 with a width of at least 360,
    // or any shape of at least 480 * 240 / 2 = 57600 pixels.
    return (h >= dh - 8 && h <= dh + 16 && w >= bw * 3 / 4) || int64_t(w) * h >= int64_t(bw) * dh / 2;
}

// Blanks the area GL never received while movie frames went to the CPU copy only. Queued batches
// are drawn first, so that they cannot land on top of the cleared area later.
void clear_24bit_region() {
    GlState& s = g_gl;
    if (!s.ready || !s.region24.valid) return;
    gl_flush_color_batch();
    gl_flush_texture_batch();
    if (!gl_begin()) return;
    const GlRect r = s.region24;
    gl_clear_hr_rect(r.x0, r.y0, r.x1 - r.x0 + 1, r.y1 - r.y0 + 1, 0);
    gl.BindFramebuffer(GL_FRAMEBUFFER, s.native_fbo);
    gl.Viewport(0, 0, kGlVramW, kGlVramH);
    gl.Scissor(r.x0, r.y0, r.x1 - r.x0 + 1, r.y1 - r.y0 + 1);
    gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    gl.ClearColor(0, 0, 0, 0);
    gl.Clear(GL_COLOR_BUFFER_BIT);
    gl_neutral_state();
    // The hr target has changed here too, so the next downsample has to cover this area.
    gl_dirty_union(r.x0, r.y0, r.x1, r.y1);
    mark_tiles(r.x0, r.y0, r.x1, r.y1, true);
    // Dropped before the read-back is requested: a region still valid would make gl_readback_vram
    // keep the old movie pixels in CPU VRAM.
    s.region24.valid = 0;
    gl_mark_drawn();  // the CPU copy follows on its next read
}

}  // namespace

void gl_set_frame_number(uint64_t frame) { g_gl.frame = frame; }

// glFlush hands the commands already issued to the driver without waiting for them. Vertices still
// held in the batches are not part of that.
void gl_frame_submit() {
    if (g_gl.ready && g_gl.host) gl.Flush();
}

// The newest event overwrites the oldest once the ring is full. The four kinds tested below change
// GL's picture, so they also mark their tiles; a CPU upload marks none until its rectangle is
// flushed.
void gl_coh_record(int kind, int x0, int y0, int x1, int y1) {
    GlCohEvent& e = g_ring[g_ring_total & (kRingSize - 1)];
    e = {static_cast<uint32_t>(g_gl.frame), static_cast<uint16_t>(kind), static_cast<int16_t>(x0),
         static_cast<int16_t>(y0), static_cast<int16_t>(x1), static_cast<int16_t>(y1)};
    ++g_ring_total;
    if (kind == GL_COH_UPLOAD_FLUSH || kind == GL_COH_FILL || kind == GL_COH_COPY_DST || kind == GL_COH_DRAW)
        mark_tiles(x0, y0, x1, y1, true);
}

// seq is the absolute number of an event, not a ring index. With 70000 events recorded,
// 4464..69999 can still be read; anything older or not yet written returns 0.
int gl_coh_ring_entry(uint64_t seq, GlCohEvent* out) {
    if (seq >= g_ring_total || g_ring_total - seq > kRingSize || !out) return 0;
    *out = g_ring[seq & (kRingSize - 1)];
    return 1;
}

uint64_t gl_coh_ring_total() { return g_ring_total; }

// Under dual_raster the flag stays down, so GL's picture is not copied over CPU VRAM.
void gl_mark_drawn() {
    if (!g_gl.dual_raster) g_gl.readback_pending = true;
}

// Starts from the CPU array as the only source: one pending rectangle covers all of VRAM, so the
// first flush fills both native textures and the hr target, and every tile counts as changed.
void gl_coherence_reset() {
    GlState& s = g_gl;
    s.dirty = {};
    s.upload_count = 0;
    s.uploads[s.upload_count++] = {0, 0, kGlVramW - 1, kGlVramH - 1, 1};
    s.readback_pending = false;
    s.stencil_valid = true;
    std::fill(s.tiles, s.tiles + 32, ~0ull);
}

// A single bounding box is kept. Two distant draws make it span the gap between them, which only
// costs extra downsampling, since those pixels are recomputed from the same hr target.
void gl_dirty_union(int x0, int y0, int x1, int y1) {
    if (clamp_rect(&x0, &y0, &x1, &y1)) rect_union(g_gl.dirty, x0, y0, x1, y1);
}

// Adds an inclusive rectangle, merging it with the first entry that allows it. Only positions are
// stored; the pixels are taken from CPU VRAM at flush time, so entries may overlap and their order
// does not matter.
void gl_add_upload_rect(int x0, int y0, int x1, int y1) {
    GlState& s = g_gl;
    if (!clamp_rect(&x0, &y0, &x1, &y1)) return;
    for (int i = 0; i < s.upload_count; ++i) {
        GlRect& e = s.uploads[i];
        if (e.x0 <= x0 && e.y0 <= y0 && e.x1 >= x1 && e.y1 >= y1) return;
        if (x0 <= e.x0 && y0 <= e.y0 && x1 >= e.x1 && y1 >= e.y1) {
            e = {x0, y0, x1, y1, 1};
            return;
        }
        // Same rows, and overlapping or directly adjacent: x 0..15 and 16..31 become 0..31.
        // Merging across a gap would upload CPU pixels nobody wrote, over GL drawing that may be
        // newer.
        if (e.y0 == y0 && e.y1 == y1 && e.x1 + 1 >= x0 && x1 >= e.x0 - 1) {
            e.x0 = std::min(e.x0, x0);
            e.x1 = std::max(e.x1, x1);
            return;
        }
        // The same rule for rectangles stacked in the same columns.
        if (e.x0 == x0 && e.x1 == x1 && e.y1 + 1 >= y0 && y1 >= e.y0 - 1) {
            e.y0 = std::min(e.y0, y0);
            e.y1 = std::max(e.y1, y1);
            return;
        }
    }
    if (s.upload_count == kGlUploadMax) {
        if (s.ready) {
            gl_flush_uploads();
        } else {
            // Without a ready GL the list cannot be flushed, so it collapses into one bounding box
            // that includes the new rectangle.
            GlRect b{x0, y0, x1, y1, 1};
            for (int i = 0; i < s.upload_count; ++i) {
                b.x0 = std::min(b.x0, s.uploads[i].x0);
                b.y0 = std::min(b.y0, s.uploads[i].y0);
                b.x1 = std::max(b.x1, s.uploads[i].x1);
                b.y1 = std::max(b.y1, s.uploads[i].y1);
            }
            s.uploads[0] = b;
            s.upload_count = 1;
            return;
        }
    }
    s.uploads[s.upload_count++] = {x0, y0, x1, y1, 1};
}

// VRAM wraps at both edges, so one transfer can become up to four rectangles. With x = 1000 and w
// = 100, wa is 24: the first covers 1000..1023 and the second 0..75.
void gl_queue_upload(int x, int y, int w, int h) {
    if (w <= 0 || h <= 0) return;
    // Masking works as a modulo, for negative values too, because both VRAM sizes are powers of
    // two.
    x &= kGlVramW - 1;
    y &= kGlVramH - 1;
    w = std::min(w, kGlVramW);
    h = std::min(h, kGlVramH);
    const int wa = std::min(w, kGlVramW - x), ha = std::min(h, kGlVramH - y);
    gl_add_upload_rect(x, y, x + wa - 1, y + ha - 1);
    if (w > wa) gl_add_upload_rect(0, y, w - wa - 1, y + ha - 1);
    if (h > ha) gl_add_upload_rect(x, 0, x + wa - 1, h - ha - 1);
    if (w > wa && h > ha) gl_add_upload_rect(0, 0, w - wa - 1, h - ha - 1);
}

// Brings the pending rectangles into all three GL copies: the RGBA texture, the 16-bit texture
// and, by drawing from the RGBA one, the hr target.
void gl_flush_uploads() {
    GlState& s = g_gl;
    if (!s.ready || s.upload_count == 0 || !s.vram) return;
    // Primitives queued so far belong under the new pixels. Drawn after the upload, they would
    // cover it.
    gl_flush_color_batch();
    gl_flush_texture_batch();
    GlRect list[kGlUploadMax];
    const int n = s.upload_count;
    std::copy(s.uploads, s.uploads + n, list);
    s.upload_count = 0;
    if (!gl_begin()) return;
    const bool timed = perf_diag();
    uint64_t t0 = timed ? ticks() : 0, convert = 0, texture = 0;
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 2);
    for (int i = 0; i < n; ++i) {
        const GlRect& r = list[i];
        gl_coh_record(GL_COH_UPLOAD_FLUSH, r.x0, r.y0, r.x1, r.y1);
        const int w = r.x1 - r.x0 + 1, h = r.y1 - r.y0 + 1;
        const uint64_t c0 = timed ? ticks() : 0;
        uint8_t* out = s.staging;
        for (int y = r.y0; y <= r.y1; ++y) {
            const uint16_t* row = s.vram + size_t(y) * kGlVramW + r.x0;
            for (int x = 0; x < w; ++x) {
                // Each 5-bit channel moves to the top of its byte with the low three bits zero,
                // the scale gl_channel5 uses, and bit 15 becomes alpha. 0x801F gives 248, 0, 0,
                // 255.
                const uint16_t p = row[x];
                *out++ = uint8_t((p & 31) << 3);
                *out++ = uint8_t(((p >> 5) & 31) << 3);
                *out++ = uint8_t(((p >> 10) & 31) << 3);
                *out++ = (p & 0x8000) ? 255 : 0;
            }
        }
        const uint64_t c1 = timed ? ticks() : 0;
        // The staging buffer holds only this rectangle, tightly packed, so a row is as long as the
        // upload is wide.
        gl.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        gl.BindTexture(GL_TEXTURE_2D, s.native_rgba_tex);
        gl.TexSubImage2D(GL_TEXTURE_2D, 0, r.x0, r.y0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, s.staging);
        // The 16-bit upload reads straight from the full CPU array, so GL must step a whole VRAM
        // row between lines. It is set back to 0 afterwards for uploads that expect packed rows.
        gl.PixelStorei(GL_UNPACK_ROW_LENGTH, kGlVramW);
        gl.BindTexture(GL_TEXTURE_2D, s.native_vram_tex);
        gl.TexSubImage2D(GL_TEXTURE_2D, 0, r.x0, r.y0, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT,
                         s.vram + size_t(r.y0) * kGlVramW + r.x0);
        gl.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        if (timed) {
            convert += c1 - c0;
            texture += ticks() - c1;
            g_timing[2] += uint64_t(w) * h;
        }
    }
    gl.BindTexture(GL_TEXTURE_2D, 0);
    const uint64_t d0 = timed ? ticks() : 0;
    const int S = s.scale;
    // The textures of every rectangle are complete by now, so GL state for the copy program is set
    // once and each rectangle needs only its scissor, quad and stencil reference.
    gl.BindFramebuffer(GL_FRAMEBUFFER, s.hr_fbo);
    gl.Viewport(0, 0, kGlVramW * S, kGlVramH * S);
    gl.Disable(GL_BLEND);
    gl.Enable(GL_SCISSOR_TEST);
    gl.Enable(GL_STENCIL_TEST);
    gl.StencilMask(1);
    gl.StencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    gl.UseProgram(s.copy_prog);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, s.native_rgba_tex);
    gl.Uniform1i(s.copy_u_src, 0);
    gl.Uniform1i(s.copy_u_src_div, S);
    gl.Uniform2i(s.copy_u_src_off, 0, 0);
    gl.Uniform1i(s.copy_u_maskset, 0);
    gl.BindVertexArray(s.copy_vao);
    for (int i = 0; i < n; ++i) draw_upload_rect(list[i]);
    gl_neutral_state();
    if (timed) {
        g_timing[0] += 1;
        g_timing[1] += uint64_t(n);
        g_timing[3] += convert;
        g_timing[4] += texture;
        g_timing[5] += ticks() - d0;
        (void)t0;
    }
}

// Rebuilds the 16-bit texture from the hr target inside the dirty rectangle only. Batches must be
// flushed before the call, as vertices still queued are not yet in hr_tex.
void gl_downsample_dirty() {
    GlState& s = g_gl;
    if (!s.ready || !s.dirty.valid) return;
    const GlRect r = s.dirty;
    s.dirty.valid = 0;
    gl_coh_record(GL_COH_DOWNSAMPLE, r.x0, r.y0, r.x1, r.y1);
    if (!gl_begin()) return;
    gl.BindFramebuffer(GL_FRAMEBUFFER, s.native_fbo);
    gl.Viewport(0, 0, kGlVramW, kGlVramH);
    gl.Enable(GL_SCISSOR_TEST);
    gl.Scissor(r.x0, r.y0, r.x1 - r.x0 + 1, r.y1 - r.y0 + 1);
    gl.Disable(GL_BLEND);
    gl.Disable(GL_STENCIL_TEST);
    gl.UseProgram(s.downsample_prog);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, s.hr_tex);
    gl.Uniform1i(s.down_u_hr, 0);
    gl.Uniform1i(s.down_u_scale, s.scale);
    gl.BindVertexArray(s.empty_vao);
    // No vertex buffer is bound: the vertex shader has to make its three positions itself, and the
    // scissor confines the result to the dirty rectangle.
    gl.DrawArrays(GL_TRIANGLES, 0, 3);
    gl_neutral_state();
}

// Replaces the CPU array with GL's picture, except for pixels that only the CPU has: a transfer
// still arriving and the movie area in region24. Does nothing when no GL drawing is waiting.
void gl_readback_vram() {
    GlState& s = g_gl;
    if (!s.ready || !s.readback_pending) return;
    if (s.dual_raster) {
        s.readback_pending = false;
        return;
    }
    // The order matters. Batches go into the hr target, pending CPU writes go over them so that
    // the read-back does not undo them, and the downsample then carries the result into the
    // texture that is read.
    gl_flush_color_batch();
    gl_flush_texture_batch();
    gl_flush_uploads();
    gl_downsample_dirty();
    if (!s.vram || !gl_begin()) return;
    // A transfer still coming in word by word through GP0 has its pixels
    // only in the CPU copy until it ends: the read-back must not put GL's
    // older picture over the part already written.
    int ux = 0, uy = 0, uw = 0, rows = 0, cols = 0;
    // With no complete row and no pixel of the current one received, there is nothing to protect
    // and the copy is saved.
    const bool keep_upload = gpu_upload_progress(&ux, &uy, &uw, &rows, &cols) && (rows > 0 || cols > 0);
    // Static so that the allocation is reused between calls.
    static std::vector<uint16_t> written;
    if (keep_upload) written.assign(s.vram, s.vram + size_t(kGlVramW) * kGlVramH);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, s.native_fbo);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 2);
    gl.PixelStorei(GL_PACK_ROW_LENGTH, 0);
    const GlRect keep = s.region24;
    if (keep.valid) {
        // Movie frames went to CPU VRAM only; GL's copy of their area is stale.
        static std::vector<uint16_t> rows;
        // ReadPixels cannot leave a hole in its target, so the picture goes through this buffer
        // and is copied around the kept rectangle.
        rows.resize(size_t(kGlVramW) * kGlVramH);
        gl.ReadPixels(0, 0, kGlVramW, kGlVramH, GL_RED_INTEGER, GL_UNSIGNED_SHORT, rows.data());
        for (int y = 0; y < kGlVramH; ++y) {
            const uint16_t* from = rows.data() + size_t(y) * kGlVramW;
            uint16_t* to = s.vram + size_t(y) * kGlVramW;
            if (y < keep.y0 || y > keep.y1) {
                std::memcpy(to, from, kGlVramW * sizeof(uint16_t));
                continue;
            }
            // On rows crossing the region only the two sides are copied. For x 0..479 that is
            // nothing on the left and 1024 - 479 - 1 = 544 pixels on the right.
            std::memcpy(to, from, size_t(keep.x0) * sizeof(uint16_t));
            std::memcpy(to + keep.x1 + 1, from + keep.x1 + 1, size_t(kGlVramW - keep.x1 - 1) * sizeof(uint16_t));
        }
    } else {
        gl.ReadPixels(0, 0, kGlVramW, kGlVramH, GL_RED_INTEGER, GL_UNSIGNED_SHORT, s.vram);
    }
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    if (keep_upload) {
        // Row number rows is the unfinished one, hence <=. With rows = 3, cols = 5 and uw = 20,
        // three rows get 20 pixels back and the fourth gets 5. Positions wrap at the VRAM edges.
        for (int r = 0; r <= rows && r < kGlVramH; ++r) {
            const size_t row = size_t((uy + r) & (kGlVramH - 1)) * kGlVramW;
            for (int c = 0, n = r < rows ? uw : cols; c < n; ++c) {
                const size_t at = row + size_t((ux + c) & (kGlVramW - 1));
                s.vram[at] = written[at];
            }
        }
    }
    // Lowered only after the pixels have arrived. When the context cannot be made current, the
    // early return above leaves it set and the next read tries again.
    s.readback_pending = false;
    gl_coh_record(GL_COH_READBACK, 0, 0, kGlVramW - 1, kGlVramH - 1);
}

void gl_sync_vram() { gl_readback_vram(); }

// Acts only when the display switches between 15-bit and 24-bit. CPU writes call it first, so the
// switch is handled before their own rectangles are added.
void gl_track_24bit_mode() {
    GlState& s = g_gl;
    const bool now = gpu_is_24bit() != 0;
    if (now && !s.flag24) {
        // Movie frames will bypass GL from here on, so the CPU copy must first hold everything GL
        // has drawn. This returns early when no read-back is pending, which is why the uploads are
        // flushed separately below.
        gl_readback_vram();
        // Rectangles still pending hold pictures GL has not seen yet.
        gl_flush_uploads();
        s.flag24 = true;
        s.upload_count = 0;
        s.region24.valid = 0;
    } else if (!now && s.flag24) {
        // Clear first, then upload: rectangles queued during 24-bit mode may lie in the cleared
        // area and would be wiped in the opposite order.
        clear_24bit_region();
        gl_flush_uploads();
        gpu_clear_upload_edge24();
        // The whole picture counts as changed after the switch, not just the cleared area.
        mark_tiles(0, 0, kGlVramW - 1, kGlVramH - 1, true);
    }
    s.flag24 = now;
}

void gl_cpu_upload(int x, int y, int w, int h) {
    GlState& s = g_gl;
    gl_track_24bit_mode();
    if (s.flag24 && gpu_is_24bit() && w > 0 && h > 0 && is_movie_frame(x, y, w, h)) {
        // A transfer covering all of VRAM leaves no area that GL lacks, so it is queued normally
        // and the region is dropped. Any other movie frame only extends the region.
        if (w >= kGlVramW && h >= kGlVramH) {
            s.region24.valid = 0;
            gl_queue_upload(x, y, w, h);
        } else {
            note_24bit_region();
        }
        gl_coh_record(GL_COH_CPU_UPLOAD, x, y, x + w - 1, y + h - 1);
        return;
    }
    gl_queue_upload(x, y, w, h);
    gl_coh_record(GL_COH_CPU_UPLOAD, x, y, x + w - 1, y + h - 1);
}

// Coordinates wrap to VRAM. Pixels written one after another along a row merge into a single
// pending rectangle, so they do not fill the list.
void gl_cpu_write_pixel(int x, int y) {
    gl_track_24bit_mode();
    gl_add_upload_rect(x & 1023, y & 511, x & 1023, y & 511);
}

// For when the CPU array has been replaced as a whole: pending rectangles and the movie region are
// forgotten and everything is uploaded again.
void gl_reload_vram() {
    GlState& s = g_gl;
    if (!s.ready || !s.vram) return;
    s.upload_count = 0;
    s.region24.valid = 0;
    s.flag24 = false;
    gl_queue_upload(0, 0, kGlVramW, kGlVramH);
    gl_flush_uploads();
    // The flag is set directly, so the next gl_track_24bit_mode sees no switch and does not read
    // GL's picture back over the new contents.
    if (gpu_is_24bit()) {
        s.flag24 = true;
        note_24bit_region();
    }
    if (s.dual_raster) s.readback_pending = false;
}

void gl_set_dual_raster(int on) {
    g_gl.dual_raster = on != 0;
    if (on) g_gl.readback_pending = false;
}

int gl_dual_raster() { return g_gl.dual_raster ? 1 : 0; }

// Answers by tile, so a change anywhere in a touched 16 x 16 tile counts. The rectangle is
// clipped, not wrapped, and the marks stay set until gl_tiles_update clears them.
int gl_rect_changed(int x, int y, int w, int h) {
    if (!g_gl.ready || w <= 0 || h <= 0) return 0;
    int x0 = x, y0 = y, x1 = x + w - 1, y1 = y + h - 1;
    if (!clamp_rect(&x0, &y0, &x1, &y1)) return 0;
    for (int r = y0 >> 4; r <= y1 >> 4; ++r)
        for (int c = x0 >> 4; c <= x1 >> 4; ++c)
            if (g_gl.tiles[r] >> c & 1) return 1;
    return 0;
}

void gl_tiles_update(int x0, int y0, int x1, int y1, int set) { mark_tiles(x0, y0, x1, y1, set != 0); }

// Null pointers are skipped; uploads and dirty need room for five ints. uploads receives the count
// and the bounding box of all entries, or five zeros when the list is empty. The dirty corners
// mean something only while dirty[0] is nonzero.
void gl_get_sync_state(int* pending, int* uploads, int* dirty) {
    const GlState& s = g_gl;
    if (pending) *pending = s.readback_pending ? 1 : 0;
    if (uploads) {
        std::fill(uploads, uploads + 5, 0);
        if (s.upload_count > 0) {
            uploads[0] = s.upload_count;
            uploads[1] = kGlVramW;
            uploads[2] = kGlVramH;
            uploads[3] = uploads[4] = -1;
            for (int i = 0; i < s.upload_count; ++i) {
                uploads[1] = std::min(uploads[1], s.uploads[i].x0);
                uploads[2] = std::min(uploads[2], s.uploads[i].y0);
                uploads[3] = std::max(uploads[3], s.uploads[i].x1);
                uploads[4] = std::max(uploads[4], s.uploads[i].y1);
            }
        }
    }
    if (dirty) {
        dirty[0] = s.dirty.valid;
        dirty[1] = s.dirty.x0;
        dirty[2] = s.dirty.y0;
        dirty[3] = s.dirty.x1;
        dirty[4] = s.dirty.y1;
    }
}

// Reads GL's picture into dst, w * h packed pixels, without touching CPU VRAM. A rectangle not
// entirely inside VRAM is refused, not clipped.
int gl_fbo_peek(int x, int y, int w, int h, uint16_t* dst) {
    GlState& s = g_gl;
    if (!s.ready || !s.host || x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > kGlVramW || y + h > kGlVramH || !dst)
        return 0;
    gl_flush_color_batch();
    gl_flush_texture_batch();
    gl_flush_uploads();
    // Marking the requested area dirty forces a fresh downsample, so the result shows the hr
    // target even where nothing was recorded as drawn.
    gl_dirty_union(x, y, x + w - 1, y + h - 1);
    gl_downsample_dirty();
    gl_coh_record(GL_COH_PEEK, x, y, x + w - 1, y + h - 1);
    if (!gl_begin()) return 0;
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, s.native_fbo);
    // With GL's default alignment of 4, a row of three pixels would take 8 bytes instead of 6 and
    // run past the end of dst.
    gl.PixelStorei(GL_PACK_ALIGNMENT, 2);
    gl.PixelStorei(GL_PACK_ROW_LENGTH, 0);
    gl.ReadPixels(x, y, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, dst);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    return 1;
}

// Compares GL's picture with the CPU array and changes neither to match the other. Returns 0 on
// failure, otherwise 1 plus the number of samples stored. With no difference, bounds holds 1024,
// 512, -1, -1.
int gl_vram_diff(int* count, int bounds[4], int samples[8][2], uint16_t values[8][2]) {
    GlState& s = g_gl;
    if (!s.ready || !s.host || !s.vram) return 0;
    std::vector<uint16_t> gpu_copy;
    try {
        gpu_copy.resize(size_t(kGlVramW) * kGlVramH);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    gl_flush_color_batch();
    gl_flush_texture_batch();
    // Writes still waiting for upload would otherwise be reported as differences.
    gl_flush_uploads();
    gl_dirty_union(0, 0, kGlVramW - 1, kGlVramH - 1);
    gl_downsample_dirty();
    gl_coh_record(GL_COH_DIFF, 0, 0, kGlVramW - 1, kGlVramH - 1);
    if (!gl_begin()) return 0;
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, s.native_fbo);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 2);
    gl.ReadPixels(0, 0, kGlVramW, kGlVramH, GL_RED_INTEGER, GL_UNSIGNED_SHORT, gpu_copy.data());
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    int n = 0, taken = 0;
    int b[4] = {kGlVramW, kGlVramH, -1, -1};
    for (int y = 0; y < kGlVramH; ++y)
        for (int x = 0; x < kGlVramW; ++x) {
            const size_t i = size_t(y) * kGlVramW + x;
            if (gpu_copy[i] == s.vram[i]) continue;
            ++n;
            b[0] = std::min(b[0], x);
            b[1] = std::min(b[1], y);
            b[2] = std::max(b[2], x);
            b[3] = std::max(b[3], y);
            // Samples are spread out instead of taking the first eight neighbours: differences
            // number 1, 978, 1955 and so on, up to 6840.
            if (n % 977 == 1 && taken < 8) {
                if (samples) samples[taken][0] = x, samples[taken][1] = y;
                // GL's value comes first, the CPU's second.
                if (values) values[taken][0] = gpu_copy[i], values[taken][1] = s.vram[i];
                ++taken;
            }
        }
    if (count) *count = n;
    if (bounds) std::copy(b, b + 4, bounds);
    return 1 + taken;
}

void gl_timing_counters(uint64_t out[6]) {
    if (out) std::copy(g_timing, g_timing + 6, out);
}
