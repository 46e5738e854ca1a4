#include "launcher/message_box.h"

#include <SDL.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "host/services/utf8.h"
#include "host/services/video_start.h"
#include "platform/env.h"
#include "platform/stop_signal.h"

namespace {

// One character of `text` from `at`: its length and code point; a byte
// that begins no valid sequence is one character of its own.
size_t utf8_char(const std::string& text, size_t at, uint32_t* code) {
    const size_t n = utf8_decode(reinterpret_cast<const unsigned char*>(text.data()) + at, text.size() - at, code);
    if (n > 0) return n;
    *code = static_cast<unsigned char>(text[at]);
    return 1;
}

struct Piece {
    std::string bytes;
    int cells = 0;
};

// The characters of `word` with their widths.
std::vector<Piece> characters(const std::string& word) {
    std::vector<Piece> out;
    for (size_t i = 0; i < word.size();) {
        uint32_t cp = 0;
        const size_t n = utf8_char(word, i, &cp);
        out.push_back({word.substr(i, n), box_char_cells(cp)});
        i += n;
    }
    return out;
}

int cells_of(const std::vector<Piece>& chars) {
    int n = 0;
    for (const Piece& c : chars) n += c.cells;
    return n;
}

// One line (no line feed in it) wrapped into `out`.
void wrap_line(const std::string& line, int columns, std::string* out) {
    int used = 0;
    bool first = true;
    size_t start = 0;
    for (;;) {
        const size_t space = line.find(' ', start);
        const std::string word = line.substr(start, space == std::string::npos ? std::string::npos : space - start);
        std::vector<Piece> chars = characters(word);
        const int need = cells_of(chars);
        if (first) {
            first = false;
        } else if (used + 1 + need <= columns) {
            *out += ' ';
            ++used;
        } else {
            *out += '\n';
            used = 0;
        }
        // A word wider than a whole line: as much as fits, then the rest
        // on lines of its own.
        for (const Piece& c : chars) {
            if (used > 0 && used + c.cells > columns) {
                *out += '\n';
                used = 0;
            }
            *out += c.bytes;
            used += c.cells;
        }
        if (space == std::string::npos) break;
        start = space + 1;
    }
}

}  // namespace

int box_char_cells(uint32_t cp) {
    const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0x303E) ||
                      (cp >= 0x3041 && cp <= 0x33FF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
                      (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xA000 && cp <= 0xA4CF) ||
                      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1FAFF) ||
                      (cp >= 0x20000 && cp <= 0x3FFFD);
    return wide ? kBoxWideCells : 1;
}

std::string box_wrap_text(const std::string& text, int columns) {
    columns = std::max(columns, 1);
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    size_t start = 0;
    for (;;) {
        const size_t feed = text.find('\n', start);
        wrap_line(text.substr(start, feed == std::string::npos ? std::string::npos : feed - start), columns, &out);
        if (feed == std::string::npos) break;
        out += '\n';
        start = feed + 1;
    }
    return out;
}

int box_columns_for_screen(int screen_width) {
    // Measured on SDL's X11 box: 7 px a character of its core font, and
    // 30 px of frame around the text. A line takes at most 5/8 of the
    // screen, a width that reads well and leaves the box a margin.
    constexpr int kCharPx = 7, kFramePx = 30, kMarginPx = 40;
    if (screen_width <= 0) screen_width = 640;
    const int px = std::min(screen_width * 5 / 8, screen_width - kFramePx - 2 * kMarginPx);
    return std::max(px / kCharPx, 20);
}

int box_screen_width() {
    // SDL centres a box without an owner on its first display while its
    // video is up, else on the X screen it opens. The screen is asked
    // without starting SDL's video for it (which would bring up services
    // the program then holds to its end).
    if (SDL_WasInit(SDL_INIT_VIDEO) != 0) {
        SDL_Rect r{};
        if (SDL_GetNumVideoDisplays() > 0) {
            if (SDL_GetDisplayUsableBounds(0, &r) == 0 && r.w > 0) return r.w;
            if (SDL_GetDisplayBounds(0, &r) == 0) return r.w;
        }
        return 0;
    }
    // A server that hangs up on the new connection is asked again, as a
    // video start is (XOpenDisplay reads DISPLAY only); the write to the
    // hung-up socket is no request to stop.
    const char* named = env_raw("DISPLAY");
    Display* x = nullptr;
    for (int tries = 1;; ++tries) {
        platform_run_without_sigpipe([&x] { x = XOpenDisplay(nullptr); });
        if (x) break;
        if (!named || !named[0] || !video_pause_before_next_try(tries)) return 0;
    }
    const int w = DisplayWidth(x, DefaultScreen(x));
    XCloseDisplay(x);
    return w;
}

bool box_show(uint32_t flags, const std::string& caption, const std::string& text, int* shown) {
    // The screen is asked here, on the caller's thread (SDL's video calls
    // belong to it), the box then waits on a thread of its own.
    const std::string fitted = box_wrap_text(text, box_columns_for_screen(box_screen_width()));
    // A box SDL could not open (its own connection to a server that hung up
    // on it) is opened afresh where a display is named, as a video start
    // is; a box that was shown has been answered and is not shown again.
    const bool named = !video_named_display().empty();
    for (int tries = 1;; ++tries) {
        auto result = std::make_shared<int>(-1);
        const bool answered = platform_wait_unless_stopped([result, flags, caption, fitted] {
            platform_run_without_sigpipe(
                [&] { *result = SDL_ShowSimpleMessageBox(flags, caption.c_str(), fitted.c_str(), nullptr); });
        });
        // Unanswered, the box's thread still holds the result.
        if (shown) *shown = answered ? *result : -1;
        if (!answered) return false;
        if (*result >= 0 || !named) return true;
        if (!video_pause_before_next_try(tries)) return platform_stop_signal() == 0;
    }
}
