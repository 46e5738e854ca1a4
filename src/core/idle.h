// Idle skip: a loop that waits for an interrupt without touching memory or
// devices is recognised at the interrupt check and guest time jumps to the
// next event that can raise an enabled interrupt, as if the loop had run
// that long (its countdown register adjusted). Also the VSync-query
// replacement's site lists, switches and statistics.
#pragma once

#include <cstddef>
#include <cstdint>

#include "psx_runtime.h"

void cpu_idle_skip(CpuContext* context, uint32_t pc);
int cpu_idle_skip_enabled();
// Nonzero when the switch is known to be off (not merely off for now, as
// while a self-check runs): block ends may then be passed ahead of time.
int cpu_idle_skip_off();
// The host (from PSX_IDLE_SKIP or the game description) and the idle_skip
// debug command set the switch; a negative value leaves it to be read lazily.
void cpu_idle_skip_set_enabled(int on);
// Forgets the detector (after a state load).
void cpu_idle_skip_reset();

struct IdleSkipStats {
    uint64_t skips;
    uint64_t cycles_skipped;
    uint32_t last_pc;
    uint32_t last_quantum;
};
void cpu_idle_skip_stats(IdleSkipStats* out);

// ---- VSync-query replacement -------------------------------------------
void cpu_add_horizon_site(uint32_t return_address);
void cpu_add_extra_horizon_site(uint32_t return_address);
void cpu_vsync_replace_enable(int on);
void cpu_horizon_enable(int on);
void cpu_extra_horizon_enable(int on);
int cpu_vsync_skip_json(char* buffer, size_t size);
void cpu_horizon_totals(uint64_t* hits, uint64_t* cycles);
// 1 when the replacement ran instead of the compiled function at address.
int cpu_vsync_wait_hook(CpuContext* context, uint32_t address);
// Site counts (for the host's start-up report and tests).
uint32_t cpu_horizon_site_count();
uint32_t cpu_extra_horizon_site_count();
