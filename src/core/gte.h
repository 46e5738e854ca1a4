// Geometry coprocessor (COP2): fixed-point vector and matrix commands on
// the register banks of the CpuContext, and the sub-pixel position tracking
// that follows projected vertices from the GTE through CPU registers and
// guest memory into GPU packets (gte_track.cpp).
#pragma once

#include <cstdint>

#include "psx_runtime.h"

// ---- registers and commands (also in psx_runtime.h for generated code) ----
// gte_command, gte_read_data, gte_read_control, gte_write_data,
// gte_write_control and gte_after_store_sxy are declared there.

// Whether a command word's low six bits name a command the engine runs;
// anything else ends the process through the fatal halt. Callers that know
// the guest pc store it in the context's pc before such a command so that
// the halt's line can name it.
int gte_command_known(uint32_t command);

// GTE commands executed since start-up.
uint64_t gte_exec_count();
// Records held by the operation, INTPL and latch rings of the debug
// commands: no recorder fills them in this system, so they stay 0.
uint64_t gte_op_ring_count();
uint64_t gte_intpl_ring_count();
uint64_t gte_latch_ring_count();

// Registers into their canonical form, then a new tracking generation.
void gte_after_state_load(CpuContext* context);

// The UNR division table (257 entries), built on first use.
const uint8_t* gte_unr_table();

// ---- widescreen parameters ---------------------------------------------
void gte_set_ws_aspect(int num, int den);
void gte_ws_squash(int* num, int* den);
void gte_set_ws_dome(int flag, int num, int den);
void gte_ws_dome(int* flag, int* num, int* den);
void gte_set_far_threshold(uint32_t value);
uint32_t gte_far_threshold();
void gte_far_threshold_stats(uint32_t* minimum, uint32_t* maximum, uint64_t* count, uint64_t* hits);
void gte_set_far_sites(const uint32_t* addresses, int count);
int gte_far_sites(uint32_t* out, int n);
void gte_ws_dome_probe_arm(int flag, uint32_t threshold);
int gte_ws_dome_probe_read(uint32_t* sites, uint64_t* counts, uint32_t* maxima, int n);

// ---- precision tracking (gte_track.cpp) ----------------------------------

// The precise-position shadow of one 32-bit word: x belongs to the low half
// of raw, y to the high half; usable only in the generation it was made in.
struct TrackedValue {
    int32_t x;       // 16.16 screen x
    int32_t y;       // 16.16 screen y
    uint16_t z;      // depth (SZ3)
    uint16_t valid;  // bit 0 x, bit 1 y, bit 2 z
    uint32_t raw;
    uint32_t generation;
};
static_assert(sizeof(TrackedValue) == 20, "TrackedValue is 20 bytes");

struct ScreenTableEntry {
    int32_t x, y;
    uint32_t ambiguous;
    uint32_t generation;
};

// Switches (set at start-up and by debug commands).
void gte_set_precision(int flag);
int gte_precision_enabled();
void gte_set_vertex_cache(int flag);
int gte_vertex_cache_enabled();
int gte_vertex_cache_active();
int gte_vertex_cache_state();
int gte_set_cpu_mode(int flag);
int gte_cpu_mode_enabled();
void gte_set_tolerance(float tolerance);
float gte_tolerance();
void gte_precision_counters(uint64_t* lookups, uint64_t* hits, uint64_t* stale, uint64_t* ambiguous);
// lookups, memory-shadow hits, screen-table hits, integer fallbacks, memory
// entries that did not match, integer-part mismatches, tolerance rejects,
// hits carrying a depth, projections noted, GTE register stores.
void gte_vertex_lookup_counters(uint64_t out[10]);

// Feeding from the GTE.
void gte_note_projection(int32_t x, int32_t y, uint16_t z, uint32_t sxy);
void gte_note_sxy_write(uint32_t index, uint32_t value);
void gte_shadow_store(uint32_t address, uint32_t index);
// The screen-position table's record of one projection (SX, SY in
// -1023..1022; the caller checks the switch and the pause).
void gte_screen_table_note(int sx, int sy, int32_t x, int32_t y);

// Per-instruction hooks (context, instruction word, values). The ALU hook
// takes the result and the values of rs and rt before the instruction.
void gte_track_load(CpuContext* context, uint32_t instruction, uint32_t address, uint32_t value);
void gte_track_store(CpuContext* context, uint32_t instruction, uint32_t address, uint32_t value);
void gte_track_alu(CpuContext* context, uint32_t instruction, uint32_t result, uint32_t a, uint32_t b);
void gte_track_muldiv(CpuContext* context, uint32_t instruction, uint32_t hi, uint32_t lo);
void gte_track_cop2_move(CpuContext* context, uint32_t instruction, uint32_t value, uint32_t address);
int gte_track_add_consistent(uint32_t a, uint32_t b, uint32_t result, int subtract);

// Nonzero while the shadows are on and not paused: the interpreter calls the
// per-instruction hooks only then.
extern uint8_t g_gte_track_active;
// Nonzero while the GTE hooks are paused (overlay shadow runs).
int gte_tracking_paused();

// Lookups for the GPU: 0 integer fallback, 1 screen-table hit, 2 shadow hit.
// address < 0: the vertex word's address is not known.
int gte_lookup_vertex(int64_t address, uint32_t word, int32_t x, int32_t y, int32_t* px, int32_t* py,
                      uint32_t* z);
int gte_lookup_vertex_guarded(uint32_t address, uint32_t word, int32_t* px, int32_t* py, uint32_t* z);

// Lifecycle.
void gte_track_new_generation();
void gte_tracking_restart();
int gte_tracking_pause();
void gte_tracking_unpause();
void gte_tracking_end_suspend();
// The current generations (save-state dumps and tests); setting one is for
// tests of the wrap rule.
uint32_t gte_track_generation();
void gte_track_set_generation(uint32_t generation);
uint32_t gte_screen_table_generation();
void gte_screen_table_set_generation(uint32_t generation);
// Shadow of a general register (32 HI, 33 LO), of a GTE data register, of a
// memory word (null when the address has none): read access for tests.
const TrackedValue* gte_track_cpu_shadow(uint32_t index);
const TrackedValue* gte_track_gte_shadow(uint32_t index);
const TrackedValue* gte_track_memory_shadow(uint32_t address);
