// The launcher's look: one record chosen once per run from the system id.
#pragma once

#include <cstdint>

struct ThemeColor {
    float r, g, b, a;
};

enum ThemeColorIndex {
    TC_BG, TC_BG_ALT, TC_PANEL, TC_PANEL_RAISED, TC_FRAME, TC_FRAME_HOVER, TC_BORDER, TC_ACCENT, TC_ACCENT_DARK,
    TC_WHITE, TC_LINK, TC_TEXT, TC_TEXT_MUTED, TC_OK, TC_BAD, TC_FOCUS, TC_SCANLINE, TC_COUNT
};

// 80 four-byte words: 17 colours, 11 metrics, one flag word.
struct Theme {
    ThemeColor bg, bg_alt, panel, panel_raised, frame, frame_hover, border, accent, accent_dark, white, link, text,
        text_muted, ok, bad, focus, scanline;
    float metric_0, space_s, space_m, space_l, radius_s, radius_l, metric_6, font_size, metric_8, metric_9,
        focus_stroke;
    int32_t scanlines;
};
static_assert(sizeof(Theme) == 80 * 4);

void launcher_theme_default(Theme* theme);
// Null id: the default theme; an id beginning with "ps" (any case): psx.
Theme launcher_theme_for_system(const char* system_id);
