// Observable stand-ins for the clock, interrupt and kernel functions the
// dispatcher and the bus call (see fake_core2_*.cpp, fake_core3_*.cpp).
#pragma once

#include <csetjmp>
#include <cstdint>
#include <vector>

#include "psx_runtime.h"

struct CoreFakes {
    uint64_t now;
    uint64_t batch_cycles;
    uint64_t charged_cycles;
    std::vector<uint32_t> tick_masks;
    std::vector<uint32_t> icache_pcs;
    std::vector<uint32_t> checks_at;  // irq_check_at_pc targets
    int checks_deliver;
    int checks_once;
    int sync_devices;
    int in_exception;
    int fallback_result;             // what dispatch_fallback answers
    uint32_t fallback_next_pc;       // next pc it leaves when it answers 1
    std::vector<uint32_t> fallback_pcs;
    std::vector<uint32_t> load_timing_widths;
    uint32_t timer_regs[16];
    std::jmp_buf* leave_exception_target;
    uint32_t current_tcb;              // every nonzero TCB counts as valid
    uint32_t tcb_resume_pc;            // what restoring any TCB yields
    std::vector<uint32_t> restored_tcbs;
};
extern CoreFakes g_fakes;

void fakes_reset();
