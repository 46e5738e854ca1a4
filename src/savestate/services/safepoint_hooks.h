// Safe-point services of save states, rewind and the rollback self-check,
// run by the interrupt check. Until that subsystem installs them they do
// nothing and the self-check is off.
#pragma once

#include <cstdint>

struct CpuContext;

struct SafepointHooks {
    void (*savestate_service)(CpuContext* context, uint32_t pc);
    void (*rewind_service)(CpuContext* context, uint32_t pc);
    void (*selfcheck_bb_edge)(CpuContext* context, uint32_t pc);
    int (*selfcheck_active)();
};

void savestate_service(CpuContext* context, uint32_t pc);
void rewind_service(CpuContext* context, uint32_t pc);
void selfcheck_bb_edge(CpuContext* context, uint32_t pc);
int selfcheck_active();
void savestate_install_safepoint_hooks(const SafepointHooks* hooks);
SafepointHooks savestate_safepoint_hooks();
// Sets only the save-state service (null: none), leaving the others alone.
void savestate_install_service_hook(void (*fn)(CpuContext* context, uint32_t pc));
