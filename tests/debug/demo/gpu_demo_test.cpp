// The picture's debug commands in the running demo. The client asks the
// emulation to hold at the end of a frame (the frame observer then answers
// requests itself until released), so a reply and the machine it describes
// are the same moment: a VRAM peek equals VRAM, a screenshot decodes to the
// displayed picture, the GTE view holds the cube's matrices; the widescreen
// aspect knob brings the demo's off-screen markers into the picture; and
// every command of the family answers one JSON object with its id, bare and
// with hostile arguments.
#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/dispatch.h"
#include "debug/dbg_core.h"
#include "debug/services/dbg.h"
#include "host/host_state.h"
#include "host/machine.h"
#include "host/services/diag.h"
#include "host/startup.h"
#include "platform/big_stack.h"
#include "psx_runtime.h"
#include "demo_client.h"
#include "demo_in_process.h"
#include "gpu/gpu.h"
#include "gpu/vram.h"
#include "json_check.h"
#include "test_transport.h"
#include "deadline.h"

namespace fs = std::filesystem;

namespace {

using namespace demo_client;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = kEventDeadline;

// ---- holding the emulation at a frame's end ----------------------------------
std::atomic<bool> g_hold{false};
std::atomic<bool> g_holding{false};

void hold_observer() {
    observe_frame();
    if (!g_hold.load()) return;
    g_holding.store(true);
    const auto until = Clock::now() + kDeadline;
    while (g_hold.load() && Clock::now() < until) {
        dbg_poll();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    g_holding.store(false);
}

bool hold() {
    g_hold.store(true);
    const auto until = Clock::now() + kDeadline;
    while (!g_holding.load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return g_holding.load();
}

void release() {
    g_hold.store(false);
    const auto until = Clock::now() + kDeadline;
    while (g_holding.load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// What the client saw while the emulation held.
struct Held {
    std::vector<uint16_t> vram;
    DisplayArea area{};
    std::string peek, shot, gte;
};

// The guest frame counter the demo keeps.
long long demo_frames(TestTransport& t) {
    json::Value v;
    if (!parse_json(t.request_and_wait(R"({"cmd":"mem_words","id":1,"addr":"801F0000","count":1})", kDeadline), v) ||
        !v.get("words") || v.get("words")->items.empty())
        return -1;
    return std::strtoll(v.get("words")->items[0].text.c_str(), nullptr, 16);
}

void wait_demo_frames(TestTransport& t, long long n) {
    const long long until = demo_frames(t) + n;
    const auto limit = Clock::now() + kDeadline;
    while (demo_frames(t) < until && Clock::now() < limit) {
    }
}

// The cube's rotation for a demo frame, as the demo builds it, packed the
// way the GTE's first five control registers hold it.
const int16_t kSin[64] = {
    0,     401,   799,   1189,  1567,  1931,  2276,  2598,  2896,  3166,  3406,  3612,  3784,
    3920,  4017,  4076,  4096,  4076,  4017,  3920,  3784,  3612,  3406,  3166,  2896,  2598,
    2276,  1931,  1567,  1189,  799,   401,   0,     -401,  -799,  -1189, -1567, -1931, -2276,
    -2598, -2896, -3166, -3406, -3612, -3784, -3920, -4017, -4076, -4096, -4076, -4017, -3920,
    -3784, -3612, -3406, -3166, -2896, -2598, -2276, -1931, -1567, -1189, -799,  -401,
};
std::vector<std::string> cube_rotation(uint32_t frame) {
    const int32_t ca = kSin[(frame + 16) & 63], sa = kSin[frame & 63];
    const int32_t cb = kSin[((frame >> 1) + 16) & 63], sb = kSin[(frame >> 1) & 63];
    auto mul = [](int32_t a, int32_t b) { return (a * b) >> 12; };
    const int32_t r[9] = {ca, 0, sa, mul(sb, sa), cb, -mul(sb, ca), -mul(cb, sa), sb, mul(cb, ca)};
    auto pair = [](int32_t lo, int32_t hi) { return (uint32_t(hi & 0xFFFF) << 16) | uint32_t(lo & 0xFFFF); };
    const uint32_t words[5] = {pair(r[0], r[1]), pair(r[2], r[3]), pair(r[4], r[5]), pair(r[6], r[7]),
                               uint32_t(r[8] & 0xFFFF)};
    std::vector<std::string> out;
    for (uint32_t w : words) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", w);
        out.push_back(text);
    }
    return out;
}

// Pixels of the decoded picture whose colour is one of the markers' (the
// demo's eight flat quads beyond the 4:3 edges), within the markers' rows
// (of a picture at `scale` times the display's size).
int marker_pixels(const uint8_t* rgb, int w, int h, int scale = 1) {
    static const uint8_t kMarkers[8][3] = {{0xF0, 0xE0, 0x40}, {0xF0, 0xC0, 0x40}, {0xF0, 0xA0, 0x40},
                                           {0xF0, 0x80, 0x40}, {0x40, 0x80, 0xF0}, {0x40, 0xA0, 0xF0},
                                           {0x40, 0xC0, 0xF0}, {0x40, 0xE0, 0xF0}};
    int n = 0;
    for (int y = 120 * scale; y < 160 * scale && y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = rgb + 3 * (size_t(y) * w + x);
            // Within a few steps: the GL renderer widens five-bit colours
            // its own way. Nothing else in the demo comes that close.
            for (const auto& m : kMarkers)
                if (std::abs(p[0] - m[0]) <= 10 && std::abs(p[1] - m[1]) <= 10 && std::abs(p[2] - m[2]) <= 10) ++n;
        }
    return n;
}

std::string hex4(uint16_t v) {
    char t[8];
    std::snprintf(t, sizeof t, "%04x", v);
    return t;
}

// The demo in this process, headless, with the given renderer and game
// description; the observer holds frames on request. Returns host_main's
// status once the client has ended too, and the program's output.
int run_held(const fs::path& dir, const std::string& renderer, const std::string& game_toml, std::thread& client,
             std::string* output = nullptr) {
    g_limit_hit = false;
    std::vector<std::string> args = {(dir / "psx-runtime").string(), "--headless", "--renderer", renderer,
                                     "--game", game_toml, "--bios", KELVANE_GUEST_BIOS, "--memcard-dir", dir.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    machine_set_generated_tables(&psx_generated_tables);
    host_set_frame_observer(hold_observer);
    testing::internal::CaptureStdout();
    const int rc = platform_run_with_big_stack(host_main, int(args.size()), argv.data());
    const std::string out = testing::internal::GetCapturedStdout();
    host_set_frame_observer(nullptr);
    if (output) *output = out;
    g_hold.store(false);
    client.join();
    return rc;
}

TEST(DebugGpuDemo, PictureCommandsDescribeTheRunningDemo) {
    ASSERT_TRUE(fs::exists(KELVANE_GUEST_BIOS)) << KELVANE_GUEST_BIOS;
    ASSERT_TRUE(fs::exists(KELVANE_DEMO_TOML)) << KELVANE_DEMO_TOML;
    const DemoFolder folder("debug_gpu_");
    const fs::path& dir = folder.dir;
    TestTransport transport;
    std::vector<Held> held;
    std::map<std::string, std::string> replies;
    std::vector<std::pair<std::string, std::string>> sweep;
    std::thread client([&] {
        // The main loop runs and the cube turns.
        const auto limit = Clock::now() + kDeadline;
        while (demo_frames(transport) < 30 && Clock::now() < limit) {
        }
        // A frame held: VRAM, a peek over the displayed picture, a
        // screenshot and the GTE view, all of one moment. The GTE view is
        // taken again at later frames until it holds the cube's rotation
        // (a frame may end between the markers' and the cube's set-up).
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (!hold()) break;
            Held h;
            h.peek = transport.request_and_wait(
                R"({"cmd":"vram_peek","id":10,"x":120,"y":60,"w":128,"h":128})", kDeadline);
            h.shot = transport.request_and_wait(R"({"cmd":"screenshot_file","id":11,"path":"shot.png"})", kDeadline);
            h.gte = transport.request_and_wait(R"({"cmd":"gte_state","id":12})", kDeadline);
            gpu_get_display_area(&h.area);
            h.vram.assign(gpu_get_vram(), gpu_get_vram() + VRAM_PIXELS);
            replies["gpu_state"] = transport.request_and_wait(R"({"cmd":"gpu_state","id":13})", kDeadline);
            replies["opcodes"] = transport.request_and_wait(R"({"cmd":"gpu_opcodes","id":14})", kDeadline);
            release();
            held.push_back(std::move(h));
            json::Value g;
            if (parse_json(held.back().gte, g) && g.get("gte_ctrl") && g.get("gte_ctrl")->items.size() == 32 &&
                g.get("gte_ctrl")->items[26].text == "0x00000140" && g.get("gte_ctrl")->items[24].text == "0x00F00000")
                break;
            wait_demo_frames(transport, 1);
        }

        // The aspect knob: a 16:3 display squashes x to a quarter, which
        // brings the markers beyond the 4:3 edges into the picture.
        replies["aspect_on"] =
            transport.request_and_wait(R"({"cmd":"ws_aspect","id":20,"num":16,"den":3})", kDeadline);
        wait_demo_frames(transport, 3);
        if (hold()) {
            replies["wide_shot"] =
                transport.request_and_wait(R"({"cmd":"screenshot","id":21,"path":"squashed.png"})", kDeadline);
            release();
        }
        replies["aspect_off"] = transport.request_and_wait(R"({"cmd":"ws_aspect","id":22,"num":4,"den":3})", kDeadline);
        wait_demo_frames(transport, 3);
        if (hold()) {
            replies["plain_shot"] =
                transport.request_and_wait(R"({"cmd":"screenshot","id":23,"path":"plain.png"})", kDeadline);
            release();
        }

        // Quads drawn while the capture is armed.
        transport.request_and_wait(R"({"cmd":"capture_quads","id":30})", kDeadline);
        wait_demo_frames(transport, 2);
        replies["quads"] = transport.request_and_wait(R"({"cmd":"get_quads","id":31})", kDeadline);
        replies["quads_again"] = transport.request_and_wait(R"({"cmd":"get_quads","id":32})", kDeadline);
        replies["dump_buffer"] =
            transport.request_and_wait(R"({"cmd":"dump_buffer","id":33,"path":"buffer.png","y":0})", kDeadline);
        replies["escape"] =
            transport.request_and_wait(R"({"cmd":"screenshot_file","id":34,"path":"../outside.png"})", kDeadline);

        // Every command of the family, bare and with hostile arguments.
        int id = 1000;
        for (const char* name :
             {"gpu_state", "gpu_opcodes", "gpu_ring_stats", "gpu_frame_dump", "a0_history", "c0_history",
              "capture_quads", "get_quads", "ws_aspect_cone_site", "vk_perf", "gte_state", "gte_ring_dump",
              "gte_intpl_dump", "gte_frame_stats", "gte_latch_dump", "geom_correction", "pgxp", "ws_hud_mode",
              "kernel_bless", "ws_margin", "frame_perf", "gl_ws_ablate", "gl_interp", "gl_wide_fast", "ws_aspect",
              "ws_nw", "ws_backdrop_ring", "ws_ui_groups", "ws_backdrop_margin", "ws_backdrop_stretch",
              "ws_dbg_stretch", "ws_far_threshold", "ws_dome", "ws_dome_probe", "ws_census", "brq4_freshfix",
              "screenshot", "screenshot_file", "screenshot_hires", "wide_shot", "wide_full", "dump_buffer",
              "present_shot", "present_shot_seq", "display_ring_get", "display_ring_aux", "display_ring_stats",
              "vram_peek", "gl_fbo_peek", "gl_vram_diff", "gl_coh_ring", "gl_present_ring"}) {
            for (const char* extra :
                 {"",
                  R"(,"frame":2147483647,"count":99999999999,"x":2147483647,"y":-2147483648,"w":99999,"h":-7,"n":-5,"num":2147483647,"den":1,"value":2147483647,"m":2147483647,"t":-1,"on":2147483647,"pct":2147483647,"thresh":2147483647,"mode":99,"tolerance":1e999,"start":0,"end":2147483647,"base_x":-2147483648,"offset":-9,"frames":0)",
                  R"(,"frame":"x","count":"-1","x":true,"y":null,"w":"","h":[1],"address":"FFFFFFFF","num":-1,"den":0,"value":-3,"path":"../../etc/passwd","out":"/tmp/x.csv","action":"maybe","lo":"zz","hi":"-1","clut":"FFFFFFFFFFFF","tolerance":"abc","geometry":"no")",
                  R"(,"path":"a/b.png","out":"..","action":"off","geometry":0,"texture":0,"cpu_mode":0,"tolerance":"0.5","num":4,"den":3,"value":-1,"m":0,"t":900,"on":0,"mode":0,"pct":0,"thresh":24,"frame":3,"x":1020,"y":510,"w":8,"h":4)"}) {
                const std::string line =
                    std::string("{\"cmd\":\"") + name + "\",\"id\":" + std::to_string(++id) + extra + "}";
                sweep.emplace_back(line, transport.request_and_wait(line, kDeadline));
            }
        }
        g_done.store(true);
    });

    // The software renderer: VRAM is the picture.
    const int rc = run_held(dir, "software", KELVANE_DEMO_TOML, client);
    folder.leave();

    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(g_limit_hit) << "the requests were not answered within " << kFrameLimit << " frames";
    ASSERT_FALSE(held.empty()) << "the emulation never held";

    // The peek equals VRAM at that moment, pixel for pixel.
    const Held& first = held.front();
    json::Value peek;
    ASSERT_TRUE(parse_json(first.peek, peek)) << first.peek;
    std::string expect;
    for (int y = 60; y < 60 + 128; ++y)
        for (int x = 120; x < 120 + 128; ++x) expect += hex4(first.vram[size_t(y) * VRAM_WIDTH + size_t(x)]);
    EXPECT_EQ(peek.get("w")->integer(), 128);
    EXPECT_EQ(peek.get("hex")->text, expect);

    // The screenshot decodes to the displayed picture: each pixel is the
    // displayed VRAM pixel with its five-bit channels widened.
    json::Value shot;
    ASSERT_TRUE(parse_json(first.shot, shot)) << first.shot;
    ASSERT_TRUE(shot.get("ok")->boolean) << first.shot;
    const fs::path shot_path = dir / shot.get("path")->text;
    EXPECT_EQ(shot_path.parent_path().filename(), "debug_dumps");
    int w = 0, h = 0, channels = 0;
    uint8_t* rgb = stbi_load(shot_path.c_str(), &w, &h, &channels, 3);
    ASSERT_NE(rgb, nullptr) << shot_path;
    ASSERT_FALSE(first.area.is_24bit);
    EXPECT_EQ(w, first.area.width);
    EXPECT_EQ(h, first.area.height);
    EXPECT_EQ(shot.get("width")->integer(), w);
    int wrong = 0, distinct_first_row = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint16_t p = first.vram[size_t((first.area.y + y) & 511) * VRAM_WIDTH + size_t((first.area.x + x) & 1023)];
            const uint8_t* q = rgb + 3 * (size_t(y) * w + x);
            if (q[0] != ((p & 31) << 3) || q[1] != (((p >> 5) & 31) << 3) || q[2] != (((p >> 10) & 31) << 3)) ++wrong;
            if (y == h / 2 && x > 0 && std::memcmp(q, q - 3, 3) != 0) ++distinct_first_row;
        }
    stbi_image_free(rgb);
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(distinct_first_row, 4) << "the picture is blank";

    // The GTE view holds the cube's set-up and one of its rotations.
    json::Value gte;
    ASSERT_TRUE(parse_json(held.back().gte, gte)) << held.back().gte;
    const auto& ctrl = gte.get("gte_ctrl")->items;
    ASSERT_EQ(ctrl.size(), 32u);
    EXPECT_EQ(gte.get("gte_data")->items.size(), 32u);
    EXPECT_GT(gte.get("gte_exec")->integer(), 0);
    EXPECT_EQ(ctrl[7].text, "0x00000320");   // model 800 units away
    EXPECT_EQ(ctrl[24].text, "0x00F00000");  // screen centre x 240
    EXPECT_EQ(ctrl[25].text, "0x007C0000");  // screen centre y 124
    EXPECT_EQ(ctrl[26].text, "0x00000140");  // projection distance 320
    bool rotation = false;
    for (uint32_t f = 0; f < 128 && !rotation; ++f) {
        const auto r = cube_rotation(f);
        rotation = ctrl[0].text == r[0] && ctrl[1].text == r[1] && ctrl[2].text == r[2] && ctrl[3].text == r[3] &&
                   ctrl[4].text == r[4];
    }
    EXPECT_TRUE(rotation) << held.back().gte;

    json::Value state, ops;
    ASSERT_TRUE(parse_json(replies["gpu_state"], state)) << replies["gpu_state"];
    EXPECT_EQ(state.get("width")->integer(), 320);
    EXPECT_EQ(state.get("height")->integer(), 240);
    EXPECT_EQ(state.get("depth")->integer(), 15);
    EXPECT_GT(state.get("gp0_draw")->integer(), 0);
    ASSERT_NE(state.get("ws"), nullptr);
    EXPECT_EQ(state.get("ws")->get("squash")->items.size(), 2u);
    ASSERT_TRUE(parse_json(replies["opcodes"], ops)) << replies["opcodes"];
    ASSERT_NE(ops.get("opcodes")->get("0x28"), nullptr) << replies["opcodes"];  // the cube's flat quads
    EXPECT_GT(ops.get("opcodes")->get("0x28")->integer(), 0);
    EXPECT_EQ(ops.get("opcodes")->get("0x00"), nullptr);  // no-op packets are never executed

    // The aspect knob changes the picture: squashed, the markers show;
    // back at 4:3 they are gone again.
    json::Value on, squashed, plain;
    ASSERT_TRUE(parse_json(replies["aspect_on"], on)) << replies["aspect_on"];
    EXPECT_EQ(on.get("num")->integer(), 16);
    ASSERT_TRUE(parse_json(replies["wide_shot"], squashed)) << replies["wide_shot"];
    ASSERT_TRUE(parse_json(replies["plain_shot"], plain)) << replies["plain_shot"];
    struct Picture {
        const json::Value* reply;
        bool markers;
    };
    for (const Picture& p : {Picture{&squashed, true}, Picture{&plain, false}}) {
        ASSERT_TRUE(p.reply->get("ok")->boolean);
        int pw = 0, ph = 0, pc = 0;
        uint8_t* pic = stbi_load((dir / p.reply->get("path")->text).c_str(), &pw, &ph, &pc, 3);
        ASSERT_NE(pic, nullptr);
        const int n = marker_pixels(pic, pw, ph);
        stbi_image_free(pic);
        if (p.markers)
            EXPECT_GE(n, 4 * 50) << "the squashed picture shows no markers";
        else
            EXPECT_EQ(n, 0) << "the 4:3 picture shows markers";
    }

    // The capture took the cube's faces; reading it ended the capture.
    json::Value quads, again;
    ASSERT_TRUE(parse_json(replies["quads"], quads)) << replies["quads"];
    EXPECT_GT(quads.get("count")->integer(), 0);
    EXPECT_EQ(quads.get("quads")->items.size(), size_t(quads.get("count")->integer()));
    if (!quads.get("quads")->items.empty()) {
        EXPECT_EQ(quads.get("quads")->items[0].get("v")->items.size(), 8u);
    }
    ASSERT_TRUE(parse_json(replies["quads_again"], again)) << replies["quads_again"];
    EXPECT_TRUE(again.get("ok")->boolean);

    json::Value buffer, escape;
    ASSERT_TRUE(parse_json(replies["dump_buffer"], buffer)) << replies["dump_buffer"];
    {
        int bw = 0, bh = 0, bc = 0;
        uint8_t* pic = stbi_load((dir / buffer.get("path")->text).c_str(), &bw, &bh, &bc, 3);
        ASSERT_NE(pic, nullptr);
        stbi_image_free(pic);
        EXPECT_EQ(bw, 512);
        EXPECT_EQ(bh, 240);
    }
    // A file name with a folder part is refused; nothing lands outside.
    ASSERT_TRUE(parse_json(replies["escape"], escape)) << replies["escape"];
    EXPECT_FALSE(escape.get("ok")->boolean);
    EXPECT_EQ(escape.get("error")->text, "cannot open file");
    EXPECT_FALSE(fs::exists(dir.parent_path() / "outside.png"));

    // One JSON object carrying its id, whatever the arguments.
    ASSERT_EQ(sweep.size(), 52u * 4u);
    for (const auto& [line, reply] : sweep) {
        json::Value v;
        ASSERT_TRUE(parse_json(reply, v)) << line << "\n" << reply.substr(0, 2000);
        const size_t at = line.find("\"id\":");
        EXPECT_EQ(v.get("id")->integer(), std::atoll(line.c_str() + at + 5)) << line;
        ASSERT_NE(v.get("ok"), nullptr) << line;
        if (!v.get("ok")->boolean) {
            EXPECT_NE(v.get("error"), nullptr) << line;
        }
        EXPECT_EQ(reply.find("unknown command"), std::string::npos) << line;
    }
    fs::remove_all(dir);
}

// The OpenGL renderer at twice the resolution with a 16:9 display: its
// copy of VRAM equals the CPU's once synchronised, the high-resolution
// screenshot has the internal scale, the wide screenshot holds the side
// margins with the markers, and the native-wide knob turned off gives the
// x-squash picture instead.
TEST(DebugGpuDemo, OpenGlPeeksAndWideScreenshots) {
    ASSERT_TRUE(fs::exists(KELVANE_GUEST_BIOS)) << KELVANE_GUEST_BIOS;
    const DemoFolder folder("debug_gpu_gl_");
    const fs::path& dir = folder.dir;
    // The demo's description with a display setting of its own; the
    // files it names relative to its folder are linked in.
    const fs::path build = fs::path(KELVANE_DEMO_TOML).parent_path();
    fs::create_directory_symlink(build / "demo", dir / "demo");
    fs::create_directory_symlink(build / "translations", dir / "translations");
    {
        std::FILE* in = std::fopen(KELVANE_DEMO_TOML, "rb");
        ASSERT_NE(in, nullptr);
        std::string text;
        char chunk[4096];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) text.append(chunk, n);
        std::fclose(in);
        text += "\n[video]\nsupersampling = 2\naspect_ratio = \"16:9\"\n";
        std::FILE* out = std::fopen((dir / "game.toml").c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fwrite(text.data(), 1, text.size(), out);
        std::fclose(out);
    }

    TestTransport transport;
    std::map<std::string, std::string> r;
    std::vector<uint16_t> vram;
    std::thread client([&] {
        const auto limit = Clock::now() + kDeadline;
        while (demo_frames(transport) < 40 && Clock::now() < limit) {
        }
        if (hold()) {
            r["peek"] = transport.request_and_wait(R"({"cmd":"vram_peek","id":1,"x":100,"y":100,"w":64,"h":64})",
                                                   kDeadline);
            vram.assign(gpu_get_vram(), gpu_get_vram() + VRAM_PIXELS);
            r["fbo"] = transport.request_and_wait(R"({"cmd":"gl_fbo_peek","id":2,"x":100,"y":100,"w":64,"h":64})",
                                                  kDeadline);
            r["diff"] = transport.request_and_wait(R"({"cmd":"gl_vram_diff","id":3})", kDeadline);
            r["coh"] = transport.request_and_wait(R"({"cmd":"gl_coh_ring","id":4,"n":0})", kDeadline);
            r["hires"] = transport.request_and_wait(R"({"cmd":"screenshot_hires","id":5,"path":"hires.png"})",
                                                    kDeadline);
            r["wide"] = transport.request_and_wait(R"({"cmd":"screenshot","id":6,"path":"wide.png"})", kDeadline);
            r["full"] = transport.request_and_wait(R"({"cmd":"wide_full","id":7,"path":"full.png"})", kDeadline);
            r["state"] = transport.request_and_wait(R"({"cmd":"gpu_state","id":8})", kDeadline);
            release();
        }
        r["nw_off"] = transport.request_and_wait(R"({"cmd":"ws_nw","id":10,"on":0})", kDeadline);
        wait_demo_frames(transport, 3);
        if (hold()) {
            r["squash_wide"] = transport.request_and_wait(R"({"cmd":"wide_shot","id":11})", kDeadline);
            r["squash"] = transport.request_and_wait(R"({"cmd":"screenshot","id":12,"path":"squash.png"})", kDeadline);
            release();
        }
        r["nw_on"] = transport.request_and_wait(R"({"cmd":"ws_nw","id":13,"on":1})", kDeadline);
        g_done.store(true);
    });
    std::string output;
    const int rc = run_held(dir, "opengl", (dir / "game.toml").string(), client, &output);
    folder.leave();
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(g_limit_hit);
    ASSERT_NE(output.find("OpenGL context created"), std::string::npos) << output;

    json::Value peek, fbo, diff, coh, hires, wide, full, state;
    for (auto [key, value] : {std::pair{"peek", &peek}, std::pair{"fbo", &fbo}, std::pair{"diff", &diff},
                              std::pair{"coh", &coh}, std::pair{"hires", &hires}, std::pair{"wide", &wide},
                              std::pair{"full", &full}, std::pair{"state", &state}})
        ASSERT_TRUE(parse_json(r[key], *value)) << key << ": " << r[key];
    // The GL copy equals the CPU's, which equals VRAM.
    ASSERT_TRUE(fbo.get("ok")->boolean) << r["fbo"];
    std::string expect;
    for (int y = 100; y < 164; ++y)
        for (int x = 100; x < 164; ++x) expect += hex4(vram[size_t(y) * VRAM_WIDTH + size_t(x)]);
    EXPECT_EQ(peek.get("hex")->text, expect);
    EXPECT_EQ(fbo.get("hex")->text, expect);
    EXPECT_EQ(fbo.get("pending")->items.size(), 5u);
    ASSERT_TRUE(diff.get("ok")->boolean) << r["diff"];
    EXPECT_EQ(diff.get("mismatches")->integer(), 0) << r["diff"];
    EXPECT_TRUE(diff.get("samples_xy_fbo_cpu")->items.empty());
    // n 0 lists the single newest event.
    EXPECT_GT(coh.get("total")->integer(), 0);
    ASSERT_EQ(coh.get("events")->items.size(), 1u) << r["coh"];
    EXPECT_EQ(coh.get("events")->items[0].items[0].integer(), coh.get("total")->integer() - 1);

    auto picture = [&](const json::Value& reply, int* w, int* h, int* markers) {
        int c = 0;
        uint8_t* pic = stbi_load((dir / reply.get("path")->text).c_str(), w, h, &c, 3);
        if (!pic) return false;
        *markers = marker_pixels(pic, *w, *h, *h / 240);
        stbi_image_free(pic);
        return true;
    };
    int w = 0, h = 0, markers = 0;
    ASSERT_TRUE(hires.get("ok")->boolean) << r["hires"];
    EXPECT_EQ(hires.get("scale")->integer(), 2);
    ASSERT_TRUE(picture(hires, &w, &h, &markers));
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);

    // Native-wide: the screenshot is the wide picture with the markers in
    // its side margins, as wide as the display plus the extra width.
    ASSERT_TRUE(wide.get("ok")->boolean) << r["wide"];
    const long long extra = state.get("ws")->get("nw_extra")->integer();
    EXPECT_GT(extra, 0) << r["state"];
    EXPECT_EQ(wide.get("width")->integer(), 2 * (320 + extra));
    ASSERT_TRUE(picture(wide, &w, &h, &markers));
    EXPECT_EQ(w, wide.get("width")->integer());
    EXPECT_EQ(h, 480);
    EXPECT_GT(markers, 0) << "the wide picture shows no markers";
    ASSERT_TRUE(full.get("ok")->boolean) << r["full"];

    // Native-wide off: x-squash; no wide picture, the screenshot is the
    // 4:3 display with the squashed markers inside it.
    json::Value off, on, squash_wide, squash;
    ASSERT_TRUE(parse_json(r["nw_off"], off)) << r["nw_off"];
    EXPECT_EQ(off.get("native_wide")->integer(), 0);
    EXPECT_EQ(off.get("mode")->integer(), 1);
    ASSERT_TRUE(parse_json(r["squash_wide"], squash_wide)) << r["squash_wide"];
    EXPECT_EQ(squash_wide.get("error")->text, "native-wide not engaged (extra=0; need a wide game frame)");
    ASSERT_TRUE(parse_json(r["squash"], squash)) << r["squash"];
    ASSERT_TRUE(squash.get("ok")->boolean) << r["squash"];
    ASSERT_TRUE(picture(squash, &w, &h, &markers));
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    EXPECT_GT(markers, 0) << "the squashed picture shows no markers";
    ASSERT_TRUE(parse_json(r["nw_on"], on)) << r["nw_on"];
    EXPECT_EQ(on.get("native_wide")->integer(), 1);
    EXPECT_EQ(on.get("mode")->integer(), 2);
    fs::remove_all(dir);
}

}  // namespace
