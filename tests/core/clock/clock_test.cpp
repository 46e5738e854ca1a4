#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/interp.h"
#include "core_test_support.h"

namespace {

class ClockTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_machine();
        init_context(&ctx);
    }
    CpuContext ctx;
};

// A device with one event at an absolute cycle; it logs every advance and
// the cycle at which it saw its event.
struct FakeDevice {
    uint64_t event_at = 0;
    std::vector<uint32_t> advances;
    uint64_t seen_event_at = 0;
};
FakeDevice g_dev;

uint32_t fake_distance(uint32_t) {
    uint64_t now = cpu_clock_state()->now;
    if (g_dev.event_at == 0 || g_dev.event_at <= now) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(g_dev.event_at - now);
}

void fake_advance(uint32_t n) {
    g_dev.advances.push_back(n);
    if (g_dev.event_at && cpu_clock_state()->now == g_dev.event_at) g_dev.seen_event_at = g_dev.event_at;
}

void register_fake(int slot, uint64_t event_at) {
    g_dev = FakeDevice{};
    g_dev.event_at = event_at;
    ClockDevice dev{fake_distance, nullptr, fake_advance};
    cpu_register_device(slot, &dev);
}

TEST_F(ClockTest, BatchLimitFollowsTheDeadline) {
    CycleClock* c = cpu_clock_state();
    c->now = c->stepped = 1000;
    c->deadline = 1010;
    cpu_batch_cycles(1);
    EXPECT_EQ(cpu_batch_limit, 10u);
    EXPECT_EQ(cpu_batch_pending, 1u);
    EXPECT_EQ(c->now, 1000u);

    cpu_charge_cycles(0);
    c->deadline = 2000;
    cpu_batch_cycles(1);
    EXPECT_EQ(cpu_batch_limit, 64u) << "a batch never holds more than 64 cycles";

    cpu_charge_cycles(0);
    c->deadline = c->now;
    cpu_batch_cycles(1);
    EXPECT_EQ(cpu_batch_pending, 0u) << "at the deadline every cycle commits at once";
    EXPECT_GT(c->deadline, c->now) << "committing at the deadline stepped the devices";
}

// The two entries to the batch: the runtime's and the inline one generated
// code carries.
const struct {
    const char* name;
    void (*charge)(uint32_t);
} kBatchEntries[] = {{"cpu_batch_cycles", cpu_batch_cycles}, {"psx_batch_cycles", [](uint32_t n) { psx_batch_cycles(n); }}};

// Both entries to the batch (the runtime's and the inline one generated
// code carries) commit on the cycle that reaches the limit, never after:
// the batch is not left standing at the deadline with the devices unstepped.
TEST_F(ClockTest, BatchCommitsWhenItReachesItsLimit) {
    for (const auto& e : kBatchEntries) {
        SCOPED_TRACE(e.name);
        reset_machine();
        CycleClock* c = cpu_clock_state();
        c->deadline = 5;  // now 0, stepped 0
        cpu_batch_cycles(1);  // opens the batch
        for (int i = 0; i < 3; ++i) e.charge(1);
        EXPECT_EQ(cpu_batch_pending, 4u);
        EXPECT_EQ(c->now, 0u);
        e.charge(1);
        EXPECT_EQ(cpu_batch_pending, 0u);
        EXPECT_EQ(c->now, 5u);
        EXPECT_EQ(c->stepped, 5u);

        // Several cycles at once that land exactly on the limit.
        cpu_charge_cycles(0);
        c->deadline = c->now + 8;
        cpu_batch_cycles(1);
        e.charge(6);
        EXPECT_EQ(cpu_batch_pending, 7u);
        e.charge(1);
        EXPECT_EQ(cpu_batch_pending, 0u);
        EXPECT_EQ(c->now, 13u);
        EXPECT_EQ(c->stepped, 13u);
    }
}

TEST_F(ClockTest, RootCounterDeadlineGetsAStepOfItsOwn) {
    timer_write(0x1F801108, 40);    // target
    timer_write(0x1F801104, 0x50);  // IRQ at target, repeat
    register_fake(CLOCK_DEV_SIO, 0);
    CycleClock* c = cpu_clock_state();
    c->now = 100;
    cpu_run_events();
    EXPECT_EQ(g_dev.advances, (std::vector<uint32_t>{39, 1, 60}));
    EXPECT_EQ(c->now, 100u);
    EXPECT_EQ(c->stepped, 100u);
    EXPECT_TRUE(irq_get_stat() & (1u << 4));
    EXPECT_EQ(c->deadline, 100u + 0x4000u) << "deadlines are at most 0x4000 cycles apart";
}

// A device that asks for the events from inside its own step (a nested
// call, which returns at once) adds nothing to the run count: each outer
// run counts once.
TEST_F(ClockTest, ARunOfTheDeviceEventsCountsOnceWithItsNestedCalls) {
    static int nested = 0;
    nested = 0;
    ClockDevice dev{fake_distance, nullptr, [](uint32_t n) {
                        fake_advance(n);
                        ++nested;
                        cpu_run_events();
                    }};
    g_dev = FakeDevice{};
    cpu_register_device(CLOCK_DEV_SIO, &dev);
    CycleClock* c = cpu_clock_state();
    for (uint64_t run = 1; run <= 2; ++run) {
        const uint64_t before = cpu_event_run_count();
        c->now += 100;
        cpu_run_events();
        EXPECT_EQ(cpu_event_run_count() - before, 1u) << "run " << run;
    }
    EXPECT_GE(nested, 2) << "the device stepped within each run";
    cpu_register_device(CLOCK_DEV_SIO, nullptr);
}

TEST_F(ClockTest, DeviceSeesItsEventCycleExactly) {
    register_fake(CLOCK_DEV_CDROM, 25);
    cpu_clock_state()->now = 100;
    cpu_run_events();
    EXPECT_EQ(g_dev.advances, (std::vector<uint32_t>{24, 1, 75}));
    EXPECT_EQ(g_dev.seen_event_at, 25u);
}

// The distance found at the end of a step is kept for the next one; a
// register write in between (here a new counter target) must still move the
// next split onto the new event.
TEST_F(ClockTest, WriteBetweenStepsMovesTheNextSplit) {
    register_fake(CLOCK_DEV_SIO, 0);
    CycleClock* c = cpu_clock_state();
    c->now = 100;
    cpu_sync_devices();
    EXPECT_EQ(g_dev.advances, (std::vector<uint32_t>{100}));
    timer_write(0x1F801108, 150);   // target
    timer_write(0x1F801104, 0x50);  // IRQ at target, repeat; the count restarts at 0
    c->now = 400;
    cpu_sync_devices();
    EXPECT_EQ(g_dev.advances, (std::vector<uint32_t>{100, 149, 1, 150}));
    EXPECT_TRUE(irq_get_stat() & (1u << 4));
}

// Within one chunk the devices advance in a fixed order: SIO, CD-ROM, DMA,
// root counters, the frame boundary, SPU sample events. Every one of them is
// due on the same cycle here; each records, when it is stepped onto that
// cycle, whether the root counter's interrupt is already raised.
struct StepLog {
    std::vector<std::string> order;
    std::vector<bool> timer_raised;
};
StepLog g_step_log;
constexpr uint64_t kAllDue = 7680;  // ten SPU samples, a frame, the counter's target

void log_step(const char* who) {
    if (cpu_clock_state()->now != kAllDue) return;
    g_step_log.order.push_back(who);
    g_step_log.timer_raised.push_back((irq_get_stat() & (1u << 4)) != 0);
}

uint32_t due_distance(uint32_t) {
    const uint64_t now = cpu_clock_state()->now;
    return now < kAllDue ? static_cast<uint32_t>(kAllDue - now) : 0xFFFFFFFFu;
}

TEST_F(ClockTest, DevicesStepInTheirFixedOrderWithinAChunk) {
    g_step_log = StepLog{};
    const ClockDevice sio{due_distance, nullptr, [](uint32_t) { log_step("sio"); }};
    const ClockDevice cdrom{due_distance, nullptr, [](uint32_t) { log_step("cdrom"); }};
    const ClockDevice dma{due_distance, nullptr, [](uint32_t) { log_step("dma"); }};
    cpu_register_device(CLOCK_DEV_SIO, &sio);
    cpu_register_device(CLOCK_DEV_CDROM, &cdrom);
    cpu_register_device(CLOCK_DEV_DMA, &dma);
    timer_write(0x1F801108, kAllDue);  // root counter 0 reaches its target on the cycle
    timer_write(0x1F801104, 0x50);
    irq_set_cycles_per_frame(kAllDue);
    static IrqDeviceHooks hooks{};
    hooks.gpu_vblank = [] { log_step("frame"); };
    hooks.spu_control = [] { return 0x40u; };  // sample events on
    irq_set_device_hooks(&hooks);
    irq_set_vblank_hook([] { log_step("pump"); });

    cpu_clock_state()->now = kAllDue;
    cpu_run_events();
    // The frame's own pump comes right after it; the sample event's last.
    EXPECT_EQ(g_step_log.order, (std::vector<std::string>{"sio", "cdrom", "dma", "frame", "pump", "pump"}));
    EXPECT_EQ(g_step_log.timer_raised, (std::vector<bool>{false, false, false, true, true, true}))
        << "the root counters step after DMA and before the frame boundary";
    irq_set_device_hooks(nullptr);
    irq_set_vblank_hook(nullptr);
}

TEST_F(ClockTest, ChargeReachingTheDeadlineStepsDevices) {
    register_fake(CLOCK_DEV_DMA, 30);
    cpu_run_events();  // sets the first deadline: the fake's event
    EXPECT_EQ(cpu_clock_state()->deadline, 30u);
    cpu_charge_cycles(29);
    EXPECT_TRUE(g_dev.advances.empty());
    cpu_charge_cycles(1);
    EXPECT_EQ(g_dev.advances, (std::vector<uint32_t>{29, 1}));
    EXPECT_EQ(g_dev.seen_event_at, 30u);
}

// A charge that fills the batch (or comes with none open) goes onto the
// counter; the devices are stepped only when the counter reaches the next
// event, and a committed batch leaves no room for quiet block ends.
TEST_F(ClockTest, FullBatchStepsDevicesOnlyAtTheirEvent) {
    struct Case {
        uint64_t event_at;
        std::vector<uint32_t> charges;
        uint64_t now;
        uint32_t pending;
        std::vector<uint32_t> advances;
    };
    const Case cases[] = {
        {1000, {60, 10}, 70, 0, {}},        // past the 64-cycle limit, short of the event
        {1000, {100}, 100, 0, {}},          // more than a batch holds, none open
        {1000, {30, 20, 10}, 0, 60, {}},    // room left
        {70, {60, 10}, 70, 0, {69, 1}},     // reaching the event steps to it
        {65, {60, 10}, 70, 0, {64, 1, 5}},  // and past it
    };
    for (const Case& k : cases) {
        reset_machine();
        register_fake(CLOCK_DEV_DMA, k.event_at);
        cpu_run_events();
        for (uint32_t n : k.charges) {
            psx_quiet_limit = cpu_batch_pending ? cpu_batch_limit : 0;
            cpu_batch_cycles(n);
        }
        const std::string at = "event at " + std::to_string(k.event_at) + ", " +
                               std::to_string(k.charges.size()) + " charges";
        EXPECT_EQ(cpu_clock_state()->now, k.now) << at;
        EXPECT_EQ(cpu_batch_pending, k.pending) << at;
        EXPECT_EQ(g_dev.advances, k.advances) << at;
        if (k.pending == 0) {
            EXPECT_EQ(psx_quiet_limit, 0u) << at;
        }
    }
    psx_quiet_limit = 0;
}

// After a commit the limit of the next batch is known ahead, and the inline
// entry opens that batch in place on it. Whatever moves the counter, the
// deadline or the way charges are made in between must leave the inline
// entry exactly where the clock itself (which measures the limit afresh
// whenever it opens a batch) would be: same counter, batch and device steps
// after every step.
TEST_F(ClockTest, BatchOpenedInPlaceFollowsTheClock) {
    enum Op { Batch, Charge, Interp, Retarget, Conservative, Plain, Replay, EndReplay };
    struct Step {
        Op op;
        uint32_t n;
    };
    struct Case {
        const char* name;
        uint64_t event_at;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"commits up to the event", 100, {{Batch, 60}, {Batch, 10}, {Batch, 20}, {Batch, 9}, {Batch, 1}, {Batch, 5}}},
        {"the interpreter moves the counter", 100, {{Batch, 60}, {Batch, 10}, {Interp, 5}, {Batch, 26}, {Batch, 3}}},
        {"a charge past the batch", 100, {{Batch, 60}, {Batch, 10}, {Charge, 7}, {Batch, 22}, {Batch, 1}}},
        {"a device event moved nearer", 1000, {{Batch, 60}, {Batch, 10}, {Retarget, 80}, {Batch, 9}, {Batch, 1}}},
        {"conservative stepping", 1000, {{Batch, 60}, {Batch, 10}, {Conservative, 0}, {Batch, 3}, {Plain, 0}, {Batch, 3}}},
        {"a replay run", 1000, {{Batch, 60}, {Batch, 10}, {Replay, 0}, {Batch, 3}, {EndReplay, 0}, {Batch, 3}}},
    };
    struct Seen {
        uint64_t now, stepped;
        uint32_t pending;
        size_t advances;
        bool operator==(const Seen& o) const {
            return now == o.now && stepped == o.stepped && pending == o.pending && advances == o.advances;
        }
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<Seen> seen[2];
        for (int e = 0; e < 2; ++e) {
            reset_machine();
            register_fake(CLOCK_DEV_DMA, k.event_at);
            cpu_run_events();
            CycleClock* c = cpu_clock_state();
            for (const Step& s : k.steps) {
                switch (s.op) {
                    case Batch: kBatchEntries[e].charge(s.n); break;
                    case Charge: cpu_charge_cycles(s.n); break;
                    case Interp:  // the interpreter's one-cycle charges
                        for (uint32_t i = 0; i < s.n; ++i) {
                            if (cpu_cycles_fit(c, 1))
                                cpu_cycles_onto_counter(1);
                            else
                                cpu_charge_cycles(1);
                        }
                        break;
                    case Retarget:  // an I/O write: the devices are synced first
                        cpu_sync_devices();
                        g_dev.event_at = s.n;
                        cpu_devices_touched();
                        cpu_sync_devices();
                        break;
                    case Conservative: cpu_clock_set_conservative(1); break;
                    case Plain: cpu_clock_set_conservative(0); break;
                    case Replay:
                        g_interp.replay = 1;
                        cpu_clock_batching_changed();
                        break;
                    case EndReplay:
                        g_interp.replay = 0;
                        cpu_clock_batching_changed();
                        break;
                }
                seen[e].push_back({c->now, c->stepped, cpu_batch_pending, g_dev.advances.size()});
            }
        }
        cpu_clock_set_conservative(0);
        g_interp.replay = 0;
        ASSERT_EQ(seen[0].size(), seen[1].size());
        for (size_t i = 0; i < seen[0].size(); ++i)
            EXPECT_TRUE(seen[0][i] == seen[1][i])
                << "step " << i << ": the clock has now " << seen[0][i].now << ", batch " << seen[0][i].pending
                << ", " << seen[0][i].advances << " device steps; the inline entry now " << seen[1][i].now
                << ", batch " << seen[1][i].pending << ", " << seen[1][i].advances << " device steps";
    }
}

TEST_F(ClockTest, RamWordLoadCostsSevenOrFiveAfterAnotherLoad) {
    cpu_clock_state()->deadline = 1u << 30;
    uint64_t t0 = cpu_cycles_now();
    cpu_load_timing(&ctx, 0x80001000, 4, 8, 1u << 29);
    EXPECT_EQ(cpu_cycles_now() - t0, 1u + 7u) << "own tick plus 3 wait states, base 2 and 2";
    EXPECT_EQ(ctx.load_scoreboard.pending_latency, 5u);

    t0 = cpu_cycles_now();
    cpu_load_timing(&ctx, 0x80001004, 4, 9, 1u << 29);
    EXPECT_EQ(cpu_cycles_now() - t0, 1u + 5u) << "directly after another load";

    // The next instruction pays one cycle and promotes the load; the five
    // after it run in the load's shadow unless they name the register.
    t0 = cpu_cycles_now();
    cpu_tick(&ctx, 1u << 2);
    EXPECT_EQ(cpu_cycles_now() - t0, 1u);
    EXPECT_EQ(ctx.load_scoreboard.latency[9], 5u);
    t0 = cpu_cycles_now();
    for (int i = 0; i < 5; ++i) cpu_tick(&ctx, 1u << 3);
    EXPECT_EQ(cpu_cycles_now() - t0, 0u);
    cpu_tick(&ctx, 1u << 3);
    EXPECT_EQ(cpu_cycles_now() - t0, 1u);
}

TEST_F(ClockTest, NamingTheLoadedRegisterEndsTheOverlap) {
    cpu_clock_state()->deadline = 1u << 30;
    cpu_load_timing(&ctx, 0x80001000, 4, 8, 0);
    cpu_tick(&ctx, 0);  // promotes
    uint64_t t0 = cpu_cycles_now();
    cpu_tick(&ctx, 1u << 8);  // uses r8: consumes one unit and clears the rest
    EXPECT_EQ(ctx.load_scoreboard.latency[8], 0u);
    cpu_tick(&ctx, 0);
    EXPECT_EQ(cpu_cycles_now() - t0, 1u);
}

TEST_F(ClockTest, LoadChargesItsRegionsWaitStates) {
    struct Case { uint32_t addr, io_wait, charge, latency; };
    const Case cases[] = {
        {0x1F800010, 9, 0, 0},    // scratchpad: free and no latency whatever the table says
        {0x1FC00100, 0, 4, 2},    // no wait states: base 2, plus 2 after a non-load
        {0x1F801C00, 36, 40, 38},
        {0x00001000, 0, 7, 5},    // RAM
    };
    cpu_clock_state()->deadline = 1u << 30;
    for (const Case& c : cases) {
        init_context(&ctx);
        g_fake.io_wait = c.io_wait;
        uint64_t t0 = cpu_cycles_now();
        cpu_mmio_wait(&ctx, c.addr, 4, 2, 4);
        EXPECT_EQ(cpu_cycles_now() - t0, c.charge) << std::hex << c.addr;
        EXPECT_EQ(ctx.load_scoreboard.pending_latency, c.latency) << std::hex << c.addr;
        EXPECT_EQ(ctx.load_scoreboard.pending_target, 4u);
    }
}

TEST_F(ClockTest, InstructionCacheFillsFromTheMissedWord) {
    cpu_clock_state()->deadline = 1u << 30;
    auto cost = [&](uint32_t pc) {
        uint64_t t0 = cpu_cycles_now();
        cpu_icache_access(&ctx, pc);
        return cpu_cycles_now() - t0;
    };
    EXPECT_EQ(cost(0xBFC00000), 4u);
    EXPECT_EQ(cost(0xBFC00000), 4u) << "uncached fetches fill nothing";
    EXPECT_EQ(cost(0x80010008), 5u);
    EXPECT_EQ(cost(0x80010008), 0u);
    EXPECT_EQ(cost(0x8001000C), 0u);
    EXPECT_EQ(cost(0x80010004), 6u) << "words before the missed one stay invalid";
    EXPECT_EQ(cost(0x80010000), 7u);
    EXPECT_EQ(cost(0x80012000), 7u) << "same index, other line";
    EXPECT_EQ(cost(0x80010000), 7u);
}

TEST_F(ClockTest, InstructionCacheShadowKeepsLiveTags) {
    cpu_clock_state()->deadline = 1u << 30;
    cpu_icache_access(&ctx, 0x80010000);
    ASSERT_EQ(cpu_icache_snapshot(), 1);
    ASSERT_EQ(cpu_icache_enter_shadow(), 1);
    cpu_icache_access(&ctx, 0x80012000);  // evicts in the shadow only
    cpu_icache_leave_shadow();
    EXPECT_EQ(cpu_icache_tags()[(0x80010000 >> 2) & 0x3FF], 0x80010000u);
    EXPECT_EQ(cpu_icache_enter_shadow(), 0) << "a new snapshot is needed first";
}

TEST_F(ClockTest, MultiplyLatencyBySignificantBits) {
    struct Case { uint32_t rs; uint32_t mult, multu; };
    const Case cases[] = {
        {0xFFFFFFFF, 7, 14}, {0, 7, 7}, {0x7FF, 7, 7}, {0x800, 10, 10},
        {0x000FFFFF, 10, 10}, {0x00100000, 14, 14}, {0x00200000, 14, 14},
        {0xFFFFF800, 7, 14}, {0x80000000, 14, 14},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cpu_mult_latency(c.rs), c.mult) << std::hex << c.rs;
        EXPECT_EQ(cpu_multu_latency(c.rs), c.multu) << std::hex << c.rs;
    }
}

TEST_F(ClockTest, HiLoInterlockWaitsForTheUnit) {
    CycleClock* c = cpu_clock_state();
    c->deadline = 1u << 30;
    cpu_muldiv_start(&ctx, 10);
    c->now += 9;
    cpu_hilo_interlock(&ctx);
    EXPECT_EQ(c->now, 9u) << "one cycle early costs nothing";
    EXPECT_EQ(ctx.muldiv_ready, 9u);

    cpu_muldiv_start(&ctx, 37);
    c->now += 7;
    cpu_hilo_interlock(&ctx);
    EXPECT_EQ(cpu_cycles_now(), 9u + 37u);
    cpu_hilo_interlock(&ctx);
    EXPECT_EQ(cpu_cycles_now(), 9u + 37u) << "a ready unit costs nothing";

    // A wait that reaches the next device event is charged at once: the
    // event runs before the instruction goes on.
    cpu_charge_cycles(0);
    c->deadline = c->now + 5;
    cpu_muldiv_start(&ctx, 20);
    cpu_hilo_interlock(&ctx);
    EXPECT_EQ(c->now, 9u + 37u + 20u);
    EXPECT_EQ(cpu_batch_pending, 0u);
}

// The wait for the unit runs inside a pending load's delay shadow: the
// cycles it waits use up as much of the shadow, so the instructions after
// it are not let off cycles that already passed.
TEST_F(ClockTest, HiLoInterlockUsesUpTheLoadShadow) {
    const struct {
        uint8_t shadow;
        uint32_t latency, wait;  // the unit's latency, cycles run before the wait
        uint8_t left;            // of the shadow, after the wait
        uint64_t ready_at;       // the clock after the wait
    } cases[] = {
        {3, 20, 0, 0, 20},   // a wait longer than the shadow empties it
        {30, 20, 0, 10, 20}, // a shorter one leaves the rest
        {20, 20, 0, 0, 20},  // exactly as long
        {5, 10, 9, 5, 9},    // one cycle early: no wait, the shadow stays
        {5, 10, 12, 5, 12},  // a ready unit: no wait either
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(testing::Message() << "shadow " << int(t.shadow) << ", latency " << t.latency << ", ran "
                                        << t.wait);
        reset_machine();
        init_context(&ctx);
        CycleClock* c = cpu_clock_state();
        c->deadline = 1u << 30;
        cpu_muldiv_start(&ctx, t.latency);
        c->now += t.wait;
        LoadScoreboard& sb = ctx.load_scoreboard;
        sb.count_index = 7;
        sb.latency[7] = t.shadow;
        cpu_hilo_interlock(&ctx);
        EXPECT_EQ(sb.latency[7], t.left);
        EXPECT_EQ(cpu_cycles_now(), t.ready_at);
    }
}

TEST_F(ClockTest, GteCommandAndReadInterlocks) {
    CycleClock* c = cpu_clock_state();
    c->deadline = 1u << 30;
    EXPECT_EQ(cpu_gte_latency(0x3F), 38u);
    EXPECT_EQ(cpu_gte_latency(0x16), 43u);
    EXPECT_EQ(cpu_gte_latency(0x02), 0u);
    EXPECT_EQ(cpu_gte_latency(0x40 | 0x30), 22u) << "only the low six bits select";

    cpu_gte_command_timing(&ctx, 0x30);
    EXPECT_EQ(ctx.gte_ready, 22u);
    // A command issued while the unit is busy first waits for it, then
    // keeps it busy for its own latency from there.
    c->now = 10;
    cpu_gte_command_timing(&ctx, 0x06);
    EXPECT_EQ(c->now, 22u);
    EXPECT_EQ(ctx.gte_ready, 29u);
    ctx.gte_ready = 22;
    c->now = 10;
    gte_read_interlock(&ctx, 5);
    EXPECT_EQ(c->now, 22u);
    EXPECT_EQ(ctx.load_scoreboard.pending_latency, 12u);
    EXPECT_EQ(ctx.load_scoreboard.pending_target, 5u);
    gte_interlock(&ctx);
    EXPECT_EQ(c->now, 22u);
}

TEST_F(ClockTest, ResetAfterLoadRebasesTheContext) {
    CycleClock* c = cpu_clock_state();
    c->now = 5000;
    cpu_batch_pending = 7;
    ctx.load_scoreboard.latency[3] = 4;
    ctx.load_scoreboard.count_index = 3;
    ctx.load_scoreboard.pending_target = 3;
    cpu_clock_reset_after_load(&ctx);
    EXPECT_EQ(cpu_batch_pending, 0u);
    EXPECT_EQ(c->stepped, 5000u);
    EXPECT_EQ(c->deadline, 0u);
    EXPECT_EQ(ctx.muldiv_ready, 5000u);
    EXPECT_EQ(ctx.gte_ready, 5000u);
    EXPECT_EQ(ctx.load_scoreboard.latency[3], 0u);
    EXPECT_EQ(ctx.load_scoreboard.count_index, 0u);
    EXPECT_EQ(ctx.load_scoreboard.last_promoted, 32u);
    EXPECT_EQ(ctx.load_scoreboard.pending_target, 32u);
    EXPECT_EQ(g_fake.interp_resets, 2u) << "the interpreter's check counters and pending load";
}

// Save-state section 6 restores the counter; a batch charged before the
// load belongs to the old timeline and goes.
TEST_F(ClockTest, LoadingTheCounterDropsThePendingBatch) {
    cpu_clock_state()->deadline = 1u << 30;
    cpu_batch_cycles(5);
    ASSERT_EQ(cpu_batch_pending, 5u);
    cpu_clock_set_now(123456);
    EXPECT_EQ(cpu_cycles_now(), 123456u);
    EXPECT_EQ(cpu_batch_pending, 0u);
}

TEST_F(ClockTest, ConservativeModeStepsEveryCycle) {
    register_fake(CLOCK_DEV_SIO, 0);
    cpu_clock_state()->conservative = 1;
    cpu_batch_cycles(3);
    cpu_charge_cycles(2);
    EXPECT_EQ(g_dev.advances, (std::vector<uint32_t>{1, 1, 1, 1, 1}));
    EXPECT_EQ(cpu_clock_state()->now, 5u);
    EXPECT_EQ(cpu_clock_state()->stepped, 5u);
    EXPECT_EQ(cpu_batch_pending, 0u);
    cpu_clock_state()->conservative = 0;
}

TEST_F(ClockTest, ShadowCounterOnlyDuringReplay) {
    EXPECT_EQ(cpu_clock_swap_in(123), 0);
    g_interp.replay = 1;
    cpu_clock_state()->now = 50;
    ASSERT_EQ(cpu_clock_swap_in(1000), 1);
    cpu_charge_cycles(5);
    EXPECT_EQ(cpu_clock_swap_out(), 1005u);
    EXPECT_EQ(cpu_clock_state()->now, 50u);
    cpu_charge_cycles(5);
    EXPECT_EQ(cpu_clock_state()->now, 50u) << "replay without a shadow counter charges nothing";
    g_interp.replay = 0;
}

}  // namespace
