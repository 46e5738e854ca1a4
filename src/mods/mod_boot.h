// The road by which mods reach a running game: the store is opened early in
// start-up, before the launcher works on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// Resets the manager, opens the store at `root` (the "mods" folder beside
// the executable): scans the packages, reads state.toml and fingerprints the
// game executable. False with the message in `error` and in the manager's
// last error when the scan or the state file fails; the store then stays
// closed and the game runs without mods.
bool mod_open(const std::filesystem::path& root, const std::string& game_id, uint32_t entry_pc,
              const std::filesystem::path& exe_path, std::string* error);
