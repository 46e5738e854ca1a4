// Rewind: the keyed ring, the settings and their snapping, capture and load
// at the safe point on a small machine, the view's stepping, confirm and
// fade, and the strip's pixels.
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "state_fixture.h"

#include "core/dispatch.h"
#include "core/kernel.h"
#include "host/services/diag.h"
#include "savestate/rewind.h"
#include "savestate/savestate.h"
#include "savestate/savestate_api.h"

using namespace ssfix;

namespace {

uint8_t* blob_of(uint8_t fill, size_t n = 16) {
    uint8_t* b = static_cast<uint8_t*>(std::malloc(n));
    std::memset(b, fill, n);
    return b;
}

std::vector<uint32_t> keys_of(const RewindRing* r) {
    std::vector<uint32_t> k;
    for (uint32_t i = 0; i < r->count; ++i) k.push_back(r->slots[i].occupied ? r->slots[i].key : 0xDEADu);
    return k;
}

TEST(RewindRing, SizesAndPutRules) {
    struct SizeCase {
        uint32_t asked, got;
    };
    for (SizeCase c : {SizeCase{0, 40}, {1000, 512}, {7, 7}, {512, 512}, {1, 1}}) {
        RewindRing* r = rewind_ring_new(c.asked);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->count, c.got) << c.asked;
        EXPECT_EQ(r->used, 0u);
        rewind_ring_free(r);
    }
    rewind_ring_free(nullptr);

    RewindRing* r = rewind_ring_new(3);
    // Refused puts leave the blob with the caller and change nothing.
    uint8_t* mine = blob_of(9);
    EXPECT_EQ(rewind_ring_put(r, 1, nullptr, 16), 0);
    EXPECT_EQ(rewind_ring_put(r, 1, mine, 0), 0);
    EXPECT_EQ(rewind_ring_put(nullptr, 1, mine, 16), 0);
    std::free(mine);
    EXPECT_EQ(r->used, 0u);

    for (uint32_t k : {1u, 2u, 3u}) EXPECT_EQ(rewind_ring_put(r, k, blob_of(uint8_t(k)), 16), 1);
    EXPECT_EQ(keys_of(r), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(r->cursor, 0u);
    // Full: the smallest key goes, and the search restarts after it.
    EXPECT_EQ(rewind_ring_put(r, 4, blob_of(4), 16), 1);
    EXPECT_EQ(keys_of(r), (std::vector<uint32_t>{4, 2, 3}));
    EXPECT_EQ(r->cursor, 1u);
    // The same key replaces in place.
    EXPECT_EQ(rewind_ring_put(r, 2, blob_of(0x22, 32), 32), 1);
    EXPECT_EQ(keys_of(r), (std::vector<uint32_t>{4, 2, 3}));
    uint64_t size = 0;
    const uint8_t* b = rewind_ring_find(r, 2, &size);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(b[31], 0x22);
    EXPECT_EQ(rewind_ring_find(r, 1, &size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(rewind_ring_bytes(r), 64u);
    // The largest key is evicted last.
    EXPECT_EQ(rewind_ring_put(r, 0xFFFFFFFFu, blob_of(1), 16), 1);
    for (uint32_t k : {10u, 11u}) EXPECT_EQ(rewind_ring_put(r, k, blob_of(1), 16), 1);
    EXPECT_NE(rewind_ring_find(r, 0xFFFFFFFFu, &size), nullptr);
    EXPECT_EQ(r->used, 3u);
    rewind_ring_free(r);  // the sanitizer build sees every blob released
}

TEST(RewindRing, DropAfterThenRoundRobin) {
    RewindRing* r = rewind_ring_new(5);
    for (uint32_t k = 1; k <= 5; ++k) rewind_ring_put(r, k, blob_of(uint8_t(k)), 16);
    EXPECT_EQ(rewind_ring_drop_after(r, 2), 3u);
    EXPECT_EQ(r->used, 2u);
    EXPECT_EQ(r->cursor, 0u);
    // Free slots fill from the cursor, not from the lowest free index.
    rewind_ring_put(r, 6, blob_of(6), 16);
    EXPECT_EQ(keys_of(r), (std::vector<uint32_t>{1, 2, 6, 0xDEAD, 0xDEAD}));
    EXPECT_EQ(r->cursor, 3u);
    rewind_ring_drop_after(r, 1);  // frees slots 1 and 2; cursor stays at 3
    rewind_ring_put(r, 7, blob_of(7), 16);
    rewind_ring_put(r, 8, blob_of(8), 16);
    EXPECT_EQ(keys_of(r), (std::vector<uint32_t>{1, 0xDEAD, 0xDEAD, 7, 8}));
    EXPECT_EQ(r->cursor, 0u);
    rewind_ring_put(r, 9, blob_of(9), 16);
    EXPECT_EQ(keys_of(r), (std::vector<uint32_t>{1, 9, 0xDEAD, 7, 8}));
    rewind_ring_free(r);
}

struct EnvGuard {
    std::vector<std::string> names;
    void set(const char* n, const char* v) {
        names.push_back(n);
        setenv(n, v, 1);
    }
    ~EnvGuard() {
        for (const std::string& n : names) unsetenv(n.c_str());
        rewind_reset_settings();
    }
};

TEST(RewindSettings, SnappingAndSwitches) {
    struct Snap {
        int in, interval, depth;
    };
    for (Snap c : {Snap{0, 1, 50}, {6, 4, 50}, {10, 8, 50}, {14, 15, 50}, {60, 15, 50}, {75, 15, 50},
                   {125, 15, 100}, {175, 15, 150}, {4, 4, 50}, {1000, 15, 200}}) {
        EXPECT_EQ(rewind_snap_interval(c.in), c.interval) << c.in;
        EXPECT_EQ(rewind_snap_depth(c.in), c.depth) << c.in;
    }
    {
        EnvGuard g;
        rewind_reset_settings();
        EXPECT_EQ(rewind_enabled(), 0);
        EXPECT_EQ(rewind_interval(), 15u);
        EXPECT_EQ(rewind_depth(), 50u);
        EXPECT_EQ(rewind_fmv_interval(), 4u);
        rewind_init(1, 2);  // off: nothing allocated
        EXPECT_EQ(rewind_active(), 0);
        EXPECT_EQ(rewind_ring(), nullptr);
    }
    struct EnvCase {
        const char *on, *interval, *depth, *fmv;
        int enabled;
        uint32_t want_interval, want_depth, want_fmv;
    };
    const EnvCase cases[] = {
        {"1", "0", "1000", "0", 1, 1, 200, 1},  {"0", "61", "3", "17", 0, 15, 50, 16},
        {"x", "9", "-1", "-3", 1, 8, 200, 16},  {"00", "-5", "120", "5", 0, 15, 100, 5},  {"10", "12", "150", "16", 1, 12, 150, 16},
    };
    for (const EnvCase& c : cases) {
        EnvGuard g;
        rewind_reset_settings();
        rewind_set_enabled(1 - c.enabled);  // the variable wins over the settings
        g.set("PSX_REWIND", c.on);
        g.set("PSX_REWIND_INTERVAL", c.interval);
        g.set("PSX_REWIND_DEPTH", c.depth);
        g.set("PSX_REWIND_FMV_INTERVAL", c.fmv);
        EXPECT_EQ(rewind_enabled(), c.enabled) << c.on;
        EXPECT_EQ(rewind_interval(), c.want_interval) << c.interval;
        EXPECT_EQ(rewind_depth(), c.want_depth) << c.depth;
        EXPECT_EQ(rewind_fmv_interval(), c.want_fmv) << c.fmv;
        rewind_set_enabled(c.enabled ? 0 : 1);
        EXPECT_EQ(rewind_enabled(), c.enabled) << "PSX_REWIND keeps the switch";
    }
    EnvGuard g;
    rewind_reset_settings();
    EXPECT_EQ(rewind_set_interval(10), 8);
    EXPECT_EQ(rewind_set_depth(175), 150);
    rewind_set_enabled(1);
    EXPECT_EQ(rewind_enabled(), 1);
    EXPECT_EQ(rewind_interval(), 8u);
    rewind_set_enabled(0);  // after resolving, at once
    EXPECT_EQ(rewind_enabled(), 0);
}

std::vector<std::string> g_toasts;

class Rewind : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        g_toasts.clear();
        static const SavestateHostHooks hooks{nullptr, nullptr, nullptr,
                                              [](const char* t, int) { g_toasts.push_back(t); }, nullptr, nullptr};
        savestate_set_host_hooks(&hooks);
        kernel_set_hle_scheduler_default(1);
        irq_set_safe_point_kind(0);
        rewind_reset_settings();
        rewind_set_enabled(1);
        rewind_set_interval(4);
        rewind_set_depth(50);
        testing::internal::CaptureStderr();
        rewind_init(kBios, kEntry);
        init_line = testing::internal::GetCapturedStderr();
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
    // One frame: the tick, then a safe point.
    void frame() {
        rewind_frame_tick();
        rewind_service_run(&ctx, ctx.pc);
    }
    std::string init_line;
};

TEST_F(Rewind, CaptureCadenceAndLoadDropsNewer) {
    EXPECT_EQ(init_line, "kelvane: rewind on (interval=4 fmv=4 depth=50 ~3.3s) \xe2\x80\x94 F8 / View / L3\n");
    ASSERT_EQ(rewind_active(), 1);
    std::vector<std::vector<uint8_t>> machine_at;  // by capture
    for (int f = 1; f <= 20; ++f) {
        fill(uint32_t(f));
        const int before = rewind_thumb_count();
        frame();
        if (rewind_thumb_count() != before) machine_at.push_back(snapshot(ctx));
    }
    // The first frame captures at once, then every fourth.
    std::vector<uint32_t> keys;
    for (int i = 0; i < rewind_thumb_count(); ++i) keys.push_back(rewind_thumb_key(i));
    EXPECT_EQ(keys, (std::vector<uint32_t>{1, 5, 9, 13, 17}));
    EXPECT_EQ(rewind_ring()->used, 5u);
    // Each blob is kept at its own size, not at the writer's grown capacity
    // (megabytes more). The C library's allocator rounds a large block up to
    // whole pages, the sanitizer's gives it exactly: less than a page over.
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    for (uint32_t i = 0; i < rewind_ring()->count; ++i) {
        if (!rewind_ring()->slots[i].occupied) continue;
        EXPECT_LT(malloc_usable_size(rewind_ring()->slots[i].blob), rewind_ring()->slots[i].size + page);
    }

    // Open, step back twice from the newest, confirm: the load waits for the
    // safe point and the guest resumes there with frame 9's machine.
    rewind_toggle_view();
    EXPECT_EQ(g_toasts.back(), "Rewind");
    rewind_view_input(false, false, false, false, 0);
    rewind_view_input(true, false, false, false, 10);
    rewind_view_input(false, false, false, false, 20);
    rewind_view_input(true, false, false, false, 30);
    rewind_view_input(false, false, false, false, 40);
    rewind_view_input(false, false, true, false, 50);
    EXPECT_FALSE(rewind_view_open());
    EXPECT_EQ(rewind_pending_load(), 9);
    fill(99);
    rewind_service_run(&ctx, ctx.pc);
    EXPECT_EQ(g_run_loop.restart_pc, 0x80010040u);
    EXPECT_EQ(differing_sections(snapshot(ctx), machine_at[2]), "");
    EXPECT_EQ(g_toasts.back(), "Rewind loaded");
    // The newer snapshots stay while the load is on trial (an undo gives
    // the timeline back whole), no capture takes their frames meanwhile,
    // and they go once it passed.
    keys.clear();
    for (int i = 0; i < rewind_thumb_count(); ++i) keys.push_back(rewind_thumb_key(i));
    EXPECT_EQ(keys, (std::vector<uint32_t>{1, 5, 9, 13, 17}));
    uint64_t size13 = 0;
    const uint8_t* blob13 = rewind_ring_find(rewind_ring(), 13, &size13);
    ASSERT_NE(blob13, nullptr);
    const std::vector<uint8_t> kept13(blob13, blob13 + size13);
    g_run_loop.restart_pc = 0;
    for (int f = 0; f < 4; ++f) frame();
    ASSERT_TRUE(savestate_trial_active());
    blob13 = rewind_ring_find(rewind_ring(), 13, &size13);
    ASSERT_NE(blob13, nullptr);
    EXPECT_TRUE(std::vector<uint8_t>(blob13, blob13 + size13) == kept13) << "frame 13's snapshot replaced";
    EXPECT_EQ(rewind_ring()->used, 5u);
    // Once it passed the newer ones go, and the capture that waited is
    // taken: the frame counted on from the loaded one, 9 + 4.
    play_through_trial();
    rewind_service_run(&ctx, ctx.pc);
    EXPECT_FALSE(savestate_trial_active());
    keys.clear();
    for (int i = 0; i < rewind_thumb_count(); ++i) keys.push_back(rewind_thumb_key(i));
    EXPECT_EQ(keys, (std::vector<uint32_t>{1, 5, 9, 13}));
    EXPECT_EQ(rewind_selection(), 3);
    EXPECT_EQ(rewind_ring()->used, 4u);
    blob13 = rewind_ring_find(rewind_ring(), 13, &size13);
    ASSERT_NE(blob13, nullptr);
    EXPECT_FALSE(std::vector<uint8_t>(blob13, blob13 + size13) == kept13) << "a new capture";
    // Capturing goes on from there: the next at 13 + 4.
    g_run_loop.restart_pc = 0;
    cpu_clear_restart_flag();
    for (int f = 0; f < 4; ++f) frame();
    EXPECT_EQ(rewind_thumb_key(rewind_thumb_count() - 1), 17u);
    EXPECT_EQ(rewind_thumb_count(), 5);
}

// A snapshot loaded where the running machine has no way back has no trial:
// its newer snapshots go at once.
TEST_F(Rewind, ALoadWithoutAWayBackDropsTheNewerSnapshotsAtOnce) {
    for (int f = 1; f <= 12; ++f) frame();
    ASSERT_EQ(rewind_thumb_count(), 3);  // 1, 5, 9
    rewind_toggle_view();
    rewind_view_press(kRewindLeft, 0);
    rewind_view_press(kRewindConfirm, 0);
    ASSERT_EQ(rewind_pending_load(), 5);
    CpuContext nowhere = ctx;
    nowhere.pc = 0;
    for (int i = 0; i < 32; ++i) nowhere.gpr[i] = 0;
    rewind_service_run(&nowhere, 0);
    EXPECT_EQ(g_run_loop.restart_pc, 0x80010040u);
    EXPECT_FALSE(savestate_trial_active());
    std::vector<uint32_t> keys;
    for (int i = 0; i < rewind_thumb_count(); ++i) keys.push_back(rewind_thumb_key(i));
    EXPECT_EQ(keys, (std::vector<uint32_t>{1, 5}));
    EXPECT_EQ(rewind_ring()->used, 2u);
}

TEST_F(Rewind, RefusedLoadsAndCapturesKeepEverything) {
    frame();
    ASSERT_EQ(rewind_thumb_count(), 1);
    // No resume PC anywhere: nothing captured, still due.
    CpuContext bad = ctx;
    bad.pc = 0;
    for (int i = 0; i < 32; ++i) bad.gpr[i] = 0;
    for (int f = 0; f < 4; ++f) rewind_frame_tick();
    EXPECT_EQ(rewind_capture(&bad, 0), 0);
    EXPECT_EQ(rewind_capture_due(), 1);
    EXPECT_EQ(rewind_thumb_count(), 1);
    // While the display is off the thumbnail is transparent; on, opaque.
    gpu_write_gp1(0x03000001);
    rewind_capture(&ctx, ctx.pc);
    ASSERT_EQ(rewind_thumb_count(), 2);
    for (int i = 0; i < kRewindThumbW * kRewindThumbH; ++i) ASSERT_EQ(rewind_thumb_pixels(1)[i], 0u) << i;
    gpu_write_gp1(0x03000000);
    rewind_capture(&ctx, ctx.pc);  // the same key: its pixels are replaced
    ASSERT_EQ(rewind_thumb_count(), 2);
    EXPECT_EQ(rewind_thumb_pixels(1)[0] >> 24, 0xFFu);
    // Without the deterministic scheduler the load is refused with its line.
    rewind_toggle_view();
    rewind_view_input(false, false, false, false, 0);
    rewind_view_input(false, false, true, false, 1);
    kernel_set_hle_scheduler_default(0);
    testing::internal::CaptureStderr();
    rewind_service_run(&ctx, ctx.pc);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kelvane: rewind load needs HLE scheduler\n");
    EXPECT_EQ(g_run_loop.restart_pc, 0u);
    EXPECT_EQ(rewind_thumb_count(), 2);
    EXPECT_EQ(rewind_ring()->used, 2u);
    // Off: the hotkey only says so.
    rewind_shutdown();
    rewind_toggle_view();
    EXPECT_FALSE(rewind_view_open());
    EXPECT_EQ(g_toasts.back(), "Rewind is off \xe2\x80\x94 enable it in Settings");
}

TEST_F(Rewind, ViewStepsRepeatsAndFades) {
    rewind_toggle_view();
    EXPECT_EQ(g_toasts.back(), "Rewind (no snaps yet)");
    // Confirm with nothing to load keeps the view open; cancel closes it.
    rewind_view_input(false, false, false, false, 0);
    rewind_view_input(false, false, true, false, 1);
    EXPECT_TRUE(rewind_view_open());
    rewind_view_input(false, false, false, true, 2);
    EXPECT_FALSE(rewind_view_open());
    EXPECT_TRUE(rewind_view_visible());  // fading out

    for (uint32_t k = 10; k <= 100; k += 10) rewind_add_thumb_for_test(k, 0xFF000000u | k);
    rewind_toggle_view();
    EXPECT_EQ(rewind_selection(), 9);
    // The key still held from opening is not a new press.
    rewind_view_input(true, false, false, false, 1000);
    EXPECT_EQ(rewind_selection(), 9);
    rewind_view_input(false, false, false, false, 1001);
    // Held left: once at once, again after 280 ms, then every 70 ms.
    struct Step {
        uint32_t now;
        int selection;
    };
    for (Step s : {Step{2000, 8}, {2279, 8}, {2280, 7}, {2349, 7}, {2350, 6}, {2420, 5}, {2490, 4}})
    {
        rewind_view_input(true, false, false, false, s.now);
        EXPECT_EQ(rewind_selection(), s.selection) << s.now;
    }
    rewind_view_input(false, false, false, false, 2500);
    rewind_view_step(-100);
    EXPECT_EQ(rewind_selection(), 0);
    rewind_view_input(true, false, false, false, 2600);  // clamped at the oldest
    EXPECT_EQ(rewind_selection(), 0);
    rewind_view_step(+3);
    EXPECT_EQ(rewind_selection(), 3);

    // The fade: 180 ms, eased; the first tick starts it.
    rewind_toggle_view();  // close
    rewind_toggle_view();  // open again: fade in from the next tick
    rewind_fade_tick(5000);
    EXPECT_FLOAT_EQ(rewind_strip_alpha(), 0.0f);
    rewind_fade_tick(5090);
    EXPECT_FLOAT_EQ(rewind_strip_alpha(), 0.75f);
    const uint32_t* px = nullptr;
    int w = 0, h = 0;
    EXPECT_TRUE(rewind_strip_image(&px, &w, &h));
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 176);
    rewind_fade_tick(5180);
    EXPECT_EQ(rewind_strip_alpha(), 1.0f);
    rewind_toggle_view();
    rewind_fade_tick(6000);
    rewind_fade_tick(6180);
    EXPECT_EQ(rewind_strip_alpha(), 0.0f);
    EXPECT_FALSE(rewind_view_visible());
    EXPECT_FALSE(rewind_strip_image(&px, &w, &h));
    EXPECT_EQ(px, nullptr);
    EXPECT_EQ(w, 0);
}

}  // namespace

namespace {

// A box for every glyph: enough to see where each text goes.
const uint8_t* box_glyph(unsigned char c) {
    static uint8_t rows[8];
    rows[0] = rows[7] = 0xFF;
    for (int j = 1; j < 7; ++j) rows[j] = uint8_t(0x81 | (c == ' ' ? 0 : 0x18));
    return rows;
}

uint32_t pixel(const uint32_t* s, int x, int y) { return s[y * kRewindStripW + x]; }

TEST_F(Rewind, StripPixels) {
    static const SavestateHostHooks hooks{nullptr, nullptr, nullptr, nullptr, box_glyph, [] { return "F9"; }};
    savestate_set_host_hooks(&hooks);
    const uint32_t* s = rewind_draw_strip();
    EXPECT_EQ(pixel(s, 0, 0), 0xE0101218u);
    EXPECT_EQ(pixel(s, 120, 8), 0xFF888888u);  // "NO SNAPSHOTS YET"
    for (uint32_t k : {30u, 60u, 90u, 120u, 150u})
        rewind_add_thumb_for_test(k, 0xFF000000u | (k << 16) | (k << 4));
    rewind_toggle_view();
    rewind_view_step(-2);  // selection 2 of 5: F90
    s = rewind_draw_strip();
    struct Px {
        int x, y;
        uint32_t want;
        const char* what;
    };
    const Px cases[] = {
        {12, 8, 0xFFFFD24Du, "REWIND"},
        {120, 8, 0xFFE8E8E8u, "counter text"},
        {21, 156, 0xFFD7DCE6u, "plus, upright bar"},
        {14, 163, 0xFFD7DCE6u, "plus, cross bar"},
        {18, 156, 0xE0101218u, "beside the plus"},
        {36, 159, 0xFFE2E5EBu, "SEEK"},
        {120, 157, 0xFF5FA8FFu, "cross start"},
        {131, 167, 0xFF5FA8FFu, "cross end, second pixel"},
        {225, 155, 0xFFFF6B6Bu, "ring outer edge"},
        {225, 163, 0xE0101218u, "ring hole"},
        {225, 157, 0xFFFF6B6Bu, "ring body"},
        {240, 159, 0xFFE2E5EBu, "CLOSE"},
        {512, 159, 0xFFAAAAAAu, "hotkey label"},
        {257, 17, 0xFFFFD24Du, "selected border"},
        {260, 20, 0xFF000000u | (90u << 16) | (90u << 4), "selected thumbnail"},
        {379, 109, 0xFF000000u | (90u << 16) | (90u << 4), "selected thumbnail's corner"},
        {154, 28, 0xFF000000u | (60u << 16) | (60u << 4), "older thumbnail"},
        {153, 27, 0xFF3A3A3Au, "older thumbnail's border"},
        {390, 28, 0xFF000000u | (120u << 16) | (120u << 4), "newer thumbnail, after the gap"},
        {389, 50, 0xFF3A3A3Au, "newer thumbnail's border"},
    };
    for (const Px& c : cases) EXPECT_EQ(pixel(s, c.x, c.y), c.want) << c.what << " at " << c.x << "," << c.y;
    uint32_t sum = 0;
    for (int i = 0; i < kRewindStripW * kRewindStripH; ++i) sum = sum * 31 + s[i];
    // Pinned after looking at the strip once.
    EXPECT_EQ(sum, 1497358734u);
}

}  // namespace

namespace {

// A ROM body that, with the registers of a machine no save could resume,
// has the chosen snapshot loaded: the rewind service from a safe point.
void loads_the_snapshot(CpuContext* c) {
    c->pc = 0;
    for (int i = 0; i < 32; ++i) c->gpr[i] = 0;
    rewind_service_run(c, 0);
}
const BiosDispatchEntry kHaltRows[] = {{0x1FC00000u, 0, loads_the_snapshot}};

}  // namespace

class RewindHalt : public Rewind {
protected:
    // Captures frame 1 with a nop and then a word nothing can run at its
    // resume pc, chooses it in the view, and runs the guest from the ROM
    // body that loads it.
    void load_and_run() {
        std::memset(mem_ram() + 0x10040, 0, 4);
        std::memset(mem_ram() + 0x10044, 0xFF, 4);
        frame();
        if (rewind_thumb_count() != 1) std::abort();
        ssfix::install_rom_rows(kHaltRows, 1);
        rewind_toggle_view();
        rewind_view_press(kRewindConfirm, 0);
        ssfix::run_from_reset(ctx);
    }
};

TEST_F(RewindHalt, AFatalHaltAfterALoadWithoutAWayBackNamesTheSnapshot) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Nothing is put back, so nothing says the game goes on as it was.
    EXPECT_EXIT((load_and_run(), std::exit(0)), testing::ExitedWithCode(1),
                testing::AllOf(testing::HasSubstr("FATAL: savestate: the rewind snapshot of frame 1 cannot go on: "),
                               testing::Not(testing::HasSubstr("LOAD FAILED"))));
}

namespace {

// A snapshot loaded with a way back, whose game halts at once: the ROM
// body at 0xBFC00000 loads the chosen snapshot on its first run and, run
// again after the undo, plays frames until the next capture.
int g_rw_back_runs = 0;
struct RewindAfterUndo {
    std::string toast;
    std::vector<uint32_t> keys_back, keys_next;
    int frames_to_next = 0;
    bool nine_kept = false;  // frame 9's snapshot as it was
} g_rw_after;
std::vector<uint8_t> g_rw_nine;

std::vector<uint8_t> ring_blob(uint32_t key) {
    uint64_t size = 0;
    const uint8_t* blob = rewind_ring_find(rewind_ring(), key, &size);
    return blob ? std::vector<uint8_t>(blob, blob + size) : std::vector<uint8_t>();
}

std::vector<uint32_t> thumb_keys() {
    std::vector<uint32_t> keys;
    for (int i = 0; i < rewind_thumb_count(); ++i) keys.push_back(rewind_thumb_key(i));
    return keys;
}

void rewind_way_back(CpuContext* c) {
    if (g_rw_back_runs++ == 0) {
        rewind_service_run(c, 0xBFC00000u);
        ADD_FAILURE() << "the chosen snapshot was not loaded";
    } else {
        g_rw_after.toast = g_toasts.empty() ? "" : g_toasts.back();
        g_rw_after.keys_back = thumb_keys();
        while (g_rw_after.frames_to_next < 8 && thumb_keys() == g_rw_after.keys_back) {
            ++g_rw_after.frames_to_next;
            rewind_frame_tick();
            rewind_service_run(c, 0xBFC00000u);
        }
        g_rw_after.keys_next = thumb_keys();
        g_rw_after.nine_kept = ring_blob(9) == g_rw_nine;
    }
    c->pc = 0;
}
const BiosDispatchEntry kWayBackRows[] = {{0x1FC00000u, 0, rewind_way_back}};

}  // namespace

// An undone snapshot load gives the player's timeline back as it was: the
// toast says the load failed, every snapshot stays as it was, and the frame
// count goes on from where the player was, so the next capture comes after
// the newest (frame 13, two frames on, not frame 9 of the snapshot kept).
TEST_F(Rewind, AnUndoneSnapshotLoadLeavesTheTimelineAsItWas) {
    for (int f = 1; f <= 11; ++f) {
        fill(uint32_t(f));
        if (f == 5) {
            const uint32_t halt = 0x0000000Du;  // BREAK at the resume pc
            std::memcpy(mem_ram() + 0x10040, &halt, 4);
        }
        frame();
    }
    ASSERT_EQ(thumb_keys(), (std::vector<uint32_t>{1, 5, 9}));
    g_rw_nine = ring_blob(9);
    ASSERT_FALSE(g_rw_nine.empty());
    rewind_toggle_view();
    rewind_view_press(kRewindLeft, 0);
    rewind_view_press(kRewindConfirm, 0);
    ASSERT_EQ(rewind_pending_load(), 5);
    g_rw_back_runs = 0;
    g_rw_after = RewindAfterUndo{};
    ssfix::install_rom_rows(kWayBackRows, 1);
    testing::internal::CaptureStderr();
    ssfix::run_from_reset(ctx);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_rw_back_runs, 2) << err;
    EXPECT_NE(err.find("kelvane: rewind LOAD FAILED for the snapshot of frame 5 \xE2\x80\x94 the loaded game ended 0 "
                       "frames after the load (BREAK @ PC=0x80010040"),
              std::string::npos)
        << err;
    EXPECT_EQ(g_rw_after.toast, "Rewind load failed");
    EXPECT_EQ(g_rw_after.keys_back, (std::vector<uint32_t>{1, 5, 9}));
    // Frames 12 and 13: the frame count as the player had it, 11.
    EXPECT_EQ(g_rw_after.frames_to_next, 2);
    EXPECT_EQ(g_rw_after.keys_next, (std::vector<uint32_t>{1, 5, 9, 13}));
    EXPECT_TRUE(g_rw_after.nine_kept);
}
