// Interpreter throughput: guest instructions per second on a loop of integer
// arithmetic, loads, stores and branches held in guest RAM.
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/interp.h"
#include "gpu/widescreen.h"
#include "psx_runtime.h"

uint8_t* mem_ram();
uint32_t mem_read32(uint32_t);
void mem_write32(uint32_t, uint32_t);
uint32_t mem_read16(uint32_t);
void mem_write16(uint32_t, uint32_t);
uint32_t mem_read8(uint32_t);
void mem_write8(uint32_t, uint32_t);

namespace {

constexpr uint32_t kCode = 0x80010000;

uint32_t r_type(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa, uint32_t fn) {
    return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | fn;
}
uint32_t i_type(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
    return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}

void put(uint32_t addr, uint32_t w) { std::memcpy(mem_ram() + (addr & 0x1FFFFF), &w, 4); }

void load_program() {
    enum { zero = 0, t0 = 8, t1, t2, t3, t4, t5, t6 };
    const uint32_t prog[] = {
        i_type(15, 0, t0, 0x8002),         // 0  start: lui t0, 0x8002
        i_type(9, zero, t1, 1000),         // 1  addiu t1, zero, 1000
        i_type(35, t0, t2, 0),             // 2  loop: lw t2, 0(t0)
        r_type(t3, t2, t3, 0, 33),         // 3  addu t3, t3, t2
        r_type(0, t3, t4, 2, 0),           // 4  sll t4, t3, 2
        r_type(t4, t1, t5, 0, 38),         // 5  xor t5, t4, t1
        i_type(43, t0, t5, 4),             // 6  sw t5, 4(t0)
        i_type(33, t0, t6, 6),             // 7  lh t6, 6(t0)
        i_type(9, t0, t0, 8),              // 8  addiu t0, t0, 8
        r_type(t6, t3, t6, 0, 42),         // 9  slt t6, t6, t3
        i_type(9, t1, t1, 0xFFFF),         // 10 addiu t1, t1, -1
        i_type(5, t1, zero, 0xFFF6),       // 11 bne t1, zero, loop
        i_type(40, t0, t6, 0),             // 12 sb t6, 0(t0) (delay slot)
        (2u << 26) | ((kCode >> 2) & 0x3FFFFFF),  // 13 j start
        0,                                 // 14 nop
    };
    for (uint32_t i = 0; i < sizeof prog / sizeof prog[0]; ++i) put(kCode + 4 * i, prog[i]);
}

// Argument 1: widescreen on (x-squash at 16:9, no sites), so every
// instruction takes the interpreter's widescreen path.
void BM_InterpreterLoop(benchmark::State& state) {
    ws_install_core_hooks();
    ws_reset();
    if (state.range(0)) ws_configure(16, 9, 0, 0, 1);
    load_program();
    CpuContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.read32 = mem_read32;
    ctx.write32 = mem_write32;
    ctx.read16 = mem_read16;
    ctx.write16 = mem_write16;
    ctx.read8 = mem_read8;
    ctx.write8 = mem_write8;
    ctx.load_scoreboard.pending_target = 32;
    ctx.load_scoreboard.last_promoted = 32;
    uint32_t pc = kCode;
    uint64_t executed = 0;
    for (auto _ : state) {
        const uint64_t before = g_interp.instructions;
        // The hot loop of the fallback: fetch, step, follow the next pc.
        for (int i = 0; i < 100000; ++i) {
            uint32_t next = 0;
            const int r = interp_step(&ctx, pc, interp_fetch_word(pc & 0x1FFFFFFF), &next);
            pc = r ? ctx.pc : next;
            ++g_interp.instructions;
        }
        executed += g_interp.instructions - before;
    }
    state.counters["guest_ips"] = benchmark::Counter(static_cast<double>(executed), benchmark::Counter::kIsRate);
    ws_reset();
}
BENCHMARK(BM_InterpreterLoop)->Arg(0)->Arg(1);

}  // namespace
