// The debug command core: request parsing, the argument getters, the reply
// buffer, the dispatcher reached at a real poll point through the test
// transport, the command table, server status, shut-down and "quit".
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "debug/dbg_core.h"
#include "debug/services/dbg.h"
#include "host/services/crash.h"
#include "json_check.h"
#include "json_reply.h"
#include "test_transport.h"

namespace {

// ---- request parsing -----------------------------------------------------

TEST(DebugRequest, IdExtraction) {
    // An id may be a bare or quoted number in decimal, hex or octal: 0x1F gives 31 and 010 gives
    // 8. Parsing stops at the first character that does not belong, so 12abc is 12, and values
    // beyond 32 bits clamp to the nearest limit. A missing, cut off or non-numeric id gives 0, and
    // so does a leading plus sign.
    const struct {
        const char* line;
        int32_t id;
    } cases[] = {
        {R"({"cmd":"ping","id":12})", 12},
        {R"({"cmd":"ping","id":"12"})", 12},
        {R"({"cmd":"ping","id":0x1F})", 31},
        {R"({"cmd":"ping","id":-5})", -5},
        {R"({"cmd":"ping","id":010})", 8},
        {R"({"cmd":"ping","id":true})", 0},
        {R"({"cmd":"ping","id":"x"})", 0},
        {R"({"cmd":"ping"})", 0},
        {"ping", 0},
        {R"({"id" : : 7,"cmd":"ping"})", 7},
        {R"({"cmd":"ping","id":99999999999})", INT32_MAX},
        {R"({"cmd":"ping","id":-99999999999})", INT32_MIN},
        {R"({"cmd":"ping","id":12abc})", 12},
        {R"({"cmd":"ping","id":+3})", 0},
        {R"({"cmd":"ping","id":)", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(dbg_request_id(c.line), c.id) << c.line;
}

// A line that is not JSON counts as a name as a whole, less its trailing carriage returns, blanks
// and tabs. A JSON line gives the value of "cmd", quoted or bare.
TEST(DebugRequest, NameExtraction) {
    const struct {
        std::string line, name;
    } cases[] = {
        {R"({"cmd":"ping","id":7})", "ping"},
        {"ping\r  \t\r", "ping"},
        {"ping\n", "ping\n"},  // only carriage returns and blanks are trimmed
        {R"({"cmd": "ping"})", "ping"},
        {R"({"cmd":ping,"id":1})", "ping"},
        {R"({"cmd":""})", ""},
        {R"({"cmd":")" + std::string(100, 'a') + "\"}", std::string(63, 'a')},
        {std::string(100, 'b'), std::string(63, 'b')},
    };
    for (const auto& c : cases) {
        // 64 bytes hold 63 characters and the terminating zero, which is why the 100-character
        // names in the table come back as 63.
        char name[64];
        dbg_request_name(c.line.c_str(), name, sizeof name);
        EXPECT_EQ(std::string(name), c.name) << c.line;
    }
}

// The 2^32 rows tell clamping from wrapping: cut to 32 bits, 4294967296 would be 0, the same as
// that row's fallback. The "len" row makes sure the key is matched from its opening quote, since
// n" also ends "len" and would give 5 instead of 6.
TEST(DebugArgs, IntegerGetter) {
    const struct {
        const char* line;
        const char* key;
        int32_t fallback, want;
    } cases[] = {
        {R"({"n":300})", "n", -1, 300},
        {R"({"n": "300"})", "n", -1, 300},
        {R"({"n":0x10})", "n", -1, 16},
        {R"({"n":017})", "n", -1, 15},
        {R"({"n":-4})", "n", -1, -4},
        {R"({"n":+4})", "n", -1, -1},
        {R"({"n":true})", "n", 9, 9},
        {R"({"n":word})", "n", 9, 9},
        {R"({"n":})", "n", 9, 9},
        {R"({"n":)", "n", 9, 9},
        {R"({"m":1})", "n", 9, 9},
        {R"({"n":4294967296})", "n", 0, INT32_MAX},
        {R"({"n":-4294967296})", "n", 0, INT32_MIN},
        {R"({"n":12,"n":13})", "n", 0, 12},  // the first occurrence
        {R"({"len":5,"n":6})", "n", 0, 6},
    };
    for (const auto& c : cases) EXPECT_EQ(dbg_arg_int(c.line, c.key, c.fallback), c.want) << c.line;
}

// A bare decimal number comes back as hex text of its value, so 80010000 becomes 0x4C4DB10, while
// the quoted form is copied as it stands. Callers that read the text as hex thus get the right
// value from either form.
TEST(DebugArgs, TextGetter) {
    const struct {
        const char* line;
        const char* key;
        // The size includes the terminating zero and limits both the token and its hex text. With
        // size 5, 123456 is cut to 1234, whose text 0x4D2 is cut again to 0x4D.
        size_t size;
        const char* want;  // null: absent
    } cases[] = {
        {R"({"lo":80010000})", "lo", 32, "0x4C4DB10"},
        {R"({"lo":"80010000"})", "lo", 32, "80010000"},
        {R"({"path":"a b\"c"})", "path", 32, "a b\\"},  // backslashes are not interpreted
        {R"({"s":word, "t":1})", "s", 32, "word"},
        {R"({"s":word})", "s", 32, "word"},
        {R"({"s":)", "s", 32, ""},
        {R"({"s":"abcdef"})", "s", 4, "abc"},
        {R"({"s":abcdef})", "s", 4, "abc"},
        {R"({"s":99999999999999999999999})", "s", 32, "0xFFFFFFFFFFFFFFFF"},
        {R"({"s":12})", "s", 4, "0xC"},
        {R"({"s":123456})", "s", 5, "0x4D"},  // the token is cut first ("1234"), then its hex text
        {R"({"t":1})", "s", 32, nullptr},
    };
    for (const auto& c : cases) {
        // Larger than any size in the table, so a cut in the result comes from the size passed and
        // not from the array.
        char out[64];
        const char* got = dbg_arg_str(c.line, c.key, out, c.size);
        // Null means the key is absent. A key whose value is cut off still counts as present and
        // gives an empty string.
        if (!c.want) {
            EXPECT_EQ(got, nullptr) << c.line;
        } else {
            ASSERT_NE(got, nullptr) << c.line;
            EXPECT_STREQ(got, c.want) << c.line;
        }
    }
}

// Quoted text is read as hex with or without the 0x prefix, up to the first character that is not
// a hex digit. Nine digits clamp to 0xFFFFFFFF.
TEST(DebugArgs, HexAndAnyBase) {
    const struct {
        const char* line;
        uint32_t want;
        int found;
    } cases[] = {
        {R"({"addr":"80010000"})", 0x80010000u, 1},
        {R"({"addr":"0x80010000"})", 0x80010000u, 1},
        {R"({"addr":"0X1f"})", 0x1Fu, 1},
        {R"({"addr":80010000})", 0x4C4DB10u, 1},  // bare decimal keeps its value
        {R"({"addr":"zz"})", 0u, 1},
        {R"({"addr":"12g4"})", 0x12u, 1},
        {R"({"addr":"123456789"})", 0xFFFFFFFFu, 1},
        {R"({"other":1})", 0u, 0},
    };
    for (const auto& c : cases) {
        // Starts at a value the getter does not report, so the check fails if it leaves the flag
        // unwritten. The flag tells only that the key is there: "zz" gives value 0 with found 1.
        int found = -1;
        EXPECT_EQ(dbg_arg_hex(c.line, "addr", 32, &found), c.want) << c.line;
        EXPECT_EQ(found, c.found) << c.line;
    }
    // Here the prefix picks the base, unlike the hex getter: 0x is hex, a leading 0 octal and
    // anything else decimal.
    EXPECT_EQ(dbg_parse_any_base("0x10"), 16u);
    EXPECT_EQ(dbg_parse_any_base("010"), 8u);
    EXPECT_EQ(dbg_parse_any_base("10"), 10u);
    EXPECT_EQ(dbg_parse_any_base("99999999999"), 0xFFFFFFFFu);
}

// ---- the reply buffer ----------------------------------------------------

std::string reply_text() {
    const DebugReplyBuffer* r = dbg_reply_buffer();
    // The text pointer can be null, which reads as an empty reply.
    return r->text ? std::string(r->text, r->length) : std::string();
}

TEST(DebugReply, WritersAppendPiecesWithLineFeeds) {
    dbg_reply("outside %d", 1);  // outside a command: formatted and dropped
    dbg_reply_text("dropped");
    dbg_reply_begin();
    EXPECT_EQ(reply_text(), "");
    dbg_reply("{\"id\":%d,", 4);
    dbg_reply_text("\"ok\":true}");
    dbg_reply_end(4);
    EXPECT_EQ(reply_text(), "{\"id\":4,\n\"ok\":true}\n");
    // The line feed after each piece is harmless between JSON tokens, but a piece that ended
    // inside a quoted string would make the reply invalid.
    parse_reply(reply_text());
    dbg_reply_text("late");
    EXPECT_EQ(reply_text(), "{\"id\":4,\n\"ok\":true}\n");

    // Through the stack buffer and through the heap: both whole.
    for (size_t n : {size_t(65535), size_t(65536), size_t(200000)}) {
        const std::string big(n, 'x');
        dbg_reply_begin();
        dbg_reply("%s", big.c_str());
        dbg_reply_end(0);
        // The extra byte is the line feed that ends the piece.
        EXPECT_EQ(dbg_reply_buffer()->length, n + 1);
        EXPECT_EQ(dbg_reply_buffer()->overflow, 0);
        EXPECT_EQ(reply_text(), big + "\n");
    }
}

TEST(DebugReply, ACutReplyIsReportedAsTruncatedNotOk) {
    const std::string mib(1024 * 1024, 'y');
    dbg_reply_begin();
    dbg_reply_text("{\"id\":5,\"ok\":true,\"data\":\"");
    // With its line feed each piece takes 1048577 bytes, so at most 63 of the 66 fit within 64
    // MiB.
    for (int i = 0; i < 66; ++i) dbg_reply_text(mib.c_str());
    EXPECT_EQ(dbg_reply_buffer()->overflow, 1);
    EXPECT_LE(dbg_reply_buffer()->capacity, 64ull * 1024 * 1024);
    // Later pieces that still fit are appended.
    const uint64_t before = dbg_reply_buffer()->length;
    dbg_reply_text("\"}");
    // Two characters and the line feed. The piece fits because the oversized ones before it did
    // not use up the remaining room.
    EXPECT_EQ(dbg_reply_buffer()->length, before + 3);
    // The id is passed again because the cut text is thrown away and replaced by a whole error
    // reply, which needs it.
    dbg_reply_end(5);
    EXPECT_EQ(reply_text(), "{\"id\":5,\"ok\":false,\"error\":\"reply truncated\"}\n");
    EXPECT_EQ(dbg_reply_buffer()->overflow, 1);
    // The next request starts clean.
    dbg_reply_begin();
    EXPECT_EQ(dbg_reply_buffer()->overflow, 0);
    dbg_reply_ok(6);
    dbg_reply_end(6);
    EXPECT_EQ(reply_text(), "{\"id\":6,\"ok\":true}\n");
}

TEST(DebugReply, ErrorTextsAreEscaped) {
    dbg_reply_begin();
    dbg_reply_error(3, "bad \"path\" C:\\x\n\ttab\x01");
    dbg_reply_end(3);
    // Checked through the parser: quotes, backslashes and control characters must come back
    // unchanged after escaping and decoding.
    const json::Value v = parse_reply(reply_text());
    EXPECT_EQ(v.get("ok")->boolean, false);
    EXPECT_EQ(v.get("error")->text, "bad \"path\" C:\\x\n\ttab\x01");

    char out[8];
    size_t at = 0;
    EXPECT_EQ(dbg_json_escape(out, sizeof out, &at, "ab\"cd"), 1);
    EXPECT_STREQ(out, "ab\\\"cd");
    // The position is passed by pointer and moves with the writing, so a new text starts from 0
    // again.
    at = 0;
    // Five characters, the two of the escape and the terminating zero need 8 bytes. Writing stops
    // there: the f is left out too, although it would have fitted alone.
    EXPECT_EQ(dbg_json_escape(out, 7, &at, "abcde\"f"), 0);  // the escape does not fit: left out
    EXPECT_STREQ(out, "abcde");
}

// ---- the dispatcher at a poll point --------------------------------------

TEST(DebugDispatch, AnswersAtTheSioPollPoint) {
    TestTransport transport;
    const json::Value ping = parse_reply(transport.request(R"({"cmd":"ping","id":7})"));
    EXPECT_EQ(ping.get("id")->integer(), 7);
    EXPECT_TRUE(ping.get("ok")->boolean);
    ASSERT_NE(ping.get("frame"), nullptr);
    ASSERT_NE(ping.get("dispatch_miss_total"), nullptr);
    ASSERT_NE(ping.get("dispatch_miss_unique"), nullptr);
    EXPECT_EQ(ping.keys.front(), "id");
    EXPECT_EQ(ping.keys[1], "ok");

    const json::Value bare = parse_reply(transport.request("ping\r  "));
    EXPECT_EQ(bare.get("id")->integer(), 0);
    EXPECT_TRUE(bare.get("ok")->boolean);

    EXPECT_EQ(transport.request(R"({"cmd":"nope","id":3})"),
              "{\"id\":3,\"ok\":false,\"error\":\"unknown command\"}\n");
    EXPECT_EQ(transport.request(R"({"cmd":"","id":4})"), "{\"id\":4,\"ok\":false,\"error\":\"unknown command\"}\n");
    // The name starts with "ping" and is longer than 63 characters, yet must not match "ping", and
    // the id behind it is still read.
    EXPECT_EQ(transport.request("{\"cmd\":\"ping" + std::string(70, 'x') + "\",\"id\":-2}"),
              "{\"id\":-2,\"ok\":false,\"error\":\"unknown command\"}\n");
    // A row whose family is not built yet (while any is left) answers
    // like an unknown name.
    for (const DebugCommand* row = dbg_command_table; row->name; ++row) {
        if (row->handler) continue;
        EXPECT_EQ(transport.request(std::string("{\"cmd\":\"") + row->name + "\",\"id\":8}"),
                  "{\"id\":8,\"ok\":false,\"error\":\"unknown command\"}\n")
            << row->name;
        break;
    }
    // Names compare whole and case-sensitively.
    EXPECT_EQ(transport.request(R"({"cmd":"PING","id":9})"), "{\"id\":9,\"ok\":false,\"error\":\"unknown command\"}\n");
    EXPECT_EQ(transport.request(R"({"cmd":"pin","id":9})"), "{\"id\":9,\"ok\":false,\"error\":\"unknown command\"}\n");
    // An empty line and synth_recurse are answered with an empty reply.
    EXPECT_EQ(transport.request(""), "");
    EXPECT_EQ(transport.request(R"({"cmd":"synth_recurse","id":1})"), "");
}

TEST(DebugDispatch, NothingIsAnsweredWithoutATransportOrARequest) {
    {
        TestTransport transport;
        dbg_poll_now();  // idle: nothing happens
        EXPECT_FALSE(transport.answered());
        // A poll point reached while a command runs returns at once.
        dbg_reply_begin();
        transport.post(R"({"cmd":"ping","id":1})");
        // The guest's own way to a poll point is reading the SIO status register. The posted ping
        // must stay unanswered because dbg_reply_begin has marked a command as running.
        for (int i = 0; i < 2048; ++i) sio_read(0x1F801044u);
        EXPECT_FALSE(transport.answered());
        dbg_reply_end(0);
        EXPECT_NE(transport.request(R"({"cmd":"ping","id":2})").find("\"id\":2"), std::string::npos);
    }
    // No mutex: no transport, the poll returns at once.
    EXPECT_EQ(dbg_request_slot()->mutex, nullptr);
    dbg_poll_now();
}

TEST(DebugDispatch, EveryTableRowAnswersOneJsonObjectOrNothing) {
    TestTransport transport;
    std::set<std::string> names;
    int rows = 0;
    // The row number doubles as the request id, so a reply left over from another row is noticed.
    for (const DebugCommand* row = dbg_command_table; row->name; ++row, ++rows) {
        EXPECT_TRUE(names.insert(row->name).second) << "twice: " << row->name;
        // Running quit would end the test process. The row is still counted, since continue goes
        // through the loop's increments.
        if (std::strcmp(row->name, "quit") == 0) continue;
        const std::string reply =
            transport.request(std::string("{\"cmd\":\"") + row->name + "\",\"id\":" + std::to_string(rows) + "}");
        if (std::strcmp(row->name, "synth_recurse") == 0) {
            EXPECT_EQ(reply, "");
            continue;
        }
        const json::Value v = parse_reply(reply);
        EXPECT_EQ(v.get("id")->integer(), rows) << row->name;
    }
    EXPECT_EQ(rows, kDebugCommandCount);
    // The fixed order: the first and last rows and a few in between.
    EXPECT_STREQ(dbg_command_table[0].name, "phase_profile");
    EXPECT_STREQ(dbg_command_table[9].name, "ping");
    EXPECT_STREQ(dbg_command_table[60].name, "synth_recurse");
    EXPECT_STREQ(dbg_command_table[kDebugCommandCount - 1].name, "overlay_rescan");
    // The row after the last one has a null name, which is what ends the loops over the table.
    EXPECT_EQ(dbg_command_table[kDebugCommandCount].name, nullptr);
}

// ---- server status, shut-down, quit, fatal halt --------------------------

TEST(DebugServer, StatusWithoutATransport) {
    dbg_init();
    int live = -1, port = -1;
    dbg_server_status(&live, &port);
    EXPECT_EQ(live, 0);
    // The port is reported even while no server is live.
    EXPECT_EQ(port, 4370);
    dbg_server_status(nullptr, nullptr);
    EXPECT_EQ(dbg_tcp_clients_dropped(), 0u);
    EXPECT_EQ(dbg_tcp_send_stall_ms(), 0u);
    dbg_shutdown();  // safe with no transport
}

TEST(DebugServer, ShutdownWakesAndJoinsTheTransportThread) {
    TestTransport transport;
    DebugRequestSlot* s = dbg_request_slot();
    // The socket is neither bound nor listening, so the test takes no port; an open descriptor is
    // enough for the status to say live.
    s->listen_socket = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s->listen_socket, 0);
    int live = 0;
    dbg_server_status(&live, nullptr);
    EXPECT_EQ(live, 1);
    bool left = false;
    // The transport's thread waits for an answer that never comes.
    s->thread = new std::thread([s, &left] {
        // The shut-down has to clear the running flag and wake this wait before it joins, or the
        // join would hang.
        std::unique_lock<std::mutex> lock(*s->mutex);
        s->cond->wait(lock, [s] { return s->running.load() == 0; });
        left = true;
    });
    dbg_shutdown();
    // A plain bool is enough, because the join orders the thread's write before this read.
    EXPECT_TRUE(left);
    EXPECT_EQ(s->thread, nullptr);
    EXPECT_EQ(s->listen_socket, -1);
    dbg_server_status(&live, nullptr);
    EXPECT_EQ(live, 0);
}

const char* g_origin = nullptr;

TEST(DebugServerDeathTest, QuitRepliesRecordsTheOriginAndExitsWithZero) {
    // This style starts the test program afresh for the child instead of only forking, which
    // matters in a process that may have run threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static DbgHostHooks hooks{};
            hooks.exit_origin = [](const char* origin) { g_origin = origin; };
            dbg_set_host_hooks(&hooks);
            std::atexit([] {
                // Exit handlers run on a normal exit but not on std::_Exit, so this output also
                // shows that quit left the normal way.
                std::fprintf(stderr, "origin=%s reply=%s", g_origin ? g_origin : "-",
                             dbg_reply_buffer()->text ? dbg_reply_buffer()->text : "-");
            });
            TestTransport transport;
            transport.request(R"({"cmd":"quit","id":11})");
            std::_Exit(3);  // not reached
        },
        testing::ExitedWithCode(0), "origin=tcp_quit reply=\\{\"id\":11,\"ok\":true\\}");
}

TEST(DebugServerDeathTest, FatalHaltWithoutAServerExitsWithOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            dbg_init();
            crash_fatal_halt("boom");
        },
        testing::ExitedWithCode(1), "FATAL: boom");
}

TEST(DebugServerDeathTest, FatalHaltWithALiveServerKeepsAnswering) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            dbg_init();
            dbg_transport_attach();
            DebugRequestSlot* s = dbg_request_slot();
            s->running.store(1);
            s->listen_socket = ::socket(AF_INET, SOCK_STREAM, 0);
            // The transport answers one ping post mortem, then quits.
            std::thread([s] {
                // Plays the transport's side of the slot: the line is filled in before the state
                // turns pending, both under the mutex. The wait releases the mutex so that the
                // halted main thread can take the request.
                auto ask = [s](const char* line) {
                    std::unique_lock<std::mutex> lock(*s->mutex);
                    std::snprintf(s->line, sizeof s->line, "%s", line);
                    s->state = DBG_REQ_PENDING;
                    s->cond->wait(lock, [s] { return s->state == DBG_REQ_ANSWERED; });
                    s->state = DBG_REQ_IDLE;
                    // Printed with the mutex held and before the next request, whose reply would
                    // overwrite the buffer.
                    std::fprintf(stderr, "reply: %s", dbg_reply_buffer()->text);
                };
                ask(R"({"cmd":"ping","id":21})");
                // Quit ends the process, possibly before this call returns, so the expected output
                // asks only for the ping's reply.
                ask(R"({"cmd":"quit","id":22})");
            }).detach();
            crash_fatal_halt("boom");
        },
        testing::ExitedWithCode(0),
        "FATAL: boom \xE2\x80\x94 emulation halted; TCP debug server stays live on port 4370 for post-mortem ring "
        "queries.\n.*reply: \\{\"id\":21,\"ok\":true,\"frame\"");
}

}  // namespace
