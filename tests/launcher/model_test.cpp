// The launcher's model, theme and shared utilities, without a window.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "config/setup_bios.h"
#include "launcher/launcher.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_platform.h"
#include "launcher/launcher_theme.h"
#include "launcher/launcher_ui.h"

namespace fs = std::filesystem;

namespace {

// A descriptor the way this host fills it (psx profile, the host's gates).
LauncherDescriptor psx_descriptor() {
    LauncherDescriptor d{};
    d.console_name = "PLAYSTATION";
    d.system_id = "psx";
    d.media_noun = "Disc";
    d.player_ports = 2;
    d.controller_caps[0] = d.controller_caps[1] = 1;
    d.offers_window_size = d.offers_renderer = d.offers_supersampling = d.offers_antialiasing = 1;
    d.offers_texture_filter = d.offers_screen_model = d.offers_audio_quality = 1;
    d.capability13 = d.capability14 = 1;
    d.offers_rewind = d.offers_vsync = d.offers_fmv_filter = d.offers_perspective_textures = 1;
    // The array is static because the returned descriptor keeps a bare pointer to it, so the names
    // must outlive this function.
    static const char* const kRenderers[] = {"Software", "OpenGL (Recommended)", "Vulkan"};
    d.renderer_names = kRenderers;
    // Three names are listed but the count is 2, so index 2 is out of range. The settings test
    // relies on this when it expects renderer 2 to come back as 1.
    d.renderer_count = 2;
    return d;
}

// Builds a fresh model and runs model_init on it. Note the swapped order: this helper takes the
// descriptor first, while model_init takes the settings first. When a test uses the result without
// storing it, the model lives until the end of that full expression, which is long enough to read
// a field from it.
std::unique_ptr<LauncherModel> init(const LauncherDescriptor* d, const LauncherHostSettings* s = nullptr,
                                    const char* media = nullptr) {
    auto m = std::make_unique<LauncherModel>();
    model_init(m.get(), s, d, media);
    return m;
}

// Gives an empty directory below KELVANE_TEST_TMP, or below the system's temporary directory when
// that variable is not set. Whatever an earlier run left under the same name is deleted first, so
// each caller needs a name of its own.
fs::path temp_dir(const char* name) {
    const char* base = std::getenv("KELVANE_TEST_TMP");
    fs::path p = fs::path(base ? base : fs::temp_directory_path().string()) / name;
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

// The verdict that fake_check_bios hands out. The callback has no context argument, so tests steer
// it through this global. It outlives a single test, so a test that depends on it sets it before
// calling init.
int g_bios_ok = 1;
// Returns 1 for a rejected BIOS as well: the verdict travels in r->ok and the message, not in the
// return value.
int fake_check_bios(const char*, LauncherBiosCheck* r) {
    std::memset(r, 0, sizeof *r);
    r->ok = g_bios_ok;
    std::snprintf(r->message, sizeof r->message, "%s", g_bios_ok ? "BIOS verified" : "BIOS rejected");
    return 1;
}
// The status that fake_probe reports. The play test uses 1 and 2 as playable and 3 as unusable.
int g_disc_status = 1;
// Sets just status and found, so the other fields of info keep what the caller put there.
int fake_probe(const char*, LauncherDiscInfo* info) {
    info->status = g_disc_status;
    info->found = 1;
    return 1;
}

}  // namespace

TEST(LauncherModel, PlayerCountFollowsTheDescriptorAndTheProfile) {
    // Port counts are held within 1 to 8: 9 becomes 8 and -1 becomes 1. Zero is a case apart, it
    // gives 2 and not the lower bound of 1.
    struct Case {
        int ports, expected;
    } cases[] = {{0, 2}, {9, 8}, {-1, 1}, {3, 3}, {8, 8}};
    for (const Case& c : cases) {
        LauncherDescriptor d = psx_descriptor();
        d.player_ports = c.ports;
        EXPECT_EQ(init(&d)->player_count, c.expected) << c.ports;
    }
    // Without a descriptor: the built-in defaults.
    auto m = init(nullptr);
    EXPECT_EQ(m->player_count, 2);
    EXPECT_STREQ(m->title, "Unknown Game");
    EXPECT_STREQ(m->media_noun, "ROM");
}

TEST(LauncherModel, SettingsAreClampedToWhatThePagesOffer) {
    LauncherDescriptor d = psx_descriptor();
    // Each row spoils one setting through set, and get reads the same setting back from the
    // initialised model. The lambdas capture nothing, which is what lets them convert to plain
    // function pointers.
    struct Case {
        const char* what;
        void (*set)(LauncherHostSettings&);
        int (*get)(const LauncherHostSettings&);
        int expected;
    } cases[] = {
        {"rewind interval 30", [](LauncherHostSettings& s) { s.rewind_interval = 30; },
         [](const LauncherHostSettings& s) { return s.rewind_interval; }, 15},
        {"rewind interval 0", [](LauncherHostSettings& s) { s.rewind_interval = 0; },
         [](const LauncherHostSettings& s) { return s.rewind_interval; }, 15},
        {"rewind interval 8", [](LauncherHostSettings& s) { s.rewind_interval = 8; },
         [](const LauncherHostSettings& s) { return s.rewind_interval; }, 8},
        {"rewind depth 75", [](LauncherHostSettings& s) { s.rewind_depth = 75; },
         [](const LauncherHostSettings& s) { return s.rewind_depth; }, 50},
        {"rewind depth 150", [](LauncherHostSettings& s) { s.rewind_depth = 150; },
         [](const LauncherHostSettings& s) { return s.rewind_depth; }, 150},
        {"deadzone 37", [](LauncherHostSettings& s) { s.pad_deadzone_percent[0] = 37; },
         [](const LauncherHostSettings& s) { return s.pad_deadzone_percent[0]; }, 35},
        {"deadzone 82", [](LauncherHostSettings& s) { s.pad_deadzone_percent[1] = 82; },
         [](const LauncherHostSettings& s) { return s.pad_deadzone_percent[1]; }, 50},
        {"window width 1024", [](LauncherHostSettings& s) { s.window_width = 1024; },
         [](const LauncherHostSettings& s) { return s.window_width; }, 960},
        {"window width 1600", [](LauncherHostSettings& s) { s.window_width = 1600; },
         [](const LauncherHostSettings& s) { return s.window_width; }, 1600},
        {"supersampling 0", [](LauncherHostSettings& s) { s.supersampling = 0; },
         [](const LauncherHostSettings& s) { return s.supersampling; }, 1},
        {"supersampling 9", [](LauncherHostSettings& s) { s.supersampling = 9; },
         [](const LauncherHostSettings& s) { return s.supersampling; }, 4},
        {"fmv filter 9", [](LauncherHostSettings& s) { s.fmv_filter = 9; },
         [](const LauncherHostSettings& s) { return s.fmv_filter; }, 4},
        {"renderer 2 of 2", [](LauncherHostSettings& s) { s.renderer = 2; },
         [](const LauncherHostSettings& s) { return s.renderer; }, 1},
        {"renderer 0", [](LauncherHostSettings& s) { s.renderer = 0; },
         [](const LauncherHostSettings& s) { return s.renderer; }, 0},
        {"vsync 7", [](LauncherHostSettings& s) { s.vsync_mode = 7; },
         [](const LauncherHostSettings& s) { return s.vsync_mode; }, 1},
        {"card 2 off stays off", [](LauncherHostSettings& s) { s.card_enabled[1] = 0; },
         [](const LauncherHostSettings& s) { return s.card_enabled[1]; }, 0},
        {"card 1 on stays on", [](LauncherHostSettings& s) { s.card_enabled[0] = 1; },
         [](const LauncherHostSettings& s) { return s.card_enabled[0]; }, 1},
        {"keyboard pad is digital", [](LauncherHostSettings& s) { s.pad_device_kind[0] = 1; s.pad_mode[0] = 1; },
         [](const LauncherHostSettings& s) { return s.pad_mode[0]; }, 2},
        {"pad mode 0 becomes analog", [](LauncherHostSettings& s) { s.pad_mode[1] = 0; },
         [](const LauncherHostSettings& s) { return s.pad_mode[1]; }, 1},
    };
    for (const Case& c : cases) {
        // make_unique value-initialises the block, then the lines below give the range-checked
        // settings values that are on offer. A row therefore tests its own setting and not a
        // leftover zero in another one.
        auto s = std::make_unique<LauncherHostSettings>();
        s->rewind_depth = 50;
        s->rewind_interval = 15;
        s->window_width = 960;
        s->supersampling = 1;
        s->fmv_filter = 1;
        s->renderer = 1;
        s->vsync_mode = 1;
        // Runs after the baseline so that the row's value wins. For "window width 1024" the
        // baseline 960 is replaced by 1024, and the model is expected to bring it back to 960.
        c.set(*s);
        EXPECT_EQ(c.get(init(&d, s.get())->settings), c.expected) << c.what;
    }
    // Without a host's block both card slots are on.
    const auto bare = init(&d);
    // A host's 0 is kept, as the "card 2 off stays off" row shows, so the 1 expected here has to
    // come from the model's own defaults.
    EXPECT_EQ(bare->settings.card_enabled[0], 1);
    EXPECT_EQ(bare->settings.card_enabled[1], 1);
}

TEST(LauncherModel, TheDiscSetStopsAtTheFirstEntryWithoutAPathAndSelectsWithinIt) {
    LauncherDescriptor d = psx_descriptor();
    // The empty path in the middle ends the set: "/c.bin" behind it is not counted although
    // disc_set_count says 3, which leaves one disc at index 0.
    DiscSetEntry set[3] = {{1, nullptr, "/a.bin"}, {2, nullptr, ""}, {3, nullptr, "/c.bin"}};
    d.disc_set = set;
    d.disc_set_count = 3;
    auto m = init(&d);
    EXPECT_EQ(m->disc_count, 1);
    EXPECT_EQ(m->disc_index, 0);

    // The descriptor points at this local array, so the new path is seen by the next init without
    // assigning disc_set again.
    set[1].path = "/b.bin";
    auto s = std::make_unique<LauncherHostSettings>();
    // Index 5 is past the end of a set of two, so the selection is pulled back to the last disc,
    // index 1.
    s->selected_disc = 5;
    d.disc_set_count = 2;
    m = init(&d, s.get());
    EXPECT_EQ(m->disc_count, 2);
    EXPECT_EQ(m->disc_index, 1);
    // With no set there is nothing to select, and the index is -1 and not 0.
    EXPECT_EQ(init(nullptr)->disc_index, -1);
}

// Without a default disc, a set's current disc is the launcher's choice,
// unless its path does not fit the media field: a path cut to fit would
// name another file, so it is left unselected, from the first byte too many.
TEST(LauncherModel, ASetsDiscWhosePathDoesNotFitTheMediaFieldIsNotSelected) {
    LauncherDescriptor d = psx_descriptor();
    auto fits = std::make_unique<LauncherModel>();
    // The size is taken from the field itself, so the limits below follow it if the field is
    // resized.
    const size_t field = sizeof fits->media_path;
    struct Case {
        // The length leaves out the terminating null. The longest path that fits is therefore
        // field - 1 characters, and field is already one too many.
        size_t length;
        bool selected;
    } cases[] = {{field - 1, true}, {field, false}, {field + 1, false}, {field + 100, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // Four characters are held back for ".bin", so the finished path has exactly c.length
        // characters. The assertion below guards that sum.
        std::string path(c.length - 4, 'd');
        path[0] = '/';
        path += ".bin";
        ASSERT_EQ(path.size(), c.length);
        // The second disc has a short path that would fit. If the model fell back to it,
        // media_path would hold "/two.bin" and the empty string expected for the long cases would
        // not match.
        DiscSetEntry set[2] = {{1, nullptr, path.c_str()}, {2, nullptr, "/two.bin"}};
        d.disc_set = set;
        d.disc_set_count = 2;
        auto m = init(&d);
        EXPECT_EQ(m->media_path_set, c.selected);
        EXPECT_EQ(std::string(m->media_path), c.selected ? path : std::string());
    }
}

TEST(LauncherModel, ProfilesAreFoundByConsoleName) {
    LauncherDescriptor d{};
    // A null descriptor is accepted and gives the snes profile, the same one as an empty name with
    // no disc flag set.
    EXPECT_STREQ(system_profile_find(nullptr)->id, "snes");
    d.console_name = "playstation";
    // Compares addresses: the lookup must return the shared profile object and not a copy. The
    // lower-case name shows that case does not matter.
    EXPECT_EQ(system_profile_find(&d), system_profile_psx());
    d.console_name = "GENESIS";
    EXPECT_STREQ(system_profile_find(&d)->id, "genesis");
    d.console_name = "NINTENDO";
    EXPECT_STREQ(system_profile_find(&d)->id, "nes");
    // No name: a disc-profile flag decides.
    d.console_name = "";
    EXPECT_STREQ(system_profile_find(&d)->id, "snes");
    d.offers_fmv_filter = 1;
    EXPECT_EQ(system_profile_find(&d), system_profile_psx());
    // The slots are numbered from 0, so index 23 below is the last one.
    EXPECT_EQ(system_profile_psx()->slot_count, 24);
    EXPECT_STREQ(system_profile_psx()->slots[23].label, "R-Stick Right");
}

TEST(LauncherModel, PagesAndPlayers) {
    LauncherDescriptor d = psx_descriptor();
    auto m = init(&d);
    // A page out of range is ignored, not clamped: 7 leaves the view at 0, and -1 further down
    // leaves it at 6. Page 6 is the highest one accepted here.
    launcher_set_page(m.get(), 7);
    EXPECT_EQ(m->view, 0);
    launcher_set_page(m.get(), 5);
    EXPECT_EQ(m->view, 5);
    launcher_set_page(m.get(), 6);
    EXPECT_EQ(m->view, 6);
    launcher_set_page(m.get(), -1);
    EXPECT_EQ(m->view, 6);
    // Selecting a player also switches to view 2. Unlike a page, the player number is clamped, to
    // 0 through 7, so 12 gives 7 even though this descriptor has two ports.
    model_select_player(m.get(), 12);
    EXPECT_EQ(m->view, 2);
    EXPECT_EQ(m->current_player, 7);
    model_select_player(m.get(), -3);
    EXPECT_EQ(m->current_player, 0);
    // Null models are ignored.
    launcher_set_page(nullptr, 1);
    model_select_player(nullptr, 1);
    EXPECT_FALSE(model_can_play(nullptr));
}

TEST(LauncherModel, PlayNeedsAReadableUsableDiscAndAVerifiedBios) {
    const fs::path dir = temp_dir("launcher_model_play");
    const fs::path disc = dir / "game.bin";
    // The temporary stream is closed at the end of the statement, so the whole file is on disk
    // before init looks at it. Its 3 * 1024 * 1024 bytes are shown as 3.00 MB, and 3 * 8 gives the
    // 24 Mbit.
    std::ofstream(disc, std::ios::binary) << std::string(3 * 1024 * 1024, 'x');
    LauncherDescriptor d = psx_descriptor();
    d.bios_required = 1;
    d.check_bios = fake_check_bios;
    d.probe_disc = fake_probe;
    // Both globals are set here because another test may have left them changed.
    g_bios_ok = 1;
    g_disc_status = 1;
    auto m = init(&d, nullptr, disc.string().c_str());
    EXPECT_STREQ(m->media_display_name, "game.bin");
    EXPECT_STREQ(m->media_size_text, "3.00 MB (24 Mbit)");
    EXPECT_TRUE(model_can_play(m.get()));
    EXPECT_STREQ(model_result_media_path(m.get()), disc.string().c_str());
    // A running job blocks play even though the disc and the BIOS have just been accepted.
    m->job_running = true;
    EXPECT_FALSE(model_can_play(m.get()));

    g_disc_status = 3;  // unusable
    // The model is built again after each change of a global, so that init runs with the new
    // answer.
    EXPECT_FALSE(model_can_play(init(&d, nullptr, disc.string().c_str()).get()));
    g_disc_status = 2;  // usable with a warning
    EXPECT_TRUE(model_can_play(init(&d, nullptr, disc.string().c_str()).get()));
    g_bios_ok = 0;
    m = init(&d, nullptr, disc.string().c_str());
    EXPECT_FALSE(model_can_play(m.get()));
    EXPECT_STREQ(m->bios_message, "BIOS rejected");
    // Put back before the cases below, so that their refusals cannot be blamed on the BIOS.
    g_bios_ok = 1;
    // Missing file: "--".
    m = init(&d, nullptr, (dir / "missing.bin").string().c_str());
    // The fake probe still answers found with a usable status, so the refusal has to come from the
    // file itself being absent.
    EXPECT_STREQ(m->media_size_text, "--");
    EXPECT_FALSE(model_can_play(m.get()));
    m = init(&d, nullptr, nullptr);
    EXPECT_STREQ(m->media_display_name, "(none)");
    EXPECT_FALSE(model_can_play(m.get()));
}

TEST(LauncherModel, TheWizardShowsOnlyWithCodeGenerationAndWhenSetUpIsMissing) {
    LauncherDescriptor d = psx_descriptor();
    d.check_bios = fake_check_bios;
    g_bios_ok = 1;
    EXPECT_FALSE(init(&d)->setup_visible);  // no code generation: never
    // From here on code generation is present, and the wizard depends on the disc: it shows
    // without one and stays hidden once a readable file is given and the BIOS check passes.
    d.codegen_present = 1;
    EXPECT_TRUE(init(&d)->setup_visible);  // no readable disc
    const fs::path disc = temp_dir("launcher_model_wizard") / "d.bin";
    std::ofstream(disc, std::ios::binary) << "data";
    EXPECT_FALSE(init(&d, nullptr, disc.string().c_str())->setup_visible);
    // The flag overrides a complete set-up: the same disc that hid the wizard above now leaves it
    // visible.
    d.force_wizard = 1;
    EXPECT_TRUE(init(&d, nullptr, disc.string().c_str())->setup_visible);
}

TEST(LauncherModel, SettingsGoBackOnlyThroughTheCopy) {
    LauncherDescriptor d = psx_descriptor();
    auto in = std::make_unique<LauncherHostSettings>();
    in->window_width = 1280;
    std::snprintf(in->player_name, sizeof in->player_name, "Ada");
    auto m = init(&d, in.get());
    // The title is made from the player's name while the model is initialised.
    EXPECT_STREQ(m->lobby_title, "Ada's Lobby");
    // Changes the model's own settings after init. The value reaches the host's side when
    // model_copy_settings_out writes it to out, and a null target is ignored.
    m->settings.window_width = 1920;
    auto out = std::make_unique<LauncherHostSettings>();
    model_copy_settings_out(m.get(), out.get());
    EXPECT_EQ(out->window_width, 1920);
    model_copy_settings_out(m.get(), nullptr);
    // No defaults offered by this host: restoring does nothing.
    model_restore_defaults(m.get());
    EXPECT_EQ(m->settings.window_width, 1920);
}

TEST(LauncherModel, TextFieldsAreTruncatedAndTerminated) {
    // Filled without a terminator, so the comparisons below hold only if text_copy writes one. Of
    // the 4 bytes, 3 carry text and 1 ends it, which turns "abcdef" into "abc".
    char small[4] = {'x', 'x', 'x', 'x'};
    text_copy(small, sizeof small, "abcdef");
    EXPECT_STREQ(small, "abc");
    text_copy(small, sizeof small, nullptr);
    EXPECT_STREQ(small, "");
}

TEST(LauncherTheme, PsIdsGiveThePsxTheme) {
    // The mixed spellings show that the id is compared without regard to case.
    for (const char* id : {"psx", "PSX", "ps1", "Ps2"}) {
        const Theme t = launcher_theme_for_system(id);
        EXPECT_EQ(t.scanlines, 0) << id;
        EXPECT_FLOAT_EQ(t.accent.b, 1.0f) << id;
        EXPECT_NEAR(t.bg.r, 0.039f, 1e-6) << id;
    }
    const Theme def = launcher_theme_for_system(nullptr);
    EXPECT_EQ(def.scanlines, 1);
    // Colour channels run from 0 to 1, so the byte 0x9A, or 154, becomes 154 / 255, about 0.604.
    EXPECT_NEAR(def.accent.r, 0x9A / 255.0f, 1e-6);
    EXPECT_EQ(launcher_theme_for_system("snes").scanlines, 1);
    EXPECT_FLOAT_EQ(def.font_size, 18.0f);
    EXPECT_FLOAT_EQ(def.focus_stroke, 2.5f);
    EXPECT_FLOAT_EQ(def.scanline.a, 0.18f);
}

TEST(LauncherWindow, TheRequestIsFittedIntoTheUsableArea) {
    // The request of 1100 by 880 keeps its 5:4 shape when it shrinks. In the reduced cases the
    // height is the usable height less 64: 720 - 64 = 656, and 656 * 5 / 4 = 820. A 1080 high area
    // leaves 1016, so nothing shrinks. Areas of 64 by 64 and 0 by 0 leave no room and the request
    // stands.
    struct Case {
        int uw, uh, w, h;
    } cases[] = {{1280, 720, 820, 656}, {1366, 768, 880, 704}, {800, 600, 670, 536}, {1920, 1080, 1100, 880},
                 {64, 64, 1100, 880},   {0, 0, 1100, 880}};
    for (const Case& c : cases) {
        // Both are read as the request and overwritten with the result, so they are set anew for
        // each case.
        int w = 1100, h = 880;
        platform_fit_to_usable(c.uw, c.uh, &w, &h);
        EXPECT_EQ(w, c.w) << c.uw << "x" << c.uh;
        EXPECT_EQ(h, c.h) << c.uw << "x" << c.uh;
    }
}

TEST(LauncherUtil, PathsAndTexts) {
    // A part counts as hidden when it starts with a dot or an underscore, whether it is a folder
    // or not.
    EXPECT_TRUE(path_has_hidden_part("a/.git/b"));
    EXPECT_TRUE(path_has_hidden_part("_lib/x.glsl"));
    EXPECT_FALSE(path_has_hidden_part("crt/soft.glsl"));
    EXPECT_FALSE(path_has_hidden_part(""));
    EXPECT_EQ(path_normalize("C:/Games/x.ttf"), "C:/Games/x.ttf");
    EXPECT_EQ(path_normalize("/usr/share/x.ttf"), "/usr/share/x.ttf");
    // A relative path is made absolute and its backslashes become slashes. What goes in front
    // depends on where the test runs, so just the tail and the leading slash are checked.
    const std::string rel = path_normalize("assets\\img\\a.tga");
    EXPECT_EQ(rel.substr(rel.size() - std::strlen("/assets/img/a.tga")), "/assets/img/a.tga");
    EXPECT_EQ(rel[0], '/');
    EXPECT_EQ(path_file_name("a/b\\c.bin"), "c.bin");
    EXPECT_EQ(path_file_name("plain"), "plain");
    // Only the first 6 characters of the left text count, so the bracket is ignored. The right
    // word must be exactly that long, which is why "keymaps" fails below.
    EXPECT_TRUE(text_ieq_n("KeyMap]", 6, "keymap"));
    EXPECT_FALSE(text_ieq_n("KeyMap", 6, "keymaps"));
    EXPECT_EQ(console_family("Sony PlayStation"), 1);
    EXPECT_EQ(console_family("gba"), 2);
    EXPECT_EQ(console_family("snes"), 3);
    EXPECT_EQ(console_family("Genesis"), 0);
    EXPECT_EQ(console_family(nullptr), 0);
}

TEST(LauncherUtil, ColourKeyClearsOnlyColoursWithinTheTolerance) {
    // Key (100, 100, 100); then 100s, within 10, just beyond 10.
    uint8_t px[] = {100, 100, 100, 255, 100, 100, 100, 255, 108, 95, 110, 255, 111, 100, 100, 255};
    // image_color_key changes the pixels in place, so every call gets a fresh copy.
    uint8_t copy[sizeof px];
    std::memcpy(copy, px, sizeof px);
    image_color_key(copy, 4, 1, 0);
    EXPECT_EQ(copy[3], 0);
    EXPECT_EQ(copy[7], 0);
    // The third pixel, (108, 95, 110), is off the key by 8, 5 and 10. It survives a tolerance of 0
    // and is cleared at 10, so the limit is inclusive. The fourth is off by 11 in red and stays
    // opaque.
    EXPECT_EQ(copy[11], 255);
    std::memcpy(copy, px, sizeof px);
    image_color_key(copy, 4, 1, 10);
    EXPECT_EQ(copy[11], 0);
    EXPECT_EQ(copy[15], 255);
    std::memcpy(copy, px, sizeof px);
    image_color_key(copy, 4, 1, -5);  // negative counts as 0
    EXPECT_EQ(copy[11], 255);
    int w = 0, h = 0;
    EXPECT_EQ(image_load_rgba("", &w, &h), nullptr);
    EXPECT_EQ(image_load_rgba(nullptr, &w, &h), nullptr);
}

TEST(LauncherUtil, ShaderListNamesAndSkipsHiddenFiles) {
    const fs::path dir = temp_dir("launcher_shaders");
    const fs::path root = dir / "assets" / "shaders";
    // Two of the five should be listed. "_lib" and ".hidden.glsl" are hidden by their first
    // character, and "notes.txt" has no shader extension. "Shader.GLSLP" shows that the extension
    // is matched in any case.
    for (const char* f : {"crt/soft_glow-hd.glsl", "_lib/common.glsl", ".hidden.glsl", "Shader.GLSLP", "notes.txt"}) {
        fs::create_directories((root / f).parent_path());
        std::ofstream(root / f) << "x";
    }
    const fs::path old = fs::current_path();
    // The scan looks for assets/shaders below the current directory. The old directory is restored
    // before the first assertion, since a failing ASSERT leaves the function at once and later
    // tests would run in the wrong place.
    fs::current_path(dir);
    shader_list_scan();
    fs::current_path(old);
    const auto& list = shader_list();
    // Fatal on purpose, because the lines below index the list.
    ASSERT_EQ(list.size(), 2u);
    // The name comes from the path below the shader folder: the extension is dropped, slash,
    // underscore and hyphen become spaces, and each word gets a capital.
    EXPECT_EQ(list[0].display_name, "Crt Soft Glow Hd");
    EXPECT_EQ(list[1].display_name, "Shader");
}
