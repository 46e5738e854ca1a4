// The demo's code overlay end to end, in this process: the demo reads
// OVL1.BIN from its disc into RAM at run time and calls it every frame,
// and at main-loop frame 20 copies OVL2.BIN over it. With the build's
// fixture library of OVL1 in the overlay cache the first overlay runs
// natively; once it is replaced the library's CRC no longer matches and
// the interpreter runs the second one. Against a run without any library
// every frame must leave the same RAM, VRAM and cycle count.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "config/game_config.h"
#include "core/clock.h"
#include "core/dispatch.h"
#include "core/memory.h"
#include "gpu/gpu.h"
#include "host/host_state.h"
#include "host/machine.h"
#include "host/services/diag.h"
#include "host/services/hash.h"
#include "host/startup.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_runtime.h"
#include "overlay/overlay_state.h"
#include "platform/big_stack.h"
#include "psx_runtime.h"

#include "fixture_library.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kCounterOffset = 0x1F0000;  // DEMO_FRAME_COUNTER
constexpr uint32_t kMarkerOffset = 0x1F0004;
constexpr uint32_t kMarker = 0x44454D4F;
constexpr uint32_t kSwapFrame = 20;            // DEMO_OVERLAY_SWAP_FRAME
constexpr uint32_t kLastFrame = 26;            // a few frames past the swap
constexpr uint64_t kBootFrameLimit = 600;
constexpr uint32_t kOverlay = 0x001E0000;

// What one vertical blank of the main loop left behind.
struct Mark {
    uint32_t counter;
    uint32_t ram_crc;
    uint32_t vram_crc;
    uint64_t cycles;
    bool operator==(const Mark& o) const {
        return counter == o.counter && ram_crc == o.ram_crc && vram_crc == o.vram_crc && cycles == o.cycles;
    }
};

struct BootRun {
    std::vector<Mark> marks;
    bool done = false;
    uint64_t native_before_swap = 0;
    OverlayDispatchCounts at_end{};
    uint32_t display_crc = 0;
    std::vector<uint8_t> first_ram;
} g_run;

uint32_t ram_word(uint32_t offset) {
    uint32_t v;
    std::memcpy(&v, mem_ram() + offset, 4);
    return v;
}

void observe() {
    BootRun& r = g_run;
    if (r.done) return;
    const bool main_loop = ram_word(kMarkerOffset) == kMarker;
    if (main_loop) {
        const uint32_t counter = ram_word(kCounterOffset);
        r.marks.push_back(Mark{counter, hash_crc32(mem_ram(), 0x200000), hash_crc32(gpu_get_vram(), 1024 * 512 * 2),
                               cpu_cycles_now()});
        if (r.first_ram.empty()) r.first_ram.assign(mem_ram(), mem_ram() + 0x200000);
        OverlayDispatchCounts n{};
        overlay_dispatch_counts(&n);
        if (counter <= kSwapFrame) r.native_before_swap = n.native_runs;
        if (counter >= kLastFrame) {
            r.at_end = n;
            r.done = true;
        }
    }
    if (r.done || host_frame_count >= kBootFrameLimit) {
        r.done = true;
        cpu_request_quit();
    }
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Boots the demo with a game.toml of its own (a game id of its own, so the
// cache folder is this test's alone) and watches it to kLastFrame. Each run
// has a state folder of its own: the demo counts its starts on the card.
void boot(const fs::path& dir, const fs::path& toml) {
    fs::create_directories(dir);
    std::vector<std::string> args = {(dir / "psx-runtime").string(), "--headless", "--game", toml.string(),
                                     "--bios", KELVANE_GUEST_BIOS, "--memcard-dir", dir.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    g_run = BootRun{};
    overlay_runtime_reset();
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir);
    machine_set_generated_tables(&psx_generated_tables);
    host_set_frame_observer(observe);
    const int rc = platform_run_with_big_stack(host_main, int(args.size()), argv.data());
    host_set_frame_observer(nullptr);
    fs::current_path(old_cwd);
    EXPECT_EQ(rc, 0);
}

}  // namespace

TEST(DemoOverlay, FixtureLibraryRunsTheFirstOverlayNativelyAndChangesNothing) {
    ASSERT_TRUE(fs::exists(KELVANE_DEMO_OVERLAY_FIXTURE)) << KELVANE_DEMO_OVERLAY_FIXTURE;
    const char* tmp = std::getenv("KELVANE_TEST_TMP");
    const fs::path dir = fs::path(tmp && *tmp ? tmp : fs::temp_directory_path().string()) /
                         ("kelvane_demo_overlay_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string game_id = "KDEMOOVL" + std::to_string(::getpid());
    std::string text = read_text(KELVANE_DEMO_TOML);
    text.replace(text.find("[game]\n"), 7, "[game]\nid = \"" + game_id + "\"\n");
    // The demo's files are named relative to the build folder.
    const fs::path toml = fs::path(KELVANE_DEMO_TOML).parent_path() / ("game_overlay_" + std::to_string(::getpid()) + ".toml");
    std::ofstream(toml) << text;

    // Without any library: the interpreter runs both overlays.
    boot(dir / "plain", toml);
    const BootRun plain = g_run;
    ASSERT_GE(plain.marks.size(), 2u) << "the demo's main loop never ran";
    ASSERT_GE(plain.marks.back().counter, kLastFrame);
    EXPECT_EQ(plain.at_end.native_runs, 0u);

    // The fixture library in this build's folder of the program's cache.
    const fs::path lib = install_fixture_library(toml, game_id);

    boot(dir / "native", toml);
    const BootRun native = g_run;
    ASSERT_GE(native.marks.size(), 2u);
    // Loaded lazily at the first call, then native every frame until the
    // replacement; the second overlay's bytes fail the CRC check once and
    // stay interpreted.
    EXPECT_TRUE(overlay_library_loaded(lib.string())) << lib;
    EXPECT_GE(native.native_before_swap, kSwapFrame - 2);
    EXPECT_EQ(native.at_end.native_runs, native.native_before_swap);
    EXPECT_EQ(native.at_end.invalidations, 1u);
    EXPECT_GE(native.at_end.crc_misses, 1u);
    const int head = overlay_candidate_head(kOverlay);
    ASSERT_GE(head, 0);
    EXPECT_EQ(overlay_candidate_at(head)->state, 1);

    // Frame for frame the same machine.
    ASSERT_EQ(native.marks.size(), plain.marks.size());
    for (size_t i = 0; i < plain.marks.size(); ++i) {
        const Mark &a = plain.marks[i], &b = native.marks[i];
        EXPECT_TRUE(a == b) << "vblank " << i << " of the main loop (demo frame " << a.counter << "): RAM 0x"
                            << std::hex << a.ram_crc << "/0x" << b.ram_crc << " VRAM 0x" << a.vram_crc << "/0x"
                            << b.vram_crc << std::dec << " cycles " << a.cycles << "/" << b.cycles;
        if (!(a == b)) {
            int shown = 0;
            for (size_t k = 0; k < 0x200000 && shown < 40; ++k)
                if (plain.first_ram[k] != native.first_ram[k]) {
                    std::printf("diff at 0x%06zX: %02X %02X\n", k, plain.first_ram[k], native.first_ram[k]);
                    ++shown;
                }
            break;
        }
    }
    overlay_runtime_reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::remove_all(fs::path(KELVANE_TEST_EXE_DIR) / "cache" / game_id, ec);
    fs::remove(toml, ec);
}
