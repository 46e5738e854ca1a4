// Memory traces, the freeze check, frame recording, the frame history and
// frame fingerprints on the running demo. A transport on another thread
// asks while the demo runs headless in this process: a write trace over the
// demo's fixed variables records its frame-counter stores with their pcs,
// the freeze check and the interpreter counters move, the history's RAM
// snapshot holds what the counter held at the end of a frame. Fingerprints
// are compared across separate runs of this program (each a child process
// running one demo): equal for two identical runs, different from the frame
// where a byte of guest RAM was patched.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/dispatch.h"
#include "core/irq.h"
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

json::Value parsed(const std::string& text) {
    json::Value v;
    std::string why;
    EXPECT_TRUE(json::parse(text, v, &why)) << why << "\n" << text;
    return v;
}

long long num(const json::Value& v, const char* key) {
    const json::Value* m = v.get(key);
    return m ? m->integer() : -1;
}

uint32_t hex_word(const std::string& text) { return uint32_t(std::strtoul(text.c_str(), nullptr, 16)); }

TEST(DebugTraceDemo, WriteTraceFreezeCheckAndFrameHistoryFollowTheRunningDemo) {
    ASSERT_TRUE(fs::exists(KELVANE_GUEST_BIOS)) << KELVANE_GUEST_BIOS;
    const demo_client::DemoFolder folder("debug_trace_");
    const fs::path& dir = folder.dir;

    TestTransport transport;
    const auto deadline = kEventDeadline;
    std::map<std::string, std::string> r;
    std::thread client([&] {
        const auto ask = [&](const std::string& line) { return transport.request_and_wait(line, deadline); };
        const auto frame_now = [&] {
            json::Value f;
            std::string why;
            return json::parse(ask(R"({"cmd":"frame","id":1})"), f, &why) && f.get("frame") ? f.get("frame")->integer()
                                                                                            : -1;
        };
        const auto wait_frames = [&](long long n) {
            const long long until = frame_now() + n;
            for (int i = 0; i < 200000; ++i) {
                const long long f = frame_now();
                if (f < 0 || f >= until) break;
            }
        };
        // Past the demo's start: its main loop marks 0x801F0004 "DEMO" and
        // counts frames at 0x801F0000.
        for (int i = 0; i < 200000; ++i) {
            json::Value w;
            std::string why;
            if (!json::parse(ask(R"({"cmd":"mem_words","id":1,"addr":"801F0004","count":1})"), w, &why) ||
                !w.get("words") || w.get("words")->items.empty() || w.get("words")->items[0].text == "0x44454D4F")
                break;
            wait_frames(1);
        }
        r["check1"] = ask(R"({"cmd":"freeze_check","id":2})");
        r["dirty1"] = ask(R"({"cmd":"dirty_ram_stats","id":3})");
        r["range"] = ask(R"({"cmd":"wtrace_range","id":4,"lo":"801F0000","hi":"801F002F"})");
        r["snap"] = ask(R"({"cmd":"set_snapshot","id":5,"slot":0,"addr":"801F0000"})");
        r["record"] = ask("{\"cmd\":\"record_frame\",\"id\":6,\"frame\":" + std::to_string(frame_now() + 2) + "}");
        wait_frames(5);
        r["dump"] = ask(R"({"cmd":"wtrace_dump","id":7,"count":64})");
        r["check2"] = ask(R"({"cmd":"freeze_check","id":8})");
        r["dirty2"] = ask(R"({"cmd":"dirty_ram_stats","id":9})");
        r["frame_dump"] = ask(R"({"cmd":"record_frame_dump","id":10,"count":4000})");
        r["reads"] = ask(R"({"cmd":"record_reads_dump","id":11,"count":10})");
        r["history"] = ask(R"({"cmd":"history","id":12})");
        r["disp"] = ask(R"({"cmd":"disp_ring","id":13,"count":3})");
        r["present"] = ask(R"({"cmd":"present_ring","id":14,"n":4})");
        r["irqctx"] = ask(R"({"cmd":"irqctx_ring","id":15,"count":4})");
        r["events"] = ask(R"({"cmd":"event_ring_tail","id":16,"n":8})");
        r["event_file"] = ask(R"({"cmd":"event_ring_dump","id":17,"path":"ev.json"})");
        json::Value h;
        std::string why;
        long long newest = -1;
        if (json::parse(r["history"], h, &why) && h.get("newest")) newest = h.get("newest")->integer();
        const std::string f = std::to_string(newest);
        r["frame_ram"] = ask("{\"cmd\":\"read_frame_ram\",\"id\":18,\"frame\":" + f + ",\"addr\":\"801F0000\",\"len\":4}");
        r["get_frame"] = ask("{\"cmd\":\"get_frame\",\"id\":19,\"frame\":" + f + "}");
        r["trace_at"] = ask(R"({"cmd":"wtrace_dump","id":20,"count":262144})");
        ask(R"({"cmd":"wtrace_disarm_all","id":21})");
        r["stats_a"] = ask(R"({"cmd":"wtrace_stats","id":22})");
        wait_frames(2);
        r["stats_b"] = ask(R"({"cmd":"wtrace_stats","id":23})");
        // The interrupt-context ring once the demo's handler has taken more
        // interrupts than it holds (about one a frame; the sanitizer build
        // on a busy machine runs a few frames a second). Then all of it at
        // once, the records on both sides of the ring's end (the newest of
        // them written a lap after the oldest), and its newest three.
        long long total = -1;
        const auto ring_until = std::chrono::steady_clock::now() + 3 * kEventDeadline;
        while (std::chrono::steady_clock::now() < ring_until) {
            json::Value ring;
            std::string why;
            if (!json::parse(ask(R"({"cmd":"irqctx_ring","id":24,"count":1})"), ring, &why) || !ring.get("total"))
                break;
            total = ring.get("total")->integer();
            if (total > (long long)kIrqCtxRingSize + 300) break;
            wait_frames(1);
        }
        const long long across = std::min<long long>(total - kIrqCtxRingSize + 200, kIrqCtxRingSize);
        r["irqctx_across_count"] = std::to_string(across);
        r["irqctx_all"] = ask(R"({"cmd":"irqctx_ring","id":25,"count":5000})");
        r["irqctx_across"] = ask("{\"cmd\":\"irqctx_ring\",\"id\":26,\"count\":" + std::to_string(across) + "}");
        r["irqctx_tail"] = ask(R"({"cmd":"irqctx_ring","id":27,"count":3})");
        g_done.store(true);
    });

    const int rc = demo_client::run_with_client(dir, client);
    // The frame the run ended on (start-up sets the count back, the end does not).
    const long long end_frame = static_cast<long long>(host_frame_count);
    folder.leave();
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(g_limit_hit);

    // The write trace: the demo's frame-counter stores, each one more than
    // the value it replaced, made by the demo's own code.
    EXPECT_EQ(parsed(r["range"]).get("lo")->text, "0x001F0000");
    const json::Value dump = parsed(r["dump"]);
    ASSERT_NE(dump.get("entries"), nullptr) << r["dump"];
    int counter_stores = 0;
    for (const json::Value& e : dump.get("entries")->items) {
        const uint32_t addr = hex_word(e.get("addr")->text);
        EXPECT_GE(addr, 0x1F0000u);
        EXPECT_LE(addr, 0x1F002Fu);
        if (addr != 0x1F0000u) continue;
        ++counter_stores;
        EXPECT_EQ(hex_word(e.get("new")->text), hex_word(e.get("old")->text) + 1) << r["dump"];
        const uint32_t pc = hex_word(e.get("pc")->text);
        EXPECT_GE(pc, 0x80010000u) << e.get("pc")->text;
        EXPECT_LT(pc, 0x801F0000u) << e.get("pc")->text;
    }
    EXPECT_GE(counter_stores, 3) << r["dump"];

    // The freeze check and the interpreter's counters move with the demo.
    const json::Value c1 = parsed(r["check1"]), c2 = parsed(r["check2"]);
    EXPECT_GT(num(c2, "psx_cycle_count"), num(c1, "psx_cycle_count"));
    EXPECT_GT(num(c2, "frame_count"), num(c1, "frame_count"));
    EXPECT_GE(num(c2, "total_checks"), num(c1, "total_checks"));
    EXPECT_GE(num(c2, "dirty_ram_insns"), num(c1, "dirty_ram_insns"));
    EXPECT_EQ(num(c2, "client_connected"), 0);
    EXPECT_FALSE(c2.get("hist")->items.empty()) << r["check2"];
    const json::Value d1 = parsed(r["dirty1"]), d2 = parsed(r["dirty2"]);
    EXPECT_GE(num(d2, "insns_run"), num(d1, "insns_run"));
    EXPECT_GE(num(d2, "blocks_run"), num(d1, "blocks_run"));
    // Asked after the freeze check, so never behind it; the demo's code
    // overlay, loaded from the disc into RAM, runs in the interpreter.
    EXPECT_GE(num(d2, "insns_run"), num(c2, "dirty_ram_insns"));
    EXPECT_GT(num(d2, "insns_run"), 0) << r["dirty2"];

    // The recorded frame holds the demo's stores and I/O reads of that
    // frame only.
    const json::Value fd = parsed(r["frame_dump"]);
    EXPECT_GT(num(fd, "total"), 0) << r["frame_dump"];
    bool counter_seen = false;
    for (const json::Value& e : fd.get("entries")->items)
        if (e.get("kind")->text == "ramw" && e.get("addr")->text == "0x001F0000") counter_seen = true;
    EXPECT_TRUE(counter_seen);
    const json::Value reads = parsed(r["reads"]);
    for (const json::Value& e : reads.get("entries")->items)
        EXPECT_GE(hex_word(e.get("addr")->text), 0x1F801000u);

    // The history's snapshot of the counter at the end of the newest frame
    // is the last value the trace saw stored in that frame.
    const json::Value fr = parsed(r["frame_ram"]);
    ASSERT_TRUE(fr.get("ok")->boolean) << r["frame_ram"] << r["history"];
    const std::string hex = fr.get("hex")->text;
    const uint32_t snap = uint32_t(std::strtoul(hex.substr(0, 2).c_str(), nullptr, 16)) |
                          uint32_t(std::strtoul(hex.substr(2, 2).c_str(), nullptr, 16)) << 8 |
                          uint32_t(std::strtoul(hex.substr(4, 2).c_str(), nullptr, 16)) << 16 |
                          uint32_t(std::strtoul(hex.substr(6, 2).c_str(), nullptr, 16)) << 24;
    const long long frame = num(fr, "frame");
    long long last_in_frame = -1;
    const json::Value trace_at = parsed(r["trace_at"]);
    for (const json::Value& e : trace_at.get("entries")->items)
        if (e.get("addr")->text == "0x001F0000" && num(e, "frame") == frame)
            last_in_frame = hex_word(e.get("new")->text);
    EXPECT_EQ(last_in_frame, (long long)snap) << r["frame_ram"];
    const json::Value gf = parsed(r["get_frame"]);
    EXPECT_EQ(num(gf, "frame"), frame);
    EXPECT_EQ(gf.get("gpr")->items.size(), 32u);

    // Disarmed, the trace stops growing.
    EXPECT_EQ(num(parsed(r["stats_a"]), "total"), num(parsed(r["stats_b"]), "total"));
    EXPECT_EQ(num(parsed(r["stats_b"]), "ranges"), 0);

    // The rings the machine fills.
    EXPECT_EQ(parsed(r["disp"]).get("entries")->items.size(), 3u);
    EXPECT_TRUE(parsed(r["present"]).get("ok")->boolean);
    EXPECT_TRUE(parsed(r["irqctx"]).get("ok")->boolean);
    // Read past its capacity, the ring gives the last deliveries asked for,
    // oldest first, each the one its sequence number names, as many as the
    // reply's room (410 bytes a record) takes: of the whole ring its oldest
    // few thousand, of the newest three all.
    struct RingRead {
        const char* key;
        long long asked;
        bool fits;  // the reply has room for all of them
    };
    const long long across = std::atoll(r["irqctx_across_count"].c_str());
    for (const RingRead& read : {RingRead{"irqctx_all", kIrqCtxRingSize, false},
                                 RingRead{"irqctx_across", across, false}, RingRead{"irqctx_tail", 3, true}}) {
        SCOPED_TRACE(read.key);
        const json::Value ring = parsed(r[read.key]);
        const long long total = num(ring, "total");
        ASSERT_GT(total, (long long)kIrqCtxRingSize) << r[read.key].substr(0, 400);
        const std::vector<json::Value>& entries = ring.get("entries")->items;
        EXPECT_EQ(num(ring, "emitted"), (long long)entries.size());
        ASSERT_GT(entries.size(), 0u);
        ASSERT_LE(entries.size(), size_t(read.asked));
        if (read.fits) {
            EXPECT_EQ(entries.size(), size_t(read.asked));
        }
        for (size_t i = 0; i < entries.size(); ++i) {
            ASSERT_EQ(num(entries[i], "seq"), total - read.asked + (long long)i) << "entry " << i;
            if (i > 0) {
                EXPECT_GE(num(entries[i], "cycle"), num(entries[i - 1], "cycle")) << "entry " << i;
                EXPECT_GE(num(entries[i], "frame"), num(entries[i - 1], "frame")) << "entry " << i;
            }
        }
        if (read.key == std::string("irqctx_across")) {
            // The read went over the ring's end.
            const long long first = num(entries.front(), "seq"), last = num(entries.back(), "seq");
            EXPECT_NE(first / kIrqCtxRingSize, last / kIrqCtxRingSize) << first << " to " << last;
        }
    }
    EXPECT_NE(parsed(r["events"]).get("ring"), nullptr);
    EXPECT_TRUE(parsed(r["event_file"]).get("ok")->boolean) << r["event_file"];
    EXPECT_TRUE(fs::exists(dir / "debug_dumps" / "ev.json"));
    // A healthy run is no freeze: no spin and no re-entry storm. The
    // watchdog's other kinds go by wall time (two seconds without a frame
    // is a hard freeze, fewer than ten slow frames), which a sanitizer build
    // on a busy machine can take at any time of the run, the long wait for
    // the interrupt ring included: such a dump is of this run, and a hard
    // freeze one the run came out of.
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().rfind("psx_freeze_dump_", 0) != 0) continue;
        std::stringstream text;
        text << std::ifstream(entry.path()).rdbuf();
        json::Value dump_json;
        std::string why;
        ASSERT_TRUE(json::parse(text.str(), dump_json, &why)) << why << "\n" << text.str();
        const std::string kind = dump_json.get("wedge_kind_name")->text;
        EXPECT_TRUE(kind == "slow_frames" || kind == "hard_freeze") << text.str();
        EXPECT_LE(num(dump_json, "frame_count"), end_frame) << text.str();
        if (kind == "hard_freeze") {
            EXPECT_LT(num(dump_json, "frame_count"), end_frame) << text.str();
        }
    }
    fs::remove_all(dir);
}

// ---- fingerprints across runs --------------------------------------------------

// The demo's main loop starts near frame 43; the patched byte is the frame
// counter's, which the loop's first store replaces.
constexpr uint64_t kFingerprintFrames = 48;
constexpr uint64_t kPatchFrame = 20;
uint64_t g_patch_at = 0;

void observe_fingerprint_frame() {
    if (g_patch_at && host_frame_count == g_patch_at) mem_ram()[0x1F0001] ^= 0x40;  // the frame counter's byte 1
    if (host_frame_count >= kFingerprintFrames) cpu_request_quit();
}

// One run, in a child process: the demo with the fingerprint recorder on,
// then the fingerprints through the transport into the file named by
// KELVANE_FP_OUT.
TEST(DebugTraceDemo, DISABLED_FingerprintRun) {
    const char* out = std::getenv("KELVANE_FP_OUT");
    ASSERT_TRUE(out && *out);
    const char* patch = std::getenv("KELVANE_FP_PATCH");
    g_patch_at = patch && *patch == '1' ? kPatchFrame : 0;
    const fs::path dir = work_dir("debug_fp_");
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir);
    TestTransport transport;
    testing::internal::CaptureStdout();
    const int rc = run_demo_in_process(dir, observe_fingerprint_frame);
    testing::internal::GetCapturedStdout();
    fs::current_path(old_cwd);
    EXPECT_EQ(rc, 0);
    const std::string reply = transport.request(R"({"cmd":"frame_fingerprint","id":1,"count":100})");
    std::ofstream(out) << reply;
    fs::remove_all(dir);
}

std::map<long long, std::string> fingerprint_run(const fs::path& file, bool patch) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string cmd = "PSX_FRAME_FINGERPRINT=1 KELVANE_FP_OUT='" + file.string() + "' KELVANE_FP_PATCH=" +
                            (patch ? "1" : "0") + " '" + self +
                            "' --gtest_also_run_disabled_tests --gtest_filter=DebugTraceDemo.DISABLED_FingerprintRun "
                            ">/dev/null 2>&1";
    const int status = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    json::Value v;
    std::string why;
    std::map<long long, std::string> by_frame;
    EXPECT_TRUE(json::parse(text.str(), v, &why)) << why << text.str();
    if (!v.get("entries")) return by_frame;
    for (const json::Value& e : v.get("entries")->items) {
        std::string key;
        for (const char* k : {"wr", "pc", "wc", "mmio", "mc", "sp", "sc"}) key += e.get(k)->text + "/";
        by_frame[e.get("frame")->integer()] = key;
    }
    return by_frame;
}

TEST(DebugTraceDemo, FrameFingerprintsRepeatAcrossRunsAndDivergeAfterAPatchedByte) {
    const fs::path dir = work_dir("debug_fp_parent_");
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto a = fingerprint_run(dir / "a.json", false);
    const auto b = fingerprint_run(dir / "b.json", false);
    const auto c = fingerprint_run(dir / "c.json", true);
    fs::remove_all(dir);
    ASSERT_GE(a.size(), kFingerprintFrames - 1);
    EXPECT_EQ(a, b);
    // Before the patch the patched run is the same run; from its frame on
    // the demo's counter store replaces another value.
    for (const auto& [frame, key] : c) {
        if (frame >= (long long)kPatchFrame) continue;
        ASSERT_TRUE(a.count(frame));
        EXPECT_EQ(a.at(frame), key) << frame;
    }
    int differing = 0;
    for (const auto& [frame, key] : c)
        if (frame >= (long long)kPatchFrame && a.count(frame) && a.at(frame) != key) ++differing;
    EXPECT_GT(differing, 0);
}

}  // namespace
