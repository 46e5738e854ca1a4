// Shadow-run event hook of the run-time overlay subsystem that interrupt
// delivery calls when a nested handler is left, and its idle-skip
// suppression counter. Until that subsystem installs its function there is
// no shadow run and nothing happens.
#pragma once

#include <cstdint>

using OverlayShadowEventFn = void (*)(uint64_t exception_entries);

void overlay_shadow_on_event(uint64_t exception_entries);
void overlay_set_shadow_event_hook(OverlayShadowEventFn fn);

// Raised while the overlay subsystem delivers an interrupt from inside an
// overlay function; the idle skip stays away while it is nonzero.
extern int overlay_idle_skip_suppress;
