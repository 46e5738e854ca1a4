// Temporary project trees for the code-generation tests. They live under the
// system's temporary folder, away from the build tree (itself a project
// tree), and every test starts from a fresh state with the running
// executable placed inside the tree.
#pragma once

#include "codegen/codegen.h"
#include "platform/process.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

class TempTree {
public:
    TempTree() {
        std::random_device rd;
        for (;;) {
            path_ = fs::temp_directory_path() / ("codegen-" + std::to_string(rd()) + std::to_string(rd()));
            std::error_code ec;
            if (fs::create_directory(path_, ec)) break;
        }
        path_ = fs::canonical(path_);
    }
    ~TempTree() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const fs::path& path() const { return path_; }
    std::string str(const fs::path& rel = {}) const { return rel.empty() ? path_.string() : (path_ / rel).string(); }

    fs::path write(const fs::path& rel, const std::string& data) const {
        fs::path p = path_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary);
        out << data;
        return p;
    }
    void mkdir(const fs::path& rel) const { fs::create_directories(path_ / rel); }
    std::string read(const fs::path& rel) const {
        std::ifstream in(path_ / rel, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    bool exists(const fs::path& rel) const { return fs::exists(path_ / rel); }
    // A project tree: the marker and the generator entry script.
    void make_project(const fs::path& rel = {}) const {
        write(rel / "game.toml", "[game]\nname = \"T\"\n");
        write(rel / "kelvane/kelvane_cli.py", "");
    }

private:
    fs::path path_;
};

// Sets or unsets variables for one test and puts the old values back.
class EnvGuard {
public:
    ~EnvGuard() {
        for (auto& [name, old] : saved_) {
            if (old) ::setenv(name.c_str(), old->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const char* value) {
        if (!saved_.count(name)) {
            const char* v = std::getenv(name.c_str());
            saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
        }
        if (value) ::setenv(name.c_str(), value, 1);
        else ::unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Runs the test in `dir` and goes back afterwards.
class CwdGuard {
public:
    explicit CwdGuard(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~CwdGuard() {
        std::error_code ec;
        fs::current_path(old_, ec);
    }

private:
    fs::path old_;
};

// A fresh state, the running executable inside the tree, the process's
// current directory in the tree and none of the project's variables set.
class CodegenTest : public ::testing::Test {
protected:
    void SetUp() override {
        codegen_state_reset();
        tree.mkdir("bin");
        codegen_set_exe_path_for_test(tree.str("bin/program"));
        cwd_.emplace(tree.path());
        for (const char* v : {"GRAVEWHEEL2RECOMP_PROJECT_ROOT", "GRAVEWHEEL2RECOMP_BUILD_DIR",
                              "GRAVEWHEEL2RECOMP_FORCE_SETUP", "KELVANE_PROJECT_ROOT", "KELVANE_BUILD_DIR",
                              "KELVANE_FORCE_SETUP", "TOVRIN_PYTHON", "PYTHON"})
            env.set(v, nullptr);
    }
    void TearDown() override {
        cwd_.reset();
        codegen_set_exe_path_for_test("");
        codegen_state_reset();
    }

    TempTree tree;
    EnvGuard env;

private:
    std::optional<CwdGuard> cwd_;
};

// Where `name` is on PATH (empty when it is not).
inline std::string which(const char* name) {
    ProcessOptions o;
    o.argv = {"sh", "-c", std::string("command -v ") + name};
    o.output = ProcessOptions::Output::StdoutPipe;
    std::string first;
    platform_process_run(o, [&](const std::string& l) {
        if (first.empty()) first = l;
    });
    return first;
}

// For the program about to start its successor, in its last moments: the
// successor's setsid runs only once this process has ended and nothing else
// is left in the successor's group (tests/codegen_orch/held_setsid.sh), so a
// successor tied to this process is ended before it can get away.
inline void hold_successor_setsid(const TempTree& tree) {
    const fs::path dir = tree.path() / "held-setsid";
    fs::create_directories(dir);
    fs::create_symlink(KELVANE_HELD_SETSID, dir / "setsid");
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (dir.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    ::setenv("HELD_SETSID_PARENT", std::to_string(::getpid()).c_str(), 1);
}

// The project record with the defaults where this build's differ.
inline CodegenProject test_project() {
    CodegenProject p{};
    p.game_name = "Gravewheel2";
    p.root_env = "GRAVEWHEEL2RECOMP_PROJECT_ROOT";
    p.build_dir_env = "GRAVEWHEEL2RECOMP_BUILD_DIR";
    p.force_setup_env = "GRAVEWHEEL2RECOMP_FORCE_SETUP";
    p.cli_path = "kelvane/kelvane_cli.py";
    p.root_marker = "game.toml";
    p.config_name = "game.toml";
    p.game_dispatch = "generated/SCUS_905.17_dispatch.c";
    p.build_dir_name = "build-release";
    p.cmake_target = "psx-runtime";
    p.exe_basename = "Gravewheel2_Recompiled";
    return p;
}
