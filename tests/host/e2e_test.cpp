// The built program run as a child process in a temporary directory: each
// start-up failure ends with its line and exit status 1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A directory holding the program (hard-linked, so that it finds its own
// files beside itself) and whatever a case puts there.
struct RunDir {
    fs::path dir;
    explicit RunDir(const std::string& name) {
        const char* base = std::getenv("KELVANE_TEST_TMP");
        dir = fs::path(base ? base : fs::temp_directory_path().string()) / ("e2e_" + name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::error_code ec;
        fs::create_hard_link(KELVANE_RUNTIME, dir / "psx-runtime", ec);
        if (ec) fs::copy_file(KELVANE_RUNTIME, dir / "psx-runtime");
    }
    void add_shipped_bios() const {
        fs::create_directories(dir / "bios");
        std::error_code ec;
        fs::create_hard_link(KELVANE_GUEST_BIOS, dir / "bios" / "openbios.bin", ec);
        if (ec) fs::copy_file(KELVANE_GUEST_BIOS, dir / "bios" / "openbios.bin");
    }
    // The demo's game.toml with one line replaced (or removed with "").
    void add_game_toml(const std::string& from, const std::string& to) const {
        std::string text = read_file(KELVANE_DEMO_TOML);
        const size_t at = text.find(from);
        if (at != std::string::npos) text.replace(at, from.size(), to);
        write_file(dir / "game.toml", text);
    }

    struct Result {
        int code;
        std::string output;
    };
    Result run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) const {
        ProcessOptions o;
        o.argv = {(dir / "psx-runtime").string()};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.cwd = dir.string();
        o.env = std::move(env);
        Result r{-1, {}};
        const ProcessResult p =
            platform_process_run(o, [&](const std::string& line) { r.output += line + "\n"; }, 60000);
        r.code = p.started && !p.timed_out ? p.exit.code : -1;
        return r;
    }
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Whether this build has compiled BIOS code (it does once the generated
// modules are linked in); cases past BIOS selection need it.
bool program_has_compiled_bios() {
    static int known = -1;
    if (known < 0) {
        // Named per process: ctest runs the cases of this file side by side.
        RunDir d("probe_" + std::to_string(getpid()));
        d.add_shipped_bios();
        known = has(d.run({"--headless", "--netplay"}).output, "no BIOS selected") ? 0 : 1;
    }
    return known == 1;
}

}  // namespace

TEST(EndToEnd, UnreadableGameDescription) {
    RunDir d("bad_toml");
    write_file(d.dir / "broken.toml", "[game\nname = ");
    auto r = d.run({"--headless", "--game", "broken.toml"});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: failed to load --game " + (d.dir / "broken.toml").string() + ": "))
        << r.output;

    // The default game.toml beside the program fails the same way.
    write_file(d.dir / "game.toml", "[game]\nname = 3\n");
    r = d.run({"--headless"});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: failed to load --game " + (d.dir / "game.toml").string())) << r.output;
}

TEST(EndToEnd, NoBios) {
    RunDir d("no_bios");
    auto r = d.run({"--headless"});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: main() entered")) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: no BIOS selected; exiting.")) << r.output;
}

TEST(EndToEnd, BiosMismatch) {
    RunDir d("mismatch");
    d.add_game_toml("openbios = true", "openbios = false");
    write_file(d.dir / "other.bin", std::string(524288, '\x5A'));
    auto r = d.run({"--headless", "--bios", "other.bin"});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "BIOS Mismatch: That BIOS (524288 bytes, CRC32 ")) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: no BIOS selected; exiting.")) << r.output;
}

TEST(EndToEnd, SettingsWithSyntaxErrorIsMovedAside) {
    RunDir d("bad_settings");
    write_file(d.dir / "settings.toml", "[video\n");
    auto r = d.run({"--headless"});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "Settings file ignored: settings.toml has a TOML syntax error")) << r.output;
    EXPECT_TRUE(fs::exists(d.dir / "settings.toml.bad"));
    EXPECT_FALSE(fs::exists(d.dir / "settings.toml"));
}

TEST(EndToEnd, MemcardDirThatCannotBeCreated) {
    RunDir d("memcard");
    write_file(d.dir / "afile", "x");
    auto r = d.run({"--headless", "--memcard-dir", "afile/cards"});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: cannot create --memcard-dir " + (d.dir / "afile" / "cards").string()))
        << r.output;
}

TEST(EndToEnd, NoDiscWithGameDescription) {
    if (!program_has_compiled_bios()) GTEST_SKIP() << "no compiled BIOS in this build";
    RunDir d("no_disc");
    d.add_shipped_bios();
    d.add_game_toml("disc = ", "# disc = ");
    auto r = d.run({"--headless"});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: no disc image selected; exiting.")) << r.output;
    EXPECT_TRUE(has(r.output, "Supply it on the command line:  ")) << r.output;
}

TEST(EndToEnd, DiscThatCannotBeMounted) {
    if (!program_has_compiled_bios()) GTEST_SKIP() << "no compiled BIOS in this build";
    RunDir d("unmountable");
    d.add_shipped_bios();
    // Readable but not a disc: a short file that holds no whole sector.
    write_file(d.dir / "junk.iso", "not a disc image");
    auto r = d.run({"--headless", "--disc", "junk.iso"});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "Disc Could Not Be Mounted: ")) << r.output;
}

TEST(EndToEnd, NetplayRequestIsRefused) {
    if (!program_has_compiled_bios()) GTEST_SKIP() << "no compiled BIOS in this build";
    RunDir d("netplay");
    d.add_shipped_bios();
    auto r = d.run({"--headless", "--netplay"});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: netplay refused")) << r.output;
    r = d.run({"--headless"}, {{"PSX_NETPLAY", "1"}, {"PSX_EXIT_HALT", "0"}});
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(has(r.output, "kelvane: netplay refused")) << r.output;
}
