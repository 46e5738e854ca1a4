#include "host/services/video_start.h"

#include <SDL.h>

#include <chrono>
#include <thread>

#include "platform/env.h"
#include "platform/stop_signal.h"

namespace {

// Eight starts, the pauses between them growing from 150 ms to 600 ms:
// under four seconds in all, long enough for a server that hangs up on a
// share of its new connections, short enough for a start-up that then goes
// on without a window.
constexpr int kTries = 8;
constexpr int kFirstPauseMs = 150;
constexpr int kLongestPauseMs = 600;
constexpr int kStopLookMs = 25;

std::string current_driver() {
    const char* name = SDL_GetCurrentVideoDriver();
    return name ? name : "";
}

// SDL_VIDEODRIVER naming this driver: the one asked for, not a fallback.
bool asked_for(const std::string& driver) {
    const char* v = env_raw("SDL_VIDEODRIVER");
    return v && !driver.empty() && SDL_strcasecmp(v, driver.c_str()) == 0;
}

VideoStart start_video(uint32_t sdl_flags) {
    VideoStart s;
    s.display = video_named_display();
    if (SDL_WasInit(SDL_INIT_VIDEO)) {
        s.driver = current_driver();
        s.tries = 1;
        s.up = video_driver_shows_windows(s.driver) && SDL_InitSubSystem(sdl_flags) == 0;
        if (!s.up && video_driver_shows_windows(s.driver)) s.error = SDL_GetError();
        return s;
    }
    for (;;) {
        ++s.tries;
        s.error.clear();
        if (SDL_InitSubSystem(sdl_flags) == 0) {
            s.driver = current_driver();
            if (video_driver_shows_windows(s.driver)) {
                s.up = true;
                return s;
            }
            SDL_QuitSubSystem(sdl_flags);
        } else {
            s.driver.clear();
            s.error = SDL_GetError();
        }
        if (s.display.empty() || asked_for(s.driver) || !video_pause_before_next_try(s.tries)) return s;
    }
}

}  // namespace

std::string video_named_display() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = env_raw(name);
        if (v && v[0]) return v;
    }
    return "";
}

bool video_pause_before_next_try(int tries) {
    if (tries >= kTries || platform_stop_signal()) return false;
    int pause_ms = kFirstPauseMs;
    for (int i = 1; i < tries && pause_ms < kLongestPauseMs; ++i) pause_ms *= 2;
    if (pause_ms > kLongestPauseMs) pause_ms = kLongestPauseMs;
    // The pause is cut short by a stop, in slices a player does not notice.
    for (int slept = 0; slept < pause_ms && !platform_stop_signal(); slept += kStopLookMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(kStopLookMs));
    return !platform_stop_signal();
}

bool video_driver_shows_windows(const std::string& driver) {
    return !driver.empty() && driver != "offscreen" && driver != "dummy";
}

VideoStart video_start(uint32_t sdl_flags) {
    VideoStart s;
    // A server that hangs up on a connection before SDL's first write on it
    // raises SIGPIPE, which would stop the program.
    platform_run_without_sigpipe([&] { s = start_video(sdl_flags); });
    s.stopped = !s.up && platform_stop_signal() != 0;
    return s;
}

std::string video_start_why(const VideoStart& s) {
    return s.driver.empty() ? std::string("no video driver starts")
                            : "SDL offers only its \"" + s.driver + "\" video driver";
}

std::string video_start_failure(const VideoStart& s) {
    if (s.display.empty()) return "no display (" + video_start_why(s) + ")";
    std::string why = video_start_why(s);
    if (s.tries > 1) why += "; " + std::to_string(s.tries) + " tries";
    return "display " + s.display + " cannot be opened (" + why + ")";
}
