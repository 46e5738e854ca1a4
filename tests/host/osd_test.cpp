// The on-screen display's layers, the save-state menu, the present
// screenshots with their PNG writer, the presentation rings and the netplay
// answers of the absent transport.
#include <SDL.h>
#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <tuple>
#include <fstream>
#include <algorithm>
#include <sys/stat.h>
#include <filesystem>
#include <string>
#include <vector>

#include "devices/disc_probe.h"
#include "host/host_state.h"
#include "host/netplay.h"
#include "host/osd.h"
#include "host/osd_font.h"
#include "host/osd_menu.h"
#include "host/present_diag.h"
#include "host/present_layout.h"
#include "host/present_shot.h"
#include "host/services/hash.h"
#include "savestate/rewind.h"
#include "savestate/savestate.h"
#include "savestate/savestate_api.h"
#include "core/kernel.h"

namespace fs = std::filesystem;

namespace {

uint32_t g_ms = 0;
uint32_t fake_ms() { return g_ms; }

fs::path temp_dir(const std::string& name) {
    const fs::path d = fs::temp_directory_path() / ("kelvane_osd_" + std::to_string(getpid())) / name;
    fs::create_directories(d);
    return d;
}

// Writes an ARGB bitmap as a PNG next to the test's files, for a look when
// a pinned checksum no longer matches.
void keep_png(const std::string& name, const uint32_t* px, int w, int h) {
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    for (int i = 0; i < w * h; ++i) {
        rgb[3 * i] = uint8_t(px[i] >> 16);
        rgb[3 * i + 1] = uint8_t(px[i] >> 8);
        rgb[3 * i + 2] = uint8_t(px[i]);
    }
    png_write_file((temp_dir("pictures") / (name + ".png")).c_str(), rgb.data(), uint32_t(w), uint32_t(h));
}

uint32_t crc_of(const uint32_t* px, int w, int h) { return hash_crc32(px, static_cast<size_t>(w) * h * 4); }

class Osd : public ::testing::Test {
protected:
    void SetUp() override {
        g_ms = 1000;
        osd_set_clock(fake_ms);
        osd_reset();
        osd_menu_reset();
    }
    void TearDown() override {
        osd_menu_reset();
        osd_reset();
        osd_set_clock(nullptr);
    }
};

}  // namespace

// Each layer as a bitmap, pinned after a look at it as a PNG.
TEST_F(Osd, LayerBitmapsArePinned) {
    struct Pin {
        const char* name;
        uint32_t crc;
    };
    const uint32_t* px = nullptr;
    int w = 0, h = 0;
    std::vector<std::pair<std::string, uint32_t>> got;

    osd_toast("Saved slot 3", 0);
    ASSERT_TRUE(osd_toast_image(&px, &w, &h));
    EXPECT_EQ(w, 16 * 12 + 8);
    EXPECT_EQ(h, 24);
    got.emplace_back("toast", crc_of(px, w, h));
    keep_png("toast", px, w, h);

    osd_reset();
    osd_set_status("Game 60 FPS  1.00x");
    ASSERT_TRUE(osd_toast_image(&px, &w, &h));
    got.emplace_back("status", crc_of(px, w, h));
    keep_png("status", px, w, h);

    osd_reset();
    osd_volume_set(40);
    osd_volume_change(+5);
    ASSERT_TRUE(osd_volume_image(&px, &w, &h));
    EXPECT_EQ(w, 32);
    EXPECT_EQ(h, 240);
    got.emplace_back("volume", crc_of(px, w, h));
    keep_png("volume", px, w, h);

    for (int slot : {0, 11}) {
        osd_menu_reset();
        osd_menu_set(1, slot);
        ASSERT_TRUE(osd_menu_image(&px, &w, &h));
        EXPECT_EQ(w, 640);
        EXPECT_EQ(h, 480);
        got.emplace_back("menu" + std::to_string(slot), crc_of(px, w, h));
        keep_png("menu" + std::to_string(slot), px, w, h);
    }
    const Pin pins[] = {{"toast", 0xB747BF9Fu}, {"status", 0x1A006BD5u}, {"volume", 0x40898D2Eu},
                        {"menu0", 0x1BCB70C2u}, {"menu11", 0x1B98A0B6u}};
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i].second, pins[i].crc) << std::hex << got[i].first << " 0x" << got[i].second;
}

// Every text the OSD can show is drawn with glyphs of its own, never the
// '?' that stands in for a missing one: the toasts and status lines of the
// host, rewind and the save-state menu, from their producers where a test
// can reach them.
TEST_F(Osd, EveryTextHasItsGlyphs) {
    const uint32_t* px = nullptr;
    int w = 0, h = 0;
    auto shown_whole = [&](const std::string& what) {
        const uint32_t before = osd_missing_glyphs();
        EXPECT_TRUE(osd_toast_image(&px, &w, &h)) << what;
        EXPECT_EQ(osd_missing_glyphs(), before) << what;
    };
    // Rewind's own toast, with its em dash, as the rewind hotkey shows it
    // while rewind is off.
    static const SavestateHostHooks hooks{nullptr, nullptr, nullptr, osd_toast, osd_glyph, nullptr};
    savestate_set_host_hooks(&hooks);
    rewind_set_enabled(0);
    rewind_toggle_view();
    shown_whole("rewind off");
    EXPECT_EQ(w, 16 * 37 + 8);  // 37 characters, the dash one of them
    keep_png("rewind_off", px, w, h);
    // The dash is a bar across the middle of its cell, not a '?'.
    const int dash = 16 * 14 + 4;
    EXPECT_EQ(px[10 * w + dash + 8], 0xFFFFFFFFu);
    EXPECT_EQ(px[4 * w + dash + 8], 0xFF202020u);
    savestate_set_host_hooks(nullptr);
    // An empty slot asked for from the menu.
    osd_menu_toggle(SDLK_F7);
    osd_menu_key('l', 0, 0, false);
    shown_whole("empty slot");
    const uint32_t before_menu = osd_missing_glyphs();
    ASSERT_TRUE(osd_menu_image(&px, &w, &h));
    EXPECT_EQ(osd_missing_glyphs(), before_menu) << "menu";
    osd_menu_key(SDLK_ESCAPE, 0, 0, false);
    // The texts whose producers need a running machine.
    for (const char* text : {"Rewind loaded", "Rewind", "Rewind (no snaps yet)", "FPS readout on", "FPS readout off",
                             "Save states closed", "Loaded slot 12", "Load failed slot 1", "Saved slot 3",
                             "Save failed slot 3", "Game 60 FPS  1.00x"}) {
        osd_toast(text, 0);
        shown_whole(text);
    }
    // A text cut at the length limit never splits a character in two.
    const std::string long_dashes(60, '-');
    osd_toast((long_dashes + "\xe2\x80\x94\xe2\x80\x94\xe2\x80\x94").c_str(), 0);
    shown_whole("cut");
    EXPECT_EQ(w, 16 * 61 + 8);
    // What the font lacks is still counted.
    const uint32_t before = osd_missing_glyphs();
    osd_toast("\xe2\x98\x83", 0);
    ASSERT_TRUE(osd_toast_image(&px, &w, &h));
    EXPECT_EQ(osd_missing_glyphs(), before + 1);
}

// g, j, p, q and y hang below the baseline (the bottom of the letters
// without a descender) by a glyph row, so "running natively" never reads
// as "runnin9 nativel9"; the other letters stay on it. The toast's text is
// drawn two pixels a glyph pixel, from 4 pixels in.
TEST_F(Osd, DescendersHangBelowTheBaseline) {
    const uint32_t* px = nullptr;
    int w = 0, h = 0;
    // The lowest image row holding text in character cell `i`.
    auto bottom = [&](int i) {
        int last = -1;
        for (int y = 0; y < h; ++y)
            for (int x = 16 * i + 4; x < 16 * i + 20; ++x)
                if (px[y * w + x] == 0xFFFFFFFFu) last = y;
        return last;
    };
    const std::string text = "gjpqy acenorsuvwxz";
    osd_toast(text.c_str(), 0);
    ASSERT_TRUE(osd_toast_image(&px, &w, &h));
    keep_png("descenders", px, w, h);
    const int baseline = 4 + 2 * 6 + 1;  // glyph row 6, its lower pixel row
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ' ') continue;
        const bool descender = std::string("gjpqy").find(text[i]) != std::string::npos;
        EXPECT_EQ(bottom(static_cast<int>(i)), descender ? baseline + 2 : baseline) << text[i];
    }
    // The toast of the overlay compile, as the player sees it.
    osd_toast("Overlay compiled: running natively", 0);
    ASSERT_TRUE(osd_toast_image(&px, &w, &h));
    keep_png("running_natively", px, w, h);
    EXPECT_EQ(crc_of(px, w, h), 0xE8B46BBCu) << std::hex << crc_of(px, w, h);
}

TEST_F(Osd, ToastsExpireAndTheStatusLineComesBack) {
    const uint32_t* px = nullptr;
    int w = 0, h = 0;
    // Zero or negative times show for two seconds; empty text changes nothing.
    osd_toast("x", -5);
    osd_toast("", 1000);
    EXPECT_TRUE(osd_toast_visible());
    g_ms += 1999;
    EXPECT_TRUE(osd_toast_visible());
    g_ms += 1;
    EXPECT_FALSE(osd_toast_visible());
    // Until one more present acknowledges the erase, the OSD stays active.
    EXPECT_TRUE(osd_active());
    osd_ack_cleared();
    EXPECT_FALSE(osd_active());

    // A status line set under a toast shows as soon as the toast ends.
    osd_set_status("Game 30 FPS  0.50x");
    osd_toast(std::string(100, 'a').c_str(), 500);
    ASSERT_TRUE(osd_toast_image(&px, &w, &h));
    EXPECT_EQ(w, 16 * 63 + 8);  // 63 characters kept
    g_ms += 500;
    ASSERT_TRUE(osd_toast_image(&px, &w, &h));
    EXPECT_EQ(w, 16 * 18 + 8);
    osd_set_status(nullptr);
    EXPECT_FALSE(osd_toast_image(&px, &w, &h));
    EXPECT_EQ(px, nullptr);

    // The volume stays within 0..100 and its bar shows for two seconds.
    osd_volume_set(0);
    EXPECT_EQ(osd_volume_change(-5), 0);
    EXPECT_TRUE(osd_volume_visible());
    g_ms += 2000;
    EXPECT_FALSE(osd_volume_visible());
    osd_volume_set(100);
    EXPECT_EQ(osd_volume_change(+5), 100);
}

// The cheat menu's status line is 43 characters, wider than a 640-pixel
// picture at 16 pixels a glyph: the software presenter narrows it to end at
// the picture's right edge, so the selected cheat's "[ON]" flag is drawn.
TEST_F(Osd, AStatusLineWiderThanThePictureShowsItsEnd) {
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, 640, 480, 32, SDL_PIXELFORMAT_ARGB8888);
    ASSERT_NE(surface, nullptr) << SDL_GetError();
    SDL_Renderer* renderer = SDL_CreateSoftwareRenderer(surface);
    ASSERT_NE(renderer, nullptr) << SDL_GetError();
    const auto white_columns = [&](const char* status, const char* picture) {
        osd_set_status(status);
        SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
        SDL_RenderClear(renderer);
        osd_composite(renderer);
        SDL_RenderPresent(renderer);
        keep_png(picture, static_cast<const uint32_t*>(surface->pixels), 640, 480);
        // Columns in the last 56 pixels with a lit glyph pixel in the line.
        int lit = 0;
        for (int x = 584; x < 640; ++x) {
            bool any = false;
            for (int y = 8; y < 32; ++y)
                any |= (static_cast<const uint32_t*>(surface->pixels)[y * (surface->pitch / 4) + x] & 0xFFFFFFu) ==
                       0xFFFFFFu;
            lit += any ? 1 : 0;
        }
        return lit;
    };
    // The spaces of the padded label fill those columns until the flag.
    EXPECT_GE(white_columns("  6/9 RAM White square                 [ON]", "status_wide"), 16);
    EXPECT_EQ(white_columns("  6/9 RAM White square", "status_short"), 0) << "a line that fits keeps its place";
    osd_reset();
    SDL_DestroyRenderer(renderer);
    SDL_FreeSurface(surface);
}

// The volume bar fills from the bottom: 232 rows at 100, (232 + 50) / 100
// rows at 1.
TEST_F(Osd, VolumeBarFill) {
    struct Case {
        int volume, rows;
    } cases[] = {{100, 232}, {1, 2}, {0, 0}, {50, 116}};
    for (const Case& c : cases) {
        osd_volume_set(c.volume);
        osd_volume_change(0);
        const uint32_t* px = nullptr;
        int w = 0, h = 0;
        ASSERT_TRUE(osd_volume_image(&px, &w, &h));
        int filled = 0;
        for (int y = 4; y < 236; ++y) filled += px[y * 32 + 16] == 0xFFFFFFFFu;
        EXPECT_EQ(filled, c.rows) << c.volume;
    }
}

TEST_F(Osd, MenuNavigationFromKeysAndPad) {
    osd_menu_toggle(SDLK_F7);
    ASSERT_TRUE(osd_menu_open());
    struct Key {
        int key;
        int slot;  // selected slot after it
    } keys[] = {
        {SDLK_F7, 0},     // the opening key is ignored until released
        {SDLK_UP, 11},    // wraps down to the last slot
        {SDLK_DOWN, 0},   // and back
        {'5', 4},  {'0', 9}, {'-', 10}, {'=', 11},
        {SDLK_RIGHT, 0},  // wraps
        {SDLK_LEFT, 11},
    };
    for (const Key& k : keys) {
        osd_menu_key(k.key, 0, 0, false);
        EXPECT_EQ(osd_menu_slot(), k.slot) << k.key;
    }
    // A repeat changes nothing.
    osd_menu_key(SDLK_DOWN, 0, 0, true);
    EXPECT_EQ(osd_menu_slot(), 11);
    // Loading an empty slot keeps the menu open with a toast.
    osd_menu_key('2', 0, 0, false);
    osd_menu_key('l', 0, 0, false);
    EXPECT_TRUE(osd_menu_open());
    EXPECT_TRUE(osd_toast_visible());
    // Escape closes it.
    osd_menu_key(SDLK_ESCAPE, 0, 0, false);
    EXPECT_FALSE(osd_menu_open());

    // The pad: a held direction steps at once, then every 160 ms; the chord
    // that opened the menu does not close it until it is released and
    // pressed again.
    static OsdPadState pad;
    pad = OsdPadState{};
    osd_menu_set_pad_reader([](OsdPadState* out) { *out = pad; });
    pad.present = true;
    pad.chord = true;
    osd_menu_toggle(0);
    osd_menu_set(1, 0);
    osd_menu_pad(0);
    EXPECT_TRUE(osd_menu_open());
    pad.chord = false;
    pad.down = true;
    struct Tick {
        uint32_t ms;
        int slot;
    } ticks[] = {{10, 1}, {100, 1}, {169, 1}, {170, 2}, {330, 3}};
    for (const Tick& t : ticks) {
        osd_menu_pad(t.ms);
        EXPECT_EQ(osd_menu_slot(), t.slot) << t.ms;
    }
    pad.up = true;  // up and down together step down
    osd_menu_pad(500);
    EXPECT_EQ(osd_menu_slot(), 4);
    pad.up = pad.down = false;
    pad.chord = true;
    osd_menu_pad(600);
    EXPECT_FALSE(osd_menu_open());
    osd_menu_set_pad_reader(nullptr);
}

// A slot whose name holds something no load can take (a pipe, a folder, a
// link loop or to nothing, 0 bytes) says so on its card, not "NEW SLOT",
// and Return hands it to the loader, which names the file and why as a
// start-up load does; a missing file is "NEW SLOT" and "Slot N is empty".
// A state with a damaged thumbnail shows its date beside the NEW
// placeholder, as a missing or invalid thumbnail always does.
TEST_F(Osd, ASlotThatHoldsNoLoadableStateSaysWhatItIs) {
    const fs::path root = temp_dir("menu_slots");
    fs::remove_all(root);
    savestate_reset();
    savestate_configure(root.c_str(), 0x1234, 0xABCD, "openbios", 0);
    kernel_set_hle_scheduler_default(1);
    auto write = [](const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    };
    write(savestate_slot_path(1), "");
    ASSERT_EQ(::mkfifo(savestate_slot_path(2).c_str(), 0600), 0);
    fs::create_directory(savestate_slot_path(3));
    fs::create_symlink(fs::path(savestate_slot_path(4)).filename(), savestate_slot_path(4));
    fs::create_symlink("gone.pst", savestate_slot_path(5));
    write(savestate_slot_path(6), "a state");
    write(savestate_thumb_path(6), "PSTH damaged");
    std::time_t when = 0;
    ASSERT_TRUE(savestate_slot_mtime(6, &when));
    std::tm local{};
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", localtime_r(&when, &local));
    const struct {
        int slot;
        std::string text;
        bool loads;  // Return stages a load
    } rows[] = {
        {0, "NEW SLOT", false},
        {1, "CANNOT LOAD: 0 bytes", true},
        {2, "CANNOT LOAD: a pipe (FIFO)", true},
        {3, "CANNOT LOAD: a directory", true},
        {4, "CANNOT LOAD: a link loop", true},
        {5, "CANNOT LOAD: a link to nothing", true},
        {6, date, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        osd_menu_toggle(SDLK_F7);
        osd_menu_forget_opening_key();
        osd_menu_set(1, r.slot);
        const uint32_t* px = nullptr;
        int w = 0, h = 0;
        ASSERT_TRUE(osd_menu_image(&px, &w, &h));
        keep_png("menu_slot" + std::to_string(r.slot), px, w, h);
        // The selected card's date line against the text drawn alone on
        // the card's colour.
        const int first = std::clamp(r.slot - 1, 0, 9), y0 = 58 + 114 * (r.slot - first);
        std::vector<uint32_t> want(size_t(w) * h, 0xFF2B2830u);
        osd_draw_text(OsdCanvas{want.data(), w, h}, 306, y0 + 42, r.text.c_str(), 0xFFFFFFFFu, 1, true);
        int differing = 0;
        for (int y = y0 + 38; y < y0 + 54; ++y)
            for (int x = 300; x < 610; ++x) differing += px[y * w + x] != want[size_t(y) * w + x];
        EXPECT_EQ(differing, 0);
        if (r.slot == 6) {
            // The NEW placeholder in the thumbnail area.
            std::vector<uint32_t> placeholder(size_t(w) * h, 0xFF242A35u);
            osd_draw_text(OsdCanvas{placeholder.data(), w, h}, 197, y0 + 46, "NEW", 0xFF707887u, 1, true);
            int off = 0;
            for (int y = y0 + 40; y < y0 + 60; ++y)
                for (int x = 190; x < 230; ++x) off += px[y * w + x] != placeholder[size_t(y) * w + x];
            EXPECT_EQ(off, 0);
        }
        osd_menu_key(SDLK_RETURN, 0, 0, false);
        EXPECT_EQ(savestate_request_pending(), r.loads ? 1 : 0);
        EXPECT_EQ(osd_menu_open(), !r.loads) << "an accepted load closes the menu";
        EXPECT_TRUE(osd_toast_visible() || r.loads);
        savestate_reset();
        savestate_configure(root.c_str(), 0x1234, 0xABCD, "openbios", 0);
        if (osd_menu_open()) osd_menu_toggle(0);
        osd_reset();
    }
    // The toasts count from 1, the save-state lines from 0: a line ties the
    // toast to the slot and file those lines name.
    for (const auto& [load, ok, toast] : {std::tuple{1, 0, "Load failed slot 2"}, std::tuple{0, 1, "Saved slot 2"}}) {
        testing::internal::CaptureStderr();
        osd_savestate_result(load, 1, ok);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("kelvane: \"") + toast + "\" is save-state slot 1 (" + savestate_slot_path(1) + ")\n");
    }
    kernel_set_hle_scheduler_default(0);
    savestate_reset();
    fs::remove_all(root);
}

// The rewind strip takes presses as they happen: a tap pressed and released
// between two reads of the held keys still steps, and the pad's d-pad and
// buttons work like the arrow keys, Return and Escape.
TEST(RewindStripInput, TapsAndThePadArePresses) {
    rewind_reset_settings();
    rewind_set_enabled(1);
    rewind_init(0, 0);
    ASSERT_EQ(rewind_active(), 1);
    for (uint32_t k = 10; k <= 100; k += 10) rewind_add_thumb_for_test(k, 0xFF000000u | k);
    rewind_toggle_view();
    ASSERT_TRUE(rewind_view_open());
    ASSERT_EQ(rewind_selection(), 9);
    auto key = [](SDL_Scancode code) {
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.keysym.scancode = code;
        return e;
    };
    auto button = [](int b) {
        SDL_Event e{};
        e.type = SDL_CONTROLLERBUTTONDOWN;
        e.cbutton.button = static_cast<uint8_t>(b);
        return e;
    };
    uint32_t now = 1000;
    // Six quick taps: each one is up again before the held keys are read.
    for (int i = 0; i < 6; ++i) {
        frame_rewind_event(key(SDL_SCANCODE_LEFT), now);
        rewind_view_input(false, false, false, false, now += 16);
    }
    EXPECT_EQ(rewind_selection(), 3);
    // A press still held when the keys are read counts once.
    frame_rewind_event(key(SDL_SCANCODE_RIGHT), now);
    rewind_view_input(false, true, false, false, now += 16);
    rewind_view_input(false, false, false, false, now += 16);
    EXPECT_EQ(rewind_selection(), 4);
    // The d-pad steps both ways, a repeat of a held key does not.
    frame_rewind_event(button(SDL_CONTROLLER_BUTTON_DPAD_RIGHT), now);
    frame_rewind_event(button(SDL_CONTROLLER_BUTTON_DPAD_RIGHT), now);
    frame_rewind_event(button(SDL_CONTROLLER_BUTTON_DPAD_LEFT), now);
    SDL_Event repeat = key(SDL_SCANCODE_LEFT);
    repeat.key.repeat = 1;
    frame_rewind_event(repeat, now);
    rewind_view_input(false, false, false, false, now += 16);
    EXPECT_EQ(rewind_selection(), 5);
    // A quick Return loads the selected snapshot; B closes, A loads.
    frame_rewind_event(key(SDL_SCANCODE_RETURN), now);
    EXPECT_FALSE(rewind_view_open());
    EXPECT_EQ(rewind_pending_load(), 60);
    rewind_shutdown();
    rewind_init(0, 0);
    for (uint32_t k = 10; k <= 30; k += 10) rewind_add_thumb_for_test(k, 0xFF000000u | k);
    rewind_toggle_view();
    frame_rewind_event(button(SDL_CONTROLLER_BUTTON_B), now);
    EXPECT_FALSE(rewind_view_open());
    EXPECT_EQ(rewind_pending_load(), -1);
    rewind_toggle_view();
    frame_rewind_event(button(SDL_CONTROLLER_BUTTON_A), now);
    EXPECT_EQ(rewind_pending_load(), 30);
    rewind_shutdown();
    rewind_reset_settings();
}

TEST(PngWriter, StoredBlocksDecodeAndAFailedWriteLeavesNoFile) {
    const fs::path dir = temp_dir("png");
    // 640 x 480: 922,080 bytes of rows, 15 stored blocks.
    std::vector<uint8_t> rgb(640 * 480 * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 7);
    const fs::path big = dir / "big.png";
    ASSERT_EQ(png_write_file(big.c_str(), rgb.data(), 640, 480), 1);
    EXPECT_EQ(fs::file_size(big), 8 + 25 + 12 + (2 + 922080 + 5 * 15 + 4) + 12);
    int w = 0, h = 0, n = 0;
    stbi_uc* back = stbi_load(big.c_str(), &w, &h, &n, 3);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    EXPECT_EQ(0, std::memcmp(back, rgb.data(), rgb.size()));
    stbi_image_free(back);

    const uint8_t one[3] = {1, 2, 3};
    const fs::path small = dir / "one.png";
    ASSERT_EQ(png_write_file(small.c_str(), one, 1, 1), 1);
    back = stbi_load(small.c_str(), &w, &h, &n, 3);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back[2], 3);
    stbi_image_free(back);

    // A full disk (a file-size limit stands in for it): the write fails,
    // nothing is left and an older picture of that name stays whole.
    const fs::path kept = dir / "kept.png";
    ASSERT_EQ(png_write_file(kept.c_str(), one, 1, 1), 1);
    const auto before = fs::file_size(kept);
    EXPECT_EXIT(
        {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit lim;
            lim.rlim_cur = lim.rlim_max = 4096;
            setrlimit(RLIMIT_FSIZE, &lim);
            std::_Exit(png_write_file(kept.c_str(), rgb.data(), 640, 480) == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(fs::file_size(kept), before);
    for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().extension(), ".png") << e.path();
    EXPECT_EQ(png_write_file((dir / "no-such-dir" / "x.png").c_str(), one, 1, 1), 0);
}

TEST(PresentShot, ARequestIsServedFromTheRenderedPicture) {
    // Headless: no request is taken.
    EXPECT_EQ(frame_request_present_shot("/tmp/x.png"), 0);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    g_front.window = SDL_CreateWindow("t", 0, 0, 64, 48, 0);
    SDL_Renderer* r = SDL_CreateRenderer(g_front.window, -1, SDL_RENDERER_SOFTWARE);
    ASSERT_NE(r, nullptr);
    SDL_SetRenderDrawColor(r, 10, 200, 30, 255);
    SDL_RenderClear(r);
    const fs::path dir = temp_dir("shot");
    const uint32_t seq = frame_present_shot_seq();
    // Two requests before a present: only the second is written.
    EXPECT_EQ(frame_request_present_shot((dir / "first.png").c_str()), 1);
    EXPECT_EQ(frame_request_present_shot((dir / "second.png").c_str()), 1);
    frame_serve_present_shot(r);
    EXPECT_EQ(frame_present_shot_seq(), seq + 1);
    EXPECT_EQ(frame_present_shot_ok(), 1);
    EXPECT_FALSE(fs::exists(dir / "first.png"));
    int w = 0, h = 0, n = 0;
    stbi_uc* back = stbi_load((dir / "second.png").c_str(), &w, &h, &n, 3);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 48);
    EXPECT_EQ(back[0], 10);
    EXPECT_EQ(back[1], 200);
    EXPECT_EQ(back[2], 30);
    stbi_image_free(back);
    // A path that cannot be written: the sequence still moves, the result
    // says so.
    EXPECT_EQ(frame_request_present_shot((dir / "no-such-dir" / "x.png").c_str()), 1);
    frame_serve_present_shot(r);
    EXPECT_EQ(frame_present_shot_seq(), seq + 2);
    EXPECT_EQ(frame_present_shot_ok(), 0);
    SDL_DestroyRenderer(r);
    SDL_DestroyWindow(g_front.window);
    g_front.window = nullptr;
    SDL_Quit();
}

TEST(PresentDiag, LatencyRingJson) {
    static uint64_t ticks = 0;
    diag_latency_set_clock([] { return ticks; }, 1000000);  // one tick a microsecond
    diag_latency_reset();
    for (int f = 0; f < 100; ++f) {
        ticks = 5000 + 10000ull * f;  // a stamp of 0 would mean "not stamped"
        diag_latency_begin();
        ticks += 1000;
        if (f != 3) diag_frame_stamp(1);  // frame 3 was never paced
        ticks += 500;
        diag_frame_stamp(2);
        ticks += 200;
        diag_frame_stamp(3);
    }
    char out[65536];
    const int n = diag_latency_frames_json(out, sizeof out, 300);
    const std::string text(out, n);
    size_t objects = 0;
    for (size_t at = 0; (at = text.find("{\"f\":", at)) != std::string::npos; ++at) ++objects;
    EXPECT_EQ(objects, 100u);
    EXPECT_EQ(text.rfind("[{\"f\":0,\"input\":0.0,\"paced\":1000.0,\"swap_begin\":1500.0,\"swap_end\":1700.0}", 0), 0u)
        << text.substr(0, 120);
    EXPECT_NE(text.find("{\"f\":3,\"input\":30000.0,\"paced\":-1.0,"), std::string::npos);
    EXPECT_EQ(text.back(), ']');
    diag_latency_summary_json(out, sizeof out, 0);
    EXPECT_NE(std::string(out).find("\"frame_period\":{\"mean_us\":10000.0,\"min_us\":10000.0,\"max_us\":10000.0"),
              std::string::npos)
        << out;
    EXPECT_NE(std::string(out).find("\"swap_block\":{\"mean_us\":200.0"), std::string::npos) << out;
    diag_latency_set_clock(nullptr, 0);

    // The present ring keeps 4,096 entries.
    for (int i = 0; i < 5000; ++i) frame_present_ring_push(3, 320, 240, 320);
    PresentRingEntry e{};
    EXPECT_FALSE(frame_present_read(frame_present_count() - 4097, &e));
    EXPECT_TRUE(frame_present_read(frame_present_count() - 4096, &e));
    EXPECT_EQ(e.width, 320);
}

TEST(Netplay, FixedAnswersAndDiscPolicy) {
    EXPECT_EQ(netplay_slot_count(8, 0, 5, 4), 2);
    EXPECT_EQ(netplay_slot_count(0, 3, 0, 1), 2);
    EXPECT_STREQ(netplay_transport(), "none");
    EXPECT_EQ(netplay_timeout_ms(), 1500);
    EXPECT_EQ(netplay_local_slot(), -1);
    char text[8];
    int a = 7, b = 7;
    netplay_status(text, sizeof text, &a, &b);
    EXPECT_STREQ(text, "off");
    EXPECT_EQ(a + b, 0);
    NetplayDiscPolicy base;
    base.required_tracks = 3;
    base.required_fingerprint = "base";
    netplay_set_disc_requirements(base, {{"game", "fp-game"}, {"Other", ""}});
    EXPECT_EQ(setup_netplay_disc_policy("/discs/game.bin").required_fingerprint, "fp-game");
    EXPECT_EQ(setup_netplay_disc_policy("/discs/GAME.cue").required_fingerprint, "fp-game");
    EXPECT_EQ(setup_netplay_disc_policy("/discs/other.bin").required_fingerprint, "base");
    EXPECT_EQ(setup_netplay_disc_policy("/discs/other.bin").required_tracks, 3);
}
