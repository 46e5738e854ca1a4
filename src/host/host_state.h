// Process-wide host values: the effective settings (named after their
// settings.toml keys), the front end's SDL objects and the display source
// that presentation reads. Main thread only.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>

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
};
extern HostFrontEnd g_front;

// SIGINT / SIGTERM / SIGHUP only set this; the next frame step asks the run
// loop to quit and the program leaves through its normal shut-down.
// The signal that asked the run to end (0: none).
extern volatile std::sig_atomic_t g_host_quit_signal;
void host_install_quit_signals();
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
// Presents the current display area (the last stage of the frame step).
void frame_present();
