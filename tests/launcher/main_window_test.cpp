// The main window on a renderer-less ImGui context: the navigation row and
// its placement, "< Back", the keyboard's way back (never from a text
// field), the confirmations opened and closed by their flags, and the
// setup wizard's gate on "Continue to launcher".
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "../config/fixture.h"
#include "../config/setup_fixture.h"
#include "fake_mods.h"
#include "config/setup_bios.h"
#include "config/setup_disc.h"
#include "launcher/launcher_jobs.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_picker.h"
#include "launcher/launcher_selection.h"
#include "mods/mod_api.h"
#include "ui_harness.h"

#include <imgui_internal.h>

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

// The psx descriptor of these cases: a BIOS that passes, discs that verify.
LauncherDescriptor psx_descriptor(const char* title) {
    LauncherDescriptor d{};
    d.console_name = "PLAYSTATION";
    d.system_id = "psx";
    d.title = title;
    d.media_noun = "Disc";
    d.bios_required = 1;
    d.check_bios = bios_ok;
    d.probe_disc = disc_ok;
    return d;
}

struct LauncherMainWindow : ::testing::Test {
    LauncherDescriptor d{};
    std::unique_ptr<LauncherModel> m = std::make_unique<LauncherModel>();
    fs::path disc;
    Ui ui{launcher_theme_for_system("psx")};
    void SetUp() override {
        const char* base = std::getenv("KELVANE_TEST_TMP");
        disc = fs::path(base ? base : fs::temp_directory_path().string()) /
               ("launcher_window_" + std::to_string(getpid())) / "disc.cue";
        fs::create_directories(disc.parent_path());
        std::ofstream(disc) << "FILE \"disc.bin\" BINARY\n";
        d = psx_descriptor("Test Game");
        pick_set_dialog_program_for_test("/nonexistent/zenity");
    }
    void TearDown() override {
        pick_set_dialog_program_for_test(nullptr);
        browser_state() = BrowserState{};
        launcher_jobs_finish();
    }
    void init(bool with_disc) { model_init(m.get(), nullptr, &d, with_disc ? disc.c_str() : nullptr); }
};

}  // namespace

TEST_F(LauncherMainWindow, TheNavigationRowSitsAtTheRightEdgeAndBackReturns) {
    init(true);
    ui.frame(m.get());
    const float right = 820.0f - ImGui::GetStyle().WindowPadding.x;
    ASSERT_TRUE(ui.has("Settings"));
    EXPECT_FALSE(ui.has("Mods"));
    EXPECT_NEAR(ui.rect("Settings").x0, right - 110, 1.0);
    EXPECT_NEAR(ui.rect("Settings").x1 - ui.rect("Settings").x0, 110, 1.0);
    ASSERT_TRUE(ui.click(m.get(), "Settings"));
    EXPECT_EQ(m->view, 1);
    ui.frame(m.get());
    EXPECT_FALSE(ui.has("Settings"));
    ASSERT_TRUE(ui.has("< Back"));
    EXPECT_NEAR(ui.rect("< Back").x0, right - 110, 1.0);
    ASSERT_TRUE(ui.click(m.get(), "< Back"));
    EXPECT_EQ(m->view, 0);

    // With the mods table: "Settings" and "Mods", the row two buttons and
    // a gap from the edge.
    static const ModsApi table{};
    m->mods_api = &table;
    ui.frame(m.get());
    EXPECT_NEAR(ui.rect("Settings").x0, right - (2 * 110 + 6), 1.0);
    ASSERT_TRUE(ui.click(m.get(), "Mods"));
    EXPECT_EQ(m->view, 4);

    // Pages outside 0..6 are ignored.
    for (int page : {7, -1}) {
        launcher_set_page(m.get(), page);
        EXPECT_EQ(m->view, 4);
    }
}

TEST_F(LauncherMainWindow, BackspaceGoesBackButNeverFromATextField) {
    init(true);
    launcher_set_page(m.get(), 1);
    // The built-in browser over the settings page, its file field focused.
    browser_open(m.get(), PICK_GAME, nullptr, nullptr, 0, nullptr, 0);
    std::snprintf(browser_state().selected, sizeof browser_state().selected, "/tmp/abc");
    for (int i = 0; i < 3; ++i) ui.frame(m.get());
    ASSERT_TRUE(ImGui::GetIO().WantTextInput);
    ui.press(m.get(), ImGuiKey_Backspace);
    EXPECT_EQ(m->view, 1);
    EXPECT_STRNE(browser_state().selected, "/tmp/abc");  // the field took it
    ASSERT_TRUE(ui.click(m.get(), "Cancel"));
    EXPECT_FALSE(browser_state().open);
    ui.frame(m.get());
    ui.press(m.get(), ImGuiKey_Backspace);
    EXPECT_EQ(m->view, 0);
}

TEST_F(LauncherMainWindow, ConfirmationsFollowTheirFlags) {
    init(true);
    m->skip_confirm_open = true;
    ui.frame(m.get());
    ui.frame(m.get());
    ASSERT_TRUE(ui.has("Skip on Boot"));
    ASSERT_TRUE(ui.click(m.get(), "Skip on Boot"));
    EXPECT_EQ(m->settings.skip_launcher, 1);
    EXPECT_FALSE(m->skip_confirm_open);
    ui.frame(m.get());
    EXPECT_FALSE(ui.has("Skip on Boot"));

    // A flag cleared elsewhere closes its popup at the next frame.
    m->restore_defaults_prompt = true;
    ui.frame(m.get());
    ui.frame(m.get());
    EXPECT_TRUE(ui.has("Restore Defaults"));
    m->restore_defaults_prompt = false;
    ui.frame(m.get());
    ui.frame(m.get());
    EXPECT_FALSE(ui.has("Restore Defaults"));
}

TEST_F(LauncherMainWindow, TheWizardWaitsForADiscAndBiosBeforeItLetsThePlayerIn) {
    d.codegen_present = 1;
    init(false);
    ASSERT_TRUE(m->setup_visible);
    for (int i = 0; i < 3; ++i) ui.frame(m.get());
    ASSERT_TRUE(ui.has("Continue to launcher"));
    ASSERT_TRUE(ui.click(m.get(), "Continue to launcher"));
    EXPECT_TRUE(m->setup_visible);  // disabled: no disc yet
    EXPECT_FALSE(ui.has("Generate & rebuild\xE2\x80\xA6"));  // no generator offered

    // Browse with no desktop dialog: the browser opens inside the wizard.
    ASSERT_TRUE(ui.click(m.get(), "Browse Disc##setup")) << ui.labels();
    ASSERT_TRUE(browser_state().open);
    EXPECT_EQ(browser_state().embedded, 1);
    // Every image start-up's own prompt takes.
    EXPECT_EQ(browser_state().patterns,
              (std::vector<std::string>{"*.cue", "*.bin", "*.img", "*.iso", "*.car", "*.chd"}));
    std::snprintf(browser_state().selected, sizeof browser_state().selected, "%s", disc.c_str());
    for (int i = 0; i < 3; ++i) ui.frame(m.get());  // the popup fits its new content
    ASSERT_TRUE(ui.click(m.get(), "Use selected file"));
    EXPECT_FALSE(browser_state().open) << browser_state().error << "|" << browser_state().selected;
    EXPECT_STREQ(m->media_path, disc.c_str());
    for (int i = 0; i < 3; ++i) ui.frame(m.get());
    EXPECT_TRUE(model_setup_ready(m.get())) << m->bios_ok << m->disc_info.status << m->media_size_text;
    ASSERT_TRUE(ui.click(m.get(), "Continue to launcher"));
    EXPECT_FALSE(m->setup_visible) << ui.rect("Continue to launcher").y1;
    ui.frame(m.get());
    EXPECT_FALSE(ui.has("Continue to launcher"));
}

// This build downloads no toolchain: the wizard's download box starts
// clear, cannot be ticked, and its tooltip says why; the zip row shows.
// (The page opens first for a build whose sources must be generated.)
TEST_F(LauncherMainWindow, TheToolchainDownloadBoxIsClearDisabledAndSaysWhy) {
    d.codegen_present = 1;
    d.setup_forced = 1;
    d.toolchain_managed = 1;
    d.toolchain_status = [](char*, size_t) { return 0; };
    d.toolchain_ensure = [](char*, size_t, char*, size_t, CodegenProgressFn, void*) { return 1; };
    init(false);
    ASSERT_TRUE(m->setup_visible);
    EXPECT_FALSE(m->toolchain_auto_download);
    for (int i = 0; i < 3; ++i) ui.frame(m.get());
    const std::string box = "Download latest portable toolchain##tc";
    ASSERT_TRUE(ui.has(box)) << ui.labels();
    EXPECT_TRUE(ui.has("Browse zip\xE2\x80\xA6##tc")) << ui.labels();
    ASSERT_TRUE(ui.click(m.get(), box));
    EXPECT_FALSE(m->toolchain_auto_download);
    EXPECT_FALSE(model_toolchain_step_ok(m.get()));
    // Held over it, the box shows its reason.
    for (int i = 0; i < 60; ++i) ui.frame(m.get());
    ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
    ASSERT_NE(tip, nullptr);
    EXPECT_TRUE(tip->Active || tip->WasActive);
}

// The host's word on a disc it was given that cannot be played stands
// under the wizard's introduction; without one there is no such line.
// The line is the short one, on one line; the whole account, held over it,
// wraps inside the window, so its last sentence is seen.
TEST_F(LauncherMainWindow, TheWizardSaysWhyTheDiscTheProgramWasGivenCannotBePlayed) {
    d.codegen_present = 1;
    const char* line = "--disc blank.iso cannot be played: no ISO 9660 disc header.";
    d.media_notice = line;
    const std::string detail =
        "The disc given with --disc cannot be played: /home/player/games/some/long/folder/names/blank.iso \xE2\x80\x94 "
        "No ISO9660 CD001 header was found at the standard PS1 disc locations. Your saved disc (settings.toml) is "
        "unchanged: /home/player/games/some/long/folder/names/Game (Disc 1).bin.";
    d.media_notice_detail = detail.c_str();
    init(false);
    ASSERT_TRUE(m->setup_visible);
    for (int i = 0; i < 3; ++i) ui.frame(m.get());
    ASSERT_TRUE(ui.has(line)) << ui.labels();
    EXPECT_TRUE(ui.painted(ui.rect(line), ui.theme().bad));
    const Rect r = ui.rect(line);
    EXPECT_LT(r.y1 - r.y0, 2 * ImGui::GetFontSize()) << "the short line is drawn, on one line";
    ImGui::GetIO().MousePos = ImVec2((r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2);
    for (int i = 0; i < 3; ++i) ui.frame(m.get());
    ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
    ASSERT_NE(tip, nullptr);
    EXPECT_TRUE(tip->Active || tip->WasActive);
    EXPECT_GE(tip->Pos.x, 0.0f);
    EXPECT_LE(tip->Pos.x + tip->Size.x, ImGui::GetIO().DisplaySize.x) << tip->Size.x;
    EXPECT_GT(tip->Size.y, 3 * ImGui::GetFontSize()) << "wrapped over lines";
    ImGui::GetIO().MousePos = ImVec2(-1, -1);
    d.media_notice = d.media_notice_detail = nullptr;
    init(false);
    for (int i = 0; i < 3; ++i) ui.frame(m.get());
    EXPECT_FALSE(ui.has(line)) << ui.labels();
}

// What stands at the disc's path is said for what it is: a pipe named as a
// track image is "not a disc image file", not "not found", and carries no
// advice about a track image that was never picked; a real track image
// does once the player picks it (the program hands over a cue sheet's
// track, which it mounts through the sheet, and is not told so), and the
// advice wraps inside the wizard; a file that is not there is "not found".
TEST_F(LauncherMainWindow, TheDiscRowSaysWhatStandsAtThePath) {
    d.codegen_present = 1;
    d.force_wizard = 1;  // as the host asks when the disc did not check
    const fs::path dir = disc.parent_path();
    const fs::path pipe = dir / "pipe.bin", track = dir / "track.bin", gone = dir / "gone.bin";
    fs::remove(pipe);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::ofstream(track) << "t";
    const std::string warning =
        "You picked a track image (.bin). Prefer the matching .cue in the same folder so multitrack discs are "
        "handled correctly.";
    const struct {
        fs::path path;
        const char* line;
        bool warns;
        bool picked;
    } cases[] = {{pipe, "Not a disc image file: pipe.bin is a pipe (FIFO)", false, false},
                 {pipe, "Not a disc image file: pipe.bin is a pipe (FIFO)", false, true},
                 {track, "Disc verified", false, false},
                 {track, "Disc verified", true, true},
                 {gone, "Disc not found: gone.bin", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.line) + (c.picked ? ", picked" : ", handed over"));
        model_init(m.get(), nullptr, &d, c.picked ? nullptr : c.path.c_str());
        if (c.picked) {
            browser_state().kind = PICK_GAME;
            picker_deliver(m.get(), c.path.c_str());
        }
        ASSERT_TRUE(m->setup_visible);
        for (int i = 0; i < 3; ++i) ui.frame(m.get());
        EXPECT_TRUE(ui.has(c.line)) << ui.labels();
        EXPECT_EQ(ui.has(warning), c.warns) << ui.labels();
        if (c.warns) {
            // Its last line ends inside the popup, which is narrower than
            // the line would be unwrapped.
            const ImGuiWindow* popup = ImGui::FindWindowByName("First-run setup");
            ASSERT_NE(popup, nullptr);
            EXPECT_LE(ui.rect(warning).x1, popup->Pos.x + popup->Size.x);
            EXPECT_GT(ImGui::CalcTextSize(warning.c_str()).x, popup->Size.x);
        }
    }
    // Another pick of the program's own kind (a handed-over disc chosen
    // again from the disc set) is no pick of a track image.
    model_init(m.get(), nullptr, &d, track.c_str());
    media_select(m.get(), track.c_str());
    for (int i = 0; i < 3; ++i) ui.frame(m.get());
    EXPECT_FALSE(ui.has(warning)) << ui.labels();
    fs::remove(pipe);
}

// A generated build on a machine without build tools (no toolchain, none to
// download) and no disc: the wizard opens on its BIOS and disc, with no way
// back to the toolchain page it could not leave, and the player picks a
// disc and goes in. A build whose sources must be generated still opens on
// the toolchain page, and a machine with a toolchain still gets Back.
TEST_F(LauncherMainWindow, AGeneratedBuildWithoutBuildToolsOpensOnTheDisc) {
    d.codegen_present = 1;
    d.toolchain_managed = 1;
    d.toolchain_status = [](char*, size_t) { return 0; };
    d.toolchain_ensure = [](char*, size_t, char*, size_t, CodegenProgressFn, void*) { return 1; };
    d.generate = [](const char*, char*, size_t, char*, size_t, CodegenProgressFn, void*) { return 0; };
    init(false);
    ASSERT_TRUE(m->setup_visible);
    for (int i = 0; i < 3; ++i) ui.frame(m.get());
    EXPECT_FALSE(ui.has("Next##tc_next")) << ui.labels();
    EXPECT_FALSE(ui.has("Back")) << ui.labels();
    // It says nothing of the saved choices that is not so (they stand
    // until a new one is played).
    EXPECT_TRUE(ui.has("This build is already generated. Select a PlayStation BIOS (or keep OpenBIOS) and a "
                       "disc image (.cue + .bin, .bin, .img, .iso, .chd or .car) so Test Game can launch."))
        << ui.labels();
    EXPECT_EQ(ui.labels().find("cleared"), std::string::npos) << ui.labels();
    ASSERT_TRUE(ui.click(m.get(), "Browse Disc##setup")) << ui.labels();
    ASSERT_TRUE(browser_state().open);
    std::snprintf(browser_state().selected, sizeof browser_state().selected, "%s", disc.c_str());
    for (int i = 0; i < 3; ++i) ui.frame(m.get());
    ASSERT_TRUE(ui.click(m.get(), "Use selected file"));
    for (int i = 0; i < 3; ++i) ui.frame(m.get());
    ASSERT_TRUE(ui.click(m.get(), "Confirm BIOS and disc")) << ui.labels();
    EXPECT_FALSE(m->setup_visible);
    EXPECT_EQ(m->exit_code, 0);

    d.setup_forced = 1;
    init(false);
    for (int i = 0; i < 3; ++i) ui.frame(m.get());
    EXPECT_TRUE(ui.has("Next##tc_next")) << ui.labels();

    d.setup_forced = 0;
    d.toolchain_status = [](char*, size_t) { return 1; };
    init(false);
    for (int i = 0; i < 3; ++i) ui.frame(m.get());
    EXPECT_TRUE(ui.has("Back")) << ui.labels();
    ASSERT_TRUE(ui.click(m.get(), "Back"));
    ui.frame(m.get());
    EXPECT_TRUE(ui.has("Next##tc_next")) << ui.labels();
}

TEST_F(LauncherMainWindow, AJobShowsTheProgressPopupAndPollsItToTheEnd) {
    d.codegen_present = 1;
    d.generate = [](const char*, char* out, size_t n, char*, size_t, CodegenProgressFn p, void* u) {
        p(u, 0.5f, "WARNING: half way");
        std::snprintf(out, n, "/games/out.cue");
        return 1;
    };
    init(true);
    m->setup_visible = false;
    job_start_prepare_for(m.get(), disc.c_str());
    ASSERT_TRUE(m->job_running);
    for (int i = 0; i < 2000 && m->job_running; ++i) ui.frame(m.get());
    EXPECT_FALSE(m->job_running);
    EXPECT_STREQ(m->job_text, "Disc ready.");
    EXPECT_STREQ(m->media_path, "/games/out.cue");
    EXPECT_TRUE(m->setup_job_done);
}

TEST_F(LauncherMainWindow, WithoutCodeGenerationTheWizardNeverShows) {
    init(false);  // no disc chosen, no code-generation hooks
    for (int i = 0; i < 3; ++i) ui.frame(m.get());
    EXPECT_FALSE(ui.has("Continue to launcher"));
    EXPECT_TRUE(ui.has("PLAY"));
    // No BIOS path chosen: "Use OpenBIOS" is there but does nothing.
    d.codegen_present = 1;
    m = std::make_unique<LauncherModel>();
    init(false);
    for (int i = 0; i < 3; ++i) ui.frame(m.get());
    ASSERT_TRUE(ui.has("Use OpenBIOS##setup"));
    ASSERT_TRUE(ui.click(m.get(), "Use OpenBIOS##setup"));
    EXPECT_STREQ(m->settings.bios_path, "");
    EXPECT_TRUE(m->setup_visible);
}

namespace {

// A two-disc game on a fresh start (the dashboard's disc list never
// opened): the program in <tmp>/prog, disc 1 found, disc 2 not yet.
struct WizardDiscSet : ::testing::Test {
    TempDir dir;
    FakeExe exe{dir.path() / "prog/psx-runtime"};
    CwdGuard cwd{(dir.write("cwd/.keep", ""), dir.path() / "cwd")};
    LauncherDescriptor d{};
    std::unique_ptr<LauncherModel> m = std::make_unique<LauncherModel>();
    Ui ui{launcher_theme_for_system("psx")};
    std::string disc1, disc2;
    DiscSetEntry set[2]{};
    void SetUp() override {
        fs::create_directories(dir.path() / "prog");
        disc1 = dir.write("games/Quest (Disc 1).cue", "FILE \"a.bin\" BINARY\n").string();
        disc2 = (dir.path() / "games/Quest (Disc 2).cue").string();
        set[0] = {1, nullptr, disc1.c_str()};
        set[1] = {2, nullptr, disc2.c_str()};
        d = psx_descriptor("Quest");
        d.codegen_present = 1;
        d.force_wizard = 1;  // as the host asks while a disc of the set is missing
        d.disc_set = set;
        d.disc_set_count = 2;
        pick_set_dialog_program_for_test("/nonexistent/zenity");
        model_init(m.get(), nullptr, &d, disc1.c_str());
        for (int i = 0; i < 3; ++i) ui.frame(m.get());
    }
    void TearDown() override {
        pick_set_dialog_program_for_test(nullptr);
        browser_state() = BrowserState{};
        launcher_jobs_finish();
    }
};

}  // namespace

TEST_F(WizardDiscSet, TheListCountsTheFilesThatExistAndLabelsEveryDisc) {
    ASSERT_TRUE(m->setup_visible);
    // Disc 2 has a path (the set's own) but no file: it is not located.
    ASSERT_TRUE(ui.has("1 of 2 located")) << ui.labels();
    EXPECT_TRUE(ui.painted(ui.rect("1 of 2 located"), ui.theme().bad));
    EXPECT_FALSE(ui.has("2 of 2 located"));
    // Every row has its label, clear of the text beside it: disc 2 shows
    // the file name to look for.
    for (const char* label : {"Disc 1", "Disc 2"}) ASSERT_TRUE(ui.has(label)) << label << "\n" << ui.labels();
    ASSERT_TRUE(ui.has("Quest (Disc 2).cue")) << ui.labels();
    EXPECT_LT(ui.rect("Disc 2").x1, ui.rect("Quest (Disc 2).cue").x0);
    EXPECT_TRUE(ui.painted(ui.rect("Quest (Disc 2).cue"), ui.theme().text_muted));
    EXPECT_GT(ui.rect("Browse").x0, ui.rect("Quest (Disc 2).cue").x1);
    // Continue waits for every disc.
    EXPECT_FALSE(model_setup_ready(m.get()));

    // Disc 2's Browse (the last row's) opens the browser named for it.
    ASSERT_TRUE(ui.click(m.get(), "Browse"));
    ASSERT_TRUE(browser_state().open);
    // Titled with every type it lists.
    EXPECT_STREQ(browser_state().title, "Select Disc 2 (.cue/.bin/.img/.iso/.car)");
    EXPECT_EQ(browser_state().patterns, (std::vector<std::string>{"*.cue", "*.bin", "*.img", "*.iso", "*.car"}));
    EXPECT_EQ(browser_state().kind, PICK_DISC_SLOT);
}

TEST_F(WizardDiscSet, FindOtherDiscsLooksBesideTheDiscThePlayerHas) {
    // The player's own disc 1, kept elsewhere under another name.
    const std::string mine1 = dir.write("mine/My Quest (Disc 1).cue", "FILE \"m.bin\" BINARY\n").string();
    media_select(m.get(), mine1.c_str());
    for (int i = 0; i < 2; ++i) ui.frame(m.get());
    ASSERT_TRUE(ui.has("Find other discs")) << ui.labels();
    ASSERT_TRUE(ui.click(m.get(), "Find other discs"));
    EXPECT_STREQ(m->job_text, "No sibling disc images found next to the one you picked -- browse for them.");
    const std::string mine2 = dir.write("mine/My Quest (Disc 2).cue", "FILE \"n.bin\" BINARY\n").string();
    ASSERT_TRUE(ui.click(m.get(), "Find other discs"));
    EXPECT_STREQ(m->job_text, "Located 1 more disc image(s).");
    EXPECT_STREQ(disc_set_path(m.get(), 1), mine2.c_str());
    EXPECT_EQ(dir.read("prog/disc.cfg"), mine1 + "\n" + mine2 + "\n");
    for (int i = 0; i < 2; ++i) ui.frame(m.get());
    ASSERT_TRUE(ui.has("2 of 2 located")) << ui.labels();
    EXPECT_TRUE(ui.painted(ui.rect("2 of 2 located"), ui.theme().ok));
    EXPECT_TRUE(model_setup_ready(m.get()));
    // With every disc located there is nothing more to find.
    ui.click(m.get(), "Find other discs");
    EXPECT_STREQ(m->job_text, "Located 1 more disc image(s).");
}

// The player's own file for disc 2, picked in the wizard, goes into the
// set's disc.cfg at once, beside disc 1's.
TEST_F(WizardDiscSet, ADiscPickedForTheSetIsRemembered) {
    const std::string mine = dir.write("mine/second.cue", "FILE \"c.bin\" BINARY\n").string();
    ASSERT_TRUE(ui.click(m.get(), "Browse"));
    ASSERT_TRUE(browser_state().open);
    std::snprintf(browser_state().selected, sizeof browser_state().selected, "%s", mine.c_str());
    for (int i = 0; i < 3; ++i) ui.frame(m.get());
    ASSERT_TRUE(ui.click(m.get(), "Use selected file")) << ui.labels();
    EXPECT_STREQ(disc_set_path(m.get(), 1), mine.c_str());
    EXPECT_EQ(dir.read("prog/disc.cfg"), disc1 + "\n" + mine + "\n");
    for (int i = 0; i < 2; ++i) ui.frame(m.get());
    EXPECT_TRUE(ui.has("2 of 2 located")) << ui.labels();
}

// Disc 2 selected while its file is missing, disc 1 "demo.cue": the file
// picked for disc 2 ("demo.iso", disc 1's namesake) goes into slot 2, the
// selection stays on disc 2, and disc.cfg keeps disc 1 as it was.
TEST_F(WizardDiscSet, AFilePickedForDisc2StaysDisc2EvenWhenItSharesDisc1sName) {
    const std::string first = dir.write("demo/demo.cue", "FILE \"demo.bin\" BINARY\n").string();
    const std::string second = (dir.path() / "demo/disc2.cue").string();
    const std::string iso = dir.write("demo/demo.iso", "iso").string();
    set[0] = {1, nullptr, first.c_str()};
    set[1] = {2, nullptr, second.c_str()};
    LauncherHostSettings s{};
    s.selected_disc = 2;
    model_init(m.get(), &s, &d, second.c_str());
    for (int i = 0; i < 3; ++i) ui.frame(m.get());
    ASSERT_EQ(disc_set_current(m.get()), 1);
    ASSERT_TRUE(ui.click(m.get(), "Browse")) << ui.labels();  // the last row's: disc 2
    ASSERT_TRUE(browser_state().open);
    std::snprintf(browser_state().selected, sizeof browser_state().selected, "%s", iso.c_str());
    for (int i = 0; i < 3; ++i) ui.frame(m.get());
    ASSERT_TRUE(ui.click(m.get(), "Use selected file")) << ui.labels();
    EXPECT_EQ(disc_set_current(m.get()), 1);
    EXPECT_EQ(m->settings.selected_disc, 2);
    EXPECT_STREQ(m->media_path, iso.c_str());
    EXPECT_STREQ(disc_set_path(m.get(), 0), first.c_str());
    EXPECT_STREQ(disc_set_path(m.get(), 1), iso.c_str());
    EXPECT_EQ(dir.read("prog/disc.cfg"), first + "\n" + iso + "\n");
}

// A disc of the set whose file is not there (selected, as after a start
// with disc 2 chosen): the verdict says it is not found and names the file,
// not that a check of it failed; the header row says the same.
TEST_F(WizardDiscSet, AMissingDiscIsNotFoundByNameNotAFailedCheck) {
    d.probe_disc = [](const char* path, LauncherDiscInfo* info) {
        std::memset(info, 0, sizeof *info);
        const bool there = fs::exists(path);
        info->status = there ? 1 : 3;  // the real probe's verdict for a file it cannot open
        info->found = there ? 1 : 0;
        return 1;
    };
    LauncherHostSettings s{};
    s.selected_disc = 2;
    // Given as the default disc, and (as the host gives a start whose disc
    // failed its check) with no default disc at all: the same words, and
    // the dashboard's File names it.
    for (const char* given : {disc2.c_str(), static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(given ? "given" : "none given");
        model_init(m.get(), &s, &d, given);
        for (int i = 0; i < 3; ++i) ui.frame(m.get());
        ASSERT_TRUE(m->setup_visible);
        EXPECT_TRUE(ui.has("Disc not found: Quest (Disc 2).cue")) << ui.labels();
        EXPECT_FALSE(ui.has("No disc selected")) << ui.labels();
        EXPECT_FALSE(ui.has("Disc verification failed")) << ui.labels();
        EXPECT_TRUE(ui.has("Not found")) << ui.labels();
        EXPECT_FALSE(ui.has("Mismatch")) << ui.labels();
        EXPECT_STREQ(m->media_display_name, "Quest (Disc 2).cue");
        EXPECT_EQ(disc_set_current(m.get()), 1);
    }
    // Disc 1, there but with a bad header, still fails its check.
    d.probe_disc = [](const char*, LauncherDiscInfo* info) {
        std::memset(info, 0, sizeof *info);
        info->status = 3;
        return 1;
    };
    s.selected_disc = 1;
    model_init(m.get(), &s, &d, disc1.c_str());
    for (int i = 0; i < 3; ++i) ui.frame(m.get());
    EXPECT_TRUE(ui.has("Disc verification failed")) << ui.labels();
    EXPECT_TRUE(ui.has("Mismatch")) << ui.labels();
}

// A PLAY the mod plan refuses starts nothing: on the dashboard and on
// Settings the refusal stands beside PLAY in the warning colour, with the
// plan's reason and where to fix it, until the player opens the Mods page.
TEST_F(LauncherMainWindow, APlayTheModPlanRefusesSaysWhyBesidePlay) {
    FakeMods fake;
    ModsApi table = fake.table(true);
    table.rebuild_plan = [](void*, const char*) { return 0; };
    fake.error = "package does not target this game/image: demo-recolour";
    d.mods_api = &table;
    const std::string said =
        "Cannot play with the mods chosen: package does not target this game/image: demo-recolour. Fix it on the "
        "Mods page.";
    for (int page : {0, 1}) {
        init(true);
        launcher_set_page(m.get(), page);
        for (int i = 0; i < 3; ++i) ui.frame(m.get());
        ASSERT_TRUE(ui.has("PLAY")) << ui.labels();
        EXPECT_FALSE(ui.has(said));
        ASSERT_TRUE(ui.click(m.get(), "PLAY"));
        ui.frame(m.get());
        EXPECT_EQ(m->exit_code, 0) << page;
        ASSERT_TRUE(ui.has(said)) << page << "\n" << ui.labels();
        EXPECT_TRUE(ui.painted(ui.rect(said), ui.theme().bad));
        // Left of PLAY, on the footer's row, clear of the button.
        EXPECT_LT(ui.rect(said).x1, ui.rect("PLAY").x0);
        EXPECT_LT(ui.rect(said).y0, ui.rect("PLAY").y1);
        EXPECT_GT(ui.rect(said).y1, ui.rect("PLAY").y0);
    }
    // The Mods page has the reason in its own status line, and PLAY
    // pressed there puts the same line in it (not by PLAY); back from it,
    // the line by PLAY is gone.
    launcher_set_page(m.get(), 4);
    ui.frame(m.get());
    EXPECT_FALSE(ui.has(said)) << ui.labels();
    ASSERT_TRUE(ui.click(m.get(), "PLAY"));
    ui.frame(m.get());
    EXPECT_EQ(m->exit_code, 0);
    ASSERT_TRUE(ui.has(said)) << ui.labels();
    EXPECT_TRUE(ui.painted(ui.rect(said), ui.theme().bad));
    EXPECT_LT(ui.rect(said).y1, ui.rect("PLAY").y0);
    EXPECT_STREQ(m->play_status, "");
    launcher_set_page(m.get(), 1);
    ui.frame(m.get());
    EXPECT_FALSE(ui.has(said)) << ui.labels();
    // A plan that builds plays.
    table.rebuild_plan = [](void*, const char*) { return 1; };
    ASSERT_TRUE(ui.click(m.get(), "PLAY"));
    EXPECT_EQ(m->exit_code, 1);
    // PLAY pressed while it cannot start (no disc, no wizard to open) says
    // why beside it too.
    init(false);
    for (int i = 0; i < 3; ++i) ui.frame(m.get());
    ASSERT_TRUE(ui.click(m.get(), "PLAY"));
    ui.frame(m.get());
    EXPECT_TRUE(ui.has("Cannot play: Select a valid Disc first.")) << ui.labels();
    EXPECT_EQ(m->exit_code, 0);
}

// A mod change the last run's guard stopped is told at the next start:
// beside PLAY on the dashboard and in the Mods page's status line.
TEST_F(LauncherMainWindow, AModTheLastRunSwitchedOffIsToldAtTheNextStart) {
    const char* notice =
        "Mod \"Demo recolour\" does not match this game's disc: mod changes to the disc were stopped (another mod "
        "may change the same bytes).";
    d.mods_notice = notice;
    init(true);
    for (int i = 0; i < 3; ++i) ui.frame(m.get());
    const std::string said = std::string("Last run: ") + notice + " See the Mods page.";
    ASSERT_TRUE(ui.has(said)) << ui.labels();
    EXPECT_TRUE(ui.painted(ui.rect(said), ui.theme().bad));
    EXPECT_LT(ui.rect(said).x1, ui.rect("PLAY").x0);
    EXPECT_STREQ(m->mods_status, notice);
    // Without a notice nothing is said.
    d.mods_notice = "";
    init(true);
    for (int i = 0; i < 3; ++i) ui.frame(m.get());
    EXPECT_FALSE(ui.has(said));
    EXPECT_STREQ(m->play_status, "");
}

// The disc checklist of a disc that names no serial or region: the rows
// say "unknown" and carry no failure mark; a bad header still does.
// Where the header was read, the rows say the disc holds none, and the
// window's header names the region game.toml gives as that, not as the
// disc's; a disc that names its region is shown with it in both.
TEST_F(LauncherMainWindow, AnUnknownSerialOrRegionIsNotAFailure) {
    init(true);
    for (int i = 0; i < 2; ++i) ui.frame(m.get());
    ASSERT_EQ(m->disc_info.status, 1);
    ASSERT_TRUE(ui.has("Serial")) << ui.labels();
    EXPECT_TRUE(ui.has("unknown"));
    for (const char* row : {"Serial", "Region"}) {
        SCOPED_TRACE(row);
        Rect r = ui.rect(row);
        r.x0 = 0;
        r.x1 = 820;
        EXPECT_FALSE(ui.painted(r, ui.theme().bad));
        EXPECT_FALSE(ui.painted(r, ui.theme().ok));
    }
    Rect header = ui.rect("ISO header");
    header.x0 = 0;
    header.x1 = 820;
    EXPECT_TRUE(ui.painted(header, ui.theme().bad));  // found = 0: a cross

    d.region_label = "NTSC-U";
    d.probe_disc = [](const char*, LauncherDiscInfo* info) {
        info->status = 1;
        info->found = 1;
        return 1;
    };
    init(true);
    for (int i = 0; i < 2; ++i) ui.frame(m.get());
    EXPECT_TRUE(ui.has("none on the disc")) << ui.labels();
    EXPECT_FALSE(ui.has("unknown")) << ui.labels();
    EXPECT_TRUE(ui.has("PLAYSTATION  NTSC-U (game.toml)")) << ui.labels();
    d.probe_disc = [](const char*, LauncherDiscInfo* info) {
        info->status = 1;
        info->found = 1;
        std::snprintf(info->id, sizeof info->id, "SLES-00001");
        std::snprintf(info->region, sizeof info->region, "PAL");
        return 1;
    };
    init(true);
    for (int i = 0; i < 2; ++i) ui.frame(m.get());
    EXPECT_TRUE(ui.has("PLAYSTATION  PAL")) << ui.labels();  // the header's region is the disc's
    EXPECT_TRUE(ui.has("SLES-00001")) << ui.labels();
    EXPECT_FALSE(ui.has("PLAYSTATION  NTSC-U (game.toml)")) << ui.labels();
    EXPECT_FALSE(ui.has("none on the disc")) << ui.labels();
    // No disc: game.toml's region, said to be its.
    init(false);
    for (int i = 0; i < 2; ++i) ui.frame(m.get());
    EXPECT_TRUE(ui.has("PLAYSTATION  NTSC-U (game.toml)")) << ui.labels();
}

// The skip confirmation's text breaks only between words: a file name such
// as settings.toml stays whole at every width.
TEST(LauncherText, WrappingKeepsFileNamesWhole) {
    Ui ui{launcher_theme_for_system("psx")};
    const char* text = "The launcher will no longer appear - the game boots straight in. To see it again, start the "
                       "game with --launcher, or set skip_launcher = false under [launcher] in settings.toml.";
    ui.custom([&] {
        for (float width = 120; width <= 620; width += 4) {
            SCOPED_TRACE(width);
            std::string joined;
            for (const std::string& line : ui_wrap_at_spaces(text, width)) {
                EXPECT_NE(line.rfind("toml", 0), 0u) << line;  // never "settings." / "toml"
                if (line.find(' ') != std::string::npos) {
                    EXPECT_LE(ImGui::CalcTextSize(line.c_str()).x, width) << line;
                }
                joined += (joined.empty() ? "" : " ") + line;
            }
            EXPECT_EQ(joined, text);
        }
        // Line ends in the text are kept, and a word wider than the line
        // keeps a line of its own.
        EXPECT_EQ(ui_wrap_at_spaces("one\ntwo", 600), (std::vector<std::string>{"one", "two"}));
        EXPECT_EQ(ui_wrap_at_spaces("a verylongword b", 1), (std::vector<std::string>{"a", "verylongword", "b"}));
    });
}
