// What start-up hands the launcher and what it takes back on Play.
#include <gtest/gtest.h>

#include "test_files.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "codegen/codegen.h"
#include "../config/setup_fixture.h"
#include "config/setup_bios.h"
#include "config/setup_disc.h"
#include "config/setup_paths.h"
#include "host/host_state.h"
#include "host/input.h"
#include "host/launcher_handover.h"
#include "launcher/child_output.h"
#include "process_watch.h"
#include "launcher/launcher.h"

namespace fs = std::filesystem;

namespace {

// The program's file as the fixture says: Play writes beside it.
std::string g_exe;
std::string fixture_exe() { return g_exe; }

// The running case's own folder name: ctest runs cases at once, and each
// fixture empties its folder.
std::string case_folder() {
    return std::string("handover_") + testing::UnitTest::GetInstance()->current_test_info()->name();
}

struct Handover {
    UserSettings us;
    fs::path disc;
    int selected = 1;
    std::string bios;
    bool bios_given = false;
    LauncherHandover h;
    HostSettings saved = g_host_settings;
    fs::path dir;
    // Each case in a folder of its own: Play writes files beside argv[0].
    explicit Handover(const std::string& name = case_folder()) {
        cfg_settings_defaults(us);
        host_input_note_game_config(GameRuntimeConfig{});
        const char* base = std::getenv("KELVANE_TEST_TMP");
        dir = fs::path(base ? base : fs::temp_directory_path().string()) / name;
        fs::remove_all(dir);
        fs::create_directories(dir);
        argv0_ = (dir / "psx-runtime").string();
        g_exe = argv0_;
        setup_set_module_file_query(fixture_exe);
        h.argv0 = argv0_.c_str();
        h.state_dir = dir;
        h.disc_path = &disc;
        h.selected_disc = &selected;
        h.bios_path = &bios;
        h.bios_given = &bios_given;
        h.settings = &us;
    }
    ~Handover() {
        g_host_settings = saved;
        host_input_note_game_config(GameRuntimeConfig{});
        setup_set_module_file_query(nullptr);
    }
    std::unique_ptr<LauncherHostSettings> block() {
        auto b = std::make_unique<LauncherHostSettings>();
        host_fill_launcher_settings(b.get(), h);
        return b;
    }
    std::string argv0_;
};

}  // namespace

TEST(LauncherHandover, TheSwitchesDecideWhetherTheLauncherRuns) {
    UserSettings us;
    cfg_settings_defaults(us);
    unsetenv("PSX_NO_LAUNCHER");
    EXPECT_TRUE(host_launcher_wanted(false, false, false, us));
    EXPECT_FALSE(host_launcher_wanted(false, true, false, us));
    EXPECT_FALSE(host_launcher_wanted(false, false, true, us));
    us.skip_launcher = {true, true};
    EXPECT_FALSE(host_launcher_wanted(false, false, false, us));
    EXPECT_TRUE(host_launcher_wanted(true, false, false, us));  // --launcher wins
    us.skip_launcher = {true, false};
    setenv("PSX_NO_LAUNCHER", "", 1);  // any value, even empty
    EXPECT_FALSE(host_launcher_wanted(false, false, false, us));
    unsetenv("PSX_NO_LAUNCHER");
}

TEST(LauncherHandover, TheBlockOffersTheEffectiveValues) {
    Handover t;
    struct Case {
        int width, scale;
    } widths[] = {{1500, 4}, {0, 1}, {700, 2}};
    for (const Case& c : widths) {
        g_host_settings.window_width = c.width;
        EXPECT_EQ(t.block()->window_scale, c.scale) << c.width;
    }
    g_host_settings.aspect_w = 21;
    g_host_settings.aspect_h = 9;
    EXPECT_EQ(t.block()->aspect_choice, 2);
    g_host_settings.aspect_w = 16;
    g_host_settings.aspect_h = 10;
    EXPECT_EQ(t.block()->aspect_choice, 0);
    g_host_settings.aspect_w = 16;
    g_host_settings.aspect_h = 9;
    EXPECT_EQ(t.block()->aspect_choice, 1);
    EXPECT_EQ(t.block()->wide_16_9, 1);
    // Renderer 0 that settings.toml did not name is offered as OpenGL;
    // Vulkan only when the game offers it.
    g_host_settings.renderer = 0;
    EXPECT_EQ(t.block()->renderer, 1);
    t.us.renderer = {true, 0};
    EXPECT_EQ(t.block()->renderer, 0);
    g_host_settings.renderer = 2;
    EXPECT_EQ(t.block()->renderer, 1);
    t.h.offers_vulkan = true;
    EXPECT_EQ(t.block()->renderer, 2);
    // A configured deadzone of 3277 is offered as 10 %.
    t.us.has_pad_deadzone[0] = true;
    t.us.pad_deadzone[0] = 3277;
    EXPECT_EQ(t.block()->pad_deadzone_percent[0], 10);
    g_host_settings.fmv_filter = 3;
    EXPECT_EQ(t.block()->fmv_filter, 4);
    g_host_settings.fmv_filter = 7;
    EXPECT_EQ(t.block()->fmv_filter, 1);
    EXPECT_EQ(t.block()->mode_word, 2);
    EXPECT_EQ(t.block()->one, 1);
    EXPECT_TRUE(std::string(t.block()->card_path[1]).ends_with("card2.mcd"));
}

TEST(LauncherHandover, PlayTakesTheBlockBack) {
    Handover t;
    auto b = t.block();
    b->pad_deadzone_percent[0] = 10;
    b->pad_device_kind[0] = 1;
    b->pad_mode[0] = 1;
    b->pad_device_kind[1] = 0;
    b->aspect_choice = 2;
    b->fmv_filter = 2;
    b->window_width = 1600;
    b->rewind_depth = 0;
    b->rewind_interval = 0;
    b->rewind_pad = -5;
    UserSettings snap = t.us;
    host_apply_launcher_play(*b, "", t.h, snap);
    EXPECT_EQ(snap.pad_deadzone[0], 3276);
    EXPECT_EQ(snap.device[0], "keyboard");
    EXPECT_EQ(snap.mode[0], 2);
    EXPECT_EQ(snap.device[1], "none");
    EXPECT_EQ(snap.aspect_w, 21);
    EXPECT_EQ(snap.aspect_h, 9);
    EXPECT_EQ(g_host_settings.aspect_w, 21);
    EXPECT_EQ(snap.fmv_filter.value, 1);
    EXPECT_EQ(g_host_settings.window_width, 1600);
    EXPECT_EQ(snap.rewind_depth.value, 50);
    EXPECT_EQ(snap.rewind_interval.value, 15);
    EXPECT_EQ(snap.rewind_pad.value, 1272);
    // The open BIOS build keeps no BIOS path: the shipped image boots.
    EXPECT_FALSE(t.bios_given);
    EXPECT_EQ(t.bios, "bios/openbios.bin");
    // 16:10 is offered as 4:3 and comes back as 4:3.
    b->aspect_choice = 0;
    host_apply_launcher_play(*b, "", t.h, snap);
    EXPECT_EQ(snap.aspect_w, 4);
    EXPECT_EQ(snap.aspect_h, 3);
}

// A game that does not boot on the build's own image (game.toml openbios =
// false) boots the BIOS the player picks in the wizard: Play keeps it in
// bios.cfg and settings.toml's snapshot, start-up takes it as given, and the
// next start offers it again (the launcher shows it OK), from bios.cfg
// when settings.toml does not name it. The open build still keeps none.
TEST(LauncherHandover, ABiosPickedInTheLauncherIsKeptWhenTheGameAsksForOne) {
    const bool openbios = setup_openbios;
    struct Case {
        const char* what;
        bool openbios;
        bool kept;
    } cases[] = {{"openbios = false: the pick is kept", false, true},
                 {"the open build: the shipped image boots", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setup_openbios = c.openbios;
        // The demo's build: the open module only.
        ModuleRegistry reg({{"OPENBIOS", 7, true}});
        Handover t;
        const fs::path picked = t.dir / "bios" / "openbios.bin";
        fs::create_directories(picked.parent_path());
        std::ofstream(picked) << "b";
        t.bios = "bios/SCPH1001.BIN";  // the default: not given
        auto b = t.block();
        EXPECT_STREQ(b->bios_path, "");
        std::snprintf(b->bios_path, sizeof b->bios_path, "%s", picked.c_str());
        UserSettings snap = t.us;
        host_apply_launcher_play(*b, "", t.h, snap);
        std::ifstream in(t.dir / "bios.cfg");
        const std::string cfg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(cfg, (c.kept ? picked.string() : std::string()) + "\n");
        EXPECT_EQ(t.bios_given, c.kept);
        EXPECT_EQ(t.bios, c.kept ? picked.string() : std::string("bios/openbios.bin"));
        EXPECT_EQ(snap.bios_path.has, c.kept);

        // The next start, settings.toml naming no BIOS: bios.cfg's is offered.
        Handover next(case_folder());
        if (c.kept) std::ofstream(next.dir / "bios.cfg") << picked.string() << "\n";
        fs::create_directories(picked.parent_path());
        std::ofstream(picked) << "b";
        next.bios = "bios/SCPH1001.BIN";
        host_launcher_take_bios_cfg(next.h);
        EXPECT_STREQ(next.block()->bios_path, c.kept ? picked.c_str() : "");
        // Or settings.toml's, which start-up takes as given.
        next.bios = picked.string();
        next.bios_given = true;
        EXPECT_STREQ(next.block()->bios_path, c.kept ? picked.c_str() : "");
    }
    setup_openbios = openbios;
}

// A build job's relaunch: the code-generation successor starts with
// "--launcher" and this process ends (in a child of the test), and the
// successor runs on after it.
TEST(LauncherHandover, ARelaunchStartsTheSuccessorAndEndsTheProcess) {
    const char* base = std::getenv("KELVANE_TEST_TMP");
    const fs::path dir = fs::path(base ? base : fs::temp_directory_path().string()) / "handover_relaunch";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path successor = dir / "successor", marker = dir / "args.txt", seen = dir / "seen.toml";
    const std::string mark = new_environment_mark("RELAUNCH_TEST_RUN");
    const ChildOutput r = run_in_child(1, [&] {
        // The successor takes the place of this process: it waits until
        // this one has gone (and lets go of its output), then notes what it
        // finds in settings.toml before it says it started.
        std::FILE* f = std::fopen(successor.c_str(), "w");
        if (!f) return 98;
        std::fprintf(f,
                     "#!/bin/sh\nexec >/dev/null 2>&1\nwhile [ -e /proc/%d ]; do sleep 0.05; done\ncat '%s' > '%s'\n"
                     "printf '%%s ' \"$@\" > '%s'\n",
                     static_cast<int>(::getpid()), (dir / "exe" / "settings.toml").c_str(), seen.c_str(),
                     marker.c_str());
        std::fclose(f);
        fs::permissions(successor, fs::perms::owner_all);
        wear_environment_mark(mark);
        codegen_set_exe_path_for_test(successor.string());
        Handover t("handover_relaunch/exe");
        // A choice of this launcher session.
        auto b = t.block();
        b->window_width = 1600;
        t.h.block = b.get();
        UserSettings snap = t.us;
        host_launcher_apply_result(LAUNCHER_RELAUNCH, "", "", t.h, snap);
        return 99;  // never reached
    });
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_NE(r.text.find("kelvane: relaunch after generate/rebuild\n"), std::string::npos) << r.text;
    // The successor runs detached, at its own pace; the test fails as soon
    // as it has ended without saying how it was started.
    EXPECT_EQ(wait_for_file_text_while_marked(marker, "--launcher ", mark), "--launcher ")
        << "the successor ended before it ran";
    // The successor found the session's choice saved.
    const UserSettings saved = cfg_load_settings(seen);
    EXPECT_TRUE(saved.window_width.has) << read_file(seen);
    EXPECT_EQ(saved.window_width.value, 1600) << read_file(seen);
}

// The multitap values offered are the ones in force (settings.toml's
// defaults and the game's own), so a Play that changes nothing keeps them;
// pads the game locks to digital never get analog sticks, and then the
// game's description is left alone whatever the block says.
TEST(LauncherHandover, MultitapValuesSurviveAnUntouchedPlayAndTheDigitalLockWins) {
    struct Case {
        const char* name;
        bool lock_mode;
        int game_mode;       // both pads
        bool game_analog;    // game.toml's multitap_analog
        bool offered;        // what the block offers
        int played;          // what the player leaves in the block (-1: untouched)
        bool kept;           // what Play keeps
        const char* toml;    // game.toml afterwards (null: unchanged)
    } cases[] = {
        {"defaults", false, 1, true, true, -1, true, "multitap_analog = true"},
        {"player turns it off", false, 1, true, true, 0, false, "multitap_analog = false"},
        {"game's own false", false, 1, false, false, -1, false, "multitap_analog = false"},
        {"locked digital", true, 2, true, false, 1, false, nullptr},
        {"locked analog", true, 1, true, true, -1, true, "multitap_analog = true"},
        {"digital, not locked", false, 2, true, true, -1, true, "multitap_analog = true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handover t("handover_multitap");
        GameRuntimeConfig r;
        r.lock_mode = c.lock_mode;
        r.has_pad_config = true;
        r.p1_mode = r.p2_mode = c.game_mode;
        r.has_multitap_analog = true;
        r.multitap_analog = c.game_analog;
        host_input_note_game_config(r);
        const fs::path game = t.dir / "game.toml";
        const std::string original = "[game]\nname = \"x\"\n";
        std::ofstream(game, std::ios::binary) << original;
        t.h.game_path = &game;
        auto b = t.block();
        EXPECT_EQ(b->multitap, 1);
        EXPECT_EQ(b->multitap_analog, c.offered ? 1 : 0);
        if (c.played >= 0) b->multitap_analog = c.played;
        UserSettings snap = host_launcher_snapshot(t.h);
        host_apply_launcher_play(*b, "", t.h, snap);
        EXPECT_TRUE(snap.multitap.has && snap.multitap.value);
        EXPECT_TRUE(snap.multitap_analog.has);
        EXPECT_EQ(snap.multitap_analog.value, c.kept);
        const std::string after = read_file(game);
        if (c.toml)
            EXPECT_NE(after.find(c.toml), std::string::npos) << after;
        else
            EXPECT_EQ(after, original);
    }
}

// The launcher's language rows: the start-up language's place in the
// game's list is offered, and the row chosen names the language kept.
TEST(LauncherHandover, TheLanguageChosenComesBackAsItsCode) {
    const std::vector<LanguageEntry> list = {{"en", "English"}, {"fr", "French"}, {"jp", "Japanese"}};
    struct Case {
        const char* name;
        std::vector<LanguageEntry> languages;
        const char* startup;
        int offered;
        int chosen;
        const char* kept;
    } cases[] = {
        {"in the list", list, "jp", 2, 1, "fr"},
        {"first", list, "en", 0, 2, "jp"},
        {"not in the list", list, "de", 0, 0, "en"},
        {"index past the list", list, "fr", 1, 3, "fr"},
        {"negative index", list, "fr", 1, -1, "fr"},
        {"no list", {}, "fr", 0, 0, "fr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handover t("handover_language");
        t.h.languages = c.languages;
        t.h.language = c.startup;
        auto b = t.block();
        EXPECT_EQ(b->language_index, c.offered);
        b->language_index = c.chosen;
        UserSettings snap = host_launcher_snapshot(t.h);
        host_apply_launcher_play(*b, "", t.h, snap);
        EXPECT_TRUE(snap.language.has);
        EXPECT_EQ(snap.language.value, c.kept);
    }
}

// Play with disc 2 of a set: disc.cfg keeps both discs' files (the one the
// launcher wrote for disc 1 and the one played), so a restart finds them.
TEST(LauncherHandover, PlayWithADiscOfASetKeepsTheWholeSet) {
    Handover t;
    const fs::path dir = fs::path(t.argv0_).parent_path() / "disc_set";
    fs::create_directories(dir);
    static std::string exe;
    exe = (dir / "psx-runtime").string();
    setup_set_module_file_query([] { return exe; });
    const fs::path mine1 = dir / "mine1.bin", mine2 = dir / "mine2.bin";
    for (const fs::path& p : {mine1, mine2}) std::ofstream(p) << "d";
    t.h.discs = {dir / "Game (Disc 1).bin", dir / "Game (Disc 2).bin"};
    std::ofstream(dir / "disc.cfg") << mine1.string() << "\n" << t.h.discs[1].string() << "\n";
    auto b = t.block();
    b->selected_disc = 2;
    UserSettings snap = t.us;
    host_apply_launcher_play(*b, mine2.c_str(), t.h, snap);
    setup_set_module_file_query(nullptr);
    EXPECT_EQ(t.selected, 2);
    EXPECT_EQ(t.disc, mine2);
    std::ifstream in(dir / "disc.cfg");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, mine1.string() + "\n" + mine2.string() + "\n");
}

namespace {

// The probe the hand-over's disc checks ask: a file whose name begins with
// "blank" opens and has no disc header, a sheet whose data file does not
// open ("sheet...") does not open, any other opens and has one.
void scripted_probe(DiscProbeResult* out, const fs::path& path, const std::string&, uint32_t, bool, bool,
                    const NetplayDiscPolicy*) {
    *out = DiscProbeResult{};
    const std::string name = path.filename().string();
    out->opened = name.rfind("sheet", 0) != 0 && name.rfind("gone", 0) != 0;
    out->iso = out->opened && name.rfind("blank", 0) != 0;
    // As the real probe says it: a sheet names the data file it misses.
    if (!out->opened && name.rfind("sheet", 0) == 0)
        out->error = "The cue sheet \"" + name + "\" references files that are not next to it: \"track.bin\".";
    else if (!out->opened) out->error = "Could not open the disc image or its CUE-referenced BIN file.";
    else if (!out->iso) out->error = "No ISO9660 CD001 header was found at the standard PS1 disc locations.";
}

}  // namespace

// The command line's disc becomes the launcher's choice in its absolute
// form (a relative --disc is saved so that a start from another folder
// finds it); one that cannot be played is named with why, and the line
// says only what is so of the saved choice, which it leaves as it was.
TEST(LauncherHandover, TheCommandLinesDiscIsTakenAbsoluteOrNamedWithWhyItCannotBePlayed) {
    Handover t;
    setup_set_disc_probe(scripted_probe);
    const fs::path saved = t.dir / "saved.bin";
    fs::create_directories(t.dir / "discs");
    for (const char* f :
         {"discs/game.bin", "discs/blank.iso", "discs/sheet.cue", "discs/gone_bad.bin", "saved.bin", "discs/caf\xE9.bin"})
        std::ofstream(t.dir / f) << "d";
    ASSERT_EQ(::mkfifo((t.dir / "discs/pipe.bin").c_str(), 0600), 0);
    const fs::path cwd = fs::current_path();
    fs::current_path(t.dir);
    const std::string dash = " \xE2\x80\x94 ";
    struct Case {
        const char* what;
        const char* cli;      // --disc as typed (relative to the folder)
        const char* saved_in; // "settings", "disc.cfg" or ""
        fs::path disc;        // the launcher's choice after
        std::string line;     // "" when it can be played
        std::string brief;    // the wizard's one line
    } cases[] = {
        {"a relative disc that plays", "discs/game.bin", "settings", t.dir / "discs/game.bin", "", ""},
        {"no --disc", nullptr, "settings", saved, "", ""},
        {"no disc header", "discs/blank.iso", "settings", t.dir / "discs/blank.iso",
         "The disc given with --disc cannot be played: " + (t.dir / "discs/blank.iso").string() + dash +
             "No ISO9660 CD001 header was found at the standard PS1 disc locations. Your saved disc "
             "(settings.toml) is unchanged: " + saved.string() + ".",
         "--disc blank.iso cannot be played: no ISO 9660 disc header."},
        {"a pipe", "discs/pipe.bin", "disc.cfg", t.dir / "discs/pipe.bin",
         "The disc given with --disc cannot be played: " + (t.dir / "discs/pipe.bin").string() + dash +
             "a pipe (FIFO). Your saved disc (disc.cfg) is unchanged: " + saved.string() + ".",
         "--disc pipe.bin cannot be played: a pipe (FIFO)."},
        {"a sheet whose data file is missing", "discs/sheet.cue", "settings", t.dir / "discs/sheet.cue",
         "The disc given with --disc cannot be played: " + (t.dir / "discs/sheet.cue").string() + dash +
             "The cue sheet \"sheet.cue\" references files that are not next to it: \"track.bin\". Your saved "
             "disc (settings.toml) is unchanged: " + saved.string() + ".",
         "--disc sheet.cue cannot be played: the cue sheet \"sheet.cue\" references files that are not next to it: "
         "\"track.bin\"."},
        {"a file that does not open", "discs/gone_bad.bin", "", t.dir / "discs/gone_bad.bin",
         "The disc given with --disc cannot be played: " + (t.dir / "discs/gone_bad.bin").string() + dash +
             "Could not open the disc image or its CUE-referenced BIN file.",
         "--disc gone_bad.bin cannot be played: it cannot be opened."},
        // Playable, but settings.toml could not keep it: not taken.
        {"a name that is not UTF-8", "discs/caf\xE9.bin", "settings", saved,
         "The disc given with --disc cannot be played: " + (t.dir / "discs/caf\xE9.bin").string() + dash +
             "File Name Refused: its name is not valid UTF-8 (byte 0xE9 at byte " +
             std::to_string((t.dir / "discs/caf").string().size() + 1) +
             "); settings.toml can only hold UTF-8, so the choice would be lost at the next start. Rename the "
             "file. Your saved disc (settings.toml) is unchanged: " + saved.string() + ".",
         "--disc caf\xE9.bin cannot be played: its name is not valid UTF-8."},
        {"not there, nothing saved", "discs/gone.bin", "", saved,
         "The disc given with --disc cannot be played: " + (t.dir / "discs/gone.bin").string() + dash +
             "does not exist.",
         "--disc gone.bin cannot be played: does not exist."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove(t.dir / "disc.cfg", ec);
        t.us.disc_path = {};
        if (std::string(c.saved_in) == "settings") t.us.disc_path = {true, saved};
        if (std::string(c.saved_in) == "disc.cfg") std::ofstream(t.dir / "disc.cfg") << saved.string() << "\n";
        const std::string cli = c.cli ? c.cli : "";
        t.h.cli_disc = c.cli ? &cli : nullptr;
        t.disc = saved;
        std::string brief = "unset";
        EXPECT_EQ(host_launcher_take_cli_disc(t.h, &brief), c.line);
        EXPECT_EQ(brief, c.brief);
        EXPECT_EQ(t.disc, c.disc);
        EXPECT_TRUE(t.disc.is_absolute()) << t.disc;
    }
    fs::current_path(cwd);
    setup_set_disc_probe(nullptr);
}

// A generated build's own disc set (from game.toml) takes the player's
// files of its discs from disc.cfg, disc by disc, as the host's set does;
// a line whose file is gone keeps the set's entry.
TEST(LauncherHandover, TheGeneratorsDiscSetTakesThePlayersFilesFromDiscCfg) {
    Handover t;
    const fs::path mine1 = t.dir / "mine" / "one.iso";
    fs::create_directories(mine1.parent_path());
    std::ofstream(mine1) << "d";
    const std::string p1 = (t.dir / "proj/Game (Disc 1).cue").string(), p2 = (t.dir / "proj/Game (Disc 2).cue").string();
    const DiscSetEntry set[2] = {{1, nullptr, p1.c_str()}, {2, nullptr, p2.c_str()}};
    std::ofstream(t.dir / "disc.cfg") << mine1.string() << "\n" << (t.dir / "mine/gone.iso").string() << "\n";
    EXPECT_EQ(host_generator_disc_paths(set, 2, t.h.argv0), (std::vector<std::string>{mine1.string(), p2}));
    fs::remove(t.dir / "disc.cfg");
    EXPECT_EQ(host_generator_disc_paths(set, 2, t.h.argv0), (std::vector<std::string>{p1, p2}));
}

// The page's [video] vsync row: PLAY writes the key back when settings.toml
// has it, in the program's words ("off" as "immediate", the same mode), and
// adds none when it has not; the launcher's own VSync row changes nothing.
// Each written file reads back to the mode it was read with.
TEST(PlayersPage, PlayWritesVsyncBackInTheProgramsWords) {
    EXPECT_TRUE(has(read_prose(KELVANE_PLAYERS_PAGE),
                    "PLAY writes the key back when settings.toml has it, in the program's words: \"on\" for \"on\" "
                    "and \"vsync\", \"immediate\" for \"off\" and \"immediate\" (the same mode), \"adaptive\" for "
                    "\"adaptive\""));
    const struct {
        const char* read;     // the value in settings.toml, or none
        const char* written;  // the line PLAY writes, or none
        int mode;
    } cases[] = {{"on", "vsync             = \"on\"\n", 1},
                 {"vsync", "vsync             = \"on\"\n", 1},
                 {"off", "vsync             = \"immediate\"\n", 0},
                 {"immediate", "vsync             = \"immediate\"\n", 0},
                 {"adaptive", "vsync             = \"adaptive\"\n", -1},
                 {nullptr, nullptr, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.read ? c.read : "(none)");
        Handover t("page_vsync");
        const fs::path settings = t.dir / "settings.toml";
        write_file(settings, c.read ? std::string("[video]\nvsync = \"") + c.read + "\"\n" : std::string());
        t.us = cfg_load_settings(settings);
        auto b = t.block();
        b->vsync_mode = 2;  // the launcher's row set to Off
        t.h.block = b.get();
        UserSettings snap = host_launcher_snapshot(t.h);
        host_launcher_apply_result(LAUNCHER_PLAY, "", "", t.h, snap);
        const std::string text = read_file(settings);
        if (c.written) {
            EXPECT_TRUE(has(text, std::string("\n") + c.written)) << text;
        } else {
            EXPECT_FALSE(has(text, "\nvsync ")) << text;
        }
        const UserSettings again = cfg_load_settings(settings);
        EXPECT_EQ(again.vsync.has, c.read != nullptr);
        EXPECT_EQ(again.vsync.value, c.mode);
    }
}

// The disc the launcher shows: the current choice when its file is there
// (a relative one found beside the program, as the boot finds it), else
// disc.cfg's when that file is there; a set of discs keeps its own.
TEST(LauncherHandover, ACurrentDiscThatIsGoneGivesWayToDiscCfgs) {
    Handover t;
    const fs::path mine = t.dir / "mine.bin", remembered = t.dir / "remembered.bin";
    for (const fs::path& p : {mine, remembered}) write_file(p, std::string(2352, '\0'));
    const struct Case {
        const char* what;
        fs::path current;
        std::string cfg;  // disc.cfg's text ("": none)
        int discs;        // in game.toml's set
        fs::path shown;
    } cases[] = {
        {"the current disc is there", mine, remembered.string() + "\n", 1, mine},
        {"a relative current one beside the program", "mine.bin", remembered.string() + "\n", 1, "mine.bin"},
        {"the current disc is gone", t.dir / "gone.cue", remembered.string() + "\n", 1, remembered},
        {"no current disc", "", remembered.string() + "\n", 1, remembered},
        {"disc.cfg's is gone too", t.dir / "gone.cue", (t.dir / "lost.bin").string() + "\n", 1, t.dir / "gone.cue"},
        {"no disc.cfg", t.dir / "gone.cue", "", 1, t.dir / "gone.cue"},
        {"a set of discs", t.dir / "gone.cue", remembered.string() + "\n", 2, t.dir / "gone.cue"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove(t.dir / "disc.cfg", ec);
        if (!c.cfg.empty()) write_file(t.dir / "disc.cfg", c.cfg);
        t.disc = c.current;
        t.h.discs.assign(size_t(c.discs), t.dir / "gone.cue");
        host_launcher_take_disc_cfg(t.h);
        EXPECT_EQ(t.disc, c.shown);
    }
}
