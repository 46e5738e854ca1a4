/*
 * Holds one replaceable patcher pointer and passes it each sector whose buffer is not null.
 */
#include "mods/services/mod_sector.h"

namespace {
ModSectorPatchFn g_patcher = nullptr;
}

void mod_set_sector_patcher(ModSectorPatchFn fn) { g_patcher = fn; }

void mod_patch_sector(uint32_t lba, int raw, uint8_t* buffer, size_t length) {
    if (g_patcher && buffer) g_patcher(lba, raw, buffer, length);
}
