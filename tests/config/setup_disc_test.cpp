#include "config/setup_disc.h"

#include "devices/disc_fixture.h"
#include "fixture.h"
#include "setup_fixture.h"
#include "platform/file_read.h"

#include <gtest/gtest.h>

#include <map>

namespace fs = std::filesystem;

namespace {

// What the scripted probe answers for a file name, and what it was asked.
struct ScriptedDisc {
    bool opened = true;
    bool iso = true;
    bool id_found = true;
    std::string serial;
    std::string region;
    std::string error;
    bool crc_computed = false;
    uint32_t crc = 0;
};
std::map<std::string, ScriptedDisc> g_discs;
struct ProbeCall {
    fs::path path;
    std::string expected;
    uint32_t crc;
    bool compare, compute;
};
std::vector<ProbeCall> g_calls;

void scripted_probe(DiscProbeResult* out, const fs::path& path, const std::string& expected, uint32_t crc,
                    bool compare, bool compute, const NetplayDiscPolicy*) {
    g_calls.push_back({path, expected, crc, compare, compute});
    *out = DiscProbeResult{};
    auto it = g_discs.find(path.filename().string());
    if (it == g_discs.end()) {
        out->error = "Could not open the disc image or its CUE-referenced BIN file.";
        return;
    }
    const ScriptedDisc& d = it->second;
    out->opened = d.opened;
    out->iso = d.iso;
    out->id_found = d.id_found;
    out->serial = d.serial;
    out->region = d.region;
    out->error = d.error;
    out->crc_computed = d.crc_computed;
    out->crc32 = d.crc;
}

class DiscSelection : public ::testing::Test {
protected:
    DiscSelection() : exe_(dir_.path() / "build/kelvane"), cwd_(dir_.path()) {
        setup_set_disc_probe(scripted_probe);
        g_discs.clear();
        g_calls.clear();
        setup_disc_id_table.clear();
        setup_game_name = "Kelvane";
    }
    ~DiscSelection() override {
        setup_set_disc_probe(nullptr);
        setup_disc_id_table.clear();
        setup_default_disc_id.clear();
        setup_disc_crc_check = false;
        setup_disc_crc = 0;
    }
    TempDir dir_;
    FakeExe exe_;
    CwdGuard cwd_;
};

}  // namespace

TEST_F(DiscSelection, CueToBin) {
    fs::path cue = dir_.write("game.cue", "");
    EXPECT_EQ(setup_cue_to_bin_path(cue), cue);  // no sibling: the cue itself
    fs::create_directories(dir_.path() / "game.bin");
    EXPECT_EQ(setup_cue_to_bin_path(cue), cue);  // a folder of that name is no image
    fs::remove(dir_.path() / "game.bin");
    fs::path upper = dir_.write("game.BIN", "");
    EXPECT_EQ(setup_cue_to_bin_path(cue), upper);
    fs::path lower = dir_.write("game.bin", "");
    EXPECT_EQ(setup_cue_to_bin_path("game.cue"), lower);  // made absolute
    EXPECT_EQ(setup_cue_to_bin_path(dir_.path() / "GAME2.CUE"), dir_.path() / "GAME2.CUE");
    EXPECT_EQ(setup_cue_to_bin_path("x.iso"), dir_.path() / "x.iso");
    EXPECT_EQ(setup_cue_to_bin_path(dir_.path() / "game.cue.txt"), dir_.path() / "game.cue.txt");
}

TEST_F(DiscSelection, ExpectedIdComesFromTheTableOnceItHasEntries) {
    EXPECT_EQ(setup_expected_disc_id("/d/other.bin", "SLUS-00001"), "SLUS-00001");
    setup_fill_disc_id_table({"discs/Disc1.cue", "discs/disc2.bin", "discs/disc3.bin"},
                             {"SLUS-00001", "SLUS-00002", ""});
    EXPECT_EQ(setup_disc_id_table.size(), 2u);
    EXPECT_EQ(setup_expected_disc_id("/x/DISC1.bin", "DEF"), "SLUS-00001");
    EXPECT_EQ(setup_expected_disc_id("/x/disc2.chd", "DEF"), "SLUS-00002");
    EXPECT_EQ(setup_expected_disc_id("/x/disc3.bin", "DEF"), "");
    EXPECT_EQ(setup_expected_disc_id("/x/other.bin", "DEF"), "");

    // other.bin passes the ID check silently: nothing is expected of it.
    g_discs["other.bin"] = {true, true, false, "", "", "", false, 0};
    DialogRecorder rec;
    EXPECT_TRUE(setup_check_disc_image(dir_.path() / "other.bin", "DEF"));
    EXPECT_TRUE(rec.boxes.empty());
    EXPECT_EQ(g_calls.back().expected, "");
}

TEST_F(DiscSelection, ProbeIdAndWarnings) {
    DialogRecorder rec;
    g_discs["noid.bin"] = {true, true, false, "", "", "", false, 0};
    DiscIdCheck c = setup_probe_disc_id(dir_.path() / "noid.bin", "slus-01234");
    EXPECT_TRUE(c.readable);
    EXPECT_TRUE(c.header_found);
    EXPECT_FALSE(c.id_ok);
    EXPECT_EQ(c.message, "The disc header is readable, but it does not contain the expected game ID SLUS-01234 "
                         "in the early disc metadata.");
    EXPECT_EQ(g_calls.back().expected, "slus-01234");
    EXPECT_FALSE(g_calls.back().compare);
    EXPECT_FALSE(g_calls.back().compute);

    EXPECT_TRUE(setup_check_disc_image(dir_.path() / "noid.bin", "slus-01234"));
    ASSERT_EQ(rec.boxes.size(), 1u);
    EXPECT_EQ(rec.boxes[0].caption, "Disc Image Warning");
    EXPECT_EQ(rec.boxes[0].text.rfind("The disc header is readable, but it does not contain the expected game ID "
                                      "SLUS-01234",
                                      0),
              0u);
    EXPECT_NE(rec.boxes[0].text.find("The runtime will try to run it anyway."), std::string::npos);

    rec.boxes.clear();
    g_discs["nohdr.bin"] = {true, false, false, "", "", "No ISO9660 CD001 header was found.", false, 0};
    EXPECT_TRUE(setup_check_disc_image(dir_.path() / "nohdr.bin", ""));
    ASSERT_EQ(rec.captions(), std::vector<std::string>{"Disc Image Warning"});

    rec.boxes.clear();
    EXPECT_FALSE(setup_check_disc_image(dir_.path() / "gone.bin", ""));
    ASSERT_EQ(rec.captions(), std::vector<std::string>{"Disc Image Not Found"});
    EXPECT_NE(rec.boxes[0].text.find("\n\nSelected path:\n" + (dir_.path() / "gone.bin").string()),
              std::string::npos);
}

TEST_F(DiscSelection, SelectionOrder) {
    g_discs["cli.bin"] = {};
    g_discs["current.bin"] = {};
    g_discs["cfg.bin"] = {};
    g_discs["pick.bin"] = {};
    g_discs["bad.bin"] = {false, false, false, "", "", "Could not open.", false, 0};
    fs::path cli = dir_.write("cli.bin", "");
    dir_.write("cli.cue", "");
    fs::path current = dir_.write("build/current.bin", "");
    fs::path cfg = dir_.write("cfg.bin", "");
    fs::path bad = dir_.write("bad.bin", "");
    fs::path pick = dir_.write("pick.bin", "");

    {  // --disc wins, a chosen .cue turns into its .bin
        DialogRecorder rec;
        EXPECT_EQ(setup_select_disc(current, (dir_.path() / "cli.cue").c_str(), "", nullptr), cli);
    }
    {  // an unreadable --disc ends selection: no disc.cfg, no prompt
        DialogRecorder rec;
        dir_.write("build/disc.cfg", cfg.string() + "\n");
        EXPECT_EQ(setup_select_disc(current, bad.c_str(), "", nullptr), fs::path());
        EXPECT_EQ(rec.captions(), std::vector<std::string>{"Disc Image Not Found"});
        EXPECT_TRUE(rec.prompt_titles.empty());
    }
    {  // a relative current choice is found beside the executable
        DialogRecorder rec;
        EXPECT_EQ(setup_select_disc("current.bin", nullptr, "", nullptr), current);
    }
    {  // unreadable current: box, then disc.cfg
        DialogRecorder rec;
        EXPECT_EQ(setup_select_disc(bad, nullptr, "", nullptr), cfg);
        EXPECT_EQ(rec.captions(), std::vector<std::string>{"Disc Image Not Found"});
    }
    {  // missing current and missing disc.cfg target: the prompt, asked again after an unreadable pick
        DialogRecorder rec;
        dir_.write("build/disc.cfg", (dir_.path() / "gone.bin").string() + "\n");
        rec.picks = {bad.string(), pick.string()};
        EXPECT_EQ(setup_select_disc(dir_.path() / "missing.bin", nullptr, "SLUS-01234", nullptr), pick);
        EXPECT_EQ(dir_.read("build/disc.cfg"), pick.string() + "\n");
        ASSERT_EQ(rec.boxes.size(), 3u);
        // The missing path the game description named comes first, by name.
        EXPECT_EQ(rec.boxes[0].caption, "Disc Image Not Found");
        EXPECT_NE(rec.boxes[0].text.find("Selected path:\n" + (dir_.path() / "missing.bin").string()),
                  std::string::npos)
            << rec.boxes[0].text;
        EXPECT_EQ(rec.boxes[1].kind, SetupBoxKind::Info);
        EXPECT_EQ(rec.boxes[1].caption, "Kelvane \xE2\x80\x94 game disc image needed");
        EXPECT_NE(rec.boxes[1].text.find("select your Kelvane (SLUS-01234) disc image"), std::string::npos);
        EXPECT_EQ(rec.boxes[2].caption, "Disc Image Not Found");
        ASSERT_EQ(rec.prompt_titles.size(), 2u);
        EXPECT_EQ(rec.prompt_titles[0], "Kelvane \xE2\x80\x94 Step 2 of 2: select Kelvane disc image (.cue / .bin "
                                        "/ .img / .iso / .car / .chd)");
    }
    {  // no picker in a window: no window is promised, the hint says what to do
        DialogRecorder rec;
        rec.no_picker();
        testing::internal::CaptureStderr();
        fs::remove(dir_.path() / "build/disc.cfg");
        EXPECT_EQ(setup_select_disc("", nullptr, "", nullptr), fs::path());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(rec.boxes.empty());
        EXPECT_EQ(err.find("In the next window"), std::string::npos) << err;
        EXPECT_NE(err.find("kelvane: no file picker was given \xE2\x80\x94 cannot prompt for"), std::string::npos)
            << err;
        EXPECT_NE(err.find("Supply it on the command line:  --disc <path>"), std::string::npos) << err;
    }
    {  // cancel
        DialogRecorder rec;
        fs::remove(dir_.path() / "build/disc.cfg");
        EXPECT_EQ(setup_select_disc("", nullptr, "", nullptr), fs::path());
        EXPECT_EQ(rec.prompt_titles.size(), 1u);
    }
    {  // headless: the Step 2 line and the hint, no box or picker
        DialogRecorder rec(true);
        testing::internal::CaptureStderr();
        EXPECT_EQ(setup_select_disc("", nullptr, "", nullptr), fs::path());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(rec.boxes.empty());
        EXPECT_TRUE(rec.prompt_titles.empty());
        EXPECT_NE(err.find("Kelvane \xE2\x80\x94 game disc image needed: Step 2 of 2"), std::string::npos);
        EXPECT_NE(err.find("Supply it on the command line:  --disc <path>   (or set it in game.toml).\n"),
                  std::string::npos)
            << err;
        // No window is promised where none comes: the line says where else
        // the disc can be given.
        EXPECT_EQ(err.find("In the next window"), std::string::npos) << err;
        EXPECT_NE(err.find("A headless run opens no window: give your Kelvane disc image ripped from your own disc "
                           "with --disc <file>, or name it in game.toml ([game] disc), settings.toml ([disc] path) "
                           "or disc.cfg beside the program.\n\nAccepted formats:"),
                  std::string::npos)
            << err;
    }
}

// A current choice that is not there is named, with the file it came from,
// only when the prompt is next; where the choice came from is reported.
TEST_F(DiscSelection, AMissingCurrentChoiceIsToldOnlyBeforeThePromptAndByItsFile) {
    g_discs["cfg.bin"] = {};
    g_discs["pick.bin"] = {};
    g_discs["cli.bin"] = {};
    const fs::path cfg = dir_.write("cfg.bin", ""), pick = dir_.write("pick.bin", ""), cli = dir_.write("cli.bin", "");
    const fs::path missing = dir_.path() / "missing.bin";
    {  // disc.cfg's disc boots: not a word of the missing one
        DialogRecorder rec;
        dir_.write("build/disc.cfg", cfg.string() + "\n");
        DiscChoice c;
        EXPECT_EQ(setup_select_disc(missing, nullptr, "", nullptr, &c), cfg);
        EXPECT_TRUE(rec.boxes.empty()) << rec.boxes[0].text;
        EXPECT_EQ(c.source, DiscChoice::Source::DiscCfg);
        EXPECT_FALSE(c.cfg_written);
    }
    struct Case {
        const char* from;
        const char* named;
    } cases[] = {{"settings.toml", "named in settings.toml does not exist"},
                 {"", "named in game.toml does not exist"},
                 {"disc.cfg", "named in disc.cfg does not exist"}};
    for (const Case& k : cases) {  // nothing to fall back on: named by its file, then the prompt
        SCOPED_TRACE(k.from);
        DialogRecorder rec;
        fs::remove(dir_.path() / "build/disc.cfg");
        rec.picks = {pick.string()};
        DiscChoice c;
        c.current_from = k.from;
        EXPECT_EQ(setup_select_disc(missing, nullptr, "", nullptr, &c), pick);
        ASSERT_EQ(rec.captions(), (std::vector<std::string>{"Disc Image Not Found",
                                                            "Kelvane \xE2\x80\x94 game disc image needed"}));
        EXPECT_NE(rec.boxes[0].text.find(k.named), std::string::npos) << rec.boxes[0].text;
        EXPECT_EQ(c.source, DiscChoice::Source::Picked);
        EXPECT_TRUE(c.cfg_written);
    }
    {  // the sources of the other roads
        DialogRecorder rec;
        DiscChoice c;
        EXPECT_EQ(setup_select_disc(cfg, nullptr, "", nullptr, &c), cfg);
        EXPECT_EQ(c.source, DiscChoice::Source::Current);
        EXPECT_EQ(setup_select_disc(cfg, cli.c_str(), "", nullptr, &c), cli);
        EXPECT_EQ(c.source, DiscChoice::Source::CommandLine);
        EXPECT_FALSE(setup_forget_disc_pick(nullptr, c));
    }
}

// A disc disc.cfg remembers whose file has gone (an old drive, Disc 1 of a
// set moved away) is named, with disc.cfg's full path, in the box before the
// prompt, beside a missing current choice; the prompt then asks.
TEST_F(DiscSelection, ARememberedDiscThatIsGoneIsNamedWithDiscCfgBeforeThePrompt) {
    g_discs["pick.bin"] = {};
    const fs::path pick = dir_.write("pick.bin", "");
    const fs::path gone = dir_.path() / "usb" / "Game (Disc 1).cue";
    const std::string cfg_named = "The disc image named in disc.cfg (" + (dir_.path() / "build/disc.cfg").string() +
                                  ") does not exist.\n\nSelected path:\n" + gone.string();
    const std::string one_line = gone.string() + "\n";
    struct Case {
        const char* what;
        std::string cfg;
        fs::path current;
        std::string text;  // the whole box
    } cases[] = {
        {"no current choice", one_line, "", cfg_named},
        {"Disc 1 of a set the launcher wrote, moved away",
         one_line + (dir_.path() / "usb/Game (Disc 2).cue").string() + "\n", "", cfg_named},
        {"game.toml's disc missing too", one_line, dir_.path() / "demo/missing.cue",
         "The disc image named in game.toml does not exist.\n\nSelected path:\n" +
             (dir_.path() / "demo/missing.cue").string() + "\n\n" + cfg_named},
        {"the same file as the current choice, told once", one_line, gone,
         "The disc image named in game.toml does not exist.\n\nSelected path:\n" + gone.string()},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        dir_.write("build/disc.cfg", k.cfg);
        DialogRecorder rec;
        rec.picks = {pick.string()};
        DiscChoice c;
        EXPECT_EQ(setup_select_disc(k.current, nullptr, "", nullptr, &c), pick);
        ASSERT_EQ(rec.captions(), (std::vector<std::string>{"Disc Image Not Found",
                                                            "Kelvane \xE2\x80\x94 game disc image needed"}));
        EXPECT_EQ(rec.boxes[0].text, k.text);
    }
    {  // headless: printed, then the hint
        DialogRecorder rec(true);
        dir_.write("build/disc.cfg", gone.string() + "\n");
        testing::internal::CaptureStderr();
        EXPECT_EQ(setup_select_disc("", nullptr, "", nullptr), fs::path());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Disc Image Not Found: " + cfg_named), std::string::npos) << err;
        EXPECT_NE(err.find("cannot prompt"), std::string::npos) << err;
    }
}

// Picks that cannot be played are refused and asked again with their path:
// an empty image (it opens, but holds no disc to try), and an answer whose
// name begins with spaces (kept, as the name may hold them, and quoted so
// they are seen).
TEST_F(DiscSelection, AnEmptyImageOrASpacedNameIsRefusedByPathAndAskedAgain) {
    setup_set_disc_probe(nullptr);  // the real probe
    const fs::path iso = dir_.path() / "good.iso";
    fixture::write_file(iso, fixture::make_iso());
    const fs::path empty = dir_.write("empty.bin", "");
    const std::string spaced = "  " + iso.string();
    DialogRecorder rec;
    rec.picks = {empty.string(), spaced, iso.string()};
    EXPECT_EQ(setup_select_disc("", nullptr, "", nullptr), iso);
    // The empty file is there: it is the mount that cannot be, not the file.
    const std::vector<std::string> want = {"Kelvane \xE2\x80\x94 game disc image needed", "Disc Could Not Be Mounted",
                                           "Disc Image Not Found"};
    ASSERT_EQ(rec.captions(), want);
    EXPECT_EQ(rec.boxes[1].text, "The disc image is empty (0 bytes).\n\nSelected path:\n" + empty.string());
    EXPECT_NE(rec.boxes[2].text.find("\n\nSelected path:\n\"" + (fs::current_path() / spaced).string() + "\""),
              std::string::npos)
        << rec.boxes[2].text;
    EXPECT_EQ(rec.prompt_titles.size(), 3u);
}

// A pick the boot refuses is forgotten: disc.cfg goes back to what it held
// before the pick (a whole set, an empty file) or goes when there was none.
TEST_F(DiscSelection, AForgottenPickPutsDiscCfgBackAsItWas) {
    g_discs["pick.bin"] = {};
    const fs::path pick = dir_.write("pick.bin", "");
    const fs::path cfg = dir_.path() / "build/disc.cfg";
    fs::create_directories(cfg.parent_path());
    struct Case {
        const char* what;
        std::string before;  // "-": no disc.cfg
    } cases[] = {{"no disc.cfg", "-"},
                 {"a set whose files are gone", "/gone/d1.bin\n/gone/d2.bin\n"},
                 {"an empty file", ""},
                 {"a one-line choice without its line feed", "/gone/old.bin"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::error_code ec;
        fs::remove(cfg, ec);
        if (k.before != "-") dir_.write("build/disc.cfg", k.before);
        DialogRecorder rec;
        rec.picks = {pick.string()};
        DiscChoice c;
        ASSERT_EQ(setup_select_disc("", nullptr, "", nullptr, &c), pick);
        EXPECT_EQ(dir_.read("build/disc.cfg"), pick.string() + "\n");
        EXPECT_TRUE(setup_forget_disc_pick(nullptr, c));
        if (k.before == "-") {
            EXPECT_FALSE(fs::exists(cfg));
        } else {
            ASSERT_TRUE(fs::exists(cfg));
            EXPECT_EQ(dir_.read("build/disc.cfg"), k.before);
        }
    }
    // A FIFO at disc.cfg, or a link to one, takes no pick: the pick is
    // played, there is nothing to forget, and the FIFO and the link stay.
    ASSERT_EQ(::mkfifo((dir_.path() / "build/fifo").c_str(), 0600), 0);
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "a link to a FIFO" : "a FIFO");
        std::error_code ec;
        fs::remove(cfg, ec);
        if (linked)
            fs::create_symlink("fifo", cfg);
        else
            ASSERT_EQ(::mkfifo(cfg.c_str(), 0600), 0);
        DialogRecorder rec;
        rec.picks = {pick.string()};
        DiscChoice c;
        testing::internal::CaptureStderr();
        ASSERT_EQ(setup_select_disc("", nullptr, "", nullptr, &c), pick);
        EXPECT_NE(testing::internal::GetCapturedStderr().find(cfg.string() + " not written: it is " +
                                                              (linked ? "a link to " : "") + "a FIFO"),
                  std::string::npos);
        EXPECT_FALSE(c.cfg_written);
        EXPECT_FALSE(setup_forget_disc_pick(nullptr, c));
        EXPECT_EQ(fs::symlink_status(cfg).type(), linked ? fs::file_type::symlink : fs::file_type::fifo);
        EXPECT_EQ(fs::status(cfg).type(), fs::file_type::fifo);
    }
}

TEST_F(DiscSelection, ChecksFailOnStatusErrors) {
    DialogRecorder rec;
    fs::create_symlink("loop.bin", dir_.path() / "loop.bin");
    EXPECT_THROW(setup_select_disc(dir_.path() / "loop.bin", nullptr, "", nullptr), fs::filesystem_error);
}

TEST_F(DiscSelection, LauncherProbeStatus) {
    LauncherDiscInfo info;
    EXPECT_EQ(setup_probe_disc(nullptr, &info), 0);
    EXPECT_EQ(setup_probe_disc("", &info), 0);
    EXPECT_EQ(setup_probe_disc("x.bin", nullptr), 0);
    EXPECT_TRUE(g_calls.empty());

    setup_default_disc_id = "SLUS-01234";
    setup_disc_crc = 0x11111111;
    setup_disc_crc_check = true;
    g_discs["good.bin"] = {true, true, true, "SLUS-01234", "NTSC-U", "", true, 0x11111111};
    g_discs["crc.bin"] = {true, true, true, "", "NTSC-U", "", true, 0x22222222};
    g_discs["noid.bin"] = {true, true, false, "SLUS-99999", "NTSC-U", "", true, 0x11111111};
    g_discs["nohdr.bin"] = {true, false, false, "", "", "", false, 0};
    struct Case {
        const char* file;
        int status;
        const char* id;
        int found;
    } cases[] = {
        {"good.bin", 1, "SLUS-01234", 1},  {"crc.bin", 2, "SLUS-01234", 1}, {"noid.bin", 3, "SLUS-99999", 1},
        {"nohdr.bin", 3, "SLUS-01234", 0}, {"gone.bin", 3, "SLUS-01234", 0},
    };
    for (const Case& c : cases) {
        std::memset(&info, 0x5A, sizeof info);
        setup_probed_toc_fp = "stale";
        setup_probed_toc_fp_ok = true;
        EXPECT_EQ(setup_probe_disc(c.file, &info), 1) << c.file;
        EXPECT_EQ(info.status, c.status) << c.file;
        EXPECT_STREQ(info.id, c.id) << c.file;
        EXPECT_EQ(info.found, c.found) << c.file;
        EXPECT_EQ(info.netplay_ok, 1);
        EXPECT_EQ(info.tracks, 0);
        EXPECT_STREQ(info.toc_fingerprint, "");
        EXPECT_STREQ(info.netplay_message, "");
        EXPECT_EQ(setup_probed_toc_fp, "");
        EXPECT_FALSE(setup_probed_toc_fp_ok);
        EXPECT_EQ(g_calls.back().crc, 0x11111111u);
        EXPECT_TRUE(g_calls.back().compare);
        EXPECT_TRUE(g_calls.back().compute);
    }
    // Long texts are cut to their fields.
    g_discs["long.bin"] = {true, true, true, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "VERYLONGREGION", "", false, 0};
    setup_probe_disc("long.bin", &info);
    EXPECT_STREQ(info.id, "ABCDEFGHIJKLMNO");
    EXPECT_STREQ(info.region, "VERYLON");
}

TEST_F(DiscSelection, RealProbeOnSmallIsoImages) {
    setup_set_disc_probe(nullptr);
    fixture::write_file(dir_.path() / "demo.iso", fixture::make_iso());
    fixture::write_file(dir_.path() / "blank.iso", std::vector<uint8_t>(40 * 2048, 0));
    DiscIdCheck ok = setup_probe_disc_id(dir_.path() / "demo.iso", "SLES-99999");
    EXPECT_TRUE(ok.readable && ok.header_found && ok.id_ok) << ok.message;
    DiscIdCheck wrong = setup_probe_disc_id(dir_.path() / "demo.iso", "SLUS-00001");
    EXPECT_TRUE(wrong.readable && wrong.header_found);
    EXPECT_FALSE(wrong.id_ok);
    EXPECT_NE(wrong.message.find("SLUS-00001"), std::string::npos);
    DiscIdCheck blank = setup_probe_disc_id(dir_.path() / "blank.iso", "");
    EXPECT_TRUE(blank.readable);
    EXPECT_FALSE(blank.header_found);
    EXPECT_FALSE(blank.message.empty());
    EXPECT_FALSE(setup_probe_disc_id(dir_.path() / "none.iso", "").readable);

    LauncherDiscInfo info;
    setup_default_disc_id = "SLES-99999";
    EXPECT_EQ(setup_probe_disc((dir_.path() / "demo.iso").c_str(), &info), 1);
    EXPECT_EQ(info.status, 1);
    EXPECT_STREQ(info.id, "SLES-99999");
    EXPECT_STREQ(info.region, "PAL");
}

TEST(SetupDisc, RegionLabels) {
    struct Case {
        const char* serial;
        const char* label;
    } cases[] = {
        {"slus-01234", "(USA)"}, {"SCUS-94163", "(USA)"}, {"LSP", "(USA)"},     {"lsp-1234", "(USA)"},
        {"SLES-00001", "(Europe)"}, {"sces_1", "(Europe)"}, {"SLPM-1", "(Japan)"}, {"SCPS", "(Japan)"},
        {"SCED-1", ""},          {"SC", ""},              {"", ""},              {"SLU", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(setup_region_label(c.serial), c.label) << c.serial;
}

TEST(SetupDisc, DiscSetEntries) {
    const std::vector<fs::path> two = {"discs/Game (Disc 1).cue", "discs/Game (Disc 2).cue"};
    EXPECT_EQ(setup_find_disc_entry(two, ""), -1);
    EXPECT_EQ(setup_find_disc_entry(two, "/x/GAME (DISC 2).chd"), 1);
    EXPECT_EQ(setup_find_disc_entry(two, "/x/other.bin"), -1);

    EXPECT_EQ(setup_pick_disc_entry({"one.cue"}, 1, "cur.bin"), fs::path("cur.bin"));
    EXPECT_EQ(setup_pick_disc_entry(two, 2, "/x/game (disc 2).chd"), fs::path("/x/game (disc 2).chd"));
    EXPECT_EQ(setup_pick_disc_entry(two, 2, "/x/game (disc 1).chd"), two[1]);
    EXPECT_EQ(setup_pick_disc_entry(two, 1, ""), two[0]);
    EXPECT_EQ(setup_pick_disc_entry(two, 0, "cur"), fs::path("cur"));
    EXPECT_EQ(setup_pick_disc_entry(two, 3, "cur"), fs::path("cur"));
}

// disc.cfg written for a set names the player's file of each disc; start-up
// takes those that exist over game.toml's entries, disc by disc, and the
// selected disc number then picks among them.
TEST_F(DiscSelection, ADiscSetInDiscCfgNamesThePlayersFiles) {
    const fs::path p1 = dir_.path() / "proj/Quest (Disc 1).bin", p2 = dir_.path() / "proj/Quest (Disc 2).bin",
                   p3 = dir_.path() / "proj/Quest (Disc 3).bin";
    const fs::path m1 = dir_.write("mine/q1.bin", "1"), m2 = dir_.write("mine/q2.bin", "2");
    std::vector<fs::path> discs{p1, p2, p3};
    fs::path current = p1;
    // One line: a single disc's choice, not a set.
    dir_.write("build/disc.cfg", m1.string() + "\n");
    EXPECT_EQ(setup_apply_disc_set_cfg(discs, current, nullptr), 0);
    // Disc 1 and 2 named (CRLF line ends), disc 3's line empty, a fourth
    // line beyond the set.
    dir_.write("build/disc.cfg", m1.string() + "\r\n" + m2.string() + "\r\n\r\n/extra.bin\n");
    EXPECT_EQ(setup_apply_disc_set_cfg(discs, current, nullptr), 2);
    EXPECT_EQ(discs, (std::vector<fs::path>{m1, m2, p3}));
    EXPECT_EQ(current, m1);
    EXPECT_EQ(setup_pick_disc_entry(discs, 2, current), m2);
    // A line whose file is gone keeps the set's entry.
    std::vector<fs::path> again{p1, p2};
    fs::path other = dir_.path() / "elsewhere.bin";
    fs::remove(m2);
    EXPECT_EQ(setup_apply_disc_set_cfg(again, other, nullptr), 1);
    EXPECT_EQ(again, (std::vector<fs::path>{m1, p2}));
    EXPECT_EQ(other, dir_.path() / "elsewhere.bin");
    // One disc in game.toml: no set to fill.
    std::vector<fs::path> single{p1};
    EXPECT_EQ(setup_apply_disc_set_cfg(single, other, nullptr), 0);
    // The reader: at most 8 lines; a line too long for a path or with a NUL
    // reads as no choice (a cut name would be another file's).
    std::string many;
    for (int i = 0; i < 12; ++i) many += "/d" + std::to_string(i) + ".bin\n";
    dir_.write("build/disc.cfg", many);
    EXPECT_EQ(setup_read_disc_set_cfg(nullptr).size(), 8u);
    dir_.write("build/disc.cfg", std::string(5000, 'x') + "\n" + std::string("/a\0b.bin\n", 9) + "/ok.bin");
    const std::vector<fs::path> lines = setup_read_disc_set_cfg(nullptr);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].empty());
    EXPECT_TRUE(lines[1].empty());
    EXPECT_EQ(lines[2], "/ok.bin");
    fs::remove(dir_.path() / "build/disc.cfg");
    EXPECT_TRUE(setup_read_disc_set_cfg(nullptr).empty());
}

// Playing one disc of a set records it without forgetting the others: the
// next start reads every disc's file back from the same disc.cfg.
TEST_F(DiscSelection, PlayingADiscOfASetKeepsTheSetInDiscCfg) {
    const fs::path p1 = dir_.path() / "proj/Quest (Disc 1).bin", p2 = dir_.path() / "proj/Quest (Disc 2).bin";
    const fs::path m1 = dir_.write("mine/q1.bin", "1"), m2 = dir_.write("mine/second.bin", "2");
    const fs::path cfg = dir_.path() / "build/disc.cfg";
    struct Case {
        const char* what;
        std::string before;  // disc.cfg before Play; "-" for none
        std::vector<fs::path> discs;
        int selected;
        std::string after;
    };
    const Case cases[] = {
        {"a set the launcher wrote", m1.string() + "\n" + p2.string() + "\n", {p1, p2}, 2,
         m1.string() + "\n" + m2.string() + "\n"},
        {"no disc.cfg yet", "-", {p1, p2}, 2, p1.string() + "\n" + m2.string() + "\n"},
        {"a one-line choice", m1.string() + "\n", {p1, p2}, 2, p1.string() + "\n" + m2.string() + "\n"},
        {"a shorter list", m1.string() + "\n" + p2.string() + "\n", {p1, p2, p1}, 3,
         m1.string() + "\n" + p2.string() + "\n" + m2.string() + "\n"},
        {"one disc", m1.string() + "\n" + p2.string() + "\n", {p1}, 1, m2.string() + "\n"},
        {"no disc number", "-", {p1, p2}, 0, m2.string() + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove(cfg, ec);
        if (c.before != "-") dir_.write("build/disc.cfg", c.before);
        setup_write_disc_set_cfg(nullptr, c.discs, c.selected, m2);
        std::string text;
        ASSERT_TRUE(platform_read_text_file(cfg, 64 * 1024, &text, nullptr));
        EXPECT_EQ(text, c.after);
    }
    // The round trip: the next start takes both of the player's files.
    dir_.write("build/disc.cfg", m1.string() + "\n" + p2.string() + "\n");
    setup_write_disc_set_cfg(nullptr, {p1, p2}, 2, m2);
    std::vector<fs::path> discs{p1, p2};
    fs::path current = p2;
    EXPECT_EQ(setup_apply_disc_set_cfg(discs, current, nullptr), 2);
    EXPECT_EQ(discs, (std::vector<fs::path>{m1, m2}));
    EXPECT_EQ(current, m2);
    EXPECT_EQ(setup_read_cfg_line(nullptr, "disc.cfg"), m1);
}
