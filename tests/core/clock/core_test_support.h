// Shared helpers of the clock/interrupt/timer/idle tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "core/clock.h"
#include "core/idle.h"
#include "core/irq.h"
#include "core/timers.h"

// Runs as the guest's exception handler when an interrupt is delivered.
extern void (*g_test_handler)(CpuContext* ctx, uint32_t pc);

// Small sparse guest memory behind the context's read32/write32 entries.
std::unordered_map<uint32_t, uint32_t>& test_guest_words();
uint32_t test_read32(uint32_t addr);
void test_write32(uint32_t addr, uint32_t value);

// Puts every unit of this group back to its start-up state.
void reset_machine();
void init_context(CpuContext* ctx);
