// The "software" renderer backend: draws every primitive into native VRAM
// (the authoritative picture that the guest, save states and texel fetches
// read), into an internal-resolution copy when the scale is above 1, and into
// the selected native-wide side buffer. The OpenGL backend reuses these
// operations through the same record.
#pragma once

#include "gpu/renderer.h"

#include <cstdint>

extern const RendererBackend sw_backend_record;

// VRAM dirty-row bitmap for the save-state mirror. Tracking is never switched
// on here, so every row counts as dirty.
int sw_dirty_tracking();
int sw_dirty_count();
const uint64_t* sw_dirty_rows();  // eight words, bit r of word r / 64 = row r
void sw_dirty_clear();
// Every row dirty; a VRAM-clearing GPU reset calls it.
void sw_dirty_mark_all();
int sw_dirty_verify();  // PSX_NET_VRAM_DIRTY_VERIFY, read once

// Triangles handed per-vertex weights (set_vertex_w with usable weights).
int sw_weighted_triangles();

// Backdrop stretch of side buffers (debug controls): on/off and a percentage
// (0 = derive from the side-buffer geometry).
void sw_set_backdrop_stretch(int on, int pct);
void sw_get_backdrop_stretch(int* on, int* pct);
