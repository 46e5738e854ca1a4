// Fingerprint of the game.toml parts that shape overlay code; selects the
// compiled-overlay cache directory.
#pragma once

#include "config/game_config.h"

#include <cstdint>
#include <vector>

// Feeds `label`, then `list` sorted and without repeats (count first), into
// the running FNV-1a hash `h`; returns the new hash.
uint32_t cfg_hash_u32_list(uint32_t h, const char* label, std::vector<uint32_t> list);
