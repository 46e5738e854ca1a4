// Boots the built BIOS image with the built demo disc inside this process,
// through the host's own start-up (headless, no window), and watches the
// guest frame by frame until the demo has drawn a fixed number of frames.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/dispatch.h"
#include "core/irq.h"
#include "core/memory.h"
#include "devices/cdrom.h"
#include "devices/mdec.h"
#include "devices/spu.h"
#include "gpu/gl_backend.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "gpu/widescreen.h"
#include "host/freeze_watchdog.h"
#include "host/host_state.h"
#include "host/machine.h"
#include "host/services/diag.h"
#include "host/services/hash.h"
#include "host/startup.h"
#include "platform/big_stack.h"
#include "psx_runtime.h"
#include "xlate/xlate.h"
#include "test_files.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kCounterOffset = 0x1F0000;  // RAM offset of 0x801F0000
constexpr uint32_t kMarkerOffset = 0x1F0004;
constexpr uint32_t kMarker = 0x44454D4F;       // "DEMO"
constexpr uint32_t kStartCountOffset = 0x1F0020;
constexpr uint32_t kCardStateOffset = 0x1F0024;
constexpr uint32_t kCardSaved = 0x43415244;  // "CARD"
constexpr uint32_t kFramesToDraw = 60;
// Vertical blanks the boot may take before the demo's main loop, at most.
constexpr uint64_t kBootFrameLimit = 600;

// The displayed picture after the demo's 60th frame (raw 16-bit VRAM words
// of the display area, row by row), pinned after looking at it once.
constexpr uint32_t kPinnedDisplayCrc = 0xC0D01E02;
// The opening movie's pictures decoded before the scene, and the picture
// shown at the first vertical blank after the tenth one, pinned the same way.
constexpr uint32_t kMoviePictures = 20;
constexpr uint32_t kMovieShotAt = 10;
constexpr uint32_t kPinnedMovieCrc = 0x158415CC;
// The interrupts delivered from the boot's start to the vertical blank
// where the main loop's marker first shows: how many, and a CRC of the
// cycle and resume address of each, pinned from one run. The pictures and
// counts above come out the same when interrupts are taken a few
// instructions late, and so does RAM at the marker; these do not.
constexpr uint64_t kPinnedMarkerCycles = 53625600;  // 95 NTSC frames
constexpr uint64_t kPinnedDeliveries = 52;
constexpr uint32_t kPinnedDeliveryCrc = 0x9695BF09u;

struct Picture {
    DisplayArea area{};
    std::vector<uint16_t> pixels;  // raw display words, row by row
    std::vector<uint8_t> rgb;      // the same as 24-bit colour
    int wide_width = 0;            // native-wide: the picture with its side margins
    std::vector<uint32_t> wide;
    bool from_gl = false;          // read through the OpenGL backend
};

struct Watch {
    bool marker_seen = false;
    uint64_t marker_frame = 0;  // host frame at which the marker first showed
    uint64_t end_frame = 0;
    uint32_t counter_at_marker = 0;
    uint32_t counter = 0;
    bool done = false;
    uint32_t decodes_before = 0;  // the decoder's count is the process's
    uint32_t decodes_at_marker = 0;
    uint64_t cycles_at_marker = 0;
    uint64_t deliveries_before = 0;  // the delivery ring's total when the boot began
    uint64_t deliveries_at_marker = 0;
    uint32_t delivery_crc_at_marker = 0;
    // The freeze watchdog was held while the guest ran frames.
    bool watchdog_held = false;
    Picture scene, movie;
} g_watch;

struct BootSetup {
    // A display aspect other than 4:3, taken on once the main loop runs (as
    // a plug-in owning the aspect would set it).
    int aspect_w = 0, aspect_h = 0;
    std::string toml_from, toml_to;
    uint32_t scene_crc = kPinnedDisplayCrc;
    // The guest's state at the marker is checked (only runs whose settings
    // leave the guest's timing as the pinned run's).
    bool check_marker_state = false;
};
BootSetup g_setup;

uint32_t ram_word(uint32_t offset) {
    uint32_t v;
    std::memcpy(&v, mem_ram() + offset, 4);
    return v;
}

void capture_display(Picture& w) {
    gpu_get_display_area(&w.area);
    if (w.area.disabled || w.area.width <= 0 || w.area.height <= 0) return;
    const int wd = w.area.width, ht = w.area.height;
    w.pixels.resize(static_cast<size_t>(wd) * ht);
    w.rgb.resize(static_cast<size_t>(wd) * ht * 3);
    for (int y = 0; y < ht; ++y)
        for (int x = 0; x < wd; ++x) {
            const size_t i = static_cast<size_t>(y) * wd + x;
            w.pixels[i] = gpu_peek_vram(static_cast<uint32_t>(w.area.x + x), static_cast<uint32_t>(w.area.y + y));
            gpu_display_pixel_rgb(&w.area, static_cast<uint32_t>(x), static_cast<uint32_t>(y), &w.rgb[i * 3],
                                  &w.rgb[i * 3 + 1], &w.rgb[i * 3 + 2]);
        }
}

void observe_frame() {
    Watch& w = g_watch;
    if (w.done) return;
    const uint32_t decodes = mdec_decode_count() - w.decodes_before;
    w.watchdog_held = w.watchdog_held || freeze_snapshot_now().held;
    if (w.movie.pixels.empty() && decodes >= kMovieShotAt) capture_display(w.movie);
    if (!w.marker_seen && ram_word(kMarkerOffset) == kMarker) {
        w.decodes_at_marker = decodes;
        w.marker_seen = true;
        w.marker_frame = host_frame_count;
        w.counter_at_marker = ram_word(kCounterOffset);
        w.cycles_at_marker = cpu_cycles_now();
        uint64_t total = 0;
        const IrqCtxEntry* ring = irq_ctx_ring(&total);
        w.deliveries_at_marker = total - w.deliveries_before;
        uint32_t crc = 0xFFFFFFFFu;
        for (uint64_t i = w.deliveries_before; i < total && w.deliveries_at_marker <= kIrqCtxRingSize; ++i) {
            const IrqCtxEntry& e = ring[i % kIrqCtxRingSize];
            const uint64_t when[2] = {e.cycle, (uint64_t(e.epc_candidate) << 32) | e.epc_used};
            crc = hash_crc32_update(crc, reinterpret_cast<const uint8_t*>(when), sizeof when);
        }
        w.delivery_crc_at_marker = ~crc;
        if (g_setup.aspect_w > 0) {
            g_host_settings.aspect_w = g_setup.aspect_w;
            g_host_settings.aspect_h = g_setup.aspect_h;
        }
    }
    w.counter = ram_word(kCounterOffset);
    const bool drawn = w.marker_seen && w.counter >= kFramesToDraw;
    if (drawn) capture_display(w.scene);
    if (drawn && ws_extend_active() && render_has_wide_rows()) {
        Picture& p = w.scene;
        p.wide_width = p.area.width + ws_extra_width();
        p.wide.resize(static_cast<size_t>(p.wide_width) * p.area.height);
        if (render_read_wide_rows_rgb(p.wide.data(), p.wide_width * 4, p.area.x, p.area.y, p.area.height) <= 0)
            p.wide.clear();
        p.from_gl = gl_ready() != 0;
    }
    if (drawn || host_frame_count >= kBootFrameLimit) {
        w.done = true;
        w.end_frame = host_frame_count;
        cpu_request_quit();
    }
}

// Compares a captured picture's checksum with its pin; a mismatch leaves the
// picture as a PNG.
bool check_picture(const Picture& p, uint32_t pinned, const fs::path& png, const char* what) {
    EXPECT_FALSE(p.area.disabled) << what << ": display off";
    EXPECT_FALSE(p.pixels.empty()) << what << ": never captured";
    if (p.pixels.empty()) return false;
    const uint32_t crc = hash_crc32(p.pixels.data(), p.pixels.size() * sizeof(uint16_t));
    if (crc == pinned) return true;
    stbi_write_png(png.string().c_str(), p.area.width, p.area.height, 3, p.rgb.data(), p.area.width * 3);
    ADD_FAILURE() << std::hex << what << " CRC 0x" << crc << " (area " << std::dec << p.area.x << "," << p.area.y
                  << " " << p.area.width << "x" << p.area.height << "); picture written to " << png;
    return false;
}

fs::path work_dir() {
    const char* t = std::getenv("KELVANE_TEST_TMP");
    fs::path base = t && *t ? fs::path(t) : fs::temp_directory_path();
    return base / ("kelvane_boot_" + std::to_string(getpid()));
}

// A player's settings.toml for the run and the edits made to a copy of the
// demo's game.toml; the picture pinned for them.

// Boots with the demo's game.toml and BIOS plus `extra` arguments and checks
// that the demo reached its main loop and drew the pinned picture.
void boot_and_check(const std::string& name, std::vector<std::string> extra, const BootSetup& setup = {}) {
    // The build makes both; their absence is a failure, not a skip.
    ASSERT_TRUE(fs::exists(KELVANE_GUEST_BIOS)) << KELVANE_GUEST_BIOS;
    ASSERT_TRUE(fs::exists(KELVANE_DEMO_TOML)) << KELVANE_DEMO_TOML;

    // The program's own folder is a fresh one: no settings.toml from a
    // player, and the exit trace lands there.
    const fs::path dir = work_dir() / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir);

    std::string toml = KELVANE_DEMO_TOML;
    if (!setup.toml_from.empty()) {
        std::string text;
        FILE* in = std::fopen(KELVANE_DEMO_TOML, "r");
        ASSERT_TRUE(in);
        for (int c; (c = std::fgetc(in)) != EOF;) text.push_back(char(c));
        std::fclose(in);
        const size_t at = text.find(setup.toml_from);
        ASSERT_NE(at, std::string::npos) << setup.toml_from;
        text.replace(at, setup.toml_from.size(), setup.toml_to);
        toml = (dir / "game.toml").string();
        link_demo_files(dir, KELVANE_DEMO_TOML);
        FILE* out = std::fopen(toml.c_str(), "w");
        ASSERT_TRUE(out);
        std::fputs(text.c_str(), out);
        std::fclose(out);
    }
    std::vector<std::string> args = {(dir / "psx-runtime").string(), "--headless", "--game", toml,
                                     "--bios", KELVANE_GUEST_BIOS, "--memcard-dir", dir.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    g_watch = Watch{};
    irq_ctx_ring(&g_watch.deliveries_before);
    g_watch.decodes_before = mdec_decode_count();
    const uint64_t cd_sectors_before = cdrom_state().cdda_sectors;
    g_setup = setup;
    machine_set_generated_tables(&psx_generated_tables);
    host_set_frame_observer(observe_frame);
    const int rc = platform_run_with_big_stack(host_main, int(args.size()), argv.data());
    host_set_frame_observer(nullptr);
    fs::current_path(old_cwd);

    const Watch& w = g_watch;
    EXPECT_EQ(rc, 0);
    // The guest's frames are watched for freezes, shut-down is not (a busy
    // machine may take seconds over it), whatever booted before in this
    // process.
    EXPECT_FALSE(w.watchdog_held) << "the freeze watchdog was held while the guest ran";
    EXPECT_TRUE(freeze_snapshot_now().held) << "the freeze watchdog judges the shut-down";
    ASSERT_TRUE(w.marker_seen) << "the demo's main loop never ran within " << kBootFrameLimit << " frames";
    ASSERT_GE(w.counter, kFramesToDraw) << "the frame counter stopped at " << w.counter;
    // One demo frame per vertical blank once the main loop runs.
    const int64_t vblanks = static_cast<int64_t>(w.end_frame - w.marker_frame);
    const int64_t drawn = static_cast<int64_t>(w.counter) - static_cast<int64_t>(w.counter_at_marker);
    EXPECT_LE(std::llabs(vblanks - drawn), 2) << "vblanks " << vblanks << ", demo frames " << drawn;

    // The demo counted its first start on a fresh card 1 in the state folder.
    EXPECT_EQ(ram_word(kCardStateOffset), kCardSaved);
    EXPECT_EQ(ram_word(kStartCountOffset), 1u);
    EXPECT_EQ(fs::file_size(dir / "card1.mcd"), 131072u);

    // The demo's texts went through the translation tables in the project's
    // translations folder (the pinned picture shows them in English).
    EXPECT_GT(xlate_state().hits.load(), 0u);

    EXPECT_EQ(w.decodes_at_marker, kMoviePictures) << "the opening movie did not play whole";
    if (setup.check_marker_state) {
        EXPECT_EQ(w.cycles_at_marker, kPinnedMarkerCycles) << "the main loop began on another frame";
        ASSERT_LE(w.deliveries_at_marker, kIrqCtxRingSize) << "the delivery ring no longer holds the boot's";
        EXPECT_EQ(w.deliveries_at_marker, kPinnedDeliveries);
        EXPECT_EQ(w.delivery_crc_at_marker, kPinnedDeliveryCrc)
            << std::hex << "interrupts were taken on other cycles or at other addresses";
    }
    // The disc's CD audio track plays behind the scene (75 sectors a second)
    // and is not silence.
    EXPECT_GE(cdrom_state().cdda_sectors - cd_sectors_before, 40u);
    SpuAudioStats audio{};
    spu_get_audio_stats(&audio);
    EXPECT_GT(audio.peak[1], 1000);
    SpuMixStats mix{};
    spu_get_debug_status(&mix);
    // The mix takes it as fast as the drive delivers it.
    EXPECT_LT(mix.cd_fifo_fill, 5u * 588);
    EXPECT_EQ(mix.cd_dropped, 0u);
    const bool movie_ok = check_picture(w.movie, kPinnedMovieCrc, dir / "demo_movie.png", "movie picture");
    bool scene_ok = false;
    if (w.scene.wide.empty()) {
        scene_ok = check_picture(w.scene, setup.scene_crc, dir / "demo_frame.png", "display");
    } else {
        // Native-wide: the picture with both side margins.
        const Picture& p = w.scene;
        const uint32_t crc = hash_crc32(p.wide.data(), p.wide.size() * 4);
        scene_ok = crc == setup.scene_crc;
        if (!scene_ok) {
            std::vector<uint8_t> rgb;
            for (uint32_t px : p.wide) rgb.insert(rgb.end(), {uint8_t(px >> 16), uint8_t(px >> 8), uint8_t(px)});
            const fs::path png = dir / "demo_wide.png";
            stbi_write_png(png.string().c_str(), p.wide_width, p.area.height, 3, rgb.data(), p.wide_width * 3);
            ADD_FAILURE() << std::hex << "wide picture CRC 0x" << crc << "; written to " << png;
        }
    }
    if (movie_ok && scene_ok) {
        fs::remove_all(dir);
        std::error_code ec;
        fs::remove(dir.parent_path(), ec);  // only once it is empty
    }
}

TEST(DemoBoot, BiosBootsDemoDiscToItsMainLoopAndPicture) {
    BootSetup setup;
    setup.check_marker_state = true;
    boot_and_check("cue", {}, setup);
}

// The same disc written as a CHD by the build.
TEST(DemoBoot, BiosBootsDemoChd) { boot_and_check("chd", {"--disc", KELVANE_DEMO_CHD}); }

// A 16:9 display (pictures pinned after looking at them): native-wide shows
// three markers of each row beside the picture, drawn because the demo's
// edge test is widened at its configured sites, the fourth culled at the
// widened edge; x-squash (native_wide off) squashes the cube and draws the
// rows inside the 4:3 picture.
TEST(DemoBoot, NativeWideShowsTheMarkersBeyondTheEdges) {
    // The side margins as the software renderer draws them.
    boot_and_check("native_wide", {"--renderer", "software"}, {16, 9, "", "", 0x90F605BEu});
}

// The OpenGL backend's side targets (headless, on a surfaceless context)
// give the same wide picture as the software renderer's side buffers.
TEST(DemoBoot, NativeWideThroughOpenGlShowsTheSamePicture) {
    boot_and_check("native_wide_gl", {"--renderer", "opengl"}, {16, 9, "", "", 0x90F605BEu});
    if (!g_watch.scene.from_gl) GTEST_SKIP() << "no EGL device on this system: the OpenGL backend cannot run here";
    EXPECT_FALSE(g_watch.scene.wide.empty()) << "the OpenGL backend gave no side picture";
}

TEST(DemoBoot, XSquashShowsTheMarkersInsideThePicture) {
    boot_and_check("x_squash", {}, {16, 9, "native_wide = true", "native_wide = false", 0x679E022Cu});
}

}  // namespace
