/*
 * Drives the launcher from a list of text commands, normally taken from LNG_SCRIPT, so that a
 * session can run unattended. script_load_text cuts the text into commands, and the frame loop
 * calls script_step after each drawn frame, which runs at most one of them. Clicks and keys are
 * pushed as SDL events that a later pass picks up, while other commands change the model or
 * window, save a picture or set the exit code. All state is file-wide, so loading a text replaces
 * the script before it.
 */
#include "launcher/launcher_script.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <GL/gl.h>
#include <SDL2/SDL.h>

namespace {

// Commands past this count are dropped, as is text beyond what g_text holds.
constexpr int kMaxCommands = 64;
char g_text[2048];
// Points into g_text, so each pointer is good only until the next load.
const char* g_commands[kMaxCommands];
int g_count = 0;
int g_position = 0;
int g_wait = 0;
bool g_active = false;
LauncherPngWriter g_png_writer = nullptr;

bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

const char* const kViews[][2] = {{"dashboard", "0"}, {"settings", "1"}, {"controller", "2"},
                                 {"assist_tools", "5"}, {"credits", "6"}};

}  // namespace

void launcher_set_png_writer(LauncherPngWriter writer) { g_png_writer = writer; }
LauncherPngWriter launcher_png_writer() { return g_png_writer; }

void script_load_text(const char* text) {
    // Reset before the empty check, so null or empty text also switches off a script that was
    // running.
    g_count = g_position = g_wait = 0;
    g_active = false;
    if (!text || !text[0]) return;
    std::snprintf(g_text, sizeof g_text, "%s", text);
    char* p = g_text;
    while (*p && g_count < kMaxCommands) {
        char* end = std::strchr(p, ';');
        // The text is cut in place. "view:settings; wait:2;;quit" gives three commands: leading
        // spaces are skipped and the empty piece is dropped. Trailing spaces stay, so "quit ;"
        // would not match quit.
        if (end) *end = '\0';
        while (*p == ' ') ++p;
        if (*p) g_commands[g_count++] = p;
        if (!end) break;
        p = end + 1;
    }
    if (g_count > 0) {
        g_active = true;
        std::fprintf(stderr, "[dbg] script: %d commands\n", g_count);
    }
}

void script_load() { script_load_text(SDL_getenv("LNG_SCRIPT")); }

bool script_active() { return g_active; }
int script_command_count() { return g_count; }
const char* script_command(int index) { return index >= 0 && index < g_count ? g_commands[index] : nullptr; }

void script_send_key(int32_t keycode) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.state = SDL_PRESSED;
    e.key.repeat = 0;
    e.key.windowID = 0;
    e.key.keysym.sym = keycode;
    // The input layer tracks keys by scancode, so the keycode is translated.
    e.key.keysym.scancode = SDL_GetScancodeFromKey(keycode);
    e.key.keysym.mod = KMOD_NONE;
    SDL_PushEvent(&e);
    // Press and release are queued together and usually arrive in one pass; input_compat_process
    // then holds the release back so ImGui sees the press.
    e.type = SDL_KEYUP;
    e.key.state = SDL_RELEASED;
    SDL_PushEvent(&e);
}

bool shot_save_png(const char* path, int w, int h) {
    if (w <= 0 || h <= 0) return false;
    std::vector<uint8_t> px;
    try {
        px.resize(static_cast<size_t>(w) * h * 3);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // By default GL pads rows to 4 bytes: 5 pixels take 15 bytes but would be written as 16,
    // skewing the picture and overrunning px.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, px.data());
    // OpenGL's rows run bottom-up.
    const size_t stride = static_cast<size_t>(w) * 3;
    std::vector<uint8_t> row(stride);
    // Swaps rows from the outside in; with 5 rows, 0 and 4 then 1 and 3 trade places and the
    // middle one stays.
    for (int i = 0; i < h / 2; ++i) {
        uint8_t* a = px.data() + stride * i;
        uint8_t* b = px.data() + stride * (h - 1 - i);
        std::memcpy(row.data(), a, stride);
        std::memcpy(a, b, stride);
        std::memcpy(b, row.data(), stride);
    }
    if (!path || !g_png_writer || !g_png_writer(path, px.data(), static_cast<uint32_t>(w), static_cast<uint32_t>(h))) {
        std::fprintf(stderr, "[dbg] shot FAILED -> %s\n", path ? path : "");
        return false;
    }
    std::fprintf(stderr, "[dbg] shot -> %s (%dx%d)\n", path, w, h);
    return true;
}

void script_step(LauncherPlatform* platform, LauncherModel* m) {
    if (!g_active || !m || m->exit_code != 0) return;
    // After "wait:2" the next two calls only count down and the third runs the next command. Zero,
    // a negative number or no number means no wait.
    if (g_wait > 0) {
        --g_wait;
        return;
    }
    // A script without quit ends the launcher by itself, one step after its last command and any
    // final wait.
    if (g_position >= g_count) {
        m->exit_code = 2;
        return;
    }
    const char* c = g_commands[g_position++];
    if (starts_with(c, "view:")) {
        for (const auto& v : kViews)
            if (std::strcmp(c + 5, v[0]) == 0) launcher_set_page(m, std::atoi(v[1]));
    } else if (starts_with(c, "player:")) {
        int n = std::atoi(c + 7);
        // Players count from 0, so "player:9" selects 7.
        m->current_player = n < 0 ? 0 : (n > 7 ? 7 : n);
    } else if (starts_with(c, "capbtn:")) {
        capture_begin_key(m, std::atoi(c + 7));
    } else if (starts_with(c, "caphk:")) {
        capture_begin_hotkey_key(m, std::atoi(c + 6));
    } else if (starts_with(c, "size:")) {
        int w = 0, h = 0;
        if (std::sscanf(c + 5, "%dx%d", &w, &h) == 2 && w > 0 && h > 0 && platform && platform->window) {
            SDL_SetWindowSize(platform->window, w, h);
            platform_refresh_metrics(platform);
        }
    } else if (starts_with(c, "click:")) {
        float x = 0, y = 0;
        if (std::sscanf(c + 6, "%f,%f", &x, &y) == 2) {
            const Uint32 wid = platform && platform->window ? SDL_GetWindowID(platform->window) : 0;
            // The warp brings SDL's polled mouse state into line; the events below carry the
            // position themselves in case it has no effect.
            if (platform && platform->window)
                SDL_WarpMouseInWindow(platform->window, static_cast<int>(x), static_cast<int>(y));
            SDL_Event e{};
            e.type = SDL_MOUSEMOTION;
            e.motion.windowID = wid;
            e.motion.x = static_cast<Sint32>(x);
            e.motion.y = static_cast<Sint32>(y);
            SDL_PushEvent(&e);
            // SDL_Event is a union, so leftover motion fields would otherwise show through as
            // button fields.
            e = SDL_Event{};
            e.type = SDL_MOUSEBUTTONDOWN;
            e.button.windowID = wid;
            e.button.button = SDL_BUTTON_LEFT;
            e.button.state = SDL_PRESSED;
            e.button.clicks = 1;
            e.button.x = static_cast<Sint32>(x);
            e.button.y = static_cast<Sint32>(y);
            SDL_PushEvent(&e);
            e.type = SDL_MOUSEBUTTONUP;
            e.button.state = SDL_RELEASED;
            SDL_PushEvent(&e);
        }
    } else if (starts_with(c, "key:")) {
        const char* name = c + 4;
        if (std::strcmp(name, "escape") == 0) {
            script_send_key(SDLK_ESCAPE);
        } else {
            const SDL_Keycode k = SDL_GetKeyFromName(name);
            if (k == SDLK_UNKNOWN) std::fprintf(stderr, "[dbg] unknown key: %s\n", name);
            else script_send_key(k);
        }
    } else if (starts_with(c, "wait:")) {
        g_wait = std::atoi(c + 5);
    } else if (starts_with(c, "shot:")) {
        // Sized in pixels, not points. Without a platform the size is 0 x 0, which shot_save_png
        // refuses.
        shot_save_png(c + 5, platform ? platform->pixel_w : 0, platform ? platform->pixel_h : 0);
    } else if (std::strcmp(c, "quit") == 0) {
        m->exit_code = 2;
    } else {
        std::fprintf(stderr, "[dbg] unknown command: %s\n", c);
    }
}
