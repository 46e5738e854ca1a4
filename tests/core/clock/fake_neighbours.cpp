// Observable stand-ins for the neighbouring core units (dispatcher, memory
// bus, interpreter, kernel) that the clock/interrupt unit calls. Test-only.
#include <cstdio>
#include <cstdlib>

#include "core/dispatch.h"
#include "core/fallback.h"
#include "core/interp.h"
#include "core/kernel.h"
#include "core/memory.h"
#include "core_test_support.h"
#include "host/services/crash.h"

FakeNeighbours g_fake;
void (*g_test_handler)(CpuContext* ctx, uint32_t pc) = nullptr;

GuestMemory g_mem;
MemTraceHooks g_mem_trace;
InterpState g_interp;

void dispatch_enter(CpuContext* context, uint32_t pc) {
    if (g_test_handler) g_test_handler(context, pc);
}
int cpu_restart_pending() { return g_fake.restart_pending; }
void cpu_load_trial_poll() { ++g_fake.trial_polls; }
int dispatch_depth() { return static_cast<int>(g_fake.depth); }
void dispatch_set_depth(uint32_t depth) { g_fake.depth = depth; }
int dispatch_take_unwinding() {
    int was = g_fake.unwinding;
    g_fake.unwinding = 0;
    return was;
}
uint32_t dispatch_origin_get() { return g_fake.origin; }
void dispatch_origin_set(uint32_t origin) { g_fake.origin = origin; }

void cpu_run_thread_switch(uint32_t from_tcb, uint32_t to_tcb) {
    g_fake.switch_from = from_tcb;
    g_fake.switch_to = to_tcb;
    if (g_fake.run_loop) std::longjmp(*g_fake.run_loop, 1);
    std::fprintf(stderr, "test: thread switch with no run loop\n");
    std::abort();
}

void interp_lockstep_note_irq() { ++g_fake.lockstep_notes; }
int interp_precise_active() { return g_fake.precise; }
uint8_t psx_precise_slice_armed = 0;
void interp_set_precise_active(int on) { g_fake.precise = on; }
int interp_replay_active() { return g_interp.replay ? 1 : 0; }
void interp_reset_check_counters() { ++g_fake.interp_resets; }
void interp_reset_load_delay() { ++g_fake.interp_resets; }

// RAM waits 3; every other region what the test sets.
uint32_t mem_wait_states(uint32_t physical, uint32_t) { return physical < 0x800000 ? 3 : g_fake.io_wait; }

int kernel_hle_scheduler_on() { return g_fake.hle_scheduler; }
void save_context_to_tcb(CpuContext*, uint32_t tcb, uint32_t resume_pc) {
    g_fake.saved_tcb = tcb;
    g_fake.saved_pc = resume_pc;
}

// The core's fatal path without its psx_crash.txt: the halt itself.
void cpu_fatal_report(const char* text) { crash_fatal_halt(text); }
