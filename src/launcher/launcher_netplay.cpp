/*
 * Runs the services behind the lobby: it calls the host's netplay operations table, keeps the
 * results in the model's LobbyState and turns a started match into the launcher's Play exit.
 * Functions that need the table get it through lobby_ops, and optional slots are tested before
 * they are called. lobby_model_init wipes LobbyState, so it has to come before
 * network_settings_read fills in the saved values. The address the player prefers passes between
 * the settings file and the interface list through preferred_ip and advertised_ip. The remaining
 * functions work on address texts, UDP ports and delay figures and do not touch the model.
 */
#include "launcher/launcher_netplay.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "launcher/launcher_mod_pages.h"
#include "launcher/launcher_model.h"
#include "platform/file_read.h"
#include "platform/file_write.h"

namespace fs = std::filesystem;

namespace {

// Must stay the parent folder of the file named below, because network_settings_write creates only
// this folder before it replaces the file.
const char* const kSettingsDir = "saves/netplay";
const char* const kSettingsFile = "saves/netplay/network settings";

bool has_text(const char* s) { return s && s[0]; }

}  // namespace

// Value-initialises the whole LobbyState first, so popup flags, passwords and the interface list
// from an earlier use are gone. The model's lobby texts must already be set when this runs.
void lobby_model_init(LauncherModel* m) {
    if (!m) return;
    LobbyState& l = m->lobby;
    l = LobbyState{};
    // The model's lobby texts are the starting values: the lobby named after
    // the player, port 7777, the advertised address still being detected.
    text_copy(l.lobby_name, sizeof l.lobby_name, m->lobby_title);
    text_copy(l.port, sizeof l.port, m->lobby_port);
    text_copy(l.advertised_ip, sizeof l.advertised_ip, m->lobby_status);
    l.selected = -1;
    l.input_delay = 2;
    l.prediction = 6;
    l.rollback = true;
    l.max_players = m->lobby_max_players;
    text_copy(l.direct_port, sizeof l.direct_port, "7777");
}

// Gives null for a null model, for netplay that is not available and for a missing table alike, so
// callers need a single test before they touch m.
const NetplayOps* lobby_ops(const LauncherModel* m) {
    return m && m->netplay_available ? m->netplay_ops : nullptr;
}

// The player name goes to the component before the connection is opened. An attempt already under
// way is not started again, but the list refresh is requested either way.
void lobby_connect(LauncherModel* m) {
    const NetplayOps* ops = lobby_ops(m);
    if (!ops) return;
    if (m->settings.player_name[0] && ops->set_player_name) ops->set_player_name(ops->user, m->settings.player_name);
    const bool connected = ops->is_connected && ops->is_connected(ops->user);
    const bool connecting = ops->is_connecting && ops->is_connecting(ops->user);
    if (!connected && !connecting && ops->connect_server) ops->connect_server(ops->user);
    if (ops->refresh_lobbies) ops->refresh_lobbies(ops->user);
    m->in_lobby = true;
    // Asks again instead of reusing `connected`, since connect_server may have changed the state.
    // When connected, the previous status text stays.
    if (!(ops->is_connected && ops->is_connected(ops->user)))
        text_copy(m->lobby.status, sizeof m->lobby.status, "Connecting to lobby server\xE2\x80\xA6");
}

// `code` must not be null, as it goes straight to strcmp. The result is `buf` itself, so it lives
// as long as the caller's buffer.
const char* lobby_start_error_text(const char* code, char* buf, size_t size) {
    static const char* const kTexts[][2] = {
        {"need_players", "Need two players before starting."},
        {"missing_endpoints", "Peer connection info missing \xE2\x80\x94 have guests rejoin, then retry Play."},
        {"relay_unavailable",
         "Lobby UDP SFU is unavailable. Fix INPUT_RELAY_* on the lobby server (online matches require it)."},
        {"host_slot_fixed", "Host stays in seat 1. Rearrange guests among the other seats."},
        {"not_host", "Only the host can start the match."},
        {"not_all_ready", "Lobby server is outdated (ready gate). Retry Play, or redeploy corvalink-server main."},
        {"connect_timeout_ice",
         "Online connection timed out. Allow the game through your firewall, then rejoin and retry."},
        {"connect_timeout_lan",
         "LAN connection timed out. Check the address, firewall, and that both players are still in the lobby."},
        {"peer_disconnected", "The other player stopped responding. Rejoin to retry."},
        {"transport_unavailable", "Online transport could not start. This build must include ICE/NAT traversal."},
        {"netplay_start_failed", "Netplay could not start. Check the log and retry."},
        {"disc_mismatch", "Disc dump does not match the host (TOC / tracks). Mount the same supported .cue dump."},
        {"version_mismatch", "Game version does not match the lobby."},
        {"game_mismatch", "This lobby is for a different game."},
    };
    for (const auto& row : kTexts)
        if (std::strcmp(code, row[0]) == 0) {
            text_copy(buf, size, row[1]);
            return buf;
        }
    // An unknown code is shown as it came, cut to the buffer's size, so the player still sees
    // something to report.
    std::snprintf(buf, size, "Lobby error: %s", code);
    return buf;
}

void lobby_show_start_error(LauncherModel* m) {
    const NetplayOps* ops = lobby_ops(m);
    if (!ops || !ops->start_error) return;
    const char* code = ops->start_error(ops->user);
    if (!has_text(code)) return;
    // The text is built in the model before the error is cleared, because `code` points to storage
    // this function does not own.
    lobby_start_error_text(code, m->lobby.status, sizeof m->lobby.status);
    if (ops->clear_start_error) ops->clear_start_error(ops->user);
}

// Leaves quietly while there is no match to start. Only the full path, with a record fetched, mods
// emptied and the request copied, reaches the exit code.
void lobby_start_handoff(LauncherModel* m) {
    const NetplayOps* ops = lobby_ops(m);
    if (!ops || !ops->start_record) return;
    uint8_t record[kLobbyStartRecordSize] = {};
    if (!ops->start_record(ops->user, record)) return;
    // The record's first four bytes land on netplay_chosen below, so zero here means no start flag
    // and nothing to hand over. memcpy reads them without assuming that the byte array is aligned.
    uint32_t first = 0;
    std::memcpy(&first, record, sizeof first);
    if (first == 0) return;
    // Netplay sessions run without mods: the plans are emptied first, and a
    // failure keeps the launcher open with the reason.
    if (m->mods_api && !mods_clear_for_netplay(m)) {
        // mods_status holds the specific reason when there is one; the fixed sentence stands in
        // when it is empty. Returning here leaves the settings, start_accepted and the exit code
        // untouched.
        const std::string status =
            std::string("Cannot start: ") +
            (m->mods_status[0] ? m->mods_status : "this lobby's mods could not be applied on this machine.");
        text_copy(m->lobby.status, sizeof m->lobby.status, status.c_str());
        return;
    }
    // The request area of the settings block runs from the start flag to
    // the pad names; the record goes in verbatim as far as the area holds.
    uint8_t* area = reinterpret_cast<uint8_t*>(&m->settings.netplay_chosen);
    // Measured from the struct's layout, so fields added between the two members change the copied
    // length. Reordering those members would break the hand-off.
    const size_t area_size = offsetof(LauncherHostSettings, pad_device_name) -
                             offsetof(LauncherHostSettings, netplay_chosen);
    // The smaller of the two sizes guards both ends: no read past the 180-byte record and no write
    // into pad_device_name.
    std::memcpy(area, record, std::min(area_size, sizeof record));
    // The component is given the copy inside the settings block, not the local record, which is
    // gone when this function returns.
    if (ops->start_accepted) ops->start_accepted(ops->user, area);
    m->exit_code = 1;
}

// Rebuilds the list from nothing, then settles which address is advertised. The player's earlier
// choice survives as long as it is still in the new list.
void local_interfaces_refresh(LauncherModel* m) {
    const NetplayOps* ops = lobby_ops(m);
    if (!ops) return;
    LobbyState& l = m->lobby;
    l.interface_count = 0;
    // Drops empty addresses, repeats of an address already listed and anything beyond the eight
    // entries of the array. The first label given for an address wins.
    auto add = [&](const char* address, const char* label) {
        if (!has_text(address) || l.interface_count >= 8) return;
        for (int i = 0; i < l.interface_count; ++i)
            if (std::strcmp(l.interfaces[i].address, address) == 0) return;
        LocalInterface& e = l.interfaces[l.interface_count++];
        text_copy(e.address, sizeof e.address, address);
        text_copy(e.label, sizeof e.label, label);
    };
    if (ops->local_interface)
        for (int i = 0; i < 8; ++i) {
            LocalInterface e{};
            if (!ops->local_interface(ops->user, i, &e)) break;
            // Terminates both texts by force before they are read as strings, in case the
            // component filled a field to its last byte.
            e.address[sizeof e.address - 1] = e.label[sizeof e.label - 1] = '\0';
            add(e.address, e.label);
        }
    // The single-address operation is a fallback, used only when the enumeration gave no usable
    // entry.
    if (l.interface_count == 0 && ops->local_address) {
        char address[64] = {};
        if (ops->local_address(ops->user, address, sizeof address)) {
            address[sizeof address - 1] = '\0';
            add(address, "Local network");
        }
    }
    // preferred_ip is deliberately not overwritten here, so a later refresh can find the same
    // address again once the network is back.
    if (l.interface_count == 0) {
        text_copy(l.advertised_ip, sizeof l.advertised_ip, "Unavailable");
        return;
    }
    // With no match, pick stays 0 and the first interface is taken. Both fields are then set to
    // it, so a preferred address missing from a non-empty list is replaced.
    const char* wanted = l.preferred_ip[0] ? l.preferred_ip : l.advertised_ip;
    int pick = 0;
    for (int i = 0; i < l.interface_count; ++i)
        if (std::strcmp(l.interfaces[i].address, wanted) == 0) {
            pick = i;
            break;
        }
    text_copy(l.advertised_ip, sizeof l.advertised_ip, l.interfaces[pick].address);
    text_copy(l.preferred_ip, sizeof l.preferred_ip, l.interfaces[pick].address);
}

// Applies key=value lines over the current values. A file that cannot be read changes nothing, and
// unknown keys are skipped.
void network_settings_read(LauncherModel* m) {
    if (!m) return;
    std::string text;
    if (!platform_read_text_file(kSettingsFile, 64 * 1024, &text, nullptr)) return;
    LobbyState& l = m->lobby;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        // Keeps at most 319 characters of a line. `at` moves past the whole line, so the cut-off
        // rest is not parsed as a line of its own.
        std::string line = text.substr(at, std::min<size_t>(end - at, 319));
        at = end + 1;
        if (const size_t cr = line.find('\r'); cr != std::string::npos) line.resize(cr);
        // Splits at the first '=', so a server URL may contain further ones.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        // An empty value keeps the present setting, so the "lobby_url=" line written for an unset
        // URL does no harm when read back.
        if (value.empty()) continue;
        if (key == "lobby_url") {
            text_copy(l.server_url, sizeof l.server_url, value.c_str());
        } else if (key == "preferred_ip") {
            text_copy(l.advertised_ip, sizeof l.advertised_ip, value.c_str());
            text_copy(l.preferred_ip, sizeof l.preferred_ip, value.c_str());
        } else if (key == "preferred_port") {
            text_copy(l.port, sizeof l.port, value.c_str());
        }
    }
    const NetplayOps* ops = lobby_ops(m);
    if (l.server_url[0] && ops && ops->set_lobby_server_url) ops->set_lobby_server_url(ops->user, l.server_url);
}

// Writes the three keys network_settings_read knows. The result is that of the file replacement
// alone; the folder's error code is not consulted.
bool network_settings_write(const LauncherModel* m) {
    if (!m) return false;
    const LobbyState& l = m->lobby;
    std::error_code ec;
    fs::create_directories(kSettingsDir, ec);  // a failure shows in the write
    std::string text = std::string("lobby_url=") + l.server_url + "\n";
    text += std::string("preferred_ip=") + (l.preferred_ip[0] ? l.preferred_ip : l.advertised_ip) + "\n";
    text += std::string("preferred_port=") + l.port + "\n";
    return platform_replace_file(kSettingsFile, text);
}

// "lobby:9000" gives 9000, while "lobby", "lobby:", "lobby:0" and "lobby:70000" all give 7777.
int lobby_port_of(const char* text) {
    if (!text) return 7777;
    const char* colon = std::strrchr(text, ':');
    if (!colon || !colon[1]) return 7777;
    char* end = nullptr;
    // strtol sets errno on overflow but does not reset it on success, so an old error would
    // otherwise reject a good port.
    errno = 0;
    const long v = std::strtol(colon + 1, &end, 10);
    if (errno != 0 || v < 1 || v > 65535) return 7777;
    return static_cast<int>(v);
}

int address_set_port(char* text, size_t size, int port) {
    if (!text || size <= 3 || port < 1 || port > 65535) return -1;
    char host[64];
    const char* colon = std::strrchr(text, ':');
    // The host part is cut to 63 characters to fit `host`. Without a colon the whole text is the
    // host and the port is appended.
    const size_t n = std::min<size_t>(colon ? static_cast<size_t>(colon - text) : std::strlen(text), 63);
    std::memcpy(host, text, n);
    host[n] = '\0';
    if (!host[0]) text_copy(host, sizeof host, "0.0.0.0");
    char out[80];
    const int len = std::snprintf(out, sizeof out, "%s:%d", host, port);
    // Checked before the copy, so on -1 the caller's text is unchanged. "host:1" with port 8000
    // becomes "host:8000", nine characters, and needs a size of at least 10.
    if (len < 0 || static_cast<size_t>(len) >= size) return -1;
    std::memcpy(text, out, static_cast<size_t>(len) + 1);
    return 0;
}

// Tries a real IPv4 bind on all interfaces. A socket that cannot be created counts as not free.
// The port is released again at once, so the answer holds only for the moment of the call.
bool udp_port_free(int port) {
    if (port < 1 || port > 65535) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

int udp_port_probe(int start, int tries) {
    if (start < 1 || start > 65535) start = 7777;
    if (tries <= 0) tries = 32;
    // The upper bound can end the search before `tries` does: from 65530 at most six ports are
    // tried.
    for (int p = start, n = 0; p <= 65535 && n < tries; ++p, ++n)
        if (udp_port_free(p)) return p;
    return -1;
}

int udp_bind_address(char* text, size_t size) {
    if (!text || size < 16) return -1;
    const int port = udp_port_probe(7778, 32);
    if (port < 0) return -1;
    std::snprintf(text, size, "0.0.0.0:%d", port);
    return 0;
}

int lobby_auto_delay(int d, bool rollback, bool relay) {
    if (rollback) {
        // A relay raises the latency to at least 80 ms and adds 40: 30 ms becomes 120 and gives 7
        // frames, where the same 30 ms without a relay gives 3.
        if (relay) d = std::max(d, 80) + 40;
        int delay = d < 50 ? 3 : d < 80 ? 4 : d < 120 ? 6 : d < 160 ? 7 : d < 200 ? 8 : d < 260 ? 9 : 10;
        if (relay) delay = std::max(delay, 6);
        return delay;
    }
    // Without rollback the relay flag has no effect. The latency is divided by 33 and rounded up,
    // then 3 is added: 50 ms gives 2 and so 5 frames. Zero or an unmeasured negative latency gives
    // 4, and 600 ms hits the cap of 20.
    const int q = (std::max(d, 0) + 32) / 33;
    return q == 0 ? 4 : std::min(q + 3, 20);
}

// Four frames more than the delay, held between 6 and 16: a delay of 3 gives 7, and 12 or more
// gives 16.
int lobby_auto_prediction(int delay) { return delay < 2 ? 6 : std::clamp(delay + 4, 6, 16); }

bool lobby_port_text_valid(const char* text) {
    // The five-character limit keeps atoi within int, at most 99999. Signs and spaces fail the
    // digit test, while leading zeros pass, so "00080" counts as 80.
    if (!text || !text[0] || std::strlen(text) > 5) return false;
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    const int v = std::atoi(text);
    return v >= 1 && v <= 65535;
}
