// Root counters. See timers.h.
#include "core/timers.h"

#include "core/clock.h"
#include "core/irq.h"
#include "host/services/diag_events.h"

namespace {

TimerState g_timers[3];
uint32_t g_remainder[3];
uint64_t g_irq_count[3];

constexpr uint32_t kModeResetAtTarget = 1u << 3;
constexpr uint32_t kModeIrqTarget = 1u << 4;
constexpr uint32_t kModeIrqWrap = 1u << 5;
constexpr uint32_t kModeRepeat = 1u << 6;
constexpr uint32_t kModeToggle = 1u << 7;
constexpr uint32_t kModeIrqRequest = 1u << 10;  // 0 = requested
constexpr uint32_t kModeReachedTarget = 1u << 11;
constexpr uint32_t kModeReachedWrap = 1u << 12;

// System cycles per tick of each counter's current clock source.
inline uint32_t divisor(int i) {
    uint32_t src = (g_timers[i].mode >> 8) & 3;
    switch (i) {
    case 0: return (src & 1) ? 5 : 1;     // dot clock
    case 1: return (src & 1) ? 2146 : 1;  // horizontal blank
    default: return src >= 2 ? 8 : 1;     // system clock / 8
    }
}

// One interrupt condition of counter i, at the target or at the wrap. The
// reached bit (11 or 12) is the caller's: a wrap in toggle mode with the state
// at 1 sets bit 10 alone, never the target's bit 11.
void condition(int i) {
    TimerState& t = g_timers[i];
    ++g_irq_count[i];
    if (t.mode & kModeToggle) {
        if (t.toggle) {
            t.toggle = 0;
            t.mode |= kModeIrqRequest;
        } else {
            t.toggle = 1;
            t.mode &= ~kModeIrqRequest;
            irq_raise(4 + i, 0);
        }
    } else {
        t.mode &= ~kModeIrqRequest;
        irq_raise(4 + i, 0);
        t.mode |= kModeIrqRequest;
    }
    if (!(t.mode & kModeRepeat)) t.mode &= ~(kModeIrqTarget | kModeIrqWrap);
    diag_event_push_aux(10, 24 + i, t.count);
}

void timer_step_slow(int i, uint64_t ticks) {
    TimerState& t = g_timers[i];
    while (ticks > 0) {
        uint32_t d = t.count == t.target ? 0x10000u : ((uint32_t)t.target - t.count) & 0xFFFF;
        uint64_t e = d < ticks ? d : ticks;
        uint32_t to_wrap = 0x10000u - t.count;
        if (e > to_wrap) e = to_wrap;
        if (e == 0) e = 1;
        uint32_t sum = t.count + (uint32_t)e;
        t.count = (uint16_t)(sum & 0xFFFF);
        ticks -= e;
        if (e == d) {
            t.mode |= kModeReachedTarget;
            if (t.mode & kModeIrqTarget) condition(i);
            if (t.mode & kModeResetAtTarget) t.count = 0;
        }
        if (sum >= 0x10000u) {
            t.mode |= kModeReachedWrap;
            if (t.mode & kModeIrqWrap) condition(i);
        }
    }
}

// Most chunks the clock hands over cross neither the target nor the wrap:
// the count just moves, as the loop would move it in one piece.
inline void timer_step(int i, uint64_t ticks) {
    TimerState& t = g_timers[i];
    const uint32_t to_target = ((uint32_t)t.target - t.count) & 0xFFFF;  // 0: at the target
    if (ticks < 0x10000u - t.count && (to_target == 0 || ticks < to_target)) {
        t.count = (uint16_t)(t.count + ticks);
        return;
    }
    timer_step_slow(i, ticks);
}

int counter_of(uint32_t address, uint32_t* reg) {
    uint32_t off = (address & 0x1FFFFFFF) - 0x1F801100u;
    if (off >= 0x30) return -1;
    *reg = off & 0xF;
    return (int)(off >> 4);
}

}  // namespace

uint32_t timer_read(uint32_t address) {
    uint32_t reg;
    int i = counter_of(address, &reg);
    if (i < 0) return 0;
    TimerState& t = g_timers[i];
    switch (reg) {
    case 0: return t.count;
    case 4: {
        uint32_t m = t.mode;
        t.mode &= ~(kModeReachedTarget | kModeReachedWrap);
        return m;
    }
    case 8: return t.target;
    default: return 0;
    }
}

void timer_write(uint32_t address, uint32_t value) {
    uint32_t reg;
    int i = counter_of(address, &reg);
    if (i < 0) return;
    cpu_devices_touched();
    TimerState& t = g_timers[i];
    switch (reg) {
    case 0: t.count = (uint16_t)value; break;
    case 4:
        t.mode = (value & 0x3FF) | kModeIrqRequest;
        t.count = 0;
        t.toggle = 0;
        g_remainder[i] = 0;
        diag_event_push_aux(9, 24 + i, t.target);
        break;
    case 8: t.target = (uint16_t)value; break;
    default: break;
    }
}

// Counter i advanced by n system cycles on a source of div cycles per tick.
inline void advance_counter(int i, uint32_t div, uint32_t n) {
    if (div == 1) {
        timer_step(i, n);
        return;
    }
    uint64_t c = (uint64_t)n + g_remainder[i];
    if (c < div) {  // no whole tick yet: no division needed
        g_remainder[i] = (uint32_t)c;
        return;
    }
    g_remainder[i] = (uint32_t)(c % div);
    timer_step(i, c / div);
}

void timer_advance(uint32_t n) {
    if (n == 0) return;
    // Unrolled: each counter's source test folds to one bit test.
    advance_counter(0, divisor(0), n);
    advance_counter(1, divisor(1), n);
    advance_counter(2, divisor(2), n);
}

uint32_t timer_cycles_to_irq(uint32_t irq_mask) {
    // Asked at every device step; most of the time no counter can interrupt.
    if (!((g_timers[0].mode | g_timers[1].mode | g_timers[2].mode) & (kModeIrqTarget | kModeIrqWrap)))
        return 0xFFFFFFFFu;
    uint64_t best = 0xFFFFFFFFu;
    for (int i = 0; i < 3; ++i) {
        if (!(irq_mask & (1u << (4 + i)))) continue;
        const TimerState& t = g_timers[i];
        uint64_t b;
        if (t.mode & kModeIrqTarget)
            b = t.count == t.target ? 0x10000u : (((uint32_t)t.target - t.count) & 0xFFFF);
        else if (t.mode & kModeIrqWrap)
            b = 0x10000u;  // bounded by the wrap just below
        else
            continue;
        if ((t.mode & kModeIrqWrap) && b > 0x10000u - t.count) b = 0x10000u - t.count;
        uint64_t cycles = b * divisor(i);
        cycles = cycles > g_remainder[i] ? cycles - g_remainder[i] : 0;
        if (cycles < best) best = cycles;
    }
    return (uint32_t)best;
}

void timer_reset() {
    cpu_devices_touched();
    for (int i = 0; i < 3; ++i) {
        g_timers[i] = TimerState{};
        g_remainder[i] = 0;
        g_irq_count[i] = 0;
    }
}

void timer_get(uint32_t counter, uint16_t* count, uint16_t* target, uint32_t* mode,
               uint64_t* irq_count) {
    if (counter > 2) return;
    if (count) *count = g_timers[counter].count;
    if (target) *target = g_timers[counter].target;
    if (mode) *mode = g_timers[counter].mode;
    if (irq_count) *irq_count = g_irq_count[counter];
}

void timer_save(uint16_t counts[3], uint32_t modes[3], uint16_t targets[3], uint32_t toggles[3],
                uint32_t remainders[3]) {
    for (int i = 0; i < 3; ++i) {
        counts[i] = g_timers[i].count;
        modes[i] = g_timers[i].mode;
        targets[i] = g_timers[i].target;
        toggles[i] = g_timers[i].toggle;
        remainders[i] = g_remainder[i];
    }
}

void timer_load(const uint16_t counts[3], const uint32_t modes[3], const uint16_t targets[3],
                const uint32_t toggles[3], const uint32_t remainders[3]) {
    cpu_devices_touched();
    for (int i = 0; i < 3; ++i) {
        g_timers[i].count = counts[i];
        g_timers[i].mode = modes[i];
        g_timers[i].target = targets[i];
        g_timers[i].toggle = toggles[i] ? 1 : 0;
        // A remainder from a file never reaches a whole tick's worth.
        uint32_t div = divisor(i);
        g_remainder[i] = div > 1 ? remainders[i] % div : 0;
    }
}
