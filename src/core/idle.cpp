// Idle skip and the VSync-query replacement. See idle.h.
#include "core/idle.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/clock.h"
#include "core/fallback.h"
#include "core/interp.h"
#include "core/irq.h"
#include "core/memory.h"
#include "overlay/services/overlay_shadow.h"
#include "savestate/services/safepoint_hooks.h"
#include "platform/env.h"

namespace {

// Recognises a guest loop that is merely waiting and moves the clock over many of its iterations
// in one step. Each visit to cpu_idle_skip compares registers, store and I/O counters and elapsed
// cycles with the previous visit to the same pc, kept in d. After enough identical iterations it
// advances toward the next interrupt deadline, adjusting a countdown register if the loop has one.
// The rest keeps the site lists and switches of the VSync-query replacement in v and reports them.
constexpr uint32_t kMaxRepeat = 1000000;
constexpr uint32_t kMaxQuantum = 0x8000;
// A skip longer than this is abandoned, not shortened.
constexpr uint64_t kMaxSkipCycles = 1200000;
// The first visit to a pc records it, the second arms the detector and the next four must match,
// so the earliest skip comes on the sixth visit.
constexpr uint32_t kRepeatsBeforeSkip = 4;

struct Detector {
    int enabled = -1;  // -1 not yet read
    uint32_t last_pc = 0;
    bool armed = false;
    uint64_t saved_stores = 0;
    uint64_t saved_io = 0;
    uint64_t last_cycle = 0;
    uint32_t snap[32] = {};
    uint32_t snap_hi = 0, snap_lo = 0;
    uint32_t quantum = 0;
    int32_t induction = -2;  // -2 none yet, -1 no register changes, else the register
    int32_t delta = 0;
    uint32_t repeat = 0;
    IdleSkipStats stats{};
};

Detector d;

// The bus's counters of guest stores and I/O register accesses.
uint64_t stores() { return g_mem.stores; }
uint64_t io_accesses() { return g_mem.io_accesses; }

// The interpreter is unwinding a call stack, running a precise slice, or
// memory operations are being recorded or replayed.
bool interp_busy() { return g_interp.unwinding || interp_precise_active() || g_mem_trace.mode != 0; }

void reset_pattern() {
    d.repeat = 0;
    d.quantum = 0;
    d.induction = -2;
    d.delta = 0;
}

// Clearing last_pc makes the next visit count as a first sighting; cpu_idle_skip turns away pc 0,
// so the value is free for this.
void forget() {
    d.last_pc = 0;
    d.armed = false;
    reset_pattern();
}

void snapshot(const CpuContext* ctx) {
    std::memcpy(d.snap, ctx->gpr, sizeof d.snap);
    d.snap_hi = ctx->hi;
    d.snap_lo = ctx->lo;
}

// Compares the registers with the snapshot taken one loop iteration ago.
void match_iteration(const CpuContext* ctx, uint64_t t) {
    // A change in HI or LO means the loop is computing something, so it does not count as idle.
    if (ctx->hi != d.snap_hi || ctx->lo != d.snap_lo) {
        reset_pattern();
        return;
    }
    int changed = 0, reg = -1;
    for (int r = 1; r < 32; ++r) {
        if (ctx->gpr[r] != d.snap[r]) {
            ++changed;
            reg = r;
        }
    }
    int32_t induction;
    // Two shapes qualify: no register changes, or exactly one drops by 1, as in a delay loop
    // counting 100, 99, 98.
    if (changed == 0)
        induction = -1;
    else if (changed == 1 && ctx->gpr[reg] == d.snap[reg] - 1)
        induction = reg;
    else {
        reset_pattern();
        return;
    }
    uint64_t q = t - d.last_cycle;
    // A zero length must be refused because cpu_idle_skip later divides by it.
    if (q == 0 || q > kMaxQuantum) {
        reset_pattern();
        return;
    }
    int32_t delta = induction > 0 ? -1 : 0;
    // Length and shape must both equal the previous iteration's; any difference starts the count
    // again at 1.
    if (d.repeat > 0 && d.quantum == q && d.induction == induction && d.delta == delta) {
        if (d.repeat < kMaxRepeat) ++d.repeat;
    } else {
        d.quantum = static_cast<uint32_t>(q);
        d.induction = induction;
        d.delta = delta;
        d.repeat = 1;
    }
}

// VSync-query replacement state: site lists and switches. No replacement
// routine is configured in this build, so the counters stay at zero.
constexpr int kMaxSites = 48;
struct SiteList {
    uint32_t sites[kMaxSites];
    uint32_t count = 0;
    uint64_t hits = 0;
    uint64_t cycles = 0;
};
struct VsyncReplacement {
    int enabled = 1, horizon = 1, extra = 1;
    int any_site = 0;
    uint32_t routine = 0;  // 0 = none configured
    uint64_t calls = 0, handled = 0;
    uint64_t fallback_mode = 0, fallback_diagnostic = 0, fallback_layout = 0;
    SiteList main, extra_sites;
};
VsyncReplacement v;

void add_site(SiteList& list, uint32_t addr) {
    // Zero, duplicates and anything beyond the 48th address are dropped without notice.
    if (addr == 0) return;
    for (uint32_t i = 0; i < list.count; ++i)
        if (list.sites[i] == addr) return;
    if (list.count >= kMaxSites) return;
    list.sites[list.count++] = addr;
}

}  // namespace

namespace {
[[gnu::noinline]] int idle_skip_enabled_slow() {
    if (d.enabled < 0) {
        static EnvFlag idle_env{"PSX_IDLE_SKIP", EnvBool::OnIfOne};
        d.enabled = idle_env.get() ? 1 : 0;
    }
    if (!d.enabled) return 0;
    // The self-check result is not stored in d.enabled, so skipping becomes possible again once
    // the check ends.
    return selfcheck_active() ? 0 : 1;
}
}  // namespace

// Asked at every interrupt check: the switch once known to be off (the usual
// case) answers without a call, so the whole question can be inlined.
int cpu_idle_skip_enabled() { return d.enabled == 0 ? 0 : idle_skip_enabled_slow(); }

// Answers 1 just when the switch is known to be off; while the setting is still unread it answers
// 0.
int cpu_idle_skip_off() { return d.enabled == 0 ? 1 : 0; }

void cpu_idle_skip_set_enabled(int on) {
    // A negative value returns the switch to unread, so the next query consults the environment
    // flag again.
    d.enabled = on < 0 ? -1 : (on ? 1 : 0);
    irq_quiet_revoke();
}

void cpu_idle_skip_reset() {
    forget();
    d.armed = false;
}

void cpu_idle_skip_stats(IdleSkipStats* out) {
    if (out) *out = d.stats;
}

void cpu_idle_skip(CpuContext* ctx, uint32_t pc) {
    if (cpu_replay_active() || !cpu_idle_skip_enabled() || overlay_idle_skip_suppress) return;
    // An exception or a busy interpreter interrupts the run of iterations, so the pattern is
    // discarded. The tests above return without touching it.
    if (pc == 0 || irq_in_exception() || interp_busy()) {
        forget();
        return;
    }
    const uint64_t s = stores();
    const uint64_t n = io_accesses();
    const uint64_t t = cpu_cycles_now();
    // A loop that stores or touches I/O could have effects that skipped iterations would lose, so
    // either one disqualifies it.
    const bool quiet = s == d.saved_stores && n == d.saved_io;

    if (pc == d.last_pc) {
        if (d.armed && quiet) {
            match_iteration(ctx, t);
            // Renewed after each comparison, so the next one spans a single iteration.
            snapshot(ctx);
        } else if (!d.armed && quiet) {
            snapshot(ctx);
            d.armed = true;
            reset_pattern();
        } else {
            d.armed = false;
            reset_pattern();
        }
    } else {
        d.last_pc = pc;
        d.armed = false;
        reset_pattern();
    }
    d.last_cycle = t;
    d.saved_stores = s;
    d.saved_io = n;

    if (d.repeat < kRepeatsBeforeSkip) return;
    const uint32_t horizon = cpu_next_irq_deadline();
    const uint32_t q = d.quantum;
    // With the deadline less than or equal to one iteration away there is nothing worth skipping.
    if (q >= horizon) return;
    // Rounds up so the deadline is reached: with 30 cycles an iteration and 100 to go, k is 4 and
    // the clock moves 120.
    uint64_t k = (horizon + static_cast<uint64_t>(q) - 1) / q;
    if (d.induction > 0) {
        uint32_t value = ctx->gpr[d.induction];
        if (value < 2) return;
        // Leaves the countdown at 1 or more, so the guest runs the final decrement and leaves the
        // loop itself. A value of 5 allows at most 4 iterations.
        if (k > value - 1) k = value - 1;
    }
    if (k == 0) return;
    const uint64_t cycles = static_cast<uint64_t>(q) * k;
    if (cycles > kMaxSkipCycles) return;
    // Gives the register the value it would hold had the k iterations really run.
    if (d.induction > 0) ctx->gpr[d.induction] -= static_cast<uint32_t>(k);
    ++d.stats.skips;
    d.stats.cycles_skipped += cycles;
    d.stats.last_pc = pc;
    d.stats.last_quantum = q;
    cpu_add_cycles(static_cast<uint32_t>(cycles));
    // The detector stays armed, but four more matching iterations are needed before another skip.
    d.repeat = 0;
    snapshot(ctx);
    // Taken after the clock has moved; otherwise the skipped cycles would count as part of the
    // next iteration's length.
    d.last_cycle = cpu_cycles_now();
    d.saved_stores = stores();
    d.saved_io = io_accesses();
    d.armed = true;
}

// ---- VSync-query replacement -------------------------------------------

void cpu_add_horizon_site(uint32_t return_address) { add_site(v.main, return_address); }
void cpu_add_extra_horizon_site(uint32_t return_address) { add_site(v.extra_sites, return_address); }
void cpu_vsync_replace_enable(int on) { v.enabled = on ? 1 : 0; }
void cpu_horizon_enable(int on) { v.horizon = on ? 1 : 0; }
void cpu_extra_horizon_enable(int on) { v.extra = on ? 1 : 0; }
uint32_t cpu_horizon_site_count() { return v.main.count; }
uint32_t cpu_extra_horizon_site_count() { return v.extra_sites.count; }

int cpu_vsync_skip_json(char* buffer, size_t size) {
    if (!buffer || size == 0) return 0;
    // Writes the members without enclosing braces, so the caller has to place them inside an
    // object.
    int n = std::snprintf(
        buffer, size,
        "\"enabled\":%d,\"horizon_enabled\":%d,\"extra_horizon_enabled\":%d,\"horizon_any\":%d,"
        "\"calls\":%llu,\"handled\":%llu,\"fallback_mode\":%llu,\"fallback_diagnostic\":%llu,"
        "\"fallback_layout\":%llu,\"horizon_sites\":%u,\"horizon_hits\":%llu,\"horizon_cycles\":%llu,"
        "\"extra_horizon_sites\":%u,\"extra_horizon_hits\":%llu,\"extra_horizon_cycles\":%llu",
        v.enabled, v.horizon, v.extra, v.any_site, (unsigned long long)v.calls,
        (unsigned long long)v.handled, (unsigned long long)v.fallback_mode,
        (unsigned long long)v.fallback_diagnostic, (unsigned long long)v.fallback_layout,
        v.main.count, (unsigned long long)v.main.hits, (unsigned long long)v.main.cycles,
        v.extra_sites.count, (unsigned long long)v.extra_sites.hits,
        (unsigned long long)v.extra_sites.cycles);
    if (n < 0) return 0;
    // Truncated output reports what fits.
    return static_cast<size_t>(n) >= size ? static_cast<int>(size - 1) : n;
}

// Sums both site lists; either pointer may be null.
void cpu_horizon_totals(uint64_t* hits, uint64_t* cycles) {
    if (hits) *hits = v.main.hits + v.extra_sites.hits;
    if (cycles) *cycles = v.main.cycles + v.extra_sites.cycles;
}

int cpu_vsync_wait_hook(CpuContext* context, uint32_t address) {
    (void)context;
    if (v.routine == 0 || address != v.routine) return 0;
    return 0;
}
