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

#include "core/dispatch.h"
#include "core/memory.h"
#include "gpu/gpu.h"
#include "host/host_state.h"
#include "host/machine.h"
#include "host/services/diag.h"
#include "host/services/hash.h"
#include "host/startup.h"
#include "platform/big_stack.h"
#include "psx_runtime.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kCounterOffset = 0x1F0000;  // RAM offset of 0x801F0000
constexpr uint32_t kMarkerOffset = 0x1F0004;
constexpr uint32_t kMarker = 0x44454D4F;       // "DEMO"
constexpr uint32_t kFramesToDraw = 60;
// Vertical blanks the boot may take before the demo's main loop, at most.
constexpr uint64_t kBootFrameLimit = 600;

// The displayed picture after the demo's 60th frame (raw 16-bit VRAM words
// of the display area, row by row), pinned after looking at it once.
constexpr uint32_t kPinnedDisplayCrc = 0x69F873F7;

struct Watch {
    bool marker_seen = false;
    uint64_t marker_frame = 0;  // host frame at which the marker first showed
    uint64_t end_frame = 0;
    uint32_t counter_at_marker = 0;
    uint32_t counter = 0;
    bool done = false;
    DisplayArea area{};
    std::vector<uint16_t> pixels;  // raw display words, row by row
    std::vector<uint8_t> rgb;      // the same as 24-bit colour
} g_watch;

uint32_t ram_word(uint32_t offset) {
    uint32_t v;
    std::memcpy(&v, mem_ram() + offset, 4);
    return v;
}

void capture_display() {
    Watch& w = g_watch;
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
    if (!w.marker_seen && ram_word(kMarkerOffset) == kMarker) {
        w.marker_seen = true;
        w.marker_frame = host_frame_count;
        w.counter_at_marker = ram_word(kCounterOffset);
    }
    w.counter = ram_word(kCounterOffset);
    const bool drawn = w.marker_seen && w.counter >= kFramesToDraw;
    if (drawn) capture_display();
    if (drawn || host_frame_count >= kBootFrameLimit) {
        w.done = true;
        w.end_frame = host_frame_count;
        cpu_request_quit();
    }
}

fs::path work_dir() {
    const char* t = std::getenv("KELVANE_TEST_TMP");
    fs::path base = t && *t ? fs::path(t) : fs::temp_directory_path();
    return base / ("kelvane_boot_" + std::to_string(getpid()));
}

TEST(DemoBoot, BiosBootsDemoDiscToItsMainLoopAndPicture) {
    if (!fs::exists(KELVANE_GUEST_BIOS) || !fs::exists(KELVANE_DEMO_TOML))
        GTEST_SKIP() << "guest BIOS or demo not built";

    // The program's own folder is a fresh one: no settings.toml from a
    // player, and the exit trace lands there.
    const fs::path dir = work_dir();
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir);

    std::string exe = (dir / "psx-runtime").string();
    std::string headless = "--headless", game = "--game", toml = KELVANE_DEMO_TOML, bios_opt = "--bios",
                bios = KELVANE_GUEST_BIOS;
    char* argv[] = {exe.data(), headless.data(), game.data(), toml.data(), bios_opt.data(), bios.data(), nullptr};

    machine_set_generated_tables(&psx_generated_tables);
    host_set_frame_observer(observe_frame);
    const int rc = platform_run_with_big_stack(host_main, 6, argv);
    host_set_frame_observer(nullptr);
    fs::current_path(old_cwd);

    const Watch& w = g_watch;
    EXPECT_EQ(rc, 0);
    ASSERT_TRUE(w.marker_seen) << "the demo's main loop never ran within " << kBootFrameLimit << " frames";
    ASSERT_GE(w.counter, kFramesToDraw) << "the frame counter stopped at " << w.counter;
    // One demo frame per vertical blank once the main loop runs.
    const int64_t vblanks = static_cast<int64_t>(w.end_frame - w.marker_frame);
    const int64_t drawn = static_cast<int64_t>(w.counter) - static_cast<int64_t>(w.counter_at_marker);
    EXPECT_LE(std::llabs(vblanks - drawn), 2) << "vblanks " << vblanks << ", demo frames " << drawn;

    ASSERT_FALSE(w.area.disabled) << "display off after the demo's frames";
    ASSERT_FALSE(w.pixels.empty());
    const uint32_t crc = hash_crc32(w.pixels.data(), w.pixels.size() * sizeof(uint16_t));
    const fs::path png = dir / "demo_frame.png";
    if (crc != kPinnedDisplayCrc)
        stbi_write_png(png.string().c_str(), w.area.width, w.area.height, 3, w.rgb.data(), w.area.width * 3);
    EXPECT_EQ(crc, kPinnedDisplayCrc) << std::hex << "display CRC 0x" << crc << " (area " << std::dec << w.area.x
                                      << "," << w.area.y << " " << w.area.width << "x" << w.area.height
                                      << "); picture written to " << png;
    if (crc == kPinnedDisplayCrc) fs::remove_all(dir);
}

}  // namespace
