// The guest programs this build translated: each one's ELF (read at run
// time) and its generated tables record. The list is written by CMake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "psx_runtime.h"

struct GuestProgram {
    const char* name;
    const char* elf_path;
    const PsxGeneratedTables* tables;
};
extern const GuestProgram kGuestPrograms[];
extern const size_t kGuestProgramCount;

inline const GuestProgram* find_guest_program(const std::string& name) {
    for (size_t i = 0; i < kGuestProgramCount; ++i)
        if (name == kGuestPrograms[i].name) return &kGuestPrograms[i];
    return nullptr;
}

// Host computation of what tests/codegen/guest/loop.c leaves in its three
// result words.
inline void guest_loop_reference(uint32_t out[3]) {
    uint32_t table[256];
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[i] = c;
    }
    uint32_t c = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < 16384; ++i) {
        const uint8_t b = uint8_t(i * 7 + (i >> 5));
        c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    }
    out[0] = ~c;
    uint32_t total = 0;
    for (uint32_t i = 1; i < 3000; ++i)
        for (uint32_t x = i; x != 1; ++total) x = (x & 1) ? 3 * x + 1 : x >> 1;
    out[1] = total;
    uint32_t acc = 1;
    for (uint32_t i = 1; i <= 5000; ++i) acc = acc * 2654435761u + i / (i % 7 + 1);
    out[2] = acc;
}
