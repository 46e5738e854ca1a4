// The renderer backend interface: every drawing into VRAM, every VRAM transfer
// and every display read goes through the current RendererBackend. Callers use
// the render_* forwarding functions, which look the operation up in the
// current record at call time, so switching backends needs no re-registration.
//
// Coordinates are VRAM pixels after the drawing offset. Colours are 15-bit
// VRAM pixels unless an argument says 24-bit (0x00BBGGRR). texpage is the
// 9-bit GP0 texture-page field; clut_x is a VRAM x (multiple of 16), clut_y a
// VRAM row. Read-back pixels are 0xFFRRGGBB.
#pragma once

#include <cstdint>

struct RendererBackend {
    const char* name;
    void (*attach_vram)(uint16_t* vram);
    void (*set_internal_scale)(int scale);
    int (*get_internal_scale)();
    void (*set_texture_filter)(int on);
    int (*get_texture_filter)();
    void (*set_blend)(int semi_enabled, int mode);
    void (*set_mask_bits)(int force_mask, int check_mask);
    void (*set_texture_window)(uint32_t window);
    void (*set_modulation)(int r, int g, int b, int raw);
    void (*set_subpixel_vertices)(int enabled, int x0, int y0, int x1, int y1, int x2, int y2);  // optional
    void (*set_vertex_w)(int enabled, float w0, float w1, float w2);                               // optional
    void (*fill_rect)(int x, int y, int w, int h, uint16_t colour);
    void (*copy_rect)(int src_x, int src_y, int dst_x, int dst_y, int w, int h);
    void (*draw_flat_triangle)(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour);
    void (*draw_shaded_triangle)(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2,
                                 uint16_t c2);
    void (*draw_textured_triangle)(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                                   int u2, int v2, int clut_x, int clut_y, int texpage);
    void (*draw_shaded_textured_triangle)(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1,
                                          int v1, uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2,
                                          int clut_x, int clut_y, int texpage, int raw);
    void (*draw_flat_rect)(int x, int y, int w, int h, uint16_t colour);
    void (*draw_textured_rect)(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y, int texpage);
    void (*draw_textured_rect_scaled)(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x,
                                      int clut_y, int texpage);
    void (*draw_flat_line)(int x0, int y0, int x1, int y1, uint16_t colour);
    void (*draw_shaded_line)(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1);
    int (*read_rect_rgb)(uint32_t* out, int stride_bytes, int x, int y, int w, int h);
    int (*read_rect_rgb_scaled)(uint32_t* out, int stride_bytes, int x, int y, int w, int h);
    void (*write_pixel)(int x, int y, uint16_t value);
    uint16_t (*read_pixel)(int x, int y);
    void (*upload_rect)(int x, int y, int w, int h, const uint16_t* src);
    void (*download_rect)(int x, int y, int w, int h, uint16_t* dst);
    void (*set_draw_area)(int x1, int y1, int x2, int y2);
    void (*get_draw_area)(int* x1, int* y1, int* x2, int* y2);
    void (*set_draw_offset)(int x, int y);
    void (*set_wide_geometry)(int width, int margin);                                    // optional
    void (*select_wide_target)(int key_x);                                               // optional
    void (*clear_wide_target)();                                                         // optional
    void (*fill_wide_rows)(int key_x, int y, int h, uint16_t colour);                    // optional
    void (*fill_wide_margins)(int key_x, int y, int h, uint16_t colour, int sides);      // optional
    int (*read_wide_rows_rgb)(uint32_t* out, int stride_bytes, int key_x, int y, int h);  // optional
    int (*read_wide_buffer_rgb)(uint32_t* out, int capacity, int* out_w, int* out_h, int key_x);  // optional
};

// Renderer kinds as configured: 0 software, 1 OpenGL, 2 Vulkan.
enum RendererKind { RENDERER_SOFTWARE = 0, RENDERER_OPENGL = 1, RENDERER_VULKAN = 2 };

// Makes the backend for `kind` current (kind 1 falls back to software when no
// OpenGL record has been provided; kind 2 always falls back; anything else is
// software) and records the kind in effect.
void render_select_backend(int kind);
// The kind recorded by the last render_select_backend (0 before any call).
int render_backend_kind();
// The current backend record; the software one until something is selected.
const RendererBackend* render_current_backend();
// The OpenGL backend hands its record here before start-up selects a backend;
// null (the default) means OpenGL is unavailable.
void render_provide_opengl_backend(const RendererBackend* record);

// 1 when the current backend can read side-buffer rows.
int render_has_wide_rows();

void render_attach_vram(uint16_t* vram);
void render_set_internal_scale(int scale);
int render_get_internal_scale();
void render_set_texture_filter(int on);
void render_set_blend(int semi_enabled, int mode);
void render_set_mask_bits(int force_mask, int check_mask);
void render_set_texture_window(uint32_t window);
void render_set_modulation(int r, int g, int b, int raw);
void render_set_subpixel_vertices(int enabled, int x0, int y0, int x1, int y1, int x2, int y2);
void render_set_vertex_w(int enabled, float w0, float w1, float w2);
void render_fill_rect(int x, int y, int w, int h, uint16_t colour);
void render_copy_rect(int src_x, int src_y, int dst_x, int dst_y, int w, int h);
void render_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour);
void render_draw_shaded_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2,
                                 uint16_t c2);
void render_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                                   int u2, int v2, int clut_x, int clut_y, int texpage);
void render_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1,
                                          int v1, uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2,
                                          int clut_x, int clut_y, int texpage, int raw);
void render_draw_flat_rect(int x, int y, int w, int h, uint16_t colour);
void render_draw_textured_rect(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y, int texpage);
void render_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x,
                                      int clut_y, int texpage);
void render_draw_flat_line(int x0, int y0, int x1, int y1, uint16_t colour);
void render_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1);
int render_read_rect_rgb(uint32_t* out, int stride_bytes, int x, int y, int w, int h);
int render_read_rect_rgb_scaled(uint32_t* out, int stride_bytes, int x, int y, int w, int h);
void render_write_pixel(int x, int y, uint16_t value);
uint16_t render_read_pixel(int x, int y);
void render_upload_rect(int x, int y, int w, int h, const uint16_t* src);
void render_download_rect(int x, int y, int w, int h, uint16_t* dst);
void render_set_draw_area(int x1, int y1, int x2, int y2);
void render_set_draw_offset(int x, int y);
void render_set_wide_geometry(int width, int margin);
void render_select_wide_target(int key_x);
void render_clear_wide_target();
void render_fill_wide_rows(int key_x, int y, int h, uint16_t colour);
void render_fill_wide_margins(int key_x, int y, int h, uint16_t colour, int sides);
int render_read_wide_rows_rgb(uint32_t* out, int stride_bytes, int key_x, int y, int h);
int render_read_wide_buffer_rgb(uint32_t* out, int capacity, int* out_w, int* out_h, int key_x);
