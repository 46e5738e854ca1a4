// The debug and cheat menu: its table, its keys and status line, the
// per-vblank writes and restores, and the control server over a real
// loopback connection.
#include "core/context.h"
#include "core/entry_hook.h"
#include "core/memory.h"
#include "mods/debug_gui.h"
#include "mods/debug_menu.h"
#include "mods/plugin_registry.h"
#include "mods/services/plugin_hooks.h"
#include "deadline.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// ---- a small table of the shapes the menu must handle ----
const DebugCheatCode kCodes[] = {
    {0x80002000, 0x1234, CHEAT_WRITE16, 2, 0, 0, {}},                 // 0 plain 16-bit
    {0x80002010, 0x0078, CHEAT_IF_EQUAL16, 2, 0, 0, {}},              // 1 condition ...
    {0x80002010, 0x0001, CHEAT_WRITE16, 2, 0, 0, {}},                 //   ... and its write
    {0x80002012, 0x00AA, CHEAT_WRITE8, 2, 0, 0, {}},                  //   a write after it
    {0x80002022, 0x1000, CHEAT_WRITE16, 1, 0x1A800120, 1, {}},        // 2 merged, upper half
    {0x80002030, 0, CHEAT_WRITE8, 2, 0, 0, {}},                       // 3 integer value (8 bits)
    {0x80002040, 0, CHEAT_WRITE16, 2, 0, 0, {}},                      // 4 choice, bias 1
    {0x80002050, 0x0005, CHEAT_IF_EQUAL16, 2, 0, 0, {}},              // 5 only a condition
};
const char* const kChoices[] = {"North", "South", "East"};
// After id, label and group come first code, code count, kind and value type, then the value's
// label, minimum, maximum, bias, default, first choice and choice count. "lives" uses code 5,
// ranges from 1 to 9 and starts at 3. Equal groups stand together, giving runs that start at 0, 2
// and 3, which the Home and End checks rely on.
const DebugCheat kCheats[] = {
    {"plain", "Plain write", "Player 1", 0, 1, 2, 0, nullptr, 0, 0, 0, 0, 0, 0},
    {"guarded", "Guarded write", "Player 1", 1, 3, 2, 0, nullptr, 0, 0, 0, 0, 0, 0},
    {"merged", "Merged instruction", "Misc", 4, 1, 1, 0, nullptr, 0, 0, 0, 0, 0, 0},
    {"lives", "Lives", "Player 2", 5, 1, 2, 1, "Lives", 1, 9, 0, 3, 0, 0},
    {"heading", "Heading", "Player 2", 6, 1, 2, 2, "Way", 0, 2, 1, 0, 0, 3},
    {"cond-only", "Only a condition", "Player 2", 7, 1, 0, 0, nullptr, 0, 0, 0, 0, 0, 0},
};
// The counts are written by hand and must follow the arrays: 6 cheats, 8 codes, 3 choices. The
// numbers in the comments of kCodes are cheat indexes, so "guarded", cheat 1, owns codes 1 to 3.
const DebugCheatTable kTable = {kCheats, 6, kCodes, 8, kChoices, 3};

uint8_t g_keys[512];
std::string g_toast;
int g_status_calls = 0;

// Polls once with the key down and once with it up. The second poll matters because a held key
// acts once: without it, a second press of the same key would look like the first one still held.
void press(int scancode) {
    g_keys[scancode] = 1;
    debug_menu_keys();
    g_keys[scancode] = 0;
    debug_menu_keys();
}

// These values index g_keys directly, so they must stay below its 512 entries, the count that the
// keyboard callback reports.
constexpr int kF1 = 58, kInsert = 73, kHome = 74, kPageUp = 75, kDelete = 76, kEnd = 77, kPageDown = 78;

class DebugMenu : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // One server per process: a port of its own for this test program.
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still 0 from the zero initialisation, so bind() lets the system pick a free
        // port and getsockname() reads back which one it was.
        socklen_t len = sizeof a;
        ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len), 0);
        ::close(probe);
        // Must be in the environment before the first debug_menu_boot() in SetUp(). It stays set
        // for the whole suite because the server is shared by its tests. The port comes back in
        // network byte order, hence ntohs().
        setenv("GRW2_DEBUG_GUI_PORT", std::to_string(ntohs(a.sin_port)).c_str(), 1);
    }
    void SetUp() override {
        std::memset(g_keys, 0, sizeof g_keys);
        PluginHostCalls calls;
        calls.toast = [](const char* text, int) { g_toast = text; };
        calls.set_status = [](const char*) { ++g_status_calls; };
        calls.keyboard = [](int* count) -> const uint8_t* {
            *count = 512;
            return g_keys;
        };
        // The callbacks and the small table have to be in place before debug_menu_boot(). The
        // cheat list is removed from the environment first, since a value inherited from the shell
        // would switch cheats on before a test begins.
        plugin_set_host_calls(calls);
        debug_menu_use_table(&kTable);
        unsetenv("GRW2_DEBUG_CHEATS");
        debug_menu_boot();
    }
    void TearDown() override {
        debug_menu_use_table(nullptr);
        plugin_set_host_calls(PluginHostCalls{});
        // Takes back the entry address that enter_game() set, which outlives the fixture object.
        // The vblank test depends on starting with the game not yet entered.
        dispatch_set_game_entry(0);
    }
    // Sets an entry address and then reports execution arriving at that same address, which is
    // what marks the game as entered. The ASSERT ends only this helper when it fails; the calling
    // test goes on.
    void enter_game() {
        CpuContext ctx;
        cpu_context_init(&ctx);
        dispatch_set_game_entry(0x80010000);
        dispatch_check_game_entry(&ctx, 0x80010000);
        ASSERT_EQ(dispatch_game_entered(), 1);
    }
};

// Checks the real game table, not kTable, and therefore needs no fixture. `next_code` carries the
// expected start from cheat to cheat: if one starts at code 4 and has 3 codes, the next must start
// at 7.
TEST(DebugCheatTable, GameTableIsWellFormed) {
    const DebugCheatTable& t = debug_cheat_table_game();
    ASSERT_GT(t.cheat_count, 0);
    static const std::set<std::string> groups = {"Player 1", "Player 2", "Player", "Enemies",
                                                 "Setup",    "Misc",     "Unlocks", "Boot"};
    std::set<std::string> ids;
    int next_code = 0;
    for (int i = 0; i < t.cheat_count; ++i) {
        const DebugCheat& c = t.cheats[i];
        const std::string id = c.id;
        EXPECT_TRUE(ids.insert(id).second) << id;
        EXPECT_LE(id.size(), 56u) << id;
        EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"), std::string::npos) << id;
        EXPECT_LE(std::strlen(c.label), 58u) << id;
        EXPECT_TRUE(groups.count(c.group)) << id;
        EXPECT_EQ(c.first_code, next_code) << id;  // codes follow one another without gaps
        EXPECT_GE(c.code_count, 1) << id;
        EXPECT_LE(c.code_count, 6) << id;
        next_code = c.first_code + c.code_count;
        EXPECT_LE(c.kind, 2) << id;
        EXPECT_LE(c.value_type, 2) << id;
        EXPECT_LE(c.min, c.max) << id;
        EXPECT_GE(c.default_value, c.min) << id;
        EXPECT_LE(c.default_value, c.max) << id;
        if (c.value_type == 2) {
            // The sum is one past the cheat's last choice, so it may equal choice_count but not
            // exceed it.
            EXPECT_LE(c.first_choice + c.choice_count, t.choice_count) << id;
        }
    }
    // Together with the running check above, this proves that each code belongs to exactly one
    // cheat and none is left over at the end.
    EXPECT_EQ(next_code, t.code_count);
    for (int h = 0; h < t.code_count; ++h) {
        EXPECT_EQ(t.codes[h].address >> 24, 0x80u) << h;  // KSEG0
        // A merged code replaces one 16-bit half of a 32-bit word and keeps the other half, so it
        // has to be a 16-bit write.
        if (t.codes[h].merge32) {
            EXPECT_EQ(t.codes[h].operation, CHEAT_WRITE16) << h;
        }
    }
}

TEST_F(DebugMenu, WritesEveryVblankOnceTheGameRunsAndRestoresMergedWords) {
    mem_write16(0x80002000, 0);
    // Memory starts with the same word that the merged code carries as its original, 0x1A800120,
    // so the later restore can be checked against it.
    mem_write32(0x80002020, 0x1A800120);
    debug_menu_set_enabled(0, 1);
    debug_menu_set_enabled(2, 1);
    debug_menu_frame();
    EXPECT_EQ(mem_read16(0x80002000), 0u);  // not before the game's entry
    enter_game();
    debug_menu_frame();
    EXPECT_EQ(mem_read16(0x80002000), 0x1234u);
    // Guest memory is little-endian, so address 0x80002022 is the upper half of the word at
    // 0x80002020. Writing 0x1000 there turns 0x1A800120 into 0x10000120, with the lower half
    // 0x0120 kept.
    EXPECT_EQ(mem_read32(0x80002020), 0x10000120u);
    mem_write16(0x80002000, 7);  // the game writes it back ...
    debug_menu_frame();
    EXPECT_EQ(mem_read16(0x80002000), 0x1234u);  // ... and the next vblank wins
    debug_menu_set_enabled(0, 0);
    debug_menu_set_enabled(2, 0);
    debug_menu_frame();
    EXPECT_EQ(mem_read32(0x80002020), 0x1A800120u);  // the instruction comes back
    EXPECT_EQ(mem_read16(0x80002000), 0x1234u);      // a plain write stays
}

// With 0x0078 in memory the condition holds and the next code writes 1. With 0x0077 that one write
// is skipped and the value stays. The third code writes 0xAA in both cases.
TEST_F(DebugMenu, ConditionsSkipExactlyTheNextCode) {
    enter_game();
    debug_menu_set_enabled(1, 1);
    const struct {
        uint16_t held;
        uint16_t after;
    } cases[] = {{0x0078, 0x0001}, {0x0077, 0x0077}};
    for (const auto& c : cases) {
        mem_write16(0x80002010, c.held);
        // Cleared for each row, or the 0xAA written in the first row would satisfy the check in
        // the second. The halfword above is set again for the same reason, as the first row leaves
        // 1 in it.
        mem_write8(0x80002012, 0);
        debug_menu_frame();
        EXPECT_EQ(mem_read16(0x80002010), c.after) << c.held;
        EXPECT_EQ(mem_read8(0x80002012), 0xAAu) << c.held;  // the code after the skipped one runs
    }
    // A cheat of only a condition writes nothing and still counts.
    debug_menu_clear();
    // The clear before this switched off "guarded", so the count of 1 below belongs to the
    // condition-only cheat alone.
    debug_menu_set_enabled(5, 1);
    mem_write16(0x80002050, 9);
    debug_menu_frame();
    EXPECT_EQ(mem_read16(0x80002050), 9u);
    EXPECT_EQ(debug_menu_active_count(), 1);
}

// The range of "lives" is 1 to 9, so 50 is stored as 9 and -4 as 1. That last stored 1 is what the
// frame writes further down. Choice lookups give an empty string one past the last choice, and for
// a cheat whose value is not a choice.
TEST_F(DebugMenu, ValuesAreClampedBiasedAndWritten) {
    enter_game();
    EXPECT_EQ(debug_menu_value(3), 3);  // default
    debug_menu_set_value(3, 50);
    EXPECT_EQ(debug_menu_value(3), 9);
    debug_menu_set_value(3, -4);
    EXPECT_EQ(debug_menu_value(3), 1);
    debug_menu_set_value(0, 5);  // no value: unchanged
    EXPECT_EQ(debug_menu_value(0), 0);
    debug_menu_set_value(4, 2);
    debug_menu_set_enabled(3, 1);
    debug_menu_set_enabled(4, 1);
    debug_menu_frame();
    EXPECT_EQ(mem_read8(0x80002030), 1u);
    EXPECT_EQ(mem_read16(0x80002040), 3u);  // value 2 plus bias 1
    EXPECT_STREQ(debug_menu_choice_name(4, 2), "East");
    EXPECT_STREQ(debug_menu_choice_name(4, 3), "");
    EXPECT_STREQ(debug_menu_choice_name(3, 0), "");
}

TEST_F(DebugMenu, KeysMoveToggleAndShowTheStatusLine) {
    EXPECT_EQ(debug_menu_status_text(), "");
    press(kInsert);  // menu closed: nothing
    EXPECT_EQ(debug_menu_active_count(), 0);
    press(kF1);
    EXPECT_TRUE(debug_menu_open());
    // The line counts from 1 while debug_menu_selection() counts from 0. The tag follows the
    // cheat's kind: 2 shows as RAM here, and kind 1 shows as EXE for "merged" below.
    EXPECT_EQ(debug_menu_status_text(), "  1/6 RAM Plain write                  [  ]");
    press(kPageUp);  // from the first to the last
    EXPECT_EQ(debug_menu_selection(), 5);
    press(kPageDown);
    EXPECT_EQ(debug_menu_selection(), 0);
    press(kEnd);  // next run of a group: "Misc" at 2
    EXPECT_EQ(debug_menu_selection(), 2);
    press(kEnd);
    EXPECT_EQ(debug_menu_selection(), 3);
    press(kEnd);  // wraps to the first run
    EXPECT_EQ(debug_menu_selection(), 0);
    press(kHome);  // the previous run's first cheat: "Player 2" at 3
    EXPECT_EQ(debug_menu_selection(), 3);
    press(kHome);
    EXPECT_EQ(debug_menu_selection(), 2);
    press(kInsert);
    EXPECT_EQ(debug_menu_is_enabled(2), 1);
    EXPECT_EQ(debug_menu_status_text(), "  3/6 EXE Merged instruction           [ON]");
    // A held key acts once.
    g_keys[kPageDown] = 1;
    // Two polls with the key down move the selection once, from 2 to 3. The poll after the release
    // ends the press.
    debug_menu_keys();
    debug_menu_keys();
    g_keys[kPageDown] = 0;
    debug_menu_keys();
    EXPECT_EQ(debug_menu_selection(), 3);
    // Switches on "lives" at index 3 as the second active cheat. With the menu closed, the status
    // line changes from the selected cheat to the number of active ones, and it is empty when
    // there are none.
    press(kInsert);
    press(kF1);
    EXPECT_EQ(debug_menu_status_text(), "F1  2 cheats active");
    debug_menu_set_enabled(2, 0);
    EXPECT_EQ(debug_menu_status_text(), "F1  1 cheat active");
    press(kF1);
    press(kDelete);
    EXPECT_EQ(debug_menu_active_count(), 0);
    EXPECT_EQ(g_toast, "All cheats off");
    press(kF1);
    EXPECT_EQ(debug_menu_status_text(), "");
}

TEST_F(DebugMenu, CheatsFromTheEnvironment) {
    // Entries are trimmed, blank ones are skipped without a message and unknown ids are reported.
    // "plain" appears twice, so the printed count is 3 although only two cheats end up active.
    setenv("GRW2_DEBUG_CHEATS", " plain, ,nope ,plain,lives  ", 1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // SetUp() has already booted the menu without the variable; this second boot is the one that
    // reads it. stderr must match exactly, while stdout is searched because booting may print
    // other lines too.
    debug_menu_boot();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "grw2.debug: no cheat with id 'nope'\n");
    EXPECT_NE(out.find("grw2.debug: 3 cheat(s) enabled from GRW2_DEBUG_CHEATS\n"), std::string::npos) << out;
    EXPECT_EQ(debug_menu_active_count(), 2);
    EXPECT_EQ(debug_menu_is_enabled(0), 1);
    EXPECT_EQ(debug_menu_is_enabled(3), 1);
    EXPECT_EQ(g_toast, "Debug menu: F1");
    unsetenv("GRW2_DEBUG_CHEATS");
}

// ---- the control server, through real loopback connections ----

int connect_client() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(debug_gui_port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The system completes a loopback connection from the listen queue, so connect() can return
    // before the server has accepted it. That lets client and server share one thread. On failure
    // the check is recorded and the descriptor is returned all the same.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

void send_text(int fd, const std::string& text) {
    // MSG_NOSIGNAL turns a write to a connection the server has closed into an error return;
    // without it, SIGPIPE would end the test program.
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Polls the server (as the frame callback does) until `lines` reply lines
// arrived, or the peer closed, or a long deadline passed.
std::string replies(int fd, size_t lines, bool* closed = nullptr) {
    std::string got;
    if (closed) *closed = false;
    const auto deadline = std::chrono::steady_clock::now() + kEventDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        // The server makes progress only when polled, and this thread is the one that polls it.
        // Waiting on the socket without this call would run into the deadline.
        debug_gui_poll();
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        // Zero bytes mean an orderly close, and an error such as a connection reset counts as
        // closed too. The excluded codes mean only that nothing has arrived yet.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            if (closed) *closed = true;
            break;
        }
        size_t count = 0;
        for (char c : got) count += c == '\n';
        // With `lines` at 0 this exit is off, so the call reads until the peer closes. Otherwise
        // the result may hold more lines than asked for, if they came in the same read.
        if (lines && count >= lines) break;
        if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return got;
}

// The rows share one connection and one menu, so their order matters. "SET 3 7" switches cheat 3
// on because any non-zero number counts as on, which is why the next STATUS reports 1. 4294967296
// is 2 to the power 32 and must be refused, not cut down to 0.
TEST_F(DebugMenu, ProtocolCommands) {
    ASSERT_NE(debug_gui_port(), 0);
    const int fd = connect_client();
    const struct {
        std::string request;
        std::string reply;
    } cases[] = {
        {"PING\n", "OK\n"},
        {"   PING\r\n", "OK\n"},
        {"ping\n", "ERR unknown command\n"},
        {"PING now\n", "ERR unknown command\n"},
        {"STATUS\n", "OK 0 6\n"},
        {"SET 3\n", "ERR bad SET\n"},
        {"SET -1 1\n", "ERR bad SET\n"},
        {"SET 6 1\n", "ERR bad SET\n"},
        {"SET 99999999999999999999 1\n", "ERR bad SET\n"},
        {"SET 3 7\n", "OK\n"},
        {"STATUS\n", "OK 1 6\n"},
        {"SETVAL 0 5\n", "OK 0\n"},  // no value: unchanged
        {"SETVAL 3 100\n", "OK 9\n"},
        {"SETVAL 3 4294967296\n", "ERR bad SETVAL\n"},
        {"SETVAL 3  2 trailing\n", "OK 2\n"},
        {"CHOICES 3\n", "OK 0\n"},
        {"CHOICES 4\n", "OK 3\nNorth\nSouth\nEast\n"},
        {"CHOICES x\n", "ERR bad CHOICES\n"},
        {"TOGGLE 1\n", "OK 1\n"},
        {"TOGGLE 1\n", "OK 0\n"},
        {"TOGGLE 6\n", "ERR bad TOGGLE\n"},
        {"CLEAR\n", "OK\n"},
        {"STATUS\n", "OK 0 6\n"},
        {"\n", ""},
        // Two requests in one packet, answered in order.
        {"PING\nSTATUS\n", "OK\nOK 0 6\n"},
    };
    for (const auto& c : cases) {
        send_text(fd, c.request);
        size_t lines = 0;
        for (char ch : c.reply) lines += ch == '\n';
        if (lines == 0) {
            send_text(fd, "PING\n");  // an empty line has no answer: the next request's comes first
            EXPECT_EQ(replies(fd, 1), "OK\n");
            continue;
        }
        EXPECT_EQ(replies(fd, lines), c.reply) << c.request;
    }
    // A request split over two packets is answered once its line ends.
    send_text(fd, "STA");
    // The server sees an unfinished line three times and must keep "STA" without answering it.
    for (int i = 0; i < 3; ++i) debug_gui_poll();
    send_text(fd, "TUS\n");
    EXPECT_EQ(replies(fd, 1), "OK 0 6\n");

    send_text(fd, "SETVAL 3 4\nLIST\n");
    // One line answers SETVAL, one opens the LIST reply and six describe the cheats.
    const std::string list = replies(fd, 1 + 1 + 6);
    // "OK 4\n" fills positions 0 to 4, so a search from 5 finds the end of the second line and the
    // substring holds exactly the first two.
    EXPECT_EQ(list.substr(0, list.find("\n", 5) + 1), "OK 4\nOK 6\n");
    // Tab-separated fields: index, on or off, kind, group, label, id, value type, current value,
    // minimum, maximum and value label. A cheat without a value has zeros and an empty label.
    EXPECT_NE(list.find("3\t0\tRAM\tPlayer 2\tLives\tlives\t1\t4\t1\t9\tLives\n"), std::string::npos) << list;
    EXPECT_NE(list.find("0\t0\tRAM\tPlayer 1\tPlain write\tplain\t0\t0\t0\t0\t\n"), std::string::npos) << list;
    EXPECT_NE(list.find("2\t0\tEXE\tMisc\tMerged instruction\tmerged\t0\t0\t0\t0\t\n"), std::string::npos) << list;
    ::close(fd);
}

TEST_F(DebugMenu, ServerRefusesAFifthClientLongLinesAndHttp) {
    std::vector<int> fds;
    for (int i = 0; i < 4; ++i) {
        fds.push_back(connect_client());
        send_text(fds.back(), "PING\n");
        // Waiting for the answer proves that the server has accepted this client and given it a
        // slot, so the connection made after the loop is certain to be the fifth.
        EXPECT_EQ(replies(fds.back(), 1), "OK\n") << i;
    }
    const int fifth = connect_client();
    bool closed = false;
    replies(fifth, 0, &closed);
    EXPECT_TRUE(closed);
    ::close(fifth);

    // 510 bytes and a line feed are one (unknown) request; 511 bytes without
    // a line feed end the connection. Others are unaffected.
    send_text(fds[0], std::string(510, 'A') + "\n");
    EXPECT_EQ(replies(fds[0], 1), "ERR unknown command\n");
    send_text(fds[0], std::string(511, 'A'));
    replies(fds[0], 0, &closed);
    EXPECT_TRUE(closed);

    send_text(fds[1], "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Both request lines would get "ERR unknown command" if they were treated as ordinary input.
    // The empty result shows that the connection is dropped before anything is answered.
    const std::string got = replies(fds[1], 0, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, "");

    send_text(fds[2], "PING\n");
    EXPECT_EQ(replies(fds[2], 1), "OK\n");
    // Slots freed by closed clients take new ones.
    const int again = connect_client();
    // The server has dropped the clients behind fds[0] and fds[1] by now, so this connection finds
    // room although fds[2] and fds[3] are still open.
    send_text(again, "PING\n");
    EXPECT_EQ(replies(again, 1), "OK\n");
    ::close(again);
    for (int fd : fds) ::close(fd);
}

}  // namespace
