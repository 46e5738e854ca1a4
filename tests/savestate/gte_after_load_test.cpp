// Every way a stored machine comes back (a memory blob, a state file, a
// slot through the safe-point service, a rewind entry) hands the GTE its
// registers in canonical form and starts a new tracking generation.
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "state_fixture.h"
#include "core/dispatch.h"
#include "core/kernel.h"
#include "savestate/rewind.h"
#include "savestate/savestate_api.h"

using namespace ssfix;

namespace {

class GteAfterLoad : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        static const SavestateHostHooks hooks{nullptr, nullptr, nullptr, [](const char*, int) {}, nullptr, nullptr};
        savestate_set_host_hooks(&hooks);
        kernel_set_hle_scheduler_default(1);
        irq_set_safe_point_kind(0);
        rewind_reset_settings();
        // IR1 as raw bits with its upper half set: the stored CPU block
        // keeps it so, and only the GTE's load step sign-extends it.
        ctx.gte_data[9] = 0x00018001u;
    }
    void TearDown() override {
        rewind_shutdown();
        rewind_reset_settings();
        savestate_set_host_hooks(nullptr);
        kernel_set_hle_scheduler_default(0);
        g_run_loop.restart_pc = 0;
        g_run_loop.state = kRunStateRun;
        cpu_clear_restart_flag();
        MachineTest::TearDown();
    }
    // After `load` the planted IR1 reads in canonical form and the GTE
    // tracks a new generation.
    void expect_gte_loaded(const char* how, const std::function<bool()>& load) {
        fill(7);
        ctx.gte_data[9] = 0x00001234u;
        const uint32_t generation = gte_track_generation();
        testing::internal::CaptureStderr();
        const bool ok = load();
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ok) << how;
        EXPECT_EQ(ctx.gte_data[9], 0xFFFF8001u) << how;
        EXPECT_NE(gte_track_generation(), generation) << how;
    }
};

}  // namespace

TEST_F(GteAfterLoad, MemoryBlobAndStateFile) {
    const std::vector<uint8_t> blob = snapshot(ctx);
    expect_gte_loaded("memory blob",
                      [&] { return savestate_apply_blob(blob.data(), blob.size(), kBios, kEntry, &ctx) == 1; });
    ctx.gte_data[9] = 0x00018001u;
    const std::string path = (scratch_dir("gte_after_load") / "state.bin").string();
    ASSERT_EQ(savestate_write_file(&ctx, kBios, kEntry, path.c_str()), 1);
    expect_gte_loaded("state file", [&] { return boot_state(path.c_str(), kBios, kEntry, &ctx) == 1; });
}

TEST_F(GteAfterLoad, SlotThroughTheSafePointService) {
    savestate_configure(scratch_dir("gte_after_load_slot").c_str(), kBios, kEntry, "openbios", 0);
    ASSERT_TRUE(savestate_request_save(3));
    savestate_service_run(&ctx, ctx.pc);
    ASSERT_TRUE(savestate_slot_exists(3));
    expect_gte_loaded("slot", [&] {
        if (!savestate_request_load(3)) return false;
        savestate_service_run(&ctx, 0x80012000);
        return g_run_loop.restart_pc != 0;
    });
}

TEST_F(GteAfterLoad, RewindEntry) {
    rewind_set_enabled(1);
    rewind_set_interval(4);
    rewind_set_depth(50);
    testing::internal::CaptureStderr();
    rewind_init(kBios, kEntry);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(rewind_active(), 1);
    // Captures at frames 1 and 5.
    for (int f = 1; f <= 5; ++f) {
        rewind_frame_tick();
        rewind_service_run(&ctx, ctx.pc);
    }
    ASSERT_EQ(rewind_thumb_count(), 2);
    expect_gte_loaded("rewind", [&] {
        // Open, one step back to frame 1, confirm; the load happens at the
        // next safe point.
        rewind_toggle_view();
        rewind_view_input(false, false, false, false, 0);
        rewind_view_input(true, false, false, false, 10);
        rewind_view_input(false, false, false, false, 20);
        rewind_view_input(false, false, true, false, 30);
        if (rewind_pending_load() != 1) return false;
        rewind_service_run(&ctx, ctx.pc);
        return g_run_loop.restart_pc != 0;
    });
}
