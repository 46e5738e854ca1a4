// Process-wide host values: the effective settings (named after their
// settings.toml keys), the front end's SDL objects and the display source
// that presentation reads. Main thread only.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>

#include "host/services/video_start.h"

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;

struct HostSettings {
    int renderer = 1;  // 0 software, 1 opengl, 2 vulkan
    int supersampling = 1;
    int window_width = 0;
    bool window_width_chosen = false;
    bool antialiasing = true;
    int texture_filtering = 0;
    int fmv_filter = 0;
    bool geometry_correction = false;
    bool perspective_texturing = false;
    bool pgxp_cpu_mode = false;
    float pgxp_tolerance = 0.5f;
    int crt_filter = 0;
    bool auto_skip_fmv = false;
    int fullscreen = 0;
    bool low_latency_input = true;
    int vsync = 1;
    bool frame_interpolation = false;
    int frame_interpolation_fps = 0;
    int aspect_w = 4;
    int aspect_h = 3;
    bool rewind = false;
    int rewind_depth = 50;
    int rewind_interval = 15;
    int rewind_pad = 1272;
    int save_state_menu_pad = 2040;
    int frequency = 44100;
    bool spu_hq = false;
    bool smooth_60fps = false;
};
extern HostSettings g_host_settings;

// The displayed part of VRAM as presentation sees it.
struct HostDisplayArea {
    int32_t x, y, width, height;
    int32_t is_24bit;
    int32_t disabled;
};

// Where presentation reads the picture from; filled by the machine set-up
// from the GPU. Null members: no display (presented as a disabled one).
struct HostDisplaySource {
    void (*get_area)(HostDisplayArea* out);
    uint32_t (*read_pixel)(const HostDisplayArea* area, int x, int y);
    void (*read_row24)(const HostDisplayArea* area, int row, uint32_t* out, uint32_t count);
    uint32_t (*visible_width24)(uint32_t x, uint32_t width);
    int (*take_present_hold)();
    int (*ws_suppressed)();
};
extern HostDisplaySource g_display_source;

struct HostFrontEnd {
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;
    uint32_t* staging = nullptr;  // 640s x 512s pixels
    int scale = 1;                // s of the staging buffer and texture
    int logical_width = 640;
    bool sdl_video = false;
    // Where the window stood before it went full screen, for the way back.
    int windowed_x = 0, windowed_y = 0, windowed_w = 0, windowed_h = 0;
    bool windowed_maximized = false;
};
extern HostFrontEnd g_front;

// SIGINT, SIGTERM, SIGHUP (and SIGUSR1, SIGPIPE) record the stop signal
// (platform_stop_signal): the frame step asks the run loop to quit, the
// launcher and the game's menus close, start-up stops at its next step and
// a message box gives up waiting, so the program leaves through its normal
// shut-down wherever it is. A guest that never comes back to a frame step
// is ended where it is by the freeze watchdog a few seconds later, and a
// second signal ends the program at once (host_end_now_by_stop_signal).
void host_install_quit_signals();
// Start-up's look for a display: SDL's video started as every window's is
// (video_start, tried again where a named display does not answer), then
// left as it was found.
VideoStart host_video_probe();
// Prints the line that names the stop signal ("kelvane: SIGINT (signal 2)
// ended the run") and returns the exit status of a stopped run (0).
int host_report_stop_signal();
// Ends the program from where it waits (a message box): the line, the
// host's shut-down and exit(0), whose handlers write the run report and
// the cards.
[[noreturn]] void host_end_by_stop_signal();
// Ends the background work a run leaves (the overlay compile and the
// children it started, the capture writers, then the last capture), once,
// from whichever thread comes first: the shut-down, or the watchdog's
// thread before it ends a run stuck in guest code.
void host_stop_background_work();
// Ends the process at once from wherever the calling thread is (a signal
// handler, a main thread that never came back to a stop point): the line
// (unless said already) and the run report for the signal that ended the
// run, the children's process groups killed, then status 0, without the
// shut-down or the exit handlers. Async-signal-safe.
[[noreturn]] void host_end_now_by_stop_signal(int sig);
// Takes a key or pad button event as a press in the open rewind strip.
union SDL_Event;
void frame_rewind_event(const SDL_Event& e, uint32_t now);

// Frame step, front end and shut-down.
void frame_vblank_hook();
// Run at the end of every frame step when set, for in-process runs that
// watch the guest frame by frame (and may ask the run loop to quit). Null
// by default.
void host_set_frame_observer(void (*observer)());
void frame_step_reset();
void frame_smooth60_reset();
// The native-wide present switch (on unless a debug command turns it off);
// setting it recomputes the present layout.
int frame_nw_mode_get();
void frame_nw_mode_set(int on);
// After a save-state load, before the guest restarts.
void host_after_state_load();
int host_frontend_headless();
int host_frontend_windowed(const std::string& title);
// The Fullscreen hotkey: window to full screen and back. Returns the new
// state (true: full screen).
bool host_toggle_fullscreen();
void host_shutdown();
void host_release_window();
// The DisplayPerf hotkey: the FPS readout (window title and status line)
// on or off, with a toast.
void frame_toggle_fps_readout();
// Players of the game (game.toml players), clamped to 1..2.
void host_set_player_count(int players);
int host_player_count();
// Rectangles of the last software present, in the renderer's logical
// coordinates; false before the first present.
struct HostRect;
bool frame_last_present(HostRect* src, HostRect* dst);
// Presents that blocked for more than 250 ms (the software present path).
int frame_slow_present_count();
// Presents the current display area (the last stage of the frame step).
void frame_present();
