#include "core_test_support.h"

void (*g_test_handler)(CpuContext* ctx, uint32_t pc) = nullptr;

static void run_test_handler(CpuContext* ctx, uint32_t pc) {
    if (g_test_handler) g_test_handler(ctx, pc);
}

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
    cpu_set_replay_active(0);
    cpu_set_after_load_hook(nullptr);
    cpu_clock_reset();
    cpu_icache_init();
    irq_set_device_hooks(nullptr);
    irq_set_vblank_hook(nullptr);
    irq_set_runtime_links(nullptr);
    irq_set_cause_pointer(nullptr);
    irq_set_cycles_per_frame(564480);
    irq_reset();
    irq_set_stat(0);
    irq_set_mask(0);
    timer_reset();
    cpu_idle_set_probes(nullptr);
    cpu_idle_skip_set_enabled(0);
    cpu_idle_skip_reset();
    test_guest_words().clear();
    g_test_handler = nullptr;
    irq_set_handler_runner(run_test_handler);
}

void init_context(CpuContext* ctx) {
    std::memset(ctx, 0, sizeof *ctx);
    ctx->read32 = test_read32;
    ctx->write32 = test_write32;
    ctx->load_scoreboard.last_promoted = 32;
    ctx->load_scoreboard.pending_target = 32;
}
