// Temporary directories for configuration tests. Each one carries its own
// project-root marker so that root searches stop inside it.
#pragma once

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

    std::filesystem::path write(const std::filesystem::path& rel, const std::string& data) const {
        std::filesystem::path p = path_ / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary);
        out << data;
        return p;
    }

    std::string read(const std::filesystem::path& rel) const {
        std::ifstream in(path_ / rel, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    std::filesystem::path path_;
};
