#include "core/gte.h"

uint32_t gte_read_data(CpuContext* context, uint32_t index) { return context->gte_data[index & 31]; }
uint32_t gte_read_control(CpuContext* context, uint32_t index) {
    return context->gte_control[index & 31];
}
void gte_write_data(CpuContext* context, uint32_t index, uint32_t value) {
    context->gte_data[index & 31] = value;
}
void gte_write_control(CpuContext* context, uint32_t index, uint32_t value) {
    context->gte_control[index & 31] = value;
}
void gte_command(CpuContext*, uint32_t) {}
void gte_after_store_sxy(uint32_t, uint32_t) {}

void gte_track_load(CpuContext*, uint32_t, uint32_t, uint32_t) {}
void gte_track_store(CpuContext*, uint32_t, uint32_t, uint32_t) {}
void gte_track_alu(CpuContext*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void gte_track_muldiv(CpuContext*, uint32_t, uint32_t, uint32_t) {}
void gte_track_cop2_move(CpuContext*, uint32_t, uint32_t, uint32_t) {}
void gte_tracking_pause() {}
void gte_tracking_unpause() {}

int gte_lookup_vertex(int64_t, uint32_t, int32_t, int32_t, float*, float*, float*) { return 0; }
int gte_lookup_vertex_guarded(uint32_t, uint32_t, float*, float*, float*) { return 0; }

void gte_after_state_load() {}
