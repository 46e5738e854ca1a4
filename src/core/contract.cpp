#include "core/contract.h"

uint32_t current_func = 0;
uint32_t last_store_pc = 0;
int codegen_per_instruction_timing = 0;

void cpu_tick_plain(CpuContext* context) {
    if (psx_scoreboard_consume(&context->load_scoreboard)) cpu_batch_cycles(1);
}

void cpu_scoreboard_clear(CpuContext* context, uint32_t mask) { psx_scoreboard_clear(&context->load_scoreboard, mask); }

void cpu_promote_load(CpuContext* context) { psx_scoreboard_promote(&context->load_scoreboard); }

// Committing the batch is exactly a charge of zero extra cycles.
void cpu_flush_batch(void) { cpu_charge_cycles(0); }
