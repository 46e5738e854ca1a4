// The overlay autocompile commands: the provider's status object embedded
// whole, a run asked for by hand through the active backend, and a rescan.
#include <gtest/gtest.h>

#include <string>

#include "debug/dbg_core.h"
#include "json_check.h"
#include "json_reply.h"
#include "overlay/overlay_capture_engine.h"
#include "overlay/overlay_compile.h"
#include "test_transport.h"


TEST(DebugAutocompileCommands, StatusRunAndRescan) {
    TestTransport transport;
    overlay_autocompile_reset_for_test();
    const std::string status = transport.request(R"({"cmd":"autocompile_status","id":7})");
    ASSERT_EQ(status.substr(status.size() - 2), "\n\n") << status;
    const json::Value v = parse_reply(status);
    EXPECT_EQ(v.get("id")->integer(), 7);
    const json::Value* compile = v.get("compile");
    ASSERT_NE(compile, nullptr) << status;
    EXPECT_EQ(compile->get("configured")->integer(), 0);
    EXPECT_EQ(compile->get("state")->text, "idle");
    EXPECT_EQ(compile->get("last_exit")->integer(), -1);
    ASSERT_NE(v.get("autocapture"), nullptr);
    EXPECT_EQ(v.get("autocapture_enabled")->integer(), 0);
    EXPECT_EQ(v.get("backoff_mult")->integer(), 1);
    // The periodic-capture figures are the capture engine's own.
    overlay_capture_set_autocapture(1);
    const json::Value on = parse_reply(transport.request(R"({"cmd":"autocompile_status","id":6})"));
    EXPECT_EQ(on.get("autocapture_enabled")->integer(), 1);
    EXPECT_EQ(on.get("autocapture")->get("wedged")->integer(), 0) << "never sampled is not stuck";
    overlay_capture_set_autocapture(0);

    // Without a command nothing starts.
    EXPECT_EQ(transport.request(R"({"cmd":"autocompile_run","id":8})"),
              "{\"id\":8,\"ok\":true,\"started\":0,\"backend\":\"gcc\"}\n\n");
    // A run of a command that says nothing and fails.
    overlay_autocompile_set_command("exit 4", "");
    const json::Value run = parse_reply(transport.request(R"({"cmd":"autocompile_run","id":9})"));
    EXPECT_EQ(run.get("started")->integer(), 1);
    const json::Value busy = parse_reply(transport.request(R"({"cmd":"autocompile_status","id":10})"));
    EXPECT_EQ(busy.get("compile")->get("runs")->integer(), 1);
    EXPECT_EQ(busy.get("compile")->get("configured")->integer(), 1);
    overlay_autocompile_stop();

    EXPECT_EQ(transport.request(R"({"cmd":"overlay_rescan","id":11})"), "{\"id\":11,\"ok\":true}\n\n");
    overlay_autocompile_reset_for_test();
}
