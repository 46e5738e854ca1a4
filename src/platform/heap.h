// Process heap settings for a program that allocates and frees at a steady
// rate every frame (the OpenGL driver's per-draw buffers above all).
#pragma once

#include <cstddef>

// Keeps freed heap memory in the process instead of handing it back to the
// system after each burst: a page handed back costs a fault and a clear
// when the next frame takes it again. Idempotent; call before the run.
void platform_keep_freed_heap();

// Zeroed memory for a large ring that a run fills from its start: mapped on
// a 2 MiB boundary and marked for transparent huge pages, so that filling it
// takes one fault per 2 MiB on the writing thread instead of one per 4 KiB
// page (where the system refuses huge pages it behaves as plain zeroed
// memory). For rings kept to the end of the process: never given back.
// Null when the memory cannot be mapped.
void* platform_ring_alloc(size_t bytes);
