// Host input: the pad binding tables and input.ini, the keyboard bindings
// (keybinds.ini), the two controller slots that turn keys and game
// controllers into pad reports for the emulated ports (with rumble and
// hot-plug), and the host hotkeys of config.ini [KeyMap]. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/services/keybinds_file.h"

union SDL_Event;
struct UserSettings;
struct GameRuntimeConfig;
struct _SDL_GameController;

// ---- string helpers -----------------------------------------------------------
std::string input_str_trim(const std::string& s);
std::string input_str_lower(std::string&& s);
void input_str_trim_c(char* buffer);
bool input_parse_bool(const std::string& text, bool current);

// ---- pad binding tables (input.ini) ---------------------------------------------
struct PadSource {
    int32_t kind;   // 1 button, 2 axis above +deadzone, 3 axis below -deadzone
    int32_t index;  // button or axis number
    bool operator==(const PadSource& o) const { return kind == o.kind && index == o.index; }
};

struct PadButtonEntry {
    uint16_t mask;
    const char* name;
    std::vector<PadSource> sources;
    uint16_t stick_dpad_alias;
};

constexpr int kPadRows = 24;
struct PadBindingTable {
    PadButtonEntry rows[kPadRows];
};

PadBindingTable& input_global_table();
// The per-model tables by GUID text.
std::unordered_map<std::string, PadBindingTable>& input_guid_tables();
int32_t& input_global_deadzone();

void input_button_table_init(PadBindingTable& table);
void input_reset_bindings();
void input_set_binding(PadBindingTable& table, const char* row, const std::string& text);
bool input_parse_source(const std::string& token, PadSource* out);
std::vector<PadSource> input_parse_source_list(const std::string& text);
bool input_stick_is_default_axes(const PadBindingTable& table, const char* up, const char* down, const char* left,
                                 const char* right, int x_axis, int y_axis);
// Reads (or creates) input.ini in the directory of `program_path`, then
// loads the keyboard bindings for the same program path.
void input_load_ini(const char* program_path);
// The same reader on an explicit file (tests); does not load key bindings.
void input_load_ini_file(const std::string& path);
// The text written when input.ini is missing.
std::string input_default_ini_text();

// ---- keyboard bindings (keybinds.ini): tables and file in the services ----------
// Mouse button state for the key tests (SDL's by default; tests set it).
void keybind_set_mouse_state_source(uint32_t (*fn)());
int keybind_row_active(const uint8_t* keys, int player, int column);
uint16_t keybind_buttons(const uint8_t* keys, int player);
void keybind_axes(const uint8_t* keys, int player, uint8_t bytes[4]);
int keybind_dpad_active(const uint8_t* keys, int player);

// ---- controller slots and pad reports --------------------------------------------
struct PadReport {
    uint16_t buttons;
    uint8_t lx, ly, rx, ry;
    uint8_t analog;
    uint8_t valid;
};

struct ControllerSlot {
    int32_t kind;  // 0 none, 1 keyboard, 2 game controller
    char selector[40];
    int32_t pad_mode;  // 1 analog, 2 digital
    int32_t deadzone;
    _SDL_GameController* gamepad;
    int32_t joystick_id;
    uint8_t last_small, last_large;
    uint8_t motors_known;
    uint8_t rumble_refusal_reported;
};
ControllerSlot* input_slot(int index);

int input_device_kind(const std::string& text);
void input_slot_configure(int slot, const std::string& device, int pad_mode);
void input_open_gamepads();
void input_close_gamepads();
int input_pad_report(int player, PadReport* report);
// Drives port 1 from a button word supplied by another component instead of
// the devices; in analog mode its d-pad drives the left stick.
void input_inject_word(uint16_t word);
void input_rumble_update();
int input_any_held();
int input_start_held(int port);
int input_dev_input_enabled();
void input_set_anti_deadzone(int32_t value);
// Radial deadzone of a stick: two bytes, 0x80 at rest.
void input_radial_deadzone(int32_t x, int32_t y, int32_t deadzone, int32_t anti_deadzone, uint8_t out[2]);
uint16_t input_pad_buttons(const PadBindingTable& table, _SDL_GameController* pad, bool analog, int32_t deadzone);
// Keyboard state used by the reports (SDL's by default; tests set it).
void input_set_keyboard_state_source(const uint8_t* (*fn)());
void input_set_holdoff(uint32_t short_end, uint32_t long_end);

// ---- host hotkeys (config.ini [KeyMap]) -------------------------------------------
enum HostHotkeyActionId {
    kHotkeyFullscreen = 0,
    kHotkeyTurbo = 1,
    kHotkeyVolumeUp = 2,
    kHotkeyVolumeDown = 3,
    kHotkeyDisplayPerf = 4,
    kHotkeyRewind = 5,
    kHotkeySaveStateMenu = 6,
    kHotkeyActionCount = 7,
};
struct HostHotkeyBinding {
    int32_t keycode, scancode, modifiers;
};
struct HostHotkeyAction {
    HostHotkeyBinding bindings[4];
    int32_t count;
};
const HostHotkeyAction& host_hotkey_action(int action);
void host_hotkeys_load(const char* path);
int host_hotkey_action_index(const char* name);
void host_keymap(int action, const char* text);
void host_hotkey_add(int action, int32_t keycode, int32_t scancode, int32_t modifiers);
void host_hotkey_defaults();
void host_hotkeys_clear();
int host_hotkey_matches(int action, int32_t keycode, int32_t scancode, int32_t modifiers);
int host_hotkey_held(int action, const uint8_t* keys, int32_t modifiers);
const char* osd_hotkey_label(int action, char* buffer, size_t size);
int input_pad_chord_held(int code);

// What a key press does in the frame step, the first rule that applies
// winning: Rewind, SaveStateMenu, Ctrl+C (CD reinsert; repeats count),
// DisplayPerf, VolumeUp / VolumeDown (repeats count), Fullscreen. Only
// the first two, DisplayPerf and Fullscreen ignore key repeats.
enum HostKeyDownAction {
    kKeyDownNone,
    kKeyDownRewind,
    kKeyDownSaveStateMenu,
    kKeyDownCdReinsert,
    kKeyDownDisplayPerf,
    kKeyDownVolumeUp,
    kKeyDownVolumeDown,
    kKeyDownFullscreen,
};
HostKeyDownAction host_key_down_action(int32_t keycode, int32_t scancode, int32_t modifiers, bool repeat);

// ---- start-up and frame step glue --------------------------------------------------
struct HostInputConfig {
    std::string device[2];
    int pad_mode[2] = {1, 1};
    int deadzone[2] = {3277, 3277};
    std::string card_path[2];
    bool card_enabled[2] = {true, true};
    bool multitap_analog = true;      // handed to the port with the cards
    bool digital_locked = false;      // the game locks both pads to digital
    bool pad_config_ignored = false;  // game.toml's legacy_pad_config
};
// The game build's [controller] values (devices, modes, deadzones); the
// player's settings.toml overrides them.
void host_input_note_game_config(const GameRuntimeConfig& runtime);
// The controller seats and card choices: game.toml's, then settings.toml's.
HostInputConfig host_input_config_from_settings(const UserSettings& settings);
// Resets the port and opens the memory cards in `state_dir`; their flush
// runs at exit (registered here, so it runs after the game options' save
// and before the run report).
void host_cards_startup(const HostInputConfig& config, const std::string& state_dir);
// Configures both controller slots; windowed runs also read input.ini,
// keybinds.ini and config.ini and open the game controllers.
void host_input_startup(const HostInputConfig& config, const char* argv0, bool windowed);
// One SDL event of the frame step (controller hot-plug, hotkeys).
void host_input_event(const SDL_Event& e);
// Once per frame after the events: pad reports into the ports, rumble.
void host_input_frame();
// The pads alone (no rumble): low_latency_input samples them again after
// the pacer's wait.
void host_input_sample_pads();
// The FPS readout hotkey's state (toggled by DisplayPerf).
struct OsdPadState;
void input_menu_pad(OsdPadState* out);
void host_input_shutdown();
