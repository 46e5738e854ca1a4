/*
 * Forwards the save call to one installed writer; setting null disables it again.
 */
#include "savestate/services/savestate_hooks.h"

namespace {
SavestateArmedFn g_writer = nullptr;
}

void savestate_set_armed_writer(SavestateArmedFn fn) { g_writer = fn; }

void savestate_save_armed(CpuContext* context) {
    if (g_writer) g_writer(context);
}
