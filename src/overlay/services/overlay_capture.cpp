/*
 * Holds evidence of which RAM words ran or were entered, and forwards CD load notices to optional
 * hooks. The page bitmap summarises the executed words, so a store to a page without any returns
 * after one test.
 */
#include "overlay/services/overlay_capture.h"

#include <cstring>

uint32_t overlay_exec_bitmap[16384];
uint32_t overlay_entry_bitmap[16384];
uint32_t overlay_exec_pages[16];

namespace {
OverlayCaptureHooks g_hooks{};
}

void overlay_note_store_page(uint32_t offset) {
    if (offset > 0x1FFFFFu) return;
    const uint32_t page = offset >> 12, bit = 1u << (page & 31);
    if (!(overlay_exec_pages[page >> 5] & bit)) return;
    overlay_exec_pages[page >> 5] &= ~bit;
    // A 4 KiB page has 1024 words, hence 32 bitmap words or 128 bytes; offset 0x12345 is page 18,
    // clearing entries 576 to 607.
    std::memset(overlay_exec_bitmap + page * 32, 0, 128);
    std::memset(overlay_entry_bitmap + page * 32, 0, 128);
}

void overlay_evidence_clear() {
    std::memset(overlay_exec_bitmap, 0, sizeof overlay_exec_bitmap);
    std::memset(overlay_entry_bitmap, 0, sizeof overlay_entry_bitmap);
    std::memset(overlay_exec_pages, 0, sizeof overlay_exec_pages);
}

void overlay_capture_set_hooks(const OverlayCaptureHooks* hooks) {
    // The table is copied, so the caller's need not outlive this call.
    g_hooks = hooks ? *hooks : OverlayCaptureHooks{};
}

void overlay_capture_preserve_range(uint32_t address, uint32_t length) {
    if (g_hooks.preserve_range) g_hooks.preserve_range(address, length);
}

void overlay_capture_note_cd_load(uint32_t address, uint32_t length, const uint8_t* bytes) {
    if (g_hooks.note_cd_load) g_hooks.note_cd_load(address, length, bytes);
}
