// What the CD-ROM drive needs of the machine around it: the guest clock, the
// interrupt line, and the attribution words its diagnostics stamp. Start-up
// fills one table and hands it to cdrom_set_host; a null member reads as 0
// (the host millisecond clock falls back to the platform's).
#pragma once

#include <cstdint>

struct CdromHost {
    // The current guest cycle, pending charges included.
    uint64_t (*cycles_now)() = nullptr;
    void (*irq_raise)(uint32_t line) = nullptr;
    uint32_t (*irq_stat)() = nullptr;
    // Cycles since the last vertical blank (for the read-start probe line).
    uint64_t (*cycles_since_vblank)() = nullptr;
    // The host's frame counter and a monotonic millisecond clock.
    uint32_t (*frame_number)() = nullptr;
    uint64_t (*host_ms)() = nullptr;
    uint32_t (*current_function)() = nullptr;
    uint32_t (*last_store_pc)() = nullptr;
    // Where the host keeps those words in memory, the drive reads them there
    // itself: the trace stamps them at every register access, and a load is
    // much cheaper than a call. A set word wins over its function.
    const uint32_t* irq_stat_word = nullptr;
    const uint64_t* frame_word = nullptr;  // the low 32 bits are stamped
    const uint32_t* current_function_word = nullptr;
    const uint32_t* last_store_pc_word = nullptr;
};

// Copies the table (null: everything absent).
void cdrom_set_host(const CdromHost* host);
