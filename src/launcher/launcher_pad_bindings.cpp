// The gamepad half of the binding model: each player's pad (chosen by its
// SDL GUID text), its name and deadzone, its input.ini profile, and the
// assignment of connected pads to players.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/services/input_ini_file.h"
#include "host/services/keybinds_file.h"
#include "launcher/launcher_bindings.h"
#include "launcher/launcher_pads.h"

namespace {

// The gate of the public operations here: a null model or another system's profile makes them
// return early, so they need no null check of their own.
bool psx(const LauncherModel* m) { return m && m->profile == system_profile_psx(); }

bool usable_name(const char* s) { return s && s[0] && std::strcmp(s, "Gamepad") != 0; }

// Tells nameless pads apart by the tail of their GUID. A 32-character GUID shows its last 8
// characters after an ellipsis, one of 5 characters is shown whole, and an empty or null one gives
// plain "Controller".
std::string fallback_name(const char* guid) {
    const size_t n = guid ? std::strlen(guid) : 0;
    if (n >= 8) return std::string("Controller \xE2\x80\xA6") + (guid + n - 8);
    if (n > 0) return std::string("Controller ") + guid;
    return "Controller";
}

// Despite the field's name, pad_device_name holds the GUID text. The pointer leads into the
// settings, so writing through it changes the player's pad.
char* guid_of(LauncherModel* m, int p) { return m->settings.pad_device_name[p]; }

bool is_pad_player(const LauncherModel* m, int p) {
    return m->settings.pad_device_kind[p] == DEVICE_GAMEPAD && m->settings.pad_device_name[p][0];
}

// Held by another gamepad player than `p`.
bool guid_taken(const LauncherModel* m, const char* guid, int p, int limit) {
    // Only gamepad players count: a GUID left behind on a player of another kind does not hold the
    // pad. `limit` is exclusive.
    for (int q = 0; q < limit; ++q)
        if (q != p && m->settings.pad_device_kind[q] == DEVICE_GAMEPAD &&
            std::strcmp(m->settings.pad_device_name[q], guid) == 0)
            return true;
    return false;
}

void give_pad(LauncherModel* m, int p, const PadListEntry& pad) {
    m->settings.pad_device_kind[p] = DEVICE_GAMEPAD;
    m->pad_instance[p] = static_cast<int32_t>(pad.instance);
    text_copy(m->pad_label[p], sizeof m->pad_label[p], pad.name);
    text_copy(guid_of(m, p), sizeof m->settings.pad_device_name[p], pad.guid);
}

}  // namespace

// `player` counts from 1 here, while the arrays count from 0. Bindings are stored under the pad's
// GUID, so without one there is nothing to store them under and the call does nothing.
void binding_store_pad(LauncherModel* m, int player, int input, int kind, int code, int sign) {
    if (!psx(m) || player < 1 || player > kLauncherPlayers || input < 0 || input >= kModelSlots) return;
    const int p = player - 1;
    const char* guid = guid_of(m, p);
    if (!guid[0]) return;
    pad_binding_set(guid, input, kind, code, sign);
    if (usable_name(m->pad_label[p])) {
        char stored[64];
        pad_profile_name(guid, stored, sizeof stored);
        // The label is noted unless the profile already carries a name the user chose; a custom
        // entry whose stored name is empty still receives it.
        if (!pad_profile_custom_named(guid) || !stored[0]) pad_profile_note_name(guid, m->pad_label[p], -1);
    }
    char label[48];
    // The shown text is read back from the profile after the write, so the page shows what was
    // stored and not what was asked for.
    pad_binding_label(guid, input, label, sizeof label);
    text_copy(m->binding_labels[p][input][1], 32, label);
}

void player_pad_refresh(LauncherModel* m, int player0) {
    if (!psx(m)) return;
    // An index outside the range falls to the nearest player instead of being refused.
    // binding_labels_refresh counts from 1, hence p + 1 below.
    const int p = std::clamp(player0, 0, kLauncherPlayers - 1);
    if (is_pad_player(m, p)) {
        char name[64];
        pad_profile_name(guid_of(m, p), name, sizeof name);
        if (usable_name(name)) text_copy(m->pad_label[p], sizeof m->pad_label[p], name);
        m->settings.pad_deadzone_percent[p] = pad_profile_deadzone(guid_of(m, p));
    }
    binding_labels_refresh(m, p + 1);
}

void player_pad_labels_fill(LauncherModel* m) {
    if (!psx(m)) return;
    // Only gamepad players without a usable label are filled, first from the profile, then from
    // the GUID; a label already good is kept.
    for (int p = 0; p < kLauncherPlayers; ++p) {
        if (!is_pad_player(m, p) || usable_name(m->pad_label[p])) continue;
        char name[64];
        pad_profile_name(guid_of(m, p), name, sizeof name);
        text_copy(m->pad_label[p], sizeof m->pad_label[p],
                  usable_name(name) ? name : fallback_name(guid_of(m, p)).c_str());
    }
}

void player_pad_rename(LauncherModel* m, int player, const char* name) {
    if (!psx(m) || player < 1 || player > kLauncherPlayers || !name || !name[0]) return;
    const int p = player - 1;
    if (!guid_of(m, p)[0]) return;
    pad_profile_rename(guid_of(m, p), name);
    text_copy(m->pad_label[p], sizeof m->pad_label[p], name);
}

void player_pad_forget(LauncherModel* m, int player) {
    if (!psx(m) || player < 1 || player > kLauncherPlayers) return;
    // A copy is needed: the loop below blanks the very buffer guid_of points to, and later players
    // must still be compared with the full GUID.
    const std::string guid = guid_of(m, player - 1);
    if (guid.empty()) return;
    pad_profile_forget(guid.c_str());
    for (int p = 0; p < kLauncherPlayers; ++p)
        if (m->settings.pad_device_kind[p] == DEVICE_GAMEPAD && guid == guid_of(m, p)) {
            // Every player on the forgotten pad goes back to the keyboard, with GUID, label and
            // instance cleared together so no half of the assignment survives.
            m->settings.pad_device_kind[p] = DEVICE_KEYBOARD;
            guid_of(m, p)[0] = '\0';
            m->pad_label[p][0] = '\0';
            m->pad_instance[p] = 0;
        }
    binding_labels_refresh_all(m);
}

void player_pad_profile_save(LauncherModel* m, int player) {
    if (!psx(m) || player < 1 || player > kLauncherPlayers) return;
    const int p = player - 1;
    if (!is_pad_player(m, p)) return;
    const char* guid = guid_of(m, p);
    const std::string name = usable_name(m->pad_label[p]) ? std::string(m->pad_label[p]) : fallback_name(guid);
    // The custom flag is read from the existing profile and handed back, so saving does not turn
    // an automatic name into a chosen one. The deadzone is held to 0..100.
    pad_profile_store(guid, name.c_str(), pad_profile_custom_named(guid), std::clamp(m->settings.pad_deadzone_percent[p], 0, 100));
    text_copy(m->pad_label[p], sizeof m->pad_label[p], name.c_str());
    binding_labels_refresh(m, player);
}

int known_pad_count() { return pad_profile_count(); }

// The sizes are fixed here, so callers must pass at least 40 bytes for the GUID and 64 for the
// name.
bool known_pad_at(int n, char* guid_out, char* name_out) { return pad_profile_at(n, guid_out, 40, name_out, 64); }

bool known_pad_custom_named(const char* guid) { return guid && guid[0] && pad_profile_custom_named(guid); }

// Matches gamepad players to the connected pads. A player without a GUID gets a free connected pad
// or, with none connected, a remembered one. A player with a GUID keeps it, and only instance and
// label follow the pad's presence.
void pads_auto_assign(LauncherModel* m, const PadListEntry* pads, int count) {
    if (!psx(m)) return;
    if (!pads) count = 0;
    const int limit = model_player_limit(m);
    for (int p = 0; p < limit; ++p) {
        if (m->settings.pad_device_kind[p] != DEVICE_GAMEPAD) continue;
        char* guid = guid_of(m, p);
        if (!guid[0]) {
            if (count > 0) {
                // Index 0 stays the choice when every pad is taken, so players then share the
                // first. With pads A and B and player 1 on A, player 2 gets B; with A alone,
                // player 2 gets A too.
                int pick = 0;
                for (int i = 0; i < count; ++i)
                    if (!guid_taken(m, pads[i].guid, p, kLauncherPlayers)) {
                        pick = i;
                        break;
                    }
                give_pad(m, p, pads[pick]);
            } else {
                char g[40], name[64];
                // With no pad connected, the first remembered profile that no other player holds
                // is taken. Instance 0 marks it as absent until a later call finds its GUID in the
                // list.
                for (int n = 0; known_pad_at(n, g, name); ++n) {
                    if (guid_taken(m, g, p, kLauncherPlayers)) continue;
                    text_copy(guid, sizeof m->settings.pad_device_name[p], g);
                    text_copy(m->pad_label[p], sizeof m->pad_label[p], name);
                    m->pad_instance[p] = 0;
                    break;
                }
            }
            continue;
        }
        const PadListEntry* connected = nullptr;
        // Pads of one model can share a GUID; the first one listed is then used.
        for (int i = 0; i < count && !connected; ++i)
            if (std::strcmp(pads[i].guid, guid) == 0) connected = &pads[i];
        char stored[64];
        pad_profile_name(guid, stored, sizeof stored);
        // An absent pad keeps its GUID, so it is recognised when it returns. Its label comes from
        // the profile, else stays as it is if usable, else is built from the GUID.
        if (!connected) {
            m->pad_instance[p] = 0;
            if (usable_name(stored)) text_copy(m->pad_label[p], sizeof m->pad_label[p], stored);
            else if (!usable_name(m->pad_label[p]))
                text_copy(m->pad_label[p], sizeof m->pad_label[p], fallback_name(guid).c_str());
            continue;
        }
        m->pad_instance[p] = static_cast<int32_t>(connected->instance);
        if (pad_profile_custom_named(guid)) {
            if (stored[0]) text_copy(m->pad_label[p], sizeof m->pad_label[p], stored);
        } else if (usable_name(connected->name)) {
            // The comparison must come before the copy overwrites the label; the profile is then
            // noted only when the name really differs, not on each call.
            const bool changed = std::strcmp(connected->name, m->pad_label[p]) != 0;
            text_copy(m->pad_label[p], sizeof m->pad_label[p], connected->name);
            if (changed) pad_profile_note_name(guid, connected->name, -1);
        }
    }
}

void bindings_save_pads(LauncherModel* m, const PadListEntry* pads, int count) {
    if (!psx(m)) return;
    if (!pads) count = 0;
    for (int p = 0; p < kLauncherPlayers; ++p) {
        if (m->settings.pad_device_kind[p] != DEVICE_GAMEPAD) continue;
        char* guid = guid_of(m, p);
        if (!guid[0] && count > 0) {
            int pick = 0;
            for (int i = 0; i < count; ++i)
                if (!guid_taken(m, pads[i].guid, p, p)) {
                    pick = i;
                    break;
                }
            text_copy(guid, sizeof m->settings.pad_device_name[p], pads[pick].guid);
        }
        if (!guid[0]) continue;
        const bool custom = pad_profile_custom_named(guid);
        std::string name;
        // A chosen name comes from the profile and the label is left alone. Otherwise the name of
        // the connected pad replaces the label, and the instance is brought up to date with it.
        if (custom) {
            char stored[64];
            pad_profile_name(guid, stored, sizeof stored);
            name = stored[0] ? stored : fallback_name(guid);
        } else {
            name = usable_name(m->pad_label[p]) ? std::string(m->pad_label[p]) : fallback_name(guid);
            for (int i = 0; i < count; ++i)
                if (std::strcmp(pads[i].guid, guid) == 0) {
                    name = pads[i].name;
                    text_copy(m->pad_label[p], sizeof m->pad_label[p], pads[i].name);
                    m->pad_instance[p] = static_cast<int32_t>(pads[i].instance);
                    break;
                }
        }
        pad_profile_store(guid, name.c_str(), custom, std::clamp(m->settings.pad_deadzone_percent[p], 0, 100));
    }
}
