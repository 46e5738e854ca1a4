// Test stand-ins for the neighbouring core units: a 2 MiB RAM with plain
// accessors, a cycle counter, and switches the tests set per case.
#pragma once

#include <array>
#include <csetjmp>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "psx_runtime.h"

extern uint8_t g_fake_ram[0x200000];

struct FakeMachine {
    uint64_t cycles = 0;
    uint64_t deadline = 1u << 30;
    bool in_exception = false;
    uint32_t pending_bits = 0;
    uint32_t resume_pc = 0;
    uint32_t safe_kind = 0;
    uint32_t last_safe_kind = 0;
    int dispatch_depth = 0;
    bool game_entered = false;
    uint32_t shell_anchor = 0;
    uint32_t deliver_event_anchor = 0;
    int (*override_hook)(CpuContext*, uint32_t) = nullptr;
    int override_vectors_only = 0;
    std::set<uint32_t> dirty_pages;      // physical 4 KiB pages needing the interpreter
    bool all_dirty = false;
    std::set<uint32_t> game_rows;        // verified compiled game addresses (physical)
    uint32_t game_text_lo = 0, game_text_hi = 0;  // physical [lo, hi)
    std::vector<uint32_t> checks;        // pcs seen by irq_check_deliver (resume pc)
    std::vector<uint32_t> check_kinds;
    std::function<void(CpuContext*)> on_check;
    std::function<void(CpuContext*, uint32_t)> on_dispatch_enter;
    std::function<int(CpuContext*, uint32_t)> on_game_call;
    std::vector<uint32_t> entered;       // dispatch_enter / until targets
    jmp_buf* switch_jump = nullptr;      // cpu_run_thread_switch target
    uint32_t switch_from = 0, switch_to = 0;
    uint32_t muldiv_cycles = 0;
    uint32_t rfe_notes = 0;
    uint32_t gte_commands = 0;
    uint32_t icache_calls = 0;
    std::set<uint32_t> checked_here;  // addresses already checked this cycle
    uint32_t cycles_to_event = 0xFFFFFFFFu;
    std::vector<std::array<uint32_t, 4>> bails;
    uint32_t fn_trace_freezes = 0;

};

extern FakeMachine g_fake;

// Fresh fake state, zeroed RAM and interpreter state.
void fake_reset();
void put32(uint32_t addr, uint32_t v);
uint32_t get32(uint32_t addr);
void load_words(uint32_t addr, const std::vector<uint32_t>& words);

// The memory-op hooks as the bus applies them (the context's accessors and
// the fake timed loads go through these).
uint32_t fake_bus_read(uint32_t a, uint32_t width, uint32_t raw);
bool fake_bus_write(uint32_t a, uint32_t width, uint32_t v);
// A context wired to the fake RAM; SR as after reset unless set.
void fake_context(CpuContext* ctx);
// Fresh fake state and context for running the fallback: the game's text
// range set, the entry poll at its default.
void fake_fallback_machine(CpuContext* ctx);
