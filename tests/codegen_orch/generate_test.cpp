// The generate run: the stand-in generator over the demo's disc writes the
// same sources the build made, and the command line is an argument vector.
#include "fixture.h"

#include <sstream>

namespace {

struct Progress {
    std::vector<std::pair<float, std::string>> calls;
};
// `user` must point to the Progress passed along with this callback. A null text is stored as
// "<null>", since a std::string cannot be built from a null pointer.
void collect(void* user, float fraction, const char* text) {
    static_cast<Progress*>(user)->calls.emplace_back(fraction, text ? text : "<null>");
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Generate : public CodegenTest {
protected:
    // Fills a throwaway descriptor; the tests then call codegen_generate directly on the state set
    // up here. `project` is a fixture member, so its address stays valid for the whole test. A
    // failed ASSERT leaves only this helper, not the calling test.
    void install() {
        LauncherDescriptor d{};
        codegen_install_project_hooks(&d, &project);
        ASSERT_EQ(d.generate, &codegen_generate);
    }
    CodegenProject project = test_project();
};

TEST_F(Generate, DemoDiscRegeneratesTheBuildsOwnSources) {
    fs::create_directory_symlink(fs::path(KELVANE_SOURCE_DIR) / "kelvane", tree.path() / "kelvane");
    // The build's game description names the demo's files relative to it.
    fs::create_directory_symlink(fs::path(KELVANE_DEMO_TOML).parent_path() / "demo", tree.path() / "demo");
    // The build's game description, writing into this tree.
    std::istringstream in(read_file(KELVANE_DEMO_TOML));
    // rfind with position 0 is a prefix test, so a line starting with out_dir is replaced whole
    // and the others are kept. getline strips the newline, which is why one is added back to each
    // line.
    std::string toml, line;
    while (std::getline(in, line)) toml += (line.rfind("out_dir", 0) == 0 ? "out_dir = \"generated\"" : line) + "\n";
    tree.write("game.toml", toml);
    install();

    Progress progress;
    char out[512] = "", err[256] = "";
    ASSERT_EQ(codegen_generate(KELVANE_DEMO_CUE, out, sizeof out, err, sizeof err, collect, &progress), 1) << err;
    EXPECT_STREQ(out, KELVANE_DEMO_CUE);

    // Every file the build generated, byte for byte, and nothing else.
    std::vector<std::string> built, made;
    for (const auto& e : fs::directory_iterator(KELVANE_GENERATED_DIR)) built.push_back(e.path().filename());
    for (const auto& e : fs::directory_iterator(tree.path() / "generated")) made.push_back(e.path().filename());
    // Directory iteration has no defined order, so both lists are sorted before they are compared.
    std::sort(built.begin(), built.end());
    std::sort(made.begin(), made.end());
    // Without this, two empty folders would compare equal and the test would pass having checked
    // nothing.
    ASSERT_FALSE(built.empty());
    EXPECT_EQ(made, built);
    for (const std::string& name : built)
        EXPECT_TRUE(read_file(fs::path(KELVANE_GENERATED_DIR) / name) == tree.read(fs::path("generated") / name))
            << name;

    // Progress: the start, the generator's phases in order, the end.
    ASSERT_GE(progress.calls.size(), 3u);
    // The bytes E2 80 A6 are the UTF-8 ellipsis.
    EXPECT_EQ(progress.calls.front(), std::make_pair(0.02f, std::string("Starting kelvane generate\xE2\x80\xA6")));
    EXPECT_EQ(progress.calls.back(), std::make_pair(1.0f, std::string("Generate complete")));
    float last = 0;
    for (const auto& [f, text] : progress.calls) {
        // Negative fractions are left out of the order check and do not move `last`: after 0.3,
        // -1, 0.5 the 0.5 is compared with 0.3. Equal neighbours are allowed.
        if (f < 0) continue;
        EXPECT_GE(f, last) << text;
        last = f;
    }
    // The choice is recorded for the next start; no BIOS means the built-in one.
    EXPECT_EQ(tree.read("disc.cfg"), std::string(KELVANE_DEMO_CUE) + "\n");
    EXPECT_FALSE(tree.exists("bios.cfg"));
}

// SetUp has moved the current directory into a tree without a game.toml and unset the project
// variables, so neither can supply the root found here.
TEST_F(Generate, BuildTreeIsTheProgramsProjectTree) {
    // The program as built, started from a folder outside any project.
    codegen_set_exe_path_for_test(std::string(KELVANE_BUILD_TREE) + "/psx-runtime");
    LauncherDescriptor d{};
    codegen_install_hooks(&d);
    const CodegenState& s = codegen_state();
    EXPECT_EQ(s.project_root, KELVANE_BUILD_TREE);
    EXPECT_EQ(s.config, std::string(KELVANE_BUILD_TREE) + "/game.toml");
    EXPECT_EQ(d.generate, &codegen_generate);
    // The rebuild is offered; "Optimize FMV Playback" is not, as this
    // generator builds without profile-guided optimisation.
    EXPECT_NE(d.schedule_rebuild, nullptr);
    EXPECT_EQ(d.fmv_optimize, nullptr);
    EXPECT_FALSE(s.python.empty());
    // Compares the files themselves and not their spelling, so a path through a symlink also
    // matches.
    EXPECT_TRUE(fs::equivalent(s.exe_path, std::string(KELVANE_BUILD_TREE) + "/psx-runtime"));
}

TEST_F(Generate, WrongDiscIsReportedAsAWrongDump) {
    fs::create_directory_symlink(fs::path(KELVANE_SOURCE_DIR) / "kelvane", tree.path() / "kelvane");
    fs::create_directory_symlink(fs::path(KELVANE_DEMO_TOML).parent_path() / "demo", tree.path() / "demo");
    tree.write("game.toml", read_file(KELVANE_DEMO_TOML));
    install();
    // Twenty 2048-byte sectors of zeros, 40960 bytes: a readable image that is not the demo's
    // disc.
    tree.write("blank.iso", std::string(2048 * 20, '\0'));
    char out[512] = "", err[256] = "";
    EXPECT_EQ(codegen_generate(tree.str("blank.iso").c_str(), out, sizeof out, err, sizeof err, nullptr, nullptr), 0);
    EXPECT_STREQ(err, "Disc verification failed (wrong dump).");
}

// A stand-in CLI that writes down the arguments it was given.
class Arguments : public Generate {
protected:
    // The base SetUp must run first, as it resets the state and enters the tree. The script writes
    // argv.json by a relative name, so it lands in the tree only if the child runs there; each run
    // overwrites it, and recorded() therefore sees the latest one.
    void SetUp() override {
        Generate::SetUp();
        tree.write("game.toml", "[game]\nname = \"T\"\n");
        tree.write("kelvane/kelvane_cli.py",
                   "import json, sys\n"
                   "open('argv.json', 'w').write(json.dumps(sys.argv[1:]))\n"
                   "print(json.dumps({'event': 'phase', 'phase': 'x', 'pct': 0.5}))\n");
        install();
    }
    // Reads the recorded array back with a two-state scan: outside a string everything but an
    // opening quote is skipped, inside it characters gather until the closing quote. A missing
    // argv.json reads as empty text and gives an empty list.
    std::vector<std::string> recorded() {
        std::vector<std::string> args;
        std::string text = tree.read("argv.json");
        // ["a", "b"] with the JSON escapes of Python's encoder.
        std::string cur;
        bool in_str = false;
        for (size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (!in_str) {
                if (c == '"') in_str = true;
                continue;
            }
            if (c == '\\') {
                const char n = text[++i];
                cur += n == 'n' ? '\n' : n;
            } else if (c == '"') {
                // Pushed at the closing quote, so an empty argument is kept as an empty string.
                args.push_back(cur);
                cur.clear();
                in_str = false;
            } else {
                cur += c;
            }
        }
        return args;
    }
};

TEST_F(Arguments, HostileDiscNameIsOneArgumentAndRunsNothing) {
    // The touch commands would leave files in the tree if a shell ever parsed the name, and the
    // last two would be taken for options if passed unchanged.
    const std::string names[] = {
        "disc with spaces.cue",
        "q\"uo'te.cue",
        "a; touch PWNED; b.cue",
        "$(touch PWNED2) `touch PWNED3`.cue",
        "--bios=evil.bin",
        "-x.cue",
    };
    for (const std::string& name : names) {
        tree.write(name, "");
        char out[512] = "", err[256] = "";
        ASSERT_EQ(codegen_generate(name.c_str(), out, sizeof out, err, sizeof err, nullptr, nullptr), 1) << err;
        EXPECT_EQ(std::string(out), name);
        // A leading dash is hidden behind "./": "-x.cue" is passed as "./-x.cue", while `out` and
        // disc.cfg keep "-x.cue".
        const std::string passed = name[0] == '-' ? "./" + name : name;
        const std::vector<std::string> expected = {"generate", "--project-root", tree.str(), "--config",
                                                   tree.str("game.toml"), "--disc", passed, "--json-progress"};
        EXPECT_EQ(recorded(), expected) << name;
        // disc.cfg keeps the name as the player gave it.
        EXPECT_EQ(tree.read("disc.cfg"), name + "\n");
    }
    // The current directory is the tree, so a relative touch would have created its file here.
    for (const char* f : {"PWNED", "PWNED2", "PWNED3"}) EXPECT_FALSE(tree.exists(f)) << f;
}

// The BIOS is staged by a relative path containing a space, and must reach the command line and
// bios.cfg as one absolute path.
TEST_F(Arguments, StagedBiosIsPassedAbsoluteOrRefusedWhenGone) {
    tree.write("disc.cue", "");
    tree.write("bios/my bios.bin", "");
    codegen_on_media_selected(nullptr, "", "bios/my bios.bin");
    char out[512] = "", err[256] = "";
    ASSERT_EQ(codegen_generate("disc.cue", out, sizeof out, err, sizeof err, nullptr, nullptr), 1) << err;
    const std::vector<std::string> expected = {"generate", "--project-root", tree.str(), "--config",
                                               tree.str("game.toml"), "--disc", "disc.cue",
                                               "--bios", tree.str("bios/my bios.bin"), "--json-progress"};
    EXPECT_EQ(recorded(), expected);
    EXPECT_EQ(tree.read("bios.cfg"), tree.str("bios/my bios.bin") + "\n");

    // Nothing is staged again, so the second run still holds the earlier path and must refuse
    // instead of going on without a BIOS.
    fs::remove(tree.path() / "bios/my bios.bin");
    EXPECT_EQ(codegen_generate("disc.cue", out, sizeof out, err, sizeof err, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(err), "Staged BIOS not found: " + tree.str("bios/my bios.bin"));
}

TEST_F(Arguments, MultiDiscSetIsRecordedFirstAndAFailureDoesNotStopTheRun) {
    // This script exits with 1 when its last argument ends in bad.cue, which lets the second half
    // of the test choose the failure by disc name.
    tree.write("kelvane/tools/new_project_layout/update_disc_set.py",
               "import json, sys\n"
               "open('set.json', 'w').write(json.dumps(sys.argv[1:]))\n"
               "sys.exit(1 if sys.argv[-1].endswith('bad.cue') else 0)\n");
    const char* discs[] = {"d1.cue", "-d2.cue"};
    codegen_select_disc_set(nullptr, discs, 2, "");
    Progress progress;
    char out[512] = "", err[256] = "";
    ASSERT_EQ(codegen_generate("d1.cue", out, sizeof out, err, sizeof err, collect, &progress), 1) << err;
    // Compared as raw JSON text, with the ", " separator json.dumps uses by default. The second
    // disc gets the same "./" prefix as a single disc name.
    EXPECT_EQ(tree.read("set.json"),
              "[\"--game-toml\", \"" + tree.str("game.toml") + "\", \"d1.cue\", \"./-d2.cue\"]");
    ASSERT_GE(progress.calls.size(), 2u);
    // Entry 0 is the start message, so the recording step comes second.
    EXPECT_EQ(progress.calls[1], std::make_pair(0.03f, std::string("Recording the disc set\xE2\x80\xA6")));

    const char* bad[] = {"d1.cue", "bad.cue"};
    codegen_select_disc_set(nullptr, bad, 2, "");
    // Cleared so that the indices count from the second run: start, recording, then the warning at
    // index 2.
    progress.calls.clear();
    ASSERT_EQ(codegen_generate("d1.cue", out, sizeof out, err, sizeof err, collect, &progress), 1) << err;
    ASSERT_GE(progress.calls.size(), 3u);
    EXPECT_EQ(progress.calls[2],
              std::make_pair(0.03f, std::string("Could not record every disc \xE2\x80\x94 continuing with the boot disc.")));
    EXPECT_EQ(progress.calls.back(), std::make_pair(1.0f, std::string("Generate complete")));
}

TEST_F(Arguments, RefusalsBeforeAnythingRuns) {
    char out[512] = "", err[256] = "";
    EXPECT_EQ(codegen_generate("", out, sizeof out, err, sizeof err, nullptr, nullptr), 0);
    EXPECT_STREQ(err, "No disc selected.");
    // Set on the live state after the empty-disc case, so that each refusal is seen with its own
    // message.
    codegen_state().tools_available = 0;
    EXPECT_EQ(codegen_generate("d.cue", out, sizeof out, err, sizeof err, nullptr, nullptr), 0);
    EXPECT_STREQ(err, "Local codegen tools are not available.");
    // The script writes argv.json whenever it runs, so its absence shows that neither call started
    // it.
    EXPECT_FALSE(tree.exists("argv.json"));
}

}  // namespace
