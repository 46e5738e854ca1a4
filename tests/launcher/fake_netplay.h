// A netplay component the lobby tests hand to the launcher: a scripted
// lobby server whose answers the test sets, and a log of every call.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "launcher/launcher_netplay.h"

namespace {

// Answers the launcher's NetplayOps table from plain fields the test sets, and keeps what the
// launcher asked for in other fields. ops() stores the object's address as the table's user
// pointer and the entries get back to it through of(), so several fakes can be in use at once, but
// each must stay at its address while its table is used. A few calls move the state themselves: a
// successful create or join sets room, and leaving clears it. Connecting is only logged, so the
// test has to set connected itself.
struct FakeNetplay {
    // What the component answers.
    bool connected = false, connecting = false;
    std::string url = "wss://lobby.example";
    std::vector<LobbyInfo> lobbies;
    // For create and join 0 means success and puts the launcher in a room; another value is
    // returned with room left as it was. start_result is passed back without changing any state.
    int join_result = 0, create_result = 0, start_result = 0;
    bool room = false, host = false;
    std::vector<LobbyMember> members;
    int seats = 0;
    int link = 0, mode = 0;
    int turn = 0;
    // Null stands for no error. The fake keeps only the pointer, so the text must outlive its use;
    // a string literal does.
    const char* error = nullptr;
    bool pending = false;
    uint8_t record[kLobbyStartRecordSize] = {};
    std::vector<LocalInterface> interfaces;
    int required = 0, unavailable = 0;
    // What the launcher did.
    std::vector<std::string> calls;
    // Filled before the result is looked at, so a refused create or join leaves its arguments here
    // too.
    std::string joined_id, joined_password, joined_bind, created_address, created_name;
    int created_lan_only = -1, created_max = -1;
    // -1 means the launcher has not made the call, which keeps that case apart from a passed 0.
    int delay = -1, prediction = -1, rollback = -1, ready = -1;
    bool accepted = false;

    // Valid only for the user pointer that ops() stored, since the cast is unchecked.
    static FakeNetplay& of(void* u) { return *static_cast<FakeNetplay*>(u); }

    NetplayOps ops() {
        NetplayOps o{};
        o.user = this;
        // The pointer refers to url itself, so setting a new address can invalidate it.
        o.lobby_server_url = [](void* u) { return of(u).url.c_str(); };
        o.set_lobby_server_url = [](void* u, const char* s) { of(u).url = s; of(u).calls.push_back("set_url"); };
        o.connect_server = [](void* u) { of(u).calls.push_back("connect"); };
        o.is_connected = [](void* u) { return of(u).connected ? 1 : 0; };
        o.is_connecting = [](void* u) { return of(u).connecting ? 1 : 0; };
        // Each pump adds an entry, so a test that looks at calls by position has to allow for
        // them.
        o.pump = [](void* u) { of(u).calls.push_back("pump"); };
        o.set_player_name = [](void* u, const char* n) { of(u).calls.push_back(std::string("name:") + n); };
        o.refresh_lobbies = [](void* u) { of(u).calls.push_back("refresh"); };
        o.lobby_count = [](void* u) { return static_cast<int>(of(u).lobbies.size()); };
        // An index outside the list answers 0 and leaves out untouched.
        o.lobby_info = [](void* u, int i, LobbyInfo* out) {
            if (i < 0 || i >= static_cast<int>(of(u).lobbies.size())) return 0;
            *out = of(u).lobbies[i];
            return 1;
        };
        // No count entry is filled in for interfaces, so a caller finds the end by the first index
        // that answers 0: with two interfaces, that is index 2.
        o.local_interface = [](void* u, int i, LocalInterface* out) {
            if (i < 0 || i >= static_cast<int>(of(u).interfaces.size())) return 0;
            *out = of(u).interfaces[i];
            return 1;
        };
        o.create_lobby = [](void* u, const char* name, const char* address, const char*, const LauncherHostSettings*,
                            int lan_only, int max) {
            FakeNetplay& f = of(u);
            f.created_name = name;
            f.created_address = address;
            f.created_lan_only = lan_only;
            f.created_max = max;
            // Only room changes. host, members and seats stay as the test set them, so a test of
            // the host's view sets those as well.
            if (f.create_result == 0) f.room = true;
            return f.create_result;
        };
        o.join_lobby = [](void* u, const char* id, const char* password, const char* bind) {
            FakeNetplay& f = of(u);
            f.joined_id = id;
            f.joined_password = password;
            f.joined_bind = bind;
            if (f.join_result == 0) f.room = true;
            return f.join_result;
        };
        o.leave_lobby = [](void* u) { of(u).room = false; of(u).calls.push_back("leave"); };
        o.in_lobby = [](void* u) { return of(u).room ? 1 : 0; };
        o.is_host = [](void* u) { return of(u).host ? 1 : 0; };
        o.member_count = [](void* u) { return static_cast<int>(of(u).members.size()); };
        o.member_info = [](void* u, int i, LobbyMember* out) {
            if (i < 0 || i >= static_cast<int>(of(u).members.size())) return 0;
            *out = of(u).members[i];
            return 1;
        };
        o.set_ready = [](void* u, int r) { of(u).ready = r; };
        // Logs the request and leaves pending alone; the test sets pending when the launcher is to
        // see a start under way.
        o.start_match = [](void* u, const LauncherHostSettings*) { of(u).calls.push_back("start"); return of(u).start_result; };
        o.start_pending = [](void* u) { return of(u).pending ? 1 : 0; };
        o.start_accepted = [](void* u, const void*) { of(u).accepted = true; };
        // Copies the full kLobbyStartRecordSize bytes, so out must have room for them. It answers
        // 1 whether or not a start is pending.
        o.start_record = [](void* u, void* out) {
            std::memcpy(out, of(u).record, kLobbyStartRecordSize);
            return 1;
        };
        o.start_error = [](void* u) { return of(u).error; };
        // After this start_error answers null until the test sets another text.
        o.clear_start_error = [](void* u) { of(u).error = nullptr; };
        o.set_input_delay = [](void* u, int d) { of(u).delay = d; };
        o.set_input_prediction = [](void* u, int p) { of(u).prediction = p; };
        o.set_rollback_enabled = [](void* u, int r) { of(u).rollback = r; };
        o.seat_count = [](void* u) { return of(u).seats; };
        o.turn_forced = [](void* u) { return of(u).turn; };
        o.link_lobby = [](void* u) { return of(u).link; };
        o.link_mode = [](void* u) { return of(u).mode; };
        // Writes the same field link_mode reads, so the launcher sees its own choice on the next
        // read, unlike the delay, prediction and rollback values, which are only recorded.
        o.set_link_mode = [](void* u, int md) { of(u).mode = md; };
        o.required_mod_count = [](void* u) { return of(u).required; };
        o.unavailable_mod_count = [](void* u) { return of(u).unavailable; };
        return o;
    }
};

// Names longer than their field are cut, and fields not set here stay zero.
inline LobbyInfo lobby(const char* id, const char* name, int players, int max, int locked, int latency, int kind = 0) {
    LobbyInfo l{};
    std::snprintf(l.id, sizeof l.id, "%s", id);
    std::snprintf(l.name, sizeof l.name, "%s", name);
    std::snprintf(l.game, sizeof l.game, "Test Game");
    l.players = players;
    l.max_players = max;
    l.locked = locked;
    l.latency_ms = latency;
    l.kind = kind;
    return l;
}

// mods_ready defaults to true, so only tests about missing mods need to pass it.
inline LobbyMember member(int seat, const char* name, bool host, bool local, int latency, bool mods_ready = true) {
    LobbyMember r{};
    r.seat = seat;
    std::snprintf(r.name, sizeof r.name, "%s", name);
    r.host = host;
    r.local = local;
    r.latency_ms = latency;
    r.mods_ready = mods_ready;
    return r;
}

}  // namespace
