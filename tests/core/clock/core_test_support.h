// Shared helpers of the clock/interrupt/timer/idle tests.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "core/clock.h"
#include "core/idle.h"
#include "core/irq.h"
#include "core/timers.h"

// Runs as the guest's exception handler when an interrupt is delivered.
extern void (*g_test_handler)(CpuContext* ctx, uint32_t pc);

// State of the faked dispatcher, interpreter and kernel.
struct FakeNeighbours {
    uint32_t depth = 0;
    int unwinding = 0;
    uint32_t origin = 0;
    int precise = 0;
    int restart_pending = 0;
    int hle_scheduler = 0;
    uint32_t io_wait = 0;  // wait states of non-RAM loads
    uint64_t lockstep_notes = 0;
    uint64_t interp_resets = 0;
    uint64_t trial_polls = 0;  // looks offered to a load on trial
    uint32_t saved_tcb = 0, saved_pc = 0;
    uint32_t switch_from = 0, switch_to = 0;
    std::jmp_buf* run_loop = nullptr;  // where a thread switch lands
};
extern FakeNeighbours g_fake;

// Small sparse guest memory behind the context's read32/write32 entries.
std::unordered_map<uint32_t, uint32_t>& test_guest_words();
uint32_t test_read32(uint32_t addr);
void test_write32(uint32_t addr, uint32_t value);

// Puts every unit of this group back to its start-up state.
void reset_machine();
void init_context(CpuContext* ctx);
