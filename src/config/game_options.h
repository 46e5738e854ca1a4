// Persistent game options: guest RAM variables named in game_options.toml
// whose values are kept across runs in a small values file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct GameOptionDef {
    std::string name;
    uint32_t addr = 0;
    int32_t size = 1;  // bytes, little-endian: 1 or 2
    uint32_t init_store_pc = 0;
    bool bounded = false;  // max was given
    int64_t min = 0;
    int64_t max = 0;
};

constexpr int kGameOptionSlots = 32;

struct GameOptionSlot {
    uint32_t addr;
    uint8_t size;
    char name[32];
    int32_t min;
    int32_t max;
    int32_t loaded;  // value read from the file
    uint8_t valid;   // loaded holds an accepted value
};

struct GameOptionRegistry {
    int32_t count;
    char path[1024];
    GameOptionSlot slots[kGameOptionSlots];
    int32_t have_values;
    int32_t file_opened;
    int32_t matched;
    int32_t rejected;
    int32_t version_rejected;
    int32_t set_aside;  // the values file read at start was refused and moved aside
};

// The one registry of the process (read-only outside this module).
const GameOptionRegistry& cfg_options_registry();

// Reads game_options.toml. An empty or missing path gives an empty list;
// any other problem throws.
std::vector<GameOptionDef> cfg_load_game_option_defs(const std::filesystem::path& path);

// Replaces the registry with the first 32 options and reads their values
// file. mins/maxs may be null (full 32-bit range).
void cfg_options_register(const char* path, const uint32_t* addrs, const int32_t* sizes,
                          const char* const* names, const int32_t* mins, const int32_t* maxs, int count);
// Registers the definitions as start-up does: each bound held within the
// 32-bit range, the full range where an option has none. Returns how many
// were kept (at most 32).
int cfg_options_register_defs(const std::string& path, const std::vector<GameOptionDef>& defs);
void cfg_options_load_values();
// Exit handler: stores the options' current guest values in the values file.
void cfg_options_save_at_exit();
// The registry as one JSON object in buffer (cut to size, always
// terminated when size > 0). Returns the length the whole text has, which
// exceeds size when it was cut.
int cfg_options_status_json(char* buffer, size_t size);
