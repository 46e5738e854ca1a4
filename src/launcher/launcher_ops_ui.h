// What the pages draw of the disc set and the BIOS switch: the
// dashboard's disc selection, and the two BIOS switch popups the main
// window draws every frame (each shown exactly while its request flag is
// set).
#pragma once

#include "launcher/launcher_theme.h"

struct LauncherModel;

// "Disc Selection" and its combo, for a set of two or more discs.
void launcher_draw_disc_selection(LauncherModel* m, const Theme& theme, float width);

// "Switch BIOS?" (bios_switch_prompt) and "BIOS not ready to Play"
// (generate_prompt).
void launcher_draw_bios_switch_prompt(LauncherModel* m, const Theme& theme);
void launcher_draw_bios_not_ready_prompt(LauncherModel* m, const Theme& theme);
// Why the popups' "Generate & rebuild…" is disabled, or null when enabled.
const char* bios_popup_generate_blocker(const LauncherModel* m);
