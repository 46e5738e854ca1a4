// The run-time overlay capture's evidence and the hooks through which the
// guest core and CD-ROM DMA feed it. The bitmaps live here, below the core,
// because the interpreter and the memory bus write them on every step while
// the capture engine (src/overlay) reads and clears them.
#pragma once

#include <cstdint>

// One bit per 32-bit RAM word (bit n = word at byte 4n, bit n % 32 of word
// n / 32): words the interpreter executed, and words it was dispatched to.
extern uint32_t overlay_exec_bitmap[16384];
extern uint32_t overlay_entry_bitmap[16384];
// One bit per 4 KiB page: the page holds at least one executed bit.
extern uint32_t overlay_exec_pages[16];

// The interpreter executed the instruction at `pc` (any segment).
inline void overlay_note_exec(uint32_t pc) {
    const uint32_t phys = pc & 0x1FFFFFFFu;
    if (phys >= 0x200000u || (phys & 3u)) return;
    const uint32_t w = phys >> 2, bit = 1u << (w & 31);
    if (!(overlay_exec_bitmap[w >> 5] & bit)) {
        overlay_exec_bitmap[w >> 5] |= bit;
        overlay_exec_pages[phys >> 17] |= 1u << ((phys >> 12) & 31);
    }
}
// The interpreter was dispatched to the RAM word at physical `phys`.
inline void overlay_note_entry(uint32_t phys) {
    if (phys < 0x200000u) overlay_entry_bitmap[phys >> 7] |= 1u << ((phys >> 2) & 31);
}
inline int overlay_exec_bit(uint32_t phys) {
    return phys < 0x200000u ? int((overlay_exec_bitmap[phys >> 7] >> ((phys >> 2) & 31)) & 1u) : 0;
}
inline int overlay_entry_bit(uint32_t phys) {
    return phys < 0x200000u ? int((overlay_entry_bitmap[phys >> 7] >> ((phys >> 2) & 31)) & 1u) : 0;
}
// A guest store into RAM at `offset`: an executed page forgets its evidence
// (the code there is no longer what ran).
void overlay_note_store_page(uint32_t offset);
// Clears all three bitmaps (machine reset, a periodic capture).
void overlay_evidence_clear();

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
