/*
 * Passes shadow events on to one replaceable function; installing null drops them again.
 */
#include "overlay/services/overlay_shadow.h"

namespace {
OverlayShadowEventFn g_on_event = nullptr;
}

int overlay_idle_skip_suppress = 0;

void overlay_shadow_on_event(uint64_t exception_entries) {
    if (g_on_event) g_on_event(exception_entries);
}

void overlay_set_shadow_event_hook(OverlayShadowEventFn fn) { g_on_event = fn; }
