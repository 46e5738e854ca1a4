// The lobby's services: address texts, UDP port probing, the automatic
// input delay, start-error texts, the network settings file and the
// hand-off of a started match.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fake_mods.h"
#include "fake_netplay.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_netplay.h"

namespace fs = std::filesystem;

namespace {

// Holds a UDP port on all interfaces, as another program would.
struct HeldPort {
    int fd = -1;
    // Stays 0 when no port could be bound, which the test checks before it uses the value.
    int port = 0;
    HeldPort() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        // Tries 41000 to 41499 and stops at the first port that binds, so a port already in use on
        // the machine does not fail the test.
        for (int p = 41000; p < 41500 && port == 0; ++p) {
            a.sin_port = htons(static_cast<uint16_t>(p));
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) port = p;
        }
    }
    ~HeldPort() { close(fd); }
};

// A working folder of its own: the settings file lives below the current
// directory.
struct InFolder {
    // Remembers the current directory before the constructor body changes it, so that the
    // destructor can return there.
    fs::path old = fs::current_path(), dir;
    explicit InFolder(const char* name) {
        const char* base = std::getenv("KELVANE_TEST_TMP");
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        dir = fs::path(base ? base : fs::temp_directory_path().string()) / (std::string(name) + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::current_path(dir);
    }
    ~InFolder() {
        // Leaves the folder before deleting it, as some systems refuse to remove the current
        // directory. The error_code form of remove_all reports a failure without throwing, which
        // matters in a destructor.
        fs::current_path(old);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Opened in binary mode so that line ends reach the comparison unchanged.
std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Each test gets its own fake, descriptor and model. The model reaches the fake through
// d.netplay_ops, so tests set up answers in fake, call a lobby function on m and then look at
// both.
struct Lobby : ::testing::Test {
    FakeNetplay fake;
    // Must stay below fake, because members are initialised in order of declaration and this one
    // is made from it. It is a member because the descriptor stores its address.
    NetplayOps ops = fake.ops();
    LauncherDescriptor d{};
    std::unique_ptr<LauncherModel> m = std::make_unique<LauncherModel>();
    void SetUp() override {
        d.console_name = "PLAYSTATION";
        d.system_id = "psx";
        d.netplay_enabled = 1;
        d.netplay_ops = &ops;
        model_init(m.get(), nullptr, &d, nullptr);
    }
};

}  // namespace

TEST(LobbyServices, PortsAndAddressTexts) {
    // The port is what follows the last colon, as "a:b:9000" shows. If it is absent, empty or
    // outside 1 to 65535, the answer is 7777.
    const struct {
        const char* text;
        int port;
    } ports[] = {{"10.0.0.2", 7777}, {"10.0.0.2:", 7777}, {"10.0.0.2:70000", 7777}, {"10.0.0.2:7000", 7000},
                 {"", 7777},         {"a:b:9000", 9000},  {"x:0", 7777},           {"x:65535", 65535}};
    for (const auto& c : ports) EXPECT_EQ(lobby_port_of(c.text), c.port) << c.text;

    const struct {
        const char* before;
        int port;
        const char* after;
    } sets[] = {{":7777", 9000, "0.0.0.0:9000"},
                {"192.168.1.4:7777", 7781, "192.168.1.4:7781"},
                {"192.168.1.4", 7781, "192.168.1.4:7781"},
                {"", 1, "0.0.0.0:1"}};
    for (const auto& c : sets) {
        char text[96];
        std::snprintf(text, sizeof text, "%s", c.before);
        EXPECT_EQ(address_set_port(text, sizeof text, c.port), 0) << c.before;
        EXPECT_STREQ(text, c.after);
    }
    char small[12] = "10.0.0.2:1";
    EXPECT_EQ(address_set_port(small, sizeof small, 65000), -1);  // "10.0.0.2:65000" does not fit
    EXPECT_STREQ(small, "10.0.0.2:1");
    for (int bad : {0, 65536, -1}) EXPECT_EQ(address_set_port(small, sizeof small, bad), -1);
    EXPECT_EQ(address_set_port(small, 3, 80), -1);

    // The text must be digits alone with a value from 1 to 65535; a sign or a stray letter is
    // refused and not skipped.
    for (const char* ok : {"1", "7777", "65535"}) EXPECT_TRUE(lobby_port_text_valid(ok)) << ok;
    for (const char* bad : {"", "0", "65536", "77a7", "-5", "123456"}) EXPECT_FALSE(lobby_port_text_valid(bad)) << bad;
}

TEST(LobbyServices, AHeldPortIsNotFreeAndTheProbeSkipsIt) {
    HeldPort held;
    // Fatal, since without a held port the checks below would mean nothing.
    ASSERT_NE(held.port, 0);
    EXPECT_FALSE(udp_port_free(held.port));
    // The second argument is the number of ports to try, and the starting port counts as the
    // first. With 8 tries the probe can step past the held port; with 1, further down, it can only
    // fail.
    const int next = udp_port_probe(held.port, 8);
    EXPECT_GT(next, held.port);
    EXPECT_TRUE(udp_port_free(next));
    EXPECT_EQ(udp_port_probe(held.port, 1), -1);  // one try, and it is taken
    EXPECT_FALSE(udp_port_free(0));
    EXPECT_FALSE(udp_port_free(65536));
    char bind_text[32];
    ASSERT_EQ(udp_bind_address(bind_text, sizeof bind_text), 0);
    EXPECT_EQ(std::strncmp(bind_text, "0.0.0.0:", 8), 0) << bind_text;
    // The chosen port lies above 7777, the number lobby_port_of falls back to, so this check would
    // also catch a text whose port could not be read.
    EXPECT_GE(lobby_port_of(bind_text), 7778);
    EXPECT_EQ(udp_bind_address(bind_text, 15), -1);
}

TEST(LobbyServices, TheAutomaticDelayFollowsLatencyRollbackAndRelay) {
    // At latency 0 the delay is 3 with rollback, 4 without and 7 with rollback over a relay. A
    // negative latency gives the same as 0, and 1000 without rollback gives 20. The pairs 49 and
    // 50, and 259 and 260, sit on either side of a step, so the higher value belongs to the next
    // delay.
    const struct {
        int latency;
        bool rollback, relay;
        int delay;
    } cases[] = {
        {90, true, false, 6},   {30, true, true, 7},    {100, false, false, 7}, {0, true, false, 3},
        {49, true, false, 3},   {50, true, false, 4},   {259, true, false, 9},  {260, true, false, 10},
        {0, true, true, 7},     {0, false, false, 4},   {-5, false, false, 4},  {1000, false, false, 20},
        {10, true, true, 7},    {250, true, true, 10},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lobby_auto_delay(c.latency, c.rollback, c.relay), c.delay)
            << c.latency << " rollback " << c.rollback << " relay " << c.relay;
    // The three results agree with the delay plus 4, kept within 6 to 16: 6 gives 10, 1 gives 5
    // and is raised to 6, 20 gives 24 and is lowered to 16.
    EXPECT_EQ(lobby_auto_prediction(6), 10);
    EXPECT_EQ(lobby_auto_prediction(1), 6);
    EXPECT_EQ(lobby_auto_prediction(20), 16);
}

TEST(LobbyServices, StartErrorCodesBecomeTheirTexts) {
    char buf[160];
    // The returned pointer is compared and not buf, so it does not matter whether a known text is
    // written to the buffer. An unknown code is quoted as it came, after a general prefix.
    EXPECT_STREQ(lobby_start_error_text("need_players", buf, sizeof buf), "Need two players before starting.");
    EXPECT_STREQ(lobby_start_error_text("game_mismatch", buf, sizeof buf), "This lobby is for a different game.");
    EXPECT_STREQ(lobby_start_error_text("warp_core_breach", buf, sizeof buf), "Lobby error: warp_core_breach");
}

TEST_F(Lobby, AStartErrorIsShownOnceAndCleared) {
    fake.error = "relay_gone";
    lobby_show_start_error(m.get());
    EXPECT_STREQ(m->lobby.status, "Lobby error: relay_gone");
    EXPECT_EQ(fake.error, nullptr);
    // Blanked so that a second report of the same error would show up.
    m->lobby.status[0] = '\0';
    lobby_show_start_error(m.get());
    EXPECT_STREQ(m->lobby.status, "");
}

TEST_F(Lobby, TheHandOffIgnoresARecordWithoutAStartAndCopiesOneWithIt) {
    // A pending record is not enough: while its first word is 0 nothing is accepted and the exit
    // code stays 0.
    fake.pending = true;
    lobby_start_handoff(m.get());  // the record's first word is 0
    EXPECT_EQ(m->exit_code, 0);
    EXPECT_FALSE(fake.accepted);
    fake.record[0] = 1;
    fake.record[4] = 1;                                   // seat
    // The address has 12 characters, so copying 13 brings its terminator along.
    std::memcpy(fake.record + 12, "0.0.0.0:7778", 13);   // bind
    lobby_start_handoff(m.get());
    EXPECT_EQ(m->exit_code, 1);
    EXPECT_TRUE(fake.accepted);
    EXPECT_EQ(m->settings.netplay_chosen, 1);
    EXPECT_EQ(m->settings.netplay_slot, 1);
    EXPECT_STREQ(m->settings.netplay_bind, "0.0.0.0:7778");
    // The record's tail past the request area leaves the pad names alone.
    EXPECT_EQ(m->settings.pad_device_name[0][0], '\0');
}

TEST_F(Lobby, ConnectingPassesTheNameAndSaysSoUntilConnected) {
    text_copy(m->settings.player_name, sizeof m->settings.player_name, "Ada");
    lobby_connect(m.get());
    // The order matters here: the name is handed over before the connection is made, and the list
    // is refreshed last.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"name:Ada", "connect", "refresh"}));
    EXPECT_STREQ(m->lobby.status, "Connecting to lobby server\xE2\x80\xA6");
    EXPECT_TRUE(m->in_lobby);
    // Already connecting: no second connect.
    fake.calls.clear();
    fake.connecting = true;
    // Emptied before the next call, so that an old message cannot pass for a new one.
    m->lobby.status[0] = '\0';
    lobby_connect(m.get());
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"name:Ada", "refresh"}));
    fake.connected = true;
    m->lobby.status[0] = '\0';
    lobby_connect(m.get());
    EXPECT_STREQ(m->lobby.status, "");
}

TEST_F(Lobby, LocalInterfacesSkipRepeatsAndPickThePreferredOne) {
    LocalInterface a{}, b{}, c{};
    std::snprintf(a.address, sizeof a.address, "192.168.1.4");
    std::snprintf(a.label, sizeof a.label, "eth0");
    // A full copy of the first entry. Three entries go in and two are expected, so the repeated
    // address is dropped.
    b = a;
    std::snprintf(c.address, sizeof c.address, "10.0.0.9");
    fake.interfaces = {a, b, c};
    // The preferred address is the last one reported, which shows that it is chosen by value and
    // not by position.
    text_copy(m->lobby.preferred_ip, sizeof m->lobby.preferred_ip, "10.0.0.9");
    local_interfaces_refresh(m.get());
    EXPECT_EQ(m->lobby.interface_count, 2);
    EXPECT_STREQ(m->lobby.advertised_ip, "10.0.0.9");
    // None answers: "Unavailable".
    fake.interfaces.clear();
    local_interfaces_refresh(m.get());
    EXPECT_EQ(m->lobby.interface_count, 0);
    // The preferred address is still set, but it is not advertised unless an interface reports it.
    EXPECT_STREQ(m->lobby.advertised_ip, "Unavailable");
}

TEST_F(Lobby, TheNetworkSettingsFileRoundTrips) {
    // Declared before the first write, because the settings path is relative to the current
    // directory.
    InFolder folder("lobby_settings_");
    // The address contains an equals sign, so the reader has to split a line at the first one and
    // keep the rest as the value.
    text_copy(m->lobby.server_url, sizeof m->lobby.server_url, "wss://lobby.example/a=b");
    text_copy(m->lobby.advertised_ip, sizeof m->lobby.advertised_ip, "192.168.1.4");
    text_copy(m->lobby.port, sizeof m->lobby.port, "7781");
    // The folder starts out empty, so the write also has to create saves/netplay. The advertised
    // address is what gets stored as preferred_ip.
    ASSERT_TRUE(network_settings_write(m.get()));
    EXPECT_EQ(read_text("saves/netplay/network settings"),
              "lobby_url=wss://lobby.example/a=b\npreferred_ip=192.168.1.4\npreferred_port=7781\n");
    // Read into a fresh model; CR line ends, empty values and other keys
    // change nothing.
    {
        std::ofstream f("saves/netplay/network settings", std::ios::binary);
        // The last line has no line end and must be read all the same. The inner block closes the
        // stream, so the text is on disk before it is read back.
        f << "lobby_url=wss://lobby.example/a=b\r\npreferred_ip=\r\nother=1\npreferred_port=7781";
    }
    auto fresh = std::make_unique<LauncherModel>();
    model_init(fresh.get(), nullptr, &d, nullptr);
    network_settings_read(fresh.get());
    EXPECT_STREQ(fresh->lobby.server_url, "wss://lobby.example/a=b");
    EXPECT_STREQ(fresh->lobby.port, "7781");
    EXPECT_STREQ(fresh->lobby.advertised_ip, "Detecting...");
    EXPECT_EQ(fake.url, "wss://lobby.example/a=b");  // handed to the component
}

TEST_F(Lobby, AMatchStartsOnlyOnceTheModPlansAreCleared) {
    FakeMods mods;
    ModsApi table = mods.table();
    // The table holds plain function pointers, so the lambda cannot capture mods and reaches it
    // through FakeMods::self.
    table.clear_for_netplay = [](void*) {
        FakeMods::self->error = "the store is busy";
        return 0;
    };
    // The model keeps the table's address, so swapping the callback below takes effect without
    // setting this again.
    m->mods_api = &table;
    fake.record[0] = 1;
    lobby_start_handoff(m.get());
    EXPECT_EQ(m->exit_code, 0);
    EXPECT_FALSE(fake.accepted);
    EXPECT_EQ(m->settings.netplay_chosen, 0);
    EXPECT_STREQ(m->mods_status, "the store is busy");
    EXPECT_STREQ(m->lobby.status, "Cannot start: the store is busy");
    // Fails again but gives no reason, and the lobby then shows a general sentence in place of the
    // empty error.
    table.clear_for_netplay = [](void*) {
        FakeMods::self->error.clear();
        return 0;
    };
    lobby_start_handoff(m.get());
    EXPECT_STREQ(m->lobby.status, "Cannot start: this lobby's mods could not be applied on this machine.");
    table.clear_for_netplay = [](void*) { return 1; };
    // The refused attempts did not use up the record, so the same start goes through once clearing
    // succeeds.
    lobby_start_handoff(m.get());
    EXPECT_EQ(m->exit_code, 1);
    EXPECT_TRUE(fake.accepted);
}
