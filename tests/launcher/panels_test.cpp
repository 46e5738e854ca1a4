// The dashboard, settings and assist-tools panels on a renderer-less ImGui
// context: every control is found by its label and clicked as a player
// would, and must change the model exactly as its settings operation does;
// the pickers open with their titles; the layout rules (columns, PLAY's
// place, the panel table's gates) and PLAY's reasons.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <unistd.h>

#include "config/setup_bios.h"
#include "config/setup_disc.h"
#include "launcher/launcher_bindings.h"
#include "launcher/launcher_jobs.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_panels.h"
#include "launcher/launcher_picker.h"
#include "launcher/launcher_settings_ops.h"
#include "ui_harness.h"

namespace fs = std::filesystem;

namespace {

int bios_ok(const char*, LauncherBiosCheck* r) {
    std::memset(r, 0, sizeof *r);
    r->ok = 1;
    return 1;
}
int disc_ok(const char*, LauncherDiscInfo* info) {
    info->status = 1;
    return 1;
}

const char* const kRenderers[] = {"Software", "OpenGL (Recommended)"};
const char* const kActions[] = {"Rewind", "Save states"};
const char* const kLanguages[] = {"English", "Japanese"};

// The psx descriptor start-up builds, with four ports so the INPUT panel
// shows.
struct Panels : ::testing::Test {
    LauncherDescriptor d{};
    std::unique_ptr<LauncherModel> m = std::make_unique<LauncherModel>();
    fs::path dir, disc;
    Ui ui{launcher_theme_for_system("psx")};
    void SetUp() override {
        const char* base = std::getenv("KELVANE_TEST_TMP");
        dir = fs::path(base ? base : fs::temp_directory_path().string()) / ("launcher_panels_" + std::to_string(getpid()));
        fs::create_directories(dir);
        disc = dir / "disc.bin";
        std::ofstream(disc, std::ios::binary) << std::string(4096, 'd');
        d.console_name = "PLAYSTATION";
        d.system_id = "psx";
        d.title = "Panel Test";
        d.media_noun = "Disc";
        d.player_ports = 4;
        d.bios_required = 1;
        d.check_bios = bios_ok;
        d.probe_disc = disc_ok;
        d.controller_caps[0] = d.controller_caps[1] = 1;
        d.offers_window_size = d.offers_renderer = d.offers_supersampling = d.offers_antialiasing = 1;
        d.offers_texture_filter = d.offers_screen_model = d.offers_audio_quality = 1;
        d.offers_perspective_textures = d.offers_rewind = d.offers_vsync = d.offers_fmv_filter = 1;
        d.renderer_names = kRenderers;
        d.renderer_count = 2;
        d.language_names = kLanguages;
        d.language_count = 2;
        d.host_actions_enabled = 1;
        d.host_action_names = kActions;
        d.host_action_count = 2;
        pick_set_dialog_program_for_test("/nonexistent/zenity");
        // Tall enough that every panel's controls are on screen.
        ImGui::GetIO().DisplaySize = ImVec2(820, 1600);
        auto s = std::make_unique<LauncherHostSettings>();
        s->antialiasing = 2;  // so FMV filtering is live
        s->rewind = 1;        // so the rewind buttons are live
        s->rewind_pad = 1272;
        s->save_state_menu_pad = 2040;
        std::snprintf(s->bios_path, sizeof s->bios_path, "/bios/SCPH1001.BIN");
        model_init(m.get(), s.get(), &d, disc.c_str());
    }
    void TearDown() override {
        pick_set_dialog_program_for_test(nullptr);
        browser_state() = BrowserState{};
        launcher_jobs_finish();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// What a control may change: the settings block and the flow fields.
struct Observed {
    LauncherHostSettings settings;
    int view, current_player;
    bool skip_confirm_open, hotkey_key_capture, capture_active, capture_pad, capture_hotkey;
    int hotkey_key_index, capture_slot;
};
Observed observe(const LauncherModel& m) {
    Observed o;
    std::memset(&o, 0, sizeof o);
    o.settings = m.settings;
    o.view = m.view;
    o.current_player = m.current_player;
    o.skip_confirm_open = m.skip_confirm_open;
    o.hotkey_key_capture = m.hotkey_key_capture;
    o.hotkey_key_index = m.hotkey_key_capture ? m.hotkey_key_index : -1;
    o.capture_active = m.capture_active;
    o.capture_pad = m.capture_pad;
    o.capture_hotkey = m.capture_hotkey;
    o.capture_slot = m.capture_active ? m.capture_slot : -1;
    return o;
}
bool same(const Observed& a, const Observed& b) {
    return std::memcmp(&a.settings, &b.settings, sizeof a.settings) == 0 && a.view == b.view &&
           a.current_player == b.current_player && a.skip_confirm_open == b.skip_confirm_open &&
           a.hotkey_key_capture == b.hotkey_key_capture && a.hotkey_key_index == b.hotkey_key_index &&
           a.capture_active == b.capture_active && a.capture_pad == b.capture_pad &&
           a.capture_hotkey == b.capture_hotkey && a.capture_slot == b.capture_slot;
}

struct Control {
    int page;
    const char* label;
    std::function<void(LauncherModel*)> operation;
};

}  // namespace

// Every control of every panel: clicking it changes the model exactly as
// its operation does on a copy, and changes something.
TEST_F(Panels, EveryControlWritesTheSettingOfItsOperation) {
    const Control controls[] = {
        // DISPLAY
        {1, "Window size", model_cycle_window_width},
        {1, "Renderer", model_cycle_renderer},
        {1, "Supersampling", model_cycle_supersampling},
        {1, "Fullscreen", model_cycle_fullscreen},
        {1, "Texture filtering", model_toggle_texture_filter},
        {1, "Antialiasing", model_cycle_antialiasing},
        {1, "FMV filtering", model_cycle_fmv_filter},
        {1, "Perspective textures", model_toggle_perspective},
        {1, "Screen model", model_cycle_crt_filter},
        {1, "VSync", model_cycle_vsync},
        {1, "Rewind", model_toggle_rewind},
        {1, "Rewind buffer", model_cycle_rewind_depth},
        {1, "Rewind interval", model_cycle_rewind_interval},
        // AUDIO and LOCALIZATION
        {1, "Sample rate", model_cycle_sample_rate},
        {1, "Volume", [](LauncherModel* x) { model_adjust_volume(x, 5); }},
        {1, "High-quality SPU", model_toggle_spu_hq},
        {1, "Language", model_cycle_language},
        // INPUT
        {1, "Multitap", model_toggle_multitap},
        {1, "Multitap analog (hack)", model_toggle_multitap_analog},
        // SYSTEM
        {1, "Use OpenBIOS", [](LauncherModel* x) { bios_select(x, ""); }},
        // HOTKEYS
        {1, "hotkey:Fullscreen", [](LauncherModel* x) { capture_begin_hotkey_key(x, 0); }},
        {1, "hotkey:Save states menu", [](LauncherModel* x) { capture_begin_hotkey_key(x, 15); }},
        // Dashboard: players, memory cards, footer
        {0, "Configure##0", [](LauncherModel* x) { model_select_player(x, 0); }},
        {0, "Configure##1", [](LauncherModel* x) { model_select_player(x, 1); }},
        {0, "Enabled##card0", [](LauncherModel* x) { model_toggle_card_enabled(x, 0); }},
        {0, "Enabled##card1", [](LauncherModel* x) { model_toggle_card_enabled(x, 1); }},
        {0, "Skip launcher on boot", model_request_skip_launcher},
        // Assist tools
        {5, "Enable Assist Tools / Cheats", [](LauncherModel* x) { x->settings.assist_tools = 1; }},
        {5, "Rewind/Keyboard", [](LauncherModel* x) { capture_begin_hotkey_chord(x, 0, false); }},
        {5, "Rewind/Controller", [](LauncherModel* x) { capture_begin_hotkey_chord(x, 0, true); }},
        {5, "Save states/Controller", [](LauncherModel* x) { capture_begin_hotkey_chord(x, 1, true); }},
        // Controller page: the compact shortcut table
        {2, "Rewind/Compact", [](LauncherModel* x) { capture_begin_hotkey_chord(x, 0, true); }},
    };
    for (const Control& c : controls) {
        SCOPED_TRACE(c.label);
        LauncherModel before = *m;
        launcher_set_page(m.get(), c.page);
        before.view = m->view;
        ui.frame(m.get());
        ui.frame(m.get());  // children take their measured heights
        ASSERT_TRUE(ui.has(c.label)) << ui.labels();
        auto expected = std::make_unique<LauncherModel>(*m);
        c.operation(expected.get());
        const Observed want = observe(*expected);
        ASSERT_FALSE(same(want, observe(*m))) << "the operation changes nothing from here";
        ASSERT_TRUE(ui.click(m.get(), c.label));
        EXPECT_TRUE(same(want, observe(*m)));
        // Back to where the next control starts.
        capture_end(m.get());
        capture_end_hotkey_key(m.get());
        m->skip_confirm_open = false;
        *m = before;
    }
}

// The two rows whose choice the host does not keep say so at their
// control: the vsync mode is not applied, the volume lasts one run. The
// note sits beside the control where the column holds it, else right
// below the row, never cut off at the window's edge.
TEST_F(Panels, RowsTheHostDoesNotKeepSaySoAtTheirControl) {
    const struct {
        float width;
        const char* row;
        const char* note;
        bool beside;
    } cases[] = {{1100, "VSync", "not applied", true},
                 {1100, "Volume", "this run only", true},
                 {820, "VSync", "not applied", true},
                 {820, "Volume", "this run only", false}};
    launcher_set_page(m.get(), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.row) + " at " + std::to_string(static_cast<int>(c.width)));
        ImGui::GetIO().DisplaySize = ImVec2(c.width, 1600);
        ui.frame(m.get());
        ui.frame(m.get());
        ASSERT_TRUE(ui.has(c.row)) << ui.labels();
        ASSERT_TRUE(ui.has(c.note)) << ui.labels();
        const Rect row = ui.rect(c.row), note = ui.rect(c.note);
        const float middle = (note.y0 + note.y1) / 2;
        if (c.beside) {
            EXPECT_GT(middle, row.y0);
            EXPECT_LT(middle, row.y1);
            EXPECT_GE(note.x0, row.x1);
        } else {
            EXPECT_GE(note.y0, row.y1 - 1);
            EXPECT_LT(note.y0, row.y1 + 16);
        }
        EXPECT_LT(note.x1, c.width - 24);
    }
}

// The buttons that ask for a file open the picker (here the built-in
// browser, there being no desktop dialog) with their own title and kind.
TEST_F(Panels, TheBrowseAndNewButtonsOpenTheirPickers) {
    const struct {
        int page;
        const char* label;
        const char* title;
        int kind, mode;
    } cases[] = {
        {0, "Browse For Disc", "Select Disc", PICK_GAME, PICK_MODE_OPEN},
        {0, "Browse##card0", "Select memory card image", PICK_OTHER, PICK_MODE_OPEN},
        {0, "New##card1", "Create new memory card", PICK_OTHER, PICK_MODE_SAVE},
        {1, "Browse##bios", "Select BIOS file", PICK_BIOS, PICK_MODE_OPEN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        browser_state() = BrowserState{};
        launcher_set_page(m.get(), c.page);
        ui.frame(m.get());
        ui.frame(m.get());
        ASSERT_TRUE(ui.click(m.get(), c.label)) << ui.labels();
        EXPECT_TRUE(browser_state().open);
        EXPECT_STREQ(browser_state().title, c.title);
        EXPECT_EQ(browser_state().kind, c.kind);
        EXPECT_EQ(browser_state().mode, c.mode);
        // A disc is any image start-up's own prompt takes.
        if (c.kind == PICK_GAME) {
            EXPECT_EQ(browser_state().patterns,
                      (std::vector<std::string>{"*.cue", "*.bin", "*.img", "*.iso", "*.car", "*.chd"}));
        }
        ui.frame(m.get());
        ASSERT_TRUE(ui.click(m.get(), "Cancel")) << ui.labels();
    }
}

// A two-disc set's browse button names the current disc.
TEST_F(Panels, TheGamePanelNamesTheCurrentDiscOfASet) {
    static const DiscSetEntry set[] = {{1, "Disc 1", "/games/a.cue"}, {2, "Disc 2", "/games/b.cue"}};
    d.disc_set = set;
    d.disc_set_count = 2;
    auto s = std::make_unique<LauncherHostSettings>();
    s->selected_disc = 2;
    model_init(m.get(), s.get(), &d, "/games/b.cue");
    ui.frame(m.get());
    EXPECT_TRUE(ui.has("Browse For Disc 2")) << ui.labels();
}

// A BIOS file the check turns down on the settings page: the SYSTEM panel
// says why, in the warning colour, and the choice stays as it was.
TEST_F(Panels, TheSystemPanelShowsWhyABiosWasRefused) {
    d.check_bios = [](const char* path, LauncherBiosCheck* r) {
        std::memset(r, 0, sizeof *r);
        r->ok = std::strstr(path, "short") == nullptr;
        std::snprintf(r->message, sizeof r->message, "%s",
                      r->ok ? "SCPH1001.BIN (CRC OK)." : "BIOS must be exactly 512 KiB (got 1000). Use SCPH1001.BIN.");
        return 1;
    };
    model_init(m.get(), nullptr, &d, disc.c_str());
    const fs::path shorter = dir / "short.bin";
    std::ofstream(shorter, std::ios::binary) << std::string(1000, 'b');
    launcher_set_page(m.get(), 1);
    for (int i = 0; i < 3; ++i) ui.frame(m.get());
    ASSERT_TRUE(ui.click(m.get(), "Browse##bios")) << ui.labels();
    ASSERT_TRUE(browser_state().open);
    std::snprintf(browser_state().selected, sizeof browser_state().selected, "%s", shorter.c_str());
    ui.frame(m.get());
    ASSERT_TRUE(ui.click(m.get(), "Use selected file")) << ui.labels();
    EXPECT_STREQ(m->settings.bios_path, "");
    for (int i = 0; i < 2; ++i) ui.frame(m.get());
    const std::string refused = "BIOS must be exactly 512 KiB (got 1000). Use SCPH1001.BIN.";
    ASSERT_TRUE(ui.has(refused)) << ui.labels();
    EXPECT_TRUE(ui.painted(ui.rect(refused), ui.theme().bad));
    // A file it takes: the plain verdict, not a warning.
    const fs::path good = dir / "good.bin";
    std::ofstream(good, std::ios::binary) << std::string(1000, 'g');
    bios_select(m.get(), good.c_str());
    ui.frame(m.get());
    ASSERT_TRUE(ui.has("SCPH1001.BIN (CRC OK).")) << ui.labels();
    EXPECT_FALSE(ui.painted(ui.rect("SCPH1001.BIN (CRC OK)."), ui.theme().bad));
    EXPECT_TRUE(ui.painted(ui.rect("SCPH1001.BIN (CRC OK)."), ui.theme().text_muted));
}

// The game panel with a disc set fits the dashboard of a 1100 x 880 window:
// its last button ends above the footer, as it does without a set.
TEST_F(Panels, TheGamePanelOfADiscSetFitsAboveTheFooter) {
    static const DiscSetEntry set[] = {{1, nullptr, "/games/a.cue"}, {2, nullptr, "/games/b.cue"}};
    for (int discs : {0, 2})
    for (bool chosen : {true, false}) {
        SCOPED_TRACE(std::to_string(discs) + (chosen ? " discs, one chosen" : " discs, none chosen"));
        d.disc_set = discs ? set : nullptr;
        d.disc_set_count = discs;
        model_init(m.get(), nullptr, &d, chosen ? disc.c_str() : nullptr);
        for (ImVec2 size : {ImVec2(1100, 880), ImVec2(1280, 1024)}) {
            SCOPED_TRACE(size.y);
            ImGui::GetIO().DisplaySize = size;
            for (int i = 0; i < 3; ++i) ui.frame(m.get());
            const std::string browse = discs ? "Browse For Disc 1" : "Browse For Disc";
            ASSERT_TRUE(ui.has(browse) && ui.has("PLAY")) << ui.labels();
            // The footer's rule sits 1.5 px above the band PLAY is centred in.
            const float footer_top = ui.rect("PLAY").y0 - (92.0f - 1.5f - 46.0f) / 2 - 1.5f;
            EXPECT_LE(ui.rect(browse).y1, footer_top);
        }
    }
}

TEST_F(Panels, TheMemoryCardSlotShowsPlaceholderCreatedAndLoadedBlocks) {
    m->card_summary_loaded[0] = m->card_summary_loaded[1] = false;
    m->card_created[0] = m->card_created[1] = false;
    EXPECT_EQ(memcard_slot_mask(m.get(), 0), 0x25);  // 3 used
    EXPECT_EQ(memcard_slot_mask(m.get(), 1), 0x9);   // 2 used
    m->card_created[0] = true;
    EXPECT_EQ(memcard_slot_mask(m.get(), 0), 0);
    m->card_summary_loaded[1] = true;
    m->card_used_mask[1] = 0xFFFF;
    EXPECT_EQ(memcard_slot_mask(m.get(), 1), 0x7FFF);  // 15 blocks at most

    const struct {
        const char* path;
        int slot;
        const char* name;
    } names[] = {{"", 0, "Memory Card 1"},
                 {"/saves/", 0, "Memory Card 1"},
                 {"C:\\saves\\", 1, "Memory Card 2"},
                 {"/saves/game.mcd", 1, "game.mcd"},
                 {"C:\\saves\\other.mcr", 0, "other.mcr"},
                 {"/x/a-very-long-memory-card-file-name-over-forty.mcd", 0,
                  "a-very-long-memory-card-file-name-over-"}};
    for (const auto& n : names) {
        std::snprintf(m->settings.card_path[n.slot], sizeof m->settings.card_path[0], "%s", n.path);
        char out[64];
        memcard_slot_name(m.get(), n.slot, out, sizeof out);
        EXPECT_STREQ(out, n.name) << n.path;
    }
}

// "New" writes a formatted card the summary then reads as empty.
TEST_F(Panels, NewWritesABlankCardTheSlotThenShows) {
    m->card_summary = [](const char* path, LauncherCardInfo* info) {
        std::ifstream f(path, std::ios::binary);
        char mc[2] = {};
        f.read(mc, 2);
        std::memset(info, 0, sizeof *info);
        info->valid = mc[0] == 'M' && mc[1] == 'C';
        return 1;
    };
    const fs::path card = dir / "fresh.mcd";
    model_request_create_card(m.get(), 1, card.c_str());
    EXPECT_EQ(fs::file_size(card), 131072u);
    EXPECT_STREQ(m->settings.card_path[1], card.c_str());
    EXPECT_TRUE(m->card_valid[1]);
    EXPECT_EQ(memcard_slot_mask(m.get(), 1), 0);
}

TEST_F(Panels, ThePanelTableGatesEachPanel) {
    const char* const* dash = launcher_page_panels(m->profile, 0);
    const char* const* settings = launcher_page_panels(m->profile, 1);
    EXPECT_NE(launcher_find_panel(dash, "save", m.get()), nullptr);
    EXPECT_NE(launcher_find_panel(settings, "input", m.get()), nullptr);
    EXPECT_NE(launcher_find_panel(settings, "system", m.get()), nullptr);
    // Rows of other consoles never show; an id missing from the page's
    // list is not found even when its row exists.
    for (const char* id : {"tpak", "identity", "solar"}) {
        EXPECT_EQ(launcher_find_panel(dash, id, m.get()), nullptr) << id;
        EXPECT_EQ(launcher_find_panel(settings, id, m.get()), nullptr) << id;
    }
    EXPECT_EQ(launcher_find_panel(dash, "video", m.get()), nullptr);
    // Two ports: no INPUT panel; no BIOS needed: no SYSTEM panel.
    d.player_ports = 2;
    d.bios_required = 0;
    model_init(m.get(), nullptr, &d, disc.c_str());
    EXPECT_EQ(launcher_find_panel(settings, "input", m.get()), nullptr);
    EXPECT_EQ(launcher_find_panel(settings, "system", m.get()), nullptr);
    launcher_set_page(m.get(), 1);
    ui.frame(m.get());
    EXPECT_FALSE(ui.has("Multitap"));
    EXPECT_FALSE(ui.has("Use OpenBIOS"));
    EXPECT_TRUE(ui.has("hotkey:Rewind"));
}

// The settings page: DISPLAY on the left; AUDIO, INPUT, SYSTEM and HOTKEYS
// stacked on the right in that order.
TEST_F(Panels, TheSettingsPageStacksTheRightColumn) {
    launcher_set_page(m.get(), 1);
    for (int i = 0; i < 3; ++i) ui.frame(m.get());
    const float right = ui.rect("Sample rate").x0;
    EXPECT_LT(ui.rect("Window size").x0, 400.0f);
    EXPECT_GT(right, 400.0f);
    const char* order[] = {"Sample rate", "Language", "Multitap", "Use OpenBIOS", "hotkey:Fullscreen"};
    for (int i = 1; i < 5; ++i) {
        EXPECT_GT(ui.rect(order[i]).y0, ui.rect(order[i - 1]).y1) << order[i];
        EXPECT_GT(ui.rect(order[i]).x0, 400.0f) << order[i];
    }
    // Rewind off: both rewind buttons disabled (a click changes nothing).
    m->settings.rewind = 0;
    const int depth = m->settings.rewind_depth;
    ASSERT_TRUE(ui.click(m.get(), "Rewind buffer"));
    EXPECT_EQ(m->settings.rewind_depth, depth);
    // Antialiasing off: FMV filtering disabled and reading "Nearest".
    m->settings.antialiasing = 0;
    m->settings.fmv_filter = 3;
    ui.frame(m.get());
    EXPECT_TRUE(ui.has("Nearest##FMV filtering"));
    ASSERT_TRUE(ui.click(m.get(), "FMV filtering"));
    EXPECT_EQ(m->settings.fmv_filter, 3);
}

// PLAY sits at the footer's right edge; the skip switch at its left.
TEST_F(Panels, TheFooterPutsPlayRightAndTheSkipSwitchLeft) {
    ui.frame(m.get());
    const float edge = 820.0f - ImGui::GetStyle().WindowPadding.x;
    EXPECT_NEAR(ui.rect("PLAY").x1, edge, 1.0);
    EXPECT_NEAR(ui.rect("PLAY").x1 - ui.rect("PLAY").x0, 210.0, 1.0);
    EXPECT_NEAR(ui.rect("PLAY").y1 - ui.rect("PLAY").y0, 46.0, 1.0);
    EXPECT_LT(ui.rect("Skip launcher on boot").x0, 40.0f);
    launcher_set_page(m.get(), 1);
    ui.frame(m.get());
    EXPECT_FALSE(ui.has("Skip launcher on boot"));
    EXPECT_TRUE(ui.has("PLAY"));
}

// The first matching reason, in order: BIOS, then the disc.
TEST_F(Panels, PlayNamesTheFirstThingMissing) {
    m->bios_ok = false;
    EXPECT_STREQ(launcher_play_blocker(m.get()), "Select a valid BIOS first (or Use OpenBIOS when this build allows it).");
    m->bios_ok = true;
    m->disc_info.status = 3;
    EXPECT_STREQ(launcher_play_blocker(m.get()), "Select a verified Disc first");
    m->disc_info.status = 1;
    m->job_running = true;
    EXPECT_STREQ(launcher_play_blocker(m.get()), "Wait for the current setup job to finish");
    // An unreadable disc names the disc even while a job runs.
    std::strcpy(m->media_size_text, "--");
    EXPECT_STREQ(launcher_play_blocker(m.get()), "Select a valid Disc first");
    m->job_running = false;
    m->media_path_set = false;
    EXPECT_STREQ(launcher_play_blocker(m.get()), "Select a valid Disc first");
}

// Clicking the disabled PLAY opens the set-up wizard.
TEST_F(Panels, ADisabledPlayOpensTheWizard) {
    m->codegen_present = true;
    m->bios_ok = false;
    m->bios_needs_rebuild = false;
    m->bios_required = true;
    m->media_path_set = false;
    m->media_path[0] = '\0';
    ASSERT_TRUE(ui.click(m.get(), "PLAY"));
    EXPECT_EQ(m->exit_code, 0);
    EXPECT_TRUE(m->setup_visible);
}

TEST_F(Panels, TheShortcutTablesShowTheHostsPadChords) {
    launcher_set_page(m.get(), 5);
    ui.frame(m.get());
    EXPECT_TRUE(ui.has("select + r3##pad0")) << ui.labels();
    EXPECT_TRUE(ui.has("select + r1##pad1"));
    EXPECT_TRUE(ui.has("(unbound)##key0"));
    // A chord captured for Rewind is the rewind_pad the host takes back.
    capture_begin_hotkey_chord(m.get(), 0, true);
    capture_store_pad_code(m.get(), 1000 + (1 << 9));
    LauncherHostSettings out{};
    model_copy_settings_out(m.get(), &out);
    EXPECT_EQ(out.rewind_pad, 1000 + (1 << 9));
    EXPECT_EQ(out.save_state_menu_pad, 2040);
}

// Controller panels: columns by width, two while multitap is off.
TEST_F(Panels, PlayerPanelsFollowThePlayerLimit) {
    ui.frame(m.get());
    EXPECT_TRUE(ui.has("Configure##1"));
    EXPECT_FALSE(ui.has("Configure##2"));
    m->settings.multitap = 1;
    for (int i = 0; i < 3; ++i) ui.frame(m.get());
    EXPECT_TRUE(ui.has("Configure##3")) << ui.labels();
    // The game's device lock empties the controller area; the memory
    // cards stay.
    m->device_lock = true;
    for (int i = 0; i < 3; ++i) ui.frame(m.get());
    EXPECT_FALSE(ui.has("Configure##0"));
    EXPECT_TRUE(ui.has("New##card0"));
}
