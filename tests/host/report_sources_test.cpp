// The diagnostic reports read the counters they name: a memory-card
// transaction, a dispatcher bail, a vertical blank raised and acknowledged
// and the presentation's vsync give-up move the freeze heartbeat, the
// freeze dump and the freeze_check reply alike; a widescreen mark moves the
// present ring and its debug reply; an event that comes while a compiled
// overlay function runs natively names that tier in the event ring; the
// post-load probe counts the vertical blanks and the stores of its steps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/codepage.h"
#include "core/dispatch.h"
#include "core/fallback.h"
#include "core/irq.h"
#include "core/memory.h"
#include "debug/dbg_core.h"
#include "debug/json_check.h"
#include "debug/test_transport.h"
#include "devices/memcard.h"
#include "devices/sio.h"
#include "gpu/gpu.h"
#include "gpu/widescreen.h"
#include "host/diag_rings.h"
#include "host/freeze_watchdog.h"
#include "host/host_state.h"
#include "host/pacer.h"
#include "host/post_load_probe.h"
#include "host/present_diag.h"
#include "host/services/diag.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_fixture.h"
#include "overlay/overlay_message.h"
#include "host/services/crash.h"
#include "host/services/hash.h"
#include "psx_runtime.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kData = 0x1F801040, kCtrl = 0x1F80104A;

json::Value parse(const std::string& text) {
    json::Value v;
    std::string why;
    EXPECT_TRUE(json::parse(text, v, &why)) << why << "\n" << text.substr(0, 2000);
    return v;
}

// A member as text (a number's own digits, a string's characters); "<none>"
// when the member is missing.
std::string field(const json::Value& v, const std::string& key) {
    const json::Value* m = v.get(key);
    return m ? m->text : "<none>";
}
unsigned long long number(const json::Value& v, const std::string& key) {
    const json::Value* m = v.get(key);
    EXPECT_NE(m, nullptr) << key;
    return m ? m->unsigned_integer() : ~0ull;
}

// One byte over the port as guest code sends it: the transfer, its
// acknowledge, and the acknowledge and its interrupt cleared for the next
// byte.
void exchange(uint8_t b) {
    sio_write(kData, b);
    sio_advance(kSioByteCycles);
    (void)sio_read(kData);
    sio_advance(kSioAckCycles);
    sio_write(kCtrl, uint16_t(sio_get_ctrl() | 0x10));
    mem_write32(0x1F801070u, ~0x80u);  // and interrupt 7 at the controller
}

void card_bytes(const std::vector<uint8_t>& bytes) {
    sio_write(kCtrl, 0x1003);  // port 1 selected, TX on, acknowledges interrupt
    for (uint8_t b : bytes) exchange(b);
}

// A whole read of sector 5: 81 52 00 00, the sector, then 134 bytes more.
std::vector<uint8_t> read_sector_5() {
    std::vector<uint8_t> seq(140, 0x00);
    seq[0] = 0x81;
    seq[1] = 'R';
    seq[5] = 5;
    return seq;
}

struct Reports {
    json::Value heartbeat, dump, check;
};

// The heartbeat of one watchdog tick, the fatal freeze dump and the
// freeze_check reply, all taken now.
Reports take_reports(const fs::path& dir, TestTransport& transport) {
    Reports r;
    freeze_watchdog_reset_for_test();
    freeze_watchdog_tick_with(freeze_snapshot_now());
    r.heartbeat = parse(read_file(dir / "psx_freeze_heartbeat.json"));
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("psx_freeze_dump_", 0) == 0) fs::remove(e.path());
    crash_freeze_dump_fatal();
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("psx_freeze_dump_", 0) == 0) r.dump = parse(read_file(e.path()));
    EXPECT_EQ(r.dump.kind, json::Value::Object) << "no freeze dump was written";
    r.check = parse(transport.request("{\"id\":7,\"cmd\":\"freeze_check\"}"));
    return r;
}

class ReportSources : public testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("kelvane_report_sources_" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        was = fs::current_path();
        fs::current_path(dir);
        memcard_close();
        sio_reset();
        memcard_open(dir.string().c_str(), nullptr);
        irq_set_stat(0);
        irq_set_mask(0);
        dispatch_bail_reset();
        g_host_timing.vsync_disabled_for_good = false;
    }
    void TearDown() override {
        memcard_close();
        sio_reset();
        dispatch_bail_reset();
        g_host_timing.vsync_disabled_for_good = false;
        freeze_watchdog_reset_for_test();
        fs::current_path(was);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir, was;
};

}  // namespace

TEST_F(ReportSources, FreezeReportsAndTheFreezeCheckReadTheCardTheBailsTheVblanksAndThePresentation) {
    TestTransport transport;
    const Reports before = take_reports(dir, transport);
    const uint64_t tx_before = sio_tx_write_count();

    // A whole card read, one read cut short by a port reset, and a third
    // left open halfway through its header.
    card_bytes(read_sector_5());
    card_bytes({0x81, 'R', 0x00});
    sio_write(kCtrl, 0x0040);
    card_bytes({0x81, 'R', 0x00, 0x00});
    ASSERT_TRUE(sio_card_busy());
    const uint64_t tx = sio_tx_write_count() - tx_before;
    ASSERT_EQ(tx, 140u + 3u + 4u);
    // A bail of the dispatcher: site ra, site sp, wild pc, guest sp.
    host_frame_count = 4321;
    dispatch_bail_record(0x80011110u, 0x801FFF00u, 0x0BADC0DEu, 0x801FFE00u);
    dispatch_bail_record(0x80011110u, 0x801FFF00u, 0x0BADC0DEu, 0x801FFE00u);
    // A vertical blank raised, then acknowledged the way the guest does.
    irq_set_cycles_per_frame(1000);
    const uint64_t raised = irq_vblank_count();
    irq_vblank_advance(1000);
    ASSERT_EQ(irq_vblank_count(), raised + 1);
    mem_write32(0x1F801070u, ~1u);
    // The software presenter gave driver vsync up.
    g_host_timing.vsync_disabled_for_good = true;

    const Reports after = take_reports(dir, transport);
    const int32_t max_state = sio_card_max_state();
    ASSERT_GT(max_state, 0);
    for (const json::Value* r : {&after.heartbeat, &after.dump, &after.check}) {
        EXPECT_EQ(number(*r, "sio_card_active"), 1u);
        EXPECT_EQ(number(*r, "mc_max_state"), unsigned(max_state));
        EXPECT_EQ(number(*r, "tx_writes"), tx_before + tx);
    }
    for (const json::Value* r : {&before.heartbeat, &before.dump, &before.check}) {
        EXPECT_EQ(number(*r, "sio_card_active"), 0u);
        EXPECT_EQ(number(*r, "mc_max_state"), 0u);
    }
    // The acknowledge countdown is the legacy one: nothing but a state
    // load sets it.
    for (const json::Value* r : {&after.heartbeat, &after.check}) {
        EXPECT_EQ(number(*r, "sio_irq_pending"), 0u);
        EXPECT_EQ(number(*r, "sio_irq_countdown"), 0u);
    }

    // The card counters of the freeze check and of sio_state are the same.
    const json::Value state = parse(transport.request("{\"id\":8,\"cmd\":\"sio_state\"}"));
    EXPECT_EQ(number(state, "mc_max_state"), number(after.check, "mc_max_state"));
    EXPECT_EQ(number(after.check, "mc_read_done") - number(before.check, "mc_read_done"), 1u);
    EXPECT_EQ(number(after.check, "mc_aborts") - number(before.check, "mc_aborts"), 1u);
    EXPECT_EQ(number(after.check, "mc_read_done"), number(state, "mc_read_done"));
    EXPECT_EQ(number(after.check, "mc_aborts"), number(state, "mc_aborts"));
    // Every acknowledged card byte raised interrupt 7 once.
    EXPECT_GE(number(after.check, "sio_irq_total") - number(before.check, "sio_irq_total"), 140u);

    const json::Value& hb = after.heartbeat;
    EXPECT_EQ(field(hb, "bail_top_site_ra"), "0x80011110");
    EXPECT_EQ(field(hb, "bail_top_wild_pc"), "0x0BADC0DE");
    EXPECT_EQ(field(hb, "bail_top_site_sp"), "0x801FFF00");
    EXPECT_EQ(field(hb, "bail_top_guest_sp"), "0x801FFE00");
    EXPECT_EQ(number(hb, "bail_top_count"), 2u);
    EXPECT_EQ(number(hb, "bail_unique_keys"), 1u);
    EXPECT_EQ(field(hb, "bail_first_site_ra"), "0x80011110");
    EXPECT_EQ(field(hb, "bail_first_wild_pc"), "0x0BADC0DE");
    EXPECT_EQ(number(hb, "bail_first_frame"), 4321u);
    EXPECT_EQ(field(before.heartbeat, "bail_top_site_ra"), "0x00000000");
    EXPECT_EQ(number(before.heartbeat, "bail_top_count"), 0u);

    EXPECT_EQ(number(hb, "vblank_raise_count") - number(before.heartbeat, "vblank_raise_count"), 1u);
    EXPECT_EQ(number(hb, "vblank_ack_count") - number(before.heartbeat, "vblank_ack_count"), 1u);

    EXPECT_EQ(number(before.dump, "present_vsync_disabled"), 0u);
    EXPECT_EQ(number(after.dump, "present_vsync_disabled"), 1u);
    EXPECT_EQ(number(after.dump, "present_slow_count"), unsigned(frame_slow_present_count()));
}

TEST_F(ReportSources, ThePresentRingCountsTheFramesSinceTheWidescreenMark) {
    static uint32_t frame = 100;
    static const GpuLinks links = [] {
        GpuLinks l{};
        l.frame_number = [] { return frame; };
        return l;
    }();
    gpu_set_links(&links);
    ws_reset();
    static const DbgHostHooks hooks{nullptr, diag_event_ring_dump, diag_event_ring_tail, diag_event_ring_clear,
                                    frame_present_count, frame_present_read};
    dbg_set_host_hooks(&hooks);
    TestTransport transport;
    auto push = [] {
        PresentRingEntry e{};
        frame_present_ring_push(1, 320, 240, 320);
        EXPECT_TRUE(frame_present_read(frame_present_count() - 1, &e));
        return e;
    };
    auto ring_since = [&] {
        const json::Value r = parse(transport.request("{\"id\":3,\"cmd\":\"present_ring\",\"n\":1}"));
        const json::Value* events = r.get("events");
        EXPECT_TRUE(events && events->items.size() == 1u);
        return events && !events->items.empty() && events->items[0].items.size() == 13u
                   ? events->items[0].items[9].integer()
                   : -1;
    };
    // No frame has drawn 3D yet: the mark is out of range.
    EXPECT_EQ(push().frames_since_mark, 2147483647);
    EXPECT_EQ(ring_since(), 2147483647);
    // Two frames in a row with four polygons off the picture's sides mark 3D.
    const uint32_t offscreen[4] = {0x20FFFFFFu, uint32_t(10) << 16 | uint32_t(-40 & 0xFFFF), uint32_t(10) << 16 | 30,
                                   uint32_t(50) << 16};
    for (int f = 0; f < 2; ++f) {
        ++frame;
        for (int i = 0; i < 4; ++i) ws_note_draw_command(offscreen, 0xFFFFFFFFu, 0);
    }
    WidescreenStatus ws{};
    ws_get_status(&ws);
    ASSERT_EQ(ws.last_3d_frame, int32_t(frame));
    EXPECT_EQ(push().frames_since_mark, 0);
    frame += 5;
    EXPECT_EQ(push().frames_since_mark, 5);
    EXPECT_EQ(ring_since(), 5);
    dbg_set_host_hooks(nullptr);
    gpu_set_links(nullptr);
    ws_reset();
}

TEST_F(ReportSources, AnEventWhileAnOverlayRunsNativelyNamesTheOverlayTier) {
    constexpr uint32_t kFunc = 0x80100000u, kRa = 0x80104000u;
    const uint32_t code[4] = {0x24020077u, 0x03E00008u, 0, 0};  // addiu v0,zero,0x77; jr ra
    std::memcpy(mem_ram() + (kFunc & 0x1FFFFF), code, sizeof code);
    mem_codepage_reset();
    overlay_test::CacheDir cache("event_tier");
    const fs::path lib = cache.flavour("gcc") / "00100000_00000001.so";
    fs::create_directories(lib.parent_path());
    // The native function sets timer 0's mode, which schedules the timer
    // anew: an event of the ring.
    ASSERT_TRUE(overlay_test::compile_library(R"(#include "psx_overlay_abi.h"
extern "C" {
uint32_t overlay_abi(void) { return 21u; }
void overlay_init(const OverlayHostApi*) {}
void overlay_flush_cycles(void) {}
void func_80100000(CpuContext* c) { c->write32(0x1F801104u, 0u); c->gpr[2] = 0x1234; c->pc = c->gpr[31]; }
}
)", lib));
    char manifest[64];
    std::snprintf(manifest, sizeof manifest, "F %08X %08X\nR %08X 10\n", kFunc, hash_crc32(code, sizeof code), kFunc);
    overlay_test::write_text(lib.string().substr(0, lib.string().size() - 3) + ".ranges", manifest);
    cache.init();
    diag_rings_install();
    diag_event_ring_clear();
    CpuContext ctx{};
    ctx.write32 = mem_write32;
    ctx.gpr[31] = kRa;
    // The same store from the interpreter's tier first.
    mem_write32(0x1F801104u, 0u);
    ASSERT_EQ(diag_event_ring_total(), 1u);
    ASSERT_EQ(overlay_dispatch(&ctx, kFunc), 1) << overlay_last_message();
    ASSERT_EQ(ctx.gpr[2], 0x1234u) << "the library did not run";
    ASSERT_EQ(diag_event_ring_total(), 2u);
    const DiagEvent& plain = diag_event_ring_entries()[0];
    const DiagEvent& native = diag_event_ring_entries()[1];
    EXPECT_EQ(plain.mode, 1u);
    EXPECT_EQ(plain.ovl, 0u);
    EXPECT_EQ(native.mode, 2u);
    EXPECT_EQ(native.ovl & 0x1FFFFFFFu, kFunc & 0x1FFFFFFFu);
    char tail[4096];
    ASSERT_GT(diag_event_ring_tail(tail, sizeof tail, 2), 0u);
    const json::Value ring = parse(tail);
    const json::Value* events = ring.get("events");
    ASSERT_TRUE(events && events->items.size() == 2u) << tail;
    EXPECT_EQ(field(events->items[0], "mode"), "STATIC");
    EXPECT_EQ(field(events->items[1], "mode"), "NATIVE_OVERLAY");
    diag_event_ring_clear();
}

// The post-load probe's line counts, since its previous step, the vertical
// blanks raised and acknowledged and the guest's stores.
TEST_F(ReportSources, ThePostLoadProbeCountsTheVblanksAndTheStoresOfEachStep) {
    ::setenv("PSX_POST_LOAD_PROBE", "1", 1);
    const fs::path err = dir / "stderr.txt";
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, 2);
    ::close(fd);
    post_load_probe_arm();
    irq_set_cycles_per_frame(1000);
    irq_vblank_advance(1000);
    irq_vblank_advance(1000);
    mem_write32(0x1F801070u, ~1u);
    mem_write32(0x80100000u, 1);
    mem_write32(0x80100004u, 2);
    mem_write32(0x80100008u, 3);
    post_load_probe_step(false, true);
    post_load_probe_step(false, true);
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::unsetenv("PSX_POST_LOAD_PROBE");
    const std::string text = read_file(err);
    const size_t first = text.find("post_load_probe #1: ");
    const size_t second = text.find("post_load_probe #2: ");
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    const std::string one = text.substr(first, second - first), two = text.substr(second);
    // Two raised, one acknowledged (the I_STAT write is a store too).
    EXPECT_NE(one.find(" vb(r=2 d=0 a=1) "), std::string::npos) << one;
    EXPECT_NE(one.find(" stores=4 "), std::string::npos) << one;
    EXPECT_NE(two.find(" vb(r=0 d=0 a=0) "), std::string::npos) << two;
    EXPECT_NE(two.find(" stores=0 "), std::string::npos) << two;
}

// A card transaction's record names the guest functions that opened and
// closed it.
TEST_F(ReportSources, ACardTransactionRecordNamesTheFunctionsThatOpenedAndClosedIt) {
    TestTransport transport;
    // The transaction log starts with the transport's first request.
    transport.request("{\"id\":1,\"cmd\":\"ping\"}");
    current_func = 0x80012340u;
    card_bytes({0x81, 'R', 0x00});
    current_func = 0x80056780u;
    sio_write(kCtrl, 0x0040);  // a port reset cuts it short
    current_func = 0;
    const json::Value r = parse(transport.request("{\"id\":9,\"cmd\":\"card_txn_dump\",\"count\":1}"));
    const json::Value* entries = r.get("entries");
    ASSERT_TRUE(entries && !entries->items.empty()) << field(r, "total_closed");
    const json::Value& t = entries->items[0];
    EXPECT_EQ(field(t, "end_reason"), "abort_reset");
    EXPECT_EQ(field(t, "start_func"), "0x80012340");
    EXPECT_EQ(field(t, "end_func"), "0x80056780");
}

// Code the guest wrote itself runs in the interpreter; the freeze reports
// count its runs and its instructions.
TEST_F(ReportSources, TheFreezeReportsCountTheRunsOfCodeTheGuestWrote) {
    const uint32_t loop[] = {
        0x24080BB8u,  // addiu t0, zero, 3000
        0x2508FFFFu,  // addiu t0, t0, -1
        0x1500FFFEu,  // bne t0, zero, back one
        0x00000000u,
        0x03E00008u,  // jr ra
        0x00000000u,
    };
    for (uint32_t i = 0; i < 6; ++i) mem_write32(0x80100000u + 4 * i, loop[i]);
    freeze_watchdog_reset_for_test();
    freeze_watchdog_tick_with(freeze_snapshot_now());
    const json::Value before = parse(read_file(dir / "psx_freeze_heartbeat.json"));
    CpuContext ctx{};
    ctx.gpr[31] = 0x80104000u;
    ASSERT_EQ(dispatch_fallback(&ctx, 0x80100000u, 0x80104000u), 1);
    ASSERT_EQ(ctx.pc, 0x80104000u);
    freeze_watchdog_tick_with(freeze_snapshot_now());
    const json::Value after = parse(read_file(dir / "psx_freeze_heartbeat.json"));
    EXPECT_EQ(number(after, "dirty_ram_blocks") - number(before, "dirty_ram_blocks"), 1u);
    // A branch and its delay slot are one step.
    EXPECT_EQ(number(after, "dirty_ram_insns") - number(before, "dirty_ram_insns"), 1u + 2u * 3000u + 1u);
    // Every jump checks for interrupts: nothing had to be forced.
    EXPECT_EQ(number(after, "dirty_pump_count"), number(before, "dirty_pump_count"));
}
