// Calls the emulated machine makes into the run-time overlay subsystem. Until
// that subsystem installs its table, no native overlay code exists.
#pragma once

#include "psx_runtime.h"

int overlay_dispatch(CpuContext* ctx, uint32_t pc);
int overlay_try_native(CpuContext* ctx, uint32_t pc);
int overlay_is_native_entry(uint32_t pc);
int overlay_shadow_abort_flag();
void overlay_shard_poison_thread();

struct OverlayHooks {
    int (*dispatch)(CpuContext* ctx, uint32_t pc);
    int (*try_native)(CpuContext* ctx, uint32_t pc);
    int (*is_native_entry)(uint32_t pc);
    int (*shadow_abort_flag)();
    void (*shard_poison_thread)();
};
// Any null member keeps the least behaviour (no overlay code, nothing to do).
void overlay_install_hooks(const OverlayHooks* hooks);
