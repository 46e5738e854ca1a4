#include "core/contract.h"

uint32_t current_func = 0;
uint32_t last_store_pc = 0;
int codegen_per_instruction_timing = 0;

void cpu_tick_plain(CpuContext* context) {
    LoadScoreboard& sb = context->load_scoreboard;
    uint8_t& units = sb.latency[sb.count_index < 33 ? sb.count_index : 32];
    if (units)
        --units;
    else
        cpu_batch_cycles(1);
}

void cpu_scoreboard_clear(CpuContext* context, uint32_t mask) {
    for (uint32_t r = 1; r < 32; ++r)
        if ((mask >> r) & 1) context->load_scoreboard.latency[r] = 0;
}

void cpu_promote_load(CpuContext* context) {
    LoadScoreboard& sb = context->load_scoreboard;
    uint8_t t = sb.pending_target;
    if (t > 32) t = 32;
    sb.latency[t] = uint8_t(sb.pending_latency);
    sb.last_promoted = t;
    sb.count_index = uint8_t(sb.count_index | (t & 0x1F));
    sb.pending_target = 32;
}

// Committing the batch is exactly a charge of zero extra cycles.
void cpu_flush_batch(void) { cpu_charge_cycles(0); }

// The slice check answers 0 by itself while the switch is off.
int cpu_precise_slice_gate(CpuContext* context, uint32_t pc, uint32_t count, uint32_t flags) {
    return interp_precise_slice_check(context, pc, count, int(flags));
}
