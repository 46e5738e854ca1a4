// The choice files (rom.cfg, disc.cfg, bios.cfg) the launcher leaves for
// start-up and the code-generation glue, and the discs of a multi-disc set:
// their labels, numbers and paths, which one is current, and finding the
// missing ones beside a disc the player already has by renumbering its name.
#pragma once

#include <cstddef>

struct LauncherModel;

int disc_set_count(const LauncherModel* m);
// The entry's label, else "Disc %d" with the disc's number; "" for an
// invalid index.
const char* disc_set_label(LauncherModel* m, int i);
// The entry's number when positive, else i + 1; 0 for an invalid index.
int disc_set_number(const LauncherModel* m, int i);
// The player's own path for the disc, else the set's; "" when neither.
const char* disc_set_path(const LauncherModel* m, int i);
bool disc_set_exists(const LauncherModel* m, int i);
// The set entry's file name (after its last "/" or "\").
const char* disc_set_file_name(const LauncherModel* m, int i);
// -1 without discs, else the current disc clamped to the set.
int disc_set_current(const LauncherModel* m);
int disc_set_found_count(const LauncherModel* m);
// Makes disc i current and selects its file.
void disc_set_select(LauncherModel* m, int i);
// The player's file for disc i (null or empty: none).
void disc_set_assign_path(LauncherModel* m, int i, const char* path);
// Fills the missing discs' paths from a disc that exists by renumbering its
// file name ("Game (Disc 1).cue" -> "Game (Disc 2).cue"); returns how many
// it found.
int disc_set_discover(LauncherModel* m);
// Copies `source` into `out` with every "<token>[ ]<from>" (token letters
// in any case, not followed by another digit) renumbered to `to`, keeping
// the source's own letters. The number of replacements, or 0 when the
// result (with its terminator) would not fit.
int disc_name_renumber(const char* source, const char* token, bool with_space, int from, int to, char* out,
                       size_t out_size);
// The file name without its folder and last extension (the whole name when
// its only dot comes first), ASCII lower-cased; returns its length.
size_t media_stem_lower(const char* path, char* out, size_t out_size);
// What Play runs first; nothing is patched for this console.
bool patch_prepare_for_play(LauncherModel* m);
// A regular file that opens (through the checked read path).
bool media_file_opens(const char* path);
