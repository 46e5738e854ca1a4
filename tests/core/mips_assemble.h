// Assembles a snippet of R3000 assembly with the guest toolchain into raw
// code words at a given origin, for tests that run real instruction streams.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/process.h"

// Works in `dir` (created); returns the words, or nothing when a tool fails.
inline std::vector<uint32_t> mips_assemble(const std::string& source, uint32_t origin,
                                           const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    const fs::path s = dir / "prog.s", o = dir / "prog.o", elf = dir / "prog.elf", bin = dir / "prog.bin";
    std::ofstream(s) << ".set noreorder\n.set noat\n.text\n.globl _start\n_start:\n" << source << "\n";
    char org[32];
    std::snprintf(org, sizeof org, "-Ttext=0x%08X", origin);
    const std::vector<std::vector<std::string>> steps = {
        {"mipsel-linux-gnu-as", "-march=r3000", "-mabi=32", "-EL", "-O0", "-o", o.string(), s.string()},
        {"mipsel-linux-gnu-ld", "-EL", org, "-e", "_start", "-o", elf.string(), o.string()},
        {"mipsel-linux-gnu-objcopy", "-O", "binary", "-j", ".text", elf.string(), bin.string()},
    };
    for (const auto& argv : steps) {
        ProcessOptions opts;
        opts.argv = argv;
        if (!platform_process_run(opts, [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }).ok())
            return {};
    }
    std::ifstream f(bin, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<uint32_t> words(bytes.size() / 4);
    if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}
