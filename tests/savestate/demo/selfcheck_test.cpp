// The self-check must be able to fail: the demo runs in this process under
// it, and during every replay something outside the machine writes a value
// that grows from one pass to the next into RAM. The warm comparison sees it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/dispatch.h"
#include "core/memory.h"
#include "host/host_state.h"
#include "host/machine.h"
#include "host/services/diag.h"
#include "host/startup.h"
#include "platform/big_stack.h"
#include "demo_in_process.h"
#include "psx_runtime.h"
#include "savestate/selfcheck.h"

namespace fs = std::filesystem;

namespace {

// The demo run calls observe_frame as it goes, and that callback decides both when RAM is
// disturbed and when the run ends; the test then judges the totals and the captured stderr.
constexpr uint32_t kNoiseOffset = 0x1F0200;
uint32_t g_noise = 0;
uint64_t g_observed = 0;

void observe_frame() {
    uint32_t passes = 0, fails = 0;
    selfcheck_totals(&passes, &fails);
    // The first verdict ends the run, so a single window is judged. Calls are counted only while
    // there is none, and the 3001st quits anyway: fails is then still 0 and the test fails instead
    // of hanging.
    if (passes + fails > 0 || ++g_observed > 3000) {
        cpu_request_quit();
        return;
    }
    if (!selfcheck_replaying()) return;
    // Counting before each write keeps a replayed frame from getting the same value twice: if one
    // pass stores 1 to 4, the next stores 5 to 8.
    ++g_noise;
    std::memcpy(mem_ram() + kNoiseOffset, &g_noise, 4);
}

TEST(SelfCheckDemo, OutsideWritesDuringReplaysFail) {
    ASSERT_TRUE(fs::exists(KELVANE_GUEST_BIOS)) << KELVANE_GUEST_BIOS;
    const char* t = std::getenv("KELVANE_TEST_TMP");
    const fs::path dir =
        (t && *t ? fs::path(t) : fs::temp_directory_path()) / ("selfcheck_demo_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir);
    ::setenv("PSX_RB_SELFCHECK", "1", 1);
    ::setenv("PSX_RB_SELFCHECK_SPAN", "4", 1);
    ::setenv("PSX_RB_SELFCHECK_PRIME", "0", 1);
    testing::internal::CaptureStderr();
    const int rc = run_demo_in_process(dir, observe_frame);
    const std::string err = testing::internal::GetCapturedStderr();
    // Leave dir before deleting it, so the process is not left in a removed working directory.
    fs::current_path(old_cwd);
    fs::remove_all(dir);
    EXPECT_EQ(rc, 0);
    uint32_t passes = 0, fails = 0;
    selfcheck_totals(&passes, &fails);
    EXPECT_EQ(passes, 0u);
    EXPECT_EQ(fails, 1u) << err;
    // The space after ram is part of the match, so a longer name or list there would not pass.
    EXPECT_NE(err.find("kelvane: selfcheck win#1 DIVERGE idx=0 parts=ram "), std::string::npos) << err;
    EXPECT_NE(err.find("kelvane: selfcheck win#1 FAIL warm-resim(#2vs#3) mismatched=4/4 first_idx=0; "
                       "cold(#1vs#2) mismatched=4/4 first_idx=0; restore-drift 4/4"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("ambient-prime"), std::string::npos) << err;
}

}  // namespace
