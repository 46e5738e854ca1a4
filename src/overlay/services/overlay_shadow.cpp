#include "overlay/services/overlay_shadow.h"

namespace {
OverlayShadowHooks g_hooks{};
}

int overlay_idle_skip_suppress = 0;

void overlay_shadow_on_event(uint64_t exception_entries) {
    if (g_hooks.on_event) g_hooks.on_event(exception_entries);
}

int overlay_shadow_abort_flag() { return g_hooks.abort_flag ? g_hooks.abort_flag() : 0; }

void overlay_install_shadow_hooks(const OverlayShadowHooks* hooks) {
    g_hooks = hooks ? *hooks : OverlayShadowHooks{};
}
