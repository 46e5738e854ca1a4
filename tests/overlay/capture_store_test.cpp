// Where the capture store lives: the environment over KEY=VALUE files, the
// files of the project root before the one beside the program, and nothing
// from folders above the program.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "overlay/overlay_capture_store.h"

namespace fs = std::filesystem;

namespace {

struct Layout {
    fs::path top, root, exe;
    Layout() {
        top = fs::temp_directory_path() / ("kelvane_store_" + std::to_string(::getpid()));
        fs::remove_all(top);
        root = top / "project";
        exe = top / "install" / "bin";
        fs::create_directories(root);
        fs::create_directories(exe);
    }
    ~Layout() {
        ::unsetenv("PSX_OVERLAY_CAPTURES");
        ::unsetenv("PSX_OVERLAY_CAPTURE_ROOT");
        fs::remove_all(top);
    }
};

}  // namespace

TEST(CaptureStore, EnvironmentFilesAndDefaultsInOrder) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;    // variable -> value
        std::map<std::string, std::string> files;  // path below top -> text
        std::string game;
        std::string expect;  // below top
    };
    const std::vector<Case> cases = {
        {"nothing: beside the program", {}, {}, "KD", "install/bin/overlay_captures.json"},
        {"environment, relative to the project root", {{"PSX_OVERLAY_CAPTURES", "caps/c.json"}}, {}, "",
         "project/caps/c.json"},
        {"the store wins over the root", {{"PSX_OVERLAY_CAPTURES", "a.json"}, {"PSX_OVERLAY_CAPTURE_ROOT", "r"}},
         {}, "KD", "project/a.json"},
        {"environment root: one folder per game", {{"PSX_OVERLAY_CAPTURE_ROOT", "r"}}, {}, "KD",
         "project/r/KD/overlay_captures.json"},
        {"the environment is never mixed with a file", {{"PSX_OVERLAY_CAPTURE_ROOT", "r"}},
         {{"project/.env", "PSX_OVERLAY_CAPTURES=f.json\n"}}, "KD", "project/r/KD/overlay_captures.json"},
        {"an empty variable counts as absent", {{"PSX_OVERLAY_CAPTURES", ""}},
         {{"project/.env", "PSX_OVERLAY_CAPTURES=f.json\n"}}, "", "project/f.json"},
        {".kelvane.env before .env", {},
         {{"project/.kelvane.env", "PSX_OVERLAY_CAPTURES=k.json\n"}, {"project/.env", "PSX_OVERLAY_CAPTURES=e.json\n"}},
         "", "project/k.json"},
        {"an empty value goes on to the next file", {},
         {{"project/.kelvane.env", "PSX_OVERLAY_CAPTURES=\n"}, {"project/.env", "PSX_OVERLAY_CAPTURES=e.json\n"}},
         "", "project/e.json"},
        {"beside the program, relative to that file", {},
         {{"install/bin/.kelvane.env", "PSX_OVERLAY_CAPTURES=x/c.json\n"}}, "", "install/bin/x/c.json"},
        {"no .env beside the program", {}, {{"install/bin/.env", "PSX_OVERLAY_CAPTURES=x.json\n"}}, "",
         "install/bin/overlay_captures.json"},
        {"nothing from the program's parent folder", {},
         {{"install/.kelvane.env", "PSX_OVERLAY_CAPTURES=up.json\n"}}, "", "install/bin/overlay_captures.json"},
        {"quotes, spaces, comments, CRLF and the last line win", {},
         {{"project/.env", "# c\r\n  PSX_OVERLAY_CAPTURES = \"q 1.json\" \r\nPSX_OVERLAY_CAPTURES='q2.json'\r\n"}},
         "", "project/q2.json"},
        {"an opening quote alone stays", {}, {{"project/.env", "PSX_OVERLAY_CAPTURES=\"half.json\n"}}, "",
         "project/\"half.json"},
        {"export prefix and lower case are other keys", {},
         {{"project/.env", "export PSX_OVERLAY_CAPTURES=a.json\npsx_overlay_captures=b.json\n"}}, "",
         "install/bin/overlay_captures.json"},
        {"a root in a file, relative to that file", {}, {{"project/.env", "PSX_OVERLAY_CAPTURE_ROOT=caps\n"}},
         "KD", "project/caps/KD/overlay_captures.json"},
        {"a game id never leaves the root", {}, {{"project/.env", "PSX_OVERLAY_CAPTURE_ROOT=caps\n"}}, "../x",
         "project/caps/.._x/overlay_captures.json"},
        {"no game id", {}, {{"project/.env", "PSX_OVERLAY_CAPTURE_ROOT=caps\n"}}, "",
         "project/caps/UNKNOWN/overlay_captures.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Layout l;
        for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
        for (const auto& [p, text] : c.files) std::ofstream(l.top / p, std::ios::binary) << text;
        const std::string got = overlay_capture_store_path(l.root.string(), l.exe.string(), c.game);
        EXPECT_EQ(got, (l.top / c.expect).string());
        // The store's folder exists afterwards.
        EXPECT_TRUE(fs::is_directory(fs::path(got).parent_path()));
    }
}

TEST(CaptureStore, AnAbsoluteValueStandsAloneAndAFolderThatCannotBeMadeFallsBack) {
    Layout l;
    const fs::path absolute = l.top / "elsewhere" / "s.json";
    ::setenv("PSX_OVERLAY_CAPTURES", absolute.c_str(), 1);
    EXPECT_EQ(overlay_capture_store_path(l.root.string(), l.exe.string(), ""), absolute.string());
    std::ofstream(l.top / "blocker") << "a file";
    ::setenv("PSX_OVERLAY_CAPTURES", (l.top / "blocker" / "s.json").c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(overlay_capture_store_path(l.root.string(), l.exe.string(), ""),
              (l.exe / "overlay_captures.json").string());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("kelvane: cannot create overlay capture store"),
              std::string::npos);
    EXPECT_EQ(overlay_resolve_relative("/base", "/abs/x"), "/abs/x");
    EXPECT_EQ(overlay_resolve_relative("/base", "rel/x"), "/base/rel/x");
}
