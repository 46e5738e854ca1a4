// The disc-sector hook of the mod plan: every sector the CD-ROM drive reads
// passes through it. Until a plan installs its patcher the buffer is left
// unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

// raw = 1 with a 2352-byte raw sector, 0 with the 2048 user bytes.
using ModSectorPatchFn = void (*)(uint32_t lba, int raw, uint8_t* buffer, size_t length);

void mod_patch_sector(uint32_t lba, int raw, uint8_t* buffer, size_t length);
void mod_set_sector_patcher(ModSectorPatchFn fn);
