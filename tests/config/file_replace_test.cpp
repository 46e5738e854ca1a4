#include "config/file_replace.h"

#include "fixture.h"
#include "test_files.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

// A configuration file's name is followed when it is a link: a link to a
// regular file has that file replaced and stays a link; a link to nothing
// is replaced by the file, as before. What is no file to replace (a device,
// a FIFO, a socket, a directory, or a link to one) is refused, named by the
// name given, and left as it is.
TEST(CfgReplaceFile, FollowsALinkToAFileAndLeavesWhatIsNoFileAlone) {
    TempDir dir;
    dir.write("settings.real", "old\n");
    fs::create_symlink("settings.real", dir.path() / "settings.toml");
    std::string error;
    ASSERT_TRUE(cfg_replace_file(dir.path() / "settings.toml", "new\n", &error)) << error;
    EXPECT_TRUE(fs::is_symlink(dir.path() / "settings.toml"));
    EXPECT_EQ(dir.read("settings.real"), "new\n");

    fs::create_symlink("gone.cfg", dir.path() / "disc.cfg");
    ASSERT_TRUE(cfg_replace_file(dir.path() / "disc.cfg", "/a.cue\n", &error)) << error;
    EXPECT_FALSE(fs::is_symlink(dir.path() / "disc.cfg"));
    EXPECT_EQ(dir.read("disc.cfg"), "/a.cue\n");
    EXPECT_FALSE(fs::exists(dir.path() / "gone.cfg"));

    std::string not_made;
    const std::vector<InTheWay> ways = InTheWay::make_all(dir.path(), &not_made);
    ASSERT_EQ(not_made, "");
    for (const InTheWay& w : ways) {
        SCOPED_TRACE(w.label);
        EXPECT_FALSE(cfg_replace_file(w.path, "x\n", &error));
        EXPECT_EQ(error, w.path.string() + ": " + w.refusal);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(cfg_replace_file(w.path, "x\n"));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "kelvane: " + w.path.string() + " not written: " + w.refusal + "\n");
        EXPECT_TRUE(w.still_there());
    }
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().string().find(".tmp."), std::string::npos) << e.path();
}
