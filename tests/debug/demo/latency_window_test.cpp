// The low_latency_input setting, end to end: in a paced windowed run (a
// real window on an Xvfb display of its own) the pads are read again after
// the pacer's wait when the setting is on, so the latency command shows each
// frame's input stamp after its paced stamp; with the setting off the input
// is stamped before the wait.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/setup_paths.h"
#include "core/dispatch.h"
#include "host/services/diag.h"
#include "demo_client.h"
#include "launcher/child_output.h"
#include "own_display.h"
#include "platform/process.h"
#include "test_transport.h"
#include "deadline.h"

namespace fs = std::filesystem;

namespace {

using namespace demo_client;

// Runs the demo windowed in a child of this test with the setting given,
// asks `latency` for the last frames once the run is well under way and
// prints the reply on its own line.
ChildOutput latency_run(const std::string& display, bool low_latency) {
    return run_in_child(2, [&] {
        setenv("DISPLAY", display.c_str(), 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        const DemoFolder folder(low_latency ? "latency_on_" : "latency_off_");
        // Paced by the program's own pacer; no loads accelerated.
        std::ofstream(folder.dir / "settings.toml")
            << "[video]\nrenderer = \"software\"\nvsync = \"off\"\nturbo_loads = false\nlow_latency_input = "
            << (low_latency ? "true" : "false") << "\n";
        // The program reads settings.toml beside itself, and finds the
        // BIOS this build ships in bios/ there: here, the folder.
        fs::create_directories(folder.dir / "bios");
        std::error_code ec;
        fs::create_hard_link(KELVANE_GUEST_BIOS, folder.dir / "bios" / "openbios.bin", ec);
        if (ec) fs::copy_file(KELVANE_GUEST_BIOS, folder.dir / "bios" / "openbios.bin");
        static std::string program;
        program = (folder.dir / "psx-runtime").string();
        setup_set_module_file_query([] { return program; });
        TestTransport transport;
        std::thread client([&] {
            const auto deadline = kEventDeadline;
            auto frame = [&] {
                json::Value v;
                return parse_json(transport.request_and_wait(R"({"cmd":"frame","id":1})", deadline), v) &&
                               v.get("frame")
                           ? v.get("frame")->integer()
                           : -1;
            };
            for (int i = 0; i < 200000 && frame() < 150; ++i) {
            }
            const std::string reply =
                transport.request_and_wait(R"({"cmd":"latency","id":9,"window":60,"raw":1,"count":60})", deadline);
            std::string one_line = reply;
            for (char& c : one_line)
                if (c == '\n') c = ' ';
            std::fprintf(stderr, "\nLATENCY %s\n", one_line.c_str());
            std::fflush(stderr);
            g_done.store(true);
        });
        std::vector<std::string> args = {(folder.dir / "psx-runtime").string(), "--no-launcher", "--game",
                                          KELVANE_DEMO_TOML, "--bios", KELVANE_GUEST_BIOS, "--memcard-dir",
                                          folder.dir.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        machine_set_generated_tables(&psx_generated_tables);
        host_set_frame_observer(observe_frame);
        const int rc = platform_run_with_big_stack(host_main, int(args.size()), argv.data());
        client.join();
        return g_limit_hit ? 80 : rc;
    });
}

json::Value latency_of(const ChildOutput& out) {
    json::Value v;
    const size_t at = out.text.find("\nLATENCY ");
    if (at == std::string::npos) return v;
    const size_t end = out.text.find('\n', at + 1);
    parse_json(out.text.substr(at + 9, end - at - 9), v);
    return v;
}

TEST(DebugLatencyWindow, LowLatencyInputReadsThePadsAfterThePacersWait) {
    OwnDisplay display("800x600x24");
    ASSERT_TRUE(display.start()) << "Xvfb (installed by the set-up) did not start";
    for (const bool on : {true, false}) {
        const ChildOutput out = latency_run(display.name, on);
        ASSERT_EQ(out.status, 0) << out.text.substr(out.text.size() > 4000 ? out.text.size() - 4000 : 0);
        const json::Value v = latency_of(out);
        ASSERT_NE(v.get("summary"), nullptr) << out.text.substr(out.text.size() > 4000 ? out.text.size() - 4000 : 0);
        ASSERT_NE(v.get("frames"), nullptr);
        // Frames with both stamps: where the input stamp falls.
        int after = 0, before = 0;
        for (const json::Value& f : v.get("frames")->items) {
            const double input = std::strtod(f.get("input")->text.c_str(), nullptr);
            const double paced = std::strtod(f.get("paced")->text.c_str(), nullptr);
            // Stamps are relative to the first frame's input (earlier ones
            // read 0), so the first frame can show them equal.
            if (input < 0 || paced < 0 || input == paced) continue;
            (input > paced ? after : before) += 1;
        }
        const long long measured = v.get("summary")->get("input_to_paced")->get("n")->integer();
        if (on) {
            EXPECT_GE(after, 30) << "low_latency_input on";
            EXPECT_EQ(before, 0) << "low_latency_input on";
            EXPECT_EQ(measured, 0) << "the input follows the pacer's stamp";
        } else {
            EXPECT_GE(before, 30) << "low_latency_input off";
            EXPECT_EQ(after, 0) << "low_latency_input off";
            EXPECT_GE(measured, 30);
        }
    }
}

}  // namespace
