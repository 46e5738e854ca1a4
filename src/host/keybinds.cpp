// Keyboard (and mouse button) bindings of five players: keybinds.ini, and
// which pad buttons and stick directions a player's held keys press.
#include <SDL.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include "host/input.h"
#include "platform/file_read.h"
#include "platform/file_write.h"

namespace {

constexpr KeybindRow kRowsTable[kKeybindRows] = {
    {"up", 0, 0x0010},      {"down", 1, 0x0040},    {"left", 2, 0x0080},     {"right", 3, 0x0020},
    {"cross", 4, 0x4000},   {"circle", 5, 0x2000},  {"square", 6, 0x8000},   {"triangle", 7, 0x1000},
    {"l1", 8, 0x0400},      {"r1", 9, 0x0800},      {"l2", 10, 0x0100},      {"r2", 11, 0x0200},
    {"l3", 12, 0x0002},     {"r3", 13, 0x0004},     {"start", 14, 0x0008},   {"select", 15, 0x0001},
    {"ls_up", 16, 0},       {"ls_down", 17, 0},     {"ls_left", 18, 0},      {"ls_right", 19, 0},
    {"rs_up", 20, 0},       {"rs_down", 21, 0},     {"rs_left", 22, 0},      {"rs_right", 23, 0},
};

constexpr int32_t kDefaultKeys[kKeybindRows] = {82, 81, 80, 79, 27, 22, 29, 4, 20, 26, 8, 21,
                                                 23, 28, 40, 229, 82, 81, 80, 79, 0, 0, 0, 0};

constexpr uint64_t kMaxFileBytes = 1u << 20;

int32_t g_primary[kKeybindPlayers][kKeybindRows];
int32_t g_secondary[kKeybindPlayers][kKeybindRows];
bool g_init = [] {
    keybind_reset_defaults();
    return true;
}();

uint32_t sdl_mouse_state() { return SDL_GetMouseState(nullptr, nullptr); }
uint32_t (*g_mouse_state)() = sdl_mouse_state;

bool good_player(int player) { return player >= 1 && player <= kKeybindPlayers; }

bool code_held(const uint8_t* keys, int32_t code) {
    if (code >= 513 && code <= 517) return (g_mouse_state() >> (code - 513)) & 1u;
    if (code >= 1 && code <= 511) return keys[code] != 0;
    return false;
}

std::string code_name(int32_t code) {
    if (code >= 513 && code <= 517) return "Mouse" + std::to_string(code - 512);
    const char* n = SDL_GetScancodeName(static_cast<SDL_Scancode>(code > 0 && code < SDL_NUM_SCANCODES ? code : 0));
    return n && *n ? n : "None";
}

}  // namespace

const KeybindRow* keybind_rows() { return kRowsTable; }
int32_t* keybind_primary(int player) { return good_player(player) ? g_primary[player - 1] : nullptr; }
int32_t* keybind_secondary(int player) { return good_player(player) ? g_secondary[player - 1] : nullptr; }

void keybind_reset_defaults() {
    (void)g_init;
    for (int p = 0; p < kKeybindPlayers; ++p) {
        std::memcpy(g_primary[p], kDefaultKeys, sizeof kDefaultKeys);
        std::memset(g_secondary[p], 0, sizeof g_secondary[p]);
    }
}

void keybind_set_mouse_state_source(uint32_t (*fn)()) { g_mouse_state = fn ? fn : sdl_mouse_state; }

int32_t keybind_parse_key(const char* text) {
    if (!text || !*text) return 0;
    const SDL_Scancode sc = SDL_GetScancodeFromName(text);
    if (sc != SDL_SCANCODE_UNKNOWN) return static_cast<int32_t>(sc);
    char low[32];
    std::snprintf(low, sizeof low, "%s", text);
    for (char* c = low; *c; ++c) *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    static const struct {
        const char* name;
        int32_t code;
    } kWords[] = {
        {"enter", 40},  {"return", 40}, {"tab", 43},        {"space", 44},         {"lshift", 225},
        {"rshift", 229}, {"lctrl", 224}, {"rctrl", 228},    {"lalt", 226},         {"ralt", 230},
        {"backslash", 49}, {"escape", 41}, {"esc", 41},     {"backspace", 42},     {"none", 0},
        {"lmb", 513},   {"mouse left", 513}, {"mmb", 514},  {"mouse middle", 514}, {"rmb", 515},
        {"mouse right", 515}, {"mouse x1", 516}, {"mouse x2", 517},
    };
    for (const auto& w : kWords)
        if (std::strcmp(low, w.name) == 0) return w.code;
    if (std::strncmp(low, "mouse", 5) == 0 && low[5] >= '1' && low[5] <= '5' && low[6] == '\0')
        return 512 + (low[5] - '0');
    return 0;
}

std::string keybind_resolve_path(const char* path) {
    if (!path || !*path) return "keybinds.ini";
    std::string p = path;
    if (p.back() == '/' || p.back() == '\\') return p + "keybinds.ini";
    // Programs here carry no extension, so a path is taken as a folder only
    // when it is one.
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) return p + "/keybinds.ini";
    const size_t sep = p.find_last_of("/\\");
    if (sep == std::string::npos) return "keybinds.ini";
    return p.substr(0, sep + 1) + "keybinds.ini";
}

void keybind_load(const char* path) {
    std::string text, error;
    if (!path || !platform_read_text_file(path, kMaxFileBytes, &text, &error)) return;
    int player = 0;
    std::istringstream in(text);
    std::string whole;
    while (std::getline(in, whole)) {
        // Lines are read in pieces of at most 255 characters.
        for (size_t at = 0; at == 0 || at < whole.size(); at += 255) {
            char buf[256];
            std::snprintf(buf, sizeof buf, "%s", whole.substr(at, 255).c_str());
            input_str_trim_c(buf);
            if (!buf[0] || buf[0] == '#' || buf[0] == ';') continue;
            if (buf[0] == '[') {
                if (char* close = std::strchr(buf, ']')) *close = '\0';
                player = 0;
                if (std::strncmp(buf + 1, "player", 6) == 0) {
                    const int n = std::atoi(buf + 7);
                    if (good_player(n)) player = n;
                }
                continue;
            }
            char* eq = std::strchr(buf, '=');
            if (!eq) continue;
            *eq = '\0';
            input_str_trim_c(buf);
            const std::string key = input_str_lower(std::string(buf));
            char* value = eq + 1;
            input_str_trim_c(value);
            if (!player) continue;
            char* secondary = nullptr;
            if (char* comma = std::strchr(value, ',')) {
                *comma = '\0';
                secondary = comma + 1;
                input_str_trim_c(value);
                input_str_trim_c(secondary);
            }
            for (const KeybindRow& r : kRowsTable) {
                if (key != r.name) continue;
                g_primary[player - 1][r.column] = keybind_parse_key(value);
                g_secondary[player - 1][r.column] = secondary ? keybind_parse_key(secondary) : 0;
            }
        }
    }
    for (int p = 0; p < kKeybindPlayers; ++p) {
        bool any = false;
        for (int c = 0; c < kKeybindRows; ++c) any |= g_primary[p][c] != 0;
        if (!any) std::memcpy(g_primary[p], kDefaultKeys, sizeof kDefaultKeys);
    }
    std::printf("[Keybinds] Loaded %s\n", path);
}

void keybind_save(const char* path) {
    if (!path) return;
    std::string t;
    t += "# Kelvane Keyboard Keybinds (keyboard -> DualShock).\n";
    t += "# Edit values and restart, or rebind live in the launcher's Controls page.\n";
    t += "# Use SDL key names. Common: A B C ... Z, 0-9, F1-F12, Up Down Left Right,\n";
    t += "# Return, Tab, Space, Left Shift, Right Shift, Left Ctrl, Right Ctrl,\n";
    t += "# Backspace, Escape, Backslash. Use \"None\" to leave an input unbound.\n";
    t += "# Mouse buttons also bind: Mouse1 (left), Mouse2 (middle), Mouse3 (right),\n";
    t += "# Mouse4/Mouse5 (side); aliases LMB, MMB, RMB.\n";
    t += "# Each input accepts an optional SECOND binding after a comma - both\n";
    t += "# assert the input:  cross = X, Mouse1\n";
    t += "#\n";
    t += "# Buttons: up/down/left/right, cross/circle/square/triangle, l1/r1/l2/r2,\n";
    t += "# l3/r3 (stick clicks), start/select. ls_* / rs_* are the left/right\n";
    t += "# analog-stick DIRECTIONS driven from the keyboard (analog pad modes).\n";
    t += "#\n";
    t += "# Every player slot defaults to the same keyboard map. Rebind per slot\n";
    t += "# for simultaneous multi-keyboard play (route a port to \"Keyboard\").\n";
    t += "\n";
    for (int p = 1; p <= kKeybindPlayers; ++p) {
        t += "[player" + std::to_string(p) + "]\n";
        for (const KeybindRow& r : kRowsTable) {
            char line[128];
            const int32_t a = g_primary[p - 1][r.column], b = g_secondary[p - 1][r.column];
            if (b == 0) std::snprintf(line, sizeof line, "%-9s = %s\n", r.name, code_name(a).c_str());
            else
                std::snprintf(line, sizeof line, "%-9s = %s, %s\n", r.name, code_name(a).c_str(),
                              code_name(b).c_str());
            t += line;
        }
        t += "\n";
    }
    if (!platform_replace_file(path, t.data(), t.size())) return;
    std::printf("[Keybinds] Wrote %s\n", path);
}

void keybind_init(const char* path) {
    const std::string file = keybind_resolve_path(path);
    uint64_t size = 0;
    std::string error;
    const int fd = platform_open_regular(file, kMaxFileBytes, &size, &error);
    if (fd >= 0) {
        ::close(fd);
        keybind_load(file.c_str());
        return;
    }
    const std::string what = platform_not_regular_reason(file);
    if (what == "does not exist") {
        keybind_save(file.c_str());
        return;
    }
    // The player's file could not be read: it is never overwritten. A
    // regular file (too large) is moved aside so a fresh one can be written.
    keybind_reset_defaults();
    if (!what.empty()) {
        std::fprintf(stderr, "kelvane: %s could not be used (%s); default keys this run, the file is left as it is\n",
                     file.c_str(), what.c_str());
        return;
    }
    const std::filesystem::path bad = platform_move_aside(file, ".bad");
    if (bad.empty()) {
        std::fprintf(stderr, "kelvane: %s could not be used (%s); default keys this run, the file is left as it is\n",
                     file.c_str(), error.c_str());
        return;
    }
    std::fprintf(stderr, "kelvane: %s could not be used (%s); it was kept as %s and default keys are written\n",
                 file.c_str(), error.c_str(), bad.c_str());
    keybind_save(file.c_str());
}

int keybind_row_active(const uint8_t* keys, int player, int column) {
    if (!keys || !good_player(player) || column < 0 || column >= kKeybindRows) return 0;
    return code_held(keys, g_primary[player - 1][column]) || code_held(keys, g_secondary[player - 1][column]);
}

uint16_t keybind_buttons(const uint8_t* keys, int player) {
    if (!keys || !good_player(player)) return 0xFFFF;
    uint16_t w = 0xFFFF;
    for (const KeybindRow& r : kRowsTable)
        if (r.mask && keybind_row_active(keys, player, r.column)) w = static_cast<uint16_t>(w & ~r.mask);
    return w;
}

void keybind_axes(const uint8_t* keys, int player, uint8_t bytes[4]) {
    if (!keys || !bytes || !good_player(player)) return;
    static const struct {
        int column, byte;
        uint8_t value;
    } kDirs[] = {{18, 0, 0}, {19, 0, 255}, {16, 1, 0}, {17, 1, 255},
                 {22, 2, 0}, {23, 2, 255}, {20, 3, 0}, {21, 3, 255}};
    for (const auto& d : kDirs)
        if (keybind_row_active(keys, player, d.column)) bytes[d.byte] = d.value;
}

int keybind_dpad_active(const uint8_t* keys, int player) {
    if (!keys || !good_player(player)) return 0;
    for (int c = 0; c < 4; ++c)
        if (keybind_row_active(keys, player, c)) return 1;
    return 0;
}
