// Puts every piece of process-wide core state back to a fresh boot.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "core/codepage.h"
#include "core/context.h"
#include "core/dispatch.h"
#include "core/entry_hook.h"
#include "core/memory.h"
#include "fakes.h"

inline void reset_core_state() {
    // Clears RAM and ROM alike, so a derived fixture has to fill them after this has run, as
    // DispatchTest::SetUp does.
    std::memset(&g_mem, 0, sizeof g_mem);
    g_mem_dma = {0, -1, 0, 0, 0};
    g_mem_trace = {};
    *mem_io_handlers() = {};
    mem_codepage_reset();
    mem_text_image_reset();
    mem_set_overlay_floor(0x98000);
    mem_set_image_low_bound(0x10000);
    dispatch_install_tables(nullptr);
    g_dispatch = {};
    g_run_loop.state = 0;
    g_run_loop.restart_pc = 0;
    g_run_loop.switch_from_tcb = 0;
    g_run_loop.running = 0;
    g_run_loop.quit = 0;
    g_run_loop.restart_flag = 0;
    dispatch_bail_reset();
    dispatch_entry_hook_reset();
    fakes_reset();
    current_func = 0;
    last_store_pc = 0;
}

inline void init_context(CpuContext* c) {
    cpu_context_init(c);
    // General registers are numbered 0 to 31, so 32 names none of them.
    c->load_scoreboard.last_promoted = 32;
    c->load_scoreboard.pending_target = 32;
}

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_core_state();
        init_context(&ctx);
    }
    // Copies straight into RAM at a physical offset, with no bounds check and without going
    // through mem_write32. A verdict already made about code at that place therefore stays in
    // force until something else drops it.
    void poke32(uint32_t phys, uint32_t v) { std::memcpy(g_mem.ram + phys, &v, 4); }
    uint32_t peek32(uint32_t phys) {
        uint32_t v;
        std::memcpy(&v, g_mem.ram + phys, 4);
        return v;
    }
    CpuContext ctx;
};
