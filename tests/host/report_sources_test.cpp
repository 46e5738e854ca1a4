// The diagnostic reports read the counters they name: a memory-card
// transaction, a dispatcher bail, a vertical blank raised and acknowledged
// and the presentation's vsync give-up move the freeze heartbeat, the
// freeze dump and the freeze_check reply alike; a widescreen mark moves the
// present ring and its debug reply; an event that comes while a compiled
// overlay function runs natively names that tier in the event ring; the
// post-load probe counts the vertical blanks, the stores and the
// device-event runs of its steps; the nested-exception gate's refusals, the
// precise slice's delivery, the dispatcher's bails, the interpreter's forced
// checks and the cadence report's counts of the guest's own code move the
// lines that print them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/codepage.h"
#include "core/context.h"
#include "core/dispatch.h"
#include "core/fallback.h"
#include "core/interp.h"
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
#include "savestate/services/state_cursor.h"
#include "test_files.h"
#include "deadline.h"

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

// Guest code stored the way the guest stores it: its pages run in the
// interpreter.
void put_code(uint32_t at, std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) {
        mem_write32(at, w);
        at += 4;
    }
}

constexpr uint32_t kHandler = 0x80100400u;
constexpr uint32_t kNop = 0, kRfe = 0x42000010u;
constexpr uint32_t kLuiK1Kseg0 = 0x3C1B8000u, kOriK1Sentinel = 0x377B0048u, kJrK1 = 0x03600008u;
// ori t1, zero, 0x401; mtc0 t1, SR: interrupts on again inside the handler.
constexpr uint32_t kOriT1IecIm2 = 0x34090401u, kMtc0T1Sr = 0x40896000u;
constexpr uint32_t kBranchOverOne = 0x10000001u;  // beq zero, zero, +1
// A handler that acknowledges every line and returns to EPC with rfe.
const std::initializer_list<uint32_t> kAckingHandler = {
    0x3C081F80u,  // lui t0, 0x1F80
    0xAD001070u,  // sw zero, 0x1070(t0): I_STAT acknowledged
    0x401A7000u,  // mfc0 k0, EPC
    0x03400008u,  // jr k0
    kRfe,
};

// The run entries a registered module gives the dispatcher: a delivered
// interrupt's handler runs through them.
const CompiledModuleInfo kRunModuleInfo{};
const CompiledModule kRunModule = [] {
    CompiledModule m{};
    m.info = &kRunModuleInfo;
    m.run = dispatch_module_run;
    m.run_until = dispatch_module_run_until;
    return m;
}();

// A context on the bus with interrupts on, its CAUSE word the interrupt
// controller's, and the RAM vector (lui/addiu k0) naming kHandler.
void guest_context(CpuContext& ctx) {
    dispatch_register_module(&kRunModule);
    cpu_context_init(&ctx);
    ctx.cop0[PSX_COP0_SR] = 0x401;
    irq_set_cause_pointer(&ctx.cop0[PSX_COP0_CAUSE]);
    put_code(0x80000080u, {0x3C1A0000u | (kHandler >> 16), 0x275A0000u | (kHandler & 0xFFFF)});
}

// A compiled overlay library for the guest function at kOverlayFunc
// (addiu v0, zero, 0x77; jr ra) that does otherwise natively: it sets
// timer 0's mode (an event of the ring, the timer scheduled anew) and v0
// to 0x1234. Installed in the cache, which is initialised.
constexpr uint32_t kOverlayFunc = 0x80100000u;
bool install_native_library(const overlay_test::CacheDir& cache) {
    const uint32_t code[4] = {0x24020077u, 0x03E00008u, 0, 0};
    std::memcpy(mem_ram() + (kOverlayFunc & 0x1FFFFF), code, sizeof code);
    mem_codepage_reset();
    const fs::path lib = cache.flavour("gcc") / "00100000_00000001.so";
    fs::create_directories(lib.parent_path());
    if (!overlay_test::compile_library(R"(#include "psx_overlay_abi.h"
extern "C" {
uint32_t overlay_abi(void) { return 21u; }
void overlay_init(const OverlayHostApi*) {}
void overlay_flush_cycles(void) {}
void func_80100000(CpuContext* c) { c->write32(0x1F801104u, 0u); c->gpr[2] = 0x1234; c->pc = c->gpr[31]; }
}
)", lib))
        return false;
    char manifest[64];
    std::snprintf(manifest, sizeof manifest, "F %08X %08X\nR %08X 10\n", kOverlayFunc, hash_crc32(code, sizeof code),
                  kOverlayFunc);
    overlay_test::write_text(lib.string().substr(0, lib.string().size() - 3) + ".ranges", manifest);
    cache.init();
    return true;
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
        irq_set_cycles_per_frame(564480);
    }
    void TearDown() override {
        irq_set_cause_pointer(nullptr);
        irq_set_interp_resume_pc(0);
        g_dispatch.unwinding = 0;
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
    overlay_test::CacheDir cache("event_tier");
    ASSERT_TRUE(install_native_library(cache));
    diag_rings_install();
    diag_event_ring_clear();
    CpuContext ctx{};
    ctx.write32 = mem_write32;
    ctx.gpr[31] = 0x80104000u;
    // The same store from the interpreter's tier first.
    mem_write32(0x1F801104u, 0u);
    ASSERT_EQ(diag_event_ring_total(), 1u);
    ASSERT_EQ(overlay_dispatch(&ctx, kOverlayFunc), 1) << overlay_last_message();
    ASSERT_EQ(ctx.gpr[2], 0x1234u) << "the library did not run";
    ASSERT_EQ(diag_event_ring_total(), 2u);
    const DiagEvent& plain = diag_event_ring_entries()[0];
    const DiagEvent& native = diag_event_ring_entries()[1];
    EXPECT_EQ(plain.mode, 1u);
    EXPECT_EQ(plain.ovl, 0u);
    EXPECT_EQ(native.mode, 2u);
    EXPECT_EQ(native.ovl & 0x1FFFFFFFu, kOverlayFunc & 0x1FFFFFFFu);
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
// blanks raised and acknowledged, the guest's stores and the device-event
// runs.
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
    for (int i = 0; i < 3; ++i) cpu_run_events();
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
    // The three runs above, and whatever the bus's own syncs made besides.
    auto runs = [](const std::string& line) {
        const size_t at = line.find(" adv(n=0 sum=0 max=0 svc=");
        return at == std::string::npos ? -1ll : std::atoll(line.c_str() + at + 25);
    };
    EXPECT_GE(runs(one), 3) << one;
    EXPECT_GE(runs(two), 0) << two;
    EXPECT_LE(runs(two), runs(one) - 3) << one << two;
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

// The nested-exception gate's refusals by reason, as freeze_check prints
// them: each handler below runs with interrupts on again while the line
// it was called for still stands.
TEST_F(ReportSources, TheFreezeCheckCountsTheNestedGatesRefusalsByReason) {
    struct Case {
        const char* name;
        std::vector<uint32_t> handler;
        uint32_t resume;                 // 0: the delivery gets the sentinel return
        unsigned long long depth, rfe, return_kind, sr;
    } cases[] = {
        // rfe, then the exception-return sentinel, checked on the way.
        {"rfe_seen", {kLuiK1Kseg0, kOriK1Sentinel, kJrK1, kRfe}, 0x80120000u, 0, 1, 0, 0},
        // No resume address: the handler was given the sentinel, and checks
        // twice before it reaches it.
        {"sentinel_return",
         {kOriT1IecIm2, kMtc0T1Sr, kBranchOverOne, kNop, kNop, kLuiK1Kseg0, kOriK1Sentinel, kJrK1, kNop},
         0, 0, 0, 2, 0},
        // Interrupts on again: a second delivery nests at the branch, whose
        // own branch is refused for depth; each returns with an rfe that
        // leaves interrupts off.
        {"depth",
         {kOriT1IecIm2, kMtc0T1Sr, kBranchOverOne, kNop, kNop, kLuiK1Kseg0, kOriK1Sentinel, kJrK1, kRfe},
         0x80120000u, 1, 0, 0, 0},
    };
    TestTransport transport;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        irq_reset();
        CpuContext ctx;
        guest_context(ctx);
        for (size_t i = 0; i < c.handler.size(); ++i) mem_write32(kHandler + 4 * uint32_t(i), c.handler[i]);
        const json::Value before = parse(transport.request("{\"id\":7,\"cmd\":\"freeze_check\"}"));
        irq_set_mask(1);
        irq_raise(0, 0);
        irq_check_at_pc(&ctx, c.resume);
        EXPECT_EQ(irq_in_exception(), 0);
        irq_set_stat(0);
        const json::Value after = parse(transport.request("{\"id\":7,\"cmd\":\"freeze_check\"}"));
        auto moved = [&](const char* key) { return number(after, key) - number(before, key); };
        EXPECT_EQ(moved("nestgate_depth"), c.depth);
        EXPECT_EQ(moved("nestgate_rfepend"), c.rfe);
        EXPECT_EQ(moved("nestgate_escreason"), c.return_kind);
        EXPECT_EQ(moved("nestgate_iec"), c.sr);
        EXPECT_EQ(moved("exception_reentry_blocks"), c.depth + c.rfe + c.return_kind + c.sr);
    }
    irq_reset();
}

// The precise slice's record: the delivery it committed and the interrupt
// state it found there.
TEST_F(ReportSources, TheFreezeCheckReadsThePreciseSlicesDelivery) {
    CpuContext ctx;
    guest_context(ctx);
    put_code(kHandler, kAckingHandler);
    put_code(0x80120000u, {kNop, kNop, kNop, kNop});
    TestTransport transport;
    const json::Value before = parse(transport.request("{\"id\":7,\"cmd\":\"freeze_check\"}"));
    irq_set_mask(0x1);
    irq_raise(0, 0);
    irq_raise(2, 0);  // the CD-ROM line stands too, masked
    ctx.pc = 0x80120000u;
    interp_precise_run(&ctx, 4, 1);
    EXPECT_EQ(irq_get_stat(), 0u) << "the handler did not run";
    const json::Value after = parse(transport.request("{\"id\":7,\"cmd\":\"freeze_check\"}"));
    EXPECT_EQ(number(before, "slice_committed"), 0u);
    EXPECT_EQ(number(after, "slice_committed"), 1u);
    EXPECT_EQ(field(after, "slice_istat"), "0x00000005");
    EXPECT_EQ(field(after, "slice_imask"), "0x00000001");
    EXPECT_EQ(field(after, "slice_sr"), "0x00000401");
    EXPECT_EQ(field(after, "slice_first_pc"), "0x80120000");
    irq_reset();
}

// A run of code the guest wrote that came back with next pc 0, nested in a
// check that interpreted code made (its resume address in force): the
// freeze check names it; the resume address of the check in progress is
// the dirty code's safe one.
TEST_F(ReportSources, TheFreezeCheckNamesTheFirstRunThatEndedAtAddressZeroAndTheSafeResumeAddress) {
    put_code(0x80120000u, {0x00000008u, kNop});  // jr zero
    TestTransport transport;
    const json::Value before = parse(transport.request("{\"id\":7,\"cmd\":\"freeze_check\"}"));
    EXPECT_EQ(field(before, "dirty_safe_resume_pc"), "0x00000000");
    g_interp.first_zero_next_pc = {};
    irq_set_interp_resume_pc(0x80123450u);
    const json::Value during = parse(transport.request("{\"id\":7,\"cmd\":\"freeze_check\"}"));
    EXPECT_EQ(field(during, "dirty_safe_resume_pc"), "0x80123450");
    CpuContext ctx;
    guest_context(ctx);
    ctx.gpr[31] = 0x80104000u;
    ASSERT_EQ(dispatch_fallback(&ctx, 0x80120000u, 0x80104000u), 1);
    ASSERT_EQ(ctx.pc, 0u);
    irq_set_interp_resume_pc(0);
    const json::Value after = parse(transport.request("{\"id\":7,\"cmd\":\"freeze_check\"}"));
    EXPECT_EQ(number(after, "pczero_count") - number(before, "pczero_count"), 1u);
    EXPECT_EQ(field(after, "pczero_addr"), "0x80120000");
    EXPECT_EQ(field(after, "pczero_ra"), "0x80104000");
    EXPECT_EQ(field(after, "pczero_dirty_safe"), "0x80123450");
    EXPECT_EQ(field(after, "dirty_safe_resume_pc"), "0x00000000");
}

// Checks outside a handler that find only a software interrupt are full
// safe points: the reports count them until the next vertical blank.
TEST_F(ReportSources, TheReportsCountTheFullSafePointsSinceTheVerticalBlank) {
    CpuContext ctx;
    guest_context(ctx);
    // Software interrupt 0 raised and enabled, interrupts off: nothing is
    // taken.
    ctx.cop0[PSX_COP0_SR] = 0x100;
    ctx.cop0[PSX_COP0_CAUSE] = 0x100;
    irq_set_cycles_per_frame(1000);
    irq_vblank_advance(1000);
    TestTransport transport;
    for (int i = 0; i < 3; ++i) irq_check_at_pc(&ctx, 0x80120000u + 8 * i);
    Reports r = take_reports(dir, transport);
    for (const json::Value* v : {&r.heartbeat, &r.dump, &r.check}) EXPECT_EQ(number(*v, "dispatch_count"), 3u);
    irq_vblank_advance(1000);
    r = take_reports(dir, transport);
    for (const json::Value* v : {&r.heartbeat, &r.dump, &r.check}) EXPECT_EQ(number(*v, "dispatch_count"), 0u);
    irq_set_stat(0);
}

// A stretch of code the guest wrote that reaches its end without a check
// (a bail on its way out hands it back at its first jump): the fallback
// forces one, which takes the interrupt the stretch enabled and cuts the
// bail short. The heartbeat and the dump count the forced check, its gap
// and the bail that ended so.
TEST_F(ReportSources, TheFreezeReportsCountTheForcedChecksTheirGapAndTheBailsADeliveryCutShort) {
    g_interp = InterpState{};  // as at start-up: no gap seen yet
    CpuContext ctx;
    guest_context(ctx);
    put_code(kHandler, kAckingHandler);
    constexpr uint32_t kStretch = 0x80120000u, kStraight = 4100;
    for (uint32_t i = 0; i < kStraight; ++i) mem_write32(kStretch + 4 * i, kNop);
    put_code(kStretch + 4 * kStraight, {
                                           0x3C081F80u,  // lui t0, 0x1F80
                                           0x34090001u,  // ori t1, zero, 1
                                           0xAD091074u,  // sw t1, 0x1074(t0): I_MASK = vblank
                                           0x03E00008u,  // jr ra
                                           kNop,
                                       });
    irq_raise(0, 0);  // masked until the stretch's end
    TestTransport transport;
    const Reports before = take_reports(dir, transport);
    ctx.gpr[31] = 0x80104000u;
    g_dispatch.unwinding = 1;
    ASSERT_EQ(dispatch_fallback(&ctx, kStretch, 0), 1);
    EXPECT_EQ(ctx.pc, 0x80104000u);
    EXPECT_EQ(irq_get_stat(), 0u) << "the handler did not run";
    EXPECT_EQ(g_dispatch.unwinding, 0);
    const Reports after = take_reports(dir, transport);
    for (const json::Value* r : {&after.heartbeat, &after.dump}) {
        // The straight stretch and the few instructions of its end.
        EXPECT_GE(number(*r, "dirty_pump_max_gap_insns"), kStraight);
        EXPECT_LE(number(*r, "dirty_pump_max_gap_insns"), kStraight + 8u);
        EXPECT_EQ(number(*r, "bail_anomaly") - number(before.heartbeat, "bail_anomaly"), 1u);
    }
    EXPECT_EQ(number(after.heartbeat, "dirty_pump_count") - number(before.heartbeat, "dirty_pump_count"), 1u);
    EXPECT_EQ(number(after.dump, "dirty_pump_count") - number(before.dump, "dirty_pump_count"), 1u);
    irq_reset();
}

// A nested run that ends at address 0 away from its return address bails;
// at the outermost level the bail is flattened into the run.
TEST_F(ReportSources, TheFreezeReportsCountTheDispatchersBails) {
    CpuContext ctx;
    guest_context(ctx);
    constexpr uint32_t kUntil = 0x80104000u, kResume = 0x80121000u;
    put_code(0x80120000u, {0x00000008u, kNop});  // jr zero
    // ra := the run's return address, then address 0 again: the run ends.
    put_code(kResume, {0x3C1F0000u | (kUntil >> 16), 0x37FF0000u | (kUntil & 0xFFFF), 0x00000008u, kNop});
    TestTransport transport;
    const Reports before = take_reports(dir, transport);
    ctx.gpr[31] = kResume;
    ctx.gpr[29] = 0x801FFF00u;
    dispatch_enter_until(&ctx, 0x80120000u, kUntil);
    const Reports after = take_reports(dir, transport);
    for (const char* key : {"bail_first", "bail_flattened"}) {
        EXPECT_EQ(number(after.heartbeat, key) - number(before.heartbeat, key), 1u) << key;
        EXPECT_EQ(number(after.dump, key) - number(before.dump, key), 1u) << key;
    }
    EXPECT_EQ(number(after.heartbeat, "bail_resolved"), number(before.heartbeat, "bail_resolved"));
}

// The SIO's legacy acknowledge, which only a state load sets, in the
// heartbeat and the freeze check.
TEST_F(ReportSources, TheHeartbeatAndTheFreezeCheckReadTheLegacyAcknowledgeAStateLoadSets) {
    std::vector<uint8_t> block(sio_state_size());
    StateCursor c{block.data(), block.data() + block.size(), 0};
    ASSERT_TRUE(sio_save_state(&c));
    // The timing part starts at byte 475; its legacy pending flag and
    // countdown are its 12th and 13th fields.
    constexpr size_t kLegacyPending = 475 + 46, kLegacyCountdown = kLegacyPending + 4;
    // Every sync of the port counts the countdown down by one: one too long
    // to run out here.
    constexpr int32_t kCountdown = 0x7FFFFF;
    block[kLegacyPending] = 1;
    std::memcpy(&block[kLegacyCountdown], &kCountdown, 4);
    ASSERT_EQ(sio_load_state(block.data(), block.size()), 1);
    TestTransport transport;
    const Reports r = take_reports(dir, transport);
    int32_t pending = 0, left = 0;
    sio_get_status(&pending, &left, nullptr, nullptr, nullptr);
    for (const json::Value* v : {&r.heartbeat, &r.check}) {
        EXPECT_EQ(number(*v, "sio_irq_pending"), 1u);
        EXPECT_GE(number(*v, "sio_irq_countdown"), unsigned(left));
        EXPECT_LE(number(*v, "sio_irq_countdown"), unsigned(kCountdown));
    }
    sio_reset();
}

// The cadence report's rates and counts since its previous line: the code
// the guest wrote, run in the interpreter, and the shadow run that found a
// compiled overlay function doing otherwise than the guest's code.
TEST_F(ReportSources, TheCadenceReportCountsTheGuestsOwnCodeAndTheShadowRunsDivergences) {
    overlay_test::CacheDir cache("cadence");
    ASSERT_TRUE(install_native_library(cache));
    put_code(0x80120000u, {0x24080003u, 0x2508FFFFu, 0x1500FFFEu, kNop, 0x03E00008u, kNop});  // a short loop
    const fs::path out = dir / "stdout.txt";
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, 1);
    ::close(fd);
    ::setenv("PSX_RUNTIME_PERF_DIAG", "1", 1);
    ::setenv("PSX_RUNTIME_PERF_DIAG_MS", "250", 1);
    diag_perf_reset();
    diag_perf_init();
    diag_perf_report();  // the first only takes the counts
    overlay_set_diff_mode(1);
    CpuContext ctx{};
    ctx.read32 = mem_read32;
    ctx.write32 = mem_write32;
    ctx.gpr[31] = 0x80104000u;
    EXPECT_EQ(overlay_dispatch(&ctx, kOverlayFunc), 1) << overlay_last_message();
    overlay_set_diff_mode(0);
    // Enough runs that the rate stays above 1 per second on a slow machine.
    for (int i = 0; i < 200; ++i) {
        ctx.gpr[31] = 0x80104000u;
        ASSERT_EQ(dispatch_fallback(&ctx, 0x80120000u, 0x80104000u), 1);
    }
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kEventDeadline;
    while (line.empty() && std::chrono::steady_clock::now() < deadline) {
        diag_perf_report();
        std::fflush(stdout);
        const std::string text = read_file(out);
        const size_t at = text.find("kelvane: runtime cadence: ");
        if (at != std::string::npos) line = text.substr(at, text.find('\n', at) - at);
        else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::dup2(saved, 1);
    ::close(saved);
    ::unsetenv("PSX_RUNTIME_PERF_DIAG");
    ::unsetenv("PSX_RUNTIME_PERF_DIAG_MS");
    diag_perf_reset();
    ASSERT_FALSE(line.empty()) << "no cadence line within the deadline";
    EXPECT_NE(line.find(" div=+1 "), std::string::npos) << line;
    const size_t dirty = line.find(", dirty=");
    ASSERT_NE(dirty, std::string::npos) << line;
    double insns = 0, dispatches = 0;
    ASSERT_EQ(std::sscanf(line.c_str() + dirty, ", dirty=%lf insn/s %lf dispatch/s", &insns, &dispatches), 2) << line;
    EXPECT_GE(insns, 1.0) << line;
    EXPECT_GE(dispatches, 1.0) << line;
}
