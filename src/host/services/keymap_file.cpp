/*
 * Reads a config file whole, then walks it line by line, handing the pairs found in one section to
 * a callback. A flag carried from line to line says whether the current section is the wanted one,
 * so pairs before the first header are dropped. The fixed table of hotkeys and default labels is
 * separate: reading never changes it.
 */
#include "host/services/keymap_file.h"

#include <sstream>
#include <strings.h>

#include "platform/file_read.h"
#include "platform/tell_once.h"

namespace {

constexpr uint64_t kMaxConfigBytes = 1u << 20;

// The position is the hotkey's index, so reordering changes what an index means, and a missing
// entry would leave null pointers at the end.
constexpr KeymapHotkey kHotkeys[kKeymapHotkeys] = {
    {"Fullscreen", "Alt+Return"}, {"Reset", "Ctrl+R"},       {"Pause", "Shift+P"},      {"PauseDimmed", "P"},
    {"Turbo", "Tab"},             {"WindowBigger", ""},      {"WindowSmaller", ""},     {"VolumeUp", "Keypad +"},
    {"VolumeDown", "Keypad -"},   {"DisplayPerf", "F"},      {"ToggleRenderer", "R"},   {"SolarBrighter", ""},
    {"SolarDimmer", ""},          {"SolarLive", ""},         {"Rewind", "F8"},          {"SaveStateMenu", "F7"},
};

std::string strip(const std::string& s) {
    const char* ws = " \t\r\n";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

const KeymapHotkey* keymap_hotkeys() { return kHotkeys; }

bool keymap_read(const char* path, const std::function<void(const std::string&, const std::string&)>& line_fn) {
    std::string text, error;
    if (!path || !*path) return false;
    if (!platform_read_text_file(path, kMaxConfigBytes, &text, &error)) {
        // A missing file is the usual case; one that is there is named.
        if (platform_not_regular_reason(path) != "does not exist")
            platform_tell_once(error + "; the default hotkeys are used");
        return false;
    }
    std::istringstream in(text);
    std::string line;
    bool in_keymap = false;
    while (std::getline(in, line)) {
        const size_t b = line.find_first_not_of(" \t");
        if (b == std::string::npos) continue;
        line.erase(0, b);
        if (line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            const size_t close = line.find(']');
            // Without a closing bracket the rest of the line is the name. Blanks inside the
            // brackets count, so "[ KeyMap ]" does not match.
            const std::string name = line.substr(1, close == std::string::npos ? std::string::npos : close - 1);
            in_keymap = !name.empty() && strcasecmp(name.c_str(), "KeyMap") == 0;
            continue;
        }
        if (!in_keymap) continue;
        // The first '=' splits, so "Turbo = Ctrl+=" gives "Ctrl+=".
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        line_fn(strip(line.substr(0, eq)), strip(line.substr(eq + 1)));
    }
    return true;
}
