// Hooks through which CD-ROM DMA tells the run-time overlay capture about
// code being loaded into guest RAM. Both do nothing until the overlay
// subsystem installs its capture.
#pragma once

#include <cstdint>

// Before a CD-ROM DMA first writes a RAM range.
void overlay_capture_preserve_range(uint32_t address, uint32_t length);
// After a CD-ROM DMA transfer to RAM completes; bytes point at the loaded range.
void overlay_capture_note_cd_load(uint32_t address, uint32_t length, const uint8_t* bytes);

struct OverlayCaptureHooks {
    void (*preserve_range)(uint32_t address, uint32_t length);
    void (*note_cd_load)(uint32_t address, uint32_t length, const uint8_t* bytes);
};
// Installs the capture's hooks (null members or a null table: nothing happens).
void overlay_capture_set_hooks(const OverlayCaptureHooks* hooks);
