// Guest cycle clock and device stepping. See clock.h.
#include "core/clock.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/fallback.h"
#include "core/idle.h"
#include "core/interp.h"
#include "core/irq.h"
#include "core/memory.h"
#include "core/timers.h"
#include "platform/env.h"

namespace {

CycleClock g_clk;

ClockDevice g_devices[CLOCK_DEV_COUNT];

// Instruction cache: one tag per instruction word of the 4 KiB cache (the
// words generated code reads for its hit test).
constexpr int kTagCount = 1024;
uint32_t (&g_tags)[kTagCount] = cpu_icache_tag_words;
uint32_t g_snapshot_tags[kTagCount];
uint32_t g_kept_tags[kTagCount];
int g_shadow_state = 0;  // 0 none, 1 snapshot taken, 2 running on the snapshot

constexpr uint32_t kNoEvent = 0xFFFFFFFFu;
constexpr uint32_t kMaxDeadlineGap = 0x4000;

// Environment switches, read once (the values kept where the loads' paths
// reach them without a call).
bool load_delay_on() {
    static const bool on = EnvFlag{"PSX_LOAD_DELAY", EnvBool::OffIfZero}.get();
    return on;
}
EnvFlag g_icache_env{"PSX_ICACHE", EnvBool::OffIfZero};  // the cache model
EnvFlag g_conservative_env{"PSX_EVENT_STEP_CONSERVATIVE", EnvBool::OnIfOne};

uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

// The replay flag, read in place: it is consulted on every charge and every
// cache line, where a call per look would cost more than the work.
inline bool replay_on() { return g_interp.replay != 0; }

uint32_t device_distance(int slot, uint32_t mask) {
    const ClockDevice& d = g_devices[slot];
    return d.cycles_to_next ? d.cycles_to_next(mask) : kNoEvent;
}

uint32_t device_irq_distance(int slot, uint32_t mask) {
    const ClockDevice& d = g_devices[slot];
    if (d.cycles_to_irq) return d.cycles_to_irq(mask);
    return d.cycles_to_next ? d.cycles_to_next(mask) : kNoEvent;
}

// The minimum distance over the root counters and the registered devices
// (0 allowed): the part of the answer that changes only when they are
// stepped or their registers are written.
uint32_t device_distances() {
    uint32_t d = timer_cycles_to_irq(0xFFFFFFFFu);
    d = min_u32(d, device_distance(CLOCK_DEV_CDROM, 0xFFFFFFFFu));
    const ClockDevice& dma = g_devices[CLOCK_DEV_DMA];
    d = min_u32(d, dma.cycles_to_next ? dma.cycles_to_next(0xFFFFFFFFu) : kNoEvent);
    return min_u32(d, device_distance(CLOCK_DEV_SIO, 0xFFFFFFFFu));
}

// The minimum distance over every stepped device (0 allowed).
uint32_t all_distances() {
    uint32_t d = irq_vblank_cycles_to_next();
    d = min_u32(d, device_distances());
    return min_u32(d, spu_sample_event_cycles());
}

// The devices' part of the distance found when a step ended, kept for the
// next step: with the counter where it was and no device touched since, the
// devices would give the same answer again. The answer also depends on the
// counter and the batch (the CD-ROM reads both), so both are part of the
// key. The frame boundary and the SPU sample events are cheap to ask and
// are always asked afresh.
struct KeptDistance {
    uint64_t now = 0;
    uint32_t batch = 0;
    uint32_t d = 0;
};
KeptDistance g_kept;

// all_distances, with the devices' part kept or reused.
uint32_t current_distance() {
    uint32_t d;
    if (cpu_device_distance_kept && g_kept.now == g_clk.now && g_kept.batch == cpu_batch_pending) {
        d = g_kept.d;
#ifndef NDEBUG
        // Debug builds check every reuse against the devices.
        const uint32_t fresh = device_distances();
        if (fresh != d) {
            std::fprintf(stderr, "clock: kept device distance %u at cycle %llu, devices say %u\n", d,
                         static_cast<unsigned long long>(g_clk.now), fresh);
            std::abort();
        }
#endif
    } else {
        d = device_distances();
        g_kept.now = g_clk.now;
        g_kept.batch = cpu_batch_pending;
        g_kept.d = d;
        cpu_device_distance_kept = 1;
    }
    d = min_u32(d, irq_vblank_cycles_to_next());
    return min_u32(d, spu_sample_event_cycles());
}

// Advances every device by c cycles in the fixed order; the counter moves
// first so that each device sees the cycle it has been brought up to.
void advance_devices(uint32_t c) {
    cpu_device_distance_kept = 0;
    g_clk.now += c;
    if (g_devices[CLOCK_DEV_SIO].advance) g_devices[CLOCK_DEV_SIO].advance(c);
    if (g_devices[CLOCK_DEV_CDROM].advance) g_devices[CLOCK_DEV_CDROM].advance(c);
    if (g_devices[CLOCK_DEV_DMA].advance) g_devices[CLOCK_DEV_DMA].advance(c);
    timer_advance(c);
    irq_vblank_advance(c);
    spu_sample_event_step();
}

bool deadline_due() { return g_clk.deadline == 0 || g_clk.now >= g_clk.deadline; }

// The limit a batch opened now gets: the distance to the deadline, at most
// 64, and 1 when the deadline is reached.
uint32_t opening_limit() {
    if (g_clk.now >= g_clk.deadline) return 1;
    const uint64_t gap = g_clk.deadline - g_clk.now;
    return gap < 64 ? static_cast<uint32_t>(gap) : 64;
}

// The counter and deadline the limit was measured from: neither may move
// while a batch stands on it. The runtime's own charges look before they
// open a batch on a limit measured ahead, so that a counter or deadline set
// by other means is never charged on a stale one.
uint64_t g_limit_now = 0, g_limit_deadline = 0;

// The limit for a batch opened now, noted with where it was measured.
void measure_limit() {
    cpu_batch_limit = opening_limit();
    g_limit_now = g_clk.now;
    g_limit_deadline = g_clk.deadline;
}

// A batch stands on cpu_batch_limit: it is open, or was measured ahead at
// the counter and deadline that still hold.
bool limit_holds() {
    return cpu_batch_pending != 0 || (g_limit_now == g_clk.now && g_limit_deadline == g_clk.deadline);
}

// With no batch open, forgets the limit measured ahead for the next one
// (when a batch was committed short of the deadline): the counter, the
// deadline or the way charges are made has moved, so the next charge opens
// its batch through the clock, which measures the limit afresh. No block end
// passes quietly until a check arms them again.
void drop_next_limit() {
    if (cpu_batch_pending != 0) return;
    cpu_batch_limit = 0;
    psx_quiet_limit = 0;
}

// The batch and more cycles committed onto the counter, which stays short of
// the deadline, while charges batch: nothing is stepped and no line moves,
// so block ends that were quiet stay quiet, on the next batch's room.
void commit_short_of_deadline(uint64_t to) {
    const bool quiet = psx_quiet_limit != 0 && psx_quiet_block_ends != 0;
    cpu_batch_pending = 0;
    g_clk.now = to;
    measure_limit();
    psx_quiet_limit = quiet ? cpu_batch_limit : 0;
}

// Ends the open batch without charging it; no block end passes quietly
// until a check finds the next batch quiet.
void close_batch() {
    cpu_batch_pending = cpu_batch_limit = 0;
    psx_quiet_limit = 0;
}

// Takes the pending batch out: returns the cycles still to charge with n.
uint32_t flush_batch_into(uint32_t n) {
    if (cpu_batch_pending == 0) return n;
    uint32_t b = cpu_batch_pending;
    close_batch();
    if (n > 0xFFFFFFFFu - b) {
        g_clk.now += b;
        if (!g_clk.in_events && deadline_due()) cpu_run_events();
        return n;
    }
    return n + b;
}

}  // namespace

uint32_t cpu_batch_pending = 0;
uint32_t cpu_batch_limit = 0;
uint8_t cpu_device_distance_kept = 0;
uint32_t cpu_icache_tag_words[1024];
uint8_t psx_icache_model_on = 1;

CycleClock* cpu_clock_state(void) { return &g_clk; }

void cpu_register_device(int slot, const ClockDevice* dev) {
    if (slot < 0 || slot >= CLOCK_DEV_COUNT) return;
    cpu_devices_touched();
    if (dev)
        g_devices[slot] = *dev;
    else
        g_devices[slot] = ClockDevice{};
}

int cpu_replay_active(void) { return replay_on() ? 1 : 0; }
int cpu_poll_proof_cycles(void) {
    static const int p = EnvInt{"PSX_POLL_PROOF", 0, 0, 0x7FFFFFFF}.get();
    return p;
}

// ---- charging ----------------------------------------------------------

uint32_t cpu_batch_room_limit() { return limit_holds() ? cpu_batch_limit : 0; }

void cpu_batch_cycles_here(uint32_t n) {
    if (limit_holds())
        psx_batch_cycles(n);
    else
        cpu_batch_cycles(n);
}

uint32_t cpu_tick(CpuContext* ctx, uint32_t reg_mask) {
    LoadScoreboard& sb = ctx->load_scoreboard;
    if (psx_scoreboard_consume(&sb)) cpu_batch_cycles_here(1);
    psx_scoreboard_retire(&sb, reg_mask);
    return sb.pending_latency;
}

void cpu_batch_cycles(uint32_t n) {
    if (n == 0) return;
    if (!g_clk.conservative && !replay_on()) {
        if (g_clk.in_events) {
            g_clk.now += n;
            return;
        }
        const uint32_t b = cpu_batch_pending;
        if (n <= 0xFFFFFFFFu - b) {
            if (b == 0) measure_limit();
            if (b + n < cpu_batch_limit) {
                cpu_batch_pending = b + n;
                return;
            }
            // The batch is full but the deadline is not reached: all that
            // cpu_charge_cycles would do is commit the batch with n.
            const uint64_t to = g_clk.now + b + n;
            if (to < g_clk.deadline) {
                commit_short_of_deadline(to);
                return;
            }
        }
    }
    cpu_charge_cycles(n);
}

void cpu_cycles_onto_counter(uint32_t n) {
    g_clk.now += n;
    // The next batch's limit moves with the counter; a quiet road stays.
    if (cpu_batch_limit != 0) {
        measure_limit();
        if (psx_quiet_limit != 0) psx_quiet_limit = cpu_batch_limit;
    }
}

// Batching n and committing the batch at once come to the same as charging
// n with whatever the batch holds: now moves by both and the deadline is
// looked at once.
void cpu_batch_commit(uint32_t n) { cpu_charge_cycles(n); }

void cpu_charge_cycles(uint32_t n) {
    n = flush_batch_into(n);
    if (n == 0) return;
    if (g_clk.conservative || replay_on()) {
        cpu_commit_cycles(n);
        return;
    }
    g_clk.now += n;
    if (g_clk.in_events) return;
    drop_next_limit();
    if (deadline_due()) cpu_run_events();
}

void cpu_commit_cycles(uint32_t n) {
    if (replay_on()) {
        if (g_clk.shadow_active) g_clk.now += n;
        return;
    }
    if (g_clk.in_events) {
        // A device charging while it is stepped: straight onto the counter.
        g_clk.now += n;
        return;
    }
    if (g_clk.conservative) {
        g_clk.in_events = 1;
        irq_vblank_step();
        for (uint32_t i = 0; i < n; ++i) {
            advance_devices(1);
            irq_vblank_step();
        }
        g_clk.in_events = 0;
        g_clk.stepped = g_clk.now;
        g_clk.deadline = 0;
        drop_next_limit();
        return;
    }
    g_clk.now += n;
    drop_next_limit();
    if (deadline_due()) cpu_run_events();
}

void cpu_add_cycles(uint32_t n) { cpu_commit_cycles(flush_batch_into(n)); }

int mem_init_load_delay(void) {
    return load_delay_on() ? 1 : 0;
}

namespace {
// cpu_mmio_wait's body, inlined into the slow load entries' timing.
__attribute__((always_inline)) inline void mmio_wait(CpuContext* ctx, uint32_t phys, uint32_t width, uint32_t base,
                                                     uint32_t target) {
    LoadScoreboard& sb = ctx->load_scoreboard;
    psx_scoreboard_end_overlap(&sb);
    if (phys >= 0x1F800000 && phys <= 0x1F8003FF) {
        sb.pending_target = static_cast<uint8_t>(target <= 32 ? target : 32);
        sb.pending_latency = 0;
        return;
    }
    uint32_t w = mem_wait_states(phys, width);
    sb.pending_latency = w + base;
    cpu_charge_cycles(sb.last_promoted == 32 ? w + base + 2 : w + base);
    sb.pending_target = static_cast<uint8_t>(target <= 32 ? target : 32);
    if (phys < 0x800000 && !replay_on()) {
        int p = cpu_poll_proof_cycles();
        // No poll-proof horizon is ever set, so the credit is a plain charge.
        if (p > 0) cpu_charge_cycles(static_cast<uint32_t>(p));
    }
}
}  // namespace

void cpu_mmio_wait(CpuContext* ctx, uint32_t phys, uint32_t width, uint32_t base, uint32_t target) {
    mmio_wait(ctx, phys, width, base, target);
}

void cpu_load_timing(CpuContext* ctx, uint32_t address, uint32_t width, uint32_t target, uint32_t reg_mask) {
    if (!load_delay_on()) return;
    LoadScoreboard& sb = ctx->load_scoreboard;
    if (psx_scoreboard_consume(&sb)) cpu_batch_cycles(1);
    psx_scoreboard_clear(&sb, reg_mask);
    psx_scoreboard_promote_for_load(&sb, target);
    mmio_wait(ctx, address & 0x1FFFFFFF, width, 2, target);
}

// ---- devices and deadlines ---------------------------------------------

namespace {
// deadline = now + the nearest device distance (at least 1, at most
// kMaxDeadlineGap).
void set_deadline_from_devices() {
    uint32_t d = current_distance();
    if (d == 0) d = 1;
    g_clk.deadline = g_clk.now + (d < kMaxDeadlineGap ? d : kMaxDeadlineGap);
    drop_next_limit();
}
}  // namespace

namespace {
// Counted once per run, never per instruction.
std::atomic<uint64_t> g_event_runs{0};
}  // namespace

uint64_t cpu_event_run_count(void) { return g_event_runs.load(std::memory_order_relaxed); }

void cpu_run_events(void) {
    if (g_clk.in_events) return;
    g_clk.in_events = 1;
    g_event_runs.store(g_event_runs.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    drop_next_limit();  // none while the devices step
    uint64_t target = g_clk.now;
    if (g_clk.stepped < target) {
        g_clk.now = g_clk.stepped;
        for (;;) {
            irq_vblank_step();
            if (g_clk.now >= target) break;
            uint32_t d = current_distance();
            if (d == 0) d = 1;
            uint64_t left = target - g_clk.now;
            uint32_t n = left < d ? static_cast<uint32_t>(left) : d;
            if (n == 0) n = 1;
            if (n > 1 && n == d) {
                // The deadline gets a step of its own.
                advance_devices(n - 1);
                advance_devices(1);
            } else {
                advance_devices(n);
            }
        }
        g_clk.stepped = target;
    }
    g_clk.in_events = 0;
    set_deadline_from_devices();
}

void cpu_sync_devices(void) {
    cpu_add_cycles(0);
    if (g_clk.now != g_clk.stepped)
        cpu_run_events();
    else
        set_deadline_from_devices();
}

uint32_t cpu_next_deadline(void) {
    uint32_t d = all_distances();
    return d ? d : 1;
}

uint32_t cpu_next_irq_deadline(void) {
    uint32_t mask = irq_get_mask();
    uint32_t d = irq_vblank_cycles_to_next();
    d = min_u32(d, timer_cycles_to_irq(mask));
    d = min_u32(d, device_irq_distance(CLOCK_DEV_CDROM, mask));
    d = min_u32(d, device_irq_distance(CLOCK_DEV_DMA, mask));
    d = min_u32(d, device_irq_distance(CLOCK_DEV_SIO, mask));
    if (mask & (1u << 9)) d = min_u32(d, spu_sample_event_cycles());
    return d ? d : 1;
}

uint64_t cpu_cycles_now(void) { return g_clk.now + cpu_batch_pending; }
uint64_t cpu_cycle_now() { return g_clk.now; }

void cpu_clock_discard_batch() {
    close_batch();
    g_clk.in_events = 0;
}

uint32_t cpu_devices_cycles_to_irq(uint32_t irq_mask) {
    uint32_t d = device_irq_distance(CLOCK_DEV_CDROM, irq_mask);
    d = min_u32(d, device_irq_distance(CLOCK_DEV_DMA, irq_mask));
    return min_u32(d, device_irq_distance(CLOCK_DEV_SIO, irq_mask));
}

// ---- multiply/divide and GTE -------------------------------------------

// The unit's stamps count the open batch with the counter, so that callers
// need not commit it first.
void cpu_muldiv_start(CpuContext* ctx, uint32_t latency) {
    ctx->muldiv_ready = g_clk.now + cpu_batch_pending + latency;
}

static uint32_t mult_cycles_for(uint32_t x) {
    int z = __builtin_clz(x | 0x400);
    if (z <= 11) return 14;
    if (z <= 20) return 10;
    return 7;
}

uint32_t cpu_mult_latency(uint32_t rs) {
    uint32_t sign = static_cast<uint32_t>(static_cast<int32_t>(rs) >> 31);
    return mult_cycles_for(rs ^ sign);
}

uint32_t cpu_multu_latency(uint32_t rs) { return mult_cycles_for(rs); }

void cpu_hilo_interlock(CpuContext* ctx) {
    uint64_t now = g_clk.now + cpu_batch_pending;
    if (now >= ctx->muldiv_ready) return;
    if (ctx->muldiv_ready == now + 1) {
        ctx->muldiv_ready = now;
        return;
    }
    uint64_t w = ctx->muldiv_ready - now;
    uint8_t& slot = *psx_scoreboard_count_slot(&ctx->load_scoreboard);
    slot = w >= slot ? 0 : static_cast<uint8_t>(slot - w);
    // The wait goes through the batch: while it has room the wait cannot
    // reach the next device event, and nothing reads the clock before the
    // batch is charged.
    cpu_batch_cycles_here(static_cast<uint32_t>(w));
}

void gte_interlock(CpuContext* ctx) {
    if (g_clk.now < ctx->gte_ready) cpu_add_cycles(static_cast<uint32_t>(ctx->gte_ready - g_clk.now));
}

void gte_read_interlock(CpuContext* ctx, uint32_t target) {
    LoadScoreboard& sb = ctx->load_scoreboard;
    if (g_clk.now < ctx->gte_ready) {
        uint32_t wait = static_cast<uint32_t>(ctx->gte_ready - g_clk.now);
        sb.pending_latency = wait;
        cpu_add_cycles(wait);
    } else {
        sb.pending_latency = 0;
    }
    sb.pending_target = static_cast<uint8_t>(target <= 32 ? target : 32);
}

uint32_t cpu_gte_latency(uint32_t cmd) {
    static const uint8_t kLatency[64] = {
        14, 14, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 5, 0, 0, 0,     // 0x00-0x0F
        7, 7, 7, 18, 12, 0, 43, 0, 0, 0, 7, 16, 10, 0, 13, 0,  // 0x10-0x1F
        29, 0, 0, 0, 0, 0, 0, 0, 4, 7, 16, 0, 0, 4, 4, 0,      // 0x20-0x2F
        22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 4, 38,      // 0x30-0x3F
    };
    return kLatency[cmd & 0x3F];
}

void cpu_gte_command_timing(CpuContext* ctx, uint32_t cmd) {
    gte_interlock(ctx);
    ctx->gte_ready = g_clk.now + cpu_gte_latency(cmd);
}

// ---- instruction cache -------------------------------------------------

void cpu_icache_access(CpuContext* ctx, uint32_t pc) {
    if (!psx_icache_model_on) return;
    uint32_t idx = (pc >> 2) & 0x3FF;
    // A hit changes nothing, whether or not a replay runs: it is answered first.
    if (g_tags[idx] == pc) return;
    if (g_shadow_state != 2 && replay_on()) return;
    psx_scoreboard_end_overlap(&ctx->load_scoreboard);
    // The fill's cycles go through the batch: while it has room they cannot
    // reach the next device event, so charging them at once would differ
    // only in when the counter is written.
    if (pc <= 0x9FFFFFFFu) psx_icache_fill_line(pc);  // an uncached address is fetched every time
    cpu_batch_cycles_here(psx_icache_miss_cycles(pc));
}

void cpu_icache_init(void) {
    psx_icache_model_on = g_icache_env.get() ? 1 : 0;
    for (uint32_t& t : g_tags) t = 1;
    g_shadow_state = 0;
}

int cpu_icache_snapshot(void) {
    if (g_shadow_state != 0) return 0;
    std::memcpy(g_snapshot_tags, g_tags, sizeof g_tags);
    g_shadow_state = 1;
    return 1;
}

int cpu_icache_enter_shadow(void) {
    if (g_shadow_state != 1) return 0;
    std::memcpy(g_kept_tags, g_tags, sizeof g_tags);
    std::memcpy(g_tags, g_snapshot_tags, sizeof g_tags);
    g_shadow_state = 2;
    return 1;
}

void cpu_icache_leave_shadow(void) {
    if (g_shadow_state != 2) return;
    std::memcpy(g_tags, g_kept_tags, sizeof g_tags);
    g_shadow_state = 0;
}

void cpu_icache_shadow_reset(void) {
    if (g_shadow_state == 2) std::memcpy(g_tags, g_kept_tags, sizeof g_tags);
    g_shadow_state = 0;
}

uint32_t* cpu_icache_tags(void) { return g_tags; }

// ---- lifecycle ---------------------------------------------------------

void cpu_clock_reset(void) {
    cpu_devices_touched();
    g_clk.now = g_clk.stepped = g_clk.deadline = 0;
    close_batch();
    g_clk.in_events = 0;
    g_clk.shadow_active = 0;
    g_clk.shadow_saved = 0;
}

void cpu_clock_reset_after_load(CpuContext* ctx) {
    cpu_devices_touched();
    close_batch();
    g_clk.stepped = g_clk.now;
    g_clk.deadline = 0;
    g_clk.in_events = 0;
    cpu_idle_skip_reset();
    ctx->gte_ready = ctx->muldiv_ready = g_clk.now;
    LoadScoreboard& sb = ctx->load_scoreboard;
    std::memset(sb.latency, 0, sizeof sb.latency);
    sb.count_index = 0;
    sb.last_promoted = 32;
    sb.pending_target = 32;
    interp_reset_check_counters();
    interp_reset_load_delay();
}

void cpu_init_event_step_mode(void) { cpu_clock_set_conservative(g_conservative_env.get() ? 1 : 0); }

int cpu_clock_swap_in(uint64_t value) {
    if (!cpu_replay_active() || g_clk.shadow_active) return 0;
    g_clk.shadow_saved = g_clk.now;
    g_clk.now = value;
    g_clk.shadow_active = 1;
    drop_next_limit();
    return 1;
}

uint64_t cpu_clock_swap_out(void) {
    uint64_t v = g_clk.now;
    if (g_clk.shadow_active) {
        g_clk.now = g_clk.shadow_saved;
        g_clk.shadow_active = 0;
        drop_next_limit();
    }
    return v;
}

void cpu_clock_set_conservative(int on) {
    g_clk.conservative = on ? 1 : 0;
    drop_next_limit();
}

void cpu_clock_batching_changed() { drop_next_limit(); }

void cpu_clock_set_now(uint64_t now) {
    cpu_devices_touched();
    g_clk.now = now;
    close_batch();
}

