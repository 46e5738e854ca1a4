// Opt-in diagnostics printed to stderr: the post-load probe (the first 300
// vertical blanks after a save-state or rewind load, to find a load that
// leaves the game stalled) and the Start-button traces from the host device
// to the emulated pad. Each is silent unless its switch is on.
#pragma once

#include <cstdint>

// After every save-state or rewind load. PSX_POST_LOAD_PROBE=1 arms it.
void post_load_probe_arm();
// At the end of every frame step: the frame's acceleration flag and whether
// the step reached its present stage.
void post_load_probe_step(bool turbo, bool reached);
void post_load_probe_stall_key(uint32_t key);
void post_load_probe_print_stalls(const char* label);
void post_load_probe_print_live(const char* label);
int post_load_probe_remaining();

// PSX_START_BISECT / PSX_START_CONSUMER, on only when exactly "1".
bool start_bisect_enabled();
void start_bisect_sample(const char* path, uint32_t sim, int sdl, int cap, int deb, int sio, int latch,
                         int tip_hold, int resim);
bool start_consumer_enabled();
uint32_t start_consumer_next_sim();
void start_consumer_sample(int port, uint32_t sim, uint16_t buttons);

// A numeric environment switch (strtoul base 0); unset or empty gives the
// default.
uint32_t host_env_u32(const char* name, uint32_t fallback);
