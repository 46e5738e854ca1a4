#include "mods/services/mod_hooks.h"

namespace {
ModExePatchFn g_patcher = nullptr;
}

// No physical address has its top three bits set.
uint32_t mod_exe_patch_entry_phys = 0xFFFFFFFFu;

void mod_set_exe_patcher(ModExePatchFn fn) { g_patcher = fn; }
void mod_set_exe_patch_entry(uint32_t physical) { mod_exe_patch_entry_phys = physical & 0x1FFFFFFFu; }

void mod_apply_exe_patches(uint32_t pc) {
    if (g_patcher) g_patcher(pc);
}
