// Save-state services the guest core calls at fixed moments.
#pragma once

struct CpuContext;

using SavestateArmedFn = void (*)(CpuContext* context);

// Writes the state armed for the game entry, if any; nothing until the
// save-state subsystem installs its writer.
void savestate_save_armed(CpuContext* context);
void savestate_set_armed_writer(SavestateArmedFn fn);
