// Kernel-call, event-block and guest-thread commands in the running demo: a
// transport on another thread asks while the demo runs headless in this
// process. The views list the demo's vertical-blank event and its thread, the traces
// the transport armed fill from the machine, and every command answers one
// JSON object with its id, bare and with hostile arguments.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/dispatch.h"
#include "core/memory.h"
#include "debug/dbg_core.h"
#include "host/services/diag.h"
#include "json_check.h"
#include "demo_client.h"
#include "demo_in_process.h"
#include "psx_runtime.h"
#include "test_transport.h"
#include "deadline.h"

namespace fs = std::filesystem;

namespace {

using namespace demo_client;

// Masking with 0x1FFFFF drops the segment bits, so a kernel pointer works as well as a plain
// offset: 0x80000108 and 0x108 both read byte 0x108 of the 2 MB RAM. The four bytes are taken in
// host order. Callers pass word-aligned addresses, which keeps the read inside RAM.
uint32_t ram_word(uint32_t offset) {
    uint32_t v;
    std::memcpy(&v, mem_ram() + (offset & 0x1FFFFF), 4);
    return v;
}

// Must give the exact form the replies use, "0x" and eight upper-case digits, because the checks
// below compare addresses as text.
std::string hex8(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

// Each name is sent with four argument sets by the sweep. The list includes the clear commands, so
// it must be used after the replies that the test inspects have been collected.
const char* const kCommands[] = {
    "hle_dump", "bioscall_dump", "unknown_dispatch_log", "evcb_snapshot", "evcb_walk_dump", "evcb_walk_stats",
    "thread_ctx_ring", "thread_trace", "thread_trace_clear", "sreg_trace_stats", "sreg_trace_clear",
    "sreg_trace_find", "sreg_trace_dump", "restore_trace", "restore_trace_window", "restore_trace_clear",
    "probe_trace", "probe_clear", "sio_pc_trace", "sio_pc_window", "sio_ctrl_reg_trace", "sio_ctrl_reg_window",
    "sio_ctrl_reg_clear"};

TEST(DebugKernelDemo, KernelCallEventAndThreadViewsShowTheRunningDemo) {
    ASSERT_TRUE(fs::exists(KELVANE_GUEST_BIOS)) << KELVANE_GUEST_BIOS;
    ASSERT_TRUE(fs::exists(KELVANE_DEMO_TOML)) << KELVANE_DEMO_TOML;
    const demo_client::DemoFolder folder("debug_kernel_");
    const fs::path& dir = folder.dir;

    TestTransport transport;
    const auto deadline = kEventDeadline;
    // No lock guards the replies or the sweep: the client thread fills them, and the test body
    // reads them only after run_with_client has returned.
    std::map<std::string, std::string> replies;
    std::vector<std::pair<std::string, std::string>> sweep;  // request, reply
    // The demo occupies the test's own thread, so the requests have to come from a second one.
    // Replies are only stored here and are judged after the run.
    std::thread client([&] {
        // Until the main loop runs and the second thread has had turns.
        for (int i = 0; i < 200000; ++i) {
            json::Value w;
            const std::string r =
                transport.request_and_wait(R"({"cmd":"mem_words","id":1,"addr":"801F0004","count":11})", deadline);
            // A reply that does not parse or has no words ends the wait instead of being retried;
            // the requests below are still sent.
            if (!parse_json(r, w) || !w.get("words")) break;
            const auto& words = w.get("words")->items;
            // Eleven words from 801F0004 put words[10] at 801F0004 + 40 = 801F002C. Both
            // conditions are needed: the marker shows that the main loop runs, the counter that
            // the worker has had at least four turns, so the traces have switches to show.
            if (words[0].text == "0x44454D4F" && std::strtoul(words[10].text.c_str(), nullptr, 16) >= 4) break;
        }
        replies["hle"] = transport.request_and_wait(R"({"cmd":"hle_dump","id":2})", deadline);
        // The tail has to reach back to the demo's start, where its event and thread are opened;
        // the test later insists that this reply was not truncated.
        replies["hle_tail"] = transport.request_and_wait(R"({"cmd":"hle_dump","id":3,"tail":16384})", deadline);
        replies["evcb"] = transport.request_and_wait(R"({"cmd":"evcb_snapshot","id":4})", deadline);
        replies["ctx"] = transport.request_and_wait(R"({"cmd":"thread_ctx_ring","id":5,"count":256})", deadline);
        replies["thread"] = transport.request_and_wait(R"({"cmd":"thread_trace","id":6,"count":64})", deadline);
        replies["restore"] = transport.request_and_wait(R"({"cmd":"restore_trace","id":7,"count":4})", deadline);
        replies["sio"] = transport.request_and_wait(R"({"cmd":"sio_pc_trace","id":8,"count":8})", deadline);
        replies["ctrl"] = transport.request_and_wait(R"({"cmd":"sio_ctrl_reg_trace","id":9,"count":4})", deadline);
        replies["miss"] = transport.request_and_wait(R"({"cmd":"unknown_dispatch_log","id":10})", deadline);
        // The filter is sent in decimal: fn 16 comes back as "0x10" in the entries.
        replies["hle_fn"] = transport.request_and_wait(R"({"cmd":"hle_dump","id":11,"tail":64,"fn":16})", deadline);
        replies["switches"] =
            transport.request_and_wait(R"({"cmd":"thread_trace","id":12,"count":3,"kind":8,"newest":1})", deadline);
        replies["sio_ctrl_only"] = transport.request_and_wait(
            R"({"cmd":"sio_pc_trace","id":13,"count":4096,"addr_lo":"1F80104A","addr_hi":"1F80104C"})", deadline);
        json::Value sio;
        // The window request needs a byte_seq that really occurs, so it is built from an entry of
        // the reply just received. Without entries no window is asked for, and the test stops at
        // its asserts on the sio reply before it reads the window.
        if (parse_json(replies["sio"], sio) && sio.get("entries") && !sio.get("entries")->items.empty()) {
            // Kept as text, so the number goes into the next request and into the later comparison
            // without any conversion.
            const std::string centre = sio.get("entries")->items.back().get("byte_seq")->text;
            replies["sio_window"] = transport.request_and_wait(
                R"({"cmd":"sio_pc_window","id":14,"before":0,"after":0,"byte_seq":)" + centre + "}", deadline);
            replies["centre"] = centre;
        }
        // Incremented before use, so the sweep's ids start at 101 and stay clear of the ids 1 to
        // 14 used above.
        int id = 100;
        for (const char* name : kCommands) {
            // The suffixes are, in order: nothing, values at or past the top of 32 bits, negative
            // values, and small plausible ones. Each non-empty suffix starts with a comma because
            // it is pasted straight after the id.
            for (const char* extra :
                 {"", R"(,"count":99999999999,"tail":2147483647,"since":2147483647,"byte_seq":2147483647,"before":2147483647,"after":2147483647,"window":99999,"addr_lo":"FFFFFFFF","addr_hi":"FFFFFFFF","seq_lo":"0xFFFFFFFF","frame_hi":"-1","kind":"99999999999","tcb":"FFFFFFFF","table":"-1","index":2147483647)",
                  R"(,"count":-5,"tail":-2147483648,"since":-7,"fn":-1,"route":-9,"byte_seq":-1,"before":-2147483648,"after":-2147483648,"window":-1,"addr_lo":-1,"seq_lo":-1,"newest":1,"zero":0,"yield_only":0)",
                  R"(,"count":1,"tail":1,"since":0,"byte_seq":0,"after":-1,"addr_lo":"1F801040","addr_hi":"1F801050","frame_lo":"0","frame_hi":"0x7FFFFFFF","newest":1)"}) {
                const std::string line =
                    std::string("{\"cmd\":\"") + name + "\",\"id\":" + std::to_string(++id) + extra + "}";
                sweep.emplace_back(line, transport.request_and_wait(line, deadline));
            }
        }
        // Raised last, when no request is waiting for an answer any more.
        g_done.store(true);
    });

    const int rc = demo_client::run_with_client(dir, client);
    folder.leave();

    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(g_limit_hit) << "the requests were not answered within " << kFrameLimit << " frames";
    // The demo's two threads: the main one (the kernel's current TCB while
    // the main loop runs) and the worker it hands a turn each frame.
    const uint32_t main_tcb = ram_word(ram_word(0x108));
    // The word at 0x110 holds the address of the TCB table. The one at 0x108 points to a word that
    // in turn holds the current TCB, which is why main_tcb takes two reads.
    const uint32_t tcb_base = ram_word(0x110);
    const uint32_t worker_tcb = tcb_base + 192;  // the first free slot after the main thread
    ASSERT_NE(main_tcb, 0u);
    // Holds only if the run stopped while the main thread was current and that thread sits in slot
    // 0; the worker's address above relies on the latter.
    EXPECT_EQ(main_tcb, tcb_base);

    // The kernel calls: the demo's OpenEvent of its vertical-blank event,
    // the worker's OpenThread and the ChangeThread calls both ways.
    json::Value hle, tail, by_fn;
    ASSERT_TRUE(parse_json(replies["hle"], hle)) << replies["hle"];
    EXPECT_GT(hle.get("total")->integer(), 0);
    // The parse above has ruled out an empty reply, for which size() - 2 would wrap round.
    EXPECT_EQ(replies["hle"].substr(replies["hle"].size() - 2), "\n\n");
    ASSERT_TRUE(parse_json(replies["hle_tail"], tail)) << replies["hle_tail"];
    EXPECT_EQ(tail.get("total")->text, hle.get("total")->text);
    EXPECT_EQ(tail.get("truncated")->integer(), 0);
    bool open_event = false, open_thread = false, to_main = false;
    for (const auto& e : tail.get("entries")->items) {
        // Function numbers have a meaning only within their vector, so calls through the other
        // vectors are skipped before fn is looked at.
        if (e.get("vec")->text != "0xB0") continue;
        const std::string fn = e.get("fn")->text;
        if (fn == "0x08" && e.get("a0")->text == "0xF2000003" && e.get("a2")->text == "0x00002000") open_event = true;
        if (fn == "0x0E") open_thread = true;
        // Handle 0xFF000000 names slot 0, the main thread, and tcb must be the worker's: this is
        // the switch back, not the one that hands over the turn.
        if (fn == "0x10" && e.get("a0")->text == "0xFF000000" && e.get("tcb")->text == hex8(worker_tcb)) to_main = true;
    }
    EXPECT_TRUE(open_event) << replies["hle_tail"];
    EXPECT_TRUE(open_thread) << replies["hle_tail"];
    EXPECT_TRUE(to_main) << replies["hle_tail"];
    ASSERT_TRUE(parse_json(replies["hle_fn"], by_fn)) << replies["hle_fn"];
    // Without this an empty reply would pass the loop below unchecked.
    ASSERT_FALSE(by_fn.get("entries")->items.empty());
    for (const auto& e : by_fn.get("entries")->items) EXPECT_EQ(e.get("fn")->text, "0x10");

    // The event blocks as the kernel laid them out in RAM: the demo's
    // vertical-blank event is among them, enabled.
    json::Value evcb;
    ASSERT_TRUE(parse_json(replies["evcb"], evcb)) << replies["evcb"];
    const json::Value& snap = *evcb.get("snapshot");
    EXPECT_EQ(snap.get("evcb_base")->text, hex8(ram_word(0x120)));
    // The word at 0x124 is the table's size in bytes and a block takes 28: 448 bytes give 16
    // entries, while 1792 would give 64 and be capped at 32.
    EXPECT_EQ(snap.get("entry_count")->integer(), std::min<long long>(ram_word(0x124) / 28, 32));
    EXPECT_EQ(snap.get("tag")->text, "entry");
    // This is 2^64 - 1, too large for a signed 64-bit integer, so it is compared as text.
    EXPECT_EQ(snap.get("seq")->text, "18446744073709551615");
    bool vsync = false;
    for (const auto& e : snap.get("entries")->items)
        if (e.get("class")->text == "0xF2000003" && e.get("spec")->text == "0x00000002" &&
            e.get("mode")->text == "0x00002000" && e.get("status")->text != "0x00000000")
            vsync = true;
    EXPECT_TRUE(vsync) << replies["evcb"];

    // The kernel's context ring saves and restores both threads, frame by
    // frame.
    json::Value ctx;
    ASSERT_TRUE(parse_json(replies["ctx"], ctx)) << replies["ctx"];
    ASSERT_FALSE(ctx.get("entries")->items.empty());
    bool saw_main = false, saw_worker = false;
    for (const auto& e : ctx.get("entries")->items) {
        saw_main |= e.get("tcb")->text == hex8(main_tcb);
        saw_worker |= e.get("tcb")->text == hex8(worker_tcb);
        EXPECT_TRUE(e.get("op")->text == "save" || e.get("op")->text == "restore");
        EXPECT_GT(e.get("frame")->integer(), 0);
    }
    EXPECT_TRUE(saw_main && saw_worker) << replies["ctx"];

    // The thread trace the transport armed: the ChangeThread system calls
    // and the switches from the main thread to the worker.
    json::Value thread, switches;
    ASSERT_TRUE(parse_json(replies["thread"], thread)) << replies["thread"];
    EXPECT_GT(thread.get("total")->integer(), 0);
    bool syscall = false;
    for (const auto& e : thread.get("entries")->items) syscall |= e.get("name")->text == "syscall3_enter";
    EXPECT_TRUE(syscall) << replies["thread"];
    ASSERT_TRUE(parse_json(replies["switches"], switches)) << replies["switches"];
    ASSERT_GE(switches.get("emitted")->integer(), 1);
    EXPECT_LE(switches.get("emitted")->integer(), 3);
    // Either direction is accepted, because the newest switches depend on the moment of the
    // request.
    for (const auto& e : switches.get("entries")->items) {
        EXPECT_EQ(e.get("name")->text, "switch_to");
        const bool there = e.get("current_tcb")->text == hex8(main_tcb) && e.get("target_tcb")->text == hex8(worker_tcb);
        const bool back = e.get("current_tcb")->text == hex8(worker_tcb) && e.get("target_tcb")->text == hex8(main_tcb);
        EXPECT_TRUE(there || back) << replies["switches"];
    }

    // Interrupt handlers left by their return-from-exception.
    json::Value restore;
    ASSERT_TRUE(parse_json(replies["restore"], restore)) << replies["restore"];
    EXPECT_GT(restore.get("total")->integer(), 0);
    ASSERT_FALSE(restore.get("entries")->items.empty());
    EXPECT_EQ(restore.get("entries")->items[0].get("name")->text, "rfe_escape");

    // The pad and card code's SIO accesses, and its control-register writes.
    json::Value sio, only_ctrl, window, ctrl;
    ASSERT_TRUE(parse_json(replies["sio"], sio)) << replies["sio"];
    ASSERT_FALSE(sio.get("entries")->items.empty());
    for (const auto& e : sio.get("entries")->items) {
        const uint32_t a = std::strtoul(e.get("addr")->text.c_str(), nullptr, 16);
        EXPECT_TRUE(a >= 0x1F801040u && a < 0x1F801050u) << e.get("addr")->text;
    }
    ASSERT_TRUE(parse_json(replies["sio_ctrl_only"], only_ctrl)) << replies["sio_ctrl_only"];
    ASSERT_FALSE(only_ctrl.get("entries")->items.empty());
    for (const auto& e : only_ctrl.get("entries")->items) EXPECT_EQ(e.get("addr")->text, "0x1F80104A");
    ASSERT_TRUE(parse_json(replies["sio_window"], window)) << replies["sio_window"];
    // With before and after both 0, the centre itself must still be returned.
    EXPECT_GE(window.get("emitted")->integer(), 1);
    for (const auto& e : window.get("entries")->items) EXPECT_EQ(e.get("byte_seq")->text, replies["centre"]);
    ASSERT_TRUE(parse_json(replies["ctrl"], ctrl)) << replies["ctrl"];
    EXPECT_GT(ctrl.get("total")->integer(), 0);
    ASSERT_FALSE(ctrl.get("entries")->items.empty());

    // The 4 is the number of suffixes in the sweep: 23 commands make 92 requests. Adding a suffix
    // means changing it here too.
    ASSERT_EQ(sweep.size(), sizeof kCommands / sizeof kCommands[0] * 4u);
    for (const auto& [line, reply] : sweep) {
        json::Value v;
        ASSERT_TRUE(parse_json(reply, v)) << line << "\n" << reply.substr(0, 2000);
        // Skips the five characters of "id": and lets atoll stop at the comma or brace, so
        // {"cmd":"hle_dump","id":101} gives 101.
        const size_t at = line.find("\"id\":");
        EXPECT_EQ(v.get("id")->integer(), std::atoll(line.c_str() + at + 5)) << line;
        // Only the presence of ok is required, since refusing a hostile request is a valid answer.
        ASSERT_NE(v.get("ok"), nullptr) << line;
    }
    fs::remove_all(dir);
}

}  // namespace
