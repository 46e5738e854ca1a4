// Shadow-run hooks of the run-time overlay subsystem that interrupt delivery
// calls, and its idle-skip suppression counter. Until that subsystem
// installs its functions there is no shadow run: nothing happens and no
// abort is asked.
#pragma once

#include <cstdint>

struct OverlayShadowHooks {
    void (*on_event)(uint64_t exception_entries);
    int (*abort_flag)();
};

void overlay_shadow_on_event(uint64_t exception_entries);
int overlay_shadow_abort_flag();
void overlay_install_shadow_hooks(const OverlayShadowHooks* hooks);

// Raised while the overlay subsystem delivers an interrupt from inside an
// overlay function; the idle skip stays away while it is nonzero.
extern int overlay_idle_skip_suppress;
