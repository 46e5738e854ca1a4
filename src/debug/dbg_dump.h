// The one folder that debug commands write files into. A request names a
// file; it never names where the file goes: the name must be a plain file
// name (no folder part, no "." or "..", no control characters), and the
// file lands in "debug_dumps" beside the run report. The folder is made
// private (0700) and refused when it is a link or not a folder; files are
// written whole through the program's one writer, which replaces a link
// planted at the name instead of writing through it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

constexpr const char* kDebugDumpFolder = "debug_dumps";
constexpr size_t kDebugDumpNameMax = 128;

// Where the dump folder is (relative to the current folder, like the run
// report). Tests point it elsewhere; an empty path restores the default.
void dbg_dump_set_folder(const std::filesystem::path& folder);
std::filesystem::path dbg_dump_folder();

// True when `name` is acceptable as a dump file name; otherwise false with
// the reason in `error`.
bool dbg_dump_name_ok(const char* name, std::string* error);

// Checks `name`, makes the folder when needed, and gives the full path in
// `out`. False (and `error`) when the name or the folder is refused.
bool dbg_dump_resolve(const char* name, std::filesystem::path* out, std::string* error);

// Resolves `name` and writes `size` bytes there whole. On success `out`
// (when given) holds the path written.
bool dbg_dump_write(const char* name, const void* data, size_t size, std::filesystem::path* out,
                    std::string* error);

// A folder of files inside the dump folder: `name` is checked like a file
// name; the folder is made (0700) when missing and refused when it is a
// link or not a folder. Its files are written with platform_replace_file.
bool dbg_dump_resolve_folder(const char* name, std::filesystem::path* out, std::string* error);
