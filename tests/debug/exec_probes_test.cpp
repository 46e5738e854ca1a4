// The cycle watch and the PC probe: arming, the preset and listed PCs,
// clamps, dumps as JSON, and hits recorded through the machine's
// function-entry hook.
#include <gtest/gtest.h>

#include <string>

#include "debug/dbg_core.h"
#include "debug/dbg_probes.h"
#include "debug/services/dbg.h"
#include "json_check.h"
#include "json_reply.h"
#include "psx_runtime.h"
#include "test_transport.h"

namespace {

// Reader callback for dbg_parity_record that gives 0 for every address, so the entries below need
// no guest memory.
uint32_t no_read(CpuContext*, uint32_t) { return 0; }

// A function entry as the dispatcher reports it.
void enter(uint32_t pc, CpuContext* context) { dbg_parity_record(0, pc, 0, 0, pc, no_read, context); }

TEST(DebugCycWatch, ArmDumpClearAndHitsAtFunctionEntries) {
    TestTransport transport;
    // pc is the one argument the watch cannot do without; the missing one is named in the error.
    EXPECT_EQ(transport.request(R"({"cmd":"cyc_watch","id":1})"),
              "{\"id\":1,\"ok\":false,\"error\":\"cyc_watch requires pc\"}\n");
    const json::Value big = parse_reply(transport.request(R"({"cmd":"cyc_watch","id":2,"pc":"80044580","n":5000})"));
    // 5000 is clamped to 1024. The anchor is held as a physical address, 0x80044580 without its
    // segment bits, and region is 0 because no end was given.
    EXPECT_EQ(big.get("max_hits")->integer(), 1024);
    EXPECT_EQ(big.get("anchor_phys")->text, "0x00044580");
    EXPECT_EQ(big.get("region")->integer(), 0);

    // Arming again replaces the watch above, limit included. Of the four entries below, the first
    // misses the anchor, the next two fill the limit of 2, and the fourth must be dropped.
    const json::Value armed = parse_reply(transport.request(R"({"cmd":"cyc_watch","id":3,"pc":"80044580","n":2})"));
    EXPECT_EQ(armed.get("max_hits")->integer(), 2);
    CpuContext context{};
    enter(0x80044584u, &context);  // not the anchor
    enter(0xA0044580u, &context);  // the anchor, through another mirror
    enter(0x80044580u, &context);
    enter(0x80044580u, &context);  // beyond max_hits
    const std::string dump = transport.request(R"({"cmd":"cyc_watch_dump","id":4})");
    const json::Value d = parse_reply(dump);
    EXPECT_EQ(d.get("armed")->integer(), 1);
    EXPECT_EQ(d.get("hits")->integer(), 2);
    ASSERT_EQ(d.get("entries")->items.size(), 2u);
    // Matching uses the physical address, but the entry keeps the pc as it was entered, mirror
    // included.
    EXPECT_EQ(d.get("entries")->items[0].get("pc")->text, "0xA0044580");
    EXPECT_EQ(d.get("entries")->items[1].get("hit_index")->integer(), 1);
    // No guest code runs between the two entries, so equal cycle counts are allowed; time must
    // only not go backwards.
    EXPECT_GE(d.get("entries")->items[1].get("cycles")->unsigned_integer(),
              d.get("entries")->items[0].get("cycles")->unsigned_integer());

    // A region: every entry from anchor to end.
    const json::Value region =
        parse_reply(transport.request(R"({"cmd":"cyc_watch","id":5,"pc":"80010000","end":"80010100","n":-3})"));
    // Giving an end is what makes the watch a region. The count of -3 is raised to 1.
    EXPECT_EQ(region.get("region")->integer(), 1);
    EXPECT_EQ(region.get("max_hits")->integer(), 1);
    enter(0x80010080u, &context);
    // One hit, not three: arming the region discarded the two hits of the watch before it.
    EXPECT_EQ(parse_reply(transport.request(R"({"cmd":"cyc_watch_dump","id":6})")).get("hits")->integer(), 1);

    EXPECT_EQ(transport.request(R"({"cmd":"cyc_watch_clear","id":7})"), "{\"id\":7,\"ok\":true}\n");
    // This address lies in the region that was just cleared, so a watch still armed would count
    // it.
    enter(0x80010000u, &context);
    const json::Value cleared = parse_reply(transport.request(R"({"cmd":"cyc_watch_dump","id":8})"));
    EXPECT_EQ(cleared.get("armed")->integer(), 0);
    EXPECT_EQ(cleared.get("hits")->integer(), 0);
    EXPECT_EQ(cleared.get("anchor")->text, "0x00000000");
    EXPECT_TRUE(cleared.get("entries")->items.empty());
    EXPECT_EQ(dbg_parity_enabled(), 0);  // the entry hook is quiet again
}

TEST(DebugPcProbe, PresetsListsAndSamples) {
    TestTransport transport;
    // n_pcs is what remains after duplicates, zeros and overflow are dropped. Preset 4 brings nine
    // and the list eight, seventeen in all, cut to sixteen. 0x80044580 and 0x44580 are one
    // physical address, so they count once. Both 0 and 0x80000000 come down to zero and are
    // skipped, which leaves 4096. The third row also mixes comma, space and tab as separators.
    const struct {
        std::string args;
        int n_pcs;
        int vosk;
    } cases[] = {
        {R"("vosk_intro":7)", 9, 7},
        {R"("vosk_intro":2)", 8, 2},
        // Preset 4 (nine) and eight more distinct: sixteen, the last ignored.
        {R"("vosk_intro":4,"pcs":"0x1000,0x1004 0x1008	0x100C,0x1010,0x1014,0x1018,0x101C")", 16, 4},
        {R"("pcs":"0x80044580, 0x44580")", 1, 0},
        {R"("pcs":"0, 0x80000000, 4096")", 1, 0},
    };
    int id = 1;
    for (const auto& c : cases) {
        const json::Value v =
            parse_reply(transport.request("{\"cmd\":\"pc_probe_arm\",\"id\":" + std::to_string(id++) + "," + c.args + "}"));
        EXPECT_EQ(v.get("n_pcs")->integer(), c.n_pcs) << c.args;
        // The preset number is reported as it was given, 7 included, and is 0 when only a list was
        // sent.
        EXPECT_EQ(v.get("vosk_intro")->integer(), c.vosk) << c.args;
    }
    // The sixteenth slot is the seventh listed pc: 0x1018, not 0x101C.
    parse_reply(transport.request(R"({"cmd":"pc_probe_arm","id":20,"vosk_intro":4,"pcs":"0x1000,0x1004,0x1008,0x100C,0x1010,0x1014,0x1018,0x101C"})"));
    const json::Value full = parse_reply(transport.request(R"({"cmd":"pc_probe_dump","id":21})"));
    ASSERT_EQ(full.get("slots")->items.size(), 16u);
    // The preset's nine PCs take slots 0 to 8, so the list starts at slot 9 and its seventh pc
    // lands in slot 15.
    EXPECT_EQ(full.get("slots")->items[15].get("pc")->text, "0x00001018");

    // Nothing to probe: the failure, and the probe stays cleared.
    EXPECT_EQ(transport.request(R"({"cmd":"pc_probe_arm","id":22,"pcs":"0"})"),
              "{\"id\":22,\"ok\":false,\"error\":\"pc_probe_arm needs pcs=... and/or vosk_intro=1..5\"}\n");
    const json::Value none = parse_reply(transport.request(R"({"cmd":"pc_probe_dump","id":23})"));
    // The request before armed sixteen PCs successfully, so zeros here show that a failed arming
    // also drops the earlier setup.
    EXPECT_EQ(none.get("armed")->integer(), 0);
    EXPECT_EQ(none.get("n_pcs")->integer(), 0);

    // Samples up to n; counters and the last registers per slot.
    const json::Value arm = parse_reply(transport.request(R"({"cmd":"pc_probe_arm","id":24,"n":2,"pcs":"0x80012340"})"));
    EXPECT_EQ(arm.get("sample_max")->integer(), 2);
    CpuContext context{};
    // Three entries against a limit of two samples, with t0 zero once. Registers 8 and 2 are t0
    // and v0 in the MIPS numbering.
    for (uint32_t t0 : {0u, 7u, 9u}) {
        context.gpr[8] = t0;
        context.gpr[2] = 0x55u;
        enter(0x80012340u, &context);
    }
    // One instruction further on is a different pc, so the slot's count must stay at 3.
    enter(0x80012344u, &context);
    const json::Value d = parse_reply(transport.request(R"({"cmd":"pc_probe_dump","id":25})"));
    // The limit applies to the samples only. The slot goes on counting, so the third entry still
    // shows up in count and in last_t0, which is 9.
    EXPECT_EQ(d.get("samples_n")->integer(), 2);
    const json::Value& slot = d.get("slots")->items.at(0);
    EXPECT_EQ(slot.get("count")->integer(), 3);
    EXPECT_EQ(slot.get("t0_zero")->integer(), 1);
    EXPECT_EQ(slot.get("t0_nonzero")->integer(), 2);
    EXPECT_EQ(slot.get("last_t0")->text, "0x00000009");
    EXPECT_EQ(slot.get("last_v0")->text, "0x00000055");
    ASSERT_EQ(d.get("samples")->items.size(), 2u);
    // The samples keep the first entries, t0 0 and 7, and are not overwritten by later ones.
    EXPECT_EQ(d.get("samples")->items[1].get("t0")->text, "0x00000007");

    EXPECT_EQ(transport.request(R"({"cmd":"pc_probe_clear","id":26})"), "{\"id\":26,\"ok\":true}\n");
    const json::Value cleared = parse_reply(transport.request(R"({"cmd":"pc_probe_dump","id":27})"));
    EXPECT_EQ(cleared.get("n_pcs")->integer(), 0);
    EXPECT_TRUE(cleared.get("samples")->items.empty());
    // Clearing the probe must also quiet the function-entry hook, as clearing the cycle watch
    // does.
    EXPECT_EQ(dbg_parity_enabled(), 0);
}

TEST(DebugExecProbes, EveryCommandAnswersOneJsonObjectForBareAndHostileArguments) {
    TestTransport transport;
    // Besides extreme numbers, these hold a hex prefix without digits, a list of nothing but
    // separators and negative numbers, and a single pc 700 digits long.
    const std::string args[] = {
        "",
        R"(,"pc":"FFFFFFFF","end":"FFFFFFFF","n":99999999999,"vosk_intro":-2147483648,"pcs":"0xFFFFFFFF")",
        R"(,"pc":-1,"end":-1,"n":-5,"vosk_intro":99999999999,"pcs":"-1,-2,,  ,")",
        R"(,"pc":"0x","n":"x","pcs":")" + std::string(700, '1') + R"(")",
    };
    int id = 100;
    for (const char* name :
         {"cyc_watch", "cyc_watch_dump", "cyc_watch_clear", "pc_probe_arm", "pc_probe_dump", "pc_probe_clear"}) {
        for (const std::string& a : args) {
            ++id;
            const std::string line = std::string("{\"cmd\":\"") + name + "\",\"id\":" + std::to_string(id) + a + "}";
            // A refusal counts as an answer too: the bare cyc_watch fails for want of a pc, but
            // its reply must still carry the id.
            const json::Value v = parse_reply(transport.request(line));
            ASSERT_NE(v.get("id"), nullptr) << line;
            EXPECT_EQ(v.get("id")->integer(), id) << line;
        }
    }
    // Some of the requests above may have armed the watch or the probe, so both are cleared to
    // keep later tests in this process from recording hits.
    transport.request(R"({"cmd":"cyc_watch_clear","id":1})");
    transport.request(R"({"cmd":"pc_probe_clear","id":1})");
}

}  // namespace
