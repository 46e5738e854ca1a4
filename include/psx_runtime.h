/* Runtime interface for generated code: the CPU context record, dispatch
 * records and every runtime entry point generated code calls. */
#ifndef PSX_RUNTIME_H
#define PSX_RUNTIME_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LoadScoreboard {
    uint8_t latency[33];
    uint8_t count_index;
    uint8_t last_promoted;
    uint8_t pending_target;
    uint32_t pending_latency;
} LoadScoreboard;

typedef struct CpuContext {
    uint32_t gpr[32];
    uint32_t pc;
    uint32_t hi;
    uint32_t lo;
    uint32_t cop0[32];
    uint32_t gte_data[32];
    uint32_t gte_control[32];
    uint32_t pad0;
    uint32_t (*read32)(uint32_t address);
    void (*write32)(uint32_t address, uint32_t value);
    uint32_t (*read16)(uint32_t address);
    void (*write16)(uint32_t address, uint32_t value);
    uint32_t (*read8)(uint32_t address);
    void (*write8)(uint32_t address, uint32_t value);
    uint64_t muldiv_ready;
    uint64_t gte_ready;
    LoadScoreboard load_scoreboard;
} CpuContext;

#ifdef __cplusplus
static_assert(sizeof(CpuContext) == 632, "CpuContext layout");
#endif

extern uint32_t current_func;
extern uint32_t last_store_pc;

void cpu_charge_cycles(uint32_t n);
void cpu_batch_cycles(uint32_t n);
void cpu_icache_access(CpuContext* ctx, uint32_t pc);
void cpu_hilo_interlock(CpuContext* ctx);
void cpu_muldiv_start(CpuContext* ctx, uint32_t cycles);
uint32_t cpu_mult_latency(uint32_t rs);
uint32_t cpu_multu_latency(uint32_t rs);
void irq_check_at_pc(CpuContext* ctx, uint32_t target);
void irq_note_rfe(void);
uint32_t mem_load32_timed(CpuContext* ctx, uint32_t address, uint32_t target, uint32_t mask);
uint32_t mem_load16_timed(CpuContext* ctx, uint32_t address, uint32_t target, uint32_t mask);
uint32_t mem_load8_timed(CpuContext* ctx, uint32_t address, uint32_t target, uint32_t mask);
uint32_t mem_load32_slow(CpuContext* ctx, uint32_t address, uint32_t target, uint32_t mask);
uint32_t mem_load16_slow(CpuContext* ctx, uint32_t address, uint32_t target, uint32_t mask);
uint32_t mem_load_cop2(CpuContext* ctx, uint32_t address);
void kernel_address_error(CpuContext* ctx, uint32_t address, uint32_t pc);
void kernel_overflow(CpuContext* ctx);
void kernel_break(CpuContext* ctx, uint32_t code, uint32_t pc);
int kernel_syscall(CpuContext* ctx, uint32_t code);
int interp_precise_slice_check(CpuContext* ctx, uint32_t block_pc, uint32_t count, int force);
void gte_interlock(CpuContext* ctx);
void gte_read_interlock(CpuContext* ctx, uint32_t reg);
uint32_t gte_read_data(CpuContext* ctx, uint32_t reg);
uint32_t gte_read_control(CpuContext* ctx, uint32_t reg);
void gte_write_data(CpuContext* ctx, uint32_t reg, uint32_t value);
void gte_write_control(CpuContext* ctx, uint32_t reg, uint32_t value);
void gte_command(CpuContext* ctx, uint32_t command);
void gte_after_store_sxy(uint32_t address, uint32_t reg);

#ifdef __cplusplus
}
#endif

#endif
