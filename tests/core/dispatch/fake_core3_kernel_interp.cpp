// Temporary test stand-ins for the kernel/interpreter unit until it is merged.
#include "core/core_peers.h"
#include "core/dispatch.h"
#include "core/memory.h"
#include "fakes.h"
#include "host/services/crash.h"

int kernel_tcb_valid(CpuContext*, uint32_t tcb) { return tcb != 0; }
uint32_t restore_context_from_tcb(CpuContext*, uint32_t tcb) {
    g_fakes.restored_tcbs.push_back(tcb);
    return g_fakes.tcb_resume_pc;
}
uint32_t kernel_current_tcb(CpuContext*) { return g_fakes.current_tcb; }
void kernel_set_current_tcb(CpuContext*, uint32_t tcb) { g_fakes.current_tcb = tcb; }
void cpu_fatal_report(const char* text) { crash_fatal_halt(text); }
void kernel_set_hle_modes(int, int) {}

// Like the real hand-off, a verified compiled game row runs natively;
// anything else gets the configured answer.
int dispatch_fallback(CpuContext* context, uint32_t pc, uint32_t) {
    g_fakes.fallback_pcs.push_back(pc);
    if (dispatch_game_call(context, pc)) return 1;
    if (g_fakes.fallback_result) context->pc = g_fakes.fallback_next_pc;
    return g_fakes.fallback_result;
}

// The road taken for a row known to verify: recorded as a fallback too.
int dispatch_fallback_game(CpuContext* context, uint32_t pc, const GameDispatchEntry* row) {
    g_fakes.fallback_pcs.push_back(pc);
    return dispatch_game_call_verified(context, pc, row);
}

int interp_precise_slice_check(CpuContext*, uint32_t, uint32_t, int) { return 0; }
InterpState g_interp{};

uint32_t mem_load32_timed(CpuContext*, uint32_t address, uint32_t, uint32_t) {
    return mem_read32(address);
}

// The interpreter runs whatever it is given here.
int interp_refuses_at(uint32_t, uint32_t*, uint32_t*) { return 0; }
