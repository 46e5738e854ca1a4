// The lobby pages on a renderer-less ImGui context with a fake netplay
// component: entering through NETPLAY, the player name, the lobby list and
// its joins, Join Direct's port gate, Host Lobby on a held port, the room
// and its Play with the automatic delay, and the hand-off to the game.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/setup_disc.h"
#include "fake_netplay.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_netplay.h"
#include "launcher/launcher_picker.h"
#include "ui_harness.h"

namespace fs = std::filesystem;

namespace {

// Plays through the lobby by drawing frames and clicking widgets by label, then compares the
// model's lobby state with what the fake netplay component recorded. The fake supplies the
// operations, the descriptor carries them to the model, and a test steers the answers by setting
// the fake's fields before a click. init has to run before the first frame, and a newly opened
// page or popup is given a few frames before its widgets are used. The working folder is moved to
// a temporary one for each test and put back afterwards.
int disc_netplay_ok(const char*, LauncherDiscInfo* info) {
    info->status = 1;
    // The path is ignored, so the disc passes for netplay whatever the file holds.
    info->netplay_ok = 1;
    std::snprintf(info->toc_fingerprint, sizeof info->toc_fingerprint, "toc");
    return 1;
}

struct LobbyWindow : ::testing::Test {
    FakeNetplay fake;
    // Built from fake, which therefore has to be declared first.
    NetplayOps ops = fake.ops();
    LauncherDescriptor d{};
    std::unique_ptr<LauncherModel> m = std::make_unique<LauncherModel>();
    Ui ui{launcher_theme_for_system("psx")};
    // old is read when the fixture is constructed, before SetUp changes the folder.
    fs::path old = fs::current_path(), dir;
    void SetUp() override {
        // The network settings file is written below the working folder.
        const char* base = std::getenv("KELVANE_TEST_TMP");
        dir = fs::path(base ? base : fs::temp_directory_path().string()) / ("lobby_window_" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        // From here on relative paths, such as disc.cue just below, land in the temporary folder.
        fs::current_path(dir);
        std::FILE* f = std::fopen("disc.cue", "w");
        std::fputs("FILE \"disc.bin\" BINARY\n", f);
        std::fclose(f);
        d.console_name = "PLAYSTATION";
        d.system_id = "psx";
        d.title = "Test Game";
        d.player_ports = 2;
        d.probe_disc = disc_netplay_ok;
        d.netplay_enabled = 1;
        d.netplay_ops = &ops;
        // A program that does not exist keeps a real file dialog from opening during the test.
        pick_set_dialog_program_for_test("/nonexistent/zenity");
    }
    void TearDown() override {
        pick_set_dialog_program_for_test(nullptr);
        // Goes back before the removal, so the process is not left in a deleted folder.
        fs::current_path(old);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // With a null name the player name stays as the new settings have it, which is how the name
    // popup test gets its start. The host settings are gone when init returns, so tests read later
    // changes from m->settings.
    void init(const char* name) {
        auto s = std::make_unique<LauncherHostSettings>();
        if (name) text_copy(s->player_name, sizeof s->player_name, name);
        model_init(m.get(), s.get(), &d, (dir / "disc.cue").c_str());
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) ui.frame(m.get());
    }
    // Searches every call recorded since the list was last cleared. A test that wants to show a
    // call did not happen must clear the list first if an earlier step made the same call.
    bool called(const std::string& what) const {
        for (const auto& c : fake.calls)
            if (c == what) return true;
        return false;
    }
};

}  // namespace

TEST_F(LobbyWindow, NetplayEntersTheLobbyWhichConnectsAndSaysWhenTheServerIsAway) {
    init("Ada");
    frames(2);
    ASSERT_TRUE(ui.click(m.get(), "NETPLAY")) << ui.labels();
    EXPECT_EQ(m->view, 3);
    // Set by the click itself; the calls to the component are checked after one more frame.
    EXPECT_STREQ(m->lobby.status, "Connecting to lobby server\xE2\x80\xA6");
    ui.frame(m.get());
    EXPECT_TRUE(called("connect"));
    EXPECT_TRUE(called("refresh"));
    EXPECT_TRUE(called("pump"));
    EXPECT_FALSE(ui.has("Play"));
    // Neither connected nor connecting: the status says so.
    frames(1);
    EXPECT_STREQ(m->lobby.status, "Could not reach lobby server.");
    // The footer's four actions and the name button beside "< Back".
    EXPECT_TRUE(ui.has("Host Lobby") && ui.has("Network Settings") && ui.has("Refresh") && ui.has("Join Direct"))
        << ui.labels();
    EXPECT_TRUE(ui.has("Ada##np_name"));
    // Refresh while a connection attempt runs: no second connect; once
    // connected the "Connecting" status clears.
    fake.connecting = true;
    // The connect from entering the page is still in the list and would spoil the check below.
    fake.calls.clear();
    ASSERT_TRUE(ui.click(m.get(), "Refresh"));
    // -1 means no row is selected.
    EXPECT_EQ(m->lobby.selected, -1);
    EXPECT_TRUE(called("refresh"));
    EXPECT_FALSE(called("connect"));
    EXPECT_STREQ(m->lobby.status, "Connecting to lobby server\xE2\x80\xA6");
    // connecting stays true, so this also shows that being connected is enough to clear the
    // status.
    fake.connected = true;
    ui.frame(m.get());
    EXPECT_STREQ(m->lobby.status, "");
    // Leaving the page forgets the contact: coming back connects again.
    ASSERT_TRUE(ui.click(m.get(), "< Back"));
    EXPECT_FALSE(m->in_lobby);
}

TEST_F(LobbyWindow, WithoutAPlayerNameTheNamePopupComesFirstAndCancelLeaves) {
    init(nullptr);
    lobby_enter(m.get());
    frames(3);
    ASSERT_TRUE(m->lobby.player_name_open);
    ASSERT_TRUE(ui.has("Save##player_name")) << ui.labels();
    // click still finds a disabled button and returns true, so the proof is the popup staying
    // open.
    ASSERT_TRUE(ui.click(m.get(), "Save##player_name"));  // disabled while empty
    EXPECT_TRUE(m->lobby.player_name_open);
    ASSERT_TRUE(ui.click(m.get(), "Cancel##player_name"));
    // Without a name there is no lobby to show, so cancelling returns to the dashboard.
    EXPECT_EQ(m->view, 0);
    EXPECT_FALSE(m->lobby.player_name_open);
}

TEST_F(LobbyWindow, RenamingThePlayerRenamesALobbyStillNamedAfterThem) {
    // The first name is the one derived from Ada and follows the rename, the empty one is filled
    // in from the new name, and a name the player chose is kept.
    const struct {
        const char* lobby_name;
        const char* after;
    } cases[] = {{"Ada's Lobby", "Bea's Lobby"}, {"", "Bea's Lobby"}, {"Friday Race", "Friday Race"}};
    for (const auto& c : cases) {
        init("Ada");
        text_copy(m->lobby.lobby_name, sizeof m->lobby.lobby_name, c.lobby_name);
        lobby_enter(m.get());
        frames(2);
        ASSERT_TRUE(ui.click(m.get(), "Ada##np_name")) << ui.labels();
        // Writes the edit buffer directly in place of typed keys; Save then takes the name from
        // it.
        text_copy(m->lobby.player_name_edit, sizeof m->lobby.player_name_edit, "Bea");
        ASSERT_TRUE(ui.click(m.get(), "Save##player_name")) << ui.labels();
        EXPECT_STREQ(m->settings.player_name, "Bea");
        EXPECT_STREQ(m->lobby.lobby_name, c.after) << c.lobby_name;
        EXPECT_TRUE(called("name:Bea"));
        ui.frame(m.get());
        EXPECT_TRUE(ui.has("Bea##np_name"));
        // The next case starts with a new model and an empty call list, so "name:Bea" has to be
        // recorded again.
        m = std::make_unique<LauncherModel>();
        fake.calls.clear();
    }
}

TEST_F(LobbyWindow, JoiningFromTheListOpenLockedAndGone) {
    init("Ada");
    fake.connected = true;
    // The row's index is the suffix of its button, so Join##1 is the locked room and Join##2 the
    // LAN one.
    fake.lobbies = {lobby("srv-1", "Open Room", 1, 2, 0, 35), lobby("srv-2", "Locked Room", 1, 4, 1, -1),
                    lobby("lan:10.0.0.7:7777", "Lan Room", 1, 3, 0, 5, 1)};
    lobby_enter(m.get());
    frames(2);
    ASSERT_TRUE(ui.has("Open Room")) << ui.labels();
    // A locked lobby asks for its password; a wrong one says so.
    ASSERT_TRUE(ui.click(m.get(), "Join##1"));
    EXPECT_TRUE(m->lobby.join_password_open);
    // Nothing is sent to the component until the password has been entered.
    EXPECT_TRUE(fake.joined_id.empty());
    frames(2);
    text_copy(m->lobby.password, sizeof m->lobby.password, "guess");
    // -2 is the component's answer for a wrong password.
    fake.join_result = -2;
    ASSERT_TRUE(ui.click(m.get(), "Join")) << ui.labels();
    EXPECT_EQ(fake.joined_id, "srv-2");
    EXPECT_EQ(fake.joined_password, "guess");
    // The local port can vary, so only the any-address part is compared.
    EXPECT_EQ(fake.joined_bind.rfind("0.0.0.0:", 0), 0u) << fake.joined_bind;
    EXPECT_STREQ(m->lobby.status, "Incorrect password.");
    ASSERT_TRUE(ui.click(m.get(), "Cancel##join_password"));
    // A LAN lobby joins: the room opens with its address and seats.
    fake.join_result = 0;
    ASSERT_TRUE(ui.click(m.get(), "Join##2"));
    EXPECT_EQ(fake.joined_id, "lan:10.0.0.7:7777");
    // The "guess" typed for the locked room must not travel with this join.
    EXPECT_EQ(fake.joined_password, "");
    EXPECT_TRUE(m->lobby.lan);
    // The address is the lobby's id without its "lan:" prefix.
    EXPECT_STREQ(m->lobby.joined_address, "10.0.0.7:7777");
    EXPECT_EQ(m->lobby.room_seats, 3);
    frames(2);
    EXPECT_TRUE(ui.has("Leave Lobby")) << ui.labels();
    ASSERT_TRUE(ui.click(m.get(), "Leave Lobby"));
    EXPECT_TRUE(called("leave"));
    EXPECT_FALSE(m->lobby.lan);
    frames(2);
    EXPECT_FALSE(ui.has("Leave Lobby"));
    // A lobby that vanished while its password was being typed.
    ASSERT_TRUE(ui.click(m.get(), "Join##1"));
    frames(2);
    // The popup is already open when the list empties, so Join has to look the lobby up again.
    fake.lobbies.clear();
    // Still holds the LAN lobby's id from the earlier join, which would hide whether a new one was
    // sent.
    fake.joined_id.clear();
    ASSERT_TRUE(ui.click(m.get(), "Join")) << ui.labels();
    EXPECT_STREQ(m->lobby.status, "Selected lobby is no longer available.");
    EXPECT_TRUE(fake.joined_id.empty());
}

TEST_F(LobbyWindow, JoinDirectStaysDisabledForABadPort) {
    init("Ada");
    lobby_enter(m.get());
    frames(2);
    ASSERT_TRUE(ui.click(m.get(), "Join Direct"));
    frames(2);
    text_copy(m->lobby.direct_ip, sizeof m->lobby.direct_ip, "10.0.0.7");
    // One value below the valid range of 1 to 65535, one just above it, and one with a letter
    // after its digits.
    for (const char* port : {"0", "65536", "77a"}) {
        text_copy(m->lobby.direct_port, sizeof m->lobby.direct_port, port);
        ASSERT_TRUE(ui.click(m.get(), "Join Direct##go")) << ui.labels();
        EXPECT_TRUE(fake.joined_id.empty()) << port;
    }
    text_copy(m->lobby.direct_port, sizeof m->lobby.direct_port, "7001");
    // -3 stands for no answer from the host; the popup stays open, so the same button can be
    // clicked again.
    fake.join_result = -3;
    ASSERT_TRUE(ui.click(m.get(), "Join Direct##go"));
    // The entered address and port become an id of the same form as a listed LAN lobby's.
    EXPECT_EQ(fake.joined_id, "lan:10.0.0.7:7001");
    EXPECT_EQ(std::string(m->lobby.direct_status).rfind("No response from that IP:port.", 0), 0u);
    fake.join_result = 0;
    ASSERT_TRUE(ui.click(m.get(), "Join Direct##go"));
    EXPECT_FALSE(m->lobby.join_direct_open);
    EXPECT_STREQ(m->lobby.joined_address, "10.0.0.7:7001");
    EXPECT_TRUE(m->lobby.lan);
}

TEST_F(LobbyWindow, ALanLobbyOnAHeldPortSaysSoAndStaysOpen) {
    init("Ada");
    // A UDP socket on all interfaces keeps the port occupied until it is closed at the end of the
    // test.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    int held = 0;
    // Takes the first port in the range that can be bound, so the test does not depend on one
    // particular port being free.
    for (int p = 42000; p < 42500 && !held; ++p) {
        a.sin_port = htons(static_cast<uint16_t>(p));
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) held = p;
    }
    ASSERT_NE(held, 0);
    LocalInterface lan{};
    std::snprintf(lan.address, sizeof lan.address, "192.168.1.4");
    // The only interface, so its address is the one the popup offers to advertise.
    fake.interfaces = {lan};
    lobby_enter(m.get());
    frames(2);
    ASSERT_TRUE(ui.click(m.get(), "Host Lobby"));
    ASSERT_TRUE(m->lobby.host_open);
    EXPECT_STREQ(m->lobby.lobby_name, "Ada's Lobby");
    EXPECT_STREQ(m->lobby.advertised_ip, "192.168.1.4");
    frames(2);
    m->lobby.lan_only = true;
    std::snprintf(m->lobby.port, sizeof m->lobby.port, "%d", held);
    ASSERT_TRUE(ui.click(m.get(), "Create Lobby")) << ui.labels();
    EXPECT_TRUE(m->lobby.host_open);
    EXPECT_EQ(std::string(m->lobby.host_message),
              "Port " + std::to_string(held) + " is already in use. Choose a different port for this LAN lobby.");
    // The refusal comes before the component is asked to create anything.
    EXPECT_TRUE(fake.created_address.empty());
    // Online, the next free port replaces it in the address.
    m->lobby.lan_only = false;
    fake.connected = true;
    ASSERT_TRUE(ui.click(m.get(), "Create Lobby"));
    EXPECT_FALSE(m->lobby.host_open);
    EXPECT_EQ(fake.created_lan_only, 0);
    EXPECT_EQ(fake.created_name, "Ada's Lobby");
    EXPECT_EQ(fake.created_address.rfind("192.168.1.4:", 0), 0u);
    // The replacement is looked for above the held port: with 42000 held, the result is 42001 or
    // higher.
    EXPECT_GT(lobby_port_of(fake.created_address.c_str()), held);
    // The port field has to show the port that was actually advertised.
    EXPECT_EQ(std::to_string(lobby_port_of(fake.created_address.c_str())), m->lobby.port);
    EXPECT_FALSE(m->lobby.lan);  // an online lobby while connected
    EXPECT_EQ(fake.created_max, 2);
    // Relative to the temporary folder; creating the lobby saved the network settings.
    EXPECT_TRUE(fs::exists("saves/netplay/network settings"));
    close(fd);
}

TEST_F(LobbyWindow, PlayInTheRoomPicksTheDelayAndHandsTheMatchToTheGame) {
    init("Ada");
    fake.connected = true;
    fake.room = true;
    fake.host = true;
    // Bea's 90 is her latency, and the last argument marks her mods as not ready.
    fake.members = {member(0, "Ada", true, true, -1), member(1, "Bea", false, false, 90, false)};
    lobby_enter(m.get());
    frames(3);
    ASSERT_TRUE(ui.has("\xE2\x96\xB6 Play##lobby")) << ui.labels();
    // Bea's mods are not ready: Play does nothing.
    ASSERT_TRUE(ui.click(m.get(), "\xE2\x96\xB6 Play##lobby"));
    EXPECT_FALSE(called("start"));
    fake.members[1].mods_ready = 1;
    fake.start_result = 0;
    ASSERT_TRUE(ui.click(m.get(), "\xE2\x96\xB6 Play##lobby"));
    EXPECT_TRUE(called("start"));
    EXPECT_EQ(fake.rollback, 1);
    // Chosen from Bea's latency of 90; the relay test below reaches 7 with an effective 120.
    EXPECT_EQ(fake.delay, 6);
    EXPECT_EQ(fake.prediction, 10);
    EXPECT_EQ(fake.ready, 1);
    EXPECT_STREQ(m->lobby.status, "Starting match\xE2\x80\xA6");
    // Play only asks for the start; the launcher must stay open until the component reports it.
    EXPECT_EQ(m->exit_code, 0);
    // The component reports the start on a later frame: the launcher plays.
    fake.record[0] = 1;
    fake.pending = true;
    ui.frame(m.get());
    // Exit code 1 tells the caller to play, and netplay_chosen makes it a network match.
    EXPECT_EQ(m->exit_code, 1);
    EXPECT_EQ(m->settings.netplay_chosen, 1);
    EXPECT_TRUE(fake.accepted);
}

TEST_F(LobbyWindow, ARefusedStartAndAStartErrorReachTheStatusLine) {
    init("Ada");
    fake.connected = true;
    fake.room = true;
    fake.host = true;
    // Marks the connection as relayed, which changes the latency used for the delay.
    fake.turn = 1;
    fake.members = {member(0, "Ada", true, true, -1), member(1, "Bea", false, false, 30)};
    lobby_enter(m.get());
    frames(3);
    // Any members check has passed by now; this makes the component itself refuse the start.
    fake.start_result = 1;
    ASSERT_TRUE(ui.click(m.get(), "\xE2\x96\xB6 Play##lobby"));
    EXPECT_EQ(fake.delay, 7);  // through a relay 30 ms counts as 120
    EXPECT_STREQ(m->lobby.status, "Could not start lobby (need at least two players, or server rejected start).");
    // The component gives a short code, which the next frame turns into a sentence for the player.
    fake.error = "disc_mismatch";
    ui.frame(m.get());
    EXPECT_STREQ(m->lobby.status,
                 "Disc dump does not match the host (TOC / tracks). Mount the same supported .cue dump.");
    EXPECT_EQ(m->exit_code, 0);
}

TEST_F(LobbyWindow, WithoutTheOperationsNothingOfTheLobbyShows) {
    // netplay_enabled is still 1, so the missing operations alone must hide the lobby.
    d.netplay_ops = nullptr;
    init("Ada");
    frames(2);
    EXPECT_FALSE(ui.has("NETPLAY"));
    lobby_enter(m.get());
    EXPECT_EQ(m->view, 0);
    // Even when the page is forced, its actions must not be drawn.
    launcher_set_page(m.get(), 3);
    frames(2);
    EXPECT_FALSE(ui.has("Host Lobby"));
}

TEST_F(LobbyWindow, ANarrowFooterGathersTheActionsInAMenu) {
    init("Ada");
    lobby_enter(m.get());
    const Theme& t = *launcher_current_theme();
    // The two widths lie on either side of the limit: 707 gives the menu and 708 the separate
    // buttons, never both.
    for (float width : {707.0f, 708.0f}) {
        // Draws the footer actions alone, so the width is exactly the one passed in.
        ui.custom([&] { lobby_footer_actions(m.get(), t, width); });
        EXPECT_EQ(ui.has("Actions##np_footer"), width < 708.0f) << width;
        EXPECT_EQ(ui.has("Host Lobby"), width >= 708.0f) << width;
    }
}
