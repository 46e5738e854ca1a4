// The debug interface in the running demo: the probes armed from the
// environment at start-up fill their rings, and requests placed by a
// transport on another thread are answered at the machine's poll points
// while the demo runs headless in this process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "debug/dbg_core.h"
#include "debug/dbg_probes.h"
#include "debug/dbg_rings.h"
#include "core/dispatch.h"
#include "core/memory.h"
#include "host/host_state.h"
#include "host/machine.h"
#include "host/services/diag.h"
#include "host/startup.h"
#include "json_check.h"
#include "platform/big_stack.h"
#include "demo_in_process.h"
#include "psx_runtime.h"
#include "test_transport.h"
#include "deadline.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMinFrames = 60;
constexpr uint64_t kFrameLimit = 6000;
std::atomic<bool> g_transport_done{false};
std::atomic<uint64_t> g_frames_at_stop{0};
bool g_limit_hit = false;

void observe_frame() {
    if (host_frame_count >= kFrameLimit) g_limit_hit = true;
    if ((g_transport_done.load() && host_frame_count >= kMinFrames) || g_limit_hit) {
        g_frames_at_stop.store(host_frame_count);
        cpu_request_quit();
    }
}

fs::path work_dir() {
    const char* t = std::getenv("KELVANE_TEST_TMP");
    return (t && *t ? fs::path(t) : fs::temp_directory_path()) / ("debug_demo_" + std::to_string(getpid()));
}

uint32_t ram_word(uint32_t offset) {
    uint32_t v;
    std::memcpy(&v, mem_ram() + offset, 4);
    return v;
}

json::Value parsed(const std::string& text) {
    json::Value v;
    std::string why;
    EXPECT_TRUE(json::parse(text, v, &why)) << why << "\n" << text;
    return v;
}

TEST(DebugDemo, ProbesFillTheirRingsAndRequestsAreAnsweredWhileTheDemoRuns) {
    ASSERT_TRUE(fs::exists(KELVANE_GUEST_BIOS)) << KELVANE_GUEST_BIOS;
    ASSERT_TRUE(fs::exists(KELVANE_DEMO_TOML)) << KELVANE_DEMO_TOML;
    const fs::path dir = work_dir();
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir);

    // Every thread, no trigger; the demo's frame counter is watched.
    ::setenv("PSX_PARITY_TRACE", "1", 1);
    ::setenv("PSX_PARITY_TCB", "0", 1);
    ::setenv("PSX_PARITY_TRIGGER", "0", 1);
    ::setenv("PSX_PARITY_WATCH", "0x801F0000", 1);

    TestTransport transport;
    std::vector<std::string> replies;
    std::thread client([&] {
        for (const char* line : {R"({"cmd":"ping","id":1})", R"({"cmd":"nope","id":2})",
                                 R"({"cmd":"synth_recurse","id":3})", "ping"})
            replies.push_back(transport.request_and_wait(line, kEventDeadline));
        g_transport_done.store(true);
    });

    testing::internal::CaptureStdout();
    const int rc = run_demo_in_process(dir, observe_frame);
    const std::string out = testing::internal::GetCapturedStdout();
    client.join();
    fs::current_path(old_cwd);
    for (const char* name : {"PSX_PARITY_TRACE", "PSX_PARITY_TCB", "PSX_PARITY_TRIGGER", "PSX_PARITY_WATCH"})
        ::unsetenv(name);

    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(g_limit_hit) << "the requests were not answered within " << kFrameLimit << " frames";
    EXPECT_NE(out.find("kelvane: parity trace ARMED tcb=0x00000000 trigger=0x00000000 (1 watch)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("kelvane: device-event trace ARMED\n"), std::string::npos);

    // The replies, each checked as JSON.
    ASSERT_EQ(replies.size(), 4u);
    const json::Value ping = parsed(replies[0]);
    EXPECT_EQ(ping.get("id")->integer(), 1);
    EXPECT_TRUE(ping.get("ok")->boolean);
    EXPECT_GE(ping.get("dispatch_miss_total")->integer(), 0);
    EXPECT_EQ(replies[1], "{\"id\":2,\"ok\":false,\"error\":\"unknown command\"}\n");
    EXPECT_EQ(replies[2], "");
    const json::Value later = parsed(replies[3]);
    EXPECT_GE(later.get("frame")->integer(), ping.get("frame")->integer());

    // The parity ring: function entries of the demo, with the watched
    // frame counter and its last store.
    ASSERT_GT(dbg_parity_count(), 0u);
    std::vector<ParityRecord> par(1024);
    par.resize(dbg_parity_copy(par.data(), uint32_t(par.size())));
    // The device-event ring, in order.
    const uint64_t events = dbg_devtrace_count();
    ASSERT_GT(events, 0u);
    std::vector<DevtraceRecord> dev(events < kDevtraceRecords ? events : kDevtraceRecords);
    ASSERT_EQ(dbg_devtrace_copy(dev.data(), uint32_t(dev.size())), dev.size());
    uint64_t vblanks = 0;
    for (size_t i = 0; i < dev.size(); ++i) {
        if (dev[i].source == 0) ++vblanks;
        EXPECT_STRNE(irq_source_name(dev[i].source), "?");
        if (i) {
            ASSERT_EQ(dev[i].seq, dev[i - 1].seq + 1);
            ASSERT_GE(dev[i].cycle, dev[i - 1].cycle);
            ASSERT_GE(dev[i].frame, dev[i - 1].frame);
        }
    }
    // Each frame boundary is recorded by the vertical-blank step, and its
    // interrupt 0 once more when the step raises it.
    const uint64_t frames = g_frames_at_stop.load();
    EXPECT_GE(vblanks + 4, 2 * frames);
    EXPECT_LE(vblanks, 2 * frames + 4);

    ASSERT_FALSE(par.empty());
    const ParityRecord& last = par.back();
    EXPECT_EQ(last.seq, dbg_parity_count() - 1);
    EXPECT_STREQ(parity_kind_name(last.kind), "dispatch");
    EXPECT_EQ(last.watched[0], ram_word(0x1F0000));
    // The demo clears its counter at start: the store was noted.
    EXPECT_GT(last.store_cycle[0], 0u);
    EXPECT_LE(last.store_frame[0], last.frame);
    dbg_parity_enable(0);
    dbg_devtrace_enable(0);

    // The report writers of the rings nothing records into print their
    // empty forms; the stack profile its empty object.
    char profile[512];
    ASSERT_GT(dbg_stack_profile_json(profile, sizeof profile), 0u);
    parsed(profile);
    fs::remove_all(dir);
}

}  // namespace
