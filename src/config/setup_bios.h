// Finding the BIOS image, proving it against the compiled-in BIOS modules
// (size and CRC-32), making the matching module the active one, and the
// launcher's BIOS check.
#pragma once

#include "psx_runtime.h"

#include <cstdint>
#include <filesystem>
#include <string>

// Every BIOS image this system runs is exactly this long.
constexpr uint64_t kBiosImageSize = 524288;
// CRC-32 of the retail SCPH1001 image that the launcher calls the validated
// dump (only its note to the player depends on it).
constexpr uint32_t kSetupValidatedBiosCrc = 0x37157331u;

// Name of the game in set-up dialogs; start-up replaces it with game.toml's.
extern std::string setup_game_name;
// The open BIOS image a build ships, relative to the executable.
extern std::string shipped_bios_path;
// game.toml [runtime] openbios, copied by start-up before the launcher.
extern bool setup_openbios;

// Result of the launcher's BIOS check (zero-filled by the check).
struct LauncherBiosCheck {
    int32_t ok;             // the build can run with this choice
    int32_t crc_differs;    // not the validated dump
    char message[160];      // one line for the player
    int32_t needs_rebuild;  // a valid image no compiled-in module was made from
};
static_assert(sizeof(LauncherBiosCheck) == 172);

// "NAME (512 KB), ..." for the retail modules, else "(this build ships its own BIOS)".
std::string setup_accepted_bios_list();

// The registered module whose image size and CRC-32 equal the file's, or
// null. *size gets the file's length once known; *crc the CRC-32 once the
// whole file was read. A file that is not a regular file, or whose length is
// not a BIOS image's, is never read.
const CompiledModule* setup_match_bios_file(const std::filesystem::path& path, uint32_t* crc, uint64_t* size);
// A regular file matching a retail (not open) module.
bool setup_is_retail_bios_file(const std::filesystem::path& path);
// A retail dump under the usual names in the usual folders beside the
// executable and its ancestors; empty when none.
std::filesystem::path setup_find_bios(const char* argv0);
// Proves the file and makes its module the active one; otherwise shows
// "BIOS Mismatch" and returns false.
bool setup_activate_bios_image(const std::filesystem::path& path);
// The start-up choice: configured path, bios.cfg, the shipped image, or the
// first-run prompt. Empty when no usable BIOS was chosen.
// A BIOS given by name (bios_given) that this build cannot boot ends the
// choice with an empty result and, in *refused (may be null), its path; a
// refused bios.cfg entry is named on stderr and the prompt asks again (where
// no prompt can be shown, it too is handed back in *refused). A build that
// boots its bundled image whose image is missing or does not match offers
// nothing to choose: *shipped_missing (may be null) then names where that
// image was looked for.
std::filesystem::path setup_select_bios(const char* cli_path, const char* argv0, bool bios_given,
                                        std::filesystem::path* refused = nullptr,
                                        std::filesystem::path* shipped_missing = nullptr);
// A path as a message shows it: quoted when a space at an end of one of its
// names would otherwise go unseen.
std::string setup_path_for_text(const std::filesystem::path& path);
// The launcher's check; 0 for a null result, else 1 with *result filled.
int setup_check_bios(const char* path, LauncherBiosCheck* result);
