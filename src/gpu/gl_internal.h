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

// A native-wide side target: the wider picture of the framebuffer at VRAM x
// = key (-1 free), W*S x 512S with its own mask-bit stencil.
constexpr int kGlWideSlots = 4;

// A 5-bit colour channel as a GL float (c << 3) / 255.
inline float gl_channel5(int c) { return static_cast<float>(c << 3) / 255.0f; }
// An 8-bit channel read back from GL, cut to its 5 bits and widened as the
// software read widens them: (c << 3) | (c >> 2).
inline uint32_t gl_widen8(uint32_t v) {
    const uint32_t c = (v & 0xFF) >> 3;
    return (c << 3) | (c >> 2);
}
struct GlWideSlot {
    int key = -1;
    GLuint tex = 0, ds = 0, fbo = 0;
};

struct GlWideState {
    GlWideSlot slots[kGlWideSlots];
    int width = 0, margin = 0;  // W and M in VRAM pixels; the canonical width is W - 2M
    GLuint target = 0;          // framebuffer of the selected slot, 0 = none
    int base = 0;               // the selected key: where the canonical window starts in VRAM
    bool fast = true;           // replicate only what reaches the margins; copy the middle
    int ablate = 0;
    int stretch_on = 1, pct = 0, thresh = 24, classifier = 1;
    // This frame's stretched replicas and primitives; the last frame's
    // values with the target state at the roll.
    uint64_t frame_stretched = 0, frame_prims = 0;
    uint64_t prev_stretched = 0, prev_prims = 0;
    int prev_target = 0, prev_base = 0, prev_width = 0, prev_margin = 0;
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
    // present_prog draws plain; present_sharp_prog[0] sharp bilinear, [1] bicubic.
    GLuint present_prog = 0, blend_prog = 0;
    GLuint present_sharp_prog[2] = {0, 0};
    GLuint color_vao = 0, color_vbo = 0, tex_vao = 0, tex_vbo = 0, copy_vao = 0, copy_vbo = 0, empty_vao = 0;
    uint8_t* staging = nullptr;

    // Uniform locations.
    GLint tex_u_vram = -1, tex_u_semipass = -1, tex_u_semimode = -1, tex_u_twin = -1, tex_u_maskset = -1,
          tex_u_filter = -1;
    GLint copy_u_src = -1, copy_u_stp_pass = -1, copy_u_maskset = -1, copy_u_src_div = -1, copy_u_src_off = -1;
    GLint down_u_hr = -1, down_u_scale = -1, stencil_u_src = -1, stencil_u_off = -1;
    // u_xoff, u_xhalf, u_xscale, u_xcenter of the colour and texture programs.
    GLint color_u_wide[4] = {-1, -1, -1, -1}, tex_u_wide[4] = {-1, -1, -1, -1};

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
    // Per queued triangle: drawn across the side target's full width instead
    // of replicated (a rectangle spanning the canonical window).
    bool color_no_wide[kGlBatchMax / 3];
    bool queue_no_wide = false;
    float color_xmin = 0, color_xmax = 0;  // x extent of the queued primitives
    GlTexVertex tex_batch[kGlBatchMax];
    int tex_count = 0;
    GlTexKey tex_key{};
    float tex_xmin = 0, tex_xmax = 0;

    GlWideState wide;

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
// mode: 0 plain, 1 sharp bilinear, 2 bicubic.
GlProgramSources gl_present_sources(int mode);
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
GLuint gl_make_texture(GLint internal_format, int width, int height, GLenum format, GLenum type);
// 1 when complete; otherwise prints why. The default framebuffer is bound after.
bool gl_make_fbo(GLuint* fbo, GLuint texture, GLuint depth_stencil);
// Stencil bit 0 := the mask bit (alpha) of a target of width x height.
void gl_rebuild_stencil(GLuint fbo, int width, int height);
void gl_apply_blend_value(int blend);

// Native-wide side targets (gl_wide.cpp).
// Forgets the slots without GL calls (a new pipeline starts empty).
void gl_wide_reset_state();
// A side target is selected and replicas are to be made (ablation not 1).
bool gl_wide_replicating();
// Whether primitives spanning x0..x1 stay inside the canonical window.
bool gl_wide_inside(float x0, float x1);
// Backdrop class of a primitive: 0 none, 1 stretch, 2 outer stretch.
int gl_classify_backdrop(const float* xs, int count, bool textured);
// Around a second draw of the same vertices into the side target, with the
// program of the draw in use; begin returns false when the replica is set
// up but not drawn (ablation 2).
bool gl_wide_begin_replica(bool textured, int backdrop_class);
void gl_wide_end_replica(bool textured);
// A flat rectangle spanning the canonical window, across the full width.
void gl_wide_fill_full_rows(int y, int h, uint16_t colour, int blend);
// Whether a rectangle at x..x + w covers the canonical window of the
// selected side target.
bool gl_wide_spans_window(int x, int w);
void gl_wide_rebuild_stencils();
void gl_wide_count_prim();
// The framebuffer and texture of the slot keyed key_x; false when none.
bool gl_wide_slot(int key_x, GLuint* fbo, GLuint* tex);
void gl_wide_op_set_geometry(int width, int margin);
void gl_wide_op_select(int key_x);
void gl_wide_op_clear();
void gl_wide_op_fill_rows(int key_x, int y, int h, uint16_t colour);
void gl_wide_op_fill_margins(int key_x, int y, int h, uint16_t colour, int sides);
int gl_wide_op_read_rows(uint32_t* out, int stride_bytes, int key_x, int y, int h);
int gl_wide_op_read_buffer(uint32_t* out, int capacity, int* out_w, int* out_h, int key_x);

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
