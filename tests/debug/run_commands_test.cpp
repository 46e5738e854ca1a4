// The commands that steer the run, through the test transport: the watch
// table, the pad override and the input route (and how the frame step takes
// them), save-state requests, the turbo switch and the removed run-control
// commands, the profile and switch commands, and the overlay commands'
// switches, block list and page dump.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/codepage.h"
#include "core/idle.h"
#include "core/memory.h"
#include "debug/dbg_cmd_run.h"
#include "debug/dbg_core.h"
#include "debug/dbg_dump.h"
#include "host/services/hash.h"
#include "json_check.h"
#include "overlay/overlay_dispatch.h"
#include "test_transport.h"

namespace fs = std::filesystem;

namespace {

// Sends JSON command lines to the debug core and checks the replies, in places also against the
// core's state read through C++ calls. The transport runs on the test's own thread: it posts a
// line, makes SIO reads until a poll point has answered, and takes the reply text. ask parses that
// text, and error_of builds on it to reduce a refusal to its message. The state behind the
// commands outlives a single request, so Fresh resets the run state around each test. A parse
// failure is recorded but does not stop the test, and get gives null for an absent member, so
// chained reads need the member to be there.
json::Value ask(TestTransport& t, const std::string& line) {
    const std::string reply = t.request(line);
    json::Value v;
    std::string why;
    EXPECT_TRUE(json::parse(reply, v, &why)) << why << "\n" << line << "\n" << reply;
    return v;
}

// Gives the message of a refusal, which needs all three signs: an ok member, its value false, and
// an error member. Any other reply comes back as "<ok>", even one with no ok member, so comparing
// with the exact message is stronger than only ruling out "<ok>".
std::string error_of(TestTransport& t, const std::string& line) {
    const json::Value v = ask(t, line);
    if (!v.get("ok") || v.get("ok")->boolean || !v.get("error")) return "<ok>";
    return v.get("error")->text;
}

// Order matters on both sides: the member is constructed before the constructor body, so the core
// is initialised and attached when the reset runs. The destructor body runs before the member is
// destroyed, so the second reset still comes ahead of the shutdown and detach.
struct Fresh {
    TestTransport transport;
    Fresh() { dbg_run_reset(); }
    ~Fresh() { dbg_run_reset(); }
};

TEST(DebugRunWatch, SlotsFillLowestFirstAndUnwatchFreesTheLowerOfTwo) {
    Fresh f;
    // Offset 0x3000 in RAM is the byte behind guest address 0x80003000, the one watched below.
    mem_ram()[0x3000] = 0x5A;
    for (int i = 0; i < 8; ++i) {
        // The same address twice takes two slots.
        const json::Value v = ask(f.transport, std::string(R"({"cmd":"watch","id":1,"addr":")") +
                                                   (i < 2 ? "80003000" : "8000300" + std::to_string(i)) + "\"}");
        // Addresses run 80003000, 80003000, 80003002 up to 80003007, so slot i for request i shows
        // that a repeated address is not merged with its first entry.
        EXPECT_EQ(v.get("slot")->integer(), i);
    }
    // With all eight slots taken, a refused watch carries no addr member, even for an address that
    // is already being watched.
    EXPECT_EQ(ask(f.transport, R"({"cmd":"watch","id":1,"addr":"80003000"})").get("addr"), nullptr);
    EXPECT_EQ(error_of(f.transport, R"({"cmd":"watch","id":1,"addr":"1"})"), "all watchpoint slots full (max 8)");
    EXPECT_EQ(error_of(f.transport, R"({"cmd":"watch","id":1})"), "missing addr");
    EXPECT_EQ(error_of(f.transport, R"({"cmd":"unwatch","id":1})"), "missing addr");
    // The table is full here, so this miss comes from comparing addresses and not from finding
    // empty slots.
    EXPECT_EQ(error_of(f.transport, R"({"cmd":"unwatch","id":1,"addr":"12345678"})"), "watchpoint not found");
    EXPECT_TRUE(ask(f.transport, R"({"cmd":"unwatch","id":1,"addr":"80003000"})").get("ok")->boolean);
    // Slot 0 was freed (the lower of the two), slot 1 still holds it.
    EXPECT_EQ(ask(f.transport, R"({"cmd":"watch","id":1,"addr":"80004000"})").get("slot")->integer(), 0);
    // This removes the second entry for the address, the one in slot 1. The same request once more
    // then has nothing left to find.
    EXPECT_TRUE(ask(f.transport, R"({"cmd":"unwatch","id":1,"addr":"80003000"})").get("ok")->boolean);
    EXPECT_EQ(error_of(f.transport, R"({"cmd":"unwatch","id":1,"addr":"80003000"})"), "watchpoint not found");
}

TEST(DebugRunInput, OverrideValuesAxesAndErrors) {
    Fresh f;
    // One request and the pad state it must leave. A frame count of 0 means the override has no
    // countdown. In axes, index 0 is lx and index 1 is ly, and 128 is the centre.
    struct Case {
        const char* request;
        int override_buttons, override_frames;
        std::vector<int> axes;
        bool axes_valid;
    } cases[] = {
        // A quoted word is hex; no count.
        {R"({"cmd":"set_input","id":1,"buttons":"0xFFFE"})", 0xFFFE, 0, {128, 128, 128, 128}, false},
        // Only ly given, above 255: clamped, and the axes count as given.
        {R"({"cmd":"set_input","id":1,"buttons":"FFFF","ly":300})", 0xFFFF, 0, {128, 255, 128, 128}, true},
        // press takes decimal, two frames by default; negative axes centre.
        {R"({"cmd":"press","id":1,"buttons":65534})", 0xFFFE, 2, {128, 128, 128, 128}, false},
        {R"({"cmd":"press","id":1,"buttons":65471,"frames":7,"lx":0,"rx":-4})", 0xFFBF, 7, {0, 128, 128, 128}, true},
    };
    // The cases run one after another with no reset between them, so each request must replace the
    // whole override. The third case shows it: it names no axis and must read 128 with the axes
    // not valid, although the second left ly at 255.
    for (const Case& c : cases) {
        EXPECT_TRUE(ask(f.transport, c.request).get("ok")->boolean) << c.request;
        const json::Value s = ask(f.transport, R"({"cmd":"pad_status","id":2})");
        EXPECT_EQ(s.get("override")->integer(), c.override_buttons) << c.request;
        EXPECT_EQ(s.get("override_frames")->integer(), c.override_frames) << c.request;
        std::vector<int> axes;
        for (const json::Value& a : s.get("override_axes")->items) axes.push_back(int(a.integer()));
        EXPECT_EQ(axes, c.axes) << c.request;
        EXPECT_EQ(s.get("override_axes_valid")->boolean, c.axes_valid) << c.request;
        // An ASSERT leaves the test here if slot0 is absent, before the next line reads through
        // the pointer.
        ASSERT_NE(s.get("slot0"), nullptr);
        EXPECT_EQ(s.get("slot0")->get("sticks")->items.size(), 4u);
    }
    EXPECT_EQ(error_of(f.transport, R"({"cmd":"set_input","id":1})"), "missing buttons");
    EXPECT_EQ(error_of(f.transport, R"({"cmd":"press","id":1})"), "missing buttons");
    // A negative word counts as no word at all, hence the same message as for an absent one.
    EXPECT_EQ(error_of(f.transport, R"({"cmd":"press","id":1,"buttons":-3})"), "missing buttons");
    EXPECT_TRUE(ask(f.transport, R"({"cmd":"clear_input","id":1})").get("ok")->boolean);
    const json::Value s = ask(f.transport, R"({"cmd":"pad_status","id":2})");
    // -1 stands for no override. It cannot be mistaken for a pad word, since those lie in 0 to
    // 0xFFFF.
    EXPECT_EQ(s.get("override")->integer(), -1);
    EXPECT_FALSE(s.get("override_axes_valid")->boolean);
    // With neither an override nor a running route the frame step reports false, and it accepts a
    // null output pointer in that state.
    EXPECT_FALSE(dbg_scripted_pad_frame(nullptr));
}

TEST(DebugRunInput, RouteAppendErrorsComeInTheirOrder) {
    Fresh f;
    // frames is checked before the word, and both after the running route.
    EXPECT_EQ(error_of(f.transport, R"({"cmd":"input_route_start","id":1})"), "input route is empty");
    // Both values are wrong here, 0 frames and a word above 65535, so the message tells which
    // check comes first.
    EXPECT_EQ(error_of(f.transport, R"({"cmd":"input_route_append","id":1,"frames":0,"buttons":70000})"),
              "frames must be positive");
    EXPECT_EQ(error_of(f.transport, R"({"cmd":"input_route_append","id":1,"frames":3})"),
              "buttons must be a 16-bit pad word");
    // 65536 is the first value that does not fit in 16 bits. The append below takes 65535, the
    // largest that does.
    EXPECT_EQ(error_of(f.transport, R"({"cmd":"input_route_append","id":1,"frames":3,"buttons":65536})"),
              "buttons must be a 16-bit pad word");
    EXPECT_EQ(ask(f.transport, R"({"cmd":"input_route_append","id":1,"frames":3,"buttons":65535})")
                  .get("steps")
                  ->integer(),
              1);
    EXPECT_TRUE(ask(f.transport, R"({"cmd":"input_route_start","id":1})").get("ok")->boolean);
    // The zero frame count would be refused too, but the running route is reported first.
    EXPECT_EQ(error_of(f.transport, R"({"cmd":"input_route_append","id":1,"frames":0,"buttons":1})"),
              "input route is active");
    // Clearing ends the running route and drops its one step. Both are needed below: appends are
    // refused while a route runs, and a step left over would make the 4,096th append fail.
    EXPECT_TRUE(ask(f.transport, R"({"cmd":"input_route_clear","id":1})").get("ok")->boolean);
    for (int i = 0; i < 4096; ++i)
        ASSERT_TRUE(ask(f.transport, R"({"cmd":"input_route_append","id":1,"frames":1,"buttons":1})")
                        .get("ok")
                        ->boolean);
    EXPECT_EQ(error_of(f.transport, R"({"cmd":"input_route_append","id":1,"frames":1,"buttons":1})"),
              "input route is full");
}

// The frame step takes one word per frame: the route's steps each for their
// frames, a counted press for its frames; a press wins over the running
// route, which goes on where it was once the press ends.
TEST(DebugRunInput, FramesTakeTheOverrideOverTheRouteAndBothCountDown) {
    // The whole run is ten frames: Up once, the press twice, Up once more, Right three times, then
    // nothing. The decimal words are 65519 = 0xFFEF, 65503 = 0xFFDF and 65407 = 0xFF7F, each with
    // one bit cleared from 0xFFFF.
    Fresh f;
    ask(f.transport, R"({"cmd":"input_route_append","id":1,"frames":2,"buttons":65519})");  // Up
    ask(f.transport, R"({"cmd":"input_route_append","id":1,"frames":3,"buttons":65503})");  // Right
    const json::Value start = ask(f.transport, R"({"cmd":"input_route_start","id":1})");
    EXPECT_EQ(start.get("steps")->integer(), 2);
    // Each call takes one frame from the press or the route, so the number and order of calls
    // matter in this test. -1 means that nothing is scripted for that frame.
    auto word = [] {
        DbgPadDrive d{};
        return dbg_scripted_pad_frame(&d) ? int(d.buttons) : -1;
    };
    EXPECT_EQ(word(), 0xFFEF);
    // The route has one of its two Up frames left when the press arrives, and that frame must
    // still be there afterwards.
    ask(f.transport, R"({"cmd":"press","id":1,"buttons":65407,"frames":2,"lx":10})");  // Left
    {
        DbgPadDrive d{};
        ASSERT_TRUE(dbg_scripted_pad_frame(&d));
        EXPECT_EQ(d.buttons, 0xFF7F);
        EXPECT_TRUE(d.axes_valid);
        EXPECT_EQ(d.axes[0], 10);
        // The pads read again after the pacer's wait keep the frame's word.
        DbgPadDrive again{};
        // Reading the current word uses up no frame. If it did, the press would be over already
        // and the next call would give Up, not 0xFF7F.
        ASSERT_TRUE(dbg_scripted_pad_current(&again));
        EXPECT_EQ(again.buttons, 0xFF7F);
    }
    EXPECT_EQ(word(), 0xFF7F);
    std::vector<int> rest;
    // Six calls cover the one Up frame left, the three Right frames and two frames past the end.
    for (int i = 0; i < 6; ++i) rest.push_back(word());
    EXPECT_EQ(rest, (std::vector<int>{0xFFEF, 0xFFDF, 0xFFDF, 0xFFDF, -1, -1}));
    const json::Value s = ask(f.transport, R"({"cmd":"input_route_status","id":1})");
    EXPECT_FALSE(s.get("active")->boolean);
    // A route that ran out keeps its steps, so it can be started again without new appends. Its
    // index then stands one past the last step.
    EXPECT_EQ(s.get("steps")->integer(), 2);
    EXPECT_EQ(s.get("index")->integer(), 2);
    EXPECT_EQ(s.get("remaining")->integer(), 0);
    EXPECT_FALSE(dbg_scripted_pad_current(nullptr));
    // Stopped, the route keeps its place; started again, it begins anew.
    ask(f.transport, R"({"cmd":"input_route_start","id":1})");
    // Uses one of the two Up frames, so the route is stopped in the middle of step 0.
    word();
    ask(f.transport, R"({"cmd":"input_route_stop","id":1})");
    const json::Value stopped = ask(f.transport, R"({"cmd":"input_route_status","id":1})");
    EXPECT_FALSE(stopped.get("active")->boolean);
    EXPECT_EQ(stopped.get("index")->integer(), 0);
    // Stopping sets the remaining count to 0 although step 0 had one frame left. Only the step
    // index is kept.
    EXPECT_EQ(stopped.get("remaining")->integer(), 0);
    EXPECT_EQ(word(), -1);
}

TEST(DebugRunState, SaveStateRequestsTurboAndRemovedCommands) {
    Fresh f;
    // The rows also fix what counts as absent: a slot of -2 reads as missing, and so does enabled
    // when both it and on are negative. The op is compared with its case, so SAVE is refused.
    const std::pair<const char*, const char*> errors[] = {
        {R"({"cmd":"savestate","id":1,"op":"save"})", "missing slot"},
        {R"({"cmd":"savestate","id":1,"slot":-2,"op":"save"})", "missing slot"},
        {R"({"cmd":"savestate","id":1,"slot":3})", "missing op"},
        {R"({"cmd":"savestate","id":1,"slot":3,"op":"SAVE"})", "op must be save|load"},
        // Slot 40 does not exist: the save-state system refuses, nothing is queued.
        {R"({"cmd":"savestate","id":1,"slot":40,"op":"load"})",
         "savestate request refused (LLE run cannot load states; check slot / configuration / netplay host)"},
        {R"({"cmd":"turbo","id":1})", "missing enabled"},
        {R"({"cmd":"turbo","id":1,"enabled":-1,"on":-1})", "missing enabled"},
        {R"({"cmd":"pause","id":1})",
         "pause is removed; query a ring buffer (fn_entry_tail, wtrace_dump, gpu_frame_dump, etc.) instead of "
         "synthesizing a snapshot"},
        {R"({"cmd":"continue","id":1})", "continue is removed (pause is removed; nothing to resume)"},
        {R"({"cmd":"step","id":1})",
         "step is removed; query a ring buffer over the window of interest instead of advancing N frames "
         "synchronously"},
        {R"({"cmd":"run_to_frame","id":1})",
         "run_to_frame is removed; use frame_range / read_frame_ram against the live frame ring buffer instead"},
    };
    for (const auto& [request, error] : errors) EXPECT_EQ(error_of(f.transport, request), error) << request;
    const json::Value status = ask(f.transport, R"({"cmd":"savestate_status","id":9})");
    EXPECT_EQ(status.get("id")->integer(), 9);
    // Read after every refused request above, including the load of slot 40, so it shows that none
    // of them left work pending.
    EXPECT_EQ(status.get("pending")->integer(), 0);
    ASSERT_NE(status.get("last_op"), nullptr);

    // `on` stands in when `enabled` is absent or negative.
    EXPECT_EQ(ask(f.transport, R"({"cmd":"turbo","id":1,"on":5})").get("enabled")->integer(), 1);
    // The 5 given before was stored as a plain 1, and a separate query sees the same value.
    EXPECT_EQ(ask(f.transport, R"({"cmd":"turbo_state","id":1})").get("enabled")->integer(), 1);
    // An enabled of 0 is a given value, so it wins over on. The fallback is for absent or negative
    // values.
    EXPECT_EQ(ask(f.transport, R"({"cmd":"turbo","id":1,"enabled":0,"on":1})").get("enabled")->integer(), 0);
    EXPECT_EQ(dbg_turbo_switch(), 0u);
}

TEST(DebugRunProfiles, ClampsSetsAndSwitches) {
    Fresh f;
    // The window is held to 1 through 62 seconds: 100 becomes 62 and 0 becomes 1. Without the
    // member it is 10.
    const std::pair<const char*, int> windows[] = {{R"({"cmd":"phase_profile","id":1,"window":100})", 62},
                                                   {R"({"cmd":"phase_profile","id":1,"window":0})", 1},
                                                   {R"({"cmd":"phase_profile","id":1})", 10}};
    for (const auto& [request, window] : windows) {
        const std::string reply = f.transport.request(request);
        // The raw text is searched because the share's four decimals would be lost in a parsed
        // number. The comma after the window matters as well: without it, an expected 1 would also
        // match 10.
        EXPECT_NE(reply.find("\"window_s\":" + std::to_string(window) + ","), std::string::npos) << reply;
        EXPECT_NE(reply.find("\"interp_share\":0.0000,"), std::string::npos) << reply;
    }
    EXPECT_EQ(ask(f.transport, R"({"cmd":"phase_hot","id":1,"set":"static"})").get("set")->text, "static");
    // A set name that is not known falls back to native and is not refused.
    EXPECT_EQ(ask(f.transport, R"({"cmd":"phase_hot","id":1,"set":"gpu"})").get("set")->text, "native");
    EXPECT_EQ(ask(f.transport, R"({"cmd":"starv_ring","id":1,"count":99999})").get("total")->integer(), 0);

    // idle_skip: 2 only reports.
    cpu_idle_skip_set_enabled(1);
    // The switch was set to 1 through the C++ call just before, so an answer of 1 shows that the
    // query left it alone.
    EXPECT_EQ(ask(f.transport, R"({"cmd":"idle_skip","id":1,"enable":2})").get("enabled")->integer(), 1);
    EXPECT_EQ(ask(f.transport, R"({"cmd":"idle_skip","id":1,"enable":0})").get("enabled")->integer(), 0);

    // vsync_query_hle: only the switches given change.
    ask(f.transport, R"({"cmd":"vsync_query_hle","id":1,"enable":1,"horizon":1,"extra":1})");
    // All three switches were turned on first. Naming only horizon must turn that one off and
    // leave the other two at 1.
    const json::Value v = ask(f.transport, R"({"cmd":"vsync_query_hle","id":1,"horizon":0})");
    EXPECT_EQ(v.get("enabled")->integer(), 1);
    EXPECT_EQ(v.get("horizon_enabled")->integer(), 0);
    EXPECT_EQ(v.get("extra_horizon_enabled")->integer(), 1);

    const json::Value shards = ask(f.transport, R"({"cmd":"data_shards","id":1,"enable":1})");
    EXPECT_EQ(shards.get("enabled")->integer(), 1);
    EXPECT_EQ(ask(f.transport, R"({"cmd":"data_shards","id":1,"enable":0})").get("enabled")->integer(), 0);
    ASSERT_NE(ask(f.transport, R"({"cmd":"xlate","id":1})").get("xlate"), nullptr);
    // Without the host's rings the profiles answer empty objects.
    EXPECT_EQ(ask(f.transport, R"({"cmd":"latency","id":1,"raw":1})").get("frames")->kind, json::Value::Array);
}

TEST(DebugRunOverlay, SwitchesBlockListAndGranularity) {
    Fresh f;
    EXPECT_EQ(ask(f.transport, R"({"cmd":"overlay_native_event_granularity","id":1,"mode":"conservative"})")
                  .get("event_granularity")
                  ->text,
              "conservative");
    // The reply gives the mode as a word, while the overlay code holds it as a number: 1 for
    // conservative, 0 for normal.
    EXPECT_EQ(overlay_native_event_granularity(), 1);
    // The comparison is exact: a capital C selects normal.
    EXPECT_EQ(ask(f.transport, R"({"cmd":"overlay_native_event_granularity","id":1,"mode":"Conservative"})")
                  .get("event_granularity")
                  ->text,
              "normal");
    EXPECT_EQ(overlay_native_event_granularity(), 0);
    EXPECT_EQ(error_of(f.transport, R"({"cmd":"overlay_native_event_granularity","id":1})"),
              "missing mode (conservative|normal)");

    // A limit below 1 is raised to 1.
    EXPECT_EQ(ask(f.transport, R"({"cmd":"overlay_irq_ratelimit","id":1,"n":-7})").get("ratelimit")->integer(), 1);
    EXPECT_EQ(ask(f.transport, R"({"cmd":"overlay_irq_suppress_off","id":1})").get("was_suppressed")->integer(), 0);
    EXPECT_EQ(ask(f.transport, R"({"cmd":"overlay_native_off","id":1})").get("native_exec")->integer(), 0);
    EXPECT_EQ(overlay_native_exec_get(), 0);
    ask(f.transport, R"({"cmd":"overlay_native_on","id":1})");
    EXPECT_EQ(overlay_native_exec_get(), 1);

    // Empties the list first, so that the count below does not depend on blocks added earlier in
    // the process.
    ask(f.transport, R"({"cmd":"overlay_native_block","id":1,"clear":1})");
    // Six more than the list holds. The addresses are one word apart, from 0x80100000 to
    // 0x80100114, so no two are equal.
    for (int i = 0; i < 70; ++i) {
        char request[96];
        std::snprintf(request, sizeof request, R"({"cmd":"overlay_native_block","id":1,"addr":"%08X"})",
                      0x80100000u + 4 * i);
        ask(f.transport, request);
    }
    // Without addr or clear the command changes nothing and returns the list. The first entry is
    // still the first address sent, so a full list drops newcomers and keeps the old ones.
    const json::Value b = ask(f.transport, R"({"cmd":"overlay_native_block","id":1})");
    EXPECT_EQ(b.get("count")->integer(), 64);
    ASSERT_EQ(b.get("blocked")->items.size(), 64u);
    EXPECT_EQ(b.get("blocked")->items[0].text, "0x00100000");  // kept as physical addresses
    EXPECT_EQ(ask(f.transport, R"({"cmd":"overlay_native_block","id":1,"clear":1})").get("count")->integer(), 0);

    const json::Value p = ask(f.transport, R"({"cmd":"overlay_cps_probe","id":1,"addr":"80105000"})");
    // The probe address is reduced to its physical form like the block list's: 80105000 becomes
    // 0x00105000.
    EXPECT_EQ(p.get("probe_pc")->text, "0x00105000");
    EXPECT_EQ(ask(f.transport, R"({"cmd":"overlay_diff_on","id":1})").get("diff_mode")->integer(), 1);
    EXPECT_EQ(ask(f.transport, R"({"cmd":"overlay_diff_off","id":1})").get("diff_mode")->integer(), 0);
}

// Reads in binary mode so that the bytes compare exactly with RAM. A file that cannot be opened
// gives an empty string, which fails the caller's comparison without an exception.
std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs of dirty code pages at or above lo become files named by their
// CRC-32 inside the dump folder; the folder name cannot leave it.
TEST(DebugRunOverlay, DumpWritesEachDirtyRunAboveLo) {
    Fresh f;
    // An unset and an empty variable both fall back to the system's temporary folder. The process
    // id in the name keeps test processes running at the same time apart.
    const char* tmp = std::getenv("KELVANE_TEST_TMP");
    const fs::path dumps = fs::path(tmp && *tmp ? tmp : fs::temp_directory_path().c_str()) /
                           ("overlay_dump_" + std::to_string(getpid()));
    fs::remove_all(dumps);
    dbg_dump_set_folder(dumps);
    // Pages 100 (below lo), 160..161 and 511 (the last) are dirty.
    std::vector<uint32_t> words(16, 0);
    // One bit per 4 KiB page, lowest bit first: page 100 is bit 4 of word 3, and page 511 is bit
    // 31 of word 15. Sixteen words cover 512 pages, which is 2 MiB.
    for (uint32_t page : {100u, 160u, 161u, 511u}) words[page / 32] |= 1u << (page % 32);
    mem_dirty_bitmap_load(words.data(), uint32_t(words.size()));
    uint8_t* ram = mem_ram();
    // Fills pages 160 and 161 in full. Plain writes through the pointer mark no page dirty, which
    // is why the bitmap is loaded by hand.
    for (uint32_t i = 0; i < 8192; ++i) ram[160 * 4096 + i] = uint8_t(i * 13);
    std::memset(ram + 511 * 4096, 0x42, 4096);

    // 0x98000 / 4096 = 152, so page 100 falls below lo and the other three dirty pages lie above
    // it.
    const json::Value v = ask(f.transport, R"({"cmd":"overlay_dump","id":4,"lo":"0x98000","dir":"pages"})");
    ASSERT_TRUE(v.get("ok")->boolean);
    // This refers into v, so v has to stay a named object for as long as the regions are read.
    const auto& regions = v.get("regions")->items;
    // Three dirty pages make two regions, since the neighbours 160 and 161 are joined. The loop
    // below indexes both entries, hence an ASSERT.
    ASSERT_EQ(regions.size(), 2u);
    const struct {
        uint32_t addr, size;
    } expect[] = {{160 * 4096, 8192}, {511 * 4096, 4096}};
    for (size_t i = 0; i < 2; ++i) {
        char addr[16], crc[16], name[16];
        // The checksum is worked out from RAM and not taken from the reply, so the reply, the file
        // name and the file's content are each checked against the source.
        const uint32_t c = hash_crc32(ram + expect[i].addr, expect[i].size);
        std::snprintf(addr, sizeof addr, "0x%08X", expect[i].addr);
        std::snprintf(crc, sizeof crc, "0x%08X", c);
        std::snprintf(name, sizeof name, "%08X.bin", c);
        EXPECT_EQ(regions[i].get("addr")->text, addr);
        EXPECT_EQ(regions[i].get("size")->integer(), expect[i].size);
        EXPECT_EQ(regions[i].get("crc32")->text, crc);
        EXPECT_EQ(regions[i].get("file")->text, name);
        EXPECT_EQ(file_text(dumps / "pages" / name),
                  std::string(reinterpret_cast<const char*>(ram + expect[i].addr), expect[i].size));
    }
    // The run that reaches the end of RAM alone; then nothing at or above
    // lo: an empty list.
    EXPECT_EQ(ask(f.transport, R"({"cmd":"overlay_dump","id":5,"lo":"0x1FF000","dir":"none"})")
                  .get("regions")
                  ->items.size(),
              1u);
    // 0x200000 = 512 * 4096 is one past the last page. The 0x1FF000 before it is exactly where
    // page 511 starts, so lo itself is included.
    EXPECT_EQ(ask(f.transport, R"({"cmd":"overlay_dump","id":5,"lo":"0x200000","dir":"none"})")
                  .get("regions")
                  ->items.size(),
              0u);
    for (const char* bad : {R"({"cmd":"overlay_dump","id":6,"dir":"../escape"})",
                            R"({"cmd":"overlay_fp_dump","id":7,"path":"/tmp/x.json"})"})
        EXPECT_NE(error_of(f.transport, bad), "<ok>") << bad;
    // A refusal must come before anything is created, so the folder beside the dump folder must
    // not exist either.
    EXPECT_FALSE(fs::exists(dumps.parent_path() / "escape"));
    // Without a path the file gets its default name inside the dump folder. With no entries it is
    // still written, as an empty JSON list.
    const json::Value fp = ask(f.transport, R"({"cmd":"overlay_fp_dump","id":8})");
    EXPECT_EQ(fp.get("entries")->integer(), 0);
    EXPECT_EQ(file_text(dumps / "overlay_fp.json"), "[]\n");
    // The dirty bitmap and the dump folder belong to the process and Fresh does not set them
    // itself, so they are put back here for the tests that follow.
    std::vector<uint32_t> clean(16, 0);
    mem_dirty_bitmap_load(clean.data(), 16);
    dbg_dump_set_folder({});
    fs::remove_all(dumps);
}

}  // namespace
