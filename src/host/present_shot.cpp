/*
 * Passes a screenshot request from whoever asks to the code that owns the renderer. A request
 * leaves a path in a single slot; serving takes it, reads the pixels back, writes the PNG and
 * publishes the result with a new sequence number. A requester can note the sequence, ask, and
 * wait for it to change before reading the result.
 */
#include "host/present_shot.h"

#include <SDL.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "debug/dbg_cmd_gpu.h"
#include "host/host_state.h"

namespace {

// Guards the path and its flag together; a second request before the first is taken replaces its
// path.
std::mutex g_mutex;
char g_pending[512];
bool g_is_pending = false;
std::atomic<int> g_result{0};
std::atomic<uint32_t> g_seq{0};

}  // namespace

int frame_request_present_shot(const char* path) {
    if (!path || !path[0] || !g_front.window) return 0;
    std::lock_guard<std::mutex> lock(g_mutex);
    std::strncpy(g_pending, path, sizeof g_pending - 1);
    g_pending[sizeof g_pending - 1] = '\0';
    g_is_pending = true;
    return 1;
}

int frame_take_present_shot(char* path, int size) {
    if (!path || size <= 0) return 0;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_is_pending) return 0;
    std::strncpy(path, g_pending, static_cast<size_t>(size) - 1);
    path[size - 1] = '\0';
    g_is_pending = false;
    return 1;
}

void frame_present_shot_done(int written) {
    // The result goes in before the sequence advances, so a reader that sees the new number does
    // not read an older result.
    g_result.store(written != 0 ? 1 : 0);
    g_seq.fetch_add(1);
}

int frame_present_shot_ok() { return g_result.load(); }
uint32_t frame_present_shot_seq() { return g_seq.load(); }

// Call after drawing and before SDL_RenderPresent, since the back buffer's contents are undefined
// after it.
void frame_serve_present_shot(SDL_Renderer* renderer) {
    char path[512];
    if (!frame_take_present_shot(path, sizeof path)) return;
    // Stays 0 when any step below fails; the request still completes, so a waiter is not left
    // hanging.
    int written = 0;
    int w = 0, h = 0;
    if (renderer && SDL_GetRendererOutputSize(renderer, &w, &h) == 0 && w > 0 && h > 0) {
        std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
        if (SDL_RenderReadPixels(renderer, nullptr, SDL_PIXELFORMAT_RGB24, rgb.data(), w * 3) == 0)
            written = png_write_file(path, rgb.data(), static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    }
    frame_present_shot_done(written);
}

void host_install_debug_gpu_hooks() {
    DbgGpuHostHooks h{};
    h.request_present_shot = frame_request_present_shot;
    h.present_shot_seq = frame_present_shot_seq;
    h.present_shot_ok = frame_present_shot_ok;
    h.nw_mode_get = frame_nw_mode_get;
    h.nw_mode_set = frame_nw_mode_set;
    dbg_set_gpu_host_hooks(&h);
}
