/*
 * Forwards drawing, transfer and read-back calls to one current table of backend functions. The
 * table starts as the software backend, and render_select_backend replaces it together with the
 * recorded kind. An OpenGL table has to be provided before it can be selected; otherwise the
 * choice falls back to software. Required operations are called directly, while optional ones are
 * checked for null and then do nothing or return 0.
 */
#include "gpu/renderer.h"

#include "gpu/sw_backend.h"

#include <cstdio>

namespace {

// Address constants, so both are set before any code runs.
const RendererBackend* g_current = &sw_backend_record;
// Null until render_provide_opengl_backend is called, and null again if that is given null.
const RendererBackend* g_opengl_record = nullptr;
// Changes together with g_current, so it names the backend in effect and not the one requested.
int g_kind = RENDERER_SOFTWARE;

}  // namespace

// Only stores the record. The current backend stays as it is until render_select_backend runs
// again.
void render_provide_opengl_backend(const RendererBackend* record) { g_opengl_record = record; }

const RendererBackend* render_current_backend() { return g_current; }

int render_backend_kind() { return g_kind; }

// Switches the table and the kind, nothing more. The VRAM pointer, scale, blend mode and other
// settings given to the previous backend are not passed on here, so a caller that switches later
// must set them again if the new backend needs them.
void render_select_backend(int kind) {
    if (kind == RENDERER_OPENGL) {
        if (g_opengl_record) {
            g_current = g_opengl_record;
            g_kind = RENDERER_OPENGL;
            std::printf("kelvane: renderer = opengl (%s)\n", g_opengl_record->name);
            std::fflush(stdout);
            return;
        }
        // After the message, control leaves the branch and reaches the software assignment at the
        // end, as it does for Vulkan and for unknown kinds.
        std::printf("kelvane: renderer = opengl requested but unavailable \xE2\x80\x94 falling back to software\n");
        std::fflush(stdout);
    } else if (kind == RENDERER_VULKAN) {
        // No Vulkan backend exists.
        std::printf("kelvane: renderer = vulkan requested but unavailable \xE2\x80\x94 falling back to software\n");
        std::fflush(stdout);
    }
    // Reached by each path except a successful OpenGL selection, which returns earlier.
    g_current = &sw_backend_record;
    g_kind = RENDERER_SOFTWARE;
}

// Whether the feature exists is read from the table itself, so the answer can change with a
// backend switch.
int render_has_wide_rows() { return g_current->read_wide_rows_rgb != nullptr; }

// This and the other required operations have no null check, so a new backend must fill in those
// members before it is selected.
void render_attach_vram(uint16_t* vram) { g_current->attach_vram(vram); }
void render_set_internal_scale(int scale) { g_current->set_internal_scale(scale); }
int render_get_internal_scale() { return g_current->get_internal_scale(); }
void render_set_texture_filter(int on) { g_current->set_texture_filter(on); }
// Blend and modulation are set apart from the draw calls, so the decoders set them before the
// draws that depend on them.
void render_set_blend(int semi_enabled, int mode) { g_current->set_blend(semi_enabled, mode); }
void render_set_mask_bits(int force_mask, int check_mask) { g_current->set_mask_bits(force_mask, check_mask); }
void render_set_texture_window(uint32_t window) { g_current->set_texture_window(window); }
void render_set_modulation(int r, int g, int b, int raw) { g_current->set_modulation(r, g, b, raw); }

// Without this member the refined positions are dropped, and the draw call still carries
// whole-pixel coordinates.
void render_set_subpixel_vertices(int enabled, int x0, int y0, int x1, int y1, int x2, int y2) {
    if (g_current->set_subpixel_vertices) g_current->set_subpixel_vertices(enabled, x0, y0, x1, y1, x2, y2);
}

// Perspective weights are dropped in the same way when the backend has no member for them.
void render_set_vertex_w(int enabled, float w0, float w1, float w2) {
    if (g_current->set_vertex_w) g_current->set_vertex_w(enabled, w0, w1, w2);
}

void render_fill_rect(int x, int y, int w, int h, uint16_t colour) { g_current->fill_rect(x, y, w, h, colour); }

void render_copy_rect(int src_x, int src_y, int dst_x, int dst_y, int w, int h) {
    g_current->copy_rect(src_x, src_y, dst_x, dst_y, w, h);
}

void render_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour) {
    g_current->draw_flat_triangle(x0, y0, x1, y1, x2, y2, colour);
}

void render_draw_shaded_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2,
                                 uint16_t c2) {
    g_current->draw_shaded_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
}

void render_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                                   int u2, int v2, int clut_x, int clut_y, int texpage) {
    g_current->draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, texpage);
}

// Unlike the plain shaded triangle, this takes 24-bit colours, and the raw flag travels with the
// call and not through render_set_modulation.
void render_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1,
                                          int v1, uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2,
                                          int clut_x, int clut_y, int texpage, int raw) {
    g_current->draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, clut_x,
                                             clut_y, texpage, raw);
}

void render_draw_flat_rect(int x, int y, int w, int h, uint16_t colour) {
    g_current->draw_flat_rect(x, y, w, h, colour);
}

void render_draw_textured_rect(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y, int texpage) {
    g_current->draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, texpage);
}

// The second texture pair is the end of the range, not a size. The decoder passes u + w and v + h,
// and for a mirrored quad the end may be below the start.
void render_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x,
                                      int clut_y, int texpage) {
    g_current->draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage);
}

void render_draw_flat_line(int x0, int y0, int x1, int y1, uint16_t colour) {
    g_current->draw_flat_line(x0, y0, x1, y1, colour);
}

void render_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
    g_current->draw_shaded_line(x0, y0, c0, x1, y1, c1);
}

int render_read_rect_rgb(uint32_t* out, int stride_bytes, int x, int y, int w, int h) {
    return g_current->read_rect_rgb(out, stride_bytes, x, y, w, h);
}

int render_read_rect_rgb_scaled(uint32_t* out, int stride_bytes, int x, int y, int w, int h) {
    return g_current->read_rect_rgb_scaled(out, stride_bytes, x, y, w, h);
}

void render_write_pixel(int x, int y, uint16_t value) { g_current->write_pixel(x, y, value); }
uint16_t render_read_pixel(int x, int y) { return g_current->read_pixel(x, y); }

// Unlike render_write_pixel, this moves a whole block in one call, with src holding 16-bit VRAM
// pixels.
void render_upload_rect(int x, int y, int w, int h, const uint16_t* src) { g_current->upload_rect(x, y, w, h, src); }
void render_download_rect(int x, int y, int w, int h, uint16_t* dst) { g_current->download_rect(x, y, w, h, dst); }

void render_set_draw_area(int x1, int y1, int x2, int y2) { g_current->set_draw_area(x1, y1, x2, y2); }
void render_set_draw_offset(int x, int y) { g_current->set_draw_offset(x, y); }

// The wide-target calls from here on are optional. A backend without them ignores the setters and
// fills, so callers need no check of their own.
void render_set_wide_geometry(int width, int margin) {
    if (g_current->set_wide_geometry) g_current->set_wide_geometry(width, margin);
}

void render_select_wide_target(int key_x) {
    if (g_current->select_wide_target) g_current->select_wide_target(key_x);
}

void render_clear_wide_target() {
    if (g_current->clear_wide_target) g_current->clear_wide_target();
}

void render_fill_wide_rows(int key_x, int y, int h, uint16_t colour) {
    if (g_current->fill_wide_rows) g_current->fill_wide_rows(key_x, y, h, colour);
}

void render_fill_wide_margins(int key_x, int y, int h, uint16_t colour, int sides) {
    if (g_current->fill_wide_margins) g_current->fill_wide_margins(key_x, y, h, colour, sides);
}

// Returns 0 without touching the output when the backend has no such reader. render_has_wide_rows
// tests the same member.
int render_read_wide_rows_rgb(uint32_t* out, int stride_bytes, int key_x, int y, int h) {
    if (!g_current->read_wide_rows_rgb) return 0;
    return g_current->read_wide_rows_rgb(out, stride_bytes, key_x, y, h);
}

// When the member is absent, out_w and out_h are left unwritten as well, so the result must be
// checked before they are used.
int render_read_wide_buffer_rgb(uint32_t* out, int capacity, int* out_w, int* out_h, int key_x) {
    if (!g_current->read_wide_buffer_rgb) return 0;
    return g_current->read_wide_buffer_rgb(out, capacity, out_w, out_h, key_x);
}
