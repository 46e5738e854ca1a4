// The road by which mods reach a running game: the store is opened early in
// start-up, before the launcher works on it, and resolved into the plan of
// this boot once the launcher has closed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

struct ModManager;

// Resets the manager, opens the store at `root` (the "mods" folder beside
// the executable): scans the packages, reads state.toml and fingerprints the
// game executable. False with the message in `error` and in the manager's
// last error when the scan or the state file fails; the store then stays
// closed and the game runs without mods.
bool mod_open(const std::filesystem::path& root, const std::string& game_id, uint32_t entry_pc,
              const std::filesystem::path& exe_path, std::string* error);

// Resolves the store for the chosen disc into `last_plan`; a valid plan
// whose overlays find their stock bytes and whose derived disc can be made
// becomes the active plan (its sector indexes built, the derived image to
// mount noted) and the choices are written to state.toml. False
// with every problem (joined by line feeds) in `error` and the manager's last
// error; the previous active plan then stays. A closed store has nothing to
// do and succeeds.
bool mod_build_boot_plan(const std::filesystem::path& disc_path, std::string* error);
// Hashes the disc the latest build was made for when an enabled package
// exists and its fingerprint is not taken yet; without an enabled package
// the fingerprint stays empty. A hash cut short by a stop signal is not kept.
void mod_take_disc_fingerprint(ModManager& manager);
// Netplay sessions run without mods: both plans go, the store stays.
bool mod_clear_for_netplay(std::string* error);
