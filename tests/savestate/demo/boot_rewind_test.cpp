// A snapshot taken anywhere in the first frames of the BIOS boot loads and
// runs on: the demo runs in this process, and frame after frame a slot is
// saved at the next safe point, loaded at once, and the run goes on from
// it. (The rewind strip's snapshots are taken and resumed the same way.)
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/dispatch.h"
#include "host/host_state.h"
#include "host/machine.h"
#include "host/services/diag.h"
#include "host/startup.h"
#include "platform/big_stack.h"
#include "demo_in_process.h"
#include "psx_runtime.h"
#include "savestate/savestate.h"
#include "savestate/savestate_api.h"

namespace fs = std::filesystem;

namespace {

struct BootRun {
    int calls = 0;
    int phase = 0;  // 0 run, 1 saving, 2 loading, 3 after
    int after = 0;
    int cycles = 0;
    int loads_ok = 0;
    int waited = 0;  // frames the pending request has waited for a safe point
    std::string failure;
} g_boot;

void boot_stop(const std::string& why) {
    if (!why.empty() && g_boot.failure.empty()) g_boot.failure = why;
    cpu_request_quit();
}

void observe_boot() {
    BootRun& r = g_boot;
    ++r.calls;
    if (r.calls > 4000) return boot_stop("frame limit");
    switch (r.phase) {
    case 0:
        if (!savestate_request_save(0)) return boot_stop("save refused");
        r.phase = 1;
        break;
    case 1:
        // A save waits for a safe point where the guest's place can be
        // resumed (the BIOS may spend a frame between two of them).
        if (savestate_request_pending()) {
            if (++r.waited > 120) return boot_stop("save not performed");
            break;
        }
        r.waited = 0;
        if (!savestate_request_load(0)) return boot_stop("load refused");
        r.phase = 2;
        break;
    case 2:
        if (savestate_request_pending()) {
            if (++r.waited > 120) return boot_stop("load not performed");
            break;
        }
        r.waited = 0;
        ++r.loads_ok;
        r.phase = 3;
        r.after = 0;
        break;
    case 3:
        if (++r.after >= 1) {
            r.phase = 0;
            if (++r.cycles >= 60) return boot_stop("");
        }
        break;
    }
}

}  // namespace

TEST(SaveStateDemo, BootSnapshotsLoadAndRunOn) {
    const char* t = std::getenv("KELVANE_TEST_TMP");
    const fs::path dir = (t && *t ? fs::path(t) : fs::temp_directory_path()) / ("boot_rewind_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir);
    const int rc = run_demo_in_process(dir, observe_boot);
    fs::current_path(old_cwd);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(g_boot.failure, "");
    EXPECT_EQ(g_boot.cycles, 60);
    EXPECT_EQ(g_boot.loads_ok, 60);
    fs::remove_all(dir);
}
