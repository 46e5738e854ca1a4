// Hooks of the mod subsystem that the guest core calls; nothing happens
// until a mod plan installs its patcher.
#pragma once

#include <cstdint>

using ModExePatchFn = void (*)(uint32_t pc);

void mod_apply_exe_patches(uint32_t pc);
void mod_set_exe_patcher(ModExePatchFn fn);
// The physical address of the game's entry, where the patcher has work;
// the dispatcher calls it there only, so every other entry costs a compare.
void mod_set_exe_patch_entry(uint32_t physical);

// Physical entry the patcher waits for; never matches while none is set.
extern uint32_t mod_exe_patch_entry_phys;
inline bool mod_exe_patch_due(uint32_t pc) { return (pc & 0x1FFFFFFFu) == mod_exe_patch_entry_phys; }
