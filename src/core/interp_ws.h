// The interpreter's widescreen steps: the hooks at configured culling, angle,
// bound and backdrop sites, and the recognisers that find such sites by
// pattern in code loaded at run time (each cached per pc, code generation
// and instruction word).
#pragma once

#include <cstdint>

struct CpuContext;

// Runs an ADDI/ADDIU/SLT/SLTU/SLTI/SLTIU/SUB/SUBU/LUI/ADDU/OR when widescreen
// decides its result: writes the register and returns 1. 0 leaves the
// instruction to the plain path.
int interp_ws_alu(CpuContext* ctx, uint32_t pc, uint32_t word);
// BLTZ condition after the screen-width test.
bool interp_ws_bltz(uint32_t pc, uint32_t word, int32_t value, bool cond);
// A loaded word at plane-nx and xclip-load sites.
uint32_t interp_ws_load_word(uint32_t pc, uint32_t value);
// A stored halfword at backdrop x sites.
uint32_t interp_ws_store_half(uint32_t pc, uint32_t value);

// The recognisers (exposed for tests): backdrop kind (1 left, 2 right, 0
// none) with its magnitude; screen-width BLTZ; screen-imm pair near pc.
int interp_ws_backdrop_site(uint32_t pc, uint32_t word, int* magnitude);
int interp_ws_screen_width_site(uint32_t pc, uint32_t word);
int interp_ws_screen_pair_site(uint32_t pc, uint32_t word);
// Empties the three caches.
void interp_ws_clear_caches();
