// Interrupt checks from native overlay code (host slots 1 and 2): the core's
// check behind gates that can defer it while a native run entered from the
// interpreter's hook is in progress, suppress or thin it out, and leave a
// CD-ROM-only interrupt for later. Every decision is counted.
#include <cstdlib>
#include <cstring>

#include "core/clock.h"
#include "core/irq.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_message.h"
#include "overlay/overlay_state.h"
#include "overlay/services/overlay_shadow.h"
#include "platform/env.h"
#include "psx_runtime.h"

namespace {

// Settings and counters of the gates. With suppress on, a rate_limit of 0 blocks every check and n
// lets each nth one through. A budget of 0 means no minimum distance in cycles, and last_allowed
// is -1 until a check has been let through.
struct IrqGates {
    int suppress = 0;
    uint32_t rate_limit = 0;
    uint64_t rate_counter = 0;
    uint64_t suppressed = 0;
    uint32_t budget = 0;
    int64_t last_allowed = -1;
    int no_cdrom = 0;
    int defer_cdrom = 0;
    int post_pump = 0;
    uint64_t deferred = 0, nothing_pending = 0, disabled_sr = 0, not_deliverable = 0, delivered = 0;
};

IrqGates g;

// Only the exact text "0" or a null result means off; a value such as "00" counts as on.
bool set_not_zero(const char* name) {
    const char* v = env_raw(name);
    return v && std::strcmp(v, "0") != 0;
}

// The suppression test; true when this check is suppressed.
bool suppress_now() {
    // A shadow run is suppressed before the other tests, so it uses up neither the rate counter
    // nor the budget.
    if (overlay_in_shadow()) {
        ++g.suppressed;
        return true;
    }
    if (g.suppress) {
        if (g.rate_limit == 0) {
            ++g.suppressed;
            return true;
        }
        // With a limit of 4, calls 1 to 3 are suppressed and call 4 goes on to the tests below.
        if (++g.rate_counter % g.rate_limit != 0) {
            ++g.suppressed;
            return true;
        }
    }
    // The value 4 is the CD-ROM bit alone. If another interrupt is pending as well, the check goes
    // ahead.
    if (g.no_cdrom && irq_pending_bits() == 4) {
        ++g.suppressed;
        return true;
    }
    if (g.budget) {
        const uint64_t now = cpu_cycles_now();
        // With a budget of 1000 and a check allowed at cycle 5000, one at 5600 is suppressed and
        // one at 6000 passes. The time is recorded here, so a check that then finds nothing
        // pending has still used its turn.
        if (g.last_allowed < 0 || now - static_cast<uint64_t>(g.last_allowed) >= g.budget) {
            g.last_allowed = static_cast<int64_t>(now);
            return false;
        }
        ++g.suppressed;
        return true;
    }
    return false;
}

// Whether pc lies in a range of the candidate on top of the active stack.
bool in_running_candidate(uint32_t pc) {
    const OverlayCandidate* c = overlay_candidate_at(overlay_active_top());
    if (!c) return false;
    // The subtraction is unsigned: a pc below the range start wraps to a large number and fails
    // the test.
    for (int r = 0; r < c->range_count; ++r)
        if ((pc & 0x1FFFFFFFu) - c->range_start[r] < c->range_length[r]) return true;
    return false;
}

}  // namespace

void overlay_gated_irq_check(CpuContext* context, uint32_t pc, bool at_pc) {
    // 1. to 5.: the gates, in this order.
    if (overlay_unit_defer_depth() > 0) {
        ++g.deferred;
        return;
    }
    if (suppress_now()) return;
    if (irq_pending_bits() == 0) {
        ++g.nothing_pending;
        return;
    }
    // Both the current interrupt enable (bit 0) and the hardware interrupt mask (bit 10) must be
    // set in the status register.
    if ((context->cop0[PSX_COP0_SR] & 0x401) != 0x401) {
        ++g.disabled_sr;
        return;
    }
    if (!irq_can_deliver(context)) {
        ++g.not_deliverable;
        return;
    }
    // 6.
    ++g.delivered;
    // True when pc is the return address, compared without segment bits, or lies in the running
    // candidate. Idle skipping is then held off for the length of the check; it is a counter, so
    // nested holds add up.
    const bool hold = at_pc && (((pc ^ context->gpr[31]) & 0x1FFFFFFFu) == 0 || in_running_candidate(pc));
    if (hold) ++overlay_idle_skip_suppress;
    // Hides the CD-ROM bit during the check, so that other pending interrupts can be delivered
    // without it.
    const bool defer_cd = g.defer_cdrom && (irq_get_stat() & 4);
    if (defer_cd) irq_set_stat(irq_get_stat() & ~4u);
    // The bit comes back however the check ends (a delivered handler may
    // leave by a non-local jump only through the top-level loop, which
    // starts over with the machine's own state).
    if (at_pc) irq_check_at_pc(context, pc);
    else irq_check_deliver(context);
    if (defer_cd) irq_set_stat(irq_get_stat() | 4u);
    if (hold) --overlay_idle_skip_suppress;
}

// A check after a native call returns. It shares last_allowed with the budget gate, so a check
// made here also delays the next one there. The other gates, apart from the shadow test, do not
// apply.
void overlay_post_call_pump(CpuContext* context) {
    if (!g.post_pump || overlay_in_shadow()) return;
    const uint64_t now = cpu_cycles_now();
    if (g.budget && g.last_allowed >= 0 && now - static_cast<uint64_t>(g.last_allowed) < g.budget) {
        ++g.suppressed;
        return;
    }
    g.last_allowed = static_cast<int64_t>(now);
    if (context->pc) irq_check_at_pc(context, context->pc);
    else irq_check_deliver(context);
}

void overlay_read_irq_settings() {
    // Full suppression wins: when it is set, the rate limit is not read.
    if (set_not_zero("PSX_OVERLAY_IRQ_SUPPRESS")) {
        overlay_set_irq_suppress(1, 0);
        overlay_message_set("PSX_OVERLAY_IRQ_SUPPRESS set: native overlay IRQ checks suppressed from boot");
    } else if (const char* v = env_raw("PSX_OVERLAY_IRQ_RATELIMIT"); v && *v) {
        uint32_t n = static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
        // A limit of 0 would suppress everything, so it becomes 1, which lets each call through.
        if (n == 0) n = 1;
        overlay_set_irq_suppress(1, n);
        overlay_message_set("PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every %u call(s)", n);
    }
    if (const char* v = env_raw("PSX_OVERLAY_IRQ_BUDGET"); v && *v) {
        g.budget = static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
        g.last_allowed = -1;
        overlay_message_set("PSX_OVERLAY_IRQ_BUDGET set: native overlay IRQ checks every %u guest cycle(s)", g.budget);
    }
    if (set_not_zero("PSX_OVERLAY_IRQ_NO_CDROM")) {
        g.no_cdrom = 1;
        overlay_message_set("PSX_OVERLAY_IRQ_NO_CDROM set: native overlay CDROM-only IRQ checks suppressed");
    }
    if (set_not_zero("PSX_OVERLAY_IRQ_DEFER_CDROM")) {
        g.defer_cdrom = 1;
        overlay_message_set("PSX_OVERLAY_IRQ_DEFER_CDROM set: native overlay CDROM IRQ delivery deferred");
    }
    if (set_not_zero("PSX_OVERLAY_IRQ_POST_PUMP")) {
        g.post_pump = 1;
        g.last_allowed = -1;
        overlay_message_set("PSX_OVERLAY_IRQ_POST_PUMP set: native overlay dispatch-return IRQ pump enabled");
    }
}

// Starts a new count: the suppressed total and the position within the rate limit both return to
// zero.
void overlay_set_irq_suppress(int on, uint32_t rate_limit) {
    g.rate_limit = rate_limit;
    g.rate_counter = 0;
    g.suppressed = 0;
    g.suppress = on ? 1 : 0;
}

void overlay_irq_check_stats(uint64_t* deferred, uint64_t* suppressed, uint64_t* nothing_pending,
                             uint64_t* disabled_sr, uint64_t* not_deliverable, uint64_t* delivered) {
    // A null pointer skips that value, so callers can ask for only some of them.
    if (deferred) *deferred = g.deferred;
    if (suppressed) *suppressed = g.suppressed;
    if (nothing_pending) *nothing_pending = g.nothing_pending;
    if (disabled_sr) *disabled_sr = g.disabled_sr;
    if (not_deliverable) *not_deliverable = g.not_deliverable;
    if (delivered) *delivered = g.delivered;
}

void overlay_irq_suppress_status(int* on, uint32_t* rate_limit, uint64_t* suppressed) {
    if (on) *on = g.suppress;
    if (rate_limit) *rate_limit = g.rate_limit;
    if (suppressed) *suppressed = g.suppressed;
}

void overlay_irq_reset() { g = IrqGates{}; }

// Covers the switch and two counters only. The rate limit, the budget and last_allowed keep their
// current values across a restore.
OverlayIrqSaved overlay_irq_save() { return OverlayIrqSaved{g.suppress, g.rate_counter, g.suppressed}; }
void overlay_irq_restore(const OverlayIrqSaved& saved) {
    g.suppress = saved.suppress;
    g.rate_counter = saved.rate_counter;
    g.suppressed = saved.suppressed;
}
// Changes the switch alone, leaving the rate limit and the counters as they are.
void overlay_irq_set_suppress_flag(int on) { g.suppress = on ? 1 : 0; }
