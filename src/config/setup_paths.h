// Files looked up without a full path are found relative to the executable:
// its directory, upward searches through its ancestors, tolerant BIOS file
// name matching and the one-line .cfg files that remember the chosen BIOS
// and disc images. Nothing here keeps state except the recorded argv[0].
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// argv[0] as start-up recorded it for the launcher's callbacks; empty when
// none was recorded.
extern std::string setup_host_argv0;

// Where the running program's file is, as the system reports it; empty when
// it cannot tell. Tests point it elsewhere; null restores the system query.
using SetupModuleFileFn = std::string (*)();
void setup_set_module_file_query(SetupModuleFileFn fn);

// Directory of the running executable: the module file's folder, else the
// folder of $APPIMAGE, else of argv0 (each made absolute), else ".". Never
// empty (a failed absolute form of $APPIMAGE or argv0 stays empty, though).
std::filesystem::path setup_exe_dir(const char* argv0);
std::filesystem::path setup_exe_dir_fwd(const char* argv0);
// setup_exe_dir(argv0) / name.
std::filesystem::path setup_exe_path(const char* argv0, const char* name);

// The nearest of `start` (its folder when it is a file or missing) and its
// ancestors in which `relative` exists; the directory itself, not the joined
// path. Empty when none holds it.
std::filesystem::path setup_find_upward(const std::filesystem::path& start,
                                        const std::filesystem::path& relative);

// A file name such as "game.toml": as given when it exists, else beside the
// executable, else in an ancestor of the executable's folder. Absolute, or
// empty when not found.
std::filesystem::path setup_resolve_near_exe(const char* name, const char* argv0);

// A user-configured BIOS path, tried as given, by BIOS key, beside the
// executable and in its ancestors. Returns `path` unchanged when nothing is
// found (the caller's existence test then fails); empty for an empty path.
std::filesystem::path setup_resolve_user_path(const std::filesystem::path& path, const char* argv0);

// Tolerant look-up by BIOS key beside a missing path (or folder) and in the
// "bios" folder there; `path` unchanged when nothing matches.
std::filesystem::path setup_match_bios_name(const std::filesystem::path& path);
// First regular file in `dir` that is a BIOS candidate for `key`.
std::filesystem::path setup_scan_bios_dir(const std::string& key, const std::filesystem::path& dir);
// .bin/.rom (any case) whose BIOS key equals `key`; false for an empty key.
bool setup_is_bios_candidate(const std::filesystem::path& path, const std::string& key);
// The file stem, cut after its last '-', upper-cased: PSX-scph1001.rom and
// scph1001.bin both give SCPH1001.
std::string setup_bios_name_key(const std::filesystem::path& path);

// First line of the .cfg file `name` beside the executable, without its line
// end; empty when the file cannot be opened or the line is empty.
std::filesystem::path setup_read_cfg_line(const char* argv0, const char* name);
// The largest choice file read, and the longest line taken as a path.
constexpr uint64_t kSetupCfgMaxBytes = 64 * 1024;
constexpr size_t kSetupCfgMaxLine = 4095;  // as long a path as the pickers take
// The first `max_lines` lines of the choice file `name` beside the
// executable, without their line ends; none when the file is missing or
// refused. A file that is there but refused (not a regular file, too large)
// and a line too long for a path or holding a NUL (read as empty: no
// choice) are said on stderr with the file's name and the reason, once.
std::vector<std::string> setup_read_cfg_lines(const char* argv0, const char* name, size_t max_lines);
// Replaces the .cfg file `name` beside the executable with `path` and a line
// feed. A failure leaves the old file as it was and says once on stderr
// what failed and why; false then. A device, a FIFO, a socket or a folder
// at the name (or at the end of a link there) is left alone and named.
bool setup_write_cfg_line(const char* argv0, const char* name, const std::filesystem::path& path);
// Replaces the cfg file at `path` with `text` (one path a line) and a line
// feed, in the same way; an empty text removes the file, meaning no choice.
// With `keep_file` (a folder that is not the program's own, such as the
// current one) an empty text never removes: an existing regular file is
// replaced by an empty one, which reads as no choice too, and a missing one
// stays missing. What stands at `path` that is no regular file (nor a link
// to one, nor a link to nothing) is neither replaced nor removed.
bool setup_write_cfg_file(const std::filesystem::path& path, const std::string& text, bool keep_file = false);

// Existence tests. The quiet one counts every failed status query as
// missing; the checked one counts only absence that way and throws
// std::filesystem::filesystem_error ("exists", path) for other failures.
bool setup_path_exists(const std::filesystem::path& p);
bool setup_path_exists_checked(const std::filesystem::path& p);
// True for paths that do not depend on the current directory.
bool setup_path_is_absolute(const std::filesystem::path& p);
// Absolute form of `p`; empty when it cannot be made.
std::filesystem::path setup_absolute(const std::filesystem::path& p);
