// The run-steering commands in the running demo: an input route moves the
// demo's square through pad 1, a save-state command saves a slot and loads
// it back (the demo's frame counter goes back with it), and the overlay
// commands report the demo's code overlay at 0x801E0000 (OVL1 run natively
// from the build's fixture library, then replaced by OVL2).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/game_config.h"
#include "core/dispatch.h"
#include "core/memory.h"
#include "debug/dbg_dump.h"
#include "host/services/diag.h"
#include "host/services/hash.h"
#include "demo_client.h"
#include "overlay/overlay_runtime.h"
#include "overlay/overlay_state.h"
#include "savestate/savestate_api.h"
#include "test_transport.h"

#include "boot/fixture_library.h"
#include "deadline.h"

namespace fs = std::filesystem;

namespace {

using namespace demo_client;

const auto kDeadline = kEventDeadline;

// A client's view of the running demo through the transport.
struct Client {
    TestTransport& t;
    int next_id = 1000;

    json::Value ask(const std::string& body) {
        const int id = ++next_id;
        const std::string line = "{\"cmd\":" + body + ",\"id\":" + std::to_string(id) + "}";
        const std::string reply = t.request_and_wait(line, kDeadline);
        json::Value v;
        if (!parse_json(reply, v)) ADD_FAILURE() << line << "\n" << reply;
        return v;
    }
    // A guest word through the memory map.
    uint32_t word(uint32_t address) {
        char body[96];
        std::snprintf(body, sizeof body, R"("mem_words","addr":"%08X","count":1)", address);
        const json::Value v = ask(body);
        return v.get("words") && !v.get("words")->items.empty()
                   ? uint32_t(std::strtoul(v.get("words")->items[0].text.c_str(), nullptr, 16))
                   : 0;
    }
    long long frame() {
        const json::Value v = ask(R"("frame")");
        return v.get("frame") ? v.get("frame")->integer() : -1;
    }
    // Waits (a bounded number of asks) until `done` holds.
    bool wait(const std::function<bool()>& done) {
        for (int i = 0; i < 200000; ++i)
            if (done()) return true;
        return false;
    }
    bool wait_frames(long long n) {
        const long long until = frame() + n;
        return wait([&] { return frame() >= until; });
    }
    // The demo's main loop runs (its marker word is set).
    bool wait_main_loop() {
        return wait([&] { return word(0x801F0004) == 0x44454D4F; });
    }
    // Where the demo's square is in every copy of its packet in RAM: a
    // monochrome 16 x 16 rectangle in one of its two colours.
    std::set<std::pair<int, int>> squares() {
        const json::Value v = ask(R"("read_ram","addr":"80000000","len":2097152)");
        std::set<std::pair<int, int>> at;
        if (!v.get("hex")) return at;
        const std::string& hex = v.get("hex")->text;
        std::vector<uint32_t> words(hex.size() / 8);
        for (size_t i = 0; i < words.size(); ++i) {
            uint32_t w = 0;
            for (int b = 3; b >= 0; --b) w = w << 8 | uint32_t(std::stoul(hex.substr(i * 8 + size_t(b) * 2, 2), nullptr, 16));
            words[i] = w;
        }
        for (size_t i = 0; i + 2 < words.size(); ++i)
            if ((words[i] == 0x6000E0E0u || words[i] == 0x600040FFu) && words[i + 2] == 0x00100010u)
                at.insert({int(words[i + 1] & 0xFFFF), int(words[i + 1] >> 16)});
        return at;
    }
};

TEST(DebugRunDemo, InputRouteMovesTheSquareThroughPadOne) {
    const DemoFolder folder("debug_run_input_");
    TestTransport transport;
    std::set<std::pair<int, int>> before, after;
    json::Value during, status_after;
    uint32_t guest_pad = 0;
    std::thread client([&] {
        Client c{transport};
        if (c.wait_main_loop() && c.wait_frames(2)) {
            before = c.squares();
            c.ask(R"("input_route_clear")");
            c.ask(R"("input_route_append","frames":20,"buttons":65503)");  // Right
            c.ask(R"("input_route_append","frames":10,"buttons":65471)");  // Down
            c.ask(R"("input_route_start")");
            c.wait_frames(3);
            during = c.ask(R"("pad_status")");
            guest_pad = c.word(0x801F0028);
            c.wait([&] {
                const json::Value s = c.ask(R"("input_route_status")");
                return s.get("active") && !s.get("active")->boolean;
            });
            status_after = c.ask(R"("input_route_status")");
            c.wait_frames(3);
            after = c.squares();
        }
        g_done.store(true);
    });
    const int rc = run_with_client(folder.dir, client);
    folder.leave();
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(g_limit_hit);

    // Released pads leave the square where the demo puts it first.
    EXPECT_EQ(before, (std::set<std::pair<int, int>>{{150, 100}}));
    // Right was held while the route ran: the port and the guest saw it.
    ASSERT_NE(during.get("pad"), nullptr);
    EXPECT_EQ(during.get("pad")->text, "0xFFDF");
    EXPECT_EQ(guest_pad & 0xFFFF, 0xFFDFu);
    EXPECT_EQ(status_after.get("index")->integer(), 2);
    // 2 pixels a frame: 20 frames right, 10 down (a frame either way for
    // where the route's first and last frames fall against the demo's).
    ASSERT_FALSE(after.empty());
    for (const auto& [x, y] : after) {
        EXPECT_NEAR(x, 190, 2) << x << "," << y;
        EXPECT_NEAR(y, 120, 2) << x << "," << y;
    }
}

TEST(DebugRunDemo, SaveStateCommandSavesAndLoadsASlot) {
    const DemoFolder folder("debug_run_state_");
    TestTransport transport;
    json::Value queued, saved, loaded, refused;
    uint32_t before_save = 0, after_save = 0, before_load = 0, after_load = 0;
    std::thread client([&] {
        Client c{transport};
        auto settled = [&](const char* op, unsigned generation) {
            json::Value s;
            c.wait([&] {
                s = c.ask(R"("savestate_status")");
                return s.get("pending") && s.get("pending")->integer() == 0 &&
                       s.get("generation")->unsigned_integer() > generation && s.get("last_op")->text == op;
            });
            return s;
        };
        if (c.wait_main_loop()) {
            const unsigned generation = unsigned(c.ask(R"("savestate_status")").get("generation")->unsigned_integer());
            before_save = c.word(0x801F0000);
            queued = c.ask(R"("savestate","slot":3,"op":"save")");
            saved = settled("save", generation);
            after_save = c.word(0x801F0000);
            c.wait([&] { return c.word(0x801F0000) > after_save + 30; });
            before_load = c.word(0x801F0000);
            c.ask(R"("savestate","slot":3,"op":"load")");
            loaded = settled("load", unsigned(saved.get("generation")->unsigned_integer()));
            after_load = c.word(0x801F0000);
            refused = c.ask(R"("savestate","slot":12,"op":"load")");
        }
        g_done.store(true);
    });
    const int rc = run_with_client(folder.dir, client);
    folder.leave();
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(g_limit_hit);

    ASSERT_NE(queued.get("op"), nullptr) << "the demo's main loop never ran";
    EXPECT_EQ(queued.get("op")->text, "save");
    EXPECT_EQ(queued.get("slot")->integer(), 3);
    EXPECT_EQ(saved.get("last_ok")->integer(), 1);
    EXPECT_EQ(saved.get("last_slot")->integer(), 3);
    EXPECT_TRUE(savestate_slot_exists(3));
    EXPECT_EQ(loaded.get("last_ok")->integer(), 1);
    EXPECT_EQ(loaded.get("last_slot")->integer(), 3);
    // The load took the demo back to the frame it was saved at.
    EXPECT_GE(after_load, before_save);
    EXPECT_LT(after_load, before_load - 20) << before_save << " " << after_save << " " << before_load;
    ASSERT_NE(refused.get("error"), nullptr);
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(DebugRunDemo, OverlayCommandsReportTheDemoOverlay) {
    ASSERT_TRUE(fs::exists(KELVANE_DEMO_OVERLAY_FIXTURE)) << KELVANE_DEMO_OVERLAY_FIXTURE;
    // A game id of this test's own, so the cache folder is its alone, with
    // the build's library of OVL1 in it.
    const std::string game_id = "KDBGOVL" + std::to_string(::getpid());
    std::string text = read_text(KELVANE_DEMO_TOML);
    text.replace(text.find("[game]\n"), 7, "[game]\nid = \"" + game_id + "\"\n");
    const fs::path toml =
        fs::path(KELVANE_DEMO_TOML).parent_path() / ("game_dbg_overlay_" + std::to_string(::getpid()) + ".toml");
    std::ofstream(toml) << text;
    // The cache folder's name carries the generated code's hash.
    dispatch_install_tables(&psx_generated_tables);
    install_fixture_library(toml, game_id);
    // The game description is read from the build folder, before the run's
    // own folder becomes the current one.
    const DemoFolder folder("debug_run_overlay_");
    dbg_dump_set_folder(folder.dir / "dumps");

    TestTransport transport;
    json::Value status, all, at_pc, inside, ring, dump, shadow;
    std::vector<uint8_t> overlay_bytes;
    std::thread client([&] {
        Client c{transport};
        // Past the swap at main-loop frame 20.
        if (c.wait([&] { return c.word(0x801F0004) == 0x44454D4F && c.word(0x801F0000) >= 26; })) {
            status = c.ask(R"("overlay_loader_status")");
            all = c.ask(R"("overlay_candidates")");
            at_pc = c.ask(R"("overlay_candidates","pc":"801E0000")");
            inside = c.ask(R"("overlay_candidates","pc":"801E0010","lazy":0)");
            ring = c.ask(R"("overlay_native_ring")");
            shadow = c.ask(R"("overlay_shadow_dump")");
            dump = c.ask(R"("overlay_dump","lo":"0x1E0000","dir":"ovl")");
            const json::Value bytes = c.ask(R"("read_ram","addr":"801E0000","len":4096)");
            if (bytes.get("hex"))
                for (size_t i = 0; i + 1 < bytes.get("hex")->text.size(); i += 2)
                    overlay_bytes.push_back(uint8_t(std::stoul(bytes.get("hex")->text.substr(i, 2), nullptr, 16)));
        }
        g_done.store(true);
    });
    // Run with the game description of this test.
    g_limit_hit = false;
    testing::internal::CaptureStdout();
    std::vector<std::string> args = {(folder.dir / "psx-runtime").string(), "--headless", "--game", toml.string(),
                                     "--bios", KELVANE_GUEST_BIOS, "--memcard-dir", folder.dir.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    machine_set_generated_tables(&psx_generated_tables);
    host_set_frame_observer(observe_frame);
    const int rc = platform_run_with_big_stack(host_main, int(args.size()), argv.data());
    host_set_frame_observer(nullptr);
    testing::internal::GetCapturedStdout();
    client.join();
    folder.leave();
    dbg_dump_set_folder({});
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(g_limit_hit);

    // The loader found the library, ran OVL1 natively, and dropped it when
    // OVL2 replaced the bytes.
    ASSERT_NE(status.get("active"), nullptr) << "the demo's main loop never passed the swap";
    EXPECT_EQ(status.get("active")->integer(), 1) << status.get("last_msg")->text;
    EXPECT_EQ(status.get("game_id")->text, game_id);
    EXPECT_GE(status.get("loads")->integer(), 1);
    EXPECT_GE(status.get("dispatch_native")->integer(), 1);
    EXPECT_EQ(status.get("invalidations")->integer(), 1);
    ASSERT_NE(status.get("irq_skip_nested"), nullptr);
    // The candidate at the overlay's address; its CRC no longer matches.
    bool listed = false;
    for (const json::Value& c : all.get("candidates")->items) listed |= c.get("addr")->text == "0x001E0000";
    EXPECT_TRUE(listed) << "no candidate at 0x001E0000";
    ASSERT_EQ(at_pc.get("candidates")->items.size(), 1u);
    EXPECT_EQ(at_pc.get("candidates")->items[0].get("addr")->text, "0x001E0000");
    EXPECT_EQ(at_pc.get("candidates")->items[0].get("match")->integer(), 0);
    EXPECT_EQ(inside.get("candidates")->items.size(), 0u) << "only candidates registered at the address are listed";
    // Native calls of OVL1 in the ring, each returned.
    int native_calls = 0;
    for (const json::Value& e : ring.get("ring")->get("recent")->items)
        if (e.get("addr")->text == "0x001E0000") {
            ++native_calls;
            EXPECT_EQ(e.get("returned")->integer(), 1);
        }
    EXPECT_GE(native_calls, 1);
    ASSERT_NE(shadow.get("shadow"), nullptr);
    // The modified code page holding OVL2 was dumped with its CRC.
    ASSERT_TRUE(dump.get("ok")->boolean);
    ASSERT_EQ(overlay_bytes.size(), 4096u);
    bool found = false;
    for (const json::Value& r : dump.get("regions")->items) {
        if (r.get("addr")->text != "0x001E0000") continue;
        found = true;
        const std::string file = read_text(folder.dir / "dumps" / "ovl" / r.get("file")->text);
        ASSERT_GE(file.size(), 4096u);
        EXPECT_EQ(file.substr(0, 4096), std::string(overlay_bytes.begin(), overlay_bytes.end()));
        char crc[16];
        std::snprintf(crc, sizeof crc, "0x%08X", hash_crc32(file.data(), file.size()));
        EXPECT_EQ(r.get("crc32")->text, crc);
    }
    EXPECT_TRUE(found) << "no dumped region at 0x001E0000";

    overlay_runtime_reset();
    std::error_code ec;
    fs::remove_all(fs::path(KELVANE_TEST_EXE_DIR) / "cache" / game_id, ec);
    fs::remove(toml, ec);
}

}  // namespace
