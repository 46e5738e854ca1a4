// The card unstick: one game's memory-card code can stop waiting for the
// card's interrupt 7 after an aborted read and never poll again. While three
// of its words say that it is still waiting, interrupt 7 is raised again at
// a slow period, and its I_MASK writes keep bit 7. PSX_ORLU_CARD_UNSTICK=0
// turns this off.
#include "core/clock.h"
#include "core/irq.h"
#include "core/memory.h"
#include "devices/memcard.h"
#include "devices/sio.h"
#include "devices/sio_diag.h"
#include "devices/sio_internal.h"
#include "platform/env.h"

namespace {

constexpr uint32_t kWord1 = 0x800A6C10;  // signed: below 0 once the game gave up
constexpr uint32_t kWord2 = 0x800B4E30;  // non-zero while it waits for the card
constexpr uint32_t kWord3 = 0x800B4E38;  // non-zero once it is done
constexpr uint64_t kKickPeriod = 17640;
constexpr uint32_t kMaxKicks = 128;
constexpr uint32_t kMaxForcedMasks = 32;

struct Unstick {
    bool armed;
    bool traffic_seen;
    uint32_t kicks;
    uint64_t next_kick;
    uint32_t forced;
} g_u;

int g_switch_cache = -1;

bool switch_on() { return env_bool("PSX_ORLU_CARD_UNSTICK", EnvBool::OffIfZero, g_switch_cache); }

int32_t word1() { return static_cast<int32_t>(mem_read32(kWord1)); }

// Interrupt 7 again, as the card would raise it.
void kick() {
    irq_set_mask(irq_get_mask() | 0x80u);
    irq_set_stat(irq_get_stat() & ~0x80u);
    irq_raise(7, 0);
}

}  // namespace

void sio_card_unstick_reset() { g_u = Unstick{}; }

int sio_card_unstick_armed() { return g_u.armed; }

void sio_card_unstick_step() {
    if (!switch_on() || !g_u.armed || sio_detail::card_txn_is_open() || cpu_cycles_now() < g_u.next_kick) return;
    if (mem_read32(kWord3) != 0 || word1() < 0) {
        g_u.kicks = 0;
        g_u.armed = false;
    } else if (mem_read32(kWord2) != 0) {
        kick();
        g_u.next_kick = cpu_cycles_now() + kKickPeriod;
        if (g_u.traffic_seen) card_handoff_note(kHandoffUnstick, 0);
        if (++g_u.kicks >= kMaxKicks) g_u.armed = false;
    } else {
        g_u.armed = false;
    }
}

void sio_detail::sio_card_unstick_note_txn(const CardTxnEntry& r) {
    if (!switch_on()) return;
    g_u.armed = true;
    // A read abandoned right after its command byte.
    if (r.bytes == 3 && r.sent[0] == 0x81 && r.sent[1] == 0x52 && r.end_kind == kCardTxnAbortOther) {
        g_u.traffic_seen = true;
        g_u.kicks = 0;
        card_handoff_note(kHandoffProbeAbort, r.sent[2]);
        if (word1() >= 0 && mem_read32(kWord3) == 0) {
            card_handoff_note(kHandoffNestIrqPulse, 0);
            kick();
        }
    }
}

int sio_card_unstick_force_imask() {
    const bool hold = switch_on() && (g_u.traffic_seen || g_u.armed) && word1() >= 0 && mem_read32(kWord3) == 0;
    if (!hold) {
        g_u.forced = 0;
        return 0;
    }
    if (g_u.forced >= kMaxForcedMasks) return 0;
    ++g_u.forced;
    if (g_u.traffic_seen) card_handoff_note(kHandoffB7Hold, 0);
    return 1;
}

void sio_card_unstick_on_imask_write(uint32_t old_mask, uint32_t new_mask) {
    if (!g_u.traffic_seen) return;
    if ((old_mask & 0x80u) && !(new_mask & 0x80u)) {
        card_handoff_note(kHandoffB7Clear, 0);
        sio_card_unstick_step();
    } else if (!(old_mask & 0x80u) && (new_mask & 0x80u)) {
        card_handoff_note(kHandoffB7Set, 0);
    }
}
