// Choosing the player's disc image and proving that it opens and is the
// expected game; the launcher's disc probe; disc-set helpers.
#pragma once

#include "devices/disc_probe.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

struct DiscIdCheck {
    bool readable = false;      // the image (or the file its cue names) opened
    bool header_found = false;  // an ISO 9660 volume descriptor was found
    bool id_ok = false;         // the expected ID was found, or none was expected
    bool empty = false;         // the file is there, of 0 bytes: no disc to mount
    std::string message;
};

// The record the launcher's disc probe fills (zero-filled first).
struct LauncherDiscInfo {
    char id[16];
    char region[8];
    int32_t found;   // a disc header was found
    int32_t status;  // 1 good, 2 usable with a warning, 3 unusable
    int32_t tracks;
    int32_t netplay_ok;
    char toc_fingerprint[65];
    char netplay_message[160];
};
static_assert(sizeof(LauncherDiscInfo) == 268);

// Upper-cased disc file stem -> expected game ID, for multi-disc games.
extern std::unordered_map<std::string, std::string> setup_disc_id_table;
// Fills the table from game.toml's parallel [game] discs / disc_serials lists
// (empty serials are skipped; a later equal stem wins).
void setup_fill_disc_id_table(const std::vector<std::filesystem::path>& discs,
                              const std::vector<std::string>& serials);

// Values start-up records for the launcher's callbacks.
extern std::string setup_default_disc_id;
extern uint32_t setup_disc_crc;
extern bool setup_disc_crc_check;
extern bool setup_probe_netplay;
extern std::string setup_probed_toc_fp;
extern bool setup_probed_toc_fp_ok;

// The probe the checks use; tests script it. Null restores the real one.
using SetupDiscProbeFn = void (*)(DiscProbeResult* out, const std::filesystem::path& path,
                                  const std::string& expected_id, uint32_t expected_crc, bool compare_crc,
                                  bool compute_crc, const NetplayDiscPolicy* policy);
void setup_set_disc_probe(SetupDiscProbeFn fn);

// Absolute path; a .cue is replaced by the .bin (then .BIN) beside it when
// one exists.
std::filesystem::path setup_cue_to_bin_path(const std::filesystem::path& path);
// The image the disc choice `named` stands for, as the boot looks for it:
// a relative name is found beside the program first, and a .cue gives its
// track (setup_cue_to_bin_path). Empty for an empty name.
std::filesystem::path setup_current_disc_image(const std::filesystem::path& named, const char* argv0);
// The image disc.cfg's line stands for (a .cue gives its track); empty when
// it names none.
std::filesystem::path setup_disc_cfg_image(const char* argv0);
// The ID expected for this disc file: the table's entry for its stem (empty
// when absent), or default_id while the table is empty.
std::string setup_expected_disc_id(const std::filesystem::path& path, const std::string& default_id);
DiscIdCheck setup_probe_disc_id(const std::filesystem::path& path, const std::string& default_id);
// Warns about a readable image that looks wrong and accepts it; an unreadable
// one gives "Disc Image Not Found" (an empty file, which is there, "Disc
// Could Not Be Mounted") and false.
bool setup_check_disc_image(const std::filesystem::path& path, const std::string& default_id);
// What start-up's disc choice was made from, and what disc.cfg held before
// a pick of this run replaced it (so a pick the boot refuses can be
// forgotten again).
struct DiscChoice {
    // In: the file the current choice came from, as the player knows it
    // ("game.toml", "settings.toml", "disc.cfg", ...).
    std::string current_from = "game.toml";
    enum class Source { None, CommandLine, Current, DiscCfg, Picked };
    Source source = Source::None;  // out
    bool cfg_written = false;      // out: this run's pick was written to disc.cfg
    bool cfg_existed = false;      // out: disc.cfg was there before that
    bool cfg_readable = false;     // out: and its text (below) was read
    std::string cfg_before;
};
// The start-up choice: --disc, the current choice, disc.cfg, or the prompt.
// A current choice that does not exist is named (with the file it came
// from) only when the prompt is next. `choice` (may be null) receives where
// the result came from.
std::filesystem::path setup_select_disc(const std::filesystem::path& current, const char* cli_disc,
                                        const std::string& default_id, const char* argv0,
                                        DiscChoice* choice = nullptr);
// Puts disc.cfg back as it was before this run's pick (removed when there
// was none). False, changing nothing, when no pick was written.
bool setup_forget_disc_pick(const char* argv0, const DiscChoice& choice);
// The launcher's disc probe: 0 (nothing written) without a path or record.
int setup_probe_disc(const char* path, LauncherDiscInfo* info);
// "(USA)", "(Europe)", "(Japan)" or "" by serial prefix.
std::string setup_region_label(const std::string& serial);
// Index in `discs` of the entry with the same stem as `path` (no case), -1 if none.
int setup_find_disc_entry(const std::vector<std::filesystem::path>& discs, const std::filesystem::path& path);
// Disc number n (from 1) of a set of two or more; `current` when it already
// names that disc or n is out of range.
std::filesystem::path setup_pick_disc_entry(const std::vector<std::filesystem::path>& discs, int n,
                                            const std::filesystem::path& current);
// The lines of a disc.cfg written for a multi-disc set, disc by disc (an
// empty line: no file for that disc); at most 8, each cut at 1023 bytes. A
// file of one line gives one entry, a missing or unreadable one none.
std::vector<std::filesystem::path> setup_read_disc_set_cfg(const char* argv0);
// The player's own files for the discs of a set of two or more: each line of
// disc.cfg's set whose file exists replaces that disc's entry. `current`
// follows when it named the replaced entry. Returns how many were replaced.
int setup_apply_disc_set_cfg(std::vector<std::filesystem::path>& discs, std::filesystem::path& current,
                             const char* argv0);
// Records the disc played from a set of two or more (`selected` counts from
// 1) in disc.cfg without losing the set: every disc's file, one a line, the
// played one in its place. Anything else is written as the one-line choice.
void setup_write_disc_set_cfg(const char* argv0, const std::vector<std::filesystem::path>& discs, int selected,
                              const std::filesystem::path& chosen);
