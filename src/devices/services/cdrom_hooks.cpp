/*
 * Forwards the speed-divisor call to an installed handler, if any.
 */
#include "devices/services/cdrom_hooks.h"

namespace {
CdromSpeedFn g_apply = nullptr;
}

void cdrom_set_speed_divisor_hook(CdromSpeedFn fn) { g_apply = fn; }

void cdrom_apply_speed_divisor() {
    if (g_apply) g_apply();
}
