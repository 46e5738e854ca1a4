#include "platform/file_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_files.h"

namespace fs = std::filesystem;

namespace {

fs::path temp_dir() {
    const char* base = std::getenv("KELVANE_TEST_TMP");
    fs::path dir = fs::path(base ? base : "/tmp") / ("file_read_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir;
}

}  // namespace

TEST(FileRead, ReadsRegularFilesWithinTheCap) {
    const fs::path p = temp_dir() / "ok.bin";
    std::ofstream(p, std::ios::binary) << "hello";
    std::vector<uint8_t> bytes;
    std::string text, error;
    ASSERT_TRUE(platform_read_file(p, 5, &bytes, &error)) << error;
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "hello");
    ASSERT_TRUE(platform_read_text_file(p, 100, &text, &error)) << error;
    EXPECT_EQ(text, "hello");
    // One byte over the cap is refused before anything is read.
    EXPECT_FALSE(platform_read_file(p, 4, &bytes, &error));
    EXPECT_NE(error.find("5 bytes, more than the 4 allowed"), std::string::npos) << error;
}

// Every kind that is no regular file is refused at once and named for what
// it is, the socket (which no open reaches) as the kinds that open are; a
// missing name says the open's reason.
TEST(FileRead, RefusesWhatIsNotARegularFileWithoutBlocking) {
    const fs::path dir = temp_dir() / "kinds";
    fs::remove_all(dir);
    fs::create_directories(dir);
    struct Case {
        fs::path path;
        std::string says;
    };
    std::vector<Case> cases = {{dir / "missing", "cannot open (No such file or directory)"}};
    for (const NotARegularFile& k : kNotRegularFiles) {
        ASSERT_TRUE(k.make(dir / k.name)) << k.name;
        cases.push_back({dir / k.name, k.reason});
    }
    for (const Case& c : cases) {
        std::string text, error;
        EXPECT_FALSE(platform_read_text_file(c.path, 1 << 20, &text, &error)) << c.path;
        EXPECT_EQ(error, c.path.string() + ": " + c.says);
        EXPECT_TRUE(text.empty());
    }
}

TEST(FileRead, OpenRegularGivesABlockingDescriptorAndItsSize) {
    const fs::path p = temp_dir() / "fd.bin";
    std::ofstream(p, std::ios::binary) << "0123456789";
    uint64_t size = 0;
    std::string error;
    const int fd = platform_open_regular(p, 100, &size, &error);
    ASSERT_GE(fd, 0) << error;
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    char buf[8] = {};
    EXPECT_EQ(platform_pread_all(fd, buf, 4, 6), 4);
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_EQ(platform_pread_all(fd, buf, 8, 8), 2);  // short only at the end
    ::close(fd);
}
