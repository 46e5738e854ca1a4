// The demo's mod packages through the whole program: each is installed into
// the mods folder beside the program, enabled, and the demo booted headless
// in this process. The executable patch shows in guest RAM and the picture,
// the disc patch and the overlay in what the drive delivered, a save-state
// load of an unpatched state gets the patch again, a mismatching guard boots
// the stock game with its message, and a derived disc is decoded and mounted.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/setup_paths.h"
#include "core/dispatch.h"
#include "core/memory.h"
#include "demo_in_process.h"
#include "devices/cdrom.h"
#include "gpu/gpu.h"
#include "host/host_state.h"
#include "host/services/diag.h"
#include "host/services/hash.h"
#include "mods/mod_manager.h"
#include "mods/mods_fixture.h"
#include "psx_runtime.h"
#include "savestate/savestate.h"
#include "savestate/savestate_api.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kCounterOffset = 0x1F0000;  // the demo's frame counter
constexpr uint32_t kMarkerOffset = 0x1F0004;
constexpr uint32_t kMarker = 0x44454D4F;  // "DEMO": the main loop runs
constexpr uint32_t kSaveAt = 10;          // before the second overlay is copied in
constexpr uint32_t kShotAt = 60;
constexpr uint64_t kFrameLimit = 1500;
constexpr uint32_t kOverlayAddress = 0x1E0000;

// The displayed picture after the demo's 60th frame (raw VRAM words of the
// display area), pinned after looking at it once.
constexpr uint32_t kPinnedRecolourCrc = 0x9493BC61;
constexpr uint32_t kPinnedDerivedCrc = 0x22AA2395;

struct DemoRun {
    enum Phase { kBoot, kSaving, kRun, kLoading, kDone } phase = kBoot;
    bool save_early = false;   // save slot 0 at demo frame kSaveAt
    bool load_after = false;   // load slot 0 after the picture is taken
    uint32_t crc = 0;
    std::vector<uint8_t> rgb;
    int width = 0, height = 0;
    std::vector<uint8_t> colours_at_shot, colours_after_load, overlay_code;
    std::string failure;
} g_run;

// Where the package's patches land, read from its manifest by the test.
uint32_t g_colours_at = 0, g_colours_size = 0;

uint32_t ram_word(uint32_t offset) {
    uint32_t v;
    std::memcpy(&v, mem_ram() + offset, 4);
    return v;
}

std::vector<uint8_t> ram_bytes(uint32_t address, uint32_t n) {
    const uint8_t* p = mem_ram() + (address & 0x1FFFFF);
    return std::vector<uint8_t>(p, p + n);
}

void stop(const std::string& why) {
    if (!why.empty() && g_run.failure.empty()) g_run.failure = why;
    g_run.phase = DemoRun::kDone;
    cpu_request_quit();
}

void take_picture() {
    DisplayArea area{};
    gpu_get_display_area(&area);
    if (area.disabled || area.width <= 0 || area.height <= 0) return stop("display off");
    std::vector<uint16_t> words;
    g_run.rgb.assign(size_t(area.width) * area.height * 3, 0);
    for (int y = 0; y < area.height; ++y)
        for (int x = 0; x < area.width; ++x) {
            words.push_back(gpu_peek_vram(uint32_t(area.x + x), uint32_t(area.y + y)));
            uint8_t* px = &g_run.rgb[(size_t(y) * area.width + x) * 3];
            gpu_display_pixel_rgb(&area, uint32_t(x), uint32_t(y), px, px + 1, px + 2);
        }
    g_run.width = area.width;
    g_run.height = area.height;
    g_run.crc = hash_crc32(words.data(), words.size() * 2);
}

void observe_frame() {
    DemoRun& r = g_run;
    if (host_frame_count >= kFrameLimit) return stop("frame limit reached in phase " + std::to_string(r.phase));
    const bool running = ram_word(kMarkerOffset) == kMarker;
    const uint32_t counter = ram_word(kCounterOffset);
    switch (r.phase) {
    case DemoRun::kBoot:
        if (!running) break;
        if (!r.save_early) {
            r.phase = DemoRun::kRun;
        } else if (counter >= kSaveAt) {
            if (!savestate_request_save(0)) return stop("save refused");
            r.phase = DemoRun::kSaving;
        }
        break;
    case DemoRun::kSaving:
        if (savestate_request_pending()) break;
        if (!savestate_slot_exists(0)) return stop("no slot file");
        r.phase = DemoRun::kRun;
        break;
    case DemoRun::kRun:
        if (counter < kShotAt) break;
        take_picture();
        if (g_colours_size) r.colours_at_shot = ram_bytes(g_colours_at, g_colours_size);
        r.overlay_code = ram_bytes(kOverlayAddress, 0x100);
        if (!r.load_after) return stop("");
        if (!savestate_request_load(0)) return stop("load refused");
        r.phase = DemoRun::kLoading;
        break;
    case DemoRun::kLoading:
        if (savestate_request_pending()) break;
        r.colours_after_load = ram_bytes(g_colours_at, g_colours_size);
        return stop("");
    case DemoRun::kDone: break;
    }
}

fs::path work_dir(const std::string& name) {
    const char* t = std::getenv("KELVANE_TEST_TMP");
    return (t && *t ? fs::path(t) : fs::temp_directory_path()) / ("mods_demo_" + std::to_string(getpid())) / name;
}

struct Output {
    int rc = -1;
    std::string out, err;
};

std::string g_program;

// Boots the demo with the program's folder `dir` (its mods folder holds what
// the case installed).
Output run_demo(const fs::path& dir, DemoRun setup, const std::vector<std::string>& args = {}) {
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir);
    // The program looks for its mods folder beside itself.
    g_program = (dir / "psx-runtime").string();
    std::error_code ec;
    // A fresh card each boot: the demo shows how often it was started.
    fs::remove(dir / "card1.mcd", ec);
    fs::create_directories(dir / "bios", ec);
    if (!fs::exists(dir / "bios" / "openbios.bin")) fs::copy_file(KELVANE_GUEST_BIOS, dir / "bios" / "openbios.bin");
    setup_set_module_file_query([] { return g_program; });
    g_run = setup;
    Output o;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    o.rc = run_demo_in_process(dir, observe_frame, args);
    o.err = testing::internal::GetCapturedStderr();
    o.out = testing::internal::GetCapturedStdout();
    setup_set_module_file_query(nullptr);
    fs::current_path(old_cwd);
    mod_manager_init(mod_manager());
    return o;
}

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Installs `archive` into dir/mods and enables the package.
void install(const fs::path& dir, const fs::path& archive, const std::string& id) {
    ModManager store;
    mod_reset_store(store, dir / "mods");
    std::string error;
    ASSERT_TRUE(mod_install_archive(store, archive, nullptr, nullptr, &error)) << error;
    std::ofstream(dir / "mods" / "state.toml") << "format_version = 2\n[[package]]\nid = \"" << id
                                                << "\"\nenabled = true\n";
}

std::string manifest_value(const std::string& manifest, const std::string& key, size_t from = 0) {
    const size_t at = manifest.find("\n" + key + " = ", from);
    if (at == std::string::npos) return {};
    const size_t start = at + key.size() + 4;
    std::string v = manifest.substr(start, manifest.find('\n', start) - start);
    if (!v.empty() && v.front() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

std::vector<uint8_t> hex_bytes(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

void expect_picture(uint32_t pinned, const fs::path& png, const char* what) {
    if (g_run.crc == pinned) return;
    stbi_write_png(png.string().c_str(), g_run.width, g_run.height, 3, g_run.rgb.data(), g_run.width * 3);
    ADD_FAILURE() << what << " picture CRC 0x" << std::hex << g_run.crc << "; written to " << png;
}

class DemoMods : public ::testing::Test {
protected:
    fs::path mods = KELVANE_DEMO_MODS_DIR;
    std::string recolour;
    void SetUp() override {
        ASSERT_TRUE(fs::exists(KELVANE_GUEST_BIOS)) << KELVANE_GUEST_BIOS;
        ASSERT_TRUE(fs::exists(KELVANE_DEMO_TOML)) << KELVANE_DEMO_TOML;
        ASSERT_TRUE(fs::exists(mods / "demo-recolour.psxmod")) << mods;
        recolour = file_text(mods / "manifest-recolour.toml");
        const std::string address = manifest_value(recolour, "address");
        ASSERT_FALSE(address.empty());
        g_colours_at = uint32_t(std::stoul(address, nullptr, 0));
        g_colours_size = uint32_t(hex_bytes(manifest_value(recolour, "expected")).size());
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(work_dir(""), ec);
    }
};

// Every package the demo ships is one archive of the type the launcher's
// Mods page installs (*.psxmod), and installs into an empty store.
TEST_F(DemoMods, EveryShippedPackageIsAnArchiveTheLauncherInstalls) {
    const struct {
        const char* file;
        const char* id;
    } shipped[] = {{"demo-recolour.psxmod", "demo-recolour"},
                   {"demo-derived.psxmod", "demo-derived"},
                   {"demo.cheats.psxmod", "demo.cheats"}};
    for (const auto& p : shipped) {
        SCOPED_TRACE(p.file);
        const fs::path dir = work_dir(std::string("shipped_") + p.id);
        fs::create_directories(dir);
        ModManager store;
        mod_reset_store(store, dir / "mods");
        std::string id, error;
        ASSERT_TRUE(mod_install_archive(store, mods / p.file, &id, nullptr, &error)) << error;
        EXPECT_EQ(id, p.id);
        EXPECT_TRUE(fs::exists(dir / "mods" / "packages" / p.id / "1.0.0" / "manifest.toml"));
    }
}

TEST_F(DemoMods, ExecutableAndDiscPatchesShowAndAStateLoadGetsThemAgain) {
    const fs::path dir = work_dir("recolour");
    fs::create_directories(dir);
    const std::vector<uint8_t> stock = hex_bytes(manifest_value(recolour, "expected"));
    const std::vector<uint8_t> colours = hex_bytes(manifest_value(recolour, "replace"));

    // The stock demo, saved early (before any patch could be in RAM).
    DemoRun stock_run;
    stock_run.save_early = true;
    Output o = run_demo(dir, stock_run);
    ASSERT_EQ(o.rc, 0) << o.err;
    ASSERT_EQ(g_run.failure, "") << o.err;
    const uint32_t stock_crc = g_run.crc;
    EXPECT_EQ(g_run.colours_at_shot, stock);
    const std::vector<uint8_t> stock_overlay = g_run.overlay_code;
    EXPECT_FALSE(fs::exists(dir / "mods" / "state.toml"));  // no mods: nothing written

    install(dir, mods / "demo-recolour.psxmod", "demo-recolour");
    DemoRun modded;
    modded.load_after = true;
    o = run_demo(dir, modded);
    ASSERT_EQ(o.rc, 0) << o.err;
    ASSERT_EQ(g_run.failure, "") << o.err;
    EXPECT_NE(o.out.find("kelvane: applied mod plan "), std::string::npos) << o.out;
    EXPECT_EQ(o.err.find("rejected"), std::string::npos) << o.err;
    // The executable patch in RAM, the disc patch in the overlay code the
    // demo read from the disc (its square's colour load, now orange).
    EXPECT_EQ(g_run.colours_at_shot, colours);
    const std::string square_stock = manifest_value(recolour, "expected", recolour.find("square-colour\"\ntarget"));
    const std::string square_new = manifest_value(recolour, "replace", recolour.find("square-colour\"\ntarget"));
    const std::vector<uint8_t>& code = g_run.overlay_code;
    const auto contains = [&code](const std::vector<uint8_t>& b) {
        return std::search(code.begin(), code.end(), b.begin(), b.end()) != code.end();
    };
    EXPECT_TRUE(contains(hex_bytes(square_new)));
    EXPECT_FALSE(contains(hex_bytes(square_stock)));
    const std::vector<uint8_t> stock_square = hex_bytes(square_stock);
    EXPECT_TRUE(std::search(stock_overlay.begin(), stock_overlay.end(), stock_square.begin(), stock_square.end()) !=
                stock_overlay.end());
    EXPECT_NE(g_run.crc, stock_crc);
    expect_picture(kPinnedRecolourCrc, dir / "recolour.png", "recolour");
    // The stock state loaded over the patched game: the patch is written
    // again.
    EXPECT_NE(o.out.find(" after savestate restore\n"), std::string::npos) << o.out << o.err;
    EXPECT_EQ(g_run.colours_after_load, colours);
    EXPECT_NE(file_text(dir / "mods" / "state.toml").find("demo-recolour"), std::string::npos);
}

// A plan made for another build of the game: the executable guard refuses
// every patch, the disc guard switches sector patching off, and the demo
// runs unmodified.
TEST_F(DemoMods, MismatchingGuardsBootTheStockGame) {
    const fs::path dir = work_dir("mismatch");
    fs::create_directories(dir);
    Output o = run_demo(dir, DemoRun{});
    ASSERT_EQ(g_run.failure, "") << o.err;
    const uint32_t stock_crc = g_run.crc;
    const std::vector<uint8_t> stock = g_run.colours_at_shot;

    std::string manifest = recolour;
    // Expect other bytes than the stock ones, in RAM and on the disc.
    const std::string colours = manifest_value(manifest, "expected");
    manifest.replace(manifest.find(colours), 2, colours.substr(0, 1) == "0" ? "11" : "00");
    const size_t square = manifest.find("expected", manifest.find("square-colour\"\ntarget"));
    manifest.replace(square + 12, 2, manifest.substr(square + 12, 2) == "00" ? "11" : "00");
    // Without its overlay: only the guarded patches remain.
    const std::string no_overlay = manifest.substr(0, manifest.find("[[overlay]]"));
    const std::vector<uint8_t> archive = build_zip({ZipSpec("manifest.toml", bytes_of(no_overlay), 8)});
    std::ofstream(dir / "mismatch.zip", std::ios::binary)
        .write(reinterpret_cast<const char*>(archive.data()), std::streamsize(archive.size()));
    install(dir, dir / "mismatch.zip", "demo-recolour");
    o = run_demo(dir, DemoRun{});
    ASSERT_EQ(o.rc, 0) << o.err;
    ASSERT_EQ(g_run.failure, "") << o.err;
    EXPECT_NE(o.err.find(" rejected at 0x"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("(expected-byte guard failed; booting unmodified)\n"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("(expected-byte guard failed; disc overlay disabled)\n"), std::string::npos) << o.err;
    EXPECT_EQ(o.out.find("applied mod plan"), std::string::npos) << o.out;
    EXPECT_EQ(g_run.colours_at_shot, stock);
    EXPECT_EQ(g_run.crc, stock_crc);
}

TEST_F(DemoMods, ADerivedDiscIsDecodedOnceAndMountedInPlaceOfTheStockOne) {
    const fs::path dir = work_dir("derived");
    fs::create_directories(dir);
    install(dir, mods / "demo-derived.psxmod", "demo-derived");
    const uint64_t cd_audio_before = cdrom_state().cdda_sectors;
    Output o = run_demo(dir, DemoRun{});
    ASSERT_EQ(o.rc, 0) << o.err;
    ASSERT_EQ(g_run.failure, "") << o.err;
    EXPECT_NE(o.out.find("kelvane: building derived disc for demo-derived...\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("kelvane: cached derived disc "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("; mounting private mod cache "), std::string::npos) << o.out;
    expect_picture(kPinnedDerivedCrc, dir / "derived.png", "derived");
    // Mounted through a cue sheet of its own: the disc's audio track plays.
    EXPECT_GE(cdrom_state().cdda_sectors - cd_audio_before, 40u);
    const uint32_t first = g_run.crc;

    // The second boot finds the image in the cache.
    o = run_demo(dir, DemoRun{});
    ASSERT_EQ(g_run.failure, "") << o.err;
    EXPECT_EQ(o.out.find("building derived disc"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("; mounting private mod cache "), std::string::npos) << o.out;
    EXPECT_EQ(g_run.crc, first);
}

// The same package with the disc chosen as the demo's CHD (the same disc,
// compressed: its sectors are the .bin's, which the package targets): the
// derived disc is made from those sectors and mounted with the disc's
// tracks, so the picture is the derived one and the audio track plays.
TEST_F(DemoMods, ADerivedDiscIsMadeFromACompressedStockDisc) {
    const fs::path dir = work_dir("derived_chd");
    fs::create_directories(dir);
    const fs::path chd = fs::path(KELVANE_DEMO_TOML).parent_path() / "demo" / "demo.chd";
    ASSERT_TRUE(fs::exists(chd)) << chd;
    install(dir, mods / "demo-derived.psxmod", "demo-derived");
    const uint64_t cd_audio_before = cdrom_state().cdda_sectors;
    Output o = run_demo(dir, DemoRun{}, {"--disc", chd.string()});
    ASSERT_EQ(o.rc, 0) << o.err;
    ASSERT_EQ(g_run.failure, "") << o.err;
    EXPECT_NE(o.out.find("kelvane: stock disc remains " + chd.string() + "; mounting private mod cache "),
              std::string::npos)
        << o.out;
    expect_picture(kPinnedDerivedCrc, dir / "derived_chd.png", "derived from the CHD");
    EXPECT_GE(cdrom_state().cdda_sectors - cd_audio_before, 40u);
    // Nothing but the image and its sheet stays in the cache.
    std::vector<std::string> cache;
    for (const auto& e : fs::directory_iterator(dir / "mods" / "cache")) cache.push_back(e.path().extension());
    std::sort(cache.begin(), cache.end());
    EXPECT_EQ(cache, (std::vector<std::string>{".bin", ".cue"}));
}

}  // namespace
