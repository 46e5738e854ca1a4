// Dispatch, card-trace and function-trace commands: the live dispatch
// counters, the empty traces in their shapes, the function-trace filter,
// and one JSON object with the request's id for bare and hostile arguments.
#include <gtest/gtest.h>

#include <string>

#include "debug/dbg_core.h"
#include "debug/dbg_rings.h"
#include "json_check.h"
#include "json_reply.h"
#include "test_transport.h"

namespace {

TEST(DebugDispatchCommands, CountersTailAndCheck) {
    TestTransport transport;
    // The counters are shared by the whole process, so they are emptied before the test and again
    // at its end. Noting the same address twice must then give a total of 2 but only one unique
    // miss.
    dbg_unknown_dispatch_clear();
    dbg_note_unknown_dispatch_now(0x80012345u, 0x12345u, 0, 0, 0);
    dbg_note_unknown_dispatch_now(0x80012345u, 0x12345u, 0, 0, 0);
    const json::Value stats = parse_reply(transport.request(R"({"cmd":"dispatch_stats","id":1})"));
    EXPECT_EQ(stats.get("miss_total")->integer(), 2);
    EXPECT_EQ(stats.get("miss_unique")->integer(), 1);
    // The number of static hits depends on what ran before in this process, so only its presence
    // and sign are checked.
    EXPECT_GE(stats.get("static_hits")->integer(), 0);

    // The tail: three pieces, then the empty line.
    EXPECT_EQ(transport.request(R"({"cmd":"dispatch_tail","id":2,"count":99999})"),
              "{\"id\":2,\"ok\":true,\"total\":0,\"count\":0,\"addrs\":[\n]}\n\n");
    // An address that was not seen is a normal answer with found false, not an error.
    EXPECT_EQ(transport.request(R"({"cmd":"dispatch_check","id":3,"addr":"0x80010000"})"),
              "{\"id\":3,\"ok\":true,\"addr\":\"0x80010000\",\"found\":false,\"total\":0}\n\n");
    // A bare number is taken by its value: 4096 becomes 0x00001000, not 0x00004096.
    const json::Value dec = parse_reply(transport.request(R"({"cmd":"dispatch_check","id":4,"addr":4096})"));
    EXPECT_EQ(dec.get("addr")->text, "0x00001000");
    dbg_unknown_dispatch_clear();
}

TEST(DebugDispatchCommands, CardTracesAreEmptyAndTheFunctionFilterIsKept) {
    TestTransport transport;
    const json::Value card = parse_reply(transport.request(R"({"cmd":"card_trace_dump","id":1,"addr_lo":"0x100"})"));
    // One bound alone is enough to mark the reply as filtered.
    EXPECT_EQ(card.get("filtered")->integer(), 1);
    EXPECT_TRUE(card.get("entries")->items.empty());
    const json::Value mgr = parse_reply(transport.request(R"({"cmd":"card_mgr_trace","id":2,"before":10})"));
    EXPECT_EQ(mgr.get("oldest")->integer(), 0);
    EXPECT_TRUE(mgr.get("entries")->items.empty());
    EXPECT_EQ(transport.request(R"({"cmd":"card_mgr_clear","id":3})"), "{\"id\":3,\"ok\":true}\n");

    parse_reply(transport.request(R"({"cmd":"fn_filter","id":4,"lo":"80010000","hi":"80020000"})"));
    // Giving only hi keeps the lo of the request before it, so the range becomes 0x80010000 to
    // 0x80030000 and the filter stays active.
    const std::string only_hi = transport.request(R"({"cmd":"fn_filter","id":5,"hi":"80030000"})");
    EXPECT_EQ(only_hi, "{\"id\":5,\"ok\":true,\"lo\":\"0x80010000\",\"hi\":\"0x80030000\",\"active\":1}\n\n");
    EXPECT_EQ(transport.request(R"({"cmd":"fn_disable","id":6})"), "{\"id\":6,\"ok\":true,\"active\":0}\n\n");
    const json::Value stats = parse_reply(transport.request(R"({"cmd":"fn_stats","id":7})"));
    EXPECT_EQ(stats.get("entry_capacity")->integer(), 262144);
    // Disabling turns the filter off but keeps its bounds, so hi still reads as last set.
    EXPECT_EQ(stats.get("filter_hi")->text, "0x80030000");
    EXPECT_EQ(stats.get("active")->integer(), 0);
    // The capacity above is reported although no ring has been set up. The three dumps then answer
    // with an error, where the card traces answer with an empty list.
    for (const char* name : {"fn_entry_dump", "fn_entry_tail", "fn_exit_dump"})
        EXPECT_EQ(transport.request(std::string("{\"cmd\":\"") + name + "\",\"id\":8}"),
                  "{\"id\":8,\"ok\":false,\"error\":\"not initialized\"}\n");
}

TEST(DebugDispatchCommands, EveryCommandAnswersOneJsonObjectForBareAndHostileArguments) {
    TestTransport transport;
    // Each text starts with its own comma because it is pasted right after the id; the empty one
    // leaves the bare request.
    const std::string args[] = {
        "",
        R"(,"addr":"0xFFFFFFFF","count":99999999999,"addr_lo":"-1","addr_hi":"99999999999","before":-2147483648,"newest":1,"lo":"FFFFFFFF","hi":-1)",
        R"(,"addr":-1,"count":-5,"addr_hi":"","before":99999999999,"lo":"0x","hi":"zz")",
    };
    int id = 100;
    for (const char* name : {"dispatch_stats", "dispatch_check", "dispatch_tail", "card_trace_dump", "card_mgr_trace",
                             "card_mgr_clear", "fn_filter", "fn_disable", "fn_clear", "fn_stats", "fn_entry_dump",
                             "fn_entry_tail", "fn_exit_dump"}) {
        for (const std::string& a : args) {
            // The id grows with every request, from 101 to 139 for thirteen names with three
            // argument texts, so a reply belonging to an earlier request would not match.
            ++id;
            const std::string line = std::string("{\"cmd\":\"") + name + "\",\"id\":" + std::to_string(id) + a + "}";
            const json::Value v = parse_reply(transport.request(line));
            // Asserted, because the next line dereferences the member.
            ASSERT_NE(v.get("id"), nullptr) << line;
            EXPECT_EQ(v.get("id")->integer(), id) << line;
        }
    }
}

}  // namespace
