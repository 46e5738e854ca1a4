// The netplay lobby: page 3's lobby list and footer actions, and the
// popups "Player Name", "Network Settings", "Host Lobby", "Join Direct",
// "Join Lobby" and the room "LOBBY" with "Lobby Settings", "Lobby Mods" and
// "Swap seats?". Everything goes through the host's netplay operations;
// without them (this program hands none over) nothing here is reachable.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include <imgui.h>

#include "launcher/launcher_mod_pages.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_netplay.h"
#include "launcher/launcher_ui.h"
#include "launcher/launcher_window.h"

namespace {

// The UTF-8 bytes are macros rather than constants so that they can sit between string literals
// and be joined to them at compile time. Keeping them in literals of their own also stops a hex
// escape from swallowing a following letter such as "a" or "b" as a further digit.
#define ELLIPSIS "\xE2\x80\xA6"
#define EM_DASH "\xE2\x80\x94"

ImVec4 col(const ThemeColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// The frame of the last pump: the list page and the room share one pump
// per frame.
int g_pumped_frame = -1;
// Set on the first draw of the list page, so the stored network settings and the interface list
// are read once per run and later edits in the popups are not overwritten.
bool g_settings_read = false;

// Runs the host's network step at most once per frame. The list page and the room popup both call
// this and may both be drawn in one frame; ImGui's frame counter tells the second call that the
// work is done. The counter starts from zero, so the initial -1 lets the very first frame pump
// too.
void pump_once(LauncherModel* m) {
    const NetplayOps* ops = lobby_ops(m);
    if (!ops) return;
    const int frame = ImGui::GetFrameCount();
    if (g_pumped_frame == frame) return;
    g_pumped_frame = frame;
    if (ops->pump) ops->pump(ops->user);
    // The error and the pending start are looked at right after the pump, so a match that became
    // ready during this frame's pump is handed off in the same frame.
    lobby_show_start_error(m);
    if (ops->start_pending && ops->start_pending(ops->user)) lobby_start_handoff(m);
}

// Prefers the disc check's own explanation over the general text. The pointer may lead into the
// model, so use it at once rather than keep it.
const char* disc_message(const LauncherModel* m, const char* fallback) {
    return m->disc_info.netplay_message[0] ? m->disc_info.netplay_message : fallback;
}

void set_status(LauncherModel* m, const char* text) { text_copy(m->lobby.status, sizeof m->lobby.status, text); }

// The result is masked with `enabled`, so callers may rely on true meaning that their condition
// held. The kick button depends on this: it calls an operation pointer that is part of its
// condition.
bool button_enabled(const char* label, bool enabled, float w = 0, float h = 0) {
    ImGui::BeginDisabled(!enabled);
    const bool pressed = ui_button(label, w, h);
    ImGui::EndDisabled();
    return pressed && enabled;
}

// The edit buffer is separate from the setting, so a cancelled edit never touches the name in use.
void open_player_name(LauncherModel* m) {
    text_copy(m->lobby.player_name_edit, sizeof m->lobby.player_name_edit, m->settings.player_name);
    m->lobby.player_name_open = true;
}

// After a join from the list or with a password.
void joined(LauncherModel* m, const LobbyInfo& info) {
    // Sets up what the room popup needs: whether it is a LAN room, which address to show and how
    // many seats to draw. Call it only after join_lobby has returned 0.
    LobbyState& l = m->lobby;
    if (starts_with(info.id, "lan:")) {
        l.lan = true;
        // LAN ids carry their address behind a four-character prefix: "lan:HOST:7777" leaves
        // "HOST:7777", the form the room popup later splits at its last colon.
        text_copy(l.joined_address, sizeof l.joined_address, info.id + 4);
    } else {
        l.lan = false;
        l.joined_address[0] = '\0';
    }
    // A lobby that reports fewer than two seats gives no usable size, so the game's own player
    // count stands in, held to 2 to 8. With max_players 0 and a player count of 1 the room gets 2
    // seats.
    l.room_seats = info.max_players >= 2 ? info.max_players : std::clamp(m->player_count, 2, 8);
    // Makes the room ask for the public address again, as the answer kept from an earlier room may
    // no longer hold.
    l.public_asked = false;
}

// Every read of a list entry goes through here. False means that the entry cannot be had, for
// instance because the index is out of date; callers then skip the row or report the lobby as
// gone.
bool fetch_lobby(const NetplayOps* ops, int index, LobbyInfo* info) {
    *info = LobbyInfo{};
    if (!ops->lobby_info || !ops->lobby_info(ops->user, index, info)) return false;
    // The host fills fixed-size arrays, and a text that takes up the whole array would have no end
    // mark. Forcing the last byte to zero keeps the later string calls inside the array.
    info->id[sizeof info->id - 1] = info->name[sizeof info->name - 1] = info->game[sizeof info->game - 1] = '\0';
    return true;
}

// Joins an open lobby at once, while a locked one only opens the password popup, which does the
// join itself from `selected`. That is why the selection is stored before anything can return.
void join_from_list(LauncherModel* m, int index) {
    const NetplayOps* ops = lobby_ops(m);
    LobbyState& l = m->lobby;
    l.selected = index;
    l.status[0] = '\0';
    LobbyInfo info;
    if (!fetch_lobby(ops, index, &info)) {
        set_status(m, "Selected lobby is no longer available.");
        return;
    }
    if (info.locked) {
        // The password buffer is shared with the Host Lobby popup, so text typed there must be
        // cleared before it shows up as the password for this lobby.
        l.password[0] = '\0';
        l.join_password_open = true;
        return;
    }
    char bind[32];
    // A free local UDP port is needed before the join call, which takes the bind address as an
    // argument. Zero means that `bind` has been filled in.
    if (udp_bind_address(bind, sizeof bind) != 0) {
        set_status(m, "No free UDP port near 7778. Try again.");
        return;
    }
    if (!ops->join_lobby) return;
    const int rc = ops->join_lobby(ops->user, info.id, "", bind);
    if (rc == 0) joined(m, info);
    else if (rc == -3)
        set_status(m, "No LAN/Direct IP lobby at that address. If the host is online, join from the server list.");
    else set_status(m, "Could not join lobby.");
}

void lobby_host_begin(LauncherModel* m) {
    LobbyState& l = m->lobby;
    // The checks run in order: a usable disc first, then a player name. When the name is missing
    // only the name popup opens; hosting does not resume by itself, so the player has to press
    // Host Lobby again after saving.
    if (!model_netplay_ready(m)) {
        set_status(m, disc_message(m, "Mount the supported .cue dump before hosting."));
        return;
    }
    if (!m->settings.player_name[0]) {
        open_player_name(m);
        return;
    }
    lobby_connect(m);
    l.lan_only = false;
    local_interfaces_refresh(m);
    // Fills in a default only when the name is empty, so a lobby name typed earlier survives
    // reopening the popup.
    if (!l.lobby_name[0]) std::snprintf(l.lobby_name, sizeof l.lobby_name, "%s's Lobby", m->settings.player_name);
    l.host_open = true;
}

void network_settings_open(LauncherModel* m) {
    const NetplayOps* ops = lobby_ops(m);
    // The field starts from the URL the host program is using now, so text left over from an
    // earlier edit is replaced.
    const char* url = ops && ops->lobby_server_url ? ops->lobby_server_url(ops->user) : nullptr;
    text_copy(m->lobby.server_url, sizeof m->lobby.server_url, url);
    m->lobby.network_open = true;
}

void refresh(LauncherModel* m) {
    lobby_connect(m);
    // The selection is an index into a list that is about to change, so keeping it could mark a
    // different lobby.
    m->lobby.selected = -1;
}

// ---- popups ----

void player_name_popup(LauncherModel* m, const Theme&) {
    LobbyState& l = m->lobby;
    if (!ui_begin_modal("Player Name", l.player_name_open, 0)) return;
    ImGui::SetNextItemWidth(320);
    // Focus is requested only on the frame the popup appears. Asking on every frame would keep
    // pulling the focus back to the field.
    if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
    const bool enter = ImGui::InputText("##player_name", l.player_name_edit, sizeof l.player_name_edit,
                                        ImGuiInputTextFlags_EnterReturnsTrue);
    const bool can_save = l.player_name_edit[0] != '\0';
    if (ui_button("Cancel##player_name", 110)) {
        text_copy(l.player_name_edit, sizeof l.player_name_edit, m->settings.player_name);
        // The lobby pages expect a name, so cancelling while none is set leaves them for page 0.
        // With a name already saved the player stays where they are.
        if (!m->settings.player_name[0]) launcher_set_page(m, 0);
        l.player_name_open = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    // Enter counts as Save only with a non-empty name. The last test drops a save in a frame in
    // which Cancel has already closed the popup, as both can be reported together.
    if ((button_enabled("Save##player_name", can_save, 110) || (enter && can_save)) && l.player_name_open) {
        char old_default[96];
        // The old default has to be built before the setting is overwritten below. Going from
        // "Fox" to "Owl", a lobby still called "Fox's Lobby" becomes "Owl's Lobby", while one
        // called "Friday races" is kept because it differs from the old default.
        std::snprintf(old_default, sizeof old_default, "%s's Lobby", m->settings.player_name);
        const bool rename = !l.lobby_name[0] || std::strcmp(l.lobby_name, old_default) == 0;
        text_copy(m->settings.player_name, sizeof m->settings.player_name, l.player_name_edit);
        if (rename) std::snprintf(l.lobby_name, sizeof l.lobby_name, "%s's Lobby", m->settings.player_name);
        const NetplayOps* ops = lobby_ops(m);
        if (ops && ops->set_player_name) ops->set_player_name(ops->user, m->settings.player_name);
        l.player_name_open = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

void network_settings_popup(LauncherModel* m, const Theme&) {
    LobbyState& l = m->lobby;
    if (!ui_begin_modal("Network Settings", l.network_open, 0)) return;
    const NetplayOps* ops = lobby_ops(m);
    ImGui::TextUnformatted("Lobby server URL");
    ImGui::SetNextItemWidth(420);
    const bool enter = ImGui::InputText("##lobby_server_url", l.server_url, sizeof l.server_url,
                                        ImGuiInputTextFlags_EnterReturnsTrue);
    // Cancel reloads the URL in use, so the edited text does not linger in the model, where the
    // room popup may show it as a fallback.
    if (ui_button("Cancel##network", 110)) {
        const char* url = ops && ops->lobby_server_url ? ops->lobby_server_url(ops->user) : nullptr;
        text_copy(l.server_url, sizeof l.server_url, url);
        l.network_open = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    const bool can_save = l.server_url[0] != '\0';
    if ((button_enabled("Save##network", can_save, 110) || (enter && can_save)) && l.network_open) {
        // The new URL is handed over before lobby_connect is called, so that the connect can go by
        // it.
        if (ops && ops->set_lobby_server_url) ops->set_lobby_server_url(ops->user, l.server_url);
        network_settings_write(m);
        lobby_connect(m);
        l.network_open = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

// The result lies between 2 and 8: a player count of 1 gives 2, 5 gives 5 and 12 gives 8. The
// lower bound also keeps the calls to std::clamp with 2 as their minimum valid, since clamp
// requires that the minimum is not above the maximum.
int host_max_limit(const LauncherModel* m) { return std::max(2, std::min(m->player_count, 8)); }

// Settles the port, passes on the match settings, creates the lobby and only then records the
// result in the model. Each failure returns early with host_message set and host_open still true,
// so the popup stays up with the player's input intact.
void create_lobby(LauncherModel* m) {
    const NetplayOps* ops = lobby_ops(m);
    LobbyState& l = m->lobby;
    if (!ops || !ops->create_lobby) return;
    if (!l.lan_only) lobby_connect(m);
    char address[96];
    std::snprintf(address, sizeof address, "%s:%s", l.advertised_ip[0] ? l.advertised_ip : "127.0.0.1",
                  l.port[0] ? l.port : "7777");
    const int port = lobby_port_of(address);
    // Both messages quote the port as typed. They are built up front because the same two texts
    // serve the port check here and the -4 result of the create call.
    char online_msg[160], lan_msg[160];
    std::snprintf(online_msg, sizeof online_msg, "No free UDP port near %s. Try again.", l.port);
    std::snprintf(lan_msg, sizeof lan_msg, "Port %s is already in use. Choose a different port for this LAN lobby.",
                  l.port);
    // An online lobby may move to another port: if 7777 is taken and the probe finds 7778, the
    // address is rewritten to end in 7778. A LAN lobby keeps exactly the port that was typed and
    // fails when that one is in use.
    if (!l.lan_only) {
        const int free_port = udp_port_probe(port, 32);
        if (free_port < 0 || (free_port != port && address_set_port(address, sizeof address, free_port) != 0)) {
            text_copy(l.host_message, sizeof l.host_message, online_msg);
            return;
        }
    } else if (!udp_port_free(port)) {
        text_copy(l.host_message, sizeof l.host_message, lan_msg);
        return;
    }
    l.max_players = std::clamp(l.max_players, 2, host_max_limit(m));
    // The match settings go to the host program before the lobby is created, so they are in place
    // when create_lobby runs.
    if (ops->set_rollback_enabled) ops->set_rollback_enabled(ops->user, l.rollback ? 1 : 0);
    if (ops->set_input_prediction) ops->set_input_prediction(ops->user, l.prediction);
    if (ops->set_input_delay) ops->set_input_delay(ops->user, l.input_delay);
    const int rc = ops->create_lobby(ops->user, l.lobby_name[0] ? l.lobby_name : "Netplay Lobby", address, l.password,
                                     &m->settings, l.lan_only ? 1 : 0, l.max_players);
    // A -4 is reported with the port messages: the port can still be refused here although the
    // check above found it free.
    if (rc == -4) {
        text_copy(l.host_message, sizeof l.host_message, l.lan_only ? lan_msg : online_msg);
        return;
    }
    if (rc != 0) {
        text_copy(l.host_message, sizeof l.host_message, "Could not create lobby.");
        return;
    }
    // The port is read back from the address because the probe may have changed it. The field, the
    // room and the saved settings then all show the port that is really used.
    const char* colon = std::strrchr(address, ':');
    text_copy(l.port, sizeof l.port, colon ? colon + 1 : "");
    text_copy(l.joined_address, sizeof l.joined_address, address);
    text_copy(l.preferred_ip, sizeof l.preferred_ip, l.advertised_ip);
    network_settings_write(m);
    l.room_seats = l.max_players;
    l.host_message[0] = '\0';
    // A lobby counts as online only while the server connection is up. One meant to be online but
    // created without a connection is shown as a LAN room, with its address instead of the server
    // URL.
    const bool online = !l.lan_only && ops->is_connected && ops->is_connected(ops->user);
    l.lan = !online;
    l.public_asked = false;
    l.host_open = false;
}

void lobby_host_popup(LauncherModel* m, const Theme& t) {
    LobbyState& l = m->lobby;
    if (!ui_begin_modal("Host Lobby", l.host_open, 520)) return;
    const NetplayOps* ops = lobby_ops(m);
    ImGui::TextUnformatted("Lobby name");
    ImGui::SetNextItemWidth(-1);
    ImGui::InputText("##host_lobby_name", l.lobby_name, sizeof l.lobby_name);

    // This is asked on every frame, as the answer decides whether the lobby type or the Max
    // Players list sets the number of seats.
    const bool link_offered = ops && ops->link_lobby && ops->link_lobby(ops->user);
    int mode = 0;
    if (link_offered) {
        // Whatever the host reports is reduced to 0 or 1, because the value indexes the two-entry
        // label table below.
        mode = ops->link_mode ? (ops->link_mode(ops->user) == 1 ? 1 : 0) : 0;
        static const char* const kKinds[] = {"Standard " EM_DASH " 1 console, 2 players",
                                             "PSX-Link " EM_DASH " 2 consoles, 4 players"};
        ImGui::TextUnformatted("Lobby Type");
        ImGui::SetNextItemWidth(-1);
        if (ImGui::BeginCombo("##host_lobby_kind", kKinds[mode])) {
            for (int k = 0; k < 2; ++k)
                if (ImGui::Selectable(kKinds[k], k == mode) && ops->set_link_mode) ops->set_link_mode(ops->user, k);
            ImGui::EndCombo();
        }
        // Read again because the combo may just have changed it, and the host has the last word on
        // whether the choice was taken. The hint and the seat count below then match the mode in
        // force.
        mode = ops->link_mode ? (ops->link_mode(ops->user) == 1 ? 1 : 0) : 0;
        if (mode == 1) ImGui::TextColored(col(t.text_muted), "P1/P2 on console A, P3/P4 on console B");
        l.max_players = mode == 1 ? 4 : 2;
    }
    const int limit = host_max_limit(m);
    // Clamped on every frame, since a value kept from earlier can lie above the limit of the game
    // now loaded.
    l.max_players = std::clamp(l.max_players, 2, limit);
    ImGui::TextUnformatted("Max Players");
    char value[16];
    std::snprintf(value, sizeof value, "%d", l.max_players);
    // The list can be opened only when there is a choice: at least three players and no lobby type
    // that fixes the count. Otherwise the same box is drawn disabled, with the reason beside it.
    if (m->player_count >= 3 && !link_offered) {
        ImGui::SetNextItemWidth(120);
        if (ImGui::BeginCombo("##host_max_players", value)) {
            for (int n = 2; n <= limit; ++n) {
                char item[16];
                std::snprintf(item, sizeof item, "%d", n);
                if (ImGui::Selectable(item, n == l.max_players)) l.max_players = n;
            }
            ImGui::EndCombo();
        }
    } else {
        ImGui::BeginDisabled();
        ImGui::SetNextItemWidth(120);
        if (ImGui::BeginCombo("##host_max_players", value)) ImGui::EndCombo();
        ImGui::EndDisabled();
        ImGui::SameLine();
        ImGui::TextColored(col(t.text_muted), "%s",
                           link_offered ? (mode == 1 ? "(set by lobby type)" : "(one console seats 2)")
                                        : "(this game is 2-player)");
    }

    // Toggling the box looks for interfaces again only when none are known, so a failed earlier
    // search gets another chance without repeating a good one.
    if (ImGui::Checkbox("LAN/Direct IP Only", &l.lan_only) && l.interface_count == 0) local_interfaces_refresh(m);

    if (ImGui::BeginTable("##host_lan_conn", 2, ImGuiTableFlags_SizingStretchProp)) {
        ImGui::TableSetupColumn("Advertised IP Address", ImGuiTableColumnFlags_WidthStretch);
        ImGui::TableSetupColumn("Port", ImGuiTableColumnFlags_WidthFixed, 110);
        ImGui::TableHeadersRow();
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        ImGui::SetNextItemWidth(-1);
        // With fewer than two known interfaces there is nothing to choose from, so the address can
        // be typed by hand. From two on, a list replaces the text field.
        if (l.interface_count < 2) {
            ImGui::InputText("##host_ip", l.advertised_ip, sizeof l.advertised_ip);
        } else {
            // Stays empty when the advertised address matches no interface, for example after an
            // adapter has gone away.
            char preview[140] = "";
            for (int i = 0; i < l.interface_count; ++i)
                if (std::strcmp(l.interfaces[i].address, l.advertised_ip) == 0) {
                    if (l.interfaces[i].label[0])
                        std::snprintf(preview, sizeof preview, "%s (%s)", l.interfaces[i].label,
                                      l.interfaces[i].address);
                    else text_copy(preview, sizeof preview, l.interfaces[i].address);
                }
            if (ImGui::BeginCombo("##host_ip", preview)) {
                for (int i = 0; i < l.interface_count; ++i) {
                    char item[160];
                    // The part after ## is not drawn but counts towards the ImGui id, so two
                    // interfaces with the same label and address text remain separate entries.
                    if (l.interfaces[i].label[0])
                        std::snprintf(item, sizeof item, "%s (%s)##%d", l.interfaces[i].label,
                                      l.interfaces[i].address, i);
                    else std::snprintf(item, sizeof item, "%s##%d", l.interfaces[i].address, i);
                    if (ImGui::Selectable(item, std::strcmp(l.interfaces[i].address, l.advertised_ip) == 0)) {
                        text_copy(l.advertised_ip, sizeof l.advertised_ip, l.interfaces[i].address);
                        // A picked address is also stored as the preferred one and written out at
                        // once, so the choice is kept even if no lobby is created.
                        text_copy(l.preferred_ip, sizeof l.preferred_ip, l.interfaces[i].address);
                        network_settings_write(m);
                    }
                }
                ImGui::EndCombo();
            }
        }
        ImGui::TableSetColumnIndex(1);
        ImGui::SetNextItemWidth(-1);
        ImGui::InputText("##host_port", l.port, sizeof l.port, ImGuiInputTextFlags_CharsDecimal);
        // Saves once the field loses focus after a change, not on every keystroke, which would
        // write half-typed ports.
        if (ImGui::IsItemDeactivatedAfterEdit()) network_settings_write(m);
        ImGui::EndTable();
    }
    ImGui::TextUnformatted("Password (optional)");
    ImGui::SetNextItemWidth(-1);
    ImGui::InputText("##host_password", l.password, sizeof l.password, ImGuiInputTextFlags_Password);

    if (ui_button("Cancel##host", 110)) {
        l.host_message[0] = '\0';
        l.host_open = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    const bool ready = model_netplay_ready(m);
    // The address field can also hold these two status words in place of an address, so being
    // non-empty is not enough to allow hosting.
    const bool ip_ok = l.advertised_ip[0] && std::strcmp(l.advertised_ip, "Unavailable") != 0 &&
                       std::strcmp(l.advertised_ip, "Detecting...") != 0;
    if (button_enabled("Create Lobby", lobby_port_text_valid(l.port) && ip_ok && ready, 140)) create_lobby(m);
    if (!ready) ui_item_tooltip_delayed(disc_message(m, "Mount the supported .cue dump for netplay."));
    // Drawn after the button, so an error set by create_lobby appears in the same frame.
    if (l.host_message[0]) ImGui::TextColored(col(t.bad), "%s", l.host_message);
    // create_lobby reports success by clearing host_open. The popup has to be closed here, before
    // EndPopup, because CloseCurrentPopup acts on the popup being drawn.
    if (!l.host_open) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

// Joins by a typed address without a list entry. It builds the same kind of "lan:" id that LAN
// rows carry, so one join operation serves both ways, and it keeps its own status and password
// fields apart from those of the list.
void lobby_join_direct_popup(LauncherModel* m, const Theme& t) {
    LobbyState& l = m->lobby;
    if (!ui_begin_modal("Join Direct", l.join_direct_open, 520)) return;
    const NetplayOps* ops = lobby_ops(m);
    ImGui::TextWrapped(
        "Join a LAN/Direct IP lobby by IP (or pick a LAN row from the lobby list after Refresh " EM_DASH
        " hosts announce via UDP broadcast). The host must create with LAN/Direct IP Only checked and keep the "
        "waiting room open. Use their LAN IP on the same network, or their Public IP with UDP port-forwarded to "
        "the host PC. Online (KyAr) lobbies: join from the server list instead.");
    ImGui::TextUnformatted("Host IP");
    ImGui::SetNextItemWidth(-1);
    ImGui::InputText("##direct_ip", l.direct_ip, sizeof l.direct_ip);
    ImGui::TextUnformatted("Port");
    ImGui::SetNextItemWidth(120);
    ImGui::InputText("##direct_port", l.direct_port, sizeof l.direct_port, ImGuiInputTextFlags_CharsDecimal);
    ImGui::TextUnformatted("Password (optional)");
    ImGui::SetNextItemWidth(-1);
    ImGui::InputText("##direct_password", l.direct_password, sizeof l.direct_password, ImGuiInputTextFlags_Password);
    if (l.direct_status[0]) ImGui::TextColored(col(t.bad), "%s", l.direct_status);
    if (ui_button("Cancel##direct", 110)) {
        l.join_direct_open = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    // The operation is tested after the button has been drawn, so the button is visible even where
    // pressing it can do nothing.
    if (button_enabled("Join Direct##go", l.direct_ip[0] && lobby_port_text_valid(l.direct_port), 140) && ops &&
        ops->join_lobby) {
        char id[160], bind[32];
        std::snprintf(id, sizeof id, "lan:%s:%s", l.direct_ip, l.direct_port);
        if (udp_bind_address(bind, sizeof bind) != 0) {
            text_copy(l.direct_status, sizeof l.direct_status, "No free UDP port near 7778. Try again.");
        } else {
            const int rc = ops->join_lobby(ops->user, id, l.direct_password, bind);
            if (rc == 0) {
                l.lan = true;
                std::snprintf(l.joined_address, sizeof l.joined_address, "%s:%s", l.direct_ip, l.direct_port);
                // No lobby record exists on this path to give a size, so the room starts with the
                // game's player count held to 2 to 8. read_seats replaces it once the host reports
                // more than one seat.
                l.room_seats = std::clamp(m->player_count, 2, 8);
                l.direct_status[0] = '\0';
                l.public_asked = false;
                l.join_direct_open = false;
                ImGui::CloseCurrentPopup();
            } else if (rc == -2) {
                text_copy(l.direct_status, sizeof l.direct_status, "Incorrect password.");
            } else if (rc == -3) {
                text_copy(l.direct_status, sizeof l.direct_status,
                          "No response from that IP:port. Check the host is in the LAN waiting room, UDP is "
                          "forwarded, and the firewall allows the game port.");
            } else {
                text_copy(l.direct_status, sizeof l.direct_status,
                          "Could not join (lobby full, already started, or game/version mismatch).");
            }
        }
    }
    ImGui::EndPopup();
}

// Second half of joining a locked lobby from the list. join_from_list has stored the index and
// cleared the password; a wrong password leaves the popup open for another try.
void lobby_join_password_popup(LauncherModel* m, const Theme& t) {
    LobbyState& l = m->lobby;
    if (!ui_begin_modal("Join Lobby", l.join_password_open, 0)) return;
    const NetplayOps* ops = lobby_ops(m);
    ImGui::TextUnformatted("Password");
    ImGui::SetNextItemWidth(320);
    ImGui::InputText("##join_password", l.password, sizeof l.password, ImGuiInputTextFlags_Password);
    if (l.status[0]) ImGui::TextColored(col(t.bad), "%s", l.status);
    if (ui_button("Cancel##join_password", 110)) {
        l.join_password_open = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (ui_button("Join", 110) && ops) {
        LobbyInfo info;
        char bind[32];
        // The entry is fetched again because the list keeps being updated while the popup is open,
        // and the lobby may have closed in the meantime.
        if (!fetch_lobby(ops, l.selected, &info)) {
            set_status(m, "Selected lobby is no longer available.");
        } else if (udp_bind_address(bind, sizeof bind) != 0) {
            set_status(m, "No free UDP port near 7778. Try again.");
        } else if (ops->join_lobby) {
            const int rc = ops->join_lobby(ops->user, info.id, l.password, bind);
            if (rc == 0) {
                joined(m, info);
                l.status[0] = '\0';
                l.join_password_open = false;
                ImGui::CloseCurrentPopup();
            } else if (rc == -2) {
                // The status line is shared with the list page and drawn above the buttons, so an
                // error set here shows up in this popup on the next frame.
                set_status(m, "Incorrect password.");
            } else if (rc == -3) {
                set_status(m, "No LAN/Direct IP lobby at that address.");
            } else {
                set_status(m, "Could not join lobby.");
            }
        }
    }
    ImGui::EndPopup();
}

// ---- the room ----

struct Seats {
    // Indexed by seat number, not by order of joining. An empty name marks an open seat, and the
    // other fields of such an entry mean nothing.
    LobbyMember seat[8];
    // From 2 to 8, as read_seats clamps it; the loops over `seat` rely on it to stay inside the
    // array.
    int n;
    bool host;  // this player hosts
    bool linked;
    int taken() const {
        int k = 0;
        for (int i = 0; i < n; ++i) k += seat[i].name[0] != '\0';
        return k;
    }
    // Looks only at occupied seats, so open ones never hold up the start. The Play button stays
    // disabled while this is true.
    bool mods_waiting() const {
        for (int i = 0; i < n; ++i)
            if (seat[i].name[0] && !seat[i].mods_ready) return true;
        return false;
    }
};

// Takes a snapshot of the room for one frame, so the tables, the BIOS note and the Play button all
// work from the same data. Operations the host lacks are read as zero or false.
Seats read_seats(const LauncherModel* m, const NetplayOps* ops) {
    Seats s{};
    s.host = ops->is_host && ops->is_host(ops->user);
    const int sc = ops->seat_count ? ops->seat_count(ops->user) : 0;
    // Three sources in order: the host's seat count if above 1, the size remembered from joining,
    // then the game's player count. With 0, 0 and 1 the result is 1, which the clamp raises to 2.
    int n = sc > 1 ? std::min(sc, 8) : m->lobby.room_seats ? m->lobby.room_seats : m->player_count;
    s.n = std::clamp(n, 2, 8);
    const int count = ops->member_count ? ops->member_count(ops->user) : 0;
    for (int i = 0; i < count && ops->member_info; ++i) {
        LobbyMember r{};
        if (!ops->member_info(ops->user, i, &r)) continue;
        r.name[sizeof r.name - 1] = '\0';
        // The seat number indexes an array of 8, so a member with any other value is left out. If
        // two members report the same seat, the later one replaces the earlier.
        if (r.seat < 0 || r.seat > 7) continue;
        s.seat[r.seat] = r;
    }
    // Two consoles with two players each need four seats, so a smaller room is always drawn as one
    // table, whatever the link operations say.
    s.linked = s.n >= 4 && ((ops->link_mode && ops->link_mode(ops->user) == 1) ||
                            (ops->link_lobby && ops->link_lobby(ops->user)));
    return s;
}

void lobby_field_readonly(const char* id, const char* text, float width) {
    // InputText needs a writable buffer even when it is read-only, so the text is copied. Using an
    // input field rather than a label lets the player select and copy an address.
    char buf[256];
    text_copy(buf, sizeof buf, text);
    const ImVec4 f = ImGui::GetStyleColorVec4(ImGuiCol_FrameBg);
    // The frame is darkened to 65 percent of the theme's colour so that it does not look editable;
    // its alpha is kept.
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(f.x * 0.65f, f.y * 0.65f, f.z * 0.65f, f.w));
    ImGui::SetNextItemWidth(width);
    ImGui::InputText(id, buf, sizeof buf, ImGuiInputTextFlags_ReadOnly);
    ImGui::PopStyleColor();
}

// Draws one seat and carries out what is done to it: dragging, dropping and kicking. Changes go to
// the host's operations and `s` is left as it is, so the table shows them only when a later
// snapshot does.
void lobby_member_row(LauncherModel* m, const Theme& t, const NetplayOps* ops, const Seats& s, int seat) {
    const LobbyMember& r = s.seat[seat];
    const bool taken = r.name[0] != '\0';
    // All rows use the same widget labels, and the seat number pushed here keeps their ids apart.
    // The matching PopID is at the end, so an early return in between would unbalance the stack.
    ImGui::PushID(seat);
    ImGui::TableNextRow(0, 42);
    ImGui::TableSetColumnIndex(0);
    // The drag handle: three short lines.
    const bool draggable =
        taken && ((s.host && ops->move_member) || (r.local && (ops->move_to_seat || ops->ask_swap)));
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::InvisibleButton("##handle", ImVec2(24, 30));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImU32 lc = ImGui::GetColorU32(col(draggable ? t.text : t.text_muted));
    for (int k = 0; k < 3; ++k) dl->AddLine(ImVec2(p.x + 4, p.y + 9 + 6 * k), ImVec2(p.x + 20, p.y + 9 + 6 * k), lc, 2);
    // The host can drag any taken seat, everyone else only their own. The payload is the bare seat
    // number as an int32_t, which the drop code below copies back with the same type and size.
    if (draggable && ImGui::BeginDragDropSource(ImGuiDragDropFlags_SourceAllowNullID)) {
        const int32_t from = seat;
        ImGui::SetDragDropPayload("NETPLAY_MEMBER_SLOT", &from, sizeof from);
        ImGui::Text("P%d  %s  %s", seat + 1, r.name, r.host ? "Host" : "Connected");
        ImGui::EndDragDropSource();
    }
    ImGui::TableSetColumnIndex(1);
    ImGui::Text("P%d", seat + 1);
    ImGui::TableSetColumnIndex(2);
    // The drop area below covers the whole row and moves the cursor on. The position is kept so
    // that the player's name can be drawn on top of it.
    const ImVec2 name_at = ImGui::GetCursorPos();
    // The whole row takes a dropped seat.
    ImGui::Selectable("##member_row_drop", false, ImGuiSelectableFlags_SpanAllColumns | ImGuiSelectableFlags_AllowItemOverlap,
                      ImVec2(0, 30));
    if (ImGui::BeginDragDropTarget()) {
        if (const ImGuiPayload* pl = ImGui::AcceptDragDropPayload("NETPLAY_MEMBER_SLOT")) {
            int32_t from = -1;
            std::memcpy(&from, pl->Data, sizeof from);
            if (from >= 0 && from < 8 && from != seat) {
                const LobbyMember& src = s.seat[from];
                // The host moves other players directly. Dragging oneself, as host or guest, is a
                // request instead: a swap if the target is taken, a move if it is open. Dragging
                // your own P1 onto an occupied P3 therefore asks P3 first.
                if (s.host && !src.local && ops->move_member) {
                    ops->move_member(ops->user, from, seat);
                } else if (src.local) {
                    char msg[160];
                    if (taken) {
                        // Zero means only that the question was sent. The other player's answer
                        // arrives later through swap_status, which the room popup shows.
                        if (!ops->ask_swap || ops->ask_swap(ops->user, seat) != 0) {
                            std::snprintf(msg, sizeof msg, "Could not ask %s to swap seats.", r.name);
                            set_status(m, msg);
                        }
                    } else if (!ops->move_to_seat || ops->move_to_seat(ops->user, seat) != 0) {
                        std::snprintf(msg, sizeof msg, "Could not move to P%d (seat refused by the host).", seat + 1);
                        set_status(m, msg);
                    }
                }
            }
        }
        ImGui::EndDragDropTarget();
    }
    ImGui::SetCursorPos(name_at);
    if (taken) ImGui::TextUnformatted(r.name);
    else ImGui::TextColored(col(t.text_muted), "Open slot");
    ImGui::TableSetColumnIndex(3);
    ImGui::TextUnformatted(taken ? (r.host ? "Host" : "Connected") : "Waiting");
    if (taken && r.bios_known) {
        char tip[64];
        std::snprintf(tip, sizeof tip, "BIOS: %s%s", r.uses_openbios ? "OpenBIOS" : "SCPH-1001",
                      r.has_scph1001 ? "" : " (no SCPH dump)");
        // The hover test refers to the last item drawn, which is the status text. Anything drawn
        // in between would take over the tooltip.
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tip);
    }
    ImGui::TableSetColumnIndex(4);
    // A negative latency means that there is no measurement. The player's own row shows a dash as
    // well, as do open seats.
    if (!taken || r.local || r.latency_ms < 0) ImGui::TextUnformatted(EM_DASH);
    else ImGui::Text("%d ms", r.latency_ms);
    ImGui::TableSetColumnIndex(5);
    // No boot glyph in the launcher's fonts (they stop at U+FFFF): a heavy cross.
    const bool can_kick = s.host && taken && !r.host && ops->kick;
    // The call needs no null check of its own: the operation pointer is part of can_kick, and
    // button_enabled returns false while that is false.
    if (button_enabled("\xE2\x9C\x96##kick", can_kick, 36)) ops->kick(ops->user, seat);
    // The reasons are tested from the most general to the most specific. The last one is left for
    // a host looking at an open seat or lacking the kick operation.
    if (can_kick) ui_item_tooltip_delayed("Kick player");
    else if (!s.host) ui_item_tooltip_delayed("Only the host can kick");
    else if (taken && r.host) ui_item_tooltip_delayed("Cannot kick the host");
    else ui_item_tooltip_delayed("Kick unavailable");
    ImGui::PopID();
}

// Draws the seats from `first` up to but not including `end`. A linked room calls it twice, with 0
// to 2 and 2 to 4, and the differing ids keep ImGui's state of the two tables apart.
void lobby_member_table(LauncherModel* m, const Theme& t, const NetplayOps* ops, const Seats& s, const char* id,
                        int first, int end) {
    if (!ImGui::BeginTable(id, 6, ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH)) return;
    ImGui::TableSetupColumn("##move", ImGuiTableColumnFlags_WidthFixed, 32);
    ImGui::TableSetupColumn("Slot", ImGuiTableColumnFlags_WidthFixed, 40);
    ImGui::TableSetupColumn("Player", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn("Status", ImGuiTableColumnFlags_WidthFixed, 100);
    ImGui::TableSetupColumn("Latency", ImGuiTableColumnFlags_WidthFixed, 72);
    ImGui::TableSetupColumn("Kick", ImGuiTableColumnFlags_WidthFixed, 56);
    ImGui::TableHeadersRow();
    for (int seat = first; seat < end; ++seat) lobby_member_row(m, t, ops, s, seat);
    ImGui::EndTable();
}

// Loads the values in force before the popup opens, so it does not show old edits. The limits are
// the same as in the popup, and where an operation is missing the model's value stays.
void open_room_settings(LauncherModel* m, const NetplayOps* ops) {
    LobbyState& l = m->lobby;
    if (ops->input_delay) l.input_delay = std::clamp(ops->input_delay(ops->user), 2, 20);
    if (ops->input_prediction) l.prediction = std::clamp(ops->input_prediction(ops->user), 2, 16);
    if (ops->rollback_enabled) l.rollback = ops->rollback_enabled(ops->user) != 0;
    // Relay settings are read only for online rooms; in a LAN room the model keeps what it had.
    if (!l.lan) {
        if (ops->relay_flag) l.relay = ops->relay_flag(ops->user) != 0;
        if (ops->turn_forced) l.relay_forced = ops->turn_forced(ops->user) != 0;
    }
    l.room_settings_open = true;
}

void room_settings_popup(LauncherModel* m, const Theme& t, const NetplayOps* ops) {
    LobbyState& l = m->lobby;
    if (!ui_begin_modal("Lobby Settings", l.room_settings_open, 480)) return;
    // The box asks the opposite of what is stored, so it works on an inverted copy, which is
    // turned back before it is saved.
    bool disable_rollback = !l.rollback;
    if (ImGui::Checkbox("Disable Rollback", &disable_rollback)) {
        l.rollback = !disable_rollback;
        if (ops->set_rollback_enabled) ops->set_rollback_enabled(ops->user, l.rollback ? 1 : 0);
    }
    ui_item_tooltip_delayed("Rollback replays late inputs; turning it off waits for every input (delay-based sync).");

    ImGui::TextUnformatted("Manual Input Delay");
    ImGui::SameLine();
    ImGui::TextColored(col(t.text_muted), "(frames)");
    ImGui::Checkbox("##manual_input_delay", &l.manual_delay);
    ImGui::SameLine();
    ImGui::BeginDisabled(!l.manual_delay);
    ImGui::SetNextItemWidth(140);
    // The typed value is clamped before it is passed on, so the host gets 2 for a typed 1 and 20
    // for a typed 25. While the manual box is off the field is disabled, and play() replaces the
    // value with an automatic one.
    if (ImGui::InputInt("##lobby_input_delay", &l.input_delay) || ImGui::IsItemDeactivatedAfterEdit()) {
        l.input_delay = std::clamp(l.input_delay, 2, 20);
        if (ops->set_input_delay) ops->set_input_delay(ops->user, l.input_delay);
    }
    ImGui::EndDisabled();
    ImGui::SameLine();
    ImGui::TextDisabled("?##input_delay_help");
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("Automatic: chosen at Play from the highest peer latency (3 frames below 50 ms up to 10; "
                          "at least 6 through a relay). Without rollback: latency / 33 ms + 3, at most 20.");

    // This outer block greys out everything about prediction while rollback is off; the inner one
    // depends on the manual box alone. Each needs its own EndDisabled.
    ImGui::BeginDisabled(!l.rollback);
    ImGui::TextUnformatted("Manual Input Prediction");
    ImGui::SameLine();
    ImGui::TextColored(col(t.text_muted), "(frames)");
    ImGui::Checkbox("##manual_input_prediction", &l.manual_prediction);
    ImGui::SameLine();
    ImGui::BeginDisabled(!l.manual_prediction);
    ImGui::SetNextItemWidth(140);
    if (ImGui::InputInt("##lobby_input_prediction", &l.prediction) || ImGui::IsItemDeactivatedAfterEdit()) {
        l.prediction = std::clamp(l.prediction, 2, 16);
        if (ops->set_input_prediction) ops->set_input_prediction(ops->user, l.prediction);
    }
    ImGui::EndDisabled();
    ImGui::SameLine();
    ImGui::TextDisabled("?##input_prediction_help");
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("How many frames rollback may run ahead of the inputs it has. Automatic: delay + 4, "
                          "6 to 16.");
    ImGui::EndDisabled();

    if (m->profile == system_profile_psx() && m->player_count > 2 &&
        (m->pad_types_per_player || m->fixed_pad_type != 2)) {
        // The value agreed for the match takes precedence over this player's own setting, which is
        // used only where the host has no such operation. A change is written to both.
        bool analog = ops->match_multitap_analog ? ops->match_multitap_analog(ops->user) != 0
                                                 : m->settings.multitap_analog != 0;
        if (ImGui::Checkbox("Multitap analog (hack)", &analog)) {
            m->settings.multitap_analog = analog ? 1 : 0;
            if (ops->set_match_multitap_analog) ops->set_match_multitap_analog(ops->user, analog ? 1 : 0);
        }
        ui_item_tooltip_delayed("Allow DualShock sticks on multitap seats for everyone in this match.");
    }
    if (ui_button("Close##lobby_settings", 110)) {
        l.room_settings_open = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

// Reads a text field at a fixed place in the raw record. The field may fill its whole length
// without an end mark, so it is copied and terminated first. At most 159 bytes are taken, and the
// caller must make sure that `at` plus `len` lies within the record.
void read_text_at(const LobbyRequiredMod& r, size_t at, size_t len, char* out, size_t size) {
    char buf[160];
    const size_t n = std::min(len, sizeof buf - 1);
    std::memcpy(buf, r.bytes + at, n);
    buf[n] = '\0';
    text_copy(out, size, buf);
}
int32_t read_i32_at(const LobbyRequiredMod& r, size_t at) {
    int32_t v = 0;
    // Copied rather than read through a cast pointer, as the bytes need not be aligned for an
    // int32_t and a cast would break the aliasing rules.
    std::memcpy(&v, r.bytes + at, sizeof v);
    return v;
}

// The host picks the mods here, while a guest sees the required set and can fetch what is missing.
// Both share the status line and the Close button at the end.
void room_mods_popup(LauncherModel* m, const Theme& t, const NetplayOps* ops, bool host) {
    LobbyState& l = m->lobby;
    if (!ui_begin_modal("Lobby Mods", l.room_mods_open, 560)) return;
    if (host) {
        ImGui::TextWrapped("Everyone in this lobby runs the mods you pick here.");
        // The host program is told only when the choice has really changed, so that drawing the
        // popup does not announce the same set on every frame.
        if (mods_draw_lobby_choice(m, t) && ops->mods_changed) ops->mods_changed(ops->user);
    } else {
        ImGui::TextWrapped("The host picks this lobby's mods. You will run this set when the match starts.");
        const int count = ops->required_mod_count ? ops->required_mod_count(ops->user) : 0;
        bool image_mismatch = false;
        int missing = 0;
        if (ImGui::BeginChild("##lobby_plan_list", ImVec2(0, 200), true)) {
            if (count <= 0) ImGui::TextColored(col(t.text_muted), "The host has not enabled any mods " EM_DASH " vanilla match.");
            for (int i = 0; i < count && ops->required_mod_info; ++i) {
                LobbyRequiredMod r{};
                if (!ops->required_mod_info(ops->user, i, &r)) continue;
                char first[64], second[128], status[96];
                // The fields lie back to back in the record: 96 + 32 = 128, 128 + 64 = 192, the
                // four-byte flag ends at 196, and 196 + 96 = 292, where the next flag starts.
                // Changing one length means moving all that follow.
                read_text_at(r, 128, 64, first, sizeof first);
                read_text_at(r, 96, 32, second, sizeof second);
                read_text_at(r, 196, 96, status, sizeof status);
                const bool installed = read_i32_at(r, 192) != 0;
                if (!installed) {
                    ++missing;
                    // The mismatch is recognised by the word "image" in the status text, so
                    // rewording that text on the host side would silently remove the hint below.
                    if (std::strstr(status, "image")) image_mismatch = true;
                }
                ImGui::PushID(i);
                ImGui::TextColored(col(installed ? t.ok : t.bad), "%s", installed ? "OK" : "--");
                ImGui::SameLine();
                ImGui::TextUnformatted(first);
                ImGui::TextColored(col(t.text_muted), "%s%s%s%s", second, installed ? "" : "  " EM_DASH " ",
                                   installed ? "" : (status[0] ? status : "not installed"),
                                   read_i32_at(r, 292) ? "  [built-in]" : "");
                ImGui::PopID();
            }
        }
        // Unlike most Begin calls in ImGui, BeginChild needs its EndChild even when it returned
        // false, which is why this stands outside the if.
        ImGui::EndChild();
        // The host's own count is preferred; the number of entries found missing above is used
        // only when it offers none.
        const int unavailable = ops->unavailable_mod_count ? ops->unavailable_mod_count(ops->user) : missing;
        if (unavailable > 0) {
            ImGui::TextColored(col(t.bad), "%d mod(s) unavailable. The match cannot start until they are.",
                               unavailable);
            if (image_mismatch)
                ImGui::TextWrapped("One or more mods target a different dump of this game than yours. Downloading "
                                   "will not help " EM_DASH " the host and you need the same disc image.");
            ImGui::TextWrapped("Downloading runs the host's code on your machine. Only accept mods from a host you "
                               "trust.");
            // Anything from 100 up means that no download is running, and so does a missing
            // operation, so the button is offered. Lower values show the bar instead: 40 fills it
            // to 0.4, and a negative value is drawn as 0.
            const int progress = ops->download_progress ? ops->download_progress(ops->user) : 100;
            if (progress > 99) {
                if (ui_button("Download from host")) {
                    if (!ops->start_download || ops->start_download(ops->user) != 0) {
                        text_copy(m->mods_status, sizeof m->mods_status,
                                  "Could not start the download " EM_DASH
                                  " ask the host to re-open the lobby, or install the mods manually.");
                        m->mods_status_ok = false;
                    }
                }
            } else {
                ImGui::ProgressBar(std::clamp(progress, 0, 100) / 100.0f, ImVec2(300, 0));
                ImGui::SameLine();
                if (ui_button("Cancel##download") && ops->cancel_download) ops->cancel_download(ops->user);
            }
            char error[160] = "";
            if (ops->transfer_error && ops->transfer_error(ops->user, error, sizeof error)) {
                error[sizeof error - 1] = '\0';
                if (error[0]) ImGui::TextColored(col(t.bad), "Transfer failed: %s", error);
            }
        } else if (count > 0) {
            ImGui::TextColored(col(t.ok), "You have every mod this lobby needs.");
        }
    }
    if (m->mods_status[0]) ImGui::TextColored(col(t.bad), "%s", m->mods_status);
    if (ui_button("Close##lobby_mods", 110)) {
        l.room_mods_open = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

// Asks on every frame whether another player wants this seat. The answer itself is the popup's
// open flag, so the question goes away when the request is withdrawn without an answer.
void swap_popup(const NetplayOps* ops) {
    char name[64] = "";
    int seat = -1;
    const bool asked = ops->incoming_swap && ops->incoming_swap(ops->user, name, sizeof name, &seat);
    if (!ui_begin_modal("Swap seats?", asked, 0)) return;
    // The name was filled in by the host program, so it is terminated here before it is printed.
    name[sizeof name - 1] = '\0';
    ImGui::Text("%s wants to swap seats with you.", name[0] ? name : "Another player");
    if (seat >= 0 && seat < 8) ImGui::Text("They are in P%d; you would move there.", seat + 1);
    if (ui_button("Swap", 120)) {
        if (ops->answer_swap) ops->answer_swap(ops->user, 1);
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (ui_button("Keep my seat", 120)) {
        if (ops->answer_swap) ops->answer_swap(ops->user, 0);
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

// Fixes the match settings and asks the host program to start. The order matters: the delay is
// worked out from latency and rollback, the prediction from that delay, and all of them are set
// before start_match is called.
void play(LauncherModel* m, const NetplayOps* ops, const Seats& s) {
    LobbyState& l = m->lobby;
    if (ops->set_rollback_enabled) ops->set_rollback_enabled(ops->user, l.rollback ? 1 : 0);
    // Starting at 0 means that unknown latencies, which are negative, have no effect. Peers at 40,
    // -1 and 85 ms give 85, and the slowest one sets the delay for all.
    int highest = 0;
    for (int i = 0; i < s.n; ++i)
        if (s.seat[i].name[0] && !s.seat[i].local) highest = std::max(highest, s.seat[i].latency_ms);
    if (!l.manual_delay && ops->set_input_delay) {
        // The host's current relay state counts for more than the copy in the model, which is
        // refreshed only when the settings popup opens.
        const bool relay = ops->turn_forced ? ops->turn_forced(ops->user) != 0 : l.relay_forced;
        l.input_delay = lobby_auto_delay(highest, l.rollback, relay);
        ops->set_input_delay(ops->user, l.input_delay);
    }
    if (l.rollback && !l.manual_prediction && ops->set_input_prediction) {
        // Uses the delay as it stands now, be it the automatic one from just above or one entered
        // by hand.
        l.prediction = lobby_auto_prediction(l.input_delay);
        ops->set_input_prediction(ops->user, l.prediction);
    }
    // The || binds more tightly than the ?:, so this sends 1 when no mod is unavailable or the
    // host cannot tell, and 0 otherwise.
    if (ops->set_ready)
        ops->set_ready(ops->user, !ops->unavailable_mod_count || ops->unavailable_mod_count(ops->user) == 0 ? 1 : 0);
    if (!ops->start_match || ops->start_match(ops->user, &m->settings) != 0) {
        set_status(m, "Could not start lobby (need at least two players, or server rejected start).");
        return;
    }
    l.status[0] = '\0';
    // If the start is already pending, the handoff happens at once. Otherwise the message stays up
    // and pump_once hands off in a later frame.
    if (ops->start_pending && ops->start_pending(ops->user)) lobby_start_handoff(m);
    else set_status(m, "Starting match" ELLIPSIS);
}

// Whether the room shows follows from the host's state, not from an open flag: it appears once
// in_lobby reports a room and closes when that ends, for example after a kick.
void lobby_room_popup(LauncherModel* m, const Theme& t) {
    const NetplayOps* ops = lobby_ops(m);
    if (!ops) return;
    LobbyState& l = m->lobby;
    // The pump comes before in_lobby is read, so that a room that ended in this frame is not drawn
    // once more.
    pump_once(m);
    const bool in_room = ops->in_lobby ? ops->in_lobby(ops->user) != 0 : l.lan;
    if (!in_room) {
        l.lan = false;
        // Cleared so that the nested popups do not spring open again when the player enters the
        // next room.
        l.room_settings_open = l.room_mods_open = false;
        l.public_asked = false;
        // Called with false although nothing is drawn, to let the modal close if it was still open
        // from the previous frame.
        ui_begin_modal("LOBBY", false, 0);
        return;
    }
    if (!ui_begin_modal("LOBBY", true, 640)) return;
    if (l.lan) {
        char ip[96] = "", port[16] = "";
        text_copy(ip, sizeof ip, l.joined_address);
        // Splits at the last colon, since an address may itself contain colons. Without one the
        // whole text is the address and the port field stays empty.
        if (char* c = std::strrchr(ip, ':')) {
            text_copy(port, sizeof port, c + 1);
            *c = '\0';
        }
        if (ImGui::BeginTable("##lobby_lan_conn", 2, ImGuiTableFlags_SizingStretchProp)) {
            ImGui::TableSetupColumn("LAN IP Address", ImGuiTableColumnFlags_WidthStretch);
            ImGui::TableSetupColumn("Port", ImGuiTableColumnFlags_WidthFixed, 110);
            ImGui::TableHeadersRow();
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            lobby_field_readonly("##lobby_ip", ip, -1);
            ImGui::TableSetColumnIndex(1);
            lobby_field_readonly("##lobby_port", port, -1);
            ImGui::EndTable();
        }
        // The flag is set before the call, so the question is put once per room and not on every
        // frame, even when it fails. Joining, hosting and leaving reset it.
        if (!l.public_asked) {
            l.public_asked = true;
            char address[64] = "";
            if (ops->public_address && ops->public_address(ops->user, address, sizeof address)) {
                address[sizeof address - 1] = '\0';
                text_copy(l.public_ip, sizeof l.public_ip, address);
            } else {
                text_copy(l.public_ip, sizeof l.public_ip, "Unavailable");
            }
        }
        ImGui::TextUnformatted("Public IP Address");
        ImGui::SameLine();
        ImGui::TextDisabled("?");
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("Players outside your network join with this address; forward the UDP port on your "
                              "router to this PC first.");
        lobby_field_readonly("##lobby_public_ip", l.public_ip, 300);
    } else {
        const char* url = ops->lobby_server_url ? ops->lobby_server_url(ops->user) : nullptr;
        // Falls back from the URL in use to the one in the model, then to a plain description, so
        // the field is never blank.
        if (!url || !url[0]) url = l.server_url[0] ? l.server_url : "lobby server";
        ImGui::TextUnformatted("Lobby Server");
        lobby_field_readonly("##lobby_server", url, -1);
    }
    if (m->mods_api) {
        char summary[200];
        mods_lobby_summary(m, summary, sizeof summary);
        ImGui::TextColored(col(t.text_muted), "%s", summary);
    }

    const Seats s = read_seats(m, ops);
    if (s.linked) {
        ImGui::TextUnformatted("PSX-Link lobby " EM_DASH " two linked consoles, 2 players each");
        ImGui::TextColored(col(t.text_muted), "Console A " EM_DASH " Players 1 & 2");
        lobby_member_table(m, t, ops, s, "lobby_players_a", 0, 2);
        ImGui::TextColored(col(t.text_muted), "Console B " EM_DASH " Players 3 & 4");
        lobby_member_table(m, t, ops, s, "lobby_players_b", 2, std::min(s.n, 4));
        // Seats 2 and 3 are P3 and P4, the pair on the second console.
        if (!s.seat[2].name[0] && !s.seat[3].name[0])
            ImGui::TextWrapped("Console B is empty " EM_DASH " the match will start as a standard 2-player race.");
    } else {
        lobby_member_table(m, t, ops, s, "lobby_players", 0, s.n);
    }

    const LobbyMember* host_seat = nullptr;
    // Stays true only if every occupied seat is known to have the dump. A player whose BIOS is not
    // yet known counts as lacking it.
    bool all_scph = true;
    for (int i = 0; i < s.n; ++i) {
        if (!s.seat[i].name[0]) continue;
        if (s.seat[i].host) host_seat = &s.seat[i];
        if (!s.seat[i].bios_known || !s.seat[i].has_scph1001) all_scph = false;
    }
    if (host_seat) {
        const char* note = "\nNote: Save states are not cross compatible with SCPH1001 and OpenBIOS sessions";
        // The host's choice is tested first: if it is OpenBIOS or still unknown, the others do not
        // matter. Only after that does one player without the dump decide between the two
        // remaining texts. No note appears while no host seat is known.
        if (!host_seat->bios_known || host_seat->uses_openbios)
            ImGui::TextWrapped("Host has selected OpenBIOS for this session.%s", note);
        else if (all_scph) ImGui::TextWrapped("All users agree on proprietary BIOS SCPH1001.bin for this session.%s", note);
        else ImGui::TextWrapped("1 or more users lacks proprietary BIOS, using OpenBIOS for this session instead.%s",
                                note);
    }

    if (ui_button("Leave Lobby", 140)) {
        l.lan = false;
        l.room_settings_open = l.room_mods_open = false;
        // Zero makes read_seats ignore this room's size, so the next room does not inherit it.
        l.room_seats = 0;
        l.public_asked = false;
        if (ops->leave_lobby) ops->leave_lobby(ops->user);
        ImGui::CloseCurrentPopup();
        // The early return has to close the popup scope itself. Going on would draw and act on a
        // snapshot of a room that has just been left.
        ImGui::EndPopup();
        return;
    }
    if (s.host) {
        ImGui::SameLine();
        if (ui_button("Settings##lobby", 110)) open_room_settings(m, ops);
    }
    if (m->mods_api) {
        ImGui::SameLine();
        if (ui_button(s.host ? "Mods##lobby" : "View Mods", 120)) l.room_mods_open = true;
        ui_item_tooltip_delayed(s.host ? "Pick the mods everyone in this lobby will run"
                                       : "See the mods the host has enabled for this lobby");
    }
    if (s.host) {
        ImGui::SameLine();
        // Both conditions come from this frame's snapshot. The shortage of players is explained
        // first, and the mods are mentioned only once two seats are taken.
        const bool enough = s.taken() >= 2, waiting = s.mods_waiting();
        if (button_enabled("\xE2\x96\xB6 Play##lobby", enough && !waiting, 120)) play(m, ops, s);
        if (!enough) ui_item_tooltip_delayed("Waiting for another player to join");
        else if (waiting) ui_item_tooltip_delayed("Waiting for every player to install this lobby's mods");
    }
    if (l.status[0]) ImGui::TextColored(col(t.bad), "%s", l.status);

    if (m->mods_api && ops->required_mod_count) {
        if (ops->required_mod_count(ops->user) > 0) {
            if (s.mods_waiting()) {
                char names[256] = "";
                for (int i = 0; i < s.n; ++i) {
                    const LobbyMember& r = s.seat[i];
                    // The host is left out of the names although mods_waiting counts every seat.
                    // If the host alone is not ready, the list is empty and the text falls back to
                    // "another player".
                    if (!r.name[0] || r.host || r.mods_ready) continue;
                    // strncat takes the number of characters to add, not the buffer size, and
                    // writes the end mark on top of that; hence the free space less one. A list
                    // that is too long is cut off.
                    if (names[0]) std::strncat(names, ", ", sizeof names - std::strlen(names) - 1);
                    std::strncat(names, r.name, sizeof names - std::strlen(names) - 1);
                }
                ImGui::TextWrapped("Waiting on: %s " EM_DASH " this lobby's mods are not confirmed installed there yet. "
                                   "They can open 'View Mods' to download them from the host. The match cannot start "
                                   "until then.",
                                   names[0] ? names : "another player");
            } else {
                ImGui::TextWrapped("All players have this lobby's mods installed and are ready.");
            }
            ImGui::TextColored(col(t.text_muted), "Mods are code that runs on your machine. Only download them from a "
                                                  "host you trust.");
        } else {
            ImGui::TextColored(col(t.text_muted), "No mods required " EM_DASH " vanilla match.");
        }
    }

    const int swap = ops->swap_status ? ops->swap_status(ops->user) : 0;
    // 1 means still waiting, -1 refused and 2 finished. A refusal stays until the player presses
    // OK, while a finished swap is cleared at once because the table already shows its result.
    if (swap == 1) {
        ImGui::TextColored(col(t.text_muted), "Waiting for the other player to accept the seat swap" ELLIPSIS);
    } else if (swap == -1) {
        ImGui::TextColored(col(t.bad), "That player kept their seat.");
        ImGui::SameLine();
        if (ui_button("OK##swapres") && ops->clear_swap_status) ops->clear_swap_status(ops->user);
    } else if (swap == 2 && ops->clear_swap_status) {
        ops->clear_swap_status(ops->user);
    }
    // These popups have to be drawn before the room's EndPopup. ImGui stacks a modal on the one it
    // is opened within, and outside that scope they would compete with the room instead of lying
    // on top of it.
    swap_popup(ops);
    room_settings_popup(m, t, ops);
    if (m->mods_api) room_mods_popup(m, t, ops, s.host);
    ImGui::EndPopup();
}

}  // namespace

// ---- page 3 ----

void lobby_enter(LauncherModel* m) {
    if (!lobby_ops(m)) return;
    // Makes the list page connect when it is next drawn. The status set below must go on starting
    // with "Connecting", as that page recognises it by this word.
    m->in_lobby = false;
    set_status(m, "Connecting to lobby server" ELLIPSIS);
    launcher_set_page(m, 3);
}

// Draws the lobby list and drives the connection while it is visible. The stored settings are read
// before lobby_connect is first called from here, and the pump runs before the connection state
// and the rows are read.
void lobby_list_page(LauncherModel* m, const Theme& t) {
    const NetplayOps* ops = lobby_ops(m);
    if (!ops) return;
    LobbyState& l = m->lobby;
    if (!g_settings_read) {
        g_settings_read = true;
        network_settings_read(m);
        local_interfaces_refresh(m);
    }
    // The request flag limits this to one automatic prompt, so the popup does not return on every
    // frame while the name is still empty.
    if (!m->settings.player_name[0] && !l.player_name_open && !l.player_name_requested) {
        l.player_name_requested = true;
        open_player_name(m);
    }
    if (!m->in_lobby) {
        lobby_connect(m);
        l.selected = -1;
    }
    pump_once(m);
    const bool connected = ops->is_connected && ops->is_connected(ops->user);
    const bool connecting = ops->is_connecting && ops->is_connecting(ops->user);
    // Only a status that starts with "Connecting" is replaced, so join errors stay readable. It is
    // cleared once connected and turned into an error when the attempt has ended without a
    // connection.
    if (connected && starts_with(l.status, "Connecting")) l.status[0] = '\0';
    else if (!connected && !connecting && m->in_lobby && starts_with(l.status, "Connecting"))
        set_status(m, "Could not reach lobby server.");

    launcher_section_header("LOBBIES");
    if (l.status[0]) ImGui::TextColored(col(t.bad), "%s", l.status);
    if (!ImGui::BeginTable("netplay_lobby_table", 5, ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH))
        return;
    ImGui::TableSetupColumn("Lobby", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn("Game", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn("Players", ImGuiTableColumnFlags_WidthFixed, 80);
    ImGui::TableSetupColumn("Latency", ImGuiTableColumnFlags_WidthFixed, 80);
    ImGui::TableSetupColumn("Join", ImGuiTableColumnFlags_WidthFixed, 80);
    ImGui::TableHeadersRow();
    const int count = ops->lobby_count ? ops->lobby_count(ops->user) : 0;
    // Counts the rows really drawn. Entries that could not be fetched are skipped, so the hint for
    // an empty list can appear even when `count` is above zero.
    int shown = 0;
    const bool ready = model_netplay_ready(m);
    for (int i = 0; i < count; ++i) {
        LobbyInfo info;
        if (!fetch_lobby(ops, i, &info)) continue;
        ++shown;
        ImGui::PushID(i);
        ImGui::TableNextRow(0, 48);
        ImGui::TableSetColumnIndex(0);
        // The row's top is kept because the Selectable takes up the full height and moves the
        // cursor on. Each cell then sets its own position from it: 12 down for text, 8 for the
        // taller button.
        const float y = ImGui::GetCursorPosY();
        if (ImGui::Selectable("##lobby_row", l.selected == i,
                              ImGuiSelectableFlags_SpanAllColumns | ImGuiSelectableFlags_AllowItemOverlap |
                                  ImGuiSelectableFlags_AllowDoubleClick,
                              ImVec2(0, 44))) {
            l.selected = i;
            l.status[0] = '\0';
            // A single click only selects the row; a double click also joins. The overlap flag
            // above lets the Join button keep its own clicks although the row spans all columns.
            if (ImGui::IsMouseDoubleClicked(0)) join_from_list(m, i);
        }
        // Has to follow the Selectable directly, as it refers to the last item drawn.
        ui_record_last_item(info.name[0] ? info.name : "Unnamed lobby");
        ImGui::SetCursorPosY(y + 12);
        const bool link = info.kind == 1;
        ImGui::Text("%s%s", info.name[0] ? info.name : "Unnamed lobby",
                    link && info.locked ? "  [PSX-Link] [locked]"
                    : info.locked       ? "  [locked]"
                    : link              ? "  [PSX-Link]"
                                        : "");
        ImGui::TableSetColumnIndex(1);
        ImGui::SetCursorPosY(y + 12);
        ImGui::TextUnformatted(info.game[0] ? info.game : EM_DASH);
        ImGui::TableSetColumnIndex(2);
        ImGui::SetCursorPosY(y + 12);
        ImGui::Text("%d / %d", info.players, info.max_players);
        ImGui::TableSetColumnIndex(3);
        ImGui::SetCursorPosY(y + 12);
        if (info.latency_ms >= 0) ImGui::Text("%d ms", info.latency_ms);
        else ImGui::TextUnformatted(EM_DASH);
        ImGui::TableSetColumnIndex(4);
        ImGui::SetCursorPosY(y + 8);
        char join[32];
        // The row index behind ## gives each button an id of its own while all of them read
        // "Join".
        std::snprintf(join, sizeof join, "Join##%d", i);
        if (button_enabled(join, ready, 64)) join_from_list(m, i);
        if (!ready) ui_item_tooltip_delayed(disc_message(m, "Mount the supported .cue dump for netplay."));
        ImGui::PopID();
    }
    if (shown == 0) {
        ImGui::TableNextRow(0, 48);
        ImGui::TableSetColumnIndex(0);
        ImGui::TextColored(col(t.text_muted), "No lobbies yet - host one.");
    }
    ImGui::EndTable();
}

void lobby_footer_actions(LauncherModel* m, const Theme& t, float width) {
    (void)t;
    if (!lobby_ops(m)) return;
    // The widgets only record a choice, and the switch at the end carries it out. Both layouts
    // thus share one set of actions, which run outside the menu popup's scope.
    int action = -1;
    // The four buttons take 190 + 170 + 120 + 190 = 670, which leaves 38 for the gaps between them
    // at this width. Anything narrower gets one button with a menu.
    if (width >= 708.0f) {
        if (ui_button("Host Lobby", 190, 46)) action = 0;
        ImGui::SameLine();
        if (ui_button("Network Settings", 170, 46)) action = 1;
        ImGui::SameLine();
        if (ui_button("Refresh", 120, 46)) action = 2;
        ui_item_tooltip_delayed("Reload server lobbies and rescan LAN/Direct IP");
        ImGui::SameLine();
        // Places the last button against the right edge: the content's right end less the button's
        // own width of 190. The two numbers have to change together.
        ImGui::SetCursorPosX(ImGui::GetWindowContentRegionMax().x - 190);
        if (ui_button("Join Direct", 190, 46)) action = 3;
    } else {
        if (ui_button("Actions##np_footer", 160, 46)) ImGui::OpenPopup("##netplay_footer_menu");
        if (ImGui::BeginPopup("##netplay_footer_menu")) {
            if (ImGui::MenuItem("Host Lobby")) action = 0;
            if (ImGui::MenuItem("Network Settings")) action = 1;
            if (ImGui::MenuItem("Refresh")) action = 2;
            if (ImGui::IsItemHovered()) ImGui::SetTooltip("Reload server lobbies and rescan LAN/Direct IP");
            if (ImGui::MenuItem("Join Direct")) action = 3;
            ImGui::EndPopup();
        }
    }
    switch (action) {
        case 0: lobby_host_begin(m); break;
        case 1: network_settings_open(m); break;
        case 2: refresh(m); break;
        case 3: m->lobby.join_direct_open = true; break;
        default: break;
    }
}

void lobby_player_name_button(LauncherModel* m) {
    if (!lobby_ops(m) || m->view != 3) return;
    char label[96];
    std::snprintf(label, sizeof label, "%s##np_name", m->settings.player_name[0] ? m->settings.player_name : "Set player name");
    if (ui_button(label, 170, 34)) open_player_name(m);
}

// Called on every frame whatever page is shown, as each popup decides from its own state whether
// to appear. The room comes last, so that a lobby created or joined in one of the popups above it
// can open in the same frame.
void lobby_popups(LauncherModel* m, const Theme& t) {
    if (!lobby_ops(m)) return;
    player_name_popup(m, t);
    network_settings_popup(m, t);
    lobby_host_popup(m, t);
    lobby_join_direct_popup(m, t);
    lobby_join_password_popup(m, t);
    lobby_room_popup(m, t);
}
