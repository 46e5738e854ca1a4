// A translation state reset for each test: an empty capture table, the
// language and a tables directory of the test's own, guest RAM cleared.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/memory.h"
#include "xlate/xlate.h"

class XlateTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* base = std::getenv("KELVANE_TEST_TMP");
        std::filesystem::path root = base && *base ? base : std::filesystem::temp_directory_path();
        std::random_device rd;
        root_ = root / ("xlate-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(root_ / "translations");
        unsetenv("PSX_LANG");
        XlateState& s = xlate_state();
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.captures.clear();
            s.language = "en";
            s.directory.clear();
            s.allow_nul = 0;
            for (uint32_t& r : s.recent) r = 0;
            xlate_load_tables();
        }
        s.capture.store(0);
        std::memset(mem_ram(), 0, 0x200000);
    }
    void TearDown() override {
        XlateState& s = xlate_state();
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.directory.clear();
            xlate_load_tables();
        }
        s.capture.store(0);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // A table file in the test's translations directory.
    void table(const std::string& name, const std::string& text) {
        std::ofstream(root_ / "translations" / name, std::ios::binary) << text;
    }
    // Points the state at the test's directory with `lang` and loads.
    void load(const std::string& lang = "en") {
        XlateState& s = xlate_state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.language = lang;
        s.directory = (root_ / "translations").string();
        xlate_load_tables();
    }
    static uint8_t* ram() { return mem_ram(); }
    static void poke(uint32_t address, const std::vector<uint8_t>& bytes) {
        for (size_t i = 0; i < bytes.size(); ++i) ram()[(address + i) & 0x1FFFFF] = bytes[i];
    }
    static std::vector<uint8_t> peek(uint32_t address, size_t n) {
        std::vector<uint8_t> out(n);
        for (size_t i = 0; i < n; ++i) out[i] = ram()[(address + i) & 0x1FFFFF];
        return out;
    }

    std::filesystem::path root_;
};

// "8283" -> {0x82, 0x83}; blanks between pairs are allowed for readability.
inline std::vector<uint8_t> hx(const std::string& text) {
    std::vector<uint8_t> out;
    std::string t;
    for (char c : text)
        if (c != ' ') t += c;
    for (size_t i = 0; i + 1 < t.size(); i += 2) out.push_back(uint8_t(std::stoul(t.substr(i, 2), nullptr, 16)));
    return out;
}

// One vram_patch element of a table file.
inline std::string vram_patch_toml(int x, int y, int w, int h, const std::string& src_hex, const std::string& en_hex) {
    return "[[vram_patch]]\nx = " + std::to_string(x) + "\ny = " + std::to_string(y) + "\nw = " + std::to_string(w) +
           "\nh = " + std::to_string(h) + "\nsrc_hex = \"" + src_hex + "\"\nen_hex = \"" + en_hex + "\"\n";
}
