/*
 * Tests that a raw disc dump is converted by running tools/prepare_disc.py through whichever
 * python comes first on PATH. The fixture builds a temporary project, poses as an executable
 * inside it and puts a shell script in place of python. Each conversion passes its mode to that
 * script through the environment; the script leaves its arguments and empty output files on disk,
 * where the tests read them back. PATH, the mode and the executable's location are process-wide,
 * so they must be set before a conversion runs.
 */
#include "config/setup_convert.h"

#include "fixture.h"
#include "setup_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace fs = std::filesystem;

namespace {

// Must stay equal to the name spelled out in the fake script below, or the expected output paths
// no longer match.
const std::string kStem = "Kyrith Arena - Duel of Ages (USA)";

// A fake "python" first on PATH: records its arguments one per line and
// acts as $FAKE_PY_MODE says.
const char* kFakePython = R"SH(#!/bin/sh
dir=$(dirname "$0")
for a in "$@"; do printf '%s\n' "$a"; done > "$dir/args.txt"
out="$4"
name="Kyrith Arena - Duel of Ages (USA)"
case "$FAKE_PY_MODE" in
  bin) : > "$out/$name.bin" ;;
  both) : > "$out/$name.bin"; : > "$out/$name.cue" ;;
  cue) : > "$out/$name.cue" ;;
  fail) exit 3 ;;
esac
exit 0
)SH";

class ConvertDump : public ::testing::Test {
protected:
    ConvertDump() : exe_(dir_.path() / "build/bin/kelvane") {
        fs::path py = dir_.write("fakebin/python", kFakePython);
        fs::permissions(py, fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        saved_path_ = path ? path : "";
        // Prepended, not replaced: the fake script itself needs dirname from the real PATH.
        setenv("PATH", ((dir_.path() / "fakebin").string() + ":" + saved_path_).c_str(), 1);
        script_ = dir_.write("tools/prepare_disc.py", "");
        source_ = dir_.write("dumps/game.img", "raw");
    }
    ~ConvertDump() override {
        setenv("PATH", saved_path_.c_str(), 1);
        unsetenv("FAKE_PY_MODE");
    }
    int convert(const fs::path& source, const char* mode) {
        setenv("FAKE_PY_MODE", mode, 1);
        // Filling with '#' means an empty string in a later check proves that the call wrote a
        // terminator.
        std::memset(out_, '#', sizeof out_);
        std::memset(err_, '#', sizeof err_);
        return setup_convert_dump(source.c_str(), out_, sizeof out_, err_, sizeof err_);
    }
    std::vector<std::string> args() const {
        std::vector<std::string> lines;
        std::string text = dir_.read("fakebin/args.txt"), line;
        for (char c : text) {
            if (c == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        return lines;
    }
    // Declared before exe_, whose initialiser already uses this folder's path.
    TempDir dir_;  // holds the project marker
    FakeExe exe_;
    std::string saved_path_;
    fs::path script_, source_;
    char out_[512];
    char err_[256];
};

}  // namespace

TEST_F(ConvertDump, ScriptInAnAncestorRunsWithItsKyarFolder) {
    ASSERT_EQ(convert(source_, "bin"), 1) << err_;
    const fs::path kyar = dir_.path() / "kyar";
    EXPECT_EQ(std::string(out_), (kyar / (kStem + ".bin")).string());
    EXPECT_STREQ(err_, "");
    // The output folder belongs beside tools, not beside the executable two levels down.
    EXPECT_FALSE(fs::exists(dir_.path() / "build/bin/kyar"));
    EXPECT_EQ(args(), (std::vector<std::string>{script_.string(), source_.string(), "--out-dir", kyar.string()}));

    // With both written, the .bin is returned through the .cue.
    ASSERT_EQ(convert(source_, "both"), 1) << err_;
    EXPECT_EQ(std::string(out_), (kyar / (kStem + ".bin")).string());
    // A .cue alone is returned as the .cue.
    ASSERT_EQ(convert(source_, "cue"), 1) << err_;
    // The .bin from the two runs above was written to this same folder, so getting the .cue also
    // shows that earlier output is not picked up.
    EXPECT_EQ(std::string(out_), (kyar / (kStem + ".cue")).string());
}

TEST_F(ConvertDump, ArgumentsWithSpacesAndQuotesArriveWhole) {
    // A shell would split this name at the spaces and semicolon and expand $(x); exactly four
    // recorded arguments show that none of this happened.
    fs::path odd = dir_.write("dumps/my \"odd\" dump; $(x).img", "raw");
    ASSERT_EQ(convert(odd, "bin"), 1) << err_;
    ASSERT_EQ(args().size(), 4u);
    EXPECT_EQ(args()[1], odd.string());
}

TEST_F(ConvertDump, Failures) {
    // Mode "none" matches no branch of the fake script, which then exits 0 without output. The
    // first two rows use "bin", so their failure must come from the source check.
    struct Case {
        const char* what;
        fs::path source;
        const char* mode;
        const char* error;
    } cases[] = {
        {"folder as source", dir_.path() / "dumps", "bin", "Source dump not found."},
        {"missing source", dir_.path() / "none.img", "bin", "Source dump not found."},
        {"script fails", source_, "fail", "prepare_disc.py failed (exit 3). Check the dump is 2448 bytes/sector."},
        {"script writes nothing", source_, "none", "prepare_disc finished but no .cue/.bin was written."},
    };
    for (const Case& c : cases) {
        // Results of an earlier run never count for this one.
        dir_.write("kyar/" + kStem + ".cue", "stale");
        dir_.write("kyar/" + kStem + ".bin", "stale");
        EXPECT_EQ(convert(c.source, c.mode), 0) << c.what;
        EXPECT_STREQ(out_, "") << c.what;
        EXPECT_STREQ(err_, c.error) << c.what;
    }
}

TEST_F(ConvertDump, NoPythonFailsWithAnExplanation) {
    fs::create_directories(dir_.path() / "emptybin");
    // Replaces PATH entirely, so that neither the fake nor an installed python can be found.
    setenv("PATH", (dir_.path() / "emptybin").c_str(), 1);
    EXPECT_EQ(convert(source_, "bin"), 0);
    EXPECT_STREQ(out_, "");
    EXPECT_NE(std::string(err_).find("Python could not be started"), std::string::npos) << err_;
}

TEST_F(ConvertDump, OnlyTheProjectsOwnScriptRuns) {
    // The tools folder sits above the project's top folder: never used.
    TempDir outer(false);
    outer.write("tools/prepare_disc.py", "");
    outer.write("proj/CMakeLists.txt", "");
    FakeExe exe(outer.path() / "proj/build/kelvane");
    EXPECT_EQ(setup_find_convert_root(nullptr), fs::path());
    EXPECT_EQ(convert(source_, "bin"), 0);
    EXPECT_STREQ(err_, "tools/prepare_disc.py not found near the executable.");
    EXPECT_FALSE(fs::exists(outer.path() / "kyar"));

    // Beside the executable it is found even without a project marker.
    outer.write("proj/build/tools/prepare_disc.py", "");
    EXPECT_EQ(setup_find_convert_root(nullptr), outer.path() / "proj/build");
    // A folder of that name is not a script.
    FakeExe other(dir_.path() / "x/kelvane");
    fs::remove(script_);
    fs::create_directories(script_);
    EXPECT_EQ(setup_find_convert_root(nullptr), fs::path());
}

TEST_F(ConvertDump, ArgumentChecksAndCutOutputs) {
    char out[8];
    char err[8];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(setup_convert_dump(nullptr, out, sizeof out, err, sizeof err), 0);
    EXPECT_EQ(setup_convert_dump("", out, sizeof out, err, sizeof err), 0);
    EXPECT_EQ(setup_convert_dump(source_.c_str(), out, 0, err, sizeof err), 0);
    // Still '#' after three rejected calls: a null source, an empty source and a zero size all
    // leave the buffer untouched.
    EXPECT_EQ(out[0], '#');
    EXPECT_EQ(setup_convert_dump(source_.c_str(), nullptr, 8, err, sizeof err), 0);

    setenv("FAKE_PY_MODE", "bin", 1);
    EXPECT_EQ(setup_convert_dump(source_.c_str(), out, sizeof out, nullptr, 0), 1);
    // Eight bytes hold seven characters and the terminator; a cut path still counts as success.
    EXPECT_EQ(std::string(out), (dir_.path() / "kyar").string().substr(0, 7));
    EXPECT_EQ(setup_convert_dump((dir_.path() / "none").c_str(), out, sizeof out, err, sizeof err), 0);
    EXPECT_STREQ(err, "Source ");
}
