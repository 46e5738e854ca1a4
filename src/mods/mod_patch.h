// The active mod plan applied to the running game: guarded patches of the
// game executable in guest RAM (at the game's entry, again after every
// save-state or rewind load) and of every disc sector on its way to the
// drive. A patch whose expected bytes are not there is refused, never
// written.
#pragma once

#include "mods/mod_plan.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

// Rebuilds the four sector indexes from the active plan.
void mod_build_lba_indexes();
// Installs the executable and sector patchers behind the core's and the
// drive's hooks (the store's opening does this).
void mod_install_patch_hooks();

// The entry check, run for every function the dispatcher enters: at the
// game's entry the main_exe patches are guarded as a whole and written, or
// all refused.
void mod_exe_patch_at_entry(uint32_t pc);
// After a save-state or rewind load: rewrites the patches the loaded RAM may
// lack (guarded when the entry has not been reached yet).
void mod_reapply_after_restore();
// Patches one sector just read: `raw` 1 with a whole 2352-byte sector (whose
// Mode 2 Form 1 user data also receive the user-data patches), 0 with 2048
// bytes of user data.
void mod_sector_patch(uint32_t lba, int raw, uint8_t* buffer, size_t length);

// Writes one main_exe patch through the memory map and tells the code-page
// tracking those bytes changed.
void mod_write_patch(const ModPatch& patch);
// Every main_exe guard byte holds its expected value or the value the plan
// writes there; else false with the first failing address.
bool mod_check_exe_guard(uint32_t* failing_address);

// What the last run's guards stopped (a sentence naming the package), taken
// from the store: empty when nothing was, and empty at the next call.
std::string mod_take_last_run_notice();

// Sector patching begins once the disc is mounted.
void mod_enable_disc_patching();
// The derived image to mount in place of the chosen one; empty for the stock
// disc.
const std::filesystem::path& mod_boot_disc_path();
