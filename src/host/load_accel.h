// The frame step's load-acceleration gate: once the game runs, frames in
// which the drive is loading (a data read, or a read burst that ended
// within 30 frames, or the post-load boost) run accelerated after the
// fourth in a row, and the next few after the load ends too. Off until a
// plug-in or the turbo_loads debug command switches it on. Every change of
// (reading, loading, accelerating) is recorded in the load-transition ring.
// Main thread only.
#pragma once

#include <cstdint>

struct LoadAccel {
    bool enabled = false;
    int multiplier = 0;  // 0 uncapped; 2 or more: a frame waits period / multiplier
    int release_frames = 6;
    int loading_frames = 0;  // saturates at 1,048,576
    int countdown = 0;
    uint64_t accelerated_frames = 0;
    bool have_last = false;
    uint8_t last[3] = {0, 0, 0};
};

void load_accel_set_enabled(bool on);
bool load_accel_enabled();
uint64_t load_accel_frames();
// The multiplier the accelerated frames' cadence uses.
int load_accel_multiplier();
void load_accel_reset();
// The multiplier (0 uncapped) and release frames a mod plug-in chose.
void load_accel_configure(int multiplier, int release_frames);

// One frame of the gate. in_selfcheck: a self-check window runs (no
// acceleration). boot_skip: the BIOS boot skip is pending (accelerated
// regardless). Returns whether this frame is accelerated.
bool load_accel_frame(bool in_selfcheck, bool boot_skip);

// For tests: the gate's inputs, one frame.
bool load_accel_step(LoadAccel& a, bool loading, bool reading, bool in_selfcheck, bool boot_skip);

// Installs the debug commands' view of the host (FMV values, load
// acceleration, transitions, host audio, card rings).
void host_install_debug_device_hooks();
// The FMV-skip values of game.toml and its path, reported by fmv_state
// with the effective auto_skip_fmv switch.
void host_set_fmv_values(int total_table, int movie_id, int no_xa_hold, const char* config_path);
