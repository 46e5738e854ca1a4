// Precision geometry tracking: shadows follow projected vertices through
// registers and memory, go stale with their generation, and answer the
// GPU's lookups only while they still describe the word looked up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/clock.h"
#include "core/codepage.h"
#include "core/context.h"
#include "core/dispatch.h"
#include "core/gte.h"
#include "core/interp.h"
#include "core/irq.h"
#include "core/memory.h"

namespace {

constexpr uint32_t i_type(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
    return op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFF);
}
constexpr uint32_t r_type(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa, uint32_t fn) {
    return rs << 21 | rt << 16 | rd << 11 | sa << 6 | fn;
}
constexpr uint32_t kLui = 15, kOri = 13, kAddiu = 9, kLw = 35, kLh = 33, kSb = 40, kSh = 41, kSw = 43, kSwr = 46;
constexpr uint32_t kLwc2 = 50, kSwc2 = 58;
constexpr uint32_t mfc2(uint32_t rt, uint32_t rd) { return 0x48000000u | rt << 16 | rd << 11; }
constexpr uint32_t mtc2(uint32_t rt, uint32_t rd) { return 0x48800000u | rt << 16 | rd << 11; }
constexpr uint32_t cop2(uint32_t command) { return 0x4A000000u | command; }

constexpr uint32_t kAddr = 0x80001000u;
// Identity rotation, offset (160, 120), H = 0x800 and V0 = (1, 0, 0x1000):
// RTPS gives X = 0.5 * 1 + 160 = 160.5 on the word kWord.
void load_projection(CpuContext* ctx) {
    gte_write_control(ctx, 0, 0x1000);
    gte_write_control(ctx, 2, 0x1000);
    gte_write_control(ctx, 4, 0x1000);
    gte_write_control(ctx, 24, 160u << 16);
    gte_write_control(ctx, 25, 120u << 16);
    gte_write_control(ctx, 26, 0x800);
    gte_write_data(ctx, 0, 1);
    gte_write_data(ctx, 1, 0x1000);
}

// A vertex word (160, 120) with its precise position 160.5, 120.25, depth 0x1000.
constexpr uint32_t kWord = 0x007800A0u;
constexpr int32_t kX = 0x00A08000, kY = 0x00784000;

class Tracking : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(&ctx, 0, sizeof ctx);
        gte_set_precision(0);
        gte_set_vertex_cache(1);
        gte_set_cpu_mode(1);
        gte_set_tolerance(0.5f);
        gte_track_new_generation();
    }
    void TearDown() override {
        while (gte_vertex_cache_state()) gte_tracking_unpause();
        gte_set_cpu_mode(0);
        gte_set_vertex_cache(0);
        gte_set_precision(0);
    }
    // A projection stored by SWC2 of SXY2 at the address.
    static void project_to(uint32_t address, int32_t x, int32_t y, uint16_t z, uint32_t word) {
        gte_note_projection(x, y, z, word);
        gte_shadow_store(address, 14);
    }
    static int lookup(int64_t address, uint32_t word, int32_t* px = nullptr, int32_t* py = nullptr,
                      uint32_t* z = nullptr) {
        int32_t x, y;
        uint32_t zz;
        const int r = gte_lookup_vertex(address, word, int16_t(word & 0xFFFF), int16_t(word >> 16), &x, &y, &zz);
        if (px) *px = x;
        if (py) *py = y;
        if (z) *z = zz;
        return r;
    }
    CpuContext ctx;
};

TEST_F(Tracking, LuiThenOriBuildsBothHalves) {
    gte_track_alu(&ctx, i_type(kLui, 0, 8, 0x0012), 0x00120000, 0, 0);
    gte_track_alu(&ctx, i_type(kOri, 8, 8, 0x0040), 0x00120040, 0x00120000, 0);
    const TrackedValue* r8 = gte_track_cpu_shadow(8);
    EXPECT_EQ(r8->x, 0x00400000);
    EXPECT_EQ(r8->y, 0x00120000);
    EXPECT_EQ(r8->valid & 3, 3);
    EXPECT_EQ(r8->raw, 0x00120040u);

    // Without the CPU mode an ORI of a nonzero immediate clears.
    gte_set_cpu_mode(0);
    gte_track_alu(&ctx, i_type(kOri, 8, 9, 0x0040), 0x00120040, 0x00120000, 0);
    EXPECT_EQ(gte_track_cpu_shadow(9)->valid, 0);
}

TEST_F(Tracking, AddsAndShiftsCarryThePreciseHalves) {
    // r8 holds the tracked word; ADDIU r9, r8, 2 moves x by 2.0.
    project_to(kAddr, kX, kY, 0x1000, kWord);
    gte_track_load(&ctx, i_type(kLw, 4, 8, 0), kAddr, kWord);
    gte_track_alu(&ctx, i_type(kAddiu, 8, 9, 2), kWord + 2, kWord, 0);
    EXPECT_EQ(gte_track_cpu_shadow(9)->x, kX + 0x20000);
    EXPECT_EQ(gte_track_cpu_shadow(9)->y, kY);
    // A carry between the halves is no longer a pair of coordinates.
    gte_track_alu(&ctx, i_type(kAddiu, 8, 10, 0xFF70), kWord + 0xFFFFFF70u, kWord, 0);
    EXPECT_EQ(gte_track_cpu_shadow(10)->valid, 0);
    // SRL by 16 moves y into x; SLL by 16 moves x into y.
    gte_track_alu(&ctx, r_type(0, 8, 11, 16, 2), kWord >> 16, 0, kWord);
    EXPECT_EQ(gte_track_cpu_shadow(11)->x, kY);
    EXPECT_EQ(gte_track_cpu_shadow(11)->valid & 3, 3);
    gte_track_alu(&ctx, r_type(0, 8, 12, 16, 0), kWord << 16, 0, kWord);
    EXPECT_EQ(gte_track_cpu_shadow(12)->y, kX);
    // Any other shift amount clears.
    gte_track_alu(&ctx, r_type(0, 8, 13, 8, 2), kWord >> 8, 0, kWord);
    EXPECT_EQ(gte_track_cpu_shadow(13)->valid, 0);
    // ADDU r14, r8, r0 is a move whatever the CPU mode.
    gte_set_cpu_mode(0);
    gte_track_alu(&ctx, r_type(8, 0, 14, 0, 33), kWord, kWord, 0);
    EXPECT_EQ(gte_track_cpu_shadow(14)->x, kX);
    EXPECT_EQ(gte_track_cpu_shadow(14)->z, 0x1000);
}

TEST_F(Tracking, PartialStoresDropOnlyTheirHalf) {
    project_to(kAddr, kX, kY, 0x1000, kWord);
    // A byte into the low half: x and z go, y stays.
    gte_track_store(&ctx, i_type(kSb, 4, 8, 0), kAddr, 0x55);
    const TrackedValue* e = gte_track_memory_shadow(kAddr);
    EXPECT_EQ(e->raw, 0x00780055u);
    EXPECT_EQ(e->valid, 2);
    EXPECT_EQ(e->z, 0);
    EXPECT_EQ(e->y, kY);
    // A halfword into the high half of a fresh projection: y goes, x stays.
    project_to(kAddr, kX, kY, 0x1000, kWord);
    gte_track_store(&ctx, i_type(kSh, 4, 8, 2), kAddr + 2, 0x0079);
    EXPECT_EQ(e->raw, 0x007900A0u);
    EXPECT_EQ(e->valid, 1);
    // SWR makes the entry stale.
    gte_track_store(&ctx, i_type(kSwr, 4, 8, 0), kAddr, 0x12345678);
    EXPECT_EQ(lookup(kAddr, 0x007900A0u), 0);
}

TEST_F(Tracking, WordStoreOfAStaleRegisterClearsTheEntry) {
    project_to(kAddr, kX, kY, 0x1000, kWord);
    gte_track_load(&ctx, i_type(kLw, 4, 8, 0), kAddr, kWord);
    gte_track_store(&ctx, i_type(kSw, 4, 8, 16), kAddr + 16, kWord);
    EXPECT_EQ(lookup(kAddr + 16, kWord), 2) << "a current register is copied";
    // r9 never held a tracked value in this generation.
    gte_track_store(&ctx, i_type(kSw, 4, 9, 0), kAddr, 0x12345678);
    const TrackedValue* e = gte_track_memory_shadow(kAddr);
    EXPECT_EQ(e->valid, 0);
    EXPECT_EQ(e->raw, 0x12345678u);
    EXPECT_EQ(e->generation, gte_track_generation());
}

TEST_F(Tracking, LoadsRefreshAgainstTheLoadedWord) {
    project_to(kAddr, kX, kY, 0x1000, kWord);
    // The same word: everything valid.
    gte_track_load(&ctx, i_type(kLw, 4, 8, 0), kAddr, kWord);
    EXPECT_EQ(gte_track_cpu_shadow(8)->valid, 7);
    // A changed low half drops x and z; y stays.
    gte_track_load(&ctx, i_type(kLw, 4, 9, 0), kAddr, kWord + 1);
    EXPECT_EQ(gte_track_cpu_shadow(9)->valid, 2);
    // LH of the high half: y as the integer, x from the entry's y.
    gte_track_load(&ctx, i_type(kLh, 4, 10, 2), kAddr + 2, 0x0078);
    EXPECT_EQ(gte_track_cpu_shadow(10)->x, kY);
    EXPECT_EQ(gte_track_cpu_shadow(10)->valid & 3, 3);
    // Through LWC2 into a GTE register and back out with SWC2.
    gte_track_cop2_move(&ctx, i_type(kLwc2, 4, 13, 0), kWord, kAddr);
    gte_track_cop2_move(&ctx, i_type(kSwc2, 4, 13, 32), kWord, kAddr + 32);
    EXPECT_EQ(lookup(kAddr + 32, kWord), 2);
}

TEST_F(Tracking, LookupChecksIntegerPartAndTolerance) {
    int32_t px = 0, py = 0;
    uint32_t z = 0;
    project_to(kAddr, kX, kY, 0x1000, kWord);
    ASSERT_EQ(lookup(kAddr, kWord, &px, &py, &z), 2);
    EXPECT_EQ(px, kX);
    EXPECT_EQ(py, kY);
    EXPECT_EQ(z, 0x1000u);
    // Another word at the address: integer fallback.
    EXPECT_EQ(lookup(kAddr, kWord + 0x10000, &px, &py, &z), 0);
    EXPECT_EQ(py, 0x79 << 16);
    EXPECT_EQ(z, 0u);

    // x 0xA4.75 for an integer x of 0xA4: above the tolerance of 0.5.
    project_to(kAddr, 0x00A4C000, 0x00780000, 0, 0x007800A4);
    uint64_t before[10], after[10];
    gte_vertex_lookup_counters(before);
    EXPECT_EQ(lookup(kAddr, 0x007800A4, &px), 0);
    EXPECT_EQ(px, 0xA4 << 16);
    gte_vertex_lookup_counters(after);
    EXPECT_EQ(after[6] - before[6], 1u) << "tolerance reject";
    gte_set_tolerance(-1.0f);
    EXPECT_EQ(lookup(kAddr, 0x007800A4, &px), 2) << "a negative tolerance checks no fraction";
    EXPECT_EQ(px, 0x00A4C000);
    // A precise value whose integer part is not the word's.
    project_to(kAddr, 0x00A58000, 0x00780000, 0, 0x007800A4);
    gte_vertex_lookup_counters(before);
    EXPECT_EQ(lookup(kAddr, 0x007800A4), 0);
    gte_vertex_lookup_counters(after);
    EXPECT_EQ(after[5] - before[5], 1u) << "integer-part mismatch";
}

TEST_F(Tracking, GuardedLookupNeedsDepth) {
    int32_t px = 0, py = 0;
    uint32_t z = 7;
    project_to(kAddr, kX, kY, 0, kWord);
    EXPECT_EQ(gte_lookup_vertex_guarded(kAddr, kWord, &px, &py, &z), 0);
    EXPECT_EQ(px, kX) << "x and y are given without a depth";
    EXPECT_EQ(z, 0u);
    project_to(kAddr, kX, kY, 0x345, kWord);
    EXPECT_EQ(gte_lookup_vertex_guarded(kAddr, kWord, &px, &py, &z), 1);
    EXPECT_EQ(z, 0x345u);
    EXPECT_EQ(gte_lookup_vertex_guarded(kAddr, kWord ^ 1, &px, &py, &z), 0);
}

TEST_F(Tracking, StaleGenerationIsNeverReturned) {
    project_to(kAddr, kX, kY, 0x1000, kWord);
    ASSERT_EQ(lookup(kAddr, kWord), 2);
    gte_track_new_generation();
    EXPECT_EQ(lookup(kAddr, kWord), 0);
    EXPECT_EQ(gte_lookup_vertex_guarded(kAddr, kWord, nullptr, nullptr, nullptr), 0);
    // A switch change starts one too.
    project_to(kAddr, kX, kY, 0x1000, kWord);
    gte_set_vertex_cache(0);
    gte_set_vertex_cache(1);
    EXPECT_EQ(lookup(kAddr, kWord), 0);
    // And so does a state load.
    project_to(kAddr, kX, kY, 0x1000, kWord);
    gte_after_state_load(&ctx);
    EXPECT_EQ(lookup(kAddr, kWord), 0);
}

TEST_F(Tracking, GenerationWrapZeroesTheShadows) {
    // An entry of generation 1 must not come back when the counter wraps to 1.
    gte_track_set_generation(1);
    project_to(kAddr, kX, kY, 0x1000, kWord);
    gte_track_set_generation(0xFFFFFFFFu);
    gte_track_new_generation();
    EXPECT_EQ(gte_track_generation(), 1u);
    EXPECT_EQ(lookup(kAddr, kWord), 0);
    EXPECT_EQ(gte_track_memory_shadow(kAddr)->generation, 0u);
}

TEST_F(Tracking, PauseHoldsGenerationsAndFeeding) {
    EXPECT_EQ(gte_tracking_pause(), 1);
    EXPECT_EQ(gte_tracking_pause(), 0) << "already paused";
    EXPECT_EQ(gte_vertex_cache_active(), 0);
    const uint32_t g = gte_track_generation();
    gte_track_new_generation();
    EXPECT_EQ(gte_track_generation(), g) << "pending while paused";
    project_to(kAddr, kX, kY, 0x1000, kWord);
    gte_tracking_unpause();
    EXPECT_EQ(gte_vertex_cache_active(), 1);
    EXPECT_EQ(gte_track_generation(), g + 1) << "the pending generation starts at the unpause";
    EXPECT_EQ(lookup(kAddr, kWord), 0) << "nothing was fed while paused";
    gte_tracking_end_suspend();  // nothing raises the suspension count
    EXPECT_EQ(gte_vertex_cache_active(), 1);
}

TEST_F(Tracking, ScreenTableAmbiguityAndOrder) {
    gte_set_precision(1);
    ASSERT_EQ(gte_precision_enabled(), 1);
    int32_t px = 0, py = 0;
    // No address: the screen table answers.
    gte_screen_table_note(160, 120, kX, kY);
    gte_screen_table_note(160, 120, kX, kY);  // the same position again
    EXPECT_EQ(lookup(-1, kWord, &px, &py), 1);
    EXPECT_EQ(px, kX);
    // A shadow at the address wins over the table.
    project_to(kAddr, kX - 0x1000, kY, 0x1000, kWord);
    EXPECT_EQ(lookup(kAddr, kWord, &px), 2);
    EXPECT_EQ(px, kX - 0x1000);
    // A different position on the same pixel in the same generation.
    gte_screen_table_note(160, 120, kX + 0x100, kY);
    EXPECT_EQ(lookup(-1, kWord, &px), 0);
    EXPECT_EQ(px, 160 << 16);
    uint64_t lookups, hits, stale, ambiguous;
    gte_precision_counters(&lookups, &hits, &stale, &ambiguous);
    EXPECT_EQ(lookups, 2u);
    EXPECT_EQ(hits, 1u);
    EXPECT_EQ(ambiguous, 1u);
    // A new table generation: stale, then usable again.
    gte_tracking_restart();
    EXPECT_EQ(lookup(-1, kWord), 0);
    gte_precision_counters(&lookups, &hits, &stale, &ambiguous);
    EXPECT_EQ(stale, 1u);
    gte_screen_table_note(160, 120, kX, kY);
    EXPECT_EQ(lookup(-1, kWord), 1);
    // The table's own wrap zeroes it.
    gte_screen_table_set_generation(1);
    gte_screen_table_note(161, 120, kX + 0x10000, kY);
    gte_screen_table_set_generation(0xFFFFFFFFu);
    gte_tracking_restart();
    EXPECT_EQ(gte_screen_table_generation(), 1u);
    EXPECT_EQ(lookup(-1, kWord + 1), 0);
}

TEST_F(Tracking, ProjectionReachesMemoryThroughTheEngine) {
    load_projection(&ctx);
    gte_command(&ctx, 0x00080001);
    ASSERT_EQ(gte_read_data(&ctx, 14), kWord);
    gte_after_store_sxy(kAddr, 14);
    int32_t px = 0, py = 0;
    uint32_t z = 0;
    EXPECT_EQ(lookup(kAddr, kWord, &px, &py, &z), 2);
    EXPECT_EQ(px, 0x00A08000);
    EXPECT_EQ(py, 0x00780000);
    EXPECT_EQ(z, 0x1000u);
    // An mtc2 to SXY2 replaces what the register's shadow described.
    gte_write_data(&ctx, 14, kWord);
    gte_after_store_sxy(kAddr + 4, 14);
    EXPECT_EQ(lookup(kAddr + 4, kWord), 0);
    // Paused, the engine feeds nothing.
    gte_tracking_pause();
    gte_command(&ctx, 0x00080001);
    gte_tracking_unpause();
    EXPECT_EQ(gte_track_gte_shadow(14)->valid, 0);
}

// The large stores exist only once their switch has been on: a fresh process
// (the threadsafe style re-runs only this test) has no RAM shadow and no
// screen table until the first enable, and keeps them when switched off.
[[noreturn]] void check_first_enable() {
    bool ok = gte_track_memory_shadow(kAddr) == nullptr && gte_track_memory_shadow(0x1F800010) != nullptr;
    gte_set_precision(0);
    gte_screen_table_note(1, 1, 0x10000, 0x10000);  // no table yet: ignored
    gte_set_vertex_cache(1);
    ok = ok && gte_track_memory_shadow(kAddr) != nullptr;
    gte_set_vertex_cache(0);
    ok = ok && gte_track_memory_shadow(kAddr) != nullptr;
    gte_set_precision(1);
    gte_screen_table_note(1, 1, 0x10000, 0x10000);
    int32_t px = 0, py = 0;
    ok = ok && gte_lookup_vertex(-1, 0x00010001, 1, 1, &px, &py, nullptr) == 1;
    std::exit(ok ? 0 : 1);
}

TEST(TrackingDeathTest, LargeStoresAreAllocatedOnFirstEnable) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(check_first_enable(), ::testing::ExitedWithCode(0), "");
}

// The interpreter calls the hooks after each instruction: a projection moves
// from SXY2 through memory, a general register and a GTE register into two
// more memory words.
TEST_F(Tracking, InterpreterMovesShadowsAlongWithTheData) {
    std::memset(&g_mem, 0, sizeof g_mem);
    mem_codepage_reset();
    g_dispatch = {};
    cpu_clock_reset();
    irq_reset();
    cpu_icache_init();
    cpu_sync_devices();
    g_interp = InterpState{};
    cpu_context_init(&ctx);
    ctx.load_scoreboard.last_promoted = 32;
    ctx.load_scoreboard.pending_target = 32;
    load_projection(&ctx);
    ctx.gpr[9] = kAddr;
    const std::vector<uint32_t> program = {
        cop2(0x00080001),              // RTPS
        i_type(kSwc2, 9, 14, 0),       // swc2 SXY2, 0(r9)
        i_type(kLw, 9, 8, 0),          // lw r8, 0(r9)
        i_type(kSw, 9, 8, 16),         // sw r8, 16(r9)
        mfc2(10, 14),                  // mfc2 r10, SXY2
        mtc2(10, 12),                  // mtc2 r10, SXY0: the move after the write's own note
        i_type(kSwc2, 9, 12, 32),      // swc2 SXY0, 32(r9)
        i_type(kAddiu, 10, 11, 0),     // addiu r11, r10, 0
        i_type(kSw, 9, 11, 48),        // sw r11, 48(r9)
    };
    uint32_t pc = 0x80010000;
    for (uint32_t w : program) {
        uint32_t next = 0;
        ASSERT_EQ(interp_step(&ctx, pc, w, &next), 0);
        pc = next;
    }
    for (uint32_t off : {0u, 16u, 32u, 48u}) {
        int32_t px = 0;
        EXPECT_EQ(ctx.read32(kAddr + off), kWord) << off;
        EXPECT_EQ(lookup(kAddr + off, kWord, &px), 2) << "offset " << off;
        EXPECT_EQ(px, 0x00A08000) << off;
    }
}

}  // namespace
