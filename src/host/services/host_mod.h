// The host settings the built-in enhancement plug-ins own: disc speed, load
// acceleration and bezel artwork. Start-up marks them unset right before the
// plug-ins' boot callbacks run and puts what they chose into effect after.
// The setters check their values; a refused value leaves the setting unset.
#pragma once

#include <cstdint>
#include <string>

struct HostModSettings {
    bool has_disc_speed = false;
    uint32_t disc_divisor = 0;    // 0: instant reads
    uint32_t instant_budget = 0;  // sectors per frame when instant, else 0
    bool has_load_accel = false;
    uint32_t load_multiplier = 0;  // 0: no cap
    uint32_t load_release_frames = 0;
    bool has_bezel = false;
    std::string bezel_path;
};

const HostModSettings& host_mod_settings();
void host_mod_settings_reset();

int host_mod_set_disc_speed(uint32_t divisor, uint32_t instant_budget);
int host_mod_set_load_accel(uint32_t multiplier, uint32_t release_frames);
int host_mod_set_bezel(const char* path);
