// The lobby's window onto a netplay component: the operations table a host
// may hand over in its descriptor, the records it fills, the lobby's part
// of the launcher model, and the small services the lobby pages run on
// (start errors, the hand-off of a started match, local addresses, UDP
// port probing, address texts and the network settings file). The lobby
// does no networking of its own beyond probing whether a port can be bound.
#pragma once

#include <cstddef>
#include <cstdint>

#include "launcher/launcher.h"

struct LauncherModel;

extern "C" {

// Filled by lobby_info. An id beginning "lan:" names a LAN/Direct IP lobby
// and goes on with its IP, ':' and port.
struct LobbyInfo {
    char id[40];
    char name[64];
    char game[96];
    int32_t players;
    int32_t max_players;
    int32_t locked;      // a password is needed
    int32_t latency_ms;  // negative: not measured
    int32_t kind;        // 1: two linked consoles
};

// Filled by member_info; an empty name is an empty seat.
struct LobbyMember {
    int32_t seat;  // 0..7; other values are dropped
    char name[64];
    int32_t mods_ready;
    int32_t host;
    int32_t latency_ms;
    int32_t local;  // this player
    int32_t bios_known;
    int32_t has_scph1001;
    int32_t uses_openbios;
};

struct LocalInterface {
    char address[64];
    char label[64];
};

// A required mod as the lobby reads it (required_mod_info fills 300 bytes).
struct LobbyRequiredMod {
    uint8_t bytes[300];
};

// The netplay operations: a user-data word, then the slots by position; a
// null slot is "not supported". Positions 7, 21, 22, 35, 38 and 46 to 49
// are not used by the launcher. Every function takes the user data first.
struct NetplayOps {
    void* user;
    const char* (*lobby_server_url)(void* user);                            // 1
    void (*set_lobby_server_url)(void* user, const char* url);              // 2
    void (*connect_server)(void* user);                                     // 3
    int (*is_connected)(void* user);                                        // 4
    void (*pump)(void* user);                                               // 5
    void (*set_player_name)(void* user, const char* name);                  // 6
    void* unused7;                                                          // 7
    void (*refresh_lobbies)(void* user);                                    // 8
    int (*lobby_count)(void* user);                                         // 9
    int (*lobby_info)(void* user, int index, LobbyInfo* out);               // 10
    int (*local_address)(void* user, char* out, int size);                  // 11
    int (*public_address)(void* user, char* out, int size);                 // 12
    int (*create_lobby)(void* user, const char* name, const char* address, const char* password,
                        const LauncherHostSettings* settings, int lan_only, int max_players);  // 13
    int (*join_lobby)(void* user, const char* id, const char* password, const char* bind);     // 14
    void (*leave_lobby)(void* user);                                        // 15
    int (*in_lobby)(void* user);                                            // 16
    int (*is_host)(void* user);                                             // 17
    int (*member_count)(void* user);                                        // 18
    int (*member_info)(void* user, int index, LobbyMember* out);            // 19
    void (*move_member)(void* user, int from_seat, int to_seat);            // 20
    void* unused21;                                                         // 21
    void* unused22;                                                         // 22
    void (*set_ready)(void* user, int ready);                               // 23
    int (*start_match)(void* user, const LauncherHostSettings* settings);   // 24
    int (*start_pending)(void* user);                                       // 25
    void (*start_accepted)(void* user, const void* request);                // 26
    int (*start_record)(void* user, void* out180);                          // 27
    int (*local_interface)(void* user, int index, LocalInterface* out);     // 28
    void (*kick)(void* user, int seat);                                     // 29
    const char* (*start_error)(void* user);                                 // 30
    void (*clear_start_error)(void* user);                                  // 31
    int (*input_delay)(void* user);                                         // 32
    void (*set_input_delay)(void* user, int frames);                        // 33
    int (*relay_flag)(void* user);                                          // 34
    void* unused35;                                                         // 35
    int (*seat_count)(void* user);                                          // 36
    int (*turn_forced)(void* user);                                         // 37
    void* unused38;                                                         // 38
    int (*rollback_enabled)(void* user);                                    // 39
    void (*set_rollback_enabled)(void* user, int on);                       // 40
    int (*input_prediction)(void* user);                                    // 41
    void (*set_input_prediction)(void* user, int frames);                   // 42
    int (*match_multitap_analog)(void* user);                               // 43
    void (*set_match_multitap_analog)(void* user, int on);                  // 44
    int (*is_connecting)(void* user);                                       // 45
    void* unused46;                                                         // 46
    void* unused47;                                                         // 47
    void* unused48;                                                         // 48
    void* unused49;                                                         // 49
    void (*cancel_download)(void* user);                                    // 50
    int (*download_progress)(void* user);                                   // 51: above 99 = none running
    int (*transfer_error)(void* user, char* out, int size);                 // 52
    int (*link_lobby)(void* user);                                          // 53
    int (*link_mode)(void* user);                                           // 54
    void (*set_link_mode)(void* user, int mode);                            // 55
    void (*mods_changed)(void* user);                                       // 56
    int (*required_mod_count)(void* user);                                  // 57
    int (*required_mod_info)(void* user, int index, LobbyRequiredMod* out); // 58
    int (*unavailable_mod_count)(void* user);                               // 59
    int (*start_download)(void* user);                                      // 60
    int (*move_to_seat)(void* user, int seat);                              // 61
    int (*ask_swap)(void* user, int seat);                                  // 62
    int (*incoming_swap)(void* user, char* name, int size, int* seat);      // 63
    void (*answer_swap)(void* user, int accept);                            // 64
    int (*swap_status)(void* user);                                         // 65
    void (*clear_swap_status)(void* user);                                  // 66
};

}  // extern "C"

static_assert(sizeof(LobbyInfo) == 220);
static_assert(sizeof(LobbyMember) == 96);
static_assert(sizeof(LocalInterface) == 128);
static_assert(sizeof(NetplayOps) == 67 * sizeof(void*));

constexpr int kLobbyStartRecordSize = 180;

// The lobby's part of the launcher model. Whether the lobby server was
// contacted since page 3 was entered is the model's `in_lobby`.
struct LobbyState {
    char status[160];
    char player_name_edit[64];
    char lobby_name[96];
    char password[64];
    char port[16];
    char advertised_ip[64];
    char preferred_ip[64];
    char joined_address[96];
    bool lan;
    LocalInterface interfaces[8];
    int interface_count;
    char server_url[256];
    int selected;  // -1: none
    int input_delay;
    bool manual_delay;
    int prediction;
    bool manual_prediction;
    bool rollback;
    bool relay, relay_forced;
    int max_players;
    int room_seats;
    bool lan_only;
    // Popups: open flags and the Player Name request.
    bool player_name_open, player_name_requested, network_open, host_open, join_direct_open, join_password_open,
        room_settings_open, room_mods_open;
    char host_message[160];
    char direct_ip[64];
    char direct_port[16];
    char direct_password[64];
    char direct_status[160];
    char public_ip[64];
    bool public_asked;
};

// Fills the lobby's initial values from the model's lobby texts (lobby
// name, port, the advertised address placeholder, seat count).
void lobby_model_init(LauncherModel* m);
const NetplayOps* lobby_ops(const LauncherModel* m);

// ---- services ----
// Contacts the lobby server: passes the player name, connects unless
// connected or connecting, refreshes the list and marks the server
// contacted; "Connecting to lobby server…" while not yet connected.
void lobby_connect(LauncherModel* m);
// A pending start error becomes the status line; the error is cleared.
void lobby_show_start_error(LauncherModel* m);
// The status text of a start-error code.
const char* lobby_start_error_text(const char* code, char* buf, size_t size);
// A started match becomes Play with the netplay request filled in.
void lobby_start_handoff(LauncherModel* m);
void local_interfaces_refresh(LauncherModel* m);
// "saves/netplay/network settings" below the working directory.
void network_settings_read(LauncherModel* m);
bool network_settings_write(const LauncherModel* m);
// The port after the last ':' when it is 1..65535, else 7777.
int lobby_port_of(const char* text);
// Replaces the port of an address text in place; -1 for bad arguments or
// when the result does not fit.
int address_set_port(char* text, size_t size, int port);
// The first port from `start` that binds, trying at most `tries` (32 when
// 0 or less); -1 when none does.
int udp_port_probe(int start, int tries);
bool udp_port_free(int port);
// "0.0.0.0:%d" with the first port from 7778 that binds; -1 when none of
// 32 does or size is below 16.
int udp_bind_address(char* text, size_t size);
// The input delay and prediction chosen when the player set none: from the
// highest peer latency, whether rollback is on and whether a relay is
// forced.
int lobby_auto_delay(int highest_latency_ms, bool rollback, bool relay);
int lobby_auto_prediction(int delay);
// Whether a text is a decimal port 1..65535.
bool lobby_port_text_valid(const char* text);

// ---- pages (launcher_lobby.cpp) ----
struct Theme;
void lobby_enter(LauncherModel* m);  // the footer's "NETPLAY"
void lobby_list_page(LauncherModel* m, const Theme& theme);
void lobby_footer_actions(LauncherModel* m, const Theme& theme, float width);
// The header's player-name button, drawn at the cursor (lobby page only).
void lobby_player_name_button(LauncherModel* m);
// Every lobby popup; each returns at once while closed.
void lobby_popups(LauncherModel* m, const Theme& theme);
