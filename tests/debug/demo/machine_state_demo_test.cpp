// Machine-state and memory commands and the execution probes in the
// running demo: a transport on another thread asks while the demo runs
// headless in this process; the bytes it reads equal guest RAM, a cycle
// watch and a PC probe fire at the demo's function entries, and every
// command answers one JSON object with its id.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/dispatch.h"
#include "core/memory.h"
#include "debug/dbg_core.h"
#include "host/host_state.h"
#include "host/machine.h"
#include "host/services/diag.h"
#include "host/startup.h"
#include "json_check.h"
#include "platform/big_stack.h"
#include "demo_client.h"
#include "demo_in_process.h"
#include "psx_runtime.h"
#include "test_transport.h"
#include "deadline.h"

namespace fs = std::filesystem;

namespace {

using namespace demo_client;

std::string hex_of(const uint8_t* bytes, size_t n) {
    std::string s;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        s += two;
    }
    return s;
}

TEST(DebugMachineDemo, MemoryAndStateCommandsReadTheRunningMachine) {
    ASSERT_TRUE(fs::exists(KELVANE_GUEST_BIOS)) << KELVANE_GUEST_BIOS;
    ASSERT_TRUE(fs::exists(KELVANE_DEMO_TOML)) << KELVANE_DEMO_TOML;
    const demo_client::DemoFolder folder("debug_machine_");
    const fs::path& dir = folder.dir;

    TestTransport transport;
    const auto deadline = kEventDeadline;
    std::map<std::string, std::string> replies;  // by label
    std::vector<std::pair<std::string, std::string>> sweep;  // request, reply
    std::thread client([&] {
        // Asks until `done` holds or the deadline passes: how many frames
        // or asks that takes depends on how busy the machine is.
        const auto until = [&](const std::function<bool()>& done) {
            const auto end = std::chrono::steady_clock::now() + deadline;
            while (!done())
                if (std::chrono::steady_clock::now() > end) return false;
            return true;
        };
        const auto frame_now = [&] {
            json::Value f;
            return parse_json(transport.request_and_wait(R"({"cmd":"frame","id":1})", deadline), f) && f.get("frame")
                       ? f.get("frame")->integer()
                       : -1;
        };
        // Past the demo's start: its movie and its one-time set-up are over
        // (its main-loop marker is set), so every function the probes below
        // see comes again each frame; and thirty frames in.
        const auto word = [&](const char* addr) {
            json::Value v;
            const std::string r = transport.request_and_wait(
                std::string(R"({"cmd":"mem_words","id":1,"addr":")") + addr + R"(","count":1})", deadline);
            return parse_json(r, v) && v.get("words") && !v.get("words")->items.empty()
                       ? v.get("words")->items[0].text
                       : std::string();
        };
        until([&] { return word("801F0004") == "0x44454D4F"; });
        until([&] { return frame_now() >= 30; });
        replies["read"] = transport.request_and_wait(R"({"cmd":"read_ram","id":2,"addr":"80010000","len":1024})", deadline);
        replies["dump"] = transport.request_and_wait(R"({"cmd":"dump_ram","id":3,"addr":"0x00010000","len":1024})", deadline);
        replies["words"] = transport.request_and_wait(R"({"cmd":"mem_words","id":4,"addr":"80010000","count":256})", deadline);
        replies["regs"] = transport.request_and_wait(R"({"cmd":"get_registers","id":5})", deadline);
        replies["bios"] = transport.request_and_wait(R"({"cmd":"bios_info","id":6})", deadline);
        replies["timers"] = transport.request_and_wait(R"({"cmd":"timers_state","id":7})", deadline);
        replies["vblank"] = transport.request_and_wait(R"({"cmd":"vblank_rate","id":8})", deadline);
        // Every command bare and with hostile arguments; write_ram only
        // with a missing value, so the running demo is left alone.
        int id = 100;
        for (const char* name : {"ping", "frame", "get_registers", "read_ram", "dump_ram", "mem_words", "irq_state",
                                 "timers_state", "cycles_to_next_event", "vblank_rate", "bios_info", "game_options",
                                 "cyc_watch", "cyc_watch_dump", "cyc_watch_clear", "pc_probe_arm", "pc_probe_dump",
                                 "pc_probe_clear", "parity_ctl", "parity_dump", "devtrace_ctl", "devtrace_dump",
                                 "dispatch_stats", "dispatch_check", "dispatch_tail", "card_trace_dump",
                                 "card_mgr_trace", "fn_filter", "fn_stats", "fn_entry_dump"}) {
            for (const char* extra : {"", R"(,"addr":"FFFFFFFF","len":2147483647,"count":99999999999,"pc":"FFFFFFFF","n":99999999999)",
                                      R"(,"addr":-1,"len":-2147483648,"count":-5,"pc":-1,"n":-5,"pcs":"-1,,0x80010000")",
                                      R"(,"addr":"801FFFFD","len":16,"count":256)"}) {
                const std::string line =
                    std::string("{\"cmd\":\"") + name + "\",\"id\":" + std::to_string(++id) + extra + "}";
                sweep.emplace_back(line, transport.request_and_wait(line, deadline));
            }
        }
        for (const char* line : {R"({"cmd":"write_ram","id":900})", R"({"cmd":"write_ram","id":901,"addr":"801FFFFF"})"})
            sweep.emplace_back(line, transport.request_and_wait(line, deadline));

        // A cycle watch over the demo's code fires at its function entries;
        // a PC probe at the first address it saw fires there again. Each
        // waits for its hits, not for a count of frames.
        replies["cyc_arm"] = transport.request_and_wait(
            R"({"cmd":"cyc_watch","id":950,"pc":"80010000","end":"8007FFFF","n":8})", deadline);
        json::Value cyc;
        until([&] {
            replies["cyc_dump"] = transport.request_and_wait(R"({"cmd":"cyc_watch_dump","id":951})", deadline);
            return parse_json(replies["cyc_dump"], cyc) && cyc.get("hits") && cyc.get("hits")->integer() > 0;
        });
        std::string pc = "0";
        if (cyc.get("entries") && !cyc.get("entries")->items.empty())
            pc = cyc.get("entries")->items[0].get("pc")->text;
        replies["pc_arm"] = transport.request_and_wait(
            std::string(R"({"cmd":"pc_probe_arm","id":952,"pcs":")") + pc + "\"}", deadline);
        until([&] {
            replies["pc_dump"] = transport.request_and_wait(R"({"cmd":"pc_probe_dump","id":953})", deadline);
            json::Value probe;
            return parse_json(replies["pc_dump"], probe) && probe.get("samples_n") &&
                   probe.get("samples_n")->integer() > 0;
        });
        transport.request_and_wait(R"({"cmd":"cyc_watch_clear","id":954})", deadline);
        transport.request_and_wait(R"({"cmd":"pc_probe_clear","id":955})", deadline);
        g_done.store(true);
    });

    const int rc = demo_client::run_with_client(dir, client);
    folder.leave();

    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(g_limit_hit) << "the requests were not answered within " << kFrameLimit << " frames";

    // The demo's code, read through the map, equals guest RAM (it does not
    // change once loaded); both names and both mirrors agree.
    json::Value read, dump, words, regs, bios, timers, vblank;
    ASSERT_TRUE(parse_json(replies["read"], read)) << replies["read"];
    ASSERT_TRUE(parse_json(replies["dump"], dump)) << replies["dump"];
    const std::string expect = hex_of(mem_ram() + 0x10000, 1024);
    EXPECT_EQ(read.get("hex")->text, expect);
    EXPECT_EQ(dump.get("hex")->text, expect);
    EXPECT_NE(expect, std::string(2048, '0'));
    ASSERT_TRUE(parse_json(replies["words"], words)) << replies["words"];
    ASSERT_EQ(words.get("words")->items.size(), 256u);
    for (size_t i = 0; i < 256; ++i) {
        uint32_t w;
        std::memcpy(&w, mem_ram() + 0x10000 + 4 * i, 4);
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", w);
        ASSERT_EQ(words.get("words")->items[i].text, text) << i;
    }

    // Start-up registered the CPU context: registers are answered.
    ASSERT_TRUE(parse_json(replies["regs"], regs)) << replies["regs"];
    EXPECT_TRUE(regs.get("ok")->boolean);
    EXPECT_EQ(regs.get("gpr")->items.size(), 32u);
    EXPECT_EQ(regs.get("gpr")->items[0].text, "0x00000000");

    // The module that runs and the word sum of the image actually loaded;
    // match says whether the module's compiled-in sum agrees.
    ASSERT_TRUE(parse_json(replies["bios"], bios)) << replies["bios"];
    EXPECT_EQ(bios.get("size")->integer(), 524288);
    EXPECT_NE(bios.get("loaded_wordsum")->text, "00000000");
    EXPECT_EQ(bios.get("match")->integer(),
              bios.get("image_wordsum")->text == bios.get("loaded_wordsum")->text ? 1 : 0);

    ASSERT_TRUE(parse_json(replies["timers"], timers)) << replies["timers"];
    ASSERT_EQ(timers.get("timers")->items.size(), 3u);
    EXPECT_EQ(timers.get("timers")->items[2].get("ch")->integer(), 2);
    // Thirty frames in, the paced vertical blanks were raised.
    ASSERT_TRUE(parse_json(replies["vblank"], vblank)) << replies["vblank"];
    EXPECT_GE(vblank.get("cycle_paced_raise")->integer(), 30);

    // The probes fired where the demo runs.
    json::Value cyc, probe;
    ASSERT_TRUE(parse_json(replies["cyc_dump"], cyc)) << replies["cyc_dump"];
    EXPECT_EQ(cyc.get("region")->integer(), 1);
    EXPECT_GT(cyc.get("hits")->integer(), 0) << replies["cyc_dump"];
    ASSERT_FALSE(cyc.get("entries")->items.empty());
    ASSERT_TRUE(parse_json(replies["pc_dump"], probe)) << replies["pc_arm"] << replies["pc_dump"];
    EXPECT_EQ(probe.get("armed")->integer(), 1);
    ASSERT_EQ(probe.get("slots")->items.size(), 1u);
    EXPECT_GT(probe.get("slots")->items[0].get("count")->integer(), 0) << replies["pc_dump"];
    EXPECT_GT(probe.get("samples_n")->integer(), 0);

    ASSERT_EQ(sweep.size(), 30u * 4u + 2u);
    for (const auto& [line, reply] : sweep) {
        json::Value v;
        ASSERT_TRUE(parse_json(reply, v)) << line << "\n" << reply;
        const size_t at = line.find("\"id\":");
        EXPECT_EQ(v.get("id")->integer(), std::atoll(line.c_str() + at + 5)) << line;
        ASSERT_NE(v.get("ok"), nullptr) << line;
    }
    fs::remove_all(dir);
}

}  // namespace
