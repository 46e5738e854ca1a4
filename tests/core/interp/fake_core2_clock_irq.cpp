// Temporary stand-ins for the cycle clock and interrupt unit until they land.
#include <csetjmp>
#include <cstdlib>

#include "core/clock.h"
#include "core/fallback.h"
#include "core/interp_links.h"
#include "fake_machine.h"

// Cycles gathered by cpu_batch_cycles but not yet in g_fake.cycles. fake_reset does not clear
// this, so a test that needs an empty batch must zero it itself.
uint32_t cpu_batch_pending;
uint32_t cpu_batch_limit;
uint32_t psx_quiet_limit;

// Commits the open batch along with n, so callers pass only the new amount: with 13 pending, a
// charge of 30 adds 43. The batch is left empty, which makes the next cpu_batch_cycles work out a
// new limit.
void cpu_charge_cycles(uint32_t n) {
    g_fake.cycles += n + cpu_batch_pending;
    cpu_batch_pending = 0;
    cpu_batch_limit = 0;
}
uint64_t cpu_cycle_now() { return g_fake.cycles; }
uint64_t cpu_cycles_now() { return g_fake.cycles; }
uint64_t cpu_batch_deadline() { return g_fake.deadline; }
int mem_init_load_delay(void) { return 1; }
int cpu_poll_proof_cycles(void) { return 0; }
void cpu_icache_access(CpuContext*, uint32_t) { ++g_fake.icache_calls; }
// A clock whose deadline is always due, so every cycle goes through
// cpu_charge_cycles above; and an instruction cache that never hits.
CycleClock* cpu_clock_state(void) {
    static CycleClock clock{};
    return &clock;
}
uint32_t* cpu_icache_tags(void) {
    static uint32_t tags[1024] = {1};
    // Refilled on each call, so a tag the caller has changed is back to 1 the next time the array
    // is asked for.
    for (uint32_t& t : tags) t = 1;
    return tags;
}
void cpu_hilo_interlock(CpuContext*) {}
void cpu_clock_batching_changed() {}
// Moves the clock structure's own count and not g_fake.cycles, so cpu_cycle_now does not see these
// cycles.
void cpu_cycles_onto_counter(uint32_t n) { cpu_clock_state()->now += n; }
void cpu_muldiv_start(CpuContext*, uint32_t c) { g_fake.muldiv_cycles = c; }
uint32_t cpu_mult_latency(uint32_t) { return 6; }
uint32_t cpu_multu_latency(uint32_t) { return 6; }

void irq_check_deliver(CpuContext* ctx) {
    // Logs the resume pc and kind as they stand now, so both must be set before the check for a
    // test to see them. The hook runs last and may change the context.
    g_fake.checks.push_back(g_fake.resume_pc);
    g_fake.check_kinds.push_back(g_fake.safe_kind);
    if (g_fake.on_check) g_fake.on_check(ctx);
}
// The pc argument is dropped: what gets logged is the resume pc set earlier.
void irq_check_at_pc(CpuContext* ctx, uint32_t) { irq_check_deliver(ctx); }
void irq_note_rfe() { ++g_fake.rfe_notes; }
int irq_in_exception() { return g_fake.in_exception ? 1 : 0; }
uint32_t irq_pending_bits() { return g_fake.pending_bits; }
uint32_t irq_interp_resume_pc() { return g_fake.resume_pc; }
void irq_set_interp_resume_pc(uint32_t pc) { g_fake.resume_pc = pc; }
void irq_set_safe_point_kind(uint32_t k) { g_fake.safe_kind = k; }
int irq_rfe_seen = 0;
void irq_return_to_check(CpuContext*) {}
void irq_update_cause() {}
void irq_leave_exception() { std::abort(); }
void irq_mark_thread_switch_return() {}
int irq_checked_here(uint32_t address) { return g_fake.checked_here.count(address) ? 1 : 0; }
uint32_t irq_cycles_to_next_event() { return g_fake.cycles_to_event; }
void irq_complete_fiber_unwind() {}
void irq_quiet_revoke() {}

// The batching rule, as the clock unit keeps it.
void cpu_batch_cycles(uint32_t n) {
    if (n == 0) return;
    // (No conservative stepping and no event stepping here.)
    if (interp_replay_active()) {
        cpu_charge_cycles(n);
        return;
    }
    const uint32_t b = cpu_batch_pending;
    if (b + n < b) {
        cpu_charge_cycles(n);
        return;
    }
    if (b == 0) {
        // The limit is fixed when a batch opens: the distance to the deadline, at most 64, or 1
        // when the deadline has passed, so that the smallest charge commits at once.
        const uint64_t now = cpu_cycle_now(), deadline = g_fake.deadline;
        cpu_batch_limit = deadline <= now ? 1u : static_cast<uint32_t>(deadline - now < 64 ? deadline - now : 64);
    }
    if (b + n < cpu_batch_limit) {
        cpu_batch_pending = b + n;
    } else {
        cpu_charge_cycles(n);
    }
}


uint32_t irq_get_stat() { return g_fake.pending_bits; }
// The mask opens fully as soon as a bit is pending, so status and mask overlap exactly when
// pending_bits is non-zero.
uint32_t irq_get_mask() { return g_fake.pending_bits ? 0xFFFFFFFFu : 0; }
