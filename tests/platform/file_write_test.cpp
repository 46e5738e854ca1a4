#include "platform/file_read.h"
#include "platform/file_write.h"
#include "test_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path fresh_dir(const std::string& name) {
    const char* base = std::getenv("KELVANE_TEST_TMP");
    fs::path dir = fs::path(base ? base : "/tmp") / ("file_write_" + std::to_string(::getpid())) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t entries(const fs::path& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

}  // namespace

TEST(FileWrite, ReplacesAPlantedLinkInsteadOfWritingThroughIt) {
    const fs::path dir = fresh_dir("link");
    const fs::path victim = dir / "victim", name = dir / "report.json";
    std::ofstream(victim) << "precious";
    fs::create_symlink(victim, name);
    std::string error;
    ASSERT_TRUE(platform_replace_file(name, "new\n", &error)) << error;
    EXPECT_EQ(slurp(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(name));
    EXPECT_EQ(slurp(name), "new\n");
    EXPECT_EQ(entries(dir), 2u);  // no temporary left behind

    // A regular file keeps its permissions across the replacement.
    ::chmod(name.c_str(), 0640);
    ASSERT_TRUE(platform_replace_file(name, "again", &error)) << error;
    struct stat st {};
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(slurp(name), "again");

    // A name that cannot be written fails with a reason and leaves nothing.
    EXPECT_FALSE(platform_replace_file(dir / "missing_dir" / "x", "data", &error));
    EXPECT_NE(error.find("cannot create a temporary file"), std::string::npos) << error;
    EXPECT_EQ(entries(dir), 2u);
}

// A device, a FIFO, a socket or a directory at the name, or at the end of
// a link there, is no file to replace: the write is refused with what
// stands there (said once when no reason is asked for), nothing there
// changes, the step before the rename never runs and no temporary is left.
// A link to a regular file and a link to nothing are replaced as ever.
TEST(FileWrite, WhatIsNoFileToReplaceIsLeftAsItIs) {
    const fs::path dir = fresh_dir("in_the_way");
    std::string not_made;
    const std::vector<InTheWay> ways = InTheWay::make_all(dir, &not_made);
    ASSERT_EQ(not_made, "");
    const size_t before = entries(dir);
    for (const InTheWay& w : ways) {
        SCOPED_TRACE(w.label);
        EXPECT_STREQ(platform_write_refusal(w.path.c_str()), w.refusal.c_str());
        std::string error;
        bool stepped = false;
        const auto step = [&] { return stepped = true; };
        EXPECT_FALSE(platform_replace_file(w.path, "new", 3, step, &error));
        EXPECT_EQ(error, w.path.string() + ": " + w.refusal);
        EXPECT_FALSE(stepped);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(platform_replace_file(w.path, std::string("new")));
        EXPECT_FALSE(platform_replace_file(w.path, std::string("again")));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "kelvane: " + w.path.string() + " not written: " + w.refusal + "\n");
        EXPECT_TRUE(w.still_there());
        EXPECT_EQ(entries(dir), before);  // no temporary left behind
    }

    std::ofstream(dir / "precious") << "precious";
    fs::create_symlink("precious", dir / "link-file");
    fs::create_symlink("gone", dir / "link-nothing");
    for (const char* name : {"link-file", "link-nothing"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(platform_write_refusal((dir / name).c_str()), nullptr);
        std::string error;
        ASSERT_TRUE(platform_replace_file(dir / name, "new\n", &error)) << error;
        EXPECT_FALSE(fs::is_symlink(dir / name));
        EXPECT_EQ(slurp(dir / name), "new\n");
    }
    EXPECT_EQ(slurp(dir / "precious"), "precious");
    EXPECT_FALSE(fs::exists(dir / "gone"));
}

// What comes to stand at the name while the data goes to disk is looked at
// again right before the rename.
TEST(FileWrite, AFifoMadeDuringTheWriteIsLeftAsItIs) {
    const fs::path dir = fresh_dir("late_fifo");
    const fs::path name = dir / "card1.mcd";
    std::ofstream(name) << "old";
    const auto plant = [&] { return fs::remove(name) && ::mkfifo(name.c_str(), 0600) == 0; };
    std::string error;
    EXPECT_FALSE(platform_replace_file(name, "new", 3, plant, &error));
    EXPECT_EQ(error, name.string() + ": it is a FIFO, not a regular file, so it is left as it is");
    EXPECT_EQ(fs::symlink_status(name).type(), fs::file_type::fifo);
    EXPECT_EQ(entries(dir), 1u);  // no temporary left behind
}

// The step before the rename sees the old file still in place and the new
// content complete beside it; a refusal there replaces nothing.
TEST(FileWrite, StepBeforeTheRename) {
    const fs::path dir = fresh_dir("before");
    const fs::path name = dir / "slot.pst";
    std::ofstream(name) << "old";
    std::string error;
    for (const bool go_on : {false, true}) {
        std::string seen_at_name, seen_beside;
        const auto step = [&] {
            seen_at_name = slurp(name);
            for (const auto& e : fs::directory_iterator(dir))
                if (e.path() != name) seen_beside = slurp(e.path());
            return go_on;
        };
        EXPECT_EQ(platform_replace_file(name, "new", 3, step, &error), go_on) << error;
        EXPECT_EQ(seen_at_name, "old");
        EXPECT_EQ(seen_beside, "new");
        EXPECT_EQ(slurp(name), go_on ? "new" : "old");
        EXPECT_EQ(entries(dir), 1u);  // no temporary left behind
    }
}

TEST(FileWrite, MoveAsideKeepsEveryEarlierCopy) {
    const fs::path dir = fresh_dir("aside");
    const fs::path file = dir / "settings.toml";
    const char* expected[] = {"settings.toml.bad", "settings.toml.bad.1", "settings.toml.bad.2"};
    for (int i = 0; i < 3; ++i) {
        std::ofstream(file) << "broken " << i;
        const fs::path moved = platform_move_aside(file, ".bad");
        EXPECT_EQ(moved, dir / expected[i]);
        EXPECT_FALSE(fs::exists(file));
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(slurp(dir / expected[i]), "broken " + std::to_string(i));
    EXPECT_TRUE(platform_move_aside(dir / "absent", ".bad").empty());
}

TEST(FileRead, NotRegularReasonSaysWhatThePathIs) {
    const fs::path dir = fresh_dir("kinds");
    const fs::path fifo = dir / "fifo", file = dir / "file", zero = dir / "zero";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(file) << "x";
    fs::create_symlink("/dev/zero", zero);
    EXPECT_EQ(platform_not_regular_reason(file), "");
    EXPECT_EQ(platform_not_regular_reason(dir), "a directory");
    EXPECT_EQ(platform_not_regular_reason(fifo), "a pipe (FIFO)");
    EXPECT_EQ(platform_not_regular_reason(zero), "a character device");
    EXPECT_EQ(platform_not_regular_reason(dir / "none"), "does not exist");
    EXPECT_EQ(platform_not_regular_reason(file / "below"), "does not exist");
}

// After a run was killed mid-write, the next start removes the temporaries
// of this program's naming whose process is gone, and nothing else.
TEST(FileWrite, StaleTemporariesOfDeadRunsAreRemoved) {
    const fs::path dir = fresh_dir("stale");
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string dead = std::to_string(child), alive = std::to_string(::getppid()),
                      own = std::to_string(::getpid());
    const std::vector<std::string> gone = {"card1.mcd.tmp." + dead + ".3", "state_1_slot00.pst.tmp" + dead,
                                           "state_1_slot00.thumb.tmp" + dead, "settings.toml.tmp." + dead + ".0"};
    const std::vector<std::string> kept = {"card2.mcd.tmp." + alive + ".1", "card2.mcd.tmp." + own + ".2",
                                           "notes.tmp.abc.1", ".tmp." + dead + ".1", "card1.mcd", "x.pst.tmp",
                                           "game.options.tmp" + dead};
    for (const auto& n : gone) std::ofstream(dir / n) << "partial";
    for (const auto& n : kept) std::ofstream(dir / n) << "keep";
    fs::create_directory(dir / ("folder.tmp." + dead + ".1"));
    fs::create_symlink(dir / "card1.mcd", dir / ("link.tmp." + dead + ".1"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(platform_remove_stale_temporaries(dir), int(gone.size()));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("kelvane: removed 4 temporary file(s)"), std::string::npos);
    for (const auto& n : gone) EXPECT_FALSE(fs::exists(dir / n)) << n;
    for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir / n)) << n;
    EXPECT_TRUE(fs::is_directory(dir / ("folder.tmp." + dead + ".1")));
    EXPECT_TRUE(fs::is_symlink(dir / ("link.tmp." + dead + ".1")));
    EXPECT_EQ(platform_remove_stale_temporaries(dir), 0);

    // In a folder shared with others only this writer's form, of a name the
    // caller owns, and the fixed names go: older save files' forms carry no
    // name to judge, so they stay whatever the caller accepts.
    const fs::path shared = fresh_dir("stale_shared");
    const std::vector<std::string> ours_gone = {"psx_crash.txt.tmp." + dead + ".0", "fixed.tmp"};
    const std::vector<std::string> shared_kept = {"notes.txt.tmp." + dead + ".0", "state_1_slot00.pst.tmp" + dead,
                                                  "state_1_slot00.thumb.tmp" + dead};
    for (const auto& n : ours_gone) std::ofstream(shared / n) << "partial";
    for (const auto& n : shared_kept) std::ofstream(shared / n) << "keep";
    std::vector<std::string> asked;
    const auto ours = [&](const std::string& name) {
        asked.push_back(name);
        return name != "notes.txt";
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(platform_remove_stale_temporaries(shared, ours, {"fixed.tmp"}), int(ours_gone.size()));
    testing::internal::GetCapturedStderr();
    for (const auto& n : ours_gone) EXPECT_FALSE(fs::exists(shared / n)) << n;
    for (const auto& n : shared_kept) EXPECT_TRUE(fs::exists(shared / n)) << n;
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"notes.txt", "psx_crash.txt"}));
}
