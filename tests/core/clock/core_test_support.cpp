#include "core_test_support.h"

#include "core/interp.h"
#include "core/memory.h"

std::unordered_map<uint32_t, uint32_t>& test_guest_words() {
    static std::unordered_map<uint32_t, uint32_t> words;
    return words;
}

uint32_t test_read32(uint32_t addr) {
    auto& w = test_guest_words();
    auto it = w.find(addr & 0x1FFFFFFF);
    return it == w.end() ? 0 : it->second;
}

void test_write32(uint32_t addr, uint32_t value) { test_guest_words()[addr & 0x1FFFFFFF] = value; }

void reset_machine() {
    for (int i = 0; i < CLOCK_DEV_COUNT; ++i) cpu_register_device(i, nullptr);
    g_fake = FakeNeighbours{};
    g_mem.stores = g_mem.io_accesses = 0;
    g_mem_trace = MemTraceHooks{};
    g_interp.unwinding = 0;
    cpu_clock_reset();
    cpu_icache_init();
    irq_set_device_hooks(nullptr);
    irq_set_vblank_hook(nullptr);
    irq_set_cause_pointer(nullptr);
    irq_set_cycles_per_frame(564480);
    irq_reset();
    irq_set_stat(0);
    irq_set_mask(0);
    timer_reset();
    cpu_idle_skip_set_enabled(0);
    cpu_idle_skip_reset();
    test_guest_words().clear();
    g_test_handler = nullptr;
}

void init_context(CpuContext* ctx) {
    std::memset(ctx, 0, sizeof *ctx);
    ctx->read32 = test_read32;
    ctx->write32 = test_write32;
    ctx->load_scoreboard.last_promoted = 32;
    ctx->load_scoreboard.pending_target = 32;
}
