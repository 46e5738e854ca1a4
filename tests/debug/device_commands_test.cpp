// The device commands' windows, clamps, quoting and refusals, through the
// test transport on a machine that is not running: the MDEC trace window
// over a long trace, the FMV path's quoting, the load-acceleration switch,
// SPU RAM at its end, a WAV dump refused, raw card bytes at the image's
// end, the window commands without their centre, the empty line some
// replies end with, and the order and filters of the ring dumps.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "debug/dbg_cmd_devices.h"
#include "core/memory.h"
#include "debug/dbg_dump.h"
#include "devices/cdrom.h"
#include "devices/cdrom_diag.h"
#include "devices/memcard.h"
#include "devices/mdec.h"
#include "json_check.h"
#include "json_reply.h"
#include "test_transport.h"

namespace fs = std::filesystem;

namespace {

// Returns -1 both for a missing member and for a member that holds -1, so a check that expects -1
// cannot tell the two apart, while a check for zero or more also proves that the member is there.
long long num(const json::Value& v, const char* key) {
    const json::Value* m = v.get(key);
    return m ? m->integer() : -1;
}

// The length is tested first because size() - 3 would wrap on a shorter string and substr would
// throw instead of letting the check fail.
bool ends_with_empty_line(const std::string& s) { return s.size() >= 3 && s.substr(s.size() - 3) == "}\n\n"; }

// The host's side, as a test sets it.
struct FakeHost {
    // Static, so the captureless hooks below can reach it and a test can change the answer between
    // two requests without installing the hooks again.
    static inline const char* path = nullptr;
    static inline int turbo = 0;
};

void install_fake_host() {
    // Hooks not assigned below stay zero. The fake host remains installed after this function
    // returns, until a test passes nullptr.
    DbgDeviceHostHooks h{};
    // The values are picked to show formatting: 0x1234 must come back padded as 0x00001234, and
    // the movie number -1 as 0xFFFFFFFF.
    h.fmv_state = [](int* a, int* t, int* m, int* x, const char** p) {
        *a = 0;
        *t = 0x1234;
        *m = -1;
        *x = 4;
        *p = FakeHost::path;
    };
    h.turbo_loads = [] { return FakeHost::turbo; };
    h.set_turbo_loads = [](int on) { FakeHost::turbo = on; };
    dbg_set_device_host_hooks(&h);
}

TEST(DebugDeviceCommands, MdecTraceWindowOverALongTrace) {
    TestTransport transport;
    mdec_reset();
    mdec_clear_trace();
    // The ring keeps the newest 4096 records while numbering goes on, so after 10000 writes the
    // oldest one left is 10000 - 4096 = 5904.
    for (int i = 0; i < 10000; ++i) mdec_write(0x1F801824u, 0x60000000u);
    ASSERT_EQ(mdec_trace_count(), 10000u);

    json::Value bare = parse_reply(transport.request(R"({"cmd":"mdec_trace","id":1})"));
    EXPECT_EQ(num(bare, "oldest"), 5904);
    // Without arguments the window is the newest 256 records: 10000 - 256 = 9744. seq_hi is
    // exclusive, so the last entry listed is 9999.
    EXPECT_EQ(num(bare, "seq_lo"), 9744);
    EXPECT_EQ(num(bare, "seq_hi"), 10000);
    ASSERT_EQ(bare.get("entries")->items.size(), 256u);
    EXPECT_EQ(num(bare.get("entries")->items.front(), "seq"), 9744);
    EXPECT_EQ(num(bare.get("entries")->items.back(), "seq"), 9999);
    EXPECT_EQ(bare.get("entries")->items[0].get("kind")->text, "ctrl_write");
    EXPECT_EQ(bare.get("entries")->items[0].get("value")->text, "0x60000000");

    // A lower bound older than the ring starts at the oldest record; the
    // count is capped at the ring.
    json::Value from0 = parse_reply(transport.request(R"({"cmd":"mdec_trace","id":2,"seq_lo":"0","count":99999})"));
    EXPECT_EQ(num(from0, "seq_lo"), 5904);
    // Asserted, not just expected, because the next line takes the front of the list. 5904 to 9999
    // is the whole ring, 4096 records, although the request asked for 99999.
    ASSERT_EQ(num(from0, "emitted"), 4096);
    EXPECT_EQ(num(from0.get("entries")->items.front(), "seq"), 5904);
    json::Value hex = parse_reply(transport.request(R"({"cmd":"mdec_trace","id":3,"seq_lo":"0x2700","seq_hi":"10002","count":-4})"));
    // 0x2700 is 9984, inside the ring, so it is kept as given. The upper bound is pulled down to
    // the 10000 records written, and the negative count is raised to 1, which leaves a single
    // entry.
    EXPECT_EQ(num(hex, "seq_lo"), 0x2700);
    EXPECT_EQ(num(hex, "seq_hi"), 10000);
    EXPECT_EQ(num(hex, "emitted"), 1);

    // The clear itself answers only ok, so the effect is read through mdec_state: the total
    // returns to 0, which means numbering starts over as well.
    EXPECT_EQ(transport.request(R"({"cmd":"mdec_trace_clear","id":4})"), "{\"id\":4,\"ok\":true}\n");
    json::Value cleared = parse_reply(transport.request(R"({"cmd":"mdec_state","id":5})"));
    EXPECT_EQ(num(cleared, "trace_total"), 0);
}

TEST(DebugDeviceCommands, FmvPathQuotingAndTheLoadSwitch) {
    TestTransport transport;
    install_fake_host();
    FakeHost::path = nullptr;
    json::Value none = parse_reply(transport.request(R"({"cmd":"fmv_state","id":1})"));
    // A null path is reported as the text (null), so the member stays a JSON string and the reply
    // still parses.
    EXPECT_EQ(none.get("config_path")->text, "(null)");
    EXPECT_EQ(none.get("fmv_skip_total_table")->text, "0x00001234");
    EXPECT_EQ(none.get("fmv_skip_movie_id")->text, "0xFFFFFFFF");
    FakeHost::path = "/games/a\tb\"c\\game.toml";
    const std::string tab = transport.request(R"({"cmd":"fmv_state","id":2})");
    EXPECT_NE(tab.find(R"("config_path":"/games/a\u0009b\"c\\game.toml")"), std::string::npos) << tab;
    EXPECT_EQ(parse_reply(tab).get("config_path")->text, FakeHost::path);

    // Starts from off, so that a 2 wrongly taken as on would show up as enabled 1 in the reply.
    FakeHost::turbo = 0;
    const std::string two = transport.request(R"({"cmd":"turbo_loads","id":3,"n":2})");
    EXPECT_TRUE(ends_with_empty_line(two)) << two;
    EXPECT_EQ(num(parse_reply(two), "enabled"), 0) << "2 leaves the switch";
    EXPECT_EQ(num(parse_reply(transport.request(R"({"cmd":"turbo_loads","id":4,"n":1})")), "enabled"), 1);
    // Looks at the host's own variable, which proves the command went through set_turbo_loads and
    // did not merely echo its argument. The request after it has no n and must only report the
    // switch.
    EXPECT_EQ(FakeHost::turbo, 1);
    EXPECT_EQ(num(parse_reply(transport.request(R"({"cmd":"turbo_loads","id":5})")), "enabled"), 1);
    // The hooks outlive the test that installed them, so they are removed here. The two requests
    // below depend on that: even n 1 then reads back as 0.
    dbg_set_device_host_hooks(nullptr);
    // Without a host the switches read off and nothing fails.
    json::Value off = parse_reply(transport.request(R"({"cmd":"turbo_audio_sink","id":6,"n":1})"));
    EXPECT_EQ(num(off, "enabled"), 0);
    EXPECT_EQ(num(parse_reply(transport.request(R"({"cmd":"load_transitions","id":7})")), "total"), 0);
}

TEST(DebugDeviceCommands, ClampsEndsAndRefusals) {
    TestTransport transport;
    // SPU RAM ends at 0x7FFFF.
    json::Value end = parse_reply(transport.request(R"({"cmd":"spu_ram","id":1,"addr":"0x7FFF0","len":64})"));
    // 0x7FFF0 + 16 reaches 0x80000, so the 64 bytes asked for are cut to 16, shown as 32 hex
    // digits.
    EXPECT_EQ(num(end, "len"), 16);
    EXPECT_EQ(end.get("hex")->text.size(), 32u);
    json::Value past = parse_reply(transport.request(R"({"cmd":"spu_ram","id":2,"addr":"0x80000"})"));
    // The first address past the end is neither wrapped to 0 nor refused: the reply has length 0
    // and an empty hex string.
    EXPECT_EQ(num(past, "len"), 0);
    EXPECT_EQ(past.get("hex")->text, "");

    // WAV dumps: no path, a bad tap, a name with a folder part.
    const fs::path dumps = fs::path(testing::TempDir()) / ("kelvane_dev_cmd_" + std::to_string(getpid()));
    // The folder is named after the process id, so test processes running side by side do not
    // share it. The setting is reset below, before the folder is removed, so no later dump is
    // aimed at it.
    dbg_dump_set_folder(dumps);
    // This command reports its failures under "err", not under "error" as the card and window
    // commands do. A bad tap and a refused name share one message.
    EXPECT_EQ(parse_reply(transport.request(R"({"cmd":"audio_wav","id":3})")).get("err")->text, "missing path");
    const char* failed = "dump failed (bad tap/path or empty ring)";
    EXPECT_EQ(parse_reply(transport.request(R"({"cmd":"audio_wav","id":4,"path":"a.wav","tap":4})")).get("err")->text,
              failed);
    EXPECT_EQ(parse_reply(transport.request(R"({"cmd":"audio_wav","id":5,"path":"../a.wav"})")).get("err")->text,
              failed);
    // From the dump folder, ../a.wav would land in its parent, so that is where a stray file is
    // looked for.
    EXPECT_FALSE(fs::exists(dumps.parent_path() / "a.wav"));
    dbg_dump_set_folder({});
    fs::remove_all(dumps);

    json::Value reset = parse_reply(transport.request(R"({"cmd":"spu_events_reset","id":6})"));
    EXPECT_TRUE(reset.get("ok")->boolean);
    json::Value events = parse_reply(transport.request(R"({"cmd":"spu_events","id":7})"));
    EXPECT_EQ(num(events, "total"), 0);
    EXPECT_TRUE(events.get("events")->items.empty());

    // Instant-read budget: reported without n, clamped when set.
    const std::string rate = transport.request(R"({"cmd":"cdrom_instant_rate","id":8,"n":99999})");
    EXPECT_TRUE(ends_with_empty_line(rate));
    // 99999 is clamped to 4096. The second request, without n, must read the same number, which
    // shows that the clamped value was stored and not only printed.
    EXPECT_EQ(num(parse_reply(rate), "instant_max_per_frame"), 4096);
    EXPECT_EQ(num(parse_reply(transport.request(R"({"cmd":"cdrom_instant_rate","id":9})")), "instant_max_per_frame"),
              4096);
    const std::string warm = transport.request(R"({"cmd":"warm_cd_route","id":10,"enable":2})");
    EXPECT_TRUE(ends_with_empty_line(warm)) << warm;
    // num also gives -1 for an absent member, so this check passes with or without active_route in
    // the reply.
    EXPECT_EQ(num(parse_reply(warm), "active_route"), -1);

    // A cleared ring answers empty.
    transport.request(R"({"cmd":"cdrom_trace_clear","id":11})");
    json::Value trace = parse_reply(transport.request(R"({"cmd":"cdrom_trace_dump","id":12})"));
    EXPECT_EQ(num(trace, "total"), 0);
    EXPECT_EQ(num(trace, "oldest"), 0);
    EXPECT_TRUE(trace.get("entries")->items.empty());

    // Windows need their centre.
    EXPECT_EQ(parse_reply(transport.request(R"({"cmd":"sio_trace_window","id":13,"seq":-1})")).get("error")->text,
              "missing seq");
    EXPECT_EQ(parse_reply(transport.request(R"({"cmd":"sio_irq_window","id":14})")).get("error")->text,
              "missing byte_seq");
}

TEST(DebugDeviceCommands, CardBytesAndStatus) {
    TestTransport transport;
    // Closes any card an earlier test left open, since the last row below and the mc_status check
    // need slot 0 empty.
    memcard_close();
    // Each row gives one argument and leaves the others at their defaults. With no card open, the
    // first four still get their own message, so the arguments are checked before the card is
    // read. 131073 is one past the image size of 131072, the highest offset that passes the range
    // check.
    const char* bad[][2] = {{R"("slot":2)", "bad slot"},
                            {R"("offset":-1)", "bad offset"},
                            {R"("offset":131073)", "bad offset"},
                            {R"("len":0)", "bad len"},
                            {R"("slot":0)", "slot empty or read failed"}};
    int id = 0;
    for (const auto& b : bad) {
        const std::string line = std::string(R"({"cmd":"card_buffer_dump","id":)") + std::to_string(++id) + "," +
                                 b[0] + "}";
        EXPECT_EQ(parse_reply(transport.request(line)).get("error")->text, b[1]) << line;
    }
    json::Value empty = parse_reply(transport.request(R"({"cmd":"mc_status","id":10})"));
    EXPECT_FALSE(empty.get("slot0")->get("present")->boolean);
    // A slot without a card has an empty path here, unlike the FMV path, which reads (null) when
    // unset.
    EXPECT_EQ(empty.get("slot0")->get("path")->text, "");

    const fs::path dir = fs::path(testing::TempDir()) / ("kelvane_dev_cards_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The directory was created empty just above, yet both dumps and the status below find a card,
    // so opening it also provides the card images.
    memcard_open(dir.string().c_str(), nullptr);
    json::Value tail = parse_reply(transport.request(R"({"cmd":"card_buffer_dump","id":11,"offset":131000})"));
    // 131072 - 131000 leaves 72 bytes, and two hex digits for each make 144.
    EXPECT_EQ(num(tail, "len"), 72);
    EXPECT_EQ(tail.get("hex")->text.size(), 144u);
    // Offset 131072 is within the accepted range but has no byte behind it, so the read fails,
    // where SPU RAM at its end answers with length 0.
    EXPECT_EQ(parse_reply(transport.request(R"({"cmd":"card_buffer_dump","id":12,"offset":131072})")).get("error")->text,
              "slot empty or read failed");
    json::Value head = parse_reply(transport.request(R"({"cmd":"card_buffer_dump","id":13,"slot":1,"len":2})"));
    // 4d43 is the ASCII text MC that starts a card image. This dump prints lower-case hex, while
    // magic_hex in the status prints upper-case.
    EXPECT_EQ(head.get("hex")->text, "4d43");
    json::Value status = parse_reply(transport.request(R"({"cmd":"mc_status","id":14})"));
    EXPECT_TRUE(status.get("slot1")->get("present")->boolean);
    EXPECT_EQ(status.get("slot1")->get("magic")->text, "MC");
    EXPECT_EQ(status.get("slot1")->get("magic_hex")->text, "4D43");
    // The cards are closed before their directory is deleted, so no open slot is left pointing at
    // removed files.
    memcard_close();
    fs::remove_all(dir);
}

}  // namespace

namespace {

// Keeps the order of the reply, so comparing with a literal vector checks order, content and count
// in one step.
std::vector<long long> seqs(const json::Value& reply) {
    std::vector<long long> out;
    for (const json::Value& e : reply.get("entries")->items) out.push_back(num(e, "seq"));
    return out;
}

// The trace and the DMA views list oldest first, the histories newest
// first; a swapped order fails here.
TEST(DebugDeviceCommands, RingOrderAndFilters) {
    TestTransport transport;
    // The expected lists hold absolute sequence numbers, so the rings must restart at 0 first.
    cdrom_diag_reset();
    for (int i = 0; i < 100; ++i) cdrom_trace('W', 0x1F801801, i, 1);
    json::Value trace = parse_reply(transport.request(R"({"cmd":"cdrom_trace_dump","id":1,"count":10})"));
    // A count picks the newest records but leaves them in ascending order: of 0 to 99, ten remain
    // from 90 on.
    EXPECT_EQ(seqs(trace), (std::vector<long long>{90, 91, 92, 93, 94, 95, 96, 97, 98, 99}));
    EXPECT_EQ(trace.get("entries")->items[0].get("kind")->text, "write");

    const uint8_t params[2] = {0x00, 0x02};
    // Odd numbers are Q and even ones C, so the newest, 19, must read queued and the one before
    // it, 18, exec.
    for (int i = 0; i < 20; ++i) cdrom_record_command(i % 2 ? 'Q' : 'C', uint8_t(i), params, 2);
    json::Value cmds = parse_reply(transport.request(R"({"cmd":"cdrom_command_history","id":2,"count":10})"));
    EXPECT_EQ(seqs(cmds), (std::vector<long long>{19, 18, 17, 16, 15, 14, 13, 12, 11, 10}));
    EXPECT_EQ(cmds.get("entries")->items[0].get("kind")->text, "queued");
    EXPECT_EQ(cmds.get("entries")->items[1].get("kind")->text, "exec");
    EXPECT_EQ(cmds.get("entries")->items[0].get("params")->items.size(), 2u);

    // The LBA filter is a hex argument: the quoted text 1F and the bare
    // number 31 both mean LBA 31.
    const uint8_t header[5] = {2, 0, 0, 0, 0};
    // These sectors get the numbers 0 to 3, so LBA 31 sits at 1 and 3, and newest first gives 3,
    // 1.
    for (int lba : {30, 31, 32, 31}) cdrom_record_sector(lba, header, 1, 0);
    for (const char* arg : {R"("lba":"1F")", R"("lba":31)"}) {
        json::Value s = parse_reply(transport.request(std::string(R"({"cmd":"cdrom_sector_history","id":3,)") + arg + "}"));
        EXPECT_EQ(seqs(s), (std::vector<long long>{3, 1})) << arg;
    }
    json::Value all = parse_reply(transport.request(R"({"cmd":"cdrom_sector_history","id":4})"));
    EXPECT_EQ(seqs(all), (std::vector<long long>{3, 2, 1, 0}));
    cdrom_diag_reset();

    // I_MASK changes: only the bit-7 clears when asked, newest last.
    for (int i = 0; i < 3; ++i) {
        // Each round sets bit 7 and clears it again, which makes six changes. The newest four are
        // set, clear, set, clear, so two clears remain. Filtering before counting would have found
        // three.
        irq_write_mask(0x80, 0x7FF, 4);
        irq_write_mask(0x00, 0x7FF, 2);
    }
    json::Value b7c = parse_reply(transport.request(R"({"cmd":"imask_trace","id":5,"count":4,"only_b7c":1})"));
    ASSERT_EQ(b7c.get("entries")->items.size(), 2u) << "the newest four, filtered after";
    for (const json::Value& e : b7c.get("entries")->items) {
        EXPECT_EQ(num(e, "b7c"), 1);
        EXPECT_EQ(e.get("new")->text, "0x000");
        // The last argument of irq_write_mask comes back as w: 2 marks the clearing calls, 4 the
        // setting ones.
        EXPECT_EQ(num(e, "w"), 2);
    }
    // Zero is a valid count and gets an empty list, not an error.
    json::Value none = parse_reply(transport.request(R"({"cmd":"card_handoff","id":6,"count":0})"));
    EXPECT_EQ(num(none, "count"), 0);
    EXPECT_TRUE(none.get("entries")->items.empty());
}

}  // namespace
