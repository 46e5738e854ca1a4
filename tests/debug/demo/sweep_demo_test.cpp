// Every command of the table in the running demo, bare and with hostile
// arguments (huge and negative numbers, wrong types, path-like and
// overlong strings): each answers exactly one JSON object carrying its
// request id, "unknown command" is answered only for names that are not in
// the table, and the demo runs on afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/dispatch.h"
#include "debug/dbg_core.h"
#include "debug/dbg_dump.h"
#include "host/services/diag.h"
#include "demo_client.h"
#include "test_transport.h"
#include "deadline.h"

namespace {

using namespace demo_client;

// Argument names the families read, given hostile values. "val" is left
// out: write_ram then answers its error instead of storing into the
// running guest.
const char* const kKeys[] = {"addr", "len",   "count",   "n",       "pc",     "pcs",   "end",     "lo",
                             "hi",   "seq_lo", "seq_hi", "byte_seq", "before", "after", "tail",    "window",
                             "top",  "set",   "sub",     "raw",     "slot",   "op",    "enabled", "on",
                             "enable", "horizon", "extra", "buttons", "frames", "lx",   "ly",      "rx",
                             "ry",   "mode",  "path",    "dir",     "file",   "name",  "clear",   "lazy",
                             "kind", "x",     "y",       "w",       "h",      "frame", "from",    "to",
                             "mask", "value", "port",    "voice",   "lba",    "lba_lo", "lba_hi", "max_entries",
                             "sector", "ms",  "rate",    "channel", "index",  "start", "size",    "depth",
                             "key",  "tcb",   "trigger", "watch",   "level",  "scale", "id2",     "filter"};

// Hostile values; request k gives key i the value (i + k) mod their count,
// so each key meets every value and each request mixes them.
const char* const kHostile[] = {"\"FFFFFFFF\"", "99999999999999999999", "-2147483648", "-1",
                                "true", "[1,{\"a\":2}]", "\"../../../../etc/passwd\"", "\"\""};
constexpr size_t kHostileCount = sizeof kHostile / sizeof kHostile[0];

std::vector<std::string> hostile_arguments() {
    std::vector<std::string> all = {""};
    const size_t keys = sizeof kKeys / sizeof kKeys[0];
    for (size_t k = 0; k < kHostileCount; ++k) {
        std::string s;
        for (size_t i = 0; i < keys; ++i) s += std::string(",\"") + kKeys[i] + "\":" + kHostile[(i + k) % kHostileCount];
        all.push_back(s);
    }
    // Overlong values for the text arguments (the request line itself is
    // cut at 8,191 characters; these stay within it).
    std::string s;
    for (const char* k : {"addr", "pcs", "path", "dir", "sub", "mode", "op", "set", "file", "name"})
        s += std::string(",\"") + k + "\":\"" + std::string(700, '7') + "\"";
    all.push_back(s);
    return all;
}

// The sweep over the rows whose index is `slice` modulo `slices` (each
// slice a run of its own, so they run side by side).
void sweep(int slice, int slices) {
    const DemoFolder folder("debug_sweep_");
    dbg_dump_set_folder(folder.dir / "dumps");
    TestTransport transport;
    struct Asked {
        std::string name, line, reply;
        int id;
    };
    std::vector<Asked> asked;
    std::vector<std::string> unknown_replies;
    long long frame_before = -1, frame_after = -1;
    std::thread client([&] {
        const auto deadline = kEventDeadline;
        auto frame = [&] {
            json::Value v;
            return parse_json(transport.request_and_wait(R"({"cmd":"frame","id":1})", deadline), v) && v.get("frame")
                       ? v.get("frame")->integer()
                       : -1;
        };
        // Past the demo's start-up.
        for (int i = 0; i < 200000 && frame() < 60; ++i) {
        }
        frame_before = frame();
        int id = 10;
        const std::vector<std::string> hostile = hostile_arguments();
        int index = 0;
        for (const DebugCommand* row = dbg_command_table; row->name; ++row, ++index) {
            // quit ends the process (its reply is checked where the core is
            // tested).
            if (index % slices != slice || std::strcmp(row->name, "quit") == 0) continue;
            for (const std::string& extra : hostile) {
                // Ids of both signs.
                id = -id + (id < 0 ? 7 : -7);
                const std::string line = std::string("{\"cmd\":\"") + row->name + "\",\"id\":" + std::to_string(id) +
                                         extra + "}";
                asked.push_back({row->name, line, transport.request_and_wait(line, deadline), id});
            }
        }
        // Names outside the table.
        for (const char* line : {R"({"cmd":"nope","id":77})", R"({"cmd":"PING","id":77})",
                                 R"({"cmd":"ping ","id":77})", R"({"cmd":"","id":77})",
                                 R"({"cmd":"overlay_dump_x","id":77})", R"({"cmd":"../ping","id":77})"})
            unknown_replies.push_back(transport.request_and_wait(line, deadline));
        unknown_replies.push_back(transport.request_and_wait(
            "{\"cmd\":\"" + std::string(200, 'p') + "\",\"id\":77}", deadline));
        transport.request_and_wait(R"({"cmd":"clear_input","id":2})", deadline);
        // The demo still runs.
        const long long until = frame() + 5;
        for (int i = 0; i < 200000 && frame() < until; ++i) {
        }
        frame_after = frame();
        g_done.store(true);
    });
    const int rc = run_with_client(folder.dir, client);
    folder.leave();
    dbg_dump_set_folder({});
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(g_limit_hit);
    EXPECT_GE(frame_after, frame_before + 5) << "the demo stopped during the sweep";

    std::set<std::string> answered_unknown;
    int index = 0;
    size_t rows = 0;
    for (const DebugCommand* row = dbg_command_table; row->name; ++row, ++index) {
        if (index % slices != slice || std::strcmp(row->name, "quit") == 0) continue;
        ++rows;
    }
    ASSERT_EQ(asked.size(), rows * hostile_arguments().size());
    for (const Asked& a : asked) {
        if (a.name == "synth_recurse") {
            EXPECT_EQ(a.reply, "") << a.line;
            continue;
        }
        json::Value v;
        std::string why;
        if (!json::parse(a.reply, v, &why) || v.kind != json::Value::Object) {
            ADD_FAILURE() << a.name << ": not one JSON object (" << why << ")\n"
                          << a.line.substr(0, 300) << "\n"
                          << a.reply.substr(0, 600);
            continue;
        }
        const json::Value* id = v.get("id");
        EXPECT_TRUE(id && id->kind == json::Value::Number && id->integer() == a.id)
            << a.name << ": id\n" << a.reply.substr(0, 300);
        const json::Value* ok = v.get("ok");
        EXPECT_TRUE(ok && ok->kind == json::Value::Bool) << a.name << "\n" << a.reply.substr(0, 300);
        const json::Value* error = v.get("error");
        if (error && error->text == "unknown command") answered_unknown.insert(a.name);
    }
    // Every row of the table has its command: "unknown command" is left for
    // names outside it.
    EXPECT_EQ(answered_unknown, std::set<std::string>{});
    for (const std::string& reply : unknown_replies)
        EXPECT_EQ(reply, "{\"id\":77,\"ok\":false,\"error\":\"unknown command\"}\n");
}

TEST(DebugSweepDemo, EveryNameAnswersOneJsonObjectWithItsIdSlice0) { sweep(0, 4); }
TEST(DebugSweepDemo, EveryNameAnswersOneJsonObjectWithItsIdSlice1) { sweep(1, 4); }
TEST(DebugSweepDemo, EveryNameAnswersOneJsonObjectWithItsIdSlice2) { sweep(2, 4); }
TEST(DebugSweepDemo, EveryNameAnswersOneJsonObjectWithItsIdSlice3) { sweep(3, 4); }

}  // namespace
