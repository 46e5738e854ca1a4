// Choosing the BIOS image and the disc image at start-up, and the dialogs
// that tell the player what is missing. Only the command-line, settings,
// .cfg and shipped-image sources are served here; with nothing usable the
// run ends (a headless run prints how to supply the file).
#pragma once

#include <filesystem>
#include <string>

#include "psx_runtime.h"

// Set by start-up; dialogs only print while it is on.
extern bool g_host_headless;
// Game name used in dialog texts ("Kelvane" until game.toml names one).
extern std::string g_setup_game_name;
// game.toml [runtime] openbios (default true).
extern bool g_setup_openbios;

constexpr const char* kShippedBiosPath = "bios/openbios.bin";

// Prints "caption: text" on stderr and, unless headless, shows a message box.
void setup_warn_box(const std::string& caption, const std::string& text);
void setup_info_box(const std::string& caption, const std::string& text);

// The directory of the running executable.
std::filesystem::path setup_exe_dir();
// name as given when it exists, else beside the executable or in one of its
// ancestors; empty when nowhere.
std::filesystem::path setup_resolve_near_exe(const std::string& name);
// First line of a one-line .cfg file beside the executable.
std::filesystem::path setup_read_cfg_line(const char* name);
// A .cue becomes its .bin (or .BIN) when that exists; always absolute.
std::filesystem::path setup_cue_to_bin_path(const std::filesystem::path& path);

// The registered module whose expected size and CRC-32 equal the file's;
// null when none does or the file cannot be read. crc and size report what
// was read (0 when unknown).
const CompiledModule* setup_match_bios_file(const std::filesystem::path& path, uint32_t* crc, uint64_t* size);
// Proves the file and makes its module the active one; "BIOS Mismatch" and
// false otherwise.
bool setup_activate_bios_image(const std::filesystem::path& path);
// The start-up BIOS choice; empty when there is none (the reason has been
// shown).
std::filesystem::path setup_select_bios(const std::string& cli_path, bool bios_given);
// The start-up disc choice; empty when there is none.
std::filesystem::path setup_select_disc(const std::filesystem::path& current, const char* cli_disc,
                                        const std::string& game_id);
