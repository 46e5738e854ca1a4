// The binding model: keyboard bindings, hotkeys and the capture rules. The
// gamepad half (input.ini profiles, pad assignment) is in
// launcher_pad_bindings.cpp.
#include "launcher/launcher_bindings.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "host/services/input_ini_file.h"
#include "host/services/keybinds_file.h"
#include "host/services/keymap_file.h"
#include "launcher/launcher_pads.h"
#include "platform/file_read.h"
#include "platform/file_write.h"

namespace {

// The position in this table is the slot number used throughout. Slots 0 to 3 follow SDL's D-pad
// button order, so SDL_CONTROLLER_BUTTON_DPAD_UP + slot names the matching button, and 16 to 23
// are the stick directions, which the capture code tells apart by slot <= 15. Reordering the table
// breaks both.
const char* const kInputKeys[kModelSlots] = {
    "up",    "down",    "left",    "right",    "triangle", "circle",  "cross",   "square",
    "l1",    "l2",      "r1",      "r2",       "l3",       "r3",      "start",   "select",
    "ls_up", "ls_down", "ls_left", "ls_right", "rs_up",    "rs_down", "rs_left", "rs_right",
};

// Paths remembered by bindings_load; before it runs nothing is written.
bool g_loaded = false;
std::string g_config_path, g_keybinds_path;

constexpr uint64_t kMaxIniBytes = 1u << 20;

bool psx(const LauncherModel* m) { return m && m->profile == system_profile_psx(); }

// The keybinds column of a launcher input, -1 outside 0..23.
int column_of(int input) { return input >= 0 && input < kModelSlots ? keybind_column(kInputKeys[input]) : -1; }

// Loads the file only when its path differs from the one already loaded, so the lookups made for
// each slot do not reread it.
bool keybinds_ready(const char* path) {
    const std::string p = path && *path ? path : "keybinds.ini";
    if (keybind_loaded_path() != p) keybinds_load(p.c_str());
    return true;
}

}  // namespace

const char* binding_input_key(int input) { return input >= 0 && input < kModelSlots ? kInputKeys[input] : nullptr; }

// ---- keybinds.ini --------------------------------------------------------------------

void keybinds_load(const char* path) { keybind_init_file(path && *path ? path : "keybinds.ini"); }

int32_t keybinds_get(const char* path, int player, int input, int column) {
    const int c = column_of(input);
    // 0 also stands for an unbound key, so callers need no separate error case. Players count from
    // 0 here and from 1 in the keybind tables, hence the player + 1 below.
    if (player < 0 || player >= kKeybindPlayers || c < 0) return 0;
    keybinds_ready(path);
    return column == 1 ? keybind_secondary(player + 1)[c] : keybind_primary(player + 1)[c];
}

// Edits the table in memory first and then saves it, so a later keybinds_get sees the new code
// without a reload. A column other than 1 means the primary key.
void keybinds_set(const char* path, int player, int input, int column, int32_t code) {
    const int c = column_of(input);
    if (player < 0 || player >= kKeybindPlayers || c < 0) return;
    keybinds_ready(path);
    (column == 1 ? keybind_secondary(player + 1) : keybind_primary(player + 1))[c] = code;
    keybind_save(path && *path ? path : "keybinds.ini");
}

void keybinds_reset_player(const char* path, int player) {
    if (player < 0 || player >= kKeybindPlayers) return;
    keybinds_ready(path);
    keybind_reset_player(player + 1);
    keybind_save(path && *path ? path : "keybinds.ini");
}

int32_t key_name_to_code(const char* text) { return keybind_parse_key(text); }

std::string key_code_label(int32_t code) {
    if (code == 0) return "(unbound)";
    // Mouse buttons are stored as 512 + button, above SDL's scancodes, so one integer holds either
    // kind: 514 becomes "Mouse2".
    if (code >= 513 && code <= 517) return "Mouse" + std::to_string(code - 512);
    const char* n = code > 0 && code < SDL_NUM_SCANCODES ? SDL_GetScancodeName(static_cast<SDL_Scancode>(code)) : "";
    return n && *n ? n : "(unbound)";
}

// ---- the model ------------------------------------------------------------------------

void bindings_load(LauncherModel* m, const char* config_path, const char* keybinds_path) {
    if (!m) return;
    g_config_path = config_path && *config_path ? config_path : "config.ini";
    g_keybinds_path = keybinds_path && *keybinds_path ? keybinds_path : "keybinds.ini";
    // Set before the refresh below, which shows keyboard bindings as unbound while this is false.
    // The files are also read before it, since the labels are built from the loaded tables.
    g_loaded = true;
    if (psx(m)) {
        keybinds_load(g_keybinds_path.c_str());
        input_ini_reload(input_ini_path().c_str());
        player_pad_labels_fill(m);
    }
    binding_labels_refresh_all(m);
    hotkey_labels_load(m);
}

std::string input_ini_path() {
    // input.ini sits in the folder of keybinds.ini: "/data/keybinds.ini" gives "/data/input.ini",
    // and a bare file name gives plain "input.ini".
    const std::string& k = g_keybinds_path.empty() ? std::string("keybinds.ini") : g_keybinds_path;
    const size_t sep = k.find_last_of("/\\");
    std::string p = sep == std::string::npos ? std::string("input.ini") : k.substr(0, sep + 1) + "input.ini";
    if (p.size() > 1023) p.resize(1023);
    return p;
}

void binding_labels_refresh(LauncherModel* m, int player) {
    if (!psx(m) || player < 1 || player > kLauncherPlayers) return;
    const int p = player - 1;
    const char* guid = m->settings.pad_device_name[p];
    for (int i = 0; i < kModelSlots; ++i) {
        // Players past the keyboard tables get code 0 and so the label "(unbound)"; their pad
        // label is still filled in.
        const int32_t primary = p < kKeybindPlayers && g_loaded ? keybinds_get(g_keybinds_path.c_str(), p, i, 0) : 0;
        const int32_t alt = p < kKeybindPlayers && g_loaded ? keybinds_get(g_keybinds_path.c_str(), p, i, 1) : 0;
        text_copy(m->binding_labels[p][i][0], 32, key_code_label(primary).c_str());
        text_copy(m->alt_binding_labels[p][i], 32, key_code_label(alt).c_str());
        char pad[48];
        pad_binding_label(guid, i, pad, sizeof pad);
        text_copy(m->binding_labels[p][i][1], 32, pad);
    }
}

void binding_labels_refresh_all(LauncherModel* m) {
    for (int p = 1; p <= kLauncherPlayers; ++p) binding_labels_refresh(m, p);
}

void binding_store_key(LauncherModel* m, int player, int input, int column, int32_t code) {
    if (!psx(m) || player < 1 || player > kLauncherPlayers || input < 0 || input >= kModelSlots) return;
    const int p = player - 1;
    // Only five players have keyboard tables.
    if (p >= kKeybindPlayers) return;
    // Before bindings_load has set the paths, only the label changes and no file is written.
    if (g_loaded) keybinds_set(g_keybinds_path.c_str(), p, input, column, code);
    const std::string label = key_code_label(code);
    if (column == 1) text_copy(m->alt_binding_labels[p][input], 32, label.c_str());
    else text_copy(m->binding_labels[p][input][0], 32, label.c_str());
}

void player_bindings_reset(LauncherModel* m, int player) {
    if (!psx(m) || player < 1 || player > kLauncherPlayers) return;
    const int p = player - 1;
    const char* guid = m->settings.pad_device_name[p];
    // A player with a pad GUID has only the pad mapping reset and keeps the keyboard keys. The
    // keyboard table is reset only when no GUID is set.
    if (guid[0]) pad_profile_reset_mapping(guid);
    else if (p < kKeybindPlayers && g_loaded) keybinds_reset_player(g_keybinds_path.c_str(), p);
    binding_labels_refresh(m, player);
}

// ---- hotkeys ----------------------------------------------------------------------------

std::string ini_read_text(const char* path) {
    std::string text, error;
    if (!path || !platform_read_text_file(path, kMaxIniBytes, &text, &error)) return std::string();
    return text;
}

void hotkey_labels_load(LauncherModel* m) {
    if (!m) return;
    const KeymapHotkey* hk = keymap_hotkeys();
    // Defaults go in first, so a hotkey absent from the file keeps its default label. If the
    // reader reports a key twice, the later value wins.
    for (int i = 0; i < kKeymapHotkeys; ++i) text_copy(m->hotkey_key_labels[i], 32, hk[i].default_label);
    keymap_read(g_config_path.empty() ? "config.ini" : g_config_path.c_str(),
                [&](const std::string& key, const std::string& value) {
                    for (int i = 0; i < kKeymapHotkeys; ++i) {
                        if (key.size() != std::strlen(hk[i].key) || strcasecmp(key.c_str(), hk[i].key) != 0) continue;
                        // A comment after the value is not part of it.
                        std::string v = value.substr(0, value.find('#'));
                        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
                        text_copy(m->hotkey_key_labels[i], 32, v.c_str());
                    }
                });
}

void hotkey_store(LauncherModel* m, int index, int32_t keycode, int32_t modifiers) {
    if (!m || index < 0 || index >= kKeymapHotkeys) return;
    std::string value;
    // Keycode 0, or a key SDL has no name for, leaves the value empty, which is shown as unbound.
    // Otherwise the modifiers come in a fixed order: Shift and Ctrl held with F5 give
    // "Ctrl+Shift+F5". Each KMOD mask covers both the left and the right key.
    if (keycode != 0) {
        const char* name = SDL_GetKeyName(keycode);
        if (name && *name) {
            if (modifiers & KMOD_CTRL) value += "Ctrl+";
            if (modifiers & KMOD_ALT) value += "Alt+";
            if (modifiers & KMOD_SHIFT) value += "Shift+";
            value += name;
            if (value.size() > 63) value.resize(63);
        }
    }
    if (g_loaded) ini_set_value(g_config_path.c_str(), "KeyMap", keymap_hotkeys()[index].key, value.c_str());
    text_copy(m->hotkey_key_labels[index], 32, value.empty() ? "(unbound)" : value.c_str());
}

bool ini_set_value(const char* path, const char* section, const char* key, const char* value) {
    if (!path || !section || !key || !value) return false;
    const std::string text = ini_read_text(path);
    std::vector<std::string> lines;
    // A newline at the end of the file adds no empty line, because the loop stops once it has
    // stepped past it. Carriage returns are dropped here and the output ends each line with a bare
    // newline, so a CRLF file becomes an LF one.
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(at, nl - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        at = nl + 1;
    }
    std::string entry = std::string(key) + " = " + value;
    if (entry.size() > 767) entry.resize(767);
    // For a line of nothing but blanks this returns the line's length, which is how the insertion
    // step below tells blank lines from settings.
    auto skip_blanks = [](const std::string& s, size_t i) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        return i;
    };
    // A header may be indented. Without a closing bracket the rest of the line is the name. Blanks
    // inside the brackets count, so "[ KeyMap ]" does not match "KeyMap".
    auto header_name = [&](const std::string& s, std::string* name) {
        const size_t b = skip_blanks(s, 0);
        if (b >= s.size() || s[b] != '[') return false;
        const size_t close = s.find(']', b + 1);
        *name = s.substr(b + 1, close == std::string::npos ? std::string::npos : close - b - 1);
        return true;
    };
    auto same = [](const std::string& a, const char* b) {
        return a.size() == std::strlen(b) && strcasecmp(a.c_str(), b) == 0;
    };
    // lines.size() stands for "not found". The search stops at the first matching header, so a
    // later section of the same name is left alone.
    size_t open = lines.size();
    for (size_t i = 0; i < lines.size() && open == lines.size(); ++i) {
        std::string name;
        if (header_name(lines[i], &name) && same(name, section)) open = i;
    }
    if (open == lines.size()) {
        // Sets the new section off with a blank line, unless the file is empty or already ends in
        // one.
        if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
        std::string header = std::string("[") + section + "]";
        if (header.size() > 95) header.resize(95);
        lines.push_back(header);
        lines.push_back(entry);
    } else {
        // The section runs to the next header or the end of the file, so a key of the same name in
        // another section is not touched.
        size_t end = open + 1;
        std::string name;
        while (end < lines.size() && !header_name(lines[end], &name)) ++end;
        const size_t key_len = std::strlen(key);
        bool replaced = false;
        for (size_t i = open + 1; i < end && !replaced; ++i) {
            const std::string& s = lines[i];
            size_t at = skip_blanks(s, 0);
            // A line commented out with '#' counts as the setting's place.
            if (at < s.size() && s[at] == '#') at = skip_blanks(s, at + 1);
            // Only a prefix test; the '=' check below completes it. Looking for "Save", the line
            // "SaveAll = F5" passes here but has 'A' where '=' must stand, so it is kept.
            if (s.size() - at < key_len || strncasecmp(s.c_str() + at, key, key_len) != 0) continue;
            at = skip_blanks(s, at + key_len);
            if (at < s.size() && s[at] == '=') {
                lines[i] = entry;
                replaced = true;
            }
        }
        if (!replaced) {
            // Finds the section's last line that is not blank, so the entry joins the other
            // settings and the blank lines before the next header stay below it. With the header
            // at 4, settings at 5 and 6 and a blank at 7, the entry goes in at 7. In a section
            // without lines it goes right under the header.
            size_t last = open;
            for (size_t i = open + 1; i < end; ++i)
                if (skip_blanks(lines[i], 0) < lines[i].size()) last = i;
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last + 1), entry);
        }
    }
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return platform_replace_file(path, out.data(), out.size());
}

// ---- captures -----------------------------------------------------------------------------

namespace {

void after_pad_store(LauncherModel* m) {
    // A walk binds one input after another, so it moves on; a single capture is done after one
    // store.
    if (!m->capture_walk) {
        capture_end(m);
        return;
    }
    capture_walk_advance(m);
}

void store_pad(LauncherModel* m, int kind, int code, int sign) {
    // current_player counts from 0, the store's player from 1.
    binding_store_pad(m, m->current_player + 1, m->capture_slot, kind, code, sign);
    after_pad_store(m);
}

}  // namespace

bool binding_capture_event(LauncherModel* m, const SDL_Event* e) {
    if (!m || !e || (!m->capture_active && !m->hotkey_key_capture && !m->system_key_capture)) return false;
    // Tested before any capture sees the key, so Escape cancels whichever is armed and cannot be
    // bound here.
    if (e->type == SDL_KEYDOWN && e->key.keysym.sym == SDLK_ESCAPE) {
        capture_end(m);
        m->hotkey_key_capture = false;
        m->system_key_capture = false;
        return true;
    }
    const int p = std::clamp(m->current_player, 0, kLauncherPlayers - 1);
    if (m->capture_active && !m->capture_pad) {
        // Repeats are ignored so that a key already held down does not bind itself. The key is
        // stored as a scancode, its place on the keyboard, while the hotkey capture below stores a
        // keycode.
        if (e->type == SDL_KEYDOWN && !e->key.repeat) {
            binding_store_key(m, p + 1, m->capture_slot, m->capture_alt, e->key.keysym.scancode);
            capture_end(m);
        } else if (e->type == SDL_MOUSEBUTTONDOWN && e->button.button >= 1 && e->button.button <= 5 &&
                   m->capture_mouse_ok && m->profile && m->profile->mouse_bindings > 1) {
            // The form key_code_label reads back: button 3 is stored as 515 and shown as "Mouse3".
            binding_store_key(m, p + 1, m->capture_slot, m->capture_alt, 512 + e->button.button);
            capture_end(m);
        }
        return true;
    }
    if (m->capture_active && m->capture_pad) {
        const bool button = e->type == SDL_CONTROLLERBUTTONDOWN || e->type == SDL_CONTROLLERBUTTONUP;
        if (!button && e->type != SDL_CONTROLLERAXISMOTION) return true;
        const uint32_t which = pad_id_of(button ? e->cbutton.which : e->caxis.which);
        // Only the pad assigned to the current player can bind, and instance 0 means there is
        // none. Events from other pads are taken but change nothing.
        if (m->pad_instance[p] == 0 || which != static_cast<uint32_t>(m->pad_instance[p])) return true;
        // A control still held from before must be let go first, or it would bind at once. The
        // event that finds the pad idle is used up as well, so a release never binds.
        if (m->capture_wait_release) {
            if (pad_is_idle(which)) m->capture_wait_release = false;
            return true;
        }
        const int slot = m->capture_slot;
        if (e->type == SDL_CONTROLLERBUTTONDOWN) {
            const int b = e->cbutton.button;
            const bool dpad = b >= SDL_CONTROLLER_BUTTON_DPAD_UP && b <= SDL_CONTROLLER_BUTTON_DPAD_RIGHT;
            // The D-pad inputs take only their own direction; the others
            // never take a D-pad button.
            if (slot <= 3 ? b == SDL_CONTROLLER_BUTTON_DPAD_UP + slot : !dpad) store_pad(m, PAD_SOURCE_BUTTON, b, 0);
        } else if (e->type == SDL_CONTROLLERAXISMOTION) {
            const int v = e->caxis.value, axis = e->caxis.axis;
            // Axis values span -32768 to 32767, so a stick or trigger must travel about 61 percent
            // of its way. Drift and light touches bind nothing.
            if (v > -20000 && v < 20000) return true;
            // Below the sticks' rows only the triggers bind.
            if (slot <= 15 && axis <= SDL_CONTROLLER_AXIS_RIGHTY) return true;
            // The sign keeps the two halves of an axis apart: -25000 stores -1 and 25000 stores 1.
            store_pad(m, PAD_SOURCE_AXIS, axis, v < 0 ? -1 : 1);
        }
        return true;
    }
    if (m->hotkey_key_capture) {
        // Ctrl, Shift, Alt and GUI have neighbouring scancodes, and pressing one alone does not
        // end the capture. It shows up in keysym.mod of the key that follows, so Ctrl and then F5
        // is stored as one combination.
        if (e->type == SDL_KEYDOWN && !e->key.repeat &&
            !(e->key.keysym.scancode >= SDL_SCANCODE_LCTRL && e->key.keysym.scancode <= SDL_SCANCODE_RGUI)) {
            hotkey_store(m, m->hotkey_key_index, e->key.keysym.sym, e->key.keysym.mod);
            m->hotkey_key_capture = false;
        }
        return true;
    }
    if (m->system_key_capture && e->type == SDL_KEYDOWN && !e->key.repeat) m->system_key_capture = false;
    return true;
}

void bindings_frame(LauncherModel* m, const PadListEntry* pads, int count) {
    if (!m) return;
    // Runs whether or not a capture is armed, and before pad_instance is read below, so the
    // capture works with this frame's assignment.
    pads_auto_assign(m, pads, count);
    if (!m->capture_active || !m->capture_pad) return;
    const int p = std::clamp(m->current_player, 0, kLauncherPlayers - 1);
    const uint32_t inst = static_cast<uint32_t>(m->pad_instance[p]);
    // Polled each frame as well as in binding_capture_event, which looks only when a pad event
    // arrives. The return leaves the held D-pad test to a later frame. That test reads the button
    // mask: for slot 2, left, it looks at bit 11 + 2 = 13.
    if (m->capture_wait_release) {
        if (pad_is_idle(inst)) m->capture_wait_release = false;
        return;
    }
    // A D-pad direction already held when its capture is armed.
    if (m->capture_slot <= 3 && inst != 0 &&
        (pad_button_mask(inst) >> (SDL_CONTROLLER_BUTTON_DPAD_UP + m->capture_slot)) & 1u)
        store_pad(m, PAD_SOURCE_BUTTON, SDL_CONTROLLER_BUTTON_DPAD_UP + m->capture_slot, 0);
}
