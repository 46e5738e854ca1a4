// The parity and device-event probe commands: switching and clearing in
// their order, the dumps with their filters and run folding, and one JSON
// object with the request's id for bare and hostile arguments.
#include <gtest/gtest.h>

#include <string>

#include "debug/dbg_core.h"
#include "debug/dbg_probes.h"
#include "json_check.h"
#include "json_reply.h"
#include "test_transport.h"

namespace {

// The word reader handed to the probe. It gives one value for each address, so these tests need no
// guest memory.
uint32_t same_word(CpuContext*, uint32_t) { return 0x1234u; }

TEST(DebugProbeCommands, ParityCtlClearsBeforeArmingAndDumpFoldsDispatchRuns) {
    TestTransport transport;
    dbg_parity_arm(0, 0, 136, 0, nullptr, 0);
    dbg_parity_enable(1);
    // Leaves one record behind, so that the total of 0 after the request proves the reset took
    // effect.
    dbg_parity_record_now(0, 0x80010000u, 0, 0, 0x80010000u, same_word, nullptr);
    // reset and arm come in one request: the clear must not undo the arming, so the reply shows an
    // empty ring with the probe on.
    const std::string ctl = transport.request(R"({"cmd":"parity_ctl","id":1,"reset":1,"arm":1})");
    EXPECT_EQ(ctl.substr(ctl.size() - 2), "\n\n");
    const json::Value c = parse_reply(ctl);
    EXPECT_EQ(c.get("total")->integer(), 0);
    EXPECT_EQ(c.get("armed")->integer(), 1);

    // Ten dispatch records at rising addresses, the last at 0x80010000 + 4 * 9 = 0x80010024, then
    // two identical yields of kind 3.
    for (int i = 0; i < 10; ++i) dbg_parity_record_now(0, 0x80010000u + 4u * i, 0, 0, 0, same_word, nullptr);
    for (int i = 0; i < 2; ++i) dbg_parity_record_now(3, 0x80020000u, 0, 0, 0, same_word, nullptr);

    const json::Value all = parse_reply(transport.request(R"({"cmd":"parity_dump","id":2})"));
    EXPECT_EQ(all.get("count")->integer(), 12);
    EXPECT_EQ(all.get("emitted")->integer(), 12);
    EXPECT_EQ(all.get("entries")->items[0].get("reps")->integer(), 1);
    // The word list has six items even though no watched address was armed.
    EXPECT_EQ(all.get("entries")->items[0].get("w")->items.size(), 6u);
    EXPECT_EQ(all.get("entries")->items[11].get("kind")->text, "yield");

    // Folding joins neighbouring dispatch records even where their addresses differ, but leaves
    // the two yields apart although they are alike: 12 records become 1 + 2 = 3 entries.
    const json::Value folded = parse_reply(transport.request(R"({"cmd":"parity_dump","id":3,"transitions":1})"));
    ASSERT_EQ(folded.get("emitted")->integer(), 3);
    const auto& e = folded.get("entries")->items;
    EXPECT_EQ(e[0].get("reps")->integer(), 10);
    EXPECT_EQ(e[0].get("pc")->text, "0x80010024");  // the run's last record
    EXPECT_EQ(e[1].get("reps")->integer(), 1);
    EXPECT_EQ(e[2].get("reps")->integer(), 1);

    // A negative count is raised to 1 and is not taken as a huge unsigned number.
    const json::Value last = parse_reply(transport.request(R"({"cmd":"parity_dump","id":4,"count":-3})"));
    EXPECT_EQ(last.get("count")->integer(), 1);

    const json::Value off = parse_reply(transport.request(R"({"cmd":"parity_ctl","id":5,"arm":0})"));
    EXPECT_EQ(off.get("armed")->integer(), 0);
    // Disarming stops recording but keeps what is stored, hence the explicit clear before the test
    // ends.
    EXPECT_EQ(off.get("total")->integer(), 12);
    dbg_parity_clear();
}

TEST(DebugProbeCommands, DevtraceCtlAndDumpFilters) {
    TestTransport transport;
    const json::Value c = parse_reply(transport.request(R"({"cmd":"devtrace_ctl","id":1,"reset":1,"arm":1})"));
    EXPECT_EQ(c.get("armed")->integer(), 1);
    EXPECT_EQ(c.get("total")->integer(), 0);
    // The detail is ten times the source, so a mix-up of the two fields would show. Source 2 comes
    // twice for the filter below.
    for (uint32_t s : {0u, 2u, 2u, 7u}) dbg_devtrace_record_now(s, s * 10);

    // arm 5 changes nothing.
    const json::Value same = parse_reply(transport.request(R"({"cmd":"devtrace_ctl","id":2,"arm":5})"));
    EXPECT_EQ(same.get("armed")->integer(), 1);
    EXPECT_EQ(same.get("total")->integer(), 4);

    const json::Value all = parse_reply(transport.request(R"({"cmd":"devtrace_dump","id":3})"));
    ASSERT_EQ(all.get("events")->items.size(), 4u);
    EXPECT_EQ(all.get("events")->items[1].get("src")->text, "cdrom");
    EXPECT_EQ(all.get("events")->items[1].get("detail")->integer(), 20);

    const json::Value cd = parse_reply(transport.request(R"({"cmd":"devtrace_dump","id":4,"src":2})"));
    EXPECT_EQ(cd.get("emitted")->integer(), 2);

    // The cycle goes back as text, just as the dump gave it. With both bounds equal to an existing
    // record's cycle nothing is emitted, so the range does not include both ends. count still
    // reports the 4 records held; emitted counts those that pass the filters.
    const std::string cyc = all.get("events")->items[0].get("cycle")->text;
    const json::Value empty = parse_reply(transport.request("{\"cmd\":\"devtrace_dump\",\"id\":5,\"cyc_lo\":\"" + cyc +
                                                            "\",\"cyc_hi\":\"" + cyc + "\"}"));
    EXPECT_EQ(empty.get("count")->integer(), 4);
    EXPECT_EQ(empty.get("emitted")->integer(), 0);
    dbg_devtrace_enable(0);
    dbg_devtrace_clear();
}

TEST(DebugProbeCommands, EveryCommandAnswersOneJsonObjectForBareAndHostileArguments) {
    TestTransport transport;
    // Tails appended to a request: none, numbers at or beyond the 32-bit limits, and text that is
    // not valid JSON, since cyc_hi lacks a value. Even the last must be answered with the
    // request's id.
    const std::string args[] = {
        "",
        R"(,"count":99999999999,"reset":-1,"arm":2147483647,"transitions":-1,"cyc_lo":"-1","cyc_hi":"99999999999999999999999","src":-2147483648)",
        R"(,"count":-5,"arm":-1,"cyc_lo":"x","cyc_hi":,"src":99999999999)",
    };
    int id = 100;
    for (const char* name : {"parity_ctl", "parity_dump", "devtrace_ctl", "devtrace_dump"}) {
        for (const std::string& a : args) {
            // A new id for each of the twelve requests, 101 to 112, so a late answer to an earlier
            // one cannot pass for this one.
            ++id;
            const std::string line = std::string("{\"cmd\":\"") + name + "\",\"id\":" + std::to_string(id) + a + "}";
            const json::Value v = parse_reply(transport.request(line));
            ASSERT_NE(v.get("id"), nullptr) << line;
            EXPECT_EQ(v.get("id")->integer(), id) << line;
        }
    }
    // The switches are global to the process, so both are left off for the tests that follow.
    dbg_parity_enable(0);
    dbg_devtrace_enable(0);
}

}  // namespace
