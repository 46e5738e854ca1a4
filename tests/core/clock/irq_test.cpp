#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/memory.h"
#include "debug/services/dbg.h"
#include "core_test_support.h"
#include "mods/services/plugin_hooks.h"
#include "savestate/services/safepoint_hooks.h"

namespace {

std::vector<std::string> g_log;
std::vector<uint64_t> g_pump_cycles;
uint32_t g_spucnt = 0;
int g_card_busy = 0;
uint32_t g_ack_bits = 0;  // lines handler_no_ack acknowledges

class IrqTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_machine();
        init_context(&ctx);
        irq_set_cause_pointer(&ctx.cop0[PSX_COP0_CAUSE]);
        g_log.clear();
        g_pump_cycles.clear();
        g_spucnt = 0;
        g_card_busy = 0;
        g_ack_bits = 0;
        cpu_clock_state()->deadline = 1u << 30;
        // Standard RAM exception vector: lui k0, 0x8000; addiu k0, k0, 0x1234.
        test_write32(0x80000080, 0x3C1A8000);
        test_write32(0x80000084, 0x275A1234);
    }
    void TearDown() override {
        plugin_set_frame_runner(nullptr);
        irq_set_cause_pointer(nullptr);
    }
    CpuContext ctx;
};

// ---- frame boundary and sample events ----------------------------------

TEST_F(IrqTest, FrameBoundaryRunsTheFrameInOrder) {
    static IrqDeviceHooks hooks{};
    hooks.gpu_vblank = [] { g_log.push_back("gpu"); };
    hooks.sio_vblank = [] { g_log.push_back("sio"); };
    hooks.host_frame = [] { g_log.push_back(irq_get_stat() & 1 ? "host+irq0" : "host"); };
    irq_set_device_hooks(&hooks);
    plugin_set_frame_runner([] { g_log.push_back("plugins"); });
    irq_set_vblank_hook([] { g_log.push_back("audio"); });

    irq_vblank_advance(564479);
    EXPECT_TRUE(g_log.empty());
    EXPECT_EQ(irq_vblank_cycles_to_next(), 1u);
    irq_vblank_advance(1);
    EXPECT_EQ(g_log, (std::vector<std::string>{"gpu", "plugins", "sio", "host+irq0", "audio"}));
    EXPECT_EQ(irq_vblank_accum(), 0u);
    EXPECT_EQ(irq_vblank_count(), 1u);
}

TEST_F(IrqTest, CardTransferPostponesTheFrameAtMostTenFrames) {
    static IrqDeviceHooks hooks{};
    hooks.sio_card_busy = [] { return g_card_busy; };
    hooks.sio_trace_count = [] { return (uint64_t)0; };
    irq_set_device_hooks(&hooks);
    irq_reset();  // takes the SIO snapshot at cycle 0
    irq_set_cycles_per_frame(1000);
    g_card_busy = 1;
    CycleClock* c = cpu_clock_state();
    c->now = 1000;
    irq_vblank_advance(1000);
    EXPECT_EQ(irq_vblank_count(), 0u) << "the boundary waits for the card";
    c->now = 9999;
    irq_vblank_step();
    EXPECT_EQ(irq_vblank_count(), 0u);
    c->now = 10000;
    irq_vblank_step();
    EXPECT_EQ(irq_vblank_count(), 1u) << "ten frames after the last SIO activity it goes on";
}

TEST_F(IrqTest, SampleEventsExactlyOnMultiplesOf768) {
    static IrqDeviceHooks hooks{};
    hooks.spu_control = [] { return g_spucnt; };
    irq_set_device_hooks(&hooks);
    irq_set_vblank_hook([] { g_pump_cycles.push_back(cpu_clock_state()->now); });

    g_spucnt = 0;
    EXPECT_EQ(spu_sample_event_cycles(), 0xFFFFFFFFu);
    g_spucnt = 0x40;
    EXPECT_EQ(spu_sample_event_cycles(), 768u);
    CycleClock* c = cpu_clock_state();
    c->now = 768 * 3 + 5;
    cpu_run_events();
    EXPECT_EQ(g_pump_cycles, (std::vector<uint64_t>{768, 1536, 2304}));
    EXPECT_EQ(spu_sample_event_cycles(), 763u);

    g_pump_cycles.clear();
    g_spucnt = 0;
    c->now += 5000;
    cpu_run_events();
    EXPECT_TRUE(g_pump_cycles.empty()) << "SPU interrupt enable off: no sample events";
}

TEST_F(IrqTest, RaiseUpdatesCauseMirror) {
    irq_set_mask(1u << 3);
    irq_raise(2, 0);
    EXPECT_EQ(ctx.cop0[PSX_COP0_CAUSE] & 0x400, 0u);
    irq_raise(3, 0);
    EXPECT_EQ(ctx.cop0[PSX_COP0_CAUSE] & 0x400, 0x400u);
    irq_set_stat(0);
    irq_update_cause();
    EXPECT_EQ(ctx.cop0[PSX_COP0_CAUSE] & 0x400, 0u);
}

TEST_F(IrqTest, RaisedLinesLandInTheBusRegister) {
    g_mem.i_mask = 1u << 5;
    irq_raise(5, 0);
    EXPECT_EQ(g_mem.i_stat, 1u << 5);
    EXPECT_EQ(irq_pending_bits(), 1u << 5);
    EXPECT_EQ(ctx.cop0[PSX_COP0_CAUSE] & 0x400, 0x400u);
}

// ---- delivery ----------------------------------------------------------

struct HandlerLog {
    std::vector<uint32_t> entries;  // handler addresses seen
    uint32_t epc = 0, sr = 0, cause = 0, k0 = 0;
    int in_exception = 0;
};
HandlerLog g_h;

// Handler that acknowledges everything and returns with rfe.
void handler_ack_rfe(CpuContext* ctx, uint32_t pc) {
    g_h.entries.push_back(pc);
    g_h.epc = ctx->cop0[14];
    g_h.sr = ctx->cop0[PSX_COP0_SR];
    g_h.cause = ctx->cop0[PSX_COP0_CAUSE];
    g_h.in_exception = irq_in_exception();
    g_h.k0 = ctx->gpr[26];
    ctx->gpr[2] = 0xDEAD;  // clobbers v0; restored on the way out
    irq_set_stat(0);
    uint32_t sr = ctx->cop0[PSX_COP0_SR];
    ctx->cop0[PSX_COP0_SR] = ((sr >> 2) & 0xF) | (sr & 0xFFFFFFC0u);
    irq_note_rfe();
    ctx->pc = g_h.epc;
    irq_return_to_check(ctx);
    ADD_FAILURE() << "return to check must not come back";
}

// Handler that acknowledges only the lines in g_ack_bits (none unless a
// case sets them) and returns with rfe, leaving the other requests standing.
void handler_no_ack(CpuContext* ctx, uint32_t pc) {
    g_h.entries.push_back(pc);
    irq_set_stat(irq_get_stat() & ~g_ack_bits);
    uint32_t sr = ctx->cop0[PSX_COP0_SR];
    ctx->cop0[PSX_COP0_SR] = ((sr >> 2) & 0xF) | (sr & 0xFFFFFFC0u);
    irq_note_rfe();
    ctx->pc = ctx->cop0[14];
    irq_return_to_check(ctx);
}

// A handler that runs on while the frame boundary is due holds it back
// (the frame waits for it); each step there offers a load on trial a look
// at the guest, which may never come back. Outside a handler, and before
// the boundary is due, nothing is offered.
struct HeldBoundary {
    uint64_t polls_before_due = 0, polls_due = 0, frames_in_handler = 0;
} g_held;

void handler_holds_the_boundary(CpuContext* ctx, uint32_t) {
    const uint64_t start = g_fake.trial_polls;
    irq_vblank_advance(564479);
    g_held.polls_before_due = g_fake.trial_polls - start;
    irq_vblank_advance(1);
    irq_vblank_step();
    g_held.polls_due = g_fake.trial_polls - start;
    g_held.frames_in_handler = irq_vblank_count();
    irq_set_stat(0);
    uint32_t sr = ctx->cop0[PSX_COP0_SR];
    ctx->cop0[PSX_COP0_SR] = ((sr >> 2) & 0xF) | (sr & 0xFFFFFFC0u);
    irq_note_rfe();
    ctx->pc = ctx->cop0[14];
    irq_return_to_check(ctx);
}

TEST_F(IrqTest, AHandlerHoldingTheFrameBackOffersALoadOnTrialALook) {
    g_held = HeldBoundary{};
    g_test_handler = handler_holds_the_boundary;
    ctx.cop0[PSX_COP0_SR] = 0x401;
    irq_set_mask(1u << 2);
    irq_raise(2, 0);
    irq_check_at_pc(&ctx, 0x80010000);
    EXPECT_EQ(g_held.polls_before_due, 0u);
    EXPECT_EQ(g_held.polls_due, 2u) << "the advance and the step, each once the boundary is due";
    EXPECT_EQ(g_held.frames_in_handler, 0u) << "the boundary waits for the handler";
    ASSERT_EQ(irq_in_exception(), 0);
    const uint64_t polls = g_fake.trial_polls;
    irq_vblank_step();
    EXPECT_EQ(irq_vblank_count(), 1u) << "out of the handler the frame comes";
    EXPECT_EQ(g_fake.trial_polls, polls);
}

TEST_F(IrqTest, DeliveryRunsTheVectorHandlerAndReturns) {
    g_h = HandlerLog{};
    g_test_handler = handler_ack_rfe;
    ctx.cop0[PSX_COP0_SR] = 0x401;
    ctx.gpr[2] = 0x1111;
    irq_set_mask(1);
    irq_raise(0, 0);
    irq_check_at_pc(&ctx, 0x80010000);

    ASSERT_EQ(g_h.entries, (std::vector<uint32_t>{0x80001234}));
    EXPECT_EQ(g_h.k0, 0x80001234u) << "the vector's register receives the address";
    EXPECT_EQ(g_h.epc, 0x80010000u);
    EXPECT_EQ(g_h.sr, 0x404u) << "interrupt-enable stack pushed";
    EXPECT_EQ(g_h.cause & 0x7C, 0u);
    EXPECT_EQ(g_h.in_exception, 1);
    EXPECT_EQ(irq_in_exception(), 0);
    EXPECT_EQ(irq_nested_deliveries(), 0u);
    EXPECT_EQ(ctx.cop0[PSX_COP0_SR], 0x401u);
    EXPECT_EQ(ctx.gpr[2], 0x1111u) << "registers restored when the handler resumed the EPC";
    EXPECT_EQ(irq_exception_entries(), 1u);
    EXPECT_EQ(g_fake.lockstep_notes, 1u);
    EXPECT_EQ(irq_holdoff_until(), cpu_cycles_now() + 128) << "requests were acknowledged";
    uint64_t total = 0;
    const IrqCtxEntry* ring = irq_ctx_ring(&total);
    ASSERT_GE(total, 1u);
    EXPECT_EQ(ring[(total - 1) % kIrqCtxRingSize].epc_used, 0x80010000u);
    EXPECT_EQ(ring[(total - 1) % kIrqCtxRingSize].has_vblank, 1u);
}

// The debug interface's turn at the branch checks: every 16,384th pass,
// counted on its own for the passes that deliver nothing (none pending, or
// one the status register masks) and for those that would deliver one.
int g_debug_polls = 0;

TEST_F(IrqTest, TheDebugInterfacePollsAtEvery16384thCheckOfEachKind) {
    DbgHooks hooks{};
    hooks.poll = [] { ++g_debug_polls; };
    dbg_install_hooks(&hooks);
    g_h = HandlerLog{};
    g_test_handler = handler_no_ack;
    struct Kind {
        const char* name;
        uint32_t sr;
        bool raise;
    };
    for (const Kind& k : {Kind{"nothing pending", 0x401, false}, Kind{"pending, masked by SR", 0x400, true},
                          Kind{"pending and deliverable", 0x401, true}}) {
        SCOPED_TRACE(k.name);
        ctx.cop0[PSX_COP0_SR] = k.sr;
        irq_set_stat(0);
        irq_set_mask(1);
        if (k.raise) irq_raise(0, 0);
        g_debug_polls = 0;
        // Wherever its count stands, this kind polls within 16,384 passes.
        for (int i = 0; i < 16384 && g_debug_polls == 0; ++i) irq_check_at_pc(&ctx, 0x80010000);
        ASSERT_EQ(g_debug_polls, 1);
        for (int i = 1; i < 16384; ++i) {
            irq_check_at_pc(&ctx, 0x80010000);
            ASSERT_EQ(g_debug_polls, 1) << "pass " << i;
        }
        irq_check_at_pc(&ctx, 0x80010000);
        EXPECT_EQ(g_debug_polls, 2);
    }
    irq_set_stat(0);
    dbg_install_hooks(nullptr);
}

// The passes that count as safe points, both kinds on one count from the
// reset: the one that is about to deliver an interrupt and the full one (a
// software interrupt with interrupts off goes through it and delivers
// nothing). The debug interface polls at every count that is a multiple of
// 16,384, whichever kind reached it.
TEST_F(IrqTest, TheDebugInterfacePollsAtEveryMultipleOf16384SafePointsOfBothKinds) {
    DbgHooks hooks{};
    hooks.poll = [] { ++g_debug_polls; };
    dbg_install_hooks(&hooks);
    g_h = HandlerLog{};
    g_test_handler = handler_no_ack;
    const auto about_to_deliver = [&] {
        ctx.cop0[PSX_COP0_SR] = 0x401;
        ctx.cop0[PSX_COP0_CAUSE] = 0;
        irq_set_mask(1);
        irq_raise(0, 0);
    };
    const auto full = [&] {
        irq_set_stat(0);
        ctx.cop0[PSX_COP0_SR] = 0x100;
        ctx.cop0[PSX_COP0_CAUSE] = 0x100;
    };
    struct Kind {
        const char* name;
        int switch_at;  // passes of the first kind before the second takes over
        std::function<void()> first, second;
    };
    for (const Kind& k : {Kind{"about to deliver", 1 << 30, about_to_deliver, about_to_deliver},
                          Kind{"full", 1 << 30, full, full},
                          Kind{"about to deliver, then full", 8192, about_to_deliver, full},
                          Kind{"full, then about to deliver", 12000, full, about_to_deliver}}) {
        SCOPED_TRACE(k.name);
        irq_reset();
        k.first();
        g_debug_polls = 0;
        std::vector<uint64_t> polled_at;
        for (int pass = 1; pass <= 3 * 16384; ++pass) {
            if (pass == k.switch_at + 1) k.second();
            const int before = g_debug_polls;
            irq_check_at_pc(&ctx, 0x80010000);
            if (g_debug_polls != before) polled_at.push_back(irq_safe_point_count());
        }
        EXPECT_EQ(irq_safe_point_count(), 3u * 16384u) << "every pass was a safe point";
        EXPECT_EQ(polled_at, (std::vector<uint64_t>{16384, 32768, 49152}));
    }
    irq_set_stat(0);
    dbg_install_hooks(nullptr);
}

TEST_F(IrqTest, BevSelectsTheRomVector) {
    g_h = HandlerLog{};
    g_test_handler = handler_ack_rfe;
    ctx.cop0[PSX_COP0_SR] = 0x00400401;
    irq_set_mask(4);
    irq_raise(2, 0);
    irq_check_at_pc(&ctx, 0x80010000);
    EXPECT_EQ(g_h.entries, (std::vector<uint32_t>{0xBFC00180}));
}

void handler_to_sentinel(CpuContext* ctx, uint32_t pc) {
    g_h.entries.push_back(pc);
    g_h.epc = ctx->cop0[14];
    irq_set_stat(0);
    ctx->gpr[4] = 0xBAD;
    irq_leave_exception();  // the handler's return reached the sentinel
}

TEST_F(IrqTest, NoResumeAddressUsesTheSentinel) {
    g_h = HandlerLog{};
    g_test_handler = handler_to_sentinel;
    test_write32(0x80000048, 0x12345678);
    ctx.cop0[PSX_COP0_SR] = 0x401;
    ctx.gpr[4] = 0x44;
    irq_set_mask(1);
    irq_raise(0, 0);
    irq_check_deliver(&ctx);  // check pc 0: nowhere to resume
    EXPECT_EQ(g_h.epc, 0x80000048u);
    EXPECT_EQ(test_read32(0x80000048), 0u);
    EXPECT_EQ(ctx.gpr[4], 0x44u) << "sentinel returns restore the registers";
    EXPECT_EQ(irq_in_exception(), 0);
}

// One delivery of the vertical blank, whose handler leaves it standing.
void deliver_standing_vblank(CpuContext* ctx) {
    g_h = HandlerLog{};
    g_test_handler = handler_no_ack;
    ctx->cop0[PSX_COP0_SR] = 0x401;
    irq_set_mask(1);
    irq_raise(0, 0);
    irq_check_at_pc(ctx, 0x80010000);
}

TEST_F(IrqTest, StandingRequestsHoldOffFor8192Cycles) {
    deliver_standing_vblank(&ctx);
    ASSERT_EQ(g_h.entries.size(), 1u);
    uint64_t until = irq_holdoff_until();
    EXPECT_EQ(until, cpu_cycles_now() + 8192);

    cpu_clock_state()->now = until - 1;
    irq_check_at_pc(&ctx, 0x80010000);
    EXPECT_EQ(g_h.entries.size(), 1u);
    EXPECT_EQ(irq_gate_state(), 0x202u);
    cpu_clock_state()->now = until;
    irq_check_at_pc(&ctx, 0x80010000);
    EXPECT_EQ(g_h.entries.size(), 2u);
}

TEST_F(IrqTest, AcknowledgedControllerLineNeedsNoHoldOff) {
    g_h = HandlerLog{};
    g_ack_bits = 0x80;
    g_test_handler = handler_no_ack;
    ctx.cop0[PSX_COP0_SR] = 0x401;
    irq_set_mask(0x81);
    irq_raise(7, 0);
    irq_raise(0, 0);
    irq_check_at_pc(&ctx, 0x80010000);
    EXPECT_EQ(irq_holdoff_until(), 0u);
    irq_check_at_pc(&ctx, 0x80010000);
    EXPECT_EQ(g_h.entries.size(), 2u) << "the next delivery follows at once";
}

// Which hold-off a delivery leaves, by what the handler left standing. The
// rules apply in order: requests left exactly as they were hold off for
// 8,192 cycles even when the controller line is among them (its own rule
// comes second); an acknowledged or pending controller line then needs no
// hold-off; anything else 128 cycles.
TEST_F(IrqTest, HoldOffRulesApplyInOrder) {
    struct Case {
        const char* what;
        uint32_t lines;  // raised (and unmasked)
        uint32_t acked;  // what the handler acknowledges
        uint64_t holdoff;  // cycles from the end of the delivery; 0 = none
    };
    const Case cases[] = {
        {"controller line left standing", 0x80, 0, 8192},
        {"controller acknowledged, vblank standing", 0x81, 0x80, 0},
        {"vblank acknowledged, timer standing", 0x11, 0x01, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_machine();
        init_context(&ctx);
        irq_set_cause_pointer(&ctx.cop0[PSX_COP0_CAUSE]);
        cpu_clock_state()->deadline = 1u << 30;
        test_write32(0x80000080, 0x3C1A8000);
        test_write32(0x80000084, 0x275A1234);
        g_h = HandlerLog{};
        g_ack_bits = c.acked;
        g_test_handler = handler_no_ack;
        ctx.cop0[PSX_COP0_SR] = 0x401;
        irq_set_mask(c.lines);
        for (uint32_t n = 0; n < 11; ++n)
            if (c.lines & (1u << n)) irq_raise(n, 0);
        irq_check_at_pc(&ctx, 0x80010000);
        ASSERT_EQ(g_h.entries.size(), 1u);
        EXPECT_EQ(irq_holdoff_until(), c.holdoff ? cpu_cycles_now() + c.holdoff : 0u);
    }
}

// The gate asks about a running hold-off before it asks whether interrupts
// are enabled at all (reason 2 before reason 3).
TEST_F(IrqTest, GateAsksAboutTheHoldOffBeforeTheInterruptEnable) {
    deliver_standing_vblank(&ctx);
    ASSERT_EQ(g_h.entries.size(), 1u);
    ASSERT_GT(irq_holdoff_until(), cpu_cycles_now());
    // Nothing pending any more; a software interrupt with interrupts off.
    irq_set_stat(0);
    ctx.cop0[PSX_COP0_SR] = 0x100;
    ctx.cop0[PSX_COP0_CAUSE] = 0x100;
    irq_check_at_pc(&ctx, 0x80010000);
    EXPECT_EQ(irq_gate_state(), 0x202u);
    EXPECT_EQ(g_h.entries.size(), 1u);
}

TEST_F(IrqTest, MaskedPendingOutsideAHandlerIsNotDelivered) {
    g_test_handler = handler_ack_rfe;
    g_h = HandlerLog{};
    irq_set_mask(1);
    irq_raise(0, 0);
    for (uint32_t sr : {0x400u, 0x001u, 0x000u}) {
        ctx.cop0[PSX_COP0_SR] = sr;
        IrqCheckCounters before;
        irq_check_counters(&before);
        irq_check_at_pc(&ctx, 0x80010000);
        IrqCheckCounters after;
        irq_check_counters(&after);
        EXPECT_EQ(after.pending_masked, before.pending_masked + 1) << std::hex << sr;
        EXPECT_TRUE(g_h.entries.empty());
    }
}

TEST_F(IrqTest, SoftwareInterruptWithInterruptsOffIsRefusedByTheGate) {
    g_test_handler = handler_ack_rfe;
    g_h = HandlerLog{};
    ctx.cop0[PSX_COP0_SR] = 0x100;
    ctx.cop0[PSX_COP0_CAUSE] = 0x100;
    irq_check_at_pc(&ctx, 0x80010000);
    EXPECT_EQ(irq_gate_state(), 0x203u);
    EXPECT_TRUE(g_h.entries.empty());
}

// Nested handler: re-enables interrupts inside the handler and checks again.
int g_nest_depth_seen = 0;
uint32_t g_inner_gate = 0;
void handler_nesting(CpuContext* ctx, uint32_t pc) {
    g_h.entries.push_back(pc);
    int depth = static_cast<int>(irq_nested_deliveries());
    if (depth > g_nest_depth_seen) g_nest_depth_seen = depth;
    ctx->cop0[PSX_COP0_SR] |= 0x401;
    irq_check_at_pc(ctx, 0x80020000 + 4 * depth);
    if (depth == 2) g_inner_gate = irq_gate_state();
}

TEST_F(IrqTest, ThirdNestedDeliveryIsRefused) {
    g_h = HandlerLog{};
    g_nest_depth_seen = 0;
    g_test_handler = handler_nesting;
    ctx.cop0[PSX_COP0_SR] = 0x401;
    irq_set_mask(1);
    irq_raise(0, 0);
    irq_check_at_pc(&ctx, 0x80010000);
    EXPECT_EQ(g_h.entries.size(), 2u);
    EXPECT_EQ(g_nest_depth_seen, 2);
    EXPECT_EQ(g_inner_gate, 0x201u);
    IrqCheckCounters c;
    irq_check_counters(&c);
    EXPECT_EQ(c.blocked_by[0], 1u) << "refused for depth";
    EXPECT_EQ(irq_nested_deliveries(), 0u);
    EXPECT_EQ(irq_in_exception(), 0);
}

uint32_t g_gate_inside = 0;
void handler_bit10_clear(CpuContext* ctx, uint32_t pc) {
    g_h.entries.push_back(pc);
    ctx->cop0[PSX_COP0_SR] = 0x001;  // interrupts on, hardware line masked
    irq_check_at_pc(ctx, 0x80020000);
    g_gate_inside = irq_gate_state();
}

TEST_F(IrqTest, InsideAHandlerMaskedLineIsRefusedForReasonFour) {
    g_h = HandlerLog{};
    g_test_handler = handler_bit10_clear;
    ctx.cop0[PSX_COP0_SR] = 0x401;
    irq_set_mask(1);
    irq_raise(0, 0);
    irq_check_at_pc(&ctx, 0x80010000);
    EXPECT_EQ(g_h.entries.size(), 1u);
    EXPECT_EQ(g_gate_inside, 0x204u);
}

int g_restart_calls = 0;
void handler_restarting(CpuContext* ctx, uint32_t pc) {
    g_h.entries.push_back(pc);
    if (g_restart_calls++ == 0) {
        ctx->pc = 0x80005000;  // the kernel continues at a restored frame
        irq_exception_return();
    }
    irq_set_stat(0);
}

TEST_F(IrqTest, ExceptionReturnRestartsTheHandlerRun) {
    g_h = HandlerLog{};
    g_restart_calls = 0;
    g_test_handler = handler_restarting;
    ctx.cop0[PSX_COP0_SR] = 0x401;
    irq_set_mask(1);
    irq_raise(0, 0);
    irq_check_at_pc(&ctx, 0x80010000);
    EXPECT_EQ(g_h.entries, (std::vector<uint32_t>{0x80001234, 0x80005000}));
    uint64_t total = 0;
    const IrqCtxEntry* ring = irq_ctx_ring(&total);
    EXPECT_EQ(ring[(total - 1) % kIrqCtxRingSize].restarts, 1u);
    EXPECT_EQ(irq_in_exception(), 0);
}

// Save-state section 4: I_STAT, I_MASK and the vertical-blank accumulator,
// little-endian; an older 8-byte block sets the accumulator to 0; any other
// size is not applied.
TEST_F(IrqTest, StateBlockRoundTripsAndRefusesOtherSizes) {
    irq_set_stat(0x85);
    irq_set_mask(0x0D);
    irq_set_vblank_accum(0x12345);
    uint8_t block[kIrqStateBlockSize];
    irq_save_block(block);
    const uint8_t expect[12] = {0x85, 0, 0, 0, 0x0D, 0, 0, 0, 0x45, 0x23, 0x01, 0};
    EXPECT_EQ(std::memcmp(block, expect, sizeof expect), 0);

    irq_set_stat(0);
    irq_set_mask(0);
    irq_set_vblank_accum(0);
    EXPECT_EQ(irq_load_block(block, 10), 0);
    EXPECT_EQ(irq_get_stat(), 0u);
    ASSERT_EQ(irq_load_block(block, 12), 1);
    EXPECT_EQ(irq_get_stat(), 0x85u);
    EXPECT_EQ(irq_get_mask(), 0x0Du);
    EXPECT_EQ(irq_vblank_accum(), 0x12345u);
    ASSERT_EQ(irq_load_block(block, 8), 1);
    EXPECT_EQ(irq_vblank_accum(), 0u);
}

// After a state load nothing of a delivery in progress survives: no hold-off,
// no handler, no check position.
TEST_F(IrqTest, ResetAfterLoadClearsTheDeliveryState) {
    deliver_standing_vblank(&ctx);
    ASSERT_NE(irq_holdoff_until(), 0u);
    ASSERT_NE(irq_last_check_pc(), 0u);
    irq_reset_after_load();
    EXPECT_EQ(irq_holdoff_until(), 0u);
    EXPECT_EQ(irq_in_exception(), 0);
    EXPECT_EQ(irq_nested_deliveries(), 0u);
    EXPECT_EQ(irq_check_pc(), 0u);
    EXPECT_EQ(irq_last_check_pc(), 0u);
    EXPECT_EQ(irq_last_check_cycle(), ~0ull);
    EXPECT_EQ(irq_safe_point_count(), 0u);
    // The standing request is delivered again at once.
    irq_check_at_pc(&ctx, 0x80010000);
    EXPECT_EQ(g_h.entries.size(), 2u);
}

// The gate overlay libraries ask before returning to compiled code.
TEST_F(IrqTest, OverlayGateOutcomes) {
    EXPECT_EQ(irq_can_deliver(&ctx), 0) << "nothing pending";
    irq_set_mask(1);
    irq_raise(0, 0);
    ctx.cop0[PSX_COP0_SR] = 0x001;
    EXPECT_EQ(irq_can_deliver(&ctx), 0) << "SR does not let it through";
    ctx.cop0[PSX_COP0_SR] = 0x401;
    EXPECT_EQ(irq_can_deliver(&ctx), 1) << "outside a handler";
    deliver_standing_vblank(&ctx);
    EXPECT_EQ(irq_can_deliver(&ctx), 0) << "hold-off running";
    uint64_t outcomes[6];
    irq_gate_counters(outcomes);
    EXPECT_EQ(outcomes[0], 0u);
    EXPECT_EQ(outcomes[1], 1u);
    EXPECT_EQ(outcomes[2], 1u);
    EXPECT_EQ(outcomes[3], 1u);
    EXPECT_EQ(outcomes[4], 1u);
}

TEST_F(IrqTest, LeavingAHandlerThatIsNotRunningIsAFatalHalt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(irq_leave_exception(), ::testing::ExitedWithCode(1),
                "FATAL: exception return with no handler running");
}

TEST_F(IrqTest, ExceptionReturnOutsideAHandlerDoesNothing) {
    irq_exception_return();
    SUCCEED();
}

TEST_F(IrqTest, CheckOnceSkipsARepeatAtTheSameCycle) {
    cpu_idle_skip_set_enabled(1);  // an idle check records its pc and cycle
    auto checks = [] {
        IrqCheckCounters c;
        irq_check_counters(&c);
        return c.checks;
    };
    irq_check_once(&ctx, 0x80010000);
    uint64_t n = checks();
    irq_check_once(&ctx, 0xA0010000);
    EXPECT_EQ(checks(), n) << "same address in another segment, same cycle";
    irq_check_once(&ctx, 0x80010004);
    EXPECT_EQ(checks(), n + 1);
    cpu_clock_state()->now += 1;
    irq_check_once(&ctx, 0x80010004);
    EXPECT_EQ(checks(), n + 2);
}

// Block ends found quiet ahead of time pass without a call, and count as
// the checks they stand for: the counters, and the safe-point services on
// exactly the 16,384th masked idle check.
TEST_F(IrqTest, QuietBlockEndsCountAsChecks) {
    static std::vector<uint64_t> service_at;
    service_at.clear();
    savestate_install_service_hook([](CpuContext*, uint32_t) { service_at.push_back(irq_idle_check_count()); });
    ctx.cop0[PSX_COP0_SR] = 0x401;
    cpu_batch_cycles(1);  // an open batch, which the block ends add to
    constexpr uint64_t kEnds = 40000;
    for (uint64_t i = 0; i < kEnds; ++i) {
        if (i % 1000 == 999)
            irq_check_at_pc(&ctx, 0x80010000);
        else
            psx_block_end(&ctx, i % 3 == 0 ? 1 : 0, 0x80010000);
        if (cpu_batch_pending == 0) cpu_batch_cycles(1);
    }
    savestate_install_service_hook(nullptr);
    IrqCheckCounters c;
    irq_check_counters(&c);
    EXPECT_EQ(c.checks, kEnds);
    EXPECT_EQ(c.idle_checks, kEnds);
    EXPECT_EQ(irq_idle_check_count(), kEnds);
    EXPECT_EQ(service_at, (std::vector<uint64_t>{16384, 32768}));
    EXPECT_LT(psx_quiet_block_ends, 16384u) << "block ends were granted ahead";
}

// The freeze watchdog reads the check counters from its own thread while the
// guest runs block ends: reading them moves nothing, so the safe-point
// services still come on exactly every 16,384th masked idle check and no
// check is lost or counted twice.
TEST_F(IrqTest, CountersReadFromAnotherThreadLeaveTheChecksAlone) {
    static std::vector<uint64_t> service_at;
    service_at.clear();
    savestate_install_service_hook([](CpuContext*, uint32_t) { service_at.push_back(irq_idle_check_count()); });
    ctx.cop0[PSX_COP0_SR] = 0x401;
    cpu_batch_cycles(1);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0};
    std::thread reader([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            IrqCheckCounters c;
            irq_check_counters(&c);
            reads.fetch_add(1, std::memory_order_relaxed);
        }
    });
    while (reads.load() == 0) std::this_thread::yield();
    constexpr uint64_t kEnds = 16384ull * 400;
    for (uint64_t i = 0; i < kEnds; ++i) {
        if (i % 1000 == 999)
            irq_check_at_pc(&ctx, 0x80010000);
        else
            psx_block_end(&ctx, 0, 0x80010000);
        if (cpu_batch_pending == 0) cpu_batch_cycles(1);
    }
    stop.store(true);
    reader.join();
    savestate_install_service_hook(nullptr);
    std::vector<uint64_t> expected;
    for (uint64_t n = 16384; n <= kEnds; n += 16384) expected.push_back(n);
    EXPECT_EQ(service_at, expected);
    IrqCheckCounters c;
    irq_check_counters(&c);
    EXPECT_EQ(c.checks, kEnds);
    EXPECT_EQ(irq_idle_check_count(), kEnds);
}

// The interpreter checks with its own resume pc while the check pc still
// holds the one the dispatcher noted when it last resumed native code: the
// safe-point services (where a save state or a self-check snapshot is taken)
// get the address the guest resumes at on the masked idle path too, never
// that stale one.
TEST_F(IrqTest, MaskedIdleServicesGetTheResumeAddress) {
    static std::vector<uint32_t> service_pc;
    savestate_install_service_hook([](CpuContext*, uint32_t pc) { service_pc.push_back(pc); });
    struct Case {
        const char* what;
        uint32_t sr, stat, mask;
    } cases[] = {
        {"masked idle: nothing pending", 0x401, 0, 0},
        {"masked idle: pending but masked by SR", 0x400, 1, 1},
    };
    for (const Case& c : cases) {
        SetUp();
        service_pc.clear();
        irq_note_resume_pc(0x8000111C);       // native code was resumed here
        irq_set_interp_resume_pc(0x801E0074);  // the interpreter runs RAM code now
        ctx.cop0[PSX_COP0_SR] = c.sr;
        g_mem.i_stat = c.stat;
        g_mem.i_mask = c.mask;
        for (int i = 0; i < 16384; ++i) irq_check_deliver(&ctx);
        irq_set_interp_resume_pc(0);
        EXPECT_EQ(service_pc, (std::vector<uint32_t>{0x801E0074})) << c.what;
    }
    savestate_install_service_hook(nullptr);
}

// What a quiet grant assumed stops holding: the next block end takes the
// check (and the interrupt) instead of passing.
TEST_F(IrqTest, QuietBlockEndsStopAtARaisedLineOrSoftwareInterrupt) {
    g_test_handler = handler_ack_rfe;
    ctx.cop0[PSX_COP0_SR] = 0x401;
    irq_set_mask(1);
    cpu_batch_cycles(1);
    irq_check_at_pc(&ctx, 0x80010000);
    ASSERT_GT(psx_quiet_block_ends, 0u);
    g_h = HandlerLog{};
    irq_raise(0, 0);
    psx_block_end(&ctx, 0, 0x80010008);
    EXPECT_EQ(g_h.entries.size(), 1u) << "a raised line is delivered at the next block end";
    EXPECT_EQ(g_h.epc, 0x80010008u);

    cpu_charge_cycles(0);
    cpu_clock_state()->now += 1000;  // past the hold-off the acknowledge began
    cpu_batch_cycles(1);
    irq_check_at_pc(&ctx, 0x80010000);
    ASSERT_GT(psx_quiet_block_ends, 0u);
    g_h = HandlerLog{};
    ctx.cop0[PSX_COP0_SR] = 0x501;
    ctx.cop0[PSX_COP0_CAUSE] |= 0x100;
    psx_quiet_limit = 0;  // what a move to SR or CAUSE does
    psx_block_end(&ctx, 0, 0x8001000C);
    EXPECT_EQ(g_h.entries.size(), 1u) << "a software interrupt is delivered at the next block end";
    EXPECT_EQ(g_h.epc, 0x8001000Cu);
}

// Every way a line can come to be pending, and the batch being charged,
// ends the quiet block ends at once: the next one makes the check.
TEST_F(IrqTest, QuietBlockEndsStopWhenALineMayBePendingOrTheBatchIsCharged) {
    struct Case {
        const char* what;
        uint32_t stat, mask;  // before: nothing pending
        void (*change)();
    };
    const Case cases[] = {
        {"a raised line", 0, 1u << 3, [] { irq_raise(3, 0); }},
        {"I_STAT written", 0, 1u << 3, [] { irq_set_stat(1u << 3); }},
        {"I_MASK written over a standing line", 1u << 3, 0, [] { irq_set_mask(1u << 3); }},
        {"the batch charged", 0, 1u << 3, [] { cpu_charge_cycles(0); }},
    };
    ctx.cop0[PSX_COP0_SR] = 0;  // lines stay masked in SR: a pending one is only counted
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        irq_set_stat(c.stat);
        irq_set_mask(c.mask);
        if (cpu_batch_pending == 0) cpu_batch_cycles(1);
        irq_check_at_pc(&ctx, 0x80010000);
        ASSERT_EQ(psx_block_end(&ctx, 0, 0x80010000), 1) << "granted and quiet";
        c.change();
        if (cpu_batch_pending == 0) cpu_batch_cycles(1);
        EXPECT_EQ(psx_block_end(&ctx, 0, 0x80010004), 0) << "the block end makes the check";
    }
    irq_set_stat(0);
}

// A quiet block end whose cycles fill the batch commits it and counts its
// check in one call. Short of the next device event that steps nothing and
// the block ends after it stay quiet, on the next batch's room; on or past
// the event the devices are stepped first, and what the event raised is
// delivered at that very block end.
TEST_F(IrqTest, BlockEndFillingTheBatchStepsDevicesOnlyAtTheirEvent) {
    struct Case {
        const char* what;
        uint32_t frame;  // cycles to the frame boundary, which raises line 0
        uint32_t n;      // the block end's cycles, on a batch holding 1
        uint64_t now;
        bool delivered;
    };
    const Case cases[] = {
        {"short of the frame", 1000, 70, 71, false},
        {"onto the frame", 50, 49, 50, true},
        {"past the frame", 50, 60, 61, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        SetUp();
        g_h = HandlerLog{};
        g_test_handler = handler_ack_rfe;
        ctx.cop0[PSX_COP0_SR] = 0x401;
        irq_set_mask(1);
        irq_set_cycles_per_frame(k.frame);
        cpu_run_events();  // the deadline: the frame boundary
        cpu_batch_cycles(1);
        irq_check_at_pc(&ctx, 0x80010000);
        ASSERT_NE(psx_quiet_limit, 0u) << "granted and quiet";
        IrqCheckCounters before;
        irq_check_counters(&before);

        EXPECT_EQ(psx_block_end(&ctx, k.n, 0x80010010), 0) << "the batch is full: the call is made";
        EXPECT_EQ(cpu_clock_state()->now, k.now);
        EXPECT_EQ(cpu_batch_pending, 0u);
        IrqCheckCounters after;
        irq_check_counters(&after);
        EXPECT_EQ(after.checks, before.checks + 1);
        if (k.delivered) {
            EXPECT_EQ(cpu_clock_state()->stepped, k.now) << "the devices were brought up to the counter";
            ASSERT_EQ(g_h.entries.size(), 1u) << "the frame's line is taken at this block end";
            EXPECT_EQ(g_h.epc, 0x80010010u);
        } else {
            EXPECT_EQ(cpu_clock_state()->stepped, 0u) << "no device was stepped";
            EXPECT_TRUE(g_h.entries.empty());
            EXPECT_EQ(after.idle_checks, before.idle_checks + 1);
            EXPECT_EQ(psx_block_end(&ctx, 1, 0x80010014), 1) << "the next block end passes quietly";
            EXPECT_EQ(cpu_cycles_now(), k.now + 1);
        }
    }
    irq_set_cycles_per_frame(564480);
}

// With the precise-slice switch on, no block end passes quietly: generated
// code would go on past the slice gate of its target.
TEST_F(IrqTest, NoQuietBlockEndsWhilePreciseSlicesAreOn) {
    ctx.cop0[PSX_COP0_SR] = 0x401;
    cpu_batch_cycles(1);
    psx_precise_slice_armed = 1;
    irq_check_at_pc(&ctx, 0x80010000);
    EXPECT_EQ(psx_quiet_block_ends, 0u);
    EXPECT_EQ(psx_block_end(&ctx, 0, 0x80010000), 0);
    psx_precise_slice_armed = 0;
    irq_check_at_pc(&ctx, 0x80010000);
    EXPECT_GT(psx_quiet_block_ends, 0u);
    EXPECT_EQ(psx_block_end(&ctx, 0, 0x80010000), 1);
}

TEST_F(IrqTest, ResumePcSafety) {
    EXPECT_EQ(irq_resume_pc_safe(0x12345678), 1) << "compiled code: every pc";
    irq_set_safe_point_kind(1);
    irq_set_interp_resume_pc(0x80010000);
    EXPECT_EQ(irq_resume_pc_safe(0x80010000), 1);
    EXPECT_EQ(irq_resume_pc_safe(0x80010004), 0);
    irq_set_safe_point_kind(5);
    EXPECT_EQ(irq_resume_pc_safe(0x80010000), 0);
    irq_set_safe_point_kind(0);
    irq_set_interp_resume_pc(0);
}

}  // namespace
