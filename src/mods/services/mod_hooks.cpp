#include "mods/services/mod_hooks.h"

namespace {
ModExePatchFn g_patcher = nullptr;
}

void mod_set_exe_patcher(ModExePatchFn fn) { g_patcher = fn; }

void mod_apply_exe_patches(uint32_t pc) {
    if (g_patcher) g_patcher(pc);
}
