// The Mods page over a fake mods table on a renderer-less ImGui context:
// set-all and its roll-back, the search and the order of the feature list,
// hidden features, integer snapping, removal and the two sub-views.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fake_mods.h"
#include "launcher/launcher_mod_pages.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_picker.h"
#include "ui_harness.h"

namespace {

struct ModPages : ::testing::Test {
    FakeMods fake;
    ModsApi table;
    LauncherDescriptor d{};
    std::unique_ptr<LauncherModel> m = std::make_unique<LauncherModel>();
    Ui ui{launcher_theme_for_system("psx")};
    void init(bool with_features = true) {
        table = fake.table(with_features);
        d.console_name = "PLAYSTATION";
        d.system_id = "psx";
        d.mods_api = &table;
        model_init(m.get(), nullptr, &d, nullptr);
        launcher_set_page(m.get(), 4);
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) ui.frame(m.get());
    }
    // The features as drawn in the list, top to bottom.
    std::vector<std::string> listed(const std::vector<std::string>& names) {
        std::vector<std::pair<float, std::string>> at;
        for (const auto& n : names)
            if (ui.has(n)) at.push_back({ui.rect(n).y0, n});
        std::sort(at.begin(), at.end());
        std::vector<std::string> out;
        for (auto& [y, n] : at) out.push_back(n);
        return out;
    }
};

}  // namespace

TEST(ModPageRules, IntegerValuesSnapToTheirSteps) {
    const struct {
        int64_t value, min, max, step, snapped;
    } cases[] = {{12, 1, 10, 4, 9}, {4, 1, 10, 4, 1}, {5, 1, 10, 4, 5}, {-3, 1, 10, 4, 1},
                 {7, 0, 100, 0, 7}, {7, 0, 100, 1, 7}, {100, -10, 10, 3, 8}, {3, 5, 2, 1, 5}};
    for (const auto& c : cases)
        EXPECT_EQ(mods_snap_integer(c.value, c.min, c.max, c.step), c.snapped)
            << c.value << " in " << c.min << ".." << c.max << " step " << c.step;
}

TEST_F(ModPages, SetAllRollsBackInReverseOrderWhenOneFails) {
    fake.features = {feature("p", "a", "Alpha", "Looks"), feature("p", "b", "Beta", "Looks", "", true),
                     feature("q", "c", "Gamma", "Sound"), feature("q", "d", "Delta", "Sound")};
    init();
    fake.fail_enable_at = 2;  // a, c switch; d fails
    mods_set_all_features(m.get(), true);
    EXPECT_EQ(fake.log, (std::vector<std::string>{"on p/a", "on q/c", "on q/d", "off q/c", "off p/a"}));
    for (const FakeFeature& f : fake.features) EXPECT_EQ(f.enabled, f.id == "b") << f.id;
    // The failing call's text, not the roll-back's.
    EXPECT_STREQ(m->mods_status, "cannot switch d");
    fake.fail_enable_at = -1;
    fake.log.clear();
    mods_set_all_features(m.get(), true);
    EXPECT_EQ(fake.log, (std::vector<std::string>{"on p/a", "on q/c", "on q/d"}));
    EXPECT_STREQ(m->mods_status, "All mod features enabled. Changes apply on PLAY.");
    // Through the page's button.
    frames(2);
    ASSERT_TRUE(ui.click(m.get(), "Disable all")) << ui.labels();
    for (const FakeFeature& f : fake.features) EXPECT_FALSE(f.enabled) << f.id;
    EXPECT_STREQ(m->mods_status, "All mod features disabled. Changes apply on PLAY.");
}

// The status line reads a done change in the success colour and an error
// in the warning colour, on both views.
TEST_F(ModPages, TheStatusLineColoursSuccessApartFromErrors) {
    fake.packages = {{"p", "P Pack", "1.0.0", {}}};
    fake.features = {feature("p", "a", "Alpha", "Looks"), feature("p", "b", "Beta", "Looks")};
    init();
    for (bool packages : {false, true}) {
        SCOPED_TRACE(packages ? "packages view" : "features view");
        m->mods_view_packages = packages;
        fake.fail_enable_at = fake.enable_calls;  // the next switch fails
        mods_set_all_features(m.get(), true);
        frames(2);
        ASSERT_TRUE(ui.has(m->mods_status)) << m->mods_status << "\n" << ui.labels();
        EXPECT_TRUE(ui.painted(ui.rect(m->mods_status), ui.theme().bad));
        EXPECT_FALSE(ui.painted(ui.rect(m->mods_status), ui.theme().ok));
        fake.fail_enable_at = -1;
        mods_set_all_features(m.get(), true);
        frames(2);
        ASSERT_TRUE(ui.has("All mod features enabled. Changes apply on PLAY.")) << ui.labels();
        const Rect r = ui.rect("All mod features enabled. Changes apply on PLAY.");
        EXPECT_TRUE(ui.painted(r, ui.theme().ok));
        EXPECT_FALSE(ui.painted(r, ui.theme().bad));
        mods_set_all_features(m.get(), false);
    }
}

// A status longer than the room beside the search field wraps inside the
// window on both views: none of it is cut at the window's right edge.
TEST_F(ModPages, ALongStatusLineWrapsInsideTheWindow) {
    fake.packages = {{"p", "P Pack", "1.0.0", {}}};
    fake.features = {feature("p", "a", "Alpha", "Looks")};
    init();
    const std::string text = "Package installed. Changes apply when you press PLAY. " + std::string(120, 'x') +
                             " and the end of the message";
    text_copy(m->mods_status, sizeof m->mods_status, text.c_str());
    const float line = ImGui::GetFontSize();
    for (bool packages : {false, true}) {
        SCOPED_TRACE(packages ? "packages view" : "features view");
        m->mods_view_packages = packages;
        frames(2);
        ASSERT_TRUE(ui.has(text)) << ui.labels();
        const Rect r = ui.rect(text);
        EXPECT_LE(r.x1, 820.0f) << r.x0 << ".." << r.x1;
        EXPECT_GT(r.y1 - r.y0, 1.5f * line) << "on one line";
    }
}

TEST_F(ModPages, TheListIsOrderedSearchableAndShowsHiddenFeaturesOnlyWhileOn) {
    fake.features = {feature("zeta", "f2", "Same", "Looks"), feature("alpha", "f9", "Same", "Looks"),
                     feature("alpha", "f1", "Same", "Looks"), feature("p", "cam", "Free Look", "View",
                                                                      "Moves the camera with the right stick"),
                     feature("p", "secret", "Secret", "View", "", false, true)};
    init();
    frames(2);
    const std::vector<std::string> names = {"Same##zeta/f2", "Same##alpha/f9", "Same##alpha/f1", "Free Look##p/cam",
                                            "Secret##p/secret"};
    // Looks before View; equal names by package id, then feature id; the
    // hidden feature is left out while it is off.
    EXPECT_EQ(listed(names), (std::vector<std::string>{"Same##alpha/f1", "Same##alpha/f9", "Same##zeta/f2",
                                                       "Free Look##p/cam"}));
    fake.features[4].enabled = true;
    frames(1);
    EXPECT_TRUE(ui.has("Secret##p/secret"));
    ASSERT_TRUE(ui.click(m.get(), "Same##zeta/f2"));
    EXPECT_EQ(m->mods_selected_feature, 0);  // the table's index, not the row's
    // "CAM" finds the camera feature through its description.
    text_copy(m->mods_search, sizeof m->mods_search, "CAM");
    frames(1);
    EXPECT_EQ(listed(names), (std::vector<std::string>{"Free Look##p/cam"}));
    text_copy(m->mods_search, sizeof m->mods_search, "nothing like it");
    frames(1);
    EXPECT_TRUE(listed(names).empty());
    ModFeatureInfo f{};
    std::snprintf(f.description, sizeof f.description, "Moves the camera");
    EXPECT_TRUE(mods_match_feature("CAM", f));
    EXPECT_TRUE(mods_match_feature("", f));
    EXPECT_FALSE(mods_match_feature("cams", f));
}

TEST_F(ModPages, AnEnteredTwelveBecomesNineAndAStepButtonCommitsAtOnce) {
    FakeFeature f = feature("p", "speed", "Speed", "Tuning");
    f.options = {integer_option("level", "Level", 1, 10, 4, "5")};
    fake.features = {f};
    init();
    frames(2);
    ASSERT_TRUE(ui.has("Level")) << ui.labels();
    const struct {
        const char* typed;
        const char* committed;
    } cases[] = {{"12", "9"}, {"4", "1"}, {"7", "5"}};
    for (const auto& c : cases) {
        fake.log.clear();
        ASSERT_TRUE(ui.click(m.get(), "Level"));  // the field takes the keys, its text selected
        ImGuiIO& io = ImGui::GetIO();
        // Select all and type over it.
        io.KeyCtrl = true;
        io.AddInputCharacter('a');
        io.KeyCtrl = false;
        ui.frame(m.get());
        for (const char* ch = c.typed; *ch; ++ch) io.AddInputCharacter(static_cast<unsigned>(*ch));
        ui.frame(m.get());
        ui.press(m.get(), ImGuiKey_Enter);
        frames(1);
        ASSERT_FALSE(fake.log.empty()) << c.typed;
        EXPECT_EQ(fake.log.back(), std::string("set p/speed/level=") + c.committed) << c.typed;
    }
    // "+" commits at once: 5 -> 9, then 13 -> 10 -> 9.
    for (const char* after : {"9", "9"}) {
        ASSERT_TRUE(ui.click(m.get(), "Level +")) << ui.labels();
        EXPECT_EQ(fake.log.back(), std::string("set p/speed/level=") + after) << ::testing::PrintToString(fake.log);
    }
}

TEST_F(ModPages, WithoutFeatureSlotsThePackagesShowTheirStateAndRemovalKeepsTheFirst) {
    fake.packages = {{"a.pack", "A Pack", "1.0.0", {}}, {"b.pack", "B Pack", "2.0.0", {}}};
    fake.features = {feature("a.pack", "x", "X", "")};
    init(false);
    frames(2);
    EXPECT_FALSE(mods_feature_mode(m.get()));
    EXPECT_TRUE(m->mods_view_packages);
    ASSERT_TRUE(ui.has("A Pack")) << ui.labels();
    EXPECT_TRUE(ui.has("Enabled"));
    EXPECT_FALSE(ui.has("Enable all"));
    ASSERT_TRUE(ui.click(m.get(), "Enabled"));
    EXPECT_EQ(fake.log, (std::vector<std::string>{"on a.pack"}));
    EXPECT_TRUE(fake.features[0].enabled);
    // Enabled packages are not removable, and the page says so; switch it
    // off and remove it.
    frames(1);
    EXPECT_FALSE(ui.has("Remove"));
    EXPECT_TRUE(ui.has("To remove it, switch it off first.")) << ui.labels();
    ASSERT_TRUE(ui.click(m.get(), "Enabled"));
    frames(1);
    EXPECT_FALSE(ui.has("To remove it, switch it off first."));
    ASSERT_TRUE(ui.click(m.get(), "Remove")) << ui.labels();
    frames(2);
    ASSERT_TRUE(ui.click(m.get(), "Remove##confirm")) << ui.labels();
    EXPECT_EQ(fake.log.back(), "remove a.pack 1.0.0");
    EXPECT_EQ(m->mods_selected_package, 0);
    ASSERT_EQ(fake.packages.size(), 1u);
    // A refused removal shows the table's reason.
    fake.fail_remove = true;
    frames(2);
    ASSERT_TRUE(ui.click(m.get(), "Remove"));
    frames(2);
    ASSERT_TRUE(ui.click(m.get(), "Remove##confirm"));
    EXPECT_STREQ(m->mods_status, "in use");
}

// An empty list says why it is empty: nothing installed, or nothing that
// the search matches.
TEST_F(ModPages, AnEmptyPackageListSaysWhetherNothingIsInstalledOrNothingMatches) {
    init(false);
    frames(2);
    EXPECT_TRUE(ui.has("No packages installed.")) << ui.labels();
    EXPECT_FALSE(ui.has("No matching packages."));
    fake.packages = {{"a.pack", "A Pack", "1.0.0", {}}};
    std::snprintf(m->mods_search, sizeof m->mods_search, "zzz");
    frames(2);
    EXPECT_TRUE(ui.has("No matching packages.")) << ui.labels();
    EXPECT_FALSE(ui.has("No packages installed."));
    m->mods_search[0] = '\0';
    frames(2);
    EXPECT_TRUE(ui.has("A Pack")) << ui.labels();
    EXPECT_FALSE(ui.has("No matching packages."));
}

TEST_F(ModPages, WithFeatureSlotsThePackagesViewHasNoStateTags) {
    fake.packages = {{"a.pack", "A Pack", "1.0.0", {}}};
    init(true);
    m->mods_view_packages = true;
    frames(2);
    ASSERT_TRUE(ui.has("A Pack"));
    EXPECT_FALSE(ui.has("Enabled"));
    EXPECT_TRUE(ui.has("Remove"));
    // A feature on keeps the version; the page names what frees it and
    // where: the feature's switch in the Features view. A package without
    // features of its own has one under its own name, which is what the
    // player is told to switch off; several are counted.
    fake.features = {feature("a.pack", "x", "X", "", "", true)};
    frames(1);
    EXPECT_FALSE(ui.has("Remove"));
    EXPECT_TRUE(ui.has("To remove it, switch off \"X\" in the Features view first.")) << ui.labels();
    fake.features = {feature("a.pack", "legacy", "A Pack", "", "", true)};
    frames(1);
    EXPECT_TRUE(ui.has("To remove it, switch off \"A Pack\" in the Features view first.")) << ui.labels();
    EXPECT_FALSE(ui.has("To remove it, switch its features off first.")) << ui.labels();
    fake.features = {feature("a.pack", "x", "X", "", "", true), feature("b.pack", "y", "Y", "", "", true),
                     feature("a.pack", "z", "Z", "", "", true), feature("a.pack", "w", "W", "", "", false)};
    frames(1);
    EXPECT_TRUE(ui.has("To remove it, switch off its 2 features in the Features view first.")) << ui.labels();
    // The plan builder refusing keeps the launcher open with its reason.
    table.rebuild_plan = [](void*, const char*) { return 0; };
    fake.error = "conflict between A and B";
    EXPECT_FALSE(mods_rebuild_plan_for_play(m.get()));
    EXPECT_STREQ(m->mods_status, "conflict between A and B");
    fake.error.clear();
    EXPECT_FALSE(mods_rebuild_plan_for_play(m.get()));
    EXPECT_STREQ(m->mods_status, "The mod operation failed.");
}

// The Mods page's pickers refuse a name that is not valid UTF-8 only where
// the choice is kept: Install reads the archive once and keeps what it
// holds, never its name, so it takes such a file; a feature's file is kept
// in mods/state.toml, which can hold only UTF-8, and its picker says so.
// On both roads: the built-in browser and the desktop's dialog (a stand-in
// that answers with the file's name).
TEST_F(ModPages, InstallTakesAnyNameAndAFeaturesFileIsRefusedAsStateTomlCannotKeepIt) {
    namespace fs = std::filesystem;
    const char* base = std::getenv("KELVANE_TEST_TMP");
    const fs::path dir = fs::path(base && *base ? base : fs::temp_directory_path().string()) /
                         ("mod_pages_names_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string latin1 = "caf\xE9";  // a legal file name, not UTF-8
    for (const char* ext : {".psxmod", ".bin"}) std::ofstream(dir / (latin1 + ext)) << "x";
    const fs::path dialog = dir / "zenity";
    // It answers once; asked again, the player cancels.
    const std::string answer = (dir / "answer").string();
    std::ofstream(dialog) << "#!/bin/sh\n[ -f '" << answer << "' ] || exit 1\ncat '" << answer << "'\nrm '" << answer
                          << "'\n";
    ::chmod(dialog.c_str(), 0755);
    fake.packages = {{"p", "P Pack", "1.0.0", {}}};
    fake.features = {feature("p", "a", "Alpha", "Looks")};
    ModResourceInfo owner{};
    std::snprintf(owner.id, sizeof owner.id, "disc");
    std::snprintf(owner.label, sizeof owner.label, "Owner disc");
    std::snprintf(owner.file_patterns, sizeof owner.file_patterns, "*.bin");
    std::snprintf(owner.format, sizeof owner.format, "file");
    fake.resources = {owner};
    init();
    const std::string refusal = "is not valid UTF-8 (byte 0xE9 at byte " +
                                std::to_string((dir / latin1).string().size()) +
                                "); mods/state.toml, which keeps the choice, can only hold UTF-8, so no mod could "
                                "be opened at the next start.";
    const struct {
        const char* button;
        const char* ext;
        bool taken;
    } picks[] = {{"Install .psxmod", ".psxmod", true}, {"Select file", ".bin", false}};
    for (const bool native : {false, true}) {
        // A desktop session with the stand-in dialog, or none (the browser).
        const char* display = std::getenv("DISPLAY");
        const std::string display_before = display ? display : "";
        if (native) {
            ::setenv("DISPLAY", ":99", 1);
            ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
            pick_set_dialog_program_for_test(dialog.c_str());
        } else {
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
        }
        for (const auto& p : picks) {
            SCOPED_TRACE(std::string(native ? "dialog: " : "browser: ") + p.button);
            const std::string file = (dir / (latin1 + p.ext)).string();
            fake.installed_path.clear();
            fake.resource_path.clear();
            std::ofstream(answer, std::ios::binary) << file << "\n";
            testing::internal::CaptureStderr();
            frames(2);
            const bool clicked = ui.click(m.get(), p.button);
            BrowserState& b = browser_state();
            if (clicked && !native) {
                // Picked from the listing: typed, the field would hold its
                // own UTF-8 text.
                std::snprintf(b.folder, sizeof b.folder, "%s", dir.c_str());
                frames(2);
                // The listing shows the stray byte as one replacement mark.
                EXPECT_TRUE(ui.click(m.get(), std::string("caf\xEF\xBF\xBD") + p.ext)) << ui.labels();
                EXPECT_TRUE(ui.click(m.get(), "Use selected file")) << ui.labels();
            }
            const std::string err = testing::internal::GetCapturedStderr();
            ASSERT_TRUE(clicked) << ui.labels();
            const std::string& got = p.taken ? fake.installed_path : fake.resource_path;
            EXPECT_EQ(got, p.taken ? file : "");
            if (native) {
                // Refused with the reason; the dialog asked again is cancelled.
                EXPECT_EQ(err.find("File Name Refused") != std::string::npos, !p.taken) << err;
                if (!p.taken) {
                    EXPECT_NE(err.find("a name that " + refusal), std::string::npos) << err;
                }
            } else {
                EXPECT_EQ(std::string(b.error), p.taken ? "" : "That file's name " + refusal + " Rename the file.");
                EXPECT_EQ(b.open, !p.taken);
            }
            browser_state() = BrowserState{};
        }
        pick_set_dialog_program_for_test(nullptr);
        ::unsetenv("XDG_CURRENT_DESKTOP");
        if (!display_before.empty()) ::setenv("DISPLAY", display_before.c_str(), 1);
        else ::unsetenv("DISPLAY");
    }
    fs::remove_all(dir);
}
