/*
 * Checks the running program's path and directory against each other and the kernel's
 * /proc/self/exe.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

TEST(Paths, ExecutablePathAndDirectoryNameThisProgram) {
    const std::string& exe = platform_exe_path();
    // Fatal, because front() on an empty string is undefined.
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe.front(), '/');
    EXPECT_EQ(fs::path(exe).filename(), "test_platform");
    // Compares the files reached, not the spelling of their paths.
    EXPECT_TRUE(fs::equivalent(exe, "/proc/self/exe"));
    const std::string& dir = platform_exe_dir();
    EXPECT_EQ(fs::path(dir), fs::path(exe).parent_path());
    EXPECT_NE(dir.back(), '/');
    EXPECT_EQ(&platform_exe_path(), &exe);  // computed once
}

}  // namespace
