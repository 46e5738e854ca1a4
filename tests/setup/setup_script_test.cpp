// tools/setup.sh run with stand-ins first on PATH: dpkg-query says which
// packages are missing, id answers the user id the case gives, apt-get
// writes its arguments to a file. The command printed for a user who is
// not root and the install root runs must ask for the same packages, and
// neither may bring their recommended extras (a recommendation of one of
// them is a whole emulator this project must never install).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

struct SetupRun {
    ProcessResult result;
    std::string output;              // stdout and stderr
    std::vector<std::string> calls;  // apt-get's argument lists, one a call
};

class SetupScript : public ::testing::Test {
protected:
    void SetUp() override {
        const char* root = std::getenv("KELVANE_TEST_TMP");
        dir_ = (root && *root ? fs::path(root) : fs::temp_directory_path()) /
               ("setup_script_" + std::to_string(getpid()));
        fs::remove_all(dir_);
        const fs::path bin = dir_ / "bin";
        stand_in(bin / "dpkg-query",
                 "eval asked=\\${$#}\nfor p in $STANDIN_MISSING; do [ \"$p\" = \"$asked\" ] && { echo 'dpkg-query: no packages found' >&2; "
                 "exit 1; }; done\nprintf 'install ok installed'\n");
        stand_in(bin / "id", "[ \"$1\" = -u ] && echo \"$STANDIN_UID\"\n");
        stand_in(bin / "apt-get", "echo \"$*\" >>\"$STANDIN_LOG\"\n");
    }
    void TearDown() override { fs::remove_all(dir_); }

    static void stand_in(const fs::path& file, const std::string& body) {
        write_file(file, "#!/bin/sh\n" + body);
        fs::permissions(file, fs::perms::owner_all);
    }

    SetupRun run(const std::string& uid, const std::string& missing) {
        SetupRun r;
        const fs::path log = dir_ / ("apt-get." + uid + ".log");
        ProcessOptions o;
        o.argv = {"/bin/sh", KELVANE_SOURCE_DIR "/tools/setup.sh"};
        o.env = {{"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"},
                 {"STANDIN_UID", uid},
                 {"STANDIN_MISSING", missing},
                 {"STANDIN_LOG", log.string()}};
        r.result = platform_process_run(o, [&](const std::string& l) { r.output += l + "\n"; });
        r.calls = read_lines(log);
        return r;
    }

    fs::path dir_;
};

// The packages of an install command line: the words after "install" that
// are not options.
std::vector<std::string> packages_of(const std::string& line) {
    std::vector<std::string> words, packages;
    size_t at = line.find(" install ");
    if (at == std::string::npos) return packages;
    std::string rest = line.substr(at + 9) + " ";
    for (size_t s = 0, e; (e = rest.find(' ', s)) != std::string::npos; s = e + 1)
        if (e > s && rest[s] != '-') packages.push_back(rest.substr(s, e - s));
    return packages;
}

TEST_F(SetupScript, BothRoadsInstallTheMissingPackagesWithoutTheirRecommendations) {
    const std::string missing = "xfonts-base mame-tools";

    // Not root: nothing is installed, the one command to run is printed.
    const SetupRun user = run("1000", missing);
    EXPECT_EQ(user.result.exit.code, 1) << user.output;
    EXPECT_TRUE(user.calls.empty()) << user.output;
    std::string printed;
    const size_t at = user.output.find("setup: run: ");
    ASSERT_NE(at, std::string::npos) << user.output;
    printed = user.output.substr(at, user.output.find('\n', at) - at);
    EXPECT_TRUE(has(printed, "sudo apt-get install -y --no-install-recommends ")) << printed;
    EXPECT_EQ(packages_of(printed), (std::vector<std::string>{"mame-tools", "xfonts-base"})) << printed;

    // Root: one update, then the install of the same packages.
    const SetupRun root = run("0", missing);
    EXPECT_EQ(root.result.exit.code, 0) << root.output;
    ASSERT_EQ(root.calls.size(), 2u) << root.output;
    EXPECT_EQ(root.calls[0], "update -qq");
    EXPECT_TRUE(has(" " + root.calls[1] + " ", " --no-install-recommends ")) << root.calls[1];
    EXPECT_EQ(root.calls[1].rfind("install ", 0), 0u) << root.calls[1];
    EXPECT_EQ(packages_of(" " + root.calls[1]), packages_of(printed)) << root.calls[1];
}

TEST_F(SetupScript, NothingMissingAsksForNothing) {
    for (const char* uid : {"0", "1000"}) {
        const SetupRun r = run(uid, "");
        EXPECT_EQ(r.result.exit.code, 0) << uid << "\n" << r.output;
        EXPECT_TRUE(r.calls.empty()) << uid;
        EXPECT_EQ(r.output, "") << uid;
    }
}

}  // namespace
