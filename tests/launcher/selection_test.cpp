// The choice files and the multi-disc set: what the launcher leaves beside
// the program and in the current folder for start-up and the code
// generator, what the host hears, and finding the other discs of a set.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../config/fixture.h"
#include "../config/setup_fixture.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_selection.h"

namespace fs = std::filesystem;

namespace {

struct Heard {
    std::string kind, media, bios;
    std::vector<std::string> set;
};
Heard g_heard;

int on_media(void*, const char* disc, const char* bios) {
    g_heard = {"media", disc, bios, {}};
    return 0;
}
int on_set(void*, const char* const* paths, int count, const char* bios) {
    g_heard = {"set", "", bios, {}};
    for (int i = 0; i < count; ++i) g_heard.set.push_back(paths[i]);
    return 0;
}

// The program lives in <tmp>/prog, the current folder is <tmp>/cwd.
class Selection : public ::testing::Test {
protected:
    Selection() : exe_(dir_.path() / "prog/psx-runtime"), cwd_((dir_.write("cwd/.keep", ""), dir_.path() / "cwd")) {
        fs::create_directories(dir_.path() / "prog");
        g_heard = {};
    }
    std::unique_ptr<LauncherModel> model(std::vector<DiscSetEntry> set = {}, bool bios_required = true) {
        d_ = LauncherDescriptor{};
        d_.console_name = "PLAYSTATION";
        d_.system_id = "psx";
        d_.bios_required = bios_required;
        d_.on_media_selected = on_media;
        d_.select_disc_set = on_set;
        set_ = std::move(set);
        d_.disc_set = set_.empty() ? nullptr : set_.data();
        d_.disc_set_count = static_cast<int>(set_.size());
        auto m = std::make_unique<LauncherModel>();
        model_init(m.get(), nullptr, &d_, nullptr);
        return m;
    }
    // "cwd/disc.cfg" and "prog/disc.cfg" contents, "-" when absent.
    std::string at(const std::string& rel) const {
        return fs::exists(dir_.path() / rel) ? dir_.read(rel) : "-";
    }
    std::string file(const std::string& rel, const std::string& text = "x") const {
        return dir_.write(rel, text).string();
    }
    TempDir dir_;
    FakeExe exe_;
    CwdGuard cwd_;
    LauncherDescriptor d_{};
    std::vector<DiscSetEntry> set_;
};

}  // namespace

TEST_F(Selection, OneDiscWritesTheThreeFilesInEachFolderAndTellsTheHost) {
    auto m = model();
    const std::string disc = file("discs/game.bin");
    media_select(m.get(), disc.c_str());
    text_copy(m->settings.bios_path, sizeof m->settings.bios_path, "/bios/scph1001.bin");
    text_copy(m->relaunch_path, sizeof m->relaunch_path, (dir_.path() / "next/psx-runtime").c_str());
    fs::create_directories(dir_.path() / "next");
    selection_files_write(m.get());
    for (const char* folder : {"cwd/", "prog/", "next/"}) {
        EXPECT_EQ(at(std::string(folder) + "rom.cfg"), disc + "\n") << folder;
        EXPECT_EQ(at(std::string(folder) + "disc.cfg"), disc + "\n") << folder;
        EXPECT_EQ(at(std::string(folder) + "bios.cfg"), "/bios/scph1001.bin\n") << folder;
    }
    EXPECT_EQ(g_heard.kind, "media");
    EXPECT_EQ(g_heard.media, disc);
    EXPECT_EQ(g_heard.bios, "/bios/scph1001.bin");

    // No BIOS needed: bios.cfg is no choice, and the host hears "".
    m->bios_required = false;
    selection_files_write(m.get());
    EXPECT_EQ(at("prog/bios.cfg"), "-");
    EXPECT_EQ(g_heard.bios, "");
}

// The current folder may hold anyone's disc.cfg: a cleared choice empties
// the files there (no choice) but never removes them, and creates none; the
// program's own folder drops them.
TEST_F(Selection, AnEmptyValueNeverDeletesAFileInTheCurrentFolder) {
    auto m = model({}, false);
    file("cwd/rom.cfg", "/mine/rom.bin\n");
    file("cwd/disc.cfg", "/mine/disc.bin\n");
    file("prog/disc.cfg", "/old/disc.bin\n");
    file("prog/rom.cfg", "/old/disc.bin\n");
    selection_files_write(m.get());
    EXPECT_EQ(at("cwd/rom.cfg"), "");
    EXPECT_EQ(at("cwd/disc.cfg"), "");
    EXPECT_TRUE(fs::is_regular_file(dir_.path() / "cwd/disc.cfg"));
    EXPECT_EQ(at("cwd/bios.cfg"), "-");
    EXPECT_EQ(at("prog/disc.cfg"), "-");
    EXPECT_EQ(at("prog/rom.cfg"), "-");
    EXPECT_EQ(g_heard.kind, "media");
    EXPECT_EQ(g_heard.media, "");
    // A folder in the way is neither removed nor written through.
    fs::remove(dir_.path() / "cwd/disc.cfg");
    fs::create_directories(dir_.path() / "cwd/disc.cfg");
    selection_files_write(m.get());
    EXPECT_TRUE(fs::is_directory(dir_.path() / "cwd/disc.cfg"));
}

TEST_F(Selection, TheCurrentFolderThatIsTheProgramsOwnIsWrittenOnce) {
    auto m = model({}, false);
    CwdGuard in_prog(dir_.path() / "prog");
    file("prog/disc.cfg", "/old.bin\n");
    selection_files_write(m.get());
    // The program's own folder: a cleared choice goes.
    EXPECT_EQ(at("prog/disc.cfg"), "-");
}

TEST_F(Selection, ADiscSetWritesEveryDiscAndTheHostHearsTheSet) {
    const std::string d1 = file("discs/Game (Disc 1).bin"), d2 = dir_.path().string() + "/discs/Game (Disc 2).bin";
    auto m = model({{1, nullptr, d1.c_str()}, {2, nullptr, d2.c_str()}});
    selection_files_write(m.get());
    EXPECT_EQ(at("prog/disc.cfg"), d1 + "\n" + d2 + "\n");
    EXPECT_EQ(at("cwd/disc.cfg"), d1 + "\n" + d2 + "\n");
    EXPECT_EQ(at("prog/rom.cfg"), d1 + "\n");  // with no media given, the current disc's
    EXPECT_EQ(g_heard.kind, "set");
    EXPECT_EQ(g_heard.set, (std::vector<std::string>{d1, d2}));

    // The player's own file for disc 2 replaces the set's path.
    const std::string mine = file("elsewhere/second.bin");
    disc_set_assign_path(m.get(), 1, mine.c_str());
    selection_files_write(m.get());
    EXPECT_EQ(at("prog/disc.cfg"), d1 + "\n" + mine + "\n");

    // No disc of the set is found: disc.cfg holds the selected media.
    fs::remove(d1);
    fs::remove(mine);
    selection_files_write(m.get());
    EXPECT_EQ(at("prog/disc.cfg"), d1 + "\n");
    // A list too long for its buffer is dropped the same way: disc.cfg then
    // holds the selected media, the first disc.
    const std::string longname =
        file("discs/" + std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(200, 'c') + ".bin");
    std::vector<DiscSetEntry> set;
    for (int i = 0; i < 8; ++i) set.push_back({uint64_t(i + 1), nullptr, longname.c_str()});
    file("prog/disc.cfg", "old\n");
    auto big = model(set);
    selection_files_write(big.get());
    EXPECT_EQ(at("prog/disc.cfg"), longname + "\n");
    EXPECT_EQ(g_heard.set.size(), 8u);
}

TEST_F(Selection, TheDiscSetsLabelsNumbersAndPaths) {
    const std::string d1 = file("d/Quest (Disc 1).cue"), d2 = dir_.path().string() + "/d/Quest (Disc 2).cue";
    auto m = model({{0, nullptr, d1.c_str()}, {7, "Bonus", d2.c_str()}});
    EXPECT_EQ(disc_set_count(m.get()), 2);
    EXPECT_STREQ(disc_set_label(m.get(), 0), "Disc 1");  // number 0 counts as its place
    EXPECT_STREQ(disc_set_label(m.get(), 1), "Bonus");
    EXPECT_STREQ(disc_set_label(m.get(), 2), "");
    EXPECT_EQ(disc_set_number(m.get(), 1), 7);
    EXPECT_EQ(disc_set_number(m.get(), -1), 0);
    EXPECT_STREQ(disc_set_file_name(m.get(), 1), "Quest (Disc 2).cue");
    EXPECT_TRUE(disc_set_exists(m.get(), 0));
    EXPECT_FALSE(disc_set_exists(m.get(), 1));
    EXPECT_EQ(disc_set_found_count(m.get()), 1);
    EXPECT_EQ(disc_set_current(m.get()), 0);
    auto none = model();
    EXPECT_EQ(disc_set_current(none.get()), -1);
    EXPECT_EQ(disc_set_count(nullptr), 0);
}

// Selecting a file named like a disc (any folder, extension or case) makes
// that disc current and leaves its path; any other file replaces the
// current disc's path. The settings' disc number follows.
TEST_F(Selection, SelectingMediaSyncsTheCurrentDisc) {
    const std::string d1 = file("d/Quest (Disc 1).bin"), d2 = file("d/Quest (Disc 2).bin");
    auto m = model({{1, nullptr, d1.c_str()}, {2, nullptr, d2.c_str()}});
    const std::string renamed = file("other/QUEST (DISC 2).CUE");
    media_select(m.get(), renamed.c_str());
    EXPECT_EQ(m->disc_index, 1);
    EXPECT_STREQ(disc_set_path(m.get(), 1), d2.c_str());
    EXPECT_EQ(m->settings.selected_disc, 2);
    const std::string stray = file("other/stray.bin");
    media_select(m.get(), stray.c_str());
    EXPECT_EQ(m->disc_index, 1);
    EXPECT_STREQ(disc_set_path(m.get(), 1), stray.c_str());
    // disc_set_select picks disc 1 and selects its file.
    disc_set_select(m.get(), 0);
    EXPECT_EQ(m->disc_index, 0);
    EXPECT_STREQ(m->media_path, d1.c_str());
    EXPECT_EQ(m->settings.selected_disc, 1);
    EXPECT_STREQ(model_result_media_path(m.get()), d1.c_str());
    disc_set_select(m.get(), 5);  // not a disc: nothing
    EXPECT_EQ(m->disc_index, 0);
}

// Which disc a chosen file belongs to where discs of a set share a name
// (demo.cue beside demo.iso): a disc's own file first, the selected disc's
// before another's; a namesake only after that, the selected disc's first,
// and another disc's namesake takes the selection only while the selected
// disc's own file is there; a file chosen while it is missing is its.
TEST_F(Selection, AChosenFileGoesToItsOwnDiscBeforeANamesake) {
    const std::string sheet = file("demo/demo.cue"), iso = file("demo/demo.iso"), track = file("demo/demo.bin");
    const std::string gone = dir_.path().string() + "/demo/disc2.cue";
    const std::string other_sheet = file("other/demo.cue"), second = file("demo/second.iso");
    struct Case {
        const char* what;
        std::vector<std::string> set;
        int selected;  // from 0
        std::string chosen;
        int disc;      // the disc current after the choice
        std::vector<std::string> paths;
    };
    const std::vector<Case> cases = {
        {"one file for both discs (a disc.cfg of one file twice): the selected disc keeps it",
         {iso, iso}, 1, iso, 1, {iso, iso}},
        {"another disc's own file, the selected disc its namesake: the own file wins",
         {sheet, iso}, 0, iso, 1, {sheet, iso}},
        {"the selected disc's file missing: another disc's namesake is the selected disc's file",
         {sheet, gone}, 1, iso, 1, {sheet, iso}},
        {"the selected disc's file there: another disc's namesake is that disc's track",
         {sheet, second}, 1, track, 0, {sheet, second}},
        {"both discs namesakes: the selected disc's",
         {sheet, other_sheet}, 1, track, 1, {sheet, other_sheet}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = model({{1, nullptr, c.set[0].c_str()}, {2, nullptr, c.set[1].c_str()}});
        disc_set_select(m.get(), c.selected);
        ASSERT_EQ(disc_set_current(m.get()), c.selected);
        media_select(m.get(), c.chosen.c_str());
        EXPECT_EQ(disc_set_current(m.get()), c.disc);
        EXPECT_EQ(m->settings.selected_disc, c.disc + 1);
        for (int i = 0; i < 2; ++i) EXPECT_EQ(disc_set_path(m.get(), i), c.paths[size_t(i)]) << i;
    }
    // The saved choice of a start: disc 2 of the settings with its saved
    // file, disc 2's own file missing.
    LauncherHostSettings s{};
    s.selected_disc = 2;
    std::vector<DiscSetEntry> set = {{1, nullptr, sheet.c_str()}, {2, nullptr, gone.c_str()}};
    d_.disc_set = set.data();
    d_.disc_set_count = 2;
    auto m = std::make_unique<LauncherModel>();
    model_init(m.get(), &s, &d_, iso.c_str());
    EXPECT_EQ(disc_set_current(m.get()), 1);
    EXPECT_EQ(m->settings.selected_disc, 2);
    EXPECT_STREQ(disc_set_path(m.get(), 0), sheet.c_str());
    EXPECT_STREQ(disc_set_path(m.get(), 1), iso.c_str());
}

TEST(DiscRenumber, Cases) {
    struct Case {
        const char* source;
        const char* token;
        bool space;
        int from, to;
        const char* out;
        int n;
    } cases[] = {
        {"Game (Disc 1).cue", "disc", true, 1, 2, "Game (Disc 2).cue", 1},
        {"Game (Disc 10).cue", "disc", true, 1, 2, "Game (Disc 10).cue", 0},  // a digit follows
        {"GAME DISC1.BIN", "disc", false, 1, 2, "GAME DISC2.BIN", 1},         // the source's case stays
        {"cd1/game cd1.bin", "cd", false, 1, 3, "cd3/game cd3.bin", 2},
        {"Game (Disc 1).cue", "disc", false, 1, 2, "Game (Disc 1).cue", 0},
        {"Disc 9", "disc", true, 9, 10, "Disc 10", 1},
        {"", "disc", true, 1, 2, "", 0},
        {"disc 1", "", true, 1, 2, "disc 1", 0},
    };
    for (const Case& c : cases) {
        char out[64];
        EXPECT_EQ(disc_name_renumber(c.source, c.token, c.space, c.from, c.to, out, sizeof out), c.n) << c.source;
        EXPECT_STREQ(out, c.out) << c.source;
    }
    // A result that does not fit with its terminator gives 0.
    char small[8];
    EXPECT_EQ(disc_name_renumber("Disc 9.b", "disc", true, 9, 10, small, sizeof small), 0);
    EXPECT_EQ(disc_name_renumber("Disc 9", "disc", true, 9, 10, small, sizeof small), 1);
    EXPECT_EQ(disc_name_renumber(nullptr, "disc", true, 1, 2, small, sizeof small), 0);
}

TEST(MediaStem, LowerCasedWithoutFolderAndLastExtension) {
    char out[16];
    EXPECT_EQ(media_stem_lower("/a/b\\Quest (DISC 2).Bin", out, sizeof out), 14u);
    EXPECT_STREQ(out, "quest (disc 2)");
    media_stem_lower("/x/.hidden", out, sizeof out);
    EXPECT_STREQ(out, ".hidden");
    media_stem_lower("a.b.c", out, sizeof out);
    EXPECT_STREQ(out, "a.b");
    media_stem_lower(nullptr, out, sizeof out);
    EXPECT_STREQ(out, "");
}

TEST_F(Selection, DiscoveryRenumbersTheDiscThePlayerHas) {
    // The set names files in the project; the player's are elsewhere.
    const std::string p1 = dir_.path().string() + "/proj/game1.bin", p2 = dir_.path().string() + "/proj/game2.bin",
                      p3 = dir_.path().string() + "/proj/game3.bin";
    auto m = model({{1, nullptr, p1.c_str()}, {2, nullptr, p2.c_str()}, {3, nullptr, p3.c_str()}});
    EXPECT_EQ(disc_set_discover(m.get()), 0);  // none exists yet
    const std::string mine1 = file("mine/Quest (Disc 1).cue");
    const std::string mine3 = file("mine/Quest (CD3).cue");
    file("mine/Quest (Disc 2).cue");
    disc_set_assign_path(m.get(), 0, mine1.c_str());
    // Disc 1 is current: assigning it selected it.
    EXPECT_STREQ(m->media_path, mine1.c_str());
    EXPECT_EQ(disc_set_discover(m.get()), 1);
    EXPECT_STREQ(disc_set_path(m.get(), 1), (dir_.path() / "mine/Quest (Disc 2).cue").c_str());
    EXPECT_STREQ(disc_set_path(m.get(), 2), p3.c_str());  // "CD3" is not "Disc 3"
    // From a "CD" template the token "cd" without a space finds it.
    fs::remove(mine1);
    fs::remove(dir_.path() / "mine/Quest (Disc 2).cue");
    auto n = model({{1, nullptr, p1.c_str()}, {3, nullptr, p3.c_str()}});
    const std::string cd1 = file("mine/Quest (CD1).cue");
    disc_set_assign_path(n.get(), 0, cd1.c_str());
    n->disc_index = 1;  // disc 3 current: finding it selects it
    EXPECT_EQ(disc_set_discover(n.get()), 1);
    EXPECT_STREQ(disc_set_path(n.get(), 1), mine3.c_str());
    EXPECT_STREQ(n->media_path, mine3.c_str());
    auto one = model({{1, nullptr, p1.c_str()}});
    EXPECT_EQ(disc_set_discover(one.get()), 0);
}

TEST(PatchForPlay, NothingToPatchForThisConsole) {
    auto m = std::make_unique<LauncherModel>();
    model_init(m.get(), nullptr, nullptr, nullptr);
    std::strcpy(m->effective_media_path, "/patched.bin");
    EXPECT_TRUE(patch_prepare_for_play(m.get()));
    EXPECT_STREQ(m->effective_media_path, "");
    EXPECT_FALSE(patch_prepare_for_play(nullptr));
}
