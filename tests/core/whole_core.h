// Puts the whole core (bus, code pages, dispatcher, clock, interrupts,
// interpreter) back to a fresh boot, with a context at its reset state.
#pragma once

#include <cstring>

#include "core/clock.h"
#include "core/codepage.h"
#include "core/context.h"
#include "core/dispatch.h"
#include "core/interp.h"
#include "core/irq.h"
#include "core/memory.h"

inline void reset_whole_core(CpuContext* ctx) {
    std::memset(&g_mem, 0, sizeof g_mem);
    mem_codepage_reset();
    dispatch_install_tables(nullptr);
    g_dispatch = {};
    cpu_clock_reset();
    irq_reset();
    cpu_icache_init();
    g_interp = InterpState{};
    cpu_context_init(ctx);
    ctx->load_scoreboard.last_promoted = 32;
    ctx->load_scoreboard.pending_target = 32;
}
