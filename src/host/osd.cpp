/*
 * Turns short host messages and the volume level into ARGB bitmaps, which a presenter can fetch
 * itself or have drawn through an SDL renderer. Setters just change text, flags and deadlines in
 * one shared state object; a bitmap is redrawn when it is next fetched and found dirty. No timer
 * runs: a message ends when a visibility query notices that its deadline has passed. The end of a
 * message leaves an erase request behind, which keeps the display active until a picture without
 * it has been presented. The toast and the status line share one bitmap, and the toast has
 * precedence.
 */
#include "host/osd.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "host/osd_font.h"
#include "host/osd_menu.h"
#include "savestate/savestate_api.h"

namespace {

constexpr int kTextHeight = 24;
// Room for 64 characters of 16 pixels plus 4 pixels of margin at both ends: 16 * 64 + 8 = 1032.
constexpr int kTextMaxWidth = 1032;
constexpr int kBarWidth = 32, kBarHeight = 240;

uint32_t sdl_ticks() { return SDL_GetTicks(); }

// A texture belongs to the renderer that made it and has a fixed size, so both are remembered to
// tell when it must be made again.
struct Layer {
    SDL_Texture* texture = nullptr;
    SDL_Renderer* renderer = nullptr;
    int width = 0, height = 0;
};

struct Osd {
    uint32_t (*now)() = sdl_ticks;
    char toast[64] = {};
    bool toast_shown = false;
    uint32_t toast_expiry = 0;
    bool toast_dirty = false;
    char status[64] = {};
    bool status_shown = false;
    bool status_dirty = false;
    // Rows are packed at text_width, not at kTextMaxWidth, so a reader must use the width handed
    // out with the pixels as its stride.
    uint32_t text[kTextMaxWidth * kTextHeight];
    int text_width = 1;
    int volume = 100;
    // The value the bar draws. It follows volume when osd_volume_change shows the bar;
    // osd_volume_set leaves it alone.
    int level = 100;
    bool bar_shown = false;
    uint32_t bar_expiry = 0;
    bool bar_dirty = true;
    uint32_t bar[kBarWidth * kBarHeight];
    // Something has left the screen and one more present is needed to show the picture without it.
    bool erase_pending = false;
    Layer layers[4];
} g_osd;

// The signed difference keeps working when the 32-bit clock wraps: with expiry 0x10 and now
// 0xFFFFFFF0 it is -32, so not yet expired.
bool expired(uint32_t expiry) { return static_cast<int32_t>(g_osd.now() - expiry) >= 0; }

// At most 63 bytes, never a character cut in two.
void copy_text(char (&out)[64], const char* text) {
    const size_t n = osd_text_cut(text, 63);
    std::memcpy(out, text, n);
    out[n] = '\0';
}

// UTF-8 text: one glyph per character.
void render_text(const char* text) {
    // Five characters give a width of 16 * 5 + 8 = 88. The cap of 64 keeps the bitmap inside its
    // array.
    const int n = std::min<int>(static_cast<int>(osd_text_length(text)), 64);
    const int width = std::clamp(16 * n + 8, 1, kTextMaxWidth);
    g_osd.text_width = width;
    std::fill(g_osd.text, g_osd.text + width * kTextHeight, 0xFF202020u);
    const char* p = text;
    for (int i = 0; i < n; ++i) {
        const uint8_t* glyph = osd_glyph_next(&p);
        for (int j = 0; j < 8; ++j)
            for (int k = 0; k < 8; ++k) {
                if (!(glyph[j] >> k & 1)) continue;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx) {
                        // Glyph pixels are doubled and start 4 in from the left and top. The last
                        // glyph row lands on y 18 and 19, which leaves 4 rows free below.
                        const int x = 16 * i + 2 * k + 4 + dx, y = 4 + 2 * j + dy;
                        if (x < width && y < kTextHeight) g_osd.text[y * width + x] = 0xFFFFFFFFu;
                    }
            }
    }
}

void render_bar() {
    for (int y = 0; y < kBarHeight; ++y)
        for (int x = 0; x < kBarWidth; ++x) {
            const bool frame = x < 4 || x >= 28 || y < 4 || y >= 236;
            g_osd.bar[y * kBarWidth + x] = frame ? 0xFFE0E0E0u : 0xFF202020u;
        }
    const int level = g_osd.level;
    if (level >= 0) {
        // The inside of the frame is 232 rows high, and adding 50 rounds to the nearest row. Level
        // 50 gives (11600 + 50) / 100 = 116, filling rows 120 to 235 from the bottom up.
        int f = level > 100 ? 232 : std::max(0, (232 * level + 50) / 100);
        f = std::min(f, 232);
        for (int y = 236 - f; y < 236; ++y)
            for (int x = 4; x < 28; ++x) g_osd.bar[y * kBarWidth + x] = 0xFFFFFFFFu;
    }
    g_osd.bar_dirty = false;
}

// An expired toast is switched off: the status line shows again, and one
// more present is asked for so the picture without it is seen.
void toast_off() {
    g_osd.toast_shown = false;
    g_osd.toast[0] = '\0';
    g_osd.erase_pending = true;
    // The shared bitmap still holds the toast, so this makes osd_toast_image redraw it if a status
    // line is waiting.
    g_osd.toast_dirty = true;
}

void bar_off() {
    g_osd.bar_shown = false;
    g_osd.erase_pending = true;
    g_osd.bar_dirty = true;
}

// Copies a bitmap into its layer's streaming texture and draws it.
void draw_layer(SDL_Renderer* r, Layer& layer, const uint32_t* pixels, int w, int h, const SDL_Rect& dst) {
    // Text width changes with the message length, so the toast layer is remade for a message of
    // another length. After a failed creation the texture stays null and the next call tries
    // again.
    if (!layer.texture || layer.renderer != r || layer.width != w || layer.height != h) {
        if (layer.texture) SDL_DestroyTexture(layer.texture);
        layer.texture = SDL_CreateTexture(r, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, w, h);
        layer.renderer = r;
        layer.width = w;
        layer.height = h;
        if (!layer.texture) return;
        SDL_SetTextureBlendMode(layer.texture, SDL_BLENDMODE_BLEND);
    }
    void* out = nullptr;
    int pitch = 0;
    if (SDL_LockTexture(layer.texture, nullptr, &out, &pitch) != 0) return;
    // Copied row by row because the texture's pitch may be larger than w * 4.
    for (int y = 0; y < h; ++y)
        std::memcpy(static_cast<uint8_t*>(out) + static_cast<size_t>(y) * pitch, pixels + static_cast<size_t>(y) * w,
                    static_cast<size_t>(w) * 4);
    SDL_UnlockTexture(layer.texture);
    SDL_RenderCopy(r, layer.texture, nullptr, &dst);
}

}  // namespace

uint32_t osd_now() { return g_osd.now(); }
void osd_set_clock(uint32_t (*now)()) { g_osd.now = now ? now : sdl_ticks; }

// Textures are destroyed first, since rebuilding the object forgets their pointers. An installed
// clock survives the reset.
void osd_reset() {
    for (Layer& l : g_osd.layers)
        if (l.texture) SDL_DestroyTexture(l.texture);
    uint32_t (*now)() = g_osd.now;
    g_osd.~Osd();
    new (&g_osd) Osd();
    g_osd.now = now;
}

void osd_toast(const char* text, int ms) {
    if (!text || !text[0]) return;
    copy_text(g_osd.toast, text);
    g_osd.toast_expiry = g_osd.now() + static_cast<uint32_t>(ms <= 0 ? 2000 : ms);
    g_osd.toast_shown = true;
    // The new message will be drawn over the old picture, and its own end raises the request
    // again.
    g_osd.erase_pending = false;
    g_osd.toast_dirty = true;
}

void osd_set_status(const char* text) {
    if (text && text[0]) {
        copy_text(g_osd.status, text);
        g_osd.erase_pending = false;
        g_osd.status_shown = true;
    } else {
        // Clearing a line that was not shown changes nothing on screen and asks for no extra
        // present.
        if (g_osd.status_shown) g_osd.erase_pending = true;
        g_osd.status[0] = '\0';
        g_osd.status_shown = false;
    }
    g_osd.status_dirty = true;
}

int osd_volume_change(int delta) {
    g_osd.volume = std::clamp(g_osd.volume + delta, 0, 100);
    g_osd.level = g_osd.volume;
    g_osd.bar_shown = true;
    g_osd.bar_expiry = g_osd.now() + 2000;
    g_osd.erase_pending = false;
    g_osd.bar_dirty = true;
    return g_osd.volume;
}

int osd_volume_get() { return g_osd.volume; }
void osd_volume_set(int volume) { g_osd.volume = std::clamp(volume, 0, 100); }

// Not a pure query: the first call after the deadline also switches the toast off.
bool osd_toast_visible() {
    if (!g_osd.toast_shown) return false;
    if (!expired(g_osd.toast_expiry)) return true;
    toast_off();
    return false;
}

bool osd_volume_visible() {
    if (!g_osd.bar_shown) return false;
    if (!expired(g_osd.bar_expiry)) return true;
    bar_off();
    return false;
}

bool osd_active() {
    if (rewind_view_visible() || osd_menu_open()) return true;
    // Both are asked before the test below, because a short-circuited || could leave the bar's
    // expiry unnoticed while a toast is up.
    const bool toast = osd_toast_visible();
    const bool bar = osd_volume_visible();
    if (toast || g_osd.status_shown || bar) return true;
    return g_osd.erase_pending;
}

void osd_ack_cleared() {
    if (!g_osd.toast_shown && !g_osd.status_shown && !g_osd.bar_shown) g_osd.erase_pending = false;
}

// Lends the shared text bitmap, which stays valid until the next redraw. Null out-parameters are
// allowed, and they get null and zeros when there is no text to show.
bool osd_toast_image(const uint32_t** pixels, int* width, int* height) {
    auto give = [&](bool ok) {
        if (pixels) *pixels = ok ? g_osd.text : nullptr;
        if (width) *width = ok ? g_osd.text_width : 0;
        if (height) *height = ok ? kTextHeight : 0;
        return ok;
    };
    // Taken before the query, which may expire the toast in this very call.
    const bool was_shown = g_osd.toast_shown;
    if (osd_toast_visible()) {
        if (g_osd.toast_dirty) {
            render_text(g_osd.toast);
            g_osd.toast_dirty = false;
            g_osd.status_dirty = true;  // the bitmap no longer holds the status line
        }
        return give(true);
    }
    if (g_osd.status_shown) {
        // Redrawn if the status text changed or if a toast used the bitmap last, whether it
        // expired just now or in an earlier query.
        if (g_osd.status_dirty || was_shown || g_osd.toast_dirty) {
            render_text(g_osd.status);
            g_osd.status_dirty = false;
            g_osd.toast_dirty = false;
        }
        return give(true);
    }
    return give(false);
}

bool osd_volume_image(const uint32_t** pixels, int* width, int* height) {
    const bool ok = osd_volume_visible();
    if (ok && g_osd.bar_dirty) render_bar();
    if (pixels) *pixels = ok ? g_osd.bar : nullptr;
    if (width) *width = ok ? kBarWidth : 0;
    if (height) *height = ok ? kBarHeight : 0;
    return ok;
}

void osd_composite(SDL_Renderer* r) {
    if (!r) return;
    int W = 0, H = 0;
    SDL_RenderGetLogicalSize(r, &W, &H);
    // SDL reports a logical size of 0 x 0 when none is set, so the real output size is used then.
    if (W <= 0 || H <= 0) SDL_GetRendererOutputSize(r, &W, &H);
    if (W <= 0) W = 640;
    if (H <= 0) H = 480;
    // Whole-number scaling keeps the font's pixels even: a height of 1080 gives 2.
    const int m = std::clamp(H / 480, 1, 8);

    const uint32_t* px = nullptr;
    int w = 0, h = 0;
    // A line wider than the picture is narrowed to end at its right edge, as
    // the OpenGL presenter does, so its end (a cheat's on/off flag) is seen.
    if (osd_toast_image(&px, &w, &h))
        draw_layer(r, g_osd.layers[0], px, w, h, SDL_Rect{8 * m, 8 * m, std::min(w * m, W - 8 * m), h * m});
    if (osd_volume_image(&px, &w, &h)) {
        // Right-aligned with a margin, vertically centred. At 1920 x 1080 with m = 2 this gives x
        // = 1840 and y = 300; a picture too small for that puts the bar at the margin instead.
        const int x = 8 * m + 32 * m < W ? W - 32 * m - 8 * m : 8 * m;
        const int y = 240 * m < H ? (H - 240 * m) / 2 : 8 * m;
        draw_layer(r, g_osd.layers[1], px, w, h, SDL_Rect{x, y, 32 * m, 240 * m});
    }
    // The image calls above have already handled expiry, so the renderer now holds the picture
    // without the ended messages.
    if (!g_osd.toast_shown && !g_osd.status_shown && !g_osd.bar_shown) g_osd.erase_pending = false;
    if (rewind_strip_image(&px, &w, &h) && w > 0 && h > 0) {
        // The strip's height is relative to a 480-line picture: 60 rows become 135 at a height of
        // 1080.
        int e = H * h / 480;
        if (e < 8) e = h;
        // Alpha slides the strip up from the bottom edge rather than fading it; at 0.5, 68 of 135
        // rows show.
        const int y = H - static_cast<int>(e * rewind_strip_alpha() + 0.5f);
        draw_layer(r, g_osd.layers[2], px, w, h, SDL_Rect{0, y, W, e});
    }
    if (osd_menu_image(&px, &w, &h)) draw_layer(r, g_osd.layers[3], px, w, h, SDL_Rect{0, 0, W, H});
}

void osd_fill_rect(const OsdCanvas& c, int x, int y, int w, int h, uint32_t colour) {
    // Clipping to the canvas lets callers pass rectangles that are partly or wholly outside it.
    const int x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int x1 = std::min(x + w, c.width), y1 = std::min(y + h, c.height);
    for (int yy = y0; yy < y1; ++yy)
        for (int xx = x0; xx < x1; ++xx) c.pixels[yy * c.width + xx] = colour;
}

// Works on bytes, not UTF-8 characters, unlike render_text. Null text draws nothing.
void osd_draw_text(const OsdCanvas& c, int x, int y, const char* text, uint32_t colour, int scale, bool upper) {
    for (int i = 0; text && text[i]; ++i) {
        unsigned char ch = static_cast<unsigned char>(text[i]);
        if (upper) {
            if (ch >= 'a' && ch <= 'z') ch = static_cast<unsigned char>(ch - 32);
            if (ch < 0x20 || ch > 0x5A) ch = 0;  // counted as missing below
        }
        const uint8_t* glyph = osd_glyph(ch);
        for (int j = 0; j < 8; ++j)
            for (int k = 0; k < 8; ++k)
                if (glyph[j] >> k & 1) osd_fill_rect(c, x + 8 * scale * i + k * scale, y + j * scale, scale, scale, colour);
    }
}

void osd_draw_circle(const OsdCanvas& c, int cx, int cy, int r, uint32_t colour) {
    for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx)
            if (dx * dx + dy * dy <= r * r) osd_fill_rect(c, cx + dx, cy + dy, 1, 1, colour);
}
