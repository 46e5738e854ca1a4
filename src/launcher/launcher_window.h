// The main window's parts other pages draw with: the disc verdict
// checklist, the setup wizard and its progress popup, and the small
// drawing helpers every launcher page shares.
#pragma once

#include <cstddef>

#include <imgui.h>

#include "launcher/launcher_theme.h"

struct LauncherModel;

void launcher_draw_disc_verdict(LauncherModel* m, const Theme& theme, float width);
void launcher_draw_setup_wizard(LauncherModel* m, const Theme& theme);
void launcher_draw_setup_progress(LauncherModel* m, const Theme& theme);
void launcher_draw_disc_set(LauncherModel* m, const Theme& theme, const char* const* patterns, int count,
                            const char* description, const char* help);

void launcher_section_header(const char* text);
// The text when it fits in max_width pixels, else "…" and the longest end
// of it that fits (paths keep their file name).
const char* launcher_ellipsize_left(const char* text, float max_width, char* out, size_t out_size);
void launcher_draw_glow(ImDrawList* dl, ImVec2 min, ImVec2 max, float rounding, const ThemeColor& color,
                        float intensity, int rings);
void launcher_checklist_row(const char* label, const char* value, const Theme& theme, bool show_mark, bool pass);
bool launcher_play_button(const char* id, const char* label, ImVec2 size, bool enabled);
