// Temporary test stand-ins for the clock/interrupt unit until it is merged.
#include <csetjmp>
#include <cstdlib>

#include "core/core_peers.h"
#include "fakes.h"

CoreFakes g_fakes;

// Assigning a value-initialised struct zeroes the counters and configured answers, empties the
// logs and clears the jump target in one step, so a field added to CoreFakes is reset too.
void fakes_reset() { g_fakes = CoreFakes{}; }

// The clock moves one step per call whatever the mask says; the masks are kept in call order.
uint32_t cpu_tick(CpuContext*, uint32_t mask) {
    g_fakes.tick_masks.push_back(mask);
    ++g_fakes.now;
    return 0;
}
void cpu_batch_cycles(uint32_t n) { g_fakes.batch_cycles += n; }
// Never open and never a hit: the inline roads fall through to the calls above.
uint32_t cpu_batch_pending = 0;
uint32_t cpu_batch_limit = 0;
uint32_t cpu_icache_tag_words[1024];
uint8_t psx_icache_model_on = 0;
uint32_t psx_quiet_limit = 0;
void cpu_charge_cycles(uint32_t n) { g_fakes.charged_cycles += n; }
void cpu_icache_access(CpuContext*, uint32_t pc) { g_fakes.icache_pcs.push_back(pc); }
void cpu_sync_devices() { ++g_fakes.sync_devices; }
uint8_t cpu_device_distance_kept = 0;
uint64_t cpu_cycles_now() { return g_fakes.now; }
void cpu_load_timing(CpuContext*, uint32_t, uint32_t width, uint32_t, uint32_t) {
    g_fakes.load_timing_widths.push_back(width);
}
void cpu_mmio_wait(CpuContext*, uint32_t, uint32_t, uint32_t, uint32_t) {}
int cpu_vsync_wait_hook(CpuContext*, uint32_t) { return 0; }
void cpu_clock_discard_batch() {}
// The command word itself is the delay: with now at 3, command 0x10 gives a ready time of 0x13.
void cpu_gte_command_timing(CpuContext* ctx, uint32_t cmd) { ctx->gte_ready = g_fakes.now + cmd; }

void irq_update_cause() {}
void irq_check_deliver(CpuContext*) { ++g_fakes.checks_deliver; }
void irq_check_once(CpuContext*, uint32_t) { ++g_fakes.checks_once; }
void irq_check_at_pc(CpuContext*, uint32_t target) { g_fakes.checks_at.push_back(target); }
int irq_rfe_seen = 0;
void irq_return_to_check(CpuContext*) {}
void irq_note_resume_pc(uint32_t) {}
void irq_leave_exception() {
    // The jump buffer must belong to a setjmp frame that is still active. Without one the process
    // aborts, so control does not return to the caller either way.
    if (g_fakes.leave_exception_target) std::longjmp(*g_fakes.leave_exception_target, 1);
    std::abort();
}
int irq_in_exception() { return g_fakes.in_exception; }

// Word addresses pick one of 16 slots: 0x1F801104 lands in slot 1.
uint32_t timer_read(uint32_t address) { return g_fakes.timer_regs[(address >> 2) & 15]; }
void timer_write(uint32_t address, uint32_t value) { g_fakes.timer_regs[(address >> 2) & 15] = value; }
