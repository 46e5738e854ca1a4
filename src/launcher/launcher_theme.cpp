/*
 * Fills the record of colours and metrics that the launcher draws with. The default look is
 * written in full first, and an id starting with "ps" then replaces most colours and turns the
 * scanlines off. Both functions work on plain values and keep no state.
 */
#include "launcher/launcher_theme.h"

#include <cctype>

namespace {

constexpr ThemeColor hex(uint32_t rgb) {
    return {((rgb >> 16) & 0xFF) / 255.0f, ((rgb >> 8) & 0xFF) / 255.0f, (rgb & 0xFF) / 255.0f, 1.0f};
}
constexpr ThemeColor rgb(float r, float g, float b) { return {r, g, b, 1.0f}; }

}  // namespace

void launcher_theme_default(Theme* t) {
    if (!t) return;
    t->bg = hex(0x0A0D16);
    t->bg_alt = hex(0x121725);
    t->panel = hex(0x141A28);
    t->panel_raised = hex(0x202A3E);
    t->frame = hex(0x1B2335);
    t->frame_hover = hex(0x253047);
    t->border = hex(0x2B3550);
    t->accent = hex(0x9A5CFF);
    t->accent_dark = hex(0x6E3FCF);
    t->white = hex(0xFFFFFF);
    t->link = hex(0x9A5CFF);
    t->text = hex(0xECEEF6);
    t->text_muted = hex(0x8790A8);
    t->ok = hex(0x46E39B);
    t->bad = hex(0xF5B23C);
    t->focus = hex(0x38E1E6);
    // Written out because both colour helpers force an alpha of 1.
    t->scanline = {0.0f, 0.0f, 0.0f, 0.18f};
    t->metric_0 = 4;
    t->space_s = 8;
    t->space_m = 16;
    t->space_l = 24;
    t->radius_s = 6;
    t->radius_l = 14;
    t->metric_6 = 44;
    t->font_size = 18;
    t->metric_8 = 34;
    t->metric_9 = 13;
    t->focus_stroke = 2.5f;
    t->scanlines = 1;
}

Theme launcher_theme_for_system(const char* system_id) {
    Theme t{};
    launcher_theme_default(&t);
    // The first letter is tested before the second is read, so an empty id stops at its
    // terminator.
    if (!system_id || std::tolower(static_cast<unsigned char>(system_id[0])) != 'p' ||
        std::tolower(static_cast<unsigned char>(system_id[1])) != 's')
        return t;
    // Fields not set below, such as ok, bad, focus and the metrics, keep their default values.
    t.bg = rgb(0.039f, 0.047f, 0.078f);
    t.bg_alt = rgb(0.063f, 0.078f, 0.122f);
    t.panel = rgb(0.071f, 0.094f, 0.149f);
    t.panel_raised = rgb(0.110f, 0.153f, 0.251f);
    t.frame = rgb(0.086f, 0.114f, 0.180f);
    t.frame_hover = rgb(0.129f, 0.176f, 0.271f);
    t.border = rgb(0.157f, 0.196f, 0.282f);
    t.accent = rgb(0.180f, 0.490f, 1.000f);
    t.accent_dark = rgb(0.102f, 0.353f, 0.839f);
    t.white = hex(0xFFFFFF);
    t.link = hex(0x2E7DFF);
    t.text = rgb(0.910f, 0.925f, 0.961f);
    t.text_muted = rgb(0.494f, 0.541f, 0.639f);
    t.scanlines = 0;
    return t;
}
