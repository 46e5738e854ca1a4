// The round trip that matters: the demo runs headless in this process to a
// frame in its main loop, is saved to a slot, runs 120 frames while the
// checksums of RAM, VRAM and sound RAM are taken at every frame, is loaded
// back, and runs the same 120 frames again: every checksum must repeat.
#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/dispatch.h"
#include "core/memory.h"
#include "gpu/renderer.h"
#include "host/host_state.h"
#include "host/machine.h"
#include "host/services/diag.h"
#include "host/services/hash.h"
#include "host/startup.h"
#include "platform/big_stack.h"
#include "demo_in_process.h"
#include "psx_runtime.h"
#include "savestate/savestate.h"
#include "savestate/savestate_api.h"
#include "savestate/state_sections.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kCounterOffset = 0x1F0000;  // the demo's frame counter
constexpr uint32_t kMarkerOffset = 0x1F0004;
constexpr uint32_t kMarker = 0x44454D4F;  // "DEMO": the main loop runs
constexpr uint32_t kSaveAtDemoFrame = 20;
constexpr int kFrames = 120;
constexpr uint64_t kFrameLimit = 1500;

struct Crcs {
    uint32_t ram, vram, spu_ram;
    bool operator==(const Crcs& o) const { return ram == o.ram && vram == o.vram && spu_ram == o.spu_ram; }
};

struct DemoRun {
    enum Phase { kBoot, kSaving, kFirst, kLoading, kSecond, kBootLoad, kDone } phase = kBoot;
    std::vector<Crcs> first, second;
    std::string failure;
} g_run;

uint32_t ram_word(uint32_t offset) {
    uint32_t v;
    std::memcpy(&v, mem_ram() + offset, 4);
    return v;
}

Crcs take_crcs() {
    static std::vector<uint16_t> vram(1024 * 512);
    render_download_rect(0, 0, 1024, 512, vram.data());
    const StateSectionDef* spu_ram = state_section(10);
    return {hash_crc32(mem_ram(), kRamSize), hash_crc32(vram.data(), vram.size() * 2),
            hash_crc32(spu_ram->direct(), spu_ram->size())};
}

void stop(const std::string& why) {
    if (!why.empty() && g_run.failure.empty()) g_run.failure = why;
    g_run.phase = DemoRun::kDone;
    cpu_request_quit();
}

// Runs at every vertical blank. A request made here is performed at the
// next safe point, before the next vertical blank.
void observe_frame() {
    DemoRun& r = g_run;
    if (host_frame_count >= kFrameLimit) return stop("frame limit reached in phase " + std::to_string(r.phase));
    switch (r.phase) {
    case DemoRun::kBoot:
        if (ram_word(kMarkerOffset) == kMarker && ram_word(kCounterOffset) >= kSaveAtDemoFrame) {
            if (!savestate_request_save(0)) return stop("save refused");
            r.phase = DemoRun::kSaving;
        }
        break;
    case DemoRun::kSaving:
    case DemoRun::kLoading:
        if (savestate_request_pending()) return stop("the request was not performed within a frame");
        if (!savestate_slot_exists(0)) return stop("no slot file");
        r.phase = r.phase == DemoRun::kSaving ? DemoRun::kFirst : DemoRun::kSecond;
        [[fallthrough]];
    case DemoRun::kFirst:
    case DemoRun::kSecond: {
        std::vector<Crcs>& out = r.phase == DemoRun::kFirst ? r.first : r.second;
        out.push_back(take_crcs());

        if (int(out.size()) < kFrames) break;
        if (r.phase == DemoRun::kSecond) return stop("");
        if (!savestate_request_load(0)) return stop("load refused");
        r.phase = DemoRun::kLoading;
        break;
    }
    case DemoRun::kBootLoad:
        // PSX_LOAD_SLOT: the first frame after the load is the first frame
        // after the save.
        if (savestate_request_pending()) break;
        r.second.push_back(take_crcs());
        return stop("");
    case DemoRun::kDone: break;
    }
}

fs::path work_dir() {
    const char* t = std::getenv("KELVANE_TEST_TMP");
    return (t && *t ? fs::path(t) : fs::temp_directory_path()) / ("savestate_demo_" + std::to_string(getpid()));
}

// Runs the demo headless from its start with the slots in `dir`.
int run_demo(const fs::path& dir, DemoRun::Phase first_phase) {
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir);
    g_run.phase = first_phase;
    g_run.failure.clear();
    const int rc = run_demo_in_process(dir, observe_frame);
    fs::current_path(old_cwd);
    return rc;
}

std::string status() {
    char text[160];
    savestate_status_json(text, sizeof text);
    return text;
}

TEST(SaveStateDemo, LoadRepeatsTheSameFrames) {
    ASSERT_TRUE(fs::exists(KELVANE_GUEST_BIOS)) << KELVANE_GUEST_BIOS;
    ASSERT_TRUE(fs::exists(KELVANE_DEMO_TOML)) << KELVANE_DEMO_TOML;
    const fs::path dir = work_dir();
    fs::remove_all(dir);
    fs::create_directories(dir);
    g_run = DemoRun{};
    EXPECT_EQ(run_demo(dir, DemoRun::kBoot), 0);
    ASSERT_EQ(g_run.failure, "");
    ASSERT_EQ(g_run.first.size(), size_t(kFrames));
    ASSERT_EQ(g_run.second.size(), size_t(kFrames));
    EXPECT_EQ(status(), "\"generation\":2,\"pending\":0,\"last_ok\":1,\"last_op\":\"load\",\"last_slot\":0");
    // The frames are not all alike: the demo moves.
    EXPECT_NE(g_run.first.front().ram, g_run.first.back().ram);
    EXPECT_NE(g_run.first.front().vram, g_run.first.back().vram);
    for (int i = 0; i < kFrames; ++i) {
        const Crcs &a = g_run.first[i], &b = g_run.second[i];
        ASSERT_TRUE(a == b) << "frame " << i + 1 << " after the save: RAM " << std::hex << a.ram << "/" << b.ram
                            << " VRAM " << a.vram << "/" << b.vram << " SPU RAM " << a.spu_ram << "/" << b.spu_ram;
    }

    // A fresh start with PSX_LOAD_SLOT=0 comes back to the same frame.
    g_run.second.clear();
    ::setenv("PSX_LOAD_SLOT", "0", 1);
    testing::internal::CaptureStdout();
    const int rc = run_demo(dir, DemoRun::kBootLoad);
    const std::string out = testing::internal::GetCapturedStdout();
    ::unsetenv("PSX_LOAD_SLOT");
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("kelvane: PSX_LOAD_SLOT=0 staged\n"), std::string::npos);
    ASSERT_EQ(g_run.failure, "");
    EXPECT_EQ(status(), "\"generation\":1,\"pending\":0,\"last_ok\":1,\"last_op\":\"load\",\"last_slot\":0");
    ASSERT_EQ(g_run.second.size(), 1u);
    EXPECT_TRUE(g_run.second[0] == g_run.first[0]) << std::hex << g_run.second[0].ram << "/" << g_run.first[0].ram;

    // The same state with sixteen more GPU sections of 64 MiB each (a file of
    // about 1 MiB) is refused before any of them is inflated, and the player
    // reads why; the demo goes on.
    std::vector<uint8_t> bomb;
    {
        std::ifstream in(savestate_slot_path(0), std::ios::binary);
        bomb.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_GT(bomb.size(), kStateHeaderBytes);
    const std::vector<uint8_t> zeros(64u << 20, 0);
    uLongf n = compressBound(uLong(zeros.size()));
    std::vector<uint8_t> payload(4 + n);
    ASSERT_EQ(compress2(payload.data() + 4, &n, zeros.data(), uLong(zeros.size()), 1), Z_OK);
    payload.resize(4 + n);
    const uint32_t raw = uint32_t(zeros.size());
    std::memcpy(payload.data(), &raw, 4);
    for (int i = 0; i < 16; ++i) {
        const SaveStateSection h{7, 1, payload.size()};
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&h);
        bomb.insert(bomb.end(), p, p + sizeof h);
        bomb.insert(bomb.end(), payload.begin(), payload.end());
    }
    const uint32_t count = kStateSectionCount + 16;
    std::memcpy(bomb.data() + 28, &count, 4);
    std::ofstream(savestate_slot_path(1), std::ios::binary).write(reinterpret_cast<const char*>(bomb.data()),
                                                                  std::streamsize(bomb.size()));
    const std::string bomb_path = savestate_slot_path(1);
    ::setenv("PSX_LOAD_SLOT", "1", 1);
    testing::internal::CaptureStderr();
    const int bomb_rc = run_demo(dir, DemoRun::kBootLoad);
    const std::string err = testing::internal::GetCapturedStderr();
    ::unsetenv("PSX_LOAD_SLOT");
    EXPECT_EQ(bomb_rc, 0);
    EXPECT_NE(err.find("savestate: LOAD FAILED slot 1 " + bomb_path + " — section 7 (GPU) appears twice"),
              std::string::npos)
        << err;
    EXPECT_EQ(status(), "\"generation\":1,\"pending\":0,\"last_ok\":0,\"last_op\":\"load\",\"last_slot\":1");
    fs::remove_all(dir);
}

}  // namespace
