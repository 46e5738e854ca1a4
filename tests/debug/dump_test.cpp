// The dump folder debug commands write into: which names are refused, and
// that neither a link planted at the folder nor one at a file name sends
// bytes outside it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "debug/dbg_dump.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

struct DumpFolder : ::testing::Test {
    fs::path root;
    void SetUp() override {
        root = fs::temp_directory_path() / ("dbg_dump_" + std::to_string(getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
        dbg_dump_set_folder(root / "debug_dumps");
    }
    void TearDown() override {
        dbg_dump_set_folder({});
        fs::remove_all(root);
    }
};

TEST_F(DumpFolder, NamesThatWouldLeaveTheFolderAreRefused) {
    const struct {
        const char* name;
        bool ok;
    } cases[] = {
        {"ram.bin", true},        {"event ring.json", true}, {".hidden", true},
        {"", false},              {".", false},              {"..", false},
        {"../escape", false},     {"/etc/passwd", false},    {"sub/dir.bin", false},
        {"a\\b", false},          {"tab\there", false},      {"del\x7f", false},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(dbg_dump_name_ok(c.name, &error), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_FALSE(error.empty()) << c.name;
        }
    }
    EXPECT_FALSE(dbg_dump_name_ok(nullptr, nullptr));
    EXPECT_FALSE(dbg_dump_name_ok(std::string(kDebugDumpNameMax + 1, 'a').c_str(), nullptr));
    EXPECT_TRUE(dbg_dump_name_ok(std::string(kDebugDumpNameMax, 'a').c_str(), nullptr));
}

TEST_F(DumpFolder, WritesWholeFilesIntoAPrivateFolder) {
    fs::path out;
    std::string error;
    ASSERT_TRUE(dbg_dump_write("ram.bin", "abc", 3, &out, &error)) << error;
    EXPECT_EQ(out, root / "debug_dumps" / "ram.bin");
    EXPECT_EQ(read_file(out), "abc");
    auto perms = fs::status(root / "debug_dumps").permissions();
    EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    ASSERT_TRUE(dbg_dump_write("ram.bin", "de", 2, nullptr, &error)) << error;
    EXPECT_EQ(read_file(out), "de");
    EXPECT_FALSE(dbg_dump_write("../x.bin", "x", 1, nullptr, &error));
    EXPECT_FALSE(fs::exists(root / "x.bin"));
}

TEST_F(DumpFolder, LinksNeverCarryAWriteOutside) {
    // A link planted in place of the folder is refused.
    fs::create_directories(root / "elsewhere");
    fs::create_directory_symlink(root / "elsewhere", root / "debug_dumps");
    std::string error;
    EXPECT_FALSE(dbg_dump_write("a.bin", "x", 1, nullptr, &error));
    EXPECT_FALSE(fs::exists(root / "elsewhere" / "a.bin"));
    // A link planted at a file name is replaced, its target left alone.
    fs::remove(root / "debug_dumps");
    fs::create_directory(root / "debug_dumps");
    write_file(root / "victim.txt", "keep");
    fs::create_symlink(root / "victim.txt", root / "debug_dumps" / "b.bin");
    ASSERT_TRUE(dbg_dump_write("b.bin", "new", 3, nullptr, &error)) << error;
    EXPECT_EQ(read_file(root / "victim.txt"), "keep");
    EXPECT_FALSE(fs::is_symlink(root / "debug_dumps" / "b.bin"));
    EXPECT_EQ(read_file(root / "debug_dumps" / "b.bin"), "new");
    // A plain file in place of the folder is refused.
    fs::remove_all(root / "debug_dumps");
    write_file(root / "debug_dumps", "file");
    EXPECT_FALSE(dbg_dump_resolve("c.bin", nullptr, &error));
}

}  // namespace
