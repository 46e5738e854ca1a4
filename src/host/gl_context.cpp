/*
 * Connects the OpenGL backend to a context, either one made on the game's window through SDL or
 * the surfaceless EGL one when there is no window. Two tables of function pointers carry the
 * connection: one lets the backend look up GL functions and make its context current, the other
 * lets the presenter size, swap, overlay and capture the window. host_gl_offer comes before the
 * backend is chosen, host_gl_start once the window exists, and host_gl_stop while that window
 * still stands. They share the window, context and host pointers.
 */
#include "host/gl_context.h"

#include <SDL.h>

#include <cstdio>

#include "gpu/gl_backend.h"
#include "gpu/gl_host.h"
#include "gpu/gl_present.h"
#include "gpu/renderer.h"
#include "host/osd.h"
#include "host/pacer.h"
#include "host/osd_menu.h"
#include "host/present_shot.h"
#include "savestate/savestate_api.h"

namespace {

SDL_Window* g_window = nullptr;
SDL_GLContext g_context = nullptr;
const GlHostContext* g_host = nullptr;

void* sdl_proc(const char* name) { return SDL_GL_GetProcAddress(name); }

// The window's 2D renderer makes its own context current when it draws.
int sdl_make_current() {
    // Returns 1 only when the context is current on return, and skips the switch when it already
    // is.
    if (!g_context) return 0;
    if (SDL_GL_GetCurrentContext() == g_context) return 1;
    return SDL_GL_MakeCurrent(g_window, g_context) == 0 ? 1 : 0;
}

const GlHostContext kSdlHost = {sdl_proc, sdl_make_current};

// The window side of the OpenGL presenter.
void window_size(int* w, int* h) {
    if (g_window) SDL_GL_GetDrawableSize(g_window, w, h);
}
unsigned window_framebuffer() { return 0; }
void window_swap() {
    if (g_window) SDL_GL_SwapWindow(g_window);
}
bool osd_layer(int index, const uint32_t** pixels, int* width, int* height, float* opacity) {
    switch (index) {
    case 0: return osd_toast_image(pixels, width, height);
    case 1: return osd_volume_image(pixels, width, height);
    case 2:
        // Only the rewind strip sets an opacity; the other layers leave the caller's value as it
        // was.
        if (!rewind_strip_image(pixels, width, height)) return false;
        *opacity = rewind_strip_alpha();
        return true;
    case 3: return osd_menu_image(pixels, width, height);
    default: return false;
    }
}
int write_shot(const char* path, const uint8_t* rgb, int w, int h) {
    return png_write_file(path, rgb, static_cast<uint32_t>(w), static_cast<uint32_t>(h));
}
const GlPresentHost kWindowPresenter = {window_size,         window_framebuffer,     window_swap,
                                        osd_layer,           osd_active,             osd_ack_cleared,
                                        frame_take_present_shot, write_shot,         frame_present_shot_done};

const GlHostContext* open_window_context(SDL_Window* window) {
    // SDL reads these attributes when the context is created, so they must be set before that
    // call.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    g_context = SDL_GL_CreateContext(window);
    if (!g_context) {
        std::printf("kelvane: GL context creation failed (%s)\n", SDL_GetError());
        return nullptr;
    }
    // Set before the context is made current; if that fails, close_context, called by
    // host_gl_start, clears it again.
    g_window = window;
    if (SDL_GL_MakeCurrent(window, g_context) != 0) {
        std::printf("kelvane: MakeCurrent failed (%s)\n", SDL_GetError());
        SDL_GL_DeleteContext(g_context);
        g_context = nullptr;
        return nullptr;
    }
    // The window's presents follow the same vertical sync as the 2D
    // renderer's would; a refused adaptive interval falls back to 1.
    const int interval = pacer_vsync_mode();
    if (SDL_GL_SetSwapInterval(interval) != 0 && interval < 0) SDL_GL_SetSwapInterval(1);
    return &kSdlHost;
}

void close_context() {
    if (g_context) SDL_GL_DeleteContext(g_context);
    g_context = nullptr;
    g_window = nullptr;
    gl_egl_close();
    g_host = nullptr;
}

}  // namespace

void host_gl_offer(bool headless) {
    const bool available = !headless || gl_egl_open() != nullptr;
    render_provide_opengl_backend(available ? gl_backend_table() : nullptr);
}

int host_gl_start(SDL_Window* window) {
    g_host = window ? open_window_context(window) : gl_egl_open();
    // A null host or a failed gl_init both end in close_context, so a failed start leaves all
    // three pointers null.
    if (g_host && gl_init(g_host)) {
        // A window is presented through GL; headless runs present nothing.
        gl_set_present_host(window ? &kWindowPresenter : nullptr);
        std::fflush(stdout);
        return 1;
    }
    std::fflush(stdout);
    close_context();
    return 0;
}

// A headless run has a host but no window, so this gives 0 there.
int host_gl_presents() { return g_host && g_window && gl_ready() ? 1 : 0; }

void host_gl_stop() {
    // With no host there is nothing to end, so a second call does nothing. Otherwise the presenter
    // is detached first, and the backend shuts down while its context still exists.
    if (!g_host) return;
    gl_set_present_host(nullptr);
    gl_shutdown();
    close_context();
}
