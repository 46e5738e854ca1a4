// Shared by the fuzz harnesses: parsers that take a path get the input as a
// file in a scratch folder of this process.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fuzz {

// Removed again when the process ends.
struct Scratch {
    std::filesystem::path dir;
    Scratch() {
        const char* base = std::getenv("TMPDIR");
        dir = std::filesystem::path(base && *base ? base : "/tmp") / ("kelvane_fuzz_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

inline const std::filesystem::path& scratch() {
    static const Scratch s;
    return s.dir;
}

// Writes `size` bytes to `name` in the scratch folder; returns its path.
inline std::filesystem::path put_file(const std::string& name, const void* data, size_t size) {
    const std::filesystem::path p = scratch() / name;
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), std::streamsize(size));
    return p;
}

inline std::filesystem::path put_file(const std::string& name, const std::string& text) {
    return put_file(name, text.data(), text.size());
}

// For parsers that read or write relative to the working folder: the input
// runs in the scratch folder, and the fuzzer's own folder is back before it
// stores corpus entries or crashers under the paths it was given.
struct InScratch {
    std::filesystem::path was = std::filesystem::current_path();
    InScratch() { std::filesystem::current_path(scratch()); }
    ~InScratch() { std::filesystem::current_path(was); }
};

}  // namespace fuzz
