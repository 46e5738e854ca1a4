// State shared by the OpenGL backend's sources (resources, drawing,
// coherence). Main thread only.
#pragma once

#include <cstdint>

#include "gpu/gl_api.h"
#include "gpu/gl_host.h"

constexpr int kGlVramW = 1024;
constexpr int kGlVramH = 512;
constexpr int kGlBatchMax = 8190;  // vertices a batch holds (2730 triangles)
constexpr int kGlUploadMax = 16;

// Untextured vertex. Triangles also carry their three integer vertices,
// sorted top to bottom, and 5-bit colours, so that the shader gives every
// pixel the colour the software rasteriser gives it (soft = 1).
struct GlColorVertex {
    float x, y;
    float r, g, b, a;
    float tri[6];      // x, y of the top, middle and bottom vertex
    float tri_col[9];  // their r, g, b (0..31)
    float soft;
};
static_assert(sizeof(GlColorVertex) == 88, "GlColorVertex layout");

struct GlTexVertex {
    float x, y;
    float u, v;
    float r, g, b, a;
    float tpage_x, tpage_y;
    float clut_x, clut_y;
    float depth;
    float raw;
    float limits[4];
    float semi;
    float q;
    // Triangles drawn by the software rasteriser's rule (soft = 1): the
    // integer vertices sorted top to bottom with their u, v, 15-bit colours
    // (5 bits a channel) and perspective weights.
    float tri[3][4];  // x, y, u, v
    float tri_col[3];
    float tri_w[3];
    float soft;
};
static_assert(sizeof(GlTexVertex) == 80 + 76, "GlTexVertex layout");

struct GlRect {
    int x0, y0, x1, y1;  // inclusive
    int valid;
};

struct GlTexKey {
    int semimode, set_mask, filter, backdrop;
    int tw[4];
};

struct GlState {
    const GlHostContext* host = nullptr;
    bool ready = false;
    bool dual_raster = false;
    bool stencil_valid = true;
    bool readback_pending = false;
    int requested_scale = 1;
    int scale = 1;
    uint16_t* vram = nullptr;

    // Resources.
    GLuint hr_tex = 0, hr_ds = 0, hr_fbo = 0;
    GLuint scratch_tex = 0, scratch_fbo = 0;
    GLuint native_rgba_tex = 0, native_vram_tex = 0, native_fbo = 0;
    GLuint color_prog = 0, texture_prog = 0, copy_prog = 0, downsample_prog = 0, stencil_prog = 0;
    GLuint present_prog = 0, blend_prog = 0;
    GLuint color_vao = 0, color_vbo = 0, tex_vao = 0, tex_vbo = 0, copy_vao = 0, copy_vbo = 0, empty_vao = 0;
    uint8_t* staging = nullptr;

    // Uniform locations.
    GLint tex_u_vram = -1, tex_u_semipass = -1, tex_u_semimode = -1, tex_u_twin = -1, tex_u_maskset = -1,
          tex_u_filter = -1;
    GLint copy_u_src = -1, copy_u_stp_pass = -1, copy_u_maskset = -1, copy_u_src_div = -1, copy_u_src_off = -1;
    GLint down_u_hr = -1, down_u_scale = -1, stencil_u_src = -1;

    // Drawing state.
    int area_x0 = 0, area_y0 = 0, area_x1 = kGlVramW - 1, area_y1 = kGlVramH - 1;
    int blend_enabled = 0, blend_mode = 0;
    int set_mask = 0, check_mask = 0;
    int tw[4] = {0, 0, 0, 0};  // mask_x, mask_y, off_x, off_y
    int mod_r = 128, mod_g = 128, mod_b = 128, raw = 0;
    int filter = 0;
    bool subpixel = false;
    float sub_x[3] = {}, sub_y[3] = {};
    bool vertex_w = false;
    float w[3] = {};

    // Batches.
    GlColorVertex color_batch[kGlBatchMax];
    int color_count = 0;
    int color_key_blend = 0, color_key_mask = 0;
    GlTexVertex tex_batch[kGlBatchMax];
    int tex_count = 0;
    GlTexKey tex_key{};

    // Coherence.
    GlRect uploads[kGlUploadMax];
    int upload_count = 0;
    GlRect dirty{};
    bool flag24 = false;
    GlRect region24{};
    uint64_t tiles[32] = {};
    uint64_t tile_events = 0;
    uint64_t frame = 0;
};

extern GlState g_gl;

// Shaders and programs (gl_shaders.cpp).
GLuint gl_compile_shader(GLenum kind, const char* source);
GLuint gl_link_program(const char* vertex, const char* fragment, int dual_source);
struct GlProgramSources {
    const char* vertex;
    const char* fragment;
};
GlProgramSources gl_color_sources();
GlProgramSources gl_texture_sources();
GlProgramSources gl_copy_sources();
GlProgramSources gl_downsample_sources();
GlProgramSources gl_stencil_sources();
GlProgramSources gl_present_sources();
GlProgramSources gl_blend_sources();

// Drawing helpers (gl_backend.cpp).
// Makes the context current; false when GL cannot be used now.
bool gl_begin();
void gl_flush_color_batch();
void gl_flush_texture_batch();
void gl_neutral_state();
// Clears a native rectangle of the hr target to a 15-bit colour with the mask
// bit and stencil clear; leaves the scissor test on.
void gl_clear_hr_rect(int x, int y, int w, int h, uint16_t colour);
void gl_apply_stencil(int set_mask);
void gl_apply_mark_stencil();
void gl_bind_hr(bool scissor_to_area);

// Coherence (gl_coherence.cpp).
void gl_flush_uploads();
void gl_queue_upload(int x, int y, int w, int h);
void gl_add_upload_rect(int x0, int y0, int x1, int y1);
void gl_downsample_dirty();
void gl_dirty_union(int x0, int y0, int x1, int y1);
void gl_coherence_reset();
void gl_track_24bit_mode();
void gl_cpu_upload(int x, int y, int w, int h);
void gl_cpu_write_pixel(int x, int y);
void gl_mark_drawn();  // read-back pending unless dual raster

// Presentation (gl_present.cpp): deletes its textures (context current).
void gl_present_release();
