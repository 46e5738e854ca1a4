#include "config/setup_paths.h"

#include "fixture.h"
#include "setup_fixture.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>

#include "config/setup_disc.h"

namespace fs = std::filesystem;

namespace {

// Without a module file name the executable's folder comes from $APPIMAGE or argv0.
class NoModuleFile : public ::testing::Test {
protected:
    void SetUp() override {
        setup_set_module_file_query([] { return std::string(); });
        const char* a = std::getenv("APPIMAGE");
        had_appimage_ = a != nullptr;
        if (a) saved_appimage_ = a;
        unsetenv("APPIMAGE");
    }
    void TearDown() override {
        setup_set_module_file_query(nullptr);
        if (had_appimage_) setenv("APPIMAGE", saved_appimage_.c_str(), 1);
        else unsetenv("APPIMAGE");
    }
    bool had_appimage_ = false;
    std::string saved_appimage_;
};

}  // namespace

TEST_F(NoModuleFile, ExeDirFallsBackToAppImageThenArgv0ThenDot) {
    EXPECT_EQ(setup_exe_dir("/games/x"), fs::path("/games"));
    EXPECT_EQ(setup_exe_dir(nullptr), fs::path("."));
    EXPECT_EQ(setup_exe_dir(""), fs::path("."));
    EXPECT_EQ(setup_exe_dir("rel/x"), fs::current_path() / "rel");
    setenv("APPIMAGE", "/opt/app/Kelvane.AppImage", 1);
    EXPECT_EQ(setup_exe_dir("/games/x"), fs::path("/opt/app"));
    setenv("APPIMAGE", "", 1);
    EXPECT_EQ(setup_exe_dir("/games/x"), fs::path("/games"));
    EXPECT_EQ(setup_exe_dir_fwd("/games/x"), fs::path("/games"));
    EXPECT_EQ(setup_exe_path("/games/x", "bios.cfg"), fs::path("/games/bios.cfg"));
}

TEST(SetupPaths, ModuleFileWinsOverArgv0) {
    TempDir dir;
    FakeExe exe(dir.path() / "bin/kelvane");
    EXPECT_EQ(setup_exe_dir("/elsewhere/x"), dir.path() / "bin");
}

TEST(SetupPaths, FindUpwardReturnsTheNearestHoldingDirectory) {
    TempDir dir;
    dir.write("a/tools/prepare_disc.py", "");
    fs::path file = dir.write("a/b/c/file.txt", "x");
    // A file start begins at its folder; the hit is the grandparent itself.
    EXPECT_EQ(setup_find_upward(file, "tools/prepare_disc.py"), dir.path() / "a");
    EXPECT_EQ(setup_find_upward(dir.path() / "a/b/c", "tools/prepare_disc.py"), dir.path() / "a");
    // A missing start begins at its parent.
    EXPECT_EQ(setup_find_upward(dir.path() / "a/b/missing", "tools"), dir.path() / "a");
    // Any kind of entry counts, and the nearest wins.
    fs::create_directories(dir.path() / "a/b/tools");
    EXPECT_EQ(setup_find_upward(file, "tools"), dir.path() / "a/b");
    EXPECT_EQ(setup_find_upward(file, "no-such-name-anywhere-x7q"), fs::path());
    // ".." parts do not make the walk revisit folders below the start.
    EXPECT_EQ(setup_find_upward(dir.path() / "a/b/c/..", "c"), dir.path() / "a/b");
}

TEST(SetupPaths, ResolveNearExe) {
    TempDir dir;
    FakeExe exe(dir.path() / "build/bin/kelvane");
    dir.write("build/bin/beside.toml", "");
    dir.write("game.toml", "");
    fs::path abs = dir.write("abs.toml", "");
    EXPECT_EQ(setup_resolve_near_exe(nullptr, nullptr), fs::path());
    EXPECT_EQ(setup_resolve_near_exe("", nullptr), fs::path());
    EXPECT_EQ(setup_resolve_near_exe(abs.c_str(), nullptr), abs);
    EXPECT_EQ(setup_resolve_near_exe("beside.toml", nullptr), dir.path() / "build/bin/beside.toml");
    EXPECT_EQ(setup_resolve_near_exe("game.toml", nullptr), dir.path() / "game.toml");
    EXPECT_EQ(setup_resolve_near_exe((dir.path() / "missing.toml").c_str(), nullptr), fs::path());
    EXPECT_EQ(setup_resolve_near_exe("missing-q9z.toml", nullptr), fs::path());
}

TEST(SetupPaths, BiosNameKeysAndCandidates) {
    struct Case {
        const char* path;
        const char* key;
    } keys[] = {
        {"scph1001.bin", "SCPH1001"},  {"PSX-scph1001.rom", "SCPH1001"}, {"scph-1001.rom", "1001"},
        {"dir/a-b-c.bin", "C"},        {"ends-.bin", ""},                {"noext", "NOEXT"},
    };
    for (const Case& c : keys) EXPECT_EQ(setup_bios_name_key(c.path), c.key) << c.path;

    EXPECT_TRUE(setup_is_bios_candidate("x/SCPH1001.BIN", "SCPH1001"));
    EXPECT_TRUE(setup_is_bios_candidate("x/scph1001.Rom", "SCPH1001"));
    EXPECT_FALSE(setup_is_bios_candidate("x/scph1001.BIN.bak", "SCPH1001"));
    EXPECT_FALSE(setup_is_bios_candidate("x/scph1001.img", "SCPH1001"));
    EXPECT_FALSE(setup_is_bios_candidate("x/scph1001-.bin", "SCPH1001"));
    EXPECT_FALSE(setup_is_bios_candidate("x/-.bin", ""));
}

TEST(SetupPaths, MatchBiosNameScansBesideAndInBiosFolder) {
    TempDir dir;
    fs::path rom = dir.write("bios/scph1001.rom", "x");
    dir.write("bios/scph1001.img", "x");
    // A missing file named by key is found in the "bios" folder beside it.
    EXPECT_EQ(setup_match_bios_name(dir.path() / "SCPH1001.BIN"), rom);
    // An existing file is returned as it is.
    EXPECT_EQ(setup_match_bios_name(rom), rom);
    // Nothing with that key: unchanged.
    EXPECT_EQ(setup_match_bios_name(dir.path() / "scph5501.bin"), dir.path() / "scph5501.bin");
    // An existing folder is looked up by its own name's key.
    fs::create_directories(dir.path() / "q/scph7001");
    fs::path hit = dir.write("q/bios/SCPH7001.BIN", "x");
    EXPECT_EQ(setup_match_bios_name(dir.path() / "q/scph7001"), hit);
}

TEST(SetupPaths, ResolveUserPathOrder) {
    TempDir dir;
    FakeExe exe(dir.path() / "build/bin/kelvane");
    fs::path rom = dir.write("build/bin/bios/scph1001.rom", "x");
    dir.write("build/bin/bios/scph-1001.rom", "x");

    EXPECT_EQ(setup_resolve_user_path("", nullptr), fs::path());
    // Missing configured file found through its key beside the executable.
    EXPECT_EQ(setup_resolve_user_path("bios/SCPH1001.BIN", nullptr), rom);
    EXPECT_EQ(setup_resolve_user_path("SCPH1001.BIN", nullptr), rom);
    // scph-1001.rom beside it has the key 1001, so only scph1001.rom answers.
    EXPECT_EQ(setup_resolve_user_path("bios/scph1001.bin", nullptr), rom);

    // A file in an ancestor, given relative.
    fs::path up = dir.write("shared/openbios.bin", "x");
    EXPECT_EQ(setup_resolve_user_path("shared/openbios.bin", nullptr), up);
    // The kelvane-v4 folder of an ancestor.
    fs::path v4 = dir.write("kelvane-v4/extra/img.bin", "x");
    EXPECT_EQ(setup_resolve_user_path("extra/img.bin", nullptr), v4);
    // An existing folder is returned made absolute.
    EXPECT_EQ(setup_resolve_user_path(dir.path() / "shared", nullptr), dir.path() / "shared");
    // Absolute and missing: unchanged. Relative and nowhere: unchanged.
    EXPECT_EQ(setup_resolve_user_path(dir.path() / "none.bin", nullptr), dir.path() / "none.bin");
    EXPECT_EQ(setup_resolve_user_path("nowhere-z8/none.bin", nullptr), fs::path("nowhere-z8/none.bin"));
}

// A choice file that is there but cannot be taken is said once, with its
// name and the reason, and reads as no choice.
TEST(SetupPaths, RefusedChoiceFilesAreNamedOnce) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& cfg)> make;
        std::string reason;  // after "<path>"
    };
    const Case cases[] = {
        {"FIFO", [](auto& cfg) { ::mkfifo(cfg.c_str(), 0600); }, ": not a regular file"},
        {"link to /dev/zero", [](auto& cfg) { fs::create_symlink("/dev/zero", cfg); }, ": not a regular file"},
        {"over 64 KiB", [](auto& cfg) { std::ofstream(cfg) << std::string(65 * 1024, 'x'); },
         ": 66560 bytes, more than the 65536"},
        {"one 60,000-byte line", [](auto& cfg) { std::ofstream(cfg) << std::string(60000, 'x') << "\n"; },
         ": line 1 has 60000 bytes, more than the 4095 of a path"},
        {"NUL in the name", [](auto& cfg) { std::ofstream(cfg) << std::string("/a\0b.bin\n", 9); },
         ": line 1 holds a NUL byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        FakeExe exe(dir.path() / "kelvane");
        const fs::path cfg = dir.path() / "disc.cfg";
        c.make(cfg);
        testing::internal::CaptureStderr();
        EXPECT_EQ(setup_read_cfg_line(nullptr, "disc.cfg"), fs::path());
        const std::vector<fs::path> set = setup_read_disc_set_cfg(nullptr);
        EXPECT_TRUE(set.empty() || (set.size() == 1 && set[0].empty()));
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string said = "kelvane: WARNING: " + cfg.string() + c.reason;
        EXPECT_NE(err.find(said), std::string::npos) << err;
        EXPECT_EQ(err.find(said), err.rfind(said)) << "said once\n" << err;
    }
    // A missing file is no choice, without a word.
    TempDir dir;
    FakeExe exe(dir.path() / "kelvane");
    testing::internal::CaptureStderr();
    EXPECT_EQ(setup_read_cfg_line(nullptr, "disc.cfg"), fs::path());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(SetupPaths, CfgLinesReadFirstLineOnlyAndWriteOneLine) {
    TempDir dir;
    FakeExe exe(dir.path() / "kelvane");
    EXPECT_EQ(setup_read_cfg_line(nullptr, "bios.cfg"), fs::path());

    dir.write("bios.cfg", "/x/scph1001.bin\r\n\r\nsecond\n");
    EXPECT_EQ(setup_read_cfg_line(nullptr, "bios.cfg"), fs::path("/x/scph1001.bin"));
    dir.write("bios.cfg", "\nlater text\n");
    EXPECT_EQ(setup_read_cfg_line(nullptr, "bios.cfg"), fs::path());
    dir.write("bios.cfg", "  spaced path  \r\r");
    EXPECT_EQ(setup_read_cfg_line(nullptr, "bios.cfg"), fs::path("  spaced path  "));
    dir.write("bios.cfg", "no line end");
    EXPECT_EQ(setup_read_cfg_line(nullptr, "bios.cfg"), fs::path("no line end"));

    setup_write_cfg_line(nullptr, "disc.cfg", "/games/my disc.bin");
    EXPECT_EQ(dir.read("disc.cfg"), "/games/my disc.bin\n");
    EXPECT_EQ(setup_read_cfg_line(nullptr, "disc.cfg"), fs::path("/games/my disc.bin"));
    // As long a path as a picker takes is read back whole.
    const std::string longest = "/" + std::string(4090, 'd') + ".bin";
    ASSERT_EQ(longest.size(), 4095u);
    setup_write_cfg_line(nullptr, "disc.cfg", longest);
    EXPECT_EQ(setup_read_cfg_line(nullptr, "disc.cfg"), fs::path(longest));

    // A folder that cannot hold the file: nothing written, nothing thrown.
    FakeExe gone(dir.path() / "missing-dir/kelvane");
    setup_write_cfg_line(nullptr, "disc.cfg", "/x");
    EXPECT_FALSE(fs::exists(dir.path() / "missing-dir"));
}

// A choice file that cannot be written (its folder is a file, the disk is
// full; the tests run as root, so a file-size limit stands for the full
// disk) keeps the old file and says once which file, which step and why.
TEST(SetupPaths, AChoiceFileThatCannotBeWrittenSaysWhyOnce) {
    TempDir dir;
    FakeExe exe(dir.path() / "kelvane");
    dir.write("blocker", "a file, not a folder\n");
    const std::string old_line = "/games/old disc.cue\n";
    const std::string big(4096, 'x');
    const std::string efbig = std::string("cannot write (") + std::strerror(EFBIG) + ")";
    const std::string enotdir = std::string("cannot create a temporary file (") + std::strerror(ENOTDIR) + ")";
    struct Case {
        const char* name;
        fs::path file;
        rlim_t limit;  // RLIM_INFINITY: none
        std::function<bool()> write;
        std::string why;
    } cases[] = {
        {"disc.cfg, disk full", dir.path() / "disc.cfg", 1024,
         [&] { return setup_write_cfg_line(nullptr, "disc.cfg", "/games/" + big + ".cue"); }, efbig},
        {"bios.cfg, disk full", dir.path() / "bios.cfg", 1024,
         [&] { return setup_write_cfg_line(nullptr, "bios.cfg", "/bios/" + big + ".bin"); }, efbig},
        {"disc set, disk full", dir.path() / "disc.cfg", 1024,
         [&] { return setup_write_cfg_file(dir.path() / "disc.cfg", "/a.cue\n/" + big + ".cue"); }, efbig},
        {"disc set, folder is a file", dir.path() / "blocker" / "disc.cfg", RLIM_INFINITY,
         [&] { return setup_write_cfg_file(dir.path() / "blocker" / "disc.cfg", "/a.cue"); }, enotdir},
        {"emptied set, folder is a file", dir.path() / "blocker" / "disc.cfg", RLIM_INFINITY,
         [&] { return setup_write_cfg_file(dir.path() / "blocker" / "disc.cfg", "", true); }, ""},
        {"emptied set, no file there to remove", dir.path() / "empty" / "disc.cfg", RLIM_INFINITY,
         [&] { return setup_write_cfg_file(dir.path() / "empty" / "disc.cfg", ""); }, ""},
    };
    fs::create_directory(dir.path() / "empty");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        if (c.file.parent_path() == dir.path()) dir.write(c.file.filename(), old_line);
        struct rlimit old {};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit cut = old;
        cut.rlim_cur = c.limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &cut), 0);
        testing::internal::CaptureStderr();
        const bool written = c.write();
        const std::string err = testing::internal::GetCapturedStderr();
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);
        if (c.why.empty()) {
            // Nothing there to empty: nothing to say.
            EXPECT_TRUE(written);
            EXPECT_EQ(err, "");
            continue;
        }
        EXPECT_FALSE(written);
        EXPECT_EQ(err, "kelvane: " + c.file.string() + " not written: " + c.why +
                           "; the choice it held is kept as it was\n");
        if (c.file.parent_path() == dir.path()) {
            EXPECT_EQ(dir.read(c.file.filename()), old_line);
        }
    }
}

// A device, a FIFO, a socket or a folder at a choice file's name, or at
// the end of a link there, is the player's: no writer of choices replaces
// or removes it, and each says once which file, what stands there and that
// the choice is not kept.
TEST(SetupPaths, AChoiceFileNameWhereNoFileCanGoIsLeftAsItIs) {
    TempDir dir;
    FakeExe exe(dir.path() / "kelvane");
    std::string not_made;
    const std::vector<InTheWay> ways = InTheWay::make_all(dir.path(), &not_made);
    ASSERT_EQ(not_made, "");
    const struct {
        const char* name;
        std::function<bool(const fs::path&)> write;
    } writers[] = {
        {"one line", [](const fs::path& p) { return setup_write_cfg_line(nullptr, p.filename().c_str(), "/a.cue"); }},
        {"a set", [](const fs::path& p) { return setup_write_cfg_file(p, "/a.cue\n/b.cue"); }},
        {"emptied", [](const fs::path& p) { return setup_write_cfg_file(p, ""); }},
        {"emptied in a folder not the program's", [](const fs::path& p) { return setup_write_cfg_file(p, "", true); }},
    };
    for (const InTheWay& w : ways) {
        for (const auto& writer : writers) {
            SCOPED_TRACE(w.label + ", " + writer.name);
            testing::internal::CaptureStderr();
            EXPECT_FALSE(writer.write(w.path));
            EXPECT_EQ(testing::internal::GetCapturedStderr(),
                      "kelvane: " + w.path.string() + " not written: " + w.refusal + " and the choice is not kept\n");
            EXPECT_TRUE(w.still_there());
        }
    }
}

TEST(SetupPaths, CheckedExistenceThrowsOnlyForRealFailures) {
    TempDir dir;
    fs::create_symlink("loop", dir.path() / "loop");
    EXPECT_FALSE(setup_path_exists(dir.path() / "loop"));
    EXPECT_THROW(setup_path_exists_checked(dir.path() / "loop"), fs::filesystem_error);
    EXPECT_FALSE(setup_path_exists_checked(dir.path() / "missing"));
    dir.write("file", "x");
    EXPECT_FALSE(setup_path_exists_checked(dir.path() / "file/below"));
    EXPECT_TRUE(setup_path_exists_checked(dir.path() / "file"));
}
