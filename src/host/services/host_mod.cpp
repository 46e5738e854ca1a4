/*
 * Keeps one process-wide record of mod-chosen settings, which the setters fill after a range check
 * and readers see through a const reference. A setter returns 1 when it stores and 0 when it
 * refuses, and a refused call leaves earlier accepted values untouched.
 */
#include "host/services/host_mod.h"

#include <cstdio>

namespace {
HostModSettings g_mod;
}

const HostModSettings& host_mod_settings() { return g_mod; }
void host_mod_settings_reset() { g_mod = HostModSettings{}; }

int host_mod_set_disc_speed(uint32_t divisor, uint32_t instant_budget) {
    // The budget is checked for divisor 0 alone: (0, 0) is refused, while (4, 300) passes and is
    // stored as 4 with budget 0.
    if (divisor > 1024 || (divisor == 0 && (instant_budget < 1 || instant_budget > 256))) {
        std::fprintf(stderr, "kelvane: mod rejected disc speed (divisor %u, instant budget %u)\n", divisor,
                     instant_budget);
        return 0;
    }
    g_mod.has_disc_speed = true;
    g_mod.disc_divisor = divisor;
    g_mod.instant_budget = divisor == 0 ? instant_budget : 0;
    return 1;
}

int host_mod_set_load_accel(uint32_t multiplier, uint32_t release_frames) {
    if (multiplier > 1024 || release_frames > 60) {
        std::fprintf(stderr, "kelvane: mod rejected load acceleration (multiplier %u, release frames %u)\n", multiplier,
                     release_frames);
        return 0;
    }
    g_mod.has_load_accel = true;
    g_mod.load_multiplier = multiplier;
    g_mod.load_release_frames = release_frames;
    return 1;
}

int host_mod_set_bezel(const char* path) {
    if (!path || !*path) {
        std::fprintf(stderr, "kelvane: mod rejected empty bezel artwork path\n");
        return 0;
    }
    g_mod.has_bezel = true;
    g_mod.bezel_path = path;
    std::printf("kelvane: mod selected bezel artwork %s\n", path);
    return 1;
}
