// Headless and windowed front ends (the SDL-renderer present path), and the
// host's shut-down.
#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/irq.h"
#include "debug/services/dbg.h"
#include "host/audio.h"
#include "host/gl_context.h"
#include "host/host_state.h"
#include "host/input.h"
#include "host/pacer.h"
#include "host/present_layout.h"
#include "host/services/video_start.h"
#include "host/window_icon.h"
#include "config/setup_paths.h"
#include "overlay/overlay_capture_engine.h"
#include "overlay/overlay_compile.h"
#include "savestate/rewind.h"

VideoStart host_video_probe() {
    // SDL untouched before: it is shut down whole after the look, so that
    // nothing of the probe stays allocated.
    const bool untouched = SDL_WasInit(SDL_INIT_EVERYTHING) == 0;
    VideoStart start = video_start(SDL_INIT_VIDEO);
    if (start.up) SDL_QuitSubSystem(SDL_INIT_VIDEO);
    if (untouched) SDL_Quit();
    return start;
}

int host_frontend_headless() {
    audio_startup(false, 0);
    std::printf("kelvane: headless frontend enabled\n");
    return 0;
}

namespace {

// The window covers the display before it asks for full screen: a window
// manager then has nothing to change, and without one (where nobody answers
// the request) the window is still the size the present draws for. Both
// full-screen settings are the display's own mode: the window is made as
// large as the desktop and the display is never switched.
void enter_fullscreen(SDL_Window* w) {
    SDL_Rect display{};
    if (SDL_GetDisplayBounds(SDL_GetWindowDisplayIndex(w), &display) == 0 && display.w > 0 && display.h > 0) {
        SDL_SetWindowPosition(w, display.x, display.y);
        SDL_SetWindowSize(w, display.w, display.h);
    }
    SDL_SetWindowFullscreen(w, SDL_WINDOW_FULLSCREEN_DESKTOP);
}

}  // namespace

int host_frontend_windowed(const std::string& title) {
    HostSettings& st = g_host_settings;
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, st.antialiasing ? "1" : "0");
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "1");
    SDL_SetHint(SDL_HINT_JOYSTICK_RAWINPUT, "0");
    SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI_XBOX, "1");
    // The launcher's video, when it ran, is the window's; else it starts
    // here, tried again where a named display does not answer.
    if (SDL_WasInit(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) != (SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER)) {
        const VideoStart video = video_start(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER);
        if (!video.up) {
            // Stopped: start-up reports the stop instead.
            if (!video.stopped)
                std::fprintf(stderr, "kelvane: %s; the game's window cannot be shown; exiting.\n",
                             video_start_failure(video).c_str());
            return 1;
        }
    }
    g_front.sdl_video = true;

    audio_startup(true, st.frequency);

    Uint32 flags = SDL_WINDOW_RESIZABLE;
    if (st.renderer == 1) {
        flags |= SDL_WINDOW_OPENGL;
        // The window's pixel format must already carry the stencil the OpenGL
        // backend's context asks for.
        SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
        SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    }
    // Full screen (1 or 2) is asked for once the window and its renderer
    // stand, as the Fullscreen key asks: a window created full screen keeps
    // its own size on the server when no window manager answers, while the
    // video layer takes it for the display's, so the picture would be cut;
    // and the 2D renderer makes the window anew for OpenGL when it lacks
    // that flag, at the place it was first given.
    const bool start_full = st.fullscreen == 1 || st.fullscreen == 2;
    SDL_Rect usable{};
    const bool have_usable = SDL_GetDisplayUsableBounds(0, &usable) == 0 && usable.w > 0 && usable.h > 0;
    const WindowSize ws =
        host_window_size(st.window_width, st.aspect_w, st.aspect_h, have_usable, usable.w, usable.h);
    g_front.window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, ws.w, ws.h,
                                      flags);
    if (!g_front.window && st.renderer == 1) {
        // No pixel format with a stencil: the window still opens, and the
        // OpenGL backend, finding no usable context, hands over to software.
        SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
        g_front.window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, ws.w,
                                          ws.h, flags);
    }
    if (!g_front.window) {
        std::fprintf(stderr, "SDL_CreateWindow failed: %s\n", SDL_GetError());
        return 1;
    }
    host_set_window_icon(g_front.window, setup_host_argv0.c_str());
    g_front.windowed_x = g_front.windowed_y = SDL_WINDOWPOS_CENTERED;
    g_front.windowed_w = ws.w;
    g_front.windowed_h = ws.h;
    g_front.windowed_maximized = false;
    if (!start_full && !st.window_width_chosen) SDL_MaximizeWindow(g_front.window);

    SDL_DisplayMode mode{};
    const int display = SDL_GetWindowDisplayIndex(g_front.window);
    if (display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0 && mode.refresh_rate > 0)
        pacer_adopt_panel_refresh(mode.refresh_rate);

    // The SDL renderer and one streaming texture present the software
    // backend's pictures (and OpenGL's when its context does not come up);
    // start-up marks the OpenGL presenter ready once it is.
    g_host_timing.gl_present_ready = false;
    const int s = g_host_settings.supersampling < 1 ? 1 : (g_host_settings.supersampling > 4 ? 4 : g_host_settings.supersampling);
    g_front.scale = s;
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
    const Uint32 vs = pacer_vsync_mode() != 0 ? SDL_RENDERER_PRESENTVSYNC : 0;
    g_front.renderer = SDL_CreateRenderer(g_front.window, -1, vs);
    if (!g_front.renderer && vs) g_front.renderer = SDL_CreateRenderer(g_front.window, -1, 0);
    if (!g_front.renderer) {
        std::fprintf(stderr, "SDL_CreateRenderer failed: %s\n", SDL_GetError());
        return 1;
    }
    g_front.logical_width = host_logical_width(s, st.aspect_w, st.aspect_h);
    SDL_RenderSetLogicalSize(g_front.renderer, g_front.logical_width, s * 480);

    g_front.staging = static_cast<uint32_t*>(std::calloc(static_cast<size_t>(s) * s * 640 * 512, 4));
    if (!g_front.staging) {
        std::fprintf(stderr, "failed to allocate %dx staging buffer\n", s);
        return 1;
    }
    g_front.texture = SDL_CreateTexture(g_front.renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                        640 * s, 512 * s);
    if (!g_front.texture) {
        std::fprintf(stderr, "SDL_CreateTexture failed: %s\n", SDL_GetError());
        return 1;
    }
    SDL_SetTextureScaleMode(g_front.texture, st.antialiasing ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
    if (start_full) enter_fullscreen(g_front.window);
    pacer_log_cadence();
    return 0;
}

bool host_toggle_fullscreen() {
    SDL_Window* w = g_front.window;
    if (SDL_GetWindowFlags(w) & SDL_WINDOW_FULLSCREEN) {
        SDL_SetWindowFullscreen(w, 0);
        // Without a window manager nobody gives the window back its place:
        // it keeps the display's size and place it took going full screen.
        // Setting the old ones again (a maximised window's are its
        // maximised size and place) puts it where it stood, and the picture
        // fits it.
        SDL_SetWindowSize(w, g_front.windowed_w, g_front.windowed_h);
        SDL_SetWindowPosition(w, g_front.windowed_x, g_front.windowed_y);
        // A window manager that took that for leaving the maximised state
        // maximises it again.
        if (g_front.windowed_maximized) SDL_MaximizeWindow(w);
        return false;
    }
    g_front.windowed_maximized = (SDL_GetWindowFlags(w) & SDL_WINDOW_MAXIMIZED) != 0;
    SDL_GetWindowPosition(w, &g_front.windowed_x, &g_front.windowed_y);
    SDL_GetWindowSize(w, &g_front.windowed_w, &g_front.windowed_h);
    enter_fullscreen(w);
    return true;
}

void host_stop_background_work() {
    static std::once_flag once;
    std::call_once(once, [] {
        // A compile run in progress ends with the program, everything it
        // started too, before the capture side stops: no run follows its
        // last captures.
        overlay_autocompile_stop();
        // The capture side drains its writers, then takes its last capture.
        overlay_capture_writer_stop();
        overlay_capture_shutdown();
        overlay_capture_write_manual();
    });
}

void host_shutdown() {
    dbg_shutdown();
    rewind_shutdown();
    host_stop_background_work();
    host_input_shutdown();
    audio_shutdown();
}

void host_release_window() {
    host_gl_stop();
    if (g_front.texture) SDL_DestroyTexture(g_front.texture);
    if (g_front.renderer) SDL_DestroyRenderer(g_front.renderer);
    if (g_front.window) SDL_DestroyWindow(g_front.window);
    g_front.texture = nullptr;
    g_front.renderer = nullptr;
    g_front.window = nullptr;
    std::free(g_front.staging);
    g_front.staging = nullptr;
    if (g_front.sdl_video) SDL_Quit();
    g_front.sdl_video = false;
}
