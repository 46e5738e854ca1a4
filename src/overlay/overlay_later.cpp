#include "overlay/overlay_later.h"

#include <algorithm>

#include "core/irq.h"
#include "overlay/overlay_setup.h"

namespace {
std::vector<uint32_t> g_native_block;
}

void overlay_entry_histogram_set(bool) {}
void overlay_range_cache_clear() {}

int overlay_native_block_add(uint32_t address) {
    address &= 0x1FFFFFFFu;
    if (std::find(g_native_block.begin(), g_native_block.end(), address) != g_native_block.end()) return 0;
    if (g_native_block.size() >= 64) return -1;
    g_native_block.push_back(address);
    return 1;
}

int overlay_native_block_count() { return static_cast<int>(g_native_block.size()); }

void overlay_dispatch_counts(OverlayDispatchCounts* out) { *out = OverlayDispatchCounts{}; }
int overlay_netplay_active() { return 0; }

void overlay_gated_irq_check(CpuContext* context, uint32_t pc, bool at_pc) {
    if (at_pc) irq_check_at_pc(context, pc);
    else irq_check_deliver(context);
}
void overlay_read_irq_settings() {}
void overlay_read_shadow_settings() {}

std::string overlay_setup_capture(const OverlaySetupParams&, const std::string& exe_dir) {
    return exe_dir + "/overlay_captures.json";
}

void overlay_setup_compile(const OverlaySetupParams&, const std::string&, const std::string&, const std::string&) {}
