// Start-up's launcher step: what the host prepares for the launcher (the
// settings block, its share of the descriptor), the call, and what each
// result does. Main thread only.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "config/runtime_config.h"
#include "config/settings.h"

struct DiscSetEntry;
struct LauncherHostSettings;

// The start-up values the launcher reads and, on Play, changes.
struct LauncherHandover {
    const char* argv0 = nullptr;
    std::string game_name, game_id;
    int players = 2;
    bool offers_vulkan = false;
    // The game build's [controller] locks and pad 1 mode (1 analog, 2 digital).
    bool lock_mode = false, lock_device = false;
    int pad1_mode = 1;
    // The game's language list and the start-up language (settings.toml's,
    // else the game's).
    std::vector<LanguageEntry> languages;
    std::string language;
    std::vector<std::filesystem::path> discs;
    const std::filesystem::path* game_path = nullptr;  // null: none
    // Asked for by name (--launcher): a launcher that cannot be shown ends
    // the start instead of the game starting without it.
    bool forced = false;
    std::filesystem::path state_dir;
    // The command line's disc (--disc), offered to the launcher as the
    // current choice; null: none.
    const std::string* cli_disc = nullptr;
    // In and out.
    std::filesystem::path* disc_path = nullptr;
    int* selected_disc = nullptr;
    std::string* bios_path = nullptr;
    bool* bios_given = nullptr;
    UserSettings* settings = nullptr;
    // The block handed to the launcher (set by host_run_launcher).
    LauncherHostSettings* block = nullptr;
    // Out: PLAY applied the launcher's choices, its disc among them.
    bool played = false;
};

// Whether start-up runs the launcher: --launcher forces it; --no-launcher,
// --headless, PSX_NO_LAUNCHER (any value) and skip_launcher skip it.
bool host_launcher_wanted(bool force_launcher, bool no_launcher, bool headless, const UserSettings& settings);

// The command line's disc as the launcher's current choice: when the file
// is there, its absolute form (a .cue's .bin in its place) replaces
// *h.disc_path. Returns, for a disc that cannot be played, a line naming
// it with the reason and what stands of the saved choice; "" otherwise
// (also without --disc); `short_line` (may be null) gets the same in one
// short line, naming the file and the reason only.
std::string host_launcher_take_cli_disc(LauncherHandover& h, std::string* short_line = nullptr);
// The paths of a generator's disc set with the player's own files of its
// discs, as disc.cfg keeps them, in their places.
std::vector<std::string> host_generator_disc_paths(const DiscSetEntry* set, int count, const char* argv0);

// The BIOS the launcher is shown where the player chooses one (a retail
// build, or game.toml's openbios = false): one not given by name is
// bios.cfg's; a first run of a retail build adopts a dump it finds.
void host_launcher_take_bios_cfg(LauncherHandover& h);
// The disc the launcher is shown when the current choice (game.toml's,
// settings.toml's) is no file: disc.cfg's, when that is one, as the boot
// would take it. A set of discs keeps its own (disc.cfg's lines are in
// place already).
void host_launcher_take_disc_cfg(LauncherHandover& h);
// Runs the launcher. Returns -1 when start-up goes on (played, or no
// window), else the exit status for main (closed, or no window for a
// launcher asked for by name). A relaunch never returns.
int host_run_launcher(LauncherHandover& h);

// What start-up does with the launcher's result: -1 goes on (Play applied
// and saved, or no window), 0 ends the program (closed); a relaunch saves
// the choices as Play does, starts the successor and never returns.
int host_launcher_apply_result(int result, const char* out, const std::string& default_disc, LauncherHandover& h,
                               UserSettings& snapshot);

// The effective values as settings keys with their presence set: what Play
// changes and writes to settings.toml.
UserSettings host_launcher_snapshot(const LauncherHandover& h);
// The settings block start-up hands over (Play reads it back).
void host_fill_launcher_settings(LauncherHostSettings* block, const LauncherHandover& h);
// Applies a played block to the settings snapshot and the effective host
// settings (no files are written).
void host_apply_launcher_play(const LauncherHostSettings& block, const char* out_path, LauncherHandover& h,
                              UserSettings& snapshot);
