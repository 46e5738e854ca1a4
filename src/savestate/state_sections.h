// The machine's sections: one row per block, with how the writer sizes and
// fills it, the size rule the loader can check before anything is applied,
// and how the block goes back. Adding a device is one row here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "psx_runtime.h"

struct StateSectionDef {
    uint32_t type;
    // What the block holds, for load failure messages.
    const char* name;
    // Bytes of the block as it would be written now.
    size_t (*size)();
    // Bytes the writer can take as they are (RAM, SPU RAM); null: save fills a copy.
    const uint8_t* (*direct)();
    // Fills exactly `size` bytes; 0 on failure.
    int (*save)(uint8_t* out, size_t size, const CpuContext* ctx);
    // The size rule known before applying; null when only the owner's load judges.
    int (*size_ok)(size_t size);
    // Puts the block into the machine; 0 (and no change) when refused.
    int (*load)(const uint8_t* data, size_t size, CpuContext* ctx);
    // Which load total the time goes to: 0 other, 1 RAM, 2 VRAM, 3 SPU RAM.
    int timing;
    // The most bytes the owner can take back (a block grows with queued
    // data); null: `size`. Nothing larger is inflated.
    size_t (*max_size)();
    // Why a block of an accepted size holds values the machine cannot run
    // with; null when it can (or no such rule is known). Asked before
    // anything is applied.
    const char* (*unusable)(const uint8_t* data, size_t size);
};

// The row of a type, or null for a type the machine does not have.
const StateSectionDef* state_section(uint32_t type);
// The writing order, kStateSectionCount rows.
const uint32_t* state_section_write_order();
// The sections a state must carry (bit per type).
constexpr uint32_t kStateRequiredMask = 0xFFFE;
