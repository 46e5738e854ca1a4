// The picture's debug commands through the test transport, on a GPU of the
// test's own (software renderer, no GL): the GP0 history of a frame, VRAM
// peeks at the edges, the widescreen knobs and what they set in the GTE and
// the widescreen state, the precision switches, and the replies of the
// parts this system has no recorder or renderer for.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/gte.h"
#include "debug/dbg_cmd_gpu.h"
#include "debug/dbg_core.h"
#include "debug/dbg_dump.h"
#include "debug/services/dbg.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "gpu/vram.h"
#include "gpu/widescreen.h"
#include "json_check.h"
#include "json_reply.h"
#include "test_transport.h"

namespace {

// Drives the debug interface's picture commands end to end: a request line goes in through the
// transport, and the test checks the parsed reply, the GPU or GTE state behind it, or both.
// Settings, VRAM and the command history are global to the process. Each test therefore starts
// from a software backend, a GPU reset and a dump folder of its own, and ends with the widescreen
// settings back at neutral. Within a test the requests build on one another, so their order
// matters.
class DebugGpuCommands : public ::testing::Test {
protected:
    // The backend is chosen before the reset, so the reset already runs with the software
    // renderer. The dump folder lies under the test's temp directory, which keeps files named in
    // requests out of the working directory.
    void SetUp() override {
        gpu_set_links(nullptr);
        render_select_backend(RENDERER_SOFTWARE);
        gpu_reset(1);
        dbg_dump_set_folder(::testing::TempDir() + "gpu_commands_dumps");
    }
    // Puts the global widescreen settings back: 4:3 means no squash, the dome flag is 0, -1 clears
    // a forced margin and 0 turns the backdrop margin off. Without this a later test would start
    // from this one's aspect or margin.
    void TearDown() override {
        gte_set_ws_aspect(4, 3);
        gte_set_ws_dome(0, 4, 3);
        ws_override_margin(-1);
        ws_set_backdrop_margin(0);
        dbg_dump_set_folder("");
        gpu_reset(1);
    }
    // Feeds the words one at a time, so a command is complete only when its last parameter word
    // has been written.
    static void gp0(std::initializer_list<uint32_t> words) {
        for (uint32_t w : words) gpu_write_gp0(w);
    }
    TestTransport transport;
};

// Eight words go in (3 + 4 + 1) but three commands come out, which shows that the history counts
// commands and not words. The empty opcode table is read first, because the later counts are exact
// and rely on a fresh start after the reset.
TEST_F(DebugGpuCommands, FrameDumpListsTheFramesCommandsWithCopyDetail) {
    const json::Value none = parse_reply(transport.request(R"({"cmd":"gpu_opcodes","id":1})"));
    EXPECT_TRUE(none.get("opcodes")->keys.empty()) << "no command executed yet";

    gp0({0x02102030u, 0x00000000u, 0x00100010u});                // fill
    gp0({0x80000000u, 0x00000000u, 0x00000040u, 0x00020002u});   // VRAM to VRAM copy
    gp0({0xE1000000u});                                          // draw mode
    // No frame has been presented since the reset, so all three commands belong to frame 0.
    const json::Value dump = parse_reply(transport.request(R"({"cmd":"gpu_frame_dump","id":2,"frame":0})"));
    ASSERT_TRUE(dump.get("ok")->boolean);
    EXPECT_EQ(dump.get("count")->integer(), 3);
    EXPECT_EQ(dump.get("max_words")->integer(), 12);
    const auto& e = dump.get("entries")->items;
    // An ASSERT, because the lines below index entries 0 to 2 and would read past the end of a
    // shorter list.
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].get("op")->text, "0x02");
    EXPECT_EQ(e[0].get("w")->items.size(), 3u);
    EXPECT_EQ(e[0].get("w")->items[0].text, "0x02102030");
    // The copy detail is left out of a fill entirely, so get returns null rather than an empty
    // value. The copy at entry 1 must have it.
    EXPECT_EQ(e[0].get("csp"), nullptr);
    EXPECT_EQ(e[1].get("op")->text, "0x80");
    EXPECT_NE(e[1].get("csp"), nullptr);
    EXPECT_NE(e[1].get("bld"), nullptr);
    EXPECT_EQ(e[2].get("n")->integer(), 1);

    // count clamps to 1..65,536; a frame no longer held lists nothing.
    const json::Value one = parse_reply(transport.request(R"({"cmd":"gpu_frame_dump","id":3,"frame":0,"count":-4})"));
    // The count of -4 is raised to 1, so one of the three commands is listed instead of none or
    // all.
    EXPECT_EQ(one.get("entries")->items.size(), 1u);
    const json::Value gone = parse_reply(transport.request(R"({"cmd":"gpu_frame_dump","id":4,"frame":77})"));
    // An unknown frame is an ordinary reply with a count of 0, not an error.
    EXPECT_EQ(gone.get("count")->integer(), 0);
    EXPECT_TRUE(gone.get("entries")->items.empty());

    const json::Value ops = parse_reply(transport.request(R"({"cmd":"gpu_opcodes","id":5})"));
    // The table is keyed by the opcode as hex text, the same form as "op" in the frame dump.
    EXPECT_EQ(ops.get("opcodes")->get("0x02")->integer(), 1);
    EXPECT_EQ(ops.get("opcodes")->get("0x80")->integer(), 1);
    const json::Value stats = parse_reply(transport.request(R"({"cmd":"gpu_ring_stats","id":6})"));
    EXPECT_EQ(stats.get("total")->integer(), 3);
    EXPECT_EQ(stats.get("capacity")->integer(), 1048576);
}

TEST_F(DebugGpuCommands, VramPeekClampsAndReadsZeroOutsideVram) {
    uint16_t* vram = gpu_vram();
    // The top bit makes every pixel non-zero, so a 0000 in a reply can only come from outside
    // VRAM. The sum peaks at 1023 * 7 + 511 * 13 = 13804 (0x35EC), which never reaches that bit.
    for (int y = 0; y < VRAM_HEIGHT; ++y)
        for (int x = 0; x < VRAM_WIDTH; ++x) vram[y * VRAM_WIDTH + x] = uint16_t(0x8000 | (x * 7 + y * 13));
    char expect[16];

    // w 0 and h 500 read 1 x 128 pixels.
    json::Value v = parse_reply(transport.request(R"({"cmd":"vram_peek","id":1,"x":3,"y":2,"w":0,"h":500})"));
    EXPECT_EQ(v.get("w")->integer(), 1);
    EXPECT_EQ(v.get("h")->integer(), 128);
    // Each pixel is four hex digits with nothing between them, so 1 x 128 pixels give 512
    // characters.
    ASSERT_EQ(v.get("hex")->text.size(), 128u * 4u);
    std::snprintf(expect, sizeof expect, "%04x", vram[5 * VRAM_WIDTH + 3]);
    // With a width of 1, pixel 3 of the reply is three rows below y 2, at (3, 5): 0x8000 | (21 +
    // 65) = "8056".
    EXPECT_EQ(v.get("hex")->text.substr(3 * 4, 4), expect);

    // Past x 1023 and below y 0 the pixels read 0000.
    v = parse_reply(transport.request(R"({"cmd":"vram_peek","id":2,"x":1020,"y":511,"w":8,"h":2})"));
    const std::string hex = v.get("hex")->text;
    ASSERT_EQ(hex.size(), 16u * 4u);
    std::snprintf(expect, sizeof expect, "%04x", vram[511 * VRAM_WIDTH + 1023]);
    // Four of the eight columns lie inside VRAM, 1020 to 1023. Pixel 3 is the last real one, and
    // "b5ec" is its value.
    EXPECT_EQ(hex.substr(3 * 4, 4), expect);
    EXPECT_EQ(hex.substr(4 * 4, 16), "0000000000000000");
    // The second row is y 512, one past the last line, so all eight of its pixels are zero.
    EXPECT_EQ(hex.substr(8 * 4), std::string(32, '0'));
    // The smallest int for x checks that adding the column to it still counts as outside. Without
    // "h" one row is read, hence two pixels and eight digits.
    v = parse_reply(transport.request(R"({"cmd":"vram_peek","id":3,"x":-2147483648,"y":-1,"w":2})"));
    EXPECT_EQ(v.get("hex")->text, "00000000");
}

TEST_F(DebugGpuCommands, WidescreenKnobsSetWhatTheyNameAndReport) {
    struct Case {
        const char* request;
        const char* fragment;  // a piece of the reply
    };
    // The cases run from top to bottom and some depend on earlier ones: id 10 gives no value and
    // must report the 6 that id 9 set. The fragments use the delimiter x because several contain a
    // bracket followed by a quote, which would end a plain raw string early.
    const Case cases[] = {
        {R"({"cmd":"ws_margin","id":1})", R"x("error":"missing value (>=0 to force, -1 to clear)")x"},
        {R"({"cmd":"ws_margin","id":2,"value":-2})", R"x("error":"missing value (>=0 to force, -1 to clear)")x"},
        {R"({"cmd":"ws_margin","id":3,"value":-1})", R"x("override":-1,)x"},
        {R"({"cmd":"ws_hud_mode","id":4})", R"x("error":"missing tag_rects (0|1)")x"},
        {R"({"cmd":"ws_hud_mode","id":5,"tag_rects":7})", R"x("tag_rects":1})x"},
        {R"({"cmd":"ws_aspect","id":6,"num":16,"den":0})", R"x("error":"need num>0 den>0 (4 3 = squash off)")x"},
        {R"({"cmd":"ws_backdrop_margin","id":7})", R"x("margin":0,"mode":"off")x"},
        {R"({"cmd":"ws_backdrop_margin","id":8,"m":-1})", R"x("margin":-1,"mode":"whole-row")x"},
        {R"({"cmd":"ws_backdrop_margin","id":9,"m":6})", R"x("margin":6,"mode":"widen-cols")x"},
        {R"({"cmd":"ws_backdrop_margin","id":10})", R"x("margin":6,"mode":"widen-cols")x"},
        {R"({"cmd":"ws_census","id":11,"action":"on","start":0,"end":5})", R"x("on":1,"seq":)x"},
        {R"({"cmd":"ws_census","id":12})", R"x("error":"missing start/end (or action on|off)")x"},
        {R"({"cmd":"ws_census","id":13,"start":0,"end":9,"out":"../up.csv"})", R"x("error":"census dump: cannot open file")x"},
        {R"({"cmd":"frame_perf","id":14})",
         R"x("error":"no frame_perf samples (GL timer queries unavailable, or no GL frames yet)")x"},
        {R"({"cmd":"vk_perf","id":15,"count":5})", R"x("vk_perf":[]})x"},
        {R"({"cmd":"ws_aspect_cone_site","id":16})", R"x("error":"missing address")x"},
        {R"({"cmd":"ws_aspect_cone_site","id":17,"address":"80010000"})", R"x("error":"aspect-cone site not configured")x"},
        {R"({"cmd":"gl_fbo_peek","id":18})", R"x("error":"GL pipeline inactive or rect out of range")x"},
        {R"({"cmd":"gl_vram_diff","id":19})", R"x("error":"GL pipeline inactive")x"},
        {R"({"cmd":"gl_coh_ring","id":20,"n":0})", R"x("total":0,"events":[]})x"},
        {R"({"cmd":"display_ring_get","id":21})", R"x("error":"missing frame")x"},
        {R"({"cmd":"display_ring_get","id":22,"frame":3})", R"x("error":"missing path")x"},
        {R"({"cmd":"display_ring_aux","id":23,"frame":3,"path":"a.raw"})", R"x("error":"display ring not started")x"},
        {R"({"cmd":"display_ring_stats","id":24})", R"x("capacity":64,"valid":0,"oldest_frame":0,"newest_frame":0})x"},
        {R"({"cmd":"present_shot","id":25})",
         R"x("error":"present_shot unavailable (headless, or the Vulkan backend which has no present readback)")x"},
        {R"({"cmd":"screenshot_file","id":26})", R"x("error":"display disabled")x"},
        {R"({"cmd":"dump_buffer","id":27,"path":"../b.png"})", R"x("error":"cannot open file")x"},
        {R"({"cmd":"gte_ring_dump","id":28,"count":900,"newest":0,"frame":100})", R"x("total":0,"emitted":0,"entries":[]})x"},
        {R"({"cmd":"gte_intpl_dump","id":29,"offset":-5})", R"x("offset":0,)x"},
        {R"({"cmd":"gte_frame_stats","id":30,"frames":1})", R"x("emitted":0,"frames":[]})x"},
    };
    for (const Case& c : cases) {
        const std::string reply = transport.request(c.request);
        // The result is dropped on purpose: the call fails the test if the reply is not strict
        // JSON, which the text search below would not notice.
        parse_reply(reply);
        // Searching the raw text also pins the order and spelling of neighbouring fields, which a
        // parsed value would hide.
        EXPECT_NE(reply.find(c.fragment), std::string::npos) << c.request << "\n" << reply;
    }
}

TEST_F(DebugGpuCommands, AspectDomeAndFarThresholdReachTheGte) {
    int num = 0, den = 0;
    parse_reply(transport.request(R"({"cmd":"ws_aspect","id":1,"num":16,"den":9})"));
    gte_ws_squash(&num, &den);
    // The squash is 4:3 divided by the new aspect: (4 * 9) / (3 * 16) = 36/48, reduced to 3/4.
    EXPECT_EQ(num, 3);
    EXPECT_EQ(den, 4);
    // 4:3 turns the squash off.
    parse_reply(transport.request(R"({"cmd":"ws_aspect","id":2,"num":4,"den":3})"));
    gte_ws_squash(&num, &den);
    // Only equality is checked, since any n/n means no squash.
    EXPECT_EQ(num, den);
    // A ratio from huge numbers stays within the GTE's range.
    const json::Value huge =
        parse_reply(transport.request(R"({"cmd":"ws_aspect","id":3,"num":2147483647,"den":2147483646})"));
    // The reply repeats the number asked for, while the GTE holds a reduced pair. Multiplying
    // these inputs by 3 or 4 would no longer fit in 32 bits, so the checks below cover the range
    // and not an exact ratio.
    EXPECT_EQ(huge.get("num")->integer(), 2147483647);
    gte_ws_squash(&num, &den);
    EXPECT_GE(num, 1);
    EXPECT_LE(num, 65535);
    EXPECT_GE(den, 1);
    EXPECT_LE(den, 65535);

    // ws_dome without arguments switches the dome on at 16:9.
    const json::Value dome = parse_reply(transport.request(R"({"cmd":"ws_dome","id":4})"));
    EXPECT_EQ(dome.get("on")->integer(), 1);
    EXPECT_EQ(dome.get("num")->integer(), 16);
    EXPECT_EQ(dome.get("den")->integer(), 9);
    int flag = 0;
    gte_ws_dome(&flag, &num, &den);
    EXPECT_EQ(flag, 1);
    // Cross-multiplied, so any form of 4/3 passes. That is 16:9 over 4:3, the inverse of the
    // squash.
    EXPECT_EQ(num * 3, den * 4);

    const json::Value t = parse_reply(transport.request(R"({"cmd":"ws_far_threshold","id":5,"t":1234})"));
    EXPECT_EQ(t.get("threshold")->integer(), 1234);
    EXPECT_EQ(gte_far_threshold(), 1234u);
    // Without "t" the command only reports, so the value set by the request before must still be
    // there.
    const json::Value kept = parse_reply(transport.request(R"({"cmd":"ws_far_threshold","id":6})"));
    EXPECT_EQ(kept.get("threshold")->integer(), 1234);
    EXPECT_EQ(kept.get("sz_n")->integer(), 0);
}

TEST_F(DebugGpuCommands, PgxpSwitchesPrecisionAndReadsItsTolerance) {
    // The tolerance is sent as quoted text and comes back as text with three decimals.
    json::Value v = parse_reply(transport.request(R"({"cmd":"pgxp","id":1,"tolerance":"0.5"})"));
    EXPECT_EQ(v.get("tolerance")->text, "0.500");
    EXPECT_FLOAT_EQ(gte_tolerance(), 0.5f);
    // A tolerance key followed by a word, or by a number too large for a
    // float, leaves it unchanged.
    for (const char* line : {R"({"cmd":"pgxp","id":2,"tolerance":abc})", R"({"cmd":"pgxp","id":3,"tolerance":1e999})"}) {
        v = parse_reply(transport.request(line));
        EXPECT_EQ(v.get("tolerance")->text, "0.500") << line;
    }
    v = parse_reply(transport.request(R"({"cmd":"pgxp","id":4,"geometry":1})"));
    EXPECT_TRUE(gte_precision_enabled());
    // A second command reports the same switch and tolerance, which shows that both read one
    // shared state.
    json::Value geom = parse_reply(transport.request(R"({"cmd":"geom_correction","id":5})"));
    EXPECT_EQ(geom.get("geometry_correction")->integer(), 1);
    EXPECT_EQ(geom.get("pgxp")->get("tolerance")->text, "0.500");
    parse_reply(transport.request(R"({"cmd":"pgxp","id":6,"geometry":0})"));
    EXPECT_FALSE(gte_precision_enabled());

    // The GTE view needs a registered context.
    dbg_set_cpu_context(nullptr);
    v = parse_reply(transport.request(R"({"cmd":"gte_state","id":7})"));
    // With no context registered the command answers with an error instead of reading registers
    // through a null pointer.
    EXPECT_EQ(v.get("error")->text, "no cpu");
}

// The present screenshot goes to the host's presenter with a path in the
// dump folder; a plain name only, and the host's refusal is the error.
std::string g_staged;
// What the presenter hook answers: 1 accepts the shot and 0 refuses it. It lives outside the test
// because a lambda without captures cannot see the test's locals.
int g_accept = 1;
TEST_F(DebugGpuCommands, PresentShotStagesAPathInTheDumpFolder) {
    DbgGpuHostHooks hooks{};
    // Records the path before answering, so the test can see which path was offered even when the
    // shot is refused.
    hooks.request_present_shot = [](const char* path) {
        g_staged = path;
        return g_accept;
    };
    hooks.present_shot_seq = [] { return uint32_t(41); };
    hooks.present_shot_ok = [] { return 1; };
    dbg_set_gpu_host_hooks(&hooks);

    json::Value v = parse_reply(transport.request(R"({"cmd":"present_shot","id":1,"path":"window.png"})"));
    ASSERT_TRUE(v.get("ok")->boolean);
    EXPECT_TRUE(v.get("staged")->boolean);
    EXPECT_EQ(v.get("seq")->integer(), 41);
    EXPECT_EQ(v.get("path")->text, g_staged);
    EXPECT_EQ(std::filesystem::path(g_staged), dbg_dump_folder() / "window.png");
    v = parse_reply(transport.request(R"({"cmd":"present_shot_seq","id":2})"));
    EXPECT_EQ(v.get("seq")->integer(), 41);
    EXPECT_EQ(v.get("wrote")->integer(), 1);

    // Cleared so that a string still empty afterwards proves the absolute path was turned down
    // before the host was asked.
    g_staged.clear();
    v = parse_reply(transport.request(R"({"cmd":"present_shot","id":3,"path":"/etc/window.png"})"));
    EXPECT_FALSE(v.get("ok")->boolean);
    EXPECT_TRUE(g_staged.empty());
    g_accept = 0;
    v = parse_reply(transport.request(R"({"cmd":"present_shot","id":4})"));
    EXPECT_EQ(v.get("error")->text,
              "present_shot unavailable (headless, or the Vulkan backend which has no present readback)");
    // With no path in the request a default name is used, and the hook received it although it
    // refused.
    EXPECT_EQ(std::filesystem::path(g_staged).filename(), "psx_present_shot.png");
    // Unregistered before the local hooks go out of scope. Other tests also count on there being
    // no presenter, such as the one that expects present_shot to be unavailable.
    dbg_set_gpu_host_hooks(nullptr);
}

}  // namespace
