// The timed load of a RAM word or halfword, inlined where it runs per guest
// instruction (the interpreter) and behind mem_load32_timed and
// mem_load16_timed (generated code). One body, so both charge alike.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/clock.h"
#include "core/interp.h"
#include "core/interp_links.h"
#include "core/memory.h"
#include "psx_runtime.h"

// One reading of PSX_LOAD_DELAY for the whole core (the clock keeps it and
// never reads it again, so the first answer is the answer). With the model
// on, generated code may read RAM inline from then on.
inline bool timed_load_delay_model_on() {
    static const bool on = [] {
        const bool model = mem_init_load_delay() != 0;
        if (model) {
            psx_timed_load_ram = interp_ram_base();
            psx_timed_load_bytes = cpu_poll_proof_cycles() == 0 ? 1 : 0;
        }
        return model;
    }();
    return on;
}

// Adds to a batch already open when that stays below its limit, exactly as
// cpu_batch_cycles would; everything else (opening a batch, committing it,
// event stepping, replay, conservative stepping) goes through the clock.
__attribute__((always_inline)) inline void timed_load_batch(uint32_t n) {
    static CycleClock* const clock = cpu_clock_state();
    const uint32_t b = cpu_batch_pending;
    if (b != 0 && b + n < cpu_batch_limit && !clock->conservative && !clock->in_events && !g_interp.replay) {
        cpu_batch_pending = b + n;
        return;
    }
    cpu_batch_cycles(n);
}

// The scoreboard and cycle charge of a RAM load into target; mask holds the
// registers the instruction reads (bit 0 ignored).
__attribute__((always_inline)) inline void timed_load_charge(CpuContext* ctx, uint32_t target, uint32_t mask) {
    psx_timed_load_charge(ctx, target, mask, timed_load_batch);
}

// RAM straight from the array, wrapping at its end as the bus does; the
// bus's slow path (which charges for itself) while memory operations are
// recorded or replayed (the bus hooks must see each one: the bus's trace
// mode is set for both, a replay's included) and for
// everything that is not RAM or its mirrors, the high segment included.
template <uint32_t Width>
inline uint32_t timed_load(CpuContext* ctx, uint32_t address, uint32_t target, uint32_t mask) {
    if (g_mem_trace.mode != 0 || (address & 0x1FFFFFFF) >= 0x800000 || address >= 0xC0000000u)
        return Width == 4 ? mem_load32_slow(ctx, address, target, mask) : mem_load16_slow(ctx, address, target, mask);
    if (timed_load_delay_model_on()) timed_load_charge(ctx, target, mask);
    return mem_ram_value<Width>(g_interp_ram ? g_interp_ram : interp_ram_base(), address & 0x1FFFFF);
}

inline uint32_t timed_load32(CpuContext* ctx, uint32_t address, uint32_t target, uint32_t mask) {
    return timed_load<4>(ctx, address, target, mask);
}

inline uint32_t timed_load16(CpuContext* ctx, uint32_t address, uint32_t target, uint32_t mask) {
    return timed_load<2>(ctx, address, target, mask);
}
