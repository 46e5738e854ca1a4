// Geometry coprocessor. For now its registers are plain storage in the
// CpuContext and commands do not compute anything; the precision-tracking
// hooks record nothing and its lookups find nothing.
#pragma once

#include <cstdint>

#include "psx_runtime.h"

// Per-instruction precision hooks (context, instruction word, values).
void gte_track_load(CpuContext* context, uint32_t instruction, uint32_t address, uint32_t value);
void gte_track_store(CpuContext* context, uint32_t instruction, uint32_t address, uint32_t value);
void gte_track_alu(CpuContext* context, uint32_t instruction, uint32_t result, uint32_t a,
                   uint32_t b);
void gte_track_muldiv(CpuContext* context, uint32_t instruction, uint32_t hi, uint32_t lo);
void gte_track_cop2_move(CpuContext* context, uint32_t instruction, uint32_t value,
                         uint32_t address);
void gte_tracking_pause();
void gte_tracking_unpause();

// Vertex lookups for the GPU: 0 = no precise value (use the integer one).
int gte_lookup_vertex(int64_t address, uint32_t word, int32_t x, int32_t y, float* out_x,
                      float* out_y, float* out_z);
int gte_lookup_vertex_guarded(uint32_t address, uint32_t word, float* out_x, float* out_y,
                              float* out_z);

void gte_after_state_load();
