// config.ini [KeyMap]: the host hotkeys' section. One reader serves the
// game (which parses the values into key bindings) and the launcher (which
// shows them as labels); the launcher alone writes the section.
#pragma once

#include <functional>
#include <string>

// The hotkeys the launcher offers, by index, with their [KeyMap] key and
// the text shown until config.ini gives another ("" = unbound).
constexpr int kKeymapHotkeys = 16;
struct KeymapHotkey {
    const char* key;
    const char* default_label;
};
const KeymapHotkey* keymap_hotkeys();

// Calls `line` with the key and value (both stripped of blanks, tabs, CR
// and LF) of every "key = value" line inside [KeyMap] (section name
// compared ignoring case), in file order. Lines starting with '#' or ';'
// are comments. False (and no call) when the file cannot be read.
bool keymap_read(const char* path, const std::function<void(const std::string& key, const std::string& value)>& line);
