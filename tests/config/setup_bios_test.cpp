/*
 * Checks how a BIOS file is recognised, how one is chosen at start-up, and what the player is told
 * when it does not fit. Images are made from seed numbers, and a ModuleRegistry sets up the
 * modules the build is to have, so a file fits when size and CRC agree with a module. The fixture
 * provides a folder tree with a program under build/, and DialogRecorder collects the boxes and
 * feeds the picks. Much of the input is global, such as setup_openbios and shipped_bios_path, so
 * tests set it before the call and the registry has to be alive during it.
 */
#include "config/setup_bios.h"

#include "fixture.h"
#include "setup_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// An image and a module agree when both were made from the same seed. kOtherSeed gives an image of
// the right size that fits no module, except in the one test that registers it as a retail module.
constexpr uint32_t kRetailSeed = 1001, kOpenSeed = 7, kOtherSeed = 99;

// The constructor and destructor both set the globals the tests change, so one test's choice does
// not reach the next. dir_ has to stay the first member: exe_ and cwd_ are built from its path,
// and since members are destroyed in reverse order, the folder outlasts them.
class BiosSelection : public ::testing::Test {
protected:
    BiosSelection() : exe_(dir_.path() / "build/kelvane"), cwd_(dir_.path()) {
        setup_openbios = true;
        setup_game_name = "Kelvane";
        shipped_bios_path = "bios/openbios.bin";
    }
    ~BiosSelection() override {
        setup_openbios = true;
        shipped_bios_path = "bios/openbios.bin";
    }
    // Writes an image made from the seed at a path relative to the test's folder and returns the
    // full path. A size other than the default gives an image that must be refused for its length.
    fs::path bios(const std::string& rel, uint32_t seed, size_t size = kBiosImageSize) {
        return dir_.write(rel, synthetic_bios(seed, size));
    }
    TempDir dir_;
    FakeExe exe_;
    CwdGuard cwd_;
};

}  // namespace

TEST_F(BiosSelection, MatchNeedsBothSizeAndCrc) {
    ModuleRegistry reg({{"SCPH1001", kRetailSeed, false}, {"OPENBIOS", kOpenSeed, true}});
    // The outputs start with values no check expects, so that a value the function wrote can be
    // told from one it left alone.
    uint32_t crc = 0xDEADBEEF;
    uint64_t size = 1;
    EXPECT_EQ(setup_match_bios_file(bios("a.bin", kRetailSeed), &crc, &size), reg.module(0));
    EXPECT_EQ(size, kBiosImageSize);
    std::string image = synthetic_bios(kRetailSeed);
    EXPECT_EQ(crc, hash_crc32(image.data(), image.size()));
    // Both outputs are optional: with null for each, the module is still found.
    EXPECT_EQ(setup_match_bios_file(bios("o.bin", kOpenSeed), nullptr, nullptr), reg.module(1));

    crc = 0xDEADBEEF;
    // The size is right here, so the file is read and its CRC reported although no module fits.
    EXPECT_EQ(setup_match_bios_file(bios("other.bin", kOtherSeed), &crc, &size), nullptr);
    EXPECT_NE(crc, 0xDEADBEEF);

    // A longer file is never read: its size is reported, its CRC is not.
    crc = 0xDEADBEEF;
    std::string longer = image + "x";
    EXPECT_EQ(setup_match_bios_file(dir_.write("long.bin", longer), &crc, &size), nullptr);
    EXPECT_EQ(size, kBiosImageSize + 1);
    EXPECT_EQ(crc, 0xDEADBEEFu);

    // Missing, empty and non-regular files leave the outputs alone.
    size = 5;
    EXPECT_EQ(setup_match_bios_file(dir_.path() / "none.bin", &crc, &size), nullptr);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(setup_match_bios_file(dir_.path(), &crc, &size), nullptr);
    EXPECT_EQ(size, 5u);
    // Opening a pipe for reading normally waits until somebody writes to it, and nobody does here.
    // The match therefore has to look at the kind of file before opening it, or this test would
    // hang.
    ASSERT_EQ(mkfifo((dir_.path() / "fifo.bin").c_str(), 0600), 0);
    EXPECT_EQ(setup_match_bios_file(dir_.path() / "fifo.bin", &crc, &size), nullptr);
    // An empty regular file does have its size reported, which takes the 5 from before to 0. Its
    // CRC is left as it was, as with the file that is too long.
    EXPECT_EQ(setup_match_bios_file(dir_.write("empty.bin", ""), &crc, &size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(crc, 0xDEADBEEFu);
}

TEST_F(BiosSelection, AcceptedListNamesRetailModules) {
    {
        ModuleRegistry reg({{"OPENBIOS", kOpenSeed, true}});
        EXPECT_EQ(setup_accepted_bios_list(), "(this build ships its own BIOS)");
    }
    // The list follows the order of registration and leaves the open module out, even when it
    // stands between two retail ones. The first registry went out of scope with its block, so only
    // this one is in force.
    ModuleRegistry reg({{"SCPH1001", kRetailSeed, false}, {"OPENBIOS", kOpenSeed, true}, {"SCPH5501", 5, false}});
    EXPECT_EQ(setup_accepted_bios_list(), "SCPH1001 (512 KB), SCPH5501 (512 KB)");
}

TEST_F(BiosSelection, MismatchBoxNamesSizeAndCrc) {
    ModuleRegistry reg({{"SCPH1001", kRetailSeed, false}});
    DialogRecorder rec;
    fs::path other = bios("other.bin", kOtherSeed);
    // Activation reports its own failure: the caller gets false, and the box has already been
    // shown. It names size and CRC, so a player can tell a wrong dump from a damaged one.
    EXPECT_FALSE(setup_activate_bios_image(other));
    ASSERT_EQ(rec.boxes.size(), 1u);
    EXPECT_EQ(rec.boxes[0].caption, "BIOS Mismatch");
    EXPECT_EQ(rec.boxes[0].kind, SetupBoxKind::Warning);
    std::string image = synthetic_bios(kOtherSeed);
    // Eight hex digits and the closing zero need nine bytes. The width in %08X keeps leading
    // zeros, which the box shows too, as the missing file below gives 00000000.
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08X", hash_crc32(image.data(), image.size()));
    EXPECT_NE(rec.boxes[0].text.find(std::string("That BIOS (524288 bytes, CRC32 ") + crc + ")"), std::string::npos)
        << rec.boxes[0].text;
    EXPECT_NE(rec.boxes[0].text.find("This build accepts: SCPH1001 (512 KB)"), std::string::npos);

    rec.boxes.clear();
    // A file that does not exist has no size or CRC of its own, and the box shows both as zero.
    EXPECT_FALSE(setup_activate_bios_image(dir_.path() / "none.bin"));
    ASSERT_EQ(rec.boxes.size(), 1u);
    EXPECT_NE(rec.boxes[0].text.find("(0 bytes, CRC32 00000000)"), std::string::npos);

    EXPECT_TRUE(setup_activate_bios_image(bios("good.bin", kRetailSeed)));
    // Success is seen from the module that is now active, not only from the return value.
    EXPECT_EQ(dispatch_active_module(), reg.module(0));
}

// One row per start-up situation: registry, openbios flag, what is
// configured, and what selection must do.
TEST_F(BiosSelection, SelectionScenarios) {
    // A row gives the files to lay out and the outcome to expect. The seeds decide whether a file
    // fits: kRetailSeed and kOpenSeed have modules in the rows that register them, and kOtherSeed
    // has none. The captions must match in number and order, so an extra box fails a row as surely
    // as a missing one.
    struct Scenario {
        const char* what;
        std::vector<ModuleRegistry::Spec> modules;
        bool openbios;
        const char* shipped;  // relative to exe folder, seed kOpenSeed; null = absent
        const char* cli;      // given explicitly
        uint32_t cli_seed;
        const char* cfg;      // bios.cfg content target (absolute under tree), null = none
        uint32_t cfg_seed;
        std::vector<std::string> picks;  // scripted dialog picks (relative to tree)
        const char* expect;   // relative to tree, "" = empty result
        int active;           // expected active module index, -1 = not checked
        std::vector<std::string> captions;
    };
    const std::vector<ModuleRegistry::Spec> open_only = {{"OPENBIOS", kOpenSeed, true}};
    const std::vector<ModuleRegistry::Spec> retail_only = {{"SCPH1001", kRetailSeed, false}};
    const std::vector<ModuleRegistry::Spec> both = {{"SCPH1001", kRetailSeed, false}, {"OPENBIOS", kOpenSeed, true}};
    const std::string step1 = "Kelvane \xE2\x80\x94 PlayStation BIOS needed";
    // The space after \x94 is needed: hex escapes in C++ run on as long as hex digits follow, and
    // the f of "finish" is one.
    const std::string host = "Setup host \xE2\x80\x94 finish Generate & rebuild";
    // With only the open module, the shipped image is used and a given path or bios.cfg is passed
    // over without a box. Otherwise a given path comes first and then bios.cfg. What follows when
    // these are absent or do not fit depends on the openbios flag: the shipped image when it is
    // on, a prompt when it is off. In a retail build a given path that does not fit ends the
    // selection, even with a good bios.cfg beside it.
    const Scenario table[] = {
        {"open build uses the shipped image, ignoring cli and cfg", open_only, true, "bios/openbios.bin",
         "cli.bin", kOtherSeed, "cfg.bin", kOtherSeed, {}, "build/bios/openbios.bin", 0, {}},
        {"open build with the shipped image missing", open_only, true, nullptr, nullptr, 0, nullptr, 0, {}, "", -1,
         {"Bundled BIOS Missing"}},
        {"open build with an altered shipped image", open_only, true, nullptr, nullptr, 0, nullptr, 0, {}, "", -1,
         {"Bundled BIOS Missing"}},
        {"retail build: explicit path", retail_only, false, nullptr, "cli.bin", kRetailSeed, nullptr, 0, {},
         "cli.bin", 0, {}},
        {"retail build: explicit path that mismatches ends selection", retail_only, false, nullptr, "cli.bin",
         kOtherSeed, "cfg.bin", kRetailSeed, {}, "", -1, {"BIOS Mismatch"}},
        {"retail build: bios.cfg", retail_only, false, nullptr, nullptr, 0, "cfg.bin", kRetailSeed, {}, "cfg.bin",
         0, {}},
        {"retail build: prompt until a matching pick, then bios.cfg", retail_only, false, nullptr, nullptr, 0,
         nullptr, 0, {"wrong.bin", "pick.bin"}, "pick.bin", 0, {step1, "BIOS Mismatch"}},
        {"retail build: prompt cancelled", retail_only, false, nullptr, nullptr, 0, nullptr, 0, {}, "", -1, {step1}},
        {"retail build: a bios.cfg that mismatches is asked again", retail_only, false, nullptr, nullptr, 0,
         "cfg.bin", kOtherSeed, {"pick.bin"}, "pick.bin", 0, {"BIOS Mismatch", step1}},
        {"retail build: a bios.cfg that mismatches, the prompt cancelled", retail_only, false, nullptr, nullptr, 0,
         "cfg.bin", kOtherSeed, {}, "", -1, {"BIOS Mismatch", step1}},
        {"open module, openbios off: a mismatching bios.cfg is asked again, the shipped image picked", open_only,
         false, "bios/openbios.bin", nullptr, 0, "cfg.bin", kOtherSeed, {"build/bios/openbios.bin"},
         "build/bios/openbios.bin", 0, {"BIOS Mismatch", step1}},
        {"both modules, openbios off: cfg picks retail", both, false, "bios/openbios.bin", nullptr, 0, "cfg.bin",
         kRetailSeed, {}, "cfg.bin", 0, {}},
        {"both modules, openbios on: missing cfg falls to the shipped image", both, true, "bios/openbios.bin",
         nullptr, 0, nullptr, 0, {}, "build/bios/openbios.bin", 1, {}},
        {"both modules, openbios on: mismatching cli falls to the shipped image", both, true,
         "bios/openbios.bin", "cli.bin", kOtherSeed, nullptr, 0, {}, "build/bios/openbios.bin", 1,
         {"BIOS Mismatch"}},
        {"empty registry: setup host", {}, false, nullptr, nullptr, 0, nullptr, 0, {}, "", -1, {host}},
        {"empty registry with a configured file: mismatch", {}, true, nullptr, nullptr, 0, "cfg.bin", kRetailSeed,
         {}, "", -1, {"BIOS Mismatch"}},
    };
    for (const Scenario& s : table) {
        SCOPED_TRACE(s.what);
        // Each row gets its own tree, program path and working folder in place of the fixture's.
        // They go in reverse order at the end of the row, so the next one starts without this
        // one's bios.cfg or images.
        TempDir tree;
        FakeExe exe(tree.path() / "build/kelvane");
        CwdGuard cwd(tree.path());
        fs::create_directories(tree.path() / "build");
        ModuleRegistry reg(s.modules);
        DialogRecorder rec;
        setup_openbios = s.openbios;
        if (s.shipped) tree.write(fs::path("build") / s.shipped, synthetic_bios(kOpenSeed));
        // The row's label is used as input here: the word "altered" is what puts a wrong image at
        // the shipped path, since that row's shipped member is null. Rewording the label would
        // turn the row into a second copy of the missing case.
        if (std::string(s.what).find("altered") != std::string::npos)
            tree.write("build/bios/openbios.bin", synthetic_bios(kOtherSeed));
        std::string cli;
        if (s.cli) cli = tree.write(s.cli, synthetic_bios(s.cli_seed)).string();
        // bios.cfg holds the full path of the image on one line. The inner write creates that
        // image and returns its path, so the file named there exists when selection reads it.
        if (s.cfg) tree.write("build/bios.cfg", tree.write(s.cfg, synthetic_bios(s.cfg_seed)).string() + "\n");
        tree.write("wrong.bin", synthetic_bios(kOtherSeed));
        tree.write("pick.bin", synthetic_bios(kRetailSeed));
        // Picks are used up in order, and a prompt with none left counts as cancelled. With
        // "wrong.bin" and then "pick.bin", the first brings the mismatch box and the second is
        // accepted, while the opening step box is shown once.
        for (const std::string& p : s.picks) rec.picks.push_back((tree.path() / p).string());

        const std::string cfg_before = s.cfg ? tree.read("build/bios.cfg") : std::string();
        // The starting value shows that the function clears this output when nothing was refused,
        // and does not merely leave it alone.
        fs::path refused = "unset";
        fs::path got = setup_select_bios(s.cli ? cli.c_str() : nullptr, nullptr, s.cli != nullptr, &refused);
        EXPECT_EQ(got, *s.expect ? tree.path() / s.expect : fs::path());
        // Only a BIOS given by name is handed back as refused.
        const bool given_refused = s.cli && got.empty() && !s.captions.empty() && s.captions[0] == "BIOS Mismatch";
        // Two rows with a given path that does not fit show the difference. In the retail build
        // nothing is selected, so the path is handed back. With both modules and openbios on, the
        // shipped image is selected instead and the output is empty.
        EXPECT_EQ(refused, given_refused ? fs::path(cli) : fs::path());
        // A cancelled prompt leaves the player's bios.cfg as it was.
        if (s.cfg && !*s.expect) {
            EXPECT_EQ(tree.read("build/bios.cfg"), cfg_before);
        }
        EXPECT_EQ(rec.captions(), s.captions);
        if (s.active >= 0) {
            EXPECT_EQ(dispatch_active_module(), reg.module(size_t(s.active)));
        }
        // A pick that was accepted is remembered: bios.cfg then holds its full path and a newline,
        // also where it named a mismatching image before.
        if (!s.picks.empty() && *s.expect) {
            EXPECT_EQ(tree.read("build/bios.cfg"), (tree.path() / s.expect).string() + "\n");
        }
    }
}

TEST_F(BiosSelection, HeadlessPromptPrintsStepLineAndHint) {
    ModuleRegistry reg({{"SCPH1001", kRetailSeed, false}});
    // The argument makes the recorder stand for a run without windows. Box and prompt texts then
    // go to stderr, which is why both lists must stay empty and the text is captured.
    DialogRecorder rec(true);
    setup_openbios = false;
    testing::internal::CaptureStderr();
    EXPECT_EQ(setup_select_bios(nullptr, nullptr, false), fs::path());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(rec.boxes.empty());
    EXPECT_TRUE(rec.prompt_titles.empty());
    EXPECT_NE(err.find("Kelvane \xE2\x80\x94 PlayStation BIOS needed: Kelvane requires a PlayStation BIOS."),
              std::string::npos);
    EXPECT_NE(err.find("cannot prompt for 'Kelvane \xE2\x80\x94 Step 1 of 2: select PlayStation BIOS (SCPH1001 "
                       "(512 KB))'.\n  Supply it on the command line:  --bios <path>"),
              std::string::npos)
        << err;
    // No window comes, and none is promised: the line says where else the
    // BIOS can be given, and game.toml names none.
    EXPECT_EQ(err.find("In the next window"), std::string::npos) << err;
    EXPECT_NE(err.find("Step 1 of 2 \xE2\x80\x94 PlayStation BIOS\n\nA headless run opens no window: give your "
                       "PlayStation BIOS dump with --bios <file>, or name it in settings.toml ([bios] path) or in "
                       "bios.cfg beside the program. This build requires the exact image it was compiled from: "
                       "SCPH1001 (512 KB)."),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("--bios <path>   (or set it as [bios] path in settings.toml, or in bios.cfg).\n"), std::string::npos)
        << err;
    EXPECT_EQ(err.find("game.toml"), std::string::npos) << err;
    // Nor is the disc asked for after it.
    EXPECT_EQ(err.find("that is asked for next"), std::string::npos) << err;
    EXPECT_NE(err.find("(This is NOT the game disc \xE2\x80\x94 nothing is asked for next: the disc can be given "
                       "with --disc <file>.)\n"),
              std::string::npos)
        << err;
}

// A bios.cfg whose BIOS this build cannot boot does not end every start:
// headless, the line names bios.cfg by its full path and says how to mend
// it; with a picker it says the next window replaces it.
TEST_F(BiosSelection, ARefusedBiosCfgIsNamedByItsFullPathAndHowToMendIt) {
    ModuleRegistry reg({{"SCPH1001", kRetailSeed, false}});
    setup_openbios = false;
    const fs::path wrong = bios("wrong.bin", kOtherSeed);
    dir_.write("build/bios.cfg", wrong.string() + "\n");
    // The expected line holds the full path of bios.cfg, since the player has to find that file to
    // mend it. Both parts of the test share this beginning, and only the advice after it differs.
    const std::string named =
        "kelvane: that BIOS is the one bios.cfg remembers (" + (dir_.path() / "build/bios.cfg").string() + "): ";
    {
        // The recorders live in separate blocks so that the headless one is gone before the one
        // with a picker starts.
        DialogRecorder rec(true);
        testing::internal::CaptureStderr();
        fs::path refused;
        EXPECT_EQ(setup_select_bios(nullptr, nullptr, false, &refused), fs::path());
        const std::string err = testing::internal::GetCapturedStderr();
        // Nothing could be asked: the run ends on the refused file.
        EXPECT_EQ(refused, wrong);
        EXPECT_NE(err.find("BIOS Mismatch: That BIOS (524288 bytes, CRC32 "), std::string::npos) << err;
        EXPECT_NE(err.find(named + "put the path of a BIOS this build accepts in that file, or start with --bios "
                                   "<file>\n"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("cannot prompt for 'Kelvane \xE2\x80\x94 Step 1 of 2"), std::string::npos) << err;
    }
    {
        DialogRecorder rec;
        testing::internal::CaptureStderr();
        // No pick is scripted, so the one prompt is cancelled. The mismatching path is then not
        // handed back, unlike in the headless run above, where nobody could be asked and it is the
        // reason the run ends.
        fs::path refused = "unset";
        EXPECT_EQ(setup_select_bios(nullptr, nullptr, false, &refused), fs::path());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(named + "choose another in the next window (the pick replaces it)\n"), std::string::npos)
            << err;
        EXPECT_EQ(refused, fs::path()) << "a cancel selects none";
        EXPECT_EQ(rec.prompt_titles.size(), 1u);
    }
    // Neither a headless run nor a cancelled prompt may rewrite bios.cfg. Only an accepted pick
    // does, as SelectionScenarios checks.
    EXPECT_EQ(dir_.read("build/bios.cfg"), wrong.string() + "\n");
}

// A folder or a pipe given as the BIOS is named for what it is, as the disc
// road names them, not as an image of 0 bytes.
TEST_F(BiosSelection, AFolderOrPipeIsNamedForWhatItIs) {
    ModuleRegistry reg({{"SCPH1001", kRetailSeed, false}});
    ASSERT_EQ(mkfifo((dir_.path() / "fifo.bin").c_str(), 0600), 0);
    fs::create_directories(dir_.path() / "folder.bin");
    const struct {
        fs::path path;
        const char* what;
    } cases[] = {{dir_.path() / "fifo.bin", "a pipe (FIFO)"}, {dir_.path() / "folder.bin", "a directory"}};
    // The whole text is compared, so the size and CRC that a mismatching image gets must not
    // appear. Neither path can be read as an image, and reading the pipe could wait without end.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DialogRecorder rec;
        EXPECT_FALSE(setup_activate_bios_image(c.path));
        ASSERT_EQ(rec.boxes.size(), 1u);
        EXPECT_EQ(rec.boxes[0].caption, "BIOS Mismatch");
        EXPECT_EQ(rec.boxes[0].text, "That BIOS (" + c.path.string() + ") is " + c.what +
                                         ", not a BIOS image file.\n\nThis build accepts: SCPH1001 (512 KB)");
    }
}

TEST_F(BiosSelection, CheckedExistenceFailureLeavesSelection) {
    ModuleRegistry reg({{"SCPH1001", kRetailSeed, false}});
    DialogRecorder rec;
    setup_openbios = false;
    // The link points at its own name, so following it fails with an error and not with "not
    // found". The throwing form of the standard existence check raises filesystem_error for that,
    // and the test expects it to pass out of setup_select_bios, not to be taken for a missing
    // file.
    fs::create_symlink("loop.bin", dir_.path() / "loop.bin");
    dir_.write("build/bios.cfg", (dir_.path() / "loop.bin").string() + "\n");
    EXPECT_THROW(setup_select_bios(nullptr, nullptr, false), fs::filesystem_error);
}

TEST_F(BiosSelection, FindBiosLooksForRetailDumpsOnly) {
    {
        ModuleRegistry reg({{"OPENBIOS", kOpenSeed, true}});
        // The content fits the open module and the name is a retail one, yet nothing may be found:
        // the search serves retail modules, and this registry has none.
        bios("build/bios/SCPH1001.BIN", kOpenSeed);
        EXPECT_EQ(setup_find_bios(nullptr), fs::path());
    }
    ModuleRegistry reg({{"SCPH1001", kRetailSeed, false}});
    // The search starts near the program in build/ and goes outwards, and a name alone is not
    // enough. The three steps show it: a match in the parent's firmware folder is found, a nearer
    // file with the wrong content does not hide it, and a nearer match takes its place.
    bios("firmware/scph-1001.bin", kRetailSeed);   // in an ancestor's sub-folder
    EXPECT_EQ(setup_find_bios(nullptr), dir_.path() / "firmware/scph-1001.bin");
    bios("build/system/scph1001.bin", kOtherSeed);  // nearer, but not a match
    EXPECT_EQ(setup_find_bios(nullptr), dir_.path() / "firmware/scph-1001.bin");
    bios("build/SCPH1001.bin", kRetailSeed);        // nearer and a match
    EXPECT_EQ(setup_find_bios(nullptr), dir_.path() / "build/SCPH1001.bin");
}

TEST_F(BiosSelection, LauncherCheck) {
    // With nowhere to put the answer, the call returns 0. The other calls in these tests return 1,
    // also when the BIOS is refused, so the verdict has to be read from ok and not from the return
    // value.
    EXPECT_EQ(setup_check_bios("x", nullptr), 0);
    LauncherBiosCheck r;
    // The record is filled with 0x5A first, so a field the function forgets to set holds neither 0
    // nor 1 and fails its check. Callers may pass c_str() of a temporary path, because it lives
    // until the end of the full expression that calls this.
    auto check = [&](const char* path) {
        std::memset(&r, 0x5A, sizeof r);
        EXPECT_EQ(setup_check_bios(path, &r), 1);
        return std::string(r.message);
    };
    {
        // With no modules, an empty or null path is judged by setup_openbios alone: on gives ok 1
        // because the open image comes with the rebuild, and off gives ok 0 because a retail dump
        // is needed. The flag is set back on for the checks that follow.
        ModuleRegistry reg({});
        EXPECT_EQ(check(""), "OpenBIOS will be emitted on Generate & rebuild (optional: pick SCPH1001). Play uses "
                             "build-release/ after rebuild.");
        EXPECT_EQ(r.ok, 1);
        setup_openbios = false;
        EXPECT_EQ(check(nullptr), "PlayStation BIOS required (SCPH1001.BIN).");
        EXPECT_EQ(r.ok, 0);
        EXPECT_EQ(r.crc_differs, 0);
        setup_openbios = true;
    }
    ModuleRegistry reg({{"SCPH1001", kRetailSeed, false}, {"OPENBIOS", kOpenSeed, true}});
    bios("build/bios/openbios.bin", kOpenSeed);
    EXPECT_EQ(check(""), "Using bundled OpenBIOS.");
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(r.crc_differs, 0);

    EXPECT_EQ(check((dir_.path() / "none.bin").c_str()), "BIOS file not found.");
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(check(dir_.path().c_str()), "BIOS file not found.");
    // The length is judged before the content, so a short file is told its size, 1000 here, and
    // not that its CRC is wrong.
    EXPECT_EQ(check(bios("short.bin", 1, 1000).c_str()), "BIOS must be exactly 512 KiB (got 1000). Use SCPH1001.BIN.");

    // The open image the build ships and boots is not held against the
    // retail dump: no CRC warning, and it is named for what it is.
    EXPECT_EQ(check(bios("open.bin", kOpenSeed).c_str()), "OpenBIOS, the BIOS this build ships (CRC OK).");
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(r.crc_differs, 0);
    EXPECT_EQ(r.needs_rebuild, 0);

    EXPECT_EQ(check(bios("other.bin", kOtherSeed).c_str()),
              "This BIOS is not compiled into the current build. Generate & rebuild to switch (or use OpenBIOS).");
    EXPECT_EQ(r.ok, 0);
    // The length is right but no module fits, so a rebuild from this image could make it usable.
    // That is why needs_rebuild is set here, and not for a file that is missing or short.
    EXPECT_EQ(r.needs_rebuild, 1);
    EXPECT_EQ(r.crc_differs, 1);

    // A name without its folder resolves beside the executable.
    bios("build/bios/scph1001.bin", kRetailSeed);
    setup_host_argv0.clear();
    // The name asked for has no folder and is in capitals, while the file lies in build/bios in
    // small letters. It still has to be found.
    check("SCPH1001.BIN");
    EXPECT_EQ(r.ok, 1);
}

// A retail image the build was made from, other than the validated dump,
// still carries the CRC note; the open image never does.
TEST_F(BiosSelection, LauncherCheckNotesARetailImageThatIsNotTheValidatedDump) {
    // Here kOtherSeed does have a module, so the image can boot. Its CRC still differs from
    // kSetupValidatedBiosCrc, which makes ok and crc_differs both 1: the second is a note to the
    // player and no refusal.
    ModuleRegistry reg({{"SCPH7502", kOtherSeed, false}, {"OPENBIOS", kOpenSeed, true}});
    const std::string other = synthetic_bios(kOtherSeed);
    char expect[160];
    std::snprintf(expect, sizeof expect, "CRC32 %08X (validated dump is SCPH1001 CRC32 %08X).",
                  hash_crc32(other.data(), other.size()), kSetupValidatedBiosCrc);
    LauncherBiosCheck r{};
    ASSERT_EQ(setup_check_bios(bios("retail.bin", kOtherSeed).c_str(), &r), 1);
    EXPECT_STREQ(r.message, expect);
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(r.crc_differs, 1);
    // The record is cleared between the calls, so the 0 expected for crc_differs is not mixed up
    // with the 1 the first call left.
    r = LauncherBiosCheck{};
    ASSERT_EQ(setup_check_bios(bios("open.bin", kOpenSeed).c_str(), &r), 1);
    EXPECT_STREQ(r.message, "OpenBIOS, the BIOS this build ships (CRC OK).");
    EXPECT_EQ(r.crc_differs, 0);
}

// The image an open-BIOS build ships is proved like any other before the
// launcher calls it ready: a missing, short or altered file is not ok and
// says what is wrong with it.
TEST_F(BiosSelection, LauncherCheckProvesTheShippedImage) {
    ModuleRegistry reg({{"SCPH1001", kRetailSeed, false}, {"OPENBIOS", kOpenSeed, true}});
    // A name no folder above the test's own holds (the build's folder, an
    // ancestor of the test's, ships a real bios/openbios.bin).
    shipped_bios_path = "bios/kelvane-shipped.bin";
    const fs::path shipped = dir_.path() / "build/bios/kelvane-shipped.bin";
    const std::string open = synthetic_bios(kOpenSeed);
    const std::string other = synthetic_bios(kOtherSeed);
    char other_crc[9];
    std::snprintf(other_crc, sizeof other_crc, "%08X", hash_crc32(other.data(), other.size()));
    // A function per row puts the file in place when the row runs, not when the table is built.
    // The functions hold references to the locals above and to the fixture, so the table must not
    // outlive the test. An empty message means that the text is only searched for the mismatch
    // wording.
    struct Case {
        const char* what;
        std::function<void()> place;
        int ok;
        std::string message;
    };
    const Case cases[] = {
        {"missing", [] {}, 0, "Bundled OpenBIOS not found (bios/kelvane-shipped.bin). Reinstall or rebuild."},
        {"a folder", [&] { fs::create_directories(shipped); }, 0,
         "Bundled OpenBIOS not found (bios/kelvane-shipped.bin). Reinstall or rebuild."},
        {"empty", [&] { dir_.write("build/bios/kelvane-shipped.bin", ""); }, 0,
         "Bundled OpenBIOS must be exactly 512 KiB (got 0, bios/kelvane-shipped.bin). Reinstall or rebuild."},
        {"short", [&] { dir_.write("build/bios/kelvane-shipped.bin", open.substr(0, 1000)); }, 0,
         "Bundled OpenBIOS must be exactly 512 KiB (got 1000, bios/kelvane-shipped.bin). Reinstall or rebuild."},
        {"altered", [&] { dir_.write("build/bios/kelvane-shipped.bin", other); }, 0,
         std::string("Bundled OpenBIOS (bios/kelvane-shipped.bin, CRC32 ") + other_crc +
             ") does not match this build. Reinstall or rebuild."},
        {"the retail dump", [&] { bios("build/bios/kelvane-shipped.bin", kRetailSeed); }, 0, ""},
        {"intact", [&] { dir_.write("build/bios/kelvane-shipped.bin", open); }, 1, "Using bundled OpenBIOS."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // This clears what the row before left, be it a file or a folder. The error code form is
        // used because a missing path is normal here, and a failure is not to throw.
        fs::remove_all(shipped, ec);
        c.place();
        LauncherBiosCheck r;
        std::memset(&r, 0x5A, sizeof r);
        ASSERT_EQ(setup_check_bios("", &r), 1);
        EXPECT_EQ(r.ok, c.ok);
        // Both stay 0 even for an altered image, unlike a file the player picks: the advice for a
        // bad shipped image is to reinstall or rebuild, and that is in the message.
        EXPECT_EQ(r.crc_differs, 0);
        EXPECT_EQ(r.needs_rebuild, 0);
        // Only the retail dump row has an empty message. It fits a module of this build, yet it is
        // not the open image that belongs at this path, so it must be refused. When the wording is
        // present the message is compared with itself and passes; otherwise it is compared with "a
        // mismatch", so that the failure prints the real text.
        const std::string expected =
            !c.message.empty() ? c.message : std::string(r.message).find("does not match this build") != std::string::npos
                                                 ? std::string(r.message)
                                                 : std::string("a mismatch");
        EXPECT_EQ(std::string(r.message), expected);
    }
}
