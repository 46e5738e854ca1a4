// Temporary directories for configuration tests. Each one carries its own
// project-root marker so that root searches stop inside it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

class TempDir {
public:
    explicit TempDir(bool marker = true) {
        const char* base = std::getenv("KELVANE_TEST_TMP");
        std::filesystem::path root = base && *base ? base : std::filesystem::temp_directory_path();
        std::random_device rd;
        for (;;) {
            path_ = root / ("config-" + std::to_string(rd()) + std::to_string(rd()));
            std::error_code ec;
            std::filesystem::create_directories(root, ec);
            if (std::filesystem::create_directory(path_, ec)) break;
        }
        if (marker) write(".git", "");
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Neither call waits on what is no regular file (a pipe left where a
    // file belongs would hold the test until ctest's timeout): the write
    // fails the test, the read gives a text saying so.
    std::filesystem::path write(const std::filesystem::path& rel, const std::string& data) const {
        std::filesystem::path p = path_ / rel;
        std::filesystem::create_directories(p.parent_path());
        std::error_code ec;
        const auto type = std::filesystem::status(p, ec).type();
        if (type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::regular) {
            ADD_FAILURE() << p << " is no regular file: not written";
            return p;
        }
        std::ofstream out(p, std::ios::binary);
        out << data;
        return p;
    }

    std::string read(const std::filesystem::path& rel) const {
        const std::filesystem::path p = path_ / rel;
        const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return "";
        struct stat st {};
        std::string text;
        if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            text = "[test: " + p.string() + " is no regular file]";
        } else {
            char buf[4096];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
        return text;
    }

private:
    std::filesystem::path path_;
};
