// Overlay libraries made by the test itself: tiny C++ sources compiled with
// the host compiler into a private cache tree under the test's temporary
// folder, with their range manifests beside them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "overlay/overlay_runtime.h"
#include "overlay/overlay_state.h"
#include "platform/process.h"
#include "test_files.h"
#include "deadline.h"

namespace overlay_test {

namespace fs = std::filesystem;

// One compiled guest function of a test library.
struct Func {
    uint32_t address;           // KSEG0
    uint32_t range_start = 0;   // 0: the address
    uint32_t range_length = 16;
};

struct LibrarySpec {
    std::vector<Func> funcs{};        // exported and listed in the manifest
    std::vector<uint32_t> extra{};    // exported, not in the manifest
    std::vector<uint32_t> unexported{};  // listed in the manifest only
    uint32_t abi = 21;
    bool init = true;
    bool flush = true;
    bool pair_export = false;
    uint64_t pair_id = 0x1234;
    bool pair_line = false;
    std::string provenance{};  // "" none
    bool manifest = true;
    bool resident = false;
    uint32_t crc = 0;  // the CRC the manifest gives every function
};

inline std::string hex8(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}

inline void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

inline std::string library_source(const LibrarySpec& s) {
    std::string src =
        "#include \"psx_overlay_abi.h\"\n"
        "static const OverlayHostApi* g_api;\n"
        "static int g_inits;\n"
        "extern \"C\" {\n"
        "uint32_t overlay_abi(void) { return " + std::to_string(s.abi) + "u; }\n";
    if (s.init) src += "void overlay_init(const OverlayHostApi* api) { g_api = api; ++g_inits; }\n";
    if (s.flush) src += "void overlay_flush_cycles(void) {}\n";
    if (s.pair_export) src += "uint64_t overlay_pair_id(void) { return " + std::to_string(s.pair_id) + "ull; }\n";
    auto func = [&](uint32_t a) {
        // Reports what it was given: the table, the init count, its address.
        src += "void func_" + hex8(a) +
               "(CpuContext* c) { c->gpr[2] = (uint32_t)(uintptr_t)g_api; c->gpr[3] = (uint32_t)((uintptr_t)g_api "
               ">> 32); c->gpr[4] = (uint32_t)g_inits; c->gpr[5] = 0x" + hex8(a) + "u; }\n";
    };
    for (const Func& f : s.funcs) func(f.address);
    for (uint32_t a : s.extra) func(a);
    src += "}\n";
    return src;
}

inline std::string manifest_text(const LibrarySpec& s) {
    std::string m = "# test manifest\n";
    if (!s.provenance.empty()) m += "# kelvane overlay provenance " + s.provenance + "\n";
    if (s.pair_line) {
        char b[32];
        std::snprintf(b, sizeof b, "P %llx\n", static_cast<unsigned long long>(s.pair_id));
        m += b;
    }
    auto entry = [&](uint32_t address, uint32_t start, uint32_t length) {
        char b[96];
        std::snprintf(b, sizeof b, "F %08X %08X\nR %08X %X\n", address, s.crc, start ? start : address, length);
        m += b;
    };
    for (const Func& f : s.funcs) entry(f.address, f.range_start, f.range_length);
    for (uint32_t a : s.unexported) entry(a, a, 16);
    return m;
}

// Compiles `source` into `out` with the host compiler.
inline bool compile_library(const std::string& source, const fs::path& out) {
    const fs::path src = out.string() + ".cpp";
    write_text(src, source);
    ProcessOptions o;
    o.argv = {KELVANE_HOST_CXX, "-shared", "-fPIC", "-O0", "-I", KELVANE_INCLUDE_DIR, "-o", out.string(), src.string()};
    o.output = ProcessOptions::Output::MergedPipe;
    std::string log;
    const ProcessResult r = platform_process_run(o, [&](const std::string& line) { log += line + "\n"; }, kEventDeadlineMs);
    fs::remove(src);
    EXPECT_TRUE(r.started && !r.timed_out && r.exit.code == 0) << log;
    return r.started && !r.timed_out && r.exit.code == 0;
}

// Builds a library and its manifest (and .resident marker) at `path`.
inline fs::path make_library(const fs::path& path, const LibrarySpec& s) {
    fs::create_directories(path.parent_path());
    compile_library(library_source(s), path);
    const std::string base = path.string().substr(0, path.string().size() - 3);
    if (s.manifest) write_text(base + ".ranges", manifest_text(s));
    if (s.resident) write_text(base + ".resident", "kelvane bios resident shard v1\n");
    return path;
}

// A fresh, private cache root for one test (the process's overlay tables
// start over too).
struct CacheDir {
    fs::path root;
    explicit CacheDir(const std::string& name) {
        const char* tmp = std::getenv("KELVANE_TEST_TMP");
        root = fs::path(tmp && *tmp ? tmp : fs::temp_directory_path().string()) /
               ("overlay_" + std::to_string(::getpid())) / name / "cache";
        std::error_code ec;
        fs::remove_all(root.parent_path(), ec);
        fs::create_directories(root);
        ::chmod(root.parent_path().c_str(), 0700);
        ::chmod(root.c_str(), 0700);
        overlay_runtime_reset();
    }
    ~CacheDir() {
        overlay_runtime_reset();
        std::error_code ec;
        fs::permissions(root.parent_path(), fs::perms::owner_all, ec);
        fs::remove_all(root.parent_path(), ec);
    }
    // The game id initialisation is given ("GAME" unless a test says).
    std::string game_id = "GAME";
    // The flavour folder this build reads for the game id and hash 0x1234.
    fs::path flavour(const char* name) const {
        overlay_state().root = root.string();
        overlay_state().game_id = game_id;
        overlay_state().config_hash = 0x1234;
        return overlay_flavour_dir(name);
    }
    void init() const { overlay_runtime_init(root.string(), game_id, 0x1234); }
};


}  // namespace overlay_test
