// The launcher's user interface on a Dear ImGui context without a renderer:
// a recorder notes where each labelled widget was drawn, so a test clicks
// a widget by its label as a player would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <SDL2/SDL.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <backends/imgui_impl_sdl.h>

#include "config/setup_bios.h"
#include "launcher/child_output.h"
#include "test_files.h"
#include "ui_harness.h"
#include "launcher/launcher.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_ops_ui.h"
#include "launcher/launcher_platform.h"
#include "launcher/launcher_script.h"
#include "launcher/launcher_theme.h"
#include "launcher/launcher_ui.h"

namespace fs = std::filesystem;

namespace {

int check_ok(const char*, LauncherBiosCheck* r) {
    std::memset(r, 0, sizeof *r);
    r->ok = 1;
    std::strcpy(r->message, "Verified");
    return 1;
}
int probe_ok(const char*, LauncherDiscInfo* info) {
    info->status = 1;
    return 1;
}

struct Fixture {
    LauncherDescriptor d{};
    std::unique_ptr<LauncherModel> m = std::make_unique<LauncherModel>();
    fs::path disc;
    explicit Fixture(bool with_disc) {
        const char* base = std::getenv("KELVANE_TEST_TMP");
        // A folder of the case's own: ctest runs the cases at once.
        disc = fs::path(base ? base : fs::temp_directory_path().string()) / "launcher_ui" /
               testing::UnitTest::GetInstance()->current_test_info()->name() / "disc.bin";
        fs::create_directories(disc.parent_path());
        std::ofstream(disc, std::ios::binary) << std::string(4096, 'd');
        d.console_name = "PLAYSTATION";
        d.system_id = "psx";
        d.title = "Test Game";
        d.bios_required = 1;
        d.check_bios = check_ok;
        d.probe_disc = probe_ok;
        model_init(m.get(), nullptr, &d, with_disc ? disc.c_str() : nullptr);
    }
};

}  // namespace

TEST(LauncherUi, PlayIsClickedByItsLabelAndEndsTheLoopWithPlay) {
    Fixture f(true);
    Ui ui(launcher_theme_for_system("psx"));
    ASSERT_TRUE(ui.click(f.m.get(), "PLAY"));
    EXPECT_EQ(f.m->exit_code, 1);
}

TEST(LauncherUi, PlayWithoutADiscDoesNothing) {
    Fixture f(false);
    Ui ui(launcher_theme_for_system("psx"));
    ASSERT_TRUE(ui.click(f.m.get(), "PLAY"));
    EXPECT_EQ(f.m->exit_code, 0);
}

TEST(LauncherUi, ScanlinesAreDrawnOnlyWithTheDefaultTheme) {
    Fixture f(true);
    for (const char* id : {"psx", static_cast<const char*>(nullptr)}) {
        Ui ui(launcher_theme_for_system(id));
        ui.frame(f.m.get());
        const ImDrawData* dd = ImGui::GetDrawData();
        // The foreground list is the last one drawn.
        int fg_vertices = 0;
        for (int i = 0; i < dd->CmdListsCount; ++i)
            if (dd->CmdLists[i] == ImGui::GetForegroundDrawList()) fg_vertices = dd->CmdLists[i]->VtxBuffer.Size;
        if (id) EXPECT_EQ(fg_vertices, 0);
        else EXPECT_GE(fg_vertices, 656 / 3 * 4);  // a line (4 or more vertices) every 3 px
    }
}

TEST(LauncherUi, FontsComeFromTheFontPackageElseTheBuiltInFont) {
    ImGui::CreateContext();
    const Theme t = launcher_theme_for_system("psx");
    const std::string dejavu = launcher_font_file(0);
    ASSERT_FALSE(dejavu.empty()) << "the set-up installs fonts-dejavu-core";
    launcher_build_fonts(t, dejavu.c_str(), "/nonexistent/jp.ttf", "", "");
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    ASSERT_EQ(atlas->Fonts.Size, 1);
    EXPECT_NE(std::string(atlas->ConfigData[0].Name).find(fs::path(dejavu).filename().string()), std::string::npos);
    EXPECT_FLOAT_EQ(atlas->Fonts[0]->FontSize, 18.0f);
    EXPECT_TRUE(atlas->IsBuilt());
    launcher_build_fonts(t, "/nonexistent/main.ttf", "", "", "");
    ASSERT_EQ(atlas->Fonts.Size, 1);
    EXPECT_NE(std::string(atlas->ConfigData[0].Name).find("ProggyClean"), std::string::npos);
    EXPECT_TRUE(atlas->IsBuilt());
    // The style follows the theme.
    EXPECT_FLOAT_EQ(ImGui::GetStyle().WindowPadding.x, 24.0f);
    EXPECT_FLOAT_EQ(ImGui::GetStyle().FrameRounding, 6.0f);
    EXPECT_FLOAT_EQ(ImGui::GetStyle().Colors[ImGuiCol_CheckMark].z, 1.0f);
    ImGui::DestroyContext();
}

// The SDL backend on a window of SDL's dummy driver: the 1.86 input layer.
class InputLayer : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        window_ = SDL_CreateWindow("t", 0, 0, 320, 240, 0);
        ASSERT_NE(window_, nullptr) << SDL_GetError();
        ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
        unsigned char* px;
        int w, h;
        ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&px, &w, &h);
        ImGui_ImplSDL2_InitForOpenGL(window_, nullptr);
        input_compat_reset();
    }
    void TearDown() override {
        ImGui_ImplSDL2_Shutdown();
        ImGui::DestroyContext();
        if (window_) SDL_DestroyWindow(window_);
        SDL_Quit();
    }
    void frame(const std::vector<SDL_Event>& events, bool compat = true) {
        if (compat) input_compat_begin_frame();
        for (const SDL_Event& e : events) {
            if (compat) input_compat_process(&e);
            else ImGui_ImplSDL2_ProcessEvent(&e);
        }
        ImGui_ImplSDL2_NewFrame();
        if (compat) input_compat_after_backend_frame();
        ImGui::NewFrame();
        escape_pressed_ = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
        escape_down_ = ImGui::IsKeyDown(ImGui::GetKeyIndex(ImGuiKey_Escape));
        ImGui::EndFrame();
    }
    static SDL_Event key(Uint32 type) {
        SDL_Event e{};
        e.type = type;
        e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
        e.key.keysym.scancode = SDL_SCANCODE_ESCAPE;
        e.key.keysym.sym = SDLK_ESCAPE;
        return e;
    }
    SDL_Window* window_ = nullptr;
    bool escape_pressed_ = false, escape_down_ = false;
};

TEST_F(InputLayer, AKeyPressedAndReleasedInOneFrameIsStillSeen) {
    // Straight into the 1.86 backend the press is lost.
    frame({key(SDL_KEYDOWN), key(SDL_KEYUP)}, false);
    EXPECT_FALSE(escape_pressed_);
    frame({}, false);
    EXPECT_FALSE(escape_pressed_);
    // Through the layer: pressed this frame, released the next.
    frame({key(SDL_KEYDOWN), key(SDL_KEYUP)});
    EXPECT_TRUE(escape_pressed_);
    frame({});
    EXPECT_FALSE(escape_down_);
    // A key held over frames is released at once.
    frame({key(SDL_KEYDOWN)});
    EXPECT_TRUE(escape_down_);
    frame({key(SDL_KEYUP)});
    EXPECT_FALSE(escape_down_);
}

TEST_F(InputLayer, PushedMouseMovesReachImGuiAfterTheBackendFrame) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = 123;
    e.motion.y = 45;
    frame({e});
    EXPECT_FLOAT_EQ(ImGui::GetIO().MousePos.x, 123.0f);
    EXPECT_FLOAT_EQ(ImGui::GetIO().MousePos.y, 45.0f);
    frame({});  // stays where it was moved
    EXPECT_FLOAT_EQ(ImGui::GetIO().MousePos.x, 123.0f);
}

TEST(LauncherScript, CommandsAreSplitTrimmedAndCapped) {
    script_load_text("view:settings; wait:2;;shot:s.png;quit");
    ASSERT_EQ(script_command_count(), 4);
    EXPECT_STREQ(script_command(1), "wait:2");
    EXPECT_STREQ(script_command(2), "shot:s.png");
    std::string many;
    for (int i = 0; i < 70; ++i) many += "wait:0;";
    script_load_text(many.c_str());
    EXPECT_EQ(script_command_count(), 64);
    script_load_text("");
    EXPECT_FALSE(script_active());
}

TEST(LauncherScript, StepsRunOnePerFrameAndEndTheLoop) {
    Fixture f(true);
    LauncherModel* m = f.m.get();
    script_load_text("view:settings;wait:2;player:12;view:lobby;size:0x100;click:ab;capbtn:4;player:-3;key:nosuchkey;bogus");
    script_step(nullptr, m);
    EXPECT_EQ(m->view, 1);
    script_step(nullptr, m);  // wait:2
    script_step(nullptr, m);
    script_step(nullptr, m);
    EXPECT_EQ(m->current_player, 0);
    script_step(nullptr, m);
    EXPECT_EQ(m->current_player, 7);
    script_step(nullptr, m);  // lobby: a frame, no change
    EXPECT_EQ(m->view, 1);
    script_step(nullptr, m);  // size 0: nothing
    script_step(nullptr, m);  // unparsable click: nothing
    script_step(nullptr, m);
    EXPECT_TRUE(m->capture_active);
    EXPECT_EQ(m->capture_slot, 4);
    script_step(nullptr, m);
    EXPECT_EQ(m->current_player, 0);
    ::testing::internal::CaptureStderr();
    script_step(nullptr, m);  // unknown key
    script_step(nullptr, m);  // unknown command
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[dbg] unknown key: nosuchkey\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[dbg] unknown command: bogus\n"), std::string::npos) << err;
    EXPECT_EQ(m->exit_code, 0);
    script_step(nullptr, m);  // the list is done: quit one frame later
    EXPECT_EQ(m->exit_code, 2);
    // A screenshot of no size fails without a word.
    EXPECT_FALSE(shot_save_png("x.png", 0, 10));
    script_load_text("");
}

TEST(LauncherRun, WithoutADisplayItReturnsNoWindowAndWritesNothingBack) {
    const ChildOutput r = run_in_child(2, [] {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        setenv("SDL_VIDEODRIVER", "x11", 1);
        auto block = std::make_unique<LauncherHostSettings>();
        block->window_width = 1234;
        char out[64] = "untouched";
        const int result = launcher_run(nullptr, block.get(), nullptr, nullptr, "/d.bin", out, sizeof out);
        return result == LAUNCHER_NO_WINDOW && block->window_width == 1234 && std::strcmp(out, "untouched") == 0 ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_NE(r.text.find("[launcher] SDL_Init failed: "), std::string::npos) << r.text;
}

TEST(LauncherCapture, AnArmedCaptureTakesTheNextKeyAndEscapeCancelsIt) {
    Fixture f(true);
    LauncherModel* m = f.m.get();
    SDL_Event q{};
    q.type = SDL_KEYDOWN;
    q.key.keysym.scancode = SDL_SCANCODE_Q;
    q.key.keysym.sym = SDLK_q;
    // Nothing armed: the event is the UI's.
    EXPECT_FALSE(capture_event_filter(m, &q));
    // capbtn:4 then key:q binds Q to the current player's slot 4.
    m->current_player = 1;
    capture_begin_key(m, 4);
    EXPECT_TRUE(capture_event_filter(m, &q));
    EXPECT_STREQ(m->binding_labels[1][4][0], "Q");
    EXPECT_FALSE(m->capture_active);
    // Escape cancels and is not seen by the UI; other events are swallowed.
    capture_begin_key(m, 2);
    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION;
    EXPECT_TRUE(capture_event_filter(m, &motion));
    EXPECT_TRUE(m->capture_active);
    SDL_Event esc = q;
    esc.key.keysym.scancode = SDL_SCANCODE_ESCAPE;
    esc.key.keysym.sym = SDLK_ESCAPE;
    EXPECT_TRUE(capture_event_filter(m, &esc));
    EXPECT_FALSE(m->capture_active);
    EXPECT_STREQ(m->binding_labels[1][2][0], "(unbound)");
    capture_begin_hotkey_key(m, 3);
    EXPECT_TRUE(capture_event_filter(m, &q));
    EXPECT_STREQ(m->hotkey_key_labels[3], "Q");
    EXPECT_FALSE(m->hotkey_key_capture);
}

TEST(LauncherUi, ADisabledPlayExplainsItselfOnceHovered) {
    Fixture f(false);
    Ui ui(launcher_theme_for_system("psx"));
    ui.frame(f.m.get());
    const Rect r = ui.rect("PLAY");
    ImGui::GetIO().MousePos = ImVec2((r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2);
    auto tooltip_open = [] {
        ImGuiWindow* w = ImGui::FindWindowByName("##Tooltip_00");
        return w && w->Active;
    };
    ui.frame(f.m.get());
    ui.frame(f.m.get());
    EXPECT_FALSE(tooltip_open());  // not at once
    for (int i = 0; i < 40; ++i) ui.frame(f.m.get());  // two thirds of a second
    EXPECT_TRUE(tooltip_open());
}

TEST(LauncherUi, LinksAndAutoHeightChildren) {
    Fixture f(true);
    Ui ui(launcher_theme_for_system("psx"));
    bool clicked = false;
    float child_height = 0;
    auto body = [&] {
        if (ui_text_link("Open the manual")) clicked = true;
        ui_begin_child_auto_height("box", 300);
        for (int i = 0; i < 5; ++i) ImGui::TextUnformatted("line");
        child_height = ImGui::GetWindowHeight();
        ui_end_child_auto_height();
    };
    ui.custom(body);
    EXPECT_LT(child_height, 10.0f);  // nothing measured yet
    ui.custom(body);
    // Five lines and the padding, measured the frame before.
    const float line = ImGui::GetTextLineHeightWithSpacing();
    EXPECT_GT(child_height, 5 * line);
    EXPECT_LT(child_height, 5 * line + 4 * ImGui::GetStyle().WindowPadding.y);
    ASSERT_TRUE(ui.has("Open the manual"));
    const Rect r = ui.rect("Open the manual");
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2((r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2);
    ui.custom(body);
    io.MouseDown[0] = true;
    ui.custom(body);
    io.MouseDown[0] = false;
    ui.custom(body);
    EXPECT_TRUE(clicked);
}

TEST(LauncherUi, NewOnAnExistingCardAsksAndOnlyReplaceOverwritesIt) {
    Fixture f(true);
    Ui ui(launcher_theme_for_system("psx"));
    const fs::path card = f.disc.parent_path() / "prompt.mcd";
    std::ofstream(card, std::ios::binary) << "saves";
    model_request_create_card(f.m.get(), 0, card.string().c_str());
    ui.frame(f.m.get());  // the modal settles its size and place
    ASSERT_TRUE(ui.click(f.m.get(), "Cancel"));
    EXPECT_FALSE(f.m->card_overwrite_prompt);
    EXPECT_EQ(fs::file_size(card), 5u);
    EXPECT_EQ(f.m->exit_code, 0);

    model_request_create_card(f.m.get(), 0, card.string().c_str());
    ui.frame(f.m.get());
    ASSERT_TRUE(ui.click(f.m.get(), "Replace"));
    EXPECT_FALSE(f.m->card_overwrite_prompt);
    EXPECT_EQ(fs::file_size(card), 131072u);
    EXPECT_STREQ(f.m->settings.card_path[0], card.string().c_str());
    ui.frame(f.m.get());
    EXPECT_FALSE(ui.has("Replace"));
}

// "New" answered with a name where no card file can be (a FIFO, a socket,
// a folder, a device, or a link to one) asks nothing about replacing it:
// the box says the card was not made and why, OK closes it, the slot keeps
// its card and what stands there stays.
TEST(LauncherUi, NewOnWhatIsNoCardFileSaysTheCardWasNotMadeAndWhy) {
    Fixture f(true);
    Ui ui(launcher_theme_for_system("psx"));
    const fs::path dir = f.disc.parent_path() / "in_the_way";
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string not_made;
    const std::vector<InTheWay> kinds = InTheWay::make_all(dir, &not_made);
    ASSERT_TRUE(not_made.empty()) << not_made;
    for (const InTheWay& k : kinds) {
        SCOPED_TRACE(k.label);
        const std::string before = f.m->settings.card_path[0];
        testing::internal::CaptureStderr();
        model_request_create_card(f.m.get(), 0, k.path.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "kelvane: memory card " + k.path.string() + " not made: " + k.refusal + "\n");
        ui.frame(f.m.get());  // the modal settles its size and place
        ui.frame(f.m.get());
        EXPECT_FALSE(ui.has("Replace")) << ui.labels();
        const std::string text = "No new memory card was made at " + k.path.string() + ": " + k.refusal +
                                 ". The slot keeps the card it had.";
        EXPECT_TRUE(ui.has(text)) << ui.labels();
        ASSERT_TRUE(ui.click(f.m.get(), "OK##card_failure")) << ui.labels();
        ui.frame(f.m.get());
        EXPECT_FALSE(ui.has(text));
        EXPECT_STREQ(f.m->settings.card_path[0], before.c_str());
        EXPECT_TRUE(k.still_there());
    }
}

namespace {

int fake_generate(const char*, char*, size_t, char*, size_t, CodegenProgressFn, void*) { return 0; }

bool popup_open(const char* name) {
    ImGuiWindow* w = ImGui::FindWindowByName(name);
    return w && w->Active;
}

}  // namespace

// "Switch BIOS?": open exactly while its flag is set; Cancel and Use
// OpenBIOS close it in the frame they are pressed; Generate & rebuild… is
// disabled (and says why) without a disc or a generate action.
TEST(BiosPopups, TheSwitchPromptAndItsThreeButtons) {
    Fixture f(true);
    LauncherModel* m = f.m.get();
    Ui ui(launcher_theme_for_system("psx"));
    ui.frame(m);
    EXPECT_FALSE(ui.has("Use OpenBIOS"));
    m->bios_switch_prompt = true;
    std::strcpy(m->pending_bios_path, "/bios/SCPH7502.BIN");
    ui.frame(m);
    ui.frame(m);
    ASSERT_TRUE(popup_open("Switch BIOS?"));
    EXPECT_TRUE(ui.has("This retail BIOS is not compiled into the current build yet. Generate & rebuild will emit its "
                       "BIOS C and rebuild the game binary with your current disc and toolchain. OpenBIOS switches "
                       "never need this \xE2\x80\x94 press Use OpenBIOS instead."))
        << ui.labels();
    EXPECT_TRUE(ui.has("Generate & rebuild\xE2\x80\xA6"));
    EXPECT_TRUE(ui.has("Use OpenBIOS"));
    EXPECT_STREQ(bios_popup_generate_blocker(m),
                 "Generate is unavailable (project/SDK not found).\nLaunch from Tovrin, or run the game from its source "
                 "tree (src/current).");
    ASSERT_TRUE(ui.click(m, "Cancel"));
    EXPECT_FALSE(m->bios_switch_prompt);
    EXPECT_STREQ(m->pending_bios_path, "");
    ui.frame(m);
    EXPECT_FALSE(popup_open("Switch BIOS?"));

    // With a generate action: enabled with a disc, "Select a disc image
    // first" without one; pressed while a job runs it leaves the popup open.
    m->generate = fake_generate;
    EXPECT_EQ(bios_popup_generate_blocker(m), nullptr);
    m->media_path_set = false;
    EXPECT_STREQ(bios_popup_generate_blocker(m), "Select a disc image first");
    m->media_path_set = true;
    m->bios_switch_prompt = true;
    m->job_running = true;
    std::strcpy(m->pending_bios_path, "/bios/SCPH7502.BIN");
    ASSERT_TRUE(ui.click(m, "Generate & rebuild\xE2\x80\xA6"));
    EXPECT_TRUE(m->bios_switch_prompt);
    EXPECT_TRUE(popup_open("Switch BIOS?"));
    m->job_running = false;

    // Use OpenBIOS: the switch is dropped and the built-in BIOS selected.
    std::strcpy(m->settings.bios_path, "/bios/SCPH1001.BIN");
    ASSERT_TRUE(ui.click(m, "Use OpenBIOS"));
    EXPECT_FALSE(m->bios_switch_prompt);
    EXPECT_STREQ(m->settings.bios_path, "");
    ui.frame(m);
    EXPECT_FALSE(popup_open("Switch BIOS?"));
}

// Play while the BIOS still needs a rebuild asks "BIOS not ready to Play"
// instead of playing; Cancel keeps the selection, Use OpenBIOS clears it.
TEST(BiosPopups, PlayWithABiosThatNeedsARebuildAsksFirst) {
    Fixture f(true);
    LauncherModel* m = f.m.get();
    Ui ui(launcher_theme_for_system("psx"));
    m->bios_needs_rebuild = true;
    std::strcpy(m->settings.bios_path, "/bios/SCPH7502.BIN");
    ASSERT_TRUE(ui.click(m, "PLAY"));
    EXPECT_EQ(m->exit_code, 0);
    EXPECT_TRUE(m->generate_prompt);
    ui.frame(m);
    EXPECT_TRUE(popup_open("BIOS not ready to Play"));
    ASSERT_TRUE(ui.click(m, "Cancel"));
    EXPECT_FALSE(m->generate_prompt);
    EXPECT_STREQ(m->settings.bios_path, "/bios/SCPH7502.BIN");
    m->generate_prompt = true;
    ASSERT_TRUE(ui.click(m, "Use OpenBIOS"));
    EXPECT_FALSE(m->generate_prompt);
    EXPECT_STREQ(m->settings.bios_path, "");
    ui.frame(m);
    EXPECT_FALSE(popup_open("BIOS not ready to Play"));
}

// The settings page's value buttons show their labels and cycle through
// the operations.
TEST(SettingsPage, ValueButtonsCycleTheirSetting) {
    Fixture f(true);
    LauncherModel* m = f.m.get();
    m->offers_screen_model = m->offers_texture_filter = m->offers_audio_quality = true;
    Ui ui(launcher_theme_for_system("psx"));
    ASSERT_TRUE(ui.click(m, "Settings"));
    for (int i = 0; i < 3; ++i) ui.frame(m);  // the panels take their measured heights
    ASSERT_TRUE(ui.click(m, "Raw##Screen model"));
    EXPECT_EQ(m->settings.crt_filter, 1);
    ui.frame(m);
    EXPECT_TRUE(ui.has("CRT##Screen model"));
    ASSERT_TRUE(ui.click(m, "Nearest##Texture filtering"));
    EXPECT_EQ(m->settings.texture_filtering, 1);
    ASSERT_TRUE(ui.click(m, "Off##Fullscreen"));
    EXPECT_EQ(m->settings.fullscreen, 1);
    const int volume = m->settings.volume;
    ASSERT_TRUE(ui.click(m, "+"));
    EXPECT_EQ(m->settings.volume, std::min(volume + 5, 100));
}
