// The three root counters at 0x1F801100-0x1F80112F. They are advanced by the
// cycle clock together with the other devices and report how far away their
// next interrupt is, so that device stepping stops exactly there. Counter i
// raises interrupt 4 + i. Sync modes (mode bits 0-2) are stored only.
#pragma once

#include <cstdint>

struct TimerState {
    uint16_t count;
    uint32_t mode;    // guest-visible mode word
    uint16_t target;
    uint32_t toggle;  // 0 or 1, flips at each interrupt condition in toggle mode
};

uint32_t timer_read(uint32_t address);
void timer_write(uint32_t address, uint32_t value);
void timer_advance(uint32_t cycles);
// System cycles to the nearest interrupt condition among the counters whose
// interrupt line (4, 5, 6) is set in irq_mask; 0xFFFFFFFF when none.
uint32_t timer_cycles_to_irq(uint32_t irq_mask);
void timer_reset();
// Nothing is written for a counter above 2.
void timer_get(uint32_t counter, uint16_t* count, uint16_t* target, uint32_t* mode,
               uint64_t* irq_count);
void timer_save(uint16_t counts[3], uint32_t modes[3], uint16_t targets[3], uint32_t toggles[3],
                uint32_t remainders[3]);
void timer_load(const uint16_t counts[3], const uint32_t modes[3], const uint16_t targets[3],
                const uint32_t toggles[3], const uint32_t remainders[3]);
