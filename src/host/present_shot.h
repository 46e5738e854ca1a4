// Screenshots of exactly what the window shows (OSD included), taken at the
// next present, written by the small PNG writer of host/services/png_write.h.
#pragma once

#include <cstdint>
#include <cstdio>

#include "host/services/png_write.h"

// Queues a screenshot for the next present; 0 for no path or a headless run.
int frame_request_present_shot(const char* path);
// The presenter takes the pending path (1) or finds none (0).
int frame_take_present_shot(char* path, int size);
void frame_present_shot_done(int written);
int frame_present_shot_ok();
uint32_t frame_present_shot_seq();


struct SDL_Renderer;
// Serves a pending request from the renderer's current picture.
void frame_serve_present_shot(SDL_Renderer* renderer);

// Hands the present screenshot and the native-wide switch to the debug
// commands (start-up).
void host_install_debug_gpu_hooks();
