// The file pickers: the desktop dialog run from an argument vector, the
// file-type rule, the built-in browser over a temporary tree (order,
// dot-entries, link loops, unreadable folders, a folder of 10,000
// entries), where it starts, how it is titled, what it says of a refused
// name, and where each kind of pick delivers its result.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../config/fixture.h"
#include "deadline.h"
#include "test_files.h"
#include "../config/setup_fixture.h"
#include <imgui_internal.h>

#include "launcher/launcher_model.h"
#include "launcher/launcher_panels.h"
#include "launcher/launcher_picker.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/stop_signal.h"
#include "ui_harness.h"

namespace fs = std::filesystem;

namespace {

fs::path temp_dir(const char* name) {
    const char* base = std::getenv("KELVANE_TEST_TMP");
    fs::path d = fs::path(base ? base : fs::temp_directory_path().string()) /
                 ("launcher_browser_" + std::to_string(getpid())) / name;
    fs::remove_all(d);
    fs::create_directories(d);
    return fs::canonical(d);
}

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Sets a variable for one scope.
struct Env {
    std::string name;
    std::string old;
    bool had;
    Env(const char* n, const char* value) : name(n) {
        const char* v = std::getenv(n);
        had = v != nullptr;
        if (v) old = v;
        if (value) ::setenv(n, value, 1);
        else ::unsetenv(n);
    }
    ~Env() {
        if (had) ::setenv(name.c_str(), old.c_str(), 1);
        else ::unsetenv(name.c_str());
    }
};

const char* const kDisc[] = {"*.cue", "*.bin", "*.car"};

std::vector<std::string> shown(const BrowserState& b) {
    std::vector<std::string> out;
    for (const BrowserEntry& e : b.entries) out.push_back(std::string(e.folder ? "[Folder] " : "") += e.name);
    return out;
}

struct Picker : ::testing::Test {
    std::unique_ptr<LauncherModel> m = std::make_unique<LauncherModel>();
    LauncherDescriptor d{};
    void SetUp() override {
        d.console_name = "PLAYSTATION";
        d.system_id = "psx";
        model_init(m.get(), nullptr, &d, nullptr);
        pick_set_dialog_program_for_test("/nonexistent/zenity");
    }
    void TearDown() override {
        pick_set_dialog_program_for_test(nullptr);
        browser_state() = BrowserState{};
    }
};

}  // namespace

TEST_F(Picker, TheListingPutsFoldersFirstAndSortsWithoutCase) {
    const fs::path dir = temp_dir("order");
    touch(dir / "B.cue");
    touch(dir / "a.BIN");
    touch(dir / "notes.txt");
    touch(dir / ".hidden.cue");
    fs::create_directory(dir / "zz");
    fs::create_directory(dir / ".git");
    fs::create_symlink(dir / "loop_a", dir / "loop_b");  // a link loop: no status
    fs::create_symlink(dir / "loop_b", dir / "loop_a");
    fs::create_symlink(dir / "gone.cue.target", dir / "dangling.cue");
    fs::create_directory_symlink(dir, dir / "self");  // a folder link back to itself is just a folder
    browser_open(m.get(), PICK_GAME, nullptr, kDisc, 3, "PlayStation disc (.cue/.bin/.car)", 0);
    BrowserState& b = browser_state();
    EXPECT_STREQ(b.title, "Select game file");
    ASSERT_TRUE(browser_list(b, dir.string()));
    // Dot-entries are listed like any other ("." and ".." are not).
    EXPECT_EQ(shown(b), (std::vector<std::string>{"[Folder] .git", "[Folder] self", "[Folder] zz", ".hidden.cue",
                                                  "a.BIN", "B.cue"}));
    EXPECT_FALSE(browser_entry_matches((dir / "notes.txt").c_str()));
}

TEST_F(Picker, StartFoldersFollowTheChoiceThenTheHintsThenTheProgramsFolder) {
    const fs::path dir = temp_dir("start");
    touch(dir / "SCPH1001.BIN");
    fs::create_directories(dir / "opt/app");
    touch(dir / "opt/app/Game.AppImage");
    touch(dir / "hint.cue");
    Env appimage("RECOMP_APPIMAGE_PATH", (dir / "opt/app/Game.AppImage").c_str());
    Env home("HOME", dir.c_str());
    Env hint("RECOMP_DISC_HINT", nullptr);
    EXPECT_EQ(picker_default_path(m.get(), PICK_GAME), (dir / "opt/app").string());
    {
        Env h("RECOMP_DISC_HINT", (dir / "hint.cue").c_str());
        EXPECT_EQ(picker_default_path(m.get(), PICK_GAME), (dir / "hint.cue").string());
        EXPECT_EQ(picker_default_path(m.get(), PICK_DISC_SLOT), (dir / "opt/app").string());
    }
    {
        // Without a packaged program, its own folder comes before HOME.
        Env a("RECOMP_APPIMAGE_PATH", nullptr);
        ASSERT_FALSE(platform_exe_dir().empty());
        EXPECT_EQ(picker_default_path(m.get(), PICK_BIOS), platform_exe_dir());
        EXPECT_EQ(picker_default_path(m.get(), PICK_OTHER), platform_exe_dir());
        // The opener's present choice comes first, a file or a folder;
        // a missing one is passed over.
        EXPECT_EQ(picker_default_path(m.get(), PICK_OTHER, (dir / "hint.cue").c_str()), (dir / "hint.cue").string());
        EXPECT_EQ(picker_default_path(m.get(), PICK_OTHER, (dir / "opt").c_str()), (dir / "opt").string());
        EXPECT_EQ(picker_default_path(m.get(), PICK_OTHER, (dir / "gone.mcd").c_str()), platform_exe_dir());
    }
    // The BIOS browser opens in the chosen BIOS's folder with it in the
    // file field.
    std::snprintf(m->settings.bios_path, sizeof m->settings.bios_path, "%s", (dir / "SCPH1001.BIN").c_str());
    browser_open(m.get(), PICK_BIOS, nullptr, nullptr, 0, nullptr, 0);
    EXPECT_STREQ(browser_state().folder, dir.c_str());
    EXPECT_STREQ(browser_state().selected, (dir / "SCPH1001.BIN").c_str());
    EXPECT_STREQ(browser_state().title, "Select BIOS file");
}

// The memory-card pickers start at the slot's card: Browse with the card
// chosen, New in its folder.
TEST_F(Picker, TheCardPickersStartAtTheSlotsCard) {
    const fs::path dir = temp_dir("cards");
    touch(dir / "card1.mcd");
    Env appimage("RECOMP_APPIMAGE_PATH", nullptr);
    std::snprintf(m->settings.card_path[0], sizeof m->settings.card_path[0], "%s", (dir / "card1.mcd").c_str());
    m->settings.card_enabled[0] = 1;
    const Theme theme = launcher_theme_for_system("psx");
    Ui ui(theme);
    const struct {
        const char* button;
        const char* title;
        std::string selected;
    } cases[] = {{"Browse##card0", "Select memory card image", (dir / "card1.mcd").string()},
                 {"New##card0", "Create new memory card", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        browser_state() = BrowserState{};
        ui.custom([&] { launcher_draw_memcard_slot(m.get(), theme, 0); });
        ASSERT_TRUE(ui.has(c.button)) << ui.labels();
        const Rect r = ui.rect(c.button);
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2((r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2);
        ui.custom([&] { launcher_draw_memcard_slot(m.get(), theme, 0); });
        io.MouseDown[0] = true;
        ui.custom([&] { launcher_draw_memcard_slot(m.get(), theme, 0); });
        io.MouseDown[0] = false;
        ui.custom([&] { launcher_draw_memcard_slot(m.get(), theme, 0); });
        const BrowserState& b = browser_state();
        ASSERT_TRUE(b.open);
        EXPECT_STREQ(b.title, c.title);
        EXPECT_STREQ(b.folder, dir.c_str());
        EXPECT_EQ(std::string(b.selected), c.selected);
    }
}

// The browser's popup carries the title of the picker that opened it.
TEST_F(Picker, ThePopupIsTitledAsThePickerThatOpenedIt) {
    static const char* const kCard[] = {"*.mcd"};
    static const char* const kPack[] = {"*.psxmod"};
    const struct {
        int kind;  // -1: through pick_with
        const char* title;
        const char* const* patterns;
        const char* shown;
    } cases[] = {{-1, "Install Mod Package", kPack, "Install Mod Package"},
                 {-1, "Select memory card image", kCard, "Select memory card image"},
                 {PICK_BIOS, nullptr, nullptr, "Select BIOS file"},
                 {PICK_TOOLCHAIN_ZIP, nullptr, nullptr, "Select toolchain zip"},
                 {PICK_GAME, nullptr, kDisc, "Select game file"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        browser_state() = BrowserState{};
        Ui ui(launcher_theme_for_system("psx"));  // a window keeps the name it was made with
        if (c.kind < 0)
            pick_with(m.get(), PICK_MODE_OPEN, c.title, c.patterns, 1, nullptr,
                      [](void*, LauncherModel*, const char*) {}, nullptr, 0);
        else
            browser_open(m.get(), c.kind, c.title, c.patterns, c.patterns ? 1 : 0, nullptr, 0);
        ui.frame(m.get());
        ui.frame(m.get());
        const ImGuiWindow* popup = ImGui::FindWindowByName("###builtin_browser");
        ASSERT_NE(popup, nullptr);
        EXPECT_TRUE(popup->Active);
        EXPECT_EQ(std::string(popup->Name), std::string(c.shown) + "###builtin_browser");
    }
}

// A new card's name is checked for its folder first, then for its type,
// and a missing type is named.
TEST_F(Picker, ASavedNameWithoutItsTypeIsToldWhichTypes) {
    const fs::path dir = temp_dir("save");
    static const char* const kCards[] = {"*.mcd", "*.mcr", "*.mc"};
    static std::string got;
    Ui ui(launcher_theme_for_system("psx"));
    const struct {
        std::string typed;
        const char* error;  // nullptr: saved
    } cases[] = {{"card", "The file name must end in .mcd, .mcr or .mc."},
                 {(dir / "card.txt").string(), "The file name must end in .mcd, .mcr or .mc."},
                 {(dir / "missing" / "card").string(), "Choose a file name in an existing folder."},
                 {(dir / "missing" / "card.mcd").string(), "Choose a file name in an existing folder."},
                 {"card.MCR", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        got.clear();
        pick_with(m.get(), PICK_MODE_SAVE, "Create new memory card", kCards, 3, "PS1 memory card (.mcd)",
                  [](void*, LauncherModel*, const char* path) { got = path; }, nullptr, 0);
        BrowserState& b = browser_state();
        std::snprintf(b.folder, sizeof b.folder, "%s", dir.c_str());
        ui.frame(m.get());  // the popup sizes itself on its first frame
        std::snprintf(b.selected, sizeof b.selected, "%s", c.typed.c_str());
        ASSERT_TRUE(ui.click(m.get(), "Save here")) << ui.labels();
        if (c.error) {
            EXPECT_TRUE(b.open);
            EXPECT_STREQ(b.error, c.error);
            EXPECT_EQ(got, "");
            ASSERT_TRUE(ui.click(m.get(), "Cancel"));
        } else {
            EXPECT_FALSE(b.open);
            EXPECT_EQ(got, (dir / c.typed).string());
        }
    }
}

TEST_F(Picker, ClickingFoldersAndFilesThenUseOrRefuse) {
    const fs::path dir = temp_dir("click");
    fs::create_directory(dir / "games");
    touch(dir / "games/demo.cue");
    touch(dir / "games/readme.txt");
    Env home("HOME", dir.c_str());
    Env appimage("RECOMP_APPIMAGE_PATH", (dir / "Game.AppImage").c_str());
    Env hint("RECOMP_DISC_HINT", nullptr);
    Ui ui(launcher_theme_for_system("psx"));
    m->exit_code = 0;
    browser_open(m.get(), PICK_GAME, nullptr, kDisc, 3, "PlayStation disc (.cue/.bin/.car)", 0);
    BrowserState& b = browser_state();
    EXPECT_STREQ(b.folder, dir.c_str());
    ui.frame(m.get());  // the popup sizes itself on its first frame
    ASSERT_TRUE(ui.click(m.get(), "[Folder] games"));
    EXPECT_STREQ(b.folder, (dir / "games").c_str());
    ASSERT_TRUE(ui.click(m.get(), "demo.cue"));
    EXPECT_STREQ(b.selected, (dir / "games/demo.cue").c_str());
    EXPECT_FALSE(ui.has("readme.txt"));

    // A file that exists but is outside the patterns is refused, and so is
    // one that does not exist.
    for (const char* typed : {"games/readme.txt", "games/missing.cue"}) {
        std::snprintf(b.selected, sizeof b.selected, "%s", (dir / typed).c_str());
        ASSERT_TRUE(ui.click(m.get(), "Use selected file"));
        EXPECT_TRUE(b.open);
        EXPECT_STREQ(b.error, "Select an existing file matching this game's file types.");
        EXPECT_FALSE(m->media_path_set);
    }
    ASSERT_TRUE(ui.click(m.get(), "Up"));
    EXPECT_STREQ(b.folder, dir.c_str());
    EXPECT_STREQ(b.error, "");
    std::snprintf(b.selected, sizeof b.selected, "%s", (dir / "games/demo.cue").c_str());
    ASSERT_TRUE(ui.click(m.get(), "Use selected file"));
    EXPECT_FALSE(b.open);
    EXPECT_TRUE(m->media_path_set);
    EXPECT_STREQ(m->media_path, (dir / "games/demo.cue").c_str());
}

// A name that is there but is no regular file (a pipe, a folder) is refused
// with what it is; a missing one or one of another type with the picker's
// own text alone.
TEST_F(Picker, ARefusedNameThatIsThereSaysItIsNotARegularFile) {
    const fs::path dir = temp_dir("not_regular");
    ASSERT_EQ(::mkfifo((dir / "pipe.psxmod").c_str(), 0600), 0);
    fs::create_directory(dir / "folder.psxmod");
    touch(dir / "mod.psxmod");
    touch(dir / "notes.txt");
    // A Latin-1 name: a legal file name settings.toml cannot hold.
    touch(dir / "caf\xE9.psxmod");
    ASSERT_EQ(::mkfifo((dir / "caf\xE9 pipe.psxmod").c_str(), 0600), 0);
    const std::string latin1_at = std::to_string((dir / "caf\xE9").string().size());
    const std::string plain = "Select an existing file matching this game's file types.";
    const struct {
        const char* name;
        std::string error;  // empty: taken
    } cases[] = {
        {"caf\xE9.psxmod", "That file's name is not valid UTF-8 (byte 0xE9 at byte " + latin1_at +
                               "); settings.toml can only hold UTF-8, so the choice would be lost at the next "
                               "start. Rename the file."},
        // Not a regular file: that is said first, the name as the listing
        // shows it (a mark for the byte that is not UTF-8).
        {"caf\xE9 pipe.psxmod", "\"caf\xEF\xBF\xBD pipe.psxmod\" is not a regular file. " + plain},
        {"pipe.psxmod", "\"pipe.psxmod\" is not a regular file. " + plain},
        {"folder.psxmod", "\"folder.psxmod\" is not a regular file. " + plain},
        {"missing.psxmod", plain},
        {"notes.txt", plain},
        {"mod.psxmod", ""},
    };
    static const char* const kMod[] = {"*.psxmod"};
    static std::string got;
    Ui ui(launcher_theme_for_system("psx"));
    for (const auto& c : cases) {
        got.clear();
        // A name that is not UTF-8 is picked from the listing: typed, the
        // field would hold its own UTF-8 text.
        const bool listed = c.name[3] == '\xE9';
        pick_with(m.get(), PICK_MODE_OPEN, "Add mod", kMod, 1, "Mod package (.psxmod)",
                  [](void*, LauncherModel*, const char* path) { got = path; }, nullptr, 0,
                  listed ? (dir / "mod.psxmod").c_str() : nullptr);
        BrowserState& b = browser_state();
        ASSERT_TRUE(b.open) << c.name;
        // Typed before the field takes the keyboard (it then owns the text).
        if (!listed) std::snprintf(b.selected, sizeof b.selected, "%s", (dir / c.name).c_str());
        ui.frame(m.get());  // the popup sizes itself on its first frame
        if (listed) {
            ASSERT_TRUE(ui.click(m.get(), text_for_display(c.name))) << c.name;
        }
        ASSERT_TRUE(ui.click(m.get(), "Use selected file")) << c.name;
        EXPECT_EQ(b.error, c.error) << c.name;
        EXPECT_EQ(got, c.error.empty() ? (dir / c.name).string() : "") << c.name;
        EXPECT_EQ(b.open, !c.error.empty()) << c.name;
        browser_state() = BrowserState{};
    }
}

TEST_F(Picker, UnreadableAndMissingFoldersSayWhy) {
    const fs::path dir = temp_dir("locked");
    fs::create_directory(dir / "locked");
    touch(dir / "locked/inside.cue");
    touch(dir / "plain.cue");
    ::chmod((dir / "locked").c_str(), 0);
    Ui ui(launcher_theme_for_system("psx"));
    browser_open(m.get(), PICK_GAME, nullptr, kDisc, 3, nullptr, 0);
    BrowserState& b = browser_state();
    // A folder without read permission (root reads it anyway) and a file
    // typed as the folder cannot be listed.
    std::vector<fs::path> unlistable{dir / "plain.cue", dir / "missing"};
    if (::geteuid() != 0) unlistable.push_back(dir / "locked");
    for (const fs::path& p : unlistable) {
        SCOPED_TRACE(p.string());
        b.error[0] = '\0';
        std::snprintf(b.folder, sizeof b.folder, "%s", p.c_str());
        ui.frame(m.get());
        EXPECT_STREQ(b.error, "Unable to open this folder.");
        EXPECT_TRUE(b.entries.empty());
    }
    ::chmod((dir / "locked").c_str(), 0755);
}

TEST_F(Picker, AFolderOfTenThousandEntriesIsListedOnceAndDrawnByTheScreenful) {
    const fs::path dir = temp_dir("big");
    for (int i = 0; i < 10000; ++i) touch(dir / ("track" + std::to_string(i) + ".bin"));
    Ui ui(launcher_theme_for_system("psx"));
    browser_open(m.get(), PICK_GAME, nullptr, kDisc, 3, nullptr, 0);
    BrowserState& b = browser_state();
    std::snprintf(b.folder, sizeof b.folder, "%s", dir.c_str());
    int drawn = 0;
    for (int f = 0; f < 5; ++f) {
        ui.frame(m.get());
        drawn = 0;
        for (int i = 0; i < 10000; ++i) drawn += ui.has("track" + std::to_string(i) + ".bin") ? 1 : 0;
    }
    EXPECT_EQ(b.entries.size(), 10000u);
    EXPECT_EQ(b.list_count, 1);  // read when the folder changed, not every frame
    EXPECT_GT(drawn, 0);
    EXPECT_LT(drawn, 100);  // the rows in view only
}

TEST_F(Picker, EveryKindDeliversWhereItBelongs) {
    const fs::path dir = temp_dir("kinds");
    touch(dir / "tc.zip");
    touch(dir / "disc2.cue");
    BrowserState& b = browser_state();
    b.kind = PICK_TOOLCHAIN_ZIP;
    std::snprintf(m->job_error, sizeof m->job_error, "old");
    picker_deliver(m.get(), (dir / "tc.zip").c_str());
    EXPECT_STREQ(m->toolchain_zip_path, (dir / "tc.zip").c_str());
    EXPECT_STREQ(m->job_error, "");

    {
        // A disc of a set goes to its slot and into the set's disc.cfg (the
        // program's folder here is one of the test's own).
        TempDir tmp;
        FakeExe exe(tmp.path() / "prog/psx-runtime");
        CwdGuard cwd(tmp.path());
        fs::create_directories(tmp.path() / "prog");
        static const DiscSetEntry set[] = {{1, nullptr, "/games/a.cue"}, {2, nullptr, "/games/b.cue"}};
        d.disc_set = set;
        d.disc_set_count = 2;
        model_init(m.get(), nullptr, &d, nullptr);
        b.kind = PICK_DISC_SLOT;
        picker_set_pending_disc_slot(1);
        picker_deliver(m.get(), (dir / "disc2.cue").c_str());
        EXPECT_STREQ(m->disc_paths[1], (dir / "disc2.cue").c_str());
        EXPECT_EQ(picker_pending_disc_slot(), -1);
        EXPECT_EQ(tmp.read("prog/disc.cfg"), "/games/a.cue\n" + (dir / "disc2.cue").string() + "\n");
        // A slot outside the set changes nothing.
        b.kind = PICK_DISC_SLOT;
        picker_set_pending_disc_slot(5);
        picker_deliver(m.get(), (dir / "tc.zip").c_str());
        EXPECT_STREQ(m->disc_paths[5], "");
        EXPECT_EQ(picker_pending_disc_slot(), -1);
    }

    // Cards, mod packages, resources, saves and folders name their own
    // delivery.
    static std::string got;
    got.clear();
    Ui ui(launcher_theme_for_system("psx"));
    pick_with(m.get(), PICK_MODE_FOLDER, "Select folder", nullptr, 0, nullptr,
              [](void*, LauncherModel*, const char* path) { got = path; }, nullptr, 0);
    ASSERT_TRUE(b.open);
    std::snprintf(b.folder, sizeof b.folder, "%s", dir.c_str());
    ui.frame(m.get());
    ASSERT_TRUE(ui.click(m.get(), "Use this folder"));
    EXPECT_EQ(got, dir.string());

    static const char* const kCard[] = {"*.mcd"};
    pick_with(m.get(), PICK_MODE_SAVE, "Save memory card", kCard, 1, "Memory card (.mcd)",
              [](void*, LauncherModel*, const char* path) { got = path; }, nullptr, 0);
    std::snprintf(b.folder, sizeof b.folder, "%s", dir.c_str());
    std::snprintf(b.selected, sizeof b.selected, "slot1.mcd");
    ASSERT_TRUE(ui.click(m.get(), "Save here"));
    EXPECT_EQ(got, (dir / "slot1.mcd").string());
    EXPECT_FALSE(b.open);
}

TEST(PickerNative, TheDialogRunsFromAnArgumentVectorAndItsAnswerPassesTheTypeRule) {
    const fs::path dir = temp_dir("native");
    const fs::path fake = dir / "zenity";
    const fs::path args = dir / "args.txt";
    const fs::path answer = dir / "answer.txt";
    // A stand-in dialog that records its arguments one per line and prints
    // the answer the test left.
    std::ofstream(fake) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << args.string()
                        << "'\ncat '" << answer.string() << "'\nexit 0\n";
    ::chmod(fake.c_str(), 0755);
    Env display("DISPLAY", ":99");
    pick_set_dialog_program_for_test(fake.c_str());
    {
        // A display without a desktop session offers no dialogs.
        Env desktop("XDG_CURRENT_DESKTOP", nullptr), session("DESKTOP_SESSION", nullptr);
        EXPECT_FALSE(file_picker_native_available());
    }
    Env desktop("XDG_CURRENT_DESKTOP", "GNOME");
    ASSERT_TRUE(file_picker_native_available());

    const char* hostile = "Pick $(touch pwned); `id` \"x\" | rm -rf";
    std::ofstream(answer) << (dir / "SCPH1001.BIN").string() << "\n";
    static const char* const kBios[] = {"*.bin", "*.rom"};
    char out[512];
    EXPECT_EQ(pick_open_file_checked(hostile, kBios, 2, "BIOS image (.bin .rom)", out, sizeof out), 1);
    EXPECT_STREQ(out, (dir / "SCPH1001.BIN").c_str());
    std::ifstream in(args);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "--file-selection\n--title=" + std::string(hostile) + "\n--file-filter=BIOS image (.bin .rom) | *.bin *.rom\n");
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(dir / "pwned"));

    // A file of another type is refused (the warning is shown) and counts
    // as a cancel.
    std::ofstream(answer) << (dir / "bios.img").string() << "\n";
    EXPECT_EQ(pick_open_file_checked("BIOS", kBios, 2, nullptr, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(pick_open_file_checked("BIOS", kBios, 2, nullptr, nullptr, 0), -1);

    // No dialog program: the caller falls back to the built-in browser.
    pick_set_dialog_program_for_test("/nonexistent/zenity");
    EXPECT_EQ(pick_open_file_checked("BIOS", kBios, 2, nullptr, out, sizeof out), -1);
    pick_set_dialog_program_for_test(nullptr);
}

// A prompt with several filters (start-up's disc and BIOS prompts) hands
// each to the dialog program, "*.*" as every file; the answer passes when
// any filter's patterns take it.
TEST(PickerNative, EveryFilterReachesTheDialogAndAnyOfThemPassesTheAnswer) {
    const std::vector<PickFilter> disc_and_all = {{"Disc (*.cue;*.bin)", {"*.cue", "*.bin"}},
                                                  {"All Files (*.*)", {"*.*"}}};
    EXPECT_EQ(pick_dialog_argv("/usr/bin/zenity", PICK_MODE_OPEN, "T", disc_and_all),
              (std::vector<std::string>{"/usr/bin/zenity", "--file-selection", "--title=T",
                                        "--file-filter=Disc (*.cue;*.bin) | *.cue *.bin",
                                        "--file-filter=All Files (*.*) | *"}));
    EXPECT_EQ(pick_dialog_argv("/usr/bin/kdialog", PICK_MODE_OPEN, "T", disc_and_all),
              (std::vector<std::string>{"/usr/bin/kdialog", "--title", "T", "--getopenfilename", ".",
                                        "*.cue *.bin|Disc (*.cue;*.bin)\n*|All Files (*.*)"}));

    const fs::path dir = temp_dir("native_filters");
    const fs::path fake = dir / "zenity", answer = dir / "answer.txt";
    std::ofstream(fake) << "#!/bin/sh\n[ -s '" << answer.string() << "' ] || exit 1\ncat '" << answer.string()
                        << "'\n";
    ::chmod(fake.c_str(), 0755);
    Env display("DISPLAY", ":99"), desktop("XDG_CURRENT_DESKTOP", "GNOME");
    pick_set_dialog_program_for_test(fake.c_str());
    const std::vector<PickFilter> disc_only = {disc_and_all[0]};
    struct Case {
        const char* answer;
        const std::vector<PickFilter>* filters;
        int result;
    } cases[] = {
        {"/d/game.cue\n", &disc_only, 1},
        {"/d/game.img\n", &disc_only, 0},     // refused: no filter takes it
        {"/d/game.img\n", &disc_and_all, 1},  // "All Files" does
        {"", &disc_and_all, 0},               // cancelled
    };
    for (const Case& c : cases) {
        std::ofstream(answer) << c.answer;
        std::string out = "stale";
        EXPECT_EQ(pick_open_file_filtered("Disc", *c.filters, &out), c.result) << c.answer;
        EXPECT_EQ(out, c.result == 1 ? std::string(c.answer, std::strlen(c.answer) - 1) : "") << c.answer;
    }
    pick_set_dialog_program_for_test("/nonexistent/zenity");
    std::string out;
    EXPECT_EQ(pick_open_file_filtered("Disc", disc_and_all, &out), -1);
    pick_set_dialog_program_for_test(nullptr);
}

// A dialog's answer is judged as the bytes it wrote: one cut short (longer
// than a path may be, or than the caller's buffer) or holding a control
// character would name another file, so it is refused with its reason and
// the dialog asks again, on every road that reads an answer.
TEST(PickerNative, AnAnswerCutShortOrHoldingAControlCharacterIsRefusedAndAskedAgain) {
    const fs::path dir = temp_dir("native_answers");
    const fs::path fake = dir / "zenity", count = dir / "count";
    // Answers answer1, answer2, ... one per run; none left: cancel.
    std::ofstream(fake) << "#!/bin/sh\nn=$(cat '" << count.string() << "' 2>/dev/null || echo 0)\nn=$((n+1))\necho $n > '"
                        << count.string() << "'\n[ -f '" << dir.string() << "/answer'$n ] || exit 1\ncat '"
                        << dir.string() << "/answer'$n\n";
    ::chmod(fake.c_str(), 0755);
    Env display("DISPLAY", ":99"), desktop("XDG_CURRENT_DESKTOP", "GNOME");
    pick_set_dialog_program_for_test(fake.c_str());
    const std::string good = (dir / "game.iso").string();
    std::string long_name = good;  // its first 4,095 bytes still end in .iso
    long_name.insert(long_name.size() - 4, 4095 - long_name.size(), 'x');
    ASSERT_EQ(long_name.size(), 4095u);
    const std::vector<PickFilter> all = {{"All Files (*.*)", {"*.*"}}};
    static const char* const kAny[] = {"*.*"};
    enum Road { Filtered, Checked, Folder, Save };
    struct Case {
        const char* what;
        Road road;
        std::string first;   // the first answer, refused unless `reason` is empty
        const char* reason;  // in the line said on stderr
    } cases[] = {
        {"5,000 bytes", Filtered, long_name + std::string(905, 'y') + "\n", "more than 4095 bytes"},
        {"4,096 bytes", Filtered, long_name + "y\n", "more than 4095 bytes"},
        {"4,095 bytes", Filtered, long_name + "\n", ""},
        {"no line end", Filtered, good, ""},
        {"a carriage return", Filtered, dir.string() + "/cr\rx.iso\n", "control character 0x0D"},
        {"CRLF", Filtered, good + "\r\n", "control character 0x0D"},
        {"two lines", Filtered, dir.string() + "/a\nb.iso\n", "control character 0x0A"},
        {"a tab", Filtered, dir.string() + "/a\tb.iso\n", "control character 0x09"},
        {"DEL", Filtered, dir.string() + "/a\x7F.iso\n", "control character 0x7F"},
        {"not valid UTF-8", Filtered, dir.string() + "/caf\xE9.iso\n", "that is not valid UTF-8 (byte 0xE9"},
        {"UTF-8", Filtered, dir.string() + "/caf\xC3\xA9.iso\n", ""},
        {"not valid UTF-8 to a launcher picker", Checked, dir.string() + "/caf\xE9.iso\n", "not valid UTF-8"},
        {"a card name not valid UTF-8", Save, dir.string() + "/caf\xE9.mcd\n", "not valid UTF-8"},
        {"a folder name not valid UTF-8", Folder, dir.string() + "/caf\xE9\n", "not valid UTF-8"},
        {"longer than the launcher's buffer", Checked, "/" + std::string(600, 'z') + ".iso\n", "more than 511 bytes"},
        {"a carriage return to a launcher picker", Checked, dir.string() + "/cr\rx.iso\n", "0x0D"},
        {"a folder", Folder, dir.string() + "/f\rx\n", "0x0D"},
        {"a saved file", Save, "/" + std::string(600, 'z') + ".mcd\n", "more than 511 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove(count, ec);
        std::ofstream(dir / "answer1", std::ios::binary) << c.first;
        std::ofstream(dir / "answer2", std::ios::binary) << good << "\n";
        const bool refused = c.reason[0] != '\0';
        std::string expected = refused ? good : c.first;
        if (!refused && expected.back() == '\n') expected.pop_back();
        testing::internal::CaptureStderr();
        std::string got;
        int r = -1;
        char out[512] = "stale";
        switch (c.road) {
            case Filtered: r = pick_open_file_filtered("Disc", all, &got); break;
            case Checked: r = pick_open_file_checked("Disc", kAny, 1, "Any", out, sizeof out); break;
            case Folder: r = pick_folder("Folder", out, sizeof out) ? 1 : 0; break;
            case Save: r = pick_save_file("Card", kAny, 1, "Any", out, sizeof out) ? 1 : 0; break;
        }
        if (c.road != Filtered) got = out;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, 1);
        EXPECT_EQ(got, expected);
        EXPECT_EQ(read_text(count), refused ? "2\n" : "1\n");  // asked again only after a refusal
        if (refused) {
            EXPECT_NE(err.find("File Name Refused: The file dialog answered with a name"), std::string::npos) << err;
            EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        } else {
            EXPECT_EQ(err.find("File Name Refused"), std::string::npos) << err;
        }
        fs::remove(dir / "answer1", ec);
        fs::remove(dir / "answer2", ec);
    }
    pick_set_dialog_program_for_test(nullptr);
}

namespace {
// The threads this process runs now.
int thread_count() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
    return n;
}

// Whether the child ended by the event deadline (its status in `status`);
// one that did not is killed and reaped.
bool child_ends_by_the_deadline(pid_t pid, int* status) {
    const auto until = std::chrono::steady_clock::now() + kEventDeadline;
    pid_t done = 0;
    while ((done = ::waitpid(pid, status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (done != 0) return true;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, status, 0);
    return false;
}
}  // namespace

// One stop signal while a launcher dialog waits ends the pick at once, on
// every road that opens one (the dialog still open: it goes with the
// program), and no dialog opens after it: not when the signal comes while
// the dialog waits, nor while the "File Name Refused" box is shown for its
// answer. The stand-in dialog sends the signal to the program itself and
// records its pid; each case runs in a child, which a wait for the dialog
// would leave running until the deadline. The child then leaves as the
// program does, ending its children, and waits for the dialog's thread to
// end: the dialog the program ended is no failure of its own, so nothing
// says the built-in browser takes over. So too when the program ends its
// children for a fatal signal while the dialog waits (no stop recorded).
TEST(PickerNative, AStopSignalWhileADialogWaitsEndsThePickAtOnce) {
    const fs::path dir = temp_dir("native_stopped");
    const fs::path fake = dir / "zenity", count = dir / "count", pid_file = dir / "dialog.pid";
    const fs::path err_file = dir / "stderr.txt";
    enum Road { Filtered, Checked, Folder, Save };
    const struct {
        const char* what;
        Road road;
        bool at_refusal;  // the signal with a refused answer (else the dialog waits on)
        int sig;          // SIGINT: a stop; SIGUSR1: the program ends its children, as for a fatal signal
    } cases[] = {
        {"Browse For Disc, the dialog waiting", Checked, false, SIGINT},
        {"the start-up prompt, the dialog waiting", Filtered, false, SIGINT},
        {"a memory card's New, the dialog waiting", Save, false, SIGINT},
        {"a folder, the dialog waiting", Folder, false, SIGINT},
        {"Browse For Disc, at the refusal box", Checked, true, SIGINT},
        {"a memory card's New, at the refusal box", Save, true, SIGINT},
        {"Browse For Disc, the children ended for a fatal signal", Checked, false, SIGUSR1},
        {"the start-up prompt, the children ended for a fatal signal", Filtered, false, SIGUSR1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove(count, ec);
        fs::remove(pid_file, ec);
        // A dialog left waiting first writes more than its pipe holds: the
        // pick reads it only once the start is over and the dialog is among
        // the program's children, so the signal never comes before that.
        std::ofstream(fake) << "#!/bin/sh\nn=$(cat '" << count.string() << "' 2>/dev/null || echo 0)\necho $((n+1)) > '"
                            << count.string() << "'\necho $$ > '" << pid_file.string() << "'\n"
                            << (c.at_refusal ? "" : "head -c 1048576 /dev/zero\n") << "kill -"
                            << (c.sig == SIGINT ? "INT" : "USR1") << " $PPID\n"
                            << (c.at_refusal ? "printf '/d/cut\\rname.iso\\n'\n" : "exec sleep 600\n");
        ::chmod(fake.c_str(), 0755);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err_fd < 0) ::_exit(5);
            ::dup2(err_fd, 2);
            struct sigaction sa {};
            sa.sa_handler = [](int sig) { platform_note_stop_signal(sig); };
            sigemptyset(&sa.sa_mask);
            sigaction(SIGINT, &sa, nullptr);
            sa.sa_handler = [](int) { platform_kill_child_groups(); };
            sigaction(SIGUSR1, &sa, nullptr);
            ::setenv("DISPLAY", ":99", 1);
            ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
            pick_set_dialog_program_for_test(fake.c_str());
            static const char* const kAny[] = {"*.*"};
            char out[512] = "stale";
            std::string got = "stale";
            int r = -1;
            switch (c.road) {
                case Filtered: r = pick_open_file_filtered("Disc", {{"All Files (*.*)", {"*.*"}}}, &got); break;
                case Checked: r = pick_open_file_checked("Disc", kAny, 1, "Any", out, sizeof out); break;
                case Folder: r = pick_folder("Folder", out, sizeof out) ? 1 : 0; break;
                case Save: r = pick_save_file("Card", kAny, 1, "Any", out, sizeof out) ? 1 : 0; break;
            }
            // A cancel (never the built-in browser's -1), nothing chosen.
            const bool cancelled = r == 0 && (c.road == Filtered ? got.empty() : out[0] == '\0');
            // The program's way out: its children go with it. Whatever the
            // dialog's thread says of their end is said before it ends.
            platform_kill_child_groups();
            const auto until = std::chrono::steady_clock::now() + kEventDeadline;
            while (thread_count() > 1)
                if (std::chrono::steady_clock::now() > until) ::_exit(4);
                else std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ::_exit(cancelled ? 0 : 3);
        }
        int status = 0;
        const bool done = child_ends_by_the_deadline(pid, &status);
        const std::string err = read_text(err_file);
        if (!done) {
            ADD_FAILURE() << "the pick waited for the dialog after the stop signal\n" << err;
        } else {
            // 3: not a cancel; 4: the dialog's thread never ended.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err;
        }
        EXPECT_EQ(err.find("the built-in browser is used instead"), std::string::npos) << err;
        EXPECT_EQ(read_text(count), "1\n");  // not asked again
        const pid_t dialog = std::atoi(read_text(pid_file).c_str());
        ASSERT_GT(dialog, 0);
        EXPECT_TRUE(process_ends(dialog)) << dialog;
    }
}

namespace {

pid_t g_main_tid = 0;
char g_dialog_pid_file[1024];

// A stop signal's handler that notes the stop on the main thread (another
// thread passes the signal on to it) and keeps that thread there until the
// dialog, which sent the signal and then failed, has been reaped, and a
// while after: so the pick finds the dialog ended and the stop noted at
// once, the way a stop and the dialog's end can meet.
void note_stop_as_the_dialog_fails(int sig) {
    if (static_cast<pid_t>(::syscall(SYS_gettid)) != g_main_tid) {
        ::syscall(SYS_tgkill, ::getpid(), g_main_tid, sig);
        return;
    }
    platform_note_stop_signal(sig);
    pid_t dialog = 0;
    const int fd = ::open(g_dialog_pid_file, O_RDONLY);
    if (fd >= 0) {
        char text[32] = {};
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) dialog = dialog * 10 + (text[i] - '0');
        ::close(fd);
    }
    const timespec ms{0, 1000000};
    for (long i = 0; dialog > 0 && i < kEventDeadlineMs && ::kill(dialog, 0) == 0; ++i) ::nanosleep(&ms, nullptr);
    const timespec settle{0, 300000000};
    ::nanosleep(&settle, nullptr);
}

}  // namespace

// A stop signal that comes as the dialog fails (the dialog ended and the
// stop noted when the pick looks) is the program's own stop, not the
// dialog's failure: the pick is cancelled and nothing says the built-in
// browser takes over, which it does not.
TEST(PickerNative, AStopThatComesAsTheDialogFailsSaysNoBrowserTakesOver) {
    const fs::path dir = temp_dir("native_stop_and_fail");
    const fs::path fake = dir / "zenity", pid_file = dir / "dialog.pid", err_file = dir / "stderr.txt";
    std::ofstream(fake) << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nkill -INT $PPID\nexit 5\n";
    ::chmod(fake.c_str(), 0755);
    std::snprintf(g_dialog_pid_file, sizeof g_dialog_pid_file, "%s", pid_file.c_str());
    enum Road { Filtered, Checked };
    const struct {
        const char* what;
        Road road;
    } cases[] = {{"the start-up prompt", Filtered}, {"Browse For Disc", Checked}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove(pid_file, ec);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err_fd < 0) ::_exit(5);
            ::dup2(err_fd, 2);
            g_main_tid = static_cast<pid_t>(::syscall(SYS_gettid));
            struct sigaction sa {};
            sa.sa_handler = note_stop_as_the_dialog_fails;
            sigemptyset(&sa.sa_mask);
            sigaction(SIGINT, &sa, nullptr);
            ::setenv("DISPLAY", ":99", 1);
            ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
            pick_set_dialog_program_for_test(fake.c_str());
            static const char* const kAny[] = {"*.*"};
            char out[512] = "stale";
            std::string got = "stale";
            int r = -1;
            if (c.road == Filtered) r = pick_open_file_filtered("Disc", {{"All Files (*.*)", {"*.*"}}}, &got);
            else r = pick_open_file_checked("Disc", kAny, 1, "Any", out, sizeof out);
            // A cancel (never the built-in browser's -1), nothing chosen.
            const bool cancelled = r == 0 && (c.road == Filtered ? got.empty() : out[0] == '\0');
            ::_exit(cancelled ? 0 : 3);
        }
        int status = 0;
        const bool done = child_ends_by_the_deadline(pid, &status);
        const std::string err = read_text(err_file);
        if (!done) {
            ADD_FAILURE() << "the pick did not end\n" << err;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err;
        }
        EXPECT_EQ(err.find("the built-in browser is used instead"), std::string::npos) << err;
        EXPECT_TRUE(fs::exists(pid_file)) << "the dialog did not run";
    }
}

// A desktop dialog that fails (exits with a status that is neither an
// answer nor a cancel, or is killed) hands the pick to the built-in
// browser, and one line says why.
TEST(PickerNative, ADialogThatFailsSaysWhyOnceAndTheBrowserTakesOver) {
    const fs::path dir = temp_dir("native_failed");
    const fs::path fake = dir / "zenity";
    Env display("DISPLAY", ":99"), desktop("XDG_CURRENT_DESKTOP", "GNOME");
    const struct {
        const char* script;
        std::string why;
    } cases[] = {
        {"exit 5", "ended with status 5"},
        {"exit 137", "ended with status 137"},
        {"kill -9 $$", "was ended by signal 9"},
        {"kill -TERM $$", "was ended by signal 15"},
    };
    static const char* const kAny[] = {"*.*"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        std::ofstream(fake) << "#!/bin/sh\n" << c.script << "\n";
        ::chmod(fake.c_str(), 0755);
        pick_set_dialog_program_for_test(fake.c_str());
        char out[512] = "stale";
        testing::internal::CaptureStderr();
        const int r = pick_open_file_checked("Disc", kAny, 1, "Any", out, sizeof out);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, -1);
        EXPECT_EQ(err, "kelvane: the file dialog " + fake.string() + " " + c.why +
                           "; the built-in browser is used instead.\n");
    }
    pick_set_dialog_program_for_test("/nonexistent/zenity");
    char out[512];
    testing::internal::CaptureStderr();
    EXPECT_EQ(pick_open_file_checked("Disc", kAny, 1, "Any", out, sizeof out), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("kelvane: the file dialog /nonexistent/zenity could not be "
                                                          "started ("),
              std::string::npos);
    pick_set_dialog_program_for_test(nullptr);
}

// A real path of hundreds of bytes (598 here; start-up takes 4,095) is
// taken whole by the launcher's pickers, from the desktop dialog and typed
// into the built-in browser, never refused as cut short.
TEST_F(Picker, APathOfHundredsOfBytesIsTakenWhole) {
    fs::path deep = temp_dir("long_path");
    // Deep enough for a long path, with room left for a name of its own
    // however long the temporary folder's name is.
    while (deep.string().size() < 500) deep /= std::string(40, 'd');
    fs::create_directories(deep);
    std::string name(598 - (deep.string().size() + 1) - 4, 'n');
    const fs::path disc = deep / (name + ".cue"), card = deep / (name + ".mcd");
    ASSERT_EQ(disc.string().size(), 598u);
    touch(disc);
    touch(card);
    const fs::path fake = temp_dir("long_path_dialog") / "zenity", answer = fake.parent_path() / "answer";
    std::ofstream(fake) << "#!/bin/sh\ncat '" << answer.string() << "'\n";
    ::chmod(fake.c_str(), 0755);
    static std::string got;
    {
        Env display("DISPLAY", ":99"), desktop("XDG_CURRENT_DESKTOP", "GNOME");
        pick_set_dialog_program_for_test(fake.c_str());
        std::ofstream(answer) << disc.string() << "\n";
        testing::internal::CaptureStderr();
        pick_file_for(m.get(), PICK_GAME, "Select Disc", kPickDiscPatterns, kPickDiscPatternCount, "Disc", 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(m->media_path_set);
        EXPECT_EQ(std::string(m->media_path), disc.string());
        std::ofstream(answer) << card.string() << "\n";
        got.clear();
        static const char* const kCard[] = {"*.mcd"};
        pick_with(m.get(), PICK_MODE_OPEN, "Select memory card image", kCard, 1, "Card",
                  [](void*, LauncherModel*, const char* path) { got = path; }, nullptr, 0);
        EXPECT_EQ(got, card.string());
        pick_set_dialog_program_for_test(nullptr);
    }
    Env display("DISPLAY", nullptr);
    media_select(m.get(), nullptr);
    browser_open(m.get(), PICK_GAME, nullptr, kPickDiscPatterns, kPickDiscPatternCount, "Disc", 0);
    BrowserState& b = browser_state();
    std::snprintf(b.selected, sizeof b.selected, "%s", disc.c_str());
    b.focus_file = false;
    Ui ui(launcher_theme_for_system("psx"));
    ui.frame(m.get());
    ASSERT_TRUE(ui.click(m.get(), "Use selected file"));
    EXPECT_STREQ(b.error, "");
    EXPECT_EQ(std::string(m->media_path), disc.string());
    browser_state() = BrowserState{};
}

TEST(PickerNative, TheTypeRuleComparesTheLastExtension) {
    static const char* const kCue[] = {"*.cue"};
    static const char* const kAll[] = {"", "*.*"};
    EXPECT_TRUE(pick_type_allowed("/d/GAME.CUE", kCue, 1));
    EXPECT_FALSE(pick_type_allowed("/d/game.cue.bak", kCue, 1));
    EXPECT_FALSE(pick_type_allowed("/d.cue/game", kCue, 1));  // a dot in a folder is no extension
    EXPECT_TRUE(pick_type_allowed("/d/anything", kAll, 2));
    EXPECT_TRUE(pick_type_allowed("/d/anything", nullptr, 0));
    EXPECT_EQ(pick_dialog_argv("/usr/bin/kdialog", PICK_MODE_OPEN, nullptr, kCue, 1, "Disc"),
              (std::vector<std::string>{"/usr/bin/kdialog", "--title", "Select file", "--getopenfilename", ".",
                                        "*.cue|Disc"}));
    EXPECT_EQ(pick_dialog_argv("zenity", PICK_MODE_FOLDER, nullptr, nullptr, 0, nullptr),
              (std::vector<std::string>{"zenity", "--file-selection", "--title=Select folder", "--directory"}));
}

// The keys of the browser as the launcher shows it (its popup, and inside
// the setup wizard): Escape cancels as Cancel does, from the File field
// that holds the focus on opening or after a click elsewhere; Return in the
// File field takes the typed path as "Use selected file" does, and a
// refused one stays with its message.
TEST_F(Picker, EscapeCancelsAndReturnInTheFileFieldSelects) {
    const fs::path dir = temp_dir("keys");
    touch(dir / "demo.cue");
    touch(dir / "readme.txt");
    Env home("HOME", dir.c_str());
    Env appimage("RECOMP_APPIMAGE_PATH", (dir / "Game.AppImage").c_str());
    Env hint("RECOMP_DISC_HINT", nullptr);
    const struct {
        const char* name;
        int embedded;
        bool click_first;   // a click on a listed file before the key
        const char* typed;  // typed into the File field, then Return; null: Escape
        bool taken;
        bool no_return = false;  // typed and left there: nothing is taken until Return
    } cases[] = {{"popup, Escape in the field", 0, false, nullptr, false},
                 {"popup, Escape after a click", 0, true, nullptr, false},
                 {"wizard, Escape", 1, false, nullptr, false},
                 {"popup, Return on a typed disc", 0, false, "demo.cue", true},
                 {"wizard, Return on a typed disc", 1, false, "demo.cue", true},
                 {"popup, Return on a file of another type", 0, false, "readme.txt", false},
                 {"popup, a disc typed without Return", 0, false, "demo.cue", false, true},
                 {"popup, another type typed without Return", 0, false, "readme.txt", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        d.codegen_present = c.embedded;  // the wizard shows where the game is generated here
        model_init(m.get(), nullptr, &d, nullptr);
        m->exit_code = 0;
        m->setup_visible = c.embedded != 0;
        Ui ui(launcher_theme_for_system("psx"));
        browser_open(m.get(), PICK_GAME, nullptr, kDisc, 3, "PlayStation disc (.cue/.bin/.car)", c.embedded);
        BrowserState& b = browser_state();
        b.selected[0] = '\0';
        ui.frame(m.get());
        ui.frame(m.get());  // the File field takes the focus
        if (c.click_first) {
            ASSERT_TRUE(ui.click(m.get(), "demo.cue"));
        }
        if (c.typed) {
            ImGui::GetIO().AddInputCharactersUTF8((dir / c.typed).c_str());
            ui.frame(m.get());
            if (c.no_return) ui.frame(m.get());
            else ui.press(m.get(), ImGuiKey_Enter);
        } else {
            ui.press(m.get(), ImGuiKey_Escape);
        }
        EXPECT_EQ(b.open, c.typed && !c.taken);
        EXPECT_EQ(m->media_path_set, c.taken);
        if (c.taken) {
            EXPECT_STREQ(m->media_path, (dir / c.typed).c_str());
        } else if (c.typed) {
            EXPECT_STREQ(b.error, c.no_return ? "" : "Select an existing file matching this game's file types.");
        }
        ui.frame(m.get());
        // Closed popups leave nothing on screen.
        EXPECT_EQ(ImGui::FindWindowByName("###builtin_browser") != nullptr &&
                      ImGui::FindWindowByName("###builtin_browser")->Active,
                  c.typed && !c.taken && !c.embedded);
        browser_state() = BrowserState{};
    }
}

// Where SDL has only a driver without windows (it falls back to one when it
// cannot reach the display), the browser's own window is not shown: the
// pick says no window could be shown instead of waiting for a player who
// cannot see it. Each driver is tried in a child, which a wait that never
// ends would leave running until the deadline.
TEST(PickerWindow, ADriverWithoutWindowsShowsNoBrowser) {
    for (const char* driver : {"offscreen", "dummy"}) {
        SCOPED_TRACE(driver);
        const fs::path said = temp_dir("no_window_driver") / (std::string(driver) + ".err");
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int fd = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(4);
            ::setenv("SDL_VIDEODRIVER", driver, 1);
            std::string out;
            const int r = browser_window_pick("Select file", {{"All Files (*.*)", {"*"}}}, &out);
            ::_exit(r == -1 && out.empty() ? 0 : 3);
        }
        int status = 0;
        const bool done = child_ends_by_the_deadline(pid, &status);
        if (!done) {
            ADD_FAILURE() << "the browser waited in a window nobody sees";
            continue;
        }
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // Why, by the driver: not a window that failed to open on it.
        std::ifstream in(said);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find(std::string("the built-in browser has no window to show on (video driver \"") + driver +
                            "\")"),
                  std::string::npos)
            << text;
    }
}
