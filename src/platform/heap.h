// Process heap settings for a program that allocates and frees at a steady
// rate every frame (the OpenGL driver's per-draw buffers above all).
#pragma once

// Keeps freed heap memory in the process instead of handing it back to the
// system after each burst: a page handed back costs a fault and a clear
// when the next frame takes it again. Idempotent; call before the run.
void platform_keep_freed_heap();
