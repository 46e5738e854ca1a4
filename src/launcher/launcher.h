// The launcher: an in-process window shown before the game. Start-up calls
// launcher_run on the main thread once SDL is initialised; it returns when
// the player plays, closes the window, or a build job asks for a relaunch.
#pragma once

#include <cstddef>
#include <cstdint>

#include "launcher/launcher_descriptor.h"

enum LauncherResult {
    LAUNCHER_PLAY = 0,       // settings and media path written back
    LAUNCHER_CLOSED = 1,     // window closed, quit, smoke-test end
    LAUNCHER_NO_WINDOW = 2,  // SDL, the window or the GL context failed; nothing written back
    LAUNCHER_RELAUNCH = 3,   // a build job asked for a restart; settings and media written back
};

constexpr int kLauncherPlayers = 8;
// Room for a path in the launcher: as long a path as start-up takes from a
// dialog (4,095 bytes) and its terminating NUL.
constexpr size_t kLauncherPathBytes = 4096;

// The settings block the host fills before the call and reads back after
// Play or relaunch. The host's fields come first, in the host's order; the
// rest belongs to the launcher. Texts are NUL-terminated byte arrays.
struct LauncherHostSettings {
    int32_t mode_word;
    int32_t window_scale;
    int32_t fullscreen;
    float zero_float_a;
    int32_t texture_filter_flag;
    int32_t wide_16_9;
    int32_t wide_16_9_copy;
    int32_t one;
    int32_t audio_frequency;
    int32_t volume;
    int32_t pad_device_kind[kLauncherPlayers];  // 0 none, 1 keyboard, 2 gamepad
    int32_t pad_deadzone_percent[kLauncherPlayers];
    int32_t skip_launcher;
    float zero_float_b;
    char cleared_text[64];
    int32_t pad_mode[kLauncherPlayers];  // 1 analog, 2 digital
    int32_t aspect_choice;               // 0 4:3, 1 16:9, 2 21:9
    int32_t window_width;
    int32_t renderer;
    int32_t supersampling;
    int32_t antialiasing;
    int32_t texture_filtering;
    int32_t crt_filter;
    int32_t frame_interpolation;
    int32_t frame_interpolation_fps;
    int32_t spu_hq;
    int32_t auto_skip_fmv;
    int32_t turbo_loads;
    int32_t language_index;
    char bios_path[kLauncherPathBytes];
    char card_path[2][kLauncherPathBytes];
    int32_t card_enabled[2];
    char player_name[64];
    int32_t netplay_chosen;
    int32_t netplay_slot;
    int32_t netplay_input_player;
    char netplay_bind[64];
    char netplay_peer[64];
    int32_t netplay_session_id;
    int32_t netplay_delay;
    int32_t netplay_prediction;
    int32_t netplay_slot_request;
    int32_t netplay_host_slots;
    int32_t netplay_mask;
    int32_t netplay_switches[3];
    char pad_device_name[kLauncherPlayers][40];  // the pad GUID text per player
    int32_t geometry_correction;
    int32_t perspective_texturing;
    int32_t multitap;
    int32_t multitap_analog;
    int32_t rewind_depth;
    int32_t rewind_interval;
    int32_t rewind_pad;
    int32_t save_state_menu_pad;
    int32_t fmv_filter;  // 1-based: 1..4
    int32_t rewind;
    int32_t selected_disc;

    // ---- the launcher's own ----
    int32_t vsync_mode;  // 1..3
    char audio_device[128];  // "" = the system default
    int32_t ff_speed;
    int32_t hotkey_key[8];
    int32_t hotkey_pad[8];  // rows 0 and 1 are rewind_pad and save_state_menu_pad
    int32_t assist_tools;   // the assist tools switch
};

// Returns a LauncherResult. Null host_settings, descriptor or out_media_path
// are allowed (nothing is copied; built-in defaults are used).
int launcher_run(const char* title, LauncherHostSettings* host_settings, const LauncherDescriptor* descriptor,
                 const char* extra_text, const char* default_media_path, char* out_media_path, size_t out_size);
// Copies the relaunch path a build job left (1), or returns 0 and leaves
// the buffer alone.
int launcher_relaunch_path(char* buffer, size_t size);
// The host initialised SDL itself: the launcher never calls SDL_Quit.
void launcher_set_host_sdl(int flag);
// One "[boot-timing]" line on stderr when PSX_LAUNCHER_BOOT_TIMING (or
// LNG_BOOT_TIMING) enables them; the decision is taken once per process.
void launcher_boot_mark(const char* label);

// The PNG writer the automation script's screenshots go through (the host
// hands over its own); 1 on success. Without one a screenshot fails.
using LauncherPngWriter = int (*)(const char* path, const uint8_t* rgb, uint32_t width, uint32_t height);
void launcher_set_png_writer(LauncherPngWriter writer);
