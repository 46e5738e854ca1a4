// The "opengl" renderer backend: context set-up and resources, the drawing
// operations with their two batches, semi-transparency through fixed-function
// and dual-source blending, the mask bit through the stencil buffer, fills
// and copies inside the scaled target, and the second draw of primitives
// into the selected native-wide side target (its targets: gl_wide.cpp).
#include "gpu/gl_backend.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/gl_internal.h"
#include "gpu/gl_present.h"
#include "gpu/sw_backend.h"

// Turns each drawing call into GL work on a scaled copy of VRAM while the software backend keeps
// the CPU copy. A call checks for pending uploads and dirty texture pages, then queues vertices in
// the colour or the texture batch. A flush draws that batch into the scaled target and, where
// needed, a second time into the side target. Blend, mask and window state is compared as a batch
// key when a primitive is queued, but the draw area and the mask test are read at flush time, so
// their setters flush first. No GL drawing happens until gl_init has set ready.
GlApi gl;
// One shared state for this backend and its gl_* helpers. There is no locking here, so calls have
// to come from one thread at a time.
GlState g_gl;

namespace {

// Setters forward to this backend as well, so it can take over with the right state when GL is not
// ready, and serve reads from the CPU copy.
const RendererBackend& sw = sw_backend_record;
// Running totals since program start; neither gl_init nor gl_shutdown resets them.
GlBatchCounters g_counters{};

// The values index g_counters.breaks, so a new reason needs room in that array, and reordering
// changes what readers of gl_batch_counters see.
enum BreakReason { kBreakSemi, kBreakSemimode, kBreakSetMask, kBreakFilter, kBreakBackdrop, kBreakWindow, kBreakFull };

// Sub-pixel positions and vertex weights apply to one triangle. The triangle operations call this
// last, after both backends have drawn, so that the next primitive does not inherit them.
void clear_vertex_flags() {
    g_gl.subpixel = false;
    g_gl.vertex_w = false;
}

// ---- set-up ----

bool load_entry_points(const GlHostContext* host) {
    // A missing entry point does not stop the loop, so one run prints the whole list of missing
    // names before the load is reported as failed.
    bool ok = true;
// Pastes the bare name onto "gl" for the lookup and stores the result in the member of the same
// name. The cast takes its function type from the list entry.
#define KELVANE_GL_LOAD(type, name)                                                   \
    gl.name = reinterpret_cast<type>(host->get_proc("gl" #name));                      \
    if (!gl.name) {                                                                   \
        std::printf("kelvane: GL entry point gl%s missing\n", #name);                 \
        ok = false;                                                                   \
    }
    KELVANE_GL_FUNCTIONS(KELVANE_GL_LOAD)
#undef KELVANE_GL_LOAD
    return ok;
}

// Returns a texture with undefined contents, so the caller must clear or fill it before sampling.
// Nearest filtering is required for the integer format and also avoids GL's default mipmap filter,
// under which a texture with level 0 alone is incomplete.
GLuint make_texture(GLint internal_format, int width, int height, GLenum format, GLenum type) {
    GLuint tex = 0;
    gl.GenTextures(1, &tex);
    gl.BindTexture(GL_TEXTURE_2D, tex);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    gl.TexImage2D(GL_TEXTURE_2D, 0, internal_format, width, height, 0, format, type, nullptr);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    return tex;
}

// Writes the new name to *fbo even when the result is incomplete. A depth_stencil of 0 means no
// such attachment, and framebuffer 0 is bound again on return.
bool make_fbo(GLuint* fbo, GLuint texture, GLuint depth_stencil) {
    gl.GenFramebuffers(1, fbo);
    gl.BindFramebuffer(GL_FRAMEBUFFER, *fbo);
    gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    // The renderbuffer must have the same size as the texture if the whole picture is to be
    // covered: GL limits drawing to the area common to the attachments.
    if (depth_stencil)
        gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, depth_stencil);
    const GLenum status = gl.CheckFramebufferStatus(GL_FRAMEBUFFER);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        std::printf("kelvane: GL FBO incomplete (0x%X)\n", status);
        return false;
    }
    return true;
}

// A dual_source of 1 is passed for the texture program alone; its second colour output feeds the
// GL_SRC1_ALPHA factor in draw_texture_batch.
GLuint link(GlProgramSources s, int dual_source) { return gl_link_program(s.vertex, s.fragment, dual_source); }

// Canonical position uniforms of the programs that place primitives.
void init_position_uniforms(GLuint program, bool wide_terms) {
    // glUniform calls act on the current program, so it must be bound first. The values stay with
    // the program, which is why setting them once per set-up is enough.
    gl.UseProgram(program);
    // Half a scaled pixel in native units, less 1/64. At scale 1 this gives 0.484375, at scale 4
    // it gives 0.125 - 0.015625 = 0.109375. It depends on the scale, so a scale change needs this
    // set-up again.
    gl.Uniform1f(gl.GetUniformLocation(program, "u_shift"), 0.5f / static_cast<float>(g_gl.scale) - 1.0f / 64.0f);
    if (wide_terms) {
        gl.Uniform1f(gl.GetUniformLocation(program, "u_xoff"), 0.0f);
        gl.Uniform1f(gl.GetUniformLocation(program, "u_xhalf"), 512.0f);
        gl.Uniform1f(gl.GetUniformLocation(program, "u_xscale"), 1.0f);
        gl.Uniform1f(gl.GetUniformLocation(program, "u_xcenter"), 0.0f);
    }
}

// One float attribute: size counts components, offset counts bytes from the start of the vertex.
struct Attribute {
    int size;
    int offset;
};

// Records a vertex format once, so that drawing needs just the vertex array bound and new data in
// the buffer. The index in attrs becomes the attribute location, so the table order must match the
// shader inputs.
void make_layout(GLuint* vao, GLuint* vbo, const Attribute* attrs, int count, int stride) {
    gl.GenVertexArrays(1, vao);
    gl.BindVertexArray(*vao);
    gl.GenBuffers(1, vbo);
    gl.BindBuffer(GL_ARRAY_BUFFER, *vbo);
    for (int i = 0; i < count; ++i) {
        // The vertex array remembers the buffer that is bound at this call. Later BufferData calls
        // on that buffer replace its storage without the pointers having to be set again.
        gl.VertexAttribPointer(static_cast<GLuint>(i), attrs[i].size, GL_FLOAT, GL_FALSE, stride,
                               reinterpret_cast<const void*>(static_cast<uintptr_t>(attrs[i].offset)));
        gl.EnableVertexAttribArray(static_cast<GLuint>(i));
    }
    gl.BindVertexArray(0);
    gl.BindBuffer(GL_ARRAY_BUFFER, 0);
}

// Builds the GL objects for the requested scale. It needs a current context and loaded entry
// points, and ready is set at the very end, so a failed step leaves gl_begin refusing to draw.
bool setup_pipeline() {
    GlState& s = g_gl;
    // The one place where a requested scale takes effect. Textures, viewports and u_shift all
    // depend on it, so it stays fixed until the next set-up.
    s.scale = s.requested_scale;
    const int S = s.scale;
    s.color_prog = link(gl_color_sources(), 0);
    s.texture_prog = link(gl_texture_sources(), 1);
    s.copy_prog = link(gl_copy_sources(), 0);
    s.downsample_prog = link(gl_downsample_sources(), 0);
    s.stencil_prog = link(gl_stencil_sources(), 0);
    if (!s.color_prog || !s.texture_prog || !s.copy_prog || !s.downsample_prog || !s.stencil_prog) return false;
    // One native VRAM picture at four bytes per pixel. Its size does not depend on the scale, so
    // an existing buffer is kept; gl_shutdown frees it.
    if (!s.staging) s.staging = static_cast<uint8_t*>(std::malloc(size_t(kGlVramW) * kGlVramH * 4));
    if (!s.staging) return false;

    // The scaled picture. Its alpha channel carries the mask bit, which is why blending writes
    // source alpha unchanged.
    s.hr_tex = make_texture(GL_RGBA8, kGlVramW * S, kGlVramH * S, GL_RGBA, GL_UNSIGNED_BYTE);
    // Same size as the scaled picture, because a shader must not sample the texture it is drawing
    // into; copies and stencil rebuilds go through this one.
    s.scratch_tex = make_texture(GL_RGBA8, kGlVramW * S, kGlVramH * S, GL_RGBA, GL_UNSIGNED_BYTE);
    s.native_rgba_tex = make_texture(GL_RGBA8, kGlVramW, kGlVramH, GL_RGBA, GL_UNSIGNED_BYTE);
    // Raw 16-bit VRAM words at native size. Textured primitives sample this texture, so drawn
    // areas have to be brought down into it before they can serve as texture.
    s.native_vram_tex = make_texture(GL_R16UI, kGlVramW, kGlVramH, GL_RED_INTEGER, GL_UNSIGNED_SHORT);
    // The stencil half holds the mask bit in bit 0. The depth half goes unused, since gl_init
    // turns the depth test off.
    gl.GenRenderbuffers(1, &s.hr_ds);
    gl.BindRenderbuffer(GL_RENDERBUFFER, s.hr_ds);
    gl.RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, kGlVramW * S, kGlVramH * S);
    gl.BindRenderbuffer(GL_RENDERBUFFER, 0);
    // Only the scaled target gets a stencil: the mask test applies to what is drawn there, while
    // the native and scratch targets receive plain pictures.
    if (!make_fbo(&s.hr_fbo, s.hr_tex, s.hr_ds) || !make_fbo(&s.native_fbo, s.native_vram_tex, 0) ||
        !make_fbo(&s.scratch_fbo, s.scratch_tex, 0))
        return false;

    // Locations are looked up once per link. A name the linker dropped gives -1, which glUniform
    // calls ignore without an error.
    s.tex_u_vram = gl.GetUniformLocation(s.texture_prog, "u_vram");
    s.tex_u_semipass = gl.GetUniformLocation(s.texture_prog, "u_semipass");
    s.tex_u_semimode = gl.GetUniformLocation(s.texture_prog, "u_semimode");
    s.tex_u_twin = gl.GetUniformLocation(s.texture_prog, "u_twin");
    s.tex_u_maskset = gl.GetUniformLocation(s.texture_prog, "u_maskset");
    s.tex_u_filter = gl.GetUniformLocation(s.texture_prog, "u_filter");
    s.copy_u_src = gl.GetUniformLocation(s.copy_prog, "u_src");
    s.copy_u_stp_pass = gl.GetUniformLocation(s.copy_prog, "u_stp_pass");
    s.copy_u_maskset = gl.GetUniformLocation(s.copy_prog, "u_maskset");
    s.copy_u_src_div = gl.GetUniformLocation(s.copy_prog, "u_src_div");
    s.copy_u_src_off = gl.GetUniformLocation(s.copy_prog, "u_src_off");
    s.down_u_hr = gl.GetUniformLocation(s.downsample_prog, "u_hr");
    s.down_u_scale = gl.GetUniformLocation(s.downsample_prog, "u_scale");
    s.stencil_u_src = gl.GetUniformLocation(s.stencil_prog, "u_src");
    s.stencil_u_off = gl.GetUniformLocation(s.stencil_prog, "u_off");
    // The order of the names fixes the meaning of the indices in color_u_wide and tex_u_wide, so
    // code that sets those uniforms has to use the same order.
    static const char* const kWideTerms[4] = {"u_xoff", "u_xhalf", "u_xscale", "u_xcenter"};
    for (int i = 0; i < 4; ++i) {
        s.color_u_wide[i] = gl.GetUniformLocation(s.color_prog, kWideTerms[i]);
        s.tex_u_wide[i] = gl.GetUniformLocation(s.texture_prog, kWideTerms[i]);
    }
    init_position_uniforms(s.color_prog, true);
    init_position_uniforms(s.texture_prog, true);
    init_position_uniforms(s.copy_prog, false);
    gl.UseProgram(0);

    // These offsets must match GlColorVertex byte for byte. The last attribute starts at 84 and is
    // one float, so a vertex takes 88 bytes.
    static const Attribute kColor[] = {{2, 0}, {4, 8}, {4, 24}, {2, 40}, {3, 48}, {3, 60}, {3, 72}, {1, 84}};
    // These must match GlTexVertex; the last attribute ends at 140 + 16 = 156 bytes. Fifteen of
    // the sixteen attributes GL guarantees are in use, so further data has to be packed into
    // existing ones.
    static const Attribute kTex[] = {{2, 0},  {2, 8},  {4, 16}, {2, 32},  {2, 40},  {1, 48},  {1, 52},
                                     {4, 56}, {1, 72}, {1, 76}, {4, 80},  {4, 96},  {4, 112}, {3, 128},
                                     {4, 140}};
    static const Attribute kCopy[] = {{2, 0}};
    make_layout(&s.color_vao, &s.color_vbo, kColor, 8, sizeof(GlColorVertex));
    make_layout(&s.tex_vao, &s.tex_vbo, kTex, 15, sizeof(GlTexVertex));
    make_layout(&s.copy_vao, &s.copy_vbo, kCopy, 1, 8);
    // A core-profile context refuses draws without a vertex array bound, even for a shader that
    // reads no attributes, as in gl_rebuild_stencil.
    gl.GenVertexArrays(1, &s.empty_vao);

    // New storage has undefined contents. This sets colour, mask bit and stencil to zero together,
    // so they agree from the start.
    gl_clear_hr_rect(0, 0, kGlVramW, kGlVramH, 0);
    gl_neutral_state();

    s.color_count = 0;
    s.tex_count = 0;
    gl_coherence_reset();
    gl_wide_reset_state();
    // From here gl_begin can succeed and the operations draw through GL. Set-up above calls GL
    // directly instead of going through gl_begin.
    s.ready = true;
    if (s.dual_raster)
        std::printf("kelvane: GL GPU pipeline ready (dual-raster, internal scale %dx, SW@1x authority, no FBO "
                    "readback)\n",
                    S);
    else
        std::printf("kelvane: GL GPU pipeline ready (internal scale %dx, mask-bit stencil, texture window, GPU "
                    "copy/upload)\n",
                    S);
    std::fflush(stdout);
    return true;
}

// ---- drawing helpers ----

void apply_blend_mode(int mode) {
    // With F drawn over B: mode 0 gives B/2 + F/2, mode 1 gives B + F, mode 2 gives B - F and mode
    // 3 gives B + F/4. For B 200 and F 100 that is 150, 255 after clamping, 100 and 225. The alpha
    // factors are one and zero in each mode, so the mask bit in alpha is written and not blended.
    gl.Enable(GL_BLEND);
    gl.BlendEquationSeparate(mode == 2 ? GL_FUNC_REVERSE_SUBTRACT : GL_FUNC_ADD, GL_FUNC_ADD);
    if (mode == 0) {
        gl.BlendColor(0, 0, 0, 0.5f);
        gl.BlendFuncSeparate(GL_CONSTANT_ALPHA, GL_CONSTANT_ALPHA, GL_ONE, GL_ZERO);
    } else if (mode == 3) {
        gl.BlendColor(0, 0, 0, 0.25f);
        gl.BlendFuncSeparate(GL_CONSTANT_ALPHA, GL_ONE, GL_ONE, GL_ZERO);
    } else {
        gl.BlendFuncSeparate(GL_ONE, GL_ONE, GL_ONE, GL_ZERO);
    }
}

// Folds the two blend settings into one value: -1 for opaque, otherwise the mode 0 to 3. Batch
// keys and vertex data use this form.
int current_blend() { return g_gl.blend_enabled ? g_gl.blend_mode : -1; }

// Bounding box of a primitive: widens the dirty rectangle, marks GL as the
// newer copy and records the event.
void prim_stats(const float* xs, const float* ys, int count, bool textured) {
    // Expects count to be at least 1. It runs when a primitive is queued, so the dirty rectangle
    // already includes primitives that have not been drawn yet.
    ++g_counters.prims;
    gl_wide_count_prim();
    if (textured) ++g_counters.textured_tris;
    float fx0 = xs[0], fx1 = xs[0], fy0 = ys[0], fy1 = ys[0];
    for (int i = 1; i < count; ++i) {
        fx0 = std::min(fx0, xs[i]);
        fx1 = std::max(fx1, xs[i]);
        fy0 = std::min(fy0, ys[i]);
        fy1 = std::max(fy1, ys[i]);
    }
    int x0 = static_cast<int>(fx0), x1 = static_cast<int>(fx1), y0 = static_cast<int>(fy0), y1 = static_cast<int>(fy1);
    // The casts cut the fraction off, so a corner at 10.6 would end the box at 10 although the
    // primitive reaches into the next pixel.
    if (g_gl.subpixel) {
        ++x1;
        ++y1;
    }
    // Clipped to the draw area, whose edges are inclusive. A primitive wholly outside ends with x0
    // > x1 or y0 > y1 and records no event.
    x0 = std::max(x0, g_gl.area_x0);
    y0 = std::max(y0, g_gl.area_y0);
    x1 = std::min(x1, g_gl.area_x1);
    y1 = std::min(y1, g_gl.area_y1);
    gl_dirty_union(x0, y0, x1, y1);
    gl_mark_drawn();
    if (x0 <= x1 && y0 <= y1) gl_coh_record(GL_COH_DRAW, x0, y0, x1, y1);
}

// The caller must have bound the vertex array and the program. BufferData replaces the storage on
// each call, so the driver need not wait for an earlier draw that still reads the old data.
void upload_and_draw(GLuint vbo, const void* data, int count, size_t stride, GLenum mode) {
    gl.BindBuffer(GL_ARRAY_BUFFER, vbo);
    gl.BufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(count * stride), data, GL_STREAM_DRAW);
    gl.DrawArrays(mode, 0, count);
}

// Vertices of the triangle pushed out by d pixels on every side, so that GL
// reaches every pixel the software rule may cover; the shader drops the rest.
void grow_triangle(const float* xs, const float* ys, float d, float* ox, float* oy) {
    // Twice the signed area. Its sign gives the winding, and side turns the normals outward for
    // either one.
    const float area = (xs[1] - xs[0]) * (ys[2] - ys[0]) - (xs[2] - xs[0]) * (ys[1] - ys[0]);
    const float side = area > 0 ? 1.0f : -1.0f;
    float nx[3], ny[3];  // outward unit normal of edge i (vertex i to i + 1)
    for (int i = 0; i < 3; ++i) {
        const int j = (i + 1) % 3;
        const float ex = xs[j] - xs[i], ey = ys[j] - ys[i];
        // Two coincident vertices make an edge of length zero. It gets a zero normal, which avoids
        // a division by zero.
        const float len = std::sqrt(ex * ex + ey * ey);
        nx[i] = len > 0 ? side * ey / len : 0.0f;
        ny[i] = len > 0 ? -side * ex / len : 0.0f;
    }
    for (int i = 0; i < 3; ++i) {
        const int a = (i + 2) % 3;  // the edge ending at vertex i
        const float mx = nx[a] + nx[i], my = ny[a] + ny[i];
        // Moves the vertex so that both edges meeting there shift outward by d. With normals
        // (0,-1) and (-1,0) the dot product is 0, so k is 1.5 for d = 1.5 and the corner moves by
        // (-1.5,-1.5). At a needle tip the normals nearly cancel and k would explode, hence the
        // floor and the cap of 4096.
        const float k = std::min(d / std::max(1.0f + nx[a] * nx[i] + ny[a] * ny[i], 1e-4f), 4096.0f);
        ox[i] = xs[i] + mx * k;
        oy[i] = ys[i] + my * k;
    }
}

// The software rasteriser's vertex order: the same three compare-and-swaps.
void sort_like_software(int order[3], const int* iys) {
    // The comparisons are strict and the result is not that of a stable sort. Rows 5, 5, 3 give
    // the order 2, 1, 0, where a stable sort would give 2, 0, 1. Replacing this with a library
    // sort could therefore change which vertex the shader starts from.
    order[0] = 0, order[1] = 1, order[2] = 2;
    if (iys[order[1]] < iys[order[0]]) std::swap(order[0], order[1]);
    if (iys[order[2]] < iys[order[0]]) std::swap(order[0], order[2]);
    if (iys[order[2]] < iys[order[1]]) std::swap(order[1], order[2]);
}

// Red sits in the low five bits, then green, then blue; bit 15 of c is ignored. The mask bit comes
// from a instead. The other fields stay zero, so soft is off unless software_triangle sets it.
GlColorVertex color_vertex(float x, float y, uint16_t c, float a) {
    GlColorVertex v{};
    v.x = x;
    v.y = y;
    v.r = gl_channel5(c & 31);
    v.g = gl_channel5((c >> 5) & 31);
    v.b = gl_channel5((c >> 10) & 31);
    v.a = a;
    return v;
}

// The triangle's integer vertices in the software rasteriser's order, with
// their colours, for the shader.
void software_triangle(GlColorVertex* v, const int* ixs, const int* iys, const uint16_t* colours) {
    // Positions and colours go in as plain integers, colours as 0 to 31, so that the shader can
    // repeat integer steps.
    int order[3];
    sort_like_software(order, iys);
    GlColorVertex t{};
    for (int k = 0; k < 3; ++k) {
        const int i = order[k];
        t.tri[k * 2] = float(ixs[i]);
        t.tri[k * 2 + 1] = float(iys[i]);
        t.tri_col[k * 3] = float(colours[i] & 31);
        t.tri_col[k * 3 + 1] = float((colours[i] >> 5) & 31);
        t.tri_col[k * 3 + 2] = float((colours[i] >> 10) & 31);
    }
    // The three vertices get identical copies, so interpolation across the triangle hands the same
    // values to each pixel.
    for (int k = 0; k < 3; ++k) {
        std::copy(t.tri, t.tri + 6, v[k].tri);
        std::copy(t.tri_col, t.tri_col + 9, v[k].tri_col);
        v[k].soft = 1.0f;
    }
}

// Untextured triangles (with their integer vertices ixs, iys) and lines
// (ixs null).
void draw_color_prims(GLenum mode, const float* xs, const float* ys, const int* ixs, const int* iys,
                      const uint16_t* colours, int count, int blend) {
    GlState& s = g_gl;
    // Queued textured triangles came earlier and must land first. Uploads that are still waiting
    // also have to be in place before something is drawn over them.
    gl_flush_texture_batch();
    gl_flush_uploads();
    prim_stats(xs, ys, count, false);
    // The alpha that is written is the mask bit, so it follows the set-mask flag.
    const float a = s.set_mask ? 1.0f : 0.0f;
    if (mode == GL_TRIANGLES && count == 3) {
        // With the software rasteriser's rule the shader picks the pixels
        // itself, inside the triangle grown by a pixel and a half.
        if (s.color_count > 0 && (s.color_key_blend != blend || s.color_key_mask != s.set_mask))
            gl_flush_color_batch();
        // The flush empties the batch, so the index and the x range below start again from zero.
        if (s.color_count + 3 > kGlBatchMax) gl_flush_color_batch();
        s.color_key_blend = blend;
        s.color_key_mask = s.set_mask;
        // The range uses the positions before growing. gl_flush_color_batch compares it with the
        // canonical window to decide whether the side target needs its own draw.
        const float lo = std::min({xs[0], xs[1], xs[2]}), hi = std::max({xs[0], xs[1], xs[2]});
        s.color_xmin = s.color_count ? std::min(s.color_xmin, lo) : lo;
        s.color_xmax = s.color_count ? std::max(s.color_xmax, hi) : hi;
        // One flag per triangle, not per vertex, hence the division by three. flat_rect sets
        // queue_no_wide around its two calls.
        s.color_no_wide[s.color_count / 3] = s.queue_no_wide;
        GlColorVertex* v = s.color_batch + s.color_count;
        float gx[3], gy[3];
        // With integer vertices the drawn shape comes from them, while xs and ys serve the
        // bounding box and the x range. Without them, as for the halves of a rectangle, GL's own
        // fill rule decides the pixels.
        if (ixs) {
            const float fx[3] = {float(ixs[0]), float(ixs[1]), float(ixs[2])};
            const float fy[3] = {float(iys[0]), float(iys[1]), float(iys[2])};
            grow_triangle(fx, fy, 1.5f, gx, gy);
        }
        for (int i = 0; i < 3; ++i)
            v[i] = ixs ? color_vertex(gx[i], gy[i], colours[i], a) : color_vertex(xs[i], ys[i], colours[i], a);
        if (ixs) software_triangle(v, ixs, iys, colours);
        s.color_count += 3;
        return;
    }
    // Lines are not batched. Triangles queued earlier have to be drawn first to keep the order.
    gl_flush_color_batch();
    if (!gl_begin()) return;
    GlColorVertex v[3];
    for (int i = 0; i < count && i < 3; ++i) v[i] = color_vertex(xs[i], ys[i], colours[i], a);
    gl_bind_hr(true);
    gl_apply_blend_value(blend);
    gl_apply_stencil(s.set_mask);
    // GL measures width in target pixels, so the scale makes a line one native pixel thick.
    if (mode == GL_LINES) gl.LineWidth(static_cast<float>(s.scale));
    gl.UseProgram(s.color_prog);
    gl.BindVertexArray(s.color_vao);
    upload_and_draw(s.color_vbo, v, count, sizeof(GlColorVertex), mode);
    if (gl_wide_replicating()) {
        // With the fast path, a primitive inside the canonical window reaches
        // the side picture through the copy of the middle.
        bool inside = s.wide.fast && count > 0;
        // The window starts at base and is width minus two margins wide, with the right end
        // excluded. For base 0, width 400 and margin 40, x must lie in 0 up to but not including
        // 320 at every vertex.
        for (int i = 0; i < count && inside; ++i)
            inside = xs[i] >= float(s.wide.base) && xs[i] < float(s.wide.base + s.wide.width - 2 * s.wide.margin);
        if (s.wide.stretch_on || !inside) {
            // The vertices are still in the buffer from the first draw, so the replica repeats
            // just the draw call. gl_wide_end_replica runs even when the begin call returns false.
            if (gl_wide_begin_replica(false, gl_classify_backdrop(xs, count, false))) gl.DrawArrays(mode, 0, count);
            gl_wide_end_replica(false);
        }
    }
    gl_neutral_state();
}

// Sets what stays the same over a whole batch. Page, palette, depth and limits are per vertex, so
// primitives with different pages can share a batch.
void apply_texture_program(const GlTexKey& key) {
    GlState& s = g_gl;
    gl.UseProgram(s.texture_prog);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, s.native_vram_tex);
    gl.Uniform1i(s.tex_u_vram, 0);
    gl.Uniform4i(s.tex_u_twin, key.tw[0], key.tw[1], key.tw[2], key.tw[3]);
    gl.Uniform1i(s.tex_u_maskset, key.set_mask);
    gl.Uniform1i(s.tex_u_filter, key.filter);
    // An opaque batch has semimode -1, which is raised to 0 here; it is drawn with u_semipass 0.
    gl.Uniform1i(s.tex_u_semimode, std::max(key.semimode, 0));
}

// The texel's own semi-transparency bit selects blending only; the written
// mask bit is the set-mask flag, so the stencil stays exact in every pass.
void draw_texture_batch(int count, int semimode, int set_mask) {
    // Expects the texture program and vertex data to be bound. It sets stencil and blending
    // itself, so the caller can run it again unchanged for the side target.
    GlState& s = g_gl;
    gl_apply_stencil(set_mask);
    if (semimode < 0) {
        gl.Disable(GL_BLEND);
        gl.Uniform1i(s.tex_u_semipass, 0);
        gl.DrawArrays(GL_TRIANGLES, 0, count);
    } else if (s.check_mask || semimode != 4) {
        gl.Disable(GL_BLEND);
        gl.Uniform1i(s.tex_u_semipass, 1);
        gl.DrawArrays(GL_TRIANGLES, 0, count);
        apply_blend_mode(semimode);
        gl.Uniform1i(s.tex_u_semipass, 2);
        gl.DrawArrays(GL_TRIANGLES, 0, count);
    } else {
        gl.Enable(GL_BLEND);
        gl.BlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
        // One pass does both kinds of texel: the shader's second output gives the factor for the
        // background at each pixel. This can express the additive modes; mode 2 subtracts, needs
        // another blend equation and so takes the two passes.
        gl.BlendFuncSeparate(GL_ONE, GL_SRC1_ALPHA, GL_ONE, GL_ZERO);
        gl.Uniform1i(s.tex_u_semipass, 0);
        gl.DrawArrays(GL_TRIANGLES, 0, count);
    }
}

// Gradient sign of a texture coordinate across the triangle (see the +1 rule).
int uv_sign(const int* xs, const int* ys, const int* t, int d) {
    // d is twice the signed area; a triangle without area has no gradient.
    if (d == 0) return 0;
    // These are the x and y gradients multiplied by d, in 64 bits because the products can exceed
    // an int. Vertices (0,0), (16,0), (0,16) with t 0, 16, 0 give d = 256, ddx = 256 and ddy = 0,
    // so the sign is 1.
    const int64_t ddx = int64_t(t[1]) * (ys[2] - ys[0]) - int64_t(t[2]) * (ys[1] - ys[0]) - int64_t(t[0]) * (ys[2] - ys[1]);
    const int64_t ddy = int64_t(t[2]) * (xs[1] - xs[0]) + int64_t(t[0]) * (xs[2] - xs[1]) + int64_t(t[1]) * (xs[0] - xs[2]);
    int sign = 0;
    // A sign is returned only if the coordinate changes along one screen axis alone. A rotated or
    // skewed mapping gives 0, and axis_limits then keeps both ends.
    if (ddy == 0)
        sign = ddx > 0 ? 1 : (ddx < 0 ? -1 : 0);
    else if (ddx == 0)
        sign = ddy > 0 ? 1 : -1;
    // The gradients above carry the sign of d, so a triangle of the other winding needs it turned
    // back.
    return d < 0 ? -sign : sign;
}

// Gives the range of texels that sampling may touch, as 8-bit values. The end at the far edge is
// left out: 0 to 16 rising becomes 0 to 15, and falling becomes 1 to 16.
void axis_limits(int lo, int hi, int sign, int* out_lo, int* out_hi) {
    if (lo < hi) {
        if (sign > 0) --hi;
        if (sign < 0) ++lo;
    }
    // Coordinates wrap at 256, so a range over that border has no single low and high end and
    // opens up to the full 0 to 255. The trimming comes first: 240 to 256 rising becomes 240 to
    // 255 and keeps its tight limits.
    if ((lo >> 8) != (hi >> 8)) {
        *out_lo = 0;
        *out_hi = 255;
    } else {
        *out_lo = lo & 0xFF;
        *out_hi = hi & 0xFF;
    }
}

// A textured triangle before it becomes vertices. Colours run from 0 to 1, blend is -1 for opaque
// or 0 to 3, and limits holds low u, low v, high u, high v.
struct TexPrim {
    float xs[3], ys[3];
    int us[3], vs[3];
    float col[3][3];
    int texpage, clut_x, clut_y, raw, blend;
    int limits[4];
    bool soft;          // a triangle drawn by the software rasteriser's rule
    int ixs[3], iys[3];  // its integer vertices
};


// Both rectangles include their last column and row, so sharing a single pixel counts as a hit.
bool rect_hits_dirty(int x0, int y0, int x1, int y1) {
    const GlRect& d = g_gl.dirty;
    return d.valid && x0 <= d.x1 && x1 >= d.x0 && y0 <= d.y1 && y1 >= d.y0;
}

// Queues one textured triangle, after making sure that the texels it will read are up to date in
// the native texture.
void draw_textured_tri(const TexPrim& p) {
    GlState& s = g_gl;
    gl_flush_uploads();
    // Depth value 3 is treated like 2.
    const int depth = std::min((p.texpage >> 7) & 3, 2);
    // Pages start at multiples of 64 columns and 256 rows. A texpage of 0x95 gives depth 1, page_x
    // 5 * 64 = 320 and page_y 256.
    const int page_x = (p.texpage & 0xF) * 64, page_y = ((p.texpage >> 4) & 1) * 256;
    // A page is 256 texels wide, but VRAM columns hold 16 bits: four texels at depth 0, two at
    // depth 1 and one at depth 2. The palette likewise takes 16 or 256 columns of one row, and
    // depth 2 has none.
    const int page_w = depth == 0 ? 64 : (depth == 1 ? 128 : 256);
    const int clut_w = depth == 0 ? 16 : 256;
    // Sampling reads the native texture, while drawing changes the scaled target. If the page or
    // the palette touches a drawn area, the queued primitives must be drawn first and the result
    // then brought down to native size.
    if (rect_hits_dirty(page_x, page_y, page_x + page_w - 1, page_y + 255) ||
        (depth < 2 && rect_hits_dirty(p.clut_x, p.clut_y, p.clut_x + clut_w - 1, p.clut_y))) {
        gl_flush_color_batch();
        gl_flush_texture_batch();
        gl_downsample_dirty();
    }
    // Kept after the dirty test, because it adds this triangle's own box to the dirty rectangle;
    // the test must see earlier drawing alone.
    prim_stats(p.xs, p.ys, 3, true);
    // Queueing into one batch flushes the other, so at most one of them holds vertices at a time.
    // That keeps drawing order intact without sorting.
    gl_flush_color_batch();
    const int backdrop = s.wide.target ? gl_classify_backdrop(p.xs, 3, true) : 0;
    // -1 is opaque and 4 is the single pass with a per-pixel background factor. The mask test and
    // the subtracting mode keep their own number and take two passes.
    const int semimode = p.blend < 0 ? -1 : ((s.check_mask || p.blend == 2) ? p.blend : 4);
    const GlTexKey key{semimode, s.set_mask, s.filter, backdrop, {s.tw[0], s.tw[1], s.tw[2], s.tw[3]}};
    // Compares the new key with that of the pending batch. The first difference found is the one
    // counted, so the order of the tests shapes the statistics.
    if (s.tex_count > 0) {
        int reason = -1;
        if (semimode >= 0)
            reason = kBreakSemi;
        else if (key.semimode != s.tex_key.semimode)
            reason = kBreakSemimode;
        else if (key.set_mask != s.tex_key.set_mask)
            reason = kBreakSetMask;
        else if (key.filter != s.tex_key.filter)
            reason = kBreakFilter;
        else if (key.backdrop != s.tex_key.backdrop)
            reason = kBreakBackdrop;
        else if (std::memcmp(key.tw, s.tex_key.tw, sizeof key.tw) != 0)
            reason = kBreakWindow;
        if (reason >= 0) {
            ++g_counters.breaks[reason];
            gl_flush_texture_batch();
        }
    }
    // Three vertices must fit, since a triangle cannot be split over two flushes.
    if (s.tex_count + 3 > kGlBatchMax) {
        ++g_counters.breaks[kBreakFull];
        gl_flush_texture_batch();
    }
    const float lo = std::min({p.xs[0], p.xs[1], p.xs[2]}), hi = std::max({p.xs[0], p.xs[1], p.xs[2]});
    // Tested after the possible flushes above, so a batch that was just emptied takes its key and
    // x range from this triangle.
    if (s.tex_count == 0) {
        s.tex_key = key;
        s.tex_xmin = lo;
        s.tex_xmax = hi;
    } else {
        s.tex_xmin = std::min(s.tex_xmin, lo);
        s.tex_xmax = std::max(s.tex_xmax, hi);
    }
    float gx[3], gy[3];
    int order[3] = {0, 1, 2};
    // Growing lets GL reach each pixel the software rule might cover. p.xs and p.ys hold whole
    // numbers here, because soft is set only without sub-pixel positions.
    if (p.soft) {
        grow_triangle(p.xs, p.ys, 1.5f, gx, gy);
        sort_like_software(order, p.iys);
    }
    for (int i = 0; i < 3; ++i) {
        GlTexVertex& v = s.tex_batch[s.tex_count++];
        v = {};
        v.x = p.soft ? gx[i] : p.xs[i];
        v.y = p.soft ? gy[i] : p.ys[i];
        if (p.soft) {
            // The shader gets the ungrown triangle in the software order. Position, texture
            // coordinate, colour and weight all go through the same index, so they stay paired.
            for (int k = 0; k < 3; ++k) {
                const int o = order[k];
                v.tri[k][0] = float(p.ixs[o]);
                v.tri[k][1] = float(p.iys[o]);
                v.tri[k][2] = float(p.us[o]);
                v.tri[k][3] = float(p.vs[o]);
                // Turns the 0 to 1 value back into its byte, then keeps the top five bits: 128/255
                // gives 128, then 16. The added half stops a rounding loss from dropping it to
                // 127.
                const int r = int(p.col[o][0] * 255.0f + 0.5f) >> 3, g = int(p.col[o][1] * 255.0f + 0.5f) >> 3,
                          b = int(p.col[o][2] * 255.0f + 0.5f) >> 3;
                // Packs three 5-bit channels into one float. The largest value is 32767, which a
                // float holds exactly.
                v.tri_col[k] = float(r | g << 5 | b << 10);
                v.tri_w[k] = s.vertex_w ? s.w[o] : 1.0f;
            }
            v.soft = 1.0f;
        }
        v.u = static_cast<float>(p.us[i]);
        v.v = static_cast<float>(p.vs[i]);
        v.r = p.col[i][0];
        v.g = p.col[i][1];
        v.b = p.col[i][2];
        v.a = 1.0f;
        v.tpage_x = static_cast<float>(page_x);
        v.tpage_y = static_cast<float>(page_y);
        v.clut_x = static_cast<float>(p.clut_x);
        v.clut_y = static_cast<float>(p.clut_y);
        v.depth = static_cast<float>(depth);
        v.raw = static_cast<float>(p.raw);
        for (int k = 0; k < 4; ++k) v.limits[k] = static_cast<float>(p.limits[k]);
        // Shifted by one so that 0 can mean opaque; blend mode 0 becomes 1.
        v.semi = p.blend < 0 ? 0.0f : static_cast<float>(p.blend + 1);
        // Zero marks a vertex without a weight, since op_set_vertex_w accepts positive weights
        // alone.
        v.q = s.vertex_w ? s.w[i] : 0.0f;
    }
    // Semi-transparent primitives are drawn one by one, in order.
    if (semimode >= 0) gl_flush_texture_batch();
}

// Sub-pixel positions replace the integer ones completely when they are active for this triangle.
void set_positions(TexPrim& p, const int* xs, const int* ys) {
    for (int i = 0; i < 3; ++i) {
        p.xs[i] = g_gl.subpixel ? g_gl.sub_x[i] : static_cast<float>(xs[i]);
        p.ys[i] = g_gl.subpixel ? g_gl.sub_y[i] : static_cast<float>(ys[i]);
    }
}

// Works from the integer vertices even when sub-pixel positions are active, so the texel limits do
// not depend on that setting.
void triangle_limits(TexPrim& p, const int* xs, const int* ys) {
    const int d = (xs[1] - xs[0]) * (ys[2] - ys[0]) - (xs[2] - xs[0]) * (ys[1] - ys[0]);
    const int su = uv_sign(xs, ys, p.us, d), sv = uv_sign(xs, ys, p.vs, d);
    axis_limits(*std::min_element(p.us, p.us + 3), *std::max_element(p.us, p.us + 3), su, &p.limits[0], &p.limits[2]);
    axis_limits(*std::min_element(p.vs, p.vs + 3), *std::max_element(p.vs, p.vs + 3), sv, &p.limits[1], &p.limits[3]);
}

// Draws the rectangle as two triangles with soft left off, so GL's fill rule covers columns x to x
// + w - 1. An empty or negative size draws nothing.
void textured_rect(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x, int clut_y, int texpage) {
    if (w < 1 || h < 1) return;
    GlState& s = g_gl;
    TexPrim p{};
    // Limits are worked out once for the whole rectangle, so both halves clamp to the same texels.
    // The direction is the sign: u from 0 to 16 gives 0 to 15.
    axis_limits(std::min(u0, u1), std::max(u0, u1), u1 > u0 ? 1 : (u1 < u0 ? -1 : 0), &p.limits[0], &p.limits[2]);
    axis_limits(std::min(v0, v1), std::max(v0, v1), v1 > v0 ? 1 : (v1 < v0 ? -1 : 0), &p.limits[1], &p.limits[3]);
    p.texpage = texpage;
    p.clut_x = clut_x;
    p.clut_y = clut_y;
    p.raw = s.raw;
    p.blend = current_blend();
    for (auto& c : p.col) {
        c[0] = s.mod_r / 255.0f;
        c[1] = s.mod_g / 255.0f;
        c[2] = s.mod_b / 255.0f;
    }
    // Both flags are dropped because the corners are whole pixels. A leftover subpixel flag would
    // widen the box in prim_stats, and leftover weights would go into q.
    s.subpixel = false;
    s.vertex_w = false;
    const float X0 = float(x), X1 = float(x + w), Y0 = float(y), Y1 = float(y + h);
    // The halves share the diagonal from top right to bottom left. Using the same two corner
    // positions for both means GL leaves no gap and draws no pixel twice along it, which matters
    // for blending.
    const float tri[2][3][2] = {{{X0, Y0}, {X1, Y0}, {X0, Y1}}, {{X1, Y0}, {X0, Y1}, {X1, Y1}}};
    const int uv[2][3][2] = {{{u0, v0}, {u1, v0}, {u0, v1}}, {{u1, v0}, {u0, v1}, {u1, v1}}};
    for (int t = 0; t < 2; ++t) {
        for (int i = 0; i < 3; ++i) {
            p.xs[i] = tri[t][i][0];
            p.ys[i] = tri[t][i][1];
            p.us[i] = uv[t][i][0];
            p.vs[i] = uv[t][i][1];
        }
        draw_textured_tri(p);
    }
}

// Untextured rectangles and triangles share the colour batch.
// A rectangle spanning the canonical window of the selected side target is
// drawn across the side target's whole width rather than replicated; what
// was queued before it reaches the side target first.
void flat_rect(int x, int y, int w, int h, uint16_t colour) {
    // Splits into two triangles of the colour batch, passed without integer vertices so that GL's
    // fill rule applies.
    if (w <= 0 || h <= 0) return;
    GlState& s = g_gl;
    const float X0 = float(x), X1 = float(x + w), Y0 = float(y), Y1 = float(y + h);
    const float xs[6] = {X0, X1, X0, X1, X0, X1}, ys[6] = {Y0, Y0, Y1, Y0, Y1, Y1};
    const uint16_t cs[6] = {colour, colour, colour, colour, colour, colour};
    s.subpixel = false;
    const bool full_width = gl_wide_spans_window(x, w);
    if (full_width) {
        gl_flush_texture_batch();
        gl_flush_color_batch();
        // Marks the two triangles so that the later flush leaves them out of the replica. It is
        // cleared again straight after queueing, or later primitives would be missing from the
        // side target.
        s.queue_no_wide = true;
    }
    draw_color_prims(GL_TRIANGLES, xs, ys, nullptr, nullptr, cs, 3, current_blend());
    draw_color_prims(GL_TRIANGLES, xs + 3, ys + 3, nullptr, nullptr, cs + 3, 3, current_blend());
    s.queue_no_wide = false;
    if (full_width && s.wide.ablate != 1) gl_wide_fill_full_rows(y, h, colour, current_blend());
}

// Fills by clearing, so neither the draw area nor the mask test nor blending applies, and the mask
// bit of the filled pixels ends up zero.
void fill_rect_hr(int x, int y, int w, int h, uint16_t colour) {
    if (w <= 0 || h <= 0) return;
    gl_flush_color_batch();
    gl_flush_texture_batch();
    gl_flush_uploads();
    if (!gl_begin()) return;
    // Wraps the start into VRAM, negative values included. The bit mask works because the sizes
    // are powers of two.
    x &= kGlVramW - 1;
    y &= kGlVramH - 1;
    w = std::min(w, kGlVramW);
    h = std::min(h, kGlVramH);
    const int wa = std::min(w, kGlVramW - x), ha = std::min(h, kGlVramH - y);
    // A fill over the right or bottom edge goes on at the opposite one, giving up to four pieces.
    // In a VRAM 1024 wide, x 1000 and w 100 give wa = 24 and a second piece of 76 columns at x 0.
    // Pieces without area are skipped.
    const int parts[4][4] = {{x, y, wa, ha}, {0, y, w - wa, ha}, {x, 0, wa, h - ha}, {0, 0, w - wa, h - ha}};
    for (const auto& r : parts) {
        if (r[2] <= 0 || r[3] <= 0) continue;
        gl_clear_hr_rect(r[0], r[1], r[2], r[3], colour);
        gl_dirty_union(r[0], r[1], r[0] + r[2] - 1, r[1] + r[3] - 1);
    }
    // gl_clear_hr_rect leaves the scissor test on and the scaled target bound, so both are undone
    // here.
    gl.Disable(GL_SCISSOR_TEST);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    gl_mark_drawn();
    gl_coh_record(GL_COH_FILL, x, y, x + w - 1, y + h - 1);
}

// Takes native coordinates with the right and bottom ends excluded. The caller sets program,
// uniforms and stencil.
void draw_copy_quad(int x0, int y0, int x1, int y1) {
    const float q[12] = {float(x0), float(y0), float(x1), float(y0), float(x0), float(y1),
                         float(x1), float(y0), float(x0), float(y1), float(x1), float(y1)};
    gl.BindVertexArray(g_gl.copy_vao);
    upload_and_draw(g_gl.copy_vbo, q, 6, 8, GL_TRIANGLES);
}

// Copies inside the scaled target, so the copied area keeps its extra detail. Copies that wrap or
// overlap go through the CPU and come back at native resolution.
void copy_rect_hr(int sx, int sy, int dx, int dy, int w, int h) {
    if (w <= 0 || h <= 0) return;
    GlState& s = g_gl;
    gl_flush_color_batch();
    gl_flush_texture_batch();
    gl_flush_uploads();
    // A copy that runs over a VRAM edge wraps around it: the software copy
    // does exactly that, so it runs on the read-back CPU copy and the
    // destination goes back to GL as an upload.
    const bool wraps = sx < 0 || sy < 0 || dx < 0 || dy < 0 || sx + w > kGlVramW || dx + w > kGlVramW ||
                       sy + h > kGlVramH || dy + h > kGlVramH;
    // Rows are copied top to bottom, so a destination overlapping the source
    // from below repeats rows already written; the software copy is that.
    const bool overlaps = sx < dx + w && dx < sx + w && sy < dy + h && dy < sy + h;
    if (wraps || overlaps) {
        gl_readback_vram();
        sw.copy_rect(sx, sy, dx, dy, w, h);
        // The size is capped at one full VRAM, since a larger copy would run over its own
        // destination again.
        gl_queue_upload(dx, dy, std::min(w, kGlVramW), std::min(h, kGlVramH));
        gl_flush_uploads();
        gl_coh_record(GL_COH_COPY_SRC, sx & 1023, sy & 511, (sx + w - 1) & 1023, (sy + h - 1) & 511);
        gl_coh_record(GL_COH_COPY_DST, dx & 1023, dy & 511, (dx + w - 1) & 1023, (dy + h - 1) & 511);
        return;
    }
    if (!gl_begin()) return;
    const int S = s.scale;
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, s.hr_fbo);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, s.scratch_fbo);
    // Saves the source at the same coordinates in the scratch texture. Blits are clipped by the
    // scissor test, so this relies on it being off, as gl_neutral_state leaves it.
    gl.BlitFramebuffer(sx * S, sy * S, (sx + w) * S, (sy + h) * S, sx * S, sy * S, (sx + w) * S, (sy + h) * S,
                       GL_COLOR_BUFFER_BIT, GL_NEAREST);
    gl.BindFramebuffer(GL_FRAMEBUFFER, s.hr_fbo);
    gl.Viewport(0, 0, kGlVramW * S, kGlVramH * S);
    gl.Enable(GL_SCISSOR_TEST);
    // The scissor is the destination itself and not the draw area: a copy is not limited by that
    // area.
    gl.Scissor(dx * S, dy * S, w * S, h * S);
    gl.Disable(GL_BLEND);
    gl.UseProgram(s.copy_prog);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, s.scratch_tex);
    gl.Uniform1i(s.copy_u_src, 0);
    gl.Uniform1i(s.copy_u_src_div, 1);
    // Added to a target pixel, this gives the source pixel. At scale 2 with sx 100 and dx 40 it is
    // 120, so target column 80 reads column 200, which is 2 * 100.
    gl.Uniform2i(s.copy_u_src_off, S * (sx - dx), S * (sy - dy));
    gl.Uniform1i(s.copy_u_maskset, s.set_mask);
    gl_apply_stencil(s.set_mask);
    // The stencil operation is fixed for a whole draw, while the copied mask bit differs from
    // pixel to pixel. The shader therefore gets two passes, and the second stores a set bit
    // whatever the set-mask flag says.
    gl.Uniform1i(s.copy_u_stp_pass, 1);
    draw_copy_quad(dx, dy, dx + w, dy + h);
    gl_apply_mark_stencil();
    gl.Uniform1i(s.copy_u_stp_pass, 2);
    draw_copy_quad(dx, dy, dx + w, dy + h);
    gl_neutral_state();
    gl_dirty_union(dx, dy, dx + w - 1, dy + h - 1);
    gl_mark_drawn();
    gl_coh_record(GL_COH_COPY_SRC, sx, sy, sx + w - 1, sy + h - 1);
    gl_coh_record(GL_COH_COPY_DST, dx, dy, dx + w - 1, dy + h - 1);
}


// ---- the 38 operations ----

bool software_draws() { return g_gl.dual_raster || !g_gl.ready; }

// Flushes what was queued for the old memory, then returns the drawing state to its defaults:
// whole VRAM as draw area, no blending, no mask handling, neutral modulation.
void op_attach_vram(uint16_t* vram) {
    GlState& s = g_gl;
    gl_flush_color_batch();
    gl_flush_texture_batch();
    s.vram = vram;
    sw.attach_vram(vram);
    s.area_x0 = s.area_y0 = 0;
    s.area_x1 = kGlVramW - 1;
    s.area_y1 = kGlVramH - 1;
    s.blend_enabled = s.blend_mode = 0;
    s.set_mask = s.check_mask = 0;
    std::fill(s.tw, s.tw + 4, 0);
    s.mod_r = s.mod_g = s.mod_b = 128;
    s.raw = 0;
    clear_vertex_flags();
}

// Stores the wish, limited to 1 to 4; setup_pipeline applies it on the next gl_init. The software
// backend stays at 1 because the CPU copy is native size.
void op_set_internal_scale(int scale) {
    g_gl.requested_scale = std::clamp(scale, 1, 4);
    sw.set_internal_scale(1);
}

// Reports the scale in use, which can differ from the requested one until the next set-up.
int op_get_internal_scale() { return g_gl.ready ? g_gl.scale : 1; }

// No flush is needed here: the filter is part of the texture batch key, so the next textured
// triangle ends the old batch.
void op_set_texture_filter(int on) {
    g_gl.filter = on ? 1 : 0;
    sw.set_texture_filter(on);
}

int op_get_texture_filter() { return g_gl.filter; }

void op_set_blend(int enabled, int mode) {
    g_gl.blend_enabled = enabled ? 1 : 0;
    g_gl.blend_mode = mode & 3;
    sw.set_blend(enabled, mode);
}

void op_set_mask_bits(int force_mask, int check_mask) {
    GlState& s = g_gl;
    const int check = check_mask ? 1 : 0;
    // Queued primitives were meant for the old mask test.
    if (check != s.check_mask) {
        gl_flush_color_batch();
        gl_flush_texture_batch();
    }
    if (check && !s.check_mask) {
        gl_flush_uploads();
        // While the test was off the stencil may have stopped matching the alpha channel. It is
        // rebuilt before the first tested draw, for the scaled target and the side targets alike.
        // If the context is not available, stencil_valid stays false.
        if (!s.stencil_valid && s.ready && gl_begin()) {
            gl_rebuild_stencil(s.hr_fbo, kGlVramW * s.scale, kGlVramH * s.scale);
            gl_wide_rebuild_stencils();
            s.stencil_valid = true;
        }
    }
    s.set_mask = force_mask ? 1 : 0;
    s.check_mask = check;
    sw.set_mask_bits(force_mask, check_mask);
}

void op_set_texture_window(uint32_t w) {
    g_gl.tw[0] = int(w & 0x1F);
    g_gl.tw[1] = int((w >> 5) & 0x1F);
    g_gl.tw[2] = int((w >> 10) & 0x1F);
    g_gl.tw[3] = int((w >> 15) & 0x1F);
    sw.set_texture_window(w);
}

// Takes effect when a primitive is queued, because the colours are written into its vertices;
// triangles already waiting keep theirs.
void op_set_modulation(int r, int g, int b, int raw) {
    g_gl.mod_r = r;
    g_gl.mod_g = g;
    g_gl.mod_b = b;
    g_gl.raw = raw ? 1 : 0;
    sw.set_modulation(r, g, b, raw);
}

// Coordinates come as 16.16 fixed point: 0x18000 is 1.5. They stay active until clear_vertex_flags
// runs after the next triangle.
void op_set_subpixel_vertices(int enabled, int x0, int y0, int x1, int y1, int x2, int y2) {
    GlState& s = g_gl;
    s.subpixel = enabled != 0;
    const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
    for (int i = 0; i < 3; ++i) {
        s.sub_x[i] = static_cast<float>(xs[i]) / 65536.0f;
        s.sub_y[i] = static_cast<float>(ys[i]) / 65536.0f;
    }
    sw.set_subpixel_vertices(enabled, x0, y0, x1, y1, x2, y2);
}

void op_set_vertex_w(int enabled, float w0, float w1, float w2) {
    GlState& s = g_gl;
    // One weight of zero or below switches the feature off for the whole triangle, so later code
    // can rely on positive values.
    s.vertex_w = enabled && w0 > 0 && w1 > 0 && w2 > 0;
    s.w[0] = w0;
    s.w[1] = w1;
    s.w[2] = w2;
    sw.set_vertex_w(enabled, w0, w1, w2);
}

// The pattern of the drawing operations: the software backend draws when GL is not ready or both
// rasterise, and GL draws when it is ready. With dual raster both run.
void op_fill_rect(int x, int y, int w, int h, uint16_t colour) {
    if (software_draws()) sw.fill_rect(x, y, w, h, colour);
    if (g_gl.ready) fill_rect_hr(x, y, w, h, colour);
}

void op_copy_rect(int sx, int sy, int dx, int dy, int w, int h) {
    if (software_draws()) sw.copy_rect(sx, sy, dx, dy, w, h);
    if (g_gl.ready) copy_rect_hr(sx, sy, dx, dy, w, h);
}

// Passes both position forms on: the float ones for the bounding box, the integer ones for the
// shape the shader fills.
void color_triangle(const int* xs, const int* ys, const uint16_t* cs) {
    float fx[3], fy[3];
    for (int i = 0; i < 3; ++i) {
        fx[i] = g_gl.subpixel ? g_gl.sub_x[i] : static_cast<float>(xs[i]);
        fy[i] = g_gl.subpixel ? g_gl.sub_y[i] : static_cast<float>(ys[i]);
    }
    draw_color_prims(GL_TRIANGLES, fx, fy, xs, ys, cs, 3, current_blend());
}

void op_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour) {
    if (software_draws()) sw.draw_flat_triangle(x0, y0, x1, y1, x2, y2, colour);
    if (g_gl.ready) {
        const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
        const uint16_t cs[3] = {colour, colour, colour};
        color_triangle(xs, ys, cs);
    }
    clear_vertex_flags();
}

void op_draw_shaded_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2, uint16_t c2) {
    if (software_draws()) sw.draw_shaded_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
    if (g_gl.ready) {
        const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
        const uint16_t cs[3] = {c0, c1, c2};
        color_triangle(xs, ys, cs);
    }
    clear_vertex_flags();
}

// Shared by both textured triangle operations. A null colours uses the current modulation for the
// three corners; otherwise each corner has its own colour with red in the low byte.
void textured_triangle(const int* xs, const int* ys, const int* us, const int* vs, const uint32_t* colours,
                       int clut_x, int clut_y, int texpage, int raw) {
    GlState& s = g_gl;
    TexPrim p{};
    set_positions(p, xs, ys);
    for (int i = 0; i < 3; ++i) {
        p.us[i] = us[i];
        p.vs[i] = vs[i];
        if (colours) {
            p.col[i][0] = (colours[i] & 0xFF) / 255.0f;
            p.col[i][1] = ((colours[i] >> 8) & 0xFF) / 255.0f;
            p.col[i][2] = ((colours[i] >> 16) & 0xFF) / 255.0f;
        } else {
            p.col[i][0] = s.mod_r / 255.0f;
            p.col[i][1] = s.mod_g / 255.0f;
            p.col[i][2] = s.mod_b / 255.0f;
        }
    }
    triangle_limits(p, xs, ys);
    // Collinear triangles draw nothing in the software rasteriser.
    if ((xs[1] - xs[0]) * (ys[2] - ys[0]) == (xs[2] - xs[0]) * (ys[1] - ys[0])) return;
    // Fractional positions cannot go through the integer software rule, so those triangles are
    // left to GL's fill rule.
    p.soft = !s.subpixel;
    for (int i = 0; i < 3; ++i) {
        p.ixs[i] = xs[i];
        p.iys[i] = ys[i];
    }
    p.texpage = texpage;
    p.clut_x = clut_x;
    p.clut_y = clut_y;
    p.raw = raw;
    p.blend = current_blend();
    draw_textured_tri(p);
}

void op_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2,
                               int v2, int clut_x, int clut_y, int texpage) {
    if (software_draws())
        sw.draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, texpage);
    if (g_gl.ready) {
        const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2}, us[3] = {u0, u1, u2}, vs[3] = {v0, v1, v2};
        textured_triangle(xs, ys, us, vs, nullptr, clut_x, clut_y, texpage, g_gl.raw);
    }
    clear_vertex_flags();
}

void op_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1,
                                      uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, int clut_x, int clut_y,
                                      int texpage, int raw) {
    if (software_draws())
        sw.draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, clut_x, clut_y,
                                         texpage, raw);
    if (g_gl.ready) {
        const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2}, us[3] = {u0, u1, u2}, vs[3] = {v0, v1, v2};
        const uint32_t cs[3] = {c0, c1, c2};
        textured_triangle(xs, ys, us, vs, cs, clut_x, clut_y, texpage, raw ? 1 : 0);
    }
    clear_vertex_flags();
}

void op_draw_flat_rect(int x, int y, int w, int h, uint16_t colour) {
    if (software_draws()) sw.draw_flat_rect(x, y, w, h, colour);
    if (g_gl.ready) flat_rect(x, y, w, h, colour);
}

// The end coordinates are u + w and v + h, one texel per pixel. For u 240 and w 16 that is 256,
// which axis_limits trims to 255, so the range does not count as wrapping.
void op_draw_textured_rect(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y, int texpage) {
    if (software_draws()) sw.draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, texpage);
    if (g_gl.ready) textured_rect(x, y, w, h, u, v, u + w, v + h, clut_x, clut_y, texpage);
}

void op_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x, int clut_y,
                                  int texpage) {
    if (software_draws()) sw.draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage);
    if (g_gl.ready) textured_rect(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage);
}

// Lines include their last pixel; GL's line rule leaves it out unless the
// segment runs on through it, so the end is carried three quarters of a pixel
// further along the line (not far enough to reach the next one).
void line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
    // From (0,0) to (10,5) the major length is 10, so the end moves by 0.75 and 0.375 to (10.75,
    // 5.375). A line of a single point gets a step to the right, since GL draws nothing for a
    // segment without length.
    const int dx = x1 - x0, dy = y1 - y0;
    const int major = std::max(std::abs(dx), std::abs(dy));
    const float ex = major ? 0.75f * float(dx) / float(major) : 0.75f;
    const float ey = major ? 0.75f * float(dy) / float(major) : 0.0f;
    const float xs[2] = {float(x0), float(x1) + ex}, ys[2] = {float(y0), float(y1) + ey};
    const uint16_t cs[2] = {c0, c1};
    draw_color_prims(GL_LINES, xs, ys, nullptr, nullptr, cs, 2, current_blend());
}

void op_draw_flat_line(int x0, int y0, int x1, int y1, uint16_t colour) {
    if (software_draws()) sw.draw_flat_line(x0, y0, x1, y1, colour);
    if (g_gl.ready) line(x0, y0, colour, x1, y1, colour);
}

void op_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
    if (software_draws()) sw.draw_shaded_line(x0, y0, c0, x1, y1, c1);
    if (g_gl.ready) line(x0, y0, c0, x1, y1, c1);
}

// The software backend reads the CPU copy, so GL's newer drawing has to be brought there first.
// The other native reads follow the same order.
int op_read_rect_rgb(uint32_t* out, int stride_bytes, int x, int y, int w, int h) {
    gl_sync_vram();
    return sw.read_rect_rgb(out, stride_bytes, x, y, w, h);
}

// The scaled picture comes from the hr target itself.
int op_read_rect_rgb_scaled(uint32_t* out, int stride_bytes, int x, int y, int w, int h) {
    GlState& s = g_gl;
    const int S = s.scale;
    // Falls back to the software backend if there is no scaled picture, if both rasterise, or if
    // the rectangle leaves VRAM, where ReadPixels would return undefined pixels.
    if (!s.ready || s.dual_raster || S == 1 || w <= 0 || h <= 0 || x < 0 || y < 0 || x + w > kGlVramW ||
        y + h > kGlVramH || !out) {
        gl_sync_vram();
        return sw.read_rect_rgb_scaled(out, stride_bytes, x, y, w, h);
    }
    gl_flush();
    if (!gl_begin()) return 0;
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, s.hr_fbo);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    // GL counts the row length in pixels, so stride_bytes has to be a multiple of four. The
    // setting belongs to the context and is put back to 0 below, or later reads would come out
    // skewed.
    gl.PixelStorei(GL_PACK_ROW_LENGTH, stride_bytes / 4);
    gl.ReadPixels(x * S, y * S, w * S, h * S, GL_RGBA, GL_UNSIGNED_BYTE, out);
    gl.PixelStorei(GL_PACK_ROW_LENGTH, 0);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    for (int row = 0; row < h * S; ++row) {
        uint32_t* p = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(out) + size_t(row) * stride_bytes);
        for (int col = 0; col < w * S; ++col) {
            // GL delivers bytes in the order red, green, blue, alpha, and the result is
            // 0xFFRRGGBB. Going through bytes makes this independent of the machine's byte order,
            // and the conversion can happen in place.
            uint8_t b[4];
            std::memcpy(b, &p[col], 4);
            p[col] = 0xFF000000u | gl_widen8(b[0]) << 16 | gl_widen8(b[1]) << 8 | gl_widen8(b[2]);
        }
    }
    // The number of pixels written; 0 means the context could not be made current.
    return w * S * h * S;
}

// The display mode is looked at before the CPU copy changes: entering 24-bit
// mode reads GL's picture back, which must not overwrite the new pixels.
void op_write_pixel(int x, int y, uint16_t value) {
    if (g_gl.ready) gl_track_24bit_mode();
    sw.write_pixel(x, y, value);
    if (g_gl.ready) gl_cpu_write_pixel(x, y);
}

uint16_t op_read_pixel(int x, int y) {
    gl_sync_vram();
    return sw.read_pixel(x, y);
}

void op_upload_rect(int x, int y, int w, int h, const uint16_t* src) {
    if (g_gl.ready) gl_track_24bit_mode();
    sw.upload_rect(x, y, w, h, src);
    if (g_gl.ready) gl_cpu_upload(x, y, w, h);
}

void op_download_rect(int x, int y, int w, int h, uint16_t* dst) {
    gl_sync_vram();
    sw.download_rect(x, y, w, h, dst);
}

// The edges are inclusive. gl_bind_hr reads the area at flush time, so queued primitives must be
// drawn under the old one.
void op_set_draw_area(int x1, int y1, int x2, int y2) {
    gl_flush_color_batch();
    gl_flush_texture_batch();
    g_gl.area_x0 = x1;
    g_gl.area_y0 = y1;
    g_gl.area_x1 = x2;
    g_gl.area_y1 = y2;
    sw.set_draw_area(x1, y1, x2, y2);
}

void op_get_draw_area(int* x1, int* y1, int* x2, int* y2) { sw.get_draw_area(x1, y1, x2, y2); }

// The offset is only handed on: the GL path draws coordinates as they arrive and adds nothing.
void op_set_draw_offset(int x, int y) {
    gl_flush_color_batch();
    gl_flush_texture_batch();
    sw.set_draw_offset(x, y);
}

// The side targets are GL's own once the pipeline is up; before that (or
// with dual raster) the software backend draws and keeps its side buffers.
void op_set_wide_geometry(int width, int margin) {
    if (software_draws()) sw.set_wide_geometry(width, margin);
    gl_wide_op_set_geometry(width, margin);
}
void op_select_wide_target(int key_x) {
    if (software_draws()) sw.select_wide_target(key_x);
    gl_wide_op_select(key_x);
}
void op_clear_wide_target() {
    if (software_draws()) sw.clear_wide_target();
    gl_wide_op_clear();
}
void op_fill_wide_rows(int key_x, int y, int h, uint16_t colour) {
    if (software_draws()) sw.fill_wide_rows(key_x, y, h, colour);
    gl_wide_op_fill_rows(key_x, y, h, colour);
}
void op_fill_wide_margins(int key_x, int y, int h, uint16_t colour, int sides) {
    if (software_draws()) sw.fill_wide_margins(key_x, y, h, colour, sides);
    gl_wide_op_fill_margins(key_x, y, h, colour, sides);
}
// Reads come from GL's side targets as soon as the pipeline is ready, even with dual raster, where
// the software side buffers are drawn as well.
int op_read_wide_rows_rgb(uint32_t* out, int stride_bytes, int key_x, int y, int h) {
    if (!g_gl.ready) return sw.read_wide_rows_rgb(out, stride_bytes, key_x, y, h);
    return gl_wide_op_read_rows(out, stride_bytes, key_x, y, h);
}
int op_read_wide_buffer_rgb(uint32_t* out, int capacity, int* out_w, int* out_h, int key_x) {
    if (!g_gl.ready) return sw.read_wide_buffer_rgb(out, capacity, out_w, out_h, key_x);
    return gl_wide_op_read_buffer(out, capacity, out_w, out_h, key_x);
}

// Filled by position, so the order must match RendererBackend. Several entries share a signature,
// for example op_fill_rect and op_draw_flat_rect, and swapping those would compile without a
// warning.
const RendererBackend kRecord = {
    "opengl",
    op_attach_vram,
    op_set_internal_scale,
    op_get_internal_scale,
    op_set_texture_filter,
    op_get_texture_filter,
    op_set_blend,
    op_set_mask_bits,
    op_set_texture_window,
    op_set_modulation,
    op_set_subpixel_vertices,
    op_set_vertex_w,
    op_fill_rect,
    op_copy_rect,
    op_draw_flat_triangle,
    op_draw_shaded_triangle,
    op_draw_textured_triangle,
    op_draw_shaded_textured_triangle,
    op_draw_flat_rect,
    op_draw_textured_rect,
    op_draw_textured_rect_scaled,
    op_draw_flat_line,
    op_draw_shaded_line,
    op_read_rect_rgb,
    op_read_rect_rgb_scaled,
    op_write_pixel,
    op_read_pixel,
    op_upload_rect,
    op_download_rect,
    op_set_draw_area,
    op_get_draw_area,
    op_set_draw_offset,
    op_set_wide_geometry,
    op_select_wide_target,
    op_clear_wide_target,
    op_fill_wide_rows,
    op_fill_wide_margins,
    op_read_wide_rows_rgb,
    op_read_wide_buffer_rgb,
};

}  // namespace

// ---- shared helpers ----

bool gl_begin() { return g_gl.ready && g_gl.host && g_gl.host->make_current(); }

// With false the scissor state stays as it was; it is not switched off.
void gl_bind_hr(bool scissor_to_area) {
    const GlState& s = g_gl;
    const int S = s.scale;
    gl.BindFramebuffer(GL_FRAMEBUFFER, s.hr_fbo);
    gl.Viewport(0, 0, kGlVramW * S, kGlVramH * S);
    if (scissor_to_area) {
        gl.Enable(GL_SCISSOR_TEST);
        // Inclusive edges make an area from 0 to 319 cover 320 columns. A reversed area becomes
        // empty, because GL rejects a negative scissor size and would keep the old rectangle.
        const int w = std::max(0, s.area_x1 - s.area_x0 + 1), h = std::max(0, s.area_y1 - s.area_y0 + 1);
        gl.Scissor(s.area_x0 * S, s.area_y0 * S, w * S, h * S);
    }
}

// Takes native coordinates that must already lie inside VRAM. It leaves the scaled target bound
// and the scissor test on, so the caller has to clean up.
void gl_clear_hr_rect(int x, int y, int w, int h, uint16_t colour) {
    const int S = g_gl.scale;
    gl.BindFramebuffer(GL_FRAMEBUFFER, g_gl.hr_fbo);
    gl.Viewport(0, 0, kGlVramW * S, kGlVramH * S);
    gl.Enable(GL_SCISSOR_TEST);
    gl.Scissor(x * S, y * S, w * S, h * S);
    // Clears obey the write masks but not the stencil test. gl_apply_stencil leaves the stencil
    // mask at 1, so both masks are opened first.
    gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    gl.StencilMask(0xFF);
    // Alpha 0 and stencil 0 go together: both say that the mask bit is clear.
    gl.ClearColor(gl_channel5(colour & 31), gl_channel5((colour >> 5) & 31), gl_channel5((colour >> 10) & 31), 0.0f);
    gl.ClearStencil(0);
    gl.Clear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
}

// The state that drawing code may assume on entry. Write masks, viewport and bound textures are
// not reset, so code that depends on them has to set them.
void gl_neutral_state() {
    gl.Disable(GL_BLEND);
    gl.BlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    gl.Disable(GL_STENCIL_TEST);
    gl.Disable(GL_SCISSOR_TEST);
    gl.BindVertexArray(0);
    gl.UseProgram(0);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}

void gl_apply_stencil(int set_mask) {
    gl.Enable(GL_STENCIL_TEST);
    gl.StencilMask(1);
    // With the check on, only pixels whose bit is 0 pass. The reference value is then 0, so
    // GL_REPLACE could not store a 1; inverting the known 0 does. With the check off, every pixel
    // drawn takes the set-mask flag as its new bit.
    if (g_gl.check_mask) {
        gl.StencilFunc(GL_EQUAL, 0, 1);
        gl.StencilOp(GL_KEEP, GL_KEEP, set_mask ? GL_INVERT : GL_KEEP);
    } else {
        gl.StencilFunc(GL_ALWAYS, set_mask ? 1 : 0, 1);
        gl.StencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    }
}

// The same rules as gl_apply_stencil with the flag set, whatever the current flag is.
void gl_apply_mark_stencil() {
    gl.Enable(GL_STENCIL_TEST);
    gl.StencilMask(1);
    if (g_gl.check_mask) {
        gl.StencilFunc(GL_EQUAL, 0, 1);
        gl.StencilOp(GL_KEEP, GL_KEEP, GL_INVERT);
    } else {
        gl.StencilFunc(GL_ALWAYS, 1, 1);
        gl.StencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    }
}

void gl_flush_color_batch() {
    GlState& s = g_gl;
    const int count = s.color_count;
    if (count == 0) return;
    // Emptied before drawing, so if the context cannot be made current the triangles are dropped
    // and not kept for another try.
    s.color_count = 0;
    if (!gl_begin()) return;
    gl_bind_hr(true);
    // Blend and set-mask come from the key stored at queueing, since the current settings may
    // already belong to the next primitive.
    gl_apply_blend_value(s.color_key_blend);
    gl_apply_stencil(s.color_key_mask);
    gl.UseProgram(s.color_prog);
    gl.BindVertexArray(s.color_vao);
    upload_and_draw(s.color_vbo, s.color_batch, count, sizeof(GlColorVertex), GL_TRIANGLES);
    // Stretch off and the fast path on: a batch inside the canonical window
    // reaches the side picture through the copy of the middle.
    if (gl_wide_replicating() &&
        (s.wide.stretch_on || !s.wide.fast || !gl_wide_inside(s.color_xmin, s.color_xmax))) {
        if (gl_wide_begin_replica(false, 0)) {
            // Runs of triangles, leaving out those drawn across the full width.
            const int tris = count / 3;
            // For no-wide flags 0, 0, 1, 1, 0 this draws vertices 0 to 5, skips two triangles and
            // draws vertices 12 to 14.
            for (int t = 0; t < tris;) {
                if (s.color_no_wide[t]) {
                    ++t;
                    continue;
                }
                int end = t;
                while (end < tris && !s.color_no_wide[end]) ++end;
                gl.DrawArrays(GL_TRIANGLES, t * 3, (end - t) * 3);
                t = end;
            }
        }
        gl_wide_end_replica(false);
    }
    gl_neutral_state();
}

void gl_flush_texture_batch() {
    GlState& s = g_gl;
    const int count = s.tex_count;
    if (count == 0) return;
    s.tex_count = 0;
    ++g_counters.texture_flushes;
    if (!gl_begin()) return;
    gl_bind_hr(true);
    // Works from the stored key and not from the current settings, which may have changed since
    // the batch was queued.
    apply_texture_program(s.tex_key);
    gl.BindVertexArray(s.tex_vao);
    gl.BindBuffer(GL_ARRAY_BUFFER, s.tex_vbo);
    gl.BufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(count * sizeof(GlTexVertex)), s.tex_batch,
                  GL_STREAM_DRAW);
    draw_texture_batch(count, s.tex_key.semimode, s.tex_key.set_mask);
    if (gl_wide_replicating() &&
        (s.tex_key.backdrop != 0 || !s.wide.fast || !gl_wide_inside(s.tex_xmin, s.tex_xmax))) {
        if (gl_wide_begin_replica(true, s.tex_key.backdrop))
            draw_texture_batch(count, s.tex_key.semimode, s.tex_key.set_mask);
        gl_wide_end_replica(true);
    }
    gl_neutral_state();
}

void gl_apply_blend_value(int blend) {
    if (blend < 0)
        gl.Disable(GL_BLEND);
    else
        apply_blend_mode(blend);
}

GLuint gl_make_texture(GLint internal_format, int width, int height, GLenum format, GLenum type) {
    return make_texture(internal_format, width, height, format, type);
}

bool gl_make_fbo(GLuint* fbo, GLuint texture, GLuint depth_stencil) { return make_fbo(fbo, texture, depth_stencil); }

// Stencil bit 0 := the mask bit (alpha) of every pixel of a target, through
// the scratch copy one VRAM width of columns at a time (side targets may be
// wider than VRAM).
void gl_rebuild_stencil(GLuint fbo, int width, int height) {
    GlState& s = g_gl;
    const int chunk = kGlVramW * s.scale;
    gl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
    gl.Disable(GL_SCISSOR_TEST);
    gl.Disable(GL_BLEND);
    gl.StencilMask(0xFF);
    gl.ClearStencil(0);
    gl.Clear(GL_STENCIL_BUFFER_BIT);
    // With a chunk of 1024 and a width of 2500 the steps start at 0, 1024 and 2048, and the last
    // one is 452 wide.
    for (int x0 = 0; x0 < width; x0 += chunk) {
        const int cw = std::min(chunk, width - x0);
        // The previous round left the scissor on its own columns, which would clip the blit into
        // the scratch texture.
        gl.Disable(GL_SCISSOR_TEST);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
        gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, s.scratch_fbo);
        gl.BlitFramebuffer(x0, 0, x0 + cw, height, 0, 0, cw, height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        gl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
        gl.Viewport(0, 0, width, height);
        gl.Enable(GL_SCISSOR_TEST);
        gl.Scissor(x0, 0, cw, height);
        gl.Enable(GL_STENCIL_TEST);
        gl.StencilMask(1);
        // Writes 1 for each pixel the shader lets through, so pixels with a clear mask bit have to
        // be dropped there; they keep the 0 from the clear above.
        gl.StencilFunc(GL_ALWAYS, 1, 1);
        gl.StencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
        // Only the stencil may change here; the picture is the source and has to stay as it is.
        gl.ColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
        gl.UseProgram(s.stencil_prog);
        gl.ActiveTexture(GL_TEXTURE0);
        gl.BindTexture(GL_TEXTURE_2D, s.scratch_tex);
        gl.Uniform1i(s.stencil_u_src, 0);
        // The strip sits at column 0 of the scratch texture but at x0 in the target, so the shader
        // needs the offset to find its pixel.
        gl.Uniform2i(s.stencil_u_off, x0, 0);
        gl.BindVertexArray(s.empty_vao);
        // Three vertices without attributes; the scissor confines the result to the current strip.
        gl.DrawArrays(GL_TRIANGLES, 0, 3);
    }
    // gl_neutral_state does not restore the colour mask, and later drawing would leave the picture
    // unchanged.
    gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    gl_neutral_state();
}

// ---- public ----

const RendererBackend* gl_backend_table() { return &kRecord; }

// Returns 1 when GL is ready to draw and 0 otherwise, after which the operations run on the
// software backend. The host pointer is kept, so it must stay valid until gl_shutdown.
int gl_init(const GlHostContext* host) {
    GlState& s = g_gl;
    s.host = host;
    if (!host || !host->make_current()) {
        std::printf("kelvane: MakeCurrent failed (no context)\n");
        std::fflush(stdout);
        s.host = nullptr;
        return 0;
    }
    bool loaded = load_entry_points(host);
    if (loaded) {
        gl.Disable(GL_DEPTH_TEST);
        gl.Disable(GL_CULL_FACE);
        const GLubyte* version = gl.GetString(GL_VERSION);
        std::printf("kelvane: OpenGL context created (%s)\n", version ? reinterpret_cast<const char*>(version) : "?");
        loaded = version != nullptr;  // no version: the context is not really current
    }
    // The present programs belong to the window's presentation; they are
    // built here so that a context that cannot run them is refused early.
    if (loaded) {
        // Programs from an earlier gl_init are freed before being replaced. On the first run the
        // names are 0, which glDeleteProgram ignores.
        gl.DeleteProgram(s.present_prog);
        gl.DeleteProgram(s.present_sharp_prog[0]);
        gl.DeleteProgram(s.present_sharp_prog[1]);
        gl.DeleteProgram(s.blend_prog);
        s.present_prog = link(gl_present_sources(0), 0);
        s.present_sharp_prog[0] = link(gl_present_sources(1), 0);
        s.present_sharp_prog[1] = link(gl_present_sources(2), 0);
        s.blend_prog = link(gl_blend_sources(), 0);
    }
    // The tests stop at the first failure, so the pipeline is set up only once the presentation
    // programs have linked.
    const bool ok = loaded && s.present_prog != 0 && s.present_sharp_prog[0] != 0 && s.present_sharp_prog[1] != 0 &&
                    s.blend_prog != 0 && setup_pipeline();
    if (ok) gl_reset_present_history();
    if (!ok) {
        std::printf("kelvane: GL pipeline init failed \xE2\x80\x94 falling back to software renderer\n");
        std::fflush(stdout);
        s.ready = false;
        s.host = nullptr;
        return 0;
    }
    return 1;
}

// Deletes the pipeline's GL objects while its context is current, so that a
// later gl_init on the same context starts from nothing.
static void delete_pipeline() {
    GlState& s = g_gl;
    gl_wide_destroy_all();
    const GLuint textures[] = {s.hr_tex, s.scratch_tex, s.native_rgba_tex, s.native_vram_tex};
    gl.DeleteTextures(4, textures);
    const GLuint fbos[] = {s.hr_fbo, s.scratch_fbo, s.native_fbo};
    gl.DeleteFramebuffers(3, fbos);
    gl.DeleteRenderbuffers(1, &s.hr_ds);
    for (GLuint program :
         {s.color_prog, s.texture_prog, s.copy_prog, s.downsample_prog, s.stencil_prog, s.present_prog,
          s.present_sharp_prog[0], s.present_sharp_prog[1], s.blend_prog})
        gl.DeleteProgram(program);
    gl_present_release();
    const GLuint buffers[] = {s.color_vbo, s.tex_vbo, s.copy_vbo};
    gl.DeleteBuffers(3, buffers);
    const GLuint arrays[] = {s.color_vao, s.tex_vao, s.copy_vao, s.empty_vao};
    gl.DeleteVertexArrays(4, arrays);
    // Zeroed names make a repeated delete harmless, since GL ignores 0, and keep a later gl_init
    // from deleting objects that a new context has given the same numbers.
    s.hr_tex = s.scratch_tex = s.native_rgba_tex = s.native_vram_tex = 0;
    s.hr_fbo = s.scratch_fbo = s.native_fbo = s.hr_ds = 0;
    s.color_prog = s.texture_prog = s.copy_prog = s.downsample_prog = s.stencil_prog = 0;
    s.present_prog = s.blend_prog = s.present_sharp_prog[0] = s.present_sharp_prog[1] = 0;
    s.color_vbo = s.tex_vbo = s.copy_vbo = s.color_vao = s.tex_vao = s.copy_vao = s.empty_vao = 0;
}

void gl_shutdown() {
    GlState& s = g_gl;
    // The picture has to reach the CPU copy while GL can still be read, because the software
    // backend carries on from that copy.
    if (s.host) gl_readback_vram();
    // gl_begin needs both ready and host, so the objects are deleted before these are cleared.
    if (s.ready && gl_begin()) delete_pipeline();
    s.host = nullptr;
    std::free(s.staging);
    s.staging = nullptr;
    s.ready = false;
    // Vertices still queued are forgotten, so they cannot turn up in a later pipeline.
    s.color_count = 0;
    s.tex_count = 0;
}

int gl_ready() { return g_gl.ready ? 1 : 0; }

// At most one of the two batches holds vertices, so the order of the first two calls does not
// affect the picture.
void gl_flush() {
    if (!g_gl.ready) return;
    gl_flush_color_batch();
    gl_flush_texture_batch();
    gl_flush_uploads();
}

// Copies a snapshot; a null pointer is accepted and ignored.
void gl_batch_counters(GlBatchCounters* out) {
    if (out) *out = g_counters;
}
