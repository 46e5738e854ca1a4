// The plug-in registry, the two runners over the active plan and the
// services plug-in code calls back into.
#include "core/memory.h"
#include "psx_runtime.h"
#include "mods/mod_boot.h"
#include "mods/mod_manager.h"
#include "mods/mod_manifest_load.h"
#include "mods/plugin_registry.h"
#include "mods/services/plugin_hooks.h"
#include "store_fixture.h"

#include <cstring>

namespace {

// Registers small callbacks that append to a shared log, runs them through the registry or the
// plan's runners and compares the log. Registrations last for the process, whereas the plan and
// the log are set afresh before each PluginRun case. A callback is reached only when the plan
// lists its id, and while it runs the store knows which plug-in is current, which the resource
// lookup depends on. The remaining tests call the option, memory and entry-hook services directly.
std::vector<std::string> g_calls;
// Holds what boot_b was answered, or "(none)". The suffix " and other" would show that an id
// absent from the plan was answered too.
std::string g_seen_resource;

void boot_a() { g_calls.push_back("boot a"); }
void frame_a() { g_calls.push_back("frame a"); }
void boot_b() {
    g_calls.push_back("boot b");
    char out[64];
    // Asked from inside the callback because only then is there a current plug-in whose feature
    // selects the path.
    g_seen_resource = plugin_resource_path("rom", out, sizeof out) ? out : "(none)";
    if (plugin_resource_path("other", out, sizeof out)) g_seen_resource += " and other";
}

TEST(PluginRegistry, IdRuleAndFirstRegistrationStays) {
    const struct {
        std::string id;
        bool ok;
    } ids[] = {
        {std::string(96, 'a'), true}, {std::string(97, 'a'), false}, {".lead", false},   {"trail.", false},
        {"Upper", false},             {"a b", false},                 {"a.b-c_9.z", true}, {"", false},
    };
    // Accepted ids stay registered after this test, so no other test may expect them to be free.
    // The first two rows fix the length limit: 96 characters pass and 97 do not.
    for (const auto& c : ids) EXPECT_EQ(plugin_register_boot(c.id.c_str(), boot_a), c.ok) << c.id;
    EXPECT_FALSE(plugin_register_boot(nullptr, boot_a));
    EXPECT_FALSE(plugin_register_boot("test.null", nullptr));
    // A refused registration must not leave an empty entry behind.
    EXPECT_FALSE(plugin_is_registered("test.null"));

    // The built-in ids are there before main; a second boot callback is
    // refused, while the free frame slot still takes one.
    for (const char* id : kBuiltinPluginIds) EXPECT_TRUE(plugin_is_registered(id)) << id;
    EXPECT_EQ(plugin_registry().count("psx.fast-loading"), 1u);
    EXPECT_FALSE(plugin_register_boot("psx.fast-loading", boot_b));
    EXPECT_TRUE(plugin_register_frame("psx.fast-loading", frame_a));
    // A taken slot refuses even the callback it already holds.
    EXPECT_FALSE(plugin_register_frame("psx.fast-loading", frame_a));
    g_calls.clear();
    plugin_call_boot("psx.fast-loading");  // the built-in's own callback, not boot_b
    plugin_call_frame("psx.fast-loading");
    // An unknown id is passed over without effect, so the log holds just the frame call.
    plugin_call_boot("test.unknown");
    EXPECT_EQ(g_calls, (std::vector<std::string>{"frame a"}));
}

class PluginRun : public ::testing::Test {
protected:
    ModManager& m = mod_manager();
    // The registry lives for the process: the test plug-ins are registered
    // once, whichever case runs first.
    static void SetUpTestSuite() {
        ASSERT_TRUE(plugin_register_boot("test.a", boot_a));
        ASSERT_TRUE(plugin_register_frame("test.a", frame_a));
        ASSERT_TRUE(plugin_register_boot("test.b", boot_b));
    }
    void SetUp() override {
        mod_manager_init(m);
        m.open = true;
        m.active_plan.valid = true;
        // "test.b" comes first, against both id order and registration order, so the log shows
        // that the runner follows the plan.
        m.active_plan.plugins = {{"test.b", "pkg", "f1"}, {"test.a", "pkg", "f2"}};
        // The order is chosen to expose a wrong lookup: ignoring the feature would give f2.bin,
        // and taking the last match would give second.bin.
        m.active_plan.resources = {{"pkg", "f2", "rom", "/roms/f2.bin"}, {"pkg", "f1", "rom", "/roms/f1.bin"},
                                   {"pkg", "f1", "rom", "/roms/second.bin"}};
        g_calls.clear();
    }
    void TearDown() override { mod_manager_init(m); }
};

TEST_F(PluginRun, RunnersFollowThePlanAndItsCallbacks) {
    plugin_run_boot_hooks();
    plugin_run_active_frame_hooks();
    // test.b has no frame callback: nothing for it per frame.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"boot b", "boot a", "frame a"}));
    // Only the running plug-in's own feature, first entry.
    EXPECT_EQ(g_seen_resource, "/roms/f1.bin");
    // The runners clear the current plug-in when they finish, so later lookups cannot be answered
    // on its behalf.
    EXPECT_FALSE(m.current_plugin.has_value());

    g_calls.clear();
    // Each condition is tried alone: first an invalid plan in an open store, then a valid plan in
    // a closed one.
    m.active_plan.valid = false;
    plugin_run_boot_hooks();
    plugin_run_active_frame_hooks();
    m.active_plan.valid = true;
    m.open = false;
    plugin_run_boot_hooks();
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(PluginRun, ServicesCopyWholeTextsOrNothing) {
    ModTempDir tmp;
    // No feature is declared here; the lookups below reach the option under the feature id
    // "legacy", and its stored value sits in the package's own values.
    const std::string manifest = "format_version = 2\nid = \"pkg\"\nversion = \"1.0.0\"\nname = \"P\"\n"
                                 "[[target]]\ngame_id = \"*\"\n[[option]]\nid = \"speed\"\nlabel = \"S\"\n"
                                 "type = \"integer\"\nmin = 1\nmax = 400\ndefault = 200\n";
    m.installed["pkg"]["1.0.0"] = [&] {
        ModManifest out;
        const auto path = tmp.write("m/manifest.toml", manifest);
        std::string error;
        // EXPECT is needed because ASSERT returns without a value, which does not compile in a
        // lambda that returns a manifest.
        EXPECT_TRUE(load_mod_manifest(path, &out, &error)) << error;
        return out;
    }();
    char out[8];
    std::memset(out, 'x', sizeof out);
    // Nothing is stored yet, so the default is answered, and "200" with its terminator fills the 4
    // bytes exactly.
    EXPECT_EQ(plugin_option_value("pkg", "legacy", "speed", out, 4), 1);
    EXPECT_STREQ(out, "200");
    m.states["pkg"].values["speed"] = "1234";  // one byte too many for 4
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(plugin_option_value("pkg", "legacy", "speed", out, 4), 0);
    // The buffer is emptied instead of receiving "123", so a caller cannot mistake a cut value for
    // a whole one.
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(plugin_option_value("pkg", "legacy", "nope", out, sizeof out), 0);
    EXPECT_EQ(plugin_option_value("pkg", "legacy", "speed", out, 0), 0);
    m.active_plan.valid = false;
    EXPECT_EQ(plugin_option_value("pkg", "legacy", "speed", out, sizeof out), 0);
    m.active_plan.valid = true;

    // Outside a callback no resource is answered.
    std::memset(out, 'x', sizeof out);
    // The plan does hold "rom" entries, but no plug-in is running to own one.
    EXPECT_EQ(plugin_resource_path("rom", out, sizeof out), 0);
    EXPECT_EQ(out[0], '\0');
}

TEST_F(PluginRun, GuestMemoryThroughTheMemoryMap) {
    plugin_write32(0x80001000, 0x12345678);
    EXPECT_EQ(plugin_read32(0x80001000), 0x12345678u);
    EXPECT_EQ(mem_read32(0xA0001000), 0x12345678u);  // the same RAM through another segment
    // Guest memory is little-endian, so the word lies as 78 56 34 12. Writing BEEF gives EF BE 34
    // 12, and the byte 01 at offset 2 gives EF BE 01 12, which reads as 0x1201BEEF.
    plugin_write16(0x80001000, 0xBEEF);
    plugin_write8(0x80001002, 0x01);
    EXPECT_EQ(plugin_read16(0x80001000), 0xBEEFu);
    EXPECT_EQ(plugin_read32(0x80001000), 0x1201BEEFu);
}

// The vertical-blank step reaches the plan's frame callbacks through the
// core's hook once the store is open.
TEST_F(PluginRun, OpenStoreInstallsTheFrameRunner) {
    ModTempDir tmp;
    std::string error;
    ASSERT_TRUE(mod_open(tmp.path() / "mods", "demo", 0x80010000, tmp.path() / "none.exe", &error)) << error;
    // The plan is filled in after mod_open, so the test does not depend on whatever plan opening
    // leaves.
    m.active_plan.valid = true;
    m.active_plan.plugins = {{"test.a", "pkg", "f2"}};
    // Goes through the core's hook and not the plan's runner directly, so the log stays empty
    // unless a runner is installed.
    plugin_run_frame_hooks();
    EXPECT_EQ(g_calls, (std::vector<std::string>{"frame a"}));
}

TEST(PluginEntryHooks, ExactAddressInListOrder) {
    // Static so that the lambdas below can use it without a capture, and therefore cleared by
    // hand.
    static std::vector<std::string> seen;
    seen.clear();
    auto& list = plugin_entry_hook_list();
    EXPECT_TRUE(list.empty());  // nothing in the program adds one
    list.push_back({"one", 0x80010000, [](CpuContext*, uint32_t a) { seen.push_back("one " + std::to_string(a)); }});
    // Names the same RAM through another segment and must not run: addresses are compared as they
    // are, without masking.
    list.push_back({"two", 0x00010000, [](CpuContext*, uint32_t) { seen.push_back("two"); }});
    list.push_back({"three", 0x80010000, [](CpuContext*, uint32_t) { seen.push_back("three"); }});
    CpuContext ctx{};
    // A null context runs no hook; otherwise "one" and "three" would each appear twice.
    plugin_run_entry_hooks(nullptr, 0x80010000);
    plugin_run_entry_hooks(&ctx, 0x80010000);
    EXPECT_EQ(seen, (std::vector<std::string>{"one " + std::to_string(0x80010000u), "three"}));
    // The list is shared by the process, so the test's hooks must not stay in it.
    list.clear();
}

}  // namespace
