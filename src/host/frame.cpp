// The per-vblank frame step and the software present path.
#include <SDL.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/bios_hook.h"
#include "core/dispatch.h"
#include "core/entry_hook.h"
#include "devices/mdec.h"
#include "devices/spu.h"
#include "gpu/gl_backend.h"
#include "gpu/gl_present.h"
#include "gpu/renderer.h"
#include "gpu/screen_filter.h"
#include "debug/services/dbg.h"
#include "host/audio.h"
#include "gpu/widescreen.h"
#include "host/crash_report.h"
#include "host/crash_text.h"
#include "host/debug_pad.h"
#include "host/diag_rings.h"
#include "host/freeze_watchdog.h"
#include "host/frame_cadence.h"
#include "host/gl_context.h"
#include "host/host_state.h"
#include "host/osd.h"
#include "host/osd_menu.h"
#include "host/input.h"
#include "host/load_accel.h"
#include "host/mod_effects.h"
#include "host/netplay.h"
#include "host/post_load_probe.h"
#include "host/present_diag.h"
#include "host/present_shot.h"
#include "host/pacer.h"
#include "host/present_filters.h"
#include "host/present_layout.h"
#include "host/services/diag.h"
#include "host/widescreen_setup.h"
#include "overlay/overlay_compile.h"
#include "savestate/savestate_api.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/stop_signal.h"
#include "devices/sio.h"
#include "overlay/overlay_capture_engine.h"
#include "savestate/rewind.h"
#include "savestate/selfcheck.h"
#include "savestate/savestate_api.h"

HostSettings g_host_settings;
HostDisplaySource g_display_source;
HostFrontEnd g_front;

namespace {

FramePacer g_pacer;

struct FpsReadout {
    EnvFlag env{"PSX_FPS_TELEMETRY", EnvBool::Truthy};
    uint64_t start = 0;
    uint64_t start_frame = 0;
    std::string saved_title;
} g_fps;

struct PresentState {
    bool blank_done = false;
    bool blank_redo = false;
    int black_frames = 0;
    bool armed = true;
    bool movie_recent = false;
    bool presented_once = false;
    int scale_mode = -1;  // texture scale-mode cache: -1 unset, 0 nearest, 1 linear
    int slow_presents = 0;
    HostRect last_src{0, 0, 0, 0};
    HostRect last_dst{0, 0, 0, 0};
} g_present;

// Present layout: the display aspect's widescreen waits for game entry
// when it is not 4:3; the native-wide switch is on unless a debug command
// turns it off. Native-wide frames need the widescreen side buffers.
struct PresentLayout {
    bool ws_engaged = true;
    bool native_wide = true;
    int cache_mode = -1, cache_w = 4, cache_h = 3;
} g_layout;

// The GTE squash and the widescreen mode follow the display aspect and the
// native-wide switch once widescreen is engaged.
void frame_update_layout() {
    if (!g_layout.ws_engaged) return;
    const int w = g_host_settings.aspect_w, h = g_host_settings.aspect_h;
    const int mode = host_widescreen_mode(w, h, g_layout.native_wide);
    if (mode == g_layout.cache_mode && w == g_layout.cache_w && h == g_layout.cache_h) return;
    g_layout.cache_mode = mode;
    g_layout.cache_w = w;
    g_layout.cache_h = h;
    host_widescreen_configure(w, h, mode);
}

int g_player_count = 2;

Smooth60 g_smooth60;
FrameBlend g_blend;
EnvFlag g_blend_env{"PSX_FRAME_BLEND", EnvBool::OnIfOne};

AccelCadence g_accel;
FastForward g_ff;
PadChords g_chords;
void (*g_frame_observer)() = nullptr;

// Set once the stop line is on stderr, so the line is said once however
// the program leaves.
std::atomic<bool> g_stop_line_said{false};
// The signal that line named: the one that ended the run, as the report
// names it too.
std::atomic<int> g_stop_line_signal{0};
// Set by the thread that ends the process at once.
std::atomic<bool> g_stop_ending{false};

// Only a flag (the signal's number): whichever loop holds the main thread
// acts on it. A second signal before the program has left (a hung boot, a
// player who insists) ends it at once.
void on_quit_signal(int sig) {
    if (platform_stop_signal()) host_end_now_by_stop_signal(sig);
    platform_note_stop_signal(sig);
    crash_note_exit_signal(sig);
}

// The readout's switch: PSX_FPS_TELEMETRY until the DisplayPerf hotkey
// inverts it.
int g_fps_switch = -1;
bool fps_readout_on() {
    if (g_fps_switch < 0) g_fps_switch = g_fps.env.get() ? 1 : 0;
    return g_fps_switch != 0;
}

void fps_readout() {
    if (!fps_readout_on()) return;
    const uint64_t now = platform_perf_counter();
    const uint64_t f = platform_perf_frequency();
    if (g_fps.start == 0) {
        g_fps.start = now;
        g_fps.start_frame = host_frame_count;
        if (g_front.window && g_fps.saved_title.empty()) g_fps.saved_title = SDL_GetWindowTitle(g_front.window);
        return;
    }
    if (f == 0 || now - g_fps.start < f) return;
    const double fps = static_cast<double>(host_frame_count - g_fps.start_frame) /
                       (static_cast<double>(now - g_fps.start) / static_cast<double>(f));
    // The display's own rate only means something while frames are
    // interpolated between the game's.
    double display = 0.0;
    if (g_host_timing.frame_interpolation && g_host_timing.gl_present_ready)
        display = g_host_settings.frame_interpolation_fps > 0 ? g_host_settings.frame_interpolation_fps
                                                               : g_host_timing.panel_hz;
    if (g_front.window) {
        char title[256];
        char status[96];
        if (display > 0) {
            std::snprintf(title, sizeof title, "%s  [Game %.0f fps %.2fx | Display %.0f fps]",
                          g_fps.saved_title.c_str(), fps, fps / 59.94, display);
            std::snprintf(status, sizeof status, "Game %.0f FPS  %.2fx | Display %.0f FPS", fps, fps / 59.94, display);
        } else {
            std::snprintf(title, sizeof title, "%s  [Game %.0f fps %.2fx]", g_fps.saved_title.c_str(), fps,
                          fps / 59.94);
            std::snprintf(status, sizeof status, "Game %.0f FPS  %.2fx", fps, fps / 59.94);
        }
        // The background overlay compile: running, or what it made native.
        if (overlay_autocompile_configured()) {
            const OverlayCompileCounts ac = overlay_autocompile_counts();
            const size_t used = std::strlen(status);
            if (ac.state != 0)
                std::snprintf(status + used, sizeof status - used, " | Overlays compiling");
            else if (ac.registered)
                std::snprintf(status + used, sizeof status - used, " | Overlays native: %u", ac.registered);
        }
        SDL_SetWindowTitle(g_front.window, title);
        osd_set_status(status);
    }
    std::fprintf(stderr, "[FPS] game: %.1f fps (%.2fx) | frames: %llu\n", fps, fps / 59.94,
                 static_cast<unsigned long long>(host_frame_count));
    std::fflush(stderr);
    g_fps.start = now;
    g_fps.start_frame = host_frame_count;
}

// The overlay compile pump; a library it registers is announced once.
void overlay_compile_frame() {
    static uint32_t announced = 0;
    const uint64_t t0 = platform_perf_counter();
    overlay_autocompile_pump();
    diag_perf_add_work(kPerfProviderPoll, platform_perf_counter() - t0);
    const uint32_t registered = overlay_autocompile_counts().registered;
    const bool more = registered > announced;
    announced = registered;  // a provider started over counts from 0 again
    if (!more) return;
    std::printf("kelvane: overlay autocompile: %u compiled overlay librar%s now run natively\n", registered,
                registered == 1 ? "y" : "ies");
    std::fflush(stdout);
    osd_toast("Overlay compiled: running natively", 2500);
}

[[noreturn]] void window_closed() {
    crash_set_exit_origin("sdl_window_close");
    host_shutdown();
    std::exit(0);
}

void poll_events() {
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        if (e.type == SDL_QUIT) window_closed();
        host_input_event(e);
    }
}

// One redraw of the paused picture with the OSD over it.
void frame_modal_redraw() {
    if (host_gl_presents()) {
        if (!gl_represent_last()) gl_present_blank();
        return;
    }
    SDL_Renderer* r = g_front.renderer;
    if (!r) return;
    SDL_SetRenderDrawColor(r, 0, 0, 0, 255);
    SDL_RenderClear(r);
    if (g_present.presented_once && g_front.texture) {
        const SDL_Rect src{g_present.last_src.x, g_present.last_src.y, g_present.last_src.w, g_present.last_src.h};
        const SDL_Rect dst{g_present.last_dst.x, g_present.last_dst.y, g_present.last_dst.w, g_present.last_dst.h};
        SDL_RenderCopy(r, g_front.texture, &src, &dst);
    }
    osd_composite(r);
    SDL_RenderPresent(r);
}

// While the save-state menu is open the guest waits here: the frame step
// does not return.
void menu_modal_loop() {
    if (!osd_menu_open()) return;
    const FreezeHold paused;
    while (osd_menu_open()) {
        // A stop signal closes the menu; the next frame step ends the run.
        if (platform_stop_signal()) {
            osd_menu_set(0, osd_menu_slot());
            break;
        }
        SDL_Event e;
        while (SDL_PollEvent(&e)) {
            if (e.type == SDL_QUIT) window_closed();
            if (e.type == SDL_KEYDOWN)
                osd_menu_key(e.key.keysym.sym, e.key.keysym.scancode, e.key.keysym.mod, e.key.repeat != 0);
            else if (e.type == SDL_KEYUP && e.key.keysym.sym == osd_menu_opening_key())
                osd_menu_forget_opening_key();
        }
        osd_menu_pad(SDL_GetTicks());
        frame_modal_redraw();
        SDL_Delay(8);
    }
    // The key or button that closed the menu must not reach the game.
    osd_menu_release_input();
}

// While the rewind strip is open or fading the guest waits here; the arrow
// keys step, Return loads, Escape or Backspace closes, the hotkey toggles.
void rewind_modal_loop() {
    rewind_fade_tick(SDL_GetTicks());
    if (!rewind_view_visible()) return;
    const FreezeHold paused;
    // A stop signal leaves the strip; the next frame step ends the run.
    while (rewind_view_visible() && !platform_stop_signal()) {
        SDL_Event e;
        while (SDL_PollEvent(&e)) {
            if (e.type == SDL_QUIT) window_closed();
            if (e.type == SDL_KEYDOWN && !e.key.repeat &&
                host_hotkey_matches(kHotkeyRewind, e.key.keysym.sym, e.key.keysym.scancode, e.key.keysym.mod))
                rewind_toggle_view();
            else
                frame_rewind_event(e, SDL_GetTicks());
        }
        // Held keys and buttons repeat a step; their presses came as events.
        const uint8_t* keys = SDL_GetKeyboardState(nullptr);
        OsdPadState pad{};
        input_menu_pad(&pad);
        rewind_view_input(keys[SDL_SCANCODE_LEFT] || pad.up, keys[SDL_SCANCODE_RIGHT] || pad.down,
                          keys[SDL_SCANCODE_RETURN] || keys[SDL_SCANCODE_KP_ENTER] || pad.south,
                          keys[SDL_SCANCODE_ESCAPE] || keys[SDL_SCANCODE_BACKSPACE] || pad.east, SDL_GetTicks());
        rewind_fade_tick(SDL_GetTicks());
        frame_modal_redraw();
        SDL_Delay(8);
    }
    // The key or button that closed the strip must not reach the game.
    osd_menu_release_input();
}

void present_blank() {
    if (host_gl_presents()) {
        gl_present_blank();
        return;
    }
    if (!g_front.renderer && present_sw_ensure() != 0) return;
    SDL_SetRenderDrawColor(g_front.renderer, 0, 0, 0, 255);
    SDL_RenderClear(g_front.renderer);
    osd_composite(g_front.renderer);
    SDL_RenderPresent(g_front.renderer);
}

void software_present(int w, int h, bool letterbox, int display_height, bool is24) {
    if ((!g_front.renderer || !g_front.texture || !g_front.staging) && present_sw_ensure() != 0) return;
    SDL_Renderer* r = g_front.renderer;
    const int s = g_front.scale;
    SDL_Rect src{0, 0, w, h};
    SDL_UpdateTexture(g_front.texture, &src, g_front.staging, w * 4);
    if (w > 0 && h > 0 && h < 512 * s) {
        // One black row under the picture: linear filtering must not pick
        // up stale texture rows.
        static uint32_t black[2560];
        SDL_Rect row{0, h, std::min(w, 2560), 1};
        SDL_UpdateTexture(g_front.texture, &row, black, row.w * 4);
    }
    const HostRect d = host_present_dest(letterbox, s, g_front.logical_width, display_height);
    SDL_Rect dst{d.x, d.y, d.w, d.h};
    const int mode = (is24 || !g_host_settings.antialiasing) ? 0 : 1;
    if (mode != g_present.scale_mode) {
        SDL_SetTextureScaleMode(g_front.texture, mode ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
        g_present.scale_mode = mode;
    }
    SDL_SetRenderDrawColor(r, 0, 0, 0, 255);
    SDL_RenderClear(r);
    host_draw_bezel_sw(r, d, g_front.logical_width, 480 * s);
    SDL_RenderCopy(r, g_front.texture, &src, &dst);
    osd_composite(r);
    frame_serve_present_shot(r);
    g_present.last_src = {0, 0, w, h};
    g_present.last_dst = d;
    g_present.presented_once = true;
    diag_frame_stamp(2);
    const uint64_t t0 = platform_perf_counter();
    SDL_RenderPresent(r);
    const uint64_t t1 = platform_perf_counter();
    diag_frame_stamp(3);
    const uint64_t f = platform_perf_frequency();
    if (!g_host_timing.vsync_disabled_for_good && f && (t1 - t0) * 1000 / f > 250) {
        // A driver that blocks presents for this long is not pacing: from
        // the third such present on, pace by the wall clock alone.
        if (++g_present.slow_presents >= 3 && SDL_RenderSetVSync(r, 0) == 0)
            g_host_timing.vsync_disabled_for_good = true;
    }
}

}  // namespace

void host_install_quit_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_quit_signal;
    sigemptyset(&sa.sa_mask);
    // A closed pipe on the other end of stdout or stderr, or SIGUSR1 sent to
    // stop the program, would otherwise end it without its run report.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGPIPE}) sigaction(sig, &sa, nullptr);
}

int host_report_stop_signal() {
    const int sig = platform_stop_signal();
    std::fflush(stdout);
    if (!g_stop_line_said.exchange(true)) {
        g_stop_line_signal.store(sig);
        std::fprintf(stderr, "kelvane: %s (signal %d) ended the run\n", crash_signal_name(sig), sig);
    }
    std::fflush(stderr);
    return 0;
}

void host_end_now_by_stop_signal(int sig) {
    // Nothing but a fault may come into this thread from here on (a stop
    // signal, the watchdog's), so this never runs inside itself; another
    // thread that comes here later waits for the end.
    sigset_t others;
    sigfillset(&others);
    for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT}) sigdelset(&others, s);
    pthread_sigmask(SIG_BLOCK, &others, nullptr);
    if (g_stop_ending.exchange(true))
        for (;;) pause();
    // The run ends by this signal unless the normal way out had named its
    // own already (a second signal during the shut-down only hurries it).
    int ending = sig;
    if (!g_stop_line_said.exchange(true)) {
        g_stop_line_signal.store(sig);
        char line[96];
        CrashText t{line, sizeof line, 0};
        t.str("kelvane: ");
        t.str(crash_signal_name(sig));
        t.str(" (signal ");
        t.dec(static_cast<uint64_t>(sig));
        t.str(") ended the run\n");
        crash_text_to_stderr(t);
    } else if (const int said = g_stop_line_signal.load()) {
        ending = said;
    }
    crash_report_on_exit_signal(ending);
    platform_kill_child_groups();
    _exit(0);
}

void host_end_by_stop_signal() {
    host_report_stop_signal();
    host_shutdown();
    std::exit(0);
}

void frame_blank_right_edge(uint32_t* pixels, int width, int height, int display_x) {
    if (!pixels || width < 8 || height == 0) return;
    if (g_present.black_frames > 0) {
        --g_present.black_frames;
        std::fill(pixels, pixels + width * height, 0xFF000000u);
        return;
    }
    int limit = width - 8;
    const uint32_t v = g_display_source.visible_width24
                           ? g_display_source.visible_width24(static_cast<uint32_t>(display_x), width)
                           : static_cast<uint32_t>(width);
    if (v != 0 && v < static_cast<uint32_t>(width)) limit = std::min(limit, static_cast<int>(v));
    for (int y = 0; y < height; ++y) std::fill(pixels + y * width + limit, pixels + (y + 1) * width, 0xFF000000u);
}

void frame_present() {
    HostDisplayArea a{};
    a.disabled = 1;
    if (g_display_source.get_area) g_display_source.get_area(&a);
    // A 24-bit movie that starts shows two black frames first.
    const bool recent = a.is_24bit && mdec_used_within(3);
    if (a.is_24bit) {
        if (!mdec_used_within(30)) {
            g_present.armed = true;
        } else if (g_present.armed && recent && !g_present.movie_recent) {
            g_present.black_frames = 2;
            g_present.armed = false;
        }
    } else {
        g_present.black_frames = 0;
        g_present.armed = true;
    }
    g_present.movie_recent = recent;
    if (a.disabled || a.width <= 0 || a.height <= 0) {
        frame_present_ring_push(0, a.width, a.height, 0);
        g_smooth60.reset();
        if (!g_present.blank_done || g_present.blank_redo) {
            g_present.blank_done = true;
            g_present.blank_redo = false;
            present_blank();
        }
        return;
    }
    g_present.blank_done = g_present.blank_redo = false;
    const bool suppressed = g_display_source.ws_suppressed && g_display_source.ws_suppressed();
    const bool flat = a.is_24bit || !g_layout.ws_engaged || suppressed;
    const bool letterbox_hint = g_layout.ws_engaged && g_layout.native_wide;
    const int scale = render_get_internal_scale();
    const bool gl_window = host_gl_presents() != 0;
    const bool wide_candidate = !flat && ws_extend_active() && render_has_wide_rows();
    // A screen-colour model is applied as the CPU reads the picture.
    if (gl_window) {
        // Movies, 24-bit pictures and the paused views show plain frames.
        gl_set_blend_hold(a.is_24bit || recent || osd_menu_open() || rewind_view_visible() ? 1 : 0);
        g_host_timing.gl_blend_active = gl_blend_active() != 0;
    }
    if (gl_window && !a.is_24bit && wide_candidate && !screen_current_table()) {
        // The side target of the shown framebuffer, margins and all; without
        // one the CPU reads the picture below.
        diag_frame_stamp(2);
        const int shown = gl_present_wide(a.x, a.y, std::min(a.height, 512), g_host_settings.antialiasing ? 1 : 0);
        diag_frame_stamp(3);
        if (shown) {
            frame_present_ring_push(2, a.width, a.height, std::min(a.width, 640) + ws_extra_width());
            return;
        }
    }
    if (gl_window && !a.is_24bit && !wide_candidate && !screen_current_table()) {
        // Straight from GL's scaled VRAM: nothing comes back to the CPU.
        frame_present_ring_push(flat ? 1 : 3, a.width, a.height, std::min(a.width, 640));
        diag_frame_stamp(2);
        gl_present_display(a.x, a.y, std::min(a.width, 640), std::min(a.height, 512),
                           g_host_settings.antialiasing ? 1 : 0, flat || letterbox_hint ? 1 : 0);
        diag_frame_stamp(3);
        return;
    }
    // The picture is read from CPU VRAM: GL's drawing comes back first.
    gl_sync_vram();
    // The software presenter's objects are made on demand when missing.
    if (!g_front.staging && !host_gl_presents()) present_sw_ensure();
    uint32_t* fb = g_front.staging;
    if (!fb) return;
    int s = (scale > 1 && !a.is_24bit && scale <= g_front.scale) ? scale : 1;
    int w = std::min(a.width, 640);
    const int h = std::min(a.height, 512);
    // Native-wide frames carry the side buffers' margins beside the picture.
    bool native_wide_frame = false;
    if (!flat && ws_extend_active() && render_has_wide_rows() && scale <= g_front.scale &&
        w + ws_extra_width() <= 640) {
        const int ow = w + ws_extra_width();
        if (render_read_wide_rows_rgb(fb, ow * scale * 4, a.x, a.y, h) > 0) {
            native_wide_frame = true;
            w = ow;
            s = scale;
        }
    }
    // 4:3 pictures keep their shape in the middle of the window, and short
    // displays (224 lines) keep their line aspect rather than stretching.
    const bool letterbox = flat || a.is_24bit || (letterbox_hint && !native_wide_frame);
    frame_present_ring_push(flat ? 1 : native_wide_frame ? 2 : 3, a.width, a.height, w);
    if (native_wide_frame) {
    } else if (s > 1) {
        render_read_rect_rgb_scaled(fb, s * w * 4, a.x, a.y, w, h);
    } else if (a.is_24bit && g_display_source.read_row24) {
        for (int row = 0; row < h; ++row) g_display_source.read_row24(&a, row, fb + row * w, w);
    } else if (g_display_source.read_pixel) {
        for (int row = 0; row < h; ++row)
            for (int col = 0; col < w; ++col) fb[row * w + col] = g_display_source.read_pixel(&a, col, row);
    }
    if (a.is_24bit && s == 1) frame_blank_right_edge(fb, w, h, a.x);
    g_smooth60.apply(fb, s * w, s * h, g_host_settings.smooth_60fps && !a.is_24bit && !flat);
    if (g_blend_env.get() && !a.is_24bit && !native_wide_frame && s == 1 && !g_host_settings.smooth_60fps)
        g_blend.apply(fb, static_cast<uint32_t>(w * h));
    if (gl_window) {
        diag_frame_stamp(2);
        gl_present_image(fb, s * w, s * h, (a.is_24bit || !g_host_settings.antialiasing) ? 0 : 1, letterbox ? 1 : 0);
        diag_frame_stamp(3);
        return;
    }
    software_present(s * w, s * h, letterbox, h, a.is_24bit);
}

void frame_step_reset() {
    host_frame_count = 0;
    g_fps.start = 0;
    g_fps.start_frame = 0;
    g_fps.saved_title.clear();
    g_pacer = FramePacer{};
    g_accel = AccelCadence{};
    load_accel_reset();
    g_ff = FastForward{};
    g_chords = PadChords{};
    g_present = PresentState{};
    // A wide display aspect waits for game entry before widescreen engages.
    g_layout = PresentLayout{};
    g_layout.native_wide = host_widescreen_native();
    g_layout.ws_engaged = g_host_settings.aspect_w * 3 == g_host_settings.aspect_h * 4;
}

void frame_smooth60_reset() { g_smooth60.reset(); }

int frame_nw_mode_get() { return g_layout.native_wide ? 1 : 0; }
void frame_nw_mode_set(int on) {
    g_layout.native_wide = on != 0;
    frame_update_layout();
}

// The pacing, presentation and frame-blend state belong to the timeline a
// load left behind.
void host_after_state_load() {
    audio_after_state_load();
    g_pacer = FramePacer{};
    g_present = PresentState{};
    g_smooth60.reset();
    if (render_backend_kind() == RENDERER_OPENGL && gl_ready()) gl_reset_present_history();
    post_load_probe_arm();
}

void frame_toggle_fps_readout() {
    g_fps_switch = fps_readout_on() ? 0 : 1;
    g_fps.start = 0;
    g_fps.start_frame = 0;
    if (!g_fps_switch) {
        if (g_front.window && !g_fps.saved_title.empty()) SDL_SetWindowTitle(g_front.window, g_fps.saved_title.c_str());
        osd_set_status(nullptr);
    }
    g_fps.saved_title.clear();
    osd_toast(g_fps_switch ? "FPS readout on" : "FPS readout off", 1500);
}

void host_set_player_count(int players) { g_player_count = std::clamp(players, 1, 2); }
int host_player_count() { return g_player_count; }

int frame_slow_present_count() { return __atomic_load_n(&g_present.slow_presents, __ATOMIC_RELAXED); }

bool frame_last_present(HostRect* src, HostRect* dst) {
    if (!g_present.presented_once) return false;
    if (src) *src = g_present.last_src;
    if (dst) *dst = g_present.last_dst;
    return true;
}

// The frame step: once per emulated vertical blank, inside the guest's time.
static void frame_step_body(bool* accelerated, bool* reached);
static void frame_step() {
    bool accelerated = false, reached = false;
    diag_perf_init();
    diag_perf_step_begin();
    frame_step_body(&accelerated, &reached);
    post_load_probe_step(accelerated, reached);
    diag_perf_report();
    diag_bench_check();
    selfcheck_on_present();
    diag_perf_step_end();
}

static void frame_step_body(bool* accelerated_out, bool* reached) {
    // A quit signal leaves through the run loop; nothing below holds
    // resources across this point.
    if (platform_stop_signal()) cpu_request_quit();
    cpu_clear_restart_flag();
    dbg_frame_end(host_frame_count);
    ++host_frame_count;
    {
        const uint64_t t0 = platform_perf_counter();
        overlay_capture_tick();
        diag_perf_add_work(kPerfCapture, platform_perf_counter() - t0);
    }
    overlay_compile_frame();
    rewind_frame_tick();
    gl_set_frame_number(host_frame_count);
    {
        const char here = 0;
        diag_mem_sample(host_frame_count, reinterpret_cast<uintptr_t>(&here));
    }
    spu_set_audio_event_frame(static_cast<uint32_t>(host_frame_count));
    if (g_frame_observer) g_frame_observer();
    fps_readout();
    if (!g_layout.ws_engaged && dispatch_game_entered()) {
        g_layout.ws_engaged = true;
        g_layout.cache_mode = -1;
    }
    frame_update_layout();
    const bool headless = g_front.window == nullptr;
    if (!headless) {
        poll_events();
        const ChordOpen open = pad_chords_step(g_chords, input_pad_chord_held(g_host_settings.save_state_menu_pad) != 0,
                                               input_pad_chord_held(g_host_settings.rewind_pad) != 0,
                                               rewind_view_open());
        if (open.menu) osd_menu_toggle(0);
        if (open.rewind) rewind_toggle_view();
        // A replay feeds the recorded pads instead.
        if (!selfcheck_replaying()) host_input_frame();
        menu_modal_loop();
        rewind_modal_loop();
        diag_latency_begin();
    }
    uint16_t mashed = 0;
    const bool mashing = selfcheck_mash_input(&mashed) != 0;
    if (mashing) {
        sio_set_pad_buttons(0, mashed);
        selfcheck_record_pad(0, mashed, 0x80, 0x80, 0x80, 0x80, 0);
    } else if (headless && !selfcheck_replaying()) {
        // No keyboard or gamepad without a window: both pads read released.
        sio_set_pad_buttons(0, 0xFFFF);
        sio_set_pad_buttons(1, 0xFFFF);
    }
    // Scripted input of the debug commands drives pad 1 over the devices.
    if (!mashing && !selfcheck_replaying()) host_debug_pad_frame();
    selfcheck_frame();
    const bool in_selfcheck = selfcheck_in_window() != 0;
    // Loads run accelerated while load acceleration is on, and so do the
    // frames of a pending BIOS boot skip.
    const bool accelerated = load_accel_frame(in_selfcheck, kernel_boot_skip_pending() != 0);
    *accelerated_out = accelerated;
    audio_frame_sink(accelerated);
    if (headless) {
        gl_frame_submit();
        return;
    }
    bool waited = false;
    // Fast forward while the Turbo hotkey is held in the focused window.
    const bool fast = SDL_GetKeyboardFocus() == g_front.window &&
                      host_hotkey_held(kHotkeyTurbo, SDL_GetKeyboardState(nullptr), SDL_GetModState());
    if (fast) {
        const uint64_t t0 = platform_perf_counter();
        const CadenceFrame f = fast_forward_frame(g_ff, &g_pacer, g_host_timing.period_ms);
        if (f.waited) {
            diag_perf_add_work(kPerfPacer, platform_perf_counter() - t0);
            diag_frame_stamp(1);
        }
        if (!f.present) return;
    } else {
        fast_forward_release(g_ff);
    }
    if (accelerated) {
        const uint64_t t0 = platform_perf_counter();
        g_accel.multiplier = load_accel_multiplier();
        const CadenceFrame f = accel_frame(g_accel, &g_pacer, g_host_timing.period_ms);
        if (f.waited) {
            diag_perf_add_work(kPerfPacer, platform_perf_counter() - t0);
            diag_frame_stamp(1);
            waited = true;
        }
        if (!f.present) return;
    }
    // A fast-forward frame has had its wait (none at "max").
    if (!fast && !waited && pacer_enabled()) {
        const uint64_t t0 = platform_perf_counter();
        pacer_wait(&g_pacer, g_host_timing.period_ms);
        diag_perf_add_work(kPerfPacer, platform_perf_counter() - t0);
        diag_frame_stamp(1);
        if (g_host_settings.low_latency_input && !selfcheck_replaying()) {
            // The pads are read again after the wait, closest to the frame
            // the game will draw with them.
            SDL_GameControllerUpdate();
            SDL_PumpEvents();
            host_input_sample_pads();
            host_debug_pad_reapply();
            diag_latency_restamp_input();
        }
    }
    if (g_display_source.take_present_hold && g_display_source.take_present_hold()) return;
    *reached = true;
    frame_present();
}

void frame_vblank_hook() { frame_step(); }

void host_set_frame_observer(void (*observer)()) { g_frame_observer = observer; }

// A press for the rewind strip from one event: the arrow keys, Return,
// Escape and Backspace, and a pad's d-pad, A and B.
void frame_rewind_event(const SDL_Event& e, uint32_t now) {
    int button = -1;
    if (e.type == SDL_KEYDOWN && !e.key.repeat) {
        switch (e.key.keysym.scancode) {
            case SDL_SCANCODE_LEFT: button = kRewindLeft; break;
            case SDL_SCANCODE_RIGHT: button = kRewindRight; break;
            case SDL_SCANCODE_RETURN:
            case SDL_SCANCODE_KP_ENTER: button = kRewindConfirm; break;
            case SDL_SCANCODE_ESCAPE:
            case SDL_SCANCODE_BACKSPACE: button = kRewindCancel; break;
            default: break;
        }
    } else if (e.type == SDL_CONTROLLERBUTTONDOWN) {
        // Any pad; the d-pad as the save-state menu reads it: left or up
        // steps back.
        switch (e.cbutton.button) {
            case SDL_CONTROLLER_BUTTON_DPAD_LEFT:
            case SDL_CONTROLLER_BUTTON_DPAD_UP: button = kRewindLeft; break;
            case SDL_CONTROLLER_BUTTON_DPAD_RIGHT:
            case SDL_CONTROLLER_BUTTON_DPAD_DOWN: button = kRewindRight; break;
            case SDL_CONTROLLER_BUTTON_A: button = kRewindConfirm; break;
            case SDL_CONTROLLER_BUTTON_B: button = kRewindCancel; break;
            default: break;
        }
    }
    if (button >= 0) rewind_view_press(static_cast<RewindButton>(button), now);
}
