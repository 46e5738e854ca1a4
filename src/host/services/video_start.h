// SDL's video, started for a window a player can see. Every start of it
// goes through here: start-up's look for a display, the launcher, the
// built-in browser's window and the game's window.
//
// An X server now and then hangs up on a new connection right after
// accepting it. SDL then falls back to a driver without windows (its
// "offscreen" one) or, held to one driver by SDL_VIDEODRIVER, fails. So
// where the environment names a display (DISPLAY or WAYLAND_DISPLAY), a
// start that does not reach it is tried afresh after a short pause, a few
// times, before the caller is told it failed.
#pragma once

#include <cstdint>
#include <string>

struct VideoStart {
    // SDL's video (and the other subsystems asked for) is started on a
    // driver that shows windows, held as SDL_InitSubSystem holds it:
    // SDL_QuitSubSystem with the same flags lets it go. When false, nothing
    // of this start is left running.
    bool up = false;
    // The driver of the last try ("x11", "offscreen", ...; empty when no
    // driver started).
    std::string driver;
    // SDL's error when no driver started.
    std::string error;
    // The display the environment names (DISPLAY, else WAYLAND_DISPLAY);
    // empty when it names none, which is never tried again.
    std::string display;
    // How many starts were tried.
    int tries = 0;
    // A stop signal came while the starts were being tried: they were given
    // up for it, and the caller reports the stop, not the display.
    bool stopped = false;
};

// Starts SDL's subsystems `sdl_flags` (which hold SDL_INIT_VIDEO). Video
// already started elsewhere is only looked at: a driver without windows
// there is not tried again. A driver without windows that SDL_VIDEODRIVER
// asks for by name is what was asked for, and not tried again either. A
// stop signal (platform_stop_signal) ends the tries.
VideoStart video_start(uint32_t sdl_flags);

// The display the environment names: DISPLAY, else WAYLAND_DISPLAY; empty
// when it names none.
std::string video_named_display();

// The pacing of the tries at a named display, for every connection the
// program opens to it: after `tries` tries that did not reach it, waits the
// pause before the next one and says whether to make it. False, without
// waiting out the pause, once the tries are used up or a stop signal came.
bool video_pause_before_next_try(int tries);

// Whether a window opened through that driver is one a player can see: not
// for none, SDL's "offscreen" or its "dummy" driver.
bool video_driver_shows_windows(const std::string& driver);

// SDL's side of why a start failed: "SDL offers only its "offscreen" video
// driver", or "no video driver starts".
std::string video_start_why(const VideoStart& start);
// The whole of it, for the program's lines: "no display (<why>)" where no
// display is named, else "display :7 cannot be opened (<why>; 8 tries)".
std::string video_start_failure(const VideoStart& start);
