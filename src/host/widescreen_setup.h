// Start-up hand-over of the game's widescreen description and the pieces of
// it the present layout needs.
#pragma once

struct GameConfig;

// The widescreen setters with game.toml's [widescreen] values.
void host_apply_widescreen_config(const GameConfig& g);
// A game configuration was loaded and it offers widescreen.
bool host_widescreen_offered();
// [widescreen] native_wide (true without a game configuration).
bool host_widescreen_native();
// The start-up line for a display aspect other than 4:3.
void host_widescreen_announce(int aspect_w, int aspect_h);
// 0 for an exact 4:3 aspect, else 2 native-wide or 1 x-squash.
int host_widescreen_mode(int aspect_w, int aspect_h, bool native);
// The GTE squash and the widescreen configuration for a layout.
void host_widescreen_configure(int aspect_w, int aspect_h, int mode);
