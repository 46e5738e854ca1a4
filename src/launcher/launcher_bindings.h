// The launcher's binding model: the keyboard bindings of keybinds.ini, the
// gamepad mappings of input.ini and the host hotkeys of config.ini [KeyMap],
// loaded when the launcher starts, shown as per-player label tables and
// changed by captures. Every change is written to its file at once; the
// tables are the game's own (src/host/services), so Play in the same
// process and the next start both see what was bound here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "launcher/launcher_model.h"
// Capture control (begin, walk, end) is one of the settings operations.
#include "launcher/launcher_settings_ops.h"

union SDL_Event;
struct PadListEntry;

enum { DEVICE_NONE = 0, DEVICE_KEYBOARD = 1, DEVICE_GAMEPAD = 2 };
enum { PAD_SOURCE_BUTTON = 1, PAD_SOURCE_AXIS = 2 };

// The file key of launcher input 0..23 (up, down, left, right, triangle,
// circle, cross, square, l1, l2, r1, r2, l3, r3, start, select, ls_*,
// rs_*); null outside.
const char* binding_input_key(int input);

// ---- keybinds.ini (players 0..4, inputs 0..23, column 1 = alternate) ----
void keybinds_load(const char* path);
int32_t keybinds_get(const char* path, int player, int input, int column);
void keybinds_set(const char* path, int player, int input, int column, int32_t code);
void keybinds_reset_player(const char* path, int player);
int32_t key_name_to_code(const char* text);

// ---- the model's operations (players 1..8 unless said) ----
void bindings_load(LauncherModel* m, const char* config_path, const char* keybinds_path);
void binding_labels_refresh(LauncherModel* m, int player);
void binding_labels_refresh_all(LauncherModel* m);
void binding_store_key(LauncherModel* m, int player, int input, int column, int32_t code);
void binding_store_pad(LauncherModel* m, int player, int input, int kind, int code, int sign);
void player_pad_refresh(LauncherModel* m, int player0);
void player_pad_labels_fill(LauncherModel* m);
void player_pad_rename(LauncherModel* m, int player, const char* name);
void player_pad_forget(LauncherModel* m, int player);
void player_bindings_reset(LauncherModel* m, int player);
void player_pad_profile_save(LauncherModel* m, int player);
void pads_auto_assign(LauncherModel* m, const PadListEntry* pads, int count);
void bindings_save_pads(LauncherModel* m, const PadListEntry* pads, int count);
int known_pad_count();
bool known_pad_at(int n, char* guid_out, char* name_out);
bool known_pad_custom_named(const char* guid);
std::string input_ini_path();
// "(unbound)", "Mouse1".."Mouse5" or SDL's scancode name.
std::string key_code_label(int32_t code);

// ---- hotkeys in config.ini [KeyMap] ----
void hotkey_labels_load(LauncherModel* m);
void hotkey_store(LauncherModel* m, int index, int32_t keycode, int32_t modifiers);
// Sets key = value in [section] of an INI file in place (the file is
// rewritten whole); false when it could not be written.
bool ini_set_value(const char* path, const char* section, const char* key, const char* value);
// The whole file, "" when it cannot be read.
std::string ini_read_text(const char* path);

// ---- captures ----
// An event while a capture is armed (true: the capture took it).
bool binding_capture_event(LauncherModel* m, const SDL_Event* e);
// Once per frame: the pads' list, assignment, the release wait and the
// held D-pad of an armed capture.
void bindings_frame(LauncherModel* m, const PadListEntry* pads, int count);
