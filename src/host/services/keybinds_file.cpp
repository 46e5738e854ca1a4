// keybinds.ini: the one reader and writer of the keyboard binding tables.
#include "host/services/keybinds_file.h"

#include <SDL.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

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

// Rows whose lines make a file a binding file: the face buttons, L1, R1
// and the stick directions.
bool counted_row(int column) { return (column >= 4 && column <= 9) || column >= 16; }

constexpr uint64_t kMaxFileBytes = 1u << 20;

int32_t g_primary[kKeybindPlayers][kKeybindRows];
int32_t g_secondary[kKeybindPlayers][kKeybindRows];
std::string g_loaded_path;
// The file last read held lines the tables do not carry (sections, rows or
// key names this reader does not know, or the lines of a file that bound no
// button and gave way to the defaults): a rewrite keeps that text aside.
bool g_loaded_unkept = false;
bool g_init = [] {
    keybind_reset_defaults();
    return true;
}();

bool good_player(int player) { return player >= 1 && player <= kKeybindPlayers; }

// A key name the parser knows: one that gave a code, or a way of saying
// "unbound" ("None", nothing).
bool known_key_name(const std::string& text, int32_t code) {
    if (code != 0 || text.empty()) return true;
    std::string low = text;
    for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return low == "none";
}

// A key name the parser does not know leaves its input unbound; the line
// says so once a run (the launcher and the game read the same file).
void tell_unknown_key(const char* path, int player, const char* row, const std::string& text) {
    static std::set<std::string> told;
    const std::string line = "keybinds: unknown key '" + text + "' ([player" + std::to_string(player) + "] " + row +
                             " in " + path + "); it binds nothing\n";
    if (told.insert(line).second) std::fputs(line.c_str(), stderr);
}

}  // namespace

const KeybindRow* keybind_rows() { return kRowsTable; }

int keybind_column(const char* name) {
    if (!name) return -1;
    for (const KeybindRow& r : kRowsTable)
        if (std::strcmp(r.name, name) == 0) return r.column;
    return -1;
}

int32_t keybind_default_code(int column) { return column >= 0 && column < kKeybindRows ? kDefaultKeys[column] : 0; }

int32_t* keybind_primary(int player) { return good_player(player) ? g_primary[player - 1] : nullptr; }
int32_t* keybind_secondary(int player) { return good_player(player) ? g_secondary[player - 1] : nullptr; }

void keybind_reset_defaults() {
    (void)g_init;
    for (int p = 1; p <= kKeybindPlayers; ++p) keybind_reset_player(p);
}

void keybind_reset_player(int player) {
    if (!good_player(player)) return;
    std::memcpy(g_primary[player - 1], kDefaultKeys, sizeof kDefaultKeys);
    std::memset(g_secondary[player - 1], 0, sizeof g_secondary[player - 1]);
}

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

std::string keybind_code_name(int32_t code) {
    if (code >= 513 && code <= 517) return "Mouse" + std::to_string(code - 512);
    const char* n = SDL_GetScancodeName(static_cast<SDL_Scancode>(code > 0 && code < SDL_NUM_SCANCODES ? code : 0));
    return n && *n ? n : "None";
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

int keybind_load(const char* path) {
    std::string text, error;
    if (!path || !platform_read_text_file(path, kMaxFileBytes, &text, &error)) return -1;
    int player = 0, counted = 0;
    bool foreign = false, accepted = false;
    std::istringstream in(text);
    std::string whole;
    while (std::getline(in, whole)) {
        // Lines are read in pieces of at most 255 characters.
        for (size_t at = 0; at == 0 || at < whole.size(); at += 255) {
            char buf[256];
            std::snprintf(buf, sizeof buf, "%s", whole.substr(at, 255).c_str());
            // Trailing and leading white space (a CR included) go.
            size_t n = std::strlen(buf);
            while (n > 0 && std::isspace(static_cast<unsigned char>(buf[n - 1]))) buf[--n] = '\0';
            char* line = buf;
            while (*line && std::isspace(static_cast<unsigned char>(*line))) ++line;
            if (!line[0] || line[0] == '#' || line[0] == ';') continue;
            if (line[0] == '[') {
                if (char* close = std::strchr(line, ']')) *close = '\0';
                player = 0;
                if (std::strncmp(line + 1, "player", 6) == 0) {
                    const int p = std::atoi(line + 7);
                    if (good_player(p)) player = p;
                }
                foreign |= player == 0;
                continue;
            }
            char* eq = std::strchr(line, '=');
            if (!eq || !player) {
                foreign = true;
                continue;
            }
            *eq = '\0';
            std::string key = line, value = eq + 1, secondary;
            auto trim = [](std::string& s) {
                const char* ws = " \t\r\n\f\v";
                const size_t b = s.find_first_not_of(ws);
                s = b == std::string::npos ? std::string() : s.substr(b, s.find_last_not_of(ws) - b + 1);
            };
            trim(key);
            for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const size_t comma = value.find(',');
            const bool has_secondary = comma != std::string::npos;
            if (has_secondary) {
                secondary = value.substr(comma + 1);
                value.resize(comma);
                trim(secondary);
            }
            trim(value);
            const int column = keybind_column(key.c_str());
            if (column < 0) {
                foreign = true;
                continue;
            }
            g_primary[player - 1][column] = keybind_parse_key(value.c_str());
            g_secondary[player - 1][column] = has_secondary ? keybind_parse_key(secondary.c_str()) : 0;
            const bool known = known_key_name(value, g_primary[player - 1][column]);
            const bool known_secondary = !has_secondary || known_key_name(secondary, g_secondary[player - 1][column]);
            if (!known) tell_unknown_key(path, player, key.c_str(), value);
            if (!known_secondary) tell_unknown_key(path, player, key.c_str(), secondary);
            foreign |= !known || !known_secondary;
            accepted = true;
            if (counted_row(column)) ++counted;
        }
    }
    for (int p = 0; p < kKeybindPlayers; ++p) {
        bool any = false;
        for (int c = 0; c < kKeybindRows; ++c) any |= g_primary[p][c] != 0;
        if (!any) std::memcpy(g_primary[p], kDefaultKeys, sizeof kDefaultKeys);
    }
    g_loaded_path = path;
    g_loaded_unkept = foreign || (counted == 0 && accepted);
    std::printf("[Keybinds] Loaded %s\n", path);
    return counted;
}

bool keybind_save(const char* path) {
    if (!path) return false;
    std::string t;
    t += "# Kelvane Keyboard Keybinds (keyboard -> DualShock).\n";
    t += "# Edit values here and restart; the launcher's Controls page chooses each\n";
    t += "# player's device (keyboard or a gamepad) but does not rebind these keys.\n";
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
    t += "# analog-stick DIRECTIONS: they move the sticks of a gamepad player's\n";
    t += "# port in Analog mode (a port on the keyboard always plays D-Pad).\n";
    t += "#\n";
    t += "# Every player slot defaults to the same keyboard map. Every keyboard\n";
    t += "# counts as one: for two players on it, give [player2] keys of its own\n";
    t += "# (a pad port routed to \"Keyboard\" reads its slot's keys). Only\n";
    t += "# [player1] and [player2] are read: the console has two pad ports.\n";
    t += "\n";
    for (int p = 1; p <= kKeybindPlayers; ++p) {
        t += "[player" + std::to_string(p) + "]\n";
        for (const KeybindRow& r : kRowsTable) {
            char line[128];
            const int32_t a = g_primary[p - 1][r.column], b = g_secondary[p - 1][r.column];
            if (b == 0) std::snprintf(line, sizeof line, "%-9s = %s\n", r.name, keybind_code_name(a).c_str());
            else
                std::snprintf(line, sizeof line, "%-9s = %s, %s\n", r.name, keybind_code_name(a).c_str(),
                              keybind_code_name(b).c_str());
            t += line;
        }
        t += "\n";
    }
    // Text of the player's that the tables do not carry is kept aside, once
    // the new file is on disk, before the new file takes its name.
    const bool keep_aside = g_loaded_unkept && g_loaded_path == path;
    std::filesystem::path kept;
    bool aside_refused = false;
    g_loaded_path = path;
    const auto move_old = [&] {
        if (!keep_aside) return true;
        kept = platform_move_aside(path, ".bad");
        if (kept.empty()) {
            aside_refused = true;
            std::fprintf(stderr,
                         "kelvane: %s holds lines this program does not read and could not be kept aside; "
                         "it is left as it is\n",
                         path);
            return false;
        }
        return true;
    };
    std::string why;
    if (!platform_replace_file(path, t.data(), t.size(), move_old, &why)) {
        // (A file that could not be kept aside was named already.)
        if (!aside_refused) {
            const std::string p = path;
            if (why.rfind(p + ": ", 0) == 0) why.erase(0, p.size() + 2);
            std::fprintf(stderr, "kelvane: %s not written: %s; the keys stay as they are for this run\n", path,
                         why.c_str());
        }
        return false;
    }
    // The file at the remembered path is this program's own now.
    g_loaded_unkept = false;
    if (keep_aside) {
        std::fprintf(stderr, "kelvane: %s held lines this program does not read; the old file was kept as %s\n",
                     path, kept.c_str());
    }
    std::printf("[Keybinds] Wrote %s\n", path);
    return true;
}

void keybind_init_file(const std::string& file) {
    // Tried once per path: a file that cannot be used is not tried again on
    // every lookup.
    g_loaded_path = file;
    g_loaded_unkept = false;
    uint64_t size = 0;
    std::string error;
    const int fd = platform_open_regular(file, kMaxFileBytes, &size, &error);
    if (fd >= 0) {
        ::close(fd);
        // Nothing a player would bind (an empty or foreign file): the default
        // map is in force. The file stays as the player left it until a
        // binding is changed.
        if (keybind_load(file.c_str()) == 0) keybind_reset_defaults();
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

void keybind_init(const char* path) { keybind_init_file(keybind_resolve_path(path)); }

const std::string& keybind_loaded_path() { return g_loaded_path; }
