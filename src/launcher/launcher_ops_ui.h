// What the pages draw of the settings operations, the disc set and the BIOS
// switch: the DISPLAY and AUDIO settings bodies, the dashboard's disc
// selection, and the two BIOS switch popups the main window draws every
// frame (each shown exactly while its request flag is set).
#pragma once

#include "launcher/launcher_theme.h"

struct LauncherModel;

void launcher_draw_video_settings(LauncherModel* m, const Theme& theme);
void launcher_draw_audio_settings(LauncherModel* m, const Theme& theme);
// Page 1 until the panel table lays it out: DISPLAY and AUDIO side by side.
void launcher_draw_settings_page(LauncherModel* m, const Theme& theme);
// "Disc Selection" and its combo, for a set of two or more discs.
void launcher_draw_disc_selection(LauncherModel* m, const Theme& theme, float width);

// "Switch BIOS?" (bios_switch_prompt) and "BIOS not ready to Play"
// (generate_prompt).
void launcher_draw_bios_switch_prompt(LauncherModel* m, const Theme& theme);
void launcher_draw_bios_not_ready_prompt(LauncherModel* m, const Theme& theme);
// Why the popups' "Generate & rebuild…" is disabled, or null when enabled.
const char* bios_popup_generate_blocker(const LauncherModel* m);
