// The launcher's window and heartbeat: an SDL window with an OpenGL 3.3
// core context sized to the screen, Dear ImGui on the SDL and OpenGL3
// backends, and the frame loop that feeds events to an armed capture or to
// ImGui, draws the main window, presents, and ends when the model's exit
// code is set or the window closes.
#pragma once

#include <cstdint>

#include "launcher/launcher_model.h"
#include "launcher/launcher_theme.h"

struct SDL_Window;
union SDL_Event;

struct LauncherPlatform {
    SDL_Window* window;
    void* gl_context;
    int32_t window_w, window_h;  // points
    int32_t pixel_w, pixel_h;    // drawable pixels
    float display_scale;
};

// The size the window is opened at for a requested size: fitted into the
// usable area (LNG_FORCE_USABLE_BOUNDS "WxH", else the primary display's)
// less 64, keeping the aspect, with floors of 820 x 600 where they fit.
void platform_fit_window(int* width, int* height);
// The same rule for a given usable area (0 x 0: keep the request).
void platform_fit_to_usable(int usable_w, int usable_h, int* width, int* height);
bool platform_open(LauncherPlatform* platform, const char* title, int width, int height);
void platform_close(LauncherPlatform* platform);
void platform_set_icon(LauncherPlatform* platform, const char* path);
void platform_refresh_metrics(LauncherPlatform* platform);
void platform_swap(LauncherPlatform* platform);
// Whether the launcher may call SDL_Quit (false once the host owns SDL).
bool launcher_owns_sdl();

// Returns the exit code: 1 play, 2 quit, 3 relaunch.
int launcher_frame_loop(LauncherPlatform* platform, LauncherModel* model, const Theme* theme);
// True when the event went to an armed capture (ImGui never sees it).
bool capture_event_filter(LauncherModel* model, const SDL_Event* event);
// Arms a primary key capture of the current player's binding slot (returns
// the slot limit) / of host hotkey n (launcher_settings_ops.cpp).
int capture_begin_key(LauncherModel* model, int slot);
void capture_begin_hotkey_key(LauncherModel* model, int index);

// One frame of the user interface without presenting: ImGui new frame,
// the main window, render. The frame loop calls it between the backends'
// new frame and drawing; tests call it on a context without a renderer.
void launcher_frame_ui(LauncherModel* model, const Theme* theme, float window_width);
// The main window (dashboard, pages and navigation).
void launcher_draw_main_window(LauncherModel* model, const Theme* theme, float window_width);

// ---- the ImGui 1.86 input layer ----
// 1.86 has no input queue: a key released in the frame it was pressed is
// held back to the next frame, and mouse positions come from the events
// (pushed ones included) rather than from SDL's polled state.
void input_compat_reset();
void input_compat_begin_frame();  // feeds the key-ups held from the last frame
void input_compat_process(const SDL_Event* event);
void input_compat_after_backend_frame();  // call after the SDL backend's new frame
