/*
 * Carries plug-in choices from the shared mod settings into the host's audio, load acceleration
 * and presentation, and gives plug-ins their calls back into the host. Each apply function does
 * nothing unless the matching has_ flag is set, so it must run after the plug-ins have chosen.
 * Bezel pixels go either to the OpenGL presenter or into g_sw_bezel, from which the software draw
 * makes a texture on first use.
 */
#include "host/mod_effects.h"

#include "gpu/gl_present.h"
#include "host/audio.h"
#include "host/gl_context.h"
#include "host/host_state.h"
#include "host/load_accel.h"
#include "host/osd.h"
#include "host/services/host_mod.h"
#include "host/window_icon.h"
#include "mods/services/plugin_hooks.h"

#include <SDL2/SDL.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Artwork larger than a 4K window is not drawn sharper, only slower.
constexpr uint64_t kBezelFileCap = 64u << 20;
// At four bytes a pixel, a 4096 by 4096 picture takes 64 MiB once decoded.
constexpr int kBezelMaxSide = 4096;

// The pixels stay here after upload because a new renderer needs its own texture made from them.
struct SoftwareBezel {
    std::vector<uint8_t> rgba;
    int w = 0, h = 0;
    SDL_Renderer* made_for = nullptr;
    SDL_Texture* texture = nullptr;
} g_sw_bezel;

}  // namespace

void host_install_plugin_calls() {
    PluginHostCalls calls;
    calls.toast = osd_toast;
    calls.set_status = osd_set_status;
    // Without video (headless runs) there are no keys to read.
    calls.keyboard = [](int* count) -> const uint8_t* {
        if (!SDL_WasInit(SDL_INIT_VIDEO)) {
            *count = 0;
            return nullptr;
        }
        return SDL_GetKeyboardState(count);
    };
    plugin_set_host_calls(calls);
}

void host_apply_mod_load_accel() {
    const HostModSettings& mod = host_mod_settings();
    if (!mod.has_load_accel) return;
    const int multiplier = static_cast<int>(mod.load_multiplier), release = static_cast<int>(mod.load_release_frames);
    load_accel_configure(multiplier, release);
    load_accel_set_enabled(true);
    // A multiplier of 0 means uncapped, and like 1 it leaves the turbo sink off; only 2 and above
    // turn it on.
    audio_set_turbo_sink_enabled(multiplier > 1);
    if (multiplier == 0)
        std::printf("kelvane: mod selected uncapped load acceleration (%d release frames)\n", release);
    else
        std::printf("kelvane: mod selected %dx load acceleration (%d release frames)\n", multiplier, release);
}

void host_apply_mod_bezel() {
    const HostModSettings& mod = host_mod_settings();
    if (!mod.has_bezel) return;
    std::vector<uint8_t> rgba;
    int w = 0, h = 0;
    std::string error;
    if (!host_load_image_rgba(mod.bezel_path, kBezelFileCap, kBezelMaxSide, &rgba, &w, &h, &error)) {
        std::printf("kelvane: bezel artwork not loaded: %s\n", error.c_str());
        return;
    }
    // The presenter must already be chosen and ready, because the artwork is handed to one path
    // only and a refusal by OpenGL does not fall back to the software copy.
    if (host_gl_presents()) {
        if (!gl_set_bezel(rgba.data(), w, h)) {
            std::printf("kelvane: bezel artwork not loaded: %s\n", "the OpenGL presenter is not ready");
            return;
        }
    } else {
        g_sw_bezel.rgba = std::move(rgba);
        g_sw_bezel.w = w;
        g_sw_bezel.h = h;
    }
    std::printf("kelvane: bezel artwork %dx%d from %s\n", w, h, mod.bezel_path.c_str());
}

void host_draw_bezel_sw(SDL_Renderer* renderer, const HostRect& dst, int logical_w, int logical_h) {
    SoftwareBezel& b = g_sw_bezel;
    if (b.rgba.empty() || !renderer) return;
    int out_w = 0, out_h = 0;
    SDL_GetRendererOutputSize(renderer, &out_w, &out_h);
    // The picture covers the window only when it fills a logical area of
    // the window's own shape.
    const bool area_fills = static_cast<int64_t>(out_w) * logical_h == static_cast<int64_t>(out_h) * logical_w;
    // A 1280x960 window with a 640x480 logical area has the same shape (614400 both ways), so a
    // full picture hides the bezel. At 1920x1080 the products differ, leaving side bars for it to
    // fill.
    if (area_fills && dst.x <= 0 && dst.y <= 0 && dst.w >= logical_w && dst.h >= logical_h) return;
    if (b.made_for != renderer) {
        // A texture belongs to the renderer it was made on.
        b.texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STATIC, b.w, b.h);
        // Recorded before the texture is checked, so a failed creation is not retried on every
        // frame with the same renderer.
        b.made_for = renderer;
        if (!b.texture) return;
        SDL_UpdateTexture(b.texture, nullptr, b.rgba.data(), b.w * 4);
        SDL_SetTextureScaleMode(b.texture, SDL_ScaleModeLinear);
    }
    if (!b.texture) return;
    // Over the whole window, outside the logical area's letter box too.
    int lw = 0, lh = 0;
    // With a logical size set, a null destination would cover only the letterboxed area. It is
    // switched off for this copy and then restored, since the picture's coordinates depend on it.
    SDL_RenderGetLogicalSize(renderer, &lw, &lh);
    if (lw > 0 && lh > 0) SDL_RenderSetLogicalSize(renderer, 0, 0);
    SDL_RenderCopy(renderer, b.texture, nullptr, nullptr);
    if (lw > 0 && lh > 0) SDL_RenderSetLogicalSize(renderer, lw, lh);
}
