// Hooks of the mod subsystem that the guest core calls; nothing happens
// until a mod plan installs its patcher.
#pragma once

#include <cstdint>

using ModExePatchFn = void (*)(uint32_t pc);

void mod_apply_exe_patches(uint32_t pc);
void mod_set_exe_patcher(ModExePatchFn fn);
