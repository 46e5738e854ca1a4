// The controller page: one player's input source, pad name and deadzone,
// and the 24 gamepad bindings with their captures.
#pragma once

#include <cstddef>

#include "launcher/launcher_model.h"
#include "launcher/launcher_theme.h"

void launcher_draw_controller_config(LauncherModel* m, const Theme* theme);
// The segmented Analog / D-Pad control of player p (0-based) in `width`.
void launcher_draw_pad_mode_selector(LauncherModel* m, const Theme* theme, int player, float width);
// The text of a pad hotkey code: a button (1..99), an axis direction
// (100..999) or a chord of buttons (1000 + mask).
void pad_code_label(int code, char* buffer, size_t size);
const char* pad_button_short_name(int button);
