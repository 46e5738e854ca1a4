/*
 * Tests the upward search from a game.toml path to the project root, and the check that a
 * configured path is relative and stays inside the project. The search tests build a small tree in
 * a TempDir, place a marker in it and compare the directory returned. The path check runs from a
 * table that pairs each text with the exception message it must cause, or null for none.
 */
#include "config/project_root.h"

#include "fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace fs = std::filesystem;

TEST(ProjectRoot, MarkerInGameTomlDirectoryIsTheRoot) {
    TempDir dir;
    fs::path game = dir.write("game.toml", "");
    EXPECT_EQ(cfg_find_project_root(game), dir.path());
}

TEST(ProjectRoot, EachMarkerKindCountsAndTheNearestWins) {
    // The markers are empty files, so their presence alone must be enough. With the top left
    // unmarked, a search that missed proj would fall back to c, the directory of game.toml.
    for (const char* marker : {".gitignore", "CMakeLists.txt", ".git"}) {
        TempDir dir(false);
        dir.write(fs::path("proj") / marker, "");
        fs::path game = dir.write("proj/a/b/c/game.toml", "");
        EXPECT_EQ(cfg_find_project_root(game), dir.path() / "proj") << marker;
    }
    TempDir dir;  // marker at the top, and a nearer one below it
    dir.write("sub/CMakeLists.txt", "");
    fs::path game = dir.write("sub/x/game.toml", "");
    EXPECT_EQ(cfg_find_project_root(game), dir.path() / "sub");
}

TEST(ProjectRoot, MarkerAsDirectoryCounts) {
    TempDir dir(false);
    fs::create_directories(dir.path() / "p/.git");
    fs::path game = dir.write("p/q/game.toml", "");
    EXPECT_EQ(cfg_find_project_root(game), dir.path() / "p");
}

TEST(ProjectRoot, SearchLooksAtEightDirectoriesOnly) {
    TempDir dir;  // marker at the top
    // The file's own directory is the first one looked at: 7, 6, 5, 4, 3, 2, 1 and the top make
    // eight. One level deeper the top would be the ninth, so the result falls back to the file's
    // directory.
    fs::path seven = dir.write("1/2/3/4/5/6/7/game.toml", "");
    EXPECT_EQ(cfg_find_project_root(seven), dir.path());
    fs::path eight = dir.write("1/2/3/4/5/6/7/8/game.toml", "");
    EXPECT_EQ(cfg_find_project_root(eight), dir.path() / "1/2/3/4/5/6/7/8");
}

TEST(ProjectRoot, RelativePathIsMadeAbsolute) {
    TempDir dir;
    dir.write("sub/game.toml", "");
    const fs::path old = fs::current_path();
    // The search must run while the relative name resolves to sub. The working directory belongs
    // to the whole process, so it is restored before the check.
    fs::current_path(dir.path() / "sub");
    fs::path root = cfg_find_project_root("game.toml");
    fs::current_path(old);
    EXPECT_EQ(root, dir.path());
}

TEST(ProjectRoot, StopsAtFileSystemRoot) {
    // Nothing at "/" is a marker on this machine's test images; the search
    // must end without error and fall back to the file's directory.
    if (fs::exists("/.git") || fs::exists("/.gitignore") || fs::exists("/CMakeLists.txt")) GTEST_SKIP();
    EXPECT_EQ(cfg_find_project_root("/game.toml"), fs::path("/"));
}

TEST(ProjectRelativePath, Cases) {
    const std::string name = "runtime.overlay_capture_persist_dir";
    // A component is refused when it is exactly "..", with slash or backslash as separator:
    // "a/../b" fails although it would resolve inside, while "..x/y" passes.
    struct Case {
        // A std::string, because the last row holds a NUL that a plain C string would end at.
        std::string text;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"", nullptr},
        {"captures/history", nullptr},
        {"./captures", nullptr},
        {".../x", nullptr},
        {"..x/y", nullptr},
        {"a/b..", nullptr},
        {"/abs", " must be project-relative"},
        {"\\\\server\\share", " must be project-relative"},
        {"C:", " must be project-relative"},
        {"c:rel", " must be project-relative"},
        {"D:\\x", " must be project-relative"},
        {"..", " must stay inside the project"},
        {"../x", " must stay inside the project"},
        {"a/../b", " must stay inside the project"},
        {"a\\..\\b", " must stay inside the project"},
        {"a/..", " must stay inside the project"},
        {std::string("a\0b", 3), " must not contain a NUL byte"},
    };
    for (const Case& c : cases) {
        if (!c.error) {
            EXPECT_NO_THROW(cfg_check_project_relative_path(c.text, name)) << c.text;
            continue;
        }
        try {
            cfg_check_project_relative_path(c.text, name);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), name + c.error) << c.text;
        }
    }
}
