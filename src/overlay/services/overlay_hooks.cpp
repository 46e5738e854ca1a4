#include "overlay/services/overlay_hooks.h"

namespace {
OverlayHooks g_hooks{};
}

void overlay_install_hooks(const OverlayHooks* hooks) { g_hooks = hooks ? *hooks : OverlayHooks{}; }

int overlay_dispatch(CpuContext* ctx, uint32_t pc) { return g_hooks.dispatch ? g_hooks.dispatch(ctx, pc) : 0; }
int overlay_try_native(CpuContext* ctx, uint32_t pc) {
    return g_hooks.try_native ? g_hooks.try_native(ctx, pc) : 0;
}
int overlay_is_native_entry(uint32_t pc) { return g_hooks.is_native_entry ? g_hooks.is_native_entry(pc) : 0; }
int overlay_shadow_abort_flag() { return g_hooks.shadow_abort_flag ? g_hooks.shadow_abort_flag() : 0; }
void overlay_shard_poison_thread() {
    if (g_hooks.shard_poison_thread) g_hooks.shard_poison_thread();
}
