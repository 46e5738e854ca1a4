// Host hotkeys: seven keyboard actions bound in config.ini [KeyMap], their
// defaults, matching of key events and held keys, short labels for hints,
// and the game-controller hotkey codes of the settings.
#include <SDL.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "host/input.h"
#include "host/services/keymap_file.h"

namespace {

// Bindings of all actions live in g_actions, which loading fills and the matching and label
// functions read. host_hotkeys_load empties it, parses each recognised config line through
// host_keymap into host_hotkey_add, and lastly lets host_hotkey_defaults fill the actions that are
// still empty. Key events are then tested by host_hotkey_matches, on whose answers
// host_key_down_action picks one result, while host_hotkey_held tests a key state array. Both
// compare modifiers exactly, after reduce_modifiers has brought them to the form the bindings are
// stored in.
constexpr int32_t kShift = 0x0003, kCtrl = 0x00C0, kAlt = 0x0300;

HostHotkeyAction g_actions[kHotkeyActionCount];

// Indexed by action id, so the order must follow HostHotkeyActionId. These are also the key names
// looked up when the config is read.
const char* const kActionNames[kHotkeyActionCount] = {"Fullscreen", "Turbo",  "VolumeUp",     "VolumeDown",
                                                      "DisplayPerf", "Rewind", "SaveStateMenu"};

bool good_action(int a) { return a >= 0 && a < kHotkeyActionCount; }

// The three modifier groups that are down, each as its pair of bits.
int32_t reduce_modifiers(int32_t m) {
    // Either side's bit sets the whole pair: left Ctrl alone (0x0040) becomes 0x00C0 and so equals
    // a stored kCtrl. Bits outside the three groups, such as Num Lock, drop out and cannot spoil
    // an exact comparison.
    int32_t r = 0;
    if (m & kShift) r |= kShift;
    if (m & kCtrl) r |= kCtrl;
    if (m & kAlt) r |= kAlt;
    return r;
}

std::string strip(const std::string& s) {
    const char* ws = " \t\r\n";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Ignores case and cuts the prefix from s itself, so the caller can go on with the remainder.
bool take_prefix(std::string& s, const char* prefix) {
    const size_t n = std::strlen(prefix);
    if (s.size() < n || strncasecmp(s.c_str(), prefix, n) != 0) return false;
    s.erase(0, n);
    return true;
}

// Both characters of a shared key give one word. Without this, characters sorting after 'Z', such
// as '[', would end up as '?' in the label. Null means the name is shown as it is.
const char* word_for(char c) {
    switch (c) {
    case '"': case '\'': return "APOS";
    case '+': return "PLUS";
    case ',': case '<': return "COMMA";
    case '-': case '_': return "MINUS";
    case '.': case '>': return "DOT";
    case '/': case '?': return "SLASH";
    case ':': case ';': return "SEMI";
    case '=': return "EQUAL";
    case '[': case '{': return "LBRK";
    case '\\': case '|': return "BSLH";
    case ']': case '}': return "RBRK";
    case '`': case '~': return "GRAVE";
    default: return nullptr;
    }
}

}  // namespace

const HostHotkeyAction& host_hotkey_action(int action) {
    // An id out of range yields a shared action with count 0, so the returned reference is valid
    // for any argument.
    static const HostHotkeyAction none{};
    return good_action(action) ? g_actions[action] : none;
}

void host_hotkeys_clear() {
    for (HostHotkeyAction& a : g_actions) a = HostHotkeyAction{};
}

// kHotkeyActionCount stands for "not found", also for a null name; callers must check for it
// before indexing.
int host_hotkey_action_index(const char* name) {
    if (!name) return kHotkeyActionCount;
    for (int i = 0; i < kHotkeyActionCount; ++i)
        if (strcasecmp(name, kActionNames[i]) == 0) return i;
    return kHotkeyActionCount;
}

void host_hotkey_add(int action, int32_t keycode, int32_t scancode, int32_t modifiers) {
    // A fifth binding is dropped silently, as is keycode 0, which SDL uses for an unknown key.
    if (!good_action(action) || keycode == 0 || g_actions[action].count >= 4) return;
    HostHotkeyAction& a = g_actions[action];
    a.bindings[a.count++] = {keycode, scancode, modifiers};
}

void host_hotkey_defaults() {
    static const struct {
        int action;
        HostHotkeyBinding b;
    } kDefaults[] = {
        {kHotkeyFullscreen, {13, 40, kAlt}},
        {kHotkeyFullscreen, {102, 9, kCtrl}},
        {kHotkeyTurbo, {9, 43, 0}},
        {kHotkeyVolumeUp, {0x40000057, 87, 0}},
        {kHotkeyVolumeDown, {0x40000056, 86, 0}},
        {kHotkeyDisplayPerf, {102, 9, 0}},
        {kHotkeyRewind, {0x40000041, 65, 0}},
        {kHotkeySaveStateMenu, {0x40000040, 64, 0}},
    };
    // Which actions are empty is noted before anything is added. Fullscreen has two defaults, and
    // a test of the live count would refuse the second once the first was in.
    bool empty[kHotkeyActionCount];
    for (int i = 0; i < kHotkeyActionCount; ++i) empty[i] = g_actions[i].count == 0;
    for (const auto& d : kDefaults)
        if (empty[d.action]) host_hotkey_add(d.action, d.b.keycode, d.b.scancode, d.b.modifiers);
}

void host_keymap(int action, const char* text) {
    if (!text) return;
    char buf[256];
    // The copy is bounded: text beyond 255 bytes is cut off before it is split at the commas.
    std::snprintf(buf, sizeof buf, "%s", text);
    std::string all = buf;
    size_t start = 0;
    while (true) {
        const size_t comma = all.find(',', start);
        std::string item = strip(all.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        start = comma + 1;
        if (!item.empty() && strcasecmp(item.c_str(), "(unbound)") != 0 && strcasecmp(item.c_str(), "None") != 0) {
            int32_t mods = 0;
            // Passes repeat until one finds no prefix, so modifiers may come in any order:
            // "Ctrl+Shift+F" gives up Ctrl+ in the first pass and Shift+ in the second, leaving
            // "F" with mods 0x00C3.
            for (bool more = true; more;) {
                more = false;
                if (take_prefix(item, "Shift+")) mods |= kShift, more = true;
                if (take_prefix(item, "Ctrl+")) mods |= kCtrl, more = true;
                if (take_prefix(item, "Alt+")) mods |= kAlt, more = true;
            }
            item = strip(item);
            if (!item.empty()) {
                const SDL_Keycode key = SDL_GetKeyFromName(item.c_str());
                // An unknown name costs only its own item; the loop carries on with the rest of
                // the list.
                if (key == 0) std::fprintf(stderr, "host_keymap: unknown key '%s'\n", item.c_str());
                else host_hotkey_add(action, key, SDL_GetScancodeFromName(item.c_str()), mods);
            }
        }
        if (comma == std::string::npos) break;
    }
}

// The order matters: old bindings go first, and the defaults come last because they only reach
// actions that the file left without a binding.
void host_hotkeys_load(const char* path) {
    host_hotkeys_clear();
    keymap_read(path, [](const std::string& key, const std::string& value) {
        const int action = host_hotkey_action_index(key.c_str());
        if (action >= kHotkeyActionCount) return;
        // The last line of an action wins.
        g_actions[action].count = 0;
        host_keymap(action, value.c_str());
    });
    host_hotkey_defaults();
}

int host_hotkey_matches(int action, int32_t keycode, int32_t scancode, int32_t modifiers) {
    if (!good_action(action)) return 0;
    const int32_t m = reduce_modifiers(modifiers);
    const HostHotkeyAction& a = g_actions[action];
    for (int i = 0; i < a.count; ++i) {
        const HostHotkeyBinding& b = a.bindings[i];
        // Either the keycode or the physical key is enough, but a scancode of 0 or less is no
        // evidence, or two unknown keys would match each other. Modifiers must be equal, not just
        // included: with the defaults, F alone is DisplayPerf and Ctrl+F is Fullscreen.
        if ((b.keycode == keycode || (scancode > 0 && scancode == b.scancode)) && m == b.modifiers) return 1;
    }
    return 0;
}

int host_hotkey_held(int action, const uint8_t* keys, int32_t modifiers) {
    if (!good_action(action) || !keys) return 0;
    const int32_t m = reduce_modifiers(modifiers);
    const HostHotkeyAction& a = g_actions[action];
    for (int i = 0; i < a.count; ++i) {
        const HostHotkeyBinding& b = a.bindings[i];
        // Only the scancode can index the key array; the range keeps the index within SDL's 512
        // entries and leaves out 0, the unknown key.
        if (b.scancode >= 1 && b.scancode <= 511 && keys[b.scancode] && m == b.modifiers) return 1;
    }
    return 0;
}

HostKeyDownAction host_key_down_action(int32_t keycode, int32_t scancode, int32_t modifiers, bool repeat) {
    // A rule that refuses repeats does not end the search: a repeated press falls through to the
    // rules below it. Turbo has no rule here.
    auto hit = [&](int action) { return host_hotkey_matches(action, keycode, scancode, modifiers) != 0; };
    if (!repeat && hit(kHotkeyRewind)) return kKeyDownRewind;
    if (!repeat && hit(kHotkeySaveStateMenu)) return kKeyDownSaveStateMenu;
    // Fixed rather than bound, and looser than the hotkeys: any Ctrl bit will do, so Ctrl+Shift+C
    // counts too.
    if (keycode == 'c' && (modifiers & kCtrl)) return kKeyDownCdReinsert;
    if (!repeat && hit(kHotkeyDisplayPerf)) return kKeyDownDisplayPerf;
    if (hit(kHotkeyVolumeUp)) return kKeyDownVolumeUp;
    if (hit(kHotkeyVolumeDown)) return kKeyDownVolumeDown;
    if (!repeat && hit(kHotkeyFullscreen)) return kKeyDownFullscreen;
    return kKeyDownNone;
}

const char* osd_hotkey_label(int action, char* buffer, size_t size) {
    if (!buffer || size == 0) return "";
    buffer[0] = '\0';
    if (!good_action(action)) return buffer;
    size_t n = 0;
    // Prefixes go in as written; the key name in upper case, with anything
    // outside ' '..'Z' shown as '?'.
    auto append = [&](const char* s, bool key) {
        // Stops one short of size, which keeps room for the terminator; a label that is too long
        // is truncated.
        for (; *s && n + 1 < size; ++s) {
            char c = *s;
            if (key) {
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                if (c < ' ' || c > 'Z') c = '?';
            }
            buffer[n++] = c;
        }
        buffer[n] = '\0';
    };
    const HostHotkeyAction& a = g_actions[action];
    // With nothing bound, these two actions show the keys of their defaults, and the others give
    // an empty string.
    if (a.count == 0) {
        if (action == kHotkeyRewind) append("F8", true);
        else if (action == kHotkeySaveStateMenu) append("F7", true);
        return buffer;
    }
    // Only the first binding is shown, with prefixes in a fixed order: Ctrl and the comma key give
    // "Ctrl+COMMA".
    const HostHotkeyBinding& b = a.bindings[0];
    if (b.modifiers & kCtrl) append("Ctrl+", false);
    if (b.modifiers & kAlt) append("Alt+", false);
    if (b.modifiers & kShift) append("Shift+", false);
    const char* name = SDL_GetKeyName(b.keycode);
    if (!name || !*name) name = "?";
    if (name[1] == '\0')
        if (const char* w = word_for(name[0])) name = w;
    append(name, true);
    return buffer;
}
